// The scripted plugin playing the crypto engine: commands as the tests compare them (the method,
// then each parameter line; a property read lists the property's name), and the engine's reply.
//
//   const Call call = EngineCall(command);       // in a responder
//   if (IsErrorStateRead(call)) ...               // the executor's reads of the error state
//   return {.reply = EngineReply(command, result)};
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace nelvo::test {

using Call = std::vector<std::string>;

inline Call Param(const std::string& name, const std::string& value) {
    return {"SetCryptoParamValue", "ParamName=" + name, "Value=" + value};
}
inline Call Export(int type, const std::string& data, int flags) {
    return {"ExportCryptoObject", "DataType=" + std::to_string(type), "sParamData=" + data,
            "Flags=" + std::to_string(flags)};
}
inline Call Import(int type, int flags, const std::string& data) {
    return {"ImportCryptoObject", "DataType=" + std::to_string(type),
            "Flags=" + std::to_string(flags), "sData=" + data};
}
inline Call Read(const std::string& property) {
    return {"GetProperty", property};
}
inline const Call Start{"InitCryptoEngineByType", "sCryptoEngineType=8"};
inline const Call ClearCash{"ClearCash"};
inline const Call Release{"Release"};

// The command as a call: the method, then "name=value" per parameter line ("name" for a read).
inline Call EngineCall(const nlohmann::ordered_json& command) {
    Call call{command.at("Method").get<std::string>()};
    const bool read = call[0] == "GetProperty";
    for (const auto& line : command.at("Params"))
        for (const auto& [name, value] : line.items())
            call.push_back(read ? name : name + "=" + value.get<std::string>());
    return call;
}

inline bool IsErrorStateRead(const Call& call) {
    return call == Read("LastErrorCode") || call == Read("LastError");
}

// The engine's reply to a command, with the result text and the instance's identifier.
inline std::string EngineReply(const nlohmann::ordered_json& command, const std::string& result,
                               const std::string& instance = "{E}") {
    const nlohmann::ordered_json reply = {{"ID", instance},
                                          {"Plugin", command.at("Plugin")},
                                          {"Method", command.at("Method")},
                                          {"Result", result}};
    return reply.dump();
}

// The calls without the executor's reads of the error state.
inline std::vector<Call> WithoutErrorStateReads(const std::vector<Call>& calls) {
    std::vector<Call> ops;
    for (const Call& call : calls)
        if (!IsErrorStateRead(call)) ops.push_back(call);
    return ops;
}

}  // namespace nelvo::test
