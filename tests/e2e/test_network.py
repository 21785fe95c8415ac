"""The network collector against the real kernel: the daemon runs in a network namespace of its own
(and a private mount namespace, for its resolv.conf), with veth pairs whose far ends sit in a second
namespace. Every address is in 198.18.0.0/15. Both namespaces end with the test's processes."""

import json
import os
import plistlib
import re
import shutil
import subprocess
import sys
import time
import unittest

import korvane

INSPECT = "/run/korvane/inspect"


def available(*tools):
    return all(shutil.which(t) for t in tools)


class Inspector(korvane.WireClient):
    """The daemon's read-only inspection socket, spoken by this interpreter."""

    class _Socket:
        def __init__(self, path):
            self.socket = path

    def __init__(self, root):
        super().__init__(self._Socket(root(INSPECT)))

    def state(self):
        return self.call("networkState:")[0]


class NetworkedDaemon:
    """KorvaneHelper in its own network and mount namespaces, plus a peer namespace."""

    def __init__(self, machine=None, env_extra=None, prepare=None, sysfs=False):
        """`prepare` is called with the root before the daemon starts; `env_extra` joins its environment.
        With `sysfs`, the daemon's mount namespace gets a sysfs of its own network namespace, as on a
        machine where it runs in the first one (/sys/class/net names its own links)."""
        self.root = korvane.Root()
        self.root.write_requirement([korvane.program("korvane-client"), sys.executable])
        self.resolv = self.root("/etc-fixture/resolv.conf")
        os.makedirs(os.path.dirname(self.resolv))
        with open(self.resolv, "w") as f:
            f.write("# fixture\nnameserver 198.18.0.53\n")
        env = self.root.env(**(env_extra or {}))
        if prepare:
            prepare(self.root)
        if machine is not None:
            path = self.root("/machine.plist")
            with open(path, "wb") as f:
                plistlib.dump(machine, f)
            env["KORVANE_MACHINE"] = path
        self.machine_path = env.get("KORVANE_MACHINE")
        script = 'ip link set lo up && mount --bind "$1" /etc/resolv.conf && exec "$0"'
        if sysfs:
            script = "mount -t sysfs sysfs /sys && " + script
        self.process = subprocess.Popen(
            ["unshare", "-n", "-m", "--propagation", "private", "--", "sh", "-c", script,
             korvane.program("KorvaneHelper"), self.resolv],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.peer = subprocess.Popen(["unshare", "-n", "sleep", "3600"], stdin=subprocess.DEVNULL)
        self.daemon = korvane.Daemon.__new__(korvane.Daemon)
        self.daemon.root = self.root
        self.daemon.process = self.process
        self.daemon.wait_ready(timeout=30)
        self.inspector = None
        korvane.wait_for(lambda: os.path.exists(self.root(INSPECT)), timeout=10)
        korvane.wait_for(lambda: self._peer_ready(), timeout=10)
        self.inspector = Inspector(self.root)

    def _peer_ready(self):
        return subprocess.run(["nsenter", "-t", str(self.peer.pid), "-n", "true"]).returncode == 0

    def ns(self, *args, peer=False, check=True):
        pid = self.peer.pid if peer else self.process.pid
        return subprocess.run(["nsenter", "-t", str(pid), "-n", *args], check=check, capture_output=True, text=True)

    def veth(self, name, address=None, carrier=True, ipv6=True):
        """A veth pair: `name` in the daemon's namespace, `name`p in the peer's, both up (the far end
        down when there should be no carrier)."""
        far = name + "p"
        self.ns("ip", "link", "add", name, "type", "veth", "peer", "name", far)
        self.ns("ip", "link", "set", far, "netns", str(self.peer.pid))
        if not ipv6:
            self.ns("sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % name)
            self.ns("sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % far, peer=True)
        if address:
            self.ns("ip", "addr", "add", address, "dev", name)
        self.ns("ip", "link", "set", name, "up")
        if carrier:
            self.ns("ip", "link", "set", far, "up", peer=True)

    def ip_json(self, *args, peer=False):
        return json.loads(self.ns("ip", "-j", *args, peer=peer).stdout or "[]")

    def items(self):
        return self.inspector.state()["items"]

    def item(self, bsd):
        return next((i for i in self.items() if i.get("bsd") == bsd), None)

    def wait_item(self, predicate, timeout=10):
        found = []

        def check():
            found[:] = [i for i in self.items() if predicate(i)]
            return bool(found)
        korvane.wait_for(check, timeout=timeout, interval=0.05)
        return found[0] if found else None

    def close(self):
        if self.inspector:
            self.inspector.close()
        self.daemon.kill()
        self.peer.kill()
        self.peer.wait()
        self.root.cleanup()


@unittest.skipUnless(os.geteuid() == 0 and available("unshare", "nsenter", "ip", "ethtool"),
                     "needs root, unshare, nsenter, ip and ethtool")
class NetworkCollectorTest(unittest.TestCase):
    def setUp(self):
        self.net = NetworkedDaemon()
        self.addCleanup(self.net.close)

    def test_items_are_the_interfaces_up_with_an_address_as_ip_and_ethtool_see_them(self):
        net = self.net
        net.veth("kvup0", "198.18.1.1/24")
        net.ns("ip", "addr", "add", "198.18.9.1/24", "dev", "kvup0", "valid_lft", "3600", "preferred_lft", "3600")
        net.ns("ip", "addr", "add", "198.18.1.2/24", "dev", "kvup0p", peer=True)
        net.ns("ip", "route", "add", "default", "via", "198.18.1.2")
        net.veth("kvup1", "198.18.2.1/24")
        net.veth("kvnc0", "198.18.3.1/24", carrier=False)
        net.veth("kvna0", ipv6=False)  # no address at all, not even a link-local one
        self.assertTrue(net.wait_item(lambda i: i.get("bsd") == "kvup1" and i["ipv4"]))

        links = {l["ifname"]: l for l in net.ip_json("addr")}
        expected = {name for name, l in links.items()
                    if name != "lo" and "LOWER_UP" in l["flags"] and "UP" in l["flags"] and l.get("addr_info")}
        korvane.wait_for(lambda: {i["bsd"] for i in net.items()} == expected, timeout=10)
        items = {i["bsd"]: i for i in net.items()}
        self.assertEqual(set(items), expected)
        self.assertEqual(expected, {"kvup0", "kvup1"})
        self.assertEqual([items[n]["index"] for n in ("kvup0", "kvup1")], [0, 1])

        for name, item in items.items():
            link = links[name]
            self.assertEqual(item["mac"], link["address"].upper())
            self.assertEqual(item["name"], "Ethernet - " + name)
            inet = [a for a in link["addr_info"] if a["family"] == "inet"]
            self.assertEqual(item["ipv4"], [a["local"] for a in inet])
            self.assertEqual(item["dhcp"], any(a.get("dynamic") for a in inet))
            inet6 = [a["local"] for a in link["addr_info"] if a["family"] == "inet6" and not a.get("tentative")]
            korvane.wait_for(lambda: net.item(name)["ipv6"] == inet6 or set(inet6) < set(net.item(name)["ipv6"]),
                             timeout=5)
            ethtool = net.ns("ethtool", name).stdout
            speed = int(re.search(r"Speed: (\d+)Mb/s", ethtool).group(1))
            duplex = re.search(r"Duplex: (\w+)", ethtool).group(1).lower()
            self.assertEqual(item["linkSpeed"], speed)
            self.assertEqual(item["activeMediaOptions"],
                             {"MediaSubType": "%dbaseT" % speed, "MediaOptions": [duplex + "-duplex"]})
        self.assertTrue(items["kvup0"]["dhcp"])
        self.assertFalse(items["kvup1"]["dhcp"])
        self.assertEqual(items["kvup0"]["routerIPV4"], "198.18.1.2")
        # DNS comes from the resolv.conf bind-mounted over /etc/resolv.conf, and follows in-place writes.
        self.assertEqual(items["kvup0"]["dnsIPV4"], ["198.18.0.53"])
        with open(net.resolv, "w") as f:
            f.write("nameserver 198.18.0.54\nnameserver 2001:db8::54\n")
        self.assertTrue(net.wait_item(lambda i: i["bsd"] == "kvup0" and i["dnsIPV4"] == ["198.18.0.54"]))
        self.assertEqual(net.item("kvup0")["dnsIPV6"], ["2001:db8::54"])
        self.assertEqual(net.inspector.state()["networkStatus"], 2)

    def test_changes_show_within_two_seconds(self):
        net = self.net
        net.veth("kvch0", "198.18.4.1/24", carrier=False)
        net.veth("kvch1", "198.18.5.1/24")
        self.assertTrue(net.wait_item(lambda i: i["bsd"] == "kvch1"))
        before = net.inspector.state()["changeID"]

        def shows_within(action, predicate):
            action()
            start = time.monotonic()
            self.assertTrue(net.wait_item(predicate, timeout=5))
            return time.monotonic() - start

        took = shows_within(lambda: net.ns("ip", "addr", "add", "198.18.5.9/24", "dev", "kvch1"),
                            lambda i: i["bsd"] == "kvch1" and "198.18.5.9" in i["ipv4"])
        self.assertLess(took, 2.0)
        took = shows_within(lambda: net.ns("ip", "link", "set", "kvch0p", "up", peer=True),
                            lambda i: i["bsd"] == "kvch0")
        self.assertLess(took, 2.0)
        net.ns("ip", "link", "set", "kvch1", "down")
        start = time.monotonic()
        self.assertTrue(korvane.wait_for(lambda: net.item("kvch1") is None, timeout=5, interval=0.05))
        self.assertLess(time.monotonic() - start, 2.0)
        self.assertGreater(net.inspector.state()["changeID"], before)

    def test_a_burst_of_two_hundred_links_costs_a_handful_of_scans(self):
        net = self.net
        before = net.inspector.state()["changeID"]
        began = time.monotonic()
        batch = []
        for n in range(200):
            batch.append("link add kvb%d type veth peer name kvc%d" % (n, n))
            batch.append("addr add 198.19.%d.%d/31 dev kvb%d" % (n // 100, (n % 100) * 2, n))
            batch.append("link set kvb%d up" % n)
            batch.append("link set kvc%d up" % n)
        subprocess.run(["nsenter", "-t", str(net.process.pid), "-n", "ip", "-batch", "-"],
                       input="\n".join(batch) + "\n", text=True, check=True, capture_output=True)
        lasted = time.monotonic() - began
        self.assertTrue(korvane.wait_for(
            lambda: len([i for i in net.items() if i["bsd"].startswith("kvb")]) == 200, timeout=30, interval=0.2))
        scans = net.inspector.state()["changeID"] - before
        # Changes are gathered into one reading at least a second long while they keep coming.
        self.assertLessEqual(scans, 4 + lasted, "%d scans for one burst of %.1f s" % (scans, lasted))

    def test_rates_follow_ip_and_totals_equal_its_counters(self):
        net = self.net
        net.veth("kvr0", "198.18.6.1/24", ipv6=False)
        net.ns("ip", "addr", "add", "198.18.6.2/24", "dev", "kvr0p", peer=True)
        self.assertTrue(net.wait_item(lambda i: i["bsd"] == "kvr0"))
        # Paced datagrams both ways: 100 KiB/s down (peer to daemon side), 50 KiB/s up.
        sender = ("import socket,sys,time\n"
                  "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "dst=(sys.argv[1],9);rate=int(sys.argv[2]);chunk=b'x'*1000;start=time.monotonic();sent=0\n"
                  "while time.monotonic()-start<float(sys.argv[3]):\n"
                  "    due=(time.monotonic()-start)*rate\n"
                  "    while sent<due:\n"
                  "        s.sendto(chunk,dst);sent+=1000\n"
                  "    time.sleep(0.01)\n")
        duration = 14
        procs = [
            subprocess.Popen(["nsenter", "-t", str(net.peer.pid), "-n", sys.executable, "-c", sender,
                              "198.18.6.1", str(100 * 1024), str(duration)]),
            subprocess.Popen(["nsenter", "-t", str(net.process.pid), "-n", sys.executable, "-c", sender,
                              "198.18.6.2", str(50 * 1024), str(duration)]),
        ]
        records = []  # (daemon sample, ip rx bytes, ip tx bytes, monotonic time), read as each pass shows
        try:
            # The first pass that sees traffic has no earlier count to measure from; wait for a rate.
            self.assertTrue(korvane.wait_for(lambda: net.item("kvr0")["sample"]["upload"] > 0, timeout=10, interval=0.2))
            start = time.monotonic()
            while time.monotonic() - start < 8.5:
                sample = net.item("kvr0")["sample"]
                if not records or sample["time"] != records[-1][0]["time"]:
                    stats = net.ip_json("-s", "link", "show", "kvr0")[0]["stats64"]
                    records.append((sample, stats["rx"]["bytes"], stats["tx"]["bytes"], time.monotonic()))
                time.sleep(0.02)
        finally:
            for p in procs:
                p.wait(timeout=60)
        self.assertGreaterEqual(len(records), 4, "a sample every 2 s")
        for earlier, later in zip(records, records[1:]):
            self.assertAlmostEqual(later[0]["time"] - earlier[0]["time"], 2.0, delta=0.6)
        # The daemon's rates over its passes against ip's counters read as each pass showed.
        first, last = records[0], records[-1]
        intervals = [(b[0]["time"] - a[0]["time"], b[0]) for a, b in zip(records, records[1:])]
        span = sum(dt for dt, _ in intervals)
        down = sum(dt * s["download"] for dt, s in intervals) / span
        up = sum(dt * s["upload"] for dt, s in intervals) / span
        elapsed = last[3] - first[3]
        ip_down = (last[1] - first[1]) / elapsed
        ip_up = (last[2] - first[2]) / elapsed
        self.assertAlmostEqual(down, ip_down, delta=0.1 * ip_down)
        self.assertAlmostEqual(up, ip_up, delta=0.1 * ip_up)

        # Quiet link: the totals settle on the kernel's counters.
        def settled():
            stats = net.ip_json("-s", "link", "show", "kvr0")[0]["stats64"]
            sample = net.item("kvr0")["sample"]
            return sample["totalDownload"] == stats["rx"]["bytes"] and sample["totalUpload"] == stats["tx"]["bytes"]
        self.assertTrue(korvane.wait_for(settled, timeout=10, interval=0.3))
        self.assertGreater(net.item("kvr0")["peakDownload"], 0)

    def test_a_vlan_link_names_its_parent_when_the_kernel_has_vlans(self):
        net = self.net
        net.veth("kvv0", "198.18.7.1/24")
        vlan = net.ns("ip", "link", "add", "link", "kvv0", "name", "kvv0.5", "type", "vlan", "id", "5", check=False)
        if vlan.returncode != 0:
            self.skipTest("VLAN links are not available in this kernel: " + vlan.stderr.strip())
        net.ns("ip", "addr", "add", "198.18.8.1/24", "dev", "kvv0.5")
        net.ns("ip", "link", "set", "kvv0.5", "up")
        item = net.wait_item(lambda i: i["bsd"] == "kvv0.5")
        self.assertEqual(item["parentBSD"], "kvv0")
        self.assertEqual(item["hardware"], "VLAN")
        self.assertEqual(net.inspector.state()["vlanMap"], {"kvv0.5": "kvv0"})

    def test_a_sit_tunnel_is_a_6to4_service_when_the_kernel_has_sit(self):
        net = self.net
        sit = net.ns("ip", "link", "add", "kvs0", "type", "sit", "local", "198.18.11.1", "ttl", "64", check=False)
        if sit.returncode != 0:
            self.skipTest("sit tunnels are not available in this kernel: " + sit.stderr.strip())
        net.ns("ip", "-6", "addr", "add", "2002:c612:b01::1/16", "dev", "kvs0")
        net.ns("ip", "link", "set", "kvs0", "up")
        item = net.wait_item(lambda i: i["bsd"] == "kvs0")
        self.assertEqual(item["hardware"], "6to4")
        self.assertIn("2002:c612:b01::1", item["ipv6"])


def machine_with_l2tp(status):
    with open(os.path.join(korvane.SOURCE_DIR, "Machines", "BuiltIn.plist"), "rb") as f:
        machine = plistlib.load(f)
    machine["NetworkServices"] = [{"ServiceID": "L2TP-TEST", "UserDefinedName": "Test VPN", "Type": "PPP",
                                   "SubType": "L2TP", "Status": status, "ConnectTime": 12,
                                   "InterfaceName": "ppp0", "Addresses": ["198.18.200.1"]}]
    return machine


@unittest.skipUnless(os.geteuid() == 0 and available("unshare", "nsenter", "ip"), "needs root, unshare, nsenter and ip")
class DialUpServiceTest(unittest.TestCase):
    def test_a_running_l2tp_service_is_listed_until_its_status_drops(self):
        net = NetworkedDaemon(machine=machine_with_l2tp(8))
        self.addCleanup(net.close)
        item = net.wait_item(lambda i: i["key"] == "L2TP-TEST")
        self.assertIsNotNone(item)
        self.assertEqual((item["ppp"], item["hardware"], item["connectionstatus"], item["bsd"]), (True, "VPN", 100, "ppp0"))
        self.assertEqual(item["name"], "Test VPN")
        self.assertEqual(item["ipv4"], ["198.18.200.1"])
        self.assertEqual(item["connectiontime"], 12)
        self.assertTrue(item["connection"])

        # Rewritten by renaming a new file over it, as careful writers do.
        temporary = net.machine_path + ".new"
        with open(temporary, "wb") as f:
            plistlib.dump(machine_with_l2tp(7), f)
        os.rename(temporary, net.machine_path)
        self.assertTrue(korvane.wait_for(lambda: not any(i["key"] == "L2TP-TEST" for i in net.items()), timeout=10))
        log = korvane.rolling_log_text(net.root)
        self.assertEqual(log.count("Loaded the connection of service L2TP-TEST"), 1)

    def test_the_built_in_machine_lists_its_service_not_connected_as_nothing(self):
        net = NetworkedDaemon()
        self.addCleanup(net.close)
        net.veth("kvb0", "198.18.10.1/24")
        self.assertTrue(net.wait_item(lambda i: i["bsd"] == "kvb0"))
        self.assertEqual([i["bsd"] for i in net.items()], ["kvb0"])


if __name__ == "__main__":
    unittest.main()
