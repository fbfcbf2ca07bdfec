"""Power cuts at the moments where the record index and the recordings are
changed together: at a file change (the old recording's slot finished, the
new one's made, the writer not yet done closing the old file) and at each
step of a format. The board cuts the power at the chosen moment
(power-cut-at); after the restart the footage check holds the index to the
files, and recording goes on."""

import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest

import footage
from kivtest import board, prog, wait_until
from test_record import FINISHED, HD_FORMAT, VALID, RecordCase, START, rec_name, run

HD_INIT = 0x9002C
HD_STANDBY = 0x90011
FORMAT_FAILED = 0x9000A  # REC_ERROR_FORMAT

POWER_OFF = 91  # the recorder's exit status when the board's power goes


class CutCase(RecordCase):
    SCALE = 20  # one-minute files last 3 s

    def cut(self, *moment):
        """Arms the power cut; the recorder must end by it."""
        rc, out = board(self.root, "power-cut-at", *moment)
        self.assertEqual(rc, 0, out)
        return out

    def power_gone(self, why):
        self.assertEqual(self.rec.p.wait(90), POWER_OFF)
        self.assertIn("board: %s, power off" % why, self.rec.text())

    def records_again(self, channels, after):
        """Each channel writes a recording newer than slot id `after`."""
        def writing():
            open_now = [s for c in channels for s in self.open_slot(c) if s["slot"] > after]
            return len(open_now) == len(channels) and self.writing(channels)
        wait_until("channels %s recording again" % (channels,), writing, timeout=60)


class FileChangeCutTest(CutCase):

    def test_cut_at_a_file_change(self):
        self.record_two_channels()
        closed = footage.closed_recordings(self.root)
        self.assertTrue(closed)
        # disk.log changes next when a file change has finished the old
        # recording's slot and made the new one's: the power goes there,
        # before the writer has closed the old file.
        self.cut("sync", "disk.log")
        self.power_gone("power cut at sync disk.log")
        cut_short = [s for s in self.slots() if s["flags"] & FINISHED and os.path.exists(self.path_of(s) + "00")]
        self.assertEqual(len(cut_short), 1, "one finished recording whose file was never closed")
        cut_short = cut_short[0]

        rec = self.restart()
        footage.check(self.root, closed=closed, time_scale=self.SCALE)
        self.assertIn("%s was not closed, repaired" % os.path.basename(self.path_of(cut_short)), rec.text())
        repaired = self.rec_log().slot(cut_short["slot"])
        self.assertEqual((repaired["start"], repaired["name_time"]), (cut_short["start"], cut_short["name_time"]))
        samples, kv = self.decodes(self.path_of(repaired))
        self.assertEqual(int(kv["nb_read_frames"]), samples)
        # Every channel records again, in manual mode as before the cut.
        self.records_again((0, 1), max(s["slot"] for s in self.slots()))
        footage.check(self.root, closed=closed, time_scale=self.SCALE)


class StandbyCutTest(CutCase):
    DISKS = "sata:20G,sata:20G"

    def test_cut_at_the_whole_system_sync_of_a_standby(self):
        self.record_two_channels()
        self.set_modes([0, 0])
        wait_until("every recording closed", self.closed, timeout=60)
        closed = footage.closed_recordings(self.root)
        # The standby of the disk that does not record syncs everything
        # through the seam too: the power goes there.
        self.cut("sync-all")
        self.m.send(2, 9, HD_STANDBY, START, channel=1)
        self.power_gone("power cut at sync-all")
        self.restart()
        footage.check(self.root, closed=closed, time_scale=self.SCALE)


