"""Backup in the running recorder: rec.log is seeded with recordings (files of
random bytes) before the start; an outside communication manager lists the
backup devices, sizes selections, starts and cancels jobs, and follows the
progress and the end of each job. USB sticks are plugged through board
control; the DVD writer's disc is read back with xorriso."""

import os
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest

import footage
from kivtest import board, prog, wait_until
from menucase import store_ports
from netclient import cmd, free_port, pc_login
from test_record import FINISHED, HIDDEN, REPLY, START, STOP, VALID, RecordCase, rec_name
from test_record_index import RecLog

DEV_INFO, BACKUP_START, DEV_REMOVE, BACKUP_SIZE, PROGRESS = 0x90021, 0x90022, 0x90023, 0x90032, 0x9002A
DEV_GONE, FILE_ERROR, DEV_BUSY, REFUSED = 0x9000D, 0x9000E, 0x9000F, 0x90010
NO_SPACE, DVD_BURN, DVD_RECORDING = 0x90013, 0x90015, 0x90016
CANCELLED, EMPTY = 0x90040, 0x90041
DVD_USB, DVD_SATA = 1, 2  # device kinds of the DVD drives
T0 = 1700000000
DEV = struct.Struct("<BBBBII")


def selection(start=0, end=0, channel=0, rtype=255):
    return struct.pack("<IiII", start, end, channel, rtype)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def job(dev, *refs):
    """A start request: device, entries; an entry is ("file", location, slot)
    or ("sel", start, end, channel, type)."""
    body = struct.pack("<HH", dev, len(refs))
    for r in refs:
        if r[0] == "file":
            body += struct.pack("<IIIII", 0, r[1], r[2], 0, 0)
        else:
            body += struct.pack("<I", 1) + selection(*r[1:])
    return body


class BackupCase(RecordCase):
    SCALE = 10
    # slot: (channel, type, start, end, size, flags)
    SEED = {
        0: (0, 0, T0, T0 + 600, 300000, VALID | FINISHED),
        1: (0, 2, T0 + 600, T0 + 1200, 1048581, VALID | FINISHED),
        2: (0, 1, T0 + 1200, T0 + 1800, 70001, VALID | FINISHED),
        3: (0, 0, T0 + 1800, T0 + 2400, 500, VALID | FINISHED),      # too small to back up
        4: (0, 0, T0 + 2400, T0 + 3000, 5000, VALID | FINISHED | HIDDEN),
        5: (1, 0, T0 + 100, T0 + 700, 123457, VALID | FINISHED),
        6: (7, 0, T0 + 100, T0 + 700, 40000, VALID | FINISHED),
    }

    def seed(self, extra=None):
        """Seeds rec.log of the recording disk with SEED (and `extra`) and
        writes each recording's file; returns {slot: path}."""
        seed = {**self.SEED, **(extra or {})}
        subprocess.run([prog("hdtool"), "repair"], env=self.root.env(), capture_output=True, timeout=120, check=True)
        rl = RecLog(os.path.join(self.part(1), "rec.log"))
        n = max(seed) + 1
        rl.data = bytearray(b"mirkmi" + struct.pack("<HIIIIIIII", 1, 0, n, T0, T0, 1, n, 0, n - 1))
        paths = {}
        for i, (ch, rtype, start, end, size, flags) in seed.items():
            rl.put_slot(i, id=i, size=size, start=start, end=end, channel=ch, type=0x10 | rtype, flags=flags,
                        location=1)
            paths[i] = os.path.join(self.part(2), rec_name(ch, start))
            with open(paths[i], "wb") as f:
                f.write(os.urandom(size))
        rl.save()
        return paths

    def boot_seeded(self, extra=None):
        self.start_tools(KIV_TIME_SCALE=self.SCALE)
        paths = self.seed(extra)
        self.boot(tools=False)
        return paths

    def devices(self, tag=DEV_INFO, body=b""):
        r = self.ask(tag, START, body)
        if r["ret"]:
            return r["ret"], []
        n = struct.unpack_from("<I", r["body"])[0]
        self.assertEqual(len(r["body"]), 4 + 12 * n)
        return 0, [DEV.unpack_from(r["body"], 4 + 12 * i) for i in range(n)]

    def plug_usb(self, size):
        rc, name = board(self.root, "disk-add", "usb", size)
        self.assertEqual(rc, 0, name)
        return os.path.join(self.root.path("/board/disks"), name.split()[-1], "part1")

    def start_job(self, body):
        """Starts a job; the progress reports and the end report."""
        self.m.clear()
        self.seq += 1
        self.m.send(2, 9, BACKUP_START, START, seq=(3 << 16) | self.seq, body=body)
        return self.job_end()

    def job_end(self, timeout=60):
        end = self.m.take(to=2, tag=BACKUP_START, op=REPLY, timeout=timeout)
        progress = [struct.unpack("<I", m["body"])[0] for m in self.m.take_all(to=2, tag=PROGRESS)]
        return end["ret"], progress

    def copying(self, dev, slot):
        """Starts a copy of one file and waits until it is under way."""
        self.m.clear()
        self.seq += 1
        self.m.send(2, 9, BACKUP_START, START, seq=(3 << 16) | self.seq, body=job(dev, ("file", 1, slot)))
        while struct.unpack("<I", self.m.take(to=2, tag=PROGRESS, timeout=20)["body"])[0] == 0:
            pass

    def refused(self, body):
        return self.ask(BACKUP_START, START, body)["ret"]


