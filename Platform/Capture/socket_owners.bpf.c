// Every packet's owner, from the kernel. Each IPv4 and IPv6 socket carries the process that owns it:
// the one that created it, handed on to the sockets a listener accepts, and moved to whichever
// process last sends on it, or receives on it where the kernel asks us (a socket handed to a child
// after a fork follows the child).
// Each packet that passes a socket of this machine, in whatever network namespace, adds its bytes to
// its owner's sums, by direction; a packet that passes no socket (forwarded) counts for nobody.
//
// Owners are process ids as the daemon's pid namespace sees them; -1 where that namespace does not
// see the process or the socket's owner is not known (made before the programs were loaded and not
// used since).
#include "vmlinux.h"

#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#define FAMILY_INET 2
#define FAMILY_INET6 10

char LICENSE[] SEC("license") = "GPL";

// The daemon's pid namespace, set before loading.
const volatile __u64 pid_namespace_device = 0;
const volatile __u64 pid_namespace_inode = 0;

struct socket_owner {
    __s32 pid;
};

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

SEC("cgroup/sock_create")
int socket_created(struct bpf_sock *sk)
{
    if (sk->family != FAMILY_INET && sk->family != FAMILY_INET6)
        return 1;
    struct socket_owner *owner = bpf_sk_storage_get(&socket_owners, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (owner)
        owner->pid = current_owner();
    return 1;
}

// A process that receives on a UDP socket with the sender's address asked for.
static __always_inline int claim_address_call(struct bpf_sock_addr *ctx)
{
    struct bpf_sock *sk = ctx->sk;
    if (!sk)
        return 1;
    struct socket_owner *owner = bpf_sk_storage_get(&socket_owners, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (owner) {
        __s32 pid = current_owner();
        if (owner->pid != pid)
            owner->pid = pid;
    }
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
    __s32 pid = -1;
    struct socket_owner *owner;
    if (!received && sent_by_current(sk)) {
        owner = bpf_sk_storage_get(&socket_owners, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
        if (owner) {
            pid = current_owner();
            if (owner->pid != pid)
                owner->pid = pid;
        }
    } else {
        owner = bpf_sk_storage_get(&socket_owners, sk, 0, 0);
        if (owner)
            pid = owner->pid;
    }

    __u8 version = 0;
    if (bpf_skb_load_bytes(skb, 0, &version, 1))
        return 1;
    __u64 bytes = skb->len;
    if ((version >> 4) == 6)
        bytes = bytes > 40 ? bytes - 40 : 0;

    struct owner_totals *sums = bpf_map_lookup_elem(&owner_sums, &pid);
    if (!sums) {
        struct owner_totals zero = {};
        bpf_map_update_elem(&owner_sums, &pid, &zero, BPF_NOEXIST);
        sums = bpf_map_lookup_elem(&owner_sums, &pid);
        if (!sums)
            return 1;
    }
    sums->bytes[received] += bytes;
    sums->packets[received] += 1;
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
