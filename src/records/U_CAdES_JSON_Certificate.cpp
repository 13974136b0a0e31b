// Sign types, signature classes and the certificate texts of the records.
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>

#include "log/U_LogFile.h"
#include "records/U_CAdES_JSON.h"
#include "tools/QxSysTools.h"

namespace nelvo {

namespace {

// The names sit in the enum's order, so an enum value's number is its index here; SignTypeName and
// SignTypeOf both depend on that.
const std::array<std::string, 7>& SignTypeNames() {
    static const std::array<std::string, 7> names{
        "PLAIN", "RIR", "CMS", "CAdES_BES", "CAdES_T", "CAdES_X_Long_Type_1", "CAdES_A"};
    return names;
}

// A linear scan where the first pair with the key wins, so a later duplicate key is never seen;
// answers null when the key is absent.
const std::string* FindField(const TCertFieldPairs& fields, std::string_view key) {
    for (const auto& [name, value] : fields)
        if (name == key) return &value;
    return nullptr;
}

std::string FieldText(const TCertFieldPairs& fields, std::string_view key) {
    const std::string* value = FindField(fields, key);
    return value ? *value : std::string();
}

// Only a CR directly followed by LF is dropped, as a pair: "a\r\nb\rc" becomes "ab\rc".
std::string RemoveCRLF(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

// Digits and dots make up an identifier, so any other character (comma, space, letter) ends one.
bool IsIdentifierChar(char c) {
    return (c >= '0' && c <= '9') || c == '.';
}

// Whether the identifier occurs in the text as a whole identifier, ignoring letter case.
bool ContainsIdentifier(const std::string& text, const std::string& identifier) {
    // Searching again from at + 1 finds every occurrence: in
    // "1.2.643.100.113.12,1.2.643.100.113.1", the hit at 0 is followed by '2' and fails, and the
    // second hit is accepted.
    for (std::size_t at = text.find(identifier); at != std::string::npos;
         at = text.find(identifier, at + 1)) {
        const std::size_t end = at + identifier.size();
        const bool startsAlone = at == 0 || !IsIdentifierChar(text[at - 1]);
        const bool endsAlone = end == text.size() || !IsIdentifierChar(text[end]);
        if (startsAlone && endsAlone) return true;
    }
    return false;
}

// Reads 1..maxDigits decimal digits at pos.
bool ReadNumber(std::string_view text, std::size_t& pos, std::size_t maxDigits, int& value,
                std::size_t* digits = nullptr) {
    // At most maxDigits digits are taken, so from_chars cannot overflow an int; a fifth year digit
    // is left at pos and fails the next read.
    std::size_t end = pos;
    while (end < text.size() && end - pos < maxDigits && text[end] >= '0' && text[end] <= '9')
        ++end;
    if (end == pos) return false;
    std::from_chars(text.data() + pos, text.data() + end, value);
    if (digits) *digits = end - pos;
    pos = end;
    return true;
}

bool ReadChar(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

int DaysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2000 is leap, 1900 is not; month must already be 1..12.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// A two-digit year lies in the hundred years starting 50 years before the current one.
int FullYear(int twoDigits) {
    // With the current year 2024 the pivot is 1974: 21 gives 1921, below the pivot, so 2021; 80
    // gives 1980 and stays.
    const int pivot = Now().year - 50;
    int year = pivot / 100 * 100 + twoDigits;
    if (year < pivot) year += 100;
    return year;
}

// "dd-mm-yyyy hh:nn:ss" with one or two digits for the day, month and time parts, two or four
// for the year; the time may be left out, and its seconds too.
bool ParseDayMonthYear(std::string_view text, TDateTime& out) {
    const std::string trimmed = Trim(text);
    const std::string_view s = trimmed;
    std::size_t pos = 0;
    std::size_t yearDigits = 0;
    TDateTime value;
    if (!ReadNumber(s, pos, 2, value.day) || !ReadChar(s, pos, '-') ||
        !ReadNumber(s, pos, 2, value.month) || !ReadChar(s, pos, '-') ||
        !ReadNumber(s, pos, 4, value.year, &yearDigits))
        return false;
    // A three-digit year such as "202" is refused here rather than taken literally.
    if (yearDigits == 2)
        value.year = FullYear(value.year);
    else if (yearDigits != 4)
        return false;
    // Without a time part, hour, minute and second keep what TDateTime starts with.
    if (pos < s.size()) {
        if (!ReadChar(s, pos, ' ') || !ReadNumber(s, pos, 2, value.hour) ||
            !ReadChar(s, pos, ':') || !ReadNumber(s, pos, 2, value.minute))
            return false;
        if (pos < s.size() && (!ReadChar(s, pos, ':') || !ReadNumber(s, pos, 2, value.second)))
            return false;
        if (pos != s.size()) return false;
    }
    // The month is range-checked before DaysInMonth runs, which the short-circuit order keeps from
    // indexing outside its table. Negative parts cannot occur, since only digits are read.
    if (value.year < 1 || value.month < 1 || value.month > 12 || value.day < 1 ||
        value.day > DaysInMonth(value.year, value.month) || value.hour > 23 || value.minute > 59 ||
        value.second > 59)
        return false;
    out = value;
    return true;
}

}  // namespace

// --- sign types -------------------------------------------------------------------------------

const std::string& SignTypeName(TsftSignType type) {
    // at() raises for a value outside the seven names rather than reading past the array.
    return SignTypeNames().at(static_cast<std::size_t>(type));
}

TsftSignType SignTypeOf(std::string_view name) {
    const auto& names = SignTypeNames();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!SameText(names[i], name)) continue;
        const auto type = static_cast<TsftSignType>(i);
        // The index maps back to the enum through the shared order; an empty name matches nothing
        // and falls through to CAdES_BES.
        return type == TsftSignType::stCAdES_A ? TsftSignType::stCAdES_X : type;
    }
    return TsftSignType::stCAdES_BES;
}

// --- certificate texts ------------------------------------------------------------------------

std::string NormalizeCertificateText(std::string_view text) {
    constexpr std::string_view Begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view End = "-----END CERTIFICATE-----";
    // Any byte below 33 (space, CR, LF, tab, other controls) counts as blank. Only the outer ends
    // are trimmed, so the line breaks next to the armour are left to RemoveCRLF: armour,
    // "\r\nMIIB\r\n", armour gives "MIIB".
    auto blank = [](char c) { return static_cast<unsigned char>(c) < 33; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.starts_with(Begin)) text.remove_prefix(Begin.size());
    if (text.ends_with(End)) text.remove_suffix(End.size());
    return RemoveCRLF(text);
}

bool IsBase64(std::string_view text) {
    try {
        // Any exception from decoding means not Base64; the decoded bytes are discarded.
        DecodeBase64Text(text, true);
        return true;
    } catch (const std::exception& e) {
        HostLoger->LogException(nullptr, "IsBase64", e);
        return false;
    }
}

std::string ConvertValidityDate(const std::string& value) {
    constexpr std::size_t ZoneLength = 6;  // " +0000"
    // The last six characters are taken as the zone and dropped unread, so "15-03-2021 10:20:30
    // +0000" is parsed as "15-03-2021 10:20:30" and written with "+0000" whatever zone it had.
    if (value.size() < ZoneLength) return value;
    TDateTime date;
    if (!ParseDayMonthYear(std::string_view(value).substr(0, value.size() - ZoneLength), date))
        return value;
    // The parser never sets milliseconds, so the three fraction digits are whatever TDateTime
    // starts with.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}+0000", date.year, date.month,
                       date.day, date.hour, date.minute, date.second, date.millisecond);
}

