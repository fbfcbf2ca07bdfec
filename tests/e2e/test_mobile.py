"""Handheld viewers on the recorder's mobile port (the TLV protocol): logins
and their refusals, a channel's sub stream decoded by ffprobe, channel
switches, PTZ commands to a played PTZ module and, with the real one,
Pelco-D frames on the RS-485 line; clients that go quiet, send half a
message, stop reading or flood hold nobody up. The clients are this test's
own (mobileclient.py, netclient.py: no project code)."""

import os
import re
import struct
import threading
import time
import unittest

from mobileclient import (CHANNEL_ANSWER, CONTROL_ANSWER, DVS_INFO, FORMAT, LOGIN_ANSWER, VERSION,
                          MobileClient, channel_item, control_item, item, login_item, message, version_item)
from netclient import GET, REPLY, SET, START, STOP, pc_connect
from test_live_data import probe
from test_net_server import ADMIN_PW, ALL, NetCase, USER_ADD, USER_PW, user_record
from test_ptz import Camera, settings

PTZ_CONTROL, PTZ_PARAM, BUZZER, SUB_ENC_PARAM = 0x50003, 0x50002, 0x40017, 0x3001c
LOGIN_LOCK, SYS_INFO = 0x20019, 0x10001
VIEWER_PW = "13572468"  # eight characters
COMPANY = re.compile(rb"[A-Z]{2}[0-9a-f]{13}\0")


class MobileCase(NetCase):
    PLAYED = (4, 5, 15)

    def setUp(self):
        super().setUp()
        self.up()
        self.rec.wait_for("nettrans registe to fd_enc_req succ", timeout=30)

    def mobile(self, **kw):
        c = MobileClient(self.mobile_port, **kw)
        self.addCleanup(c.close)
        return c

    def logged_in(self, user="admin", password=ADMIN_PW, channel=0):
        c = self.mobile()
        m = c.login(user, password, channel)
        self.assertEqual(m.types, [VERSION, DVS_INFO, CHANNEL_ANSWER, FORMAT])
        return c, m

    def add_account(self, name, password, rights):
        admin, _ = self.pc()
        self.assertEqual(admin.ask(USER_ADD, START, user_record(name, password, 0, rights))["ret"], 0)

    def drained(self, c, quiet=1.5):
        """True once nothing more comes for `quiet` s (what was already on
        its way is read first)."""
        for _ in range(100):
            if c.quiet(quiet):
                return True
            c.read()
        return False

    def decode(self, frames, name):
        path = os.path.join(self.root.dir, name)
        with open(path, "wb") as f:
            for m in frames:
                f.write(m.frame)
        return probe(path)


