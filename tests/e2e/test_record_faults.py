"""Footage kept whatever else fails, in the running recorder: a recording
the disk will not let go keeps its slot through a deletion run; a finished
slot whose size is 0 (a close that failed, a size that could not be read) is
held to its file, never taken for an empty one; a recording whose head was
overwritten is read and, at a rebuild of rec.log, repaired from its samples;
a rebuild of rec.log that the disk does not keep is not called rebuilt; a
setting whose store failed is in the event log; and after a disk is pulled
the disk tool names the disks as the recorder does."""

import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

import footage
from kivtest import Modules, board, prog, wait_until
from test_record import (ALARM_RECORD, AUTO_RECORD, CHN_PARAM, DISK_ERROR, FINISHED, REPLY, SEARCH, SET, START, STOP,
                         VALID, RecordCase, log_events, rec_name, run)
from test_record_search import HEAD as SEARCH_HEAD, SLOT as SEARCH_SLOT, search_req

LOG_EVENT = 0x70007
CONFIG_STORE_FAILED = 0x10028
HD_STANDBY = 0x90011


def set_immutable(paths, on):
    """chattr +i / -i: the file system then refuses to remove the files
    (EPERM), as one the kernel made read-only would. False when it cannot
    be done here."""
    r = subprocess.run(["chattr", "+i" if on else "-i"] + list(paths), capture_output=True, text=True)
    return r.returncode == 0


class FaultCase(RecordCase):
    SCALE = 20  # one-minute files last 3 s

    def search(self, page=57, new=1):
        """A new record search of every recording of every channel: the
        slots listed (id, size, start, channel, name time)."""
        self.seq += 1
        seq = (3 << 16) | self.seq
        self.m.send(2, 9, SEARCH, START, seq=seq, body=search_req(page, new))
        r = self.m.take(to=2, tag=SEARCH, op=REPLY, seq=seq, timeout=30)
        if r["ret"] != 0:
            return []
        n = SEARCH_HEAD.unpack_from(r["body"])[4]
        rows = [SEARCH_SLOT.unpack_from(r["body"], 44 + 24 * i) for i in range(n)]
        return [(row[0], row[1], row[2], row[4], row[8]) for row in rows]

    def video_frames(self, path):
        """(samples kiftool lists, frames kiftool video writes, frames
        ffprobe decodes from them) of a recording."""
        samples = int(re.search(r"video: .*samples=(\d+)", run(prog("kiftool"), "list", path)).group(1))
        tmp = tempfile.mkdtemp(prefix="kv.x.", dir="/tmp")
        try:
            h264 = os.path.join(tmp, "v.h264")
            written = int(re.search(r"video: (\d+) frames", run(prog("kiftool"), "video", path, h264)).group(1))
            probe = run("ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames", "-of",
                        "default=nw=1:nk=1", h264)
            return samples, written, int(probe.split()[0])
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class RemovalFailsTest(FaultCase):
    """The oldest recordings made immutable (chattr +i: unlink answers
    EPERM, as on a file system the kernel remounted read-only or one that
    answers EIO), then the disk fills: each deletion run names them, tells
    the failure once, keeps their slots and goes on with the next
    recordings."""
    # Partitions of about 5950 MB, each keeping a tenth free; every byte
    # written counts 2000 times: each partition takes less than 3 MB.
    DISKS = "sata:18G:scale=2000"
    PLAYED = (2, 7)

    def test_recordings_whose_removal_fails_keep_their_slots(self):
        self.boot()
        self.set_global(0, 1)
        self.set_modes([2, 2])
        oldest = wait_until("four closed recordings on the first partition",
                            lambda: (c := [s for s in self.slots() if s["location"] == 1 and s["flags"] & FINISHED
                                           and s["size"] == os.path.getsize(self.path_of(s))])[3:] and c[:4],
                            timeout=60)
        paths = [self.path_of(s) for s in oldest]
        if not set_immutable(paths, True):
            self.skipTest("chattr +i is refused here")
        try:
            kept = {p: footage.digest(p) for p in paths}
            names = [os.path.basename(p) for p in paths]
            # Two deletion runs reach them, each naming every one of them.
            for name in names:
                self.rec.wait_for("del file : name=/mnt/sda2/%s," % name, count=2, timeout=240)
            for name in names:
                line = ("hd[0]: recording /mnt/sda2/%s could not be removed, its slot is kept (Operation not "
                        "permitted): disk error\n" % name)
                self.assertEqual(self.rec.said(line), 1, "told once, whatever the runs")
            # Their slots stay as they were, in rec.log and in the index; the
            # files too.
            rl = self.rec_log()
            for s in oldest:
                now = rl.slot(s["slot"])
                self.assertEqual((now["flags"], now["size"], now["start"], now["end"], now["name_time"]),
                                 (s["flags"], s["size"], s["start"], s["end"], s["name_time"]))
            self.assertEqual({p: footage.digest(p) for p in paths}, kept)
            # The event log heard of it, as of every disk error.
            self.m.take(to=7, tag=LOG_EVENT, param=DISK_ERROR, channel=0, timeout=30)
            # Other recordings made the room: the runs went on past them, and
            # recording goes on.
            deleted = {(int(p), name) for p, name in re.findall(r"del file : name=/mnt/sda(\d)/(\S+), size = \d+",
                                                                 self.rec.text()) if name not in names}
            self.assertTrue(deleted)
            for p, name in deleted:
                self.assertFalse(os.path.exists(os.path.join(self.part(p), name)))
            newest = max(s["slot"] for s in self.slots(flags=0xff))
            wait_until("recordings after the deletion runs",
                       lambda: len([s for s in self.open_slot(0) + self.open_slot(1) if s["slot"] > newest]) == 2,
                       timeout=60)
            self.set_modes([0, 0])
            wait_until("every recording closed", self.closed, timeout=60)
            footage.check(self.root, closed=kept, time_scale=self.SCALE)
        finally:
            set_immutable(paths, False)


