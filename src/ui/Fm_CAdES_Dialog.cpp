#include "ui/Fm_CAdES_Dialog.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHideEvent>
#include <QIcon>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>

#include <algorithm>
#include <initializer_list>

#include "tools/QxSysTools.h"
#include "ui_Fm_CAdES_Dialog.h"

namespace nelvo {

namespace {

// Dialogs on screen now (main thread): each further one is set off from the centre a little, so
// that the user sees there is more than one question.
int DialogsOnScreen = 0;
constexpr int CascadeStep = 24;

QString Text(const std::string& text) {
    return QString::fromStdString(text);
}

// The desktop's own icon when its theme has one, else the widget set's.
QPixmap IconPixmap(const QStyle* style, std::initializer_list<const char*> themeNames,
                   QStyle::StandardPixmap fallback, int size) {
    for (const char* name : themeNames) {
        const QIcon icon = QIcon::fromTheme(QString::fromLatin1(name));
        if (!icon.isNull()) return icon.pixmap(size, size);
    }
    return style->standardIcon(fallback).pixmap(size, size);
}

}  // namespace

TDlgCAdES::TDlgCAdES(QWidget* parent) : TThreadForm(parent), Ui_(std::make_unique<Ui::DlgCAdES>()) {
    Ui_->setupUi(this);
    FormCreate();
}

TDlgCAdES::~TDlgCAdES() = default;

void TDlgCAdES::FormCreate() {
    // A single border with only the close box, above every window, never in the task bar.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    setFixedSize(CAdESFormWidth, CAdESFormHeight);
    setWindowTitle(QString::fromUtf8(ApplicationTitle));

    QPalette band = Ui_->pnl_Title->palette();
    band.setColor(QPalette::Window, band.color(QPalette::Highlight));
    band.setColor(QPalette::WindowText, band.color(QPalette::HighlightedText));
    Ui_->pnl_Title->setPalette(band);
    QFont titleFont = Ui_->lbl_Title->font();
    titleFont.setPixelSize(CAdESTitlePixels);
    Ui_->lbl_Title->setFont(titleFont);
    TimerPixels_ = QFontInfo(Ui_->lbl_Timer->font()).pixelSize();

    const QStyle* look = style();
    Ui_->img_Warning->setPixmap(
        IconPixmap(look, {"dialog-warning"}, QStyle::SP_MessageBoxWarning, 16));
    Ui_->img_Question->setPixmap(
        IconPixmap(look, {"dialog-question"}, QStyle::SP_MessageBoxQuestion, 48));
    Ui_->img_Page->setPixmap(
        IconPixmap(look, {"text-html", "applications-internet"}, QStyle::SP_DriveNetIcon, 16));

    Guard_ = new TQuestionGuard(
        this, Ui_->btn_Yes, Ui_->btn_No, TQuestionButton::Yes, TQuestionButton::No, mrNo,
        [this](int left) { Ui_->lbl_Timer->setText(Text(QuestionTimerLine(left))); });
    connect(Ui_->btn_Yes, &QPushButton::clicked, this, &TDlgCAdES::CloseClick);
    connect(Ui_->btn_No, &QPushButton::clicked, this, &TDlgCAdES::CloseClick);
}

void TDlgCAdES::Prepare(TCAdESKind kind, const TKeyCertInfo* cert, const std::string& page,
                        int count, const std::string& hostName) {
    const TCAdESTexts texts = CAdESTexts(kind, cert != nullptr, count, hostName);
    setWindowTitle(Text(texts.Caption));
    std::string title = texts.Title;
    // The title's line break is written the Windows way; a label breaks at "\n" alone.
    for (std::size_t at; (at = title.find("\r\n")) != std::string::npos;) title.erase(at, 1);
    Ui_->lbl_Title->setText(Text(title));
    Ui_->lbl_Page->setText(Text(page));
    if (cert) {
        Ui_->lbl_Owner->setText(Text(cert->Owner));
        Ui_->lbl_Organization->setText(Text(cert->Organization));
        Ui_->lbl_Issuer->setText(Text(cert->Issuer));
        Ui_->lbl_Valid->setText(Text(cert->Valid));
    }
    Ui_->grp_CertInfo->setVisible(texts.CertGroup);
    setFixedSize(CAdESFormWidth, CAdESFormHeightFor(texts.CertGroup));
    Ui_->btn_Yes->setText(Text(texts.Yes));
    Ui_->btn_No->setText(Text(texts.No));
    FitTexts();
}

// A label's text fits it whole: its font as designed when the text fits, else the largest
// pixel size that does (the title wraps; the countdown stays one line).
static void FitLabelFont(QLabel* label, int designedPixels, bool wrap) {
    const QRect room = label->contentsRect();
    QFont font = label->font();
    const int flags = (wrap ? Qt::TextWordWrap : 0) | Qt::AlignLeft | Qt::AlignVCenter;
    for (int pixels = designedPixels; pixels >= 6; --pixels) {
        font.setPixelSize(pixels);
        const QRect needed = QFontMetrics(font).boundingRect(room, flags, label->text());
        if (needed.height() <= room.height() && needed.width() <= room.width()) break;
    }
    label->setFont(font);
}

void TDlgCAdES::FitTexts() {
    layout()->activate();
    FitLabelFont(Ui_->lbl_Title, CAdESTitlePixels, true);
    FitLabelFont(Ui_->lbl_Timer, TimerPixels_, false);
}

void TDlgCAdES::PlaceOnScreen() {
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    const int offset = CascadeStep * (DialogsOnScreen % 8);
    move(frame.topLeft() + QPoint(offset, offset));
}

void TDlgCAdES::showEvent(QShowEvent* event) {
    TThreadForm::showEvent(event);
    if (event->spontaneous() || OnScreen_) return;  // the window system showing it again
    OnScreen_ = true;
    PlaceOnScreen();
    ++DialogsOnScreen;
    FitTexts();
}

void TDlgCAdES::hideEvent(QHideEvent* event) {
    TThreadForm::hideEvent(event);
    if (event->spontaneous() || !OnScreen_) return;
    OnScreen_ = false;
    --DialogsOnScreen;
}

void TDlgCAdES::CloseClick() {
    done(sender() == Ui_->btn_Yes ? mrYes : mrNo);
}

}  // namespace nelvo
