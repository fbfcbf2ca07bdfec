"""Playback of real recordings through the running recorder: channels are
recorded at the real pace in files of a few seconds, and a module 2 played
by the test finds a recording by record search and plays it onto the monitor
(screenshots, the board decoder's counts) with its sound (the output's WAV),
progress, pause, steps, seeks, speeds, the end of the file, several channels
at once, a slow decoder, an output reset, a recording of the other video
standard, and requests that must change nothing."""

import os
import re
import socket
import struct
import subprocess
import time
import unittest

from kivtest import board, prog, wait_until
from test_audio import TONES, heard_tone
from test_display import MULTIWIN_CMD, DisplayCase, Shot, wm
from test_record import FINISHED, REPLY, SEARCH, START, RecordCase
from test_record_search import HEAD, SLOT, search_req

PLAY, STOP, PAUSE, SPEED, GOTO = 0xD0001, 0xD0002, 0xD0003, 0xD0006, 0xD0007
END, PROGRESS, AUDIO_CHANNEL = 0xD0010, 0xD0011, 0xD0015
STEP_FWD, STEP_BACK, CHANNEL_STATE = 0xD001B, 0xD001C, 0xD001F
OUTPUT_RESET, STOP_ALL = 0xD0021, 0xD0023
REINITIALIZE_OSD, PLAY_LED, BUZZER = 0x20021, 0xF0003, 0x40017
REFUSED = 0xD0001
PLAYING_FLAG = 0x08  # rec.log: the file is open in playback
QUAD = {0: (0, 0), 1: (512, 0), 2: (0, 384), 3: (512, 384)}  # slot -> cell of the 1024x768 quad


def kiv_cfg(root, *args):
    subprocess.run([prog("kiv_cfg")] + [str(a) for a in args], env=root.env(), capture_output=True, check=True,
                   timeout=60)


class PlaybackCase(RecordCase):
    PLAYED = (2, 4, 15)
    SCALE = 1          # the real pace: the pictures' stamps and the files' times agree
    FILE_SECONDS = 6   # files of a few seconds

    def record(self, channels=(2,), audio=(), files=2, ntsc=False, stop=False):
        """Records the channels (those in `audio` with their sound) until each
        has `files` finished recordings, then stops recording; the recorder
        goes on running unless `stop`."""
        for c in audio:
            kiv_cfg(self.root, "audio", c, 1)
        if ntsc:
            kiv_cfg(self.root, "video-system", "NTSC")
            with open(self.root.path("/mnt/mtd/boot.sh"), "w") as f:
                f.write("#!/bin/sh\nOUTPUT=auto\nSTANDARD=NTSC\n")
        self.play_boot()
        self.set_global(0, 1)
        modes = [0] * 8
        for c in channels:
            modes[c] = 2
        self.set_modes(modes)
        for c in channels:
            self.finished(c, files, timeout=120)
        self.set_modes([0] * 8)
        wait_until("the recordings to close", self.closed, timeout=60)
        if stop:
            self.rec.stop()
            self.m.close()

    def play_boot(self):
        self.boot(KIV_REC_FILE_SECONDS=self.FILE_SECONDS)
        self.rec.wait_for("dec registe to fd_dec_msg succ", timeout=60)

    def search(self, channel):
        """The channel's finished recordings that the record search lists,
        the longest last (a channel's first file may be short)."""
        self.seq += 1
        seq = (3 << 16) | self.seq
        self.m.send(2, 9, SEARCH, START, seq=seq, body=search_req(100, 1, mask=1 << channel))
        r = self.m.take(to=2, tag=SEARCH, op=REPLY, seq=seq, timeout=20)
        self.assertEqual(r["ret"], 0)
        head = HEAD.unpack_from(r["body"])
        found = [SLOT.unpack_from(r["body"], 44 + 24 * i) for i in range(head[4])]
        return sorted((s for s in found if s[6] & FINISHED), key=lambda s: s[1])

    def play_body(self, slot, channel):
        sid, _size, _start, _end, ch, _type, _flags, location, _nt = slot
        self.assertEqual(ch, channel)
        return struct.pack("<BBBBIB3s", location, channel, 0, 0, sid, 0, b"\0\0\0")

    def play_raw(self, body, channel):
        self.seq += 1
        self.m.send(2, 13, PLAY, START, seq=self.seq, channel=channel, body=body)
        return self.m.take(to=2, tag=PLAY, op=REPLY, channel=channel, timeout=20)

    def play(self, slot, channel):
        return self.play_raw(self.play_body(slot, channel), channel)

    def to_playback(self, split=1):
        self.m.send(2, 14, MULTIWIN_CMD, START, body=wm(1, 0, split, 0, 0, 1024, 768))
        self.wait_layout("panel=playback")

    # The board's display report, as the display tests read it.
    layout = DisplayCase.layout
    wait_layout = DisplayCase.wait_layout

    def decoded(self, slot):
        m = re.search(r"dec slot%d .*decoded=(\d+)" % slot, self.layout())
        return int(m.group(1)) if m else 0

    def progress(self, channel=2, timeout=20):
        m = self.m.take(to=2, tag=PROGRESS, channel=channel, timeout=timeout)
        return struct.unpack("<I", m["body"][:4])[0]

    def rec_flags(self, slot):
        return self.rec_log().slot(slot[0])["flags"]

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

    def lit(self, shot, slot):
        """Mean brightness of the middle of a quad cell."""
        x, y = QUAD[slot]
        r, g, b = shot.mean(x + 128, y + 96, 256, 192)
        return (r + g + b) / 3

    def output_tone(self):
        """The tone of the last second the board's audio output played (a
        second and a half played after a restart of its WAV file)."""
        board(self.root, "audio", "wav-restart")
        wav = self.root.path("/board/audio_out.wav")
        wait_until("a second and a half played", lambda: os.path.exists(wav) and
                   os.path.getsize(wav) >= 44 + 4 * 12000, timeout=60)
        with open(wav, "rb") as f:
            data = f.read()[44:]
        frames = len(data) // 4
        left = struct.unpack("<%dh" % (frames * 2), data[:frames * 4])[::2][-8000:]
        return heard_tone(left)


