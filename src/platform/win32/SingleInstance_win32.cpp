// The instance channel on Windows: a named mutex in the session's namespace decides who owns it
// (taken, not merely created, so that a mutex kept alive by a leaving sender's handle does not
// count as a running owner), and a named pipe carries the parameters. Both are named after the
// program and the user's SID and open to this user alone; the pipe also carries the session id,
// because pipe names are machine-wide while the mutex is per session, and a second session of
// the same user runs its own tray.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

#include "platform/Platform.h"
#include "platform/SingleInstance.h"
#include "platform/win32/WinSecurity.h"
#include "platform/win32/WinText.h"
#include "platform/win32/WinToken.h"

namespace nelvo::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAck = 'K';
// How long the owner gives one accepted sender to deliver its message, and to take the answer.
constexpr int kReadLimitMs = 500;
// A sender that asks whether the owner lives holds the mutex for a moment; a start that meets it
// then must not take that moment for a running owner.
constexpr DWORD kTakeWaitMs = 50;
constexpr std::size_t kMaxNameLength = 64;

Clock::time_point DeadlineIn(int ms) {
    return Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
}

DWORD MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, INT_MAX));
}

std::string LastErrorText() {
    return win::ErrorText(::GetLastError());
}

// The program file's name reduced to characters that are safe in an object name.
std::string ChannelName(const std::string& identity) {
    std::string name = identity.substr(identity.find_last_of("/\\") + 1);
    name.resize(std::min(name.size(), kMaxNameLength));
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!plain) c = '_';
    }
    if (name.empty()) name = "program";
    return name;
}

// The process is one of this user's.
bool IsOwnProcess(ULONG pid) {
    if (pid == ::GetCurrentProcessId()) return true;
    const std::optional<std::string> sid = win::ProcessUserSid(static_cast<DWORD>(pid));
    return sid && *sid == win::CurrentUserSid();
}

// One overlapped transfer, read or write, of exactly size bytes before the deadline. The pipe
// is overlapped so that no read or write can hold a thread past its time.
bool Transfer(HANDLE pipe, bool write, char* data, std::size_t size, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < size) {
        const UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event.Valid()) return false;
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.Get();
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 20));
        DWORD moved = 0;
        const BOOL started = write ? ::WriteFile(pipe, data + done, chunk, nullptr, &overlapped)
                                   : ::ReadFile(pipe, data + done, chunk, nullptr, &overlapped);
        if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
        if (::WaitForSingleObject(event.Get(), MsLeft(deadline)) != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe, &overlapped);
            // The system may still write into the buffer and the OVERLAPPED until it confirms.
            ::GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
            return false;
        }
        if (!::GetOverlappedResult(pipe, &overlapped, &moved, FALSE) || moved == 0) return false;
        done += moved;
    }
    return true;
}

enum class TClient { Connected, Gone, None };

// Waits for a sender to connect, at most until the deadline.
TClient AwaitClient(HANDLE pipe, Clock::time_point deadline) {
    const UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.Valid()) return TClient::None;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.Get();
    if (::ConnectNamedPipe(pipe, &overlapped)) return TClient::Connected;
    switch (::GetLastError()) {
        case ERROR_PIPE_CONNECTED:
            return TClient::Connected;
        case ERROR_NO_DATA:  // came and went before we looked
            return TClient::Gone;
        case ERROR_IO_PENDING:
            break;
        default:
            return TClient::None;
    }
    DWORD unused = 0;
    if (::WaitForSingleObject(event.Get(), MsLeft(deadline)) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, &overlapped);
        // A sender that connected just before the cancel is served now rather than dropped.
        return ::GetOverlappedResult(pipe, &overlapped, &unused, TRUE) ? TClient::Connected
                                                                       : TClient::None;
    }
    return ::GetOverlappedResult(pipe, &overlapped, &unused, FALSE) ? TClient::Connected
                                                                    : TClient::Gone;
}

std::optional<std::vector<std::string>> ReadMessage(HANDLE pipe, Clock::time_point deadline) {
    std::string message(kInstanceHeaderBytes, '\0');
    if (!Transfer(pipe, false, message.data(), kInstanceHeaderBytes, deadline)) return std::nullopt;
    const std::optional<std::size_t> bodySize = InstanceBodySize(message);
    if (!bodySize) return std::nullopt;
    message.resize(kInstanceHeaderBytes + *bodySize);
    if (!Transfer(pipe, false, message.data() + kInstanceHeaderBytes, *bodySize, deadline))
        return std::nullopt;
    return DecodeInstanceParams(message);
}

// Serves one connected sender: only this user's, and only a whole message gets the answer. The
// answer is read before the connection ends: ending it drops what the sender has not read yet.
std::optional<std::vector<std::string>> Serve(HANDLE pipe) {
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(pipe, &pid) || !IsOwnProcess(pid)) return std::nullopt;
    const Clock::time_point deadline = DeadlineIn(kReadLimitMs);
    std::optional<std::vector<std::string>> params = ReadMessage(pipe, deadline);
    if (!params) return std::nullopt;
    char ack = kAck;
    if (Transfer(pipe, true, &ack, 1, deadline)) {
        char end = 0;  // the sender closes its end once it has the answer
        Transfer(pipe, false, &end, 1, DeadlineIn(kReadLimitMs));
    }
    return params;
}

}  // namespace

