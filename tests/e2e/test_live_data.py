"""The network data module (module 3) of the running recorder: live video and
audio to PC clients over TCP and UDP data connections, clients that stop
reading, send half a command or flood, the module's commands, downloads and
network playback of a recording found by the search, and a firmware upload.
The clients are this test's own (Python, no project code); ffprobe decodes
what arrives."""

import ctypes
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from kivtest import board, prog, wait_until
from netclient import GET, SET, START, STOP, StreamReader, UdpLink, cmd, login_body
from test_net_server import ADMIN_PW, NetCase, USER_PW
from test_record import rec_name
from test_record_index import RecLog

PREVIEW_CONN, DATA_CONN, HEARTBEAT, LOGIN, LOGOUT = 0x2001e, 0x2001f, 0x2001c, 0x20003, 0x20004
COLOR, ENC_PARAM, PREVIEW, REC_OSD, DOWNLOAD = 0x30001, 0x30002, 0x30006, 0x3000c, 0x3000e
PB_PLAY, PB_STEP, UPD_HEADER, UPD_INFO, UPD_DATA = 0x30010, 0x30011, 0x30015, 0x30016, 0x30017
AUDIO_PREVIEW, SUB_ENC_PARAM, SUB_PREVIEW, DIALOG, SYS_UPDATE = 0x30018, 0x3001c, 0x3001d, 0x30020, 0x10005
OSD_NOTIFY, SEARCH = 0x3000b, 0x90002
PREVIEW_ERR, PARAM_ERR, FILE_ERR, REFUSED, SIZE_ERR = 0x3000f, 0x30011, 0x30017, 0x3001a, 0x3001b
UPDATE_BUSY, UPDATE_MODEL = 0x10015, 0x1000e
HEAD = struct.Struct("<IBBBBIBBH")  # packet_head_t
T0 = 1700000000


def run(*argv, timeout=120):
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (argv[0], r.returncode, r.stdout, r.stderr))
    return r.stdout


def probe(path):
    """(width, height, frames) of an H.264 elementary stream."""
    out = run("ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=width,height,nb_read_frames",
              "-of", "csv=p=0", path)
    w, h, n = out.strip().split(",")[:3]
    return int(w), int(h), int(n)


class Packet:
    def __init__(self, head, data):
        (self.length, self.audio, self.rate, self.stream, _, self.value, self.chan, self.kind,
         self.seq) = HEAD.unpack(head)
        self.data = data
        self.channel = self.chan & 0x3f
        self.last = bool(self.chan & 0x80)
        self.type = self.kind >> 4


