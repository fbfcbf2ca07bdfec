"""The tools server as a program, spoken to over its socket by a client of
our own, and the recorder's start-up steps that use it, the clock chip and the
timers."""

import calendar
import os
import re
import signal
import socket
import struct
import subprocess
import time
import unittest

from kivtest import Modules, ModuleClient, RecorderCase, board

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
        t0 = time.monotonic()
        r, _, out = c.exec("sleep 5", timeout_ms=300)
        self.assertEqual(r, -102)
        self.assertLess(time.monotonic() - t0, 2.5)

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


class ToolsServerAttackTest(RecorderCase):
    """What a client of the tools server may try, as an attacker would: the
    server stays inside its root and keeps serving everyone else."""
    BURST, PER_SECOND = 100, 1  # a place's budget at the console

    def client(self, n=0):
        c = ToolsClient(self.root, n)
        self.addCleanup(c.close)
        return c

    def test_a_tool_run_again_and_again_costs_the_console_its_budget_and_folds_no_other_tools_lines(self):
        srv = self.start_tools()
        c = self.client()
        runs, t0 = 400, time.monotonic()
        for _ in range(runs):
            self.assertEqual(c.exec("mkdir -p /tmp/again")[0], 0)
        # Another tool's first lines after them are printed.
        for _ in range(3):
            self.assertEqual(c.exec("echo hi")[0], 0)
        seconds = time.monotonic() - t0
        # Each line is printed after its answer has gone: the last three
        # are waited for.
        srv.wait_for("tools: echo -> 0", count=3)
        lines = srv.text().splitlines()
        printed = sum(1 for l in lines if l.startswith("tools: mkdir -> 0"))
        print("%d runs of one tool in %.1f s: %d of their lines printed" % (runs, seconds, printed))
        self.assertLessEqual(printed, self.BURST + self.PER_SECOND * seconds)
        self.assertEqual(sum(1 for l in lines if l.startswith("tools: echo -> 0")), 3)
        # Every line left out is counted, and told while nothing else prints.
        srv.wait_said("tools: mkdir -> 0", runs, timeout=15)

    def test_nothing_removes_or_replaces_the_root_itself(self):
        # The recorder makes and mounts the disk the mount attacks use.
        rec = self.start(KIV_PLAYED_MODULES=9)
        rec.wait_for("kiv-pid : main_thr_proc=")
        c = self.client()
        keep = ["/keep", "/mnt/mtd/keep", "/board/keep"]
        for k in keep:
            with open(self.root.path(k), "w") as f:
                f.write("x")
        attacks = ["rm -rf //", "rm -rf /.", "rm -rf /./", "rm -rf ///.//", "rm -fr /mnt/mtd/..", "rm -r /mnt/.",
                   "rm -rf /mnt/./.", "rm -rf /mnt/mtd/.", "mount /dev/sda1 /", "mount /dev/sda1 //",
                   "mount /dev/sda1 /.", "sed -i s/x/y/ //", "echo y > //", "echo y >> /."]
        for cmd in attacks:
            r, _, out = c.exec(cmd)
            self.assertNotEqual(r, 0, "%s: %s" % (cmd, out))
            for k in keep:
                self.assertTrue(os.path.exists(self.root.path(k)), "%s removed %s" % (cmd, k))
        self.assertTrue(os.path.isdir(self.root.dir))
        self.assertFalse(os.path.islink(self.root.dir))
        self.assertFalse([n for n in os.listdir("/tmp") if n.startswith("." + os.path.basename(self.root.dir))])
        # What may go still goes.
        os.makedirs(self.root.path("/mnt/old/a"))
        self.assertEqual(c.exec("rm -rf /mnt/old")[0], 0)
        self.assertFalse(os.path.exists(self.root.path("/mnt/old")))

    def test_mount_table_holds_only_checked_names(self):
        rec = self.start(KIV_PLAYED_MODULES=9)
        rec.wait_for("kiv-pid : main_thr_proc=")
        c = self.client()
        outside = "/tmp/kvcanary%d" % os.getpid()
        self.addCleanup(lambda: os.path.islink(outside) and os.unlink(outside))
        self.addCleanup(lambda: os.path.isdir(outside) and os.rmdir(outside))
        with open(self.root.path("/proc/mounts")) as f:
            before = f.read()
        # Names with a line break or blanks would forge lines of the table.
        for raw in ("/mnt/x\n/dev/sdz /.. ext3 rw 0 0", "/mnt/a b", "/mnt/tab\there"):
            r, _, out = c.exec("mkdir -p '%s'" % raw)
            self.assertEqual(r, 0, out)
            r, _, out = c.exec("mount /dev/sda1 '%s'" % raw)
            self.assertNotEqual(r, 0, "%r: %s" % (raw, out))
        with open(self.root.path("/proc/mounts")) as f:
            self.assertEqual(f.read(), before)
        # A forged entry written into the table is never acted upon.
        os.symlink("/nonexistent", outside)
        rel = "/.." * (self.root.dir.count("/")) + outside
        made = "/tmp/kvmade%d" % os.getpid()
        self.addCleanup(lambda: os.path.isdir(made) and os.rmdir(made))
        for cmd in ("echo '/dev/sdz %s ext3 rw 0 0' >> /proc/mounts" % rel,
                    "echo '/dev/sdy /..%s ext3 rw 0 0' >> /proc/mounts" % made[4:]):
            self.assertEqual(c.exec(cmd)[0], 0)
        for cmd in ("umount %s" % rel, "umount /dev/sdz", "umount /..%s" % made[4:], "umount /dev/sdy"):
            c.exec(cmd)
        self.assertTrue(os.path.islink(outside), "umount removed a link outside the root")
        self.assertFalse(os.path.exists(made), "umount made a folder outside the root")
        r, _, out = c.exec("mount")
        self.assertNotIn("/dev/sdz", out)
        self.assertNotIn("/dev/sdy", out)

    def test_sed_on_a_long_line_answers_and_the_server_lives(self):
        sup = self.start(supervised=True, KIV_PLAYED_MODULES=9)
        sup.wait_for("kiv-pid : tools_server=")
        sup.wait_for("send register to tools_server", count=3)
        c = self.client()
        with open(self.root.path("/mnt/mtd/long.sh"), "w") as f:
            f.write("echo " + "a" * 200000 + "\nvga PAL\n")
        r, _, out = c.exec("sed -i s/a*b/x/g /mnt/mtd/long.sh", timeout_ms=20000)
        self.assertEqual((r, out), (4, "sed: /mnt/mtd/long.sh: line too long\n"))
        self.assertEqual(c.exec("echo alive")[:3:2], (0, "alive\n"))
        # A word substitution on the boot script still works as before.
        with open(self.root.path("/mnt/mtd/boot.sh"), "w") as f:
            f.write("#!/bin/sh\nout=vga\nsys=PAL\n")
        self.assertEqual(c.exec("sed -i 's/PAL/NTSC/g' /mnt/mtd/boot.sh")[0], 0)
        with open(self.root.path("/mnt/mtd/boot.sh")) as f:
            self.assertEqual(f.read(), "#!/bin/sh\nout=vga\nsys=NTSC\n")

    def test_supervisor_restarts_a_tools_server_that_died(self):
        sup = self.start(supervised=True, KIV_PLAYED_MODULES="2,9")
        sup.wait_for("kiv-pid : main_msg_recv=")
        m = Modules(self.root, [2])
        self.addCleanup(m.close)
        sup.wait_for("read222: contrast=")
        pid = int(re.search(r"kiv-pid : tools_server=(\d+)", sup.text()).group(1))
        os.kill(pid, signal.SIGKILL)
        sup.wait_for("supervisor: kiv_tools_server ended by signal 9, starting it again")
        sup.wait_for("kiv-pid : tools_server=", count=2)
        self.assertEqual(self.client().exec("echo back")[:3:2], (0, "back\n"))
        # The recorder's pool opens its links again on their next use: a
        # contrast change through the main module reaches the new server.
        echoes = sup.text().count("tools: echo -> 0")
        m.send(2, 1, 0x10015, 4, body=struct.pack("<HH", 0, 80))  # MAIN_CMD_OUTPUT_ADJUST, contrast
        sup.wait_for("--222--0, 50")
        sup.wait_for("tools: echo -> 0", count=echoes + 1)
        with open(self.root.path("/proc/flcd200/contrast")) as f:
            self.assertEqual(f.read().strip(), "10")
        self.assertNotIn("supervisor: recorder ended", sup.text())

    def test_timed_out_commands_and_quiet_clients_hold_nothing(self):
        self.start_tools(KIV_TOOLS_IDLE_MS=1500)
        c = self.client()
        # Each sleep passes its time-out; its worker must not stay behind.
        for i in range(40):
            r, _, out = c.exec("sleep 100000", timeout_ms=100)
            self.assertEqual(r, -102, "%d: %s" % (i, out))
        self.assertEqual(c.exec("echo free")[:3:2], (0, "free\n"))

        # Clients that connect and never send, or stop half-way through a
        # request, do not keep others out.
        quiet = []
        for i in range(20):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            path = self.root.path("/tmp/e2e_quiet%02d_%05d" % (i, os.getpid()))
            s.bind(path)
            os.chmod(path, 0o700)
            s.connect(self.root.path("/tmp/tools_server"))
            if i % 2:
                s.sendall(struct.pack("<I", 1) + b"\0" * 500)  # half a request
            quiet.append(s)
            self.addCleanup(s.close)
        fresh = self.client(n=5)
        self.assertEqual(fresh.exec("echo served")[:3:2], (0, "served\n"))
        # The quiet ones are closed after their time-out.
        for s in quiet:
            s.settimeout(20)
            try:
                self.assertEqual(s.recv(1), b"")
            except ConnectionResetError:
                pass
        # Served clients that go quiet are closed too; the next is served.
        self.assertEqual(self.client(n=6).exec("echo still")[:3:2], (0, "still\n"))


