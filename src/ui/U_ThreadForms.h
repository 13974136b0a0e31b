// Forms that any thread may show. Every window belongs to the main thread; a connection thread
// that needs the user hands the showing to the main thread and waits for the form to close.
//
// What keeps this free of deadlocks:
// - on the main thread nothing is queued: a form runs its own modal loop, a call runs at once;
// - the main thread never waits for a worker: workers wait on their own events;
// - program end (TScopedThreadForms::End, on the main thread, before the main thread waits for
//   the connection threads) closes every open form as refused, refuses new ones, and keeps
//   serving the main-thread calls of the workers already inside until the last one is out.
#pragma once

#include <QDialog>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace nelvo {

// True on the thread of the application object (false while there is none).
bool IsMainThread();

// Runs fn on the main thread and waits for it; an exception of fn passes to the caller. False
// when fn did not run: no TScopedThreadForms is open, or program end has begun and this thread
// was not already using the forms.
bool RunOnMainThread(const std::function<void()>& fn);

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

// A dialog whose ShowModal works from any thread. Created and freed on the main thread (see
// FreeThreadSafe); its modal result is one of the TModalResult values, mrNone (0) when the
// close box or program end closed it.
class TThreadForm : public QDialog {
    Q_OBJECT
public:
    // Main thread only.
    explicit TThreadForm(QWidget* parent = nullptr);
    ~TThreadForm() override;

    // On the main thread: the ordinary modal loop. On any other thread: the main thread shows
    // the form without modality, on top of every window, and this thread waits until it closes.
    // Returns the modal result; mrNone at once during program end.
    int ShowModal();

    // Closes with result r, then wakes the thread waiting in ShowModal.
    void done(int r) override;

protected:
    // How a form asked for from another thread appears (main thread).
    virtual void ShowFromThread();

private:
    void ShowQueued();

    TFormEvent Event_;  // the wake-up event: set when the form closes
    std::atomic<int> ModalResult_{0};
};

// Frees a form from any thread; off the main thread the freeing runs on the main thread and the
// caller waits for it.
void FreeThreadSafe(TThreadForm* form);

struct TFreeThreadSafe {
    void operator()(TThreadForm* form) const { FreeThreadSafe(form); }
};
template <class TForm>
using TThreadFormPtr = std::unique_ptr<TForm, TFreeThreadSafe>;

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
// Made on the main thread once the application object exists; one at a time.
class TScopedThreadForms {
public:
    TScopedThreadForms();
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

}  // namespace nelvo
