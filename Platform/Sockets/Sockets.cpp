/*
 * Lists the system's sockets and finds the processes that hold them. SocketDumper asks the
 * kernel's socket-diagnostics netlink interface for TCP and UDP sockets of each family, falls back
 * to the /proc/net text tables for UDP once that interface fails, and reads ping sockets only from
 * those tables; both paths yield SocketRecords whose addresses are 16 bytes, IPv4 as v4-mapped.
 * SocketOwners maps socket inodes to holders (pid, start time, descriptor) by reading
 * /proc/<pid>/fd links on a background walker thread: each call builds a Walk, run queues it and
 * waits up to the wait budget, and take merges finished walks into owners_ and scannedPids_. A
 * walk held too long in one process leaves its thread behind; that pid is avoided from then on and
 * a new walker takes over.
 */
#include "Platform/Sockets/Sockets.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <ifaddrs.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvn::sockets {

namespace {

// The size of each recvfrom: one netlink datagram of replies is read into buffer_ at a time.
constexpr std::size_t kReceiveBuffer = 64 * 1024;
// Used only in dump's kNeverHeld mask, as a state bit beside TIME_WAIT and SYN_RECV.
constexpr unsigned kTcpNewSynReceived = 12;  // a connection request, listed with its listener

std::uint16_t fromNetwork16(std::uint16_t value)
{
    // inet_diag gives ports in network byte order.
    return ntohs(value);
}

Address addressOf(std::uint8_t family, const std::uint32_t words[4])
{
    Address address{};
    if (family == AF_INET) return mappedAddress(reinterpret_cast<const std::uint8_t*>(&words[0]));
    std::memcpy(address.data(), words, 16);
    return address;
}

// Hex digits of /proc/net text: `count` of them, or none on a bad digit.
bool parseHex(std::string_view text, std::uint64_t& out)
{
    // More than 16 digits would overflow 64 bits, so they are refused before any shift. Each digit
    // shifts in 4 bits: "0035" gives 0x35, 53.
    if (text.empty() || text.size() > 16) return false;
    out = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = unsigned(c - '0');
        else if (c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
        else return false;
        out = out << 4 | digit;
    }
    return true;
}

bool parseDecimal(std::string_view text, std::uint64_t& out)
{
    // Up to 20 digits; the division check catches a wrap. For "18446744073709551616", out is
    // 1844674407370955161 before the last digit, next wraps to 0, 0 / 10 differs from out, and the
    // parse fails.
    if (text.empty() || text.size() > 20) return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        std::uint64_t next = out * 10 + unsigned(c - '0');
        if (next / 10 != out) return false;
        out = next;
    }
    return true;
}

// "0100007F:0035": the address as the kernel's words in host order, then the port.
bool parseEndpoint(std::string_view text, bool ipv6, Address& address, std::uint16_t& port)
{
    // The port is the hex after the first colon; the address hex before it must be 8 digits (IPv4)
    // or 32 (IPv6). Each 8-digit group becomes one word stored in host order, so on a
    // little-endian host "0100007F" is the word 0x0100007F whose bytes in memory are 7F 00 00 01,
    // that is 127.0.0.1.
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view hex = text.substr(0, colon);
    std::uint64_t portValue;
    if (!parseHex(text.substr(colon + 1), portValue) || portValue > 0xFFFF) return false;
    if (hex.size() != (ipv6 ? 32u : 8u)) return false;
    std::uint32_t words[4] = {};
    for (std::size_t i = 0; i < hex.size() / 8; ++i) {
        std::uint64_t word;
        if (!parseHex(hex.substr(i * 8, 8), word)) return false;
        words[i] = static_cast<std::uint32_t>(word);  // the kernel printed the word in host order
    }
    address = addressOf(ipv6 ? AF_INET6 : AF_INET, words);
    port = static_cast<std::uint16_t>(portValue);
    return true;
}

// Splits on spaces only: it skips leading spaces, answers the run up to the next space and removes
// it from `line`. When only spaces remain it empties `line` and answers an empty field, which ends
// the caller's loop.
std::string_view nextField(std::string_view& line)
{
    std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    std::size_t end = line.find(' ');
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

}  // namespace

// Takes the first IPv4 address and the first IPv6 address outside fe80–feff of the interface named
// `name`, stopping once both are found. On a getifaddrs failure only `error` is set and `out` is
// untouched; an interface that is not found still answers true, with both addresses empty.
bool interfaceAddresses(const std::string& name, InterfaceAddresses& out, int& error)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        error = errno;
        return false;
    }
    out = {};
    for (ifaddrs* entry = list; entry && !(out.ipv4 && out.ipv6); entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_name || name != entry->ifa_name) continue;
        if (entry->ifa_addr->sa_family == AF_INET && !out.ipv4) {
            std::array<std::uint8_t, 4> bytes;
            std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
            out.ipv4 = bytes;
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr.s6_addr;
            if (address[0] == 0xFE && address[1] >= 0x80) continue;  // link-local and site-local
            std::array<std::uint8_t, 16> bytes;
            std::memcpy(bytes.data(), address, 16);
            out.ipv6 = bytes;
        }
    }
    ::freeifaddrs(list);
    return true;
}

