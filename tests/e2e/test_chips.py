"""The video decoder chips and the video output through the real recorder:
the chips' registers after start per chip kind and TV system (read with
kiv_board i2c), an alarm client of the test's own on "/tmp/front_chip"
hearing video loss and motion, a camera of the wrong TV system recorded
without colour (decoded by ffmpeg), the default colours and the chip's
audio at a restore and a power-off, and output switching through
"/tmp/output_detect" with the playback module and the communication
manager played by the test."""

import glob
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from kivtest import ModuleClient, Modules, RecorderCase, board, prog, wait_until

FCHIP = struct.Struct("<III64s")   # front_chip_msg_t
ALARM = struct.Struct("<II")       # front_chip_alarm_t
ODM = struct.Struct("<iII")        # output_detect_msg

REPLY, START = 0x8000, 4
RESTORE, SHUTDOWN = 0x10014, 0x1000B
HD_POWEROFF_ACK, LOG_ACK, PANEL_POWER_OFF = 0x1000A, 0x1000C, 0xF0006
REINIT_OSD_MENU, OUTPUT_RESET = 0x20022, 0xD0021


def regs(root, addr):
    """All 256 registers of the chip at `addr`."""
    rc, out = board(root, "i2c", hex(addr))
    assert rc == 0, out
    return bytes.fromhex(out.split(None, 1)[1])


def run(*argv, env=None):
    r = subprocess.run(list(argv), capture_output=True, text=True, timeout=120, env=env)
    if r.returncode != 0:
        raise AssertionError("%s failed: %s" % (argv[0], r.stdout + r.stderr))
    return r.stdout


class Client:
    """A client of one of the chips' servers, with its own socket file."""

    def __init__(self, root, server, prefix):
        self.sock = wait_until("the server " + server,
                               lambda: self._connect(root, server, prefix), timeout=30)
        self.buf = b""

    @staticmethod
    def _connect(root, server, prefix):
        try:
            return ModuleClient(root, prefix, server=server).sock
        except OSError:
            return None

    def send(self, data):
        self.sock.sendall(data)

    def recv(self, n, timeout=10):
        end = time.monotonic() + timeout
        while len(self.buf) < n:
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                chunk = self.sock.recv(256)
            except socket.timeout:
                return None
            if not chunk:
                raise EOFError("the server closed the connection")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def close(self):
        self.sock.close()


class AlarmClient(Client):
    """The alarm module's side of "/tmp/front_chip"."""

    def __init__(self, root):
        super().__init__(root, "/tmp/front_chip", "/tmp/motion_alarm")
        self.send(FCHIP.pack(0, 1, 0, b""))

    def alarm(self, timeout=10):
        b = self.recv(ALARM.size, timeout)
        return ALARM.unpack(b) if b else None


