"""The alarm module on a running recorder: alarm inputs closed through board
control, the actions they start (recording, outputs, pushes, LED), video loss
and motion from the cameras, the buzzer and power-off. Outside module clients
play the communication manager (2), the network data module (3) and the front
panel (15)."""

import re
import struct
import subprocess
import time
import unittest

from kivtest import Modules, RecorderCase, board, prog, wait_until

ALARMIN = 0x40001
ALARMIN_SET = 0x40006
OUTPUT_CTRL = 0x40016
EXCEPTION_SET = 0x4001A
EXCEPTION = 0x4001B
POWER_OFF = 0x4001E
CUR_RECORD = 0x20020
PUSH_IN, PUSH_LOSS, PUSH_MOTION = 0x20010, 0x20012, 0x20013
VIDEOLOSS = 0x40004
LOG_EVENT = 0x70007
STATE = 0x40019
LED = 0xF000A


def alarm_setting(dev=0, hold=0, seq=0, sens=2, rec_mask=0, out_mask=0):
    return struct.pack("<BBBBII", dev, hold, seq, sens, rec_mask, out_mask)


def output_ctrl(enable, arm):
    return struct.pack("<I", enable) + b"\x01" * 24 + bytes(arm)


def gpio(root):
    out = board(root, "gpio")[1]
    return {k: v for k, v in re.findall(r"(\w+)=(\w+)", out)}


def buzzer(root):
    return {k: int(v) if v.lstrip("-").isdigit() else v for k, v in re.findall(r"(\w+)=(\S+)", board(root, "buzzer")[1])}


def system_seconds(root, ch):
    """The recorder's clock as channel ch's encoder sees it: seconds of
    frames of its main stream."""
    got = re.search(r"ch%d main \d+x\d+@(\d+) \w+ frames=(\d+)" % ch, board(root, "encoder")[1])
    return int(got.group(2)) / int(got.group(1)) if got else 0.0


class AlarmCase(RecorderCase):
    def start_recorder(self, played=(2, 3, 15), **env):
        subprocess.run([prog("kiv_cfg"), "rec-mode"] + ["1"] * 8, env=self.root.env(), capture_output=True,
                       check=True)
        rec = self.start(supervised=True, KIV_PLAYED_MODULES=",".join(map(str, played)), **env)
        rec.wait_for("kiv-pid : alarm_msg_recv=")
        rec.wait_for("--xxxx-- timer_sync =")
        self.m = Modules(self.root, list(played))
        self.addCleanup(self.m.close)
        # Start-up ends with the ready beep (the first tone of a root with a
        # disk): what a test counts (tones, outputs, pushes) starts after it.
        wait_until("the ready beep", lambda: buzzer(self.root)["beeps"] >= 1 and buzzer(self.root)["buzzer"] == "off",
                   timeout=60)
        return rec

    def request(self, tag, op, channel=0, body=b"", seq=1):
        self.m.send(2, 4, tag, op, seq=seq, channel=channel, body=body)
        return self.m.take(to=2, tag=tag, op=0x8000, seq=seq, timeout=20)


