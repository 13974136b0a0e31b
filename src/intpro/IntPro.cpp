/*
 * Finds the configuration of a locally running signing client, either the RMClient/CWS program or
 * intpro, and lists the key containers it names. ListClientContainers drives one TInterProConfig:
 * Initialize looks for the client among the running processes (natively, or inside a Wine prefix
 * on other systems) and otherwise falls back to the folder remembered from the last successful
 * find, then collects configuration paths. ReadConfig(i) parses one file through
 * TClientConfigFile::FromBytes, and ReadContext(n), for n from 1 to LastContextToRead, reads one
 * context and resolves its paths against the client's location with ResolveClientPath. The
 * process-list override and the remembered folders are shared by every listing, each under its own
 * mutex, because listings run on connection threads.
 */
#include "intpro/IntPro.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "log/U_LogFile.h"
#include "platform/Platform.h"
#include "tools/QxSysTools.h"

namespace nelvo {

namespace {

// The RMClient section whose keys name the contexts; it is looked up through FoldName, so the file
// may write it in any case.
constexpr std::string_view kRMClientSection = "Подпись";
// A key ending in this suffix names a context: the part before it is the context's name, and that
// name with the other two suffixes gives its key and certificate paths.
constexpr std::string_view kPseDirSuffix = "_PSEDIR(17)";
constexpr std::string_view kPrvKeySuffix = "_PRVKEY(16)";
constexpr std::string_view kCertSuffix = "_CERT(16)";

// Every line goes to the host log at progress level, tagged so that these lines stand apart from
// the host's own.
void IntProLog(const std::string& text) {
    HostLoger->Log(nullptr, text, llProgress, "IntPro");
}

// Names compare ignoring letter case in Latin and in Cyrillic: the client writes "Подпись" in
// whatever case its version chose, and so would a user editing the file.
std::string FoldName(std::string_view name) {
    std::string folded;
    folded.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // Only a two-byte sequence with this lead byte is folded here; a lone lead byte at the end
        // falls through to LowerChar.
        if (c == 0xD0 && i + 1 < name.size()) {
            const auto d = static_cast<unsigned char>(name[i + 1]);
            // In this run the lower-case letter keeps the lead byte and lies 0x20 higher in the
            // second byte.
            if (d >= 0x90 && d <= 0x9F) {  // А..П
                folded += '\xD0';
                folded += static_cast<char>(d + 0x20);
                ++i;
                continue;
            }
            // In this run the lower-case letter lies under the next lead byte, 0x20 lower in the
            // second byte.
            if (d >= 0xA0 && d <= 0xAF) {  // Р..Я
                folded += '\xD1';
                folded += static_cast<char>(d - 0x20);
                ++i;
                continue;
            }
            if (d == 0x81) {  // Ё
                folded += "\xD1\x91";
                ++i;
                continue;
            }
        }
        // Every other byte, including the bytes of other multibyte characters, is left to
        // LowerChar.
        folded += LowerChar(static_cast<char>(c));
    }
    return folded;
}

// Only spaces and tabs are trimmed; FromBytes has already split lines at both carriage return and
// line feed.
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// True for a letter and a colon at the start, as in "c:\Prog"; "1:" or "ETOKEN:" gives false.
bool IsDrivePath(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// On Windows the clients run natively and their drive letters are this machine's own; elsewhere
// a drive letter means something only inside a Wine prefix.
constexpr bool kNativeDrives = platform::PathDelim == '\\';

// The folder that stands for the root of a native program's drive: "/" on Linux, "C:\" for a
// program on drive C: on Windows; empty for a program on a network share (whose files are no
// file of this machine).
std::string NativeDriveRoot(std::string_view programPath) {
    // Outside Windows every native path hangs from "/", so the program path is not looked at.
    if constexpr (!kNativeDrives) return "/";
    // Only "X:\" qualifies: "C:\Prog\a.exe" gives "C:\", while "\\server\share\a.exe" or "C:a.exe"
    // gives empty.
    if (programPath.size() < 3 || !IsDrivePath(programPath) || programPath[2] != '\\') return {};
    return std::string(programPath.substr(0, 3));
}

// A resolved value that names a file of this machine (a token-device path, kept as written, does
// not).
bool IsLocalFilePath(std::string_view path) {
    // On Windows true just for a path starting with letter, colon and backslash; elsewhere just
    // for an absolute path.
    if constexpr (kNativeDrives) return !NativeDriveRoot(path).empty();
    return path.starts_with('/');
}

// The part after the last "\" or "/": a Windows program path seen from Linux has either.
std::string_view FileNamePart(std::string_view path) {
    // "C:\A\intpro.exe" gives "intpro.exe"; a path without any delimiter comes back whole.
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Splits at "\" and "/" and resolves "." and ".."; false when ".." climbs above the start.
bool NormalizeParts(std::string_view path, std::vector<std::string>& parts) {
    // parts is appended to, not cleared; start may run one past the end, and the empty part a
    // trailing delimiter leaves is skipped. Example: "\A\.\B\..\C" adds A and C.
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            // Climbing above the first part fails instead of being clamped, so a value joined to a
            // root cannot leave it.
            if (parts.empty()) return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    return true;
}

// A name inside a folder (with its trailing delimiter): the name as written when it exists,
// else the entry whose name differs only in letter case (Windows programs write names in any
// case, and Wine keeps them as first created); else the name as written.
std::string ChildIgnoringCase(const std::string& folder, const std::string& name) {
    const std::string exact = folder + name;
    // The exact name is tried first to spare a directory listing.
    if (platform::FileExists(exact) || platform::DirectoryExists(exact)) return exact;
    const std::string folded = FoldName(name);
    // The first listed entry with the same folded name wins when several differ only in case.
    for (const auto& entry : platform::ListDirectory(folder))
        if (FoldName(entry.name) == folded) return folder + entry.name;
    // With no match the written name comes back, and the caller's existence check then fails on
    // it.
    return exact;
}

std::string DriveRootOf(const std::string& prefix, char letter) {
    // With prefix "/home/u/.wine" and letter 'C' this gives "/home/u/.wine/dosdevices/c:/": the
    // letter is always lower case.
    return prefix + "/dosdevices/" + LowerChar(letter) + ":/";
}

// The Wine prefix of a process: its own WINEPREFIX, else ours, else ~/.wine.
std::string WinePrefixOf(const platform::ProcessFacts& process) {
    // Only an absolute value is used; an empty or relative WINEPREFIX is passed over.
    if (process.winePrefix && !process.winePrefix->empty() && process.winePrefix->front() == '/')
        return ExcludeTrailingPathDelimiter(*process.winePrefix);
    if (auto own = platform::GetEnvironmentValue("WINEPREFIX");
        own && !own->empty() && own->front() == '/')
        return ExcludeTrailingPathDelimiter(*own);
    const std::string home = platform::HomeFolder();
    // Empty when the home folder is unknown, which makes LocateProcess give up.
    return home.empty() ? std::string() : home + "/.wine";
}

// The program a Wine process runs: its first argument, or the second when the first is the
// Wine loader itself ("wine C:\...\intpro.exe").
std::string WineProgramArgument(const platform::ProcessFacts& process) {
    if (process.arguments.empty()) return {};
    const std::string first = LowerCase(FileNamePart(process.arguments[0]));
    // The loader is known by a file name starting with "wine" in any case, so "/usr/bin/wine64"
    // counts too; a loader with no further argument is returned itself and then matches no client
    // name.
    if (first.starts_with("wine") && process.arguments.size() > 1) return process.arguments[1];
    return process.arguments[0];
}

// Where a process of one of the names runs from, if it does.
bool LocateProcess(const platform::ProcessFacts& process, std::string_view name,
                   const platform::UserId& self, TClientLocation& location) {
    // Only this user's processes (and the system's own, natively) are believed: another account
    // could start a program of that name from a folder of its choosing, and what its
    // configuration names would be listed to the page as this user's keys.
    if (process.uid != self && !platform::IsSystemAccount(process.uid)) return false;
    // A native image of the name: its folder is the install folder, with no Wine prefix.
    if (!process.imagePath.empty() && SameText(FileNamePart(process.imagePath), name)) {
        location = {ExtractFilePath(process.imagePath), NativeDriveRoot(process.imagePath), {}};
        return true;
    }
    // The Wine route is taken only off Windows and only for this user's own processes, never for a
    // system account.
    if (kNativeDrives || process.uid != self) return false;
    const std::string program = WineProgramArgument(process);
    if (program.empty() || !SameText(FileNamePart(program), name)) return false;
    const std::string prefix = WinePrefixOf(process);
    if (prefix.empty()) return false;
    std::vector<std::string> parts;
    std::string folder;
    // "C:\Prog\intpro.exe" with prefix P gives the root "P/dosdevices/c:/" and the parts Prog and
    // intpro.exe.
    if (IsDrivePath(program)) {
        location.DriveRoot = DriveRootOf(prefix, program[0]);
        if (!NormalizeParts(std::string_view(program).substr(2), parts) || parts.empty())
            return false;
        folder = location.DriveRoot;
    } else if (program.front() == '/') {
        // Started with its Linux path: the drive is c: when the file lies on it.
        const std::string driveC = prefix + "/drive_c/";
        // A file under the prefix's drive_c takes that folder as root; any other absolute path is
        // taken from "/".
        location.DriveRoot = program.starts_with(driveC) ? driveC : "/";
        if (!NormalizeParts(std::string_view(program).substr(location.DriveRoot.size()), parts) ||
            parts.empty())
            return false;
        folder = location.DriveRoot;
    } else {
        return false;
    }
    // parts holds at least the program file here, as checked above.
    parts.pop_back();  // the program file
    // Each folder is matched ignoring case; a part that does not exist keeps its written name and
    // the check below fails.
    for (const auto& part : parts) folder = ChildIgnoringCase(folder, part) + "/";
    if (!platform::DirectoryExists(folder)) return false;
    location.InstallDir = folder;
    location.WinePrefix = prefix;
    return true;
}

// Made on first use; the lock guards the installed process-list function.
std::mutex& ProcessListLock() {
    static std::mutex lock;
    return lock;
}
TClientProcessList& ProcessListFunction() {
    static TClientProcessList list;
    return list;
}

// The function is copied under the lock and called outside it, so a slow listing does not hold the
// lock and a concurrent SetClientProcessList cannot change it mid-call; with none installed the
// system's list is read.
std::vector<platform::ProcessFacts> CurrentProcesses() {
    TClientProcessList list;
    {
        std::lock_guard guard(ProcessListLock());
        list = ProcessListFunction();
    }
    return list ? list() : platform::ReadProcesses();
}

// The folders where a configuration was last found, one per client; listings run on
// connection threads, so the two memories share one lock.
struct TDirMemory {
    // Guards both locations; a location is always read or written whole under it.
    std::mutex lock;
    TClientLocation rmClient;
    TClientLocation interPro;
};
TDirMemory& DirMemory() {
    static TDirMemory memory;
    return memory;
}

TClientLocation TakeMemory(TClientLocation TDirMemory::*which) {
    auto& memory = DirMemory();
    std::lock_guard guard(memory.lock);
    // Returned by value, so the copy stays valid after the lock is released.
    return memory.*which;
}
void SetMemory(TClientLocation TDirMemory::*which, const TClientLocation& value) {
    auto& memory = DirMemory();
    std::lock_guard guard(memory.lock);
    memory.*which = value;
}

const char* ReadFailureText(platform::ReadLimitedResult result) {
    switch (result) {
        case platform::ReadLimitedResult::NotFound:
            return "not found";
        case platform::ReadLimitedResult::TooLarge:
            return "larger than a configuration can be";
        // Every other result reads as an unreadable file.
        default:
            return "not a readable file";
    }
}

}  // namespace

// --- the configuration file ----------------------------------------------------------------------

TClientConfigFile TClientConfigFile::FromBytes(std::string_view bytes) {
    // A UTF-8 byte order mark marks the file as UTF-8 and is dropped; any other file is converted
    // from code page 1251, so all names and values below are UTF-8.
    std::string text = bytes.starts_with(kUtf8Bom) ? std::string(bytes.substr(kUtf8Bom.size()))
                                                   : platform::Cp1251ToUtf8(bytes);
    TClientConfigFile file;
    // Sections and keys are found through maps from their folded names to positions, so lookups
    // ignore case while names keep their written spelling; keyIndex grows in step with sections_
    // and shares its positions.
    std::unordered_map<std::string, std::size_t> sectionIndex;
    std::vector<std::unordered_map<std::string, std::size_t>> keyIndex;
    Section* current = nullptr;
    std::unordered_map<std::string, std::size_t>* currentKeys = nullptr;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = TrimBlanks(std::string_view(text).substr(start, end - start));
        // "\r\n" leaves an empty line in between, which the next check skips.
        start = end + 1;
        // A comment must start the line: "a=b ;x" keeps "b ;x" as its value.
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            // Without a closing bracket the rest of the line is the name; "[SSL]x" gives "SSL" and
            // drops "x".
            const std::string name(
                TrimBlanks(line.substr(1, close == line.npos ? line.npos : close - 1)));
            // A section written twice is one section: its later keys join the first.
            auto [it, added] = sectionIndex.try_emplace(FoldName(name), file.sections_.size());
            if (added) {
                file.sections_.push_back({name, {}});
                keyIndex.emplace_back();
            }
            // These pointers are renewed at every header, which is the only place the two vectors
            // grow, so a push_back never leaves them dangling.
            current = &file.sections_[it->second];
            currentKeys = &keyIndex[it->second];
            continue;
        }
        const std::size_t equals = line.find('=');
        // Keys before the first header and lines without "=" are ignored.
        if (!current || equals == line.npos) continue;
        const std::string key(TrimBlanks(line.substr(0, equals)));
        std::string_view value = TrimBlanks(line.substr(equals + 1));
        // One pair of matching quotes around a value is removed; a lone or mismatched quote stays.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (key.empty()) continue;
        // The first spelling of a key in a section wins; later duplicates, also those in a
        // repeated section, are dropped.
        if (currentKeys->try_emplace(FoldName(key), current->entries.size()).second)
            current->entries.emplace_back(key, value);
    }
    file.index_ = std::move(sectionIndex);
    file.keys_ = std::move(keyIndex);
    return file;
}

