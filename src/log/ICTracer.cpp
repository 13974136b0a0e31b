#include "log/ICTracer.h"

#include <cstdio>

#include "platform/LogFiles.h"
#include "platform/Platform.h"
#include "tools/QxSysTools.h"

namespace nelvo {

namespace {

constexpr const char* kTraceLineBreak = "\r\n";
constexpr const char* kStampFormat = "[yyyy.mm.dd hh:nn:ss:zzz]";

}  // namespace

TICTracer::TICTracer(std::string logType, std::string id)
    : LogType_(std::move(logType)), ID_(std::move(id)), FullName_(GetLibFileName()) {
    Version_ = GetFileVersion(FullName_);
    BuildTime_ = FormatDateTime("yyyy.mm.dd hh:nn:ss", GetFileDateTime(FullName_));
    OnWriteHeader = [this](TQxLoger& sender, platform::File& stream) {
        WriteHeader(sender, stream);
    };
    OnError = [this](TQxLoger& sender, const std::exception& error) {
        WriteErrorLog(sender, error);
    };
}

void TICTracer::WriteData(const std::string& head, const std::string& body) {
    auto guard = Guard();
    if (!Active()) return;
    WriteBuffer(head);
    if (!body.empty()) {
        WriteBuffer(body);
        WriteBuffer(kTraceLineBreak);
    }
    Writer().Flush();
}

std::string TICTracer::CurrentFileName() const {
    auto guard = Guard();
    std::string name = Writer().CurFileName();
    return name.empty() ? FileName() : name;
}

// The texts are UTF-8 already, so the UTF8 flag needs no conversion here; without it the bytes
// go out as they are.
void TICTracer::WriteHeader(TQxLoger&, platform::File& stream) {
    const std::string text = GetHeaderText();
    const std::string line = FormatDateTime(kStampFormat, Now()) + "VersionInfo\\" +
                             std::to_string(text.size()) + kTraceLineBreak;
    if (!stream.Write(line) || !stream.Write(text)) throw EQxLoger(platform::LastErrorMessage());
}

std::string TICTracer::GetHeaderText() const {
    return LogType_ + ":" + kTraceLineBreak +                   //
           "  LogType:      " + LogType_ + kTraceLineBreak +    //
           "  Full name:    " + FullName_ + kTraceLineBreak +   //
           "  Version:      " + Version_ + kTraceLineBreak +    //
           "  Build time:   " + BuildTime_ + kTraceLineBreak +  //
           "  ID:           " + ID_ + kTraceLineBreak;
}

std::string TPluginICTracer::GetHeaderText() const {
    return TICTracer::GetHeaderText() +                               //
           "  Host Name:    " + GetMachineName() + kTraceLineBreak +  //
           "  OS Version:   " + GetOSVersionText() + kTraceLineBreak;
}

std::string TICTracer::ErrorLogFileName() const {
    return ExpandConfigVars(PathJoin({"%Temp%", "Nelvo", ClassName(), "Error.log"}));
}

// The log itself is what failed, so the error file is the last word; a failure here has
// nowhere left to go. The error file lives under the shared temporary folder, where another
// account may have laid a trap: it is opened under the same rule as the log, and when it is
// refused the line goes to the standard error stream instead, with the reason.
void TICTracer::WriteErrorLog(TQxLoger&, const std::exception& error) {
    try {
        const std::string path = ErrorLogFileName();
        const std::string line = FormatDateTime(kStampFormat, Now()) + "->Error write to file \"" +
                                 CurrentFileName() + "\" : " + error.what();
        auto file = platform::OpenLogFile(path, platform::File::Mode::Append);
        if (file) {
            file->Write(line + kTraceLineBreak);
            return;
        }
        if (file.Error().kind == platform::LogFileError::Kind::Refused)
            ReportToStandardError(line + " (error file \"" + path +
                                  "\" refused: " + file.Error().text + ")");
    } catch (...) {
    }
}

void ReportToStandardError(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace nelvo
