"""The event logger of the running recorder, driven by an outside module
client; log.txt and sys.txt are read back with this file's own reader."""

import signal
import struct
import time
import unittest

from kivtest import ModuleClient, RecorderCase, pack_msg

ENTRY = struct.Struct("<IIBBHII32s")  # log_entry_t, 52 bytes
SEARCH = struct.Struct("<IIIIiIII")   # search record, 32 bytes
assert ENTRY.size == 52 and SEARCH.size == 32

POWER_ON, ABNORMAL = 0x10026, 0x10027


def decode_entry(raw):
    number, flags, typ, _, op, code, t, text = ENTRY.unpack(raw)
    return dict(number=number, flags=flags, type=typ, op=op, code=code, time=t,
                text=text.split(b"\0")[0].decode("latin-1"))


class Log:
    def __init__(self, root):
        with open(root.path("/mnt/mtd/log.txt"), "rb") as f:
            self.data = f.read()
        self.magic = self.data[:6]
        self.overwrite = self.data[6]
        self.wrapped, self.next = struct.unpack_from("<II", self.data, 8)
        self.slots = [decode_entry(self.data[64 + 64 * n:64 + 64 * n + 52]) for n in range(1023)]

    def valid(self, code=None):
        return [s for s in self.slots if s["flags"] & 1 and (code is None or s["code"] == code)]


class LoggerCase(RecorderCase):
    def run_recorder(self, tools=True):
        rec = self.start(tools=tools, KIV_PLAYED_MODULES="2")  # the test's client is the communication manager
        rec.wait_for("Log Manage module register success!")
        return rec

    def log_when(self, pred, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            try:
                log = Log(self.root)
                if pred(log):
                    return log
            except FileNotFoundError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError("log.txt never reached the expected state")
            time.sleep(0.05)

    def sys_byte(self):
        with open(self.root.path("/mnt/mtd/sys.txt"), "rb") as f:
            b = f.read(1)
            return b[0] if b else None

    def client(self):
        c = ModuleClient(self.root, "/tmp/pyc_log")
        self.addCleanup(c.close)
        c.register(2)
        return c

    def request(self, c, tag, seq, op=2, body=b""):
        c.send(pack_msg(2, 7, seq, tag, op=op, body=body))
        while True:
            m = c.recv_msg()
            if m["tag"] == tag and m["seq"] == seq:
                return m

    def test_events_become_records_that_clients_search_protect_delete_download_and_clear(self):
        self.run_recorder()
        self.log_when(lambda l: len(l.valid(POWER_ON)) == 1)
        c = self.client()
        events = [  # code, channel, operateType, type, text
            (0x40001, 2, 4, 8, "CH:3"),
            (0x9001a, 1, 8, 4, "hd:1"),
            (0x9000b, 0b101, 4, 16, "CH:13"),
            (0x12345, 0, 4, None, None),  # no record
            (0x90018, 0, 4, 8, "90018"),
        ]
        before = time.time()
        for code, ch, op, _, _ in events:
            c.send(pack_msg(2, 7, 0, 0x70007, param=code, op=op, channel=ch))
        # The header that counts the records is written after them.
        log = self.log_when(lambda l: len(l.valid()) == 5 and l.next == 5)
        self.assertEqual(len(log.data), 65537)
        self.assertEqual((log.magic, log.overwrite, log.wrapped, log.next), (b"mirkmi", 1, 0, 5))
        self.assertEqual(log.slots[0]["code"], POWER_ON)
        for code, ch, op, typ, text in events:
            got = log.valid(code)
            if typ is None:
                self.assertEqual(got, [])
                continue
            self.assertEqual(len(got), 1)
            self.assertEqual((got[0]["type"], got[0]["text"], got[0]["op"]), (typ, text, op))
            self.assertLess(abs(got[0]["time"] - before), 60)

        # Search everything: newest first, the record after the page head.
        r = self.request(c, 0x70002, 0x20001, op=1, body=SEARCH.pack(0, 0, 0, 0, 26, 0, 0, (1 << 16) | 255))
        self.assertEqual((r["ret"], r["cbsize"]), (0, 32 + 52 * 5))
        head = SEARCH.unpack(r["body"][:32])
        self.assertEqual((head[4], head[5]), (5, 5))
        recs = [decode_entry(r["body"][32 + 52 * i:84 + 52 * i]) for i in range(5)]
        self.assertEqual([x["number"] for x in recs], [4, 3, 2, 1, 0])
        # Type 8 only.
        r = self.request(c, 0x70002, 0x20002, op=1, body=SEARCH.pack(0, 0, 0, 0xFFFFFFFF, 26, 0, 0, (1 << 16) | 8))
        self.assertEqual(r["cbsize"], 32 + 52 * 2)

        # Protect the power-on record; a protected record cannot be deleted.
        self.assertEqual(self.request(c, 0x70003, 3, body=struct.pack("<I", 0))["ret"], 0)
        self.assertEqual(self.request(c, 0x70006, 4, body=struct.pack("<I", 0))["ret"], 0x70006)
        self.assertEqual(self.request(c, 0x70006, 5, body=struct.pack("<I", 1))["ret"], 0)
        log = Log(self.root)
        self.assertEqual(log.slots[0]["flags"], 3)
        self.assertEqual(log.slots[1]["flags"], 0)

        # Download: one packet of the 4 records left, progress 100.
        r = self.request(c, 0x70009, 6, op=4)
        self.assertEqual((r["ret"], r["op"], r["cbsize"]), (0, 0x8000, 4 + 52 * 4))
        self.assertEqual(struct.unpack_from("<I", r["body"])[0], 100)

        # Clear: the protected record stays and the clearing is logged once.
        self.assertEqual(self.request(c, 0x70005, 7, op=4)["ret"], 0)
        log = Log(self.root)
        self.assertEqual([s["code"] for s in log.valid()], [POWER_ON, 0x70005])
        self.assertEqual((log.slots[1]["type"], log.next), (64, 2))

    def test_two_starts_without_an_orderly_end_log_an_abnormal_shutdown(self):
        rec = self.run_recorder()
        # The record is written before the header that counts it: the kill
        # waits for both, or the next start rightly reuses the slot.
        self.log_when(lambda l: len(l.valid(POWER_ON)) == 1 and l.next == 1)
        rec.wait_for("Cannot open output sys file.")
        rec.stop(signal.SIGKILL)

        self.run_recorder(tools=False)
        # The header that counts the records is written after them.
        self.log_when(lambda l: len(l.valid(POWER_ON)) == 2 and len(l.valid(ABNORMAL)) == 1 and l.next == 3)

        # A reboot through the main module: the logger logs it, marks sys.txt
        # and acknowledges, and the main module reboots the board.
        rec = self.procs[-1]
        c = self.client()
        c.send(pack_msg(2, 1, 0x30001, 0x10004, op=4))
        self.assertEqual(rec.p.wait(30), 90, rec.text()[-3000:])
        rec.wait_for("proc_logPowerOffAck")
        self.assertEqual(self.sys_byte(), 1)
        log = Log(self.root)
        self.assertEqual([(s["type"], s["op"]) for s in log.valid(0x10004)], [(1, 4)])
        # The start after an orderly end logs the power-on only.
        self.run_recorder(tools=False)
        log = self.log_when(lambda l: len(l.valid(POWER_ON)) == 3)
        self.assertEqual(len(log.valid(ABNORMAL)), 1)


if __name__ == "__main__":
    unittest.main()
