"""Who the daemon serves, under attack: processes that swap executables around their connection, a
requirement file that would block, and a daemon short of descriptors."""

import concurrent.futures
import json
import os
import re
import resource
import select
import statistics
import struct
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

import fuse_stall
from korvane import SOURCE_DIR, Daemon, Root, frame, program, rolling_log_text, wait_for


def settled_count(root, text, expected):
    """How often `text` stands in the log once `expected` lines are there or 10 s have passed: the logger
    writes on a thread of its own, so on a loaded machine a line lands a little after its cause."""
    wait_for(lambda: rolling_log_text(root).count(text) >= expected, timeout=10)
    return rolling_log_text(root).count(text)


PYTHON = os.path.realpath(sys.executable)
VERSION_CALL = frame({"op": "call", "sel": "version:", "args": [], "seq": 1})

# Queues 200 connections (never served: perl is not named), connects once more, and forks. The child
# keeps the socket and asks for the version 20 times; the parent replaces itself with the named
# interpreter, so that by the time the daemon looks, the connecting process runs a named executable.
# Prints how many of the child's calls were answered, and the child's pid.
FORK_THEN_EXEC = r'''
use strict; use Socket; use IO::Select;
my ($path, $python, $call) = @ARGV;
$SIG{PIPE} = "IGNORE";
sub connected { socket(my $s, AF_UNIX, SOCK_STREAM, 0) or die "socket: $!";
                connect($s, pack_sockaddr_un($path)) or die "connect: $!"; return $s; }
my @queued = map { connected() } 1 .. 200;
my $s = connected();
my $child = fork() // die "fork: $!";
if ($child) { exec($python, "-c", "import time; time.sleep(30)") or die "exec: $!"; }
close($_) for @queued;
my $answers = 0;
for (1 .. 20) {
    last unless defined syswrite($s, pack("H*", $call));
    if (IO::Select->new($s)->can_read(0.5)) { my $n = sysread($s, my $buf, 65536); last unless $n; $answers++; }
}
print "$answers $$\n";
'''

# The other way round: an admitted interpreter asks once, then becomes perl, which keeps the socket
# and asks 20 times more. Prints how many of perl's calls were answered.
ASK_THEN_EXEC = r'''
import os, socket, sys
path, call = sys.argv[1], bytes.fromhex(sys.argv[2])
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
s.sendall(call)
header = s.recv(4, socket.MSG_WAITALL)
assert len(header) == 4 and len(s.recv(int.from_bytes(header, "big"), socket.MSG_WAITALL)) > 0
os.set_inheritable(s.fileno(), True)
os.execv("/usr/bin/perl", ["perl", "-e", sys.argv[3], str(s.fileno()), sys.argv[2]])
'''
# An admitted interpreter asks once, then runs itself anew on the same socket with the environment
# given as JSON in argv[3] (a preloaded library, say); the new image asks 3 times. Prints how many
# of those were answered.
ASK_THEN_REEXEC = r'''
import json, os, select, socket, sys
if len(sys.argv) == 3:
    s = socket.socket(fileno=int(sys.argv[1]))
    call, answers = bytes.fromhex(sys.argv[2]), 0
    for _ in range(3):
        try:
            s.sendall(call)
            if not select.select([s], [], [], 2)[0] or not s.recv(65536):
                break
        except OSError:
            break
        answers += 1
    print(answers)
    sys.exit(0)
path, call = sys.argv[1], bytes.fromhex(sys.argv[2])
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
s.sendall(call)
header = s.recv(4, socket.MSG_WAITALL)
assert len(header) == 4 and len(s.recv(int.from_bytes(header, "big"), socket.MSG_WAITALL)) > 0
os.set_inheritable(s.fileno(), True)
os.execve(sys.executable, [sys.executable, "-c", sys.argv[4], str(s.fileno()), sys.argv[2]],
          dict(os.environ, **json.loads(sys.argv[3])))
'''
ASK_ON_INHERITED = r'''
use strict; use IO::Handle; use IO::Select;
my ($fd, $call) = @ARGV;
$SIG{PIPE} = "IGNORE";
open(my $s, "+<&=", $fd) or die "fd: $!";
my $answers = 0;
for (1 .. 20) {
    last unless defined syswrite($s, pack("H*", $call));
    if (IO::Select->new($s)->can_read(0.5)) { my $n = sysread($s, my $buf, 65536); last unless $n; $answers++; }
}
print "$answers $$\n";
'''


