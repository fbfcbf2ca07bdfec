"""The maintenance windows in the running menu program, driven by board
control's panel keys and mouse. Beside the real recorder: the main menu's
HARD DISK opens the disk window, which shows a blank disk plugged in as
not valid, formats it with the tip counting up (`hdtool list` before and
after), is refused while a channel records, and loads palette 0 again
when it closes (probe pixels of the next window's picture); the advanced
setup hub's restore puts sections back to their defaults, its output
window changes the VGA resolution across a restart of the menu program
(confirmed, or reverted when the countdown runs out) and saves the
picture on closing, and its upgrade window checks USB sticks and writes a
newer image. Played modules and the fake recorder give the answers the
recorder cannot: one disk in slot 2, a Saturdays-only reboot, a get never
answered and a board with a display-device list."""

import json
import os
import re
import shutil
import struct
import subprocess
import unittest

from kivtest import Menu, RecorderCase, Root, board, prog, wait_until
from fakerec import FakeRecorder
from kivtest import BUILD, start_menu
from menucase import MenuScreen, admin_menu, cfg_section, focus_on, key_login, login_by_keys, open_menu, \
    store_ports, wait_rights
from netclient import free_port

ENTER, EXIT, MENU, PLUS, MINUS = (0xF8, 0x19), (0xF8, 0x16), (0xF8, 0x3A), (0xF8, 0x18), (0xF8, 0x17)
DOWN = (0xF8, 0x03)
LEFT, RIGHT, UP = (0xF8, 0x27), (0xF8, 0x01), (0xF8, 0x02)
ADMIN_PW = "480721"
RECORD_MODE = 0x9000B
LIGHT_BLUE = (99, 162, 231)  # menu palette 0's light blue on the monitor


class MaintCase(RecorderCase, MenuScreen):
    DISKS = "sata:20G:scale=1000"

    def before_start(self):
        """What the root needs before the recorder starts."""

    def setUp(self):
        super().setUp()
        self.before_start()
        self.rec = self.start(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, KIV_DISKS=self.DISKS)
        self.ui = open_menu(self, self.rec)
        self.log_in()
        wait_rights(self.ui, 2, 0x100)

    def log_in(self):
        self.ui.login()

    def wait_box(self, text):
        return self.ui.wait_tree("the box " + text, lambda t: self.box_text(t) == text and t)

    def maint(self, t, name):
        return t["maint"][name]

    def open_from_hub(self, button, cls):
        """The window behind AVCSET's button, opened by the mouse from the
        main menu's ADVANCE."""
        self.ui.key(*MENU)
        t = self.shown("MAINMENU", "the main menu")
        self.click_control(t, 89)
        t = self.shown("AVCSET", "the advanced setup hub")
        self.click_control(t, button)
        return self.shown(cls)


class DiskWindowTest(MaintCase):
    DISKS = "sata:20G:scale=1000"

    def setUp(self):
        # A blank 8 GB disk plugged in beside the recording one; the
        # recorder reads its disks when it starts, so the board reboots.
        RecorderCase.setUp(self)
        self.rec = self.start(supervised=True, KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, KIV_DISKS=self.DISKS)
        self.rec.wait_for("osd run...", timeout=120)
        rc, out = board(self.root, "disk-add", "sata", "8G", "blank")
        self.assertEqual((rc, out.strip()), (0, "ok sdb"))
        self.assertEqual(board(self.root, "reboot")[0], 0)
        self.ui = admin_menu(self, self.rec, 2, 0x100, count=2)

    def listed_disk(self, n):
        """Disk n's lines in `hdtool list`."""
        out = subprocess.run([prog("hdtool"), "list"], env=self.root.env(KIV_DISKS=self.DISKS),
                             capture_output=True, text=True, timeout=60).stdout
        m = re.search(r"^disk %d .*?(?=^disk |\Z)" % n, out, re.M | re.S)
        self.assertTrue(m, out)
        return m.group(0)

    def hub_icons(self, name):
        """The information hub's tip picture as the monitor shows it once
        drawn (the same on two looks), opened from the main menu and closed
        again."""
        t = self.ui.tree()
        self.click_control(t, 84)
        t = self.shown("SYSINFOWND", "the information hub")
        x0, y0, x1, y1 = self.ui.find(t, 127)["rect"]

        last = []

        def drawn():
            shot = self.ui.region((x0, y0, x1 - x0, y1 - y0), name=name)
            done = last and shot == last[-1]
            last.append(shot)
            return done and shot
        shot = wait_until("the hub's tip picture drawn", drawn, timeout=20)
        self.click_control(t, 121)
        self.gone("SYSINFOWND")
        return shot

    def test_blank_disk_formatted_refused_while_recording_and_palette_back(self):
        # The recorder finds the blank disk at its start and the live view
        # asks to initialise it: NO, the disk window formats it.
        self.wait_box("PLEASE FORMAT HARD DISK DRIVE BEFORE RECORDING!")
        self.ui.key(*RIGHT)
        self.ui.key(*ENTER)
        self.ui.wait_tree("the question answered", lambda t: self.box_text(t) is None)
        self.ui.key(*MENU)
        self.shown("MAINMENU", "the main menu")
        # The menu colours are loaded from the start, before any window
        # loads a palette of its own.
        before = self.hub_icons("before.png")
        self.assertIn(LIGHT_BLUE, {p for row in before for p in row})
        t = self.ui.tree()
        self.click_control(t, 87)
        t = self.shown("DISKWND", "the disk window")
        self.assertFalse(self.ui.window(t, "MAINMENU")["enabled"])
        t = self.ui.wait_tree("the disks' reply", lambda t: self.maint(t, "diskwnd")["records"] == 2 and t)
        d = self.maint(t, "diskwnd")
        self.assertEqual(d["icons"], ["disk_ok", "disk_error"], "the blank disk is not valid")
        self.assertEqual(d["selected"], 0)
        self.assertEqual(self.ui.find(t, 639)["text"], "READ-WRITE")
        # The disk pictures in their own palette: the lamps green and red.
        lamps = []
        for wid in (629, 630):
            x0, y0, _, _ = self.ui.find(t, wid)["rect"]
            lamps.append(self.ui.region((x0 + 38, y0 + 21, 1, 1), name="lamp.png")[0][0])
        (r0, g0, b0), (r1, g1, b1) = lamps
        self.assertTrue(g0 > r0 and g0 > b0, lamps)
        self.assertTrue(r1 > g1 and r1 > b1, lamps)

        # The second disk: the slot list by the panel's keys, GO by the mouse.
        self.ui.key(*LEFT)
        self.ui.key(*LEFT)
        self.ui.wait_tree("focus on the slot list", lambda t: self.ui.find(t, 634)["focus"] or
                          any(c["focus"] for c in self.ui.find(t, 634)["children"]))
        self.ui.key(*PLUS)
        t = self.ui.wait_tree("slot 2 chosen", lambda t: self.maint(t, "diskwnd")["selected"] == 1 and t)
        disk = self.listed_disk(1)
        self.assertIn("not usable for recording", disk)
        mb = int(re.match(r"disk 1 \S+: (\d+) MB", disk).group(1))
        self.assertEqual(self.ui.find(t, 641)["text"].strip(), "%.2fGB" % (mb / 1024))
        self.click_control(t, 637)
        self.wait_box("ALL DATA IN THE HDD WILL BE DELETED, CONTINUE?")
        self.ui.key(*ENTER)
        t = self.wait_box("HARD DISK DRIVE FORMATTING COMPLETE!")
        d = self.maint(t, "diskwnd")
        self.assertEqual(d["shown"], [0, 10, 35, 60, 85, 90, 100])
        self.assertEqual(d["icons"], ["disk_ok", "disk_ok"])
        disk = self.listed_disk(1)
        self.assertNotIn("not usable", disk)
        self.assertIn("partition 1", disk)
        self.ui.key(*ENTER)
        self.ui.wait_tree("the box closed", lambda t: self.box_text(t) is None)

        # With a channel recording the recorder refuses.
        self.ui.send(RECORD_MODE, op=2, body=bytes([2] + [0] * 7))
        self.ui.wait_tree("the record mode set", lambda t: any(m["tag"] == RECORD_MODE and m["ret"] == 0
                                                               for m in t["link"]["recent"]))
        t = self.ui.tree()
        self.click_control(t, 637)
        self.wait_box("ALL DATA IN THE HDD WILL BE DELETED, CONTINUE?")
        self.ui.key(*ENTER)
        self.wait_box("PLEASE STOP ALL RECORDING FIRST!")
        self.ui.key(*ENTER)
        t = self.ui.wait_tree("the box closed", lambda t: self.box_text(t) is None and t)
        self.click_control(t, 644)
        t = self.gone("DISKWND")
        self.assertTrue(self.ui.window(t, "MAINMENU")["enabled"])
        # Palette 0 is back: the hub's tip picture in its light blue and
        # white (under the disk palette every colour past the system's is a
        # grey).
        after = self.hub_icons("after.png")
        self.assertIn(LIGHT_BLUE, {p for row in after for p in row})


