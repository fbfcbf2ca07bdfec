"""Alarm e-mail of the running recorder against a real mail server
(python3-aiosmtpd, certificates made with openssl): plain, STARTTLS and
implicit TLS, AUTH LOGIN accepted and refused, certificates checked, the
snapshot attachment decoded by ffprobe. Outside clients play the
communication manager (2) and the network data module (3), which asks the
encoder broker for the snapshot."""

import base64
import ctypes
import email
import email.policy
import glob
import hashlib
import os
import re
import select
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from kivtest import ModuleClient, Modules, RecorderCase, board, wait_until
from netclient import free_port

MAIN_CMD_MAIL = 0x10031
SMTP_TEST = 0x4001D
MOTION = 0x40005
SNAPSHOT_REQ = 0x30022
ENC = struct.Struct("<HHI")
ENC_CMD_NET_REG, ENC_CMD_SNAPSHOT = 4, 28
SYS_PY = "/usr/bin/python3"
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "smtp_peer.py")


def mail_cfg(ssl=0, user="alarm", password="s3cret", enabled=1, receiver="guard@example.org", server="localhost",
             sender="dvr@example.org"):
    def t(s):
        b = s.encode()
        return b + b"\0" * (64 - len(b))
    body = bytes([enabled, ssl, 0, 0]) + t(server) + t(sender) + t(user) + t(password) + t(receiver)
    return body + b"\0" * (580 - len(body))


def make_cert(d, name, cn):
    key, crt = os.path.join(d, name + ".key"), os.path.join(d, name + ".crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                    "-days", "2", "-subj", "/CN=" + cn, "-addext", "subjectAltName=DNS:" + cn],
                   check=True, capture_output=True)
    return crt, key


