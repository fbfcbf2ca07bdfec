"""The network server of the running recorder (module 2): the menu program's
link, PC clients over TCP and UDP, logins, accounts, rights and tokens. The
clients are this test's own (netclient.py); other modules are played with
their own ids, and the menu launcher starts nothing, so the test plays the
menu program."""

import os
import socket
import struct
import subprocess
import threading
import time
import unittest

from kivtest import Modules, Process, RecorderCase, board, prog, use_up_descriptors, wait_until
from netclient import (GET, REPLY, SET, START, STOP, UdpLink, cmd, field8, free_port, login_body, menu_connect,
                       pc_connect, pc_login)
from test_alarms import buzzer, gpio

ADMIN_PW, USER_PW = "480721", "935046"
ALL = 0xFFFFFFFF
LOGIN, LOGOUT, USER_LIST, CHANGE_PW, USER_ADD, USER_DEL = 0x20003, 0x20004, 0x20006, 0x20008, 0x20009, 0x2000a
USER_MODIFY, USER_RIGHT, ONLINE, NET_ENABLE, HEARTBEAT, RESET_ADMIN = 0x20001, 0x20017, 0x20018, 0x2001b, 0x2001c, 0x2001d
PREVIEW_CONN, DATA_CONN = 0x2001e, 0x2001f
SYS_INFO = 0x10001
CANNOT_USE = 0x20017
PANEL_READY, PANEL_REMOTE_ID = 0xf0009, 0xf0007
PUSH_ORDER = [0x10010, 0x10018, 0x10019, 0x1001a, 0x1001c, 0x10033] + [0x3000b] * 8
PUSH_SIZES = [0, 12, 8, 20, 128, 64] + [36] * 8


def user_record(name, password="", flag=0, rights=(ALL, 0, 0)):
    return field8(name) + field8(password) + bytes([flag, 0, 0, 0]) + struct.pack("<III", *rights)