class BlankDiskTest(RecorderCase, MenuScreen):
    """A recorder whose disks are all blank has no record manager started
    yet; the disks are formatted from the menu and channel 1, set to record
    by hand, records on the new disk without a restart."""

    def start_blank(self, disks):
        subprocess.run([prog("kiv_cfg"), "rec-mode", "2"], env=self.root.env(), check=True, capture_output=True,
                       timeout=30)
        self.disks = disks
        self.rec = self.start(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, KIV_DISKS=disks)
        self.ui = open_menu(self, self.rec)
        self.ui.wait_tree("the start-up question", lambda t: self.box_text(t) ==
                          "PLEASE FORMAT HARD DISK DRIVE BEFORE RECORDING!")

    def listed(self):
        return subprocess.run([prog("hdtool"), "list"], env=self.root.env(KIV_DISKS=self.disks),
                              capture_output=True, text=True, timeout=60).stdout

    def recording_on(self, partition):
        """Until channel 1's recording file is there on `partition`
        ("/mnt/sdb2"); the recorder never restarted meanwhile."""
        folder = self.root.path(partition)
        wait_until("a recording on " + partition, lambda: os.path.isdir(folder) and any(
            n.startswith("00") and n.endswith(".kif") for n in os.listdir(folder)), timeout=120)
        self.assertIsNone(self.rec.p.poll())
        self.assertEqual(self.rec.text().count("osd run..."), 1, "the recorder did not start again")

    def test_yes_at_start_formats_the_disk_and_records(self):
        self.start_blank("sata:8G:blank")
        self.assertIn("not usable for recording", self.listed())
        self.ui.key(*ENTER)  # YES
        self.ui.wait_tree("the initialising tip gone", lambda t: self.box_text(t) is None, timeout=120)
        self.recording_on("/mnt/sda2")
        self.assertNotIn("not usable", self.listed())

    def test_hard_disk_lists_the_blank_second_disk_and_go_formats_it(self):
        self.start_blank("sata:8G:blank,sata:8G:blank")
        self.ui.key(*RIGHT)  # NO
        self.ui.key(*ENTER)
        self.ui.wait_tree("the question answered", lambda t: self.box_text(t) is None)
        # MAIN MENU behind the login gate, "admin" by the panel's keys.
        self.ui.key(*MENU)
        login_by_keys(self.ui, ADMIN_PW)
        t = self.shown("MAINMENU", "the main menu")
        self.click_control(t, 87)
        t = self.ui.wait_tree("the disks listed", lambda t: t["maint"]["diskwnd"]["records"] == 2 and t)
        self.assertEqual(t["maint"]["diskwnd"]["icons"], ["disk_error", "disk_error"])
        self.assertIsNone(self.box_text(t))
        self.ui.key(*LEFT)
        self.ui.key(*LEFT)
        focus_on(self.ui, 634)
        self.ui.key(*PLUS)
        t = self.ui.wait_tree("slot 2 chosen", lambda t: t["maint"]["diskwnd"]["selected"] == 1 and t)
        self.click_control(t, 637)
        self.ui.wait_tree("the question", lambda t: self.box_text(t) ==
                          "ALL DATA IN THE HDD WILL BE DELETED, CONTINUE?")
        self.ui.key(*ENTER)
        t = self.ui.wait_tree("the format done", lambda t: self.box_text(t) ==
                              "HARD DISK DRIVE FORMATTING COMPLETE!" and t, timeout=120)
        self.assertEqual(t["maint"]["diskwnd"]["icons"], ["disk_error", "disk_ok"])
        self.recording_on("/mnt/sdb2")


