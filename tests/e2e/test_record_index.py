"""The disk layer and the record index on a running board: hdtool (the
project's disk and index tool) partitions, formats, checks and indexes the
simulated disks through the root's tools server; the test reads the images
with sfdisk and rec.log and disk.log with its own reader, and checks the
repaired recordings with kiftool, ffprobe and sox."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from kivtest import RecorderCase, board, prog
from test_disks import sfdisk_dump
from test_tools import ToolsClient

HEAD = struct.Struct("<6sHIIIIIIII")   # rec.log header, 40 bytes
SLOT = struct.Struct("<IIIIBBBBI")     # rec.log slot, 24 of its 64 bytes
DISK_LOG_SIZE = 1360
T0 = 1700000000                        # 2023-11-14 22:13:20 UTC
FRAMES = 75                            # 3 s at 25 a second


def run(*argv, env=None):
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=120, env=env)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (argv[0], r.returncode, r.stdout, r.stderr))
    return r.stdout


def rec_name(channel, t):
    return "%02d%s.kif" % (channel, time.strftime("%Y%m%d%H%M%S", time.gmtime(t)))


class RecLog:
    """rec.log read and written field by field."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = bytearray(f.read())

    def head(self):
        keys = ("magic", "version", "wrapped", "next_id", "first_start", "newest_start", "first_set", "file_cnt",
                "first_id", "newest_id")
        return dict(zip(keys, HEAD.unpack_from(self.data.ljust(40, b"\0"), 0)))

    def slot(self, i):
        keys = ("id", "size", "start", "end", "channel", "type", "flags", "location", "name_time")
        off = 64 + 64 * i
        raw = bytes(self.data[off:off + 24]).ljust(24, b"\0")
        return dict(zip(keys, SLOT.unpack(raw)))

    def put_slot(self, i, **f):
        off = 64 + 64 * i
        if len(self.data) < off + 24:
            self.data.extend(b"\0" * (off + 24 - len(self.data)))
        SLOT.pack_into(self.data, off, f["id"], f.get("size", 0), f["start"], f.get("end", f["start"]), f["channel"],
                       f.get("type", 0), f["flags"], f["location"], f.get("name_time", f["start"]))

    def save(self):
        with open(self.path, "wb") as f:
            f.write(self.data)


class DiskLog:
    """disk.log (1360 bytes) read and written field by field."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = bytearray(f.read())
        assert len(self.data) == DISK_LOG_SIZE, len(self.data)

    def text(self, off, size):
        return bytes(self.data[off:off + size]).split(b"\0", 1)[0].decode()

    def open_flag(self, ch, t):
        return struct.unpack_from("<I", self.data, 236 + 4 * (ch * 5 + t))[0]

    def slot_copy(self, ch, t):
        return SLOT.unpack_from(self.data, 396 + 24 * (ch * 5 + t))

    def set_open(self, ch, t, slot):
        struct.pack_into("<I", self.data, 236 + 4 * (ch * 5 + t), 1)
        SLOT.pack_into(self.data, 396 + 24 * (ch * 5 + t), *slot)

    def save(self):
        with open(self.path, "wb") as f:
            f.write(self.data)


class IndexCase(RecorderCase):
    DISKS = "sata:20G:scale=1000"

    def setUp(self):
        super().setUp()
        self.start_tools(KIV_DISKS=self.DISKS)

    def start_board(self):
        """The recorder, for its board control (disk faults). Its record
        manager is left out: it would check and use the same disks as
        hdtool, and take the injected faults first."""
        rec = self.start(tools=False, KIV_DISKS=self.DISKS, KIV_PLAYED_MODULES=9)
        rec.wait_for("kiv-pid : main_thr_proc=")

    def hdtool(self, *args, ok=True):
        env = self.root.env(KIV_DISKS=self.DISKS, TZ="UTC", ASAN_OPTIONS="detect_leaks=1")
        r = subprocess.run([prog("hdtool")] + [str(a) for a in args], env=env, capture_output=True, text=True,
                           timeout=120)
        if ok and r.returncode != 0:
            raise AssertionError("hdtool %s failed (%d):\n%s%s" % (args, r.returncode, r.stdout, r.stderr))
        return r.stdout

    def part(self, disk, n):
        """The folder that holds the files of partition n (1-4)."""
        return self.root.path("/board/disks/%s/part%d" % (disk, n))

    def disk_table(self, out):
        """{disk: {"valid": v, "parts": [(state, used MB, free MB), ...]}} from
        hdtool's disk lines (the states as the disk layer numbers them)."""
        disks, cur = {}, None
        for line in out.splitlines():
            m = re.match(r"disk (\d+) /dev/sd[a-p]: [^,]+, ", line)
            if m:
                cur = int(m.group(1))
                disks[cur] = {"valid": 0 if "not usable for recording" in line else 1, "parts": []}
                continue
            m = re.match(r"  partition \d /mnt/sd[a-p]\d: (good|damaged|has errors, to be checked), (.+) used, "
                         r"(.+) free", line)
            if m and cur is not None:
                disks[cur]["parts"].append((FS_STATES[m.group(1)], megabytes(m.group(2)), megabytes(m.group(3))))
        return disks


