// Local dates and the system's date-time patterns.
#include <mutex>

#include "platform/Platform.h"
#include "tools/QxSysTools.h"

namespace nelvo {

namespace {

// Now copies the function while holding the lock and calls it after the lock is released, so a
// slow replacement clock does not block SetNowFunction or other readers.
std::mutex gNowLock;
std::function<TDateTime()> gNow;

TDateTime FromLocal(const platform::LocalTime& t) {
    return {t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond};
}

// Pads the magnitude and then puts the sign in front, so Padded(-5, 2) gives "-05" and Padded(123,
// 2) keeps all three digits.
std::string Padded(int value, int digits) {
    std::string text = std::to_string(value < 0 ? -value : value);
    if (static_cast<int>(text.size()) < digits)
        text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
    return value < 0 ? "-" + text : text;
}

}  // namespace

TDateTime Now() {
    std::function<TDateTime()> now;
    {
        std::lock_guard guard(gNowLock);
        now = gNow;
    }
    // With no replacement set, the clock is the local time, not UTC.
    return now ? now() : FromLocal(platform::LocalTimeNow());
}

void SetNowFunction(std::function<TDateTime()> now) {
    std::lock_guard guard(gNowLock);
    gNow = std::move(now);
}

TDateTime DateOf(const TDateTime& value) {
    return {value.year, value.month, value.day};
}

// Letters are matched without regard to case; a run of one letter is one field. "m" right after
// an hour field means minutes.
std::string FormatDateTime(const std::string& format, const TDateTime& value) {
    std::string out;
    bool afterHour = false;
    std::size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        // Text between matching quotes is copied without the quotes. An unclosed quote copies the
        // rest of the format, so "hh'h" gives the hour followed by "h".
        if (c == '\'' || c == '"') {
            const std::size_t close = format.find(c, i + 1);
            const std::size_t end = close == std::string::npos ? format.size() : close;
            out.append(format, i + 1, end - i - 1);
            i = end == format.size() ? end : end + 1;
            continue;
        }
        const char letter = UpperChar(c);
        std::size_t run = 1;
        while (i + run < format.size() && UpperChar(format[i + run]) == letter) ++run;
        // A run of two or more letters pads to two digits, so "ddd" still gives "05", not "005".
        const int width = run >= 2 ? 2 : 1;
        switch (letter) {
            case 'Y':
                // One or two Y letters give the last two digits of the year, and three or more
                // give four.
                out += run <= 2 ? Padded(value.year % 100, 2) : Padded(value.year, 4);
                break;
            case 'M':
                // The colon and quoted text do not reset afterHour, so the "mm" in "hh:mm" reads
                // minutes and the "mm" in "yyyymmdd" reads the month.
                out += Padded(afterHour ? value.minute : value.month, width);
                break;
            case 'D':
                out += Padded(value.day, width);
                break;
            case 'H':
                out += Padded(value.hour, width);
                break;
            case 'N':
                out += Padded(value.minute, width);
                break;
            case 'S':
                out += Padded(value.second, width);
                break;
            case 'Z':
                // Three or more Z letters give three digits: 4 milliseconds becomes "004".
                out += Padded(value.millisecond, run >= 3 ? 3 : 1);
                break;
            case ':':
                out += ':';
                run = 1;
                break;
            default:
                out.append(format, i, run);
                break;
        }
        // Only field letters change afterHour. Any other character leaves it as it was, so "h m"
        // still reads minutes.
        if (std::string_view("YMDHNSZ").find(letter) != std::string_view::npos)
            afterHour = letter == 'H';
        i += run;
    }
    return out;
}

std::string DateTimeToISO(const TDateTime& value) {
    // Every separator and the final Z are quoted. Without the quotes, Z would print milliseconds
    // and T would be copied as it stands.
    return FormatDateTime("yyyy'-'mm'-'dd'T'hh':'nn':'ss'.'zzz'Z'", value);
}

TDateTime GetFileDateTime(const std::string& path) {
    const auto mtime = platform::FileModificationTime(path);
    // A file with no modification time gives an empty TDateTime.
    return mtime ? FromLocal(platform::LocalTimeOf(*mtime)) : TDateTime{};
}

}  // namespace nelvo
