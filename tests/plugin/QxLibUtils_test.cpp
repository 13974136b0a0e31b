// The library manager: where it looks, what it reports, how holders share a library, and that
// slots are emptied exactly when the library goes.
#include "plugin/QxLibUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/Platform.h"
#include "plugin/PluginTestSupport.h"
#include "support/TempDir.h"

namespace nelvo::test {
namespace {

// Tests of the shared library manager: where LoadLibraryProcs looks for a library, what it reports
// through the OnError and OnMessage callbacks, and how holds and slots behave. Each call that
// loads a library adds a hold, even when binding fails, and each UnloadLibrary drops one. Only the
// last release unloads the module, reports it and nulls every recorded slot not removed by
// ForgetProcPoints. Report records one callback so lists compare exactly, and the fixture routes
// both callbacks into reports and starts with no search paths.
struct Report {
    bool error = false;
    const TObject* sender = nullptr;
    std::string message;
    std::string detail;
    bool operator==(const Report&) const = default;
};

// Prints a Report so a failed comparison shows its fields.
std::ostream& operator<<(std::ostream& out, const Report& r) {
    return out << "{" << (r.error ? "error" : "message") << ", \"" << r.message << "\", \""
               << r.detail << "\"}";
}

// A non-null marker: a slot that still holds it after a call was not written by that call.
void* const Sentinel = reinterpret_cast<void*>(0x5a5a);

// The loader's words for a file under the plugin's name in the folder that is no library, and
// for a name that names no file.
std::string BrokenLibraryDetail(const std::string& folder) {
    const std::string file = folder + platform::PathDelim + kPluginFileName;
#ifdef _WIN32
    // ERROR_BAD_EXE_FORMAT, whose text holds an insert for the file that must not be shown raw.
    std::string text = platform::ErrorMessage(193);
    // Only the first "%1" is replaced.
    if (const std::size_t insert = text.find("%1"); insert != std::string::npos)
        text.replace(insert, 2, "the file");
    return "(193) " + file + ": " + text;
#else
    return "(8) " + file + ": file too short";
#endif
}

std::string InvalidNameDetail() {
#ifdef _WIN32
    return "(87) " + platform::ErrorMessage(87);  // ERROR_INVALID_PARAMETER
#else
    return "(22) Invalid argument";
#endif
}

class LibManagerTest : public ::testing::Test {
protected:
    // LibManager() returns one shared manager, so callbacks and holds set by a test must be undone
    // in TearDown before the next test.
    TQxLibManager& manager = LibManager();
    std::vector<Report> reports;
    TempDir dir;
    // The manager's own search paths are emptied for each test.
    ScopedSearchPaths noPaths{{}};

    void SetUp() override {
        manager.SetOnError(
            [this](const TObject* sender, const std::string& msg, const std::string& detail) {
                reports.push_back({true, sender, msg, detail});
            });
        manager.SetOnMessage(
            [this](const TObject* sender, const std::string& msg, const std::string& detail) {
                reports.push_back({false, sender, msg, detail});
            });
    }
    void TearDown() override {
        manager.SetOnError({});
        manager.SetOnMessage({});
        // Releases the plugin library after each test, whether or not the test released it itself.
        ReleasePluginLibrary();
    }

    Report Message(const std::string& msg, const std::string& detail = {}) const {
        return {false, &manager, msg, detail};
    }
    Report Error(const std::string& msg, const std::string& detail = {}) const {
        return {true, &manager, msg, detail};
    }
    // The name given to the loader: registration keeps it as LibName, while FullPath is the
    // resolved file.
    static std::string Scripted() { return PluginFolder("scripted") + "/npNelvoPluginZRB.dll"; }
};

TEST_F(LibManagerTest, LoadsBindsAndReportsWithTheManagerAsSender) {
    void* init = Sentinel;
    void* execute = Sentinel;
    // Both slots get the export addresses, and the load is reported once as a message with the
    // resolved path as detail.
    ASSERT_TRUE(LoadLibraryProcs(Scripted(), nullptr, {"WS_Initialize", "WS_ExecuteEx"},
                                 {&init, &execute}));
    EXPECT_EQ(reports, std::vector<Report>{Message("Library loaded: npNelvoPluginZRB.dll",
                                                   PluginFile("scripted"))});

    const TQxDynLibrary* library = FindLibrary("npNelvoPluginZRB.dll");
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library->LibName(), Scripted());
    EXPECT_EQ(library->FullPath(), PluginFile("scripted"));
    // A single load holds the library once.
    EXPECT_EQ(library->RefCount(), 1);
    EXPECT_EQ(init, library->ProcAddress("WS_Initialize"));
    EXPECT_EQ(execute, library->ProcAddress("WS_ExecuteEx"));
    EXPECT_NE(init, nullptr);

