#include "shell/U_MainThread.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include "tools/QxObject.h"
#include "tools/QxSysTools.h"

namespace nelvo {

namespace {

// The service's state, shared by every thread. The open flag and the use count are what program
// end waits on; the forms themselves are only touched on the main thread.
struct TServiceState {
    std::mutex Lock;
    std::condition_variable Changed;
    IWindowToolkit* Toolkit = nullptr;  // set while a TScopedThreadForms is open
    bool Closing = false;               // its End has begun
    int Uses = 0;                       // TThreadFormsUse objects alive
};

TServiceState& State() {
    static TServiceState state;
    return state;
}

IWindowToolkit* OpenToolkit() {
    TServiceState& state = State();
    std::lock_guard guard(state.Lock);
    return state.Toolkit;
}

thread_local int UseDepth = 0;  // uses held by this thread

// The forms on screen that a worker waits for or that run a modal loop (main thread only).
std::vector<TThreadFormCore*>& OpenForms() {
    static std::vector<TThreadFormCore*> forms;
    return forms;
}

void List(TThreadFormCore* form) {
    OpenForms().push_back(form);
}

void Unlist(TThreadFormCore* form) {
    auto& forms = OpenForms();
    forms.erase(std::remove(forms.begin(), forms.end(), form), forms.end());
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

// Read and written on the main thread only.
TThreadDialogHook BeforeThreadDialog;
TThreadDialogHook AfterThreadDialog;

}  // namespace

bool IsMainThread() {
    const IWindowToolkit* toolkit = OpenToolkit();
    return toolkit && toolkit->OnMainThread();
}

bool ThreadFormsClosing() {
    TServiceState& state = State();
    std::lock_guard guard(state.Lock);
    return state.Toolkit && state.Closing;
}

bool RunOnMainThread(const std::function<void()>& fn) {
    if (IsMainThread()) {
        fn();
        return true;
    }
    TThreadFormsUse use;
    if (!use.Admitted()) return false;
    // The use keeps program end serving the main thread's queue until this call has run, so the
    // call may refer to the caller's stack, and the toolkit stays while the use lives.
    auto call = std::make_shared<TMainCall>(fn);
    OpenToolkit()->Post([call] { call->Run(); });
    call->Wait();
    return true;
}

bool PostToMainThread(std::function<void()> fn) {
    TServiceState& state = State();
    std::lock_guard guard(state.Lock);
    if (!state.Toolkit || state.Closing) return false;
    state.Toolkit->Post(std::move(fn));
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
    if (state.Toolkit && (UseDepth > 0 || !state.Closing)) {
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

TScopedThreadForms::TScopedThreadForms(IWindowToolkit& toolkit) {
    if (!toolkit.OnMainThread()) throw Exception("TScopedThreadForms: not on the main thread");
    TServiceState& state = State();
    std::lock_guard guard(state.Lock);
    if (state.Toolkit) throw Exception("TScopedThreadForms: one is open already");
    state.Toolkit = &toolkit;
    state.Closing = false;
}

TScopedThreadForms::~TScopedThreadForms() {
    End();
}

void TScopedThreadForms::End() {
    TServiceState& state = State();
    IWindowToolkit* toolkit = nullptr;
    {
        std::lock_guard guard(state.Lock);
        if (!state.Toolkit || state.Closing) return;
        state.Closing = true;
        toolkit = state.Toolkit;
    }
    // Closing refuses: the waiting workers wake with no modal result.
    const std::vector<TThreadFormCore*> open = OpenForms();
    for (TThreadFormCore* form : open)
        if (std::find(OpenForms().begin(), OpenForms().end(), form) != OpenForms().end())
            form->CloseWith(mrNone);
    // The workers inside still need the main thread (a show that was queued before the end, the
    // freeing of their forms): serve them until none is left.
    for (;;) {
        toolkit->ServeQueued();
        std::unique_lock guard(state.Lock);
        if (state.Uses == 0) {
            state.Toolkit = nullptr;
            state.Closing = false;
            return;
        }
        state.Changed.wait_for(guard, std::chrono::milliseconds(10));
    }
}

// --- TThreadFormCore ---

TThreadFormCore::~TThreadFormCore() {
    Unlist(this);
    Event_.Set();
}

int TThreadFormCore::ShowModal() {
    if (OnOwnThread()) {
        if (ThreadFormsClosing()) return mrNone;
        List(this);
        const int result = ExecModal();
        Unlist(this);
        ModalResult_ = result;
        return result;
    }
    TThreadFormsUse use;
    if (!use.Admitted()) return mrNone;
    // The form stays until this thread frees it, after the wait: the queued show finds it.
    OpenToolkit()->Post([this] { ShowQueued(); });
    Event_.Wait();
    return ModalResult_;
}

void TThreadFormCore::ShowQueued() {
    if (Event_.IsSet()) return;  // closed before it could be shown
    if (ThreadFormsClosing()) {
        CloseWith(mrNone);
        return;
    }
    List(this);
    ShowFromThread();
}

void TThreadFormCore::Finish(int r) {
    ModalResult_ = r;
    Unlist(this);
    Event_.Set();
}

// --- message boxes ---

const TDlgButtonKind DlgButtonKinds[12] = {
    {mbYes, mrYes, "Да"},
    {mbNo, mrNo, "Нет"},
    {mbOK, mrOK, "ОК"},
    {mbCancel, mrCancel, "Отмена"},
    {mbAbort, mrAbort, "Прервать"},
    {mbRetry, mrRetry, "Повторить"},
    {mbIgnore, mrIgnore, "Пропустить"},
    {mbAll, mrAll, "Все"},
    {mbNoToAll, mrNoToAll, "Нет для всех"},
    {mbYesToAll, mrYesToAll, "Да для всех"},
    {mbHelp, mrNone, "Справка"},
    {mbClose, mrClose, "Закрыть"},
};

TMsgDlgButtons EscapeButtonOf(TMsgDlgButtons buttons) {
    for (const TMsgDlgButtons escape : {mbCancel, mbNo, mbClose})
        if (buttons & escape) return escape;
    return 0;
}

std::string DefaultDlgCaption(TMsgDlgType kind) {
    switch (kind) {
        case mtWarning:
            return "Предупреждение";
        case mtError:
            return "Ошибка";
        case mtInformation:
            return "Информация";
        case mtConfirmation:
            return "Подтверждение";
        case mtCustom:
            break;
    }
    return ApplicationTitle;
}

void SetBeforeThreadDialog(TThreadDialogHook hook) {
    BeforeThreadDialog = std::move(hook);
}

void SetAfterThreadDialog(TThreadDialogHook hook) {
    AfterThreadDialog = std::move(hook);
}

void TThreadMessageDlg::Execute() {
    IWindowToolkit* toolkit = OpenToolkit();
    Result = toolkit ? toolkit->MessageBox(*this) : mrNone;
}

void ShowMessage(const std::string& msg, TMsgDlgType kind) {
    TThreadMessageDlg dialog;
    dialog.Caption = ApplicationTitle;
    dialog.Msg = msg;
    dialog.DlgType = kind;
    dialog.Buttons = mbOK;
    dialog.Execute();
}

bool RunThreadDialog(TThreadDialogBase& dialog) {
    bool shown = false;
    const bool ran = RunOnMainThread([&] {
        if (ThreadFormsClosing()) return;
        shown = true;
        if (BeforeThreadDialog) BeforeThreadDialog();
        try {
            dialog.Execute();
        } catch (...) {
            if (AfterThreadDialog) AfterThreadDialog();
            throw;
        }
        if (AfterThreadDialog) AfterThreadDialog();
    });
    return ran && shown;
}

TModalResult TThreadMessageDlg::Run(const std::string& caption, const std::string& msg,
                                    TMsgDlgType kind, TMsgDlgButtons buttons) {
    TThreadMessageDlg dialog;
    dialog.Caption = caption;
    dialog.Msg = msg;
    dialog.DlgType = kind;
    dialog.Buttons = buttons;
    if (!RunThreadDialog(dialog)) return mrNone;
    return dialog.Result;
}

}  // namespace nelvo
