"""PTZ cameras on the RS-485 line: an outside module plays the network server
and sends the PTZ module its commands; a Python far end on "/board/ttyS3"
plays the cameras and reads the Pelco-D and Pelco-P frames byte for byte."""

import os
import re
import select
import struct
import time
import unittest

from kivtest import Modules, RecorderCase, board

PARAM, CONTROL = 0x50002, 0x50003
GET, SET, START, STOP, REPLY = 1, 2, 4, 8, 0x8000
NO_PROTOCOL, BAD_KIND, BAD_OP, BAD_DIRECTION = 0x50001, 0x50002, 0x50003, 0x50004
PAN_TILT, LENS, PRESET = 1, 2, 3
RIGHT, UP = 3, 0
ZOOM_TELE = 5
GO_TO = 2


def settings(baud=3, data=0, stop=0, parity=0, protocol=1, address=1):
    """cfg_ptz_t: u16 baud index, data-bits index, 0, stop-bits index,
    parity index, 0, 0, protocol, address, 0, 0."""
    return struct.pack("<HBBBBBBBBBB", baud, data, 0, stop, parity, 0, 0, protocol, address, 0, 0)


class Camera:
    """The far end of the PTZ line."""

    def __init__(self, root, port=3):
        self.fd = os.open(root.path("/board/ttyS%d" % port), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

    def read(self, n, timeout=10):
        buf = b""
        deadline = time.monotonic() + timeout
        while len(buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("only %s of %d bytes on the line" % (buf.hex(), n))
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    buf += os.read(self.fd, n - len(buf))
                except BlockingIOError:
                    pass
        return buf

    def quiet(self, wait):
        r, _, _ = select.select([self.fd], [], [], wait)
        return not r

    def close(self):
        os.close(self.fd)


class PtzCase(RecorderCase):
    def setUp(self):
        super().setUp()
        self.rec = self.start(KIV_PLAYED_MODULES="2")  # the test is the communication manager
        self.rec.wait_for("ptzcontrol module register ack...")
        self.m = Modules(self.root, [2])
        self.addCleanup(self.m.close)
        self.cam = Camera(self.root)
        self.addCleanup(self.cam.close)
        self.seq = 0

    def request(self, tag, op, channel, body=b""):
        self.seq += 1
        self.m.send(2, 5, tag, op, seq=self.seq, channel=channel, body=body)
        return self.m.take(to=2, tag=tag, op=REPLY, seq=self.seq)

    def set(self, channel, **kw):
        return self.request(PARAM, SET, channel, settings(**kw))["ret"]

    def control(self, channel, kind, action, value=0, op=START):
        return self.request(CONTROL, op, channel, bytes([kind, action, value, 0]))["ret"]

    def line(self):
        rc, out = board(self.root, "serial", "3")
        self.assertEqual(rc, 0, out)
        return {k: v for k, v in re.findall(r"(\w+)=(\w+)", out)}


class PtzTest(PtzCase):
    def test_frames_byte_for_byte_and_the_answers(self):
        rc, out = board(self.root, "gpio")
        self.assertEqual(rc, 0, out)
        self.assertTrue(int(re.search(r"output=(0x[0-9a-f]+)", out).group(1), 16) & 0x400000, out)

        self.assertEqual(self.set(0, protocol=1, address=1), 0)
        self.assertEqual(self.request(PARAM, GET, 0)["body"], settings(protocol=1, address=1))
        self.assertEqual(self.control(0, PAN_TILT, RIGHT, 0x20), 0)
        self.assertEqual(self.cam.read(7), bytes.fromhex("FF 01 00 02 20 00 23"))
        self.assertEqual(self.control(0, PAN_TILT, RIGHT, 0, op=STOP), 0)
        self.assertEqual(self.cam.read(7), bytes.fromhex("FF 01 00 00 00 00 01"))
        self.assertEqual(self.control(0, PRESET, GO_TO, 5), 0)
        self.assertEqual(self.cam.read(7), bytes.fromhex("FF 01 00 07 00 05 0D"))

        self.assertEqual(self.set(1, protocol=16, address=2), 0)
        self.assertEqual(self.control(1, PAN_TILT, UP, 0, op=STOP), 0)
        self.assertEqual(self.cam.read(8), bytes.fromhex("A0 02 00 00 00 00 AF 0D"))
        self.assertEqual(self.control(1, LENS, ZOOM_TELE), 0)
        self.assertEqual(self.cam.read(8), bytes.fromhex("A0 02 00 20 00 00 AF 2D"))
        self.assertEqual(self.control(1, LENS, ZOOM_TELE, op=STOP), 0)
        self.assertEqual(self.cam.read(8), bytes.fromhex("A0 02 00 00 00 00 AF 0D"))

        # Errors send nothing.
        self.assertEqual(self.control(0, PAN_TILT, 8, 0x20), BAD_DIRECTION)
        self.assertEqual(self.control(0, 6, 0), BAD_KIND)
        self.assertEqual(self.control(0, PRESET, 3, 1), BAD_OP)
        self.assertEqual(self.set(2, protocol=0), 0)
        self.assertEqual(self.control(2, PRESET, GO_TO, 1), NO_PROTOCOL)
        self.assertEqual(self.control(2, PAN_TILT, RIGHT, 1), NO_PROTOCOL)
        # A settings index out of range is refused and not kept.
        self.assertEqual(self.set(0, baud=8), BAD_OP)
        self.assertEqual(self.request(PARAM, GET, 0)["body"], settings(protocol=1, address=1))
        # A channel above 7 gets no answer; the module goes on.
        self.m.send(2, 5, CONTROL, START, seq=900, channel=8, body=bytes([PRESET, GO_TO, 1, 0]))
        self.assertEqual(self.control(0, PRESET, GO_TO, 6), 0)
        self.assertEqual(self.cam.read(7), bytes.fromhex("FF 01 00 07 00 06 0E"))
        self.assertTrue(self.m.none(0.2, seq=900))
        self.assertTrue(self.cam.quiet(0.3))

    def test_channels_with_equal_settings_share_the_line(self):
        for c in (0, 1):
            self.assertEqual(self.set(c, baud=3, protocol=1, address=1), 0)
        self.assertEqual(self.set(2, baud=1, parity=2, protocol=1, address=3), 0)
        self.assertEqual(self.control(0, PRESET, GO_TO, 1), 0)
        self.cam.read(7)
        before = self.line()
        self.assertEqual((before["baud"], before["data"], before["parity"]), ("9600", "8", "N"))
        self.assertEqual(self.control(1, PRESET, GO_TO, 2), 0)
        self.cam.read(7)
        self.assertEqual(self.line()["changes"], before["changes"])
        self.rec.wait_for("cmdch 1  ptz_curr_ch 0")
        # Another speed and parity: the line is set up again, and back.
        self.assertEqual(self.control(2, PRESET, GO_TO, 3), 0)
        self.assertEqual(self.cam.read(7), bytes.fromhex("FF 03 00 07 00 03 0D"))
        after = self.line()
        self.assertEqual((after["baud"], after["data"], after["stop"], after["parity"]), ("2400", "8", "1", "E"))
        self.assertGreater(int(after["changes"]), int(before["changes"]))
        self.assertEqual(self.control(0, PRESET, GO_TO, 1), 0)
        self.cam.read(7)
        self.assertEqual(self.line()["baud"], "9600")
        # A new setting of the line's channel makes the next frame set the line up.
        self.assertEqual(self.set(0, baud=7, protocol=1, address=1), 0)
        self.assertEqual(self.control(0, PRESET, GO_TO, 1), 0)
        self.cam.read(7)
        self.assertEqual(self.line()["baud"], "115200")

    def test_a_running_movement_is_repeated_until_it_stops(self):
        self.assertEqual(self.set(0, protocol=1, address=1), 0)
        right = bytes.fromhex("FF 01 00 02 20 00 23")
        # Nine idle ticks of 200 ms each between repeats: never sooner than
        # 1.8 s. Measured from before the command, so that a frame read late
        # (a busy machine) cannot make the next one look early.
        t0 = time.monotonic()
        self.assertEqual(self.control(0, PAN_TILT, RIGHT, 0x20), 0)
        self.assertEqual(self.cam.read(7), right)
        self.assertEqual(self.cam.read(7, timeout=15), right)
        t1 = time.monotonic()
        self.assertEqual(self.cam.read(7, timeout=15), right)
        t2 = time.monotonic()
        self.assertGreater(t1 - t0, 1.6)
        self.assertGreater(t2 - t0, 3.4)
        self.assertEqual(self.control(0, PAN_TILT, RIGHT, 0, op=STOP), 0)
        self.assertEqual(self.cam.read(7), bytes.fromhex("FF 01 00 00 00 00 01"))
        self.assertTrue(self.cam.quiet(2.5))


if __name__ == "__main__":
    unittest.main()
