"""Each packet's owner, in the shapes of traffic that socket-table lookups lose or misplace: short
connections, fresh sockets per query, sockets handed to a child after a fork, a stream beside a stream
of new sockets, and traffic forwarded between two other namespaces to a port a local process listens
on; sockets passed on (SCM_RIGHTS, socket activation), SO_REUSEPORT groups, dual-stack servers,
sendfile and splice, ping sockets, and a gone sender's queued bytes while a new process has its pid.
The real daemon holds the network list; its lists are summed per process and compared with
loopback's own counters and with the other end of each exchange."""

import ctypes
import os
import subprocess
import time
import unittest

from test_capture import FALLBACK_ENV, NETWORK, CaptureCase, Role, link_counters
from korvane import wait_for

CLONE_NEWNET = 0x40000000


def setUpModule():
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        raise unittest.SkipTest("no network namespace: %s" % os.strerror(ctypes.get_errno()))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # Ping sockets for every group, in this namespace only.
    subprocess.run(["sysctl", "-q", "-w", "net.ipv4.ping_group_range=0 2147483647"], check=True)


def peer_namespace(holders, link, here, there):
    """A network namespace joined to this one by a veth pair (`link` here, addresses here/24 and
    there/24); answers the prefix that runs a command in it."""
    p = subprocess.Popen(["unshare", "-n", "sleep", "600"])
    holders.append(p)
    wait_for(lambda: os.readlink("/proc/%d/ns/net" % p.pid) != os.readlink("/proc/self/ns/net"))
    ns = ["nsenter", "--net=/proc/%d/ns/net" % p.pid]
    run = lambda *a: subprocess.run(list(a), check=True)
    run("ip", "link", "add", link, "type", "veth", "peer", "name", link + "p")
    run("ip", "link", "set", link + "p", "netns", "/proc/%d/ns/net" % p.pid)
    run("ip", "addr", "add", here + "/24", "dev", link)
    run("ip", "link", "set", link, "up")
    run(*ns, "ip", "addr", "add", there + "/24", "dev", link + "p")
    run(*ns, "ip", "link", "set", link + "p", "up")
    run(*ns, "ip", "link", "set", "lo", "up")
    return ns


