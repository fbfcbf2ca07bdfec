"""Recordings checked by outside players: a kif file made from real H.264
(ffmpeg, libx264) and IMA ADPCM blocks (sox) is listed and taken apart by
kiftool, and ffprobe and sox decode what comes out."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from kivtest import prog

FRAMES = 75  # 3 s at 25 frames a second, a key frame every 25


def run(*argv):
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, ASAN_OPTIONS="detect_leaks=1"))
    if r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (argv[0], r.returncode, r.stdout, r.stderr))
    return r.stdout


def wav_data(path):
    """The bytes of a WAV file's data chunk."""
    with open(path, "rb") as f:
        b = f.read()
    p = 12
    while p + 8 <= len(b):
        n = int.from_bytes(b[p + 4:p + 8], "little")
        if b[p:p + 4] == b"data":
            return b[p + 8:p + 8 + n]
        p += 8 + n + (n & 1)
    raise AssertionError("no data chunk in " + path)


class KifFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kv.kif.", dir="/tmp")
        cls.h264 = os.path.join(cls.dir, "in.h264")
        cls.wav = os.path.join(cls.dir, "in.wav")
        run("ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=352x288:rate=25:duration=3",
            "-c:v", "libx264", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-bsf:v", "h264_mp4toannexb",
            "-f", "h264", cls.h264)
        run("sox", "-n", "-r", "8000", "-c", "1", "-e", "ima-adpcm", cls.wav, "synth", "2.9", "sine", "440")
        cls.blocks = len(wav_data(cls.wav)) // 256

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def counts(self, kif):
        out = run(prog("kiftool"), "list", kif)
        got = dict(re.findall(r"^(video|audio): .*samples=(\d+)", out, re.M))
        return int(got.get("video", -1)), int(got.get("audio", -1))

    def probe_frames(self, h264):
        out = run("ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames,width,height",
                  "-of", "csv=p=0", h264)
        w, h, n = out.strip().split(",")
        return int(w), int(h), int(n)

    def sox_samples(self, wav):
        return int(run("sox", "--i", "-s", wav).strip())

    def test_recording_decodes_in_ffprobe_and_sox(self):
        kif = self.path("03.kif")
        run(prog("kiftool"), "pack", kif, "--video", self.h264, "--audio", self.wav, "--channel", "3")
        self.assertEqual(self.counts(kif), (FRAMES, self.blocks))
        listing = run(prog("kiftool"), "list", kif, "-v")
        self.assertIn("format: 352x288 x264", listing)
        self.assertIn("format: tag=17 channels=1 rate=8000 block=256 bits=4", listing)
        video_lines = re.findall(r"^  \d+ ts=\d+ ch=3 type=(\d) fmt=1 rate=25 len=\d+", listing, re.M)
        audio_lines = re.findall(r"^  \d+ ts=\d+ ch=3 type=4 fmt=0 rate=16 len=264$", listing, re.M)
        self.assertEqual(len(video_lines), FRAMES)
        self.assertEqual(video_lines.count("1"), FRAMES // 25)
        self.assertEqual(len(audio_lines), self.blocks)

        out_h264, out_wav = self.path("out.h264"), self.path("out.wav")
        run(prog("kiftool"), "video", kif, out_h264)
        run(prog("kiftool"), "audio", kif, out_wav)
        with open(self.h264, "rb") as a, open(out_h264, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(self.probe_frames(out_h264), (352, 288, FRAMES))
        frames = run("ffprobe", "-v", "error", "-show_entries", "frame=key_frame", "-of", "csv=p=0", out_h264)
        keys = [line.split(",")[0] for line in frames.splitlines() if line]
        self.assertEqual(keys.count("1"), FRAMES // 25)
        self.assertEqual(wav_data(out_wav), wav_data(self.wav))
        self.assertEqual(self.sox_samples(out_wav), self.blocks * 505)
        # sox decodes it to the same sound as the original.
        pcm_a, pcm_b = self.path("a.raw"), self.path("b.raw")
        run("sox", self.wav, "-t", "raw", "-e", "signed", "-b", "16", pcm_a)
        run("sox", out_wav, "-t", "raw", "-e", "signed", "-b", "16", pcm_b)
        with open(pcm_a, "rb") as a, open(pcm_b, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_file_cut_by_a_power_loss_is_repaired_and_plays(self):
        kif = self.path("05.kif")
        run(prog("kiftool"), "pack", kif, "--video", self.h264, "--audio", self.wav, "--open")
        self.assertTrue(os.path.exists(kif + "00") and os.path.exists(kif + "01"))
        # Unfinished files are readable while companion files exist.
        self.assertEqual(self.counts(kif), (FRAMES, self.blocks))
        # The last chunk (a video frame: the audio ends first) loses its tail.
        os.truncate(kif, os.path.getsize(kif) - 10)
        out = run(prog("kiftool"), "repair", kif)
        self.assertIn("repair: ok", out)
        self.assertFalse(os.path.exists(kif + "00") or os.path.exists(kif + "01"))
        self.assertEqual(self.counts(kif), (FRAMES - 1, self.blocks))
        out_h264, out_wav = self.path("r.h264"), self.path("r.wav")
        run(prog("kiftool"), "video", kif, out_h264)
        run(prog("kiftool"), "audio", kif, out_wav)
        self.assertEqual(self.probe_frames(out_h264), (352, 288, FRAMES - 1))
        self.assertEqual(self.sox_samples(out_wav), self.blocks * 505)

    def test_closed_file_that_lost_its_tail_gives_its_readable_part(self):
        kif = self.path("06.kif")
        run(prog("kiftool"), "pack", kif, "--video", self.h264, "--audio", self.wav)
        os.truncate(kif, os.path.getsize(kif) // 2)
        # Its index still names every sample: the copy holds the readable
        # ones, and says it is not whole.
        self.assertEqual(self.counts(kif), (FRAMES, self.blocks))
        part = self.path("06p.h264")
        r = subprocess.run([prog("kiftool"), "video", kif, part], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        readable = int(re.search(r"video: (\d+) frames", r.stdout).group(1))
        self.assertIn("video sample %d unreadable" % readable, r.stderr)
        self.assertTrue(0 < readable < FRAMES)
        self.assertEqual(self.probe_frames(part), (352, 288, readable))
        # Repaired, the file holds those samples, all readable.
        out = run(prog("kiftool"), "repair", kif)
        self.assertIn("repair: cut to the %d video samples that are there (its index named %d)" % (readable, FRAMES),
                      out)
        self.assertIn("repair: ok", out)
        video, audio = self.counts(kif)
        self.assertEqual(video, readable)
        self.assertTrue(0 < audio < self.blocks)
        whole = self.path("06w.h264")
        run(prog("kiftool"), "video", kif, whole)
        with open(part, "rb") as a, open(whole, "rb") as b:
            self.assertEqual(a.read(), b.read())
        run(prog("kiftool"), "audio", kif, self.path("06.wav"))
        self.assertEqual(self.sox_samples(self.path("06.wav")), audio * 505)

    def test_chunk_lengths_past_the_end_are_not_believed(self):
        # A small recording whose fifth video chunk claims almost 2 GiB.
        kif = self.path("07.kif")
        run(prog("kiftool"), "pack", kif, "--video", self.h264)
        with open(kif, "r+b") as f:
            data = bytearray(f.read())
            pos, n = 2056, 0
            while True:
                cid, length = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "little")
                if cid == b"00dc":
                    if n == 4:
                        break
                    n += 1
                pos += 8 + (0 if length == 0xFFFFFFFF else length)
            data[pos + 4:pos + 8] = (0x7FFFFFF0).to_bytes(4, "little")
            f.seek(0)
            f.write(data)
        listing = run(prog("kiftool"), "list", kif, "-v")
        self.assertIn("\n  4 unreadable\n", listing)
        self.assertNotIn("len=2147483632", listing)
        self.assertRegex(listing, r"\n  3 ts=\d+ ch=0 type=2 ")
        r = subprocess.run([prog("kiftool"), "video", kif, self.path("07.h264")], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("video sample 4 unreadable", r.stderr)


if __name__ == "__main__":
    unittest.main()
