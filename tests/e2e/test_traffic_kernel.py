"""Where the kernel counts per-process traffic, the real daemon counts it without touching other
programs' sockets, credits only what the kernel lets through, credits the process that receives
however it reads, never hands a gone process's traffic to a newcomer given its pid, and finds the
cgroup v2 hierarchy where a cgroup v2 mount hides the hybrid tree's. Every test runs in a network
namespace (and a mount namespace) of this module's own."""

import ctypes
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from test_capture import CGROUP2, KERNEL_PATH_LINE, NETWORK, CaptureCase, Role, kernel_links_of
from korvane import rolling_log_text, wait_for
import fuse_stall

CLONE_NEWNET = 0x40000000
CLONE_NEWNS = 0x00020000
LIBC = ctypes.CDLL(None, use_errno=True)
WALK_LINE = "given their holders"


ORIGINAL_NETWORK = None  # a descriptor of the network namespace this module started in


def setUpModule():
    global ORIGINAL_NETWORK
    ORIGINAL_NETWORK = os.open("/proc/self/ns/net", os.O_RDONLY)
    if LIBC.unshare(CLONE_NEWNET | CLONE_NEWNS) != 0:
        raise unittest.SkipTest("no network and mount namespace: %s" % os.strerror(ctypes.get_errno()))
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def bpf(command, attr):
    buffer = ctypes.create_string_buffer(bytes(attr).ljust(128, b"\0"), 128)
    result = LIBC.syscall(321, command, buffer, 128)
    if result < 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    return result


class DropAll:
    """A cgroup_skb program that drops every packet, attached to a cgroup as another program (a
    firewall, a container policy) would: with the multi flag or without."""

    BPF_PROG_LOAD, BPF_PROG_ATTACH, BPF_PROG_DETACH = 5, 8, 9
    CGROUP_SKB = 8
    ATTACH = {"ingress": 0, "egress": 1}

    def __init__(self, cgroup, direction, multi):
        self.attach_type = self.ATTACH[direction]
        self.flags = 2 if multi else 0  # BPF_F_ALLOW_MULTI
        instructions = bytes([0xb7, 0, 0, 0, 0, 0, 0, 0, 0x95, 0, 0, 0, 0, 0, 0, 0])  # r0 = 0; exit
        self.code = ctypes.create_string_buffer(instructions)
        self.license = ctypes.create_string_buffer(b"GPL")
        attr = bytearray(72)
        attr[0:4] = self.CGROUP_SKB.to_bytes(4, "little")
        attr[4:8] = (2).to_bytes(4, "little")
        attr[8:16] = ctypes.addressof(self.code).to_bytes(8, "little")
        attr[16:24] = ctypes.addressof(self.license).to_bytes(8, "little")
        attr[68:72] = self.attach_type.to_bytes(4, "little")
        self.program = bpf(self.BPF_PROG_LOAD, attr)
        self.cgroup = os.open(cgroup, os.O_RDONLY | os.O_DIRECTORY)
        bpf(self.BPF_PROG_ATTACH, self.attach_attr())

    def attach_attr(self, flags=None):
        attr = bytearray(20)
        attr[0:4] = self.cgroup.to_bytes(4, "little")
        attr[4:8] = self.program.to_bytes(4, "little")
        attr[8:12] = self.attach_type.to_bytes(4, "little")
        attr[12:16] = (self.flags if flags is None else flags).to_bytes(4, "little")
        return attr

    def close(self):
        try:
            bpf(self.BPF_PROG_DETACH, self.attach_attr(flags=0))
        finally:
            os.close(self.program)
            os.close(self.cgroup)


def in_cgroup(path):
    """A prefix that runs a command as a member of cgroup `path`, so that its sockets belong there."""
    return ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', path]


