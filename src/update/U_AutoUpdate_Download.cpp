// Downloads from the update server through the platform's HTTPS client: HTTPS only, the
// server's certificate and name verified, no redirects, bounded in size and time, and given up at
// once when the thread is asked to stop.
#include <chrono>

#include "log/U_LogFile.h"
#include "platform/File.h"
#include "platform/HttpsClient.h"
#include "platform/Platform.h"
#include "platform/PrivateFiles.h"
#include "update/U_AutoUpdate_Thread.h"

namespace nelvo {

// Builds one HTTPS GET from the configured limits and hands every chunk to the sink. A stop
// request throws TStopped, and a sink's error text throws EAutoUpdate. An answer sets code to the
// HTTP status. Too-large or failed transfers log a warning and set code to -1. Only a 100–299
// status returns true, so 404 gives code 404 and false.
bool TUpdateThread::Download(const std::string& url, std::uint64_t maxBytes, long timeoutSeconds,
                             const TSink& sink, int& code) {
    code = 0;
    platform::HttpsGet request;
    request.url = url;
    request.caFile = Config_.CAFile;
    request.connectTimeout = std::chrono::seconds(Config_.ConnectTimeoutSeconds);
    request.totalTimeout = std::chrono::seconds(timeoutSeconds);
    request.lowSpeedBytes = static_cast<std::uint64_t>(Config_.LowSpeedBytes);
    request.lowSpeedTime = std::chrono::seconds(Config_.LowSpeedSeconds);
    request.maxBytes = maxBytes;
    // The stop callback lets the transfer be abandoned as soon as StopRequested turns true, so the
    // owner's Stop does not wait for a slow download.
    const platform::HttpsResult result =
        platform::DownloadHttps(request, sink, [this] { return StopRequested(); });
    switch (result.outcome) {
        case platform::HttpsOutcome::Stopped:
            throw TStopped();
        case platform::HttpsOutcome::SinkFailed:
            throw EAutoUpdate(result.error);
        case platform::HttpsOutcome::Answered:
            code = result.status;
            return code >= 100 && code <= 299;
        case platform::HttpsOutcome::TooLarge:
        case platform::HttpsOutcome::Failed:
            break;
    }
    // -1 tells callers' messages that no HTTP answer arrived, as in "Error downloading manifest:
    // -1".
    code = -1;
    const std::string reason =
        result.outcome == platform::HttpsOutcome::TooLarge
            ? "the answer is larger than " + std::to_string(maxBytes) + " bytes"
            : result.error;
    HostLoger->Log(nullptr, "AutoUpdate: " + url + ": " + reason, llWarning);
    return false;
}

bool TUpdateThread::DownloadToText(const std::string& url, std::string& text, int& code) {
    return DownloadToText(url, Config_.MaxManifestBytes, text, code);
}

bool TUpdateThread::DownloadToText(const std::string& url, std::size_t maxBytes, std::string& text,
                                   int& code) {
    std::string body;
    const bool ok = Download(
        url, maxBytes, Config_.ManifestTimeoutSeconds,
        [&body](std::string_view chunk) {
            // An empty string from a sink means the chunk was taken; any other text is the error
            // that ends the transfer.
            body.append(chunk);
            return std::string();
        },
        code);
    // On failure the text is emptied, so a partial or error body never reaches the manifest parser
    // or the signature check.
    text = ok ? std::move(body) : std::string();
    return ok;
}

bool TUpdateThread::DownloadToFile(const std::string& url, const std::string& path, int& code) {
    platform::UniqueHandle fd = platform::OpenNewPrivateFile(path, true);
    if (!fd.Valid())
        throw EAutoUpdate("Cannot create " + path + ": " + platform::LastErrorMessage());
    platform::File file;
    // The handle now belongs to file, whose Close releases it.
    file.Adopt(fd.Release());
    bool ok = false;
    try {
        ok = Download(
            url, Config_.MaxInstallerBytes, Config_.InstallerTimeoutSeconds,
            [&file, &path](std::string_view chunk) {
                return file.Write(chunk)
                           ? std::string()
                           : "Cannot write " + path + ": " + platform::LastErrorMessage();
            },
            code);
    } catch (...) {
        // Any exception, including TStopped or a failed write, closes and deletes the partial
        // installer before passing the exception on.
        file.Close();
        platform::DeleteFileAt(path);
        throw;
    }
    // Closed before anyone runs it: a program file still open for writing cannot be started.
    file.Close();
    // A refused or oversized download leaves no file behind.
    if (!ok) platform::DeleteFileAt(path);
    return ok;
}

}  // namespace nelvo
