"""Benchmark (run by hand, not a test): the memory of every program of a
recorder left alone on the live view with its menu program, as a user
leaves it running for days. The supervised recorder with its services and
the build's menu program start in a fresh root; nobody touches them. The
resident memory (VmRSS) of each program is printed every five minutes,
then the figure at the first mark (5 minutes) against the last (60
minutes). Goal: the menu program within 1 % of its figure at 5 minutes.

    KIV_BUILD=build/release PYTHONPATH=tests/e2e python3 tests/e2e/bench_memory.py

KIV_BENCH_MINUTES=60 and KIV_BENCH_FIRST=5 set the two marks; the live
pictures are encoded as scripts/run does (KIV_ENC_LIVE=1), with the menu's
title and time in every channel's picture.
"""

import os
import sys
import time
import unittest

from kivtest import RecorderCase
from menucase import open_menu

MINUTES = float(os.environ.get("KIV_BENCH_MINUTES", "60"))
FIRST = float(os.environ.get("KIV_BENCH_FIRST", "5"))
STEP = 5.0
PROGRAMS = ("kiv_supervisor", "kiv_8181", "kivosd_8181", "kiv_tools_server", "kiv_osd_daemon")


def programs_of(root_dir):
    """{name: pid} of the programs running in the root (by their
    environment's KIV_ROOT)."""
    out = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            continue
        if ("KIV_ROOT=" + root_dir).encode() not in env:
            continue
        name = os.path.basename(argv0)
        if name in PROGRAMS and name not in out:
            out[name] = int(pid)
    return out


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class MemoryBench(RecorderCase):
    def test_memory_over_an_hour(self):
        rec = self.start(supervised=True, KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, KIV_ENC_LIVE=1)
        ui = open_menu(self, rec)
        ui.close()  # the test socket stays quiet: the program is left alone
        t0 = time.monotonic()
        marks = {}
        want = [FIRST] + [m for m in (STEP * k for k in range(1, int(MINUTES / STEP) + 1)) if m > FIRST]
        if MINUTES not in want:
            want.append(MINUTES)
        for minute in sorted(want):
            time.sleep(max(0.0, t0 + minute * 60 - time.monotonic()))
            progs = programs_of(self.root.dir)
            marks[minute] = {name: rss_kb(pid) for name, pid in progs.items()}
            print("%5.1f min  %s" % (minute, "  ".join("%s %s kB" % (n, marks[minute].get(n)) for n in PROGRAMS)),
                  flush=True)
        first, last = marks[FIRST], marks[MINUTES]
        print("resident memory at %g and %g minutes:" % (FIRST, MINUTES))
        for name in PROGRAMS:
            a, b = first.get(name), last.get(name)
            if a and b:
                print("  %-16s %7d kB  %7d kB  %+6.2f %%" % (name, a, b, 100.0 * (b - a) / a))
            else:
                print("  %-16s not running at both marks (%s, %s)" % (name, a, b))
        a, b = first.get("kivosd_8181"), last.get("kivosd_8181")
        growth = 100.0 * (b - a) / a if a and b else float("inf")
        print("menu program: %s kB at %g min, %s kB at %g min, %+.2f %%; goal within 1 %%: %s" % (
            a, FIRST, b, MINUTES, growth, "met" if abs(growth) <= 1.0 else "NOT met"))
        sys.stdout.flush()


if __name__ == "__main__":
    unittest.main()