class DamagedPartitionTest(RecorderCase, MenuScreen):
    """The empty fourth partition of the recording disk damaged, then a
    power cut: the next start tells the damaged partition, with nothing to
    answer and no format offered, and records on; the disk window shows
    the disk damaged and names the partition."""
    DISKS = "sata:20G"

    def text_width(self, t, wid):
        """How far the text of control `wid` reaches on the monitor: the
        columns from its left edge to its last one unlike the control's
        background."""
        x0, y0, x1, y1 = self.ui.find(t, wid)["rect"]
        rows = self.ui.region((x0, y0, x1 - x0, y1 - y0), name="type.png")
        background = max(set(rows[0]), key=rows[0].count)
        cols = [x for x in range(x1 - x0) if any(row[x] != background for row in rows)]
        return cols[-1] - cols[0] + 1 if cols else 0

    def test_the_start_tells_the_damaged_partition_and_the_disk_window_shows_it(self):
        subprocess.run([prog("kiv_cfg"), "rec-mode", "2"], env=self.root.env(), check=True, capture_output=True,
                       timeout=30)
        self.rec = self.start(supervised=True, KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, KIV_DISKS=self.DISKS)
        self.rec.wait_for("osd run...", timeout=120)
        folder = self.root.path("/board/disks/sda/part2")
        wait_until("a recording on partition 2", lambda: any(n.endswith(".kif") for n in os.listdir(folder)),
                   timeout=120)
        self.assertEqual(board(self.root, "disk-fault", "sda", "fs-corrupt", 4)[0], 0)
        self.assertEqual(board(self.root, "poweroff")[0], 0)
        self.rec.wait_for("supervisor: board powered off", timeout=60)
        self.rec.p.wait(60)
        before = set(os.listdir(folder))
        self.rec = self.start(supervised=True, KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, KIV_DISKS=self.DISKS)
        self.ui = admin_menu(self, self.rec, 2, 0x100)
        t = self.ui.wait_tree("the notice", lambda t: self.box_text(t) == "HARD DISK1: PARTITION 4 DAMAGED" and t)
        box = t["kit"]["boxes"][-1]
        self.assertEqual((box["buttons"], box["tag"]), ([1], 0), "a notice, nothing to answer")
        self.rec.wait_for("record init ret = 0")
        self.ui.key(*ENTER)
        self.ui.wait_tree("the notice closed", lambda t: self.box_text(t) is None)
        # It records on.
        wait_until("a new recording on partition 2", lambda: {n for n in os.listdir(folder) if n.endswith(".kif")} -
                   before, timeout=120)

        # The disk window: the disk's red lamp, its type line naming the
        # damaged partition.
        self.ui.key(*MENU)
        t = self.shown("MAINMENU", "the main menu")
        self.click_control(t, 87)
        # The disk information says the disk records; the damaged partition
        # comes in the damaged-partition reply beside it.
        t = self.ui.wait_tree("the disks' replies", lambda t: (w := t["maint"]["diskwnd"])["records"] == 1 and
                              w["hwnd"] and w["damaged"] == [8, 0] and t)
        self.assertEqual(t["maint"]["diskwnd"]["icons"], ["disk_error", "disk_none"])
        self.assertEqual(self.ui.find(t, 639)["text"], "PARTITION 4 DAMAGED")
        x0, y0, _, _ = self.ui.find(t, 629)["rect"]
        wait_until("the red lamp", lambda: (p := self.ui.region((x0 + 38, y0 + 21, 1, 1), name="lamp.png")[0][0])
                   and p[0] > p[1] and p[0] > p[2], timeout=30)
        # The words drawn: nineteen letters of the menu's 8-pixel font, where
        # "READ-WRITE" takes ten.
        self.assertGreater(wait_until("the type line drawn", lambda: self.text_width(t, 639)), 130)


class DiskTroubleCase(RecorderCase, MenuScreen):
    """A power cut with disks in trouble, and the start after it beside the
    menu program."""

    def cut(self, disks, disk, *fault, more=()):
        """Channel 1 recording on sda's first recording partition, then the
        fault (and the `more` faults, each (disk, *fault)) and a power cut;
        the recordings there before the cut."""
        subprocess.run([prog("kiv_cfg"), "rec-mode", "2"], env=self.root.env(), check=True, capture_output=True,
                       timeout=30)
        self.disks = disks
        self.rec = self.start(supervised=True, KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, KIV_DISKS=disks)
        self.rec.wait_for("osd run...", timeout=120)
        self.folder = self.root.path("/board/disks/sda/part2")

        def sizes():
            out = {}
            for n in os.listdir(self.folder):
                try:
                    out[n] = os.path.getsize(os.path.join(self.folder, n))
                except FileNotFoundError:
                    pass
            return out
        # A recording with frames enough to be kept (one closed before its
        # first frames is not).
        wait_until("a recording on partition 2", lambda: any(n.endswith(".kif") and size > 20000
                                                             for n, size in sizes().items()), timeout=120)
        before = {n for n in sizes() if n.endswith(".kif")}
        for one in ((disk,) + fault,) + tuple(more):
            self.assertEqual(board(self.root, "disk-fault", *one)[0], 0)
        self.assertEqual(board(self.root, "poweroff")[0], 0)
        self.rec.wait_for("supervisor: board powered off", timeout=60)
        self.rec.p.wait(60)
        if os.path.isdir(self.folder):  # out of reach on a failed disk
            before |= {n for n in sizes() if n.endswith(".kif")}
        self.rec = self.start(supervised=True, KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, KIV_DISKS=disks)
        self.ui = admin_menu(self, self.rec, 2, 0x100)
        return before

    def records_again(self, before):
        wait_until("a new recording on partition 2",
                   lambda: {n for n in os.listdir(self.folder) if n.endswith(".kif")} - before, timeout=120)


