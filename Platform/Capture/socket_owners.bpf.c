// Every packet's owner, from the kernel. Each IPv4 and IPv6 socket carries the process that owns it:
// the process that first uses it (receives or sends on it, or closes it), its traffic held until then
// and handed to the process that made it (for a socket a listener accepted, the listener's owner)
// when nobody has within a second of its first packet; and afterwards whichever process last receives
// or sends on it, however it does (read, recv, recvmsg, io_uring; a socket handed to a child after a
// fork follows the child).
//
// Each packet that passes a socket of this machine, in whatever network namespace, is added to its
// owner's sums, by direction, unless a cgroup program of the socket's cgroup or of one above it has
// dropped it: the programs here are attached to the root, whose programs the kernel runs last. A
// packet that passes no socket (forwarded) counts for nobody either.
//
// Sockets opened before the programs were loaded are given the process that holds them by a walk
// in the kernel over every process's descriptors and every TCP and UDP socket, which changes nothing
// of the socket itself.
//
// An owner is a process: its id as the daemon's pid namespace sees it and the kernel's identity of
// that process (the inode number of its pid's file, which the kernel never hands to another process),
// so that the daemon can tell a process that has gone from a newcomer given the same id. The id is -1
// where that namespace does not see the process or the socket's owner is not known (held by no process
// of that namespace when the programs were loaded, and not used since).
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#define FAMILY_INET 2
#define FAMILY_INET6 10
#define HOLD_NS 1000000000ULL
#define CLOCK_MONOTONIC 1
#define MAX_PID_NS_LEVEL 32

char LICENSE[] SEC("license") = "GPL";

// The daemon's pid namespace, set before loading.
const volatile __u64 pid_namespace_device = 0;
const volatile __u64 pid_namespace_inode = 0;

// Sockets the walk gave an owner (read by the loader once the walk is over).
__u64 sockets_given = 0;

// Keep in step with Owner in KernelOwners.h.
struct owner {
    __s32 pid;
    __u32 unused;
    __u64 process;  // the kernel's identity of the process, 0 when pid is -1
};

// Keep in step with SocketOwner in KernelOwners.cpp.
struct socket_owner {
    struct owner owner;
    __u32 confirmed;  // 0: its maker's or inherited from a listener, no process has used it yet
    __u32 unused;
    __u64 cookie;     // of the socket the entry was made for: an accepted socket's copy differs
    __u64 since;      // when an unconfirmed socket's first packet came (ns), 0 before
};

// What a socket's traffic holds until a process uses it, by socket cookie; its timer hands it to
// `owner` (the socket's maker, or the listener's owner) after HOLD_NS.
struct held_traffic {
    struct bpf_timer timer;
    struct owner owner;
    __u64 bytes[2];
    __u64 packets[2];
};

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);  // memory for the sockets held now only
    __uint(max_entries, 16384);
    __type(key, __u64);
    __type(value, struct held_traffic);
} held SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_CLONE);  // accepted sockets start with the listener's
    __type(key, int);
    __type(value, struct socket_owner);
} socket_owners SEC(".maps");

// Keep in step with OwnerTotals in KernelOwners.h.
struct owner_totals {
    __u64 bytes[2];  // [0] sent, [1] received
    __u64 packets[2];
};

// Running sums per owner, one copy per CPU; the reader takes differences and removes the owners
// that have gone. The size is set at load time from the number of CPUs.
struct {
    __uint(type, BPF_MAP_TYPE_LRU_PERCPU_HASH);
    __uint(max_entries, 4096);
    __type(key, struct owner);
    __type(value, struct owner_totals);
} owner_sums SEC(".maps");

// The identity of a pid where the kernel gives pids files (their inode numbers are never reused);
// 0 on kernels without (the daemon then tells processes by pid alone).
struct pid___with_file {
    __u64 ino;
} __attribute__((preserve_access_index));

static __always_inline __u64 identity_of(struct task_struct *task)
{
    struct pid___with_file *pid = (void *)BPF_CORE_READ(task, group_leader, thread_pid);
    if (!bpf_core_field_exists(pid->ino))
        return 0;
    return BPF_CORE_READ(pid, ino);
}

static __always_inline struct owner current_owner(void)
{
    struct owner owner = {.pid = -1};
    struct bpf_pidns_info ns;
    if (bpf_get_ns_current_pid_tgid(pid_namespace_device, pid_namespace_inode, &ns, sizeof ns))
        return owner;
    owner.pid = (__s32)ns.tgid;
    owner.process = identity_of(bpf_get_current_task_btf());
    return owner;
}

