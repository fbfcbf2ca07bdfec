"""The front panel and the keyboard/mouse server "/tmp/mksvr": a Python client
plays the menu program's mouse and keyboard clients, the board's panel
controller (kiv_board key, panel-cmd, panel-mouse), a far end on the panel's
line and the USB mouse (kiv_board mouse) send what a user does, and an outside
module plays the communication manager."""

import os
import select
import socket
import struct
import time
import unittest

from kivtest import Modules, RecorderCase, board, pack_msg, wait_until

MOUSE, KEYBOARD = 0, 1
START, STOP = 4, 8
RESET_ADMIN = 0x2001D
NET_LED, HDD_LED, ALL_OFF, REMOTE_ID, BACKUP_LED, READY, ALARM_LED, POWER_OFF, RESET = (
    0xF0001, 0xF0004, 0xF0005, 0xF0007, 0xF0008, 0xF0009, 0xF000A, 0xF0006, 0xF000B)


def frame(kind, d0, d1, d2=0, d3=0):
    """A panel controller frame: 0x88, type, four data bytes, XOR of them all."""
    f = bytes([0x88, kind, d0, d1, d2, d3])
    x = 0
    for b in f:
        x ^= b
    return f + bytes([x])


class Client:
    """A client of "/tmp/mksvr" as the menu program makes it: binds
    "<prefix><pid>" with mode 0700, connects and writes its u32 id."""

    def __init__(self, root, prefix, cid, timeout=20):
        path = root.path("%s%05d" % (prefix, os.getpid()))
        deadline = time.monotonic() + timeout
        while True:
            if os.path.exists(path):
                os.unlink(path)
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.bind(path)
            os.chmod(path, 0o700)
            try:
                self.sock.connect(root.path("/tmp/mksvr"))
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.sendall(struct.pack("<I", cid))
        self.sock.settimeout(10)

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("closed after %d of %d bytes" % (len(buf), n))
            buf += chunk
        return buf

    def key(self):
        return tuple(self.recv_exact(4))

    def mouse(self):
        return struct.unpack("<iiii", self.recv_exact(16))

    def quiet(self, wait=0.5):
        """True when nothing (not even the end) arrives within `wait` s."""
        r, _, _ = select.select([self.sock], [], [], wait)
        return not r

    def closed(self, wait=5):
        r, _, _ = select.select([self.sock], [], [], wait)
        if not r:
            return False
        try:
            return self.sock.recv(16) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


