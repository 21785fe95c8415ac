/*
 * Reads the kernel's link, address, route and statistics tables over a routing-netlink socket,
 * using libmnl. Each request goes through one receive loop, which keeps the replies that carry its
 * sequence number and the socket's port id. The loop hands each reply to a parser, and each parser
 * unpacks the attributes into a fixed 64-slot table and then fills a Snapshot, a list of LinkState
 * or a list of LinkCounters. dump() fills one Snapshot from three requests, links then addresses
 * then routes, and stops at the first failure. A socket bound to multicast groups also yields link
 * events; the drain and change readers fetch these without blocking and share the same receive
 * buffer. A message that fails to parse is skipped, and one line is logged for the first such
 * message on each socket. The static parse functions run the same parsers over a buffer the caller
 * supplies.
 */
#include "Platform/Network/RouteNetlink.h"

#include "Platform/Foundation/Utf8.h"
#include "Platform/Logging/Log.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace kvn::net {

// These helpers test the kernel's IFF_ bits in the flags copied from the link message header.
bool Link::isUp() const { return (flags & IFF_UP) != 0; }
bool Link::isLoopback() const { return (flags & IFF_LOOPBACK) != 0; }
bool Address::isIPv6() const { return family == AF_INET6; }
bool LinkState::isUp() const { return (flags & IFF_UP) != 0; }
bool LinkState::isLoopback() const { return (flags & IFF_LOOPBACK) != 0; }

namespace {

// Room for the largest message batch the kernel builds for one dump read.
constexpr std::size_t kReceiveBufferSize = 32 * 1024;

using AttributeTable = std::array<const nlattr*, 64>;

// Passed through libmnl's void* callback argument, so collectAttribute knows which table to fill
// and the highest type to keep.
struct AttributeScan {
    AttributeTable* table;
    unsigned max;
};

// Types above `max` or past the 64 slots are ignored, and when a type repeats the later attribute
// wins. The callback always continues, so only a length overrun can end the parse early.
int collectAttribute(const nlattr* attr, void* data)
{
    auto* scan = static_cast<AttributeScan*>(data);
    unsigned type = mnl_attr_get_type(attr);
    if (type <= scan->max && type < scan->table->size()) (*scan->table)[type] = attr;
    return MNL_CB_OK;
}

// Collects the attributes that follow `offset` bytes of fixed header; false when they overrun.
bool parseAttributes(const nlmsghdr* nlh, std::size_t offset, unsigned max, AttributeTable& table)
{
    // Clearing the table first means an attribute missing from this message reads as nullptr
    // rather than as one left over from an earlier message.
    table.fill(nullptr);
    AttributeScan scan{&table, max};
    // The callback never stops the parse, so any result at or above MNL_CB_STOP is success and
    // only the error result fails.
    return mnl_attr_parse(nlh, static_cast<unsigned>(offset), collectAttribute, &scan) >= MNL_CB_STOP;
}

bool parseNested(const nlattr* nest, unsigned max, AttributeTable& table)
{
    table.fill(nullptr);
    AttributeScan scan{&table, max};
    return mnl_attr_parse_nested(nest, collectAttribute, &scan) >= MNL_CB_STOP;
}

// A string attribute that holds its terminating NUL within its length.
bool stringAttribute(const nlattr* attr, std::string& out)
{
    // The validation requires a NUL inside the payload, so the string is never read past the
    // attribute.
    if (!attr || mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) < 0) return false;
    out.assign(mnl_attr_get_str(attr));
    return true;
}