class MobileLoginTest(MobileCase):
    def test_login_answer_and_the_refusals(self):
        c, m = self.logged_in(channel=2)
        self.assertEqual(m.length, 140)
        self.assertEqual(m.value(VERSION), struct.pack("<HH", 3, 8))
        dvs = m.value(DVS_INFO)
        self.assertEqual(len(dvs), 72)
        self.assertRegex(dvs[:16], COMPANY)
        self.assertRegex(dvs[16:32], rb"[0-9A-F]{12}000\0")
        self.assertEqual(dvs[32:48], b"\0" * 16)
        self.assertEqual(dvs[48:64], b"V09050600000000\0")
        self.assertEqual(dvs[64:], bytes([0xd9, 0x07, 1, 1, 8, 0, 0, 0]))
        self.assertEqual(m.value(CHANNEL_ANSWER), struct.pack("<HBB", 1, 2, 0))
        fmt = m.value(FORMAT)
        self.assertEqual(fmt[4:8], b"H264")
        self.assertEqual(struct.unpack_from("<IHHB", fmt, 8), (65536, 352, 288, 5))

        # Version, optional information, login: accepted.
        c2 = self.mobile()
        c2.send_items(version_item(), item(72, b"\x11" * 36), login_item("user", USER_PW, 1))
        m2 = c2.read(30)
        self.assertEqual((m2.length, m2.types), (140, [VERSION, DVS_INFO, CHANNEL_ANSWER, FORMAT]))
        # A 9-character password matches an account whose password is its
        # first eight characters.
        self.add_account("viewer", VIEWER_PW, (ALL, ALL, ALL))
        c3 = self.mobile()
        self.assertEqual(c3.login("viewer", VIEWER_PW + "9").length, 140)

        # Refused with an answer {40, 42 {result}} numbered 1, then closed.
        refused = [("default", [version_item(), login_item("default", USER_PW)], 2),
                   ("a wrong password", [version_item(), login_item("viewer", "13572460")], 2),
                   ("an unknown user", [version_item(), login_item("nobody", "x")], 2),
                   ("channel 9 in the first message", [version_item(), login_item("admin", ADMIN_PW),
                                                       channel_item(0, 9)], 9)]
        for what, items, result in refused:
            r = self.mobile()
            r.send(message(items, seq=41))
            a = r.read(30)
            self.assertEqual((a.seq, a.types), (1, [VERSION, LOGIN_ANSWER]), what)
            self.assertEqual(a.value(LOGIN_ANSWER), struct.pack("<HH", result, 0), what)
            self.assertTrue(r.closed(), what)
        # Closed without a word: login before version, lengths the server
        # cannot hold, a first message that is no login.
        silent = [("login first", message([login_item("admin", ADMIN_PW), version_item()])),
                  ("packet_length 3", message([version_item(), login_item("admin", ADMIN_PW)], length=3)),
                  ("packet_length 3069", message([version_item(), login_item("admin", ADMIN_PW)], length=3069)
                   + b"\0" * 3000),
                  ("a channel request", message([channel_item(0, 1)]))]
        for what, data in silent:
            r = self.mobile()
            r.send(data)
            self.assertTrue(r.closed(), what)
            self.assertEqual(r.buf, b"", what)
        # The logged-in clients were not disturbed.
        self.assertIsNotNone(c.frames(1)[0].frame)

    def test_wrong_mobile_passwords_lock_the_account_for_pc_logins_too(self):
        for i in range(5):
            r = self.mobile()
            a = r.login("user", "wrong%d" % i)
            self.assertEqual(a.value(LOGIN_ANSWER), struct.pack("<HH", 2, 0))
            self.assertTrue(r.closed())
            if i == 2:
                self.assertEqual(self.m.take(to=4, tag=BUZZER, timeout=10)["body"], struct.pack("<I", 1))
        self.assertEqual(self.m.take(to=4, tag=BUZZER, timeout=10)["body"], struct.pack("<I", 3))
        pc = self.pc_raw()
        self.assertEqual(pc.ask(0x20003, START, (b"user".ljust(8, b"\0") + USER_PW.encode().ljust(8, b"\0")))["ret"],
                         LOGIN_LOCK)
        # Locked: the right password is refused on the mobile port too, and
        # no password ever reaches the console.
        r = self.mobile()
        self.assertEqual(r.login("user", USER_PW).value(LOGIN_ANSWER), struct.pack("<HH", 2, 0))
        self.assertNotIn(USER_PW, self.console())
        self.assertNotIn("wrong3", self.console())

    def pc_raw(self):
        pc = pc_connect(self.port)
        self.addCleanup(pc.close)
        return pc


