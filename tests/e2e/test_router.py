"""The router on /tmp/server, driven by outside module clients."""

import socket
import threading
import time
import unittest

from kivtest import HEAD, ModuleClient, RecorderCase, pack_msg


class RouterTest(RecorderCase):
    def setUp(self):
        super().setUp()
        self.rec = self.start()
        self.rec.wait_for("MAIN_MANAGE_MODULE register success!")
        # The recorder's own modules hold their slots before the test takes any.
        self.rec.wait_for("SCHEDULER_MANAGE_MODULE receive register ack!")

    def client(self, prefix, mid=None, mode=0o700):
        c = ModuleClient(self.root, prefix, mode=mode)
        self.addCleanup(c.close)
        if mid is not None:
            ack = c.register(mid)
            self.assertEqual((ack["src"], ack["dst"], ack["tag"], ack["op"]), (1, mid, 0x10006, 0x8000))
        return c

    def test_register_and_undeliverable_message(self):
        c = self.client("/tmp/pyc_a", mid=20)
        c.send(pack_msg(20, 33, 0x12345678, 0x210005, param=0xCAFE, op=2, channel=7, body=b"payload-bytes"))
        r = c.recv_msg()
        self.assertEqual(r["src"], 1)
        self.assertEqual(r["dst"], 20)
        self.assertEqual(r["ret"], 0x10001)
        self.assertEqual(r["op"], 0x8000)
        self.assertEqual((r["seq"], r["tag"], r["param"], r["channel"]), (0x12345678, 0x210005, 0xCAFE, 7))
        self.assertEqual(r["body"], b"payload-bytes")
        self.assertEqual(r["msglen"], 20 + len(b"payload-bytes"))

    def test_register_with_body_is_answered_with_it(self):
        c = self.client("/tmp/pyc_b")
        c.send(pack_msg(21, 1, 5, 0x10006, body=b"abc"))
        r = c.recv_msg()
        self.assertEqual((r["src"], r["dst"], r["seq"], r["body"]), (1, 21, 5, b"abc"))

    def test_messages_between_two_clients(self):
        a = self.client("/tmp/pyc_c", mid=22)
        b = self.client("/tmp/pyc_d", mid=23)
        a.send(pack_msg(22, 23, 9, 0x170001, body=b"x" * 3040))  # the largest routed body
        r = b.recv_msg()
        self.assertEqual((r["src"], r["seq"], len(r["body"])), (22, 9, 3040))

    def test_bad_messages_are_dropped_and_the_stream_keeps_step(self):
        c = self.client("/tmp/pyc_e", mid=24)
        c.send(pack_msg(24, 24, 1, 0x180001, body=b"y" * 3041))  # one byte over the router's buffer
        c.send(pack_msg(24, 24, 2, 0xFFFF, body=b"z" * 100))     # tag below 0x10000, with a body
        c.send(pack_msg(24, 24, 3, 0x10000, body=b"ok"))         # the smallest valid tag
        r = c.recv_msg()
        self.assertEqual((r["seq"], r["tag"], r["body"], r["ret"]), (3, 0x10000, b"ok", 0))
        self.rec.wait_for("$$$$ Get error Msg, cmdTag=ffff")

    def test_client_socket_with_mode_0755_is_refused(self):
        c = self.client("/tmp/pyc_f", mode=0o755)
        self.assertTrue(c.is_closed())
        self.rec.wait_for("serv_accept error: -4")

    def test_31st_connection_is_closed(self):
        clients = []
        closed = None
        for i in range(31):
            c = ModuleClient(self.root, "/tmp/pyn%02d_" % i)
            self.addCleanup(c.close)
            try:
                # The router may close a refused connection before its
                # register message is even written.
                c.send(pack_msg(40 + i, 1, 0, 0x10006))
                c.recv_msg()
                clients.append(c)
            except (EOFError, ConnectionResetError, BrokenPipeError):
                closed = c
                break
        self.assertIsNotNone(closed, "no connection was refused")
        self.rec.wait_for("Too many connection")
        self.rec.wait_for("Distribute Conn Number  = 29")
        # The earlier connections still work, the one in the last slot included.
        last = clients[-1]
        mid = 40 + len(clients) - 1
        last.send(pack_msg(mid, mid, 77, 0x300001, body=b"still here"))
        self.assertEqual(last.recv_msg()["body"], b"still here")
        # A freed slot is taken by the next connection, once the router has
        # seen the first one close.
        clients[0].close()
        deadline = time.monotonic() + 30
        attempt = 0
        while True:
            again = ModuleClient(self.root, "/tmp/pyc_again%d_" % attempt)
            try:
                ack = again.register(90)
                break
            except (EOFError, ConnectionResetError, BrokenPipeError):
                again.close()
                attempt += 1
                self.assertLess(time.monotonic(), deadline, "the freed slot was never taken")
                time.sleep(0.05)
        self.assertEqual((ack["dst"], ack["tag"]), (90, 0x10006))
        again.send(pack_msg(90, 90, 1, 0x300002))
        self.assertEqual(again.recv_msg()["seq"], 1)
        for c in clients[1:] + [again, closed]:
            c.close()

    def test_a_module_that_stops_reading_holds_up_no_other(self):
        stuck = self.client("/tmp/pyc_s", mid=25)   # never reads until the end
        sender = self.client("/tmp/pyc_t", mid=26)
        returned = []
        back_seqs = set()
        arrived = threading.Condition()

        def read_returns():
            sender.sock.settimeout(60)
            try:
                while True:
                    m = sender.recv_msg()
                    with arrived:
                        returned.append(m)
                        back_seqs.add(m["seq"])
                        arrived.notify_all()
            except (OSError, EOFError):
                pass

        t = threading.Thread(target=read_returns, daemon=True)
        t.start()
        # The stuck module writes to the router while the router has
        # messages for it: neither waits on the other.
        stuck.sock.settimeout(10)
        for k in range(200):
            stuck.send(pack_msg(25, 25, 100000 + k, 0x190001, body=b"s" * 1000))
        # Far more than its socket and its queue hold.
        sent = 600
        # What comes back reaches the sender through its own bounded queue:
        # the sender keeps few returns in flight, so that queue never fills
        # however slowly this machine runs its reading thread.
        for k in range(sent):
            sender.send(pack_msg(26, 25, k, 0x190002, body=b"q" * 3000))
            with arrived:
                arrived.wait_for(lambda: k in back_seqs, timeout=0.05)
        # Everyone else is still served at once.
        a = self.client("/tmp/pyc_u", mid=27)
        b = self.client("/tmp/pyc_v", mid=28)
        a.send(pack_msg(27, 28, 5, 0x1B0001, body=b"hello"))
        self.assertEqual(b.recv_msg()["body"], b"hello")
        # What did not fit comes back undeliverable; the slow module keeps
        # its slot, however long it takes.
        self.rec.wait_for("router: slot", timeout=10)
        # It reads again: what was queued for it arrives, whole and in order,
        # and the rest came back to the sender.
        got, order, others = set(), [], []
        buf = [b""]
        stuck.sock.settimeout(2)
        deadline = time.monotonic() + 60

        def read_some():
            try:
                chunk = stuck.sock.recv(1 << 20)
            except socket.timeout:
                return
            self.assertTrue(chunk, "the router closed the slow module")
            buf[0] += chunk
            while len(buf[0]) >= 32:
                h = HEAD.unpack_from(buf[0])
                if len(buf[0]) < 32 + h[9]:
                    break
                body = buf[0][32:32 + h[9]]
                if h[0] == 26:
                    self.assertEqual(body, b"q" * 3000)
                    got.add(h[2])
                    order.append(h[2])
                elif h[0] == 27:
                    others.append((h[2], body))
                buf[0] = buf[0][32 + h[9]:]

        def accounted():
            back = {m["seq"] for m in returned if m["tag"] == 0x190002}
            return len(got | back) >= sent

        while time.monotonic() < deadline and not accounted():
            read_some()
        back = {m["seq"] for m in returned if m["tag"] == 0x190002}
        for m in returned:
            self.assertEqual((m["src"], m["dst"], m["op"], m["ret"]), (1, 26, 0x8000, 0x10001))
        self.assertTrue(back)
        self.assertEqual(got & back, set())
        self.assertEqual(got | back, set(range(sent)))
        self.assertEqual(order, sorted(order))
        self.assertNotIn("takes no messages", self.rec.text())
        # Messages for it reach it again.
        a.send(pack_msg(27, 25, 6, 0x1B0002, body=b"again"))
        while not others and time.monotonic() < deadline:
            read_some()
        self.assertEqual(others, [(6, b"again")])


if __name__ == "__main__":
    unittest.main()
