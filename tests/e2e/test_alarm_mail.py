"""Alarm e-mail of the running recorder against a real mail server
(python3-aiosmtpd, certificates made with openssl): plain, STARTTLS and
implicit TLS, AUTH LOGIN accepted and refused, certificates checked, the
snapshot attachment decoded by ffprobe. Outside clients play the
communication manager (2) and the network data module (3), which asks the
encoder broker for the snapshot."""

import base64
import email
import glob
import hashlib
import os
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

from kivtest import ModuleClient, Modules, RecorderCase, prog, wait_until

MAIN_CMD_MAIL = 0x10031
SMTP_TEST = 0x4001D
MOTION = 0x40005
SNAPSHOT_REQ = 0x30022
ENC = struct.Struct("<HHI")
ENC_CMD_NET_REG, ENC_CMD_SNAPSHOT = 4, 28
SYS_PY = "/usr/bin/python3"
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "smtp_peer.py")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def mail_cfg(ssl=0, user="alarm", password="s3cret", enabled=1):
    def t(s):
        b = s.encode()
        return b + b"\0" * (64 - len(b))
    body = bytes([enabled, ssl, 0, 0]) + t("localhost") + t("dvr@example.org") + t(user) + t(password) + \
        t("guard@example.org")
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
        self.rec = self.start(KIV_PLAYED_MODULES="2,3", KIV_TIME_SCALE=2, KIV_SMTP_PORT=self.port,
                              KIV_SMTPS_PORT=self.sport, KIV_SMTP_CA_FILE=ca)
        self.rec.wait_for("kiv-pid : alarm_smtp_thr_proc=", timeout=60)
        self.rec.wait_for("--xxxx-- timer_sync =", timeout=60)
        self.m = Modules(self.root, [2, 3])
        self.addCleanup(self.m.close)
        # Module 3 takes snapshots through the encoder broker.
        self.enc = ModuleClient(self.root, "/tmp/enc_req", server="/tmp/cap_enc")
        self.enc.send(ENC.pack(ENC_CMD_NET_REG, 0, 0))
        self.snap = True
        threading.Thread(target=self.play_net, daemon=True).start()

    def play_net(self):
        while True:
            try:
                m = self.m.take(to=3, tag=SNAPSHOT_REQ, timeout=3600)
            except (AssertionError, OSError):
                return
            if self.snap:
                self.enc.send(ENC.pack(ENC_CMD_SNAPSHOT, m["channel"], 0))

    def settings(self, seq, **kw):
        self.m.send(2, 1, MAIN_CMD_MAIL, 2, seq=seq, body=mail_cfg(**kw))
        self.assertEqual(self.m.take(to=2, tag=MAIN_CMD_MAIL, seq=seq, timeout=10)["ret"], 0)

    def smtp_test(self, seq):
        self.m.send(2, 4, SMTP_TEST, 4, seq=seq)
        return self.m.take(to=2, tag=SMTP_TEST, op=0x8000, timeout=40)["ret"]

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