FS_STATES = {"good": 0, "damaged": 0x100, "has errors, to be checked": 0x200}


def megabytes(text):
    """MB of hdtool's "N MB" or "X.Y GB"."""
    n, unit = text.split()
    return int(n) if unit == "MB" else int(float(n) * 1024)


def stamp(t, with_day=True):
    """hdtool's local date and time (the tests' TZ is UTC)."""
    return time.strftime("%Y-%m-%d %H:%M:%S" if with_day else "%H:%M:%S", time.gmtime(t))


class DiskLayerTest(IndexCase):
    DISKS = "sata:20G,sata:20G:blank"

    def test_blank_disk_is_partitioned_formatted_and_valid(self):
        # Looking makes nothing: a root whose board never started has no disks.
        r = subprocess.run([prog("hdtool"), "list"], env=self.root.env(KIV_DISKS=self.DISKS), capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("has no disks yet", r.stderr)
        self.assertFalse(os.path.exists(self.root.path("/board/disks/sda")))
        out = self.hdtool("check")
        self.assertIn("partition 1\ncalc start = 5\tend = 17\nread start = 0\tend = 0\ninvalid partition", out)
        self.assertEqual(self.disk_table(out)[1]["valid"], 0)
        self.assertEqual(self.disk_table(out)[0]["valid"], 1)

        out = self.hdtool("format", 1, "swap")
        self.assertIn("format 10%\nformat 35%\nformat 60%\nformat 85%\nformat 90%\n", out)
        self.assertIn("format = 0", out)
        # Cylinders of 255 x 63 sectors: 5-17, 18-821, 822-1625, 1626-2429.
        cyl = 255 * 63
        want = [((a - 1) * cyl, (b - a + 1) * cyl, "82" if i == 0 else "83")
                for i, (a, b) in enumerate([(5, 17), (18, 821), (822, 1625), (1626, 2429)])]
        self.assertEqual(sfdisk_dump(self.root.path("/board/disks/sdb/disk.img")), want)

        disks = self.disk_table(self.hdtool("list"))
        self.assertEqual(disks[1]["valid"], 1)
        for state, used, free in disks[1]["parts"]:
            self.assertEqual(state, 0)
            self.assertGreater(free, 0)
        self.assertGreater(disks[1]["parts"][1][2], 6000)

        # The new disk's index files: an empty rec.log and its disk.log.
        rl = RecLog(os.path.join(self.part("sdb", 1), "rec.log"))
        self.assertEqual(len(rl.data), 40)
        h = rl.head()
        self.assertEqual((h["magic"], h["version"], h["file_cnt"], h["next_id"]), (b"mirkmi", 1, 0, 0))
        dl = DiskLog(os.path.join(self.part("sdb", 1), "disk.log"))
        self.assertEqual(dl.data[0], 1)  # disk 0 receives the recordings
        self.assertEqual(dl.text(36, 200), "KIVDISK 20G,KV02540BE4-b,01.00A01")
        self.assertEqual(bytes(dl.data[236:]), bytes(DISK_LOG_SIZE - 236))

    def test_check_failures_mark_the_partition(self):
        self.start_board()
        cases = [
            # fault, partition (1-4), state seen by list, by check, printed by check
            ("fs-corrupt", 3, 256, 256, "hd[0]: partition 3 (/mnt/sda3) bad"),
            ("fs-error", 4, 512, 0, "scan_fs ret = 4"),
        ]
        for fault, n, seen, state, printed in cases:
            board(self.root, "disk-fault", "sda", "clear")
            rc, out = board(self.root, "disk-fault", "sda", fault, n)
            self.assertEqual(rc, 0, out)
            # list only looks: the errors stay for the check to find.
            out = self.hdtool("list")
            self.assertNotIn("scan_fs", out)
            self.assertEqual(self.disk_table(out)[0]["parts"][n - 1][0], seen, fault)
            out = self.hdtool("check")
            self.assertIn(printed, out)
            parts = self.disk_table(out)[0]["parts"]
            self.assertEqual(parts[n - 1][0], state, fault)
            self.assertEqual(parts[0][0], 0)
        # A damaged recording partition costs only itself: the disk records
        # on the next one. A damaged index partition takes the disk out.
        board(self.root, "disk-fault", "sda", "clear")
        board(self.root, "disk-fault", "sda", "fs-corrupt", 2)
        out = self.hdtool("repair")
        self.assertIn("hd[0] partition 2 (/mnt/sda2) is damaged: its 0 recordings are left out", out)
        self.assertIn("curr_hd=0, curr_partition=2", out)
        self.assertIn("  partition 2 /mnt/sda2 is damaged: its recordings cannot be read (the others are)", out)
        board(self.root, "disk-fault", "sda", "clear")
        board(self.root, "disk-fault", "sda", "fs-corrupt", 1)
        out = self.hdtool("repair")
        self.assertIn("-2-file system is error!, hd_id=0", out)
        self.assertIn("hd[1] is not valid", out)
        self.assertIn("disk 0 /dev/sda: not a usable recording disk: its index partition is damaged", out)

    def test_a_look_shows_the_disks_that_answer_and_names_the_one_that_does_not(self):
        self.start_board()
        self.hdtool("format", 1)
        self.hdtool("repair")
        # One finished recording on each disk's first recording partition.
        for disk, ch in (("sda", 1), ("sdb", 2)):
            with open(os.path.join(self.part(disk, 2), rec_name(ch, T0)), "wb") as f:
                f.write(b"r" * 5000)
            rl = RecLog(os.path.join(self.part(disk, 1), "rec.log"))
            rl.put_slot(0, id=0, size=5000, start=T0, end=T0 + 60, channel=ch, flags=0x11,
                        location=0x01 if disk == "sda" else 0x11)
            rl.save()
        for failed, n, shown, ch in (("sdb", 1, 0, 1), ("sda", 0, 1, 2)):
            board(self.root, "disk-fault", "sda", "clear")
            board(self.root, "disk-fault", "sdb", "clear")
            self.assertEqual(board(self.root, "disk-fault", failed, "fail")[0], 0)
            out = self.hdtool("index")
            self.assertNotIn("the disks cannot be read", out)
            self.assertIn("disk %d /dev/%s: does not answer (error -105): failed or pulled" % (n, failed), out)
            self.assertRegex(out, r"\n  id 0 +ch %d  normal .* /mnt/sd.2/%s  finished\n" % (ch, rec_name(ch, T0)))
            self.assertIn("1 recording in all", out)
            out = self.hdtool("list")
            self.assertIn("disk %d /dev/%s: does not answer" % (n, failed), out)
            self.assertIn("disk %d /dev/sd%s: " % (shown, "ab"[shown]), out)

    def test_disk_tools_refuse_devices_outside_the_sandbox(self):
        fd, outside = tempfile.mkstemp(prefix="kv.outside.", dir="/tmp")
        os.write(fd, b"k" * 4096)
        os.close(fd)
        self.addCleanup(os.remove, outside)
        c = ToolsClient(self.root, n=3)
        self.addCleanup(c.close)
        for cmd in ("/bin/mke2fs %s -j" % outside, "/bin/e2fsck -y %s" % outside, "/bin/hdparm -y %s" % outside,
                    "/bin/mkswap %s" % outside, "/bin/tune2fs -c 5 /dev/../..%s" % outside,
                    "/bin/dumpe2fs -h /etc/passwd", "/bin/hdparm -g /dev/nvme0n1", "/bin/mke2fs -j /dev/sda1/../sdb"):
            result, _, text = c.exec(cmd)
            self.assertNotEqual(result, 0, cmd + ": " + text)
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"k" * 4096)