# An admitted interpreter asks once, then lets another process use its socket while it waits: a
# forked child that stays this interpreter ("fork-same"), a forked child that becomes perl
# ("fork-other"), or another program that receives the socket over SCM_RIGHTS ("hand-over", argv[4]
# being that program). Prints how many of that process's 3 calls were answered, then its pid.
SHARE_SOCKET = r'''
import os, select, socket, subprocess, sys
path, call, mode = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3]

def ask(s, times):
    answers = 0
    for _ in range(times):
        try:
            s.sendall(call)
            if not select.select([s], [], [], 2)[0] or not s.recv(65536):
                break
        except OSError:
            break
        answers += 1
    return answers

s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
assert ask(s, 1) == 1
if mode == "hand-over":
    ours, theirs = socket.socketpair()
    receiver = ("import os, select, socket, sys\n" + "call = bytes.fromhex(sys.argv[1])\n" + sys.argv[5] +
                "\n_, fds, _, _ = socket.recv_fds(socket.socket(fileno=int(sys.argv[2])), 1, 1)\n" +
                "print(ask(socket.socket(fileno=fds[0]), 3), os.getpid(), flush=True)\n")
    other = subprocess.Popen([sys.argv[4], "-c", receiver, sys.argv[2], str(theirs.fileno())],
                             pass_fds=[theirs.fileno()], stdin=subprocess.DEVNULL,
                             env=dict(os.environ, PYTHONHOME=sys.argv[6]))
    socket.send_fds(ours, [b"s"], [s.fileno()])
    other.wait()
else:
    child = os.fork()
    if child == 0:
        if mode == "fork-same":
            print(ask(s, 3), os.getpid(), flush=True)
            os._exit(0)
        os.set_inheritable(s.fileno(), True)
        os.execv("/usr/bin/perl", ["perl", "-e", sys.argv[4], str(s.fileno()), sys.argv[2]])
    os.waitpid(child, 0)
'''
ASK_FUNCTION = SHARE_SOCKET[SHARE_SOCKET.index("def ask"):SHARE_SOCKET.index("s = socket.socket")]


