"""The live view kept in step with the real recorder after it is ready: the
clock with the recorder's time (also after a PC client sets it) in the
clock STATIC and the channels' overlay time, the stored channel names in
the cells and in the pictures (one renamed by a PC client), the record
icon of a channel in record mode 2, the video-loss icon and the no-signal
logo of a cut camera, the indicator of an alarm input, the auto-sequence of
pages a PC client sets, a configured language taken from the first system
parameters; and the held keys by board control: the power key's question,
the administrator reset, and F2's restart of the menu program on the
composite output with the view restored."""

import struct
import subprocess
import time
import unittest

from kivtest import Menu, RecorderCase, board, prog, wait_menu_layer, wait_until
from netclient import GET, SET, START, field8, free_port, pc_login

ADMIN_PW = "480721"
START_S = 1236265449  # 2009-03-05 15:04:09 UTC, a Thursday
ALARMIN_SET, OUTPUT_CTRL = 0x40006, 0x40016
CHN_NAME_ALL, LOCAL_DISPLAY, SYS_TIME, CHANGE_PW, SYS_PARAM = 0x1001B, 0x10008, 0x10011, 0x20008, 0x10007
# Board control's panel keys (code, value).
KEY_79 = (0xF8, 0x24)
KEY_F2, KEY_F3, KEY_POWER, KEY_ADMIN = (0xF8, 0x1C), (0xF8, 0x1D), (0xF8, 0x54), (0xF8, 0x47)


def cfg(root, *args):
    subprocess.run([prog("kiv_cfg")] + [str(a) for a in args], env=root.env(), check=True, capture_output=True,
                   timeout=30)


class DispatchCase(RecorderCase):
    CFG = ()  # kiv_cfg commands before the start
    ENV = {}
    FLASH_LANGS = None  # the languages the flash block enables (None: the factory's)

    def setUp(self):
        super().setUp()
        self.port = free_port()
        cfg(self.root, "ports", self.port, free_port())
        for c in self.CFG:
            cfg(self.root, *c)
        if self.FLASH_LANGS is not None:
            from test_menu_config import enable_languages
            enable_languages(self, self.FLASH_LANGS)
        self.rec = self.start(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, KIV_CLOCK_START=START_S, **self.ENV)
        self.launcher = self.procs[1]
        wait_menu_layer(self.rec, self.root)
        self.ui = Menu(self.root)
        self.addCleanup(self.ui.close)
        self.up()

    def up(self):
        """Ready: the pushes taken and the system information in."""
        return self.ui.wait_tree("the pushes and the system information",
                                 lambda t: t["dispatch"]["sysinfo_known"] == 1 and
                                 t["link"]["tags"].get("0x3000b") == 8 and t)

    def pc(self, name="admin", password=ADMIN_PW):
        pc, _ = pc_login(self.port, name, password)
        self.addCleanup(pc.close)
        return pc

    def text(self, wid):
        return self.ui.control(wid)["text"]

    def dispatch(self, what, check):
        return self.ui.wait_tree(what, lambda t: check(t["dispatch"]) and t["dispatch"])

    def osd(self, channel):
        """The overlay device of a channel's picture, as the board reports it."""
        dev = self.ui.tree()["dispatch"]["osd_win_dev"][channel]
        return self.ui.board("osd", str(dev))

    def shot(self):
        return self.ui.region((0, 0, 1024, 768), name="dispatch.png")


