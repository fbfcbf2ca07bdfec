"""The monitor through the real recorder: the multi-window display module's
layouts as the screenshot shows them (kiv_board screenshot, decoded by
ffmpeg), multi-window commands from a module 2 played by the test, the LCD
panel's mode scripts, a cut camera and a colourless one, the menu
program's framebuffer over the video, and the output switches a menu
program played by the test asks of the real network server, output
detection, main, playback and multi-window modules."""

import os
import re
import struct
import subprocess
import unittest

from kivtest import PIP_BLEND, Modules, RecorderCase, board, prog, wait_menu_layer, wait_until
from netclient import GET, REPLY, cmd, login_body, menu_connect
from test_net_server import ADMIN_PW, PUSH_ORDER

MULTIWIN_CMD, START = 0xE0001, 4
WM = struct.Struct("<11I")

# Chroma offsets of each camera's test card (U, V); 0 = none.
TINT = [(-30, -30), (30, -30), (-30, 30), (30, 30), (0, 36), (0, -36), (-20, 10), (20, -10)]


def wm(command, *p):
    p = [x & 0xFFFFFFFF for x in p] + [0] * (10 - len(p))
    return WM.pack(command, *p)


class Shot:
    """A screenshot, decoded by ffmpeg into RGB rows."""

    def __init__(self, root, name="shot.png", cursor=False):
        path = os.path.join(root.dir, name)
        r = subprocess.run([prog("kiv_board"), "--root", root.dir, "screenshot"] + (["--cursor"] if cursor else [])
                           + [path], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=width,height,codec_name", "-of", "csv=p=0", path],
                               capture_output=True, text=True, timeout=60)
        codec, w, h = probe.stdout.strip().split(",")
        assert codec == "png", probe.stdout
        self.w, self.h = int(w), int(h)
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                             capture_output=True, timeout=60).stdout
        assert len(raw) == self.w * self.h * 3
        self.raw = raw

    def mean(self, x, y, w, h):
        """Mean (R, G, B) of a rectangle."""
        s = [0, 0, 0]
        for row in range(y, y + h):
            line = self.raw[(row * self.w + x) * 3:(row * self.w + x + w) * 3]
            for c in range(3):
                s[c] += sum(line[c::3])
        n = w * h
        return tuple(v / n for v in s)

    def uv(self, x, y, w, h):
        r, g, b = self.mean(x, y, w, h)
        return -0.169 * r - 0.331 * g + 0.5 * b, 0.5 * r - 0.419 * g - 0.081 * b


def inner(rect):
    """The middle of a window, away from its edges and the bottom strip."""
    x, y, w, h = rect
    return x + w // 4, y + h // 3, w // 2, h // 3


