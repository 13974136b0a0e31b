#include "update/U_AutoUpdate.h"

#include <array>
#include <atomic>
#include <climits>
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
// notice is open the others are not shown again; their requests are answered at once.
std::atomic<bool> NoticeOpen{false};

class TOpenNotice {
public:
    TOpenNotice() : Mine_(!NoticeOpen.exchange(true)) {}
    ~TOpenNotice() {
        if (Mine_) NoticeOpen = false;
    }
    TOpenNotice(const TOpenNotice&) = delete;
    TOpenNotice& operator=(const TOpenNotice&) = delete;
    bool Mine() const { return Mine_; }

private:
    bool Mine_;
};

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
    const TUpdateNotice notice = UpdateNoticeOf(LastUpdateError.load());
    if (const TUpdateNoticeHook hook = CurrentHook()) {
        const TOpenNotice open;
        if (open.Mine()) hook(notice);
        return;
    }
    // No window can be shown yet (no desktop shell installed its dialog, or the host runs
    // headless): the notice must not vanish, so it goes to the log as a warning.
    HostLoger->Log(nullptr, "Update notice: " + notice.Caption, llWarning, notice.Text);
}

void SetUpdateNoticeHook(TUpdateNoticeHook hook) {
    std::lock_guard guard(HookLock);
    NoticeHook = std::move(hook);
}

void ReportUpdateError(const std::string& text, TAutoUpdateError error, bool silent) {
    HostLoger->Log(nullptr, "AutoUpdate: " + text, llError);
    if (silent) return;
    LastUpdateError = error;
    ShowUpdateWindow();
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
