#include "ui/Fr_ServerSettings.h"

#include <QRegularExpressionValidator>

#include "ui/U_ThreadDialogs.h"
#include "ui_Fr_ServerSettings.h"

namespace nelvo {

TFrmServerSettings::TFrmServerSettings(QWidget* parent)
    : QWidget(parent), Ui_(std::make_unique<Ui::FrmServerSettings>()) {
    Ui_->setupUi(this);
    // Digits only; the length limit is the edit's own.
    Ui_->edt_Port->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]*")), Ui_->edt_Port));
    connect(Ui_->btn_CheckPort, &QPushButton::clicked, this, &TFrmServerSettings::EOnClick);
}

TFrmServerSettings::~TFrmServerSettings() = default;

void TFrmServerSettings::Link(TDaemonSettings* settings, TCommonSettings* common,
                              TPortProbe probe) {
    Settings = settings;
    Common = common;
    Probe_ = std::move(probe);
}

void TFrmServerSettings::SetCaption(const QString& caption) {
    Ui_->lbl_Port->setText(caption);
}

void TFrmServerSettings::LoadFromSettings() {
    if (Settings) ShowPort(Settings->Port());
}

void TFrmServerSettings::ShowPort(std::int32_t port) {
    Ui_->edt_Port->setText(QString::number(port));
}

void TFrmServerSettings::StoreToSettings() {
    if (Settings) Settings->SetPort(Ui_->edt_Port->text().toInt());  // 0 when not a number
}

bool TFrmServerSettings::ValidatePort() {
    if (!Settings) return false;
    const TPortCheck check =
        nelvo::ValidatePort(Ui_->edt_Port->text().toStdString(), *Settings, Probe_);
    if (check.Ok) return true;
    ShowMessage(check.Message, mtWarning);
    Ui_->edt_Port->setText(QString::fromStdString(check.EditText));
    return false;
}

bool TFrmServerSettings::CheckPortDomains() {
    if (!Settings || !Common) return false;
    const TPortCheck check =
        nelvo::CheckPortDomains(Ui_->edt_Port->text().toStdString(), *Settings, *Common);
    if (!check.Ok) ShowMessage(check.Message, mtWarning);
    return check.Ok;
}

void TFrmServerSettings::EOnClick() {
    if (sender() == Ui_->btn_CheckPort && Settings)
        ShowMessage(TestPortText(Ui_->edt_Port->text().toStdString(), *Settings, Probe_));
}

}  // namespace nelvo
