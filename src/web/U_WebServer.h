// Listeners and connection threads of the local web service.
//
// Each listener is a thread that waits for connections on the loopback address and hands every
// accepted one to a connection thread; a connection thread serves one request and one reply on a
// connection and closes it. The HTTPS listener prepares the TLS material when it is created, and
// its connection threads shake hands before they read. A connection whose peer socket belongs to
// another local user is closed before anything is read from it.
//
//   TWebServer server;                                  // module set-up: routes, the host
//   server.RegisterRoute(...);
//   auto http = std::make_unique<ThttpDaemon>(server, settings.Server_RPC(), onConnect);
//   ...
//   http->Stop(); http.reset();                         // host stop
//   server.FreeServerThreads();                         // program end, after every listener
//
// Ownership: the program owns the web server object, which owns the route table, the slot of the
// host it serves for and the list of live connection threads; the host owns the listeners, which
// are given the server. The list owns the connection threads. A thread whose connection is over
// waits a short time for the next connection of its listener's kind and then ends, leaving the list
// and freeing itself; the final clean-up takes the ones still alive, wakes those that wait, and
// waits for each. Whether a thread frees itself or the clean-up frees it is decided under the
// list's lock, so a thread is freed exactly once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Socket.h"
#include "tools/QxObject.h"
#include "web/U_WebServer_Host.h"
#include "web/U_WebServer_Routes.h"

namespace nelvo {

class TDaemonSettings;
class TServerThreadList;
class TWebServer;

// Called on the listener thread after each accepted connection.
using TConnectEvent = std::function<void()>;

// How long a listener waits for a connection before it looks at its stop request again; a stop
// request also wakes it at once.
inline constexpr int DaemonAcceptWaitMs = 1000;
// Accepted connections linger this long on close so that a reply is not cut off.
inline constexpr int DaemonLingerSeconds = 10;
// A listener that cannot accept for want of descriptors or memory pauses this long before it
// tries again (a stop request still wakes it at once), instead of spinning on the waiting
// connection.
inline constexpr int DaemonAcceptBackoffMs = 100;
// At most this many waiting connections are accepted in a row before the listener looks at its
// stop request and waits again.
inline constexpr int DaemonAcceptBatch = 64;

// At most this many connection threads exist at once, both listeners together; a connection that
// finds them all busy is closed at once. Browsers open a handful of connections per page and a few
// hundred at the very most; each thread reserves a small stack, so the bound is about memory and
// descriptors, not about throughput.
inline constexpr std::size_t MaxServerThreads = 512;
// A connection thread whose connection is over waits this long for the next connection of its
// listener's kind before it ends: a page's requests come in bursts, and a thread made per request
// costs more than the request.
inline constexpr int ServerThreadIdleMs = 5000;

// At most this many connections may still be reading their request (the TLS handshake, the
// head, the body) at once. A client that opens connections and sends their heads slowly would
// otherwise hold every connection thread for the read time-out, again and again, and no complete
// request would be served. A connection that comes in while the cap is reached closes the one
// that has been reading longest: a complete request is read within milliseconds, so the
// connections cut short are the slow ones.
inline constexpr std::size_t MaxReadingConnections = MaxServerThreads / 2;

struct TServerThreadLimits {
    std::size_t MaxThreads = MaxServerThreads;
    int IdleMs = ServerThreadIdleMs;
    std::size_t MaxReading = MaxReadingConnections;  // at most MaxThreads
};

// The plain HTTP listener.
class ThttpDaemon : public TObject {
public:
    // Binds and listens, then starts the listener thread. A port that cannot be bound is logged
    // and no thread is started; Stop still works.
    ThttpDaemon(TWebServer& server, const TDaemonSettings& settings, TConnectEvent onConnect);
    // Stops the thread when that has not happened yet.
    ~ThttpDaemon() override;
    ThttpDaemon(const ThttpDaemon&) = delete;
    ThttpDaemon& operator=(const ThttpDaemon&) = delete;

    // Clears the connection event, asks the thread to end and waits until it has.
    void Stop();
    // The port is bound and listening (tests; the host relies on its own port test).
    bool IsListening() const { return Listening_; }
    // The port it listens on: the settings' port, or the one the system chose for port 0;
    // 0 when it could not bind.
    std::int32_t Port() const { return BoundPort_; }

protected:
    enum class TKind { Http, Https };
    // For a derived listener: stores the settings only. The derived constructor calls Start as
    // its last step and its destructor calls Stop first, so the listener thread never sees an
    // object that is still being built or already being torn down.
    ThttpDaemon(TWebServer& server, const TDaemonSettings& settings, TConnectEvent onConnect,
                TKind kind);
    // Binds and starts the listener thread.
    void Start();

private:
    void Execute();
    void AcceptLoop();
    void CreateConnection(platform::TSocket socket);
    void Connected();

