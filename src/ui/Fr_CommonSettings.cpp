#include "ui/Fr_CommonSettings.h"

#include "ui_Fr_CommonSettings.h"

namespace nelvo {

TFrmCommonSettings::TFrmCommonSettings(QWidget* parent)
    : QWidget(parent), Ui_(std::make_unique<Ui::FrmCommonSettings>()) {
    Ui_->setupUi(this);
    connect(Ui_->btn_Save, &QPushButton::clicked, this, &TFrmCommonSettings::EOnClick);
}

TFrmCommonSettings::~TFrmCommonSettings() = default;

void TFrmCommonSettings::Link(TCommonSettings* settings, std::function<void()> saveDomains) {
    Settings = settings;
    SaveDomains_ = std::move(saveDomains);
}

void TFrmCommonSettings::LoadFromSettings() {
    if (Settings) ShowDomains(Settings->Domains());
}

void TFrmCommonSettings::ShowDomains(const std::string& text) {
    QStringList lines;
    const TBaseDomainList list(text);
    for (const std::string& entry : list.Items()) lines << QString::fromStdString(entry);
    Ui_->memo_Domains->setPlainText(lines.join(QLatin1Char('\n')));
}

void TFrmCommonSettings::StoreToSettings() {
    if (!Settings) return;
    TBaseDomainList list;
    // Each line is one entry as typed (blank lines are none); the text form quotes what needs it.
    for (const QString& line : Ui_->memo_Domains->toPlainText().split(QLatin1Char('\n')))
        if (const QString entry = line.trimmed(); !entry.isEmpty()) list.Add(entry.toStdString());
    Settings->SetDomains(list.Text());
}

void TFrmCommonSettings::EOnClick() {
    if (sender() != Ui_->btn_Save || !Settings) return;
    StoreToSettings();
    if (SaveDomains_) SaveDomains_();
}

}  // namespace nelvo
