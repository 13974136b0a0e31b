// The frame of one listener's port on the settings page: the port as typed and a test button
// (the checks themselves are the main window's, see TMainWindowModel).
#pragma once

#include <QWidget>

#include <memory>
#include <string>

namespace Ui {
class FrmServerSettings;
}

namespace nelvo {

class TFrmServerSettings : public QWidget {
    Q_OBJECT
public:
    explicit TFrmServerSettings(QWidget* parent = nullptr);
    ~TFrmServerSettings() override;

    void SetCaption(const QString& caption);
    std::string PortText() const;
    // Puts a port into the edit (nothing stored).
    void ShowPortText(const std::string& text);
    void ShowTestButton(bool shown);

signals:
    // The test button: tell whether the typed port is free.
    void TestClicked();

private:
    std::unique_ptr<Ui::FrmServerSettings> Ui_;
};

}  // namespace nelvo
