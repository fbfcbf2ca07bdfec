"""The handheld viewer's recorder client, through the console probe pvprobe:
against a TLV server of this test's own (no project code) that records the
client's bytes and scripts answers and faults, and against the real
recorder's mobile port."""

import os
import re
import socket
import struct
import subprocess
import time
import unittest

from kivtest import Process, Root, prog
from test_live_data import probe
from test_mobile import PTZ_CONTROL, MobileCase
from test_net_server import ADMIN_PW
from netclient import START

HERE = os.path.dirname(os.path.abspath(__file__))
VERSION, LOGIN, LOGIN_ANSWER, CONTROL, CONTROL_ANSWER = 40, 41, 42, 51, 52
CHANNEL, CHANNEL_ANSWER, DVS_INFO, FRAME_INFO, I_FRAME, P_FRAME, FORMAT = 64, 65, 70, 99, 100, 102, 200
WAIT = 60


def item(type_, value, length=None):
    return struct.pack("<HH", type_, len(value) if length is None else length) + value


def message(items, seq=1, length=None):
    body = b"".join(items)
    return struct.pack(">I", 4 + len(body) if length is None else length) + struct.pack("<I", seq) + body


def dvs(company=b"KV0123456789abc", serial=b"0011223344AB000", version=b"V09050600000000"):
    return item(DVS_INFO, b"".join(t.ljust(16, b"\0") for t in (company, serial, b"", version)) +
                struct.pack("<HBBB3x", 2009, 1, 1, 8))


def stream_format():
    v = bytearray(40)
    v[4:8] = b"H264"
    struct.pack_into("<IHHB", v, 8, 65536, 352, 288, 5)
    return item(FORMAT, bytes(v))


def channel_answer(result, channel):
    return item(CHANNEL_ANSWER, struct.pack("<HBB", result, channel, 0))


def frame(key, tag, n=32):
    """A frame item whose bytes begin with a start code and the NAL type of
    a key frame (SPS) or a slice, then the tag."""
    nal = b"\x00\x00\x00\x01" + (b"\x67" if key else b"\x41") + bytes([tag]) * (n - 5)
    return [item(FRAME_INFO, struct.pack("<III", 0, tag, tag * 200)), item(I_FRAME if key else P_FRAME, nal)]


def login_answer(channel):
    return message([item(VERSION, struct.pack("<HH", 3, 8)), dvs(), channel_answer(1, channel), stream_format()])


class Conn:
    def __init__(self, sock):
        self.s = sock
        self.s.settimeout(WAIT)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.s.recv(n - len(out))
            if not chunk:
                break
            out += chunk
        return out

    def read_message(self):
        """One client message: (raw bytes, packet_seq, [(type, value)])."""
        head = self.read(8)
        if len(head) < 8:
            return None
        length, = struct.unpack(">I", head[:4])
        seq, = struct.unpack("<I", head[4:])
        body = self.read(length - 4)
        items, off = [], 0
        while off + 4 <= len(body):
            t, n = struct.unpack_from("<HH", body, off)
            items.append((t, body[off + 4:off + 4 + n]))
            off += 4 + n
        return head + body, seq, items

    def send(self, data):
        self.s.sendall(data)

    def at_end(self):
        try:
            return self.s.recv(1) == b""
        except (ConnectionResetError, socket.timeout):
            return False

    def close(self):
        self.s.close()


class FakeRecorder:
    def __init__(self, backlog=4):
        self.l = socket.socket()
        self.l.bind(("127.0.0.1", 0))
        self.l.listen(backlog)
        self.port = self.l.getsockname()[1]
        self.conns = []

    def accept(self, timeout=WAIT):
        self.l.settimeout(timeout)
        s, _ = self.l.accept()
        self.conns.append(Conn(s))
        return self.conns[-1]

    def no_connection(self, wait):
        self.l.settimeout(wait)
        try:
            s, _ = self.l.accept()
        except socket.timeout:
            return True
        s.close()
        return False

    def close(self):
        for c in self.conns:
            c.close()
        self.l.close()


class ProbeCase(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.cleanup)

    def probe(self, port, *args, user="admin", password="123456", host="127.0.0.1", **env):
        argv = [prog("pvprobe"), "--host", host, "--port", str(port), "--user", user] + [str(a) for a in args]
        p = Process(self.root, argv, PVPROBE_PASSWORD=password, **env)
        self.addCleanup(p.stop)
        return p

    def finish(self, p, timeout=WAIT):
        try:
            p.p.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("pvprobe did not end; its output:\n" + p.text())
        p.t.join(5)
        return p.p.returncode, p.text()

    def statuses(self, text):
        return [int(s) for s in re.findall(r"^status (\d)$", text, re.M)]


