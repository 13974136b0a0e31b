// The Windows desktop's questions asked from connection threads, as a user meets them: the worker
// waits for its own dialog, the first second takes no answer, Enter and Escape answer wherever the
// focus is, the countdown refuses, the message box runs between the hooks, and program end
// refuses whatever is still open or still to come.
#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/WinText.h"
#include "questions/U_CAdESQuestion.h"
#include "support/DialogClock.h"
#include "ui/win32/Fm_CAdES_Dialog_win32.h"
#include "ui/win32/U_WinQuestions.h"
#include "ui/win32/WinToolkit.h"

namespace nelvo::test {
namespace {

using namespace std::chrono_literals;
using platform::win::Narrow;
using ui::TDlgCAdES;

const TKeyCertInfo kPetrovCert{.Owner = "Петров Пётр",
                               .Organization = "АО \"Банк\"",
                               .Issuer = "УЦ Банка",
                               .Valid = "01.01.2024 - 01.01.2026"};

std::string WindowText(HWND window) {
    wchar_t text[512] = {};
    ::GetWindowTextW(window, text, static_cast<int>(std::size(text)));
    return Narrow(text);
}

std::string ClassOf(HWND window) {
    wchar_t name[128] = {};
    ::GetClassNameW(window, name, static_cast<int>(std::size(name)));
    return Narrow(name);
}

// The visible top-level windows of this process of a window class.
std::vector<HWND> VisibleWindows(const std::string& windowClass) {
    struct TSearch {
        std::string Class;
        std::vector<HWND> Found;
    } search{windowClass, {}};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto& s = *reinterpret_cast<TSearch*>(data);
            DWORD process = 0;
            ::GetWindowThreadProcessId(window, &process);
            if (process == ::GetCurrentProcessId() && ::IsWindowVisible(window) &&
                ClassOf(window) == s.Class)
                s.Found.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

std::vector<TDlgCAdES*> VisibleDialogs() {
    std::vector<TDlgCAdES*> dialogs;
    for (HWND window : VisibleWindows("NelvoWindow"))
        if (auto* dialog = dynamic_cast<TDlgCAdES*>(ui::TWinWindow::Owning(window)))
            dialogs.push_back(dialog);
    return dialogs;
}

// The window as the screen shows it, into a 24-bit BMP file (the documentation's pictures are made
// from them).
void SaveWindowPicture(HWND window, const std::string& path) {
    RECT frame{};
    ::GetWindowRect(window, &frame);
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    HDC screen = ::GetDC(nullptr);
    HDC memory = ::CreateCompatibleDC(screen);
    HBITMAP bitmap = ::CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ former = ::SelectObject(memory, bitmap);
    ::BitBlt(memory, 0, 0, width, height, screen, frame.left, frame.top, SRCCOPY);
    ::SelectObject(memory, former);
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    const DWORD row = static_cast<DWORD>((width * 3 + 3) & ~3);
    std::vector<char> pixels(static_cast<std::size_t>(row) * static_cast<std::size_t>(height));
    ::GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(),
                reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&info), sizeof info);
    out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
}

enum class TAnswer { ClickYes, ClickNo, Enter, Escape, CloseBox, Timeout };

class WinQuestionsTest : public ::testing::Test {
protected:
    WinQuestionsTest() { forms_.emplace(toolkit_); }
    ~WinQuestionsTest() override {
        // Nothing a test leaves behind may keep a worker waiting.
        if (forms_) forms_->End();
        SetBeforeThreadDialog({});
        SetAfterThreadDialog({});
    }

    // Runs the main thread's queue and messages until the condition holds or the time is up.
    bool PumpUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            toolkit_.ServeQueued();
            if (condition()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
    }
    void PumpFor(std::chrono::milliseconds time) {
        PumpUntil([] { return false; }, time);
    }
    // A question asked on a worker thread. A test that fails while the worker still waits ends
    // the forms first: the worker's end is waited for, and only the main thread can give it.
    template <class T>
    class TWorker {
    public:
        TWorker(WinQuestionsTest& test, std::future<T> future)
            : Test_(test), Future_(std::move(future)) {}
        TWorker(TWorker&&) = default;
        ~TWorker() {
            if (Future_.valid() && !Ready() && Test_.forms_) Test_.forms_->End();
        }
        bool Ready() const { return Future_.wait_for(0s) == std::future_status::ready; }
        T get() { return Future_.get(); }

