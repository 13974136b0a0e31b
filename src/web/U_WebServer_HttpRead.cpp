// Reading one request. Bytes arrive in pieces of any size; the reader keeps what came after the
// current line, so the body may start in the same piece as the header block.
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "log/U_LogFile.h"
#include "tools/QxSysTools.h"
#include "web/U_WebServer_Http.h"

namespace nelvo {

namespace {

constexpr std::size_t ReceiveChunk = 64 * 1024;

// Splits off the text before the first blank; blanks around both parts are removed.
std::string SplitToken(std::string& rest) {
    const auto trim = [](std::string_view text) {
        const auto begin = text.find_first_not_of(' ');
        if (begin == std::string_view::npos) return std::string();
        return std::string(text.substr(begin, text.find_last_not_of(' ') - begin + 1));
    };
    const auto blank = rest.find(' ');
    std::string token = trim(std::string_view(rest).substr(0, blank));
    rest = blank == std::string::npos ? std::string() : trim(std::string_view(rest).substr(blank));
    return token;
}

// Only plain decimal digits are a length; a signed or garbled value is refused rather than taken
// as "no body", since the bytes that follow would otherwise be misread.
bool ParseContentLength(const std::string& text, std::int64_t& length) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    length = std::stoll(text);
    return length <= HttpMaxContentLength;
}

}  // namespace

THttpRequestReader::THttpRequestReader(IHttpConnection& connection,
                                       const THttpExchangeContext& context)
    : Connection_(connection),
      Context_(context),
      Buffer_(std::make_unique_for_overwrite<char[]>(ReceiveChunk)) {}

THttpRequestReader::~THttpRequestReader() = default;

void THttpRequestReader::LogFailure() const {
    HostLoger->Log(Context_.Sender, "Request not read: " + Reason_, llWarning);
}

bool THttpRequestReader::IsTerminated() const {
    return Context_.Terminated && Context_.Terminated();
}

THttpRequestReader::TTimePoint THttpRequestReader::Now() const {
    return Context_.Now ? Context_.Now() : std::chrono::steady_clock::now();
}

THttpRequestReader::TTimePoint THttpRequestReader::Deadline(int timeoutMs) const {
    return Now() + std::chrono::milliseconds(timeoutMs);
}

void THttpRequestReader::Fail(std::string reason) {
    if (Reason_.empty()) Reason_ = std::move(reason);
}

// Receives at most max more bytes before the deadline and appends them.
bool THttpRequestReader::Fill(TTimePoint deadline, std::string& into, std::size_t max) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Now()).count();
    if (left <= 0) {
        Fail("time-out");
        return false;
    }
    const long count =
        Connection_.Receive(Buffer_.get(), std::min(max, ReceiveChunk), static_cast<int>(left));
    if (count > 0) {
        into.append(Buffer_.get(), static_cast<std::size_t>(count));
        return true;
    }
    if (count == 0)
        Fail("connection closed");
    else
        Fail("receive failed or timed out (" + std::to_string(Connection_.LastError()) + ")");
    return false;
}

THttpRequestReader::TLineResult THttpRequestReader::ReadLine(std::string& line,
                                                             TTimePoint deadline) {
    if (IsTerminated()) {
        Fail("terminated");
        return TLineResult::lrFailed;
    }
    std::size_t end;
    while ((end = Pending_.find("\r\n", std::max(Start_, Scanned_))) == std::string::npos) {
        if (Pending_.size() - Start_ > HttpMaxLineLength + 1) {
            Fail("line longer than " + std::to_string(HttpMaxLineLength) + " bytes");
            return TLineResult::lrFailed;
        }
        Pending_.erase(0, Start_);
        Start_ = 0;
        // A CR at the end may be the first half of the line break.
        Scanned_ = Pending_.empty() ? 0 : Pending_.size() - 1;
        if (!Fill(deadline, Pending_, ReceiveChunk)) return TLineResult::lrFailed;
    }
    if (end - Start_ > HttpMaxLineLength) {
        Fail("line longer than " + std::to_string(HttpMaxLineLength) + " bytes");
        return TLineResult::lrFailed;
    }
    line.assign(Pending_, Start_, end - Start_);
    Start_ = end + 2;
    Scanned_ = Start_;
    return line.empty() ? TLineResult::lrEmpty : TLineResult::lrLine;
}

