"""One clock per root: a time the recorder sets (here from a PC client with
0x10011) holds for the other programs of its root, and after a board reset
every program reads the time the recorder took from the clock chip. The
other program is kiv_clock_probe, a small program of the root that prints
the time it reads."""

import struct
import subprocess
import time
import unittest

from kivtest import RecorderCase, board, prog
from netclient import GET, SET, free_port, pc_login

SCALE = 10
START = 1500000000  # KIV_CLOCK_START: 2017
SET_TO = 1800000000  # 2027
CHIP = 2000000000  # 2033


class ClockProbe:
    """kiv_clock_probe running in the root: asked for its time line by line."""

    def __init__(self, root):
        self.p = subprocess.Popen([prog("kiv_clock_probe")], env=root.env(), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        assert self.p.stdout.readline().strip() == "ready"

    def now(self):
        """(seconds, reads the root's clock file, scale)."""
        self.p.stdin.write("now\n")
        self.p.stdin.flush()
        while True:
            line = self.p.stdout.readline()
            assert line, "the probe ended"
            if line.startswith("now "):
                w = line.split()
                return int(w[7]), w[6] == "1", float(w[5])

    def close(self):
        self.p.stdin.close()
        self.p.wait(10)
        self.p.stdout.close()


def probe_once(root):
    p = ClockProbe(root)
    try:
        return p.now()
    finally:
        p.close()


class RootClockTest(RecorderCase):
    def setUp(self):
        super().setUp()
        self.port = free_port()
        for args in (("ports", self.port, free_port()), ("rec-mode", 0)):  # no channel records: a set is taken
            r = subprocess.run([prog("kiv_cfg")] + [str(a) for a in args], env=self.root.env(), capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)

    def recorder_time(self):
        pc, _ = pc_login(self.port)
        try:
            r = pc.ask(0x10011, GET)
            self.assertEqual(r["ret"], 0)
            return struct.unpack("<I", r["body"])[0]
        finally:
            pc.close()

    def agree(self, probe):
        """The probe's time lies between two answers of the recorder (whole
        seconds, so a scaled second of slack)."""
        before = self.recorder_time()
        now, shared, scale = probe()
        after = self.recorder_time()
        self.assertTrue(shared, "the probe reads the root's clock")
        self.assertEqual(scale, SCALE)
        self.assertGreaterEqual(now, before - 1)
        self.assertLessEqual(now, after + 1)
        return before

    def test_the_time_a_pc_client_sets_holds_for_the_root_and_a_reset_takes_the_chip(self):
        sup = self.start(supervised=True, KIV_TIME_SCALE=SCALE, KIV_CLOCK_START=START)
        pc, _ = pc_login(self.port)
        self.addCleanup(pc.close)
        r = pc.ask(0x10011, SET, struct.pack("<I", SET_TO))
        self.assertEqual(r["ret"], 0)
        set_at = time.monotonic()
        pc.close()
        t = self.agree(lambda: probe_once(self.root))
        self.assertGreaterEqual(t, SET_TO)
        self.assertLessEqual(t, SET_TO + SCALE * (time.monotonic() - set_at) + 2)

        # A program that keeps running across the board's reset.
        kept = ClockProbe(self.root)
        self.addCleanup(kept.close)
        self.agree(kept.now)
        rc, out = board(self.root, "rtc", CHIP)
        self.assertEqual(rc, 0, out)
        chip_at = time.monotonic()
        rc, out = board(self.root, "reboot")
        self.assertEqual(rc, 0, out)
        sup.wait_for("supervisor: board reset, starting again")
        sup.wait_for("time = ", count=2)
        for probe in (lambda: probe_once(self.root), kept.now):
            t = self.agree(probe)
            self.assertGreaterEqual(t, CHIP)
            self.assertLessEqual(t, CHIP + SCALE * (time.monotonic() - chip_at) + 2)


if __name__ == "__main__":
    unittest.main()
