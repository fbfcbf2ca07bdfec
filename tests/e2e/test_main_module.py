"""The main module's settings commands, played by outside modules over the
router: the sections it stores on flash, the notices and log events it
sends, the network parameters acting on the board's interfaces, restore
defaults, the switch information and the maker's DDNS accounts."""

import os
import socket
import stat
import struct
import threading
import unittest

from kivtest import Modules, RecorderCase, board

REPLY = 0x8000
GET, SET, START, STOP = 1, 2, 4, 8
CONFIG = "/mnt/mtd/config8.txt"
NET_OFF = 356
OTHERS = (2, 3, 4, 5, 7, 8, 9, 13, 15)


def ip(text):
    return struct.unpack(">I", socket.inet_aton(text))[0]


class MainModuleCase(RecorderCase):
    def setUp(self):
        super().setUp()
        self.rec = self.start(KIV_TIME_SCALE=10, KIV_PLAYED_MODULES=",".join(map(str, OTHERS)), **self.extra_env())
        self.rec.wait_for("Not necessary to detect module again !!")  # start-up is through
        self.m = Modules(self.root, OTHERS)
        self.addCleanup(self.m.close)

    def extra_env(self):
        return {}

    def config(self, off, n):
        with open(self.root.path(CONFIG), "rb") as f:
            f.seek(off)
            return f.read(n)

    def sync(self):
        """The main module handles one command at a time: once a later
        command is answered, the earlier one has finished."""
        self.ask(0x10001, GET)

    def ask(self, tag, op, body=b"", seq=0, channel=0, param=0, cbsize=None):
        """Sends from module 2 and waits for the answer."""
        self.m.send(2, 1, tag, op, seq=seq, body=body, channel=channel, param=param, cbsize=cbsize)
        return self.m.take(to=2, tag=tag, op=REPLY, src=1)


