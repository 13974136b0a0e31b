#include "ui/Fm_Main.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTimer>

#include "log/U_LogFile.h"
#include "tools/QxSysTools.h"
#include "ui/U_DomainBox.h"
#include "ui/U_ThreadDialogs.h"
#include "ui/U_ThreadForms.h"
#include "ui_Fm_Main.h"

namespace nelvo {

namespace {

// The program's icon, and the same with an error mark: drawn, so that no file can be missing.
QIcon HostIcon(bool error) {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter paint(&pixmap);
        paint.setRenderHint(QPainter::Antialiasing);
        paint.setPen(Qt::NoPen);
        paint.setBrush(error ? QColor(0xc6, 0x28, 0x28) : QColor(0x1f, 0x5f, 0xa8));
        const qreal r = size / 5.0;
        paint.drawRoundedRect(QRectF(0.5, 0.5, size - 1.0, size - 1.0), r, r);
        QFont font = paint.font();
        font.setBold(true);
        font.setPixelSize(static_cast<int>(size * 0.72));
        paint.setFont(font);
        paint.setPen(Qt::white);
        paint.drawText(QRect(0, 0, size, size), Qt::AlignCenter,
                       error ? QStringLiteral("!") : QStringLiteral("N"));
        paint.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// The program's icon as the desktop's icon theme has it (the package installs it into hicolor),
// else the drawn one. The error icon is always the drawn one.
QIcon ProgramIcon() {
    return QIcon::fromTheme(QStringLiteral("nelvo-host"), HostIcon(false));
}

}  // namespace

TFmMain::TFmMain(IMainWindowHost& host, TMainWindowEnv env)
    : QWidget(nullptr), Env_(std::move(env)), Ui_(std::make_unique<Ui::FmMain>()) {
    if (!Env_.TrayAvailable)
        Env_.TrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (!Env_.OpenUrl)
        Env_.OpenUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

    Ui_->setupUi(this);
    // Only the close box: minimising and maximising a window that hides itself mean nothing.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    Ui_->Frm_HTTP->SetCaption(QStringLiteral("HTTP"));
    Ui_->Frm_HTTPS->SetCaption(QStringLiteral("HTTPS"));
    // Digits only; the length limit is the edit's own.
    Ui_->edt_HideIcon->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]*")), Ui_->edt_HideIcon));

    timer_Start = new QTimer(this);
    timer_Start->setObjectName(QStringLiteral("timer_Start"));
    timer_Start->setInterval(static_cast<int>(StartTickInterval.count()));
    timer_Tray = new QTimer(this);
    timer_Tray->setObjectName(QStringLiteral("timer_Tray"));
    timer_Tray->setInterval(static_cast<int>(TrayTickInterval.count()));
    connect(timer_Start, &QTimer::timeout, this, [this] { EOnTimer(timer_Start); });
    connect(timer_Tray, &QTimer::timeout, this, [this] { EOnTimer(timer_Tray); });