    private:
        WinQuestionsTest& Test_;
        std::future<T> Future_;
    };
    template <class F>
    auto OnWorker(F question) {
        using T = decltype(question());
        return TWorker<T>(*this, std::async(std::launch::async, std::move(question)));
    }
    template <class T>
    bool Returns(TWorker<T>& worker) {
        return PumpUntil([&] { return worker.Ready(); });
    }
    template <class T>
    bool StillWaits(TWorker<T>& worker) {
        PumpFor(50ms);
        return !worker.Ready();
    }
    std::vector<TDlgCAdES*> WaitForDialogs(std::size_t count = 1) {
        PumpUntil([&] { return VisibleDialogs().size() >= count; });
        // The window system's own activation comes after the showing, and locks the input anew.
        PumpFor(100ms);
        return VisibleDialogs();
    }
    // A key as the keyboard delivers it: to the focused control, or the dialog.
    void PressKey(TDlgCAdES* dialog, WPARAM key, bool repeat = false) {
        HWND focus = ::GetFocus();
        HWND target =
            focus && ::GetAncestor(focus, GA_ROOT) == dialog->Handle() ? focus : dialog->Handle();
        const LPARAM flags = repeat ? (1L << 30) : 0;
        ::PostMessageW(target, WM_KEYDOWN, key, flags | 1);
        ::PostMessageW(target, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001));
        PumpFor(20ms);
    }
    void Click(TDlgCAdES* dialog, int id) {
        ::SendMessageW(::GetDlgItem(dialog->Handle(), id), BM_CLICK, 0, 0);
    }
    // Waits out the input delay on the test clock, then answers as a user would.
    void Answer(TDlgCAdES* dialog, TAnswer answer) {
        clock_.Advance(QuestionInputDelay);
        dialog->UpdateTime();
        if (!dialog->InputOpen()) ADD_FAILURE() << "the dialog still takes no answer";
        switch (answer) {
            case TAnswer::ClickYes:
                return Click(dialog, 1);
            case TAnswer::ClickNo:
                return Click(dialog, 2);
            case TAnswer::Enter:
                return PressKey(dialog, VK_RETURN);
            case TAnswer::Escape:
                return PressKey(dialog, VK_ESCAPE);
            case TAnswer::CloseBox:
                ::PostMessageW(dialog->Handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
                return;
            case TAnswer::Timeout:
                clock_.Advance(std::chrono::seconds(QuestionAnswerSeconds));
                dialog->UpdateTime();
                return;
        }
    }

    ScopedDialogClock clock_;
    ui::TWinToolkit toolkit_;
    std::optional<TScopedThreadForms> forms_;
    ui::TWinUserQuestions questions_;
    TScopedUserQuestions install_{questions_};
};

// Each entry point asked from a worker blocks until the dialog is answered and returns the answer;
// the denied flag of the key question is its negation.
TEST_F(WinQuestionsTest, AWorkerWaitsForItsDialogAndGetsTheAnswer) {
    const TQuestionKey key{.Session = nullptr, .Cert = kPetrovCert};
    const std::string page = "https://www.zrb.example";
    const struct {
        const char* name;
        std::function<bool()> ask;
        TAnswer answer;
        bool allowed;
        std::string caption, title, yes, no;
    } cases[] = {
        {"InitKeyYes",
         [&] {
             bool denied = false;
             return ConfirmInitKey(key, page, denied) && !denied;
         },
         TAnswer::ClickYes, true, "Nelvo Plugin Host [ZRB] - Запрос на использование ключей",
         "Разрешить Интернет-приложению\r\nиспользовать ключ?", "Да", "Нет"},
        {"InitKeyCloseBox",
         [&] {
             bool denied = false;
             return ConfirmInitKey(key, page, denied) || !denied;  // true would be wrong either way
         },
         TAnswer::CloseBox, false, "Nelvo Plugin Host [ZRB] - Запрос на использование ключей",
         "Разрешить Интернет-приложению\r\nиспользовать ключ?", "Да", "Нет"},
        {"SignNo", [&] { return ConfirmSign(key, page, 3); }, TAnswer::ClickNo, false,
         "Nelvo Plugin Host [ZRB] - Подпись документов", "Количество подписываемых документов: 3",
         "Подписать", "Отказаться"},
        {"SignEnter", [&] { return ConfirmSign(key, page, 1); }, TAnswer::Enter, true,
         "Nelvo Plugin Host [ZRB] - Подпись документов", "Количество подписываемых документов: 1",
         "Подписать", "Отказаться"},
        {"SignPreInitTimeout", [&] { return ConfirmSignPreInit(key, page, 2); }, TAnswer::Timeout,
         false, "Nelvo Plugin Host [ZRB] - Подпись документов",
         "Разрешить Интернет-приложению использовать\r\nключ и выполнить подпись 2 документов?",
         "Подписать", "Отказаться"},
        {"GenerateKeyEscape", [&] { return ConfirmGenerateKey(" HTTPS://Bank.Example:8443/a/b "); },
         TAnswer::Escape, false, "Nelvo Plugin Host [ZRB] - Запрос на генерацию ключей",
         "Веб сайт bank.example запрашивает доступ к операции «Генерация ключей»", "Разрешить",
         "Запретить"},
        {"GenerateKeyYes", [&] { return ConfirmGenerateKey("https://bank.example"); },
         TAnswer::ClickYes, true, "Nelvo Plugin Host [ZRB] - Запрос на генерацию ключей",
         "Веб сайт bank.example запрашивает доступ к операции «Генерация ключей»", "Разрешить",
         "Запретить"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = OnWorker(c.ask);
        const auto dialogs = WaitForDialogs();
        ASSERT_EQ(dialogs.size(), 1u);
        HWND window = dialogs[0]->Handle();
        EXPECT_EQ(WindowText(window), c.caption);
        EXPECT_EQ(WindowText(::GetDlgItem(window, 100)), c.title);
        EXPECT_EQ(WindowText(::GetDlgItem(window, 1)), c.yes);
        EXPECT_EQ(WindowText(::GetDlgItem(window, 2)), c.no);
        EXPECT_TRUE(::GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOPMOST);
        EXPECT_FALSE(::GetWindowLongPtrW(window, GWL_STYLE) & WS_MINIMIZEBOX);
        EXPECT_TRUE(StillWaits(answer));
        Answer(dialogs[0], c.answer);
        ASSERT_TRUE(Returns(answer));
        EXPECT_EQ(answer.get(), c.allowed);
        EXPECT_TRUE(PumpUntil([] { return VisibleDialogs().empty(); }));
    }
}

// For a second after it appears the dialog takes no answer: neither a key nor a click, nor a key
// held down since before; the countdown shows 30 at once.
TEST_F(WinQuestionsTest, TheFirstSecondTakesNoAnswer) {
    auto answer = OnWorker([] {
        return ConfirmSign({.Session = nullptr, .Cert = kPetrovCert}, "https://a.example", 1);
    });
    auto dialogs = WaitForDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    TDlgCAdES* dialog = dialogs[0];
    HWND window = dialog->Handle();
    EXPECT_FALSE(dialog->InputOpen());
    EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(window, 1)));
    PressKey(dialog, VK_RETURN);
    Click(dialog, 1);
    EXPECT_TRUE(StillWaits(answer));
    clock_.Advance(QuestionInputDelay);
    dialog->UpdateTime();
    EXPECT_TRUE(dialog->InputOpen());
    EXPECT_EQ(::GetFocus(), ::GetDlgItem(window, 2));  // the keyboard starts from the refusal
    PressKey(dialog, VK_RETURN, /*repeat=*/true);
    EXPECT_TRUE(StillWaits(answer));
    PressKey(dialog, VK_RETURN);
    ASSERT_TRUE(Returns(answer));
    EXPECT_TRUE(answer.get());
}

