// JSON text: parsing through nlohmann/json with a bound on nesting, and the compact writer.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "json/U_PluginJSON_Internal.h"
#include "tools/QxSysTools.h"

namespace nelvo {

using json_detail::TDepthGuard;

namespace json_detail {

TDepthGuard::TDepthGuard(int& depth) : depth_(depth) {
    if (depth_ >= JSONMaxDepth) RaiseRTTI("JSON nesting deeper than {} levels", JSONMaxDepth);
    ++depth_;
}

// A whole float keeps a fraction ("2.0", "-0.0") so that it reads back as a float.
std::string FloatText(double value) {
    std::array<char, 32> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), result.ptr);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace json_detail

std::string JSONTypeName(const TJSONData& value) {
    switch (value.type()) {
        case TJSONData::value_t::null:
            return "jtNull";
        case TJSONData::value_t::boolean:
            return "jtBoolean";
        case TJSONData::value_t::number_integer:
        case TJSONData::value_t::number_unsigned:
        case TJSONData::value_t::number_float:
            return "jtNumber";
        case TJSONData::value_t::string:
            return "jtString";
        case TJSONData::value_t::array:
            return "jtArray";
        case TJSONData::value_t::object:
            return "jtObject";
        default:
            return "jtUnknown";
    }
}

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] ": the rest is the text.
std::string ParseErrorText(const std::exception& e) {
    const std::string text = e.what();
    const std::size_t close = text.find("] ");
    return close == std::string::npos ? text : text.substr(close + 2);
}

// The parser itself keeps its own stack, but every walk over the tree afterwards recurses:
// a nesting bound keeps a hostile text from claiming the stack.
bool RefuseDeepNesting(int depth, TJSONData::parse_event_t event, TJSONData&) {
    const bool opens = event == TJSONData::parse_event_t::object_start ||
                       event == TJSONData::parse_event_t::array_start;
    if (opens && depth >= JSONMaxDepth)
        throw EJSON(fmt::format("JSON nesting deeper than {} levels", JSONMaxDepth));
    return true;
}

}  // namespace

// Bytes that are not UTF-8 inside a string are read as they stand, one byte each: a plugin or
// a page that sends a Windows-1251 text gets its bytes back unchanged, and a record read and
// written again keeps them exactly. The JSON parser accepts UTF-8 only, so such a text is
// parsed in a protected form: every stray byte B becomes the noncharacter U+FDD0 followed by
// U+0100 + B, every U+FDD0 of the text itself (raw or as \uFDD0) becomes U+FDD0 twice, and the
// strings of the tree are turned back afterwards. Bytes outside strings stay what they are: a
// syntax error.
namespace {

constexpr std::string_view Marker = "\xEF\xB7\x90";  // U+FDD0

// The length of the well-formed UTF-8 sequence at text[at]; 0 when the byte starts none.
std::size_t SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    const auto tail = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
    const unsigned char lead = byte(0);
    const unsigned char second = byte(1);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const bool ok = lead == 0xE0   ? second >= 0xA0 && second <= 0xBF
                        : lead == 0xED ? second >= 0x80 && second <= 0x9F
                                       : tail(1);
        return ok && tail(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const bool ok = lead == 0xF0   ? second >= 0x90 && second <= 0xBF
                        : lead == 0xF4 ? second >= 0x80 && second <= 0x8F
                                       : tail(1);
        return ok && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

bool IsUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = SequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string ProtectStrayBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    bool inString = false;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (!inString || c == '"') {
            inString = inString ? false : c == '"';
            out += c;
            ++at;
        } else if (c == '\\') {
            const std::string_view escape = text.substr(at, 6);
            if (escape.size() == 6 && SameText(escape, "\\uFDD0")) {
                (out += Marker) += Marker;
                at += 6;
            } else {
                out.append(text.substr(at, 2));
                at += 2;
            }
        } else if (const std::size_t length = SequenceLength(text, at); length == 0) {
            const unsigned code = 0x100u + static_cast<unsigned char>(c);
            out += Marker;
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
            ++at;
        } else {
            const std::string_view sequence = text.substr(at, length);
            if (sequence == Marker) out += Marker;
            out.append(sequence);
            at += length;
        }
    }
    return out;
}

