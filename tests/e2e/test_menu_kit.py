"""The dialog kit in the running menu program beside the real recorder,
through its test dialog (the test socket's word "kit"): message and tip
boxes answered by board control's keys and clicks, both on-screen keyboards
typing into their EDITs by the panel's keys and the mouse, focus moved by
the panel's arrows, probe pixels of boxes and keyboards on the monitor, and
the per-channel alarm-input record (0x40006) of the alarm module, which the
test plays, got and saved with the result box."""

import struct
import unittest

from kivtest import RecorderCase, wait_until

ALARMIN = 0x40006
REPLY = 0x8000
SCALE = 5  # system seconds per host second: a busy dialog gives up in 2 s

# Panel keys as board control gives them (code, value) and the virtual keys
# the menu's key map makes of them.
RIGHT, UP, DOWN, LEFT = (0xF8, 0x01), (0xF8, 0x02), (0xF8, 0x03), (0xF8, 0x27)
EXIT, ENTER, PAGE, EDIT = (0xF8, 0x16), (0xF8, 0x19), (0xF8, 0x28), (0xF8, 0x84)


def record(hold):
    """An alarm-input record (12 bytes) with its hold time in byte 1."""
    return bytes([0, hold, 0, 0]) + struct.pack("<II", 1, 2)