class FilePlaybackTest(PlaybackCase):
    FILE_SECONDS = 20  # long enough to play on through the checks on a loaded machine

    def test_a_recording_plays_with_its_sound_progress_and_end(self):
        self.record(audio=(2,))
        slot = self.search(2)[-1]
        self.to_playback()
        answer = self.play(slot, 2)
        self.assertEqual(answer["ret"], 0, self.rec.text()[-3000:])
        count = struct.unpack("<I", answer["body"][:4])[0]
        self.assertGreater(count, 100)
        # A second play of the channel is refused.
        self.assertEqual(self.play(slot, 2)["ret"], REFUSED)
        self.m.take(to=15, tag=PLAY_LED, op=START, timeout=20)
        self.m.take(to=2, tag=CHANNEL_STATE, op=START, channel=2, timeout=20)
        # Its sound: channel 2's tone on the output, heard first, while most
        # of the file is still to play.
        self.rec.wait_for("recv dc DEC_PLAYBACK_PLAY")
        self.assertEqual(self.output_tone(), TONES[2])
        # The file is held while it plays: overwriting passes it by.
        wait_until("the playing flag", lambda: self.rec_flags(slot) & PLAYING_FLAG, timeout=20)
        # Progress each second, growing.
        p1 = self.progress()
        p2 = self.progress()
        self.assertGreater(p2, p1)
        # The recorded picture in slot 2's window (cell 2 of the quad): lit.
        wait_until("decoded pictures", lambda: self.decoded(2) > 10, timeout=30)
        self.assertGreater(self.lit(Shot(self.root), 2), 40)
        # The end: the last progress and DEC_PLAYBACK_END; the LED goes off
        # and the file is no longer held.
        self.m.take(to=2, tag=END, channel=2, timeout=60)
        self.m.take(to=15, tag=PLAY_LED, op=8, timeout=20)
        wait_until("the playing flag cleared", lambda: not self.rec_flags(slot) & PLAYING_FLAG, timeout=20)
        # Seen by the video engine in step with the sound: no picture late.
        self.assertNotIn("dec drop gop frames", self.rec.text())