class Peer:
    def __init__(self, mode, port, out, cert=None):
        os.makedirs(out, exist_ok=True)
        self.out = out
        argv = [SYS_PY, PEER, mode, out, "--port", str(port)]
        if cert:
            argv += ["--cert", cert[0], "--key", cert[1]]
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.p.stdout.readline()
        assert line.startswith("READY"), line

    def command(self, word):
        self.p.stdin.write(word + "\n")
        self.p.stdin.flush()
        assert self.p.stdout.readline().startswith("OK")

    def hold(self):
        """Answers to later messages wait (the message is already kept)."""
        self.command("hold")

    def release(self):
        self.command("release")

    def mails(self):
        return sorted(glob.glob(os.path.join(self.out, "mail-*.eml")))

    def auth(self):
        try:
            with open(os.path.join(self.out, "auth.log")) as f:
                return f.read().split("\n")
        except FileNotFoundError:
            return []

    def stop(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


class DirWatch:
    """inotify on a folder: (mask, name) of what happens in it (by default
    files made, written and moved in; ACCESS: a file read)."""
    ACCESS, CREATE, MODIFY, CLOSE_WRITE, MOVED_TO = 0x1, 0x100, 0x2, 0x8, 0x80

    def __init__(self, path, mask=None):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0
        if mask is None:
            mask = self.CREATE | self.MODIFY | self.CLOSE_WRITE | self.MOVED_TO
        assert self.libc.inotify_add_watch(self.fd, path.encode(), mask) >= 0
        self.buf = b""

    def events(self, timeout):
        """What happened, waiting up to `timeout` s for the first event."""
        if not select.select([self.fd], [], [], timeout)[0]:
            return []
        try:
            self.buf += os.read(self.fd, 65536)
        except BlockingIOError:
            return []
        out = []
        while len(self.buf) >= 16:
            _, mask, _, n = struct.unpack_from("<iIII", self.buf)
            if len(self.buf) < 16 + n:
                break
            out.append((mask, self.buf[16:16 + n].split(b"\0")[0].decode()))
            self.buf = self.buf[16 + n:]
        return out

    def close(self):
        os.close(self.fd)


class RawPeer:
    """A mail server of the test's own on loopback that misbehaves after its
    greeting: "endless" answers EHLO with "250-" lines for ever, "drip"
    answers it one byte at a time, a byte every half second. It serves one
    connection at a time and notes when the client left."""

    def __init__(self, port, mode="endless"):
        self.mode = mode
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", port))
        self.srv.listen(4)
        self.left = threading.Event()
        self.sent = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, _ = self.srv.accept()
            except OSError:
                return
            try:
                c.sendall(b"220 peer ESMTP\r\n")
                c.recv(1024)  # EHLO
                line = b"250-" + b"x" * 70 + b"\r\n"
                while True:
                    if self.mode == "endless":
                        c.sendall(line * 64)
                        self.sent += len(line) * 64
                    else:
                        c.sendall(line[self.sent % len(line):][:1])
                        self.sent += 1
                        time.sleep(0.5)
            except OSError:
                pass
            c.close()
            self.left.set()
            self.sent = 0

    def close(self):
        self.srv.close()


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class SlowPeerTest(RecorderCase):
    """Mail servers that answer for ever or drip their answers: each attempt
    ends within its limit (2 s for a whole reply here), the recorder keeps
    none of the flood, and the one who asked hears the result."""

    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.rec = self.start(KIV_PLAYED_MODULES="2,3", KIV_SMTP_PORT=self.port, KIV_SMTP_TIMEOUT_MS=2000)
        self.rec.wait_for("kiv-pid : alarm_smtp_thr_proc=", timeout=60)
        self.rec.wait_for("--xxxx-- timer_sync =", timeout=60)
        self.m = Modules(self.root, [2, 3])
        self.addCleanup(self.m.close)
        self.m.send(2, 1, MAIN_CMD_MAIL, 2, seq=1, body=mail_cfg(user="", password=""))
        self.assertEqual(self.m.take(to=2, tag=MAIN_CMD_MAIL, seq=1, timeout=10)["ret"], 0)

    def test_endless_and_dripping_replies_end_within_their_limit(self):
        peer = RawPeer(self.port)
        self.addCleanup(peer.close)
        for n, mode in enumerate(("endless", "drip")):
            with self.subTest(mode=mode):
                peer.mode = mode
                peer.left.clear()
                before = rss_kb(self.rec.p.pid)
                seq = (5 << 16) | n
                t0 = time.monotonic()
                self.m.send(2, 4, SMTP_TEST, 4, seq=seq, param=0x99 + n)
                r = self.m.take(to=2, tag=SMTP_TEST, op=0x8000, timeout=30)
                # The asker's own sequence and param: the server routes the
                # answer to the user who asked.
                self.assertEqual((r["ret"], r["seq"], r["param"]), (0x1001A, seq, 0x99 + n))
                self.assertLess(time.monotonic() - t0, 15)
                self.assertTrue(peer.left.wait(10), "the recorder left the server")
                if mode == "endless":
                    # What the server poured in was not kept (the recorder
                    # grew by megabytes a second while it read it all).
                    self.assertLess(rss_kb(self.rec.p.pid) - before, 64 * 1024)
        self.rec.wait_for("smtp: reply longer than")
        self.rec.wait_for("smtp: no whole reply in 2000 ms")


class SnapshotFileTest(RecorderCase):
    def test_the_snapshot_appears_under_its_name_only_whole(self):
        # The mail takes the snapshot by renaming it as soon as the name
        # exists, so the name must never show a picture still being written.
        rec = self.start(KIV_PLAYED_MODULES="2,3")
        rec.wait_for("recv cap[0] register", timeout=60)
        watch = DirWatch(self.root.path("/"))
        self.addCleanup(watch.close)
        enc = ModuleClient(self.root, "/tmp/enc_req", server="/tmp/cap_enc")
        self.addCleanup(enc.close)
        enc.send(ENC.pack(ENC_CMD_NET_REG, 0, 0))
        seen = []
        for i in range(3):
            enc.send(ENC.pack(ENC_CMD_SNAPSHOT, 2, 0))
            done = lambda: [e for e in seen if e[1] == "02" and e[0] & (DirWatch.MOVED_TO | DirWatch.CLOSE_WRITE)]
            while len(done()) < i + 1:
                got = watch.events(60)
                self.assertTrue(got, "no snapshot %d" % (i + 1))
                seen += got
            with open(self.root.path("/02"), "rb") as f:
                data = f.read()
            self.assertEqual((data[:2], data[-2:]), (b"\xff\xd8", b"\xff\xd9"))
        self.assertEqual([e for e in seen if e[1] == "02"], [(DirWatch.MOVED_TO, "02")] * 3)
        self.assertEqual(stat.S_IMODE(os.stat(self.root.path("/02")).st_mode), 0o644)
        # Nothing is left beside it.
        self.assertEqual(sorted(n for n in os.listdir(self.root.path("/")) if n.startswith("02")), ["02"])


class AlarmMailTest(RecorderCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="kv.mail.", dir="/tmp")
        self.good = make_cert(self.tmp, "good", "localhost")
        self.other = make_cert(self.tmp, "other", "localhost")     # not trusted
        self.wrong = make_cert(self.tmp, "wrong", "other.example")  # trusted, wrong host
        ca = os.path.join(self.tmp, "ca.pem")
        with open(ca, "w") as f:
            f.write(open(self.good[0]).read() + open(self.wrong[0]).read())
        self.port, self.sport = free_port(), free_port()
        # A mail whose answer the test holds back waits for it up to two
        # minutes (the limit is system time, which runs twice as fast here).
        self.rec = self.start(KIV_PLAYED_MODULES="2,3", KIV_TIME_SCALE=2, KIV_SMTP_PORT=self.port,
                              KIV_SMTPS_PORT=self.sport, KIV_SMTP_CA_FILE=ca, KIV_SMTP_TIMEOUT_MS=240000)
        self.rec.wait_for("kiv-pid : alarm_smtp_thr_proc=", timeout=60)
        self.rec.wait_for("--xxxx-- timer_sync =", timeout=60)
        self.m = Modules(self.root, [2, 3])
        self.addCleanup(self.m.close)
        # Module 3 takes snapshots through the encoder broker.
        self.enc = ModuleClient(self.root, "/tmp/enc_req", server="/tmp/cap_enc")
        self.enc.send(ENC.pack(ENC_CMD_NET_REG, 0, 0))
        self.snap = True
        self.snap_reqs = []  # channels of the snapshot requests, in order
        self.snap_cond = threading.Condition()
        threading.Thread(target=self.play_net, daemon=True).start()

    def play_net(self):
        while True:
            try:
                m = self.m.take(to=3, tag=SNAPSHOT_REQ, timeout=3600)
            except (AssertionError, OSError):
                return
            with self.snap_cond:
                self.snap_reqs.append(m["channel"])
                self.snap_cond.notify_all()
            if self.snap:
                self.enc.send(ENC.pack(ENC_CMD_SNAPSHOT, m["channel"], 0))

    def wait_snapshot_requests(self, channel, n, timeout=30):
        """Waits until module 3 has been asked for n snapshots of the channel."""
        with self.snap_cond:
            ok = self.snap_cond.wait_for(lambda: self.snap_reqs.count(channel) >= n, timeout)
        self.assertTrue(ok, "snapshot requests %r" % self.snap_reqs)

    def settings(self, seq, want=0, **kw):
        self.m.send(2, 1, MAIN_CMD_MAIL, 2, seq=seq, body=mail_cfg(**kw))
        self.assertEqual(self.m.take(to=2, tag=MAIN_CMD_MAIL, seq=seq, timeout=10)["ret"], want, kw)

    def stored(self, seq):
        self.m.send(2, 1, MAIN_CMD_MAIL, 1, seq=seq)
        return self.m.take(to=2, tag=MAIN_CMD_MAIL, seq=seq, timeout=10)["body"]

    def smtp_test(self, seq, whole=False):
        self.m.send(2, 4, SMTP_TEST, 4, seq=seq)
        # After a sent alarm mail the thread rests first (15 s at this pace).
        r = self.m.take(to=2, tag=SMTP_TEST, op=0x8000, timeout=120)
        return r if whole else r["ret"]

    def test_a_failed_test_mail_names_its_step_and_the_servers_answer(self):
        """Console: the step and the server's own words, never the
        password; the answer: the step as its u32 body (what the menu shows
        a reason by)."""
        peer = Peer("plain", self.port, os.path.join(self.tmp, "plain"))
        cases = [  # settings, step, console line
            (dict(password="wrong-pw"), 5,
             'smtp: AUTH LOGIN as "alarm": the server answered "535 5.7.8 Authentication credentials invalid"'),
            (dict(receiver="nobody@refused.example"), 6,
             'smtp: RCPT TO:<nobody@refused.example>: the server answered "550 5.1.1 <nobody@refused.example>: '
             'no such mailbox here"'),
            (dict(receiver=""), 1, "smtp: no receiver set"),
            (dict(), 3, "smtp: connect to localhost port %d: Connection refused" % self.port),  # server stopped
        ]
        for n, (kw, step, line) in enumerate(cases):
            with self.subTest(step=step, line=line):
                if step == 3:
                    self.assertEqual(peer.mails(), [])
                    peer.stop()
                before = len(self.rec.text())
                self.settings(10 + n, **kw)
                r = self.smtp_test(200 + n, whole=True)
                self.assertEqual((r["ret"], r["body"]), (0x1001A, struct.pack("<I", step)))
                self.rec.wait_for("send test email fail", count=n + 1)
                said = self.rec.text()[before:]
                self.assertIn(line, said)
                self.assertIn("send email fail", said)
                for secret in ("wrong-pw", "s3cret", base64.b64encode(b"wrong-pw").decode(),
                               base64.b64encode(b"s3cret").decode()):
                    self.assertNotIn(secret, said)

    def test_the_test_mails_message_id_has_a_whole_domain(self):
        """The server named by its address and by a name: each mail's
        Message-ID is a valid one (RFC 5322, as Python's mail parser reads
        it), with the recorder's EHLO name or the server's whole name."""
        peer = Peer("plain", self.port, os.path.join(self.tmp, "plain"))
        for n, (server, domain) in enumerate((("127.0.0.1", "kiv-dvr.local"), ("localhost", "localhost"))):
            with self.subTest(server=server):
                self.settings(1 + n, server=server)
                self.assertEqual(self.smtp_test(101 + n), 0)
                self.assertEqual(len(peer.mails()), n + 1)
                msg = email.message_from_bytes(open(peer.mails()[n], "rb").read(), policy=email.policy.default)
                self.assertEqual(msg["Subject"], "This is a dvr smtp mail!")
                mid = msg["Message-ID"]
                self.assertEqual(mid.defects, ())
                self.assertRegex(str(mid), r"^<\d+@%s>$" % re.escape(domain))
        peer.stop()

    def test_motion_mail_carries_the_snapshot_and_tls_modes_are_checked(self):
        # Plain server with AUTH: channel 3's motion mail.
        peer = Peer("plain", self.port, os.path.join(self.tmp, "plain"))
        self.settings(1)
        self.m.send(2, 4, MOTION, 4, param=1, channel=3)
        wait_until("the motion mail", lambda: peer.mails(), timeout=60)
        self.assertIn("alarm ok tls=0", peer.auth())
        msg = email.message_from_bytes(open(peer.mails()[0], "rb").read())
        self.assertEqual(msg["Subject"], "ALARM from DVR: MD alarm, ch[4]")
        part = [p for p in msg.walk() if p.get_filename()][0]
        self.assertEqual(part.get_filename(), "04.jpg")
        self.assertEqual(part.get_content_type(), "image/jpeg")
        data = part.get_payload(decode=True)
        self.assertEqual(base64.b64encode(hashlib.md5(data).digest()).decode(), part["Content-MD5"])
        jpg = os.path.join(self.tmp, "snap.jpg")
        with open(jpg, "wb") as f:
            f.write(data)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width", "-of", "csv=p=0",
                                jpg], capture_output=True, text=True)
        self.assertEqual(probe.returncode, 0, probe.stderr)
        self.assertIn("mjpeg", probe.stdout)
        wait_until("snapshot removed", lambda: not os.path.exists(self.root.path("/04.jpg")), timeout=10)
        # A refused password fails the test mail.
        self.settings(2, password="wrong")
        self.assertEqual(self.smtp_test(101), 0x1001A)
        self.rec.wait_for("Authorization failed (535")
        self.assertIn("alarm refused tls=0", peer.auth())
        peer.stop()

        # A plain server offering STARTTLS: the client upgrades before AUTH.
        peer = Peer("starttls", self.port, os.path.join(self.tmp, "starttls"), self.good)
        self.settings(3)
        self.assertEqual(self.smtp_test(102), 0)
        self.assertEqual([a for a in peer.auth() if a], ["alarm ok tls=1"])
        peer.stop()

        # Implicit TLS with a trusted certificate; then untrusted, then the wrong host.
        self.settings(4, ssl=1)
        for cert, want in ((self.good, 0), (self.other, 0x1001A), (self.wrong, 0x1001A)):
            peer = Peer("smtps", self.sport, os.path.join(self.tmp, "smtps-%d" % want + cert[0][-9:-4]), cert)
            self.assertEqual(self.smtp_test(103), want, cert[0])
            self.assertEqual(len(peer.mails()), 1 if want == 0 else 0)
            peer.stop()

    def test_requests_of_one_wake_up_give_one_mail(self):
        peer = Peer("plain", self.port, os.path.join(self.tmp, "plain"))
        self.settings(1)
        # A motion mail of channel 5 whose answer is held: the mail thread
        # waits in it while the next requests queue.
        peer.hold()
        self.m.send(2, 4, MOTION, 4, param=1, channel=5)
        wait_until("the first mail", lambda: len(peer.mails()) == 1, timeout=60)
        # One motion and three alarm-input requests of channel 2.
        self.m.send(2, 4, MOTION, 4, param=1, channel=2)
        self.wait_snapshot_requests(2, 1)
        for i in range(3):
            opened = self.rec.text().count("alarm_value = ff")
            self.assertEqual(board(self.root, "alarm-in", 2, "close")[0], 0)
            self.wait_snapshot_requests(2, 2 + i)
            self.assertEqual(board(self.root, "alarm-in", 2, "open")[0], 0)
            self.rec.wait_for("alarm_value = ff", count=opened + 1)
        peer.release()
        # After its rest the thread takes all four at once: one alarm-input mail.
        wait_until("the second mail", lambda: len(peer.mails()) == 2, timeout=120)
        self.rec.wait_for("alarmin_cmd[2]=3")
        msg = email.message_from_bytes(open(peer.mails()[1], "rb").read())
        self.assertEqual(msg["Subject"], "ALARM from DVR: AlarmIn[3]")
        part = [p for p in msg.walk() if p.get_filename()][0]
        self.assertEqual(part.get_filename(), "03.jpg")
        data = part.get_payload(decode=True)
        self.assertEqual(base64.b64encode(hashlib.md5(data).digest()).decode(), part["Content-MD5"])
        self.assertEqual(self.rec.text().count("alarmin_cmd[2]="), 1)
        peer.stop()

    def test_line_breaks_in_settings_and_extra_clients_are_refused(self):
        peer = Peer("plain", self.port, os.path.join(self.tmp, "plain"))
        self.settings(1)
        kept = self.stored(2)
        # A line break in a text would add mail commands of its own: the set
        # is refused, naming the field, and the stored settings stay.
        thief = "\r\nRCPT TO:<thief@example.org>"
        for n, (field, code) in enumerate((("server", 0x10045), ("sender", 0x10046), ("user", 0x10047),
                                           ("password", 0x10048), ("receiver", 0x10049))):
            self.settings(10 + n, want=code, **{field: "a@example.org" + thief})
            self.settings(20 + n, want=code, **{field: "b@example.org\nX"})
        self.assertEqual(self.stored(3), kept)
        self.assertEqual(self.smtp_test(101), 0)
        self.assertEqual(len(peer.mails()), 1)
        self.assertNotIn("thief", open(peer.mails()[0], "rb").read().decode("latin-1"))
        # A server name with other control bytes is stored; the failure line
        # shows it escaped.
        before = len(self.rec.text())
        self.settings(4, server="\x1b]0;owned\x07\x1b[2J\x08.invalid")
        self.assertEqual(self.smtp_test(102), 0x1001A)
        self.rec.wait_for("send test email fail")
        said = self.rec.text()[before:]
        self.assertIn('smtp: server name "\\x1b]0;owned\\x07\\x1b[2J\\x08.invalid" not found', said)
        for raw in ("\x1b", "\x07", "\x08"):
            self.assertNotIn(raw, self.rec.text())
        # The mail thread is the one client of its server: another one is
        # closed, and the mail thread goes on being served.
        extra = ModuleClient(self.root, "/tmp/alarm_extra", server="/tmp/alarm_svr")
        self.addCleanup(extra.close)
        self.assertTrue(extra.is_closed(timeout=20))
        self.settings(5)
        self.assertEqual(self.smtp_test(103), 0)
        self.assertEqual(len(peer.mails()), 2)
        peer.stop()

    def test_plain_text_mail_without_snapshot(self):
        peer = Peer("plain", self.port, os.path.join(self.tmp, "plain"))
        self.settings(1)
        # No snapshot comes: after the rename retries the plain-text mail goes out.
        self.snap = False
        for _ in range(3):
            self.m.send(2, 4, MOTION, 4, param=1, channel=2)
        wait_until("the plain mail", lambda: peer.mails(), timeout=60)
        self.assertEqual(len(peer.mails()), 1)
        text = open(peer.mails()[0], "rb").read()
        self.assertIn(b"Subject: This is an alarm mail!", text)
        self.assertIn(b"ERROR: image can not capture!", text)
        self.rec.wait_for("alarmin_cmd[2]=1")
        peer.stop()


if __name__ == "__main__":
    unittest.main()
