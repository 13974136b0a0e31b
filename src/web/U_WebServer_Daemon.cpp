// The listener threads.
#include <cerrno>
#include <string>

#include "log/U_LogFile.h"
#include "platform/PeerOwner.h"
#include "settings/U_Settings.h"
#include "web/U_InitSSL.h"
#include "web/U_WebServer.h"

namespace nelvo {

namespace {

// The TLS material exists before the HTTPS listener binds and starts its thread.
const TDaemonSettings& PreparedForTls(const TDaemonSettings& settings) {
    PrepareSSLData();
    return settings;
}

// Accept failures that come from the whole process or system running short, not from the one
// connection: retrying at once fails the same way.
bool IsShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

platform::TSocket Accept(const TWebServer& server, platform::SocketHandle listener, int& error) {
    const TAcceptCall call = server.AcceptCall();
    return call ? call(listener, error) : platform::AcceptConnection(listener, error);
}

}  // namespace

ThttpDaemon::ThttpDaemon(TWebServer& server, const TDaemonSettings& settings,
                         TConnectEvent onConnect)
    : ThttpDaemon(server, settings, std::move(onConnect), TKind::Http) {
    Start();
}

ThttpDaemon::ThttpDaemon(TWebServer& server, const TDaemonSettings& settings,
                         TConnectEvent onConnect, TKind kind)
    // The port is read here, on the creating thread: the settings may change for the next start
    // while this listener runs.
    : Server_(server), Port_(settings.Port()), Kind_(kind), OnConnect_(std::move(onConnect)) {}

ThttpDaemon::~ThttpDaemon() {
    Stop();
}

void ThttpDaemon::Start() {
    int error = 0;
    Socket_ = platform::ListenOnLocalhost(Port_, DaemonLingerSeconds, error);
    // Accepting until none is left needs a socket that never blocks: a blocking accept could
    // not be woken for a stop, and the host would hang waiting for this thread.
    if (Socket_.Valid() && !platform::SetNonBlocking(Socket_.Handle())) {
        error = errno;
        Socket_.Close();
    }
    if (!Socket_.Valid()) {
        // The host tests its ports just before it starts the listeners, so this is a port
        // another program took in between; without this line nobody would learn of it.
        HostLoger->Log(
            this,
            "Cannot listen on port " + std::to_string(Port_) + " (" + std::to_string(error) + ")",
            llError, platform::SocketErrorText(error));
        return;
    }
    BoundPort_ = platform::LocalPort(Socket_.Handle());
    // Under Wine no connection names its owner: serving them is the only way the program works
    // there at all, and the log must say that the other-account check is off.
    if (!platform::PeerOwnerCheckAvailable())
        HostLoger->Log(this,
                       "Connection owners cannot be checked on this system (Wine): connections "
                       "whose owner is unknown are served",
                       llWarning);
    Listening_ = true;
    Thread_ = std::thread(&ThttpDaemon::Execute, this);
}

void ThttpDaemon::Stop() {
    {
        std::lock_guard guard(EventLock_);
        OnConnect_ = nullptr;
    }
    Terminated_ = true;
    Wake_.Signal();
    if (Thread_.joinable()) Thread_.join();
    Listening_ = false;
    Socket_.Close();
}

void ThttpDaemon::Execute() {
    try {
        AcceptLoop();
    } catch (const std::exception& e) {
        HostLoger->LogException(this, "ThttpDaemon.Execute", e);
    }
}

void ThttpDaemon::AcceptLoop() {
    bool shortage = false;  // accepting fails for want of resources; logged once until it passes
    while (!Terminated_) {
        const auto wait = platform::WaitSocketOrWake(Socket_.Handle(), Wake_, DaemonAcceptWaitMs);
        if (wait != platform::TWaitResult::Ready) continue;
        // Everything that is waiting is taken before the next wait: under load that saves a
        // wait per connection. The listening socket does not block, so the end is "none left".
        for (int taken = 0; taken < DaemonAcceptBatch && !Terminated_; ++taken) {
            int error = 0;
            platform::TSocket connection = Accept(Server_, Socket_.Handle(), error);
            if (!connection.Valid()) {
                if (IsShortage(error)) {
                    if (!shortage)
                        HostLoger->Log(this,
                                       "Cannot accept connections on port " +
                                           std::to_string(BoundPort_) + " (" +
                                           std::to_string(error) + ")",
                                       llError, platform::SocketErrorText(error));
                    shortage = true;
                    // The connection stays waiting, so the next wait would return at once.
                    platform::WaitSocketOrWake(-1, Wake_, DaemonAcceptBackoffMs);
                    break;
                }
                if (error == EAGAIN || error == EWOULDBLOCK) break;
                continue;  // that one connection is gone; the next may be there
            }
            shortage = false;
            CreateConnection(std::move(connection));
            Connected();
        }
    }
}

void ThttpDaemon::CreateConnection(platform::TSocket socket) {
    ThttpThread::Start(Server_, std::move(socket), Kind_ == TKind::Https);
}

void ThttpDaemon::Connected() {
    std::lock_guard guard(EventLock_);
    if (OnConnect_) OnConnect_();
}

TsslDaemon::TsslDaemon(TWebServer& server, const TDaemonSettings& settings, TConnectEvent onConnect)
    : ThttpDaemon(server, PreparedForTls(settings), std::move(onConnect), TKind::Https) {
    Start();
}

TsslDaemon::~TsslDaemon() {
    Stop();
}

}  // namespace nelvo
