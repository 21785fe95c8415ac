// The daemon's service, in-process: a listener on the service socket under the test's platform root
// that admits the named executables (this test program by default), and client connections to it.
#pragma once

#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Foundation/Value.h"
#include "Platform/System/Paths.h"
#include "Platform/XPC/Listener.h"
#include "Shared/Protocol/KVNProtocols.h"
#include "Targets/Daemon/KVNXPCServer.h"

#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvn::test {

class InProcessService {
public:
    // The path of the running test program.
    static std::string selfExecutable()
    {
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        return std::string(buf, n > 0 ? std::size_t(n) : 0);
    }

    // Writes the client requirement and opens the service; answers why it could not, or "".
    std::string start(const std::vector<std::string>& executables = {selfExecutable()})
    {
        std::string folder = kvn::rootPath("/Library/Application Support/Korvane Helper");
        if (!kvn::ensureDirectory(folder)) return folder + ": unusable folder";
        kvn::Value list = kvn::Value::array();
        for (const auto& e : executables) list.append(e);
        auto bytes = kvn::encodePlist(kvn::Value::dictionary({{"Executables", list}}), kvn::PlistFormat::Xml);
        std::ofstream(folder + "/ClientRequirement.plist", std::ios::trunc) << *bytes;

        std::string error;
        listener_ = xpc::Listener::create(kDaemonServiceName, &error);
        if (!listener_) return error;
        listener_->setPeerRequirement(&daemon::KVNXPCServer::clientRequirement);
        listener_->setDelegate([](const xpc::ConnectionRef& c) {
            return daemon::KVNXPCServer::sharedXPCServer().listenerShouldAcceptNewConnection(c);
        });
        listener_->resume();
        return {};
    }

    // Closes every client and waits until the server has let go of them.
    void stop()
    {
        for (auto& c : clients_) c->invalidate();
        clients_.clear();
        dispatch::runMainUntil([] { return daemon::KVNXPCServer::sharedXPCServer().connections().empty(); }, 3.0);
        listener_.reset();
    }

    // A client connection, resumed; `onClose` runs when the connection ends.
    xpc::ConnectionRef connectClient(std::function<void()> onClose = {})
    {
        auto c = xpc::Connection::connect(xpc::serviceSocketPath(kDaemonServiceName));
        if (!c) return nullptr;
        c->setRemoteInterface(&DaemonProtocol());
        c->setExportedInterface(&ClientProtocol());
        c->setExportedObject([](xpc::IncomingCall&) {});
        if (onClose) c->setInvalidationHandler(std::move(onClose));
        c->resume();
        clients_.push_back(c);
        return c;
    }

private:
    std::shared_ptr<xpc::Listener> listener_;
    std::vector<xpc::ConnectionRef> clients_;
};

}  // namespace kvn::test