class FailedDiskTest(DiskTroubleCase):
    """Power cuts with a disk in trouble, and what the next start shows on
    the monitor: either of two disks failed is named, with recording
    going on on the other (its record icon lit) and nothing to answer, and
    the disk window shows it red, as not answering, and refuses to format
    it; a damaged index partition's question names the disk and says what
    YES does, and YES keeps the recordings."""

    def failed_disk_shown(self, n):
        """Disk n (0 or 1) of two failed before the cut: the start names it
        and records on the other, and the disk window shows it."""
        failed, other = ("sda", "sdb") if n == 0 else ("sdb", "sda")
        self.cut("sata:20G,sata:20G", failed, "fail")
        folder = self.root.path("/board/disks/%s/part2" % other)
        before = {f for f in os.listdir(folder) if f.endswith(".kif")}
        t = self.ui.wait_tree("the notice", lambda t: self.box_text(t) ==
                              "HARD DISK%d: NOT RESPONDING, RECORDING GOES ON" % (n + 1) and t)
        box = t["kit"]["boxes"][-1]
        self.assertEqual((box["buttons"], box["tag"]), ([1], 0), "a notice, nothing to answer")
        self.rec.wait_for("record init ret = 0")
        self.assertNotIn("HARD DISK DRIVE NOT DETECTED!", [b["text"] for b in t["kit"]["boxes"]])
        # Channel 1's record icon is lit behind the notice, and it records
        # on the other disk.
        self.ui.wait_tree("channel 1's record icon", lambda t: t["live"]["flags"][0] & 1)
        wait_until("a new recording on " + other, lambda: {f for f in os.listdir(folder) if f.endswith(".kif")} -
                   before, timeout=120)
        self.ui.key(*ENTER)
        self.ui.wait_tree("the notice closed", lambda t: self.box_text(t) is None)

        # The disk window: the disk that records green, the failed one red,
        # with no capacity or free space from before it failed.
        self.ui.key(*MENU)
        t = self.shown("MAINMENU", "the main menu")
        self.click_control(t, 87)
        icons = ["disk_error", "disk_ok"] if n == 0 else ["disk_ok", "disk_error"]
        t = self.ui.wait_tree("the disks' replies", lambda t: (w := t["maint"]["diskwnd"])["records"] == 2 and
                              w["icons"] == icons and t)
        self.assertEqual(t["maint"]["diskwnd"]["damaged"], [0, 0])
        sizes = {}
        for slot in (0, 1):
            if slot == 1:
                self.ui.key(*LEFT)
                self.ui.key(*LEFT)
                focus_on(self.ui, 634)
                self.ui.key(*PLUS)
            t = self.ui.wait_tree("slot %d chosen" % (slot + 1), lambda t: t["maint"]["diskwnd"]["selected"] == slot
                                  and t)
            sizes[slot] = tuple(self.ui.find(t, i)["text"].strip() for i in (639, 641, 643))
        # The failed disk says that it does not answer, with no capacity or
        # free space (not a disk of 0 MB).
        self.assertEqual(sizes[n], ("NOT RESPONDING", "", ""))
        self.assertTrue(sizes[1 - n][1].endswith("GB") and float(sizes[1 - n][1][:-2]) > 15, sizes)
        # It cannot be formatted: said so, without first asking to erase it.
        if n == 0:
            self.ui.key(*MINUS)  # the slot list still has the focus
            t = self.ui.wait_tree("slot 1 chosen", lambda t: t["maint"]["diskwnd"]["selected"] == 0 and t)
        self.click_control(t, 637)
        t = self.ui.wait_tree("the refusal", lambda t: self.box_text(t) == "HARD DISK%d: NOT RESPONDING" % (n + 1) and t)
        self.assertEqual(t["kit"]["boxes"][-1]["buttons"], [1], "a notice, nothing to answer")

    def test_a_failed_first_disk_is_named_and_recording_goes_on(self):
        self.failed_disk_shown(0)

    def test_a_failed_second_disk_is_named_and_recording_goes_on(self):
        self.failed_disk_shown(1)

    def test_a_damaged_index_partition_asks_what_yes_does_and_yes_keeps_the_recordings(self):
        before = self.cut("sata:20G", "sda", "fs-corrupt", 1)
        t = self.ui.wait_tree("the question", lambda t: self.box_text(t) ==
                              "INDEX DAMAGED! YES REBUILDS IT, RECORDINGS KEPT" and t)
        box = t["kit"]["boxes"][-1]
        self.assertEqual((len(box["buttons"]), box["tag"]), (2, 177), "YES and NO, YES initialises")
        self.assertEqual(box["caption"], "HARD DISK1", "the question names its disk")
        self.ui.key(*ENTER)  # YES
        self.ui.wait_tree("the initialising tip gone", lambda t: self.box_text(t) is None, timeout=120)
        self.rec.wait_for("rec.log of hd[0] was missing: rebuilt from", timeout=60)
        self.records_again(before)
        self.assertLessEqual(before, set(os.listdir(self.folder)), "every recording kept")


class FailedAndDamagedTest(DiskTroubleCase):
    """Two disks in trouble at one start: the second failed, the first's
    index partition damaged. Nothing records until the question is
    answered; the failed disk is named all along."""

    def test_the_failed_disk_is_named_and_yes_brings_the_first_back_to_recording(self):
        before = self.cut("sata:20G,sata:20G", "sdb", "fail", more=[("sda", "fs-corrupt", 1)])
        t = self.ui.wait_tree("the question", lambda t: self.box_text(t) ==
                              "INDEX DAMAGED! YES REBUILDS IT, RECORDINGS KEPT" and t)
        box = t["kit"]["boxes"][-1]
        self.assertEqual((len(box["buttons"]), box["tag"], box["caption"]), (2, 177, "HARD DISK1"),
                         "the question names the disk whose index is damaged")
        # The failed disk is named beneath it: on the monitor whatever the
        # answer is; nothing records yet, and the notice does not say it does.
        self.assertIn("HARD DISK2: NOT RESPONDING", [b["text"] for b in t["kit"]["boxes"][:-1]])
        self.rec.wait_for("hd[1]: /dev/sdb does not answer and is left out; no other disk records now")
        self.ui.key(*ENTER)  # YES
        self.rec.wait_for("rec.log of hd[0] was missing: rebuilt from", timeout=120)
        # Recording goes on on the first disk: the failed one is named as the
        # disk recording goes on without.
        self.ui.wait_tree("the notice", lambda t: self.box_text(t) ==
                          "HARD DISK2: NOT RESPONDING, RECORDING GOES ON", timeout=120)
        self.records_again(before)
        self.assertLessEqual(before, set(os.listdir(self.folder)), "every recording kept")


