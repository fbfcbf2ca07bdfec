"""The handheld viewer's live picture end to end: pvprobe logs in, decodes
the frames into the video window of a QVGA or VGA phone screen and saves the
screen as PNG, full screen and BMP snapshots. Against the real recorder (the
colours of each channel's test card checked against ffmpeg's decode of the
same stream) and against a recorder played by this test (no project code)
that sends damaged frames, odd stream formats and floods."""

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

from mobileclient import DVS_INFO, FORMAT, FRAME_INFO, I_FRAME, P_FRAME, VERSION, MobileClient, item, message
from test_mobile import MobileCase
from test_net_server import ADMIN_PW
from test_phone import read_png

BUILD = os.environ.get("KIV_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build", "test"))
PVPROBE = os.path.join(BUILD, "tools", "pvprobe")
LANG = os.path.join(os.path.dirname(__file__), "..", "..", "viewer", "lang")
CHANNEL_ANSWER, LOGIN_ANSWER = 65, 42

# Texts of the English language module.
CONNECTED, WAITING, ENDED = "Connected", "Waiting for video...", "Connection ended"


def average(rows, x0, y0, x1, y1):
    """Mean (r, g, b) of a rectangle of PNG rows."""
    s, n = [0, 0, 0], 0
    for y in range(y0, y1):
        line = rows[y]
        for x in range(x0, x1):
            for c in range(3):
                s[c] += line[x * 3 + c]
            n += 1
    return tuple(v / n for v in s)


def close_colours(a, b, tol=10):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def split_annexb(data):
    """Access units of an Annex B stream (a new one at an SPS, or at a slice
    when the current one has a slice)."""
    starts = [m.start() for m in re.finditer(b"\x00\x00\x01", data)]
    units, cur, has_slice = [], b"", False
    for k, s in enumerate(starts):
        b = s - 1 if s > 0 and data[s - 1] == 0 else s
        e = starts[k + 1] if k + 1 < len(starts) else len(data)
        if k + 1 < len(starts) and data[starts[k + 1] - 1] == 0:
            e = starts[k + 1] - 1
        if s + 3 >= len(data):
            continue
        t = data[s + 3] & 0x1F
        slice_ = t in (1, 5)
        if cur and (t in (7, 9) or (slice_ and has_slice)):
            units.append(cur)
            cur, has_slice = b"", False
        cur += data[b:e]
        has_slice = has_slice or slice_
    if cur:
        units.append(cur)
    return [(u, is_key(u)) for u in units]


def is_key(unit):
    for m in re.finditer(b"\x00\x00\x01", unit):
        if m.end() < len(unit) and unit[m.end()] & 0x1F in (5, 7):
            return True
    return False


def encode(dirname, name, colour, size, frames, gop=10):
    """An H.264 stream of a plain colour with a moving grey box, as the
    recorder's encoder writes one: baseline, no B frames, parameter sets
    before every key frame."""
    path = os.path.join(dirname, name + ".h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "color=c=%s:s=%s:r=5:d=%g" % (colour, size, frames / 5.0),
                    "-vf", "drawbox=x=mod(t*40\\,200):y=20:w=40:h=40:c=gray:t=fill",
                    "-c:v", "libx264", "-profile:v", "baseline", "-bf", "0", "-g", str(gop),
                    "-x264-params", "repeat-headers=1:scenecut=0", "-frames:v", str(frames), "-f", "h264", path],
                   check=True, timeout=120)
    with open(path, "rb") as f:
        return split_annexb(f.read())


def format_record(width=352, height=288, fps=5, bit_rate=65536, sync=0):
    return (struct.pack("<BBBB", 0, 0, sync, 0) + b"H264" + struct.pack("<IHHBB", bit_rate, width, height, fps, 24)
            + b"\0" * 22)


def dvs_record():
    return (b"KV4e7a19c03d2b8\0" + b"001122334455000\0" + b"\0" * 16 + b"V09050600000000\0"
            + bytes([0xd9, 0x07, 1, 1, 8, 0, 0, 0]))