bool u32Attribute(const nlattr* attr, std::uint32_t& out)
{
    // A payload of the wrong size for a 32-bit value is refused before anything is read.
    if (!attr || mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return false;
    out = mnl_attr_get_u32(attr);
    return true;
}

std::string addressText(int family, const nlattr* attr)
{
    char text[INET6_ADDRSTRLEN] = {};
    std::size_t want = family == AF_INET ? 4 : 16;
    // The payload must be 4 bytes for IPv4 and 16 otherwise; any other size gives empty text,
    // which callers treat as no address.
    if (!attr || mnl_attr_get_payload_len(attr) != want) return {};
    if (!::inet_ntop(family, mnl_attr_get_payload(attr), text, sizeof text)) return {};
    return text;
}

// Walks a buffer of netlink messages, handing each complete one to `each`; false when a message
// does not fit the buffer or its handler refused it.
template <typename Each>
bool walk(const void* buffer, std::size_t length, Each&& each)
{
    // A handler's refusal marks the result false but the walk goes on. Leftover bytes at the end,
    // too few for a header or a message claiming more than remains, also make it false.
    bool ok = true;
    int remaining = static_cast<int>(length);
    auto* nlh = static_cast<const nlmsghdr*>(buffer);
    while (mnl_nlmsg_ok(nlh, remaining)) {
        if (!each(nlh)) ok = false;
        nlh = mnl_nlmsg_next(nlh, &remaining);
    }
    if (remaining != 0) ok = false;
    return ok;
}

bool parseLink(const nlmsghdr* nlh, Snapshot& out)
{
    // A payload shorter than the fixed header, a broken attribute list or a missing name counts as
    // malformed.
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) return false;
    auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    AttributeTable tb;
    if (!parseAttributes(nlh, sizeof(ifinfomsg), IFLA_MAX, tb)) return false;
    Link link;
    link.index = ifi->ifi_index;
    link.flags = ifi->ifi_flags;
    link.type = ifi->ifi_type;
    if (!stringAttribute(tb[IFLA_IFNAME], link.name) || link.name.empty()) return false;
    // A link with a non-UTF-8 name is left out but the message still counts as valid. The note is
    // logged once per process, not once per message.
    if (!isUtf8Name(link.name)) {
        static std::once_flag once;
        std::call_once(once, [] { KVN_LOG("An interface name that is not UTF-8 is left out"); });
        return true;
    }
    // The hardware address is kept as raw bytes of whatever length the kernel sent.
    if (tb[IFLA_ADDRESS]) {
        auto* bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(tb[IFLA_ADDRESS]));
        link.address.assign(bytes, bytes + mnl_attr_get_payload_len(tb[IFLA_ADDRESS]));
    }
    std::uint32_t parent = 0;
    // parentIndex keeps its default when there is no IFLA_LINK.
    if (u32Attribute(tb[IFLA_LINK], parent)) link.parentIndex = static_cast<int>(parent);
    stringAttribute(tb[IFLA_IFALIAS], link.alias);
    // The kind, such as "bridge" or "vlan", sits inside the nested IFLA_LINKINFO attribute.
    if (tb[IFLA_LINKINFO]) {
        AttributeTable info;
        if (parseNested(tb[IFLA_LINKINFO], IFLA_INFO_MAX, info)) stringAttribute(info[IFLA_INFO_KIND], link.kind);
    }
    // Links are keyed by index, so a later message for the same index replaces the earlier one.
    out.links[link.index] = std::move(link);
    return true;
}

// A link message of the namespace's own kind (a bridge's port messages share the types and are not
// links coming or going); passed over when it is another kind or carries no name (a wireless event).
bool parseLinkState(const nlmsghdr* nlh, std::vector<LinkState>& out)
{
    // Other message types are passed over as valid, so a mixed batch is not marked malformed.
    if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK) return true;
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) return false;
    auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    // Non-AF_UNSPEC families are the bridge port messages described above; a non-positive index
    // cannot name a link.
    if (ifi->ifi_family != AF_UNSPEC || ifi->ifi_index <= 0) return true;
    AttributeTable tb;
    if (!parseAttributes(nlh, sizeof(ifinfomsg), IFLA_MAX, tb)) return false;
    LinkState state;
    if (!stringAttribute(tb[IFLA_IFNAME], state.name) || state.name.empty()) return true;
    if (!isUtf8Name(state.name)) return true;  // left out, as everywhere
    state.index = ifi->ifi_index;
    state.flags = ifi->ifi_flags;
    state.removed = nlh->nlmsg_type == RTM_DELLINK;
    // memcpy at the field offsets reads the two 64-bit counters without relying on the payload's
    // alignment. A payload shorter than the full statistics record is malformed.
    if (const nlattr* stats = tb[IFLA_STATS64]) {
        if (mnl_attr_get_payload_len(stats) < sizeof(rtnl_link_stats64)) return false;
        const char* bytes = static_cast<const char*>(mnl_attr_get_payload(stats));
        std::memcpy(&state.rxBytes, bytes + offsetof(rtnl_link_stats64, rx_bytes), sizeof state.rxBytes);
        std::memcpy(&state.txBytes, bytes + offsetof(rtnl_link_stats64, tx_bytes), sizeof state.txBytes);
        state.hasCounters = true;
    }
    out.push_back(std::move(state));
    return true;
}

