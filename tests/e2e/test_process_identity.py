"""Which process a pid stands for, against the real daemon: names by pid only for the very process the
daemon listed, alive when asked; a wrapper that starts another program in its place is listed under that
program's name, from the kernel's task iterator as from /proc."""

import ctypes
import errno
import os
import signal
import struct
import subprocess
import sys
import time
import unittest

from korvane import Daemon, Root, WireClient, entry_for, program

SYS_CLONE3 = 435
_python = ctypes.PyDLL(None, use_errno=True)  # keeps the interpreter's lock across the call, as a fork does
_python.syscall.restype = ctypes.c_long


def start_with_pid(pid, argv):
    """Starts `argv` as a child with exactly `pid` (clone3 with set_tid); answers the pid, or raises
    OSError (the pid is taken, or this kernel or these rights do not allow choosing it)."""
    tids = (ctypes.c_int32 * 1)(pid)
    args = struct.pack("<11Q", 0, 0, 0, 0, signal.SIGCHLD, 0, 0, 0, ctypes.addressof(tids), 1, 0)
    buffer = ctypes.create_string_buffer(args, len(args))
    child = _python.syscall(SYS_CLONE3, buffer, ctypes.c_size_t(len(args)))
    if child == 0:
        try:
            devnull = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(devnull, fd)
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    if child < 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))
    return child


def reap(pid, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            return
        time.sleep(0.01)
    raise AssertionError("pid %d did not end" % pid)


class IdentityCase(unittest.TestCase):
    source_env = {}

    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.cleanup)
        self.root.write_requirement([os.path.realpath(sys.executable), program("korvane-client")])
        self.daemon = Daemon(self.root, env=self.root.env(**self.source_env)).wait_ready()
        self.addCleanup(self.daemon.kill)
        self.client = WireClient(self.root)
        self.addCleanup(self.client.close)
        self.client.call("exists:")
        self.client.start(16)  # the energy list names every process, pass after pass

    def next_pass(self, timeout=6):
        """Waits for the lists of a pass that began after now; answers them and their arrival."""
        mark = time.monotonic()
        self.client.wait_pushes(lambda p: any(t > mark and q.get("type") == "16" for t, q in p), timeout=timeout)
        pushes = self.client.pushes_of("16", mark)
        self.assertTrue(pushes, "no pass within %s s" % timeout)
        return pushes[0]

    def listed(self, pid, name, timeout=6):
        """The list entry of `pid` in the first pass that lists it under `name` (a child runs the test's
        own program until it starts its own)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            _, lists = self.next_pass(timeout=deadline - time.monotonic() + 0.1)
            entry = entry_for(lists["processes"], pid)
            if entry and entry["name"] == name:
                return entry
        self.fail("pid %d was never listed as %s" % (pid, name))

    def names(self, pids):
        return self.client.call("infoForPids:reply:", list(pids), timeout=5)[0]


class NamesByPid(IdentityCase):
    def between_two_passes(self, act):
        """Runs `act` right after a pass, and answers its result once sure no pass came in between
        (a few tries: on a loaded machine a pass may slip in)."""
        for _ in range(4):
            arrival, _ = self.next_pass()
            result = act()
            if not self.client.pushes_of("16", arrival + 0.001):
                return result
        self.fail("a pass came between every try")

    def test_a_reaped_process_and_a_new_process_on_its_pid_are_not_named_until_a_pass_lists_them(self):
        # A process ends and is reaped before the next pass: it is no longer named.
        sleeper = subprocess.Popen(["/bin/sleep", "300"], stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: sleeper.poll() is None and (sleeper.kill(), sleeper.wait(5)))
        self.listed(sleeper.pid, "sleep")
        self.assertEqual([n["name"] for n in self.names([sleeper.pid])], ["sleep"])

        def end_and_ask():
            sleeper.kill()
            sleeper.wait(5)
            return self.names([sleeper.pid, self.daemon.process.pid])
        self.assertEqual([n["pid"] for n in self.between_two_passes(end_and_ask)], [self.daemon.process.pid])

        # Another process takes over a listed pid between two passes: the pid's item stands for the
        # process that ended, so nothing is named until a pass lists the new one under its own name.
        first = subprocess.Popen(["/bin/sleep", "300"], stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: first.poll() is None and (first.kill(), first.wait(5)))
        self.listed(first.pid, "sleep")
        taken = []

        def replace_and_ask():
            first.kill()
            first.wait(5)
            try:
                taken.append(start_with_pid(first.pid, ["/usr/bin/tail", "-f", "/dev/null"]))
            except OSError as error:
                if error.errno in (errno.EPERM, errno.ENOSYS, errno.EINVAL):
                    self.skipTest("this kernel or these rights do not let a pid be chosen: %s" % error)
                raise
            return self.names([first.pid])
        self.addCleanup(lambda: taken and (os.kill(taken[0], signal.SIGKILL), reap(taken[0])))
        self.assertEqual(self.between_two_passes(replace_and_ask), [])
        self.assertEqual(taken, [first.pid])
        self.listed(first.pid, "tail")
        self.assertEqual([n["name"] for n in self.names([first.pid])], ["tail"])


class NameFollowsTheProgram(IdentityCase):
    def test_a_wrapper_that_starts_another_program_in_its_place_is_listed_under_the_new_name(self):
        # A shell wrapper that runs a program whose short name the kernel cuts (its full name comes
        # from its executable), and one that runs a program with a short name.
        for target, name in (([program("korvane-test-workload")], "korvane-test-workload"),
                             (["/bin/sleep", "300"], "sleep")):
            with self.subTest(name):
                wrapper = subprocess.Popen(["bash", "-c", 'read line; exec "$0" "$@"', *target],
                                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
                self.addCleanup(lambda w=wrapper: w.poll() is None and (w.kill(), w.wait(5)))
                self.listed(wrapper.pid, "bash")
                wrapper.stdin.write("go\n")
                wrapper.stdin.flush()
                deadline = time.monotonic() + 5
                while os.readlink("/proc/%d/exe" % wrapper.pid) != os.path.realpath(target[0]):
                    self.assertLess(time.monotonic(), deadline, "the wrapper did not start its program")
                    time.sleep(0.01)
                _, lists = self.next_pass()
                self.assertEqual(entry_for(lists["processes"], wrapper.pid)["name"], name)
                self.assertEqual([n["name"] for n in self.names([wrapper.pid])], [name])
                wrapper.kill()
                wrapper.wait(5)


class NameFollowsTheProgramFromProc(NameFollowsTheProgram):
    source_env = {"KORVANE_PROCESS_SOURCE": "proc"}


if __name__ == "__main__":
    unittest.main()
