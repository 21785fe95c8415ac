"""The bandwidth history, the Wi-Fi identity and the network actions against the real kernel: the
daemon runs in a network namespace of its own (see test_network), paced datagrams cross veth pairs,
and bandwidth.db is read with SQLite after the daemon has gone."""

import json
import os
import plistlib
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

import korvane
from test_network import NetworkedDaemon, available

DB = "/Library/Application Support/Korvane 6/bandwidth.db"
UPTIME_DB = "/Library/Application Support/Korvane 6/uptime.db"
PREFERENCES = "/Library/Preferences/SystemConfiguration/preferences.plist"
SYSTEM_PYTHON = "/usr/bin/python3"  # the interpreter python3-dbus is installed for

TABLES = {
    "bandwidth_wifi_map": "CREATE TABLE bandwidth_wifi_map (identifier INTEGER PRIMARY KEY AUTOINCREMENT, "
                          "bssid text NOT NULL, name text)",
    "bandwidth_interface_map": "CREATE TABLE bandwidth_interface_map (identifier INTEGER PRIMARY KEY AUTOINCREMENT, "
                               "interface text NOT NULL)",
    "bandwidth_samples": "CREATE TABLE bandwidth_samples (sample INTEGER PRIMARY KEY AUTOINCREMENT, start double NOT NULL, "
                         "end double NOT NULL, interface INTEGER NOT NULL, network INTEGER NOT NULL DEFAULT -1, "
                         "upload double NOT NULL DEFAULT 0, download double NOT NULL DEFAULT 0)",
}

SENDER = ("import socket,sys,time\n"
          "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
          "dst=(sys.argv[1],9);total=int(sys.argv[2]);chunk=b'x'*1000;sent=0\n"
          "while sent<total:\n"
          "    s.sendto(chunk,dst);sent+=1000\n"
          "    if sent%50000==0: time.sleep(0.01)\n")


def built_in_machine(wifi=None):
    with open(os.path.join(korvane.SOURCE_DIR, "Machines", "BuiltIn.plist"), "rb") as f:
        machine = plistlib.load(f)
    if wifi is not None:
        machine["WiFi"] = wifi
    return machine


def rewrite_machine(net, machine):
    temporary = net.machine_path + ".new"
    with open(temporary, "wb") as f:
        plistlib.dump(machine, f)
    os.rename(temporary, net.machine_path)


class Link:
    """One veth of the daemon's namespace with an address, and the peer end that sends to it."""

    def __init__(self, net, name, third):
        self.net, self.name = net, name
        self.address = "198.18.%d.1" % third
        net.veth(name, self.address + "/24", ipv6=False)
        net.ns("ip", "addr", "add", "198.18.%d.2/24" % third, "dev", name + "p", peer=True)
        self.rx0 = None

    def rx(self):
        return self.net.ip_json("-s", "link", "show", self.name)[0]["stats64"]["rx"]["bytes"]

    def window(self):
        return self.net.inspector.state()["bandwidthItems"].get(self.name)

    def opened(self):
        """Waits for the daemon's window of this link, and notes the kernel's count at its start."""
        self.net.wait_item(lambda i: i["bsd"] == self.name)
        korvane.wait_for(lambda: self.window() is not None, timeout=20, interval=0.1)
        self.rx0 = self.rx()

    def receive(self, total):
        subprocess.run(["nsenter", "-t", str(self.net.peer.pid), "-n", sys.executable, "-c", SENDER,
                        self.address, str(total)], check=True, timeout=60)

    def settled(self):
        """Waits until a counter pass has seen the kernel's latest count."""
        def seen():
            item = self.net.item(self.name)
            return item is not None and item["sample"]["totalDownload"] == self.rx()
        return korvane.wait_for(seen, timeout=10, interval=0.2)


