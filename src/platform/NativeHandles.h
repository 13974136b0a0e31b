// Handles of the operating system, and their owners, without a system header: open files and
// other kernel objects (a descriptor on POSIX, a HANDLE on Windows) and sockets (a descriptor on
// POSIX, a SOCKET on Windows, which is pointer-sized and not an int). Every public interface of
// this layer speaks these types, so callers compile unchanged on both systems.
#pragma once

#include <cstdint>
#include <utility>

namespace nelvo::platform {

#ifdef _WIN32
using FileHandle = void*;
using SocketHandle = std::uintptr_t;
#else
using FileHandle = int;
using SocketHandle = int;
#endif

// What an owner needs to know of a kind of handle: the value that holds none, which values are
// real, and how one is closed (true when the system took the close).
struct TFileHandleTraits {
    using Value = FileHandle;
#ifdef _WIN32
    // Windows calls fail with either of two values, depending on the call: NULL or
    // INVALID_HANDLE_VALUE (-1).
    static Value Invalid() noexcept {
        return nullptr;
    }
    static bool IsValid(Value v) noexcept {
        return v != nullptr && v != reinterpret_cast<Value>(static_cast<std::intptr_t>(-1));
    }
#else
    static constexpr Value Invalid() noexcept {
        return -1;
    }
    static constexpr bool IsValid(Value v) noexcept {
        return v >= 0;
    }
#endif
    static bool Close(Value v) noexcept;
};

struct TSocketHandleTraits {
    using Value = SocketHandle;
#ifdef _WIN32
    static constexpr Value Invalid() noexcept {
        return ~Value{0};
    }  // INVALID_SOCKET
    static constexpr bool IsValid(Value v) noexcept {
        return v != Invalid();
    }
#else
    static constexpr Value Invalid() noexcept {
        return -1;
    }
    static constexpr bool IsValid(Value v) noexcept {
        return v >= 0;
    }
#endif
    static bool Close(Value v) noexcept;
};

// A handle with one owner, who closes it exactly once.
template <typename Traits>
class TUniqueHandle {
public:
    using Value = typename Traits::Value;

    TUniqueHandle() noexcept = default;
    explicit TUniqueHandle(Value v) noexcept : value_(v) {}
    ~TUniqueHandle() { Reset(); }
    TUniqueHandle(TUniqueHandle&& other) noexcept : value_(other.Release()) {}
    TUniqueHandle& operator=(TUniqueHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    TUniqueHandle(const TUniqueHandle&) = delete;
    TUniqueHandle& operator=(const TUniqueHandle&) = delete;

    Value Get() const noexcept { return value_; }
    bool Valid() const noexcept { return Traits::IsValid(value_); }
    // Gives the handle up without closing it.
    Value Release() noexcept { return std::exchange(value_, Traits::Invalid()); }
    // Closes the handle held (if any) and takes v instead.
    void Reset(Value v = Traits::Invalid()) noexcept {
        const Value old = std::exchange(value_, v);
        if (Traits::IsValid(old)) Traits::Close(old);
    }
    // Closes now and tells whether the system took it: for a file just written, a failing close
    // can be the first sign that the data did not reach the disk.
    bool Close() noexcept {
        const Value old = std::exchange(value_, Traits::Invalid());
        return Traits::IsValid(old) && Traits::Close(old);
    }

private:
    Value value_ = Traits::Invalid();
};

// Files, locks, pipes, events and processes.
using UniqueHandle = TUniqueHandle<TFileHandleTraits>;
using UniqueSocket = TUniqueHandle<TSocketHandleTraits>;

}  // namespace nelvo::platform