bool SocketRecord::isIPv4() const
{
    return family == AF_INET;
}

// Builds ::ffff:a.b.c.d: bytes 0–9 zero, bytes 10 and 11 0xFF, the IPv4 bytes last.
Address mappedAddress(const std::uint8_t* ipv4)
{
    Address address{};
    address[10] = 0xFF;
    address[11] = 0xFF;
    std::memcpy(address.data() + 12, ipv4, 4);
    return address;
}

bool isMapped(const Address& address)
{
    static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(address.data(), prefix, 12) == 0;
}

bool isUnspecified(const Address& address)
{
    static constexpr Address zero{};
    if (address == zero) return true;
    return isMapped(address) && address[12] == 0 && address[13] == 0 && address[14] == 0 && address[15] == 0;
}

// Walks the netlink messages of one received datagram, appending a record per socket message and
// counting skipped ones in `malformed`. Answers true when the datagram was used up and more may
// follow; false when the dump ended (NLMSG_DONE), the kernel sent an error (`failed` set) or the
// framing broke.
bool parseDiagReplies(const std::uint8_t* data, std::size_t length, std::uint8_t protocol,
    std::vector<SocketRecord>& out, std::size_t& malformed, bool& failed)
{
    std::size_t offset = 0;
    // offset never passes length (the advance below is clamped), so the subtraction cannot wrap.
    while (length - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        // A length below a header would never advance the walk; one past the datagram would read
        // beyond it.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - offset) {
            ++malformed;
            return false;  // the rest of the buffer cannot be framed
        }
        const std::uint8_t* payload = data + offset + NLMSG_HDRLEN;
        // The payload is what the message length leaves after its header.
        const std::size_t payloadLength = header.nlmsg_len - std::min<std::size_t>(header.nlmsg_len, NLMSG_HDRLEN);
        // Advances by the aligned length, clamped to what remains, so a last message without
        // padding ends the loop cleanly.
        offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), length - offset);
        if (header.nlmsg_type == NLMSG_DONE) return false;
        if (header.nlmsg_type == NLMSG_ERROR) {
            failed = true;
            return false;
        }
        // Messages of other types are passed over without counting them as malformed.
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        if (payloadLength < sizeof(inet_diag_msg)) {
            ++malformed;
            continue;
        }
        inet_diag_msg message;
        std::memcpy(&message, payload, sizeof message);
        if (message.idiag_family != AF_INET && message.idiag_family != AF_INET6) {
            ++malformed;
            continue;
        }
        SocketRecord record;
        record.protocol = protocol;
        record.family = message.idiag_family;
        record.state = message.idiag_state;
        record.local = addressOf(message.idiag_family, message.id.idiag_src);
        record.remote = addressOf(message.idiag_family, message.id.idiag_dst);
        record.localPort = fromNetwork16(message.id.idiag_sport);
        record.remotePort = fromNetwork16(message.id.idiag_dport);
        record.uid = message.idiag_uid;
        record.inode = message.idiag_inode;
        // The cookie's two 32-bit halves, the second one high.
        record.cookie = std::uint64_t(message.id.idiag_cookie[1]) << 32 | message.id.idiag_cookie[0];
        record.interfaceIndex = static_cast<int>(message.id.idiag_if);
        // Attributes: only the TCP information is read, and only as far as it reaches.
        std::size_t at = NLMSG_ALIGN(sizeof(inet_diag_msg));
        while (at + sizeof(nlattr) <= payloadLength) {
            nlattr attribute;
            std::memcpy(&attribute, payload + at, sizeof attribute);
            // An attribute shorter than its header or reaching past the payload stops the
            // attribute walk; the record is still kept.
            if (attribute.nla_len < sizeof(nlattr) || attribute.nla_len > payloadLength - at) break;
            const std::size_t valueLength = attribute.nla_len - sizeof(nlattr);
            if ((attribute.nla_type & NLA_TYPE_MASK) == INET_DIAG_INFO && protocol == IPPROTO_TCP) {
                tcp_info info{};
                // Copies no more than this build's tcp_info holds; a shorter value leaves the rest
                // zero, and the counters are taken only when the value reaches past
                // tcpi_bytes_received, which in the kernel's structure lies after
                // tcpi_bytes_acked, so both are covered.
                std::memcpy(&info, payload + at + sizeof(nlattr), std::min(valueLength, sizeof info));
                constexpr std::size_t needed = offsetof(tcp_info, tcpi_bytes_received) + sizeof(std::uint64_t);
                if (valueLength >= needed) {
                    record.bytesReceived = info.tcpi_bytes_received;
                    record.bytesAcked = info.tcpi_bytes_acked;
                }
            }
            at += NLA_ALIGN(attribute.nla_len);
        }
        out.push_back(record);
    }
    return true;
}

