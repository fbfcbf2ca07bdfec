"""RTSP live streaming: the recorder's RTSP server on the root's port, met by
a client of the test's own that reads the interleaved stream itself, and by
real players (ffprobe, ffmpeg, GStreamer)."""

import collections
import json
import os
import re
import socket
import statistics
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from connflood import Flood
from kivtest import RecorderCase, board, use_up_descriptors, wait_until
from rtsptest import (SESSION, Client, RtcpKeeper, frames_of, free_rtsp_port, h264_of, rtcp_packets, rtcp_rr,
                      rtp_ports, sdes_items, set_rtsp_port, ts_step, udp_pair, Rtp)

PROFILE = bytes([0, 1, 3, 4, 100, 1, 131])
SUB_ENC_OFFSET = 12604
TCP = ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"]
PLAY = ["Session: " + SESSION, "Range: npt=0.000-"]


# A channel's first start with the RTSP profile waits for the simulated
# encoder to encode the loop it replays: seconds, or a minute and more on a
# heavily loaded machine.
FIRST_FRAMES = 240
# A player's run time grows with the machine's load (its own start, its
# buffering); these limits only end a player that hangs.
PLAYER_LIMIT = 240


def ffprobe_stream(url, transport, state=lambda: ""):
    args = ["ffprobe", "-v", "error"]
    if transport:
        args += ["-rtsp_transport", transport]
    r = subprocess.run(args + ["-select_streams", "v:0", "-show_entries",
                               "stream=codec_name,width,height,r_frame_rate", "-of", "json", url],
                       capture_output=True, text=True, timeout=PLAYER_LIMIT)
    assert r.returncode == 0, "%s\n%s%s" % (transport, r.stderr, state())
    return json.loads(r.stdout)["streams"][0]


def decode_errors(h264_bytes):
    """ffmpeg's complaints while decoding an Annex B stream, and its size."""
    with tempfile.NamedTemporaryFile(suffix=".h264") as f:
        f.write(h264_bytes)
        f.flush()
        r = subprocess.run(["ffmpeg", "-v", "error", "-i", f.name, "-f", "null", "-"], capture_output=True, text=True,
                           timeout=60)
        p = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                            f.name], capture_output=True, text=True, timeout=60)
    return r.stderr.strip(), p.stdout.strip()


class RtspCase(RecorderCase):
    ENV = {}

    def setUp(self):
        super().setUp()
        self.port = free_rtsp_port()
        set_rtsp_port(self.root, self.port)
        self.video_port, _ = rtp_ports(self.port)
        self.rec = self.start(**self.ENV)
        self.rec.wait_for("[*] Listening on:", timeout=60)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        super().tearDown()

    def client(self, **kw):
        c = Client(self.port, **kw)
        self.clients.append(c)
        return c

    def recorder_state(self):
        """What the recorder last said of its connections (for a failing
        player's message): whether it runs, and its connection lines."""
        words = ("conn", "Incoming connection", "Teardown", "ENC_CMD", "Bad COMMAND", "ERROR", "Sanitizer", "rtsp")
        lines = [l for l in self.rec.text().splitlines() if any(w in l for w in words)]
        return "\nrecorder %s; its last connection lines:\n%s" % (
            "running" if self.rec.p.poll() is None else "ended with %s" % self.rec.p.returncode,
            "\n".join(lines[-40:]))

    def url(self, ch):
        return "rtsp://127.0.0.1:%d/%d" % (self.port, ch)

    def warm(self, ch):
        """Plays the channel with a client of our own until its first frame.
        The simulated encoder replays a loop it encodes when a stream is
        first started with a profile, which takes seconds on a loaded
        machine; players give up on a silent UDP stream after a few seconds
        (GStreamer after 5), so they meet the channel once it has frames,
        as they would meet a board's encoder."""
        c = self.client()
        self.assertEqual(c.play_channel(ch).status, 200)
        c.pump_until(lambda: len(frames_of(c.rtp())) >= 1, timeout=FIRST_FRAMES,
                     what="the first frame of channel %d" % ch)
        self.assertEqual(c.request("TEARDOWN", "/%d" % ch, ["Session: " + SESSION]).status, 200)
        c.close()
        self.clients.remove(c)

    def check_frames(self, packets):
        """Every frame: one RTP time, the marker on its last packet only; a
        key frame starts with STAP-A (SPS, PPS) and goes on with FU-A or a
        single NAL unit; sequence numbers run on by one."""
        self.assertTrue(packets)
        for a, b in zip(packets, packets[1:]):
            self.assertEqual(b.seq, (a.seq + 1) & 0xFFFF)
        for p in packets:
            self.assertEqual(p.pt, 99)
            self.assertEqual(p.version, 2)
        frames = frames_of(packets)
        for f in frames:
            self.assertEqual(len({p.ts for p in f}), 1)
            self.assertEqual([p.marker for p in f], [False] * (len(f) - 1) + [True])
            if f[0].nal_type == 24:
                self.assertGreater(len(f), 1)
                self.assertIn(f[1].nal_type, (5, 28))
                self.assertEqual(f[0].payload[3] & 0x1F, 7)  # SPS first
            for p in f:
                if p.nal_type == 28:
                    self.assertEqual(bool(p.payload[1] & 0x80), p is f[0] or (f[0].nal_type == 24 and p is f[1]))
                    self.assertEqual(bool(p.payload[1] & 0x40), p is f[-1])
        self.assertEqual(frames[0][0].nal_type, 24, "the stream starts with a key frame")
        return frames


