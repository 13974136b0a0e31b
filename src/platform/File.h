// An open file, owned: the one place where the host reads and writes files byte by byte.
// Files are opened so that other readers and writers are not locked out, as a log file must be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/NativeHandles.h"

namespace nelvo::platform {

class File {
public:
    enum class Mode {
        Read,    // existing file, reading
        Write,   // existing file, writing (position at the start)
        Create,  // create or truncate, writing
        Append,  // create when missing, writing at the end
    };

    File() = default;
    ~File() { Close(); }
    File(File&& other) noexcept = default;
    File& operator=(File&& other) noexcept = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens the file; false (with errno kept for LastErrorMessage) on failure.
    bool Open(const std::string& path, Mode mode);
    bool IsOpen() const { return handle_.Valid(); }
    void Close();
    // Takes over a file opened elsewhere (a log file opened under its own checks).
    void Adopt(FileHandle handle) {
        Close();
        handle_.Reset(handle);
    }

    // Writes every byte or returns false.
    bool Write(const void* data, std::size_t count);
    bool Write(std::string_view bytes) { return Write(bytes.data(), bytes.size()); }
    // Reads up to count bytes; returns the number read, or -1 on error.
    std::int64_t Read(void* data, std::size_t count);
    // Position and size; -1 on error.
    std::int64_t Position() const;
    bool Seek(std::int64_t offset);
    bool SeekToEnd();
    std::int64_t Size() const;
    bool Flush();

private:
    UniqueHandle handle_;
};

// Reads a whole file (at most maxBytes); none when it cannot be read or is larger.
std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes);

}  // namespace nelvo::platform