// Parses a /proc/net/tcp, udp or icmp table, with or without 6. The first line is titles; each
// other line is split into its first ten space-separated fields, and a line with fewer, or with an
// endpoint, state, uid or inode that does not parse, is skipped silently.
void parseProcNetTable(std::string_view text, std::uint8_t protocol, bool ipv6, std::vector<SocketRecord>& out)
{
    bool header = true;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (header) {  // the column titles
            header = false;
            continue;
        }
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        std::string_view fields[10];
        std::size_t count = 0;
        while (count < 10) {
            std::string_view field = nextField(line);
            if (field.empty()) break;
            fields[count++] = field;
        }
        if (count < 10) continue;
        SocketRecord record;
        record.protocol = protocol;
        record.family = ipv6 ? AF_INET6 : AF_INET;
        std::uint64_t state, uid, inode;
        if (!parseEndpoint(fields[1], ipv6, record.local, record.localPort)) continue;
        if (!parseEndpoint(fields[2], ipv6, record.remote, record.remotePort)) continue;
        // The state is hex and must fit a byte; the uid and inode are decimal.
        if (!parseHex(fields[3], state) || state > 0xFF) continue;
        if (!parseDecimal(fields[7], uid) || uid > 0xFFFFFFFFu) continue;
        if (!parseDecimal(fields[9], inode)) continue;
        record.state = static_cast<std::uint8_t>(state);
        record.uid = static_cast<std::uint32_t>(uid);
        record.inode = inode;
        out.push_back(record);
    }
}

// ---------------------------------------------------------------------------------------------

