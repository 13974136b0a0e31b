// The host log as the other parts see it: when it writes, the exact bytes of its file, and how
// it falls silent.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

#include "log/LogTestSupport.h"
#include "log/U_LogFile.h"
#include "platform/Platform.h"
#include "support/SystemErrors.h"
#include "support/TempDir.h"

namespace nelvo::test {
namespace {

// An empty TObject subclass; its type name appears in records as "TSender(0x…)" and in "Create
// TSender".
class TSender : public TObject {};

// Scans on from just past each inserted text, so a replacement that contains `from` is never
// matched again; e.g. Replace("a{x}b{x}", "{x}", "1") gives "a1b1".
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
        text.replace(at, from.size(), to), at += to.size();
    return text;
}

// The header block as a reader expects it; the values that describe the module and the
// machine come from the functions the header names.
std::string ExpectedHeader() {
    // The module name is fetched once and feeds the name, version and build time lines.
    const std::string module = GetLibFileName();
    // The block is built before its prefix because the prefix line carries the block's byte count.
    const std::string text =
        "NelvoPluginTracer:\r\n"
        "  LogType:      NelvoPluginTracer\r\n"
        "  Full name:    " +
        module +
        "\r\n"
        "  Version:      " +
        GetFileVersion(module) +
        "\r\n"
        "  Build time:   " +
        FormatDateTime("yyyy.mm.dd hh:nn:ss", GetFileDateTime(module)) +
        "\r\n"
        "  ID:           " +
        std::to_string(platform::ProgramModuleHandle()) +
        "\r\n"
        "  Host Name:    " +
        GetMachineName() +
        "\r\n"
        "  OS Version:   " +
        GetOSVersionText() + "\r\n";
    // The file starts with kBom, then a prefix line holding kStamp, "VersionInfo\" and the block's
    // length in bytes, then the block itself.
    return std::string(kBom) + kStamp + "VersionInfo\\" + std::to_string(text.size()) + "\r\n" +
           text;
}

// Each test gets a fresh folder, with TEMP redirected into it so the error file lands under
// dir/temp. The clock is fixed so stamps and %Date% are predictable.
class HostLogTest : public ::testing::Test {
protected:
    TempDir dir;
    // Members initialise in declaration order, so `dir` must stay above this line, which reads it.
    ScopedEnv temp{"TEMP", (dir / "temp").c_str()};
    // The fixed date 2024-03-09 is what FileNameIsExpandedOnceAtConfiguration expects in
    // "host_20240309.log".
    FixedClock clock{At(2024, 3, 9, 10, 11, 12, 13)};
    TSender sender;
    const std::string ini = dir / "NelvoPlugin.ini";

    // With nullopt no settings file is written, so whatever is already at `ini` (or nothing) is
    // read. Tracer() is touched only on an enabled log.
    std::unique_ptr<TTestHostLoger> Open(const std::optional<std::string>& iniText) {
        if (iniText) WriteFile(ini, *iniText);
        auto loger = std::make_unique<TTestHostLoger>(ini);
        if (loger->IsEnabled()) loger->Tracer()->SetRetryDelay(1);
        return loger;
    }
    std::unique_ptr<TTestHostLoger> OpenLog(const std::string& logFile) {
        return Open("[Log]\r\nFileName=" + logFile + "\r\n");
    }

    // Fills in what depends on the run: the thread id and the sender's address.
    std::string Expand(const std::string& text) const {
        // Matches the text the log prints for a TObject: class name plus address in hex, at least
        // 4 digits wide.
        const std::string object =
            "TSender(0x" + IntToHex(reinterpret_cast<std::uintptr_t>(&sender), 4) + ")";
        // Expected texts use three placeholders: {obj} for the sender, {tid} for the thread id,
        // {S} for kStamp.
        return Replace(Replace(Replace(text, "{obj}", object), "{tid}",
                               IntToHex(platform::CurrentThreadId(), 4)),
                       "{S}", kStamp);
    }

