"""Running sessions and what they hold, seen from outside with real
sockets: an account deleted, its rights taken away or its password changed
takes its sessions with it (PC over TCP and UDP, phones, data connections);
data connections leave room for every login and end when they carry
nothing; a datagram forged in a UDP session's name changes no setting; a
phone asks for no channel that does not exist and goes when idle whatever
its channel; the administrator's password reset ends every session that
came with the old one; a datagram forged in a UDP session's name moves the
PTZ camera at most, and leaves its presets as they were and its special
functions off, and what its movements send carries nothing of them.
Machines are played by loopback addresses (127.x.y.z)."""

import socket
import struct
import time
import unittest

from kivtest import wait_until
from mobileclient import CHANNEL_ANSWER, DVS_INFO, FORMAT, LOGIN_ANSWER, VERSION, MobileClient, channel_item
from netclient import GET, REPLY, SET, START, STOP, UdpLink, cmd, field8, login_body, pc_connect
from test_live_data import DataLink
from test_net_server import ADMIN_PW, ALL, RESET_ADMIN, NetCase, user_record
from test_ptz import Camera, settings as ptz_settings

PREVIEW_REFUSED, DATA_CONN = 0x3000f, 0x2001f
LOGIN, LOGOUT, CHANGE_PW, USER_ADD, USER_DEL, USER_MODIFY = 0x20003, 0x20004, 0x20008, 0x20009, 0x2000a, 0x20001
ONLINE, HEARTBEAT, PREVIEW_CONN, SYS_INFO, NET_PARAM, PREVIEW = 0x20018, 0x2001c, 0x2001e, 0x10001, 0x10003, 0x30006
COLOUR, ENCODE, CHN_NAMES, MOTION_SET = 0x30001, 0x30002, 0x1001b, 0x40009
USER_FULL, BAD_TOKEN, LOCKED, CANNOT_USE = 0x20005, 0x20008, 0x20019, 0x20017
PASSWD_UNMATCH = 0x20007
PTZ_PARAM, PTZ_CONTROL = 0x50002, 0x50003
PHONE_IN = [VERSION, DVS_INFO, CHANNEL_ANSWER, FORMAT]