class UsbBackupTest(BackupCase):

    def test_copy_sizes_collisions_and_refusals(self):
        paths = self.boot_seeded()
        stick = self.plug_usb("256M")
        # A file of the first recording's name is on the stick already.
        taken = rec_name(1, T0)
        with open(os.path.join(stick, taken), "wb") as f:
            f.write(b"keep me")
        ret, devs = self.devices()
        self.assertEqual(ret, 0)
        self.assertEqual(len(devs), 1)
        index, kind, slot, part, cap, free = devs[0]
        self.assertEqual((index, kind, slot, part), (0, 0, 0, 0))
        self.assertTrue(200 < free <= cap < 260, devs)

        # Selection sizes: files and KB rounded up per file.
        kb = lambda *sizes: sum((s + 1023) // 1024 for s in sizes)
        cases = [
            (selection(), (3, kb(300000, 1048581, 70001))),                   # end 0: no upper bound
            (selection(rtype=2), (1, kb(1048581))),
            (selection(start=T0 + 1200), (1, kb(70001))),                     # must end after the start
            (selection(start=T0 + 599, end=T0 + 600), (1, kb(300000))),      # must start before the end
            (selection(channel=1), (1, kb(123457))),
            (selection(channel=2), (0, 0)),
        ]
        for body, want in cases:
            r = self.ask(BACKUP_SIZE, START, body)
            self.assertEqual((r["ret"], struct.unpack("<II", r["body"])), (0, want), body)

        # Refusals: no such device to start on or to remove; a job that
        # names no file to copy (a channel without recordings, a file that
        # is not there, a hidden one) is refused before it starts.
        self.assertEqual(self.refused(job(1, ("sel", 0, 0, 0, 255))), REFUSED)
        self.m.clear()
        for body in (job(0, ("sel", 0, 0, 2, 255)), job(0, ("file", 1, 99), ("sel", T0 + 5000, 0, 0, 255))):
            self.assertEqual(self.refused(body), EMPTY)
        self.assertTrue(self.m.none(0.5, to=2, tag=PROGRESS), "an empty job never starts")
        self.assertEqual(self.ask(DEV_REMOVE, START, struct.pack("<I", 5))["ret"], DEV_BUSY)

        ret, progress = self.start_job(job(0, ("sel", 0, 0, 0, 255), ("file", 1, 6)))
        self.assertEqual(ret, 0)
        self.assertEqual(progress[0], 0)
        self.assertEqual(progress[-1], 100)
        self.assertEqual(progress, sorted(progress), progress)
        self.assertTrue(any(0 < p < 100 for p in progress), progress)
        # Destination names: channel + 1, "01_" in front of a taken name.
        want = {"01_" + taken: paths[0], rec_name(1, T0 + 600): paths[1], rec_name(1, T0 + 1200): paths[2],
                rec_name(8, T0 + 100): paths[6]}
        got = sorted(os.listdir(stick))
        self.assertEqual(got, sorted(list(want) + [taken]))
        for name, src in want.items():
            self.assertEqual(read(os.path.join(stick, name)), read(src), name)
        self.assertEqual(read(os.path.join(stick, taken)), b"keep me")
        # The same again: the next free prefix.
        self.assertEqual(self.start_job(job(0, ("file", 1, 0)))[0], 0)
        self.assertTrue(os.path.exists(os.path.join(stick, "02_" + taken)))

        # Removing the stick unmounts it; the list keeps the DVD drives only (none).
        ret, devs = self.devices(DEV_REMOVE, struct.pack("<I", 0))
        self.assertEqual((ret, devs), (0, []))
        self.assertNotIn(b"/mnt/sdb1", read(self.root.path("/proc/mounts")))

    def test_no_space_and_cancel_leave_no_partial_file(self):
        paths = self.boot_seeded({8: (2, 0, T0, T0 + 600, 9 * 1024 * 1024, VALID | FINISHED),
                                  9: (3, 0, T0, T0 + 600, 40 * 1024 * 1024, VALID | FINISHED)})
        small = self.plug_usb("100M")
        with open(os.path.join(small, "filler"), "wb") as f:
            f.truncate(88 << 20)
        big = self.plug_usb("256M")
        ret, devs = self.devices()
        self.assertEqual(ret, 0)
        self.assertEqual([d[2] for d in devs], [0, 1])
        small_dev = [d for d in devs if d[5] < 10][0][0]
        big_dev = [d for d in devs if d[5] > 100][0][0]

        # 9 MB where less is free: no room; the small file before it was copied.
        ret, _ = self.start_job(job(small_dev, ("file", 1, 2), ("file", 1, 8)))
        self.assertEqual(ret, NO_SPACE)
        self.assertEqual(sorted(os.listdir(small)), sorted([rec_name(1, T0 + 1200), "filler"]))
        # Sizes are rounded up to whole MB: one byte more than the free MB is too much.
        free = [d for d in self.devices()[1] if d[0] == small_dev][0][5]
        for size, want in ((free << 20) + 1, NO_SPACE), (free << 20, 0):
            with open(paths[8], "wb") as f:
                f.write(os.urandom(size))
            self.assertEqual(self.start_job(job(small_dev, ("file", 1, 8)))[0], want, size)
        self.assertEqual(read(os.path.join(small, rec_name(3, T0))), read(paths[8]))

        # A pulled stick refuses the start.
        rc, out = board(self.root, "disk-unplug", "sdb")
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.refused(job(small_dev, ("file", 1, 2))), DEV_GONE)

        # Cancel during the copy of 40 MB: the end is told as stopped, never
        # complete (no 100 %), and no file is left.
        self.copying(big_dev, 9)
        # A second job while one runs is refused.
        self.assertEqual(self.refused(job(big_dev, ("file", 1, 2))), REFUSED)
        self.m.send(2, 9, BACKUP_START, STOP, seq=(3 << 16) | 999)
        ret, progress = self.job_end()
        self.assertEqual(ret, CANCELLED)
        self.assertNotIn(100, progress)
        self.assertEqual(os.listdir(big), [])
        self.rec.wait_for("REC_BACKUP_CANCEL")
        # A source that comes short during the copy: the read error's code, no file left.
        self.copying(big_dev, 9)
        os.truncate(paths[9], 1 << 20)
        ret, _ = self.job_end()
        self.assertEqual(ret, FILE_ERROR)
        self.assertEqual(os.listdir(big), [])
        # The device's users went back to none: a new job is taken.
        ret, _ = self.start_job(job(big_dev, ("file", 1, 2)))
        self.assertEqual(ret, 0)
        self.assertEqual(read(os.path.join(big, rec_name(1, T0 + 1200))), read(paths[2]))


    def test_a_copy_whose_name_the_stick_does_not_keep_is_reported_failed(self):
        paths = self.boot_seeded()
        stick = self.plug_usb("256M")
        disk = os.path.basename(os.path.dirname(stick))
        self.assertEqual(len(self.devices()[1]), 1)
        # The stick does not keep its folder: the copy is whole and renamed,
        # but its name may not last, and the job says so.
        rc, out = board(self.root, "sync-fail", "%s/part1" % disk)
        self.assertEqual(rc, 0, out)
        ret, progress = self.start_job(job(0, ("file", 1, 2)))
        self.assertEqual(ret, FILE_ERROR)
        self.assertNotIn(100, progress)
        self.rec.wait_for("backup folder sync: Input/output error")
        # The copy's own sync was made: the data under the name is whole.
        self.assertEqual(read(os.path.join(stick, rec_name(1, T0 + 1200))), read(paths[2]))
        # A stick that keeps what it is given again: the job goes through.
        rc, out = board(self.root, "sync-fail", "none")
        self.assertEqual(rc, 0, out)
        ret, progress = self.start_job(job(0, ("file", 1, 5)))
        self.assertEqual((ret, progress[-1]), (0, 100))
        self.assertEqual(read(os.path.join(stick, rec_name(2, T0 + 100))), read(paths[5]))