def version(root):
    """A version call from this (named) interpreter: the reply, or None when the connection closed."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(root.socket)
        try:
            s.sendall(VERSION_CALL)
            header = s.recv(4, socket.MSG_WAITALL)
        except (ConnectionResetError, BrokenPipeError):
            return None
        return s.recv(int.from_bytes(header, "big"), socket.MSG_WAITALL) if len(header) == 4 else None


class Admission(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.cleanup)
        self.root.write_requirement([PYTHON])
        self.daemon = Daemon(self.root).wait_ready()
        self.addCleanup(self.daemon.kill)

    def version(self):
        return version(self.root)

    def test_a_socket_kept_by_a_process_that_is_not_named_gets_no_answer(self):
        self.assertIsNotNone(self.version())
        run = subprocess.Popen(["perl", "-e", FORK_THEN_EXEC, self.root.socket, PYTHON, VERSION_CALL.hex()],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = run.communicate(timeout=60)
        answers, child = out.split()
        self.assertEqual(answers, "0", err)
        # Either the daemon looked before the parent became the named interpreter (the first of its
        # user's refusals is logged as it stands, the others counted), or the child's first message
        # closed the connection.
        refused = "Refused a client (pid %d," % run.pid
        closed = "(a message came from pid %s)" % child
        self.assertTrue(wait_for(lambda: refused in rolling_log_text(self.root) or
                                 closed in rolling_log_text(self.root), timeout=10), rolling_log_text(self.root)[-2000:])
        self.assertIsNotNone(self.version())

    def test_an_admitted_process_that_becomes_another_program_is_closed(self):
        run = subprocess.run([PYTHON, "-c", ASK_THEN_EXEC, self.root.socket, VERSION_CALL.hex(), ASK_ON_INHERITED],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.stdout.split()[0], "0", run.stderr)
        line = "no longer runs the executable it was admitted with"
        self.assertEqual(settled_count(self.root, line, 1), 1, rolling_log_text(self.root))
        self.assertIsNotNone(self.version())

    def test_an_admitted_process_run_anew_is_looked_at_again(self):
        library = self.root("/nobody.so")
        shutil.copy("/usr/lib/x86_64-linux-gnu/libdl.so.2", library)
        os.chown(library, 65534, 65534)
        for name, env, answered in (("same program", {}, 3), ("preloaded library", {"LD_PRELOAD": library}, 0)):
            with self.subTest(name):
                before = rolling_log_text(self.root).count("no longer runs the executable it was admitted with")
                run = subprocess.run([PYTHON, "-c", ASK_THEN_REEXEC, self.root.socket, VERSION_CALL.hex(), json.dumps(env),
                                      ASK_THEN_REEXEC], capture_output=True, text=True, timeout=60)
                self.assertEqual(run.stdout.strip(), str(answered), run.stderr)
                lines = settled_count(self.root, "no longer runs the executable it was admitted with",
                                      before + (0 if answered else 1))
                self.assertEqual(lines - before, 0 if answered else 1)

    def test_only_processes_running_the_admitted_program_may_use_its_socket(self):
        other_program = self.root("/other-python")
        shutil.copy2(PYTHON, other_program)
        for mode, answered in (("fork-same", 3), ("fork-other", 0), ("hand-over", 0)):
            with self.subTest(mode=mode):
                before = rolling_log_text(self.root).count("no longer runs the executable it was admitted with")
                extra = [ASK_ON_INHERITED] if mode == "fork-other" else [other_program, ASK_FUNCTION, sys.base_prefix]
                run = subprocess.run([PYTHON, "-c", SHARE_SOCKET, self.root.socket, VERSION_CALL.hex(), mode, *extra],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(run.returncode, 0, run.stderr)
                answers, pid = run.stdout.split()
                self.assertEqual(int(answers), answered, run.stderr)
                lines = settled_count(self.root, "no longer runs the executable it was admitted with",
                                      before + (0 if answered else 1))
                log = rolling_log_text(self.root)
                self.assertEqual(lines - before, 0 if answered else 1, log[-2000:])
                if not answered:
                    self.assertIn("(a message came from pid %s)" % pid, log)
        self.assertIsNotNone(self.version())

    def test_a_requirement_file_that_would_block_is_refused_and_admission_goes_on(self):
        path = self.root.write_requirement([PYTHON])
        os.unlink(path)
        os.mkfifo(path, 0o644)
        started = time.monotonic()
        self.assertIsNone(self.version())
        self.assertLess(time.monotonic() - started, 5)
        self.assertTrue(wait_for(lambda: "is not a trusted file" in rolling_log_text(self.root), timeout=10),
                        rolling_log_text(self.root))
        os.unlink(path)
        self.root.write_requirement([PYTHON])
        self.assertIsNotNone(self.version())


class PreloadedCode(unittest.TestCase):
    """The named client run with a library preloaded: admitted only when that file is one root owns and
    nobody else may write."""

    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.cleanup)
        self.root.admit_client()
        self.daemon = Daemon(self.root).wait_ready()
        self.addCleanup(self.daemon.kill)

    def test_a_client_mapping_code_from_a_file_others_control_is_refused_with_one_line(self):
        # Each case runs as a user of its own: refusals are logged once a user, then counted. The last
        # library lies in a folder whose name holds ESC, CR and BEL (a terminal showing them raw would
        # clear the screen and overwrite the line): the log names it escaped.
        trap = "lib\x1b[2J\r\x07"
        os.makedirs(self.root("/" + trap), mode=0o755)
        for name, owner, mode, admitted, uid in (("nobody.so", 65534, 0o755, False, 65534),
                                                 ("writable.so", 0, 0o757, False, 65533),
                                                 ("root.so", 0, 0o755, True, 65532),
                                                 (trap + "/trap.so", 65534, 0o755, False, 65531)):
            with self.subTest(library=name):
                library = self.root("/" + name)
                shutil.copy("/usr/lib/x86_64-linux-gnu/libdl.so.2", library)
                os.chown(library, owner, owner)
                os.chmod(library, mode)
                proc = subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                                       program("korvane-client"), "call", "exists:"], capture_output=True, timeout=20,
                                      env=self.root.env(LD_PRELOAD=library))
                self.assertEqual(proc.returncode, 0 if admitted else 2, proc.stderr)
                shown = library.replace("\x1b", "\\x1b").replace("\r", "\\r").replace("\x07", "\\x07")
                line = "uid %d): it maps executable code from %s, a file root does not own or others can write" % (uid, shown)
                self.assertTrue(wait_for(lambda: rolling_log_text(self.root).count(line) == (0 if admitted else 1)),
                                rolling_log_text(self.root)[-1500:])
        log = rolling_log_text(self.root)
        for raw in ("\x1b", "\r", "\x07"):
            self.assertNotIn(raw, log)
        self.assertTrue(self.daemon.alive())


# Opens `count` connections, each announcing a frame of 1 MiB less a byte and sending as much of its first
# half as the socket takes, prints "ready" and holds them until its input closes.
HOLD_HALF_FRAMES = r'''
import socket, sys
path, count = sys.argv[1], int(sys.argv[2])
half = b"x" * (512 * 1024)
held = []
for _ in range(count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 128 * 1024)
    s.connect(path)
    s.setblocking(False)
    pending = ((1 << 20) - 1).to_bytes(4, "big") + half
    try:
        while pending:
            pending = pending[s.send(pending):]
    except BlockingIOError:
        pass
    held.append(s)
print("ready", flush=True)
sys.stdin.read()
'''


# Opens 300 connections and prints how many the daemon closed; then lets 20 go and prints whether a
# new connection of its own is answered.
HOLD_CONNECTIONS = r'''
import select, socket, sys, time
path, call = sys.argv[1], bytes.fromhex(sys.argv[2])
def connected():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s
held = [connected() for _ in range(300)]
def closed():
    readable = select.select(held, [], [], 0)[0]
    return [s for s in readable if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""]
deadline = time.monotonic() + 10
while time.monotonic() < deadline and len(closed()) < 300 - 256:
    time.sleep(0.05)
time.sleep(0.5)
gone = closed()
print(len(gone))
for s in [s for s in held if s not in gone][:20]:
    s.close()
# The daemon learns of those closes a moment later: a connection that comes first is still one too
# many and is refused, so the process tries again for a few seconds.
deadline, answered = time.monotonic() + 5, 0
while not answered and time.monotonic() < deadline:
    s = connected()
    s.settimeout(10)
    try:
        s.sendall(call)
        answered = int(len(s.recv(4, socket.MSG_WAITALL)) == 4)
    except OSError:
        pass
    s.close()
    time.sleep(0 if answered else 0.05)
print(answered)
'''


# Opens `count` connections, prints "ready", then, for each line it reads, how many the daemon has
# closed so far.
COUNT_CLOSED = r'''
import select, socket, sys
held = []
for _ in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    held.append(s)
print("ready", flush=True)
for _ in sys.stdin:
    readable = select.select(held, [], [], 0)[0]
    print(sum(s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"" for s in readable), flush=True)
'''
SYSTEM_PYTHON = "/usr/bin/python3"


class Bounds(unittest.TestCase):
    """What one client may hold: connections, and the memory of frames it leaves half-sent."""

    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.cleanup)
        self.root.write_requirement([PYTHON])
        self.daemon = Daemon(self.root).wait_ready()
        self.addCleanup(self.daemon.kill)

    def daemon_status(self, field):
        with open("/proc/%d/status" % self.daemon.process.pid) as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

    def daemon_sockets(self):
        folder = "/proc/%d/fd" % self.daemon.process.pid
        links = []
        for fd in os.listdir(folder):
            try:
                links.append(os.readlink(os.path.join(folder, fd)))
            except OSError:
                pass
        return sum(link.startswith("socket:") for link in links)

    def test_one_process_holds_at_most_256_connections_and_is_told_once(self):
        run = subprocess.run([PYTHON, "-c", HOLD_CONNECTIONS, self.root.socket, VERSION_CALL.hex()],
                             capture_output=True, text=True, timeout=60)
        closed, answered = (run.stdout.split() + [run.stderr])[:2]
        self.assertEqual(int(closed), 300 - 256, run.stderr)
        self.assertEqual(answered, "1")
        self.assertEqual(settled_count(self.root, "connections, the most one process may", 1), 1)
        self.assertIsNotNone(version(self.root))

    @unittest.skipUnless(os.geteuid() == 0 and os.path.exists(SYSTEM_PYTHON), "needs root and the system python")
    def test_one_user_holds_at_most_1024_connections_and_other_users_are_served(self):
        self.root.write_requirement([PYTHON, SYSTEM_PYTHON])

        def as_nobody():
            os.setgid(65534)
            os.setuid(65534)
        holders = [subprocess.Popen([SYSTEM_PYTHON, "-c", COUNT_CLOSED, self.root.socket, "210"], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True, preexec_fn=as_nobody, cwd="/")
                   for _ in range(5)]

        def release():
            for h in holders:
                h.stdin.close()
                h.wait(timeout=30)
                h.stdout.close()
        self.addCleanup(release)
        for h in holders:
            self.assertEqual(h.stdout.readline().strip(), "ready")

        def closed():
            total = 0
            for h in holders:
                h.stdin.write("count\n")
                h.stdin.flush()
                total += int(h.stdout.readline())
            return total
        self.assertTrue(wait_for(lambda: closed() == 5 * 210 - 1024, timeout=10), closed())
        self.assertEqual(settled_count(self.root, "connections, the most one user may", 1), 1)
        self.assertIsNotNone(version(self.root))

    def test_half_sent_large_frames_stay_within_the_budget_and_new_clients_are_served(self):
        base = self.daemon_status("VmRSS")
        holders = [subprocess.Popen([PYTHON, "-c", HOLD_HALF_FRAMES, self.root.socket, "200"], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True) for _ in range(5)]

        def release():
            for h in holders:
                if not h.stdin.closed:
                    h.stdin.close()
                    h.wait(timeout=30)
                    h.stdout.close()
        self.addCleanup(release)
        for h in holders:
            self.assertEqual(h.stdout.readline().strip(), "ready")
        # Every connection is held (none refused, none closed), yet the daemon keeps what it reads of
        # them within the budget; the rest waits in their sockets.
        self.assertTrue(wait_for(lambda: self.daemon_sockets() >= 1000, timeout=10))
        self.assertTrue(wait_for(lambda: "the most they may hold together" in rolling_log_text(self.root), timeout=10))
        started = time.monotonic()
        self.assertIsNotNone(version(self.root))
        self.assertLess(time.monotonic() - started, 5)
        rss = self.daemon_status("VmRSS")
        self.assertLess(rss, 100 * 1024, "resident %d KiB, %d KiB at start" % (rss, base))
        log = rolling_log_text(self.root)
        self.assertEqual(log.count("the most they may hold together"), 1, log[-2000:])
        self.assertNotIn("Refused a client", log)
        # Once the holders are gone, the connections that waited are let go.
        release()
        self.assertTrue(wait_for(lambda: self.daemon_sockets() < 20, timeout=30), self.daemon_sockets())
        self.assertIsNotNone(version(self.root))


def refusals_of(root, uid):
    """The connections of user `uid` refused so far: the lines of their own, and those counted."""
    text = rolling_log_text(root)
    return (len(re.findall(r"Refused an? (?:inspection )?client \(pid \d+, uid %d\)" % uid, text)) +
            sum(int(n) for n in re.findall(r"Refused (\d+) more connections of uid %d " % uid, text)))


INSPECT_CALL = frame({"op": "call", "sel": "networkState:", "args": [], "seq": 1})


def answered_in(path, call, timeout=10):
    """Seconds from connecting to `path` to the whole reply to `call`, or None when none came. The connect
    waits for room in the daemon's queue of connections, as a client's blocking connect does, for at most
    `timeout` seconds like every wait here."""
    started = time.monotonic()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        bound = struct.pack("ll", int(timeout), 0)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, bound)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, bound)
        try:
            s.connect(path)
            s.sendall(call)
            header = s.recv(4, socket.MSG_WAITALL)
            if len(header) != 4 or len(s.recv(int.from_bytes(header, "big"), socket.MSG_WAITALL)) == 0:
                return None
        except OSError:
            return None
    return time.monotonic() - started


# Opens the held file close-on-exec, connects, and runs another program at once: it then waits inside
# exec, holding its exec lock, for as long as the file system holds the flush.
STUCK_CONNECTING = r"""
import os, socket, sys
held = os.open(sys.argv[1], os.O_RDONLY | os.O_CLOEXEC)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.set_inheritable(True)
s.connect(sys.argv[2])
os.execv("/bin/true", ["/bin/true"])
"""


# An admitted client: asks once, opens the held file close-on-exec, writes all but the last byte of a
# second call and runs another program at once; a forked child, told to once the client is stuck in
# exec, writes the last byte. When the daemon reads that call, one of its writers is inside exec, its
# lock held.
ASK_THEN_STUCK = r"""
import os, socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect(sys.argv[2])
call = bytes.fromhex(sys.argv[3])
s.sendall(call)
header = s.recv(4, socket.MSG_WAITALL)
assert len(header) == 4 and len(s.recv(int.from_bytes(header, "big"), socket.MSG_WAITALL)) > 0
held = os.open(sys.argv[1], os.O_RDONLY | os.O_CLOEXEC)
if os.fork() == 0:
    # The child keeps its copy of the held file: closing it would wait on the file system too.
    sys.stdin.readline()
    s.sendall(call[-1:])
    time.sleep(30)
    os._exit(0)
