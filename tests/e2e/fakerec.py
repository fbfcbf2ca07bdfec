"""A recorder played in Python for the menu program: only for link faults
and main-module answers the real recorder cannot give (tests that can use
the real recorder, with played modules where a script must answer, do so).

It listens on "/tmp/local_server" when asked, accepts the menu program's
link, pushes what the recorder pushes on a new link, answers requests with
operateType 0x8000 (as the recorder does), and serves "/tmp/mksvr" (the
menu's mouse and keyboard open there before its window system starts)."""

import os
import socket
import struct
import threading
import time

from kivtest import unix_listener
from netclient import REPLY, Link, cmd

START = 4
U32 = struct.Struct("<I")


def names_body(names=None):
    names = names or ["CH %02d" % (i + 1) for i in range(8)]
    return b"".join(n.encode("latin-1")[:16].ljust(16, b"\0") for n in names)


def overlay_body(size_code=6):
    """A channel's 36-byte overlay record with the encode size in byte 35."""
    return struct.pack("<8i4B", 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, size_code)


class Mksvr:
    """The keyboard/mouse service: a client writes its u32 id (0 mouse, 1
    keyboard); a mouse gets the u32 button set 3. Events go to the latest
    client of each kind."""

    def __init__(self, root):
        self.sock = unix_listener(root, "/tmp/mksvr", 8)
        self.sock.settimeout(0.2)
        self.clients = {}
        self.cond = threading.Condition()
        self.stop = False
        self.t = threading.Thread(target=self._serve, daemon=True)
        self.t.start()

    def _serve(self):
        while not self.stop:
            try:
                c, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            c.settimeout(5)
            try:
                kind = U32.unpack(c.recv(4, socket.MSG_WAITALL))[0]
                if kind == 0:
                    c.sendall(U32.pack(3))
            except (OSError, struct.error):
                c.close()
                continue
            with self.cond:
                old = self.clients.get(kind)
                if old is not None:
                    old.close()
                self.clients[kind] = c
                self.cond.notify_all()

    def wait_clients(self, kinds=(0, 1), timeout=30):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not all(k in self.clients for k in kinds):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("the menu program did not open %r on /tmp/mksvr" % (kinds,))
                self.cond.wait(left)

    def mouse(self, dx, dy, buttons=0, dz=0):
        self.wait_clients((0,))
        self.clients[0].sendall(struct.pack("<4i", dx, dy, dz, buttons))

    def key(self, code, value, pressed=True):
        self.wait_clients((1,))
        self.clients[1].sendall(bytes([1 if pressed else 2, code, value, 0]))

    def close(self):
        self.stop = True
        self.t.join(2)
        with self.cond:
            for c in self.clients.values():
                c.close()
            self.clients = {}
        self.sock.close()


class FakeRecorder:
    def __init__(self, root, mksvr=True):
        self.root = root
        self.listener = None
        self.link = None
        self.listen_time = self.accept_time = None
        self.peer = None
        self.mksvr = Mksvr(root) if mksvr else None

    def listen(self):
        """Starts listening on "/tmp/local_server"; the time it did."""
        self.listener = unix_listener(self.root, "/tmp/local_server", 5)
        self.listen_time = time.monotonic()
        return self.listen_time

    def accept(self, timeout=30):
        """The menu program's link (a netclient.Link); `peer` is the path
        its socket is bound to."""
        self.listener.settimeout(timeout)
        sock, addr = self.listener.accept()
        self.close_link()
        self.accept_time = time.monotonic()
        self.peer = addr.decode() if isinstance(addr, bytes) else addr
        self.link = Link(sock)
        return self.link

    def push(self, tag, op=START, channel=0, body=b"", ret=0, param=0, cbsize=None):
        self.link.send(cmd(tag, op, param=param, channel=channel, body=body, cbsize=cbsize, ret=ret))

    def push_start(self, rights=(0, 0, 0), sys_param=bytes(8), display=bytes(20), names=None, osd_map=None,
                   size_code=6):
        """What the recorder pushes on a new link, in its order, all op 4."""
        self.push(0x10010)
        self.push(0x10018, body=struct.pack("<3I", *rights))
        self.push(0x10019, body=sys_param)
        self.push(0x1001A, body=display)
        self.push(0x1001C, body=names_body(names))
        self.push(0x10033, body=struct.pack("<16I", *(osd_map or list(range(8)) + [0] * 8)))
        for ch in range(8):
            self.push(0x3000B, channel=ch, body=overlay_body(size_code))

    def take(self, timeout=10, **want):
        return self.link.take(timeout, **want)

    def answer(self, req, body=b"", ret=0):
        """The reply to a request the menu program sent: op exactly 0x8000."""
        self.link.send(cmd(req["tag"], REPLY, param=req["param"], channel=req["channel"], body=body, ret=ret))

    def close_link(self):
        if self.link is not None:
            self.link.close()
            self.link = None

    def close(self):
        self.close_link()
        if self.listener is not None:
            self.listener.close()
            self.listener = None
        if self.mksvr is not None:
            self.mksvr.close()
            self.mksvr = None
        path = self.root.path("/tmp/local_server")
        if os.path.exists(path):
            os.unlink(path)
