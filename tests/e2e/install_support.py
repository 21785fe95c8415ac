"""A temporary root and source folder for running Plantwell and launchctl for real.

The source folder holds what the setup app ships beside Plantwell: Plantwell itself, our launchctl, the
job file and a daemon. Unless a test asks for the real daemon, the daemon is a small stand-in script that
notes how it was started and, when stopped, what the installed files were at that moment.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

BUILD = os.environ.get("KORVANE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE = os.environ.get("KORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.path.join(BUILD, "bin")

LABEL = "com.dunmere.korvane.helper.mas"
JOB_NAME = LABEL + ".plist"
INSTALL_FOLDER = "/Library/Application Support/Korvane Helper/"
INSTALLED_DAEMON = "/Library/Application Support/Korvane Helper/KorvaneHelper2"
LEGACY_DAEMON = "/Library/Application Support/Korvane Helper/KorvaneHelper"
INSTALLED_JOB = "/Library/LaunchDaemons/" + JOB_NAME
MINIMAL_PATH = "PATH=/usr/bin:/bin:/usr/sbin:/sbin"

# Stands in for the daemon: serves its service socket (answering every call with a reply), writes
# <root>/notes/start-<pid>.json when it starts and stop-<pid>.json on SIGTERM, then exits 0. Each note
# carries the digest of the file installed at the program's path. @FAULT@ makes it one of the faulty
# builds an install must refuse: "hang" (never serves), "crash" (ends 3 s after its start), "abort-on-call"
# (aborts when a call comes), "ignore-term" (serves, but ignores SIGTERM) or "crash-when-loaded" (serves
# under a trial root; under any other root it ends 1.5 s after its start).
STAND_IN = r'''#!/usr/bin/python3
import hashlib, json, os, plistlib, select, signal, socket, struct, sys, time
ROOT = os.environ.get("KORVANE_ROOT", "/")
MARK = "@MARK@"
FAULT = "@FAULT@"
STARTED = time.monotonic()

def installed():
    try:
        # A script learns its path from the kernel, already resolved under the root.
        with open(sys.argv[0], "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError:
        return None

def note(kind, values):
    path = os.path.join(ROOT, "notes", "%s-%d.json" % (kind, os.getpid()))
    # A trial run under a temporary root finds no notes folder there.
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w") as f:
        json.dump(values, f)
    os.rename(path + ".tmp", path)

def stop(signum, frame):
    note("stop", {"installed": installed()})
    sys.exit(0)

signal.signal(signal.SIGTERM, signal.SIG_IGN if FAULT == "ignore-term" else stop)
note("start", {"mark": MARK, "argv": sys.argv, "env": dict(os.environ), "sid": os.getsid(0),
               "cwd": os.getcwd(), "stdin": os.readlink("/proc/self/fd/0"),
               "stdout": os.readlink("/proc/self/fd/1"), "installed": installed(), "pgid": os.getpgid(0)})
if FAULT == "hang":
    while True:
        time.sleep(3600)
folder = os.path.join(ROOT, "run", "korvane")
os.makedirs(folder, exist_ok=True)
path = os.path.join(folder, "com.dunmere.korvane.helper.mas2")
if os.path.lexists(path):
    os.unlink(path)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(16)
clients = {}
while True:
    timeout = None
    crash_at = {"crash": 3, "crash-when-loaded": None if ROOT.startswith("/tmp/korvane-trial-") else 1.5}.get(FAULT)
    if crash_at:
        timeout = max(0, STARTED + crash_at - time.monotonic())
        if timeout == 0:
            os.abort()
    ready, _, _ = select.select([server] + list(clients), [], [], timeout)
    for s in ready:
        if s is server:
            c, _ = server.accept()
            clients[c] = b""
            continue
        data = s.recv(65536)
        if not data:
            del clients[s]
            s.close()
            continue
        clients[s] += data
        buffer = clients[s]
        while len(buffer) >= 4 and len(buffer) >= 4 + struct.unpack(">I", buffer[:4])[0]:
            n = struct.unpack(">I", buffer[:4])[0]
            message, buffer = plistlib.loads(buffer[4:4 + n]), buffer[4 + n:]
            if FAULT == "abort-on-call":
                os.abort()
            if "seq" in message:
                body = plistlib.dumps({"op": "reply", "seq": message["seq"], "args": [6.6, 1177]},
                                      fmt=plistlib.FMT_BINARY)
                s.sendall(struct.pack(">I", len(body)) + body)
        clients[s] = buffer
'''


# Shell text that defines make_tree: `make_tree T` mounts a fresh tmpfs on T (in the caller's own mount
# namespace) and lays out a system root there: this system's /usr and /etc read-only, /proc, /sys and
# /dev, empty /run, /tmp, /var/lib and /root. A chroot into T runs our programs with the real "/" as
# their platform root, and nothing of the host's own root is touched.
MAKE_TREE = r"""
make_tree() {
    mount -t tmpfs -o mode=755 tmpfs "$1"
    mkdir -p "$1/usr" "$1/etc" "$1/proc" "$1/sys" "$1/dev" "$1/run" "$1/tmp" "$1/var/lib" "$1/root"
    for d in usr etc; do mount --rbind "/$d" "$1/$d"; mount -o remount,bind,ro "$1/$d"; done
    mount --rbind /sys "$1/sys"; mount --rbind /dev "$1/dev"; mount -t proc proc "$1/proc"
    chmod 1777 "$1/tmp"
    for l in bin sbin lib lib32 lib64 libx32; do if [ -e "/usr/$l" ]; then ln -s "usr/$l" "$1/$l"; fi; done
}
"""

# pkexec keeps nothing of the caller's environment but the few variables it sets itself. The stand-in
# does the same, then runs the program (chrooted into a tree when one is given).
def pkexec_stand_in(tree=None):
    chroot = ' /usr/sbin/chroot "%s"' % tree if tree else ""
    return ("#!/bin/sh\nexec /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root USER=root LOGNAME=root "
            "SHELL=/bin/sh PKEXEC_UID=$(id -u)%s \"$@\"\n" % chroot)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def _strings(group):
    return [bytes.fromhex(s.replace("\\x", "")).decode("utf-8", "surrogateescape")
            for s in re.findall(r'"((?:\\x[0-9a-f]{2})*)"', group)]


def parse_execs(strace_output):
    """The programs run, in order, from `strace -f -b execve -v -xx` output: (path, argv, env) each."""
    execs = []
    for line in strace_output.splitlines():
        m = re.match(r'^\d+\s+execve\("([^"]*)", \[([^\]]*)\], \[([^\]]*)\]', line)
        if m and not line.rstrip().endswith("= -1 ENOENT (No such file or directory)"):
            execs.append((_strings('"%s"' % m.group(1))[0], _strings(m.group(2)), _strings(m.group(3))))
    return execs


class Sandbox:
    def __init__(self, mark="first", library=True):
        # Spaces and shell metacharacters everywhere: every path must reach its program as one argument.
        self.base = tempfile.mkdtemp(prefix="korvane install ")
        os.chmod(self.base, 0o755)
        self.root = os.path.join(self.base, "root & (r)")
        self.source = os.path.join(self.base, "Setup (1) & $HOME; `id` 'q' \"d\" *")
        # A Linux machine has no "Library"; the platform folders of a root made to look installed do.
        for folder in ("Library/Application Support", "Library/LaunchDaemons", "notes") if library else ("notes",):
            os.makedirs(os.path.join(self.root, folder), mode=0o755)
        os.makedirs(self.source, mode=0o755)
        for program in ("Plantwell", "launchctl"):
            shutil.copy2(os.path.join(BIN, program), os.path.join(self.source, program))
        shutil.copy(os.path.join(SOURCE, "Targets/Setup/Resources", JOB_NAME), self.src(JOB_NAME))
        self.set_daemon(mark)
        self.machine = os.path.join(self.base, "machine (test).plist")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "KORVANE_ROOT": self.root,
                    "KORVANE_MACHINE": self.machine, "KORVANE_TEST_SENTINEL": "must not reach children"}

    def src(self, name):
        return os.path.join(self.source, name)

    def at(self, system_path):
        return self.root + system_path

    def set_daemon(self, mark, fault=""):
        """Puts a stand-in daemon carrying `mark` (and a `fault`, see STAND_IN) into the source folder."""
        self.mark = mark
        path = self.src("KorvaneHelper")
        if os.path.lexists(path):
            os.unlink(path)
        with open(path, "w") as f:
            f.write(STAND_IN.replace("@MARK@", mark).replace("@FAULT@", fault))
        os.chmod(path, 0o755)

    def use_real_daemon(self):
        path = self.src("KorvaneHelper")
        os.unlink(path)
        shutil.copy2(os.path.join(BIN, "KorvaneHelper"), path)

    # --- running the programs -----------------------------------------------------------------

    def plantwell(self, trace=False, user=None, umask=None):
        """Runs Plantwell; answers the completed process and, when traced, the programs it ran."""
        command = [self.src("Plantwell")]
        trace_file = os.path.join(self.base, "strace.out")
        if trace:
            # -b execve lets go of each child at its exec, so a daemon started by launchctl is not held;
            # -u runs Plantwell itself as the user.
            command = ["strace", "-f", "-b", "execve", "-v", "-xx", "-s", "65536", "-e", "trace=execve",
                       "-o", trace_file] + (["-u", user] if user else []) + command
        elif user:
            command = ["setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups", "--"] + command
        preexec = (lambda: os.umask(umask)) if umask is not None else None
        result = subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=60,
                                preexec_fn=preexec)
        execs = []
        if trace:
            with open(trace_file) as f:
                execs = parse_execs(f.read())
            # What Plantwell ran comes after Plantwell's own start.
            starts = [i for i, (path, _, _) in enumerate(execs) if path == self.src("Plantwell")]
            execs = execs[starts[0] + 1:] if starts else []
        return result, execs

    def launchctl(self, *arguments):
        return subprocess.run([os.path.join(BIN, "launchctl")] + list(arguments), env=self.env,
                              capture_output=True, text=True, timeout=60)

    # --- what happened ------------------------------------------------------------------------

    def state(self, name):
        return os.path.join(self.root, "run/korvane/launchd", name)

    def journal(self):
        """The launchctl journal as (event, label, pid, detail) tuples."""
        try:
            with open(self.state("journal")) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        events = []
        for line in lines:
            fields = line.split(" ")
            events.append((fields[1], fields[2], int(fields[3].split("=")[1]), " ".join(fields[4:])))
        return events

    def record(self, label=LABEL):
        try:
            with open(self.state(label + ".pid")) as f:
                return [int(x) for x in f.read().split()]
        except FileNotFoundError:
            return None

    def note(self, kind, pid, timeout=10):
        path = os.path.join(self.root, "notes", "%s-%d.json" % (kind, pid))
        deadline = time.monotonic() + timeout
        while True:
            if os.path.exists(path):
                with open(path) as f:
                    return json.load(f)
            if time.monotonic() >= deadline:
                break
            time.sleep(0.02)
        raise AssertionError("no %s note from pid %d" % (kind, pid))

    def running_pid(self):
        """The pid of the loaded job once its stand-in has started (it can take SIGTERM from then on)."""
        record = self.record()
        assert record, "the job is not loaded"
        self.note("start", record[0])
        return record[0]

    def snapshot(self):
        """What an install consists of: each installed path with its bytes, mode, owner and inode."""
        result = {}
        for system_path in (INSTALL_FOLDER, INSTALLED_DAEMON, LEGACY_DAEMON, INSTALLED_JOB):
            path = self.at(system_path)
            if os.path.lexists(path):
                st = os.lstat(path)
                digest = sha256(path) if os.path.isfile(path) else None
                result[system_path] = (digest, st.st_mode, st.st_uid, st.st_gid, st.st_ino, st.st_mtime_ns)
        return result

    def cleanup(self):
        """Stops whatever the tests left running, then removes the folders."""
        folder = os.path.join(self.root, "run/korvane/launchd")
        if os.path.isdir(folder):
            for name in os.listdir(folder):
                if name.endswith(".pid"):
                    with open(os.path.join(folder, name)) as f:
                        fields = [int(x) for x in f.read().split()]
                    for pid, start in ((fields[0], fields[1]), (fields[2], fields[3])):
                        if process_start_time(pid) == start:
                            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.base, ignore_errors=True)


def call_daemon(root, selector):
    """The daemon's answer under `root` to one call through korvane-client, or None when it does not
    answer."""
    r = subprocess.run([os.path.join(BIN, "korvane-client"), "call", selector], env={"KORVANE_ROOT": root},
                       capture_output=True, text=True, timeout=20)
    return [json.loads(line) for line in r.stdout.splitlines()] if r.returncode == 0 else None


def wait_answer(root, selector, timeout=10):
    """The daemon's first answer to `selector` within `timeout`; None when it gave none."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        answer = call_daemon(root, selector)
        if answer:
            return answer
        time.sleep(0.05)
    return None


def process_start_time(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    return int(text[text.rindex(")") + 2:].split()[19])


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except OSError:
        return False


def wait_gone(pid, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not alive(pid):
            return True
        time.sleep(0.02)
    return False
