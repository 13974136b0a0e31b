// The frame of the trusted domains on the settings page: one domain a line, and a button that
// saves them on their own (see TMainWindowModel::SaveDomains).
#pragma once

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

namespace Ui {
class FrmCommonSettings;
}

namespace nelvo {

class TFrmCommonSettings : public QWidget {
    Q_OBJECT
public:
    explicit TFrmCommonSettings(QWidget* parent = nullptr);
    ~TFrmCommonSettings() override;

    // The memo's lines, each without the white space around it.
    std::vector<std::string> Lines() const;
    void ShowLines(const std::vector<std::string>& lines);

signals:
    void SaveClicked();

private:
    std::unique_ptr<Ui::FrmCommonSettings> Ui_;
};

}  // namespace nelvo
