#include "plugin/U_PluginBinding.h"

#include <climits>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "log/U_LogFile.h"
#include "platform/Library.h"
#include "tools/QxSysTools.h"

namespace nelvo {

namespace {

// Stands for whatever a plugin throws that is not a standard exception, so it can be logged.
class EForeignException : public Exception {
public:
    EForeignException() : Exception("not a standard exception") {}
};

const TProcNames& ProcNames() {
    static const TProcNames names = {"WS_Initialize", "WS_Execute", "WS_ExecuteEx", "WS_Shutdown"};
    return names;
}

// The log's detail when the data is not to be logged. A command can hold a document of
// megabytes: choosing between it and this one copies neither.
const std::string NoDetail;

// The manager outlives every binding, so its handlers must not refer to one.
void LogManagerMessage(const TObject* sender, const std::string& msg, const std::string& detail) {
    HostLoger->Log(sender, msg, llProgress, detail);
}

void LogManagerError(const TObject* sender, const std::string& msg, const std::string& detail) {
    HostLoger->Log(sender, msg, llError, detail);
}

}  // namespace

TPluginBinding::~TPluginBinding() {
    std::unique_lock calls(Gate_);
    LibManager().ForgetProcPoints(Points());
}

TProcPoints TPluginBinding::Points() {
    TProcPoints points;
    for (void*& slot : Slots_) points.push_back(&slot);
    return points;
}

bool TPluginBinding::LoadPlugin() {
    LibManager().SetOnMessage(LogManagerMessage);
    LibManager().SetOnError(LogManagerError);
    std::unique_lock calls(Gate_);
    if (!LoadLibraryProcs(PluginLibName, nullptr, ProcNames(), Points())) return false;
    HostLoger->Log(Sender(), "Library version: " + PluginVersion(), llProgress);
    CallGuarded(Slots_[ppInitialize], "Library initialization");
    return true;
}

bool TPluginBinding::UnloadPlugin() {
    std::unique_lock calls(Gate_);
    // Guarded like initialisation: an exception out of the plugin must not stop the unload.
    CallGuarded(Slots_[ppShutdown], "Library shutdown");
    const bool unloaded = UnloadLibrary(PluginLibName);
    LibManager().SetOnMessage({});
    LibManager().SetOnError({});
    return unloaded;
}

void TPluginBinding::CallGuarded(void* proc, const char* context) {
    if (!proc) return;
    try {
        reinterpret_cast<void (*)()>(proc)();
    } catch (const std::exception& e) {
        HostLoger->LogException(Sender(), context, e);
    } catch (...) {
        HostLoger->LogException(Sender(), context, EForeignException());
    }
}

bool TPluginBinding::IsPluginLoaded() const {
    return FindLibrary(PluginLibName) != nullptr;
}

std::string TPluginBinding::PluginPath() const {
    return LibManager().LibraryPath(PluginLibName);
}

std::string TPluginBinding::PluginVersion() const {
    const std::string path = PluginPath();
    return path.empty() ? std::string() : GetFileVersion(path);
}

TPluginSlots TPluginBinding::ProcSlots() const {
    std::shared_lock calls(Gate_);
    return Slots_;
}

bool TPluginBinding::ProcessCommand(const std::string& command, std::string& reply, bool logData) {
    reply.clear();
    HostLoger->Log(Sender(), "Processing command...", llProgress, logData ? command : NoDetail);
    const platform::PluginCallScope scope;
    std::shared_lock calls(Gate_);
    try {
        if (RunCommand(command, reply)) {
            HostLoger->Log(Sender(), "Command processed.", llProgress, logData ? reply : NoDetail);
            return true;
        }
    } catch (const std::exception& e) {
        HostLoger->LogException(Sender(), "Processing error", e);
    } catch (...) {
        HostLoger->LogException(Sender(), "Processing error", EForeignException());
    }
    // A half-received reply is no reply.
    reply.clear();
    return false;
}

// Phase 1 executes the command and tells the reply's size; phase 2 copies the reply into a
// buffer of exactly that size. The command goes with its terminator counted in its length (a
// command too long for that count is never sent).
bool TPluginBinding::RunCommand(const std::string& command, std::string& reply) {
    const auto execute = reinterpret_cast<TWS_ExecuteEx>(Slots_[ppExecuteEx]);
    if (!execute) {
        HostLoger->Log(Sender(), "No executor! Library not loaded?", llError);
        return false;
    }
    const bool fits = command.size() < static_cast<std::size_t>(INT32_MAX);
    const auto length = static_cast<std::int32_t>(fits ? command.size() + 1 : 0);
    std::int32_t size = 0;
    if (!fits || execute(command.c_str(), length, nullptr, &size, 1) < 0) {
        HostLoger->Log(Sender(), "ProcessCommand: Error preparing reply!", llError);
        return false;
    }
    if (size <= 0) return true;
    reply.assign(static_cast<std::size_t>(size), '\0');
    if (execute(command.c_str(), length, reply.data(), &size, 2) < 0) {
        HostLoger->Log(Sender(), "ProcessCommand: Error receiving reply!", llError);
        return false;
    }
    return true;
}

}  // namespace nelvo
