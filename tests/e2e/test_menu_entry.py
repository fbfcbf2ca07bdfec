"""The entry windows in the running menu program beside the real recorder,
driven by board control's mouse and keys: the main menu from the live
view's popup behind the login gate (the user list, a wrong password, a
locked account), its keys and tip, a button whose screen has not landed,
EXIT with LOGOUT back to the live view and the recorder's default rights,
REBOOT SYSTEM with the notice at two thirds of the screen and the
recorder's reboot status, the alarm window's lines and CLEAR, and the
colour sliders storing the hue."""

import struct
import subprocess
import unittest

from kivtest import RecorderCase, all_windows, prog, wait_until
from menucase import login_by_keys, start_live_menu
from netclient import SET, free_port, pc_login
from test_logger import Log

ADMIN_PW, USER_PW = "480721", "935046"
# Board control's panel keys (code, value).
RIGHT, UP, DOWN, LEFT = (0xF8, 0x01), (0xF8, 0x02), (0xF8, 0x03), (0xF8, 0x27)
EXIT, ENTER, MENU = (0xF8, 0x16), (0xF8, 0x19), (0xF8, 0x3A)
KEY_COLOR = (0xF8, 0x3C)
COLOR = 0x30001
ROW = 18  # a popup menu's item height (font 16 + 2)
REBOOT_STATUS = 90


def cfg(root, *args):
    return subprocess.run([prog("kiv_cfg")] + [str(a) for a in args], env=root.env(), check=True,
                          capture_output=True, timeout=30, text=True).stdout