class UnsizedSlotTest(FaultCase):
    """Prerecording on; an alarm recording started and stopped at once: the
    manager ends its slot before the writer has adopted the prerecord file
    (the name it looks at holds no file yet), so it cannot read the size,
    and a search comes before the writer's finisher has closed the file.
    The recording stays in the index and plays, also when the finisher's
    close fails too (its sync, sync-fail): its file, asked, gives its
    size."""
    SCALE = 5  # a prerecord file turns over every 6 s
    PLAYED = (2, 4, 8)
    ATTEMPTS = 8  # until the manager is seen ending the slot before the adoption

    def prerecording(self):
        self.assertEqual(self.ask(CHN_PARAM, SET, struct.pack("<I", 1))["ret"], 0)
        self.set_modes([1])
        self.m.take(to=8, tag=0x8000C, channel=0)
        self.m.send(8, 9, AUTO_RECORD, START, seq=0xFFFFFF, param=6, channel=0)  # alarms and events, no normal

    def prerecord_file(self):
        """The prerecord file being written now (its name), once it holds
        pictures."""
        name = re.findall(r"open prerec start file /mnt/sda2/(\S+)", self.rec.text())[-1]
        wait_until("the prerecord file holding pictures",
                   lambda: os.path.exists(os.path.join(self.part(2), name))
                   and os.path.getsize(os.path.join(self.part(2), name)) > 20000, timeout=30)
        return name

    def start_stop_search(self):
        """An alarm recording started and stopped at once, and a search at
        once: the recording listed by it (channel 0's newest), the adopted
        file's name, and whether the manager could not read its size."""
        unread = self.rec.said("could not be read: left to the writer's finisher")
        adopted = self.rec.said("yyyyy333yyyy info2name")
        self.m.send(4, 9, ALARM_RECORD, START, param=2, channel=0)
        self.m.send(4, 9, ALARM_RECORD, STOP, param=2, channel=0)
        listed = self.search()
        self.rec.wait_said("yyyyy333yyyy info2name", adopted + 1, timeout=30)
        name = re.findall(r"yyyyy333yyyy info2name : name=(\S+), type=2", self.rec.text())[-1]
        return listed, name, self.rec.said("could not be read: left to the writer's finisher") > unread

    def slot_named(self, name):
        slots = [s for s in self.slots(0) if rec_name(0, s["name_time"]) == name]
        self.assertEqual(len(slots), 1, name)
        return slots[0]

    def playable(self, name):
        samples, written, decoded = self.video_frames(os.path.join(self.part(2), name))
        self.assertGreater(samples, 10)
        self.assertEqual((written, decoded), (samples, samples))

    def test_a_recording_ended_before_its_size_could_be_read_stays_through_searches(self):
        self.boot()
        self.prerecording()
        self.rec.wait_for("-1-open prerec start file")
        # A search while the close is on its way.
        for attempt in range(self.ATTEMPTS):
            self.prerecord_file()
            listed, name, unread = self.start_stop_search()
            self.rec.wait_for("--3-- close file info2name : name=%s" % name, timeout=30)
            path = os.path.join(self.part(2), name)
            self.assertTrue(os.path.exists(path), "the adopted file was removed")
            s = wait_until("the recording's slot finished with its file's size",
                           lambda: (s := self.slot_named(name))["size"] == os.path.getsize(path) and s, timeout=30)
            self.assertEqual(s["flags"], VALID | FINISHED)
            if unread:
                print("a search while the close was on its way, at attempt %d" % (attempt + 1))
                # (That search may not list it: its size was not known yet.)
                del listed
                self.assertIn((name, s["size"]), {(rec_name(r[3], r[4]), r[1]) for r in self.search()})
                break
        else:
            self.fail("the manager never ended a slot before the adoption in %d attempts" % self.ATTEMPTS)
        self.playable(name)
        # The close fails too (its sync): the slot keeps no size, and a
        # search asks the file.
        for attempt in range(self.ATTEMPTS):
            expected = self.prerecord_file()
            self.assertEqual(board(self.root, "sync-fail", expected)[0], 0)
            listed, name, unread = self.start_stop_search()
            self.rec.wait_for("hd[0]: recording /mnt/sda2/%s could not be" % name if name == expected
                              else "--3-- close file info2name : name=%s" % name, timeout=30)
            self.assertEqual(board(self.root, "sync-fail", "none")[0], 0)
            path = os.path.join(self.part(2), name)
            self.assertTrue(os.path.exists(path), "the adopted file was removed")
            if not unread or name != expected:
                continue
            print("a close that failed after a size that could not be read, at attempt %d" % (attempt + 1))
            self.assertEqual(self.slot_named(name)["flags"] & VALID, VALID)
            # Searches ask the file: it is listed with its size, and kept.
            sizes = wait_until("the recording listed with its size",
                               lambda: [r[1] for r in self.search() if rec_name(r[3], r[4]) == name and r[1]],
                               timeout=30)
            self.assertEqual(sizes, [os.path.getsize(path)])
            s = self.slot_named(name)
            self.assertEqual((s["flags"] & (VALID | FINISHED), s["size"]), (VALID | FINISHED, os.path.getsize(path)))
            self.playable(name)
            break
        else:
            self.fail("no close failed after a size that could not be read in %d attempts" % self.ATTEMPTS)
        # An attempt whose close failed after the size was read leaves its
        # slot with that size, not the file's, for the next start to check
        # (as any failed sync does): the index and the disk agree after it.
        self.set_modes([0])
        self.rec.stop(signal.SIGKILL)
        self.restart()
        footage.check(self.root, time_scale=self.SCALE)


