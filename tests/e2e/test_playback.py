"""Playback of a real recording through the running recorder: channel 2 is
recorded on the test clock, then the recorder starts again at the real pace
and a module 2 played by the test finds the recording by record search and
plays it onto the monitor (screenshot), with its progress, the play LED,
the refusal of a second play and the end of the file."""

import re
import struct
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

    def record(self, channels=(2,), files=2):
        """Records the channels in one-minute files on the test clock; the
        recorder then stops, its files closed."""
        self.SCALE = 10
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


if __name__ == "__main__":
    unittest.main()
