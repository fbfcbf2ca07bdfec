"""What outside clients can do to the running recorder through its network
server: numbers that would overflow, the shared timer table, the login lock
from many addresses, UDP senders that never log in, one account holding
every network user, datagrams forged in a UDP session's name. Many machines are
played by the loopback range: every 127.x.y.z address is this machine's, so
a client binds a source address of its own."""

import os
import re
import select
import selectors
import socket
import statistics
import struct
import threading
import time
import unittest

from connflood import Flood
from kivtest import board, wait_until
from mobileclient import (CHANNEL_ANSWER, CONTROL_ANSWER, DVS_INFO, FORMAT, LOGIN_ANSWER, VERSION, MobileClient,
                          control_item, login_item, message, version_item)
from netclient import GET, REPLY, SET, START, STOP, Link, UdpLink, cmd, field8, login_body, pc_connect
from test_live_data import DOWNLOAD, DataLink, OneRecordingStart
from test_net_server import ADMIN_PW, ALL, USER_PW, NetCase, user_record
from test_ptz import settings as ptz_settings

LOGIN, USER_ADD, SYS_INFO, HEARTBEAT, PTZ_PARAM = 0x20003, 0x20009, 0x10001, 0x2001c, 0x50002
LOGOUT, USER_LIST, USER_MODIFY, USER_DEL, ONLINE, RESET_ADMIN = 0x20004, 0x20006, 0x20001, 0x2000a, 0x20018, 0x2001d
NET_PARAM, PREVIEW, PREVIEW_CONN, DATA_CONN_NOTICE = 0x10003, 0x30006, 0x2001e, 0x30005
CHANGE_PW, DATA_CONN = 0x20008, 0x2001f
USER_FULL, NO_SUCH_USER, BAD_TOKEN = 0x20005, 0x20003, 0x20008
PLAYBACK_PLAY, PLAYBACK_VOLUME, PLAYBACK_MUTE = 0xD0001, 0xD0012, 0xD0013
PLAYBACK_STEP_FORWARD = 0xD001B
NO_MODULE, PLAY_REFUSED = 0x10001, 0xD0001
WRONG, LOCKED, CANNOT_USE = 0x20007, 0x20019, 0x20017
PHONE_IN = [VERSION, DVS_INFO, CHANNEL_ANSWER, FORMAT]  # a phone's accepted login
MULTIWIN_CMD = 0xE0001
WM_MODE_SWITCH, WM_SWITCH_WIN, WM_SWAP, WM_PLAYBACK, WM_SET_SCREEN, WM_LIVE_MAP = 1, 2, 3, 4, 8, 10
WM_DEC_STOP, WM_OUTPUT_AUTO_DETECT = 22, 100
PANEL_ALARM_LED = 0xF000A
TIMERS_FULL = "timer is reach MAX_SYS_TIMERS"
MUTED = " 6audio AOUT_TYPE_MUTE "  # the audio thread took a mute
MUTE_TAKEN = "audio mute------"  # the playback module took a mute