bool parseAddress(const nlmsghdr* nlh, Snapshot& out)
{
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifaddrmsg)) return false;
    auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    // Families other than IPv4 and IPv6 are skipped as valid.
    if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return true;
    AttributeTable tb;
    if (!parseAttributes(nlh, sizeof(ifaddrmsg), IFA_MAX, tb)) return false;
    Address address;
    address.index = static_cast<int>(ifa->ifa_index);
    address.family = ifa->ifa_family;
    address.prefixLength = ifa->ifa_prefixlen;
    address.scope = ifa->ifa_scope;
    address.flags = ifa->ifa_flags;
    std::uint32_t flags = 0;
    // When present, the 32-bit IFA_FLAGS attribute replaces the 8-bit header field, which cannot
    // hold the higher flag bits.
    if (u32Attribute(tb[IFA_FLAGS], flags)) address.flags = flags;
    // IPv4 names the interface's own address in IFA_LOCAL (IFA_ADDRESS is the peer on point-to-point links).
    const nlattr* local = ifa->ifa_family == AF_INET && tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
    address.text = addressText(ifa->ifa_family, local);
    // An address without usable text is treated as malformed, so no entry has an empty address.
    if (address.text.empty()) return false;
    // Any address the kernel has not marked permanent counts as dynamic.
    address.dynamic = (address.flags & IFA_F_PERMANENT) == 0;
    out.addresses.push_back(std::move(address));
    return true;
}

// A multipath route: one route per next hop that is not dead, in the kernel's order and with the
// route's metric, so the first of them carries the route as a single-path route would.
bool parseNextHops(const nlattr* multipath, const Route& route, Snapshot& out)
{
    // Each rtnexthop is copied into an aligned local before its fields are read. Its length must
    // cover its own header and fit in what is left; otherwise the whole route is malformed.
    auto* at = static_cast<const char*>(mnl_attr_get_payload(multipath));
    std::size_t left = mnl_attr_get_payload_len(multipath);
    while (left > 0) {
        rtnexthop hop;
        if (left < sizeof hop) return false;
        std::memcpy(&hop, at, sizeof hop);
        if (hop.rtnh_len < sizeof hop || hop.rtnh_len > left) return false;
        Route path = route;
        path.outputIndex = hop.rtnh_ifindex;
        // The hop's own attributes follow its header, within its length.
        auto* attr = reinterpret_cast<const nlattr*>(at + RTNH_ALIGN(sizeof hop));
        // attrLeft is the size of the hop's attributes, and mnl_attr_ok stops the loop at any
        // attribute that would run past them.
        int attrLeft = static_cast<int>(hop.rtnh_len) - static_cast<int>(RTNH_ALIGN(sizeof hop));
        for (; attrLeft > 0 && mnl_attr_ok(attr, attrLeft); attr = mnl_attr_next(attr)) {
            attrLeft -= static_cast<int>(MNL_ALIGN(attr->nla_len));
            if (mnl_attr_get_type(attr) == RTA_GATEWAY) path.gateway = addressText(route.family, attr);
        }
        // A dead hop gives no route, but the loop still steps over its bytes.
        if (!(hop.rtnh_flags & RTNH_F_DEAD)) out.defaultRoutes.push_back(std::move(path));
        // The padded step is capped at what is left, so a last hop without trailing padding cannot
        // wrap `left` below zero. For example, with left = 12 and rtnh_len = 12 the step is 12.
        const std::size_t step = std::min<std::size_t>(RTNH_ALIGN(hop.rtnh_len), left);
        at += step;
        left -= step;
    }
    return true;
}

