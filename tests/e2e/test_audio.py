"""Audio in the running recorder: a consumer of /tmp/cap_enc switches a
channel's audio on and off, and a decoder channel of the test's own on
"/tmp/cap_dec" (where the playback manager will serve) has the audio output
thread route a camera's sound to the board's audio output, whose WAV file
sox reads and whose tone is measured."""

import math
import os
import re
import struct
import subprocess
import time
import unittest

from kivtest import ModuleClient, RecorderCase, board, unix_listener, wait_until
from netclient import GET, START, cmd, menu_connect
from test_net_server import PUSH_ORDER, NetCase

ENC = struct.Struct("<HHI")  # enc_cmd_t
DEC = struct.Struct("<HHI")  # dec_cmd_t
ENC_CMD_NET_REG, ENC_CMD_AUDIO_ON, ENC_CMD_AUDIO_OFF = 4, 24, 25
DEC_CMD_AUDIO_REG, DEC_AUDIO_LV_START, DEC_AUDIO_LV_STOP = 2, 41, 42
TONES = [500 + 100 * c for c in range(8)]


def audio_state(root):
    rc, out = board(root, "audio")
    assert rc == 0, out
    return dict(re.findall(r"(\w+)=(\S+)", out))


def wait_state(root, timeout=10, **want):
    end = time.monotonic() + timeout
    while True:
        s = audio_state(root)
        if all(s.get(k) == str(v) for k, v in want.items()):
            return s
        if time.monotonic() > end:
            raise AssertionError("audio state %s, wanted %s" % (s, want))
        time.sleep(0.05)


