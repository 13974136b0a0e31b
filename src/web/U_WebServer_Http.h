// One HTTP exchange of the local web service: read one request, hand it to its route, write one
// reply, and the connection is done. The dialect is a small HTTP/1.0: no persistent
// connections, no chunked transfer, bodies framed by Content-Length only, status lines without a
// reason phrase.
//
// A connection thread (plain or TLS) calls ProcessHttpExchange once with its connection behind
// IHttpConnection; nothing here knows about sockets, so the exchange is the same for both
// listeners and is tested with an in-memory connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/U_WebServer_Routes.h"

namespace nelvo {

class TObject;

// The byte stream of one accepted connection.
class IHttpConnection {
public:
    virtual ~IHttpConnection() = default;
    // Waits up to timeoutMs for data and reads at most max bytes into buffer: the count read,
    // 0 when the peer closed the connection, -1 on an error or when nothing came in time.
    virtual long Receive(char* buffer, std::size_t max, int timeoutMs) = 0;
    // Sends every byte; false on an error.
    virtual bool Send(std::string_view bytes) = 0;
    // The code and text of the last failed call, for the log.
    virtual int LastError() const = 0;
    virtual std::string LastErrorText() const = 0;
    // Tells the peer that nothing more will be sent, where the connection can, while bytes may
    // still be received. Called after a reply that was sent without reading the request's body.
    virtual void ShutdownSending() {}
};

// How long the request head (request line and header lines together), and then the whole body,
// may take to arrive.
inline constexpr int HttpReadTimeoutMs = 20000;
// After a reply sent without reading the announced body, what the peer still sends is read and
// thrown away for this long and up to this much before the connection closes: closing a socket
// with unread bytes makes the system answer with a reset, which can destroy the reply before
// the peer has read it.
inline constexpr int HttpDiscardTimeoutMs = 1000;
inline constexpr std::size_t HttpMaxDiscardBytes = 1024 * 1024;
// What a request may claim before it is refused without a reply. Nothing a page sends comes
// near these; they keep a broken or hostile client from making the host hold unbounded memory.
inline constexpr std::size_t HttpMaxLineLength = 64 * 1024;
inline constexpr std::size_t HttpMaxHeaderBlock = 1024 * 1024;
inline constexpr std::int64_t HttpMaxContentLength = 256 * 1024 * 1024;

// What the connection thread brings to its exchange.
struct THttpExchangeContext {
    std::string ServerName;           // value of the "Server" reply header
    const TObject* Sender = nullptr;  // the object the log names
    // Asked before each line and before the body; true ends the exchange without a reply.
    std::function<bool()> Terminated;
    // Value of the "Date" reply header; the current local time when empty.
    std::function<std::string()> DateText;
    int ReadTimeoutMs = HttpReadTimeoutMs;
    int DiscardTimeoutMs = HttpDiscardTimeoutMs;
    // The clock of the time limits; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> Now;
    // Called once the request has been read as far as it will be (the head, and the body when
    // the route reads it), before the handler runs; optional.
    std::function<void()> RequestRead;
};

struct THttpReply {
    std::int32_t Status = 500;  // always positive here
    bool LogBody = true;        // false when the route kept its text out of the log
    std::vector<std::string> Headers;
    std::string Body;
};

// Reads one request in two steps, so that a request refused on its head is answered without
// its body ever being read or held.
class THttpRequestReader {
public:
    THttpRequestReader(IHttpConnection& connection, const THttpExchangeContext& context);
    ~THttpRequestReader();
    THttpRequestReader(const THttpRequestReader&) = delete;
    THttpRequestReader& operator=(const THttpRequestReader&) = delete;

    // Request line and header lines, within one time limit for both, and the announced content
    // length checked. False when the request cannot be read: then no reply is due.
    bool ReadHead(THttpRequest& request);
    // The announced body, within its own time limit; memory grows only as bytes arrive.
    bool ReadBody(THttpRequest& request);
    // Reads and throws away what is left of the announced body, within the discard limits.
    void DiscardBody(const THttpRequest& request);
    // "Request not read: <reason>" at level 1.
    void LogFailure() const;

private:
    enum class TLineResult { lrLine, lrEmpty, lrFailed };
    using TTimePoint = std::chrono::steady_clock::time_point;

    TLineResult ReadLine(std::string& line, TTimePoint deadline);
    bool Fill(TTimePoint deadline, std::string& into, std::size_t max);
    bool IsTerminated() const;
    TTimePoint Now() const;
    TTimePoint Deadline(int timeoutMs) const;
    void Fail(std::string reason);

    IHttpConnection& Connection_;
    const THttpExchangeContext& Context_;
    // On the heap, not the stack: a connection thread that never reaches deep into its stack
    // leaves nothing there for the system to unmap and flush when the thread ends.
    std::unique_ptr<char[]> Buffer_;
    // Received bytes; those before Start_ are consumed. Consumed bytes are dropped only when more
    // must be received, so a block of many short lines is not moved once per line.
    std::string Pending_;
    std::size_t Start_ = 0;
    std::size_t Scanned_ = 0;  // no CR LF starts before this offset of Pending_
    std::string Reason_;       // the first reason the request could not be read
};

// The reply to a request from what its route (or the refusal) answered: the status, the route's
// header lines and "Content-Type", the text, or the error body of the status when there is none.
// A status that is not positive is no status: it is answered as 500. Logs "Reply: Status = " and
// "Reply [<method>]: WriteBuffer done.".
THttpReply MakeHttpReply(const THttpRequest& request, const THttpExchangeContext& context,
                         TRouteReply answer);
// Writes status line, header block (only when the request named a protocol) and body.
bool SendHttpReply(IHttpConnection& connection, const THttpRequest& request,
                   const THttpReply& reply, const THttpExchangeContext& context);
// The whole exchange of one connection; true when a reply was sent. The route is looked up in
// routes and its admission step run on the request head: an unknown path (404), a method the path
// lacks (405) and a refused admission are answered without reading the body. Exceptions of a
// handler (or a failed allocation) pass through to the connection thread, which logs them; no reply
// is sent then.
bool ProcessHttpExchange(IHttpConnection& connection, const TRouteRegistry& routes,
                         const THttpExchangeContext& context);

// "Tue, 9 Dec 2025 14:05:33 +0300": English names, day without leading zero, the local offset
// from UTC in hours and minutes.
std::string FormatHttpDate(const std::tm& local, long utcOffsetSeconds);
std::string HttpDateNow();

}  // namespace nelvo
