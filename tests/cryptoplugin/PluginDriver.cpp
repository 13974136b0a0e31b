/*
 * Loads the plugin library once for the test process and drives it the way a host does. Commands
 * go through WS_ExecuteEx in two phases: phase 1 hands over the command text and learns the reply
 * size, then phase 2 copies the reply into a buffer of that size. The phases must come in that
 * order, and Exchange joins them. CommandText builds the JSON a host would send, Send parses the
 * reply into its four members, and ReadError uses two GetProperty calls to read an instance's
 * error state.
 */
#include "PluginDriver.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "TestSystem.h"

namespace nelvo::cryptoplugin::test {

namespace {

using Json = nlohmann::ordered_json;

// Lets the unique_ptr below hand the library back to FreeLibraryFile when the LoadedPlugin goes
// away.
struct LibraryCloser {
    void operator()(void* handle) const { FreeLibraryFile(handle); }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

// Looks up an exported symbol and casts it to the slot's function pointer type. A missing export
// throws with its name, so a plugin without one of the four entry points fails at load time and
// not at its first call.
template <typename Function>
void Bind(void* handle, const char* name, Function& slot) {
    slot = reinterpret_cast<Function>(LibrarySymbol(handle, name));
    if (slot == nullptr) throw std::runtime_error(std::string("missing export ") + name);
}

class LoadedPlugin {
public:
    // error_ is declared before handle_, so it is already constructed when LoadLibraryFile writes
    // the failure text into it; swapping the two member declarations would hand LoadLibraryFile an
    // unconstructed string.
    LoadedPlugin() : handle_(LoadLibraryFile(NELVO_PLUGIN_FILE, error_)) {
        if (!handle_) throw std::runtime_error(error_);
        Bind(handle_.get(), "WS_Initialize", exports_.initialize);
        Bind(handle_.get(), "WS_Execute", exports_.execute);
        Bind(handle_.get(), "WS_ExecuteEx", exports_.executeEx);
        Bind(handle_.get(), "WS_Shutdown", exports_.shutdown);
        // Initialization runs only after all four exports are bound, so a failed Bind never leaves
        // the plugin initialized.
        exports_.initialize();
    }
    const PluginExports& Exports() const { return exports_; }

private:
    std::string error_;
    LibraryHandle handle_;
    PluginExports exports_;
};

}  // namespace

const PluginExports& Plugin() {
    // A function-local static, so the library is loaded on the first call only. If the constructor
    // throws, the static stays uninitialized and the next call tries again.
    static const LoadedPlugin plugin;
    return plugin.Exports();
}

Prepared Prepare(std::string_view command) {
    // The copy gives the text its terminating zero, and the length passed below counts that zero,
    // as the header says a host does.
    const std::string text(command);  // zero-terminated
    std::int32_t size = 0;
    const std::int32_t status = Plugin().executeEx(
        text.c_str(), static_cast<std::int32_t>(text.size() + 1), nullptr, &size, 1);
    return {status, size};
}

std::int32_t Deliver(char* buffer, std::int32_t size) {
    // Phase 2 sends an empty command of length 1, the terminator only. The reply comes from the
    // command kept in phase 1, and size tells the plugin how much room the buffer has.
    return Plugin().executeEx("", 1, buffer, &size, 2);
}

std::optional<std::string> Exchange(std::string_view command) {
    const Prepared prepared = Prepare(command);
    if (prepared.status < 0) return std::nullopt;
    // The buffer is sized exactly as phase 1 reported. The kSizeMismatch status in the header
    // suggests the plugin checks that this size matches.
    std::string reply(static_cast<std::size_t>(prepared.size), '\0');
    if (Deliver(reply.data(), prepared.size) < 0) return std::nullopt;
    return reply;
}

std::string CommandText(std::string_view id, std::string_view plugin, std::string_view method,
                        const std::vector<std::string>& lines) {
    Json params = Json::array();
    for (const std::string& line : lines) {
        // Only the first "=" splits, so "a=b=c" becomes the member "a" with the value "b=c". A
        // line without "=" gets an empty value.
        const auto equals = line.find('=');
        Json param = Json::object();
        if (equals == std::string::npos) {
            param[line] = "";
        } else {
            param[line.substr(0, equals)] = line.substr(equals + 1);
        }
        params.push_back(std::move(param));
    }
    Json command = Json::object();
    command["ID"] = id;
    command["Plugin"] = plugin;
    command["Method"] = method;
    command["Params"] = std::move(params);
    // ordered_json keeps members in insertion order, so the text always reads ID, Plugin, Method,
    // Params.
    return command.dump();
}

Reply Send(const std::string& command) {
    const std::optional<std::string> text = Exchange(command);
    if (!text) {
        ADD_FAILURE() << "command refused: " << command;
        return {};
    }
    // parse throws on text that is not JSON, and at() throws when a member is missing or is not a
    // string. A malformed reply therefore aborts the test instead of yielding empty fields.
    const Json reply = Json::parse(*text);
    return {reply.at("ID"), reply.at("Plugin"), reply.at("Method"), reply.at("Result")};
}

Reply Send(std::string_view id, std::string_view plugin, std::string_view method,
           const std::vector<std::string>& lines) {
    return Send(CommandText(id, plugin, method, lines));
}

ErrorState ReadError(std::string_view plugin, const std::string& id) {
    // Both reads use the same ID. ReadError then checks that neither reply handed back a different
    // ID, since reading the error state must not replace the instance.
    const Reply code = Send(id, plugin, "GetProperty", {"LastErrorCode"});
    const Reply text = Send(id, plugin, "GetProperty", {"LastError"});
    EXPECT_EQ(code.id, id);
    EXPECT_EQ(text.id, id);
    return {code.result, text.result};
}

}  // namespace nelvo::cryptoplugin::test
