// Logging: informational lines go asynchronously to the process logger, each carrying the source
// file, the function and the line of the call. Until a logger is registered, lines go to standard
// error.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <string>

namespace kvn::logging {

struct RollingFileSettings {
    std::string folder;                     // created when missing
    std::string baseName = "korvane";      // files are <folder>/<baseName>.log, .1.log, ...
    double rollSeconds = 2592000;          // a file is rolled once it is this old...
    std::size_t maxFileBytes = 5242880;    // ...or when it reaches this size
    std::size_t maxFiles = 7;              // files retained, the current one included
};

// Creates the asynchronous rolling file logger.
std::shared_ptr<spdlog::logger> makeRollingFileLogger(const RollingFileSettings& settings);
// Makes `logger` the process logger that KVN_LOG writes to.
void setProcessLogger(std::shared_ptr<spdlog::logger> logger);
spdlog::logger& processLogger();
// Writes out everything queued so far (tests, and just before the process exits).
void flush();

}  // namespace kvn::logging

// KVN_LOG("format {}", args...): one informational line with source file, function and line.
#define KVN_LOG(...) SPDLOG_LOGGER_CALL((&::kvn::logging::processLogger()), ::spdlog::level::info, __VA_ARGS__)
#define KVN_LOG_ERROR(...) SPDLOG_LOGGER_CALL((&::kvn::logging::processLogger()), ::spdlog::level::err, __VA_ARGS__)
