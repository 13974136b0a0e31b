// The library manager: its list, its single lock, and the load, bind and release steps with
// every report they make.
#include "plugin/QxLibUtils.h"

#include <algorithm>

#include "tools/QxSysTools.h"

namespace nelvo {

// --- TQxLibList ---------------------------------------------------------------------------------

TQxLibList::~TQxLibList() {
    // A library loaded later may depend on one loaded before it.
    while (!Items_.empty()) Items_.pop_back();
}

// The returned raw pointer stays valid until the entry is extracted or the list is destroyed,
// because moving the owner into the vector does not move the library object.
TQxDynLibrary* TQxLibList::Add(std::unique_ptr<TQxDynLibrary> library) {
    Items_.push_back(std::move(library));
    return Items_.back().get();
}

// Short names are compared exactly, including case, so "Lib.dll" and "lib.dll" would be separate
// entries.
TQxDynLibrary* TQxLibList::Find(const std::string& shortName) const {
    for (const auto& item : Items_)
        if (item->ShortName() == shortName) return item.get();
    return nullptr;
}

std::unique_ptr<TQxDynLibrary> TQxLibList::Extract(const TQxDynLibrary* library) {
    const auto at = std::find_if(Items_.begin(), Items_.end(),
                                 [library](const auto& item) { return item.get() == library; });
    if (at == Items_.end()) return nullptr;
    // Ownership leaves the list before the erase, so erasing the emptied element does not unload
    // the library; the caller decides when it is freed.
    std::unique_ptr<TQxDynLibrary> taken = std::move(*at);
    Items_.erase(at);
    return taken;
}

// The action sees the entries in load order. It must not add or remove entries, since that would
// invalidate the iteration.
void TQxLibList::ForEach(const std::function<void(TQxDynLibrary&)>& action) const {
    for (const auto& item : Items_) action(*item);
}

// --- TQxLibManager ------------------------------------------------------------------------------

std::string SystemErrorDetail(const platform::LibraryError& error) {
    // For example, code 5 with text "Access is denied" gives "(5) Access is denied".
    return "(" + std::to_string(error.code) + ") " + error.text;
}

bool TQxLibManager::LoadLibraryProcs(const std::string& libName, const TPathList* searchPaths,
                                     const TProcNames& names, const TProcPoints& points) {
    // Environment variables are expanded outside the lock. The expanded name is what gets stored
    // and later matched by its file-name part.
    const std::string name = ExpandEnvVars(libName);
    // The lock is held across acquire, bind and reporting, so a concurrent UnloadLibrary cannot
    // free the library between the load and the writing of the caller's slots.
    std::lock_guard guard(Lock_);
    // A null searchPaths selects the manager's own list. The reference stays valid because
    // SearchPaths_ is only replaced under this same lock.
    TQxDynLibrary* library = Acquire(name, searchPaths ? *searchPaths : SearchPaths_);
    if (!library) return false;
    // After a failed bind the hold taken by Acquire stays, so the caller still owes one
    // UnloadLibrary.
    const bool bound = Bind(library, names, points);
    if (!bound) ReportError("Failed to load procedures from " + library->ShortName());
    return bound;
}

// Look-up is by file name only, so "C:\a\x.dll" and "D:\b\x.dll" share one entry; the second
// request gets the file loaded first, with its count raised.
TQxDynLibrary* TQxLibManager::Acquire(const std::string& libName, const TPathList& searchPaths) {
    TQxDynLibrary* library = Libraries_.Find(ExtractFileName(libName));
    if (!library) {
        // The constructor performs the load. A failed object is destroyed on return, so a failed
        // load is never registered and holds no count.
        auto created = std::make_unique<TQxDynLibrary>(*this, libName, searchPaths);
        if (!created->Loaded()) {
            ReportError("Failed to load library " + libName,
                        SystemErrorDetail(created->LoadError()));
            return nullptr;
        }
        library = Libraries_.Add(std::move(created));
        // Only a first load is reported; later acquisitions of the same library just raise the
        // count.
        ReportMessage("Library loaded: " + library->ShortName(), library->FullPath());
    }
    // After the first successful acquire the count is 1, and each later acquire adds one;
    // UnloadLibrary takes one away.
    ++library->RefCount_;
    return library;
}

bool TQxLibManager::Bind(TQxDynLibrary* library, const TProcNames& names,
                         const TProcPoints& points) {
    if (!library->Loaded()) {
        ReportError("Library " + library->ShortName() + " not loaded!");
        return false;
    }
    // Names and points are paired by index, so a size mismatch is refused before any slot is
    // touched.
    if (names.size() != points.size()) {
        ReportError(library->ShortName() + ": Names and procedures count do not match!");
        return false;
    }
    // With no names the library is held, but nothing is remembered for emptying on unload.
    if (names.empty()) return true;
    return library->BindProcs(names, points);
}

bool TQxLibManager::UnloadLibrary(const std::string& libName) {
    std::lock_guard guard(Lock_);
    // The match is by file name, as in Acquire, so any path with the same file name releases the
    // shared entry.
    TQxDynLibrary* library = Libraries_.Find(ExtractFileName(libName));
    if (!library) return false;
    // For example, a count of 2 drops to 1 and the call succeeds without unloading; only the drop
    // to 0 goes on to free the library.
    if (--library->RefCount_ > 0) return true;
    // The name is copied here because the report that follows needs it after the entry has left
    // the list.
    const std::string shortName = library->ShortName();
    // The entry is taken out of the list first, so it is unregistered whether or not Free
    // succeeds; the object is destroyed when this scope ends.
    std::unique_ptr<TQxDynLibrary> owned = Libraries_.Extract(library);
    // Free empties every remembered slot before the module is released.
    if (!owned->Free()) {
        ReportError("Failed to unload " + shortName,
                    SystemErrorDetail(platform::LastLibraryError()));
        return false;
    }
    ReportMessage("Unloaded library " + shortName);
    return true;
}

TQxDynLibrary* TQxLibManager::FindLibrary(const std::string& libName) const {
    std::lock_guard guard(Lock_);
    // The pointer is returned after the lock is released; it stays usable only while the caller
    // holds a count on the library.
    return Libraries_.Find(ExtractFileName(libName));
}

std::string TQxLibManager::LibraryPath(const std::string& libName) const {
    std::lock_guard guard(Lock_);
    const TQxDynLibrary* library = Libraries_.Find(ExtractFileName(libName));
    return library ? library->FullPath() : std::string();
}

// Each library drops any remembered list equal to this one. Equality compares the whole vector, so
// the same slot addresses must be given in the same order as in LoadLibraryProcs.
void TQxLibManager::ForgetProcPoints(const TProcPoints& points) {
    std::lock_guard guard(Lock_);
    Libraries_.ForEach([&points](TQxDynLibrary& library) { library.ForgetPoints(points); });
}

TPathList TQxLibManager::SearchPaths() const {
    std::lock_guard guard(Lock_);
    // The list is returned by value, so the caller's copy is unaffected by a later SetSearchPaths.
    return SearchPaths_;
}

void TQxLibManager::SetSearchPaths(TPathList paths) {
    std::lock_guard guard(Lock_);
    SearchPaths_ = std::move(paths);
}

void TQxLibManager::SetOnError(TQxLibEvent handler) {
    std::lock_guard guard(Lock_);
    OnError_ = std::move(handler);
}

void TQxLibManager::SetOnMessage(TQxLibEvent handler) {
    std::lock_guard guard(Lock_);
    OnMessage_ = std::move(handler);
}

// This is called from methods that already hold Lock_, so it takes no lock itself. A handler that
// calls back into the manager would block on the non-recursive mutex.
void TQxLibManager::ReportError(const std::string& msg, const std::string& detail) const {
    if (OnError_) OnError_(this, msg, detail);
}

void TQxLibManager::ReportMessage(const std::string& msg, const std::string& detail) const {
    if (OnMessage_) OnMessage_(this, msg, detail);
}

// --- the module's functions ---------------------------------------------------------------------

TQxLibManager& LibManager() {
    // Created on the first call and destroyed at program exit, when TQxLibList frees the libraries
    // newest first.
    static TQxLibManager manager;
    return manager;
}

// These free functions only forward to the single manager, so they share its lock and registry.
bool LoadLibraryProcs(const std::string& libName, const TPathList* searchPaths,
                      const TProcNames& procNames, const TProcPoints& procPoints) {
    return LibManager().LoadLibraryProcs(libName, searchPaths, procNames, procPoints);
}

bool UnloadLibrary(const std::string& libName) {
    return LibManager().UnloadLibrary(libName);
}

TQxDynLibrary* FindLibrary(const std::string& libName) {
    return LibManager().FindLibrary(libName);
}

}  // namespace nelvo
