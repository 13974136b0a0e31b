// The operations of the local web API: one handler for the nine POST paths under /api/v1/. It
// admits the request (trusted origin, no update running), reads the request record, runs the
// operation (asking the user where the operation requires it) and answers with the result
// record's JSON or an error body.
//
//   RegisterApiRoutes(server);   // module set-up, between the web service's and the service routes
//
// The handler reaches the key sessions, the user questions, the plugin and the update flag through
// what the program installed for them; it keeps no state between requests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "web/U_WebServer_Routes.h"

namespace nelvo {

class TWebServer;

// The error bodies the operations answer with.
enum TApiErrorCode : int {
    apiUserRefused = 100,     // 401
    apiBadAuthData = 101,     // 400
    apiNoKeyContainer = 102,  // 500
    apiBadSignature = 200,    // 200, check
    apiChainError = 201,      // 200, check
    apiBadSignerCert = 202,   // 200, check
    apiRevocationError = 203  // 200, check
};

// { "code" : "<code>", "text" : "<its text><detail>" }.
std::string ApiErrorBody(TApiErrorCode code, std::string_view detail = {});

// One row of the operation table.
struct TApiOperation {
    const char* Path;
    const char* TraceName;
};
// The nine rows, in table order.
const std::vector<TApiOperation>& ApiOperations();

// The handler of every row: the route handler contract of the web service.
void ApiHandler(const THttpRequest& request, TRouteReply& reply);

// Registers the handler in the server for POST and each path of the table, admitted by the trust
// check and the update lock before the body is read.
void RegisterApiRoutes(TWebServer& server);

// The MAC address of the local adapter holding the IPv4 address; empty when none does, or when
// the adapters cannot be read (logged).
std::string GetMACbyIP(const std::string& ipAddress);

// The page a request comes from: its Origin, else its Referer reduced to scheme-less host and
// port.
std::string PageOrigin(const std::vector<std::string>& requestLines);

}  // namespace nelvo
