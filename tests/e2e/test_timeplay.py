"""Synchronised time playback through the running recorder: channels 0-2 are
recorded under the supervisor in files of a few seconds at the real pace
(channel 1 from a file later, channel 2 with a gap of two files), then a
module 2 played by the test asks for a time range and the recordings play
side by side as they happened: the range answer, ticks that follow the
pictures, the clocks on the monitor in step, file boundaries, the gap, the
heard channel's tone, pause, speeds, reverse, goto, the ends, playing up
to now into files begun after the request, and rec.log's playing flag
released after every way of stopping."""

import re
import struct
import subprocess
import time
import unittest

from kivtest import board, prog, wait_until
from test_audio import TONES, heard_tone
from test_display import Shot
from test_playback import PlaybackCase
from test_record import FINISHED, REPLY, START

TIME_PLAY, TIME_STOP, TIME_PAUSE, TIME_SPEED, TIME_GOTO = 0xD0009, 0xD000A, 0xD000B, 0xD000E, 0xD000F
TIME_END, TIME_TICK, AUDIO_CHANNEL, CHANNEL_STATE = 0xD0019, 0xD001A, 0xD0015, 0xD001F
SPEED_ANSWER, INDEX_UPDATE, STOP_ALL, REFUSED = 0xD0006, 0xD0022, 0xD0023, 0xD0001
REQ = struct.Struct("<IIIB3x")
PLAYING = 0x08

# The camera's clock "HH:MM:SS" on its picture: 5 x 7 glyphs drawn 4 scene
# pixels a font pixel on a 720-wide scene, at x 262, y 304 (below the
# middle of the PAL picture).
GLYPHS = {
    "0": (0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E), "1": (0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E),
    "2": (0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F), "3": (0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E),
    "4": (0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02), "5": (0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E),
    "6": (0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E), "7": (0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08),
    "8": (0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E), "9": (0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C),
}
CLOCK_X, CLOCK_Y, CLOCK_PX, SCENE_W, SCENE_H = 262, 304, 4, 720, 576