class PlayedRecorder:
    """The mobile port of a recorder, played: answers the login as a
    recorder does, then runs `script(send)` which sends what it likes."""

    def __init__(self, script, fmt=True):
        self.script, self.fmt = script, fmt
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.sent_frames = 0
        self.error = None
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.listener.accept()
            self.conn = conn
            head = self.read(conn, 8)
            length = struct.unpack(">I", head[:4])[0]
            self.read(conn, length - 4)
            items = [item(VERSION, struct.pack("<HH", 3, 8)), item(DVS_INFO, dvs_record()),
                     item(CHANNEL_ANSWER, struct.pack("<HBB", 1, 0, 0))]
            if self.fmt:
                items.append(item(FORMAT, format_record()))
            conn.sendall(message(items, seq=1))
            self.seq = 2
            self.counter = 0
            self.script(self)
        except OSError:
            pass
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e

    @staticmethod
    def read(conn, n):
        b = b""
        while len(b) < n:
            r = conn.recv(n - len(b))
            if not r:
                raise OSError("closed")
            b += r
        return b

    def send(self, items):
        self.conn.sendall(message(items, seq=self.seq))
        self.seq += 1

    def frame(self, data, key, type_=None):
        self.counter += 1
        t = type_ if type_ is not None else (I_FRAME if key else P_FRAME)
        self.send([item(FRAME_INFO, struct.pack("<III", 0, self.counter, self.counter * 200)), item(t, data)])
        self.sent_frames += 1

    def format(self, record):
        self.send([item(FORMAT, record)])

    def stream(self, frames, pace=0.02, forever=False):
        """Sends the frames at `pace` seconds apart, over and over when
        `forever` (until the viewer leaves)."""
        while True:
            for data, key in frames:
                self.frame(data, key)
                if pace:
                    time.sleep(pace)
            if not forever:
                return

    def close(self):
        try:
            self.listener.close()
            if hasattr(self, "conn"):
                self.conn.close()
        except OSError:
            pass


class ViewerCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kv.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.phone = os.path.join(self.dir, "phone")
        os.makedirs(self.phone)
        shutil.copy(os.path.join(LANG, "English.dll"), self.phone)

    def probe(self, *args, timeout=240, vga=False, check=True):
        env = dict(os.environ, KIV_ROOT=self.phone, PVPROBE_PASSWORD=getattr(self, "password", ""))
        env.pop("KIV_TIME_SCALE", None)
        cmd = [PVPROBE] + [str(a) for a in args] + (["--vga"] if vga else [])
        r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)
        for bad in ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"):
            self.assertNotIn(bad, r.stderr)
        if check:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def statuses(self, out):
        return [line[len("status "):] for line in out.splitlines() if line.startswith("status ")]

    def login(self, port, channel=0, password="x"):
        """pvprobe's login options (the password travels in its environment)."""
        self.password = password
        return ["--host", "127.0.0.1", "--port", port, "--user", "admin", "--channel", channel]

    def video_rect(self, out):
        m = re.search(r"^video (\d+) (\d+) (\d+) (\d+)$", out, re.M)
        self.assertIsNotNone(m, out)
        return tuple(int(v) for v in m.groups())

    def summary(self, out):
        m = re.search(r"^pictures (\d+) dropped (\d+) overflows (\d+) queue-peak (\d+) memory-peak-kb (-?\d+)$",
                      out, re.M)
        self.assertIsNotNone(m, out)
        return dict(zip(("pictures", "dropped", "overflows", "queue_peak", "memory_kb"), map(int, m.groups())))

    def window_colour(self, png, rect):
        """Mean colour of the picture in a PNG's video window, the moving
        strip along its bottom left out."""
        w, h, rows = read_png(png)
        x0, y0, x1, y1 = rect
        return average(rows, x0 + 2, y0 + 2, x1 - 2, y0 + (y1 - y0) * 260 // 288)


# Colours of the played streams, as ffmpeg's colour source gives them.
RED, BLUE, GREEN = "0xC02020", "0x2040C0", "0x20A040"


class PlayedCase(ViewerCase):
    """Streams of plain colours and a recorder played by the test."""

    @classmethod
    def setUpClass(cls):
        cls.streams = tempfile.mkdtemp(prefix="kv.")
        cls.red = encode(cls.streams, "red", RED, "352x288", 10)
        cls.blue = encode(cls.streams, "blue", BLUE, "352x288", 20)
        cls.green = encode(cls.streams, "green", GREEN, "176x144", 20)
        cls.reference = {}
        for name in ("red", "blue", "green"):
            png = os.path.join(cls.streams, name + ".png")
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", os.path.join(cls.streams, name + ".h264"),
                            "-frames:v", "1", "-pix_fmt", "rgb24", png], check=True, timeout=60)
            w, h, rows = read_png(png)
            cls.reference[name] = average(rows, w // 2, h * 3 // 4, w, h)  # clear of the moving box

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.streams, True)

    def played(self, script, fmt=True):
        rec = PlayedRecorder(script, fmt)
        self.addCleanup(rec.close)
        return rec

    def assertShows(self, png, rect, name):
        w, h, rows = read_png(png)
        x0, y0, x1, y1 = rect
        got = average(rows, (x0 + x1) // 2, y0 + (y1 - y0) * 3 // 4, x1 - 2, y1 - 2)
        self.assertTrue(close_colours(got, self.reference[name], 12), "%s: %r against %r" % (name, got,
                                                                                            self.reference[name]))



class PlayedRecorderTest(PlayedCase):
    """Faults a recorder should not send: the picture recovers and the
    sanitizers stay quiet."""

    def test_damaged_frames_cost_only_their_pictures(self):
        junk = bytes((i * 37 + 11) & 255 for i in range(1500))

        def script(r):
            r.stream(self.red)
            key = self.blue[0][0]
            r.frame(key[:len(key) // 3], True)  # a key frame cut short
            r.frame(junk, True)
            r.frame(junk, False)
            r.frame(b"\x00\x00\x00\x01" + junk, False)
            r.frame(b"\x00", True)
            r.stream(self.blue, forever=True)

        rec = self.played(script)
        shot = os.path.join(self.dir, "damaged.png")
        r = self.probe(*self.login(rec.port), "--pictures", 25, "--screenshot", shot)
        self.assertShows(shot, self.video_rect(r.stdout), "blue")
        self.assertIsNone(rec.error)

    def test_a_stream_of_another_size_than_its_format(self):
        def script(r):
            r.stream(self.green, forever=True)  # 176 x 144 under a 352 x 288 record

        rec = self.played(script)
        shot = os.path.join(self.dir, "size.png")
        r = self.probe(*self.login(rec.port), "--screenshot", shot)
        self.assertShows(shot, self.video_rect(r.stdout), "green")
        self.assertEqual(self.statuses(r.stdout)[:3], [CONNECTED, WAITING, " fps=5,size=352x288,bitrate=64kb"])

    def test_odd_formats_still_show_the_picture(self):
        cases = [("0 x 0", format_record(0, 0), " fps=5,size=0x0,bitrate=64kb"),
                 ("65535 wide", format_record(65535, 288), " fps=5,size=65535x288,bitrate=64kb"),
                 ("sync byte set", format_record(352, 288, sync=1), " fps=5,size=352x288,bitrate=64kb")]
        for what, record, text in cases:
            with self.subTest(what):
                def script(r, record=record):
                    r.format(record)
                    r.stream(self.blue, forever=True)

                rec = self.played(script, fmt=False)
                shot = os.path.join(self.dir, "odd.png")
                r = self.probe(*self.login(rec.port), "--screenshot", shot)
                self.assertShows(shot, self.video_rect(r.stdout), "blue")
                self.assertIn(text, self.statuses(r.stdout))

    def test_a_switch_before_the_first_picture_shows_the_new_channel(self):
        # The format comes with the login only (a recorder sends none after
        # a switch): the switch keeps it for the decoder yet to open.
        def script(r):
            head = r.read(r.conn, 8)  # the channel request
            r.read(r.conn, struct.unpack(">I", head[:4])[0] - 4)
            r.send([item(CHANNEL_ANSWER, struct.pack("<HBB", 1, 2, 0))])
            r.stream(self.blue, forever=True)

        rec = self.played(script)
        shot = os.path.join(self.dir, "switched.png")
        r = self.probe(*self.login(rec.port), "--switch", 2, "--screenshot", shot, timeout=120)
        self.assertShows(shot, self.video_rect(r.stdout), "blue")
        self.assertIsNone(rec.error)

    def test_frames_without_a_format_are_dropped(self):
        def script(r):
            r.stream(self.blue)
            r.close()

        rec = self.played(script, fmt=False)
        r = self.probe(*self.login(rec.port), "--wait-end")
        s = self.summary(r.stdout)
        self.assertEqual((s["pictures"], s["dropped"]), (0, len(self.blue)))
        self.assertEqual(self.statuses(r.stdout), [CONNECTED, WAITING, ENDED])



class PlayedFloodTest(PlayedCase):
    def test_a_flood_faster_than_decoding_keeps_memory_bounded_and_the_picture_recovers(self):
        big = [(f, k) for f, k in encode(self.streams, "big", "0x808080", "704x576", 60, gop=30)]
        big = [(f + os.urandom(20000)[:max(0, 30000 - len(f))], k) if not k else (f, k) for f, k in big]
        big = [(f, k) for f, k in big if len(f) < 65000]
        sent = []

        def script(r):
            r.format(format_record(704, 576))
            total = 0
            while total < 150 * 1024 * 1024:
                for f, k in big:
                    r.frame(f, k)
                    total += len(f)
            sent.append(total)
            r.format(format_record(352, 288))
            r.stream(self.blue, pace=0.05)
            r.close()

        rec = self.played(script, fmt=False)
        env_opts = os.environ.get("ASAN_OPTIONS", "")
        os.environ["ASAN_OPTIONS"] = (env_opts + ":" if env_opts else "") + "quarantine_size_mb=16"
        self.addCleanup(os.environ.__setitem__, "ASAN_OPTIONS", env_opts)
        shot = os.path.join(self.dir, "flood.png")
        r = self.probe(*self.login(rec.port), "--wait-end", "--screenshot", shot, timeout=600)
        s = self.summary(r.stdout)
        self.assertTrue(sent and sent[0] >= 150 * 1024 * 1024)
        self.assertGreater(s["overflows"], 0)
        self.assertLessEqual(s["queue_peak"], 1 << 20)
        self.assertLess(s["memory_kb"], 120 * 1024, r.stdout)  # far below the 150 MB sent
        self.assertShows(shot, self.video_rect(r.stdout), "blue")


class LiveCase(MobileCase, ViewerCase):
    """pvprobe against the recorder's mobile port."""

    def setUp(self):
        MobileCase.setUp(self)
        ViewerCase.setUp(self)

    def reference(self, channel):
        """Mean colour of channel `channel`'s test card as ffmpeg decodes the
        recorder's own stream of it (the moving strip left out)."""
        c = MobileClient(self.mobile_port)
        self.addCleanup(c.close)
        c.login("admin", ADMIN_PW, channel)
        frames = c.frames(6)
        h264 = os.path.join(self.dir, "ch%d.h264" % channel)
        png = os.path.join(self.dir, "ch%d.png" % channel)
        with open(h264, "wb") as f:
            for m in frames:
                f.write(m.frame)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", h264, "-pix_fmt", "rgb24", "-update", "1", png],
                       check=True, timeout=60)
        c.close()
        w, h, rows = read_png(png)
        return average(rows, 2, 2, w - 2, h * 260 // 288)



class LiveRecorderTest(LiveCase):
    def test_channel_three_then_six(self):
        three, six = self.reference(3), self.reference(6)
        self.assertFalse(close_colours(three, six, 6), "the channels' tints differ")
        a, b = os.path.join(self.dir, "ch3.shot.png"), os.path.join(self.dir, "ch6.shot.png")
        # (Ten pictures in: the first key frame of a fresh stream at the sub
        # stream's small bit rate is coarse.)
        r = self.probe(*self.login(self.mobile_port, 3, ADMIN_PW), "--pictures", 10, "--screenshot", a, "--switch", 6,
                       "--screenshot", b)
        self.assertEqual(self.statuses(r.stdout)[:3], [CONNECTED, WAITING, " fps=5,size=352x288,bitrate=64kb"])
        self.assertIn("channels=8", r.stdout)
        rect = self.video_rect(r.stdout)
        self.assertEqual(rect, (1, 26 + 54, 239, 26 + 294 - 44))
        w, h, _ = read_png(a)
        self.assertEqual((w, h), (240, 320))
        got3, got6 = self.window_colour(a, rect), self.window_colour(b, rect)
        self.assertTrue(close_colours(got3, three), "channel 3: %r against %r" % (got3, three))
        self.assertTrue(close_colours(got6, six), "channel 6: %r against %r" % (got6, six))

    def test_vga_screen(self):
        six = self.reference(6)
        a = os.path.join(self.dir, "vga.png")
        r = self.probe(*self.login(self.mobile_port, 6, ADMIN_PW), "--pictures", 10, "--screenshot", a, vga=True)
        rect = self.video_rect(r.stdout)
        self.assertEqual(rect, (1, 52 + 108, 479, 52 + 588 - 82))
        w, h, _ = read_png(a)
        self.assertEqual((w, h), (480, 640))
        got = self.window_colour(a, rect)
        self.assertTrue(close_colours(got, six), "VGA: %r against %r" % (got, six))


class LiveFullScreenTest(LiveCase):

    def test_full_screen_and_snapshots(self):
        three = self.reference(3)
        # Full screen: landscape, the picture over the whole screen.
        c = os.path.join(self.dir, "full.png")
        r = self.probe(*self.login(self.mobile_port, 3, ADMIN_PW), "--pictures", 10, "--fullscreen", "--screenshot", c)
        w, h, rows = read_png(c)
        self.assertEqual((w, h), (320, 240))
        full = average(rows, 2, 2, w - 2, h * 260 // 288)
        self.assertTrue(close_colours(full, three), "full screen: %r against %r" % (full, three))

        # Snapshots: 0, 1 and 2 in one run, the next run goes on with 3.
        r = self.probe(*self.login(self.mobile_port, 3, ADMIN_PW), "--snapshot", "--snapshot", "--snapshot")
        self.assertEqual(re.findall(r"^snapshot (\d+) ", r.stdout, re.M), ["0", "1", "2"])
        r = self.probe(*self.login(self.mobile_port, 3, ADMIN_PW), "--snapshot")
        self.assertEqual(re.findall(r"^snapshot (\d+) ", r.stdout, re.M), ["3"])
        bmp = os.path.join(self.phone, "my documents", "image-3.bmp")
        size = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                               bmp], capture_output=True, text=True, timeout=60).stdout.strip()
        self.assertEqual(size, "238,196")


if __name__ == "__main__":
    unittest.main()
