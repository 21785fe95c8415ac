"""Per-process traffic: the real daemon, in a network namespace of its own, counts known traffic for
the right processes, whether the kernel counts it (the default where the daemon may load its
programs) or packets are captured (the fallback, forced by pointing the loader at a missing file);
it counts only while any client holds the network list, leaves nothing attached in the kernel when
it ends, however it ends, and serves on without the right to capture."""

import ctypes
import json
import os
import re
import subprocess
import sys
import time
import unittest

from korvane import Daemon, Root, WireClient, program, rolling_log_text, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
NETWORK = 8
CLONE_NEWNET = 0x40000000


def setUpModule():
    # Everything this module starts lives in a network namespace of its own.
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        raise unittest.SkipTest("no network namespace: %s" % os.strerror(ctypes.get_errno()))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def link_counters(name):
    """(tx bytes, tx packets) of a link in this namespace."""
    with open("/proc/net/dev") as f:
        for line in f:
            if line.strip().startswith(name + ":"):
                fields = line.split(":", 1)[1].split()
                return int(fields[8]), int(fields[9])
    raise AssertionError("no link " + name)


def tcp_counters_of(pid):
    """What `ss -tin` tells of a process's TCP connections: bytes sent (retransmissions included),
    retransmitted, acknowledged and received, and segments sent and received, summed."""
    out = subprocess.run(["ss", "-tinpH"], capture_output=True, text=True).stdout.splitlines()
    counters = {"bytes_sent": 0, "bytes_retrans": 0, "bytes_acked": 0, "bytes_received": 0, "segs_out": 0,
                "segs_in": 0}
    for line, info in zip(out, out[1:]):
        if "pid=%d," % pid not in line:
            continue
        for key in counters:
            m = re.search(r"\b%s:(\d+)" % key, info)
            if m:
                counters[key] += int(m.group(1))
    return counters


def packet_sockets_of(pid):
    out = subprocess.run(["ss", "-0p"], capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() if "pid=%d," % pid in line)


def kernel_links_of(pid):
    """{link id: program id} of the cgroup BPF links process `pid` holds (the capture's), from its
    descriptors' fdinfo; other links (the process pass's task iterator) are not the capture's."""
    links = {}
    folder = "/proc/%d/fd" % pid
    for fd in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, fd)) != "anon_inode:bpf_link":
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                info = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        if info.get("link_type", "").strip() != "cgroup":
            continue
        links[int(info["link_id"])] = int(info["prog_id"])
    return links


def bpftool_json(*args):
    return json.loads(subprocess.run(["bpftool", "-j", *args], capture_output=True, text=True).stdout.strip() or "[]")


def cgroup_programs_of(pid):
    """Programs of `pid`'s links that bpftool cgroup show lists on the cgroup v2 root."""
    ids = set(kernel_links_of(pid).values())
    return sorted(p["id"] for p in bpftool_json("cgroup", "show", CGROUP2) if p["id"] in ids)


def cgroup2_root():
    with open("/proc/self/mountinfo") as f:
        for line in f:
            before, after = line.split(" - ", 1)
            if after.split()[0] == "cgroup2" and before.split()[3] == "/":
                return before.split()[4]
    return None


CGROUP2 = cgroup2_root()
KERNEL_PATH_LINE = "Capture: every packet's owner counted by the kernel"
FALLBACK_LINE = "Capture: packets of every interface, owners from the socket tables"
# Where the daemon may not load its programs, it captures packets.
FALLBACK_ENV = {"KORVANE_KERNEL_BTF": "/nonexistent/vmlinux"}