class FormatCutCase(CutCase):
    """A format cut short by the power as it starts on one partition: the
    partitions made before it are empty, the others (and the index on
    partition 1, made last) as they were."""

    def recordings(self):
        """Channel 0 records two one-minute files and stops; what is closed."""
        self.set_modes([2])
        self.finished(0, len([s for s in self.slots(0) if s["flags"] & FINISHED]) + 2)
        self.set_modes([0])
        # Every recording closed: the index and the files agree.
        footage.check(self.root, time_scale=self.SCALE)
        closed = footage.closed_recordings(self.root)
        self.assertGreaterEqual(len(closed), 2)
        return closed

    def format_cut_at(self, partition):
        """Formats disk 0; the power goes as mke2fs starts on sdaN. The
        console of the restart."""
        self.cut("mkfs", "sda", partition)
        self.m.send(2, 9, HD_FORMAT, START, body=struct.pack("<I", 0))
        self.power_gone("power cut from board control")
        return self.restart().text()

    def steps(self, *partitions):
        self.boot()
        self.set_global(0, 1)
        closed = self.recordings()
        for n in partitions:
            with self.subTest(partition=n):
                console = self.format_cut_at(n)
                if n == 2:
                    # Nothing was erased: the disk comes back as it was.
                    footage.check(self.root, closed=closed, time_scale=self.SCALE)
                    self.assertEqual(footage.closed_recordings(self.root), closed)
                else:
                    # The recordings' partition (2) was made afresh, the
                    # index (partition 1, made last) not: the recordings it
                    # lists are gone, and the disk comes back blank.
                    footage.check(self.root, time_scale=self.SCALE)
                    self.assertIn("rec.log of hd[0]: %d recordings gone, 0 repaired" % len(closed), console)
                    self.assertEqual(self.slots(), [])
                # The disk records again, and a whole format goes through.
                newest = max([s["slot"] for s in self.slots(flags=0xff)] + [-1])
                self.set_modes([2])
                self.records_again((0,), newest)
                closed = self.recordings()

    def test_format(self):
        self.steps(*self.PARTITIONS)


class FormatCutEarlyTest(FormatCutCase):
    PARTITIONS = (2, 3)  # before anything is erased; the recordings' partition erased


class FormatCutLateTest(FormatCutCase):
    PARTITIONS = (4, 1)  # partitions 2-3 erased; 2-4 erased, the index not yet


class StoppedCase(CutCase):
    """Recordings made and closed, then the recorder stopped by the board's
    power-off: the disk is changed by hand before the next start."""

    def record_and_stop(self, per_channel):
        self.boot()
        self.set_global(0, 1)
        self.set_modes([2, 2])
        for ch in (0, 1):
            self.finished(ch, per_channel)
        self.set_modes([0, 0])
        wait_until("every recording closed", self.closed, timeout=60)
        footage.check(self.root, time_scale=self.SCALE)
        rc, out = board(self.root, "poweroff")
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.rec.p.wait(60), POWER_OFF)

    def video_samples(self, path):
        return int(re.search(r"video: rate=(\d+) scale=(\d+) .*samples=(\d+)", run(prog("kiftool"), "list", path))
                   .group(3))


class FileInNoSlotTest(StoppedCase):
    """A deletion cut short between the freeing of a slot and the removal of
    its file, made by hand: slots cleared as a deletion clears them, their
    files left on the disk."""

    def test_files_whose_slots_were_cleared_are_taken_back_or_removed_at_the_next_start(self):
        self.record_and_stop(2)
        closed = footage.closed_recordings(self.root)
        finished = [s for s in self.slots() if s["flags"] & FINISHED]
        self.assertGreaterEqual(len(finished), 4)
        cleared = finished[:3]
        rl = self.rec_log()
        for s in cleared:
            rl.put_slot(s["slot"], id=s["id"], start=0, end=0, channel=s["channel"], type=s["type"], flags=0,
                        location=s["location"], name_time=s["name_time"])
        rl.save()
        # The third one is no whole recording any more.
        broken = self.path_of(cleared[2])
        with open(broken, "wb") as f:
            f.write(os.urandom(4096))
        del closed[broken]

        rec = self.restart()
        # Within 60 s of the start the index and the disk agree: every file in
        # a slot, the closed recordings byte for byte.
        footage.check(self.root, closed=closed, timeout=60, time_scale=self.SCALE)
        for s in cleared[:2]:
            path = self.path_of(s)
            rec.wait_for("%s was in no slot: taken back in slot" % os.path.basename(path))
            back = [b for b in self.slots() if self.path_of(b) == path]
            self.assertEqual(len(back), 1, path)
            self.assertEqual((back[0]["flags"], back[0]["start"], back[0]["size"]),
                             (VALID | FINISHED, s["name_time"], os.path.getsize(path)))
        rec.wait_for("%s is in no slot and not a whole recording: removed" % os.path.basename(broken))
        self.assertFalse(os.path.exists(broken))
        rec.wait_for("rec.log of hd[0]: 2 recordings in no slot taken back, 1 removed")
        # The recordings taken back are searched and deleted as the others.
        self.assertEqual(len(self.slots()), len(finished) - 1)