class ViewInStepTest(DispatchCase):
    CFG = (("rec-mode", 0, 0, 2),)

    def menu_pixels(self, rect):
        """The menu's own pixels (the framebuffer before the monitor mixes
        the cameras in) of rect that are not the transparent colour."""
        x0, y0, x1, y1 = rect
        with open(self.root.path("/dev/fb1"), "rb") as f:
            fb = f.read()
        key = struct.unpack_from("<H", fb, 2 * (1024 * 600 + 500))[0]  # inside channel 7's cell
        n = 0
        for y in range(y0, y1):
            row = fb[2 * (1024 * y + x0):2 * (1024 * y + x1)]
            n += sum(1 for i in range(0, len(row), 2) if struct.unpack_from("<H", row, i)[0] != key)
        return n

    def test_titles_icons_overlays_clock_and_sequence(self):
        # The clock at (40, 720) with the recorder's time, ticking; the
        # channels' overlay time follows.
        clock = self.ui.control(1280)
        self.assertEqual(clock["rect"][:2], [40, 720])
        # The clock STATIC is empty until the live view's first tick.
        first = wait_until("the clock's first text", lambda: self.text(1280))
        self.assertRegex(first, r"^2009-03-05 15:0\d:\d\d THU$")
        wait_until("the clock to tick", lambda: self.text(1280) != first)
        wait_until("the overlay time", lambda: 'window1 on' in self.osd(0) and
                   'text="2009-03-05 15:0' in self.osd(0))

        # Channel 2 records (mode 2): its record icon, red on the monitor.
        self.ui.wait_tree("the record flag", lambda t: t["live"]["flags"][2] & 1)
        rec = self.ui.control(514)["rect"]
        r, g, b = self.shot()[(rec[1] + rec[3]) // 2][(rec[0] + rec[2]) // 2]
        self.assertTrue(r > 150 and g < 100 and b < 100, (r, g, b))

        # The stored names in the cells and in the pictures; channel 4
        # renamed by a PC client.
        self.assertEqual([self.text(256 + c) for c in range(8)], ["CH %02d" % (c + 1) for c in range(8)])
        before = self.osd(4)
        self.assertIn("cells=5 first=0", before)
        pc = self.pc()
        names = b"".join(field8("CH %02d" % (c + 1)).ljust(16, b"\0") for c in range(8))
        names = names[:64] + b"QUAY-4&W".ljust(16, b"\0") + names[80:]
        self.assertEqual(pc.ask(CHN_NAME_ALL, SET, names)["ret"], 0)
        wait_until("the new title", lambda: self.text(260) == "QUAY-4&W")
        after = wait_until("the new title in the picture", lambda: "cells=8 first=0" in self.osd(4) and self.osd(4))
        self.assertIn("window0 on", after)
        self.assertNotEqual(after.splitlines()[-16:], before.splitlines()[-16:])

        # Camera 3 cut: the video-loss icon and the no-signal logo centred in
        # its cell (channel 3: the nine-window grid's first column, second
        # row); back on: both gone.
        logo_area = (60, 320, 330, 500)
        self.assertEqual(self.menu_pixels(logo_area), 0)
        self.ui.board("camera", "3", "cut")
        self.ui.wait_tree("video loss", lambda t: t["live"]["flags"][3] & 4)
        wait_until("the no-signal logo", lambda: self.menu_pixels(logo_area) > 500)
        icon = self.ui.control(771)["rect"]
        self.assertGreater(self.menu_pixels(icon), 100)
        self.ui.board("camera", "3", "on")
        self.ui.wait_tree("video back", lambda t: not t["live"]["flags"][3] & 4)
        wait_until("the logo gone", lambda: self.menu_pixels(logo_area) == 0)
        self.assertEqual(self.menu_pixels(icon), 0)

        # Input 1 armed always (mode 2): its screen output, the indicator's
        # yellow image; the input closed: red; open again: yellow.
        arm = [0] * 8
        arm[1] = 2
        self.assertEqual(pc.ask(ALARMIN_SET, SET, struct.pack("<BBBBII", 0, 0, 0, 2, 0, 0), channel=1)["ret"], 0)
        self.assertEqual(pc.ask(OUTPUT_CTRL, SET, struct.pack("<I", 3) + b"\x01" * 24 + bytes(arm))["ret"], 0)
        self.dispatch("the screen output", lambda d: d["alarm"]["output"] == 2)
        wait_until("the yellow indicator", lambda: self.indicator() == "yellow")
        self.ui.board("alarm-in", "1", "close")
        self.dispatch("the alarm input", lambda d: d["alarm"]["in"] == 2)
        wait_until("the red indicator", lambda: self.indicator() == "red")
        self.ui.board("alarm-in", "1", "open")
        self.dispatch("the input back", lambda d: d["alarm"]["in"] == 0)
        wait_until("the yellow indicator again", lambda: self.indicator() == "yellow")

        # Dwell 2 s with two full-screen pages (channels 1 and 4): the view
        # cycles through them.
        display = bytes([0, 0, 1, 2]) + struct.pack("<III", 0x12, 0, 0) + bytes(8)
        self.assertEqual(pc.ask(LOCAL_DISPLAY, SET, display)["ret"], 0)
        seen = []
        deadline = time.monotonic() + 60  # three dwells of 2 s, looked at by dumps slow on a loaded machine
        while len([v for v in seen if v != (3, 0)]) < 3 and time.monotonic() < deadline:
            v = self.ui.tree()["live"]
            if (v["split_type"], v["cur_page"]) not in seen[-1:]:
                seen.append((v["split_type"], v["cur_page"]))
            time.sleep(0.2)
        pages = [v for v in seen if v != (3, 0)]
        self.assertEqual(set(pages), {(0, 1), (0, 4)}, seen)
        self.assertGreaterEqual(len(pages), 3, seen)
        self.assertIn(seen[0], ((3, 0), (0, 1)), "the first page is channel 1's")

    def indicator(self):
        r, g, b = self.ui.region((652, 729, 1, 1), name="ind.png")[0][0]
        if r > 150 and g < 100 and b < 100:
            return "red"
        if r > 150 and g > 150 and b < 100:
            return "yellow"
        return (r, g, b)


class HeldKeysTest(DispatchCase):
    def test_time_power_key_and_admin_reset(self):
        # A PC client sets the time: the clock follows.
        pc = self.pc()
        t = 1338537600  # 2012-06-01 08:00:00, a Friday
        self.assertEqual(pc.ask(SYS_TIME, SET, struct.pack("<I", t))["ret"], 0)
        wait_until("the new time", lambda: self.text(1280).startswith("2012-06-01 08:00:"))
        self.assertTrue(self.text(1280).endswith(" FRI"))

        # The power key held three seconds asks for the shut-down box.
        self.ui.key(*KEY_POWER, action="press")
        # The box (the dialog kit's): YES/NO with tag 38, over the first
        # visible window, answered to the main window.
        boxes = self.ui.wait_tree("the shut-down question", lambda t: [
            b for b in t["kit"]["boxes"] if b["tag"] == 38 and b["buttons"] == [4, 8]])
        self.assertEqual(len(boxes), 1)
        self.assertEqual(boxes[0]["owner"], self.ui.window(self.ui.tree(), "KIVWIN")["hwnd"])
        self.ui.key(*KEY_POWER, action="release")
        # Declined: key 3 answers NO.
        self.ui.key(0xF8, 0x16)
        self.ui.wait_tree("the question answered", lambda t: not t["kit"]["boxes"])

        # The administrator reset: a new password, then the panel's key held
        # five seconds, released, and F3 held five seconds.
        self.assertEqual(pc.ask(CHANGE_PW, START, field8(ADMIN_PW) + field8("admin") + field8("lost1"))["ret"], 0)
        self.pc("admin", "lost1")
        self.ui.key(*KEY_ADMIN, action="press")
        self.dispatch("stage A counted", lambda d: d["held"]["admin"] == [8, 1, 0])
        self.ui.key(*KEY_ADMIN, action="release")
        self.ui.key(*KEY_F3, action="press")
        self.dispatch("the reset sent", lambda d: d["held"]["admin"] == [0, 0, 0])
        self.ui.key(*KEY_F3, action="release")
        wait_until("the default password", lambda: self.logs_in("admin", ADMIN_PW), step=1)

    def logs_in(self, name, password):
        try:
            self.pc(name, password)
            return True
        except AssertionError:
            return False

    def restarted_at_pal(self, split, page):
        """The launcher's new menu program on the composite output with the
        saved view."""
        self.launcher.wait_for("osd daemon: started", count=2, timeout=60)
        self.ui.connect()
        t = self.ui.wait_tree("the new menu program with the view",
                              lambda t: t["screen"] == [720, 576] and t["dispatch"]["switch_info"]["kind"] == 1 and t)
        self.assertEqual((t["live"]["split_type"], t["live"]["cur_page"]), (split, page))
        self.assertEqual(t["screen_kind"]["kind"], "PAL")
        return t

    def test_f2_restarts_the_menu_on_the_composite_output(self):
        # Quad page 1, then F2 held: the view saved, the output switched, a
        # new menu program with the view restored.
        self.ui.key(*KEY_79)
        self.ui.key(*KEY_79)
        self.ui.wait_tree("quad page 1", lambda t: (t["live"]["split_type"], t["live"]["cur_page"]) == (1, 1))
        self.ui.key(*KEY_F2, action="press")
        self.restarted_at_pal(1, 1)
        self.ui.key(*KEY_F2, action="release")

    def test_a_composite_monitor_found_after_a_vga_start(self):
        # Full screen on channel 6; the recorder finds a composite monitor
        # and asks the menu program to rebuild (0x20022): it saves its view
        # and answers with the output switch.
        self.ui.key(0x00, ord("6"))
        self.ui.wait_tree("full screen 5", lambda t: (t["live"]["split_type"], t["live"]["cur_page"]) == (0, 5))
        self.rec.wait_for("first read output type", timeout=60)
        self.assertEqual(board(self.root, "output", "cvbs")[0], 0)
        self.restarted_at_pal(0, 5)


class LanguageTest(DispatchCase):
    CFG = (("lang", 0),)

    def test_first_system_parameters_choose_chinese(self):
        t = self.ui.wait_tree("the clock", lambda t: t["dispatch"]["clock"] and t)
        d = t["dispatch"]
        self.assertEqual((d["menu_lang"], d["lang_confirmed"]), (0, 1))
        desc = t["lang_desc"]
        self.assertEqual(desc["lang"], 0)
        # The popup texts, the weekday and the titles' font are Chinese.
        self.assertEqual([i["text"] for i in t["live"]["popup"]["main"][:4]], desc["popup"][:4])
        self.assertNotEqual(bytes.fromhex(desc["popup"][0]), b" FULL")
        self.assertTrue(bytes.fromhex(d["clock"]).endswith(bytes.fromhex(desc["days"][4])))
        self.assertEqual(self.ui.control(256)["font"], t["menu_font"])
        self.assertNotEqual(t["menu_font"], "LATINFONT")


class EmptyLanguageMaskTest(DispatchCase):
    CFG = (("lang", 15),)  # German stored
    FLASH_LANGS = ()

    def test_a_language_the_flash_block_does_not_enable_is_not_taken(self):
        d = self.dispatch("the first system parameters", lambda d: d["lang_confirmed"] == 1 and d["sys_param"])
        self.assertEqual(d["menu_lang"], 1, "the flash block's default, English, stays")
        self.assertEqual(self.ui.tree()["lang"], 1)


class DateSeparatorTest(DispatchCase):
    def test_the_pictures_time_shows_the_date_separators(self):
        with open(self.root.path("/fonts/asc16"), "rb") as f:
            font = f.read()
        pc = self.pc()
        param = bytearray(pc.ask(SYS_PARAM, GET)["body"])
        self.assertEqual(len(param), 8)
        for code, sep in ((1, "."), (2, "/")):
            param[1] = code
            self.assertEqual(pc.ask(SYS_PARAM, SET, bytes(param))["ret"], 0)
            date = "2009%s03%s05 " % (sep, sep)
            out = wait_until("the time with %r" % sep, lambda: (o := self.osd(0)) and
                             ('window1 on' in o) and ('text="%s' % date) in o and o)
            # The time window's glyph rows come first: the separators (cells
            # 4 and 7) show the font's glyph, not a gap.
            rows = [line.strip() for line in out.splitlines() if line.startswith("    ")][:16]
            want = ["".join("#" if font[ord(sep) * 16 + r] & (0x80 >> x) else "." for x in range(8))
                    for r in range(16)]
            self.assertIn("#", "".join(want))
            for cell in (4, 7):
                self.assertEqual([row[8 * cell:8 * cell + 8] for row in rows], want, (sep, cell, out))


if __name__ == "__main__":
    unittest.main()