class Role:
    """One process of a traffic script (traffic.py unless told)."""

    def __init__(self, *args, prefix=(), script="traffic.py"):
        self.process = subprocess.Popen([*prefix, sys.executable, os.path.join(HERE, script), *map(str, args)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.pid = self.process.pid

    def line(self):
        text = self.process.stdout.readline()
        if not text:
            raise AssertionError("traffic role ended early")
        return text.strip()

    def go(self, *numbers):
        self.process.stdin.write("go %s\n" % " ".join(str(n) for n in numbers))
        self.process.stdin.flush()
        self.line()  # "sent"

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


class CaptureCase(unittest.TestCase):
    daemon_env = {}  # the kernel counts

    def setUp(self):
        self.root = Root()
        self.root.write_requirement([os.path.realpath(sys.executable)])
        self.roles = []
        self.clients = []
        self.daemon = None

    def tearDown(self):
        for c in self.clients:
            c.close()
        for r in self.roles:
            r.stop()
        if self.daemon:
            self.daemon.kill()
        self.root.cleanup()

    def start_daemon(self, prefix=()):
        if prefix:
            daemon = Daemon.__new__(Daemon)
            daemon.root = self.root
            daemon.process = subprocess.Popen([*prefix, program("KorvaneHelper")], env=self.root.env(**self.daemon_env),
                                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL)
            daemon.started = time.monotonic()
        else:
            daemon = Daemon(self.root, env=self.root.env(**self.daemon_env))
        self.daemon = daemon.wait_ready()
        return self.daemon

    def expect_path(self):
        """Waits for the log line that says which way traffic is counted, and checks it is this class's."""
        line = FALLBACK_LINE if self.daemon_env else KERNEL_PATH_LINE
        self.assertTrue(wait_for(lambda: line in rolling_log_text(self.root), 5), "no line: " + line)

    def client(self):
        c = WireClient(self.root)
        c.call("exists:")
        self.clients.append(c)
        return c

    def role(self, *args, prefix=()):
        r = Role(*args, prefix=prefix)
        self.roles.append(r)
        return r

    def network_pushes(self, client, since):
        return [(t, p) for t, p in client.pushes_of("8", since)]

    def wait_network_pushes(self, client, since, count, timeout=20):
        client.wait_pushes(lambda pushes: len([1 for t, p in pushes if p.get("type") == "8" and t >= since]) >= count,
                           timeout)
        pushes = self.network_pushes(client, since)
        self.assertGreaterEqual(len(pushes), count, "network lists stopped coming")
        return pushes

    @staticmethod
    def entry(push, pid):
        for name in ("upload", "download"):
            for e in push.get(name, []):
                if e.get("key") == str(pid):
                    return e
        return None

    def totals(self, client, since, pids):
        """Sums rate x push interval, per pid, over the network lists that came after `since`; waits
        until two lists in a row show no traffic for any of them."""
        deadline = time.monotonic() + 30
        while True:
            pushes = self.network_pushes(client, since - 10)
            quiet = 0
            for _, p in reversed(pushes):
                if any((self.entry(p, pid) or {}).get(k, 0) for pid in pids for k in ("u", "d")):
                    break
                quiet += 1
            if quiet >= 2 and len([1 for t, _ in pushes if t >= since]) >= 3:
                break
            self.assertLess(time.monotonic(), deadline, "traffic never settled")
            time.sleep(0.2)
        sums = {pid: {"u": 0.0, "d": 0.0} for pid in pids}
        previous = None
        for t, p in pushes:
            if previous is not None and t >= since:
                for pid in pids:
                    e = self.entry(p, pid) or {}
                    for k in ("u", "d"):
                        sums[pid][k] += float(e.get(k, 0)) * (t - previous)
            previous = t
        return sums, pushes

    def settle(self, client):
        """Waits for two network lists, so that every process listed has its baseline."""
        return self.wait_network_pushes(client, time.monotonic(), 2)

    def assertClose(self, measured, expected, share=0.03, what=""):
        self.assertLessEqual(abs(measured - expected), share * expected,
                             "%s: %.0f against %.0f" % (what, measured, expected))


class Loopback(CaptureCase):
    def test_tcp_both_families_credit_sender_and_receiver(self):
        self.start_daemon()
        c = self.client()
        c.start(NETWORK)
        self.expect_path()
        for address in ("127.0.0.1", "::1"):
            with self.subTest(address=address):
                receiver = self.role("tcp-recv", address)
                port = receiver.line()
                sender = self.role("tcp-send", address, port)
                sender.line()
                self.settle(c)
                lo_before = link_counters("lo")
                since = time.monotonic()
                sender.go(4 << 20)
                sums, pushes = self.totals(c, since, [sender.pid, receiver.pid])
                lo_after = link_counters("lo")
                # IP bytes on lo; an IPv6 packet counts its payload, without its 40-byte header.
                header = 14 + (40 if ":" in address else 0)
                on_wire = (lo_after[0] - lo_before[0]) - header * (lo_after[1] - lo_before[1])
                up, down = sums[sender.pid]["u"], sums[receiver.pid]["d"]
                self.assertGreater(up, 0.97 * (4 << 20))
                self.assertClose(down, up, what="receiver against sender")
                # The kernel's own account of the connection, payload only: what the sender sent,
                # retransmissions included (a busy machine drops on lo too), and what the receiver
                # took in, which counts a retransmitted segment once though it arrived twice. Each
                # segment adds its headers (TCP with timestamps, and for IPv4 its IP header; an IPv6
                # packet counts its payload).
                sent, got = tcp_counters_of(sender.pid), tcp_counters_of(receiver.pid)
                per_segment = 32 + (0 if ":" in address else 20)
                self.assertGreaterEqual(sent["bytes_acked"], 4 << 20)
                sent_bytes = sent["bytes_sent"] or sent["bytes_acked"]  # older kernels lack bytes_sent
                self.assertClose(up, sent_bytes + per_segment * sent["segs_out"],
                                 what="sender against ss's bytes_sent and segs_out")
                self.assertClose(down, got["bytes_received"] + sent["bytes_retrans"] + per_segment * got["segs_in"],
                                 what="receiver against ss's bytes_received, the retransmissions and segs_in")
                # Everything on lo in the window: the data one way, the acknowledgements the other.
                self.assertClose(up + sums[receiver.pid]["u"], on_wire, what="both directions against lo")
                # Traffic stopped: exactly 0 from the second list on, and still listed.
                last = pushes[-1][1]
                e = self.entry(last, sender.pid)
                self.assertIsNotNone(e, "a process whose traffic stopped stays listed")
                self.assertEqual(e["u"], 0)
                sender.stop()
                receiver.stop()

    def test_udp_counts_datagrams_with_their_headers(self):
        self.start_daemon()
        c = self.client()
        c.start(NETWORK)
        self.expect_path()
        for address, header in (("127.0.0.1", 28), ("::1", 8)):
            with self.subTest(address=address):
                receiver = self.role("udp-recv", address)
                port = receiver.line()
                sender = self.role("udp-send", address, port)
                sender.line()
                self.settle(c)
                since = time.monotonic()
                sender.go(2000, 1000)
                sums, _ = self.totals(c, since, [sender.pid, receiver.pid])
                expected = 2000 * (1000 + header)
                self.assertClose(sums[sender.pid]["u"], expected, what="sender")
                self.assertClose(sums[receiver.pid]["d"], expected, what="receiver")
                sender.stop()
                receiver.stop()

    def test_one_process_holding_both_ends_shows_both(self):
        self.start_daemon()
        c = self.client()
        c.start(NETWORK)
        both = self.role("tcp-both", "127.0.0.1")
        both.line()
        self.settle(c)
        since = time.monotonic()
        both.go(2 << 20)
        sums, _ = self.totals(c, since, [both.pid])
        self.assertGreater(sums[both.pid]["u"], 0.97 * (2 << 20))
        self.assertClose(sums[both.pid]["d"], sums[both.pid]["u"], what="download against upload")

    def test_sockets_opened_before_counting_began_count_for_their_holders(self):
        # Programs that were running before anyone asked for the network list: a connection and a
        # datagram receiver opened then, whose holders never ask for a sender's address. What they
        # receive is theirs, as for sockets opened later.
        both = self.role("tcp-both", "127.0.0.1")
        both.line()
        receiver = self.role("udp-recv", "127.0.0.1")
        port = receiver.line()
        sender = self.role("udp-send", "127.0.0.1", port)
        sender.line()
        self.start_daemon()
        c = self.client()
        c.start(NETWORK)
        self.expect_path()
        self.settle(c)
        since = time.monotonic()
        both.go(2 << 20)
        sender.go(2000, 1000)
        sums, _ = self.totals(c, since, [both.pid, receiver.pid, sender.pid])
        self.assertGreater(sums[both.pid]["u"], 0.97 * (2 << 20))
        self.assertClose(sums[both.pid]["d"], sums[both.pid]["u"], what="connection: download against upload")
        datagrams = 2000 * (1000 + 28)
        self.assertClose(sums[sender.pid]["u"], datagrams, what="datagrams sent")
        self.assertClose(sums[receiver.pid]["d"], datagrams, what="datagrams received")


class Veth(CaptureCase):
    def test_sender_to_another_namespace_matches_the_link(self):
        peer = subprocess.Popen(["unshare", "-n", "sleep", "600"])
        try:
            wait_for(lambda: os.readlink("/proc/%d/ns/net" % peer.pid) != os.readlink("/proc/self/ns/net"))
            ns = ["nsenter", "--net=/proc/%d/ns/net" % peer.pid]
            run = lambda *a: subprocess.run(list(a), check=True)
            run("ip", "link", "add", "kvn0", "type", "veth", "peer", "name", "kvn1")
            run("ip", "link", "set", "kvn1", "netns", "/proc/%d/ns/net" % peer.pid)
            run("sysctl", "-q", "-w", "net.ipv6.conf.kvn0.disable_ipv6=1")
            run("ip", "addr", "add", "198.18.0.1/24", "dev", "kvn0")
            run("ip", "link", "set", "kvn0", "up")
            run(*ns, "sysctl", "-q", "-w", "net.ipv6.conf.kvn1.disable_ipv6=1")
            run(*ns, "ip", "addr", "add", "198.18.0.2/24", "dev", "kvn1")
            run(*ns, "ip", "link", "set", "kvn1", "up")
            run(*ns, "ip", "link", "set", "lo", "up")

            self.start_daemon()
            c = self.client()
            c.start(NETWORK)
            self.expect_path()
            receiver = self.role("tcp-recv", "198.18.0.2", prefix=ns)
            port = receiver.line()
            sender = self.role("tcp-send", "198.18.0.2", port)
            sender.line()
            self.settle(c)
            before = link_counters("kvn0")
            since = time.monotonic()
            sender.go(4 << 20)
            sums, _ = self.totals(c, since, [sender.pid])
            after = link_counters("kvn0")
            on_wire = (after[0] - before[0]) - 14 * (after[1] - before[1])
            self.assertClose(sums[sender.pid]["u"], on_wire, what="sender against the link")
        finally:
            subprocess.run(["ip", "link", "del", "kvn0"], stderr=subprocess.DEVNULL)
            peer.kill()
            peer.wait()


class LoopbackFallback(Loopback):
    daemon_env = FALLBACK_ENV


class VethFallback(Veth):
    daemon_env = FALLBACK_ENV


class CaptureFollowsBit8(CaptureCase):
    def test_programs_attached_while_any_client_holds_the_network_list(self):
        daemon = self.start_daemon()
        pid = daemon.process.pid
        self.assertEqual(kernel_links_of(pid), {})
        a, b = self.client(), self.client()
        a.start(NETWORK)
        self.assertTrue(wait_for(lambda: len(cgroup_programs_of(pid)) == 4, 5), "programs on the cgroup v2 root")
        self.expect_path()
        links = kernel_links_of(pid)
        self.assertEqual(packet_sockets_of(pid), 0, "no packets are captured")
        # A second client, and twenty starts in a row, keep the same programs: the sockets' owners
        # and the sums carry over from one capture to the next.
        b.start(NETWORK)
        for _ in range(20):
            a.start(NETWORK)
        a.call("exists:")
        self.assertEqual(kernel_links_of(pid), links)
        a.stop(NETWORK)
        self.wait_network_pushes(b, time.monotonic(), 2)
        self.assertEqual(kernel_links_of(pid), links, "still counting for the other client")
        b.close()
        self.clients.remove(b)
        self.assertTrue(wait_for(lambda: kernel_links_of(pid) == {}, 5), "detached when the last client left")
        self.assertEqual(cgroup_programs_of(pid), [])
        self.assertEqual(rolling_log_text(self.root).count(KERNEL_PATH_LINE), 22, "one line per capture start")

    def test_kill_9_leaves_nothing_attached(self):
        daemon = self.start_daemon()
        pid = daemon.process.pid
        self.client().start(NETWORK)
        self.assertTrue(wait_for(lambda: len(cgroup_programs_of(pid)) == 4, 5))
        programs = set(kernel_links_of(pid).values())
        daemon.process.kill()
        daemon.process.wait()
        self.assertTrue(wait_for(lambda: not programs & {p["id"] for p in bpftool_json("cgroup", "show", CGROUP2)}, 5),
                        "programs outlived the daemon")


    def test_without_the_right_to_count_or_capture_lists_carry_zero(self):
        self.start_daemon(prefix=["setpriv", "--bounding-set", "-net_raw,-bpf,-sys_admin,-perfmon", "--inh-caps",
                                  "-net_raw,-bpf,-sys_admin,-perfmon"])
        c = self.client()
        c.start(NETWORK)
        receiver = self.role("udp-recv", "127.0.0.1")
        port = receiver.line()
        sender = self.role("udp-send", "127.0.0.1", port)
        sender.line()
        sender.go(200, 1000)
        pushes = self.wait_network_pushes(c, time.monotonic(), 2)
        for _, p in pushes:
            for name in ("upload", "download"):
                for e in p[name]:
                    self.assertEqual((e["u"], e["d"]), (0, 0))
        self.assertTrue(wait_for(lambda: "error activating pcap" in rolling_log_text(self.root), 5))
        self.assertIn(FALLBACK_LINE + " (the kernel refused the programs", rolling_log_text(self.root))
        self.assertEqual(c.call("exists:"), [True])


class CaptureFollowsBit8Fallback(CaptureCase):
    daemon_env = FALLBACK_ENV

    def test_one_capture_while_any_client_holds_the_network_list(self):
        daemon = self.start_daemon()
        pid = daemon.process.pid
        self.assertEqual(packet_sockets_of(pid), 0)
        a, b = self.client(), self.client()
        a.start(NETWORK)
        self.assertTrue(wait_for(lambda: packet_sockets_of(pid) == 1, 5))
        self.expect_path()
        self.assertTrue(wait_for(lambda: "no kernel type information at /nonexistent/vmlinux" in rolling_log_text(self.root), 5),
                        "the log says why the kernel does not count")
        self.assertEqual(kernel_links_of(pid), {})
        b.start(NETWORK)
        self.assertTrue(wait_for(lambda: packet_sockets_of(pid) == 1, 5))
        a.stop(NETWORK)
        since = time.monotonic()
        self.wait_network_pushes(b, since, 2)
        self.assertEqual(packet_sockets_of(pid), 1, "capture goes on for the other client")
        b.close()
        self.clients.remove(b)
        closed = time.monotonic()
        self.assertTrue(wait_for(lambda: packet_sockets_of(pid) == 0, 5))
        self.assertLess(time.monotonic() - closed, 1.0 + 0.5)  # ss itself takes its time

        most = 0
        for _ in range(20):
            a.start(NETWORK)
            most = max(most, packet_sockets_of(pid))
        a.call("exists:")  # every start has been taken
        self.assertTrue(wait_for(lambda: packet_sockets_of(pid) == 1, 5))
        self.assertLessEqual(most, 2)

if __name__ == "__main__":
    unittest.main()
