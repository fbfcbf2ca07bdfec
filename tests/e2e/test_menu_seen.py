"""What a user sees of the menu's controls, with the real recorder and menu
program, driven only by board control's mouse and keys (the login through
its dialog) and judged on the monitor's pixels and the stored settings; the
menu's test socket only observes (where a window stands, when it shows).

- The pointer: before the mouse first moves, the arrow `kiv_board
  screenshot --cursor` shows stands where a click acts (the live view's
  menu opens there).
- RECORDING SETUP: the numeric keypad of a schedule field closes when a
  press lands elsewhere, and that press acts on what it was aimed at, never
  on the field (a press on a check box under the keypad's place types
  nothing into the end hour).
- SYSTEM SETUP: the language list shows the names it has pictures of as the
  pictures alone, and drops open at the current language; a language preview shows the window as it opens fresh in
  that language (date and time fields, lists with frames and arrows), also
  after SAVE."""

import os
import re
import subprocess
import unittest

from kivtest import RecorderCase, all_windows, prog, read_png_rgb, wait_until
from menucase import cfg_section, dialog_login, open_menu, wait_ready_led
from screencheck import clock_rect, settled_fb
from netclient import free_port

ADMIN_PW = "480721"
# Board control's panel keys (code, value).
UP, DOWN, ENTER, EXIT = (0xF8, 0x02), (0xF8, 0x03), (0xF8, 0x19), (0xF8, 0x16)
PLUS, MINUS = (0xF8, 0x18), (0xF8, 0x17)
ROW = 20  # a list row: the height of "X" (16) with 2 pixels above and below
AWAY = (4, 4)  # a place for the pointer where it touches no menu window


