"""The menu's screen driver and input drivers with the real recorder: a demo
program on the menu's window system (kiv_menu_demo) draws into "/dev/fb1"
and the channel overlays through the board's models in its own process and
reads "/tmp/mksvr"; the screenshot, `kiv_board osd` and `kiv_board cursor`
show what it did, and board control's mouse and keys reach it."""

import os
import shutil
import subprocess
import threading
import time
import unittest

from kivtest import BUILD, board, prog, wait_menu_layer
from test_display import DisplayCase, Shot, inner
from test_panel import KEYBOARD, Client

W, H = 1024, 768
# The nine-window layout at start: capture channel c in cell c.
CELLS = [((c % 3) * 342, (c // 3) * 256, 340, 256) for c in range(9)]


class Demo:
    """kiv_menu_demo in the root: commands on its standard input, its lines
    (answers, input events, driver messages) collected."""

    def __init__(self, root):
        self.p = subprocess.Popen([prog("kiv_menu_demo")], env=root.env(), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.lines = []
        self.cond = threading.Condition()
        self.t = threading.Thread(target=self._pump, daemon=True)
        self.t.start()

    def _pump(self):
        for raw in self.p.stdout:
            with self.cond:
                self.lines.append(raw.decode("latin-1").rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, want, count=1, timeout=20):
        """Waits until `count` lines equal `want` (or start with it when it
        ends with '*'); returns the lines."""
        match = (lambda l: l.startswith(want[:-1])) if want.endswith("*") else (lambda l: l == want)
        deadline = time.monotonic() + timeout
        with self.cond:
            while sum(1 for l in self.lines if match(l)) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %r (x%d); the demo said:\n%s" % (want, count, "\n".join(self.lines[-60:])))
                self.cond.wait(min(left, 0.2))
            return list(self.lines)

    def count(self, want):
        with self.cond:
            return sum(1 for l in self.lines if l == want)

    def cmd(self, line, timeout=20):
        word = line.split()[0]
        before = self.count("ok " + word)
        self.p.stdin.write((line + "\n").encode())
        self.p.stdin.flush()
        self.wait_line("ok " + word, count=before + 1, timeout=timeout)

    def stop(self):
        if self.p.poll() is None:
            try:
                self.p.stdin.close()
                self.p.wait(10)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                self.p.kill()
                self.p.wait()
        self.t.join(5)


def glyph_rows(font, text):
    """TEXT in the 8 x 16 character file as rows of '#' and '.'."""
    rows = []
    for r in range(16):
        rows.append("".join(format(font[ord(c) * 16 + r], "08b") for c in text).replace("0", ".").replace("1", "#"))
    return rows


class MenuCase(DisplayCase):
    def boot(self):
        self.rec = self.start()
        wait_menu_layer(self.rec, self.root, timeout=90)
        self.rec.wait_for("wm_switch_win, type = 3, page = 0", timeout=90)
        self.wait_layout("output=vga 1024x768", "live ch7 on")
        # The launcher does not put the glyph files under the root yet.
        shutil.copytree(os.path.join(BUILD, "fonts"), self.root.path("/fonts"))
        self.demo = Demo(self.root)
        self.addCleanup(self.demo.stop)
        self.demo.wait_line("demo ready %dx%d" % (W, H), timeout=60)

    def ok(self, *args):
        rc, out = board(self.root, *args)
        self.assertEqual(rc, 0, out)
        return out


class ScreenTest(MenuCase):
    @staticmethod
    def lit(shot, font, text, window, px, py):
        """The share of TEXT's set glyph pixels, placed at (px, py) of a 352
        x 288 picture scaled into `window`, that show the overlay's colour 0
        (224, 128, 128)."""
        x, y, w, h = window
        lit = total = 0
        for r, row in enumerate(glyph_rows(font, text)):
            for c, bit in enumerate(row):
                if bit == "#":
                    sx, sy = x + (px + c) * w // 352, y + (py + r) * h // 288
                    i = (sy * shot.w + sx) * 3
                    lit += all(v >= 235 for v in shot.raw[i:i + 3])
                    total += 1
        return lit / total

    def test_fills_a_hole_and_sets_up_the_channel_overlays(self):
        self.boot()
        # White everywhere but a hole of index 8 in channel 2's window.
        x, y = CELLS[2][:2]
        hole = (x + 60, y + 50, 200, 150)
        self.demo.cmd("fill 0 0 %d %d 5" % (W, H))
        self.demo.cmd("fill %d %d %d %d 8" % hole)
        shot = Shot(self.root)
        for rect in ((0, 0, 64, 64), inner(CELLS[4]), (700, 600, 100, 100)):
            self.assertTrue(all(v > 245 for v in shot.mean(*rect)), "%r is not white: %r" % (rect, shot.mean(*rect)))
        self.shows_camera(shot, inner(hole), 2, "(through the hole)")
        # The whole window shows the video again; a title the camera's card
        # lacks and a time go into channel 2's overlay.
        self.demo.cmd("clearfills")
        before = Shot(self.root, "before.png")
        self.demo.cmd("lines 560")
        self.demo.cmd("overlay 2 400 400 100 100 1")  # half coordinates on a 352 x 288 picture
        self.demo.cmd("title 2 ZONE B7")
        self.demo.cmd("time 2 2024-05-01 12:00:00")
        out = self.ok("osd", "2")
        lines = out.splitlines()
        self.assertIn("window0 on x=%d y=%d cells=7 first=0" % (50 * 10000 // 352, 50 * 10000 // 288), out)
        # The time is 152 pixels: it moves left to 348 - 152 = 196.
        self.assertIn('window1 on x=%d y=%d cells=19 first=7 text="2024-05-01 12:00:00"'
                      % (196 * 10000 // 352, 200 * 10000 // 288), out)
        with open(self.root.path("/fonts/asc16"), "rb") as f:
            font = f.read()
        self.assertEqual([l.strip() for l in lines[-16:]], glyph_rows(font, "ZONE B7"))
        # The overlay is the record overlay: it goes into the encoded
        # pictures (test_osd_pictures), while the monitor's window keeps
        # showing the camera's picture without it (352 x 288 scaled into
        # 340 x 256: no glyph lit where it would stand).
        shot = Shot(self.root, "titled.png")
        for text, px, py in (("ZONE B7", 50, 50), ("2024-05-01 12:00:00", 196, 200)):
            self.assertLess(self.lit(shot, font, text, CELLS[2], px, py), 0.3, text)
            self.assertLess(self.lit(before, font, text, CELLS[2], px, py), 0.3, text)
        self.shows_camera(shot, inner(CELLS[2]), 2, "(titled)")
        # The next second rewrites the text only; a clear switches both off.
        self.demo.cmd("time 2 2024-05-01 12:00:01")
        self.assertIn('text="2024-05-01 12:00:01"', self.ok("osd", "2"))
        self.demo.cmd("clear 2")
        out = self.ok("osd", "2")
        self.assertIn("window0 off", out)
        self.assertIn("window1 off", out)
        # The other devices were set up and are off.
        self.assertIn("window0 off", self.ok("osd", "5"))
        self.assertIn("glyphs=18", self.ok("osd", "5"))


class InputTest(MenuCase):
    def test_mouse_moves_the_cursor_and_keys_arrive_mapped(self):
        self.boot()
        self.rec.wait_for("echo kbd msg")
        # The pointer starts in the middle; board control's moves are
        # accelerated (threshold 5, scale 3) and the cursor follows.
        self.ok("mouse", "1", "0")
        self.demo.wait_line("move 513 384")
        self.assertIn("cursor defined=1 enable=1 x=513 y=384", self.ok("cursor"))
        self.ok("mouse", "10", "0")
        self.demo.wait_line("move 533 384")
        self.ok("mouse", "-3", "0")
        self.demo.wait_line("move 530 384")
        self.assertIn("x=530 y=384", self.ok("cursor"))
        # Never off the screen.
        self.ok("mouse", "-4096", "0")
        self.demo.wait_line("move 0 384")
        # Board control sends 200 as two packets, 127 and 73: 371 + 209.
        self.ok("mouse", "200", "0")
        self.demo.wait_line("move 371 384")
        self.demo.wait_line("move 580 384")
        self.assertIn("x=580 y=384", self.ok("cursor"))
        shot = Shot(self.root, "plain.png")
        with_cursor = Shot(self.root, "cursor.png", cursor=True)
        # The arrow: its edge black at the tip, its fill white inside.
        at = lambda s, px, py: tuple(s.raw[(py * s.w + px) * 3:(py * s.w + px) * 3 + 3])
        self.assertEqual(at(with_cursor, 580, 384), (0, 0, 0))
        self.assertEqual(at(with_cursor, 582, 386), (255, 255, 255))
        self.assertNotEqual(at(shot, 582, 386), (255, 255, 255))
        self.ok("mouse", "4096", "4096")
        self.demo.wait_line("move 1023 767")
        self.assertIn("x=1023 y=767", self.ok("cursor"))
        # Keys: mapped to virtual keys, lParam the panel key.
        self.ok("key", "0xF8", "0x1C", "press")
        self.demo.wait_line("keydown vk=0x71 key=0xf81c")
        self.ok("key", "0xF8", "0x16", "press")
        self.demo.wait_line("keydown vk=0x03 key=0xf816")
        self.ok("key", "0xF8", "0x47", "tap")
        self.demo.wait_line("keydown vk=0x03 key=0xf847")
        self.demo.wait_line("keyup vk=0x03 key=0xf847")
        self.ok("key", "0x00", "0x41", "press")
        lines = self.demo.wait_line("char vk=0x41")
        self.assertEqual([l for l in lines if l.startswith("char")], ["char vk=0x41"])  # panel keys never
        # A second keyboard client replaces the demo's; the demo connects
        # again, replaces it in turn and gets keys.
        other = Client(self.root, "/tmp/kx", KEYBOARD)
        self.addCleanup(other.close)
        self.demo.wait_line("open kbd successful", count=2)
        self.assertTrue(other.closed(10))
        self.rec.wait_for("echo kbd msg", count=3)
        self.ok("key", "0x00", "0x42", "press")
        self.demo.wait_line("keydown vk=0x42 key=0x0042")
        # A key that goes out in part: the service shuts the demo's link
        # down; the half is dropped, the demo connects again.
        self.ok("fault", "/tmp/mksvr", "write", "SHORT")
        self.ok("key", "0x00", "0x43", "press")
        self.demo.wait_line("open kbd successful", count=3)
        self.rec.wait_for("echo kbd msg", count=4)
        self.ok("key", "0x00", "0x44", "press")
        lines = self.demo.wait_line("keydown vk=0x44 key=0x0044")
        self.assertFalse([l for l in lines if "0x43" in l], lines[-20:])


if __name__ == "__main__":
    unittest.main()
