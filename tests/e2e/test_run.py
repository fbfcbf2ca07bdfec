"""The run command as a user meets it: scripts/run on a root prepared with
kiv_cfg before its first start (the ports of recorders side by side), on the
test build (KIV_BUILD_DIR), with replayed camera loops."""

import glob
import os
import re
import socket
import subprocess
import unittest

from kivtest import BUILD, Process, RecorderCase, prog, wait_until
from netclient import free_port

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def cfg(root, *args):
    r = subprocess.run([prog("kiv_cfg")] + [str(a) for a in args], env=root.env(), capture_output=True, text=True,
                       timeout=60)
    if r.returncode != 0:
        raise AssertionError("kiv_cfg %s: %s%s" % (args, r.stdout, r.stderr))
    return r.stdout


def listening(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


class RunTest(RecorderCase):
    def run_script(self):
        p = Process(self.root, [os.path.join(SOURCE, "scripts", "run")], KIV_BUILD_DIR=os.path.abspath(BUILD),
                    KIV_ENC_LIVE=0)
        self.procs.append(p)
        p.wait_for("kiv-pid : main_thr_proc=", timeout=120)
        return p

    def recording_channels(self):
        names = glob.glob(self.root.path("/mnt/sda[2-4]/*.kif"))
        return {int(os.path.basename(n)[:2]) for n in names}

    def test_build_only_starts_nothing(self):
        def tree():
            return sorted((d, sorted(f)) for d, _, f in os.walk(self.root.dir))

        def build_only(*extra):
            return subprocess.run([os.path.join(SOURCE, "scripts", "run"), "--build-only"] + list(extra),
                                  env=self.root.env(KIV_BUILD_DIR=os.path.abspath(BUILD)), capture_output=True,
                                  text=True, timeout=120)

        before = tree()
        r = build_only()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("nothing started", r.stdout)
        # The root is as it was: no board powered on, no configuration made.
        self.assertEqual(tree(), before)
        r = build_only("1")
        self.assertEqual((r.returncode, r.stderr.strip()), (2, "scripts/run: --build-only takes no other argument"))

    def test_ports_set_before_the_first_start_leave_it_fresh(self):
        pc, mobile, rtsp = free_port(), free_port(), free_port()
        cfg(self.root, "ports", pc, mobile)
        cfg(self.root, "rtsp-port", rtsp)
        # Still fresh: the modes stored say stop, and show says what the
        # first start sets.
        out = cfg(self.root, "show")
        self.assertIn("rec-mode 0 0 0 0 0 0 0 0   (channels 1-8: %s; 0 stop, 1 schedule, 2 manual)\n"
                      "  (a fresh root, no modes chosen: its first start by scripts/run sets 2, manual, on every "
                      "channel)\n" % " ".join(["stop"] * 8), out)
        rec = self.run_script()
        self.assertIn("fresh root: every channel records", rec.text())
        out = cfg(self.root, "show")
        self.assertIn("rec-mode 2 2 2 2 2 2 2 2   (channels 1-8: %s;" % " ".join(["manual"] * 8), out)
        self.assertNotIn("fresh root", out)
        wait_until("every channel records", lambda: self.recording_channels() == set(range(8)), timeout=120)
        # The index beside the running recorder: its last line a note on the
        # listing, never read as a refusal.
        r = subprocess.run([prog("hdtool"), "index"], env=self.root.env(), capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[-1], "listed while its recorder runs, kiv_supervisor (pid %d): files "
                         "being written still grow" % rec.p.pid)
        self.assertNotIn("in use", r.stdout)
        for port in (pc, mobile, rtsp):
            wait_until("port %d serves" % port, lambda: listening(port), timeout=60)

    def test_record_modes_chosen_before_the_first_start_stay(self):
        cfg(self.root, "rec-mode", 0, 2)
        rec = self.run_script()
        wait_until("channel 1 records", lambda: 1 in self.recording_channels(), timeout=120)
        self.assertNotIn("fresh root", rec.text())
        self.assertEqual(re.search(r"rec-mode .*", cfg(self.root, "show")).group(0),
                         "rec-mode 0 2 0 0 0 0 0 0   (channels 1-8: stop manual %s; 0 stop, 1 schedule, 2 manual)"
                         % " ".join(["stop"] * 6))

    def test_a_root_that_ran_keeps_its_record_modes(self):
        rec = self.run_script()
        self.assertIn("fresh root", rec.text())
        rec.stop()
        wait_until("the root is free", lambda: subprocess.run(
            [prog("kiv_cfg"), "rec-mode", "1"], env=self.root.env(), capture_output=True).returncode == 0)
        # Only the mark of the board's first power-on tells that the root ran.
        os.unlink(self.root.path("/board/rec-mode-chosen"))
        rec = self.run_script()
        self.assertNotIn("fresh root", rec.text())
        self.assertIn("rec-mode 1 0 0 0 0 0 0 0", cfg(self.root, "show"))


if __name__ == "__main__":
    unittest.main()
