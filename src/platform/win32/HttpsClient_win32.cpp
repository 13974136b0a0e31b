// HTTPS downloads with WinHTTP: the system's TLS, its certificate check and its proxy settings.
// The transfer runs synchronously; a watcher beside it closes the request when the caller asks to
// stop, when the whole transfer takes too long or when the body comes in too slowly, since
// WinHTTP itself bounds only each single wait.
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/HttpsClient.h"
#include "platform/win32/WinCert.h"
#include "platform/win32/WinText.h"

namespace nelvo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Deleter that lets unique_ptr close session and connection handles with WinHttpCloseHandle. The
// request handle goes through RequestSlot instead, since the watcher may close it early from its
// own thread.
struct InternetCloser {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

// WinHTTP's own errors have their texts in winhttp.dll, not in the system's table.
std::string HttpErrorText(DWORD code) {
    // Only codes between WINHTTP_ERROR_BASE and WINHTTP_ERROR_LAST are looked up in winhttp.dll;
    // all others go to the system table through win::ErrorText.
    if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_LAST) return win::ErrorText(code);
    wchar_t* text = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address
    // through the pointer passed in, hence the cast of &text. The length is in wide characters,
    // without the terminator.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string result;
    if (length != 0 && text != nullptr) {
        std::wstring_view view(text, length);
        // Trailing line breaks are cut so the text can sit inside a longer message.
        while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n'))
            view.remove_suffix(1);
        result = win::Narrow(view);
    }
    // Frees the system's buffer on every path, including when the text was empty.
    LocalFree(text);
    // With no usable text, the message falls back to the bare code in decimal.
    return result.empty() ? "WinHTTP error " + std::to_string(code) : result;
}

// The request handle, closed once: by the transfer when it is done, or early by the watcher,
// which is how a synchronous WinHTTP call is cancelled.
class RequestSlot {
public:
    explicit RequestSlot(HINTERNET handle) : handle_(handle) {}
    ~RequestSlot() { Close(); }
    RequestSlot(const RequestSlot&) = delete;
    RequestSlot& operator=(const RequestSlot&) = delete;
    HINTERNET Get() const { return handle_; }
    // The mutex makes check-and-close one step, so the watcher and the transfer never both close
    // the handle. Every later call does nothing. A close from the watcher thread makes the pending
    // synchronous WinHTTP call on the transfer thread fail.
    void Close() {
        std::lock_guard lock(mutex_);
        if (!closed_) WinHttpCloseHandle(handle_);
        closed_ = true;
    }

private:
    std::mutex mutex_;
    HINTERNET handle_;
    bool closed_ = false;
};

// None means the transfer goes on. The other three give the reason the watcher closed the request,
// and Download::Run turns each into its own result.
enum class WatchVerdict { None, Stopped, TooLong, TooSlow };

// Watches one transfer from beside it, ten times a second.
class Watcher {
public:
    // thread_ is the last member, so it is constructed last: every field Run reads is already set
    // when the thread starts.
    Watcher(const HttpsGet& request, const HttpsStopQuestion& stopAsked, RequestSlot& slot)
        : request_(request),
          stopAsked_(stopAsked),
          slot_(slot),
          start_(Clock::now()),
          thread_([this] { Run(); }) {}
    // done_ is set under the lock and the thread is woken, so it leaves its wait at once instead
    // of after up to 100 ms. The join keeps the thread from outliving the references it holds.
    ~Watcher() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Called on the transfer thread while Check reads them on the watcher thread, hence the
    // atomics.
    void BodyStarted() { bodyStarted_ = true; }
    void Received(std::uint64_t bytes) { received_ += bytes; }
    WatchVerdict Verdict() const { return verdict_; }

private:
    // A stop request is checked first, then the total time. The speed rule applies only once the
    // body has started, so connecting and waiting for headers count only against totalTimeout.
    WatchVerdict Check() {
        if (stopAsked_()) return WatchVerdict::Stopped;
        const auto now = Clock::now();
        if (now - start_ >= request_.totalTimeout) return WatchVerdict::TooLong;
        if (!bodyStarted_) return WatchVerdict::None;
        // As a slow link is judged elsewhere: below the rate for that many whole seconds running.
        if (now - secondStart_ >= std::chrono::seconds(1)) {
            const std::uint64_t bytes = received_.load();
            // received_ only grows, so this unsigned difference cannot wrap.
            slowSeconds_ = bytes - secondBytes_ < request_.lowSpeedBytes ? slowSeconds_ + 1 : 0;
            secondStart_ = now;
            secondBytes_ = bytes;
            // With lowSpeedTime zero, the first completed window already gives TooSlow.
            if (slowSeconds_ >= request_.lowSpeedTime.count()) return WatchVerdict::TooSlow;
        }
        return WatchVerdict::None;
    }

