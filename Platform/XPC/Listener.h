// The listening side of a service: binds the service's socket and hands each new connection to
// its delegate.
#pragma once

#include "Platform/XPC/Connection.h"

#include <spdlog/spdlog.h>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

namespace kvn::xpc {

// The socket path of a service: <platform root>/run/korvane/<name>.
std::string serviceSocketPath(const std::string& serviceName);

// Refusals of connections, and other lines that outside processes cause, bounded per user: the first
// line of a user is written as it stands; later ones are counted, and the count is written in one line
// when the period ends. The period starts at one second and doubles (up to an hour) while the user
// goes on being refused; a period without one ends the count, and the next line is written again.
// A flood of refused connections thus writes a handful of lines, however long it lasts.
// The line names the place it is logged from (`where`), as every line does; KVN_LOG_REFUSAL fills it in.
void logRefusal(uid_t uid, const spdlog::source_loc& where, const std::string& line);

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Binds the service's socket. A live service already listening there is an error; a stale
    // socket file is replaced. On failure answers nullptr and says why in `error`.
    static std::shared_ptr<Listener> create(const std::string& serviceName, std::string* error = nullptr);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Asked, on the listener's queue, for every new connection; answering false closes it.
    void setDelegate(std::function<bool(const ConnectionRef&)> shouldAcceptNewConnection);
    // With a requirement, every new connection is looked at (Connection::admitPeer) on a vetting thread
    // before the delegate is asked, and the delegate finds the outcome in Connection::admission(): it is
    // asked on the listener's queue about a peer that passed, and on the thread that refused one about
    // that one (it must then only say no, and may log why). The
    // looks run side by side, so a peer that cannot be looked at holds up no other; one that is not
    // looked at within a few seconds, or whose user's earlier looks are stuck, is refused. The
    // requirement is asked for on the vetting thread, once a connection.
    void setPeerRequirement(std::function<PeerRequirement()> requirement);
    void resume();
    const std::string& socketPath() const;

    struct Impl;

private:
    explicit Listener(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace kvn::xpc

// KVN_LOG_REFUSAL(uid, "format {}", args...): a refusal line of user `uid`, bounded as logRefusal says.
#define KVN_LOG_REFUSAL(uid, ...) \
    ::kvn::xpc::logRefusal((uid), ::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, ::fmt::format(__VA_ARGS__))