SocketDumper::SocketDumper() : buffer_(kReceiveBuffer)
{
    // Opened once per dumper; on failure fd_ stays negative, send refuses, and every netlink path
    // answers false.
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

SocketDumper::~SocketDumper()
{
    if (fd_ >= 0) ::close(fd_);
}

// For IPv4 and then IPv6: TCP through netlink with the state mask, UDP through netlink unless it
// has failed before, else from /proc/net, and ping sockets from /proc/net when asked. `out` is
// cleared first. Answers whether any source answered, even with no sockets.
bool SocketDumper::dump(std::vector<SocketRecord>& out, bool tcpCounters, bool heldOnly, bool ping)
{
    out.clear();
    bool any = false;
    // Bit n stands for TCP state n; with heldOnly these three states are left out of the TCP dump.
    constexpr std::uint32_t kNeverHeld = 1u << TcpTimeWait | 1u << TcpSynReceived | 1u << kTcpNewSynReceived;
    const std::uint32_t tcpStates = heldOnly ? ~kNeverHeld : ~0u;
    for (std::uint8_t family : {std::uint8_t(AF_INET), std::uint8_t(AF_INET6)}) {
        any |= dumpFamily(family, IPPROTO_TCP, tcpStates, tcpCounters, out);
        // One failed UDP dump makes every later UDP listing of this dumper use /proc/net, for both
        // families.
        if (udpDiagMissing_ || !dumpFamily(family, IPPROTO_UDP, ~0u, false, out)) {
            udpDiagMissing_ = true;
            any |= readProcNet(IPPROTO_UDP, family == AF_INET6, out);
        } else {
            any = true;
        }
        if (ping) any |= readProcNet(family == AF_INET6 ? std::uint8_t{IPPROTO_ICMPV6} : std::uint8_t{IPPROTO_ICMP}, family == AF_INET6, out);
    }
    return any;
}

// Sends one datagram, header then request, addressed to the kernel (a zeroed netlink address).
// Each send takes a new sequence number, and the receive loops drop replies that do not carry it.
bool SocketDumper::send(const inet_diag_req_v2& request, std::uint16_t flags)
{
    if (fd_ < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = flags;
    message.header.nlmsg_seq = ++sequence_;
    message.request = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
}

// Requests a dump and reads datagrams until parseDiagReplies reports its end. On a receive error
// or an error message, every record this call added is removed again, so `out` keeps only what
// came before.
bool SocketDumper::dumpFamily(std::uint8_t family, std::uint8_t protocol, std::uint32_t states, bool tcpCounters,
    std::vector<SocketRecord>& out)
{
    inet_diag_req_v2 request{};
    request.sdiag_family = family;
    request.sdiag_protocol = protocol;
    request.idiag_states = states;
    // Extension numbers count from 1, so bit INET_DIAG_INFO - 1 asks for the tcp_info attribute.
    if (tcpCounters) request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
    if (!send(request, NLM_F_REQUEST | NLM_F_DUMP)) return false;

    const std::size_t before = out.size();
    bool failed = false;
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(fd_, buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.resize(before);
            return false;
        }
        // Netlink pid 0 is the kernel; a datagram from any other sender is skipped.
        if (n == 0 || from.nl_pid != 0) continue;  // only the kernel answers
        std::size_t malformed = 0;
        // Replies of an earlier, abandoned dump carry an older sequence: skip them.
        nlmsghdr first;
        // A datagram too short for a header goes to the parser, which finds no message, answers
        // true, and the loop reads on.
        if (std::size_t(n) >= sizeof first) {
            std::memcpy(&first, buffer_.data(), sizeof first);
            if (first.nlmsg_seq != sequence_) continue;
        }
        if (!parseDiagReplies(buffer_.data(), std::size_t(n), protocol, out, malformed, failed)) break;
    }
    if (failed) {
        out.resize(before);
        return false;
    }
    return true;
}

bool SocketDumper::lookupTcp(const Address& local, std::uint16_t localPort, const Address& remote,
    std::uint16_t remotePort, SocketRecord& out)
{
    return lookupOne(IPPROTO_TCP, local, localPort, remote, remotePort, out);
}

// Swaps the ends: the datagram's sender is the remote end, so `remote` is passed as the request's
// source.
bool SocketDumper::lookupUdp(const Address& local, std::uint16_t localPort, const Address& remote,
    std::uint16_t remotePort, SocketRecord& out)
{
    // The UDP lookup takes the request's source as the datagram's sender, the TCP one as the socket's
    // own end.
    return lookupOne(IPPROTO_UDP, remote, remotePort, local, localPort, out);
}

// An exact lookup of one socket by its ends (a request without the dump flag). The first reply
// datagram carrying the current sequence is parsed, and the first record found is the answer.
bool SocketDumper::lookupOne(std::uint8_t protocol, const Address& source, std::uint16_t sourcePort,
    const Address& destination, std::uint16_t destinationPort, SocketRecord& out)
{
    // Once the UDP dump has failed, UDP lookups are not tried at all.
    if (protocol == IPPROTO_UDP && udpDiagMissing_) return false;
    inet_diag_req_v2 request{};
    request.sdiag_protocol = protocol;
    request.idiag_states = ~0u;
    request.id.idiag_sport = htons(sourcePort);
    request.id.idiag_dport = htons(destinationPort);
    if (protocol == IPPROTO_UDP && isMapped(source) && isMapped(destination)) {
        // The UDP lookup takes IPv4 pairs only as IPv4.
        request.sdiag_family = AF_INET;
        std::memcpy(request.id.idiag_src, source.data() + 12, 4);
        std::memcpy(request.id.idiag_dst, destination.data() + 12, 4);
    } else {
        // As IPv6: the kernel looks a pair of v4-mapped addresses up among the IPv4 sockets.
        request.sdiag_family = AF_INET6;
        std::memcpy(request.id.idiag_src, source.data(), 16);
        std::memcpy(request.id.idiag_dst, destination.data(), 16);
    }
    // No cookie in either half: the socket is matched by addresses and ports alone.
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!send(request, NLM_F_REQUEST)) return false;
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(fd_, buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0 && errno == EINTR) continue;
        // A receive error other than EINTR, or an empty datagram, ends the lookup with false.
        if (n <= 0) return false;
        if (from.nl_pid != 0) continue;
        nlmsghdr first;
        // Unlike the dump loop, a reply too short to hold a header fails the lookup.
        if (std::size_t(n) < sizeof first) return false;
        std::memcpy(&first, buffer_.data(), sizeof first);
        if (first.nlmsg_seq != sequence_) continue;  // a reply to an earlier request
        std::vector<SocketRecord> found;
        std::size_t malformed = 0;
        bool failed = false;
        parseDiagReplies(buffer_.data(), std::size_t(n), protocol, found, malformed, failed);
        if (failed || found.empty()) return false;
        out = found.front();
        return true;
    }
}

// Reads "<procRoot_>/net/<table>", with "6" added for IPv6 (so UDP over IPv6 is ".../net/udp6"),
// as a whole and then parses it. True once the file opens, however little it held.
bool SocketDumper::readProcNet(std::uint8_t protocol, bool ipv6, std::vector<SocketRecord>& out)
{
    const char* table = protocol == IPPROTO_TCP ? "tcp" : protocol == IPPROTO_UDP ? "udp" : "icmp";
    std::string path = procRoot_ + "/net/" + table + (ipv6 ? "6" : "");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, std::size_t(n));
        // Reading stops once more than 64 MiB has been read.
        if (text.size() > (64u << 20)) break;  // bounded, whatever the table holds
    }
    ::close(fd);
    parseProcNetTable(text, protocol, ipv6, out);
    return true;
}

