// The connection threads and the list of those alive.
#include <algorithm>
#include <condition_variable>
#include <list>
#include <system_error>
#include <vector>

#include "log/U_LogFile.h"
#include "platform/PeerOwner.h"
#include "platform/Platform.h"
#include "platform/PrivateFiles.h"
#include "web/U_InitSSL.h"
#include "web/U_WebServer.h"
#include "web/U_WebServer_Connection.h"
#include "web/U_WebServer_Host.h"

namespace nelvo {

// Owns the live connection threads. A thread whose connection is over waits among the idle ones
// of its kind for the next connection; when none comes in time it leaves the list and frees
// itself, unless the final clean-up has claimed it. Every one of these decisions is taken under
// the one lock, so exactly one party frees a thread and a connection goes to exactly one thread.
class TServerThreadList {
public:
    // LimitReached starts a run of refusals, Refused continues it.
    enum class TAdmission { Served, LimitReached, Refused, Closed, Failed };

    // Open from the start: the server's listeners may hand it connections.
    explicit TServerThreadList(TWebServer& server) : Server_(server) {}

    void SetLimits(TServerThreadLimits limits) {
        std::lock_guard guard(Lock_);
        if (limits.MaxThreads < 1) limits.MaxThreads = 1;
        if (limits.IdleMs < 0) limits.IdleMs = 0;
        limits.MaxReading = std::clamp<std::size_t>(limits.MaxReading, 1, limits.MaxThreads);
        Limits_ = limits;
    }

    TAdmission Admit(platform::TSocket& socket, bool tls) {
        std::unique_lock lock(Lock_);
        if (!Open_) return TAdmission::Closed;
        if (ThttpThread* waiting = TakeIdle(tls, false)) {
            waiting->Socket_ = std::move(socket);
            waiting->Handed_ = true;
            StartReading(waiting);
            waiting->Wake_.notify_one();
            Refusing_ = false;
            return TAdmission::Served;
        }
        if (Threads_.size() >= Limits_.MaxThreads) {
            // Threads that wait for the other listener's connections make room: one ends, and
            // a new thread takes its place.
            // The wait is bounded: the other listener may take the room first, and a listener
            // must never be kept from its stop request for long.
            if (ThttpThread* other = TakeIdle(!tls, true)) {
                other->Retired_ = true;
                other->Wake_.notify_one();
                Left_.wait_for(lock, std::chrono::milliseconds(DaemonAcceptBackoffMs),
                               [this] { return Threads_.size() < Limits_.MaxThreads || !Open_; });
                if (!Open_) return TAdmission::Closed;
            }
            if (Threads_.size() >= Limits_.MaxThreads) {
                const bool first = !Refusing_;
                Refusing_ = true;
                return first ? TAdmission::LimitReached : TAdmission::Refused;
            }
        }
        std::unique_ptr<ThttpThread> thread =
            tls ? std::make_unique<TsslThread>(Server_, std::move(socket))
                : std::unique_ptr<ThttpThread>(new ThttpThread(Server_, std::move(socket), false));
        Threads_.push_back(std::move(thread));
        ThttpThread* added = Threads_.back().get();
        try {
            // Started under the lock: the body cannot reach Finish before it is in the list.
            added->Thread_ = std::thread(&ThttpThread::Run, added);
        } catch (const std::system_error&) {
            Threads_.pop_back();  // closes the connection
            return TAdmission::Failed;
        }
        StartReading(added);  // under the lock still: the body cannot have finished reading
        Refusing_ = false;
        return TAdmission::Served;
    }

    // The thread's connection has been read as far as it will be: it no longer counts among the
    // readers, and a newcomer can no longer cut it short.
    void DoneReading(ThttpThread* thread) {
        std::lock_guard guard(Lock_);
        LeaveReading(thread);
    }

    // The connection of the thread is over: takes it out of the thread under the lock, so that
    // the clean-up never wakes a descriptor that is being closed (or already reused).
    platform::TSocket TakeConnection(ThttpThread* thread) {
        std::lock_guard guard(Lock_);
        LeaveReading(thread);
        return std::move(thread->Socket_);
    }

    // Lists the thread among the idle ones and waits up to the idle time for the next
    // connection; true when one was handed over. The thread has closed its last connection
    // before: closing may linger, and a connection handed over must not wait for that.
    bool NextConnection(ThttpThread* thread) {
        std::unique_lock lock(Lock_);
        if (!Open_ || !thread->FreeOnTerminate_ || thread->Terminated_ || Limits_.IdleMs <= 0)
            return false;
        thread->Handed_ = thread->Retired_ = false;
        thread->Waiting_ = true;
        Idle_[thread->Tls_].push_back(thread);
        thread->Wake_.wait_for(lock, std::chrono::milliseconds(Limits_.IdleMs), [thread] {
            return thread->Handed_ || thread->Retired_ || thread->Terminated_;
        });
        if (thread->Handed_) return true;
        if (thread->Waiting_) {
            auto& idle = Idle_[thread->Tls_];
            idle.erase(std::find(idle.begin(), idle.end(), thread));
            thread->Waiting_ = false;
        }
        return false;
    }

