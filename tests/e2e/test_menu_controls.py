"""The menu's controls in the running menu program beside the real recorder:
the gallery of the test socket, driven by board control's mouse and keys
(through the recorder's "/tmp/mksvr"), its state read from the dump and its
pixels from the screenshot."""

import os
import time
import unittest

from kivtest import Menu, RecorderCase, all_windows, prog, wait_menu_layer

# The gallery's control ids (menu/core/controls/gallery.h).
PUSH, LABEL, CHECK, TOGGLE, TEXT, NUMBER, FIELD, LIST, COMBO, DOUBLE = range(1, 11)
SLIDER, BUDDY, KEY, SPACE, BACK, IP, DATE, TIME, PLAN, TIP, MENU, SUBMENU = range(11, 23)
# Panel keys as board control gives them: (code, value).
DOWN, ENTER, EXIT = (0xF8, 0x03), (0xF8, 0x19), (0xF8, 0x16)
PLUS, MINUS = (0xF8, 0x18), (0xF8, 0x17)
# Notification codes.
CBN_SELCHANGE, LBN_SELCHANGE, LBN_BROWSEON, LBN_BROWSEOFF = 1, 1, 6, 7
WM_HSCROLL, SLN_STARTCHANGE, SLN_ENDCHANGE, PMN_SELECT, PKN_CLICKED, PKN_RCLICK = 0x114, 0x200, 0x201, 0x200, 1, 2


