// Logging: informational lines go asynchronously to the process logger, each carrying the source
// file, the function and the line of the call. Until a logger is registered, lines go to standard
// error.
//
// The rolling file logger writes <folder>/<baseName>.log; when that file is full or too old it
// becomes <baseName>.1.log, the one before becomes <baseName>.2.log, and so on; the oldest beyond
// `maxFiles` is deleted. Other files in the folder are never touched. A line reads
//   2024-05-01 12:00:00.123 [info] [1234] KorvaneDaemon.cpp:88 init: Daemon started
// (local time, level, thread id, source file, line, function, message).
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kvn::logging {

// Text that a client, a device or a file handed the process, made fit for one log line: control
// characters (C0, DEL and C1), the line and paragraph separators, bytes that are not UTF-8 and the
// backslash itself become escapes (\n, \x1b, \u0085, \\), so such text can neither
// start a line of its own nor be mistaken for an escape. Everything else is kept as it stands.
std::string escaped(std::string_view text);

struct RollingFileSettings {
    std::string folder;                     // created when missing (mode 0755)
    std::string baseName = "korvane";      // files are <folder>/<baseName>.log, .1.log, ...
    double rollSeconds = 2592000;          // a file is rolled once it is this old (0: never)...
    std::size_t maxFileBytes = 5242880;    // ...or before it would grow past this size (0: no limit)
    std::size_t maxFiles = 7;              // files retained, the current one included (at least 1)
    // Seconds since 1970 for the age of the files; empty means the system clock. The age of the
    // current file counts from its creation. A file found at start-up takes its creation time from
    // the file system (its birth time where the file system records one, else its last
    // modification), so a restart does not make an old file young again.
    std::function<double()> clock;
};

// Creates the asynchronous rolling file logger (informational level). Answers nullptr, after one
// line on standard error, when the folder cannot be created or opened, is a symbolic link, is
// writable by group or others, or is owned by another user. Log files are opened without
// following symbolic links; a line longer than `maxFileBytes` is cut to fit. Calls never wait for
// the disk: lines queue for a writer thread, and when the queue is full the oldest queued line is
// dropped.
std::shared_ptr<spdlog::logger> makeRollingFileLogger(const RollingFileSettings& settings);
// Makes `logger` the process logger that KVN_LOG writes to; nullptr goes back to standard error.
// A replaced logger is kept until exit, since another thread may be writing through it.
void setProcessLogger(std::shared_ptr<spdlog::logger> logger);
spdlog::logger& processLogger();
// Writes out everything queued so far (tests, and just before the process exits); waits at most
// a few seconds for the writer thread.
void flush();
void flush(const std::shared_ptr<spdlog::logger>& logger);

}  // namespace kvn::logging

// KVN_LOG("format {}", args...): one informational line with source file, function and line.
#define KVN_LOG(...) SPDLOG_LOGGER_CALL((&::kvn::logging::processLogger()), ::spdlog::level::info, __VA_ARGS__)
#define KVN_LOG_ERROR(...) SPDLOG_LOGGER_CALL((&::kvn::logging::processLogger()), ::spdlog::level::err, __VA_ARGS__)