class SectionsTest(MainModuleCase):
    def test_sections_are_stored_told_and_logged(self):
        # tag, size, file offset, notice to module 2, logged
        rows = [
            (0x10007, 8, 56, 0x10019, True),
            (0x10008, 20, 64, 0x1001a, True),
            (0x10013, 20, 12288, None, False),
            (0x1001b, 128, 12316, 0x1001c, True),
            (0x10031, 580, 12668, None, False),
        ]
        for tag, size, off, notice, logged in rows:
            with self.subTest(tag=hex(tag)):
                body = bytes((i * 7 + 3) % 90 + 32 for i in range(size))
                if tag == 0x10007:
                    body = bytes([1, 2, 0, 5, 0, 0, 0, 0])  # same video system and remote id
                before = self.config(off, size)
                r = self.ask(tag, SET, body[:-1])
                self.assertEqual((r["ret"], r["body"]), (0x10002, b""), "a short body is refused")
                self.assertEqual(self.config(off, size), before)

                r = self.ask(tag, SET, body + b"extra", channel=0)
                self.assertEqual((r["ret"], r["body"]), (0, b""))
                self.assertEqual(self.config(off, size), body)
                if notice:
                    n = self.m.take(to=2, tag=notice, op=START)
                    self.assertEqual(n["body"], body)
                if logged:
                    e = self.m.take(to=7, tag=0x70007, param=tag)
                    self.assertEqual(e["op"], SET)
                else:
                    self.assertTrue(self.m.none(0.3, to=7, param=tag))
                r = self.ask(tag, GET)
                self.assertEqual(r["body"], body)

    def test_one_channel_name(self):
        r = self.ask(0x10025, SET, b"Gate".ljust(16, b"\0"), channel=3)
        self.assertEqual(r["ret"], 0)
        n = self.m.take(to=2, tag=0x1001c)
        self.assertEqual(n["body"][48:64], b"Gate".ljust(16, b"\0"))
        self.assertEqual(n["body"][:16], b"CH 01".ljust(16, b"\0"))
        self.assertEqual(self.ask(0x10025, GET, channel=3)["body"], b"Gate".ljust(16, b"\0"))
        self.assertEqual(self.ask(0x10025, GET, channel=8)["ret"], 0x10002)

    def test_system_information_and_parameters(self):
        r = self.ask(0x10001, GET)
        self.assertEqual(len(r["body"]), 56)
        self.assertEqual(struct.unpack_from("<H", r["body"], 8)[0], 1601)
        self.assertEqual(r["body"][16:24], b"20110113")
        # A network user keeps the language; a new remote id goes to the
        # panel; a new video system needs a reboot and changes the boot script.
        stored = self.config(56, 8)
        body = bytes([0, 0, 0, 9, 4, 1, 0, 0])
        r = self.ask(0x10007, SET, body, seq=0x30001)
        self.assertEqual(r["ret"], 0x1000A)
        self.assertEqual(self.config(56, 8), body[:3] + stored[3:4] + body[4:])
        self.assertEqual(self.m.take(to=15, tag=0xF0007)["param"], 4)
        with open(self.root.path("/mnt/mtd/boot.sh")) as f:
            self.assertIn("NTSC", f.read())

    def test_time_get_and_set(self):
        now = struct.unpack("<I", self.ask(0x10011, GET)["body"])[0]
        self.assertGreater(now, 1600000000)
        self.assertEqual(self.ask(0x10011, SET, b"\1\2")["ret"], 0x10009)
        t = 1800000000
        r = self.ask(0x10011, SET, struct.pack("<I", t))
        self.assertEqual(r["ret"], 0)
        self.m.take(to=8, tag=0x8000E, op=START)
        self.m.take(to=2, tag=0x10017, op=START)
        self.m.take(to=7, tag=0x70007, param=0x10011)
        rc, out = board(self.root, "rtc")
        self.assertEqual(rc, 0, out)
        epoch = int(out.split("epoch=")[1].split()[0])
        self.assertLess(abs(epoch - t), 60)
        self.assertLess(abs(struct.unpack("<I", self.ask(0x10011, GET)["body"])[0] - t), 60)

    def test_output_adjust_and_link_commands_have_no_reply(self):
        self.m.send(2, 1, 0x10015, START, body=struct.pack("<HH", 0, 80))
        self.m.send(2, 1, 0x10024, START)
        self.assertTrue(self.m.none(0.7, to=2, src=1, tag=0x10015))
        self.assertTrue(self.m.none(0.1, to=2, src=1, tag=0x10024))
        self.sync()
        with open(self.root.path("/proc/flcd200/contrast")) as f:
            self.assertEqual(f.read().strip(), "10")

    def test_switch_information(self):
        info = b"view\0\0\0\0secret\0".ljust(24, b"\0")
        self.m.send(2, 1, 0x10034, SET, body=info)
        self.assertEqual(self.ask(0x10034, GET)["body"], info)
        # Only the local menu connection (user 0) has it, and it is never printed.
        self.m.send(2, 1, 0x10034, GET, seq=0x20000)
        self.assertTrue(self.m.none(0.5, to=2, tag=0x10034))
        self.assertNotIn("secret", self.rec.text())

    def test_restore_defaults_tells_each_group_its_modules(self):
        per_channel = 8
        rows = [
            (0x01, 0, {(2, 0x10019): 1}),
            (0x02, 0, {(3, 0x30002): per_channel, (3, 0x3001C): per_channel, (3, 0x3000C): per_channel}),
            (0x04, 0, {(9, 0x9000C): 1, (9, 0x9000D): per_channel, (8, 0x80006): per_channel}),
            (0x08, 0, {(5, 0x50002): per_channel}),
            (0x10, 0x1000A, {}),
            (0x20, 0, {(8, 0x80004): per_channel, (4, 0x40006): per_channel, (4, 0x40016): 1}),
            (0x40, 0, {(8, 0x80001): per_channel, (8, 0x80002): per_channel, (8, 0x80003): per_channel,
                       (4, 0x40007): per_channel, (4, 0x40008): per_channel, (4, 0x40009): per_channel,
                       (4, 0x4000A): per_channel}),
            (0x80, 0, {(2, 0x1001A): 1, (2, 0x1001C): 1}),
        ]
        for mask, code, want in rows:
            with self.subTest(mask=hex(mask)):
                self.m.clear()
                r = self.ask(0x10014, START, struct.pack("<I", mask))
                self.assertEqual(r["ret"], code)
                got = {}
                for msg in self.m.take_all(src=1):
                    if msg["tag"] != 0x10014:
                        got[(msg["to"], msg["tag"])] = got.get((msg["to"], msg["tag"]), 0) + 1
                self.assertEqual(got, want)

        # Bodies: the motion alarm records its own channel; the record
        # schedule runs all day.
        self.m.clear()
        self.ask(0x10014, START, struct.pack("<I", 0x44))
        motion = [m for m in self.m.take_all(to=4, tag=0x40009)]
        self.assertEqual(struct.unpack_from("<BBBBII", motion[3]["body"]), (0, 5, 0, 2, 1 << 3, 0xFFFF))
        sched = self.m.take_all(to=8, tag=0x80006)[0]["body"]
        self.assertEqual(len(sched), 7 * 36)
        self.assertEqual((sched[36], sched[36 + 7], sched[36 + 8], sched[36 + 32]), (1, 6, 24, 24))


