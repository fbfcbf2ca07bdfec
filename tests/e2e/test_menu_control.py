"""The control windows, the advanced setup hub and the user windows in the
running menu program beside the real recorder, driven by board control's
panel keys and mouse: REC CONTROL switches every channel to recording and
one back (record icons, files by `hdtool index`, the stored modes), and
without a formatted disk says so; ALARM CONTROL switches output 1 (the
board's GPIO) and disarms an input; the hub's EXCEPTION stores a beep; the
hub's USER ACCOUNT adds, edits, re-passwords and deletes an account the
recorder then lets log in. With the alarm (4) and record (9) modules played
by the test: records sent back as received, a stale exception reply read
away; with a recorder played in Python: a user list no recorder gives."""

import os
import re
import shutil
import struct
import subprocess
import time
import unittest

from fakerec import FakeRecorder
from kivtest import BUILD, Menu, RecorderCase, board, prog, start_menu, wait_until
from menucase import MenuScreen, admin_menu, cfg_section, key_login, open_menu, store_ports
from netclient import SET, START, free_port, pc_login
from screencheck import clock_rect, settled_fb
from test_alarms import gpio

ADMIN_PW = "480721"
RIGHT, UP, DOWN, LEFT = (0xF8, 0x01), (0xF8, 0x02), (0xF8, 0x03), (0xF8, 0x27)
EXIT, ENTER, MENU, PLUS = (0xF8, 0x16), (0xF8, 0x19), (0xF8, 0x3A), (0xF8, 0x18)
RECORD_MODE, OUTPUT_CTRL, EXCEPTION_SET = 0x9000B, 0x40016, 0x4001A
USER_LIST, USER_RIGHT, USER_MODIFY = 0x20006, 0x20017, 0x20001
CHECKED = 0x10  # a button's state word: on


def json_text(t):
    import json
    return json.dumps(t)


