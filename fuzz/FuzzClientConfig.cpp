// The outside clients' configuration files are written by another vendor's program, or by anyone
// who can write into its folder: any bytes must read without a crash, and no path value may
// leave the drive it is resolved on.
#include <cstdint>
#include <string>
#include <string_view>

#include "intpro/IntPro.h"

namespace {

const nelvo::TClientLocation kNative{"/opt/client/", "/", ""};
const nelvo::TClientLocation kWine{"/w/dosdevices/c:/Program Files/Client/", "/w/dosdevices/c:/",
                                   "/w"};

// A resolved path is empty, the token path as written, or a clean path under a drive root.
void CheckPath(const std::string& value, const nelvo::TClientLocation& location) {
    const std::string path = nelvo::ResolveClientPath(value, location);
    if (path.empty() || path == value) return;
    const bool underRoot =
        path.starts_with(location.DriveRoot) ||
        (!location.WinePrefix.empty() && path.starts_with(location.WinePrefix + "/dosdevices/"));
    if (!underRoot) __builtin_trap();
    if (path.find('\0') != std::string::npos || path.find("/../") != std::string::npos ||
        path.ends_with("/..") || path.find("/./") != std::string::npos)
        __builtin_trap();
}

void CheckValue(const std::string& value) {
    CheckPath(value, kNative);
    CheckPath(value, kWine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto file = nelvo::TClientConfigFile::FromBytes(bytes);

    // The RMClient layout: contexts named by the keys of one section.
    for (const auto& key : file.Keys("Подпись")) {
        if (key.empty()) __builtin_trap();
        CheckValue(file.ReadString("Подпись", key, {}));
    }
    // The InterPro layout: a count and numbered sections, never more of them than exist.
    const int count = file.ReadInteger("SSL", "ContextsNumber", 0);
    const int highest = file.HighestNumberedSection("SSLContext");
    if (highest > 0 && !file.SectionExists("SSLContext" + std::to_string(highest)))
        __builtin_trap();
    for (int n = 1; n <= std::min(count, highest); ++n) {
        const std::string section = "SSLContext" + std::to_string(n);
        (void)file.ReadInteger(section, "UsePSE", 0);
        for (const char* key : {"Name", "PSeDir", "PSeSecretKey", "Certificate"})
            CheckValue(file.ReadString(section, key, {}));
    }
    (void)file.ReadString("General", "SelectConfig", {});
    // The raw input as a single path value too.
    CheckValue(std::string(bytes.substr(0, 4096)));
    return 0;
}
