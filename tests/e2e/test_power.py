"""Reboot, power-off and firmware update: the orderly shutdown with the
record manager's and the logger's acknowledgements (played by outside
modules), its 100 s guard (shortened by the time scale), and updates from a
simulated USB disk with images built by kiv_mkimage."""

import os
import struct
import subprocess
import unittest

from kivtest import Modules, RecorderCase, board, prog
from test_record import wait_until

REPLY, START = 0x8000, 4
REBOOT, SYS_UPDATE, SHUTDOWN, USB_UPDATE = 0x10004, 0x10005, 0x1000B, 0x10016
HD_POWEROFF, HD_POWEROFF_ACK, LOG_ACK = 0x90012, 0x1000A, 0x1000C
SCALE = 50  # the 100 s guard passes in 2 s


class PowerCase(RecorderCase):
    def boot(self, ids):
        # The logger, the scheduler and the record manager are left to the
        # outside modules (or to nobody), as are the modules of `ids`.
        played = sorted(set(ids) | {7, 8, 9})
        self.rec = self.start(KIV_TIME_SCALE=SCALE, KIV_PLAYED_MODULES=",".join(map(str, played)))
        self.rec.wait_for("Not necessary to detect module again !!")
        self.m = Modules(self.root, ids)
        self.addCleanup(self.m.close)

    def ended(self, status, timeout=20):
        self.assertEqual(self.rec.p.wait(timeout), status, self.rec.text()[-3000:])

    def still_running(self, wait=0.5):
        try:
            self.rec.p.wait(wait)
        except Exception:
            return True
        return False

    def acknowledge(self, seq=0, as_src=None):
        """Plays the record manager and the logger answering the shutdown."""
        self.m.send(9, 1, HD_POWEROFF_ACK, START, seq=seq, as_src=as_src)
        # The logger's acknowledgement echoes the seq of the event it logged,
        # so either may come last.
        self.m.send(7, 1, LOG_ACK, START, seq=seq)

    def cut_power_on_panel_request(self):
        """Plays the front panel: its power-off frame on the panel line."""
        req = self.m.take(to=15, tag=0xF0006, timeout=15)
        fd = os.open(self.root.path("/dev/ttyS1"), os.O_RDWR | os.O_NOCTTY)
        os.write(fd, bytes([0x66, 2, 0, 0x66 ^ 2 ^ 0]))
        os.close(fd)
        return req


class ShutdownTest(PowerCase):
    def test_reboot_waits_for_both_acknowledgements(self):
        self.boot([2, 4, 7, 9, 15])
        self.m.send(2, 1, REBOOT, START, seq=0x30001)
        # A network user's request is answered with its seq and with seq 0.
        self.m.take(to=2, tag=REBOOT, op=REPLY, seq=0x30001)
        self.m.take(to=2, tag=REBOOT, op=REPLY, seq=0)
        self.assertEqual(self.m.take(to=7, tag=0x70007)["param"], REBOOT)
        self.m.take(to=9, tag=HD_POWEROFF, op=START)
        self.m.take(to=15, tag=0xF0005)
        self.m.send(9, 1, HD_POWEROFF_ACK, START)
        self.assertTrue(self.still_running(0.8), "rebooted before the logger's acknowledgement")
        self.m.send(7, 1, LOG_ACK, START)
        self.m.take(to=4, tag=0x4001E)
        self.ended(90)
        self.rec.wait_for("rebooting")

    def test_reboot_without_the_modules_that_acknowledge(self):
        self.boot([2])
        self.m.send(2, 1, REBOOT, START)
        self.ended(90, timeout=10)
        self.rec.wait_for("record manager not running")
        self.rec.wait_for("logger not running")

    def test_reboot_forced_when_the_record_manager_never_answers(self):
        self.boot([2, 7, 9])
        self.m.send(2, 1, REBOOT, START)
        self.m.take(to=9, tag=HD_POWEROFF)
        self.m.send(7, 1, LOG_ACK, START)
        self.ended(90)
        self.rec.wait_for("RebootTimeout")

    def test_power_off_ends_in_the_panel_cutting_the_power(self):
        self.boot([2, 4, 7, 9, 15])
        self.m.send(2, 1, SHUTDOWN, START, seq=7)
        self.m.take(to=2, tag=SHUTDOWN, op=REPLY, seq=7)
        self.assertEqual(self.m.take(to=7, tag=0x70007)["param"], SHUTDOWN)
        self.m.take(to=9, tag=HD_POWEROFF)
        self.acknowledge(seq=7)
        self.m.take(to=4, tag=0x4001E)
        self.assertEqual(self.cut_power_on_panel_request()["seq"], 7)
        self.ended(91)

    def test_power_off_goes_on_after_the_guard(self):
        self.boot([2, 9, 15])  # a record manager that never answers
        self.m.send(2, 1, SHUTDOWN, START)
        self.m.take(to=9, tag=HD_POWEROFF)
        self.cut_power_on_panel_request()
        self.ended(91)
        self.rec.wait_for("acknowledgements not received in 100 s")