// The countdown line counts the seconds left from 30.
TEST_F(WinQuestionsTest, TheCountdownShowsTheSecondsLeft) {
    auto answer = OnWorker([] { return ConfirmGenerateKey("https://bank.example"); });
    auto dialogs = WaitForDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    std::vector<std::string> lines;
    for (HWND child = ::GetWindow(dialogs[0]->Handle(), GW_CHILD); child;
         child = ::GetWindow(child, GW_HWNDNEXT))
        lines.push_back(WindowText(child));
    EXPECT_NE(std::find(lines.begin(), lines.end(), QuestionTimerLine(30)), lines.end());
    clock_.Advance(12s);
    dialogs[0]->UpdateTime();
    lines.clear();
    for (HWND child = ::GetWindow(dialogs[0]->Handle(), GW_CHILD); child;
         child = ::GetWindow(child, GW_HWNDNEXT))
        lines.push_back(WindowText(child));
    EXPECT_NE(std::find(lines.begin(), lines.end(), QuestionTimerLine(18)), lines.end());
    Answer(dialogs[0], TAnswer::Escape);
    ASSERT_TRUE(Returns(answer));
}

// Key generation has no certificate group: the form is shorter by it, and the page line shows the
// origin as the page sent it. A long host name sets the title smaller instead of cutting it.
TEST_F(WinQuestionsTest, KeyGenerationIsShorterAndALongTitleIsSetSmaller) {
    const std::string origin = "HTTPS://Bank.Example:8443/keys?new=1";
    auto answer = OnWorker([&] { return ConfirmGenerateKey(origin); });
    auto dialogs = WaitForDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    RECT client{};
    ::GetClientRect(dialogs[0]->Handle(), &client);
    EXPECT_EQ(client.bottom, dialogs[0]->Scale(CAdESFormHeightFor(false)));
    EXPECT_EQ(client.right, dialogs[0]->Scale(CAdESFormWidth));
    const int normalPixels = dialogs[0]->TitlePixels();
    EXPECT_LE(normalPixels, CAdESTitlePixels);
    EXPECT_GE(normalPixels, 20) << "the title is hard to read";
    bool originShown = false;
    for (HWND child = ::GetWindow(dialogs[0]->Handle(), GW_CHILD); child;
         child = ::GetWindow(child, GW_HWNDNEXT))
        originShown = originShown || (WindowText(child) == origin && ::IsWindowVisible(child));
    EXPECT_TRUE(originShown);
    Answer(dialogs[0], TAnswer::Escape);
    ASSERT_TRUE(Returns(answer));

    auto longOne = OnWorker(
        [] { return ConfirmGenerateKey("https://" + std::string(60, 'x') + ".bank.example"); });
    dialogs = WaitForDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_LT(dialogs[0]->TitlePixels(), normalPixels);
    Answer(dialogs[0], TAnswer::Escape);
    ASSERT_TRUE(Returns(longOne));
}

