"""An RTSP client of the tests' own: it speaks RTSP over a socket, reads the
interleaved stream itself ('$', channel, length) and parses RTP and RTCP
without the project's code. Also: a free RTSP port for a root (the RTP
ports move with it) and a recorder started with it."""

import random
import socket
import struct
import subprocess
import threading
import time

from kivtest import free_rtsp_port, prog, rtp_ports  # noqa: F401 (the tests take them from here)

SESSION = "1234567890"


def set_rtsp_port(root, port):
    subprocess.run([prog("kiv_cfg"), "rtsp-port", str(port)], env=root.env(), capture_output=True, check=True)


def udp_pair(host="127.0.0.1"):
    """Two UDP sockets on an even port and the next one (a player's RTP/RTCP)."""
    for _ in range(200):
        p = random.randrange(41000, 60000) & ~1
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            a.bind((host, p))
            b.bind((host, p + 1))
            return p, a, b
        except OSError:
            a.close()
            b.close()
    raise RuntimeError("no free UDP pair")


class Rtp:
    def __init__(self, data, t=None):
        b0, b1, self.seq, self.ts, self.ssrc = struct.unpack("!BBHII", data[:12])
        self.version = b0 >> 6
        self.marker = bool(b1 & 0x80)
        self.pt = b1 & 0x7F
        self.payload = data[12 + 4 * (b0 & 15):]
        self.t = t

    @property
    def nal_type(self):
        return self.payload[0] & 0x1F


def rtcp_packets(data):
    """[(type, count, body)] of an RTCP compound."""
    out = []
    off = 0
    while off + 4 <= len(data):
        b0, pt, length = struct.unpack("!BBH", data[off:off + 4])
        n = (length + 1) * 4
        out.append((pt, b0 & 31, data[off + 4:off + n]))
        off += n
    return out


def sdes_items(body):
    items = []
    off = 4
    while off + 2 <= len(body) and body[off] != 0:
        t, n = body[off], body[off + 1]
        items.append((t, body[off + 2:off + 2 + n].decode("latin-1")))
        off += 2 + n
    return items


def rtcp_rr(ssrc):
    """A player's empty receiver report: what keeps a UDP session alive."""
    return struct.pack("!BBHI", 0x80, 201, 1, ssrc)


class RtcpKeeper:
    """A UDP player's receiver reports, every `every` seconds from its RTCP
    socket to the server's RTCP port, until stopped: as a player keeps its
    session alive while the test looks elsewhere."""

    def __init__(self, sock, server, every=2.0, ssrc=0x5EED):
        self.stopped = threading.Event()
        self.t = threading.Thread(target=self._run, args=(sock, server, every, ssrc), daemon=True)
        self.t.start()

    def _run(self, sock, server, every, ssrc):
        while not self.stopped.is_set():
            try:
                sock.sendto(rtcp_rr(ssrc), server)
            except OSError:
                return
            self.stopped.wait(every)

    def stop(self):
        self.stopped.set()
        self.t.join(5)


class Answer:
    def __init__(self, text):
        head, _, self.body = text.partition("\r\n\r\n")
        lines = head.split("\r\n")
        self.text = text
        self.status_line = lines[0]
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            self.headers[k.strip()] = v.strip()