// ---------------------------------------------------------------------------------------------

std::uint64_t socketInodeFromLink(std::string_view link)
{
    // "socket:[12345]" gives 12345; anything else gives 0, so 0 means no socket to every caller.
    // The length check asks for at least one digit: "socket:[]" has 9 bytes, prefix plus one, and
    // is refused.
    constexpr std::string_view prefix = "socket:[";
    if (link.size() <= prefix.size() + 1 || link.substr(0, prefix.size()) != prefix || link.back() != ']') return 0;
    std::uint64_t inode;
    if (!parseDecimal(link.substr(prefix.size(), link.size() - prefix.size() - 1), inode)) return 0;
    return inode;
}

namespace {

// Calls `visit` with each socket descriptor of `pid` until it answers false; `startTime` is the
// process's, read from the same folder. False when the process cannot be read.
bool forEachSocketOf(const std::string& procRoot, int pid, std::uint64_t* startTime,
    const std::function<bool(int fd, std::uint64_t inode)>& visit)
{
    // The process's folder is opened once: its files are then that process's, or unreadable once it
    // has gone, never those of a later process given the same pid.
    const std::string folder = procRoot + "/" + std::to_string(pid);
    // Everything below is read through this folder, so it stays that one process's even if the pid
    // is reused meanwhile.
    const int process = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (process < 0) return false;
    // The start time comes from the same folder, from a single read of at most 1024 bytes; a stat
    // that cannot be read or parsed fails the whole call.
    if (startTime) {
        char text[1024];
        const int stat = ::openat(process, "stat", O_RDONLY | O_CLOEXEC);
        ssize_t n = stat < 0 ? -1 : ::read(stat, text, sizeof text);
        if (stat >= 0) ::close(stat);
        ProcessTaskInfo info;
        if (n <= 0 || !parseProcStat(std::string_view(text, std::size_t(n)), info)) {
            ::close(process);
            return false;
        }
        *startTime = info.startTime;
    }
    // The fd folder is opened relative to the process's folder, which is then no longer needed.
    const int descriptors = ::openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(process);
    if (descriptors < 0) return false;
    DIR* dir = ::fdopendir(descriptors);
    if (!dir) {
        ::close(descriptors);
        return false;
    }
    char link[64];
    while (dirent* entry = ::readdir(dir)) {
        std::uint64_t fd;
        // "." and ".." and any name over the int range are not descriptors and are skipped.
        if (!parseDecimal(entry->d_name, fd) || fd > 0x7FFFFFFF) continue;
        ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, link, sizeof link);
        // "socket:[" plus the 20 digits of the largest 64-bit number plus "]" is 29 bytes, so any
        // link of 64 bytes or more cannot be a socket link and is passed over.
        if (n <= 0 || std::size_t(n) >= sizeof link) continue;
        std::uint64_t inode = socketInodeFromLink(std::string_view(link, std::size_t(n)));
        // A false from `visit` stops the listing early; the call still answers true.
        if (inode != 0 && !visit(static_cast<int>(fd), inode)) break;
    }
    ::closedir(dir);
    return true;
}

}  // namespace

// One walk: the processes to read in order (each whole), until every wanted inode is met; and holders
// to check. Filled in by the walking thread.
struct SocketOwners::Walk {
    // The number run waits for in `done`; 0 until run gives one.
    std::uint64_t id = 0;
    std::vector<int> pids;
    std::vector<std::uint64_t> wanted;  // sorted; empty: read every listed process
    // Holders to re-check, each with the inode it was last seen holding.
    std::vector<std::pair<std::uint64_t, Holder>> check;
    std::vector<int> avoided;  // sorted: processes whose files held a walk
    // Results.
    std::vector<int> scanned;
    std::vector<std::pair<std::uint64_t, Holder>> met;  // every socket of the processes read
    std::vector<std::pair<std::uint64_t, Holder>> gone;  // checked holders that let their socket go
    bool complete = false;
};

struct SocketOwners::Walker {
    // At most this many walks wait; run drops the oldest waiting one, unperformed, to make room.
    static constexpr std::size_t kMaximumQueued = 4;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Walk> queued;
    std::vector<Walk> done;
    std::uint64_t nextId = 0;
    bool started = false;
    bool stop = false;
    std::string procRoot;
    // With `since`, lets run tell how long the thread has been inside one process.
    int current = 0;  // the process being read, 0 between processes
    std::chrono::steady_clock::time_point since;

    void reading(int pid)
    {
        std::lock_guard lock(mutex);
        current = pid;
        since = std::chrono::steady_clock::now();
    }

