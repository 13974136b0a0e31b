// The reader's fast road for long strings (a document's Base64 is lifted out of the text before
// the parse) must read every text exactly as the parser reads it. Inputs of a fuzzer stay short,
// below the length that takes that road, so each input is repeated into one long string value,
// beside the input itself as the next member; the reader and nlohmann/json then read the same
// text and must agree: the same tree, or the same error.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "json/U_PluginJSON.h"

namespace {

using nelvo::TJSONData;

// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF). A text that is not
// reads differently on purpose: the reader keeps stray bytes where nlohmann refuses the text.
bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2;
            value = byte & 0x1F;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            value = byte & 0x0F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            value = byte & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = (value << 6) | (next & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

void Compare(const std::string& text) {
    if (!IsUtf8(text)) return;
    std::optional<TJSONData> theirs;
    std::string theirError;
    try {
        theirs = TJSONData::parse(text);
    } catch (const TJSONData::exception& e) {
        const std::string what = e.what();
        theirError = what.substr(what.find("] ") + 2);
    }
    try {
        const TJSONData ours = nelvo::ParseJSON(text);
        if (theirs && ours != *theirs) std::abort();
        if (!theirs) std::abort();
    } catch (const nelvo::EJSON& e) {
        const std::string ourError = e.what();
        // The reader alone bounds the nesting.
        if (ourError.find("nesting deeper") != std::string::npos) return;
        if (theirs || ourError.find(theirError) == std::string::npos) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string body;
    while (body.size() < 4200) body.append(input);
    Compare("[\"" + body + "\"]");
    Compare("{\"a\":\"" + body + "\",\"b\":" + std::string(input) + "}");
    Compare("[\"" + body + "\"," + std::string(input) + ",\"" + body + "\"]");
    return 0;
}
