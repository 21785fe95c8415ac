/*
 * Wraps POSIX file calls for the rest of the program: listing folders, classifying paths, reading
 * a file only when its ownership and mode pass `hasTrustedOwnership`, creating and copying files
 * through `openNoFollow`, explaining why a folder cannot be used, taking an `flock` lock and
 * reading the running executable's path. Every read and write loop retries on EINTR. The
 * `Descriptor` guard closes file descriptors on every early return, so failures need no cleanup
 * code.
 */
#include "Platform/System/Files.h"

#include "Platform/System/Paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kvn {

// Owner must be root or the effective user, and neither group nor others may write: uid 0 with
// mode 0644 passes, while mode 0664 fails.
bool hasTrustedOwnership(std::uint32_t ownerUid, std::uint32_t mode)
{
    return (ownerUid == 0 || ownerUid == ::geteuid()) && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder that cannot be opened gives an empty list, the same as an empty folder; the names are
// sorted so callers see a stable order.
std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<FolderIdentity> folderIdentity(const std::string& path)
{
    struct stat st {};
    // Uses `stat`, so a link to a folder gives the target's device and inode.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderIdentity{st.st_dev, st.st_ino};
}

FileStatus fileStatus(const std::string& path)
{
    struct stat st {};
    // ENOTDIR means some component is not a folder, so the path cannot exist and counts as
    // Missing; any other failure is Unreadable. `lstat` reports a link itself as Link.
    if (::lstat(path.c_str(), &st) != 0) return {errno == ENOENT || errno == ENOTDIR ? FileKind::Missing : FileKind::Unreadable};
    FileStatus status;
    status.kind = S_ISREG(st.st_mode) ? FileKind::Regular
        : S_ISDIR(st.st_mode)         ? FileKind::Directory
        : S_ISLNK(st.st_mode)         ? FileKind::Link
                                      : FileKind::Other;
    status.linkCount = st.st_nlink;
    status.size = static_cast<std::uint64_t>(st.st_size);
    return status;
}

bool pathLeadsSomewhere(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

bool removeFile(const std::string& path)
{
    // A file already gone counts as removed, so repeating the call still succeeds.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool isExecutableFile(const std::string& path, std::string* why)
{
    if (::access(path.c_str(), X_OK) == 0) return true;
    if (why) *why = std::strerror(errno);
    return false;
}

namespace {

// Closes on scope exit; a negative fd is ignored, so a failed open needs no special case.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

TrustedFileResult readTrustedFile(const std::string& path, std::size_t maxBytes, std::string& contents)
{
    contents.clear();
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; `fstat` then checks the very
    // object that is read.
    Descriptor file{openNoFollow(path, O_RDONLY | O_NONBLOCK)};
    if (file.fd < 0) {
        if (errno == ENOENT) return TrustedFileResult::Missing;
        if (errno == EMFILE || errno == ENFILE) return TrustedFileResult::OutOfDescriptors;
        return TrustedFileResult::Untrusted;
    }
    struct stat st {};
    // An empty file, or one above `maxBytes`, is refused like an untrusted one.
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || !hasTrustedOwnership(st.st_uid, st.st_mode) ||
        st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        return TrustedFileResult::Untrusted;
    }
    // Only `st_size` bytes are read; a file that shrinks meanwhile ends short and is refused
    // below.
    contents.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::read(file.fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done != contents.size()) {
        contents.clear();
        return TrustedFileResult::Untrusted;
    }
    return TrustedFileResult::Read;
}

bool writeNewFileNoFollow(const std::string& path, std::string_view bytes)
{
    // O_EXCL fails if anything already has this name, a link included.
    int fd = openNoFollow(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool written = true;
    while (written && !bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write is taken as failure, so the loop cannot spin forever.
        written = n > 0;
        if (written) bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // The result of `close` counts, since write errors can surface only there.
    return ::close(fd) == 0 && written;
}

bool copyFileNoFollow(const std::string& from, const std::string& to)
{
    Descriptor in{openNoFollow(from, O_RDONLY)};
    if (in.fd < 0) return false;
    // The destination must not exist yet.
    Descriptor out{openNoFollow(to, O_WRONLY | O_CREAT | O_EXCL, 0644)};
    if (out.fd < 0) return false;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
        }
    }
    // Closed by hand so its result is returned; fd is set to -1 first so the guard does not close
    // it again.
    int fd = out.fd;
    out.fd = -1;
    return ::close(fd) == 0;
}

std::optional<std::string> safeFileInOwnFolder(const std::string& path)
{
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string folder = parentFolder(path);
    if (!ensureDirectory(folder)) return std::nullopt;
    // Links above the platform root are the system's own; resolving them leaves only the file
    // itself to be opened without following links.
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    // When the folder resolves to "/", this gives "/name" rather than "//name".
    std::string file = std::string(resolved) + (std::string_view(resolved) == "/" ? "" : "/") + lastPathComponent(path);
    std::free(resolved);
    FileStatus status = fileStatus(file);
    if (status.kind == FileKind::Missing) return file;
    // An existing entry passes only as a regular file with exactly one link.
    if (status.kind != FileKind::Regular || status.linkCount != 1) return std::nullopt;
    return file;
}

namespace {

// Why ensureDirectory refused `path`: the first folder on the way that it would not use, and why. Its
// refusals of a folder it does not trust set no errno; a failed call does.
std::string whyFolderUnusable(const std::string& path, int error)
{
    // Walks the components one by one: "/a/b" checks "/a" and then "/a/b". Empty components from
    // doubled slashes are skipped because `next == pos`.
    std::string current;
    std::size_t pos = 1;
    while (!path.empty() && path.front() == '/' && pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        if (next > pos) {
            current.append("/").append(path, pos, next - pos);
            struct stat st {};
            // Stops at the first component that cannot be read, and the message falls back to
            // `error`, or to EACCES when no errno was set.
            if (::lstat(current.c_str(), &st) != 0) break;
            // Links in paths no longer than `platformRoot()` are allowed and followed by `stat`;
            // deeper links are refused.
            const bool above = platformRoot() != "/" && current.size() <= platformRoot().size();
            if (S_ISLNK(st.st_mode) && !above) return current + " is a symbolic link";
            if (S_ISLNK(st.st_mode) && ::stat(current.c_str(), &st) != 0) break;
            if (!S_ISDIR(st.st_mode)) return current + " is not a folder";
            const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
            const bool last = next == path.size();
            // A shared folder is accepted only on the way and only with the sticky bit set; the
            // final folder must not be shared at all.
            if (shared && (last || !(st.st_mode & S_ISVTX))) return current + " is writable by group or others";
            if (!shared && !hasTrustedOwnership(st.st_uid, st.st_mode)) {
                return current + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
            }
        }
        pos = next + 1;
    }
    return std::strerror(error != 0 ? error : EACCES);
}

}  // namespace

std::string whyFolderNotWritable(const std::string& folder)
{
    // Cleared so that `whyFolderUnusable` can tell a refusal (errno still 0) from a failed call.
    errno = 0;
    if (!ensureDirectory(folder, 0755)) return "cannot use the folder " + folder + ": " + whyFolderUnusable(folder, errno);
    // The pid in the name keeps probes from separate processes apart. An empty answer means the
    // folder is writable.
    std::string probe = folder + "/.probe-" + std::to_string(::getpid());
    int fd = openNoFollow(probe, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return "cannot write in " + folder + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
}

int takeExclusiveLock(const std::string& path, const std::function<void()>& waiting, std::string* error)
{
    errno = 0;
    if (!ensureDirectory(parentFolder(path), 0755)) {
        if (error) *error = "cannot use the folder " + parentFolder(path) + ": " + whyFolderUnusable(parentFolder(path), errno);
        return -1;
    }
    // O_CLOEXEC keeps the lock out of programs this process executes; the lock lasts as long as
    // the returned fd stays open.
    int fd = openNoFollow(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    // The non-blocking try comes first so `waiting` can announce the wait before the call blocks.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EWOULDBLOCK) {
        if (waiting) waiting();
        int r;
        while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {}
        if (r == 0) return fd;
    }
    if (error) *error = "cannot lock " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
}

std::string currentExecutablePath()
{
    char buffer[PATH_MAX];
    // `readlink` adds no terminator, so the string is built from `n`; an unreadable or relative
    // result gives an empty string.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0 || buffer[0] != '/') return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace kvn
