/*
 * Runs one shared asio io_context on a thread of its own, created on first use and kept until
 * exit, and hands out connection queue labels numbered from 1.
 */
#include "Platform/XPC/ConnectionInternals.h"

#include <asio/executor_work_guard.hpp>

#include <thread>

namespace kvn::xpc {

namespace {

struct IoRuntime {
    asio::io_context io;
    // Members are built in order, so the thread starts only after io and the guard exist; the
    // guard keeps run() from returning while nothing is queued.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
};

}  // namespace

asio::io_context& ioContext()
{
    static IoRuntime* rt = new IoRuntime;  // kept until exit
    return rt->io;
}

std::string nextConnectionQueueLabel()
{
    static std::atomic<std::uint64_t> counter{0};
    return "com.dunmere.korvane.xpc.connection." + std::to_string(++counter);
}

}  // namespace kvn::xpc