class AlarmInputTest(AlarmCase):
    def test_closed_input_records_switches_output_and_holds(self):
        rec = self.start_recorder()
        # Input 3: idle high, hold 3 s, sequence display of channels 1 and 3, output 0.
        r = self.request(ALARMIN_SET, 2, channel=3, body=alarm_setting(hold=3, seq=1, rec_mask=0b1010, out_mask=1))
        self.assertEqual(r["ret"], 0)
        arm = [0] * 8
        arm[3] = 2
        self.assertEqual(self.request(OUTPUT_CTRL, 2, body=output_ctrl(3, arm), seq=2)["ret"], 0)
        got = self.request(ALARMIN_SET, 1, channel=3, seq=3)["body"]
        self.assertEqual(got, alarm_setting(hold=3, seq=1, rec_mask=0b1010, out_mask=1))
        self.m.clear()

        board(self.root, "alarm-in", "3", "close")
        self.m.take(to=2, tag=PUSH_IN, op=4, channel=3, timeout=20)
        st = self.m.take(to=2, tag=STATE, op=4, channel=3, timeout=20)
        self.assertEqual(struct.unpack("<I", st["body"])[0], 0b1010)
        self.m.take(to=15, tag=LED, op=4, timeout=20)
        # Alarm-input recordings (type 1) on channels 1 and 3.
        for ch in (1, 3):
            m = self.m.take(to=2, tag=CUR_RECORD, channel=ch, timeout=20)
            self.assertEqual(struct.unpack("<I", m["body"])[0], 1)
        wait_until("output 0 on", lambda: gpio(self.root)["alarm_out0"] == "1", timeout=10)
        self.assertEqual(gpio(self.root)["alarm_out1"], "0")

        # Open and closed again within the hold: the pop-up comes back,
        # nothing new starts.
        opened = rec.text().count("alarm_value = ff")
        board(self.root, "alarm-in", "3", "open")
        rec.wait_for("alarm_value = ff", count=opened + 1, timeout=20)
        board(self.root, "alarm-in", "3", "close")
        self.m.take(to=2, tag=PUSH_IN, op=4, channel=3, timeout=20)
        self.assertTrue(self.m.none(wait=1.0, to=2, tag=STATE, op=4))
        self.assertEqual(rec.text().count("-- ch[3] alarm in start --"), 1)
        # Opened for good: after the hold every stop action follows.
        board(self.root, "alarm-in", "3", "open")
        rec.wait_for("-1- ch[3] alarm in stop --", timeout=20)
        self.m.take(to=2, tag=PUSH_IN, op=8, channel=3, timeout=20)
        self.m.take(to=2, tag=STATE, op=8, channel=3, timeout=20)
        self.m.take(to=15, tag=LED, op=8, timeout=20)
        wait_until("output 0 off", lambda: gpio(self.root)["alarm_out0"] == "0", timeout=10)

    def test_a_channel_two_inputs_record_goes_on_until_both_have_opened(self):
        self.start_recorder()
        # Inputs 1 and 2 (no hold time) both record channel 3; input 1 also
        # channel 4, input 2 channel 5. Input 0 stays disarmed and idle.
        self.request(ALARMIN_SET, 2, channel=1, body=alarm_setting(rec_mask=0b11000))
        self.request(ALARMIN_SET, 2, channel=2, body=alarm_setting(rec_mask=0b101000), seq=2)
        arm = [0, 2, 2, 0, 0, 0, 0, 0]
        self.assertEqual(self.request(OUTPUT_CTRL, 2, body=output_ctrl(0, arm), seq=3)["ret"], 0)
        board(self.root, "alarm-in", "1", "close")
        board(self.root, "alarm-in", "2", "close")
        for ch in (3, 4, 5):
            self.m.take(to=2, tag=CUR_RECORD, op=4, channel=ch, body=struct.pack("<I", 1), timeout=20)
        self.m.clear()
        # Saving the idle input's setting (channels 3-5 not in its mask any
        # more) stops none of the recordings the others hold.
        self.assertEqual(self.request(ALARMIN_SET, 2, channel=0, body=alarm_setting(rec_mask=0b1), seq=4)["ret"], 0)
        self.assertTrue(self.m.none(wait=1.0, to=2, tag=CUR_RECORD, op=8))
        # Input 1 opens: its own channel 4 stops, channel 3 goes on for input 2.
        board(self.root, "alarm-in", "1", "open")
        self.m.take(to=2, tag=CUR_RECORD, op=8, channel=4, timeout=20)
        self.assertTrue(self.m.none(wait=1.5, to=2, tag=CUR_RECORD, op=8, channel=3))
        # Input 2 opens too: channels 3 and 5 stop.
        board(self.root, "alarm-in", "2", "open")
        for ch in (3, 5):
            self.m.take(to=2, tag=CUR_RECORD, op=8, channel=ch, timeout=20)

    def test_power_off_switches_outputs_off_and_silences_the_module(self):
        rec = self.start_recorder()
        arm = [2] * 8
        self.request(ALARMIN_SET, 2, channel=0, body=alarm_setting(out_mask=3))
        self.request(OUTPUT_CTRL, 2, body=output_ctrl(3, arm), seq=2)
        board(self.root, "alarm-in", "0", "close")
        wait_until("outputs on", lambda: gpio(self.root)["alarm_out1"] == "1", timeout=10)
        self.m.send(2, 4, POWER_OFF, 4)
        rec.wait_for("recv alarm module power off")
        wait_until("outputs off", lambda: gpio(self.root)["alarm_out0"] == "0" and gpio(self.root)["alarm_out1"] == "0")
        self.m.send(2, 4, ALARMIN_SET, 1, seq=9, channel=0)
        rec.wait_for("alarm module is power off")
        self.assertTrue(self.m.none(wait=1.0, to=2, seq=9))

    def test_refused_channels_and_short_sets(self):
        rec = self.start_recorder()
        self.assertNotEqual(self.request(ALARMIN_SET, 1, channel=8)["ret"], 0)
        self.assertNotEqual(self.request(ALARMIN_SET, 2, channel=1, body=b"\0" * 5, seq=2)["ret"], 0)
        self.assertNotEqual(self.request(EXCEPTION_SET, 1, body=struct.pack("<I", 7), seq=3)["ret"], 0)
        # A body too large for the module is read away; the next request is answered.
        self.m.send(2, 4, ALARMIN_SET, 2, seq=4, channel=1, body=b"\0" * 1500)
        self.assertEqual(self.request(ALARMIN_SET, 1, channel=1, seq=5)["ret"], 0)
        self.assertTrue(self.m.none(wait=0.3, to=2, seq=4))
        rec.wait_for("alarm Invalid msg body len")