    TWebServer& Server_;
    const std::int32_t Port_;
    const TKind Kind_;
    std::mutex EventLock_;
    TConnectEvent OnConnect_;  // guarded by EventLock_
    platform::TSocket Socket_;
    std::int32_t BoundPort_ = 0;
    platform::TWakeSignal Wake_;
    std::atomic<bool> Terminated_{false};
    std::atomic<bool> Listening_{false};
    std::thread Thread_;
};

// The HTTPS listener: prepares the TLS material, then listens like the HTTP one.
class TsslDaemon final : public ThttpDaemon {
public:
    TsslDaemon(TWebServer& server, const TDaemonSettings& settings, TConnectEvent onConnect);
    ~TsslDaemon() override;
};

// A connection thread: one request and one reply per connection, one connection at a time.
class ThttpThread : public TObject {
public:
    ~ThttpThread() override;
    ThttpThread(const ThttpThread&) = delete;
    ThttpThread& operator=(const ThttpThread&) = delete;

    // Hands an accepted connection to a waiting thread of its kind or to a new one of the
    // server's list. False (the connection closed, the reason logged) when the list is closed,
    // every thread is busy, or no thread could be started.
    static bool Start(TWebServer& server, platform::TSocket socket, bool tls);

protected:
    ThttpThread(TWebServer& server, platform::TSocket socket, bool tls);
    // The exchange over the plain socket; TsslThread shakes hands first.
    virtual void Execute();
    // Serves the one exchange of the current connection; an exception in it is logged as the
    // exchange's own, for both kinds of connection.
    template <typename TConnection>
    void Serve(TConnection& connection);
    platform::SocketHandle Handle() const { return Socket_.Handle(); }

private:
    friend class TServerThreadList;
    void Run();
    bool PeerIsOwnUser();
    void RequestTerminate();

    TWebServer& Server_;
    TServerThreadList& List_;
    const bool Tls_;
    platform::TSocket Socket_;  // the current connection; handed over and taken back under the
                                // list's lock
    std::atomic<bool> Terminated_{false};
    std::thread Thread_;
    // All guarded by the list's lock: who frees the thread, whether its body is over, whether it
    // waits for a connection, and what it waits for.
    bool FreeOnTerminate_ = true;
    bool Finished_ = false;
    bool Waiting_ = false;
    bool Handed_ = false;
    bool Retired_ = false;
    // Among the connections still reading their request, at this place of the list's order.
    bool Reading_ = false;
    std::list<ThttpThread*>::iterator ReadingAt_;
    std::condition_variable Wake_;
};

class TsslThread final : public ThttpThread {
public:
    TsslThread(TWebServer& server, platform::TSocket socket)
        : ThttpThread(server, std::move(socket), true) {}

protected:
    void Execute() override;
};

// The call that accepts a waiting connection.
using TAcceptCall = platform::TSocket (*)(platform::SocketHandle listener, int& error);

// The local web service's own state: the route table, the host it serves for and the list of
// live connection threads. The program makes one at module set-up, before any listener, and
// every listener is given it; tests make their own. Every listener given it must have stopped
// before it goes; its end then wakes and waits for every connection thread still alive.
class TWebServer {
public:
    // The thread list is open: listeners may hand it connections.
    TWebServer();
    ~TWebServer();
    TWebServer(const TWebServer&) = delete;
    TWebServer& operator=(const TWebServer&) = delete;

    // The route table's registration (see TRouteRegistry); only before the first request.
    void RegisterRoute(const std::vector<std::string>& methods, const TRouteHandler& handler,
                       const std::string& path, const TRouteAdmission& admission = {}) {
        Routes_.RegisterRoute(methods, handler, path, admission);
    }
    void RegisterRoute(const std::vector<std::string>& methods, const TRouteHandler& handler,
                       const std::vector<std::string>& paths,
                       const TRouteAdmission& admission = {}) {
        Routes_.RegisterRoute(methods, handler, paths, admission);
    }
    void RegisterRoute(const std::vector<std::string>& methods, const TRouteHandler& handler) {
        Routes_.RegisterRoute(methods, handler);
    }
    const TRouteRegistry& Routes() const { return Routes_; }

    // The host installed with TScopedWebServiceHost, or null.
    IWebServiceHost* Host() const { return Hosts_.Host(); }
    // Its ServerName, or empty.
    std::string ServerName() const { return Hosts_.ServerName(); }
    TWebServiceHostSlot& HostSlot() { return Hosts_; }

    // The final clean-up: wakes and waits for every connection thread still alive, frees it, and
    // closes the list. Call it only after every listener has stopped; the end of the object
    // does it too.
    void FreeServerThreads();
    // How many connection threads are alive, how many of them serve a connection, and how many
    // of those are still reading their request.
    std::size_t ServerThreadCount() const;
    std::size_t BusyServerThreadCount() const;
    std::size_t ReadingServerThreadCount() const;
    // The limits of the list (tests make them small); the defaults are the constants above.
    void SetServerThreadLimits(TServerThreadLimits limits);

    // Tests put an accept call in place of the system's that fails the way it does in a process
    // without a free descriptor; nullptr puts the system's call back.
    void SetAcceptCall(TAcceptCall call) { AcceptCall_ = call; }
    TAcceptCall AcceptCall() const { return AcceptCall_.load(std::memory_order_relaxed); }

private:
    friend class ThttpThread;

    TRouteRegistry Routes_;
    TWebServiceHostSlot Hosts_;
    std::atomic<TAcceptCall> AcceptCall_{nullptr};
    // Last: it goes first, and its end waits for the threads that read the other members.
    std::unique_ptr<TServerThreadList> Threads_;
};

}  // namespace nelvo
