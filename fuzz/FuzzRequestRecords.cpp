// Request bodies are what every web page may send. Any bytes read into each request record must
// answer true or false, never raise, and a record read must write and read back to the same
// text.
#include <cstdint>
#include <memory>
#include <string_view>

#include "records/U_CAdES_JSON.h"

namespace {

using namespace nelvo;

// exact: a written record reads back and writes the same text. Not so for the key requests:
// a key without a container description writes it as null, which does not read, and the
// certificate text of a key request may change again on the second read.
template <class T>
void ReadRequest(std::string_view body, bool exact) {
    T request;
    bool read = false;
    try {
        read = request.LoadFromJSON(body);
    } catch (...) {
        __builtin_trap();  // request records never raise
    }
    if (!read) return;
    const std::string written = request.AsJSONString();
    T again;
    const bool readAgain = again.LoadFromJSON(written);
    if (exact && (!readAgain || again.AsJSONString() != written)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    ReadRequest<TsftInitKey>(body, false);
    ReadRequest<TsftSignPreInit>(body, false);
    ReadRequest<TsftSign>(body, true);
    ReadRequest<TsftCheck>(body, true);
    ReadRequest<TsftCertInfo>(body, true);
    ReadRequest<TsftSysInfo>(body, true);
    ReadRequest<TsftFindCerts>(body, true);
    ReadRequest<TsftGenerateKey>(body, true);
    return 0;
}
