"""The configuration hub and the information windows in the running menu
program beside the real recorder, driven by board control's panel keys and
mouse from the live view: the main menu's SYSTEM SETUP opens the hub, whose
arrows move the focus and the tip line and whose buttons without their
screen yet are noted; SYSTEM INFO opens the information hub, whose disk
window shows the recorder's disks as `hdtool list` and the recorder's own
answer report them, whose event log lists this test's own login and setup
rows and finds nothing of a type nobody logged, whose version window shows the system header the
recorder sent, and whose online-user window lists a PC client logged in as
"user" from 127.0.0.1."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import time

from fakerec import FakeRecorder
from kivtest import BUILD, SOURCE, Menu, Process, RecorderCase, all_windows, prog, start_menu, wait_until
from menucase import (MenuScreen, admin_menu, cfg_section, dialog_login, open_menu, start_live_menu,
                      store_800_and_stop, store_ports)
from netclient import GET, SET, free_port, pc_login
import test_osd_pictures as osdpics
from screencheck import KEY, settled_fb

ADMIN_PW, USER_PW = "480721", "935046"
RIGHT, DOWN, LEFT, UP = (0xF8, 0x01), (0xF8, 0x03), (0xF8, 0x27), (0xF8, 0x02)
EXIT, MENU, PLUS = (0xF8, 0x16), (0xF8, 0x3A), (0xF8, 0x18)
HD_INFO, ENCODE, REC_OSD, LOG_SEARCH = 0x90016, 0x30002, 0x3000C, 0x70002
ROW_TIME = r"^\d{4}-\d\d-\d\d  \d\d:\d\d:\d\d  "


def log_state(t):
    return t["config"]["sysinfo"]


def choose_log_type(ui, n, name):
    """The log window's type list by mouse and keys: a click drops the
    list, a click on its first row takes "ALL" and leaves the focus on the
    box, and the plus key moves on n items."""
    def lists(t):
        return [w for w in all_windows(t) if w["class"] == "LISTBOX" and w["visible"]]
    t = ui.tree()
    before = {w["hwnd"] for w in lists(t)}
    x0, y0, x1, y1 = ui.find(t, 136)["rect"]
    ui.click(x0 + 20, (y0 + y1) // 2)
    t = ui.wait_tree("the type list dropped", lambda t: [w for w in lists(t) if w["hwnd"] not in before] and t)
    lst = [w for w in lists(t) if w["hwnd"] not in before][0]["rect"]
    ui.click(lst[0] + 20, lst[1] + 5)
    ui.wait_tree("the list closed", lambda t: not [w for w in lists(t) if w["hwnd"] not in before])
    for _ in range(n):
        ui.key(*PLUS)
    return ui.wait_tree(name, lambda t: log_type_text(ui, t) == name and t)


def log_type_text(ui, t):
    """The text of the type list's box."""
    return ui.window({"windows": [ui.find(t, 136)]}, "EDIT")["text"]