class UpdateCase(PowerCase):
    def usb_disk(self):
        rc, out = board(self.root, "disk-add", "usb", "1G")
        self.assertEqual(rc, 0, out)
        self.usb = out.split()[1]
        return self.root.path("/board/disks/%s/part1" % self.usb)

    def mkimage(self, path, *args):
        r = subprocess.run([prog("kiv_mkimage"), path] + list(args), capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)

    def usb_update(self):
        self.m.send(2, 1, USB_UPDATE, START)
        return self.m.take(to=2, tag=USB_UPDATE, op=REPLY, timeout=15)


class UpdateTest(UpdateCase):
    def test_usb_update_writes_the_flash_with_progress_and_reboots(self):
        self.boot([2, 3, 4, 7, 8, 9, 15])
        part = self.usb_disk()
        image = os.path.join(part, "mbootpImage")
        self.mkimage(image, "--version", "321", "--rom", "tv=1,lang=3,flags=0,hw=0x77",
                     "1=random:2621440:5", "2=random:1048576:6")
        r = self.usb_update()
        self.assertEqual(r["ret"], 0)
        self.assertEqual(struct.unpack("<I", r["body"])[0], 321 | (1601 << 16))

        self.m.send(2, 1, SYS_UPDATE, START, seq=0x1234)
        self.m.take(to=2, tag=SYS_UPDATE, op=REPLY, ret=0)
        self.m.take(to=2, tag=0x2001B)
        self.m.take(to=8, tag=0x80011)
        self.m.take(to=15, tag=0xF0005)
        self.assertEqual(self.m.take(to=7, tag=0x70007)["param"], SYS_UPDATE)
        # Recording is stopped by the main module itself (the record manager
        # takes a power-off from it alone).
        off = self.m.take(to=9, tag=HD_POWEROFF)
        self.assertEqual((off["src"], off["seq"]), (1, 0x1234))
        # Only one update at a time.
        self.assertEqual(self.usb_update()["ret"], 0x10015)
        self.acknowledge(seq=0x1234)

        progress = []
        while not progress or progress[-1] != 100:
            p = self.m.take(to=2, tag=0x10023, timeout=30)
            progress.append(struct.unpack("<I", p["body"])[0])
        self.assertEqual(progress, [10, 50, 65, 80, 90, 100])
        # The reboot notice answers the module that asked for the update.
        end = self.m.take(tag=REBOOT, op=REPLY, ret=0)
        self.assertEqual((end["to"], end["seq"]), (2, 0x1234))
        self.ended(90)

        with open(image, "rb") as f:
            img = f.read()
        with open(self.root.path("/dev/mtdblock0"), "rb") as f:
            self.assertEqual(f.read(2621440), img[:2621440])
        with open(self.root.path("/dev/mtd2"), "rb") as f:
            mtd2 = f.read()
        self.assertEqual(mtd2[:0xFFB80], img[2621440:2621440 + 0xFFB80])
        hw, ch, fac, tv = struct.unpack_from("<IIII", mtd2, 0xFFB80 + 16)
        self.assertEqual((hw, tv), (0x77, 5))  # the image's board code, this recorder's video system
        # The configuration went down to the image's layout (321: no e-mail section).
        self.assertEqual(os.path.getsize(self.root.path("/mnt/mtd/config8.txt")), 12668)

    def test_usb_images_that_are_refused(self):
        self.boot([2, 9])
        self.assertEqual(self.usb_update()["ret"], 0x1000B, "no USB disk")
        part = self.usb_disk()
        self.assertEqual(self.usb_update()["ret"], 0x1000C, "no image on the disk")
        image = os.path.join(part, "mbootpImage")
        good = ["1=random:1048576:1", "2=random:1048576:2"]
        rows = [
            ("another model", ["--model", "0x1E010006"] + good, None, 0x1000E),
            # A refused trailer and a wrong sum are both an image that
            # fails its check.
            ("the old magic on version 1601", ["--magic", "MirkMirk"] + good, None, 0x1000D),
            ("more sub-images than fit", ["--count", "6"] + good, None, 0x1000D),
            ("a damaged sampled word", good, lambda b: b[:0x3C000] + bytes([b[0x3C000] ^ 1]) + b[0x3C001:], 0x1000D),
            ("shorter than its trailer", good, lambda b: b[:100], 0x1000D),
        ]
        for what, args, damage, code in rows:
            with self.subTest(what):
                self.mkimage(image, *args)
                if damage:
                    with open(image, "rb") as f:
                        data = damage(f.read())
                    with open(image, "wb") as f:
                        f.write(data)
                r = self.usb_update()
                self.assertEqual((r["ret"], r["body"]), (code, b""))
        # An update without an image that passed its checks changes nothing.
        self.m.send(2, 1, SYS_UPDATE, START)
        self.m.take(to=2, tag=SYS_UPDATE, op=REPLY, ret=0x1000B)
        self.assertTrue(self.m.none(0.5, to=9, tag=HD_POWEROFF))
        self.assertTrue(self.still_running(0.1))

    def test_preparing_an_upload(self):
        self.boot([3, 9, 13])
        os.makedirs(self.root.path("/bin/web"), exist_ok=True)
        self.m.send(3, 1, 0x10021, START, seq=0x50001, param=11)
        # Flash space is freed, recording stops (asked by the main module, the
        # only one the record manager takes a power-off from) and playback
        # stops on behalf of the asker.
        off = self.m.take(to=9, tag=HD_POWEROFF)
        self.assertEqual((off["src"], off["seq"], off["param"]), (1, 0x50001, 11))
        self.m.take(to=13, tag=0xD0023, src=3)
        self.assertFalse(os.path.exists(self.root.path("/bin/web")))
        # The acknowledgement comes from the record manager; the answer goes
        # to the module that asked, with its seq and param.
        self.m.send(9, 1, HD_POWEROFF_ACK, START, seq=0x50001)
        r = self.m.take(to=3, tag=0x30019)
        self.assertEqual((r["seq"], r["param"], r["ret"]), (0x50001, 11, 0))
        self.m.send(3, 1, 0x10021, START, seq=0x60001)
        self.assertEqual(self.m.take(to=3, tag=0x30019)["ret"], 0x10015)
        self.assertTrue(self.still_running(0.1))

    def test_failed_full_check_reboots_with_the_flash_unchanged(self):
        self.boot([2])  # no record manager or logger: the guard ends the wait
        part = self.usb_disk()
        image = os.path.join(part, "mbootpImage")
        self.mkimage(image, "1=random:1048576:1")
        with open(image, "r+b") as f:
            f.seek(8)  # between the quick check's samples
            f.write(b"\xff\xff\xff\xff")
        self.assertEqual(self.usb_update()["ret"], 0)
        with open(self.root.path("/dev/mtdblock0"), "rb") as f:
            before = f.read(1048576)
        self.m.send(2, 1, SYS_UPDATE, START)
        self.m.take(to=2, tag=SYS_UPDATE, op=REPLY, ret=0)
        self.m.take(to=2, tag=SYS_UPDATE, op=REPLY, ret=0x10010, timeout=15)
        self.ended(90)
        with open(self.root.path("/dev/mtdblock0"), "rb") as f:
            self.assertEqual(f.read(1048576), before)