class KitDialogTest(RecorderCase):
    def setUp(self):
        super().setUp()
        self.m, self.ui = self.start_menu_with_played([4], KIV_TIME_SCALE=SCALE)
        # Ready: the alarm module takes the menu's requests.
        self.ui.until_module(self.m, 4, ALARMIN)
        self.m.take_all(settle=0.5, to=4, tag=ALARMIN)

    # ---- helpers ----

    def kit(self, *words):
        answer = self.ui.cmd("kit " + " ".join(str(w) for w in words))
        self.assertTrue(answer.startswith("ok"), answer)

    def state(self, what="the kit", check=lambda t: True):
        return self.ui.wait_tree(what, lambda t: check(t) and t)

    def dialog(self, t):
        return self.ui.window(t, "KITTEST")

    def key(self, k):
        self.ui.key(*k)

    def get(self, channel):
        """The dialog's get of a channel at the played alarm module."""
        m = self.m.take(to=4, tag=ALARMIN, timeout=10)
        self.assertEqual((m["op"], m["channel"], m["param"], m["body"]), (1, channel, 0, b""))
        return m

    def answer(self, m, body=b"", ret=0, cbsize=None):
        self.m.send(4, m["src"], m["tag"], REPLY, seq=m["seq"], param=m["param"], channel=m["channel"], body=body,
                    ret=ret, cbsize=cbsize)

    def boxes(self, t):
        return t["kit"]["boxes"]

    def box_texts(self, t):
        return [b["text"] for b in self.boxes(t)]

    def center(self, w):
        x0, y0, x1, y1 = w["rect"]
        return (x0 + x1) // 2, (y0 + y1) // 2

    # ---- tests ----

    def test_boxes_keyboards_and_focus_by_keys_and_clicks(self):
        self.kit("open")
        first = self.get(0)
        self.answer(first, record(7))
        t = self.state("the record shown", lambda t: self.ui.find(t, 1001)["text"] == "7")
        d = self.dialog(t)
        main = self.ui.window(t, "KIVWIN")
        self.assertFalse(main["enabled"], "the dialog blocks the main window")
        self.assertEqual(t["kit"]["screens"][0]["records"][0]["loaded"], 1)

        # Focus by the panel's arrows: right along row 0, down onto the
        # shorter row 1's last control, left back.
        grid = lambda t: [x for x in t["kit"]["dialogs"] if x["hwnd"] == d["hwnd"]][0]["grid"]
        self.assertEqual(grid(t)["id"], 1001)
        self.key(RIGHT)
        self.key(RIGHT)
        t = self.state("on 1003", lambda t: grid(t)["id"] == 1003 and self.ui.find(t, 1003)["focus"])
        self.key(DOWN)
        t = self.state("onto row 1's last", lambda t: grid(t)["id"] == 1005)
        self.key(UP)
        self.key(LEFT)
        t = self.state("on 1001", lambda t: grid(t)["id"] == 1001 and self.ui.find(t, 1001)["focus"])

        # NUMKBD: the panel's edit key asks for it beside the field; the
        # mouse types "42"; key 3 closes it and the field has the focus.
        self.key(EDIT)
        t = self.state("NUMKBD shown", lambda t: t["kit"]["numkbd"]["shown"])
        kb = t["kit"]["numkbd"]
        self.assertEqual(kb["edit_id"], 1001)
        num = self.ui.window(t, "NUMKBD")
        field = self.ui.find(t, 1001)
        self.assertEqual(num["rect"][0], field["rect"][2] + 1)
        self.assertEqual(num["rect"][1], field["rect"][1])
        self.probe_keyboard(self.ui.region(num["rect"][:2] + [77, 101], name="numkbd.png"))
        for k in (1028, 1026):
            key = [w for w in self.ui.window(t, "NUMKBD")["children"] if w["id"] == k][0]
            self.ui.click(*self.center(key))
        t = self.state("typed 42", lambda t: self.ui.find(t, 1001)["text"] == "42")
        self.key(EXIT)
        t = self.state("NUMKBD closed", lambda t: not t["kit"]["numkbd"]["shown"] and self.ui.find(t, 1001)["focus"])

        # CHARKBD for the text field: a click on 'h', the page key to upper
        # case, Enter on the highlighted 'H' (the click moved it there).
        self.key(RIGHT)
        self.key(EDIT)
        t = self.state("CHARKBD shown", lambda t: t["kit"]["charkbd"]["shown"])
        self.assertEqual(t["kit"]["charkbd"]["edit_id"], 1002)
        ch = self.ui.window(t, "CHARKBD")
        self.probe_keyboard(self.ui.region(ch["rect"][:2] + [245, 101], name="charkbd.png"))
        key_h = [w for w in ch["children"] if w["id"] == 1024 + 10 + 7][0]
        self.ui.click(*self.center(key_h))
        t = self.state("typed h", lambda t: self.ui.find(t, 1002)["text"] == "h")
        self.key(PAGE)
        t = self.state("upper case", lambda t: t["kit"]["page"] == 1)
        self.key(ENTER)
        t = self.state("typed H", lambda t: self.ui.find(t, 1002)["text"] == "hH")
        self.ui.click(*self.center(key_h), button="right")
        t = self.state("closed by a right click", lambda t: not t["kit"]["charkbd"]["shown"])

        # A YES/NO box: blocks the dialog; NO by key 3 with its tag.
        self.ui.click(*self.center(self.ui.find(t, 1021)))
        t = self.state("the box", lambda t: self.boxes(t))
        b = self.boxes(t)[0]
        self.assertEqual((b["buttons"], b["tag"], b["focus"], b["blocked"]), ([4, 8], 7, 4, d["hwnd"]))
        self.assertFalse(self.dialog(t)["enabled"])
        box = self.ui.window(t, "MSGBOX")
        self.probe_box(box)
        self.key(EXIT)
        t = self.state("answered NO", lambda t: t["kit_test"]["results"] == [[8, 7]] and not self.boxes(t))
        self.assertTrue(self.dialog(t)["enabled"])

        # A CONFIRM box and a tip box over one window: it stays disabled
        # until both are gone; the CONFIRM box answers nothing.
        self.kit("box", 1, 3, "FIRST")
        self.kit("tip", "WORKING")
        t = self.state("two boxes", lambda t: len(self.boxes(t)) == 2)
        self.kit("settext", 2, "null")
        self.assertIn("WORKING", self.box_texts(self.ui.tree()))
        self.key(ENTER)  # CONFIRM of the first box (the tip box takes no keys)
        t = self.state("one box left", lambda t: self.box_texts(t) == ["WORKING"])
        self.assertFalse(self.dialog(t)["enabled"])
        self.probe_box(self.ui.window(t, "MSGBOX", 2), tip=True)
        self.kit("destroy", 2)
        t = self.state("both gone", lambda t: not self.boxes(t) and self.dialog(t)["enabled"])
        self.assertEqual(t["kit_test"]["results"], [[8, 7]])

        # Two notices, each blocking the window on top (as a start's disk
        # notices do): Enter closes the second, then the first, whose
        # CONFIRM lost the focus to the second meanwhile; the monitor shows
        # the box go.
        self.kit("box", "0x1001", 0, "FIRST")
        self.kit("box", "0x1001", 0, "SECOND")
        t = self.state("two notices", lambda t: self.box_texts(t) == ["FIRST", "SECOND"])
        self.key(ENTER)
        t = self.state("the first left", lambda t: self.box_texts(t) == ["FIRST"])
        box = self.ui.window(t, "MSGBOX", 1)
        self.probe_box(box)
        x0, y0, x1, _ = box["rect"]
        band = (x0, y0 + 6, x1 - x0, 1)  # a row of the caption band
        caption = self.ui.region(band, name="band.png")[0]
        self.key(ENTER)
        t = self.state("the first closed by Enter", lambda t: not self.boxes(t) and self.dialog(t)["enabled"])
        wait_until("the box gone from the monitor", lambda: self.ui.region(band, name="band.png")[0] != caption,
                   timeout=30)
        self.assertEqual(t["kit_test"]["results"], [[8, 7]], "a notice answers nothing")

        # The movable popup dragged towards the bottom right corner stops
        # with its edges on the screen's.
        self.ui.click(*self.center(self.ui.find(t, 1022)))
        t = self.state("the popup", lambda t: self.ui.window(t, "KITPOPUP"))
        pop = self.ui.window(t, "KITPOPUP")
        self.assertEqual(pop["rect"], [300, 200, 420, 260])
        self.ui.drag(310, 210, t["screen"][0] - 1, t["screen"][1] - 1)
        t = self.state("dropped", lambda t: self.ui.window(t, "KITPOPUP")["rect"] != [300, 200, 420, 260])
        w, h = t["screen"]
        self.assertEqual(self.ui.window(t, "KITPOPUP")["rect"], [w - 120, h - 60, w, h])
        self.ui.click(*self.center(self.ui.window(t, "KITPOPUP")), button="right")
        t = self.state("the popup closed", lambda t: not self.ui.window(t, "KITPOPUP"))

        # EXIT by key 3 closes the dialog; the main window is enabled again.
        self.key(EXIT)
        t = self.state("closed", lambda t: t["kit_test"] is None)
        self.assertTrue(self.ui.window(t, "KIVWIN")["enabled"])

    def probe_keyboard(self, shot):
        """A keyboard on the monitor: a uniform 2-pixel frame; key 0 (the
        highlighted one) framed in another colour than key 1; key 1's label
        drawn on its face."""
        h, w = len(shot), len(shot[0])
        frame = shot[0][w // 2]
        self.assertEqual([shot[1][w // 2], shot[h - 1][w // 2], shot[h // 2][0], shot[h // 2][w - 1]], [frame] * 4)
        key0, key1 = shot[4][15], shot[4][39]  # the keys' top edges (client origin 2, key i at 2 + 24 i)
        self.assertNotEqual(key0, key1, "the highlighted key's frame")
        self.assertNotEqual(key1, frame)
        face = shot[7][30]
        self.assertTrue(any(shot[y][x] != face for y in range(8, 24) for x in range(31, 47)), "key 1's label")

    def probe_box(self, box, tip=False):
        """A box on the monitor: a message box's caption band over its face
        with its text at (16, 18) of the client area; a tip box's 2-pixel
        frame inset by 2 around its text."""
        x0, y0, x1, y1 = box["rect"]
        shot = self.ui.region((x0, y0, x1 - x0, y1 - y0), name="box.png")
        h, w = len(shot), len(shot[0])
        if tip:
            # Border (1 pixel), then 2 pixels of face, then the frame.
            frame = shot[h // 2][4]
            self.assertEqual([shot[h // 2][5], shot[4][w // 2], shot[5][w // 2]], [frame] * 3)
            face = shot[h // 2][8]
            self.assertNotEqual(frame, face)
            text = [(y, x) for y in range(h) for x in range(w) if 8 < x < 120 and 8 < y < h - 8 and shot[y][x] != face]
            self.assertTrue(text, "the tip's text")
            return
        caption, face = shot[6][w // 2], shot[h - 6][w // 2]
        self.assertNotEqual(caption, face, "the caption band")
        client_top = next(y for y in range(h) if shot[y][w // 2] != caption and y > 2)
        text = [x for y in range(client_top + 18, client_top + 34) for x in range(16, 160) if shot[y][x] != face]
        self.assertTrue(text, "the box's text at (16, 18)")

    def test_load_and_save_rules(self):
        self.kit("open")
        # A refused get: the failure box; SAVE sends nothing.
        self.answer(self.get(0), ret=0x40001)
        t = self.state("the failure", lambda t: self.box_texts(t) == ["GAIN PARAMETER FAILURE!"])
        self.key(ENTER)
        self.state("box gone", lambda t: not self.boxes(t))
        self.kit("channel", 2)  # channel 1
        m = self.get(1)
        # A short get: the same.
        self.answer(m, body=record(3)[:8])
        t = self.state("the failure again", lambda t: self.box_texts(t) == ["GAIN PARAMETER FAILURE!"])
        self.key(ENTER)
        t = self.state("box gone", lambda t: not self.boxes(t))
        self.ui.click(*self.center(self.ui.find(t, 1020)))
        self.assertTrue(self.m.none(0.5, to=4, tag=ALARMIN), "SAVE sent nothing")

        # A get answered after the channel changed is ignored.
        self.kit("channel", 3)
        old = self.get(2)
        self.kit("channel", 4)
        new = self.get(3)
        self.answer(old, record(11))
        self.answer(new, record(12))
        t = self.state("channel 3's record", lambda t: self.ui.find(t, 1001)["text"] == "12")
        self.assertFalse(self.boxes(t))

        # A save batch of the shown channel: the result box by the code.
        for code, text in ((0, "PARAMETER CONFIGURATION SUCCESS!"), (0x40002, "PARAMETER CONFIGURATION FAILURE!")):
            self.ui.click(*self.center(self.ui.find(t, 1020)))
            s = self.m.take(to=4, tag=ALARMIN, timeout=10)
            self.assertEqual((s["op"], s["channel"], s["param"], s["body"]), (2, 3, 2, record(12)))
            t = self.state("busy", lambda t: self.dialog_flags(t) & 0x10)
            self.answer(s, ret=code)
            t = self.state(text, lambda t: self.box_texts(t) == [text])
            self.assertFalse(self.dialog_flags(t) & 0x10)
            self.key(ENTER)
            t = self.state("box gone", lambda t: not self.boxes(t))

        # ALL: eight commands, param 1 ... param 2.
        self.kit("channel", 0)
        self.ui.click(*self.center(self.ui.find(t, 1020)))
        cmds = [self.m.take(to=4, tag=ALARMIN, timeout=10) for _ in range(8)]
        self.assertEqual([(c["channel"], c["param"]) for c in cmds], [(c, 1) for c in range(7)] + [(7, 2)])
        for c in cmds:
            self.answer(c, ret=0x40003 if c["channel"] == 2 else 0)
        t = self.state("the kept code decides", lambda t: self.box_texts(t) == ["PARAMETER CONFIGURATION FAILURE!"])
        self.key(ENTER)
        t = self.state("box gone", lambda t: not self.boxes(t))

        # A batch left unanswered gives up after 10 s of system time; its
        # late answer shows nothing.
        self.kit("channel", 4)
        self.answer(self.get(3), record(12))
        t = self.state("loaded", lambda t: t["kit"]["screens"][0]["records"][0]["loaded"])
        self.ui.click(*self.center(self.ui.find(t, 1020)))
        s = self.m.take(to=4, tag=ALARMIN, timeout=10)
        t = self.state("busy", lambda t: self.dialog_flags(t) & 0x10)
        self.key(EXIT)  # dropped while busy
        t = self.state("given up", lambda t: self.box_texts(t) == ["PARAMETER CONFIGURATION FAILURE!"], )
        self.assertIsNotNone(t["kit_test"], "key 3 was dropped while busy")
        self.key(ENTER)
        t = self.state("box gone", lambda t: not self.boxes(t))
        self.answer(s)
        t = self.state("the late answer read", lambda t: t["kit"]["screens"][0]["late"] == 0)
        self.assertFalse(self.boxes(t))

    def dialog_flags(self, t):
        d = self.dialog(t)
        return [x for x in t["kit"]["dialogs"] if x["hwnd"] == d["hwnd"]][0]["flags"]


if __name__ == "__main__":
    unittest.main()