class UsbBackupCutTest(BackupCase):
    SCALE = 1  # the copy at its own pace: about 1 MB a second

    def seed_recording(self):
        """A real recording of 8 s (some 6 MB of H.264) in slot 0; its path."""
        tmp = tempfile.mkdtemp(prefix="kv.b.", dir="/tmp")
        self.addCleanup(shutil.rmtree, tmp, True)
        h264 = os.path.join(tmp, "v.h264")
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=352x288:rate=25:duration=8,noise=alls=20:allf=t", "-c:v", "libx264", "-qp", "30",
                        "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-bsf:v", "h264_mp4toannexb", "-f", "h264", h264],
                       check=True, timeout=120)
        subprocess.run([prog("hdtool"), "repair"], env=self.root.env(), capture_output=True, timeout=120, check=True)
        path = os.path.join(self.part(2), rec_name(0, T0))
        subprocess.run([prog("kiftool"), "pack", path, "--video", h264, "--channel", "0", "--start", str(T0)],
                       env=self.root.env(), capture_output=True, timeout=120, check=True)
        rl = RecLog(os.path.join(self.part(1), "rec.log"))
        rl.data = bytearray(b"mirkmi" + struct.pack("<HIIIIIIII", 1, 0, 1, T0, T0, 1, 1, 0, 0))
        rl.put_slot(0, id=0, size=os.path.getsize(path), start=T0, end=T0 + 8, channel=0, type=0x10,
                    flags=VALID | FINISHED, location=1)
        rl.save()
        return path

    def test_power_cut_during_a_copy_leaves_no_partial_file_under_a_recordings_name(self):
        self.start_tools(KIV_TIME_SCALE=self.SCALE)
        src = self.seed_recording()
        closed = footage.closed_recordings(self.root)
        self.assertEqual(list(closed), [src])
        self.boot(tools=False)
        stick = self.plug_usb("256M")
        self.assertEqual(len(self.devices()[1]), 1)
        self.copying(0, 0)
        rc, out = board(self.root, "poweroff")
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.rec.p.wait(60), 91)
        # The copy was under way under a name of its own: no recording's
        # name on the stick.
        names = os.listdir(stick)
        self.assertEqual([n for n in names if n.endswith(".kif")], [], names)
        self.assertEqual(names, [rec_name(1, T0) + ".part"])
        self.assertLess(os.path.getsize(os.path.join(stick, names[0])), os.path.getsize(src))

        self.restart()
        footage.check(self.root, closed=closed, time_scale=self.SCALE)
        # The next copy to the stick takes the partial one away and leaves
        # the whole recording under its name.
        self.assertEqual(len(self.devices()[1]), 1)
        ret, progress = self.start_job(job(0, ("file", 1, 0)))
        self.assertEqual((ret, progress[-1]), (0, 100))
        self.rec.wait_for("backup: partial copy /mnt/sdb1/%s.part removed" % rec_name(1, T0))
        self.assertEqual(os.listdir(stick), [rec_name(1, T0)])
        self.assertEqual(read(os.path.join(stick, rec_name(1, T0))), read(src))