    // Look-up is by file name, exactly.
    EXPECT_EQ(FindLibrary("/elsewhere/npNelvoPluginZRB.dll"), library);
    // Look-up compares only the file-name part, case-sensitively: another folder matches, another
    // case or extension does not.
    EXPECT_EQ(FindLibrary("npnelvopluginzrb.dll"), nullptr);
    EXPECT_EQ(FindLibrary("npNelvoPluginZRB.so"), nullptr);

    // The slots live on this stack: release while they exist, and see them emptied.
    EXPECT_TRUE(UnloadLibrary(Scripted()));
    EXPECT_EQ(init, nullptr);
    EXPECT_EQ(execute, nullptr);
}

TEST_F(LibManagerTest, WhereALibraryIsLookedFor) {
    ScopedEnv folder("NELVO_TEST_PLUGIN_DIR", PluginFolder("scripted").c_str());
    const TPathList none;
    // dir holds no plugin, so the search passes it and stops at the second folder, never reaching
    // the third.
    const TPathList inOrder = {dir.Path(), PluginFolder("without_ws_shutdown"),
                               PluginFolder("scripted")};
    const TPathList scripted = {PluginFolder("scripted")};
    const struct {
        const char* name;
        std::string libName;
        const TPathList* paths;  // nullptr: the manager's own
        TPathList managerPaths;
        std::string fullPath;  // empty: not found
    } cases[] = {
        {.name = "search paths in order, first hit wins",
         .libName = "npNelvoPluginZRB.dll",
         .paths = &inOrder,
         .managerPaths = {},
         .fullPath = PluginFile("without_ws_shutdown")},
        {.name = "no list given: the manager's own",
         .libName = "npNelvoPluginZRB.dll",
         .paths = nullptr,
         .managerPaths = scripted,
         .fullPath = PluginFile("scripted")},
        {.name = "an empty list given is used as it is",
         .libName = "npNelvoPluginZRB.dll",
         .paths = &none,
         .managerPaths = scripted,
         .fullPath = ""},
        {.name = "a folder part is used exactly, never the search paths",
         .libName = dir / "npNelvoPluginZRB.dll",
         .paths = &scripted,
         .managerPaths = scripted,
         .fullPath = ""},
        {.name = "environment references are expanded",
         .libName = "%NELVO_TEST_PLUGIN_DIR%/npNelvoPluginZRB.dll",
         .paths = &none,
         .managerPaths = {},
         .fullPath = PluginFile("scripted")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The manager's paths are set for this case and restored when it ends.
        ScopedSearchPaths paths(c.managerPaths);
        const bool loaded = LoadLibraryProcs(c.libName, c.paths, {}, {});
        // A load succeeds exactly when a path is expected, and LibraryPath returns that path or
        // empty.
        EXPECT_EQ(loaded, !c.fullPath.empty());
        EXPECT_EQ(manager.LibraryPath("npNelvoPluginZRB.dll"), c.fullPath);
        ReleasePluginLibrary();
    }
    // The expanded name is the one kept.
    ASSERT_TRUE(LoadLibraryProcs("%NELVO_TEST_PLUGIN_DIR%/npNelvoPluginZRB.dll", &none, {}, {}));
    // The kept LibName is the expanded path, not the text with the variable reference.
    EXPECT_EQ(FindLibrary(PluginLibName)->LibName(), Scripted());
}

TEST_F(LibManagerTest, TheSystemSearchComesLast) {
#ifdef _WIN32
    const std::string system = "msvcrt.dll";
#else
    const std::string system = "libm.so.6";
#endif
    // A name found in no listed folder falls to the system search; the null slot entry is skipped,
    // so nothing is stored.
    ASSERT_TRUE(LoadLibraryProcs(system, nullptr, {"cos"}, {nullptr}));
    const std::string path = manager.LibraryPath(system);
    // The reported path is absolute even though the library was named bare.
    EXPECT_TRUE(std::filesystem::path(path).is_absolute()) << path;
    EXPECT_TRUE(UnloadLibrary(system));
    // Unloading reports the name as given, with no detail.
    EXPECT_EQ(reports.back(), Message("Unloaded library " + system));
}

TEST_F(LibManagerTest, LoadFailuresAreReportedWithTheSystemError) {
    // A file under the plugin's name holding plain text: found, but not loadable.
    std::filesystem::create_directory(dir / "broken");
    test::WriteFile(dir / "broken" + platform::PathDelim + kPluginFileName, "not a library");
    const TPathList empty = {dir.Path()};
    const TPathList brokenFirst = {dir / "broken", dir.Path()};
    // When nothing is found, the first place looked is named. A file that exists but fails to load
    // is named instead, even if later folders miss. An empty file name, alone or after a folder,
    // first reports "Empty library name!" and then the load failure with the system's
    // invalid-argument detail.
    const struct {
        const char* name;
        std::string libName;
        TPathList paths;
        std::vector<Report> expected;
    } cases[] = {
        {.name = "nowhere: the first place looked is named",
         .libName = "npNelvoPluginZRB.dll",
         .paths = empty,
         .expected = {Error("Failed to load library npNelvoPluginZRB.dll",
                            MissingLibraryDetail(dir.Path()))}},
        {.name = "a file found but unusable outranks later misses",
         .libName = "npNelvoPluginZRB.dll",
         .paths = brokenFirst,
         .expected = {Error("Failed to load library npNelvoPluginZRB.dll",
                            BrokenLibraryDetail(dir / "broken"))}},
        {.name = "empty name",
         .libName = "",
         .paths = empty,
         .expected = {Error("Empty library name!"),
                      Error("Failed to load library ", InvalidNameDetail())}},
        {.name = "folder without a file name",
         .libName = dir.Path() + "/",
         .paths = empty,
         .expected = {Error("Empty library name!"),
                      Error("Failed to load library " + dir.Path() + "/", InvalidNameDetail())}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        EXPECT_FALSE(LoadLibraryProcs(c.libName, &c.paths, {"WS_Initialize"}, {nullptr}));
        EXPECT_EQ(reports, c.expected);
        // A failed load registers nothing under that name.
        EXPECT_EQ(FindLibrary(c.libName), nullptr);
    }
}

TEST_F(LibManagerTest, BindFailuresKeepTheHoldAndWhatResolved) {
    void* slots[3] = {Sentinel, Sentinel, Sentinel};
    // A missing procedure fails the call, yet the other slots are still written and the missing
    // one is nulled.
    EXPECT_FALSE(LoadLibraryProcs(Scripted(), nullptr,
                                  {"WS_Initialize", "WS_NoSuchProcedure", "WS_Shutdown"},
                                  {&slots[0], &slots[1], &slots[2]}));
    EXPECT_EQ(reports.back(), Error("Failed to load procedures from npNelvoPluginZRB.dll"));
    EXPECT_NE(slots[0], nullptr);
    EXPECT_EQ(slots[1], nullptr);
    EXPECT_NE(slots[2], nullptr);
    EXPECT_NE(slots[0], Sentinel);

    reports.clear();
    void* one = Sentinel;
    // Two names with one slot: the count mismatch is reported before the general failure, and no
    // slot is written.
    EXPECT_FALSE(LoadLibraryProcs(Scripted(), nullptr, {"WS_Initialize", "WS_Shutdown"}, {&one}));
    EXPECT_EQ(reports, (std::vector<Report>{
                           Error("npNelvoPluginZRB.dll: Names and procedures count do not match!"),
                           Error("Failed to load procedures from npNelvoPluginZRB.dll")}));
    EXPECT_EQ(one, Sentinel) << "a mismatch touches no slot";

    reports.clear();
    // With no names, binding succeeds trivially.
    EXPECT_TRUE(LoadLibraryProcs(Scripted(), nullptr, {}, {})) << "nothing to bind";
    void* only = Sentinel;
    // A null entry in the slot list skips that name without counting as a failure.
    EXPECT_TRUE(
        LoadLibraryProcs(Scripted(), nullptr, {"WS_Initialize", "WS_Shutdown"}, {&only, nullptr}))
        << "an empty slot entry is skipped";
    EXPECT_NE(only, Sentinel);
    EXPECT_EQ(reports, std::vector<Report>{});
    // All four calls, the two failed binds included, added a hold.
    EXPECT_EQ(FindLibrary(PluginLibName)->RefCount(), 4) << "every call holds, failed or not";

    // The slot array of the failed bind was registered too: the last release empties it.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(UnloadLibrary(PluginLibName));
    EXPECT_EQ(slots[0], nullptr);
    EXPECT_EQ(slots[2], nullptr);
    EXPECT_EQ(only, nullptr);
}

TEST_F(LibManagerTest, TheLastOfTwoHoldersUnloadsAndEmptiesBoth) {
    void* first[2] = {};
    void* second[2] = {};
    const TProcNames names = {"WS_ExecuteEx", "WS_Shutdown"};
    ASSERT_TRUE(LoadLibraryProcs(Scripted(), nullptr, names, {&first[0], &first[1]}));
    const TPathList none;
    // Once registered, the bare file name finds the library through an empty search list and adds
    // a second hold.
    ASSERT_TRUE(LoadLibraryProcs("npNelvoPluginZRB.dll", &none, names, {&second[0], &second[1]}))
        << "registered by file name: no search needed";
    EXPECT_EQ(FindLibrary(PluginLibName)->RefCount(), 2);
    reports.clear();

    // Dropping one of two holds leaves the module mapped, the slots intact and nothing reported.
    EXPECT_TRUE(UnloadLibrary(PluginLibName));
    EXPECT_TRUE(PluginMapped());
    EXPECT_NE(first[0], nullptr);
    EXPECT_NE(second[1], nullptr);
    EXPECT_EQ(reports, std::vector<Report>{});

    // The last hold goes by file name from any folder: one message, the registration gone, the
    // module unmapped and all four slots nulled.
    EXPECT_TRUE(UnloadLibrary("/any/folder/npNelvoPluginZRB.dll"));
    EXPECT_EQ(reports, std::vector<Report>{Message("Unloaded library npNelvoPluginZRB.dll")});
    EXPECT_EQ(FindLibrary(PluginLibName), nullptr);
    EXPECT_FALSE(PluginMapped()) << "the module is really gone";
    for (void* slot : {first[0], first[1], second[0], second[1]}) EXPECT_EQ(slot, nullptr);

    reports.clear();
    // With nothing registered, unloading returns false and reports nothing.
    EXPECT_FALSE(UnloadLibrary(PluginLibName));
    EXPECT_EQ(reports, std::vector<Report>{}) << "an unknown name is no report";
}

TEST_F(LibManagerTest, ForgottenSlotsAreNotWrittenOnUnload) {
    void* kept = nullptr;
    void* forgotten = nullptr;
    ASSERT_TRUE(LoadLibraryProcs(Scripted(), nullptr, {"WS_Initialize"}, {&kept}));
    ASSERT_TRUE(LoadLibraryProcs(Scripted(), nullptr, {"WS_Initialize"}, {&forgotten}));
    // Removed from the registrations, this slot is never written on unload, while the kept one is
    // still nulled by the last release.
    manager.ForgetProcPoints({&forgotten});
    forgotten = Sentinel;  // stands for memory that belongs to someone else by now
    // Two unloads to match the two loads.
    UnloadLibrary(PluginLibName);
    UnloadLibrary(PluginLibName);
    EXPECT_EQ(kept, nullptr);
    EXPECT_EQ(forgotten, Sentinel);
}

TEST_F(LibManagerTest, HoldsFromManyThreadsAddUp) {
    // The callbacks are detached, so no thread writes into reports during the run.
    manager.SetOnError({});
    manager.SetOnMessage({});
    constexpr int kThreads = 4, kRounds = 40;
    std::atomic<int> failures{0};
    // The slots outlive the threads: a library freed by another thread empties them.
    void* slots[kThreads] = {};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&failures, &slot = slots[t]] {
                for (int i = 0; i < kRounds; ++i) {
                    // A null slot after a successful load also counts as a failure.
                    if (!LoadLibraryProcs(Scripted(), nullptr, {"WS_ExecuteEx"}, {&slot}) || !slot)
                        ++failures;
                    if (!UnloadLibrary(PluginLibName)) ++failures;
                }
            });
    }
    // The jthreads joined at the end of the block, so every hold has been dropped and the library
    // is no longer registered.
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(FindLibrary(PluginLibName), nullptr);
}

}  // namespace
}  // namespace nelvo::test