def samples(root):
    with sqlite3.connect(root(DB)) as db:
        db.row_factory = sqlite3.Row
        names = {r["identifier"]: r["interface"] for r in db.execute("select * from bandwidth_interface_map")}
        wifi = {r["identifier"]: dict(r) for r in db.execute("select * from bandwidth_wifi_map")}
        rows = [dict(r, name=names.get(r["interface"])) for r in db.execute("select * from bandwidth_samples order by sample")]
    return rows, wifi


def in_one_window(row):
    first = int(row["start"] // 600)
    return row["end"] <= (first + 1) * 600 and row["start"] <= row["end"]


@unittest.skipUnless(os.geteuid() == 0 and available("unshare", "nsenter", "ip"), "needs root, unshare, nsenter and ip")
class BandwidthHistoryTest(unittest.TestCase):
    def test_rows_hold_what_the_kernel_counted_and_the_tables_are_as_created(self):
        net = NetworkedDaemon()
        self.addCleanup(net.close)
        a, b = Link(net, "kvbw0", 21), Link(net, "kvbw1", 22)
        a.opened()
        b.opened()
        a.receive(300_000)
        b.receive(50_000)  # below the threshold: no row
        self.assertTrue(a.settled())
        self.assertTrue(b.settled())
        received = a.rx() - a.rx0  # the namespace, and its links, end with the daemon
        status, _ = net.daemon.terminate(timeout=10)
        self.assertEqual(status, 0)

        with sqlite3.connect(net.root(DB)) as db:
            tables = dict(db.execute("select name, sql from sqlite_master where type = 'table' and name like 'bandwidth%'"))
        self.assertEqual(tables, TABLES)
        rows, _ = samples(net.root)
        ours = [r for r in rows if r["name"] == "kvbw0"]
        self.assertTrue(ours)
        self.assertEqual(sum(r["download"] for r in ours), received)
        self.assertFalse([r for r in rows if r["name"] == "kvbw1"])
        for r in rows:
            self.assertTrue(in_one_window(r), r)
            self.assertEqual(r["network"], -1)

    def test_going_to_sleep_writes_the_windows_before_any_sigterm(self):
        machine = built_in_machine()
        machine["Asleep"] = False
        net = NetworkedDaemon(machine=machine)
        self.addCleanup(net.close)
        link = Link(net, "kvsl0", 28)
        link.opened()
        link.receive(250_000)
        self.assertTrue(link.settled())
        asleep = dict(machine, Asleep=True)
        rewrite_machine(net, asleep)

        def written():
            try:
                return [r for r in samples(net.root)[0] if r["name"] == "kvsl0"]
            except sqlite3.Error:
                return []
        self.assertTrue(korvane.wait_for(written, timeout=20, interval=0.2))
        self.assertTrue(net.daemon.alive())
        self.assertEqual(sum(r["download"] for r in written()), link.rx() - link.rx0)

    def test_a_new_access_point_splits_the_rows_and_power_off_leaves_them_without_one(self):
        wifi = {"Interface": "kvwf0", "Power": True, "BSSID": "AA:BB:CC:00:00:01", "SSID": "Home"}
        net = NetworkedDaemon(machine=built_in_machine(wifi))
        self.addCleanup(net.close)
        link = Link(net, "kvwf0", 23)
        link.opened()
        state = lambda: net.inspector.state()
        self.assertTrue(korvane.wait_for(
            lambda: state()["wifiMap"].get("kvwf0") == {"bssid": "aa:bb:cc:00:00:01", "name": "Home"}, timeout=20))
        self.assertTrue(korvane.wait_for(lambda: link.window().get("wifiBSSID") == "aa:bb:cc:00:00:01", timeout=20))
        self.assertEqual(state()["primaryInterfaceSettings"].get("wifi-bssid"), "aa:bb:cc:00:00:01")

        # Two toggles restore the power.
        client = korvane.WireClient(net.root)
        self.addCleanup(client.close)

        def toggle():
            client.send("toggleAirPortPower")
            client.call("version:")
        toggle()
        self.assertTrue(korvane.wait_for(lambda: state()["wifiMap"].get("kvwf0") == {}, timeout=20))
        toggle()
        self.assertTrue(korvane.wait_for(
            lambda: state()["wifiMap"].get("kvwf0", {}).get("bssid") == "aa:bb:cc:00:00:01", timeout=20))

        totals = []  # bytes the kernel counted in each stretch
        base = link.rx()
        link.receive(200_000)
        self.assertTrue(link.settled())
        totals.append(link.rx() - base)

        split = time.time()
        rewrite_machine(net, built_in_machine(dict(wifi, BSSID="aa:bb:cc:00:00:02")))
        self.assertTrue(korvane.wait_for(lambda: link.window().get("wifiBSSID") == "aa:bb:cc:00:00:02", timeout=20))
        base = link.rx()
        link.receive(150_000)
        self.assertTrue(link.settled())
        totals.append(link.rx() - base)

        # Power off: no identity, and what follows is written without an access point.
        toggle()
        self.assertTrue(korvane.wait_for(lambda: state()["wifiMap"].get("kvwf0") == {}, timeout=20))
        self.assertTrue(korvane.wait_for(lambda: link.window()["networkIdentifier"] == -1, timeout=20))
        base = link.rx()
        link.receive(120_000)
        self.assertTrue(link.settled())
        totals.append(link.rx() - base)
        status, _ = net.daemon.terminate(timeout=10)
        self.assertEqual(status, 0)

        rows, networks = samples(net.root)
        rows = [r for r in rows if r["name"] == "kvwf0"]
        by_bssid = {w["bssid"]: i for i, w in networks.items()}
        self.assertEqual(set(by_bssid), {"aa:bb:cc:00:00:01", "aa:bb:cc:00:00:02"})
        self.assertEqual({w["name"] for w in networks.values()}, {"Home"})
        first, second = by_bssid["aa:bb:cc:00:00:01"], by_bssid["aa:bb:cc:00:00:02"]
        per_network = {}
        for r in rows:
            self.assertTrue(in_one_window(r), r)
            per_network[r["network"]] = per_network.get(r["network"], 0) + r["download"]
        # Each stretch's bytes lie under its access point (a window also holds the small traffic
        # around it, such as address resolution, so compare with a margin).
        for network, total in zip((first, second, -1), totals):
            self.assertAlmostEqual(per_network.get(network, 0), total, delta=2000)
        closes = [r["end"] for r in rows if r["network"] == first]
        self.assertAlmostEqual(max(closes), split, delta=5)


def download_by_name(root):
    held = {}
    for r in samples(root)[0]:
        held[r["name"]] = held.get(r["name"], 0) + r["download"]
    return held


@unittest.skipUnless(os.geteuid() == 0 and available("unshare", "nsenter", "ip"), "needs root, unshare, nsenter and ip")
class HeldFileTest(unittest.TestCase):
    def test_a_reader_holding_the_file_stalls_no_pass_and_its_rows_land_once_it_lets_go(self):
        machine = built_in_machine()
        machine["Asleep"] = False
        net = NetworkedDaemon(machine=machine)
        self.addCleanup(net.close)
        links = [Link(net, "kvlk0", 41)]
        links[0].opened()

        # A database browser opens bandwidth.db and leaves a read transaction open.
        reader = sqlite3.connect(net.root(DB), isolation_level=None, timeout=0, check_same_thread=False)
        self.addCleanup(reader.close)

        def hold():
            reader.execute("BEGIN")
            reader.execute("select count(*) from bandwidth_samples").fetchall()
        hold()

        # Names the map has never held, and traffic, while the file is held: the passes keep their pace.
        calls, times = [], []

        def watch():
            start = time.monotonic()
            state = net.inspector.state()
            calls.append(time.monotonic() - start)
            item = next((i for i in state["items"] if i.get("bsd") == "kvlk0"), None)
            if item and (not times or times[-1] != item["sample"]["time"]):
                times.append(item["sample"]["time"])
            return {"kvlk1", "kvlk2"} <= set(state["bandwidthItems"])
        watch_started = time.monotonic()
        links += [Link(net, "kvlk1", 42), Link(net, "kvlk2", 43)]
        for link in links:
            link.receive(300_000)
        self.assertTrue(korvane.wait_for(watch, timeout=20, interval=0.1))
        for link in links:
            self.assertTrue(link.settled())
        while time.monotonic() - watch_started < 8:  # an observation of four passes or more
            watch()
            time.sleep(0.1)
        self.assertLess(max(calls), 2.5, "an inspection call waited")
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertGreaterEqual(len(gaps), 3, times)
        self.assertLess(max(gaps), 4.9, "passes stalled: %s" % gaps)

        # Going to sleep closes the windows: the rows wait for the lock, and land once it goes.
        rewrite_machine(net, dict(machine, Asleep=True))
        waiting = lambda: "bandwidth rows wait until they can be written" in korvane.rolling_log_text(net.root)
        self.assertTrue(korvane.wait_for(waiting, timeout=20, interval=0.1))
        self.assertEqual(download_by_name(net.root), {})
        reader.execute("ROLLBACK")
        names = {l.name for l in links}
        self.assertTrue(korvane.wait_for(lambda: names <= set(download_by_name(net.root)), timeout=10, interval=0.2))
        for link in links:
            self.assertAlmostEqual(download_by_name(net.root)[link.name], link.rx(), delta=link.rx() * 0.005)

        # Awake again, more traffic, and a stop while the file is held: the rows get one bounded last
        # try, and the reader lets go within it.
        rewrite_machine(net, machine)
        hold()
        for link in links:
            link.receive(200_000)
        received = {l.name: l.rx() for l in links}
        release = threading.Timer(1.0, lambda: reader.execute("ROLLBACK"))
        release.start()
        self.addCleanup(release.cancel)
        status, took = net.daemon.terminate(timeout=20)
        self.assertEqual(status, 0)
        self.assertLess(took, 10)
        held = download_by_name(net.root)
        for name, rx in received.items():
            self.assertAlmostEqual(held[name], rx, delta=rx * 0.005, msg=name)

    def test_a_map_of_200000_names_is_not_held_in_memory_and_an_old_name_keeps_its_identifier(self):
        def stored(root):
            os.makedirs(os.path.dirname(root(DB)), mode=0o755, exist_ok=True)
            with sqlite3.connect(root(DB)) as db:
                for sql in TABLES.values():
                    db.execute(sql)
                db.executemany("insert into bandwidth_interface_map (interface) values (?)",
                               (("veth%06d" % i,) for i in range(200_000)))
                db.execute("insert into bandwidth_interface_map (interface) values ('kvmp0')")
        big = NetworkedDaemon(prepare=stored)
        self.addCleanup(big.close)
        small = NetworkedDaemon()
        self.addCleanup(small.close)

        def rss(net):
            with open("/proc/%d/status" % net.process.pid) as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) * 1024

        def preparing(net):
            """Seconds the daemon spent preparing the network collector and its bandwidth history."""
            stamps = {}
            for line in korvane.rolling_log_text(net.root).splitlines():
                for step in ("Prepating network", "Preparing smart"):
                    if line.endswith(step) and step not in stamps:
                        stamps[step] = time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S")) + float(line[19:23])
            return stamps["Preparing smart"] - stamps["Prepating network"]

        link = Link(big, "kvmp0", 44)
        link.opened()
        link.receive(300_000)
        self.assertTrue(link.settled())
        # 200,000 names held as rows in memory made the daemon tens of megabytes larger.
        self.assertLess(rss(big) - rss(small), 8 * 1024 * 1024)
        self.assertLess(preparing(big), 0.5)
        status, _ = big.daemon.terminate(timeout=10)
        self.assertEqual(status, 0)
        rows = [r for r in samples(big.root)[0] if r["name"] == "kvmp0"]
        self.assertTrue(rows)
        self.assertEqual({r["interface"] for r in rows}, {200_001})
        with sqlite3.connect(big.root(DB)) as db:
            self.assertEqual(db.execute("select count(*) from bandwidth_interface_map").fetchone()[0], 200_001)


