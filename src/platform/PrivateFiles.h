// Files and folders only their owner may use, cross-process file locks, running a helper
// program, and holding back SIGPIPE: what the TLS material, its tools and the update downloads
// need from the system.
#pragma once

#include <string>
#include <vector>

#include "platform/NativeHandles.h"
#include "platform/Result.h"
#include "platform/Signals.h"

namespace nelvo::platform {

// Creates the folder with owner-only access (its parent must exist), or tightens an existing
// one. The reason when it cannot, or when the path is not a real folder of this user (a link or
// someone else's folder could hand our key to another user).
TStatus MakePrivateFolder(const std::string& folder);

enum class CreateResult { Created, Exists, Failed };
// Creates a new owner-only file that must not exist yet.
CreateResult CreatePrivateFile(const std::string& path, const std::string& text);

// Opens a new owner-only file for writing. The name must be free: an existing file or a link of
// that name is never opened. executable gives the owner the right to run it (0700, else 0600).
// An invalid handle on failure, with the system error kept (EEXIST when the name is taken).
UniqueHandle OpenNewPrivateFile(const std::string& path, bool executable);

// The user's cache folder: $XDG_CACHE_HOME when it is absolute (a relative value does not count),
// else ~/.cache, made owner-only when missing. It must be a folder of this user that nobody else
// can write to: in a folder others may write to, they could move a folder of ours aside and plant
// their own. The reason when there is none such.
TResult<std::string> UserCacheFolder();

// Writes an owner-only file beside its final name, flushes it, then renames it into place, so
// that a reader sees the old text or the new one, never half of it.
bool WritePrivateFileAtomic(const std::string& path, const std::string& text);

// A fresh owner-only folder named prefix + random characters under base; empty on failure.
std::string MakeTempFolder(const std::string& base, const std::string& prefix);

// Removes an empty folder; false when it is not empty or gone.
bool RemoveEmptyFolder(const std::string& folder);

// An exclusive lock on a lock file, held across processes until the object ends.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Locked() const { return handle_.Valid(); }
    const std::string& Error() const { return error_; }

private:
    UniqueHandle handle_;
    std::string error_;
};

// The entry itself (a link is not followed) is a folder, or a regular file, of this user that
// no other account may write to.
bool IsPrivateEntry(const std::string& path, bool folder);
// Anything stands at the path, a dangling link included.
bool EntryExists(const std::string& path);

struct RunResult {
    bool ok = false;     // started and exited with code 0
    std::string output;  // what it printed on standard output and error
};
// Runs a program with its arguments (no shell, standard input empty) and waits for it, at most
// timeoutMs: a program still running then is killed, and the result says it took too long. The
// callers hand their user's files to outside tools, which a locked database or a stalled network
// home could hold for ever, and program end waits for them.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     int timeoutMs = 30000);

// Holds SIGPIPE back on this thread while it lives, and takes a pending one away before the
// former mask returns: a write to a dropped peer then fails with EPIPE instead of ending the
// program.
class ScopedSigPipeBlock {
public:
    ScopedSigPipeBlock();
    ~ScopedSigPipeBlock();
    ScopedSigPipeBlock(const ScopedSigPipeBlock&) = delete;
    ScopedSigPipeBlock& operator=(const ScopedSigPipeBlock&) = delete;

private:
    TSignalBlock block_{TSignalBlock::TSet::BrokenPipe};
};

}  // namespace nelvo::platform
