#include "Platform/Logging/Log.h"

#include "Platform/Logging/RollingFileSink.h"
#include "Platform/System/Files.h"
#include "Platform/System/Paths.h"

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace kvn::logging {

namespace {

constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%e [%l] [%t] %s:%# %!: %v";
// Lines waiting for the writer thread; beyond this the oldest waiting line is dropped.
constexpr std::size_t kQueuedLines = 1024;
constexpr auto kFlushTimeout = std::chrono::seconds(3);

// One writer thread serves every rolling logger of the process. It lives until exit, when its
// destruction writes out what is still queued.
std::shared_ptr<spdlog::details::thread_pool> writerPool()
{
    static auto pool = std::make_shared<spdlog::details::thread_pool>(kQueuedLines, 1,
        [] { pthread_setname_np(pthread_self(), "korvane-log"); });
    return pool;
}

std::shared_ptr<spdlog::logger> makeStandardErrorLogger()
{
    auto logger = std::make_shared<spdlog::logger>("korvane", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern(kPattern);
    logger->set_level(spdlog::level::info);
    return logger;
}

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::logger> standardError = makeStandardErrorLogger();
    std::shared_ptr<spdlog::logger> current;
    std::vector<std::shared_ptr<spdlog::logger>> retired;
    std::atomic<spdlog::logger*> active{standardError.get()};
    std::mutex flushMutex;  // one drain at a time, so each waits for its own flush
};

Registry& registry()
{
    // Never destroyed: log calls stay valid while the process exits.
    static Registry* r = new Registry;
    return *r;
}

// Opens the log folder, creating it when missing, and checks that only we can change it: no link
// on its path is followed, so nothing is ever written in a folder that someone else's link leads to.
int openLogFolder(const std::string& folder)
{
    int fd = kvn::openFolderNoFollow(folder, true, 0755);
    if (fd < 0) {
        std::fprintf(stderr, "Log folder %s cannot be created or is not safe to use: %s\n",
            escaped(folder).c_str(), std::strerror(errno));
        return -1;
    }
    return fd;
}

RollingFileSink* rollingSinkOf(const spdlog::logger& logger)
{
    for (const auto& sink : logger.sinks()) {
        if (auto* rolling = dynamic_cast<RollingFileSink*>(sink.get())) return rolling;
    }
    return nullptr;
}

// The length of the well-formed UTF-8 sequence at the start of `text` and its code point; 0 when
// the first byte does not start one (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decodeUtf8(std::string_view text, char32_t& point)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, point = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, point = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, point = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        point = (point << 6) | (byte(i) & 0x3F);
    }
    if (point < min || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string escaped(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '\\') out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
            }
            ++i;
            continue;
        }
        char32_t point = 0;
        const std::size_t length = decodeUtf8(text.substr(i), point);
        if (length == 0) {
            out += {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
            ++i;
        } else if (point <= 0x9F || point == 0x2028 || point == 0x2029) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(point >> shift) & 0xF];
            i += length;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::shared_ptr<spdlog::logger> makeRollingFileLogger(const RollingFileSettings& settings)
{
    int folderFd = openLogFolder(settings.folder);
    if (folderFd < 0) return nullptr;
    auto sink = std::make_shared<RollingFileSink>(settings, folderFd);
    auto logger = std::make_shared<spdlog::async_logger>("korvane", std::move(sink), writerPool(),
        spdlog::async_overflow_policy::overrun_oldest);
    logger->set_pattern(kPattern);
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::off);
    return logger;
}

void setProcessLogger(std::shared_ptr<spdlog::logger> logger)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (logger == r.current) return;
    if (r.current) r.retired.push_back(std::move(r.current));
    r.current = std::move(logger);
    r.active.store(r.current ? r.current.get() : r.standardError.get(), std::memory_order_release);
}

spdlog::logger& processLogger()
{
    return *registry().active.load(std::memory_order_acquire);
}

void flush()
{
    Registry& r = registry();
    std::shared_ptr<spdlog::logger> logger;
    {
        std::lock_guard lock(r.mutex);
        logger = r.current ? r.current : r.standardError;
    }
    flush(logger);
}

void flush(const std::shared_ptr<spdlog::logger>& logger)
{
    if (!logger) return;
    RollingFileSink* sink = rollingSinkOf(*logger);
    if (!sink) {
        logger->flush();
        return;
    }
    // The writer thread handles the queue in order: once it has done our flush, every line queued
    // before it is in the file.
    std::lock_guard lock(registry().flushMutex);
    std::uint64_t before = sink->flushCount();
    logger->flush();
    sink->waitForFlushesAbove(before, kFlushTimeout);
}

}  // namespace kvn::logging