class EntryCase(RecorderCase):
    def setUp(self):
        super().setUp()
        self.port = free_port()
        cfg(self.root, "ports", self.port, free_port())
        self.rec, self.ui = start_live_menu(self)

    # ---- helpers ----

    def entry(self, what="the entry windows", check=lambda e: True):
        return self.ui.wait_tree(what, lambda t: check(t["entry"]) and t)

    def key(self, k):
        self.ui.key(*k)

    def chars(self, text):
        for c in text:
            self.ui.key(0x00, ord(c))

    def center(self, w):
        x0, y0, x1, y1 = w["rect"]
        return (x0 + x1) // 2, (y0 + y1) // 2

    def popup_item(self, index, at=(500, 100)):
        """Item `index` of the live view's right-click popup, chosen by the mouse."""
        self.ui.click(*at, button="right")
        pop = self.ui.wait_tree("POPMENU 12 open", lambda t: self.ui.window(t, "POPMENU", 12)["visible"] and
                                self.ui.window(t, "POPMENU", 12))
        self.ui.click(pop["client"][0] + 40, pop["client"][1] + 1 + ROW * index + ROW // 2)

    def login_dialog(self):
        return self.entry("the login dialog", lambda e: e["login"]["hwnd"] and e["login"]["users"])

    def type_login(self, password, expect):
        """The password typed by the panel into the dialog's field (up from
        CONFIRM), Enter home and Enter on CONFIRM; waits for `expect`."""
        self.key(UP)
        self.ui.wait_tree("the password field focused", lambda t: self.ui.find(t, 79)["focus"])
        self.chars(password)
        self.ui.wait_tree("typed", lambda t: len(self.ui.find(t, 79)["text"]) == len(password))
        self.key(ENTER)
        self.ui.wait_tree("CONFIRM focused", lambda t: self.ui.find(t, 81)["focus"])
        self.key(ENTER)
        return self.ui.wait_tree(expect.__doc__ or "the login's answer", expect)

    def menu(self, t):
        return self.ui.window(t, "MAINMENU")

    def open_main_menu(self):
        self.popup_item(12)

    def calls(self, t):
        return [c["call"] for c in t["screen_calls"]["recent"]]


class MainMenuTest(EntryCase):
    def test_login_gate_keys_disk_and_logout(self):
        # As "default" (no rights word 1) MAIN MENU asks for a login first.
        self.open_main_menu()
        t = self.login_dialog()
        self.assertEqual(t["entry"]["login"]["names"], ["admin", "user"])
        self.assertFalse(self.ui.window(t, "KIVWIN")["enabled"])
        self.assertIsNone(self.menu(t))

        def wrong(t):
            """PASSWORD ERROR!"""
            return self.ui.find(t, 80)["text"] == "PASSWORD ERROR!" and t
        t = self.type_login("1234", wrong)
        self.assertEqual(self.ui.find(t, 79)["text"], "")
        self.assertEqual(t["live"]["cur_rights"][1:], [0, 0], "the failed login changed nothing")

        def shown(t):
            """the main menu"""
            return self.menu(t) and self.menu(t)["visible"] and t
        t = self.type_login(ADMIN_PW, shown)
        self.assertIsNone(self.ui.window(t, "USERLOGIN"))
        self.assertEqual(t["live"]["cur_rights"][2], 0xFFFFFFFF)
        self.assertFalse(self.ui.window(t, "KIVWIN")["enabled"])
        # Probe pixels: the nine buttons in their places, one face colour
        # for those the pointer is not over, the tip line written.
        m = self.menu(t)
        shot = self.ui.region((0, 0, 1024, 768), name="mainmenu.png")
        faces = []
        for b in range(83, 92):
            x0, y0, x1, y1 = self.ui.find(t, b)["rect"]
            self.assertEqual((x1 - x0, y1 - y0), (72, 60))
            faces.append(shot[y0 + 5][x0 + 5])
            inside = {p for row in shot[y0 + 10:y1 - 10] for p in row[x0 + 16:x1 - 16]}
            self.assertGreater(len(inside), 1, "button %d has its sign" % b)
        common = max(set(faces), key=faces.count)
        self.assertGreaterEqual(faces.count(common), 8, faces)
        tip = self.ui.find(t, 102)
        self.assertEqual(tip["text"], "MULTI-CHANNELS PLAY,MULTI-CHANNELS TIME SYNC PLAY")
        x0, y0, x1, y1 = tip["rect"]
        self.assertGreater(len({p for row in shot[y0:y1] for p in row[x0:x1]}), 1, "the tip is drawn")
        self.assertTrue(m["rect"][0] <= tip["rect"][0] and tip["rect"][2] <= m["rect"][2])

        # Keys as tabled: right to 84, up to 83, down twice, right to 90,
        # down to 91 (the last row acts as right); the tip follows.
        def at(button, tip_text):
            self.ui.wait_tree("button %d" % button, lambda t: t["entry"]["mainmenu"]["current"] == button and
                              self.ui.find(t, button)["focus"] and self.ui.find(t, 102)["text"] == tip_text)
        self.key(RIGHT)
        at(84, "VIEW HDD STATUS,LOG,VERSION INFORMATION")
        self.key(UP)
        at(83, "MULTI-CHANNELS PLAY,MULTI-CHANNELS TIME SYNC PLAY")
        self.key(DOWN)
        self.key(DOWN)
        at(89, "ACCOUNT MANAGE,EXCEPTION MANAGE,SOFTWARE UPGRADE")
        self.key(RIGHT)
        at(90, "BACKUP RECORD FILE")
        self.key(DOWN)
        at(91, "USER LOGOUT,REBOOT OR SHUTDOWN SYSTEM")

        # HARD DISK as "admin": the disk window over the main menu; Esc
        # closes it and gives the main menu back.
        self.ui.click(*self.center(self.ui.find(t, 87)))
        self.ui.wait_tree("the disk window", lambda t: (w := self.ui.window(t, "DISKWND")) and w["visible"])
        self.key(EXIT)
        self.ui.wait_tree("the disk window closed", lambda t: self.ui.window(t, "DISKWND") is None and
                          self.menu(t)["enabled"])

        # EXIT, LOGOUT (the first entry; CONFIRM has the focus): back to the
        # live view with the rights the recorder pushes for "default".
        self.ui.move_to(10, 10)
        self.key(ENTER)
        t = self.ui.wait_tree("the exit dialog", lambda t: self.ui.window(t, "EXITSYS") and
                              self.ui.find(t, 724)["focus"] and t)
        self.assertFalse(self.menu(t)["visible"], "the exit dialog hides the main menu")
        self.key(ENTER)
        t = self.ui.wait_tree("the live view again", lambda t: self.ui.window(t, "KIVWIN")["enabled"] and
                              not self.menu(t) and not self.ui.window(t, "EXITSYS") and t)
        recent = [m for m in t["link"]["recent"] if m["tag"] == 0x10018]
        self.ui.wait_tree("the default rights", lambda t: t["live"]["cur_rights"][1:] == [0, 0] and
                          len([m for m in t["link"]["recent"] if m["tag"] == 0x10018]) > len(recent) - 1)

    def test_a_locked_account(self):
        self.open_main_menu()
        self.login_dialog()

        def answered(n):
            def check(t):
                return t["entry"]["login"]["message"] != -1 and \
                    len([m for m in t["link"]["recent"] if m["tag"] == 0x20003]) == n and t
            return check
        for n in range(1, 5):
            t = self.type_login("999", answered(n))
            self.assertEqual(self.ui.find(t, 80)["text"], "PASSWORD ERROR!")
        # The recorder locks the account at its fifth failure.
        t = self.type_login("998", answered(5))
        self.assertEqual(self.ui.find(t, 80)["text"], "ACCOUNT LOCKED!")
        self.assertTrue(self.ui.window(t, "USERLOGIN")["visible"])


class NoPermissionTest(EntryCase):
    """A login refused for the right it was asked for ("NO PERMISSION!")
    leaves the menu and the recorder with the user logged in before: the
    next window of that user loads, and the event log has no login of the
    refused account."""

    def click(self, t, wid):
        self.ui.click(*self.center(self.ui.find(t, wid)))

    def shown(self, cls):
        return self.ui.wait_tree(cls, lambda t: (w := self.ui.window(t, cls)) and w["visible"] and t)

    def test_a_refused_login_keeps_the_user_on_both_sides(self):
        # "guest" may enter the main menu (rights word 1 bit 0) and nothing else.
        pc, _ = pc_login(self.port, "admin", ADMIN_PW)
        self.addCleanup(pc.close)
        guest = b"guest".ljust(8, b"\0") + b"4321".ljust(8, b"\0") + bytes(4) + struct.pack("<III", 0, 1, 0)
        self.assertEqual(pc.ask(0x20009, 4, guest)["ret"], 0)
        # MAIN MENU as "user", logged in through the dialog.
        self.key(MENU)
        t = login_by_keys(self.ui, USER_PW, user=1)
        self.assertEqual(t["entry"]["login"]["names"], ["admin", "user", "guest"])
        t = self.shown("MAINMENU")
        self.assertEqual(t["live"]["cur_rights"][2], 0xFFF)
        # ADVANCE, RESTORE: "user" lacks its right (0x1000); "guest" logs in
        # with the right password and is refused.
        self.click(t, 89)
        t = self.shown("AVCSET")
        self.click(t, 584)

        def refused(t):
            return self.ui.find(t, 80)["text"] == "NO PERMISSION!" and t
        t = login_by_keys(self.ui, "4321", user=2, expect=refused)
        self.click(t, 82)  # CANCEL
        t = self.ui.wait_tree("the dialog closed", lambda t: not t["entry"]["login"]["hwnd"] and t)
        self.assertIsNone(self.ui.window(t, "RESTOREWND"))
        self.assertEqual(t["live"]["cur_rights"][2], 0xFFF)
        # The recorder still serves "user": VGA ADJUST (0x20, which "guest"
        # lacks) loads its record.
        self.click(t, 583)
        t = self.ui.wait_tree("the output record", lambda t: t["maint"]["outputwnd"]["loaded"] and t)
        self.assertEqual(t["kit"]["boxes"], [])
        self.click(t, 669)  # CONFIRM, nothing changed: closed
        t = self.ui.wait_tree("the output window closed", lambda t: self.ui.window(t, "OUTPUTWND") is None and t)
        self.click(t, 585)  # RETURN
        t = self.shown("MAINMENU")
        # EXIT, LOGOUT: the log names "user" for the logout, and no login
        # of "guest" is logged.
        self.click(t, 91)
        self.ui.wait_tree("the exit dialog", lambda t: self.ui.window(t, "EXITSYS") and self.ui.find(t, 724)["focus"])
        self.key(ENTER)
        log = wait_until("the logout logged", lambda: (lg := Log(self.root)).valid(0x20004) and lg)
        self.assertEqual([e["text"] for e in log.valid(0x20004)], ["user"])
        self.assertEqual([e["text"] for e in log.valid(0x20003)], ["user"])


class RebootTest(EntryCase):
    def test_reboot_as_user_shows_the_notice(self):
        self.ui.login("user", USER_PW)
        self.ui.wait_tree("the rights of user", lambda t: t["live"]["cur_rights"][2] == 0xFFF)
        self.open_main_menu()
        t = self.ui.wait_tree("the main menu", lambda t: self.menu(t) and self.menu(t)["visible"] and t)
        self.ui.click(*self.center(self.ui.find(t, 91)))
        t = self.ui.wait_tree("the exit dialog", lambda t: self.ui.window(t, "EXITSYS") and t)
        # REBOOT SYSTEM: the panel's left onto the list, Enter drops it, a
        # click on the third row; right onto CONFIRM and Enter.
        self.key(LEFT)
        self.ui.wait_tree("the list focused", lambda t: self.ui.window(t, "EDIT", 100) and
                          any(w["focus"] for w in self.ui.window(t, "EXITSYS")["children"][1]["children"]))
        self.key(ENTER)
        lst = self.ui.wait_tree("the list dropped", lambda t: next(
            (w for w in all_windows(t) if w["class"] == "LISTBOX" and w["id"] == 101 and w["visible"]), None))
        # The third row (the item height is the menu font's 16 with 2 pixels above and below).
        self.ui.click(lst["client"][0] + 30, lst["client"][1] + 2 * 20 + 10)
        self.ui.wait_tree("REBOOT SYSTEM chosen", lambda t: self.ui.find({"windows": [self.ui.find(t, 723)]}, 100)["text"] ==
                          "REBOOT SYSTEM")
        self.key(RIGHT)
        self.ui.wait_tree("CONFIRM focused", lambda t: self.ui.find(t, 724)["focus"])
        self.key(ENTER)
        # The recorder confirms, the notice covers the screen, the recorder
        # ends with the reboot status.
        t = self.ui.wait_tree("the notice", lambda t: self.ui.window(t, "LOGOWND") and t)
        n = self.ui.window(t, "LOGOWND")
        self.assertEqual(n["text"], "REBOOTING SYSTEM")
        w, h = t["screen"]
        self.assertEqual(n["rect"], [0, 0, w, h])
        shot = self.ui.region((0, 0, w, h), name="notice.png")
        rows = [y for y in range(h) if len(set(shot[y])) > 1]
        self.assertTrue(rows, "the text is drawn")
        self.assertGreaterEqual(rows[0], 2 * (h // 3))
        self.assertLess(rows[-1], 2 * (h // 3) + 16)
        cols = [x for x in range(w) if len({shot[y][x] for y in rows}) > 1]
        self.assertLessEqual(abs((cols[0] + cols[-1] + 1) - w), 16, (cols[0], cols[-1]))
        self.assertEqual(self.rec.p.wait(60), REBOOT_STATUS)


class AlarmWindowTest(EntryCase):
    def test_lines_and_clear(self):
        # Input 3 armed always by a PC client; closed by board control: its
        # line "  03" with the clock's text.
        pc, _ = pc_login(self.port, "admin", ADMIN_PW)
        self.addCleanup(pc.close)
        self.assertEqual(pc.ask(0x40006, SET, struct.pack("<BBBBII", 0, 0, 0, 2, 0, 0), channel=2)["ret"], 0)
        arm = [0] * 8
        arm[2] = 2
        self.assertEqual(pc.ask(0x40016, SET, struct.pack("<I", 3) + b"\x01" * 24 + bytes(arm))["ret"], 0)
        self.ui.board("alarm-in", "2", "close")
        t = self.ui.wait_tree("the alarm line", lambda t: t["entry"]["notices"]["lines"] == [2] and t)
        line = t["entry"]["notices"]["texts"][0]
        self.assertEqual(len(line), 32)
        self.assertEqual(line[:12], "  03        ")
        self.assertRegex(line[12:], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ")
        alarm = self.ui.window(t, "ALARMINFO")
        self.assertFalse(alarm["visible"])
        # The popup's ALARM item shows it; CLEAR as "default" asks for a login.
        self.popup_item(7)
        t = self.ui.wait_tree("the alarm window", lambda t: self.ui.window(t, "ALARMINFO")["visible"] and t)
        self.assertFalse(self.ui.window(t, "KIVWIN")["enabled"])
        self.ui.click(*self.center(self.ui.find(t, 4)))
        self.login_dialog()

        def cleared(t):
            """the line gone"""
            return not self.ui.window(t, "USERLOGIN") and t["entry"]["notices"]["lines"] == [] and t
        self.type_login(ADMIN_PW, cleared)


class ColourTest(EntryCase):
    def test_chroma_changes_only_the_hue(self):
        before = cfg(self.root, "get", "chn_color")
        self.ui.login("admin", ADMIN_PW)
        title = self.ui.control(256 + 4)["rect"]  # channel 4's title, in the middle cell
        self.ui.click(title[0] + 10, title[3] + 40)
        self.ui.wait_tree("channel 4 selected", lambda t: t["live"]["sel_channel"] == 4)
        self.key(KEY_COLOR)
        t = self.entry("the colours got", lambda e: e["adjust"]["loaded"] == 1)
        colour = t["entry"]["adjust"]["color"]
        self.assertEqual(t["entry"]["adjust"]["channel"], 4)
        # CHROMA (slider 70) moved by a click on its track.
        x0, y0, x1, y1 = self.ui.find(t, 70)["rect"]
        self.ui.click(x0 + (x1 - x0) * (1 if colour[3] < 128 else 3) // 4 + 3, (y0 + y1) // 2)
        t = self.entry("a set sent", lambda e: e["adjust"]["sets"] >= 1)
        after = t["entry"]["adjust"]["color"]
        self.assertEqual(after[:3], colour[:3])
        self.assertNotEqual(after[3], colour[3])
        wait_until("the stored hue", lambda: cfg(self.root, "get", "chn_color") != before, timeout=20)
        self.key(EXIT)
        self.ui.wait_tree("closed", lambda t: not self.ui.window(t, "ADJUSTBAR") and
                          self.ui.window(t, "KIVWIN")["enabled"])


class PtzTest(EntryCase):
    def hold(self, button, release_off=False):
        """Presses a button of the PTZ strip with the mouse; the release on
        it or, with release_off, after moving off it."""
        x, y = self.center(self.ui.control(button))
        self.ui.move_to(x, y)
        self.ui.board("mouse", 0, 0, "left")
        return (x, y)

    def release(self, at, off=False):
        if off:
            self.ui.board("mouse", 0, -40, "left")
            self.ui.wait_tree("off the button", lambda t: t["pointer"] != list(at))
        self.ui.board("mouse", 0, 0, "none")

    def frame(self, cam):
        f = cam.read(7, timeout=15)
        self.assertEqual(f[:2], b"\xff\x01", f.hex())
        self.assertEqual(f[6], sum(f[1:6]) & 0xFF, f.hex())
        return f

    def click(self, wid):
        self.ui.click(*self.center(self.ui.control(wid)))

    def test_lens_presets_and_scan_on_the_line(self):
        from test_ptz import Camera, settings
        pc, _ = pc_login(self.port, "admin", ADMIN_PW)
        self.addCleanup(pc.close)
        self.assertEqual(pc.ask(0x50002, SET, settings(protocol=1, address=1), channel=2)["ret"], 0)
        cam = Camera(self.root)
        self.addCleanup(cam.close)
        self.ui.login("admin", ADMIN_PW)
        title = self.ui.control(256 + 2)["rect"]
        self.ui.click(title[0] + 10, title[3] + 40)
        self.ui.wait_tree("channel 2 selected", lambda t: t["live"]["sel_channel"] == 2)
        self.popup_item(6, at=(title[0] + 10, title[3] + 40))
        self.ui.wait_tree("the PTZ strip", lambda t: self.ui.window(t, "PTZCTRL")["visible"])

        # FOCUS NEAR held: the start frame, repeated by the recorder about
        # every 1.8 s; released on the button: one stop frame.
        stop = bytes.fromhex("FF 01 00 00 00 00 01")
        at = self.hold(46)
        start = self.frame(cam)
        self.assertNotEqual(start, stop)
        self.assertEqual(self.frame(cam), start, "repeated while held")
        self.release(at)
        self.assertEqual(self.frame(cam), stop)
        self.assertTrue(cam.quiet(2.5), "one stop, no more frames")
        # Released off the button: the same stop.
        at = self.hold(46)
        self.assertEqual(self.frame(cam), start)
        self.release(at, off=True)
        self.assertEqual(self.frame(cam), stop)

        # Preset 5: typed with the number keyboard, SETUP and CALL.
        self.click(65)
        t = self.ui.wait_tree("NUMKBD", lambda t: t["kit"]["numkbd"]["shown"] and t)
        key5 = [w for w in self.ui.window(t, "NUMKBD")["children"] if w["id"] == 1024 + 5][0]
        self.ui.click(*self.center(key5))
        self.ui.wait_tree("preset 5", lambda t: self.ui.find(t, 65)["text"].lstrip("0") == "5")
        self.ui.click(*self.center(key5), button="right")
        self.ui.wait_tree("NUMKBD closed", lambda t: not t["kit"]["numkbd"]["shown"])
        self.click(64)
        self.assertEqual(self.frame(cam), bytes.fromhex("FF 01 00 03 00 05 09"))
        self.click(66)
        self.assertEqual(self.frame(cam), bytes.fromhex("FF 01 00 07 00 05 0D"))

        # Mode 1 (SCAN CONTROL): START starts the scan, STOP stops it.
        combo = self.ui.control(61)["rect"]
        self.ui.click(combo[0] + 20, (combo[1] + combo[1] + 22) // 2)
        lst = self.ui.wait_tree("the mode list", lambda t: next(
            (w for w in all_windows(t) if w["class"] == "LISTBOX" and w["id"] == 101 and w["visible"]), None))
        self.ui.click(lst["client"][0] + 30, lst["client"][1] + 20 + 10)
        self.ui.wait_tree("mode 1", lambda t: t["entry"]["ptz"]["mode"] == 1 and self.ui.find(t, 55)["text"] == "START")
        # (The recorder's Pelco-D scan: preset calls 0x63 and 0x60.)
        self.click(55)
        self.assertEqual(self.frame(cam), bytes.fromhex("FF 01 00 07 00 63 6B"))
        self.click(62)
        self.assertEqual(self.frame(cam), bytes.fromhex("FF 01 00 07 00 60 68"))


class ColourPlayedTest(RecorderCase):
    """The encoder module (3) played by the test: the colour sliders send
    nothing before the get's answer, and a refused get shows message 89."""

    def setUp(self):
        super().setUp()
        self.m, self.ui = self.start_menu_with_played([3])
        self.ui.until_module(self.m, 3, COLOR)
        self.m.take_all(settle=0.5, to=3, tag=COLOR)

    def test_no_set_before_the_get_and_a_refused_get(self):
        self.ui.key(*KEY_COLOR)
        get = self.m.take(to=3, tag=COLOR, timeout=10)
        self.assertEqual((get["op"], get["param"], get["channel"]), (1, 0, 0))
        t = self.ui.wait_tree("the sliders", lambda t: self.ui.window(t, "ADJUSTBAR") and t)
        x0, y0, x1, y1 = self.ui.find(t, 70)["rect"]
        self.ui.click(x0 + (x1 - x0) * 3 // 4, (y0 + y1) // 2)
        self.ui.wait_tree("CHROMA moved", lambda t: self.ui.find(t, 71)["text"] != "0")
        self.assertTrue(self.m.none(1.0, to=3, tag=COLOR), "no set before the get's answer")
        self.m.send(3, get["src"], COLOR, 0x8000, seq=get["seq"], param=0, channel=0, ret=0x30011)
        t = self.ui.wait_tree("message 89", lambda t: any(b["text"] == "GAIN PARAMETER FAILURE!"
                                                          for b in t["kit"]["boxes"]) and t)
        self.assertEqual(t["entry"]["adjust"]["loaded"], 0)


if __name__ == "__main__":
    unittest.main()
