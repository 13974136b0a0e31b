// Loading libraries: where they are looked for, which error is reported when none is found, and
// that freeing really unmaps them. "nelvoSearchProbe.so" is built into this program's folder.
#include "platform/Library.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <filesystem>

#include "platform/Platform.h"
#include "support/TempDir.h"

namespace nelvo::platform {
namespace {

using test::TempDir;
using test::WriteFile;

// The folder that holds the running executable, taken as the parent of ExeFilePath; the probe
// library is expected to sit there.
std::string ProgramFolder() {
    return std::filesystem::path(ExeFilePath()).parent_path().string();
}

std::string ProbePath() {
    return ProgramFolder() + "/nelvoSearchProbe.so";
}

// Asks the process's list of loaded modules rather than a DynamicLibrary object, so the tests
// below can see whether a load or a free really changed what is mapped.
bool ProbeMapped() {
    return !LoadedModulePath("nelvoSearchProbe.so").empty();
}

TEST(LibraryTest, SearchLooksInTheProgramFolderFirstAndTakesADllNameAsSo) {
    // The probe must not be mapped yet; otherwise the later FilePath check could be met by an
    // earlier mapping instead of by this search.
    ASSERT_FALSE(ProbeMapped());
    // Asking for the ".dll" name must find nelvoSearchProbe.so in the program folder, as the
    // FilePath check on the next lines shows.
    DynamicLibrary library = DynamicLibrary::LoadBySearch("nelvoSearchProbe.dll");
    ASSERT_TRUE(library.IsLoaded()) << LastLibraryError().text;
    EXPECT_EQ(library.FilePath(), ProbePath());
    // Symbol gives nullptr for a name the library does not export, so callers test the pointer
    // instead of catching an error.
    EXPECT_NE(library.Symbol("WS_ExecuteEx"), nullptr);
    EXPECT_EQ(library.Symbol("WS_NoSuchProcedure"), nullptr);
}

TEST(LibraryTest, SearchFallsBackToTheLoadersDefaultSearch) {
    // libm is not in the program folder, so success here can only come from the loader's own
    // search, and FilePath must still report an absolute file that exists rather than the bare
    // name.
    DynamicLibrary library = DynamicLibrary::LoadBySearch("libm.so.6");
    ASSERT_TRUE(library.IsLoaded()) << LastLibraryError().text;
    const std::string path = library.FilePath();
    EXPECT_TRUE(std::filesystem::path(path).is_absolute()) << path;
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(LibraryTest, SearchDoesNotLookInTheCurrentFolder) {
    TempDir dir;
    // The copy has a name that exists only in the temporary folder, so the load could succeed only
    // if the current folder were searched.
    std::filesystem::copy_file(ProbePath(), dir / "nelvoCwdProbe.so");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    DynamicLibrary library = DynamicLibrary::LoadBySearch("nelvoCwdProbe.so");
    // The old current folder comes back right after the load and before any check, so later tests
    // do not run inside the temporary folder.
    std::filesystem::current_path(previous);
    EXPECT_FALSE(library.IsLoaded());
    // A failed search is reported as fileMissing, which lets callers tell "nowhere to be found"
    // from "found but not loadable".
    EXPECT_TRUE(LastLibraryError().fileMissing);
}

TEST(LibraryTest, FailuresTellCodeAndLoaderText) {
    TempDir dir;
    WriteFile(dir / "text.so", "not a library");
    std::filesystem::create_directory(dir / "folder.so");
    const struct {
        std::string path;
        int code;
        bool fileMissing;
        const char* textHas;
    } cases[] = {
        {.path = dir / "missing.so",
         .code = ENOENT,
         .fileMissing = true,
         .textHas = "missing.so: cannot open shared object file"},
        // the Linux name is the one asked for
        {.path = dir / "missing.dll", .code = ENOENT, .fileMissing = true, .textHas = "missing.so"},
        {.path = dir / "text.so", .code = ENOEXEC, .fileMissing = false, .textHas = "text.so"},
        {.path = dir / "folder.so", .code = EISDIR, .fileMissing = false, .textHas = "folder.so"},
        // The .so exists but is broken: that says more than "missing.dll not found".
        {.path = dir / "text.dll", .code = ENOEXEC, .fileMissing = false, .textHas = "text.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // For a ".dll" path the loader is asked for the ".so" of the same stem; in the last case
        // that .so exists but is not a library, so ENOEXEC naming text.so is reported instead of
        // ENOENT.
        DynamicLibrary library = DynamicLibrary::LoadFile(c.path);
        EXPECT_FALSE(library.IsLoaded());
        const LibraryError error = LastLibraryError();
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.fileMissing, c.fileMissing);
        EXPECT_NE(error.text.find(c.textHas), std::string::npos) << error.text;
    }
}

// A file that really has the ".dll" name is loaded under that name, and FilePath reports copy.dll,
// not a ".so".
TEST(LibraryTest, ADllNameStillLoadsAFileOfExactlyThatName) {
    TempDir dir;
    std::filesystem::copy_file(ProbePath(), dir / "copy.dll");
    DynamicLibrary library = DynamicLibrary::LoadFile(dir / "copy.dll");
    ASSERT_TRUE(library.IsLoaded()) << LastLibraryError().text;
    EXPECT_EQ(library.FilePath(), dir / "copy.dll");
}

TEST(LibraryTest, RelativePathsAreReportedAbsolute) {
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(ProgramFolder());
    // The path is relative to the program folder; the current folder is then moved to "/" before
    // FilePath is read, so the reported path must be the absolute one fixed at load time.
    DynamicLibrary library = DynamicLibrary::LoadFile("./nelvoSearchProbe.so");
    // Another current folder later must not change which file the library is.
    std::filesystem::current_path("/");
    const std::string reported = library.FilePath();
    // Restored before the ASSERT, because an ASSERT failure returns at once and would leave the
    // current folder at "/".
    std::filesystem::current_path(previous);
    ASSERT_TRUE(library.IsLoaded()) << LastLibraryError().text;
    EXPECT_EQ(reported, ProbePath());
}

TEST(LibraryTest, FreeingUnmapsAndOwnershipMovesWithTheObject) {
    {
        DynamicLibrary first = DynamicLibrary::LoadFile(ProbePath());
        ASSERT_TRUE(ProbeMapped());
        // After the move only second owns the library; the probe stays mapped because the move
        // alone frees nothing.
        DynamicLibrary second = std::move(first);
        EXPECT_FALSE(first.IsLoaded());
        EXPECT_TRUE(second.IsLoaded());
        EXPECT_TRUE(ProbeMapped());
    }
    EXPECT_FALSE(ProbeMapped()) << "the destructor frees";

    DynamicLibrary library = DynamicLibrary::LoadFile(ProbePath());
    // Free reports true, and afterwards Symbol gives nullptr; a second Free on the unloaded object
    // also reports true.
    EXPECT_TRUE(library.Free());
    EXPECT_FALSE(library.IsLoaded());
    EXPECT_FALSE(ProbeMapped());
    EXPECT_EQ(library.Symbol("WS_ExecuteEx"), nullptr);
    EXPECT_TRUE(library.Free()) << "freeing twice is harmless";
}

// MoreTellingError: a not-found error loses to any other in either order; of two not-found errors
// the first is kept; of two other errors the second is kept, so (broken, other) gives "other".
TEST(LibraryTest, ALaterNotFoundNeverHidesAnEarlierError) {
    const LibraryError missing{ENOENT, "missing", true};
    const LibraryError missingLater{ENOENT, "missing later", true};
    const LibraryError broken{ENOEXEC, "broken", false};
    const LibraryError other{EISDIR, "other", false};
    EXPECT_EQ(MoreTellingError(broken, missing).text, "broken");
    EXPECT_EQ(MoreTellingError(missing, broken).text, "broken");
    EXPECT_EQ(MoreTellingError(missing, missingLater).text, "missing") << "the first place looked";
    EXPECT_EQ(MoreTellingError(broken, other).text, "other");
}

}  // namespace
}  // namespace nelvo::platform