void RestoreStrayBytes(std::string& text) {
    std::size_t at = text.find(Marker);
    if (at == std::string::npos) return;
    std::string out(text, 0, at);
    while (at < text.size()) {
        if (text.compare(at, Marker.size(), Marker) != 0) {
            out += text[at++];
            continue;
        }
        at += Marker.size();
        if (text.compare(at, Marker.size(), Marker) == 0) {
            out += Marker;
            at += Marker.size();
        } else if (at + 1 < text.size()) {
            const unsigned code = ((static_cast<unsigned char>(text[at]) & 0x1F) << 6) |
                                  (static_cast<unsigned char>(text[at + 1]) & 0x3F);
            out += static_cast<char>(code - 0x100);
            at += 2;
        }
    }
    text = std::move(out);
}

void RestoreStrayBytes(TJSONData& value) {
    if (value.is_string()) {
        RestoreStrayBytes(value.get_ref<std::string&>());
    } else if (value.is_array()) {
        for (TJSONData& element : value) RestoreStrayBytes(element);
    } else if (value.is_object()) {
        TJSONData restored = TJSONData::object();
        for (auto& item : value.items()) {
            std::string key = item.key();
            RestoreStrayBytes(key);
            RestoreStrayBytes(item.value());
            restored.emplace(std::move(key), std::move(item.value()));
        }
        value = std::move(restored);
    }
}

}  // namespace

namespace {

// A document to sign arrives as one long Base64 string. nlohmann's reader takes a string byte by
// byte, growing its buffer as it goes and keeping a second copy of every byte for its error
// messages, which costs many times the rest of the request. So long string values of printable
// ASCII whose escapes are all of one character (the escaped solidus "\/", which writers put
// before every "/" of Base64, and the "\r\n" of the plugin's MIME lines among them; not "\u")
// are lifted out before the text is parsed: the parser sees a short placeholder and the tree
// gets the value back afterwards. One literal is swapped for another, so the text is
// valid, with the same structure, exactly when it was before; a text that fails is parsed again
// as it stands, so that its error is the one it always had. The placeholder starts with U+0001,
// which a text can only hold written as the escape "\u0001": a text holding that escape is
// parsed without lifting.
class TLongStrings {
public:
    static constexpr std::size_t MinLength = 4096;

    // The text with its long string values replaced; nothing when none is long.
    std::optional<std::string> Lift(std::string_view text) {
        if (text.size() < MinLength || text.find("\\u0001") != std::string_view::npos)
            return std::nullopt;
        std::string lifted;
        std::size_t copied = 0;
        for (std::size_t open = text.find('"'); open != std::string_view::npos;) {
            const std::size_t close = StringEnd(text, open);
            if (close == std::string_view::npos) return std::nullopt;  // the parser reports it
            const std::string_view literal = text.substr(open + 1, close - open - 1);
            if (literal.size() >= MinLength && !IsName(text, close) && Printable(literal)) {
                const TEscapes escapes = EscapesOf(literal);
                if (escapes != TEscapes::Other) {
                    lifted.append(text.substr(copied, open - copied));
                    lifted.append("\"\\u0001#").append(std::to_string(Values_.size())).append("\"");
                    Values_.push_back({literal, escapes == TEscapes::Simple});
                    copied = close + 1;
                }
            }
            open = text.find('"', close + 1);
        }
        if (Values_.empty()) return std::nullopt;
        lifted.append(text.substr(copied));
        return lifted;
    }

    // Puts the lifted values back into the strings of the tree.
    void Restore(TJSONData& value) const {
        if (value.is_string()) {
            std::string& text = value.get_ref<std::string&>();
            if (text.size() < 3 || text[0] != '\x01' || text[1] != '#') return;
            std::size_t index = 0;
            for (std::size_t i = 2; i < text.size(); ++i)
                index = index * 10 + static_cast<std::size_t>(text[i] - '0');
            text = ValueAt(index);
        } else if (value.is_array() || value.is_object()) {
            for (TJSONData& element : value) Restore(element);
        }
    }

private:
    enum class TEscapes { None, Simple, Other };
    struct TLifted {
        std::string_view Literal;  // between the quotes, as written
        bool Escaped;              // holds escapes to decode
    };