class Shape(Role):
    """One process of owner_traffic.py; `first` is the first line it printed."""

    def __init__(self, *args, prefix=()):
        super().__init__(*args, prefix=prefix, script="owner_traffic.py")
        self.first = self.line()

    def go(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def wait_done(self):
        while self.line() != "done":
            pass


def loopback_ip_bytes():
    """IP bytes that crossed lo so far (both directions show once: lo counts each packet once)."""
    tx_bytes, tx_packets = link_counters("lo")
    return tx_bytes - 14 * tx_packets


class OwnerCase(CaptureCase):
    def shape(self, *args, prefix=()):
        s = Shape(*args, prefix=prefix)
        self.roles.append(s)
        return s

    def stream_beside_queries(self):
        self.start_daemon()
        c = self.client()
        c.start(NETWORK)
        self.expect_path()
        tcp, udp = self.shape("tcp-server", "127.0.0.1"), self.shape("udp-server", "127.0.0.1")
        queries = self.shape("queries", "127.0.0.1", udp.first, 20, 100, 0.25)  # about 4 a second for 5 s
        stream = self.shape("stream", "127.0.0.1", tcp.first, 20 << 20, 3)
        self.settle(c)
        since = time.monotonic()
        queries.go()
        time.sleep(1)
        stream.go()
        for s in (stream, queries):
            s.wait_done()
        sums, _ = self.totals(c, since, [stream.pid, tcp.pid])
        self.assertGreaterEqual(sums[stream.pid]["u"], 0.99 * (20 << 20))
        self.assertClose(sums[tcp.pid]["d"], sums[stream.pid]["u"], share=0.01, what="receiver against sender")

    def forwarded(self, both_ends):
        """Namespaces a (10.77.1.2, fd77:1::2) and b (10.77.2.2, fd77:2::2) reach each other through this
        one, which has a process listening on every address on the same ports."""
        holders = []

        def namespace():
            p = subprocess.Popen(["unshare", "-n", "sleep", "600"])
            holders.append(p)
            wait_for(lambda: os.readlink("/proc/%d/ns/net" % p.pid) != os.readlink("/proc/self/ns/net"))
            return ["nsenter", "--net=/proc/%d/ns/net" % p.pid], p.pid

        run = lambda *a: subprocess.run(list(a), check=True)
        try:
            a, a_pid = namespace()
            b, b_pid = namespace()
            for n, (ns, pid) in enumerate(((a, a_pid), (b, b_pid)), start=1):
                here, there = "kvf%d" % n, "kvp%d" % n
                run("ip", "link", "add", here, "type", "veth", "peer", "name", there)
                run("ip", "link", "set", there, "netns", "/proc/%d/ns/net" % pid)
                run("ip", "addr", "add", "10.77.%d.1/24" % n, "dev", here)
                run("ip", "-6", "addr", "add", "fd77:%d::1/64" % n, "dev", here, "nodad")
                run("ip", "link", "set", here, "up")
                run(*ns, "ip", "addr", "add", "10.77.%d.2/24" % n, "dev", there)
                run(*ns, "ip", "-6", "addr", "add", "fd77:%d::2/64" % n, "dev", there, "nodad")
                run(*ns, "ip", "link", "set", there, "up")
                run(*ns, "ip", "route", "add", "default", "via", "10.77.%d.1" % n)
                run(*ns, "ip", "-6", "route", "add", "default", "via", "fd77:%d::1" % n)
            run("sysctl", "-q", "-w", "net.ipv4.ip_forward=1")
            run("sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1")

            self.start_daemon()
            c = self.client()
            c.start(NETWORK)
            self.expect_path()
            tcp_far = self.shape("tcp-server", "10.77.2.2", prefix=b)
            udp_far = self.shape("udp-server", "fd77:2::2", prefix=b)
            # Listeners here on every address, on the same ports.
            tcp_here = self.shape("tcp-server", "0.0.0.0", tcp_far.first)
            udp_here = self.shape("udp-server", "::", udp_far.first)
            stream = self.shape("stream", "10.77.2.2", tcp_far.first, 2 << 20, prefix=a)
            queries = self.shape("queries", "fd77:2::2", udp_far.first, 50, 500, 0)
            queries_far = self.shape("queries", "fd77:2::2", udp_far.first, 50, 500, 0, prefix=a)
            self.settle(c)
            since = time.monotonic()
            for s in (stream, queries, queries_far):
                s.go()
            for s in (stream, queries, queries_far):
                s.wait_done()
            pids = [tcp_here.pid, udp_here.pid, stream.pid, tcp_far.pid, queries_far.pid, udp_far.pid, queries.pid]
            sums, _ = self.totals(c, since, pids)
            for listener in (tcp_here, udp_here):
                self.assertEqual(sums[listener.pid], {"u": 0.0, "d": 0.0}, "a local listener got forwarded traffic")
            if both_ends:
                # IPv6 datagrams count their payload: the 8-byte UDP header and the query.
                self.assertClose(sums[queries.pid]["u"], 50 * 508, share=0.01, what="local queries over the link")
                self.assertGreaterEqual(sums[stream.pid]["u"], 0.99 * (2 << 20))
                self.assertClose(sums[tcp_far.pid]["d"], sums[stream.pid]["u"], share=0.01, what="far receiver")
                self.assertClose(sums[queries_far.pid]["u"], 50 * 508, share=0.01, what="far queries")
                self.assertClose(sums[udp_far.pid]["d"], 100 * 508, share=0.01, what="far server")
        finally:
            for n in (1, 2):
                subprocess.run(["ip", "link", "del", "kvf%d" % n], stderr=subprocess.DEVNULL)
            for p in holders:
                p.kill()
                p.wait()


    def shapes_within_a_twentieth(self):
        """Programs already running when counting starts, each moving bytes for a second or more, in the
        shapes where the socket that carries a packet is not simply its maker's: each process is
        credited within 5% of what it moved, and the process that only made or handed on a socket
        with nothing."""
        holders = []
        MiB = 1 << 20
        try:
            ns = peer_namespace(holders, "kvo0", "198.18.1.1", "198.18.1.2")
            far = self.shape("tcp-server", "198.18.1.2", prefix=ns)
            dual = self.shape("tcp-server", "::")  # IPv6 on every address, taking IPv4 too
            sink4, sink6 = self.shape("tcp-server", "127.0.0.1"), self.shape("tcp-server", "::1")
            scm = self.shape("scm-server", "127.0.0.1")
            scm_worker = int(scm.line().split()[1])
            manager = self.shape("activated", "127.0.0.1")
            service = int(manager.line().split()[1])
            group = self.shape("reuseport", "127.0.0.1", 4)
            workers = [int(group.line().split()[1]) for _ in range(4)]
            clients = {
                "200 connections of 100 kB over a veth, 100 a second": self.shape(
                    "many", "198.18.1.2", far.first, 200, 100000, 1.0, 100),
                "an IPv4 client of a dual-stack server": self.shape(
                    "stream", "198.18.1.1", dual.first, 8 * MiB, 1.5, prefix=ns),
                "sendfile": self.shape("sendfile", "127.0.0.1", sink4.first, 16 * MiB, 1.5),
                "splice": self.shape("splice", "::1", sink6.first, 16 * MiB, 1.5),
                "to an acceptor that hands connections on": self.shape(
                    "many", "127.0.0.1", scm.first, 4, 4 * MiB, 1.5, 20),
                "to a socket-activated service, TCP": self.shape("stream", "127.0.0.1", manager.first, 8 * MiB, 1.5),
                "to a socket-activated service, UDP": self.shape(
                    "datagrams", "127.0.0.1", manager.first, 1, 1000, 1400, 1.5),
                "to a SO_REUSEPORT group, TCP": self.shape("many", "127.0.0.1", group.first, 40, MiB, 1.2, 40),
                "to a SO_REUSEPORT group, UDP": self.shape("datagrams", "127.0.0.1", group.first, 16, 200, 1000, 1.5),
                "ping socket": self.shape("ping", "127.0.0.1", 400, 1000, 1.5),
            }
            self.start_daemon()
            c = self.client()
            c.start(NETWORK)
            self.expect_path()
            self.settle(c)
            since = time.monotonic()
            for client in clients.values():
                client.go()
            for client in clients.values():
                client.wait_done()
            group.go()  # "report"
            got = {}
            for _ in workers:
                _, pid, tcp, datagrams, datagram_bytes = group.line().split()
                got[int(pid)] = int(tcp) + int(datagram_bytes) + 28 * int(datagrams)
            local = [cl.pid for name, cl in clients.items() if name != "an IPv4 client of a dual-stack server"]
            pids = local + [dual.pid, sink4.pid, sink6.pid, scm.pid, scm_worker, manager.pid, service, group.pid] + workers
            sums, _ = self.totals(c, since, pids)

            # (situation, the process, upload or download, the bytes it moved: payload and, for datagrams
            # and pings, their headers; TCP's headers stay well within the 5%)
            ping = 400 * (1000 + 8 + 20)
            expected = [
                ("a running program opening 200 connections over a veth", clients[
                    "200 connections of 100 kB over a veth, 100 a second"].pid, "u", 200 * 100000),
                ("a dual-stack server receiving from an IPv4 client", dual.pid, "d", 8 * MiB),
                ("a sendfile sender", clients["sendfile"].pid, "u", 16 * MiB),
                ("a splice sender", clients["splice"].pid, "u", 16 * MiB),
                ("a worker given connections over SCM_RIGHTS", scm_worker, "d", 16 * MiB),
                ("a socket-activated service", service, "d", 8 * MiB + 1400 * 1028),
                ("a ping socket's requests", clients["ping socket"].pid, "u", ping),
                ("a ping socket's replies", clients["ping socket"].pid, "d", ping),
            ] + [("SO_REUSEPORT worker %d of 4" % (i + 1), pid, "d", got[pid]) for i, pid in enumerate(workers)]
            for situation, pid, direction, moved in expected:
                with self.subTest(situation):
                    self.assertGreater(moved, 0)
                    self.assertClose(sums[pid][direction], moved, share=0.05, what=situation)
            self.assertClose(sum(got.values()), 40 * MiB + 16 * 200 * 1028, share=0.01, what="the group's own count")
            for situation, pid, moved in (("the acceptor", scm.pid, 16 * MiB), ("the service manager", manager.pid, 8 * MiB)):
                with self.subTest(situation):
                    self.assertLess(sums[pid]["d"], 0.05 * moved, situation + " read nothing")
        finally:
            subprocess.run(["ip", "link", "del", "kvo0"], stderr=subprocess.DEVNULL)
            for p in holders:
                p.kill()
                p.wait()

    def reused_pid(self):
        """A sender sends to a slow reader for a while, queues 6 MiB more and exits; a new process is given its pid while the
        kernel still sends what was queued. Those bytes were the gone process's: nobody gets them."""
        MiB = 1 << 20
        reader = self.shape("slow-server", "127.0.0.1", 1.5 * MiB)
        sender = self.shape("queue-exit", "127.0.0.1", reader.first, 6 * MiB)
        self.start_daemon()
        c = self.client()
        c.start(NETWORK)
        self.expect_path()
        self.settle(c)
        since = time.monotonic()
        sender.go()
        sender.wait_done()
        sender.process.wait(timeout=10)
        newcomer = self.shape("same-pid", sender.pid)
        self.assertEqual(newcomer.first, "pid %d" % sender.pid, "the pid could not be given again")
        taken = time.monotonic()
        got = int(reader.line().split()[1])
        self.assertEqual(got, 6 * MiB + (1 << 18))
        # At 1.5 MiB a second the 6 MiB take 4 s, two process passes and more, nearly all while the
        # newcomer holds the pid.
        self.assertGreater(time.monotonic() - taken, 3.0, "the queued bytes were sent before the pid was taken")
        sums, _ = self.totals(c, since, [sender.pid, reader.pid])
        self.assertEqual(sums[sender.pid], {"u": 0.0, "d": 0.0}, "the newcomer inherited the gone sender's bytes")
        self.assertGreater(sums[reader.pid]["d"], 0.9 * got, "the reader")


class KernelCounts(OwnerCase):
    def test_every_shape_on_loopback_is_credited_to_its_own_process(self):
        self.start_daemon()
        c = self.client()
        c.start(NETWORK)
        self.expect_path()
        tcp4, tcp6 = self.shape("tcp-server", "127.0.0.1"), self.shape("tcp-server", "::1")
        udp4, udp6 = self.shape("udp-server", "127.0.0.1"), self.shape("udp-server", "::1")
        # A listener made by one process whose connections a forked worker accepts and only reads.
        forked = self.shape("forked-server", "127.0.0.1")
        worker = int(forked.line().split()[1])
        servers = [tcp4, tcp6, udp4, udp6]
        MiB = 1 << 20
        # (client, its server, bytes it sends at least)
        shapes = {
            "8 connections of 1 MiB, each open 0.4 s": (
                self.shape("connections", "127.0.0.1", tcp4.first, 8, MiB, 0.4, 0), tcp4, 8 * MiB),
            "100 connections of 20 kB, each held 50 ms": (
                self.shape("connections", "::1", tcp6.first, 100, 20000, 0.05, 0), tcp6, 100 * 20000),
            "200 connections a second, each under 10 ms": (
                self.shape("connections", "127.0.0.1", tcp4.first, 200, 16000, 0, 200), tcp4, 200 * 16000),
            "100 queries from fresh IPv4 sockets": (
                self.shape("queries", "127.0.0.1", udp4.first, 100, 400, 0.01), udp4, 100 * (400 + 28)),
            "100 queries from fresh IPv6 sockets": (
                self.shape("queries", "::1", udp6.first, 100, 400, 0.01), udp6, 100 * (400 + 8)),
            "connect, fork, exit; the child sends": (
                self.shape("fork-exit", "127.0.0.1", tcp4.first, 5 * MiB), tcp4, 5 * MiB),
            "two processes share a socket after a fork": (
                self.shape("fork-share", "::1", tcp6.first, 3 * MiB, MiB), tcp6, 3 * MiB),
            "50 connections to a worker forked after listening": (
                self.shape("connections", "127.0.0.1", forked.first, 50, 20000, 0, 0), forked, 50 * 20000),
        }
        self.settle(c)
        before = loopback_ip_bytes()
        since = time.monotonic()
        clients = [client for client, _, _ in shapes.values()]
        for client in clients:
            client.go()
        children = {}
        for name in ("connect, fork, exit; the child sends", "two processes share a socket after a fork"):
            client = shapes[name][0]
            children[name] = int(client.line().split()[1])
        for client in clients:
            client.wait_done()
        pids = [s.pid for s in servers] + [cl.pid for cl in clients] + list(children.values()) + [forked.pid, worker]
        sums, _ = self.totals(c, since, pids)
        counted = loopback_ip_bytes() - before
        # An IPv6 packet counts its payload without its 40-byte header; lo's counters include it.
        # Every packet on lo is sent by one local process and received by another: the uploads of all
        # of them, and so their downloads, are the traffic on lo.
        up = sum(s["u"] for s in sums.values())
        down = sum(s["d"] for s in sums.values())
        self.assertClose(down, up, share=0.01, what="all downloads against all uploads")
        self.assertLessEqual(up, counted * 1.01, "more than lo carried")
        self.assertGreater(up, counted * 0.9, "lo carried IPv6 headers too, never 10%")

        senders = {name: client.pid for name, (client, _, _) in shapes.items()}
        senders["connect, fork, exit; the child sends"] = children["connect, fork, exit; the child sends"]
        for name, (client, server, least) in shapes.items():
            with self.subTest(name):
                pid = senders[name]
                # Each part within the bounds every shape has: what was sent (less 1%: the sums are
                # rates times the gaps between pushes as this client saw them arrive, which a loaded
                # machine delays by milliseconds) up to a tenth more (retransmissions, which a loaded
                # machine makes on lo too, count as sent). Either part given the other's bytes would be
                # far outside.
                if name == "two processes share a socket after a fork":
                    child = children[name]
                    for who, part, sent in (("parent", pid, 3 * MiB), ("child", child, MiB)):
                        self.assertGreater(sums[part]["u"], 0.99 * sent, "the %s's part" % who)
                        self.assertLess(sums[part]["u"], 1.1 * sent, "the %s's part" % who)
                    continue
                self.assertGreaterEqual(sums[pid]["u"], least * 0.99)
                self.assertLess(sums[pid]["u"], least * 1.1)
        # What every client sent, each server received: nothing went to a stranger or to nobody.
        by_server = {s.pid: 0.0 for s in servers + [forked]}
        for name, (client, server, _) in shapes.items():
            by_server[server.pid] += sums[client.pid]["u"]
        for name, child in children.items():
            by_server[shapes[name][1].pid] += sums[child]["u"]
        for server in servers:
            with self.subTest(server=server.first):
                self.assertClose(sums[server.pid]["d"], by_server[server.pid], share=0.01,
                                 what="received against what its clients sent")
        # The worker, not the process that made the listener, received the connections: the listener's
        # maker gets the handshakes, and a connection only when the worker left it unread for a second.
        client = shapes["50 connections to a worker forked after listening"][0]
        self.assertClose(sums[worker]["d"] + sums[forked.pid]["d"], sums[client.pid]["u"], share=0.01,
                         what="the forked worker and the listener's maker")
        self.assertGreater(sums[worker]["d"], 0.9 * sums[client.pid]["u"], "the forked worker")

    def test_forwarded_traffic_is_credited_to_its_two_ends_never_to_a_local_listener(self):
        self.forwarded(both_ends=True)


class FallbackCounts(OwnerCase):
    daemon_env = FALLBACK_ENV

    def test_each_shape_of_socket_use_is_credited_within_a_twentieth(self):
        self.shapes_within_a_twentieth()

    def test_a_gone_senders_bytes_go_to_nobody_not_to_its_pids_next_holder(self):
        self.reused_pid()

    def test_forwarded_traffic_is_not_credited_to_a_local_listener(self):
        self.forwarded(both_ends=False)

    def test_a_stream_beside_fresh_sockets_is_credited(self):
        self.stream_beside_queries()


class KernelStream(OwnerCase):
    def test_a_stream_beside_fresh_sockets_is_credited(self):
        self.stream_beside_queries()


if __name__ == "__main__":
    unittest.main()
