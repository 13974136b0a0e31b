/*
 * Builds the texts of one confirmation question from a table indexed by the kind's number. The
 * caption joins the application title with the kind's suffix. The title takes the document count
 * for both signing kinds or the host name for key generation. The buttons and the
 * certificate-group flag pass through unchanged.
 */
#include "questions/U_CAdESQuestion.h"

#include <fmt/printf.h>

#include <iterator>

#include "tools/QxSysTools.h"

namespace nelvo {

namespace {

struct TKindTexts {
    const char* CaptionSuffix;
    const char* Title;
    const char* Yes;
    const char* No;
};

constexpr TKindTexts KindTexts[] = {
    {"Запрос на использование ключей", "Разрешить Интернет-приложению\r\nиспользовать ключ?", "Да",
     "Нет"},
    {"Подпись документов", "Количество подписываемых документов: %d", "Подписать", "Отказаться"},
    {"Подпись документов",
     "Разрешить Интернет-приложению использовать\r\nключ и выполнить подпись %d документов?",
     "Подписать", "Отказаться"},
    {"Запрос на генерацию ключей", "Веб сайт %s запрашивает доступ к операции «Генерация ключей»",
     "Разрешить", "Запретить"},
};

}  // namespace

TCAdESTexts CAdESTexts(TCAdESKind kind, bool withCert, int count, const std::string& hostName) {
    const int index = static_cast<int>(kind);
    // The range check keeps a number cast into the enum from reading past the table's four rows:
    // kind 4 throws instead of reading unknown memory.
    if (index < 0 || index >= static_cast<int>(std::size(KindTexts)))
        throw Exception("TDlgCAdES: unknown dialog kind " + std::to_string(index));
    const TKindTexts& texts = KindTexts[index];
    TCAdESTexts result;
    result.Caption = std::string(ApplicationTitle) + " - " + texts.CaptionSuffix;
    switch (kind) {
        case TCAdESKind::InitKey:
            result.Title = texts.Title;
            break;
        case TCAdESKind::Sign:
        case TCAdESKind::SignPreInit:
            // printf-style formatting: with count 3 the Sign title becomes the table's text with 3
            // in place of %d.
            result.Title = fmt::sprintf(texts.Title, count);
            break;
        case TCAdESKind::GenerateKey:
            result.Title = fmt::sprintf(texts.Title, hostName);
            break;
    }
    result.Yes = texts.Yes;
    result.No = texts.No;
    result.CertGroup = withCert;
    return result;
}

}  // namespace nelvo
