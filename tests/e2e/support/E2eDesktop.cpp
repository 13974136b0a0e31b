/*
 * Starts and reaps child processes for the end-to-end tests and builds a private X desktop from
 * them. SpawnChild is the single fork-and-exec path: RunTool uses it to run a tool to its end and
 * collect its output, and Child uses it for long-lived programs that it later stops.
 * VirtualDesktop starts Xvfb, reads the display number Xvfb picks, and starts openbox on that
 * display. It then drives every query and key press through xdotool, with an environment that
 * points only at that display. Screenshots come from xwd and go through XwdToPng, which writes an
 * uncompressed PNG without any image library.
 */
#include "support/E2eDesktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/E2eFiles.h"
#include "support/E2eHost.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Walks PATH in order and answers the first folder that holds an executable of that name; with no
// PATH it searches /usr/bin, then /bin. Empty entries are skipped rather than read as the current
// folder.
std::string FindTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::vector<std::string> MissingTools(const std::vector<std::string>& names) {
    std::vector<std::string> missing;
    for (const auto& name : names)
        if (FindTool(name).empty()) missing.push_back(name);
    return missing;
}

namespace {

// The pointers point into the strings themselves, so texts must stay alive and unchanged while the
// array is used; the trailing null ends the array, as execve expects.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers;
}

// argv and env are taken by value, so the strings behind the pointer arrays live in this frame
// until execve. The child reads stdin from /dev/null and writes both stdout and stderr to out.
pid_t SpawnChild(std::vector<std::string> argv, std::vector<std::string> env, int out,
                 const std::vector<std::pair<int, int>>& passFds) {
    if (argv.empty() || argv[0].empty()) throw std::runtime_error("no program to start");
    // Built before fork, so the child does not have to allocate.
    auto args = Pointers(argv);
    auto envp = Pointers(env);
    // Opened close-on-exec so the parent never leaks it; dup2 onto 0 in the child makes a copy
    // without that flag.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. The passed descriptors are first
        // moved above every target number, so that no target overwrites a source.
        int moved[16];
        // At most 16 descriptors are passed; any entries past the sixteenth are not given to the
        // child.
        const std::size_t count = passFds.size() < 16 ? passFds.size() : 16;
        for (std::size_t i = 0; i < count; ++i)
            moved[i] = ::fcntl(passFds[i].first, F_DUPFD_CLOEXEC, 200);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // highest tracks the largest target, so close_range below spares 0, 1, 2 and every passed
        // descriptor. Example: passing {5, 3} moves 5 to a number of 200 or more, and dup2 then
        // places it at 3 without close-on-exec. highest becomes 3, so everything from 4 up is
        // closed.
        int highest = 2;
        for (std::size_t i = 0; i < count; ++i) {
            ::dup2(moved[i], passFds[i].second);
            if (passFds[i].second > highest) highest = passFds[i].second;
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a crashed test runner takes the child along
        ::syscall(SYS_close_range, static_cast<unsigned>(highest + 1), ~0u, 0u);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    // The parent's /dev/null descriptor is closed even when fork failed.
    if (in >= 0) ::close(in);
    if (pid < 0) throw std::runtime_error("fork failed");
    return pid;
}

}  // namespace

// Reads the pipe until end of file, which comes once every holder of the write end (the child and
// anything it started) has closed it, then reaps the child. Past the timeout the child is killed,
// and the code is -1000 whatever status it left.
ToolRun RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                std::chrono::milliseconds timeout) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The parent's write end is closed right after the spawn; while it stayed open, the read below
    // would never see end of file.
    const pid_t pid = SpawnChild(argv, env, pipeFds[1], {});
    ::close(pipeFds[1]);
    ToolRun run;
    const auto deadline = Clock::now() + timeout;
    bool killed = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        // A poll that times out or fails goes round again, and the deadline check at the top ends
        // the loop.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        // 0 means end of file; a read error also ends the reading.
        if (n <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.code = killed ? -1000 : DecodeStatus(status);
    return run;
}

