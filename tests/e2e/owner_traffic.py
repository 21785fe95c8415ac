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
  owner_traffic.py many ADDR PORT N SIZE SECONDS RATE
        N connections, RATE new ones a second, each on a thread of its own sending SIZE bytes over SECONDS
  owner_traffic.py sendfile|splice ADDR PORT SIZE SECONDS
        one connection sending SIZE bytes from a file (sendfile) or a pipe (splice) over SECONDS
  owner_traffic.py datagrams ADDR PORT SOCKETS N SIZE SECONDS
        SOCKETS connected UDP sockets, each sending N datagrams of SIZE bytes over SECONDS
  owner_traffic.py ping ADDR N SIZE SECONDS      a ping socket: N echo requests of SIZE bytes over SECONDS
  owner_traffic.py queue-exit ADDR PORT SIZE     sends 256 KiB over half a second, then queues SIZE bytes
                                                on the same connection and exits at once
  owner_traffic.py scm-server ADDR     an acceptor that hands each connection (SCM_RIGHTS) to a worker
                                       ("pid N") and closes it; the worker drains it
  owner_traffic.py activated ADDR      makes a TCP listener and a UDP socket on the same port, starts a
                                       service ("pid N") with both and keeps them; the service accepts
                                       and drains, and reads datagrams with recv()
  owner_traffic.py reuseport ADDR K    K workers ("pid N" each), each with its own TCP listener and UDP
                                       socket in one SO_REUSEPORT group; "report" prints each worker's
                                       "got PID TCP-BYTES DATAGRAMS DATAGRAM-BYTES"
  owner_traffic.py slow-server ADDR RATE    accepts one connection and reads RATE bytes a second
  owner_traffic.py same-pid PID        starts an idle process given pid PID ("pid N")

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


def paced(total, seconds, step, chunk):
    """Calls chunk(n) for `total` bytes in steps of `step`, spread evenly over `seconds`."""
    start, done = time.monotonic(), 0
    while done < total:
        n = chunk(min(step, total - done))
        done += n
        if seconds:
            time.sleep(max(0.0, start + seconds * done / total - time.monotonic()))


def finish(conn):
    conn.shutdown(socket.SHUT_WR)
    conn.recv(1)  # the server's close: every byte is in


def scm_server(address):
    listener = socket.socket(family_of(address), socket.SOCK_STREAM)
    listener.bind((address, 0))
    listener.listen(512)
    say(listener.getsockname()[1])
    hand, take = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    worker = os.fork()
    if not worker:
        listener.close()

        def serve():
            while True:
                _, fds, _, _ = socket.recv_fds(take, 1, 1)
                conn = socket.socket(fileno=fds[0])
                threading.Thread(target=drain, args=(conn,), daemon=True).start()

        threading.Thread(target=serve, daemon=True).start()
        sys.stdin.read()
        os._exit(0)
    say("pid %d" % worker)

    def accept():
        while True:
            conn, _ = listener.accept()
            socket.send_fds(hand, [b"c"], [conn.fileno()])
            conn.close()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()
    os.kill(worker, 9)
    os.waitpid(worker, 0)