class FakeRecorderTest(ProbeCase):
    def setUp(self):
        super().setUp()
        self.srv = FakeRecorder()
        self.addCleanup(self.srv.close)

    def test_login_switch_and_ptz_on_the_wire(self):
        user = "u" * 31
        # The switch waits for the login answer's channel: the answer's
        # device record comes before it, and a switch sent between the two
        # would name no channel watched yet.
        p = self.probe(self.srv.port, "--channel", 2, "--frames", self.root.path("/a.h264"), "--wait-channel", 2,
                       "--switch", 5, "--after-frames", self.root.path("/b.h264"), "--ptz", 11, "--timeout", WAIT,
                       user=user, password="0123456789abcdefXYZ")
        c = self.srv.accept()
        raw, seq, items = c.read_message()
        self.assertEqual(len(raw), 76)
        self.assertEqual(struct.unpack(">I", raw[:4])[0], 72)
        self.assertEqual(seq, 1)
        self.assertEqual(items[0], (VERSION, struct.pack("<HH", 3, 7)))
        t, v = items[1]
        self.assertEqual((t, len(v)), (LOGIN, 56))
        self.assertEqual(v[:32], user.encode() + b"\0")                # whole and terminated
        self.assertEqual(v[32:48], b"0123456789abcde\0")               # cut at its field
        self.assertEqual(v[48:], struct.pack("<IBBH", 1, 0, 2, 0))

        # Answer, a non-key frame (dropped: no key frame yet), then a key
        # frame and a non-key frame, all in one segment.
        c.send(login_answer(2) + message(frame(False, 1), 2) + message(frame(True, 2), 3) + message(frame(False, 3), 4))
        raw, seq, items = c.read_message()
        self.assertEqual(len(raw), 20)
        self.assertEqual(seq, 2)
        self.assertEqual(items, [(CHANNEL, struct.pack("<IBBH", 0, 2, 5, 0))])
        c.send(message([channel_answer(1, 5)], 5) + message(frame(True, 4), 6) + message(frame(False, 5), 7))
        raw, seq, items = c.read_message()
        self.assertEqual((len(raw), seq), (20, 3))
        self.assertEqual(items, [(CONTROL, struct.pack("<IBBH", 1, 5, 11, 0))])  # the new channel's camera
        c.send(message([item(CONTROL_ANSWER, struct.pack("<HH", 1, 0))], 8))
        rc, out = self.finish(p)
        self.assertEqual(rc, 0, out)
        self.assertIn("device company_id=KV0123456789abc serial=0011223344AB000 version=V09050600000000 "
                      "year=2009 info=1,1 channels=8", out)
        self.assertIn("format codec=H264 width=352 height=288 fps=5 bitrate=65536 sync=0", out)
        self.assertEqual(re.findall(r"^channel (\d+)$", out, re.M), ["2", "5"])
        self.assertIn("frames 2 key_first=1 after_switch 2 key_first=1", out)
        with open(self.root.path("/a.h264"), "rb") as f:
            a = f.read()
        self.assertEqual(a[4:6], b"\x67\x02")
        self.assertEqual(a.count(b"\x00\x00\x00\x01"), 2)
        self.assertTrue(c.at_end())
        self.assertEqual(self.statuses(out)[:4], [0, 1, 3, 4])

    def test_framing_limits_and_faults_leave_the_connection_working(self):
        p = self.probe(self.srv.port, "--wait-channel", 4, "--ptz", 9, "--frames", self.root.path("/f.h264"),
                       "--timeout", WAIT)
        c = self.srv.accept()
        c.read_message()
        # Length field 102398: 4 for packet_seq, two unknown items for the rest.
        biggest = message([item(7777, b"\xab" * 65535), item(7778, b"\xcd" * (102398 - 4 - 65539 - 4))], 2)
        self.assertEqual(len(biggest), 102402)
        faults = [
            b"\x00\x00\x00\x00",                                     # length 0
            b"\x00\x00\x00\x03\x01\x02\x03",                         # below 4: dropped, in step
            message([item(CHANNEL_ANSWER, b"\x01\x00", 2)] + frame(True, 7), 3),   # short item skipped
            message([item(CHANNEL_ANSWER, struct.pack("<HBB", 1, 6, 0) + b"\x09\x09")] +
                    [item(I_FRAME, b"")] + frame(False, 8), 4),      # longer item read for its size; empty frame
            message(frame(False, 9) + [item(CHANNEL_ANSWER, b"\x01\x00\x03\x00", 40)], 5),  # runs past its end
            message([item(39, b"\x01\x02"), item(101, b"\x01"), item(52, b"\x01\x00\x00\x00"), item(7777, b""),
                     channel_answer(1, 4)], 6),
        ]
        c.send(login_answer(1) + biggest)
        for m in faults[:3]:
            c.send(m)
        # A message trickled a few bytes at a time.
        for i in range(0, len(faults[3]), 3):
            c.send(faults[3][i:i + 3])
            time.sleep(0.005)
        c.send(faults[4] + faults[5])  # two messages in one segment
        raw, seq, items = c.read_message()
        self.assertEqual(items, [(CONTROL, struct.pack("<IBBH", 1, 4, 9, 0))])
        # One byte too many: the connection ends, once.
        c.send(struct.pack(">I", 102399) + b"\0" * 64)
        rc, out = self.finish(p)
        self.assertEqual(rc, 0, out)
        self.assertEqual(re.findall(r"^channel (\d+)$", out, re.M), ["1", "6", "4"])
        self.assertIn("frames 3 key_first=1", out)
        with open(self.root.path("/f.h264"), "rb") as f:
            self.assertEqual([b[1] for b in f.read().split(b"\x00\x00\x00\x01")[1:]], [7, 8, 9])
        self.assertEqual(self.statuses(out), [0, 1, 3, 4, 0, 1, 6])  # the PTZ request checks the link too
        self.assertTrue(self.srv.no_connection(0.5))

    def test_video_disabled_skips_frames_but_takes_the_rest(self):
        p = self.probe(self.srv.port, "--no-video", "--wait-channel", 3, "--frames", self.root.path("/f.h264"))
        c = self.srv.accept()
        c.read_message()
        c.send(login_answer(1) + message(frame(True, 1) + [item(98, b"\0" * 8), item(97, b"\0" * 8)] +
                                         frame(False, 2) + [channel_answer(1, 3)], 2))
        rc, out = self.finish(p)
        self.assertEqual(rc, 0, out)
        self.assertIn("frames 0 key_first=-1", out)
        self.assertEqual(re.findall(r"^channel (\d+)$", out, re.M), ["1", "3"])
        self.assertEqual(os.path.getsize(self.root.path("/f.h264")), 0)

    def test_a_refused_login_ends_with_status_6_and_no_new_connection(self):
        p = self.probe(self.srv.port, "--switch", 3, "--ptz", 9, password="wrong")
        c = self.srv.accept()
        c.read_message()
        c.send(message([item(VERSION, struct.pack("<HH", 3, 8)), item(LOGIN_ANSWER, struct.pack("<HH", 2, 0))]))
        c.close()
        rc, out = self.finish(p)
        self.assertEqual(rc, 2, out)
        self.assertIn("box login refused 2", out)
        self.assertIn("login result 2", out)
        self.assertEqual(self.statuses(out).count(6), 1)
        self.assertTrue(self.srv.no_connection(0.5))

    def test_a_closed_port_gives_status_5(self):
        port = self.srv.port
        self.srv.close()
        rc, out = self.finish(self.probe(port))
        self.assertEqual(rc, 3, out)
        self.assertEqual(self.statuses(out), [0, 1, 3, 5])

    def test_bad_server_names_and_ports_give_status_5_without_a_connect(self):
        for host, port in (("1" * 40, self.srv.port), ("999.1.1.1", self.srv.port), ("127.0.0.1", 0),
                           ("255.255.255.255", self.srv.port)):
            with self.subTest(host=host, port=port):
                rc, out = self.finish(self.probe(port, host=host))
                self.assertEqual(rc, 3, out)
                self.assertEqual(self.statuses(out), [0, 1, 3, 5])
        self.assertTrue(self.srv.no_connection(0.2))

    def test_link_down_gives_4_and_statuses_0_and_2(self):
        os.makedirs(self.root.path("/phone"), exist_ok=True)
        with open(self.root.path("/phone/link"), "w") as f:
            f.write("down\n")
        rc, out = self.finish(self.probe(self.srv.port, KIV_TIME_SCALE=400))
        self.assertEqual(rc, 3, out)
        self.assertIn("login sent 4", out)
        self.assertEqual(self.statuses(out), [0, 2])
        self.assertTrue(self.srv.no_connection(0.2))

    def test_a_stop_during_a_connect_to_a_silent_peer_returns_at_once(self):
        silent = FakeRecorder(backlog=0)
        self.addCleanup(silent.close)
        filler = socket.create_connection(("127.0.0.1", silent.port), timeout=WAIT)  # fills the backlog
        self.addCleanup(filler.close)
        p = self.probe(silent.port, "--timeout", 1)
        p.wait_for("status 3", timeout=WAIT)
        t0 = time.monotonic()
        rc, out = self.finish(p)
        # The probe gives up after 1 s and closes: well before the connect's
        # own 10 s time-out.
        self.assertLess(time.monotonic() - t0, 8, out)
        self.assertEqual(rc, 3, out)
        self.assertEqual(self.statuses(out), [0, 1, 3, 5])


