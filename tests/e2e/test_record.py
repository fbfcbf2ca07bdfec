"""The record manager and the record writer in the running recorder: an
outside module plays the communication manager (and, where a test needs
them, the alarm module and the scheduler) and drives recording over the
router; the test reads rec.log and disk.log with its own reader and checks
the recordings with kiftool and ffprobe."""

import os
import re
import signal
import struct
import subprocess
import tempfile
import time
import unittest

import footage
from kivtest import Modules, RecorderCase, board, prog, wait_until
from test_record_index import DiskLog, RecLog

REPLY, GET, SET, START, STOP = 0x8000, 1, 2, 4, 8
ALARM_RECORD, RECORD_MODE, GLOBAL_PARAM, CHN_PARAM = 0x9000A, 0x9000B, 0x9000C, 0x9000D
AUTO_RECORD, HD_INFO, HD_FORMAT, SEARCH, FORMAT_PROGRESS = 0x9000E, 0x90016, 0x9001A, 0x90002, 0x9002B
NO_DISK, DISK_FULL, DISK_ERROR = 0x90017, 0x90018, 0x90019
NOT_READY, HD_NUMBER, HD_IN_USE, SEARCH_EMPTY = 0x90009, 0x9000B, 0x9000C, 0x90002
VALID, FINISHED, HIDDEN = 0x01, 0x10, 0x40
NAME = re.compile(r"^(\d\d)(\d{14})\.kif$")


def run(*argv):
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (argv[0], r.returncode, r.stdout, r.stderr))
    return r.stdout


def rec_name(channel, t):
    return "%02d%s.kif" % (channel, time.strftime("%Y%m%d%H%M%S", time.gmtime(t)))


