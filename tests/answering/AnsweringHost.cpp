// The real program with its questions answered from a script, for the black-box tests of a build
// that has no windows to answer in (the Windows build runs headless for now). Everything but the
// desktop is the program's own: the same run, host, routes, plugin and settings. The answers come
// from NELVO_E2E_ANSWERS, one word per question in the order they are asked ("yes" or "no"; the
// last word stands for every question after it; none at all refuses), and each question is
// printed on standard output as it is asked. It is a test program only: nothing installs it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/U_PluginHost.h"
#include "app/U_Program.h"

namespace nelvo {
namespace {

class TAnsweringQuestions : public IUserQuestions {
public:
    TAnsweringQuestions() {
        const char* script = std::getenv("NELVO_E2E_ANSWERS");
        std::istringstream words(script ? script : "");
        for (std::string word; words >> word;) Answers_.push_back(word == "yes");
    }

    bool ConfirmInitKey(const TKeyCertInfo& cert, const std::string& page) override {
        return Answer("initkey " + cert.Owner + " for " + page);
    }
    bool ConfirmSign(const TKeyCertInfo& cert, const std::string& page, int count) override {
        return Answer("sign " + std::to_string(count) + " with " + cert.Owner + " for " + page);
    }
    bool ConfirmSignPreInit(const TKeyCertInfo& cert, const std::string& page, int count) override {
        return Answer("signpreinit " + std::to_string(count) + " with " + cert.Owner + " for " +
                      page);
    }
    bool ConfirmGenerateKey(const std::string& origin, const std::string&) override {
        return Answer("generatekey for " + origin);
    }
    TModalResult MessageDlg(const std::string& caption, const std::string& msg, TMsgDlgType,
                            TMsgDlgButtons) override {
        Said("message " + caption + ": " + msg);
        return mrNone;
    }

private:
    bool Answer(const std::string& question) {
        std::lock_guard lock(Lock_);
        const bool yes = Answers_.empty()          ? false
                         : Next_ < Answers_.size() ? Answers_[Next_]
                                                   : Answers_.back();
        ++Next_;
        std::printf("asked: %s -> %s\n", question.c_str(), yes ? "yes" : "no");
        std::fflush(stdout);
        return yes;
    }
    void Said(const std::string& text) {
        std::lock_guard lock(Lock_);
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }

    std::mutex Lock_;
    std::vector<bool> Answers_;
    std::size_t Next_ = 0;
};

// The desktop's part of a run without a desktop: the start sequence as the main window runs it,
// the loop as a plain wait, and "exit" from a later start.
class TAnsweringShell : public IProgramShell {
public:
    TStatus OpenDisplay() override { return {}; }
    IUserQuestions& Questions() override { return Questions_; }
    void OpenMainWindow(const TDesktopRun& run) override {
        Run_ = run;
        RunStartSteps(*run.Host, [](const TStartStepResult& step) {
            if (!step.Ok) std::fprintf(stderr, "nelvo-host: %s (see the log)\n", step.Failure);
        });
        if (run.Host->IsRunning()) run.Host->SaveSettings();
        run.Started();
    }
    void OtherInstance(const std::vector<std::string>& params) override {
        if (!params.empty() && params.front() == "exit") Run_.RequestEnd();
    }
    // Called once more as the run's scope ends, after the host is gone.
    void CloseMainWindow() override {
        if (Run_.Host) std::exchange(Run_.Host, nullptr)->Stop();
    }
    void RunMainLoop(int pollMs, const std::function<bool()>& poll) override {
        while (poll()) std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    void EndQuestions() override {}

private:
    TAnsweringQuestions Questions_;
    TDesktopRun Run_;
};

}  // namespace
}  // namespace nelvo

int main(int argc, char** argv) {
    nelvo::TAnsweringShell shell;
    return nelvo::RunProgram(argc, argv, &shell);
}
