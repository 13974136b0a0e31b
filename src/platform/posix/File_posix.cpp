/*
 * Implements File over one POSIX descriptor held in handle_. Open closes any earlier descriptor,
 * picks flags from the mode, adopts the new descriptor and refuses folders. The other methods act
 * on that descriptor directly and report failure as false or -1. Open, Write and Read retry calls
 * that a signal interrupted.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/File.h"

namespace nelvo::platform {

bool File::Open(const std::string& path, Mode mode) {
    Close();
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::Read:
            flags |= O_RDONLY;
            break;
        case Mode::Write:
            flags |= O_WRONLY;
            break;
        case Mode::Create:
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case Mode::Append:
            flags |= O_WRONLY | O_CREAT | O_APPEND;
            break;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // Adopted before the folder check so that the Close below releases it.
    handle_.Reset(fd);
    // A folder opens for reading on Linux; as a file it is unusable.
    struct stat st {};
    if (fstat(handle_.Get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        Close();
        errno = EISDIR;
        return false;
    }
    return true;
}

void File::Close() {
    if (handle_.Valid()) {
        // Restored after the close so that a caller reading errno after a failed step still sees
        // that step's cause.
        const int saved = errno;
        handle_.Reset();
        errno = saved;
    }
}

bool File::Write(const void* data, std::size_t count) {
    const char* p = static_cast<const char*>(data);
    // A write may take fewer bytes than asked, so the loop resumes where it stopped; true means
    // every byte was taken.
    while (count > 0) {
        const ssize_t n = ::write(handle_.Get(), p, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t File::Read(void* data, std::size_t count) {
    ssize_t n;
    do {
        n = ::read(handle_.Get(), data, count);
    } while (n < 0 && errno == EINTR);
    // Zero at end of file and -1 on error; a short count is passed up as it is.
    return n;
}

std::int64_t File::Position() const {
    return ::lseek(handle_.Get(), 0, SEEK_CUR);
}

bool File::Seek(std::int64_t offset) {
    return ::lseek(handle_.Get(), offset, SEEK_SET) == offset;
}

bool File::SeekToEnd() {
    return ::lseek(handle_.Get(), 0, SEEK_END) >= 0;
}

std::int64_t File::Size() const {
    struct stat st {};
    return fstat(handle_.Get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

bool File::Flush() {
    // Descriptors that cannot be synced (EINVAL, EROFS) count as flushed, but a file that is not
    // open does not.
    return handle_.Valid() && (::fsync(handle_.Get()) == 0 || errno == EINVAL || errno == EROFS);
}

}  // namespace nelvo::platform