// --- Child -------------------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& outputFile, const std::vector<std::pair<int, int>>& passFds) {
    // O_APPEND lets output from several runs gather in one file. The child gets its own copy of
    // the descriptor, so this one is closed on every path below.
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot open " + outputFile);
    try {
        pid_ = SpawnChild(argv, env, out, passFds);
    } catch (...) {
        ::close(out);
        throw;
    }
    ::close(out);
}

Child::~Child() {
    Stop();
}

// The moved-from object keeps -1, so its destructor's Stop does nothing.
Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The process this object held is ended before it takes over the other's.
        Stop();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

bool Child::Running() {
    if (pid_ < 0) return false;
    int status = 0;
    // WNOHANG reaps a process that has already exited. Dropping its pid then keeps Stop from
    // signalling a number the system may hand to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void Child::Stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Gives the program Scaled(5s) to end after SIGTERM, checking every 10ms. A program still
    // running after that is killed and then waited for without a limit.
    const bool ended =
        WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, Scaled(5s), 10ms);
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

// --- VirtualDesktop ----------------------------------------------------------------------------

std::vector<std::string> VirtualDesktop::Tools() {
    // Callers check these with MissingTools before making a desktop.
    return {"Xvfb", "openbox", "xdotool", "xwd"};
}

// Order matters here: display_ must be set before Env() is used for openbox and xdotool.
VirtualDesktop::VirtualDesktop(const std::string& workDir) : workDir_(workDir) {
    fs::create_directories(workDir_);
    // The server writes the number it chose to the descriptor named by -displayfd once it
    // accepts clients.
    int numberPipe[2];
    if (::pipe2(numberPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> env;
    // Xvfb gets this process's whole environment, because display_ is not known yet.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    try {
        // With -displayfd 3 and the pair {numberPipe[1], 3}, the server writes its number to its
        // descriptor 3, which is the pipe's write end.
        server_ = Child({FindTool("Xvfb"), "-displayfd", "3", "-screen", "0", "1280x800x24",
                         "-nolisten", "tcp", "-noreset"},
                        env, workDir_ + "/xvfb.out", {{numberPipe[1], 3}});
    } catch (...) {
        ::close(numberPipe[0]);
        ::close(numberPipe[1]);
        throw;
    }
    ::close(numberPipe[1]);
    // Reads until a newline arrives, the pipe reaches end of file, or Scaled(15s) passes. Polling
    // in 100ms steps lets the deadline be checked.
    std::string number;
    const auto deadline = Clock::now() + Scaled(15s);
    while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
        pollfd p{numberPipe[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[32];
        const ssize_t n = ::read(numberPipe[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(numberPipe[0]);
    if (number.empty() || number.find('\n') == std::string::npos)
        throw std::runtime_error("Xvfb did not say its display number:\n" +
                                 ReadFile(workDir_ + "/xvfb.out"));
    // Example: "12\n" gives ":12".
    display_ = ":" + number.substr(0, number.find('\n'));

    windowManager_ = Child({FindTool("openbox"), "--sm-disable"}, Env(), workDir_ + "/openbox.out");
    // The window manager announces itself through the desktop count it sets on the root window.
    const bool managed = WaitFor(
        [&] {
            const ToolRun run = Xdotool({"get_num_desktops"});
            // atoi answers 0 for output that is not a number, so anything but a positive count
            // keeps the wait going.
            return run.code == 0 && std::atoi(run.output.c_str()) > 0;
        },
        Scaled(15s), 50ms);
    if (!managed)
        throw std::runtime_error("openbox did not take over display " + display_ + ":\n" +
                                 ReadFile(workDir_ + "/openbox.out"));
}

VirtualDesktop::~VirtualDesktop() {
    // The window manager is a client of the server, so it is stopped first.
    windowManager_.Stop();
    server_.Stop();
}

// Copies this process's environment without DISPLAY, WAYLAND_DISPLAY and XAUTHORITY, and adds
// DISPLAY for this server, so every tool started with it talks only to this display.
std::vector<std::string> VirtualDesktop::Env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // An entry without '=' takes its whole text as the name.
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "XAUTHORITY")
            env.push_back(entry);
    }
    env.push_back("DISPLAY=" + display_);
    return env;
}

std::string VirtualDesktop::WindowManagerHints(const std::string& window) const {
    return RunTool({FindTool("xprop"), "-id", window, "_NET_WM_ALLOWED_ACTIONS", "_MOTIF_WM_HINTS"},
                   Env(), Scaled(10s))
        .output;
}

void VirtualDesktop::Minimise(const std::string& window) const {
    Xdotool({"windowminimize", "--sync", window});
}

ToolRun VirtualDesktop::Xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{FindTool("xdotool")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, Env(), Scaled(10s));
}

std::vector<std::string> VirtualDesktop::Windows(const std::string& titlePattern) const {
    // Keeps only lines that start with a digit, the decimal window ids; any other lines are
    // dropped.
    const ToolRun run = Xdotool({"search", "--onlyvisible", "--name", titlePattern});
    std::vector<std::string> ids;
    std::stringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) ids.push_back(line);
    return ids;
}

