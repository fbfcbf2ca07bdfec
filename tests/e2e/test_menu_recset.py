"""The recording schedule, PTZ line and alarm input setups in the running
menu program beside the real recorder: opened from the configuration hub by
board control's mouse, their controls set through the test socket as a user
leaves them, SAVE clicked; the recorder's stored settings (`kiv_cfg get`) and
what it does with them (a scheduled recording on a test clock, found by
`hdtool index`) show that they arrived. With played modules, the order of
the sets each SAVE sends."""

import re
import struct
import subprocess
import time
import unittest

from kivtest import Menu, RecorderCase, board, prog, wait_until
from menucase import MenuScreen, admin_menu, cfg_section
from netclient import free_port
from test_alarms import gpio

MENU, EXIT = (0xF8, 0x3A), (0xF8, 0x16)
MONDAY = 1704672000  # 2024-01-08 00:00:00 UTC, a Monday
SYS_TIME = 0x10011
REC_GLOBAL, REC_CHN, SCHED_RECORD, PTZ_PARAM = 0x9000C, 0x9000D, 0x80006, 0x50002
ALARMIN_SET, SCHED_ALARMIN, OUTPUT_CTRL = 0x40006, 0x80004, 0x40016
ROW = 18  # a popup menu's item height


def cfg(root, *args):
    r = subprocess.run([prog("kiv_cfg")] + [str(a) for a in args], env=root.env(), capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout


class SetupScreen(MenuScreen):
    """What the tests of the three screens share: the hub by the mouse, a
    control set through the test socket, SAVE by the mouse, the boxes."""

    def open_from_hub(self, button, cls):
        self.ui.key(*MENU)
        t = self.ui.wait_tree("the main menu", lambda t: (w := self.ui.window(t, "MAINMENU")) and w["visible"] and t)
        self.click_control(t, 85)
        t = self.ui.wait_tree("the hub", lambda t: (w := self.ui.window(t, "SYSSET")) and w["visible"] and t)
        self.click_control(t, button)
        return self.ui.wait_tree(cls, lambda t: (w := self.ui.window(t, cls)) and w["visible"] and t)

    def set(self, screen, wid, value):
        self.ui.cmd("recset set %s %d %s" % (screen, wid, value))

    def state(self, screen, what, check):
        try:
            return self.ui.wait_tree(what, lambda t: check(t["recset"][screen]) and t)
        except AssertionError:
            t = self.ui.tree()
            raise AssertionError("%s: %r; the kit's screens %r; the link %r" % (
                what, t["recset"][screen], t["kit"]["screens"], t["link"]["recent"][-8:])) from None

    def box_texts(self, t):
        return [b["text"] for b in t["kit"]["boxes"]]

    def wait_ready(self):
        """Until the recorder is ready its scheduler takes no request: a get
        of the record schedule is sent until one is answered."""
        def answered():
            self.ui.send(SCHED_RECORD, op=1)
            try:
                return self.ui.wait_tree("an answer", lambda t: any(
                    m["tag"] == SCHED_RECORD and m["op"] & 0x8000 for m in t["link"]["recent"]), timeout=1)
            except AssertionError:
                return None
        wait_until("the recorder ready", answered, timeout=60)

    def wait_box(self, text):
        t = self.ui.wait_tree("the box " + text, lambda t: text in self.box_texts(t) and t)
        self.ui.key(*EXIT)
        self.ui.wait_tree("the box closed", lambda t: text not in self.box_texts(t))
        return t


class RealRecorderCase(RecorderCase, SetupScreen):
    """The real recorder with the menu program, admin logged in, ready."""
    REC_MODE = (0, 0, 0, 1)
    ENV = {}

    def setUp(self):
        super().setUp()
        cfg(self.root, "ports", free_port(), free_port())
        cfg(self.root, "rec-mode", *self.REC_MODE)
        self.boot()

    def boot(self):
        """Starts the recorder and its menu program; admin logged in, ready."""
        self.rec = self.start(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, KIV_DISKS="sata:20G", **self.ENV)
        self.ui = admin_menu(self, self.rec, 1, 0x8)
        self.wait_ready()

    def recordings(self):
        r = subprocess.run([prog("hdtool"), "index"], env=self.root.env(), capture_output=True, text=True, timeout=60)
        return re.findall(r"^\s+id \d+\s+ch (\d)\s+(\w+)\s+(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)", r.stdout, re.M)


class RecordingSetupTest(RealRecorderCase):
    """RECORDSET against the real recorder on a test clock started on a
    Monday at 07:58."""
    ENV = {"KIV_CLOCK_START": MONDAY + 7 * 3600 + 58 * 60, "KIV_TIME_SCALE": 2}

    def test_channel_3_on_monday_from_8_to_18_records_from_8(self):
        self.open_from_hub(164, "RECORDSET")
        self.state("recordset", "channel 1 loaded", lambda s: s["loaded"])
        self.set("recordset", 239, 4)
        self.state("recordset", "channel 4 loaded", lambda s: s["loaded"] and s["channel"] == 3)
        # 00:00-00:00 is refused and nothing is sent.
        self.set("recordset", 243, "00:00")
        self.set("recordset", 245, "00:00")
        t = self.ui.tree()
        self.click_control(t, 276)
        self.wait_box("PARAMETER ILLEGAL!")
        self.assertEqual(self.ui.tree()["recset"]["recordset"]["saves"], 0)
        # Monday 08:00-18:00 NORMAL; the other ranges unused; "ALL" days.
        for wid, v in ((243, "08:00"), (245, "18:00"), (246, 1), (247, 0), (248, 0)):
            self.set("recordset", wid, v)
        for r in range(1, 4):
            self.set("recordset", 243 + 6 * r, "00:00")
            self.set("recordset", 245 + 6 * r, "24:00")
            for k in range(3):
                self.set("recordset", 246 + 6 * r + k, 0)
        self.set("recordset", 241, 0)
        self.set("recordset", 236, 5)
        self.click_control(self.ui.tree(), 276)
        self.wait_box("PARAMETER CONFIGURATION SUCCESS!")
        self.assertEqual(cfg_section(self.root, "rec_global")["rec_global.fileMinutes"], "5")

        # Opened again: the recorder's copy of channel 4's week has Monday's range on every day.
        self.click_control(self.ui.tree(), 277)
        self.ui.wait_tree("closed", lambda t: self.ui.window(t, "RECORDSET") is None)
        t = self.ui.tree()
        self.click_control(t, 164)
        self.state("recordset", "channel 1 loaded", lambda s: s["loaded"])
        self.set("recordset", 239, 4)
        s = self.state("recordset", "channel 4 loaded", lambda s: s["loaded"] and s["channel"] == 3)
        week = bytes.fromhex(s["recset"]["recordset"]["week"])
        for d in range(7):
            self.assertEqual(week[36 * d + 4:36 * d + 11], bytes((8, 0, 0, 1, 18, 0, 0)), "day %d" % d)

        # Nothing records before 08:00; the time brought to 07:59:56 (the
        # setup may have taken a while), channel 3's recording starts at 08:00.
        self.assertEqual(self.recordings(), [])
        self.ui.send(SYS_TIME, op=2, body=struct.pack("<I", MONDAY + 7 * 3600 + 59 * 60 + 56))
        got = wait_until("channel 3's recording", lambda: self.recordings(), timeout=60)
        self.assertEqual([(ch, kind) for ch, kind, _ in got], [("3", "normal")])
        self.assertRegex(got[0][2], r"^2024-01-08 08:00:0\d$")



class AlarmSetupTest(RealRecorderCase):
    """ALARMSET against the real recorder: an input's recording channels,
    output and hold time, and what closing the input does."""
    REC_MODE = (1,) * 8

    def test_input_3_records_channels_0_and_3_and_raises_output_1(self):
        self.open_from_hub(167, "ALARMSET")
        self.state("alarmset", "input 1 loaded", lambda s: s["loaded"])
        self.set("alarmset", 368, 3)
        self.state("alarmset", "input 3 loaded", lambda s: s["loaded"] and s["input"] == 2)
        for i in range(8):
            self.set("alarmset", 376 + i, 1 if i in (0, 3) else 0)
        self.set("alarmset", 385, 1)
        self.set("alarmset", 386, 0)
        self.set("alarmset", 372, 3)
        self.click_control(self.ui.tree(), 408)
        self.wait_box("PARAMETER CONFIGURATION SUCCESS!")
        stored = cfg_section(self.root, "alarm_in")
        self.assertEqual(stored["alarm_in[2].holdSeconds"], "5", "a hold typed as 3 is stored as 5")
        self.assertEqual(int(stored["alarm_in[2].recordMask"], 0), 0b1001)
        self.assertEqual(int(stored["alarm_in[2].outputMask"], 0) & 3, 1)

        # Input 3 armed (the alarm control's part), then closed on the board.
        arm = [0] * 8
        arm[2] = 2
        self.ui.send(OUTPUT_CTRL, op=2, body=struct.pack("<I", 3) + b"\x01" * 24 + bytes(arm))
        board(self.root, "alarm-in", 2, "close")
        got = wait_until("alarm recordings on channels 0 and 3", lambda: (
            r := [ch for ch, kind, _ in self.recordings() if kind != "normal"]) and set(r) >= {"0", "3"} and r,
            timeout=60)
        self.assertEqual(set(got), {"0", "3"})
        wait_until("output 1 raised", lambda: gpio(self.root).get("alarm_out0") == "1", timeout=30)
        self.assertEqual(gpio(self.root).get("alarm_out1"), "0")


class PtzSetupTest(RealRecorderCase):
    """UARTSET against the real recorder: channel 2's camera line set to
    Pelco-P address 5 at 2400 baud carries the PTZ popup's zoom."""

    def test_pelco_p_address_5_at_2400_baud(self):
        import os
        import select
        self.open_from_hub(165, "UARTSET")
        self.state("uartset", "channel 1 loaded", lambda s: s["loaded"])
        self.set("uartset", 279, 3)
        self.state("uartset", "channel 3 loaded", lambda s: s["loaded"] and s["channel"] == 2)
        self.set("uartset", 283, 3)   # Pelco_P1
        self.set("uartset", 281, 5)
        self.set("uartset", 285, 1)   # 2400bps
        self.click_control(self.ui.tree(), 303)
        self.wait_box("PARAMETER CONFIGURATION SUCCESS!")
        ptz = bytes.fromhex(self.ui.tree()["recset"]["uartset"]["ptz"])
        self.assertEqual((ptz[0], ptz[8], ptz[9]), (1, 16, 5))
        self.click_control(self.ui.tree(), 304)
        self.ui.wait_tree("closed", lambda t: self.ui.window(t, "UARTSET") is None)
        self.ui.key(*EXIT)
        self.ui.wait_tree("the hub closed", lambda t: self.ui.window(t, "SYSSET") is None)
        self.ui.key(*EXIT)
        self.ui.wait_tree("the main menu closed", lambda t: self.ui.window(t, "MAINMENU") is None
                          or not self.ui.window(t, "MAINMENU")["visible"])

        fd = os.open(self.root.path("/board/ttyS3"), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, fd)
        # Channel 2 chosen on the live view, the PTZ strip from its popup, ZOOM TELE held.
        title = self.ui.control(256 + 2)["rect"]
        at = (title[0] + 10, title[3] + 40)
        self.ui.click(*at)
        self.ui.wait_tree("channel 2 selected", lambda t: t["live"]["sel_channel"] == 2)
        self.ui.click(*at, button="right")
        pop = self.ui.wait_tree("the popup", lambda t: self.ui.window(t, "POPMENU", 12)["visible"] and
                                self.ui.window(t, "POPMENU", 12))
        self.ui.click(pop["client"][0] + 40, pop["client"][1] + 1 + ROW * 6 + ROW // 2)
        self.ui.wait_tree("the PTZ strip", lambda t: self.ui.window(t, "PTZCTRL")["visible"])
        x0, y0, x1, y1 = self.ui.control(48)["rect"]
        self.ui.move_to((x0 + x1) // 2, (y0 + y1) // 2)
        self.ui.board("mouse", 0, 0, "left")
        frame = b""
        deadline = time.monotonic() + 15
        while len(frame) < 8 and time.monotonic() < deadline:
            if select.select([fd], [], [], 1)[0]:
                frame += os.read(fd, 8 - len(frame))
        self.ui.board("mouse", 0, 0, "none")
        self.assertEqual(len(frame), 8, frame.hex())
        self.assertEqual((frame[0], frame[1], frame[6]), (0xA0, 5, 0xAF), frame.hex())
        self.assertTrue(frame[3] & 0x20, "zoom tele: " + frame.hex())
        line = dict(re.findall(r"(\w+)=(\S+)", board(self.root, "serial", 3)[1]))
        self.assertEqual(line["baud"], "2400")



def encoder_seconds(root, ch):
    """Seconds of channel ch's main stream the encoder has made."""
    got = re.search(r"ch%d main \d+x\d+@(\d+) \w+ frames=(\d+)" % ch, board(root, "encoder")[1])
    return int(got.group(2)) / int(got.group(1)) if got else 0.0


class MotionSetupTest(RealRecorderCase):
    """MOTIONDCT and REGIONSET against the real recorder: channel 3 watches
    only the top-left quarter of its picture, marked by mouse drags in the
    region editor; the board's box moving outside it raises no motion
    alarm, inside it does."""
    REC_MODE = (0,) * 8

    def drag(self, button, c0, r0, c1, r1, geom):
        """A drag with `button` held from the middle of cell (c0, r0) to cell (c1, r1)."""
        (cw, ch), (mx, my) = geom["cell"], geom["margin"]
        at = lambda c, r: (mx + c * cw + cw // 2, my + r * ch + ch // 2)
        self.ui.move_to(*at(c0, r0))
        self.ui.board("mouse", 0, 0, button)
        x1, y1 = at(c1, r1)
        pos = self.ui.tree()["pointer"]
        while pos != [x1, y1]:
            self.ui.board("mouse", Menu._step(x1 - pos[0]), Menu._step(y1 - pos[1]), button)
            pos = self.ui.wait_tree("the pointer moved", lambda t, was=pos: t["pointer"] != was and t["pointer"])
        self.ui.board("mouse", 0, 0, "none")

    def test_only_the_marked_quarter_raises_motion(self):
        from test_menu_config import log_state
        self.open_from_hub(168, "MOTIONDCT")
        self.state("motiondct", "channel 1 loaded", lambda s: s["loaded"])
        self.set("motiondct", 411, 4)
        self.state("motiondct", "channel 4 loaded", lambda s: s["loaded"] and s["channel"] == 3)
        self.click_control(self.ui.tree(), 415)
        t = self.ui.wait_tree("the region editor", lambda t: (w := self.ui.window(t, "REGIONSET")) and w["visible"]
                              and t)
        geom = t["recset"]["motiondct"]["region"]
        # Everything cleared by a right drag, then the top-left quarter
        # (columns 0-10, rows 0-7) marked by a left one.
        self.drag("right", 0, 0, 21, 15, geom)
        cells = lambda s: [r & 0x3FFFFF for r in s["area"]]
        self.state("motiondct", "the area cleared", lambda s: cells(s) == [0] * 16)
        self.drag("left", 0, 0, 10, 7, geom)
        s = self.state("motiondct", "the quarter marked", lambda s: cells(s) == [0x7FF] * 8 + [0] * 8)
        self.assertEqual([r >> 22 for r in s["recset"]["motiondct"]["area"]], [0x3FF] * 16,
                         "bits 22-31 as the recorder gave them")
        self.click_control(self.ui.tree(), 456)
        self.ui.wait_tree("the editor closed", lambda t: self.ui.window(t, "REGIONSET") is None)
        self.click_control(self.ui.tree(), 454)
        self.wait_box("PARAMETER CONFIGURATION SUCCESS!")
        self.click_control(self.ui.tree(), 455)
        self.ui.wait_tree("closed", lambda t: self.ui.window(t, "MOTIONDCT") is None)
        stored = cfg_section(self.root, "motion_area")["motion_area[3].rows"]
        self.assertEqual(bytes.fromhex(stored), b"".join(struct.pack("<I", 0xFFC00000 | (0x7FF if r < 8 else 0))
                                                         for r in range(16)))

        # The box outside the quarter (scene x 440-664, y 320-480) for 3 s of pictures: no alarm.
        motion = lambda t: t["live"]["flags"][3] & 0x08
        self.assertEqual(board(self.root, "scene", 3, "box", 240, 440, 320)[0], 0)
        t0 = encoder_seconds(self.root, 3)
        while encoder_seconds(self.root, 3) < t0 + 3:
            self.assertFalse(motion(self.ui.tree()), "a motion alarm from outside the marked cells")
            time.sleep(0.1)
        # Inside it (x 40-264, y 40-200): the alarm.
        self.assertEqual(board(self.root, "scene", 3, "box", 240, 40, 40)[0], 0)
        self.ui.wait_tree("channel 3's motion alarm", motion, timeout=60)
        # The event log has the setting's row (the recorder logs a motion
        # setting, not each motion alarm).
        self.ui.cmd("config open loginfo")
        t = self.ui.wait_tree("the log", lambda t: (w := self.ui.window(t, "LOGINFO")) and w["visible"] and t)
        before = log_state(t)["log_replies"]
        self.click_control(t, 147)
        t = self.ui.wait_tree("the log's answer", lambda t: log_state(t)["log_replies"] > before and t)
        rows = log_state(t)["log_rows"]
        self.assertTrue(any(r.endswith("  VIDEO DETECTION SETUP:CH:4") for r in rows), rows)


class PlayedOrderTest(RecorderCase, SetupScreen):
    """The order of the sets each SAVE sends, seen by the alarm (4), PTZ (5),
    scheduler (8) and record (9) modules played by the test after the
    recorder's ready report."""

    def setUp(self):
        super().setUp()
        self.m, self.ui = self.start_menu_with_played([4, 5, 8, 9])
        self.ui.until_module(self.m, 8, SCHED_RECORD)
        self.m.take_all(settle=0.3)

    def answer_gets(self, *gets):
        """Answers the screen's gets (module, tag, channel, body) in turn."""
        for mid, tag, channel, body in gets:
            m = self.m.take(to=mid, tag=tag, timeout=10)
            self.assertEqual((m["op"], m["channel"], m["param"]), (1, channel, 0))
            self.m.answer(m, body)

    def sets(self, count):
        """The next `count` sets in the order the recorder routed them
        (every one answered with 0)."""
        got = []
        deadline = time.monotonic() + 20
        while len(got) < count:
            self.assertLess(time.monotonic(), deadline, "sets seen: %r" % [(hex(m["tag"]), m["channel"]) for m in got])
            got += [m for m in self.m.take_all(settle=0.3) if m["op"] == 2]
        got.sort(key=lambda m: m["seq"] & 0xFFFF)
        for m in got:
            self.m.answer(m)
        return [(m["tag"], m["channel"], m["param"]) for m in got]

    def test_recording_setup_all_channels(self):
        self.ui.cmd("recset open recordset")
        week = bytes(36 * 7)
        self.answer_gets((9, REC_GLOBAL, 0, bytes((0, 0, 60, 0))), (9, REC_CHN, 0, bytes(4)),
                         (8, SCHED_RECORD, 0, week))
        self.state("recordset", "loaded", lambda s: s["loaded"])
        for r in range(4):
            self.set("recordset", 243 + 6 * r, "00:00")
            self.set("recordset", 245 + 6 * r, "24:00")
        self.set("recordset", 239, 0)
        self.click_control(self.ui.tree(), 276)
        want = []
        for c in range(8):
            want += [(REC_CHN, c, 1), (SCHED_RECORD, c, 1)]
        self.assertEqual(self.sets(17), want + [(REC_GLOBAL, 0, 2)])
        self.wait_box("PARAMETER CONFIGURATION SUCCESS!")

    def test_ptz_setup_all_channels_and_an_unoffered_protocol(self):
        self.ui.cmd("recset open uartset")
        self.answer_gets((5, PTZ_PARAM, 0, struct.pack("<HBBBBBBBBBB", 3, 0, 0, 0, 0, 0, 0, 7, 1, 0, 0)))
        t = self.state("uartset", "loaded", lambda s: s["loaded"])
        self.assertEqual(t["recset"]["uartset"]["protocol_item"], -1, "protocol 7 is not offered")
        self.set("uartset", 279, 4)
        self.answer_gets((5, PTZ_PARAM, 3, struct.pack("<HBBBBBBBBBB", 3, 0, 0, 0, 0, 0, 0, 16, 1, 0, 0)))
        self.state("uartset", "channel 4 loaded", lambda s: s["loaded"] and s["channel"] == 3)
        self.set("uartset", 279, 0)
        self.click_control(self.ui.tree(), 303)
        self.assertEqual(self.sets(8), [(PTZ_PARAM, c, 1) for c in (0, 1, 2, 4, 5, 6, 7)] + [(PTZ_PARAM, 3, 2)])
        self.wait_box("PARAMETER CONFIGURATION SUCCESS!")

    def test_alarm_setup_input_2_with_copies_1_and_4(self):
        self.ui.cmd("recset open alarmset")
        alarm, week = bytes(12), bytes(36 * 7)
        self.answer_gets((4, ALARMIN_SET, 0, alarm), (8, SCHED_ALARMIN, 0, week))
        self.set("alarmset", 368, 2)
        self.answer_gets((4, ALARMIN_SET, 1, alarm), (8, SCHED_ALARMIN, 1, week))
        self.state("alarmset", "input 2 loaded", lambda s: s["loaded"] and s["input"] == 1)
        for r in range(2):
            self.set("alarmset", 389 + 5 * r, "00:00")
            self.set("alarmset", 391 + 5 * r, "24:00")
        self.set("alarmset", 400, 1)
        self.set("alarmset", 403, 1)
        self.click_control(self.ui.tree(), 408)
        self.assertEqual(self.sets(6), [(ALARMIN_SET, 0, 1), (SCHED_ALARMIN, 0, 1), (ALARMIN_SET, 3, 1),
                                        (SCHED_ALARMIN, 3, 1), (ALARMIN_SET, 1, 1), (SCHED_ALARMIN, 1, 2)])
        self.wait_box("PARAMETER CONFIGURATION SUCCESS!")


if __name__ == "__main__":
    unittest.main()
