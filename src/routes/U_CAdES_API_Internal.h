// What the handler and the operations share: the call of one operation and the replies every
// operation may give instead of its result.
#pragma once

#include <cstdint>
#include <string>

#include "records/U_CAdES_JSON.h"
#include "routes/U_CAdES_API.h"

namespace nelvo {

class TSession;

// One operation's call: the page it comes from, and the reply and status it answers with. A reply
// left empty with status 200 becomes the result record's JSON.
struct TApiCall {
    std::string Page;
    std::string& Reply;
    std::int32_t& Status;
};

// 401; the code 100 body when forced or the session's consent was refused, else the web
// service's own 401 body.
void RefusalReply(TApiCall& call, const TSession* session, bool forced);
// No session: 500 "Session NOT ASSIGNED"; a refused one: the refusal; else 500 with code 102.
void SessionFailureReply(TApiCall& call, const TSession* session);

// The operations, one per row of the table. Each runs on records that live for this call only.
void rpGenerateKey(TApiCall& call, const TsftGenerateKey& request, TsftResultGenerateKey& result);
void rpSignPreInit(TApiCall& call, const TsftSignPreInit& request, TsftResultSignPreInit& result);
void rpInitKey(TApiCall& call, const TsftInitKey& request, TsftResultInitKey& result);
void rpSign(TApiCall& call, const TsftSign& request, TsftResultSign& result);
void rpVerify(TApiCall& call, const TsftCheck& request, TsftResult& result);
void rpCertInfo(TApiCall& call, const TsftCertInfo& request, TsftResultCertInfo& result);
void rpSysInfo(TApiCall& call, const TsftSysInfo& request, TsftResultSysInfo& result);
void rpKeyContainersRIR(TApiCall& call, TsftResultKeyContainerRIR& result);
void rpFindCertificates(TApiCall& call, const TsftFindCerts& request,
                        TsftResultCertInfoArray& result);

// The check reply for an engine error: the code and text of the body chosen by the engine's code.
std::string VerifyErrorBody(const std::string& engineCode, const std::string& engineText);

}  // namespace nelvo