class CutShortTest(StoppedCase):
    """Closed recordings whose disk lost their tails while the recorder was
    stopped."""

    def test_recordings_cut_short_keep_what_is_there(self):
        self.record_and_stop(3)
        finished = [s for s in self.slots() if s["flags"] & FINISHED]
        self.assertGreaterEqual(len(finished), 6)
        # Two cut to half; one cut to half whose slot a deletion had freed;
        # one cut inside its first frame.
        halves, in_no_slot, no_picture = finished[:2], finished[2], finished[3]
        named = {}
        for s in halves + [in_no_slot]:
            path = self.path_of(s)
            named[path] = self.video_samples(path)
            os.truncate(path, os.path.getsize(path) // 2)
        os.truncate(self.path_of(no_picture), 2056 + 20)
        rl = self.rec_log()
        rl.put_slot(in_no_slot["slot"], id=in_no_slot["id"], start=0, end=0, channel=in_no_slot["channel"],
                    type=in_no_slot["type"], flags=0, location=in_no_slot["location"],
                    name_time=in_no_slot["name_time"])
        rl.save()
        whole = footage.closed_recordings(self.root)  # the recordings not touched

        rec = self.restart()
        # Within 60 s of the start the index and the disk agree, the others
        # byte for byte as they were.
        footage.check(self.root, closed=whole, timeout=60, time_scale=self.SCALE)
        rec.wait_for("%s was in no slot: taken back in slot" % os.path.basename(self.path_of(in_no_slot)))
        for path, before in sorted(named.items()):
            with self.subTest(recording=os.path.basename(path)):
                rec.wait_for("%s ended early: cut to its" % os.path.basename(path))
                slot = [s for s in self.slots() if self.path_of(s) == path]
                self.assertEqual(len(slot), 1)
                slot = slot[0]
                self.assertEqual(slot["flags"], VALID | FINISHED)
                self.assertEqual(slot["size"], os.path.getsize(path))
                # What is there plays and copies to its end, and the slot
                # ends where its video does.
                samples, kv = self.decodes(path)
                self.assertGreater(samples, 0)
                self.assertLess(samples, before)
                self.assertEqual(int(kv["nb_read_frames"]), samples)
                rate = int(re.search(r"video: rate=(\d+)", run(prog("kiftool"), "list", path)).group(1))
                self.assertEqual(slot["end"], slot["start"] + samples // rate)
        # No picture left: the file and its slot go.
        gone = self.path_of(no_picture)
        rec.wait_for("%s holds no readable picture: removed" % os.path.basename(gone))
        self.assertFalse(os.path.exists(gone))
        self.assertEqual([s for s in self.slots() if s["slot"] == no_picture["slot"]], [])
        self.set_modes([2, 2])
        self.records_again((0, 1), -1)


class LinkOnPartitionTest(StoppedCase):
    """Names on the disk that lead outside it: a link named as a recording,
    a companion index file that is a link, a hard link to a file outside,
    rec.log replaced by a link. The start never follows them: what they
    lead to keeps its bytes, the names are removed, and recording goes on."""

    def outside(self, name):
        """A 4096-byte file outside the root, its info block not zero."""
        path = os.path.join(self.away, name)
        with open(path, "wb") as f:
            f.write(b"KIFF" + struct.pack("<I", 28) + os.urandom(4088))
        return path

    def test_names_that_lead_outside_the_disk_are_never_followed(self):
        self.away = tempfile.mkdtemp(prefix="kv.out.", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.away, True)
        self.record_and_stop(1)
        closed = footage.closed_recordings(self.root)
        recording = sorted(closed)[0]
        part2 = self.part(2)
        starts = [
            # The start's check of the recordings (rec.log believed).
            {os.path.join(part2, "0320231114221620.kif"): ("symlink", self.outside("a")),
             recording + "00": ("symlink", self.outside("b")),
             os.path.join(part2, "0420231114221620.kif"): ("hardlink", self.outside("c"))},
            # The rebuild of rec.log from the recordings (rec.log a link).
            {os.path.join(self.part(1), "rec.log"): ("symlink", self.outside("d")),
             os.path.join(part2, "0520231114221620.kif"): ("symlink", self.outside("e"))},
        ]
        for made in starts:
            with self.subTest(names=sorted(os.path.basename(n) for n in made)):
                before = {}
                for name, (kind, target) in made.items():
                    if os.path.lexists(name):
                        os.remove(name)
                    (os.symlink if kind == "symlink" else os.link)(target, name)
                    before[target] = footage.digest(target)
                rec = self.restart()
                rec.wait_for("record init ret")
                for name, (kind, target) in made.items():
                    self.assertEqual(footage.digest(target), before[target], "%s was written through %s" %
                                     (target, name))
                    if name.endswith("rec.log"):  # made afresh, as a file of its own
                        self.assertFalse(os.path.islink(name))
                        self.assertEqual(os.stat(name).st_nlink, 1)
                    else:
                        self.assertFalse(os.path.lexists(name), "%s was left" % name)
                    self.assertIn("%s is not a " % os.path.basename(name), rec.text())
                footage.check(self.root, closed=closed, timeout=60, time_scale=self.SCALE)
                self.set_modes([2, 2])
                # (Every slot was closed before: an open one is a new recording.)
                self.records_again((0, 1), -1)
                self.set_modes([0, 0])
                wait_until("every recording closed", self.closed, timeout=60)
                closed = footage.closed_recordings(self.root)
                rc, out = board(self.root, "poweroff")
                self.assertEqual(rc, 0, out)
                self.assertEqual(self.rec.p.wait(60), POWER_OFF)


class RemakeCutShortTest(CutCase):
    """Initialising a disk with two damaged recording partitions, the second
    of which cannot be made again (another holds it mounted)."""
    DISKS = "sata:20G"

    def test_a_partition_made_again_leaves_the_index_though_the_next_cannot_be_made(self):
        self.boot()
        self.record_and_close()
        on_sda2 = [s for s in self.slots() if s["location"] & 15 == 1]
        self.assertGreaterEqual(len(on_sda2), 2)
        for n in (2, 3):
            self.assertEqual(board(self.root, "disk-fault", "sda", "fs-corrupt", n)[0], 0)
        self.rec.stop(signal.SIGKILL)
        rec = self.restart()
        rec.wait_for("hd[0]: partition 3 (/mnt/sda3) is damaged and left out")
        # Someone holds sda3 mounted: mke2fs refuses it.
        os.makedirs(self.root.path("/mnt/hold"), exist_ok=True)
        with open(self.root.path("/proc/mounts"), "a") as f:
            f.write("/dev/sda3 /mnt/hold ext3 rw 0 0\n")

        self.assertEqual(self.ask(HD_INIT, START, timeout=120)["ret"], FORMAT_FAILED)
        rec.wait_for("hd[0]: partition 3 cannot be made again")
        # sda2 was made again before: its recordings left rec.log at once.
        freed = "hd[0] partition 2 made again: %d recordings of it freed in rec.log" % len(on_sda2)
        self.assertTrue(freed in rec.text(), "no line: " + freed)
        self.assertEqual([s for s in self.slots() if s["location"] & 15 == 1], [])
        self.assertEqual([n for n in os.listdir(self.part(2)) if n.endswith(".kif")], [])
        footage.check(self.root, time_scale=self.SCALE)


if __name__ == "__main__":
    unittest.main()
