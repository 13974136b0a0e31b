// An open file descriptor with one owner, who closes it exactly once. Sockets, lock files,
// pipes and plain files of the platform layer are all held this way.
#pragma once

#include <unistd.h>

#include <utility>

namespace nelvo::platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const noexcept { return fd_; }
    bool Valid() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int Release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any) and takes fd instead.
    void Reset(int fd = -1) noexcept {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) ::close(old);
    }
    // Closes now and tells whether the system took it: for a file just written, a failing close
    // can be the first sign that the data did not reach the disk.
    bool Close() noexcept {
        const int old = std::exchange(fd_, -1);
        return old >= 0 && ::close(old) == 0;
    }

private:
    int fd_ = -1;
};

}  // namespace nelvo::platform
