"""Clients of the recorder's network server written from the protocol alone
(no project code): PC clients over TCP and UDP, and the menu program's link
on "/tmp/local_server"."""

import os
import random
import socket
import struct
import time

from kivtest import bindable, hold_ports, outgoing_ports_start, unix_client

CMD = struct.Struct("<IIHHII")  # net_cmd_head_t, 20 bytes
REPLY = 0x8000
GET, SET, START, STOP = 1, 2, 4, 8


def cmd(tag, op=START, param=0, channel=0, body=b"", cbsize=None, ret=0):
    return CMD.pack(tag, param, op, channel, ret, len(body) if cbsize is None else cbsize) + body


def field8(text):
    return text.encode("latin-1")[:8].ljust(8, b"\0")


def login_body(name, password):
    return field8(name) + field8(password)


def free_port():
    """A port free for TCP and UDP on every address, below the ports the
    system gives to outgoing connections: a server told to listen on it is
    not beaten to it by some test's client (tests that open a thousand
    connections at once run beside the others). It is held for this test
    process (kivtest.hold_ports), so no other test on the machine is given
    it, nor this one twice."""
    high = max(outgoing_ports_start() - 1, 10001)
    while True:
        port = random.randint(10000, high)
        if bindable(socket.SOCK_STREAM, port) and bindable(socket.SOCK_DGRAM, port) and hold_ports([port]):
            return port


def decode(buf):
    tag, param, op, ch, ret, cb = CMD.unpack_from(buf)
    return dict(tag=tag, param=param, op=op, channel=ch, ret=ret, cbsize=cb, body=bytes(buf[20:20 + cb]))


class Link:
    """A command link: whole messages are read with a time-out and kept
    until a test takes them."""

    def __init__(self, sock):
        self.sock = sock
        self.got = []
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        """Reads one more piece; False at the deadline. EOFError at the end."""
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        self.sock.settimeout(left)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return False
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            raise EOFError("the recorder closed the link")
        self.buf += chunk
        while len(self.buf) >= 20:
            cb = CMD.unpack_from(self.buf)[5]
            if len(self.buf) < 20 + cb:
                break
            self.got.append(decode(self.buf))
            self.buf = self.buf[20 + cb:]
        return True

    @staticmethod
    def _match(m, want):
        return all(m.get(k) == v for k, v in want.items())

    def take(self, timeout=10, **want):
        """Removes and returns the first message with the given fields."""
        deadline = time.monotonic() + timeout
        while True:
            for i, m in enumerate(self.got):
                if self._match(m, want):
                    return self.got.pop(i)
            if not self._fill(deadline):
                raise AssertionError("no message %r; got %r" % (want, [
                    {k: hex(v) for k, v in m.items() if k != "body"} for m in self.got]))

    def next(self, timeout=10):
        """The next message in the order it came."""
        deadline = time.monotonic() + timeout
        while not self.got:
            if not self._fill(deadline):
                raise AssertionError("nothing came")
        return self.got.pop(0)

    def none(self, wait=1.0, **want):
        """True when nothing matching comes within `wait` s."""
        deadline = time.monotonic() + wait
        try:
            while self._fill(deadline):
                pass
        except EOFError:
            pass
        return not any(self._match(m, want) for m in self.got)

    def ask(self, tag, op=GET, body=b"", channel=0, param=0, timeout=10):
        self.send(cmd(tag, op, param=param, channel=channel, body=body))
        return self.take(timeout, tag=tag, op=REPLY)

    def closed(self, timeout=10):
        """True when the recorder ends the link within `timeout` s."""
        deadline = time.monotonic() + timeout
        try:
            while self._fill(deadline):
                pass
        except (EOFError, ConnectionResetError):
            return True
        return False

    def close(self):
        self.sock.close()


def pc_connect(port, timeout=60, source=None):
    """A TCP command connection; the listener opens some seconds after the
    recorder started. `source`: the client's own address (another loopback
    address plays another machine)."""
    deadline = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            if source:
                s.bind((source, 0))
            s.connect(("127.0.0.1", port))
            return Link(s)
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def pc_login(port, name="admin", password="480721", source=None):
    pc = pc_connect(port, source=source)
    r = pc.ask(0x20003, START, login_body(name, password))
    assert r["ret"] == 0, r
    return pc, struct.unpack("<I", r["body"])[0]


def menu_connect(root, timeout=60):
    """The menu program's link: a client socket of mode 0700 at
    "/tmp/osd_client<pid>" connected to "/tmp/local_server"."""
    return Link(unix_client(root, "/tmp/osd_client%05d" % os.getpid(), "/tmp/local_server", timeout))


class UdpLink(Link):
    """A UDP client: every command one datagram. `source`: the client's own
    (address, port), shared with other sockets of this machine that bind
    it too (SO_REUSEPORT)."""

    def __init__(self, port, source=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if source:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            s.bind(source)
        s.connect(("127.0.0.1", port))
        super().__init__(s)

    def send(self, data):
        self.sock.send(data)

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        self.sock.settimeout(left)
        try:
            d = self.sock.recv(65536)
        except socket.timeout:
            return False
        except ConnectionRefusedError:
            return True
        self.got.append(decode(d))
        return True


class StreamReader:
    """Keeps what a stream socket (`self.sock`) delivers in `self.buf` until
    a caller takes it."""

    def _need(self, n, deadline):
        """Reads until `self.buf` holds `n` bytes; AssertionError at the
        deadline, EOFError when the recorder closes the connection."""
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("nothing more came (%d of %d bytes)" % (len(self.buf), n))
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                raise EOFError("the recorder closed the connection")
            self.buf += chunk