class AttackBurstTest(RecorderCase):
    def test_after_a_burst_of_attacks_everything_answers_and_nothing_outside_changed(self):
        sup = self.start(supervised=True, KIV_PLAYED_MODULES=2)
        sup.wait_for("send register to tools_server", count=3)
        sup.wait_for("recv cap[0] register", timeout=30)
        outside = "/tmp/kvburst%d" % os.getpid()
        os.mkdir(outside)
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", outside]))
        with open(outside + "/canary", "w") as f:
            f.write("here")
        os.symlink(outside + "/canary", outside + "/link")
        before = sorted(os.listdir(outside))
        rel = "/.." * self.root.dir.count("/") + outside
        clients = [ToolsClient(self.root, n) for n in range(3)]
        for c in clients:
            self.addCleanup(c.close)
        attacks = ["rm -rf //", "rm -rf /.", "rm -rf %s" % rel, "mount /dev/sda1 //",
                   "echo '/dev/sdz %s/link ext3 rw 0 0' >> /proc/mounts" % rel, "umount %s/link" % rel,
                   "umount /dev/sdz", "mkdir -p '/mnt/x\n/dev/sdz /.. ext3 rw 0 0'"]
        for i, cmd in enumerate(attacks):
            clients[i % 3].exec(cmd)
        for _ in range(40):
            clients[0].exec("sleep 100000", timeout_ms=50)
        with open(self.root.path("/mnt/mtd/long.sh"), "w") as f:
            f.write("x" * 100000 + "\n")
        clients[1].exec("sed -i s/x*y/z/ /mnt/mtd/long.sh")
        quiet = []
        for i in range(20):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            path = self.root.path("/tmp/e2e_q%02d_%05d" % (i, os.getpid()))
            s.bind(path)
            os.chmod(path, 0o700)
            s.connect(self.root.path("/tmp/tools_server"))
            s.sendall(struct.pack("<I", 1) + b"\0" * 100)
            quiet.append(s)
            self.addCleanup(s.close)
        # The router: a module that never reads, flooded; the broker: half a
        # registration.
        stuck = ModuleClient(self.root, "/tmp/e2e_stuck")
        self.addCleanup(stuck.close)
        stuck.send(struct.pack("<HHIIIIHHII", 30, 1, 0, 20, 0x10006, 0, 4, 0, 0, 0))
        stuck.sock.settimeout(20)
        for k in range(300):
            stuck.send(struct.pack("<HHIIIIHHII", 30, 30, k, 3020, 0x1E0001, 0, 4, 0, 0, 3000) + b"f" * 3000)
        half = ModuleClient(self.root, "/tmp/e2e_half", server="/tmp/cap_enc")
        self.addCleanup(half.close)
        half.send(b"\x03\x00")

        # Everything still answers.
        fresh = ToolsClient(self.root, 7)
        self.addCleanup(fresh.close)
        self.assertEqual(fresh.exec("echo alive")[:3:2], (0, "alive\n"))
        comm = ModuleClient(self.root, "/tmp/e2e_comm")
        self.addCleanup(comm.close)
        comm.register(2)
        comm.send(struct.pack("<HHIIIIHHII", 2, 1, 77, 20, 0x10001, 0, 1, 0, 0, 0))
        comm.sock.settimeout(10)
        while True:
            m = comm.recv_msg()
            if m["tag"] == 0x10001 and m["seq"] == 77:
                break
        self.assertEqual((m["src"], m["op"], m["ret"]), (1, 0x8000, 0))
        self.assertNotIn("supervisor: recorder ended", sup.text())
        # Nothing outside the root changed, the root is whole.
        self.assertEqual(sorted(os.listdir(outside)), before)
        with open(outside + "/canary") as f:
            self.assertEqual(f.read(), "here")
        for target in ("/mnt/mtd/config8.txt", "/dev/mtd2", "/board/disks"):
            self.assertTrue(os.path.exists(self.root.path(target)), target)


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
        rec = self.start(KIV_BOARD_RTC="absent", KIV_PLAYED_MODULES="2")  # the test is the communication manager
        rec.wait_for("MAIN_MANAGE_MODULE register success!")
        comm = ModuleClient(self.root, "/tmp/e2e_comm")
        self.addCleanup(comm.close)
        comm.register(2)
        comm.sock.settimeout(15)
        m = comm.recv_msg()
        self.assertEqual((m["src"], m["tag"], m["op"]), (1, 0x90018, 4))
        rec.wait_for("==2==open rtc")
        # The logger keeps it as an exception: type 8, the code as its text.
        deadline = time.monotonic() + 10
        while True:
            with open(self.root.path("/mnt/mtd/log.txt"), "rb") as f:
                data = f.read()
            found = [data[o:o + 52] for o in range(64, 64 + 64 * 1023, 64)
                     if struct.unpack_from("<I", data, o + 12)[0] == 0x1001C]
            if found:
                break
            self.assertLess(time.monotonic(), deadline, "no log record of the missing clock chip")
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