static __always_inline void add(struct owner *owner, int direction, __u64 bytes, __u64 packets)
{
    struct owner_totals *sums = bpf_map_lookup_elem(&owner_sums, owner);
    if (!sums) {
        struct owner_totals zero = {};
        bpf_map_update_elem(&owner_sums, owner, &zero, BPF_NOEXIST);
        sums = bpf_map_lookup_elem(&owner_sums, owner);
        if (!sums)
            return;
    }
    sums->bytes[direction] += bytes;
    sums->packets[direction] += packets;
}

// Hands what an entry of `held` holds to `owner`; the entry is then removed by its caller.
static __always_inline void hand_over(struct held_traffic *traffic, struct owner *owner)
{
    for (int d = 0; d < 2; d++) {
        __u64 bytes = traffic->bytes[d], packets = traffic->packets[d];
        if (!bytes && !packets)
            continue;
        // Atomic, so that a packet counted meanwhile on another CPU is neither lost nor doubled.
        __sync_fetch_and_add(&traffic->bytes[d], -bytes);
        __sync_fetch_and_add(&traffic->packets[d], -packets);
        add(owner, d, bytes, packets);
    }
}

static int held_expired(void *map, __u64 *cookie, struct held_traffic *traffic)
{
    struct owner owner = traffic->owner;
    hand_over(traffic, &owner);
    bpf_map_delete_elem(map, cookie);
    return 0;
}

// Makes `claimant` the socket's owner, handing it what the socket's traffic held.
static __always_inline void confirm(struct socket_owner *owner, struct owner *claimant)
{
    if (owner->owner.pid != claimant->pid || owner->owner.process != claimant->process)
        owner->owner = *claimant;
    if (owner->confirmed)
        return;
    owner->confirmed = 1;
    __u64 cookie = owner->cookie;
    struct held_traffic *traffic = bpf_map_lookup_elem(&held, &cookie);
    if (traffic) {
        hand_over(traffic, claimant);
        bpf_map_delete_elem(&held, &cookie);
    }
}

// Starts holding an accepted socket's traffic; false when it cannot be held.
static __always_inline int hold(__u64 cookie, struct owner *owner)
{
    struct held_traffic fresh = {.owner = *owner};
    if (bpf_map_update_elem(&held, &cookie, &fresh, BPF_NOEXIST))
        return 0;
    struct held_traffic *traffic = bpf_map_lookup_elem(&held, &cookie);
    if (!traffic)
        return 0;
    if (bpf_timer_init(&traffic->timer, &held, CLOCK_MONOTONIC) ||
        bpf_timer_set_callback(&traffic->timer, held_expired) || bpf_timer_start(&traffic->timer, HOLD_NS, 0)) {
        bpf_map_delete_elem(&held, &cookie);
        return 0;
    }
    return 1;
}

// An entry copied from a listener onto a socket it accepted is the accepted socket's own from now on,
// its owner not known until a process uses the socket.
static __always_inline void adopt(struct socket_owner *owner, __u64 cookie)
{
    if (owner->cookie == cookie)
        return;
    owner->cookie = cookie;
    struct owner listener = owner->owner;
    owner->confirmed = !hold(cookie, &listener);
    owner->since = bpf_ktime_get_ns();
}

static __always_inline int inet(struct sock *sk)
{
    __u16 family = sk->__sk_common.skc_family;
    return family == FAMILY_INET || family == FAMILY_INET6;
}

// The process running now uses the socket (receives or sends on it).
static __always_inline void claim(struct sock *sk)
{
    if (!sk || !inet(sk))
        return;
    struct socket_owner *owner = bpf_sk_storage_get(&socket_owners, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!owner)
        return;
    adopt(owner, bpf_get_socket_cookie(sk));
    struct owner current = current_owner();
    confirm(owner, &current);
}

