"""A file system that stops answering, and a process left stuck starting a program because of it.

A process that holds a close-on-exec file of a FUSE or NFS server that no longer answers waits inside
exec, holding its exec lock, for as long as the server keeps it: the kernel closes the file there and
waits for the server's answer to the flush. Anything that takes that lock waits with it: reading the
process's stat, io, maps, smaps_rollup, environ or wchan file, its exe link (ps does), or taking one of its
descriptors. Its status, statm, comm, limits, cgroup and fd listing still answer. Any desktop user can mount FUSE, and a dead
NFS server does the same with no one meaning harm.

`StalledFileSystem` is a FUSE server of our own, speaking the kernel's protocol on /dev/fuse: it serves
one file and answers every request until it is told to stall, then keeps the flushes it receives
unanswered. `stuck_in_exec()` starts a process that opens that file close-on-exec, connects to a socket
if asked, and then runs another program: it stays in exec until the file system lets go.

    with StalledFileSystem() as fs, fs.stuck_in_exec(connect_to=root.socket) as stuck:
        ...  # stuck.pid is in uninterruptible sleep inside exec

Leaving the `with` answers what was held back, so the process finishes its exec and ends, and unmounts.
If the test process dies first, the kernel aborts the connection when /dev/fuse closes, which frees
the stuck process too.
"""

import ctypes
import ctypes.util
import errno
import os
import select
import struct
import subprocess
import sys
import tempfile
import threading
import time

FUSE_LOOKUP, FUSE_FORGET, FUSE_GETATTR, FUSE_OPEN, FUSE_READ = 1, 2, 3, 14, 15
FUSE_RELEASE, FUSE_FLUSH, FUSE_INIT, FUSE_OPENDIR, FUSE_RELEASEDIR = 18, 25, 26, 27, 29
FUSE_INTERRUPT, FUSE_BATCH_FORGET, FUSE_ACCESS = 36, 42, 34

IN_HEADER = struct.Struct("<IIQQIIIHH")   # len, opcode, unique, nodeid, uid, gid, pid, total_extlen, padding
OUT_HEADER = struct.Struct("<IiQ")        # len, error, unique
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")  # ino size blocks a/m/ctime a/m/ctime nsec mode nlink uid gid rdev blksize flags

ROOT_NODE, FILE_NODE = 1, 2
FILE_NAME = "held"
FILE_DATA = b"a file on a server that stops answering\n"

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
MS_NOSUID, MS_NODEV, MNT_DETACH = 2, 4, 2


def unavailable():
    """Why a stalled file system cannot be staged here, or None when it can."""
    if os.geteuid() != 0:
        return "mounting a FUSE file system of our own needs root"
    if not os.path.exists("/dev/fuse"):
        return "this kernel offers no /dev/fuse"
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as error:
        return f"/dev/fuse cannot be opened: {error.strerror}"
    return None


def _attr(node):
    if node == ROOT_NODE:
        return ATTR.pack(ROOT_NODE, 0, 0, 0, 0, 0, 0, 0, 0, 0o40755, 2, 0, 0, 0, 4096, 0)
    return ATTR.pack(FILE_NODE, len(FILE_DATA), 1, 0, 0, 0, 0, 0, 0, 0o100644, 1, 0, 0, 0, 4096, 0)


