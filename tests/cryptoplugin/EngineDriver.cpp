/*
 * Drives one engine instance through the plugin's command channel. Every Engine method goes
 * through Send with the instance id it holds. Call then reads the error state back, so each
 * wrapper returns whether "LastErrorCode" reads "0". Set, Export and Import only format their
 * arguments as "name=value" lines for Call. Property and CurrentData read results without changing
 * the id. Base64 and Unbase64 are the tests' own codecs, built on OpenSSL's block functions.
 */
#include "EngineDriver.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace nelvo::cryptoplugin::test {

Engine::Engine(bool initialise) {
    if (initialise) {
        EXPECT_TRUE(Call("InitCryptoEngineByType", {"sCryptoEngineType=8"})) << error_.text;
    }
}

// An empty id means no reply ever named an instance, so there is nothing to clear or release.
Engine::~Engine() {
    if (id_.empty()) return;
    Send(id_, kEngineClass, "ClearCash");
    Send(id_, kEngineClass, "Release");
}

bool Engine::Call(std::string_view method, const std::vector<std::string>& lines) {
    const Reply reply = Send(id_, kEngineClass, method, lines);
    // Stored after every call, so later calls and the destructor go to the instance the last reply
    // named.
    id_ = reply.id;
    error_ = ReadError(kEngineClass, id_);
    return error_.code == "0";
}

bool Engine::Set(std::string_view name, std::string_view value) {
    return Call("SetCryptoParamValue",
                {"ParamName=" + std::string(name), "Value=" + std::string(value)});
}

bool Engine::Export(int dataType, std::string_view data, int flags) {
    return Call("ExportCryptoObject",
                {"DataType=" + std::to_string(dataType), "sParamData=" + std::string(data),
                 "Flags=" + std::to_string(flags)});
}

bool Engine::Import(int dataType, std::string_view data, int flags) {
    return Call("ImportCryptoObject",
                {"DataType=" + std::to_string(dataType), "Flags=" + std::to_string(flags),
                 "sData=" + std::string(data)});
}

std::string Engine::Property(std::string_view name) {
    const Reply reply = Send(id_, kEngineClass, "GetProperty", {std::string(name)});
    // Unlike Call, this keeps the current id, but it still refreshes the error state so LastError
    // reflects this read.
    error_ = ReadError(kEngineClass, id_);
    return reply.result;
}

std::string Engine::CurrentData() {
    return Unbase64(Property("MimeCurrentData"));
}

void SetSessionParameters(Engine& engine, std::string_view serial, std::string_view hashAlgorithm) {
    for (const char* name : {"Crypto Provider", "User certificate file", "CA certificates dir",
                             "Abonents cerificates dir", "CRL dir"}) {
        // Empty values clear these parameters, so no file or folder setting lingers from earlier
        // use of the instance.
        engine.Set(name, "");
    }
    engine.Set("User UID (Common name)", serial);
    engine.Set("Hash Algorithm", hashAlgorithm);
    // The largest value a 32-bit signed integer holds, so key time-outs do not expire during a
    // test.
    engine.Set("Key request time out", "2147483647");
    engine.Set("Last operation key time out", "2147483647");
    engine.Set("User UID Location", "SN");
    engine.Set("Container Name Location", "SYS_REF");
    engine.Set("Include signer cert in sign", "Yes");
    engine.Set("Verify certificate on sign", "No");
}

std::string Base64(std::string_view bytes) {
    // Four characters for each started three-byte group, plus one for the terminating NUL that
    // EVP_EncodeBlock writes; 5 bytes give 4*((5+2)/3)+1 = 9.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(size));
    return text;
}

std::string Unbase64(std::string_view text) {
    std::string flat;
    for (const char c : text) {
        if (c != '\r' && c != '\n') flat += c;
    }
    // EVP_DecodeBlock takes no line breaks and needs whole four-character groups, so input such as
    // "Q" or "QUJDR" is refused here.
    if (flat.size() % 4 != 0) {
        ADD_FAILURE() << "not Base64: " << text;
        return {};
    }
    std::string bytes(flat.size() / 4 * 3 + 1, '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(flat.data()),
                                     static_cast<int>(flat.size()));
    if (size < 0) {
        ADD_FAILURE() << "not Base64: " << text;
        return {};
    }
    // EVP_DecodeBlock counts padded positions as zero bytes, so each trailing "=" (at most two) is
    // taken off: "QQ==" decodes to 3 bytes, minus 2, giving 1.
    std::size_t padding = 0;
    while (padding < 2 && padding < flat.size() && flat[flat.size() - 1 - padding] == '=')
        ++padding;
    bytes.resize(static_cast<std::size_t>(size) - padding);
    return bytes;
}

}  // namespace nelvo::cryptoplugin::test