@unittest.skipUnless(os.geteuid() == 0 and available("unshare", "nsenter", "ip"), "needs root, unshare, nsenter and ip")
class PrimarySettingsTest(unittest.TestCase):
    def test_the_primary_interface_follows_the_lowest_metric_default_route(self):
        net = NetworkedDaemon()
        self.addCleanup(net.close)
        for name, third in (("kvpa0", 31), ("kvpb0", 32)):
            net.veth(name, "198.18.%d.1/24" % third, ipv6=False)
            net.ns("ip", "addr", "add", "198.18.%d.2/24" % third, "dev", name + "p", peer=True)
        settings = lambda: net.inspector.state()["primaryInterfaceSettings"]
        net.ns("ip", "route", "add", "default", "via", "198.18.31.2", "metric", "100")
        self.assertTrue(korvane.wait_for(lambda: settings().get("interface") == "kvpa0", timeout=20))
        first = settings()
        self.assertEqual(first["router"], ["198.18.31.2"])
        self.assertEqual(first["dns"], [["198.18.0.53"]])
        self.assertEqual(first["ipv4"], ["198.18.31.1"])
        self.assertEqual(first["name"], "Ethernet - kvpa0")

        net.ns("ip", "route", "add", "default", "via", "198.18.32.2", "metric", "50")
        self.assertTrue(korvane.wait_for(lambda: settings().get("interface") == "kvpb0", timeout=20))
        second = settings()
        self.assertNotEqual(second["service"], first["service"])
        self.assertEqual(next(i for i in net.items() if i["bsd"] == "kvpb0")["key"], second["service"])
        self.assertEqual(second["router"], ["198.18.32.2"])
        self.assertEqual(second["addresses"], ["198.18.32.1"])

        # Without any default route the global state is gone, and the last values stay.
        net.ns("ip", "route", "flush", "default")
        # The change is handled once the service has lost its router too.
        self.assertTrue(korvane.wait_for(lambda: not net.item("kvpb0").get("routerIPV4"), timeout=20))
        self.assertEqual(settings()["interface"], "kvpb0")
        self.assertEqual(settings()["router"], ["198.18.32.2"])


