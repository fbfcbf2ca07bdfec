"""Recording search and playback on the monitor: the real menu program
beside the real recorder, four channels recording files of a few seconds,
TZ pinned. The panel's play key opens the playback window from the live
view, SEARCH by the mouse lists today's recordings sixteen to a page, a
channel's row is played in the selected cell (the display module in
playback mode decoding it), and the bar's buttons and the panel's keys
pause, step, change speed, stop and play again, mute, and close back to
the live view. The bar's and the page buttons' pictures and the played
channels' pictures are probed in the monitor's screenshot.

With the record manager (9) and the playback manager (13) played by the
test: a search reply of more records than a page, the play refusals'
messages over the search dialog, progress that must leave the slider and
a second file for the cell."""

import os
import re
import struct
import sys
import unittest

from kivtest import RecorderCase, board, read_png_rgb, wait_until
from menucase import open_menu
from test_display import DisplayCase, Shot
from test_menu_dispatch import cfg
from test_menu_entry import ROW as POP_ROW
from test_record_search import HEAD, SLOT

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "menu", "screens", "pictures", "gen"))
import pictures  # noqa: E402  (the generator's own drawings, to compare with)

ADMIN_PW = "480721"
PLAY_KEY, STEP_NEXT, EXIT_KEY, MUTE_KEY = (0xF8, 0x1B), (0xF8, 0x46), (0xF8, 0x16), (0xF8, 0x72)
VOLUME_UP, VOLUME_DOWN = (0xF8, 0x18), (0xF8, 0x17)
ROW = re.compile(r"^(\d+) +  (0[1-8])  ( N  | A  | M  ) (    0   | *\d+\.\d\d[KMG] *) "
                 r"\d\d:\d\d:\d\d \d\d:\d\d:\d\d$")