class ChipRegistersTest(RecorderCase):
    """The chips after start: images, tables, patches and sharpness of each
    kind, for the configured TV system, as the Part's tables give them."""

    def boot(self, decoder, args, ntsc=False):
        if ntsc:
            run(prog("kiv_cfg"), "video-system", "NTSC", env=self.root.env())
            with open(self.root.path("/mnt/mtd/boot.sh"), "w") as f:
                f.write("#!/bin/sh\nOUTPUT=auto\nSTANDARD=NTSC\n")
        self.rec = self.start(*args, KIV_BOARD_DECODER=decoder)
        self.rec.wait_for("kiv-pid : fchip_proc=", timeout=60)
        self.rec.wait_for("Not necessary to detect module again !!", timeout=60)
        self.assertNotIn("boot script updated", self.rec.text())

    def expect(self, want):
        chips = {}
        for addr, reg, value in want:
            if addr not in chips:
                chips[addr] = regs(self.root, addr)
            self.assertEqual(chips[addr][reg], value, "chip %#x register %#x" % (addr, reg))

    def decoder(self):
        rc, out = board(self.root, "decoder")
        self.assertEqual(rc, 0, out)
        return out

    def test_nvp1104_ntsc(self):
        self.boot("nvp1104", ["1104", "2", "vga"], ntsc=True)
        self.assertIn("front chip = 0 is pal = 1", self.rec.text())
        self.expect([(0x70, 0x20, 0x60), (0x70, 0x70, 0x80), (0x70, 0x9E, 0xFF), (0x70, 0xF8, 0x69),
                     (0x70, 0xB4, 0x11), (0x72, 0xB4, 0x10), (0x72, 0xBA, 0x80), (0x72, 0xBF, 0x18),
                     (0x70, 0xA5, 0x82), (0x72, 0xA5, 0x02), (0x72, 0xA6, 0x12),
                     (0x70, 0x2F, 0x06), (0x72, 0x3F, 0x16), (0x70, 0x4E, 0x6C), (0x72, 0x58, 0x02)])
        # The NVP1104 takes no capture window offsets.
        self.assertIn("cam0 video=on tv=NTSC", self.decoder())
        self.assertIn("window=-", self.decoder())

    def test_tw2864_pal_batch_1(self):
        self.boot("tw2864", ["2864", "1", "vga"])
        self.expect([(0x50, 0x9F, 1), (0x52, 0x9F, 1), (0x50, 0xCA, 8), (0x52, 0xCA, 2), (0x52, 0x80, 0x3F),
                     (0x50, 0x08, 0x17), (0x52, 0x3A, 0x08), (0x50, 0x96, 0xE6), (0x52, 0xFB, 0x6F),
                     (0x50, 0xDB, 0xE5), (0x52, 0xDB, 0xD5), (0x52, 0xD7, 0x45), (0x50, 0xF8, 0x64)])
        # VGA output: sharpness 1 in every channel's low nibble.
        for addr in (0x50, 0x52):
            r = regs(self.root, addr)
            self.assertEqual([r[0x03 + 0x10 * i] & 0x0F for i in range(4)], [1] * 4)
        self.assertIn("cam7 video=on tv=PAL picture=0/256/256/256/0 window=-9,0", self.decoder())

    def test_tw2866_ntsc_composite(self):
        self.boot("tw2866", ["2866", "2", "cv"], ntsc=True)
        self.expect([(0x50, 0x9F, 0), (0x52, 0x9F, 7), (0x50, 0xFB, 0x2F), (0x52, 0xFB, 0x6F), (0x50, 0x80, 0x3F),
                     (0x50, 0x08, 0x15), (0x52, 0x2A, 0x0F), (0x52, 0x96, 0xE6), (0x50, 0x13, 0x1F)])
        self.assertIn("window=0,-2", self.decoder())

    def test_tw2867_pal(self):
        self.boot("tw2867", ["2867"])
        self.expect([(0x50, 0x60, 0x45), (0x52, 0x61, 0x02), (0x50, 0x9F, 0), (0x52, 0x9F, 7), (0x50, 0xFB, 0x2F),
                     (0x52, 0xFB, 0x6F), (0x50, 0x5B, 0x11), (0x52, 0xCA, 0x02), (0x50, 0x6C, 0x0A), (0x52, 0xFA, 0x4A),
                     (0x50, 0x08, 0x00)])  # no TV list on the TW2867
        self.assertIn("det_set=1", self.decoder())


class FrontChipTest(RecorderCase):
    def test_alarm_client_hears_video_loss_and_motion_and_sets_the_area(self):
        rec = self.start(KIV_PLAYED_MODULES="4")  # the test is the alarm client
        rec.wait_for("fchip_server: motion detector registered", timeout=60)
        alarm = AlarmClient(self.root)
        self.addCleanup(alarm.close)
        rec.wait_for("fchip_server: alarm client registered")
        self.assertEqual(board(self.root, "camera", 3, "cut")[0], 0)
        self.assertEqual(alarm.alarm(), (0, 0x08))
        self.assertEqual(board(self.root, "camera", 3, "on")[0], 0)
        self.assertEqual(alarm.alarm(), (0, 0))
        self.assertEqual(board(self.root, "camera", 3, "on")[0], 0)  # unchanged: nothing
        self.assertIsNone(alarm.alarm(timeout=1.5))
        # A motion area sent as kind 2 reaches the detector, which then
        # reports the channel when something moves in it.
        alarm.send(FCHIP.pack(2, 3, 0, b"\xff" * 64))
        rec.wait_for("sensitive = 0,  alarm_th= 3,")  # the whole area of a CIF picture
        self.assertEqual(board(self.root, "scene", 3, "box")[0], 0)
        got = wait_until("a motion report", lambda: alarm.alarm(timeout=20), timeout=30)
        self.assertEqual(got, (1, 0x08))


