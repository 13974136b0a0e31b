// The plugin binding against the scripted plugin: loading, the failing binds, unloading, and
// both phases of ProcessCommand with their log lines.
#include "plugin/U_PluginBinding.h"

#include <gtest/gtest.h>

#include <new>

#include "platform/Platform.h"
#include "plugin/PluginTestSupport.h"
#include "support/TempDir.h"

namespace nelvo::test {
namespace {

using Kind = TScriptCallKind;

// Reduces the script's calls to their kinds, so tests compare which entry points ran and in what
// order.
std::vector<Kind> KindsOf(const std::vector<TScriptCall>& calls) {
    std::vector<Kind> kinds;
    for (const TScriptCall& call : calls) kinds.push_back(call.kind);
    return kinds;
}

// An expected non-error log line (error flag false) from a sender, with an optional detail.
LogLine Msg(const char* sender, std::string message, std::string detail = {}) {
    return {sender, false, std::move(message), std::move(detail)};
}
// The same, as an error line.
LogLine Err(const char* sender, std::string message, std::string detail = {}) {
    return {sender, true, std::move(message), std::move(detail)};
}

// Each test starts with the scripted build on the search path and the plugin not yet loaded.
class BindingTest : public ::testing::Test {
protected:
    ScopedLogLines log;
    // Held by pointer so a test can switch to another folder midway.
    std::unique_ptr<ScopedSearchPaths> paths;
    TPluginBinding binding;

    void SetUp() override { UseBuild("scripted"); }
    // ReleasePluginLibrary runs before the fixture's members, the binding included, are destroyed.
    void TearDown() override { ReleasePluginLibrary(); }