class DataLink(StreamReader):
    """A data connection: the token presented, then packet heads and their
    data read as they come."""

    def __init__(self, port, token, tag=PREVIEW_CONN, param=0x55, rcvbuf=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.connect(("127.0.0.1", port))
        self.sock = s
        self.buf = b""
        s.sendall(cmd(tag, START, param=param, body=struct.pack("<I", token)))
        p = self.packet(15)
        assert p.type == 7 and p.value == 0, vars(p)
        self.slot = p.channel

    def packet(self, timeout=10):
        deadline = time.monotonic() + timeout
        self._need(16, deadline)
        n = struct.unpack_from("<I", self.buf)[0]
        self._need(16 + n, deadline)
        p = Packet(self.buf[:16], self.buf[16:16 + n])
        self.buf = self.buf[16 + n:]
        return p

    def answer(self, tag, op=START, body=b"", param=0x1234, timeout=10, cbsize=None):
        self.sock.sendall(cmd(tag, op, param=param, body=body, cbsize=cbsize))
        return self.next_answer(timeout)

    def next_answer(self, timeout=10):
        while True:
            p = self.packet(timeout)
            if p.type == 7:
                return p

    def closed(self, timeout=10):
        deadline = time.monotonic() + timeout
        try:
            while True:
                self._need(len(self.buf) + 1, deadline)
        except EOFError:
            return True
        except AssertionError:
            return False

    def close(self):
        self.sock.close()


class LiveCase(NetCase):
    PLAYED = (4, 5, 15)

    def setUp(self):
        super().setUp()
        self.up()
        self.rec.wait_for("nettrans registe to fd_enc_req succ", timeout=30)

    def data(self, token, **kw):
        d = DataLink(self.port, token, **kw)
        self.addCleanup(d.close)
        return d

    def frames(self, d, seconds, channel=None, video=True):
        """Video packets of `seconds` of frame time (by their time stamps)."""
        got = []
        while True:
            p = d.packet(15)
            if p.type in (1, 2) and (channel is None or p.channel == channel):
                got.append(p)
                if (got[-1].value - got[0].value) & 0xffffffff >= seconds * 1000:
                    return got

    def decode(self, packets):
        path = os.path.join(self.root.dir, "live%d.h264" % id(packets))
        with open(path, "wb") as f:
            for p in packets:
                f.write(p.data)
        return probe(path)


class LivePreviewTest(LiveCase):
    def test_tcp_preview_of_channel_2_main_and_sub_stream(self):
        pc, token = self.pc()
        d = self.data(token)
        self.assertEqual(pc.ask(PREVIEW, START, channel=2)["ret"], 0)
        got = self.frames(d, 10, channel=2)
        self.assertEqual(got[0].type, 1)  # it starts at a key frame
        self.assertTrue(all(p.stream == 0 and p.channel == 2 and p.last for p in got))
        seqs = [p.seq for p in got]
        self.assertEqual(seqs, list(range(seqs[0], seqs[0] + len(seqs))))  # no frame lost
        w, h, n = self.decode(got)
        self.assertEqual((w, h), (352, 288))
        self.assertGreaterEqual(n, 10 * 25)
        self.assertEqual(got[0].rate, 25)
        # The sub stream of the same channel, at the stored preview profile.
        self.assertEqual(pc.ask(SUB_PREVIEW, START, channel=2)["ret"], 0)
        stored = pc.ask(SUB_ENC_PARAM, GET, channel=2)["body"]
        self.assertEqual(stored[:7], bytes([0, 1, 5, 3, 100, 0, 134]))
        sub = []
        while len(sub) < 2 or (sub[-1].value - sub[0].value) & 0xffffffff < 4000:
            p = d.packet(15)
            if p.type in (1, 2) and p.stream == 1:
                sub.append(p)
        self.assertEqual(sub[0].type, 1)
        self.assertEqual(self.decode(sub)[:2], (352, 288))
        # Closing the main stream leaves the sub stream: no main frame
        # captured after the close comes (what was in flight may).
        self.assertEqual(pc.ask(PREVIEW, STOP, channel=2)["ret"], 0)
        closed_ms = int(time.time() * 1000) & 0xffffffff
        self.assertEqual(pc.ask(PREVIEW, STOP, channel=2)["ret"], 0)  # already closed
        after = []
        while len([p for p in after if p.stream == 1]) < 5:
            p = d.packet(15)
            if p.type in (1, 2) and ((p.value - closed_ms) & 0xffffffff) < 0x80000000:
                after.append(p)
        self.assertEqual([p.seq for p in after if p.stream == 0], [])

    def test_udp_preview_pieces_and_audio_preview(self):
        pc = UdpLink(self.port)
        self.addCleanup(pc.close)
        r = pc.ask(0x20003, START, body=b"admin\0\0\0" + ADMIN_PW.encode().ljust(8, b"\0"))
        self.assertEqual(r["ret"], 0)
        token = struct.unpack("<I", r["body"])[0]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        u.connect(("127.0.0.1", self.port))
        self.addCleanup(u.close)
        u.send(cmd(PREVIEW_CONN, START, param=7, body=struct.pack("<I", token)))
        u.settimeout(15)
        first = Packet(u.recv(65536)[:16], b"")
        self.assertEqual((first.type, first.value), (7, 0))
        self.assertEqual(pc.ask(PREVIEW, START, channel=2)["ret"], 0)
        pieces = []
        frames, cur = [], b""
        while len(frames) < 100:
            dgram = u.recv(65536)
            p = Packet(dgram[:16], dgram[16:])
            self.assertEqual(p.length, len(p.data))
            self.assertLessEqual(p.length, 1024)
            pieces.append(p)
            cur += p.data
            if p.last:
                frames.append(cur)
                cur = b""
            else:
                self.assertEqual(p.length, 1024)
        # Numbers follow one another, piece by piece.
        seqs = [p.seq for p in pieces]
        self.assertEqual(seqs, [(seqs[0] + i) & 0xffff for i in range(len(seqs))])
        self.assertTrue(frames[0].startswith(b"\0\0\0\1"))
        path = os.path.join(self.root.dir, "udp.h264")
        with open(path, "wb") as f:
            f.write(b"".join(frames[1:] if not pieces[0].type == 1 else frames))
        self.assertEqual(probe(path)[:2], (352, 288))

    def test_audio_preview_sends_256_byte_blocks(self):
        pc, token = self.pc()
        d = self.data(token)
        self.assertEqual(pc.ask(PREVIEW, START, channel=2)["ret"], 0)
        self.assertEqual(pc.ask(AUDIO_PREVIEW, START, channel=2)["ret"], 0)
        self.assertEqual(pc.ask(AUDIO_PREVIEW, START, channel=2)["ret"], PREVIEW_ERR)  # already on
        audio = []
        deadline = time.monotonic() + 20
        while len(audio) < 20 and time.monotonic() < deadline:
            p = d.packet(15)
            if p.type == 4:
                audio.append(p)
        self.assertEqual(len(audio), 20)
        self.assertTrue(all(p.length == 256 and p.channel == 2 for p in audio))
        self.assertEqual(pc.ask(AUDIO_PREVIEW, STOP, channel=2)["ret"], 0)

    def test_preview_refusals(self):
        pc, token = self.pc()
        self.assertEqual(pc.ask(PREVIEW, START, channel=2)["ret"], PREVIEW_ERR)  # no preview connection
        self.data(token)
        self.assertEqual(pc.ask(PREVIEW, SET, channel=2)["ret"], PREVIEW_ERR)
        self.assertEqual(pc.ask(AUDIO_PREVIEW, SET, channel=2)["ret"], PREVIEW_ERR)


class StalledClientTest(LiveCase):
    def test_a_client_that_stops_reading_holds_nobody_up(self):
        slow_pc, slow_token = self.pc()
        fast_pc, fast_token = self.pc("user", USER_PW)
        slow = self.data(slow_token, rcvbuf=4096)
        fast = self.data(fast_token)
        self.assertEqual(slow_pc.ask(PREVIEW, START, channel=1)["ret"], 0)
        self.assertEqual(fast_pc.ask(PREVIEW, START, channel=1)["ret"], 0)
        # A data connection that sends half a command and goes quiet, and one
        # that floods heartbeats without reading its answers.
        third_pc, third_token = self.pc()
        half = self.data(third_token, tag=DATA_CONN)
        half.sock.sendall(cmd(HEARTBEAT, START)[:11])
        fourth_pc, fourth_token = self.pc("user", USER_PW)
        flood = self.data(fourth_token, tag=DATA_CONN)
        stop = threading.Event()

        def pour():
            beat = cmd(HEARTBEAT, START) * 200
            while not stop.is_set():
                try:
                    flood.sock.sendall(beat)
                except OSError:
                    return
        t = threading.Thread(target=pour, daemon=True)
        t.start()
        self.addCleanup(stop.set)
        # The reading client gets ten seconds of frames at full rate (a frame
        # that a loaded machine delays past its time may go, no more).
        got = self.frames(fast, 10, channel=1)
        seqs = [p.seq for p in got]
        self.assertGreaterEqual(len(got), 0.95 * 10 * 25)
        self.assertLessEqual(seqs[-1] - seqs[0] + 1 - len(seqs), 0.05 * len(seqs))
        stop.set()
        # The half command is still waited for; completed, it is served.
        half.sock.sendall(cmd(HEARTBEAT, START)[11:])
        self.assertEqual(half.next_answer().value, 0)
        # Reading again, the stalled client resumes at a key frame: whatever
        # it gets of frames captured after it came back starts with one.
        resumed = time.monotonic()
        while True:
            p = slow.packet(15)
            if p.type in (1, 2) and time.monotonic() - resumed > 2:
                break
        newer = [p]
        while len(newer) < 30:
            p = slow.packet(15)
            if p.type in (1, 2):
                newer.append(p)
        keys = [i for i, p in enumerate(newer) if p.type == 1]
        self.assertTrue(keys)
        path = os.path.join(self.root.dir, "resumed.h264")
        with open(path, "wb") as f:
            f.write(b"".join(p.data for p in newer[keys[0]:]))
        self.assertEqual(probe(path)[:2], (352, 288))


class CommandTest(LiveCase):
    def broker_lines(self, text):
        return self.rec.text().count(text)

    def test_live_channel_and_encoder_commands(self):
        pc, token = self.pc()
        d = self.data(token)
        # Channel 3 opened twice: the encoder is asked once.
        self.assertEqual(pc.ask(PREVIEW, START, channel=3)["ret"], 0)
        self.assertEqual(pc.ask(PREVIEW, START, channel=3)["ret"], 0)
        wait_until("channel 3's frames", lambda: d.packet(15).channel == 3, timeout=30)
        self.rec.wait_for("ch[3] is already opened")
        self.assertEqual(self.rec.text().count("close_channel = 3"), 0)
        # An unchanged setting sends nothing.
        before = self.broker_lines("enc_msg sent video param")
        stored = pc.ask(ENC_PARAM, GET, channel=4)["body"]
        self.assertEqual(len(stored), 8)
        self.assertEqual(pc.ask(ENC_PARAM, SET, channel=4, body=stored)["ret"], 0)
        # A new main size reaches all channels; the menu program hears of each.
        new = bytearray(stored)
        new[1] = 0
        self.menu.got.clear()
        self.assertEqual(pc.ask(ENC_PARAM, SET, channel=5, body=bytes(new))["ret"], 0)
        for ch in range(8):
            self.assertEqual(pc.ask(ENC_PARAM, GET, channel=ch)["body"][1], 0, ch)
            m = self.menu.take(tag=OSD_NOTIFY, channel=ch, op=START, timeout=15)
            self.assertEqual((len(m["body"]), m["body"][35]), (36, 0))
        self.rec.wait_for("enc_msg sent video param", count=before + 1, timeout=15)
        self.assertEqual(self.broker_lines("enc_msg sent video param"), before + 1)
        # A size with a lower frame-rate limit (6 on PAL): every channel's
        # rate comes down to it at once, not at the next start.
        self.assertEqual(pc.ask(ENC_PARAM, GET, channel=2)["body"][2], 25)
        full = bytearray(pc.ask(ENC_PARAM, GET, channel=5)["body"])
        full[1], full[2] = 7, 6
        self.assertEqual(pc.ask(ENC_PARAM, SET, channel=5, body=bytes(full))["ret"], 0)
        for ch in range(8):
            self.assertEqual(pc.ask(ENC_PARAM, GET, channel=ch)["body"][1:3], bytes([7, 6]), ch)
        self.rec.wait_for("enc_msg sent video param", count=before + 2, timeout=15)
        # The sub stream keeps its size and at most 3 frames a second.
        self.assertEqual(pc.ask(SUB_ENC_PARAM, SET, channel=6, body=bytes([0, 5, 25, 2, 7, 0, 0, 0]))["ret"], 0)
        self.assertEqual(pc.ask(SUB_ENC_PARAM, GET, channel=6)["body"][:5], bytes([0, 1, 3, 2, 20]))
        # Record OSD: 577 lines on PAL is refused; 576 stored.
        osd = pc.ask(REC_OSD, GET, channel=1)["body"]
        vals = list(struct.unpack_from("<8I", osd))
        vals[1] = 577
        bad = struct.pack("<8I", *vals) + osd[32:]
        self.assertEqual(pc.ask(REC_OSD, SET, channel=1, body=bad)["ret"], PARAM_ERR)
        vals[1] = 576
        good = struct.pack("<8I", *vals) + osd[32:]
        self.assertEqual(pc.ask(REC_OSD, SET, channel=1, body=good)["ret"], 0)
        self.assertEqual(struct.unpack_from("<I", pc.ask(REC_OSD, GET, channel=1)["body"], 4)[0], 576)
        # Picture colour is stored.
        self.assertEqual(pc.ask(COLOR, SET, channel=2, body=bytes([10, 20, 30, 40]))["ret"], 0)
        self.assertEqual(pc.ask(COLOR, GET, channel=2)["body"], bytes([10, 20, 30, 40]))


def make_recording(root, part, channel, start, seconds=4, noisy=False):
    """A recording of `seconds` (25 fps, key frame every second) packed as
    the recorder writes them, entered in rec.log as slot 0 of disk 0.
    `noisy`: a picture full of noise, finely coded (some 2 MB a second)."""
    work = tempfile.mkdtemp(prefix="kv.ld.", dir="/tmp")
    try:
        h264 = os.path.join(work, "in.h264")
        src = "testsrc=size=352x288:rate=25:duration=%d" % seconds
        run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", src + (",noise=alls=40:allf=t" if noisy else ""),
            "-c:v", "libx264", "-g", "25", "-bf", "0", *(("-qp", "10") if noisy else ()), "-pix_fmt", "yuv420p",
            "-bsf:v", "h264_mp4toannexb", "-f", "h264", h264)
        # Location 1: disk 0, partition 1 (the disk's second folder).
        name = rec_name(channel, start)
        path = os.path.join(part(2), name)
        run(prog("kiftool"), "pack", path, "--video", h264, "--fps", "25", "--channel", channel, "--start", start,
            "--res", 1)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    rl = RecLog(os.path.join(part(1), "rec.log"))
    rl.data = bytearray(b"mirkmi" + struct.pack("<HIIIIIIII", 1, 0, 1, start, start, 1, 1, 0, 0))
    rl.put_slot(0, id=0, size=os.path.getsize(path), start=start, end=start + seconds, channel=channel, type=0x10,
                flags=0x11, location=1)
    rl.save()
    return path