class NetCase(RecorderCase):
    PLAYED = (3, 4, 5, 15)
    ABSENT = ()  # modules left out that nobody plays
    SCALE = 1
    ENV = {}
    REC_MODES = None

    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.mobile_port = free_port()
        r = subprocess.run([prog("kiv_cfg"), "ports", str(self.port), str(self.mobile_port)], env=self.root.env(),
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        if self.REC_MODES:
            subprocess.run([prog("kiv_cfg"), "rec-mode"] + [str(m) for m in self.REC_MODES], env=self.root.env(),
                           check=True, capture_output=True, timeout=30)
        env = dict(KIV_MENU_PROGRAM="none", KIV_TIME_SCALE=self.SCALE,
                   KIV_PLAYED_MODULES=",".join(map(str, self.PLAYED + self.ABSENT)), **self.ENV)
        self.rec = self.start(**env)
        self.launcher = self.procs[1]
        self.rec.wait_for("kiv-pid : PrimaryModule=")
        self.m = wait_until("the played modules", self._modules, timeout=30)
        self.addCleanup(self.m.close)
        self.menu = None

    def _modules(self):
        try:
            return Modules(self.root, self.PLAYED)
        except OSError:
            return None

    def up(self):
        """The menu program connects; start-up goes on to ready."""
        self.menu = menu_connect(self.root)
        self.addCleanup(self.menu.close)
        pushes = [self.menu.next(30) for _ in PUSH_ORDER]
        self.m.take(to=15, tag=PANEL_READY, timeout=60)
        return pushes

    def pc(self, name="admin", password=ADMIN_PW):
        pc, token = pc_login(self.port, name, password)
        self.addCleanup(pc.close)
        return pc, token

    def console(self):
        return self.rec.text() + self.launcher.text()


class MenuLinkTest(NetCase):
    def test_start_up_waits_for_the_menu_program_and_pushes_the_state(self):
        self.launcher.wait_for("starting nothing")
        self.rec.wait_for("kiv-pid : NetServerModule=")
        self.assertNotIn("osd run...", self.rec.text())
        pushes = self.up()
        self.assertEqual([p["tag"] for p in pushes], PUSH_ORDER)
        self.assertEqual([p["cbsize"] for p in pushes], PUSH_SIZES)
        self.assertEqual([p["channel"] for p in pushes[6:]], list(range(8)))
        self.assertTrue(all(p["op"] == START and p["ret"] == 0 for p in pushes))
        self.assertEqual(struct.unpack("<III", pushes[1]["body"]), (ALL, 0, 0))  # "default"
        self.assertEqual(pushes[4]["body"][:6], b"CH 01\0")
        self.assertEqual(self.m.take(to=15, tag=PANEL_REMOTE_ID)["src"], 2)
        self.rec.wait_for("osd run...")

        # The menu program logs in and out; its logout brings "default" back
        # without an answer of its own.
        r = self.menu.ask(LOGIN, START, login_body("admin", ADMIN_PW))
        self.assertEqual((r["ret"], r["body"]), (0, struct.pack("<III", ALL, ALL, ALL)))
        self.assertEqual(self.menu.ask(SYS_INFO)["ret"], 0)
        self.menu.send(cmd(LOGOUT))
        p = self.menu.take(tag=0x10018)
        self.assertEqual(struct.unpack("<III", p["body"]), (ALL, 0, 0))
        self.assertTrue(self.menu.none(0.5, tag=LOGOUT))
        # "default" logs in on the menu's link only.
        self.assertEqual(self.menu.ask(LOGIN, START, login_body("default", USER_PW))["ret"], 0)

        # A second menu link replaces the first.
        old = self.menu
        self.menu = menu_connect(self.root)
        self.addCleanup(self.menu.close)
        self.assertTrue(old.closed())
        self.assertEqual([self.menu.next()["tag"] for _ in PUSH_ORDER], PUSH_ORDER)
        self.assertEqual(self.menu.ask(SYS_INFO)["ret"], 0)

    def test_commands_of_some_modules_wait_for_ready(self):
        self.menu = menu_connect(self.root)
        self.addCleanup(self.menu.close)
        for _ in PUSH_ORDER:
            self.menu.next(30)
        self.assertEqual(self.menu.ask(LOGIN, START, login_body("admin", ADMIN_PW))["ret"], 0)
        # The audio output thread switches the chip's output off once it has
        # registered with the playback manager: the live switch comes after.
        self.rec.wait_for("2volume = ", timeout=60)
        # Before ready: the PTZ command goes nowhere and gets no answer; the
        # audio switch is served by the network server itself.
        self.menu.send(cmd(0x50003, START, channel=1, body=b"\x09\x00\x00\x00"))
        self.menu.send(cmd(0xd0020, START, channel=2))
        # The alarm module (played) and the scheduler (the real one) get
        # nothing either, and nothing is answered.
        self.menu.send(cmd(0x40001, STOP, channel=3))
        self.menu.send(cmd(0x80001, GET, channel=1))
        self.m.take(to=15, tag=PANEL_READY, timeout=60)
        self.assertTrue(self.m.none(0.3, to=5))
        self.assertTrue(self.m.none(0.3, to=4, tag=0x40001))
        self.assertTrue(self.menu.none(0.3, tag=0x50003), self.menu.got)
        self.assertTrue(self.menu.none(0.3, tag=0x40001), self.menu.got)
        self.assertTrue(self.menu.none(0.3, tag=0x80001), self.menu.got)
        wait_until("the camera's audio on the output", lambda: "route=camera camera=2" in board(self.root, "audio")[1])
        # Ready: it is forwarded as user 0's.
        self.menu.send(cmd(0x50003, START, channel=1, body=b"\x09\x00\x00\x00"))
        m = self.m.take(to=5, tag=0x50003)
        self.assertEqual((m["src"], m["seq"] >> 16, m["channel"], m["body"]), (2, 0, 1, b"\x09\x00\x00\x00"))
        # The played module's answer reaches the menu program.
        self.m.send(5, 2, 0x50003, REPLY, seq=m["seq"], channel=1, ret=0x50001)
        self.assertEqual(self.menu.take(tag=0x50003, op=REPLY)["ret"], 0x50001)
        # After ready the alarm module and the scheduler take theirs.
        self.menu.send(cmd(0x40001, STOP, channel=3))
        self.assertEqual(self.m.take(to=4, tag=0x40001)["channel"], 3)
        self.assertEqual(self.menu.ask(0x80001, GET, channel=1)["ret"], 0)


class LoginCase(NetCase):
    PLAYED = (4, 5, 15)
    ABSENT = (3,)  # no network data module: a data connection has nobody to take it

    def setUp(self):
        super().setUp()
        self.up()

    def _data_answer(self, link, timeout=10):
        deadline = time.monotonic() + timeout
        while len(link.buf) < 16:
            link.sock.settimeout(max(0.1, deadline - time.monotonic()))
            chunk = link.sock.recv(16 - len(link.buf))
            if not chunk:
                raise EOFError
            link.buf += chunk
        return link.buf[:16]


class LoginTest(LoginCase):

    def test_tcp_and_udp_clients_log_in_and_are_served(self):
        pc, token = self.pc()
        self.assertEqual(token >> 16, 2)
        self.assertEqual(pc.ask(SYS_INFO)["ret"], 0)
        # A header that arrives in three pieces is one command.
        data = cmd(SYS_INFO, GET, param=77)
        for piece in (data[:7], data[7:15], data[15:]):
            pc.send(piece)
            time.sleep(0.05)
        self.assertEqual(pc.take(tag=SYS_INFO, op=REPLY)["param"], 77)
        self.assertTrue(pc.none(0.5, tag=SYS_INFO))
        # A body over 3072 bytes is read, refused and the link kept.
        pc.send(cmd(0x10007, SET, param=5, body=b"\0" * 3073))
        r = pc.take(tag=0x10007, op=REPLY)
        self.assertEqual((r["ret"], r["param"], r["cbsize"]), (CANNOT_USE, 5, 0))
        self.assertEqual(pc.ask(SYS_INFO)["ret"], 0)
        # One the router cannot carry whole (over 3040 body bytes) is refused
        # here rather than cut.
        r = pc.ask(0x10007, SET, body=b"\0" * 3041)
        self.assertEqual((r["ret"], r["cbsize"]), (CANNOT_USE, 0))
        # Channel 8, a module-only tag: refused whatever the command.
        self.assertEqual(pc.ask(SYS_INFO, channel=8)["ret"], CANNOT_USE)
        self.assertEqual(pc.ask(0x70007, START)["ret"], CANNOT_USE)
        self.assertEqual(pc.ask(0x10034, GET)["ret"], CANNOT_USE)

        udp = UdpLink(self.port)
        self.addCleanup(udp.close)
        r = udp.ask(LOGIN, START, login_body("user", USER_PW))
        self.assertEqual(r["ret"], 0)
        self.assertEqual(struct.unpack("<I", r["body"])[0] >> 16, 3)
        self.assertEqual(udp.ask(SYS_INFO)["ret"], 0)
        # A datagram shorter than its header says is dropped; one over 3072
        # body bytes is refused; the client stays.
        udp.send(cmd(SYS_INFO, GET, body=b"abcd")[:-1])
        self.assertTrue(udp.none(0.5, tag=SYS_INFO))
        udp.send(cmd(0x10007, SET, param=6, body=b"\0" * 3073))
        r = udp.take(tag=0x10007, op=REPLY)
        self.assertEqual((r["ret"], r["param"], r["cbsize"]), (CANNOT_USE, 6, 0))
        self.assertEqual(udp.ask(SYS_INFO)["ret"], 0)
        r = pc.ask(ONLINE, START)
        n = struct.unpack_from("<I", r["body"])[0]
        users = [(r["body"][4 + 12 * i:12 + 12 * i].rstrip(b"\0"), struct.unpack_from("<I", r["body"], 12 + 12 * i)[0])
                 for i in range(n)]
        self.assertEqual(users, [(b"admin", 0x7f000001), (b"user", 0x7f000001)])
        self.assertNotIn(ADMIN_PW, self.console())
        self.assertNotIn(USER_PW, self.console())

    def test_login_refusals(self):
        pc = pc_connect(self.port)
        self.addCleanup(pc.close)
        for body, want in ((login_body("default", USER_PW), 0x20003), (login_body("nobody", "x"), 0x20003),
                           (login_body("", ""), 0x20003), (login_body("admin", ADMIN_PW)[:15], 0x20006)):
            self.assertEqual(pc.ask(LOGIN, START, body)["ret"], want, body)
        # Before a login nothing else is answered.
        pc.send(cmd(SYS_INFO, GET))
        self.assertTrue(pc.none(0.5, tag=SYS_INFO))

    def test_a_second_login_on_one_connection_logs_the_first_out(self):
        pc, t1 = self.pc()
        r = pc.ask(LOGIN, START, login_body("user", USER_PW))
        self.assertEqual(r["ret"], 0)
        r = pc.ask(ONLINE, START)
        self.assertEqual(struct.unpack_from("<I", r["body"])[0], 1)
        self.assertEqual(r["body"][4:8], b"user")
        # The earlier login's token no longer opens a data connection.
        d = pc_connect(self.port)
        self.addCleanup(d.close)
        d.send(cmd(PREVIEW_CONN, START, body=struct.pack("<I", t1)))
        self.assertEqual(struct.unpack("<I", self._data_answer(d)[8:12])[0], 0x20008)

    def test_network_disabled_by_the_menu_program(self):
        pc, _ = self.pc()
        self.menu.send(cmd(NET_ENABLE, START))
        self.assertEqual(self.menu.ask(SYS_INFO)["ret"], 0)
        self.assertEqual(pc.ask(SYS_INFO)["ret"], CANNOT_USE)
        self.assertEqual(pc.ask(HEARTBEAT, START)["ret"], 0)
        self.menu.send(cmd(NET_ENABLE, STOP))
        self.assertEqual(self.menu.ask(SYS_INFO)["ret"], 0)
        self.assertEqual(pc.ask(SYS_INFO)["ret"], 0)

    def test_a_data_connection_nobody_takes_is_closed(self):
        pc, token = self.pc()
        d = pc_connect(self.port)
        self.addCleanup(d.close)
        d.send(cmd(DATA_CONN, START, param=0x12345, body=struct.pack("<I", token)))
        head = self._data_answer(d)
        self.assertEqual(struct.unpack("<IBBBBIBBH", head), (0, 0, 0, 0, 0, 0, 0, 0x70, 0x2345))
        d.buf = b""
        self.assertTrue(d.closed())

    def test_a_reboot_answer_reaches_its_user_once(self):
        pc, _ = self.pc()
        other, _ = self.pc("user", USER_PW)
        pc.send(cmd(0x10004, START, param=9))
        self.assertEqual(pc.take(tag=0x10004, op=REPLY, timeout=30)["param"], 9)
        self.assertEqual(self.rec.p.wait(60), 90)
        pc.closed()
        self.assertFalse([m for m in pc.got if m["tag"] == 0x10004])
        self.assertFalse([m for m in other.got if m["tag"] == 0x10004])


class AccountTest(LoginCase):
    def test_accounts(self):
        pc, _ = self.pc()
        r = pc.ask(USER_LIST, GET)
        self.assertEqual(r["ret"], 0)
        names = [r["body"][4 + 12 * i:12 + 12 * i].rstrip(b"\0") for i in range(struct.unpack_from("<I", r["body"])[0])]
        self.assertEqual(names, [b"admin", b"default", b"user"])
        self.assertEqual(pc.ask(USER_LIST, START)["ret"], 0x2000b)
        bob = user_record("bob", "pw1", 1, (ALL, 0x3, 0x1))
        self.assertEqual(pc.ask(USER_ADD, START, bob)["ret"], 0)
        self.assertEqual(pc.ask(USER_ADD, START, bob)["ret"], 0x2000c)
        self.assertEqual(pc.ask(USER_ADD, START, user_record(""))["ret"], 0x2000d)
        self.assertEqual(pc.ask(USER_ADD, START)["ret"], 0x2000a)
        self.assertEqual(pc.ask(USER_RIGHT, START, field8("bob"))["body"], struct.pack("<III", ALL, 3, 1))
        self.assertEqual(pc.ask(USER_MODIFY, SET, user_record("admin"))["ret"], 0x20018)
        self.assertEqual(pc.ask(USER_MODIFY, SET, user_record("carol"))["ret"], 0x2000a)
        self.assertEqual(pc.ask(USER_MODIFY, SET, user_record("bob", "ignored", 1, (ALL, 7, 7)))["ret"], 0)
        self.assertEqual(pc.ask(USER_RIGHT, START, field8("bob"))["body"], struct.pack("<III", ALL, 7, 7))
        # The password was kept: bob logs in with his own.
        bobpc, _ = self.pc("bob", "pw1")
        # bob may not add, nor change another's password.
        self.assertEqual(bobpc.ask(USER_ADD, START, user_record("eve"))["ret"], CANNOT_USE)
        self.assertEqual(bobpc.ask(CHANGE_PW, START, field8("pw1") + field8("admin") + field8("x"))["ret"], 0x20017)
        self.assertEqual(bobpc.ask(CHANGE_PW, START, field8("nope") + field8("bob") + field8("x"))["ret"], 0x20007)
        self.assertEqual(bobpc.ask(CHANGE_PW, START, field8("pw1") + field8("bob") + field8("pw2"))["ret"], 0)
        self.pc("bob", "pw2")
        self.assertEqual(pc.ask(USER_DEL, START, field8("user"))["ret"], 0x2000f)
        self.assertEqual(pc.ask(USER_DEL, START, field8("carol"))["ret"], 0x2000a)
        self.assertEqual(pc.ask(USER_DEL, START, field8("bob"))["ret"], 0)
        self.assertNotIn("pw1", self.console())
        self.assertNotIn("pw2", self.console())

    def test_rights_and_the_admin_reset(self):
        user, _ = self.pc("user", USER_PW)
        for tag, op in ((RESET_ADMIN, START), (0x10005, START), (0x10014, START), (USER_ADD, START)):
            self.assertEqual(user.ask(tag, op)["ret"], CANNOT_USE, hex(tag))
        # Always allowed.
        self.assertEqual(user.ask(SYS_INFO)["ret"], 0)
        admin, _ = self.pc()
        self.assertEqual(admin.ask(CHANGE_PW, START, field8(ADMIN_PW) + field8("admin") + field8("new1"))["ret"], 0)
        self.pc("admin", "new1")
        admin.send(cmd(RESET_ADMIN, START))
        self.assertTrue(admin.none(1.0, tag=RESET_ADMIN))
        admin, _ = self.pc("admin", ADMIN_PW)
        # The menu link, logged in as "default" (no rights), resets too: the
        # panel's way back after a lost password.
        self.assertEqual(admin.ask(CHANGE_PW, START, field8(ADMIN_PW) + field8("admin") + field8("new2"))["ret"], 0)
        self.menu.send(cmd(RESET_ADMIN, START))
        # Taken in order: once the next command is answered the reset is done.
        self.assertEqual(self.menu.ask(SYS_INFO)["ret"], 0)
        self.assertTrue(self.menu.none(0.3, tag=RESET_ADMIN), self.menu.got)
        self.pc("admin", ADMIN_PW)


class TokenTest(NetCase):
    def setUp(self):
        super().setUp()
        self.up()

    def connect(self, source=None):
        c = pc_connect(self.port, source=source)
        self.addCleanup(c.close)
        return c

    def token_status(self, link, body, tag=DATA_CONN):
        link.send(cmd(tag, START, body=body))
        return struct.unpack("<I", LoginCase._data_answer(self, link)[8:12])[0]

    def test_a_token_hands_a_new_connection_to_the_data_module(self):
        pc, token = self.pc()
        d = self.connect()
        d.send(cmd(PREVIEW_CONN, START, param=0xabcd0042, body=struct.pack("<I", token)))
        head = LoginCase._data_answer(self, d)
        self.assertEqual(struct.unpack("<IBBBBIBBH", head), (0, 0, 0, 0, 0, 0, 0, 0x70, 0x0042))
        m = self.m.take(to=3, tag=0x30005)
        self.assertEqual((m["src"], m["op"], m["seq"], m["channel"]), (2, START, 2 << 16, 0))
        proto, _, _, sock, kind = struct.unpack("<HHIII", m["body"])
        self.assertEqual((proto, kind), (1, 1))
        self.assertGreater(sock, 0)
        session = m["param"]
        self.assertNotEqual(session, 0)
        # The logout closes the data connection at the data module, naming
        # the login it belonged to.
        pc.send(cmd(LOGOUT, START))
        self.assertEqual(pc.take(tag=LOGOUT, op=REPLY)["ret"], 0)
        m = self.m.take(to=3, tag=0x30005)
        self.assertEqual((m["op"], m["seq"], m["channel"], m["param"]), (STOP, 2 << 16, 0, session))

    def test_guessed_and_borrowed_tokens_are_closed_at_once_and_lock_their_address(self):
        pc, token = self.pc()
        # A guess loop on one connection: closed at its first wrong token;
        # the right token behind it on the same connection is never read.
        g = self.connect(source="127.0.0.2")
        g.send(cmd(DATA_CONN, START, body=struct.pack("<I", token ^ 1)) +
               cmd(DATA_CONN, START, body=struct.pack("<I", token)))
        self.assertEqual(struct.unpack("<I", LoginCase._data_answer(self, g)[8:12])[0], 0x20008)
        g.buf = b""
        self.assertTrue(g.closed())
        # The right token, but from another address than the login's.
        self.assertEqual(self.token_status(self.connect(source="127.0.0.2"), struct.pack("<I", token)), 0x20008)
        # More guesses from that address: a user not logged in, a short body;
        # the fifth failure locks the address.
        for body, want in ((struct.pack("<I", 5 << 16), 0x20008), (b"abc", 0x20008),
                           (struct.pack("<I", token ^ 0x100), 0x20019)):
            g = self.connect(source="127.0.0.2")
            self.assertEqual(self.token_status(g, body), want, body)
            g.buf = b""
            self.assertTrue(g.closed())
        self.assertEqual(self.token_status(self.connect(source="127.0.0.2"), struct.pack("<I", token)), 0x20019)
        self.assertTrue(self.m.none(0.3, to=3, tag=0x30005))
        # The login's own address is not locked: its data connection works.
        self.assertEqual(self.token_status(self.connect(), struct.pack("<I", token)), 0)
        m = self.m.take(to=3, tag=0x30005)
        self.assertEqual((m["op"], m["seq"]), (START, 2 << 16))
        self.rec.wait_for("user[2]'s token from another address refused")


class LockTest(NetCase):
    SCALE = 30  # five minutes pass in ten seconds

    def setUp(self):
        super().setUp()
        self.up()

    def test_five_wrong_passwords_lock_the_account_for_five_minutes(self):
        answers = []
        for i in range(5):
            c = pc_connect(self.port)
            self.addCleanup(c.close)
            answers.append(c.ask(LOGIN, START, login_body("user", "wrong%d" % i))["ret"])
        self.assertEqual(answers, [0x20007] * 4 + [0x20019])
        buzz = [self.m.take(to=4, tag=0x40017) for _ in range(2)]
        self.assertEqual([struct.unpack("<I", b["body"])[0] for b in buzz], [1, 3])
        c = pc_connect(self.port)
        self.addCleanup(c.close)
        self.assertEqual(c.ask(LOGIN, START, login_body("user", USER_PW))["ret"], 0x20019)
        # The connection's own count: a sixth on one connection stays locked.
        one = pc_connect(self.port)
        self.addCleanup(one.close)
        got = [one.ask(LOGIN, START, login_body("admin", "bad"))["ret"] for _ in range(6)]
        self.assertEqual(got[4:], [0x20019, 0x20019])
        self.assertEqual(one.ask(LOGIN, START, login_body("admin", ADMIN_PW))["ret"], 0x20019)
        self.rec.wait_for("account[2] UnmatchTimeout", timeout=60)
        # (A connection that does not log in is closed after 30 s, one
        # second here: a fresh one.)
        self.pc("user", USER_PW)

    def test_a_lock_keeps_the_account_out_only_from_where_the_failures_came(self):
        # Five wrong passwords for "admin" from another machine lock it there.
        answers = []
        for i in range(5):
            c = pc_connect(self.port, source="127.0.0.2")
            self.addCleanup(c.close)
            answers.append(c.ask(LOGIN, START, login_body("admin", "wrong%d" % i))["ret"])
        self.assertEqual(answers, [0x20007] * 4 + [0x20019])
        buzz = [self.m.take(to=4, tag=0x40017) for _ in range(2)]
        self.assertEqual([struct.unpack("<I", b["body"])[0] for b in buzz], [1, 3])
        c = pc_connect(self.port, source="127.0.0.2")
        self.addCleanup(c.close)
        self.assertEqual(c.ask(LOGIN, START, login_body("admin", ADMIN_PW))["ret"], 0x20019)
        # The owner gets in at once from his own machine and at the front panel.
        self.pc("admin", ADMIN_PW)
        r = self.menu.ask(LOGIN, START, login_body("admin", ADMIN_PW))
        self.assertEqual((r["ret"], r["body"]), (0, struct.pack("<III", ALL, ALL, ALL)))
        # The menu program's link is a source of its own: locked there, the
        # network still lets the account in.
        got = [self.menu.ask(LOGIN, START, login_body("user", "bad"))["ret"] for _ in range(5)]
        self.assertEqual(got, [0x20007] * 4 + [0x20019])
        self.assertEqual(self.menu.ask(LOGIN, START, login_body("user", USER_PW))["ret"], 0x20019)
        self.pc("user", USER_PW)


class TimeoutTest(NetCase):
    SCALE = 15  # the 30 s login wait is 2 s, the 60 s heartbeat 4 s

    def setUp(self):
        super().setUp()
        self.up()

    def test_silent_and_forgotten_clients_are_closed(self):
        quiet = pc_connect(self.port)
        self.addCleanup(quiet.close)
        t = time.monotonic()
        self.assertTrue(quiet.closed(timeout=20))
        self.assertGreater(time.monotonic() - t, 1.0)
        self.rec.wait_for("timeout")
        alive, _ = self.pc()
        lost, _ = self.pc("user", USER_PW)
        # The one that beats is kept past the heartbeat time (4 s here) while
        # the forgotten one is closed (however late the recorder's timer runs
        # on a busy machine).
        t = time.monotonic()
        while True:
            self.assertEqual(alive.ask(HEARTBEAT, START)["ret"], 0)
            if lost.closed(timeout=0.5) and time.monotonic() - t > 6:
                break
            self.assertLess(time.monotonic() - t, 120, "the forgotten client is still connected")
        self.assertEqual(alive.ask(SYS_INFO)["ret"], 0)
        self.rec.wait_for("----beat_timer_proc, uid=3----")

    def test_a_logged_out_connection_logs_in_again_or_closes_at_its_time(self):
        pc, _ = self.pc("user", USER_PW)
        self.assertEqual(pc.ask(LOGOUT, START)["ret"], 0)
        # Logged out, it is served a login and nothing else.
        pc.send(cmd(SYS_INFO, GET))
        self.assertTrue(pc.none(0.5, tag=SYS_INFO))
        r = pc.ask(LOGIN, START, login_body("admin", ADMIN_PW))
        self.assertEqual((r["ret"], len(r["body"])), (0, 4))
        self.assertEqual(pc.ask(SYS_INFO)["ret"], 0)
        # Logged out again and idle: closed after the login wait (2 s here).
        self.assertEqual(pc.ask(LOGOUT, START)["ret"], 0)
        t = time.monotonic()
        self.assertTrue(pc.closed(timeout=20))
        self.assertGreater(time.monotonic() - t, 1.0)


# What a network client may send, and the right each needs ((word, bit), or
# None): the commands of the menu program and the PC client, each under the
# right of its kind where no other is given.
NET_RIGHTS = {
    0x10001: None, 0x10003: (1, 5), 0x10004: (2, 6), 0x10005: (2, 13), 0x10007: (1, 1), 0x10008: (1, 8),
    0x1000b: (2, 7), 0x10011: (1, 1), 0x10013: (2, 5), 0x10014: (2, 12), 0x10015: (2, 5), 0x10016: (2, 13),
    0x1001b: (1, 8), 0x10024: (1, 5), 0x10025: (1, 8), 0x10031: (1, 5), 0x10035: (1, 5), 0x10036: (1, 5),
    0x10037: (1, 5), 0x10038: (1, 5),
    0x20001: (2, 14), 0x20006: None, 0x20008: None, 0x20009: (2, 14), 0x2000a: (2, 14), 0x20017: None,
    0x20018: None, 0x2001c: None, 0x2001d: (2, 14),
    0x30001: (2, 5), 0x30002: (1, 2), 0x30003: (1, 2), 0x30006: None, 0x3000c: (1, 2), 0x30018: None,
    0x3001c: (1, 2), 0x3001d: None, 0x3001e: (1, 2), 0x30022: (1, 2), 0x30023: None, 0x30024: (1, 2),
    0x40001: (2, 3), 0x40006: (1, 6), 0x40007: (1, 7), 0x40008: (1, 7), 0x40009: (1, 7), 0x4000a: (1, 7),
    0x40016: (2, 2), 0x40018: (2, 2), 0x4001a: (2, 11), 0x4001d: (1, 5),
    0x50002: (1, 4), 0x50003: (2, 1), 0x70002: (2, 10),
    0x80001: (1, 7), 0x80002: (1, 7), 0x80003: (1, 7), 0x80004: (1, 6), 0x80006: (1, 3), 0x80010: (1, 9),
    0x90002: (2, 0), 0x9000b: (2, 4), 0x9000c: (1, 3), 0x9000d: (1, 3), 0x90016: None, 0x9001a: (2, 8),
    0x9001c: (2, 8), 0x9001d: (2, 8), 0x90021: (2, 9), 0x90022: (2, 9), 0x90023: (2, 9), 0x90029: (2, 9),
    0x9002c: (2, 8), 0x90032: None, 0x90033: None,
    0xd0001: (2, 0), 0xd0002: (2, 0), 0xd0003: (2, 0), 0xd0004: (2, 0), 0xd0005: (2, 0), 0xd0006: (2, 0),
    0xd0007: (2, 0), 0xd0009: (2, 0), 0xd000a: (2, 0), 0xd000b: (2, 0), 0xd000e: (2, 0), 0xd000f: (2, 0),
    0xd0012: None, 0xd0013: None, 0xd0015: (2, 0), 0xd001b: (2, 0), 0xd001c: (2, 0), 0xd0020: None,
    0xe0001: (1, 8),  # a layout switch: what changes the monitor needs the local display setup's right
}
MENU_ONLY = (0x10009, 0x10033, 0x10034, 0x2001b, 0x20021)
DATA_ONLY = (0x3000e, 0x30010, 0x30011, 0x30015, 0x30016, 0x30017, 0x30020, 0x30021)
# Modules' own messages that no client sends (the panel's power cut, a
# channel stopped for good, descriptors handed over, module steps and timers).
NOT_CLIENTS = (0xf0006, 0xf0001, 0x90020, 0x90012, 0x30005, 0x30008, 0x30019, 0x30025, 0x10006, 0x10021, 0x10023,
               0x10032, 0x40002, 0x40017, 0x70007, 0x9001f, 0x90030, 0xd0011, 0xd0021, 0xd0023, 0x2001e, 0x2001f,
               0xe0002)
# How the main module's and the server's own commands are asked so that
# they change nothing: (operation, body, answered). Reboot and shutdown are
# only sent where they are refused.
ASKED = {0x10005: (START, b"", True), 0x10014: (START, b"\0\0\0\0", True), 0x10015: (GET, b"", False),
         0x10016: (START, b"", True), 0x10024: (STOP, b"", False), 0x20017: (START, field8("admin"), True),
         0x20018: (START, b"", True), 0x2001c: (START, b"", True), 0x2001d: (START, b"", False),
         0xe0001: (START, struct.pack("<11I", 2, 3, 0, *[0] * 8), False)}
ACCOUNTS = (("admin", ADMIN_PW, (ALL, ALL, ALL)), ("user", USER_PW, (ALL, 0x1FFF, 0xFFF)), ("low", "low1", (0, 0, 0)))


class AllowListTest(NetCase):
    """Every command a client may send, once, from accounts with all, some
    and no rights: what the account may do reaches its module (played here,
    but for the main module and the server's own), everything else is
    refused with 0x20017 and reaches nobody."""
    PLAYED = (3, 4, 5, 7, 8, 9, 13, 14, 15)

    def setUp(self):
        super().setUp()
        self.up()

    def send(self, link, tag, allowed, userNo):
        mod = tag >> 16
        op, body, answered = ASKED.get(tag, (GET, b"", True))
        link.send(cmd(tag, op, body=body))
        if not allowed:
            self.assertEqual(link.take(tag=tag, op=REPLY)["ret"], CANNOT_USE, hex(tag))
        elif mod in self.PLAYED:
            self.assertEqual(self.m.take(to=mod, tag=tag, timeout=10)["seq"] >> 16, userNo, hex(tag))
        elif answered:
            self.assertNotEqual(link.take(tag=tag, op=REPLY, timeout=20)["ret"], CANNOT_USE, hex(tag))
        else:
            self.assertTrue(link.none(0.3, tag=tag, ret=CANNOT_USE), hex(tag))

    def test_each_command_under_its_right_and_nothing_else(self):
        admin, _ = self.pc()
        self.assertEqual(admin.ask(USER_ADD, START, user_record("low", "low1", 0, (0, 0, 0)))["ret"], 0)
        sent = set(NET_RIGHTS) | set(MENU_ONLY) | set(DATA_ONLY) | set(NOT_CLIENTS)
        for name, password, rights in ACCOUNTS:
            with self.subTest(account=name):
                link, token = self.pc(name, password)
                userNo = token >> 16
                self.m.take_all(settle=0.3)  # what the recorder sent by itself so far
                # The administrator's password reset ends every session of
                # "admin", the one that sends it too: it goes last.
                last = [RESET_ADMIN] if name == "admin" else []
                for tag, need in sorted(NET_RIGHTS.items()):
                    allowed = need is None or bool(rights[need[0]] >> need[1] & 1)
                    if tag in (0x10004, 0x1000b) and allowed:
                        continue  # a reboot or a power-off
                    if tag in last:
                        continue
                    self.send(link, tag, allowed, userNo)
                for tag in MENU_ONLY + DATA_ONLY + NOT_CLIENTS:
                    self.send(link, tag, False, userNo)
                for tag in last:
                    self.send(link, tag, True, userNo)
                # Nothing refused went anywhere.
                stray = [m for m in self.m.take_all(settle=0.5) if m["tag"] in sent]
                self.assertEqual(stray, [])
        # The menu program's link keeps what it has always been let do: its
        # own commands, and as "default" (no setting rights) the settings it
        # was never checked for; the rights it was always checked for apply.
        self.menu.send(cmd(0x2001b, STOP))
        self.assertTrue(self.menu.none(0.3, tag=0x2001b))
        for tag in (0x10034, 0x1001b, 0x3001c):
            self.menu.send(cmd(tag, GET))
            if tag >> 16 == 3:
                self.assertEqual(self.m.take(to=3, tag=tag)["seq"] >> 16, 0)
            else:
                self.assertEqual(self.menu.take(tag=tag, op=REPLY)["ret"], 0)
        for tag in (0x10007, 0x90002) + NOT_CLIENTS + DATA_ONLY:
            self.assertEqual(self.menu.ask(tag, GET)["ret"], CANNOT_USE, hex(tag))


class RealModulesTest(NetCase):
    """Every module of the recorder real (the test plays the menu program):
    what a PC account may not make the recorder's own devices do, and the
    playback module's answers reaching the client that asked."""
    PLAYED = ()
    REC_MODES = (2, 0, 0, 0, 0, 0, 0, 0)  # channel 0 records by hand

    def setUp(self):
        super().setUp()
        self.menu = menu_connect(self.root)
        self.addCleanup(self.menu.close)
        for _ in PUSH_ORDER:
            self.menu.next(30)
        wait_until("the ready beep", lambda: buzzer(self.root)["beeps"] >= 1 and buzzer(self.root)["buzzer"] == "off",
                   timeout=60)

    def devices(self):
        g = gpio(self.root)
        return (g["alarm_out0"], g["alarm_out1"], buzzer(self.root)["beeps"],
                board(self.root, "display")[1].split(" planes")[0])

    def test_module_steps_and_the_output_switch_are_refused_to_a_pc_account(self):
        pc, _ = self.pc("user", USER_PW)
        before = self.devices()
        tries = [(0x20021, 0, 0, b""),                        # the monitor's output switch
                 (0x40002, 0, 0, b""),                        # alarm output 0 for an alarm input
                 (0x40003, 0, 1, b""),                        # cover, video loss and motion alarms
                 (0x40004, 0, 1, b""),
                 (0x40005, 0, 1, b""),
                 (0x40017, 0, 0, struct.pack("<II", 5, 0)),  # five tones
                 (0xD0021, 0, 0, struct.pack("<II", 0, 0))]   # the monitor to composite
        for tag, param, channel, body in tries:
            pc.send(cmd(tag, START, param=param, channel=channel, body=body))
            self.assertEqual(pc.take(tag=tag, op=REPLY)["ret"], CANNOT_USE, hex(tag))
        # Nothing moved then, nor a moment later.
        self.assertTrue(self.menu.none(1.5, tag=0x20021))
        self.assertEqual(self.devices(), before)

    def recording(self):
        """(channel, type) of the files open in disk.log."""
        with open(self.root.path("/board/disks/sda/part1/disk.log"), "rb") as f:
            d = f.read()
        return {(c, t) for c in range(8) for t in range(5) if struct.unpack_from("<I", d, 236 + 4 * (c * 5 + t))[0]}

    def stored(self):
        with open(self.root.path("/mnt/mtd/config8.txt"), "rb") as f:
            return f.read()

    def test_power_recording_and_settings_are_safe_from_accounts_without_the_right(self):
        wait_until("channel 0 recording", lambda: (0, 0) in self.recording(), timeout=60)
        admin, _ = self.pc()
        self.assertEqual(admin.ask(USER_ADD, START, user_record("low", "low1", 0, (0, 0, 0)))["ret"], 0)
        osd = struct.pack("<8I4B", 100, 36, 0, 36, 0, 0, 0, 0, 1, 1, 0, 0)
        settings = [(0x1001b, SET, 0, b"Gate".ljust(16, b"\0") * 8),   # every channel's name
                    (0x10025, SET, 3, b"Yard".ljust(16, b"\0")),       # one channel's name
                    (0x3000c, SET, 1, osd),                            # the record overlay
                    (0x3001c, SET, 2, bytes([0, 1, 1, 2, 20, 1, 2, 0])),  # a sub-stream encoder
                    (0x30024, START, 0, b"")]                          # an encoder restart
        never = [(0xf0006, START, 0, b""),   # "panel cut the power"
                 (0x90020, START, 0, b"")]   # channel 0's recording stopped for good
        low, _ = self.pc("low", "low1")
        before = self.stored()
        self.menu.got.clear()
        for tag, op, ch, body in never + settings:
            self.assertEqual(low.ask(tag, op, body, channel=ch)["ret"], CANNOT_USE, hex(tag))
        for tag, op, ch, body in never:
            self.assertEqual(admin.ask(tag, op, body, channel=ch)["ret"], CANNOT_USE, hex(tag))
        # Nothing moved: the recorder runs, channel 0 records, no byte of
        # the settings changed.
        self.assertTrue(self.menu.none(1.0, tag=0x20014, op=STOP))
        self.assertIsNone(self.rec.p.poll())
        self.assertNotIn("panel cut the power", self.rec.text())
        self.assertIn((0, 0), self.recording())
        self.assertEqual(self.stored(), before)
        # With the right, the settings are taken.
        for tag, op, ch, body in settings:
            self.assertEqual(admin.ask(tag, op, body, channel=ch)["ret"], 0, hex(tag))
        after = self.stored()
        self.assertEqual(after[12316:12316 + 16 * 8], b"Gate".ljust(16, b"\0") * 3 + b"Yard".ljust(16, b"\0") +
                         b"Gate".ljust(16, b"\0") * 4)
        self.assertEqual(after[12604 + 16:12604 + 24][:7], bytes([0, 1, 1, 2, 20, 1, 2]))
        self.assertIsNone(self.rec.p.poll())
        self.assertIn((0, 0), self.recording())

    def test_playback_answers_reach_the_client_that_asked(self):
        pc, _ = self.pc()
        self.menu.got.clear()
        volume = pc.ask(0xD0012, GET, param=0x1234)
        self.assertEqual((volume["ret"], volume["param"], len(volume["body"])), (0, 0x1234, 4))
        # A recording that does not exist: the playback manager's refusal.
        play = bytes([0x01, 2, 0, 0]) + struct.pack("<I", 99999) + b"\0"
        self.assertEqual(pc.ask(0xD0001, START, body=play, channel=2)["ret"], 0xD0001)
        # A range with nothing recorded: the playback engine's refusal.
        empty = struct.pack("<IIIB3x", 1000, 2000, 1, 0xFF)
        self.assertEqual(pc.ask(0xD0009, START, body=empty, timeout=30)["ret"], 0xD0001)
        # The menu program, which asked nothing, hears none of the answers.
        self.assertTrue(self.menu.none(1.0, op=REPLY))


class CapacityTest(NetCase):
    def setUp(self):
        super().setUp()
        self.up()

    def test_the_79th_client_takes_the_entry_of_one_that_did_not_log_in(self):
        links = [pc_connect(self.port) for _ in range(78)]
        for l in links:
            self.addCleanup(l.close)
        self.rec.wait_for("conn_cnt=79,")  # the menu's link and the 78
        # Eight network users at most.
        self.assertEqual(links[-1].ask(LOGIN, START, login_body("admin", ADMIN_PW))["ret"], 0)
        for l in links[-8:-1]:
            self.assertEqual(l.ask(LOGIN, START, login_body("user", USER_PW))["ret"], 0)
        self.assertEqual(links[-9].ask(LOGIN, START, login_body("user", USER_PW))["ret"], 0x20005)
        # Every entry taken: a new client takes the entry of a connection
        # that has not logged in, never one of a user.
        extra = pc_connect(self.port)
        self.addCleanup(extra.close)
        self.rec.wait_for("conn[2]: connection without a login gives its entry to a new client")
        self.assertEqual(extra.ask(LOGIN, START, login_body("user", USER_PW))["ret"], 0x20005)
        self.assertNotIn("net user full\nmaxfd=", self.rec.text())  # nobody refused at the accept
        for l in links[-8:]:
            self.assertEqual(l.ask(SYS_INFO)["ret"], 0)

    def test_slow_silent_and_flooding_clients_hold_nobody_up(self):
        # Half a header, then silence.
        half = pc_connect(self.port)
        self.addCleanup(half.close)
        half.send(cmd(SYS_INFO, GET)[:11])
        # A logged-in client that asks and asks and never reads. (Its receive
        # buffer keeps its size: one shrunk after the connect drops what the
        # window let in, and loopback TCP can then stall both ways, so that
        # the flood never reaches the recorder.)
        flood, _ = self.pc()
        flood.sock.settimeout(None)
        stop = threading.Event()

        def pour():
            data = cmd(0x20018, START) * 200
            try:
                while not stop.is_set():
                    flood.sock.sendall(data)
            except OSError:
                pass

        t = threading.Thread(target=pour, daemon=True)
        t.start()
        self.addCleanup(stop.set)
        # And one that announces a body of almost 4 GiB and pours it in:
        # refused at its header, the rest thrown away as it comes.
        junk = pc_connect(self.port)
        self.addCleanup(junk.close)
        junk.sock.settimeout(None)
        junk.send(cmd(SYS_INFO, GET, cbsize=0xFFFFFFF0))

        def pour_junk():
            data = b"\xff" * 65536
            try:
                while not stop.is_set():
                    junk.sock.sendall(data)
            except OSError:
                pass

        threading.Thread(target=pour_junk, daemon=True).start()
        # Someone else is served promptly all along.
        other, _ = self.pc("user", USER_PW)
        for _ in range(20):
            t0 = time.monotonic()
            self.assertEqual(other.ask(SYS_INFO, timeout=5)["ret"], 0)
            self.assertLess(time.monotonic() - t0, 5)
        # Half a command on the menu program's link holds nobody up either;
        # its rest completes it.
        whole = cmd(SYS_INFO, GET, param=31)
        self.menu.send(whole[:9])
        self.assertEqual(other.ask(SYS_INFO, timeout=5)["ret"], 0)
        self.menu.send(whole[9:])
        self.assertEqual(self.menu.take(tag=SYS_INFO, op=REPLY)["param"], 31)
        self.rec.wait_for("does not take its replies", timeout=60)
        stop.set()
        self.assertEqual(self.menu.ask(SYS_INFO)["ret"], 0)
        self.assertEqual(other.ask(SYS_INFO)["ret"], 0)


class DescriptorTest(NetCase):
    def test_accept_failures_for_want_of_descriptors_end_nothing(self):
        self.up()
        pc, _ = self.pc()
        # The start-up over first: the files it opens are another case than
        # a listener out of descriptors.
        self.rec.wait_for("first read output type", timeout=120)
        # No descriptor left for a new client: the kernel takes the
        # connections, the recorder cannot accept them.
        restore = use_up_descriptors(self, self.rec.p.pid)
        waiting = [pc_connect(self.port) for _ in range(3)]
        for w in waiting:
            self.addCleanup(w.close)
        self.rec.wait_for("accept error")
        # Those in are served meanwhile.
        self.assertEqual(pc.ask(SYS_INFO)["ret"], 0)
        self.assertEqual(self.menu.ask(SYS_INFO)["ret"], 0)
        # With descriptors back, the waiting clients get in.
        restore()
        for w in waiting:
            self.assertEqual(w.ask(LOGIN, START, login_body("user", USER_PW), timeout=20)["ret"], 0)
        self.assertIsNone(self.rec.p.poll())


class RoutingTest(NetCase):
    PLAYED = (3, 4, 5, 9, 15)

    def setUp(self):
        super().setUp()
        self.up()

    def test_pushes_reach_the_menu_program_and_the_network_users(self):
        pc, _ = self.pc()
        # The record manager's recording notices.
        self.m.send(9, 2, 0x20014, START, channel=3)
        self.assertEqual(self.menu.take(tag=0x20014)["channel"], 3)
        self.m.send(9, 2, 0x20020, START, channel=3, body=struct.pack("<I", 0))
        p = pc.take(tag=0x20020)
        self.assertEqual((p["channel"], p["body"]), (3, struct.pack("<I", 1)))
        self.assertTrue(self.menu.none(0.3, tag=0x20020))
        # An alarm goes to the menu program and every network user, and a
        # later login hears it in its state.
        self.m.send(4, 2, 0x20012, START, channel=1)
        self.assertEqual(self.menu.take(tag=0x20012)["channel"], 1)
        self.assertEqual(pc.take(tag=0x20012)["channel"], 1)
        late, _ = self.pc("user", USER_PW)
        self.assertEqual(late.take(tag=0x20012)["op"], START)
        # A command of the record manager (ready, being played) goes there
        # with the user in the sequence; the answer comes back to that user.
        pc.send(cmd(0x90016, GET, param=4))
        m = self.m.take(to=9, tag=0x90016)
        self.assertEqual(m["seq"] >> 16, 2)
        self.m.send(9, 2, 0x90016, REPLY, seq=m["seq"], param=4, body=b"disk")
        r = pc.take(tag=0x90016, op=REPLY)
        self.assertEqual((r["param"], r["body"]), (4, b"disk"))
        self.assertTrue(late.none(0.3, tag=0x90016))
        # A log entry names its user.
        self.assertEqual(pc.ask(CHANGE_PW, START, field8(ADMIN_PW) + field8("admin") + field8(ADMIN_PW))["ret"], 0)

        def logged():
            with open(self.root.path("/mnt/mtd/log.txt"), "rb") as f:
                data = f.read()
            for n in range(1023):
                e = data[64 + 64 * n:64 + 64 * n + 52]
                if len(e) == 52 and struct.unpack_from("<I", e, 12)[0] == 0x20008 and e[4] & 1:
                    return e[20:52].split(b"\0")[0]
            return None
        self.assertEqual(wait_until("the password change's log entry", logged, timeout=20), b"admin")

    def test_an_address_change_closes_the_network_connections_only(self):
        pc, _ = self.pc()
        sec = bytearray(pc.ask(0x10003, GET)["body"])
        self.assertEqual(len(sec), 240)
        sec[0] ^= 1  # another address
        pc.send(cmd(0x10003, SET, body=bytes(sec)))
        self.assertTrue(pc.closed(timeout=20))
        self.assertEqual(self.menu.ask(SYS_INFO)["ret"], 0)
        self.rec.wait_for("user[2] logout!!!")

    def test_a_text_with_a_line_break_is_refused_in_the_codes_each_link_knows(self):
        # A PC client knows the codes of a refused network set (0x10002) and
        # of a refused maker account (0x1001b); the menu program is told the
        # field, which its message names.
        pc, _ = self.pc()
        self.assertEqual(self.menu.ask(LOGIN, START, login_body("admin", ADMIN_PW))["ret"], 0)
        stored = pc.ask(0x10003, GET)["body"]
        self.assertEqual(len(stored), 240)
        for off, field in ((112, 0x10040), (176, 0x10041), (208, 0x10042), (48, 0x10043), (80, 0x10044)):
            bad = bytearray(stored)
            bad[off:off + 4] = b"a\nb\0"
            with self.subTest(field=hex(field)):
                self.assertEqual(pc.ask(0x10003, SET, bytes(bad))["ret"], 0x10002)
                self.assertEqual(self.menu.ask(0x10003, SET, bytes(bad))["ret"], field)
        for user, password, field in ((b"a\nb", b"pw", 0x10041), (b"ab", b"p\rw", 0x10042)):
            account = user.ljust(32, b"\0") + password.ljust(32, b"\0")
            with self.subTest(field=hex(field)):
                self.assertEqual(pc.ask(0x10035, SET, account)["ret"], 0x1001b)
                self.assertEqual(self.menu.ask(0x10035, SET, account)["ret"], field)
        # The e-mail settings (0x10031) the same way: server and receiver.
        mail = pc.ask(0x10031, GET)["body"]
        self.assertEqual(len(mail), 580)
        for off, field in ((4, 0x10045), (260, 0x10049)):
            bad = bytearray(mail)
            bad[off:off + 4] = b"a\r\nb"[:4]
            with self.subTest(field=hex(field)):
                self.assertEqual(pc.ask(0x10031, SET, bytes(bad))["ret"], 0x10002)
                self.assertEqual(self.menu.ask(0x10031, SET, bytes(bad))["ret"], field)
        # Nothing was stored; the client stays connected.
        self.assertEqual(pc.ask(0x10003, GET)["body"], stored)
        self.assertEqual(pc.ask(0x10035, GET)["body"], bytes(64))
        self.assertEqual(pc.ask(0x10031, GET)["body"], mail)


class RecordingNoticeTest(NetCase):
    REC_MODES = (2, 0, 0, 0, 0, 0, 0, 0)  # channel 0 records by hand from the start

    def test_a_recording_start_reaches_the_menu_and_the_network_users(self):
        self.up()
        # The real record manager starts channel 0: the menu program hears
        # 0x20014, a network user logging in afterwards hears its record
        # type + 1 in 0x20020 (type 0, normal: 1).
        n = self.menu.take(tag=0x20014, timeout=60)
        self.assertEqual((n["channel"], n["op"], n["cbsize"]), (0, START, 0))
        pc, _ = self.pc()
        p = pc.take(tag=0x20020)
        self.assertEqual((p["channel"], p["op"], p["body"]), (0, START, struct.pack("<I", 1)))
        self.assertTrue(pc.none(0.5, tag=0x20014))
        self.assertTrue(self.menu.none(0.5, tag=0x20020))


class NotReadyTest(NetCase):
    ENV = {"KIV_DISKS": "none"}

    def setUp(self):
        super().setUp()
        self.up()

    def test_record_manager_commands_wait_for_a_disk(self):
        # Commands that need the disks are refused; the disk commands the
        # record manager serves before its start go through (no disk: a
        # count of 0).
        pc, _ = self.pc()
        self.assertEqual(pc.ask(0x9000C, GET)["ret"], 0x90009)
        r = pc.ask(0x90016, GET)
        self.assertEqual((r["ret"], r["body"]), (0, struct.pack("<I", 0)))
        self.assertEqual(pc.ask(SYS_INFO)["ret"], 0)


class LauncherTest(RecorderCase):
    def test_the_link_keeper_stands_in_for_the_menu_program(self):
        port = free_port()
        subprocess.run([prog("kiv_cfg"), "ports", str(port), str(free_port())], env=self.root.env(), check=True,
                       capture_output=True, timeout=30)
        rec = self.start()
        launcher = self.procs[1]
        rec.wait_for("osd run...", timeout=60)
        launcher.wait_for("started link keeper")
        launcher.wait_for("link keeper: cmdTag=10010")
        launcher.wait_for("link keeper: cmdTag=3000b", count=8)
        # Anything but the menu program's path is refused.
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        path = self.root.path("/tmp/cli_test%05d" % os.getpid())
        s.bind(path)
        os.chmod(path, 0o700)
        s.connect(self.root.path("/tmp/osd_daemon"))
        s.sendall(b"/bin/sh -c reboot")
        s.close()
        launcher.wait_for('refused "/bin/sh -c reboot"')
        # The keeper ends with the recorder's link.
        rec.stop()
        launcher.wait_for("link keeper: link closed")
        launcher.wait_for("link keeper (pid")


class LauncherLoadTest(RecorderCase):
    """The launcher alone: clients that go quiet, flood it or crowd it do not
    keep the recorder's request out."""

    def _client(self, n):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        path = self.root.path("/tmp/cli_osdt%05d_%d" % (os.getpid(), n))
        s.bind(path)
        os.chmod(path, 0o700)
        s.connect(self.root.path("/tmp/osd_daemon"))
        self.addCleanup(s.close)
        return s

    def test_quiet_flooding_and_crowding_clients_hold_nobody_up(self):
        osd = Process(self.root, [prog("kiv_osd_daemon")], KIV_MENU_PROGRAM="none")
        self.procs.append(osd)
        osd.wait_for("kiv-pid : osd_daemon=")
        half = self._client(0)
        half.sendall(b"/bin/kivo")  # half a path, then silence
        silent = [self._client(1)]  # says nothing at all
        flood = self._client(2)
        stop = threading.Event()

        def pour():
            try:
                while not stop.is_set():
                    flood.sendall(b"x" * 4096)
            except OSError:
                pass

        t = threading.Thread(target=pour, daemon=True)
        t.start()
        self.addCleanup(stop.set)
        ok = self._client(3)
        ok.sendall(b"/bin/kivosd_8181")
        ok.close()
        osd.wait_for("starting nothing")
        osd.wait_for("more than 255 bytes")
        osd.wait_for('refused "/bin/kivo"')
        # A crowd of silent clients, more than it takes at once: the request
        # that comes after them still gets in.
        silent += [self._client(10 + i) for i in range(10)]
        ok = self._client(4)
        ok.sendall(b"/bin/kivosd_8181")
        ok.close()
        osd.wait_for("starting nothing", count=2)
        osd.wait_for("the oldest closed")
        # Every silent client is let go in the end.
        for s in silent:
            s.settimeout(30)
            self.assertEqual(s.recv(1), b"")
        self.assertIsNone(osd.p.poll())


if __name__ == "__main__":
    unittest.main()