// A message box asked from a worker runs on the main thread between the two hooks; its buttons
// carry the Russian texts and give their results, its close box the refusal's.
TEST_F(WinQuestionsTest, AMessageBoxRunsBetweenTheHooksAndGivesTheButtonPressed) {
    std::vector<std::string> calls;
    SetBeforeThreadDialog([&] { calls.push_back("before"); });
    SetAfterThreadDialog([&] { calls.push_back("after"); });
    const struct {
        const char* name;
        TMsgDlgButtons buttons;
        std::function<void(HWND)> answer;
        TModalResult result;
    } cases[] = {
        {"Yes", mbYes | mbNo, [](HWND box) { ::SendMessageW(box, TDM_CLICK_BUTTON, 100, 0); },
         mrYes},
        // The close box answers as the refusal button would.
        {"Closed", mbYes | mbNo, [](HWND box) { ::PostMessageW(box, WM_CLOSE, 0, 0); }, mrNo},
        {"OkClosed", mbOK, [](HWND box) { ::PostMessageW(box, WM_CLOSE, 0, 0); }, mrOK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        auto result = OnWorker([&] {
            return ThreadMessageDlg("Обновление", "Установить <b>новую</b> версию?", mtConfirmation,
                                    c.buttons);
        });
        // The box runs its own loop inside the main thread's serving of the call.
        std::vector<HWND> boxes;
        std::thread answerer([&] {
            for (int i = 0; i < 1000 && boxes.empty(); ++i) {
                boxes = VisibleWindows("#32770");
                std::this_thread::sleep_for(10ms);
            }
            std::this_thread::sleep_for(100ms);
            if (!boxes.empty()) {
                EXPECT_EQ(WindowText(boxes[0]), "Обновление");
                // Read as plain text: no markup is taken from what a server said.
                bool plain = false;
                for (HWND child = ::GetWindow(boxes[0], GW_CHILD); child;
                     child = ::GetWindow(child, GW_HWNDNEXT))
                    plain = plain || WindowText(child) == "Установить <b>новую</b> версию?";
                EXPECT_TRUE(plain);
                c.answer(boxes[0]);
            }
        });
        ASSERT_TRUE(Returns(result));
        answerer.join();
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(result.get(), c.result);
        EXPECT_EQ(calls, (std::vector<std::string>{"before", "after"}));
    }
}

// Program end closes the open dialog as refused, and every later question is refused at once.
TEST_F(WinQuestionsTest, ProgramEndRefusesWhatIsOpenAndWhatComes) {
    auto open = OnWorker([] { return ConfirmGenerateKey("https://bank.example"); });
    ASSERT_EQ(WaitForDialogs().size(), 1u);
    forms_->End();
    ASSERT_TRUE(Returns(open));
    EXPECT_FALSE(open.get());
    auto later = OnWorker([] { return ConfirmGenerateKey("https://bank.example"); });
    ASSERT_TRUE(Returns(later));
    EXPECT_FALSE(later.get());
    auto box = OnWorker([] { return ThreadMessageDlg("x", mtError, mbOK); });
    ASSERT_TRUE(Returns(box));
    EXPECT_EQ(box.get(), mrNone);
    EXPECT_TRUE(VisibleDialogs().empty());
}

// Pictures of the four kinds, when the run asks for them (NELVO_GUI_SHOTS_DIR).
TEST_F(WinQuestionsTest, PicturesOfTheFourKinds) {
    const char* folder = std::getenv("NELVO_GUI_SHOTS_DIR");
    if (!folder || !*folder) GTEST_SKIP() << "no NELVO_GUI_SHOTS_DIR";
    CreateDirectoryA(folder, nullptr);
    const TQuestionKey key{
        .Session = nullptr,
        .Cert = {.Owner = "Иванов Иван Иванович",
                 .Organization = "ООО \"Демо Клиент\"",
                 .Issuer = "Nelvo Demo CA",
                 .Valid = "13-12-2026 06:20:38 +0000 - 12-12-2028 07:20:38 +0000"}};
    const std::string page = "http://nelvo-plugin.localhost:11741";
    const struct {
        const char* name;
        std::function<bool()> ask;
    } kinds[] = {
        {"initkey",
         [&] {
             bool denied = false;
             return ConfirmInitKey(key, page, denied);
         }},
        {"sign", [&] { return ConfirmSign(key, page, 3); }},
        {"signpreinit", [&] { return ConfirmSignPreInit(key, page, 2); }},
        {"generatekey", [&] { return ConfirmGenerateKey("https://bank.example"); }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        auto answer = OnWorker(kind.ask);
        auto dialogs = WaitForDialogs();
        ASSERT_EQ(dialogs.size(), 1u);
        clock_.Advance(1s);
        dialogs[0]->UpdateTime();
        PumpFor(300ms);  // painted
        SaveWindowPicture(dialogs[0]->Handle(),
                          std::string(folder) + "/windows-dialog-" + kind.name + ".bmp");
        Answer(dialogs[0], TAnswer::Escape);
        ASSERT_TRUE(Returns(answer));
    }
}

}  // namespace
}  // namespace nelvo::test
