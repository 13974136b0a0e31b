/*
 * Turns plugin commands into JSON and reads the replies back. ExecuteCommand fills a
 * TPluginCommand, sends its JSON through ProcessPluginCommand and loads the reply as a
 * TPluginResult, handing back its Result and its ID. TPluginExecutor keeps that ID between calls,
 * so each Execute carries the ID the last reply gave. Release ends that instance once.
 */
#include "plugin/U_PluginGate.h"

#include "log/U_LogFile.h"
#include "plugin/U_PluginTransport.h"

namespace nelvo {

const TMemberTable& TPluginBase::Table() {
    static const TMemberTable table = TjsonPersistent::Table().Extend({
        Field("ID", &TPluginBase::ID),
        Field("Plugin", &TPluginBase::Plugin),
        Field("Method", &TPluginBase::Method),
    });
    return table;
}

const TMemberTable& TPluginCommand::Table() {
    static const TMemberTable table =
        TPluginBase::Table().Extend({ReadOnlyObject("Params", &TPluginCommand::Params)});
    return table;
}

void TPluginCommand::WriteProperty(const TJSONStreamer&, const TPersistent&,
                                   const TPropInfo& member, std::optional<TJSONData>& value) const {
    // Only Params is reshaped; every other member keeps the value the writer made.
    if (member.Name != "Params") return;
    // A line can hold a document of megabytes. The writer has just copied the lines into an
    // array of strings; each is taken from there and cut in place rather than copied again.
    const bool made =
        value && value->is_array() && value->size() == static_cast<std::size_t>(Params.Count());
    TJSONData lines = TJSONData::array();
    for (int i = 0; i < Params.Count(); ++i) {
        // The writer's array is reused only when it holds one entry per line; otherwise each line
        // is copied from Params.
        TJSONData* written = made ? &(*value)[static_cast<std::size_t>(i)] : nullptr;
        std::string line = written && written->is_string()
                               ? std::move(written->get_ref<std::string&>())
                               : Params[i];
        // The line is split at its first '=': "a=b=c" becomes {"a":"b=c"}, and a line without '='
        // becomes a name with an empty value.
        const std::size_t eq = line.find('=');
        TJSONData entry = TJSONData::object();
        if (eq == std::string::npos) {
            entry[line] = "";
        } else {
            std::string name = line.substr(0, eq);
            entry[name] = std::move(line.erase(0, eq + 1));
        }
        lines.push_back(std::move(entry));
    }
    value = std::move(lines);
}

const TMemberTable& TPluginResult::Table() {
    static const TMemberTable table =
        TPluginBase::Table().Extend({Field("Result", &TPluginResult::Result)});
    return table;
}

bool ExecuteCommand(const std::string& plugin, const std::string& method, TPluginParams params,
                    std::string& result, std::string& id) {
    TPluginCommand command;
    command.ID = id;
    command.Plugin = plugin;
    command.Method = method;
    // The caller's lines are moved, not copied, into the command.
    for (auto& line : params) command.Params.Add(std::move(line));

    std::string reply;
    // When the transport fails, result and id keep their old values.
    if (!ProcessPluginCommand(command.AsJSONString(), reply, true)) return false;

    TPluginResult answer;
    answer.LoadFromJSON(reply);
    // The reply's ID replaces the caller's, so the next command sent with this id addresses the
    // instance the plugin named.
    id = answer.ID;
    result = answer.Result;
    return true;
}

TPluginExecutor::~TPluginExecutor() {
    Release();
}

void TPluginExecutor::Release() {
    // An executor that never got an ID from the plugin has no instance to release.
    if (ID_.empty()) return;
    // The end of an executor must not throw: a reply the plugin garbles here changes nothing
    // for the caller, and the instance is gone from the host's side either way.
    try {
        std::string ignored;
        Execute("Release", {}, ignored);
    } catch (const std::exception& e) {
        HostLoger->LogException(this, "Release", e);
    }
    // Cleared even when the call failed, so a later Release or the destructor does not send it
    // again.
    ID_.clear();
}

bool TPluginExecutor::Execute(const std::string& method, TPluginParams params) {
    return ExecuteCommand(Plugin_, method, std::move(params), Result_, ID_);
}

bool TPluginExecutor::Execute(const std::string& method, TPluginParams params, std::string& text) {
    return ExecuteCommand(Plugin_, method, std::move(params), text, ID_);
}

std::string QueryPluginVersion() {
    std::string result;
    std::string id;
    try {
        // A fresh empty id binds no instance; a false return or an exception both give an empty
        // string.
        if (ExecuteCommand("VUDuded", "GetProperty", {"Version"}, result, id)) return result;
    } catch (const std::exception& e) {
        HostLoger->LogException(nullptr, "QueryPluginVersion", e);
    }
    return {};
}

}  // namespace nelvo
