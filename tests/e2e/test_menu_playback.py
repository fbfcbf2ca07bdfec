"""Recording search and playback on the monitor: the real menu program
beside the real recorder, four channels recording files of a few seconds,
TZ pinned. The panel's play key opens the playback window from the live
view, SEARCH by the mouse lists today's recordings sixteen to a page, a
channel's row is played in the selected cell (the display module in
playback mode decoding it), and the bar's buttons and the panel's keys
pause, step, change speed, stop and play again, mute, and close back to
the live view."""

import os
import re
import unittest

from kivtest import Menu, RecorderCase, board, prog, wait_until
from test_menu_dispatch import cfg
from test_menu_entry import ROW as POP_ROW

ADMIN_PW = "480721"
PLAY_KEY, STEP_NEXT, EXIT_KEY, MUTE_KEY = (0xF8, 0x1B), (0xF8, 0x46), (0xF8, 0x16), (0xF8, 0x72)
VOLUME_UP, VOLUME_DOWN = (0xF8, 0x18), (0xF8, 0x17)
ROW = re.compile(r"^(\d+) +  (0[1-8])  ( N  | A  | M  ) (    0   | *\d+\.\d\d[KMG] *) "
                 r"\d\d:\d\d:\d\d \d\d:\d\d:\d\d$")