const TClientConfigFile::Section* TClientConfigFile::Find(std::string_view section) const {
    const auto it = index_.find(FoldName(section));
    return it == index_.end() ? nullptr : &sections_[it->second];
}

bool TClientConfigFile::SectionExists(std::string_view section) const {
    return Find(section) != nullptr;
}

std::string TClientConfigFile::ReadString(std::string_view section, std::string_view key,
                                          const std::string& defaultValue) const {
    const auto it = index_.find(FoldName(section));
    if (it == index_.end()) return defaultValue;
    const auto& keys = keys_[it->second];
    const auto entry = keys.find(FoldName(key));
    // keys_ runs parallel to sections_, so the section's position also picks its key map.
    return entry == keys.end() ? defaultValue : sections_[it->second].entries[entry->second].second;
}

std::int32_t TClientConfigFile::ReadInteger(std::string_view section, std::string_view key,
                                            std::int32_t defaultValue) const {
    std::int32_t value = 0;
    // A missing key, an empty value and a value TryStrToInt refuses all give defaultValue.
    return TryStrToInt(ReadString(section, key, {}), value) ? value : defaultValue;
}

std::vector<std::string> TClientConfigFile::Keys(std::string_view section) const {
    std::vector<std::string> keys;
    // Keys come back in file order with their written spelling, duplicates already gone.
    if (const Section* found = Find(section))
        for (const auto& entry : found->entries) keys.push_back(entry.first);
    return keys;
}

