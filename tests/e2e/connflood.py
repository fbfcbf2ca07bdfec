"""A flood of TCP connections from one address or many, run as a process of
its own so that the test's clients are not slowed by it:

    python3 connflood.py SOURCE RATE PORT [PORT ...]

opens up to RATE connections a second from SOURCE to the ports in turn.
SOURCE is an address, or ADDRESS/N: N addresses from ADDRESS on, taken in
turn (a flood spread over many machines).
Each connection sends nothing and is held until the server ends it (or
for HOLD s, or a connect not done in CONNECT s is given up); every close
of ours is a reset, so that no side is left in TIME_WAIT. When standard
input ends it exits. Once a second, and at its end with "done", it prints
its counts so far as one JSON line: opened, connected, ended (by the
server), given_up, seconds. A test runs it through Flood."""

import errno
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

HOLD = 5.0
CONNECT = 0.25
OPEN_MAX = 3000  # sockets of ours at once
LINGER_RESET = struct.pack("ii", 1, 0)


def sources_of(text):
    """The addresses SOURCE names."""
    first, _, n = text.partition("/")
    base = struct.unpack(">I", socket.inet_aton(first))[0]
    return [socket.inet_ntoa(struct.pack(">I", base + k)) for k in range(int(n or 1))]


def main():
    sources, rate, ports = sources_of(sys.argv[1]), float(sys.argv[2]), [int(p) for p in sys.argv[3:]]
    ep = select.epoll()
    ep.register(sys.stdin.fileno(), select.EPOLLIN)
    socks = {}  # fd -> [socket, opened at, connected]
    n = dict(opened=0, connected=0, ended=0, given_up=0)
    t0 = last = time.monotonic()
    tokens, k = 0.0, 0
    swept = told = t0

    def tell(**more):
        print(json.dumps(dict(n, seconds=round(time.monotonic() - t0, 2), **more)), flush=True)

    def close(fd, count):
        s = socks.pop(fd)[0]
        ep.unregister(fd)
        s.close()
        n[count] += 1

    while True:
        now = time.monotonic()
        tokens = min(tokens + (now - last) * rate, rate / 50 + 1)
        last = now
        while tokens >= 1 and len(socks) < OPEN_MAX:
            tokens -= 1
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
            try:
                s.bind((sources[k % len(sources)], 0))
            except OSError:
                s.close()
                break
            e = s.connect_ex(("127.0.0.1", ports[k % len(ports)]))
            k += 1
            if e not in (0, errno.EINPROGRESS):
                s.close()
                continue
            socks[s.fileno()] = [s, now, False]
            ep.register(s.fileno(), select.EPOLLOUT)
            n["opened"] += 1
        for fd, ev in ep.poll(0.002):
            if fd == sys.stdin.fileno():
                if not os.read(fd, 4096):
                    for f in list(socks):
                        close(f, "given_up")
                    tell(done=True)
                    return
                continue
            entry = socks.get(fd)
            if entry is None:
                continue
            s = entry[0]
            if not entry[2]:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    close(fd, "given_up")
                    continue
                entry[2] = True
                n["connected"] += 1
                ep.modify(fd, select.EPOLLIN | select.EPOLLRDHUP)
                continue
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                close(fd, "ended")
        now = time.monotonic()
        if now - told >= 1:
            told = now
            tell()
        if now - swept >= 0.05:
            swept = now
            for fd, (s, opened, connected) in list(socks.items()):
                if now - opened > (HOLD if connected else CONNECT):
                    close(fd, "given_up")


class Flood:
    """This script run by a test: up to `rate` connections a second from
    `source` (an address, or ADDRESS/N) to `ports`; counts() is what it did
    so far (it reports once a second)."""

    def __init__(self, source, rate, ports):
        argv = [sys.executable, os.path.abspath(__file__), source, str(rate)] + [str(p) for p in ports]
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.last = dict(opened=0, connected=0, ended=0, given_up=0, seconds=0)
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.final = None

    def _read(self):
        for line in self.p.stdout:
            with self.cond:
                self.last = json.loads(line)
                self.cond.notify_all()

    def counts(self):
        with self.cond:
            return dict(self.last)

    def stop(self):
        """Ends the flood; its last counts."""
        if self.final is None:
            self.p.stdin.close()
            self.p.wait(60)
            with self.cond:
                self.cond.wait_for(lambda: self.last.get("done"), timeout=10)
            self.final = self.counts()
        return self.final


if __name__ == "__main__":
    main()
