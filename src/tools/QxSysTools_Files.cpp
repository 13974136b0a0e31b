// Program and module paths, file-name parts, small file helpers and the settings-file rule.
#include "platform/Platform.h"
#include "tools/QxIniFile.h"
#include "tools/QxSysTools.h"

namespace nelvo {

namespace {

// The Windows long-path prefix. SystemPath strips it so that later path tests and file-name parts
// see a plain path.
constexpr std::string_view kLongPathPrefix = "\\\\?\\";

// Trimming comes first, so leading whitespace cannot hide the prefix from the starts_with test.
std::string SystemPath(std::string path) {
    path = Trim(path);
    if (path.starts_with(kLongPathPrefix)) path.erase(0, kLongPathPrefix.size());
    return path;
}

// Scans backwards and returns the index of the last delimiter, or npos when there is none. Every
// file-name part below builds on this.
std::size_t LastDelimiter(const std::string& path) {
    for (std::size_t i = path.size(); i > 0; --i)
        if (platform::IsPathDelimiter(path[i - 1])) return i - 1;
    return std::string::npos;
}

}  // namespace

std::string GetExeFileName() {
    return SystemPath(platform::ExeFilePath());
}

std::string GetLibFileName() {
    // The address of this function locates the module that holds this code, so a library build
    // reports the library's path, not the host program's.
    return SystemPath(platform::ModuleFilePath(reinterpret_cast<const void*>(&GetLibFileName)));
}

std::string GetLoadedModuleFileName(const std::string& moduleName) {
    return Trim(platform::LoadedModulePath(moduleName));
}

std::string GetMachineName() {
    return platform::ComputerName();
}

std::string ExtractFilePath(const std::string& path) {
    const std::size_t at = LastDelimiter(path);
    // The result keeps the trailing delimiter. A bare name gives an empty string.
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

std::string ExtractFileDir(const std::string& path) {
    const std::size_t at = LastDelimiter(path);
    if (at == std::string::npos) return {};
    // A delimiter at index 0 is the root, so "/a" gives "/" rather than an empty folder.
    return at == 0 ? path.substr(0, 1) : path.substr(0, at);
}

std::string ExtractFileName(const std::string& path) {
    const std::size_t at = LastDelimiter(path);
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string ExtractFileExt(const std::string& path) {
    const std::string name = ExtractFileName(path);
    // Only the last part is searched, so a dot in a folder name is never taken as the extension.
    // "a.tar.gz" gives ".gz", and a name with no dot gives an empty string.
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
    const std::string ext0 = ExtractFileExt(path);
    // With no extension to remove, ext is simply appended: "Host" becomes "Host.ini".
    return path.substr(0, path.size() - ext0.size()) + ext;
}

std::string IncludeTrailingPathDelimiter(const std::string& folder) {
    if (!folder.empty() && platform::IsPathDelimiter(folder.back())) return folder;
    return folder + platform::PathDelim;
}

std::string ExcludeTrailingPathDelimiter(const std::string& folder) {
    // A lone root delimiter is kept, so "/" does not become an empty path.
    if (folder.size() > 1 && platform::IsPathDelimiter(folder.back()))
        return folder.substr(0, folder.size() - 1);
    return folder;
}

std::string PathJoin(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const auto part : parts) {
        // Empty parts are skipped and a part that already ends in a delimiter gets no second one,
        // so {"a/", "", "b"} gives "a/b".
        if (part.empty()) continue;
        if (!out.empty()) out = IncludeTrailingPathDelimiter(out);
        out += part;
    }
    return out;
}

std::string ChangeFilePath(const std::string& fileName, const std::string& folder) {
    return IncludeTrailingPathDelimiter(folder) + ExtractFileName(fileName);
}

std::string FindFileOnSearchPath(const std::string& fileName) {
    return platform::SearchFile(fileName);
}

std::string GetFileVersion(const std::string& path) {
    return platform::ReadFileVersionRecord(path).value_or("0.0.0.0");
}

int SkipBOM(platform::File& stream) {
    // On a match the stream is left just after the mark and 3 is returned. On a short file, a
    // failed read or any other first bytes, the earlier position is restored.
    const std::int64_t position = stream.Position();
    char head[3] = {};
    if (stream.Size() >= 3 && stream.Seek(0) && stream.Read(head, 3) == 3 &&
        std::string_view(head, 3) == kUtf8Bom)
        return 3;
    stream.Seek(position);
    return 0;
}

// A file that exists but cannot be read counts as having content: treating it as empty would
// let a writer truncate what it cannot see.
bool IsEmptyFile(const std::string& path) {
    if (!platform::FileExists(path)) return true;
    platform::File file;
    if (!file.Open(path, platform::File::Mode::Read)) return false;
    const std::int64_t size = file.Size();
    if (size == 0) return true;
    // A file that holds only the byte-order mark counts as empty.
    return size == 3 && SkipBOM(file) == 3;
}

void AppendToFile(const std::string& path, const void* bytes, std::size_t count, bool replace) {
    // Replacing deletes the old file first, so the branch below creates it afresh.
    if (replace && platform::FileExists(path)) platform::DeleteFileAt(path);
    platform::File file;
    if (platform::FileExists(path)) {
        if (!file.Open(path, platform::File::Mode::Write) || !file.SeekToEnd())
            throw EFileError("Cannot open file \"" + path + "\". " + platform::LastErrorMessage());
    } else {
        const std::string folder = ExtractFileDir(path);
        // Missing folders are created first. If that fails, the Open below reports the error.
        if (!folder.empty()) platform::ForceDirectories(folder);
        if (!file.Open(path, platform::File::Mode::Create))
            throw EFileError("Cannot create file \"" + path + "\". " +
                             platform::LastErrorMessage());
    }
    if (!file.Write(bytes, count))
        throw EFileError("Cannot write file \"" + path + "\". " + platform::LastErrorMessage());
}

void AppendLine(const std::string& path, const std::string& text) {
    AppendToFile(path, text.data(), text.size(), false);
    // Each call opens the file again, and the break is always CR LF, whatever the platform.
    AppendToFile(path, "\r\n", 2, false);
}

std::string GetUniqueFileName(const std::string& path) {
    auto taken = [](const std::string& p) {
        return platform::FileExists(p) || platform::DirectoryExists(p);
    };
    if (!taken(path)) return path;
    const std::string ext = ExtractFileExt(path);
    const std::string stem = path.substr(0, path.size() - ext.size());
    // The number goes before the extension: "log.txt" gives "log_1.txt", then "log_2.txt", up to
    // the first name taken by neither a file nor a folder.
    for (int n = 1;; ++n) {
        std::string candidate = stem + "_" + std::to_string(n) + ext;
        if (!taken(candidate)) return candidate;
    }
}

std::string GetHostIniFileName() {
    const std::string beside = ChangeFileExt(GetExeFileName(), ".ini");
    if (platform::FileExists(beside)) return beside;
    return PathJoin(
        {ExpandConfigVars("%AppData%"), "Nelvo", "NelvoPlugin", ExtractFileName(beside)});
}

std::string ReadIniString(const std::string& iniPath, const std::string& section,
                          const std::string& key, const std::string& defaultValue) {
    try {
        // Each call loads the whole file again. Any exception gives the default value, so callers
        // never see a read failure.
        return TMemIniFile(iniPath).ReadString(section, key, defaultValue);
    } catch (...) {
        return defaultValue;
    }
}

}  // namespace nelvo
