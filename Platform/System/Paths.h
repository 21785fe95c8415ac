// The platform root and safe file-system access.
//
// Every system path the programs read or write ("/Library/...", "/Applications/...", the service
// socket) is resolved under the platform root, the folder named by KORVANE_ROOT ("/" when unset), so
// that tests and the demo never touch the real system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvn {

// The platform root, read once from KORVANE_ROOT; never ends in '/' except when it is "/" itself.
const std::string& platformRoot();
// `systemPath` (absolute, as the system spells it) resolved under the platform root.
std::string rootPath(std::string_view systemPath);

// Creates `path` and its missing parents with the given mode, owned by the calling user. Answers
// false, creating nothing further, when a component is not a directory, is a symbolic link, or when
// the final folder is writable by group or others or owned by another user (root's own folders are
// accepted for any caller).
bool ensureDirectory(const std::string& path, unsigned mode = 0755);

// Opens the folder at `path` (absolute) for reading and answers its descriptor, or -1 with errno
// set. The path is walked one folder at a time, each opened relative to the one before without
// following a symbolic link (ELOOP or ENOTDIR where one stands), so that what is opened is what was
// checked, whatever is renamed meanwhile. The platform root's own path is resolved first: links
// above it are the system's. Every folder on the way must pass the folder check of ensureDirectory
// (group- or other-writable only when sticky), and the folder opened must have trusted ownership
// (EPERM otherwise). With `create`, missing folders are made with `mode`, owned by the caller.
// Files reached through the answer with openat, O_NOFOLLOW and unlinkat never leave the folder.
int openFolderNoFollow(const std::string& path, bool create, unsigned mode = 0755);

// Opens a file without following a symbolic link in its last component (O_NOFOLLOW | O_CLOEXEC);
// answers the descriptor or -1 with errno set.
int openNoFollow(const std::string& path, int flags, unsigned mode = 0644);

// The folder part of a path ("/a/b/c.db" -> "/a/b"), "/" for a file in the root folder.
std::string parentFolder(std::string_view path);
// The last path component.
std::string lastPathComponent(std::string_view path);

}  // namespace kvn
