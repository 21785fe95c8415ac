"""The Wi-Fi identity and power on the kernel's own wireless stack, with two simulated radios of
mac80211_hwsim: radio A is an open access point (hostapd) in a namespace of its own, radio B a station in
the daemon's namespace. The daemon's machine names no Wi-Fi interface, so its Wi-Fi interface is the first
station that nl80211 lists. Runs only where the kernel has mac80211_hwsim (loaded, or loadable with
modprobe) and iw and hostapd are installed; elsewhere it is skipped, saying why."""

import os
import plistlib
import subprocess
import time
import unittest

import korvane
from test_network import NetworkedDaemon, available

MODULE = "mac80211_hwsim"
SSID = "korvane-radios"


def hwsim_radios():
    """The phys of mac80211_hwsim in this namespace: {phy: (interface, its address)}, interfaces first made."""
    radios = {}
    try:
        phys = os.listdir("/sys/class/ieee80211")
    except OSError:
        return radios
    for phy in phys:
        device = os.path.realpath("/sys/class/ieee80211/%s/device" % phy)
        driver = os.path.realpath(os.path.join(device, "driver"))
        if "hwsim" not in device and os.path.basename(driver) != MODULE:
            continue
        try:
            interfaces = sorted(os.listdir(os.path.join(device, "net")))
        except OSError:
            continue
        for interface in interfaces:
            try:
                with open("/sys/class/net/%s/address" % interface) as f:
                    radios[phy] = (interface, f.read().strip().lower())
                break
            except OSError:
                continue  # an interface of another namespace
    return radios


def rfkill_of(phy):
    """The name of a phy's rfkill switch (the same in every namespace)."""
    for name in os.listdir("/sys/class/rfkill"):
        with open("/sys/class/rfkill/%s/name" % name) as f:
            if f.read().strip() == phy:
                return name
    raise AssertionError("%s has no rfkill switch" % phy)


def machine_without_wifi():
    with open(os.path.join(korvane.SOURCE_DIR, "Machines", "BuiltIn.plist"), "rb") as f:
        machine = plistlib.load(f)
    machine.pop("WiFi", None)
    return machine


@unittest.skipUnless(os.geteuid() == 0 and available("unshare", "nsenter", "ip", "iw", "hostapd", "modprobe"),
                     "needs root, unshare, nsenter, ip, iw, hostapd and modprobe (scripts/bootstrap installs them)")