// --- signature classes ------------------------------------------------------------------------

const std::vector<TSignClassesList::TSignClass>& TSignClassesList::Classes() {
    static const std::vector<TSignClass> classes{
        {"1.2.643.100.113.1", "КС1"}, {"1.2.643.100.113.2", "КС2"}, {"1.2.643.100.113.3", "КС3"},
        {"1.2.643.100.113.4", "КВ1"}, {"1.2.643.100.113.5", "КВ2"}, {"1.2.643.100.113.6", "КА1"},
    };
    return classes;
}

void TSignClassesList::SetFromPolicies(std::string_view policies) {
    // Cleared first so a second call replaces the classes instead of adding to them.
    Clear();
    // Both the text and each policy are lower-cased, which is what makes the match ignore letter
    // case.
    const std::string text = LowerCase(policies);
    for (const TSignClass& signClass : Classes())
        if (ContainsIdentifier(text, LowerCase(signClass.policy))) Add(signClass.name);
}

std::string TSignClassesList::AsPolicyIdentifiers() const {
    std::string identifiers;
    bool first = true;
    // Names not in the table are skipped without a delimiter: ["КС2", "x", "КА1"] with ';' gives
    // "1.2.643.100.113.2;1.2.643.100.113.6".
    for (int i = 0; i < Count(); ++i) {
        for (const TSignClass& signClass : Classes()) {
            if (!SameText(signClass.name, Strings(i))) continue;
            if (!first) identifiers += Delimiter;
            identifiers += signClass.policy;
            first = false;
            break;
        }
    }
    return identifiers;
}

// --- certificate descriptions -----------------------------------------------------------------

void TsftCertificateInfo::TsftASN1List::FillFromFields(const TCertFieldPairs& fields,
                                                       const std::string& prefix) {
    // The empty prefix reads the subject's keys ("CN", "O", ...) and "I" the issuer's ("ICN",
    // "IO", ...); a key that is absent leaves its member empty.
    commonName = FieldText(fields, prefix + "CN");
    organizationalUnit = FieldText(fields, prefix + "OU");
    organization = FieldText(fields, prefix + "O");
    country = FieldText(fields, prefix + "C");
    state = FieldText(fields, prefix + "S");
    locality = FieldText(fields, prefix + "L");
    inn = FieldText(fields, prefix + "INN");
    ogrn = FieldText(fields, prefix + "OGRN");
    ogrnip = FieldText(fields, prefix + "OGRNIP");
    snils = FieldText(fields, prefix + "SNILS");
    email = FieldText(fields, prefix + "E");
}

void TsftCertificateInfo::FillFromFields(const TCertFieldPairs& fields,
                                         std::string_view certificate) {
    serialNumber = FieldText(fields, "SN");
    const std::string* notBefore = FindField(fields, "NotBefore");
    // Both dates go through ConvertValidityDate, so a value it cannot parse reaches the page
    // unchanged.
    validFrom = notBefore ? ConvertValidityDate(*notBefore) : std::string();
    const std::string* notAfter = FindField(fields, "NotAfter");
    validUntil = notAfter ? ConvertValidityDate(*notAfter) : std::string();
    thumbprint = FieldText(fields, "Thmb");
    cipfName = FieldText(fields, "STOOL");
    cipfClasses.SetFromPolicies(FieldText(fields, "CPolicies"));
    // Only CR LF pairs are removed from the public key; other blanks stay.
    publicKey = RemoveCRLF(FieldText(fields, "PKey"));
    subject.FillFromFields(fields, "");
    issuer.FillFromFields(fields, "I");
    // The armour and the outer blanks are removed here, so body holds only the certificate's text.
    body = NormalizeCertificateText(certificate);
}

}  // namespace nelvo