class SeenCase(RecorderCase):
    def setUp(self):
        super().setUp()
        subprocess.run([prog("kiv_cfg"), "ports", str(free_port()), str(free_port())], env=self.root.env(),
                       check=True, capture_output=True, timeout=30)
        self.rec = self.start(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, KIV_DISKS="sata:20G")
        self.ui = open_menu(self, self.rec)
        self.ui.wait_tree("the recorder's rights pushed", lambda t: t["link"]["tags"].get("0x10018"))
        wait_ready_led(self.root)

    # ---- what a user does ----

    def shown(self, cls):
        return self.ui.wait_tree(cls, lambda t: (w := self.ui.window(t, cls)) and w["visible"] and t)

    def click_control(self, t, wid, dx=None):
        """A click on control `wid` (at `dx` from its left, else its middle)."""
        x0, y0, x1, y1 = self.ui.find(t, wid)["rect"]
        self.ui.click(x0 + dx if dx is not None else (x0 + x1) // 2, (y0 + y1) // 2)

    def log_in(self):
        """MENU on the panel, the administrator's password typed into the
        login dialog by the panel's keys, CONFIRM: the main menu."""
        dialog_login(self.ui, ADMIN_PW)
        return self.shown("MAINMENU")

    def open_setup(self, t, button, cls):
        """SYSTEM SETUP of the main menu, then the hub's `button`."""
        self.click_control(t, 85)
        t = self.shown("SYSSET")
        self.click_control(t, button)
        return self.shown(cls)

    # ---- what a user sees ----

    def dropped(self, t):
        """The dropped list of a COMBOBOX, None when none is dropped."""
        lists = [w for w in all_windows(t) if w["class"] == "LISTBOX" and w["visible"]]
        return lists[0] if lists else None

    def shot(self, name="seen.png"):
        path = self.root.path("/" + name)
        self.ui.board("screenshot", path)
        _, _, rows = read_png_rgb(path)
        return rows

    @staticmethod
    def pixels(rows, rect, masks=()):
        """The pixels of screen rectangle `rect` (x0, y0, x1, y1), those
        inside any of `masks` left out."""
        x0, y0, x1, y1 = rect
        out = []
        for y in range(y0, y1):
            for x in range(x0, x1):
                if any(m[0] <= x < m[2] and m[1] <= y < m[3] for m in masks):
                    continue
                out.append(tuple(rows[y][3 * x:3 * x + 3]))
        return out

    def same(self, a, b, rect, masks=(), what=""):
        pa, pb = self.pixels(a, rect, masks), self.pixels(b, rect, masks)
        differ = sum(1 for p, q in zip(pa, pb) if p != q)
        self.assertEqual(differ, 0, "%s: %d of %d pixels differ in %r" % (what, differ, len(pa), (rect,)))


# The hardware cursor as `kiv_board screenshot --cursor` draws it: its 2-bit
# image (1 white, 2 black, 0 nothing) with the tip at the pointer.
ARROW = ("222222222...", "21111112....", "2111112.....", "2111122.....", "21111112....", "211111112...",
         "2122111112..", "22..2111112.", "2....2112222", "......212...", ".......22...", "........2...")


class PointerTest(SeenCase):
    def arrows(self, rows):
        """Where the cursor's arrow stands in a screenshot (its tip)."""
        want = [(dx, dy, (255, 255, 255) if c == "1" else (0, 0, 0))
                for dy, line in enumerate(ARROW) for dx, c in enumerate(line) if c != "."]
        h, w = len(rows), len(rows[0]) // 3
        found = []
        for y in range(h - len(ARROW)):
            row = rows[y]
            for x in range(w - 12):
                if tuple(row[3 * x:3 * x + 3]) != (0, 0, 0):
                    continue
                if all(tuple(rows[y + dy][3 * (x + dx):3 * (x + dx) + 3]) == c for dx, dy, c in want):
                    found.append((x, y))
        return found

    def test_the_pointer_is_drawn_where_a_click_acts_before_it_first_moves(self):
        # Nothing has moved the mouse since the menu program started: the
        # arrow stands where the pointer starts, the middle of the screen.
        path = self.root.path("/cursor.png")
        self.ui.board("screenshot", "--cursor", path)
        _, _, rows = read_png_rgb(path)
        drawn = self.arrows(rows)
        self.assertEqual(len(drawn), 1, "one arrow on the monitor: %r" % drawn)
        # A right click where the pointer is: the live view's menu opens
        # there, its corner at the click.
        self.ui.board("mouse", 0, 0, "right")
        self.ui.board("mouse", 0, 0, "none")
        t = self.ui.wait_tree("the live popup menu", lambda t: (w := self.ui.window(t, "POPMENU", 12)) and
                              w["visible"] and t)
        self.assertEqual(tuple(self.ui.window(t, "POPMENU", 12)["rect"][:2]), drawn[0],
                         "the click acted where the arrow was drawn")
        self.assertEqual(t["pointer"], list(drawn[0]))


class KeypadTest(SeenCase):
    def test_the_keypad_closes_on_a_press_elsewhere_and_types_only_where_aimed(self):
        before = cfg_section(self.root, "sched_record")
        t = self.open_setup(self.log_in(), 164, "RECORDSET")
        t = self.ui.wait_tree("the schedule loaded", lambda t: t["recset"]["recordset"]["loaded"] and t)
        self.ui.move_to(*AWAY)
        fresh = self.shot("fresh.png")
        # The end hour of the first range on the keypad: "1", "2" make 12.
        self.click_control(t, 245, dx=12)
        t = self.ui.wait_tree("the keypad", lambda t: t["kit"]["numkbd"]["visible"] and t)
        pad = self.ui.window(t, "NUMKBD")["rect"]
        for digit in (1, 2):
            x0, y0, x1, y1 = self.ui.find(t, 1024 + digit)["rect"]
            self.ui.click((x0 + x1) // 2, (y0 + y1) // 2)
        covered = [w for w in (246, 252, 258, 264) if self.overlaps(self.ui.find(t, w)["rect"], pad)]
        self.assertTrue(covered, "the keypad stands over NORMAL boxes")
        # A press on MOTION of the first range, beside the keypad: the keypad
        # is gone from the screen, every NORMAL box under its place shows as
        # before, MOTION toggles.
        self.click_control(t, 247)
        t = self.ui.wait_tree("the keypad closed", lambda t: not t["kit"]["numkbd"]["visible"] and t)
        self.ui.move_to(*AWAY)
        now = self.shot("closed.png")
        for w in covered:
            self.same(fresh, now, self.ui.find(t, w)["rect"], what="NORMAL box %d after the keypad" % w)
        self.assertNotEqual(self.pixels(fresh, self.ui.find(t, 247)["rect"]),
                            self.pixels(now, self.ui.find(t, 247)["rect"]), "MOTION toggled")
        # The NORMAL box of the first range, where the keypad's "0" stood:
        # it toggles, and the end hour stays 12.
        self.click_control(t, 246, dx=7)
        self.ui.move_to(*AWAY)
        t = self.ui.tree()
        wait_until("NORMAL toggled", lambda: self.pixels(self.shot("normal.png"), self.ui.find(t, 246)["rect"]) !=
                   self.pixels(fresh, self.ui.find(t, 246)["rect"]), timeout=30)
        self.click_control(t, 276)
        self.ui.wait_tree("the result box", lambda t: any(b["text"] == "PARAMETER CONFIGURATION SUCCESS!"
                                                          for b in t["kit"]["boxes"]))
        # Monday of channel 1 (entry 1 of the channel's week) as stored.
        key = "sched_record[1].ranges[0]."
        wait_until("the range stored", lambda: cfg_section(self.root, "sched_record")[key + "endHour"] == "12",
                   timeout=30)
        after = cfg_section(self.root, "sched_record")
        self.assertEqual(after[key + "endMinute"], "0")
        self.assertEqual(int(after[key + "kind"]), int(before[key + "kind"]) ^ 3, "NORMAL and MOTION toggled")
        self.assertEqual(after[key + "startHour"], before[key + "startHour"])

    @staticmethod
    def overlaps(a, b):
        return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


class LanguageTest(SeenCase):
    def name_pictures(self):
        """{code: (width, height, palette indices row by row)} of the
        normal pictures of the languages' own names, as the build drew them."""
        path = os.path.join(os.path.dirname(prog("menu")), "screens", "lang_name_pictures.cpp")
        with open(path) as f:
            text = f.read()
        out = {}
        for code, body in re.findall(r"name_(\d+)_n\[\d+\] = \{(.*?)\};", text, re.S):
            data = [int(v) for v in body.replace("\n", " ").split(",") if v.strip()]
            w = int.from_bytes(bytes(data[0:4]), "little")
            h = int.from_bytes(bytes(data[4:8]), "little")
            out[int(code)] = (w, h, data[44:44 + w * h])
        return out

    def test_the_language_list_shows_pictured_names_as_their_pictures_alone(self):
        pictures = self.name_pictures()
        t = self.open_setup(self.log_in(), 162, "NORMALSET")
        pictured = t["config"]["normalset"]["pictured"]
        self.click_control(t, 193)
        t = self.ui.wait_tree("the list dropped", lambda t: self.dropped(t) and t)
        lst = self.dropped(t)
        self.ui.move_to(*AWAY)
        rows = self.shot("list.png")
        cx0, cy0, cx1, _ = lst["client"]
        # The board enables every language in code order: row i is code i.
        # The English row (selected, drawn as text) gives the text colour
        # and its far end the background of a row that is not selected.
        self.assertEqual([c for c in range(5) if pictured >> c & 1], [0, 3, 4])
        bg = tuple(rows[cy0 + 2 * ROW + 8][3 * (cx1 - 3):3 * (cx1 - 2)])
        english = self.pixels(rows, (cx0, cy0 + ROW, cx1, cy0 + 2 * ROW))
        sel_bg = max(set(english), key=english.count)
        fg = next(p for p in english if p != sel_bg)
        for code in (0, 3, 4):
            w, h, bits = pictures[code]
            y0 = cy0 + code * ROW + (ROW - h) // 2  # the picture in the middle of its row
            want, got = [], []
            for r in range(h):
                for c in range(cx1 - cx0 - 2):
                    x = cx0 + 2 + c
                    got.append(tuple(rows[y0 + r][3 * x:3 * x + 3]))
                    want.append((fg if bits[r * w + c] == 5 else bg) if c < w else bg)
            differ = sum(1 for a, b in zip(want, got) if a != b)
            self.assertEqual(differ, 0, "row of language %d: %d pixels besides its picture" % (code, differ))


class LanguageDropTest(SeenCase):
    def test_the_language_list_opens_at_the_current_language(self):
        t = self.open_setup(self.log_in(), 162, "NORMALSET")
        # Latvian, the last of the list, by minus on the focused list
        # (English, Chinese, then round to the last).
        for _ in range(3):
            self.ui.key(*UP)
        self.ui.wait_tree("the language list focused", lambda t: (c := self.ui.find(t, 193)) and (
            c["focus"] or any(k["focus"] for k in c["children"])))
        for _ in range(2):
            self.ui.key(*MINUS)
        t = self.ui.wait_tree("Latvian previewed", lambda t: t["config"]["normalset"]["chosen"] == 20 and t)
        self.click_control(t, 193, dx=20)
        t = self.ui.wait_tree("the list dropped", lambda t: self.dropped(t) and t)
        cx0, cy0, cx1, cy1 = self.dropped(t)["client"]
        self.ui.move_to(*AWAY)
        # The rows filled in the selection's colour (system colour 2, the
        # screen's entry 0): the current language's row, in view.
        r, g, b = bytes.fromhex(self.ui.cmd("palette").split()[2][0:6])
        selected = ((r & 0xF8) << 8) | ((g & 0xFC) << 3) | (b >> 3)
        f = settled_fb(self.root, masks=[clock_rect(self.ui)])
        rows = (cy1 - cy0) // ROW
        filled = [i for i in range(rows) if sum(
            1 for y in range(cy0 + ROW * i + 2, cy0 + ROW * (i + 1) - 2) for x in range(cx0 + 2, cx1 - 2)
            if f.px(x, y) == selected) > (cx1 - cx0) * 4]
        self.assertEqual(filled, [rows - 1], "Latvian's row, the last, shown selected")
        # The mouse reaches it: a click on that row keeps Latvian.
        self.ui.click(cx0 + 30, cy0 + ROW * (rows - 1) + ROW // 2)
        t = self.ui.wait_tree("the list closed", lambda t: not self.dropped(t) and t)
        self.assertEqual(t["config"]["normalset"]["chosen"], 20)


class PreviewTest(SeenCase):
    def ns(self, t):
        return t["config"]["normalset"]

    def window(self, t):
        return self.ui.window(t, "NORMALSET")["rect"]

    def caption(self):
        """Caption 26 of the language being shown, as its code page's hex."""
        return self.ui.cmd("desc caption 26").split()[-1]

    def test_a_preview_shows_the_window_as_it_opens_in_that_language(self):
        t = self.open_setup(self.log_in(), 162, "NORMALSET")
        # Italian and Thai chosen in the dropped list by the mouse (the list
        # closing over the window), Russian by plus on the focused list; each
        # saved, then the window opened fresh in it.
        for code in (2, 4, 5):
            if code != 5:
                self.click_control(t, 193)
                t = self.ui.wait_tree("the list dropped", lambda t: self.dropped(t) and t)
                x0, y0, _, _ = self.dropped(t)["client"]
                self.ui.click(x0 + 30, y0 + code * ROW + ROW // 2)
            else:
                for _ in range(3):
                    self.ui.key(*UP)
                self.ui.wait_tree("the language list focused", lambda t: self.focused(t, 193))
                self.ui.key(*PLUS)
            t = self.ui.wait_tree("language %d previewed" % code, lambda t: self.ns(t)["chosen"] == code and
                                  self.ui.window(t, "NORMALSET")["text_hex"] == self.caption() and t)
            self.ui.move_to(*AWAY)
            preview = self.shot("preview%d.png" % code)
            # Down to SAVE by the panel (the grid stands on SAVE after a
            # click, on the list after the keys) and Enter; the result box
            # closed by the panel.
            for k in ([UP, DOWN] if code != 5 else [DOWN] * 3):
                self.ui.key(*k)
            self.ui.wait_tree("SAVE focused", lambda t: self.ui.find(t, 198)["focus"])
            self.ui.key(*ENTER)
            self.ui.wait_tree("the result box", lambda t: t["kit"]["boxes"])
            self.ui.key(*EXIT)
            t = self.ui.wait_tree("the box closed", lambda t: not t["kit"]["boxes"] and
                                  self.ui.find(t, 198)["focus"] and t)
            saved = self.shot("saved%d.png" % code)
            rect, clock = self.window(t), [self.ui.find(t, 184)["rect"]]
            self.click_control(t, 199)
            self.ui.wait_tree("closed", lambda t: self.ui.window(t, "NORMALSET") is None)
            self.click_control(self.shown("SYSSET"), 162)
            t = self.shown("NORMALSET")
            self.ui.move_to(*AWAY)
            fresh = self.shot("fresh%d.png" % code)
            self.assertEqual(self.window(t), rect)
            self.same(saved, fresh, rect, clock, "language %d after SAVE" % code)
            focus = [self.ui.find(t, w)["rect"] for w in (193, 198)]
            self.same(preview, fresh, rect, clock + focus, "language %d previewed" % code)

    def focused(self, t, wid):
        c = self.ui.find(t, wid)
        return c["focus"] or any(k["focus"] for k in c["children"])


if __name__ == "__main__":
    unittest.main()