class RecordCase(RecorderCase):
    """A recorder on the test clock whose communication manager (module 2) and
    any other played modules are outside clients."""

    SCALE = 10
    DISKS = None
    PLAYED = (2,)

    def boot(self, tools=True, supervised=False, **env):
        e = dict(KIV_TIME_SCALE=self.SCALE, TZ="UTC", KIV_PLAYED_MODULES=",".join(map(str, self.PLAYED)))
        if self.DISKS:
            e["KIV_DISKS"] = self.DISKS
        e.update(env)
        self.rec = self.start(tools=tools, supervised=supervised, **e)
        # The played modules register before the start's notices go out.
        self.rec.wait_for("kiv-pid : rec_msg_recv=", timeout=60)
        self.m = Modules(self.root, self.PLAYED)
        self.addCleanup(self.m.close)
        self.rec.wait_for("record init ret", timeout=90)
        self.seq = 0
        return self.rec

    def restart(self):
        """The recorder again on the same root (its tools server kept), after
        it stopped or the power went; the played modules link again."""
        e = dict(KIV_TIME_SCALE=self.SCALE, TZ="UTC", KIV_PLAYED_MODULES=",".join(map(str, self.PLAYED)))
        if self.DISKS:
            e["KIV_DISKS"] = self.DISKS
        rec = self.start(tools=False, **e)
        rec.wait_for("kiv-pid : rec_msg_recv=", timeout=60)
        self.m.close()
        self.m = Modules(self.root, self.PLAYED)
        self.addCleanup(self.m.close)
        rec.wait_for("record init ret", timeout=90)
        self.rec = rec
        return rec

    def ask(self, tag, op, body=b"", channel=0, param=0, timeout=10):
        """A request of the communication manager to the record manager; its answer."""
        self.seq += 1
        seq = (3 << 16) | self.seq
        self.m.send(2, 9, tag, op, seq=seq, channel=channel, param=param, body=body)
        return self.m.take(to=2, tag=tag, op=REPLY, seq=seq, timeout=timeout)

    def set_modes(self, modes):
        r = self.ask(RECORD_MODE, SET, bytes(modes) + bytes(8 - len(modes)))
        self.assertEqual(r["ret"], 0)

    def set_global(self, policy, minutes):
        return self.ask(GLOBAL_PARAM, SET, struct.pack("<HH", policy, minutes))

    def part(self, n, disk="sda"):
        """The folder that holds partition n (1-4)."""
        return self.root.path("/board/disks/%s/part%d" % (disk, n))

    def rec_log(self, disk="sda"):
        return RecLog(os.path.join(self.part(1, disk), "rec.log"))

    def disk_log(self, disk="sda"):
        return DiskLog(os.path.join(self.part(1, disk), "disk.log"))

    def slots(self, channel=None, disk="sda", flags=VALID):
        """Valid slots of rec.log (or those with the other flags given), oldest start first."""
        rl = self.rec_log(disk)
        out = []
        for i in range((len(rl.data) - 64) // 64 + 1):
            s = rl.slot(i)
            if s["flags"] & flags and (channel is None or s["channel"] == channel):
                s["slot"] = i
                out.append(s)
        return sorted(out, key=lambda s: (s["start"], s["slot"]))

    def path_of(self, s, disk="sda"):
        return os.path.join(self.part((s["location"] & 15) + 1, disk), rec_name(s["channel"], s["name_time"]))

    def kif_files(self, disk="sda"):
        out = []
        for n in (2, 3, 4):
            d = self.part(n, disk)
            if os.path.isdir(d):
                out += [(n, f) for f in sorted(os.listdir(d)) if f.endswith(".kif")]
        return out

    def finished(self, channel, n, timeout=60):
        """Waits for n finished recordings of a channel; all its finished ones."""
        def got():
            f = [s for s in self.slots(channel) if s["flags"] & FINISHED]
            return f if len(f) >= n else None
        return wait_until("%d finished recordings of channel %d" % (n, channel), got, timeout)

    def record_and_close(self, n=2):
        """Channel 0 records n one-minute files and stops: every recording
        closed."""
        self.set_global(0, 1)
        self.set_modes([2])
        self.finished(0, n)
        self.set_modes([0])
        wait_until("every recording closed", self.closed, timeout=60)

    def open_slot(self, channel):
        return [s for s in self.slots(channel) if not s["flags"] & FINISHED]

    def closed(self):
        """True when every recording is finished and its slot holds its file's size
        (the writer stores the size once it has closed the file)."""
        try:
            return all(s["flags"] & FINISHED and s["size"] == os.path.getsize(self.path_of(s)) for s in self.slots())
        except FileNotFoundError:  # a file too small to keep, on its way out
            return False

    def writing(self, channels, least=8000):
        """True when each channel's open file holds more than `least` bytes."""
        files = [self.path_of(s) for c in channels for s in self.open_slot(c)]
        try:
            return len(files) == len(channels) and all(os.path.getsize(f) > least for f in files)
        except FileNotFoundError:  # the writer has not made it yet
            return False

    def record_two_channels(self):
        """Channels 0 and 1 in one-minute files: two finished each, and both
        writing the next."""
        self.boot()
        self.set_global(0, 1)
        self.set_modes([2, 2])
        for ch in (0, 1):
            self.finished(ch, 2)
        wait_until("both channels writing", lambda: self.writing((0, 1)))

    def record_with_sound(self, channels, file_seconds):
        """Channels 0 .. `channels` - 1 recording by hand with their sound, in
        files of `file_seconds`."""
        for ch in range(channels):
            subprocess.run([prog("kiv_cfg"), "audio", str(ch), "1"], env=self.root.env(), capture_output=True,
                           check=True)
        self.boot(KIV_REC_FILE_SECONDS=file_seconds)
        self.set_modes([2] * channels)

    def decodes(self, path):
        """Frames of a recording's video as ffprobe counts them, with kiftool's count."""
        tmp = tempfile.mkdtemp(prefix="kv.x.", dir="/tmp")
        try:
            h264 = os.path.join(tmp, "v.h264")
            listing = run(prog("kiftool"), "list", path)
            samples = int(re.search(r"video: .*samples=(\d+)", listing).group(1))
            run(prog("kiftool"), "video", path, h264)
            probe = run("ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=codec_name,width,height,nb_read_frames", "-of", "default=nw=1", h264)
            kv = dict(line.split("=", 1) for line in probe.split())
            return samples, kv
        finally:
            subprocess.run(["rm", "-rf", tmp])


class ManualRecordingTest(RecordCase):
    SCALE = 20  # one-minute files last 3 s

    def test_files_roll_over_at_the_file_duration_and_decode(self):
        # Channel 0 records its audio beside the video.
        subprocess.run([prog("kiv_cfg"), "audio", "0", "1"], env=self.root.env(), capture_output=True, check=True)
        self.boot()
        self.assertEqual(self.set_global(0, 1)["ret"], 0)
        self.set_modes([2])
        wait_until("a recording", lambda: self.open_slot(0))
        # In manual mode alarm and event starts are ignored (the types stay 0).
        for t in (1, 2):
            self.m.send(2, 9, ALARM_RECORD, START, param=t, channel=0)
        done = self.finished(0, 3)
        # The fourth file opens once the third has closed: stop once it holds
        # frames (a recording closed before its first frames is not kept).
        wait_until("the fourth recording", lambda: len(self.slots(0)) >= 4 and self.writing((0,)))
        self.set_modes([0])
        # The manager marks the slot finished at once; the writer closes the
        # file and stores its final size after saying so.
        self.rec.wait_for("--3-- close file info2name : name=", timeout=60)
        wait_until("the recording to close", self.closed)
        rl = self.rec_log()
        slots = [s for s in self.slots(0)]
        self.assertGreaterEqual(len(slots), 4)
        self.assertEqual(rl.head()["file_cnt"], len(slots))
        names = [f for n, f in self.kif_files() if f.startswith("00")]
        self.assertEqual(sorted(names), sorted(rec_name(0, s["name_time"]) for s in slots))
        for name in names:
            self.assertRegex(name, NAME)
        for s in slots:
            self.assertEqual(s["flags"], VALID | FINISHED)
            self.assertEqual((s["type"] & 15, s["type"] >> 4, s["location"]), (0, 1, 0x01))
            self.assertEqual(s["size"], os.path.getsize(self.path_of(s)))
        # Each recording but the last lasts the file duration, well short of
        # the over-long check's 120 s (slack for a loaded host: 1 s of real
        # time). A recording whose frames a starved encoder thread never took
        # is closed with too little to keep: it has lost its file and its
        # valid flag, but it kept its times.
        every = self.slots(0, flags=FINISHED)
        self.assertEqual([s for s in every if s["flags"] & VALID], slots)
        for a, b in zip(every, every[1:]):
            self.assertTrue(58 <= b["name_time"] - a["name_time"] <= 80, (a, b))
            self.assertTrue(58 <= a["end"] - a["start"] <= 80, a)
        samples, kv = self.decodes(self.path_of(done[0]))
        self.assertEqual((kv["codec_name"], kv["width"], kv["height"]), ("h264", "352", "288"))
        self.assertEqual(int(kv["nb_read_frames"]), samples)
        self.assertGreater(samples, 0)
        # The audio blocks came from the audio store and decode in sox.
        tmp = tempfile.mkdtemp(prefix="kv.a.", dir="/tmp")
        try:
            wav = os.path.join(tmp, "a.wav")
            blocks = int(re.search(r"audio: (\d+) blocks", run(prog("kiftool"), "audio", self.path_of(done[0]), wav))
                         .group(1))
            self.assertGreater(blocks, 0)
            info = run("sox", "--i", wav)
            self.assertIn("IMA ADPCM", info)
            run("sox", wav, "-n", "stat")
        finally:
            subprocess.run(["rm", "-rf", tmp])
        self.assertNotIn("rec_type_change", self.rec.text())
        # disk.log: nothing left open, the disk receives the recordings.
        dl = self.disk_log()
        self.assertEqual(dl.data[0], 0)
        self.assertEqual([dl.open_flag(0, t) for t in range(5)], [0] * 5)

    def test_killed_recorder_repairs_the_open_files_and_keeps_the_finished(self):
        self.record_two_channels()

        def all_closed():
            # The finished recordings, once the writer has closed each one
            # and entered its size (a recording the manager finished at a
            # file change is closed a moment later: one killed in between is
            # repaired as a file left open).
            finished = {s["slot"]: s for s in self.slots() if s["flags"] & FINISHED}
            try:
                closed = all(s["size"] == os.path.getsize(self.path_of(s)) and
                             not os.path.exists(self.path_of(s) + "00") for s in finished.values())
            except FileNotFoundError:
                return None
            return finished if closed else None
        before = wait_until("the finished recordings closed", all_closed, timeout=60, step=0.02)
        self.rec.stop(signal.SIGKILL)
        open_now = {s["slot"]: s for s in self.slots() if not s["flags"] & FINISHED}
        self.assertGreaterEqual(len(open_now), 2)
        dl = self.disk_log()
        self.assertEqual((dl.data[0], dl.open_flag(0, 0), dl.open_flag(1, 0)), (0, 1, 1))

        rec = self.start(tools=False, KIV_TIME_SCALE=self.SCALE, TZ="UTC",
                         KIV_PLAYED_MODULES=",".join(map(str, self.PLAYED)))
        rec.wait_for("record init ret = 0", timeout=90)
        self.assertIn("***send REC_HD_ALARM_DISK_SCAN***", rec.text())
        for ch in (0, 1):
            self.assertIn("**** rebuild recording file[%d][0]" % ch, rec.text())
        after = {s["slot"]: s for s in self.slots()}
        for i, s in before.items():
            self.assertEqual(after[i], s)  # finished recordings stay as they were
        for i, s in open_now.items():
            r = after[i]
            self.assertEqual(r["flags"], VALID | FINISHED)
            self.assertGreaterEqual(r["end"], r["start"])
            self.assertEqual(r["size"], os.path.getsize(self.path_of(r)))
            self.assertFalse(os.path.exists(self.path_of(r) + "00"))
            samples, kv = self.decodes(self.path_of(r))
            self.assertEqual(int(kv["nb_read_frames"]), samples)


class EventRecordingTest(RecordCase):
    SCALE = 4  # the 10 s window is 2.5 s, the 20 s alarm hold 5 s
    PLAYED = (2, 4, 8)

    def auto_mode(self, flags, setting):
        self.assertEqual(self.ask(CHN_PARAM, SET, struct.pack("<I", setting))["ret"], 0)
        self.set_modes([1])
        self.m.take(to=8, tag=0x8000C, channel=0)
        self.m.send(8, 9, AUTO_RECORD, START, seq=0xFFFFFF, param=flags, channel=0)

    def alarm(self, op):
        self.m.send(4, 9, ALARM_RECORD, op, param=2, channel=0)

    def test_alarm_retypes_a_young_file_later_opens_a_new_one_and_holds(self):
        self.boot()
        self.auto_mode(7, 0)  # normal recording, alarms and events allowed; no prerecording
        first = wait_until("normal recording", lambda: self.open_slot(0))[0]
        self.assertEqual(first["type"] & 15, 0)
        self.alarm(START)
        self.rec.wait_for("----13-----rec_type_change, ch=0")
        retyped = wait_until("the file retyped", lambda: self.rec_log().slot(first["slot"])["type"] & 15 == 2 and
                             self.rec_log().slot(first["slot"]))
        self.assertEqual((retyped["flags"], retyped["name_time"]), (VALID, first["name_time"]))
        # A second start only extends the hold.
        time.sleep(5.0 / self.SCALE)
        t_last = time.monotonic()
        self.alarm(START)
        self.rec.wait_for("===== stop_alarm_rec ch=0 =====", timeout=30)
        held = (time.monotonic() - t_last) * self.SCALE
        self.assertGreaterEqual(held, 19)
        s = wait_until("the alarm file closed", lambda: self.rec_log().slot(first["slot"])["flags"] & FINISHED and
                       self.rec_log().slot(first["slot"]))
        self.assertEqual(s["type"] & 15, 2)
        # Held 20 s after the second start, 5 s after the first: without the
        # extension the file would end 20 s after it was retyped.
        self.assertGreaterEqual(s["end"] - s["start"], 24)
        # Normal recording goes on in a new file.
        normal = wait_until("normal recording again", lambda: self.open_slot(0))[0]
        self.assertEqual(normal["type"] & 15, 0)
        # Later than 10 s after its start an alarm closes it and opens its own file.
        time.sleep(12.0 / self.SCALE + 0.5)
        self.alarm(START)
        self.rec.wait_for("----13-----stopCurrentRecType, ch=0")
        alarm_file = wait_until("the alarm file", lambda: [s for s in self.open_slot(0) if s["type"] & 15 == 2])[0]
        self.assertNotEqual(alarm_file["slot"], normal["slot"])
        self.assertEqual(self.rec_log().slot(normal["slot"])["flags"], VALID | FINISHED)
        # disk.log is written once the open command is done, a moment after
        # rec.log names the file.
        wait_until("the alarm file marked open in disk.log", lambda: self.disk_log().open_flag(0, 2) == 1, timeout=10)

    def test_video_loss_stops_a_manual_recording_and_its_end_resumes_it(self):
        self.boot()
        self.set_modes([2])
        first = wait_until("manual recording", lambda: self.open_slot(0))[0]
        self.m.clear()
        self.m.send(4, 9, 0x40004, START, channel=0)
        self.m.take(to=2, tag=0x20014, op=STOP, channel=0)
        wait_until("the file closed", lambda: self.rec_log().slot(first["slot"])["flags"] & FINISHED)
        self.assertEqual(self.open_slot(0), [])
        self.m.send(4, 9, 0x40004, STOP, channel=0)
        self.rec.wait_for("rec videoloss ch[0] stop")
        again = wait_until("recording again", lambda: self.open_slot(0))[0]
        self.assertNotEqual(again["slot"], first["slot"])
        self.assertEqual(self.ask(RECORD_MODE, GET)["body"][:1], bytes([2]))

    def test_prerecording_keeps_two_files_and_the_recording_adopts_the_newest(self):
        self.boot(KIV_TIME_SCALE=10)
        self.SCALE = 10
        self.auto_mode(6, 1)  # alarms and events allowed, prerecording on
        self.rec.wait_for("-1-open prerec start file")
        # 75 s of prerecording: two rotations, the oldest file reused.
        self.rec.wait_for("recover prerec file prev", timeout=30)
        files = [f for n, f in self.kif_files() if f.startswith("00")]
        self.assertEqual(len(files), 2, files)
        self.alarm(START)
        self.rec.wait_for("xxxxx REC_PREREC_FILE_ADD ch=0 xxxx")
        self.rec.wait_for("yyyyy333yyyy info2name")
        adopted = re.search(r"yyyyy333yyyy info2name : name=(\S+), type=2", self.rec.text()).group(1)
        # The recording continues in the newest prerecord file, under its name
        # (a rotation may have come between the listing and the alarm).
        rec = wait_until("the alarm recording in the adopted prerecord file",
                         lambda: [s for s in self.open_slot(0)
                                  if s["type"] & 15 == 2 and rec_name(0, s["name_time"]) == adopted])[0]
        self.assertEqual(rec["start"], rec["name_time"])
        files = [f for n, f in self.kif_files() if f.startswith("00")]
        self.assertEqual(len(files), 2, files)
        self.assertEqual(max(files), adopted)
        prev = wait_until("the previous prerecord file in rec.log",
                          lambda: [s for s in self.slots(0) if s["flags"] & FINISHED])[0]
        self.assertEqual(rec_name(0, prev["name_time"]), min(files))
        self.assertEqual((prev["end"], prev["type"] & 15), (rec["start"], 2))
        self.assertEqual(prev["size"], os.path.getsize(self.path_of(prev)))


def log_events(root):
    """(type, event code, channel-free text) of every valid record of the event log."""
    with open(root.path("/mnt/mtd/log.txt"), "rb") as f:
        data = f.read()
    out = []
    for off in range(64, min(len(data), 64 + 64 * 1023), 64):
        flags, typ, _, op, code = struct.unpack_from("<IBBHI", data, off + 4)
        if flags & 1:
            out.append((typ, code, data[off + 20:off + 52].split(b"\0", 1)[0].decode("latin-1")))
    return out


class DamagedIndexTest(RecordCase):
    """rec.log and disk.log damaged while the recorder was off: rebuilt at
    the next start from what the disk holds, with a console line and an
    event-log entry; nothing on the disk is orphaned and recording goes on."""

    SCALE = 20

    def disk_error_logged(self):
        return wait_until("the disk error in the event log",
                          lambda: [e for e in log_events(self.root) if e[:2] == (8, DISK_ERROR)], timeout=20)

    def test_damaged_rec_log_is_rebuilt_from_the_recordings(self):
        self.record_two_channels()
        self.rec.stop(signal.SIGKILL)
        with open(self.rec_log().path, "wb") as f:
            f.write(os.urandom(200000))
        # The recordings on the disk; the restarted recorder goes on
        # recording in manual mode, so later ones join them at once.
        files = self.kif_files()
        self.assertGreaterEqual(len(files), 6)

        rec = self.restart()
        self.assertIn("rec.log of hd[0] was damaged: rebuilt from %d recordings" % len(files), rec.text())
        rl = self.rec_log()
        h = rl.head()
        self.assertEqual((h["magic"], h["version"]), (b"mirkmi", 1))
        self.assertGreaterEqual(h["file_cnt"], len(files))
        slots = [s for s in self.slots() if (s["location"] + 1, rec_name(s["channel"], s["name_time"])) in files]
        self.assertEqual(sorted((s["location"] + 1, rec_name(s["channel"], s["name_time"])) for s in slots),
                         sorted(files))
        for s in slots:
            self.assertEqual(s["flags"], VALID | FINISHED, s)
            self.assertEqual(s["start"], s["name_time"])
            self.assertGreaterEqual(s["end"], s["start"])
            self.assertEqual(s["size"], os.path.getsize(self.path_of(s)))
            self.assertEqual(s["type"] >> 4, 1)  # the recording's resolution
            self.assertFalse(os.path.exists(self.path_of(s) + "00"))
        self.disk_error_logged()
        # The recordings are searched again, and recording goes on after them.
        newest = max(s["slot"] for s in slots)
        self.set_modes([2])
        wait_until("a new recording", lambda: [s for s in self.open_slot(0) if s["slot"] > newest])

    def test_damaged_disk_log_is_rebuilt_and_recording_goes_on(self):
        self.boot()
        self.set_modes([2])
        wait_until("channel 0 writing", lambda: self.writing((0,)))
        self.set_modes([0])
        wait_until("the recording to close", self.closed)
        self.rec.stop()
        junk = bytearray(os.urandom(1360))
        junk[1356:1360] = b"\x01\x02\x03\x04"  # would read as "read-only"
        with open(self.disk_log().path, "wb") as f:
            f.write(junk)

        rec = self.restart()
        self.assertIn("disk.log of hd[0] was damaged: rebuilt from the disk's state", rec.text())
        dl = self.disk_log()
        self.assertEqual(bytes(dl.data[1356:1360]), bytes(4))
        self.assertEqual(bytes(dl.data[236:1356]), bytes(1120))
        self.disk_error_logged()
        before = {s["slot"] for s in self.slots()}
        self.set_modes([2])
        wait_until("a new recording", lambda: [s for s in self.open_slot(0) if s["slot"] not in before])


class ShutdownTest(RecordCase):
    PLAYED = (2,)

    def test_reboot_closes_every_recording_first(self):
        self.boot()
        self.set_modes([2, 2, 2])
        wait_until("three channels writing", lambda: self.writing(range(3)))
        self.m.send(2, 1, 0x10004, START)
        self.assertEqual(self.rec.p.wait(30), 90)
        self.rec.wait_for("send HD_SYSTEM_POWEROFF_ACK")
        slots = self.slots()
        self.assertEqual(len(slots), 3)
        self.assertEqual(self.rec_log().head()["file_cnt"], 3)
        for s in slots:
            self.assertEqual(s["flags"], VALID | FINISHED, s)
            self.assertEqual(s["size"], os.path.getsize(self.path_of(s)))
        dl = self.disk_log()
        self.assertEqual(dl.data[0], 1)
        self.assertEqual(bytes(dl.data[236:396]), bytes(160))

    def test_a_disk_whose_syncs_hang_holds_up_the_reboot_no_longer_than_a_format(self):
        self.boot()
        self.set_modes([2, 2, 2])
        wait_until("three channels writing", lambda: self.writing(range(3)))
        # Each sync of rec.log takes a minute: the closes' would take three.
        rc, out = board(self.root, "sync-slow", "rec.log", 60000)
        self.assertEqual(rc, 0, out)
        self.m.send(2, 1, 0x10004, START)
        self.assertEqual(self.rec.p.wait(60), 90)
        self.rec.wait_for("record writer: its files not all finished within 20000 ms, the power-off goes on",
                          timeout=5)
        self.rec.wait_for("send HD_SYSTEM_POWEROFF_ACK", timeout=5)


def sample_times(path):
    """The capture times (ms) of a recording's video samples and of its
    audio blocks, in order, as kiftool lists them: {"video": [...],
    "audio": [...]}."""
    out = run(prog("kiftool"), "list", path, "-v")
    stamps, this = {"video": [], "audio": []}, None
    for line in out.splitlines():
        if line.startswith(("video:", "audio:")):
            this = line.split(":", 1)[0]
            continue
        m = re.match(r"^\s+\d+ ts=(\d+) ", line)
        if this and m:
            stamps[this].append(int(m.group(1)))
    return stamps


def stream_timestamps(path, stream="video"):
    """The capture times (ms) of a recording's video samples (or audio
    blocks), in order."""
    return sample_times(path)[stream]


def video_timestamps(path):
    return stream_timestamps(path, "video")


def steps_at_changes(case, channels, changes, stream):
    """The steps (ms) between the last sample of `stream` in a file and the
    first of the next file, as (step, channel), and every step inside the
    files, sorted, over the recordings of `channels` channels, each with at
    least `changes` file changes."""
    at_changes, inside = [], []
    for ch in range(channels):
        files = [stream_timestamps(case.path_of(s), stream) for s in case.slots(ch)]
        files = [f for f in files if f]
        case.assertGreaterEqual(len(files), changes + 1, "channel %d" % ch)
        for a, b in zip(files, files[1:]):
            at_changes.append(((b[0] - a[-1]) & 0xFFFFFFFF, ch))
        for f in files:
            inside += [(y - x) & 0xFFFFFFFF for x, y in zip(f, f[1:])]
    inside.sort()
    return at_changes, inside


class FileChangeFramesTest(RecordCase):
    """Four channels at 25 frames a second in one-minute files: a file
    change loses no frame. The first frame of each file follows the last
    frame of the file before it by one frame interval (40 ms), at most one
    and a half (60 ms), on the frames' own capture times. (Four channels,
    not eight: at four times the recorder's speed eight live encoders under
    the sanitizers starve the writer of a busy machine for seconds, inside
    files as at their changes.)"""

    SCALE = 4  # one-minute files last 15 s; the frames still come 25 to the recorder's second
    CHANNELS = 4
    CHANGES = 4  # per channel: 16 file changes

    def test_no_frame_is_lost_at_a_file_change(self):
        self.boot()
        self.assertEqual(self.set_global(0, 1)["ret"], 0)
        self.set_modes([2] * self.CHANNELS)
        for ch in range(self.CHANNELS):
            self.finished(ch, self.CHANGES + 1, timeout=60 + 20 * self.CHANGES)
        self.set_modes([0] * self.CHANNELS)
        wait_until("every recording closed", self.closed, timeout=60)
        changes, inside = steps_at_changes(self, self.CHANNELS, self.CHANGES, "video")
        print("\n%d file changes: gaps %s ms; inside the files %d intervals, median %d ms, longest %d ms" %
              (len(changes), sorted(g for g, _ in changes), len(inside), inside[len(inside) // 2], inside[-1]))
        # The frames are the encoder's at 25 a second.
        self.assertEqual(inside[len(inside) // 2], 40)
        self.assertGreaterEqual(len(changes), 16)
        worst = [(g, ch) for g, ch in changes if not 0 < g <= 60]
        self.assertEqual(worst, [], "file changes (gap ms, channel) that lost a frame or repeated one")


class FileChangeSoundTest(RecordCase):
    """Four channels with their sound in files of a few seconds: a file
    change loses no audio block. The first block of each file follows the
    last block of the file before it by one block (505 samples, 63 ms), at
    most one and a half (95 ms), on the blocks' own capture times. (At the
    recorder's own speed: the capture clock's steps are system time, which a
    time scale would stretch with every pause of a busy machine.)"""

    SCALE = 1
    CHANNELS = 4
    CHANGES = 4  # per channel: 16 file changes
    FILE_SECONDS = 4

    def test_no_audio_block_is_lost_at_a_file_change(self):
        self.record_with_sound(self.CHANNELS, self.FILE_SECONDS)
        for ch in range(self.CHANNELS):
            self.finished(ch, self.CHANGES + 1, timeout=60 + 10 * self.CHANGES)
        self.set_modes([0] * self.CHANNELS)
        wait_until("every recording closed", self.closed, timeout=60)
        changes, inside = steps_at_changes(self, self.CHANNELS, self.CHANGES, "audio")
        print("\n%d file changes: audio steps %s ms; inside the files %d steps, median %d ms, longest %d ms" %
              (len(changes), sorted(g for g, _ in changes), len(inside), inside[len(inside) // 2], inside[-1]))
        # 505 samples at 8000 a second, stamped 62 ms apart between the
        # capture clock's readings.
        self.assertIn(inside[len(inside) // 2], (62, 63, 64))
        self.assertGreaterEqual(len(changes), 16)
        worst = [(g, ch) for g, ch in changes if not 0 < g <= 95]
        self.assertEqual(worst, [], "file changes (step ms, channel) that lost an audio block or repeated one")


class MoveSoundAndFramesTest(RecordCase):
    """Eight channels with their sound in files of a few seconds on the
    README's 8 GB disk, every byte counted a thousand times: recording
    moves to the next partition every minute or so ("change hardisk"). A
    move is a file change like the others and loses nothing: across it
    each channel's video steps by one frame (40 ms, at most 80) and its
    sound by one block (63 ms, at most 95, on the blocks' own capture
    times), and no recording of a single frame is left. (At the recorder's
    own speed, as the sound of a file change is measured.)"""

    DISKS = "sata:8G:scale=1000"
    SCALE = 1
    CHANNELS = 8
    MOVES = 2
    FILE_SECONDS = 4

    def test_a_move_to_the_next_partition_loses_no_frame_and_no_sound(self):
        self.record_with_sound(self.CHANNELS, self.FILE_SECONDS)
        self.rec.wait_said("change hardisk", self.MOVES, timeout=400)
        # Every channel has changed files on the partition recording moved
        # to: nothing of the move is under way when recording stops.
        wait_until("a file change of every channel after the moves",
                   lambda: all(s["location"] == 1 + self.MOVES for c in range(self.CHANNELS)
                               for s in self.slots(c)[-2:]), timeout=60)
        self.set_modes([0] * self.CHANNELS)
        wait_until("every recording closed", self.closed, timeout=90)
        self.assertNotIn("del file :", self.rec.text())
        # The steps across each move: from the last file on a partition to
        # the first on the next (None: a file without a sample).
        moves = {"video": [], "audio": []}
        for ch in range(self.CHANNELS):
            slots = self.slots(ch)
            for a, b in zip(slots, slots[1:]):
                if a["location"] != b["location"]:
                    before, after = sample_times(self.path_of(a)), sample_times(self.path_of(b))
                    for stream, got in moves.items():
                        x, y = before[stream], after[stream]
                        got.append(((y[0] - x[-1]) & 0xFFFFFFFF if x and y else None, ch))
        for stream, step in (("video", 80), ("audio", 95)):
            print("\n%d moves: %s steps %s ms" % (len(moves[stream]), stream, [g for g, _ in moves[stream]]))
            self.assertEqual(len(moves[stream]), self.MOVES * self.CHANNELS)
            worst = [(g, ch) for g, ch in moves[stream] if g is None or not 0 < g <= step]
            self.assertEqual(worst, [], "moves (%s step ms, channel) that lost a sample or repeated one" % stream)
        # (Each channel's last recording ended with the stop, whenever it came.)
        single = [os.path.basename(self.path_of(s)) for c in range(self.CHANNELS) for s in self.slots(c)[:-1]
                  if footage.video_samples(self.path_of(s)) < 2]
        self.assertEqual(single, [], "recordings of a single frame")


if __name__ == "__main__":
    unittest.main()