class Answers(RtspCase):
    """The Parts' answers and edge cases, with a client of our own over TCP."""

    def test_session_over_tcp(self):
        c = self.client()
        a = c.request("OPTIONS", "/3")
        self.assertEqual(a.status_line, "RTSP/1.0 200 OK")
        self.assertEqual(a.headers["CSeq"], "1")
        self.assertEqual(a.headers["Public"], "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE")
        self.assertTrue(a.headers["Date"].endswith(" GMT"))
        # The channel's sub stream holds the RTSP profile (stored once the
        # message has been handled, so it may follow the answer).
        def stored():
            with open(self.root.path("/mnt/mtd/config8.txt"), "rb") as f:
                cfg = f.read()
            return cfg[SUB_ENC_OFFSET + 8 * 2:SUB_ENC_OFFSET + 8 * 2 + 7]
        deadline = time.monotonic() + 20
        while stored() != PROFILE and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(stored(), PROFILE)

        a = c.request("OPTIONS", "/3", cseq=False)
        self.assertEqual(a.status_line, "RTSP/1.0 400 Bad Request")
        self.assertNotIn("CSeq", a.headers)
        self.assertEqual(a.headers["Allow"], "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE")
        a = c.request("SET_PARAMETER", "/3")
        self.assertEqual(a.status_line, "RTSP/1.0 405 Method Not Allowed")
        self.assertEqual(a.headers["CSeq"], str(c.cseq))

        a = c.request("DESCRIBE", "/3", ["Accept: application/sdp"])
        self.assertEqual(a.headers["Content-Type"], "application/sdp")
        self.assertEqual(a.headers["Content-Base"], "rtsp://192.168.0.111:%d/3" % self.port)
        sdp = a.body.split("\r\n")
        for line in ("v=0", "o=- 1 1 IN IP4 127.0.0.1", "s=VStream Live", "c=IN IP4 0.0.0.0", "m=video 0 RTP/AVP 99",
                     "a=rtpmap:99 H264/90000", "a=control:trackID=0"):
            self.assertIn(line, sdp)
        self.assertFalse([l for l in sdp if l.startswith("m=audio")])

        a = c.request("SETUP", "/3/trackID=0", TCP)
        self.assertEqual(a.headers["Transport"], "RTP/AVP/TCP;unicast;interleaved=0-1")
        self.assertEqual(a.headers["Session"], SESSION)
        # The first report of the session, an RR, comes before any RTP.
        a = c.request("PLAY", "/3", ["Session: " + SESSION, "Range: npt=10.5-20"])
        self.assertEqual(a.headers["Range"], "npt=10.500-")
        self.assertEqual(a.headers["Scale"], "1.000000")
        self.assertEqual(a.headers["Session"], SESSION)
        self.rec.wait_for("rtsp ENC_CMD_START ch = 3 success")

        c.pump_until(lambda: len(frames_of(c.rtp())) >= 6 and any(x[0][0] == 200 for x in c.rtcp()),
                     timeout=FIRST_FRAMES, what="six frames and a sender report")
        # A client's RTCP ('$' 1) and a request behind it in one send: both taken.
        rr = struct.pack("!BBHI", 0x80, 201, 1, 0x1234)
        c.cseq += 1
        c.send(b"$\x01" + struct.pack("!H", len(rr)) + rr + (
            "GET_PARAMETER %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n" % (self.url(3), c.cseq, SESSION)).encode())
        a = c.answer()
        self.assertEqual((a.status, a.headers["CSeq"], a.headers["Session"]), (200, str(c.cseq), SESSION))
        # OPTIONS of another channel while playing keeps the channel.
        self.assertEqual(c.request("OPTIONS", "/5").status, 200)
        n = len(c.rtp())
        c.pump_until(lambda: len(c.rtp()) > n + 3, timeout=40, what="more frames")

        packets = c.rtp()
        frames = self.check_frames(packets)
        self.assertEqual({e[1] for e in c.events if e[0] == "frame"}, {0, 1}, "video RTP and RTCP only")
        steps = [ts_step(a[0], b[0]) for a, b in zip(frames, frames[1:])]
        self.assertTrue(29900 <= statistics.median(steps) <= 30100, steps)
        errors, size = decode_errors(h264_of(packets))
        self.assertEqual(errors, "")
        self.assertEqual(size, "352,288")
        # Reports: RR until the first RTP packet, SR after; CNAME 127.0.0.1.
        first_rtp = next(i for i, e in enumerate(c.events) if e[0] == "frame" and e[1] == 0)
        for i, e in enumerate(c.events):
            if e[0] != "frame" or e[1] != 1:
                continue
            compound = rtcp_packets(e[2])
            self.assertEqual(compound[0][0], 201 if i < first_rtp else 200)
            sdes = [p for p in compound if p[0] == 202]
            self.assertEqual(sdes_items(sdes[0][2])[0], (1, "127.0.0.1"))
            if compound[0][0] == 200:
                self.assertGreater(struct.unpack("!I", compound[0][2][16:20])[0], 0)  # packets sent

        # TEARDOWN: a BYE, then the answer; the connection stays and a new
        # SETUP and PLAY work.
        a = c.request("TEARDOWN", "/3", ["Session: " + SESSION])
        self.assertEqual(a.status, 200)
        at = next(i for i, e in enumerate(c.events) if e[0] == "answer" and e[1] is a)
        bye = [i for i, e in enumerate(c.events[:at]) if e[0] == "frame" and e[1] == 1 and
               any(p[0] == 203 for p in rtcp_packets(e[2]))]
        self.assertTrue(bye, "BYE before the TEARDOWN answer")
        self.rec.wait_for("rtsp ENC_CMD_STOP ch = 3 success")
        old_ssrc = packets[0].ssrc
        self.assertEqual(c.request("SETUP", "/3/trackID=0", TCP).status, 200)
        self.assertEqual(c.request("PLAY", "/3", PLAY).status, 200)
        c.pump_until(lambda: len(frames_of([p for p in c.rtp() if p.ssrc != old_ssrc])) >= 2, timeout=60,
                     what="frames of the new session")
        fresh = [p for p in c.rtp() if p.ssrc != old_ssrc]
        self.check_frames(fresh)
        self.rec.wait_for("rtsp ENC_CMD_START ch = 3 success", count=2)

    def test_refusals_and_a_silent_idle_session(self):
        c = self.client()
        self.assertEqual(c.request("OPTIONS", "/9").status_line, "RTSP/1.0 404 Not Found")
        self.assertEqual(c.request("OPTIONS", "*").status, 404)
        # PLAY without a channel.
        a = c.request("PLAY", "/9", PLAY)
        self.assertEqual(a.status_line, "RTSP/1.0 455 Method Not Valid in This State")
        # A session that never sent anything leaves without a BYE.
        self.assertEqual(c.request("OPTIONS", "/1").status, 200)
        # A SETUP whose transport cannot be read (none, or RTP over UDP
        # without the player's ports) is refused and keeps nothing: there is
        # no session to play, and the server's one UDP session is free for
        # another player.
        for transport in ([], ["Transport: RTP/AVP;unicast"], ["Transport: RTP/AVP;unicast;client_port=0-1"]):
            a = c.request("SETUP", "/1/trackID=0", transport)
            self.assertEqual(a.status_line, "RTSP/1.0 461 Unsupported Transport", transport)
        self.assertEqual(c.request("PLAY", "/1", PLAY).status_line, "RTSP/1.0 454 Session Not Found")
        other = self.client()
        port, a_sock, b_sock = udp_pair()
        self.addCleanup(a_sock.close)
        self.addCleanup(b_sock.close)
        a = other.request("SETUP", "/1/trackID=0", ["Transport: RTP/AVP;unicast;client_port=%d-%d" % (port, port + 1)])
        self.assertEqual(a.status, 200, a.text)
        self.assertEqual(other.request("TEARDOWN", "/1", ["Session: " + SESSION]).status, 200)
        self.assertEqual(c.request("SETUP", "/1/trackID=0", TCP).status, 200)
        self.assertEqual(c.request("TEARDOWN", "/1", ["Session: " + SESSION]).status, 200)
        self.assertEqual([e for e in c.events if e[0] == "frame"], [])
        # A second UDP SETUP on the same connection replaces the first
        # session (its ports are free again, so the bind succeeds).
        port, a_sock, b_sock = udp_pair()
        try:
            for _ in range(2):
                a = c.request("SETUP", "/1/trackID=0", ["Transport: RTP/AVP;unicast;client_port=%d-%d" %
                                                         (port, port + 1)])
                self.assertEqual(a.status, 200, a.text)
                self.assertIn("client_port=%d-%d;server_port=%d-%d" % (port, port + 1, self.video_port,
                                                                       self.video_port + 1), a.headers["Transport"])
                self.assertIn("destination=127.0.0.1", a.headers["Transport"])
            # A session that cannot be made (its server port is taken) is answered 500.
            self.assertEqual(c.request("TEARDOWN", "/1", ["Session: " + SESSION]).status, 200)
            taker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(taker.close)
            taker.bind(("0.0.0.0", self.video_port))
            a = c.request("SETUP", "/1/trackID=0", ["Transport: RTP/AVP;unicast;client_port=%d-%d" % (port, port + 1)])
            self.assertEqual(a.status_line, "RTSP/1.0 500 Internal Server Error")
        finally:
            a_sock.close()
            b_sock.close()


