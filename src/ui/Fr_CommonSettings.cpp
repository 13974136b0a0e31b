/*
 * Wires the frame's generated form to its owner: a click on the save button is forwarded as
 * SaveClicked, and the domain memo is read and filled as one string per line.
 */
#include "ui/Fr_CommonSettings.h"

#include "ui_Fr_CommonSettings.h"

namespace nelvo {

TFrmCommonSettings::TFrmCommonSettings(QWidget* parent)
    : QWidget(parent), Ui_(std::make_unique<Ui::FrmCommonSettings>()) {
    Ui_->setupUi(this);
    connect(Ui_->btn_Save, &QPushButton::clicked, this, &TFrmCommonSettings::SaveClicked);
}

TFrmCommonSettings::~TFrmCommonSettings() = default;

// Splitting on '\n' keeps empty lines as empty strings, so an empty memo gives one empty string
// and not an empty vector; trimmed() also drops a trailing '\r'.
std::vector<std::string> TFrmCommonSettings::Lines() const {
    std::vector<std::string> lines;
    for (const QString& line : Ui_->memo_Domains->toPlainText().split(QLatin1Char('\n')))
        lines.push_back(line.trimmed().toStdString());
    return lines;
}

void TFrmCommonSettings::ShowLines(const std::vector<std::string>& lines) {
    QStringList text;
    for (const std::string& line : lines) text << QString::fromStdString(line);
    Ui_->memo_Domains->setPlainText(text.join(QLatin1Char('\n')));
}

}  // namespace nelvo