def read_clock(shot, rect):
    """The seconds of the day the clock of the picture in `rect` shows
    (None when it cannot be read). Each digit is the glyph whose pattern
    best matches the brightness at its font pixels' centres."""
    x, y, w, h = rect

    def luma(sx, sy):
        r, g, b = shot.mean(x + sx * w // SCENE_W, y + sy * h // SCENE_H, 1, 1)
        return 0.299 * r + 0.587 * g + 0.114 * b

    cells = []
    for ci in (0, 1, 3, 4, 6, 7):
        cells.append([luma(CLOCK_X + (1 + ci * 6 + col) * CLOCK_PX + CLOCK_PX // 2,
                           CLOCK_Y + (1 + fy) * CLOCK_PX + CLOCK_PX // 2) for fy in range(7) for col in range(5)])
    flat = [v for c in cells for v in c]
    mid, spread = (max(flat) + min(flat)) / 2, max(flat) - min(flat)
    if spread < 60:
        return None  # no clock plate there
    digits = []
    for values in cells:
        scores = sorted(((sum((v - mid) * (1 if (rows[i // 5] >> (4 - i % 5)) & 1 else -1)
                              for i, v in enumerate(values)), ch) for ch, rows in GLYPHS.items()), reverse=True)
        if scores[0][0] - scores[1][0] < spread:
            return None  # two glyphs fit about as well
        digits.append(int(scores[0][1]))
    hh, mm, ss = digits[0] * 10 + digits[1], digits[2] * 10 + digits[3], digits[4] * 10 + digits[5]
    return hh * 3600 + mm * 60 + ss


class TimePlaybackCase(PlaybackCase):
    FILE_SECONDS = 5

    def record_scene(self):
        """Channel 0 throughout, channel 1 from its second file on, channel 2
        with a gap of two files; every file finished at the end."""
        subprocess.run([prog("kiv_cfg"), "audio", "0", "1"], env=self.root.env(), capture_output=True, check=True)
        self.SCALE = 1
        self.boot(supervised=True, KIV_ENC_LIVE=1, KIV_REC_FILE_SECONDS=self.FILE_SECONDS)
        self.rec.wait_for("dec registe to fd_dec_msg succ", timeout=60)
        self.set_modes([2, 0, 2])
        self.finished(0, 1, timeout=90)
        self.set_modes([2, 2, 2])
        self.finished(0, 2, timeout=90)
        self.set_modes([2, 2, 0])
        self.finished(0, 4, timeout=90)
        self.set_modes([2, 2, 2])
        self.finished(0, 6, timeout=90)
        self.set_modes([0] * 8)
        wait_until("every recording closed", self.closed, timeout=60)
        return {c: [s for s in self.slots(c) if s["flags"] & FINISHED and s["size"] >= 1000] for c in (0, 1, 2)}

    def time_play(self, start, end, mask, type_=0xFF, timeout=30):
        self.m.send(2, 13, TIME_PLAY, START, body=REQ.pack(start, end, mask, type_))
        return self.m.take(to=2, tag=TIME_PLAY, op=REPLY, timeout=timeout)

    def tick(self, timeout=15):
        return struct.unpack("<I", self.m.take(to=2, tag=TIME_TICK, timeout=timeout)["body"][:4])[0]

    def tick_from(self, least, timeout=30):
        """Ticks are read until one reports at least `least`; that one."""
        return wait_until("a tick at %d" % least, lambda: (lambda t: t if t >= least else None)(self.tick()),
                          timeout=timeout)

    def speed(self, s):
        self.m.send(2, 13, TIME_SPEED, START, body=struct.pack("<I", s))
        r = self.m.take(to=2, tag=SPEED_ANSWER, op=REPLY, timeout=20)
        self.assertEqual(r["ret"], 0)

    def goto(self, start, end, mask):
        self.m.send(2, 13, TIME_GOTO, START, body=REQ.pack(start, end, mask, 0xFF))

    def windows(self):
        """Per decoder slot its window (x, y, w, h) and decoded count."""
        out = {}
        for m in re.finditer(r"dec slot(\d) \S+(?: visible)? x=(\d+) y=(\d+) w=(\d+) h=(\d+).*?decoded=(\d+)",
                             self.layout()):
            out[int(m.group(1))] = (tuple(int(m.group(i)) for i in range(2, 6)), int(m.group(6)))
        return out

    def held(self):
        """Slots of rec.log still marked as held by playback (hdtool index
        says the same)."""
        r = subprocess.run([prog("hdtool"), "index"], env=self.root.env(), capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        flagged = [s["slot"] for s in self.slots() if s["flags"] & PLAYING]
        self.assertEqual(len(flagged), r.stdout.count("held by playback"), r.stdout)
        return flagged

    def decoder_stops(self):
        return self.rec.text().count("$$ video_dec_play=false")

    def unplayable(self, path):
        """Sets the picture rate of a recording's video stream to 0."""
        with open(path, "r+b") as f:
            for i in range(4):
                f.seek(36 + i * 204)
                if struct.unpack("<I", f.read(4))[0] == 2:
                    f.seek(36 + i * 204 + 20)
                    f.write(b"\0\0\0\0")
                    return
        self.fail("no video stream in %s" % path)

    def released(self, what):
        wait_until("no file held after %s" % what, lambda: not self.held(), timeout=20)


class TimePlaybackTest(TimePlaybackCase):
    def test_three_channels_play_in_step_through_files_gap_speeds_and_goto(self):
        files = self.record_scene()
        c0, c1, c2 = files[0], files[1], files[2]
        self.assertGreaterEqual(len(c0), 5)
        t0, t1 = c0[0]["start"] + 1, c0[-1]["end"]
        ch1_start = c1[0]["start"]
        gap = [(a["end"], b["start"]) for a, b in zip(c2, c2[1:]) if b["start"] - a["end"] >= 3]
        self.assertEqual(len(gap), 1, c2)
        gap_start, gap_end = gap[0]
        self.to_playback()
        self.m.send(2, 13, AUDIO_CHANNEL, START, channel=0)

        # The answer holds the range the recordings can serve.
        a = self.time_play(t0 - 100, t1 + 100, 0x300 | 7)  # channels above 7 do not exist
        self.assertEqual(a["ret"], 0, self.rec.text()[-3000:])
        start, end, mask, type_ = REQ.unpack(a["body"])
        self.assertEqual((start, end, mask, type_), (c0[0]["start"], t1, 7, 0xFF))
        self.m.take(to=2, tag=CHANNEL_STATE, op=START, channel=0, timeout=20)

        # Channel 1 waits until the clock reaches its start.
        first = self.tick()
        self.assertLessEqual(abs(first - start), 2)
        while True:
            now = self.tick()
            if now >= ch1_start + 2:
                break
            if now < ch1_start - 1:
                self.assertEqual(self.windows().get(1, ((), 0))[1], 0, "slot 1 shows pictures at %d" % now)
        wait_until("slot 1's pictures", lambda: self.windows()[1][1] > 5, timeout=20)

        # The heard channel's tone.
        board(self.root, "audio", "wav-restart")
        self.tick()
        self.tick()
        with open(self.root.path("/board/audio_out.wav"), "rb") as f:
            data = f.read()[44:]
        frames = len(data) // 4
        self.assertGreater(frames, 4000)
        left = struct.unpack("<%dh" % (frames * 2), data[:frames * 4])[::2]
        self.assertEqual(heard_tone(left), TONES[0])

        # Channel 2's gap passes; after it the three clocks are in step.
        self.tick_from(gap_end + 2, timeout=60)
        wins = self.windows()
        d2 = wins[2][1]
        wait_until("slot 2 after the gap", lambda: self.windows()[2][1] > d2 + 10, timeout=20)
        # The three clocks are read with the playback paused: the pictures
        # and the clock stand however long a busy machine takes for a
        # screenshot (the recordings after the gap last a few seconds).
        self.m.send(2, 13, TIME_PAUSE, START)
        stood = wait_until("the clock standing", lambda: (lambda a, b: a if a == b else None)(self.tick(), self.tick()))

        def clocks():
            shot = Shot(self.root)
            read = [read_clock(shot, wins[k][0]) for k in (0, 1, 2)]
            return read if None not in read else None
        read = wait_until("the three clocks", clocks, timeout=60)
        self.assertLessEqual(max(read) - min(read), 1, read)
        for c in read:
            self.assertTrue(stood % 86400 - 2 <= c <= stood % 86400 + 1, (read, stood))
        self.m.send(2, 13, TIME_PAUSE, START)

        # A goto shows the pictures of the new time.
        to = ch1_start + 2
        self.goto(to, t1, 7)
        self.rec.wait_for("### DEC_AUDIO_SYN_GOTO start", timeout=20)
        self.m.clear()
        at = self.tick()
        self.assertLessEqual(abs(at - to), 2, at)
        wait_until("pictures after the goto", lambda: self.windows()[0][1] > wins[0][1] + 10, timeout=20)

        # Files in use are held in rec.log; file boundaries passed without an end.
        self.assertTrue(self.held())
        self.assertFalse(self.m.seen(tag=TIME_END))

        # The record index changes (channel 3 records a new file): the range
        # is taken again and every slot's search goes on from its own file.
        self.set_modes([0, 0, 0, 2])
        wait_until("channel 3 recording", lambda: self.open_slot(3), timeout=30)
        ranges = self.rec.text().count("mmmmmmmmmmm")
        self.m.send(2, 13, INDEX_UPDATE, START)
        self.rec.wait_for("mmmmmmmmmmm", count=ranges + 1, timeout=20)

        # Pause: the clock stands; resume: it goes on.
        self.m.send(2, 13, TIME_PAUSE, START)
        p = wait_until("the clock standing", lambda: (lambda a, b: a if a == b else None)(self.tick(), self.tick()))
        self.m.send(2, 13, TIME_PAUSE, START)
        self.tick_from(p + 1)

        # Fast forward (a key picture every tenth visit) moves more than a
        # second a second; normal again.
        self.speed(5)
        self.m.clear()
        # (Ahead of the wall clock by 3 s: a busy machine may take longer
        # to get there than the 4 s a quiet one needs, a normal pace never.)
        a, ta = self.tick(), time.monotonic()
        while True:
            b = self.tick()
            if b - a > time.monotonic() - ta + 3:
                break
            self.assertLess(time.monotonic() - ta, 30, "fast forward no faster than the clock: %r" % ((a, b),))
        self.speed(4)

        # Reverse enters the previous file at its end.
        self.goto(t1 - 8, t1, 7)
        self.rec.wait_for("### DEC_AUDIO_SYN_GOTO start", timeout=20, count=2)
        self.speed(10)
        line = wait_until("a reverse take-over", lambda: re.search(
            r"time playback: slot 0 takes \S+ over at sample (\d+) of (\d+), reverse", self.rec.text()), timeout=30)
        self.assertGreaterEqual(int(line.group(1)), int(line.group(2)) - 60, line.group(0))
        self.speed(4)
        self.set_modes([0] * 8)

        # The end time ends it; every file is released.
        self.goto(t1 - 3, t1, 7)
        self.m.take(to=2, tag=TIME_END, timeout=60)
        self.released("the end time")


class TimePlaybackEndsTest(TimePlaybackCase):
    def test_nothing_found_gaps_defaults_stops_and_a_recording_being_written(self):
        files = self.record_scene()
        c0, c2 = files[0], files[2]
        t0, t1 = c0[0]["start"], c0[-1]["end"]
        self.to_playback()

        # A range with nothing recorded is refused and playback is idle again.
        a = self.time_play(t0 - 1000, t0 - 900, 7)
        self.assertEqual(a["ret"], REFUSED)
        self.m.take(to=2, tag=TIME_END, timeout=20)
        # A request too short to hold a range is refused by the manager.
        self.m.send(2, 13, TIME_PLAY, START, body=b"\0" * 8)
        self.assertEqual(self.m.take(to=2, tag=TIME_PLAY, op=REPLY, timeout=20)["ret"], REFUSED)

        # A file without a picture rate is skipped: the next one plays.
        self.unplayable(self.path_of(c0[1]))
        self.m.clear()
        stops = self.decoder_stops()
        self.assertEqual(self.time_play(c0[1]["start"], c0[2]["end"], 1)["ret"], 0)
        self.rec.wait_for("has no picture rate, skipped", timeout=20)
        self.rec.wait_for("takes slot_id=%d over" % c0[2]["slot"], timeout=20)
        self.m.send(2, 13, TIME_STOP, START)
        self.rec.wait_for("$$ video_dec_play=false", count=stops + 1, timeout=20)
        self.released("a skipped file")

        # Channel 2 alone: the clock jumps over its gap; a client's stop ends it.
        gap_start, gap_end = [(a["end"], b["start"]) for a, b in zip(c2, c2[1:]) if b["start"] - a["end"] >= 3][0]
        a = self.time_play(gap_start - 3, t1, 4)
        self.assertEqual(a["ret"], 0)
        seen = [self.tick()]
        while seen[-1] < gap_end:
            seen.append(self.tick())
        jumps = [b - a for a, b in zip(seen, seen[1:])]
        self.assertGreaterEqual(max(jumps), gap_end - gap_start - 2, seen)
        stops = self.decoder_stops()
        self.m.send(2, 13, TIME_STOP, START)
        self.rec.wait_for("$$ video_dec_play=false", count=stops + 1, timeout=20)
        self.released("a client's stop")

        # A goto that finds nothing ends time playback.
        self.m.clear()
        self.assertEqual(self.time_play(t0, t1, 1)["ret"], 0)
        self.tick()
        self.goto(t1 + 500, t1 + 600, 1)
        self.m.take(to=2, tag=TIME_END, timeout=30)
        self.released("an empty goto")

        # Up to now: from the last file before the pause into the recording
        # still being written, and on into the files begun after the request.
        self.set_modes([2])
        # (Seconds of it on the recorder's clock: a few seconds of video.)
        open_slot = wait_until("channel 0 writing for seconds", lambda: self.writing([0], least=60000) and
                               self.open_slot(0)[0], timeout=60)
        known = {s["slot"] for s in self.slots(0)}
        self.m.clear()
        decoded = self.windows()[0][1]
        mark = len(self.rec.text())
        before = [f for f in c0 if f["end"] - f["start"] >= 3][-1]
        a = self.time_play(before["start"], open_slot["start"] + 600, 1)
        self.assertEqual(a["ret"], 0, self.rec.text()[-3000:])
        self.rec.wait_for("takes slot_id=%d over" % open_slot["slot"], timeout=30)
        wait_until("its pictures decoded", lambda: self.windows()[0][1] > decoded, timeout=20)

        def newer():
            taken = re.findall(r"takes slot_id=(\d+) over", self.rec.text()[mark:])
            return [int(t) for t in taken if int(t) not in known]
        wait_until("a file begun after the request played", newer, timeout=60)
        stops = self.decoder_stops()
        self.m.send(2, 13, TIME_STOP, START)
        self.rec.wait_for("$$ video_dec_play=false", count=stops + 1, timeout=20)
        self.released("a stop while playing up to now")

        # The default request starts at the newest recording (the one being
        # written); stop-all ends it.
        wait_until("a new file being written", lambda: self.writing([0], least=60000) and
                   self.open_slot(0)[0]["slot"] != open_slot["slot"], timeout=60)
        self.m.clear()
        a = self.time_play(0, 0, 0)
        self.assertEqual(a["ret"], 0, self.rec.text()[-3000:])
        start, end, mask, _ = REQ.unpack(a["body"])
        self.assertEqual((start, mask), (self.open_slot(0)[0]["start"], 15))
        stops = self.decoder_stops()
        self.m.send(2, 13, STOP_ALL, START)
        self.rec.wait_for("$$ video_dec_play=false", count=stops + 1, timeout=20)
        self.set_modes([0])
        self.released("stop-all")


class TimePlaybackRequestTest(TimePlaybackCase):
    def test_requests_that_find_nothing(self):
        self.boot()
        self.rec.wait_for("dec registe to fd_dec_msg succ", timeout=60)
        # A default request with nothing recorded is refused.
        self.assertEqual(self.time_play(0, 0, 0)["ret"], REFUSED)
        self.rec.wait_for("the record index is empty")
        # Channels above 7 do not exist: a mask of only those finds nothing.
        self.assertEqual(self.time_play(1000, 2000000000, 0xFF00)["ret"], REFUSED)
        self.m.take(to=2, tag=TIME_END, timeout=20)
        # Idle again: the next request is searched too.
        self.assertEqual(self.time_play(1000, 2000000000, 1)["ret"], REFUSED)
        self.m.take(to=2, tag=TIME_END, timeout=20)


if __name__ == "__main__":
    unittest.main()