class Udp(RtspCase):
    def test_udp_client_then_a_second_one_is_turned_to_tcp(self):
        port, rtp_sock, rtcp_sock = udp_pair()
        self.addCleanup(rtp_sock.close)
        self.addCleanup(rtcp_sock.close)
        c = self.client()
        self.assertEqual(c.request("OPTIONS", "/2").status, 200)
        a = c.request("SETUP", "/2/trackID=0", ["Transport: RTP/AVP;unicast;client_port=%d-%d" % (port, port + 1)])
        self.assertEqual(a.status, 200)
        # The answer tells how long the session may stay silent; the player
        # keeps it with its receiver reports.
        self.assertEqual(a.headers["Session"], SESSION + ";timeout=30")
        keeper = RtcpKeeper(rtcp_sock, ("127.0.0.1", self.video_port + 1))
        self.addCleanup(keeper.stop)
        # An RR arrives on the RTCP port before PLAY: nothing sent yet.
        rtcp_sock.settimeout(15)
        data, src = rtcp_sock.recvfrom(2048)
        self.assertEqual(src, ("127.0.0.1", self.video_port + 1))
        self.assertEqual(rtcp_packets(data)[0][0], 201)
        self.assertEqual(c.request("PLAY", "/2", PLAY).status, 200)
        # The encoder's first frames of a started stream may take a while
        # on a busy machine.
        rtp_sock.settimeout(FIRST_FRAMES)
        packets = []
        while len(frames_of(packets)) < 6:
            data, src = rtp_sock.recvfrom(2048)
            self.assertEqual(src, ("127.0.0.1", self.video_port))
            packets.append(Rtp(data))
        self.check_frames(packets)
        deadline = time.monotonic() + 20
        while True:
            data, _ = rtcp_sock.recvfrom(2048)
            if rtcp_packets(data)[0][0] == 200:
                break
            self.assertLess(time.monotonic(), deadline, "no sender report")

        # A second UDP client is told at once; ffprobe then plays over TCP.
        c2 = self.client()
        self.assertEqual(c2.request("OPTIONS", "/2").status, 200)
        p2, s1, s2 = udp_pair()
        s1.close()
        s2.close()
        a = c2.request("SETUP", "/2/trackID=0", ["Transport: RTP/AVP;unicast;client_port=%d-%d" % (p2, p2 + 1)])
        self.assertEqual(a.status_line, "RTSP/1.0 461 Unsupported Transport")
        # It has no session to play.
        self.assertEqual(c2.request("PLAY", "/2", PLAY).status_line, "RTSP/1.0 454 Session Not Found")
        st = ffprobe_stream(self.url(2), None, self.recorder_state)
        self.assertEqual((st["codec_name"], st["width"], st["height"]), ("h264", 352, 288))
        # The first client goes away without a word: its UDP ports are free
        # for the next UDP client.
        keeper.stop()
        c.close()
        self.rec.wait_for("rtsp ENC_CMD_STOP ch = 2 success")
        a = c2.request("SETUP", "/2/trackID=0", ["Transport: RTP/AVP;unicast;client_port=%d-%d" % (p2, p2 + 1)])
        self.assertEqual(a.status, 200)


class Probe(RtspCase):
    def test_ffprobe_over_tcp_and_udp(self):
        self.warm(1)
        for transport in ("tcp", "udp"):
            st = ffprobe_stream(self.url(1), transport, self.recorder_state)
            self.assertEqual((st["codec_name"], st["width"], st["height"], st["r_frame_rate"]),
                             ("h264", 352, 288, "3/1"), transport)