@unittest.skipUnless(shutil.which("xorriso"), "xorriso is not installed")
class DvdBackupTest(BackupCase):

    def disc_files(self):
        out = tempfile.mkdtemp(prefix="kv.d.", dir="/tmp")
        self.addCleanup(shutil.rmtree, out, True)
        subprocess.run(["xorriso", "-osirrox", "on", "-indev", self.root.path("/board/dvd/sr0/disc.iso"),
                        "-extract", "/", out], capture_output=True, timeout=60, check=True)
        files = {}
        for name in os.listdir(out):
            with open(os.path.join(out, name), "rb") as f:
                files[name] = f.read()
        return files

    def test_burn_progress_image_and_failure(self):
        paths = self.boot_seeded()
        # The burn's fifos are the recorder's and its tools' alone.
        for fifo in ("/tmp/isoff", "/tmp/mkiso_ctrl_fifo"):
            st = os.stat(self.root.path(fifo))
            self.assertTrue(stat.S_ISFIFO(st.st_mode), fifo)
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o600, fifo)
        # A drive behind USB, then one on the board's own bus: their kinds.
        rc, out = board(self.root, "dvd-add", "usb")
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.devices(), (0, [(0, DVD_USB, 0, 0, 3900, 3900)]))
        self.assertEqual(board(self.root, "dvd-remove")[0], 0)
        rc, out = board(self.root, "dvd-add", "speed=120")
        self.assertEqual(rc, 0, out)
        ret, devs = self.devices()
        self.assertEqual((ret, devs), (0, [(0, DVD_SATA, 0, 0, 3900, 3900)]))

        self.m.clear()
        self.seq += 1
        self.m.send(2, 9, BACKUP_START, START, seq=(3 << 16) | self.seq, body=job(0, ("sel", 0, 0, 0, 255)))
        first = self.m.take(to=2, tag=PROGRESS, timeout=20)
        self.assertEqual(struct.unpack("<I", first["body"])[0], 0)
        # A burn cannot be cancelled.
        self.assertEqual(self.ask(BACKUP_START, STOP)["ret"], DVD_RECORDING)
        ret, progress = self.job_end(timeout=90)
        self.assertEqual(ret, 0)
        self.assertEqual(progress[-1], 100)
        # Progress read from the burner's output on the way.
        self.assertTrue(any(0 < p < 100 for p in progress), progress)
        self.assertEqual(progress, sorted(progress), progress)
        want = {rec_name(0, T0 + 600 * i): read(paths[i]) for i in (0, 1, 2)}
        self.assertEqual(self.disc_files(), want)
        self.assertFalse(os.path.exists(self.root.path("/tmp/burn_index")))

        # A burning tool that fails: the burn's failure code.
        rc, out = board(self.root, "dvd-fault", "burn")
        self.assertEqual(rc, 0, out)
        ret, progress = self.start_job(job(0, ("file", 1, 5)))
        self.assertEqual(ret, DVD_BURN)
        self.assertNotIn(100, progress)
        # No disc: the same.
        board(self.root, "dvd-fault", "none")
        board(self.root, "dvd-disc", "eject")
        self.assertEqual(self.start_job(job(0, ("file", 1, 5)))[0], DVD_BURN)