// With sections "SSLContext1", "sslcontext3" and "SSLContext05" this gives 3: the zero-led one is
// skipped. 0 when none matches.
int TClientConfigFile::HighestNumberedSection(std::string_view prefix) const {
    const std::string folded = FoldName(prefix);
    int highest = 0;
    for (const auto& section : sections_) {
        const std::string name = FoldName(section.name);
        if (!name.starts_with(folded)) continue;
        const std::string digits = name.substr(folded.size());
        // Only the spelling "SSLContext" + n would be looked up: no sign, no leading zero.
        if (digits.empty() || digits[0] < '1' || digits[0] > '9') continue;
        std::int32_t n = 0;
        // The digits-only check keeps signs and blanks out; a number TryStrToInt refuses is
        // skipped.
        if (digits.find_first_not_of("0123456789") == std::string::npos && TryStrToInt(digits, n))
            highest = std::max(highest, static_cast<int>(n));
    }
    return highest;
}

// --- paths
// ----------------------------------------------------------------------------------------

std::string ResolveClientPath(const std::string& value, const TClientLocation& location) {
    // Token-device spellings name a key on a device, not a file: they come back unchanged and are
    // never normalised.
    static constexpr std::string_view tokenPrefixes[] = {
        "ETOKEN:",           "RUTOKEN:", "IKEY:", "PKCS11:\\RTPKCS11ECP", "PKCS11:\\ETPKCS11G",
        "PKCS11:\\JCPKCS11",
    };
    if (value.empty()) return {};
    for (const auto prefix : tokenPrefixes)
        if (value.size() >= prefix.size() && SameText(value.substr(0, prefix.size()), prefix))
            return value;
    // A zero byte would cut the name short when the file is opened: another file than the one
    // named.
    if (value.find('\0') != std::string::npos) return {};
    std::string root;
    std::string_view rest;
    std::string relative;
    if (IsDrivePath(value)) {
        // Without a Wine prefix, a drive letter on Linux would be read as a name relative to the
        // current folder.
        if (!location.WinePrefix.empty())
            root = DriveRootOf(location.WinePrefix, value[0]);
        else if (kNativeDrives)
            root = value.substr(0, 2) + platform::PathDelim;
        else
            return {};
        rest = std::string_view(value).substr(2);
    } else if (value.size() >= 2 && (value[0] == '\\' || value[0] == '/') &&
               (value[1] == '\\' || value[1] == '/')) {
        return {};  // a network path: not a file of this machine
    } else if (value[0] == '\\' || value[0] == '/') {
        // A program on a network share has no drive root, so a root-relative value is refused.
        if (location.DriveRoot.empty()) return {};
        root = location.DriveRoot;
        rest = std::string_view(value).substr(1);
    } else {
        // The install folder's part below the root is joined to the value, so ".." can climb to
        // the root but not past it: "..\Keys" with install folder "C:\Prog\" gives "C:\Keys".
        if (location.DriveRoot.empty() || !location.InstallDir.starts_with(location.DriveRoot))
            return {};
        root = location.DriveRoot;
        relative = location.InstallDir.substr(location.DriveRoot.size()) + "/" + value;
        rest = relative;
    }
    std::vector<std::string> parts;
    if (!NormalizeParts(rest, parts)) return {};
    // The root already ends in a delimiter; a value that normalises to no parts yields the root
    // alone.
    std::string path = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) path += platform::PathDelim;
        path += parts[i];
    }
    return path;
}

