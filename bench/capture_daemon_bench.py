#!/usr/bin/env python3
"""The daemon's cost of per-process traffic under a local flood, both ways it counts (the kernel's
sums, and the packet-capture fallback, forced by pointing the loader at a missing file), beside
  tcpdump -i any -s 256 -w /dev/null (a capture with the fallback's snap length, no owners), and
  nethogs -a -t -v 2 lo (a per-process traffic monitor).
The real daemon runs under a temporary root in a network namespace of its own (root needed), a client
holds the network list (bit 8), and capture_bench --generate drives a TCP pair on loopback in the
scenarios of capture_bench.

Each repetition measures three windows of the same length back to back: quiet, flood, quiet (the
sender alive all along). A process's cost is its CPU in the flood window minus the mean of the two
quiet ones around it, so the machine's own drift cancels instead of turning the difference negative
at small rates; the table prints the median of the repetitions and their spread (min..max). Also:
the share of loopback's bytes that the daemon's lists and nethogs credit to the sender and the
receiver, the kernel programs' own time per packet where the kernel counts (bpf_stats), and the
daemon's resident memory at the start, the end and its peak.

  capture_daemon_bench.py [--seconds 5] [--repeat 3] [--scenario bulk|small|connections|short]
                          [--path kernel|fallback] [--build build]"""

import argparse
import ctypes
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

CLONE_NEWNET = 0x40000000
NETWORK = 8
PATHS = {"kernel": {}, "fallback": {"KORVANE_KERNEL_BTF": "/nonexistent/vmlinux"}}


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def loopback_ip_bytes():
    """IP bytes sent on lo (its frames carry a 14-byte header each) and its packets."""
    with open("/proc/net/dev") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name.strip() == "lo":
                fields = rest.split()
                return int(fields[8]) - 14 * int(fields[9]), int(fields[9])
    raise RuntimeError("no lo")


def entry(push, pid):
    for name in ("upload", "download"):
        for e in push.get(name, []):
            if e.get("key") == str(pid):
                return e
    return None


def kernel_program_time(pid):
    """(run time ns, runs) of the packet programs that the daemon's links hold."""
    ids = set()
    folder = "/proc/%d/fd" % pid
    for fd in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, fd)) == "anon_inode:bpf_link":
                with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                    ids.update(int(line.split(":")[1]) for line in f if line.startswith("prog_id:"))
        except OSError:
            pass
    ns = runs = 0
    for i in ids:
        out = subprocess.run(["bpftool", "-j", "prog", "show", "id", str(i)], capture_output=True, text=True).stdout
        prog = json.loads(out or "{}")
        if prog.get("name", "").startswith("packet_"):
            ns += prog.get("run_time_ns", 0)
            runs += prog.get("run_cnt", 0)
    return ns, runs