    // First re-reads each checked holder's descriptor link: a link missing, unreadable or naming
    // another inode marks that holder gone. Then lists the sockets of each pid in order, skipping
    // avoided ones, recording every socket met, and stops early once every wanted inode has been
    // seen, when some are wanted.
    static void perform(Walker& self, Walk& walk)
    {
        const std::string& procRoot = self.procRoot;
        for (const auto& [inode, holder] : walk.check) {
            self.reading(holder.pid);
            const std::string path = procRoot + "/" + std::to_string(holder.pid) + "/fd/" + std::to_string(holder.fd);
            char link[64];
            const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
            if (n <= 0 || std::size_t(n) >= sizeof link ||
                socketInodeFromLink(std::string_view(link, std::size_t(n))) != inode)
                walk.gone.emplace_back(inode, holder);
        }
        std::size_t remaining = walk.wanted.size();
        // Marks each wanted inode once, so a socket held by several descriptors counts down
        // `remaining` only once.
        std::vector<bool> met(walk.wanted.size(), false);
        for (int pid : walk.pids) {
            std::uint64_t startTime = 0;
            const std::size_t before = walk.met.size();
            walk.scanned.push_back(pid);
            if (std::binary_search(walk.avoided.begin(), walk.avoided.end(), pid)) continue;
            self.reading(pid);
            forEachSocketOf(procRoot, pid, &startTime, [&](int fd, std::uint64_t inode) {
                walk.met.emplace_back(inode, Holder{pid, 0, fd});
                auto it = std::lower_bound(walk.wanted.begin(), walk.wanted.end(), inode);
                if (it != walk.wanted.end() && *it == inode && !met[std::size_t(it - walk.wanted.begin())]) {
                    met[std::size_t(it - walk.wanted.begin())] = true;
                    --remaining;
                }
                return true;
            });
            // Every socket this process yielded gets its start time, which lets addHolder tell it
            // from a later process with the same pid.
            for (std::size_t i = before; i < walk.met.size(); ++i) walk.met[i].second.startTime = startTime;
            if (!walk.wanted.empty() && remaining == 0) break;
        }
        self.reading(0);
        walk.complete = true;
    }

    // The walker thread's body. It holds its own reference to the Walker, so a walker that
    // SocketOwners has replaced or dropped stays alive until its thread ends. Each walk is
    // performed without the lock, so run can time out and look at `current` meanwhile.
    static void loop(std::shared_ptr<Walker> self)
    {
        std::unique_lock lock(self->mutex);
        for (;;) {
            self->changed.wait(lock, [&] { return self->stop || !self->queued.empty(); });
            // stop is checked before the queue: walks still waiting when it is set are never
            // performed.
            if (self->stop) return;
            Walk walk = std::move(self->queued.front());
            self->queued.pop_front();
            lock.unlock();
            perform(*self, walk);
            lock.lock();
            self->done.push_back(std::move(walk));
            self->changed.notify_all();
        }
    }
};

// No thread is started here; the first run starts it.
SocketOwners::SocketOwners(std::string procRoot, double waitBudget)
    : procRoot_(std::move(procRoot)), waitBudget_(waitBudget), walker_(std::make_shared<Walker>())
{
    walker_->procRoot = procRoot_;
}

// The thread sees stop once any walk in progress ends, then returns.
SocketOwners::~SocketOwners()
{
    // A walk held by another process's files keeps only its own thread, which ends after it.
    std::lock_guard lock(walker_->mutex);
    walker_->stop = true;
    walker_->changed.notify_all();
}