    // The character a one-character escape stands for; 0 for any other escape ("\u" or one
    // that JSON does not know).
    static char Unescaped(char c) {
        switch (c) {
            case '"':
                return '"';
            case '\\':
                return '\\';
            case '/':
                return '/';
            case 'b':
                return '\b';
            case 'f':
                return '\f';
            case 'n':
                return '\n';
            case 'r':
                return '\r';
            case 't':
                return '\t';
            default:
                return 0;
        }
    }

    std::string ValueAt(std::size_t index) const {
        const TLifted& lifted = Values_.at(index);
        if (!lifted.Escaped) return std::string(lifted.Literal);
        std::string value;
        value.reserve(lifted.Literal.size());
        std::size_t at = 0;
        for (std::size_t escape; (escape = lifted.Literal.find('\\', at)) != std::string_view::npos;
             at = escape + 2) {
            value.append(lifted.Literal.substr(at, escape - at));
            value += Unescaped(lifted.Literal[escape + 1]);
        }
        value.append(lifted.Literal.substr(at));
        return value;
    }

    // The closing quote of the literal opening at open: the first quote after it that is not
    // preceded by an odd run of backslashes. Every byte is looked at a bounded number of times.
    static std::size_t StringEnd(std::string_view text, std::size_t open) {
        for (std::size_t at = open + 1;;) {
            const std::size_t quote = text.find('"', at);
            if (quote == std::string_view::npos) return quote;
            std::size_t run = 0;
            while (quote - run > open + 1 && text[quote - run - 1] == '\\') ++run;
            if (run % 2 == 0) return quote;
            at = quote + 1;
        }
    }

    // A literal followed by a colon is a member's name, which stays.
    static bool IsName(std::string_view text, std::size_t close) {
        for (std::size_t at = close + 1; at < text.size(); ++at) {
            const char c = text[at];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c == ':';
        }
        return false;
    }

    static TEscapes EscapesOf(std::string_view literal) {
        TEscapes found = TEscapes::None;
        for (std::size_t at = 0, escape;
             (escape = literal.find('\\', at)) != std::string_view::npos; at = escape + 2) {
            if (escape + 1 >= literal.size() || Unescaped(literal[escape + 1]) == 0)
                return TEscapes::Other;
            found = TEscapes::Simple;
        }
        return found;
    }

    // Eight bytes at a time: a byte below 0x20 or above 0x7E sets the high bit of its lane.
    static bool Printable(std::string_view text) {
        constexpr std::uint64_t Ones = 0x0101010101010101ULL;
        constexpr std::uint64_t High = 0x8080808080808080ULL;
        std::size_t i = 0;
        for (; i + 8 <= text.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof word);
            const std::uint64_t below = (word - Ones * 0x20) & ~word & High;
            const std::uint64_t above = ((word + Ones * (127 - 0x7E)) | word) & High;
            if ((below | above) != 0) return false;
        }
        for (; i < text.size(); ++i)
            if (text[i] < 0x20 || text[i] > 0x7E) return false;
        return true;
    }

    std::vector<TLifted> Values_;
};

}  // namespace

TJSONData ParseJSON(std::string_view text) {
    TLongStrings lifted;
    if (const std::optional<std::string> shorter = lifted.Lift(text)) {
        try {
            TJSONData tree = TJSONData::parse(shorter->begin(), shorter->end(), RefuseDeepNesting);
            lifted.Restore(tree);
            return tree;
        } catch (const TJSONData::exception&) {
            // Parsed again below as it stands.
        }
    }
    try {
        return TJSONData::parse(text.begin(), text.end(), RefuseDeepNesting);
    } catch (const TJSONData::exception& e) {
        if (IsUtf8(text)) throw EJSON(ParseErrorText(e));
    }
    const std::string protectedText = ProtectStrayBytes(text);
    try {
        TJSONData tree =
            TJSONData::parse(protectedText.begin(), protectedText.end(), RefuseDeepNesting);
        RestoreStrayBytes(tree);
        return tree;
    } catch (const TJSONData::exception& e) {
        throw EJSON(ParseErrorText(e));
    }
}

