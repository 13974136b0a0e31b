// The result records: the envelope and its payloads.
#include "records/U_CAdES_JSON.h"

namespace nelvo {

const TMemberTable& TsftResultBase::TsftResultError::Table() {
    static const TMemberTable table{Field("code", &TsftResultError::code),
                                    Field("text", &TsftResultError::text)};
    return table;
}

const TMemberTable& TsftResultBase::Table() {
    // TsftResult and TsftResultCertInfoArray extend this table, so their JSON carries the "error"
    // object beside their own members.
    static const TMemberTable table =
        TjsonPersistent::Table().Extend({ReadOnlyObject("error", &TsftResultBase::error)});
    return table;
}

const TMemberTable& TsftResult::Table() {
    static const TMemberTable table =
        TsftResultBase::Table().Extend({Field("data", &TsftResult::data)});
    return table;
}

// rpSignPreInit sets keySessID to the session's ID, which is the value that rpSign and rpCertInfo
// look a session up by.
const TMemberTable& TsftResultSignPreInit::Table() {
    static const TMemberTable table =
        TsftResultSign::Table().Extend({Field("keySessID", &TsftResultSignPreInit::keySessID)});
    return table;
}

const TMemberTable& TsftResultCertInfoArray::Table() {
    // The JSON name "certificates" maps to the member data.
    static const TMemberTable table = TsftResultBase::Table().Extend(
        {ReadOnlyObject("certificates", &TsftResultCertInfoArray::data)});
    return table;
}

// Puts the text in data and answers with the record's JSON.
std::string MakeTextResult(const std::string& text) {
    TsftResult result;
    result.data = text;
    return result.AsJSONString();
}

}  // namespace nelvo