class RecorderProbeTest(MobileCase):
    """pvprobe against the real recorder's mobile port (moved by kiv_cfg)."""

    def viewer_root(self):
        r = Root()
        self.addCleanup(r.cleanup)
        return r

    def run_probe(self, *args, password=ADMIN_PW):
        vr = self.viewer_root()
        argv = [prog("pvprobe"), "--host", "127.0.0.1", "--port", str(self.mobile_port), "--user", "admin"]
        p = Process(vr, argv + [str(a) for a in args], PVPROBE_PASSWORD=password)
        self.addCleanup(p.stop)
        return p

    def chroma(self, path):
        """Median U at the picture's middle column and median V over the
        upper half of the first decoded picture."""
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                              "yuv420p", "-"], capture_output=True, timeout=120, check=True).stdout
        w, h = 352, 288
        cw, ch = w // 2, h // 2
        u = raw[w * h:w * h + cw * ch]
        v = raw[w * h + cw * ch:w * h + 2 * cw * ch]
        us = sorted(u[y * cw + cw // 2] for y in range(ch // 2))
        vs = sorted(v[y * cw + x] for y in range(ch // 2) for x in range(0, cw, 4))
        return us[len(us) // 2], vs[len(vs) // 2]

    def test_pvprobe_logs_in_watches_switches_and_steers(self):
        with open(os.path.join(HERE, "..", "..", "protocol", "include", "protocol", "mobile_tlv.h")) as f:
            company = re.search(r'kMobileCompanyId = "([^"]+)"', f.read()).group(1)
        with open(self.root.path("/mnt/mtd/config8.txt"), "rb") as f:
            f.seek(356 + 38)
            mac = f.read(6).hex().upper()
        before, after = self.root.path("/before.h264"), self.root.path("/after.h264")
        p = self.run_probe("--channel", 0, "--seconds", 10, "--frames", before, "--switch", 5, "--after-seconds", 4,
                           "--after-frames", after, "--ptz", 11, "--timeout", 90)
        go = self.m.take(to=5, tag=PTZ_CONTROL, op=START, timeout=120)
        self.assertEqual((go["channel"], go["body"]), (5, bytes([1, 2, 15, 0])))
        p.p.wait(120)
        p.t.join(5)
        out = p.text()
        self.assertEqual(p.p.returncode, 0, out)
        self.assertIn("device company_id=%s serial=%s000 version=" % (company, mac), out)
        self.assertIn("channels=8", out)
        self.assertIn("format codec=H264 width=352 height=288 fps=5 bitrate=65536 sync=0", out)
        self.assertEqual(re.findall(r"^channel (\d+)$", out, re.M), ["0", "5"])
        n = int(re.search(r"^frames (\d+) key_first=1 after_switch (\d+) key_first=1$", out, re.M).group(1))
        self.assertGreater(n, 10)
        w, h, decoded = probe(before)
        self.assertEqual((w, h, decoded), (352, 288, n))
        self.assertGreater(probe(after)[2], 0)
        u0, v0 = self.chroma(before)
        u5, v5 = self.chroma(after)
        self.assertAlmostEqual(u0, 128 - 30, delta=6)  # channel 0's tint
        self.assertAlmostEqual(v0, 128 - 30, delta=4)
        self.assertAlmostEqual(u5, 128, delta=6)       # channel 5's
        self.assertAlmostEqual(v5, 128 - 36, delta=4)

    def test_a_wrong_password_gives_result_2_and_status_6(self):
        p = self.run_probe("--switch", 3, "--ptz", 9, password="wrong")
        p.p.wait(120)
        p.t.join(5)
        out = p.text()
        self.assertEqual(p.p.returncode, 2, out)
        self.assertIn("login result 2", out)
        self.assertEqual(re.findall(r"^status (\d)$", out, re.M).count("6"), 1)
        self.assertTrue(self.m.none(1.0, to=5, tag=PTZ_CONTROL))


if __name__ == "__main__":
    unittest.main()
