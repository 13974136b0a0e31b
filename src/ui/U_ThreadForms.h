// The Qt side of the main thread's service (shell/U_MainThread.h): the toolkit object that queues
// calls into the Qt loop and shows the message boxes, and the dialog class whose ShowModal works
// from any thread.
#pragma once

#include <QDialog>

#include <memory>

#include "shell/U_MainThread.h"

namespace nelvo {

// Qt for the service: made on the thread of the application object, outliving the service.
class TQtToolkit : public IWindowToolkit {
public:
    bool OnMainThread() const override;
    void Post(std::function<void()> call) override;
    void ServeQueued() override;
    TModalResult MessageBox(const TThreadMessageDlg& dialog) override;
};

// A dialog whose ShowModal works from any thread. Created and freed on the main thread (see
// FreeThreadSafe).
class TThreadForm : public QDialog, public TThreadFormCore {
    Q_OBJECT

public:
    // Main thread only.
    explicit TThreadForm(QWidget* parent = nullptr);
    ~TThreadForm() override;

    // Closes with result r, then wakes the thread waiting in ShowModal.
    void done(int r) override;

protected:
    // How a form asked for from another thread appears (main thread).
    void ShowFromThread() override;

private:
    bool OnOwnThread() const override;
    int ExecModal() override { return exec(); }
    void CloseWith(int r) override { done(r); }
};

// Frees a form from any thread; off the main thread the freeing runs on the main thread and the
// caller waits for it.
void FreeThreadSafe(TThreadForm* form);

struct TFreeThreadSafe {
    void operator()(TThreadForm* form) const { FreeThreadSafe(form); }
};
template <class TForm>
using TThreadFormPtr = std::unique_ptr<TForm, TFreeThreadSafe>;

}  // namespace nelvo
