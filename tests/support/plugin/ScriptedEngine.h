// A crypto engine played by the scripted plugin. Each instance (a command without an "ID" makes
// one, named in the reply) keeps the data of its last export and its error code, as the real
// plugin's instances do, and answers the property read after an export from that data (a
// certificate's text or key algorithm, a signature naming the document, or a fixed result per
// export type), so a signature read after another request's export on the same instance shows up
// as the wrong document. Every call is recorded as the method with its
// parameter lines; the engine's error code is chosen per call.
//
//   TScriptedEngine engine;                 // a test fixture's member or base
//   LoadedScript()->SetResponder([&](const std::string& c) { return engine.Answer(c); });
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/plugin/EngineCalls.h"
#include "support/plugin/ScriptControl.h"
#include "tools/QxSysTools.h"

namespace nelvo::test {

class TScriptedEngine {
public:
    // Certificate texts and key algorithms by certificate; the error code per call ("" is "0").
    std::map<std::string, std::string> certText;
    std::map<std::string, std::string> keyAlgorithm;
    std::function<std::string(const Call&)> errorFor;
    std::string signatureSuffix;
    // "MimeCurrentData" after an export of these types ("DataType=<n>" value as text).
    std::map<std::string, std::string> mimeByType;
    // What the key store's search (data type 45) finds when "MimeCurrentData" is not scripted
    // for it: these certificates, or else every certificate the engine can describe.
    std::optional<std::vector<std::string>> stored;
    // Holds the export of the document "SLOW" until released.
    std::function<void()> onSlowExport;

    mutable std::mutex lock;
    std::vector<Call> calls;  // guarded by lock

    TScriptStep Answer(const std::string& text) {
        const auto command = nlohmann::ordered_json::parse(text);
        const Call call = EngineCall(command);
        const bool read = call[0] == "GetProperty";
        if (onSlowExport && call[0] == "ExportCryptoObject" && call.size() > 2 &&
            call[2] == "sParamData=SLOW")
            onSlowExport();

        std::lock_guard guard(lock);
        std::string id = command.value("ID", "");
        if (id.empty()) id = "{E" + std::to_string(++made_) + "}";
        TInstance& instance = states_[id];
        calls.push_back(call);
        std::string result;
        if (call == Read("LastErrorCode")) {
            result = instance.code;
        } else if (call == Read("LastError")) {
            result = "engine error " + instance.code;
        } else {
            instance.code = errorFor ? errorFor(call) : "";
            if (instance.code.empty()) instance.code = "0";
            if (call[0] == "ExportCryptoObject") instance.lastExport = call;
            if (read) result = ReadResult(instance.lastExport, call[1]);
        }
        return {.reply = EngineReply(command, result, id)};
    }

    std::string ReadResult(const Call& lastExport, const std::string& property) const {
        if (lastExport.size() < 4) return {};
        const std::string type = lastExport[1].substr(sizeof("DataType=") - 1);
        const std::string data = lastExport[2].substr(sizeof("sParamData=") - 1);
        if (property == "UnicodeCurrentData" && type == "14") return Lookup(certText, data);
        if (property == "CurrentData" && type == "50") return Lookup(keyAlgorithm, data);
        if (property == "MimeCurrentData" && mimeByType.count(type)) return mimeByType.at(type);
        if (property == "MimeCurrentData" && type == "45") return SearchResult();
        if (property == "MimeCurrentData")
            return "SIG" + type + "/" + lastExport[3].substr(6) + ":" + data + signatureSuffix;
        return {};
    }
    // The search result blocks of the stored certificates, Base64 as the engine answers.
    std::string SearchResult() const {
        std::vector<std::string> found;
        if (stored)
            found = *stored;
        else
            for (const auto& [certificate, text] : certText) found.push_back(certificate);
        std::string blocks;
        for (const std::string& certificate : found)
            blocks += "Container=c\r\nSN=1\r\n-----BEGIN CERTIFICATE-----\r\n" + certificate +
                      "\r\n-----END CERTIFICATE-----\r\n\r\n";
        return EncodeBase64(blocks);
    }
    static std::string Lookup(const std::map<std::string, std::string>& map,
                              const std::string& key) {
        const auto found = map.find(key);
        return found == map.end() ? std::string() : found->second;
    }

    std::vector<Call> Ops() const {
        std::lock_guard guard(lock);
        return WithoutErrorStateReads(calls);
    }
    void ClearCalls() {
        std::lock_guard guard(lock);
        calls.clear();
    }

private:
    struct TInstance {
        std::string code = "0";
        Call lastExport;
    };
    std::map<std::string, TInstance> states_;  // by instance identifier; guarded by lock
    int made_ = 0;                             // instances made; guarded by lock
};

}  // namespace nelvo::test