class RestoreTest(MaintCase):
    def before_start(self):
        # Ports of its own (not the defaults), which NETWORK puts back.
        store_ports(self, free_port())

    def defaults(self, section):
        fresh = Root()
        try:
            return cfg_section(fresh, section)
        finally:
            fresh.cleanup()

    def test_network_and_alarm_back_to_their_defaults(self):
        net0, alarm0 = self.defaults("net_param"), self.defaults("alarm_in")
        self.assertNotEqual(cfg_section(self.root, "net_param")["net_param.cmdPort"], net0["net_param.cmdPort"])
        # Alarm input 1 held 30 s and recording channels 1 and 2 (the alarm
        # module takes requests once the recorder is ready).
        body = bytes([0, 30, 0, 2]) + (3).to_bytes(4, "little") + (0).to_bytes(4, "little")

        def held_30():
            return cfg_section(self.root, "alarm_in")["alarm_in[0].holdSeconds"] == "30"

        def set_alarm():
            self.ui.send(0x40006, op=2, channel=0, body=body)
            try:
                return wait_until("the alarm input stored", held_30, timeout=2)
            except AssertionError:
                return False
        wait_until("alarm input 1 changed", set_alarm, timeout=60)
        self.assertNotEqual(cfg_section(self.root, "alarm_in"), alarm0)

        t = self.open_from_hub(584, "RESTOREWND")
        self.assertFalse(self.ui.window(t, "AVCSET")["enabled"])
        self.assertTrue(self.ui.find(t, 679)["focus"])
        for wid in (675, 676):
            self.click_control(t, wid)
        t = self.ui.wait_tree("both boxes on", lambda t: all(self.ui.find(t, w)["flags"] & 0x10 for w in (675, 676)) and t)
        self.click_control(t, 679)
        t = self.wait_box("SETUP SUCCESSFUL, NEED TO REBOOT!")
        self.assertEqual(self.maint(t, "restorewnd")["last_mask"], 0x30)
        net, alarm = cfg_section(self.root, "net_param"), cfg_section(self.root, "alarm_in")
        for k in ("net_param.cmdPort", "net_param.mobilePort", "net_param.ip"):
            self.assertEqual(net[k], net0[k], k)
        self.assertEqual(alarm, alarm0)
        self.ui.key(*ENTER)
        self.ui.wait_tree("the box closed", lambda t: self.box_text(t) is None)
        self.ui.key(*EXIT)
        t = self.gone("RESTOREWND")
        self.assertTrue(self.ui.window(t, "AVCSET")["enabled"])


