"""Helpers for end-to-end tests: a temporary platform root, the real daemon, and korvane-client."""

import json
import os
import plistlib
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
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
        self._stale_socket = self._socket_identity()
        cmd = [argv0 or program("KorvaneHelper"), *args]
        self.process = subprocess.Popen(cmd, executable=program("KorvaneHelper"), env=env or root.env(),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.started = time.monotonic()

    def wait_ready(self, timeout=10):
        # The daemon opens its socket to everyone once it listens. Connecting to find out would make
        # this interpreter a refused client of its own, and take the first refusal line of its user.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("daemon exited with %s: %s" % (self.process.returncode,
                                                                    self.process.stderr.read().decode(errors="replace")))
            identity = self._socket_identity()
            if identity and identity != getattr(self, "_stale_socket", None) and identity[2] == 0o666:
                return self
            time.sleep(0.02)
        raise AssertionError("daemon did not start listening")

    def _socket_identity(self):
        """The service socket's inode, change time and mode, or None: a socket left by an earlier daemon
        is told apart from the one this daemon makes."""
        try:
            st = os.lstat(self.root.socket)
        except OSError:
            return None
        return (st.st_ino, st.st_ctime_ns, stat.S_IMODE(st.st_mode)) if stat.S_ISSOCK(st.st_mode) else None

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
            self.process.wait(timeout=10)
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


class WireClient:
    """A client of the daemon's service speaking the wire format itself (the root's requirement must
    name this Python interpreter). Pushes are kept with their arrival time (time.monotonic())."""

    def __init__(self, root):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(root.socket)
        # The reader waits as long as the daemon stays silent (the inspection socket pushes nothing):
        # a receive timeout would end it and make every later call look unanswered. Calls time out on
        # their own.
        self.sock.settimeout(None)
        self.pushes = []          # (arrival, payload)
        self.replies = {}
        self.seq = 0
        self.closed = False
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        try:
            while True:
                header = self._exactly(4)
                message = plistlib.loads(self._exactly(int.from_bytes(header, "big")))
                arrival = time.monotonic()
                with self.cond:
                    if message.get("op") == "reply":
                        self.replies[message["seq"]] = message["args"]
                    elif message.get("sel") == "daemonResponse:":
                        self.pushes.append((arrival, message["args"][0]))
                    self.cond.notify_all()
        except (OSError, ValueError, EOFError):
            with self.cond:
                self.closed = True
                self.cond.notify_all()

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError()
            data += chunk
        return data

    def send(self, selector, *args):
        self.sock.sendall(frame({"op": "call", "sel": selector, "args": list(args)}))

    def call(self, selector, *args, timeout=10):
        with self.cond:
            self.seq += 1
            seq = self.seq
        self.sock.sendall(frame({"op": "call", "sel": selector, "args": list(args), "seq": seq}))
        with self.cond:
            if not self.cond.wait_for(lambda: seq in self.replies or self.closed, timeout) or seq not in self.replies:
                raise AssertionError("no reply to " + selector)
            return self.replies.pop(seq)

    def start(self, key):
        self.send("startRequestWithKey:interval:", key, 2)

    def stop(self, key):
        self.send("stopRequestWithKey:", key)

    def wait_pushes(self, predicate, timeout=10):
        """Waits until predicate(pushes) holds; answers the pushes."""
        with self.cond:
            self.cond.wait_for(lambda: predicate(self.pushes), timeout)
            return list(self.pushes)

    def pushes_of(self, kind, since=0.0):
        with self.cond:
            return [(t, p) for t, p in self.pushes if p.get("type") == kind and t >= since]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.reader.join(timeout=5)


class Workload:
    """korvane-test-workload, driven through its standard input. It is started by a shell, so that in
    the process tree it stands on its own rather than under the test."""

    def __init__(self):
        self.process = subprocess.Popen(["sh", "-c", '"$0"; :', program("korvane-test-workload")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.pid = int(self.command("pid")[0])

    def command(self, line, timeout=10):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        # One line answers each command: nothing is left in the stream's buffer between answers.
        if not select.select([self.process.stdout], [], [], timeout)[0]:
            raise AssertionError("workload did not answer %r within %s s" % (line, timeout))
        answer = self.process.stdout.readline().split()
        if not answer or answer[0] != "ok":
            raise AssertionError("workload refused %r: %r" % (line, answer))
        return answer[1:]

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("exit\n")
                self.process.stdin.flush()
                self.process.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


def entry_for(entries, pid):
    """The list entry of a pid, or None."""
    return next((e for e in entries if e["key"] == str(pid)), None)
