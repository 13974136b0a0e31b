// Downloads from the update server with libcurl: HTTPS only, the server's certificate and name
// verified, no redirects, bounded in size and time, and given up at once when the thread is
// asked to stop.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "log/U_LogFile.h"
#include "platform/File.h"
#include "platform/Platform.h"
#include "platform/PrivateFiles.h"
#include "update/U_AutoUpdate_Thread.h"

namespace nelvo {

namespace {

// libcurl's global set-up is not safe to race with the first transfer of another thread.
void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw EAutoUpdate("The HTTP client library cannot be set up");
    });
}

struct TCurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using TCurlPtr = std::unique_ptr<CURL, TCurlDeleter>;

// What the callbacks of one transfer share.
struct TTransfer {
    CURL* curl = nullptr;
    const TUpdateThread* thread = nullptr;
    const std::function<std::string(std::string_view)>* sink = nullptr;
    std::uint64_t maxBytes = 0;
    std::uint64_t received = 0;
    bool tooLarge = false;
    std::string sinkError;
};

// Every body counts against the limit, a failure's too; only a success's body reaches the sink.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<TTransfer*>(user);
    const std::size_t bytes = size * count;
    if (bytes > transfer.maxBytes - transfer.received) {
        transfer.tooLarge = true;
        return 0;
    }
    transfer.received += bytes;
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 100 || status > 299) return bytes;
    transfer.sinkError = (*transfer.sink)(std::string_view(data, bytes));
    return transfer.sinkError.empty() ? bytes : 0;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<TTransfer*>(user)->thread->StopRequested() ? 1 : 0;
}

template <class T>
void Set(CURL* curl, CURLoption option, T value) {
    if (curl_easy_setopt(curl, option, value) != CURLE_OK)
        throw EAutoUpdate("The HTTP client refused option " + std::to_string(option));
}

}  // namespace

bool TUpdateThread::Download(const std::string& url, std::uint64_t maxBytes, long timeoutSeconds,
                             const TSink& sink, int& code) {
    code = 0;
    InitCurlOnce();
    TCurlPtr handle(curl_easy_init());
    if (!handle) throw EAutoUpdate("The HTTP client cannot be created");
    CURL* curl = handle.get();
    TTransfer transfer;
    transfer.curl = curl;
    transfer.thread = this;
    transfer.sink = &sink;
    transfer.maxBytes = maxBytes;
    char errorText[CURL_ERROR_SIZE] = {};

    Set(curl, CURLOPT_URL, url.c_str());
    Set(curl, CURLOPT_PROTOCOLS_STR, "https");
    Set(curl, CURLOPT_FOLLOWLOCATION, 0L);
    Set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    Set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    Set(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!Config_.CAFile.empty()) {
        // Only the named certificates: the system's store is not added to them.
        Set(curl, CURLOPT_CAINFO, Config_.CAFile.c_str());
        Set(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    Set(curl, CURLOPT_NOSIGNAL, 1L);
    Set(curl, CURLOPT_CONNECTTIMEOUT, Config_.ConnectTimeoutSeconds);
    Set(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    Set(curl, CURLOPT_LOW_SPEED_LIMIT, Config_.LowSpeedBytes);
    Set(curl, CURLOPT_LOW_SPEED_TIME, Config_.LowSpeedSeconds);
    Set(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    Set(curl, CURLOPT_WRITEFUNCTION, &OnBody);
    Set(curl, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    Set(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    Set(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    Set(curl, CURLOPT_NOPROGRESS, 0L);
    Set(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(errorText));

    const CURLcode result = curl_easy_perform(curl);
    if (result == CURLE_ABORTED_BY_CALLBACK && StopRequested()) throw TStopped();
    if (!transfer.sinkError.empty()) throw EAutoUpdate(transfer.sinkError);
    if (result != CURLE_OK) {
        code = -1;
        std::string reason = errorText[0] ? errorText : curl_easy_strerror(result);
        if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
            reason = "the answer is larger than " + std::to_string(maxBytes) + " bytes";
        HostLoger->Log(nullptr, "AutoUpdate: " + url + ": " + reason, llWarning);
        return false;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    code = static_cast<int>(status);
    return status >= 100 && status <= 299;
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
            body.append(chunk);
            return std::string();
        },
        code);
    text = ok ? std::move(body) : std::string();
    return ok;
}

bool TUpdateThread::DownloadToFile(const std::string& url, const std::string& path, int& code) {
    platform::UniqueHandle fd = platform::OpenNewPrivateFile(path, true);
    if (!fd.Valid())
        throw EAutoUpdate("Cannot create " + path + ": " + platform::LastErrorMessage());
    platform::File file;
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
        file.Close();
        platform::DeleteFileAt(path);
        throw;
    }
    // Closed before anyone runs it: a program file still open for writing cannot be started.
    file.Close();
    if (!ok) platform::DeleteFileAt(path);
    return ok;
}

}  // namespace nelvo