    void UseBuild(const std::string& build) { UseFolder(PluginFolder(build)); }
    void UseFolder(const std::string& folder) {
        paths.reset();  // restores the list before the next one saves it
        paths = std::make_unique<ScopedSearchPaths>(TPathList{folder});
    }
    // Throws instead of handing back null, so a test whose plugin is not loaded fails with a
    // message.
    IScriptControl& Script() {
        IScriptControl* control = LoadedScript();
        if (!control) throw std::runtime_error("the scripted plugin is not loaded");
        return *control;
    }
};

// A successful load logs the library and then the version, calls the plugin's initialise once, and
// fills every proc slot.
TEST_F(BindingTest, LoadPluginBindsLogsTheVersionAndInitialises) {
    ASSERT_TRUE(binding.LoadPlugin());
    EXPECT_EQ(
        log.Lines(),
        (std::vector<LogLine>{
            Msg("TQxLibManager", "Library loaded: npNelvoPluginZRB.dll", PluginFile("scripted")),
            Msg("TPluginBinding", "Library version: " NELVO_PROJECT_VERSION),
        }));
    EXPECT_EQ(KindsOf(Script().Calls()), std::vector<Kind>{Kind::Initialize});
    EXPECT_TRUE(binding.IsPluginLoaded());
    EXPECT_EQ(binding.PluginPath(), PluginFile("scripted"));
    EXPECT_EQ(binding.PluginVersion(), NELVO_PROJECT_VERSION);
    for (void* slot : binding.ProcSlots()) EXPECT_NE(slot, nullptr);
}

// An empty folder: the load fails with one error line and leaves no path, version or slot.
TEST_F(BindingTest, AMissingPluginIsOneErrorAndNoExecutor) {
    TempDir empty;
    UseFolder(empty.Path());
    EXPECT_FALSE(binding.LoadPlugin());
    EXPECT_EQ(log.Lines(), std::vector<LogLine>{Err("TQxLibManager",
                                                    "Failed to load library npNelvoPluginZRB.dll",
                                                    MissingLibraryDetail(empty.Path()))});
    EXPECT_FALSE(binding.IsPluginLoaded());
    EXPECT_EQ(binding.PluginPath(), "");
    EXPECT_EQ(binding.PluginVersion(), "");
    for (void* slot : binding.ProcSlots()) EXPECT_EQ(slot, nullptr);

    log.Clear();
    // Starts as "stale" to show that a failed ProcessCommand still empties the reply. With logData
    // true, the command is logged as the detail before the error.
    std::string reply = "stale";
    EXPECT_FALSE(binding.ProcessCommand("{}", reply, true));
    EXPECT_EQ(reply, "");
    EXPECT_EQ(log.Lines(), (std::vector<LogLine>{
                               Msg("TPluginBinding", "Processing command...", "{}"),
                               Err("TPluginBinding", "No executor! Library not loaded?"),
                           }));
}

// Each build lacks one export. The load reports false while the library stays loaded, only the
// missing slot is null, and initialise is never called.
TEST_F(BindingTest, ABuildWithoutOneExportFailsTheBindButStaysLoaded) {
    const struct {
        const char* build;
        TPluginProc missing;
        bool commandsPass;  // WS_ExecuteEx resolved
        bool shutdownCalled;
    } cases[] = {
        {.build = "without_ws_execute",
         .missing = ppExecute,
         .commandsPass = true,
         .shutdownCalled = true},
        {.build = "without_ws_executeex",
         .missing = ppExecuteEx,
         .commandsPass = false,
         .shutdownCalled = true},
        {.build = "without_ws_shutdown",
         .missing = ppShutdown,
         .commandsPass = true,
         .shutdownCalled = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build);
        UseBuild(c.build);
        log.Clear();
        EXPECT_FALSE(binding.LoadPlugin());
        EXPECT_EQ(
            log.Lines(),
            (std::vector<LogLine>{
                Msg("TQxLibManager", "Library loaded: npNelvoPluginZRB.dll", PluginFile(c.build)),
                Err("TQxLibManager", "Failed to load procedures from npNelvoPluginZRB.dll"),
            }));
        EXPECT_TRUE(binding.IsPluginLoaded());
        EXPECT_EQ(binding.PluginPath(), PluginFile(c.build));
        const TPluginSlots slots = binding.ProcSlots();
        // Slot i must be null exactly when i is the missing proc.
        for (std::size_t i = 0; i < slots.size(); ++i)
            EXPECT_EQ(slots[i] == nullptr, i == c.missing) << "slot " << i;
        EXPECT_EQ(Script().Calls().size(), 0u) << "WS_Initialize is not called";

        std::string reply;
        // Commands go through whenever WS_ExecuteEx was bound, whichever other export is missing.
        EXPECT_EQ(binding.ProcessCommand(R"({"ID":"1"})", reply, false), c.commandsPass);
        EXPECT_EQ(Script().Commands().size(), c.commandsPass ? 1u : 0u);

        std::vector<Kind> observed;
        // The observer is set only now, so it sees just the unload's calls.
        Script().SetObserver(
            [&observed](const TScriptCall& call) { observed.push_back(call.kind); });
        // The unload succeeds anyway, calls shutdown only when that export was bound, and clears
        // every slot.
        EXPECT_TRUE(binding.UnloadPlugin());
        EXPECT_EQ(observed,
                  c.shutdownCalled ? std::vector<Kind>{Kind::Shutdown} : std::vector<Kind>{});
        EXPECT_FALSE(binding.IsPluginLoaded());
        for (void* slot : binding.ProcSlots()) EXPECT_EQ(slot, nullptr);
    }
}

// A full unload: one shutdown call and one log line; every slot, the path and the version are
// emptied, and the library is no longer mapped.
TEST_F(BindingTest, UnloadPluginShutsDownThenEmptiesEverything) {
    ASSERT_TRUE(binding.LoadPlugin());
    std::vector<Kind> observed;
    Script().SetObserver([&observed](const TScriptCall& call) { observed.push_back(call.kind); });
    log.Clear();

    EXPECT_TRUE(binding.UnloadPlugin());
    EXPECT_EQ(observed, std::vector<Kind>{Kind::Shutdown});
    EXPECT_EQ(log.Lines(),
              std::vector<LogLine>{Msg("TQxLibManager", "Unloaded library npNelvoPluginZRB.dll")});
    for (void* slot : binding.ProcSlots()) EXPECT_EQ(slot, nullptr);
    EXPECT_FALSE(binding.IsPluginLoaded());
    EXPECT_EQ(binding.PluginPath(), "");
    EXPECT_EQ(binding.PluginVersion(), "");
    EXPECT_FALSE(PluginMapped());

    // The log handlers are gone, and a second unload finds nothing to shut down.
    log.Clear();
    // A failed load of another library logs nothing, which shows the unload removed the log
    // handlers. A second unload then returns false.
    EXPECT_FALSE(LoadLibraryProcs("/nowhere/npOther.dll", nullptr, {}, {}));
    EXPECT_FALSE(binding.UnloadPlugin());
    EXPECT_EQ(log.Lines(), std::vector<LogLine>{});

    // And the plugin can be loaded again, fresh.
    ASSERT_TRUE(binding.LoadPlugin());
    EXPECT_EQ(KindsOf(Script().Calls()), std::vector<Kind>{Kind::Initialize});
}

TEST_F(BindingTest, ExceptionsOutOfInitialiseAndShutdownAreLoggedNotPassedOn) {
    // An extra hold keeps the library (and its script) across the binding's load and unload.
    ASSERT_TRUE(LoadLibraryProcs(PluginLibName, nullptr, {}, {}));
    // Both entry points are set to throw before the binding's load reaches them.
    Script().SetThrowing(Kind::Initialize, true);
    Script().SetThrowing(Kind::Shutdown, true);
    log.Clear();

    // The load still succeeds; the exception's type and message end up in the last log line.
    EXPECT_TRUE(binding.LoadPlugin());
    EXPECT_EQ(
        log.Lines().back(),
        Err("TPluginBinding", "Library initialization: Exception runtime_error: scripted failure"));
    std::string reply;
    EXPECT_TRUE(binding.ProcessCommand("{}", reply, false)) << "a failed initialise still serves";

    // The extra hold is released first so the binding's unload really unloads the library, as its
    // log line shows.
    UnloadLibrary(PluginLibName);  // the extra hold
    log.Clear();
    // Shutdown throws and is logged first, and the unload still completes.
    EXPECT_TRUE(binding.UnloadPlugin());
    EXPECT_EQ(
        log.Lines(),
        (std::vector<LogLine>{
            Err("TPluginBinding", "Library shutdown: Exception runtime_error: scripted failure"),
            Msg("TQxLibManager", "Unloaded library npNelvoPluginZRB.dll"),
        }));
    EXPECT_FALSE(binding.IsPluginLoaded());
}

TEST_F(BindingTest, ADestroyedBindingIsNeverWrittenToAndDoesNotUnload) {
    // A binding in raw storage, so that after its destructor the bytes can be overwritten with a
    // fill pattern and checked.
    alignas(TPluginBinding) unsigned char storage[sizeof(TPluginBinding)];
    auto* other = new (storage) TPluginBinding;
    ASSERT_TRUE(other->LoadPlugin());
    std::vector<Kind> observed;
    Script().SetObserver([&observed](const TScriptCall& call) { observed.push_back(call.kind); });
    // Destroyed while the plugin is still loaded; the destructor does not unload it.
    other->~TPluginBinding();
    std::fill(std::begin(storage), std::end(storage), 0xAB);

    // The fixture's own binding, never loaded itself, still reports the library as loaded, since
    // the destroyed binding left the release to the manager.
    EXPECT_TRUE(binding.IsPluginLoaded()) << "program end leaves the release to the manager";
    // Releasing the library by name succeeds and triggers no shutdown, and afterwards no byte of
    // the destroyed binding's storage has changed.
    EXPECT_TRUE(UnloadLibrary(PluginLibName));
    EXPECT_EQ(observed, std::vector<Kind>{}) << "no WS_Shutdown";
    for (unsigned char byte : storage) ASSERT_EQ(byte, 0xAB) << "the manager wrote into it";
}

// --- ProcessCommand -----------------------------------------------------------------------------

struct Phase {
    std::int32_t phase;
    std::int32_t length;
    bool replyIsNull;
    std::int32_t replySize;
    // Defaulted so that expected and observed phases compare field by field.
    bool operator==(const Phase&) const = default;
};

// Lets gtest print a phase in a failure message.
std::ostream& operator<<(std::ostream& out, const Phase& p) {
    return out << "{phase " << p.phase << ", length " << p.length
               << (p.replyIsNull ? ", null" : ", buffer") << ", size " << p.replySize << "}";
}

class ProcessCommandTest : public BindingTest {
protected:
    // Every test here starts with the plugin loaded.
    void SetUp() override {
        BindingTest::SetUp();
        ASSERT_TRUE(binding.LoadPlugin());
    }
    std::vector<Phase> Phases() {
        std::vector<Phase> phases;
        for (const TScriptCall& call : Script().Calls()) {
            // Every call must carry a command buffer, even for an empty command.
            EXPECT_FALSE(call.commandIsNull);
            phases.push_back({call.phase, call.commandLength, call.replyIsNull, call.replySize});
        }
        return phases;
    }
};

// Phase 1 passes the command with a null reply buffer of size 0; phase 2 passes a buffer of the
// reply's size. The length counts the terminator: n + 1, or 1 for an empty command. Without a
// pushed step, the script echoes the command with its own ID and an empty Result.
TEST_F(ProcessCommandTest, BothPhasesTheirResultsAndTheirLogLines) {
    const std::string command = R"({"ID":"","Plugin":"VUDuded","Method":"GetProperty"})";
    const std::string echo =
        R"({"ID":"ScriptID-1","Plugin":"VUDuded","Method":"GetProperty","Result":""})";
    const auto n = static_cast<std::int32_t>(command.size());
    const auto echoSize = static_cast<std::int32_t>(echo.size());
    const char* kBinding = "TPluginBinding";
    const LogLine processing = Msg(kBinding, "Processing command...", command);
    const LogLine processingQuiet = Msg(kBinding, "Processing command...");
    // The log text for an exception the plugin throws in either phase.
    const std::string failure = "Processing error: Exception runtime_error: scripted failure";
    const struct {
        const char* name;
        std::optional<TScriptStep> step;  // none: the echo reply
        std::string command;
        bool logData;
        bool result;
        std::string reply;
        std::vector<Phase> phases;
        std::vector<LogLine> lines;
    } cases[] = {
        {.name = "echo, logged",
         .step = {},
         .command = command,
         .logData = true,
         .result = true,
         .reply = echo,
         .phases = {{.phase = 1, .length = n + 1, .replyIsNull = true, .replySize = 0},
                    {.phase = 2, .length = n + 1, .replyIsNull = false, .replySize = echoSize}},
         .lines = {processing, Msg(kBinding, "Command processed.", echo)}},
        {.name = "echo, not logged",
         .step = {},
         .command = command,
         .logData = false,
         .result = true,
         .reply = echo,
         .phases = {{.phase = 1, .length = n + 1, .replyIsNull = true, .replySize = 0},
                    {.phase = 2, .length = n + 1, .replyIsNull = false, .replySize = echoSize}},
         .lines = {processingQuiet, Msg(kBinding, "Command processed.")}},
        {.name = "an empty command is an empty text, length 1",
         .step = TScriptStep{.reply = "{}"},
         .command = "",
         .logData = true,
         .result = true,
         .reply = "{}",
         .phases = {{.phase = 1, .length = 1, .replyIsNull = true, .replySize = 0},
                    {.phase = 2, .length = 1, .replyIsNull = false, .replySize = 2}},
         .lines = {Msg(kBinding, "Processing command..."),
                   Msg(kBinding, "Command processed.", "{}")}},
        {.name = "reply size 0 skips phase 2",
         .step = TScriptStep{.reply = ""},
         .command = command,
         .logData = true,
         .result = true,
         .reply = "",
         .phases = {{.phase = 1, .length = n + 1, .replyIsNull = true, .replySize = 0}},
         .lines = {processing, Msg(kBinding, "Command processed.")}},
        {.name = "a terminator counted by the plugin stays in the reply",
         .step = TScriptStep{.reply = std::string("{}\0", 3)},
         .command = command,
         .logData = false,
         .result = true,
         .reply = std::string("{}\0", 3),
         .phases = {{.phase = 1, .length = n + 1, .replyIsNull = true, .replySize = 0},
                    {.phase = 2, .length = n + 1, .replyIsNull = false, .replySize = 3}},
         .lines = {processingQuiet, Msg(kBinding, "Command processed.")}},
        {.name = "positive statuses are success",
         .step = TScriptStep{.reply = "{}", .phase1Status = 3, .phase2Status = 5},
         .command = command,
         .logData = false,
         .result = true,
         .reply = "{}",
         .phases = {{.phase = 1, .length = n + 1, .replyIsNull = true, .replySize = 0},
                    {.phase = 2, .length = n + 1, .replyIsNull = false, .replySize = 2}},
         .lines = {processingQuiet, Msg(kBinding, "Command processed.")}},
        {.name = "negative status in phase 1",
         .step = TScriptStep{.phase1Status = -1},
         .command = command,
         .logData = true,
         .result = false,
         .reply = "",
         .phases = {{.phase = 1, .length = n + 1, .replyIsNull = true, .replySize = 0}},
         .lines = {processing, Err(kBinding, "ProcessCommand: Error preparing reply!")}},
        {.name = "negative status in phase 2",
         .step = TScriptStep{.reply = "{}", .phase2Status = -7},
         .command = command,
         .logData = true,
         .result = false,
         .reply = "",
         .phases = {{.phase = 1, .length = n + 1, .replyIsNull = true, .replySize = 0},
                    {.phase = 2, .length = n + 1, .replyIsNull = false, .replySize = 2}},
         .lines = {processing, Err(kBinding, "ProcessCommand: Error receiving reply!")}},
        {.name = "exception in phase 1",
         .step = TScriptStep{.throwInPhase = 1},
         .command = command,
         .logData = true,
         .result = false,
         .reply = "",
         .phases = {{.phase = 1, .length = n + 1, .replyIsNull = true, .replySize = 0}},
         .lines = {processing, Err(kBinding, failure)}},
        {.name = "exception in phase 2, after phase 1 succeeded",
         .step = TScriptStep{.reply = "{}", .throwInPhase = 2},
         .command = command,
         .logData = true,
         .result = false,
         .reply = "",
         .phases = {{.phase = 1, .length = n + 1, .replyIsNull = true, .replySize = 0},
                    {.phase = 2, .length = n + 1, .replyIsNull = false, .replySize = 2}},
         .lines = {processing, Err(kBinding, failure)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before each case, since Phases and Commands are compared per case.
        Script().Reset();
        if (c.step) Script().Push(*c.step);
        log.Clear();
        // "stale" shows the reply is overwritten in every case, with "" after any failure.
        std::string reply = "stale";
        EXPECT_EQ(binding.ProcessCommand(c.command, reply, c.logData), c.result);
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(Phases(), c.phases);
        // The command is recorded once, even when both phases run.
        EXPECT_EQ(Script().Commands(), std::vector<std::string>{c.command});
        EXPECT_EQ(log.Lines(), c.lines);
    }
}

}  // namespace
}  // namespace nelvo::test
