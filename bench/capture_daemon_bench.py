#!/usr/bin/env python3
"""The daemon's cost of per-process traffic under a local flood, beside
  the floor:  tcpdump -i any -s 256 -w /dev/null (the same snap length, no owner lookup);
  the peer:   tcpdump -i any -w /dev/null (whole packets).
The real daemon runs under a temporary root in a network namespace of its own (root needed), a client
holds the network list (bit 8), and capture_bench --generate drives a TCP pair on loopback in the
scenarios of capture_bench. For each: the daemon's CPU (flood minus idle) beside the floor's and the
peer's, the share of loopback bytes its network lists credit to the sender and the receiver (both
directions, rate x push interval, against lo's counters), the kernel's drops as the daemon logs them
when capture stops, and its resident memory at the start, the end and its peak.

  capture_daemon_bench.py [--seconds 60] [--scenario bulk|small|connections|short] [--build build]"""

import argparse
import ctypes
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

CLONE_NEWNET = 0x40000000
NETWORK = 8
PUSH_SECONDS = 2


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
    """IP bytes sent on lo: its frames carry a 14-byte header each."""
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


def run(scenario, seconds, build):
    from korvane import Daemon, Root, WireClient, rolling_log_text, wait_for

    root = Root()
    root.write_requirement([os.path.realpath(sys.executable)])
    daemon = Daemon(root).wait_ready()
    pid = daemon.process.pid
    client = WireClient(root)
    client.call("exists:")
    client.start(NETWORK)
    floor = subprocess.Popen(["tcpdump", "-i", "any", "-s", "256", "-w", "/dev/null"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peer = subprocess.Popen(["tcpdump", "-i", "any", "-w", "/dev/null"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(3)  # every capture up, the first lists pushed
        rss = [resident_mib(pid)]
        idle = 4
        before = [cpu_seconds(p) for p in (pid, floor.pid, peer.pid)]
        time.sleep(idle)
        idle_rates = [(cpu_seconds(p) - b) / idle for p, b in zip((pid, floor.pid, peer.pid), before)]

        # The traffic starts once the daemon's lists know both processes: a process's first bytes
        # only set its baseline.
        delay = 2 * PUSH_SECONDS + 1
        generator = subprocess.Popen([os.path.join(build, "bin", "capture_bench"), "--generate", scenario,
                                      "--seconds", str(seconds), "--delay", str(delay)],
                                     stdout=subprocess.PIPE, text=True)
        words = generator.stdout.readline().split()
        receiver, sender = int(words[1]), int(words[3])
        time.sleep(delay - 0.2)
        lo0 = loopback_ip_bytes()
        start = time.monotonic()
        before = [cpu_seconds(p) for p in (pid, floor.pid, peer.pid)]
        while time.monotonic() - start < seconds:
            time.sleep(min(1, max(0.0, seconds - (time.monotonic() - start))))
            rss.append(resident_mib(pid))
        elapsed = time.monotonic() - start
        rates = [(cpu_seconds(p) - b) / elapsed - i for p, b, i in zip((pid, floor.pid, peer.pid), before, idle_rates)]
        # The sender stays a while after its traffic, until the lists have shown its last bytes.
        generator.wait()
        lo1 = loopback_ip_bytes()
        rss.append(resident_mib(pid))

        credited = 0.0
        previous = None
        for t, p in client.pushes_of("8"):
            if previous is not None and t >= start:
                for who in (sender, receiver):
                    e = entry(p, who) or {}
                    credited += (float(e.get("u", 0)) + float(e.get("d", 0))) * (t - previous)
            previous = t
        # Each loopback packet counts once for its sender and once for its receiver.
        on_wire = lo1[0] - lo0[0]
        share = credited / (2 * on_wire) if on_wire else 0.0
        packets = (lo1[1] - lo0[1]) / elapsed

        client.stop(NETWORK)
        drops = None
        pattern = re.compile(r"Capture ended: .* (\d+) dropped")
        if wait_for(lambda: pattern.search(rolling_log_text(root)), 10):
            drops = int(pattern.findall(rolling_log_text(root))[-1])
        return rates, packets, share, drops, rss
    finally:
        for p in (floor, peer):
            p.terminate()
            p.wait()
        client.close()
        daemon.kill()
        root.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--scenario", action="append")
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    args = parser.parse_args()
    os.environ.setdefault("KORVANE_BUILD_DIR", os.path.realpath(args.build))
    if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
        sys.exit("capture_daemon_bench needs root: a network namespace of its own")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    print("%-12s %8s %8s %8s %6s %6s %9s %8s %7s %22s" % ("scenario", "cpu %", "floor %", "peer %", "x floor",
                                                        "x peer", "packets/s", "credited", "drops",
                                                        "rss MiB start/end/peak"))
    for scenario in args.scenario or ["bulk", "small", "connections", "short"]:
        (cpu, floor, peer), packets, share, drops, rss = run(scenario, args.seconds, args.build)
        print("%-12s %8.1f %8.1f %8.1f %6.2f %6.2f %9.0f %7.2f%% %7s %8.1f/%.1f/%.1f" % (
            scenario, 100 * cpu, 100 * floor, 100 * peer, cpu / floor if floor > 0 else 0,
            cpu / peer if peer > 0 else 0, packets, 100 * share, "?" if drops is None else drops,
            rss[0], rss[-1], max(rss)), flush=True)


if __name__ == "__main__":
    main()