s.sendall(call[:-1])
os.execv("/bin/true", ["/bin/true"])
"""


@unittest.skipIf(fuse_stall.unavailable(), fuse_stall.unavailable() or "")
@unittest.skipUnless(os.path.exists(SYSTEM_PYTHON), "needs the system python")
class StuckPeer(unittest.TestCase):
    """A desktop user's process stuck starting a program (its close-on-exec file lies on a FUSE server
    that stopped answering, so the kernel holds its exec lock) has connected to the service: reading
    its memory map waits for as long as the server holds out. Admitted clients go on connecting at once."""

    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.cleanup)
        # The system python that gets stuck is not named: looked at before its exec, it is refused at
        # once; looked at after, the look waits with it.
        self.root.write_requirement([PYTHON])
        self.daemon = Daemon(self.root).wait_ready()
        self.addCleanup(self.daemon.kill)
        self.inspect = self.root("/run/korvane/inspect")
        self.assertTrue(wait_for(lambda: os.path.exists(self.inspect), timeout=10))
        self.fs = fuse_stall.StalledFileSystem()
        self.fs.__enter__()
        self.addCleanup(self.fs.__exit__, None, None, None)

    def daemon_threads(self, state=None):
        """The daemon's threads (in that state, D say)."""
        folder = "/proc/%d/task" % self.daemon.process.pid
        count = 0
        for task in os.listdir(folder):
            try:
                with open(os.path.join(folder, task, "stat")) as f:
                    count += state is None or f.read().rsplit(") ", 1)[1].split()[0] == state
            except OSError:
                pass
        return count

    def stuck(self, socket_path, look_waits=True):
        """A process of user nobody stuck in exec, connected to `socket_path`. Where the daemon's look at it
        must be the one that waits, tries again until a thread of the daemon waits on it. Each process
        started is refused once (`self.started` counts them): looked at before its exec, as a program
        that is not named; after, once its look's time is up."""
        for _ in range(10):
            self.started = getattr(self, "started", 0) + 1
            waiting = self.daemon_threads("D")
            process = subprocess.Popen([SYSTEM_PYTHON, "-c", STUCK_CONNECTING, self.fs.path, socket_path],
                                       stdin=subprocess.DEVNULL, user=65534, group=65534, extra_groups=[], cwd="/")

            def end(process=process):
                self.fs.release()
                process.kill()
                process.wait(timeout=10)
                self.fs.stall()
            self.addCleanup(end)
            self.assertTrue(wait_for(lambda: process.pid in self.fs.held_pids, timeout=10))
            if not look_waits or wait_for(lambda: self.daemon_threads("D") > waiting, timeout=1):
                return process
        self.fail("the daemon never looked at a process stuck in exec")

    def assert_answered_at_once(self, path, call):
        times = [answered_in(path, call) for _ in range(7)]
        self.assertNotIn(None, times)
        self.assertLess(statistics.median(times), 0.1, times)
        self.assertLess(max(times), 1.0, times)

    def test_a_process_stuck_in_exec_holds_up_no_other_client_on_either_socket(self):
        for path, call in ((self.root.socket, VERSION_CALL), (self.inspect, INSPECT_CALL)):
            with self.subTest(socket=os.path.basename(path)):
                self.stuck(path)
                self.assert_answered_at_once(self.root.socket, VERSION_CALL)
                self.assert_answered_at_once(self.inspect, INSPECT_CALL)

    def test_an_admitted_client_stuck_in_exec_with_a_call_in_flight_is_let_go(self):
        # The writer of the call has exec'd, so it is looked at again: the look waits with it, the
        # connection's queue does not, and the connection is closed once the look's time is up.
        waiting = self.daemon_threads("D")
        process = subprocess.Popen([PYTHON, "-c", ASK_THEN_STUCK, self.fs.path, self.root.socket, VERSION_CALL.hex()],
                                   stdin=subprocess.PIPE, start_new_session=True)

        def end():
            self.fs.release()
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=10)
            process.stdin.close()
        self.addCleanup(end)
        self.assertTrue(wait_for(lambda: process.pid in self.fs.held_pids, timeout=10))
        process.stdin.write(b"go\n")
        process.stdin.flush()
        self.assertTrue(wait_for(lambda: self.daemon_threads("D") > waiting, timeout=5))
        self.assert_answered_at_once(self.root.socket, VERSION_CALL)
        line = "Closing connection of pid %d: it no longer runs the executable it was admitted with" % process.pid
        self.assertTrue(wait_for(lambda: line in rolling_log_text(self.root), timeout=10), rolling_log_text(self.root)[-1500:])

    def test_looks_that_stay_stuck_are_bounded_per_user(self):
        threads = self.daemon_threads()
        for _ in range(4):
            self.stuck(self.root.socket)
        self.assertEqual(self.daemon_threads("D"), 4)
        # Its user's looks are all taken: further connections wait for a turn that does not come, and
        # are refused when their time is up.
        late = [self.stuck(self.root.socket, look_waits=False) for _ in range(2)]
        self.assertTrue(wait_for(lambda: refusals_of(self.root, 65534) == self.started, timeout=15),
                        rolling_log_text(self.root)[-1500:])
        self.assertEqual(self.daemon_threads("D"), 4)
        self.assertLessEqual(self.daemon_threads(), threads + 4 + 2)
        # Once all four are past their time, the user's next connection is refused without a look.
        def as_nobody():
            os.setgid(65534)
            os.setuid(65534)
        started = time.monotonic()
        run = subprocess.run([SYSTEM_PYTHON, "-c", "import socket, sys; s = socket.socket(socket.AF_UNIX); "
                              "s.connect(sys.argv[1]); s.settimeout(10); print(len(s.recv(4)))", self.root.socket],
                             capture_output=True, text=True, timeout=20, preexec_fn=as_nobody, cwd="/")
        self.assertEqual(run.stdout.strip(), "0", run.stderr)
        self.assertLess(time.monotonic() - started, 2)
        self.assertEqual(self.daemon_threads("D"), 4)
        self.assert_answered_at_once(self.root.socket, VERSION_CALL)
        del late


