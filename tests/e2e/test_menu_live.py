"""The live view in the running menu program beside the real recorder after
it is ready: the nine-window grid over the cameras with the selection frame
and the split logo in the monitor's screenshot, the selection moved by
clicks, full screen by a double click with the display module following
(`kiv_board display`), the right-click popup's items, and the panel keys
and characters that change split, page and channel."""

import re
import struct
import unittest

from kivtest import RecorderCase, wait_until
from menucase import start_live_menu, store_ports, type_login
from netclient import SET, cmd, free_port, pc_login
from screencheck import KEY, read_fb, settled_fb
from test_display import DisplayCase, Shot

# Panel keys as board control gives them (code, value): the menu's key map
# turns 0xF823-0xF826 into 0x78-0x7B.
KEY_78, KEY_79, KEY_7B = (0xF8, 0x23), (0xF8, 0x24), (0xF8, 0x26)
# The capture channel that shows camera c on the board's TW2864 chips, as
# `kiv_board display` names it.
CAPTURE = [0, 3, 2, 1, 4, 7, 6, 5]
# Nine windows on VGA 1024: cells 342 x 256 overlapping by 2 pixels.
W9, H9 = 342, 256
KEY_7A, KEY_PLUS, KEY_ENTER, KEY_EXIT = (0xF8, 0x25), (0xF8, 0x18), (0xF8, 0x19), (0xF8, 0x16)
ADMIN_PW = "480721"
MULTIWIN_CMD, USER_ADD, START, CANNOT_USE = 0xE0001, 0x20009, 4, 0x20017
LIVE = re.compile(r"live ch(\d) on x=(\d+) y=(\d+) w=(\d+) h=(\d+)")


def big(cam):
    """The display module's big picture of the eight-window split of a camera."""
    return "live ch%d on x=2 y=0 w=766 h=576" % CAPTURE[cam]


def full(cam):
    """The display module's full-screen window of a camera."""
    return "live ch%d on x=2 y=0 w=1022 h=768" % CAPTURE[cam]


def nine_cell(c):
    col, row = c % 3, c // 3
    left = 0 if col == 0 else col * W9 - 2
    right = 1024 if col == 2 else (col + 1) * W9
    return [left, row * H9, right, min(768, row * H9 + H9 + 2)]


class LiveCase(RecorderCase):
    def before_start(self):
        """What the root needs before the recorder starts."""

    def setUp(self):
        super().setUp()
        self.before_start()
        # Ready: the main window shown, the recorder's pushes taken, and the
        # display module's first layout on the monitor.
        self.rec, self.ui = start_live_menu(self)
        self.wait_display(lambda d: "live ch7 on" in d)

    def live(self, what="the live view", check=lambda v: True):
        return self.ui.wait_tree(what, lambda t: check(t["live"]) and t["live"])

    def display(self):
        return self.ui.board("display")

    def wait_display(self, check):
        return wait_until("the display module's layout", lambda: check(self.display()) and self.display(), timeout=30)

    def shot(self):
        return self.ui.region((0, 0, 1024, 768), name="live.png")

    def key(self, k):
        self.ui.key(*k)

    def char(self, c):
        self.ui.key(0x00, ord(c))

    @staticmethod
    def colour(p):
        """A rough name of a pixel's colour."""
        r, g, b = p
        if r > 200 and g > 200 and b > 200:
            return "white"
        if g > 150 and r < 80 and b < 80:
            return "green"
        return "other"


