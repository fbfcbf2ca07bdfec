"""Benchmark (run by hand, not a test): a page turn of the playback
window's recording search over a day of 10,000 recordings, from the click
on the next-page button to the repainted list (timed in the menu program),
against a logged-in PC client's bare search page round trip over the same
result, side by side in one run. Goal: ratio 3 or less (the median of the
turns' own ratios: each turn against the PC page right after it).

The two alternate: each menu page turn is followed by one PC page, so that
both meet the machine in the same state (a page turn starts with board
control's two mouse commands, each a process started; a PC loop of back to
back requests keeps its processors awake and its caches warm and is
printed too, with its ratio, for comparison).

    KIV_BUILD=build/release PYTHONPATH=tests/e2e python3 tests/e2e/bench_menu_playback.py
"""

import os
import statistics
import struct
import subprocess
import sys
import time
import unittest

from kivtest import Menu, prog
from netclient import START, free_port, pc_login
from test_menu_dispatch import cfg
from test_record import FINISHED, VALID, RecordCase, rec_name
from test_record_index import RecLog
from test_record_search import HEAD, search_req

D0 = 1699920000     # 2023-11-14 00:00:00 UTC
COUNT = 10000       # recordings of that day, 8 s apart
TURNS = 100
SEARCH = 0x90002


class PageTurnBench(RecordCase):
    SCALE = 1

    def seed(self):
        subprocess.run([prog("hdtool"), "repair"], env=self.root.env(), capture_output=True, timeout=120, check=True)
        rl = RecLog(os.path.join(self.part(1), "rec.log"))
        rl.data = bytearray(b"mirkmi" + struct.pack("<HIIIIIIII", 1, 0, COUNT, D0, D0, 1, COUNT, 0, COUNT - 1))
        for i in range(COUNT):
            t = D0 + 8 * i
            rl.put_slot(i, id=i, size=1000 + i, start=t, end=t + 7, channel=i % 4, type=0x10, flags=VALID | FINISHED,
                        location=1)
            # Its file, of its size: a slot whose file is gone leaves the index at the start.
            with open(os.path.join(self.part(2), rec_name(i % 4, t)), "wb") as f:
                f.truncate(1000 + i)
        rl.save()

    def test_page_turn(self):
        port = free_port()
        cfg(self.root, "ports", port, free_port())
        env = dict(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, TZ="UTC", KIV_CLOCK_START=D0 + 86000)
        self.start_tools(**env)
        self.seed()
        self.rec = self.start(tools=False, **env)
        self.rec.wait_for("osd run...", timeout=120)
        ui = Menu(self.root)
        self.addCleanup(ui.close)
        ui.wait_tree("the main window shown", lambda t: ui.window(t, "KIVWIN")["visible"] and t["live"]["osd_dc"])
        ui.login("admin", "480721")
        ui.cmd("playback open")

        def child(wid):
            t = ui.tree()
            for w in ui.window(t, "PLAYSEARCH")["children"]:
                if w["id"] == wid:
                    x0, y0, x1, y1 = w["rect"]
                    return (x0 + x1) // 2, (y0 + y1) // 2
            raise AssertionError(wid)

        # SEARCH until the index answers with the whole day.
        deadline = time.monotonic() + 120
        while True:
            before = ui.tree()["playback"]["ps"]["replies"]
            ui.click(*child(25))
            p = ui.wait_tree("the reply", lambda t: t["playback"]["ps"]["replies"] > before and t["playback"])
            if p["ps"]["pages"] == COUNT // 16:
                break
            if ui.tree()["kit"]["boxes"]:
                ui.key(0xF8, 0x16)
                ui.wait_tree("the box gone", lambda t: not t["kit"]["boxes"])
            self.assertLess(time.monotonic(), deadline, p["ps"])
            time.sleep(0.2)
        ui.move_to(*child(29))

        def turn():
            """The dialog's page, the request outstanding, its rows and the
            last turn's time, by a test-socket word answered at once (the
            whole tree's dump would wait for the menu's queue to settle and
            so run while the reply is on its way)."""
            w = ui.cmd("playback turn").split()
            return int(w[3]), int(w[4]), int(w[5]), int(w[6])

        pc, _ = pc_login(port)
        self.addCleanup(pc.close)
        r = pc.ask(SEARCH, START, search_req(16, new=1, start=D0, end=D0 + 86399))
        self.assertEqual(r["ret"], 0)
        self.assertEqual(HEAD.unpack_from(r["body"])[10], COUNT)
        firsts = []

        def pc_page(times):
            t0 = time.perf_counter()
            r = pc.ask(SEARCH, START, search_req(16), param=2)
            times.append(time.perf_counter() - t0)
            self.assertEqual(r["ret"], 0)
            head = HEAD.unpack_from(r["body"])
            self.assertEqual(head[4], 16)
            firsts.append(head[0])

        menu, inside, client, back_to_back = [], [], [], []
        for _ in range(TURNS):
            page = turn()[0]
            t0 = time.perf_counter()
            ui.board("mouse", 0, 0, "left")
            ui.board("mouse", 0, 0, "none")
            while True:
                got, outstanding, rows, turn_us = turn()
                if got == page + 1 and not outstanding and rows == 16:
                    break
                self.assertLess(time.perf_counter() - t0, 30, "the page turn")
                time.sleep(0.002)
            menu.append(time.perf_counter() - t0)
            inside.append(turn_us / 1e6)
            pc_page(client)
        for _ in range(TURNS):
            pc_page(back_to_back)
        # Each request turned a page of its own.
        self.assertEqual(len(set(firsts)), 2 * TURNS, firsts)

        def fig(xs):
            return "min %.2f ms, median %.2f ms, max %.2f ms" % (1000 * min(xs), 1000 * statistics.median(xs),
                                                                 1000 * max(xs))
        ratios = sorted(i / c for i, c in zip(inside, client))
        ratio = statistics.median(ratios)
        load = os.getloadavg()
        print("\npage turn in the menu program, the button's click to the list's rows painted (%d turns): %s" % (
            TURNS, fig(inside)), file=sys.stderr)
        print("the same seen from outside, board control's click to the menu showing the page (kiv_board "
              "included): %s" % fig(menu), file=sys.stderr)
        print("PC client's search page round trip, one after each page turn (%d pages): %s" % (TURNS, fig(client)),
              file=sys.stderr)
        print("PC client's search page round trip, back to back (%d pages): %s, ratio of medians %.2f" % (
            TURNS, fig(back_to_back), statistics.median(inside) / statistics.median(back_to_back)), file=sys.stderr)
        print("ratio over %d paired turns (each turn / the PC page after it): min %.2f  median %.2f  max %.2f; "
              "goal at most 3: %s (load %.2f %.2f %.2f)" % (
                  len(ratios), ratios[0], ratio, ratios[-1], "met" if ratio <= 3 else "missed", *load),
              file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