# A user's own user and pid namespace (unshare -Urpf) lets her name, in the credentials she sends with
# a message, any process inside it. The client asks once from outside (admitted), then hands its socket
# into such a namespace, where a named program is started and another process writes a call whose
# credentials name that program. Prints whether the outside call and the spoofed one were answered.
SPOOF_OUTSIDE = r"""
import socket, subprocess, sys
path, call, inner = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect(path)
s.sendall(call)
header = s.recv(4, socket.MSG_WAITALL)
print(int(len(header) == 4 and len(s.recv(int.from_bytes(header, "big"), socket.MSG_WAITALL)) > 0))
run = subprocess.run(["unshare", "-Urpf", "--kill-child", sys.executable, "-c", inner, str(s.fileno()), sys.argv[2]],
                     pass_fds=[s.fileno()], capture_output=True, text=True, timeout=30)
print(run.stdout.strip() or run.stderr.strip()[-300:])
"""
SPOOF_INSIDE = r"""
import select, socket, struct, subprocess, sys
s = socket.socket(fileno=int(sys.argv[1]))
named = subprocess.Popen([sys.executable, "-c", "print('ready', flush=True); import time; time.sleep(30)"],
                         stdout=subprocess.PIPE, text=True)
assert named.stdout.readline().strip() == "ready"
s.sendmsg([bytes.fromhex(sys.argv[2])], [(socket.SOL_SOCKET, socket.SCM_CREDENTIALS, struct.pack("iII", named.pid, 0, 0))])
print(int(bool(select.select([s], [], [], 3)[0]) and len(s.recv(65536)) > 0))
named.kill()
"""
# A named program run inside a user and pid namespace of the user's own asks for the version.
INSIDE_ASKS = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect(sys.argv[1])
s.sendall(bytes.fromhex(sys.argv[2]))
print(int(len(s.recv(4, socket.MSG_WAITALL)) == 4))
"""


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(SYSTEM_PYTHON), "needs root and the system python")
class NamespaceSpoof(unittest.TestCase):
    """User nobody makes a user and pid namespace of her own, where the kernel lets her name the pid of
    a named program in the credentials of what she writes."""

    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.cleanup)
        self.root.write_requirement([PYTHON, SYSTEM_PYTHON])
        self.daemon = Daemon(self.root).wait_ready()
        self.addCleanup(self.daemon.kill)
        probe = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "unshare", "-Urpf", "true"],
                               capture_output=True, text=True, timeout=20)
        if probe.returncode != 0:
            self.skipTest("user nobody cannot make namespaces here: " + probe.stderr.strip())

    def as_nobody(self, *args):
        return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *args],
                              capture_output=True, text=True, timeout=60, cwd="/")

    def test_a_named_program_in_a_namespace_of_her_own_is_refused(self):
        run = self.as_nobody("unshare", "-Urpf", SYSTEM_PYTHON, "-c", INSIDE_ASKS, self.root.socket, VERSION_CALL.hex())
        self.assertEqual(run.stdout.strip(), "0", run.stderr)
        self.assertTrue(wait_for(lambda: "uid 65534): it runs in a user or pid namespace other than the service's" in
                                 rolling_log_text(self.root), timeout=10), rolling_log_text(self.root)[-1500:])
        self.assertIsNotNone(version(self.root))

    def test_credentials_naming_a_named_program_inside_her_namespace_decide_nothing(self):
        run = self.as_nobody(SYSTEM_PYTHON, "-c", SPOOF_OUTSIDE, self.root.socket, VERSION_CALL.hex(), SPOOF_INSIDE)
        self.assertEqual(run.stdout.split(), ["1", "0"], run.stdout + run.stderr)
        self.assertTrue(wait_for(lambda: "no longer runs the executable it was admitted with (a message came from pid" in
                                 rolling_log_text(self.root), timeout=10), rolling_log_text(self.root)[-1500:])
        self.assertIsNotNone(version(self.root))


# Connects and hangs up as fast as it can for argv[2] seconds, then prints how many connections it made.
CONNECT_AND_CLOSE = r"""
import socket, sys, time
path, seconds, made = sys.argv[1], float(sys.argv[2]), 0
print("started", flush=True)
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        made += 1
    except OSError:
        pass
    s.close()
