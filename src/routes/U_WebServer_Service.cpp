#include "routes/U_WebServer_Service.h"

#include <set>
#include <string>

#include "log/U_LogFile.h"
#include "platform/Resources.h"
#include "plugin/U_PluginGate.h"
#include "plugin/U_PluginTransport.h"
#include "records/U_CAdES_JSON.h"
#include "tools/QxSysTools.h"
#include "update/U_AutoUpdate.h"
#include "web/U_WebServer.h"

namespace nelvo {

namespace {

// The host installed in the server; a request that arrives without one (a listener left running
// past the host's end) is answered 500 rather than trusted.
IWebServiceHost* HostOrNone(const TWebServer& server) {
    IWebServiceHost* host = server.Host();
    if (!host) HostLoger->Log(nullptr, "No web service host installed!", llError);
    return host;
}

bool CheckOriginOfHost(const TWebServer& server, const THttpRequest& request, TRouteReply& reply) {
    IWebServiceHost* host = HostOrNone(server);
    if (!host) {
        reply.Status = 500;
        return false;
    }
    return CheckOrigin(host->TrustedDomains(), request, reply, host->ServicePorts());
}

void Preflight(const THttpRequest&, TRouteReply& reply) {
    reply.Status = 200;
}

// The object the host asks for the plugin's own version. Outside developer mode the raw route
// serves it alone: any other object (the crypto engine above all) would let a page, or any local
// program that writes a trusted Origin header, use the user's keys without the user being asked.
constexpr char VersionObjectName[] = "VUDuded";
// The one method and property of it that the host reads. Every other call fails inside the
// plugin, and a page must not be able to make the plugin do even that: a failed call's names
// and error texts are what a page could pile up there.
constexpr char VersionMethodName[] = "GetProperty";
constexpr char VersionPropertyName[] = "Version";

// Which object and method a raw command names. Only a top-level object counts, and only one
// naming each member once: the plugin's reader might pick another of two "Plugin" members than
// this check did.
struct TCommandTarget {
    bool Readable = false;
    bool Duplicates = false;
    bool VersionParams = false;  // "Params" asks for the property "Version" and nothing else
    std::string Plugin;
    std::string Method;
    std::string ID;
};

// The one parameter list of the version read the host itself sends, [{"Version":""}], or the
// plugin's equivalent short form ["Version"].
bool IsVersionParams(const TJSONData& params) {
    if (!params.is_array() || params.size() != 1) return false;
    const TJSONData& item = params.front();
    if (item.is_string()) return item.get_ref<const std::string&>() == VersionPropertyName;
    if (!item.is_object() || item.size() != 1) return false;
    const auto member = item.begin();
    return member.key() == VersionPropertyName && member->is_string() &&
           member->get_ref<const std::string&>().empty();
}

TCommandTarget ReadCommandTarget(const std::string& body) {
    TCommandTarget target;
    std::set<std::string> names;
    const auto watch = [&](int depth, TJSONData::parse_event_t event, TJSONData& value) {
        if (depth > JSONMaxDepth) throw EJSON("JSON nesting too deep");
        if (event == TJSONData::parse_event_t::key && depth == 1 &&
            !names.insert(value.get<std::string>()).second)
            target.Duplicates = true;
        return true;
    };
    TJSONData command;
    try {
        command = TJSONData::parse(body.begin(), body.end(), watch);
    } catch (const std::exception&) {
        return target;
    }
    if (!command.is_object()) return target;
    const auto text = [&](const char* name, std::string& into) {
        const auto found = command.find(name);
        if (found == command.end()) return true;
        if (!found->is_string()) return false;
        into = found->get<std::string>();
        return true;
    };
    const bool plugin = text("Plugin", target.Plugin);
    const bool method = text("Method", target.Method);
    const bool id = text("ID", target.ID);
    target.Readable = plugin && method && id;
    const auto params = command.find("Params");
    target.VersionParams = params != command.end() && IsVersionParams(*params);
    return target;
}

// A name from a page, fit for one log line.
std::string LogName(std::string_view name) {
    std::string text(name.substr(0, 64));
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

// Outside developer mode only the version read is served, and only for a new instance: an ID
// names an instance the plugin made, whatever object the command claims.
bool IsVersionCommand(const TCommandTarget& target) {
    return target.Readable && !target.Duplicates && target.Plugin == VersionObjectName &&
           target.ID.empty() && target.Method == VersionMethodName && target.VersionParams;
}

// Outside developer mode the raw command's body is refused on its head when it announces more
// than a version read can need: the body is read into memory, and parsed twice, before anything
// else is decided about it.
bool AdmitRawCommand(const TWebServer& server, const THttpRequest& request, TRouteReply& reply) {
    const std::string length = GetHeaderValue("Content-Length", request.Headers);
    if (!AdmitRequest(server, request, reply)) return false;
    IWebServiceHost* host = HostOrNone(server);
    if (!host) {
        reply.Status = 500;
        return false;
    }
    // The exchange has read the length as plain digits already; a longer text is a larger number.
    const bool tooLong =
        length.size() > 9 || (!length.empty() && std::stoul(length) > RawCommandMaxBodyBytes);
    if (!host->DevMode() && tooLong) {
        HostLoger->Log(nullptr, "Plugin command refused: body of " + LogName(length) + " bytes",
                       llWarning);
        reply.Status = 413;
        return false;
    }
    return true;
}

// The binding is told not to write command or reply into its lines: a page may send the plugin
// anything, key material included, and the exchange's own detail lines already carry both.
void RawPluginCommand(const TWebServer& server, const THttpRequest& request, TRouteReply& reply) {
    IWebServiceHost* host = HostOrNone(server);
    if (!host) return;  // status stays 500
    if (!host->DevMode()) {
        const TCommandTarget target = ReadCommandTarget(request.Body);
        if (!IsVersionCommand(target)) {
            HostLoger->Log(nullptr,
                           target.Readable ? "Plugin command refused: " + LogName(target.Plugin) +
                                                 "." + LogName(target.Method)
                                           : std::string("Plugin command refused: unreadable"),
                           llWarning);
            reply.Status = 403;
            return;
        }
    }
    if (ProcessPluginCommand(request.Body, reply.Text, false))
        reply.Status = 200;
    else
        reply.Text.clear();  // a failed command answers with the error body of its status
}

// The routes below declare AdmitRequest as their admission step: they run only for a trusted
// page while no update runs.
void ProgramVersion(const THttpRequest&, TRouteReply& reply) {
    // The program file does not change under a running program; read its version once.
    static const std::string version = GetFileVersion(GetExeFileName());
    reply.Text = MakeTextResult(version);
    reply.Status = 200;
}

void PluginVersion(const THttpRequest&, TRouteReply& reply) {
    reply.Text = MakeTextResult(QueryPluginVersion());
    reply.Status = 200;
}

void Stop(const TWebServer& server, TRouteReply& reply) {
    if (IWebServiceHost* host = HostOrNone(server)) {
        host->RequestProgramEnd();
        reply.Status = 200;
    }
}

// Open to every page: the page is the developers' own test tool and does nothing by itself.
// Its bytes are long and never interesting in the log.
void TestPage(const THttpRequest&, TRouteReply& reply) {
    const std::string_view page = RawResource(TestPageResourceName);
    reply.Headers = {"Content-Type: text/html; charset=utf-8",
                     // The page's buttons stop the service and sign: no other site may frame it
                     // and lure a click.
                     "X-Frame-Options: DENY"};
    reply.Status = 200;
    reply.KeepBodyOutOfLog = true;
    reply.Text.assign(page);
}

}  // namespace

std::string_view RawResource(std::string_view name) {
    if (const auto bytes = platform::FindRawResource(name)) return *bytes;
    throw EResourceNotFound("Resource \"" + std::string(name) + "\" not found");
}

bool AdmitRequest(const TWebServer& server, const THttpRequest& request, TRouteReply& reply) {
    if (!CheckOriginOfHost(server, request, reply)) return false;
    if (UpdateInProgress.load()) {
        reply.Status = 423;
        ShowUpdateWindow();
        return false;
    }
    reply.Status = 200;
    return true;
}

TRouteAdmission AdmitRequestOf(const TWebServer& server) {
    return [&server](const THttpRequest& head, TRouteReply& reply) {
        return AdmitRequest(server, head, reply);
    };
}

void RegisterWebServerRoutes(TWebServer& server) {
    server.RegisterRoute({"OPTIONS"}, Preflight, std::string("*"),
                         [&server](const THttpRequest& head, TRouteReply& reply) {
                             return CheckOriginOfHost(server, head, reply);
                         });
    server.RegisterRoute(
        {"POST"},
        [&server](const THttpRequest& request, TRouteReply& reply) {
            RawPluginCommand(server, request, reply);
        },
        std::string("/"),
        [&server](const THttpRequest& head, TRouteReply& reply) {
            return AdmitRawCommand(server, head, reply);
        });
}

void RegisterServiceRoutes(TWebServer& server) {
    server.RegisterRoute({"GET"}, ProgramVersion,
                         std::vector<std::string>{"/api/v1/version", "/sapi/v1/version"},
                         AdmitRequestOf(server));
    server.RegisterRoute(
        {"GET"}, PluginVersion,
        std::vector<std::string>{"/api/v1/version/service", "/sapi/v1/version/service"},
        AdmitRequestOf(server));
    server.RegisterRoute(
        {"POST"}, [&server](const THttpRequest&, TRouteReply& reply) { Stop(server, reply); },
        std::string("/sapi/v1/stop"), AdmitRequestOf(server));
    server.RegisterRoute({"GET"}, TestPage, std::string("/test/CAdES_COM"));
}

}  // namespace nelvo