class ControlCase(RecorderCase, MenuScreen):
    DISKS = None

    def setUp(self):
        super().setUp()
        self.port = free_port()
        store_ports(self, self.port)
        env = dict(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1)
        if self.DISKS:
            env["KIV_DISKS"] = self.DISKS
        self.rec = self.start(**env)
        self.ui = self.log_in()
        self.wait_ready()

    def log_in(self):
        return admin_menu(self, self.rec, 2, 0x4000)

    def wait_ready(self, timeout=60):
        """Until the recorder answers a request it passes to its alarm
        module (it passes them on only once it is ready)."""
        deadline = time.monotonic() + timeout
        while True:
            self.ui.send(OUTPUT_CTRL, op=1)
            try:
                self.ui.wait_tree("the alarm module's answer", lambda t: any(
                    m["tag"] == OUTPUT_CTRL and m["op"] == 0x8000 for m in t["link"]["recent"]), timeout=1)
                return
            except AssertionError:
                if time.monotonic() > deadline:
                    raise

    # ---- helpers ----

    def click(self, t, wid, cls=None):
        w = self.ui.find(t, wid) if cls is None else self.child(t, cls, wid)
        x0, y0, x1, y1 = w["rect"]
        self.ui.click((x0 + x1) // 2, (y0 + y1) // 2)

    def child(self, t, cls, wid):
        return self.ui.find({"windows": [self.ui.window(t, cls)]}, wid)

    def state(self, t, key):
        return t["control"][key]

    def result(self, key, before, what="the result box"):
        """Waits for one more result box of the window's part of the dump;
        closes the box by Enter and returns the message shown."""
        t = self.ui.wait_tree(what, lambda t: self.state(t, key)["results"] > before and t)
        msg = self.state(t, key)["last_result"]
        self.ui.key(*ENTER)
        self.ui.wait_tree("the box closed", lambda t: not t["kit"]["boxes"])
        return msg

    def open_main_menu(self):
        self.ui.key(*MENU)
        return self.shown("MAINMENU", "the main menu")

    def loaded(self, key):
        return self.ui.wait_tree(key + " loaded", lambda t: self.state(t, key)["loaded"] and t)


class RecordControlTest(ControlCase):
    def index_channels(self):
        r = subprocess.run([prog("hdtool"), "index"], env=self.root.env(), capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # Files still open: being written (or, the recorder running without
        # its supervisor, reported as left open).
        return {int(c) for c in re.findall(r"\n  id \d+ +ch (\d) .*(?:being written|left open)", r.stdout)}

    def test_manual_all_then_stop_one(self):
        t = self.open_main_menu()
        self.click(t, 86)
        t = self.shown("RECORDCTRL", "the recording control")
        self.assertFalse(self.ui.window(t, "MAINMENU")["visible"], "the main menu hides meanwhile")
        t = self.loaded("recordctrl")
        self.assertTrue(self.ui.find(t, 532)["focus"])
        # MANUAL ALL, CONFIRM: every channel records.
        self.click(t, 513)
        t = self.ui.wait_tree("all manual", lambda t: all(self.ui.find(t, 514 + c)["flags"] & CHECKED
                                                          for c in range(8)) and t)
        before = self.state(t, "recordctrl")["results"]
        self.click(t, 532)
        self.assertEqual(self.result("recordctrl", before), 85)
        self.ui.wait_tree("every record icon", lambda t: all(f & 1 for f in t["live"]["flags"][:8]))
        wait_until("a file being written on every channel", lambda: self.index_channels() == set(range(8)),
                   timeout=60)
        self.assertEqual(cfg_section(self.root, "rec_mode")["rec_mode.mode"], "02" * 8)
        # STOP 3, CONFIRM: channel 3 (the third) stops, the others go on.
        t = self.ui.tree()
        self.click(t, 526)
        t = self.ui.wait_tree("3 stopped", lambda t: self.ui.find(t, 526)["flags"] & CHECKED and t)
        self.assertFalse(self.ui.find(t, 516)["flags"] & CHECKED)
        before = self.state(t, "recordctrl")["results"]
        self.click(t, 532)
        self.assertEqual(self.result("recordctrl", before), 85)
        self.ui.wait_tree("channel 3's icon off", lambda t: not t["live"]["flags"][2] & 1 and
                          all(t["live"]["flags"][c] & 1 for c in (0, 1, 3, 4, 5, 6, 7)))
        wait_until("channel 3's file closed", lambda: self.index_channels() == {0, 1, 3, 4, 5, 6, 7}, timeout=60)
        self.assertEqual(cfg_section(self.root, "rec_mode")["rec_mode.mode"], "0202000202020202")
        # EXIT (Esc) gives the main menu back.
        self.ui.key(*EXIT)
        t = self.gone("RECORDCTRL")
        self.assertTrue(self.ui.window(t, "MAINMENU")["visible"])


class RecordIconTest(ControlCase):
    """A channel switched from STOP back to MANUAL shows its record icon as
    soon as it records again, in the live view's pixels."""

    index_channels = RecordControlTest.index_channels

    REC = (0xF8, 0x5B)  # the panel's REC key: RECORDING CONTROL over the live view
    CH = 6  # its icon lies outside the window

    def set_mode(self, row):
        """RECORDING CONTROL by the REC key, the channel's button of `row`
        (514 manual, 524 stop), CONFIRM, the result box closed, EXIT."""
        self.ui.key(*self.REC)
        self.shown("RECORDCTRL")
        t = self.loaded("recordctrl")
        self.click(t, row + self.CH)
        t = self.ui.wait_tree("the button on", lambda t: self.ui.find(t, row + self.CH)["flags"] & CHECKED and t)
        before = self.state(t, "recordctrl")["results"]
        self.click(t, 532)
        self.assertEqual(self.result("recordctrl", before), 85)
        self.ui.key(*EXIT)
        self.gone("RECORDCTRL")

    def icon(self):
        """The channel's record icon as "/dev/fb1" holds it, the menu at rest."""
        self.ui.move_to(2, 2)
        t = self.ui.tree()
        x0, y0, x1, y1 = self.ui.find(t, 512 + self.CH)["rect"]
        f = settled_fb(self.root, masks=[clock_rect(self.ui, t)])
        return [f.px(x, y) for y in range(y0, y1) for x in range(x0, x1)]

    def test_the_icon_comes_back_with_the_recording(self):
        self.set_mode(514)
        self.ui.wait_tree("the channel recording", lambda t: t["live"]["flags"][self.CH] & 1)
        shown = self.icon()
        self.set_mode(524)
        self.ui.wait_tree("the channel stopped", lambda t: not t["live"]["flags"][self.CH] & 1)
        self.assertNotEqual(self.icon(), shown, "the icon gone with the recording")
        self.set_mode(514)
        wait_until("the channel's file being written again", lambda: self.CH in self.index_channels(), timeout=60)
        # The recorder told the menu before it answers a later request on
        # the same link: once that answer is in, the icon must show.
        seen = self.ui.tree()["link"]["tags"].get("0x9000b", 0)
        self.ui.send(RECORD_MODE, op=1)
        self.ui.wait_tree("the record manager's answer", lambda t: t["link"]["tags"].get("0x9000b", 0) > seen)
        self.assertEqual(self.icon(), shown, "the record icon back with the recording")


class NoDiskTest(ControlCase):
    """Without a disk the record manager refuses the recording modes, the
    get included: the window says so when it opens and stays unloaded, its
    CONFIRM inert. (The refused set, message 83, is PlayedModulesTest's.)"""
    DISKS = "none"

    def test_get_refused_without_a_disk(self):
        # The recorder's own notice of the missing disk first.
        self.ui.wait_tree("the no-disk notice", lambda t: t["kit"]["boxes"])
        self.ui.key(*ENTER)
        self.ui.wait_tree("the notice closed", lambda t: not t["kit"]["boxes"])
        t = self.open_main_menu()
        self.click(t, 86)
        self.shown("RECORDCTRL")
        t = self.ui.wait_tree("the get's answer", lambda t: self.state(t, "recordctrl")["results"] == 1 and t)
        self.assertEqual(self.state(t, "recordctrl")["last_result"], 84)
        self.assertEqual(self.state(t, "recordctrl")["loaded"], 0)
        self.ui.key(*ENTER)
        t = self.ui.wait_tree("the box closed", lambda t: not t["kit"]["boxes"] and t)
        self.click(t, 513)
        self.click(t, 532)
        t = self.ui.wait_tree("the pointer at CONFIRM", lambda t: t["pointer"][0] > 0 and t)
        self.assertEqual(self.state(self.ui.tree(), "recordctrl")["sets"], 0)


class AlarmControlTest(ControlCase):
    def test_output_by_hand_and_a_cleared_channel(self):
        t = self.open_main_menu()
        self.click(t, 88)
        self.shown("ALARMCTRL")
        t = self.loaded("alarmctrl")
        self.assertFalse(self.ui.window(t, "MAINMENU")["visible"])
        self.assertEqual(gpio(self.root)["alarm_out0"], "0")
        # Output 1 on, output 2 off (each toggle as the stored mask shows
        # it), channel 3 manual (armed), channel 4 cleared.
        for out, want in ((576, True), (577, False)):
            if bool(self.ui.find(t, out)["flags"] & CHECKED) != want:
                self.click(t, out)
        self.click(t, 556 + 2)
        self.click(t, 566 + 3)
        t = self.ui.wait_tree("the choices", lambda t: self.ui.find(t, 576)["flags"] & CHECKED and
                              not self.ui.find(t, 577)["flags"] & CHECKED and
                              self.ui.find(t, 558)["flags"] & CHECKED and self.ui.find(t, 569)["flags"] & CHECKED
                              and t)
        before = self.state(t, "alarmctrl")["results"]
        self.click(t, 578)
        self.assertEqual(self.result("alarmctrl", before), 85)
        ctrl = cfg_section(self.root, "alarm_ctrl")
        self.assertEqual(int(ctrl["alarm_ctrl.outputEnable"]) & 3, 1)
        self.assertEqual(ctrl["alarm_ctrl.armMode"][4:8], "0200")
        # The recorder drives an enabled output while an alarm asks for it
        # (every input's output mask holds both): the armed input raises
        # its alarm and output 1 only, the cleared input nothing.
        board(self.root, "alarm-in", "3", "close")
        board(self.root, "alarm-in", "2", "close")
        self.rec.wait_for("-- ch[2] alarm in start --", timeout=20)
        wait_until("output 1 on", lambda: gpio(self.root)["alarm_out0"] == "1", timeout=10)
        self.assertEqual(gpio(self.root)["alarm_out1"], "0")
        t = self.ui.wait_tree("the alarm window's line", lambda t: 2 in t["entry"]["notices"]["lines"] and t)
        self.assertNotIn(3, t["entry"]["notices"]["lines"])
        # The recorder saw input 3 close (before input 2) and raised nothing for it.
        self.rec.wait_for("-- ch[3] alarm in start --")


class AdvanceHubTest(ControlCase):
    def test_hub_keys_and_exception_beep(self):
        t = self.open_main_menu()
        self.click(t, 89)
        t = self.shown("AVCSET", "the advanced setup hub")
        self.assertFalse(self.ui.window(t, "MAINMENU")["enabled"])
        self.ui.wait_tree("USER ACCOUNT focused", lambda t: self.ui.find(t, 580)["focus"])
        self.assertEqual([self.ui.find(t, i)["text"] for i in range(586, 592)],
                         ["USER ACCOUNT", "EXCEPTION", "SOFT UPGRADE", "VGA ADJUST", "RESTORE", "RETURN"])
        for k, to, tip in ((DOWN, 583, "OUTPUT VOLUME,VGA ADJUST"), (DOWN, 584, "LOAD DEFAULT SETTING"),
                           (UP, 581, "DISK ERROR,NETWORK ERROR PROCESS"), (UP, 580, "ACCOUNT ADD,DELETE,CHANGE PASSWORD"),
                           (RIGHT, 581, "DISK ERROR,NETWORK ERROR PROCESS")):
            self.ui.key(*k)
            self.ui.wait_tree("focus %d with its tip" % to,
                              lambda t: self.ui.find(t, to)["focus"] and self.ui.find(t, 593)["text"] == tip)
        # RESTORE opens the maintenance window plugged into the hub ("admin" holds its right).
        t = self.ui.tree()
        self.click(t, 584)
        self.shown("RESTOREWND", "the restore window")
        self.ui.key(*EXIT)
        t = self.gone("RESTOREWND")
        # EXCEPTION: DISK FULL at 1 MIN.
        self.click(t, 581)
        self.shown("EXPCTRL", "the exception window")
        t = self.loaded("expctrl")
        self.assertEqual(self.state(t, "expctrl")["kind"], 0)
        beep = self.state(t, "expctrl")["beep"]
        self.ui.key(*UP)
        self.ui.wait_tree("the beep list focused", lambda t: [d for d in t["kit"]["dialogs"] if d["id"] == 39][0]
                          ["grid"]["id"] == 537)
        for _ in range((4 - beep) % 6):
            self.ui.key(*PLUS)
        t = self.ui.wait_tree("1 MIN", lambda t: self.ui.window({"windows": [self.ui.find(t, 537)]}, "EDIT")["text"]
                              == " 1 MIN" and t)
        before = self.state(t, "expctrl")["results"]
        self.click(t, 542)
        self.assertEqual(self.result("expctrl", before), 90)
        self.assertEqual(cfg_section(self.root, "exception")["exception[0].buzzer"], "4")
        self.ui.key(*EXIT)
        self.gone("EXPCTRL")
        self.ui.key(*EXIT)
        t = self.gone("AVCSET")
        self.assertTrue(self.ui.window(t, "MAINMENU")["enabled"])


class UsersCase(ControlCase):
    GUARD_PW, NEW_PW, USER_PW = "gd1234", "gd5678", "935046"

    def users(self, t):
        return t["control"]["users"]

    def open_users(self):
        t = self.open_main_menu()
        self.click(t, 89)
        t = self.shown("AVCSET")
        self.click(t, 580)
        self.shown("USERMANAGE", "the user list")
        return self.ui.wait_tree("the list's rows", lambda t: self.users(t)["count"] and t)

    def row(self, t, name):
        return [r["name"] for r in self.users(t)["rows"]].index(name)

    def select(self, t, name):
        """Clicks the row of `name` in the user list (rows 18 pixels high
        under the list's header)."""
        i = self.row(t, name)
        x0, y0, x1, y1 = self.ui.find(t, 594)["client"]
        self.ui.click(x0 + 40, y0 + 18 * i + 9)
        return self.ui.wait_tree("row %s selected" % name, lambda t: self.users(t)["selected"] == i and t)

    def focus(self, cls, wid, keys):
        for k in keys:
            self.ui.key(*k)
        return self.ui.wait_tree("%d focused" % wid, lambda t: self.child(t, cls, wid)["focus"] and t)

    def type_text(self, cls, wid, keys, text, home):
        """Panel keys to field `wid`, the characters, Enter (the focus goes home)."""
        self.focus(cls, wid, keys)
        for c in text:
            self.ui.key(0x00, ord(c))
        self.ui.wait_tree("typed %r" % text, lambda t: len(self.child(t, cls, wid)["text"]) == len(text), timeout=10)
        self.ui.key(*ENTER)
        return self.ui.wait_tree("home focused", lambda t: self.child(t, cls, home)["focus"] and t)

    def toggle_item(self, cls, wid, item, keys):
        """Item `item` of a permission list toggled by the keys: the list
        focused, Enter (its rows take the arrows), Down to the item, Enter,
        Esc (the arrows move between controls again)."""
        self.focus(cls, wid, keys)
        self.ui.key(*ENTER)
        for _ in range(item):
            self.ui.key(*DOWN)
        self.ui.key(*ENTER)
        self.ui.key(*EXIT)

    def result_over(self, before, what):
        t = self.ui.wait_tree(what, lambda t: self.users(t)["results"] > before and t)
        msg = self.users(t)["last_result"]
        self.ui.key(*ENTER)
        self.ui.wait_tree("the box closed", lambda t: not t["kit"]["boxes"])
        return msg



class UsersTest(UsersCase):
    def test_add_edit_password_delete(self):
        t = self.open_users()
        names = [r["name"] for r in self.users(t)["rows"]]
        self.assertEqual(names, ["admin", "default", "user"])
        # The built-in rows: "admin" not editable, "default" no new
        # password, none deletable.
        for name, edit, psd in (("admin", False, True), ("default", True, False), ("user", True, True)):
            t = self.select(t, name)
            self.assertEqual((self.ui.find(t, 596)["enabled"], self.ui.find(t, 597)["enabled"],
                              self.ui.find(t, 598)["enabled"]), (False, edit, psd), name)
        # ADD: a name of spaces first, then "guard" with PLAY BACK only.
        self.click(t, 595)
        self.shown("USERACCOUNT", "the add dialog")
        self.ui.wait_tree("CONFIRM home", lambda t: self.child(t, "USERACCOUNT", 607)["focus"])
        t = self.type_text("USERACCOUNT", 601, (UP, UP), "   ", 607)
        before = self.users(t)["results"]
        self.click(t, 607, "USERACCOUNT")
        self.assertEqual(self.result_over(before, "the empty name's box"), 223)
        t = self.ui.tree()
        self.assertEqual(self.child(t, "USERACCOUNT", 601)["text"], "")
        # Nine characters: name and password cut to eight, no message about it.
        t = self.type_text("USERACCOUNT", 601, (UP, UP), "guardsman", 607)
        t = self.type_text("USERACCOUNT", 603, (UP, UP, RIGHT), "123456789", 607)
        t = self.type_text("USERACCOUNT", 605, (UP, UP, RIGHT, RIGHT), "12345678", 607)
        before = self.users(t)["results"]
        self.click(t, 607, "USERACCOUNT")
        self.assertEqual(self.result_over(before, "the cut name's answer"), 225)
        self.ui.wait_tree("its row", lambda t: "guardsma" in [r["name"] for r in self.users(t)["rows"]])
        pc, _ = pc_login(self.port, "guardsma", "12345678")
        pc.close()
        # "guard" from a fresh dialog.
        self.ui.key(*EXIT)
        t = self.gone("USERACCOUNT")
        self.click(t, 595)
        self.shown("USERACCOUNT", "the add dialog again")
        self.ui.wait_tree("CONFIRM home", lambda t: self.child(t, "USERACCOUNT", 607)["focus"])
        t = self.type_text("USERACCOUNT", 601, (UP, UP), "guard", 607)
        t = self.type_text("USERACCOUNT", 603, (UP, UP, RIGHT), self.GUARD_PW, 607)
        t = self.type_text("USERACCOUNT", 605, (UP, UP, RIGHT, RIGHT), self.GUARD_PW, 607)
        self.assertEqual(self.child(t, "USERACCOUNT", 603)["text"], "*" * len(self.GUARD_PW))
        self.toggle_item("USERACCOUNT", 606, 10, (UP,))
        t = self.ui.tree()
        before = self.users(t)["results"]
        self.click(t, 607, "USERACCOUNT")
        self.assertEqual(self.result_over(before, "the add's answer"), 225)
        t = self.ui.wait_tree("the new row", lambda t: "guard" in [r["name"] for r in self.users(t)["rows"]] and t)
        self.assertNotIn(self.GUARD_PW, json_text(t))
        account = [k for k, v in cfg_section(self.root, "user").items() if v == '"guard"']
        self.assertEqual(len(account), 1)
        slot = account[0].split(".")[0]
        self.assertEqual(cfg_section(self.root, "user")[slot + ".rights"].split()[1:], ["0", "1"])
        self.ui.key(*EXIT)
        self.gone("USERACCOUNT")
        t = self.ui.tree()
        self.assertEqual(self.users(t)["rows"][self.row(t, "guard")]["text"], "guard     NO       -")

        # Logged in as guard: PLAY BACK (the live view's popup) opens at
        # once; the main menu (ENTER MAIN MENU, a right guard lacks) and so
        # its HARD DISK ask for a login.
        self.ui.key(*EXIT)
        self.gone("USERMANAGE")
        self.ui.key(*EXIT)
        self.gone("AVCSET")
        self.ui.key(*EXIT)
        self.gone("MAINMENU")
        self.ui.login("guard", self.GUARD_PW)
        self.ui.wait_tree("guard's rights", lambda t: t["live"]["cur_rights"][1:] == [0, 1])
        self.popup_item(5)
        t = self.ui.wait_tree("the recording search", lambda t: (w := self.ui.window(t, "PLAYSEARCH")) and
                              w["visible"] and t)
        self.assertIsNone(self.ui.window(t, "USERLOGIN"))
        self.ui.key(*EXIT)  # the search dialog closes
        self.ui.wait_tree("the search closed", lambda t: not self.ui.window(t, "PLAYSEARCH")["visible"])
        self.ui.key(*EXIT)  # the window closes
        self.ui.wait_tree("the playback closed", lambda t: t["playback"]["open"] == 0)
        self.popup_item(12)
        self.shown("USERLOGIN", "the login the main menu asks")
        self.ui.key(*EXIT)
        self.gone("USERLOGIN")
        self.ui.login("admin", ADMIN_PW)
        self.ui.wait_tree("admin again", lambda t: t["live"]["cur_rights"][2] & 0x4000)

        # EDIT guard: LOG SEARCH added.
        t = self.open_users()
        t = self.select(t, "guard")
        self.assertTrue(self.ui.find(t, 596)["enabled"])
        self.click(t, 597)
        self.shown("MODACCOUNT", "the rights dialog")
        t = self.ui.wait_tree("CONFIRM home", lambda t: self.child(t, "MODACCOUNT", 612)["focus"] and t)
        self.assertEqual(self.child(t, "MODACCOUNT", 610)["text"], "guard")
        self.toggle_item("MODACCOUNT", 611, 20, (UP,))
        t = self.ui.tree()
        before = self.users(t)["results"]
        self.click(t, 612, "MODACCOUNT")
        self.assertEqual(self.result_over(before, "the modify's answer"), 85)
        self.assertEqual(cfg_section(self.root, "user")[slot + ".rights"].split()[1:], ["0", str(1 | 1 << 10)])
        self.ui.key(*EXIT)
        t = self.gone("MODACCOUNT")

        # CHANGE PASSWORD for guard (the current password is the logged-in
        # administrator's); a PC client then logs in with the new one.
        t = self.select(t, "guard")
        self.click(t, 598)
        self.shown("CHANGEPSD", "the password dialog")
        self.ui.wait_tree("CONFIRM home", lambda t: self.child(t, "CHANGEPSD", 622)["focus"])
        self.type_text("CHANGEPSD", 617, (UP, UP, UP), ADMIN_PW, 622)
        self.type_text("CHANGEPSD", 619, (UP, UP), self.NEW_PW, 622)
        t = self.type_text("CHANGEPSD", 621, (UP,), self.NEW_PW, 622)
        before = self.users(t)["results"]
        self.click(t, 622, "CHANGEPSD")
        self.assertEqual(self.result_over(before, "the password's answer"), 229)
        self.assertNotIn(self.NEW_PW, json_text(self.ui.tree()))
        pc, _ = pc_login(self.port, "guard", self.NEW_PW)
        pc.close()
        self.ui.key(*EXIT)
        t = self.gone("CHANGEPSD")

        # DELETE guard: the question names it, YES, the list comes again.
        t = self.select(t, "guard")
        lists = self.users(t)["lists"]
        self.click(t, 596)
        t = self.ui.wait_tree("the question", lambda t: t["kit"]["boxes"] and t)
        self.assertEqual(t["kit"]["boxes"][0]["text"], "IF DELETE ACCOUNT:guard?")
        self.ui.key(*ENTER)
        t = self.ui.wait_tree("the list again", lambda t: self.users(t)["lists"] > lists and self.users(t)["count"]
                              and t)
        self.assertEqual([r["name"] for r in self.users(t)["rows"]], ["admin", "default", "user", "guardsma"])
        self.assertNotIn('"guard"', cfg_section(self.root, "user").values())

    def test_user_adds_nothing(self):
        self.ui.login("user", self.USER_PW)
        self.ui.wait_tree("user's rights", lambda t: not t["live"]["cur_rights"][2] & 0x4000)
        self.ui.cmd("control open usermanage")
        t = self.ui.wait_tree("the list's rows", lambda t: self.users(t)["count"] and t)
        self.click(t, 595)
        self.shown("USERLOGIN", "the login ADD asks for")
        self.assertIsNone(self.ui.window(self.ui.tree(), "USERACCOUNT"))


class UserRightsTest(UsersCase):
    def log_in(self):
        # As a user does: by the login dialog.
        ui = open_menu(self, self.rec)
        key_login(ui, ADMIN_PW)
        return ui

    def wait_ready(self, timeout=60):
        """The network server answers the user requests itself."""

    def test_a_right_without_an_item_stays_through_an_edit(self):
        # A PC client gives "user" the user-management right, which the
        # permission list has no item for.
        pc, _ = pc_login(self.port, "admin", ADMIN_PW)
        self.addCleanup(pc.close)
        name = b"user".ljust(8, b"\0")
        before = struct.unpack("<3I", pc.ask(USER_RIGHT, START, name)["body"])
        self.assertFalse(before[2] & 0x4000)
        given = (before[0], before[1], before[2] | 0x4000)
        self.assertEqual(pc.ask(USER_MODIFY, SET, name + bytes(8) + bytes([0, 0, 1, 0]) +
                                struct.pack("<3I", *given))["ret"], 0)
        # The administrator edits "user" on the monitor and confirms it as it is.
        t = self.open_users()
        t = self.select(t, "user")
        self.click(t, 597)
        t = self.shown("MODACCOUNT", "the edit dialog")
        before_results = self.users(t)["results"]
        self.click(t, 612, "MODACCOUNT")
        self.assertEqual(self.result_over(before_results, "the edit's answer"), 85)
        after = struct.unpack("<3I", pc.ask(USER_RIGHT, START, name)["body"])
        self.assertEqual(after, given, "every right as it came, the user-management right among them")


class PlayedModulesTest(RecorderCase):
    """The alarm module (4) and the record module (9) played by the test
    after the recorder's ready report."""

    def setUp(self):
        super().setUp()
        self.m, self.ui = self.start_menu_with_played([4, 9])
        self.ui.until_module(self.m, 4, OUTPUT_CTRL)
        self.m.take_all(settle=0.5, to=4, tag=OUTPUT_CTRL)

    def state(self, key):
        return self.ui.tree()["control"][key]

    def click(self, cls, wid):
        t = self.ui.tree()
        x0, y0, x1, y1 = self.ui.find({"windows": [self.ui.window(t, cls)]}, wid)["rect"]
        self.ui.click((x0 + x1) // 2, (y0 + y1) // 2)

    def result(self, key, before):
        t = self.ui.wait_tree("the result box", lambda t: t["control"][key]["results"] > before and t)
        self.ui.key(*ENTER)
        self.ui.wait_tree("the box closed", lambda t: not t["kit"]["boxes"])
        return t["control"][key]["last_result"]

    def test_alarm_record_sent_back_as_received(self):
        self.ui.cmd("control open alarmctrl")
        get = self.m.take(to=4, tag=OUTPUT_CTRL, timeout=10)
        self.assertEqual((get["op"], get["param"], get["body"]), (1, 0, b""))
        middle = bytes(range(0x40, 0x58))
        self.m.answer(get, struct.pack("<I", 0xA5A50002) + middle + bytes([1, 2, 0, 3, 1, 1, 2, 0]))
        self.ui.wait_tree("loaded", lambda t: t["control"]["alarmctrl"]["loaded"])
        self.click("ALARMCTRL", 578)
        s = self.m.take(to=4, tag=OUTPUT_CTRL, op=2, timeout=10)
        self.assertEqual(s["param"], 1)
        self.assertEqual(s["body"], struct.pack("<I", 0xA5A50002) + middle + bytes([1, 2, 0, 3, 1, 1, 2, 0]))
        before = self.state("alarmctrl")["results"]
        self.m.answer(s)
        self.assertEqual(self.result("alarmctrl", before), 85)

    def test_record_mode_three_is_stop_and_a_refused_set(self):
        # From the live view's popup: the live window waits meanwhile.
        self.ui.click(500, 100, button="right")
        pop = self.ui.wait_tree("the live view's popup", lambda t: (w := self.ui.window(t, "POPMENU", 12)) and
                                w["visible"] and w)
        self.ui.click(pop["client"][0] + 40, pop["client"][1] + 1 + 18 * 10 + 9)
        get = self.m.take(to=9, tag=RECORD_MODE, timeout=10)
        self.assertEqual((get["op"], get["param"]), (1, 0))
        self.m.answer(get, bytes([1, 2, 3, 0, 1, 2, 0, 0]))
        t = self.ui.wait_tree("loaded", lambda t: t["control"]["recordctrl"]["loaded"] and t)
        self.assertEqual(t["control"]["recordctrl"]["opened"], "live")
        self.assertFalse(self.ui.window(t, "KIVWIN")["enabled"])
        self.assertTrue(self.ui.find(t, 526)["flags"] & CHECKED, "mode 3 shows as stop")
        self.click("RECORDCTRL", 532)
        s = self.m.take(to=9, tag=RECORD_MODE, op=2, timeout=10)
        self.assertEqual((s["param"], s["body"]), (1, bytes([1, 2, 0, 0, 1, 2, 0, 0])))
        before = self.state("recordctrl")["results"]
        self.m.answer(s, ret=0x90009)
        self.assertEqual(self.result("recordctrl", before), 83)
        self.ui.key(*EXIT)
        self.ui.wait_tree("the live window back", lambda t: self.ui.window(t, "RECORDCTRL") is None and
                          self.ui.window(t, "KIVWIN")["enabled"])

    def test_exception_kind_changed_before_its_reply(self):
        self.ui.cmd("control open expctrl")
        first = self.m.take(to=4, tag=EXCEPTION_SET, timeout=10)
        self.assertEqual((first["op"], first["body"]), (1, struct.pack("<I", 0)))
        # DISK ERROR (kind 1) chosen by the keys before DISK FULL's answer.
        self.ui.key(*UP)
        self.ui.key(*UP)
        self.ui.wait_tree("the kind list focused", lambda t: [d for d in t["kit"]["dialogs"] if d["id"] == 39][0]
                          ["grid"]["id"] == 535)
        self.ui.key(*PLUS)
        second = self.m.take(to=4, tag=EXCEPTION_SET, op=1, timeout=10)
        self.assertEqual(second["body"], struct.pack("<I", 1))
        self.m.answer(first, bytes([4]) + bytes(7))
        self.ui.wait_tree("the stale answer read away", lambda t: t["control"]["expctrl"]["stale"] == 1)
        self.click("EXPCTRL", 542)
        self.assertTrue(self.m.none(1.0, to=4, tag=EXCEPTION_SET, op=2), "CONFIRM waits for kind 1's answer")
        self.m.answer(second, bytes([2]) + bytes(7))
        self.ui.wait_tree("kind 1 loaded", lambda t: t["control"]["expctrl"]["loaded"])
        self.click("EXPCTRL", 542)
        s = self.m.take(to=4, tag=EXCEPTION_SET, op=2, timeout=10)
        self.assertEqual((s["param"], s["body"]), (1, struct.pack("<I", 1) + bytes([2]) + bytes(7)))
        before = self.state("expctrl")["results"]
        self.m.answer(s)
        self.assertEqual(self.result("expctrl", before), 90)


class FakeListTest(RecorderCase):
    """A recorder played in Python: a user list of 13 entries (the recorder
    keeps 12 accounts)."""

    def test_thirteen_users(self):
        subprocess.run([prog("kiv_cfg"), "show"], env=self.root.env(), check=True, capture_output=True, timeout=60)
        # The fonts the launcher would put under the root (the menu's windows need them).
        shutil.copytree(os.path.join(BUILD, "fonts"), self.root.path("/fonts"), dirs_exist_ok=True)
        fake = FakeRecorder(self.root)
        self.addCleanup(fake.close)
        menu = start_menu(self.root, KIV_BOARD_FB_SIZE="1024x768")
        self.procs.append(menu)
        fake.listen()
        fake.accept()
        fake.push_start(rights=(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), sys_param=bytes([0, 0, 0, 1, 0, 0, 0, 0]))
        ui = Menu(self.root)
        self.addCleanup(ui.close)
        ui.wait_tree("the main window shown", lambda t: t["link"]["messages"] >= 14 and
                     ui.window(t, "KIVWIN")["visible"] and t["live"]["osd_dc"])
        ui.cmd("control open usermanage")
        req = fake.take(tag=USER_LIST)
        entries = b"".join(("u%d" % i).encode().ljust(8, b"\0") + bytes(4) for i in range(13))
        fake.answer(req, struct.pack("<I", 13) + entries)
        t = ui.wait_tree("the list's answer", lambda t: t["control"]["users"]["results"] and t)
        self.assertEqual(t["control"]["users"]["last_result"], 89)
        self.assertEqual(t["control"]["users"]["count"], 0)
        self.assertEqual(t["kit"]["boxes"][0]["text"], "GAIN PARAMETER FAILURE!")


if __name__ == "__main__":
    unittest.main()