class PcClientBackupTest(BackupCase):
    """The real communication manager between a PC client and the backup."""
    PLAYED = (15,)

    def test_a_pc_clients_backup_reports_to_that_client(self):
        port = free_port()
        store_ports(self, port)
        paths = self.boot_seeded()
        launcher = self.procs[1]
        launcher.wait_for("link keeper: connected", timeout=60)
        stick = self.plug_usb("256M")
        pc, _ = pc_login(port)
        self.addCleanup(pc.close)
        other, _ = pc_login(port, "user", "935046")
        self.addCleanup(other.close)
        r = wait_until("the record manager", lambda: (lambda a: a["ret"] != 0x90009 and a)(pc.ask(DEV_INFO, START)))
        self.assertEqual((r["ret"], struct.unpack_from("<I", r["body"])[0]), (0, 1))
        pc.send(cmd(BACKUP_START, START, param=77, body=job(0, ("file", 1, 0), ("file", 1, 6))))
        end = pc.take(tag=BACKUP_START, op=REPLY, timeout=60)
        self.assertEqual((end["ret"], end["param"]), (0, 77))
        progress = [struct.unpack("<I", m["body"])[0] for m in pc.got if m["tag"] == PROGRESS]
        self.assertEqual((progress[0], progress[-1]), (0, 100), progress)
        self.assertEqual(progress, sorted(progress), progress)
        self.assertEqual(read(os.path.join(stick, rec_name(1, T0))), read(paths[0]))
        # Neither another client nor the menu program's link heard of it.
        self.assertTrue(other.none(0.5, tag=PROGRESS))
        self.assertTrue(other.none(0.1, tag=BACKUP_START))
        self.assertNotIn("cmdTag=%x" % PROGRESS, launcher.text())
        self.assertNotIn("cmdTag=%x " % BACKUP_START, launcher.text())


if __name__ == "__main__":
    unittest.main()