print(made)
"""


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(SYSTEM_PYTHON), "needs root and the system python")
class RefusalFlood(unittest.TestCase):
    """A local user who is no client connects and hangs up in loops: her refusals cost the log a few
    lines, and an admitted client's new connections are served as quickly as before."""

    FLOODERS = 2
    SECONDS = 5

    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.cleanup)
        self.root.write_requirement([PYTHON])
        self.daemon = Daemon(self.root).wait_ready()
        self.addCleanup(self.daemon.kill)

    def test_a_flood_of_refused_connections_is_counted_and_admitted_clients_connect_at_once(self):
        flooders = [subprocess.Popen([SYSTEM_PYTHON, "-c", CONNECT_AND_CLOSE, self.root.socket, str(self.SECONDS)],
                                     stdout=subprocess.PIPE, text=True, user=65534, group=65534, extra_groups=[], cwd="/")
                    for _ in range(self.FLOODERS)]

        def stop():
            for f in flooders:
                if f.poll() is None:
                    f.kill()
                f.wait(timeout=10)
                f.stdout.close()
        self.addCleanup(stop)
        for f in flooders:
            self.assertEqual(f.stdout.readline().strip(), "started")
        times = []
        started = time.monotonic()
        while time.monotonic() - started < self.SECONDS - 1:
            times.append(answered_in(self.root.socket, VERSION_CALL, timeout=5))
        made = sum(int(f.communicate(timeout=30)[0]) for f in flooders)
        self.assertNotIn(None, times)
        self.assertLess(statistics.median(times), 0.05, "median %.1f ms of %d, most %.1f ms; %d refused connections" % (
            1000 * statistics.median(times), len(times), 1000 * max(times), made))
        # Every refusal is accounted for once its user's count is written, in a handful of lines.
        self.assertGreater(made, 1000)
        self.assertTrue(wait_for(lambda: refusals_of(self.root, 65534) == made, timeout=2 * self.SECONDS + 5),
                        (refusals_of(self.root, 65534), made))
        lines = [l for l in rolling_log_text(self.root).splitlines() if "uid 65534" in l]
        self.assertLessEqual(len(lines), 8, "\n".join(lines))
        print("\n%d refused connections in %d s, %d log lines; admitted version: median %.1f ms of %d, most %.1f ms" % (
            made, self.SECONDS, len(lines), 1000 * statistics.median(times), len(times), 1000 * max(times)))