class Nethogs:
    """nethogs in trace mode on lo: the latest totals (bytes sent, received) per pid."""

    def __init__(self):
        self.process = subprocess.Popen(["nethogs", "-a", "-t", "-v", "2", "-d", "1", "lo"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.totals = {}
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        pattern = re.compile(r"/(\d+)/\d+\t([\d.e+]+)\t([\d.e+]+)$")
        for line in self.process.stdout:
            m = pattern.search(line.strip())
            if m:
                self.totals[int(m.group(1))] = (float(m.group(2)), float(m.group(3)))

    def stop(self):
        self.process.terminate()
        self.process.wait()


def spread(values):
    return "%.1f (%.1f..%.1f)" % (statistics.median(values), min(values), max(values))


def run(path, scenario, seconds, repeat, build):
    from korvane import Daemon, Root, WireClient

    root = Root()
    root.write_requirement([os.path.realpath(sys.executable)])
    daemon = Daemon(root, env=root.env(**PATHS[path])).wait_ready()
    pid = daemon.process.pid
    client = WireClient(root)
    client.call("exists:")
    client.start(NETWORK)
    tcpdump = subprocess.Popen(["tcpdump", "-i", "any", "-s", "256", "-w", "/dev/null"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    nethogs = Nethogs()
    watched = (pid, tcpdump.pid, nethogs.process.pid)
    costs = {p: [] for p in watched}
    shares, hog_shares, per_packet, rates = [], [], [], []
    try:
        time.sleep(3)  # every capture up, the first lists pushed
        rss = [resident_mib(pid)]
        for _ in range(repeat):
            generator = subprocess.Popen([os.path.join(build, "bin", "capture_bench"), "--generate", scenario,
                                          "--seconds", str(seconds), "--delay", str(seconds)],
                                         stdout=subprocess.PIPE, text=True)
            words = generator.stdout.readline().split()
            receiver, sender = int(words[1]), int(words[3])
            # Quiet, flood, quiet: the generator waits `seconds`, floods as long and lingers as long.
            marks, cpu, lo = [time.monotonic()], [[cpu_seconds(p) for p in watched]], [loopback_ip_bytes()]
            program = [kernel_program_time(pid)]
            hogs_before = dict(nethogs.totals)
            for _window in range(3):
                time.sleep(max(0.0, marks[0] + seconds * (len(marks)) - time.monotonic()))
                marks.append(time.monotonic())
                cpu.append([cpu_seconds(p) for p in watched])
                lo.append(loopback_ip_bytes())
                program.append(kernel_program_time(pid))
                rss.append(resident_mib(pid))
            generator.wait()
            rate = [[(b - a) / (marks[w + 1] - marks[w]) for a, b in zip(cpu[w], cpu[w + 1])] for w in range(3)]
            for i, p in enumerate(watched):
                costs[p].append(100 * (rate[1][i] - (rate[0][i] + rate[2][i]) / 2))
            rates.append((lo[2][1] - lo[1][1]) / (marks[2] - marks[1]))
            runs = program[2][1] - program[1][1]
            if runs:
                per_packet.append((program[2][0] - program[1][0]) / runs)

            time.sleep(2.5)  # the list that covers the last quiet window
            on_wire = lo[3][0] - lo[0][0]
            credited, previous = 0.0, None
            for t, p in client.pushes_of("8"):
                if previous is not None and marks[0] <= t <= marks[3] + 2.5:
                    for who in (sender, receiver):
                        e = entry(p, who) or {}
                        credited += (float(e.get("u", 0)) + float(e.get("d", 0))) * (t - previous)
                previous = t
            # Each loopback packet counts once for its sender and once for its receiver.
            shares.append(100 * credited / (2 * on_wire) if on_wire else 0.0)
            hogged = sum(sum(nethogs.totals.get(who, (0, 0))) - sum(hogs_before.get(who, (0, 0)))
                         for who in (sender, receiver))
            # nethogs sees a loopback packet once and credits it to one of its two ends.
            hog_shares.append(100 * hogged / on_wire if on_wire else 0.0)
        return costs, watched, rates, shares, hog_shares, per_packet, rss
    finally:
        tcpdump.terminate()
        tcpdump.wait()
        nethogs.stop()
        client.close()
        daemon.kill()
        root.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--scenario", action="append")
    parser.add_argument("--path", action="append", choices=sorted(PATHS))
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    args = parser.parse_args()
    os.environ.setdefault("KORVANE_BUILD_DIR", os.path.realpath(args.build))
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        sys.exit("capture_daemon_bench needs root: a network namespace of its own")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    stats = "/proc/sys/kernel/bpf_stats_enabled"
    with open(stats) as f:
        stats_before = f.read().strip()
    with open(stats, "w") as f:
        f.write("1")
    try:
        print("CPU %% of one core, flood minus the quiet windows around it: median (min..max) of %d" % args.repeat)
        print("%-9s %-12s %9s %20s %20s %20s %14s %14s %8s %22s" % (
            "path", "scenario", "packets/s", "daemon", "tcpdump -s 256", "nethogs", "credited %", "nethogs %",
            "ns/pkt", "rss MiB start/end/peak"))
        for path in args.path or ["kernel", "fallback"]:
            for scenario in args.scenario or ["bulk", "small", "short"]:
                costs, watched, rates, shares, hogs, per_packet, rss = run(
                    path, scenario, args.seconds, args.repeat, args.build)
                print("%-9s %-12s %9.0f %20s %20s %20s %14s %14s %8s %8.1f/%.1f/%.1f" % (
                    path, scenario, statistics.median(rates), *(spread(costs[p]) for p in watched),
                    spread(shares), spread(hogs), "%.0f" % statistics.median(per_packet) if per_packet else "-",
                    rss[0], rss[-1], max(rss)), flush=True)
    finally:
        with open(stats, "w") as f:
            f.write(stats_before)


if __name__ == "__main__":
    main()
