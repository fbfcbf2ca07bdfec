"""The record manager's disks in the running recorder: a small disk whose
usage the board counts many times over fills in seconds, and the disk-full
policy decides (delete the oldest, or stop with the disk-full notice); a
format is refused while recording is switched on and otherwise reports its
progress; without a disk the module refuses what needs one."""

import calendar
import hashlib
import os
import re
import signal
import struct
import subprocess
import time
import unittest

import footage
from kivtest import board, prog
from test_playback import PlaybackCase
from test_record import (DISK_ERROR, DISK_FULL, FINISHED, FORMAT_PROGRESS, GET, HD_FORMAT, HD_IN_USE, HD_INFO,
                         HD_NUMBER, NO_DISK, NOT_READY, RECORD_MODE, SET, START, STOP, RecordCase, wait_until)


class DiskFullTest(RecordCase):
    # Partitions of about 5950 MB, each keeping a tenth free; every byte
    # written counts 2000 times: each partition takes less than 3 MB.
    DISKS = "sata:18G:scale=2000"
    SCALE = 20

    def fill(self, policy):
        self.boot()
        self.assertEqual(self.set_global(policy, 1)["ret"], 0)
        self.set_modes([2, 2])

    def test_overwrite_deletes_the_oldest_and_recording_goes_on(self):
        self.fill(0)
        # Recording moves over the three recording partitions, then the
        # oldest recordings make room and recording comes back to the first.
        self.rec.wait_for("xxxxx next_hd=0, next_partition=2", timeout=90)
        self.rec.wait_for("xxxxx next_hd=0, next_partition=3", timeout=90)
        self.rec.wait_for("record should delete...", timeout=90)
        self.rec.wait_for("break cover hd", timeout=30)
        deleted = re.findall(r"del file : name=/mnt/sda2/(\S+), size = \d+", self.rec.text())
        self.assertGreater(len(deleted), 0)
        wait_until("a new recording on the first partition",
                   lambda: [s for s in self.slots() if s["location"] == 1 and not s["flags"] & FINISHED],
                   timeout=60)
        self.assertTrue(self.m.none(wait=0.5, to=2, tag=DISK_FULL))
        # The oldest recordings went, with their files; every other one stays.
        kept = self.slots()
        kept_names = {os.path.basename(self.path_of(s)) for s in kept}
        oldest_kept = min(s["start"] for s in kept)
        for name in deleted:
            self.assertNotIn(name, kept_names)
            self.assertFalse(os.path.exists(os.path.join(self.part(2), name)))
            t = calendar.timegm(time.strptime(name[2:16], "%Y%m%d%H%M%S"))
            self.assertLessEqual(t, oldest_kept)
        for s in kept:
            self.assertTrue(os.path.exists(self.path_of(s)), s)
        self.assertEqual(self.rec_log().head()["file_cnt"], len(kept))

    def test_stop_policy_stops_with_the_disk_full_notice(self):
        self.fill(1)
        self.m.take(to=2, tag=DISK_FULL, op=START, timeout=120)
        self.rec.wait_for("### no space to record , stop recording###")
        wait_until("every recording closed", self.closed)
        self.assertNotIn("del file :", self.rec.text())
        # The record mode stays stored; only the running recording stopped.
        self.assertEqual(self.ask(RECORD_MODE, GET)["body"][:2], bytes([2, 2]))
        parts = {s["location"] for s in self.slots()}
        self.assertEqual(parts, {1, 2, 3})