def sanitized_client():
    """A korvane-client built with AddressSanitizer: this build's, or one of a sanitizer build beside it."""
    candidates = [program("korvane-client")] + [os.path.join(SOURCE_DIR, folder, "bin", "korvane-client")
                                                for folder in ("build-asan", "build-sanitize")]
    for path in candidates:
        try:
            with open(path, "rb") as f:
                if b"__asan_init" in f.read():
                    return path
        except OSError:
            pass
    return None


@unittest.skipUnless(sanitized_client(), "no korvane-client built with AddressSanitizer (cmake -B build-asan -DKORVANE_SANITIZE=ON)")
class RefusedClientExit(unittest.TestCase):
    """korvane-client refused by the daemon: it leaves while the handler that tells it the connection
    closed runs on a dispatch thread, and exit must not free what that handler uses."""

    def test_a_refused_client_exits_cleanly_every_time(self):
        root = Root()
        self.addCleanup(root.cleanup)
        root.write_requirement([PYTHON])
        daemon = Daemon(root).wait_ready()
        self.addCleanup(daemon.kill)
        env = root.env(ASAN_OPTIONS="detect_leaks=1:symbolize=0", UBSAN_OPTIONS="halt_on_error=1")

        def run(_):
            """What went wrong in one run, or None."""
            try:
                r = subprocess.run([sanitized_client(), "call", "version:"], capture_output=True, text=True,
                                   timeout=20, env=env)
            except subprocess.TimeoutExpired as hung:
                return "did not end (a sanitizer report can hang at exit): %s" % (hung.stderr or b"")[-500:]
            return None if r.returncode == 2 and "Sanitizer" not in r.stderr else "%d: %s" % (r.returncode, r.stderr[-2000:])
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            failed = [f for f in pool.map(run, range(40)) if f]
        self.assertEqual(failed, [], "%d of 40 runs" % len(failed))


