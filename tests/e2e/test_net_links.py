"""The recorder's network links through the real recorder and tools server:
PPPoE dials, DDNS updates and UPnP mappings started by the main module's
commands (sent here by a module of our own playing the communication
manager), against the board's simulated provider, router and PPPoE peer
and against web and UDP servers of our own on loopback that play the
look-up services, the providers' registration pages and the maker's DDNS
service."""

import base64
import http.server
import os
import select
import shlex
import socket
import struct
import threading
import time
import unittest
import urllib.parse

from kivtest import Modules, RecorderCase, default_routes, wait_until

REPLY = 0x8000
GET, SET, START, STOP = 1, 2, 4, 8
CONFIG = "/mnt/mtd/config8.txt"
NET = 356
OTHERS = (2, 3, 4, 5, 7, 8, 9, 13, 15)
STARTED = "Not necessary to detect module again !!"
LOOKED_UP = "198.51.100.7"
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux


def ip(text):
    return struct.unpack(">I", socket.inet_aton(text))[0]


def put_text(b, off, width, text):
    b[off:off + width] = text.encode().ljust(width, b"\0")


class Web:
    """A threaded web server on loopback; `handler` is its request class."""

    def __init__(self, handler):
        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.srv.daemon_threads = True
        self.srv.owner = self
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def where(self):
        return "127.0.0.1:%d" % self.srv.server_address[1]

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


