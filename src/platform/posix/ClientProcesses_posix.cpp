// Processes through /proc, files of other programs with a size limit, and the Windows-1251 code
// page through glibc's iconv.
#include <fcntl.h>
#include <iconv.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/ClientProcesses.h"
#include "platform/Platform.h"
#include "platform/posix/UniqueFd.h"

namespace nelvo::platform {

namespace {

// A command line or an environment is a few kilobytes; the kernel caps arguments at a few MiB.
constexpr std::size_t kMaxProcFileBytes = 4u << 20;

// Reads what a descriptor gives up to the limit; /proc files report no size, so stat cannot help.
bool ReadAll(int fd, std::size_t maxBytes, std::string& text) {
    text.clear();
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (text.size() + static_cast<std::size_t>(n) > maxBytes) return false;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

bool ReadProcFile(int dirFd, const char* name, std::string& text) {
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    return fd.Valid() && ReadAll(fd.Get(), kMaxProcFileBytes, text);
}

std::vector<std::string> SplitZeroTerminated(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::vector<ProcessFacts> ReadProcesses(const std::string& procRoot) {
    std::vector<ProcessFacts> processes;
    const UserId self = CurrentUserId();
    for (const auto& entry : ListDirectory(procRoot)) {
        if (!entry.isDirectory || entry.name.empty() || entry.name.size() > 9) continue;
        if (entry.name.find_first_not_of("0123456789") != std::string::npos) continue;
        UniqueFd dir(::open((procRoot + "/" + entry.name).c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!dir.Valid()) continue;
        struct stat st {};
        if (::fstat(dir.Get(), &st) != 0) continue;
        ProcessFacts facts;
        facts.pid = std::atoi(entry.name.c_str());
        facts.uid = st.st_uid;

        std::string link(4096, '\0');
        const ssize_t n = ::readlinkat(dir.Get(), "exe", link.data(), link.size());
        if (n > 0 && static_cast<std::size_t>(n) < link.size()) {
            link.resize(static_cast<std::size_t>(n));
            // A program replaced on disk while running keeps its old path with this suffix.
            constexpr std::string_view deleted = " (deleted)";
            if (link.ends_with(deleted)) link.resize(link.size() - deleted.size());
            facts.imagePath = link;
        }
        std::string text;
        if (ReadProcFile(dir.Get(), "cmdline", text)) facts.arguments = SplitZeroTerminated(text);
        if (facts.uid == self && ReadProcFile(dir.Get(), "environ", text)) {
            for (const auto& variable : SplitZeroTerminated(text))
                if (variable.starts_with("WINEPREFIX="))
                    facts.winePrefix = variable.substr(sizeof("WINEPREFIX=") - 1);
        }
        processes.push_back(std::move(facts));
    }
    return processes;
}

UserId CurrentUserId() {
    return ::geteuid();
}

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

ReadLimitedResult ReadFileLimited(const std::string& path, std::size_t maxBytes,
                                  std::string& text) {
    text.clear();
    // Non-blocking, so a pipe planted under the name cannot hold the reading thread.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid())
        return errno == ENOENT || errno == ENOTDIR ? ReadLimitedResult::NotFound
                                                   : ReadLimitedResult::Failed;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadLimitedResult::Failed;
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return ReadLimitedResult::TooLarge;
    if (!ReadAll(fd.Get(), maxBytes, text)) {
        text.clear();
        return ReadLimitedResult::TooLarge;
    }
    return ReadLimitedResult::Ok;
}

namespace {

// One iconv conversion, closed however the conversion ends.
class TIconv {
public:
    TIconv(const char* to, const char* from) : Cd_(::iconv_open(to, from)) {}
    ~TIconv() {
        if (Ok()) ::iconv_close(Cd_);
    }
    TIconv(const TIconv&) = delete;
    TIconv& operator=(const TIconv&) = delete;
    bool Ok() const { return Cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts bytes; at an input sequence the target cannot take, onInvalid appends what
    // stands for it and answers how many input bytes it covers (at least one).
    template <class OnInvalid>
    std::string Convert(std::string_view bytes, OnInvalid onInvalid) {
        std::string out;
        out.reserve(bytes.size() * 2);
        char* in = const_cast<char*>(bytes.data());
        std::size_t inLeft = bytes.size();
        char buffer[4096];
        while (inLeft > 0) {
            char* outPtr = buffer;
            std::size_t outLeft = sizeof buffer;
            const std::size_t rc = ::iconv(Cd_, &in, &inLeft, &outPtr, &outLeft);
            out.append(buffer, sizeof buffer - outLeft);
            if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
            const std::size_t skip = std::min(inLeft, onInvalid(std::string_view(in, inLeft), out));
            in += skip;
            inLeft -= skip;
            ::iconv(Cd_, nullptr, nullptr, nullptr, nullptr);
        }
        return out;
    }

private:
    iconv_t Cd_;
};

// The length of the UTF-8 sequence that starts the text, as its lead byte announces it (one for
// a byte that cannot lead).
std::size_t Utf8SequenceLength(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text.front());
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    for (std::size_t i = 1; i < length; ++i)
        if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return i;
    return length;
}

}  // namespace

std::string Cp1251ToUtf8(std::string_view bytes) {
    TIconv iconv("UTF-8", "CP1251");
    if (!iconv.Ok()) return std::string(bytes);
    // A byte the code page leaves undefined (or a broken state): a replacement character, and
    // the text goes on after it.
    return iconv.Convert(bytes, [](std::string_view, std::string& out) {
        out += "\xEF\xBF\xBD";
        return std::size_t{1};
    });
}

std::optional<std::string> Utf8ToCodePage(std::string_view text, const char* codePage) {
    TIconv iconv(codePage, "UTF-8");
    if (!iconv.Ok()) return std::nullopt;
    // A character the code page has no place for, or bytes that are not UTF-8, are left out.
    return iconv.Convert(
        text, [](std::string_view rest, std::string&) { return Utf8SequenceLength(rest); });
}

std::optional<std::string> Utf8ToCp1251(std::string_view text) {
    return Utf8ToCodePage(text, "CP1251");
}

}  // namespace nelvo::platform