std::string VirtualDesktop::WaitForWindow(const std::string& titlePattern,
                                          std::chrono::milliseconds timeout) {
    std::vector<std::string> found;
    WaitFor(
        [&] {
            found = Windows(titlePattern);
            return !found.empty();
        },
        timeout, 20ms);
    // More than one match gives an empty answer, the same as none. WaitFor ends once any match
    // shows up, so two windows found together also answer empty.
    return found.size() == 1 ? found[0] : std::string();
}

bool VirtualDesktop::IsVisible(const std::string& window) const {
    // The pattern "." matches every title of at least one character.
    for (const auto& id : Windows("."))
        if (id == window) return true;
    return false;
}

std::string VirtualDesktop::Title(const std::string& window) const {
    std::string title = Xdotool({"getwindowname", window}).output;
    while (!title.empty() && (title.back() == '\n' || title.back() == '\r')) title.pop_back();
    return title;
}

std::string VirtualDesktop::ActiveWindow() const {
    std::string id = Xdotool({"getactivewindow"}).output;
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
}

WindowGeometry VirtualDesktop::Geometry(const std::string& window) const {
    // --shell prints NAME=value lines. Names other than these four are ignored, and a field that
    // is absent stays 0.
    const ToolRun run = Xdotool({"getwindowgeometry", "--shell", window});
    WindowGeometry g;
    std::stringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (name == "X") g.x = value;
        if (name == "Y") g.y = value;
        if (name == "WIDTH") g.width = value;
        if (name == "HEIGHT") g.height = value;
    }
    return g;
}

void VirtualDesktop::PressKey(const std::string& window, const std::string& key) const {
    // --sync waits until the window is active before the key is sent; --clearmodifiers releases
    // any held modifiers around the key.
    Xdotool({"windowactivate", "--sync", window});
    Xdotool({"key", "--clearmodifiers", key});
}

bool VirtualDesktop::Screenshot(const std::string& window, const std::string& pngFile,
                                std::string& error) const {
    fs::create_directories(fs::path(pngFile).parent_path());
    // Every shot overwrites the same dump file in workDir_.
    const std::string xwd = workDir_ + "/shot.xwd";
    const ToolRun run = RunTool({FindTool("xwd"), "-silent", "-frame", "-id", window, "-out", xwd},
                                Env(), Scaled(10s));
    if (run.code != 0) {
        error = "xwd failed (" + std::to_string(run.code) + "): " + run.output;
        return false;
    }
    return XwdToPng(ReadFile(xwd), pngFile, error);
}

// --- XWD to PNG --------------------------------------------------------------------------------

