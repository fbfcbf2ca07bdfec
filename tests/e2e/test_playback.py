"""Playback of a real recording through the running recorder: channel 2 is
recorded on the test clock, then the recorder starts again at the real pace
and a module 2 played by the test finds the recording by record search and
plays it onto the monitor (screenshot), with progress, pause, steps, seeks,
speeds and the end of the file."""

import re
import struct
import time
import unittest

from kivtest import board, wait_until
from test_display import MULTIWIN_CMD, Shot, wm
from test_record import FINISHED, REPLY, SEARCH, START, RecordCase
from test_record_search import HEAD, SLOT, search_req

PLAY, STOP, PAUSE, SPEED, GOTO = 0xD0001, 0xD0002, 0xD0003, 0xD0006, 0xD0007
END, PROGRESS, STEP_FWD, STEP_BACK, CHANNEL_STATE = 0xD0010, 0xD0011, 0xD001B, 0xD001C, 0xD001F
OUTPUT_RESET, REINITIALIZE_OSD, PLAY_LED, BUZZER = 0xD0021, 0x20021, 0xF0003, 0x40017
REFUSED = 0xD0001


class PlaybackCase(RecordCase):
    PLAYED = (2, 4, 15)

    def record(self, channels=(2,), files=2, scale=10):
        """Records the channels in one-minute files on the test clock; the
        recorder then stops, its files closed."""
        self.SCALE = scale
        self.boot()
        self.set_global(0, 1)
        modes = [0] * 8
        for c in channels:
            modes[c] = 2
        self.set_modes(modes)
        for c in channels:
            self.finished(c, files, timeout=120)
        self.set_modes([0] * 8)
        self.rec.stop()
        self.m.close()

    def play_boot(self):
        """The recorder again, at the real pace, with its playback engine."""
        self.SCALE = 1
        self.boot(tools=True)
        self.rec.wait_for("dec registe to fd_dec_msg succ", timeout=60)

    def search(self, channel):
        self.seq += 1
        seq = (3 << 16) | self.seq
        self.m.send(2, 9, SEARCH, START, seq=seq, body=search_req(100, 1, mask=1 << channel))
        r = self.m.take(to=2, tag=SEARCH, op=REPLY, seq=seq, timeout=20)
        self.assertEqual(r["ret"], 0)
        head = HEAD.unpack_from(r["body"])
        found = [SLOT.unpack_from(r["body"], 44 + 24 * i) for i in range(head[4])]
        # Finished ones, the largest last (a channel's first file may be short).
        return sorted((s for s in found if s[6] & FINISHED), key=lambda s: s[1])

    def play(self, slot, channel):
        sid, _size, _start, _end, ch, _type, _flags, location, _nt = slot
        self.assertEqual(ch, channel)
        body = struct.pack("<BBBBIB3s", location, channel, 0, 0, sid, 0, b"\0\0\0")
        self.seq += 1
        self.m.send(2, 13, PLAY, START, seq=self.seq, body=body)
        return self.m.take(to=2, tag=PLAY, op=REPLY, channel=channel, timeout=20)

    def to_playback(self, split=1):
        self.m.send(2, 14, MULTIWIN_CMD, START, body=wm(1, 0, split, 0, 0, 1024, 768))
        self.wait_layout("panel=playback")

    def layout(self):
        rc, out = board(self.root, "display")
        self.assertEqual(rc, 0, out)
        return out

    def wait_layout(self, *needles):
        wait_until("the layout %r" % (needles,), lambda: all(n in self.layout() for n in needles), timeout=30)

    def decoded(self, slot):
        m = re.search(r"dec slot%d .*decoded=(\d+)" % slot, self.layout())
        return int(m.group(1)) if m else 0


