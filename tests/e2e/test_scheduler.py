"""The recording scheduler of the running recorder on a test clock: an
outside module client plays the record manager and sets its schedule."""

import struct
import time
import unittest

from kivtest import ModuleClient, RecorderCase, pack_msg

SUNDAY = 1704585600  # 2024-01-07 00:00:00 UTC
REC_MISSION = 0x9000E


def entry(*ranges):
    """One cfg_schedule_t: weekday, then 4 ranges (h, m, s, kind, h, m, s, 0)."""
    body = struct.pack("<I", 0)
    for r in ranges:
        body += bytes(r) + b"\0"
    return body + b"\0" * (36 - len(body))


class SchedulerTest(RecorderCase):
    def test_record_schedule_reaches_the_record_module_on_a_test_clock(self):
        rec = self.start(KIV_CLOCK_START=SUNDAY + 7 * 3600 + 58 * 60, KIV_TIME_SCALE=30, KIV_PLAYED_MODULES=9)
        rec.wait_for("--xxxx-- timer_sync =")
        c = ModuleClient(self.root, "/tmp/pyc_rec")
        self.addCleanup(c.close)
        c.register(9)  # the record manager's id

        week = entry((8, 0, 30, 2, 8, 0, 50)) * 7
        c.send(pack_msg(9, 8, 1, 0x80006, op=2, channel=0, body=week))
        bad = entry((8, 0, 0, 2, 8, 0, 0)) * 2 + entry((9, 0, 0, 2, 8, 0, 0)) + entry() * 4
        c.send(pack_msg(9, 8, 2, 0x80006, op=2, channel=1, body=bad))
        c.send(pack_msg(9, 8, 3, 0x80006, op=1, channel=0))

        replies, states = {}, []
        deadline = time.monotonic() + 60
        while (4, 2) not in states or states[-1] != (8, 2):
            self.assertLess(time.monotonic(), deadline, "missions seen: %r" % states)
            m = c.recv_msg()
            if m["op"] == 0x8000:
                replies[m["seq"]] = m
            elif m["tag"] == REC_MISSION and m["channel"] == 0:
                self.assertEqual((m["src"], m["seq"], m["cbsize"]), (8, 0xFFFFFF, 0))
                states.append((m["op"], m["param"]))
        self.assertEqual((replies[1]["ret"], replies[2]["ret"]), (0, 0x80003))
        got = replies[3]["body"]
        self.assertEqual(len(got), 252)
        self.assertEqual([struct.unpack_from("<I", got, 36 * d)[0] for d in range(7)], list(range(7)))
        self.assertEqual(got[4:12], bytes((8, 0, 30, 2, 8, 0, 50, 0)))
        # Stopped until the range begins, then started with its kind and stopped at its end.
        start = states.index((4, 2))
        self.assertLessEqual(set(states[:start]), {(8, 0)})
        self.assertEqual(states[start:], [(4, 2), (8, 2)])
        rec.wait_for("mission go, cmdTag=9000e, ch=0, areaId=2")

        # The clock check compares the clock chip with the system time.
        c.send(pack_msg(9, 8, 4, 0x80012, op=4))
        rec.wait_for("zzzzzzz time_rtc=")


if __name__ == "__main__":
    unittest.main()