bool parseRoute(const nlmsghdr* nlh, Snapshot& out)
{
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(rtmsg)) return false;
    auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return true;
    AttributeTable tb;
    if (!parseAttributes(nlh, sizeof(rtmsg), RTA_MAX, tb)) return false;
    std::uint32_t table = rtm->rtm_table;
    // When present, RTA_TABLE replaces the header's 8-bit table id.
    u32Attribute(tb[RTA_TABLE], table);
    // Only default routes are kept: prefix length 0, unicast, and in the main table. Everything
    // else is skipped as valid.
    if (rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST || table != RT_TABLE_MAIN) return true;
    Route route;
    route.family = rtm->rtm_family;
    std::uint32_t value = 0;
    if (u32Attribute(tb[RTA_PRIORITY], value)) route.metric = value;
    // A multipath route gives its interface and gateway per hop instead of in RTA_OIF and
    // RTA_GATEWAY.
    if (tb[RTA_MULTIPATH]) return parseNextHops(tb[RTA_MULTIPATH], route, out);
    if (u32Attribute(tb[RTA_OIF], value)) route.outputIndex = static_cast<int>(value);
    if (tb[RTA_GATEWAY]) route.gateway = addressText(rtm->rtm_family, tb[RTA_GATEWAY]);
    // The gateway stays empty when the route has none or its size does not match the family.
    out.defaultRoutes.push_back(std::move(route));
    return true;
}

}  // namespace

// A linear scan in index order; with duplicate names, the lowest index wins.
const Link* Snapshot::linkByName(const std::string& name) const
{
    for (const auto& [index, link] : links) {
        if (link.name == name) return &link;
    }
    return nullptr;
}

bool isUtf8Name(const std::string& name)
{
    return kvn::isValidUtf8(name);
}

// seq rises with every request so that replies can be matched to it. The buffer holds one datagram
// at a time for both requests and event reads. loggedMalformed limits the malformed-message note
// to one per socket.
struct RouteSocket::Impl {
    mnl_socket* nl = nullptr;
    unsigned portid = 0;
    unsigned seq = 0;
    std::unique_ptr<char[]> buffer{new char[kReceiveBufferSize]};
    bool loggedMalformed = false;

    ~Impl()
    {
        if (nl) mnl_socket_close(nl);
    }

    void noteMalformed()
    {
        if (loggedMalformed) return;
        loggedMalformed = true;
        KVN_LOG("A malformed routing message was skipped");
    }

    // Receives one datagram from the kernel; -1 on error (errno set), 0 for a datagram that did
    // not come from the kernel.
    ssize_t receive(int flags)
    {
        sockaddr_nl from{};
        iovec iov{buffer.get(), kReceiveBufferSize};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = ::recvmsg(mnl_socket_get_fd(nl), &msg, flags);
        if (n < 0) return -1;
        // A datagram with an unexpected sender address size, a nonzero sender port (anything but
        // the kernel) or a truncated payload is dropped. Dropping it returns 0, which callers
        // treat as nothing to read.
        if (msg.msg_namelen != sizeof from || from.nl_pid != 0 || (msg.msg_flags & MSG_TRUNC)) {
            noteMalformed();
            return 0;
        }
        return n;
    }

    // Sends a dump request and hands every reply message to `each` until the kernel is done.
    template <typename Each>
    bool request(nlmsghdr* nlh, Each&& each)
    {
        // A fresh sequence number means replies left over from an earlier request, or multicast
        // events on the same socket, fail the match below and are ignored.
        nlh->nlmsg_seq = ++seq;
        if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return false;
        for (;;) {
            ssize_t n = receive(0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            bool done = false;
            bool failed = false;
            int remaining = static_cast<int>(n);
            auto* reply = reinterpret_cast<const nlmsghdr*>(buffer.get());
            while (mnl_nlmsg_ok(reply, remaining)) {
                if (reply->nlmsg_seq == seq && reply->nlmsg_pid == portid) {
                    if (reply->nlmsg_type == NLMSG_DONE) {
                        done = true;
                    } else if (reply->nlmsg_type == NLMSG_ERROR) {
                        // An error message too short for nlmsgerr fails the request. An error code
                        // of 0 is an acknowledgement that ends the request successfully.
                        if (mnl_nlmsg_get_payload_len(reply) < sizeof(nlmsgerr)) {
                            failed = true;
                        } else {
                            auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(reply));
                            if (err->error != 0) failed = true;
                            done = true;
                        }
                    } else if (!each(reply)) {
                        // A reply the handler refuses is logged once and skipped, and the dump
                        // goes on.
                        noteMalformed();
                    }
                }
                reply = mnl_nlmsg_next(reply, &remaining);
            }
            if (remaining != 0) noteMalformed();
            if (failed) return false;
            if (done) return true;
        }
    }

