"""Links and services that change under a running daemon: a link deleted and made again under its old
name while traffic crosses it, a VPN service whose status comes and goes, a multipath default route,
a new hardware address, and client text with line breaks on its way to the log. The daemon runs in
a network namespace of its own (see test_network); every address is in 198.18.0.0/15."""

import json
import os
import plistlib
import subprocess
import sys
import time
import unittest

import korvane
from test_bandwidth import SENDER, rewrite_machine, samples
from test_network import NetworkedDaemon, available

PREFERENCES = "/Library/Preferences/SystemConfiguration/preferences.plist"


def needs_namespaces(cls):
    return unittest.skipUnless(os.geteuid() == 0 and available("unshare", "nsenter", "ip"),
                               "needs root, unshare, nsenter and ip")(cls)


class Incarnations:
    """One veth name in the daemon's namespace, made again and again; its far end in the peer namespace
    sends paced datagrams to it."""

    def __init__(self, net, name, third):
        self.net, self.name, self.third = net, name, third
        self.address = "198.18.%d.1" % third

    def make(self):
        """Deletes the link when it exists and makes it again at once, as one batch of `ip`, so the
        store's reading may well see the same name before and after."""
        net, far = self.net, self.name + "p"
        batch = ""
        if net.ns("ip", "link", "show", self.name, check=False).returncode == 0:
            batch += "link del %s\n" % self.name
        batch += "link add %s type veth peer name %s netns %d\n" % (self.name, far, net.peer.pid)
        batch += "addr add %s/24 dev %s\n" % (self.address, self.name)
        subprocess.run(["nsenter", "-t", str(net.process.pid), "-n", "sh", "-c",
                        'sysctl -qw net.ipv6.conf.default.disable_ipv6=1 && ip -batch - && ip link set "$0" up',
                        self.name], input=batch, text=True, check=True)
        net.ns("ip", "addr", "add", "198.18.%d.2/24" % self.third, "dev", far, peer=True)
        net.ns("ip", "link", "set", far, "up", peer=True)
        return net.ip_json("link", "show", self.name)[0]["ifindex"]

    def rx(self):
        return self.net.ip_json("-s", "link", "show", self.name)[0]["stats64"]["rx"]["bytes"]

    def send(self, total, background=False):
        argv = ["nsenter", "-t", str(self.net.peer.pid), "-n", sys.executable, "-c", SENDER, self.address, str(total)]
        if background:
            return subprocess.Popen(argv)
        subprocess.run(argv, check=True, timeout=60)

    def followed(self, timeout=10):
        """Waits until a counter pass has taken the live link's count as the item's total, and answers
        that count (None when no pass did)."""
        seen = []

        def check():
            rx = self.rx()
            item = self.net.item(self.name)
            seen[:] = [rx] if item is not None and item["sample"]["totalDownload"] == rx else []
            return bool(seen)
        korvane.wait_for(check, timeout=timeout, interval=0.1)
        return seen[0] if seen else None


@needs_namespaces
class RecreatedLinkTest(unittest.TestCase):
    def test_a_link_made_again_four_times_under_traffic_loses_no_byte_and_its_item_follows_it(self):
        net = NetworkedDaemon()
        self.addCleanup(net.close)
        for peer in (False, True):  # no IPv6 chatter: every byte is one the test sent
            net.ns("sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1", peer=peer)
        link = Incarnations(net, "kvre0", 41)
        indexes = [link.make()]
        self.assertTrue(net.wait_item(lambda i: i["bsd"] == "kvre0"))
        self.assertTrue(korvane.wait_for(lambda: net.inspector.state()["bandwidthItems"].get("kvre0"), timeout=20))
        # The window counts from what its first pass saw; a link made again counts from 0, where the
        # kernel's counters of a new link begin.
        baseline, expected = link.followed(), 0
        self.assertIsNotNone(baseline)
        for incarnation in range(5):
            if incarnation:
                expected += last - baseline
                baseline = 0
                indexes.append(link.make())
            if incarnation < 4:
                link.send(200_000 + 50_000 * incarnation)  # a count no earlier link ended on
            else:
                # The last one under a steady stream: the item's rate follows the live link too.
                sender = link.send(30_000_000, background=True)  # six seconds or more
                self.addCleanup(sender.kill)
                self.assertTrue(net.wait_item(lambda i: i["bsd"] == "kvre0" and i["sample"]["download"] > 0,
                                              timeout=10))
                sender.wait(timeout=60)
            last = link.followed()
            self.assertIsNotNone(last, "incarnation %d" % incarnation)
        expected += last - baseline
        self.assertEqual(len(set(indexes)), 5)
        self.assertGreater(expected, 31_000_000)

        status, _ = net.daemon.terminate(timeout=10)
        self.assertEqual(status, 0)
        rows, _ = samples(net.root)
        self.assertEqual(sum(r["download"] for r in rows if r["name"] == "kvre0"), expected)