void SetClientProcessList(TClientProcessList list) {
    std::lock_guard guard(ProcessListLock());
    ProcessListFunction() = std::move(list);
}

// Forgets both folders, so the next listing finds a client only through its running process.
void ClearClientDirMemory() {
    SetMemory(&TDirMemory::rmClient, {});
    SetMemory(&TDirMemory::interPro, {});
}

// --- the configuration object
// ---------------------------------------------------------------------

TInterProConfig::TInterProConfig() = default;
TInterProConfig::~TInterProConfig() = default;

// The RMClient is tried first and intpro only when it fails; IsRMClient then decides how
// ReadConfig and ReadContext read the files. Returns 0, or the code of the last search.
int TInterProConfig::Initialize() {
    ConfigFiles.clear();
    int status = FindRMClientCfg();
    IsRMClient = status == 0;
    if (!IsRMClient) status = FindInterProCfg();
    // ConfigCount is a snapshot of the paths found; ReadConfig checks an index against both.
    ConfigCount = static_cast<int>(ConfigFiles.size());
    return status;
}

// Names are tried in the order given and, for each, processes in list order; the first match wins,
// and pid 0 is skipped.
int TInterProConfig::FindInstallDir(std::initializer_list<const char*> names, const char* logText) {
    const std::vector<platform::ProcessFacts> processes = CurrentProcesses();
    const platform::UserId self = platform::CurrentUserId();
    for (const char* name : names) {
        for (const auto& process : processes) {
            if (process.pid == 0) continue;
            TClientLocation found;
            if (!LocateProcess(process, name, self, found)) continue;
            location_ = found;
            InstallDir = found.InstallDir;
            IntProLog(logText + InstallDir);
            return 0;
        }
    }
    return IntProNoInstallDir;
}