class WiFiRadiosTest(unittest.TestCase):
    def setUp(self):
        if not os.path.isdir("/sys/module/" + MODULE):
            r = subprocess.run(["modprobe", MODULE, "radios=2"], capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                self.skipTest("this kernel has no %s (%s)" % (MODULE, r.stderr.strip() or "modprobe failed"))
            self.addCleanup(self.unload)  # only a module loaded here is unloaded
        korvane.wait_for(lambda: len(hwsim_radios()) >= 2, timeout=10)
        radios = hwsim_radios()
        if len(radios) < 2:
            self.skipTest("%s has fewer than two radios in this namespace" % MODULE)
        (self.phy_a, (self.ap, self.bssid)), (self.phy_b, (self.station, _)) = sorted(radios.items())[:2]
        self.switch = rfkill_of(self.phy_b)

        # The daemon's mount namespace has a sysfs of its own network namespace: once radio B is there,
        # its switch is seen through that sysfs only (a wiphy's folder shows in its own namespace's).
        self.net = NetworkedDaemon(machine=machine_without_wifi(), sysfs=True)
        self.soft = "/proc/%d/root/sys/class/rfkill/%s/soft" % (self.net.process.pid, self.switch)
        self.addCleanup(self.net.close)
        subprocess.run(["iw", "phy", self.phy_a, "set", "netns", str(self.net.peer.pid)], check=True, timeout=30)
        subprocess.run(["iw", "phy", self.phy_b, "set", "netns", str(self.net.process.pid)], check=True, timeout=30)
        self.start_access_point()

    def unload(self):
        # The namespaces are gone by now; their radios come back to this one as the kernel tears them down.
        for _ in range(50):
            if subprocess.run(["rmmod", MODULE], capture_output=True).returncode == 0:
                return
            time.sleep(0.2)
        self.fail("%s could not be unloaded" % MODULE)

    def start_access_point(self):
        conf = self.net.root("/hostapd.conf")
        with open(conf, "w") as f:
            f.write("interface=%s\ndriver=nl80211\nssid=%s\nhw_mode=g\nchannel=1\n" % (self.ap, SSID))
        self.ap_log = self.net.root("/hostapd.log")
        with open(self.ap_log, "w") as log:
            hostapd = subprocess.Popen(["nsenter", "-t", str(self.net.peer.pid), "-n", "hostapd", conf],
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

        def stop():
            hostapd.terminate()
            try:
                hostapd.wait(timeout=10)
            except subprocess.TimeoutExpired:
                hostapd.kill()
                hostapd.wait()
        self.addCleanup(stop)

        def beaconing():
            info = self.net.ns("iw", "dev", self.ap, "info", peer=True, check=False).stdout
            return "type AP" in info and ("ssid %s" % SSID) in info
        self.assertTrue(korvane.wait_for(beaconing, timeout=30, interval=0.2), self.hostapd_log())

    def hostapd_log(self):
        with open(self.ap_log, errors="replace") as f:
            return f.read()

    def connect(self):
        self.net.ns("ip", "link", "set", self.station, "up")

        def connected():
            link = self.net.ns("iw", "dev", self.station, "link", check=False).stdout
            if ("connected to %s" % self.bssid) in link.lower():
                return True
            self.net.ns("iw", "dev", self.station, "connect", SSID, check=False)
            time.sleep(1)
            return False
        self.assertTrue(korvane.wait_for(connected, timeout=60, interval=0.5), self.hostapd_log())

    def wifi(self):
        return self.net.inspector.state()["wifiMap"].get(self.station)

    def test_join_leave_and_power_through_the_kernel(self):
        joined = {"bssid": self.bssid, "name": SSID}
        self.connect()
        self.assertTrue(korvane.wait_for(lambda: self.wifi() == joined, timeout=30), self.wifi())
        item = self.net.wait_item(lambda i: i.get("bsd") == self.station)
        self.assertIsNotNone(item)
        self.assertEqual(item["hardware"], "AirPort")
        settings = self.net.inspector.state()["primaryInterfaceSettings"]
        self.assertEqual((settings.get("wifi-bssid"), settings.get("wifi-name")), (self.bssid, SSID))

        # A leave clears the identity; a join brings it back.
        self.net.ns("iw", "dev", self.station, "disconnect")
        self.assertTrue(korvane.wait_for(lambda: self.wifi() == {}, timeout=30), self.wifi())
        self.connect()
        self.assertTrue(korvane.wait_for(lambda: self.wifi() == joined, timeout=30), self.wifi())

        # The power is the radio's rfkill soft block: off blocks it and leaves no identity, on clears it.
        client = korvane.WireClient(self.net.root)
        self.addCleanup(client.close)
        self.addCleanup(self.unblock)
        self.assertEqual(self.soft_block(), "0")

        def toggle():
            client.send("toggleAirPortPower")
            client.call("version:")
        toggle()
        self.assertTrue(korvane.wait_for(lambda: self.soft_block() == "1", timeout=10))
        self.assertTrue(korvane.wait_for(lambda: self.wifi() == {}, timeout=30), self.wifi())
        toggle()
        self.assertTrue(korvane.wait_for(lambda: self.soft_block() == "0", timeout=10))

    def soft_block(self):
        with open(self.soft) as f:
            return f.read().strip()

    def unblock(self):
        """A radio of a module that stays loaded is left unblocked."""
        if os.path.exists(self.soft):
            with open(self.soft, "w") as f:
                f.write("0")


if __name__ == "__main__":
    unittest.main()
