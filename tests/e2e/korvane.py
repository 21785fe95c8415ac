"""Helpers for end-to-end tests: a temporary platform root, the real daemon, and korvane-client."""

import json
import os
import plistlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SOURCE_DIR = os.environ.get("KORVANE_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("KORVANE_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
BIN = os.path.join(BUILD_DIR, "bin")
SERVICE = "com.dunmere.korvane.helper.mas2"
LOG_FOLDER = "/Library/Logs/Korvane/Daemon"


def program(name):
    return os.path.join(BIN, name)


class Root:
    """A temporary folder that stands for "/"."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="korvane-e2e-")
        os.chmod(self.path, 0o755)

    def __call__(self, system_path):
        return os.path.join(self.path, system_path.lstrip("/"))

    @property
    def socket(self):
        return self("/run/korvane/" + SERVICE)

    def env(self, **extra):
        env = dict(os.environ)
        env["KORVANE_ROOT"] = self.path
        env.update(extra)
        return env

    def write_requirement(self, executables):
        folder = self("/Library/Application Support/Korvane Helper")
        os.makedirs(folder, mode=0o755, exist_ok=True)
        path = os.path.join(folder, "ClientRequirement.plist")
        with open(path, "wb") as f:
            plistlib.dump({"Executables": [os.path.realpath(e) for e in executables]}, f)
        os.chmod(path, 0o644)
        return path

    def admit_client(self):
        return self.write_requirement([program("korvane-client")])

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Daemon:
    """KorvaneHelper running under a root."""

    def __init__(self, root, args=(), argv0=None, env=None):
        self.root = root
        cmd = [argv0 or program("KorvaneHelper"), *args]
        self.process = subprocess.Popen(cmd, executable=program("KorvaneHelper"), env=env or root.env(),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.started = time.monotonic()

    def wait_ready(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("daemon exited with %s: %s" % (self.process.returncode,
                                                                    self.process.stderr.read().decode(errors="replace")))
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.root.socket)
                s.close()
                return self
            except OSError:
                time.sleep(0.02)
        raise AssertionError("daemon did not start listening")

    def alive(self):
        return self.process.poll() is None

    def terminate(self, timeout=5):
        """Sends SIGTERM and answers (exit status, seconds it took)."""
        start = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=timeout)
        self.process.stdout.close()
        self.process.stderr.close()
        return status, time.monotonic() - start

    def kill(self):
        if self.alive():
            self.process.kill()
            self.process.wait()
        for f in (self.process.stdout, self.process.stderr):
            if f and not f.closed:
                f.close()


def client(root, *args, timeout=20, check=True):
    """Runs korvane-client under the root; answers (exit status, list of JSON lines, stderr)."""
    proc = subprocess.run([program("korvane-client"), *args], env=root.env(), capture_output=True, timeout=timeout)
    lines = [json.loads(line) for line in proc.stdout.decode().splitlines() if line.strip()]
    if check and proc.returncode != 0:
        raise AssertionError("korvane-client %s failed (%s): %s" % (args, proc.returncode, proc.stderr.decode()))
    return proc.returncode, lines, proc.stderr.decode()


def rolling_log_text(root):
    """The text of every rolling log file, oldest first."""
    folder = root(LOG_FOLDER)
    files = [os.path.join(folder, f) for f in os.listdir(folder) if f != "mas-daemon.log"] if os.path.isdir(folder) else []
    files.sort(key=os.path.getmtime)
    text = []
    for name in files:
        with open(name, encoding="utf-8", errors="replace") as f:
            text.append(f.read())
    return "".join(text)


def wait_for(predicate, timeout=5, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def frame(payload):
    """A wire frame around a property-list dictionary."""
    body = plistlib.dumps(payload, fmt=plistlib.FMT_BINARY)
    return len(body).to_bytes(4, "big") + body


class PrivateBus:
    """A D-Bus daemon of the test's own, standing in for the system bus."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""" % folder)
        self.process = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.process.stdout.readline().strip()

    def monitor(self):
        """dbus-monitor watching this bus, line-buffered."""
        return subprocess.Popen(["dbus-monitor", "--address", self.address], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, bufsize=1)

    def close(self):
        self.process.terminate()
        self.process.wait()
        self.process.stdout.close()