SEC("cgroup/sock_create")
int socket_created(struct bpf_sock *sk)
{
    if (sk->family != FAMILY_INET && sk->family != FAMILY_INET6)
        return 1;
    struct socket_owner *owner = bpf_sk_storage_get(&socket_owners, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (owner) {
        // Its maker's until a process uses it, and its maker's for good when nobody has within a
        // second of its first packet.
        owner->owner = current_owner();
        owner->confirmed = 0;
        owner->since = 0;
        owner->cookie = bpf_get_socket_cookie(sk);
    }
    return 1;
}

// The last descriptor of a socket closed: a process that never used an accepted socket owns it.
SEC("cgroup/sock_release")
int socket_released(struct bpf_sock *sk)
{
    struct socket_owner *owner = bpf_sk_storage_get(&socket_owners, sk, 0, 0);
    if (owner && !owner->confirmed && owner->cookie == bpf_get_socket_cookie(sk)) {
        struct owner current = current_owner();
        confirm(owner, &current);
    }
    return 1;
}

// Every receive from a socket that brought something (read, recv, recvfrom, recvmsg, recvmmsg,
// io_uring's) is reported here once it returns.
SEC("tp_btf/sock_recv_length")
int BPF_PROG(socket_read, struct sock *sk, int length, int flags)
{
    if (length > 0)
        claim(sk);
    return 0;
}

// Whether the process running now is the one using the socket: a UDP datagram is always sent from
// its sender's call; a TCP segment is when the socket is locked by a process (a send, a receive that
// acknowledges, a connect, a close), not when a timer or an arriving acknowledgement sends it.
static __always_inline int sent_by_current(struct bpf_sock *sk)
{
    if (sk->protocol == IPPROTO_UDP)
        return 1;
    struct tcp_sock *tcp = bpf_skc_to_tcp_sock(sk);
    return tcp && tcp->inet_conn.icsk_inet.sk.sk_lock.owned;
}

// Whether a cgroup program that ran before this one for the packet dropped it. The kernel runs the
// programs of a socket's cgroup, then of each cgroup above it, the root's last; these are the root's,
// so every other cgroup's program on the way has given its verdict, which the run's context (the
// running task's) holds.
static __always_inline int dropped_before(void)
{
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    struct bpf_cg_run_ctx *run = (struct bpf_cg_run_ctx *)BPF_CORE_READ(task, bpf_ctx);
    if (!run)
        return 0;
    return BPF_CORE_READ(run, retval) < 0;
}

// Counts a packet the other cgroup programs let through: the IP length of an IPv4 packet and the
// payload length of an IPv6 one (without its fixed 40-byte header), as a capture reads them from the
// packet's own header.
static __always_inline int count(struct __sk_buff *skb, int received)
{
    struct bpf_sock *sk = skb->sk;
    if (!sk)
        return 1;
    sk = bpf_sk_fullsock(sk);
    if (!sk)
        return 1;
    if (dropped_before())
        return 1;
    __u8 version = 0;
    if (bpf_skb_load_bytes(skb, 0, &version, 1))
        return 1;
    __u64 bytes = skb->len;
    if ((version >> 4) == 6)
        bytes = bytes > 40 ? bytes - 40 : 0;

    const int claimed = !received && sent_by_current(sk);
    struct socket_owner *owner =
        bpf_sk_storage_get(&socket_owners, sk, 0, claimed ? BPF_SK_STORAGE_GET_F_CREATE : 0);
    if (!owner) {
        struct owner nobody = {.pid = -1};
        add(&nobody, received, bytes, 1);
        return 1;
    }
    __u64 cookie = bpf_get_socket_cookie(skb);
    adopt(owner, cookie);  // a socket a listener accepted, first seen now
    if (claimed) {
        struct owner current = current_owner();
        confirm(owner, &current);
    } else if (!owner->confirmed) {
        struct owner provisional = owner->owner;
        if (!owner->since) {
            // A socket's first packet before any process used it (a socket a service manager made
            // for the service it starts): held from now until its reader or sender is known.
            owner->since = bpf_ktime_get_ns();
            if (!hold(cookie, &provisional))
                confirm(owner, &provisional);
        } else if (bpf_ktime_get_ns() - owner->since > HOLD_NS) {
            confirm(owner, &provisional);
        }
    }
    if (!owner->confirmed) {
        struct held_traffic *traffic = bpf_map_lookup_elem(&held, &cookie);
        if (traffic) {
            __sync_fetch_and_add(&traffic->bytes[received], bytes);
            __sync_fetch_and_add(&traffic->packets[received], 1);
            return 1;
        }
    }
    struct owner counted = owner->owner;
    add(&counted, received, bytes, 1);
    return 1;
}

SEC("cgroup_skb/egress")
int packet_sent(struct __sk_buff *skb)
{
    return count(skb, 0);
}

SEC("cgroup_skb/ingress")
int packet_received(struct __sk_buff *skb)
{
    return count(skb, 1);
}

// The pid number of `pid` in the namespace at `level`, 0 when it has none there.
static __always_inline __s32 pid_number(struct pid *pid, unsigned int level)
{
    if (!pid || level >= MAX_PID_NS_LEVEL || BPF_CORE_READ(pid, level) < level)
        return 0;
    struct upid upid = {};
    if (bpf_probe_read_kernel(&upid, sizeof upid, &pid->numbers[level]))
        return 0;
    return upid.nr;
}

// The walk that gives sockets opened before the programs were loaded their holders, in two steps
// that only look at each socket, so that nothing of it (its cgroup, class or priority) changes.
// First every descriptor of every process the reader's pid namespace sees (threads sharing their
// group's table are skipped by the kernel): each IPv4 and IPv6 socket's holder, by the socket's inode
// number (where several hold one, the first met: a socket handed to a child after a fork follows the
// child once it uses it), and for each network namespace of those sockets a process in it.
struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, 1 << 18);
    __type(key, __u64);
    __type(value, struct owner);
} holders SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __uint(max_entries, 4096);
    __type(key, __u32);  // the network namespace's inode number
    __type(value, __s32);  // a process holding one of its sockets
} namespaces SEC(".maps");