# A steady stream of datagrams at a rate (bytes a second) until it is killed; a link that is down for
# a moment drops what comes.
STREAM = ("import socket,sys,time\n"
          "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
          "dst=(sys.argv[1],9);rate=float(sys.argv[2]);chunk=b'x'*1000;sent=0;t0=time.monotonic()\n"
          "while True:\n"
          "    try: s.sendto(chunk,dst)\n"
          "    except OSError: pass\n"
          "    sent+=1000\n"
          "    ahead=sent/rate-(time.monotonic()-t0)\n"
          "    if ahead>0: time.sleep(ahead)\n")


class Ledger:
    """The kernel's count of what each name should hold: every link's bytes from its creation (it is
    made after the daemon read the namespace), each stretch under the name the link had then. A
    stretch is closed while the link is down (a down link receives nothing), or once the traffic
    stopped, so the kernel's counters are read exactly at its end."""

    def __init__(self, test, net):
        self.test, self.net = test, net
        self.names = {}     # label -> current name
        self.last = {}      # label -> (rx, tx) counted so far
        self.expected = {}  # name -> [rx, tx]
        self.streams = {}
        for peer in (False, True):  # no IPv6 chatter
            net.ns("sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1", peer=peer)

    def counters(self, name, ns=None):
        out = subprocess.run(["nsenter", "-t", str(ns or self.net.process.pid), "-n", "ip", "-j", "-s", "link", "show",
                              "dev", name], check=True, capture_output=True, text=True).stdout
        link = json.loads(out)[0]
        return link["stats64"]["rx"]["bytes"], link["stats64"]["tx"]["bytes"], link["ifindex"]

    def make(self, label, name, third, index=None):
        """A veth pair made under traffic: `name` here, its far end in the peer namespace."""
        net = self.net
        extra = ["index", str(index)] if index else []
        net.ns("ip", "link", "add", name, *extra, "type", "veth", "peer", "name", label + "p", "netns", str(net.peer.pid))
        net.ns("ip", "addr", "add", "198.18.%d.1/24" % third, "dev", name)
        net.ns("ip", "link", "set", name, "up")
        net.ns("ip", "addr", "add", "198.18.%d.2/24" % third, "dev", label + "p", peer=True)
        net.ns("ip", "link", "set", label + "p", "up", peer=True)
        self.names[label], self.last[label] = name, (0, 0)
        if label not in self.streams:
            argv = ["nsenter", "-t", str(net.peer.pid), "-n", sys.executable, "-c", STREAM, "198.18.%d.1" % third, "2000000"]
            self.streams[label] = subprocess.Popen(argv)
            self.test.addCleanup(self.streams[label].kill)
        return self.counters(name)[2]

    def close_stretch(self, label):
        rx, tx, _ = self.counters(self.names[label])
        entry = self.expected.setdefault(self.names[label], [0, 0])
        entry[0] += rx - self.last[label][0]
        entry[1] += tx - self.last[label][1]
        self.last[label] = (rx, tx)

    def grown(self, label, amount, timeout=20):
        """Waits until the link has received `amount` more bytes (the stream runs on)."""
        start = self.counters(self.names[label])[0]
        self.test.assertTrue(korvane.wait_for(lambda: self.counters(self.names[label])[0] - start >= amount,
                                              timeout=timeout, interval=0.1), label)

    def batch(self, text):
        subprocess.run(["nsenter", "-t", str(self.net.process.pid), "-n", "ip", "-batch", "-"], input=text, text=True,
                       check=True)

    def down(self, *labels):
        self.batch("".join("link set %s down\n" % self.names[l] for l in labels))
        for label in labels:
            self.close_stretch(label)

    def stop_and_close(self):
        for stream in self.streams.values():
            stream.kill()
            stream.wait()
        # Whatever was in flight has landed once two readings agree.
        reading = lambda: [self.counters(self.names[l]) for l in sorted(self.names)]
        previous = [None]

        def steady():
            now = reading()
            same, previous[0] = now == previous[0], now
            return same
        self.test.assertTrue(korvane.wait_for(steady, timeout=10, interval=0.2))
        for label in self.names:
            self.close_stretch(label)

    def check_rows(self):
        """Stops the daemon and compares bandwidth.db with the kernel's count, name by name."""
        status, took = self.net.daemon.terminate(timeout=20)
        self.test.assertEqual(status, 0)
        rows, _ = samples(self.net.root)
        held = {}
        for r in rows:
            entry = held.setdefault(r["name"], [0, 0])
            entry[0] += r["download"]
            entry[1] += r["upload"]
        for name, (rx, tx) in self.expected.items():
            got = held.get(name, [0, 0])
            if rx <= 102400 and tx <= 102400:
                continue  # below the threshold of a row
            self.test.assertAlmostEqual(got[0], rx, delta=max(rx * 0.005, 1), msg="%s download" % name)
            self.test.assertAlmostEqual(got[1], tx, delta=max(tx * 0.005, 1), msg="%s upload" % name)
        for name in held:
            self.test.assertIn(name, self.expected, "a row under a name no link had")
        return held


