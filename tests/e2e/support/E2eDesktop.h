// A desktop of the test's own: a virtual X server (Xvfb) with a window manager (openbox) on a
// display number the server picks itself, so that tests running side by side never meet; the
// windows on it are found and answered from the keyboard the way a user would (xdotool), and
// pictures of them are taken (xwd).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// Window titles of the two questions a page's initkey and sign raise (the caption's suffix per
// kind).
inline constexpr char kKeyQuestion[] = "Запрос на использование ключей";
inline constexpr char kSignQuestion[] = "Подпись документов";
// How long after a question appears the tests answer it: well after the first second, in which
// the dialog takes no key.
inline constexpr std::chrono::milliseconds kAnswerAfter{1500};

// The full path of a program on the PATH, or empty.
std::string FindTool(const std::string& name);
// The names of those programs that are not on the PATH.
std::vector<std::string> MissingTools(const std::vector<std::string>& names);

struct ToolRun {
    int code = -1;  // exit code, negative for a signal, -1000 when it had to be killed
    std::string output;
};
// Runs a program to its end with the environment given (stdout and stderr together).
ToolRun RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                std::chrono::milliseconds timeout);

// A child process the owner ends (SIGTERM, then SIGKILL) and reaps when it goes.
class Child {
public:
    Child() = default;
    // passFds: descriptors of this process (first) the child gets under another number (second).
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& outputFile, const std::vector<std::pair<int, int>>& passFds = {});
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }
    bool Running();
    void Stop();

private:
    pid_t pid_ = -1;
};

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};

class VirtualDesktop {
public:
    // The programs a desktop needs; a test skips when one is missing.
    static std::vector<std::string> Tools();

    // Starts the server and the window manager and waits until both serve (throws otherwise).
    explicit VirtualDesktop(const std::string& workDir);
    ~VirtualDesktop();
    VirtualDesktop(const VirtualDesktop&) = delete;
    VirtualDesktop& operator=(const VirtualDesktop&) = delete;

    const std::string& Display() const { return display_; }  // ":N"

    // Visible windows whose title matches the regular expression (xdotool's search).
    std::vector<std::string> Windows(const std::string& titlePattern) const;
    // Waits for exactly one such window and answers its id (empty when none came in time).
    std::string WaitForWindow(const std::string& titlePattern, std::chrono::milliseconds timeout);
    bool IsVisible(const std::string& window) const;
    std::string Title(const std::string& window) const;
    std::string ActiveWindow() const;
    WindowGeometry Geometry(const std::string& window) const;
    // What the window manager lets the user do with the window (_NET_WM_ALLOWED_ACTIONS, as
    // xprop prints it), and the window's own decoration hints (_MOTIF_WM_HINTS).
    std::string WindowManagerHints(const std::string& window) const;
    // Minimises the window as its minimise button or the window manager's menu would.
    void Minimise(const std::string& window) const;
    // Gives the window the keyboard through the window manager, then presses and releases the
    // key as a keyboard would (XTEST events, not events sent to one window).
    void PressKey(const std::string& window, const std::string& key) const;
    // A picture of the window with its frame, as PNG; false (with the reason) when it failed.
    bool Screenshot(const std::string& window, const std::string& pngFile,
                    std::string& error) const;

private:
    ToolRun Xdotool(const std::vector<std::string>& args) const;
    std::vector<std::string> Env() const;

    std::string workDir_;
    std::string display_;
    Child server_;
    Child windowManager_;
};

// Converts an X window dump (ZPixmap, true colour, 24 or 32 bits a pixel) into a PNG file.
bool XwdToPng(const std::string& xwd, const std::string& pngFile, std::string& error);

}  // namespace e2e
