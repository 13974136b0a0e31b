// The confirmation dialog's content, whatever window shows it: the four kinds of question, the
// texts each shows, and the form as designed.
#pragma once

#include <string>

namespace nelvo {

// The four questions, numbered as the entry points are.
enum class TCAdESKind : int { InitKey = 0, Sign = 1, SignPreInit = 2, GenerateKey = 3 };

// The form as designed: client size and the height the certificate group takes, with its gap.
inline constexpr int CAdESFormWidth = 640;
inline constexpr int CAdESFormHeight = 310;
inline constexpr int CAdESCertGroupSpace = 148 + 8;
// The title's font height as designed; a text that does not fit is set smaller.
inline constexpr int CAdESTitlePixels = 34;

// What one question shows. The title's line break is written the Windows way ("\r\n").
struct TCAdESTexts {
    std::string Caption;  // the window title
    std::string Title;
    std::string Yes;
    std::string No;
    bool CertGroup = false;  // the certificate group is shown (the form at its full height)
};

// The texts of one question: the count goes into the signing titles, the host name into the
// key generation's. Throws Exception for a kind that is none of the four.
TCAdESTexts CAdESTexts(TCAdESKind kind, bool withCert, int count, const std::string& hostName);

// The form's height: shorter by the certificate group when that is not shown.
inline constexpr int CAdESFormHeightFor(bool certGroup) {
    return certGroup ? CAdESFormHeight : CAdESFormHeight - CAdESCertGroupSpace;
}

}  // namespace nelvo