class SlowDecoderTest(PlaybackCase):
    FILE_SECONDS = 10

    def test_a_slow_decoder_drops_groups_and_plays_on(self):
        self.record(audio=(2,))
        slot = self.search(2)[-1]
        self.to_playback()
        # Every picture of slot 2 takes 150 ms: the video falls behind the sound.
        self.assertEqual(board(self.root, "dec-slow", 2, 150)[0], 0)
        answer = self.play(slot, 2)
        self.assertEqual(answer["ret"], 0)
        self.rec.wait_for("xxxx dec drop gop frames, ch=2", timeout=60)
        # It plays on: pictures still come, and the file ends as usual.
        n = self.decoded(2)
        wait_until("more pictures", lambda: self.decoded(2) > n, timeout=30)
        self.m.take(to=2, tag=END, channel=2, timeout=90)
        self.m.take(to=15, tag=PLAY_LED, op=8, timeout=20)


class TrickPlayTest(PlaybackCase):
    FILE_SECONDS = 20

    def test_pause_steps_seek_and_speeds(self):
        self.record()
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
        self.assertGreaterEqual(at, count // 2 - 50)
        self.assertLessEqual(at, count // 2 + 50)

        # Speed 1/4 plays slower than speed 1; an unknown speed changes nothing.
        def pace(speed):
            self.m.send(2, 13, SPEED, START, channel=2, body=struct.pack("<I", speed))
            self.m.take(to=2, tag=SPEED, op=REPLY, timeout=20)
            self.m.clear()
            a = self.progress()
            b = self.progress()
            return b - a
        self.m.send(2, 13, GOTO, START, channel=2, body=struct.pack("<I", 0))
        self.m.send(2, 13, GOTO, 8, channel=2)
        slow = pace(2)
        normal = pace(4)
        self.assertLess(slow * 2, normal, "1/4 speed %d a second, normal %d" % (slow, normal))
        self.assertGreater(pace(13), 0, "speed code 13 left normal speed")
        # Fast forward shows key pictures only and jumps on by seconds: the
        # file ends soon.
        self.m.send(2, 13, SPEED, START, channel=2, body=struct.pack("<I", 7))
        self.m.take(to=2, tag=END, channel=2, timeout=60)
        # Anew: a seek far past the end shows the last key picture, and the
        # file ends.
        self.m.take(to=15, tag=PLAY_LED, op=8, timeout=20)
        self.assertEqual(self.play(slot, 2)["ret"], 0)
        self.m.take(to=2, tag=CHANNEL_STATE, op=START, channel=2, timeout=30)
        self.m.send(2, 13, GOTO, START, channel=2, body=struct.pack("<I", 10 * count))
        self.m.send(2, 13, GOTO, 8, channel=2)
        self.m.take(to=2, tag=END, channel=2, timeout=60)


class ChannelsTest(PlaybackCase):
    FILE_SECONDS = 30  # long enough to play on through the checks on a loaded machine

    def test_four_channels_at_once_then_an_output_reset(self):
        self.record(channels=(0, 1, 2, 3))
        slots = {c: self.search(c)[-1] for c in range(4)}
        self.to_playback(split=1)
        for c in range(4):
            self.assertEqual(self.play(slots[c], c)["ret"], 0)
        for c in range(4):
            self.m.take(to=2, tag=CHANNEL_STATE, op=START, channel=c, timeout=30)
        wait_until("four slots decoding", lambda: all(self.decoded(c) > 10 for c in range(4)), timeout=60)
        shot = Shot(self.root)
        for c in range(4):
            self.assertGreater(self.lit(shot, c), 40, "slot %d" % c)
        # Recorded without sound: video only, no audio play command.
        text = self.rec.text()
        self.assertGreaterEqual(text.count("audio stream get failure."), 4)
        self.assertNotIn("recv dc DEC_PLAYBACK_PLAY", text)
        # Progress follows the channel last started (3), then the one chosen.
        self.progress(channel=3)
        self.m.send(2, 13, AUDIO_CHANNEL, 2, channel=1)
        self.m.clear()
        self.progress(channel=1)
        # An output reset: everything stops, the output takes its new size
        # (800 x 600), the alarm module is asked for the buzzer and the menu
        # program to draw its screens again.
        self.m.send(2, 13, OUTPUT_RESET, START, body=struct.pack("<II", 0, 1))
        self.m.take(to=4, tag=BUZZER, op=START, timeout=30)
        self.m.take(to=2, tag=REINITIALIZE_OSD, op=REPLY, timeout=30)
        self.m.take(to=15, tag=PLAY_LED, op=8, timeout=20)
        wait_until("a screenshot of the new size", lambda: (Shot(self.root).w, Shot(self.root).h) == (800, 600),
                   timeout=30)
        # Idle again: a channel plays anew.
        self.assertEqual(self.play(slots[0], 0)["ret"], 0)
        self.m.take(to=2, tag=CHANNEL_STATE, op=START, channel=0, timeout=30)
        self.m.send(2, 13, STOP_ALL, START)
        self.m.take(to=15, tag=PLAY_LED, op=8, timeout=20)

    def test_requests_that_must_change_nothing(self):
        self.record()
        slot = self.search(2)[-1]
        body = self.play_body(slot, 2)
        # A body too short to name the recording, a channel beyond 7 in the
        # body, an unknown slot: refused.
        self.assertEqual(self.play_raw(body[:8], 2)["ret"], REFUSED)
        bad = bytearray(body)
        bad[1] = 9
        self.assertEqual(self.play_raw(bytes(bad), 9)["ret"], REFUSED)
        bad = bytearray(body)
        struct.pack_into("<I", bad, 4, 99999)
        self.assertEqual(self.play_raw(bytes(bad), 2)["ret"], REFUSED)
        # A third connection on the decoder channel is closed; the channel
        # goes on serving the two threads.
        path = self.root.path("/tmp/dec_t%05d" % os.getpid())
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.bind(path)
        os.chmod(path, 0o700)
        s.connect(self.root.path("/tmp/cap_dec"))
        s.settimeout(10)
        self.assertEqual(s.recv(1), b"")
        self.rec.wait_for("CAN NOT CONNECT DEC!")
        # The audio channel is taken only below 8; stop steps of a channel
        # that does not play do nothing.
        self.m.send(2, 13, AUDIO_CHANNEL, 2, channel=9)
        self.m.send(2, 13, STOP, START, channel=5)
        self.to_playback()
        self.assertEqual(self.play_raw(body, 2)["ret"], 0)
        self.m.take(to=2, tag=CHANNEL_STATE, op=START, channel=2, timeout=30)
        self.m.send(2, 13, AUDIO_CHANNEL, 2, channel=12)
        self.m.clear()
        self.assertGreater(self.progress(channel=2), 0)
        wait_until("decoded pictures", lambda: self.decoded(2) > 5, timeout=30)
        self.m.take(to=2, tag=END, channel=2, timeout=60)


class VideoStandardTest(PlaybackCase):
    def test_an_ntsc_recording_on_a_pal_recorder_ends_at_once(self):
        self.record(ntsc=True, stop=True)
        kiv_cfg(self.root, "video-system", "PAL")
        with open(self.root.path("/mnt/mtd/boot.sh"), "w") as f:
            f.write("#!/bin/sh\nOUTPUT=auto\nSTANDARD=PAL\n")
        self.play_boot()
        slot = self.search(2)[-1]
        self.to_playback()
        # The manager takes it; the video engine refuses the standard and the
        # channel ends through the stop of module 13 itself.
        self.assertEqual(self.play(slot, 2)["ret"], 0)
        self.m.take(to=2, tag=END, channel=2, timeout=30)
        self.rec.wait_for("can not dec video format", timeout=20)
        self.assertEqual(self.decoded(2), 0)
        wait_until("the playing flag cleared", lambda: not self.rec_flags(slot) & PLAYING_FLAG, timeout=20)


if __name__ == "__main__":
    unittest.main()
