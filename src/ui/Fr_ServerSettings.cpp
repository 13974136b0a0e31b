/*
 * Wires the port frame's generated form. A validator keeps the port edit to digits, and a click on
 * the test button is forwarded as TestClicked. The owner sets the caption, reads and shows the
 * port text, and may hide the test button.
 */
#include "ui/Fr_ServerSettings.h"

#include <QRegularExpressionValidator>

#include "ui_Fr_ServerSettings.h"

namespace nelvo {

TFrmServerSettings::TFrmServerSettings(QWidget* parent)
    : QWidget(parent), Ui_(std::make_unique<Ui::FrmServerSettings>()) {
    Ui_->setupUi(this);
    // Digits only; the length limit is the edit's own.
    Ui_->edt_Port->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]*")), Ui_->edt_Port));
    connect(Ui_->btn_CheckPort, &QPushButton::clicked, this, &TFrmServerSettings::TestClicked);
}

TFrmServerSettings::~TFrmServerSettings() = default;

void TFrmServerSettings::SetCaption(const QString& caption) {
    Ui_->lbl_Port->setText(caption);
}

// The text as typed: the validator accepts an empty edit, and this does not check that the number
// is within a port's range.
std::string TFrmServerSettings::PortText() const {
    return Ui_->edt_Port->text().toStdString();
}

void TFrmServerSettings::ShowPortText(const std::string& text) {
    Ui_->edt_Port->setText(QString::fromStdString(text));
}

void TFrmServerSettings::ShowTestButton(bool shown) {
    Ui_->btn_CheckPort->setVisible(shown);
}

}  // namespace nelvo
