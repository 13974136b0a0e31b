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

#include <cmath>

#include "log/U_LogFile.h"
#include "platform/Platform.h"
#include "questions/U_DomainQuestion.h"
#include "questions/U_UserQuestions.h"
#include "tools/QxSysTools.h"
#include "ui/U_DomainBox.h"
#include "ui/U_ThreadDialogs.h"
#include "ui/U_ThreadForms.h"
#include "ui_Fm_Main.h"

namespace nelvo {

namespace {

constexpr char NoLogText[] = "Журнал не ведется!";
constexpr char RestartReminder[] = "Не забудьте перезапустить браузер при смене порта!";
constexpr char NoTrayText[] =
    "Область уведомлений рабочего стола недоступна, поэтому значок хост-приложения не будет "
    "показан.\nХост-приложение продолжает работать. Чтобы открыть его окно, запустите "
    "программу ещё раз.";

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

// Whole seconds between two local date-times (days), truncated.
long long WholeSeconds(double from, double to) {
    return static_cast<long long>(std::floor((to - from) * 86400.0 + 1e-6));
}

}  // namespace

TFmMain::TFmMain(IMainWindowHost& host, TMainWindowEnv env)
    : QWidget(nullptr), Host_(host), Env_(std::move(env)), Ui_(std::make_unique<Ui::FmMain>()) {
    if (!Env_.TrayAvailable)
        Env_.TrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    if (!Env_.Now) Env_.Now = [] { return DateTimeToDouble(nelvo::Now()); };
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
    timer_Start->setInterval(100);
    timer_Tray = new QTimer(this);
    timer_Tray->setObjectName(QStringLiteral("timer_Tray"));
    timer_Tray->setInterval(1000);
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
    // The key that reveals the settings page; it works wherever the focus is in the window.
    auto* reveal = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_D), this);
    reveal->setContext(Qt::WindowShortcut);
    connect(reveal, &QShortcut::activated, this, [this] {
        if (!TabsShown()) ShowTabs(true);
    });

    // The domain question outlives the window while a connection thread is inside it; its box
    // is made on the main thread when that thread next runs its queue, and only while the window
    // exists. The thread that asked has gone on by then.
    QPointer<TFmMain> self(this);
    THostSettings* settings = &Host_.Settings();
    Question_ = std::make_shared<TDomainQuestion>(
        [self](const std::string& text, TDomainQuestion::TDone done) {
            QMetaObject::invokeMethod(
                qApp,
                [self, text, done] {
                    if (!self || ThreadFormsClosing()) return done(false);
                    self->ShowDomainBox(text, done);
                },
                Qt::QueuedConnection);
        },
        [settings](const std::string& host) {
            return settings->Server().DomainList().IsKnownHost(host);
        },
        Env_.QuestionClock);

    // --- FormCreate ---
    ErrorIconShown_ = false;
    setWindowTitle(QString::fromUtf8(ApplicationTitle));
    setWindowIcon(ProgramIcon());
    Ui_->pCtrl_Host->setCurrentIndex(0);
    Ui_->pCtrl_Servers->setCurrentIndex(0);
    ApplyDevMode(true);
    TrayIcon_ = std::make_unique<QSystemTrayIcon>(ProgramIcon());
    TrayIcon_->setObjectName(QStringLiteral("TrayIcon"));
    TrayIcon_->setToolTip(QString::fromUtf8(ApplicationTitle));
    TrayIcon_->setContextMenu(TrayMenu_.get());
    TrayIcon_->hide();
    connect(TrayIcon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::DoubleClick) EOnDblClick();
            });
    LinkSettings();
    LoadControls();
    ApplyDevMode(false);
    StartHost();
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
    UnlinkSettings();
    Question_->Close();
    delete DomainBox_.data();
    timer_Start->stop();
    timer_Tray->stop();
    StopHost();
    TrayIcon_.reset();
}

// Without a modal loop: the box usually appears when the user logs in and may stay open for
// hours, and an application-modal box would take the keyboard from every question a page raises
// meanwhile, so each would run out its 30 seconds unanswerable.
void TFmMain::TellNoTray() {
    ShowBox(QMessageBox::Warning, NoTrayText);
}