class MobileViewTest(MobileCase):
    def test_ten_seconds_of_a_sub_stream_and_the_channel_switch(self):
        c, answer = self.logged_in(channel=2)
        frames = c.frames(10)
        self.assertTrue(frames[0].key)
        # Every message has its own number, the frames following the answer.
        seqs = [answer.seq] + [m.seq for m in frames]
        self.assertEqual(seqs, list(range(answer.seq, answer.seq + len(seqs))))
        counters = [m.counter for m in frames]
        self.assertEqual(counters, sorted(set(counters)))
        for m in frames:
            self.assertEqual(m.length, len(m.frame) + 24)
        w, h, n = self.decode(frames, "mobile2.h264")
        self.assertEqual((w, h, n), (352, 288, len(frames)))
        gaps = sorted((b.timestamp - a.timestamp) & 0xffffffff for a, b in zip(frames, frames[1:]))
        self.assertAlmostEqual(gaps[len(gaps) // 2], 200, delta=40)  # 5 frames a second
        pc, _ = self.pc()
        self.assertEqual(pc.ask(SUB_ENC_PARAM, GET, channel=2)["body"][:7], bytes([0, 1, 5, 4, 100, 0, 131]))

        # From channel 2 to 5: answered, 2's sub stream stops at the broker,
        # 5's starts, and its frames follow from a key frame.
        c.send_items(channel_item(2, 5))
        a = c.answer(CHANNEL_ANSWER)
        self.assertEqual(a.value(CHANNEL_ANSWER), struct.pack("<HBB", 1, 5, 0))
        self.assertGreater(a.seq, frames[-1].seq)
        self.rec.wait_for("close_channel = 2")
        self.rec.wait_for("enc_msg sent video stop ch = 2")
        self.rec.wait_for("opt=4, strid=1, ch=5")
        after = [m for m in c.frames(2) if m.counter < frames[-1].counter]
        self.assertTrue(after and after[0].key)

        # Channel 9: answered {9, 9}; the old channel closes, none opens.
        c.send_items(channel_item(5, 9))
        self.assertEqual(c.answer(CHANNEL_ANSWER).value(CHANNEL_ANSWER), struct.pack("<HBB", 9, 9, 0))
        self.rec.wait_for("close_channel = 5")
        self.rec.wait_for("enc_msg sent video stop ch = 5")
        self.assertTrue(self.drained(c))
        # An unknown item after 64 is answered as 64 alone.
        c.send_items(channel_item(9, 4), item(97, b"\x01" * 8))
        self.assertEqual(c.answer(CHANNEL_ANSWER).value(CHANNEL_ANSWER), struct.pack("<HBB", 1, 4, 0))
        self.assertTrue(c.frames(1)[0].key)
        # The client leaves: its channel closes.
        c.close()
        self.rec.wait_for("close_channel = 4")
        self.rec.wait_for("mobile recvlen == 0")


class MobilePtzTest(MobileCase):
    def test_commands_reach_the_ptz_module_and_stop_by_themselves(self):
        c, _ = self.logged_in(channel=1)
        c.send_items(control_item(1, 9))
        go = self.m.take(to=5, tag=PTZ_CONTROL, op=START, timeout=10)
        t_go = time.monotonic()
        self.assertEqual((go["src"], go["channel"], go["body"]), (2, 1, bytes([1, 0, 15, 0])))
        user = go["seq"] >> 16
        self.assertIn(user, range(2, 10))
        self.assertEqual(c.answer(CONTROL_ANSWER).value(CONTROL_ANSWER), struct.pack("<HH", 1, 0))
        stop = self.m.take(to=5, tag=PTZ_CONTROL, op=STOP, timeout=15)
        self.assertGreaterEqual(time.monotonic() - t_go, 1.0)
        self.assertEqual((stop["channel"], stop["body"], stop["seq"] >> 16), (1, bytes([1, 0, 0, 0]), user))
        # The replies of the PTZ module never reach the mobile client.
        self.m.send(5, 2, PTZ_CONTROL, REPLY, seq=go["seq"], channel=1, ret=0)

        # Commands every half second keep the camera moving: each restarts
        # the 2 s; the stop comes once they end.
        for cmd, speed, body in [(12, 0, [1, 3, 15, 0]), (12, 0x21, [1, 3, 0x21, 0]), (6, 0, [2, 5, 5, 0]),
                                 (6, 0, [2, 5, 5, 0]), (13, 0, [2, 1, 15, 0]), (13, 0, [2, 1, 15, 0])]:
            c.send_items(control_item(3, cmd, speed))
            self.assertEqual(self.m.take(to=5, tag=PTZ_CONTROL, op=START, timeout=10)["body"], bytes(body))
            self.assertEqual(c.answer(CONTROL_ANSWER).value(CONTROL_ANSWER), struct.pack("<HH", 1, 0))
            self.assertTrue(self.m.none(0.5, to=5, tag=PTZ_CONTROL, op=STOP))
        t_last = time.monotonic()
        stop = self.m.take(to=5, tag=PTZ_CONTROL, op=STOP, timeout=15)
        self.assertGreaterEqual(time.monotonic() - t_last, 1.0)
        self.assertEqual((stop["channel"], stop["body"]), (3, bytes([2, 0, 0, 0])))
        # An explicit stop ends a movement at once; unknown commands and
        # channels above 7 are answered 0 and 0xFFFF and send nothing.
        c.send_items(control_item(0, 10))
        self.assertEqual(self.m.take(to=5, tag=PTZ_CONTROL, op=START, timeout=10)["body"], bytes([1, 1, 15, 0]))
        c.send_items(control_item(0, 0))
        self.assertEqual(self.m.take(to=5, tag=PTZ_CONTROL, op=STOP, timeout=10)["body"], bytes([1, 0, 0, 0]))
        c.send_items(control_item(0, 3))
        c.send_items(control_item(8, 9))
        answers = [struct.unpack_from("<H", c.answer(CONTROL_ANSWER).value(CONTROL_ANSWER))[0] for _ in range(4)]
        self.assertEqual(answers, [1, 1, 0, 0xFFFF])
        self.assertTrue(self.m.none(3.0, to=5, tag=PTZ_CONTROL))

    def test_two_quick_presses_move_and_stop_the_camera_twice(self):
        c, _ = self.logged_in(channel=2)
        # The viewer's press: a stop and the move as the pen goes down, a
        # stop as it comes up 100 ms later; the second press 300 ms after
        # the first.
        for _ in range(2):
            c.send_items(control_item(2, 0))
            c.send_items(control_item(2, 11))
            time.sleep(0.1)
            c.send_items(control_item(2, 0))
            time.sleep(0.2)
        got = [self.m.take(to=5, tag=PTZ_CONTROL, timeout=10) for _ in range(4)]
        self.assertEqual([(g["op"], g["channel"], g["body"]) for g in got],
                         [(START, 2, bytes([1, 2, 15, 0])), (STOP, 2, bytes([1, 0, 0, 0]))] * 2)
        # Every request is answered, the stops with nothing to stop too.
        answers = [c.answer(CONTROL_ANSWER).value(CONTROL_ANSWER) for _ in range(6)]
        self.assertEqual(answers, [struct.pack("<HH", 1, 0)] * 6)
        self.assertTrue(self.m.none(2.5, to=5, tag=PTZ_CONTROL))

    def test_a_flood_of_moves_is_bounded_keeps_the_latest_and_never_loses_the_stop(self):
        c, _ = self.logged_in(channel=4)
        # Forty moves at once, each with its own speed, then (once they are
        # all in) a stop.
        c.send(b"".join(message([control_item(4, 12, speed)]) for speed in range(1, 41)))
        starts = [self.m.take(to=5, tag=PTZ_CONTROL, op=START, timeout=10)]
        while starts[-1]["body"][2] != 40:
            starts.append(self.m.take(to=5, tag=PTZ_CONTROL, op=START, timeout=10))
        speeds = [m["body"][2] for m in starts]
        # The burst is acted on, the rest waits and only the latest of it is
        # acted on as the budget refills.
        self.assertEqual(speeds[:20], list(range(1, 21)))
        self.assertEqual(speeds, sorted(set(speeds)))
        self.assertLess(len(speeds), 40)
        c.send_items(control_item(4, 0))
        self.assertEqual(self.m.take(to=5, tag=PTZ_CONTROL, op=STOP, timeout=10)["body"], bytes([1, 0, 0, 0]))
        answers = [c.answer(CONTROL_ANSWER).value(CONTROL_ANSWER) for _ in range(len(speeds) + 1)]
        self.assertEqual(answers, [struct.pack("<HH", 1, 0)] * (len(speeds) + 1))
        self.assertTrue(self.m.none(2.5, to=5, tag=PTZ_CONTROL, op=START))

    def test_an_account_without_the_ptz_right_moves_nothing(self):
        self.add_account("noptz", VIEWER_PW, (ALL, ALL, ALL & ~0x2))
        c, _ = self.logged_in("noptz", VIEWER_PW, 0)
        c.send_items(control_item(0, 9))
        self.assertEqual(c.answer(CONTROL_ANSWER).value(CONTROL_ANSWER), struct.pack("<HH", 0, 0))
        self.assertTrue(self.m.none(1.0, to=5, tag=PTZ_CONTROL))

    def test_a_login_does_not_cancel_a_movement_in_progress(self):
        c, _ = self.logged_in(channel=0)
        c.send_items(control_item(6, 11))
        go = self.m.take(to=5, tag=PTZ_CONTROL, op=START, timeout=10)
        self.logged_in("user", USER_PW, 3)
        stop = self.m.take(to=5, tag=PTZ_CONTROL, op=STOP, timeout=15)
        self.assertEqual((stop["channel"], stop["body"], stop["seq"]), (6, bytes([1, 0, 0, 0]), go["seq"]))


class MobileCameraTest(MobileCase):
    PLAYED = (4, 15)  # the real PTZ module drives the RS-485 line

    def test_pelco_frames_on_the_line(self):
        self.rec.wait_for("ptzcontrol module register ack...")
        cam = Camera(self.root)
        self.addCleanup(cam.close)
        pc, _ = self.pc()
        self.assertEqual(pc.ask(PTZ_PARAM, SET, body=settings(protocol=1, address=1), channel=1)["ret"], 0)
        c, _ = self.logged_in(channel=1)
        c.send_items(control_item(1, 9))
        up = bytes.fromhex("FF 01 00 08 00 0F 18")
        self.assertEqual(cam.read(7), up)
        t = time.monotonic()
        self.assertEqual(c.answer(CONTROL_ANSWER).value(CONTROL_ANSWER), struct.pack("<HH", 1, 0))
        # The PTZ module repeats a running movement on the line; the
        # recorder's own stop ends it.
        frames = [cam.read(7, timeout=15)]
        while frames[-1] == up and len(frames) < 5:
            frames.append(cam.read(7, timeout=15))
        self.assertEqual(frames[-1], bytes.fromhex("FF 01 00 00 00 00 01"))
        self.assertTrue(all(f == up for f in frames[:-1]), frames)
        self.assertGreaterEqual(time.monotonic() - t, 1.0)
        c.send_items(control_item(1, 6))  # zoom in, then stopped by the client
        self.assertEqual(cam.read(7), bytes.fromhex("FF 01 00 20 00 00 21"))
        c.send_items(control_item(1, 0))
        self.assertEqual(cam.read(7), bytes.fromhex("FF 01 00 00 00 00 01"))
        self.assertTrue(cam.quiet(3.0))


class MobileQuietTest(MobileCase):
    SCALE = 4  # the 30 s login time-out passes in 7.5 s

    def test_a_silent_client_delays_nobody_and_is_closed_at_its_time_out(self):
        silent = self.mobile()
        half = self.mobile()
        half.send(message([version_item(), login_item("admin", ADMIN_PW)])[:30])
        started = time.monotonic()
        # Others log in meanwhile, PC and mobile.
        pc, _ = self.pc()
        self.assertEqual(pc.ask(SYS_INFO)["ret"], 0)
        c, _ = self.logged_in(channel=3)
        self.assertTrue(c.frames(2)[0].key)
        self.assertTrue(silent.closed(timeout=60))
        self.assertTrue(half.closed(timeout=10))
        self.assertGreaterEqual(time.monotonic() - started, 5.0)
        self.assertEqual(silent.buf + half.buf, b"")
        self.rec.wait_for("mobile conn timeout", count=2)


class MobileAbuseTest(MobileCase):
    def test_half_messages_floods_and_clients_that_do_not_read_hold_nobody_up(self):
        watcher, _ = self.logged_in(channel=1)
        # A logged-in client sends half a message and goes quiet.
        half, _ = self.logged_in("user", USER_PW, 2)
        whole = message([channel_item(2, 3)], seq=9)
        half.send(whole[:5])
        # One stops reading; one floods channel switches and never reads.
        stalled = self.mobile(rcvbuf=4096)
        self.assertEqual(stalled.login("admin", ADMIN_PW, 4).length, 140)
        flood = self.mobile(rcvbuf=4096)
        self.assertEqual(flood.login("admin", ADMIN_PW, 5).length, 140)
        stop = threading.Event()

        def pour():
            burst = b"".join(message([channel_item(5, 6)]) + message([channel_item(6, 5)]) for _ in range(100))
            while not stop.is_set():
                try:
                    flood.sock.sendall(burst)
                except OSError:
                    return
        t = threading.Thread(target=pour, daemon=True)
        t.start()
        self.addCleanup(stop.set)
        # The watcher gets 8 s of its channel at full rate, every message
        # numbered in turn; a PC client is answered meanwhile.
        got = watcher.frames(8)
        seqs = [m.seq for m in got]
        self.assertEqual(seqs, list(range(seqs[0], seqs[0] + len(seqs))))
        self.assertGreaterEqual(len(got), 30)
        pc, _ = self.pc()
        self.assertEqual(pc.ask(SYS_INFO)["ret"], 0)
        stop.set()
        # Lengths the server cannot hold are read and thrown away; the
        # connection keeps step and is served.
        watcher.send(message([], length=2))
        watcher.send(message([b"\0" * 4000], length=4004))
        watcher.send_items(channel_item(1, 1))
        self.assertEqual(watcher.answer(CHANNEL_ANSWER).value(CHANNEL_ANSWER), struct.pack("<HBB", 1, 1, 0))
        # The half message, completed, is served.
        half.send(whole[5:])
        self.assertEqual(half.answer(CHANNEL_ANSWER, timeout=30).value(CHANNEL_ANSWER), struct.pack("<HBB", 1, 3, 0))


if __name__ == "__main__":
    unittest.main()