def shut_down_socket_of(pid, path):
    """Shuts down, from outside, the recorder's Unix socket bound to `path`
    (a copy of its descriptor taken with pidfd_getfd shares the socket): the
    recorder sees its link end as if the other side had closed it."""
    inodes = set()
    with open("/proc/net/unix") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            if len(parts) >= 8 and parts[7] == path:
                inodes.add(parts[6])
    fds = [int(n) for n in os.listdir("/proc/%d/fd" % pid)
           if os.readlink("/proc/%d/fd/%s" % (pid, n)) in {"socket:[%s]" % i for i in inodes}]
    assert fds, "no socket bound to %s" % path
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        for fd in fds:
            mine = libc.syscall(438, pidfd, fd, 0)  # pidfd_getfd
            assert mine >= 0, os.strerror(ctypes.get_errno())
            s = socket.socket(fileno=mine)
            s.shutdown(socket.SHUT_RDWR)
            s.close()
    finally:
        os.close(pidfd)


class OverlayBitmapTest(LiveCase):
    REC_MODES = (2, 0, 0, 0, 0, 0, 0, 0)  # channel 0 records by hand

    def recording(self):
        with open(self.root.path("/board/disks/sda/part1/disk.log"), "rb") as f:
            d = f.read()
        return struct.unpack_from("<I", d, 236)[0] != 0

    def test_crafted_bitmaps_are_refused_and_the_broker_link_comes_back(self):
        pc, token = self.pc()
        d = self.data(token)
        self.assertEqual(pc.ask(PREVIEW, START, channel=1)["ret"], 0)
        self.frames(d, 1, channel=1)
        wait_until("channel 0 recording", self.recording, timeout=60)
        head = lambda w, h: struct.pack("<IIII", 0, 0, w, h)
        # Broker records hidden behind a bitmap: stops of channels 0 and 1.
        hidden = struct.pack("<HHI", 1, 0, 0) + struct.pack("<HHI", 1, 1, 0)
        crafted = [b"\0" * 8,                                  # shorter than the head
                   head(4, 4) + b"\1" * 8,                      # shorter than the bitmap
                   head(2, 2) + b"\1" * 4 + hidden,             # longer: commands behind it
                   head(0x10000, 0x10000) + b"\1" * 16,         # a size that wraps
                   head(1, 1) + b"\1" * 2000]                   # far longer than its bitmap
        for body in crafted:
            r = pc.ask(0x3001e, START, body=body)
            self.assertEqual(r["ret"], PARAM_ERR, len(body))
        # A bitmap as the broker takes it goes on without an answer.
        pc.send(cmd(0x3001e, START, body=head(4, 4) + b"\1" * 16))
        self.assertTrue(pc.none(0.5, tag=0x3001e))
        # Recording and the live view go on.
        seen = self.frames(d, 2, channel=1)
        self.assertEqual(seen[-1].channel, 1)
        self.assertTrue(self.recording())
        # The broker link, closed from outside, comes back, and a channel
        # opened afterwards starts.
        shut_down_socket_of(self.rec.p.pid, self.root.path("/tmp/enc_req%05d" % self.rec.p.pid))
        self.rec.wait_for("nettrans: the broker link closed", timeout=20)
        self.rec.wait_for("nettrans registe to fd_enc_req succ", count=2, timeout=20)
        self.assertEqual(pc.ask(PREVIEW, START, channel=2)["ret"], 0)
        wait_until("channel 2's frames", lambda: d.packet(15).channel == 2, timeout=30)
        self.assertTrue(self.recording())


