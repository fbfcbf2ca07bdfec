"""What a person sees of the menu beside the real recorder, on the pixels of
"/dev/fb1" and the monitor's screenshot, driven only by board control's keys
and mouse: the live view's clock shows exactly its current text at every
second; the live view is what it was at the start after full screen and
back, after the motion region editor and after playback; the login dialog,
its keyboard, the alarm window, the main menu and the detection setup show
nothing of the video moving under them, and leave nothing behind."""

import os
import unittest

from kivtest import BUILD, RecorderCase, all_windows, wait_until
from menucase import MenuScreen, start_live_menu, type_login
from screencheck import CLOCK_ID, KEY, ScreenRestored, assert_opaque, assert_own_background, image_panels, read_fb

ADMIN_PW = "480721"
# Board control's panel keys (code, value).
EXIT, MENU = (0xF8, 0x16), (0xF8, 0x3A)
KEY_7B = (0xF8, 0x26)  # nine windows
W9, H9 = 342, 256  # nine windows on VGA 1024


def wait_until_or_none(check, timeout=20):
    """wait_until that gives None instead of failing."""
    try:
        return wait_until("", check, timeout=timeout, step=0.3)
    except AssertionError:
        return None


def glyphs():
    """The 8 x 16 cells of the build's font for codes 0-127 (the clock's
    characters): 16 bytes a cell, a byte a row, the leftmost pixel the most
    significant bit."""
    with open(os.path.join(BUILD, "fonts", "asc16"), "rb") as f:
        return f.read()


