#include "app/U_DesktopProgram.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <vector>

#include "log/U_LogFile.h"
#include "shell/U_MainWindowHost.h"
#include "tools/QxSysTools.h"
#include "ui/Fm_Main.h"
#include "ui/U_QtQuestions.h"
#include "ui/U_ThreadForms.h"

namespace nelvo {

namespace {

// The platform Qt falls back to when none of the asked ones can open its display. Qt ends the
// process when no platform at all can be set up; with this one last in the list it never does,
// and landing on it tells that there is no display.
constexpr char FallbackPlatform[] = "offscreen";

bool NamesPlatform(const std::string& list, const std::string& name) {
    std::size_t from = 0;
    while (from <= list.size()) {
        std::size_t end = list.find(';', from);
        if (end == std::string::npos) end = list.size();
        const std::string entry = list.substr(from, end - from);
        if (entry.substr(0, entry.find(':')) == name) return true;
        from = end + 1;
    }
    return false;
}

// What Qt says while the application object is made: kept, and shown only once it is known
// whether they matter (the reason there is no display) or not.
std::vector<std::string>* StartMessages = nullptr;

void KeepStartMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
    const std::string line = text.toStdString();
    if (type == QtFatalMsg || !StartMessages) {
        std::fputs((line + "\n").c_str(), stderr);
        if (type == QtFatalMsg) std::abort();
        return;
    }
    StartMessages->push_back(line);
}

}  // namespace

TDisplayPlatforms ChooseDisplayPlatforms(const std::function<const char*(const char*)>& getenv) {
    const auto value = [&](const char* name) {
        const char* text = getenv(name);
        return std::string(text ? text : "");
    };
    TDisplayPlatforms choice;
    // A platform the user names is taken as asked, a display-less one included.
    if (const std::string asked = value("QT_QPA_PLATFORM"); !asked.empty()) {
        choice.Platforms = asked;
        choice.CountsOffscreen = NamesPlatform(asked, FallbackPlatform);
        return choice;
    }
    // X11 first: it also serves Wayland desktops through XWayland, and its plugin comes with Qt.
    if (!value("DISPLAY").empty()) choice.Platforms = "xcb";
    if (!value("WAYLAND_DISPLAY").empty())
        choice.Platforms += std::string(choice.Platforms.empty() ? "" : ";") + "wayland";
    if (choice.Platforms.empty()) choice.Why = "neither DISPLAY nor WAYLAND_DISPLAY is set";
    return choice;
}

// Destroyed in reverse: the window, the questions, then the forms' service, then the application
// object.
struct TDesktopShell::TOpen {
    int Argc = 0;
    std::vector<std::string> ArgTexts;
    std::vector<char*> Argv;
    std::unique_ptr<QApplication> App;
    TQtToolkit Toolkit;
    std::unique_ptr<TScopedThreadForms> Forms;
    TQtUserQuestions Questions;
    std::unique_ptr<IMainWindowHost> WindowHost;
    std::unique_ptr<TFmMain> Window;
};

TDesktopShell::TDesktopShell(std::string programName) : ProgramName_(std::move(programName)) {}

TDesktopShell::~TDesktopShell() = default;

TStatus TDesktopShell::OpenDisplay() {
    if (Open_) return {};
    const TDisplayPlatforms choice =
        ChooseDisplayPlatforms([](const char* name) { return std::getenv(name); });
    if (choice.Platforms.empty()) return TFailure{choice.Why};
    auto open = std::make_unique<TOpen>();
    // Qt sees only the program name and the platform list: the program's own parameters are not
    // for it to interpret.
    const std::string platforms = choice.CountsOffscreen
                                      ? choice.Platforms
                                      : choice.Platforms + ";" + std::string(FallbackPlatform);
    open->ArgTexts = {ProgramName_, "-platform", platforms};
    for (std::string& text : open->ArgTexts) open->Argv.push_back(text.data());
    open->Argv.push_back(nullptr);
    open->Argc = static_cast<int>(open->ArgTexts.size());

    std::vector<std::string> messages;
    StartMessages = &messages;
    const QtMessageHandler former = qInstallMessageHandler(KeepStartMessage);
    open->App = std::make_unique<QApplication>(open->Argc, open->Argv.data());
    qInstallMessageHandler(former);
    StartMessages = nullptr;

    if (!choice.CountsOffscreen &&
        QGuiApplication::platformName() == QString::fromLatin1(FallbackPlatform)) {
        std::string why = "no display could be opened (tried " + choice.Platforms + ")";
        for (const std::string& message : messages)
            if (message.find("display") != std::string::npos) {
                why += ": " + message;
                break;
            }
        while (!why.empty() && (why.back() == ' ' || why.back() == '\n')) why.pop_back();
        return TFailure{why};  // open and its application object go here
    }
    for (const std::string& message : messages) std::fputs((message + "\n").c_str(), stderr);

    // The program runs on without a window: closing the last dialog must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    // No application display name: on X11 Qt appends it to every window's title, and the
    // captions already carry the program's title as the users know it.
    open->Forms = std::make_unique<TScopedThreadForms>(open->Toolkit);
    Open_ = std::move(open);
    return {};
}

IUserQuestions& TDesktopShell::Questions() {
    if (!Open_) throw Exception("TDesktopShell: the display is not open");
    return Open_->Questions;
}

void TDesktopShell::OpenMainWindow(const TDesktopRun& run) {
    if (!Open_) throw Exception("TDesktopShell: the display is not open");
    Open_->WindowHost = MakeMainWindowHost(run);
    Open_->Window = std::make_unique<TFmMain>(*Open_->WindowHost);
    ShowUpdateNotices(true);
}

void TDesktopShell::OtherInstance(const std::vector<std::string>& params) {
    if (Open_ && Open_->Window) Open_->Window->EOnOtherInstance(params);
}

// Dialogs first, so that nothing the window does at its end waits for a box; then the window's
// own end (hooks, settings links, the host stopped).
void TDesktopShell::CloseMainWindow() {
    if (!Open_ || !Open_->Window) return;
    ShowUpdateNotices(false);
    EndQuestions();
    Open_->Window.reset();
    Open_->WindowHost.reset();
}

void TDesktopShell::RunMainLoop(int pollMs, const std::function<bool()>& poll) {
    if (!Open_) throw Exception("TDesktopShell: the display is not open");
    std::exception_ptr error;
    QTimer timer;
    timer.setInterval(pollMs);
    // Nested loops (a dialog's) run the look too; ending ends them all.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        bool goOn = false;
        try {
            goOn = poll();
        } catch (...) {
            error = std::current_exception();
        }
        if (!goOn) {
            timer.stop();
            QCoreApplication::exit(0);
        }
    });
    if (!poll()) return;
    timer.start();
    QApplication::exec();
    if (error) std::rethrow_exception(error);
}

void TDesktopShell::EndQuestions() {
    if (Open_ && Open_->Forms) Open_->Forms->End();
}

}  // namespace nelvo