class FarEnd:
    """The panel's side of a serial line ("/board/ttyS<n>")."""

    def __init__(self, root, port):
        self.fd = os.open(root.path("/board/ttyS%d" % port), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.buf = b""

    def write(self, data):
        os.write(self.fd, data)

    def wait_for(self, needle, timeout=10):
        """Reads until `needle` has come; the bytes read up to its end."""
        deadline = time.monotonic() + timeout
        while needle not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s on the line; read %s" % (needle.hex(), self.buf.hex()))
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    self.buf += os.read(self.fd, 4096)
                except BlockingIOError:
                    pass
        end = self.buf.index(needle) + len(needle)
        got, self.buf = self.buf[:end], self.buf[end:]
        return got

    def close(self):
        os.close(self.fd)


class PanelCase(RecorderCase):
    def boot(self, played=()):
        self.rec = self.start(**({"KIV_PLAYED_MODULES": ",".join(map(str, played))} if played else {}))
        self.rec.wait_for("panel cmd proc connected")
        self.rec.wait_for("PANEL_MODULE receive register ack!")
        self.m = Modules(self.root, played) if played else None
        if self.m:
            self.addCleanup(self.m.close)

    def ok(self, *args):
        rc, out = board(self.root, *args)
        self.assertEqual(rc, 0, out)
        return out

    def usb_mouse(self, *args):
        """A move of board control's USB mouse, made again until the
        recorder's mouse thread has the device open (on a busy machine it
        may open it after the panel's link is up): a move the board gave no
        reader went nowhere."""
        return wait_until("the recorder's USB mouse open",
                          lambda: "clients=0" not in (out := self.ok("mouse", *args)) and out)

    def clients(self):
        mouse = Client(self.root, "/tmp/mc", MOUSE)
        self.addCleanup(mouse.close)
        self.assertEqual(struct.unpack("<I", mouse.recv_exact(4))[0], 3)
        kbd = Client(self.root, "/tmp/kc", KEYBOARD)
        self.addCleanup(kbd.close)
        self.rec.wait_for("echo kbd msg")
        return mouse, kbd

    def leds(self, want, timeout=60):
        """Waits until `kiv_board leds` shows every name=value of `want`."""
        deadline = time.monotonic() + timeout
        while True:
            out = self.ok("leds")
            if all(("%s=%s" % kv) in out.split() for kv in want.items()):
                return out
            self.assertLess(time.monotonic(), deadline, out)
            time.sleep(0.05)


class KeysAndMiceTest(PanelCase):
    def test_keys_frames_and_mice_reach_the_menu_clients(self):
        self.boot()
        mouse, kbd = self.clients()
        # A key tap: pressed, then released.
        self.ok("key", "0x12", "0x34", "tap")
        self.assertEqual(kbd.key(), (1, 0x12, 0x34, 0))
        self.assertEqual(kbd.key(), (2, 0x12, 0x34, 0))
        far = FarEnd(self.root, 1)
        self.addCleanup(far.close)
        # A stray byte before a frame is dropped: one event.
        far.write(bytes([0x00, 0x88, 0x08, 0x12, 0x34, 0x00, 0x00, 0xA6]) + frame(0x08, 0x01, 0x01))
        self.assertEqual(kbd.key(), (1, 0x12, 0x34, 0))
        self.assertEqual(kbd.key(), (1, 0x01, 0x01, 0))
        # A bad check byte drops the whole frame: the good key frame that
        # starts inside it is not taken, the release after it is.
        far.write(bytes([0x88, 0x08, 0x88, 0x08, 0x12, 0x34, 0x00, 0x00, 0xA6]) + frame(0x09, 0x12, 0x34))
        self.assertEqual(kbd.key(), (2, 0x12, 0x34, 0))
        # The panel mouse: left button, dx 5, dy 5 (the byte is minus dy).
        far.write(bytes([0x88, 0x80, 0x09, 0x05, 0xFB, 0x00, 0xFF]))
        self.assertEqual(mouse.mouse(), (5, 5, 0, 4))
        # A packet that spans two frames (right button, dx 1, dy -2), with
        # the wheel byte of the second.
        far.write(frame(0x80, 0x00, 0x0A, 0x01) + frame(0x90, 0x02, 0x00, 0x00, 0xFE))
        self.assertEqual(mouse.mouse(), (1, -2, -2, 1))
        self.ok("panel-mouse", "-3", "7", "right")
        self.assertEqual(mouse.mouse(), (-3, 7, 0, 1))
        # The USB mouse, with its wheel.
        self.usb_mouse("10", "-4", "2", "left")
        self.assertEqual(mouse.mouse(), (10, -4, 2, 4))
        # A fast move comes as two packets in one read: both arrive.
        self.usb_mouse("200", "0")
        self.assertEqual(mouse.mouse(), (127, 0, 0, 0))
        self.assertEqual(mouse.mouse(), (73, 0, 0, 0))
        self.assertTrue(kbd.quiet(0.3))

    def test_a_second_mouse_client_replaces_the_first(self):
        self.boot()
        first = Client(self.root, "/tmp/mc", MOUSE)
        self.addCleanup(first.close)
        self.assertEqual(first.recv_exact(4), b"\x03\x00\x00\x00")
        second = Client(self.root, "/tmp/md", MOUSE)
        self.addCleanup(second.close)
        self.assertEqual(second.recv_exact(4), b"\x03\x00\x00\x00")
        self.usb_mouse("1", "2")
        self.assertEqual(second.mouse(), (1, 2, 0, 0))
        self.assertTrue(first.closed())
        # A client that writes half its id and goes quiet holds up nobody.
        half = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(half.close)
        path = self.root.path("/tmp/hc%05d" % os.getpid())
        half.bind(path)
        os.chmod(path, 0o700)
        half.connect(self.root.path("/tmp/mksvr"))
        half.sendall(b"\x01\x00")
        kbd = Client(self.root, "/tmp/kc", KEYBOARD)
        self.addCleanup(kbd.close)
        self.rec.wait_for("echo kbd msg")
        self.ok("key", "5", "6", "press")
        self.assertEqual(kbd.key(), (1, 5, 6, 0))
        self.rec.wait_for("read id from client fail")

    def test_panel_command_asks_to_reset_the_administrator(self):
        self.boot(played=[2])
        self.ok("panel-cmd", "0x88", "0x87")
        self.ok("panel-cmd", "0x88", "0x88")
        m = self.m.take(to=2, tag=RESET_ADMIN)
        self.assertEqual((m["src"], m["op"], m["cbsize"]), (15, START, 0))
        self.assertTrue(self.m.none(0.5, tag=RESET_ADMIN))


class LedTest(PanelCase):
    def test_leds_follow_the_module_commands(self):
        self.boot(played=[2])
        # Ready once the recorder is up.
        self.leds({"ready": 1})
        far = FarEnd(self.root, 1)
        self.addCleanup(far.close)
        send = lambda tag, op=START, channel=0, param=0: self.m.send(2, 15, tag, op, channel=channel, param=param)
        send(HDD_LED, channel=2)
        far.wait_for(bytes([0x66, 0x03, 0x22, 0x47] * 2))
        self.leds({"disk2": 1})
        for tag, name in ((NET_LED, "network"), (BACKUP_LED, "backup"), (ALARM_LED, "alarm")):
            send(tag)
            self.leds({name: 1})
            send(tag, op=STOP)
            self.leds({name: 0})
        send(REMOTE_ID, param=0x0107)
        self.leds({"remote_id": 7})
        send(NET_LED)
        send(ALL_OFF)
        self.leds({"network": 0, "disk2": 0, "ready": 0})
        send(READY)
        self.leds({"ready": 1})
        send(RESET)
        self.rec.wait_for("66 1 0 67")
        self.leds({"ready": 0})
        # A body is read away; the commands after it still come through.
        self.m.clients[2].send(pack_msg(2, 15, 0, HDD_LED, op=START, channel=1, body=b"xyz"))
        self.leds({"disk1": 1})
        send(POWER_OFF)
        self.assertEqual(self.rec.p.wait(20), 91)


class JigTest(PanelCase):
    def test_the_test_jig_selects_test_mode_at_the_next_start(self):
        self.rec = self.start()
        self.rec.wait_for("run mode: normal")
        self.rec.wait_for("PANEL_MODULE receive register ack!")
        self.assertIn("jig=on", self.ok("panel-jig", "on"))
        self.rec.stop()
        self.rec = self.start(tools=False)  # the tools server of the first start goes on
        self.rec.wait_for("run mode: test")
        self.rec.wait_for("zzzzzzzzzz run_mode == MODE_TEST")
        deadline = time.monotonic() + 10
        while True:
            out = self.ok("panel-jig")
            if "answer=80" in out and "playing=0" in out:
                break
            self.assertLess(time.monotonic(), deadline, out)
            time.sleep(0.05)
        self.ok("panel-jig", "off")


if __name__ == "__main__":
    unittest.main()