class NetworkParamTest(MainModuleCase):
    def net(self):
        return self.config(NET_OFF, 240)

    def test_network_parameters(self):
        # The live values of the board's eth0.
        r = self.ask(0x10003, GET)
        b = r["body"]
        self.assertEqual(len(b), 240)
        self.assertEqual(struct.unpack_from("<II", b, 0), (ip("192.168.0.111"), ip("255.255.255.0")))
        # A fresh configuration has no MAC: start-up made one (00:84 and four
        # random bytes), stored it and set it on eth0.
        mac = self.config(NET_OFF + 38, 6)
        self.assertEqual(mac[:2], b"\x00\x84")
        self.assertEqual(b[38:44], mac)
        self.assertEqual(struct.unpack_from("<I", b, 44)[0], 0)

        stored = self.net()
        # Identical: answered 0 and nothing else.
        self.assertEqual(self.ask(0x10003, SET, stored)["ret"], 0)
        self.assertTrue(self.m.none(0.4, to=7, param=0x10003))
        # Equal server and HTTP ports: refused.
        bad = bytearray(stored)
        struct.pack_into("<HH", bad, 20, 8000, 8000)
        self.assertEqual(self.ask(0x10003, SET, bytes(bad))["ret"], 0x10005)
        # A DDNS text with a line break (no file line holds it): refused, naming the field.
        bad = bytearray(stored)
        bad[176:180] = b"a\nb\0"
        self.assertEqual(self.ask(0x10003, SET, bytes(bad))["ret"], 0x10041, "a line break in the DDNS user")
        self.assertEqual(self.ask(0x10003, SET, stored[:200])["ret"], 0x10002)
        self.assertEqual(self.net(), stored)

        # Only the mobile port: a reboot is needed; net_param.txt is left alone.
        mob = bytearray(stored)
        struct.pack_into("<H", mob, 36, 9999)
        self.assertEqual(self.ask(0x10003, SET, bytes(mob))["ret"], 0x1000A)
        self.sync()
        self.assertEqual(self.net(), bytes(mob))
        self.m.take(to=7, param=0x10003)
        self.assertFalse(os.path.exists(self.root.path("/mnt/mtd/net_param.txt")))

        # A static address: eth0, the name server and the default route follow.
        new = bytearray(mob)
        struct.pack_into("<III", new, 0, ip("10.1.2.3"), ip("255.0.0.0"), ip("10.0.0.1"))
        struct.pack_into("<I", new, 16, ip("10.0.0.53"))
        struct.pack_into("<H", new, 22, 8080)  # the HTTP port: net_param.txt is written
        self.assertEqual(self.ask(0x10003, SET, bytes(new))["ret"], 0x1000A)
        self.sync()
        with open(self.root.path("/board/net/eth0.if")) as f:
            eth0 = f.read()
        self.assertIn("addr 10.1.2.3\n", eth0)
        self.assertIn("broadcast 10.255.255.255\n", eth0)
        with open(self.root.path("/etc/resolv.conf")) as f:
            self.assertEqual(f.read(), "nameserver 10.0.0.53\n")
        saved = self.root.path("/mnt/mtd/net_param.txt")
        self.assertEqual(stat.S_IMODE(os.stat(saved).st_mode), 0o600)
        with open(saved, "rb") as f:
            self.assertEqual(f.read(), bytes(new))
        b = self.ask(0x10003, GET)["body"]
        self.assertEqual(struct.unpack_from("<IIII", b, 0)[:3], (ip("10.1.2.3"), ip("255.0.0.0"), ip("10.0.0.1")))
        self.assertEqual(struct.unpack_from("<I", b, 16)[0], ip("10.0.0.53"))

        # While the PPPoE link is up: the section is stored, eth0 left alone;
        # the get shows the link's address.
        with open(self.root.path("/board/net/ppp0"), "w") as f:
            f.write("10.9.8.7\n")
        up = bytearray(new)
        struct.pack_into("<I", up, 0, ip("10.1.2.99"))
        self.assertEqual(self.ask(0x10003, SET, bytes(up))["ret"], 0)
        self.sync()
        self.assertEqual(self.net()[:4], bytes(up[:4]))
        with open(self.root.path("/board/net/eth0.if")) as f:
            self.assertIn("addr 10.1.2.3\n", f.read())
        self.assertEqual(struct.unpack_from("<I", self.ask(0x10003, GET)["body"], 44)[0], ip("10.9.8.7"))
        os.unlink(self.root.path("/board/net/ppp0"))

        # DHCP switched on: the board's DHCP server leases an address.
        with open(self.root.path("/board/net/dhcp.server"), "w") as f:
            f.write("192.168.5.20 255.255.255.0 192.168.5.1 192.168.5.2\n")
        dhcp = bytearray(up)
        dhcp[29] = 1
        self.assertEqual(self.ask(0x10003, SET, bytes(dhcp))["ret"], 0)
        self.assertEqual(struct.unpack_from("<I", self.ask(0x10003, GET)["body"], 0)[0], ip("192.168.5.20"))

        # DDNS type 3 keeps its account elsewhere: the get hides the texts.
        d3 = bytearray(dhcp)
        d3[27] = 3
        d3[112:120] = b"host.net"
        d3[176:180] = b"user"
        d3[208:212] = b"pass"
        self.assertEqual(self.ask(0x10003, SET, bytes(d3))["ret"], 0)
        b = self.ask(0x10003, GET)["body"]
        self.assertEqual((b[112:116], b[176:180], b[208:212]), (b"\0" * 4, b"\0" * 4, b"\0" * 4))
        self.assertEqual(b[116:120], b".net")