class SessionTest(LiveCase):
    CYCLES = 3000

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.rec.p.pid))

    def cycle(self, pc, d):
        """Logout (the data connection still open), login, a new data
        connection; the new one."""
        self.assertEqual(pc.ask(LOGOUT, START)["ret"], 0)
        r = pc.ask(LOGIN, START, login_body("admin", ADMIN_PW))
        self.assertEqual(r["ret"], 0)
        token = struct.unpack("<I", r["body"])[0]
        self.assertEqual(token >> 16, 2)
        new = DataLink(self.port, token)
        d.close()
        return new

    def test_logins_again_and_again_leave_no_descriptor_behind(self):
        pc, token = self.pc()
        d = DataLink(self.port, token)
        for _ in range(20):
            d = self.cycle(pc, d)
        start = self.fds()
        for _ in range(self.CYCLES):
            d = self.cycle(pc, d)
        self.addCleanup(d.close)
        # Every descriptor of the earlier connections went with them.
        wait_until("the descriptors back at %d" % start, lambda: self.fds() <= start + 2, timeout=20)
        # The last data connection is served.
        self.assertEqual(pc.ask(PREVIEW, START, channel=1)["ret"], 0)
        got = self.frames(d, 1, channel=1)
        self.assertEqual(got[0].type, 1)


class OneRecordingStart:
    """A start with the disk, its index and one recording (self.kif) made
    before the recorder starts (the disk tool needs the tools server)."""

    RECORDING = {}  # make_recording's options

    def start(self, *args, **env):
        self.start_tools(**env)
        subprocess.run([prog("hdtool"), "repair"], env=self.root.env(), capture_output=True, timeout=120, check=True)
        self.kif = make_recording(self.root, lambda n: self.root.path("/board/disks/sda/part%d" % n), 1, T0,
                                  **self.RECORDING)
        return super().start(*args, tools=False, **env)

    def found(self, pc):
        """The recording's search row (slot id, size, start, end, channel,
        type, flags, location, name time)."""
        req = struct.pack("<IIIIiBBBBIIIIB3s", 0, 0, 0, 0, 10, 0, 0, 255, 0, 0xFF, 0, 0, 0, 1, b"\0\0\0")
        r = pc.ask(SEARCH, START, body=req, timeout=20)
        self.assertEqual(r["ret"], 0)
        n = struct.unpack_from("<IIIIi", r["body"])[4]
        slots = [struct.unpack_from("<IIIIBBBBI", r["body"], 44 + 24 * i) for i in range(n)]
        mine = [s for s in slots if s[2] == T0]
        self.assertEqual(len(mine), 1, slots)
        return mine[0]