class RecordIndexTest(IndexCase):
    def test_power_loss_is_repaired_at_the_next_start(self):
        # First start on the disk: both index files are made.
        out = self.hdtool("repair")
        self.assertIn("--- first use this hd---", out)
        self.assertIn("curr_hd=0, curr_partition=1", out)

        # A recording of channel 2 on partition 1 (folder part2) was being
        # written when the power went: real H.264 and IMA ADPCM, its last
        # chunk cut, its companion index files beside it.
        tmp = tempfile.mkdtemp(prefix="kv.rec.", dir="/tmp")
        self.addCleanup(shutil.rmtree, tmp, True)
        h264, wav = os.path.join(tmp, "in.h264"), os.path.join(tmp, "in.wav")
        run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=352x288:rate=25:duration=3", "-c:v",
            "libx264", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-bsf:v", "h264_mp4toannexb", "-f", "h264", h264)
        run("sox", "-n", "-r", "8000", "-c", "1", "-e", "ima-adpcm", wav, "synth", "2.9", "sine", "440")
        kif = os.path.join(self.part("sda", 2), rec_name(2, T0))
        run(prog("kiftool"), "pack", kif, "--video", h264, "--audio", wav, "--channel", 2, "--start", T0, "--open")
        os.truncate(kif, os.path.getsize(kif) - 10)

        rl = RecLog(os.path.join(self.part("sda", 1), "rec.log"))
        rl.put_slot(0, id=0, start=T0, channel=2, type=0x20, flags=0x01, location=0x01)
        rl.save()
        dl = DiskLog(os.path.join(self.part("sda", 1), "disk.log"))
        self.assertEqual(dl.data[0:2], b"\0\0")
        dl.set_open(2, 0, (0, 0, T0, T0, 2, 0x20, 0x01, 0x01, T0))
        dl.save()

        out = self.hdtool("repair")
        self.assertIn("***send REC_HD_ALARM_DISK_SCAN***", out)
        self.assertIn("**** rebuild recording file[2][0] : /mnt/sda2/%s*****" % rec_name(2, T0), out)
        self.assertRegex(out, r"\n  id 0 +ch 2  normal +%s - %s +\S+ \S+ +/mnt/sda2/%s  finished\n"
                         % (stamp(T0), stamp(T0 + (FRAMES - 1) // 25, False), rec_name(2, T0)))

        slot = RecLog(rl.path).slot(0)
        self.assertEqual(slot["flags"], 0x11)
        self.assertEqual(slot["end"], T0 + (FRAMES - 1) // 25)
        self.assertEqual(slot["size"], os.path.getsize(kif))
        self.assertEqual((slot["channel"], slot["type"], slot["location"], slot["name_time"]), (2, 0x20, 1, T0))
        self.assertEqual(RecLog(rl.path).head()["file_cnt"], 1)
        dl = DiskLog(dl.path)
        self.assertEqual(dl.open_flag(2, 0), 0)
        self.assertEqual(dl.slot_copy(2, 0), (0,) * 9)
        self.assertFalse(os.path.exists(kif + "00") or os.path.exists(kif + "01"))

        # The repaired recording plays: one frame fewer, every audio block.
        listing = run(prog("kiftool"), "list", kif)
        self.assertRegex(listing, r"video: .*samples=%d" % (FRAMES - 1))
        out_h264, out_wav = os.path.join(tmp, "r.h264"), os.path.join(tmp, "r.wav")
        run(prog("kiftool"), "video", kif, out_h264)
        run(prog("kiftool"), "audio", kif, out_wav)
        probe = run("ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames", "-of",
                    "csv=p=0", out_h264)
        self.assertEqual(int(probe.strip()), FRAMES - 1)
        self.assertGreater(int(run("sox", "--i", "-s", out_wav).strip()), 0)

    def test_oldest_recordings_make_room(self):
        self.hdtool("repair")
        # Ten finished recordings of 580 KiB on partition 1: at the disk's
        # usage scale of 1000 they leave less than a tenth of its 6224 MB
        # free, the room a partition of that size keeps.
        rl = RecLog(os.path.join(self.part("sda", 1), "rec.log"))
        for i in range(10):
            t = T0 + 60 * i
            with open(os.path.join(self.part("sda", 2), rec_name(i % 8, t)), "wb") as f:
                f.write(b"r" * 580 * 1024)
            rl.put_slot(i, id=i, size=580 * 1024, start=t, end=t + 60, channel=i % 8, flags=0x11, location=0x01)
        rl.save()

        out = self.hdtool("repair")
        _, used, before = self.disk_table(out)[0]["parts"][1]
        room = (used + before) // 10
        self.assertLess(before, room)
        # The newest recording's partition is full: recording moves on.
        self.assertIn("xxxxx curr_hd = 0, curr_partition = 2", out)
        self.assertIn("disk 0 /dev/sda: 10 recordings;", out)
        self.assertEqual(len(re.findall(r"^  id \d+ .* /mnt/sda2/\S+  finished$", out, re.M)), 10)

        out = self.hdtool("delete")
        self.assertIn("rec_del = 0", out)
        self.assertIn("break cover hd, unused size=", out)
        deleted = re.findall(r"del file : name=/mnt/sda2/(\S+), size = 593920", out)
        n = len(deleted)
        self.assertGreater(n, 0)
        self.assertEqual(deleted, [rec_name(i % 8, T0 + 60 * i) for i in range(n)])  # the oldest first
        self.assertGreaterEqual(self.disk_table(out)[0]["parts"][1][2], room)
        rl = RecLog(rl.path)
        self.assertEqual(rl.head()["file_cnt"], 10 - n)
        for i in range(10):
            s = rl.slot(i)
            exists = os.path.exists(os.path.join(self.part("sda", 2), rec_name(i % 8, T0 + 60 * i)))
            if i < n:
                # Flags, size and times cleared; id, channel, location and name time kept.
                self.assertEqual((s["flags"], s["size"], s["start"], s["end"]), (0, 0, 0, 0))
                self.assertEqual((s["id"], s["channel"], s["location"], s["name_time"]), (i, i % 8, 1, T0 + 60 * i))
                self.assertFalse(exists)
            else:
                self.assertEqual(s["flags"], 0x11)
                self.assertTrue(exists)


if __name__ == "__main__":
    unittest.main()
