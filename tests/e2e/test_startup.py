"""Start-up of the recorder on the simulated board, its watchdog and the
supervisor that plays the board's power."""

import os
import re
import threading
import time
import unittest

from kivtest import RecorderCase, board


class StartupTest(RecorderCase):
    def test_start_prints_version_feeds_watchdog_and_beeps(self):
        rec = self.start()
        rec.wait_for("<<<<<< kiv version 6.65 >>>>>>")
        rec.wait_for("run mode: normal")
        rec.wait_for("sh: rm /lib/modules/*")
        rec.wait_for("error: there is no para come in @3 but countiue to run as vga")
        rec.wait_for("buzzer out 200000", count=2)
        rc, out = board(self.root, "wdt")
        self.assertEqual(rc, 0, out)
        self.assertIn("armed=1 timeout_s=10", out)
        feeds = int(re.search(r"feeds=(\d+)", out).group(1))
        time.sleep(3.5)
        _, out = board(self.root, "wdt")
        self.assertGreater(int(re.search(r"feeds=(\d+)", out).group(1)), feeds)
        _, out = board(self.root, "buzzer")
        self.assertIn("buzzer=off beeps=1", out)

    def test_test_jig_on_the_panel_line_selects_test_mode(self):
        stop = threading.Event()

        def jig():
            path = self.root.path("/board/ttyS1")
            while not os.path.exists(path) and not stop.is_set():
                time.sleep(0.005)
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                while not stop.is_set():
                    os.write(fd, b"\xA5" * 8)
                    time.sleep(0.02)
            finally:
                os.close(fd)

        t = threading.Thread(target=jig, daemon=True)
        t.start()
        rec = self.start()
        try:
            rec.wait_for("run mode: ")
        finally:
            stop.set()
            t.join()
        self.assertIn("run mode: test", rec.text())

    def test_reboot_from_board_control_restarts_under_supervisor(self):
        sup = self.start(supervised=True)
        sup.wait_for("<<<<<< kiv version 6.65 >>>>>>")
        sup.wait_for("MAIN_MANAGE_MODULE register success!")
        rc, out = board(self.root, "reboot")
        self.assertEqual(rc, 0, out)
        sup.wait_for("supervisor: board reset, starting again")
        sup.wait_for("<<<<<< kiv version 6.65 >>>>>>", count=2)
        rc, out = board(self.root, "poweroff")
        self.assertEqual(rc, 0, out)
        sup.wait_for("supervisor: board powered off")
        self.assertEqual(sup.p.wait(10), 0)

    def test_unfed_watchdog_resets_the_board(self):
        sup = self.start(supervised=True)
        sup.wait_for("kiv-pid : main_thr_proc=")
        time.sleep(2.5)  # the main thread is feeding by now
        rc, out = board(self.root, "fault", "/dev/wdt", "write", "EIO", "-1")
        self.assertEqual(rc, 0, out)
        sup.wait_for("write watchdog error")
        sup.wait_for("board: watchdog not fed for 10 s", timeout=25)
        sup.wait_for("<<<<<< kiv version 6.65 >>>>>>", count=2)


if __name__ == "__main__":
    unittest.main()