class RealModulesTest(UpdateCase):
    """The shutdown with the recorder's own logger and record manager, while
    channels record; outside modules play only the network side, the panel
    and the alarm module."""

    PLAYED = [2, 3, 4, 13, 15]

    def boot_recording(self):
        subprocess.run([prog("kiv_cfg"), "rec-mode", "2", "2"], env=self.root.env(), capture_output=True, check=True)
        self.rec = self.start(KIV_PLAYED_MODULES=",".join(map(str, self.PLAYED)))
        self.rec.wait_for("kiv-pid : rec_msg_recv=", timeout=60)
        self.m = Modules(self.root, self.PLAYED)
        self.addCleanup(self.m.close)
        self.rec.wait_for("record init ret = 0", timeout=90)
        wait_until("both channels recording", lambda: self.open_files() == {(0, 0), (1, 0)}, timeout=60)

    def disk_log(self):
        with open(self.root.path("/board/disks/sda/part1/disk.log"), "rb") as f:
            return f.read()

    def open_files(self):
        d = self.disk_log()
        return {(c, t) for c in range(8) for t in range(5) if struct.unpack_from("<I", d, 236 + 4 * (c * 5 + t))[0]}

    def log_records(self, code):
        with open(self.root.path("/mnt/mtd/log.txt"), "rb") as f:
            data = f.read()
        return [o for o in range(64, 64 + 64 * 1023, 64)
                if struct.unpack_from("<I", data, o + 4)[0] & 1 and struct.unpack_from("<I", data, o + 12)[0] == code]

    def test_preparing_an_upload_closes_the_recordings_and_answers_at_once(self):
        self.boot_recording()
        self.m.send(3, 1, 0x10021, START, seq=0x50001, param=11)
        r = self.m.take(to=3, tag=0x30019, timeout=20)
        self.assertEqual((r["src"], r["seq"], r["param"], r["ret"]), (1, 0x50001, 11, 0))
        self.rec.wait_for("send HD_SYSTEM_POWEROFF_ACK")
        self.assertEqual(self.open_files(), set())
        self.assertNotIn("acknowledgements not received", self.rec.text())

    def test_update_closes_every_file_before_the_flash_is_written(self):
        self.boot_recording()
        part = self.usb_disk()
        self.mkimage(os.path.join(part, "mbootpImage"), "1=random:1048576:1")
        self.assertEqual(self.usb_update()["ret"], 0)
        self.m.send(2, 1, SYS_UPDATE, START, seq=0x1234, param=5)
        self.m.take(to=2, tag=SYS_UPDATE, op=REPLY, ret=0)
        # Both acknowledgements come within seconds, and every file is closed
        # in disk.log when the flash write begins (progress 10).
        first = self.m.take(to=2, tag=0x10023, timeout=20)
        self.assertEqual(struct.unpack("<I", first["body"])[0], 10)
        self.assertEqual(self.open_files(), set())
        self.rec.wait_for("send HD_SYSTEM_POWEROFF_ACK")
        self.rec.wait_for("proc_logPowerOffAck")
        self.ended(90, timeout=60)
        # The answer at the end goes to the module that asked.
        end = self.m.take(to=2, tag=REBOOT, op=REPLY)
        self.assertEqual((end["seq"], end["param"]), (0x1234, 5))
        self.assertNotIn("acknowledgements not received", self.rec.text())

    def test_a_reboot_answer_that_comes_back_is_not_a_new_request(self):
        # Nobody plays the communication manager: the reboot's answer to it
        # comes back from the router as undeliverable.
        self.PLAYED = [3, 4, 13, 15]
        self.boot_recording()
        self.m.send(3, 1, REBOOT, START, seq=9)
        self.ended(90, timeout=30)
        self.assertEqual(len(self.log_records(REBOOT)), 1, self.rec.text()[-3000:])
        self.assertEqual(self.rec.text().count("==== recv system reboot"), 1)
        self.assertEqual(self.open_files(), set())


if __name__ == "__main__":
    unittest.main()
