"""The record search and the record manager's settings in the running
recorder: rec.log is seeded with recordings before the start, the search
pages through them forwards and backwards per requester, and the settings
commands keep their bounds; malformed requests and extra local clients do
not disturb the module."""

import os
import struct
import subprocess
import unittest

from kivtest import ModuleClient, prog
from test_record import (CHN_PARAM, FINISHED, GET, GLOBAL_PARAM, HD_INFO, HIDDEN, RECORD_MODE, REPLY, SEARCH,
                         SEARCH_EMPTY, SET, START, VALID, RecordCase, rec_name)
from test_record_index import RecLog

HEAD = struct.Struct("<IIIIiBBBBIIIIB3s")  # rec_search_req_t, 44 bytes
SLOT = struct.Struct("<IIIIBBBBI")
T0 = 1700000000
N = 150  # seeded finished recordings


def search_req(page, new=0, start=0, end=0, rtype=255, mask=0xFF):
    return HEAD.pack(0, 0, start, end, page, 0, 0, rtype, 0, mask, 0, 0, 0, new, b"\0\0\0")


class SearchTest(RecordCase):
    SCALE = 1

    def seed(self, n=N):
        """n recordings of channels 0-3, types 0-2, a minute apart, and three
        that a search must not list: a hidden one, one of type 3 (listed by
        "all" only) and an empty finished one whose file the search removes."""
        # The board's disk and its index files, made by the disk tool.
        subprocess.run([prog("hdtool"), "repair"], env=self.root.env(), capture_output=True, timeout=120, check=True)
        rl = RecLog(os.path.join(self.part(1), "rec.log"))
        rl.data = bytearray(b"mirkmi" + struct.pack("<HIIIIIIII", 1, 0, n + 3, T0, T0, 1, n + 3, 0, n + 2))
        for i in range(N, n):  # further ones, after the three
            t = T0 + 60 * i
            rl.put_slot(i + 3, id=i + 3, size=1000, start=t, end=t + 59, channel=0, type=0x10, flags=VALID | FINISHED,
                        location=1)
        for i in range(N):
            t = T0 + 60 * i
            rl.put_slot(i, id=i, size=1000 + i, start=t, end=t + 59, channel=i % 4, type=0x10 | (i % 3),
                        flags=VALID | FINISHED, location=1)
        rl.put_slot(N, id=N, size=5, start=T0 + 30, end=T0 + 40, channel=0, type=0x10,
                    flags=VALID | FINISHED | HIDDEN, location=1)
        rl.put_slot(N + 1, id=N + 1, size=7, start=T0 + 45, end=T0 + 50, channel=1, type=0x13,
                    flags=VALID | FINISHED, location=1)
        rl.put_slot(N + 2, id=N + 2, size=0, start=T0 + 20, end=T0 + 25, channel=2, type=0x10,
                    flags=VALID | FINISHED, location=1)
        rl.save()
        # Each recording's file, of its slot's size (a slot whose file is
        # gone leaves the index at the start).
        for i in range((len(rl.data) - 64) // 64 + 1):
            s = rl.slot(i)
            if s["flags"]:
                with open(os.path.join(self.part(2), rec_name(s["channel"], s["start"])), "wb") as f:
                    f.truncate(s["size"])
        self.empty = os.path.join(self.part(2), rec_name(2, T0 + 20))

    def search(self, page, new=0, requester=3, **kw):
        self.seq += 1
        seq = (requester << 16) | self.seq
        self.m.send(2, 9, SEARCH, START, seq=seq, body=search_req(page, new, **kw))
        r = self.m.take(to=2, tag=SEARCH, op=REPLY, seq=seq)
        if r["ret"] != 0:
            return r["ret"], None, []
        head = HEAD.unpack_from(r["body"])
        recs = [SLOT.unpack_from(r["body"], 44 + 24 * i) for i in range(head[4])]
        self.assertEqual(len(r["body"]), 44 + 24 * head[4])
        return 0, head, recs

    def test_search_pages_forwards_and_backwards(self):
        self.start_tools()
        self.seed()
        self.boot(tools=False)
        listed = sorted([T0 + 60 * i for i in range(N)] + [T0 + 45], reverse=True)  # "all": type 3 too

        ret, head, recs = self.search(100, new=1)
        self.assertEqual(ret, 0)
        first, last, start, end, count, size, zero, rtype, _, mask, total, pos = head[:12]
        self.assertEqual((first, last, count, size, total, pos), (0, 56, 57, 24, N + 1, 57))
        self.assertEqual((start, end, rtype, mask), (0, 0, 255, 0xFF))
        self.assertEqual([r[2] for r in recs], listed[:57])
        self.assertEqual(recs[0], (N - 1, 1000 + N - 1, T0 + 60 * (N - 1), T0 + 60 * (N - 1) + 59, (N - 1) % 4,
                                   0x10 | ((N - 1) % 3), VALID | FINISHED, 1, T0 + 60 * (N - 1)))
        # The empty recording was removed instead of listed.
        self.assertFalse(os.path.exists(self.empty))
        self.assertEqual(RecLog(os.path.join(self.part(1), "rec.log")).slot(N + 2)["flags"] & VALID, 0)

        pages = [(57, 57, 113), (57, 114, N)]
        for want, lo, hi in pages:
            ret, head, recs = self.search(57)
            self.assertEqual((head[0], head[1], head[4]), (lo, hi, hi - lo + 1))
            self.assertEqual([r[2] for r in recs], listed[lo:hi + 1])
        self.assertEqual(self.search(57)[0], SEARCH_EMPTY)  # past the end
        for lo, hi in [(57, 113), (0, 56)]:
            ret, head, recs = self.search(-57)
            self.assertEqual((head[0], head[1]), (lo, hi))
            self.assertEqual([r[2] for r in recs], listed[lo:hi + 1])
        self.assertEqual(self.search(-57)[0], SEARCH_EMPTY)  # before the start
        self.assertEqual(self.search(-2 ** 31)[0], SEARCH_EMPTY)

        # Another requester has its own list: a filtered search of channel 0
        # alarm recordings in a time range.
        ret, head, recs = self.search(10, new=1, requester=5, start=T0 + 600, end=T0 + 3600, rtype=2, mask=1)
        want = [T0 + 60 * i for i in range(N) if i % 4 == 0 and i % 3 == 2 and
                T0 + 60 * i + 59 >= T0 + 600 and T0 + 60 * i <= T0 + 3600]
        self.assertEqual([r[2] for r in recs], sorted(want, reverse=True))
        ret, head, recs = self.search(57)  # the first requester's list is where it was
        self.assertEqual((head[0], head[1]), (57, 113))

    def test_result_list_holds_the_newest_ten_thousand(self):
        self.start_tools()
        self.seed(10050)
        self.boot(tools=False)
        ret, head, recs = self.search(57, new=1)
        self.assertEqual(ret, 0)
        self.assertEqual((head[4], head[10]), (57, 10000))
        self.assertEqual(recs[0][2], T0 + 60 * 10049)
        # The last page ends with the ten-thousandth newest.
        for _ in range(10000 // 57):
            ret, head, recs = self.search(57)
        self.assertEqual((ret, head[1], head[4]), (0, 9999, 10000 % 57))
        self.assertEqual(recs[-1][2], T0 + 60 * (10050 - 10000))
        self.assertEqual(self.search(57)[0], SEARCH_EMPTY)

    def test_settings_keep_their_bounds_and_bad_requests_do_no_harm(self):
        self.boot()
        cases = [
            # set (policy, minutes), stored
            ((0, 180), (0, 120)),
            ((1, 0), (1, 1)),
            ((0, 30), (0, 30)),
        ]
        for sent, stored in cases:
            self.assertEqual(self.ask(GLOBAL_PARAM, SET, struct.pack("<HH", *sent))["ret"], 0)
            self.assertEqual(struct.unpack("<HH", self.ask(GLOBAL_PARAM, GET)["body"]), stored)
        with open(self.root.path("/mnt/mtd/config8.txt"), "rb") as f:
            f.seek(216)
            self.assertEqual(struct.unpack("<HH", f.read(4)), (0, 30))
        self.assertEqual(self.ask(CHN_PARAM, SET, struct.pack("<I", 0), channel=3)["ret"], 0)
        self.assertEqual(self.ask(CHN_PARAM, GET, channel=3)["body"], struct.pack("<I", 0))
        self.assertEqual(self.ask(CHN_PARAM, GET, channel=0)["body"], struct.pack("<I", 1))
        self.assertNotEqual(self.ask(CHN_PARAM, GET, channel=9)["ret"], 0)
        self.assertNotEqual(self.ask(RECORD_MODE, SET, bytes([3] + [0] * 7))["ret"], 0)  # mode 3 does not exist
        self.assertNotEqual(self.ask(RECORD_MODE, SET, bytes(4))["ret"], 0)
        r = self.ask(HD_INFO, START)
        count, ro, valid, power, pos, cap, free = struct.unpack("<IBBBBII", r["body"])
        self.assertEqual((count, ro, valid, pos, cap), (1, 0, 1, 0, 476940))

        # A body larger than the module's buffer is read, refused and answered.
        r = self.ask(GLOBAL_PARAM, SET, bytes(2000))
        self.assertEqual((r["ret"], r["cbsize"]), (0xFFFFFFFF, 0))
        # Extra clients of the writer's socket: one more fits, the next is
        # turned away; the module goes on either way.
        extra = [ModuleClient(self.root, "/tmp/pyrec%d_" % i, server="/tmp/rec_svr") for i in range(2)]
        for c in extra:
            self.addCleanup(c.close)
        self.assertTrue(extra[1].is_closed())
        extra[0].close()
        # Test recordings are removed only at the main module's request.
        self.assertEqual(self.ask(0x90030, START, bytes(8))["ret"], 0xFFFFFFFF)
        self.assertTrue(os.path.exists(os.path.join(self.part(1), "rec.log")))
        # A power-off from anyone but the main module changes nothing.
        self.m.send(2, 9, 0x90012, START)
        self.set_modes([2])
        self.assertEqual(self.ask(RECORD_MODE, GET)["body"], bytes([2] + [0] * 7))
        self.assertNotIn("send HD_SYSTEM_POWEROFF_ACK", self.rec.text())


if __name__ == "__main__":
    unittest.main()
