"""Start-up of the recorder on the simulated board, its watchdog and the
supervisor that plays the board's power."""

import glob
import os
import re
import signal
import struct
import subprocess
import time
import unittest

from kivtest import ModuleClient, RecorderCase, board, prog, wait_until
from test_record import log_events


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
        # The main thread arms the watchdog once the start-up's last steps
        # (after the beep) are done.
        def armed():
            rc, out = board(self.root, "wdt")
            self.assertEqual(rc, 0, out)
            return "armed=1 timeout_s=10" in out and out
        out = wait_until("the watchdog armed", armed, timeout=60)
        feeds = int(re.search(r"feeds=(\d+)", out).group(1))
        # The watchdog goes on being fed.
        deadline = time.monotonic() + 30
        while True:
            _, out = board(self.root, "wdt")
            if int(re.search(r"feeds=(\d+)", out).group(1)) > feeds:
                break
            self.assertLess(time.monotonic(), deadline, out)
            time.sleep(0.2)
        _, out = board(self.root, "buzzer")
        self.assertIn("buzzer=off beeps=1", out)
        # The panel's UART (port 1 on batch 2) answers its driver record:
        # the line runs with low latency, and nothing is said about it.
        _, out = board(self.root, "serial", "1")
        self.assertIn("low_latency=1", out)
        self.assertNotIn("TIOCGSERIAL", rec.text())

    def test_threads_carry_their_functions_names(self):
        rec = self.start()
        rec.wait_for("buzzer out 200000", count=2)
        rec.wait_for("kiv-pid : SchedulerRecv=")
        # The output detection thread is the last to start; it has named
        # itself once it prints.
        rec.wait_for("first read output type")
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
                     "SysClockMain", "scan_power_stat", "panel_read_thr", "mou_kbd_svr", "panel_msg_recv",
                     "usb_mouse_proc", "PtzModule"):
            self.assertIn(want, names.values())

    def test_test_jig_on_the_panel_line_selects_test_mode(self):
        # The board's test jig sits on the panel line from power-on (its
        # setting is in the root before the start): it streams 0xA5 from the
        # board's start on, so it is there when the recorder listens for
        # 200 ms (a process of the test's own could still be starting then
        # on a busy machine).
        open(self.root.path("/board/panel_jig"), "w").close()
        rec = self.start()
        rec.wait_for("run mode: ")
        self.assertIn("run mode: test", rec.text())
        # The recorder answered, and the jig stopped.
        deadline = time.monotonic() + 20
        while True:
            _, out = board(self.root, "panel-jig")
            if "answer=80" in out and "playing=0" in out:
                break
            self.assertLess(time.monotonic(), deadline, out)
            time.sleep(0.05)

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

    def test_start_notices_reach_the_menu_program(self):
        # A disk that received recordings is scanned at every start, and the
        # menu program is told once it is linked: no message of the start
        # is lost on a module that has not registered yet.
        subprocess.run([prog("kiv_cfg"), "rec-mode", "2"], env=self.root.env(), check=True, capture_output=True,
                       timeout=60)
        sup = self.start(supervised=True)
        wait_until("a recording", lambda: glob.glob(self.root.path("/mnt/sda2/00*.kif")), timeout=120)
        self.assertEqual(board(self.root, "reboot")[0], 0)
        sup.wait_for("<<<<<< kiv version 6.65 >>>>>>", count=2)
        sup.wait_for("***send REC_HD_ALARM_DISK_SCAN***")
        sup.wait_for("link keeper: cmdTag=9001e operateType=4", timeout=120)
        sup.wait_for("record init ret = 0", count=2)
        sup.wait_for("we should open record", count=2)
        self.assertNotIn("find module fail", sup.text())

    def test_unfed_watchdog_resets_the_board(self):
        sup = self.start(supervised=True)
        sup.wait_for("kiv-pid : main_thr_proc=")
        # The main thread has armed the watchdog and fed it.
        deadline = time.monotonic() + 20
        while True:
            _, out = board(self.root, "wdt")
            m = re.search(r"armed=1 .*feeds=(\d+)", out)
            if m and int(m.group(1)) > 0:
                break
            self.assertLess(time.monotonic(), deadline, out)
            time.sleep(0.1)
        rc, out = board(self.root, "fault", "/dev/wdt", "write", "EIO", "-1")
        self.assertEqual(rc, 0, out)
        sup.wait_for("write watchdog error")
        sup.wait_for("board: watchdog not fed for 10 s", timeout=25)
        sup.wait_for("<<<<<< kiv version 6.65 >>>>>>", count=2)

    def test_one_recorder_per_root(self):
        sup = self.start(supervised=True)
        sup.wait_for("kiv-pid : main_thr_proc=")
        in_use = "%s is in use by kiv_supervisor (pid %d)" % (self.root.dir, sup.p.pid)

        def tool(*argv):
            return subprocess.run([prog(argv[0])] + list(argv[1:]), env=self.root.env(), capture_output=True,
                                  text=True, timeout=60)

        # A second start on the same root is refused at once, naming the first.
        second = tool("kiv_supervisor", "--service", prog("kiv_tools_server"), "--", prog("kiv_8181"))
        self.assertEqual(second.returncode, 1)
        self.assertIn(in_use + ": one recorder per root, this start is refused", second.stderr)
        self.assertEqual(second.stdout, "")
        # Tools that change the root are refused as well; looking is not.
        for argv in (("hdtool", "format", "0"), ("hdtool", "repair"), ("kiv_cfg", "rec-mode", "2"),
                     ("kiv_cfg", "lang", "0")):
            r = tool(*argv)
            self.assertEqual(r.returncode, 1, argv)
            self.assertIn(in_use + ": stop its recorder first", r.stderr)
        self.assertEqual(tool("hdtool", "list").returncode, 0)
        self.assertEqual(tool("kiv_cfg", "show").returncode, 0)
        # The first recorder still has its router.
        c = ModuleClient(self.root, "/tmp/pyc_one")
        self.addCleanup(c.close)
        self.assertEqual(c.register(20)["dst"], 20)
        # Once it is stopped, the root is free again.
        sup.stop(signal.SIGINT)
        r = tool("kiv_cfg", "rec-mode", "2")
        self.assertEqual(r.returncode, 0, r.stderr)


