"""RTSP live streaming: the recorder's RTSP server on the root's port, met by
a client of the test's own that reads the interleaved stream itself, and by
real players (ffprobe, ffmpeg, GStreamer)."""

import json
import os
import re
import socket
import statistics
import struct
import subprocess
import tempfile
import time
import unittest

from kivtest import RecorderCase, board, use_up_descriptors, wait_until
from rtsptest import (SESSION, Client, frames_of, free_rtsp_port, h264_of, rtcp_packets, rtp_ports, sdes_items,
                      set_rtsp_port, udp_pair, Rtp)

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
        steps = [b[0].ts - a[0].ts for a, b in zip(frames, frames[1:])]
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


class Gstreamer(RtspCase):
    def test_rtspsrc_over_tcp_and_udp_decodes(self):
        self.warm(4)
        for proto in ("tcp", "udp"):
            r = subprocess.run(["gst-launch-1.0", "rtspsrc", "location=" + self.url(4), "protocols=" + proto, "!",
                                "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "fakesink",
                                "num-buffers=10"], capture_output=True, text=True, timeout=PLAYER_LIMIT)
            out = "\n".join(l for l in (r.stdout + r.stderr).splitlines() if "Redistribute latency" not in l)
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
        clients = [self.client() for _ in range(20)]
        for c in clients:
            self.assertEqual(c.play_channel(1).status, 200)
        extra = socket.create_connection(("127.0.0.1", self.port))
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
        # slot and the one newest beside it without ever playing.
        player = self.client()
        self.assertEqual(player.play_channel(1).status, 200)
        idle = [self.client() for _ in range(20)]
        for c in idle[5:10]:
            self.assertEqual(c.request("OPTIONS", "/1").status, 200)
        self.rec.wait_for("[*] Incoming connection from", count=21)
        # The oldest idle ones give way (to the last of the twenty, then to
        # a player, who gets in at once).
        t0 = time.monotonic()
        st = ffprobe_stream(self.url(1), "tcp", self.recorder_state)
        self.assertEqual((st["codec_name"], st["width"], st["height"]), ("h264", 352, 288))
        self.assertLess(time.monotonic() - t0, 35)
        for c in idle[:2]:
            self.assertTrue(c.pump(10) is False or c.closed, "the oldest idle connections are closed")
        for c in idle[5:10]:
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
        # Nothing new may start in the recorder while it has no descriptor
        # left: the sanitizer's check of a virtual call met for the first
        # time needs one (a pipe) and, without it, reports the object broken
        # and ends the program. So the start-up is over, and the encoder has
        # taken the players' profile that the first request set (every sub
        # stream at 3 frames a second), before the descriptors go.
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
    def test_a_stalled_client_slows_no_other_and_resumes_at_a_key_frame(self):
        stalled = self.client(rcvbuf=4096)
        good = self.client()
        self.assertEqual(stalled.play_channel(1).status, 200)
        self.assertEqual(good.play_channel(1).status, 200)
        stalled.pump_until(lambda: len(frames_of(stalled.rtp())) >= 2, timeout=FIRST_FRAMES, what="the first frames")
        # The stalled client stops reading and asks for more answers than its
        # connection can hold: its output backs up at once.
        count = 1000
        stalled.send("".join("GET_PARAMETER %s RTSP/1.0\r\nCSeq: %d\r\nSession: %s\r\n\r\n" %
                             (self.url(1), stalled.cseq + 1 + i, SESSION) for i in range(count)))
        seen = len(frames_of(good.rtp()))
        good.pump_until(lambda: len(frames_of(good.rtp())) >= seen + 9, timeout=30, what="frames beside the stall")
        arrivals = [f[-1].t for f in frames_of(good.rtp())[seen:]]
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        self.assertLess(max(gaps), 1.5, gaps)
        self.check_frames(good.rtp())
        # Reading again: every answer in order, whole packets, and after the
        # frames it lost the stream goes on at a key frame.
        def resumed():
            f = frames_of(stalled.rtp())
            return len(stalled.answers()) >= 4 + count and any(
                b[0].ts - a[0].ts > 3 * 30000 for a, b in zip(f, f[1:])) and f[-1][0].t > time.monotonic() - 0.5
        stalled.pump_until(resumed, timeout=40, what="the stalled client's stream")
        cseqs = [int(a.headers["CSeq"]) for a in stalled.answers()]
        self.assertEqual(cseqs, list(range(1, len(cseqs) + 1)))
        frames = self.check_frames(stalled.rtp())
        for a, b in zip(frames, frames[1:]):
            if b[0].ts - a[0].ts > 3 * 30000:
                self.assertEqual(b[0].nal_type, 24, "after a gap the stream goes on at a key frame")

    def test_half_requests_floods_and_readers_that_do_not_read(self):
        player = self.client()
        self.assertEqual(player.play_channel(1).status, 200)
        half = self.client()
        half.send("OPTIONS %s RTSP/1.0\r\nCSe" % self.url(1))
        dollar = self.client()
        junk = self.client()
        pipeline = self.client(rcvbuf=4096)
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
        # Thousands of requests without reading an answer.
        count = 3000
        reqs = "".join("OPTIONS %s RTSP/1.0\r\nCSeq: %d\r\n\r\n" % (self.url(1), i + 1) for i in range(count))
        pipeline.s.setblocking(False)
        sent = 0
        data = reqs.encode()
        deadline = time.monotonic() + 10
        while sent < len(data) and time.monotonic() < deadline:
            try:
                sent += pipeline.s.send(data[sent:])
            except BlockingIOError:
                player.pump(0.05)
        # Meanwhile the player's frames keep coming and a new client is answered at once.
        seen = len(frames_of(player.rtp()))
        player.pump_until(lambda: len(frames_of(player.rtp())) >= seen + 6, timeout=20, what="frames beside a flood")
        fresh = self.client()
        t0 = time.monotonic()
        self.assertEqual(fresh.request("OPTIONS", "/2").status, 200)
        self.assertLess(time.monotonic() - t0, 2.5)  # a pass or two of the loop, on a loaded host
        # The half request, finished, is answered; the pipeline gets every answer in order.
        half.send("q: 1\r\n\r\n")
        self.assertEqual(half.answer().headers["CSeq"], "1")
        pipeline.s.setblocking(True)
        while sent < len(data):
            sent += pipeline.s.send(data[sent:])
        pipeline.pump_until(lambda: len(pipeline.answers()) >= count, timeout=60, what="every pipelined answer")
        self.assertEqual([a.headers["CSeq"] for a in pipeline.answers()], [str(i + 1) for i in range(count)])
        self.check_frames(player.rtp())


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
