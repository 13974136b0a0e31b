// One library of the manager: where it is looked for, how procedures are bound into the
// callers' slots, and how those slots are emptied before the module goes.
#include <algorithm>
#include <cerrno>

#include "platform/Platform.h"
#include "plugin/QxLibUtils.h"
#include "tools/QxSysTools.h"

namespace nelvo {

TQxDynLibrary::TQxDynLibrary(TQxLibManager& manager, std::string libName,
                             const TPathList& searchPaths)
    : Manager_(manager), LibName_(std::move(libName)) {
    // The load runs in the constructor. A failure leaves Loaded_ false and LoadError_ set, and the
    // object can still be asked for its names and its error.
    Load(searchPaths);
}

TQxDynLibrary::~TQxDynLibrary() {
    // Every slot still remembered is emptied before the module is released, so no caller keeps an
    // address into the freed module.
    Free();
}

std::string TQxDynLibrary::ShortName() const {
    return ExtractFileName(LibName_);
}

void TQxDynLibrary::Load(const TPathList& searchPaths) {
    const std::string name = ShortName();
    if (name.empty()) {
        Manager_.ReportError("Empty library name!");
        LoadError_ = platform::InvalidLibraryName();
        return;
    }
    // A name with a folder part is loaded only from that place; the search folders and the system
    // search are skipped.
    if (!ExtractFilePath(LibName_).empty()) {
        Handle_ = platform::DynamicLibrary::LoadFile(LibName_);
        LoadError_ = platform::LastLibraryError();
    } else {
        bool tried = false;
        // Records why an attempt failed. From the second failure on, MoreTellingError chooses
        // between the error already kept and the new one.
        auto note = [this, &tried] {
            const platform::LibraryError error = platform::LastLibraryError();
            LoadError_ = tried ? platform::MoreTellingError(LoadError_, error) : error;
            tried = true;
        };
        for (const std::string& folder : searchPaths) {
            // Each folder is joined to the bare name with a path delimiter ensured between them.
            Handle_ =
                platform::DynamicLibrary::LoadFile(IncludeTrailingPathDelimiter(folder) + name);
            if (Handle_.IsLoaded()) break;
            note();
        }
        if (!Handle_.IsLoaded()) {
            Handle_ = platform::DynamicLibrary::LoadBySearch(name);
            if (!Handle_.IsLoaded()) note();
        }
    }
    Loaded_ = Handle_.IsLoaded();
    if (Loaded_) {
        FullPath_ = Handle_.FilePath();
        // A success clears any error noted from folders that failed earlier.
        LoadError_ = {};
    }
}

bool TQxDynLibrary::BindProcs(const TProcNames& names, const TProcPoints& points) {
    // Every slot is emptied first, so a name that does not resolve leaves its slot null rather
    // than holding an old address.
    for (void** point : points)
        if (point) *point = nullptr;
    bool all = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
        void* address = ProcAddress(names[i]);
        // A null entry in points gets no write, but its name still counts toward the result.
        if (points[i]) *points[i] = address;
        all = all && address != nullptr;
    }
    // The slots are remembered even when only some names resolved, so those that did are emptied
    // when the library is freed.
    PointsList_.push_back(points);
    return all;
}

void TQxDynLibrary::ForgetPoints(const TProcPoints& points) {
    std::erase(PointsList_, points);
}

bool TQxDynLibrary::Free() {
    for (const TProcPoints& points : PointsList_)
        for (void** point : points)
            if (point) *point = nullptr;
    // The list is cleared before the handle is freed, so a later Free writes to no slot again.
    PointsList_.clear();
    return Handle_.Free();
}

}  // namespace nelvo