class Shape(Role):
    def __init__(self, *args, prefix=(), script="kernel_traffic.py"):
        super().__init__(*args, prefix=prefix, script=script)
        self.first = self.line()

    def say(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        return self.line()


class KernelCase(CaptureCase):
    def shape(self, *args, prefix=(), script="kernel_traffic.py"):
        s = Shape(*args, prefix=prefix, script=script)
        self.roles.append(s)
        return s

    def counting(self):
        self.start_daemon()
        c = self.client()
        c.start(NETWORK)
        self.expect_path()
        return c

    def child_cgroup(self, name):
        path = os.path.join(CGROUP2, "korvane-test-%d-%s" % (os.getpid(), name))
        os.mkdir(path)
        self.addCleanup(lambda: os.rmdir(path))
        return path


class OnlyWhatPasses(KernelCase):
    def test_packets_another_cgroup_program_drops_are_credited_to_nobody(self):
        # A program of the sender's or the receiver's cgroup (as IP firewalling of a service or a
        # container's policy attaches them) drops everything: a sender whose every send() fails
        # uploaded nothing, and a receiver whose packets were dropped downloaded nothing.
        c = self.counting()
        count = 2000
        for direction in ("egress", "ingress"):
            for multi in (False, True):
                with self.subTest(direction=direction, multi=multi):
                    group = self.child_cgroup("%s-%d" % (direction, multi))
                    dropper = DropAll(group, direction, multi)
                    try:
                        inside = in_cgroup(group)
                        receiver = self.shape("udp-reader", prefix=inside if direction == "ingress" else ())
                        sender = self.shape("blocked-sender", receiver.first,
                                            prefix=inside if direction == "egress" else ())
                        self.settle(c)
                        since = time.monotonic()
                        refused = int(sender.say("go %d" % count).split()[1])
                        sums, _ = self.totals(c, since, [sender.pid, receiver.pid])
                        self.assertEqual(sums[receiver.pid]["d"], 0, "the receiver got nothing")
                        if direction == "egress":
                            self.assertEqual(refused, count, "every send failed")
                            self.assertEqual(sums[sender.pid]["u"], 0, "the sender sent nothing")
                        else:
                            self.assertEqual(refused, 0)
                            self.assertClose(sums[sender.pid]["u"], count * 1028, what="the sender's datagrams")
                    finally:
                        for role in (receiver, sender):
                            role.stop()
                        dropper.close()


class TheReceiverIsCredited(KernelCase):
    def test_a_socket_made_by_one_process_and_read_by_another_goes_to_the_reader(self):
        # Socket activation: the service manager makes the socket and the service it starts reads it,
        # with recv() or read().
        c = self.counting()
        count = 3000
        for how in ("recv", "read"):
            with self.subTest(how=how):
                maker = self.shape("maker", how)
                reader = int(maker.line().split()[1])
                sender = self.shape("udp-send", "127.0.0.1", maker.first, script="traffic.py")
                self.settle(c)
                since = time.monotonic()
                sender.go(count, 1000)
                sums, _ = self.totals(c, since, [maker.pid, reader, sender.pid])
                expected = count * 1028
                self.assertClose(sums[sender.pid]["u"], expected, what="sent")
                self.assertClose(sums[reader]["d"], expected, what="the reader")
                self.assertLess(sums[maker.pid]["d"], 0.01 * expected, "the socket's maker")

    def test_a_pre_forked_worker_that_only_receives_is_credited(self):
        # A server that listens, then forks workers that accept and read; the process that made the
        # listener does nothing more with it.
        c = self.counting()
        listener = self.shape("forked-listener")
        worker = int(listener.line().split()[1])
        stream = self.shape("stream", listener.first, 4 << 20, 2)
        self.settle(c)
        since = time.monotonic()
        self.assertEqual(stream.say("go"), "sent")
        sums, _ = self.totals(c, since, [listener.pid, worker, stream.pid])
        self.assertGreater(sums[stream.pid]["u"], 0.97 * (4 << 20))
        self.assertClose(sums[worker]["d"], sums[stream.pid]["u"], what="the worker")
        self.assertLess(sums[listener.pid]["d"], 0.01 * sums[stream.pid]["u"], "the listener's maker")


class OwnersAreProcesses(KernelCase):
    def test_a_newcomer_given_a_gone_process_pid_is_credited_nothing(self):
        # A sender queues 6 MiB for a slow reader and exits; the kernel goes on sending them. A new
        # process given the same pid (pids wrap; here it is asked for) sent nothing of it.
        c = self.counting()
        reader = self.shape("slow-reader")
        sender = self.shape("queue-and-exit", reader.first, 6 << 20)
        gone = int(sender.first.split()[1])
        self.settle(c)
        sender.process.stdin.write("go\n")
        sender.process.stdin.flush()
        sender.process.wait(timeout=10)
        newcomer = self.shape("take-pid", gone)
        self.assertEqual(newcomer.first, "pid %d" % gone, "the pid could not be given again")
        since = time.monotonic()
        sums, _ = self.totals(c, since, [gone, reader.pid])
        self.assertGreater(sums[reader.pid]["d"], 1 << 20, "the queued data went on after its sender was gone")
        self.assertEqual(sums[gone]["u"], 0, "the newcomer was credited the gone process's upload")


class HybridTree(KernelCase):
    def test_a_cgroup2_mount_laid_over_the_hybrid_tree_is_used(self):
        if CGROUP2 is None or CGROUP2 == "/sys/fs/cgroup":
            self.skipTest("no hybrid tree here to lay a cgroup v2 mount over")
        # The daemon starts where /sys/fs/cgroup is a cgroup v2 mount, which hides the hybrid tree's
        # (still listed first in mountinfo).
        self.start_daemon(prefix=["unshare", "-m", "--propagation", "private", "sh", "-c",
                                  'mount -t cgroup2 none /sys/fs/cgroup && exec "$0"'])
        c = self.client()
        c.start(NETWORK)
        self.expect_path()
        receiver = self.shape("udp-reader")
        sender = self.shape("udp-send", "127.0.0.1", receiver.first, script="traffic.py")
        self.settle(c)
        since = time.monotonic()
        sender.go(500, 1000)
        sums, _ = self.totals(c, since, [sender.pid, receiver.pid])
        self.assertClose(sums[receiver.pid]["d"], 500 * 1028, what="received")
        self.assertNotIn("cannot open", rolling_log_text(self.root))


def link_programs_of(pid):
    """{program id: link type} of every BPF link process `pid` holds."""
    programs = {}
    folder = "/proc/%d/fd" % pid
    for fd in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, fd)) != "anon_inode:bpf_link":
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                info = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        programs[int(info["prog_id"])] = info.get("link_type", "").strip()
    return programs


