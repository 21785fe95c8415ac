"""Who the daemon serves, under attack: processes that swap executables around their connection, a
requirement file that would block, and a daemon short of descriptors."""

import os
import resource
import socket
import subprocess
import sys
import time
import unittest

from korvane import Daemon, Root, frame, rolling_log_text, wait_for

PYTHON = os.path.realpath(sys.executable)
VERSION_CALL = frame({"op": "call", "sel": "version:", "args": [], "seq": 1})

# Queues 200 connections (never served: perl is not named), connects once more, and forks. The child
# keeps the socket and asks for the version 20 times; the parent replaces itself with the named
# interpreter, so that by the time the daemon looks, the connecting process runs a named executable.
# Prints how many of the child's calls were answered.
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
print "$answers\n";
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
print "$answers\n";
'''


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
        run = subprocess.run(["perl", "-e", FORK_THEN_EXEC, self.root.socket, PYTHON, VERSION_CALL.hex()],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.stdout.strip(), "0", run.stderr)
        self.assertTrue(wait_for(lambda: "holds its socket" in rolling_log_text(self.root), timeout=10))
        self.assertIsNotNone(self.version())

    def test_an_admitted_process_that_becomes_another_program_is_closed(self):
        run = subprocess.run([PYTHON, "-c", ASK_THEN_EXEC, self.root.socket, VERSION_CALL.hex(), ASK_ON_INHERITED],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.stdout.strip(), "0", run.stderr)
        log = rolling_log_text(self.root)
        self.assertEqual(log.count("no longer runs the executable it was admitted with"), 1, log)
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
