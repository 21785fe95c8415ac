// Every packet's owner, from the kernel. Each IPv4 and IPv6 socket carries the process that owns it:
// the one that created it; for a socket a listener accepted, the process that first uses it (sends
// on it, or closes it), its traffic held until then, and the listener's owner when nobody has within
// a second (a timer hands what was held over); and afterwards whichever process last sends on it or asks for a
// datagram's sender (a socket handed to a child after a fork follows the child). Each packet that
// passes a socket of this machine, in whatever network namespace, adds its bytes to its owner's sums,
// by direction; a packet that passes no socket (forwarded) counts for nobody.
//
// Sockets opened before the programs were loaded are given the process that holds them by the
// loader (KernelOwners.cpp), through that process's own descriptor, once the programs count.
//
// Owners are process ids as the daemon's pid namespace sees them; -1 where that namespace does not
// see the process or the socket's owner is not known (held by no process of that namespace when the
// programs were loaded, and not used since).
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#define FAMILY_INET 2
#define FAMILY_INET6 10
#define HOLD_NS 1000000000ULL
#define CLOCK_MONOTONIC 1

char LICENSE[] SEC("license") = "GPL";

// The daemon's pid namespace, set before loading.
const volatile __u64 pid_namespace_device = 0;
const volatile __u64 pid_namespace_inode = 0;

// Keep in step with SocketOwner in KernelOwners.cpp.
struct socket_owner {
    __s32 pid;
    __u32 confirmed;  // 0: inherited from a listener, no process has used the socket yet
    __u64 cookie;     // of the socket the entry was made for: an accepted socket's copy differs
    __u64 since;      // when an inherited entry was found (ns)
};

// What an accepted socket's traffic holds until a process uses it, by socket cookie; its timer
// hands it to the listener's owner when nobody has within HOLD_NS.
struct held_traffic {
    struct bpf_timer timer;
    __s32 pid;  // the listener's owner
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
    __type(key, __s32);
    __type(value, struct owner_totals);
} owner_sums SEC(".maps");

static __always_inline __s32 current_owner(void)
{
    struct bpf_pidns_info ns;
    if (bpf_get_ns_current_pid_tgid(pid_namespace_device, pid_namespace_inode, &ns, sizeof ns))
        return -1;
    return (__s32)ns.tgid;
}

static __always_inline void add(__s32 pid, int direction, __u64 bytes, __u64 packets)
{
    struct owner_totals *sums = bpf_map_lookup_elem(&owner_sums, &pid);
    if (!sums) {
        struct owner_totals zero = {};
        bpf_map_update_elem(&owner_sums, &pid, &zero, BPF_NOEXIST);
        sums = bpf_map_lookup_elem(&owner_sums, &pid);
        if (!sums)
            return;
    }
    sums->bytes[direction] += bytes;
    sums->packets[direction] += packets;
}

// Hands what an entry of `held` holds to `pid`; the entry is then removed by its caller.
static __always_inline void hand_over(struct held_traffic *traffic, __s32 pid)
{
    for (int d = 0; d < 2; d++) {
        __u64 bytes = traffic->bytes[d], packets = traffic->packets[d];
        if (!bytes && !packets)
            continue;
        // Atomic, so that a packet counted meanwhile on another CPU is neither lost nor doubled.
        __sync_fetch_and_add(&traffic->bytes[d], -bytes);
        __sync_fetch_and_add(&traffic->packets[d], -packets);
        add(pid, d, bytes, packets);
    }
}

static int held_expired(void *map, __u64 *cookie, struct held_traffic *traffic)
{
    hand_over(traffic, traffic->pid);
    bpf_map_delete_elem(map, cookie);
    return 0;
}

