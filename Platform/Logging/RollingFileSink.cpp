#include "Platform/Logging/RollingFileSink.h"

#include <spdlog/pattern_formatter.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace kvn::logging {

namespace {

// A file that cannot be opened is tried again at most this often, not on every line.
constexpr auto kReopenInterval = std::chrono::seconds(1);

double systemNow()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double toSeconds(const struct statx_timestamp& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

RollingFileSink::RollingFileSink(RollingFileSettings settings, int folderFd)
    : settings_(std::move(settings)), folderFd_(folderFd),
      formatter_(std::make_unique<spdlog::pattern_formatter>())
{
    if (settings_.maxFiles == 0) settings_.maxFiles = 1;
    removeSurplusFiles();
    openCurrent();
}

RollingFileSink::~RollingFileSink()
{
    if (fd_ >= 0) ::close(fd_);
    if (folderFd_ >= 0) ::close(folderFd_);
}

std::string RollingFileSink::fileName(std::size_t index) const
{
    if (index == 0) return settings_.baseName + ".log";
    return settings_.baseName + "." + std::to_string(index) + ".log";
}

double RollingFileSink::now() const
{
    return settings_.clock ? settings_.clock() : systemNow();
}

bool RollingFileSink::openCurrent()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::string name = fileName(0);
    // O_NONBLOCK keeps a FIFO planted under the file's name from hanging the writer; it does
    // nothing for a regular file.
    int fd = ::openat(folderFd_, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
        0644);
    if (fd < 0) {
        nextOpenAttempt_ = std::chrono::steady_clock::now() + kReopenInterval;
        return false;
    }
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_BTIME | STATX_MTIME, &stx) != 0 ||
        !S_ISREG(stx.stx_mode)) {
        ::close(fd);
        nextOpenAttempt_ = std::chrono::steady_clock::now() + kReopenInterval;
        return false;
    }
    fd_ = fd;
    size_ = static_cast<std::size_t>(stx.stx_size);
    if (size_ == 0) {
        started_ = now();
    } else {
        started_ = (stx.stx_mask & STATX_BTIME) ? toSeconds(stx.stx_btime) : toSeconds(stx.stx_mtime);
    }
    return true;
}

void RollingFileSink::roll()
{
    // <base>.<max-1>.log goes; every other file moves one place older; the current file becomes .1.
    std::size_t last = settings_.maxFiles - 1;
    ::unlinkat(folderFd_, fileName(last).c_str(), 0);
    for (std::size_t i = last; i-- > 0;) {
        ::renameat(folderFd_, fileName(i).c_str(), folderFd_, fileName(i + 1).c_str());
    }
    openCurrent();
}

void RollingFileSink::removeSurplusFiles()
{
    // Older files beyond the retained count, left by a run with a larger count.
    int fd = ::dup(folderFd_);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    ::rewinddir(dir);
    const std::string prefix = settings_.baseName + ".";
    constexpr std::string_view suffix = ".log";
    while (struct dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
            name.substr(name.size() - suffix.size()) != suffix) {
            continue;
        }
        std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        std::size_t index = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '0') continue;
        if (index >= settings_.maxFiles) ::unlinkat(folderFd_, entry->d_name, 0);
    }
    ::closedir(dir);
}

void RollingFileSink::writeAll(const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a full disk or a vanished file loses the line, never the process
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        size_ += static_cast<std::size_t>(n);
    }
}

void RollingFileSink::log(const spdlog::details::log_msg& msg)
{
    spdlog::memory_buf_t formatted;
    std::lock_guard lock(mutex_);
    formatter_->format(msg, formatted);
    std::size_t length = formatted.size();
    const std::size_t limit = settings_.maxFileBytes;
    bool cut = false;
    if (limit > 0 && length > limit) {
        // Cut at a character boundary and keep the line ending.
        length = limit > 1 ? limit - 1 : 0;
        while (length > 0 && (static_cast<unsigned char>(formatted[length]) & 0xC0) == 0x80) --length;
        cut = true;
    }

    if (fd_ < 0) {
        if (std::chrono::steady_clock::now() < nextOpenAttempt_ || !openCurrent()) return;
    }
    double t = now();
    if (size_ == 0) {
        started_ = t;  // an empty file is as good as a new one
    } else if ((limit > 0 && size_ + length + (cut ? 1 : 0) > limit) ||
               (settings_.rollSeconds > 0 && t - started_ >= settings_.rollSeconds)) {
        roll();
        if (fd_ < 0) return;
        started_ = t;
    }
    writeAll(formatted.data(), length);
    if (cut) writeAll("\n", 1);
}

void RollingFileSink::flush()
{
    // Lines are written straight to the file; a flush only marks that everything before it is.
    {
        std::lock_guard lock(mutex_);
        ++flushes_;
    }
    flushed_.notify_all();
}

void RollingFileSink::set_pattern(const std::string& pattern)
{
    std::lock_guard lock(mutex_);
    formatter_ = std::make_unique<spdlog::pattern_formatter>(pattern);
}

void RollingFileSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter)
{
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
}

std::uint64_t RollingFileSink::flushCount() const
{
    std::lock_guard lock(mutex_);
    return flushes_;
}

bool RollingFileSink::waitForFlushesAbove(std::uint64_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return flushed_.wait_for(lock, timeout, [&] { return flushes_ > count; });
}

}  // namespace kvn::logging