def activated(address):
    import subprocess
    listener = socket.socket(family_of(address), socket.SOCK_STREAM)
    listener.bind((address, 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    datagrams = socket.socket(family_of(address), socket.SOCK_DGRAM)
    datagrams.bind((address, port))
    service = subprocess.Popen([sys.executable, os.path.abspath(__file__), "activated-service", address,
                                str(listener.fileno()), str(datagrams.fileno())],
                               pass_fds=(listener.fileno(), datagrams.fileno()), stdin=subprocess.PIPE)
    say(port)
    say("pid %d" % service.pid)
    sys.stdin.read()  # the manager keeps its sockets open, as a service manager does
    service.stdin.close()
    service.wait()


def activated_service(listener_fd, datagram_fd):
    listener = socket.socket(fileno=listener_fd)
    datagrams = socket.socket(fileno=datagram_fd)

    def accept():
        while True:
            threading.Thread(target=drain, args=(listener.accept()[0],), daemon=True).start()

    def read():
        while True:
            datagrams.recv(65536)

    threading.Thread(target=accept, daemon=True).start()
    threading.Thread(target=read, daemon=True).start()
    sys.stdin.read()


def reuseport(address, k):
    import mmap
    family = family_of(address)
    counts = mmap.mmap(-1, 8 * 3 * k)
    port, workers = 0, []
    for i in range(k):
        tcp = socket.socket(family, socket.SOCK_STREAM)
        udp = socket.socket(family, socket.SOCK_DGRAM)
        for s in (tcp, udp):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        tcp.bind((address, port))
        port = tcp.getsockname()[1]
        udp.bind((address, port))
        tcp.listen(256)
        worker = os.fork()
        if not worker:
            lock = threading.Lock()

            def add(slot, n):
                with lock:
                    at = 8 * (3 * i + slot)
                    counts[at:at + 8] = struct.pack("q", struct.unpack("q", counts[at:at + 8])[0] + n)

            def take(conn):
                with conn:
                    while True:
                        chunk = conn.recv(1 << 16)
                        if not chunk:
                            return
                        add(0, len(chunk))

            def accept():
                while True:
                    threading.Thread(target=take, args=(tcp.accept()[0],), daemon=True).start()

            def read():
                while True:
                    n = len(udp.recv(65536))
                    add(1, 1)
                    add(2, n)

            threading.Thread(target=accept, daemon=True).start()
            threading.Thread(target=read, daemon=True).start()
            sys.stdin.read()
            os._exit(0)
        workers.append(worker)
        tcp.close()
        udp.close()
    say(port)
    for worker in workers:
        say("pid %d" % worker)
    for line in sys.stdin:
        for i, worker in enumerate(workers):
            say("got %d %d %d %d" % ((worker,) + struct.unpack("3q", counts[24 * i:24 * i + 24])))
    for worker in workers:
        os.kill(worker, 9)
        os.waitpid(worker, 0)


def slow_server(address, rate):
    listener = socket.socket(family_of(address), socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
    listener.bind((address, 0))
    listener.listen(1)
    say(listener.getsockname()[1])
    conn, _ = listener.accept()
    start, got = time.monotonic(), 0
    while True:
        chunk = conn.recv(1 << 14)
        if not chunk:
            break
        got += len(chunk)
        time.sleep(max(0.0, start + got / rate - time.monotonic()))
    say("got %d" % got)
    sys.stdin.read()


def same_pid(pid):
    """A process given pid `pid` (clone3 with set_tid), running this script idle."""
    import ctypes
    libc = ctypes.PyDLL(None, use_errno=True)  # the interpreter lock stays held across the call
    tids = (ctypes.c_int * 1)(pid)
    args = struct.pack("11Q", 0, 0, 0, 0, 17, 0, 0, 0, ctypes.addressof(tids), 1, 0)  # exit signal SIGCHLD
    buf = ctypes.create_string_buffer(args, len(args))
    libc.syscall.restype = ctypes.c_long
    child = libc.syscall(ctypes.c_long(435), buf, ctypes.c_size_t(len(args)))
    if child == 0:
        os.execv(sys.executable, [sys.executable, os.path.abspath(__file__), "idle", "-"])
    if child < 0:
        say("error %s" % os.strerror(ctypes.get_errno()))
        sys.stdin.read()
        return
    say("pid %d" % child)
    sys.stdin.read()
    os.kill(child, 9)
    os.waitpid(child, 0)


def ping(address, n, size, seconds):
    family = family_of(address)
    s = socket.socket(family, socket.SOCK_DGRAM, socket.IPPROTO_ICMP if family == socket.AF_INET else 58)
    s.settimeout(2)
    request = (8 if family == socket.AF_INET else 128)
    start = time.monotonic()
    for i in range(n):
        # type, code, checksum (the kernel fills it), identifier (the kernel's), sequence
        s.sendto(struct.pack("!BBHHH", request, 0, 0, 0, i) + b"p" * size, (address, 0))
        s.recv(65536)
        time.sleep(max(0.0, start + seconds * (i + 1) / n - time.monotonic()))


def main():
    mode, address = sys.argv[1], sys.argv[2]
    family = family_of(address)
    if mode == "idle":
        return sys.stdin.read()
    if mode == "scm-server":
        return scm_server(address)
    if mode == "activated":
        return activated(address)
    if mode == "activated-service":
        return activated_service(int(sys.argv[3]), int(sys.argv[4]))
    if mode == "reuseport":
        return reuseport(address, int(sys.argv[3]))
    if mode == "slow-server":
        return slow_server(address, float(sys.argv[3]))
    if mode == "same-pid":
        return same_pid(int(address))
    if mode == "forked-server":
        return forked_server(address)
    if mode in ("tcp-server", "udp-server"):
        port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
        return (tcp_server if mode == "tcp-server" else udp_server)(address, port)
    port = int(sys.argv[3]) if mode != "ping" else 0
    say("ready")
    sys.stdin.readline()
    if mode == "ping":
        ping(address, int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    elif mode == "many":
        n, size, seconds, rate = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7])

        def one():
            with socket.create_connection((address, port)) as conn:
                send_all(conn, size, seconds)
                finish(conn)

        threads, start = [], time.monotonic()
        for i in range(n):
            time.sleep(max(0.0, start + i / rate - time.monotonic()))
            threads.append(threading.Thread(target=one))
            threads[-1].start()
        for t in threads:
            t.join()
    elif mode in ("sendfile", "splice"):
        import tempfile
        size, seconds = int(sys.argv[4]), float(sys.argv[5])
        with socket.create_connection((address, port)) as conn:
            if mode == "sendfile":
                with tempfile.TemporaryFile() as f:
                    f.write(b"f" * size)
                    f.flush()
                    offset = [0]

                    def chunk(n):
                        sent = os.sendfile(conn.fileno(), f.fileno(), offset[0], n)
                        offset[0] += sent
                        return sent

                    paced(size, seconds, 1 << 16, chunk)
            else:
                r, w = os.pipe()

                def chunk(n):
                    os.write(w, b"s" * n)
                    left = n
                    while left:
                        left -= os.splice(r, conn.fileno(), left)
                    return n

                paced(size, seconds, 1 << 16, chunk)
            finish(conn)
    elif mode == "datagrams":
        sockets_, n, size, seconds = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7])
        senders = []
        for _ in range(sockets_):
            s = socket.socket(family, socket.SOCK_DGRAM)
            s.connect((address, port))
            senders.append(s)
        start = time.monotonic()
        for i in range(n):
            for s in senders:
                s.send(b"d" * size)
            time.sleep(max(0.0, start + seconds * (i + 1) / n - time.monotonic()))
    elif mode == "queue-exit":
        conn = socket.create_connection((address, port))
        conn.setsockopt(socket.SOL_SOCKET, 32, 32 << 20)  # SO_SNDBUFFORCE: room for all of it, past wmem_max
        send_all(conn, 1 << 18, 0.5)  # a known sender for a while
        send_all(conn, int(sys.argv[4]))
        say("done")
        os._exit(0)  # the kernel sends on what is queued
    elif mode == "connections":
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
