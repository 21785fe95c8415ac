// File-system checks and copies that the programs need, each written once: what is at a path
// (without following a link), the one ownership rule for files and folders we trust, reading a
// trusted file, copying without following links, and the running program's own path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvn {

// The rule for a file or folder whose contents we act on: owned by root or by the effective user,
// and writable by neither group nor others. `mode` holds the permission bits as the system gives
// them.
bool hasTrustedOwnership(std::uint32_t ownerUid, std::uint32_t mode);

enum class FileKind { Missing, Regular, Directory, Link, Other, Unreadable };

// What is at `path` itself: a symbolic link is reported as a link, never followed.
struct FileStatus {
    FileKind kind = FileKind::Missing;
    std::uint64_t linkCount = 0;
    std::uint64_t size = 0;
};
FileStatus fileStatus(const std::string& path);
// The names in a folder (without "." and ".."), sorted; empty when it cannot be read.
std::vector<std::string> folderEntries(const std::string& folder);

// The identity (device, inode) of the folder that `path` leads to, links followed; nullopt when it
// is not a folder. Lets a walk open each folder once, however many links lead to it.
using FolderIdentity = std::pair<std::uint64_t, std::uint64_t>;
std::optional<FolderIdentity> folderIdentity(const std::string& path);

// Whether anything is at `path`, a dangling link included.
inline bool pathExists(const std::string& path)
{
    FileKind kind = fileStatus(path).kind;
    return kind != FileKind::Missing && kind != FileKind::Unreadable;
}

// Whether `path` leads to something, links followed (a dangling link leads nowhere).
bool pathLeadsSomewhere(const std::string& path);

// Removes the file (or link) at `path`; true when it is gone afterwards.
bool removeFile(const std::string& path);

// Whether the calling user may run the file at `path`; when not, `why` says what the system said.
bool isExecutableFile(const std::string& path, std::string* why = nullptr);

enum class TrustedFileResult { Read, Missing, Untrusted, OutOfDescriptors };
// Reads the whole file at `path` into `contents` when it is a trusted file: a regular file (not a
// link), with trusted ownership, of 1 to `maxBytes` bytes, read in full. Missing: nothing is there.
// OutOfDescriptors: the process has no descriptor left to open it with. The file is opened without
// waiting, so a FIFO or a device refuses at once instead of blocking the caller.
TrustedFileResult readTrustedFile(const std::string& path, std::size_t maxBytes, std::string& contents);

// Copies `from` to a new file `to` (mode 0644), following a link at neither end; false when `to`
// exists or anything fails.
bool copyFileNoFollow(const std::string& from, const std::string& to);

// Writes `bytes` to a new file `path` (mode 0644) without following a link; false when `path` exists
// or anything fails.
bool writeNewFileNoFollow(const std::string& path, std::string_view bytes);

// Where a file of our own is to live: its folder is created when missing and must pass the folder
// check of ensureDirectory; links in the folder's path are resolved, and what is already at the
// file's place must be a regular file with a single link. Answers the resolved path of the file, or
// nullopt when it cannot be used safely.
std::optional<std::string> safeFileInOwnFolder(const std::string& path);

// Whether a new file can be made in `folder` (created first when missing, mode 755): empty when it can,
// otherwise why not (a read-only mount, a folder refused to the caller).
std::string whyFolderNotWritable(const std::string& folder);

// Takes an exclusive lock on the file at `path` (created when missing, mode 600, its folder too),
// held until the answered descriptor is closed. When another process holds it, `waiting` is called
// once and the lock is waited for. -1 with `error` saying why when it cannot be taken.
int takeExclusiveLock(const std::string& path, const std::function<void()>& waiting, std::string* error = nullptr);

// The absolute path of the running program's executable; empty when it cannot be read.
std::string currentExecutablePath();

}  // namespace kvn
