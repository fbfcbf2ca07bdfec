"""The menu's controls in the running menu program beside the real recorder:
the gallery of the test socket, driven by board control's mouse and keys
(through the recorder's "/tmp/mksvr"), its state read from the dump and its
pixels from the screenshot."""

import os
import unittest

from kivtest import Menu, RecorderCase, all_windows, prog

# The gallery's control ids (menu/core/controls/gallery.h).
PUSH, LABEL, CHECK, TOGGLE, TEXT, NUMBER, FIELD, LIST, COMBO, DOUBLE = range(1, 11)
# Panel keys as board control gives them: (code, value).
DOWN, ENTER, EXIT = (0xF8, 0x03), (0xF8, 0x19), (0xF8, 0x16)
# Notification codes.
CBN_SELCHANGE, LBN_SELCHANGE, LBN_BROWSEON, LBN_BROWSEOFF = 1, 1, 6, 7


class GalleryTest(RecorderCase):
    def setUp(self):
        super().setUp()
        self.rec = self.start(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1)
        launcher = self.procs[1]
        self.rec.wait_for("osd run...", timeout=120)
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
        inside = (box[0] + 7, box[1] + (box[3] - box[1]) // 2)  # the middle of the 15 x 15 box
        face = self.pixel(push[0] + 4, push[1] + 4)  # a push button's face: stock brush 0
        empty = self.pixel(*inside)
        self.assertNotEqual(empty, face)
        self.ui.click(*inside)
        g = self.gallery("the check", lambda g: self.control(g, CHECK)["check"] == 1)
        self.assertEqual(self.pixel(*inside), face, "the box is filled when the dump says checked")
        self.assertEqual([n for n in g["notes"] if n["id"] == CHECK], [], "a click toggles and sends nothing")
        self.ui.click(inside[0] + 1, inside[1])
        self.gallery("unchecked", lambda g: self.control(g, CHECK)["check"] == 0)
        self.assertEqual(self.pixel(*inside), empty)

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
        # The third row: the item height is the menu font's + 1, as in the gallery's own list.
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
        rows = -(-(lst["rect"][3] - lst["rect"][1] - 4) // lst["item_height"])  # a partial row counts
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


if __name__ == "__main__":
    unittest.main()