class SmallDiskTest(RecordCase):
    # The README's 8 GB disk: partitions of some 2650 MB, each keeping a
    # tenth of itself free. Eight channels in one-minute files, every byte
    # counted 150 times, fill it in about five minutes of the recorder's
    # clock, which runs 20 times as fast as the real one.
    DISKS = "sata:8G:scale=150"
    SCALE = 20

    def test_records_ten_minutes_and_overwrites_its_oldest_files(self):
        self.boot()
        self.assertEqual(self.set_global(0, 1)["ret"], 0)
        self.set_modes([2] * 8)
        first = wait_until("a recording", lambda: self.slots())[0]["start"]
        # Ten minutes on the recorder's clock: files still start, after the
        # disk has filled and the oldest files have made room.
        wait_until("ten minutes of recordings", lambda: (s := self.slots()) and s[-1]["start"] >= first + 600,
                   timeout=240)
        text = self.rec.text()
        self.assertNotIn("no space to record", text)
        self.assertTrue(self.m.none(wait=0.5, to=2, tag=DISK_FULL))
        deleted = re.findall(r"del file : name=/mnt/sda(\d)/(\S+), size = \d+", text)
        self.assertGreater(len(deleted), 8)
        self.assertEqual({p for p, _ in deleted}, {"2", "3", "4"}, "every partition filled and gave way")
        kept = self.slots()
        oldest_kept = min(s["start"] for s in kept)
        for _, name in deleted:
            t = calendar.timegm(time.strptime(name[2:16], "%Y%m%d%H%M%S"))
            self.assertLessEqual(t, oldest_kept, name)
        # Every channel is recording in the last minute.
        newest = kept[-1]["start"]
        for ch in range(8):
            self.assertTrue([s for s in kept if s["channel"] == ch and s["start"] >= newest - 90], ch)
        seen = {(s["slot"], s["name_time"]) for s in kept}
        # A power cut, and the next start finds the index and the files in
        # agreement, and records on.
        self.rec.stop(signal.SIGKILL)
        self.m.close()
        closed = footage.closed_recordings(self.root)
        self.boot(tools=False)
        self.rec.wait_for("record init ret = 0")

        found = []

        def agree():
            # Closed recordings stay unchanged, but for the oldest that give
            # way (each named before its file goes).
            gone = {self.root.path("/board/disks/sda/part%s/%s" % (p, name))
                    for p, name in re.findall(r"del file : name=/mnt/sda(\d)/(\S+),", self.rec.text())}
            found[:] = footage.problems(self.root, closed={p: d for p, d in closed.items() if p not in gone},
                                        time_scale=self.SCALE)
            return not found
        try:
            wait_until("the index and the files in agreement", agree, timeout=60)
        except AssertionError:
            raise AssertionError("the record index and the recordings disagree:\n  " + "\n  ".join(found))
        wait_until("recording after the start",
                   lambda: [s for s in self.slots() if (s["slot"], s["name_time"]) not in seen], timeout=60)