    bool dumpRequest(std::uint16_t type, std::size_t headerSize, unsigned char family, Snapshot& out,
        bool (*parse)(const nlmsghdr*, Snapshot&))
    {
        // 128 bytes hold the netlink header plus the largest fixed header passed in (ifinfomsg,
        // ifaddrmsg or rtmsg).
        alignas(nlmsghdr) char message[128] = {};
        nlmsghdr* nlh = mnl_nlmsg_put_header(message);
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        auto* family_ = static_cast<unsigned char*>(mnl_nlmsg_put_extra_header(nlh, headerSize));
        *family_ = family;  // every one of these headers starts with its family byte
        return request(nlh, [&](const nlmsghdr* reply) { return parse(reply, out); });
    }
};

// `groups` is the bitmask of multicast groups for events, 0 for a socket that only answers
// requests. If opening or binding fails, nl stays null, and every method then reports failure or
// returns nothing.
RouteSocket::RouteSocket(unsigned groups) : impl_(std::make_unique<Impl>())
{
    impl_->nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!impl_->nl) return;
    if (mnl_socket_bind(impl_->nl, groups, MNL_SOCKET_AUTOPID) < 0) {
        mnl_socket_close(impl_->nl);
        impl_->nl = nullptr;
        return;
    }
    impl_->portid = mnl_socket_get_portid(impl_->nl);
    // Replies carry only what was asked for, and the kernel checks requests strictly where it can.
    int one = 1;
    ::setsockopt(mnl_socket_get_fd(impl_->nl), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one);
    if (groups != 0) {
        // A 1 MiB receive buffer on event sockets makes an event burst less likely to overflow
        // into ENOBUFS. A failure of either setsockopt is ignored.
        int size = 1 << 20;
        ::setsockopt(mnl_socket_get_fd(impl_->nl), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
}

RouteSocket::~RouteSocket() = default;

bool RouteSocket::isOpen() const
{
    return impl_->nl != nullptr;
}

int RouteSocket::fd() const
{
    return impl_->nl ? mnl_socket_get_fd(impl_->nl) : -1;
}

bool RouteSocket::dump(Snapshot& out)
{
    // out is cleared first; on failure it keeps whatever the earlier requests had filled in.
    out = Snapshot{};
    if (!impl_->nl) return false;
    return impl_->dumpRequest(RTM_GETLINK, sizeof(ifinfomsg), AF_UNSPEC, out, parseLink)
        && impl_->dumpRequest(RTM_GETADDR, sizeof(ifaddrmsg), AF_UNSPEC, out, parseAddress)
        && impl_->dumpRequest(RTM_GETROUTE, sizeof(rtmsg), AF_UNSPEC, out, parseRoute);
}

// Reads without blocking until the queue is empty and counts the datagrams accepted from the
// kernel, without parsing them. ENOBUFS means the kernel dropped events; it sets `overrun`, and
// reading goes on to empty the queue.
std::size_t RouteSocket::drainEvents(bool& overrun)
{
    overrun = false;
    std::size_t count = 0;
    if (!impl_->nl) return 0;
    for (;;) {
        ssize_t n = impl_->receive(MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {
                overrun = true;
                continue;
            }
            return count;
        }
        if (n > 0) ++count;
    }
}

namespace {

nlmsghdr* putStatsRequest(char* request)
{
    nlmsghdr* nlh = mnl_nlmsg_put_header(request);
    nlh->nlmsg_type = RTM_GETSTATS;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* ifsm = static_cast<if_stats_msg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(if_stats_msg)));
    ifsm->family = AF_UNSPEC;
    // Only the 64-bit link statistics are requested, so each reply carries the one attribute read
    // below.
    ifsm->filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
    return nlh;
}

}  // namespace