TInstanceGuard::TInstanceGuard(const std::string& identity) {
    const std::string name = ChannelName(identity);
    const std::string& sid = win::CurrentUserSid();
    if (sid.empty()) {
        error_ = "Cannot read this user's SID: " + LastErrorText();
        return;
    }
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    socketPath_ = "\\\\.\\pipe\\" + name + "-" + sid + "-" + std::to_string(session);
    lockPath_ = "Local\\" + name + "-" + sid;

    win::TPrivateSecurity security(win::TPrivateKind::KernelObject);
    if (!security.Attributes()) {
        error_ = "Cannot describe the instance mutex's rights: " + LastErrorText();
        return;
    }
    lock_.Reset(::CreateMutexW(security.Attributes(), FALSE, win::Widen(lockPath_).c_str()));
    if (!lock_.Valid()) {
        // Someone else's object of that name (it refuses us): run as the first.
        error_ = "Cannot open the instance mutex " + lockPath_ + ": " + LastErrorText();
        return;
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS &&
        !win::TObjectSecurity(lock_.Get(), SE_KERNEL_OBJECT).OwnedByUser()) {
        error_ = "The instance mutex " + lockPath_ + " belongs to another user";
        lock_.Reset();
        return;
    }
    switch (::WaitForSingleObject(lock_.Get(), kTakeWaitMs)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:  // an owner that died without letting go
            BecomeOwner();
            return;
        case WAIT_TIMEOUT:
            first_ = false;
            return;
        default:
            error_ = "Cannot take the instance mutex " + lockPath_ + ": " + LastErrorText();
            return;
    }
}

// One pipe instance only: nobody, another account included, can add an instance of our name
// while it exists.
void TInstanceGuard::BecomeOwner() {
    win::TPrivateSecurity security(win::TPrivateKind::KernelObject);
    channel_.Reset(::CreateNamedPipeW(
        win::Widen(socketPath_).c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096,
        0, security.Attributes()));
    if (!security.Attributes() || !channel_.Valid()) {
        channel_.Reset();
        error_ = "Cannot create the channel " + socketPath_ + ": " + LastErrorText();
    }
}

TInstanceGuard::~TInstanceGuard() {
    channel_.Reset();
    if (first_ && lock_.Valid()) ::ReleaseMutex(lock_.Get());
}

bool TInstanceGuard::SendParams(const std::vector<std::string>& params, int timeoutMs) {
    error_.clear();
    if (first_ || socketPath_.empty()) {
        error_ = "No other instance to send to";
        return false;
    }
    std::optional<std::string> message = EncodeInstanceParams(params);
    if (!message) {
        error_ = "The parameters are too long to send";
        return false;
    }
    const Clock::time_point deadline = DeadlineIn(timeoutMs);
    const std::wstring pipeName = win::Widen(socketPath_);
    UniqueHandle pipe;
    for (;;) {
        // Identification only: a server of that name may learn who we are, never act as us.
        pipe.Reset(::CreateFileW(
            pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe.Valid()) break;
        const DWORD error = ::GetLastError();
        if (error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND) {
            error_ = "Cannot connect to " + socketPath_ + ": " + win::ErrorText(error);
            return false;
        }
        // The owner holds the mutex for its lifetime; taken here, it has none.
        if (error == ERROR_FILE_NOT_FOUND) {
            const DWORD wait = ::WaitForSingleObject(lock_.Get(), 0);
            if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
                ::ReleaseMutex(lock_.Get());
                error_ = "No running instance listens on " + socketPath_;
                return false;
            }
        }
        if (MsLeft(deadline) == 0) {
            error_ = "The running instance does not answer on " + socketPath_;
            return false;
        }
        if (error == ERROR_PIPE_BUSY)
            ::WaitNamedPipeW(pipeName.c_str(), std::clamp<DWORD>(MsLeft(deadline), 1, 50));
        else
            SleepMs(static_cast<int>(std::min<DWORD>(MsLeft(deadline), 2)));
    }
    // Parameters go only to a process of this user, never to an impostor's pipe.
    ULONG server = 0;
    if (!::GetNamedPipeServerProcessId(pipe.Get(), &server) || !IsOwnProcess(server)) {
        error_ = "The channel " + socketPath_ + " belongs to another user";
        return false;
    }
    char ack = 0;
    if (!Transfer(pipe.Get(), true, message->data(), message->size(), deadline) ||
        !Transfer(pipe.Get(), false, &ack, 1, deadline) || ack != kAck) {
        error_ = "The running instance did not take the parameters";
        return false;
    }
    return true;
}

std::optional<std::vector<std::string>> TInstanceGuard::WaitForParams(int timeoutMs) {
    if (!first_) return std::nullopt;
    if (!channel_.Valid()) {
        SleepMs(std::max(timeoutMs, 0));  // keep the caller's pace without a channel
        return std::nullopt;
    }
    const Clock::time_point deadline = DeadlineIn(timeoutMs);
    // A zero timeout still takes one waiting sender; after that the deadline rules, so a stream
    // of bad senders cannot hold the caller.
    for (bool first = true; first || MsLeft(deadline) > 0; first = false) {
        const TClient client = AwaitClient(channel_.Get(), deadline);
        if (client == TClient::None) return std::nullopt;
        std::optional<std::vector<std::string>> params;
        if (client == TClient::Connected) params = Serve(channel_.Get());
        ::DisconnectNamedPipe(channel_.Get());
        if (params) return params;
    }
    return std::nullopt;
}

}  // namespace nelvo::platform
