"""Start-up of the recorder on the simulated board, its watchdog and the
supervisor that plays the board's power."""

import os
import re
import subprocess
import sys
import time
import unittest

from kivtest import RecorderCase, board, prog

# A test jig on the far end of a serial line (argv[1]): waits for the line,
# then writes 0xA5 bytes every 5 ms until it is killed.
JIG = """
import os, sys, time
path = sys.argv[1]
while not os.path.exists(path):
    time.sleep(0.002)
fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
while True:
    try:
        os.write(fd, b"\\xA5" * 8)
    except BlockingIOError:
        pass
    time.sleep(0.005)
"""


class StartupTest(RecorderCase):
    def test_start_prints_version_feeds_watchdog_and_beeps(self):
        rec = self.start()
        rec.wait_for("<<<<<< kiv version 6.65 >>>>>>")
        rec.wait_for("run mode: normal")
        rec.wait_for("sh: rm /lib/modules/*")
        rec.wait_for("error: there is no para come in @3 but countiue to run as vga")
        rec.wait_for("buzzer out 200000", count=2)
        # The arguments come first of all, before the probes and the version.
        text = rec.text()
        self.assertIn("arg[0][%s] \n" % prog("kiv_8181"), text)
        self.assertLess(text.index("arg[0]["), text.index("run mode: normal"))
        rc, out = board(self.root, "wdt")
        self.assertEqual(rc, 0, out)
        self.assertIn("armed=1 timeout_s=10", out)
        feeds = int(re.search(r"feeds=(\d+)", out).group(1))
        time.sleep(3.5)
        _, out = board(self.root, "wdt")
        self.assertGreater(int(re.search(r"feeds=(\d+)", out).group(1)), feeds)
        _, out = board(self.root, "buzzer")
        self.assertIn("buzzer=off beeps=1", out)

    def test_threads_carry_their_functions_names(self):
        rec = self.start()
        rec.wait_for("buzzer out 200000", count=2)
        rec.wait_for("kiv-pid : SchedulerRecv=")
        pid = rec.p.pid
        names = {}
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                    names[int(tid)] = f.read().strip()
            except FileNotFoundError:  # a thread that just ended
                pass
        self.assertEqual(names.pop(pid), "kiv_8181")
        self.assertNotIn("kiv_8181", names.values(), names)
        for want in ("PrimaryModule", "main_msg_recv", "log_msg_recv", "rec_msg_recv", "SchedulerRecv",
                     "record_process", "cap0_enc_proc", "cap_enc_msg", "audio_cap_enc", "audio_dec_thr",
                     "SysClockMain", "scan_power_stat"):
            self.assertIn(want, names.values())

    def test_test_jig_on_the_panel_line_selects_test_mode(self):
        # The jig streams 0xA5 on the line as soon as it exists, from a
        # process of its own: the recorder listens only 200 ms, and a thread
        # of this test could be held up that long on a busy machine.
        jig = subprocess.Popen([sys.executable, "-c", JIG, self.root.path("/board/ttyS1")])
        try:
            rec = self.start()
            rec.wait_for("run mode: ")
        finally:
            jig.kill()
            jig.wait()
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
        # The main thread has armed the watchdog and fed it.
        deadline = time.time() + 20
        while True:
            _, out = board(self.root, "wdt")
            m = re.search(r"armed=1 .*feeds=(\d+)", out)
            if m and int(m.group(1)) > 0:
                break
            self.assertLess(time.time(), deadline, out)
            time.sleep(0.1)
        rc, out = board(self.root, "fault", "/dev/wdt", "write", "EIO", "-1")
        self.assertEqual(rc, 0, out)
        sup.wait_for("write watchdog error")
        sup.wait_for("board: watchdog not fed for 10 s", timeout=25)
        sup.wait_for("<<<<<< kiv version 6.65 >>>>>>", count=2)


if __name__ == "__main__":
    unittest.main()
