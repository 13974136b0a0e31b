// One HTTPS download, the way the update needs it: HTTPS only, the server's certificate and
// name verified, no redirects, TLS 1.2 or later, bounded in size and time, given up at once when
// the caller asks. libcurl on Linux; on Windows WinHTTP, the system's own TLS and certificates.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nelvo::platform {

struct HttpsGet {
    std::string url;
    // A PEM file of the only certificates the server may chain to; empty: the system's store.
    std::string caFile;
    std::chrono::seconds connectTimeout{30};
    std::chrono::seconds totalTimeout{120};
    // A transfer slower than this many bytes a second for lowSpeedTime is given up.
    std::uint64_t lowSpeedBytes = 1024;
    std::chrono::seconds lowSpeedTime{60};
    // Every body counts against the limit, an error page's too.
    std::uint64_t maxBytes = 0;
};

enum class HttpsOutcome {
    Answered,    // a status came back (any; only a success's body, 100 to 299, reached the sink)
    Failed,      // no usable answer: `error` says why
    TooLarge,    // the body passed maxBytes
    SinkFailed,  // the sink refused a part: `error` is its text
    Stopped,     // the caller's stop question said yes
};

struct HttpsResult {
    HttpsOutcome outcome = HttpsOutcome::Failed;
    int status = 0;
    std::string error;
};

// Receives the body of a successful answer part by part; an error text ends the transfer, empty
// goes on.
using HttpsBodySink = std::function<std::string(std::string_view)>;
// Asked often during the transfer; true ends it with Stopped.
using HttpsStopQuestion = std::function<bool()>;

HttpsResult DownloadHttps(const HttpsGet& request, const HttpsBodySink& sink,
                          const HttpsStopQuestion& stopAsked);

}  // namespace nelvo::platform