@unittest.skipUnless(os.geteuid() == 0 and available("unshare", "nsenter", "ip"), "needs root, unshare, nsenter and ip")
class BandwidthFileTest(unittest.TestCase):
    def test_an_older_file_gains_its_columns_keeps_its_identifiers_and_survives_a_kill(self):
        def older(root):
            os.makedirs(os.path.dirname(root(DB)), exist_ok=True)
            with sqlite3.connect(root(DB)) as db:
                db.execute("create table bandwidth_wifi_map (identifier INTEGER PRIMARY KEY AUTOINCREMENT, bssid text NOT NULL)")
                db.execute("create table bandwidth_interface_map (identifier INTEGER PRIMARY KEY AUTOINCREMENT, interface text NOT NULL)")
                db.execute("create table bandwidth_samples (sample INTEGER PRIMARY KEY AUTOINCREMENT, start double NOT NULL, "
                           "end double NOT NULL, interface INTEGER NOT NULL, upload double NOT NULL DEFAULT 0, "
                           "download double NOT NULL DEFAULT 0)")
                db.execute("insert into bandwidth_interface_map values (41, 'kvold0')")
                db.execute("insert into bandwidth_wifi_map values (17, 'aa:bb:cc:00:00:01')")
                db.execute("insert into bandwidth_samples (start, end, interface, upload, download) values (1, 2, 41, 0, 5)")

        wifi = {"Interface": "kvold0", "Power": True, "BSSID": "aa:bb:cc:00:00:01", "SSID": "Home"}
        net = NetworkedDaemon(machine=built_in_machine(wifi), prepare=older)
        self.addCleanup(net.close)
        link = Link(net, "kvold0", 24)
        link.opened()
        began = time.time()
        self.assertTrue(korvane.wait_for(lambda: link.window()["networkIdentifier"] == 17, timeout=20))
        self.assertEqual(link.window()["interfaceIdentifier"], 41)
        link.receive(200_000)
        self.assertTrue(link.settled())
        # A roam writes the window now; the daemon is killed while traffic goes on.
        rewrite_machine(net, built_in_machine(dict(wifi, BSSID="aa:bb:cc:00:00:02")))
        self.assertTrue(korvane.wait_for(lambda: link.window().get("wifiBSSID") == "aa:bb:cc:00:00:02", timeout=20))
        sender = subprocess.Popen(["nsenter", "-t", str(net.peer.pid), "-n", sys.executable, "-c", SENDER,
                                   link.address, "5000000"])
        time.sleep(2.5)
        net.daemon.process.kill()
        net.daemon.process.wait()
        killed = time.time()
        sender.wait(timeout=60)

        with sqlite3.connect(net.root(DB)) as db:
            self.assertEqual(db.execute("pragma integrity_check").fetchone()[0], "ok")
            columns = {t: [c[1] for c in db.execute("pragma table_info(%s)" % t)] for t in TABLES}
            self.assertIn("name", columns["bandwidth_wifi_map"])
            self.assertIn("network", columns["bandwidth_samples"])
            self.assertEqual(db.execute("select network from bandwidth_samples where download = 5").fetchone()[0], -1)
            self.assertEqual(db.execute("select identifier from bandwidth_interface_map where interface = 'kvold0'").fetchall(),
                             [(41,)])
            written = db.execute("select interface, network from bandwidth_samples where download > 100000").fetchall()
            old_network = db.execute("select sum(download) from bandwidth_samples where interface = 41 and network = 17").fetchone()[0]
        # The roam wrote the earlier network's window under the file's own identifiers. Windows also close
        # at every ten minutes of the clock: when one passed during the run, the new network's window (18)
        # was written then, and the earlier one's bytes may lie in two rows.
        self.assertGreaterEqual(old_network, 200_000)
        if int(began // 600) == int(killed // 600):
            self.assertEqual(written, [(41, 17)])
        else:
            self.assertIn((41, 17), written)
            self.assertLessEqual(set(written), {(41, 17), (41, 18)})

    def test_a_bandwidth_file_that_is_no_database_leaves_the_daemon_running(self):
        for kind in ("folder", "garbage"):
            with self.subTest(kind=kind):
                def broken(root):
                    os.makedirs(os.path.dirname(root(DB)), exist_ok=True)
                    if kind == "folder":
                        os.makedirs(root(DB))
                    else:
                        with open(root(DB), "wb") as f:
                            f.write(os.urandom(8192))
                net = NetworkedDaemon(prepare=broken)
                try:
                    link = Link(net, "kvbad0", 25)
                    link.opened()
                    link.receive(200_000)
                    self.assertTrue(link.settled())
                    self.assertTrue(net.daemon.alive())
                    status, _ = net.daemon.terminate(timeout=10)
                    self.assertEqual(status, 0)
                    with sqlite3.connect(net.root(UPTIME_DB)) as db:
                        self.assertEqual(len(db.execute("select * from uptime").fetchall()), 1)
                    self.assertIn("bandwidth.db: ", korvane.rolling_log_text(net.root))
                finally:
                    net.close()


class FakeServices:
    """A private bus standing in for the system bus, with a fake network service on it."""

    def __init__(self, folder, kind, delay=0.0):
        self.bus = korvane.PrivateBus(folder)
        self.record = os.path.join(folder, "calls.jsonl")
        open(self.record, "w").close()
        self.process = subprocess.Popen([SYSTEM_PYTHON, os.path.join(os.path.dirname(__file__), "fake_network_services.py"),
                                         self.bus.address, self.record, kind, str(delay)], stdout=subprocess.PIPE,
                                        text=True)
        assert self.process.stdout.readline().strip() == "ready"

    def calls(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def close(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.bus.close()


def system_dbus_available():
    return available("dbus-daemon") and subprocess.run([SYSTEM_PYTHON, "-c", "import dbus"],
                                                       capture_output=True).returncode == 0


@unittest.skipUnless(os.geteuid() == 0 and available("unshare", "nsenter", "ip") and system_dbus_available(),
                     "needs root, unshare, nsenter, ip, dbus-daemon and python3-dbus")
class NetworkActionsTest(unittest.TestCase):
    def start(self, kind, prepare=None):
        folder = korvane.Root()
        self.addCleanup(folder.cleanup)
        services = FakeServices(folder("/bus"), kind)
        self.addCleanup(services.close)
        net = NetworkedDaemon(env_extra={"DBUS_SYSTEM_BUS_ADDRESS": services.bus.address}, prepare=prepare)
        self.addCleanup(net.close)
        client = korvane.WireClient(net.root)
        self.addCleanup(client.close)
        return net, services, client

    def send_oversized(self, net, selector):
        """A 1 MiB argument, from a client of its own: the daemon may close that connection."""
        other = korvane.WireClient(net.root)
        try:
            other.send(selector, "x" * (1 << 20))
        except OSError:
            pass
        other.close()

    def test_refresh_asks_networkd_with_the_kernels_index_and_only_for_a_real_name(self):
        net, services, client = self.start("networkd")
        net.veth("kvdh0", "198.18.26.1/24")
        index = net.ip_json("link", "show", "kvdh0")[0]["ifindex"]
        for argument in ("kvnone0", "", "../kvdh0", "kvdh0/", b"kv\xffdh0"):
            client.send("refreshDHCP:", argument)
        self.send_oversized(net, "refreshDHCP:")
        client.send("refreshDHCP:", "kvdh0")
        client.call("version:")
        self.assertTrue(korvane.wait_for(lambda: services.calls(), timeout=5))
        self.assertEqual(services.calls(), [{"method": "ReconfigureLink", "index": index}])

    def test_refresh_reapplies_through_network_manager(self):
        net, services, client = self.start("networkmanager")
        net.veth("kvdh1", "198.18.27.1/24")
        client.send("refreshDHCP:", "kvdh1")
        client.call("version:")
        self.assertTrue(korvane.wait_for(lambda: len(services.calls()) == 2, timeout=5))
        self.assertEqual(services.calls(), [{"method": "GetDeviceByIpIface", "name": "kvdh1"},
                                            {"method": "Reapply", "settings": 0, "version": 0, "flags": 0}])

    def test_the_current_set_changes_only_to_an_existing_set(self):
        preferences = {"Sets": {"HOME": {"UserDefinedName": "Home"}, "WORK": {"UserDefinedName": "Work"}},
                       "CurrentSet": "/Sets/HOME", "NetworkServices": {"S": {"Kept": True}}}

        def write(root):
            os.makedirs(os.path.dirname(root(PREFERENCES)), exist_ok=True)
            with open(root(PREFERENCES), "wb") as f:
                plistlib.dump(preferences, f)

        net, _, client = self.start("networkd", prepare=write)

        def current():
            with open(net.root(PREFERENCES), "rb") as f:
                return plistlib.load(f)

        for argument in ("NOWHERE", "", "../WORK", "WORK/..", "..", b"WORK"):
            client.send("setNetworkSet:", argument)
        self.send_oversized(net, "setNetworkSet:")
        client.call("version:")
        self.assertEqual(current(), preferences)
        client.send("setNetworkSet:", "WORK")
        client.call("version:")
        self.assertEqual(current(), dict(preferences, CurrentSet="/Sets/WORK"))
        self.assertEqual(os.stat(net.root(PREFERENCES)).st_mode & 0o777, 0o644)
        self.assertEqual(sorted(os.listdir(os.path.dirname(net.root(PREFERENCES)))),
                         ["preferences.plist", "preferences.plist.lock"])


if __name__ == "__main__":
    unittest.main()