@needs_namespaces
class LinkIdentityTest(unittest.TestCase):
    def test_names_swapped_in_one_batch_and_a_rename_and_back_count_each_link_once(self):
        net = NetworkedDaemon()
        self.addCleanup(net.close)
        ledger = Ledger(self, net)
        ledger.make("kvla", "kvsa", 61)
        ledger.make("kvlb", "kvsb", 62)
        ledger.grown("kvla", 3_000_000)
        ledger.grown("kvlb", 1_000_000)
        self.assertTrue(korvane.wait_for(lambda: {"kvsa", "kvsb"} <= set(net.inspector.state()["bandwidthItems"]),
                                         timeout=10))

        # The two links trade names in one batch of `ip`, between two passes, and come up again.
        ledger.down("kvla", "kvlb")
        ledger.batch("link set kvsa name kvtmp\nlink set kvsb name kvsa\nlink set kvtmp name kvsb\n"
                     "link set kvsa up\nlink set kvsb up\n")
        ledger.names["kvla"], ledger.names["kvlb"] = "kvsb", "kvsa"
        ledger.grown("kvla", 3_000_000)

        # The first link passes through another name and comes back to its own.
        ledger.down("kvla")
        ledger.batch("link set kvsb name kvsx\nlink set kvsx up\n")
        ledger.names["kvla"] = "kvsx"
        ledger.grown("kvla", 3_000_000)
        ledger.down("kvla")
        ledger.batch("link set kvsx name kvsb\nlink set kvsb up\n")
        ledger.names["kvla"] = "kvsb"
        ledger.grown("kvla", 2_000_000)

        ledger.stop_and_close()
        # Bytes that no pass has seen yet: the stop reads the counters once more.
        subprocess.run(["nsenter", "-t", str(net.peer.pid), "-n", sys.executable, "-c", SENDER, "198.18.62.1", "400000"],
                       check=True, timeout=30)
        ledger.close_stretch("kvlb")
        held = ledger.check_rows()
        self.assertGreater(held["kvsx"][0], 2_000_000)
        self.assertGreater(held["kvsa"][0], 4_000_000)

    def test_a_link_moved_away_and_back_and_one_made_again_with_its_index_count_only_what_crossed_here(self):
        net = NetworkedDaemon()
        self.addCleanup(net.close)
        elsewhere = subprocess.Popen(["unshare", "-n", "sleep", "3600"], stdin=subprocess.DEVNULL)
        self.addCleanup(elsewhere.wait)
        self.addCleanup(elsewhere.kill)
        self.assertTrue(korvane.wait_for(
            lambda: subprocess.run(["nsenter", "-t", str(elsewhere.pid), "-n", "true"]).returncode == 0, timeout=10))
        ledger = Ledger(self, net)
        ledger.make("kvlm", "kvmv", 63)
        index = ledger.make("kvlr", "kvri", 64)
        ledger.grown("kvlm", 3_000_000)
        ledger.grown("kvlr", 1_000_000)

        # Moved to another namespace, where it carries bytes of its own, and back.
        ledger.down("kvlm")
        net.ns("ip", "link", "set", "kvmv", "netns", str(elsewhere.pid))
        away = lambda *argv: subprocess.run(["nsenter", "-t", str(elsewhere.pid), "-n", *argv], check=True)
        away("ip", "addr", "add", "198.18.63.1/24", "dev", "kvmv")
        away("ip", "link", "set", "kvmv", "up")
        start = ledger.counters("kvmv", elsewhere.pid)[0]
        self.assertTrue(korvane.wait_for(lambda: ledger.counters("kvmv", elsewhere.pid)[0] - start > 2_000_000,
                                         timeout=20, interval=0.1))
        away("ip", "link", "set", "kvmv", "down")
        away("ip", "link", "set", "kvmv", "netns", str(net.process.pid))
        rx, tx, _ = ledger.counters("kvmv")
        self.assertGreater(rx, ledger.last["kvlm"][0] + 2_000_000)
        ledger.last["kvlm"] = (rx, tx)  # what it carried elsewhere is not counted here
        net.ns("ip", "addr", "add", "198.18.63.1/24", "dev", "kvmv")
        net.ns("ip", "link", "set", "kvmv", "up")
        ledger.grown("kvlm", 3_000_000)

        # Deleted and made again with the same index while the stream goes on.
        ledger.down("kvlr")
        net.ns("ip", "link", "del", "kvri")
        self.assertEqual(ledger.make("kvlr", "kvri", 64, index=index), index)
        ledger.grown("kvlr", 3_000_000)

        ledger.stop_and_close()
        held = ledger.check_rows()
        self.assertGreater(held["kvmv"][0], 5_000_000)