// Makes `pid` the socket's owner, handing it what the socket's traffic held.
static __always_inline void confirm(struct socket_owner *owner, __s32 pid)
{
    if (owner->pid != pid)
        owner->pid = pid;
    if (owner->confirmed)
        return;
    owner->confirmed = 1;
    __u64 cookie = owner->cookie;
    struct held_traffic *traffic = bpf_map_lookup_elem(&held, &cookie);
    if (traffic) {
        hand_over(traffic, pid);
        bpf_map_delete_elem(&held, &cookie);
    }
}

// Starts holding an accepted socket's traffic; false when it cannot be held.
static __always_inline int hold(__u64 cookie, __s32 pid)
{
    struct held_traffic fresh = {.pid = pid};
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

SEC("cgroup/sock_create")
int socket_created(struct bpf_sock *sk)
{
    if (sk->family != FAMILY_INET && sk->family != FAMILY_INET6)
        return 1;
    struct socket_owner *owner = bpf_sk_storage_get(&socket_owners, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (owner) {
        owner->pid = current_owner();
        owner->confirmed = 1;
        owner->cookie = bpf_get_socket_cookie(sk);
    }
    return 1;
}

// The last descriptor of a socket closed: a process that never sent on an accepted socket owns it.
SEC("cgroup/sock_release")
int socket_released(struct bpf_sock *sk)
{
    struct socket_owner *owner = bpf_sk_storage_get(&socket_owners, sk, 0, 0);
    if (owner && !owner->confirmed && owner->cookie == bpf_get_socket_cookie(sk))
        confirm(owner, current_owner());
    return 1;
}

// A process that receives on a UDP socket with the sender's address asked for.
static __always_inline int claim_address_call(struct bpf_sock_addr *ctx)
{
    struct bpf_sock *sk = ctx->sk;
    if (!sk)
        return 1;
    struct socket_owner *owner = bpf_sk_storage_get(&socket_owners, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (owner)
        confirm(owner, current_owner());
    return 1;
}

SEC("cgroup/recvmsg4")
int datagram_received4(struct bpf_sock_addr *ctx)
{
    return claim_address_call(ctx);
}

SEC("cgroup/recvmsg6")
int datagram_received6(struct bpf_sock_addr *ctx)
{
    return claim_address_call(ctx);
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

// Counts the IP length of an IPv4 packet and the payload length of an IPv6 one (without its fixed
// 40-byte header), as a capture reads them from the packet's own header.
static __always_inline int count(struct __sk_buff *skb, int received)
{
    struct bpf_sock *sk = skb->sk;
    if (!sk)
        return 1;
    sk = bpf_sk_fullsock(sk);
    if (!sk)
        return 1;
    __u8 version = 0;
    if (bpf_skb_load_bytes(skb, 0, &version, 1))
        return 1;
    __u64 bytes = skb->len;
    if ((version >> 4) == 6)
        bytes = bytes > 40 ? bytes - 40 : 0;

    const int claim = !received && sent_by_current(sk);
    struct socket_owner *owner =
        bpf_sk_storage_get(&socket_owners, sk, 0, claim ? BPF_SK_STORAGE_GET_F_CREATE : 0);
    if (!owner) {
        add(-1, received, bytes, 1);
        return 1;
    }
    __u64 cookie = bpf_get_socket_cookie(skb);
    if (owner->cookie != cookie) {
        // A socket a listener accepted (or one first seen now): its owner is not known yet.
        owner->cookie = cookie;
        owner->confirmed = !hold(cookie, owner->pid);
        owner->since = bpf_ktime_get_ns();
    }
    if (claim)
        confirm(owner, current_owner());
    else if (!owner->confirmed && bpf_ktime_get_ns() - owner->since > HOLD_NS)
        confirm(owner, owner->pid);
    if (!owner->confirmed) {
        struct held_traffic *traffic = bpf_map_lookup_elem(&held, &cookie);
        if (traffic) {
            __sync_fetch_and_add(&traffic->bytes[received], bytes);
            __sync_fetch_and_add(&traffic->packets[received], 1);
            return 1;
        }
    }
    add(owner->pid, received, bytes, 1);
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