    // secondStart_, secondBytes_ and slowSeconds_ are touched only on this thread, so they need no
    // atomics. The wait ends every 100 ms or on the destructor's notify; a spurious wake only adds
    // one more Check.
    void Run() {
        secondStart_ = Clock::now();
        std::unique_lock lock(mutex_);
        while (!done_) {
            wake_.wait_for(lock, std::chrono::milliseconds(100));
            if (done_) break;
            const WatchVerdict verdict = Check();
            // The verdict is stored before the close, so the transfer's failure caused by that
            // close is reported by its cause rather than as a WinHTTP handle error.
            if (verdict != WatchVerdict::None) {
                verdict_ = verdict;
                slot_.Close();
                break;
            }
        }
    }

    // Borrowed references: the caller's request, stop question and slot must outlive the watcher,
    // which Download::Run ensures by declaration order.
    const HttpsGet& request_;
    const HttpsStopQuestion& stopAsked_;
    RequestSlot& slot_;
    const Clock::time_point start_;
    std::atomic<bool> bodyStarted_{false};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<WatchVerdict> verdict_{WatchVerdict::None};
    Clock::time_point secondStart_;
    std::uint64_t secondBytes_ = 0;
    long long slowSeconds_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

// The server's certificate, as WinHTTP has it, against the named certificates.
std::string CheckServerChain(HINTERNET request, HCERTSTORE authorities) {
    // Asking for WINHTTP_OPTION_SERVER_CERT_CONTEXT yields a certificate context, which is then
    // held by win::Certificate. An empty returned string means the chain reaches one of the
    // authorities; Transfer treats any text as failure.
    PCCERT_CONTEXT raw = nullptr;
    DWORD size = sizeof(raw);
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || !raw)
        return "the server's certificate cannot be read: " + HttpErrorText(GetLastError());
    const win::Certificate server(raw);
    return win::CheckChainReaches(server.get(), authorities);
}

struct Target {
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;
};

std::string ParseTarget(const std::string& url, Target& target) {
    const std::wstring wide = win::Widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // A length of -1 makes WinHttpCrackUrl point into wide instead of copying. The parts are
    // therefore copied into target before wide goes out of scope.
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts))
        return "not an address: " + HttpErrorText(GetLastError());
    // Plain HTTP and every other scheme are refused before any connection is made.
    if (parts.nScheme != INTERNET_SCHEME_HTTPS) return "only HTTPS addresses are downloaded";
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The query part is kept with the path. For example, path /a/b with extra info ?x=1 requests
    // "/a/b?x=1".
    if (parts.lpszExtraInfo) target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // An address with no path, only a host, requests "/".
    if (target.path.empty()) target.path = L"/";
    return {};
}

// Returns false when WinHTTP rejects the option. OpenSession uses this to fall back; the request
// options ignore it.
bool SetDword(HINTERNET handle, DWORD option, DWORD value) {
    return WinHttpSetOption(handle, option, &value, sizeof(value)) != FALSE;
}

DWORD Milliseconds(std::chrono::seconds seconds) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(seconds).count();
    // The result goes into WinHttpSetTimeouts as int. Zero is raised to 1 ms and large values are
    // capped, so the cast stays positive. For example, 30 s gives 30000.
    return static_cast<DWORD>(std::clamp<long long>(ms, 1, 0x7fffffff));
}