bool RouteSocket::readCounters(std::vector<LinkCounters>& out)
{
    out.clear();
    if (!impl_->nl) return false;
    alignas(nlmsghdr) char request[64] = {};
    nlmsghdr* nlh = putStatsRequest(request);
    return impl_->request(nlh, [&](const nlmsghdr* reply) {
        // Replies of other types are passed over as valid.
        if (reply->nlmsg_type != RTM_NEWSTATS) return true;
        if (mnl_nlmsg_get_payload_len(reply) < sizeof(if_stats_msg)) return false;
        auto* ifsm = static_cast<const if_stats_msg*>(mnl_nlmsg_get_payload(reply));
        // Only the 64-bit link counters were asked for: find that attribute and read the two byte counts.
        auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(reply, sizeof(if_stats_msg)));
        auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(reply));
        // The attributes after the fixed header are walked up to the payload's end, and the first
        // IFLA_STATS_LINK_64 gives the counters. A reply without one is malformed.
        for (; mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr)) {
            if (mnl_attr_get_type(attr) != IFLA_STATS_LINK_64) continue;
            if (mnl_attr_get_payload_len(attr) < sizeof(rtnl_link_stats64)) return false;
            const char* stats = static_cast<const char*>(mnl_attr_get_payload(attr));
            LinkCounters counters{static_cast<int>(ifsm->ifindex), 0, 0};
            std::memcpy(&counters.rxBytes, stats + offsetof(rtnl_link_stats64, rx_bytes), sizeof counters.rxBytes);
            std::memcpy(&counters.txBytes, stats + offsetof(rtnl_link_stats64, tx_bytes), sizeof counters.txBytes);
            out.push_back(counters);
            return true;
        }
        return false;
    });
}

bool RouteSocket::readLinkStates(std::vector<LinkState>& out)
{
    out.clear();
    if (!impl_->nl) return false;
    alignas(nlmsghdr) char message[128] = {};
    nlmsghdr* nlh = mnl_nlmsg_put_header(message);
    nlh->nlmsg_type = RTM_GETLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    // The same link dump that parseLink reads, but each reply becomes a LinkState, with its flags
    // and counters.
    return impl_->request(nlh, [&](const nlmsghdr* reply) { return parseLinkState(reply, out); });
}

void RouteSocket::readLinkChanges(std::vector<LinkState>& out, bool& overrun)
{
    out.clear();
    overrun = false;
    if (!impl_->nl) return;
    for (;;) {
        ssize_t n = impl_->receive(MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {
                overrun = true;
                continue;
            }
            return;
        }
        // Each datagram is parsed on its own; a malformed message is logged and the link states
        // gathered from the rest are kept.
        if (n > 0 && !walk(impl_->buffer.get(), static_cast<std::size_t>(n),
                [&](const nlmsghdr* nlh) { return parseLinkState(nlh, out); })) {
            impl_->noteMalformed();
        }
    }
}

// Runs the statistics request and adds up the nlmsg_len of every matching reply without parsing
// any of them.
bool RouteSocket::readCountersUnparsed(std::size_t& bytes)
{
    bytes = 0;
    if (!impl_->nl) return false;
    alignas(nlmsghdr) char request[64] = {};
    nlmsghdr* nlh = putStatsRequest(request);
    return impl_->request(nlh, [&](const nlmsghdr* reply) {
        bytes += reply->nlmsg_len;
        return true;
    });
}

// Only RTM_NEWLINK messages are parsed and others pass as valid. `out` is added to, not cleared.
bool RouteSocket::parseLinks(const void* buffer, std::size_t length, Snapshot& out)
{
    return walk(buffer, length, [&](const nlmsghdr* nlh) {
        return nlh->nlmsg_type != RTM_NEWLINK || parseLink(nlh, out);
    });
}

// Only RTM_NEWADDR messages are parsed; `out` is added to, not cleared.
bool RouteSocket::parseAddresses(const void* buffer, std::size_t length, Snapshot& out)
{
    return walk(buffer, length, [&](const nlmsghdr* nlh) {
        return nlh->nlmsg_type != RTM_NEWADDR || parseAddress(nlh, out);
    });
}

bool RouteSocket::parseLinkStates(const void* buffer, std::size_t length, std::vector<LinkState>& out)
{
    return walk(buffer, length, [&](const nlmsghdr* nlh) { return parseLinkState(nlh, out); });
}

// Only RTM_NEWROUTE messages are parsed; `out` is added to, not cleared.
bool RouteSocket::parseRoutes(const void* buffer, std::size_t length, Snapshot& out)
{
    return walk(buffer, length, [&](const nlmsghdr* nlh) {
        return nlh->nlmsg_type != RTM_NEWROUTE || parseRoute(nlh, out);
    });
}

// The same flag tests as the Link and LinkState members, for a raw flags word.
bool linkIsUp(unsigned flags)
{
    return (flags & IFF_UP) != 0;
}

bool linkIsLoopback(unsigned flags)
{
    return (flags & IFF_LOOPBACK) != 0;
}

}  // namespace kvn::net