class DescriptorLimit(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.cleanup)
        self.root.write_requirement([PYTHON])

    def start(self):
        daemon = Daemon(self.root).wait_ready()
        self.addCleanup(daemon.kill)
        return daemon

    def limits(self, pid):
        with open("/proc/%d/limits" % pid) as f:
            line = next(l for l in f if l.startswith("Max open files"))
        return tuple(int(v) for v in line.split()[3:5])

    def test_the_soft_limit_is_raised_to_the_hard_one_at_start(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
        try:
            daemon = self.start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.assertEqual(self.limits(daemon.process.pid), (hard, hard))

    def test_clients_refused_for_lack_of_descriptors_are_told_so_and_served_again_later(self):
        daemon = self.start()
        pid = daemon.process.pid
        _, hard = self.limits(pid)
        in_use = len(os.listdir("/proc/%d/fd" % pid))
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use + 30, hard))
        held = []
        try:
            for _ in range(60):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(1)
                s.connect(self.root.socket)
                held.append(s)
            answered = 0
            for s in held:
                try:
                    s.sendall(VERSION_CALL)
                    answered += len(s.recv(4)) == 4
                except OSError:
                    pass
            self.assertLess(answered, 60)
            self.assertTrue(wait_for(lambda: "out of descriptors" in rolling_log_text(self.root), timeout=10))
        finally:
            for s in held:
                s.close()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (hard, hard))
        self.assertIsNotNone(version(self.root))
        self.assertNotIn("does not satisfy the client requirement", rolling_log_text(self.root))


if __name__ == "__main__":
    unittest.main()
