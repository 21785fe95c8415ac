// The listening side of a service: binds the service's socket and hands each new connection to
// its delegate.
#pragma once

#include "Platform/XPC/Connection.h"

#include <functional>
#include <memory>
#include <string>

namespace kvn::xpc {

// The socket path of a service: <platform root>/run/korvane/<name>.
std::string serviceSocketPath(const std::string& serviceName);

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
    void resume();
    const std::string& socketPath() const;

    struct Impl;

private:
    explicit Listener(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace kvn::xpc
