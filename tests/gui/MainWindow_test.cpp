// The main window with a host of the test's own, as the user sees and works it: the start shown,
// the idle time typed into the page, the settings page (defaults, restart checks, saving the
// domains), hiding instead of closing, the tray menu and icon, and the domain question asked from
// connection threads. What the window decides without Qt is tested with the window's model.
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>

#include <future>
#include <optional>
#include <set>

#include "GuiSupport.h"
#include "platform/Platform.h"
#include "questions/U_DomainQuestion.h"
#include "support/FakeMainWindowHost.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "tools/QxSysTools.h"
#include "ui/Fm_Main.h"
#include "ui/U_QtQuestions.h"
#include "ui/U_ThreadDialogs.h"

namespace nelvo::test {
namespace {

using FakeHost = FakeMainWindowHost;

constexpr std::chrono::steady_clock::time_point kClockStart{std::chrono::hours(1000)};

class MainWindowTest : public ::testing::Test {
protected:
    MainWindowTest() { forms_.emplace(toolkit_); }
    ~MainWindowTest() override {
        window_.reset();
        if (forms_) forms_->End();
    }

    // The settings file as the test wants it before the host reads it.
    void WriteIni(const std::string& text) { WriteFile(ini_, text); }

    TFmMain& MakeWindow(bool trayAvailable = true) {
        return MakeWindow([trayAvailable] { return trayAvailable; });
    }
    TFmMain& MakeWindow(std::function<bool()> trayAvailable) {
        host_.emplace(ini_);
        TMainWindowEnv env;
        env.TrayAvailable = std::move(trayAvailable);
        env.TrayWait = 300ms;
        env.TrayPoll = 10ms;
        env.Now = [this] { return now_; };
        env.OpenUrl = [this](const QUrl& url) {
            opened_.push_back(url);
            return true;
        };
        env.QuestionClock = [this] { return questionNow_; };
        window_ = std::make_unique<TFmMain>(*host_, env);
        return *window_;
    }
    // Runs the start timer until it stops (at most the tick limit and one).
    void FinishStart() {
        for (int i = 0; i <= StartTickLimit && window_->StartTimer()->isActive(); ++i)
            window_->EOnTimer(window_->StartTimer());
    }
    template <class T>
    T* Find(const char* name) {
        return window_->findChild<T*>(QString::fromLatin1(name));
    }
    QString EditText(const char* frame, const char* edit) {
        return Find<QWidget>(frame)->findChild<QLineEdit*>(QString::fromLatin1(edit))->text();
    }
    void SetEditText(const char* frame, const char* edit, const QString& text) {
        Find<QWidget>(frame)->findChild<QLineEdit*>(QString::fromLatin1(edit))->setText(text);
    }
    QStringList MemoLines() {
        return Find<QPlainTextEdit>("memo_Domains")->toPlainText().split(QLatin1Char('\n'));
    }
    void Click(const char* name) { QTest::mouseClick(Find<QPushButton>(name), Qt::LeftButton); }
    QAction* MenuItem(const char* name) {
        return window_->TrayMenu()->findChild<QAction*>(QString::fromLatin1(name));
    }
    template <class T>
    static bool Returns(std::future<T>& future) {
        return PumpUntil(
            [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    }

    ScopedLogLines log_;
    TempDir dir_;
    std::string ini_ = dir_ / "nelvo-host.ini";
    TQtToolkit toolkit_;
    std::optional<TScopedThreadForms> forms_;
    TQtUserQuestions questions_;
    TScopedUserQuestions install_{questions_};
    std::optional<FakeHost> host_;
    std::unique_ptr<TFmMain> window_;
    std::chrono::steady_clock::time_point now_ = kClockStart;
    std::chrono::steady_clock::time_point questionNow_{std::chrono::hours(1)};
    std::vector<QUrl> opened_;
};

// A start whose steps all pass: the window stays out of sight, the settings are saved, the
// status is shown, the idle check begins and the update check starts once the sequence ends.
TEST_F(MainWindowTest, AGoodStartEndsHiddenWithTheStatusShownAndTheUpdateCheckStarted) {
    TFmMain& window = MakeWindow();
    EXPECT_EQ(window.windowTitle().toStdString(), ApplicationTitle);
    EXPECT_EQ(host_->calls, std::vector<std::string>{"start"});
    EXPECT_TRUE(window.StartTimer()->isActive());
    EXPECT_EQ(window.StartTimer()->interval(), 100);
    FinishStart();
    EXPECT_EQ(host_->calls, (std::vector<std::string>{"start", "save 0", "updates", "ended"}));
    EXPECT_TRUE(window.IsWindowHidden());
    EXPECT_FALSE(window.ErrorIconShown());
    EXPECT_FALSE(window.TabsShown());              // defaults: the settings page is out of reach
    EXPECT_FALSE(window.TrayIcon()->isVisible());  // until a page first connects
    EXPECT_TRUE(window.TrayTimer()->isActive());
    EXPECT_EQ(Find<QPlainTextEdit>("memo_Status")->toPlainText().toStdString(),
              "Статус\nСервер запущен");
}

// The idle time as typed into the page rules the real tray icon and its timer: shown for the idle
// time after a connection, and kept on screen for good by 0.
TEST_F(MainWindowTest, TheIdleTimeTypedIntoThePageRulesTheTrayIcon) {
    TFmMain& window = MakeWindow();
    FinishStart();
    auto* idle = Find<QLineEdit>("edt_HideIcon");
    EXPECT_EQ(idle->text(), "300");
    host_->lastConnect = now_ - std::chrono::seconds(10);
    window.EOnTimer(window.TrayTimer());
    EXPECT_TRUE(window.TrayIcon()->isVisible());
    EXPECT_TRUE(window.TrayTimer()->isActive());
    EXPECT_EQ(window.TrayTimer()->interval(), 300000);

    idle->clear();
    QTest::keyClicks(idle, "0");
    host_->lastConnect = now_ - std::chrono::seconds(5000);
    window.EOnTimer(window.TrayTimer());
    EXPECT_TRUE(window.TrayIcon()->isVisible());
    EXPECT_FALSE(window.TrayTimer()->isActive());
}

// Ctrl+Alt+D reveals the settings page wherever the focus is; a restart at the defaults hides it.
TEST_F(MainWindowTest, CtrlAltDRevealsTheSettingsPageAndARestartAtTheDefaultsHidesIt) {
    TFmMain& window = MakeWindow();
    FinishStart();
    window.ShowMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ASSERT_FALSE(window.TabsShown());
    QTest::keyClick(&window, Qt::Key_D, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_D, Qt::AltModifier);
    EXPECT_FALSE(window.TabsShown());
    Find<QPlainTextEdit>("memo_Status")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_TRUE(window.TabsShown());

    Click("btn_Restart");
    EXPECT_FALSE(window.TabsShown());
    EXPECT_TRUE(window.IsWindowHidden());
}

// "Выставить по умолчанию" fills the controls with the built-in values; the host's settings and
// the file stay as they were until a restart.
TEST_F(MainWindowTest, DefaultsFillTheControlsWithoutChangingTheSettings) {
    WriteIni(
        "[Server]\nIdleTime=60\nDomains=my.bank.example\n[Server_HTTP]\nPort=12000\n"
        "[Server_HTTPS]\nPort=12001\n");
    TFmMain& window = MakeWindow();
    FinishStart();
    const std::string before = ReadFile(ini_);
    EXPECT_TRUE(window.TabsShown());  // not at the defaults
    Click("btn_Defaults");
    EXPECT_EQ(EditText("Frm_HTTP", "edt_Port"), "11741");
    EXPECT_EQ(EditText("Frm_HTTPS", "edt_Port"), "11742");
    EXPECT_EQ(Find<QLineEdit>("edt_HideIcon")->text(), "300");
    QStringList builtIn;
    const TBaseDomainList defaults(BuiltInDomainText);
    for (const std::string& entry : defaults.Items()) builtIn << QString::fromStdString(entry);
    EXPECT_EQ(MemoLines(), builtIn);
    EXPECT_EQ(host_->settings.Server_RPC().Port(), 12000);
    EXPECT_EQ(host_->settings.IdleTime(), 60);
    EXPECT_TRUE(host_->settings.Server().DomainList().IsKnownHost("my.bank.example"));
    EXPECT_EQ(ReadFile(ini_), before);
}

// The restart checks stop at the first failure with the system's message, put the stored port
// back into the edit and neither stop nor start the host; a good change restarts with a reminder.
TEST_F(MainWindowTest, RestartRefusesBadPortsWithTheirMessagesAndResetsTheEdit) {
    const struct {
        const char* name;
        const char* http;
        const char* https;
        bool noDomains;  // the settings hold no domain to publish a moved port to
        std::vector<std::string> messages;
        const char* httpAfter;
        bool restarted;
    } cases[] = {
        {"belowRange",
         "80",
         "11742",
         false,
         {"Порт должен находиться в диапазоне [1024..65534]!"},
         "11741",
         false},
        {"aboveRange",
         "65535",
         "11742",
         false,
         {"Порт должен находиться в диапазоне [1024..65534]!"},
         "11741",
         false},
        {"empty",
         "",
         "11742",
         false,
         {"Порт должен находиться в диапазоне [1024..65534]!"},
         "11741",
         false},
        {"busy", "12345", "11742", false, {"Порт 12345 занят!"}, "11741", false},
        {"noDomainToTell",
         "11750",
         "11742",
         true,
         {"Укажите домен для информирования о смене порта!"},
         "11750",
         false},
        {"defaultsWithoutDomains", "11741", "11742", true, {}, "11741", true},
        {"movedWithADomain",
         "11750",
         "11742",
         false,
         {"Не забудьте перезапустить браузер при смене порта!"},
         "11750",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window_.reset();
        MakeWindow();
        FinishStart();
        host_->busy = {12345};
        host_->calls.clear();
        SetEditText("Frm_HTTP", "edt_Port", QString::fromLatin1(c.http));
        SetEditText("Frm_HTTPS", "edt_Port", QString::fromLatin1(c.https));
        if (c.noDomains) {
            host_->settings.Server().SetDomains("");
            Find<QPlainTextEdit>("memo_Domains")->clear();
        }
        std::vector<std::string> messages;
        BoxAnswerer answerer([&](QMessageBox* box) {
            messages.push_back(box->text().toStdString());
            QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
        });
        QMetaObject::invokeMethod(Find<QPushButton>("btn_Restart"), "click", Qt::DirectConnection);
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(EditText("Frm_HTTP", "edt_Port"), c.httpAfter);
        if (c.restarted) {
            EXPECT_EQ(host_->calls, (std::vector<std::string>{"stop", "unload", "start"}));
            EXPECT_EQ(host_->settings.Server_RPC().Port(), QString::fromLatin1(c.http).toInt());
        } else {
            EXPECT_TRUE(host_->calls.empty());
            EXPECT_EQ(host_->settings.Server_RPC().Port(), 11741);
        }
    }
}

// Saving the domain page writes the Domains key and nothing else, also when a port changed in
// memory meanwhile.
TEST_F(MainWindowTest, SavingTheDomainsWritesOnlyTheDomainsKey) {
    WriteIni("[Server_HTTP]\nPort=12000\n");
    MakeWindow();
    FinishStart();
    host_->settings.Server_RPC().SetPort(12999);
    host_->settings.SetIdleTime(42);
    Find<QPlainTextEdit>("memo_Domains")
        ->setPlainText(QStringLiteral("one.example\n\n  two.example:8443  \nmy \"bank\""));
    Click("btn_Save");
    EXPECT_EQ(ReadIniString(ini_, "Server_HTTP", "Port", ""), "12000");
    EXPECT_EQ(ReadIniString(ini_, "Server", "IdleTime", "none"), "none");
    EXPECT_EQ(host_->settings.Server().Domains(),
              "one.example;two.example:8443;\"my \"\"bank\"\"\"");
    EXPECT_EQ(ReadIniString(ini_, "Server", "Domains", ""), host_->settings.Server().Domains());
    EXPECT_TRUE(host_->settings.Server().DomainList().IsKnown("https://two.example"));
}

// Closing and minimising only hide the window; "Свернуть" hides it too.
TEST_F(MainWindowTest, CloseAndMinimiseOnlyHideTheWindow) {
    TFmMain& window = MakeWindow();
    FinishStart();
    for (const char* how : {"close", "minimise", "button"}) {
        SCOPED_TRACE(how);
        window.ShowMainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
        if (std::string(how) == "close")
            EXPECT_FALSE(window.close());
        else if (std::string(how) == "minimise")
            window.showMinimized();
        else
            Click("btn_Hide");
        EXPECT_TRUE(PumpUntil([&] { return window.IsWindowHidden(); }, 2s));
        EXPECT_FALSE(window.windowFlags() & Qt::WindowStaysOnTopHint);
    }
    EXPECT_EQ(std::count(host_->calls.begin(), host_->calls.end(), "terminate"), 0);
}

// The tray menu: "Открыть" only while the window is hidden (as the menu last found it, which is
// also what a double-click goes by), "Выход" ends the program.
TEST_F(MainWindowTest, TheTrayMenuOpensTheWindowAndEndsTheProgram) {
    TFmMain& window = MakeWindow();
    FinishStart();
    QMenu* menu = window.TrayMenu();
    std::vector<std::string> items;
    for (QAction* action : menu->actions())
        items.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    EXPECT_EQ(items, (std::vector<std::string>{"Открыть", "Журналы", "-", "Выход"}));
    EXPECT_EQ(menu->defaultAction(), MenuItem("mnu_Show"));

    window.EOnPopup();
    EXPECT_TRUE(MenuItem("mnu_Show")->isEnabled());
    window.EOnDblClick();
    EXPECT_FALSE(window.IsWindowHidden());
    window.EOnPopup();  // the menu opened with the window on screen
    EXPECT_FALSE(MenuItem("mnu_Show")->isEnabled());
    window.HideMainWindow();
    window.EOnDblClick();  // goes by the menu's last look
    EXPECT_TRUE(window.IsWindowHidden());

    MenuItem("mnu_Exit")->trigger();
    EXPECT_EQ(window.TrayIcon(), nullptr);
    EXPECT_EQ(host_->calls.back(), "terminate");
}

// "Журналы" opens the program's Logs folder when there is one (a copy unpacked somewhere); an
// installed program has none, so the folder of the log file in use; with no log kept, a box says
// so and names the settings file that would turn it on.
TEST_F(MainWindowTest, TheLogsItemOpensWhatHoldsTheLog) {
    TempDir logs;
    const struct {
        const char* name;
        std::string logsFolder, logFile, opened;
    } cases[] = {
        {"the program's Logs folder", logs.Path(), "/var/tmp/nelvo/host.log", logs.Path()},
        {"the log file's folder", "/nonexistent/Logs", "/var/tmp/nelvo/host.log", "/var/tmp/nelvo"},
        {"no log kept", "/nonexistent/Logs", "", ""},
    };
    std::vector<std::string> texts;
    BoxAnswerer answerer([&](QMessageBox* box) {
        texts.push_back(box->text().toStdString());
        QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
    });
    TFmMain& window = MakeWindow();
    FinishStart();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        opened_.clear();
        texts.clear();
        host_->logsFolder = c.logsFolder;
        host_->logFile = c.logFile;
        MenuItem("mnu_Logs")->trigger();
        if (!c.opened.empty()) {
            ASSERT_EQ(opened_.size(), 1u);
            EXPECT_EQ(opened_[0], QUrl::fromLocalFile(QString::fromStdString(c.opened)));
            PumpUntil([] { return false; }, 50ms);
            EXPECT_TRUE(texts.empty());
        } else {
            EXPECT_TRUE(opened_.empty());
            ASSERT_TRUE(PumpUntil([&] { return !texts.empty(); }, 2s));
            EXPECT_EQ(texts[0].rfind("Журнал не ведется!\n", 0), 0u) << texts[0];
            EXPECT_NE(texts[0].find("[Log]"), std::string::npos) << texts[0];
            EXPECT_NE(texts[0].find(ini_), std::string::npos) << texts[0];
        }
    }
    EXPECT_TRUE(window.IsWindowHidden()) << "the box needs no window";
}

// The tray and window icon come from the icon theme the package installs into, with the drawn
// one when the theme has none; the error icon is always the drawn one.
TEST_F(MainWindowTest, TheIconComesFromTheThemeWithTheDrawnOneAsFallback) {
    TempDir themes;
    const std::string apps = themes / "hicolor/48x48/apps";
    ASSERT_TRUE(platform::ForceDirectories(apps));
    WriteFile(themes / "hicolor/index.theme",
              "[Icon Theme]\nName=hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\n"
              "Type=Fixed\n");
    QPixmap picture(48, 48);
    picture.fill(Qt::green);
    ASSERT_TRUE(picture.save(QString::fromStdString(apps + "/nelvo-host.png")));
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString themeName = QIcon::themeName();

    for (const bool themed : {false, true}) {
        SCOPED_TRACE(themed ? "themed" : "no theme");
        QIcon::setThemeSearchPaths(themed ? QStringList{QString::fromStdString(themes.Path())}
                                          : QStringList{});
        QIcon::setThemeName(QStringLiteral("hicolor"));
        window_.reset();
        host_.reset();
        host_.emplace(ini_);
        host_->steps[2] = false;  // the plugin fails: the error icon
        TMainWindowEnv env;
        env.TrayAvailable = [] { return true; };
        window_ = std::make_unique<TFmMain>(*host_, env);
        EXPECT_EQ(window_->TrayIcon()->icon().name(), QString()) << "the error icon is drawn";
        EXPECT_FALSE(window_->TrayIcon()->icon().isNull());
        const QString expected = themed ? QStringLiteral("nelvo-host") : QString();
        EXPECT_EQ(window_->windowIcon().name(), expected);
        host_->steps[2] = true;
        QMetaObject::invokeMethod(Find<QPushButton>("btn_Restart"), "click");
        ASSERT_FALSE(window_->ErrorIconShown());
        EXPECT_EQ(window_->TrayIcon()->icon().name(), expected);
        EXPECT_FALSE(window_->TrayIcon()->icon().isNull());
    }
    window_.reset();
    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setThemeName(themeName);
}

// A status line that arrives after the start sequence showed the status is there when the user
// opens the window.
TEST_F(MainWindowTest, OpeningTheWindowShowsTheStatusOfNow) {
    TFmMain& window = MakeWindow();
    FinishStart();
    host_->lateStatus = "\r\nБраузеры не доверяют сертификату хост-приложения.";
    window.ShowMainWindow();
    EXPECT_EQ(Find<QPlainTextEdit>("memo_Status")->toPlainText().toStdString(),
              "Статус\nСервер запущен\nБраузеры не доверяют сертификату хост-приложения.");
}

// Long status lines (paths, the service address) wrap inside the page: nothing is cut off at
// its edge, and the page needs no sideways scrolling.
TEST_F(MainWindowTest, LongStatusLinesWrapInsteadOfBeingCut) {
    TFmMain& window = MakeWindow();
    FinishStart();
    host_->lateStatus =
        "\r\nЖурнал: /home/a-rather-long-user-name/.local/share/NelvoPlugin/Logs/"
        "nelvo-host-2026-12-13-with-a-long-pattern.log\r\nСервис: "
        "https://nelvo-plugin.localhost:11742/api/v1/";
    window.ShowMainWindow();
    auto* memo = Find<QPlainTextEdit>("memo_Status");
    ASSERT_TRUE(PumpUntil([&] { return memo->isVisible(); }));
    EXPECT_EQ(memo->horizontalScrollBar()->maximum(), 0) << "a line runs past the edge";
    const QString shots = QString::fromLatin1(NELVO_GUI_SHOTS_DIR);
    QDir().mkpath(shots);
    EXPECT_TRUE(window.grab().save(shots + QStringLiteral("/MainWindow_LongStatus.png")));
    EXPECT_NE(memo->toPlainText().toStdString().find("with-a-long-pattern.log"), std::string::npos);
}

// The domain question from a connection thread: the request that raised it is refused at once,
// and the question comes up as a box that blocks no other window, stays above them, cannot be
// minimised, shows the page as plain text, takes no answer in its first second and has "Нет" as
// its default; "Да" adds the domain and saves it, and the page's next request passes.
TEST_F(MainWindowTest, TheDomainQuestionIsAGuardedBoxAndItsYesTrustsTheNextRequest) {
    ScopedDialogClock clock;
    TFmMain& window = MakeWindow();
    FinishStart();
    TDomainListPlus& domains = host_->settings.Server().DomainList();
    const std::string origin = "https://new.bank.example:8443";
    const std::string page = origin + "/<b>x</b>";
    auto first = std::async(std::launch::async, [&] { return domains.IsTrusted(origin, page); });
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);  // nobody answered yet
    EXPECT_FALSE(first.get());
    ASSERT_TRUE(PumpUntil([&] { return window.DomainBox() && window.DomainBox()->isVisible(); }));
    TDomainBox* box = window.DomainBox();
    EXPECT_EQ(box->text().toStdString(),
              "Страница \"https://new.bank.example:8443/<b>x</b>\" пытается получить доступ к "
              "крипто-плагину.\r\nРазрешить и добавить домен \"new.bank.example:8443\" в список "
              "доверенных?");
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->windowTitle().toStdString(), "Подтверждение");
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(box->windowFlags() &
                 (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
    EXPECT_EQ(box->informativeText().toStdString(),
              "В разрешении будет отказано автоматически через 30 сек.");
    EXPECT_TRUE(window.IsWindowHidden());  // no window is shown to carry it

    // The first second takes nothing, a click no more than a key.
    EXPECT_FALSE(box->InputOpen());
    QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_TRUE(box->isVisible());
    clock.Advance(1s);
    box->UpdateTime();
    ASSERT_TRUE(box->InputOpen());
    QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return domains.IsKnown(origin); }));
    EXPECT_TRUE(domains.IsTrusted(origin, page));
    EXPECT_TRUE(MemoLines().contains(QStringLiteral("new.bank.example:8443")));
    EXPECT_NE(ReadIniString(ini_, "Server", "Domains", "").find("new.bank.example:8443"),
              std::string::npos);
}

// Enter answers the default, "Нет"; left alone the box says "Нет" by itself after 30 s; either
// way the domain stays untrusted and is not asked about again for a while.
TEST_F(MainWindowTest, TheDomainQuestionRefusesOnEnterAndAfterThirtySeconds) {
    for (const bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "left alone" : "Enter");
        ScopedDialogClock clock;
        TFmMain& window = MakeWindow();
        FinishStart();
        TDomainListPlus& domains = host_->settings.Server().DomainList();
        EXPECT_FALSE(domains.IsTrusted("https://evil.example", ""));
        ASSERT_TRUE(
            PumpUntil([&] { return window.DomainBox() && window.DomainBox()->isVisible(); }));
        QPointer<TDomainBox> box = window.DomainBox();
        clock.Advance(wait ? 30s : 1s);
        box->UpdateTime();
        if (!wait) QTest::keyClick(box, Qt::Key_Return);
        ASSERT_TRUE(PumpUntil([&] { return !box; }));  // answered and freed
        EXPECT_FALSE(domains.IsKnown("https://evil.example"));
        EXPECT_FALSE(domains.IsTrusted("https://evil.example", ""));
        PumpUntil([] { return false; }, 100ms);
        EXPECT_EQ(window.DomainBox(), nullptr);
        window_.reset();
    }
}

