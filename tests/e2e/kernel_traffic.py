"""Processes for the kernel-count tests, one role per process, driven through standard input. Each
role prints its first line (a port, or "ready") once it is set up, then one line per command done.

  kernel_traffic.py holder ADDR PORT       a TCP connection to a reader at ADDR PORT and a UDP socket that
                                           nobody reads; prints the UDP port. "tcp N": N bytes through the
                                           connection; "udp N": N datagrams of 1000 bytes from a fresh
                                           socket to the unread one
  kernel_traffic.py blocked-sender PORT    "go N": N datagrams of 1000 bytes to PORT; prints how many the
                                           kernel refused
  kernel_traffic.py udp-reader             binds; prints the port; reads every datagram
  kernel_traffic.py maker HOW              makes a UDP socket and starts a reader process that inherits
                                           it and reads it with HOW (recv, read); prints the port, then
                                           "pid N" of the reader
  kernel_traffic.py forked-listener        listens, forks a worker ("pid N") that accepts and only
                                           receives; the maker does nothing more
  kernel_traffic.py stream PORT N [SECS]   connects; "go": N bytes spread over SECS; prints "sent"
  kernel_traffic.py slow-reader            listens; prints its port; reads one connection at about
                                           2 MB/s with a small receive buffer
  kernel_traffic.py queue-and-exit PORT N  "go": connects, queues N bytes at once, closes and exits
                                           with them still queued (prints its pid first)
  kernel_traffic.py take-pid PID           starts a process given exactly PID ("pid N"), which sleeps

Every role ends when its standard input closes."""

import ctypes
import os
import socket
import struct
import sys
import threading
import time


def say(text):
    os.write(1, ("%s\n" % text).encode())


def lines():
    for line in sys.stdin:
        yield line.split()


def drain(conn, pace=0):
    with conn:
        while True:
            chunk = conn.recv(1 << 16 if not pace else 16384)
            if not chunk:
                return
            if pace:
                time.sleep(len(chunk) / pace)


def holder(address, port):
    client = socket.create_connection((address, port))
    quiet = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    quiet.bind(("127.0.0.1", 0))
    say(quiet.getsockname()[1])
    for words in lines():
        if words[0] == "tcp":
            client.sendall(b"t" * int(words[1]))
        else:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                for _ in range(int(words[1])):
                    s.sendto(b"u" * 1000, quiet.getsockname())
        say("done")


def blocked_sender(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    say("ready")
    for words in lines():
        refused = 0
        for _ in range(int(words[1])):
            try:
                s.sendto(b"b" * 1000, ("127.0.0.1", port))
            except PermissionError:
                refused += 1
        say("refused %d" % refused)


def udp_reader():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    say(s.getsockname()[1])
    threading.Thread(target=lambda: [s.recv(65536) for _ in iter(int, 1)], daemon=True).start()
    sys.stdin.read()


def maker(how):
    import subprocess

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    s.bind(("127.0.0.1", 0))
    say(s.getsockname()[1])
    # The reader gets the socket as descriptor 3, as a service manager hands it over.
    if s.fileno() != 3:
        os.dup2(s.fileno(), 3)
    reader = subprocess.Popen([sys.executable, os.path.abspath(__file__), "reader", how], stdin=subprocess.PIPE,
                              pass_fds=(3,))
    say("pid %d" % reader.pid)
    sys.stdin.read()
    reader.stdin.close()
    reader.kill()
    reader.wait()


def reader(how):
    s = socket.socket(fileno=3)
    read = (lambda: s.recv(65536)) if how == "recv" else (lambda: os.read(3, 65536))
    threading.Thread(target=lambda: [read() for _ in iter(int, 1)], daemon=True).start()
    sys.stdin.read()


def forked_listener():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say(listener.getsockname()[1])
    worker = os.fork()
    if not worker:
        threading.Thread(target=lambda: [drain(listener.accept()[0]) for _ in iter(int, 1)], daemon=True).start()
        sys.stdin.read()
        os._exit(0)
    say("pid %d" % worker)
    sys.stdin.read()
    os.kill(worker, 9)
    os.waitpid(worker, 0)


def stream(port, size, seconds):
    conn = socket.create_connection(("127.0.0.1", port))
    say("ready")
    sys.stdin.readline()
    block, start, sent = b"s" * 65536, time.monotonic(), 0
    while sent < size:
        step = min(size - sent, len(block))
        conn.sendall(block[:step])
        sent += step
        time.sleep(max(0.0, start + seconds * sent / size - time.monotonic()))
    conn.shutdown(socket.SHUT_WR)
    conn.recv(1)
    say("sent")
    sys.stdin.read()


def slow_reader():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    say(listener.getsockname()[1])
    conn, _ = listener.accept()
    threading.Thread(target=drain, args=(conn, 2e6), daemon=True).start()
    sys.stdin.read()


def queue_and_exit(port, size):
    say("pid %d" % os.getpid())
    sys.stdin.readline()
    conn = socket.create_connection(("127.0.0.1", port))
    conn.setsockopt(socket.SOL_SOCKET, 32, 4 * size)  # SO_SNDBUFFORCE: room for everything at once
    conn.setblocking(False)
    queued = 0
    block = b"q" * 65536
    while queued < size:
        queued += conn.send(block[:min(len(block), size - queued)])
    conn.close()  # the kernel goes on sending what is queued
    os._exit(0)


class CloneArgs(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in (
        "flags", "pidfd", "child_tid", "parent_tid", "exit_signal", "stack", "stack_size", "tls", "set_tid",
        "set_tid_size", "cgroup")]


def take_pid(pid):
    libc = ctypes.CDLL(None, use_errno=True)
    wanted = (ctypes.c_int32 * 1)(pid)
    args = CloneArgs(exit_signal=17, set_tid=ctypes.addressof(wanted), set_tid_size=1)
    child = libc.syscall(435, ctypes.byref(args), ctypes.c_size_t(88))
    if child == 0:
        os.execv("/bin/sleep", ["sleep", "120"])
    if child < 0:
        say("failed %s" % os.strerror(ctypes.get_errno()))
        sys.stdin.read()
        return
    say("pid %d" % child)
    sys.stdin.read()
    os.kill(child, 9)
    os.waitpid(child, 0)


def main():
    role, rest = sys.argv[1], sys.argv[2:]
    if role == "holder":
        holder(rest[0], int(rest[1]))
    elif role == "blocked-sender":
        blocked_sender(int(rest[0]))
    elif role == "udp-reader":
        udp_reader()
    elif role == "maker":
        maker(rest[0])
    elif role == "reader":
        reader(rest[0])
    elif role == "forked-listener":
        forked_listener()
    elif role == "stream":
        stream(int(rest[0]), int(rest[1]), float(rest[2]) if len(rest) > 2 else 0)
    elif role == "slow-reader":
        slow_reader()
    elif role == "queue-and-exit":
        queue_and_exit(int(rest[0]), int(rest[1]))
    elif role == "take-pid":
        take_pid(int(rest[0]))


if __name__ == "__main__":
    main()