class BuzzerTest(AlarmCase):
    def test_exception_pattern_sounds_its_tones(self):
        rec = self.start_recorder(KIV_TIME_SCALE=1)
        # Pattern 3 on kind 2: 18 tones of one second.
        body = struct.pack("<I", 2) + bytes([3]) + b"\0" * 7
        self.assertEqual(self.request(EXCEPTION_SET, 2, body=body)["ret"], 0)
        before = buzzer(self.root)["beeps"]
        self.m.send(2, 4, EXCEPTION, 4, body=struct.pack("<I", 2))
        wait_until("two tones", lambda: buzzer(self.root)["beeps"] >= before + 2, timeout=15)
        # Pattern 0 clears it.
        body0 = struct.pack("<I", 2) + b"\0" * 8
        self.assertEqual(self.request(EXCEPTION_SET, 2, body=body0, seq=2)["ret"], 0)
        # The answer comes first; the cycle stops when the module takes its own
        # clear message (the buzzer is also off between two tones).
        rec.wait_for("buzzer_output clear")
        wait_until("silent", lambda: buzzer(self.root)["buzzer"] == "off", timeout=5)
        n = buzzer(self.root)["beeps"]
        time.sleep(2.5)
        self.assertEqual(buzzer(self.root)["beeps"], n)


class VideoLossTest(AlarmCase):
    def test_cut_camera_pushes_logs_and_tells_the_record_manager_once_it_lasts(self):
        rec = self.start_recorder(played=(2, 3, 7, 15))
        rec.wait_for("kiv-pid : alarm_manage=")
        self.m.clear()
        board(self.root, "camera", "2", "cut")
        self.m.take(to=2, tag=PUSH_LOSS, op=4, channel=2, timeout=20)
        log = self.m.take(to=7, tag=LOG_EVENT, channel=2, timeout=10)
        self.assertEqual((log["param"], log["op"]), (VIDEOLOSS, 4))
        # A loss still there 2 s on is reported to the record manager (which
        # stops the channel's recording); one report per loss.
        rec.wait_for("rec videoloss ch[2] start", timeout=30)
        t = system_seconds(self.root, 0)
        wait_until("4 s more of the loss", lambda: system_seconds(self.root, 0) >= t + 4, timeout=120)
        self.assertEqual(rec.text().count("rec videoloss ch[2] start"), 1)
        board(self.root, "camera", "2", "on")
        self.m.take(to=2, tag=PUSH_LOSS, op=8, channel=2, timeout=20)
        rec.wait_for("rec videoloss ch[2] stop", timeout=20)
        self.assertEqual(rec.text().count("rec videoloss ch[2] start"), 1)


class MotionTest(AlarmCase):
    def test_moving_box_gives_one_start_per_episode(self):
        # The clock starts ten minutes past an hour: the hourly schedule
        # refresh re-sends a running motion push's start to the PC clients,
        # and none may fall inside the episodes.
        rec = self.start_recorder(KIV_CLOCK_START=1800000000 + 600)
        rec.wait_for("kiv-pid : alarm_manage=")
        for episode in (1, 2):
            self.assertEqual(board(self.root, "scene", 5, "box")[0], 0)
            wait_until("episode %d starts" % episode,
                       lambda: len(self.m.seen(to=2, tag=PUSH_MOTION, op=4, channel=5)) >= episode, timeout=60)
            # The box moves on for 4 s: a motion start each second, each
            # one extending the episode.
            t = system_seconds(self.root, 5)
            wait_until("4 s of motion", lambda: system_seconds(self.root, 5) >= t + 4, timeout=120)
            self.assertEqual(board(self.root, "scene", 5, "still")[0], 0)
            wait_until("episode %d ends" % episode,
                       lambda: len(self.m.seen(to=2, tag=PUSH_MOTION, op=8, channel=5)) >= episode, timeout=60)
        # One start per episode: starts and ends alternate (a machine too
        # slow to report motion within 2 s splits an episode, never doubles
        # a start).
        ops = [m["op"] for m in self.m.seen(to=2, tag=PUSH_MOTION, channel=5)]
        self.assertEqual(ops, [4, 8] * (len(ops) // 2), ops)


if __name__ == "__main__":
    unittest.main()
