"""The network, e-mail, local display and channel-name screens in the
running menu program beside the real recorder, driven by board control's
panel keys and mouse from the configuration hub: a static address saved
reaches the stored section and the simulated interface, a port conflict and
a changed mobile port give their boxes, DHCP is followed by a re-get showing
the simulated lease; DDNS checks, the maker's domain following the account
and its registration against a loopback service; PPPoE dials failing,
connecting, hung up and cancelled; the test mail over TLS to python3-aiosmtpd,
also with the main module held back by a DDNS registration, and the mail
checks; the language variants and the MAC window; the live
sequence and a channel name on the live view and the overlay."""

import json
import os
import shlex
import shutil
import socket
import struct
import tempfile
import threading
import time
import unittest

from kivtest import RecorderCase, default_routes, read_png_rgb, wait_until
from menucase import MenuScreen, admin_menu, cfg_section, key_login, login_by_keys, open_menu, store_ports
from netclient import REPLY, SET, START, cmd, free_port, pc_login
from test_alarm_mail import Peer, make_cert

ADMIN_PW = "480721"
RIGHT, DOWN, LEFT, UP = (0xF8, 0x01), (0xF8, 0x03), (0xF8, 0x27), (0xF8, 0x02)
EXIT, MENU, PLUS, MINUS = (0xF8, 0x16), (0xF8, 0x3A), (0xF8, 0x18), (0xF8, 0x17)
ENTER, BACK = (0xF8, 0x19), (0xF8, 0x4B)
LEASE = ("192.168.7.50", "255.255.255.0", "192.168.7.1", "192.168.7.2")
NET_GRID = [[339, 341], [306], [308, 309], [311, 312], [314], [316, 318], [320, 322], [324], [326, 328], [329],
            [332], [334], [336], [340, 337, 338]]
LOCAL_GRID = [[458, 459], [464, 466], list(range(469, 477)), [478, 479], [481], [482, 483]]
SMTP_GRID = [[351, 2748, 352], [354], [356], [358], [360], [362], [364], [365, 366]]


def ip_text(v):
    return socket.inet_ntoa(struct.pack(">I", int(v)))