namespace {

// The CRC-32 that PNG puts after each chunk. The 256-entry table is built once, on the first call.
std::uint32_t Crc32(const std::string& bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Big-endian, the way PNG stores lengths and sizes.
void PutBig32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// A chunk is the data's length, the type, the data, then a CRC over the type and data together.
void Chunk(std::string& png, const char* type, const std::string& data) {
    PutBig32(png, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type) + data;
    png += typed;
    PutBig32(png, Crc32(typed));
}

// A zlib stream of stored (uncompressed) blocks: no compression library needed.
std::string StoredZlib(const std::string& raw) {
    // Each stored block has a byte whose low bit marks the last block, the length as two
    // little-endian bytes, its one's complement, then up to 65535 raw bytes. Example: 150000 bytes
    // give blocks of 65535, 65535 and 18930, and only the third is marked last. Because of the
    // do-while, empty input still gives one empty last block.
    std::string z("\x78\x01", 2);
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        const bool last = at + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<char>(n & 0xFF));
        z.push_back(static_cast<char>(n >> 8));
        z.push_back(static_cast<char>(~n & 0xFF));
        z.push_back(static_cast<char>((~n >> 8) & 0xFF));
        z.append(raw, at, n);
        at += n;
    } while (at < raw.size());
    // Adler-32 of the raw data, stored big-endian at the end of the zlib stream.
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    PutBig32(z, (b << 16) | a);
    return z;
}

// Counts the zero bits below the lowest set bit. 0x00FF0000 gives 16, so (v & mask) >> 16 yields
// that channel's byte; a zero mask gives 0.
int Shift(std::uint32_t mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

}  // namespace

bool XwdToPng(const std::string& xwd, const std::string& pngFile, std::string& error) {
    // Reads the header's 32-bit word at that index, big-endian.
    const auto field = [&](int index) -> std::uint32_t {
        const auto* p = reinterpret_cast<const unsigned char*>(xwd.data()) + index * 4;
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
               (std::uint32_t{p[2]} << 8) | p[3];
    };
    // All the header words read below lie within the first 100 bytes.
    if (xwd.size() < 100) {
        error = "the dump is too short";
        return false;
    }
    const std::uint32_t headerSize = field(0), format = field(2), width = field(4),
                        height = field(5), byteOrder = field(7), bitsPerPixel = field(11),
                        bytesPerLine = field(12), redMask = field(14), greenMask = field(15),
                        blueMask = field(16), colours = field(19);
    // Only format 2 is accepted, with width and height from 1 to 10000.
    if (format != 2 || width == 0 || height == 0 || width > 10000 || height > 10000) {
        error = "not a true-colour ZPixmap dump";
        return false;
    }
    // Xvfb at depth 24 keeps 32 bits a pixel whatever the header's pixel size says.
    const std::uint32_t pixelBytes = bytesPerLine >= width * 4 ? 4 : bitsPerPixel / 8;
    // Pixel data starts after the header and the colour map, with 12 bytes for each colour entry.
    const std::size_t pixels = headerSize + std::size_t{colours} * 12;
    if (pixelBytes < 3 || xwd.size() < pixels + std::size_t{bytesPerLine} * height) {
        error = "unexpected pixel layout";
        return false;
    }
    std::string raw;
    raw.reserve((std::size_t{width} * 3 + 1) * height);
    // Each PNG row is a filter-type byte 0 followed by width RGB triples. Rows start bytesPerLine
    // apart in the dump, so any row padding is skipped.
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);  // no filter
        const auto* row = reinterpret_cast<const unsigned char*>(xwd.data()) + pixels +
                          std::size_t{y} * bytesPerLine;
        for (std::uint32_t x = 0; x < width; ++x) {
            const unsigned char* p = row + std::size_t{x} * pixelBytes;
            std::uint32_t v = 0;
            for (std::uint32_t i = 0; i < pixelBytes; ++i)
                v |= std::uint32_t{p[byteOrder == 0 ? i : pixelBytes - 1 - i]} << (8 * i);
            // The channel's bits are shifted down to bit 0, and the cast keeps the low 8 bits.
            raw.push_back(static_cast<char>((v & redMask) >> Shift(redMask)));
            raw.push_back(static_cast<char>((v & greenMask) >> Shift(greenMask)));
            raw.push_back(static_cast<char>((v & blueMask) >> Shift(blueMask)));
        }
    }
    // The fixed PNG file signature.
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    PutBig32(header, width);
    PutBig32(header, height);
    // 8 bits per channel, colour type 2 (RGB), the default compression and filter methods, no
    // interlace.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", StoredZlib(raw));
    Chunk(png, "IEND", "");
    WriteFile(pngFile, png);
    return true;
}

}  // namespace e2e