class GalleryTest(RecorderCase):
    def setUp(self):
        super().setUp()
        self.rec = self.start(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1)
        launcher = self.procs[1]
        wait_menu_layer(self.rec, self.root)
        launcher.wait_for("started %s" % os.path.realpath(prog("menu")))
        self.ui = Menu(self.root)
        self.addCleanup(self.ui.close)
        self.ui.wait_tree("the first push", lambda t: t["link"]["tags"].get("0x3000b") == 8)
        self.ui.cmd("gallery open")

    def gallery(self, what="the gallery", check=lambda g: True):
        return self.ui.wait_tree(what, lambda t: t["gallery"] and check(t["gallery"]) and t["gallery"])

    @staticmethod
    def control(g, cid):
        return [c for c in g["controls"] if c["id"] == cid][0]

    def pixel(self, x, y):
        return self.ui.region((x, y, 1, 1))[0][0]

    def ink(self, client):
        """The columns (from the client area's left) in which a field's text
        is drawn: the pixels unlike the field's fill, which its right end shows."""
        l, t, r, b = client
        rows = self.ui.region((l, t, r - l, b - t))
        fill = rows[-1][-1]
        return sorted({x for row in rows for x, p in enumerate(row) if p != fill})

    def check_text_drawn(self, client, text):
        """The text of the dump stands in the field: ink in the 8-pixel cells
        of its characters from the margin, the last one included, and none
        beyond."""
        ink = self.ink(client)
        self.assertTrue(ink, "no text drawn")
        self.assertGreaterEqual(ink[0], 1)
        self.assertLess(ink[-1], 1 + 8 * len(text))
        self.assertGreaterEqual(ink[-1], 1 + 8 * (len(text) - 1))

    def in_combo(self, t, cls, wid):
        """A part of the gallery's COMBOBOX (other windows, such as the live
        view's PTZ strip, have combo boxes with parts of the same ids; the
        dropped list is a popup of its own, the shown one)."""
        return self.ui.window({"windows": [self.ui.window(t, "COMBOBOX", COMBO)]}, cls, wid)

    def test_clicks_toggle_a_check_box_and_choose_a_combo_item(self):
        g = self.gallery()
        box = self.control(g, CHECK)["rect"]
        push = self.control(g, PUSH)["rect"]
        top = box[1] + (box[3] - box[1] - 15) // 2  # the 15 x 15 box's top
        inside = (box[0] + 7, top + 7)  # the middle of the box
        white, tick = (box[0] + 4, top + 4), (box[0] + 6, top + 10)  # beside the tick, on its foot
        face = self.pixel(push[0] + 4, push[1] + 4)  # a push button's face: stock brush 0
        empty = self.pixel(*inside)
        self.assertNotEqual(empty, face)
        self.assertEqual(self.pixel(*tick), empty)
        self.ui.click(*inside)
        g = self.gallery("the check", lambda g: self.control(g, CHECK)["check"] == 1)
        self.assertEqual(self.pixel(*white), face, "the box is filled when the dump says checked")
        self.assertEqual(self.pixel(*tick), empty, "and ticked")
        self.assertEqual([n for n in g["notes"] if n["id"] == CHECK], [], "a click toggles and sends nothing")
        self.ui.click(inside[0] + 1, inside[1])
        self.gallery("unchecked", lambda g: self.control(g, CHECK)["check"] == 0)
        self.assertEqual(self.pixel(*white), empty)

        # The COMBOBOX: a click on its EDIT drops the list under it.
        combo = self.control(g, COMBO)["rect"]
        edit = self.in_combo(self.ui.tree(), "EDIT", 100)["client"]
        self.assertEqual(self.ink(edit), [], "nothing chosen yet")
        self.ui.click(combo[0] + 20, (combo[1] + combo[3]) // 2)
        t = self.ui.wait_tree("the list dropped", lambda t: self.control(t["gallery"], COMBO)["dropped"] and t)
        lst = [w for w in all_windows(t) if w["class"] == "LISTBOX" and w["id"] == 101 and w["visible"]][0]["rect"]
        self.assertEqual(lst[1], combo[3], "the list opens under the COMBOBOX")
        edge = (lst[0], lst[1] + 10)
        framed = self.pixel(*edge)
        # The third row: the item height is the menu font's 16 with 2 pixels above and below, as in the
        # gallery's own list.
        row_h = self.control(g, LIST)["item_height"]
        self.ui.click(lst[0] + 30, lst[1] + 2 + 2 * row_h + row_h // 2)
        g = self.gallery("the choice", lambda g: not self.control(g, COMBO)["dropped"])
        c = self.control(g, COMBO)
        self.assertEqual((c["sel"], c["text"]), (2, "CHANNEL 03"))
        self.assertIn({"code": CBN_SELCHANGE, "id": COMBO}, g["notes"])
        self.assertNotEqual(self.pixel(*edge), framed, "the list is gone from the screen")
        self.check_text_drawn(edit, c["text"])
        self.assertEqual(self.ui.tree()["focus"], self.in_combo(self.ui.tree(), "EDIT", 100)["hwnd"])

    def test_keys_type_digits_and_browse_a_list(self):
        # Down to the numeric field (the arrows move the focus).
        for _ in range(3):
            self.ui.key(*DOWN)
        self.gallery("the numeric field focused", lambda g: g["focus"] == NUMBER)
        for d in "907":
            self.ui.key(0x00, ord(d))
        g = self.gallery("the digits typed", lambda g: self.control(g, NUMBER)["text"] == "907")
        self.assertEqual(self.control(g, NUMBER)["value"], 907)
        # Down twice to the list (the caret leaves the field's picture with
        # the focus); Enter browses it, and the arrows then move its focus row.
        self.ui.key(*DOWN)
        self.gallery("the text field focused", lambda g: g["focus"] == FIELD)
        self.check_text_drawn(self.ui.window(self.ui.tree(), "EDIT", NUMBER)["client"], "907")
        self.ui.key(*DOWN)
        self.gallery("the list focused", lambda g: g["focus"] == LIST)
        self.ui.cmd("gallery clear")
        self.ui.key(*ENTER)
        self.gallery("browse mode", lambda g: g["browse"])
        for _ in range(7):
            self.ui.key(*DOWN)
        g = self.gallery("the focus row", lambda g: self.control(g, LIST)["cur"] == 7)
        lst = self.control(g, LIST)
        rows = (lst["rect"][3] - lst["rect"][1] - 4) // lst["item_height"]  # whole rows only
        self.assertEqual(lst["top"], max(0, 7 - rows + 1), "the focus row scrolled into view")
        self.assertEqual(g["focus"], LIST)
        self.ui.key(*ENTER)
        g = self.gallery("the choice", lambda g: self.control(g, LIST)["sel"] == [7])
        self.ui.key(*EXIT)
        g = self.gallery("browse mode left", lambda g: not g["browse"])
        self.assertEqual([(n["code"], n["id"]) for n in g["notes"]],
                         [(LBN_SELCHANGE, LIST), (LBN_BROWSEON, LIST), (LBN_SELCHANGE, LIST), (2, LIST),
                          (LBN_BROWSEOFF, LIST), (3, LIST)])
        self.assertEqual(self.control(g, LIST)["cur"], -1)

    @staticmethod
    def menu(g, mid):
        return [m for m in g["menus"] if m["id"] == mid][0]

    def drag_to(self, x, y, timeout=30):
        """Moves the pointer to (x, y) with the left button held."""
        deadline = time.monotonic() + timeout
        at = self.ui.tree()["pointer"]
        while at != [x, y]:
            if time.monotonic() > deadline:
                raise AssertionError("the pointer stays at %r, not (%d, %d)" % (at, x, y))
            self.ui.board("mouse", self.ui._step(x - at[0]), self.ui._step(y - at[1]), "left")
            at = self.ui.wait_tree("the pointer to move from %r" % (at,),
                                   lambda t, was=at: t["pointer"] != was and t["pointer"])

    def test_mouse_drags_the_slider_and_opens_the_popup_submenu(self):
        g = self.gallery()
        s = self.control(g, SLIDER)
        self.assertEqual((s["pos"], s["min"], s["max"]), (0, 0, 100))
        left, top = s["rect"][0], s["rect"][1]
        # The thumb (16 x 12) stands at 2 + 2 * position; its inside is the
        # face colour, the groove beside it is not.
        thumb_inside = self.pixel(left + 10, top + 6)
        self.assertNotEqual(self.pixel(left + 110, top + 6), thumb_inside)
        self.ui.move_to(left + 10, top + 6)
        self.ui.cmd("gallery clear")
        self.ui.board("mouse", 0, 0, "left")
        # Along the track and past its right end, then back to x = 110 of the
        # slider: 101 * (110 - 10) / 200 = 50.
        self.drag_to(left + 300, top + 30)
        self.gallery("the slider at its maximum", lambda g: self.control(g, SLIDER)["pos"] == 100)
        self.drag_to(left + 110, top + 6)
        self.ui.board("mouse", 0, 0, "none")
        g = self.gallery("the drag ended",
                         lambda g: {"code": SLN_ENDCHANGE, "id": SLIDER} in g["notes"])
        self.assertEqual(self.control(g, SLIDER)["pos"], 50)
        self.assertEqual(self.control(g, BUDDY)["text"], "50")
        scrolls = [n["value"] for n in g["notes"] if n["code"] == WM_HSCROLL]
        self.assertEqual(scrolls[-1], 50)
        self.assertIn(100, scrolls)
        codes = [n["code"] for n in g["notes"] if n["id"] == SLIDER]
        self.assertEqual(codes.count(SLN_STARTCHANGE), 1)
        self.assertLess(codes.index(SLN_STARTCHANGE), codes.index(WM_HSCROLL))
        # The picture agrees: the thumb's inside now at 2 + 100.
        self.ui.move_to(left + 150, top + 40)
        self.assertEqual(self.pixel(left + 110, top + 6), thumb_inside)
        self.assertNotEqual(self.pixel(left + 10, top + 6), thumb_inside)

        # A right click on the gallery's face opens the popup menu at the
        # pointer; menu and submenu lie within the gallery.
        gr = g["rect"]
        at = (gr[0] + 300, gr[1] + 20 + 150)
        self.ui.click(*at, button="right")
        g = self.gallery("the popup menu", lambda g: self.menu(g, MENU)["shown"])
        m = self.menu(g, MENU)
        self.assertEqual(m["rect"][:2], list(at))
        row = m["row"]
        # Over its fourth row (the submenu row): the submenu opens beside it.
        self.ui.move_to(m["rect"][0] + 60, m["rect"][1] + 2 + 1 + 3 * row + row // 2)
        g = self.gallery("the submenu", lambda g: self.menu(g, SUBMENU)["shown"])
        sub = self.menu(g, SUBMENU)
        self.assertEqual(self.menu(g, MENU)["sel"], 3)
        self.assertEqual(sub["rect"][0], m["rect"][2], "right of the menu")
        self.assertLessEqual(sub["rect"][2], gr[2])
        self.assertEqual(sub["rect"][1], m["rect"][1] + 1 + 3 * row)
        # Its second row chosen with a click: both close, the gallery hears.
        inside = (sub["rect"][0] + 40, sub["rect"][1] + 2 + 1 + row + row // 2)
        probe = (sub["rect"][2] - 6, inside[1])
        self.ui.move_to(*inside)
        g = self.gallery("the submenu row", lambda g: self.menu(g, SUBMENU)["sel"] == 1)
        selected = self.pixel(*probe)
        self.ui.click(*inside)
        g = self.gallery("the choice", lambda g: not self.menu(g, MENU)["shown"])
        self.assertFalse(self.menu(g, SUBMENU)["shown"])
        self.assertIn({"code": PMN_SELECT, "id": 202}, g["notes"])
        self.assertNotEqual(self.pixel(*probe), selected, "the selected row is gone from the screen")
        self.assertEqual(self.pixel(*probe), self.pixel(probe[0] - 40, probe[1]), "the gallery's face again")

    def test_key_clicks_and_panel_plus_minus_on_a_date(self):
        g = self.gallery()
        key = self.control(g, KEY)["rect"]
        self.ui.cmd("gallery clear")
        self.ui.click(key[0] + 8, key[1] + 8, button="right")
        self.ui.click(key[0] + 8, key[1] + 8)
        g = self.gallery("the key's clicks", lambda g: len([n for n in g["notes"] if n["id"] == KEY]) >= 2)
        self.assertEqual([n["code"] for n in g["notes"] if n["id"] == KEY], [PKN_RCLICK, PKN_CLICKED])

        # The date field: the year is selected by the focus; plus, plus, minus.
        self.ui.cmd("gallery focus %d" % DATE)
        date = self.ui.window(self.ui.tree(), "DATECTRL", DATE)
        d = self.control(g, DATE)
        self.assertEqual(d["fields"], ["2012", "02", "28"])
        l, t, r, b = date["client"]
        year = (l + d["field_x"][0], t, 4 * 8, b - t)  # the four digits, short of the caret after them

        def year_after(key, want):
            self.ui.key(*key)
            self.gallery("the year %s" % want, lambda g: self.control(g, DATE)["fields"][0] == want)
            return self.ui.region(year)

        first = year_after(PLUS, "2013")
        second = year_after(PLUS, "2014")
        third = year_after(MINUS, "2013")
        self.assertNotEqual(first, second, "the picture follows the dump")
        self.assertEqual(first, third, "the same year, the same pixels")
        self.assertEqual(self.control(self.gallery(), DATE)["value"], 2013 << 16 | 2 << 8 | 28)


if __name__ == "__main__":
    unittest.main()
