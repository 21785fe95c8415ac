"""Traffic shapes that tell whether each packet reaches the right process. Each mode prints its
listening port or "ready" first, then any pids it made, then "done" when its traffic is over.

  owner_traffic.py tcp-server ADDR [PORT]       accepts connections, each drained on a thread of its own
  owner_traffic.py udp-server ADDR [PORT]       answers every query with 64 bytes
  owner_traffic.py forked-server ADDR           listens, then forks a worker ("pid N") that accepts and drains
  owner_traffic.py connections ADDR PORT N SIZE HOLD RATE
        N connections one after the other, each sending SIZE bytes and held open HOLD seconds,
        at most RATE new connections a second (0: no limit)
  owner_traffic.py queries ADDR PORT N SIZE INTERVAL   N queries, each from a fresh socket, INTERVAL apart
  owner_traffic.py stream ADDR PORT SIZE [SECONDS]
        one connection sending SIZE bytes in 64-KiB writes, spread evenly over SECONDS
  owner_traffic.py fork-exit ADDR PORT SIZE     connects, forks and exits; the child ("pid N") sends SIZE
  owner_traffic.py fork-share ADDR PORT A B     connects and forks ("pid N"); the parent sends A bytes,
                                                waits until they are acknowledged, then the child sends B

Every process (a forked child too) runs until its standard input closes, so that its traffic is
still listed after it is done; the modes other than servers wait for a line on standard input before
their traffic starts."""

import fcntl
import os
import socket
import struct
import sys
import termios
import threading
import time


def say(text):
    # One write each, so that a forked child's lines never run into its parent's.
    os.write(1, ("%s\n" % text).encode())


def family_of(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def send_all(conn, n, seconds=0):
    block = b"x" * 65536
    start, total = time.monotonic(), n
    while n > 0:
        step = min(n, len(block))
        conn.sendall(block[:step])
        n -= step
        if seconds:
            time.sleep(max(0.0, start + seconds * (total - n) / total - time.monotonic()))


def unacknowledged(conn):
    return struct.unpack("i", fcntl.ioctl(conn.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def drain(conn):
    with conn:
        while conn.recv(1 << 16):
            pass


def tcp_server(address, port):
    listener = socket.socket(family_of(address), socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(512)
    say(listener.getsockname()[1])

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=drain, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


def forked_server(address):
    listener = socket.socket(family_of(address), socket.SOCK_STREAM)
    listener.bind((address, 0))
    listener.listen(512)
    say(listener.getsockname()[1])
    worker = os.fork()
    if not worker:
        threading.Thread(target=lambda: [drain(listener.accept()[0]) for _ in iter(int, 1)], daemon=True).start()
        sys.stdin.read()
        os._exit(0)
    say("pid %d" % worker)
    listener.close()
    sys.stdin.read()
    os.waitpid(worker, 0)


def udp_server(address, port):
    s = socket.socket(family_of(address), socket.SOCK_DGRAM)
    s.bind((address, port))
    say(s.getsockname()[1])

    def answer():
        while True:
            _, peer = s.recvfrom(65536)
            s.sendto(b"a" * 64, peer)

    threading.Thread(target=answer, daemon=True).start()
    sys.stdin.read()


def main():
    mode, address = sys.argv[1], sys.argv[2]
    family = family_of(address)
    if mode == "forked-server":
        return forked_server(address)
    if mode in ("tcp-server", "udp-server"):
        port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
        return (tcp_server if mode == "tcp-server" else udp_server)(address, port)
    port = int(sys.argv[3])
    say("ready")
    sys.stdin.readline()
    if mode == "connections":
        n, size, hold, rate = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7])
        start = time.monotonic()
        for i in range(n):
            if rate:
                time.sleep(max(0.0, start + i / rate - time.monotonic()))
            with socket.create_connection((address, port)) as conn:
                send_all(conn, size)
                if hold:
                    time.sleep(hold)
                conn.shutdown(socket.SHUT_WR)
                conn.recv(1)  # the server's close: every byte is in
    elif mode == "queries":
        n, size, interval = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
        for _ in range(n):
            with socket.socket(family, socket.SOCK_DGRAM) as s:
                s.settimeout(2)
                s.sendto(b"q" * size, (address, port))
                s.recv(65536)
            time.sleep(interval)
    elif mode == "stream":
        with socket.create_connection((address, port)) as conn:
            send_all(conn, int(sys.argv[4]), float(sys.argv[5]) if len(sys.argv) > 5 else 0)
            conn.shutdown(socket.SHUT_WR)
            conn.recv(1)
    elif mode == "fork-exit":
        conn = socket.create_connection((address, port))
        child = os.fork()
        if child:
            say("pid %d" % child)
            os._exit(0)
        send_all(conn, int(sys.argv[4]))
        conn.shutdown(socket.SHUT_WR)
        conn.recv(1)
        say("done")
        sys.stdin.read()
        os._exit(0)
    elif mode == "fork-share":
        conn = socket.create_connection((address, port))
        go_r, go_w = os.pipe()
        done_r, done_w = os.pipe()
        child = os.fork()
        if not child:
            os.read(go_r, 1)
            send_all(conn, int(sys.argv[5]))
            conn.shutdown(socket.SHUT_WR)
            conn.recv(1)
            os.write(done_w, b"d")
            sys.stdin.read()
            os._exit(0)
        say("pid %d" % child)
        send_all(conn, int(sys.argv[4]))
        while unacknowledged(conn):
            time.sleep(0.01)
        os.write(go_w, b"g")
        os.read(done_r, 1)
    say("done")
    sys.stdin.read()


if __name__ == "__main__":
    main()
