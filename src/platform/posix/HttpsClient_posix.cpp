// HTTPS downloads with libcurl.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/HttpsClient.h"

namespace nelvo::platform {

namespace {

// libcurl's global set-up is not safe to race with the first transfer of another thread.
bool CurlReady() {
    static std::once_flag once;
    static bool ready = false;
    // The set-up runs once per process, and a failed set-up is remembered: every later call
    // answers false without trying again.
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// What the callbacks of one transfer share.
struct Transfer {
    CURL* curl = nullptr;
    const HttpsBodySink* sink = nullptr;
    const HttpsStopQuestion* stopAsked = nullptr;
    // The byte budget and the count the body callback has delivered so far; received never passes
    // maxBytes.
    std::uint64_t maxBytes = 0;
    std::uint64_t received = 0;
    // Set when a chunk would pass the budget, so DownloadHttps can tell that the abort was for
    // size.
    bool tooLarge = false;
    // Non-empty when the sink refused a chunk; this text becomes the result's error.
    std::string sinkError;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // Compared against the room left rather than received + bytes, so the sum cannot overflow. For
    // example, with maxBytes 1000, received 900 and a 200-byte chunk, 200 > 100 and the transfer
    // stops. Any return other than bytes makes libcurl abort.
    if (bytes > transfer.maxBytes - transfer.received) {
        transfer.tooLarge = true;
        return 0;
    }
    transfer.received += bytes;
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    // Bodies of answers outside 2xx count against the budget but never reach the sink.
    if (status < 100 || status > 299) return bytes;
    transfer.sinkError = (*transfer.sink)(std::string_view(data, bytes));
    return transfer.sinkError.empty() ? bytes : 0;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero answer makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
    return (*static_cast<Transfer*>(user)->stopAsked)() ? 1 : 0;
}

template <class T>
void Set(CURL* curl, CURLoption option, T value) {
    // A refused option throws, and DownloadHttps turns that into an error result before any
    // transfer starts.
    if (curl_easy_setopt(curl, option, value) != CURLE_OK)
        throw std::runtime_error("the HTTP client refused option " + std::to_string(option));
}

void Configure(CURL* curl, const HttpsGet& request, Transfer& transfer, char* errorText) {
    Set(curl, CURLOPT_URL, request.url.c_str());
    Set(curl, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are not followed, so a 3xx status reaches the caller as the answer.
    Set(curl, CURLOPT_FOLLOWLOCATION, 0L);
    Set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    Set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    Set(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!request.caFile.empty()) {
        // Only the named certificates: the system's store is not added to them.
        Set(curl, CURLOPT_CAINFO, request.caFile.c_str());
        Set(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    Set(curl, CURLOPT_NOSIGNAL, 1L);
    Set(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connectTimeout.count()));
    Set(curl, CURLOPT_TIMEOUT, static_cast<long>(request.totalTimeout.count()));
    Set(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.lowSpeedBytes));
    Set(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.lowSpeedTime.count()));
    Set(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
    Set(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    Set(curl, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    Set(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    Set(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    // Without this, libcurl never calls OnProgress and a stop request would go unseen.
    Set(curl, CURLOPT_NOPROGRESS, 0L);
    Set(curl, CURLOPT_ERRORBUFFER, errorText);
}

}  // namespace

HttpsResult DownloadHttps(const HttpsGet& request, const HttpsBodySink& sink,
                          const HttpsStopQuestion& stopAsked) {
    HttpsResult result;
    if (!CurlReady()) {
        result.error = "the HTTP client library cannot be set up";
        return result;
    }
    CurlPtr handle(curl_easy_init());
    if (!handle) {
        result.error = "the HTTP client cannot be created";
        return result;
    }
    // transfer and errorText are given to libcurl by address, so they must stay alive until
    // curl_easy_perform returns.
    Transfer transfer;
    transfer.curl = handle.get();
    transfer.sink = &sink;
    transfer.stopAsked = &stopAsked;
    transfer.maxBytes = request.maxBytes;
    char errorText[CURL_ERROR_SIZE] = {};
    try {
        Configure(handle.get(), request, transfer, errorText);
    } catch (const std::exception& error) {
        result.error = error.what();
        return result;
    }

    const CURLcode code = curl_easy_perform(handle.get());
    // Checked in order: stop, then sink refusal, then size. A cause that a callback recorded wins
    // over the generic code libcurl gives when OnBody returns zero.
    if (code == CURLE_ABORTED_BY_CALLBACK && stopAsked()) {
        result.outcome = HttpsOutcome::Stopped;
    } else if (!transfer.sinkError.empty()) {
        result.outcome = HttpsOutcome::SinkFailed;
        result.error = transfer.sinkError;
    } else if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        result.outcome = HttpsOutcome::TooLarge;
    } else if (code != CURLE_OK) {
        // libcurl's detailed text when it filled the buffer, otherwise the generic text for the
        // code.
        result.error = errorText[0] ? errorText : curl_easy_strerror(code);
    } else {
        long status = 0;
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
        result.outcome = HttpsOutcome::Answered;
        // Any status, 4xx and 5xx included, counts as Answered; judging it is left to the caller.
        result.status = static_cast<int>(status);
    }
    return result;
}

}  // namespace nelvo::platform
