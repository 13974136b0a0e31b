// The nine operations of the API. Who is asked: initkey, sign and certinfo ask for consent to the
// key only when the requesting page's consent is new or stale (the session does that); sign also
// asks before every signature, signpreinit and generatekey every time; the rest never ask.
#include <memory>
#include <optional>

#include "intpro/IntPro.h"
#include "log/U_LogFile.h"
#include "platform/ClientProcesses.h"
#include "plugin/U_Gate_CryptLib.h"
#include "questions/U_UserQuestions.h"
#include "routes/U_CAdES_API_Internal.h"
#include "sessions/U_CAdES_Sessions.h"
#include "tools/QxSysTools.h"

namespace nelvo {

namespace {

// How many bytes of the page's own authentication data initkey signs with the header.
constexpr std::size_t AuthDataBytes = 100;

class ESignFailed : public Exception {
public:
    using Exception::Exception;
};
class EAuthTextFailed : public Exception {
public:
    using Exception::Exception;
};

// A sign request must name at least one document: success with nothing signed would tell the
// page that its documents were signed.
bool NoDocuments(TApiCall& call, const TjsonStringList& data) {
    if (data.Count() > 0) return false;
    call.Status = 400;
    return true;
}

TQuestionKey KeyOf(const TSession& session) {
    return {&session, KeyCertInfoOf(session.CertFields)};
}

// Signs every line of the request's data, in order, with the sign type it names.
template <class TRequest>
void SignAll(TSession& session, const TRequest& request, TsftResultSignedData& signedData) {
    const std::string& signType = SignTypeName(SignTypeOf(request.signType));
    for (int i = 0; i < request.data.Count(); ++i) {
        TsftResultSignedDataItem& item = signedData.Add();
        item.signType = signType;
        item.data = session.Sign(signType, request.data[i]);
        // The engine went between the check and the signature (the cleaner took it): a page must
        // never read an empty text as its signature.
        if (item.data.empty()) throw ESignFailed("Signature is empty");
    }
}

// Lists the external client's key containers into the result: one person per context.
class TContainerListResult final : public IClientContainerList {
public:
    explicit TContainerListResult(TsftResultKeyContainerRIR& result) : Result_(result) {}