SEC("iter/task_file")
int find_socket_holders(struct bpf_iter__task_file *ctx)
{
    struct task_struct *task = ctx->task;
    struct file *file = ctx->file;
    if (!task || !file)
        return 0;
    struct socket *sock = bpf_sock_from_file(file);
    if (!sock)
        return 0;
    struct sock *sk = BPF_CORE_READ(sock, sk);
    if (!sk)
        return 0;
    __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
    if (family != FAMILY_INET && family != FAMILY_INET6)
        return 0;
    // The reader is the daemon: the holder's number in the daemon's namespace.
    struct task_struct *reader = bpf_get_current_task_btf();
    unsigned int level = BPF_CORE_READ(reader, thread_pid, level);
    struct owner holder = {.pid = pid_number(BPF_CORE_READ(task, group_leader, thread_pid), level)};
    if (holder.pid <= 0)
        return 0;
    holder.process = identity_of(task);
    __u64 inode = BPF_CORE_READ(file, f_inode, i_ino);
    bpf_map_update_elem(&holders, &inode, &holder, BPF_NOEXIST);
    __u32 network = BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum);
    bpf_map_update_elem(&namespaces, &network, &holder.pid, BPF_NOEXIST);
    return 0;
}

// Then, in each of those network namespaces, every TCP and UDP socket: one that has no owner yet gets
// its holder.
static __always_inline void give_holder(struct sock *sk)
{
    struct socket *sock = BPF_CORE_READ(sk, sk_socket);
    if (!sock)
        return;
    struct socket_alloc *allocated = container_of(sock, struct socket_alloc, socket);
    __u64 inode = BPF_CORE_READ(allocated, vfs_inode.i_ino);
    struct owner *holder = bpf_map_lookup_elem(&holders, &inode);
    if (!holder)
        return;
    if (!bpf_sk_storage_get(&socket_owners, sk, 0, 0)) {  // an owner given meanwhile stays
        struct socket_owner fresh = {.owner = *holder, .confirmed = 1, .cookie = bpf_get_socket_cookie(sk)};
        if (bpf_sk_storage_get(&socket_owners, sk, &fresh, BPF_SK_STORAGE_GET_F_CREATE))
            __sync_fetch_and_add(&sockets_given, 1);
    }
    bpf_map_delete_elem(&holders, &inode);
}

SEC("iter/tcp")
int give_tcp_holders(struct bpf_iter__tcp *ctx)
{
    struct sock_common *common = ctx->sk_common;
    if (!common)
        return 0;
    struct tcp_sock *tcp = bpf_skc_to_tcp_sock(common);  // none for a request or a TIME_WAIT
    if (tcp)
        give_holder((struct sock *)tcp);
    return 0;
}

SEC("iter/udp")
int give_udp_holders(struct bpf_iter__udp *ctx)
{
    struct udp_sock *udp = ctx->udp_sk;
    if (udp)
        give_holder((struct sock *)udp);
    return 0;
}
