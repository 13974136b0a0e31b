// The route registry of the local web service, and what every route handler shares: the request
// and reply values, the trust check with its CORS reply headers, and the error body.
//
// A handler takes the request and fills a reply value: status, text, the reply's header lines
// and whether the text may be logged. Routes are registered during module set-up, before any
// listener exists, and only looked up afterwards. Registration takes a lock, so modules may
// register from any thread while the program starts; look-ups take none, because nothing changes
// the table once requests are being served. The first look-up seals the table: a registration
// after it raises ERouteRegistry instead of racing with the connection threads. The table belongs
// to a web server object (program set-up to program end, or one test) and goes with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "settings/U_Settings.h"
#include "tools/QxObject.h"

namespace nelvo {

// One request as the exchange read it. Admission steps see it before the body is read (Body
// empty); handlers see it whole.
struct THttpRequest {
    std::string Method{};
    std::string URI{};       // used unchanged, query string included, as the route path
    std::string Protocol{};  // may be empty: then there are no header lines, in or out
    // The request's header lines as received, unparsed. They are never sent back.
    std::vector<std::string> Headers{};
    std::string Body{};             // exactly the bytes the content length announced
    std::size_t ContentLength = 0;  // as announced; 0 without a Content-Length header
};

// What a route answers. The exchange hands it over with status 500 and nothing else; a reply
// left without text gets the error body of its status.
struct TRouteReply {
    std::int32_t Status = 500;
    std::string Text{};
    // The reply's own header lines, in their order; "Content-Type" and the framing lines follow.
    std::vector<std::string> Headers{};
    // The text is not written to the log (a page's own bytes, long and never interesting).
    bool KeepBodyOutOfLog = false;
};

// The value of the first line that begins with Name followed by ": " (letter case ignored), after
// the first ": ", trimmed; empty when no line matches. "Content-Length:12" (no blank) does not
// match "Content-Length".
std::string GetHeaderValue(std::string_view name, const std::vector<std::string>& lines);

// A route handler: fills the reply to the request. A handler that raises gets no reply sent.
using TRouteHandler = std::function<void(const THttpRequest& request, TRouteReply& reply)>;

// An admission step a route may declare: it runs on the request head, before the body is read,
// with a fresh reply. True lets the request go on: the body is read and the handler called with
// the reply as the step left it (the CORS lines of a passed trust check) but its status at 500
// again. False refuses it: the reply as the step left it is sent (its status with its error
// body), and the body is never read. A handler whose route declares a step does not repeat it.
using TRouteAdmission = std::function<bool(const THttpRequest& head, TRouteReply& reply)>;

// What the table holds for one method and path.
struct TRouteEntry {
    TRouteHandler Handler;
    TRouteAdmission Admission;  // may be empty: the handler decides alone
};

class ERouteRegistry : public Exception {
public:
    using Exception::Exception;
};

// The route registry: a sorted map from method + "^" + path to the route. One belongs to each
// web server object (TWebServer), which the program owns and tests make for themselves.
class TRouteRegistry {
public:
    TRouteRegistry() = default;
    TRouteRegistry(const TRouteRegistry&) = delete;
    TRouteRegistry& operator=(const TRouteRegistry&) = delete;

    // Registers handler under every method of methods for path.
    void RegisterRoute(const std::vector<std::string>& methods, const TRouteHandler& handler,
                       const std::string& path, const TRouteAdmission& admission = {});
    // Registers handler under every pair of a method and a path, methods in the outer loop. A
    // pair registered before is replaced.
    void RegisterRoute(const std::vector<std::string>& methods, const TRouteHandler& handler,
                       const std::vector<std::string>& paths,
                       const TRouteAdmission& admission = {});
    // The same for the single path "/".
    void RegisterRoute(const std::vector<std::string>& methods, const TRouteHandler& handler);

    // Exact look-up of method + "^" + path (letter case counts); null when there is none. The
    // handler stays valid as long as the table.
    const TRouteHandler* FindRoute(const std::string& method, const std::string& path) const;
    // The same look-up, with the route's admission step.
    const TRouteEntry* FindRouteEntry(const std::string& method, const std::string& path) const;
    // Some route is registered for path, letter case ignored.
    bool IsKnownPath(const std::string& path) const;

private:
    const std::map<std::string, TRouteEntry>& SealedRoutes() const;

    mutable std::mutex Lock_;  // taken by registration and by the sealing look-up only
    mutable std::atomic<bool> Sealed_{false};
    std::map<std::string, TRouteEntry> Routes_;
};

// The trust check every route handler but the test page runs first, on the request's Origin and
// Referer. Trusted: the reply's header lines are replaced by "Access-Control-Allow-Origin: " with
// domainList.AllowOrigin of the Origin and "Access-Control-Allow-Headers: content-type,
// x-compress"; the status is left alone. Not trusted: status 403, the header lines are left alone.
// May wait while the user is asked about an unknown domain.
// ports are the host's listeners' ports, with which alone the service host name is trusted.
bool CheckOrigin(TDomainList& domainList, const THttpRequest& request, TRouteReply& reply,
                 const TServicePorts& ports = {});

// The error body of an HTTP status: { "code" : "<code>", "text" : "<text>" }, empty for a status
// without a code. Detail is used for 500 only; it is escaped, so that any detail (an exception
// message with quotes or line breaks) still gives valid JSON.
std::string ErrorBody(std::int32_t status, std::string_view detail = {});
// An error body of any code: { "code" : "<code>", "text" : "<text, escaped>" }.
std::string ErrorBodyOf(int code, std::string_view text);

}  // namespace nelvo