class DamagedPartitionTest(PlaybackCase):
    DISKS = "sata:20G"
    FILE_SECONDS = 6

    def cut_with_damage(self, partition):
        """Channel 2 records its files on partition 2; then partition
        `partition` (1-4) is damaged and the power cut while it records.
        The recordings closed before the cut."""
        self.record(files=2)
        self.set_modes([0, 0, 2])
        wait_until("channel 2 writing", lambda: self.writing((2,)), timeout=60)
        self.assertEqual({s["location"] for s in self.slots()}, {0x01})
        self.assertEqual(board(self.root, "disk-fault", "sda", "fs-corrupt", partition)[0], 0)
        self.rec.stop(signal.SIGKILL)
        self.m.close()
        closed = footage.closed_recordings(self.root)
        self.assertGreaterEqual(len(closed), 2)
        return closed

    def plays(self, slots):
        """The search lists channel 2's recordings `slots` (with those made
        since), and the newest of them plays on the monitor."""
        listed = self.search(2)
        self.assertLessEqual({s["slot"] for s in slots}, {s[0] for s in listed})
        self.to_playback()
        self.assertEqual(self.play(listed[-1], 2)["ret"], 0, self.rec.text()[-3000:])
        wait_until("decoded pictures", lambda: self.decoded(2) > 10, timeout=30)

    def hdtool_index(self):
        r = subprocess.run([prog("hdtool"), "index"], env=self.root.env(TZ="UTC"), capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_a_damaged_fourth_partition_costs_only_itself(self):
        closed = self.cut_with_damage(4)
        before = self.slots()
        seen = {(s["slot"], s["name_time"]) for s in before}
        self.play_boot()
        self.rec.wait_for("record init ret = 0")
        self.rec.wait_for("hd[0]: partition 4 (/mnt/sda4) is damaged and left out")
        # The console numbers the partition one way throughout.
        self.assertIn("hd[0]: partition 4 (/mnt/sda4) bad", self.rec.text())
        self.assertNotIn("partition table", self.rec.text())
        # Told as a damaged partition, never as a disk to format; the
        # disk-error exception sounds.
        self.assertEqual(self.m.take(to=2, tag=DISK_ERROR, op=START, timeout=30)["param"], 0x0004)
        self.assertTrue(self.m.none(wait=0.5, to=2, tag=DISK_ERROR))
        self.assertEqual(self.m.take(to=4, tag=0x4001B, op=START)["body"], struct.pack("<I", 1))
        # The disk information says so: the disk records (valid 1, as any
        # client reads it); the damaged partitions are told apart.
        r = self.ask(HD_INFO, START)
        self.assertEqual(r["body"][4 + 1], 1)
        self.assertEqual(damage_states(self.ask(HD_DAMAGE, START)), [(0, 0x08, 1)])
        footage.check(self.root, closed=closed)
        self.plays(before)
        # Recording goes on, on the sound partitions.
        wait_until("a new recording", lambda: [s for s in self.slots() if (s["slot"], s["name_time"]) not in seen]
                   and self.writing((2,)), timeout=60)
        self.assertEqual({s["location"] for s in self.slots()} - {0x01, 0x02}, set())
        out = self.hdtool_index()
        self.assertIn("  partition 4 /mnt/sda4 is damaged: its recordings cannot be read (the others are)", out)
        for s in before:
            self.assertIn("/mnt/sda2/%s" % os.path.basename(self.path_of(s)), out)

    def test_initialising_a_disk_with_a_damaged_index_partition_keeps_its_recordings(self):
        closed = self.cut_with_damage(1)
        before = [s for s in self.slots() if s["flags"] & FINISHED]
        self.play_boot()
        # Without its index the disk cannot record: the start asks to
        # initialise it, and initialising makes the index partition alone
        # again, its rec.log rebuilt from the recordings.
        self.rec.wait_for("record init ret = -3")
        self.rec.wait_for("hd[0]: partition 1 (/mnt/sda1) bad")
        # The question names the index partition (param: disk 0, partition
        # 1), so that it can say what initialising does there.
        self.assertEqual(self.m.take(to=2, tag=DISK_ERROR, op=START, timeout=30)["param"], 0x0001)
        self.assertEqual(self.ask(HD_INFO, START)["body"][4 + 1], 0)
        self.assertEqual(damage_states(self.ask(HD_DAMAGE, START)), [(0, 0x01, 1)])
        self.assertEqual(self.ask(0x9002C, START, timeout=120)["ret"], 0)
        kept = {os.path.basename(self.path_of(s)) for s in self.slots()}
        for s in before:
            self.assertIn(os.path.basename(self.path_of(s)), kept)
        self.rec.wait_for("rec.log of hd[0] was missing: rebuilt from")
        footage.check(self.root, closed=closed)
        self.plays([s for s in self.slots() if s["flags"] & FINISHED])
        wait_until("recording again", lambda: self.writing((2,)), timeout=60)


class FormatTest(RecordCase):
    DISKS = "sata:20G:scale=1000"

    def test_format_refused_while_recording_then_done_with_progress(self):
        self.boot()
        self.set_modes([2])
        wait_until("a recording", lambda: self.slots(0))
        r = self.ask(HD_FORMAT, START, struct.pack("<I", 0))
        self.assertEqual((r["ret"], r["cbsize"]), (HD_IN_USE, 0))
        self.rec.wait_for("hd[0] is used")
        self.assertEqual(self.ask(HD_FORMAT, START, struct.pack("<I", 5))["ret"], HD_NUMBER)
        self.assertTrue(self.slots(0))  # nothing was touched
        # A disk being written to cannot be made read-only.
        self.assertEqual(self.ask(0x9001D, START, struct.pack("<I", 0))["ret"], HD_IN_USE)

        self.set_modes([0])
        wait_until("the recording closed", self.closed)
        # Read-only and back: refused for a bad disk number, then taken.
        for tag in (0x9001D, 0x9001C):
            self.assertEqual(self.ask(tag, START, struct.pack("<I", 1))["ret"], HD_NUMBER)
            self.assertEqual(self.ask(tag, START, struct.pack("<I", 0))["ret"], 0)
            self.assertEqual(self.disk_log().data[1356], 1 if tag == 0x9001D else 0)
        r = self.ask(HD_FORMAT, START, struct.pack("<I", 0), timeout=120)
        self.assertEqual(r["ret"], 0)
        ro, valid, power, pos, cap, free = struct.unpack("<BBBBII", r["body"])
        self.assertEqual((ro, valid, pos), (0, 1, 0))
        self.assertGreater(free, 15000)
        progress = [struct.unpack("<I", p["body"])[0] for p in self.m.take_all(to=2, tag=FORMAT_PROGRESS)]
        self.assertEqual(progress, [10, 35, 60, 85, 90, 100])
        # A fresh index, no recordings left.
        self.assertEqual(self.kif_files(), [])
        head = self.rec_log().head()
        self.assertEqual((head["file_cnt"], head["next_id"]), (0, 0))
        # Recording works on the formatted disk.
        self.set_modes([2])
        wait_until("a recording on the new disk", lambda: self.slots(0))
        # A format asked for as soon as recording is switched off waits for
        # the writer to close the file (on a busy machine it may still be
        # at it): the disk comes out empty, its index too.
        self.set_modes([0])
        self.assertEqual(self.ask(HD_FORMAT, START, struct.pack("<I", 0), timeout=120)["ret"], 0)
        self.assertEqual((self.kif_files(), self.slots()), ([], []))
        self.assertEqual(self.rec_log().head()["file_cnt"], 0)


class DiskLostTest(RecordCase):
    SCALE = 20
    PLAYED = (2, 4, 15)

    def test_unplugged_recording_disk_stops_recording_with_the_notices(self):
        self.boot()
        self.set_modes([2, 2])
        wait_until("both channels writing", lambda: self.writing((0, 1)))
        self.m.clear()
        self.assertEqual(board(self.root, "disk-unplug", "sda")[0], 0)
        self.m.take(to=2, tag=NO_DISK, op=START, timeout=60)
        self.rec.wait_for("get_dev_power_state ghd_err = -123, hd0")
        for op in (START, STOP):
            self.assertEqual(self.m.take(to=4, tag=0x4001B, op=op)["body"], struct.pack("<I", 1))
        for ch in (0, 1):
            self.m.take(to=2, tag=0x20014, op=STOP, channel=ch)
        self.m.take(to=15, tag=0xF0002, op=STOP)  # the record LED goes out
        # The module is no longer started: recording commands are refused.
        wait_until("the refusal", lambda: self.ask(RECORD_MODE, SET, bytes([2] * 8))["ret"] == NOT_READY, timeout=30)
        self.assertEqual(self.ask(0x90002, START, bytes(44))["ret"], NOT_READY)


def sparse_digest(path):
    """A digest of a file's data regions and where they lie (the holes of a
    sparse disk image are not read)."""
    h = hashlib.sha1()
    fd = os.open(path, os.O_RDONLY)
    try:
        size, pos = os.fstat(fd).st_size, 0
        while pos < size:
            try:
                start = os.lseek(fd, pos, os.SEEK_DATA)
            except OSError:  # only a hole is left
                break
            end = os.lseek(fd, start, os.SEEK_HOLE)
            h.update(b"@%d:" % start)
            os.lseek(fd, start, os.SEEK_SET)
            while start < end:
                chunk = os.read(fd, min(1 << 20, end - start))
                h.update(chunk)
                start += len(chunk)
            pos = end
    finally:
        os.close(fd)
    return h.hexdigest()


def disk_content(folder):
    """{path below the disk's folder: (size, digest)} of every file but the
    board's own description of the disk ("state")."""
    out = {}
    for top, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(top, name)
            rel = os.path.relpath(path, folder)
            if rel == "state" or rel.endswith(".new"):
                continue
            out[rel] = (os.path.getsize(path), sparse_digest(path))
    return out


class DiskPulledTest(RecordCase):
    DISKS = "sata:20G,sata:20G"
    SCALE = 20
    PLAYED = (2, 4, 15)

    def test_pulled_disk_takes_no_byte_and_recording_goes_on_on_the_next(self):
        self.boot()
        self.set_modes([2, 2])
        wait_until("both channels writing", lambda: self.writing((0, 1)))
        self.assertEqual(self.slots(disk="sdb"), [])
        self.m.clear()
        self.assertEqual(board(self.root, "disk-unplug", "sda")[0], 0)
        # From the pull on, nothing reaches the disk: its image and files stay
        # as they were, while the recorder goes on.
        folder = self.root.path("/board/disks/sda")
        pulled = disk_content(folder)
        self.assertIn("disk.img", pulled)
        # The first failed write has the disks looked at: the disk is lost at
        # once, not at the next status tick 20 s on.
        self.rec.wait_for("get_dev_power_state ghd_err = -123, hd0", timeout=15)
        # Recording goes on on the other disk: the pulled one is named as a
        # disk that does not answer, not told as no disk at all.
        self.assertEqual(self.m.take(to=2, tag=DISK_ERROR, op=START, timeout=30)["param"], 0x10000)
        self.assertTrue(self.m.none(wait=0.1, to=2, tag=NO_DISK))
        for op in (START, STOP):
            self.assertEqual(self.m.take(to=4, tag=0x4001B, op=op)["body"], struct.pack("<I", 1))
        for ch in (0, 1):
            self.m.take(to=2, tag=0x20014, op=STOP, channel=ch)
        self.m.take(to=15, tag=0xF0002, op=STOP, timeout=30)  # the record LED goes out
        self.rec.wait_for("hd[0] lost: recording goes on on hd[1], partition 1")

        # Recording goes on on the other disk, the record LED back on.
        def writing_on_sdb():
            files = [self.path_of(s, "sdb") for c in (0, 1) for s in self.slots(c, disk="sdb")
                     if not s["flags"] & FINISHED]
            return len(files) == 2 and all(os.path.exists(f) and os.path.getsize(f) > 8000 for f in files)
        wait_until("both channels writing on sdb", writing_on_sdb, timeout=90)
        self.m.take(to=15, tag=0xF0002, op=START, timeout=30)
        self.m.take(to=2, tag=0x20014, op=START, channel=0)
        # The disk's state: gone from use.
        states = disk_states(self.ask(HD_INFO, START))
        self.assertEqual([st[1] for st in states], [0, 1])
        # The pulled disk tells no capacity or free space from before.
        self.assertEqual(states[0][4:], (0, 0))
        self.assertGreater(states[1][4], 15000)
        self.assertEqual(damage_states(self.ask(HD_DAMAGE, START)), [(0, 0, 0), (1, 0, 1)])
        self.assertEqual(disk_content(folder), pulled)


HD_DAMAGE = 0x90033
LOG_EVENT = 0x70007


def disk_states(r):
    """The disk information's records: (read-only, valid, power, position,
    capacity MB, free MB) per disk."""
    n = struct.unpack("<I", r["body"][:4])[0]
    return [struct.unpack("<BBBBII", r["body"][4 + 12 * d:16 + 12 * d]) for d in range(n)]


def damage_states(r):
    """The damaged-partition records: (position, damaged partitions, answers) per disk."""
    n = struct.unpack("<I", r["body"][:4])[0]
    assert len(r["body"]) == 4 + 4 * n, r["body"]
    return [tuple(r["body"][4 + 4 * d:7 + 4 * d]) for d in range(n)]


class FailedDiskStartTest(RecordCase):
    """Two disks, one of them failed, and a power cut: the next start leaves
    the failed disk out, names it, and all eight channels record on the
    other."""
    DISKS = "sata:20G,sata:20G"
    PLAYED = (2, 4)

    def writing_on(self, disk):
        """The channels whose open file on `disk` holds more than 8000 bytes."""
        out = set()
        for s in self.slots(disk=disk):
            if s["flags"] & FINISHED:
                continue
            try:
                if os.path.getsize(self.path_of(s, disk)) > 8000:
                    out.add(s["channel"])
            except FileNotFoundError:
                pass
        return out

    def cut_with_failed(self, failed):
        """Eight channels recording on sda; then `failed` fails and the power
        goes. The recordings closed on sda before the cut."""
        self.boot()
        self.set_modes([2] * 8)
        wait_until("eight channels writing on sda", lambda: self.writing_on("sda") == set(range(8)), timeout=90)
        self.assertEqual(board(self.root, "disk-fault", failed, "fail")[0], 0)
        self.rec.stop(signal.SIGKILL)
        self.m.close()
        return footage.closed_recordings(self.root)

    def start_without(self, failed, n, other):
        closed = self.cut_with_failed(failed)
        started = time.monotonic()
        self.restart()
        self.rec.wait_for("record init ret = 0")
        text = self.rec.text()
        self.assertNotIn("hd init err", text)
        self.assertIn("hd[%d]: /dev/%s does not answer (error -105): left out" % (n, failed), text)
        # All eight channels record on the other disk within a minute of the start.
        wait_until("eight channels writing on %s" % other, lambda: self.writing_on(other) == set(range(8)),
                   timeout=max(1, 60 - (time.monotonic() - started)))
        print("all 8 channels writing on %s %.1f s after the start" % (other, time.monotonic() - started))
        # Told by name, as a disk that recording goes on without, not as a
        # disk to format or a missing disk; the disk-error exception sounds.
        self.assertEqual(self.m.take(to=2, tag=DISK_ERROR, op=START, timeout=30)["param"], 0x10000 | n << 8)
        self.assertTrue(self.m.none(wait=0.5, to=2, tag=DISK_ERROR))
        self.assertTrue(self.m.none(wait=0.1, to=2, tag=NO_DISK))
        self.assertEqual(self.m.take(to=4, tag=0x4001B, op=START)["body"], struct.pack("<I", 1))
        self.rec.wait_for("hd[%d]: /dev/%s does not answer and is left out; recording goes on on hd[%d]"
                          % (n, failed, 1 - n))
        # The disk information: the disk that records is valid, the failed
        # one is not and has no capacity or free space to tell.
        states = disk_states(self.ask(HD_INFO, START))
        self.assertEqual([st[1] for st in states], [0 if d == n else 1 for d in range(2)])
        self.assertEqual(states[n][4:], (0, 0))
        self.assertGreater(states[1 - n][4], 15000)
        self.assertEqual(damage_states(self.ask(HD_DAMAGE, START)),
                         [(d, 0, 0 if d == n else 1) for d in range(2)])
        return closed

    def test_failed_second_disk_is_left_out_and_the_first_records(self):
        closed = self.start_without("sdb", 1, "sda")
        footage.check(self.root, disks=("sda",), closed=closed, time_scale=self.SCALE)

    def test_failed_first_disk_is_left_out_and_the_second_records(self):
        closed = self.start_without("sda", 0, "sdb")
        footage.check(self.root, disks=("sdb",), time_scale=self.SCALE)
        # The failed disk was never written to: once it answers again, what
        # it closed before the cut is there byte for byte.
        self.assertEqual(board(self.root, "disk-fault", "sda", "clear")[0], 0)
        footage.check(self.root, disks=("sdb",), closed=closed, time_scale=self.SCALE)


class SyncFailTest(RecordCase):
    """A disk (and a flash) that does not keep what it is given: each failed
    sync is told as the failure it is."""
    PLAYED = (2, 7)

    def test_failed_syncs_of_the_index_files_are_disk_errors(self):
        self.boot()
        # A new recording syncs rec.log (its slot), then disk.log (the file
        # being written): each failure is a disk error on the console and in
        # the event log.
        for name, channels in (("rec.log", [2]), ("disk.log", [2, 2])):
            with self.subTest(name=name):
                self.m.clear()
                self.assertEqual(board(self.root, "sync-fail", name)[0], 0)
                self.set_modes(channels)
                self.rec.wait_for("hd[0]: %s /mnt/sda1/%s could not be synced (Input/output error): disk error"
                                  % (name, name), timeout=30)
                self.m.take(to=7, tag=LOG_EVENT, param=DISK_ERROR, channel=0, timeout=30)
        self.assertEqual(board(self.root, "sync-fail", "none")[0], 0)
        wait_until("both channels writing", lambda: self.writing((0, 1)))

    def test_a_setting_whose_store_fails_is_not_answered_0(self):
        self.boot()
        name = b"gate".ljust(16, b"\0")
        cases = (  # (module, tag, channel, body, failure code)
            (9, RECORD_MODE, 0, bytes([2, 0, 2]) + bytes(5), 0xFFFFFFFF),
            (9, 0x9000C, 0, struct.pack("<HH", 0, 30), 0xFFFFFFFF),
            (1, 0x10025, 3, name, 0x10002),
            (4, 0x4000A, 1, bytes([0xFF] * 64), 0x10002),
        )

        def set_all():
            out = []
            for dst, tag, ch, body, _ in cases:
                self.seq += 1
                self.m.send(2, dst, tag, SET, seq=(3 << 16) | self.seq, channel=ch, body=body)
                out.append(self.m.take(to=2, tag=tag, seq=(3 << 16) | self.seq, timeout=30)["ret"])
            return out
        self.assertEqual(board(self.root, "sync-fail", "config8.txt")[0], 0)
        self.assertEqual(set_all(), [c[4] for c in cases])
        self.rec.wait_for("config fsync: Input/output error")
        self.assertEqual(board(self.root, "sync-fail", "none")[0], 0)
        self.assertEqual(set_all(), [0] * len(cases))


class SchedulerStepTest(RecordCase):
    """A disk whose I/O scheduler cannot be set (the tools server's step
    timed out) answers all the same: it is used and records."""

    def test_a_disk_whose_scheduler_step_fails_records(self):
        with open(self.root.path("/board/tools.script"), "w") as f:
            f.write("echo match=scheduler result=-102\n")
        self.boot()
        self.rec.wait_for("record init ret = 0")
        text = self.rec.text()
        self.assertIn("/dev/sda: the I/O scheduler could not be set (error -102): the disk is used as it is", text)
        self.assertNotIn("left out", text)
        self.set_modes([2])
        wait_until("channel 0 writing", lambda: self.writing((0,)))
        self.assertEqual(disk_states(self.ask(HD_INFO, START))[0][1], 1)


class TwoDisksTest(RecordCase):
    """Two sound disks, recording on the first: the look at the root names
    the first alone as the disk recordings go to, and the next start scans
    only it."""
    DISKS = "sata:20G,sata:20G"

    def test_only_the_disk_recorded_on_is_named_and_scanned(self):
        self.boot()
        self.set_modes([2])
        wait_until("channel 0 writing", lambda: self.writing((0,)))
        out = subprocess.run([prog("hdtool"), "index"], env=self.root.env(), capture_output=True, text=True,
                             timeout=120, check=True).stdout
        going = [line for line in out.splitlines()
                 if "new recordings go to" in line or "receives the recordings" in line]
        self.assertEqual(len(going), 1, out)
        self.assertTrue(going[0].startswith("disk 0 /dev/sda:"), out)
        self.assertIn("disk 1 /dev/sdb: 0 recordings; receives no recordings now", out)
        # The next start completes the files and scans the disk that
        # received the recordings, not the other one too.
        self.rec.stop(signal.SIGKILL)
        self.restart()
        self.assertEqual(self.rec.text().count("***send REC_HD_ALARM_DISK_SCAN***"), 1, self.rec.text())


class NoAnswerTest(RecordCase):
    """Both disks failed before a start: the console says what happens, and
    the start ends as docs/disks.md says (no disk: -2)."""
    DISKS = "sata:20G,sata:20G"

    def test_with_no_disk_answering_the_start_tells_no_disk(self):
        self.boot()
        for disk in ("sda", "sdb"):
            self.assertEqual(board(self.root, "disk-fault", disk, "fail")[0], 0)
        self.rec.stop(signal.SIGKILL)
        self.restart()
        self.rec.wait_for("record init ret = -2")
        text = self.rec.text()
        for n, disk in enumerate(("sda", "sdb")):
            self.assertIn("hd[%d]: /dev/%s does not answer (error -105): left out\n" % (n, disk), text)
        self.assertNotIn("the other disks are used", text)
        self.assertIn("no disk answers: nothing can be recorded", text)
        self.assertIn("hd init err = -105", text)
        # Told as no disk at all, not disk by disk.
        self.m.take(to=2, tag=NO_DISK, op=START)
        self.assertTrue(self.m.none(wait=0.5, to=2, tag=DISK_ERROR))


class NoDiskTest(RecordCase):
    DISKS = "none"

    def test_without_a_disk_the_notice_goes_out_and_recording_is_refused(self):
        self.boot()
        self.assertIn("record init ret = -2", self.rec.text())
        self.m.take(to=2, tag=NO_DISK, op=START)
        self.assertEqual(self.ask(RECORD_MODE, SET, bytes(8))["ret"], NOT_READY)
        self.rec.wait_for("HD is not initialized")
        r = self.ask(HD_INFO, START)
        self.assertEqual((r["ret"], r["body"]), (0, struct.pack("<I", 0)))
        # Commands that need a disk are refused, those that do not are served.
        self.assertEqual(self.ask(0x90002, START, bytes(44))["ret"], NOT_READY)
        self.assertEqual(self.ask(RECORD_MODE, GET)["body"], bytes(8))
        # Nothing records: a reboot's power-off is acknowledged at once.
        self.m.send(2, 1, 0x10004, START)
        self.assertEqual(self.rec.p.wait(30), 90)
        self.rec.wait_for("send HD_SYSTEM_POWEROFF_ACK")


if __name__ == "__main__":
    unittest.main()
