// One call to a service, made synchronously and within a deadline, to learn whether the process behind
// the service serves it: used by whoever starts a daemon and must know it works before relying on it.
#pragma once

#include <functional>
#include <string>

namespace kvn::xpc {

struct ProbeOutcome {
    enum class Kind {
        Answered,  // a reply to the call came back
        Refused,   // the service took the connection and closed it unanswered (its admission refused us)
        NoAnswer,  // nothing within the deadline, or the process ended (see `why`)
    };
    Kind kind = Kind::NoAnswer;
    std::string why;  // for NoAnswer: what was last seen ("no socket", "connection refused", ...)
};

// Connects to the socket at `socketPath` (retrying while it is missing or not yet listening), sends the
// call `selector` with no arguments, and waits for its reply. Gives up after `milliseconds`, or as soon
// as `gone`, asked every 20 ms, says the serving process has ended.
ProbeOutcome probeService(const std::string& socketPath, const std::string& selector, int milliseconds,
    const std::function<bool()>& gone);

}  // namespace kvn::xpc