class MakerDdnsTest(MainModuleCase):
    def extra_env(self):
        # The maker's two services, played here on loopback.
        self.srv = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.srv.bind(("127.0.0.1", 0))
        self.addCleanup(self.srv.close)
        self.answers = []
        self.requests = []
        port = self.srv.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()
        return {"KIV_MOSK_DDNS_SERVER": "127.0.0.1:%d" % port, "KIV_MOSK_DDNS2_SERVER": "127.0.0.1:%d" % port}

    def serve(self):
        while True:
            try:
                data, peer = self.srv.recvfrom(1024)
            except OSError:
                return
            self.requests.append(data)
            if self.answers:
                self.srv.sendto(self.answers.pop(0), peer)

    def test_accounts_files_and_registration(self):
        account = b"alice".ljust(32, b"\0") + b"pw1".ljust(32, b"\0")
        self.assertEqual(self.ask(0x10035, SET, account)["ret"], 0)
        for name in ("ddns_mosk.txt", "sddns.conf"):
            self.assertEqual(stat.S_IMODE(os.stat(self.root.path("/mnt/mtd/" + name)).st_mode), 0o600, name)
        with open(self.root.path("/mnt/mtd/sddns.conf")) as f:
            self.assertEqual(f.read().split("\n")[1:4], ["alice", "pw1", "alice.ddns.kivdvr.net"])
        self.assertEqual(self.ask(0x10035, GET)["body"], account)
        self.assertEqual(self.ask(0x10035, SET, b"bob\nrm".ljust(32, b"\0") + b"x".ljust(32, b"\0"))["ret"], 0x10041)

        # Registration with the first service: the refresh request carries
        # the account; result byte 1 accepts it.
        self.answers.append(bytes([0, 0, 0, 0, 0, 1]))
        self.assertEqual(self.ask(0x10035, START, b"carol".ljust(32, b"\0") + b"pw2".ljust(32, b"\0"))["ret"], 0)
        req = self.requests[-1]
        self.assertEqual((len(req), req[4], req[133:139], req[169:173]), (185, 0x88, b"carol\0", b"pw2\0"))
        self.assertEqual(self.ask(0x10035, GET)["body"][:6], b"carol\0")
        self.answers.append(bytes([0, 0, 0, 0, 0, 0]))
        self.assertEqual(self.ask(0x10035, START, account)["ret"], 0x1001B)

        # The second service: register/check answered {1, 2, 1, status 0}.
        self.answers.append(struct.pack("<BBHH", 1, 2, 1, 0))
        self.assertEqual(self.ask(0x10036, START, account)["ret"], 0)
        req = self.requests[-1]
        self.assertEqual((req[:8], req[8:16]), (bytes([1, 2, 5, 3, 8, 8, 1, 0]), b"alicepw1"))
        self.assertEqual(self.ask(0x10036, GET)["body"], account)

        # The recorder's host name at a provider: its id from the MAC.
        mac = self.config(356 + 38, 6)
        r = self.ask(0x10037, GET)
        self.assertEqual(r["body"].rstrip(b"\0"), b"a%d.marlinddns.com" % int.from_bytes(mac[3:], "big"))


if __name__ == "__main__":
    unittest.main()
