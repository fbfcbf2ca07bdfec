"""The channels' title and time in their pictures, as the capture chip puts
them there: the real menu program writes them into the overlay devices,
and every encoded picture of the channel carries them, a recording
(kiftool video, decoded by ffmpeg), its RTSP stream and the phone's picture
(pvprobe --screenshot), at the place `kiv_board osd N` gives, with the
time's digits running, while the monitor's live windows show the camera's
picture without them (the menu's own title label and clock over it); a channel renamed by a PC client shows its new title in the next
recorded pictures; a PC client's record overlay bitmap (0x3001e) shows in
the main stream until its op 8. A recording played on the monitor shows
the title and time of the moment it was recorded, not the live ones.

H.264 is lossy: a glyph pixel counts as shown when it is bright (the
glyphs' colour is near white) and an edge pixel when it is dark, and a
text is read cell by cell as the clock character whose pattern fits best."""

import calendar
import os
import re
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from kivtest import BUILD, Menu, RecorderCase, board, prog, read_png_rgb, wait_menu_layer, wait_until
from netclient import START, STOP, SET, cmd, free_port, pc_login
from rtsptest import Client as Rtsp, h264_of
from screencheck import KEY, read_fb
from test_display import Shot
from test_playback import PlaybackCase

ADMIN_PW = "480721"
PIC_W, PIC_H = 352, 288  # the channels' main (and sub) pictures: CIF
CLOCK_CHARS = " -0123456789:APM"
CHN_NAME_ALL, REC_OSD_BITMAP, HEARTBEAT = 0x1001B, 0x3001E, 0x2001C
LANG = os.path.join(os.path.dirname(__file__), "..", "..", "viewer", "lang")


def font():
    with open(os.path.join(BUILD, "fonts", "asc16"), "rb") as f:
        return f.read()


def osd(root, dev):
    """`kiv_board osd DEV`: its windows by number and the title's glyph
    rows ('#' set; the time's rows come first, the title's are the last 16)."""
    rc, out = board(root, "osd", dev)
    assert rc == 0, out
    wins = {}
    for m in re.finditer(r'window(\d) (on|off)(?: not-set-up)? x=(\d+) y=(\d+) cells=(\d+) first=(\d+) text="(.*)"',
                         out):
        wins[int(m.group(1))] = dict(on=m.group(2) == "on", x=int(m.group(3)), y=int(m.group(4)),
                                     cells=int(m.group(5)), text=m.group(7))
    rows = [l.strip() for l in out.splitlines() if re.fullmatch(r"\s+[#.]+", l)][-16:]
    return wins, rows


def place(win):
    """A window's top-left pixel in the channel's picture."""
    return (win["x"] * PIC_W + 5000) // 10000, (win["y"] * PIC_H + 5000) // 10000


class Gray:
    """A decoded picture's luma, by the channel picture's pixel."""

    def __init__(self, data, w=PIC_W, h=PIC_H):
        self.data, self.w, self.h = data, w, h

    def luma(self, x, y):
        return self.data[y * self.w + x]


class Scaled:
    """The channel's picture scaled into a rectangle of RGB rows (a
    screenshot): the luma at the middle of each picture pixel."""

    def __init__(self, rows, rect):
        self.rows, self.rect = rows, rect

    def luma(self, x, y):
        x0, y0, w, h = self.rect
        sx, sy = x0 + int((x + 0.5) * w / PIC_W), y0 + int((y + 0.5) * h / PIC_H)
        r, g, b = self.rows[sy][3 * sx:3 * sx + 3]
        return 0.299 * r + 0.587 * g + 0.114 * b


def title_shown(pic, win, rows):
    """The shares of the title's glyph pixels that are bright and of their
    edge pixels (right of and below a glyph pixel) that are dark."""
    px, py = place(win)
    on, edge = [], []
    for r, row in enumerate(rows):
        for c, bit in enumerate(row):
            if bit == "#":
                on.append(pic.luma(px + c, py + r))
            elif (c > 0 and row[c - 1] == "#") or (r > 0 and rows[r - 1][c] == "#"):
                edge.append(pic.luma(px + c, py + r))
    return sum(v >= 150 for v in on) / len(on), sum(v <= 100 for v in edge) / len(edge)