class VisibleCase(RecorderCase, MenuScreen):
    ENV = {}

    def setUp(self):
        super().setUp()
        self.rec, self.ui = start_live_menu(self, **self.ENV)
        self.ui.wait_tree("the clock's first text", lambda t: self.ui.find(t, CLOCK_ID)["text"])

    def key(self, k):
        self.ui.key(*k)

    def chars(self, text):
        for c in text:
            self.ui.key(0x00, ord(c))

    def live(self, what, check):
        return self.ui.wait_tree(what, lambda t: check(t["live"]) and t["live"])

    def select_first(self):
        """Channel 0 selected by a click in its cell, as at the start (a
        right click for the popup selects the channel under it)."""
        self.ui.click(W9 // 2, H9 // 2)
        self.live("channel 0 selected", lambda v: v["sel_channel"] == 0)

    def rect(self, cls, t=None):
        return tuple(self.ui.window(t or self.ui.tree(), cls)["rect"])

    def log_in(self, then):
        """The login dialog the gate opened (unless the user's rights let
        `then` open at once), answered by the panel: the administrator's
        password typed into its field, CONFIRM; waits for the window `then`."""
        t = self.ui.wait_tree("the login dialog or " + then, lambda t: any(
            (w := self.ui.window(t, c)) and w["visible"] for c in ("USERLOGIN", then)) and t)
        if not self.ui.window(t, "USERLOGIN"):
            return t
        type_login(self.ui, ADMIN_PW)
        return self.shown(then)


class ClockTest(VisibleCase):
    ENV = {"KIV_TIME_SCALE": 4}  # a minute of the clock in 15 s

    def cells_hold_text(self):
        """The clock label's text (read before and after the frame), when its
        cells in "/dev/fb1" hold exactly that text's glyphs in one colour
        over the colour key, and nothing right of it; else None."""
        font = glyphs()
        before = self.ui.control(CLOCK_ID)
        fb = read_fb(self.root)
        after = self.ui.control(CLOCK_ID)
        text = after["text"]
        if fb is None or before["text"] != text or before["rect"] != after["rect"]:
            return None
        x0, y0, x1, _ = after["rect"]
        ink = set()
        for i, ch in enumerate(text.encode("latin-1")):
            for row in range(16):
                bits = font[16 * ch + row] if ch < 128 else 0
                for col in range(8):
                    v = fb.px(x0 + 8 * i + col, y0 + row)
                    if bits & (0x80 >> col):
                        ink.add(v)
                    elif v != KEY:
                        return None
        if len(ink) != 1 or KEY in ink:
            return None
        # Nothing of an older, longer text right of this one.
        if any(fb.px(x, y0 + row) != KEY for x in range(x0 + 8 * len(text), max(x1, x0 + 240)) for row in range(16)):
            return None
        return text

    def clock_seconds(self):
        hms = self.ui.control(CLOCK_ID)["text"].split()[1]
        h, m, s = map(int, hms.split(":"))
        return h * 3600 + m * 60 + s

    def test_the_clock_shows_only_its_current_text(self):
        start = self.clock_seconds()
        for after in (15, 62):
            wait_until("the clock %d s after the start" % after, lambda: self.clock_seconds() - start >= after,
                       timeout=120)
            text = wait_until("the clock's cells holding its text alone (%d s)" % after, self.cells_hold_text,
                              timeout=20)
            self.assertRegex(text, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [A-Z]{3}$")


class LiveViewTest(VisibleCase):
    def test_full_screen_then_a_digit_then_nine_windows(self):
        with ScreenRestored(self, self.ui, "full screen and back"):
            self.chars("3")
            self.live("full screen on channel 2", lambda v: (v["split_type"], v["sel_channel"]) == (0, 2))
            self.chars("5")
            self.live("full screen on channel 4", lambda v: (v["split_type"], v["sel_channel"]) == (0, 4))
            self.key(KEY_7B)
            self.live("nine windows", lambda v: v["split_type"] == 3)
            self.select_first()

    def test_login_dialog_keyboard_and_alarm_window_over_the_video(self):
        with ScreenRestored(self, self.ui, "the login dialog"):
            self.key(MENU)
            t = self.shown("USERLOGIN", "the login dialog")
            caret = (tuple(self.ui.find(t, 79)["rect"]),)  # the password field's caret blinks
            assert_opaque(self, self.ui, self.rect("USERLOGIN", t), "the login dialog", masks=caret)
            # The keyboard of the password field over the dialog and the
            # video, then hidden: the dialog whole again.
            self.click_control(t, 79)
            t = self.ui.wait_tree("a keyboard", lambda t: any(
                (w := self.ui.window(t, k)) and w["visible"] for k in ("NUMKBD", "CHARKBD")) and t)
            kbd = "NUMKBD" if self.ui.window(t, "NUMKBD")["visible"] else "CHARKBD"
            assert_opaque(self, self.ui, self.rect(kbd, t), "the keyboard")
            self.key(EXIT)
            t = self.ui.wait_tree("the keyboard hidden", lambda t: not self.ui.window(t, kbd)["visible"] and t)
            assert_opaque(self, self.ui, self.rect("USERLOGIN", t), "the login dialog after its keyboard", masks=caret)
            self.key(EXIT)
            self.gone("USERLOGIN")
        with ScreenRestored(self, self.ui, "the alarm window"):
            self.popup_item(7)
            t = self.ui.wait_tree("the alarm window", lambda t: self.ui.window(t, "ALARMINFO")["visible"] and t)
            assert_opaque(self, self.ui, self.rect("ALARMINFO", t), "ALARM INFORMATION")
            self.key(EXIT)
            self.ui.wait_tree("the alarm window hidden", lambda t: not self.ui.window(t, "ALARMINFO")["visible"])
            self.select_first()

    def test_region_editor_and_detection_setup(self):
        with ScreenRestored(self, self.ui, "the motion region editor"):
            self.key(MENU)
            t = self.log_in("MAINMENU")
            # Its picture holds pixels of the colour key of its own: left out.
            assert_opaque(self, self.ui, self.rect("MAINMENU", t), "MAIN MENU",
                          masks=image_panels(self.ui.window(t, "MAINMENU")))
            # ADVANCE over the main menu: its own background between its
            # buttons, nothing of the main menu's icons or tip.
            self.click_control(t, 89)
            t = self.shown("AVCSET", "ADVANCE")
            assert_own_background(self, self.ui, self.ui.window(t, "AVCSET"), "ADVANCE")
            self.key(EXIT)
            self.gone("AVCSET")
            t = self.shown("MAINMENU")
            assert_own_background(self, self.ui, self.ui.window(t, "MAINMENU"), "MAIN MENU after ADVANCE")
            self.click_control(t, 85)
            t = self.shown("SYSSET", "the configuration hub")
            self.click_control(t, 168)
            t = self.shown("MOTIONDCT", "VIDEO DETECTION SETUP")
            assert_opaque(self, self.ui, self.rect("MOTIONDCT", t), "VIDEO DETECTION SETUP")
            self.click_control(t, 415)
            t = self.shown("REGIONSET", "the region editor")
            close = tuple(self.ui.find(t, 456)["rect"])
            geom = t["recset"]["motiondct"]["region"]
            cw, ch = geom["cell"]
            # A right drag over the close button's cells clears them: the
            # button stays drawn (its pixels as before the drag).
            before = read_fb(self.root)
            self.ui.drag(max(close[0] - cw, 0), max(close[1] - ch, 0), min(close[2] + cw, 1023),
                         min(close[3] + ch, 767))
            self.ui.wait_tree("the cells marked", lambda t: any(r & 0x3FFFFF for r in t["recset"]["motiondct"]["area"]))
            got = []
            if not wait_until_or_none(lambda: (f := read_fb(self.root)) and got.append(f.diff(before, rect=close))
                                      or (got and got[-1][0] == 0)):
                self.fail("the close button was drawn over at %r" % (got[-1][1],))
            self.click_control(self.ui.tree(), 456)
            self.gone("REGIONSET")
            self.key(EXIT)
            self.gone("MOTIONDCT")
            self.key(EXIT)
            self.gone("SYSSET")
            t = self.shown("MAINMENU")
            # Back in the main menu: one control looks focused, the one that
            # has the focus; the button the mouse clicked shows no hover.
            menu = self.ui.window(t, "MAINMENU")
            buttons = [c for c in all_windows({"windows": [menu]}) if c["class"] in ("BUTTON", "DBUTTON")]
            looks = [(c["id"], c["flags"] & 0x23) for c in buttons if c["flags"] & 0x23]
            focus = [(c["id"], 0x02) for c in buttons if c["focus"]]
            self.assertEqual(looks, focus, "the main menu's buttons that look focused, pressed or hovered")
            self.key(EXIT)
            self.gone("MAINMENU")
            self.select_first()

    def test_rec_control_over_the_video(self):
        with ScreenRestored(self, self.ui, "REC CONTROL"):
            self.popup_item(10)
            t = self.log_in("RECORDCTRL")
            assert_opaque(self, self.ui, self.rect("RECORDCTRL", t), "REC CONTROL")
            assert_own_background(self, self.ui, self.ui.window(t, "RECORDCTRL"), "REC CONTROL")
            self.key(EXIT)
            self.gone("RECORDCTRL")
            self.select_first()

    def test_playback(self):
        with ScreenRestored(self, self.ui, "playback"):
            self.popup_item(5)
            t = self.log_in("PLAYSEARCH")
            # (no camera moves under playback: the framebuffer only)
            assert_opaque(self, self.ui, self.rect("PLAYSEARCH", t), "RECORDING SEARCH", moves=0)
            self.key(EXIT)
            self.ui.wait_tree("the search closed", lambda t: not self.ui.window(t, "PLAYSEARCH")["visible"])
            self.key(EXIT)
            self.ui.wait_tree("the playback closed", lambda t: t["playback"]["open"] == 0)
            self.select_first()


if __name__ == "__main__":
    unittest.main()