class DamagedHeadTest(FaultCase):
    """A closed recording whose first 36 bytes (its head and info block) were
    overwritten while the recorder was off: an ordinary start keeps its slot
    and its frames are read; a rebuild of rec.log repairs it from its
    samples and keeps it."""

    def test_a_recording_whose_head_is_overwritten_keeps_its_slot_and_its_frames(self):
        self.boot()
        self.record_and_close()
        victim = self.slots(0)[0]
        path = self.path_of(victim)
        samples, written, decoded = self.video_frames(path)
        self.assertGreater(samples, 25)
        self.assertEqual((written, decoded), (samples, samples))
        self.rec.stop(signal.SIGKILL)
        with open(path, "r+b") as f:
            f.write(bytes(range(0x40, 0x40 + 36)))

        # An ordinary start: the size is the slot's, the file is not looked
        # into; its frames are read all the same.
        self.restart()
        self.assertEqual(self.rec_log().slot(victim["slot"])["flags"], VALID | FINISHED)
        self.assertEqual(self.video_frames(path), (samples, samples, samples))

        # A rebuild of rec.log repairs it from its samples and keeps it.
        self.rec.stop(signal.SIGKILL)
        with open(self.rec_log().path, "wb") as f:
            f.write(os.urandom(100000))
        rec = self.restart()
        self.assertIn("rec.log of hd[0] was damaged: rebuilt from", rec.text())
        self.assertIn("%s has a damaged head: repaired from its samples." % os.path.basename(path), rec.text())
        self.assertNotIn("will be delete", rec.text())
        slot = [s for s in self.slots(0) if s["name_time"] == victim["name_time"]]
        self.assertEqual(len(slot), 1, "the recording keeps a slot")
        self.assertEqual(slot[0]["flags"], VALID | FINISHED)
        self.assertEqual(slot[0]["size"], os.path.getsize(path))
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), b"KIFF" + struct.pack("<I", 28))
        self.assertEqual(self.video_frames(path), (samples, samples, samples))
        footage.check(self.root, time_scale=self.SCALE)