class NetsetCase(RecorderCase, MenuScreen):
    def setUp(self):
        super().setUp()
        self.port = free_port()
        store_ports(self, self.port)
        # The maker's DDNS service on loopback: each request answered by the
        # status the test chose (0 accepts).
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.addCleanup(self.udp.close)
        self.ddns_status = 0
        self.ddns_silent = False  # True: requests are kept and never answered
        self.ddns_requests = []
        threading.Thread(target=self.serve_ddns, daemon=True).start()
        self.tmp = tempfile.mkdtemp(prefix="kv.netset.", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.cert = make_cert(self.tmp, "good", "localhost")
        self.sport = free_port()
        self.write("/board/net/dhcp.server", " ".join(LEASE) + "\n")
        self.rec = self.start(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1,
                              KIV_MOSK_DDNS2_SERVER="127.0.0.1:%d" % self.udp.getsockname()[1],
                              KIV_MOSK_DDNS2_SERVER2="127.0.0.1:%d" % self.udp.getsockname()[1],
                              KIV_SMTPS_PORT=self.sport, KIV_SMTP_PORT=free_port(), KIV_SMTP_CA_FILE=self.cert[0],
                              KIV_SMTP_TIMEOUT_MS=10000)
        self.tools = self.procs[0]
        self.ui = self.log_in()

    def log_in(self):
        return admin_menu(self, self.rec, 1, 0x120)

    def serve_ddns(self):
        while True:
            try:
                data, peer = self.udp.recvfrom(1024)
            except OSError:
                return
            self.ddns_requests.append(data)
            if self.ddns_silent:
                continue
            self.udp.sendto(struct.pack("<BBHH", 1, 2, 1, self.ddns_status), peer)

    # ---- the board and the stored configuration ----

    def write(self, target, text):
        path = self.root.path(target)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def read(self, target):
        try:
            with open(self.root.path(target)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def eth0(self):
        return dict(line.split(" ", 1) for line in self.read("/board/net/eth0.if").splitlines() if " " in line)

    # ---- the menu ----

    def state(self, t):
        return t["netset"]["net"]

    def ctl(self, t, cls, wid):
        """Control `wid` of the window of class `cls`."""
        return [c for c in self.ui.window(t, cls)["children"] if c["id"] == wid][0]

    def click(self, t, cls, wid):
        x0, y0, x1, y1 = self.ctl(t, cls, wid)["rect"]
        self.ui.click((x0 + x1) // 2, (y0 + y1) // 2)

    def chars(self, text):
        for c in text:
            self.ui.key(0x00, ord(c))

    def grid_id(self, t, window_id):
        d = [d for d in t["kit"]["dialogs"] if d["id"] == window_id]
        return d[0]["grid"]["id"] if d else None

    def go(self, window_id, grid, wid):
        """The focus moved over the screen's grid to `wid` by the arrow keys."""
        def where(i):
            for r, row in enumerate(grid):
                if i in row:
                    return r, row.index(i)
            raise AssertionError("%d not in the grid" % i)
        for _ in range(40):
            now = self.grid_id(self.ui.tree(), window_id)
            if now == wid:
                return
            (r, c), (tr, tc) = where(now), where(wid)
            key = UP if tr < r else DOWN if tr > r else LEFT if tc < c else RIGHT
            self.ui.key(*key)
            self.ui.wait_tree("the focus moved from %d" % now, lambda t: self.grid_id(t, window_id) != now)
        raise AssertionError("the focus did not reach %d" % wid)

    def list_text(self, t):
        """The text the DDNS list's box shows."""
        return [c for c in self.ctl(t, "NETSET", 320)["children"] if c["id"] == 100][0]["text"]

    def boxes(self, t):
        return [b["text"] for b in t["kit"]["boxes"]]

    def box(self, text):
        """Waits for a box with `text`, then closes it by the exit key."""
        self.ui.wait_tree(text, lambda t: text in self.boxes(t))
        self.ui.key(*EXIT)
        return self.ui.wait_tree("the box closed", lambda t: text not in self.boxes(t) and t)

    def open_hub(self):
        self.ui.key(*MENU)
        t = self.shown("MAINMENU", "the main menu")
        x0, y0, x1, y1 = self.ui.find(t, 85)["rect"]
        self.ui.click((x0 + x1) // 2, (y0 + y1) // 2)
        return self.shown("SYSSET", "the configuration hub")

    def open_netset(self):
        t = self.open_hub()
        self.click(t, "SYSSET", 166)
        # A closed window's state stays in the dump (hwnd 0): wait for the new window's loads.
        return self.ui.wait_tree("the network section and the account", lambda t: (n := self.state(t))["hwnd"]
                                 and n["net_loaded"] and n["account_loaded"] and self.ui.window(t, "NETSET") and t)

    def save(self, t, text):
        """SAVE clicked; waits for the result box `text` and closes it."""
        self.click(t, "NETSET", 337)
        return self.box(text)


class NetsetTest(NetsetCase):
    def test_addresses_ports_and_dhcp(self):
        t = self.open_netset()
        saved = self.state(t)["shown"]
        self.assertFalse(self.ctl(t, "NETSET", 339)["text"] == "" or self.state(t)["dhcp"])
        # DHCP saved off: ticked shows 0.0.0.0 everywhere, unticked the values.
        self.click(t, "NETSET", 339)
        t = self.ui.wait_tree("0.0.0.0 shown", lambda t: self.state(t)["shown"] == ["0.0.0.0"] * 4 and t)
        self.assertFalse(self.ctl(t, "NETSET", 306)["enabled"])
        self.click(t, "NETSET", 339)
        t = self.ui.wait_tree("the values back", lambda t: self.state(t)["shown"] == saved and t)
        self.assertTrue(self.ctl(t, "NETSET", 306)["enabled"])

        # A static address: the last field of each address typed by the panel.
        want = []
        for wid, last in ((306, "77"), (308, "0"), (311, "9"), (314, "53")):
            self.go(30, NET_GRID, wid)
            for _ in range(3):
                self.ui.key(*ENTER)
            self.chars(last)
            i = [306, 308, 311, 314].index(wid)
            want.append(".".join(saved[i].split(".")[:3] + [last]))
            self.ui.wait_tree("%d typed" % wid, lambda t: self.state(t)["shown"][i] == want[i])
        t = self.save(self.ui.tree(), "PARAMETER CONFIGURATION SUCCESS!")
        stored = wait_until("the stored section", lambda: (c := cfg_section(self.root, "net_param")) and
                            ip_text(c["net_param.ip"]) == want[0] and c, timeout=30)
        self.assertEqual([ip_text(stored["net_param." + k]) for k in ("ip", "netmask", "gateway", "dns")], want)
        eth0 = self.eth0()
        self.assertEqual((eth0["addr"], eth0["netmask"]), (want[0], want[1]))
        self.assertIn(("eth0", want[2]), default_routes(self.root))
        self.assertIn("nameserver " + want[3], self.read("/etc/resolv.conf"))

        # HTTP port equal to the server port: refused (91), nothing stored.
        server = self.ctl(t, "NETSET", 316)["text"]
        http = self.ctl(t, "NETSET", 318)["text"]
        self.go(30, NET_GRID, 318)
        self.chars(server)
        self.ui.wait_tree("the port typed", lambda t: self.ctl(t, "NETSET", 318)["text"] == server)
        t = self.save(self.ui.tree(), "PARAMETER CONFIGURATION FAILURE!")
        self.assertEqual(cfg_section(self.root, "net_param")["net_param.httpPort"], http)
        self.go(30, NET_GRID, 318)
        self.chars(http)
        # A changed mobile port: stored, a reboot asked for (none started).
        self.go(30, NET_GRID, 322)
        self.chars("9123")
        self.ui.wait_tree("the port typed", lambda t: self.ctl(t, "NETSET", 322)["text"] == "9123")
        t = self.save(self.ui.tree(), "SETUP SUCCESSFUL, NEED TO REBOOT!")
        # The recorder answers before it stores.
        wait_until("the mobile port stored",
                   lambda: cfg_section(self.root, "net_param")["net_param.mobilePort"] == "9123", timeout=30)

        # DHCP on: after the reply a new get shows the simulated lease.
        gets = self.state(t)["gets"]
        self.click(t, "NETSET", 339)
        t = self.save(self.ui.tree(), "PARAMETER CONFIGURATION SUCCESS!")
        t = self.ui.wait_tree("the lease shown", lambda t: self.state(t)["gets"] > gets and
                              self.state(t)["shown"] == list(LEASE) and t)
        self.assertFalse(self.ctl(t, "NETSET", 306)["enabled"])
        self.assertEqual(self.eth0()["addr"], LEASE[0])
        # DHCP saved on: the box changes no value.
        self.click(t, "NETSET", 339)
        t = self.ui.wait_tree("the fields enabled", lambda t: self.ctl(t, "NETSET", 306)["enabled"] and t)
        self.assertEqual(self.state(t)["shown"], list(LEASE))
        self.click(t, "NETSET", 338)
        self.gone("NETSET")

    def test_ddns_checks_and_the_makers_registration(self):
        t = self.open_netset()
        self.assertEqual(self.state(t)["ddns_type"], 0)
        # NOT USED with empty fields passes.
        t = self.save(t, "PARAMETER CONFIGURATION SUCCESS!")
        # The list by the plus key: the maker's service, then 3322, then DynDNS.
        self.go(30, NET_GRID, 320)
        self.ui.key(*PLUS)
        t = self.ui.wait_tree("the maker's service", lambda t: not self.ctl(t, "NETSET", 324)["enabled"] and t)
        self.ui.key(*PLUS)
        self.ui.key(*PLUS)
        t = self.ui.wait_tree("DynDNS", lambda t: self.list_text(t) == "www.dyndns.com" and t)
        self.assertTrue(self.ctl(t, "NETSET", 324)["enabled"])
        t = self.save(t, "PARAMETER CAN NOT BE EMPTY!")
        self.assertEqual(cfg_section(self.root, "net_param")["net_param.ddnsType"], "0")
        # Back to the maker's service: the domain follows the typed account.
        self.go(30, NET_GRID, 320)
        self.ui.key(*MINUS)
        self.ui.key(*MINUS)
        t = self.ui.wait_tree("the maker's service", lambda t: not self.ctl(t, "NETSET", 324)["enabled"] and t)
        self.go(30, NET_GRID, 326)
        self.chars("ab")
        self.ui.wait_tree("ab", lambda t: self.ctl(t, "NETSET", 324)["text"] == "ab.ddns.kivdvr.net")
        self.chars("c")
        t = self.ui.wait_tree("abc", lambda t: self.ctl(t, "NETSET", 324)["text"] == "abc.ddns.kivdvr.net" and t)
        self.go(30, NET_GRID, 328)
        self.chars("pw4")
        t = self.ui.wait_tree("the password typed", lambda t: self.ctl(t, "NETSET", 328)["text"] == "***" and t)
        self.click(t, "NETSET", 340)
        t = self.box("DDNS REGISTER SUCCESS!")
        self.assertEqual(self.ddns_requests[-1][8:14], b"abcpw4")
        self.ddns_status = 1
        self.click(t, "NETSET", 340)
        t = self.box("DDNS REGISTER FAILURE!")
        self.assertNotIn("pw4", json.dumps(t))
        self.assertNotIn("pw4", self.rec.text())

    def test_pppoe_dial_fails_connects_and_hangs_up(self):
        # Every attempt takes a moment, so that each count is seen.
        self.write("/board/tools.script", "pppoe-start delay=2500 result=0\n")
        t = self.open_netset()
        self.go(30, NET_GRID, 334)
        self.chars("alice")
        self.go(30, NET_GRID, 336)
        self.chars("wonder")
        t = self.ui.wait_tree("typed", lambda t: self.ctl(t, "NETSET", 334)["text"] == "alice" and
                              self.ctl(t, "NETSET", 336)["text"] == "******" and t)
        self.click(t, "NETSET", 332)
        for text in ("PPPoE DIALING, TIMES 1", "PPPoE DIALING, TIMES 2"):
            self.ui.wait_tree(text, lambda t: text in self.boxes(t), timeout=60)
        self.box("PPPoE CONNECT FAILURE!")
        self.assertEqual(cfg_section(self.root, "net_param")["net_param.pppoeUser"], '"alice"')
        # A peer that knows the account: the address shows, the button reads BREAK.
        self.write("/board/tools.script", "")
        self.write("/board/net/pppoe.peer", "alice wonder 10.64.0.7\n")
        t = self.ui.tree()
        self.click(t, "NETSET", 332)
        t = self.box("PPPoE CONNECT SUCCESS!")
        self.assertEqual(self.ctl(t, "NETSET", 332)["text"], "BREAK")
        self.assertEqual(self.state(t)["pppoe_ip"], 0x0A400007)
        # BREAK: hung up at once, and the link goes.
        self.click(t, "NETSET", 332)
        t = self.ui.wait_tree("DIAL UP", lambda t: self.ctl(t, "NETSET", 332)["text"] == "DIAL UP" and t)
        self.assertEqual(self.state(t)["pppoe_ip"], 0)
        wait_until("the link down", lambda: self.read("/board/net/ppp0").strip() == "", timeout=30)
        # CANCEL in the dial box hangs up as well.
        self.write("/board/tools.script", "pppoe-start delay=3000 result=0\n")
        self.click(t, "NETSET", 332)
        self.ui.wait_tree("the dial box", lambda t: "PPPoE DIALING, TIMES 1" in self.boxes(t))
        hangups = self.state(self.ui.tree())["hangups"]
        self.ui.key(*EXIT)
        t = self.ui.wait_tree("hung up", lambda t: self.state(t)["hangups"] > hangups and not self.boxes(t) and t)
        self.assertEqual(self.ctl(t, "NETSET", 332)["text"], "DIAL UP")
        self.assertNotIn("wonder", self.rec.text() + json.dumps(t))


class RefusedSaveTest(NetsetCase):
    def log_in(self):
        # As a user does: by the login dialog.
        ui = open_menu(self, self.rec)
        key_login(ui, ADMIN_PW)
        return ui

    def test_a_refused_save_keeps_the_saved_section(self):
        t = self.open_netset()
        saved = self.state(t)["shown"]
        stored = cfg_section(self.root, "net_param")
        self.assertEqual(stored["net_param.dhcpOn"], "0")
        # DHCP ticked over the static section, DynDNS without a domain: SAVE
        # stops at 92.
        self.click(t, "NETSET", 339)
        self.ui.wait_tree("0.0.0.0 shown", lambda t: self.state(t)["shown"] == ["0.0.0.0"] * 4)
        self.go(30, NET_GRID, 320)
        self.ui.key(*PLUS)
        self.ui.wait_tree("the maker's service", lambda t: not self.ctl(t, "NETSET", 324)["enabled"])
        self.ui.key(*PLUS)
        self.ui.key(*PLUS)
        t = self.ui.wait_tree("DynDNS", lambda t: self.list_text(t) == "www.dyndns.com" and t)
        t = self.save(t, "PARAMETER CAN NOT BE EMPTY!")
        # DHCP unticked: the saved addresses again, not the 0.0.0.0 shown.
        self.click(t, "NETSET", 339)
        t = self.ui.wait_tree("the saved values back", lambda t: self.state(t)["shown"] == saved and t)
        self.assertTrue(self.ctl(t, "NETSET", 306)["enabled"])
        # Again ticked and refused; then DIAL UP, which sets the section with
        # the PPPoE account first: the recorder keeps the saved addresses,
        # static, and no DDNS service.
        self.click(t, "NETSET", 339)
        t = self.save(self.ui.tree(), "PARAMETER CAN NOT BE EMPTY!")
        self.go(30, NET_GRID, 334)
        self.chars("alice")
        t = self.ui.wait_tree("typed", lambda t: self.ctl(t, "NETSET", 334)["text"] == "alice" and t)
        self.click(t, "NETSET", 332)
        now = wait_until("the account stored", lambda: (c := cfg_section(self.root, "net_param")) and
                         c["net_param.pppoeUser"] == '"alice"' and c, timeout=30)
        for key in ("dhcpOn", "ddnsType", "ip", "netmask", "gateway", "dns"):
            self.assertEqual(now["net_param." + key], stored["net_param." + key], key)
        self.assertEqual(self.eth0()["addr"], saved[0], "still on the network")


class NetsetTextsTest(NetsetCase):
    """DDNS and PPPoE texts with blanks, quotes and shell characters, typed
    by the panel after a login through the login dialog: SAVE stores them,
    the provider registers the host with them and DIAL UP connects with
    them."""

    USER, PASSWORD = "bo b'$(x)", 'p w;&|$"\'<>(){}[]*?~!#'

    def log_in(self):
        ui = open_menu(self, self.rec)
        ui.key(*MENU)
        login_by_keys(ui, ADMIN_PW)
        ui.wait_tree("the main menu", lambda t: (w := ui.window(t, "MAINMENU")) and w["visible"])
        ui.key(*EXIT)
        ui.wait_tree("the live view", lambda t: ui.window(t, "MAINMENU") is None)
        return ui

    def type_in(self, wid, text):
        """The field clicked (the on-screen keyboard opens beside it and
        takes the keys), `text` typed by the panel's character keys, the
        keyboard closed by a right click."""
        self.click(self.ui.tree(), "NETSET", wid)
        kbd = self.ui.wait_tree("the keyboard", lambda t: (k := self.ui.window(t, "CHARKBD")) and k["visible"] and k)
        self.chars(text)
        self.ui.wait_tree("%d typed" % wid, lambda t: len(self.ctl(t, "NETSET", wid)["text"]) == len(text))
        x0, y0, x1, y1 = kbd["rect"]
        self.ui.click(x0 + 2, y1 - 3, button="right")
        self.ui.wait_tree("the keyboard closed", lambda t: not self.ui.window(t, "CHARKBD")["visible"])

    def test_texts_with_any_character_are_saved_registered_and_dialled(self):
        host = "bob;x.dyndns.org"
        self.write("/board/net/ddns.accounts", "dyndns %s %s %s\n" % (
            shlex.quote(self.USER), shlex.quote(self.PASSWORD), shlex.quote(host)))
        self.write("/board/net/pppoe.peer", "%s %s 10.64.0.7\n" % (shlex.quote(self.USER),
                                                                 shlex.quote(self.PASSWORD)))
        t = self.open_netset()
        # DynDNS (the third step of the plus key), its host, account and password.
        self.go(30, NET_GRID, 320)
        for _ in range(3):
            self.ui.key(*PLUS)
        self.ui.wait_tree("DynDNS", lambda t: self.list_text(t) == "www.dyndns.com")
        for wid, text in ((324, host), (326, self.USER), (328, self.PASSWORD), (334, self.USER),
                          (336, self.PASSWORD)):
            self.type_in(wid, text)
        t = self.ui.tree()
        for wid, text in ((324, host), (326, self.USER), (334, self.USER)):
            self.assertEqual(self.ctl(t, "NETSET", wid)["text"], text)
        t = self.save(t, "PARAMETER CONFIGURATION SUCCESS!")
        stored = cfg_section(self.root, "net_param")
        self.assertEqual(stored["net_param.ddnsHost"], json.dumps(host))
        self.assertEqual(stored["net_param.pppoeUser"], json.dumps(self.USER))
        # The provider took the account: the host's record holds the address.
        wait_until("the host registered", lambda: host in self.read("/board/net/ddns.hosts"), timeout=60)
        # DIAL UP with the account.
        self.click(t, "NETSET", 332)
        t = self.box("PPPoE CONNECT SUCCESS!")
        self.assertEqual(self.state(t)["pppoe_ip"], 0x0A400007)
        self.assertNotIn(self.PASSWORD, self.rec.text() + self.tools.text())


class MailTest(NetsetCase):
    def setUp(self):
        super().setUp()
        # The TLS mail server (the recorder's plain SMTP port has none) and
        # the stored mail section: enabled, without SSL.
        self.peer = Peer("smtps", self.sport, os.path.join(self.tmp, "mail"), self.cert)
        self.addCleanup(lambda: self.peer.p.poll() is not None or self.peer.stop())

        def text(s):
            b = s.encode()
            return b + b"\0" * (64 - len(b))
        body = bytes([1, 0, 0, 0]) + text("localhost") + text("dvr@example.org") + text("alarm") + \
            text("s3cret") + text("guard@example.org")
        self.pc, _ = pc_login(self.port, "admin", ADMIN_PW)
        self.addCleanup(self.pc.close)
        self.assertEqual(self.pc.ask(0x10031, SET, body + b"\0" * (580 - len(body)))["ret"], 0)

    def open_mail(self):
        t = self.open_netset()
        self.click(t, "NETSET", 312)
        return self.ui.wait_tree("the mail section", lambda t: self.state(t)["smtp"]["loaded"] and t)

    def test_test_mail_over_tls_and_the_checks(self):
        peer = self.peer
        t = self.open_mail()
        self.assertFalse(self.ui.window(t, "NETSET")["enabled"])
        self.assertEqual(self.ctl(t, "SMTPWND", 354)["text"], "localhost")
        self.assertEqual(self.ctl(t, "SMTPWND", 360)["text"], "******")
        self.assertNotIn("s3cret", json.dumps(t))
        # SSL on, EMAIL TEST: the shown settings go first, then the mail.
        self.click(t, "SMTPWND", 2748)
        self.click(t, "SMTPWND", 352)
        self.box("TEST SUCCESS!")
        self.assertEqual(len(peer.mails()), 1)
        self.assertEqual(cfg_section(self.root, "mail")["mail.ssl"], "1")
        # The server stopped: the test fails, for want of a connection.
        peer.stop()
        self.click(self.ui.tree(), "SMTPWND", 352)
        t = self.box("NETWORK ERROR")
        # Differing passwords, then an enabled mail without a receiver.
        self.go(32, SMTP_GRID, 362)
        self.chars("other")
        self.ui.wait_tree("typed", lambda t: self.ctl(t, "SMTPWND", 362)["text"] == "*****")
        self.click(self.ui.tree(), "SMTPWND", 365)
        self.box("PASSWORDS DO NOT MATCH!")
        self.go(32, SMTP_GRID, 362)
        self.chars("s3cret")
        self.go(32, SMTP_GRID, 364)
        self.ui.key(*BACK)
        t = self.ui.wait_tree("no receiver", lambda t: self.ctl(t, "SMTPWND", 364)["text"] == "" and t)
        self.click(t, "SMTPWND", 365)
        t = self.box("PARAMETER CAN NOT BE EMPTY!")
        self.assertEqual(cfg_section(self.root, "mail")["mail.receiver"], '"guard@example.org"')
        self.assertNotIn("s3cret", self.rec.text())
        self.click(t, "SMTPWND", 366)
        t = self.gone("SMTPWND")
        self.assertTrue(self.ui.window(t, "NETSET")["enabled"])

    def test_the_test_waits_for_the_shown_settings_while_the_main_module_is_held(self):
        """The main module held back: a PC client's registration at the
        maker's DDNS service, which keeps every request and answers none,
        holds it in its tries for the service's answer, and the shown
        settings wait behind that; the alarm module that sends the test mail
        is free meanwhile. The test mail still goes with the settings shown
        (SSL just ticked), not the stored ones (plain SMTP, where nothing
        listens: "NETWORK ERROR")."""
        t = self.open_mail()
        self.ddns_silent = True
        account = b"held".ljust(32, b"\0") + b"pw".ljust(32, b"\0")
        self.pc.send(cmd(0x10036, START, body=account))
        wait_until("the registration waits for the service", lambda: self.ddns_requests, timeout=30)
        sets = self.state(t)["smtp"]["sets"]
        self.click(t, "SMTPWND", 2748)
        self.click(t, "SMTPWND", 352)
        self.ui.wait_tree("the shown settings sent", lambda t: self.state(t)["smtp"]["sets"] > sets)
        tip = "START TEST,PLEASE WAIT..."
        t = self.ui.wait_tree("the test's result", lambda t: [b for b in self.boxes(t) if b != tip] and t, timeout=90)
        self.assertEqual([b for b in self.boxes(t) if b != tip], ["TEST SUCCESS!"])
        self.assertEqual(len(self.peer.mails()), 1)
        self.assertEqual(cfg_section(self.root, "mail")["mail.ssl"], "1")
        # The registration failed for want of an answer: the main module was
        # held through all its tries.
        self.assertNotEqual(self.pc.take(30, tag=0x10036, op=REPLY)["ret"], 0)
        self.box("TEST SUCCESS!")


class VariantsTest(NetsetCase):
    def test_korean_russian_and_the_mac(self):
        self.ui.cmd("lang 13")
        t = self.open_netset()
        self.assertEqual(self.ctl(t, "NETSET", 339)["text"], "DHCP IP")
        self.assertEqual(self.ctl(t, "NETSET", 341)["text"], "UPNP")
        # The MAC window shows eth0's MAC in capitals and changes nothing.
        self.click(t, "NETSET", 309)
        t = self.shown("MACWND")
        mac = [self.ctl(t, "MACWND", wid)["text"] for wid in range(339, 350, 2)]
        self.assertEqual(":".join(mac), self.eth0()["mac"].upper())
        self.assertTrue(all(not self.ctl(t, "MACWND", wid)["enabled"] for wid in range(339, 350, 2)))
        self.ui.key(*EXIT)
        t = self.gone("MACWND")
        self.click(t, "NETSET", 338)
        self.gone("NETSET")
        self.ui.key(*EXIT)
        self.gone("SYSSET")
        self.ui.key(*EXIT)
        self.gone("MAINMENU")
        # Russian: the SSL box at x 240 of the mail window.
        self.ui.cmd("lang 5")
        t = self.open_netset()
        self.click(t, "NETSET", 312)
        t = self.shown("SMTPWND")
        w = self.ui.window(t, "SMTPWND")
        self.assertEqual(self.ctl(t, "SMTPWND", 2748)["rect"][0] - w["client"][0], 240)


class LocalDisplayTest(NetsetCase):
    def open_localdisp(self):
        t = self.open_hub()
        self.click(t, "SYSSET", 169)
        return self.shown("LOCALDISP")

    def test_sequence_and_channel_names(self):
        t = self.open_localdisp()
        # Sequence on, dwell 6 s (long enough for a screenshot of each page
        # on a busy machine), full pages 1 and 3 only.
        for wid in range(469, 477):
            if (wid in (469, 471)) != self.checked(t, wid):
                self.click(t, "LOCALDISP", wid)
        if not self.checked(t, 464):
            self.click(t, "LOCALDISP", 464)
        self.go(36, LOCAL_GRID, 466)
        self.chars("6")
        t = self.ui.wait_tree("the page toggles", lambda t: self.ctl(t, "LOCALDISP", 466)["text"] == "6" and
                              [self.checked(t, w) for w in range(469, 477)] ==
                              [True, False, True, False, False, False, False, False] and self.checked(t, 464) and t)
        self.click(t, "LOCALDISP", 482)
        t = self.box("PARAMETER CONFIGURATION SUCCESS!")
        raw = bytes.fromhex(wait_until("the stored section",
                                       lambda: (d := cfg_section(self.root, "local_display")["local_display.data"])
                                       [4:6] == "01" and d, timeout=30))
        self.assertEqual(raw, bytes([0, 0, 1, 6, 5, 0, 0, 0]) + raw[8:16] + bytes([0, raw[17], 0, 0]))
        self.assertEqual(bytes.fromhex(self.ui.tree()["netset"]["localdisp"]["sent"]), raw)

        # GATE for channel 1 and a whole 16-character name for channel 3.
        self.click(t, "LOCALDISP", 458)
        t = self.shown("CHNAMEWND")
        self.assertIn("cells=5 first=0", self.osd(1))
        self.assertFalse(self.ui.window(t, "LOCALDISP")["enabled"])
        grid = [[485, 487], [489, 491], [493, 495], [497, 499], [500, 501]]
        self.go(37, grid, 487)
        self.chars("GATE")
        self.go(37, grid, 491)
        self.chars("DOCK-GATE-NORTH1")
        t = self.ui.wait_tree("typed", lambda t: self.ctl(t, "CHNAMEWND", 491)["text"] == "DOCK-GATE-NORTH1" and t)
        self.click(t, "CHNAMEWND", 500)
        self.ui.wait_tree("the result over the name window", lambda t: [b for b in t["kit"]["boxes"] if
                          b["text"] == "PARAMETER CONFIGURATION SUCCESS!" and
                          b["owner"] == self.ui.window(t, "CHNAMEWND")["hwnd"]])
        self.ui.key(*EXIT)
        wait_until("the live title", lambda: self.ui.control(257)["text"] == "GATE", timeout=20)
        # The title in channel 1's picture: four character cells instead of
        # the five of "CH 02".
        wait_until("the title in the overlay", lambda: "cells=4 first=0" in self.osd(1), timeout=20)
        self.assertEqual(self.ui.control(259)["text"], "DOCK-GATE-NORTH1")
        self.assertEqual(bytes.fromhex(self.ui.tree()["dispatch"]["chn_names"])[48:64], b"DOCK-GATE-NORTH1")
        names = cfg_section(self.root, "chn_name")
        self.assertEqual(names["chn_name[1].name"], '"GATE"')
        self.assertEqual(names["chn_name[3].name"], '"DOCK-GATE-NORTH1"')

        # Closed down to the live view: the sequence steps over channels 0 and 2.
        for cls in ("CHNAMEWND", "LOCALDISP", "SYSSET", "MAINMENU"):
            self.ui.wait_tree("no box", lambda t: not t["kit"]["boxes"])
            self.ui.key(*EXIT)
            self.gone(cls)
        seen, shots = [], {}
        deadline = time.monotonic() + 180
        while ((len([v for v in seen if v[0] == 0]) < 3 or len(shots) < 2) and
               time.monotonic() < deadline):
            v = self.ui.tree()["live"]
            page = (v["split_type"], v["cur_page"])
            if page not in seen[-1:]:
                seen.append(page)
            if page[0] == 0 and page not in shots:
                # The monitor while that page shows: kept when the page still
                # shows after a shot that took less than the 6 s dwell (so the
                # page cannot have gone and come back); on a busy machine the
                # next showing of the page gives another try.
                path = self.root.path("/page%d.png" % page[1])
                began = time.monotonic()
                self.ui.board("screenshot", path)
                v = self.ui.tree()["live"]
                if (v["split_type"], v["cur_page"]) == page and time.monotonic() - began < 5.5:
                    _, _, rows = read_png_rgb(path)
                    shots[page] = [[tuple(row[3 * i:3 * i + 3]) for i in range(0, 1024, 16)]
                                   for row in rows[100:700:16]]
            time.sleep(0.2)
        pages = [v for v in seen if v[0] == 0]
        self.assertEqual(set(pages), {(0, 0), (0, 2)}, seen)
        self.assertGreaterEqual(len(pages), 3, seen)
        # The two full-screen pages show different cameras.
        self.assertEqual(set(shots), {(0, 0), (0, 2)})
        a, b = shots[(0, 0)], shots[(0, 2)]
        differ = sum(1 for ra, rb in zip(a, b) for pa, pb in zip(ra, rb)
                     if sum(abs(x - y) for x, y in zip(pa, pb)) > 60)
        self.assertGreater(differ, len(a) * len(a[0]) // 4, "channels 0 and 2 look alike")

    def osd(self, channel):
        """The overlay device of a channel's picture, as the board reports it."""
        dev = self.ui.tree()["dispatch"]["osd_win_dev"][channel]
        return self.ui.board("osd", str(dev))

    def checked(self, t, wid):
        return self.ctl(t, "LOCALDISP", wid)["flags"] & 0x10 != 0


if __name__ == "__main__":
    unittest.main()
