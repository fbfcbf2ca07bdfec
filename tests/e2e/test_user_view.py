"""What a user of a running recorder meets: the disk tool looking at a root
while it records (nothing it looks at changes, the files being written grow
on and are completed to their end), the live pictures of the run command
(the clock in the picture runs), and what the tools say when something is
missing."""

import os
import re
import signal
import subprocess
import tempfile
import unittest

from kivtest import RecorderCase, board, prog, wait_until
from test_record import RecordCase, run


class LookingWhileRecordingTest(RecordCase):
    SCALE = 1

    def video_samples(self, path):
        return int(re.search(r"video: .*samples=(\d+)", run(prog("kiftool"), "list", path)).group(1))

    def test_list_and_index_leave_the_files_being_written_alone(self):
        self.boot(supervised=True)
        self.set_modes([2])
        wait_until("channel 0 writing", lambda: self.writing((0,)))
        s = self.open_slot(0)[0]
        path = self.path_of(s)
        companions = [path + "00", path + "01"]
        self.assertTrue(os.path.exists(companions[0]))
        with open(self.root.path("/proc/mounts")) as f:
            mounts = f.read()

        env = self.root.env()
        listing = subprocess.run([prog("hdtool"), "list"], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(listing.returncode, 0, listing.stdout + listing.stderr)
        self.assertRegex(listing.stdout, r"\n  partition 2 /mnt/sda2: good, \d+ MB used, [\d.]+ GB free, mounted\n")
        self.assertNotIn("get_dev_power_state", listing.stdout)
        self.assertNotIn("cap = ", listing.stdout)
        index = subprocess.run([prog("hdtool"), "index"], env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(index.returncode, 0, index.stdout + index.stderr)
        self.assertRegex(index.stdout, r"\n  id %d +ch 0  normal +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d +[\d.]+ [KM]B +%s  "
                                       r"being written\n" % (s["slot"], "/mnt/sda2/" + os.path.basename(path)))
        at_look = self.video_samples(path)
        # Repairing a file of a running root is refused.
        r = subprocess.run([prog("kiftool"), "repair", path], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("lies in %s, in use by kiv_supervisor (pid %d)" % (self.root.dir, self.rec.p.pid), r.stderr)

        # Nothing was changed: the mounts, the open-file note, the slot, the
        # companion index files.
        with open(self.root.path("/proc/mounts")) as f:
            self.assertEqual(f.read(), mounts)
        self.assertEqual(self.disk_log().open_flag(0, 0), 1)
        self.assertEqual(self.open_slot(0)[0]["slot"], s["slot"])
        self.assertTrue(os.path.exists(companions[0]))
        self.assertNotIn("rebuild recording file", listing.stdout + index.stdout)

        # The file grows on, readable as it grows; after a power cut (the
        # supervisor and everything it started) the next start completes it
        # to its end.
        grown = wait_until("two more seconds of video", lambda: (lambda n: n if n > at_look + 50 else None)(
            self.video_samples(path)))
        self.rec.stop(signal.SIGKILL)
        rec = self.start(tools=True, KIV_TIME_SCALE=self.SCALE, TZ="UTC",
                         KIV_PLAYED_MODULES=",".join(map(str, self.PLAYED)))
        rec.wait_for("record init ret = 0", timeout=90)
        self.assertIn("**** rebuild recording file[0][0]", rec.text())
        samples, kv = self.decodes(path)
        self.assertEqual(int(kv["nb_read_frames"]), samples)
        self.assertGreaterEqual(samples, grown)


class LivePictureTest(RecordCase):
    SCALE = 1
    CLOCK = (96, 18, 128, 152)  # w, h, x, y: the clock's block of a CIF picture

    def clock_blocks(self, h264, frames):
        """The clock's block of the given frames of a stream, as grey bytes."""
        w, h, x, y = self.CLOCK
        select = "+".join("eq(n\\,%d)" % n for n in frames)
        r = subprocess.run(["ffmpeg", "-v", "error", "-i", h264, "-vf", "select=%s,crop=%d:%d:%d:%d" % (select, w, h, x, y),
                            "-vsync", "0", "-f", "rawvideo", "-pix_fmt", "gray", "-"], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout), w * h * len(frames))
        return [r.stdout[i * w * h:(i + 1) * w * h] for i in range(len(frames))]

    def test_live_pictures_show_the_clock_running(self):
        # The run command's pictures: encoded as they are drawn.
        self.boot(KIV_ENC_LIVE=1)
        self.set_modes([2])
        wait_until("a recording", lambda: self.open_slot(0))
        path = self.path_of(self.open_slot(0)[0])
        tmp = tempfile.mkdtemp(prefix="kv.l.", dir="/tmp")
        self.addCleanup(subprocess.run, ["rm", "-rf", tmp])
        h264 = os.path.join(tmp, "v.h264")

        def enough():
            out = run(prog("kiftool"), "video", path, h264)
            return int(re.search(r"video: (\d+) frames", out).group(1)) > 60
        wait_until("61 frames", enough)
        # 2.4 s apart: a replayed loop (60 frames) would show the same picture.
        first, later = self.clock_blocks(h264, [0, 60])
        self.assertTrue(first != later, "the clock stands still")


class ToolMessagesTest(RecorderCase):
    def tool(self, *argv, **env):
        e = self.root.env(**env)
        if env.get("KIV_ROOT") is None:
            e.pop("KIV_ROOT", None)
        return subprocess.run([prog(argv[0])] + [str(a) for a in argv[1:]], env=e, capture_output=True, text=True,
                              timeout=60)

    def test_tools_say_what_is_missing(self):
        # Help needs no root, and explains the commands.
        r = self.tool("hdtool", "--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"\n  index +rec\.log and disk\.log")
        self.assertRegex(r.stdout, r"\n  delete +as repair, then deletes the oldest recordings")
        # No tools server in the root: one line that says so.
        r = self.tool("hdtool", "list", KIV_ROOT=self.root.dir)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn("hdtool: no tools server runs in %s" % self.root.dir, r.stderr)
        # A recording that is not there is named as missing.
        missing = self.root.path("/mnt/sda2/0020990101000000.kif")
        r = self.tool("kiftool", "list", missing)
        self.assertEqual((r.returncode, r.stderr), (1, "kiftool: %s: No such file or directory\n" % missing))
        # Board control names a disk it does not have.
        rec = self.start(KIV_PLAYED_MODULES=9)
        rec.wait_for("kiv-pid : main_thr_proc=")
        for cmd in ("disk-unplug", "disk-plug"):
            rc, out = board(self.root, cmd, "sdz")
            self.assertNotEqual(rc, 0)
            self.assertIn("no such disk: sdz", out)
        rc, out = board(self.root, "disk-fault", "sdz", "fail")
        self.assertIn("no such disk: sdz", out)
        # Help names every command, the tool's own screenshot among the board's.
        rc, out = board(self.root, "help")
        self.assertEqual(rc, 0, out)
        names = [line.split()[0] for line in out.splitlines()[1:]]
        self.assertEqual(names, sorted(names))
        for name in ("alarm-in", "camera", "disk-unplug", "screenshot", "screen-sync", "wdt"):
            self.assertIn(name, names)
        self.assertIn("  screenshot [--cursor] FILE - the monitor as a PNG", out)
        # What clear does beyond the disk: a damaged partition is repaired too;
        # what each partition fault leads to, the index partition's above all.
        self.assertIn("clear ends every fault of the disk, its damaged partitions repaired too", out)
        self.assertIn("fs-error N: errors in partition N's file system, which the check at the next start repairs; "
                      "fs-corrupt N: its superblock destroyed, past the check's repair (partition 1 holds the record "
                      "index: the next start asks whether to rebuild it);", out)
        for name in ("cursor", "osd"):
            self.assertIn(name, names)

    def test_tools_say_what_there_is_in_plain_words(self):
        # Without a board, help still names the tool's own command.
        r = self.tool("kiv_board", "help", KIV_ROOT=self.root.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("  screenshot [--cursor] FILE - the monitor as a PNG", r.stdout)
        self.assertIn("listed while its recorder runs", r.stdout)
        # A root without disks: said in two words, nothing else.
        self.start_tools(KIV_DISKS="none")
        rec = self.start(tools=False, KIV_DISKS="none", KIV_PLAYED_MODULES=9)
        rec.wait_for("kiv-pid : main_thr_proc=")
        for cmd in ("list", "index"):
            r = self.tool("hdtool", cmd, KIV_ROOT=self.root.dir)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "no disks\n", ""), cmd)


if __name__ == "__main__":
    unittest.main()
