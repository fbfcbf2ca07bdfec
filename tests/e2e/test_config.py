"""The configuration file and the flash data block at start, read with the
test's own byte access (not the recorder's code)."""

import os
import stat
import struct
import subprocess
import unittest

from kivtest import RecorderCase, menu_languages, prog

CFG = "/mnt/mtd/config8.txt"
READY = "mobileVersion = 102"  # printed once the start-up steps on the configuration are done


def u8(b, off):
    return b[off]


def u16(b, off):
    return struct.unpack_from("<H", b, off)[0]


def u32(b, off):
    return struct.unpack_from("<I", b, off)[0]


def text(b, off, width):
    return bytes(b[off:off + width]).split(b"\0")[0].decode("latin-1")


class ConfigAtStartTest(RecorderCase):
    def read(self, target):
        with open(self.root.path(target), "rb") as f:
            return bytearray(f.read())

    def write(self, target, data):
        os.makedirs(os.path.dirname(self.root.path(target)), exist_ok=True)
        with open(self.root.path(target), "wb") as f:
            f.write(data)

    def run_once(self, *needles):
        rec = self.start()
        rec.wait_for(READY)
        for n in needles:
            rec.wait_for(n)
        self.procs.pop().stop()
        return rec

    def test_first_start_creates_the_defaults_and_the_next_completes_the_file(self):
        rec = self.run_once("new kivVersion=641")
        f = self.read(CFG)
        self.assertEqual(len(f), 12668)  # the e-mail section is not written at creation
        self.assertEqual(stat.S_IMODE(os.stat(self.root.path(CFG)).st_mode), 0o600)
        self.assertEqual(u16(f, 8), 1601)
        self.assertEqual((u16(f, 356 + 20), u16(f, 356 + 22), u16(f, 356 + 36)), (7777, 80, 8888))
        self.assertEqual(u32(f, 356), 0xC0A8006F)
        accounts = [(text(f, 11616 + 32 * i, 8), text(f, 11616 + 32 * i + 8, 8), f[11616 + 32 * i + 16],
                     f[11616 + 32 * i + 17], struct.unpack_from("<3I", f, 11616 + 32 * i + 20)) for i in range(12)]
        self.assertEqual(accounts[:3], [("admin", "480721", 1, 1, (0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)),
                                        ("default", "935046", 1, 1, (0xFFFFFFFF, 0, 0)),
                                        ("user", "935046", 1, 1, (0xFFFFFFFF, 0x1FFF, 0xFFF))])
        self.assertTrue(all(a[0] == "" for a in accounts[3:]))
        self.assertEqual([text(f, 12316 + 16 * c, 16) for c in range(8)], ["CH %02d" % (c + 1) for c in range(8)])
        for c in range(8):
            self.assertEqual(bytes(f[152 + 8 * c:160 + 8 * c]), bytes([0, 1, 25, 2, 20, 1, 4, 0]))
            # Start-up writes the sub-stream values of every start over the creation ones.
            self.assertEqual(bytes(f[12604 + 8 * c:12612 + 8 * c]), bytes([0, 1, 3, 2, 20, 0, 144, 0]))
        self.assertNotIn("480721", rec.text())
        # The flash's file table had the PAL boot logo unpacked.
        logo = self.read("/tmp/boot_logo")
        self.assertEqual(struct.unpack_from("<2I", logo, 0), (200, 150))

        # A value changed while the recorder is off stays; the file is completed.
        f[12316 + 16 * 2:12316 + 16 * 3] = b"Yard".ljust(16, b"\0")
        self.write(CFG, f)
        self.run_once("CONFIGSIZE=13248, left=13248, offset=0, ret=12668")
        g = self.read(CFG)
        self.assertEqual(len(g), 13248)
        self.assertEqual(text(g, 12316 + 32, 16), "Yard")
        self.assertEqual(g[:12668], f)
        self.assertEqual(bytes(g[12668:]), bytes(580))

    def test_an_older_layout_is_migrated_at_start(self):
        self.run_once()
        new = self.read(CFG)
        # The same settings in layout 300: eight 20-byte overlay entries, the
        # tail right after them, no e-mail section.
        old = bytearray(new[:12000])
        struct.pack_into("<H", old, 8, 300)
        struct.pack_into("<I", old, 356, 0x0A010203)
        old[260 + 12 * 2 + 8] = 0                      # channel 2 without a PTZ protocol
        for i in range(8):
            old += struct.pack("<4I4B", 100 + i, 200, 0, 0, 0, 1, 0, 0)
        tail = bytearray(new[12288:12668])
        tail[0] = 9                                   # output volume
        tail[12] = 2                                  # VGA resolution
        tail[28:44] = b"Old gate".ljust(16, b"\0")    # channel 1's name
        old += tail
        self.assertEqual(len(old), 12540)
        self.write(CFG, old)
        self.write("/mnt/mtd/log.txt", b"\1" * 64)

        self.run_once("old kivVersion=12c", "new kivVersion=641")
        f = self.read(CFG)
        self.assertEqual(len(f), 13248)
        self.assertEqual(u16(f, 8), 1601)
        self.assertEqual(u32(f, 356), 0x0A010203)
        self.assertEqual(f[260 + 12 * 2 + 8], 1)
        self.assertEqual(bytes(f[56:260]), bytes(old[56:260]))
        self.assertEqual(bytes(f[356:12000]), bytes(old[356:12000]))
        for i in range(8):
            self.assertEqual(struct.unpack_from("<8I4B", f, 12000 + 36 * i), (480, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0))
        self.assertEqual((f[12288], f[12289], f[12300]), (4, 42, 2))  # output default, resolution kept
        self.assertEqual(text(f, 12316, 16), "Old gate")
        self.assertEqual(bytes(f[12308:12604]), bytes(tail[20:316]))
        self.assertEqual(bytes(f[12668:]), bytes(580))
        self.assertTrue(os.path.exists(self.root.path("/mnt/mtd/log.txt")))
        self.assertFalse(os.path.exists(self.root.path("/mnt/mtd/config8_to.txt")))

    def test_a_layout_below_288_is_made_afresh_and_the_log_removed(self):
        old = bytearray(12540)
        struct.pack_into("<H", old, 8, 287)
        self.write(CFG, old)
        self.write("/mnt/mtd/log.txt", b"\1" * 64)
        self.run_once("old kivVersion=11f", "xxxx ret = -1, old version = 11f")
        f = self.read(CFG)
        self.assertEqual(len(f), 12668)
        self.assertEqual(u16(f, 8), 1601)
        self.assertEqual(text(f, 11616, 8), "admin")
        # The old log is gone (the logger may already have begun a new one).
        log = self.root.path("/mnt/mtd/log.txt")
        self.assertFalse(os.path.exists(log) and self.read("/mnt/mtd/log.txt")[:64] == b"\1" * 64)

    def test_a_flash_block_with_a_bad_magic_gives_the_defaults(self):
        part = bytearray(b"\xff" * 0x100000)
        part[0xFFB80:0xFFB80 + 1152] = bytes(1152)
        struct.pack_into("<II", part, 0xFFB80 + 28, 1, 1)  # an NTSC board's words, but no magic
        self.write("/dev/mtd2", part)
        rec = self.run_once("error magic")
        f = self.read(CFG)
        self.assertEqual((f[56 + 3], f[56 + 5]), (0, 0))  # language and video system from a zero block
        self.assertFalse(os.path.exists(self.root.path("/tmp/boot_logo")))
        self.assertIn("logo_split_P /tmp/boot_logo", rec.text())  # the file table is still read

    def kiv_cfg(self, *args):
        r = subprocess.run([prog("kiv_cfg")] + list(args), env=self.root.env(), capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_the_configuration_tool_creates_it_from_the_flash_block_too(self):
        # A root whose board never ran: the tool makes the configuration
        # (as the run command does before the first start) with the factory
        # flash block's language (English) and video system (PAL).
        self.kiv_cfg("rec-mode", "2", "2")
        f = self.read(CFG)
        self.assertEqual((f[56 + 3], f[56 + 5]), (1, 0))
        self.assertTrue(os.path.exists(self.root.path("/dev/mtd2")))
        self.assertEqual((f[11572], f[11573], f[11574]), (2, 2, 0))  # the record modes asked for

        # An NTSC board whose default language is 5: the configuration the
        # tool creates says so, and the recorder keeps it.
        part = self.read("/dev/mtd2")
        struct.pack_into("<I", part, 0xFFB80 + 28, 1)
        struct.pack_into("<I", part, 0xFFB80 + 36, 5)
        os.unlink(self.root.path(CFG))
        self.write("/dev/mtd2", part)
        self.kiv_cfg("show")
        f = self.read(CFG)
        self.assertEqual((f[56 + 3], f[56 + 5]), (5, 1))
        rec = self.run_once("new kivVersion=641")
        self.assertIn("hw: ", rec.text())
        g = self.read(CFG)
        self.assertEqual((g[56 + 3], g[56 + 5]), (5, 1))

    def test_the_configuration_tool_sets_the_menu_language(self):
        # Byte 3 of the system parameters, which PC clients cannot set; the
        # tool names the language, as the menu's table of them does.
        names = {code: name for code, name, _, _ in menu_languages().LANGUAGES}
        self.assertIn("lang 1   (English)\n", self.kiv_cfg("show"))
        self.assertIn("lang 0   (Chinese (simplified))\n", self.kiv_cfg("lang", "0"))
        f = self.read(CFG)
        self.assertEqual((f[56 + 3], f[56 + 5]), (0, 0))
        for bad in ("21", "-1", "x", ""):
            r = subprocess.run([prog("kiv_cfg"), "lang", bad], env=self.root.env(), capture_output=True, text=True,
                               timeout=30)
            self.assertEqual(r.returncode, 2, bad)
            self.assertIn("kiv_cfg lang N                 (0-20, the menu's language, below)\n", r.stderr)
            # The usage names every language after its code.
            listed = r.stderr.split("the menu's languages (kiv_cfg lang N):\n")[1]
            self.assertEqual(" ".join(listed.split()), ", ".join("%d %s" % (c, names[c]) for c in sorted(names)))
        self.assertEqual(self.read(CFG)[56 + 3], 0)
        self.assertIn("lang 20   (Latvian)\n", self.kiv_cfg("lang", "20"))
        self.assertEqual(self.read(CFG)[56:56 + 8], f[56:56 + 3] + bytes([20]) + f[56 + 4:56 + 8])

    def test_the_configuration_tool_names_the_record_modes_and_the_rtsp_ports_range(self):
        out = self.kiv_cfg("rec-mode", "2", "1", "0", "0", "1")
        self.assertIn("rec-mode 2 1 0 0 1 0 0 0   (channels 1-8: manual schedule stop stop schedule stop stop stop; "
                      "0 stop, 1 schedule, 2 manual)\n", out)
        self.assertNotIn("fresh root", out, "the modes are chosen")
        # The RTSP port: its RTP ports lie 4466 above it, below 65536.
        self.assertIn("rtsp-port 61068\n", self.kiv_cfg("rtsp-port", "61068"))
        for bad in ("61069", "62000", "65535", "0", "x"):
            r = subprocess.run([prog("kiv_cfg"), "rtsp-port", bad], env=self.root.env(), capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(r.returncode, 2, bad)
            self.assertEqual(r.stderr, "kiv_cfg: rtsp-port %s: the RTSP port is a number from 1 to 61068 (the video's "
                             "RTP and RTCP ports are the RTSP port + 4466 and the next one, the audio's 10 below, and "
                             "must stay below 65536)\n" % bad)
        self.assertIn("rtsp-port 61068\n", self.kiv_cfg("show"))
        r = subprocess.run([prog("kiv_cfg")], env=self.root.env(), capture_output=True, text=True, timeout=30)
        self.assertIn("kiv_cfg rtsp-port N            (1-61068)\n", r.stderr)

    def test_a_value_out_of_its_range_is_refused_with_the_reason_and_the_usage_shows_each_range(self):
        self.kiv_cfg("file-minutes", "7")
        self.kiv_cfg("show")  # the second opening completes the file
        kept = self.read(CFG)
        for args, why in (
                (("lang", "21"), "the menu's language is a number from 0 to 20 (below)"),
                (("file-minutes", "0"), "the file duration is a number of minutes from 1 to 120"),
                (("file-minutes", "121"), "the file duration is a number of minutes from 1 to 120"),
                (("file-minutes", "5x"), "the file duration is a number of minutes from 1 to 120"),
                (("rec-mode", "2", "3"), "a record mode is 0 (stop), 1 (schedule) or 2 (manual)"),
                (("audio", "8", "1"), "the channel is a number from 0 to 7, then 1 (records its audio) or 0 (does "
                                      "not)"),
                (("audio", "0", "2"), "the channel is a number from 0 to 7, then 1 (records its audio) or 0 (does "
                                      "not)"),
                (("ports", "17777", "65536"), "each port is a number from 1 to 65535")):
            with self.subTest(args=args):
                r = subprocess.run([prog("kiv_cfg")] + list(args), env=self.root.env(), capture_output=True,
                                   text=True, timeout=30)
                self.assertEqual(r.returncode, 2)
                first = r.stderr.split("\n")[0]
                self.assertEqual(first, "kiv_cfg: %s: %s" % (" ".join(args), why))
                if args[0] == "lang":  # the languages follow, by their codes
                    self.assertIn("the menu's languages (kiv_cfg lang N):\n  0 Chinese (simplified), 1 English,",
                                  r.stderr)
                else:
                    self.assertEqual(r.stderr, first + "\n")
        self.assertEqual(self.read(CFG), kept, "nothing refused is stored")
        self.assertIn("file-minutes 7\n", self.kiv_cfg("show"))
        # A wrong command gets the usage, with each setting's range.
        r = subprocess.run([prog("kiv_cfg"), "file-minutes"], env=self.root.env(), capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 2)
        for line in ("usage: kiv_cfg rec-mode M0 [M1 ... M7]  (0-2 each: 0 stop, 1 schedule, 2 manual)\n",
                     "       kiv_cfg audio CH 0|1           (CH 0-7)\n",
                     "       kiv_cfg file-minutes N         (1-120)\n",
                     "       kiv_cfg rtsp-port N            (1-61068)\n",
                     "       kiv_cfg ports PC MOBILE        (1-65535 each)\n",
                     "       kiv_cfg lang N                 (0-20, the menu's language, below)\n"):
            self.assertIn(line, r.stderr)

    def test_get_prints_a_stored_section_beside_a_running_recorder_and_writes_nothing(self):
        self.kiv_cfg("lang", "5")
        f = self.read(CFG)
        f[356 + 48:356 + 48 + 6] = b"pppusr"  # PPPoE user, then its password
        f[356 + 80:356 + 80 + 7] = b"secret1"
        self.write(CFG, f)
        rec = self.start()
        rec.wait_for(READY)
        # A fresh configuration gets its MAC address stored when the network
        # links start, after the start-up steps on the configuration.
        rec.wait_for("eth0 mac :")
        before = self.read(CFG)
        mtime = os.stat(self.root.path(CFG)).st_mtime_ns
        out = self.kiv_cfg("get", "sys_param")
        self.assertEqual(out.splitlines(), [
            "sys_param.dateTimeFormat %s" % before[56:59].hex(),
            "sys_param.language 5",
            "sys_param.remoteId %d" % before[56 + 4],
            "sys_param.videoSystem %d" % before[56 + 5],
            "sys_param.pad6 %s" % before[62:64].hex(),
        ])
        # Entries of a section with several; nested records; texts and
        # passwords (masked) of the network settings.
        colours = self.kiv_cfg("get", "chn_color").splitlines()
        self.assertEqual(len(colours), 8 * 4)
        self.assertEqual(colours[4], "chn_color[1].brightness %d" % before[120 + 4])
        sched = self.kiv_cfg("get", "sched_record").splitlines()
        self.assertIn("sched_record[55].ranges[3].endHour %d" % before[8660 + 55 * 36 + 4 + 3 * 8 + 4], sched)
        net = self.kiv_cfg("get", "net_param")
        self.assertIn("net_param.cmdPort %d\n" % u16(before, 356 + 20), net)
        self.assertIn('net_param.pppoePassword "********"\n', net)
        self.assertIn('net_param.ddnsPassword ""\n', net)
        self.assertNotIn("secret1", net)
        self.assertIn('net_param.pppoeUser "pppusr"\n', net)
        self.assertIn('mail.password ""\n', self.kiv_cfg("get", "mail"))
        r = subprocess.run([prog("kiv_cfg"), "get", "no_such"], env=self.root.env(), capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn("no section no_such", r.stderr)
        self.assertEqual(self.read(CFG), before)
        self.assertEqual(os.stat(self.root.path(CFG)).st_mtime_ns, mtime)
        self.assertIsNone(rec.p.poll(), "the recorder runs on")

    def test_get_without_a_name_and_a_wrong_name_list_the_sections(self):
        listed = self.kiv_cfg("get").splitlines()
        self.assertIn("sys_param 1", listed)
        self.assertIn("chn_color 8", listed)
        self.assertIn("sched_record 56", listed)
        # Each listed name is one `get` prints, with as many entries as said.
        for line in listed:
            name, entries = line.split()
            with self.subTest(section=name):
                out = self.kiv_cfg("get", name).splitlines()
                prefix = name + ("." if entries == "1" else "[")
                self.assertTrue(out and all(o.startswith(prefix) for o in out), out[:2])
                if entries != "1":
                    self.assertTrue(any(o.startswith("%s[%d]." % (name, int(entries) - 1)) for o in out))
                    self.assertFalse(any(o.startswith("%s[%s]." % (name, entries)) for o in out))
        r = subprocess.run([prog("kiv_cfg"), "get", "sys_parm"], env=self.root.env(), capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 2)
        lines = r.stderr.splitlines()
        self.assertIn("no section sys_parm", lines[0])
        self.assertEqual(lines[1:], listed)


if __name__ == "__main__":
    unittest.main()
