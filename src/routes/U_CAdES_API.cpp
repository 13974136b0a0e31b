/*
 * Maps each POSTed API path to a row of a static table and runs that row's operation on request
 * and result records made fresh for the call. ApiHandler finds the row, presets status 200 and
 * wraps the route reply in a TApiCall. Execute loads the body, runs the operation, and writes the
 * result record's JSON only if the status is still 200 with no reply text. Operations answer
 * otherwise by setting Status and Reply themselves, and an exception becomes a 500 body.
 */
#include "routes/U_CAdES_API.h"

#include <memory>
#include <type_traits>

#include "log/U_LogFile.h"
#include "routes/U_CAdES_API_Internal.h"
#include "routes/U_WebServer_Service.h"
#include "settings/U_Settings.h"
#include "sysinfo/U_NetInfo.h"
#include "tools/QxSysTools.h"
#include "web/U_WebServer.h"

namespace nelvo {

namespace {

// The texts of the error bodies, by code.
const char* ApiErrorText(TApiErrorCode code) {
    // A code outside these cases falls through to the empty text, so its body carries only the
    // detail.
    switch (code) {
        case apiUserRefused:
            return "Пользователь отказал в доступе к ключам";
        case apiBadAuthData:
            return "Передана не корректная информация для авторизации";
        case apiNoKeyContainer:
            return "Ключевой контейнер не найден";
        case apiBadSignature:
            return "Подпись не верна";
        case apiChainError:
            return "Ошибка при проверке цепочки сертификатов";
        case apiBadSignerCert:
            return "Неверный сертификат подписи";
        case apiRevocationError:
            return "Ошибка при получении или обработке списка отозванных сертификатов";
    }
    return "";
}

// An operation without a request record: the body is not read.
struct TNoRequest {};

// One call of one row: its records, made for the call and freed with it.
class TOperationRun {
public:
    virtual ~TOperationRun() = default;
    // False when the body is not a valid request record.
    virtual bool Load(const std::string& body) = 0;
    virtual void Run(TApiCall& call) = 0;
    virtual const TsftResultBase& Result() const = 0;
};

// if constexpr picks the call with or without the request record at compile time; for TNoRequest
// the body is never parsed and Load always succeeds.
template <class TRequest, class TResult, auto Operation>
class TOperationOf final : public TOperationRun {
public:
    bool Load(const std::string& body) override {
        if constexpr (std::is_same_v<TRequest, TNoRequest>)
            return true;
        else
            return Request_.LoadFromJSON(body);
    }
    void Run(TApiCall& call) override {
        if constexpr (std::is_same_v<TRequest, TNoRequest>)
            Operation(call, Result_);
        else
            Operation(call, Request_, Result_);
    }
    const TsftResultBase& Result() const override { return Result_; }

private:
    TRequest Request_;
    TResult Result_;
};

struct TOperationRow {
    TApiOperation Names;
    // Each call of Make builds a new run, so one request's records never carry into the next.
    std::unique_ptr<TOperationRun> (*Make)();
};

template <class TRequest, class TResult, auto Operation>
std::unique_ptr<TOperationRun> Make() {
    return std::make_unique<TOperationOf<TRequest, TResult, Operation>>();
}

const std::vector<TOperationRow>& OperationRows() {
    // There are nine rows, and their order is the order that ApiOperations reports and that the
    // routes are registered in. The check path traces as rpVerify.
    static const std::vector<TOperationRow> rows = {
        {{"/api/v1/generatekey", "rpGenerateKey"},
         Make<TsftGenerateKey, TsftResultGenerateKey, rpGenerateKey>},
        {{"/api/v1/signpreinit", "rpSignPreInit"},
         Make<TsftSignPreInit, TsftResultSignPreInit, rpSignPreInit>},
        {{"/api/v1/initkey", "rpInitKey"}, Make<TsftInitKey, TsftResultInitKey, rpInitKey>},
        {{"/api/v1/sign", "rpSign"}, Make<TsftSign, TsftResultSign, rpSign>},
        {{"/api/v1/check", "rpVerify"}, Make<TsftCheck, TsftResult, rpVerify>},
        {{"/api/v1/certinfo", "rpCertInfo"}, Make<TsftCertInfo, TsftResultCertInfo, rpCertInfo>},
        {{"/api/v1/systeminfo", "rpSysInfo"}, Make<TsftSysInfo, TsftResultSysInfo, rpSysInfo>},
        {{"/api/v1/keycontainers/rir", "rpKeyContainersRIR"},
         Make<TNoRequest, TsftResultKeyContainerRIR, rpKeyContainersRIR>},
        {{"/api/v1/findcertificates", "rpFindCertificates"},
         Make<TsftFindCerts, TsftResultCertInfoArray, rpFindCertificates>},
    };
    return rows;
}

const TOperationRow* FindOperation(const std::string& path) {
    // This is a linear search with SameText, so a path that differs only in letter case, such as
    // "/API/v1/Sign", finds the sign row.
    for (const TOperationRow& row : OperationRows())
        if (SameText(row.Names.Path, path)) return &row;
    return nullptr;
}

// Runs the operation of the row on the body: reads the request record, runs, and turns what it
// left (or raised) into the reply.
void Execute(const TOperationRow& row, TApiCall& call, const std::string& body) {
    const std::string traceName = row.Names.TraceName;
    std::unique_ptr<TOperationRun> run = row.Make();
    HostLoger->TraceStart(nullptr, traceName, {"AResult"}, {TVariant(call.Status)});
    try {
        // A body the record refuses gives 400 with the reply left empty; Run is reached only after
        // a successful Load.
        if (run->Load(body))
            run->Run(call);
        else
            call.Status = 400;
    } catch (const std::exception& e) {
        // For example, an empty signature in rpSign gives 500 with "rpSign: Signature is empty".
        call.Status = 500;
        call.Reply = ErrorBody(500, traceName + ": " + e.what());
        HostLoger->LogException(nullptr, traceName, e);
    }
    // A failure answered after part of the result was filled discards that part.
    if (call.Status == 200 && call.Reply.empty()) call.Reply = run->Result().AsJSONString();
    // The records are freed before the reply is traced, so the trace holds nothing of the call but
    // the reply text and status.
    run.reset();
    HostLoger->TraceMessage(nullptr, traceName, {"AReply"}, {TVariant(call.Reply)});
    HostLoger->TraceEnd(nullptr, traceName, TVariant(call.Status));
}

}  // namespace

std::string ApiErrorBody(TApiErrorCode code, std::string_view detail) {
    // The detail is appended straight after the text, so callers supply their own separator, as
    // VerifyErrorBody does with " [code] (text)".
    return ErrorBodyOf(code, std::string(ApiErrorText(code)) + std::string(detail));
}

const std::vector<TApiOperation>& ApiOperations() {
    static const std::vector<TApiOperation> names = [] {
        std::vector<TApiOperation> list;
        for (const TOperationRow& row : OperationRows()) list.push_back(row.Names);
        return list;
    }();
    return names;
}

std::string PageOrigin(const std::vector<std::string>& requestLines) {
    // Origin wins; the Referer is used, normalised, only when Origin is absent or empty.
    std::string page = GetHeaderValue("origin", requestLines);
    if (page.empty()) page = NormalizeDomain(GetHeaderValue("referer", requestLines), true);
    return page;
}

// The route's admission step has let the request in (trusted origin, no update running) before
// the body was read; the reply holds its CORS lines.
void ApiHandler(const THttpRequest& request, TRouteReply& reply) {
    const TOperationRow* row = FindOperation(request.URI);
    // An unlisted path answers 404 with no body and no trace.
    if (!row) {
        reply.Status = 404;
        return;
    }
    // Preset to 200, so an operation that changes nothing is answered with its result record's
    // JSON.
    reply.Status = 200;
    // Reply and Status are references into the route reply, so what an operation writes is what is
    // sent.
    TApiCall call{PageOrigin(request.Headers), reply.Text, reply.Status};
    Execute(*row, call, request.Body);
}

void RegisterApiRoutes(TWebServer& server) {
    std::vector<std::string> paths;
    for (const TApiOperation& operation : ApiOperations()) paths.emplace_back(operation.Path);
    server.RegisterRoute({"POST"}, ApiHandler, paths, AdmitRequestOf(server));
}

std::string GetMACbyIP(const std::string& ipAddress) {
    try {
        std::vector<std::string> list;
        // Any exception while listing adapters is logged and yields an empty address, which
        // rpSysInfo then puts in macAddrees.
        GetAdaptersInfoList(list, 0, "=");
        return AdapterListValue(list, ipAddress);
    } catch (const std::exception& e) {
        HostLoger->LogException(nullptr, "GetMACbyIP", e);
        return {};
    }
}

}  // namespace nelvo