class Client:
    """One RTSP connection. Everything read is kept in order in `events`:
    ("answer", Answer) and ("frame", channel, bytes, time)."""

    def __init__(self, port, rcvbuf=None, host="127.0.0.1", src=None):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if src:
            self.s.bind((src, 0))  # another loopback address: another peer
        self.s.connect((host, port))
        self.s.settimeout(10)
        self.url = "rtsp://%s:%d" % (host, port)
        self.buf = b""
        self.events = []
        self.answers_taken = 0
        self.cseq = 0
        self.closed = False

    def send(self, data):
        self.s.sendall(data if isinstance(data, bytes) else data.encode())

    def closed_by_server(self):
        """Whether the server has closed its end of this connection, as the
        kernel's table of TCP sockets shows it: without reading what waits
        for this player (a read would let one that stopped reading go on)."""
        def entry(addr):
            host, port = addr[:2]
            return "%s:%04X" % (socket.inet_aton(host)[::-1].hex().upper(), port)
        server, player = entry(self.s.getpeername()), entry(self.s.getsockname())
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1] == server and fields[2] == player:
                    return fields[3] != "01"  # no longer ESTABLISHED
        return True

    def request(self, method, path, headers=(), cseq=True, wait=True):
        lines = ["%s %s%s RTSP/1.0" % (method, self.url if path.startswith("/") else "", path)]
        if cseq:
            self.cseq += 1
            lines.append("CSeq: %d" % self.cseq)
        lines.extend(headers)
        self.send("\r\n".join(lines) + "\r\n\r\n")
        return self.answer() if wait else None

    def play_channel(self, ch, tcp=True, client_port=None):
        assert self.request("OPTIONS", "/%d" % ch).status == 200
        assert self.request("DESCRIBE", "/%d" % ch, ["Accept: application/sdp"]).status == 200
        tr = "RTP/AVP/TCP;unicast;interleaved=0-1" if tcp else "RTP/AVP;unicast;client_port=%d-%d" % (
            client_port, client_port + 1)
        a = self.request("SETUP", "/%d/trackID=0" % ch, ["Transport: " + tr])
        if a.status != 200:
            return a
        return self.request("PLAY", "/%d" % ch, ["Session: " + SESSION, "Range: npt=0.000-"])

    def pump(self, timeout=0.5):
        """Reads what comes within `timeout`; False at end of stream."""
        self.s.settimeout(timeout)
        try:
            chunk = self.s.recv(262144)
        except socket.timeout:
            return True
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.buf += chunk
        now = time.monotonic()
        while self.buf:
            if self.buf[:1] == b"$":
                if len(self.buf) < 4:
                    break
                n = struct.unpack("!H", self.buf[2:4])[0]
                if len(self.buf) < 4 + n:
                    break
                self.events.append(("frame", self.buf[1], self.buf[4:4 + n], now))
                self.buf = self.buf[4 + n:]
            else:
                end = self.buf.find(b"\r\n\r\n")
                if end < 0:
                    assert len(self.buf) < 100000, "stream out of step: %r" % self.buf[:200]
                    break
                head = self.buf[:end].decode("latin-1")
                total = end + 4
                for line in head.split("\r\n"):
                    if line.lower().startswith("content-length:"):
                        total += int(line.split(":")[1])
                if len(self.buf) < total:
                    break
                assert head.startswith("RTSP/1.0 "), "not an answer: %r" % self.buf[:200]
                self.events.append(("answer", Answer(self.buf[:total].decode("latin-1"))))
                self.buf = self.buf[total:]
        return True

    def answers(self):
        return [e[1] for e in self.events if e[0] == "answer"]

    def answer(self, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            got = self.answers()
            if len(got) > self.answers_taken:
                self.answers_taken += 1
                return got[self.answers_taken - 1]
            if time.monotonic() > deadline:
                raise AssertionError("no answer; events %r" % [e[:2] for e in self.events[-5:]])
            if not self.pump(0.2) and len(self.answers()) == self.answers_taken:
                raise EOFError("connection closed without an answer")

    def rtp(self):
        return [Rtp(e[2], e[3]) for e in self.events if e[0] == "frame" and e[1] == 0]

    def rtcp(self):
        return [rtcp_packets(e[2]) for e in self.events if e[0] == "frame" and e[1] == 1]

    def pump_until(self, cond, timeout=20, what="condition"):
        deadline = time.monotonic() + timeout
        while not cond():
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            if not self.pump(0.2):
                if not cond():
                    raise EOFError("connection closed waiting for " + what)
                return

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass


def ts_step(a, b):
    """The RTP time from packet a to packet b, modulo 2^32 as a signed
    number: a client's RTP time starts at a random value and may wrap."""
    d = (b.ts - a.ts) & 0xFFFFFFFF
    return d - (1 << 32) if d >= 1 << 31 else d


def frames_of(packets):
    """Whole frames (lists of packets ending with the marker), in order."""
    frames, cur = [], []
    for p in packets:
        cur.append(p)
        if p.marker:
            frames.append(cur)
            cur = []
    return frames


def h264_of(packets):
    """Annex B bytes of the depacketised stream (STAP-A, FU-A, single NAL)."""
    out = bytearray()
    for p in packets:
        t = p.nal_type
        if t == 24:
            off = 1
            while off + 2 <= len(p.payload):
                n = struct.unpack("!H", p.payload[off:off + 2])[0]
                out += b"\0\0\0\1" + p.payload[off + 2:off + 2 + n]
                off += 2 + n
        elif t == 28:
            if p.payload[1] & 0x80:
                out += b"\0\0\0\1" + bytes([(p.payload[0] & 0xE0) | (p.payload[1] & 0x1F)])
            out += p.payload[2:]
        else:
            out += b"\0\0\0\1" + p.payload
    return bytes(out)