    // The end of a thread's body. After it returns the thread may be gone.
    void Finish(ThttpThread* thread) {
        std::unique_ptr<ThttpThread> self;
        {
            std::lock_guard guard(Lock_);
            thread->Finished_ = true;
            if (!thread->FreeOnTerminate_) {
                Ended_.notify_all();
                return;
            }
            for (auto it = Threads_.begin(); it != Threads_.end(); ++it)
                if (it->get() == thread) {
                    self = std::move(*it);
                    Threads_.erase(it);
                    break;
                }
            thread->Thread_.detach();
            Left_.notify_all();
        }
        // Frees the object on its own thread; the caller touches nothing of it afterwards.
    }

    void FreeAll() {
        std::unique_lock lock(Lock_);
        Open_ = false;
        Left_.notify_all();
        // Threads that only wait for a next connection end at once and are not counted: the
        // line names the connections the end had to cut short or wait for.
        std::size_t busy = 0;
        for (const auto& thread : Threads_) {
            if (!thread->Waiting_) ++busy;
            thread->FreeOnTerminate_ = false;
            thread->RequestTerminate();
        }
        if (busy > 0)
            HostLoger->Log(nullptr, "Server threads cleanup: " + std::to_string(busy) + " threads.",
                           llBackground);
        while (!Threads_.empty()) {
            ThttpThread* thread = Threads_.front().get();
            Ended_.wait(lock, [thread] { return thread->Finished_; });
            std::unique_ptr<ThttpThread> owned = std::move(Threads_.front());
            Threads_.pop_front();
            lock.unlock();
            owned->Thread_.join();
            owned.reset();
            lock.lock();
        }
    }

    std::size_t Count() {
        std::lock_guard guard(Lock_);
        return Threads_.size();
    }

    std::size_t BusyCount() {
        std::lock_guard guard(Lock_);
        return Threads_.size() - Idle_[0].size() - Idle_[1].size();
    }

    std::size_t Limit() {
        std::lock_guard guard(Lock_);
        return Limits_.MaxThreads;
    }

    std::size_t ReadingCount() {
        std::lock_guard guard(Lock_);
        return Reading_.size();
    }

private:
    // Lock held. The thread has just been given a connection: it is the newest reader. At the
    // cap the oldest reader's connection is cut: its receiving side is shut, so its read ends at
    // once and the thread closes the connection without a reply and is free again. Its socket is
    // only taken out of it under this lock, so the descriptor shut here is still its own.
    void StartReading(ThttpThread* thread) {
        if (Reading_.size() >= Limits_.MaxReading) {
            ThttpThread* oldest = Reading_.front();
            LeaveReading(oldest);
            // Nothing is owed to it: its close resets the connection instead of lingering.
            platform::ResetOnClose(oldest->Socket_.Handle());
            platform::StopReceiving(oldest->Socket_.Handle());
            if (!Cutting_)
                HostLoger->Log(nullptr,
                               "Too many connections still reading their request (" +
                                   std::to_string(Limits_.MaxReading) +
                                   "): the one reading longest is closed for each new one",
                               llWarning);
            Cutting_ = true;
        } else {
            Cutting_ = false;
        }
        thread->ReadingAt_ = Reading_.insert(Reading_.end(), thread);
        thread->Reading_ = true;
    }

    // Lock held.
    void LeaveReading(ThttpThread* thread) {
        if (!thread->Reading_) return;
        Reading_.erase(thread->ReadingAt_);
        thread->Reading_ = false;
    }

    // An idle thread of the kind, taken off the idle list: the one that waited least (its stack
    // is warm), or for retiring the one that waited longest.
    ThttpThread* TakeIdle(bool tls, bool oldest) {
        auto& idle = Idle_[tls];
        if (idle.empty()) return nullptr;
        ThttpThread* thread;
        if (oldest) {
            thread = idle.front();
            idle.erase(idle.begin());
        } else {
            thread = idle.back();
            idle.pop_back();
        }
        thread->Waiting_ = false;
        return thread;
    }

