// The file end of the rolling logger: writes formatted lines to <folder>/<baseName>.log and rolls
// the files by size and by age. Runs on the logger's writer thread; every call is serialised.
#pragma once

#include "Platform/Logging/Log.h"

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kvn::logging {

class RollingFileSink final : public spdlog::sinks::sink {
public:
    // Takes ownership of `folderFd`, an open descriptor of the checked log folder; every file is
    // reached through it, so a folder renamed or replaced afterwards is never written.
    RollingFileSink(RollingFileSettings settings, int folderFd);
    ~RollingFileSink() override;
    RollingFileSink(const RollingFileSink&) = delete;
    RollingFileSink& operator=(const RollingFileSink&) = delete;

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

    // Flushes handled so far, and a wait until more than `count` have been handled.
    std::uint64_t flushCount() const;
    bool waitForFlushesAbove(std::uint64_t count, std::chrono::milliseconds timeout) const;

    // <baseName>.log for 0, <baseName>.<index>.log for the older files.
    std::string fileName(std::size_t index) const;

private:
    double now() const;
    bool openCurrent();
    void roll();
    void removeSurplusFiles();
    void writeAll(const char* data, std::size_t size);

    RollingFileSettings settings_;
    int folderFd_;
    int fd_ = -1;
    std::size_t size_ = 0;
    double started_ = 0;
    std::chrono::steady_clock::time_point nextOpenAttempt_{};
    std::unique_ptr<spdlog::formatter> formatter_;
    mutable std::mutex mutex_;
    mutable std::condition_variable flushed_;
    std::uint64_t flushes_ = 0;
};

}  // namespace kvn::logging