class NothingStays(KernelCase):
    def test_kill_9_leaves_none_of_the_daemons_programs_loaded(self):
        # The daemon killed while it counts, its walk over open sockets done: its cgroup programs and
        # the receive tracepoint's go with it.
        self.counting()
        pid = self.daemon.process.pid
        self.assertTrue(wait_for(lambda: WALK_LINE in rolling_log_text(self.root), 10), "the walk ended")
        programs = link_programs_of(pid)
        self.assertEqual(sorted(programs.values()).count("cgroup"), 4)
        self.assertIn("raw_tracepoint", programs.values())
        self.daemon.process.kill()
        self.daemon.process.wait()
        loaded = lambda i: subprocess.run(["bpftool", "prog", "show", "id", str(i)], capture_output=True).returncode == 0
        self.assertTrue(wait_for(lambda: not any(loaded(i) for i in programs), 5), "programs outlived the daemon")


class AProcessStuckInExec(KernelCase):
    def test_holds_up_neither_the_start_nor_the_lists_nor_a_stop(self):
        # A program whose close-on-exec file lies on a FUSE or NFS server that no longer answers waits
        # inside exec, its exec lock held, with a connection it opened before anyone counted: finding
        # the holders of such sockets must not wait on it, nor hold up the lists or a SIGTERM.
        reason = fuse_stall.unavailable()
        if reason:
            self.skipTest(reason)
        with socket.create_server(("127.0.0.1", 0)) as listener, fuse_stall.StalledFileSystem() as fs, \
                fs.stuck_in_exec(connect_to="tcp:127.0.0.1:%d" % listener.getsockname()[1]):
            c = self.counting()
            self.assertTrue(wait_for(lambda: WALK_LINE in rolling_log_text(self.root), 10), "the walk did not end")
            pushes = self.wait_network_pushes(c, time.monotonic(), 2, timeout=8)
            self.assertLess(pushes[1][0] - pushes[0][0], 3.0, "the lists lost their pace")
            status, seconds = self.daemon.terminate(timeout=10)
            self.assertEqual(status, 0)
            self.assertLess(seconds, 5)


def nft(prefix, *args):
    return subprocess.run([*prefix, "nft", *args], check=True, capture_output=True, text=True).stdout


def packet_counters(prefix):
    """{comment: packets} of this module's iptables rules and nft rules."""
    counters = {}
    listing = subprocess.run([*prefix, "iptables", "-L", "OUTPUT", "-v", "-x", "-n"], check=True, capture_output=True,
                             text=True).stdout
    for line in listing.splitlines():
        found = re.search(r"/\* korvane-(\w+) \*/", line)
        if found:
            counters[found.group(1)] = int(line.split()[0])
    for item in json.loads(nft(prefix, "-j", "list", "table", "netdev", "korvane_test"))["nftables"]:
        rule = item.get("rule")
        if rule and rule.get("comment"):
            counters[rule["comment"]] = next(e["counter"]["packets"] for e in rule["expr"] if "counter" in e)
    return counters