    void AddClientContainer(const std::string& name, const std::string& certificate,
                            const std::string& certificateFile) override {
        TsftPerson& person = Result_.data.persons.Add();
        person.name = name;
        TsftKeyContainer& container = person.keyContainers.Add();
        if (auto* scom = dynamic_cast<TsftContainerInfoSCOM*>(container.containerInfo.get()))
            scom->certPath = certificate;
        else if (auto* own = dynamic_cast<TsftContainerInfoNelvo*>(container.containerInfo.get()))
            own->containerLocationName = certificate;
        if (!certificateFile.empty()) container.LoadX509FromFile(certificateFile);
    }
    void SetErrorText(const std::string& text) override { Result_.error.text = text; }

private:
    TsftResultKeyContainerRIR& Result_;
};

}  // namespace

void RefusalReply(TApiCall& call, const TSession* session, bool forced) {
    call.Status = 401;
    if (forced || (session && session->Denied())) call.Reply = ApiErrorBody(apiUserRefused);
}

void SessionFailureReply(TApiCall& call, const TSession* session) {
    if (!session) {
        call.Status = 500;
        call.Reply = ErrorBody(500, "Session NOT ASSIGNED");
    } else if (session->Denied()) {
        RefusalReply(call, session, false);
    } else {
        call.Status = 500;
        call.Reply = ApiErrorBody(apiNoKeyContainer);
    }
}

void rpInitKey(TApiCall& call, const TsftInitKey& request, TsftResultInitKey& result) {
    const std::string authData = DecodeBase64Text(request.authData, false);
    if (!authData.empty() && authData.size() != AuthDataBytes) {
        call.Status = 400;
        call.Reply = ApiErrorBody(apiBadAuthData);
        return;
    }
    std::shared_ptr<TSession> session;
    if (!InitSession(request.X509data, call.Page, session) || !session) {
        SessionFailureReply(call, session.get());
        return;
    }
    result.data.keySessID = session->SessionID();
    // Without its header the page's bytes would be signed alone, as if they were the user's
    // login: no signature at all is the only safe answer.
    const std::optional<std::string> header = platform::Utf8ToCp1251(session->AuthDataHeader());
    if (!header) {
        HostLoger->Log(session.get(), "The conversion to Windows-1251 cannot start", llError);
        throw EAuthTextFailed("The authentication header cannot be converted to Windows-1251");
    }
    const std::string signed_ = EncodeBase64(*header + authData);
    result.data.signData = session->Sign(request.signType, signed_);
    if (result.data.signData.empty()) throw ESignFailed("Signature is empty");
}

void rpSignPreInit(TApiCall& call, const TsftSignPreInit& request, TsftResultSignPreInit& result) {
    if (NoDocuments(call, request.data)) return;
    std::shared_ptr<TSession> session;
    // No page: the consent is asked below, together with the signing, in one question.
    if (!InitSession(request.keyInfo->X509data, {}, session) || !session) {
        SessionFailureReply(call, session.get());
        return;
    }
    const bool agreed = ConfirmSignPreInit(KeyOf(*session), call.Page, request.data.Count());
    session->SettleConsent(call.Page, agreed);
    if (!agreed) {
        RefusalReply(call, session.get(), true);
        return;
    }
    result.keySessID = session->SessionID();
    SignAll(*session, request, result.data);
}

void rpSign(TApiCall& call, const TsftSign& request, TsftResultSign& result) {
    if (NoDocuments(call, request.data)) return;
    std::shared_ptr<TSession> session;
    if (!FindSession(request.keySessID, call.Page, session)) {
        RefusalReply(call, session.get(), false);
        return;
    }
    if (!ConfirmSign(KeyOf(*session), call.Page, request.data.Count())) {
        RefusalReply(call, session.get(), true);
        return;
    }
    SignAll(*session, request, result.data);
}

std::string VerifyErrorBody(const std::string& engineCode, const std::string& engineText) {
    TApiErrorCode code = apiBadSignature;
    if (engineCode == "104")
        code = apiRevocationError;
    else if (engineCode == "52")
        code = apiBadSignerCert;
    else
        for (const char* chain : {"49", "50", "51", "53", "56", "65"})
            if (SameText(engineCode, chain)) code = apiChainError;
    return ApiErrorBody(code, " [" + engineCode + "] (" + engineText + ")");
}

void rpVerify(TApiCall& call, const TsftCheck& request, TsftResult&) {
    std::string code, text;
    if (!VerifySignature(request, code, text)) call.Reply = VerifyErrorBody(code, text);
}

void rpCertInfo(TApiCall& call, const TsftCertInfo& request, TsftResultCertInfo& result) {
    std::shared_ptr<TSession> session;
    if (FindSession(request.keySessID, call.Page, session))
        result.data.FillFromFields(session->CertFields.Pairs(), session->X509());
    else
        RefusalReply(call, session.get(), false);
}

void rpSysInfo(TApiCall&, const TsftSysInfo& request, TsftResultSysInfo& result) {
    TsftSystemInfo& info = result.data;
    info.OSVersion = GetOSVersionText();
    const std::size_t space = info.OSVersion.find(' ');
    info.OS = space == std::string::npos ? std::string() : info.OSVersion.substr(0, space);
    info.ipAddrees = request.ipAddress;
    info.macAddrees = GetMACbyIP(request.ipAddress);
}

void rpKeyContainersRIR(TApiCall&, TsftResultKeyContainerRIR& result) {
    // The outcome is not checked: a failed listing leaves its text in the result's error text.
    TContainerListResult list(result);
    ListClientContainers(list);
}

void rpFindCertificates(TApiCall&, const TsftFindCerts& request, TsftResultCertInfoArray& result) {
    for (const std::string& certificate : FindCertificates(request))
        LoadFromCertificate(result.certificates().Add(), certificate);
}

void rpGenerateKey(TApiCall& call, const TsftGenerateKey& request, TsftResultGenerateKey& result) {
    if (!ConfirmGenerateKey(call.Page)) {
        RefusalReply(call, nullptr, true);
        return;
    }
    std::string containerName, certificateRequest, errorText;
    if (GenerateKeyRequest(request, containerName, certificateRequest, errorText)) {
        result.data.containerName = containerName;
        result.data.request = NormalizeCertificateText(certificateRequest);
    } else {
        call.Status = 500;
        call.Reply = ErrorBody(500, errorText);
    }
}

}  // namespace nelvo
