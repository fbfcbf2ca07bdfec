"""What outside clients can do to the running recorder through its network
server: numbers that would overflow, the shared timer table, the login lock
from many addresses, UDP senders that never log in. Many machines are
played by the loopback range: every 127.x.y.z address is this machine's, so
a client binds a source address of its own."""

import re
import selectors
import socket
import struct
import threading
import time
import unittest

from kivtest import board, wait_until
from mobileclient import CHANNEL_ANSWER, DVS_INFO, FORMAT, VERSION, MobileClient
from netclient import GET, SET, START, STOP, UdpLink, cmd, login_body, pc_connect
from test_net_server import ADMIN_PW, ALL, NetCase, user_record

LOGIN, USER_ADD, SYS_INFO, HEARTBEAT = 0x20003, 0x20009, 0x10001, 0x2001c
PLAYBACK_PLAY, PLAYBACK_VOLUME, PLAYBACK_MUTE = 0xD0001, 0xD0012, 0xD0013
NO_MODULE, PLAY_REFUSED = 0x10001, 0xD0001
WRONG, LOCKED, CANNOT_USE = 0x20007, 0x20019, 0x20017
MULTIWIN_CMD = 0xE0001
WM_MODE_SWITCH, WM_SWITCH_WIN, WM_PLAYBACK, WM_SET_SCREEN, WM_DEC_STOP, WM_OUTPUT_AUTO_DETECT = 1, 2, 4, 8, 22, 100
PANEL_ALARM_LED = 0xF000A
TIMERS_FULL = "timer is reach MAX_SYS_TIMERS"
MUTED = " 6audio AOUT_TYPE_MUTE "  # the audio thread took a mute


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
    """MULTIWIN_CMD from network clients: layout and page changes from
    anyone, the screen rectangle only with the local display setup's right,
    a rectangle that holds no live window from nobody, and numbers that
    would overflow break nothing."""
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

        # An account without rights: the screen rectangle, the mode switch
        # and the playback engine's own commands are refused and reach no
        # module; the monitor keeps its eight windows.
        taken = ("wm_command = 8\n", "wm_command = 1\n", "wm_command = 4\n")
        seen = [self.rec.text().count(t) for t in taken]
        for body in (wm(WM_SET_SCREEN, 0, 0, 1, 1), wm(WM_SET_SCREEN, 0, 0, 1024, 768),
                     wm(WM_MODE_SWITCH, 0, 3, 0, 0, 1024, 768), wm(WM_PLAYBACK, 1, 0), wm(WM_DEC_STOP, 0, 1),
                     wm(WM_OUTPUT_AUTO_DETECT, 0, 0)):
            self.assertEqual(low.ask(MULTIWIN_CMD, START, body)["ret"], CANNOT_USE, body[:4])
        self.assertEqual(self.laid_out(low, 3, 0), full)
        self.assertEqual([self.rec.text().count(t) for t in taken], seen)
        # Its layout and page changes are taken.
        quad = self.laid_out(low, 1, 1)
        self.assertEqual(sorted(quad.values()), [(2, 0, 510, 384), (2, 384, 510, 384), (514, 0, 510, 384),
                                                 (514, 384, 510, 384)])
        self.assertEqual(self.laid_out(low, 3, 0), full)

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

    TAKEN = re.compile(r"conn\[\d+\] : ipaddr = ([0-9a-f]+), port = \d+")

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
        taken, seen = set(), [0]

        def took():
            """How many senders the recorder has taken so far (each gets a
            UDP connection of its own, its address on the console)."""
            text = self.rec.text()
            for m in self.TAKEN.finditer(text, seen[0]):
                taken.add(int(m.group(1), 16))
            seen[0] = max(seen[0], len(text) - 200)  # the last line may be half printed
            return len(taken)

        def address_of(i):
            return struct.unpack(">I", socket.inet_aton(machine(3, i)))[0]

        # 1,500 senders, each from a loopback address of its own, each one
        # datagram, none reading an answer; a hundred at a time, so that the
        # recorder's socket has room for them.
        for first in range(0, 1500, 100):
            batch = range(first, first + 100)
            missing = list(batch)
            for attempt in range(10):
                for i in missing:
                    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    u.bind((machine(3, i), 0))
                    u.sendto(wrong, ("127.0.0.1", self.port))
                    u.close()
                # Followed as the recorder takes them. On a busy machine a
                # datagram can be lost: to a full socket buffer, or in the
                # socket of a new UDP connection that it reached between
                # that socket's bind and connect and that was closed before
                # reading it. Once the server socket is empty and the
                # recorder took nothing more in two looks, what it has not
                # taken is sent again (a late one taken twice does no harm).
                count, still, since = took(), 0, time.monotonic()
                while True:
                    missing = [i for i in batch if address_of(i) not in taken]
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
        mutes_before = self.rec.text().count(MUTED)
        n = 96
        burst = [c for k in range(n) for c in (cmd(PLAYBACK_MUTE, START if k % 2 == 0 else STOP),
                                               cmd(PLAYBACK_VOLUME, SET, body=struct.pack("<I", k % 16)))]
        # The admin's requests come back within 10 s all along (they take
        # hundredths of a second; when the audio thread took one mute per
        # output block, some waited 13 s up to more than a minute) ...
        self.flood(admin, {x: burst for x in lows}, n * len(lows), timeout=10)
        # ... and every mute reached the audio thread.
        self.rec.wait_for(MUTED, count=mutes_before + n // 2 * len(lows), timeout=60)


if __name__ == "__main__":
    unittest.main()