// Queues the walk with the current avoided list and a fresh id, starts the thread on first use,
// and waits up to waitBudget_ for that id to appear among finished walks. Answers whether it
// finished in time; a walk that did not is merged by a later call once done.
bool SocketOwners::run(Walk walk)
{
    std::unique_lock lock(walker_->mutex);
    // Set here only when a stuck walker could not be replaced because avoided_ is full: run then
    // refuses every walk.
    if (walker_->stop) return false;  // every thread left was held: no more walks
    if (!walker_->started) {
        std::thread(Walker::loop, walker_).detach();
        walker_->started = true;
    }
    walk.avoided = avoided_;
    const std::uint64_t id = walk.id = ++walker_->nextId;
    if (walker_->queued.size() >= Walker::kMaximumQueued) walker_->queued.pop_front();
    walker_->queued.push_back(std::move(walk));
    walker_->changed.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitBudget_);
    bool ended = walker_->changed.wait_until(lock, deadline, [&] {
        for (const Walk& done : walker_->done)
            if (done.id == id) return true;
        return false;
    });
    // Every finished walk is taken, not only this one, so results of walks whose callers stopped
    // waiting are merged too.
    std::vector<Walk> done = std::move(walker_->done);
    walker_->done.clear();
    // The walk did not finish, the thread is inside a process, and has been in it longer than
    // kStuckSeconds.
    if (!ended && walker_->current != 0 &&
        std::chrono::steady_clock::now() - walker_->since > std::chrono::duration<double>(kStuckSeconds)) {
        // A process's files have held the walk this long: that walk is left to its thread, the
        // process is passed over from now on, and later walks run on a new thread.
        const int stuck = walker_->current;
        // The old thread is told to stop after its walk, and its waiting walks move to the new
        // walker with the pid added to their avoided list. When avoided_ is full no new walker is
        // made: the waiting walks are dropped and walker_ stays stopped.
        walker_->stop = true;
        walker_->changed.notify_all();
        std::deque<Walk> queued = std::move(walker_->queued);
        lock.unlock();
        if (avoided_.size() < kMaximumAvoided) {
            avoided_.insert(std::lower_bound(avoided_.begin(), avoided_.end(), stuck), stuck);
            walker_ = std::make_shared<Walker>();
            walker_->procRoot = procRoot_;
            std::lock_guard relock(walker_->mutex);
            walker_->queued = std::move(queued);
            for (Walk& again : walker_->queued) again.avoided = avoided_;
        }
    } else {
        lock.unlock();
    }
    for (const Walk& finished : done) take(finished);
    return ended;
}

void SocketOwners::collect()
{
    std::vector<Walk> done;
    {
        std::lock_guard lock(walker_->mutex);
        done = std::move(walker_->done);
        walker_->done.clear();
    }
    for (const Walk& finished : done) take(finished);
}

// Marks the walk's pids as scanned, removes holders found gone (same pid and descriptor), dropping
// inodes left with none, and then adds holders met for inodes already known or wanted; other
// sockets of the processes read are not stored.
void SocketOwners::take(const Walk& walk)
{
    for (int pid : walk.scanned) scannedPids_[pid] = true;
    for (const auto& [inode, gone] : walk.gone) {
        auto it = owners_.find(inode);
        if (it == owners_.end()) continue;
        const Holder& holder = gone;
        std::erase_if(it->second, [&](const Holder& known) { return known.pid == holder.pid && known.fd == holder.fd; });
        if (it->second.empty()) owners_.erase(it);
    }
    // The wanted sockets, and further holders of those already known.
    for (const auto& [inode, holder] : walk.met) {
        if (owners_.count(inode) || std::binary_search(walk.wanted.begin(), walk.wanted.end(), inode))
            addHolder(inode, holder);
    }
}

// The holder that started last; on equal start times the first kept. If a parent started at tick
// 100 and its child at tick 250 both hold the socket, the child is answered.
const SocketOwners::Holder* SocketOwners::holderOf(std::uint64_t inode) const
{
    auto it = owners_.find(inode);
    if (it == owners_.end() || it->second.empty()) return nullptr;
    const Holder* best = &it->second.front();
    for (const Holder& holder : it->second)
        if (holder.startTime > best->startTime) best = &holder;
    return best;
}

int SocketOwners::pidOf(std::uint64_t inode) const
{
    const Holder* holder = holderOf(inode);
    return holder ? holder->pid : -1;
}

void SocketOwners::clear()
{
    owners_.clear();
    scannedPids_.clear();
}

// `liveSorted` must be ascending; every inode not in it is forgotten with all its holders.
void SocketOwners::retain(const std::vector<std::uint64_t>& liveSorted)
{
    std::erase_if(owners_, [&](const auto& entry) {
        return !std::binary_search(liveSorted.begin(), liveSorted.end(), entry.first);
    });
}

// A holder with the same pid and start time only updates its descriptor. When kMaximumHolders are
// kept, the earliest-started one is replaced, unless the new holder started even earlier, which is
// then dropped: with kept start times 100 and 300 and a full list, a holder from 200 replaces 100,
// one from 50 is ignored.
void SocketOwners::addHolder(std::uint64_t inode, const Holder& holder)
{
    std::vector<Holder>& holders = owners_[inode];
    for (Holder& known : holders) {
        if (known.pid == holder.pid && known.startTime == holder.startTime) {
            known.fd = holder.fd;
            return;
        }
    }
    if (holders.size() >= kMaximumHolders) {
        // The oldest goes: it is the one least likely to be credited.
        auto oldest = std::min_element(holders.begin(), holders.end(),
            [](const Holder& a, const Holder& b) { return a.startTime < b.startTime; });
        if (oldest->startTime > holder.startTime) return;
        *oldest = holder;
        return;
    }
    holders.push_back(holder);
}

// Read on the calling thread, not through the walker, so the avoided list does not apply.
bool SocketOwners::socketsOfPid(int pid, std::vector<std::pair<int, std::uint64_t>>& out) const
{
    out.clear();
    return forEachSocketOf(procRoot_, pid, nullptr, [&](int fd, std::uint64_t inode) {
        out.emplace_back(fd, inode);
        return true;
    });
}