// Once the window is gone nothing reaches it: the question is no longer asked, the hooks are off,
// and the host was stopped and its plugin unloaded.
TEST_F(MainWindowTest, TheWindowsEndUnhooksItAndStopsTheHost) {
    MakeWindow();
    FinishStart();
    host_->calls.clear();
    window_.reset();
    EXPECT_EQ(host_->calls, (std::vector<std::string>{"stop", "unload"}));
    int boxes = 0;
    BoxAnswerer answerer([&](QMessageBox* box) {
        ++boxes;
        QTest::keyClick(box, Qt::Key_Escape);
    });
    auto trusted = std::async(std::launch::async, [&] {
        return host_->settings.Server().DomainList().IsTrusted("https://late.example", "");
    });
    ASSERT_TRUE(Returns(trusted));
    EXPECT_FALSE(trusted.get());
    EXPECT_EQ(boxes, 0);
}

// Without a system tray the user is told once, in a box and in the log, and the window still
// comes on a later start.
TEST_F(MainWindowTest, WithoutASystemTrayTheUserIsToldOnceAndALaterStartShowsTheWindow) {
    std::vector<std::string> texts;
    BoxAnswerer answerer([&](QMessageBox* box) {
        texts.push_back(box->text().toStdString());
        QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
    });
    TFmMain& window = MakeWindow(false);
    FinishStart();
    PumpUntil([&] { return !texts.empty(); }, 2s);
    PumpUntil([] { return false; }, 100ms);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("Область уведомлений"), std::string::npos);
    bool logged = false;
    for (const LogLine& line : log_.Lines())
        logged |= line.message.find("no system tray") != std::string::npos;
    EXPECT_TRUE(logged);
    window.EOnOtherInstance({});
    EXPECT_FALSE(window.IsWindowHidden());
}