def tone_of(samples):
    """The one of TONES carrying most of the signal's power (Goertzel)."""
    energy = sum(x * x for x in samples) or 1
    best, best_p = None, 0.0
    for hz in TONES:
        coeff = 2 * math.cos(2 * math.pi * hz / 8000)
        s1 = s2 = 0.0
        for x in samples:
            s1, s2 = x + coeff * s1 - s2, s1
        p = 2 * (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (energy * len(samples))
        if p > best_p:
            best, best_p = hz, p
    return best if best_p > 0.5 else None


def heard_tone(samples, block=400):
    """The tone a stretch of output carries, block by block: a busy machine
    may leave the output a moment without samples, and the tone then resumes
    at another phase, which one sum over the whole stretch takes for noise.
    The tone of nine in ten of the blocks that carry one, which must be at
    least half of all blocks; else None."""
    blocks = [samples[i:i + block] for i in range(0, len(samples) - block + 1, block)]
    tones = [t for t in (tone_of(b) for b in blocks if sum(x * x for x in b) > 100 * len(b)) if t is not None]
    if not tones or 2 * len(tones) < len(blocks):
        return None
    best = max(set(tones), key=tones.count)
    return best if 10 * tones.count(best) >= 9 * len(tones) else None


class DecoderChannel:
    """The playback manager's end of "/tmp/cap_dec"."""

    def __init__(self, root):
        self.listener = unix_listener(root, "/tmp/cap_dec", 2)
        self.conn = None

    def accept(self):
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(5)
        reg = b""
        while len(reg) < DEC.size:
            chunk = self.conn.recv(DEC.size - len(reg))
            if not chunk:
                raise EOFError
            reg += chunk
        return DEC.unpack(reg)

    def send(self, cmd, channel, body=b""):
        self.conn.sendall(DEC.pack(cmd, channel, len(body)) + body)

    def close(self):
        if self.conn:
            self.conn.close()
        self.listener.close()


class AudioTest(RecorderCase):
    def setUp(self):
        super().setUp()
        # A board with TW2864 decoder chips, as its command line names them.
        # The test serves "/tmp/cap_dec" itself: the playback manager and its
        # video engine are left out.
        self.rec = self.start("2864", "2", "vga", KIV_PLAYED_MODULES="13")
        self.rec.wait_for("kiv-pid : audio_cap_enc_proc=", timeout=30)
        self.rec.wait_for("kiv-pid : audio_dec_thr_proc=", timeout=30)

    def test_live_listening_routes_a_cameras_tone_to_the_output(self):
        # The decoder channel comes after the thread: it keeps trying.
        self.rec.wait_for("fd_au_dec_msg connect fail")
        dec = DecoderChannel(self.root)
        self.addCleanup(dec.close)
        self.assertEqual(dec.accept(), (DEC_CMD_AUDIO_REG, 0, 0))
        self.rec.wait_for("dec registe to fd_dec_msg succ")
        self.rec.wait_for("2volume = 4")  # the output section's default
        wait_state(self.root, output_opens=1, format=16, channels=2, rate=8000, route="none")

        dec.send(DEC_AUDIO_LV_START, 4)
        self.rec.wait_for("1DEC_AUDIO_LV_START")
        wait_state(self.root, route="camera", camera=4, gain=4)
        board(self.root, "audio", "wav-restart")
        wav = self.root.path("/board/audio_out.wav")
        # Until the output has played a second and a half (4 bytes a frame).
        wait_until("a second and a half played", lambda: os.path.exists(wav) and
                   os.path.getsize(wav) >= 44 + 4 * 12000, timeout=60)
        info = subprocess.run(["sox", "--i", wav], capture_output=True, text=True, timeout=10)
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertRegex(info.stdout, r"Channels\s*: 2")
        self.assertRegex(info.stdout, r"Sample Rate\s*: 8000")
        with open(wav, "rb") as f:
            data = f.read()[44:]
        frames = len(data) // 4
        self.assertGreater(frames, 4000, "the output played for the second and a half")
        left = struct.unpack("<%dh" % (frames * 2), data[:frames * 4])[::2][-4000:]
        self.assertEqual(tone_of(left), TONES[4])
        self.assertLessEqual(max(abs(x) for x in left), 96 * 256 * 4 // 15 + 1, "at gain 4 of 15")

        dec.send(DEC_AUDIO_LV_STOP, 4)
        self.rec.wait_for("1DEC_AUDIO_LV_STOP")
        wait_state(self.root, route="none")

    def test_a_consumer_switches_a_channels_audio_capture(self):
        self.rec.wait_for("recv audio cap[0] register", timeout=30)
        self.rec.wait_for("recv cap[0] register", timeout=30)
        net = ModuleClient(self.root, "/tmp/enc_req", server="/tmp/cap_enc")
        self.addCleanup(net.close)
        net.send(ENC.pack(ENC_CMD_NET_REG, 0, 0))
        net.send(ENC.pack(ENC_CMD_AUDIO_ON, 2, 0))
        self.rec.wait_for("start acap[0].audioEncOpen_cnt[2] = 1")
        first = int(wait_state(self.root, capture_opens=1)["captured"])
        # 8000 frames of 8 bytes a second reach the capture thread: half a
        # second's worth comes (how soon is the machine's business).
        wait_until("half a second captured", lambda: int(audio_state(self.root)["captured"]) - first >= 32000,
                   timeout=60)
        net.send(ENC.pack(ENC_CMD_AUDIO_OFF, 2, 0))
        self.rec.wait_for("stop acap[0].audioEncOpen_cnt[2] = 0")
        self.assertEqual(audio_state(self.root)["capture_opens"], "1", "the device stays open")


SEARCH, PLAY, STOP, VOLUME, MUTE, CHANNEL_STATE = 0x90002, 0xD0001, 0xD0002, 0xD0012, 0xD0013, 0xD001F
SEARCH_HEAD = struct.Struct("<IIIIiBBBBIIIIB3s")  # rec_search_req_t, 44 bytes
SEARCH_SLOT = struct.Struct("<IIIIBBBBI")         # a listed recording, 24 bytes
FINISHED = 0x10


class FailedOutputDeviceTest(NetCase):
    """Every module real, the audio output device failing from the start:
    its thread ends, and the playback module goes on answering however many
    commands for that thread come (mutes from any account, say)."""
    PLAYED = ()
    REC_MODES = (2, 0, 0, 0, 0, 0, 0, 0)  # channel 0 records by hand, without sound
    ENV = {"KIV_REC_FILE_SECONDS": 4}

    def finished_recording(self, admin):
        """A finished recording of channel 0 that the admin's record search lists."""
        def found():
            r = admin.ask(SEARCH, START, SEARCH_HEAD.pack(0, 0, 0, 0, 100, 0, 0, 255, 0, 1, 0, 0, 0, 1, b"\0\0\0"),
                          timeout=30)
            if r["ret"] != 0:
                return None
            count = SEARCH_HEAD.unpack_from(r["body"])[4]
            slots = [SEARCH_SLOT.unpack_from(r["body"], 44 + 24 * i) for i in range(count)]
            return next((s for s in slots if s[6] & FINISHED), None)
        return wait_until("a finished recording", found, timeout=120)

    def test_a_thousand_mutes_for_a_failed_output_leave_playback_answering(self):
        # Start-up waits for the menu program's link before its later rows:
        # the fault is in before the audio output thread opens the device.
        rc, out = board(self.root, "fault", "/dev/dsp", "open", "ENODEV", "-1")
        self.assertEqual(rc, 0, out)
        self.menu = menu_connect(self.root)
        self.addCleanup(self.menu.close)
        for _ in PUSH_ORDER:
            self.menu.next(30)
        self.rec.wait_for("init audio output fail", timeout=120)
        self.rec.wait_for("audio dec: no output device, decoder channel closed")
        # A thousand mutes (the menu program's link: a network user's are let
        # through 32 at a time): each reaches the playback module, which used
        # to write each to the ended thread's connection until that was
        # full, and then waited for ever.
        self.menu.send(b"".join(cmd(MUTE, START) for _ in range(1000)))
        self.rec.wait_said("audio mute------", 1000, timeout=120)
        admin, _ = self.pc()
        slot = self.finished_recording(admin)
        # The admin's playback request is answered, the recording plays and
        # its stop is carried out; the module answers after it.
        sid, _size, _start, _end, ch, _type, _flags, location, _nt = slot
        play = admin.ask(PLAY, START, struct.pack("<BBBBIB3s", location, ch, 0, 0, sid, 0, b"\0\0\0"), channel=ch,
                         timeout=30)
        self.assertEqual(play["ret"], 0, self.rec.text()[-3000:])
        self.assertGreater(struct.unpack("<I", play["body"][:4])[0], 0)
        self.menu.take(30, tag=CHANNEL_STATE, op=START, channel=ch)
        admin.send(cmd(STOP, START, channel=ch))
        self.menu.take(30, tag=CHANNEL_STATE, op=8, channel=ch)
        self.rec.wait_for("$$ video_dec_play=false", timeout=30)
        self.assertEqual(admin.ask(VOLUME, GET, timeout=30)["ret"], 0)


if __name__ == "__main__":
    unittest.main()