class RebuildSyncFailTest(FaultCase):
    """rec.log damaged while the recorder was off, and the disk does not
    keep rec.log when the start rebuilds it (sync-fail rec.log, armed as the
    start begins): the failed sync is told, and the index is not called
    rebuilt; recording goes on."""
    PLAYED = (2, 7)

    def test_a_rebuild_the_disk_did_not_keep_is_told_and_not_called_rebuilt(self):
        self.boot()
        self.set_global(0, 1)
        self.set_modes([2])
        self.finished(0, 2)
        self.rec.stop(signal.SIGKILL)
        self.m.close()
        with open(self.rec_log().path, "wb") as f:
            f.write(os.urandom(100000))
        files = self.kif_files()
        recordings = len(files)
        # The disks' scheduler step waits a moment (it is only tuning): the
        # fault is armed before the start loads the disks.
        with open(self.root.path("/board/tools.script"), "w") as f:
            f.write("echo match=scheduler delay=900 result=0\n")
        e = dict(KIV_TIME_SCALE=self.SCALE, TZ="UTC", KIV_PLAYED_MODULES=",".join(map(str, self.PLAYED)))
        self.rec = self.start(tools=False, **e)
        self.rec.wait_for("kiv-pid : rec_msg_recv=", timeout=60)
        self.assertEqual(board(self.root, "sync-fail", "rec.log")[0], 0)
        self.m = Modules(self.root, self.PLAYED)
        self.addCleanup(self.m.close)
        self.rec.wait_for("record init ret = 0", timeout=90)
        text = self.rec.text()
        told = text.find("hd[0]: rec.log /mnt/sda1/rec.log could not be synced (Input/output error): disk error\n")
        made = re.search(r"rec.log of hd\[0\] was damaged: made again from (\d+) recordings, but the disk did not "
                         r"keep it\n", text)
        self.assertGreaterEqual(told, 0, text[-3000:])
        self.assertTrue(made, text[-3000:])
        self.assertGreater(made.start(), told)
        self.assertNotIn("rebuilt", text)
        # Every recording but the one cut short by the kill, if it held no
        # picture yet.
        self.assertIn(int(made.group(1)), (recordings - 1, recordings))
        self.m.take(to=7, tag=LOG_EVENT, param=DISK_ERROR, channel=0, timeout=30)
        # The index in memory holds the recordings: they are listed, and
        # recording goes on once the disk keeps what it is given.
        self.assertEqual(board(self.root, "sync-fail", "none")[0], 0)
        listed = {rec_name(r[3], r[4]) for r in self.search()}
        self.assertLessEqual({name for p, name in files if os.path.exists(os.path.join(self.part(p), name))}, listed)
        wait_until("channel 0 recording on", lambda: self.writing((0,)), timeout=60)