// Started with the session, the program may come up before the panel with the tray.
TEST_F(MainWindowTest, ATrayThatAppearsSoonAfterTheStartIsWaitedFor) {
    int looks = 0;
    bool told = false;
    BoxAnswerer answerer([&](QMessageBox* box) {
        told = true;
        QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
    });
    MakeWindow([&] { return ++looks > 5; });
    FinishStart();
    PumpUntil([&] { return looks > 5; }, 2s);
    PumpUntil([] { return false; }, 400ms);
    EXPECT_FALSE(told);
    for (const LogLine& line : log_.Lines())
        EXPECT_EQ(line.message.find("no system tray"), std::string::npos) << line.message;
}

// Pictures of the pages, to look at after a change.
TEST_F(MainWindowTest, PicturesOfThePages) {
    WriteIni("[Server]\nDevMode=1\n");
    TFmMain& window = MakeWindow();
    FinishStart();
    window.ShowMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QString shots = QString::fromLatin1(NELVO_GUI_SHOTS_DIR);
    QDir().mkpath(shots);
    auto* pages = Find<QTabWidget>("pCtrl_Host");
    auto* servers = Find<QTabWidget>("pCtrl_Servers");
    const auto shoot = [&](const char* name) {
        QApplication::processEvents();
        EXPECT_TRUE(
            window.grab().save(shots + QString::fromLatin1("/MainWindow_%1.png").arg(name)));
    };
    pages->setCurrentIndex(0);
    shoot("Status");
    pages->setCurrentIndex(1);
    servers->setCurrentIndex(0);
    shoot("Domains");
    servers->setCurrentIndex(1);
    shoot("Ports");
    EXPECT_EQ(window.size(), QSize(300, 400));
}

}  // namespace
}  // namespace nelvo::test