class OtherProgramsSockets(KernelCase):
    CLASS_ID = 0x100001
    PRIORITY = 5

    def setUp(self):
        super().setUp()
        if not shutil.which("nft") or not shutil.which("iptables"):
            self.skipTest("no iptables and nft to read a socket's class and priority with")
        with open("/proc/cgroups") as f:
            enabled = {line.split()[0] for line in f if not line.startswith("#") and line.split()[3] == "1"}
        missing = {"net_cls", "net_prio"} - enabled
        if missing:
            self.skipTest("this kernel has no %s controller" % " ".join(sorted(missing)))
        base = tempfile.mkdtemp(prefix="korvane-netcls-")
        self.addCleanup(lambda: os.rmdir(base))
        mounted = subprocess.run(["mount", "-t", "cgroup", "-o", "net_cls,net_prio", "korvane-net", base],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("no v1 net_cls,net_prio hierarchy here: " + mounted.stderr.strip())
        self.addCleanup(lambda: subprocess.run(["umount", base]))
        self.group = os.path.join(base, "korvane-class")
        os.makedirs(self.group, exist_ok=True)  # a hierarchy outlives its mount while it has classes
        self.addCleanup(lambda: os.rmdir(self.group))
        with open(os.path.join(self.group, "net_cls.classid"), "w") as f:
            f.write(str(self.CLASS_ID))
        # The kernel maps a priority index to a priority per device of the first network namespace
        # (and forgets it when the device moves): the class's programs run there, on its loopback.
        first = ["nsenter", "--net=/proc/%d/fd/%d" % (os.getpid(), ORIGINAL_NETWORK)]
        try:
            with open(os.path.join(self.group, "net_prio.ifpriomap"), "w") as f:
                f.write("lo %d" % self.PRIORITY)
        except OSError as e:
            self.skipTest("this module did not start in the first network namespace: %s" % e)
        self.there = first
        self.reader = self.shape("tcp-recv", "127.0.0.1", prefix=first, script="traffic.py")
        # What an iptables cgroup match (the socket's class id) and a qdisc (the priority the socket's
        # index gives the packet on its device) read of each packet a socket sends: the counters
        # count the class's connection only (its reader's port).
        port = self.reader.first
        for rule in (["-m", "comment", "--comment", "korvane-tcp"],
                     ["-m", "cgroup", "--cgroup", str(self.CLASS_ID), "-m", "comment", "--comment", "korvane-class"]):
            rule_args = ["OUTPUT", "-p", "tcp", "--dport", port, *rule]
            subprocess.run([*first, "iptables", "-I", *rule_args], check=True)
            self.addCleanup(subprocess.run, [*first, "iptables", "-D", *rule_args])
        nft(first, "add", "table", "netdev", "korvane_test")
        self.addCleanup(lambda: nft(first, "delete", "table", "netdev", "korvane_test"))
        nft(first, "add", "chain", "netdev", "korvane_test", "egress",
            "{ type filter hook egress device lo priority 0; }")
        nft(first, "add", "rule", "netdev", "korvane_test", "egress", "tcp", "dport", port, "counter", "comment",
            '"sent"')
        nft(first, "add", "rule", "netdev", "korvane_test", "egress", "tcp", "dport", port, "meta", "priority",
            "0:%x" % self.PRIORITY, "counter", "comment", '"priority"')

    def assert_class_and_priority_kept(self, holder, when):
        before = packet_counters(self.there)
        self.assertEqual(holder.say("tcp 300000"), "done")
        # Every segment and acknowledgement is out once the counters stop moving.
        settled = [None]

        def still():
            now = packet_counters(self.there)
            same, settled[0] = now == settled[0], now
            return same

        self.assertTrue(wait_for(still, 5, interval=0.2), "the counters kept moving")
        after = settled[0]
        moved = {k: after[k] - before[k] for k in after}
        self.assertGreater(moved["tcp"], 0)
        self.assertGreater(moved["sent"], 0)
        self.assertEqual(moved["class"], moved["tcp"], "packets carrying the class id %s" % when)
        self.assertEqual(moved["priority"], moved["sent"], "packets carrying the priority %s" % when)

    def test_a_start_and_a_stop_leave_their_class_and_priority_alone(self):
        # A program in a net_cls and net_prio class (per-application shaping, iptables cgroup rules, a
        # split tunnel) holds a connection and a datagram socket it never reads from before anyone
        # asks for the network list.
        holder = self.shape("holder", "127.0.0.1", self.reader.first, prefix=self.there + in_cgroup(self.group))
        self.assert_class_and_priority_kept(holder, "before counting")
        c = self.counting()
        daemon = self.daemon.process.pid
        self.assertTrue(wait_for(lambda: WALK_LINE in rolling_log_text(self.root), 10), "the walk ended")
        self.assert_class_and_priority_kept(holder, "while counting")
        # The walk gave the holder its sockets: what reaches the one it never reads is its own.
        self.settle(c)
        since = time.monotonic()
        self.assertEqual(holder.say("udp 50"), "done")
        sums, _ = self.totals(c, since, [holder.pid])
        self.assertClose(sums[holder.pid]["d"], 50 * 1028, what="datagrams on the unread socket")
        c.stop(NETWORK)
        self.assertTrue(wait_for(lambda: kernel_links_of(daemon) == {}, 5), "detached after the stop")
        self.assert_class_and_priority_kept(holder, "after counting stopped")
        self.daemon.kill()
        self.assert_class_and_priority_kept(holder, "after the daemon ended")


if __name__ == "__main__":
    unittest.main()