    std::string ErrorLog() const { return dir / "temp/Nelvo/TPluginICTracer/Error.log"; }
    // A folder where the log file should be: every attempt to write it fails.
    std::string Unwritable() const {
        // A folder under the log's name makes every write fail. create_directories does nothing
        // when the folder exists, so calling this twice is harmless.
        std::filesystem::create_directories(dir / "occupied.log");
        return dir / "occupied.log";
    }
};

// Each record is a line ending in the body's byte count, then the body, then a blank line that the
// count leaves out. For "Value: Starting HTTP/HTTPS server...\r\n" that is 7 + 29 + 2 = 38.
TEST_F(HostLogTest, WritesHeaderAndRecordsByteForByte) {
    WriteFile(dir / "host.log", "previous run\r\n");
    auto log = OpenLog(dir / "host.log");
    ASSERT_TRUE(log->IsEnabled());

    log->Log(&sender, "Starting HTTP/HTTPS server...", llProgress);
    // A detail of several lines becomes a parameter block with each line indented by one space: 19
    // + 22 = 41. The record count is 25 + 14 + 41 = 80.
    log->Log(nullptr, "Current settings", llProgress, "HTTP port: 11741\r\nHTTPS port: 11742");
    // Three values but two names: the third value is written as "Param3".
    log->TraceStart(&sender, "rpSign", {"keySessID", "signType"}, {"{A}", "CMS", 3});
    // A date-time result is written as yyyy.mm.dd hh:nn:ss:zzz.
    log->TraceEnd(&sender, "rpSign", TVariant(At(2024, 1, 2, 3, 4, 5, 6)));
    log->LogException(nullptr, "ThttpThread.Execute", EQxPluginLoger("boom"));

    const std::string expected =
        ExpectedHeader() +
        Expand(
            "{S}[TraceID: {obj}][ThreadID: 0x{tid}][DataID: Message]"
            "[ObjectInfo: Object=\"{obj}\"]38\r\n"
            "Value: Starting HTTP/HTTPS server...\r\n"
            "\r\n"
            "{S}[ThreadID: 0x{tid}][DataID: Message][ObjectInfo: ]80\r\n"
            "Value: Current settings\r\n"
            "Params:#1\\41\r\n"
            " HTTP port: 11741\r\n"
            " HTTPS port: 11742: \r\n"
            "\r\n"
            "{S}[TraceID: {obj}][ThreadID: 0x{tid}][DataID: StartExecFunction rpSign]"
            "[ObjectInfo: Object=\"{obj}\"]59\r\n"
            "Params:#1\\45\r\n"
            " keySessID: {A}\r\n"
            " signType: CMS\r\n"
            " Param3: 3\r\n"
            "\r\n"
            "{S}[TraceID: {obj}][ThreadID: 0x{tid}][DataID: EndExecFunction rpSign]"
            "[ObjectInfo: Object=\"{obj}\"]33\r\n"
            "Result: 2024.01.02 03:04:05:006\r\n"
            "\r\n"
            "{S}[ThreadID: 0x{tid}][DataID: Error][ObjectInfo: ]60\r\n"
            "Value: ThttpThread.Execute: Exception EQxPluginLoger: boom\r\n"
            "\r\n");
    EXPECT_EQ(ReadFile(dir / "host_1.log"), expected);
    EXPECT_EQ(ReadFile(dir / "host.log"), "previous run\r\n");
    EXPECT_EQ(log->FileName(), dir / "host_1.log");
}

// Each case writes to its own file so records never mix. A record with no body carries no count
// and no blank line, as in the start, end and get-property cases.
TEST_F(HostLogTest, RecordBodies) {
    using Call = std::function<void(TTestHostLoger&, const TObject*)>;
    const struct {
        const char* name;
        Call call;
        const char* record;  // empty: nothing is written, not even a file
    } cases[] = {
        {.name = "message without detail",
         .call = [](auto& log, auto*) { log.Log(nullptr, "hello", llDetail); },
         .record =
             "{S}[ThreadID: 0x{tid}][DataID: Message][ObjectInfo: ]14\r\nValue: hello\r\n\r\n"},
        {.name = "error with sender",
         .call = [](auto& log, auto* s) { log.Log(s, "oops", llError); },
         .record =
             "{S}[TraceID: {obj}][ThreadID: 0x{tid}][DataID: Error][ObjectInfo: Object=\"{obj}\"]13"
             "\r\nValue: oops\r\n\r\n"},
        {.name = "detail of several lines",
         .call = [](auto& log,
                    auto*) { log.Log(nullptr, "Current settings", llProgress, "a\r\nb"); },
         .record = "{S}[ThreadID: 0x{tid}][DataID: Message][ObjectInfo: ]49\r\n"
                   "Value: Current settings\r\nParams:#1\\10\r\n a\r\n b: \r\n\r\n"},
        {.name = "level 4 is never written",
         .call = [](auto& log, auto* s) { log.Log(s, "hidden", llNever, "detail"); },
         .record = ""},
        {.name = "exception without context",
         .call = [](auto& log, auto*) { log.LogException(nullptr, "", EQxPluginLoger("bad")); },
         .record = "{S}[ThreadID: 0x{tid}][DataID: Error][ObjectInfo: ]38\r\n"
                   "Value: Exception EQxPluginLoger: bad\r\n\r\n"},
        {.name = "exception with context",
         .call = [](auto& log,
                    auto*) { log.LogException(nullptr, "GetMACbyIP", EQxPluginLoger("bad")); },
         .record = "{S}[ThreadID: 0x{tid}][DataID: Error][ObjectInfo: ]50\r\n"
                   "Value: GetMACbyIP: Exception EQxPluginLoger: bad\r\n\r\n"},
        {.name = "start without parameters",
         .call = [](auto& log, auto*) { log.TraceStart(nullptr, "op"); },
         .record = "{S}[ThreadID: 0x{tid}][DataID: StartExecFunction op][ObjectInfo: ]\r\n"},
        {.name = "end without result",
         .call = [](auto& log, auto* s) { log.TraceEnd(s, "op"); },
         .record = "{S}[TraceID: {obj}][ThreadID: 0x{tid}][DataID: EndExecFunction op]"
                   "[ObjectInfo: Object=\"{obj}\"]\r\n"},
        {.name = "error without message",
         .call = [](auto& log, auto*) { log.TraceError(nullptr, ""); },
         .record = "{S}[ThreadID: 0x{tid}][DataID: Error][ObjectInfo: ]\r\n"},
        {.name = "value of several lines, nested",
         .call =
             [](auto& log, auto*) {
                 // The value of several lines is nested under its name. Its count, 20, is the raw
                 // value's 18 bytes plus a closing line break, while the outer count of 40
                 // includes the indented lines (16 + 11 + 13).
                 log.TraceMessage(nullptr, "", {"Headers"}, {"Host: a\r\nOrigin: b"});
             },
         .record = "{S}[ThreadID: 0x{tid}][DataID: Message][ObjectInfo: ]54\r\n"
                   "Params:#1\\40\r\n Headers:#1\\20\r\n  Host: a\r\n  Origin: b\r\n\r\n"},
        {.name = "create with object and parameters",
         .call = [](auto& log,
                    auto* s) { log.Trace(s, TQxLogerTraceType::ttCreate, "", {"a"}, {1}); },
         .record = "{S}[TraceID: {obj}][ThreadID: 0x{tid}][DataID: Create TSender]"
                   "[ObjectInfo: Object=\"{obj}\"]20\r\nParams:#1\\7\r\n a: 1\r\n\r\n"},
        {.name = "destroy without object",
         .call = [](auto& log,
                    auto*) { log.Trace(nullptr, TQxLogerTraceType::ttDestroy, "x", {}, {}); },
         .record = "{S}[ThreadID: 0x{tid}][DataID: Destroy ][ObjectInfo: ]\r\n"},
        {.name = "set property",
         .call =
             [](auto& log, auto*) {
                 // A single unnamed value is written as a "Value:" line rather than a parameter
                 // block.
                 log.Trace(nullptr, TQxLogerTraceType::ttSetProperty, "Port", {}, {11741});
             },
         .record = "{S}[ThreadID: 0x{tid}][DataID: SetProperty Port][ObjectInfo: ]14\r\n"
                   "Value: 11741\r\n\r\n"},
        {.name = "get property without value",
         .call =
             [](auto& log, auto*) {
                 log.Trace(nullptr, TQxLogerTraceType::ttGetProperty, "Port", {}, {});
             },
         .record = "{S}[ThreadID: 0x{tid}][DataID: GetProperty Port][ObjectInfo: ]\r\n"},
    };
    // Numbers the per-case files r1.log, r2.log, …
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / ("r" + std::to_string(++n) + ".log");
        auto log = OpenLog(file);
        c.call(*log, &sender);
        const std::string record = c.record;
        // The llNever case writes nothing, and the header is not written alone either, so no file
        // appears at all.
        if (record.empty())
            EXPECT_FALSE(std::filesystem::exists(file));
        else
            EXPECT_EQ(ReadFile(file), ExpectedHeader() + Expand(record));
    }
}

