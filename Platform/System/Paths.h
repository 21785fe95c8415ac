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

// Opens a file without following a symbolic link in its last component (O_NOFOLLOW | O_CLOEXEC);
// answers the descriptor or -1 with errno set.
int openNoFollow(const std::string& path, int flags, unsigned mode = 0644);

// The folder part of a path ("/a/b/c.db" -> "/a/b"), "/" for a file in the root folder.
std::string parentFolder(std::string_view path);
// The last path component.
std::string lastPathComponent(std::string_view path);

}  // namespace kvn