class FilePlaybackTest(PlaybackCase):
    def test_a_recording_plays_on_the_monitor_with_progress_and_end(self):
        self.record()
        self.play_boot()
        slots = self.search(2)
        self.assertGreaterEqual(len(slots), 1)
        self.to_playback()
        answer = self.play(slots[-1], 2)
        self.assertEqual(answer["ret"], 0, self.rec.text()[-3000:])
        count = struct.unpack("<I", answer["body"][:4])[0]
        self.assertGreater(count, 100)
        self.m.take(to=15, tag=PLAY_LED, op=START, timeout=20)
        self.m.take(to=2, tag=CHANNEL_STATE, op=START, channel=2, timeout=20)
        # Progress each second, growing.
        p1 = struct.unpack("<I", self.m.take(to=2, tag=PROGRESS, channel=2, timeout=20)["body"][:4])[0]
        p2 = struct.unpack("<I", self.m.take(to=2, tag=PROGRESS, channel=2, timeout=20)["body"][:4])[0]
        self.assertGreater(p2, p1)
        # The recorded picture in slot 2's window (cell 2 of the quad): lit.
        wait_until("decoded pictures", lambda: self.decoded(2) > 10, timeout=30)
        shot = Shot(self.root)
        r, g, b = shot.mean(2 + 128, 384 + 96, 256, 192)
        self.assertGreater(r + g + b, 3 * 40)
        # A second play of the channel is refused.
        again = self.play(slots[-1], 2)
        self.assertEqual(again["ret"], REFUSED)
        # The end: the last progress and DEC_PLAYBACK_END; the LED goes off.
        self.m.take(to=2, tag=END, channel=2, timeout=120)
        self.m.take(to=15, tag=PLAY_LED, op=8, timeout=20)


    def progress(self, timeout=20):
        m = self.m.take(to=2, tag=PROGRESS, channel=2, timeout=timeout)
        return struct.unpack("<I", m["body"][:4])[0]

    def settled(self, slot):
        """Waits until the slot's decoder has every buffer back and decodes
        nothing more between two looks; its decoded count."""
        def still():
            a = self.layout()
            if "free=3" not in re.search(r"dec slot%d .*" % slot, a).group(0):
                return None
            n = self.decoded(slot)
            time.sleep(0.3)
            return n if self.decoded(slot) == n else None
        return wait_until("slot %d settled" % slot, still, timeout=30)

    def test_pause_steps_seek_and_speeds(self):
        # Recorded at the real pace: the recording's time index and its
        # pictures' timestamps agree only then (seeks and steps go by time).
        self.record(scale=1)
        self.play_boot()
        slot = self.search(2)[-1]
        self.to_playback()
        count = struct.unpack("<I", self.play(slot, 2)["body"][:4])[0]
        wait_until("decoded pictures", lambda: self.decoded(2) > 5, timeout=30)
        # Paused: the progress stands still.
        self.m.send(2, 13, PAUSE, START, channel=2)
        p = self.progress()
        while True:
            q = self.progress()
            if q == p:
                break
            p = q
        d0 = self.settled(2)
        # A step forward shows exactly the next picture and stays paused.
        self.m.send(2, 13, STEP_FWD, START, channel=2)
        wait_until("the stepped picture", lambda: self.decoded(2) == d0 + 1, timeout=20)
        self.assertEqual(self.settled(2), d0 + 1)
        self.m.clear()
        self.assertEqual(self.progress(), p + 1)
        # A step back shows the key picture of the previous group.
        self.m.send(2, 13, STEP_BACK, START, channel=2)
        wait_until("the key picture", lambda: self.decoded(2) == d0 + 2, timeout=20)
        self.m.clear()
        back = self.progress()
        self.assertLess(back, p + 1)
        self.assertEqual(self.settled(2), d0 + 2)
        # Running again; a seek to the middle (op 4, then op 8).
        self.m.send(2, 13, PAUSE, START, channel=2)
        self.m.send(2, 13, GOTO, START, channel=2, body=struct.pack("<I", count // 2))
        self.m.send(2, 13, GOTO, 8, channel=2)  # op 8: the seek ends
        self.rec.wait_for("-video recv goto end", timeout=20)
        self.m.clear()
        at = self.progress()
        self.assertGreaterEqual(at, count // 2 - 100)
        self.assertLessEqual(at, count // 2 + 100)
        # Speed 1/4 plays slower than speed 1.
        def pace(speed):
            self.m.send(2, 13, SPEED, START, channel=2, body=struct.pack("<I", speed))
            self.m.take(to=2, tag=SPEED, op=REPLY, timeout=20)
            self.m.clear()
            a = self.progress()
            b = self.progress()
            return b - a
        slow = pace(2)
        normal = pace(4)
        self.assertLess(slow * 2, normal, "1/4 speed %d a second, normal %d" % (slow, normal))
        # Fast forward shows key pictures only and moves on by seconds.
        fast = pace(7)
        self.assertGreater(fast, 0)


if __name__ == "__main__":
    unittest.main()