def overlay_state(x, y, code, glyph, colour):
    """An overlay device's state file (docs/display.md) with window 0 on:
    one cell of `code` at (x, y) in ten-thousandths, its glyph loaded."""
    b = bytearray(4448)
    b[0:8] = b"KIVFOSD1"
    struct.pack_into("<BBHHHH", b, 16, 1, 1, x, y, 1, 0)
    struct.pack_into("<BBBB", b, 48, 1, *colour)
    b[64 + code // 8] |= 1 << (code % 8)
    b[96] = code
    b[352 + code * 16:352 + code * 16 + 16] = bytes(glyph)
    return bytes(b)


class DisplayCase(RecorderCase):
    """`kiv_board display` names capture channels: on the default TW2864
    board live window w shows capture channel 0, 3, 2, 1, 4, 7, 6, 5 (the
    camera w itself)."""

    def shows_camera(self, shot, rect, cam, msg=""):
        """The window shows camera `cam`'s card: lit, with its tint."""
        r, g, b = shot.mean(*inner(rect))
        self.assertGreater(r + g + b, 3 * 40, "window %r is dark %s" % (rect, msg))
        u, v = shot.uv(*inner(rect))
        tu, tv = TINT[cam]
        for got, want, name in ((u, tu, "U"), (v, tv, "V")):
            if want:
                self.assertGreater(got * (1 if want > 0 else -1), 8,
                                   "window %r %s=%.1f, camera %d's tint is %d %s" % (rect, name, got, cam, want, msg))

    def black(self, shot, rect):
        self.assertLess(sum(shot.mean(*rect)), 3, "%r is not black" % (rect,))

    def layout(self):
        rc, out = board(self.root, "display")
        self.assertEqual(rc, 0, out)
        return out

    def wait_layout(self, *needles):
        wait_until("the layout %r" % (needles,), lambda: all(n in self.layout() for n in needles), timeout=30)


class LiveLayoutTest(DisplayCase):
    def test_split_3_at_start_cut_and_colourless_cameras(self):
        sup = self.start(supervised=True)
        sup.wait_for("wm_switch_win, type = 3, page = 0", timeout=90)
        self.wait_layout("output=vga 1024x768", "live ch7 on")
        shot = Shot(self.root)
        self.assertEqual((shot.w, shot.h), (1024, 768))
        cells = [((c % 3) * 342, (c // 3) * 256, 340, 256) for c in range(9)]
        for cam in range(8):
            self.shows_camera(shot, cells[cam], cam)
        self.black(shot, cells[8])
        self.black(shot, (340, 0, 2, 768))  # the gaps between the columns
        self.black(shot, (682, 0, 2, 768))
        # A cut camera shows the chip's blue no-video screen; colour gains
        # of 0 leave a grey picture.
        self.assertEqual(board(self.root, "camera", "4", "cut")[0], 0)
        for reg in (0x04, 0x05):
            self.assertEqual(board(self.root, "i2c", "0x50", hex(reg), "0")[0], 0)
        shot = wait_until("the cut camera", lambda: self._cut_and_grey(cells), timeout=30)
        self.shows_camera(shot, cells[1], 1)

    def _cut_and_grey(self, cells):
        shot = Shot(self.root)
        r, g, b = shot.mean(*inner(cells[4]))
        u, v = shot.uv(*inner(cells[0]))
        return shot if b > 200 and r < 40 and g < 40 and abs(u) < 3 and abs(v) < 3 else None


class CommandsTest(DisplayCase):
    def boot(self, *args):
        self.rec = self.start(*args, KIV_PLAYED_MODULES="2")
        self.rec.wait_for("kiv-pid : multiwin_msg_recv=", timeout=60)
        self.m = Modules(self.root, [2])
        self.addCleanup(self.m.close)
        self.rec.wait_for("wm_switch_win, type = 3, page = 0", timeout=60)

    def cmd(self, command, *p):
        self.m.send(2, 14, MULTIWIN_CMD, START, body=wm(command, *p))

    def test_quad_full_screen_swap_and_saved_map(self):
        self.boot()
        self.cmd(2, 1, 0)  # quad
        self.wait_layout("live ch0 on x=2 y=0 w=510 h=384", "live ch1 on x=514 y=384")
        shot = Shot(self.root)
        quad = [(2 + (c % 2) * 512, (c // 2) * 384, 510, 384) for c in range(4)]
        for cam in range(4):
            self.shows_camera(shot, quad[cam], cam)
        self.cmd(2, 0, 5)  # channel 5 alone
        self.wait_layout("live ch7 on x=2 y=0 w=1022 h=768 src=704x576 one")
        self.shows_camera(Shot(self.root), (2, 0, 1022, 768), 5)
        # Split 2 with windows 0 and 3 swapped, the map saved.
        self.cmd(2, 2, 0)
        self.cmd(3, 0, 3)
        self.cmd(10, 1)
        self.wait_layout("live ch1 on x=2 y=0 w=766 h=576", "live ch0 on x=770 y=384")
        shot = Shot(self.root)
        self.shows_camera(shot, (2, 0, 766, 576), 3, "(large window after the swap)")
        self.shows_camera(shot, (770, 384, 254, 192), 0, "(window 3 after the swap)")
        # Another layout puts the channels back in order; a restore brings the
        # saved map back at the next switch.
        self.cmd(2, 1, 0)
        self.wait_layout("live ch0 on x=2 y=0 w=510")
        self.cmd(10, 0)
        self.cmd(2, 2, 0)
        self.wait_layout("live ch1 on x=2 y=0 w=766 h=576")
        self.shows_camera(Shot(self.root), (2, 0, 766, 576), 3, "(restored map)")
        # Bad commands change nothing.
        before = self.layout()
        self.cmd(2, 9, 0)
        self.cmd(8, 0, 0, 2000, 100)
        self.cmd(3, 40, 1)
        self.m.send(2, 14, MULTIWIN_CMD, START, body=wm(2, 1, 0)[:40])
        self.rec.wait_for("wm_command 3 refused", timeout=15)
        self.assertEqual(self.layout(), before)

    def test_composite_quad_panel_scripts_and_deferred_switch(self):
        self.boot("2864", "2", "cv")
        self.wait_layout("output=cvbs-pal 720x576")
        self.cmd(2, 1, 0)
        self.wait_layout("live ch0 on x=2 y=0 w=358 h=288", "live ch3 on x=362 y=0 w=358 h=288")
        shot = Shot(self.root)
        self.assertEqual((shot.w, shot.h), (720, 576))
        for cam in range(4):
            self.shows_camera(shot, (2 + (cam % 2) * 360, (cam // 2) * 288, 358, 288), cam)
        # To playback: the panel script, and on composite the LCD's contrast
        # and brightness; the same mode again runs nothing.
        self.cmd(1, 0, 1, 0, 0, 720, 576)
        self.wait_layout("panel=playback runs=1")
        wait_until("the LCD values", lambda: self._lcd() == ("8", "18"), timeout=30)
        self.cmd(1, 0, 1, 0, 0, 720, 576)
        self.cmd(9, 0, 1)
        self.rec.wait_for("mode_normal=0, blank=1", timeout=15)
        self.assertIn("panel=playback runs=1", self.layout())
        self.assertNotIn("live ch", self.layout())
        self.black(Shot(self.root), (0, 0, 720, 576))
        # A layout switch in playback mode waits for the end of its burst.
        self.cmd(2, 1, 0)
        self.rec.wait_for("wm_switch_win, type = 1, page = 0", count=2, timeout=15)
        # Back to normal: the live layout is shown again.
        self.cmd(1, 1, 0, 0, 0, 720, 576)
        self.wait_layout("panel=normal runs=2", "live ch0 on")
        wait_until("the LCD values", lambda: self._lcd() == ("5", "0"), timeout=30)

    def _lcd(self):
        vals = []
        for name in ("contrast", "brightness"):
            with open(self.root.path("/proc/flcd200/" + name)) as f:
                vals.append(f.read().strip())
        return tuple(vals)


class OutputSwitchTest(DisplayCase):
    """Each row: the monitor the board powers on with, then steps of the
    menu program and the output and size the display drivers are left with.
    "toggle" is the menu's switch between VGA and composite
    (REINITIALIZE_OSD); after it the menu program links again, as it does
    when it has rebuilt its screens. "res" is the VGA resolution change
    (MAIN_CMD_OUTPUT_ADJUST item 7), which composite output ignores."""

    REINITIALIZE_OSD, OUTPUT, OUTPUT_ADJUST, LOGIN = 0x20021, 0x10013, 0x10015, 0x20003
    VGA_1024, VGA_800, PAL = "output=vga 1024x768", "output=vga 800x600", "output=cvbs-pal 720x576"
    ROWS = {
        "vga": ((), VGA_1024, [("res", 0, VGA_800), ("res", 1, VGA_1024), ("toggle", None, PAL), ("res", 0, PAL),
                               ("toggle", None, VGA_1024)]),
        "cvbs": (("2864", "2", "cv"), PAL, [("res", 1, PAL), ("toggle", None, VGA_1024), ("res", 0, VGA_800),
                                           ("toggle", None, PAL)]),
    }

    def listening(self, target):
        """A Unix socket of the root listens (the kernel's socket table)."""
        path = self.root.path(target)
        with open("/proc/net/unix") as f:
            return any(l.split()[-1] == path and int(l.split()[3], 16) & 0x10000 for l in f.readlines()[1:]
                       if len(l.split()) >= 8)

    def menu_link(self):
        menu = menu_connect(self.root)
        self.addCleanup(menu.close)
        for _ in PUSH_ORDER:
            menu.next(30)
        # The resolution change needs the output right: the menu's user logs in.
        self.assertEqual(menu.ask(self.LOGIN, 4, login_body("admin", ADMIN_PW))["ret"], 0)
        return menu

    def run_row(self, monitor):
        args, first, steps = self.ROWS[monitor]
        self.start(*args, KIV_MENU_PROGRAM="none", KIV_BOARD_OUTPUT=monitor)
        menu = self.menu_link()
        # The output detection is the last thing start-up begins: its server
        # listening, the recorder takes every switch.
        wait_until("the output detection's server", lambda: self.listening("/tmp/output_detect"), timeout=60)
        self.wait_layout(first, "live ch7 on")
        shown = first
        for what, value, want in steps:
            if what == "toggle":
                menu.send(cmd(self.REINITIALIZE_OSD, 4))
            else:
                menu.send(cmd(self.OUTPUT_ADJUST, 4, body=struct.pack("<I", 7 | value << 16)))
                # The main module has taken the change once it answers the next command.
                self.assertEqual(menu.ask(self.OUTPUT, GET)["ret"], 0)
            if want == shown:
                # No output reset follows (the playback module would answer it).
                self.assertTrue(menu.none(1.5, tag=self.REINITIALIZE_OSD), (what, value))
                self.assertIn(want + " ", self.layout())
            else:
                menu.take(timeout=30, tag=self.REINITIALIZE_OSD, op=REPLY)
                self.wait_layout(want + " ", "live ch7 on")
            if what == "toggle":
                # The menu program rebuilds and links again; that ends the switch.
                menu.close()
                menu = self.menu_link()
            shown = want

    def test_from_vga_1024(self):
        self.run_row("vga")

    def test_from_composite(self):
        self.run_row("cvbs")


class FramebufferTest(DisplayCase):
    def _display_state(self, needle):
        try:
            with open(self.root.path("/board/screen/display")) as f:
                text = f.read()
        except FileNotFoundError:
            return None
        return text if needle in text else None

    def test_framebuffer_over_video_with_a_key_coloured_hole(self):
        # What a menu program left before the power-on goes with it.
        os.makedirs(self.root.path("/board/screen"), exist_ok=True)
        for stale in ("/dev/fb1", "/board/screen/fosd3", "/board/screen/fb"):
            with open(self.root.path(stale), "wb") as f:
                f.write(b"old")
        rec = self.start()
        rec.wait_for("wm_switch_win, type = 3, page = 0", timeout=90)
        self.wait_layout("live ch0 on")
        for stale in ("/dev/fb1", "/board/screen/fosd3", "/board/screen/fb"):
            self.assertFalse(os.path.exists(self.root.path(stale)), stale)
        with open(self.root.path("/tmp/fb_num"), "rb") as f:
            self.assertEqual(struct.unpack("=i", f.read()), (1,))
        # The display state names the screen and each live window, whose
        # picture carries no overlay device's windows (-1).
        state = wait_until("the display state", lambda: self._display_state("live 7 "), timeout=30)
        self.assertIn("screen 1024 768\n", state)
        self.assertIn("live 0 0 0 340 256 352 288 -1\n", state)
        # The menu's framebuffer: dark green everywhere, a hole of the colour
        # key over window 0.
        w, h = 1024, 768
        green = struct.pack("<H", 0x0200)
        key = struct.pack("<H", 0xF81F)
        rows = []
        for y in range(h):
            if 64 <= y < 192:
                rows.append(green * 64 + key * 192 + green * (w - 256))
            else:
                rows.append(green * w)
        with open(self.root.path("/dev/fb1"), "wb") as f:
            f.write(b"".join(rows))
        # Overlay device 0 (capture channel 0's picture, 352 x 288 in a
        # 340 x 256 window): one cell of a solid glyph at picture pixel
        # (100, 100), in colour 0 (235, 128, 128). It is the record overlay:
        # once the capture side has read it, channel 0's encoded pictures
        # carry it, and the monitor shows the camera's picture without it.
        with open(self.root.path("/board/screen/fosd0"), "wb") as f:
            f.write(overlay_state(x=100 * 10000 // 352, y=100 * 10000 // 288, code=0x4D, glyph=[0xFF] * 16,
                                  colour=(235, 128, 128)))
        wait_until("the overlay in channel 0's encoded pictures",
                   lambda: re.search(r"ch0 main .* osd", board(self.root, "encoder")[1]), timeout=30)
        # The start shows the menu's layer only a moment after the menu's
        # link is up (the blend is off while the menu program starts).
        wait_menu_layer(rec, self.root)
        shot = Shot(self.root)
        self.shows_camera(shot, (64, 64, 192, 128), 0, "(through the hole)")
        r, g, b = shot.mean(400, 300, 100, 100)
        self.assertLess(r, 5)
        self.assertGreater(g, 10)
        self.assertLess(b, 5)
        # Not on the monitor: where the glyph's block would stand (8 x 16
        # picture pixels, screen (96, 88) to (104, 103)) the card shows.
        self.assertTrue(all(v < 200 for v in shot.mean(97, 89, 6, 13)), shot.mean(97, 89, 6, 13))
        # A framebuffer of another size than the screen's is not drawn (it
        # would be read with the wrong stride).
        with open(self.root.path("/dev/fb1"), "ab") as f:
            f.write(green * w)
        self.shows_camera(Shot(self.root, "larger.png"), (400, 300, 100, 100), 4, "(no framebuffer)")
        with open(self.root.path("/dev/fb1"), "r+b") as f:
            f.truncate(w * h * 2)
        # While the picture-in-picture blend is 0 the framebuffer is hidden.
        blend = self.root.path(PIP_BLEND)
        with open(blend, "w") as f:
            f.write("0 0\n")
        self.shows_camera(Shot(self.root, "unblended.png"), (400, 300, 100, 100), 4, "(blend 0)")
        with open(blend, "w") as f:
            f.write("255 255\n")
        self.assertGreater(Shot(self.root, "blended.png").mean(400, 300, 100, 100)[1], 10)
        rec.stop()
        # The planes stay readable with no recorder running.
        self.shows_camera(Shot(self.root, "after.png"), (64, 64, 192, 128), 0, "(recorder stopped)")


if __name__ == "__main__":
    unittest.main()
