/*
 * Implements the two byte streams behind IHttpConnection. The plain one hands each call to the
 * platform socket helpers, with replies bounded by HttpSendTimeoutMs. The TLS one drives OpenSSL
 * on a non-blocking socket. When OpenSSL has to wait, it waits on the socket in whichever
 * direction OpenSSL asks for, always against one deadline per call. It keeps the code and text of
 * the last failure for LastError and LastErrorText.
 */
#include "web/U_WebServer_Connection.h"

#include <openssl/err.h>

#include <cerrno>
#include <chrono>

#include "ossl/Ossl.h"
#include "platform/Socket.h"

namespace nelvo {

namespace {

using Clock = std::chrono::steady_clock;

// Computed once per call, so every wait inside one Receive or Send draws on the same time budget
// instead of restarting it.
Clock::time_point DeadlineAfter(int timeoutMs) {
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

}  // namespace

long TSocketConnection::Receive(char* buffer, std::size_t max, int timeoutMs) {
    return platform::ReceiveBytes(Socket_, buffer, max, timeoutMs, Error_);
}

bool TSocketConnection::Send(std::string_view bytes) {
    return platform::SendBytes(Socket_, bytes, HttpSendTimeoutMs, Error_);
}

std::string TSocketConnection::LastErrorText() const {
    // Error_ of zero means no failure has been recorded, so the text is empty.
    return Error_ ? platform::SocketErrorText(Error_) : std::string();
}

void TSocketConnection::ShutdownSending() {
    platform::StopSending(Socket_);
}

bool TSslConnection::Failed(int result, const char* what) {
    // Returns false in every case, so Send can pass its result straight back.
    Error_ = SSL_get_error(Ssl_, result);
    ErrorText_ = ossl::TakeErrorText(std::string(what) + " failed");
    return false;
}

long TSslConnection::Receive(char* buffer, std::size_t max, int timeoutMs) {
    const auto deadline = DeadlineAfter(timeoutMs);
    for (;;) {
        // The error queue and errno are cleared before each attempt, so the SYSCALL test below
        // sees only what this read left behind.
        ERR_clear_error();
        errno = 0;
        std::size_t count = 0;
        const int result = SSL_read_ex(Ssl_, buffer, max, &count);
        if (result == 1) return static_cast<long>(count);
        const int code = SSL_get_error(Ssl_, result);
        // The peer's closing alert ends the stream and is reported as 0, like a closed plain
        // socket.
        if (code == SSL_ERROR_ZERO_RETURN) return 0;
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
            // A peer that drops the connection without the closing alert ends it all the same.
            if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return 0;
            Failed(result, "TLS read");
            return -1;
        }
        // OpenSSL may need to write during a read (or read during a write), so the wait follows
        // the direction it asks for rather than the call's.
        const auto wait =
            platform::WaitSocketUntil(Socket_, code == SSL_ERROR_WANT_WRITE, deadline);
        if (wait != platform::TWaitResult::Ready) {
            // A timeout is reported as ETIMEDOUT; any other failed wait keeps the errno it left.
            Error_ = wait == platform::TWaitResult::TimedOut ? ETIMEDOUT : errno;
            ErrorText_ = platform::SocketErrorText(Error_);
            return -1;
        }
    }
}

bool TSslConnection::Send(std::string_view bytes) {
    const auto deadline = DeadlineAfter(HttpSendTimeoutMs);
    while (!bytes.empty()) {
        ERR_clear_error();
        std::size_t written = 0;
        const int result = SSL_write_ex(Ssl_, bytes.data(), bytes.size(), &written);
        if (result == 1) {
            // Only the bytes OpenSSL accepted are dropped; the loop offers the rest against the
            // same deadline.
            bytes.remove_prefix(written);
            continue;
        }
        const int code = SSL_get_error(Ssl_, result);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE)
            return Failed(result, "TLS write");
        const auto wait =
            platform::WaitSocketUntil(Socket_, code == SSL_ERROR_WANT_WRITE, deadline);
        if (wait != platform::TWaitResult::Ready) {
            Error_ = wait == platform::TWaitResult::TimedOut ? ETIMEDOUT : errno;
            ErrorText_ = platform::SocketErrorText(Error_);
            return false;
        }
    }
    return true;
}

void TSslConnection::ShutdownSending() {
    // The alert goes out while the sending side is still open; stopping the socket first would
    // leave no way to send it.
    Close();
    platform::StopSending(Socket_);
}

void TSslConnection::Close() {
    ERR_clear_error();
    // The result is ignored, so this does not wait for the peer's alert; the clears on both sides
    // keep its errors out of the next call's error text.
    SSL_shutdown(Ssl_);
    ERR_clear_error();
}

}  // namespace nelvo
