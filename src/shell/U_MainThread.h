// Calls, forms and message boxes that any thread may hand to the main thread, whatever toolkit
// draws the windows. Every window belongs to the main thread; a connection thread that needs the
// user hands the showing to the main thread and waits for the form to close.
//
// What keeps this free of deadlocks:
// - on the main thread nothing is queued: a form runs its own modal loop, a call runs at once;
// - the main thread never waits for a worker: workers wait on their own events;
// - program end (TScopedThreadForms::End, on the main thread, before the main thread waits for
//   the connection threads) closes every open form as refused, refuses new ones, and keeps
//   serving the main-thread calls of the workers already inside until the last one is out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "questions/U_UserQuestions.h"

namespace nelvo {

class TThreadMessageDlg;

// What the window toolkit does for the service.
class IWindowToolkit {
public:
    virtual ~IWindowToolkit() = default;
    // True on the toolkit's main thread (any thread).
    virtual bool OnMainThread() const = 0;
    // Queues call for the main thread (any thread); it runs soon, inside a dialog's loop too.
    virtual void Post(std::function<void()> call) = 0;
    // Runs what is queued and the windows' events once, without waiting (main thread).
    virtual void ServeQueued() = 0;
    // The toolkit's message box, on top of every window; the button pressed, mrNone when the box
    // was closed otherwise (main thread).
    virtual TModalResult MessageBox(const TThreadMessageDlg& dialog) = 0;
};

// True on the main thread of the open service (false while there is none).
bool IsMainThread();
// Runs fn on the main thread and waits for it; an exception of fn passes to the caller. False
// when fn did not run: no TScopedThreadForms is open, or program end has begun and this thread
// was not already using the forms.
bool RunOnMainThread(const std::function<void()>& fn);
// Queues fn for the main thread and returns at once; false when it will not run (no service, or
// program end has begun). fn must not refer to the caller's stack.
bool PostToMainThread(std::function<void()> fn);

// A manual-reset event: set once, wakes every waiter, stays set.
class TFormEvent {
public:
    void Set();
    void Wait();
    bool IsSet() const;

private:
    mutable std::mutex Lock_;
    std::condition_variable Changed_;
    bool Set_ = false;
};

// A worker's use of the main thread's forms: program end waits until every use has ended, and
// serves the main-thread calls made inside one meanwhile. A use begun on a thread that already
// holds one is always admitted, so a question that was let in can always free its form.
class TThreadFormsUse {
public:
    TThreadFormsUse();
    ~TThreadFormsUse();
    TThreadFormsUse(const TThreadFormsUse&) = delete;
    TThreadFormsUse& operator=(const TThreadFormsUse&) = delete;
    // False during program end (or with no TScopedThreadForms open): show nothing.
    bool Admitted() const { return Admitted_; }

private:
    bool Admitted_ = false;
};

// The main thread's service for forms shown from other threads, for one run of the program.
// Made on the toolkit's main thread once the toolkit is up; one at a time. The toolkit outlives it.
class TScopedThreadForms {
public:
    explicit TScopedThreadForms(IWindowToolkit& toolkit);
    ~TScopedThreadForms();  // runs End
    TScopedThreadForms(const TScopedThreadForms&) = delete;
    TScopedThreadForms& operator=(const TScopedThreadForms&) = delete;
    // Program end, on the main thread, outside any modal loop: every open form closes as refused,
    // no form or message box is shown any more, and the calls of the workers already inside are
    // served until the last one has left. Idempotent.
    void End();
};

// True once program end has begun: show nothing new.
bool ThreadFormsClosing();

// The showing half of a form that any thread may show modally; the toolkit's form class derives
// it and closes through Finish. Its modal result is one of the TModalResult values, mrNone when
// the close box or program end closed it.
class TThreadFormCore {
public:
    TThreadFormCore() = default;
    virtual ~TThreadFormCore();
    TThreadFormCore(const TThreadFormCore&) = delete;
    TThreadFormCore& operator=(const TThreadFormCore&) = delete;
    // On the main thread: the toolkit's modal loop. On any other thread: the main thread shows
    // the form without modality, on top of every window, and this thread waits until it closes.
    // Returns the modal result; mrNone at once during program end.
    int ShowModal();

protected:
    // True on the thread the form belongs to.
    virtual bool OnOwnThread() const = 0;
    // The toolkit's own modal loop; returns the result (main thread).
    virtual int ExecModal() = 0;
    // How a form asked for from another thread appears (main thread).
    virtual void ShowFromThread() = 0;
    // Closes the window with result r; its close processing ends in Finish (main thread).
    virtual void CloseWith(int r) = 0;
    // The form has closed with result r: wakes the thread waiting in ShowModal (main thread).
    void Finish(int r);

private:
    friend class TScopedThreadForms;
    void ShowQueued();
    TFormEvent Event_;  // the wake-up event: set when the form closes
    std::atomic<int> ModalResult_{0};
};

// --- message boxes ---

// A dialog run on the main thread.
class TThreadDialogBase {
public:
    virtual ~TThreadDialogBase() = default;
    virtual void Execute() = 0;
};

// The toolkit's message box.
class TThreadMessageDlg : public TThreadDialogBase {
public:
    std::string Caption;  // empty: the kind's own caption
    std::string Msg;
    TMsgDlgType DlgType = mtInformation;
    TMsgDlgButtons Buttons = mbOK;
    TModalResult Result = mrNone;

    void Execute() override;
    // From any thread: the box on the main thread, the hooks around it; the button pressed, or
    // mrNone when none could be shown (program end).
    static TModalResult Run(const std::string& caption, const std::string& msg, TMsgDlgType kind,
                            TMsgDlgButtons buttons);
};

// Runs dialog.Execute synchronously on the main thread between the before and after hooks (the
// after hook also when Execute raises; the exception then passes to the caller). False when the
// main thread no longer shows dialogs (program end): nothing ran.
bool RunThreadDialog(TThreadDialogBase& dialog);

// The two hook slots, empty by default; set and cleared on the main thread. The main window uses
// them to get out of the way of a message box and back.
using TThreadDialogHook = std::function<void()>;
void SetBeforeThreadDialog(TThreadDialogHook hook);
void SetAfterThreadDialog(TThreadDialogHook hook);

// A plain message box of the main thread (the main window's own messages): the application title
// as caption, an OK button, no hooks. Main thread only.
void ShowMessage(const std::string& msg, TMsgDlgType kind = mtInformation);

// The caption a message box of this kind has when none is given.
std::string DefaultDlgCaption(TMsgDlgType kind);

// A message box's buttons in the order they are declared, with the texts the user reads
// (Russian; the toolkits' own are English) and the result each gives (mrNone for Help).
struct TDlgButtonKind {
    TMsgDlgButtons Button;
    TModalResult Result;
    const char* Text;
};
extern const TDlgButtonKind DlgButtonKinds[12];
// The button Escape presses: Cancel, else No, else Close; 0 when none of them is shown.
TMsgDlgButtons EscapeButtonOf(TMsgDlgButtons buttons);

}  // namespace nelvo
