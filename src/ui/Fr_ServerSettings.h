// The frame of one listener's port on the settings page: the port, its checks before a restart,
// and a test button that tells whether the typed port is free.
#pragma once

#include <QWidget>

#include <memory>
#include <string>

#include "settings/U_HostPorts.h"
#include "settings/U_Settings.h"

namespace Ui {
class FrmServerSettings;
}

namespace nelvo {

class TFrmServerSettings : public QWidget {
    Q_OBJECT
public:
    explicit TFrmServerSettings(QWidget* parent = nullptr);
    ~TFrmServerSettings() override;

    // The listener's settings and the domains' (not owned); null unlinks. probe tests a port.
    void Link(TDaemonSettings* settings, TCommonSettings* common, TPortProbe probe);
    void SetCaption(const QString& caption);

    void LoadFromSettings();
    void StoreToSettings();
    // Puts a port into the edit (nothing stored).
    void ShowPort(std::int32_t port);
    // The checks before a restart; on failure a message box, and ValidatePort puts the current
    // port back into the edit.
    bool ValidatePort();
    bool CheckPortDomains();

private slots:
    void EOnClick();

private:
    std::unique_ptr<Ui::FrmServerSettings> Ui_;
    TDaemonSettings* Settings = nullptr;
    TCommonSettings* Common = nullptr;
    TPortProbe Probe_;
};

}  // namespace nelvo