# The nine cells of the playback layout on the 1024 x 768 monitor.
CELLS = [((c % 3) * 342, (c // 3) * 256, 340, 256) for c in range(9)]
# The bar's buttons and their pictures before anything plays.
BAR = {104: "bar_play", 105: "bar_stop", 106: "bar_slow", 107: "bar_normal", 108: "bar_fast", 109: "bar_voice",
       111: "bar_search", 112: "bar_full", 113: "bar_quad", 114: "bar_hide", 116: "bar_exit"}


class Pictures:
    """Compares a screenshot with the generator's pictures: every palette
    index the pictures use shows as one colour wherever it is drawn, and
    two indices never as the same colour; a button matches when one of its
    four states fits pixel for pixel."""

    def __init__(self, ui):
        self.ui = ui
        self.colour = {}

    def shot(self, name="pictures.png"):
        path = self.ui.root.path("/" + name)
        self.ui.board("screenshot", path)
        return read_png_rgb(path)[2]

    def state(self, rows, rect, name):
        x0, y0, x1, y1 = rect
        for state in ("normal", "hover", "focused", "pressed"):
            c = pictures.PICTURES["%s.%s" % (name, state)]()
            if (c.w, c.h) != (x1 - x0, y1 - y0):
                return "size %dx%d, the picture %dx%d" % (x1 - x0, y1 - y0, c.w, c.h)
            trial = dict(self.colour)
            fits = all(trial.setdefault(c.px[y * c.w + x], bytes(rows[y0 + y][3 * (x0 + x):3 * (x0 + x + 1)])) ==
                       bytes(rows[y0 + y][3 * (x0 + x):3 * (x0 + x + 1)]) for y in range(c.h) for x in range(c.w))
            if fits and len(set(trial.values())) == len(trial):
                self.colour = trial
                return state
        return None


class MenuPlaybackTest(RecorderCase):
    def setUp(self):
        super().setUp()
        cfg(self.root, "rec-mode", 2, 2, 2, 2, 0, 0, 0, 0)
        self.rec = self.start(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, KIV_REC_FILE_SECONDS=10, TZ="UTC")
        self.ui = open_menu(self, self.rec)
        self.ui.login("admin", ADMIN_PW)
        self.pictures = Pictures(self.ui)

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

    def shows_pictures(self, cls, buttons):
        """The buttons {id: picture set} of window `cls` show their
        pictures in the monitor's screenshot (the pointer first moved off
        them: a bar button's tool tip shows while it hovers)."""
        self.ui.move_to(700, 100)
        t = self.ui.tree()
        rows = self.pictures.shot()
        for wid, name in buttons.items():
            state = self.pictures.state(rows, self.child(t, cls, wid)["rect"], name)
            self.assertIn(state, ("normal", "hover", "focused", "pressed"), "button %d does not show %s: %s" % (
                wid, name, state))

    def shows_channels(self, cameras):
        """Cells {cell: camera} show the camera's picture on the monitor
        once the display module reports a picture in each."""
        self.pb("pictures in cells %r" % sorted(cameras), lambda p: all(p["ch"][c]["flags"] & 0x100 for c in cameras))
        def lit():
            shot = Shot(self.root)
            try:
                for cell, cam in cameras.items():
                    DisplayCase.shows_camera(self, shot, CELLS[cell], cam)
                return True
            except AssertionError as e:
                self.last_shot = str(e)
                return False
        wait_until("the cameras' pictures in cells %r (%s)" % (cameras, getattr(self, "last_shot", "")), lit,
                   timeout=30)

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
        listed = p["rows"]
        self.click("PLAYSEARCH", 27)
        p = self.pb("page 1", lambda p: p["ps"]["page"] == 1 and not p["ps"]["outstanding"] and p["rows"])
        listed += p["rows"]
        self.shows_pictures("PLAYSEARCH", {27: "search_prev", 29: "search_next"})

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
        # Pause at once, with pause on the play button: the file lasts a few
        # seconds, less than a busy machine may take for the looks below.
        self.assertEqual(self.ui.tree()["playback"]["play_picture"], "pause")
        self.click("AVCBAR", 104)
        self.status("PAUSED")
        # One frame on (the panel's key 133); the selected cell shows camera
        # 3, the bar its pictures with play on the play button.
        self.ui.key(*STEP_NEXT)
        self.status("PAUSED")
        wait_until("the cell decoding", lambda: re.search(r"dec slot0 .*decoded=[1-9]",
                                                          board(self.root, "display")[1]), timeout=30)
        self.shows_channels({0: 3})
        self.shows_pictures("AVCBAR", {**BAR, 104: "bar_play"})
        # Go on, slower down to STEP and no further (pause shown on the play
        # button while the file plays eight times slower), then faster up to
        # 8X (where the rest of the file may already be over).
        self.click("AVCBAR", 104)
        self.status("1X")
        for text in ("1/2X", "1/4X", "1/8X", "STEP"):
            self.click("AVCBAR", 106)
            self.status(text)
            if text == "1/8X":
                self.shows_pictures("AVCBAR", {104: "bar_pause"})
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
        # TIME LIMIT over the span of the two pages' files for channels 0-3
        # (5-8 unchecked by the mouse): the four play in step.
        self.click("AVCBAR", 111)
        self.ui.wait_tree("the search dialog shown", lambda t: self.ui.window(t, "PLAYSEARCH")["visible"])
        self.ui.cmd("playback playtype 1")
        day_seconds = lambda hms: int(hms[:2]) * 3600 + int(hms[3:5]) * 60 + int(hms[6:])
        first = min(day_seconds(r.split()[-2]) for r in listed)
        last = max(day_seconds(r.split()[-1]) for r in listed)
        self.assertGreater(last - first, 20, listed)
        self.ui.cmd("playback range %d %d" % (first, last))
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
        self.shows_channels({0: 0, 1: 1, 2: 2, 3: 3})
        # A drag of the position slider seeks all four: the ticks go on from
        # where it was let go, well away from where they were (ahead in the
        # range's first half; back from its second, where a busy machine may
        # be by now).
        now = self.ui.tree()["playback"]
        before, (lo, hi) = now["pos"], now["pos_range"]
        x0, y0, x1, y1 = self.child(self.ui.tree(), "AVCBAR", 103)["rect"]
        y = (y0 + y1) // 2
        near, far = x0 + (x1 - x0) // 10, x0 + (x1 - x0) * 17 // 20
        ahead = before < (lo + hi) // 2
        if ahead:
            self.ui.drag(near, y, far, y, release=False)
        else:
            self.ui.drag(far, y, near, y, release=False)
        # The place is read while the button is held: the ticks leave the
        # slider alone then. Once it is let go, a tick the recorder sent
        # before it took the seek may still show the old place for a moment.
        target = self.pb("the slider held", lambda p: p["flags"] & 0x40)["pos"]
        if ahead:
            self.assertGreater(target, before + 5, "the drag's place is ahead of the play")
        else:
            self.assertLess(target, before - 5, "the drag's place is behind the play")
        self.ui.board("mouse", 0, 0, "none")
        self.pb("the slider let go", lambda p: not p["flags"] & 0x40)
        self.pb("ticks from the new place", lambda p: target + 1 <= p["pos"] <= target + 4, timeout=15)
        decoded = [int(n) for n in re.findall(r"dec slot[0-3] .*decoded=(\d+)", board(self.root, "display")[1])]
        self.assertEqual(len(decoded), 4)
        wait_until("the four cells decoding on", lambda: all(
            int(n) > d for n, d in zip(re.findall(r"dec slot[0-3] .*decoded=(\d+)", board(self.root, "display")[1]),
                                       decoded)), timeout=30)
        # The volume keys reach the sound chip through the recorder.
        v = self.ui.tree()["playback"]["volume"]
        key, v = (VOLUME_DOWN, v - 1) if v == 15 else (VOLUME_UP, v + 1)
        self.ui.key(*key)
        self.pb("the volume", lambda p: p["volume"] == v)
        self.rec.wait_for("3volume=%d" % v)
        # Mute, then close while muted: unmuted first, then the live view.
        self.ui.key(*MUTE_KEY)
        self.pb("muted", lambda p: p["flags"] & 0x20 and p["voice_picture"] == "mute")
        self.rec.wait_for("audio mute------")
        self.shows_pictures("AVCBAR", {109: "bar_mute"})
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


SEARCH, PLAY, STOP, GOTO, PROGRESS, PICTURE = 0x90002, 0xD0001, 0xD0002, 0xD0007, 0xD0011, 0xD001F
DAY = 1699920000  # 2023-11-14 00:00:00 UTC


def records(first, count, sizes=()):
    """`count` records of channels 0-7 a minute apart from DAY, ids from
    `first`; the first sizes as given, then 10000 bytes each."""
    out = b""
    for i in range(count):
        size = sizes[i] if i < len(sizes) else 10000
        start = DAY + 60 * (first + i)
        out += SLOT.pack(first + i, size, start, start + 50, (first + i) % 8, 0, 0, 0, 1)
    return out


def reply_head(request, count, total):
    """The head of a search reply to `request` announcing `count` records."""
    h = list(HEAD.unpack(request))
    h[4], h[5], h[10] = count, 24, total
    return HEAD.pack(*h)


class PlayedModulesTest(RecorderCase):
    """The menu's requests reach the record and playback managers played
    by the test, which answer them as they choose."""

    def test_long_reply_refusals_progress_and_a_second_file(self):
        m, ui = self.start_menu_with_played((9, 13), TZ="UTC", KIV_CLOCK_START=DAY + 43200)
        # Both are passed requests once the recorder is ready.
        ui.until_module(m, 9, SEARCH, op=4)
        ui.until_module(m, 13, 0xD0012, op=1)
        ui.cmd("playback open")
        shown = lambda t: ui.window(t, "PLAYSEARCH")["visible"]
        ui.wait_tree("the search dialog shown", shown)
        ui.cmd("playback playtype 0")

        def child(cls, wid):
            for w in ui.window(ui.tree(), cls)["children"]:
                if w["id"] == wid:
                    x0, y0, x1, y1 = w["rect"]
                    return (x0 + x1) // 2, (y0 + y1) // 2
            raise AssertionError(wid)

        def pb(what, check):
            return ui.wait_tree(what, lambda t: check(t["playback"]) and t["playback"])

        # SEARCH: a reply of 57 records shows 16 and reads the other 41 away.
        ui.click(*child("PLAYSEARCH", 25))
        req = m.take(to=9, tag=SEARCH, timeout=30)
        head = HEAD.unpack(req["body"])
        self.assertEqual((req["param"], head[4], head[7], head[9], head[13]), (0, 16, 255, 0xFF, 1))
        self.assertEqual(head[2], DAY)
        self.assertEqual(head[3], DAY + 86399)
        m.answer(req, reply_head(req["body"], 57, 100) + records(0, 57, (2048, 2049)))
        p = pb("the rows", lambda p: p["ps"]["replies"] == 1)
        self.assertEqual((len(p["rows"]), p["ps"]["read_away"], p["ps"]["pages"], p["ps"]["page"]), (16, 41, 7, 1))
        self.assertEqual([int(r.split()[0]) for r in p["rows"]], list(range(1, 17)))
        # 2048 bytes read "    0   ", 2049 "   2.00K".
        self.assertEqual(p["rows"][0], "1     01   N       0    00:00:00 00:00:50")
        self.assertEqual(p["rows"][1], "2     02   N      2.00K 00:01:00 00:01:50")
        # The link stays in step: the next page's request and reply.
        ui.click(*child("PLAYSEARCH", 29))
        req = m.take(to=9, tag=SEARCH, timeout=30)
        head = HEAD.unpack(req["body"])
        self.assertEqual((req["param"], head[4], head[10], head[13]), (2, 16, 100, 0))
        m.answer(req, reply_head(req["body"], 16, 100) + records(16, 16))
        p = pb("page 2", lambda p: p["ps"]["replies"] == 2 and p["ps"]["page"] == 2)
        self.assertEqual([int(r.split()[0]) for r in p["rows"]], list(range(17, 33)))
        self.assertEqual(p["ps"]["read_away"], 0)
        self.assertFalse(ui.tree()["kit"]["boxes"])

        # The row's play refused: messages 80 and 81 over the search dialog.
        ui.cmd("playback row 0")
        for code, text in ((0xD0001, "OPEN RECORDING FILE FAILURE!"),
                           (0xD0002, "SHORT OF DECODE RESOURCES, UNABLE TO PLAYBACK!")):
            ui.click(*child("PLAYSEARCH", 30))
            req = m.take(to=13, tag=PLAY, timeout=30)
            self.assertEqual(struct.unpack_from("<I", req["body"], 4)[0], 16)  # the row's slot id
            m.answer(req, ret=code)
            t = ui.wait_tree("the box %r" % text, lambda t: t["kit"]["boxes"] and t)
            box = t["kit"]["boxes"][0]
            self.assertEqual(box["text"], text)
            self.assertEqual(box["owner"], t["playback"]["search"])
            self.assertEqual(t["playback"]["ch"][0]["flags"] & 0x5, 0)
            ui.key(0xF8, 0x16)  # CONFIRM by the panel's exit key
            ui.wait_tree("the box gone", lambda t: not t["kit"]["boxes"])
        # Played: progress of another channel, and of this one while the
        # slider is held, leaves the slider.
        ui.click(*child("PLAYSEARCH", 30))
        req = m.take(to=13, tag=PLAY, timeout=30)
        menu_id = req["src"]
        m.answer(req, struct.pack("<I", 1000))
        pb("the file playing", lambda p: p["ch"][0]["flags"] & 0x5 == 0x5 and p["status"] == "1X")
        ui.wait_tree("the search dialog hidden", lambda t: not shown(t))

        def notice(tag, channel, body=b"", op=4):
            m.send(13, menu_id, tag, op, channel=channel, body=body)

        def picture(channel, op):
            """A picture notice: once it shows, every notice before it was taken."""
            notice(PICTURE, channel, op=op)
            return pb("channel %d's picture %d" % (channel, op),
                      lambda p: bool(p["ch"][channel]["flags"] & 0x100) == (op == 4))

        notice(PROGRESS, 0, struct.pack("<I", 200))
        pb("the slider at 200", lambda p: p["pos"] == 200)
        notice(PROGRESS, 1, struct.pack("<I", 700))
        self.assertEqual(picture(1, 4)["pos"], 200)
        x0, y0, x1, y1 = ui.find(ui.tree(), 103)["rect"]
        ui.move_to(x0 + (x1 - x0) // 2, (y0 + y1) // 2)
        ui.board("mouse", 0, 0, "left")
        held = pb("the slider held", lambda p: p["flags"] & 0x40)["pos"]
        notice(PROGRESS, 0, struct.pack("<I", 900 if held != 900 else 950))
        self.assertEqual(picture(1, 8)["pos"], held)
        ui.board("mouse", 0, 0, "none")
        m.take(to=13, tag=GOTO, op=8, channel=0, timeout=30)
        notice(PROGRESS, 0, struct.pack("<I", 300))
        pb("the slider free again", lambda p: p["pos"] == 300 and not p["flags"] & 0x40)

        # A second file for the cell: the first stops before it plays.
        m.clear()
        ui.click(*child("AVCBAR", 111))
        ui.wait_tree("the search dialog shown", shown)
        ui.cmd("playback row 1")
        ui.click(*child("PLAYSEARCH", 30))
        req = m.take(to=13, tag=PLAY, timeout=30)
        self.assertEqual(struct.unpack_from("<I", req["body"], 4)[0], 17)
        self.assertEqual([x["tag"] for x in m.seen(to=13) if x["tag"] in (STOP, PLAY)] + [PLAY], [STOP, PLAY])
        stop = m.take(to=13, tag=STOP)
        self.assertEqual(stop["channel"], 0)
        m.answer(req, struct.pack("<I", 400))
        pb("the second file playing", lambda p: p["ch"][0]["samples"] == 400 and p["ch"][0]["slot"] == 17)


if __name__ == "__main__":
    unittest.main()