void TFmMain::ShowBox(int icon, const std::string& text) {
    auto* box =
        new QMessageBox(static_cast<QMessageBox::Icon>(icon), QString::fromUtf8(ApplicationTitle),
                        QString::fromStdString(text), QMessageBox::NoButton, this);
    box->addButton(QStringLiteral("ОК"), QMessageBox::AcceptRole);
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

bool TFmMain::DevMode() const {
    return Host_.Settings().DevMode();
}

// --- the start and stop sequences ---

void TFmMain::StartHost() {
    Host_.RunStartSteps([this](bool ok) { ReportStartStep(ok); });
    if (DevMode()) Ui_->btn_Start->setEnabled(false);
    StartTicks_ = 1;
    timer_Start->start();
}

void TFmMain::StopHost() {
    Host_.Stop();
    Host_.UnloadPlugin();
    if (DevMode()) {
        Ui_->btn_Start->setEnabled(true);
        Ui_->btn_Stop->setEnabled(false);
    }
    RefreshStatus();
}

void TFmMain::ReportStartStep(bool ok) {
    if (ok || ErrorIconShown_) return;
    ShowTabs(true);
    SetErrorIcon();
}

void TFmMain::SetErrorIcon() {
    ErrorIconShown_ = true;
    if (!TrayIcon_) return;
    TrayIcon_->setIcon(HostIcon(true));
    TrayIcon_->show();
}

void TFmMain::ResetErrorIcon() {
    if (!ErrorIconShown_) return;
    ErrorIconShown_ = false;
    if (TrayIcon_) TrayIcon_->setIcon(ProgramIcon());
}

void TFmMain::Restart(QObject* button) {
    const bool stop = button == Ui_->btn_Stop;
    const bool start = button == Ui_->btn_Start;
    THostSettings& settings = Host_.Settings();
    if (!stop) {
        if (!Ui_->Frm_HTTP->ValidatePort() || !Ui_->Frm_HTTPS->ValidatePort() ||
            !Ui_->Frm_HTTP->CheckPortDomains() || !Ui_->Frm_HTTPS->CheckPortDomains())
            return;
        StoreControls();
        // Back at the defaults, the settings page goes out of sight again.
        ApplyDevMode(false);
        if (settings.Server_RPC().IsNotDefault() || settings.Server_SSL().IsNotDefault())
            ShowMessage(RestartReminder);
    }
    if (!start) {
        if (!DevMode()) HideMainWindow();
        StopHost();
    }
    if (!stop) {
        ResetErrorIcon();
        StartHost();
    }
}

// --- timers ---

void TFmMain::EOnTimer(QObject* sender) {
    if (sender == timer_Start) {
        if (Host_.IsRunning()) {
            timer_Start->stop();
            Host_.SaveSettings({});
            if (DevMode())
                Ui_->btn_Stop->setEnabled(true);
            else
                timer_Tray->start();
        } else if (++StartTicks_ > StartTickLimit) {
            timer_Start->stop();
            SetErrorIcon();
        }
        if (!timer_Start->isActive()) {
            HideMainWindow();
            RefreshStatus();
            // End of the start sequence.
            Host_.StartUpdates();
            Host_.StartSequenceEnded();
        }
        return;
    }
    if (sender != timer_Tray) return;
    // The idle check: the icon shows while pages use the host and goes when they stop.
    timer_Tray->stop();
    if (ErrorIconShown_ || DevMode()) return;
    const int seconds = IdleSeconds();
    const double lastConnect = Host_.LastConnect();
    if (seconds == 0) {
        if (TrayIcon_) TrayIcon_->show();
    } else if (lastConnect > 0) {
        if (WholeSeconds(lastConnect, Env_.Now()) > seconds) {
            timer_Tray->setInterval(1000);
            if (TrayIcon_) TrayIcon_->hide();
        } else {
            timer_Tray->setInterval(seconds * 1000);
            if (TrayIcon_) TrayIcon_->show();
        }
    }
    if (seconds > 0 || lastConnect == 0) timer_Tray->start();
}

// The idle time as typed; an emptied field means the stored one (reading it must not fail).
int TFmMain::IdleSeconds() const {
    bool ok = false;
    const int seconds = Ui_->edt_HideIcon->text().toInt(&ok);
    return ok ? seconds : Host_.Settings().IdleTime();
}

// --- the window ---

void TFmMain::ShowMainWindow() {
    // Some status lines arrive after the start sequence shows the status (the browsers' trust
    // in the local CA is looked up on a thread): what the user opens is the status of now.
    RefreshStatus();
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

void TFmMain::RefreshStatus() {
    Ui_->memo_Status->setUpdatesEnabled(false);
    Ui_->memo_Status->setPlainText(QString::fromStdString(Host_.StatusText())
                                       .replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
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

// --- settings ---

void TFmMain::LinkSettings() {
    THostSettings& settings = Host_.Settings();
    const TPortProbe probe = [this](std::int32_t port) { return Host_.IsPortFree(port); };
    Ui_->Frm_HTTP->Link(&settings.Server_RPC(), &settings.Server(), probe);
    Ui_->Frm_HTTPS->Link(&settings.Server_SSL(), &settings.Server(), probe);
    Ui_->Frm_Server->Link(&settings.Server(),
                          [this] { Host_.SaveSettings({TSettingsPart::spDomains}); });
    TDomainListPlus& domains = settings.Server().DomainList();
    domains.SetOnConfirmDomain([question = Question_](const std::string& page,
                                                      const std::string& domain,
                                                      TDomainAnswer answer) {
        question->Request(page, domain, std::move(answer));
    });
    QPointer<TFmMain> self(this);
    domains.SetOnNewDomain([self] {
        RunOnMainThread([&] {
            if (self) self->DomainAdded();
        });
    });
}

void TFmMain::UnlinkSettings() {
    TDomainListPlus& domains = Host_.Settings().Server().DomainList();
    domains.SetOnConfirmDomain({});
    domains.SetOnNewDomain({});
    Ui_->Frm_HTTP->Link(nullptr, nullptr, nullptr);
    Ui_->Frm_HTTPS->Link(nullptr, nullptr, nullptr);
    Ui_->Frm_Server->Link(nullptr, nullptr);
}

void TFmMain::LoadControls() {
    Ui_->Frm_HTTP->LoadFromSettings();
    Ui_->Frm_HTTPS->LoadFromSettings();
    Ui_->Frm_Server->LoadFromSettings();
    Ui_->edt_HideIcon->setText(QString::number(Host_.Settings().IdleTime()));
}

void TFmMain::StoreControls() {
    Ui_->Frm_HTTP->StoreToSettings();
    Ui_->Frm_HTTPS->StoreToSettings();
    Ui_->Frm_Server->StoreToSettings();
    Host_.Settings().SetIdleTime(IdleSeconds());
}

void TFmMain::ApplyDevMode(bool initialCall) {
    const bool dev = DevMode();
    Ui_->Frm_HTTP->findChild<QWidget*>(QStringLiteral("btn_CheckPort"))->setVisible(dev);
    Ui_->Frm_HTTPS->findChild<QWidget*>(QStringLiteral("btn_CheckPort"))->setVisible(dev);
    ShowTabs(dev);
    Ui_->btn_Restart->setVisible(!dev);
    Ui_->pnl_DevButtons->setVisible(dev);
    if (initialCall)
        Ui_->chk_Unused->hide();
    else if (dev) {
        if (TrayIcon_) TrayIcon_->show();
    } else
        ShowTabs(Host_.Settings().IsNotDefault());
}

void TFmMain::DomainAdded() {
    Ui_->Frm_Server->LoadFromSettings();
    Host_.SaveSettings({TSettingsPart::spDomains});
}

void TFmMain::ConfirmDomain(const std::string& page, const std::string& domain,
                            TDomainAnswer answer) {
    Question_->Request(page, domain, std::move(answer));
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
    if (!params.empty() && params.front() == "exit") {
        Host_.Terminate();
        return;
    }
    if (TrayIcon_ && !TrayIcon_->isVisible()) TrayIcon_->show();
    if (IsWindowHidden()) ShowMainWindow();
}

void TFmMain::EOnClick() {
    QObject* item = sender();
    THostSettings& settings = Host_.Settings();
    if (item == Ui_->btn_Defaults) {
        // The controls only: the running host keeps its settings (and trusts the domains it
        // trusts) until the user restarts with these values.
        Ui_->Frm_HTTP->ShowPort(settings.Server_RPC().DefaultPort());
        Ui_->Frm_HTTPS->ShowPort(settings.Server_SSL().DefaultPort());
        Ui_->Frm_Server->ShowDomains(settings.Server().DefaultDomains());
        Ui_->edt_HideIcon->setText(QString::number(DefaultIdleTime));
    } else if (item == mnu_Exit) {
        TrayIcon_.reset();
        Host_.Terminate();
    } else if (item == mnu_Show) {
        ShowMainWindow();
    } else if (item == Ui_->btn_Hide) {
        HideMainWindow();
    } else if (item == Ui_->btn_Restart || item == Ui_->btn_Start || item == Ui_->btn_Stop) {
        Restart(item);
    } else if (item == mnu_Logs) {
        OpenLogs();
    }
}

// The program's Logs folder when there is one; an installed program's folder is read-only and
// has none, so then the folder of the log file in use; and when no log is kept, where to turn it
// on instead of a file manager complaining about a missing folder.
void TFmMain::OpenLogs() {
    std::string folder = Host_.LogsFolder();
    if (!platform::DirectoryExists(folder)) {
        const std::string file = Host_.LogFileName();
        folder = file.empty() ? std::string() : ExtractFileDir(file);
    }
    if (folder.empty()) {
        ShowBox(QMessageBox::Information, std::string(NoLogText) +
                                              "\nЧтобы вести журнал, укажите имя файла в ключе "
                                              "FileName раздела [Log] файла настроек:\n" +
                                              Host_.Settings().IniFileName());
        return;
    }
    if (!Env_.OpenUrl(QUrl::fromLocalFile(QString::fromStdString(folder))))
        HostLoger->Log(nullptr, "The logs folder could not be opened: " + folder, llWarning);
}

}  // namespace nelvo