class MenuPlaybackTest(RecorderCase):
    def setUp(self):
        super().setUp()
        cfg(self.root, "rec-mode", 2, 2, 2, 2, 0, 0, 0, 0)
        self.rec = self.start(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, KIV_REC_FILE_SECONDS=6, TZ="UTC")
        self.rec.wait_for("osd run...", timeout=120)
        self.ui = Menu(self.root)
        self.addCleanup(self.ui.close)
        self.ui.wait_tree("the main window shown", lambda t: self.ui.window(t, "KIVWIN")["visible"] and
                          t["live"]["osd_dc"])
        self.ui.login("admin", ADMIN_PW)

    # ---- helpers ----

    def pb(self, what, check=lambda p: True, timeout=30):
        try:
            return self.ui.wait_tree(what, lambda t: check(t["playback"]) and t["playback"], timeout=timeout)
        except AssertionError:
            t = self.ui.tree()
            raise AssertionError("timed out waiting for %s: %s; link %s; boxes %s" % (
                what, t["playback"], t["link"]["recent"][-6:], t["kit"]["boxes"])) from None

    def child(self, t, cls, wid):
        parent = self.ui.window(t, cls)
        for w in parent["children"]:
            if w["id"] == wid:
                return w
        return None

    def click(self, cls, wid):
        x0, y0, x1, y1 = self.child(self.ui.tree(), cls, wid)["rect"]
        self.ui.click((x0 + x1) // 2, (y0 + y1) // 2)

    def search(self):
        """SEARCH clicked; the dialog's state after the reply."""
        before = self.ui.tree()["playback"]["ps"]["replies"]
        self.click("PLAYSEARCH", 25)
        return self.pb("the search reply", lambda p: p["ps"]["replies"] > before)

    def status(self, text):
        return self.pb("the status %r" % text, lambda p: p["status"] == text)

    # ---- test ----

    def test_search_play_pause_speeds_stop_mute_and_close(self):
        # The panel's play key on the live view opens the window (the
        # recorder's rights reach the menu once it is ready).
        def opened():
            self.ui.key(*PLAY_KEY)
            try:
                self.pb("the window", lambda p: p["open"] == 1, timeout=2)
                return True
            except AssertionError:
                return False
        wait_until("the playback window", opened, timeout=60)
        t = self.ui.wait_tree("the search dialog shown", lambda t: self.ui.window(t, "PLAYSEARCH")["visible"])
        self.assertFalse(self.ui.window(t, "KIVWIN")["enabled"])
        self.assertIn("panel=playback", board(self.root, "display")[1])
        # Today's recordings: at least 17 of the four channels give two pages.
        def enough():
            p = self.search()
            if self.ui.tree()["kit"]["boxes"]:
                # "MATCHING RECORD NOT FOUND!" until the index is ready: the
                # box's CONFIRM by the panel's exit key.
                self.ui.key(*EXIT_KEY)
                self.ui.wait_tree("the box gone", lambda t: not t["kit"]["boxes"])
            return p["ps"]["pages"] >= 2 and p
        p = wait_until("17 recordings", enough, timeout=120)
        self.assertEqual(len(p["rows"]), 16)
        for i, row in enumerate(p["rows"]):
            m = ROW.match(row)
            self.assertTrue(m, row)
            self.assertEqual(int(m.group(1)), i + 1)
            self.assertIn(m.group(2), ("01", "02", "03", "04"))
        self.assertTrue(p["ps"]["page"] == 1)
        self.click("PLAYSEARCH", 29)
        p = self.pb("page 2", lambda p: p["ps"]["page"] == 2 and not p["ps"]["outstanding"] and p["rows"])
        self.assertEqual(int(ROW.match(p["rows"][0]).group(1)), 17)
        self.click("PLAYSEARCH", 27)
        p = self.pb("page 1", lambda p: p["ps"]["page"] == 1 and not p["ps"]["outstanding"] and p["rows"])

        # FILE SELECT, a row of channel 3 (shown as 04) played in the
        # selected cell.
        self.ui.cmd("playback playtype 0")
        # The longest of channel 4's finished files on the page.
        def seconds(r):
            a, b = r.split()[-2:]
            f = lambda x: int(x[:2]) * 3600 + int(x[3:5]) * 60 + int(x[6:])
            return f(b) - f(a)
        row = max((i for i, r in enumerate(p["rows"]) if ROW.match(r).group(2) == "04"),
                  key=lambda i: seconds(p["rows"][i]))
        self.assertGreaterEqual(seconds(p["rows"][row]), 4)
        self.ui.cmd("playback row %d" % row)
        self.click("PLAYSEARCH", 30)
        p = self.pb("the file playing", lambda p: p["ch"][0]["flags"] & 0x5 == 0x5 and p["ch"][0]["samples"] > 0)
        self.status("1X")
        wait_until("the cell decoding", lambda: re.search(r"dec slot0 .*decoded=[1-9]",
                                                          board(self.root, "display")[1]), timeout=30)
        # Pause, one frame on (the panel's key 133), go on.
        self.click("AVCBAR", 104)
        self.status("PAUSED")
        self.ui.key(*STEP_NEXT)
        self.status("PAUSED")
        self.click("AVCBAR", 104)
        self.status("1X")
        # Slower down to STEP and no further, then faster up to 8X (where
        # the rest of the file may already be over).
        for text in ("1/2X", "1/4X", "1/8X", "STEP"):
            self.click("AVCBAR", 106)
            self.status(text)
        self.click("AVCBAR", 106)
        self.assertEqual(self.ui.tree()["playback"]["ch"][0]["speed"], 0)
        for text in ("1/8X", "1/4X", "1/2X", "1X", "2X", "4X"):
            self.click("AVCBAR", 108)
            self.status(text)
        self.click("AVCBAR", 108)
        self.pb("8X", lambda p: p["ch"][0]["speed"] == 7 and p["status"] in ("8X", "STOPPED"))
        # The end of the file; PLAY starts it again, STOP keeps it, PLAY
        # once more plays to its end.
        self.status("STOPPED")
        self.click("AVCBAR", 104)
        self.status("1X")
        self.click("AVCBAR", 105)
        self.status("STOPPED")
        self.click("AVCBAR", 104)
        p = self.status("1X")
        self.assertEqual(p["ch"][0]["flags"] & 0x5, 0x5)
        self.status("STOPPED")
        # TIME LIMIT over today for channels 0-3 (5-8 unchecked by the
        # mouse): the four play in step.
        self.click("AVCBAR", 111)
        self.ui.wait_tree("the search dialog shown", lambda t: self.ui.window(t, "PLAYSEARCH")["visible"])
        self.ui.cmd("playback playtype 1")
        for wid in (21, 22, 23, 24):
            self.click("PLAYSEARCH", wid)
        self.pb("channels 0-3", lambda p: p["ps"]["mask"] == 0x0F)
        self.click("PLAYSEARCH", 30)
        self.pb("the range playing", lambda p: p["flags"] & 0x05 == 0x05)
        self.status("1X")
        def four():
            out = board(self.root, "display")[1]
            return len(re.findall(r"dec slot\d .*decoded=[1-9]", out)) >= 4 and out
        wait_until("four cells decoding", four, timeout=30)
        # The volume keys reach the sound chip through the recorder.
        v = self.ui.tree()["playback"]["volume"]
        key, v = (VOLUME_DOWN, v - 1) if v == 15 else (VOLUME_UP, v + 1)
        self.ui.key(*key)
        self.pb("the volume", lambda p: p["volume"] == v)
        self.rec.wait_for("3volume=%d" % v)
        # Mute, then close while muted: unmuted first, then the live view.
        self.ui.key(*MUTE_KEY)
        self.pb("muted", lambda p: p["flags"] & 0x20)
        self.rec.wait_for("audio mute------")
        self.ui.key(*EXIT_KEY)
        self.rec.wait_for("audio mute cancel")
        self.pb("closed", lambda p: p["open"] == 0)
        self.ui.wait_tree("the live view back", lambda t: self.ui.window(t, "KIVWIN")["enabled"])
        wait_until("the live layout", lambda: "panel=playback" not in board(self.root, "display")[1], timeout=30)

        # From the main menu (the live view's popup item 12): PLAY BACK opens
        # the window over the menu, which stays disabled until it closes.
        self.ui.click(500, 100, button="right")
        pop = self.ui.wait_tree("POPMENU 12 open", lambda t: self.ui.window(t, "POPMENU", 12)["visible"] and
                                self.ui.window(t, "POPMENU", 12))
        self.ui.click(pop["client"][0] + 40, pop["client"][1] + 1 + POP_ROW * 12 + POP_ROW // 2)
        self.ui.wait_tree("the main menu", lambda t: self.ui.window(t, "MAINMENU") and
                          self.ui.window(t, "MAINMENU")["visible"])
        x0, y0, x1, y1 = self.ui.find(self.ui.tree(), 83)["rect"]
        self.ui.click((x0 + x1) // 2, (y0 + y1) // 2)
        self.pb("the window from the main menu", lambda p: p["open"] == 1)
        self.assertFalse(self.ui.window(self.ui.tree(), "MAINMENU")["enabled"])
        self.ui.key(*EXIT_KEY)  # the search dialog closes
        self.ui.wait_tree("the search dialog hidden", lambda t: not self.ui.window(t, "PLAYSEARCH")["visible"])
        self.ui.key(*EXIT_KEY)  # the window closes
        self.pb("closed again", lambda p: p["open"] == 0)
        self.ui.wait_tree("the main menu enabled", lambda t: self.ui.window(t, "MAINMENU")["enabled"])


if __name__ == "__main__":
    unittest.main()