def machine_with_services(ipsec_status):
    with open(os.path.join(korvane.SOURCE_DIR, "Machines", "BuiltIn.plist"), "rb") as f:
        machine = plistlib.load(f)
    machine["NetworkServices"] = [
        {"ServiceID": "IPSEC-TEST", "UserDefinedName": "Office", "Type": "IPSec", "Status": ipsec_status,
         "ConnectTime": 30, "InterfaceName": "kvsec0"},
        {"ServiceID": "BROKEN", "Type": "PPP", "Status": "eight"},
    ]
    return machine


@needs_namespaces
class VPNServiceTest(unittest.TestCase):
    def test_an_ipsec_service_without_addresses_follows_its_status_within_three_seconds(self):
        net = NetworkedDaemon(machine=machine_with_services(6))
        self.addCleanup(net.close)

        def listed():
            return next((i for i in net.items() if i["key"] == "IPSEC-TEST"), None)

        self.assertTrue(korvane.wait_for(listed, timeout=10))
        self.assertEqual((listed()["connectionstatus"], listed()["bsd"], listed()["hardware"]), (100, "kvsec0", "VPN"))
        for status, shown in ((0, False), (6, True)):
            rewrite_machine(net, machine_with_services(status))
            start = time.monotonic()
            self.assertTrue(korvane.wait_for(lambda: bool(listed()) == shown, timeout=3, interval=0.05),
                            "status %d" % status)
            self.assertLess(time.monotonic() - start, 3)
        # The malformed entry is logged once for each of the three descriptions, not at every scan.
        changes = net.inspector.state()["changeID"]
        self.assertGreaterEqual(changes, 3)
        lines = [l for l in korvane.rolling_log_text(net.root).splitlines() if "NetworkServices entry BROKEN" in l]
        self.assertEqual(len(lines), 3, lines)


