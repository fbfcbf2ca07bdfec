"""Backup from the menu: the real menu program beside the real recorder, the
recording disk seeded with today's recordings (files of random bytes) before
the start, USB sticks plugged and pulled by board control. FILE BACKUP opens
from the main menu; DETECT lists the stick, the search dialog appends two
files and a channel's time range, BACKUP copies them to the stick; a stick
with 1 MB free is refused before the job, a stick pulled during the job ends it
with a failure text, REMOVE empties the device list. Then the record module
played by the test: duplicate rows, size replies and a job result the
window's table does not list."""

import os
import re
import struct
import time
import unittest

from kivtest import RecorderCase, all_windows, board, wait_until
from menucase import MenuScreen, admin_menu, login_by_keys, open_menu
from screencheck import screenshot_rows
from test_backup import BackupCase
from test_record import FINISHED, VALID, rec_name

EXIT, MENU, BACKUP_KEY, ENTER = (0xF8, 0x16), (0xF8, 0x3A), (0xF8, 0x40), (0xF8, 0x19)
DEV_INFO, BACKUP_START, EJECT, RANGE_INFO, SEARCH, PROGRESS = (0x90021, 0x90022, 0x90023, 0x90032, 0x90029,
                                                               0x9002A)
DEVICE_ROW = re.compile(r"^USB DISK      0 {7} +\d+MB +\d+MB$")
CELL = 8  # a character cell of the lists' fonts (a Chinese character takes two)


def runs(columns):
    """Columns with ink as runs [x0, x1] that a blank character cell or
    more keeps apart: the words of a line."""
    out = []
    for x in sorted(columns):
        if out and x - out[-1][1] <= CELL:
            out[-1][1] = x
        else:
            out.append([x, x])
    return out


def text_lines(rows, rect):
    """The lines of text in list `rect` of a screenshot (RGB rows), top down,
    each as its words' runs: a pixel is ink when its line's most common
    colour (the background, or the selection's) is another."""
    x0, y0, x1, y1 = rect
    xs = range(x0 + 3, x1 - 20)  # inside the frame, left of the scroll bar
    lines, ink = [], None
    for y in range(y0 + 2, y1 - 2):
        px = [bytes(rows[y][3 * x:3 * x + 3]) for x in xs]
        counts = {}
        for p in px:
            counts[p] = counts.get(p, 0) + 1
        bg = max(counts, key=counts.get)
        cols = {x for x, p in zip(xs, px) if p != bg}
        if cols:
            ink = (ink or set()) | cols
        elif ink is not None:
            lines.append(runs(ink))
            ink = None
    if ink:
        lines.append(runs(ink))
    return lines


def search_record(sid, ch, start, size):
    """One record of a search reply: slot `sid` of channel `ch`, ten minutes
    from `start`, `size` bytes, a normal recording on disk 1."""
    return struct.pack("<IIIIBBBBI", sid, size, start, start + 600, ch, 0x10, 0, 1, 0)


def today():
    """Midnight UTC of today: the search dialog's day (TZ is UTC)."""
    now = int(time.time())
    return now - now % 86400


