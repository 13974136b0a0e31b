// The single-instance channel: who owns it when starts race, which bytes survive the trip, and
// what neither a dead owner, a stalling or hostile sender, a closed peer nor another user can do
// to either side. Later starts are played by threads or by forked children.
#include "platform/SingleInstance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "support/TempDir.h"

namespace nelvo::platform {
namespace {

using test::ScopedEnv;
using test::TempDir;
using Clock = std::chrono::steady_clock;
using Params = std::vector<std::string>;

// Identity passed to most guards in the tests; the channel file derived from it is
// nelvo-host.sock, as the later path checks expect.
const std::string kName = "nelvo-host";

// Elapsed time on the steady clock in whole milliseconds, so wall-clock changes cannot skew the
// timing checks.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// --- small fixtures --------------------------------------------------------------------------

class Socket {
public:
    // Owns one descriptor and closes it on destruction; -1 means none, which is also what
    // RawConnect and RawListen return on failure.
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() { Close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Get() const { return fd_; }
    // Resetting to -1 after closing makes a second Close, or the destructor after an explicit
    // Close, a no-op instead of closing a number the process may have reused.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Builds a Unix socket address for a filesystem path.
sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is value-initialised and at most size-1 bytes are copied, so the last byte of
    // sun_path stays zero and the path is always terminated, even when a too-long path gets cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// Connects as a plain client with no framing or guard logic, so tests can play senders that
// misbehave; returns -1 when nobody accepts at the path.
int RawConnect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int RawListen(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. Being a fatal
// assertion in a void helper, a short send only ends this helper, not the calling test.
void SendRaw(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// True only when poll reports the descriptor ready within the timeout; end of stream and hangup
// also count as ready, so a following read sees 0.
bool Readable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs) == 1;
}

// Identity of a file by device and inode, so a file recreated under the same path compares unequal
// to the one that was there before.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};
// lstat, not stat, so a symlink is identified itself and never through its target; nullopt when
// nothing exists at the path.
std::optional<FileId> IdOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return FileId{info.st_dev, info.st_ino};
}

std::string LockPathOf(const std::string& socketPath) {
    // Drops the last five characters and appends .lock, so runtime/nelvo-host.sock becomes
    // runtime/nelvo-host.lock; callers pass a path that ends in .sock.
    return socketPath.substr(0, socketPath.size() - 5) + ".lock";
}

// A one-way pipe between a test and the child it forked.
class Pipe {
public:
    // O_CLOEXEC keeps the ends out of programs the child might exec; after fork both processes
    // hold both ends until one closes them.
    Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    // The negation on the discarded result silences the unused-result warning; a failed write is
    // noticed by the reader as a missing byte.
    void Put(char c = '.') { (void)!::write(fds_[1], &c, 1); }
    // The next byte, or 0 once every writer has gone or after timeoutMs.
    char Take(int timeoutMs = 5000) {
        char c = 0;
        // When the read end shows end of stream, read returns 0 rather than 1, so Take gives 0
        // just as on a timeout; callers therefore use nonzero bytes such as '.', 'F' and 'L'.
        if (Readable(fds_[0], timeoutMs) && ::read(fds_[0], &c, 1) == 1) return c;
        return 0;
    }
    // Readers only see end of stream once every copy of the write end is closed, in this process
    // and in every forked child.
    void CloseWriteEnd() {
        ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    // Index 0 is the read end and 1 the write end, as pipe2 fills them; -1 marks an end already
    // closed.
    int fds_[2] = {-1, -1};
};

// Runs body in a forked child, which ends with body's result and never returns here.
pid_t Spawn(const std::function<int()>& body) {
    // In the parent fork returns the child's pid, or -1 on failure, which then reaches Reap as is.
    const pid_t pid = ::fork();
    // _exit skips atexit handlers and static destructors, so the child never runs the test
    // framework's shutdown or flushes buffers copied from the parent.
    if (pid == 0) ::_exit(body());
    return pid;
}

// The child's exit code, or 128 + the signal that ended it.
int Reap(pid_t pid) {
    int status = 0;
    // Retries only when a signal interrupts the wait; any other failure leaves status at 0, which
    // reads as exit code 0.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // For a child killed by SIGKILL (9) this gives 137, which the crash test compares with 128 +
    // SIGKILL.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A later start on a thread of its own, as a second program would make it.
std::future<bool> SendLater(Params params, int timeoutMs = 3000) {
    // A separate thread gives the later guard its own blocking calls while the test thread waits
    // as owner; the params are moved into the lambda so they outlive the caller's argument.
    return std::async(std::launch::async, [params = std::move(params), timeoutMs] {
        TInstanceGuard later(kName);
        // True only if this guard found the channel already owned and the send was acknowledged; a
        // guard that unexpectedly became first yields false without sending.
        return !later.IsFirst() && later.SendParams(params, timeoutMs);
    });
}

// Parameter lists that break naive framing: separators inside parameters, empty ones, none.
std::vector<Params> AwkwardParamLists() {
    // 5000 parameters whose lengths cycle 0 to 6, so empty ones recur and the count is large.
    Params many;
    for (int i = 0; i < 5000; ++i)
        many.push_back(std::string(static_cast<std::size_t>(i % 7), 'x'));
    // Includes empty lists and strings, separators, multibyte UTF-8, embedded NUL bytes and one
    // 900 KiB parameter; round-tripping all of them requires kMaxInstanceMessageBytes to leave
    // room for that parameter plus framing.
    return {
        {},
        {""},
        {"", "", ""},
        {"exit"},
        {"two words", " leading and trailing ", "line1\nline2", "\r\n", "\t"},
        {"Привет", "дом \"кавычки\"", "日本語", "\xF0\x9F\x94\x91"},
        {std::string("nul\0inside", 10), std::string(1, '\0')},
        {std::string(900 * 1024, 'p')},
        many,
    };
}

// --- wire form -------------------------------------------------------------------------------

TEST(InstanceWireTest, EveryParameterListSurvivesTheRoundTrip) {
    // Encoding must succeed for each list and decoding must return exactly the same strings, NULs
    // and empties included; the list size in the message tells which case failed.
    for (const Params& params : AwkwardParamLists()) {
        const std::optional<std::string> message = EncodeInstanceParams(params);
        ASSERT_TRUE(message) << params.size();
        EXPECT_EQ(DecodeInstanceParams(*message), params) << params.size();
    }
}

TEST(InstanceWireTest, TheSizeLimitCountsTheWholeMessage) {
    // For one parameter the overhead is 16 bytes, so kMaxInstanceMessageBytes - 16 characters
    // encode to exactly the limit.
    const std::size_t framing = 8 + 4 + 4;  // header, count, one length
    const std::optional<std::string> fits =
        EncodeInstanceParams({std::string(kMaxInstanceMessageBytes - framing, 'a')});
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), kMaxInstanceMessageBytes);
    // A message of exactly the limit must also decode, so encoder and decoder share one bound.
    EXPECT_TRUE(DecodeInstanceParams(*fits));
    // One byte more makes the message limit + 1 bytes long, which encoding refuses.
    EXPECT_FALSE(EncodeInstanceParams({std::string(kMaxInstanceMessageBytes - framing + 1, 'a')}));
    // Each empty parameter still costs a 4-byte length, so kMax/4 of them take the whole limit in
    // lengths alone, and header and count push it 12 bytes over.
    EXPECT_FALSE(EncodeInstanceParams(Params(kMaxInstanceMessageBytes / 4, "")));
}

TEST(InstanceWireTest, MalformedFramesAreRejected) {
    // Every case below starts from the valid message for {"ab","c"}.
    const std::string good = *EncodeInstanceParams({"ab", "c"});
    // Overwrites four bytes at the given offset with a value in little-endian order, the same
    // order body() uses for the header's length field.
    auto withU32 = [&](std::size_t at, std::uint32_t value) {
        std::string bytes = good;
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
        return bytes;
    };
    auto body = [&](std::string tail) {  // a header that matches whatever body follows
        // Builds "NLV1" plus the tail's length in the following four bytes, so the header agrees
        // with the body and only the body's contents make the frame invalid.
        std::string bytes = "NLV1" + std::string(4, '\0') + tail;
        const std::uint32_t size = static_cast<std::uint32_t>(tail.size());
        for (int i = 0; i < 4; ++i)
            bytes[4 + static_cast<std::size_t>(i)] = static_cast<char>(size >> (8 * i));
        return bytes;
    };
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"header only", good.substr(0, 8)},
        {"wrong magic", "XLV1" + good.substr(4)},
        {"body shorter than announced", good.substr(0, good.size() - 1)},
        {"body longer than announced", good + "z"},
        {"announced length far too big", withU32(4, 0xFFFFFFFFu)},
        {"more parameters than present", body(std::string("\x03\0\0\0\x01\0\0\0a", 9))},
        {"parameter length past the end", body(std::string("\x01\0\0\0\xFF\xFF\xFF\xFF"
                                                           "a",
                                                           9))},
        {"bytes after the last parameter", body(std::string("\x01\0\0\0\x01\0\0\0ab", 10))},
        {"count of four billion", body(std::string("\xFF\xFF\xFF\xFF", 4))},
    };
    // Each case must decode to nullopt rather than to a partial list; the label names the case
    // that slipped through.
    for (const auto& c : cases) EXPECT_FALSE(DecodeInstanceParams(c.bytes)) << c.what;
}

// --- the channel -----------------------------------------------------------------------------

class InstanceGuardTest : public ::testing::Test {
protected:
    // Declared before xdg_ so it is built first and its path can be exported; destruction runs in
    // reverse, restoring the variable before the folder is removed.
    TempDir runtime_;
    ScopedEnv xdg_{"XDG_RUNTIME_DIR", runtime_.Path().c_str()};
};

TEST_F(InstanceGuardTest, TheFirstStartOwnsAPrivateChannelALaterStartDoesNot) {
    TInstanceGuard first(kName);
    ASSERT_TRUE(first.IsFirst()) << first.Error();
    EXPECT_EQ(first.Error(), "");
    // TempDir's operator/ joins the folder and file name, so the channel sits directly in the
    // runtime folder as the identity plus .sock.
    EXPECT_EQ(first.ChannelPath(), runtime_ / "nelvo-host.sock");
    struct stat info {};
    ASSERT_EQ(::stat(first.ChannelPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Permission bits must be exactly owner read and write, so no other account can connect
    // through the file mode.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    TInstanceGuard later(kName);
    // While first is alive the same name is taken, and the later guard must point at the same
    // socket to be able to send to it.
    EXPECT_FALSE(later.IsFirst());
    EXPECT_EQ(later.ChannelPath(), first.ChannelPath());
    // A different identity gets its own channel and becomes first despite the running owner.
    TInstanceGuard otherProgram("other-program");
    EXPECT_TRUE(otherProgram.IsFirst());
}

TEST_F(InstanceGuardTest, ParametersArriveExactlyAsSent) {
    TInstanceGuard owner(kName);
    ASSERT_TRUE(owner.IsFirst());
    // One owner serves every list in turn, so each message must be read completely before the next
    // sender connects.
    for (const Params& params : AwkwardParamLists()) {
        std::future<bool> sent = SendLater(params);
        // Waits up to 3 s for one message and must return it unchanged; sent.get() then confirms
        // the sender saw the acknowledgement.
        EXPECT_EQ(owner.WaitForParams(3000), params) << params.size();
        EXPECT_TRUE(sent.get()) << params.size();
    }
}

TEST_F(InstanceGuardTest, EachLaterStartIsOneMessageInArrivalOrder) {
    TInstanceGuard owner(kName);
    // Each sender is a separate guard that delivers one whole list; waiting for each before
    // starting the next checks order.
    std::future<bool> first = SendLater({"one"});
    EXPECT_EQ(owner.WaitForParams(3000), Params{"one"});
    EXPECT_TRUE(first.get());
    std::future<bool> second = SendLater({"exit"});
    EXPECT_EQ(owner.WaitForParams(3000), Params{"exit"});
    EXPECT_TRUE(second.get());
}

TEST_F(InstanceGuardTest, WaitingWithNoLaterStartEndsAtTheTimeout) {
    TInstanceGuard owner(kName);
    const auto start = Clock::now();
    // With no sender the wait returns nullopt; 35 to 1000 ms allows for timer granularity and a
    // slow scheduler around the 40 ms timeout.
    EXPECT_EQ(owner.WaitForParams(40), std::nullopt);
    EXPECT_GE(MsSince(start), 35);
    EXPECT_LT(MsSince(start), 1000);
}

TEST_F(InstanceGuardTest, ParametersOverTheLimitAreRefusedWithoutSending) {
    TInstanceGuard owner(kName);
    TInstanceGuard later(kName);
    // A parameter of exactly the limit plus framing is too big, so SendParams must fail and set an
    // error before anything is written.
    EXPECT_FALSE(later.SendParams({std::string(kMaxInstanceMessageBytes, 'x')}, 200));
    EXPECT_NE(later.Error(), "");
    // The owner receiving nothing within 20 ms shows the refused list was not partially delivered.
    EXPECT_EQ(owner.WaitForParams(20), std::nullopt);
}

TEST_F(InstanceGuardTest, BadSendersAreDroppedAndTheNextStartStillArrives) {
    const std::string good = *EncodeInstanceParams({"ok"});
    const struct {
        const char* what;
        std::string bytes;
        bool keepOpen;  // a sender that stalls instead of going away
    } cases[] = {
        {.what = "connects and says nothing", .bytes = "", .keepOpen = true},
        {.what = "connects and leaves", .bytes = "", .keepOpen = false},
        {.what = "a few stray bytes, then stalls", .bytes = "GET", .keepOpen = true},
        {.what = "plain text", .bytes = "GET / HTTP/1.0\r\n\r\n", .keepOpen = false},
        {.what = "wrong magic", .bytes = "XXXX" + good.substr(4), .keepOpen = false},
        {.what = "announces more than the limit",
         .bytes = "NLV1\xFF\xFF\xFF\x7F",
         .keepOpen = true},
        {.what = "half a message, then stalls",
         .bytes = good.substr(0, good.size() - 1),
         .keepOpen = true},
        {.what = "half a message, then leaves",
         .bytes = good.substr(0, good.size() - 1),
         .keepOpen = false},
        {.what = "a frame that does not parse",
         .bytes = std::string("NLV1\x04\0\0\0\x05\0\0\0", 12),
         .keepOpen = false},
    };
    TInstanceGuard owner(kName);
    for (const auto& c : cases) {
        // The bad sender connects first, so it is queued ahead of the good start and the owner
        // must deal with it before it can reach the good one.
        Socket bad(RawConnect(owner.ChannelPath()));
        ASSERT_GE(bad.Get(), 0) << c.what;
        if (!c.bytes.empty()) SendRaw(bad.Get(), c.bytes);
        // Shutting the write side gives the owner end of stream; cases with keepOpen leave it
        // waiting for bytes that never come.
        if (!c.keepOpen) ::shutdown(bad.Get(), SHUT_WR);
        std::future<bool> sent = SendLater({"next"});
        std::future<std::optional<Params>> got =
            std::async(std::launch::async, [&] { return owner.WaitForParams(3000); });
        const bool inTime = got.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        EXPECT_TRUE(inTime) << c.what << ": the owner waits on a bad sender";
        // Shutting down the bad socket ends any read the owner is blocked in, so got.get() returns
        // and the failure is reported.
        if (!inTime) ::shutdown(bad.Get(), SHUT_RDWR);  // report the fault instead of hanging
        EXPECT_EQ(got.get(), Params{"next"}) << c.what;
        EXPECT_TRUE(sent.get()) << c.what;
        char byte = 0;
        // MSG_DONTWAIT makes this a check of what already arrived: -1 (nothing yet) or 0 (closed)
        // pass, only a received byte fails.
        EXPECT_NE(::recv(bad.Get(), &byte, 1, MSG_DONTWAIT), 1)
            << c.what << ": a bad sender must not be acknowledged";
    }
}

// The owner takes the lock before it listens, so a start racing it can find the lock held and
// nobody listening yet: it must keep trying instead of giving up.
TEST_F(InstanceGuardTest, ASenderWaitsForAnOwnerThatIsNotListeningYet) {
    TInstanceGuard owner(kName);
    // Removing the socket file leaves the owner's lock in place, so the later guard is not first
    // but has nothing to connect to.
    ASSERT_EQ(::unlink(owner.ChannelPath().c_str()), 0);  // the lock is held, nobody listens
    std::future<bool> sent = SendLater({"early"}, 300);
    // The short pause lets the sender's first connect attempts fail before a listener exists at
    // the path.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A raw listener that reads but never acknowledges, standing in for an owner that starts
    // listening late.
    Socket listener(RawListen(owner.ChannelPath()));
    ASSERT_GE(listener.Get(), 0);
    ASSERT_TRUE(Readable(listener.Get(), 1000)) << "the sender gave up";
    Socket fd(::accept(listener.Get(), nullptr, nullptr));
    std::string received;
    char buffer[256];
    // Reads until the bytes form a full message, since one recv may return only part of it; stops
    // on end of stream or a second without data.
    while (!DecodeInstanceParams(received) && Readable(fd.Get(), 1000)) {
        const ssize_t n = ::recv(fd.Get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(DecodeInstanceParams(received), Params{"early"});
    // The sender's 300 ms runs out without an acknowledgement, so it must report failure even
    // though the bytes arrived.
    EXPECT_FALSE(sent.get()) << "never acknowledged, so never reported as delivered";
}

// The owner "goes" by ending normally or by being killed, which leaves its socket file behind.
TEST_F(InstanceGuardTest, ASenderWhoseOwnerIsGoneFailsAtOnce) {
    // The same checks run once for a clean exit and once for a kill, where the socket file is left
    // behind.
    for (const bool crash : {false, true}) {
        Pipe ready, release;
        const pid_t owner = Spawn([&] {
            {
                TInstanceGuard guard(kName);
                // 'F' or 'L' lets the parent confirm that the child, not some earlier process,
                // became the owner before starting its own guard.
                ready.Put(guard.IsFirst() ? 'F' : 'L');
                // The child keeps the guard until the parent releases it or 10 s pass, then
                // destroys it before exiting.
                release.Take(10000);
            }
            return 0;
        });
        ASSERT_EQ(ready.Take(), 'F');
        // Made while the child still owns the channel, so this guard is a later start and tries to
        // send afterwards.
        TInstanceGuard later(kName);
        ASSERT_FALSE(later.IsFirst());
        if (crash) {
            ::kill(owner, SIGKILL);
            EXPECT_EQ(Reap(owner), 128 + SIGKILL);
            // SIGKILL runs no destructors, so the socket file remains while nobody listens on it.
            EXPECT_TRUE(IdOf(later.ChannelPath())) << "the crashed owner's socket file stays";
        } else {
            release.Put();
            EXPECT_EQ(Reap(owner), 0);
        }
        const auto start = Clock::now();
        // The timeout is 5 s but the send must fail within 500 ms: an owner that is gone must not
        // be waited for.
        EXPECT_FALSE(later.SendParams({"exit"}, 5000)) << crash;
        EXPECT_LT(MsSince(start), 500) << crash;
        EXPECT_NE(later.Error(), "");
    }
}

TEST_F(InstanceGuardTest, AStartAfterACrashBecomesFirstAndReplacesTheStaleSocket) {
    Pipe ready;
    const pid_t owner = Spawn([&] {
        TInstanceGuard guard(kName);
        // The child then blocks in pause until the parent kills it, so its guard is never
        // destroyed.
        ready.Put(guard.IsFirst() ? 'F' : 'L');
        ::pause();
        return 0;
    });
    ASSERT_EQ(ready.Take(), 'F');
    ::kill(owner, SIGKILL);
    Reap(owner);
    const std::string socketPath = runtime_ / "nelvo-host.sock";
    ASSERT_TRUE(IdOf(socketPath));
    // The stale file exists yet refuses connections, the state the next start must recover from.
    ASSERT_LT(Socket(RawConnect(socketPath)).Get(), 0) << "nobody listens on the stale socket";

    TInstanceGuard next(kName);
    // The next start must win despite the stale file and report no error, then prove by receiving
    // a message that it listens at the path.
    ASSERT_TRUE(next.IsFirst()) << next.Error();
    EXPECT_EQ(next.Error(), "");
    std::future<bool> sent = SendLater({"after crash"});
    EXPECT_EQ(next.WaitForParams(3000), Params{"after crash"});
    EXPECT_TRUE(sent.get());
}

TEST_F(InstanceGuardTest, TheOwnerRemovesItsFilesButNeverThoseOfALaterOwner) {
    const std::string socketPath = runtime_ / "nelvo-host.sock";
    const std::string lockPath = LockPathOf(socketPath);
    {
        TInstanceGuard owner(kName);
        // Both files exist while the owner lives and are removed when it is destroyed.
        EXPECT_TRUE(IdOf(socketPath) && IdOf(lockPath));
    }
    EXPECT_FALSE(IdOf(socketPath));
    EXPECT_FALSE(IdOf(lockPath));

    // Someone cleans the folder under a running owner; the next start then owns new files.
    auto old = std::make_unique<TInstanceGuard>(kName);
    ASSERT_EQ(::unlink(socketPath.c_str()), 0);
    // With the lock file unlinked too, the next guard creates and locks a new file and becomes
    // first.
    ASSERT_EQ(::unlink(lockPath.c_str()), 0);
    TInstanceGuard replacement(kName);
    ASSERT_TRUE(replacement.IsFirst());
    // Device and inode are recorded because the replacement's files have the same paths as the old
    // owner's.
    const std::optional<FileId> socketId = IdOf(socketPath), lockId = IdOf(lockPath);
    ASSERT_TRUE(socketId && lockId);
    // Destroying the old owner must leave the replacement's files untouched, shown by unchanged
    // identities and by a later message still arriving.
    old.reset();
    EXPECT_EQ(IdOf(socketPath), socketId);
    EXPECT_EQ(IdOf(lockPath), lockId);
    std::future<bool> sent = SendLater({"still here"});
    EXPECT_EQ(replacement.WaitForParams(3000), Params{"still here"});
    EXPECT_TRUE(sent.get());
}

TEST_F(InstanceGuardTest, OfStartsAtTheSameMomentExactlyOneIsFirst) {
    constexpr int kStarts = 8;
    for (int round = 0; round < 25; ++round) {
        // The latch releases all eight threads together so their guards contend at the same
        // moment; 25 rounds repeat the race.
        std::latch go(kStarts);
        std::atomic<int> firsts{0};
        // Guards are kept until the round ends, so no owner gives up the channel and lets a later
        // thread become first as well.
        std::vector<std::unique_ptr<TInstanceGuard>> guards(kStarts);
        std::vector<std::thread> starts;
        for (int i = 0; i < kStarts; ++i)
            starts.emplace_back([&, i] {
                go.arrive_and_wait();
                guards[static_cast<std::size_t>(i)] = std::make_unique<TInstanceGuard>(kName);
                if (guards[static_cast<std::size_t>(i)]->IsFirst()) ++firsts;
            });
        for (std::thread& start : starts) start.join();
        // The atomic counter is read only after every thread has joined, so it holds all results
        // of the round.
        ASSERT_EQ(firsts.load(), 1) << "round " << round;
    }
}

// Real processes racing: the winner hears every loser, also those that tried to send before it
// was listening.
TEST_F(InstanceGuardTest, RacingProgramsElectOneOwnerThatHearsAllTheOthers) {
    constexpr int kStarts = 6;
    // go releases the children at once; each owner writes 'F' into firsts, so the number of 'F'
    // bytes counts owners.
    Pipe go, firsts;
    std::vector<pid_t> children;
    for (int i = 0; i < kStarts; ++i)
        children.push_back(Spawn([&, i] {
            go.CloseWriteEnd();  // else this child would keep its own wake-up from coming
            go.Take(10000);
            TInstanceGuard guard(kName);
            // A loser exits 0 only if its message was acknowledged, 1 otherwise; exit 2 marks an
            // owner that missed a message within 5 s.
            if (!guard.IsFirst()) return guard.SendParams({std::to_string(i)}) ? 0 : 1;
            firsts.Put('F');
            // The owner waits for all kStarts - 1 losers, including those that sent before it was
            // listening.
            for (int heard = 0; heard < kStarts - 1; ++heard)
                if (!guard.WaitForParams(5000)) return 2;
            return 0;
        }));
    go.CloseWriteEnd();  // every child wakes at once
    // Every child must exit 0, so all losers were heard by the single owner.
    for (pid_t child : children) EXPECT_EQ(Reap(child), 0);
    // With the parent's write end closed and all children gone, Take returns 0 once the 'F' bytes
    // are used up, instead of waiting.
    firsts.CloseWriteEnd();
    EXPECT_EQ(firsts.Take(0), 'F');
    EXPECT_EQ(firsts.Take(0), 0) << "a second owner";
}

// A peer that has gone must cost an error, never the process: SIGPIPE keeps its default action
// in the children, so a missing MSG_NOSIGNAL would kill them.
TEST_F(InstanceGuardTest, APeerThatClosedEarlyKillsNeitherSide) {
    {
        // ready tells that the owner's guard exists; go holds it back until the client has sent
        // and closed.
        Pipe ready, go;
        const pid_t owner = Spawn([&] {
            ::signal(SIGPIPE, SIG_DFL);
            TInstanceGuard guard(kName);
            ready.Put();
            // The owner reads only after the peer is gone, so its acknowledgement goes to a closed
            // socket.
            go.Take();
            // The message must still be returned and the child exit 0; a SIGPIPE death would show
            // in Reap as 128 + SIGPIPE.
            return guard.WaitForParams(3000) == Params{"bye"} ? 0 : 1;
        });
        ASSERT_EQ(ready.Take(), '.');
        // A raw client that sends one valid frame and closes without waiting for the reply.
        Socket client(RawConnect(runtime_ / "nelvo-host.sock"));
        SendRaw(client.Get(), *EncodeInstanceParams({"bye"}));
        client.Close();  // gone before the acknowledgement
        go.Put();
        EXPECT_EQ(Reap(owner), 0) << "the owner";
    }
    {
        TInstanceGuard owner(kName);
        // A listener that takes the connection and drops it unread.
        ASSERT_EQ(::unlink(owner.ChannelPath().c_str()), 0);
        // Takes the place of the owner's socket so the sender connects to something that drops it.
        Socket dropper(RawListen(owner.ChannelPath()));
        ASSERT_GE(dropper.Get(), 0);
        const pid_t sender = Spawn([&] {
            ::signal(SIGPIPE, SIG_DFL);
            TInstanceGuard later(kName);
            // A large payload so that writing can go on after the peer has closed; success (exit
            // 1) would mean delivery was claimed to a peer that read nothing.
            return later.SendParams({std::string(900 * 1024, 'b')}, 3000) ? 1 : 0;
        });
        ASSERT_TRUE(Readable(dropper.Get(), 3000));
        ::close(::accept(dropper.Get(), nullptr, nullptr));
        EXPECT_EQ(Reap(sender), 0) << "the sender";
    }
}

// Without a usable runtime folder the channel lives in a private folder of the user's cache
// folder; the shared temp folder is never touched.
TEST_F(InstanceGuardTest, WithoutAUsableRuntimeFolderAPrivateFolderInTheCacheIsUsed) {
    // cache receives the fallback; temp stands for the shared temp folder and must stay empty;
    // open is a folder others may read.
    TempDir cache, temp, open;
    ScopedEnv cacheHome("XDG_CACHE_HOME", cache.Path().c_str());
    ScopedEnv tmpdir("TMPDIR", temp.Path().c_str());
    const std::string fallback = cache / "nelvo-host";
    // 0755 lets other accounts list the folder, which disqualifies it as a runtime folder.
    ASSERT_EQ(::chmod(open.Path().c_str(), 0755), 0);
    const std::string notAFolder = open / "file";
    test::WriteFile(notAFolder, "");
    const struct {
        const char* what;
        const char* runtime;
    } cases[] = {
        {"unset", nullptr},
        {"empty", ""},
        {"relative", "run/user"},
        {"missing", "/nonexistent/nelvo-runtime"},
        {"open to others", open.Path().c_str()},
        {"not a folder", notAFolder.c_str()},
    };
    for (const auto& c : cases) {
        // Each case sets XDG_RUNTIME_DIR (nullptr unsets it); the owner of the previous case is
        // gone, so this one is first again.
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        TInstanceGuard owner(kName);
        ASSERT_TRUE(owner.IsFirst()) << c.what;
        EXPECT_EQ(owner.Error(), "") << c.what;
        EXPECT_EQ(owner.ChannelPath(), fallback + "/nelvo-host.sock") << c.what;
        struct stat info {};
        ASSERT_EQ(::lstat(fallback.c_str(), &info), 0);
        // The fallback folder in the cache must be private to the user, mode 0700.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << c.what;
        std::future<bool> sent = SendLater({c.what});
        EXPECT_EQ(owner.WaitForParams(3000), Params{c.what});
        EXPECT_TRUE(sent.get()) << c.what;
    }
    // rmdir succeeds only on an empty folder, proving nothing was made in TMPDIR.
    EXPECT_EQ(::rmdir(temp.Path().c_str()), 0) << "something was left in the temp folder";
    // Recreated so the TempDir still has a folder to remove when the test ends.
    ASSERT_EQ(::mkdir(temp.Path().c_str(), 0700), 0);
}

// The cache folder is $XDG_CACHE_HOME when that is an absolute path, else ~/.cache, which a
// fresh account may not have yet.
TEST_F(InstanceGuardTest, TheCacheFolderFollowsTheUsersSettings) {
    TempDir home, cache;
    // Without a runtime folder the channel must go to the cache, so each case tests only how the
    // cache folder is chosen.
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    // HOME points at a temporary folder, so ~/.cache is made there and never in the real home.
    ScopedEnv homeVar("HOME", home.Path().c_str());
    const struct {
        const char* what;
        const char* cacheHome;
        std::string folder;
    } cases[] = {
        {.what = "set", .cacheHome = cache.Path().c_str(), .folder = cache / "nelvo-host"},
        {.what = "unset: ~/.cache is made",
         .cacheHome = nullptr,
         .folder = home / ".cache/nelvo-host"},
        {.what = "relative: ignored",
         .cacheHome = "relative/cache",
         .folder = home / ".cache/nelvo-host"},
    };
    for (const auto& c : cases) {
        ScopedEnv cacheHome("XDG_CACHE_HOME", c.cacheHome);
        TInstanceGuard owner(kName);
        ASSERT_TRUE(owner.IsFirst()) << c.what;
        EXPECT_EQ(owner.Error(), "") << c.what;
        EXPECT_EQ(owner.ChannelPath(), c.folder + "/nelvo-host.sock") << c.what;
        // A later guard in the same setting must find the owner, showing both resolve the same
        // path.
        TInstanceGuard later(kName);
        EXPECT_FALSE(later.IsFirst()) << c.what;
    }
    struct stat info {};
    // ~/.cache did not exist before the second case, so its mode shows how the channel creates it.
    ASSERT_EQ(::stat((home / ".cache").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "a cache folder the channel had to make";
}

TEST_F(InstanceGuardTest, TheChannelNameIsSafeWhateverTheProgramIsCalled) {
    const struct {
        std::string identity;
        std::string file;
    } cases[] = {
        {"/opt/nelvo/bin/nelvo-host", "nelvo-host.sock"},
        {"nelvo host", "nelvo_host.sock"},
        {"хост", "________.sock"},
        {"", "program.sock"},
        {"..", "program.sock"},
        {std::string(300, 'n'), std::string(64, 'n') + ".sock"},
    };
    for (const auto& c : cases) {
        // Each owner is destroyed at the end of its iteration, so every case starts with a free
        // channel.
        TInstanceGuard owner(c.identity);
        EXPECT_TRUE(owner.IsFirst()) << c.identity;
        EXPECT_EQ(owner.ChannelPath(), runtime_ / c.file) << c.identity;
    }
}

// When no channel can be made, the start runs as the first (running twice beats not running),
// says why, and a wait for parameters still ends on time. A cache folder others may write to, or
// a folder planted there under the channel's name (here a link to somewhere else), must never be
// used.
TEST_F(InstanceGuardTest, WithoutAChannelTheStartRunsAsFirstAndSaysWhy) {
    TempDir cache, elsewhere, shared;
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    // A symlink sits where the channel's folder would go; the guard must not follow it into
    // elsewhere.
    ASSERT_EQ(::symlink(elsewhere.Path().c_str(), (cache / "nelvo-host").c_str()), 0);
    // A 120-character folder name already exceeds the 108 bytes Linux allows in sun_path, so no
    // socket path under it fits.
    const std::string deep = cache / std::string(120, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    // World-writable with the sticky bit, like a shared temp folder.
    ASSERT_EQ(::chmod(shared.Path().c_str(), 01777), 0);
    const std::string notAFolder = cache / "file";
    test::WriteFile(notAFolder, "");
    const struct {
        const char* what;
        std::string cacheHome;
    } cases[] = {
        {"a planted link", cache.Path()},
        {"a path too long for a socket", deep},
        {"a cache folder open to others", shared.Path()},
        {"a cache folder that is a file", notAFolder},
        {"a cache folder that cannot be made", "/nonexistent/cache"},
    };
    for (const auto& c : cases) {
        ScopedEnv cacheHome("XDG_CACHE_HOME", c.cacheHome.c_str());
        TInstanceGuard guard(kName);
        EXPECT_TRUE(guard.IsFirst()) << c.what;
        EXPECT_NE(guard.Error(), "") << c.what;
        // An empty channel path means no channel was made, while IsFirst still lets the program
        // run.
        EXPECT_EQ(guard.ChannelPath(), "") << c.what;
        const auto start = Clock::now();
        // With no channel, waiting must still end after its 10 ms rather than block.
        EXPECT_EQ(guard.WaitForParams(10), std::nullopt);
        EXPECT_LT(MsSince(start), 500);
    }
    // Nothing may appear through the planted link or inside the shared folder.
    EXPECT_FALSE(IdOf(elsewhere / "nelvo-host.lock"));
    EXPECT_FALSE(IdOf(elsewhere / "nelvo-host.sock"));
    EXPECT_FALSE(IdOf(shared / "nelvo-host"));
}

// --- another user ----------------------------------------------------------------------------

constexpr uid_t kNobody = 65534;

void BecomeNobody() {
    // The group is changed before the user, since after dropping root the group can no longer be
    // changed; on failure the child exits at once rather than go on as root.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
}

class OtherUserTest : public InstanceGuardTest {
protected:
    void SetUp() override {
        // Changing to another user and chown need root, so the tests skip otherwise.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    }
};

// The folder keeps others out; the peer check is what remains when it does not (a runtime
// folder opened by mistake).
TEST_F(OtherUserTest, TheOwnerIgnoresParametersFromAnotherUser) {
    TInstanceGuard owner(kName);
    // 0711 lets other accounts pass through the folder without listing it; with a 0666 socket,
    // nobody can connect.
    ASSERT_EQ(::chmod(runtime_.Path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(owner.ChannelPath().c_str(), 0666), 0);
    Pipe sent;
    const pid_t intruder = Spawn([&] {
        BecomeNobody();
        Socket fd(RawConnect(owner.ChannelPath()));
        if (fd.Get() < 0) return 3;
        const std::string message = *EncodeInstanceParams({"exit"});
        if (::send(fd.Get(), message.data(), message.size(), MSG_NOSIGNAL) < 0) return 4;
        sent.Put();
        char ack = 0;
        // The intruder exits 1 only if it got an acknowledgement byte within 3 s, and 3 or 4 if it
        // could not connect or send.
        return Readable(fd.Get(), 3000) && ::recv(fd.Get(), &ack, 1, 0) == 1 ? 1 : 0;
    });
    ASSERT_EQ(sent.Take(), '.');
    // Closing the folder again keeps the intruder from reconnecting; the owner must then skip its
    // message and return the user's own.
    ASSERT_EQ(::chmod(runtime_.Path().c_str(), 0700), 0);
    std::future<bool> own = SendLater({"mine"});
    EXPECT_EQ(owner.WaitForParams(3000), Params{"mine"});
    EXPECT_TRUE(own.get());
    EXPECT_EQ(Reap(intruder), 0) << "the intruder was acknowledged";
}

TEST_F(OtherUserTest, ParametersAreNeverHandedToAnotherUsersSocket) {
    TInstanceGuard owner(kName);
    // Removing the owner's socket while its lock stays lets another account claim the path.
    ASSERT_EQ(::unlink(owner.ChannelPath().c_str()), 0);
    // A world-writable folder lets nobody create its socket there.
    ASSERT_EQ(::chmod(runtime_.Path().c_str(), 0777), 0);
    Pipe listening;
    const pid_t impostor = Spawn([&] {
        BecomeNobody();
        Socket listener(RawListen(owner.ChannelPath()));
        if (listener.Get() < 0) return 3;
        ::chmod(owner.ChannelPath().c_str(), 0777);
        listening.Put();
        // No connection within 3 s makes the impostor exit 4, so the test expects the later start
        // to connect and then refuse to send.
        if (!Readable(listener.Get(), 3000)) return 4;
        Socket fd(::accept(listener.Get(), nullptr, nullptr));
        char byte = 0;
        // Exit 1 means at least one byte of the parameters reached the impostor.
        return Readable(fd.Get(), 500) && ::recv(fd.Get(), &byte, 1, 0) == 1 ? 1 : 0;
    });
    ASSERT_EQ(listening.Take(), '.');
    ASSERT_EQ(::chmod(runtime_.Path().c_str(), 0700), 0);
    TInstanceGuard later(kName);
    ASSERT_FALSE(later.IsFirst());
    // The later start must fail and explain why, without handing the parameters over.
    EXPECT_FALSE(later.SendParams({"secret"}, 2000));
    EXPECT_NE(later.Error(), "");
    EXPECT_EQ(Reap(impostor), 0) << "the impostor received bytes";
}

// A cache folder of another user (an XDG_CACHE_HOME pointing into someone else's home) is not
// ours to make the channel in.
TEST_F(OtherUserTest, ACacheFolderOfAnotherUserIsNotUsed) {
    TempDir cache;
    // The cache folder now belongs to nobody, as if XDG_CACHE_HOME pointed into another user's
    // home.
    ASSERT_EQ(::chown(cache.Path().c_str(), kNobody, kNobody), 0);
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv cacheHome("XDG_CACHE_HOME", cache.Path().c_str());
    TInstanceGuard guard(kName);
    EXPECT_TRUE(guard.IsFirst());
    EXPECT_NE(guard.Error(), "");
    // The guard runs as first with an error, but must not have created its folder inside the other
    // user's cache.
    EXPECT_FALSE(IdOf(cache / "nelvo-host"));
    // Ownership goes back to the running user before the temporary folder is removed.
    ASSERT_EQ(::chown(cache.Path().c_str(), ::geteuid(), ::getegid()), 0);
}

}  // namespace
}  // namespace nelvo::platform