namespace {

constexpr std::array<char, 256> EscapeTable() {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    table['/'] = '/';
    return table;
}
constexpr std::array<char, 256> Escapes = EscapeTable();

void AppendEscape(std::string& out, unsigned char c) {
    const char escape = Escapes[c];
    if (escape != 'u') {
        const char pair[2] = {'\\', escape};
        out.append(pair, 2);
        return;
    }
    static constexpr char Hex[] = "0123456789abcdef";
    const char code[6] = {'\\', 'u', '0', '0', Hex[c >> 4], Hex[c & 0xF]};
    out.append(code, 6);
}

// True when one of the eight bytes needs an escape: a control character, '"', '\\' or '/'.
// Exact for the whole word (the usual borrow trick can only name the wrong byte, and the caller
// looks at the bytes one by one then).
constexpr bool WordNeedsEscape(std::uint64_t word) {
    constexpr std::uint64_t Ones = 0x0101010101010101ULL;
    constexpr std::uint64_t Highs = 0x8080808080808080ULL;
    auto hasZero = [](std::uint64_t v) { return ((v - Ones) & ~v & Highs) != 0; };
    const bool control = ((word - Ones * 0x20) & ~word & Highs) != 0;
    return control || hasZero(word ^ (Ones * '"')) || hasZero(word ^ (Ones * '\\')) ||
           hasZero(word ^ (Ones * '/'));
}

// The first byte at or after from that needs an escape, or text.size(). Documents travel as
// megabytes of Base64 through here, so clean stretches are passed over a word at a time.
std::size_t NextEscape(std::string_view text, std::size_t from) {
    std::size_t i = from;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (WordNeedsEscape(word)) break;
    }
    for (; i < text.size(); ++i)
        if (Escapes[static_cast<unsigned char>(text[i])] != 0) return i;
    return i;
}

// Runs of bytes that need no escape are appended whole. The room reserved covers a text with
// one escape in sixteen bytes (Base64 has a solidus in every 64) without a second growth.
void AppendString(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + text.size() / 16 + 2);
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = NextEscape(text, 0); i < text.size(); i = NextEscape(text, i + 1)) {
        out.append(text.data() + run, i - run);
        AppendEscape(out, static_cast<unsigned char>(text[i]));
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

template <class N>
void AppendNumber(std::string& out, N value) {
    std::array<char, 32> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

void AppendValue(std::string& out, const TJSONData& value, int& depth);

void AppendObject(std::string& out, const TJSONData& value, int& depth) {
    TDepthGuard guard(depth);
    if (value.empty()) {
        out += "{}";
        return;
    }
    out += "{ ";
    bool first = true;
    for (const auto& [name, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        AppendString(out, name);
        out += " : ";
        AppendValue(out, member, depth);
    }
    out += " }";
}

void AppendArray(std::string& out, const TJSONData& value, int& depth) {
    TDepthGuard guard(depth);
    out += '[';
    bool first = true;
    for (const TJSONData& element : value) {
        if (!first) out += ", ";
        first = false;
        AppendValue(out, element, depth);
    }
    out += ']';
}

void AppendValue(std::string& out, const TJSONData& value, int& depth) {
    switch (value.type()) {
        case TJSONData::value_t::object:
            return AppendObject(out, value, depth);
        case TJSONData::value_t::array:
            return AppendArray(out, value, depth);
        case TJSONData::value_t::string:
            return AppendString(out, value.get_ref<const std::string&>());
        case TJSONData::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case TJSONData::value_t::number_integer:
            return AppendNumber(out, value.get<std::int64_t>());
        case TJSONData::value_t::number_unsigned:
            return AppendNumber(out, value.get<std::uint64_t>());
        case TJSONData::value_t::number_float: {
            // JSON has no text for NaN and the infinities.
            const double number = value.get<double>();
            out += std::isfinite(number) ? json_detail::FloatText(number) : "null";
            return;
        }
        default:
            out += "null";
            return;
    }
}

}  // namespace

void AppendCompactJSON(std::string& out, const TJSONData& value) {
    int depth = 0;
    AppendValue(out, value, depth);
}

std::string JSONToCompactText(const TJSONData& value) {
    std::string out;
    AppendCompactJSON(out, value);
    return out;
}

}  // namespace nelvo