    TWebServer& Server_;
    std::mutex Lock_;
    std::condition_variable Ended_;                    // a claimed thread's body is over
    std::condition_variable Left_;                     // a thread left the list
    std::list<std::unique_ptr<ThttpThread>> Threads_;  // guarded by Lock_
    std::vector<ThttpThread*> Idle_[2];                // guarded by Lock_; [tls]
    TServerThreadLimits Limits_;                       // guarded by Lock_
    bool Open_ = true;                                 // guarded by Lock_
    bool Refusing_ = false;  // guarded by Lock_; connections are being refused for the limit
    std::list<ThttpThread*> Reading_;  // guarded by Lock_; still reading, the oldest first
    bool Cutting_ = false;             // guarded by Lock_; readers are being cut short for the cap
};

ThttpThread::ThttpThread(TWebServer& server, platform::TSocket socket, bool tls)
    : Server_(server), List_(*server.Threads_), Tls_(tls), Socket_(std::move(socket)) {}

ThttpThread::~ThttpThread() = default;

bool ThttpThread::Start(TWebServer& server, platform::TSocket socket, bool tls) {
    using TAdmission = TServerThreadList::TAdmission;
    TServerThreadList& list = *server.Threads_;
    switch (list.Admit(socket, tls)) {
        case TAdmission::Served:
            return true;
        case TAdmission::LimitReached:
            // Once per run of refused connections: a flood must not flood the log as well.
            HostLoger->Log(nullptr,
                           "Connection limit reached (" + std::to_string(list.Limit()) +
                               " connections): further connections are closed until one ends",
                           llWarning);
            return false;
        case TAdmission::Refused:
        case TAdmission::Closed:
            return false;
        case TAdmission::Failed:
            break;
    }
    HostLoger->Log(nullptr, "Connection dropped: no connection thread could be started", llError);
    return false;
}

void ThttpThread::Run() {
    do {
        if (PeerIsOwnUser()) {
            try {
                Execute();
            } catch (const std::exception& e) {
                HostLoger->LogException(this, "ThttpThread.Execute", e);
            }
        }
        // Closed outside the lock: closing may linger until the peer has the reply.
        List_.TakeConnection(this).Close();
    } while (List_.NextConnection(this));
    List_.Finish(this);
}

bool ThttpThread::PeerIsOwnUser() {
    // Where the system cannot tell (the listener said so when it started), every connection is
    // served, and the look-up, which costs the emulated table a walk over every connection, is
    // not made.
    if (!platform::PeerOwnerCheckAvailable()) return true;
    const platform::TSocketOwner owner = platform::PeerSocketOwner(Handle());
    if (owner.Result == platform::TOwnerResult::Found && owner.Uid == platform::CurrentUserId())
        return true;
    if (owner.Result == platform::TOwnerResult::Found)
        HostLoger->Log(
            this, "Connection of another user closed (" + platform::UserIdText(owner.Uid) + ")",
            llWarning);
    else
        HostLoger->Log(this, "Connection closed: the user of its peer is unknown", llWarning);
    return false;
}

void ThttpThread::RequestTerminate() {
    Terminated_ = true;
    Wake_.notify_one();
    // A thread waiting for the peer wakes up and ends without a reply; one that is writing its
    // reply still sends it.
    platform::StopReceiving(Socket_.Handle());
}

template <typename TConnection>
void ThttpThread::Serve(TConnection& connection) {
    try {
        THttpExchangeContext context;
        context.ServerName = Server_.ServerName();
        context.Sender = this;
        context.Terminated = [this] { return Terminated_.load(); };
        context.RequestRead = [this] { List_.DoneReading(this); };
        ProcessHttpExchange(connection, Server_.Routes(), context);
    } catch (const std::exception& e) {
        HostLoger->LogException(this, "ThttpThread.Execute", e);
    }
}

void ThttpThread::Execute() {
    TSocketConnection connection(Socket_.Handle());
    Serve(connection);
}

void TsslThread::Execute() {
    try {
        // OpenSSL writes to the socket with plain write(): a peer that is gone must not end the
        // program with SIGPIPE.
        platform::ScopedSigPipeBlock noSigPipe;
        TsslContext tls;
        const ossl::SslPtr ssl = AcceptSSL(Handle(), tls);
        if (!ssl) return;
        platform::TScopedNonBlocking nonBlocking(Handle());
        if (!nonBlocking.Ok()) throw ESSLError("Cannot switch the socket to non-blocking");
        TSslConnection connection(ssl.get(), Handle());
        Serve(connection);
        connection.Close();
    } catch (const std::exception& e) {
        HostLoger->LogException(this, "TsslThread.Execute", e);
    }
}

TWebServer::TWebServer() : Threads_(std::make_unique<TServerThreadList>(*this)) {}

TWebServer::~TWebServer() {
    FreeServerThreads();
}

void TWebServer::FreeServerThreads() {
    Threads_->FreeAll();
}

std::size_t TWebServer::ServerThreadCount() const {
    return Threads_->Count();
}

std::size_t TWebServer::BusyServerThreadCount() const {
    return Threads_->BusyCount();
}

std::size_t TWebServer::ReadingServerThreadCount() const {
    return Threads_->ReadingCount();
}

void TWebServer::SetServerThreadLimits(TServerThreadLimits limits) {
    Threads_->SetLimits(limits);
}

}  // namespace nelvo
