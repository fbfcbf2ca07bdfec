"""The simulated disks of a running board: the disk a fresh root gets, disks
plugged, failed and pulled through board control, checked from outside with
sfdisk and the root's /proc and /sys."""

import os
import re
import subprocess
import unittest

from kivtest import RecorderCase, board


def sfdisk_dump(image):
    r = subprocess.run(["sfdisk", "-d", image], capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError("sfdisk -d failed: " + r.stderr)
    return [(int(s), int(n), t) for s, n, t in
            re.findall(r"start=\s*(\d+), size=\s*(\d+), type=(\w+)", r.stdout)]


class DisksTest(RecorderCase):
    def read(self, target):
        with open(self.root.path(target)) as f:
            return f.read()

    def test_fresh_root_records_on_a_formatted_disk(self):
        rec = self.start()
        rec.wait_for("kiv-pid : main_thr_proc=")
        rc, out = board(self.root, "disk-list")
        self.assertEqual(rc, 0, out)
        self.assertIn("sda sata host=0 sectors=976773168 geometry=60801/255/63", out)
        self.assertIn("p1=ext3 p2=ext3 p3=ext3 p4=ext3", out)
        # Partition 1 (swap type) covers cylinders 5-17, the others a third
        # of the rest each; the last cylinder stays unused.
        cyl = 255 * 63
        bounds = [(5, 17), (18, 20278), (20279, 40539), (40540, 60800)]
        want = [((a - 1) * cyl, (b - a + 1) * cyl, "82" if i == 0 else "83") for i, (a, b) in enumerate(bounds)]
        self.assertEqual(sfdisk_dump(self.root.path("/board/disks/sda/disk.img")), want)
        parts = self.read("/proc/partitions")
        for i, (first, count, _) in enumerate(want):
            self.assertRegex(parts, r"\s+8\s+%d\s+%d sda%d\n" % (i + 1, count // 2, i + 1))
        self.assertTrue(os.path.isdir(self.root.path("/sys/block/sda/device/scsi_device:0:0:0:0")))
        self.assertEqual(self.read("/proc/ftsata/host0/link_state"), "1\n")

    def test_tools_server_mounts_a_partition_of_a_simulated_disk(self):
        from test_tools import ToolsClient
        # The record manager is left out: its start-up check and its own
        # mounts would race the mounts made here.
        rec = self.start(KIV_PLAYED_MODULES=9)
        rec.wait_for("kiv-pid : main_thr_proc=")
        c = ToolsClient(self.root, n=7)
        self.addCleanup(c.close)
        self.assertEqual(c.exec("/bin/busybox mkdir -p /mnt/sda2")[0], 0)
        self.assertEqual(c.exec("/bin/busybox mount -t ext3 -o noatime /dev/sda2 /mnt/sda2")[0], 0)
        self.assertIn("/dev/sda2 /mnt/sda2 ext3 rw,noatime 0 0", self.read("/proc/mounts"))
        with open(self.root.path("/mnt/sda2/probe.bin"), "wb") as f:
            f.write(b"x" * 4096)
        # The file landed on the partition, and the file system is in use.
        result, _, text = c.exec("dumpe2fs -h /dev/sda2")
        self.assertEqual(result, 0, text)
        self.assertIn("Filesystem state:         not clean", text)
        # A type the partition does not hold is refused; so is a second mount.
        self.assertNotEqual(c.exec("/bin/busybox mount -t vfat /dev/sda3 /mnt/sda2")[0], 0)
        self.assertEqual(c.exec("/bin/busybox umount /mnt/sda2")[0], 0)
        self.assertNotIn("/dev/sda2", self.read("/proc/mounts"))
        self.assertFalse(os.path.exists(self.root.path("/mnt/sda2/probe.bin")))
        result, _, text = c.exec("dumpe2fs -h /dev/sda2")
        self.assertIn("Filesystem state:         clean", text)
        self.assertEqual(c.exec("/bin/busybox mount -t ext3 /dev/sda2 /mnt/sda2")[0], 0)
        self.assertTrue(os.path.exists(self.root.path("/mnt/sda2/probe.bin")))

    def test_board_control_plugs_fails_and_pulls_disks(self):
        rec = self.start(KIV_DISKS="sata:20G:scale=1000")
        # The record manager's start-up check repairs file-system errors:
        # faults go in once it has ended.
        rec.wait_for("record init ret = ")
        rc, out = board(self.root, "disk-add", "sata", "20G", "blank")
        self.assertEqual((rc, out.strip()), (0, "ok sdb"))
        rc, out = board(self.root, "disk-add", "usb", "8G")
        self.assertEqual((rc, out.strip()), (0, "ok sdc"))
        with self.assertRaisesRegex(AssertionError, "does not contain a recognized partition table"):
            sfdisk_dump(self.root.path("/board/disks/sdb/disk.img"))
        self.assertEqual(sfdisk_dump(self.root.path("/board/disks/sdc/disk.img")), [(2048, 15622952, "c")])
        parts = self.read("/proc/partitions")
        self.assertRegex(parts, r" sdb\n")
        self.assertNotRegex(parts, r" sdb1\n")
        self.assertRegex(parts, r" sdc1\n")
        self.assertEqual(self.read("/proc/ftsata/host1/link_state"), "1\n")
        self.assertEqual(self.read("/sys/block/sdc/device/vendor"), "KIV     \n")

        rc, out = board(self.root, "disk-fault", "sdb", "fail")
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.read("/proc/ftsata/host1/link_state"), "0\n")
        rc, out = board(self.root, "disk-fault", "sda", "fs-error", "3")
        self.assertEqual(rc, 0, out)
        _, out = board(self.root, "disk-list")
        self.assertIn("p3=ext3!", out)
        self.assertIn("sdb sata host=1", out)
        self.assertIn(" failed", out)
        rc, out = board(self.root, "disk-fault", "sda", "fs-error", "9")
        self.assertNotEqual(rc, 0)

        rc, out = board(self.root, "disk-unplug", "sdc")
        self.assertEqual(rc, 0, out)
        self.assertNotIn("sdc", self.read("/proc/partitions"))
        self.assertFalse(os.path.exists(self.root.path("/sys/block/sdc")))
        rc, out = board(self.root, "disk-plug", "sdc")
        self.assertEqual(rc, 0, out)
        self.assertIn("sdc1", self.read("/proc/partitions"))

    def test_disks_survive_a_reboot(self):
        sup = self.start(supervised=True, KIV_DISKS="sata:20G")
        sup.wait_for("kiv-pid : main_thr_proc=")
        board(self.root, "disk-add", "usb", "4G")
        board(self.root, "disk-fault", "sda", "readonly")
        board(self.root, "reboot")
        sup.wait_for("<<<<<< kiv version 6.65 >>>>>>", count=2)
        sup.wait_for("kiv-pid : main_thr_proc=", count=2)
        _, out = board(self.root, "disk-list")
        self.assertIn("sda sata", out)
        self.assertIn("readonly", out)
        self.assertIn("sdb usb", out)
        self.assertNotIn("sdc", out)


if __name__ == "__main__":
    unittest.main()