int TInterProConfig::FindRMClientInstallDir() {
    return FindInstallDir({"rmclient.exe", "CWS.exe"}, "FindRMClientInstallDir - InstallDir is ");
}

int TInterProConfig::FindInterProInstallDir() {
    return FindInstallDir({"intpro.exe"}, "FindInterProInstallDir - InstallDir is ");
}

int TInterProConfig::FindRMClientCfg() {
    // A client not running now is still found through the folder remembered from the last time its
    // configuration was found.
    if (FindRMClientInstallDir() != 0) {
        const TClientLocation last = TakeMemory(&TDirMemory::rmClient);
        if (last.InstallDir.empty()) return IntProNoInstallDir;
        location_ = last;
        InstallDir = last.InstallDir;
        IntProLog("FindRMClientCfg - try to use last InstallDir " + InstallDir);
    }
    // The memory is cleared before the look and set again only on success, so a folder that lost
    // its configuration is not tried again.
    SetMemory(&TDirMemory::rmClient, {});
    const std::string path =
        ChildIgnoringCase(ChildIgnoringCase(InstallDir, "LC") + platform::PathDelim, "Подпись.ini");
    if (!platform::FileExists(path)) {
        IntProLog("FindRMClientCfg - file not found Подпись.ini");
        return IntProNoConfig;
    }
    IntProLog("FindRMClientCfg - Use config file " + path);
    ConfigFiles.push_back(path);
    SetMemory(&TDirMemory::rmClient, location_);
    return 0;
}