class ConfigHubTest(RecorderCase, MenuScreen):
    DISKS = "sata:20G,sata:40G"

    def setUp(self):
        super().setUp()
        self.port = free_port()
        store_ports(self, self.port)
        self.rec = self.start(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, KIV_DISKS=self.DISKS)
        self.ui = admin_menu(self, self.rec, 1, 0x2)

    # ---- helpers ----

    def texts(self, t, ids):
        return [self.ui.find(t, i)["text"] for i in ids]

    def open_main_menu(self):
        self.ui.key(*MENU)
        return self.shown("MAINMENU", "the main menu")

    # ---- tests ----

    def test_configuration_hub_by_keys_and_mouse(self):
        t = self.open_main_menu()
        self.click_control(t, 85)
        t = self.shown("SYSSET", "the configuration hub")
        self.assertFalse(self.ui.window(t, "MAINMENU")["enabled"], "the main menu waits while the hub is open")
        t = self.focused(162)
        self.assertEqual(self.ui.find(t, 181)["text"], "CONFIG SYSTEM TIME,VIDEO SIGNAL TYPE")
        self.assertEqual(self.texts(t, range(171, 180)), ["SYSTEM", "ENCODING", "RECORDING", "PTZ", "NETWORK",
                                                          "ALARM", "DETECTION", "DISPLAY", "RETURN"])
        # The arrows over the grid, the tip line following the keyboard.
        for k, to, tip in ((RIGHT, 163, "ENCODE QUALITY,FRAME RATE,REC CAPTION"),
                           (UP, 162, "CONFIG SYSTEM TIME,VIDEO SIGNAL TYPE"),
                           (DOWN, 165, "PTZ PROTOCOL,COMMUNICATION PARAMETER"),
                           (DOWN, 168, "CONFIG MOTION DETECT,VIDEO LOSS"),
                           (RIGHT, 169, "CONFIG CHANNEL NAME,VIDEO SWITCH"),
                           (DOWN, 170, "BACK TO UP MENU"),
                           (RIGHT, 170, "BACK TO UP MENU"),
                           (UP, 167, "CONFIG ALARM INPUT TYPE,ALARM OUTPUT")):
            self.ui.key(*k)
            t = self.ui.wait_tree("focus %d with its tip" % to,
                                  lambda t: self.ui.find(t, to)["focus"] and self.ui.find(t, 181)["text"] == tip
                                  and t)
            self.assertEqual(t["config"]["sysset"]["focused"], to)
        # A button opens its screen through the entry table (every button
        # has its screen now), the hub waiting until it closes.
        self.click_control(t, 168)
        t = self.shown("MOTIONDCT", "the detection setup")
        self.assertFalse(self.ui.window(t, "SYSSET")["enabled"])
        self.click_control(t, 455)
        t = self.gone("MOTIONDCT")
        self.assertTrue(self.ui.window(t, "SYSSET")["enabled"])
        # Esc (the panel's exit key) closes the hub and gives the main menu back.
        self.ui.key(*EXIT)
        t = self.gone("SYSSET")
        self.assertTrue(self.ui.window(t, "MAINMENU")["enabled"])

    def title_window(self, dev):
        """The title window (window 0) of an overlay device as the board
        reports it: on, x, y."""
        m = re.search(r"window0 (on|off)\S* x=(\d+) y=(\d+)", self.ui.board("osd", str(dev)))
        self.assertTrue(m)
        return m.group(1) == "on", int(m.group(2)), int(m.group(3))

    def test_encoding_setup_saves_to_the_recorder(self):
        before = cfg_section(self.root, "enc_param")
        before_osd = cfg_section(self.root, "osd_overlay")
        dev = self.ui.tree()["dispatch"]["osd_win_dev"][0]
        shown, title_x, title_y = self.title_window(dev)
        self.assertTrue(shown, "channel 1's title is shown")
        t = self.open_main_menu()
        self.click_control(t, 85)
        t = self.shown("SYSSET", "the configuration hub")
        self.click_control(t, 163)
        t = self.ui.wait_tree("channel 1's record", lambda t: t["config"]["pictureset"]["loaded"] and t)
        enc = bytes.fromhex(t["config"]["pictureset"]["enc"])
        self.assertEqual(enc[3], int(before["enc_param[0].quality"]))
        self.assertEqual(self.ui.find(t, 215)["text"], before["enc_param[0].frameRate"])
        t = self.focused(231)
        # Up from SAVE to the quality list (rows: toggles, switches, frame
        # rate, stream rate, quality), a step on with the plus key.
        for _ in range(5):
            self.ui.key(*UP)
        t = self.ui.wait_tree("the quality list focused",
                              lambda t: [d for d in t["kit"]["dialogs"] if d["id"] == 27][0]["grid"]["id"] == 209
                              and t)
        self.ui.key(*PLUS)
        quality = (enc[3] + 1) % 6
        # The title: SETUP, moved ten steps right by the keys (far enough for
        # the overlay device, whose place halves the frame's), Esc back.
        self.click_control(t, 221)
        t = self.shown("OSDOVERLAY", "the overlay editor")
        x0 = t["config"]["pictureset"]["title"][0]
        # The editor covers the live area; on a VGA screen the places are
        # scaled between it and the 720 x 576 frame.
        ax0, ay0, ax1, ay1 = self.ui.window(t, "OSDOVERLAY")["rect"]
        width, height = ax1 - ax0, ay1 - ay0
        for _ in range(10):
            self.ui.key(*RIGHT)
        t = self.ui.wait_tree("the title moved", lambda t: t["config"]["pictureset"]["title"][0] == x0 + 80 and t)
        self.ui.key(*EXIT)
        t = self.gone("OSDOVERLAY")
        title = t["config"]["pictureset"]["title"]
        self.assertEqual(title[0], x0 + 80)
        # Copy to channel 8 by its toggle, then SAVE.
        self.click_control(t, 230)
        self.click_control(t, 231)
        t = self.ui.wait_tree("the result box", lambda t: t["config"]["pictureset"]["results"] >= 1 and t)
        self.assertEqual(t["config"]["pictureset"]["last_result"], 90)
        after = wait_until("the recorder's stored records",
                           lambda: (a := cfg_section(self.root, "enc_param"))["enc_param[7].quality"] == str(quality)
                           and a,
                           timeout=30)
        self.assertEqual(after["enc_param[0].quality"], str(quality))
        self.assertEqual(after["enc_param[1].quality"], before["enc_param[1].quality"])
        osd = cfg_section(self.root, "osd_overlay")
        # The untouched time text stays where it was.
        self.assertEqual((osd["osd_overlay[0].timeX"], osd["osd_overlay[0].timeY"]),
                         (before_osd["osd_overlay[0].timeX"], before_osd["osd_overlay[0].timeY"]))
        self.assertEqual((int(osd["osd_overlay[0].titleX"]), int(osd["osd_overlay[0].titleY"])),
                         ((title[0] * 720 + width // 2) // width, (title[1] * 576 + height // 2) // height))
        self.assertNotEqual(int(osd["osd_overlay[0].titleX"]), int(before_osd["osd_overlay[0].titleX"]))
        # The stored place moves the title on the channel's overlay device.
        moved = wait_until("the title moved on the overlay device",
                           lambda: (w := self.title_window(dev))[1] != title_x and w, timeout=30)
        self.assertEqual(moved, (True, moved[1], title_y))
        self.assertGreater(moved[1], title_x)
        self.ui.key(*EXIT)
        self.ui.key(*EXIT)
        t = self.gone("PICTURESET")

    def search_log(self, t):
        """Clicks SEARCH and waits for the recorder's answer."""
        before = log_state(t)["log_replies"]
        self.click_control(t, 147)
        return self.ui.wait_tree("the log's answer", lambda t: log_state(t)["log_replies"] > before and t)

    def test_event_log(self):
        # A PC client stores the system parameters as they are: a SYSTEM SETUP entry.
        pc, _ = pc_login(self.port, "admin", ADMIN_PW)
        self.addCleanup(pc.close)
        stored = pc.ask(0x10007, GET)["body"]
        self.assertEqual(pc.ask(0x10007, SET, stored)["ret"], 0)
        t = self.open_main_menu()
        self.click_control(t, 84)
        t = self.shown("SYSINFOWND", "the information hub")
        t = self.focused(117)
        self.ui.key(*RIGHT)
        t = self.focused(118)
        self.click_control(t, 118)
        t = self.shown("LOGINFO")
        t = self.focused(147)
        self.assertEqual(self.ui.find(t, 145)["text"], "000/000")
        # Today, all types: this test's own login and setup rows.
        t = self.search_log(t)
        rows = log_state(t)["log_rows"]
        self.assertTrue(rows, "the log's first page")
        self.assertLessEqual(len(rows), 9)
        for r in rows:
            self.assertRegex(r, ROW_TIME)
        self.assertTrue(any(r.endswith("  LOGIN:admin") for r in rows), rows)
        self.assertTrue(any(r.endswith("  SYSTEM SETUP") for r in rows), rows)
        self.assertEqual(self.ui.find(t, 145)["text"], "001/%03d" % log_state(t)["log_pages"])
        # DATA MANAGEMENT (no disk was cleared or backed up): nothing found.
        t = choose_log_type(self.ui, 3, "DATA MANAGEMENT")
        t = self.search_log(t)
        self.assertEqual(log_state(t)["log_not_found"], 1)
        self.assertEqual(log_state(t)["log_rows"], [])
        self.assertEqual(self.ui.find(t, 145)["text"], "000/000")
        self.ui.wait_tree("MATCHING RECORD NOT FOUND!", lambda t: [b["text"] for b in t["kit"]["boxes"]] ==
                          ["MATCHING RECORD NOT FOUND!"])
        # The box's CONFIRM by the exit key, then EXIT closes the window.
        self.ui.key(*EXIT)
        t = self.ui.wait_tree("the box gone", lambda t: not t["kit"]["boxes"] and t)
        self.click_control(t, 148)
        t = self.gone("LOGINFO")
        self.assertTrue(self.ui.window(t, "SYSINFOWND")["enabled"])

    def test_information_windows(self):
        t = self.open_main_menu()
        self.click_control(t, 84)
        t = self.shown("SYSINFOWND", "the information hub")
        t = self.focused(117)
        self.assertEqual(self.ui.find(t, 128)["text"], "VIEW HDD STATUS,HDD CAPABILITY")

        # The disks: as the recorder answers and as hdtool list reports them.
        self.click_control(t, 117)
        t = self.ui.wait_tree("the disk rows", lambda t: t["config"]["sysinfo"]["disks"] >= 0 and t)
        rows = t["config"]["sysinfo"]["disk_rows"]
        answered = [tuple(map(int, m)) for m in
                    re.findall(r"phy_pos=(\d+), capacit=(\d+), unused (\d+)MB", self.rec.text())]
        self.assertEqual(len(rows), 2, rows)
        self.assertEqual(len(answered), 2 * (self.rec.text().count("xxxxxxxxx hd_cnt") or 1))
        listing = subprocess.run([prog("hdtool"), "list"], env=self.root.env(KIV_DISKS=self.DISKS),
                                 capture_output=True, text=True, timeout=60).stdout
        listed = [float(g) for g in re.findall(r"^disk \d+ \S+: ([\d.]+) GB", listing, re.M)]
        self.assertEqual(len(listed), 2, listing)
        total_cap = total_free = 0
        for row, (pos, cap, free), gb in zip(rows, answered[-2:], listed):
            self.assertEqual(row[:13], "READ-WRITE   ")
            self.assertEqual(row[13], str(pos + 1))
            self.assertEqual(row[20:29], "%7.2fGB" % (cap / 1024))
            self.assertAlmostEqual(cap / 1024, gb, delta=0.05)
            self.assertEqual(row[32:].strip(), ("%.2fGB" % (free / 1024)) if free > 1024 else "%dMB" % free)
            total_cap += cap
            total_free += free
        self.assertEqual(self.ui.find(t, 131)["text"], "%.2fGB" % (total_cap / 1024))
        self.assertEqual(self.ui.find(t, 133)["text"], "%.2fGB" % (total_free / 1024))
        self.click_control(t, 134)
        t = self.gone("DISKINFO")

        # The versions: the system header the recorder sent.
        t = self.focused(117)
        self.ui.key(*RIGHT)
        self.ui.key(*RIGHT)
        t = self.focused(119)
        self.assertEqual(self.ui.find(t, 128)["text"], "ABOUT SOFTWARE AND HARDWARE INFORMATION")
        self.click_control(t, 119)
        t = self.shown("VERSIONWND")
        h = bytes.fromhex(t["dispatch"]["sysinfo"])
        self.assertEqual(t["dispatch"]["sysinfo_known"], 1)
        want = ["%u.%02u" % (h[9], h[8]), str(struct.unpack_from("<H", h, 12)[0]),
                str(struct.unpack_from("<H", h, 14)[0]),
                "%s.%s.%s" % (h[16:20].decode(), h[20:22].decode(), h[22:24].decode()),
                "%02X-%02X : %02X-%02X" % (h[25], h[24], h[27], h[26])]
        self.assertEqual(self.texts(t, (150, 152, 154, 156, 158)), want)
        self.assertRegex(want[3], r"^\d{4}\.\d\d\.\d\d$")
        self.ui.key(*EXIT)
        t = self.gone("VERSIONWND")

        # The online users: a PC client logged in as "user" from 127.0.0.1.
        pc, _ = pc_login(self.port, "user", USER_PW)
        self.addCleanup(pc.close)
        t = self.focused(119)
        self.ui.key(*DOWN)
        self.ui.key(*LEFT)
        t = self.focused(120)
        self.click_control(t, 120)
        t = self.ui.wait_tree("the user rows", lambda t: t["config"]["sysinfo"]["users"] >= 1 and t)
        self.assertIn("user      127.0.0.1", t["config"]["sysinfo"]["user_rows"])
        self.click_control(t, 161)
        t = self.gone("CONNECTWND")
        # RETURN closes the hub.
        self.click_control(t, 121)
        t = self.gone("SYSINFOWND")
        self.assertTrue(self.ui.window(t, "MAINMENU")["enabled"])




class OverlaySwitchesTest(RecorderCase, MenuScreen):
    """The encoding setup's TIME DISPLAY and TITLE DISPLAY check boxes, as a
    person uses them: opened from the live view by the panel's keys and the
    mouse, ticked as the stored overlay switches are, toggled by Enter and
    by clicks, and saved: channel 1's recorded pictures lose the time and
    keep the title, then show the time again and lose the title."""

    # What the overlay pictures' checks need of their test, taken as they are.
    recording = osdpics.OsdPicturesTest.recording
    recorded = osdpics.OsdPicturesTest.recorded

    def setUp(self):
        super().setUp()
        store_ports(self, free_port())
        subprocess.run([prog("kiv_cfg"), "rec-mode", "2", "0", "0", "0", "0", "0", "0", "0"], env=self.root.env(),
                       check=True, capture_output=True, timeout=30)
        self.tmp = tempfile.mkdtemp(prefix="kv.s.", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        _, self.ui = start_live_menu(self)
        self.dev = self.ui.tree()["dispatch"]["osd_win_dev"][0]
        self.font = osdpics.font()

    def ticks(self, t):
        """How the two check boxes show on the monitor, each True (its box
        white beside a dark tick), False (dark inside) or None (neither)."""
        boxes = [self.ui.find(t, wid)["rect"] for wid in (218, 220)]
        x0, y0 = boxes[0][0], min(b[1] for b in boxes)
        px = self.ui.region((x0, y0, boxes[1][0] + 15 - x0, max(b[3] for b in boxes) - y0), name="boxes.png")

        def ticked(box):
            top = box[1] + (box[3] - box[1] - 15) // 2 - y0
            beside, foot = (sum(px[top + y][box[0] - x0 + x]) // 3 for x, y in ((4, 4), (6, 10)))
            if foot < 60:
                return True if beside > 200 else False if beside < 60 else None
            return None
        return [ticked(b) for b in boxes]

    def boxes_show(self, time_on, title_on):
        return self.ui.wait_tree("TIME DISPLAY %s, TITLE DISPLAY %s" % (time_on, title_on),
                                 lambda t: self.ticks(t) == [time_on, title_on] and t)

    def date_rows(self, text):
        """The glyph rows of the time text's date (its first ten cells),
        which stays the same while the test runs."""
        return ["".join("".join("#" if self.font[ord(ch) * 16 + r] & (0x80 >> b) else "." for b in range(8))
                        for ch in text[:10]) for r in range(16)]

    def pictures_after(self, what, time_on, title_on=True):
        """Channel 1's last recorded picture once 25 more were recorded
        after the overlay device's time and title windows went `time_on`
        and `title_on`: (its date's share of bright glyph pixels, the
        title's)."""
        wins, rows = wait_until(what, lambda: (w := osdpics.osd(self.root, self.dev))[0].get(1, {}).get("on") is time_on
                                and w[0].get(0, {}).get("on") is title_on and w, timeout=30)
        n, _ = self.recorded(0, last=1)
        _, pics = self.recorded(0, more_than=n, last=25)
        date = osdpics.title_shown(pics[-1], wins[1], self.date_rows(wins[1]["text"]))[0]
        title = osdpics.title_shown(pics[-1], wins[0], rows)[0]
        return date, title

    def save(self, t, results):
        """SAVE by the mouse; the success box closed by the exit key."""
        self.click_control(t, 231)
        t = self.ui.wait_tree("the result box", lambda t: t["config"]["pictureset"]["results"] == results and
                              self.box_text(t) and t)
        self.assertEqual(self.box_text(t), "PARAMETER CONFIGURATION SUCCESS!")
        self.ui.key(*EXIT)
        return self.ui.wait_tree("the box closed", lambda t: self.box_text(t) is None and t)

    def test_the_switches_show_toggle_and_save_into_the_recording(self):
        date, title = self.pictures_after("both overlays on", True)
        self.assertGreaterEqual(date, 0.8, "the time's date in the picture")
        self.assertGreaterEqual(title, 0.8, "the title in the picture")

        # MENU, the login by the panel, SYSTEM SETUP and ENCODING by the mouse.
        dialog_login(self.ui)
        t = self.shown("MAINMENU", "the main menu")
        self.click_control(t, 85)
        t = self.shown("SYSSET", "the configuration hub")
        self.click_control(t, 163)
        t = self.ui.wait_tree("channel 1's record", lambda t: t["config"]["pictureset"]["loaded"] and t)
        self.assertEqual(self.ui.find(t, 218)["text"], "TIME DISPLAY")
        self.assertEqual(self.ui.find(t, 220)["text"], "TITLE DISPLAY")
        # Both switches are stored on: both boxes ticked.
        t = self.boxes_show(True, True)

        # Up from SAVE to TIME DISPLAY, Enter unticks it; two clicks on
        # TITLE DISPLAY untick and tick it again.
        self.focused(231)
        self.ui.key(*UP)
        self.ui.key(*UP)
        self.focused(218)
        self.ui.key(0xF8, 0x19)
        t = self.boxes_show(False, True)
        self.click_control(t, 220)
        t = self.boxes_show(False, False)
        self.click_control(t, 220)
        t = self.boxes_show(False, True)

        t = self.save(t, 1)
        osd = cfg_section(self.root, "osd_overlay")
        self.assertEqual((osd["osd_overlay[0].timeShown"], osd["osd_overlay[0].titleShown"]), ("0", "1"))
        date, title = self.pictures_after("the time off", False)
        self.assertLess(date, 0.5, "no time in the picture")
        self.assertGreaterEqual(title, 0.8, "the title stays")

        # Clicks tick TIME DISPLAY again and untick TITLE DISPLAY; SAVE
        # brings the time back and takes the title away.
        self.click_control(t, 218)
        self.click_control(t, 220)
        t = self.boxes_show(True, False)
        self.save(t, 2)
        date, title = self.pictures_after("the time on again, the title off", True, False)
        self.assertGreaterEqual(date, 0.8, "the time is back")
        self.assertLess(title, 0.5, "no title in the picture")

        # Opened again, the window shows what was stored.
        self.ui.key(*EXIT)
        t = self.gone("PICTURESET")
        self.click_control(t, 163)
        self.ui.wait_tree("channel 1's record again", lambda t: t["config"]["pictureset"]["loaded"])
        self.boxes_show(True, False)


class PlayedModulesTest(RecorderCase, MenuScreen):
    """The disk window against the record module (9) and the encoding setup
    against the encoder module (3), both played by the test after the
    recorder's ready report."""

    def setUp(self):
        super().setUp()
        self.m, self.ui = self.start_menu_with_played([3,9])
        self.ui.until_module(self.m, 9, HD_INFO, op=4)
        self.m.take_all(settle=0.5, to=9, tag=HD_INFO)

    def test_disk_rows_from_the_record_module(self):
        disks = [struct.pack("<BBBBII", 0, 1, 0, 0, 1024, 1024), struct.pack("<BBBBII", 1, 1, 0, 1, 1025, 512)]
        disks += [struct.pack("<BBBBII", 0, 1, 0, 2, 100, 10)] * 15
        self.ui.cmd("config open diskinfo")
        m = self.m.take(to=9, tag=HD_INFO, timeout=10)
        self.assertEqual((m["op"], m["body"]), (4, b""))
        self.m.answer(m, struct.pack("<I", 17) + b"".join(disks))
        t = self.ui.wait_tree("the disk rows", lambda t: t["config"]["sysinfo"]["disks"] >= 0 and t)
        rows = t["config"]["sysinfo"]["disk_rows"]
        self.assertEqual(len(rows), 16, "sixteen shown, the rest read away")
        self.assertEqual(rows[0], "READ-WRITE   1         1024MB      1024MB")
        self.assertEqual(rows[1], "READ ONLY    2         1.00GB       512MB")
        # The totals of the rows shown: 1024 + 1025 + 14 x 100 MB.
        self.assertEqual(self.ui.find(t, 131)["text"], "%.2fGB" % ((1024 + 1025 + 1400) / 1024))
        self.ui.key(*EXIT)
        self.ui.wait_tree("DISKINFO gone", lambda t: self.ui.window(t, "DISKINFO") is None)

    def test_encoding_sets_go_to_the_chosen_channels_then_the_overlay(self):
        record = bytes([0, 1, 25, 2, 20, 1, 4, 9])
        self.ui.cmd("config open pictureset")
        first = self.m.take(to=3, tag=ENCODE, timeout=10)
        self.assertEqual((first["op"], first["channel"], first["param"]), (1, 0, 0))
        # SAVE before the get's answer sends nothing.
        t = self.ui.wait_tree("the window", lambda t: self.ui.window(t, "PICTURESET") and t)
        self.click_control(t, 231)
        self.assertTrue(self.m.none(1.0, to=3, tag=ENCODE, op=2))
        # CHANNEL 03 by the list's plus key (focus up from SAVE to the list).
        for _ in range(9):
            self.ui.key(*UP)
        self.ui.wait_tree("the channel list focused",
                          lambda t: [d for d in t["kit"]["dialogs"] if d["id"] == 27][0]["grid"]["id"] == 201)
        self.ui.key(*PLUS)
        self.ui.key(*PLUS)
        gets = [self.m.take(to=3, tag=ENCODE, op=1, timeout=10) for _ in range(2)]
        self.assertEqual([g["channel"] for g in gets], [1, 2])
        for g in [first] + gets:
            self.m.answer(g, record)
        t = self.ui.wait_tree("CHANNEL 03 loaded", lambda t: t["config"]["pictureset"]["loaded"] and
                              t["config"]["pictureset"]["channel"] == 2 and t)
        self.click_control(t, 223)
        self.click_control(t, 230)
        self.click_control(t, 231)
        sets = [self.m.take(to=3, tag=ENCODE, op=2, timeout=10) for _ in range(3)]
        self.assertEqual([(s["channel"], s["param"], s["body"]) for s in sets],
                         [(0, 1, record), (2, 1, record), (7, 1, record)])
        osd = self.m.take(to=3, tag=REC_OSD, timeout=10)
        self.assertEqual((osd["op"], osd["channel"], osd["param"], len(osd["body"])), (2, 2, 2, 36))
        for s in sets:
            self.m.answer(s)
        self.m.answer(osd)
        t = self.ui.wait_tree("the result", lambda t: t["config"]["pictureset"]["results"] == 1 and t)
        self.assertEqual(t["config"]["pictureset"]["last_result"], 90)


class PlayedLogTest(RecorderCase, MenuScreen):
    """The event log window against the log module (7) played by the test:
    the head it sends for a search and for each page, nine entries a page,
    and the rows of what it answers."""

    def setUp(self):
        super().setUp()
        self.m, self.ui = self.start_menu_with_played([7])

    @staticmethod
    def page(head, total, entries):
        at = int(time.time())
        body = head[:16] + struct.pack("<iI", len(entries), total) + head[24:30] + b"\0\0"
        for i, (code, text) in enumerate(entries):
            body += struct.pack("<IIBBHII", i, 1, 0, 0, 4, code, at) + text.ljust(32, b"\0")
        return body

    def test_search_and_pages(self):
        self.ui.cmd("config open loginfo")
        t = self.ui.wait_tree("the window", lambda t: self.ui.window(t, "LOGINFO") and t)
        self.click_control(t, 147)
        m = self.m.take(to=7, tag=LOG_SEARCH, timeout=10)
        head = m["body"]
        self.assertEqual((m["op"], m["param"], len(head)), (4, 0, 32))
        count, total = struct.unpack_from("<iI", head, 16)
        self.assertEqual((count, total, struct.unpack_from("<H", head, 28)[0], head[30]), (9, 0, 0xFF, 1))
        start, end = struct.unpack_from("<II", head, 8)
        self.assertEqual(end - start, 86399, "today, 00:00:00 to 23:59:59")
        # Ten entries: two pages; an unknown id reads SYSTEM ERROR.
        first = [(0x20003, b"admin")] * 8 + [(0x12345, b"odd")]
        self.m.answer(m, self.page(head, 10, first))
        t = self.ui.wait_tree("the first page", lambda t: len(log_state(t)["log_rows"]) == 9 and t)
        rows = log_state(t)["log_rows"]
        self.assertRegex(rows[0], ROW_TIME + "LOGIN:admin$")
        self.assertRegex(rows[8], ROW_TIME + "SYSTEM ERROR:odd$")
        self.assertEqual(self.ui.find(t, 145)["text"], "001/002")
        # The first page has no previous one.
        self.click_control(t, 144)
        self.assertTrue(self.m.none(0.5, to=7, tag=LOG_SEARCH))
        self.click_control(t, 146)
        m = self.m.take(to=7, tag=LOG_SEARCH, timeout=10)
        self.assertEqual(m["param"], 1)
        self.assertEqual(struct.unpack_from("<iI", m["body"], 16), (9, 10))
        self.assertEqual(m["body"][30], 0)
        self.m.answer(m, self.page(head, 10, [(0x10011, b"")]))
        t = self.ui.wait_tree("the second page", lambda t: log_state(t)["log_rows"] and
                              log_state(t)["log_rows"][0].endswith("  SET TIME") and t)
        self.assertEqual(self.ui.find(t, 145)["text"], "002/002")
        # The last page has no next one.
        self.click_control(t, 146)
        self.assertTrue(self.m.none(0.5, to=7, tag=LOG_SEARCH))
        # USER MANAGEMENT sends mask 0x20; nine entries are one page.
        t = choose_log_type(self.ui, 6, "USER MANAGEMENT")
        self.click_control(t, 147)
        m = self.m.take(to=7, tag=LOG_SEARCH, timeout=10)
        self.assertEqual((struct.unpack_from("<H", m["body"], 28)[0], m["body"][30]), (0x20, 1))
        self.m.answer(m, self.page(m["body"], 9, [(0x20009, b"guest")] * 9))
        t = self.ui.wait_tree("one page", lambda t: len(log_state(t)["log_rows"]) == 9 and t)
        self.assertEqual(self.ui.find(t, 145)["text"], "001/001")
        self.click_control(t, 146)
        self.assertTrue(self.m.none(0.5, to=7, tag=LOG_SEARCH))
        # A search that finds nothing: the logger's code and no body.
        self.click_control(t, 147)
        m = self.m.take(to=7, tag=LOG_SEARCH, timeout=10)
        self.m.answer(m, ret=LOG_SEARCH)
        t = self.ui.wait_tree("not found", lambda t: log_state(t)["log_not_found"] == 1 and t)
        self.assertEqual(log_state(t)["log_rows"], [])


# ---- the system setup ----

SAVE_ID, EXIT_ID, SET_TIME_ID = 198, 199, 187
ENTER, EDIT = (0xF8, 0x19), (0xF8, 0x84)
FLASH_LANGS = 0xFFB80 + 40  # the flash block's first word of enabled languages
SEVEN = (0, 1, 2, 5, 15, 17, 20)
GERMAN, ENGLISH = 15, 1
WS_VSCROLL = 0x00200000


def enable_languages(case, codes):
    """The board's factory flash with only `codes` enabled."""
    r = subprocess.run([prog("kiv_cfg"), "show"], env=case.root.env(), capture_output=True, text=True, timeout=60)
    case.assertEqual(r.returncode, 0, r.stderr)
    with open(case.root.path("/dev/mtd2"), "r+b") as f:
        f.seek(FLASH_LANGS)
        f.write(struct.pack("<I", sum(1 << c for c in codes)) + bytes(60))


def ns(t):
    return t["config"]["normalset"]


def desc_hex(ui, kind, wid):
    """A text of the menu's current descriptor, as the tree's text_hex."""
    word = ui.cmd("desc %s %d" % (kind, wid)).split()[-1]
    return "" if word == "-" else word


class NormalSetTest(RecorderCase, MenuScreen):
    """The system setup beside the real recorder, by board control's panel
    keys and mouse: SET TIME moves the recorder's clock (and is refused
    while a channel records), DATE FORMAT reorders the date field at once
    and is stored, the language list (seven enabled languages) previews a
    language that EXIT undoes and SAVE stores, NTSC answers 99, and the DVR
    ID is stored."""

    def setUp(self):
        super().setUp()
        self.port = free_port()
        store_ports(self, self.port)
        enable_languages(self, SEVEN)
        self.rec = self.start(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, KIV_DISKS="sata:20G")
        self.ui = admin_menu(self, self.rec, 1, 0x2)

    def open_setup(self):
        """MENU, SYSTEM SETUP, SYSTEM: the window with SAVE focused."""
        self.ui.key(*MENU)
        t = self.ui.wait_tree("the main menu", lambda t: (w := self.ui.window(t, "MAINMENU")) and w["visible"] and t)
        self.click_control(t, 85)
        t = self.ui.wait_tree("the hub", lambda t: (w := self.ui.window(t, "SYSSET")) and w["visible"] and t)
        return self.reopen(t)

    def reopen(self, t):
        self.click_control(t, 162)
        self.ui.wait_tree("the system setup", lambda t: (w := self.ui.window(t, "NORMALSET")) and w["visible"])
        return self.focused(SAVE_ID)

    GRID = ((183, 184), (186, 187), (189,), (191,), (193,), (195,), (197,), (198, 199))

    def focus_to(self, wid):
        """The panel's arrows along the window's focus grid to `wid`."""
        def at(t):
            return [d for d in t["kit"]["dialogs"] if d["id"] == 26][0]["grid"]["id"]

        def place(i):
            return next((r, row.index(i)) for r, row in enumerate(self.GRID) if i in row)
        want = place(wid)
        t = self.ui.tree()
        for _ in range(12):
            now = at(t)
            if now == wid:
                return t
            r, c = place(now)
            k = UP if r > want[0] else DOWN if r < want[0] else LEFT if c > want[1] else RIGHT
            self.ui.key(*k)
            t = self.ui.wait_tree("the focus on from %d" % now, lambda t: at(t) != now and t)
        self.fail("the focus did not reach %d" % wid)

    def save(self, t, want):
        results = ns(t)["results"]
        self.click_control(t, SAVE_ID)
        t = self.ui.wait_tree("SAVE's answer", lambda t: ns(t)["results"] > results and t)
        self.assertEqual(ns(t)["last_result"], want)
        self.ui.wait_tree("the result box", lambda t: t["kit"]["boxes"])
        self.ui.key(*EXIT)
        return self.ui.wait_tree("the box gone", lambda t: not t["kit"]["boxes"] and t)

    def set_time(self, t):
        results = ns(t)["results"]
        self.click_control(t, SET_TIME_ID)
        t = self.ui.wait_tree("SET TIME's answer", lambda t: ns(t)["results"] > results and t)
        self.ui.wait_tree("the result box", lambda t: t["kit"]["boxes"])
        self.ui.key(*EXIT)
        self.ui.wait_tree("the box gone", lambda t: not t["kit"]["boxes"])
        return t

    def edit_text(self, t, wid):
        """The text of a list box's field."""
        return self.ui.window({"windows": [self.ui.find(t, wid)]}, "EDIT")["text"]

    def rtc(self):
        out = self.ui.board("rtc")
        return int(out.split("epoch=")[1].split()[0])

    def test_time_and_date_format(self):
        t = self.open_setup()
        today = time.localtime(self.rtc())
        self.assertEqual(ns(t)["date_fields"], ["%04d" % today.tm_year, "%02d" % today.tm_mon, "%02d" % today.tm_mday])
        # The date field by the keys (seven rows up), its year one on with plus.
        t = self.focus_to(183)
        self.ui.key(*PLUS)
        year = today.tm_year + 1
        t = self.ui.wait_tree("the year on", lambda t: ns(t)["date_fields"][0] == str(year) and t)
        # SET TIME by the mouse: the recorder's clock a year on.
        t = self.set_time(t)
        self.assertEqual(ns(t)["last_result"], 90)
        sent = ns(t)["time_sent"]
        self.assertLess(abs(self.rtc() - sent), 120)
        self.assertGreater(sent - time.time(), 364 * 86400)
        self.ui.wait_tree("the live clock in the new year",
                          lambda t: bytes.fromhex(t["dispatch"]["clock"]).decode("latin-1").startswith(str(year)))
        # DATE FORMAT: DD MM YYYY by plus on its list reorders the field at once.
        self.focus_to(186)
        self.ui.key(*PLUS)
        self.ui.key(*PLUS)
        # (MM DD YYYY, after the first plus, has the year last as well.)
        day_first = ["%02d" % today.tm_mday, "%02d" % today.tm_mon, str(year)]
        t = self.ui.wait_tree("DD MM YYYY", lambda t: self.edit_text(t, 186) == "DD MM YYYY" and t)
        self.assertEqual(ns(t)["date_fields"], day_first)
        # SAVE stores it, and the live clock follows the stored order.
        t = self.save(t, 90)
        self.assertEqual(bytes.fromhex(ns(t)["sent"])[0], 2)
        self.assertEqual(wait_until("the stored order",
                                    lambda: (c := cfg_section(self.root, "sys_param"))["sys_param.dateTimeFormat"]
                                    .startswith("02") and c, timeout=30)["sys_param.language"], "1")
        self.ui.wait_tree("the live clock DD-MM-YYYY",
                          lambda t: re.match(r"\d\d-\d\d-%d" % year, bytes.fromhex(t["dispatch"]["clock"]).decode("latin-1")))
        # While a channel records, SET TIME is refused with 82.
        pc, _ = pc_login(self.port, "admin", ADMIN_PW)
        self.addCleanup(pc.close)
        self.assertEqual(pc.ask(0x9000B, SET, bytes([2] * 8))["ret"], 0)

        def refused():
            return self.set_time(self.ui.tree())["config"]["normalset"]["last_result"] == 82
        wait_until("SET TIME refused while recording", refused, timeout=60, step=0.5)
        self.assertEqual(pc.ask(0x9000B, SET, bytes(8))["ret"], 0)

    def test_language_preview_save_standard_and_id(self):
        t = self.open_setup()
        english_caption = desc_hex(self.ui, "caption", 26)
        # Seven enabled languages: five rows with a scroll bar, pictures for
        # the names the menu font cannot draw.
        lists = lambda t: [w for w in all_windows(t) if w["class"] == "LISTBOX" and w["visible"]]
        self.click_control(t, 193)
        t = self.ui.wait_tree("the language list dropped", lambda t: lists(t) and t)
        lst = lists(t)[0]
        self.assertTrue(int(lst["style"], 16) & WS_VSCROLL)
        self.assertEqual(ns(t)["pictured"], sum(1 << c for c in (0, 5, 20)))
        self.assertEqual(lst["rect"][3] - lst["rect"][1], 5 * 20 + 4, "five whole rows of 20 and the frame")
        # German (the fifth row) by the mouse: the window in German at once.
        self.ui.click(lst["rect"][0] + 20, lst["rect"][1] + (lst["rect"][3] - lst["rect"][1]) * 9 // 10)
        t = self.ui.wait_tree("German previewed", lambda t: ns(t)["chosen"] == GERMAN and t)
        german_caption = desc_hex(self.ui, "caption", 26)
        self.assertNotEqual(german_caption, english_caption)
        self.assertEqual(self.ui.window(t, "NORMALSET")["text_hex"], german_caption)
        self.assertEqual(self.ui.find(t, 182)["text_hex"], desc_hex(self.ui, "label", 182))
        self.assertEqual(ns(t)["menu_lang"], ENGLISH)
        # EXIT: English again, the window gone.
        self.click_control(t, EXIT_ID)
        t = self.ui.wait_tree("the window gone", lambda t: self.ui.window(t, "NORMALSET") is None and t)
        self.assertEqual(self.ui.find(t, 172)["text"], "ENCODING")
        self.assertEqual(t["lang_desc"]["lang"], ENGLISH)
        # German by the keys (three rows up, plus three times), then SAVE.
        t = self.reopen(t)
        self.focus_to(193)
        for _ in range(3):
            self.ui.key(*PLUS)
        t = self.ui.wait_tree("German previewed", lambda t: ns(t)["chosen"] == GERMAN and t)
        t = self.save(t, 90)
        self.assertEqual(bytes.fromhex(ns(t)["sent"])[3], GERMAN)
        wait_until("language 15 stored", lambda: cfg_section(self.root, "sys_param")["sys_param.language"] == "15",
                   timeout=30)
        # The hub and the main menu take the new texts.
        t = self.ui.tree()
        self.assertEqual(self.ui.find(t, 172)["text"], "KODIERUNG")
        self.assertEqual(self.ui.find(t, 94)["text"], "EINSTELLUNGEN")
        # NTSC: the recorder needs a reboot (99); PAL back likewise.
        self.focus_to(197)
        self.ui.key(*PLUS)
        t = self.save(self.ui.wait_tree("NTSC", lambda t: self.edit_text(t, 197) == "NTSC" and t), 99)
        self.assertEqual(bytes.fromhex(ns(t)["sent"])[5], 1)
        wait_until("NTSC stored", lambda: cfg_section(self.root, "sys_param")["sys_param.videoSystem"] == "1",
                   timeout=30)
        self.focus_to(197)
        self.ui.key(*PLUS)
        t = self.save(self.ui.wait_tree("PAL", lambda t: self.edit_text(t, 197) == "PAL" and t), 99)
        # DVR ID: cleared on the numeric keyboard it is 0; typed 77 it is 77.
        # Each key's effect is waited for: the mouse and the panel are two
        # lines into the menu, and EXIT could overtake a click's release.
        for keys, want in ((((1034, ""),), "0"), (((1031, "7"), (1031, "77")), "77")):
            self.focus_to(195)
            self.ui.key(*EDIT)
            t = self.ui.wait_tree("NUMKBD shown", lambda t: t["kit"]["numkbd"]["shown"] and t)
            for k, shows in keys:
                key = [w for w in self.ui.window(t, "NUMKBD")["children"] if w["id"] == k][0]
                x0, y0, x1, y1 = key["rect"]
                self.ui.click((x0 + x1) // 2, (y0 + y1) // 2)
                self.ui.wait_tree("the field %r" % shows, lambda t: self.ui.find(t, 195)["text"] == shows)
            self.ui.key(*EXIT)
            t = self.ui.wait_tree("NUMKBD closed", lambda t: not t["kit"]["numkbd"]["shown"] and t)
            t = self.ui.wait_tree("the field %s" % want, lambda t: self.ui.find(t, 195)["text"] == want and t)
            t = self.save(t, 90)
            self.assertEqual(bytes.fromhex(ns(t)["sent"])[4], int(want))
            wait_until("DVR ID %s stored" % want,
                       lambda: cfg_section(self.root, "sys_param")["sys_param.remoteId"] == want, timeout=30)


class NormalSetRefusedTest(RecorderCase):
    """A SAVE of German that the recorder refuses (a main-module answer only
    a recorder played in Python gives): German stays shown as a preview
    until EXIT, while the menu's language and the kept byte 3 are English
    again; EXIT brings English back in the hub and the main menu as well.
    Keys through the fake's "/tmp/mksvr"."""

    def setUp(self):
        super().setUp()
        enable_languages(self, SEVEN)
        # The build's fonts, which the menu launcher puts under a recorder's root.
        shutil.copytree(os.path.join(BUILD, "fonts"), self.root.path("/fonts"), dirs_exist_ok=True)
        self.fake = FakeRecorder(self.root)
        self.addCleanup(self.fake.close)
        menu = start_menu(self.root, KIV_BOARD_FB_SIZE="1024x768")
        self.procs.append(menu)
        self.fake.listen()
        self.fake.accept()
        self.fake.push_start(rights=(0xFFFFFFFF,) * 3, sys_param=bytes([0, 0, 0, ENGLISH, 0, 0, 0, 0]))
        self.ui = Menu(self.root)
        self.addCleanup(self.ui.close)
        self.ui.wait_tree("the first push", lambda t: t["link"]["tags"].get("0x3000b") == 8 and t["lang_desc"] and
                          t["lang_desc"]["lang"] == ENGLISH)

    def key(self, k):
        self.fake.mksvr.key(*k)
        self.fake.mksvr.key(*k, pressed=False)

    def test_a_refused_save_keeps_the_stored_language(self):
        # MENU, SYSTEM SETUP (two to the right), SYSTEM: all by keys.
        self.fake.mksvr.wait_clients()
        self.key(MENU)
        self.ui.wait_tree("the main menu", lambda t: (w := self.ui.window(t, "MAINMENU")) and w["visible"] and
                          self.ui.find(t, 83)["focus"])
        self.key(RIGHT)
        self.key(RIGHT)
        self.ui.wait_tree("SYSTEM SETUP focused", lambda t: self.ui.find(t, 85)["focus"])
        self.key(ENTER)
        self.ui.wait_tree("the hub", lambda t: (w := self.ui.window(t, "SYSSET")) and w["visible"] and
                          self.ui.find(t, 162)["focus"])
        self.key(ENTER)
        t = self.ui.wait_tree("the window over the hub", lambda t: (w := self.ui.window(t, "NORMALSET")) and
                              w["visible"] and not self.ui.window(t, "SYSSET")["enabled"] and t)
        self.assertEqual(self.ui.find(t, 94)["text"], "SYSTEM SETUP")
        grid = lambda t: [d for d in t["kit"]["dialogs"] if d["id"] == 26][0]["grid"]["id"]
        for _ in range(3):
            self.key(UP)
        self.ui.wait_tree("the language list focused", lambda t: grid(t) == 193)
        for _ in range(3):
            self.key(PLUS)
        t = self.ui.wait_tree("German previewed", lambda t: ns(t)["chosen"] == GERMAN and t)
        for _ in range(3):
            self.key(DOWN)
        self.ui.wait_tree("SAVE focused", lambda t: grid(t) == SAVE_ID)
        self.key(ENTER)
        req = self.fake.take(tag=0x10007)
        self.assertEqual((req["op"], req["param"], req["body"][3]), (2, 1, GERMAN))
        t = self.ui.tree()
        self.assertEqual(self.ui.find(t, 172)["text"], "KODIERUNG", "SAVE told the hub")
        self.assertEqual(self.ui.find(t, 94)["text"], "EINSTELLUNGEN", "and the hub the main menu")
        self.assertEqual(ns(t)["menu_lang"], GERMAN)
        self.fake.answer(req, ret=0x10002)
        t = self.ui.wait_tree("the refusal", lambda t: ns(t)["results"] == 1 and t)
        self.assertEqual(ns(t)["last_result"], 91)
        self.assertEqual(ns(t)["menu_lang"], ENGLISH)
        self.assertEqual(bytes.fromhex(t["dispatch"]["sys_param"])[3], ENGLISH)
        # Still shown in German until EXIT.
        self.assertEqual(t["lang_desc"]["lang"], GERMAN)
        self.assertEqual(self.ui.window(t, "NORMALSET")["text_hex"], desc_hex(self.ui, "caption", 26))
        self.assertEqual(self.ui.find(t, 172)["text"], "KODIERUNG")
        self.assertEqual(len(t["kit"]["boxes"]), 1)
        self.key(EXIT)
        t = self.ui.wait_tree("the box gone", lambda t: not t["kit"]["boxes"] and t)
        self.key(EXIT)
        t = self.ui.wait_tree("the window gone", lambda t: self.ui.window(t, "NORMALSET") is None and t)
        self.assertEqual(t["lang_desc"]["lang"], ENGLISH)
        self.assertEqual(self.ui.find(t, 172)["text"], "ENCODING")
        self.assertEqual(self.ui.find(t, 175)["text"], "NETWORK")
        self.assertEqual(self.ui.find(t, 94)["text"], "SYSTEM SETUP")
        self.assertTrue(self.ui.window(t, "SYSSET")["enabled"])


def drawn_box(frame, rect):
    """The bounding box of what is not the colour key in rect of a
    "/dev/fb1" frame (None: nothing)."""
    x0, y0, x1, y1 = rect
    box = None
    key = bytes((KEY & 0xFF, KEY >> 8))
    for y in range(y0, y1):
        row = frame.row(y, x0, x1)
        xs = [x0 + i // 2 for i in range(0, len(row), 2) if row[i:i + 2] != key]
        if xs:
            box = (xs[0], y, xs[-1] + 1, y + 1) if box is None else (
                min(box[0], xs[0]), box[1], max(box[2], xs[-1] + 1), y + 1)
    return box


class PictureSetVga800Test(RecorderCase):
    """On a VGA 800 x 600 screen the live area is wider than the 720-wide
    frame: a title placed at the overlay editor's right limit (by the mouse)
    is saved inside 720, and the editor showed it where the overlay device
    then puts it in the channel's picture (which the live area shows whole)."""

    def run_recorder(self):
        p = Process(self.root, [os.path.join(SOURCE, "scripts", "run")], KIV_BUILD_DIR=os.path.abspath(BUILD),
                    KIV_ENC_LIVE=0, KIV_MENU_PROGRAM="", KIV_MENU_TEST=1)
        self.procs.append(p)
        return p, open_menu(self, p)

    def test_a_title_at_the_right_limit_is_saved_inside_the_frame(self):
        port = free_port()
        store_ports(self, port, timeout=60, text=False)
        p, ui = self.run_recorder()
        store_800_and_stop(self, port, p, ui)
        p, ui = self.run_recorder()
        self.assertEqual(ui.tree()["screen"], [800, 600])
        ui.login()
        ui.cmd("config open pictureset")
        t = ui.wait_tree("channel 1's record", lambda t: t["config"]["pictureset"]["loaded"] and t)

        def click(t, wid):
            x0, y0, x1, y1 = ui.find(t, wid)["rect"]
            ui.click((x0 + x1) // 2, (y0 + y1) // 2)
        click(t, 221)
        t = ui.wait_tree("the overlay editor", lambda t: (w := ui.window(t, "OSDOVERLAY")) and w["visible"] and t)
        ax0, ay0, ax1, ay1 = ui.window(t, "OSDOVERLAY")["rect"]
        width = ax1 - ax0
        self.assertGreater(width, 720)
        # A click at the live area's right edge puts the title at its limit;
        # a step right from there stays.
        ui.click(ax1 - 2, (ay0 + ay1) // 2)
        t = ui.wait_tree("the title placed", lambda t: t["config"]["pictureset"]["title"][0] > width // 2 and t)
        x = t["config"]["pictureset"]["title"][0]
        ui.key(*RIGHT)
        ui.key(*UP)
        t = ui.wait_tree("the step up", lambda t: t["config"]["pictureset"]["title"][1] < (ay1 - ay0) // 2 and t)
        self.assertEqual(t["config"]["pictureset"]["title"][0], x, "the right limit")
        text_w = width - 16 - x
        self.assertGreater(text_w, 0)
        drawn = wait_until("the title drawn at its new place", lambda: (
            b := drawn_box(settled_fb(self.root), (ax0, ay0, ax1, ay1))) and b[0] - ax0 > width // 2 and b, timeout=30)
        dev = ui.tree()["dispatch"]["osd_win_dev"][0]

        def device_title():
            m = re.search(r"window0 on x=(\d+) y=(\d+)", ui.board("osd", str(dev)))
            return m and (int(m.group(1)), int(m.group(2)))
        before = device_title()
        ui.key(*EXIT)
        t = ui.wait_tree("the editor closed", lambda t: ui.window(t, "OSDOVERLAY") is None and t)
        click(t, 231)
        t = ui.wait_tree("the result", lambda t: t["config"]["pictureset"]["results"] >= 1 and t)
        self.assertEqual(t["config"]["pictureset"]["last_result"], 90)

        def stored():
            return cfg_section(self.root, "osd_overlay")
        title_x = int(wait_until("the stored place", lambda: (o := stored())["osd_overlay[0].titleX"] != "0" and
                                 o["osd_overlay[0].titleX"] == str((x * 720 + width // 2) // width) and o,
                                 timeout=30)["osd_overlay[0].titleX"])
        self.assertLessEqual(title_x + text_w * 720 / width, 720)
        # The overlay device puts the title where the editor showed it.
        place = wait_until("the title's new place on the overlay device",
                           lambda: (d := device_title()) and d != before and d, timeout=30)
        height = ay1 - ay0
        self.assertAlmostEqual(ax0 + place[0] * width / 10000, drawn[0], delta=2)
        self.assertAlmostEqual(ay0 + place[1] * height / 10000, drawn[1], delta=2)


if __name__ == "__main__":
    import unittest
    unittest.main()
