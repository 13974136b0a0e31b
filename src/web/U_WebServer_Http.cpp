/*
 * Runs one HTTP exchange. The request head is read first, its route is looked up, and the
 * admission step runs. The body is read only for an admitted request, and then the handler fills a
 * TRouteReply. MakeHttpReply turns that into status, headers and body, and SendHttpReply writes
 * them in a single Send. For a refused request that announced a body, sending is shut down and the
 * leftover bytes are drained after the reply. Also formats the local-time Date header value.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "log/U_LogFile.h"
#include "platform/Platform.h"
#include "web/U_WebServer_Http.h"

namespace nelvo {

namespace {

const TRouteEntry* LookUpRoute(const TRouteRegistry& routes, const THttpRequest& request,
                               std::int32_t& status) {
    // A path nobody registered is 404 whatever the method, checked before any method lookup.
    if (!routes.IsKnownPath(request.URI)) {
        status = 404;
        return nullptr;
    }
    const TRouteEntry* route = routes.FindRouteEntry(request.Method, request.URI);
    // A known path without its own entry for this method falls back to the method's "*" entry;
    // only when both are missing is it 405. Example: GET on a path registered only for POST gives
    // 405 unless GET has a "*" entry.
    if (!route) route = routes.FindRouteEntry(request.Method, "*");
    // The status is written only on failure; a found route leaves it untouched.
    if (!route) status = 405;
    return route;
}

std::string LinesText(const std::vector<std::string>& lines) {
    std::string text;
    // Every line ends in CR LF, so an empty last line yields the blank line that closes a header
    // block.
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

}  // namespace

THttpReply MakeHttpReply(const THttpRequest& request, const THttpExchangeContext& context,
                         TRouteReply answer) {
    THttpReply reply;
    reply.LogBody = !answer.KeepBodyOutOfLog;
    // A status line with zero or a sign in it is no HTTP; such a status is a handler's fault.
    reply.Status = answer.Status > 0 ? answer.Status : 500;
    reply.Headers = std::move(answer.Headers);
    reply.Headers.push_back("Content-Type: text/html; charset=utf-8");
    HostLoger->Log(context.Sender, "Reply: Status = " + std::to_string(reply.Status), llDetail,
                   LinesText(reply.Headers));
    std::string text = std::move(answer.Text);
    // ErrorBody has texts only for its listed error statuses, so an empty 200 reply keeps an empty
    // body and logs no body line.
    if (text.empty()) text = ErrorBody(reply.Status);
    if (!text.empty()) {
        reply.Body = std::move(text);
        HostLoger->Log(context.Sender, "Reply [" + request.Method + "]: WriteBuffer done.",
                       llDetail, reply.LogBody ? reply.Body : std::string());
    }
    return reply;
}

bool SendHttpReply(IHttpConnection& connection, const THttpRequest& request,
                   const THttpReply& reply, const THttpExchangeContext& context) {
    std::string bytes = "HTTP/1.0 " + std::to_string(reply.Status) + "\r\n";
    // A request line that named no protocol gets only the status line and the body, with no header
    // block.
    if (!request.Protocol.empty()) {
        std::vector<std::string> lines = reply.Headers;
        lines.push_back("Content-length: " + std::to_string(reply.Body.size()));
        lines.push_back("Connection: close");
        lines.push_back("Date: " + (context.DateText ? context.DateText() : HttpDateNow()));
        lines.push_back("Server: " + context.ServerName);
        // The empty entry becomes the blank line between headers and body.
        lines.push_back(std::string());
        bytes += LinesText(lines);
    }
    // One write for head and body: a small second write would wait for the peer's delayed
    // acknowledgement of the first.
    bytes += reply.Body;
    if (connection.Send(bytes)) return true;
    HostLoger->Log(context.Sender,
                   "Error while sending reply (" + std::to_string(connection.LastError()) + ")",
                   llError, connection.LastErrorText());
    return false;
}

bool ProcessHttpExchange(IHttpConnection& connection, const TRouteRegistry& routes,
                         const THttpExchangeContext& context) {
    THttpRequest request;
    THttpRequestReader reader(connection, context);
    if (!reader.ReadHead(request)) {
        reader.LogFailure();
        return false;
    }
    // Everything that can refuse the request runs on its head: a refused request costs neither
    // the time nor the memory of its body.
    TRouteReply answer;
    // On a failed lookup answer.Status already holds 404 or 405, which the refusal reply then
    // uses.
    const TRouteEntry* route = LookUpRoute(routes, request, answer.Status);
    // A route without an admission step admits everything; a refusing admission may have filled
    // answer's status and text itself.
    const bool admitted = route && (!route->Admission || route->Admission(request, answer));
    if (admitted && !reader.ReadBody(request)) {
        reader.LogFailure();
        return false;
    }
    // Called for refused requests too, once only the head has been read.
    if (context.RequestRead) context.RequestRead();
    if (admitted) {
        // The handler starts from 500, so one that sets no status answers with an internal error.
        answer.Status = 500;
        route->Handler(request, answer);
    }
    const THttpReply reply = MakeHttpReply(request, context, std::move(answer));
    if (!SendHttpReply(connection, request, reply, context)) return false;
    HostLoger->Log(context.Sender, "Reply: SendReply done.", llDetail);
    // Admitted requests have already read their body, so only a refused one with announced content
    // can have bytes left unread; the reply goes out first, so draining never delays it.
    if (!admitted && request.ContentLength > 0) {
        // The peer may still be sending the body nobody read; see HttpDiscardTimeoutMs.
        connection.ShutdownSending();
        reader.DiscardBody(request);
    }
    return true;
}

std::string FormatHttpDate(const std::tm& local, long utcOffsetSeconds) {
    static constexpr const char* Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Example: an offset of 10800 s gives 180 minutes, printed as "+0300"; -12600 s gives "-0330".
    const long minutes = std::labs(utcOffsetSeconds) / 60;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                  Days[((local.tm_wday % 7) + 7) % 7], local.tm_mday,
                  Months[((local.tm_mon % 12) + 12) % 12], local.tm_year + 1900, local.tm_hour,
                  local.tm_min, local.tm_sec, utcOffsetSeconds < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return text;
}

std::string HttpDateNow() {
    const platform::LocalCalendar now = platform::LocalCalendarNow();
    // The calendar fields and their UTC offset are read together, so the printed time and the
    // offset match.
    return FormatHttpDate(now.fields, now.utcOffsetSeconds);
}

}  // namespace nelvo
