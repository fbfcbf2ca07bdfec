"""A handheld viewer's side of the mobile TLV protocol, written from the
protocol alone (no project code): messages of an 8-byte header (u32
big-endian length = 4 + item bytes, u32 little-endian sequence) and items
(u16 type, u16 length, value)."""

import socket
import struct
import time

from netclient import StreamReader

VERSION, LOGIN, LOGIN_ANSWER, CONTROL, CONTROL_ANSWER = 40, 41, 42, 51, 52
CHANNEL, CHANNEL_ANSWER, DVS_INFO, OPTIONAL, FRAME_INFO, I_FRAME, P_FRAME, FORMAT = 64, 65, 70, 72, 99, 100, 102, 200


def item(type_, value, length=None):
    return struct.pack("<HH", type_, len(value) if length is None else length) + value


def message(items, seq=1, length=None):
    body = b"".join(items)
    return struct.pack(">I", 4 + len(body) if length is None else length) + struct.pack("<I", seq) + body


def version_item(major=3, minor=7):
    return item(VERSION, struct.pack("<HH", major, minor))


def login_item(user, password, channel=0):
    u = user.encode("latin-1")[:31].ljust(32, b"\0")
    p = password.encode("latin-1")[:15].ljust(16, b"\0")
    return item(LOGIN, u + p + struct.pack("<IBBH", 1, 0, channel, 0))


def channel_item(source, dest, length=8):
    return item(CHANNEL, struct.pack("<IBBH", 0, source, dest, 0), length)


def control_item(channel, command, speed=0):
    return item(CONTROL, struct.pack("<IBBH", 1, channel, command, speed))


class Message:
    def __init__(self, length, seq, body):
        self.length, self.seq, self.body = length, seq, body
        self.items = []
        off = 0
        while off + 4 <= len(body):
            t, n = struct.unpack_from("<HH", body, off)
            self.items.append((t, body[off + 4:off + 4 + n]))
            off += 4 + n
        self.types = [t for t, _ in self.items]
        self.frame = None
        if self.types[:1] == [FRAME_INFO] and len(self.items) == 2:
            zero, self.counter, self.timestamp = struct.unpack("<III", self.items[0][1])
            self.key = self.items[1][0] == I_FRAME
            self.frame = self.items[1][1]

    def value(self, type_):
        for t, v in self.items:
            if t == type_:
                return v
        raise AssertionError("no item %d in %r" % (type_, self.types))


class MobileClient(StreamReader):
    def __init__(self, port, timeout=60, rcvbuf=None, source=None):
        """`source`: the viewer's own address (another loopback address
        plays another phone)."""
        deadline = time.monotonic() + timeout
        while True:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            try:
                if source:
                    s.bind((source, 0))
                s.connect(("127.0.0.1", port))
                break
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.sock = s
        self.buf = b""
        self.seq = 1

    def send(self, data):
        self.sock.sendall(data)

    def send_items(self, *items):
        self.send(message(items, self.seq))
        self.seq += 1

    def login(self, user, password, channel=0):
        self.send_items(version_item(), login_item(user, password, channel))
        return self.read(30)

    def read(self, timeout=15):
        deadline = time.monotonic() + timeout
        self._need(8, deadline)
        length, = struct.unpack_from(">I", self.buf)
        seq, = struct.unpack_from("<I", self.buf, 4)
        self._need(4 + length, deadline)
        m = Message(length, seq, self.buf[8:4 + length])
        self.buf = self.buf[4 + length:]
        return m

    def answer(self, type_, timeout=15):
        """The next message holding item `type_`; frames before it are kept
        in self.skipped."""
        self.skipped = []
        while True:
            m = self.read(timeout)
            if type_ in m.types:
                return m
            self.skipped.append(m)

    def frames(self, seconds, timeout=40):
        """Frame messages covering `seconds` of capture time. The first
        waits for a key frame of the channel's sub stream, which the mobile
        profile makes every ten seconds or so."""
        got = []
        while True:
            m = self.read(timeout)
            if m.frame is None:
                continue
            got.append(m)
            if (got[-1].timestamp - got[0].timestamp) & 0xffffffff >= seconds * 1000:
                return got

    def closed(self, timeout=15):
        """True when the recorder ends the connection within `timeout` s
        (whatever it sends first is read and dropped)."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                self._need(len(self.buf) + 1, deadline)
        except EOFError:
            return True
        except AssertionError:
            return False

    def quiet(self, wait):
        """True when nothing at all comes within `wait` s."""
        n = len(self.buf)
        try:
            self._need(n + 1, time.monotonic() + wait)
        except AssertionError:
            return True
        return False

    def close(self):
        self.sock.close()