class OutputCase(MaintCase):
    VGA_1024, VGA_800 = "output=vga 1024x768", "output=vga 800x600"

    def log_in(self):
        # By the login dialog, as a user does: the restarted menu program
        # logs the same user in again.
        key_login(self.ui, ADMIN_PW)

    def display(self):
        return self.ui.board("display")

    def set_resolution(self, t, index, name):
        """The resolution slider by the mouse (focused by a click at its
        end) and the panel's arrows."""
        x0, y0, x1, y1 = self.ui.find(t, 664)["rect"]
        self.ui.click(x0 + 2 if index == 0 else x1 - 3, (y0 + y1) // 2)
        self.ui.key(*(LEFT if index == 0 else RIGHT))
        return self.ui.wait_tree("the resolution %s" % name, lambda t: self.ui.find(t, 665)["text"] == name and t)

    def restarted(self, count):
        """The launcher's menu program number `count`, with its output window
        asking the question."""
        self.procs[1].wait_for("osd daemon: started", count=count, timeout=60)
        self.ui.connect()
        # The question counts down from 10 (a busy machine may first look
        # when it has moved on).
        return self.ui.wait_tree("the question over the output window", lambda t: (w := self.ui.window(
            t, "OUTPUTWND")) and (self.box_text(t) or "").startswith("ARE YOU SURE TO ADJUST VGA RESOLUTION? ") and
            self.maint(t, "outputwnd")["asked"][:1] == [10] and
            t["kit"]["boxes"][-1]["owner"] == w["hwnd"] and t, timeout=60)


class OutputTest(OutputCase):
    def test_resolution_change_confirmed_reverted_and_picture_saved(self):
        self.assertIn(self.VGA_1024, self.display())
        t = self.open_from_hub(583, "OUTPUTWND")
        t = self.ui.wait_tree("the output record", lambda t: self.maint(t, "outputwnd")["loaded"] and t)
        self.assertEqual(self.ui.find(t, 665)["text"], "1024*768")

        # 800*600 confirmed, then the countdown runs out: back to 1024.
        t = self.set_resolution(t, 0, "800*600")
        self.click_control(t, 669)
        t = self.restarted(2)
        self.assertEqual(t["screen"], [800, 600])
        self.assertIn(self.VGA_800, self.display())
        # The countdown to 0; the reverted output may restart the menu
        # program right after the last step, before a look sees the 0.
        asked = []

        def counted_down(t):
            asked[:] = self.maint(t, "outputwnd")["asked"]
            return asked[-1:] == [0]

        try:
            self.ui.wait_tree("the countdown at 0", counted_down, timeout=60)
            self.assertEqual(asked, list(range(10, -1, -1)))
        except (BrokenPipeError, ConnectionResetError, EOFError):
            self.assertEqual(asked, list(range(10, 10 - len(asked), -1)), "counted down without a gap")
            self.assertLessEqual(asked[-1], 1, "the program went before the countdown ran out")
        self.procs[1].wait_for("osd daemon: started", count=3, timeout=60)
        self.ui.connect()
        t = self.ui.wait_tree("the output window back at 1024", lambda t: t["screen"] == [1024, 768] and
                              (w := self.ui.window(t, "OUTPUTWND")) and w["visible"] and
                              self.maint(t, "outputwnd")["loaded"] and t, timeout=60)
        self.assertIn(self.VGA_1024, self.display())
        self.assertIsNone(self.box_text(t), "nothing pending: no question")
        self.assertEqual(cfg_section(self.root, "output")["output.resolution"], "1")

        # 800*600 again, YES: stored.
        t = self.set_resolution(t, 0, "800*600")
        self.click_control(t, 669)
        t = self.restarted(4)
        self.ui.key(*LEFT)
        self.ui.key(*ENTER)
        t = self.ui.wait_tree("the question answered", lambda t: self.box_text(t) is None and t)
        self.ui.wait_tree("the record saved", lambda t: cfg_section(self.root, "output")["output.resolution"] == "0")
        self.assertIn(self.VGA_800, self.display())
        self.assertEqual(t["screen"], [800, 600])

        # The brightness moved, the window closed: stored.
        before = int(cfg_section(self.root, "output")["output.brightness"])
        t = self.ui.wait_tree("the output record", lambda t: self.maint(t, "outputwnd")["loaded"] and t)
        x0, y0, x1, y1 = self.ui.find(t, 655)["rect"]
        self.ui.click(x1 - 3, (y0 + y1) // 2)
        self.ui.key(*RIGHT)
        t = self.ui.wait_tree("the brightness moved", lambda t: int(self.ui.find(t, 656)["text"]) != before and t)
        moved = int(self.ui.find(t, 656)["text"])
        self.ui.key(*EXIT)
        self.gone("OUTPUTWND")
        self.ui.wait_tree("the brightness stored",
                          lambda t: int(cfg_section(self.root, "output")["output.brightness"]) == moved)


class OwnPasswordTest(OutputCase):
    NEW_PW = "135790"

    def users(self, t):
        return t["control"]["users"]

    def type_into(self, wid, ups, text, home=622):
        """Up `ups` times from the home control to field `wid`, its
        characters, and Enter (the focus goes home)."""
        for _ in range(ups):
            self.ui.key(*UP)
        self.ui.wait_tree("%d focused" % wid, lambda t: self.ui.find(t, wid)["focus"])
        for c in text:
            self.ui.key(0x00, ord(c))
        self.ui.wait_tree("typed", lambda t: len(self.ui.find(t, wid)["text"]) == len(text))
        self.ui.key(*ENTER)
        return self.ui.wait_tree("home focused", lambda t: self.ui.find(t, home)["focus"] and t)

    def test_own_password_changed_then_the_restart_logs_in_with_it(self):
        # The administrator gives itself a new password in USER ACCOUNT.
        self.open_from_hub(580, "USERMANAGE")
        t = self.ui.wait_tree("the rows", lambda t: self.users(t)["count"] and t)
        row = [r["name"] for r in self.users(t)["rows"]].index("admin")
        x0, y0, x1, y1 = self.ui.find(t, 594)["client"]
        self.ui.click(x0 + 40, y0 + 18 * row + 9)
        t = self.ui.wait_tree("admin selected", lambda t: self.users(t)["selected"] == row and t)
        self.click_control(t, 598)
        self.shown("CHANGEPSD", "the password dialog")
        self.ui.wait_tree("CONFIRM home", lambda t: self.ui.find(t, 622)["focus"])
        self.type_into(617, 3, ADMIN_PW)
        self.type_into(619, 2, self.NEW_PW)
        t = self.type_into(621, 1, self.NEW_PW)
        before = self.users(t)["results"]
        self.click_control(t, 622)
        t = self.ui.wait_tree("the change's answer", lambda t: self.users(t)["results"] > before and t)
        self.assertEqual(self.users(t)["last_result"], 229, "PASSWORD CHANGE SUCCESS!")
        self.ui.key(*ENTER)
        self.ui.wait_tree("the box closed", lambda t: not t["kit"]["boxes"])
        self.ui.key(*EXIT)
        self.gone("CHANGEPSD")
        self.ui.key(*EXIT)
        t = self.gone("USERMANAGE")

        # 800 x 600 from the output window: the restarted menu program logs
        # the administrator in with the new password, so the output window
        # it reopens gets its record (the rights of "default" would not).
        self.click_control(t, 583)
        self.shown("OUTPUTWND")
        t = self.ui.wait_tree("the output record", lambda t: self.maint(t, "outputwnd")["loaded"] and t)
        t = self.set_resolution(t, 0, "800*600")
        self.click_control(t, 669)
        self.restarted(2)
        t = self.ui.wait_tree("the administrator logged in again", lambda t: t["live"]["cur_rights"][2] ==
                              0xFFFFFFFF and self.maint(t, "outputwnd")["loaded"] and t, timeout=60)
        self.assertTrue(any(m["tag"] == 0x20003 and m["ret"] == 0 for m in t["link"]["recent"]), "the login taken")
        self.assertFalse(any(m["tag"] == 0x20003 and m["ret"] != 0 for m in t["link"]["recent"]), "no failed login")
        self.assertNotIn(self.NEW_PW, json.dumps(t))


class UpgradeTest(MaintCase):
    def mkimage(self, path, *args):
        r = subprocess.run([prog("kiv_mkimage"), path] + list(args), capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)

    def check(self, t):
        """UPGRADE, YES: the check tip, then the check's answer."""
        checks = self.maint(t, "sysconfig")["checks"]
        self.click_control(t, 647)
        self.wait_box("CONFIRM START SYSTEM UPGRADE?")
        self.ui.key(*ENTER)
        return self.ui.wait_tree("the check's answer", lambda t: (s := self.maint(t, "sysconfig"))["checks"] > checks
                                 and s["tip"] == 0 and self.box_text(t) is not None and t)

    def answer_box(self):
        self.ui.key(*ENTER)
        return self.ui.wait_tree("the box closed", lambda t: self.box_text(t) is None and t)

    def test_upgrade_from_a_usb_stick(self):
        t = self.open_from_hub(582, "SYSCONFIG")
        # No stick.
        t = self.check(t)
        self.assertEqual(self.box_text(t), "UPGRADE DEVICE NOT FOUND!")
        t = self.answer_box()
        # A stick without an image.
        rc, out = board(self.root, "disk-add", "usb", "1G")
        self.assertEqual(rc, 0, out)
        t = self.check(t)
        self.assertEqual(self.box_text(t), "UPGRADE FILE NOT FOUND!")
        t = self.answer_box()
        # An image whose trailer is refused, and one with a damaged word:
        # both fail the image's check.
        image = self.root.path("/board/disks/%s/part1/mbootpImage" % out.split()[1])
        good = ["1=random:1048576:1", "2=random:1048576:2"]
        self.mkimage(image, "--magic", "MirkMirk", *good)
        t = self.check(t)
        self.assertEqual(self.box_text(t), "UPGRADE FILE CHECK ERROR!")
        t = self.answer_box()
        self.mkimage(image, *good)
        with open(image, "r+b") as f:
            f.seek(0x3C000)
            b = f.read(1)
            f.seek(0x3C000)
            f.write(bytes([b[0] ^ 1]))
        t = self.check(t)
        self.assertEqual(self.box_text(t), "UPGRADE FILE CHECK ERROR!")
        t = self.answer_box()
        # Another model's image.
        self.mkimage(image, "--model", "0x1E010006", *good)
        t = self.check(t)
        self.assertEqual(self.box_text(t), "UPGRADE FILE NO MATCH!")
        t = self.answer_box()
        # A newer image for this model: the versions asked, YES writes it and
        # the recorder reboots.
        self.mkimage(image, "--version", str(0x0642), *good)
        t = self.check(t)
        self.assertEqual(self.box_text(t), "YOU WANT TO UPGRADE FROM VER6.65 TO VER6.66?")
        self.ui.key(*ENTER)
        self.ui.wait_tree("the update asked", lambda t: self.maint(t, "sysconfig")["updates"] == 1)
        # The progress tip counts up to the end of the writing.
        self.ui.wait_tree("the progress at its end",
                          lambda t: self.box_text(t) == "UPGRADING SYSTEM,COMPLETED 100%", timeout=120)
        self.assertEqual(self.rec.p.wait(120), 90, "the recorder reboots after writing the flash")
        with open(image, "rb") as f:
            img = f.read()
        with open(self.root.path("/dev/mtdblock0"), "rb") as f:
            self.assertEqual(f.read(1048576), img[:1048576])


class PlayedModulesTest(RecorderCase, MenuScreen):
    """Answers the real modules do not give, from played ones: the disks of
    module 9 (one disk, in slot 2 only) and the reboot schedule of module 8
    (Saturdays only)."""

    def setUp(self):
        super().setUp()
        self.m, self.ui = self.start_menu_with_played([8, 9])

    def key_to(self, k, wid):
        """A panel key that moves the focus to control `wid`."""
        self.ui.key(*k)
        self.ui.wait_tree("focus on %d" % wid, lambda t: self.ui.find(t, wid)["focus"] or
                          any(c["focus"] for c in self.ui.find(t, wid)["children"]))

    def ready(self, mid, tag, op):
        """The module takes requests (once the recorder is ready); the
        requests sent to find that out are read away."""
        self.ui.until_module(self.m, mid, tag, op=op)
        self.m.take_all(settle=0.5, to=mid, tag=tag)

    def test_one_disk_in_slot_2_only(self):
        self.ready(9, 0x90016, 4)
        self.ui.cmd("maint open diskwnd")
        req = self.m.take(to=9, tag=0x90016, op=4)
        disk = struct.pack("<BBBBII", 0, 1, 0, 1, 1025, 1024)
        self.m.answer(req, struct.pack("<I", 1) + disk)
        t = self.ui.wait_tree("the disk", lambda t: t["maint"]["diskwnd"]["records"] == 1 and t)
        d = t["maint"]["diskwnd"]
        self.assertEqual((d["icons"], d["selected"], d["slot_map"]), (["disk_none", "disk_ok"], 1, [-1, 0]))
        self.assertEqual([self.ui.find(t, i)["text"] for i in (639, 641, 643)], ["READ-WRITE", "   1.00GB", "   1024MB"])
        # Slot 1 chosen: no disk, its values NULL, GO says so.
        self.key_to(LEFT, 637)
        self.key_to(LEFT, 634)
        self.ui.key(*MINUS)
        t = self.ui.wait_tree("slot 1 chosen", lambda t: t["maint"]["diskwnd"]["selected"] == 0 and t)
        self.assertEqual([self.ui.find(t, i)["text"] for i in (639, 641, 643)], ["NULL"] * 3)
        self.click_control(t, 637)
        self.ui.wait_tree("the box", lambda t: self.box_text(t) == "THE DISK YOU SELECTED DOES NOT EXIST!")
        self.assertTrue(self.m.none(0.5, to=9, tag=0x9001A))

    def test_saturdays_only_shows_item_8_and_is_saved(self):
        self.ready(8, 0x80010, 1)
        self.ui.cmd("maint open sysconfig")
        req = self.m.take(to=8, tag=0x80010, op=1)
        self.m.answer(req, struct.pack("<I", 0x40) + bytes([3, 30, 0, 1]))
        t = self.ui.wait_tree("the schedule", lambda t: t["maint"]["sysconfig"]["loaded"] and t)
        day = self.ui.window({"windows": [self.ui.find(t, 650)]}, "EDIT")["text"]
        self.assertEqual(day, "SAT")
        self.assertEqual(self.ui.find(t, 648)["flags"] & 0x10, 0x10)
        self.assertEqual((t["maint"]["sysconfig"]["day"], t["maint"]["sysconfig"]["time"]), (8, "03:30:00"))
        # AUTO REBOOT off by the mouse, CONFIRM.
        self.click_control(t, 648)
        self.ui.wait_tree("auto reboot off", lambda t: not self.ui.find(t, 648)["flags"] & 0x10)
        self.click_control(t, 652)
        req = self.m.take(to=8, tag=0x80010, op=2)
        self.assertEqual((req["param"], req["body"]), (1, struct.pack("<I", 0x40) + bytes([3, 30, 0, 0])))
        self.m.answer(req)
        self.ui.wait_tree("the result", lambda t: self.box_text(t) == "PARAMETER CONFIGURATION SUCCESS!")


class OutputFakeTest(RecorderCase):
    """Main-module answers the real recorder cannot give, from the fake
    recorder: a get that never came, and a board with the device list."""

    def setUp(self):
        super().setUp()
        subprocess.run([prog("kiv_cfg"), "show"], env=self.root.env(), check=True, capture_output=True, timeout=60)
        # The fonts, as the launcher puts them into the root.
        shutil.copytree(os.path.join(BUILD, "fonts"), self.root.path("/fonts"), dirs_exist_ok=True)
        self.fake = FakeRecorder(self.root)
        self.addCleanup(self.fake.close)
        self.procs.append(start_menu(self.root, KIV_BOARD_FB_SIZE="1024x768"))
        self.fake.listen()
        self.fake.accept()
        self.fake.push_start(rights=(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), sys_param=bytes([0, 0, 0, 1, 0, 0, 0, 0]))
        self.ui = Menu(self.root)
        self.addCleanup(self.ui.close)
        info = bytearray(56)
        info[29] = 1  # the board can switch its display device
        self.fake.answer(self.fake.take(tag=0x10001, op=1), bytes(info))
        self.ui.wait_tree("the system information", lambda t: t["dispatch"]["sysinfo_known"] == 1)

    def key(self, k):
        self.fake.mksvr.key(*k)
        self.fake.mksvr.key(*k, pressed=False)

    def window(self, t):
        return self.ui.window(t, "OUTPUTWND")

    def test_closed_before_the_record_saves_nothing_and_the_device_question(self):
        self.ui.cmd("maint open outputwnd")
        get = self.fake.take(tag=0x10013, op=1)
        self.key(EXIT)
        self.ui.wait_tree("the window closed", lambda t: self.window(t) is None)
        self.fake.answer(get, bytes(20))
        self.assertTrue(self.fake.link.none(1.0, tag=0x10013, op=2), "nothing saved")

        # The device list under the volume, the device changed by the keys:
        # stored first, then asked for.
        self.ui.cmd("maint open outputwnd")
        rec = bytearray(20)
        rec[6], rec[12] = 1, 1
        self.fake.answer(self.fake.take(tag=0x10013, op=1), bytes(rec))
        t = self.ui.wait_tree("the record", lambda t: self.ui.tree()["maint"]["outputwnd"]["loaded"] and t)
        devices = self.ui.find(t, 677)
        volume = self.ui.find(t, 667)
        self.assertEqual(devices["rect"][1], volume["rect"][1] + 30)
        self.key(UP)
        self.ui.wait_tree("the device list focused", lambda t: self.ui.find(t, 677)["focus"] or
                          any(c["focus"] for c in self.ui.find(t, 677)["children"]))
        self.key(MINUS)
        self.ui.wait_tree("TV MONITOR chosen", lambda t: self.ui.window(
            {"windows": [self.ui.find(t, 677)]}, "EDIT")["text"] == "TV MONITOR")
        self.key(DOWN)
        self.ui.wait_tree("CONFIRM focused", lambda t: self.ui.find(t, 669)["focus"])
        self.fake.link.got.clear()
        self.key(ENTER)
        # The pending change is stored before the adjustment goes out.
        sent = [self.fake.link.next() for _ in range(2)]
        self.assertEqual([(m["tag"], m["op"]) for m in sent], [(0x10034, 2), (0x10015, 4)])
        body = sent[0]["body"]
        self.assertEqual((body[16], body[19:22]), (2, bytes([1, 0, 1])))  # kind 2; device, -, from VGA
        self.assertEqual(sent[1]["body"], bytes([9, 0, 0, 0]))
        t = self.ui.tree()
        self.assertFalse(self.window(t)["enabled"])

        # The restarted menu program: the question about the device.
        self.ui.cmd("maint confirm")
        t = self.ui.wait_tree("the device question", lambda t: t["kit"]["boxes"] and t)
        # Its countdown from 10 may have stepped once by the time it is seen.
        self.assertRegex(t["kit"]["boxes"][-1]["text"], r"^ARE YOU SURE CHANGE DISPLAY DEVICE\? (10|9)$")

    def test_no_before_the_record_came_goes_back_to_the_resolution_shown(self):
        # The menu program restarted with 800 x 600 pending from 1024 x 768:
        # it logs the user in again and reopens the main menu, the hub and
        # the output window with the question; the user says NO (the exit
        # key) before the window's get has answered.
        si = self.fake.take(tag=0x10034, op=1)
        self.fake.answer(si, b"admin\0\0\0" + b"480721\0\0" + bytes([2, 3, 0, 2, 0, 1]) + struct.pack("<H", 0))
        self.fake.answer(self.fake.take(tag=0x20003), struct.pack("<3I", 1, 0xFFFFFFFF, 0xFFFFFFFF))
        get = self.fake.take(tag=0x10013, op=1)
        # Its countdown from 10 may have stepped by the time it is seen.
        self.ui.wait_tree("the question", lambda t: (b := t["kit"]["boxes"]) and
                          b[-1]["text"].startswith("ARE YOU SURE TO ADJUST VGA RESOLUTION? "))
        self.fake.link.got.clear()
        self.key(EXIT)
        sent = [self.fake.link.next() for _ in range(2)]
        self.assertEqual([(m["tag"], m["op"]) for m in sent], [(0x10034, 2), (0x10015, 4)])
        self.assertEqual(sent[0]["body"][19], 0, "nothing pending")
        self.assertEqual(sent[1]["body"], bytes([7, 0, 1, 0]), "back to 1024 x 768, not 800 x 600")
        t = self.ui.wait_tree("the slider back", lambda t: self.ui.find(t, 665)["text"] == "1024*768" and t)
        self.assertFalse(t["kit"]["boxes"])
        self.fake.answer(get, bytes(20))


if __name__ == "__main__":
    unittest.main()