int TInterProConfig::FindInterProCfg() {
    if (FindInterProInstallDir() != 0) {
        const TClientLocation last = TakeMemory(&TDirMemory::interPro);
        if (last.InstallDir.empty()) return IntProNoInstallDir;
        location_ = last;
        InstallDir = last.InstallDir;
        IntProLog("FindInterProCfg - try to use last InstallDir " + InstallDir);
    }
    SetMemory(&TDirMemory::interPro, {});
    const std::string iniPath = ChildIgnoringCase(InstallDir, "interpro.ini");
    if (!platform::FileExists(iniPath)) {
        IntProLog("FindInterProCfg - file not found interpro.ini");
        return IntProNoConfig;
    }
    // Read like the configurations themselves: in the client's code page, and never more than a
    // configuration can be (a value that cannot be read is empty).
    std::string bytes;
    TClientConfigFile general;
    if (platform::ReadFileLimited(iniPath, IntProMaxConfigBytes, bytes) ==
        platform::ReadLimitedResult::Ok)
        general = TClientConfigFile::FromBytes(bytes);
    // An unreadable interpro.ini leaves both values empty.
    const std::string selectConfig = general.ReadString("General", "SelectConfig", {});
    const std::string selectedConfig = general.ReadString("General", "SelectedConfig", {});

    // Any value but "0", a missing one included, makes every "*.cnf" in the install folder a
    // configuration.
    if (selectConfig != "0") {
        const int count = FindFiles(InstallDir, "*.cnf", ConfigFiles, true, false);
        if (count > 0) {
            IntProLog(fmt::sprintf("FindInterProCfg - found %d in %s", count, InstallDir));
            SetMemory(&TDirMemory::interPro, location_);
            return 0;
        }
        IntProLog(
            fmt::sprintf("FindInterProCfg - no files \"%s\" found in %s", "*.cnf", InstallDir));
        return IntProNoConfig;
    }
    if (!selectedConfig.empty()) {
        // With SelectConfig=0 a single named configuration is used: the name plus ".cnf", resolved
        // like the client's other paths.
        std::string path = ResolveClientPath(selectedConfig + ".cnf", location_);
        // A token-device spelling comes back as written: a name in the current folder, not ours.
        if (!IsLocalFilePath(path)) path.clear();
        // When the resolved name is absent, its file name part is retried ignoring case.
        if (!path.empty() && !platform::FileExists(path))
            path = ChildIgnoringCase(ExtractFilePath(path), ExtractFileName(path));
        if (!path.empty() && platform::FileExists(path)) {
            IntProLog("FindInterProCfg - Use config file " + path);
            ConfigFiles.push_back(path);
            SetMemory(&TDirMemory::interPro, location_);
            return 0;
        }
        IntProLog("FindInterProCfg - Config file not found " +
                  (path.empty() ? InstallDir + selectedConfig + ".cnf" : path));
        return IntProNoConfig;
    }
    IntProLog("FindInterProCfg - parameter \"SelectedConfig\" not set in interpro.ini");
    return IntProNoConfig;
}