class DownloadTest(OneRecordingStart, NetCase):
    PLAYED = (4, 5, 15)

    def test_download_equals_the_file_and_playback_follows_the_credit(self):
        self.up()
        pc, token = self.pc()
        slot = self.found(pc)
        rid, size, loc = slot[0], slot[1], slot[7]
        with open(self.kif, "rb") as f:
            want = f.read()
        self.assertEqual(size, len(want))
        d = self.data_link(token)
        self.assertEqual(d.answer(DOWNLOAD, body=struct.pack("<B3xI", loc, rid) + b"1234").value, FILE_ERR)
        a = d.answer(DOWNLOAD, body=struct.pack("<B3xI", loc, rid))
        self.assertEqual(a.value, 0)
        total, psize, count = struct.unpack("<III", a.data)
        self.assertEqual((total, psize, count), (len(want), 10240, (len(want) + 10239) // 10240))
        got = [d.packet(15) for _ in range(count)]
        self.assertEqual([p.seq for p in got], list(range(count)))
        self.assertEqual([p.last for p in got], [False] * (count - 1) + [True])
        self.assertTrue(all(p.type == 6 for p in got))
        self.assertEqual(b"".join(p.data for p in got), want)
        # The recorder keeps the connection until the client closes it.
        self.assertFalse(d.closed(0.5))
        d.close()

        # Playback on another data connection.
        p = self.data_link(token)
        body = struct.pack("<I12xB2xB4x", rid, 1, loc)
        a = p.answer(PB_PLAY, body=body)
        self.assertEqual(a.value, 0)
        nvideo, span = struct.unpack("<II", a.data)
        self.assertEqual(nvideo, 100)
        self.assertGreater(span, 3000)
        credit = 20
        step = p.answer(PB_STEP, body=struct.pack("<i", -1))
        self.assertEqual(struct.unpack("<i", step.data)[0], 0)
        video = []
        while len(video) < credit:
            q = p.packet(15)
            if q.type != 7 and q.type != 4 and q.type != 0xe:
                video.append(q)
        self.assertEqual(video[0].type, 1)
        # No more than the credit is sent before the next step.
        self.assertFalse(self._more_video(p, 0.5))
        # Seek to 2.1 s: the next video sample is the key sample at 3 s
        # (or at or after the position).
        step = p.answer(PB_STEP, body=struct.pack("<i", 2100))
        index = struct.unpack("<i", step.data)[0]
        self.assertEqual(index, 75)
        q = self._next_video(p)
        self.assertEqual(q.kind >> 4, 1)
        self.assertGreaterEqual((q.value - video[0].value) & 0xffffffff, 2100)
        # The samples are the recording's: the rest decodes. A step is asked
        # whenever the samples stop (the credit is used up).
        rest = [q]
        while not rest[-1].last:
            try:
                rest.append(self._next_video(p, 2))
            except AssertionError:
                p.sock.sendall(cmd(PB_STEP, START, body=struct.pack("<i", -1)))
        path = os.path.join(self.root.dir, "pb.h264")
        with open(path, "wb") as f:
            f.write(b"".join(x.data for x in rest))
        self.assertEqual(probe(path), (352, 288, 25))
        # Byte for byte the recording's samples: the first credit's worth and
        # everything from the seek on.
        ref = os.path.join(self.root.dir, "ref.h264")
        run(prog("kiftool"), "video", self.kif, ref)
        with open(ref, "rb") as f:
            samples = f.read()
        head = b"".join(x.data for x in video)
        tail = b"".join(x.data for x in rest)
        self.assertEqual(samples[:len(head)], head)
        self.assertEqual(samples[-len(tail):], tail)
        self.assertEqual(rest[-1].type, 0xd)

    def _next_video(self, p, timeout=15):
        while True:
            q = p.packet(timeout)
            if q.type not in (7, 4, 0xe):
                return q

    def _more_video(self, p, wait):
        try:
            q = p.packet(wait)
            return q.type not in (7, 4, 0xe)
        except AssertionError:
            return False

    def data_link(self, token):
        d = DataLink(self.port, token, tag=DATA_CONN)
        self.addCleanup(d.close)
        return d


class PulledDiskTest(OneRecordingStart, NetCase):
    """A download and a network playback of one recording whose disk is
    pulled under them (`kiv_board disk-unplug`): each is answered with an
    error status and its connection ends at once; neither ever marks a
    packet or a sample as the last, so no client takes what it got for the
    whole recording."""

    PLAYED = (4, 5, 15)
    # Some 20 MB, far more than the sockets between hold: the disk goes
    # while most of the file is still to be read.
    RECORDING = {"seconds": 10, "noisy": True}
    DISK_ERROR = 0x30019

    def data_link(self, token, **kw):
        d = DataLink(self.port, token, tag=DATA_CONN, **kw)
        self.addCleanup(d.close)
        return d

    @staticmethod
    def to_the_end(d, timeout=15):
        """The packets that come until the connection ends (each within
        `timeout` s): (data packets, answers)."""
        data, answers = [], []
        while True:
            try:
                p = d.packet(timeout)
            except EOFError:
                return data, answers
            (answers if p.type == 7 else data).append(p)

    def test_a_pulled_disk_ends_a_download_and_a_playback_with_an_error(self):
        self.up()
        pc, token = self.pc()
        rid, _, loc = [self.found(pc)[i] for i in (0, 1, 7)]
        with open(self.kif, "rb") as f:
            want = f.read()
        self.assertGreater(len(want), 12 << 20)
        # A download whose client reads slowly, a few packets in.
        dl = self.data_link(token, rcvbuf=4096)
        a = dl.answer(DOWNLOAD, body=struct.pack("<B3xI", loc, rid), param=0x4321)
        self.assertEqual(a.value, 0)
        total, _, count = struct.unpack("<III", a.data)
        self.assertEqual(total, len(want))
        first = [dl.packet(15) for _ in range(3)]
        # A playback of the same recording, its first credit of samples sent.
        pb = self.data_link(token)
        self.assertEqual(pb.answer(PB_PLAY, body=struct.pack("<I12xB2xB4x", rid, 1, loc), param=0x5678).value, 0)
        self.assertEqual(pb.answer(PB_STEP, body=struct.pack("<i", -1)).value, 0)
        played = []
        while len(played) < 20:
            played.append(pb.packet(15))
        rc, out = board(self.root, "disk-unplug", "sda")
        self.assertEqual(rc, 0, out)

        # The download: what was read before the disk went, then the status
        # (with the request's param) and the end of the connection.
        t0 = time.monotonic()
        rest, answers = self.to_the_end(dl)
        got = first + rest
        print("\ndownload: %d of %d packets before the status, its end %.1f s after the pull" %
              (len(got), count, time.monotonic() - t0))
        self.assertEqual([(x.value, x.seq) for x in answers], [(self.DISK_ERROR, 0x4321)])
        self.assertLess(len(got), count)
        self.assertEqual([x.seq for x in got], list(range(len(got))))
        self.assertFalse(any(x.last for x in got), "the last packet's mark before the whole file")
        self.assertEqual(b"".join(x.data for x in got), want[:len(got) * 10240])
        self.rec.wait_for("read error: Bad file descriptor", timeout=10)

        # The playback: the next step's answer, then the status and the end.
        pb.sock.sendall(cmd(PB_STEP, START, param=0x9, body=struct.pack("<i", -1)))
        samples, answers = self.to_the_end(pb)
        self.assertEqual([(x.value, x.seq) for x in answers], [(0, 0x9), (self.DISK_ERROR, 0x5678)])
        self.assertFalse(any(x.last or x.type in (0xd, 0xe) for x in played + samples),
                         "a sample marked as the last of its stream")


class FinishedDownloadTest(NetCase):
    """Channel 0 records by hand in files of a few seconds. A download of a
    finished recording sends the whole file as it lies, not the slot's size:
    after its sync failed (the disk's syncs of that file fail) the slot
    keeps the size the recording had as it was finished, short of the
    file's end chunks and index, until the next start; and right after a
    file change the file is still being closed. Each copy plays to its end."""

    PLAYED = (4, 5, 15)
    REC_MODES = (2, 0, 0, 0, 0, 0, 0, 0)
    ENV = {"KIV_REC_FILE_SECONDS": 4}

    def rec_log(self):
        return RecLog(self.root.path("/board/disks/sda/part1/rec.log"))

    def slots(self):
        rl = self.rec_log()
        out = []
        for i in range((len(rl.data) - 64) // 64 + 1):
            s = rl.slot(i)
            if s["flags"] & 1 and s["channel"] == 0:
                s["slot"] = i
                out.append(s)
        return out

    def open_recording(self, newer_than=-1):
        """The recording channel 0 writes now (its slot), newer than a slot id."""
        return wait_until("a recording of channel 0 being written",
                          lambda: next((s for s in self.slots() if not s["flags"] & 0x10 and s["slot"] > newer_than),
                                       None), timeout=60)

    def path_of(self, s):
        return self.root.path("/board/disks/sda/part%d/%s" % ((s["location"] & 15) + 1, rec_name(0, s["name_time"])))

    def download(self, token, s):
        """The bytes a download of the recording in slot s sends."""
        d = DataLink(self.port, token, tag=DATA_CONN)
        self.addCleanup(d.close)
        a = d.answer(DOWNLOAD, body=struct.pack("<B3xI", s["location"], s["slot"]), timeout=30)
        self.assertEqual(a.value, 0)
        total, psize, count = struct.unpack("<III", a.data)
        got = [d.packet(15) for _ in range(count)]
        self.assertEqual(got[-1].last, True)
        data = b"".join(p.data for p in got)
        self.assertEqual(len(data), total)
        d.close()
        return data

    def plays_to_its_end(self, data, what):
        tmp = tempfile.mkdtemp(prefix="kv.d.", dir="/tmp")
        try:
            copy = os.path.join(tmp, "copy.kif")
            with open(copy, "wb") as f:
                f.write(data)
            samples = int(re.search(r"video: .*samples=(\d+)", run(prog("kiftool"), "list", copy)).group(1))
            self.assertGreater(samples, 0, what)
            out = run(prog("kiftool"), "video", copy, os.path.join(tmp, "v.h264"))
            self.assertIn("video: %d frames" % samples, out, what)
        finally:
            shutil.rmtree(tmp)

    def test_a_finished_recording_downloads_whole(self):
        self.up()
        pc, token = self.pc()
        # The file that has just begun does not reach the disk when it is
        # closed: its slot keeps the size it was finished with.
        s = self.open_recording(self.open_recording()["slot"])
        name = rec_name(0, s["name_time"])
        rc, out = board(self.root, "sync-fail", name)
        self.assertEqual(rc, 0, out)
        # While it is being written its slot's size is 0: it is answered as
        # an empty recording is.
        d = DataLink(self.port, token, tag=DATA_CONN)
        self.addCleanup(d.close)
        self.assertEqual(d.answer(DOWNLOAD, body=struct.pack("<B3xI", s["location"], s["slot"])).value, 0x30019)
        d.close()
        self.rec.wait_for("%s could not be synced" % name, timeout=60)
        rc, out = board(self.root, "sync-fail", "none")
        self.assertEqual(rc, 0, out)
        s = self.rec_log().slot(s["slot"]) | {"slot": s["slot"]}
        with open(self.path_of(s), "rb") as f:
            whole = f.read()
        self.assertTrue(s["flags"] & 0x10)
        self.assertLess(s["size"], len(whole), "the slot keeps the size from before the close")
        self.assertEqual(self.download(token, s), whole)
        self.plays_to_its_end(whole, "after a failed sync")

        # Right after the next file change: the slot is finished, its file
        # still being closed.
        nxt = self.open_recording(s["slot"])
        done = wait_until("the next recording finished", lambda: self.rec_log().slot(nxt["slot"])["flags"] & 0x10,
                          timeout=60, step=0.01)
        self.assertTrue(done)
        data = self.download(token, nxt)
        wait_until("its file closed", lambda: "--2-- close file info2name : name=%s" % rec_name(0, nxt["name_time"])
                   in self.rec.text(), timeout=60)
        with open(self.path_of(nxt), "rb") as f:
            self.assertEqual(data, f.read(), "the recording whole")
        self.plays_to_its_end(data, "right after a file change")
        print("\nright after the change the download %s for the close" %
              ("waited" if "its file is being closed, waited for" in self.rec.text() else "did not wait"))


class HeldRecordingTest(NetCase):
    """Eight channels record in files of 4 s on an 8 GB disk whose usage the
    board counts a thousand times over, its second and third recording
    partitions taken by other files: the first look at the space (a minute
    after the start) finds no room anywhere and runs the deletion. A
    download and a network playback of the two oldest recordings, held open
    with heartbeats, keep them (file and slot, the slot marked as played,
    0x08) across the runs, which free the next ones instead; once the
    sessions end (the client closes one connection and stops the other
    playback) the mark goes and a run takes them."""

    PLAYED = (4, 5, 15)
    REC_MODES = (2,) * 8
    ENV = {"KIV_REC_FILE_SECONDS": 4, "KIV_DISKS": "sata:8G:scale=1000"}
    PLAYING = 0x08

    def setUp(self):
        super().setUp()
        self.seen = {}  # (slot, name time): the recording, as first seen

    def slots(self):
        """Valid slots of rec.log, oldest first; every one is noted as seen."""
        rl = RecLog(self.root.path("/board/disks/sda/part1/rec.log"))
        out = []
        for i in range((len(rl.data) - 64) // 64 + 1):
            s = rl.slot(i)
            if s["flags"] & 1:
                s["slot"] = i
                s["path"] = self.root.path("/board/disks/sda/part%d/%s" % ((s["location"] & 15) + 1,
                                                                          rec_name(s["channel"], s["name_time"])))
                out.append(s)
                self.seen.setdefault((i, s["name_time"]), s)
        return sorted(out, key=lambda s: (s["start"], s["slot"]))

    def slot_now(self, s, rl=None):
        """The slot of recording s as rec.log (or `rl`) holds it now (None
        when the slot was freed or holds another recording)."""
        now = (rl or RecLog(self.root.path("/board/disks/sda/part1/rec.log"))).slot(s["slot"])
        return now if now["flags"] & 1 and now["name_time"] == s["name_time"] else None

    def gone(self):
        """The recordings seen whose slot was freed and file removed."""
        self.slots()
        rl = RecLog(self.root.path("/board/disks/sda/part1/rec.log"))
        return [s for s in self.seen.values() if self.slot_now(s, rl) is None and not os.path.exists(s["path"])]

    def test_played_and_downloaded_recordings_outlive_the_deletion_run(self):
        for n in (3, 4):
            with open(self.root.path("/board/disks/sda/part%d/other.bin" % n), "wb") as f:
                f.truncate(8 << 20)  # 8 GB as the board counts it
        self.up()
        pc, token = self.pc()

        def two_oldest_closed():
            s = self.slots()
            return s[:2] if len(s) >= 2 and all(x["flags"] & 0x10 and x["size"] > 0 for x in s[:2]) else None
        held = wait_until("the two oldest recordings closed", two_oldest_closed, timeout=60)
        self.assertEqual(self.gone(), [])
        down, played = held
        dl = DataLink(self.port, token, tag=DATA_CONN)
        self.addCleanup(dl.close)
        a = dl.answer(DOWNLOAD, body=struct.pack("<B3xI", down["location"], down["slot"]))
        self.assertEqual(a.value, 0)
        count = struct.unpack("<III", a.data)[2]
        data = b"".join(dl.packet(15).data for _ in range(count))
        with open(down["path"], "rb") as f:
            self.assertEqual(data, f.read())
        pb = DataLink(self.port, token, tag=DATA_CONN)
        self.addCleanup(pb.close)
        body = struct.pack("<I12xB2xB4x", played["slot"], played["channel"], played["location"])
        self.assertEqual(pb.answer(PB_PLAY, body=body).value, 0)
        for s in held:
            self.assertTrue(self.slot_now(s)["flags"] & self.PLAYING, s)

        # Held (heartbeats on the command connection and both data
        # connections) until the deletion run has freed recordings that
        # started after both.
        newest_held = max(s["start"] for s in held)
        beat = [0.0]

        def past_the_held():
            if time.monotonic() - beat[0] > 5:
                beat[0] = time.monotonic()
                self.assertEqual(pc.ask(HEARTBEAT, START)["ret"], 0)
                self.assertEqual(dl.answer(HEARTBEAT).value, 0)
                self.assertEqual(pb.answer(HEARTBEAT).value, 0)
            gone = self.gone()
            for s in held:
                now = self.slot_now(s)
                self.assertTrue(now and now["flags"] & self.PLAYING and os.path.exists(s["path"]),
                                "%s left while it was held" % os.path.basename(s["path"]))
            return [s for s in gone if s["start"] > newest_held]
        later = wait_until("the deletion run past the held recordings", past_the_held, timeout=180, step=0.5)
        print("\nheld across the deletion run, which freed %d later recordings instead" % len(later))
        deleted = re.findall(r"del file : name=\S+/(\S+), size", self.rec.text())
        self.assertTrue(deleted)
        for s in held:
            self.assertNotIn(os.path.basename(s["path"]), deleted)

        # The sessions end: the download's client goes, the playback is
        # stopped. The marks go, and a later run takes the recordings.
        dl.close()
        self.assertEqual(pb.answer(PB_PLAY, op=STOP).value, 0)

        def given_back(s):
            now = self.slot_now(s)
            return now is None or not now["flags"] & self.PLAYING
        wait_until("the marks given back", lambda: all(given_back(s) for s in held), timeout=10, step=0.1)
        wait_until("the released recordings deleted in their turn",
                   lambda: all(self.slot_now(s) is None and not os.path.exists(s["path"]) for s in held),
                   timeout=180, step=0.5)


class SlowIndexDiskTest(LiveCase):
    """Eight channels record by hand in files of a few seconds while every
    sync of disk.log and rec.log takes 5 s (`kiv_board sync-slow`: a disk
    slow to keep what it is given). Only the index's own steps wait for it:
    no channel's recordings stand still for a second, and a PC client's
    live video keeps coming while another data connection downloads a
    recording again and again (the data thread finds each in the index,
    which no sync holds)."""

    REC_MODES = (2,) * 8
    ENV = {"KIV_REC_FILE_SECONDS": 4}
    SLOW_MS = 5000
    CHANGES = 3  # file changes made under the slow syncs

    def finished(self):
        rl = RecLog(self.root.path("/board/disks/sda/part1/rec.log"))
        out = []
        for i in range((len(rl.data) - 64) // 64 + 1):
            s = rl.slot(i)
            if s["flags"] & 0x11 == 0x11 and s["size"] > 0:
                s["slot"] = i
                out.append(s)
        return out

    def written(self):
        """The bytes each channel's recording files hold."""
        sizes = {}
        for n in (2, 3, 4):
            d = self.root.path("/board/disks/sda/part%d" % n)
            for f in (os.listdir(d) if os.path.isdir(d) else ()):
                if f.endswith(".kif") and len(f) == 20:
                    try:
                        sizes[int(f[:2])] = sizes.get(int(f[:2]), 0) + os.path.getsize(os.path.join(d, f))
                    except FileNotFoundError:
                        pass  # a file too small to keep, on its way out
        return sizes

    def test_a_slow_index_disk_holds_up_no_recording_and_no_live_video(self):
        pc, token = self.pc()
        got = wait_until("a finished recording of every channel",
                         lambda: (f := self.finished()) and len({s["channel"] for s in f}) == 8 and f, timeout=120)
        target = got[0]  # long closed: each download is found and sent at once
        for name in ("disk.log", "rec.log"):
            rc, out = board(self.root, "sync-slow", name, self.SLOW_MS)
            self.assertEqual(rc, 0, out)
        self.assertIn("disk.log %d, rec.log %d" % (self.SLOW_MS, self.SLOW_MS), board(self.root, "sync-slow")[1])
        changes = self.rec.said("yyyyyyyyy info2name")
        armed = time.monotonic()
        live = self.data(token)
        self.assertEqual(pc.ask(PREVIEW, START, channel=2)["ret"], 0)
        live.packet(15)
        stop = threading.Event()
        arrivals, downloads, errors, pauses = [], [], [], {}

        def watch_live():
            try:
                while not stop.is_set():
                    if live.packet(15).type in (1, 2):
                        arrivals.append(time.monotonic())
            except Exception as e:  # told by the test below
                errors.append("live video: %r" % e)

        def download():
            body = struct.pack("<B3xI", target["location"], target["slot"])
            try:
                while not stop.is_set():
                    d = DataLink(self.port, token, tag=DATA_CONN)
                    try:
                        a = d.answer(DOWNLOAD, body=body, timeout=30)
                        if a.value == 0:
                            for _ in range(struct.unpack("<III", a.data)[2]):
                                d.packet(15)
                        downloads.append(a.value)
                    finally:
                        d.close()
            except Exception as e:
                errors.append("download: %r" % e)

        def watch_files():
            last = {}  # channel: (bytes, since)
            while not stop.is_set():
                now = time.monotonic()
                for ch, n in self.written().items():
                    if ch not in last or last[ch][0] != n:
                        if ch in last:
                            pauses[ch] = max(pauses.get(ch, 0), now - last[ch][1])
                        last[ch] = (n, now)
                time.sleep(0.05)
            now = time.monotonic()
            for ch, (_, since) in last.items():
                pauses[ch] = max(pauses.get(ch, 0), now - since)

        threads = [threading.Thread(target=f, daemon=True) for f in (watch_live, download, watch_files)]
        for t in threads:
            t.start()
        try:
            # The manager's file changes wait for the syncs (some 10 s each).
            self.rec.wait_said("yyyyyyyyy info2name", changes + self.CHANGES, timeout=180)
            slowed = time.monotonic() - armed
            wait_until("downloads", lambda: len(downloads) >= 5 or errors, timeout=120)
        finally:
            stop.set()
            for t in threads:
                t.join(30)
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        print("\nslow index syncs: %d file changes in %.1f s, %d downloads; live video's longest gap %.2f s over %d "
              "frames; the longest a channel's files stood still: %s s" %
              (self.CHANGES, slowed, len(downloads), max(gaps), len(arrivals),
               ", ".join("%.2f" % pauses[c] for c in sorted(pauses))))
        # Each new file waits for two syncs (rec.log, then disk.log).
        self.assertGreaterEqual(slowed, 2 * self.SLOW_MS / 1000, "the syncs were not slow")
        self.assertEqual(errors, [])
        self.assertEqual(set(downloads), {0})
        self.assertLess(max(gaps), 2.0, "live video stood still")
        self.assertEqual(sorted(pauses), list(range(8)))
        self.assertEqual({c: round(p, 2) for c, p in pauses.items() if p > 1.0}, {},
                         "channels whose recordings stood still for more than a second")


class UploadTest(NetCase):
    PLAYED = (4, 5, 15)
    REC_MODES = (2, 0, 0, 0, 0, 0, 0, 0)  # channel 0 records by hand

    def image(self, *args):
        path = os.path.join(self.root.dir, "mbootpImage")
        run(prog("kiv_mkimage"), path, *args)
        with open(path, "rb") as f:
            return f.read()

    def link(self, token):
        d = DataLink(self.port, token, tag=DATA_CONN)
        self.addCleanup(d.close)
        return d

    def test_refusals_and_talk(self):
        self.up()
        pc, token = self.pc()
        img = self.image("--model", "0x1E010006", "1=random:65536:1")
        d = self.link(token)
        self.assertEqual(d.answer(UPD_HEADER, body=img[-124:]).value, UPDATE_MODEL)
        # An oversize command is read and refused; the connection goes on.
        a = d.answer(HEARTBEAT, body=b"x" * 10241)
        self.assertEqual(a.value, SIZE_ERR)
        self.assertEqual(d.answer(HEARTBEAT).value, 0)
        # A user without the upgrade right is refused.
        upc, utoken = self.pc("user", USER_PW)
        u = self.link(utoken)
        self.assertEqual(u.answer(UPD_HEADER, body=img[-124:]).value, REFUSED)
        # Talk is refused and the connection closed.
        t = self.link(token)
        self.assertEqual(t.answer(DIALOG).value, REFUSED)
        self.assertTrue(t.closed())

    def recording(self):
        with open(self.root.path("/board/disks/sda/part1/disk.log"), "rb") as f:
            d = f.read()
        return {(c, t) for c in range(8) for t in range(5) if struct.unpack_from("<I", d, 236 + 4 * (c * 5 + t))[0]}

    def test_an_upload_that_ends_before_its_image_gives_everything_back(self):
        self.up()
        self.menu.take(tag=0x20014, op=START, channel=0, timeout=60)
        pc, token = self.pc()
        view = DataLink(self.port, token)
        self.addCleanup(view.close)
        img = self.image("1=random:65536:1")
        for end in ("cancel", "drop"):
            with self.subTest(end=end):
                d = self.link(token)
                self.assertEqual(d.answer(UPD_HEADER, body=img[-124:], timeout=30).value, 0)
                # Prepared: the recordings are closed, live commands wait.
                self.menu.take(tag=0x20014, op=STOP, channel=0)
                self.assertEqual(self.recording(), set())
                self.assertEqual(pc.ask(PREVIEW, START, channel=0)["ret"], UPDATE_BUSY)
                # File information whose packets could carry nothing.
                self.assertEqual(d.answer(UPD_INFO, body=struct.pack("<III", len(img), 0, 1)).value, SIZE_ERR)
                if end == "cancel":
                    self.assertEqual(d.answer(UPD_HEADER, STOP).value, 0)
                    self.assertTrue(d.closed())
                else:
                    d.close()
                # Everything the preparation stopped runs again.
                self.assertEqual(self.menu.take(tag=0x20014, op=START, timeout=30)["channel"], 0)
                wait_until("channel 0 recording again", lambda: (0, 0) in self.recording(), timeout=30)
                self.assertEqual(pc.ask(PREVIEW, START, channel=0)["ret"], 0)
                self.assertEqual(view.packet(15).channel, 0)
                self.assertEqual(pc.ask(PREVIEW, STOP, channel=0)["ret"], 0)
        # And a new upload is answered.
        d = self.link(token)
        self.assertEqual(d.answer(UPD_HEADER, body=img[-124:], timeout=30).value, 0)

    def test_a_busy_main_module_is_passed_on_and_holds_nobody_up(self):
        self.up()
        self.menu.take(tag=0x20014, op=START, channel=0, timeout=60)
        # Another module has the main module prepare for an update of its own.
        self.m.send(4, 1, 0x10021, START, seq=0x40001, param=3)
        self.assertEqual(self.m.take(to=4, tag=0x30019, timeout=30)["ret"], 0)
        self.menu.take(tag=0x20014, op=STOP, channel=0)
        pc, token = self.pc()
        view = DataLink(self.port, token)
        self.addCleanup(view.close)
        img = self.image("1=random:65536:1")
        d = self.link(token)
        # The upload hears that the main module is busy; nothing waits on it.
        self.assertEqual(d.answer(UPD_HEADER, body=img[-124:], timeout=30).value, UPDATE_BUSY)
        self.assertEqual(pc.ask(PREVIEW, START, channel=1)["ret"], 0)
        self.assertEqual(view.packet(15).channel, 1)
        # Only the one that asked takes the preparation back.
        self.m.send(4, 1, 0x10021, STOP, seq=0x40002)
        self.assertTrue(self.menu.none(1.0, tag=0x20014, op=START))
        self.m.send(4, 1, 0x10021, STOP, seq=0x40001)
        self.assertEqual(self.menu.take(tag=0x20014, op=START, timeout=30)["channel"], 0)
        self.assertEqual(d.answer(UPD_HEADER, body=img[-124:], timeout=30).value, 0)

    def test_upload_reports_progress_and_the_recorder_restarts_with_the_image(self):
        self.up()
        pc, token = self.pc()
        img = self.image("1=random:262144:3")
        d = self.link(token)
        a = d.answer(UPD_HEADER, body=img[-124:], param=0x77, timeout=30)
        self.assertEqual(a.value, 0)
        # A second header on another connection while this one runs; and any
        # live command meanwhile.
        other = self.link(token)
        self.assertEqual(other.answer(UPD_HEADER, body=img[-124:]).value, REFUSED)
        self.assertEqual(pc.ask(PREVIEW, START, channel=0)["ret"], UPDATE_BUSY)
        self.assertEqual(d.answer(UPD_INFO, body=struct.pack("<III", len(img), 10241, 1)).value, SIZE_ERR)
        n = (len(img) + 10239) // 10240
        # An image the flash does not keep is a failed upload, not one to
        # update from; sent again, it is taken.
        self.assertEqual(board(self.root, "sync-fail", "mbootpImage")[0], 0)
        self.assertEqual(d.answer(UPD_INFO, body=struct.pack("<III", len(img), 10240, n)).value, 0)
        for i in range(n):
            self.assertEqual(d.answer(UPD_DATA, body=img[i * 10240:(i + 1) * 10240]).value,
                             SIZE_ERR if i == n - 1 else 0)
        self.assertEqual(d.answer(SYS_UPDATE).value, REFUSED)
        self.assertEqual(board(self.root, "sync-fail", "none")[0], 0)
        self.assertEqual(d.answer(UPD_INFO, body=struct.pack("<III", len(img), 10240, n)).value, 0)
        for i in range(n):
            self.assertEqual(d.answer(UPD_DATA, body=img[i * 10240:(i + 1) * 10240]).value, 0)
        mode = os.stat(self.root.path("/tmp/mbootpImage")).st_mode & 0o777
        self.assertEqual(mode, 0o600)
        self.assertEqual(d.answer(SYS_UPDATE).value, 0)
        progress = []
        while not progress or progress[-1] != 100:
            p = d.packet(60)
            if p.type == 7 and len(p.data) == 4:
                progress.append(struct.unpack("<I", p.data)[0])
        self.assertEqual(progress[-1], 100)
        self.assertEqual(progress, sorted(progress))
        self.assertEqual(self.rec.p.wait(60), 90)
        with open(self.root.path("/dev/mtdblock0"), "rb") as f:
            self.assertEqual(f.read(262144), img[:262144])


if __name__ == "__main__":
    unittest.main()
