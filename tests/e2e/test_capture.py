"""Capture in the running recorder: a consumer of /tmp/cap_enc asks for a
channel, the motion detector reports through the front-chip server to an
alarm client of the test's own, the board's camera scene is changed through
board control, and a snapshot lands in its file."""

import os
import socket
import stat
import struct
import time
import unittest

from kivtest import ModuleClient, RecorderCase, board

ENC = struct.Struct("<HHI")          # enc_cmd_t
FCHIP = struct.Struct("<III64s")     # front_chip_msg_t

ENC_CMD_START, ENC_CMD_STOP, ENC_CMD_REC_REG, ENC_CMD_NET_REG, ENC_CMD_RTSP_REG = 0, 1, 3, 4, 13
ENC_CMD_REC_OSD, ENC_CMD_SNAPSHOT = 26, 28


class MotionAlarm:
    """The alarm module's side of the front-chip server "/tmp/front_chip": it
    sends motion settings on to the encoder's motion detector and hears the
    detector's motion bitmasks as {1, mask}."""

    def __init__(self, root):
        end = time.monotonic() + 20
        while True:
            try:
                self.conn = ModuleClient(root, "/tmp/motion_alarm", server="/tmp/front_chip").sock
                break
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.1)
        self.conn.sendall(FCHIP.pack(0, 1, 0, b""))

    def send_area(self, channel, sensitivity, area=b"\xff" * 64):
        self.conn.sendall(FCHIP.pack(2, channel, sensitivity, area))

    def masks(self, seconds):
        """OR of the motion masks reported during `seconds`."""
        end = time.monotonic() + seconds
        got = 0
        buf = b""
        while time.monotonic() < end:
            self.conn.settimeout(max(0.01, end - time.monotonic()))
            try:
                chunk = self.conn.recv(64)
            except socket.timeout:
                break
            if not chunk:
                raise EOFError("the front-chip server closed the alarm connection")
            buf += chunk
            while len(buf) >= 8:
                kind, mask = struct.unpack("<II", buf[:8])
                if kind == 1:
                    got |= mask
                buf = buf[8:]
        return got

    def close(self):
        self.conn.close()


class CaptureTest(RecorderCase):
    def setUp(self):
        super().setUp()
        # The test plays the alarm module's side of the front-chip server.
        self.rec = self.start(KIV_PLAYED_MODULES="4")
        self.rec.wait_for("recv cap[0] register", timeout=30)
        self.consumer = ModuleClient(self.root, "/tmp/rec_req", server="/tmp/cap_enc")
        self.addCleanup(self.consumer.close)
        self.consumer.send(ENC.pack(ENC_CMD_REC_REG, 0, 0))
        self.rec.wait_for("recv cap_enc_req register, refcnt = 3")

    def test_moving_box_sets_the_channel_bit_still_and_light_do_not(self):
        # The motion area reaches the detector through the front-chip server.
        self.rec.wait_for("fchip_server: motion detector registered")
        fc = MotionAlarm(self.root)
        self.addCleanup(fc.close)
        fc.send_area(3, 0)
        self.rec.wait_for("sensitive = 0,  alarm_th= 3, mb_cell_th = 7")
        # The record writer's start: the stream runs at its configured pace.
        self.consumer.send(ENC.pack(ENC_CMD_START, 3, 0))
        self.rec.wait_for("stream[0], ch[3] I, [")

        for scene, moving, settle in ((["still"], False, 1.0), (["box"], True, 0.3), (["still"], False, 1.0),
                                      (["bright", "80"], False, 0.0)):
            with self.subTest(scene=scene):
                self.assertEqual(board(self.root, "scene", 3, *scene)[0], 0)
                fc.masks(settle)
                mask = fc.masks(2.5)
                self.assertEqual(bool(mask & (1 << 3)), moving, "mask %#x" % mask)
                self.assertEqual(mask & ~(1 << 3), 0)

    def test_snapshot_writes_the_channel_file(self):
        path = self.root.path("/02")
        self.consumer.send(ENC.pack(ENC_CMD_SNAPSHOT, 2, 0))
        end = time.monotonic() + 10
        while time.monotonic() < end and not (os.path.exists(path) and os.path.getsize(path) > 0):
            time.sleep(0.05)
        self.assertTrue(os.path.exists(path))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(data[:2], b"\xff\xd8")
        self.assertEqual(data[-2:], b"\xff\xd9")


class BrokerClientsTest(RecorderCase):
    """Clients of /tmp/cap_enc that stop half-way through a record hold up
    nobody else."""

    def client(self, prefix):
        c = ModuleClient(self.root, prefix, server="/tmp/cap_enc")
        self.addCleanup(c.close)
        return c

    def test_half_sent_registrations_and_commands_stop_no_one(self):
        rec = self.start()
        rec.wait_for("recv cap[0] register", timeout=30)
        line = "recv cap_enc_req register, refcnt = 3"
        rec.wait_for(line)  # the record writer
        n = rec.text().count(line)
        # Half a registration, then silence.
        half_reg = self.client("/tmp/e2e_halfreg")
        half_reg.send(ENC.pack(ENC_CMD_REC_REG, 0, 0)[:4])
        # A whole one from another client is filed all the same.
        half_cmd = self.client("/tmp/e2e_halfcmd")
        half_cmd.send(ENC.pack(ENC_CMD_NET_REG, 0, 0))
        rec.wait_for(line, count=n + 1)
        # That client sends half a command and goes quiet: the next one
        # registers and its commands are carried out.
        half_cmd.send(ENC.pack(ENC_CMD_START, 1, 0)[:5])
        good = self.client("/tmp/e2e_good")
        good.send(ENC.pack(ENC_CMD_RTSP_REG, 0, 0))
        rec.wait_for(line, count=n + 2)
        good.send(ENC.pack(ENC_CMD_START, 2, 0) + ENC.pack(ENC_CMD_STOP, 2, 0))
        rec.wait_for("enc_msg sent video stop ch = 2")
        # The half-sent ones are closed after a short time; the good one stays.
        for c in (half_reg, half_cmd):
            self.assertTrue(c.is_closed(timeout=10))
        self.assertFalse(good.is_closed(timeout=0.5))
        # A record overlay that is cut short does not hold up the broker either.
        good.send(ENC.pack(ENC_CMD_REC_OSD, 3, 0) + struct.pack("<IIII", 0, 0, 8, 8) + b"\0" * 10)
        other = self.client("/tmp/e2e_other")
        other.send(ENC.pack(ENC_CMD_NET_REG, 0, 0))
        rec.wait_for(line, count=n + 3)
        self.assertTrue(good.is_closed(timeout=10))


if __name__ == "__main__":
    unittest.main()