def address(i):
    """The i-th played machine (0 is 127.0.1.0): one of the loopback range."""
    return "127.0.%d.%d" % (1 + i // 256, i % 256)


def machine(net, i):
    """The i-th machine of a played network `net` (1-254): 127.net.y.z."""
    return "127.%d.%d.%d" % (net, i // 250, 1 + i % 250)


def wm(command, *params):
    return struct.pack("<11I", command, *(list(params) + [0] * (10 - len(params))))


def fail_once(port, source, name="admin", password="wrong"):
    """One login from `source` on a connection of its own; the answer's code."""
    c = pc_connect(port, source=source)
    try:
        return c.ask(LOGIN, START, login_body(name, password))["ret"]
    finally:
        c.close()


LIVE = re.compile(r"live ch(\d) on x=(\d+) y=(\d+) w=(\d+) h=(\d+)")


class RectangleTest(NetCase):
    """MULTIWIN_CMD from network clients: layout, page and screen rectangle
    only with the local display setup's right (the menu program is told of
    a layout and follows it), a rectangle that holds no live window from
    nobody, and numbers that would overflow break nothing."""
    LAID_OUT = "wm_switch_win, type = %d, page = %d"

    def display(self):
        """The display drivers' applies so far, and {capture channel: (x, y,
        w, h)} of the shown live windows."""
        rc, out = board(self.root, "display")
        self.assertEqual(rc, 0, out)
        return int(re.search(r"applies=(\d+)", out)[1]), {int(m[0]): tuple(map(int, m[1:])) for m in LIVE.findall(out)}

    def live_windows(self):
        return self.display()[1]

    def laid_out(self, link, split, page, body=None):
        """Sends a layout switch (or `body`), then waits until the module has
        laid the layout out and applied it: everything sent before it has
        been taken."""
        n = self.rec.text().count(self.LAID_OUT % (split, page))
        applies = self.display()[0]
        link.send(cmd(MULTIWIN_CMD, START, body=body or wm(WM_SWITCH_WIN, split, page)))
        self.rec.wait_for(self.LAID_OUT % (split, page), count=n + 1, timeout=30)

        def applied():
            now, windows = self.display()
            return now > applies and windows
        return wait_until("the layout applied", applied, timeout=30)

    def test_the_monitor_under_each_accounts_rights(self):
        self.up()
        admin, _ = self.pc()
        for name, rights in (("low", (0, 0, 0)), ("disp", (0, 1 << 8, 0))):
            self.assertEqual(admin.ask(USER_ADD, START, user_record(name, name + "1", 0, rights))["ret"], 0)
        low, _ = self.pc("low", "low1")
        disp, _ = self.pc("disp", "disp1")
        full = wait_until("the live windows", lambda: len(self.live_windows()) == 8 and self.live_windows())
        self.assertEqual(set(full.values()), {((c % 3) * 342, (c // 3) * 256, 340, 256) for c in range(8)})

        # An account without rights: layout, page and swap, the screen
        # rectangle, the mode switch, the menu's window map and the playback
        # engine's own commands are refused and reach no module, as is a body
        # of another size; the monitor keeps its eight windows.
        taken = ("wm_command = ",)
        seen = [self.rec.text().count(t) for t in taken]
        for body in (wm(WM_SWITCH_WIN, 1, 1), wm(WM_SWAP, 0, 5), wm(WM_LIVE_MAP, 1), wm(WM_SET_SCREEN, 0, 0, 1, 1),
                     wm(WM_SET_SCREEN, 0, 0, 1024, 768), wm(WM_MODE_SWITCH, 0, 3, 0, 0, 1024, 768),
                     wm(WM_PLAYBACK, 1, 0), wm(WM_DEC_STOP, 0, 1), wm(WM_OUTPUT_AUTO_DETECT, 0, 0),
                     wm(WM_SWITCH_WIN, 1, 1)[:43], wm(WM_SWITCH_WIN, 1, 1) + b"\0"):
            self.assertEqual(low.ask(MULTIWIN_CMD, START, body)["ret"], CANNOT_USE, body[:4])
        self.assertEqual(self.laid_out(disp, 3, 0), full)
        self.assertEqual([self.rec.text().count(t) for t in taken], [s + 1 for s in seen])
        # With the right its layout and page changes are taken; the menu
        # link hears of each.
        quad = self.laid_out(disp, 1, 1)
        self.assertEqual(sorted(quad.values()), [(2, 0, 510, 384), (2, 384, 510, 384), (514, 0, 510, 384),
                                                 (514, 384, 510, 384)])
        told = self.menu.take(tag=MULTIWIN_CMD, op=START, timeout=30)
        self.assertEqual(told["body"], wm(WM_SWITCH_WIN, 3, 0))
        told = self.menu.take(tag=MULTIWIN_CMD, op=START, timeout=30)
        self.assertEqual(told["body"], wm(WM_SWITCH_WIN, 1, 1))
        self.assertEqual(self.laid_out(disp, 3, 0), full)

        # The local display setup's right: a rectangle that holds no live
        # window, or whose numbers would overflow, is refused by the module
        # and changes nothing ...
        big = 0x7FFFFFFF
        refused = self.rec.text().count("wm_command 8 refused")
        for body in (wm(WM_SET_SCREEN, 0, 0, 1, 1), wm(WM_SET_SCREEN, 0, 0, 105, 768),
                     wm(WM_SET_SCREEN, 8, 0, big, 768), wm(WM_SET_SCREEN, 0, 8, 1024, big),
                     wm(WM_SET_SCREEN, big, big, big, big), wm(WM_SET_SCREEN, 1024, 0, 1, 1)):
            disp.send(cmd(MULTIWIN_CMD, START, body=body))
        self.rec.wait_for("wm_command 8 refused", count=refused + 6, timeout=30)
        self.assertEqual(self.laid_out(disp, 3, 0), full)
        # ... the mode switch needs the playback right besides ...
        self.assertEqual(disp.ask(MULTIWIN_CMD, START, wm(WM_MODE_SWITCH, 0, 3, 0, 0, 1024, 768))["ret"], CANNOT_USE)
        # ... and a sensible rectangle is taken: the windows are laid in it.
        small = self.laid_out(disp, 3, 0, wm(WM_SET_SCREEN, 0, 0, 800, 600))
        self.assertEqual(set(small.values()), {(2 + (c % 3) * 266, (c // 3) * 200, 264, 200) for c in range(8)})
        self.assertEqual(self.laid_out(disp, 3, 0, wm(WM_SET_SCREEN, 0, 0, 1024, 768)), full)

        # An administrator's mode switch and a page far out of range are
        # refused by the module.
        refused = [self.rec.text().count("wm_command %d refused" % c) for c in (1, 2)]
        for body in (wm(WM_MODE_SWITCH, 0, 3, 8, 0, big, 768), wm(WM_MODE_SWITCH, 0, 3, 0, 0x80000000, 1024, 768),
                     wm(WM_MODE_SWITCH, 0, 3, 0, 0, 1, 1), wm(WM_SWITCH_WIN, 3, 0x80000000)):
            admin.send(cmd(MULTIWIN_CMD, START, body=body))
        self.rec.wait_for("wm_command 1 refused", count=refused[0] + 3, timeout=30)
        self.rec.wait_for("wm_command 2 refused", count=refused[1] + 1, timeout=30)
        self.assertEqual(self.laid_out(admin, 3, 0), full)

        # The menu program's own link is not checked for rights: its layout
        # and screen changes are taken, a screen too small is not.
        self.assertEqual(len(self.laid_out(self.menu, 1, 0)), 4)
        self.assertEqual(self.laid_out(self.menu, 3, 0), full)
        refused = self.rec.text().count("wm_command 8 refused")
        self.menu.send(cmd(MULTIWIN_CMD, START, body=wm(WM_SET_SCREEN, 0, 0, 1, 1)))
        self.rec.wait_for("wm_command 8 refused", count=refused + 1, timeout=30)
        self.assertEqual(self.laid_out(self.menu, 3, 0, wm(WM_SET_SCREEN, 0, 0, 800, 600)), small)
        self.assertEqual(self.laid_out(self.menu, 3, 0, wm(WM_SET_SCREEN, 0, 0, 1024, 768)), full)
        # The recorder runs on and serves its clients.
        self.assertEqual(low.ask(SYS_INFO, GET)["ret"], 0)
        self.assertNotIn("runtime error", self.rec.text())


class TimerTableTest(NetCase):
    """Failing logins and waiting connections take nothing the modules need
    from the one table of timers."""
    PLAYED = (3, 5, 15)  # the alarm module is the real one
    SCALE = 3  # the 10 s alarm hold is 3.3 s, the 30 s login wait 10 s

    def test_failing_addresses_and_idle_connections_leave_the_modules_their_timers(self):
        self.up()
        for i in range(260):
            self.assertEqual(fail_once(self.port, address(i)), WRONG)
        idle = [pc_connect(self.port) for _ in range(60)]
        for c in idle:
            self.addCleanup(c.close)
        # An alarm input's hold still ends, and the LED goes out.
        self.m.clear()
        self.assertEqual(board(self.root, "alarm-in", "0", "close")[0], 0)
        self.m.take(to=15, tag=PANEL_ALARM_LED, op=START, timeout=20)
        self.assertEqual(board(self.root, "alarm-in", "0", "open")[0], 0)
        self.rec.wait_for("-1- ch[0] alarm in stop --", timeout=30)
        self.m.take(to=15, tag=PANEL_ALARM_LED, op=0x8, timeout=20)
        # A new connection that stays quiet is closed when its wait is over.
        quiet = pc_connect(self.port)
        self.addCleanup(quiet.close)
        self.assertTrue(quiet.closed(timeout=60))
        self.assertNotIn(TIMERS_FULL, self.rec.text())
        self.assertNotIn("no timer", self.rec.text())


class ManyAddressesLockTest(NetCase):
    """The lock holds however many machines guess."""
    SCALE = 6  # five minutes are 50 s

    def test_six_wrong_passwords_from_each_of_300_addresses_lock_the_account(self):
        self.up()
        t0 = time.monotonic()
        # Each guess on a connection of its own: the address is what counts.
        answers = [[fail_once(self.port, address(i), password="g%03d%d" % (i, k)) for k in range(6)]
                   for i in range(300)]
        # Each machine is locked at its fifth guess at the latest: no machine
        # is answered "wrong password" after it.
        for i, a in enumerate(answers):
            self.assertTrue(all(r in (WRONG, LOCKED) for r in a), (i, a))
            self.assertEqual(a[4:], [LOCKED, LOCKED], (i, a))
        # The guesses the account took (answered "wrong", not "locked"): four
        # per machine the table holds apart (256), four for all the others
        # together.
        self.assertEqual(sum(a.count(WRONG) for a in answers), 4 * 256 + 4)
        # The right password is refused from a failing machine while the lock
        # lasts, whether the table holds it apart or not ...
        for i in (0, 255, 256, 299):
            self.assertEqual(fail_once(self.port, address(i), password=ADMIN_PW), LOCKED, i)
        self.assertLess(time.monotonic() - t0, 50, "the machine was too slow to see the lock before its end")
        # ... while the menu program (the front panel's way in) is never
        # locked by the network.
        r = self.menu.ask(LOGIN, START, login_body("admin", ADMIN_PW))
        self.assertEqual((r["ret"], r["body"]), (0, struct.pack("<III", ALL, ALL, ALL)))
        # Once the lock's time is over the owner gets in from a machine that failed.
        self.rec.wait_for("account[0] UnmatchTimeout", timeout=120)
        wait_until("the lock's end", lambda: fail_once(self.port, address(299), password=ADMIN_PW) == 0, timeout=90)


class UdpFloodTest(NetCase):
    """UDP senders (whose address may be forged) that never log in keep no
    client out."""

    def test_a_login_gets_in_after_80_datagrams_from_new_ports(self):
        self.up()
        socks = []
        for _ in range(80):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.sendto(bytes(20), ("127.0.0.1", self.port))
            socks.append(s)
        self.addCleanup(lambda: [s.close() for s in socks])
        # The last of them found every entry taken.
        wait_until("the 80th datagram", lambda: any(
            line in self.rec.text() for line in ("gives its entry to a new client", "net user full")), timeout=30)
        # An admin logs in over TCP, and over UDP, at once.
        pc, _ = self.pc()
        self.assertEqual(pc.ask(HEARTBEAT, START)["ret"], 0)
        u = UdpLink(self.port)
        self.addCleanup(u.close)
        u.send(cmd(LOGIN, START, body=login_body("admin", ADMIN_PW)))
        r = u.next()
        self.assertEqual((r["tag"], r["ret"], r["cbsize"]), (LOGIN, 0, 4))
        # The flood goes on: the logged-in users keep their entries.
        for s in socks:
            s.sendto(bytes(20), ("127.0.0.1", self.port))
        self.assertEqual(pc.ask(HEARTBEAT, START)["ret"], 0)
        u.send(cmd(HEARTBEAT, START))
        self.assertEqual(u.next()["ret"], 0)


class IdleFlood:
    """`n` TCP connections to the PC port that never log in, each from a
    machine of its own (network 127.1/16): every other one sends half a
    header, the rest nothing; every connection the recorder ends is opened
    again at once, so that `n` are always held or on their way. `opening`
    are opened at a time (a burst beyond the kernel's accept queue would
    leave some half open for seconds)."""

    def __init__(self, port, n, opening=8):
        self.port, self.n, self.opening_max = port, n, opening
        self.sel = selectors.DefaultSelector()
        self.opened = 0
        self.ended = 0  # connections the recorder closed
        self.waiting = list(range(n))  # to be opened
        self.opening = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, i):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.bind((machine(1, i), 0))
        s.connect_ex(("127.0.0.1", self.port))
        self.sel.register(s, selectors.EVENT_WRITE, i)
        self.opening += 1
        self.opened += 1

    def _ended(self, s, i):
        self.sel.unregister(s)
        s.close()
        self.ended += 1
        self.waiting.append(i)

    def _run(self):
        while not self.stopping.is_set():
            while self.waiting and self.opening < self.opening_max:
                self._open(self.waiting.pop(0))
            for key, events in self.sel.select(0.1):
                s, i = key.fileobj, key.data
                if events & selectors.EVENT_WRITE:
                    self.opening -= 1
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                        self._ended(s, i)
                        continue
                    if i % 2:
                        try:
                            s.send(cmd(LOGIN, START, body=login_body("admin", "x"))[:10])
                        except OSError:
                            pass
                    self.sel.modify(s, selectors.EVENT_READ, i)
                    continue
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self._ended(s, i)

    def stop(self):
        if self.stopping.is_set():
            return
        self.stopping.set()
        self.thread.join(10)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()


class IdleConnectionsTest(NetCase):
    """Connections that never log in keep nobody out: with every entry
    taken, the one that has waited longest gives way to a new client."""

    def admin_login(self, source):
        """An admin login from a new machine: (answer code, or None when the
        connection was closed first; seconds from the connect to the end)."""
        t0 = time.monotonic()
        c = pc_connect(self.port, timeout=30, source=source)
        self.addCleanup(c.close)
        try:
            ret = c.ask(LOGIN, START, login_body("admin", ADMIN_PW), timeout=30)["ret"]
            if ret == 0:
                self.assertEqual(c.ask(HEARTBEAT, START)["ret"], 0)
        except EOFError:
            ret = None
        took = time.monotonic() - t0
        c.close()
        return ret, took

    def test_80_and_1000_connections_that_never_log_in_keep_no_login_out(self):
        self.up()
        # A user logged in before the flood keeps its entry throughout.
        early, _ = self.pc()
        full = ("without a login gives its entry to a new client", "net user full")
        tries = []
        for k, n in enumerate((80, 1000)):
            flood = IdleFlood(self.port, n, opening=8 if n < 100 else 64)
            self.addCleanup(flood.stop)
            before = sum(self.rec.text().count(line) for line in full)

            def table_full():
                # (The early user's heartbeat meanwhile.) All of them opened,
                # the table full, and as many closed by the recorder as the
                # flood holds.
                self.assertEqual(early.ask(HEARTBEAT, START)["ret"], 0)
                return (flood.opened >= n and flood.ended >= n and
                        sum(self.rec.text().count(line) for line in full) > before)

            wait_until("the flood to fill the table", table_full, timeout=120, step=1)
            for j in range(3):
                ret, took = self.admin_login(machine(2, 10 * k + j))
                tries.append((n, ret, round(took, 2)))
            for _, ret, took in tries:
                self.assertEqual(ret, 0, tries)
                self.assertLess(took, 5, tries)
            # A handheld viewer takes an entry of the same table.
            v = MobileClient(self.mobile_port)
            self.addCleanup(v.close)
            self.assertEqual(v.login("admin", ADMIN_PW).types, [VERSION, DVS_INFO, CHANNEL_ANSWER, FORMAT])
            v.close()
            self.assertEqual(early.ask(HEARTBEAT, START)["ret"], 0)
            flood.stop()
            print("%d connections: the recorder ended %d of them" % (n, flood.ended))
        print("admin logins under the flood (connections, answer, seconds):", tries)


class ForgedUdpFailuresTest(NetCase):
    """Wrong passwords in UDP datagrams (whose sender address nobody
    confirmed) lock no login that completed a TCP handshake."""

    def server_queue(self):
        """Bytes waiting in the recorder's UDP server socket on its PC port
        (the one bound to no peer), from the kernel's table."""
        with open("/proc/net/udp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[1].split(":")[1], 16) == self.port and fields[2] == "00000000:0000":
                    return int(fields[4].split(":")[1], 16)
        return 0

    def test_1500_forged_udp_failures_keep_no_tcp_or_viewer_login_out(self):
        self.up()
        wrong = cmd(LOGIN, START, body=login_body("admin", "wrong"))
        taken = set()
        socks = {}  # sender -> its socket, kept until the recorder answered it
        sel = selectors.DefaultSelector()
        self.addCleanup(sel.close)
        self.addCleanup(lambda: [u.close() for u in socks.values()])

        def took():
            """How many senders the recorder has taken so far: it answers
            each one's datagram (wrong password, or locked) as it takes it;
            the sender's socket is closed then."""
            for key, _ in sel.select(0):
                i = key.data
                try:
                    key.fileobj.recv(65536)
                except OSError:
                    continue
                taken.add(i)
                sel.unregister(key.fileobj)
                socks.pop(i).close()
            return len(taken)

        # 1,500 senders, each from a loopback address of its own, each one
        # datagram; a hundred at a time, so that the recorder's socket has
        # room for them.
        for first in range(0, 1500, 100):
            batch = range(first, first + 100)
            missing = list(batch)
            for attempt in range(10):
                for i in missing:
                    if i not in socks:
                        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                        u.bind((machine(3, i), 0))
                        u.setblocking(False)
                        socks[i] = u
                        sel.register(u, selectors.EVENT_READ, i)
                    socks[i].sendto(wrong, ("127.0.0.1", self.port))
                # Followed as the recorder takes them. On a busy machine a
                # datagram can be lost: to a full socket buffer, or in the
                # socket of a new UDP connection that it reached between
                # that socket's bind and connect and that was closed before
                # reading it. Once the server socket is empty and the
                # recorder took nothing more in two looks, what it has not
                # taken is sent again (a late one taken twice does no harm).
                count, still, since = took(), 0, time.monotonic()
                while True:
                    missing = [i for i in batch if i not in taken]
                    if not missing:
                        break
                    now = took()
                    if now != count:
                        count, still, since = now, 0, time.monotonic()
                    elif self.server_queue() == 0:
                        still += 1
                        if still >= 2:
                            break
                    else:
                        still = 0
                        self.assertLess(time.monotonic() - since, 60,
                                        "the recorder read no datagram waiting for it for 60 s")
                    time.sleep(0.2)
                if not missing:
                    break
                print("%d datagrams of the batch from %d lost, sent again" % (len(missing), first))
            self.assertEqual(missing, [], "the recorder took none of them in 10 sendings")
        # The UDP senders it cannot hold apart are locked: a UDP login from
        # a new address too, the right password included ...
        u = UdpLink(self.port)
        self.addCleanup(u.close)
        u.send(cmd(LOGIN, START, body=login_body("admin", ADMIN_PW)))
        self.assertEqual(u.next()["ret"], LOCKED)
        # ... but a TCP login from a new address gets in at once, as does a
        # handheld viewer, and the menu program.
        t0 = time.monotonic()
        pc = pc_connect(self.port, source=machine(4, 1))
        self.addCleanup(pc.close)
        self.assertEqual(pc.ask(LOGIN, START, login_body("admin", ADMIN_PW))["ret"], 0)
        print("admin TCP login after 1,500 forged UDP failures: %.2f s" % (time.monotonic() - t0))
        v = MobileClient(self.mobile_port)
        self.addCleanup(v.close)
        self.assertEqual(v.login("admin", ADMIN_PW).types, [VERSION, DVS_INFO, CHANNEL_ANSWER, FORMAT])
        self.assertEqual(self.menu.ask(LOGIN, START, login_body("admin", ADMIN_PW))["ret"], 0)
        # TCP failures still count as before: five from one address lock it.
        answers = [fail_once(self.port, machine(4, 2)) for _ in range(5)]
        self.assertEqual(answers, [WRONG] * 4 + [LOCKED])
        self.assertEqual(fail_once(self.port, machine(4, 2), password=ADMIN_PW), LOCKED)


class ModuleFloodTest(NetCase):
    """Commands that need no right, poured in by one login of an account or
    by all its logins at once, slow those logins alone: every module keeps
    its place at the router and answers everybody else promptly."""

    def admin_served(self, admin, took=None, timeout=20):
        """The main module and the playback module answer the admin, each
        request within `timeout` s; the seconds each took go to `took`."""
        # A play request without a recording: refused by the playback
        # module itself, not by the router.
        for name, tag, op, body, want in (("heartbeat", HEARTBEAT, START, b"", 0), ("sys info", SYS_INFO, GET, b"", 0),
                                          ("play", PLAYBACK_PLAY, START, b"\0" * 4, PLAY_REFUSED),
                                          ("volume", PLAYBACK_VOLUME, GET, b"", 0)):
            t0 = time.monotonic()
            self.assertEqual(admin.ask(tag, op, body=body, timeout=timeout)["ret"], want, name)
            if took is not None:
                took.append((round(time.monotonic() - t0, 2), name))

    def flood(self, admin, bursts, volume, timeout=20):
        """Each link of `bursts` ({link: [command]}) pours its commands in at
        once and reads what comes back, while the admin is served all along
        (each request within `timeout` s), until every burst is sent and
        `volume` volume answers came in all."""
        answers = []
        volume_answers = [0]
        lock = threading.Lock()
        over = threading.Event()

        def pour(link, burst):
            # On a socket object of its own: the reader sets its time-outs.
            with link.sock.dup() as out:
                out.settimeout(300)
                out.sendall(burst)

        def drain(link):
            # A flooding client reads what comes back, so that nothing but
            # its own flood holds it up.
            while not over.is_set():
                try:
                    a = link.next(timeout=0.5)
                except AssertionError:
                    continue
                except (EOFError, OSError):
                    return
                with lock:
                    answers.append(a)
                    volume_answers[0] += a["tag"] == PLAYBACK_VOLUME

        pourers = [threading.Thread(target=pour, args=(link, b"".join(burst)), daemon=True)
                   for link, burst in bursts.items()]
        drains = [threading.Thread(target=drain, args=(link,), daemon=True) for link in bursts]
        for t in drains:
            t.start()
        t0 = time.monotonic()
        for t in pourers:
            t.start()
        # Served all along, while the recorder works through the floods (their
        # volume commands are answered), and after.
        waits = []
        while any(t.is_alive() for t in pourers) or volume_answers[0] < volume:
            self.admin_served(admin, waits, timeout)
            self.assertLess(time.monotonic() - t0, 240, "the floods were not taken in 4 minutes")
        print("%d logins: %d commands taken in %.1f s; %d requests of the admin meanwhile, the slowest %s" %
              (len(bursts), sum(map(len, bursts.values())), time.monotonic() - t0, len(waits), sorted(waits)[-5:]))
        over.set()
        for t in drains:
            t.join()
        self.admin_served(admin)
        text = self.rec.text()
        self.assertNotIn("takes no messages, closed", text)
        self.assertFalse([a for a in answers if a["ret"] == NO_MODULE])
        self.assertIn("commands wait for the modules", text)

    def test_floods_of_volume_and_mute_commands_leave_every_module_answering(self):
        self.up()
        admin, _ = self.pc()
        self.assertEqual(admin.ask(USER_ADD, START, user_record("low", "low1", 0, (0, 0, 0)))["ret"], 0)
        low, _ = self.pc("low", "low1")
        self.admin_served(admin)
        # One login: 10,000 volume settings, and every 64th a mute or its end
        # (which the playback module passes to its audio thread); a heartbeat
        # now and then keeps the flooding user logged in.
        n = 10000
        burst = []
        for k in range(n):
            burst.append(cmd(PLAYBACK_MUTE, START if k % 128 == 63 else STOP) if k % 64 == 63 else
                         cmd(PLAYBACK_VOLUME, SET, body=struct.pack("<I", k % 16)))
            if k % 500 == 499:
                burst.append(cmd(HEARTBEAT, START))
        self.flood(admin, {low: burst}, n - n // 64)

        # Every network user the admin leaves free, seven logins of the
        # account, at once: mutes and their ends in turn, a volume setting
        # after each.
        lows = [low] + [self.pc("low", "low1")[0] for _ in range(6)]
        n = 96
        burst = [c for k in range(n) for c in (cmd(PLAYBACK_MUTE, START if k % 2 == 0 else STOP),
                                               cmd(PLAYBACK_VOLUME, SET, body=struct.pack("<I", k % 16)))]
        # The admin's requests come back within 10 s all along (they take
        # hundredths of a second; when the audio thread took one mute per
        # output block, some waited 13 s up to more than a minute) ...
        self.flood(admin, {x: burst for x in lows}, n * len(lows), timeout=10)

        # ... and every mute that reached the playback module (those that
        # came faster than their turn gave way to each login's latest), in
        # both floods, reached the audio thread (each said on the console,
        # printed or counted among the lines it left out); each login's last,
        # an end of the mute, is what holds: the output carries playback.
        def settled():
            text = self.rec.text()
            return (self.rec.said(MUTE_TAKEN, text) == self.rec.said(MUTED, text) and
                    "route=playback" in board(self.root, "audio")[1])
        wait_until("the mutes taken by the audio thread", settled, timeout=60)
        print("%d mutes in all reached the audio thread; the second flood sent %d" % (
            self.rec.said(MUTED), n // 2 * len(lows)))



# ---- one address's flood, a reset held connection, commands without an answer --------------------

RESET = struct.pack("ii", 1, 0)  # SO_LINGER on, 0 s: close() resets the connection


def connect_from(source, port, timeout=60):
    """A TCP connection from `source`; a connect the flood leaves waiting in
    the kernel's queue is tried again."""
    deadline = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((source, 0))
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", port))
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise


# A client across a wide-area link: its request reaches the recorder this
# long after its connection.
LATE = 0.1


def late_pc_login(port, source, late=LATE):
    """An admin login sent `late` s after the connect: its answer code, or
    None when the recorder closed the connection first."""
    link = Link(connect_from(source, port))
    try:
        time.sleep(late)
        return link.ask(LOGIN, START, login_body("admin", ADMIN_PW), timeout=30)["ret"]
    except EOFError:
        return None
    finally:
        link.close()


class _SourcedViewer(MobileClient):
    def __init__(self, sock):  # pylint: disable=super-init-not-called
        self.sock, self.buf, self.seq = sock, b"", 1


def late_phone_login(port, source):
    """A handheld viewer's login sent LATE after the connect: the items of
    the answer, or None when the recorder closed the connection first."""
    v = _SourcedViewer(connect_from(source, port))
    try:
        time.sleep(LATE)
        v.send_items(version_item(), login_item("admin", ADMIN_PW))
        return v.read(30).types
    except EOFError:
        return None
    finally:
        v.close()


def late_rtsp_options(port, source):
    """An RTSP OPTIONS sent LATE after the connect: the status line, or None
    when the recorder closed the connection first."""
    s = connect_from(source, port)
    try:
        time.sleep(LATE)
        s.sendall(b"OPTIONS rtsp://127.0.0.1:%d/1 RTSP/1.0\r\nCSeq: 1\r\n\r\n" % port)
        s.settimeout(30)
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                return None
            got += chunk
        return got.split(b"\r\n")[0].decode("latin-1")
    except ConnectionResetError:
        return None
    finally:
        s.close()


class LateClientsCase(NetCase):
    """A flood of connections that never send a word, and clients of other
    addresses that send their first word 100 ms after their connect."""

    def late_clients(self, source, rate, ports, ended, rounds, tried=None, home=None, first=None, proven=None):
        """Floods `ports` ("PC", "phone", "RTSP") with `rate` connections a
        second from `source` (connflood.py); once the recorder has ended
        `ended` of them (its tables full and turning over), `rounds` times
        each of the `tried` clients (all: a late PC login, phone login and
        RTSP OPTIONS) from addresses of their own, or all from `home`, from
        which the PC and phone clients logged in once before the flood;
        meanwhile an early admin session beats as a PC client does (on a
        busy machine the flood's phases outlast the 60 s after which a
        silent session is logged out). `first`, (source, seconds): a flood
        of the same rate and ports run before, for as long by its own
        count, ended as the other starts. `proven`: an address from which
        the built-in "user" logs in (over TCP) and out before the flood.
        Returns the tries (name, answer,
        seconds from the connect) and the flood's last counts; prints its
        rates while the clients tried."""
        self.up()
        early, _ = self.pc()
        with open(self.root.path("/board/rtsp.port")) as f:
            rtsp_port = int(f.read())
        self.assertEqual(late_rtsp_options(rtsp_port, machine(8, 0)), "RTSP/1.0 200 OK")
        clients = {"PC": (late_pc_login, self.port), "phone": (late_phone_login, self.mobile_port),
                   "RTSP": (late_rtsp_options, rtsp_port)}
        tried = tried or list(clients)
        if proven:
            link = Link(connect_from(proven, self.port))
            self.assertEqual(link.ask(LOGIN, START, login_body("user", USER_PW), timeout=30)["ret"], 0)
            self.assertEqual(link.ask(LOGOUT, START, timeout=30)["ret"], 0)
            link.close()
        if home:
            for name in tried:
                late, port = clients[name]
                self.assertEqual(late(port, home), SERVED[name], name)
        beat = [time.monotonic()]

        def keep_early():
            if time.monotonic() - beat[0] > 10:
                self.assertEqual(early.ask(HEARTBEAT, START, timeout=30)["ret"], 0)
                beat[0] = time.monotonic()

        if first:
            before = Flood(first[0], rate, [clients[p][1] for p in ports])
            self.addCleanup(before.stop)
            wait_until("the first flood to run %s s" % first[1],
                       lambda: keep_early() or before.counts()["seconds"] >= first[1], timeout=120)
            print("the first flood, from %s: %s" % (first[0], before.stop()))
        flood = Flood(source, rate, [clients[p][1] for p in ports])
        self.addCleanup(flood.stop)
        wait_until("the flood to turn the tables over",
                   lambda: keep_early() or flood.counts()["ended"] >= ended, timeout=120)
        start = flood.counts()
        tries = []
        for _ in range(rounds):
            for name in tried:
                late, port = clients[name]
                keep_early()
                t0 = time.monotonic()
                tries.append((name, late(port, home or machine(8, 1 + len(tries))), round(time.monotonic() - t0, 2)))
        during = flood.counts()
        self.assertEqual(early.ask(HEARTBEAT, START)["ret"], 0)
        end = flood.stop()
        seconds = during["seconds"] - start["seconds"]
        # (The flood tells its counts once a second: tries that took less
        # saw none.)
        rates = "%.0f and %.0f a second" % ((during["opened"] - start["opened"]) / seconds,
                                            (during["ended"] - start["ended"]) / seconds) if seconds else "no rates"
        print("flood while the clients tried: %d connections opened, %d ended by the recorder in %.1f s (%s); "
              "in all %s" % (during["opened"] - start["opened"], during["ended"] - start["ended"], seconds, rates,
                             end))
        print("clients from %s (answer, seconds from the connect):" % (home or "other addresses"), tries)
        return tries, end

    def served(self, tries):
        """How many tries of each kind were served."""
        return {name: sum(1 for n, got, _ in tries if n == name and got == SERVED[name]) for name in SERVED}


# What a late client of each kind gets when it is served.
SERVED = {"PC": 0, "phone": PHONE_IN, "RTSP": "RTSP/1.0 200 OK"}


class OneAddressFloodTest(LateClientsCase):
    """One address opening connections as fast as it can (10,000 a second
    asked for) to the PC and the mobile port pushes out only its own: a PC
    login, a phone login and an RTSP request from another address, each
    sent 100 ms after its connect, are served; the console says how many
    lines about the flood it left out instead of printing them all."""
    FLOODER = "127.0.7.1"
    RATE = 10000

    def test_a_flood_from_one_address_pushes_out_only_its_own(self):
        console_before = len(self.rec.text())
        tries, end = self.late_clients(self.FLOODER, self.RATE, ["PC", "phone"], ended=4000, rounds=4)
        for name, got, _ in tries:
            self.assertEqual(got, SERVED[name], tries)
        # The console: a few lines about the flood, and how many it left out.
        text = self.rec.text()[console_before:]
        left_out = [int(n) for n in re.findall(r"console: (\d+) lines about network clients left out", text)]
        print("console: %d bytes for %d connections of the flood ended; %d lines left out" % (
            len(text), end["ended"], sum(left_out)))
        self.assertTrue(left_out)
        # (Each connection of the flood printed about 180 bytes, a PC one 330.)
        self.assertLess(len(text), 100 * end["ended"])
        self.assertNotIn("runtime error", self.rec.text())


class ForgedSendersFloodTest(NetCase):
    """UDP senders from ever new addresses, which anybody may forge, push out
    none of a PC client's connection while its login is on its way: they
    count as one source, which gives up its own entries."""

    def test_udp_senders_from_new_addresses_push_out_no_late_pc_login(self):
        self.up()
        stop = threading.Event()
        sent = [0]

        def pour():
            i = 0
            while not stop.is_set():
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                u.bind((machine(9, i % 60000), 0))
                u.sendto(bytes(20), ("127.0.0.1", self.port))
                u.close()
                i += 1
                sent[0] = i
        pourer = threading.Thread(target=pour, daemon=True)
        pourer.start()
        self.addCleanup(pourer.join)
        self.addCleanup(stop.set)
        gave_way = "UDP sender without a login gives its entry to a new client"
        # (The console tells of the senders it hears, a burst of them and
        # then a few a second.)
        self.rec.wait_for(gave_way, count=50, timeout=120)
        before = self.rec.text().count(gave_way)
        t0 = time.monotonic()
        # (Half a second late: the recorder takes a few hundred new senders
        # a second, fewer than it takes TCP connections.)
        tries = [late_pc_login(self.port, machine(8, 100 + i), late=0.5) for i in range(4)]
        took = time.monotonic() - t0
        evicted = self.rec.text().count(gave_way) - before
        stop.set()
        print("%d datagrams from new senders; %d senders the console heard gave way in the %.1f s of the logins; "
              "answers %s" % (
            sent[0], evicted, took, tries))
        self.assertEqual(tries, [0] * 4)


class HeldConnectionResetTest(NetCase):
    """A connection held back by the bound on unanswered commands whose peer
    resets it is closed at once: the recorder spends no more on it than it
    does in a quiet while."""
    PLAYED = NetCase.PLAYED + (13,)  # the playback module answers nothing here
    WINDOW = 5.0

    def cpu(self):
        """The recorder's CPU seconds so far (all its threads)."""
        with open("/proc/%d/stat" % self.rec.p.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def window(self):
        """The recorder's CPU seconds over the next WINDOW s (a measurement,
        not a wait for an event)."""
        c0 = self.cpu()
        time.sleep(self.WINDOW)
        return self.cpu() - c0

    def test_a_held_connection_reset_by_its_peer_costs_nothing(self):
        self.up()
        admin, _ = self.pc()
        low, _ = self.pc()
        self.assertEqual(low.ask(HEARTBEAT, START)["ret"], 0)
        quiet = self.window()
        # 32 requests the playback module does not answer hold the
        # connection back; what follows waits in its socket.
        waits = self.rec.text().count("commands wait for the modules")
        low.send(b"".join(cmd(PLAYBACK_VOLUME, GET) for _ in range(32)) + cmd(HEARTBEAT, START) * 8)
        self.rec.wait_for("commands wait for the modules", count=waits + 1, timeout=30)
        self.assertEqual(len(self.m.take_all(to=13, tag=PLAYBACK_VOLUME)), 32)
        logouts = self.rec.text().count("logout!!!")
        low.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
        t0 = time.monotonic()
        c0 = self.cpu()
        low.close()
        self.rec.wait_for("logout!!!", count=logouts + 1, timeout=30)
        closed = time.monotonic() - t0
        time.sleep(max(0.0, self.WINDOW - closed))
        after = self.cpu() - c0
        print("recorder CPU over %.0f s: quiet %.2f s, after the reset %.2f s; the connection closed after %.2f s" %
              (self.WINDOW, quiet, after, closed))
        # Some slack for a loaded machine: a thread spinning on the
        # connection costs whole seconds.
        self.assertLess(after, quiet * 1.5 + 0.5)
        self.assertEqual(admin.ask(HEARTBEAT, START)["ret"], 0)


class ClosingClientTest(NetCase):
    """A command a client sent is carried out whatever way its connection
    ends: closed in order, reset right after the command, or reset because
    it closed with answers unread (which is how TCP ends a connection whose
    unread data it must throw away). After a reset the kernel still hands
    over what came before it. Only a connection that the bound on unanswered
    commands holds back is closed at once when it is reset: what waits in it
    is not read."""
    PLAYED = NetCase.PLAYED + (13,)  # the playback module answers nothing here

    def login(self, password):
        c = pc_connect(self.port)
        self.addCleanup(c.close)
        self.assertEqual(c.ask(LOGIN, START, login_body("admin", password))["ret"], 0)
        return c

    def unread_answer(self, c):
        """An answer waits in the client's socket, unread."""
        c.send(cmd(SYS_INFO))
        self.assertTrue(select.select([c.sock], [], [], 30)[0], "the answer came")

    def hold(self, c):
        """32 requests the playback module does not answer: once they have
        gone to it, the recorder reads nothing more of the connection until
        they are taken (for 5 s at most, a module that answers nothing)."""
        c.send(b"".join(cmd(PLAYBACK_VOLUME, GET) for _ in range(32)))
        for _ in range(32):
            self.m.take(to=13, tag=PLAYBACK_VOLUME, timeout=30)

    def change_and_close(self, c, old, new, how):
        """The password change, then the close of kind `how`; returns once
        the recorder has closed the session."""
        logouts = self.rec.text().count("logout!!!")
        c.send(cmd(CHANGE_PW, START, body=field8(old) + field8("admin") + field8(new)))
        if how == "orderly":
            c.sock.shutdown(socket.SHUT_WR)
            c.sock.settimeout(60)
            while c.sock.recv(65536):
                pass
        elif how == "reset":
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
        c.sock.close()
        self.rec.wait_for("logout!!!", count=logouts + 1, timeout=60)

    def test_a_command_sent_just_before_the_close_is_carried_out(self):
        self.up()
        password = ADMIN_PW
        # (held back, close kind, carried out)
        table = [(False, "orderly", True), (False, "reset", True), (False, "unread", True),
                 # Held back: a reset closes it at once, unread; closed in
                 # order it is read once the bound lets it go.
                 (True, "orderly", True), (True, "reset", False), (True, "unread", False)]
        for k, (held, how, carried) in enumerate(table):
            with self.subTest(held=held, how=how):
                c = self.login(password)
                if how == "unread":
                    self.unread_answer(c)
                if held:
                    self.hold(c)
                new = "pw%d" % k
                t0 = time.monotonic()
                self.change_and_close(c, password, new, how)
                closed = time.monotonic() - t0
                # Only the password in force logs in (no wrong one is tried:
                # it would count toward the account's lock).
                password = new if carried else password
                self.login(password).close()
                print("held %s, %s close: closed after %.2f s, the change %s" % (
                    held, how, closed, "carried out" if carried else "not read"))
        # Twenty in a row closed with an answer unread, each carried out.
        done = 0
        for k in range(20):
            c = self.login(password)
            self.unread_answer(c)
            self.change_and_close(c, password, "un%d" % k, "unread")
            password = "un%d" % k
            self.login(password).close()
            done += 1
        print("%d of 20 password changes sent before a close with an answer unread carried out" % done)


class ProvenAddressFloodTest(LateClientsCase):
    """An address that logged in once (with the built-in "user") then opens
    300 connections a second that never send a word, at the PC and the
    mobile port: its proof keeps its share of the waiting places, not every
    connection it opens, and a PC login and a phone login from other
    addresses, each sent 100 ms after its connect, are served."""
    FLOODER = "127.0.6.1"
    RATE = 300
    TRIES = 5

    def test_a_flood_from_an_address_that_logged_in_before_pushes_out_only_its_own(self):
        tries, _ = self.late_clients(self.FLOODER, self.RATE, ["PC", "phone"], ended=1000, rounds=self.TRIES,
                                     tried=["PC", "phone"], proven=self.FLOODER)
        served = self.served(tries)
        print("served of %d tries each: %s" % (self.TRIES, served))
        for name in ("PC", "phone"):
            self.assertGreaterEqual(served[name], self.TRIES - 1, tries)


class SpreadFloodTest(LateClientsCase):
    """Connections that never send a word, 300 a second at each of the PC,
    mobile and RTSP ports, spread over 200 addresses: each address holds one
    waiting connection or none, and it is the flood's, coming from each of
    its addresses again and again, that give way. A PC login, a phone login
    and an RTSP OPTIONS from another address, each sent 100 ms after its
    connect, are served."""
    FLOODERS = "127.0.9.1/200"
    RATE = 900  # the three ports in turn
    TRIES = 5

    def test_a_flood_spread_over_200_addresses_pushes_out_only_its_own(self):
        tries, _ = self.late_clients(self.FLOODERS, self.RATE, ["PC", "phone", "RTSP"], ended=3000,
                                     rounds=self.TRIES)
        served = self.served(tries)
        print("served of %d tries each: %s" % (self.TRIES, served))
        for name in SERVED:
            self.assertGreaterEqual(served[name], self.TRIES - 1, tries)


class FastSpreadFloodTest(LateClientsCase):
    """1,000 connections a second spread over 5,000 addresses, at the PC,
    mobile and RTSP ports in turn: each address comes to each port once in
    15 s, as a client would, but their networks come again and again; a PC
    login, a phone login and an RTSP OPTIONS from another address, each sent
    100 ms after its connect, are served."""
    FLOODERS = "127.4.0.1/5000"
    RATE = 1000
    TRIES = 5

    def test_a_fast_flood_over_5000_addresses_pushes_out_only_its_own(self):
        tries, _ = self.late_clients(self.FLOODERS, self.RATE, ["PC", "phone", "RTSP"], ended=6000,
                                     rounds=self.TRIES)
        served = self.served(tries)
        print("served of %d tries each: %s" % (self.TRIES, served))
        # Most of the tries: a late client that shares its counts' cells with
        # flood addresses in every row of the table (about one in twenty at
        # 5,000 addresses) counts as having opened much, and on a loaded
        # machine a phone's answer can come too late; without the network
        # rule phones and RTSP players were served none.
        for name in SERVED:
            self.assertGreaterEqual(served[name], self.TRIES // 2 + 1, tries)


class ReturningClientFloodTest(LateClientsCase):
    """A PC client that logged in before a flood of connections that never
    send a word, 300 a second spread over 5,000 addresses, reconnects from
    its own address, its login sent 100 ms after its connect: it gets back
    in. (Its own earlier connections make it the source that opened the
    most, while the flood's addresses each come once in a long while; but
    it has logged in, and they have not.)"""
    FLOODERS = "127.1.0.1/5000"
    RATE = 300
    TRIES = 8

    def test_a_client_that_logged_in_before_gets_back_in_from_its_own_address(self):
        tries, _ = self.late_clients(self.FLOODERS, self.RATE, ["PC"], ended=3000, rounds=self.TRIES,
                                     tried=["PC"], home=machine(8, 200))
        served = self.served(tries)["PC"]
        print("served %d of %d tries" % (served, self.TRIES))
        self.assertGreaterEqual(served, self.TRIES - 2, tries)


class FloodAfterFloodTest(LateClientsCase):
    """Five seconds of a flood from 200 addresses, then at once one from
    1,000 others, 900 connections a second at the PC, mobile and RTSP ports
    in turn: what the recorder learnt of the first flood's addresses does
    not make the second's look new, and a PC login, a phone login and an
    RTSP OPTIONS from another address, each sent 100 ms after its connect,
    are served."""
    FIRST = "127.3.0.1/200"
    FLOODERS = "127.2.0.1/1000"
    RATE = 900  # the three ports in turn
    TRIES = 5

    def test_a_flood_of_new_addresses_after_another_pushes_out_only_its_own(self):
        tries, _ = self.late_clients(self.FLOODERS, self.RATE, ["PC", "phone", "RTSP"], ended=4000,
                                     rounds=self.TRIES, first=(self.FIRST, 5))
        served = self.served(tries)
        print("served of %d tries each: %s" % (self.TRIES, served))
        for name in SERVED:
            self.assertGreaterEqual(served[name], self.TRIES - 1, tries)


class ConsoleFloodTest(NetCase):
    """Clients that never log in and send what the server refuses, again and
    again: headers of a tag below 0x10000 on TCP connections, and datagrams
    from ever new senders that are too short, of a refused tag, too long, or
    not the length their header says. The console prints at most what its
    gate allows (a burst of lines, then so many a second, for every client
    together) and says how many lines it left out; the admin's commands are
    answered meanwhile. A data connection's commands that come whole say
    nothing of their bodies; a body that comes in two pieces is told once."""
    PLAYED = (4, 5, 15)  # the network data module is the recorder's own
    SECONDS = 8
    LINE_BURST, LINES_PER_SECOND = 1000, 50  # the console gate's
    LEFT_OUT = re.compile(r"console: (\d+) lines about network clients left out \((\d+) connections\)")

    def lines(self, text):
        """The console's lines, but for its counts of those left out."""
        return [l for l in text.splitlines() if not self.LEFT_OUT.match(l)]

    def round_trips(self, link, seconds):
        """The admin's heartbeats' round trips (s) over `seconds`."""
        took = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            t0 = time.monotonic()
            self.assertEqual(link.ask(HEARTBEAT, START, timeout=30)["ret"], 0)
            took.append(time.monotonic() - t0)
            time.sleep(0.02)
        return took

    def test_a_flood_of_refused_headers_and_datagrams_costs_the_console_a_few_lines(self):
        self.up()
        self.rec.wait_for("nettrans registe to fd_enc_req succ", timeout=30)
        admin, token = self.pc()
        # A data connection's commands with a body, whole: nothing said of
        # their bodies. One whose body comes in two pieces: said once.
        d = DataLink(self.port, token, tag=DATA_CONN)
        self.addCleanup(d.close)
        bodies = self.rec.text().count("recv body recv")
        d.sock.sendall(cmd(HEARTBEAT, START, body=bytes(8)) * 500)
        for _ in range(500):
            self.assertEqual(d.next_answer().value, 0)
        # (A body the network happens to cut in two is told, no more.)
        self.assertLess(self.rec.text().count("recv body recv"), bodies + 10)
        bodies = self.rec.text().count("recv body recv")
        whole = cmd(HEARTBEAT, START, body=bytes(8))
        halves = self.rec.text().count("recv body recv = 4, len = 8")
        d.sock.sendall(whole[:24])
        self.rec.wait_for("recv body recv = 4, len = 8", count=halves + 1, timeout=30)
        d.sock.sendall(whole[24:])
        self.assertEqual(d.next_answer().value, 0)
        self.assertEqual(self.rec.text().count("recv body recv"), bodies + 1)
        # What the console prints in a quiet while of the same length.
        before = len(self.rec.text())
        quiet = self.round_trips(admin, self.SECONDS)
        quiet_lines = len(self.lines(self.rec.text()[before:]))

        stop = threading.Event()
        sent = {"headers": 0, "datagrams": 0}
        conns = [pc_connect(self.port, source=machine(10, i)) for i in range(20)]
        for c in conns:
            self.addCleanup(c.close)
            c.sock.setblocking(False)
        refused_tag = cmd(0x10) * 500

        def headers():
            while not stop.is_set():
                for c in conns:
                    try:
                        n = c.sock.send(refused_tag)
                    except (BlockingIOError, OSError):
                        continue
                    sent["headers"] += n // 20

        senders = []
        for i in range(400):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind((machine(11, i), 0))
            u.setblocking(False)
            senders.append(u)
            self.addCleanup(u.close)
        kinds = [bytes(10), cmd(0x10), cmd(SYS_INFO, cbsize=5000), cmd(SYS_INFO, body=b"xy", cbsize=8)]

        def datagrams():
            k = 0
            while not stop.is_set():
                try:
                    senders[k % len(senders)].sendto(kinds[k % len(kinds)], ("127.0.0.1", self.port))
                    sent["datagrams"] += 1
                except OSError:
                    pass
                k += 1
                if k % 64 == 0:
                    time.sleep(0.001)  # the recorder's socket has some room

        pourers = [threading.Thread(target=f, daemon=True) for f in (headers, datagrams)]
        self.addCleanup(lambda: [t.join(10) for t in pourers])
        self.addCleanup(stop.set)
        before = len(self.rec.text())
        t0 = time.monotonic()
        for t in pourers:
            t.start()
        during = self.round_trips(admin, self.SECONDS)
        stop.set()
        for t in pourers:
            t.join(10)
        self.rec.wait_for("lines about network clients left out", timeout=30)
        text = self.rec.text()[before:]
        seconds = time.monotonic() - t0
        printed = len(self.lines(text))
        counts = [(int(a), int(b)) for a, b in self.LEFT_OUT.findall(text)]
        left_out = sum(a for a, _ in counts)
        limit = self.LINE_BURST + self.LINES_PER_SECOND * seconds
        print("flood of %.1f s: %d refused headers and %d datagrams sent; console: %d lines printed (%d in a quiet "
              "while as long; the gate allows %.0f), %d left out in %d counts" % (
                  seconds, sent["headers"], sent["datagrams"], printed, quiet_lines, limit, left_out, len(counts)))
        for name, took in (("quiet", quiet), ("under the flood", during)):
            took = sorted(took)
            print("admin's heartbeat round trip %s: median %.1f ms, max %.1f ms (%d)" % (
                name, 1000 * statistics.median(took), 1000 * took[-1], len(took)))
        self.assertLessEqual(printed, limit + 2 * quiet_lines + 20)
        self.assertGreater(left_out, printed)
        self.assertLess(max(during), 5.0)  # no freeze

        self.assertNotIn("runtime error", self.rec.text())


class LoggedInConsoleFloodTest(OneRecordingStart, NetCase):
    """A logged-in account's requests cost the console what its gate allows,
    no more: an account with the playback and backup rights only sends 1,000
    download requests of recordings that do not exist in one write on its
    data connection (three console lines each, were they all printed), and
    behind them the download of the recording that does. Every request gets
    its answer, the download its file, and every line the requests caused is
    printed or counted among those left out."""
    PLAYED = (4, 5, 15)
    REQUESTS = 1000
    LINES_EACH = 3  # "download file", "-2-download file", "-3-download file"
    LINE_BURST, LINES_PER_SECOND, LEFT_OUT = ConsoleFloodTest.LINE_BURST, ConsoleFloodTest.LINES_PER_SECOND, \
        ConsoleFloodTest.LEFT_OUT

    def lines(self, text):
        return [l for l in text.splitlines() if not self.LEFT_OUT.match(l)]

    def recording(self, admin):
        """The recording's id and place, as the search finds them."""
        row = self.found(admin)
        return row[0], row[7]

    def test_a_thousand_download_requests_in_one_write_cost_the_console_the_gates_lines(self):
        self.up()
        self.rec.wait_for("nettrans registe to fd_enc_req succ", timeout=30)
        admin, _ = self.pc()
        rid, loc = self.recording(admin)
        with open(self.kif, "rb") as f:
            want = f.read()
        playback, backup = 1 << 0, 1 << 9
        self.assertEqual(admin.ask(USER_ADD, START, user_record("player", "play1", 0, (0, 0, playback | backup)))["ret"],
                         0)
        _, token = self.pc("player", "play1")
        d = DataLink(self.port, token, tag=DATA_CONN)
        self.addCleanup(d.close)
        # What the console prints in a quiet while.
        before, t0 = len(self.rec.text()), time.monotonic()
        time.sleep(2)
        quiet_per_second = len(self.lines(self.rec.text()[before:])) / (time.monotonic() - t0)

        before, t0 = len(self.rec.text()), time.monotonic()
        missing = b"".join(cmd(DOWNLOAD, START, param=i, body=struct.pack("<B3xI", loc, 0x7FFF0000 + i))
                           for i in range(self.REQUESTS))
        d.sock.sendall(missing + cmd(DOWNLOAD, START, param=self.REQUESTS, body=struct.pack("<B3xI", loc, rid)))
        refused = [d.next_answer(30).value for _ in range(self.REQUESTS)]
        self.assertEqual(len(set(refused)), 1, set(refused))
        self.assertNotEqual(refused[0], 0)
        a = d.next_answer(30)
        self.assertEqual(a.value, 0)
        total, _, count = struct.unpack("<III", a.data)
        self.assertEqual(total, len(want))
        self.assertEqual(b"".join(d.packet(15).data for _ in range(count)), want)

        def counted():
            # Printed, or left out at the gate or by the console's limit of
            # each place (those it counts by place).
            text = self.rec.text()[before:]
            said = sum(self.rec.said(l, text) for l in ("\ndownload file,", "\n-2-download file,",
                                                        "\n-3-download file,"))
            left_out = sum(int(n) for n, _ in self.LEFT_OUT.findall(text))
            return (text, said, left_out) if said + left_out >= self.LINES_EACH * self.REQUESTS else None

        text, said, left_out = wait_until("every line of the requests printed or counted as left out", counted,
                                          timeout=30)
        seconds = time.monotonic() - t0
        printed = len(self.lines(text))
        limit = self.LINE_BURST + self.LINES_PER_SECOND * seconds
        print("%d download requests in one write: %d console lines in %.1f s (%d of the downloads' said; the gate "
              "allows %.0f, a quiet while %.1f a second), %d left out at the gate" % (
                  self.REQUESTS + 1, printed, seconds, said, limit, quiet_per_second, left_out))
        self.assertLessEqual(printed, limit + 2 * quiet_per_second * seconds + 20)
        self.assertNotIn("runtime error", self.rec.text())


class RepeatedLinesConsoleTest(NetCase):
    """Whatever module prints them, the lines a client causes again and
    again cost the console each place's budget and no more, once its burst
    is used up: a logged-in account's PTZ stops, reads of the maker's DDNS
    registration and disk informations in one write, a phone's stops, then
    logins and logouts. Each place that prints has a burst of lines, then
    one a second, and says how many it left out (console_limit.h)."""
    PLAYED = (4, 15)  # the PTZ module, the record manager and the main module are the recorder's own
    BURST, PER_SECOND, TOLD_EVERY = 100, 1, 5  # a place's budget, and how often it tells what it left out
    PTZ_CONTROL, DDNS_MOSK, DISK_INFO = 0x50003, 0x10035, 0x90016
    STOPS, READS, DISKS, PHONE_STOPS, LOGINS, NET_READS = 1500, 1500, 750, 1500, 100, 300
    STATUS_KEPT = 3  # s: a read of the network settings takes the PPPoE link's state of so long ago
    # The lines they cause, each of a place of its own.
    NEEDLES = ("cmdch 0  ptz_curr_ch 0", "Cannot open net ddns_mosk file.", "recv PTZ_CONTROL_STOP")

    def round(self, user, phone, logins):
        """One round: the commands in one write (and reads of the network
        settings), the phone's stops in another, every answer read; then
        `logins` logins and logouts."""
        stop = cmd(self.PTZ_CONTROL, STOP, body=bytes([1, 0, 0, 0]))
        user.send(stop * self.STOPS + cmd(self.DDNS_MOSK, GET) * self.READS + cmd(self.DISK_INFO, GET) * self.DISKS +
                  cmd(NET_PARAM, GET) * self.NET_READS)
        phone.send(b"".join(message([control_item(0, 0)], seq) for seq in range(self.PHONE_STOPS)))
        for tag, n in ((self.PTZ_CONTROL, self.STOPS), (self.DDNS_MOSK, self.READS), (self.DISK_INFO, self.DISKS),
                       (NET_PARAM, self.NET_READS)):
            for _ in range(n):
                user.take(timeout=60, tag=tag, op=REPLY)
        for _ in range(self.PHONE_STOPS):
            phone.answer(CONTROL_ANSWER, timeout=60)
        link = pc_connect(self.port, source=machine(21, 1))
        try:
            for _ in range(logins):
                self.assertEqual(link.ask(LOGIN, START, login_body("user", USER_PW), timeout=30)["ret"], 0)
                self.assertEqual(link.ask(LOGOUT, START, timeout=30)["ret"], 0)
                link.got.clear()  # the state pushed after each login
        finally:
            link.close()

    def test_lines_clients_cause_again_and_again_cost_each_place_its_budget(self):
        self.up()
        self.rec.wait_for("nettrans registe to fd_enc_req succ", timeout=30)
        admin, _ = self.pc()
        self.assertEqual(admin.ask(PTZ_PARAM, SET, ptz_settings(protocol=1, address=1), channel=0)["ret"], 0)
        user, _ = self.pc("user", USER_PW)
        phone = MobileClient(self.mobile_port, source=machine(21, 2))
        self.addCleanup(phone.close)
        self.assertEqual(phone.login("user", USER_PW).types, PHONE_IN)
        phone.send_items(control_item(0, 12))  # a movement, which the stops end
        phone.answer(CONTROL_ANSWER)
        # A first round uses up every place's burst (each prints more than
        # it); what a place has again when the second begins it has got back
        # since, at most its turns of both rounds' time.
        tools = self.procs[0]
        status_runs = tools.text().count("tools: pppoe-status ->")
        t1 = time.monotonic()
        self.round(user, phone, 2 * self.BURST)
        before, t2 = len(self.rec.text()), time.monotonic()
        self.round(user, phone, self.LOGINS)
        seconds = time.monotonic() - t1
        text = self.rec.text()[before:]
        lines = [l for l in text.splitlines() if not self.rec.FOLDED.match(l + "\n")]
        told = len(text.splitlines()) - len(lines)
        # Places told apart by their lines' shape (numbers aside).
        shapes = {}
        for l in lines:
            shape = re.sub(r"[0-9a-f]{2,}|\d", "#", l)
            shapes[shape] = shapes.get(shape, 0) + 1
        each = 1 + self.PER_SECOND * seconds
        budget = len(shapes) * each + told
        print("second round in %.1f s (both %.1f s): %d lines printed at %d places, %d counts of lines left out; "
              "a place's budget %.0f lines, in all %.0f; the most printed: %s" % (
                  time.monotonic() - t2, seconds, len(lines), len(shapes), told, each, budget,
                  sorted(shapes.items(), key=lambda kv: -kv[1])[:6]))
        self.assertLessEqual(len(lines), budget)
        for shape, n in shapes.items():
            self.assertLessEqual(n, each + 1, shape)
        # The network settings' reads ran the PPPoE status tool at most once
        # a while, not once a read.
        runs = tools.text().count("tools: pppoe-status ->") - status_runs
        print("%d reads of the network settings in %.1f s ran the PPPoE status tool %d times" % (
            2 * self.NET_READS, seconds, runs))
        self.assertLessEqual(runs, 2 + seconds / self.STATUS_KEPT)
        # Every line of theirs is printed or counted.
        for needle, n in zip(self.NEEDLES, (self.STOPS, self.READS, self.PHONE_STOPS)):
            wait_until("%r said" % needle, lambda: self.rec.said(needle, self.rec.text()[before:]) >= n,
                       timeout=10 + 2 * self.TOLD_EVERY)
        self.assertNotIn("runtime error", self.rec.text())


class RareLinesConsoleTest(NetCase):
    """A flood of one kind of client line folds no other kind's first lines,
    though both pass through one helper of the server (a client's voice and
    one format): a logged-in account sends 150 playback requests of a body
    of the wrong size on its data connection, in one write, each telling
    the steps it passed ("=1=proc_net_pb_play" ...); then one of the right
    size, whose line of the step only it reaches ("=4=proc_net_pb_play") is
    printed."""
    PLAYED = (4, 5, 15)  # the network data module is the recorder's own
    BURST = 100  # a place's burst of lines
    REFUSED = 150
    PB_PLAY = 0x30010

    def test_a_flood_of_refused_playback_requests_folds_not_the_line_of_one_that_is_taken(self):
        self.up()
        self.rec.wait_for("nettrans registe to fd_enc_req succ", timeout=30)
        _, token = self.pc()
        d = DataLink(self.port, token, tag=DATA_CONN)
        self.addCleanup(d.close)
        d.sock.sendall(cmd(self.PB_PLAY, START, body=bytes(8)) * self.REFUSED)
        for _ in range(self.REFUSED):
            self.assertNotEqual(d.next_answer(30).value, 0)
        # The right size, naming a recording that is not there.
        body = struct.pack("<I12xB2xB4x", 0x7FFF0000, 0, 0)  # id, channel at 16, disk at 19
        self.assertEqual(len(body), 24)
        self.assertNotEqual(d.answer(self.PB_PLAY, body=body, timeout=30).value, 0)
        self.rec.wait_for("\n=4=proc_net_pb_play", timeout=10)
        text = self.rec.text()
        print("%d refused playback requests: %d of their first steps' lines printed; the taken one's printed %d times"
              % (self.REFUSED, text.count("\n=1=proc_net_pb_play"), text.count("\n=4=proc_net_pb_play")))
        self.assertEqual(text.count("\n=4=proc_net_pb_play"), 1)
        # The flood's own lines are folded beyond their budget.
        self.assertLessEqual(text.count("\n=1=proc_net_pb_play"), self.BURST + 60)


class BackupDevicesConsoleTest(NetCase):
    """An administrator asks for the backup devices (0x90021; any account
    with the backup right may) again and again for 10 s: the drive scan runs
    the device-node tool ("busybox mdev -s" on the tools server) at most
    once every few seconds, not at each request, and the tools server's
    lines cost its console at most their budget."""
    SECONDS = 10
    NODES_KEPT = 3  # s: a scan takes the device nodes of so long ago
    BURST, PER_SECOND = 100, 1  # a place's budget
    DEV_INFO = 0x90021

    def test_an_admin_asking_for_the_backup_devices_runs_the_tool_once_a_while(self):
        self.up()
        admin, _ = self.pc()
        wait_until("the record manager", lambda: admin.ask(self.DEV_INFO, START)["ret"] == 0, timeout=60)
        tools = self.procs[0]
        before = len(tools.text())
        asked, t0 = 0, time.monotonic()
        while time.monotonic() - t0 < self.SECONDS:
            admin.send(cmd(self.DEV_INFO, START) * 20)
            for _ in range(20):
                self.assertEqual(admin.take(timeout=30, tag=self.DEV_INFO, op=REPLY)["ret"], 0)
            asked += 20
        seconds = time.monotonic() - t0
        text = tools.text()[before:]
        runs = tools.said("tools: mdev ->", text)
        printed = [l for l in text.splitlines() if l.startswith("tools:")]
        print("%d device lists asked for in %.1f s: the tool ran %d times; the tools server printed %d \"tools:\" "
              "lines" % (asked, seconds, runs, len(printed)))
        self.assertGreater(asked, 10 * runs)
        self.assertLessEqual(runs, 2 + seconds / self.NODES_KEPT)
        self.assertLessEqual(len(printed), self.BURST + self.PER_SECOND * seconds)


class UnansweredCommandsTest(NetCase):
    """Commands that get no answer (frame steps, mutes) never pause the
    client that sends them; a command that gets one counts until it comes."""
    PLAYED = NetCase.PLAYED + (13,)  # the test plays the playback module

    def heartbeat_took(self, link):
        t0 = time.monotonic()
        self.assertEqual(link.ask(HEARTBEAT, START, timeout=30)["ret"], 0)
        return time.monotonic() - t0

    def answer(self, m):
        """The playback module answers a volume request as it does (the
        operation of every reply is 0x8000)."""
        self.m.send(13, m["src"], m["tag"], 0x8000, seq=m["seq"], param=m["param"], channel=m["channel"],
                    body=struct.pack("<I", 5))

    def test_steps_and_mutes_leave_the_client_answered(self):
        self.up()
        admin, _ = self.pc()
        # 40 frame steps in a row (a held key), then a heartbeat: answered
        # at once. (1 s leaves a loaded machine ten times what it needs; a
        # connection held back waited 5 s.)
        admin.send(cmd(PLAYBACK_STEP_FORWARD, START) * 40)
        took = [self.heartbeat_took(admin)]
        # Every step reaches the playback module.
        wait_until("the 40 steps", lambda: len(self.m.seen(to=13, tag=PLAYBACK_STEP_FORWARD)) == 40, timeout=30)
        # 100 mutes and their ends in turn, each with its number: the
        # heartbeat after them too is answered at once, and the module gets
        # them in order up to the latest one.
        admin.send(b"".join(cmd(PLAYBACK_MUTE, START if k % 2 else STOP, param=k) for k in range(100)))
        took.append(self.heartbeat_took(admin))
        wait_until("the latest mute", lambda: any(m["param"] == 99 for m in self.m.seen(to=13, tag=PLAYBACK_MUTE)),
                   timeout=30)
        mutes = [m["param"] for m in self.m.take_all(to=13, tag=PLAYBACK_MUTE)]
        print("heartbeats after 40 steps and 100 mutes answered in %s s; %d of the mutes reached the module" % (
            [round(t, 3) for t in took], len(mutes)))
        for t in took:
            self.assertLess(t, 1.0, took)
        self.assertEqual(mutes, sorted(mutes))
        self.assertEqual(mutes[-1], 99)
        # A request that gets an answer counts until it comes. 64 requests
        # and a heartbeat; the module answers the oldest it has every half
        # second (a slow module) for 8 s, longer than the 5 s such a request
        # used to count for: it never has more than 32 of them to answer.
        admin.send(b"".join(cmd(PLAYBACK_VOLUME, GET, param=k) for k in range(64)) + cmd(HEARTBEAT, START))
        waiting, most, answered = [], 0, 0
        t0 = time.monotonic()
        while time.monotonic() - t0 < 8:
            if not waiting:
                # A busy recorder may not have passed the next one on yet.
                waiting.append(self.m.take(timeout=30, to=13, tag=PLAYBACK_VOLUME))
            waiting += self.m.take_all(settle=0.05, to=13, tag=PLAYBACK_VOLUME)
            most = max(most, len(waiting))
            time.sleep(0.5)  # the slow module's pace
            self.answer(waiting.pop(0))
            answered += 1
        # More than 32 are left (at most 16 were answered), so the module
        # ends up with 32 of them once the recorder has passed them on.
        wait_until("32 requests at the module",
                   lambda: len(waiting) + len(self.m.seen(to=13, tag=PLAYBACK_VOLUME)) >= 32, timeout=30)
        waiting += self.m.take_all(settle=0.3, to=13, tag=PLAYBACK_VOLUME)
        most = max(most, len(waiting))
        print("a slow module (%d answers in 8 s) had at most %d requests of one client to answer" % (answered, most))
        self.assertEqual(most, 32)
        # Its answer to the newest of them shows that it took the others
        # before: the client's further commands, the heartbeat among them,
        # go on at once (well before the module would count as standing
        # still).
        t0 = time.monotonic()
        self.answer(waiting[-1])
        self.assertEqual(admin.take(tag=HEARTBEAT, timeout=30)["ret"], 0)
        overtaken = time.monotonic() - t0
        # A module that answers nothing holds the client back for 5 s at
        # most: 32 more requests, and the heartbeat after them is answered.
        t0 = time.monotonic()
        admin.send(b"".join(cmd(PLAYBACK_VOLUME, GET, param=100 + k) for k in range(32)) + cmd(HEARTBEAT, START))
        self.assertEqual(admin.take(tag=HEARTBEAT, timeout=30)["ret"], 0)
        still = time.monotonic() - t0
        print("heartbeat after the newest request was answered: %.2f s; behind a module that answers nothing: "
              "%.2f s" % (overtaken, still))
        self.assertLess(overtaken, 2.5)
        # (Every request reached the module once.)
        self.assertEqual(len(self.m.take_all(to=13, tag=PLAYBACK_VOLUME)), 64 - answered - len(waiting) + 32)
        self.assertLess(self.heartbeat_took(admin), 1.0)


def phone_result(answer):
    """A phone login's outcome: 1 in, else the result of its item 42."""
    if answer.types == PHONE_IN:
        return 1
    return struct.unpack_from("<H", answer.value(LOGIN_ANSWER))[0]


class AccountShareTest(NetCase):
    """The eight network users are shared by PC (TCP, UDP) and phone logins.
    One account holding all of them keeps nobody out: a login takes the
    place of the longest idle session of an account that holds at least two
    more than its own, or of one with fewer rights; no account takes the
    last session of one with more rights than its own."""

    def setUp(self):
        super().setUp()
        self.up()
        admin, _ = self.pc()
        self.assertEqual(admin.ask(USER_ADD, START, user_record("low", "low1", 0, (0, 0, 0)))["ret"], 0)
        admin.close()
        wait_until("the admin's logout", lambda: self.online() == [])

    def online(self):
        """The users online, by account name, as the menu program sees them."""
        body = self.menu.ask(ONLINE, START)["body"]
        return sorted(body[4 + 12 * i:12 + 12 * i].rstrip(b"\0").decode() for i in range(struct.unpack_from("<I", body)[0]))

    def tcp(self, name, password, source):
        """A PC login over TCP from `source`: (link, answer code)."""
        c = pc_connect(self.port, source=source)
        self.addCleanup(c.close)
        return c, c.ask(LOGIN, START, login_body(name, password), timeout=30)["ret"]

    def phone(self, name, password, source, read=True):
        """A phone login from `source`; its outcome (1 in, else the result it
        was given), or None when `read` is false: the phone never reads."""
        v = MobileClient(self.mobile_port, source=source)
        self.addCleanup(v.close)
        if not read:
            v.send(message([version_item(), login_item(name, password)]))
            return v, None
        return v, phone_result(v.login(name, password))

    def admin_gets_in(self, net):
        """An admin TCP login and an admin phone login from new machines of
        `net`: both in; the seconds each took."""
        t0 = time.monotonic()
        admin, ret = self.tcp("admin", ADMIN_PW, machine(net, 100))
        took = [round(time.monotonic() - t0, 2)]
        self.assertEqual(ret, 0)
        self.assertEqual(admin.ask(SYS_INFO)["ret"], 0)
        t0 = time.monotonic()
        _, result = self.phone("admin", ADMIN_PW, machine(net, 101))
        took.append(round(time.monotonic() - t0, 2))
        self.assertEqual(result, 1)
        self.assertEqual(self.online(), ["admin"] * 2 + ["low"] * 6)
        return admin, took

    def the_account_stays_out(self, net):
        """The account that held everything gets no place back, over TCP or
        the phone, whatever it alternates."""
        for k in range(2):
            self.assertEqual(self.tcp("low", "low1", machine(net, 110 + k))[1], USER_FULL)
            self.assertEqual(self.phone("low", "low1", machine(net, 120 + k))[1], 5)
        self.assertEqual(self.online(), ["admin"] * 2 + ["low"] * 6)

    def test_eight_kept_alive_tcp_sessions_of_an_account_without_rights_keep_no_one_out(self):
        lows = [self.tcp("low", "low1", machine(5, i))[0] for i in range(8)]
        # Every user taken; the account cannot take a place from itself.
        self.assertEqual(self.tcp("low", "low1", machine(5, 8))[1], USER_FULL)
        self.assertEqual(self.phone("low", "low1", machine(5, 9))[1], 5)
        # Kept alive: each answers its heartbeat, the first longest ago.
        for c in lows:
            self.assertEqual(c.ask(HEARTBEAT, START)["ret"], 0)
        admin, took = self.admin_gets_in(5)
        # The two sessions that gave way were the longest idle ones: their
        # connections were closed; the others live on.
        self.assertTrue(lows[0].closed() and lows[1].closed())
        for c in lows[2:]:
            self.assertEqual(c.ask(HEARTBEAT, START)["ret"], 0)
        self.the_account_stays_out(5)
        self.assertEqual(admin.ask(SYS_INFO)["ret"], 0)
        print("8 TCP sessions of one account: the admin's TCP and phone logins took %s s" % took)

        # Rights: an account with more rights takes a place from one with
        # fewer, though it holds as many; the one with fewer takes none back.
        for c in lows[2:6]:
            c.close()
        admin.close()
        wait_until("four logouts", lambda: self.online() == ["admin"] + ["low"] * 2)
        for i in range(3):
            self.assertEqual(self.tcp("user", USER_PW, machine(5, 30 + i))[1], 0)
        for i in range(2):
            self.assertEqual(self.tcp("low", "low1", machine(5, 40 + i))[1], 0)
        self.assertEqual(self.online(), ["admin"] + ["low"] * 4 + ["user"] * 3)
        extra, ret = self.tcp("user", USER_PW, machine(5, 42))
        self.assertEqual(ret, 0)
        self.assertEqual(self.online(), ["admin"] + ["low"] * 3 + ["user"] * 4)
        self.assertTrue(lows[6].closed())  # the account's longest idle session
        self.assertEqual(self.tcp("low", "low1", machine(5, 43))[1], USER_FULL)
        # Nobody takes the administrator's one session, however the others
        # take turns.
        for k, (name, pw) in enumerate((("user", USER_PW), ("low", "low1"), ("user", USER_PW), ("low", "low1"))):
            self.tcp(name, pw, machine(5, 50 + k))
        self.assertEqual(self.online().count("admin"), 1)

    def test_eight_phones_of_an_account_without_rights_that_never_read_keep_no_one_out(self):
        for i in range(8):
            self.phone("low", "low1", machine(7, i), read=False)
        wait_until("eight phone users", lambda: self.online() == ["low"] * 8)
        self.assertEqual(self.tcp("low", "low1", machine(7, 8))[1], USER_FULL)
        _, took = self.admin_gets_in(7)
        self.the_account_stays_out(7)
        print("8 phones of one account that never read: the admin's TCP and phone logins took %s s" % took)


class ViewerIdleTest(NetCase):
    """A phone session that neither reads nor sends for the heartbeat time
    of PC users is logged out as they are; one that reads stays."""
    PLAYED = (4, 5, 15)  # the network data module writes the frames
    SCALE = 4  # the 60 s heartbeat time passes in 15 s

    def test_a_phone_that_stops_reading_is_logged_out_and_one_that_reads_stays(self):
        self.up()
        reader = MobileClient(self.mobile_port, source=machine(8, 1))
        self.addCleanup(reader.close)
        self.assertEqual(reader.login("admin", ADMIN_PW).types, PHONE_IN)
        mute = MobileClient(self.mobile_port, rcvbuf=4096, source=machine(8, 2))
        self.addCleanup(mute.close)
        self.assertEqual(mute.login("admin", ADMIN_PW).types, PHONE_IN)
        t0 = time.monotonic()
        out = "mobile user[3]: neither reads nor sends for 60 s, logged out"
        frames = 0
        while out not in self.rec.text():
            reader.read(30)
            frames += 1
            self.assertLess(time.monotonic() - t0, 180, "the phone that does not read is still logged in")
        took = time.monotonic() - t0
        self.assertTrue(mute.closed(30))
        # The reading phone has been there as long, and stays.
        for _ in range(20):
            reader.read(30)
        self.assertNotIn("mobile user[2]: neither reads", self.rec.text())
        print("a phone that stopped reading was logged out %.1f s (x%d) after its login; the reading one got %d "
              "messages meanwhile" % (took, self.SCALE, frames))


class ForgedUdpCommandTest(NetCase):
    """Datagrams that name a UDP session's address and port, from a sender
    that never received its answers, change no account and no setting; the
    session's own client proves itself with its login's token in the param
    word; UDP logins and live viewing are as before, TCP keeps everything."""

    def net_param(self, pc):
        r = pc.ask(NET_PARAM, GET)
        self.assertEqual(r["ret"], 0)
        return r["body"]

    def accounts(self, pc):
        body = pc.ask(USER_LIST, GET)["body"]
        return sorted(body[4 + 12 * i:12 + 12 * i].rstrip(b"\0").decode() for i in range(struct.unpack_from("<I", body)[0]))

    def udp_login(self, link):
        r = link.ask(LOGIN, START, login_body("admin", ADMIN_PW))
        self.assertEqual(r["ret"], 0)
        return struct.unpack("<I", r["body"])[0]

    def test_a_forged_datagram_adds_no_account_and_changes_no_setting(self):
        self.up()
        pc, _ = self.pc()
        # The admin's UDP client, on an address and port another socket of
        # the machine can bind too.
        admin = UdpLink(self.port, source=(machine(9, 1), 0))
        self.addCleanup(admin.close)
        first = self.udp_login(admin)
        # It proves itself with its token: taken. Without it: refused.
        self.assertEqual(admin.ask(USER_ADD, START, user_record("udpok", "u1", 0, (0, 0, 0)), param=first)["ret"], 0)
        net = self.net_param(pc)
        self.assertEqual(admin.ask(NET_PARAM, SET, net, param=first)["ret"], 0)
        self.assertEqual(admin.ask(USER_ADD, START, user_record("nope", "n1"))["ret"], BAD_TOKEN)
        # Its next login has another token.
        while True:
            self.assertEqual(admin.ask(LOGOUT, START)["ret"], 0)
            token = self.udp_login(admin)
            if token != first:
                break
        accounts = self.accounts(pc)
        rights = pc.ask(0x20017, GET, field8("user"))["body"]

        # The forger binds the admin's address and port after the login and
        # never reads: it sent nothing before and has seen no answer.
        forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(forger.close)
        forger.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        forger.bind(admin.sock.getsockname())
        evil = user_record("evil", "e1", 0, (ALL, ALL, ALL))
        moved = bytearray(net)
        struct.pack_into("<H", moved, 36, 9999)  # the mobile port
        forged = [(USER_ADD, START, 0, evil),                 # no proof
                  (USER_ADD, START, first, evil),             # the proof of an earlier login, replayed
                  (NET_PARAM, SET, 0x12345678, bytes(moved)),  # guesses
                  (USER_MODIFY, SET, 0xffffffff, user_record("user", "", 0, (ALL, ALL, ALL))),
                  (USER_DEL, START, token ^ 1, field8("udpok")),
                  # No more guesses are judged, the right one neither.
                  (USER_ADD, START, token, evil),
                  (RESET_ADMIN, START, token, b"")]
        for tag, op, param, body in forged:
            forger.sendto(cmd(tag, op, param=param, body=body), ("127.0.0.1", self.port))
        # The session's client hears each refusal.
        answers = [admin.take(tag=tag, op=REPLY) for tag, _, _, _ in forged]
        self.assertEqual([a["ret"] for a in answers], [BAD_TOKEN] * 4 + [LOCKED] * 3)
        # Nothing changed; the forged account cannot log in.
        self.assertEqual(self.accounts(pc), accounts)
        self.assertEqual(self.net_param(pc), net)
        self.assertEqual(pc.ask(0x20017, GET, field8("user"))["body"], rights)
        c = pc_connect(self.port, source=machine(9, 3))
        self.addCleanup(c.close)
        self.assertEqual(c.ask(LOGIN, START, login_body("evil", "e1"))["ret"], NO_SUCH_USER)

        # UDP logins, queries and live viewing are as before, on the forged
        # session and on a new one ...
        self.assertEqual(admin.ask(SYS_INFO)["ret"], 0)
        other = UdpLink(self.port, source=(machine(9, 2), 0))
        self.addCleanup(other.close)
        other_token = self.udp_login(other)
        self.assertEqual(other.ask(SYS_INFO)["ret"], 0)
        for link in (admin, other):
            link.send(cmd(PREVIEW, START, channel=1))
            m = self.m.take(to=3, tag=PREVIEW, channel=1)
            self.m.answer(m)
            self.assertEqual(link.take(tag=PREVIEW, channel=1)["ret"], 0)
        data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(data.close)
        data.bind((machine(9, 2), 0))
        data.connect(("127.0.0.1", self.port))
        data.send(cmd(PREVIEW_CONN, START, param=7, body=struct.pack("<I", other_token)))
        data.settimeout(15)
        self.assertEqual(struct.unpack_from("<I", data.recv(65536), 8)[0], 0)
        notice = self.m.take(to=3, tag=DATA_CONN_NOTICE, op=START)
        self.assertEqual(struct.unpack_from("<H", notice["body"])[0], 2)  # over UDP
        # ... and over TCP everything is taken without a token.
        self.assertEqual(pc.ask(USER_ADD, START, user_record("tcpok", "t1", 0, (0, 0, 0)))["ret"], 0)
        self.assertEqual(self.accounts(pc), sorted(accounts + ["tcpok"]))


if __name__ == "__main__":
    unittest.main()
