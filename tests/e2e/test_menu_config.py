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

import re
import struct
import subprocess
import time

from kivtest import Menu, RecorderCase, all_windows, prog, wait_until
from netclient import GET, SET, free_port, pc_login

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


class ConfigHubTest(RecorderCase):
    DISKS = "sata:20G,sata:40G"

    def setUp(self):
        super().setUp()
        self.port = free_port()
        r = subprocess.run([prog("kiv_cfg"), "ports", str(self.port), str(free_port())], env=self.root.env(),
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.rec = self.start(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, KIV_DISKS=self.DISKS)
        self.rec.wait_for("osd run...", timeout=120)
        self.ui = Menu(self.root)
        self.addCleanup(self.ui.close)
        self.ui.wait_tree("the main window shown", lambda t: self.ui.window(t, "KIVWIN")["visible"] and
                          t["live"]["osd_dc"])
        self.ui.login("admin", ADMIN_PW)
        self.ui.wait_tree("the administrator's rights", lambda t: t["live"]["cur_rights"][1] & 0x2)

    # ---- helpers ----

    def shown(self, cls, what=None):
        return self.ui.wait_tree(what or cls, lambda t: (w := self.ui.window(t, cls)) and w["visible"] and t)

    def gone(self, cls):
        return self.ui.wait_tree(cls + " gone", lambda t: self.ui.window(t, cls) is None and t)

    def click_control(self, t, wid):
        x0, y0, x1, y1 = self.ui.find(t, wid)["rect"]
        self.ui.click((x0 + x1) // 2, (y0 + y1) // 2)

    def focused(self, wid):
        return self.ui.wait_tree("focus on %d" % wid, lambda t: (c := self.ui.find(t, wid)) and c["focus"] and t)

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
        # A button whose screen has not landed is noted with its right.
        calls = t["screen_calls"]["count"]
        self.click_control(t, 168)
        t = self.ui.wait_tree("the detection setup's call noted", lambda t: t["screen_calls"]["count"] > calls and t)
        self.assertIn({"call": "sysset_open", "args": [168, 0x80]}, t["screen_calls"]["recent"])
        # Esc (the panel's exit key) closes the hub and gives the main menu back.
        self.ui.key(*EXIT)
        t = self.gone("SYSSET")
        self.assertTrue(self.ui.window(t, "MAINMENU")["enabled"])

    def cfg(self, section):
        r = subprocess.run([prog("kiv_cfg"), "get", section], env=self.root.env(), capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return dict(line.split(" ", 1) for line in r.stdout.splitlines() if " " in line)

    def test_encoding_setup_saves_to_the_recorder(self):
        before = self.cfg("enc_param")
        before_osd = self.cfg("osd_overlay")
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
        # The title: SETUP, moved three steps right by the keys, Esc back.
        self.click_control(t, 221)
        t = self.shown("OSDOVERLAY", "the overlay editor")
        x0 = t["config"]["pictureset"]["title"][0]
        # The editor covers the live area; on a VGA screen the places are
        # scaled between it and the 720 x 576 frame.
        ax0, ay0, ax1, ay1 = self.ui.window(t, "OSDOVERLAY")["rect"]
        width, height = ax1 - ax0, ay1 - ay0
        for _ in range(3):
            self.ui.key(*RIGHT)
        t = self.ui.wait_tree("the title moved", lambda t: t["config"]["pictureset"]["title"][0] != x0 and t)
        self.ui.key(*EXIT)
        t = self.gone("OSDOVERLAY")
        title = t["config"]["pictureset"]["title"]
        self.assertEqual(title[0], x0 + 24)
        # Copy to channel 8 by its toggle, then SAVE.
        self.click_control(t, 230)
        self.click_control(t, 231)
        t = self.ui.wait_tree("the result box", lambda t: t["config"]["pictureset"]["results"] >= 1 and t)
        self.assertEqual(t["config"]["pictureset"]["last_result"], 90)
        after = wait_until("the recorder's stored records",
                           lambda: (a := self.cfg("enc_param"))["enc_param[7].quality"] == str(quality) and a,
                           timeout=30)
        self.assertEqual(after["enc_param[0].quality"], str(quality))
        self.assertEqual(after["enc_param[1].quality"], before["enc_param[1].quality"])
        osd = self.cfg("osd_overlay")
        # The untouched time text stays where it was.
        self.assertEqual((osd["osd_overlay[0].timeX"], osd["osd_overlay[0].timeY"]),
                         (before_osd["osd_overlay[0].timeX"], before_osd["osd_overlay[0].timeY"]))
        self.assertEqual((int(osd["osd_overlay[0].titleX"]), int(osd["osd_overlay[0].titleY"])),
                         ((title[0] * 720 + width // 2) // width, (title[1] * 576 + height // 2) // height))
        self.assertNotEqual(int(osd["osd_overlay[0].titleX"]), int(before_osd["osd_overlay[0].titleX"]))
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




class PlayedModulesTest(RecorderCase):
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
        self.click(t, 231)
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
        self.click(t, 223)
        self.click(t, 230)
        self.click(t, 231)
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

    def click(self, t, wid):
        x0, y0, x1, y1 = self.ui.find(t, wid)["rect"]
        self.ui.click((x0 + x1) // 2, (y0 + y1) // 2)


class PlayedLogTest(RecorderCase):
    """The event log window against the log module (7) played by the test:
    the head it sends for a search and for each page, nine entries a page,
    and the rows of what it answers."""

    def setUp(self):
        super().setUp()
        self.m, self.ui = self.start_menu_with_played([7])

    def click(self, t, wid):
        x0, y0, x1, y1 = self.ui.find(t, wid)["rect"]
        self.ui.click((x0 + x1) // 2, (y0 + y1) // 2)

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
        self.click(t, 147)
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
        self.click(t, 144)
        self.assertTrue(self.m.none(0.5, to=7, tag=LOG_SEARCH))
        self.click(t, 146)
        m = self.m.take(to=7, tag=LOG_SEARCH, timeout=10)
        self.assertEqual(m["param"], 1)
        self.assertEqual(struct.unpack_from("<iI", m["body"], 16), (9, 10))
        self.assertEqual(m["body"][30], 0)
        self.m.answer(m, self.page(head, 10, [(0x10011, b"")]))
        t = self.ui.wait_tree("the second page", lambda t: log_state(t)["log_rows"] and
                              log_state(t)["log_rows"][0].endswith("  SET TIME") and t)
        self.assertEqual(self.ui.find(t, 145)["text"], "002/002")
        # The last page has no next one.
        self.click(t, 146)
        self.assertTrue(self.m.none(0.5, to=7, tag=LOG_SEARCH))
        # USER MANAGEMENT sends mask 0x20; nine entries are one page.
        t = choose_log_type(self.ui, 6, "USER MANAGEMENT")
        self.click(t, 147)
        m = self.m.take(to=7, tag=LOG_SEARCH, timeout=10)
        self.assertEqual((struct.unpack_from("<H", m["body"], 28)[0], m["body"][30]), (0x20, 1))
        self.m.answer(m, self.page(m["body"], 9, [(0x20009, b"guest")] * 9))
        t = self.ui.wait_tree("one page", lambda t: len(log_state(t)["log_rows"]) == 9 and t)
        self.assertEqual(self.ui.find(t, 145)["text"], "001/001")
        self.click(t, 146)
        self.assertTrue(self.m.none(0.5, to=7, tag=LOG_SEARCH))
        # A search that finds nothing: the logger's code and no body.
        self.click(t, 147)
        m = self.m.take(to=7, tag=LOG_SEARCH, timeout=10)
        self.m.answer(m, ret=LOG_SEARCH)
        t = self.ui.wait_tree("not found", lambda t: log_state(t)["log_not_found"] == 1 and t)
        self.assertEqual(log_state(t)["log_rows"], [])


if __name__ == "__main__":
    import unittest
    unittest.main()
