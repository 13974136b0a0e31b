#include "update/U_AutoUpdate.h"

#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

#include "log/U_LogFile.h"

namespace nelvo {

std::atomic<bool> UpdateInProgress{false};
std::atomic<TAutoUpdateError> LastUpdateError{TAutoUpdateError::errNone};

namespace {

constexpr std::array<const char*, 6> ErrorTexts = {
    "Нет ошибки",
    "Ошибки возникли при получении манифеста обновления.",
    "Ошибки возникли при разборе манифеста обновления.",
    "Ошибки возникли при получении инсталлятора обновления.",
    "Ошибки возникли при проверке инсталлятора обновления.",
    "Ошибки возникли при запуске инсталлятора обновления.",
};

// The hook is replaced on the main thread while connection threads may be showing a notice:
// each caller copies it under the lock and calls its copy outside, so a notice that waits for
// the user never holds anyone else up.
std::mutex HookLock;
TUpdateNoticeHook NoticeHook;

TUpdateNoticeHook CurrentHook() {
    std::lock_guard guard(HookLock);
    return NoticeHook;
}

// Every request refused during an update shows the notice, and its thread waits until the box
// is closed: a page that keeps sending would stack one box per request on the desktop. While one
// notice is open the others are not shown again; their requests are answered at once. An update
// error is different: it is shown once the open notice is closed, since no later request may
// come to show it (the lock ends with the failed run).
std::mutex NoticeLock;
std::condition_variable NoticeClosed;
bool NoticeOpen = false;

class TOpenNotice {
public:
    // Takes the notice when none is open; with waitTurn, waits for the open one to close first.
    explicit TOpenNotice(bool waitTurn) {
        std::unique_lock lock(NoticeLock);
        if (waitTurn) NoticeClosed.wait(lock, [] { return !NoticeOpen; });
        Mine_ = !std::exchange(NoticeOpen, true);
    }
    ~TOpenNotice() {
        if (!Mine_) return;
        {
            std::lock_guard guard(NoticeLock);
            NoticeOpen = false;
        }
        NoticeClosed.notify_all();
    }
    TOpenNotice(const TOpenNotice&) = delete;
    TOpenNotice& operator=(const TOpenNotice&) = delete;
    bool Mine() const { return Mine_; }

private:
    bool Mine_ = false;
};

void ShowNotice(bool waitTurn) {
    if (CurrentHook()) {
        const TOpenNotice open(waitTurn);
        if (!open.Mine()) return;
        // Read once the turn came: the window says what is true when it appears, and a hook
        // removed meanwhile (program end) is not called.
        if (const TUpdateNoticeHook hook = CurrentHook()) {
            hook(UpdateNoticeOf(LastUpdateError.load()));
            return;
        }
    }
    // No window can be shown (no desktop shell installed its dialog, the host runs headless, or
    // the program ends): the notice must not vanish, so it goes to the log as a warning.
    const TUpdateNotice notice = UpdateNoticeOf(LastUpdateError.load());
    HostLoger->Log(nullptr, "Update notice: " + notice.Caption, llWarning, notice.Text);
}

}  // namespace

std::string AutoUpdateErrorText(TAutoUpdateError error) {
    const auto index = static_cast<std::size_t>(error);
    return index < ErrorTexts.size() ? ErrorTexts[index] : std::string();
}

TUpdateNotice UpdateNoticeOf(TAutoUpdateError lastError) {
    if (lastError == TAutoUpdateError::errNone)
        return {std::string(ApplicationTitle) + " - Информация",
                "Подождите, идет процесс обновления сервиса.\r\n"
                "Это может занять несколько минут...",
                TUpdateDialogType::dtInformation};
    return {std::string(ApplicationTitle) + " - Ошибка",
            "Ошибка при попытке обновления крипто-плагина.\r\n" + AutoUpdateErrorText(lastError) +
                "\r\nИсправьте ошибки и перезапустите крипто-плагин.",
            TUpdateDialogType::dtError};
}

void ShowUpdateWindow() {
    ShowNotice(false);
}

void SetUpdateNoticeHook(TUpdateNoticeHook hook) {
    std::lock_guard guard(HookLock);
    NoticeHook = std::move(hook);
}

void ReportUpdateError(const std::string& text, TAutoUpdateError error, bool silent) {
    HostLoger->Log(nullptr, "AutoUpdate: " + text, llError);
    if (silent) return;
    LastUpdateError = error;
    ShowNotice(true);
}

namespace {

// One part of a version text: a decimal number with an optional sign that fits a 32-bit signed
// integer, else 0; its low 16 bits.
std::uint16_t VersionPart(std::string_view part) {
    std::size_t digits = 0;
    const bool negative = !part.empty() && part.front() == '-';
    if (!part.empty() && (part.front() == '-' || part.front() == '+')) digits = 1;
    if (digits == part.size()) return 0;
    std::int64_t value = 0;
    for (std::size_t i = digits; i < part.size(); ++i) {
        if (part[i] < '0' || part[i] > '9') return 0;
        value = value * 10 + (part[i] - '0');
        if (value > std::int64_t{INT32_MAX} + (negative ? 1 : 0)) return 0;
    }
    if (negative) value = -value;
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(value) & 0xFFFF);
}

}  // namespace

std::uint64_t ParseVersion(const std::string& text) {
    std::uint64_t version = 0;
    std::size_t start = 0;
    for (int part = 0; part < 4 && start <= text.size(); ++part) {
        std::size_t end = text.find('.', start);
        if (end == std::string::npos) end = text.size();
        const std::uint64_t value = VersionPart(std::string_view(text).substr(start, end - start));
        version |= value << (48 - 16 * part);
        start = end + 1;
    }
    return version;
}

}  // namespace nelvo