def machine(net, i):
    """The i-th machine of a played network `net`: 127.net.y.z."""
    return "127.%d.%d.%d" % (net, i // 250, 1 + i % 250)


class Data(DataLink):
    """A data connection from `source` presenting `token`: its answer's
    status and slot (a refusal leaves the connection to be closed)."""

    def __init__(self, port, token, source, tag=PREVIEW_CONN, param=0x55):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""
        self.sock.sendall(cmd(tag, START, param=param, body=struct.pack("<I", token)))
        self._need(16, time.monotonic() + 30)
        head = self.buf[:16]
        if head[13] == 0x70:  # a data head
            self.status, self.slot = struct.unpack_from("<I", head, 8)[0], head[12] & 0x3f
        else:  # a refusal after the token: a command header
            self.status, self.slot = struct.unpack_from("<I", head, 12)[0], -1
        self.buf = self.buf[16:]

    def live(self, channel):
        """True when the next packet is a key frame of `channel`."""
        p = self.packet(15)
        return (p.type, p.channel) == (1, channel)

    def heartbeat(self):
        self.sock.sendall(cmd(HEARTBEAT, START))


class SessionCase(NetCase):
    PLAYED = (4, 5, 15)  # the network data module is the recorder's: frames flow
    ADMIN = True  # an administrator's TCP session from the start (self.admin)

    def setUp(self):
        super().setUp()
        self.up()
        self.rec.wait_for("nettrans registe to fd_enc_req succ", timeout=30)
        if self.ADMIN:
            self.admin, _ = self.pc()

    def add(self, name, password, rights):
        self.assertEqual(self.admin.ask(USER_ADD, START, user_record(name, password, 0, rights))["ret"], 0)

    def tcp(self, name, password, source):
        """A PC login over TCP from `source`: (link, token)."""
        c = pc_connect(self.port, source=source)
        self.addCleanup(c.close)
        r = c.ask(LOGIN, START, login_body(name, password), timeout=30)
        self.assertEqual(r["ret"], 0)
        return c, struct.unpack("<I", r["body"])[0]

    def udp(self, name, password, source):
        u = UdpLink(self.port, source=(source, 0))
        self.addCleanup(u.close)
        r = u.ask(LOGIN, START, login_body(name, password), timeout=30)
        self.assertEqual(r["ret"], 0)
        return u, struct.unpack("<I", r["body"])[0]

    def phone(self, name, password, source, channel=0):
        v = MobileClient(self.mobile_port, source=source)
        self.addCleanup(v.close)
        self.assertEqual(v.login(name, password, channel).types, PHONE_IN)
        return v

    def data(self, token, source, tag=PREVIEW_CONN):
        d = Data(self.port, token, source, tag)
        self.addCleanup(d.close)
        return d

    def online(self):
        body = self.menu.ask(ONLINE, START)["body"]
        return sorted(body[4 + 12 * i:12 + 12 * i].rstrip(b"\0").decode() for i in range(struct.unpack_from("<I", body)[0]))


class AccountSessionsTest(SessionCase):
    """What an account loses, its running sessions lose at once."""

    def everything_of(self, name, password, net):
        """A TCP session (reading the network settings), a UDP session, a
        phone that receives its channel and a data connection that receives
        a live channel, all of account `name`, from machines of `net`."""
        pc, token = self.tcp(name, password, machine(net, 1))
        self.assertEqual(pc.ask(NET_PARAM, GET)["ret"], 0)
        u, _ = self.udp(name, password, machine(net, 2))
        self.assertEqual(u.ask(SYS_INFO)["ret"], 0)
        v = self.phone(name, password, machine(net, 3), channel=2)
        v.frames(0)
        d = self.data(token, machine(net, 1))
        self.assertEqual(d.status, 0)
        self.assertEqual(pc.ask(PREVIEW, START, channel=1)["ret"], 0)
        wait_until("the live channel on the data connection", lambda: d.live(1), timeout=30)
        return pc, u, v, d, token

    def all_gone(self, pc, u, v, d, token, source):
        self.assertTrue(pc.closed(15), "the TCP session is still there")
        self.assertTrue(v.closed(15), "the phone still receives")
        self.assertTrue(d.closed(15), "the data connection still receives")
        # The UDP session takes nothing more (not logged in: ignored) ...
        u.send(cmd(SYS_INFO, GET))
        self.assertTrue(u.none(2.0, tag=SYS_INFO), "the UDP session still answers")
        # ... and its token opens no data connection.
        self.assertEqual(self.data(token, source).status, BAD_TOKEN)

    def test_a_deleted_account_and_an_account_whose_rights_go_are_out_at_once(self):
        self.add("eve", "eve1", (ALL, ALL, 0x3fff))
        sessions = self.everything_of("eve", "eve1", 10)
        self.assertEqual(self.online(), ["admin", "eve", "eve", "eve"])
        self.assertEqual(self.admin.ask(USER_DEL, START, field8("eve"))["ret"], 0)
        self.all_gone(*sessions, machine(10, 1))
        self.assertEqual(self.online(), ["admin"])
        self.assertEqual(self.rec.text().count("its account was deleted, logged out"), 3)

        # Rights set to none: the same.
        self.add("mal", "mal1", (ALL, ALL, 0x3fff))
        sessions = self.everything_of("mal", "mal1", 11)
        self.assertEqual(self.admin.ask(USER_MODIFY, SET, user_record("mal", "", 0, (0, 0, 0)))["ret"], 0)
        self.all_gone(*sessions, machine(11, 1))
        self.assertEqual(self.online(), ["admin"])
        # Its next login has no rights.
        pc, _ = self.tcp("mal", "mal1", machine(11, 4))
        self.assertEqual(pc.ask(NET_PARAM, GET)["ret"], CANNOT_USE)

        # Rights given apply to the running session at once, which stays.
        self.assertEqual(self.admin.ask(USER_MODIFY, SET, user_record("mal", "", 0, (0, 1 << 5, 0)))["ret"], 0)
        self.assertEqual(pc.ask(NET_PARAM, GET)["ret"], 0)
        self.assertEqual(self.online(), ["admin", "mal"])

    def test_a_new_password_ends_the_sessions_that_came_with_the_old_one(self):
        self.add("eve", "eve1", (ALL, ALL, 0))
        mine, _ = self.tcp("eve", "eve1", machine(12, 1))
        other, _ = self.tcp("eve", "eve1", machine(12, 2))
        v = self.phone("eve", "eve1", machine(12, 3))
        u, _ = self.udp("eve", "eve1", machine(12, 4))
        # The user changes its own password: the session it did so from
        # stays, the others of the account go.
        self.assertEqual(mine.ask(CHANGE_PW, START, field8("eve1") + field8("eve") + field8("eve2"))["ret"], 0)
        self.assertTrue(other.closed(15))
        self.assertTrue(v.closed(15))
        u.send(cmd(SYS_INFO, GET))
        self.assertTrue(u.none(2.0, tag=SYS_INFO), "the UDP session still answers")
        self.assertEqual(mine.ask(SYS_INFO)["ret"], 0)
        self.assertEqual(self.online(), ["admin", "eve"])
        # The administrator changes it: every session of the account goes,
        # the administrator's stays.
        again, _ = self.tcp("eve", "eve2", machine(12, 5))
        self.assertEqual(self.admin.ask(CHANGE_PW, START, field8(ADMIN_PW) + field8("eve") + field8("eve3"))["ret"], 0)
        self.assertTrue(mine.closed(15))
        self.assertTrue(again.closed(15))
        self.assertEqual(self.online(), ["admin"])
        self.assertEqual(self.admin.ask(SYS_INFO)["ret"], 0)
        self.tcp("eve", "eve3", machine(12, 6))

    def test_the_admin_password_reset_ends_every_session_that_came_with_the_old_one(self):
        # Somebody else learnt the administrator's password "leak1" and is
        # logged in with it, over TCP and UDP.
        self.assertEqual(self.admin.ask(CHANGE_PW, START, field8(ADMIN_PW) + field8("admin") + field8("leak1"))["ret"],
                         0)
        thief, _ = self.tcp("admin", "leak1", machine(13, 1))
        u, token = self.udp("admin", "leak1", machine(13, 2))
        # The owner resets it from an account that holds the accounts right.
        self.add("own", "own1", (ALL, 0, 1 << 14))
        owner, _ = self.tcp("own", "own1", machine(13, 3))
        self.assertEqual(self.online(), ["admin", "admin", "admin", "own"])
        owner.send(cmd(RESET_ADMIN, START))
        self.assertTrue(thief.closed(15), "a session of the old password is still there")
        self.assertTrue(self.admin.closed(15), "a session of the old password is still there")
        # The UDP session's password change, token and all, is not taken.
        u.send(cmd(CHANGE_PW, START, param=token, body=field8("leak1") + field8("admin") + field8("leak2")))
        self.assertTrue(u.none(2.0, tag=CHANGE_PW), "the UDP session still answers")
        self.assertEqual(self.online(), ["own"])
        self.assertEqual(owner.ask(SYS_INFO)["ret"], 0)
        # The old password is refused, the default logs in.
        c = pc_connect(self.port, source=machine(13, 4))
        self.addCleanup(c.close)
        self.assertEqual(c.ask(LOGIN, START, login_body("admin", "leak1"))["ret"], PASSWD_UNMATCH)
        back, _ = self.tcp("admin", ADMIN_PW, machine(13, 5))
        # An administrator's session that resets its own password ends too,
        # once the reset is carried out, and takes nothing after it: the
        # password change that follows it in the same write is not made.
        change = field8(ADMIN_PW) + field8("admin") + field8("leak3")
        back.send(cmd(RESET_ADMIN, START) + cmd(CHANGE_PW, START, body=change))
        self.assertTrue(back.closed(15), "the session that reset the password is still there")
        self.assertEqual(self.online(), ["own"])
        self.tcp("admin", ADMIN_PW, machine(13, 6))


class DataConnectionTableTest(SessionCase):
    """Data connections, however many one account opens, leave an entry for
    every login, and another account's data connection takes an entry from
    the account that holds the most."""

    def test_an_account_that_opens_every_data_connection_it_can_keeps_no_login_out(self):
        self.add("low", "low1", (0, 0, 0))
        self.admin.close()
        wait_until("the admin's logout", lambda: self.online() == [])
        # Four logins of an account without rights from one address, and as
        # many data connections with their tokens as it can open from there.
        x = machine(13, 1)
        sessions = [self.tcp("low", "low1", x) for _ in range(4)]
        datas, refused = [], None
        for _, token in sessions:
            while True:
                d = self.data(token, x)
                if d.status != 0:
                    refused = d
                    break
                datas.append(d)
            if len(datas) % 20:
                break
        self.assertEqual(refused.status, USER_FULL)
        self.assertTrue(refused.closed())
        print("one account without rights held 4 logins and %d data connections" % len(datas))
        # Kept alive.
        for pc, _ in sessions:
            self.assertEqual(pc.ask(HEARTBEAT, START)["ret"], 0)
        for d in datas:
            d.heartbeat()
        # The administrator logs in from new addresses over TCP, UDP and the
        # phone.
        took = []
        t0 = time.monotonic()
        pc, token = self.tcp("admin", ADMIN_PW, machine(14, 1))
        took.append(time.monotonic() - t0)
        t0 = time.monotonic()
        self.udp("admin", ADMIN_PW, machine(14, 2))
        took.append(time.monotonic() - t0)
        t0 = time.monotonic()
        self.phone("admin", ADMIN_PW, machine(14, 3))
        took.append(time.monotonic() - t0)
        print("the admin's TCP, UDP and phone logins took %s s" % ["%.2f" % t for t in took])
        self.assertEqual(self.online(), ["admin"] * 3 + ["low"] * 4)
        # Its data connection is taken too: one of the account that holds
        # the most entries gives its own up.
        d = self.data(token, machine(14, 1))
        self.assertEqual(d.status, 0)
        wait_until("a data connection of low closed", lambda: sum(1 for x in datas if x.closed(0.05)) == 1,
                   timeout=30)
        self.assertEqual(pc.ask(PREVIEW, START, channel=3)["ret"], 0)
        wait_until("the live channel", lambda: d.live(3), timeout=30)
        # The account that holds the most takes none back.
        self.assertEqual(self.data(sessions[0][1], x).status, USER_FULL)


class IdleDataConnectionTest(SessionCase):
    """A data connection that carries nothing for the minute a session
    lives without its heartbeat ends; one that carries frames or heartbeats
    stays."""
    SCALE = 4  # the minute passes in 15 s
    ADMIN = False

    def test_a_data_connection_that_carries_nothing_ends(self):
        pc, token = self.tcp("admin", ADMIN_PW, machine(15, 1))
        # Two data connections for a download or a playback (nothing asked
        # on them yet), and the live view's.
        quiet = self.data(token, machine(15, 1), DATA_CONN)
        beating = self.data(token, machine(15, 1), DATA_CONN)
        live = self.data(token, machine(15, 1))
        self.assertEqual(pc.ask(PREVIEW, START, channel=4)["ret"], 0)
        t0 = time.monotonic()
        out = "user[2] data connection %d carried nothing for 60 s: closed" % quiet.slot
        while out not in self.rec.text():
            self.assertLess(time.monotonic() - t0, 90, "the quiet data connection is still there")
            pc.ask(HEARTBEAT, START)
            beating.heartbeat()
            deadline = time.monotonic() + 1
            while time.monotonic() < deadline:
                live.packet()
        print("a data connection that carried nothing ended %.1f s (x%d) after it was opened"
              % (time.monotonic() - t0, self.SCALE))
        self.assertTrue(quiet.closed())
        self.assertFalse(beating.closed(0.5))
        self.assertEqual(live.packet().channel, 4)
        self.assertEqual(pc.ask(SYS_INFO)["ret"], 0)


class ForgedUdpSettingsTest(SessionCase):
    """A datagram forged with a UDP session's address and port, without the
    session's token, changes no setting: encoding, channel names, colour,
    motion settings. Queries need no token."""

    def settings(self):
        """Channel 1's main stream, the channel names and channel 1's colour
        as a TCP client reads them."""
        return [self.admin.ask(tag, GET, channel=0)["body"] for tag in (ENCODE, CHN_NAMES, COLOUR)]

    def test_a_forged_datagram_leaves_the_settings_as_they_were(self):
        session = UdpLink(self.port, source=(machine(16, 1), 0))
        self.addCleanup(session.close)
        r = session.ask(LOGIN, START, login_body("admin", ADMIN_PW))
        self.assertEqual(r["ret"], 0)
        token = struct.unpack("<I", r["body"])[0]
        # The client that received its login's answer reads without the
        # token and sets with it.
        before = self.settings()
        self.assertEqual(session.ask(ENCODE, GET, channel=0)["body"], before[0])
        names = bytearray(before[1])
        names[:6] = b"DOOR\0\0"
        self.assertEqual(session.ask(CHN_NAMES, SET, bytes(names), param=token)["ret"], 0)
        self.assertEqual(session.ask(CHN_NAMES, SET, bytes(names))["ret"], BAD_TOKEN)
        before = self.settings()
        self.assertEqual(before[1][:6], b"DOOR\0\0")

        # The forger binds the session's address and port and never reads.
        forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(forger.close)
        forger.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        forger.bind(session.sock.getsockname())
        slow = bytearray(before[0])
        slow[2] = 3  # 3 frames a second
        evil_names = b"EVIL".ljust(16, b"\0") * 8
        forged = [(ENCODE, bytes(slow)), (CHN_NAMES, evil_names), (COLOUR, b"\x10\x20\x30\x40"),
                  (MOTION_SET, bytes(64)), (ENCODE, bytes(slow))]
        for tag, body in forged:
            forger.sendto(cmd(tag, SET, param=0x12345678, body=body), ("127.0.0.1", self.port))
        # Each is refused (with the session's own try above, the fifth
        # without the token ends the guessing for this login).
        answers = [session.take(tag=tag, op=REPLY)["ret"] for tag, _ in forged]
        self.assertEqual(answers, [BAD_TOKEN] * 3 + [LOCKED] * 2)
        self.assertEqual(self.settings(), before)
        self.assertFalse(self.m.seen(to=4, tag=MOTION_SET))
        # Queries and live viewing stay open to the session (a live view
        # reaches the data module, which wants a data connection first).
        self.assertEqual(session.ask(SYS_INFO)["ret"], 0)
        self.assertEqual(session.ask(ENCODE, GET, channel=0)["body"], before[0])
        self.assertEqual(session.ask(PREVIEW, START, channel=1)["ret"], PREVIEW_REFUSED)


class ForgedUdpPtzTest(SessionCase):
    """A datagram forged with a UDP session's address and port, without the
    session's token, moves the PTZ camera at most: setting or clearing a
    preset, recording a pattern, switching an auxiliary output or going to a
    preset whose go-to frame is a special function's (by the channel's
    protocol) is refused and nothing reaches the camera's line, while the
    session's own commands with the token (and its movements without) do.
    A movement started without the token goes on the line as that movement
    alone, whatever the owner's special functions or scan left."""
    PLAYED = (4, 15)  # the PTZ module is the recorder's, its line the test's camera

    def setUp(self):
        super().setUp()
        self.cam = Camera(self.root)
        self.addCleanup(self.cam.close)

    def owner_and_forger(self, protocol, source):
        """Channel 0's camera set to `protocol` at address 1; the owner's UDP
        session from `source` and a forger bound to its address and port,
        who never reads: (session, token, forger)."""
        self.assertEqual(self.admin.ask(PTZ_PARAM, SET, ptz_settings(protocol=protocol, address=1), channel=0)["ret"],
                         0)
        session, token = self.udp("admin", ADMIN_PW, source)
        forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(forger.close)
        forger.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        forger.bind(session.sock.getsockname())
        return session, token, forger

    def test_a_forged_datagram_sets_no_preset_and_a_tokened_pan_still_moves_the_camera(self):
        session, token, forger = self.owner_and_forger(1, machine(18, 1))
        # Preset 9 set and cleared, a pattern recorded, auxiliary output 1
        # switched on: kind, action, value.
        forged = [(START, (3, 0, 9)), (START, (3, 1, 9)), (START, (13, 0, 0)), (START, (4, 0, 1))]
        for op, body in forged:
            forger.sendto(cmd(PTZ_CONTROL, op, param=0x12345678, body=bytes(body) + b"\0"), ("127.0.0.1", self.port))
        answers = [session.take(tag=PTZ_CONTROL, op=REPLY)["ret"] for _ in forged]
        self.assertEqual(answers, [BAD_TOKEN] * len(forged))
        self.assertTrue(self.cam.quiet(1.0), "a forged command reached the camera")
        # The session's own pan with its token is the first frame on the
        # line (whatever a forged one had sent would be before it).
        pan = bytes.fromhex("FF 01 00 02 20 00 23")
        self.assertEqual(session.ask(PTZ_CONTROL, START, bytes([1, 3, 0x20, 0]), param=token)["ret"], 0)
        self.assertEqual(self.cam.read(7), pan)
        # Stopping and going to a preset move the camera now: no token
        # needed. (The running pan is sent again until the stop comes.)
        self.assertEqual(session.ask(PTZ_CONTROL, STOP, bytes([1, 3, 0, 0]))["ret"], 0)
        frame = self.cam.read(7)
        while frame == pan:
            frame = self.cam.read(7)
        self.assertEqual(frame, bytes.fromhex("FF 01 00 00 00 00 01"))
        self.assertEqual(session.ask(PTZ_CONTROL, START, bytes([3, 2, 9, 0]))["ret"], 0)
        self.assertEqual(self.cam.read(7), bytes.fromhex("FF 01 00 07 00 09 11"))
        # With its token the session sets a preset.
        self.assertEqual(session.ask(PTZ_CONTROL, START, bytes([3, 0, 9, 0]), param=token)["ret"], 0)
        self.assertEqual(self.cam.read(7), bytes.fromhex("FF 01 00 03 00 09 0D"))


    def test_a_forged_go_to_a_special_functions_preset_reaches_no_camera(self):
        # By the channel's protocol, the presets whose go-to frame is the very
        # frame of a special function (the camera's menu, its scans), and one
        # that another protocol keeps but this one does not: that one goes
        # to the camera without the token, as every other preset does.
        reserved = [(1, [0x40, 0x60, 0x63], 0x5E), (16, [0x40, 0x60, 0x63], 0x5F),
                    (2, [0x00, 0x5E, 0x5F, 0x63], 0x60), (3, [0x82, 0x83, 0x85, 0x88, 0x8A, 0x91, 0x92], 0x63)]
        for i, (protocol, presets, free) in enumerate(reserved):
            session, token, forger = self.owner_and_forger(protocol, machine(18, 10 + i))
            for preset in presets + [free]:
                forger.sendto(cmd(PTZ_CONTROL, START, param=0x12345678, body=bytes([3, 2, preset, 0])),
                              ("127.0.0.1", self.port))
            answers = [session.take(tag=PTZ_CONTROL, op=REPLY)["ret"] for _ in presets + [free]]
            # Refused (from the fifth guess of a login on, locked), but the
            # free preset.
            self.assertEqual(answers, [BAD_TOKEN] * min(4, len(presets)) + [LOCKED] * (len(presets) - 4) + [0],
                             "protocol %d" % protocol)
            # The free go-to is the first frame on the line: a refused one would
            # be before it.
            self.assertEqual(self.cam.read(len(frame(protocol, 0x00, 0x07, 0x00, free))),
                             frame(protocol, 0x00, 0x07, 0x00, free), "protocol %d" % protocol)
            # The session's own pan with its token still reaches the camera;
            # its stop ends the pan's repeats.
            pan = frame(protocol, 0x00, 0x02, 0x20, 0x00)
            self.assertEqual(session.ask(PTZ_CONTROL, START, bytes([1, 3, 0x20, 0]), param=token)["ret"], 0)
            self.assertEqual(self.cam.read(len(pan)), pan)
            self.assertEqual(session.ask(PTZ_CONTROL, STOP, bytes([1, 3, 0, 0]), param=token)["ret"], 0)
            stop = frame(protocol, 0x00, 0x00, 0x00, 0x00)
            got = self.cam.read(len(stop))
            while got == pan:
                got = self.cam.read(len(stop))
            self.assertEqual(got, stop)
            session.close()

    # What the owner's special functions and auto-scan put in the frame, by
    # the protocol's column of the table: kind 5 action 0, kind 5 action 1,
    # kind 14 op 4.
    OWNERS = {1: ("02 FF 1E 01", "02 FF 1F 01", "90 00 00 00"), 16: ("05 7F 1E 01", "05 7F 1F 01", "20 00 00 00"),
              2: ("00 07 00 00", "00 07 00 00", "00 07 00 63"), 17: ("00 07 00 00", "00 07 00 00", "00 07 00 63"),
              3: ("00 07 00 82", "00 07 00 83", "00 07 00 88"), 18: ("00 07 00 82", "00 07 00 83", "00 07 00 88")}

    def test_forged_starts_after_the_owners_special_function_and_scan_send_that_movement_alone(self):
        # On every protocol value: the owner's special functions and auto-scan
        # with the token; in between, a forger on the owner's address starts
        # the iris opening and a pan to the left without it. Each start goes
        # on the line as that movement alone, and so do its repeats: none of
        # the special function's bytes, no scan bit.
        for i, protocol in enumerate(self.OWNERS):
            with self.subTest(protocol=protocol):
                session, token, forger = self.owner_and_forger(protocol, machine(18, 20 + i))
                size = len(frame(protocol, 0, 0, 0, 0))
                moving = None  # the running movement's frame, which the line repeats

                def owner(body, op=START):
                    nonlocal moving
                    self.assertEqual(session.ask(PTZ_CONTROL, op, bytes(body), param=token)["ret"], 0)
                    got, moving = self.next_frame(size, moving), None  # a command ends the movement
                    return got

                def forged(body):
                    nonlocal moving
                    forger.sendto(cmd(PTZ_CONTROL, START, param=0x12345678, body=bytes(body)), ("127.0.0.1", self.port))
                    self.assertEqual(session.take(tag=PTZ_CONTROL, op=REPLY)["ret"], 0)  # a movement: no token needed
                    moving = self.next_frame(size, moving)
                    return moving

                special_0, special_1, scan = (frame(protocol, *bytes.fromhex(b)) for b in self.OWNERS[protocol])
                iris = frame(protocol, 0x02 if protocol < 16 else 0x04, 0, 0, 0)
                left = frame(protocol, 0x00, 0x04, 0x20, 0x00)
                self.assertEqual(owner([5, 0, 0, 0]), special_0)
                self.assertEqual(forged([2, 1, 0, 0]), iris)
                # Its repeat, some 1.8 s later, is the same movement.
                self.assertEqual(self.cam.read(size, timeout=15), iris)
                self.assertEqual(owner([5, 1, 0, 0]), special_1)
                self.assertEqual(forged([2, 1, 0, 0]), iris)
                self.assertEqual(owner([14, 0, 0, 0]), scan)
                self.assertEqual(forged([1, 2, 0x20, 0]), left)
                self.assertEqual(owner([1, 2, 0, 0], op=STOP), frame(protocol, 0, 0, 0, 0))
                session.close()

    def next_frame(self, size, repeated):
        """The next frame on the line but the repeats of `repeated`."""
        got = self.cam.read(size, timeout=15)
        while got == repeated:
            got = self.cam.read(size, timeout=15)
        return got


def frame(protocol, *cmd_bytes, address=1):
    """The frame of the four command bytes for a camera of `protocol`
    (1-3 Pelco-D, 16-18 Pelco-P) at `address`."""
    if protocol < 16:
        body = bytes([address, *cmd_bytes])
        return b"\xff" + body + bytes([sum(body) & 0xff])
    head = bytes([0xA0, address, *cmd_bytes, 0xAF])
    check = 0
    for b in head:
        check ^= b
    return head + bytes([check])


class PhoneChannelTest(SessionCase):
    """A phone login for a channel that does not exist is refused as a
    channel request for one is; a phone that reads and sends nothing goes
    whatever its channel."""
    SCALE = 4  # the minute passes in 15 s
    ADMIN = False

    def test_a_login_for_channel_200_is_refused_and_a_phone_on_no_channel_goes(self):
        for channel in (8, 200):
            v = MobileClient(self.mobile_port, source=machine(17, channel))
            self.addCleanup(v.close)
            a = v.login("admin", ADMIN_PW, channel)
            self.assertEqual(a.types, [VERSION, LOGIN_ANSWER])
            self.assertEqual(struct.unpack_from("<H", a.value(LOGIN_ANSWER))[0], 9)
            self.assertTrue(v.closed())
        self.assertEqual(self.online(), [])
        # A phone switches to a channel that does not exist: nothing is sent
        # to it any more, and it sends nothing.
        v = self.phone("admin", ADMIN_PW, machine(17, 1), channel=5)
        v.send_items(channel_item(5, 9))
        a = v.answer(CHANNEL_ANSWER)
        self.assertEqual(a.value(CHANNEL_ANSWER)[:3], b"\x09\x00\x09")
        t0 = time.monotonic()
        self.rec.wait_for("mobile user[2]: neither reads nor sends for 60 s, logged out", timeout=90)
        self.assertTrue(v.closed())
        print("a phone on no channel was logged out %.1f s (x%d) after it was sent nothing more"
              % (time.monotonic() - t0, self.SCALE))
        self.assertEqual(self.online(), [])


if __name__ == "__main__":
    unittest.main()