class FirstFrames(RtspCase):
    """A new client's sub stream begins with one key frame, and every frame
    after it has a time of its own, later than the one before."""

    FRAMES = 5

    def first_frames(self, ch):
        """A new client's first frames of the channel; then it leaves."""
        c = self.client()
        self.assertEqual(c.play_channel(ch).status, 200)
        c.pump_until(lambda: len(frames_of(c.rtp())) >= self.FRAMES, timeout=FIRST_FRAMES,
                     what="the first frames of channel %d" % ch)
        self.assertEqual(c.request("TEARDOWN", "/%d" % ch, ["Session: " + SESSION]).status, 200)
        c.close()
        self.clients.remove(c)
        self.check_frames(c.rtp())
        return frames_of(c.rtp())[:self.FRAMES]

    def test_a_new_clients_sub_stream_starts_with_one_key_frame_and_times_of_its_own(self):
        # The first client starts the channel's sub stream with the RTSP
        # profile; each later one starts it again from nothing (nobody
        # watches it between them), the encoder holding its pictures ready.
        for round in range(4):
            frames = self.first_frames(2)
            what = "round %d: %s" % (round, [(f[0].nal_type, f[0].ts) for f in frames])
            self.assertEqual([f[0].nal_type == 24 for f in frames], [True] + [False] * (self.FRAMES - 1), what)
            self.assertNotEqual(frames[0][0].ts, 0, what + ": players take an RTP time of 0 for none")
            self.assertTrue(all(ts_step(a[0], b[0]) > 0 for a, b in zip(frames, frames[1:])), what)
        # A real player. ffprobe leaves an RTP stream's first picture without
        # a time (its start, 0); each picture after it has its own.
        r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                            "-read_intervals", "%%+#%d" % (self.FRAMES + 1), "-show_frames", "-show_entries",
                            "frame=key_frame,pts", "-of", "json", self.url(2)],
                           capture_output=True, text=True, timeout=PLAYER_LIMIT)
        self.assertEqual(r.returncode, 0, r.stderr + self.recorder_state())
        pictures = json.loads(r.stdout).get("frames", [])
        self.assertGreaterEqual(len(pictures), self.FRAMES - 1, r.stdout)
        self.assertEqual([p["key_frame"] for p in pictures], [1] + [0] * (len(pictures) - 1), r.stdout)
        self.assertTrue(all("pts" in p for p in pictures[1:]), r.stdout)
        times = [p.get("pts", 0) for p in pictures]
        self.assertTrue(all(b > a for a, b in zip(times, times[1:])), times)


# gst-launch stops by itself once the sink has its buffers: going from
# PLAYING to PAUSED, rtspsrc sends a PAUSE from its own thread, and going on
# to READY it cancels the request that thread is still sending. On a busy
# machine it cancels its own PAUSE before the request leaves; rtspsrc then
# reports the cancelled send as this error (twice) and gst-launch exits 1.
CANCELLED_PAUSE = re.compile(r"ERROR: from element [^\n]*: Could not write to resource\.\nAdditional debug info:\n"
                             r"[^\n]*: (gst_rtspsrc_try_send|gst_rtspsrc_pause) \(\): [^\n]*\n"
                             r"Could not send message\. \(Received end-of-file\)\n")


class Gstreamer(RtspCase):
    def test_rtspsrc_over_tcp_and_udp_decodes(self):
        self.warm(4)
        for proto in ("tcp", "udp"):
            console = self.rec.text()
            seen, teardowns = len(console), console.count("Teardown received from client")
            r = subprocess.run(["gst-launch-1.0", "rtspsrc", "location=" + self.url(4), "protocols=" + proto, "!",
                                "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "fakesink",
                                "num-buffers=10"], capture_output=True, text=True, timeout=PLAYER_LIMIT)
            out = "\n".join(l for l in (r.stdout + r.stderr).splitlines() if "Redistribute latency" not in l) + "\n"
            if CANCELLED_PAUSE.search(out):
                # The player's own cancelled PAUSE is let pass when its
                # pictures were decoded to the end and the recorder never
                # received that PAUSE (so it had nothing to answer). The
                # TEARDOWN follows the PAUSE on one connection: once the
                # recorder has taken it, it has taken any PAUSE too.
                self.assertIn('Got EOS from element "pipeline0"', out, proto + "\n" + out)
                self.rec.wait_for("Teardown received from client", count=teardowns + 1, timeout=60)
                self.assertNotIn("Incoming MSG: PAUSE", self.rec.text()[seen:], proto + "\n" + out +
                                 self.recorder_state())
                out = CANCELLED_PAUSE.sub("", out)
            else:
                self.assertEqual(r.returncode, 0, proto + "\n" + out + self.recorder_state())
            for word in ("ERROR", "CRITICAL", "WARNING"):
                self.assertNotIn(word, out, proto + "\n" + out + self.recorder_state())


class Save(RtspCase):
    def test_ffmpeg_saves_ten_seconds_that_decode(self):
        self.warm(6)
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "ten.mp4")
            r = subprocess.run(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", self.url(6), "-t", "10",
                                "-c", "copy", "-y", out], capture_output=True, text=True, timeout=PLAYER_LIMIT)
            self.assertEqual(r.returncode, 0, r.stderr + self.recorder_state())
            r = subprocess.run(["ffmpeg", "-v", "error", "-i", out, "-f", "null", "-"], capture_output=True,
                               text=True, timeout=60)
            self.assertEqual((r.returncode, r.stderr.strip()), (0, ""))
            r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=nb_frames",
                                "-of", "json", out], capture_output=True, text=True, timeout=60)
            info = json.loads(r.stdout)
            self.assertGreaterEqual(float(info["format"]["duration"]), 9.0)
            self.assertGreaterEqual(int(info["streams"][0]["nb_frames"]), 25)


