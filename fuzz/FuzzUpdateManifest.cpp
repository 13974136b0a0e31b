// The update manifest comes from the download server: any bytes must read as a manifest or be
// refused, and any version text must give a number whose parts are the text's own parts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/U_AutoUpdate.h"
#include "update/U_AutoUpdate_Thread.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const std::optional<std::string> read = nelvo::ReadUpdateManifest(text)) {
        const std::string& version = *read;
        // Only the first four parts count: a fifth part never changes the number.
        const std::uint64_t number = nelvo::ParseVersion(version);
        if (nelvo::ParseVersion(version + ".1") != number &&
            std::count(version.begin(), version.end(), '.') >= 3)
            std::abort();
    }
    const std::string raw(text);
    const std::uint64_t number = nelvo::ParseVersion(raw);
    if (nelvo::ParseVersion(raw + ".7") != number && std::count(raw.begin(), raw.end(), '.') >= 3)
        std::abort();
    return 0;
}