class PictureTest(RecorderCase):
    def channel0_frames(self):
        """The last and the first picture of channel 0's open recording as
        ffmpeg decodes them: (width, height, [first, last] as (y, u, v))."""
        files = sorted(glob.glob(self.root.path("/board/disks/sda/part*/00*.kif")))
        if not files:
            return None
        tmp = tempfile.mkdtemp(prefix="kv.p.", dir="/tmp")
        try:
            kif = os.path.join(tmp, "c.kif")
            shutil.copyfile(files[-1], kif)
            if subprocess.run([prog("kiftool"), "repair", kif], capture_output=True).returncode != 0:
                return None  # not enough written yet to make a file
            h264 = os.path.join(tmp, "v.h264")
            run(prog("kiftool"), "video", kif, h264)
            w, h = (int(x) for x in run("ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of",
                                        "csv=p=0", h264).strip().split(","))
            # The pictures streamed, only the first and the last kept: a
            # recording of a few minutes is hundreds of megabytes raw.
            size, cs = w * h, (w // 2) * (h // 2)
            dec = subprocess.Popen(["ffmpeg", "-v", "error", "-i", h264, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"],
                                   stdout=subprocess.PIPE)
            first = last = None
            n = 0
            while True:
                b = dec.stdout.read(size + 2 * cs)
                if len(b) < size + 2 * cs:
                    break
                first = first or b
                last = b
                n += 1
            dec.stdout.close()
            self.assertEqual(dec.wait(), 0)
            if n < 2:
                return None
            def frame(b):
                return b[:size], b[size:size + cs], b[size + cs:]
            return w, h, [frame(first), frame(last)]
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    @staticmethod
    def chroma_spread(frame):
        _, u, v = frame
        return max(max(abs(x - 128) for x in u), max(abs(x - 128) for x in v))

    def test_camera_of_the_wrong_tv_system_is_recorded_without_colour(self):
        run(prog("kiv_cfg"), "rec-mode", "2", env=self.root.env())  # channel 0 records
        rec = self.start()
        rec.wait_for("kiv-pid : fchip_proc=", timeout=60)
        alarm = AlarmClient(self.root)  # the detector is heard while an alarm client is there
        self.addCleanup(alarm.close)
        first = wait_until("channel 0 recording", self.channel0_frames, timeout=90, step=1)
        self.assertGreater(self.chroma_spread(first[2][0]), 20)  # the camera's test card is in colour
        self.assertEqual(board(self.root, "camera", 0, "ntsc")[0], 0)
        rec.wait_for("input stream error the DVR format is PAL and input is NTSC")
        r = wait_until("saturation 0", lambda: (lambda c: c[0x04] == 0 and c[0x05] == 0 and c)(regs(self.root, 0x50)))
        self.assertEqual(r[0x14], 152)  # channel 1 keeps its colour
        # The frames recorded since decode without colour. (The writer puts
        # a slow stream on the disk in large blocks, nearly a minute of it
        # each, and a look at the file takes half a minute on a busy
        # machine.)
        wait_until("grey frames recorded", lambda: (lambda f: f and self.chroma_spread(f[2][1]) <= 3)(
            self.channel0_frames()), timeout=300, step=1)
        # The right system brings the user's value back.
        self.assertEqual(board(self.root, "camera", 0, "pal")[0], 0)
        wait_until("saturation back", lambda: (lambda c: c[0x04] == 152 and c[0x05] == 152)(regs(self.root, 0x50)))


class RestoreAndPowerTest(RecorderCase):
    def boot(self, played):
        self.rec = self.start(KIV_PLAYED_MODULES=",".join(map(str, played)))
        self.rec.wait_for("kiv-pid : main_msg_recv=", timeout=60)
        self.m = Modules(self.root, played)
        self.addCleanup(self.m.close)
        self.rec.wait_for("Not necessary to detect module again !!", timeout=60)

    def test_restore_writes_the_default_colours_into_every_channel_and_sets_the_volume(self):
        # The playback manager is played, so the audio output thread never
        # registers and leaves the chip's output on (it switches it off,
        # keeping later volume changes out of the register until it plays).
        self.boot([2, 13])
        for addr, reg, value in ((0x50, 0x01, 0x00), (0x52, 0x34, 0x00), (0x52, 0x36, 0x40), (0x50, 0x12, 1),
                                 (0x50, 0xDF, 0x00)):
            self.assertEqual(board(self.root, "i2c", hex(addr), hex(reg), hex(value))[0], 0)
        self.m.send(2, 1, RESTORE, START, body=struct.pack("<I", 0x80))
        self.assertEqual(self.m.take(to=2, tag=RESTORE, op=REPLY)["ret"], 0)
        for addr in (0x50, 0x52):
            r = regs(self.root, addr)
            for i in range(4):
                b = 0x10 * i
                # TW2864's default colour {140, 82, 152, 128}.
                self.assertEqual((r[b + 1], r[b + 2], r[b + 4], r[b + 5], r[b + 6]), (12, 82, 152, 152, 0),
                                 "chip %#x input %d" % (addr, i))
            if addr == 0x50:
                self.assertEqual(r[0xDF] >> 4, 4)  # the output section's volume
        rc, out = board(self.root, "decoder")
        self.assertEqual(out.count("picture=0/256/256/256/0"), 8, out)

    def test_power_off_switches_the_chips_audio_output_off(self):
        self.boot([2, 7, 9, 15])
        # A camera's sound on the output, as live listening leaves it.
        board(self.root, "i2c", "0x50", "0xE0", "0x02")
        board(self.root, "i2c", "0x50", "0xDF", "0x40")
        self.assertIn("route=camera", board(self.root, "audio")[1])
        self.m.send(2, 1, SHUTDOWN, START)
        self.m.send(9, 1, HD_POWEROFF_ACK, START)
        self.m.send(7, 1, LOG_ACK, START)
        self.m.take(to=15, tag=PANEL_POWER_OFF, timeout=30)
        self.rec.wait_for(" 10audio AOUT_TYPE_MUTE ")
        self.assertIn("route=none", board(self.root, "audio")[1])


class OutputTest(RecorderCase):
    def test_user_toggle_completion_and_a_detected_change(self):
        self.rec = self.start(KIV_PLAYED_MODULES="2,13")
        self.rec.wait_for("kiv-pid : main_msg_recv=", timeout=60)
        m = Modules(self.root, [2, 13])
        self.addCleanup(m.close)
        self.rec.wait_for("first read output type", timeout=60)
        # A user asks to toggle: the playback module hears of the new output.
        user = Client(self.root, "/tmp/output_detect", "/tmp/t_user")
        self.addCleanup(user.close)
        user.send(ODM.pack(0, 0, 3) + ODM.pack(-1, 0, 3))
        req = m.take(to=13, tag=OUTPUT_RESET, op=START, timeout=15)
        resolution, vga = struct.unpack("<II", req["body"])
        self.assertEqual((resolution, vga), (1, 0))  # VGA became CVBS; the stored 1024 x 768 kept
        # Message id 2 reaches the detector's completion request.
        user.send(ODM.pack(0, 2, 3))
        wait_until("the completion", lambda: "completions=1" in board(self.root, "output")[1])
        # The detector: a monitor like the output in use switches nothing, the
        # other one (script on "auto") has the menu program rebuild its display.
        self.assertEqual(board(self.root, "output", "cvbs")[0], 0)
        self.rec.wait_for("---------no------auto--", timeout=15)
        self.assertEqual(board(self.root, "output", "vga")[0], 0)
        m.take(to=2, tag=REINIT_OSD_MENU, op=START, timeout=15)
        # The console reaches the test later than the message may.
        self.rec.wait_for("old is 0 new is 1", timeout=15)


class BootScriptTest(RecorderCase):
    def script(self, text):
        with open(self.root.path("/mnt/mtd/boot.sh"), "w") as f:
            f.write(text)

    def test_ntsc_in_the_script_of_a_pal_recorder_is_fixed_with_one_reboot(self):
        self.script("#!/bin/sh\nOUTPUT=auto\nSTANDARD=NTSC\n")
        sup = self.start(supervised=True)
        sup.wait_for("boot script updated", timeout=60)
        sup.wait_for("supervisor: board reset, starting again", timeout=60)
        # The second start finds the script in step and goes on to detect.
        sup.wait_for("first read output type", count=2, timeout=90)
        text = sup.text()
        self.assertEqual(text.count("boot script updated"), 1)
        self.assertEqual(text.count("supervisor: board reset"), 1)
        with open(self.root.path("/mnt/mtd/boot.sh")) as f:
            self.assertEqual(f.read(), "#!/bin/sh\nOUTPUT=auto\nSTANDARD=PAL\n")

    def test_a_failing_sed_asks_for_no_reboot_and_vga_in_the_script_switches_nothing(self):
        self.script("#!/bin/sh\nOUTPUT=vga\nSTANDARD=NTSC\n")
        with open(self.root.path("/board/tools.script"), "w") as f:
            f.write("sed result=1\n")
        rec = self.start(KIV_PLAYED_MODULES="2")
        rec.wait_for("kiv-pid : main_msg_recv=", timeout=60)
        m = Modules(self.root, [2])
        self.addCleanup(m.close)
        rec.wait_for("first read output type", timeout=60)
        self.assertIn("error exec_simple_cmd 0 bchip_set_script_display_config", rec.text())
        self.assertIn("error exec_simple_cmd 1 bchip_set_script_display_config", rec.text())
        self.assertNotIn("boot script updated", rec.text())
        self.assertEqual(board(self.root, "output", "cvbs")[0], 0)
        rec.wait_for("---------no------vga--", timeout=15)
        self.assertTrue(m.none(tag=REINIT_OSD_MENU))
        self.assertIsNone(rec.p.poll())


if __name__ == "__main__":
    unittest.main()
