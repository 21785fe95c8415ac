"""Traffic for the capture tests, one role per process, driven through standard input.

  traffic.py tcp-recv ADDR          listens; prints its port; counts what one connection brings
  traffic.py tcp-send ADDR PORT     connects; "go N" sends N bytes; prints "sent"
  traffic.py tcp-both ADDR          holds both ends of a connection; "go N" sends N bytes through it
  traffic.py udp-recv ADDR          binds; prints its port; counts datagrams
  traffic.py udp-send ADDR PORT     "go N SIZE" sends N datagrams of SIZE bytes; prints "sent"

Every role ends when its standard input closes."""

import socket
import sys
import threading


def family_of(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def say(text):
    print(text, flush=True)


def drain(conn, counter):
    while True:
        chunk = conn.recv(1 << 16)
        if not chunk:
            return
        counter[0] += len(chunk)


def send_all(conn, n):
    block = b"x" * 65536
    while n > 0:
        conn.sendall(block[:min(n, len(block))])
        n -= min(n, len(block))


def main():
    role, address = sys.argv[1], sys.argv[2]
    family = family_of(address)
    counter = [0]
    if role == "tcp-recv":
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.bind((address, 0))
        listener.listen(1)
        say(listener.getsockname()[1])
        conn, _ = listener.accept()
        threading.Thread(target=drain, args=(conn, counter), daemon=True).start()
        for _ in sys.stdin:
            pass
    elif role == "tcp-send":
        conn = socket.create_connection((address, int(sys.argv[3])))
        say("connected")
        for line in sys.stdin:
            send_all(conn, int(line.split()[1]))
            say("sent")
    elif role == "tcp-both":
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.bind((address, 0))
        listener.listen(1)
        client = socket.create_connection((address, listener.getsockname()[1]))
        server, _ = listener.accept()
        threading.Thread(target=drain, args=(server, counter), daemon=True).start()
        say("connected")
        for line in sys.stdin:
            send_all(client, int(line.split()[1]))
            say("sent")
    elif role == "udp-recv":
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.bind((address, 0))
        say(s.getsockname()[1])

        def receive():
            while True:
                counter[0] += len(s.recv(65536))

        threading.Thread(target=receive, daemon=True).start()
        for _ in sys.stdin:
            pass
    elif role == "udp-send":
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.connect((address, int(sys.argv[3])))
        say("connected")
        for line in sys.stdin:
            _, n, size = line.split()
            for _ in range(int(n)):
                s.send(b"y" * int(size))
            say("sent")


if __name__ == "__main__":
    main()
