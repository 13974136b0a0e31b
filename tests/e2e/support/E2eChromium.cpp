/*
 * Drives a headless Chromium over the DevTools pipe protocol. Commands go out as NUL-ended JSON on
 * one pipe; a reader thread takes replies and events off the other. Call stamps each command with
 * a fresh id and waits on the condition variable until the matching reply is stored or the stream
 * ends. Events feed the alert and console lists that Alerts and Diagnostics read. OpenPage builds
 * on Call to open, watch and load one page, and Evaluate runs script in it. All shared state is
 * under lock_.
 */
#include "support/E2eChromium.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/E2eFiles.h"
#include "support/E2eHost.h"

namespace e2e {

namespace fs = std::filesystem;

// Tries "chromium" before "chromium-browser" and returns the first path FindTool finds, or an
// empty string if neither is found.
std::string Chromium::Program() {
    for (const char* name : {"chromium", "chromium-browser"})
        if (std::string path = FindTool(name); !path.empty()) return path;
    return {};
}

Chromium::Chromium(const std::string& profileDir, const std::vector<std::string>& env,
                   const std::vector<std::string>& extraArgs)
    : workDir_(profileDir) {
    fs::create_directories(profileDir);
    // The mapping given to Child hands the browser the command pipe's read end as descriptor 3 and
    // the event pipe's write end as 4, which is where --remote-debugging-pipe expects them.
    int commands[2], events[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(events, O_CLOEXEC) != 0) {
        ::close(commands[0]);
        ::close(commands[1]);
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv{Program(),
                                  "--headless",
                                  "--remote-debugging-pipe",
                                  "--user-data-dir=" + profileDir + "/profile",
                                  "--no-first-run",
                                  "--no-default-browser-check",
                                  "--disable-gpu",
                                  "--disable-extensions",
                                  "--disable-background-networking",
                                  "--disable-sync",
                                  "--password-store=basic"};
    // The browser's own sandbox needs user namespaces a root account in a container lacks.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    argv.push_back("about:blank");
    try {
        process_ =
            Child(argv, env, profileDir + "/chromium.out", {{commands[0], 3}, {events[1], 4}});
    } catch (...) {
        // A constructor that throws runs no destructor, so all four ends are closed here before
        // rethrowing.
        for (int fd : {commands[0], commands[1], events[0], events[1]}) ::close(fd);
        throw;
    }
    ::close(commands[0]);
    ::close(events[1]);
    // The child's ends were closed just above. With no writer left in this process, the browser's
    // exit makes ReadLoop's read return 0, and the thread ends.
    toBrowser_ = commands[1];
    fromBrowser_ = events[0];
    reader_ = std::thread([this] { ReadLoop(); });
}

Chromium::~Chromium() {
    // Asks the browser to close first. If there is no reply within the scaled 5 s, the Stop below
    // ends it.
    try {
        Call("Browser.close", json::object(), {}, Scaled(5s));
    } catch (...) {
        // Gone already, or hanging: ended by signal below.
    }
    // Order matters: once the process is stopped the event pipe reaches end of file and the reader
    // can be joined. fromBrowser_ is closed only after the join, so the thread never reads a
    // closed descriptor.
    process_.Stop();
    ::close(toBrowser_);
    if (reader_.joinable()) reader_.join();
    ::close(fromBrowser_);
}

void Chromium::Send(const json& message) {
    // The trailing NUL frames the message. writeLock_ keeps commands from the test thread and
    // dialog answers from the reader thread from interleaving. The loop finishes partial writes.
    const std::string text = message.dump() + '\0';
    std::lock_guard guard(writeLock_);
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(toBrowser_, text.data() + at, text.size() - at);
        if (n <= 0) throw std::runtime_error("the browser does not read its commands");
        at += static_cast<std::size_t>(n);
    }
}

void Chromium::ReadLoop() {
    // One read may hold part of a message or several. pending keeps bytes until a NUL closes a
    // message.
    std::string pending;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fromBrowser_, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\0')) != std::string::npos) {
            // Parsing without exceptions: text that is not JSON is dropped instead of ending the
            // thread.
            json message = json::parse(pending.substr(0, end), nullptr, false);
            pending.erase(0, end + 1);
            if (message.is_discarded()) continue;
            if (message.contains("id") && !message["id"].is_number_integer()) {
                std::lock_guard guard(lock_);
                console_.push_back("unmatched reply: " + message.dump());
            } else if (message.contains("id")) {
                const int id = message["id"].get<int>();
                std::lock_guard guard(lock_);
                // Stored by id for the Call waiting on it. notify_all wakes every waiter, and each
                // checks for its own id.
                replies_[id] = std::move(message);
                changed_.notify_all();
            } else {
                OnEvent(message);
            }
        }
    }
    std::lock_guard guard(lock_);
    // Makes waiting Calls fail at once with "the browser is gone" instead of waiting out their
    // timeout.
    gone_ = true;
    changed_.notify_all();
}

