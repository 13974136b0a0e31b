// The frame of the trusted domains on the settings page: one domain a line, saved on its own
// (only the domains are written; the listeners keep running).
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "settings/U_Settings.h"

namespace Ui {
class FrmCommonSettings;
}

namespace nelvo {

class TFrmCommonSettings : public QWidget {
    Q_OBJECT
public:
    explicit TFrmCommonSettings(QWidget* parent = nullptr);
    ~TFrmCommonSettings() override;

    // The domains' settings (not owned; null unlinks) and what saves the domains.
    void Link(TCommonSettings* settings, std::function<void()> saveDomains);

    // Memo lines := the domain text split at ";".
    void LoadFromSettings();
    // Puts a domain text into the memo (nothing stored).
    void ShowDomains(const std::string& text);
    // Domain text := the memo lines joined with ";" (quoted where needed).
    void StoreToSettings();

private slots:
    void EOnClick();

private:
    std::unique_ptr<Ui::FrmCommonSettings> Ui_;
    TCommonSettings* Settings = nullptr;
    std::function<void()> SaveDomains_;
};

}  // namespace nelvo