InternetHandle OpenSession(const HttpsGet& request) {
    // The proxy the user's settings name (Windows 8.1 and later), else the machine's default.
    InternetHandle session(WinHttpOpen(L"NelvoPluginHost", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
        session.reset(WinHttpOpen(L"NelvoPluginHost", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return session;
    // Where TLS 1.3 is not accepted, the setting is retried with TLS 1.2 alone.
    if (!SetDword(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
                  WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3))
        SetDword(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
                 WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2);
    // Resolve, connect and send each wait up to connectTimeout. The receive wait is lowSpeedTime,
    // so one read stalled longer than the speed window fails in WinHTTP itself.
    const DWORD connect = Milliseconds(request.connectTimeout);
    WinHttpSetTimeouts(session.get(), static_cast<int>(connect), static_cast<int>(connect),
                       static_cast<int>(connect),
                       static_cast<int>(Milliseconds(request.lowSpeedTime)));
    return session;
}

class Download {
public:
    Download(const HttpsGet& request, const HttpsBodySink& sink, const HttpsStopQuestion& stopAsked)
        : request_(request), sink_(sink), stopAsked_(stopAsked) {}

    // The watcher's verdict wins over Transfer's result, because a close by the watcher surfaces
    // in Transfer only as a failed WinHTTP call.
    HttpsResult Run() {
        Target target;
        if (std::string error = ParseTarget(request_.url, target); !error.empty())
            return Failure(error);
        // An empty caFile keeps the system's roots and WinHTTP's own chain check; a file that does
        // not load fails the download.
        win::CertStore authorities;
        if (!request_.caFile.empty()) {
            std::string error;
            authorities = win::LoadPemCertificates(request_.caFile, error);
            if (!authorities) return Failure(error);
        }
        InternetHandle session = OpenSession(request_);
        if (!session) return LastFailure();
        InternetHandle connection(
            WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
        if (!connection) return LastFailure();
        HINTERNET raw = WinHttpOpenRequest(connection.get(), L"GET", target.path.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           WINHTTP_FLAG_SECURE);
        if (!raw) return LastFailure();
        // The slot is declared before the watcher, so it is destroyed after it. The watcher thread
        // is joined before the handle it may close goes away.
        RequestSlot slot(raw);
        // No redirects, no cookies and no credentials of the user's sent anywhere.
        SetDword(
            raw, WINHTTP_OPTION_DISABLE_FEATURE,
            WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION);
        // Named certificates stand in for the system's roots: the chain is checked below. The
        // name and the dates are still checked by WinHTTP.
        if (authorities)
            SetDword(raw, WINHTTP_OPTION_SECURITY_FLAGS, SECURITY_FLAG_IGNORE_UNKNOWN_CA);
        Watcher watcher(request_, stopAsked_, slot);
        HttpsResult result = Transfer(raw, authorities.get(), watcher);
        // Covers every return from Transfer. Close is idempotent, so an earlier close by the
        // watcher does no harm.
        slot.Close();
        switch (watcher.Verdict()) {
            case WatchVerdict::Stopped:
                return {HttpsOutcome::Stopped, 0, {}};
            case WatchVerdict::TooLong:
                return Failure("the transfer took longer than " +
                               std::to_string(request_.totalTimeout.count()) + " s");
            case WatchVerdict::TooSlow:
                return Failure("the transfer was slower than " +
                               std::to_string(request_.lowSpeedBytes) + " bytes a second for " +
                               std::to_string(request_.lowSpeedTime.count()) + " s");
            case WatchVerdict::None:
                break;
        }
        return result;
    }

private:
    static HttpsResult Failure(std::string error) {
        return {HttpsOutcome::Failed, 0, std::move(error)};
    }
    static HttpsResult LastFailure() { return Failure(HttpErrorText(GetLastError())); }

    HttpsResult Transfer(HINTERNET request, HCERTSTORE authorities, Watcher& watcher) {
        if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                                0, 0, 0) ||
            !WinHttpReceiveResponse(request, nullptr))
            return LastFailure();
        // The server certificate is available only once the response has arrived. It is checked
        // before any body byte reaches the sink.
        if (authorities) {
            if (std::string error = CheckServerChain(request, authorities); !error.empty())
                return Failure(error);
        }
        DWORD status = 0;
        DWORD size = sizeof(status);
        if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                 WINHTTP_NO_HEADER_INDEX))
            return LastFailure();
        // A missing or unreadable length counts as 0 and passes; the running count in the loop
        // still enforces maxBytes.
        if (DeclaredLength(request) > request_.maxBytes) return {HttpsOutcome::TooLarge, 0, {}};
        watcher.BodyStarted();
        // A status outside 100–299 is still answered with its code. Its body is read to the end
        // and counted against maxBytes, but never handed to the sink.
        const bool success = status >= 100 && status <= 299;
        std::vector<char> buffer(64 * 1024);
        std::uint64_t received = 0;
        for (;;) {
            DWORD read = 0;
            if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &read))
                return LastFailure();
            if (read == 0) break;
            // Compared as maxBytes - received, which cannot wrap because received never exceeds
            // maxBytes. Example: maxBytes 100000, received 98304 and read 4096 is over the 1696
            // left, so the result is TooLarge.
            if (read > request_.maxBytes - received) return {HttpsOutcome::TooLarge, 0, {}};
            received += read;
            watcher.Received(read);
            if (!success) continue;
            if (std::string error = sink_(std::string_view(buffer.data(), read)); !error.empty())
                return {HttpsOutcome::SinkFailed, 0, std::move(error)};
        }
        return {HttpsOutcome::Answered, static_cast<int>(status), {}};
    }

    // The length the server announces, so a body too large is refused before it comes.
    static std::uint64_t DeclaredLength(HINTERNET request) {
        wchar_t text[32] = {};
        DWORD size = sizeof(text);
        if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH,
                                 WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                                 WINHTTP_NO_HEADER_INDEX))
            return 0;
        // Text without digits gives 0; a value past the range gives the largest uint64, which then
        // fails the size check.
        return std::wcstoull(text, nullptr, 10);
    }

    const HttpsGet& request_;
    const HttpsBodySink& sink_;
    const HttpsStopQuestion& stopAsked_;
};

}  // namespace

HttpsResult DownloadHttps(const HttpsGet& request, const HttpsBodySink& sink,
                          const HttpsStopQuestion& stopAsked) {
    // Each call builds its own Download and Watcher; no state is shared between calls.
    return Download(request, sink, stopAsked).Run();
}

}  // namespace nelvo::platform