class LiveViewTest(LiveCase):
    def test_grid_selection_logo_and_double_click(self):
        t = self.ui.tree()
        v = t["live"]
        self.assertEqual((v["split_type"], v["cur_page"], v["sel_channel"]), (3, 0, 0))
        self.assertEqual(v["sel_cell"], nine_cell(0))
        logo = self.ui.window(t, "STATIC", 4)
        self.assertEqual((logo["rect"], logo["visible"], logo["enabled"]), ([684, 514, 1022, 766], True, False))
        s = self.shot()
        # The grid: white lines at the columns' overlaps and the rows; the
        # selection frame around channel 0 in green over them.
        self.assertEqual(self.colour(s[100][340]), "green", "channel 0's frame covers its right neighbour's line")
        self.assertEqual(self.colour(s[100][682]), "white")
        self.assertEqual(self.colour(s[400][682]), "white")
        self.assertEqual(self.colour(s[256][500]), "white")
        self.assertEqual(self.colour(s[512][200]), "white")
        self.assertEqual(self.colour(s[257][100]), "green")
        # The cameras show through the cells.
        self.assertNotIn(self.colour(s[128][170]), ("white", "green"))
        # The split logo over the logo cell: its red band (its palette's
        # colours, each the nearest the screen has) across a dark body.
        body, band = s[514 + 40][684 + 100], s[514 + 252 // 3 + 5][684 + 100]
        self.assertLess(max(body), 80, body)
        self.assertTrue(band[0] > 150 and band[1] < 90 and band[2] < 90, band)
        self.assertEqual(s[600][1010], band)
        # The alarm indicator's idle image from the fixed palette: a grey
        # disc in a white frame on black.
        ind = self.ui.window(t, "BUTTON", 2048)
        self.assertEqual(ind["rect"], [640, 720, 664, 740])
        self.assertEqual(self.colour(s[720][650]), "white")
        self.assertLess(max(s[722][643]), 30, "black")
        disc = s[729][652]
        self.assertTrue(all(120 < c < 200 for c in disc), disc)

        # A click in channel 4's cell moves the frame there.
        self.ui.click(500, 380)
        v = self.live("channel 4 selected", lambda v: v["sel_channel"] == 4)
        self.assertEqual(v["sel_cell"], nine_cell(4))
        s = self.shot()
        self.assertEqual(self.colour(s[257][100]), "white", "channel 0's frame gone")
        self.assertEqual(self.colour(s[400][341]), "green")
        # A click on the logo cell keeps the selection.
        self.ui.click(900, 600)
        self.assertEqual(self.ui.tree()["live"]["sel_channel"], 4)

        # A double click in channel 2's cell: selected by the first press,
        # full screen by the second; the display module follows.
        for _ in range(3):
            self.ui.move_to(850, 120)
            for _ in range(2):
                self.ui.board("mouse", 0, 0, "left")
                self.ui.board("mouse", 0, 0, "none")
            t = self.ui.tree()
            if t["live"]["split_type"] == 0:
                break
        v = self.live("full screen", lambda v: v["split_type"] == 0)
        self.assertEqual((v["cur_page"], v["sel_channel"], v["prev_split"]), (2, 2, [3, 0]))
        self.assertEqual(v["sel_cell"], [0, 0, 1024, 768])
        d = self.wait_display(lambda d: full(2) in d)
        self.assertEqual(len(re.findall(r"live ch\d on", d)), 1, d)
        self.assertFalse(self.ui.window(self.ui.tree(), "STATIC", 4)["visible"], "the logo only in nine windows")
        # Double click again: back to nine windows.
        for _ in range(3):
            for _ in range(2):
                self.ui.board("mouse", 0, 0, "left")
                self.ui.board("mouse", 0, 0, "none")
            if self.ui.tree()["live"]["split_type"] == 3:
                break
        self.live("nine windows again", lambda v: v["split_type"] == 3)
        self.wait_display(lambda d: "live ch7 on" in d)
        t = self.ui.tree()
        self.assertTrue(self.ui.window(t, "STATIC", 4)["visible"], ("the logo back with nine windows", t["live"], self.ui.window(t, "STATIC", 4), t["screen_calls"]))

    def test_right_click_popup(self):
        # Outside the selected cell: selected first, items 6-10 enabled.
        self.ui.click(500, 100, "right")
        v = self.live("channel 1 selected", lambda v: v["sel_channel"] == 1)
        items = v["popup"]["main"]
        self.assertEqual([i["state"] for i in items[6:11]], [1] * 5)
        self.assertEqual(bytes.fromhex(items[8]["text"]), b" START AUDIO")
        pop = self.ui.wait_tree("POPMENU 12 open", lambda t: self.ui.window(t, "POPMENU", 12)["visible"] and
                                self.ui.window(t, "POPMENU", 12))
        self.assertEqual(pop["rect"][:2], [500, 100], "it opens at the point")
        # Its rows: the item height is the font's 16 + 2, the first row at
        # client y 1, the client 2 pixels inside the frame; the mouse skips
        # the 17-pixel band at the left.
        left, top = pop["client"][0], pop["client"][1]
        # QUAD (item 1) opens its submenu beside it; PAGE 02 chooses quad page 1.
        self.ui.move_to(left + 40, top + 1 + 18 + 9)
        sub = self.ui.wait_tree("the QUAD submenu", lambda t: self.ui.window(t, "POPMENU", 14)["visible"] and
                                self.ui.window(t, "POPMENU", 14))
        self.ui.click(sub["client"][0] + 30, sub["client"][1] + 1 + 18 + 9)
        v = self.live("quad page 1", lambda v: (v["split_type"], v["cur_page"]) == (1, 1))
        self.assertEqual(v["sel_channel"], 4)
        self.wait_display(lambda d: "live ch7 on" in d and "live ch0" not in d)
        t = self.ui.tree()
        self.assertFalse(self.ui.window(t, "POPMENU", 12)["visible"])
        self.assertFalse(self.ui.window(t, "POPMENU", 14)["visible"])
        # Back to nine windows for the logo cell; the exit key closes the
        # popup opened by the right click.
        self.key(KEY_7B)
        self.live("nine windows", lambda v: v["split_type"] == 3)
        self.ui.click(500, 100, "right")
        self.ui.wait_tree("POPMENU 12 open", lambda t: self.ui.window(t, "POPMENU", 12)["visible"])
        self.ui.key(0xF8, 0x16)
        self.ui.wait_tree("the popup closed", lambda t: not self.ui.window(t, "POPMENU", 12)["visible"])
        # The logo cell: nothing else selected, items 6-10 disabled.
        self.ui.click(900, 600, "right")
        v = self.live("items disabled", lambda v: v["popup"]["main"][6]["state"] == 2)
        self.assertEqual(v["sel_channel"], 1)
        self.assertEqual([i["state"] for i in v["popup"]["main"][6:11]], [2] * 5)

    def test_eight_windows_after_a_swap_keep_the_displays_order(self):
        # Eight windows; channel 1's small picture (right of the big one)
        # clicked and Enter: it becomes the big picture on both sides.
        self.key(KEY_7A)
        self.live("eight windows", lambda v: v["split_type"] == 2)
        self.wait_display(lambda d: big(0) in d)
        self.ui.click(900, 100)
        self.live("channel 1 selected", lambda v: v["sel_channel"] == 1)
        self.key(KEY_ENTER)
        self.live("swapped", lambda v: v["win8_order"][:2] == [1, 0])
        self.wait_display(lambda d: big(1) in d)
        # + (the split's one page again): the menu lays the page out in the
        # first order, and the display module with it.
        self.key(KEY_PLUS)
        v = self.live("the first order", lambda v: v["win8_order"] == list(range(8)))
        self.wait_display(lambda d: big(0) in d)
        # Channel 0's title in the big picture, channel 1's in the small one.
        t = self.ui.tree()
        self.assertLess(self.ui.find(t, 256)["rect"][0], 766)
        self.assertGreaterEqual(self.ui.find(t, 257)["rect"][0], 768)
        self.assertEqual(v["sel_channel"], 1)
        self.assertEqual(v["sel_cell"][0], 768, "the frame around channel 1's small picture")

    def test_keys_and_characters(self):
        # 0x79: quad page 0; again: page 1.
        self.key(KEY_79)
        self.live("quad page 0", lambda v: (v["split_type"], v["cur_page"]) == (1, 0))
        self.wait_display(lambda d: "live ch3 on" in d and "live ch4" not in d)
        self.key(KEY_79)
        v = self.live("quad page 1", lambda v: (v["split_type"], v["cur_page"]) == (1, 1))
        self.assertEqual(v["sel_channel"], 4)
        self.wait_display(lambda d: "live ch7 on" in d and "live ch0" not in d)
        # 0x78 in quad page 1: full screen on channel 1 (the page number).
        self.key(KEY_78)
        v = self.live("full screen", lambda v: v["split_type"] == 0)
        self.assertEqual((v["cur_page"], v["sel_channel"], v["prev_split"]), (1, 1, [1, 1]))
        self.wait_display(lambda d: full(1) in d)
        # 0x78 in full screen: the next channel.
        self.key(KEY_78)
        self.live("channel 2", lambda v: v["sel_channel"] == 2)
        self.wait_display(lambda d: full(2) in d)
        # '3' on channel 2 in full screen changes nothing; '6' goes to channel 5.
        self.char("3")
        self.char("6")
        v = self.live("channel 5", lambda v: v["sel_channel"] == 5)
        self.assertEqual((v["split_type"], v["cur_page"], v["prev_split"]), (0, 5, [1, 1]))
        self.wait_display(lambda d: full(5) in d)
        # 0x7B: nine windows, page 0.
        self.key(KEY_7B)
        self.live("nine windows", lambda v: v["split_type"] == 3)
        self.wait_display(lambda d: "live ch7 on" in d and "live ch0 on" in d)
        # '3' in nine windows: full screen on channel 2.
        self.char("3")
        v = self.live("full screen on channel 2", lambda v: (v["split_type"], v["sel_channel"]) == (0, 2))
        self.wait_display(lambda d: full(2) in d)


def wm(command, *params):
    return struct.pack("<11I", command, *(list(params) + [0] * (10 - len(params))))


class NetworkCase(LiveCase):
    """PC clients of three accounts: "low" without rights, "disp" with the
    local display setup's right, "play" with that and the playback right."""

    def before_start(self):
        self.port = free_port()
        store_ports(self, self.port)

    def setUp(self):
        super().setUp()
        admin, _ = pc_login(self.port, "admin", ADMIN_PW)
        self.addCleanup(admin.close)
        for name, rights in (("low", (0, 0, 0)), ("disp", (0, 1 << 8, 0)), ("play", (0, 1 << 8, 1))):
            body = (name.encode().ljust(8, b"\0") + (name + "1").encode().ljust(8, b"\0") + bytes(4) +
                    struct.pack("<III", *rights))
            self.assertEqual(admin.ask(USER_ADD, START, body)["ret"], 0)
            client, _ = pc_login(self.port, name, name + "1")
            self.addCleanup(client.close)
            setattr(self, name, client)

class NetworkLayoutTest(NetworkCase):
    """A layout a PC client gives the monitor: refused from an account
    without the local display setup's right, and the monitor keeps its nine
    windows; from an account with it the menu's grid and titles on
    "/dev/fb1" follow the display module's live windows, a swap of the
    eight-window split included, and a layout the menu cannot draw is put
    back to the menu's own."""

    def windows(self, d):
        """{camera: (x0, y0, x1, y1)} of the display module's live windows."""
        return {CAPTURE.index(int(m[0])): (int(m[1]), int(m[2]), int(m[1]) + int(m[3]), int(m[2]) + int(m[4]))
                for m in LIVE.findall(d)}

    def assert_follows(self, d, lines):
        """The menu's framebuffer over the display module's live windows `d`:
        each shown camera's title drawn inside that camera's window and no
        other camera's title shown, and the grid's white lines at `lines`
        ((x, y) points that only this layout's grid covers)."""
        shown = self.windows(d)
        t = self.ui.tree()
        fb = settled_fb(self.root, masks=[(0, 700, 1024, 768)])
        for cam in range(8):
            title = self.ui.find(t, 256 + cam)
            if cam not in shown:
                self.assertFalse(title["visible"], "camera %d's title with its picture gone" % (cam + 1))
                continue
            x0, y0, x1, y1 = title["rect"]
            wx0, wy0, wx1, wy1 = shown[cam]
            self.assertTrue(wx0 <= x0 and x1 <= wx1 and wy0 <= y0 and y1 <= wy1,
                            (cam, title["rect"], shown[cam]))
            self.assertLess(fb.keyed((x0, y0, x1, y1)), (x1 - x0) * (y1 - y0), "camera %d's title drawn" % (cam + 1))
        for x, y in lines:
            p = fb.px(x, y)
            self.assertEqual(self.colour(((p >> 11) << 3, (p >> 5 & 63) << 2, (p & 31) << 3)), "white", (x, y, hex(p)))

    def test_layouts_from_the_network(self):
        nine = self.wait_display(lambda d: len(LIVE.findall(d)) == 8)
        # Without the right: refused, and nothing moves.
        self.assertEqual(self.low.ask(MULTIWIN_CMD, START, wm(2, 1, 0))["ret"], CANNOT_USE)
        self.assertEqual(self.low.ask(MULTIWIN_CMD, START, wm(3, 0, 5))["ret"], CANNOT_USE)
        self.assertEqual(self.low.ask(0x10001, 1)["ret"], 0)  # everything before it was taken
        self.assertEqual(self.display(), nine)
        self.assertNotIn("wm_switch_win, type = 1", self.rec.text())
        self.assert_follows(nine, [(682, 600), (500, 512)])

        # With it: quad page 0 on both sides.
        self.disp.send(cmd(MULTIWIN_CMD, START, body=wm(2, 1, 0)))
        quad = self.wait_display(lambda d: len(LIVE.findall(d)) == 4 and "live ch%d on" % CAPTURE[3] in d)
        self.live("quad page 0", lambda v: (v["split_type"], v["cur_page"]) == (1, 0))
        self.assert_follows(quad, [(512, 600), (700, 384)])

        # Eight windows, then two of its pictures swapped.
        self.disp.send(cmd(MULTIWIN_CMD, START, body=wm(2, 2, 0)))
        self.wait_display(lambda d: big(0) in d and len(LIVE.findall(d)) == 8)
        self.live("eight windows", lambda v: v["split_type"] == 2)
        self.disp.send(cmd(MULTIWIN_CMD, START, body=wm(3, 0, 5)))
        swapped = self.wait_display(lambda d: big(5) in d)
        self.live("swapped", lambda v: v["win8_order"][0] == 5)
        self.assert_follows(swapped, [(768, 100), (900, 193)])

        # Sixteen windows, which the menu has no grid for: the display module
        # lays them out, and the menu puts its eight windows back.
        n = self.rec.text().count("wm_switch_win, type = 2, page = 0")
        self.disp.send(cmd(MULTIWIN_CMD, START, body=wm(2, 4, 0)))
        self.rec.wait_for("wm_switch_win, type = 4, page = 0", timeout=30)
        self.rec.wait_for("wm_switch_win, type = 2, page = 0", count=n + 1, timeout=30)
        back = self.wait_display(lambda d: big(0) in d and len(LIVE.findall(d)) == 8)
        v = self.live("eight windows in their first order", lambda v: v["win8_order"] == list(range(8)))
        self.assertEqual(v["split_type"], 2)
        self.assert_follows(back, [(900, 193), (512, 650)])


class NetworkScreenTest(NetworkCase):
    """A screen rectangle (8) or a mode switch (1) a PC client gives the
    monitor moves the pictures, or takes them off, under the menu's titles:
    the menu puts its own rectangle and mode back, and on the monitor's
    screenshot each camera's cell, titled by the menu, shows that camera's
    picture again."""

    def titles_on_their_pictures(self, what):
        nine = [nine_cell(c) for c in range(8)]
        v = self.live(what, lambda v: (v["split_type"], v["cur_page"]) == (3, 0))
        self.assertEqual(v["sel_cell"], nine[v["sel_channel"]])
        t = self.ui.tree()
        for cam in range(8):
            x0, y0, x1, y1 = self.ui.find(t, 256 + cam)["rect"]
            c = nine[cam]
            self.assertTrue(c[0] <= x0 and x1 <= c[2] and c[1] <= y0 and y1 <= c[3], (cam, (x0, y0, x1, y1), c))

        last = []

        def lit():
            shot = Shot(self.root)
            try:
                for cam, (x0, y0, x1, y1) in enumerate(nine):
                    DisplayCase.shows_camera(self, shot, (x0, y0, x1 - x0, y1 - y0), cam, what)
                return True
            except AssertionError as e:
                last[:] = [str(e)]
                return False
        try:
            wait_until("%s: each camera's picture in its titled cell" % what, lit, timeout=30)
        except AssertionError as e:
            raise AssertionError("%s (%s)" % (e, last[0] if last else "")) from None

    def test_screen_and_mode_from_the_network(self):
        nine = sorted(LIVE.findall(self.wait_display(lambda d: len(LIVE.findall(d)) == 8)))
        self.titles_on_their_pictures("at start")
        for what, client, command, *params in (
                ("the screen rectangle", "disp", 8, 100, 60, 600, 400),
                ("playback mode", "play", 1, 0, 1, 100, 60, 600, 400)):
            n = self.rec.text().count("wm_command = %d\n" % command)
            getattr(self, client).send(cmd(MULTIWIN_CMD, START, body=wm(command, *params)))
            # The client's command, then the menu's own.
            self.rec.wait_for("wm_command = %d\n" % command, count=n + 2, timeout=30)
            self.wait_display(lambda d: sorted(LIVE.findall(d)) == nine)
            self.titles_on_their_pictures("after " + what)


class LivePtzTest(LiveCase):
    """The PTZ popup over channel 1's nine-window cell (344 pixels wide: its
    thirds leave two pixels over), with channel 1's Pelco-D camera on the
    line."""

    def before_start(self):
        self.port = free_port()
        store_ports(self, self.port)

    def setUp(self):
        super().setUp()
        from test_ptz import Camera, settings
        pc, _ = pc_login(self.port, "admin", ADMIN_PW)
        self.addCleanup(pc.close)
        self.assertEqual(pc.ask(0x50002, SET, settings(protocol=1, address=1), channel=1)["ret"], 0)
        self.cam = Camera(self.root)
        self.addCleanup(self.cam.close)
        # Channel 1 selected; the exit key asks for a login, then shows the popup.
        self.ui.click(500, 100)
        self.live("channel 1 selected", lambda v: v["sel_channel"] == 1)
        self.key(KEY_EXIT)
        type_login(self.ui, ADMIN_PW)
        t = self.ui.wait_tree("the PTZ popup", lambda t: self.ui.window(t, "PTZCTRL")["visible"] and t)
        self.assertFalse(self.ui.window(t, "STATIC", 4)["visible"], "no split logo under the popup")
        self.assertEqual(t["dialog"], self.ui.window(t, "PTZCTRL")["hwnd"])
        self.cell = t["live"]["sel_cell"]
        self.assertEqual(self.cell, nine_cell(1))
        self.popup = self.ui.window(t, "PTZCTRL")["rect"]

    def frame(self):
        f = self.cam.read(7, timeout=15)
        self.assertEqual(f[:2], b"\xff\x01", f.hex())
        return f

    def arrow_square(self):
        """The place of zone 2's arrow (upper right) in the cell."""
        left, top, right, bottom = self.cell
        x2, y1 = left + 2 * (right - left) // 3, top + (bottom - top) // 3
        return x2, y1 - 20, x2 + 20, y1

    def fb_pixels(self, rect):
        """The menu framebuffer's RGB565 pixels of rect (x0, y0, x1, y1)."""
        x0, y0, x1, y1 = rect
        fb = read_fb(self.root)
        return [fb.px(x, y) for y in range(y0, y1) for x in range(x0, x1)]

    def test_a_press_at_the_cells_right_edge_pans_up_and_right(self):
        # The rightmost two pixels, in the top third: zone 2, up and right
        # (Pelco-D 0x0A), not a fourth column's left.
        x, y = self.cell[2] - 2, self.cell[1] + 20
        self.assertFalse(self.popup[0] <= x < self.popup[2] and self.popup[1] <= y < self.popup[3])
        self.ui.move_to(x, y)
        self.live("zone 2's arrow", lambda v: v["ptz"]["arrow_zone"] == 2)
        self.ui.board("mouse", 0, 0, "left")
        start = self.frame()
        self.assertEqual(start[3], 0x0A, start.hex())
        self.ui.board("mouse", 0, 0, "none")
        # The recorder repeats the start while held; then the stop.
        for _ in range(5):
            f = self.frame()
            if f != start:
                break
        self.assertEqual(f[2:6], bytes(4), "stopped")

    def test_the_exit_key_closes_the_popup_as_its_own_close_does(self):
        x0, y0, x1, y1 = self.arrow_square()
        self.ui.move_to(x1 + 15, y1 - 40)  # the cell's upper right zone
        self.live("zone 2's arrow", lambda v: v["ptz"]["arrow_zone"] == 2)
        self.assertTrue(any(p != KEY for p in self.fb_pixels((x0, y0, x1, y1))), "the arrow drawn")
        self.key(KEY_EXIT)
        t = self.ui.wait_tree("the popup closed", lambda t: not self.ui.window(t, "PTZCTRL")["visible"] and t)
        self.assertIsNone(t["dialog"], "no longer the current dialog")
        self.assertEqual(t["live"]["ptz"]["arrow_zone"], -1)
        self.assertTrue(self.ui.window(t, "STATIC", 4)["visible"], "the split logo back")
        self.assertEqual(set(self.fb_pixels((x0, y0, x1, y1))), {KEY}, "the arrow erased")
        # The live view's keys act again: '2' is full screen on channel 1.
        self.char("2")
        self.live("full screen", lambda v: (v["split_type"], v["cur_page"]) == (0, 1))


if __name__ == "__main__":
    unittest.main()
