// Log files that no other account can redirect or read: the folder chain is walked one name at a
// time, missing folders are created for the owner only, and the file is opened without following
// a link and only when it is this user's own plain file.
//
// The rule, exactly:
// - a symbolic link on the way to the folder is followed only when it belongs to this user or to
//   root (anyone else's link could point the log at a file of the attacker's choosing);
// - every folder the call creates is created with owner-only access (0700);
// - the folder that holds the file must belong to this user and must not be writable by group or
//   others; a sticky bit does not make it acceptable (it is fine on a folder further up, as /tmp);
// - the file itself must not be a symbolic link, must be a regular file of this user with no
//   other name (hard link); a new file is created with owner-only access (0600).
#pragma once

#include <string>
#include <string_view>

#include "platform/File.h"
#include "platform/Result.h"

namespace nelvo::platform {

struct LogFileError {
    enum class Kind {
        None,
        Folder,   // a folder on the way could not be created or opened
        File,     // the file could not be opened
        Refused,  // the folder or the file is not safe to write; trying again cannot help
    };
    Kind kind = Kind::None;
    std::string folder;  // the folder of the path, as given
    std::string text;    // the system's message, or why it was refused
};

// Opens the file at path for writing under the rule above. Mode::Create creates the file or
// empties it (after the checks, never before), Mode::Append creates it when missing and writes at
// its end, Mode::Write opens an existing file only (and creates no folder). Mode::Read is not a
// writing mode and fails.
TResult<File, LogFileError> OpenLogFile(const std::string& path, File::Mode mode);

// Whether the name holds nothing worth keeping: true when nothing of that name exists, when it is
// not a regular file (the opening refuses those, so they are not skipped silently), when the file
// is empty or holds exactly the given mark. A file that cannot be read counts as having content.
// Never follows a link and never waits on a pipe.
bool IsEmptyLogFile(const std::string& path, std::string_view mark);

}  // namespace nelvo::platform
