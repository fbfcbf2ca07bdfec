"""Power cuts at the moments where the record index and the recordings are
changed together: at a file change (the old recording's slot finished, the
new one's made, the writer not yet done closing the old file) and at each
step of a format. The board cuts the power at the chosen moment
(power-cut-at); after the restart the footage check holds the index to the
files, and recording goes on."""

import os
import struct
import unittest

import footage
from kivtest import board, wait_until
from test_record import FINISHED, HD_FORMAT, RecordCase, START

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


if __name__ == "__main__":
    unittest.main()
