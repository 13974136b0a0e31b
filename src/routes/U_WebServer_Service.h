// The service routes of the local web service: the CORS preflight, the raw plugin command, the
// program and plugin versions, the stop command and the test page; and the admission check that
// these and the API operations run first.
//
// Module set-up registers the routes in the order of the route table, before any listener
// exists:
//
//   RegisterWebServerRoutes(server);   // OPTIONS *, POST /
//   RegisterApiRoutes(server);         // the /api/v1/ operations
//   RegisterServiceRoutes(server);     // versions, stop, test page
//
// The handlers reach the host object only through the host installed in the web server object
// they were registered in, which must outlive its routes' use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/QxObject.h"
#include "web/U_WebServer_Routes.h"

namespace nelvo {

class TWebServer;

// The page the developers' test page route answers with.
inline constexpr char TestPageResourceName[] = "TEST_CADES_COM";

class EResourceNotFound : public Exception {
public:
    using Exception::Exception;
};

// The bytes of a program resource; raises EResourceNotFound when the program has none of that
// name.
std::string_view RawResource(std::string_view name);

// The trust check against the host's trusted domains (403 when it fails; the header list holds
// the CORS reply lines when it passes), then the update lock (423 and the update notice while an
// update runs). True, with status 200, when the request may go on. Without a host installed in
// the server nothing can be trusted: status 500. AdmitRequestOf makes it a route's admission step.
bool AdmitRequest(const TWebServer& server, const THttpRequest& request, TRouteReply& reply);
TRouteAdmission AdmitRequestOf(const TWebServer& server);

// Outside developer mode the raw plugin command's body is at most this long (a version read is
// about 80 bytes); a longer one is refused with 413 on the request's head.
inline constexpr std::size_t RawCommandMaxBodyBytes = 4096;

// The web service's own two routes: OPTIONS "*" (preflight, admitted by the trust check) and
// POST "/" (raw plugin command, admitted by AdmitRequest; outside developer mode it also refuses
// a body over RawCommandMaxBodyBytes with 413, and passes only the version read
// {"ID":"","Plugin":"VUDuded","Method":"GetProperty","Params":[{"Version":""}]} on a new
// instance, refusing other commands with 403).
void RegisterWebServerRoutes(TWebServer& server);
// The versions (GET /api/v1/version and /sapi/v1/version, GET /api/v1/version/service and
// /sapi/v1/version/service), POST /sapi/v1/stop and GET /test/CAdES_COM, in this order; all but
// the test page admitted by AdmitRequest on the request head. The /api/v1/ operations are
// registered before these by their own module.
void RegisterServiceRoutes(TWebServer& server);

}  // namespace nelvo