TEST_F(HostLogTest, ValueTexts) {
    // Built from a settings file that may not exist; ValueText still answers.
    TTestHostLoger log(ini);
    const std::string object =
        "Object=\"TSender(0x" + IntToHex(reinterpret_cast<std::uintptr_t>(&sender), 4) + ")\"";
    EXPECT_EQ(log.ValueText(TVarRec(&sender)), object);
    EXPECT_EQ(log.ValueText(TVarRec(static_cast<const TObject*>(nullptr))), "");
    // A raw pointer is shown as "Pointer(" plus eight hex digits.
    EXPECT_EQ(log.ValueText(TVarRec(reinterpret_cast<const void*>(0x1234))), "Pointer(00001234)");
    EXPECT_EQ(log.ValueText(TVarRec(true)), "TRUE");
}

TEST_F(HostLogTest, WrongTraceTypeIsRefused) {
    EXPECT_EQ(TraceTypeToString(TQxLogerTraceType::ttDestroy), "Destroy");
    try {
        // 8 is not one of the enum's named values; the exception names the value and the function.
        TraceTypeToString(static_cast<TQxLogerTraceType>(8));
        FAIL() << "no error";
    } catch (const EQxPluginLoger& e) {
        EXPECT_STREQ(e.what(), "Wrong TraceType 8 on TraceTypeToString");
    }
}

