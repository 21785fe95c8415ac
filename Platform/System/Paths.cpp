#include "Platform/System/Paths.h"

#include "Platform/System/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kvn {

const std::string& platformRoot()
{
    static const std::string root = [] {
        const char* env = std::getenv("KORVANE_ROOT");
        std::string r = (env && *env) ? env : "/";
        while (r.size() > 1 && r.back() == '/') r.pop_back();
        return r;
    }();
    return root;
}

std::string rootPath(std::string_view systemPath)
{
    const std::string& root = platformRoot();
    if (root == "/") return std::string(systemPath);
    if (systemPath.empty() || systemPath.front() != '/') return root + "/" + std::string(systemPath);
    return root + std::string(systemPath);
}

static bool acceptableFolder(const struct stat& st)
{
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        // A shared folder such as /tmp is safe to pass through only when it is sticky.
        return (st.st_mode & S_ISVTX) != 0;
    }
    return hasTrustedOwnership(st.st_uid, st.st_mode);
}

bool ensureDirectory(const std::string& path, unsigned mode)
{
    if (path.empty() || path.front() != '/') return false;
    std::string current;
    std::size_t pos = 1;
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        if (next > pos) {
            current.append("/").append(path, pos, next - pos);
            struct stat st {};
            if (lstat(current.c_str(), &st) != 0) {
                if (errno != ENOENT) return false;
                if (mkdir(current.c_str(), mode) != 0 && errno != EEXIST) return false;
                if (lstat(current.c_str(), &st) != 0) return false;
            }
            if (S_ISLNK(st.st_mode)) {
                // Links above the platform root (such as /tmp on some systems) are the system's own.
                if (platformRoot() == "/" || current.size() > platformRoot().size()) return false;
                if (stat(current.c_str(), &st) != 0) return false;
            }
            if (!acceptableFolder(st)) return false;
        }
        pos = next + 1;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // The folder we hand out must not be writable by others, sticky or not.
    return hasTrustedOwnership(st.st_uid, st.st_mode);
}

int openFolderNoFollow(const std::string& path, bool create, unsigned mode)
{
    if (path.empty() || path.front() != '/') {
        errno = EINVAL;
        return -1;
    }
    // Links up to the platform root are followed once, here; none below it.
    std::string walked = path;
    const std::string& root = platformRoot();
    if (root != "/" && (path == root || path.starts_with(root + "/"))) {
        char resolved[PATH_MAX];
        if (::realpath(root.c_str(), resolved)) {
            walked = std::string(resolved) + path.substr(root.size());
        } else if (errno != ENOENT) {
            return -1;
        }  // a root still to be made is walked (and made) as it is spelled
    }

    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const auto fail = [&fd](int error) {
        if (fd >= 0) ::close(fd);
        errno = error;
        return -1;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (!acceptableFolder(st)) return fail(EPERM);
    std::size_t pos = 1;
    while (pos < walked.size()) {
        std::size_t next = walked.find('/', pos);
        if (next == std::string::npos) next = walked.size();
        const std::string name = walked.substr(pos, next - pos);
        pos = next + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") return fail(EINVAL);
        int child = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, name.c_str(), mode) != 0 && errno != EEXIST) return fail(errno);
            child = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (child < 0) return fail(errno);
        ::close(fd);
        fd = child;
        if (::fstat(fd, &st) != 0) return fail(errno);
        if (!acceptableFolder(st)) return fail(EPERM);
    }
    // The folder handed out must not be writable by others, sticky or not.
    if (!hasTrustedOwnership(st.st_uid, st.st_mode)) return fail(EPERM);
    // Reopened through its own descriptor for reading (listing), still without a path.
    int folder = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return fail(errno);
    ::close(fd);
    return folder;
}

int openNoFollow(const std::string& path, int flags, unsigned mode)
{
    return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

std::string parentFolder(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string lastPathComponent(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace kvn
