"""The tools server as a program, spoken to over its socket by a client of
our own, and the recorder's start-up steps that use it, the clock chip and the
timers."""

import calendar
import os
import socket
import struct
import time
import unittest

from kivtest import RecorderCase, ModuleClient, board

ANSWER = struct.Struct("<IIIi")  # time-out, flag, value, result; then 1024 bytes of text


class ToolsClient:
    """Registers on "/tmp/tools_server" like the recorder's pool does."""

    def __init__(self, root, n=0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        path = root.path("/tmp/e2e_tools%d_%05d" % (n, os.getpid()))
        if os.path.exists(path):
            os.unlink(path)
        self.sock.bind(path)
        os.chmod(path, 0o700)
        self.sock.connect(root.path("/tmp/tools_server"))
        self.sock.settimeout(10)
        self.sock.sendall(struct.pack("<I", 1))

    def exec_raw(self, field, timeout_ms=5000, flag=0):
        assert len(field) == 1024
        self.sock.sendall(struct.pack("<II8x", timeout_ms, flag) + field)
        buf = b""
        while len(buf) < 1040:
            chunk = self.sock.recv(1040 - len(buf))
            if not chunk:
                raise EOFError("tools server closed the connection")
            buf += chunk
        t, f, value, result = ANSWER.unpack(buf[:16])
        text = buf[16:].split(b"\0", 1)[0].decode("latin-1")
        return result, value, text

    def exec(self, cmd, timeout_ms=5000):
        data = cmd.encode()
        return self.exec_raw(data + b"\0" * (1024 - len(data)), timeout_ms)

    def close(self):
        self.sock.close()


class ToolsServerTest(RecorderCase):
    def test_commands_run_in_the_sandbox_only_as_words(self):
        srv = self.start_tools()
        c = ToolsClient(self.root)
        self.addCleanup(c.close)
        with open(self.root.path("/keep"), "w") as f:
            f.write("x")
        cases = [
            ("/bin/busybox mkdir -p /mnt/sda1", 0, ""),
            ("echo hi; rm /keep", 0, "hi; rm /keep\n"),
            ("echo $(rm /keep) `rm /keep`", 0, "$(rm /keep) `rm /keep`\n"),
            ("echo one\nrm /keep", 0, "one rm /keep\n"),
            ("sh -c 'rm /keep'", -101, "sh: not found\n"),
            ("rm /../keep", 1, "rm: refusing to remove '/../keep'\n"),
        ]
        for cmd, result, text in cases:
            r, value, out = c.exec(cmd)
            self.assertEqual((r, out), (result, text), cmd)
            self.assertEqual(value, len(out), cmd)
        self.assertTrue(os.path.isdir(self.root.path("/mnt/sda1")))
        self.assertTrue(os.path.exists(self.root.path("/keep")))

        # A command field without its terminating NUL is malformed.
        r, _, _ = c.exec_raw(b"e" * 1024)
        self.assertEqual(r, -103)
        # Past its time-out.
        t0 = time.time()
        r, _, out = c.exec("sleep 5", timeout_ms=300)
        self.assertEqual(r, -102)
        self.assertLess(time.time() - t0, 2.5)

        # The log names commands, never their arguments (passwords travel there).
        r, _, _ = c.exec("echo -n user:pa55word")
        self.assertEqual(r, 0)
        srv.wait_for("tools: echo -> 0")
        self.assertNotIn("pa55word", srv.text())

    def test_scripted_reports_from_the_board(self):
        self.start_tools()
        with open(self.root.path("/board/tools.script"), "w") as f:
            f.write("pppoe-status result=1 text=pppoe-status: Link is up\\n\n")
        c = ToolsClient(self.root)
        self.addCleanup(c.close)
        self.assertEqual(c.exec("/usr/sbin/pppoe-status"), (1, 25, "pppoe-status: Link is up\n"))


class StartupToolsTest(RecorderCase):
    def test_recorder_links_pool_sets_time_from_the_clock_and_runs_timers(self):
        # The board's clock chip reads 2031-05-06 07:08:09 UTC.
        chip_time = calendar.timegm((2031, 5, 6, 7, 8, 9))
        with open(self.root.path("/board/rtc.offset"), "w") as f:
            f.write("%d\n" % (chip_time - int(time.time())))
        rec = self.start()
        rec.wait_for("send register to tools_server", count=3)
        rec.wait_for("connect to tools server")
        rec.wait_for("time = Tue May  6 07:08:")
        rec.wait_for("xxxxxxxxx test_timer = 0")
        rec.wait_for("kiv-pid : SysClockMain=")
        rec.wait_for("sh: insmod /lib/modules/ds1307.ko")
        with open(self.root.path("/proc/modules")) as f:
            self.assertIn("ds1307 ", f.read())
        rc, out = board(self.root, "rtc")
        self.assertEqual(rc, 0, out)
        self.assertIn("utc=2031-05-06 07:08:", out)
        rc, out = board(self.root, "i2c", "0xD0", "6")
        self.assertEqual((rc, out.strip()), (0, "ok 0x31"))

    def test_missing_clock_chip_is_reported_once_ready(self):
        rec = self.start(KIV_BOARD_RTC="absent")
        rec.wait_for("MAIN_MANAGE_MODULE register success!")
        comm = ModuleClient(self.root, "/tmp/e2e_comm")
        self.addCleanup(comm.close)
        comm.register(2)
        comm.sock.settimeout(15)
        m = comm.recv_msg()
        self.assertEqual((m["src"], m["tag"], m["op"]), (1, 0x90018, 4))
        self.assertIn("==2==open rtc", rec.text())
        # The logger keeps it as an exception: type 8, the code as its text.
        deadline = time.time() + 10
        while True:
            with open(self.root.path("/mnt/mtd/log.txt"), "rb") as f:
                data = f.read()
            found = [data[o:o + 52] for o in range(64, 64 + 64 * 1023, 64)
                     if struct.unpack_from("<I", data, o + 12)[0] == 0x1001C]
            if found:
                break
            self.assertLess(time.time(), deadline, "no log record of the missing clock chip")
            time.sleep(0.05)
        flags, typ, _, op = struct.unpack_from("<IBBH", found[0], 4)
        self.assertEqual((flags, typ, op, found[0][20:26]), (1, 8, 4, b"1001c\0"))

    def test_supervisor_starts_the_tools_server_first(self):
        sup = self.start(supervised=True)
        sup.wait_for("kiv-pid : tools_server=")
        sup.wait_for("send register to tools_server", count=3)
        sup.wait_for("xxxxxxxxx test_timer = 0")


if __name__ == "__main__":
    unittest.main()