    TrayMenu_ = std::make_unique<QMenu>();
    TrayMenu_->setObjectName(QStringLiteral("TrayMenu"));
    mnu_Show = TrayMenu_->addAction(QStringLiteral("Открыть"));
    mnu_Show->setObjectName(QStringLiteral("mnu_Show"));
    TrayMenu_->setDefaultAction(mnu_Show);
    mnu_Logs = TrayMenu_->addAction(QStringLiteral("Журналы"));
    mnu_Logs->setObjectName(QStringLiteral("mnu_Logs"));
    sep_1 = TrayMenu_->addSeparator();
    sep_1->setObjectName(QStringLiteral("sep_1"));
    mnu_Exit = TrayMenu_->addAction(QStringLiteral("Выход"));
    mnu_Exit->setObjectName(QStringLiteral("mnu_Exit"));
    connect(TrayMenu_.get(), &QMenu::aboutToShow, this, [this] { EOnPopup(); });
    for (QAction* item : {mnu_Show, mnu_Logs, mnu_Exit})
        connect(item, &QAction::triggered, this, &TFmMain::EOnClick);
    for (QPushButton* button :
         {Ui_->btn_Defaults, Ui_->btn_Hide, Ui_->btn_Restart, Ui_->btn_Start, Ui_->btn_Stop})
        connect(button, &QPushButton::clicked, this, &TFmMain::EOnClick);
    connect(Ui_->Frm_HTTP, &TFrmServerSettings::TestClicked, this,
            [this] { Model_->TestPort(TPortFrame::Http); });
    connect(Ui_->Frm_HTTPS, &TFrmServerSettings::TestClicked, this,
            [this] { Model_->TestPort(TPortFrame::Https); });
    connect(Ui_->Frm_Server, &TFrmCommonSettings::SaveClicked, this,
            [this] { Model_->SaveDomains(); });
    // The key that reveals the settings page; it works wherever the focus is in the window.
    auto* reveal = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_D), this);
    reveal->setContext(Qt::WindowShortcut);
    connect(reveal, &QShortcut::activated, this, [this] {
        if (!TabsShown()) ShowTabs(true);
    });

    // The domain question's box is made on the main thread when that thread next runs its
    // queue, and only while the window exists. The thread that asked has gone on by then.
    QPointer<TFmMain> self(this);
    TMainWindowModelEnv model;
    model.Now = Env_.Now;
    model.QuestionClock = Env_.QuestionClock;
    model.AskDomain = [self](const std::string& text, TDomainQuestion::TDone done) {
        QMetaObject::invokeMethod(
            qApp,
            [self, text, done] {
                if (!self || ThreadFormsClosing()) return done(false);
                self->ShowDomainBox(text, done);
            },
            Qt::QueuedConnection);
    };
    model.NewDomain = [self] {
        RunOnMainThread([&] {
            if (self) self->Model_->DomainAdded();
        });
    };
    IMainWindowView& view = *this;
    Model_ = std::make_unique<TMainWindowModel>(host, view, std::move(model));

    // --- FormCreate ---
    setWindowTitle(QString::fromUtf8(ApplicationTitle));
    setWindowIcon(ProgramIcon());
    Ui_->pCtrl_Host->setCurrentIndex(0);
    Ui_->pCtrl_Servers->setCurrentIndex(0);
    Ui_->chk_Unused->hide();
    TrayIcon_ = std::make_unique<QSystemTrayIcon>(ProgramIcon());
    TrayIcon_->setObjectName(QStringLiteral("TrayIcon"));
    TrayIcon_->setToolTip(QString::fromUtf8(ApplicationTitle));
    TrayIcon_->setContextMenu(TrayMenu_.get());
    TrayIcon_->hide();
    connect(TrayIcon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::DoubleClick) EOnDblClick();
            });
    Model_->Begin();
    SetBeforeThreadDialog([this] { BeforeThreadDialog(); });
    SetAfterThreadDialog([this] { AfterThreadDialog(); });
    if (!Env_.TrayAvailable()) WaitForTray();
}

// Looks for the tray until it appears or the wait is over; the icon shows by itself once the
// tray is there. The start sequence goes on meanwhile.
void TFmMain::WaitForTray() {
    auto* poll = new QTimer(this);
    const auto deadline = std::chrono::steady_clock::now() + Env_.TrayWait;
    connect(poll, &QTimer::timeout, this, [this, poll, deadline] {
        if (Env_.TrayAvailable()) {
            poll->deleteLater();
        } else if (std::chrono::steady_clock::now() >= deadline) {
            poll->deleteLater();
            HostLoger->Log(nullptr,
                           "The desktop has no system tray: the tray icon cannot be shown; a later "
                           "start of the program shows the window",
                           llWarning);
            TellNoTray();
        }
    });
    poll->start(static_cast<int>(Env_.TrayPoll.count()));
}

