/*
 * Reads one value out of the raw request header lines and runs the origin trust check that route
 * handlers start with: CheckOrigin fetches Origin and Referer through GetHeaderValue, then either
 * sets status 403 or replaces the reply's header lines with the CORS pair.
 */
#include "settings/U_Settings.h"
#include "tools/QxSysTools.h"
#include "web/U_WebServer_Routes.h"

namespace nelvo {

std::string GetHeaderValue(std::string_view name, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        const std::string_view text(line);
        // The size test comes first so the substr calls never start past the end; a line that is
        // just the name and ": " gives an empty value.
        if (text.size() < name.size() + 2 || text.substr(name.size(), 2) != ": ") continue;
        if (!SameText(text.substr(0, name.size()), name)) continue;
        return Trim(text.substr(name.size() + 2));
    }
    return {};
}

bool CheckOrigin(TDomainList& domainList, const THttpRequest& request, TRouteReply& reply,
                 const TServicePorts& ports) {
    const std::string origin = GetHeaderValue("origin", request.Headers);
    const std::string referer = GetHeaderValue("referer", request.Headers);
    if (!domainList.IsTrusted(origin, referer, ports)) {
        reply.Status = 403;
        return false;
    }
    reply.Headers = {"Access-Control-Allow-Origin: " + domainList.AllowOrigin(origin, ports),
                     "Access-Control-Allow-Headers: content-type, x-compress"};
    return true;
}

}  // namespace nelvo