def pump_all(clients, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for c in clients:
            c.pump(0.005)


class Many(RtspCase):
    def test_twenty_clients_the_21st_closed_a_killed_one_frees_its_slot(self):
        # From two addresses: one holds ten at most (AddressShare).
        clients = [self.client(src="127.0.0.%d" % (1 + i // 10)) for i in range(20)]
        for c in clients:
            self.assertEqual(c.play_channel(1).status, 200)
        extra = socket.create_connection(("127.0.0.1", self.port), source_address=("127.0.0.3", 0))
        extra.settimeout(10)
        self.assertEqual(extra.recv(10), b"", "the 21st connection is closed at once")
        extra.close()
        deadline = time.monotonic() + FIRST_FRAMES
        while not all(len(frames_of(c.rtp())) >= 3 for c in clients):
            self.assertLess(time.monotonic(), deadline, [len(frames_of(c.rtp())) for c in clients])
            pump_all(clients, 0.2)
        for c in clients:
            self.check_frames(c.rtp())
        # A killed client: its slot and its encoder start are freed.
        clients[5].s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        clients[5].close()
        self.rec.wait_for("rtsp ENC_CMD_STOP ch = 1 success")
        c = self.client()
        self.assertEqual(c.play_channel(1).status, 200)
        c.pump_until(lambda: len(frames_of(c.rtp())) >= 2, timeout=60, what="frames of the new client")
        self.check_frames(c.rtp())
        self.assertEqual(self.rec.text().count("rtsp ENC_CMD_START ch = 1 success"), 21)


class Idle(RtspCase):
    def test_connections_that_never_play_give_their_slots_to_a_player(self):
        # One client plays; twenty more connections then hold every other
        # slot and one more beside it without ever playing.
        player = self.client()
        self.assertEqual(player.play_channel(1).status, 200)
        # Each from an address of its own, so that no address is at its
        # share (AddressShare) and the table's own rule decides.
        idle = [self.client(src="127.0.1.%d" % (i + 1)) for i in range(20)]
        for c in idle[5:10]:
            self.assertEqual(c.request("OPTIONS", "/1").status, 200)
        self.rec.wait_for("[*] Incoming connection from", count=21)
        # Of the idle ones, each from an address that opened nothing before
        # it, the oldest give way (to the last of the twenty, then to a
        # player, who gets in at once): a newcomer never pushes out the
        # client that came just before it.
        t0 = time.monotonic()
        st = ffprobe_stream(self.url(1), "tcp", self.recorder_state)
        self.assertEqual((st["codec_name"], st["width"], st["height"]), ("h264", 352, 288))
        self.assertLess(time.monotonic() - t0, 35)
        for c in idle[:2]:
            self.assertTrue(c.pump(10) is False or c.closed, "the oldest idle connections are closed")
        for c in idle[5:10] + idle[18:]:
            self.assertEqual(c.request("OPTIONS", "/1").status, 200)
        # The player that was there first kept its slot and its stream.
        seen = len(frames_of(player.rtp()))
        player.pump_until(lambda: len(frames_of(player.rtp())) >= seen + 3, timeout=FIRST_FRAMES,
                          what="the first player's frames")


class IdleTimeout(RtspCase):
    ENV = {"KIV_TIME_SCALE": 10}  # the 30 s a connection may stay idle pass in 3

    def test_a_connection_that_never_plays_is_closed(self):
        c = self.client()
        self.assertEqual(c.request("OPTIONS", "/1").status, 200)
        t0 = time.monotonic()
        c.pump_until(lambda: c.closed, timeout=30, what="the idle connection's close")
        self.assertGreater(time.monotonic() - t0, 1.5)
        self.rec.wait_for("idle for 30 s, closed")
        self.assertEqual(self.client().request("OPTIONS", "/1").status, 200)


class AcceptLimit(RtspCase):
    def test_no_descriptor_left_costs_no_spinning(self):
        c = self.client()
        self.assertEqual(c.request("OPTIONS", "/1").status, 200)
        # The start-up is over (the files it opens are another case than a
        # listener out of descriptors), and the encoder has taken the
        # players' profile that the first request set (every sub stream at 3
        # frames a second), before the descriptors go.
        self.rec.wait_for("first read output type", timeout=120)
        wait_until("the players' profile in the encoder", lambda: len(re.findall(
            r"ch\d sub \d+x\d+@3 ", board(self.root, "encoder")[1])) == 8)
        restore = use_up_descriptors(self, self.rec.p.pid)
        waiting = [socket.create_connection(("127.0.0.1", self.port)) for _ in range(3)]
        for w in waiting:
            self.addCleanup(w.close)
        self.rec.wait_for("accept error!")
        before = self.rec.text().count("accept error!")
        time.sleep(2)  # the span over which the failures are counted
        tries = self.rec.text().count("accept error!") - before
        self.assertLess(tries, 60)
        # Meanwhile the connected client is served; with descriptors back the
        # waiting ones get in.
        self.assertEqual(c.request("OPTIONS", "/1").status, 200)
        restore()
        for w in waiting:
            w.settimeout(20)
            w.sendall(b"OPTIONS rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            self.assertTrue(w.recv(100).startswith(b"RTSP/1.0 200 OK"))
        self.assertIsNone(self.rec.p.poll())


class Robustness(RtspCase):
    def test_a_client_that_pauses_reading_slows_no_other_and_goes_on(self):
        paused = self.client(rcvbuf=4096)
        good = self.client()
        self.assertEqual(paused.play_channel(1).status, 200)
        self.assertEqual(good.play_channel(1).status, 200)
        paused.pump_until(lambda: len(frames_of(paused.rtp())) >= 2, timeout=FIRST_FRAMES, what="the first frames")
        # The paused client stops reading and asks for more answers than its
        # connection can hold: its output backs up at once. It reads again
        # after the other client's next frames, and at the latest after 2 s:
        # well within the time a connection may stay backed up (5 s; one
        # that stays so longer is closed, Stalls).
        count = 1000
        paused.send("".join("GET_PARAMETER %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n" %
                            (self.url(1), paused.cseq + 1 + i, SESSION) for i in range(count)))
        t0 = time.monotonic()
        seen = len(frames_of(good.rtp()))
        while len(frames_of(good.rtp())) < seen + 3 and time.monotonic() - t0 < 2:
            good.pump(0.05)
        # Reading again: every answer in order, whole packets, and its stream
        # goes on; the other client's frames kept coming on time throughout.
        before = len(frames_of(paused.rtp()))
        deadline = time.monotonic() + 60
        while not (len(paused.answers()) >= 4 + count and len(frames_of(paused.rtp())) >= before + 3 and
                   len(frames_of(good.rtp())) >= seen + 9):
            self.assertLess(time.monotonic(), deadline, "answers and frames after the pause")
            for c in (paused, good):
                self.assertTrue(c.pump(0.02), "a connection closed")
        cseqs = [int(a.headers["CSeq"]) for a in paused.answers()]
        self.assertEqual(cseqs, list(range(1, len(cseqs) + 1)))
        self.check_frames(paused.rtp())
        arrivals = [f[-1].t for f in frames_of(good.rtp())[seen:]]
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        self.assertLess(max(gaps), 1.5, gaps)
        self.check_frames(good.rtp())
        self.assertNotIn("could not be written", self.rec.text())

    def test_half_requests_floods_and_readers_that_do_not_read(self):
        player = self.client()
        self.assertEqual(player.play_channel(1).status, 200)
        half = self.client()
        half.send("OPTIONS %s RTSP/1.0\r\nCSe" % self.url(1))
        dollar = self.client()
        junk = self.client()
        flood = self.client(rcvbuf=4096)
        # Interleaved frames of every length, then a request: passed over by
        # their length, the request answered.
        blob = b"".join(b"$\x00" + struct.pack("!H", n) + os.urandom(n) for n in (0, 1, 1500, 1501, 65535, 40000))
        dollar.send(blob + ("OPTIONS %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % self.url(1)).encode())
        self.assertEqual(dollar.answer().status, 200)
        # No blank line within 2048 bytes: 400, then the connection is closed.
        junk.send(b"x" * 5000)
        a = junk.answer()
        self.assertEqual(a.status, 400)
        junk.pump_until(lambda: junk.closed, timeout=10, what="the close")
        # Thousands of requests without reading an answer: as many as the
        # connection takes.
        count = 3000
        data = "".join("OPTIONS %s RTSP/1.0\r\nCSeq: %d\r\n\r\n" % (self.url(1), i + 1) for i in range(count)).encode()
        flood.s.setblocking(False)
        sent = 0
        try:
            while sent < len(data):
                sent += flood.s.send(data[sent:])
        except BlockingIOError:
            pass
        # Meanwhile the player's frames keep coming and a new client is answered at once.
        seen = len(frames_of(player.rtp()))
        player.pump_until(lambda: len(frames_of(player.rtp())) >= seen + 6, timeout=20, what="frames beside a flood")
        fresh = self.client()
        t0 = time.monotonic()
        self.assertEqual(fresh.request("OPTIONS", "/2").status, 200)
        self.assertLess(time.monotonic() - t0, 2.5)  # a pass or two of the loop, on a loaded host
        # The half request, finished, is answered.
        half.send("q: 1\r\n\r\n")
        self.assertEqual(half.answer().headers["CSeq"], "1")
        # The flood, whose answers stay unread, is closed; what it got is in order.
        self.rec.wait_for("could not be written for 5 s, closed", timeout=60)
        flood.pump_until(lambda: flood.closed, timeout=30, what="the flood's close")
        got = [int(a.headers["CSeq"]) for a in flood.answers()]
        self.assertEqual(got, list(range(1, len(got) + 1)))
        self.assertLess(len(got), count)
        # A client that pipelines as many and reads as it goes gets every answer in order.
        pipeline = self.client()
        sent = 0
        deadline = time.monotonic() + 120
        while len(pipeline.answers()) < count:
            self.assertLess(time.monotonic(), deadline, "every pipelined answer")
            if sent < len(data):
                pipeline.s.settimeout(0.02)
                try:
                    sent += pipeline.s.send(data[sent:])
                except socket.timeout:
                    pass
            self.assertTrue(pipeline.pump(0.02), "the pipeline closed")
        self.assertEqual([a.headers["CSeq"] for a in pipeline.answers()], [str(i + 1) for i in range(count)])
        self.check_frames(player.rtp())


def refused(c):
    """True when the server closes the connection instead of answering."""
    try:
        c.request("OPTIONS", "/1")
        return False
    except (EOFError, OSError):
        return True


class AddressShare(RtspCase):
    """One address holds ten of the twenty connections at most: a recorder
    pulling all eight channels fits, and the other half stays for others."""

    def test_one_address_holds_ten_a_recorder_pulls_eight_a_player_gets_in(self):
        self.warm(1)
        # Twenty players from one address that play and then never read
        # again: ten get in, the other ten are closed at once.
        held, shut = [], 0
        for _ in range(20):
            c = self.client(src="127.0.0.2")
            if refused(c):
                shut += 1
                continue
            self.assertEqual(c.play_channel(1).status, 200)
            held.append(c)
        self.assertEqual((len(held), shut), (10, 10))
        self.rec.wait_for("rtsp: 127.0.0.2 holds 10 connections, no more", count=10)
        # Fifteen connections from another address that never send a word:
        # ten take the rest of the table, each further one pushes out that
        # address's own oldest.
        silent = [socket.create_connection(("127.0.0.1", self.port), source_address=("127.0.0.3", 0))
                  for _ in range(15)]
        for s in silent:
            self.addCleanup(s.close)
        self.rec.wait_for("[*] Incoming connection from 127.0.0.3", count=15)
        # A recorder at a third address sets up all eight channels, one after
        # another, and a player at a fourth gets in: the silent ones give way.
        t0 = time.monotonic()
        recorder = []
        for ch in range(1, 9):
            recorder.append(self.client(src="127.0.0.4"))
            self.assertEqual(recorder[-1].play_channel(ch).status, 200)
        player = self.client(src="127.0.0.5")
        self.assertEqual(player.play_channel(1).status, 200)
        # The first address still holds its ten and no more.
        self.assertTrue(refused(self.client(src="127.0.0.2")))
        player.pump_until(lambda: len(frames_of(player.rtp())) >= 2, timeout=FIRST_FRAMES, what="the player's frames")
        deadline = t0 + FIRST_FRAMES
        while not all(len(frames_of(c.rtp())) >= 2 for c in recorder):
            self.assertLess(time.monotonic(), deadline, [len(frames_of(c.rtp())) for c in recorder])
            pump_all(recorder + [player], 0.2)
        for c in recorder + [player]:
            self.check_frames(c.rtp())
        self.assertEqual(self.rec.text().count("gives its slot to a new client"), 5 + 8 + 1)


    def test_a_flood_of_connections_pushes_out_only_its_own(self):
        # Ten players hold half the table; another address opens connections
        # as fast as it can and never sends a word.
        for _ in range(10):
            self.assertEqual(self.client(src="127.0.0.2").play_channel(1).status, 200)
        stop = threading.Event()
        opened = [0]

        def flood():
            held = collections.deque()
            while not stop.is_set():
                try:
                    held.append(socket.create_connection(("127.0.0.1", self.port), timeout=5,
                                                         source_address=("127.0.0.3", 0)))
                    opened[0] += 1
                except OSError:
                    pass
                while len(held) > 40:
                    held.popleft().close()
            for s in held:
                s.close()

        flooder = threading.Thread(target=flood, daemon=True)
        flooder.start()
        self.addCleanup(flooder.join, 10)
        self.addCleanup(stop.set)
        self.rec.wait_for("gives its slot to a new client", count=20, timeout=60)
        # Three players from other addresses connect, each after the flood
        # has renewed all of its connections, and send their first request
        # only 100 ms after the last one connected (a slow link's delay).
        late = []
        for i in range(3):
            mark = opened[0]
            deadline = time.monotonic() + 60
            while opened[0] < mark + 20:
                self.assertLess(time.monotonic(), deadline, "the flood stalled")
                time.sleep(0.01)
            late.append(self.client(src="127.0.0.%d" % (5 + i)))
        time.sleep(0.1)  # the slow link: part of the case, not a wait for the server
        for c in late:
            c.request("OPTIONS", "/1", wait=False)
        for c in late:
            self.assertEqual(c.answer(timeout=30).status, 200)
        stop.set()
        self.assertGreater(opened[0], 60)


class ConnectionFlood(RtspCase):
    """Thousands of connections from one address that connect and close (or
    are pushed out) without a request: players from other addresses are
    served, and the console tells of a burst of the flood's connections and
    then of a few a second, and how many lines it left out."""
    FLOODER = "127.0.8.1"
    RATE = 10000
    # The console's turns: a burst of newcomers, then so many a second.
    BURST, PER_SECOND = 100, 10
    CONNECTIONS = 3000

    def test_a_flood_of_silent_connections_costs_the_console_a_few_lines_a_second(self):
        self.warm(1)
        player = self.client(src="127.0.0.5")
        self.assertEqual(player.play_channel(1).status, 200)
        player.pump_until(lambda: len(frames_of(player.rtp())) >= 1, timeout=FIRST_FRAMES, what="the first frame")
        before = len(self.rec.text())
        t0 = time.monotonic()
        flood = Flood(self.FLOODER, self.RATE, [self.port])
        self.addCleanup(flood.stop)
        # The player reads on while thousands of the flood's connections come
        # and go (pushed out by the next of their address, or reset).
        deadline = t0 + 180
        while flood.counts()["ended"] < self.CONNECTIONS:
            self.assertLess(time.monotonic(), deadline, flood.counts())
            self.assertTrue(player.pump(0.2), "the player's connection closed")
        # Meanwhile a new player from another address gets in, and both get frames.
        newcomer = self.client(src="127.0.0.6")
        self.assertEqual(newcomer.play_channel(1).status, 200)
        seen = len(frames_of(player.rtp()))
        deadline = time.monotonic() + 60
        while not (len(frames_of(newcomer.rtp())) >= 2 and len(frames_of(player.rtp())) >= seen + 2):
            self.assertLess(time.monotonic(), deadline, "frames for both players beside the flood")
            pump_all([player, newcomer], 0.2)
        self.rec.wait_for("lines about network clients left out")
        text = self.rec.text()[before:]
        seconds = time.monotonic() - t0
        end = flood.stop()
        for c in (player, newcomer):
            self.check_frames(c.rtp())
        # The flood's connections whose lines were printed: the burst and
        # then so many a second (each of them three lines or four); of the
        # others the console says how many lines it left out.
        shown = text.count("[*] Incoming connection from %s\n" % self.FLOODER)
        counts = [(int(a), int(b)) for a, b in
                  re.findall(r"console: (\d+) lines about network clients left out \((\d+) connections\)", text)]
        print("flood: %s in %.1f s; console: %d bytes (%.1f per 1,000 connections ended), %d of its connections "
              "shown, %d lines of %d connections left out" % (
                  end, seconds, len(text), len(text) * 1000.0 / max(1, end["ended"]), shown,
                  sum(a for a, _ in counts), sum(b for _, b in counts)))
        self.assertGreater(shown, 0)
        self.assertLessEqual(shown, self.BURST + self.PER_SECOND * seconds + 1)
        self.assertGreater(sum(b for _, b in counts), 0)
        self.assertGreaterEqual(sum(a for a, _ in counts), 2 * sum(b for _, b in counts))
        # In bytes: a few hundred per connection shown and a summary line a
        # second, besides what the rest of the recorder printed meanwhile.
        self.assertLess(len(text), 200 * (self.BURST + self.PER_SECOND * seconds) + 4000 * seconds)
        self.assertIsNone(self.rec.p.poll())


class Stalls(RtspCase):
    """Players that stop reading and a UDP session that goes silent give
    their slots up: a full table does not stay full of them."""

    def test_players_that_stop_reading_and_a_silent_udp_session_give_way(self):
        self.warm(1)
        # Twenty players fill the table from two addresses: ten interleaved
        # at one, nine interleaved and one over UDP at the other. Those that
        # stop reading keep small buffers, as an attacker may.
        port, rtp_sock, rtcp_sock = udp_pair("127.0.0.3")
        self.addCleanup(rtp_sock.close)
        self.addCleanup(rtcp_sock.close)
        tcp = [self.client(src="127.0.0.%d" % (2 + i // 10), rcvbuf=4096) for i in range(19)]
        for c in tcp:
            self.assertEqual(c.play_channel(1).status, 200)
        udp = self.client(src="127.0.0.3")
        self.assertEqual(udp.play_channel(1, tcp=False, client_port=port).status, 200)
        udp_played = time.monotonic()
        # From here the UDP player sends nothing: no RTCP, no request.
        self.assertTrue(refused(self.client(src="127.0.0.4")), "the table is full of players")
        # The interleaved ones stop reading. Their output backs up at once
        # with the answers they ask for (with this low-rate stream alone
        # their buffers would take minutes to fill).
        t0 = time.monotonic()
        for c in tcp:
            c.send("".join("GET_PARAMETER %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n" %
                           (self.url(1), c.cseq + 1 + i, SESSION) for i in range(1000)))
        # The first to stay backed up for 5 s is closed; a player from
        # another address then gets PLAY and frames. (The closes are seen on
        # the connections: their console lines are client lines, which the
        # console's gate may leave out when many come at once.)
        wait_until("a player that stopped reading closed",
                   lambda: any(c.closed_by_server() for c in tcp), timeout=120)
        self.assertGreater(time.monotonic() - t0, 4.5)
        newcomer = self.client(src="127.0.0.4")
        self.assertEqual(newcomer.play_channel(1).status, 200)
        newcomer.pump_until(lambda: len(frames_of(newcomer.rtp())) >= 2, timeout=FIRST_FRAMES,
                            what="the newcomer's frames")
        # Every one that stopped reading is closed, and the console says why.
        wait_until("every player that stopped reading closed",
                   lambda: all(c.closed_by_server() for c in tcp), timeout=120)
        self.rec.wait_for("could not be written for 5 s, closed")
        for c in tcp:
            c.pump_until(lambda: c.closed, timeout=30, what="a stalled player's close")
        # The silent UDP session ends at the time-out its SETUP answer told
        # (30 s), and its ports are free for the next UDP player.
        self.rec.wait_for("nothing from its UDP session for 30 s, closed", timeout=120)
        self.assertGreater(time.monotonic() - udp_played, 29)
        udp.pump_until(lambda: udp.closed, timeout=30, what="the silent UDP player's close")
        p2, s1, s2 = udp_pair("127.0.0.4")
        self.addCleanup(s1.close)
        self.addCleanup(s2.close)
        again = self.client(src="127.0.0.4")
        self.assertEqual(again.play_channel(1, tcp=False, client_port=p2).status, 200)
        n = len(frames_of(newcomer.rtp()))
        newcomer.pump_until(lambda: len(frames_of(newcomer.rtp())) >= n + 2, timeout=60, what="more frames")
        self.check_frames(newcomer.rtp())


class UdpSilence(RtspCase):
    ENV = {"KIV_TIME_SCALE": 10}  # the session time-out's 30 s pass in 3

    def test_a_udp_session_lives_while_its_client_is_heard(self):
        for how in ("rtcp", "request"):
            with self.subTest(how=how):
                port, rtp_sock, rtcp_sock = udp_pair()
                self.addCleanup(rtp_sock.close)
                self.addCleanup(rtcp_sock.close)
                c = self.client()
                a = c.play_channel(1, tcp=False, client_port=port)
                self.assertEqual(a.status, 200)
                server = ("127.0.0.1", self.video_port + 1)
                # Heard every 0.5 s (5 s of the recorder's time) for 6 s: twice
                # the time-out. The session stays; the server's reports go on.
                rtcp_sock.settimeout(0.05)
                end = time.monotonic() + 6
                reports = []
                while time.monotonic() < end:
                    last_sent = time.monotonic()
                    if how == "rtcp":
                        rtcp_sock.sendto(rtcp_rr(0x5EED), server)
                    else:
                        self.assertEqual(c.request("GET_PARAMETER", "/1", ["Session: " + SESSION]).status, 200)
                    beat = time.monotonic() + 0.5
                    while time.monotonic() < beat:
                        try:
                            reports.append((time.monotonic(), rtcp_sock.recv(2048)))
                        except socket.timeout:
                            pass
                self.assertEqual(self.rec.text().count("nothing from its UDP session"), 0 if how == "rtcp" else 1)
                self.assertTrue([t for t, _ in reports if t > end - 2], "the server's reports in the last 2 s")
                # Silent from now: the session and its connection end after the
                # time-out, counted from when the server last heard the client
                # (no sooner than the last send).
                self.rec.wait_for("nothing from its UDP session for 30 s, closed", count=1 if how == "rtcp" else 2,
                                  timeout=60)
                self.assertGreater(time.monotonic() - last_sent, 2.4)
                c.pump_until(lambda: c.closed, timeout=30, what="the connection's close")
                rtp_sock.close()
                rtcp_sock.close()


def rtcp_rr_sdes(ssrc, cname, name):
    """A client's RTCP compound: an empty receiver report, then its SDES."""
    rr = struct.pack("!BBHI", 0x80, 201, 1, ssrc)
    items = b"".join(bytes([t, len(v)]) + v for t, v in ((1, cname), (2, name))) + b"\0"
    chunk = struct.pack("!I", ssrc) + items
    chunk += b"\0" * (-len(chunk) % 4)
    return rr + struct.pack("!BBH", 0x81, 202, len(chunk) // 4) + chunk


class Console(RtspCase):
    """What clients send reaches the console escaped and cut, and a header
    of an answer never raw."""

    def test_escape_bytes_are_printed_escaped_and_never_echoed_raw(self):
        c = self.client()
        evil = "\x1b]0;owned\x07\x1b[2J"
        c.send("OPTIONS %s/1%s RTSP/1.0\r\nCSeq: 1\x1b[31m\r\nX-Pad: %s\r\n\r\n" % (c.url, evil, "A" * 1500))
        c.answer()
        self.rec.wait_for("Incoming MSG: OPTIONS")
        # Over the interleaved transport the client's own RTCP: a NAME with escapes.
        c.cseq = 1
        self.assertEqual(c.request("OPTIONS", "/1").status, 200)
        self.assertEqual(c.request("SETUP", "/1/trackID=0", TCP).status, 200)
        rtcp = rtcp_rr_sdes(0x1234567, b"me@host", b"\x1b[2J\x1b[1;1Hname")
        c.send(b"$\x01" + struct.pack("!H", len(rtcp)) + rtcp)
        self.rec.wait_for("reported SDES type name - stype != RTCP_SDES_PRIV: \\x1b[2J\\x1b[1;1Hname\n", timeout=20)
        text = self.rec.text()
        for raw in ("\x1b", "\x07"):
            self.assertNotIn(raw, text)
        self.assertIn("/1\\x1b]0;owned\\x07\\x1b[2J RTSP/1.0\\r\\nCSeq: 1\\x1b[31m\\r\\n", text)
        # A request of 1600 bytes prints as one bounded line.
        line = [l for l in text.splitlines() if l.startswith("Incoming MSG: OPTIONS") and "owned" in l][0]
        self.assertLess(len(line), 400, line)
        self.assertTrue(line.endswith(" bytes)"), line)

        # DESCRIBE echoes the request's path in Content-Base: what a URL may
        # not hold is percent-encoded there, and a path running into the
        # next line adds no header of its own; a plain URL (what players
        # send) stays as it was sent.
        d = self.client()
        cases = (("/1\x1b[2J\x08x", "/1%1B%5B2J%08x"),
                 ("/1\r\nX-Injected: yes", "/1%0D%0AX-Injected:/yes"),
                 ("/live/1?x=%41&y=a:b@c", "/live/1?x=%41&y=a:b@c"))
        for n, (path, base) in enumerate(cases):
            with self.subTest(path=path):
                d.send("DESCRIBE %s%s RTSP/1.0\r\nCSeq: %d\r\nAccept: application/sdp\r\n\r\n" % (d.url, path, n + 1))
                a = d.answer()
                self.assertEqual(a.status, 200, a.text)
                own, _, echoed = a.headers["Content-Base"].partition(":%d" % self.port)
                self.assertEqual((own[:7], echoed), ("rtsp://", base))
                self.assertNotIn("X-Injected", a.headers)
                head = a.text.partition("\r\n\r\n")[0].replace("\r\n", "")
                self.assertFalse(any(ch < " " or ch >= "\x7f" for ch in head), repr(head))


if __name__ == "__main__":
    unittest.main()