// Every case leaves the log off. The directory check at the end shows that no log file, no
// late.log and no temp folder for an error file were made.
TEST_F(HostLogTest, SilentWithoutLogFileName) {
    const struct {
        const char* name;
        std::optional<std::string> ini;
    } cases[] = {
        {"no settings file", std::nullopt},
        {"no Log section", "[Server]\r\nIdleTime=30\r\n"},
        {"empty FileName", "[Log]\r\nFileName=\r\n"},
        {"another key", "[Log]\r\nFile=" + dir / "x.log" + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(ini);
        auto log = Open(c.ini);
        // Calls on a switched-off log return without writing or throwing.
        log->Log(&sender, "hello", llError, "detail");
        log->TraceStart(&sender, "op", {"a"}, {1});
        EXPECT_FALSE(log->IsEnabled());
        EXPECT_EQ(log->FileName(), "");

        // The settings file is consulted once per run.
        WriteFile(ini, "[Log]\r\nFileName=" + dir / "late.log" + "\r\n");
        // The new settings name a file, yet the log stays off: they are not read again.
        log->Log(&sender, "hello", llError);
        EXPECT_FALSE(log->IsEnabled());
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"NelvoPlugin.ini"});
}

// Variables in the configured name are expanded when the log is configured, not per record.
TEST_F(HostLogTest, FileNameIsExpandedOnceAtConfiguration) {
    // %Date% is expanded from the fixed clock as yyyymmdd.
    auto log = OpenLog(dir / "host_%Date%.log");
    EXPECT_EQ(log->FileName(), dir / "host_20240309.log");
    // After midnight the record still goes to the file named on the first day.
    clock.Set(At(2024, 3, 10, 0, 0, 1));
    log->Log(nullptr, "after midnight", llProgress);
    EXPECT_TRUE(std::filesystem::exists(dir / "host_20240309.log"));
    EXPECT_EQ(log->FileName(), dir / "host_20240309.log");
}

// Only one error line appears: after the first write fails for good, the log is off and the second
// call adds nothing.
TEST_F(HostLogTest, FinalFailureLeavesOneLineInTheErrorFile) {
    const std::string file = Unwritable();
    auto log = OpenLog(file);
    log->Log(nullptr, "first", llProgress);
    log->Log(nullptr, "second", llProgress);

    // The inner reason already names the file; the error line wraps it in a second "Error write to
    // file … :" prefix.
    const std::string reason = "Error write to file \"" + file + "\": " + FolderAsFileMessage();
    EXPECT_EQ(ReadFile(ErrorLog()),
              kStamp + "->Error write to file \"" + file + "\" : " + reason + "\r\n");
    EXPECT_FALSE(log->IsEnabled());
    EXPECT_EQ(log->FileName(), "");
}

TEST_F(HostLogTest, UnwritableErrorFolderIsIgnored) {
    std::filesystem::create_directory(dir / "temp");
    // Keeps the temp folder owner-only, so the only obstacle left is the file standing where the
    // Nelvo folder should be.
    std::filesystem::permissions(dir / "temp", std::filesystem::perms::owner_all);
    // A plain file here means the error folder cannot be created; the failure must still not
    // escape Log.
    WriteFile(dir / "temp/Nelvo", "a file where the error folder should be");
    auto log = OpenLog(Unwritable());
    EXPECT_NO_THROW(log->Log(nullptr, "first", llProgress));
    EXPECT_FALSE(log->IsEnabled());
}

TEST_F(HostLogTest, GlobalLogIsReplacedAndFreed) {
    WriteFile(ini, "[Log]\r\nFileName=" + dir / "global.log" + "\r\n");
    // TScopedHostLoger installs this log as the global HostLoger for the test's scope.
    const TScopedHostLoger install(std::make_unique<TTestHostLoger>(ini));
    EXPECT_TRUE(HostLoger->IsEnabled());
    HostLoger->Log(nullptr, "hello", llProgress);
    EXPECT_EQ(HostLoger->FileName(), dir / "global.log");

    // After FreeHostLoger the global HostLoger still accepts calls. It reports itself off with no
    // file name, and the file keeps only the record written before.
    FreeHostLoger();
    HostLoger->Log(nullptr, "after the end", llError);
    EXPECT_FALSE(HostLoger->IsEnabled());
    EXPECT_EQ(HostLoger->FileName(), "");
    EXPECT_EQ(ReadFile(dir / "global.log"),
              ExpectedHeader() + Expand("{S}[ThreadID: 0x{tid}][DataID: Message][ObjectInfo: ]14"
                                        "\r\nValue: hello\r\n\r\n"));
}

}  // namespace
}  // namespace nelvo::test