class Quiet(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Lookup(Quiet):
    """The first look-up service ("Current IP Address: ...") on "/", the
    second ("[...]") on "/ip2city.asp"."""

    def do_GET(self):
        owner = self.server.owner
        owner.requests.append(self.path)
        if getattr(owner, "drip", False):
            # A byte every 0.2 s, for ever: the answer never ends.
            t0 = time.monotonic()
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                while True:
                    time.sleep(0.2)
                    self.wfile.write(b"X")
            except OSError:
                owner.held.append(time.monotonic() - t0)
            return
        address = owner.address() if callable(owner.address) else owner.address
        if self.path == "/":
            self.answer("<html><body>Current IP Address: %s</body></html>" % address)
        else:
            self.answer("<html>[%s] somewhere</html>" % address)


class Registration(Quiet):
    """A provider's registration pages: every form posted is kept with the
    connection it came on."""

    def do_POST(self):
        owner = self.server.owner
        body = self.rfile.read(int(self.headers["Content-Length"])).decode()
        with owner.cond:
            owner.posts.append({"path": self.path, "headers": dict(self.headers), "form": body,
                                "conn": self.client_address})
            owner.cond.notify_all()
        self.answer(owner.page)
        if owner.on_post:
            owner.on_post(self.path, urllib.parse.parse_qs(body))


class NetLinksCase(RecorderCase):
    """A recorder with its tools server; the outside services are servers of
    this test."""

    ENV = {}

    def setUp(self):
        super().setUp()
        self.lookup = Web(Lookup)
        self.lookup.address = LOOKED_UP
        self.lookup.requests = []
        self.addCleanup(self.lookup.close)
        self.reg = Web(Registration)
        self.reg.posts = []
        self.reg.cond = threading.Condition()
        self.reg.on_post = None
        self.reg.page = b"<html>ok</html>"
        self.addCleanup(self.reg.close)
        self.udp = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
        for s in self.udp:
            s.bind(("127.0.0.1", 0))
            s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            self.addCleanup(s.close)
        self.env = dict(KIV_PLAYED_MODULES=",".join(map(str, OTHERS)),
                        KIV_IP_LOOKUP_SERVER=self.lookup.where(), KIV_IP_LOOKUP2_SERVER=self.lookup.where(),
                        KIV_MARLINDDNS_REG_SERVER=self.reg.where(), KIV_DUNLIN_REG_SERVER=self.reg.where(),
                        KIV_MOSK_DDNS2_SERVER="127.0.0.1:%d" % self.udp[0].getsockname()[1],
                        KIV_MOSK_DDNS2_SERVER2="127.0.0.1:%d" % self.udp[1].getsockname()[1], **self.ENV)
        self.boot()

    def boot(self, tools=True):
        self.rec = self.start(tools=tools, **self.env)
        if tools:
            self.tools = self.procs[0]
        self.rec.wait_for(STARTED)
        self.m = Modules(self.root, OTHERS)
        self.addCleanup(self.m.close)

    def reboot(self):
        """The recorder again in the same root (the tools server stays)."""
        self.m.close()
        self.procs.remove(self.rec)
        self.rec.stop()
        self.boot(tools=False)

    # ---- the board and the configuration ----

    def path(self, target):
        return self.root.path(target)

    def write(self, target, text):
        os.makedirs(os.path.dirname(self.path(target)), exist_ok=True)
        with open(self.path(target), "w") as f:
            f.write(text)

    def read(self, target):
        try:
            with open(self.path(target)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def records(self):
        return dict(line.split() for line in self.read("/board/net/ddns.hosts").splitlines() if line.strip())

    def routes(self):
        """Default routes: (interface, gateway) pairs."""
        return default_routes(self.root)

    def section(self):
        with open(self.path(CONFIG), "rb") as f:
            f.seek(NET)
            return bytearray(f.read(240))

    def patch_section(self, **fields):
        """Writes fields of the stored section straight into the file (the
        recorder is stopped)."""
        b = self.section()
        self.fill(b, **fields)
        with open(self.path(CONFIG), "r+b") as f:
            f.seek(NET)
            f.write(b)

    @staticmethod
    def fill(b, ddns=None, host=None, user=None, password=None, pppoe=None, pppoe_user=None,
             pppoe_password=None, dhcp=None, upnp=None):
        if ddns is not None:
            b[27] = ddns
        if pppoe is not None:
            b[28] = pppoe
        if dhcp is not None:
            b[29] = dhcp
        if upnp is not None:
            b[30] = upnp
        for off, width, text in ((112, 64, host), (176, 32, user), (208, 32, password), (48, 32, pppoe_user),
                                 (80, 32, pppoe_password)):
            if text is not None:
                put_text(b, off, width, text)

    def set_net(self, **fields):
        """MAIN_CMD_NET_PARAM set of the stored section with changes; the answer's code."""
        b = self.section()
        self.fill(b, **fields)
        ret = self.ask(0x10003, SET, bytes(b))["ret"]
        # The set is answered before it is applied; the main module handles
        # one command at a time, so a later answer means it is through.
        self.ask(0x10001, GET)
        return ret

    def ask(self, tag, op, body=b""):
        self.m.send(2, 1, tag, op, body=body)
        return self.m.take(to=2, tag=tag, op=REPLY, src=1, timeout=20)

    def tell(self, tag, op, body=b""):
        """A main module command that has no answer."""
        self.m.send(2, 1, tag, op, body=body)

    def mac_id(self):
        mac = self.section()[38:44]
        return "a%d" % int.from_bytes(mac[3:], "big")

    def tools_ran(self, name):
        return self.tools.text().count("tools: %s ->" % name)


class PppoeTest(NetLinksCase):
    def test_dial_succeeds_at_the_second_attempt_then_ddns_goes_over_the_link(self):
        self.write("/board/net/ddns.accounts", "dyndns bob pw bob.dyndns.org\n")
        self.write("/board/net/pppoe.peer", "alice wonder 10.64.0.7\n")
        self.assertEqual(self.set_net(ddns=2, host="bob.dyndns.org", user="bob", password="pw",
                                      pppoe_user="alice", pppoe_password="wonder"), 0)
        # The DDNS start of the set registers eth0's address first.
        self.tools.wait_for("ez-ipupdate: -i eth0 -h bob.dyndns.org -S dyndns -u bob:******")
        self.rec.wait_for("### ddns request sucessful ###")
        self.assertEqual(self.records(), {"bob.dyndns.org": "192.168.0.111"})

        # The first attempt finds nobody on the line; the second connects.
        # The public address is the link's while it is up.
        self.write("/board/tools.script", "pppoe-start result=0 count=1\n")
        self.lookup.address = lambda: self.read("/board/net/ppp0").strip() or LOOKED_UP
        self.tell(0x10024, START)
        self.rec.wait_for("menu reply: cmdTag=10024, cmdReturnCode=2001a, cbSize=0")
        self.rec.wait_for("menu reply: cmdTag=10024, cmdReturnCode=0, cbSize=4, body=%x" % ip("10.64.0.7"))
        self.rec.wait_for("### ddns request sucessful ###", count=2)
        self.assertEqual(self.rec.text().count("menu reply:"), 2)
        # The tools server's console is read apart from the recorder's: waited for.
        self.tools.wait_for("ez-ipupdate: -i ppp0 -h bob.dyndns.org -S dyndns -u bob:******")
        self.assertEqual(self.records(), {"bob.dyndns.org": "10.64.0.7"})
        self.assertEqual(self.read("/board/net/ppp0"), "10.64.0.7\n")
        self.assertEqual(self.routes(), [("ppp0", "0.0.0.0")])
        self.assertIn("USER='alice'", self.read("/etc/ppp/pppoe.conf"))
        self.assertNotIn("wonder", self.rec.text() + self.tools.text())

        # Hang up: the link goes and eth0 has its route back.
        self.tell(0x10024, STOP)
        self.rec.wait_for("pppoe cmd dial stop")
        self.assertEqual(self.read("/board/net/ppp0"), "")
        self.assertEqual(self.routes(), [("eth0", "192.168.0.1")])
        self.assertEqual(self.rec.text().count("menu reply:"), 2)

    def test_a_hang_up_that_does_not_end_the_link_is_tried_a_bounded_number_of_times(self):
        self.write("/board/net/pppoe.peer", "alice wonder 10.64.0.7\n")
        self.assertEqual(self.set_net(pppoe_user="alice", pppoe_password="wonder"), 0)
        self.tell(0x10024, START)
        self.rec.wait_for("menu reply: cmdTag=10024, cmdReturnCode=0")
        self.write("/board/tools.script", "pppoe-stop result=0\n")
        self.tell(0x10024, STOP)
        self.rec.wait_for("pppoe stop fail", timeout=60)
        # The tools server logs a command after answering it.
        self.tools.wait_for("tools: pppoe-stop ->", count=100)
        self.assertEqual(self.tools_ran("pppoe-stop"), 100)
        # The link is still up, with its route; the control serves on.
        self.assertEqual(self.routes(), [("ppp0", "0.0.0.0")])
        self.write("/board/tools.script", "")
        self.tell(0x10024, STOP)
        self.rec.wait_for("pppoe cmd dial stop", count=2)
        self.assertEqual(self.routes(), [("eth0", "192.168.0.1")])

    def test_three_failing_attempts_give_up_and_give_eth0_its_route_back(self):
        self.assertEqual(self.set_net(pppoe_user="alice", pppoe_password="nobody-knows"), 0)
        self.assertEqual(self.routes(), [("eth0", "192.168.0.1")])
        self.tell(0x10024, START)
        self.rec.wait_for("menu reply: cmdTag=10024, cmdReturnCode=2001b")
        replies = [l for l in self.rec.text().splitlines() if l.startswith("menu reply:")]
        self.assertEqual([r.split(",")[1].strip() for r in replies],
                         ["cmdReturnCode=2001a", "cmdReturnCode=2001a", "cmdReturnCode=2001b"])
        # The tools server logs a command after answering it.
        self.tools.wait_for("tools: pppoe-start ->", count=3)
        self.assertEqual(self.tools_ran("pppoe-start"), 3)
        self.assertEqual(self.routes(), [("eth0", "192.168.0.1")])
        self.assertEqual(self.read("/board/net/ppp0"), "")

    def test_a_link_already_up_is_not_dialled_again(self):
        self.write("/board/net/ppp0", "10.64.0.9\n")
        self.tell(0x10024, START)
        self.rec.wait_for("can not start pppoe dial")
        self.rec.wait_for("menu reply: cmdTag=10024, cmdReturnCode=2001b")
        self.assertEqual(self.tools_ran("pppoe-start"), 0)


class DdnsTest(NetLinksCase):
    def test_ez_ipupdate_services_update_the_providers_record(self):
        self.write("/board/net/ddns.accounts", "".join(
            "%s u%d p%d h%d.example.net\n" % (svc, t, t, t)
            for t, svc in ((1, "qdns"), (2, "dyndns"), (5, "newddns"), (8, "vantdns"))))
        for n, (t, svc) in enumerate(((1, "qdns"), (2, "dyndns"), (5, "newddns"), (8, "vantdns")), 1):
            with self.subTest(type=t):
                self.assertEqual(self.set_net(ddns=t, host="h%d.example.net" % t, user="u%d" % t,
                                              password="p%d" % t), 0)
                self.tools.wait_for("-S %s -u u%d:******" % (svc, t))
                self.rec.wait_for("### ddns request sucessful ###", count=n)
                self.assertEqual(self.records().get("h%d.example.net" % t), "192.168.0.111")
        self.assertNotIn(":p1", self.tools.text())

    def test_refresh_with_an_unchanged_address(self):
        # Type 2: the address was registered; a refresh runs nothing.
        self.write("/board/net/ddns.accounts", "dyndns bob pw bob.dyndns.org\nsddns alice pw1 alice.ddns.kivdvr.net\n")
        self.assertEqual(self.set_net(ddns=2, host="bob.dyndns.org", user="bob", password="pw"), 0)
        self.rec.wait_for("### ddns request sucessful ###")
        looked_up = len(self.lookup.requests)
        self.tell(0x10032, START)
        self.rec.wait_for("ddns refresh cmd")
        # The hang-up is read on a later pass, after the refresh's attempt.
        self.tell(0x10024, STOP)
        self.rec.wait_for("pppoe cmd dial stop")
        self.assertGreater(len(self.lookup.requests), looked_up)
        self.assertEqual(self.rec.text().count("### ddns start ###"), 1)
        # The tools server logs a command after answering it.
        self.tools.wait_for("tools: ez-ipupdate ->")
        self.assertEqual(self.tools_ran("ez-ipupdate"), 1)

        # Type 3 (the maker's first service through sddns) updates anyway.
        account = b"alice".ljust(32, b"\0") + b"pw1".ljust(32, b"\0")
        self.assertEqual(self.ask(0x10035, SET, account)["ret"], 0)
        self.assertEqual(self.set_net(ddns=3), 0)
        self.tools.wait_for("sddns: /mnt/mtd/sddns.conf")
        self.rec.wait_for("### ddns request sucessful ###", count=2)
        self.tell(0x10032, START)
        self.rec.wait_for("ddns refresh cmd", count=2)
        self.tools.wait_for("tools: sddns ->", count=2)
        self.rec.wait_for("### ddns request sucessful ###", count=3)
        self.assertEqual(self.records()["alice.ddns.kivdvr.net"], "192.168.0.111")

    def test_the_second_look_up_service_follows_its_link(self):
        self.write("/board/net/ddns.accounts", "dyndns bob pw bob.dyndns.org\n")
        pages = {"/": "<html>busy</html>",
                 "/ip2city.asp": '<html><a href="/ip2city.asp?from=home">where am I</a></html>',
                 "/ip2city.asp?from=home": "<html>[203.0.113.66] here</html>"}

        class Pages(Quiet):
            def do_GET(self):
                self.server.owner.requests.append(self.path)
                self.answer(pages.get(self.path, "<html>none</html>"))

        self.lookup.srv.RequestHandlerClass = Pages
        self.assertEqual(self.set_net(ddns=2, host="bob.dyndns.org", user="bob", password="pw"), 0)
        self.rec.wait_for("get_internet_ip2 fail")
        self.rec.wait_for("internet_ip_now = %x" % ip("203.0.113.66"))
        self.rec.wait_for("### ddns request sucessful ###")
        self.assertEqual(self.lookup.requests[:3], ["/", "/ip2city.asp", "/ip2city.asp?from=home"])

    def test_start_commands_waiting_together_count_as_one(self):
        # UPnP mapping keeps the control busy while refresh, start and start
        # wait; the updates all fail, so the count of tries shows which won.
        self.write("/board/tools.script", "upnpc-static delay=1500\nez-ipupdate result=2\n")
        self.assertEqual(self.set_net(upnp=1), 0)
        self.rec.wait_for("UPNP start cmd")
        self.tell(0x10032, START)
        self.assertEqual(self.set_net(ddns=2, host="h.example.net", user="u", password="p"), 0)
        self.assertEqual(self.set_net(host="h2.example.net"), 0)
        self.rec.wait_for("ddns start cmd")
        self.rec.wait_for("### ddns request fail, ret=2 ###", count=5)
        # The hang-up is read after the start's last try.
        self.tell(0x10024, STOP)
        self.rec.wait_for("pppoe cmd dial stop")
        text = self.rec.text()
        # (The 30 s refresh timer may add a refresh of its own, but not
        # while the three wait together.)
        busy = text[text.index("UPNP start cmd"):text.index("ddns start cmd")]
        self.assertNotIn("ddns refresh cmd", busy)
        tries = text[text.index("ddns start cmd"):].split("ddns refresh cmd")[0]
        self.assertEqual(tries.count("### ddns request fail, ret=2 ###"), 5)
        self.assertEqual(text.count("ddns start cmd"), 1)

    def test_per_device_account_is_registered_after_a_failed_update(self):
        # The provider's answers are printed escaped, its control bytes and
        # bytes 0x80 and above (0x9b starts a terminal's control sequence).
        self.reg.page = b"<html>\x1b[2J\x9b1mok\xc3\xa9</html>"
        for t, pages, domain in ((6, ("/regaction.aspx", "/stepaction.aspx"), "kivdvr.net"),
                                 (9, ("/regaction.asp", "/stepaction.asp"), "dunlinddns.com")):
            with self.subTest(type=t):
                dev = self.mac_id()
                account = "%s@%s" % (dev, domain)
                host = "%s.%s" % (dev, "marlinddns.com" if t == 6 else "dunlinddns.com")
                svc = "marlinddns" if t == 6 else "dunlin"
                # The provider creates the account the second form asks for.
                self.reg.on_post = lambda path, form, svc=svc, account=account, host=host: (
                    path.startswith("/step") and self.write(
                        "/board/net/ddns.accounts", "%s %s 935046 %s\n" % (svc, account, host)))
                with self.reg.cond:
                    self.reg.posts.clear()
                self.write("/board/net/ddns.accounts", "")
                self.assertEqual(self.set_net(ddns=t), 0)
                with self.reg.cond:
                    self.assertTrue(self.reg.cond.wait_for(lambda: len(self.reg.posts) >= 2, 20))
                first, second = self.reg.posts[:2]
                self.assertEqual((first["path"], second["path"]), pages)
                self.assertEqual(first["conn"], second["conn"])  # one connection
                f1 = urllib.parse.parse_qs(first["form"])
                self.assertEqual((f1["userid"], f1["pass"], f1["passconfirm"], f1["answer"], f1["action"]),
                                 ([account], ["935046"], ["935046"], ["24157603"], ["Submit"]))
                self.assertEqual(first["headers"]["Cookie"], "CookieCheck=Enabled=True")
                self.assertEqual(first["headers"]["Host"], "www.dunlinddns.com")
                self.assertEqual(first["headers"]["Connection"], "Keep-Alive")
                cookie = second["headers"]["Cookie"]
                self.assertTrue(cookie.startswith("CookieCheck=Enabled=True; DDNS="), cookie)
                values = dict(kv.split("=", 1) for kv in cookie.split("; DDNS=", 1)[1].split("&"))
                self.assertEqual(base64.b64decode(values["user"]).decode(), account)
                self.assertEqual(base64.b64decode(values["pass"]).decode(), "935046")
                self.assertEqual(urllib.parse.parse_qs(second["form"]),
                                 {"Host": [dev], "Dom": ["dunlinddns.com"]})
                # The next try of the same start registers the host.
                self.tools.wait_for("-S %s -u %s:******" % (svc, account), count=2)
                wait_until("the host registered", lambda: self.records().get(host) == "192.168.0.111", step=0.05)
        self.assertNotIn("935046", self.rec.text() + self.tools.text())
        self.rec.wait_for("<html>\\x1b[2J\\x9b1mok\\xc3\\xa9</html>")
        for raw in ("\x1b", "\x9b", "\xc3"):
            self.assertNotIn(raw, self.rec.text())

    def test_maker_service_sends_four_logins_alternating_its_destinations(self):
        account = b"carol".ljust(32, b"\0") + b"pw4".ljust(32, b"\0")
        self.assertEqual(self.ask(0x10036, SET, account)["ret"], 0)
        self.assertEqual(self.set_net(ddns=4), 0)
        # The kernel's arrival stamps give the order across the two servers.
        got = []
        deadline = time.monotonic() + 10
        while len(got) < 4 and time.monotonic() < deadline:
            ready, _, _ = select.select(self.udp, [], [], 0.5)
            for s in ready:
                data, anc, _, _ = s.recvmsg(512, 64)
                stamp = [struct.unpack("<qq", d[:16]) for lvl, typ, d in anc if typ == SO_TIMESTAMPNS]
                got.append((stamp[0], self.udp.index(s), data))
        login = bytes([1, 4, 5, 3, 0, 0, 0, 0]) + b"carolpw4"
        self.assertEqual([(dest, data) for _, dest, data in sorted(got)], [(0, login), (1, login)] * 2)

    def test_noip2_needs_its_configuration_first(self):
        self.write("/board/net/ddns.accounts", "noip nora np nora.noip.net\n")
        self.assertEqual(self.set_net(ddns=7, host="nora.noip.net", user="nora", password="wrong"), 0)
        self.tools.wait_for("noip2: -u nora -p ****** -s nora.noip.net -C")
        self.rec.wait_for("### ddns request fail, ret=2 ###")
        self.assertNotIn("noip2: -I", self.tools.text())
        self.assertEqual(self.set_net(password="np"), 0)
        self.tools.wait_for("noip2: -I eth0")
        self.rec.wait_for("### ddns request sucessful ###")
        self.assertEqual(self.records(), {"nora.noip.net": "192.168.0.111"})



class FastClockDdnsTest(NetLinksCase):
    ENV = {"KIV_TIME_SCALE": 10}

    def test_refresh_timer_asks_the_main_module(self):
        self.assertEqual(self.set_net(ddns=2, host="h.example.net", user="u", password="p"), 0)
        self.rec.wait_for("ddns refresh cmd", timeout=20)


class DrippingLookupTest(NetLinksCase):
    ENV = {"KIV_TIME_SCALE": 10}  # an answer's 20 s pass in 2

    def test_a_dripping_look_up_ends_in_its_time_and_pppoe_is_served(self):
        self.write("/board/net/ddns.accounts", "dyndns bob pw bob.dyndns.org\n")
        self.lookup.drip = True
        self.lookup.held = []
        self.assertEqual(self.set_net(ddns=2, host="bob.dyndns.org", user="bob", password="pw"), 0)
        t0 = time.monotonic()
        self.tell(0x10024, STOP)
        # Both look-ups give up after their time; the update goes on without
        # the address; the hang-up waiting behind them is served.
        self.rec.wait_for("pppoe cmd dial stop", timeout=30)
        self.rec.wait_for("get_internet_ip fail", timeout=30)
        self.assertLess(time.monotonic() - t0, 30)
        wait_until("both look-ups left", lambda: len(self.lookup.held) >= 2, timeout=30)
        self.assertTrue(all(h < 10 for h in self.lookup.held[:2]), self.lookup.held)
        self.tools.wait_for("ez-ipupdate: -i eth0 -h bob.dyndns.org -S dyndns -u bob:******")


class UpnpTest(NetLinksCase):
    def test_mapping_on_and_off(self):
        self.assertEqual(self.set_net(upnp=1), 0)
        self.rec.wait_for("ttttttttttttttttttttttttttttt")
        self.assertEqual(sorted(self.read("/board/net/upnp.map").splitlines()),
                         ["TCP 7777 192.168.0.111 7777", "TCP 80 192.168.0.111 80", "TCP 8888 192.168.0.111 8888"])
        self.assertEqual(self.set_net(upnp=0), 0)
        self.tools.wait_for("upnpc-static: -d 8888 TCP")
        self.tools.wait_for("tools: upnpc-static ->", count=6)
        self.assertEqual(self.read("/board/net/upnp.map"), "")


class FieldCheckTest(NetLinksCase):
    # Blanks, quotes, a backslash and every character a shell treats
    # specially: each is carried to the tools as it stands.
    USER = "bo b'$(x)"
    PASSWORD = 'p w;&|$"\'<>(){}[]*?~!#\\`'

    def test_texts_with_any_character_reach_the_tools_whole(self):
        host = "h;st.example.net"
        self.write("/board/net/ddns.accounts", "dyndns %s %s %s\nnoip %s %s %s\n" % (
            shlex.quote(self.USER), shlex.quote(self.PASSWORD), shlex.quote(host),
            shlex.quote(self.USER), shlex.quote(self.PASSWORD), shlex.quote(host)))
        self.write("/board/net/pppoe.peer", "%s %s 10.64.0.7\n" % (shlex.quote(self.USER),
                                                                 shlex.quote(self.PASSWORD)))
        # ez-ipupdate, then noip2.
        self.assertEqual(self.set_net(ddns=2, host=host, user=self.USER, password=self.PASSWORD), 0)
        self.rec.wait_for("### ddns request sucessful ###")
        self.assertEqual(self.set_net(ddns=7), 0)
        self.rec.wait_for("### ddns request sucessful ###", count=2)
        self.tools.wait_for("noip2: -I eth0")
        self.assertEqual(self.records(), {host: "192.168.0.111"})
        # PPPoE dialled with the account.
        self.assertEqual(self.set_net(ddns=0, pppoe_user=self.USER, pppoe_password=self.PASSWORD), 0)
        self.tell(0x10024, START)
        self.rec.wait_for("menu reply: cmdTag=10024, cmdReturnCode=0")
        self.assertEqual(self.read("/board/net/ppp0").strip(), "10.64.0.7")
        self.assertNotIn(self.PASSWORD, self.tools.text() + self.rec.text())

    def test_a_line_break_is_refused_with_its_field(self):
        stored = bytes(self.section())
        codes = {"host": 0x10040, "user": 0x10041, "password": 0x10042, "pppoe_user": 0x10043,
                 "pppoe_password": 0x10044}
        for field, code in codes.items():
            for bad in ("a\nb", "a\rb"):
                with self.subTest(field=field, text=bad):
                    self.assertEqual(self.set_net(**{field: bad}), code)
        self.assertEqual(bytes(self.section()), stored)
        # The maker's account goes into lines of its own too.
        account = b"a\nb".ljust(32, b"\0") + b"pw".ljust(32, b"\0")
        self.assertEqual(self.ask(0x10035, SET, account)["ret"], 0x10041)
        account = b"ab".ljust(32, b"\0") + b"p\rw".ljust(32, b"\0")
        self.assertEqual(self.ask(0x10035, SET, account)["ret"], 0x10042)

    def test_stored_texts_with_a_line_break_never_reach_a_tool(self):
        # A section written past the main module (an older firmware, a
        # hand-made file) holds a line break in each account text.
        self.write("/board/net/pppoe.peer", "x 1 10.64.0.7\n")
        self.patch_section(ddns=2, host="h.example.net", user="u", password="p\nUSER=x",
                           pppoe=1, pppoe_user="x", pppoe_password="1\nDEFAULTROUTE=no")
        self.reboot()
        self.rec.wait_for("pppoe account refused")
        self.tell(0x10024, START)
        self.rec.wait_for("menu reply: cmdTag=10024, cmdReturnCode=2001b")
        self.tell(0x10032, START)
        self.rec.wait_for("### ddns request fail: a DDNS field")
        self.assertEqual(self.tools_ran("pppoe-start"), 0)
        self.assertEqual(self.tools_ran("ez-ipupdate"), 0)
        self.assertEqual(self.read("/board/net/ppp0"), "")


class StartUpTest(NetLinksCase):
    def test_stored_settings_take_effect_at_start(self):
        self.write("/board/net/ddns.accounts", "dyndns bob pw bob.dyndns.org\n")
        # DDNS alone: the stored type starts the update, no command needed.
        self.patch_section(ddns=2, host="bob.dyndns.org", user="bob", password="pw")
        self.reboot()
        self.rec.wait_for("ddns start cmd")
        self.rec.wait_for("### ddns request sucessful ###")
        self.assertEqual(self.records(), {"bob.dyndns.org": "192.168.0.111"})

        # PPPoE and UPnP too: the dial comes first and DDNS follows it over
        # the link; a dial of the start reports to nobody.
        self.write("/board/net/pppoe.peer", "alice wonder 10.64.0.7\n")
        self.lookup.address = lambda: self.read("/board/net/ppp0").strip() or LOOKED_UP
        self.patch_section(pppoe=1, pppoe_user="alice", pppoe_password="wonder", upnp=1)
        self.reboot()
        self.rec.wait_for("####### proc_pppoe_control startttttttttttttttt")
        self.rec.wait_for("### ddns request sucessful ###")
        self.assertEqual(self.records(), {"bob.dyndns.org": "10.64.0.7"})
        self.rec.wait_for("ttttttttttttttttttttttttttttt")
        self.assertEqual(len(self.read("/board/net/upnp.map").splitlines()), 3)
        self.assertEqual(self.routes(), [("ppp0", "0.0.0.0")])
        self.assertNotIn("menu reply:", self.rec.text())

    def test_the_control_keeps_serving_past_bad_clients(self):
        server = self.path("/tmp/pppoe_ddns_server")

        def client(n):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            p = self.path("/tmp/e2e_pd%d_%05d" % (n, os.getpid()))
            if os.path.exists(p):
                os.unlink(p)
            s.bind(p)
            os.chmod(p, 0o700)
            s.connect(server)
            return s

        quiet = client(0)
        quiet.sendall(b"\x01\x00")  # half an id, then nothing
        strange = client(1)
        strange.sendall(struct.pack("<I", 77))
        flood = client(2)
        flood.setblocking(False)
        try:
            for _ in range(1000):
                flood.send(b"\xff" * 4096)
        except OSError:  # full, or closed by the recorder
            pass
        self.rec.wait_for("strange msg")
        self.assertEqual(self.set_net(upnp=1), 0)
        self.rec.wait_for("ttttttttttttttttttttttttttttt")
        self.rec.wait_for("read id from client fail")
        for s in (quiet, strange, flood):
            s.close()
        self.assertEqual(self.set_net(upnp=0), 0)
        self.rec.wait_for("UPNP stop cmd")


if __name__ == "__main__":
    unittest.main()