void TInterProConfig::ReadConfig(int index) {
    // The previous configuration goes first, so a failed read leaves nothing stale; an index out
    // of range returns with nothing loaded.
    config_.reset();
    ContextsNumber = 0;
    if (index < 0 || index >= ConfigCount || index >= static_cast<int>(ConfigFiles.size())) return;
    const std::string& path = ConfigFiles[static_cast<std::size_t>(index)];
    IntProLog(fmt::sprintf("ReadConfig - %s", path));
    std::string bytes;
    const auto result = platform::ReadFileLimited(path, IntProMaxConfigBytes, bytes);
    if (result != platform::ReadLimitedResult::Ok) {
        IntProLog(
            fmt::sprintf("ReadConfig - file not read: %s (%s)", path, ReadFailureText(result)));
        // For an RMClient the old names go too; for intpro the ContextsNumber of 0 already stops
        // the reading.
        if (IsRMClient) ContextNames.clear();
        return;
    }
    config_ = std::make_unique<TClientConfigFile>(TClientConfigFile::FromBytes(bytes));
    if (IsRMClient) {
        FillContextListRMClient();
    } else {
        // The count as written; LastContextToRead later caps it by the sections present.
        ContextsNumber = config_->ReadInteger("SSL", "ContextsNumber", 0);
        IntProLog(fmt::sprintf("ReadConfig - ContextsNumber=%d", ContextsNumber));
    }
}

void TInterProConfig::FillContextListRMClient() {
    ContextNames.clear();
    if (config_) {
        for (const auto& key : config_->Keys(kRMClientSection)) {
            // The key must be longer than the suffix, so that no context gets an empty name.
            if (key.size() <= kPseDirSuffix.size()) continue;
            const std::string_view tail =
                std::string_view(key).substr(key.size() - kPseDirSuffix.size());
            if (!SameText(tail, kPseDirSuffix)) continue;
            ContextNames.push_back(key.substr(0, key.size() - kPseDirSuffix.size()));
            IntProLog(fmt::sprintf("FillContextListRMClient - add %s", ContextNames.back()));
        }
    }
    ContextsNumber = static_cast<int>(ContextNames.size());
    IntProLog(fmt::sprintf("ReadConfig - Names Count=%d", ContextsNumber));
}

void TInterProConfig::ReadContext(int n) {
    // Every field is reset first: a context that cannot be read stays empty with UsePSE 0, which
    // ListClientContainers skips.
    Name.clear();
    UsePSE = 0;
    PSeDir.clear();
    PSeSecretKey.clear();
    Certificate.clear();
    if (!config_) return;
    if (IsRMClient) {
        // n counts from 1 in both forms: the RMClient's n-th name, or intpro's section
        // "SSLContext<n>".
        if (n < 1 || n > static_cast<int>(ContextNames.size())) return;
        Name = ContextNames[static_cast<std::size_t>(n - 1)];
        UsePSE = 1;
        const auto read = [&](std::string_view suffix) {
            return ResolveClientPath(
                config_->ReadString(kRMClientSection, Name + std::string(suffix), {}), location_);
        };
        PSeDir = read(kPseDirSuffix);
        PSeSecretKey = read(kPrvKeySuffix);
        Certificate = read(kCertSuffix);
        return;
    }
    const std::string section = "SSLContext" + std::to_string(n);
    Name = config_->ReadString(section, "Name", {});
    UsePSE = config_->ReadInteger(section, "UsePSE", 0);
    PSeDir = ResolveClientPath(config_->ReadString(section, "PSeDir", {}), location_);
    PSeSecretKey = ResolveClientPath(config_->ReadString(section, "PSeSecretKey", {}), location_);
    Certificate = ResolveClientPath(config_->ReadString(section, "Certificate", {}), location_);
}

int TInterProConfig::LastContextToRead() const {
    if (!config_) return 0;
    if (IsRMClient) return ContextsNumber;
    // ContextsNumber=5 with sections up to SSLContext3 reads 1 to 3; a missing section in between
    // reads as an empty context.
    return std::min(ContextsNumber, config_->HighestNumberedSection("SSLContext"));
}

bool ListClientContainers(IClientContainerList& result) {
    TInterProConfig config;
    // Any search failure gives one error text and false; a configuration with no usable context
    // still gives true with nothing added.
    if (config.Initialize() != 0) {
        result.SetErrorText(IntProListError);
        return false;
    }
    for (int i = 0; i < config.ConfigCount; ++i) {
        config.ReadConfig(i);
        const int last = config.LastContextToRead();
        for (int n = 1; n <= last; ++n) {
            config.ReadContext(n);
            // Only contexts using a PSE are listed; the certificate is passed again as a file only
            // when it names a file of this machine, and as empty for a token spelling.
            if (config.UsePSE != 1) continue;
            const bool isFile = IsLocalFilePath(config.Certificate);
            result.AddClientContainer(config.Name, config.Certificate,
                                      isFile ? config.Certificate : std::string());
        }
    }
    return true;
}

}  // namespace nelvo