TFmMain::~TFmMain() {
    // FormDestroy.
    SetBeforeThreadDialog({});
    SetAfterThreadDialog({});
    Model_->End();
    delete DomainBox_.data();
    TrayIcon_.reset();
}

// Without a modal loop: the box usually appears when the user logs in and may stay open for
// hours, and an application-modal box would take the keyboard from every question a page raises
// meanwhile, so each would run out its 30 seconds unanswerable.
void TFmMain::TellNoTray() {
    ShowBox(TBoxKind::Warning, NoTrayText);
}

void TFmMain::ShowBox(TBoxKind kind, const std::string& text) {
    auto* box =
        new QMessageBox(kind == TBoxKind::Warning ? QMessageBox::Warning : QMessageBox::Information,
                        QString::fromUtf8(ApplicationTitle), QString::fromStdString(text),
                        QMessageBox::NoButton, this);
    box->addButton(QStringLiteral("ОК"), QMessageBox::AcceptRole);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

void TFmMain::ShowMessage(const std::string& text, TMsgDlgType kind) {
    nelvo::ShowMessage(text, kind);
}

bool TFmMain::OpenFolder(const std::string& folder) {
    return Env_.OpenUrl(QUrl::fromLocalFile(QString::fromStdString(folder)));
}

// --- the controls the model reads and fills ---

void TFmMain::EnableStart(bool enabled) {
    Ui_->btn_Start->setEnabled(enabled);
}

void TFmMain::EnableStop(bool enabled) {
    Ui_->btn_Stop->setEnabled(enabled);
}

void TFmMain::ShowDevControls(bool dev) {
    Ui_->Frm_HTTP->ShowTestButton(dev);
    Ui_->Frm_HTTPS->ShowTestButton(dev);
    Ui_->btn_Restart->setVisible(!dev);
    Ui_->pnl_DevButtons->setVisible(dev);
}

void TFmMain::SetErrorIcon(bool error) {
    if (TrayIcon_) TrayIcon_->setIcon(error ? HostIcon(true) : ProgramIcon());
}

void TFmMain::ShowTrayIcon(bool shown) {
    if (TrayIcon_) TrayIcon_->setVisible(shown);
}

void TFmMain::FreeTrayIcon() {
    TrayIcon_.reset();
}

bool TFmMain::TrayIconShown() const {
    return TrayIcon_ && TrayIcon_->isVisible();
}

void TFmMain::StartStartTimer(std::chrono::milliseconds interval) {
    timer_Start->start(static_cast<int>(interval.count()));
}

void TFmMain::StopStartTimer() {
    timer_Start->stop();
}

void TFmMain::StartTrayTimer() {
    timer_Tray->start();
}

void TFmMain::StopTrayTimer() {
    timer_Tray->stop();
}

void TFmMain::SetTrayInterval(std::chrono::milliseconds interval) {
    timer_Tray->setInterval(static_cast<int>(interval.count()));
}

std::string TFmMain::PortText(TPortFrame frame) const {
    return (frame == TPortFrame::Http ? Ui_->Frm_HTTP : Ui_->Frm_HTTPS)->PortText();
}

void TFmMain::ShowPortText(TPortFrame frame, const std::string& text) {
    (frame == TPortFrame::Http ? Ui_->Frm_HTTP : Ui_->Frm_HTTPS)->ShowPortText(text);
}

std::vector<std::string> TFmMain::DomainLines() const {
    return Ui_->Frm_Server->Lines();
}

void TFmMain::ShowDomainLines(const std::vector<std::string>& lines) {
    Ui_->Frm_Server->ShowLines(lines);
}

std::string TFmMain::IdleText() const {
    return Ui_->edt_HideIcon->text().toStdString();
}

void TFmMain::ShowIdleText(const std::string& text) {
    Ui_->edt_HideIcon->setText(QString::fromStdString(text));
}

// --- timers ---

void TFmMain::EOnTimer(QObject* sender) {
    if (sender == timer_Start)
        Model_->Tick(TMainWindowModel::TTimer::Start);
    else if (sender == timer_Tray)
        Model_->Tick(TMainWindowModel::TTimer::Tray);
}

// --- the window ---

void TFmMain::ShowMainWindow() {
    Model_->ShowMainWindow();
}

void TFmMain::ShowWindow() {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    showNormal();
    raise();
    activateWindow();
}

void TFmMain::HideMainWindow() {
    setWindowFlag(Qt::WindowStaysOnTopHint, false);
    setWindowState(windowState() & ~Qt::WindowMinimized);
    hide();
}

bool TFmMain::IsWindowHidden() const {
    return !isVisible();
}

bool TFmMain::TabsShown() const {
    return !Ui_->pCtrl_Host->tabBar()->isHidden();  // also while the window is out of sight
}

void TFmMain::ShowTabs(bool shown) {
    Ui_->pCtrl_Host->tabBar()->setVisible(shown);
    // Without the tabs only the status page can be reached.
    if (!shown) Ui_->pCtrl_Host->setCurrentIndex(0);
}

void TFmMain::ShowStatus(const std::string& text) {
    Ui_->memo_Status->setUpdatesEnabled(false);
    Ui_->memo_Status->setPlainText(
        QString::fromStdString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    Ui_->memo_Status->setUpdatesEnabled(true);
}

void TFmMain::closeEvent(QCloseEvent* event) {
    event->ignore();
    HideMainWindow();
}

void TFmMain::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Hidden once the minimising is through: hiding inside the change itself is undone by it.
    if (event->type() == QEvent::WindowStateChange && isMinimized())
        QTimer::singleShot(0, this, [this] {
            if (isMinimized()) HideMainWindow();  // not when shown again meanwhile
        });
}

// --- the domain question ---

void TFmMain::ConfirmDomain(const std::string& page, const std::string& domain,
                            TDomainAnswer answer) {
    Model_->ConfirmDomain(page, domain, std::move(answer));
}

void TFmMain::ShowDomainBox(const std::string& text, const std::function<void(bool)>& done) {
    auto* box = new TDomainBox(text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QDialog::finished, box, [done](int result) { done(TDomainBox::IsYes(result)); });
    DomainBox_ = box;
    box->show();
    box->raise();
    box->activateWindow();
}

// --- the dialog hooks (main thread, around every cross-thread message box) ---

// A box asked for from another thread comes to the front of the window that is active.
void TFmMain::BeforeThreadDialog() {
    if (QWidget* active = QApplication::activeWindow()) active->raise();
}

void TFmMain::AfterThreadDialog() {}

// --- the tray and a later start ---

void TFmMain::EOnPopup() {
    mnu_Show->setEnabled(IsWindowHidden());
}

void TFmMain::EOnDblClick() {
    if (mnu_Show->isEnabled()) mnu_Show->trigger();
}

void TFmMain::EOnOtherInstance(const std::vector<std::string>& params) {
    Model_->OtherInstance(params);
}

void TFmMain::EOnClick() {
    const QObject* item = sender();
    const std::pair<const QObject*, TMainCommand> commands[] = {
        {Ui_->btn_Defaults, TMainCommand::Defaults},
        {mnu_Exit, TMainCommand::Exit},
        {mnu_Show, TMainCommand::Show},
        {Ui_->btn_Hide, TMainCommand::Hide},
        {Ui_->btn_Restart, TMainCommand::Restart},
        {Ui_->btn_Start, TMainCommand::Start},
        {Ui_->btn_Stop, TMainCommand::Stop},
        {mnu_Logs, TMainCommand::Logs},
    };
    for (const auto& [source, command] : commands)
        if (item == source) return Model_->Command(command);
}

}  // namespace nelvo
