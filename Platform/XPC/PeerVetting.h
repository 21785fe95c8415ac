// Looking at peer processes without waiting on them. Reading another process's files can wait for as
// long as that process holds a lock of its own: one stuck starting a program, whose close-on-exec file
// lies on a FUSE or NFS server that no longer answers, holds its exec lock for as long as the server
// keeps it, and a thread that reads its memory map meanwhile waits with it, beyond any cancelling.
// So every such look runs on a vetting thread of its own, never on the listener's, the I/O or a
// connection's queue; those who asked wait for it at most until a deadline, after which the peer
// counts as refused. A thread that stays stuck costs its user: each user has at most kPerUser looks
// running at once, and once all of them have overrun their deadline (or one of the same process has),
// that user's (or process's) further connections are refused at once, without a look.
// Not for use outside Platform/XPC.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kvn::xpc {

class PeerVetting {
public:
    using Clock = std::chrono::steady_clock;
    // How long one look may take, from the moment the connection was accepted.
    static constexpr std::chrono::milliseconds kDeadline{3000};
    static constexpr int kPerUser = 4;     // looks of one user running at once
    static constexpr int kMaxThreads = 64;  // vetting threads, stuck ones included

    static PeerVetting& shared();

    // Queues `look` for process `pid` of user `uid`, to run on a vetting thread unless `deadline` has
    // passed by its turn (whoever waits for it stops waiting then). Users take turns: one user's many
    // connections never keep another's waiting. Answers "" when queued, else why the process is
    // refused at once (its or its user's earlier looks are stuck).
    std::string submit(pid_t pid, uid_t uid, Clock::time_point deadline, std::function<void()> look);

    // Looks running now, and how many threads there are (tests).
    int running() const;
    int threads() const;

    struct State;

private:
    PeerVetting();
    State* state_;
};

}  // namespace kvn::xpc