class MenuUi(MenuScreen):
    """What both cases do on the menu's screen."""

    def click(self, wid, t=None):
        x0, y0, x1, y1 = self.ui.find(t or self.ui.tree(), wid)["rect"]
        self.ui.click((x0 + x1) // 2, (y0 + y1) // 2)

    def bk(self, what, check, timeout=30):
        try:
            return self.ui.wait_tree(what, lambda t: t["backup"]["wnd"] and check(t["backup"]) and t["backup"],
                                     timeout=timeout)
        except AssertionError:
            t = self.ui.tree()
            raise AssertionError("timed out waiting for %s: %s; boxes %s; link %s" % (
                what, t["backup"], t["kit"]["boxes"], t["link"]["recent"][-6:])) from None

    def boxes(self):
        return [b["text"] for b in self.ui.tree()["kit"]["boxes"]]

    def confirm_box(self, text):
        """The box with `text` shown; its CONFIRM by the panel's exit key."""
        self.ui.wait_tree(text, lambda t: [b["text"] for b in t["kit"]["boxes"]] == [text])
        self.ui.key(*EXIT)
        self.ui.wait_tree("the box gone", lambda t: not t["kit"]["boxes"])

    def search_rows(self):
        """SEARCH clicked until the index answers; the rows."""
        for _ in range(60):
            before = self.ui.tree()["backup"]["bs"]["replies"]
            self.click(700)
            b = self.bk("the search reply", lambda b: b["bs"]["replies"] > before)
            if b["bs"]["rows"]:
                return b["bs"]["rows"]
            self.confirm_box("MATCHING RECORD NOT FOUND!")
        self.fail("the record index never answered")

    def copy_the_chosen_file(self):
        """APPEND the one chosen row, EXIT the search dialog, BACKUP; until
        the copy is under way."""
        self.click(705)
        self.bk("the file listed", lambda b: len(b["rows"]) == 1)
        self.click(706)
        self.ui.wait_tree("the search dialog hidden", lambda t: not self.ui.window(t, "BAKSEARCH")["visible"])
        self.click(720)
        self.bk("the copy under way", lambda b: 0 < b["percent"] < 100, timeout=60)

    def search_of_played(self):
        """The backup window just opened beside the played record module
        (`self.m`): one device answered, the search dialog opened and its
        SEARCH clicked; the search request."""
        m = self.m.take(to=9, tag=DEV_INFO, timeout=10)
        self.m.answer(m, struct.pack("<I", 1) + struct.pack("<BBBBII", 0, 0, 0, 1, 2048, 900))
        self.bk("the device", lambda b: b["devices"] == 1)
        self.click(717)
        self.shown("BAKSEARCH", "the search dialog")
        self.click(700)
        return self.m.take(to=9, tag=SEARCH, timeout=10)

    def channels_only(self, mask):
        """The search dialog's channel toggles clicked to leave `mask` on."""
        for c in range(8):
            have = self.ui.tree()["backup"]["bs"]["mask"]
            if (have >> c) & 1 != (mask >> c) & 1:
                self.click(692 + c)
                self.bk("channel %d toggled" % c, lambda b, c=c, have=have: (b["bs"]["mask"] ^ have) == 1 << c)


class MenuBackupUsbTest(BackupCase, MenuUi):
    def setUp(self):
        super().setUp()
        d = today()
        self.day = d
        # slot: (channel, type, start, end, size, flags)
        self.SEED = {
            0: (0, 0, d + 3600, d + 4200, 300000, VALID | FINISHED),
            1: (1, 0, d + 3600, d + 4200, 1048581, VALID | FINISHED),
            2: (1, 2, d + 4200, d + 4800, 20000, VALID | FINISHED),
            3: (3, 1, d + 3600, d + 4200, 70001, VALID | FINISHED),
            4: (5, 0, d + 3600, d + 4200, 6 << 20, VALID | FINISHED),
        }
        env = dict(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, TZ="UTC")
        self.start_tools(**env)
        self.paths = self.seed()
        self.rec = self.start(tools=False, **env)
        self.ui = admin_menu(self, self.rec, 1, 0x200)

    def row_of(self, rows, channel, start):
        hhmmss = time.strftime("%H:%M:%S", time.gmtime(start))
        for i, r in enumerate(rows):
            f = r.split()
            if int(f[1]) == channel + 1 and f[-2] == hhmmss:
                return i
        self.fail("no row of channel %d at %s in %r" % (channel, hhmmss, rows))

    def test_backup_to_usb_sticks(self):
        # FILE BACKUP from the main menu: nothing plugged, nothing listed.
        self.ui.key(*MENU)
        self.click(90, self.shown("MAINMENU", "the main menu"))
        self.shown("BAKUPWND", "the backup window")
        self.bk("the window", lambda b: b["devices"] == 0)
        self.assertFalse(self.ui.window(self.ui.tree(), "MAINMENU")["enabled"])
        stick = self.plug_usb("256M")
        self.click(714)
        b = self.bk("the stick listed", lambda b: b["device_rows"])
        self.assertEqual(len(b["device_rows"]), 1)
        self.assertRegex(b["device_rows"][0], DEVICE_ROW)

        # Two files (channels 1 and 4) and channel 2's day appended.
        self.click(717)
        t = self.shown("BAKSEARCH", "the search dialog")
        self.assertFalse(self.ui.window(t, "BAKUPWND")["enabled"])
        # The page buttons show their pictures (more than one colour inside).
        for wid in (702, 704):
            x0, y0, x1, y1 = self.ui.find(t, wid)["rect"]
            pixels = self.ui.region((x0 + 2, y0 + 2, x1 - x0 - 4, y1 - y0 - 4), name="page%d.png" % wid)
            self.assertGreater(len({p for row in pixels for p in row}), 1, "button %d" % wid)
        rows = self.search_rows()
        self.assertEqual(len(rows), 5, rows)
        s = self.SEED
        sel = [self.row_of(rows, s[i][0], s[i][2]) for i in (0, 3)]
        self.ui.cmd("backup sel %d %d" % tuple(sel))
        self.click(705)
        b = self.bk("two files", lambda b: len(b["rows"]) == 2)
        self.ui.cmd("backup mode 1")
        self.channels_only(0x02)
        self.click(705)
        b = self.bk("the range's row", lambda b: len(b["rows"]) == 3 and not b["waiting"])
        range_kb = sum((s[i][4] + 1023) // 1024 for i in (1, 2))
        kb = range_kb + (s[0][4] + s[3][4]) // 1024
        self.assertEqual(b["files_text"], "4")
        self.assertEqual(b["space_text"], "%.2fMB" % (kb / 1024))
        self.assertTrue(b["rows"][2].endswith(" 02   ALL %s 00:00:00 23:59:59" % (
            "%7.2fM" % (range_kb / 1024))), b["rows"][2])
        self.click(706)
        self.ui.wait_tree("the search dialog hidden", lambda t: not self.ui.window(t, "BAKSEARCH")["visible"])

        # BACKUP: the progress up to the end, the copies on the stick.
        self.click(720)
        b = self.bk("the job's end", lambda b: b["result"], timeout=120)
        self.assertEqual(b["result"], 286)
        self.assertEqual(b["progress_text"], "100% OK")
        self.confirm_box("BACKUP COMPLETE,PLEASE EJECT TO REMOVE DEV!")
        want = {rec_name(s[i][0] + 1, s[i][2]): self.paths[i] for i in (0, 1, 2, 3)}
        self.assertEqual(sorted(os.listdir(stick)), sorted(want))
        for name, src in want.items():
            self.assertEqual(os.path.getsize(os.path.join(stick, name)), os.path.getsize(src), name)
        b = self.bk("the devices again", lambda b: b["device_rows"] and b["backup_enabled"])

        # The stick pulled during a 6 MB copy: a failure text, BACKUP again.
        self.click(719)
        b = self.bk("the list cleared", lambda b: not b["rows"] and b["space_text"] == "0")
        self.click(717)
        self.shown("BAKSEARCH", "the search dialog")
        self.ui.cmd("backup mode 0")
        self.channels_only(0x20)
        rows = self.search_rows()
        self.assertEqual(len(rows), 1, rows)
        self.ui.cmd("backup sel %d" % self.row_of(rows, s[4][0], s[4][2]))
        self.copy_the_chosen_file()
        rc, out = board(self.root, "disk-unplug", os.path.basename(os.path.dirname(stick)))
        self.assertEqual(rc, 0, out)
        b = self.bk("the failure", lambda b: b["result"] != 286, timeout=60)
        self.assertIn(b["result"], (288, 289))
        self.assertEqual(b["backup_enabled"], 1)
        self.ui.key(*EXIT)
        self.ui.wait_tree("the box gone", lambda t: not t["kit"]["boxes"])

        # A stick with 1 MB free cannot take 6 MB: refused before any job.
        small = self.plug_usb("100M")
        self.click(714)
        b = self.bk("the small stick", lambda b: len(b["device_rows"]) == 1)
        cap = int(b["device_rows"][0].split()[3][:-2])
        with open(os.path.join(small, "filler"), "wb") as f:
            f.truncate((cap - 1) << 20)
        self.click(714)
        b = self.bk("1 MB free", lambda b: len(b["device_rows"]) == 1 and int(b["device_rows"][0].split()[4][:-2]) <= 1)
        self.click(720)
        self.confirm_box("BACKUP DEVICE CAPACITY NOT ENOUGH!")
        # REMOVE: the recorder lists what is left, nothing.
        self.click(715)
        self.bk("the list empty", lambda b: b["devices"] == 0 and not b["device_rows"])
        self.assertEqual(self.boxes(), [])
        # EXIT: the main menu back.
        self.click(721)
        self.ui.wait_tree("the main menu enabled", lambda t: self.ui.window(t, "BAKUPWND") is None and
                          self.ui.window(t, "MAINMENU")["enabled"])
        # The live view's backup key opens the window over the live view;
        # the exit key closes it again.
        self.ui.key(*EXIT)
        self.ui.wait_tree("the live view", lambda t: self.ui.window(t, "KIVWIN")["enabled"])
        self.ui.key(*BACKUP_KEY)
        self.shown("BAKUPWND", "the window from the live view")
        self.assertFalse(self.ui.window(self.ui.tree(), "KIVWIN")["enabled"])
        self.ui.key(*EXIT)
        self.ui.wait_tree("the live view back", lambda t: self.ui.window(t, "BAKUPWND") is None and
                          self.ui.window(t, "KIVWIN")["enabled"])


class MenuBackupStopTest(BackupCase, MenuUi):
    """FILE BACKUP as a user meets it, logged in through the login dialog:
    the DVD writers named by their kind, a list whose range holds no file
    refused before any job, and a copy stopped half-way told as stopped,
    with nothing left on the stick."""

    ROW = 20  # a list's item height (the menu font's 16 with 2 pixels above and below)

    def setUp(self):
        super().setUp()
        d = today()
        self.SEED = {0: (5, 0, d + 3600, d + 4200, 20 << 20, VALID | FINISHED)}
        env = dict(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, TZ="UTC")
        self.start_tools(**env)
        self.paths = self.seed()
        self.rec = self.start(tools=False, **env)
        self.ui = open_menu(self, self.rec)
        self.ui.key(*MENU)
        login_by_keys(self.ui, "480721")
        self.click(90, self.shown("MAINMENU", "the main menu"))
        self.shown("BAKUPWND", "the backup window")

    def mode(self, index):
        """BACKUP MODE's row `index` chosen by the mouse on its dropped list."""
        self.click(688)
        lst = self.ui.wait_tree("the mode list dropped", lambda t: next(
            (w for w in all_windows(t) if w["class"] == "LISTBOX" and w["id"] == 101 and w["visible"]), None))
        self.ui.click(lst["client"][0] + 30, lst["client"][1] + index * self.ROW + self.ROW // 2)
        self.bk("mode %d" % index, lambda b: b["bs"]["mode"] == index)

    def test_dvd_kinds_an_empty_list_and_a_stopped_copy(self):
        # The DVD writers by their kind: behind USB, then on the board's bus.
        for args, name in ((["usb"], "USB DVDRW     0"), ([], "SATA DVDRW    0")):
            rc, out = board(self.root, "dvd-add", *args)
            self.assertEqual(rc, 0, out)
            self.click(714)
            # (The rows of the writer before stay until the new list comes.)
            self.bk(name, lambda b: [r[:15] for r in b["device_rows"]] == [name])
            self.assertEqual(board(self.root, "dvd-remove")[0], 0)
        stick = self.plug_usb("256M")
        self.click(714)
        self.bk("the stick", lambda b: [r[:15] for r in b["device_rows"]] == ["USB DISK      0"])

        # Channel 8's day holds no recording: TOTAL FILES 0, BACKUP refused.
        self.click(717)
        self.shown("BAKSEARCH", "the search dialog")
        self.mode(1)
        self.channels_only(0x80)
        self.click(705)
        b = self.bk("the empty range", lambda b: len(b["rows"]) == 1 and not b["waiting"])
        self.assertEqual(b["files_text"], "0")
        self.click(706)
        self.ui.wait_tree("the search dialog hidden", lambda t: not self.ui.window(t, "BAKSEARCH")["visible"])
        sent = self.ui.tree()["link"]["tags"].get("0x90022", 0)
        self.click(720)
        self.confirm_box("NO FILE TO BACK UP!")
        self.assertEqual(self.ui.tree()["link"]["tags"].get("0x90022", 0), sent)
        self.click(719)
        self.bk("the list cleared", lambda b: not b["rows"])

        # Channel 6's 20 MB file, stopped while it is copied.
        self.click(717)
        self.shown("BAKSEARCH", "the search dialog")
        self.mode(0)
        self.channels_only(0x20)
        self.assertEqual(len(self.search_rows()), 1)
        t = self.ui.tree()
        lst = self.ui.find(t, 701)
        self.ui.click(lst["client"][0] + 30, lst["client"][1] + self.ROW // 2)
        self.copy_the_chosen_file()
        self.confirm_box("START BACKUP,WILL NOTIFY AFTER FINISH!")
        self.click(716)
        self.ui.wait_tree("the stop question", lambda t: "ARE YOU SURE YOU WANT TO TERMINATE BACKUP?" in
                          [x["text"] for x in t["kit"]["boxes"]])
        self.ui.key(*ENTER)  # YES
        b = self.bk("the job's end", lambda b: b["result"], timeout=60)
        self.assertEqual(self.boxes(), ["BACKUP STOPPED!"])
        self.assertLess(b["percent"], 100)
        self.assertEqual(b["backup_enabled"], 1)
        self.assertEqual(os.listdir(stick), [], "no partial copy is left")
        self.confirm_box("BACKUP STOPPED!")


class MenuBackupPlayedTest(RecorderCase, MenuUi):
    """The record module (9) played by the test after the recorder's ready report."""

    def setUp(self):
        super().setUp()
        self.m, self.ui = self.start_menu_with_played([9], TZ="UTC")
        self.ui.until_module(self.m, 9, DEV_INFO, op=4)
        self.m.take_all(settle=0.5, to=9)

    def test_duplicates_sizes_and_an_unlisted_result(self):
        self.ui.cmd("backup open")
        # The search: a reply listing the same file twice.
        m = self.search_of_played()
        self.assertEqual((m["param"], len(m["body"]), m["body"][40]), (0, 44, 1))
        d = today()
        recs = [search_record(5, 0, d + 60, 300000), search_record(5, 0, d + 60, 300000),
                search_record(6, 2, d + 700, 5000)]
        head = bytearray(m["body"])
        struct.pack_into("<iI", head, 16, len(recs), 0)
        struct.pack_into("<I", head, 28, len(recs))
        self.m.answer(m, bytes(head) + b"".join(recs))
        b = self.bk("three rows", lambda b: len(b["bs"]["rows"]) == 3)
        self.ui.cmd("backup sel 0 1 2")
        self.click(705)
        b = self.bk("two files", lambda b: b["files"] == 2)
        self.assertEqual(len(b["rows"]), 2)
        self.assertEqual(b["files_text"], "2")

        # Channel 3 (index 2): its size asked once, the same range again is inside it.
        self.ui.cmd("backup mode 1")
        self.channels_only(0x04)
        self.click(705)
        m = self.m.take(to=9, tag=RANGE_INFO, timeout=10)
        self.assertEqual((m["param"], m["channel"], len(m["body"])), (0, 2, 16))
        self.click(705)
        self.assertTrue(self.m.none(0.5, to=9, tag=RANGE_INFO))
        self.m.answer(m, struct.pack("<II", 3, 4096))
        b = self.bk("the range's row", lambda b: len(b["rows"]) == 3)
        self.assertEqual(b["files_text"], "5")
        # Channel 4 too: its size refused, the range goes without a row.
        self.channels_only(0x0C)
        self.click(705)
        m = self.m.take(to=9, tag=RANGE_INFO, timeout=10)
        self.assertEqual((m["param"], m["channel"]), (1, 3))
        self.m.answer(m, ret=0xFFFFFFFF)
        b = self.bk("the refused range gone", lambda b: b["ranges"] == 1 and not b["waiting"])
        self.assertEqual(len(b["rows"]), 3)
        self.click(706)
        self.ui.wait_tree("the search dialog hidden", lambda t: not self.ui.window(t, "BAKSEARCH")["visible"])

        # BACKUP: two files, then the range; the destination full (0x90013).
        self.click(720)
        m = self.m.take(to=9, tag=BACKUP_START, timeout=10)
        self.assertEqual(struct.unpack_from("<HH", m["body"]), (0, 3))
        kinds = [struct.unpack_from("<I", m["body"], 4 + 20 * i)[0] for i in range(3)]
        self.assertEqual(kinds, [0, 0, 1])
        self.assertEqual(struct.unpack_from("<IIII", m["body"], 48), (d, d + 86399, 2, 255))
        self.bk("BACKUP waits", lambda b: not b["backup_enabled"] and b["progress_box"])
        self.m.answer(m, ret=0x90013)
        b = self.bk("the result", lambda b: b["result"])
        self.assertEqual(b["result"], 289)
        self.assertEqual(b["backup_enabled"], 1)
        self.assertEqual(self.boxes(), ["BACKUP FAILURE,FILE CAN NOT BE WRITE!"])


class MenuBackupColumnsTest(RecorderCase, MenuUi):
    """The columns of the backup search's list and of the backup list on the
    monitor, in English and in simplified and traditional Chinese, with
    sizes of three digits before the point (568.55K, 568.55M) and a time
    range's ALL: each row's size stands apart from its type (two blank
    cells at least) and under SIZE rather than under TYPE, and the header
    starts a cell in from the list's left edge, where the rows' first
    column starts."""

    def setUp(self):
        super().setUp()
        self.m, self.ui = self.start_menu_with_played([9], TZ="UTC")
        self.ui.until_module(self.m, 9, DEV_INFO, op=4)
        self.m.take_all(settle=0.5, to=9)

    def columns(self, wid, rows, what):
        """Waits until list `wid` shows its header and `rows` rows of six
        columns on the monitor; checks them."""
        rect = self.ui.find(self.ui.tree(), wid)["rect"]
        got = []

        def drawn():
            got[:] = text_lines(screenshot_rows(self.ui, "columns.png")[2], rect)
            return len(got) == rows + 1 and all(len(line) == 6 for line in got)
        try:
            wait_until("%s: the header and %d rows of six columns" % (what, rows), drawn, timeout=30)
        except AssertionError as e:
            raise AssertionError("%s: %r" % (e, got)) from None
        head, body = got[0], got[1:]
        self.assertGreaterEqual(head[0][0] - min(r[0][0] for r in body), CELL - 2, "%s: the header's left" % what)
        for r in body:
            size, type_ = r[3], r[2]
            self.assertGreaterEqual(size[0] - type_[1] - 1, 2 * CELL - 2, "%s: a size beside its type %r" % (what, r))
            self.assertGreater(size[0] - head[2][1], head[3][0] - size[0], "%s: a size under TYPE %r / %r" % (
                what, r, head))

    def test_sizes_stand_in_their_column(self):
        for lang, name in ((1, "English"), (0, "Chinese"), (11, "traditional Chinese")):
            with self.subTest(name):
                self.assertTrue(self.ui.cmd("lang %d" % lang).startswith("ok lang"))
                self.ui.cmd("backup open")
                try:
                    self.lists_of(name)
                finally:
                    if self.ui.window(self.ui.tree(), "BAKSEARCH")["visible"]:
                        self.click(706)
                        self.ui.wait_tree("the search dialog hidden",
                                          lambda t: not self.ui.window(t, "BAKSEARCH")["visible"])
                    self.click(721)
                    self.gone("BAKUPWND")

    def lists_of(self, name):
        """The backup window just opened: two files of the search and
        channel 3's range listed; both lists' columns checked."""
        m = self.search_of_played()
        d = today()
        recs = [search_record(5, 0, d + 60, 582195), search_record(6, 2, d + 700, 5000)]
        head = bytearray(m["body"])
        struct.pack_into("<iI", head, 16, len(recs), 0)
        struct.pack_into("<I", head, 28, len(recs))
        self.m.answer(m, bytes(head) + b"".join(recs))
        self.bk("two rows", lambda b: len(b["bs"]["rows"]) == 2)
        self.ui.cmd("backup sel 0 1")
        self.click(705)
        self.bk("two files", lambda b: b["files"] == 2)
        self.ui.cmd("backup mode 1")
        self.channels_only(0x04)
        self.click(705)
        m = self.m.take(to=9, tag=RANGE_INFO, timeout=10)
        self.m.answer(m, struct.pack("<II", 3, 582195))
        self.bk("the range's row", lambda b: len(b["rows"]) == 3)
        self.columns(701, 2, name + " search list")
        self.click(706)
        self.ui.wait_tree("the search dialog hidden", lambda t: not self.ui.window(t, "BAKSEARCH")["visible"])
        self.columns(708, 3, name + " backup list")


if __name__ == "__main__":
    unittest.main()