void Chromium::OnEvent(const json& message) {
    const std::string method = message.value("method", "");
    const json params = message.value("params", json::object());
    if (method == "Page.javascriptDialogOpening") {
        {
            std::lock_guard guard(lock_);
            alerts_.push_back(params.value("message", ""));
        }
        // Accepted as a user clicks OK; the page's script goes on.
        json accept{
            {"id", 0}, {"method", "Page.handleJavaScriptDialog"}, {"params", {{"accept", true}}}};
        {
            std::lock_guard guard(lock_);
            // Takes the next id like any command. The sessionId is copied so the answer reaches
            // the page whose dialog opened.
            accept["id"] = nextId_++;
        }
        if (message.contains("sessionId")) accept["sessionId"] = message["sessionId"];
        // Runs on the reader thread, where an escaping exception would end the thread's function
        // and so call std::terminate.
        try {
            Send(accept);
        } catch (...) {
        }
    } else if (method == "Runtime.consoleAPICalled") {
        // Values are dumped as JSON and others fall back to their description. For example,
        // console.log("a", 1) becomes `console.log: "a" 1`.
        std::string line = "console." + params.value("type", "") + ":";
        for (const auto& arg : params.value("args", json::array()))
            line +=
                " " + (arg.contains("value") ? arg["value"].dump() : arg.value("description", ""));
        std::lock_guard guard(lock_);
        console_.push_back(line);
    } else if (method == "Runtime.exceptionThrown") {
        std::lock_guard guard(lock_);
        console_.push_back("exception: " + params["exceptionDetails"].dump());
    } else if (method == "Log.entryAdded") {
        std::lock_guard guard(lock_);
        console_.push_back("log: " + params["entry"].value("text", "") + " " +
                           params["entry"].value("url", ""));
    }
}

Chromium::json Chromium::Call(const std::string& method, const json& params,
                              const std::string& session, std::chrono::milliseconds timeout) {
    json message{{"method", method}, {"params", params}};
    int id;
    {
        std::lock_guard guard(lock_);
        id = nextId_++;
    }
    message["id"] = id;
    if (!session.empty()) message["sessionId"] = session;
    Send(message);
    std::unique_lock guard(lock_);
    // Returns as soon as the reply arrives or the reader has ended. Running out of time throws.
    if (!changed_.wait_for(guard, timeout, [&] { return gone_ || replies_.count(id) > 0; }))
        throw std::runtime_error(method + ": no reply in time");
    if (!replies_.count(id)) throw std::runtime_error(method + ": the browser is gone");
    json reply = std::move(replies_[id]);
    // Erased once taken, so replies_ holds only replies nobody has claimed yet.
    replies_.erase(id);
    if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
    return reply.value("result", json::object());
}

std::string Chromium::OpenPage(const std::string& url) {
    // flatten makes the page's commands and events travel on the same pipe, told apart by
    // sessionId.
    const json target = Call("Target.createTarget", {{"url", "about:blank"}});
    const json attached =
        Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
    const std::string session = attached["sessionId"];
    // Page, Runtime and Log are enabled before navigating, so dialogs and console output from the
    // load itself are caught.
    Call("Page.enable", json::object(), session);
    Call("Runtime.enable", json::object(), session);
    Call("Log.enable", json::object(), session);
    const json navigated = Call("Page.navigate", {{"url", url}}, session);
    if (navigated.contains("errorText"))
        throw std::runtime_error("cannot open " + url + ": " + navigated["errorText"].dump());
    const bool loaded = WaitFor(
        [&] {
            try {
                return Evaluate(session, "document.readyState", Scaled(5s)) == "complete" &&
                       Evaluate(session, "location.href", Scaled(5s)) == url;
            } catch (const std::exception&) {
                return false;
            }
        },
        Scaled(30s), 50ms);
    if (!loaded) throw std::runtime_error("the page did not load: " + url);
    return session;
}

Chromium::json Chromium::Evaluate(const std::string& session, const std::string& expression,
                                  std::chrono::milliseconds timeout) {
    // returnByValue brings back plain JSON, awaitPromise waits for a returned promise, and
    // userGesture lets the script do what needs user activation.
    const json result = Call("Runtime.evaluate",
                             {{"expression", expression},
                              {"returnByValue", true},
                              {"awaitPromise", true},
                              {"userGesture", true}},
                             session, timeout);
    if (result.contains("exceptionDetails"))
        throw std::runtime_error("script raised: " + result["exceptionDetails"].dump());
    // A result with no value, such as undefined, gives a null json.
    return result["result"].value("value", json());
}

std::vector<std::string> Chromium::Alerts() const {
    std::lock_guard guard(lock_);
    return alerts_;
}

std::string Chromium::Diagnostics() const {
    std::string text;
    {
        std::lock_guard guard(lock_);
        for (const auto& line : console_) text += line + "\n";
    }
    // Only the last 4000 bytes of the browser's own output follow the console lines, so a long log
    // does not swamp a failure message.
    return text + "--- browser output (tail) ---\n" + [&] {
        const std::string out = ReadFile(workDir_ + "/chromium.out");
        return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
    }();
}

}  // namespace e2e