@needs_namespaces
class LinkDetailsTest(unittest.TestCase):
    def setUp(self):
        self.net = NetworkedDaemon()
        self.addCleanup(self.net.close)

    def test_a_multipath_default_route_names_its_first_next_hop_primary(self):
        net = self.net
        for n in (0, 1):
            net.veth("kvmp%d" % n, "198.18.%d.1/24" % (51 + n))
            net.ns("ip", "addr", "add", "198.18.%d.2/24" % (51 + n), "dev", "kvmp%dp" % n, peer=True)
        net.ns("ip", "route", "add", "default", "nexthop", "via", "198.18.51.2", "dev", "kvmp0",
               "nexthop", "via", "198.18.52.2", "dev", "kvmp1")
        route = net.ip_json("route", "show", "default")[0]
        first = route["nexthops"][0]
        self.assertTrue(korvane.wait_for(
            lambda: net.inspector.state()["primaryInterfaceSettings"].get("interface") == first["dev"], timeout=5))
        state = net.inspector.state()
        settings = state["primaryInterfaceSettings"]
        self.assertEqual(settings["router"], [first["gateway"]])
        self.assertEqual(settings["service"], net.item(first["dev"])["key"])
        self.assertEqual(net.item("kvmp0")["routerIPV4"], "198.18.51.2")
        self.assertEqual(net.item("kvmp1")["routerIPV4"], "198.18.52.2")

        # The collector's own sample is the primary link's count.
        subprocess.run(["nsenter", "-t", str(net.peer.pid), "-n", sys.executable, "-c", SENDER, "198.18.51.1",
                        "20000"], check=True, timeout=60)

        def primary_total():
            rx = net.ip_json("-s", "link", "show", "kvmp0")[0]["stats64"]["rx"]["bytes"]
            return rx >= 20000 and net.inspector.state()["sample"]["download"] == rx
        self.assertTrue(korvane.wait_for(primary_total, timeout=10, interval=0.1))

    def test_a_new_hardware_address_shows_within_one_scan(self):
        net = self.net
        net.veth("kvmac0", "198.18.55.1/24")
        self.assertTrue(net.wait_item(lambda i: i["bsd"] == "kvmac0"))
        # The store's reading after the change (at most a second later) starts the scan that shows it.
        for address in ("02:4b:56:00:00:01", "02:4b:56:00:00:02"):
            net.ns("ip", "link", "set", "kvmac0", "address", address)
            item = net.wait_item(lambda i: i["bsd"] == "kvmac0" and i["mac"] == address.upper(), timeout=3)
            self.assertIsNotNone(item, address)
            self.assertEqual(net.ip_json("link", "show", "kvmac0")[0]["address"].upper(), item["mac"])


@needs_namespaces
class LogInjectionTest(unittest.TestCase):
    def test_client_text_with_line_breaks_stays_on_one_escaped_log_line(self):
        def preferences(root):
            os.makedirs(os.path.dirname(root(PREFERENCES)), exist_ok=True)
            with open(root(PREFERENCES), "wb") as f:
                plistlib.dump({"Sets": {"HOME": {"UserDefinedName": "Home"}}, "CurrentSet": "/Sets/HOME"}, f)

        net = NetworkedDaemon(prepare=preferences)
        self.addCleanup(net.close)
        client = korvane.WireClient(net.root)
        self.addCleanup(client.close)
        forged = "2026-01-01 00:00:00.000 [info] [1] KorvaneDaemon.cpp:1 init: FORGED"
        client.send("refreshDHCP:", "kv\nFORGED\x1b")
        client.send("setNetworkSet:", "X\r\n" + forged)
        client.send("bogus:\n" + forged)
        client.call("version:")
        wanted = ["refreshDHCP: no interface is named kv\\nFORGED\\x1b",
                  "setNetworkSet: no network set has the identifier X\\r\\n" + forged,
                  'unknown selector "bogus:\\n' + forged]

        def logged():
            text = korvane.rolling_log_text(net.root)
            return all(w in text for w in wanted)
        self.assertTrue(korvane.wait_for(logged, timeout=10, interval=0.1))
        lines = korvane.rolling_log_text(net.root).splitlines()
        for w in wanted:
            self.assertEqual(len([l for l in lines if w in l]), 1, w)
        # No line of the log is one the client wrote.
        self.assertFalse([l for l in lines if l.startswith("2026-01-01") or l.startswith("FORGED")])


if __name__ == "__main__":
    unittest.main()
