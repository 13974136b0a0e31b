#include "ui/U_ThreadForms.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include "log/U_LogFile.h"
#include "questions/U_UserQuestions.h"
#include "tools/QxObject.h"

namespace nelvo {

namespace {

// The service's state, shared by every thread. The open flag and the use count are what program
// end waits on; the forms themselves are only touched on the main thread.
struct TServiceState {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Open = false;     // a TScopedThreadForms exists and has not ended
    bool Closing = false;  // its End has begun
    int Uses = 0;          // TThreadFormsUse objects alive
};

TServiceState& State() {
    static TServiceState state;
    return state;
}

thread_local int UseDepth = 0;  // uses held by this thread

// The forms on screen that a worker waits for or that run a modal loop (main thread only).
std::vector<QPointer<TThreadForm>>& OpenForms() {
    static std::vector<QPointer<TThreadForm>> forms;
    return forms;
}

void Unlist(TThreadForm* form) {
    auto& forms = OpenForms();
    forms.erase(std::remove_if(forms.begin(), forms.end(),
                               [form](const QPointer<TThreadForm>& f) { return !f || f == form; }),
                forms.end());
}

// One call handed to the main thread. Everything the two threads share passes this lock.
class TMainCall {
public:
    explicit TMainCall(const std::function<void()>& fn) {
        std::lock_guard guard(Lock_);
        Fn_ = &fn;
    }
    void Run() {
        const std::function<void()>* fn;
        {
            std::lock_guard guard(Lock_);
            fn = Fn_;
        }
        std::exception_ptr error;
        try {
            (*fn)();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard guard(Lock_);
        Error_ = std::move(error);  // the main thread keeps no share of it
        Done_ = true;
        Changed_.notify_all();
    }
    // The caller's side: waits for the call and passes its exception on. The exception is taken
    // out under the lock, so the caller holds its only reference and frees it on its own thread.
    void Wait() {
        std::exception_ptr error;
        {
            std::unique_lock guard(Lock_);
            Changed_.wait(guard, [this] { return Done_; });
            error = std::move(Error_);
            Error_ = nullptr;
        }
        if (error) std::rethrow_exception(error);
    }

private:
    std::mutex Lock_;
    std::condition_variable Changed_;
    const std::function<void()>* Fn_ = nullptr;
    std::exception_ptr Error_;
    bool Done_ = false;
};

}  // namespace

bool IsMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool ThreadFormsClosing() {
    TServiceState& state = State();
    std::lock_guard guard(state.Lock);
    return state.Open && state.Closing;
}

bool RunOnMainThread(const std::function<void()>& fn) {
    if (IsMainThread()) {
        fn();
        return true;
    }
    TThreadFormsUse use;
    if (!use.Admitted()) return false;
    // The use keeps program end serving the main thread's queue until this call has run, so the
    // call may refer to the caller's stack.
    auto call = std::make_shared<TMainCall>(fn);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [call] { call->Run(); }, Qt::QueuedConnection);
    call->Wait();
    return true;
}

// --- TFormEvent ---

void TFormEvent::Set() {
    std::lock_guard guard(Lock_);
    Set_ = true;
    Changed_.notify_all();
}

void TFormEvent::Wait() {
    std::unique_lock guard(Lock_);
    Changed_.wait(guard, [this] { return Set_; });
}

bool TFormEvent::IsSet() const {
    std::lock_guard guard(Lock_);
    return Set_;
}

// --- TThreadFormsUse ---

TThreadFormsUse::TThreadFormsUse() {
    TServiceState& state = State();
    std::lock_guard guard(state.Lock);
    // A thread already inside may finish what it began (free its form) even when end has begun.
    if (state.Open && (UseDepth > 0 || !state.Closing)) {
        ++state.Uses;
        ++UseDepth;
        Admitted_ = true;
    }
}

TThreadFormsUse::~TThreadFormsUse() {
    if (!Admitted_) return;
    TServiceState& state = State();
    std::lock_guard guard(state.Lock);
    --state.Uses;
    --UseDepth;
    state.Changed.notify_all();
}

// --- TScopedThreadForms ---

TScopedThreadForms::TScopedThreadForms() {
    if (!IsMainThread()) throw Exception("TScopedThreadForms: not on the main thread");
    TServiceState& state = State();
    std::lock_guard guard(state.Lock);
    if (state.Open) throw Exception("TScopedThreadForms: one is open already");
    state.Open = true;
    state.Closing = false;
}

TScopedThreadForms::~TScopedThreadForms() {
    End();
}

void TScopedThreadForms::End() {
    TServiceState& state = State();
    {
        std::lock_guard guard(state.Lock);
        if (!state.Open || state.Closing) return;
        state.Closing = true;
    }
    // Closing refuses: the waiting workers wake with no modal result.
    const std::vector<QPointer<TThreadForm>> open = OpenForms();
    for (const QPointer<TThreadForm>& form : open)
        if (form) form->done(mrNone);
    // The workers inside still need the main thread (a show that was queued before the end, the
    // freeing of their forms): serve them until none is left.
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::unique_lock guard(state.Lock);
        if (state.Uses == 0) {
            state.Open = false;
            state.Closing = false;
            return;
        }
        state.Changed.wait_for(guard, std::chrono::milliseconds(10));
    }
}

// --- TThreadForm ---

TThreadForm::TThreadForm(QWidget* parent) : QDialog(parent) {
    if (!IsMainThread()) throw Exception("TThreadForm: a form is made on the main thread");
}

TThreadForm::~TThreadForm() {
    Unlist(this);
    Event_.Set();
}

int TThreadForm::ShowModal() {
    if (IsMainThread()) {
        if (ThreadFormsClosing()) return mrNone;
        OpenForms().emplace_back(this);
        const int result = exec();
        Unlist(this);
        ModalResult_ = result;
        return result;
    }
    TThreadFormsUse use;
    if (!use.Admitted()) return mrNone;
    QMetaObject::invokeMethod(
        this, [this] { ShowQueued(); }, Qt::QueuedConnection);
    Event_.Wait();
    return ModalResult_;
}

void TThreadForm::ShowQueued() {
    if (Event_.IsSet()) return;  // closed before it could be shown
    if (ThreadFormsClosing()) {
        done(mrNone);
        return;
    }
    OpenForms().emplace_back(this);
    ShowFromThread();
}

void TThreadForm::ShowFromThread() {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    show();
    raise();
    activateWindow();
}

void TThreadForm::done(int r) {
    QDialog::done(r);
    ModalResult_ = r;
    Unlist(this);
    Event_.Set();
}

// --- freeing ---

void FreeThreadSafe(TThreadForm* form) {
    if (!form) return;
    if (IsMainThread()) {
        delete form;
        return;
    }
    try {
        if (RunOnMainThread([form] { delete form; })) return;
    } catch (...) {
    }
    // Only a thread that never took a use gets here during program end; the main thread frees
    // the form when it next runs its queue.
    HostLoger->Log(nullptr, "FreeThreadSafe: the main thread no longer serves forms, freed later",
                   llWarning);
    form->deleteLater();
}

}  // namespace nelvo