class StalledFileSystem:
    """One file, answered until `stall()`, then held."""

    def __init__(self, stall_at_once=True):
        self.mountpoint = tempfile.mkdtemp(prefix="korvane-fuse-")
        self.path = os.path.join(self.mountpoint, FILE_NAME)
        self._fd = -1
        self._stalled = threading.Event()
        self._stop = threading.Event()
        self._held = []              # uniques of the requests left unanswered
        self._lock = threading.Lock()
        self._thread = None
        self._stall_at_once = stall_at_once
        self.held_requests = threading.Event()  # set once the server holds back at least one request
        self.held_pids = set()                  # the processes whose requests are held

    # -- mounting --
    def __enter__(self):
        reason = unavailable()
        if reason:
            os.rmdir(self.mountpoint)
            raise OSError(errno.ENODEV, reason)
        self._fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        options = f"fd={self._fd},rootmode=40000,user_id=0,group_id=0,allow_other".encode()
        if _libc.mount(b"korvane-stall", self.mountpoint.encode(), b"fuse", MS_NOSUID | MS_NODEV, options) != 0:
            err = ctypes.get_errno()
            os.close(self._fd)
            os.rmdir(self.mountpoint)
            raise OSError(err, f"mount of a FUSE file system failed: {os.strerror(err)}")
        self._thread = threading.Thread(target=self._serve, name="fuse-stall", daemon=True)
        self._thread.start()
        # The kernel sends INIT first; the file must be reachable before anyone opens it.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open(self.path, "rb") as f:
                    if f.read() == FILE_DATA:
                        break
            except OSError:
                time.sleep(0.02)
        else:
            self.__exit__(None, None, None)
            raise OSError(errno.ETIMEDOUT, "the FUSE file system did not come up")
        if self._stall_at_once:
            self.stall()
        return self

    def __exit__(self, *exc):
        self.release()
        self._stop.set()
        _libc.umount2(self.mountpoint.encode(), MNT_DETACH)
        if self._thread:
            self._thread.join(timeout=5)
        if self._fd >= 0:
            os.close(self._fd)   # aborts the connection: whatever still waits on it is let go
            self._fd = -1
        try:
            os.rmdir(self.mountpoint)
        except OSError:
            pass
        return False

    def stall(self):
        """From now on, flushes are held back (opens and reads are still answered)."""
        self._stalled.set()

    def release(self):
        """Answers every request held back, and stops holding new ones."""
        self._stalled.clear()
        with self._lock:
            held, self._held = self._held, []
        for unique in held:
            self._reply(unique, b"")

    # -- the server --
    def _reply(self, unique, body, error=0):
        if self._fd < 0:
            return
        try:
            os.write(self._fd, OUT_HEADER.pack(OUT_HEADER.size + (0 if error else len(body)), -error, unique)
                     + (b"" if error else body))
        except OSError:
            pass  # the request was interrupted or the connection is gone

    def _serve(self):
        buffer_size = 1 << 20 | 4096
        while not self._stop.is_set():
            ready, _, _ = select.select([self._fd], [], [], 0.2)
            if not ready:
                continue
            try:
                request = os.read(self._fd, buffer_size)
            except OSError as error:
                if error.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue
                return  # ENODEV: unmounted
            if len(request) < IN_HEADER.size:
                continue
            length, opcode, unique, node, _uid, _gid, pid, _, _ = IN_HEADER.unpack_from(request)
            body = request[IN_HEADER.size:length]
            self._handle(opcode, unique, node, body, pid)

    def _handle(self, opcode, unique, node, body, pid=0):
        if opcode == FUSE_INIT:
            major, minor, readahead, flags = struct.unpack_from("<IIII", body)
            out = struct.pack("<IIIIHHIIHHII", 7, 31, readahead, 0, 16, 12, 1 << 17, 1, 32, 0, 0, 0) + b"\0" * 24
            self._reply(unique, out)
        elif opcode in (FUSE_FORGET, FUSE_BATCH_FORGET):
            pass  # no answer is expected
        elif opcode == FUSE_LOOKUP:
            name = body.split(b"\0", 1)[0].decode(errors="replace")
            if node == ROOT_NODE and name == FILE_NAME:
                self._reply(unique, struct.pack("<QQQQII", FILE_NODE, 0, 3600, 3600, 0, 0) + _attr(FILE_NODE))
            else:
                self._reply(unique, b"", errno.ENOENT)
        elif opcode == FUSE_GETATTR:
            self._reply(unique, struct.pack("<QII", 3600, 0, 0) + _attr(node))
        elif opcode in (FUSE_OPEN, FUSE_OPENDIR):
            self._reply(unique, struct.pack("<QII", 1, 0, 0))
        elif opcode == FUSE_READ:
            offset, size = struct.unpack_from("<QQI", body)[1:3]
            self._reply(unique, FILE_DATA[offset:offset + size])
        elif opcode == FUSE_FLUSH and self._stalled.is_set():
            with self._lock:
                self._held.append(unique)
                self.held_pids.add(pid)
            self.held_requests.set()
        elif opcode in (FUSE_FLUSH, FUSE_RELEASE, FUSE_RELEASEDIR, FUSE_ACCESS):
            self._reply(unique, b"")
        elif opcode == FUSE_INTERRUPT:
            pass  # a held flush stays held: the kernel waits for it uninterruptibly
        else:
            self._reply(unique, b"", errno.ENOSYS)

    # -- a process stuck in exec --
    def stuck_in_exec(self, connect_to=None, program="/bin/true"):
        return StuckProcess(self, connect_to, program)


_STUCK_SCRIPT = r"""
import os, socket, sys
path, connect_to, program = sys.argv[1], sys.argv[2], sys.argv[3]
held = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
if connect_to:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.set_inheritable(True)
    s.connect(connect_to)
print("connected", flush=True)
sys.stdin.readline()
os.execv(program, [program])
"""


class StuckProcess:
    """A process that opened the stalled file close-on-exec (and connected where asked), then ran a
    program: it waits inside exec until the file system lets go."""

    def __init__(self, fs, connect_to, program):
        self._fs = fs
        self._connect_to = connect_to or ""
        self._program = program
        self.process = None

    @property
    def pid(self):
        return self.process.pid

    def __enter__(self):
        self._fs.stall()
        self.process = subprocess.Popen(
            [sys.executable, "-c", _STUCK_SCRIPT, self._fs.path, self._connect_to, self._program],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = select.select([self.process.stdout], [], [], 10)[0]
        if not ready or self.process.stdout.readline().strip() != "connected":
            self._end()
            raise RuntimeError("the process to be stuck did not open its file or connect")
        self.process.stdin.write("go\n")
        self.process.stdin.flush()
        if not self._wait_held(10):
            self._end()
            raise RuntimeError("the process did not get stuck in exec")
        return self

    def __exit__(self, *exc):
        self._end()
        return False

    def _wait_held(self, seconds):
        """Until the file system holds this process's flush: it is then inside exec, lock taken."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.pid in self._fs.held_pids:
                return True
            time.sleep(0.01)
        return False

    def _end(self):
        self._fs.release()
        try:
            self.process.kill()
        except ProcessLookupError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass  # still held: closing /dev/fuse when the file system goes lets it go
        for stream in (self.process.stdin, self.process.stdout):
            try:
                stream.close()
            except OSError:
                pass


def process_state(pid):
    """The state letter of /proc/<pid>/status, or None when the process is gone. Unlike stat, io, maps,
    environ, wchan and the exe link, which wait for a process stuck in exec, status never waits."""
    try:
        with open(f"/proc/{pid}/status", "rb") as f:
            for line in f:
                if line.startswith(b"State:"):
                    return line.split()[1].decode()
    except OSError:
        pass
    return None
