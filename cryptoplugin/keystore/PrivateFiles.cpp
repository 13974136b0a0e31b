/*
 * Reads a key-store file whole, telling a missing file apart from one that exists but cannot be
 * read.
 */
#include "keystore/PrivateFiles.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nelvo::cryptoplugin {

namespace fs = std::filesystem;

std::optional<std::string> ReadWholeFile(const fs::path& file) {
    // Binary mode returns the bytes unchanged, with no line-ending conversion on Windows.
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        // errno is saved before fs::exists, which may overwrite it, so the message reports why the
        // open failed.
        const int error = errno;
        std::error_code missing;
        if (!fs::exists(file, missing)) return std::nullopt;
        throw KeyStoreIoError("cannot read " + file.string() + ": " + std::strerror(error));
    }
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

}  // namespace nelvo::cryptoplugin