def read_text(pic, win, font_bytes, chars=CLOCK_CHARS):
    """The window's characters, each the one of `chars` whose glyph fits
    its cell best."""
    px, py = place(win)
    cells = [[pic.luma(px + 8 * k + c, py + r) for r in range(16) for c in range(8)] for k in range(win["cells"])]
    flat = [v for cell in cells for v in cell]
    mid = (max(flat) + min(flat)) / 2
    out = ""
    for cell in cells:
        def score(ch):
            g = font_bytes[ord(ch) * 16:ord(ch) * 16 + 16]
            return sum((v - mid) * (1 if g[i // 8] & (0x80 >> (i % 8)) else -1) for i, v in enumerate(cell))
        out += max(chars, key=score)
    return out


def seconds_of(text):
    m = re.search(r"(\d\d):(\d\d):(\d\d)", text)
    return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)) if m else None


def decode_gray(h264, last=None):
    """Luma pictures of a raw H.264 stream (the last `last` of them)."""
    vf = ["-vf", "select=gte(n\\,%d)" % last[0], "-vsync", "0"] if last else []
    r = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", h264] + vf +
                       ["-f", "rawvideo", "-pix_fmt", "gray", "-"], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    n = PIC_W * PIC_H
    return [Gray(r.stdout[i:i + n]) for i in range(0, len(r.stdout) - n + 1, n)]


class OsdPicturesTest(RecorderCase):
    def setUp(self):
        super().setUp()
        self.port, self.mobile_port = free_port(), free_port()
        for args in (["ports", self.port, self.mobile_port], ["rec-mode", 2, 2, 0, 0, 0, 0, 0, 0]):
            subprocess.run([prog("kiv_cfg")] + [str(a) for a in args], env=self.root.env(), check=True,
                           capture_output=True, timeout=30)
        self.rec = self.start(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1)
        wait_menu_layer(self.rec, self.root)
        self.ui = Menu(self.root)  # observed only
        self.addCleanup(self.ui.close)
        # Ready: the main window shown and the recorder's pushes taken (the
        # overlay map among them: channel c's windows on device dev[c]).
        t = self.ui.wait_tree("the main window shown and the pushes", lambda t: self.ui.window(t, "KIVWIN")["visible"]
                              and t["link"]["tags"].get("0x3000b") == 8 and t["live"]["osd_dc"] and t)
        self.dev = t["dispatch"]["osd_win_dev"]
        self.font = font()
        self.tmp = tempfile.mkdtemp(prefix="kv.o.", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def shown(self, ch):
        """Channel ch's device once both its windows are on: (windows, title rows)."""
        def both():
            wins, rows = osd(self.root, self.dev[ch])
            return wins.get(0, {}).get("on") and wins.get(1, {}).get("on") and rows and (wins, rows)
        return wait_until("channel %d's title and time" % ch, both, timeout=60)

    def recording(self, ch):
        """The path of the channel's newest recording."""
        def newest():
            files = []
            for n in (2, 3, 4):
                d = self.root.path("/board/disks/sda/part%d" % n)
                if os.path.isdir(d):
                    files += [os.path.join(d, f) for f in os.listdir(d) if re.fullmatch(r"%02d\d{14}\.kif" % ch, f)]
            return max(files, key=os.path.basename) if files else None
        return wait_until("channel %d's recording" % ch, newest, timeout=60)

    def recorded(self, ch, more_than=0, last=50):
        """(frames, pictures): the channel's recording once it holds more
        than `more_than` frames and `last` more, its last `last` pictures."""
        h264 = os.path.join(self.tmp, "ch%d.h264" % ch)

        def count():
            r = subprocess.run([prog("kiftool"), "video", self.recording(ch), h264], capture_output=True, text=True,
                               timeout=120)
            m = re.search(r"video: (\d+) frames", r.stdout)
            return m and int(m.group(1)) >= more_than + last and int(m.group(1))
        n = wait_until("%d more frames of channel %d's recording" % (last, ch), count, timeout=90)
        pics = decode_gray(h264, last=(n - last,))
        self.assertGreaterEqual(len(pics), last - 5)
        return n, pics

    def assert_title(self, pic, wins, rows, what):
        lit, dark = title_shown(pic, wins[0], rows)
        self.assertGreaterEqual(lit, 0.8, "%s: %.2f of the title's glyph pixels are bright" % (what, lit))
        self.assertGreaterEqual(dark, 0.7, "%s: %.2f of their edge pixels are dark" % (what, dark))

    def assert_time_runs(self, pics, wins, what, step=5):
        """The time window read every `step`th picture (several a second): a
        time of day that goes on by one second at each change, changing at
        least twice."""
        texts = [read_text(p, wins[1], self.font) for p in pics[::step]]
        changes = [t for i, t in enumerate(texts) if i == 0 or t != texts[i - 1]]
        secs = [seconds_of(t) for t in changes]
        self.assertTrue(all(s is not None for s in secs), "%s: the time reads %r" % (what, changes))
        self.assertGreaterEqual(len(secs), 3, "%s: the time stands: %r" % (what, changes))
        self.assertEqual([b - a for a, b in zip(secs, secs[1:])], [1] * (len(secs) - 1), "%s: %r" % (what, changes))

    def glyph_pixels(self, wins, rows):
        """The picture pixels of a device's title glyphs and of its time's
        date (the part that stays while the test runs)."""
        px, py = place(wins[0])
        out = [(px + c, py + r) for r, row in enumerate(rows) for c, bit in enumerate(row) if bit == "#"]
        tx, ty = place(wins[1])
        for k, ch in enumerate(wins[1]["text"][:10]):
            g = self.font[ord(ch) * 16:ord(ch) * 16 + 16]
            out += [(tx + 8 * k + c, ty + r) for r in range(16) for c in range(8) if g[r] & (0x80 >> c)]
        return out

    def assert_live_view_without_the_record_overlay(self):
        """The nine-window live view: where the video shows through
        "/dev/fb1", no cell shows its device's title or date (their glyph
        pixels are as dark as the camera's picture there, not the glyphs'
        near white); the menu's title label is drawn over each cell."""
        with open(self.root.path("/board/screen/display")) as f:
            cells = {int(p[1]): tuple(int(v) for v in p[2:6]) for p in (l.split() for l in f) if p[:1] == ["live"]}
        self.assertEqual(sorted(cells), list(range(8)))
        devices = {ch: self.shown(ch) for ch in range(8)}
        shot = Shot(self.root, "live.png")
        fb = read_fb(self.root)
        rows = [shot.raw[y * shot.w * 3:(y + 1) * shot.w * 3] for y in range(shot.h)]
        for ch, rect in cells.items():
            x0, y0, w, h = rect
            pic = Scaled(rows, rect)
            seen = []
            for x, y in self.glyph_pixels(*devices[ch]):
                sx, sy = x0 + int((x + 0.5) * w / PIC_W), y0 + int((y + 0.5) * h / PIC_H)
                if fb.px(sx, sy) == KEY:
                    seen.append(pic.luma(x, y))
            self.assertGreater(len(seen), 100, "channel %d: the video shows where the overlay would" % ch)
            bright = sum(v >= 150 for v in seen) / len(seen)
            self.assertLess(bright, 0.1, "channel %d: %.2f of the overlay's glyph pixels are bright" % (ch, bright))
            label = [fb.px(x, y) != KEY for y in range(y0 + 10, y0 + 26) for x in range(x0 + 12, x0 + 52)]
            self.assertGreater(sum(label), 20, "channel %d: the menu's title label" % ch)

    def test_recordings_streams_and_the_phone_carry_title_and_time(self):
        self.assert_live_view_without_the_record_overlay()
        for ch in (0, 1):
            wins, rows = self.shown(ch)
            self.assertEqual(wins[1]["cells"], len(wins[1]["text"]))
            _, pics = self.recorded(ch, last=100)
            self.assert_title(pics[-1], wins, rows, "channel %d's recording" % ch)
            self.assert_time_runs(pics, wins, "channel %d's recording" % ch)

        # Channel 0's RTSP stream (its sub stream, 3 pictures a second here).
        wins, rows = self.shown(0)
        with open(self.root.path("/board/rtsp.port")) as f:
            rtsp_port = int(f.read())
        c = Rtsp(rtsp_port)
        self.addCleanup(c.close)
        self.assertEqual(c.play_channel(1).status, 200)
        c.pump_until(lambda: sum(p.marker for p in c.rtp()) >= 20, timeout=60, what="20 pictures")
        path = os.path.join(self.tmp, "rtsp.h264")
        with open(path, "wb") as f:
            f.write(h264_of(c.rtp()))
        c.close()
        # (The first pictures after the key frame a fresh stream starts with
        # are coarse at the sub stream's small bit rate.)
        pics = decode_gray(path)[5:]
        self.assert_title(pics[-1], wins, rows, "the RTSP stream")
        self.assert_time_runs(pics, wins, "the RTSP stream", step=1)

        # The phone's picture of channel 0 (its sub stream), full screen.
        phone = os.path.join(self.tmp, "phone")
        os.makedirs(phone)
        shutil.copy(os.path.join(LANG, "English.dll"), phone)
        shot = os.path.join(self.tmp, "phone.png")
        env = dict(os.environ, KIV_ROOT=phone, PVPROBE_PASSWORD=ADMIN_PW)
        r = subprocess.run([prog("pvprobe"), "--host", "127.0.0.1", "--port", str(self.mobile_port), "--user", "admin",
                            "--channel", "0", "--vga", "--pictures", "25", "--fullscreen", "--screenshot", shot],
                           env=env, capture_output=True, text=True, timeout=240)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        w, h, rgb = read_png_rgb(shot)
        self.assert_title(Scaled(rgb, (0, 0, w, h)), wins, rows, "the phone's picture")

        # Channel 0 renamed by a PC client: its next recorded pictures carry
        # the new title.
        pc, _ = pc_login(self.port, "admin", ADMIN_PW)
        self.addCleanup(pc.close)
        names = b"".join(("CH %02d" % (c + 1)).encode().ljust(16, b"\0") for c in range(8))
        names = b"GATE 7".ljust(16, b"\0") + names[16:]
        self.assertEqual(pc.ask(CHN_NAME_ALL, SET, names)["ret"], 0)
        renamed = wait_until("the new title", lambda: (lambda w, r: r != rows and w[0]["on"] and (w, r))(
            *osd(self.root, self.dev[0])), timeout=30)
        n, _ = self.recorded(0, last=1)
        _, pics = self.recorded(0, more_than=n, last=25)
        self.assert_title(pics[-1], renamed[0], renamed[1], "the recording after the rename")
        self.assertLess(title_shown(pics[-1], wins[0], rows)[0], 0.8, "the old title is gone")

        # A PC client's record overlay: a 32 x 16 bitmap of 4 x 4 blocks,
        # bright and see-through by turns, at (296, 200) of channel 0's main
        # stream; gone after op 8.
        x0, y0, bw, bh = 296, 200, 32, 16
        bitmap = bytes(235 if (x // 4 + y // 4) % 2 == 0 else 0 for y in range(bh) for x in range(bw))

        def blocks(pic):
            lit = [pic.luma(x0 + x, y0 + y) for y in range(bh) for x in range(bw) if (x // 4 + y // 4) % 2 == 0]
            return sum(lit) / len(lit)
        n, pics = self.recorded(0, last=1)
        self.assertLess(blocks(pics[-1]), 190, "nothing there before")
        # A session of its own: the looks at the recordings above can take
        # longer than a session lives without a heartbeat on a busy machine.
        pc, _ = pc_login(self.port, "admin", ADMIN_PW)
        self.addCleanup(pc.close)
        pc.send(cmd(REC_OSD_BITMAP, START, channel=0, body=struct.pack("<IIII", x0, y0, bw, bh) + bitmap))
        self.assertTrue(pc.none(0.5, tag=REC_OSD_BITMAP), "no answer to the bitmap")
        wait_until("the record overlay", lambda: " rec-osd" in re.search(r"ch0 main.*", board(self.root, "encoder")[1])
                   .group(0), timeout=30)
        self.assertEqual(pc.ask(HEARTBEAT, START)["ret"], 0)  # the session still there
        n, pics = self.recorded(0, more_than=n, last=25)
        self.assertGreater(blocks(pics[-1]), 210, "the bitmap's bright blocks")
        see_through = [pics[-1].luma(x0 + x, y0 + y) for y in range(bh) for x in range(bw) if (x // 4 + y // 4) % 2]
        self.assertLess(sum(see_through) / len(see_through), 200, "its see-through blocks")
        # The look above can outlast a session without a heartbeat on a busy
        # machine: the overlay is taken off from a session of its own.
        pc, _ = pc_login(self.port, "admin", ADMIN_PW)
        self.addCleanup(pc.close)
        pc.send(cmd(REC_OSD_BITMAP, STOP, channel=0))
        wait_until("the record overlay off", lambda: " rec-osd" not in re.search(
            r"ch0 main.*", board(self.root, "encoder")[1]).group(0), timeout=30)
        _, pics = self.recorded(0, more_than=n, last=25)
        self.assertLess(blocks(pics[-1]), 190, "the bitmap gone")
        self.assert_title(pics[-1], renamed[0], renamed[1], "the title stays")


def overlay_file(font_bytes, title, time_text):
    """An overlay device's state as the menu program leaves it: the title in
    cells 'a'... at the default place of a CIF channel, the time after it."""
    b = bytearray(4448)
    b[0:8] = b"KIVFOSD1"
    n = len(title)
    struct.pack_into("<BBHHHH", b, 16, 1, 1, 8 * 10000 // 352, 18 * 10000 // 288, n, 0)
    struct.pack_into("<BBHHHH", b, 32, 1, 1, 160 * 10000 // 352, 18 * 10000 // 288, len(time_text), n)
    struct.pack_into("<BBBBBBBB", b, 48, 1, 224, 128, 128, 1, 16, 128, 128)
    glyphs = {ord("a") + k: font_bytes[ord(c) * 16:ord(c) * 16 + 16] for k, c in enumerate(title)}
    glyphs.update({ord(c): font_bytes[ord(c) * 16:ord(c) * 16 + 16] for c in time_text})
    for code, g in glyphs.items():
        b[64 + code // 8] |= 1 << (code % 8)
        b[352 + code * 16:352 + code * 16 + 16] = g
    cells = bytes(ord("a") + k for k in range(n)) + time_text.encode()
    b[96:96 + len(cells)] = cells
    return bytes(b)


class RecordedOverlayPlaybackTest(PlaybackCase):
    """The overlay device of channel 2 is written here as the menu program
    would: a title and the time of day, every second."""

    FILE_SECONDS = 8

    def write_overlay(self):
        f = font()
        path = self.root.path("/board/screen/fosd2")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        while not self.stop_writing.is_set():
            now = time.time()
            data = overlay_file(f, self.title, time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(now)))
            with open(path + ".t", "wb") as out:
                out.write(data)
            os.replace(path + ".t", path)
            self.stop_writing.wait(1.0 - now % 1.0 + 0.01)

    def test_a_played_recording_shows_its_own_title_and_time(self):
        self.title = "YARD"
        self.stop_writing = threading.Event()
        writer = threading.Thread(target=self.write_overlay, daemon=True)
        self.play_boot()
        writer.start()
        self.addCleanup(lambda: (self.stop_writing.set(), writer.join(10)))
        wait_until("the overlay in channel 2's pictures",
                   lambda: re.search(r"ch2 main .* osd", board(self.root, "encoder")[1]), timeout=30)
        self.set_global(0, 1)
        self.set_modes([0, 0, 2, 0, 0, 0, 0, 0])
        self.finished(2, 2, timeout=120)
        self.set_modes([0] * 8)
        wait_until("the recordings to close", self.closed, timeout=60)
        # From now on the live overlay has another title.
        self.title = "LIVE"
        slot = self.search(2)[-1]
        _sid, _size, start, end = slot[:4]
        self.assertGreaterEqual(end - start, 4)
        time.sleep(max(0.0, end + 3 - time.time()))  # the live time well past the recording
        self.to_playback()
        self.assertEqual(self.play(slot, 2)["ret"], 0)
        wait_until("decoded pictures", lambda: self.decoded(2) > 25, timeout=30)
        m = re.search(r"dec slot2 \S+ visible x=(\d+) y=(\d+) w=(\d+) h=(\d+)", self.layout())
        rect = tuple(int(v) for v in m.groups())
        f = font()
        title = {"on": True, "x": 8 * 10000 // 352, "y": 18 * 10000 // 288, "cells": 4}
        clock = {"on": True, "x": 160 * 10000 // 352, "y": 18 * 10000 // 288, "cells": 19}
        shot = Shot(self.root)
        pic = Scaled([shot.raw[y * shot.w * 3:(y + 1) * shot.w * 3] for y in range(shot.h)], rect)
        now = time.time()
        shown = read_text(pic, title, f, "LIVEYARD")
        self.assertEqual(shown, "YARD", "the recorded title, not the live one")
        played = read_text(pic, clock, f, CLOCK_CHARS)
        self.assertRegex(played, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        t = calendar.timegm(time.strptime(played, "%Y-%m-%d %H:%M:%S"))
        self.assertTrue(start - 1 <= t <= end + 1, "played %s, the recording %d-%d" % (played, start, end))
        self.assertGreater(now - t, 2, "not the live time")


if __name__ == "__main__":
    unittest.main()
