// The outside vendor's crypto clients (the RMClient and InterPro): the running client is found
// among the processes (natively or under Wine), its configuration files are read and every
// context with a personal security environment becomes a key container of the listing.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ClientProcesses.h"
#include "tools/QxObject.h"

namespace nelvo {

inline constexpr int IntProNoInstallDir = -140;
inline constexpr int IntProNoConfig = -141;
inline constexpr char IntProListError[] = "TInterProConfig.Initialize FAILED!";
// The clients write files of a few kilobytes; a larger one is not a configuration.
inline constexpr std::size_t IntProMaxConfigBytes = 1u << 20;

// A client configuration file as read: sections and keys in file order, names compared ignoring
// letter case (Latin and Cyrillic), the first of two equal names winning. Read-only.
class TClientConfigFile {
public:
    // Windows-1251 bytes (or UTF-8 after a byte-order mark), converted to UTF-8 and parsed.
    static TClientConfigFile FromBytes(std::string_view bytes);

    std::string ReadString(std::string_view section, std::string_view key,
                           const std::string& defaultValue) const;
    // A value that is not a decimal 32-bit integer reads as the default.
    std::int32_t ReadInteger(std::string_view section, std::string_view key,
                             std::int32_t defaultValue) const;
    // Key names of a section in file order (each name once).
    std::vector<std::string> Keys(std::string_view section) const;
    bool SectionExists(std::string_view section) const;
    // The highest n of the sections named prefix + n (n written plainly, from 1); 0 when none.
    int HighestNumberedSection(std::string_view prefix) const;

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    const Section* Find(std::string_view section) const;
    std::vector<Section> sections_;
    std::unordered_map<std::string, std::size_t> index_;              // folded section names
    std::vector<std::unordered_map<std::string, std::size_t>> keys_;  // folded key names
};

// Where the client lives: its installation folder (with a trailing delimiter), the folder that
// stands for the root of that folder's drive ("/" on Linux, "C:\" on Windows, the prefix's
// drive link under Wine) and, under Wine, the prefix whose drive links map the other drive
// letters.
struct TClientLocation {
    std::string InstallDir;
    std::string DriveRoot;
    std::string WinePrefix;
};

// A path value of a configuration made usable: token-device paths unchanged, Windows paths
// (drive letters, backslashes, a leading backslash for the drive's root, relative paths against
// the installation folder) mapped onto this machine with "." and ".." resolved and the platform's
// delimiter between the parts. A path that climbs
// above its drive's root, or a network path, gives the empty text: there is no such file.
std::string ResolveClientPath(const std::string& value, const TClientLocation& location);

// The process list the search walks. Tests replace it; an empty function restores /proc.
using TClientProcessList = std::function<std::vector<platform::ProcessFacts>()>;
void SetClientProcessList(TClientProcessList list);
// The folders remembered from earlier listings (tests start from nothing).
void ClearClientDirMemory();

class TInterProConfig : public TObject {
public:
    TInterProConfig();
    ~TInterProConfig() override;
    TInterProConfig(const TInterProConfig&) = delete;
    TInterProConfig& operator=(const TInterProConfig&) = delete;

    std::vector<std::string> ContextNames;
    bool IsRMClient = false;
    std::string InstallDir;
    std::vector<std::string> ConfigFiles;
    int ConfigCount = 0;

    std::string Name;
    int UsePSE = 0;
    std::string PSeDir;
    std::string PSeSecretKey;
    std::string Certificate;
    int ContextsNumber = 0;

    // 0 when a configuration was found, IntProNoInstallDir or IntProNoConfig.
    int Initialize();
    void ReadConfig(int index);
    void ReadContext(int n);

    int FindRMClientInstallDir();
    int FindRMClientCfg();
    int FindInterProInstallDir();
    int FindInterProCfg();
    void FillContextListRMClient();

    // The highest context worth reading: contexts past the last "SSLContext<n>" section of the
    // current configuration are all empty, so a count of two billion costs nothing.
    int LastContextToRead() const;
    const TClientLocation& Location() const { return location_; }

private:
    int FindInstallDir(std::initializer_list<const char*> names, const char* logText);
    TClientLocation location_;
    std::unique_ptr<TClientConfigFile> config_;
};

// What the key-container listing fills: one person with one container per qualifying context.
class IClientContainerList {
public:
    virtual ~IClientContainerList() = default;
    // A context with a PSE: its display name, its certificate as the configuration names it
    // (resolved; a token-device path as written) and the file to load the certificate text from:
    // the same path when it is a file path of this machine, else empty (a token path is no file,
    // and opening it by name would read whatever lies under that name in the current folder).
    virtual void AddClientContainer(const std::string& name, const std::string& certificate,
                                    const std::string& certificateFile) = 0;
    virtual void SetErrorText(const std::string& text) = 0;
};

// True when a client configuration was found (also when no context qualified); otherwise the
// error text is set to IntProListError.
bool ListClientContainers(IClientContainerList& result);

}  // namespace nelvo
