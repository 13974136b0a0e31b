/*
 * Binds the main-thread service to Qt. The main thread is the application object's thread, and
 * calls are queued through that object's event queue. Message boxes are shown with QtMessageBox.
 * TThreadForm refuses to be built on any other thread and reports its result from done.
 * FreeThreadSafe deletes forms on the main thread.
 */
#include "ui/U_ThreadForms.h"

#include <QCoreApplication>
#include <QThread>

#include "log/U_LogFile.h"
#include "tools/QxObject.h"
#include "ui/U_ThreadDialogs.h"

namespace nelvo {

namespace {

bool OnApplicationThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    // Returns false before the application object exists and after it is gone, so during those
    // times no thread counts as the main thread.
    return app && QThread::currentThread() == app->thread();
}

}  // namespace

// --- TQtToolkit ---

bool TQtToolkit::OnMainThread() const {
    return OnApplicationThread();
}

void TQtToolkit::Post(std::function<void()> call) {
    // The call is queued even when made on the main thread, so it always runs later from the event
    // loop and never inside the caller.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(call), Qt::QueuedConnection);
}

void TQtToolkit::ServeQueued() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

TModalResult TQtToolkit::MessageBox(const TThreadMessageDlg& dialog) {
    return QtMessageBox(dialog);
}

// --- TThreadForm ---

TThreadForm::TThreadForm(QWidget* parent) : QDialog(parent) {
    if (!OnApplicationThread()) throw Exception("TThreadForm: a form is made on the main thread");
}

TThreadForm::~TThreadForm() = default;

bool TThreadForm::OnOwnThread() const {
    return QThread::currentThread() == thread();
}

void TThreadForm::ShowFromThread() {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    show();
    raise();
    activateWindow();
}

void TThreadForm::done(int r) {
    QDialog::done(r);
    // QDialog::done runs first, so the dialog is hidden and its result is set before Finish passes
    // r on.
    Finish(r);
}

// --- freeing ---

void FreeThreadSafe(TThreadForm* form) {
    if (!form) return;
    if (OnApplicationThread()) {
        delete form;
        return;
    }
    try {
        // When the main thread runs the delete, the caller returns; any other outcome, including
        // an exception, falls through to deleteLater.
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