class SettingStoreFailTest(FaultCase):
    """A setting whose store does not reach the flash (sync-fail
    config8.txt): answered as a failure, told on the console and, as a disk
    error is, in the event log (the real logger's file)."""

    def test_a_setting_whose_store_failed_is_in_the_event_log(self):
        self.boot()
        self.assertEqual(board(self.root, "sync-fail", "config8.txt")[0], 0)
        r = self.ask(0x9000B, SET, bytes([2, 0, 2]) + bytes(5))
        self.assertEqual(r["ret"], 0xFFFFFFFF)
        self.rec.wait_for("config fsync: Input/output error")
        wait_until("the failed store in the event log",
                   lambda: (8, CONFIG_STORE_FAILED, "%x" % CONFIG_STORE_FAILED) in log_events(self.root), timeout=30)
        self.assertEqual(board(self.root, "sync-fail", "none")[0], 0)
        self.assertEqual(self.ask(0x9000B, SET, bytes([0] * 8))["ret"], 0)


class PulledDiskIndexTest(FaultCase):
    """Two disks, recording on the first, which is pulled: recording goes
    on on the second, and the disk tool names the disks as the recorder
    does (the second is disk 1, hd[1], as before the pull) and says truly
    that it receives the recordings."""
    DISKS = "sata:20G,sata:20G"
    PLAYED = (2, 4, 15)

    def hdtool(self, *args):
        return subprocess.run([prog("hdtool")] + list(args), env=self.root.env(TZ="UTC"), capture_output=True,
                              text=True, timeout=120, check=True).stdout

    def test_the_disk_tool_names_the_disks_as_the_recorder_does_after_a_pull(self):
        self.boot()
        self.set_modes([2, 2])
        wait_until("both channels writing", lambda: self.writing((0, 1)))
        self.assertEqual(board(self.root, "disk-unplug", "sda")[0], 0)
        self.rec.wait_for("hd[0] lost: recording goes on on hd[1], partition 1", timeout=60)

        def writing_on_sdb():
            files = [self.path_of(s, "sdb") for c in (0, 1) for s in self.slots(c, disk="sdb")
                     if not s["flags"] & FINISHED]
            return len(files) == 2 and all(os.path.exists(f) and os.path.getsize(f) > 8000 for f in files)
        wait_until("both channels writing on sdb", writing_on_sdb, timeout=90)
        out = self.hdtool("index")
        lines = out.splitlines()
        sdb = [line for line in lines if line.startswith("disk 1 /dev/sdb: ")]
        self.assertEqual(len(sdb), 1, out)
        self.assertIn("; new recordings go to partition 2 (/mnt/sdb2)", sdb[0])
        self.assertNotIn("receives no recordings", sdb[0])
        self.assertIn("disk 0: not here: pulled since the recorder started", out)
        self.assertFalse([line for line in lines if line.startswith("disk 0 /dev/sdb")], out)
        # Its recordings are listed under it: the two being written.
        self.assertEqual(len([line for line in lines if "/mnt/sdb2/" in line and "finished" not in line]), 2, out)
        # The disk list names it alike.
        listed = self.hdtool("list")
        self.assertTrue(re.search(r"^disk 1 /dev/sdb: ", listed, re.M), listed)
        self.assertFalse(re.search(r"^disk 0 /dev/sdb", listed, re.M), listed)


if __name__ == "__main__":
    unittest.main()