// The table is made on first use and opens each file per read. Scanned pids no longer listed are
// forgotten, so such a pid is read again if it reappears; the binary search relies on the list
// being ascending.
bool SocketOwners::listPids()
{
    if (!processes_) processes_.emplace(procRoot_, false);
    if (!processes_->listAllPids(pids_)) return false;
    std::erase_if(scannedPids_, [&](const auto& entry) { return !std::binary_search(pids_.begin(), pids_.end(), entry.first); });
    return true;
}

// Walks every listed pid not scanned before, reading each whole, since no inode is wanted.
bool SocketOwners::scanNewProcesses()
{
    collect();
    if (!listPids()) return false;
    Walk walk;
    for (int pid : pids_)
        if (!scannedPids_.count(pid)) walk.pids.push_back(pid);
    if (!walk.pids.empty()) lastComplete_ = run(std::move(walk));
    return true;
}

// Re-checks every known holder of the given inodes; inodes with no known holder are passed over.
void SocketOwners::verify(const std::vector<std::uint64_t>& inodes)
{
    collect();
    Walk walk;
    for (std::uint64_t inode : inodes) {
        auto it = owners_.find(inode);
        if (it == owners_.end()) continue;
        for (const Holder& holder : it->second) walk.check.emplace_back(inode, holder);
    }
    if (!walk.check.empty()) lastComplete_ = run(std::move(walk));
}

// Finds holders of the nonzero, distinct inodes not yet known. Answers how many of those are known
// afterwards, or 0 when none was unknown to begin with.
std::size_t SocketOwners::resolve(const std::vector<std::uint64_t>& wantedInodes, const std::vector<int>& hintPids,
    std::uint32_t uid, bool thorough)
{
    collect();
    Walk walk;
    for (std::uint64_t inode : wantedInodes)
        if (inode != 0 && !owners_.count(inode)) walk.wanted.push_back(inode);
    std::sort(walk.wanted.begin(), walk.wanted.end());
    walk.wanted.erase(std::unique(walk.wanted.begin(), walk.wanted.end()), walk.wanted.end());
    lastComplete_ = true;
    if (walk.wanted.empty()) return 0;
    // Kept apart because the walk is moved into run below.
    const std::vector<std::uint64_t> wanted = walk.wanted;

    // Given pids first; then processes not scanned before (a new socket is most often a new
    // process's, and a socket it was given it shares with the process it came from); then, when
    // thorough, the socket's user's processes and the rest.
    std::unordered_map<int, bool> done;
    for (int pid : hintPids) {
        if (pid <= 0 || done.count(pid)) continue;
        done[pid] = true;
        walk.pids.push_back(pid);
    }
    auto foundAll = [&] {
        return std::all_of(wanted.begin(), wanted.end(), [&](std::uint64_t inode) { return owners_.count(inode) != 0; });
    };
    // The given pids alone first, without listing every process: most often they hold them.
    if (!walk.pids.empty()) {
        Walk hinted;
        hinted.wanted = walk.wanted;
        hinted.pids = std::move(walk.pids);
        walk.pids.clear();
        lastComplete_ = run(std::move(hinted));
        if (foundAll()) return wanted.size();
        // The hinted walk missed the wait budget: 0 is answered, and what it finds is merged by a
        // later call.
        if (!lastComplete_) return 0;
        std::erase_if(walk.wanted, [&](std::uint64_t inode) { return owners_.count(inode) != 0; });
    }
    if (listPids()) {
        for (int pid : pids_) {
            // Processes already scanned are not read again; a socket they hold is found only when
            // thorough.
            if (scannedPids_.count(pid) || done.count(pid)) continue;
            done[pid] = true;
            walk.pids.push_back(pid);
        }
        if (thorough) {
            std::vector<int> others;
            const int root = ::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            for (int pid : pids_) {
                if (done.count(pid)) continue;
                struct stat info;
                const std::string name = std::to_string(pid);
                // The owner of a process's /proc folder stands for its user; a pid whose folder
                // cannot be examined goes with the others, last.
                if (root >= 0 && ::fstatat(root, name.c_str(), &info, 0) == 0 && info.st_uid == uid) walk.pids.push_back(pid);
                else others.push_back(pid);
            }
            if (root >= 0) ::close(root);
            walk.pids.insert(walk.pids.end(), others.begin(), others.end());
        }
    }
    if (!walk.pids.empty()) lastComplete_ = run(std::move(walk));
    std::size_t found = 0;
    for (std::uint64_t inode : wanted)
        if (owners_.count(inode)) ++found;
    return found;
}

}  // namespace kvn::sockets