class BootConfigTest(RecorderCase):
    """The boot script and the flash block kept in step at start: a reboot
    only for what really changed, and only one."""

    def boots_once(self, script):
        # A script that holds no setting word ("cv", "vga", "auto", "PAL",
        # "NTSC") as a whole word leaves nothing to change.
        with open(self.root.path("/mnt/mtd/boot.sh"), "w") as f:
            f.write(script)
        sup = self.start(supervised=True)
        # The reboot would be asked right after this line, with "boot script
        # updated" before it.
        sup.wait_for("Not necessary to detect module again !!", timeout=90)
        text = sup.text()
        self.assertIn("error read script output config", text)
        self.assertNotIn("boot script updated", text)
        self.assertNotIn("supervisor: board reset", text)
        with open(self.root.path("/mnt/mtd/boot.sh")) as f:
            self.assertEqual(f.read(), script)

    def test_an_empty_script_asks_for_no_reboot(self):
        self.boots_once("")

    def test_a_word_inside_another_is_no_setting(self):
        self.boots_once("#!/bin/sh\n/bin/kiv_8181 2864 2 cvbs\n")

    def test_storing_the_flash_blocks_tv_word_reboots_once(self):
        # A flash block whose video-system word is not yet the one start-up
        # keeps there: it is set and the recorder reboots, once. The reboot's
        # answer goes to the communication manager's user 0, the menu
        # program (here the launcher's link keeper): that is no new reboot
        # request. The log names user 0, "default".
        run = subprocess.run([prog("kiv_cfg"), "show"], env=self.root.env(), capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        with open(self.root.path("/dev/mtd2"), "r+b") as f:
            f.seek(0xFFB80 + 28)
            f.write(struct.pack("<I", 1))
        sup = self.start(supervised=True)
        sup.wait_for("supervisor: board reset, starting again", timeout=90)
        sup.wait_for("Not necessary to detect module again !!", count=2, timeout=90)
        text = sup.text()
        self.assertEqual(text.count("rom info updated"), 1)
        self.assertEqual(text.count("==== recv system reboot"), 1)
        self.assertEqual(text.count("supervisor: board reset"), 1)
        self.assertEqual([e for e in log_events(self.root) if e[1] == 0x10004], [(1, 0x10004, "default")])


if __name__ == "__main__":
    unittest.main()