bool THttpRequestReader::ReadHead(THttpRequest& request) {
    // One limit for the whole head: a limit per line would let a peer that sends a header line
    // now and then hold its connection thread for as long as it likes.
    const TTimePoint deadline = Deadline(Context_.ReadTimeoutMs);
    std::string rest;
    if (ReadLine(rest, deadline) != TLineResult::lrLine) {
        Fail("empty request line");
        return false;
    }
    request.Method = SplitToken(rest);
    if (request.Method.empty() || rest.empty()) {
        Fail("request line without a path");
        return false;
    }
    request.URI = SplitToken(rest);
    if (request.URI.empty()) {
        Fail("request line without a path");
        return false;
    }
    request.Protocol = rest;
    HostLoger->Log(
        Context_.Sender, "Variables:", llDetail,
        "Method=" + request.Method + "\r\nURI=" + request.URI + "\r\nProtocol=" + request.Protocol);

    request.Headers.clear();
    request.ContentLength = 0;
    if (request.Protocol.empty()) return true;
    if (request.Protocol.rfind("HTTP/", 0) != 0) {
        Fail("protocol is not HTTP/");
        return false;
    }
    std::vector<std::string> lines;
    std::size_t blockSize = 0;
    std::string line;
    TLineResult result;
    while ((result = ReadLine(line, deadline)) == TLineResult::lrLine) {
        blockSize += line.size() + 2;
        if (blockSize > HttpMaxHeaderBlock) {
            Fail("header block larger than " + std::to_string(HttpMaxHeaderBlock) + " bytes");
            return false;
        }
        lines.push_back(std::move(line));
    }
    if (result == TLineResult::lrFailed) return false;
    std::string text;
    for (const std::string& each : lines) text += each + "\r\n";
    HostLoger->Log(Context_.Sender, "Headers:", llDetail, text);
    request.Headers = std::move(lines);

    // Checked with the head, so that a broken length is refused the same way whether or not the
    // route would have read the body.
    const std::string value = GetHeaderValue("CONTENT-LENGTH", request.Headers);
    if (value.empty()) return true;  // no header, or one without a value: no body
    std::int64_t length = 0;
    if (!ParseContentLength(value, length)) {
        Fail("content length not accepted: " + value);
        return false;
    }
    request.ContentLength = static_cast<std::size_t>(length);
    return true;
}

bool THttpRequestReader::ReadBody(THttpRequest& request) {
    request.Body.clear();
    const std::size_t wanted = request.ContentLength;
    if (wanted == 0) return true;
    if (IsTerminated()) {
        Fail("terminated");
        return false;
    }
    // Grown as bytes arrive: a length alone does not make the host hold that much memory.
    request.Body.reserve(std::min<std::size_t>(wanted, ReceiveChunk));
    request.Body.assign(Pending_, Start_, std::min(wanted, Pending_.size() - Start_));
    Pending_.clear();
    Start_ = 0;
    const auto deadline = Deadline(Context_.ReadTimeoutMs);
    while (request.Body.size() < wanted)
        if (!Fill(deadline, request.Body, wanted - request.Body.size())) return false;
    HostLoger->Log(Context_.Sender, "Data:", llDetail, request.Body);
    return true;
}

void THttpRequestReader::DiscardBody(const THttpRequest& request) {
    const std::size_t arrived = Pending_.size() - Start_;
    Pending_.clear();
    Start_ = 0;
    if (request.ContentLength <= arrived) return;
    std::size_t left = std::min(request.ContentLength - arrived, HttpMaxDiscardBytes);
    const auto deadline = Deadline(Context_.DiscardTimeoutMs);
    while (left > 0 && !IsTerminated()) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Now()).count();
        if (wait <= 0) return;
        const long count = Connection_.Receive(Buffer_.get(), std::min(left, ReceiveChunk),
                                               static_cast<int>(wait));
        if (count <= 0) return;
        left -= std::min(left, static_cast<std::size_t>(count));
    }
}

}  // namespace nelvo
