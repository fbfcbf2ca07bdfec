"""The menu program's start-up and link: kivosd_8181 against a recorder
played in Python (link faults), under the menu launcher, and with the real
recorder through scripts/run."""

import os
import signal
import socket
import struct
import subprocess
import unittest
import zlib

from fakerec import FakeRecorder, names_body
from kivtest import BUILD, Menu, Process, RecorderCase, board, prog, start_menu, wait_until
from menucase import store_800_and_stop, store_ports
from netclient import START, cmd, free_port, login_body, pc_login
from screencheck import read_fb

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

PUSHED = 14  # the messages of the recorder's first push
SEE_THROUGH = 8  # the palette index the video shows through


def flash_logo(root, name):
    """A logo of the board's flash ("/dev/mtd2": the block at 0xFFB80, its
    entries of 52 bytes from 112): (width, height, RGB palette, pixel
    values)."""
    with open(root.path("/dev/mtd2"), "rb") as f:
        part = f.read()
    block = part[0xFFB80:0xFFB80 + 1152]
    for i in range(struct.unpack_from("<I", block, 108)[0]):
        e = block[112 + 52 * i:164 + 52 * i]
        if e[:40].split(b"\0")[0] == name.encode():
            size, packed, at = struct.unpack_from("<3I", e, 40)
            data = zlib.decompress(part[at:at + packed])
            assert len(data) == size
            w, h = struct.unpack_from("<2I", data)
            palsize, offset = struct.unpack_from("<I", data, 28)[0], struct.unpack_from("<I", data, 40)[0]
            palette = [tuple(data[44 + 4 * k:47 + 4 * k]) for k in range(palsize)]
            return w, h, palette, data[44 + offset:44 + offset + w * h]
    raise AssertionError("no %s in the flash" % name)


def screen_palette(ui):
    """The screen's 256 colours as the menu's screen driver shows them."""
    words = ui.cmd("palette").split()
    return [tuple(bytes.fromhex(words[2][6 * i:6 * i + 6])) for i in range(256)]


def rgb565(rgb):
    r, g, b = rgb
    return ((r & 0xF8) << 8) | ((g & 0xFC) << 3) | (b >> 3)


def nearest(screen, rgb):
    """The screen colour nearest to `rgb` (the first of equals), never the
    see-through one."""
    return min((sum((a - b) ** 2 for a, b in zip(screen[i], rgb)), i) for i in range(256) if i != SEE_THROUGH)[1]


def logo_misses(frame, at, w, h, pixels, want):
    """The logo's pixels at (x, y) of the frame whose RGB565 value is not
    want[pixel value]: [(x, y, got, wanted)]."""
    x0, y0 = at
    out = []
    for y in range(h):
        row = frame.row(y0 + y, x0, x0 + w)
        got = struct.unpack("<%dH" % w, row)
        out += [(x, y, hex(got[x]), hex(want[v])) for x, v in enumerate(pixels[y * w:(y + 1) * w])
                if got[x] != want[v]]
    return out


class FakeLinkCase(RecorderCase):
    def setUp(self):
        super().setUp()
        # The board's factory flash, as a recorder's first start makes it.
        subprocess.run([prog("kiv_cfg"), "show"], env=self.root.env(), check=True, capture_output=True, timeout=60)
        self.fake = FakeRecorder(self.root)
        self.addCleanup(lambda: self.fake.close())

    def up(self, **env):
        """The menu program linked to the fake, after its first push; its
        Process and a test-socket client."""
        menu = self.start_menu(**env)
        self.procs.append(menu)
        self.fake.listen()
        self.fake.accept()
        self.fake.push_start()
        ui = Menu(self.root)
        self.addCleanup(ui.close)
        ui.wait_tree("the first push", lambda t: t["link"]["messages"] == PUSHED)
        return menu, ui


    def start_menu(self, **env):
        # The screen's size: the fake has no display for the board's
        # framebuffer model to ask.
        env.setdefault("KIV_BOARD_FB_SIZE", "1024x768")
        return start_menu(self.root, **env)


class FakeLinkTest(FakeLinkCase):
    def test_the_link_waits_silently_then_comes_up_from_its_own_path(self):
        menu = self.start_menu()
        self.procs.append(menu)
        path = self.root.path("/tmp/osd_client%05d" % menu.p.pid)
        # It tries (its socket file is there) and says nothing meanwhile.
        wait_until("the menu program tries its link", lambda: os.path.exists(path), timeout=30)
        self.assertEqual(menu.text(), "")
        self.fake.listen()
        self.fake.accept()
        self.assertEqual(self.fake.peer, path)
        print("link up %.0f ms after the listen" % ((self.fake.accept_time - self.fake.listen_time) * 1000))
        self.assertLess(self.fake.accept_time - self.fake.listen_time, 10)
        self.fake.push_start()
        ui = Menu(self.root)
        self.addCleanup(ui.close)
        t = ui.wait_tree("the first push", lambda t: t["link"]["messages"] == PUSHED)
        # The ready report (0x10010) showed the main window (docs/menu_live.md).
        main = ui.window(t, "KIVWIN")
        self.assertEqual((main["id"], main["visible"], main["rect"], main["style"]),
                         (3, True, [0, 0, 1024, 768], "0x12000000"))
        self.assertEqual(t["screen_kind"]["kind"], "VGA 1024")
        self.assertEqual(t["screen_kind"]["scr_off"], [160, 96])
        self.assertEqual(t["rom_extra"]["logos"], {"split": [338, 252], "no_signal": [176, 40]})
        self.assertEqual(t["lang"], 1)
        self.assertEqual(t["link"]["tags"]["0x3000b"], 8)
        self.assertEqual([m["tag"] for m in t["link"]["recent"][:6]],
                         [0x10010, 0x10018, 0x10019, 0x1001A, 0x1001C, 0x10033])
        self.assertIn("logo w = 338, h = 252\n", menu.text())

    def test_the_logos_show_in_their_own_colours(self):
        """The ninth cell's split logo shows its palette's dark field, grey
        frame and red band, each as the nearest colour the screen has; the
        no-signal logo, drawn without its palette, holds the screen's
        indices of its colours."""
        menu, ui = self.up()
        screen = screen_palette(ui)
        w, h, palette, pixels = flash_logo(self.root, "logo_vga_1024")
        t = ui.tree()
        logo = ui.window({"windows": [ui.window(t, "KIVWIN")]}, "STATIC", 4)
        self.assertEqual(logo["rect"], [684, 514, 684 + w, 514 + h])
        want = {v: rgb565(screen[nearest(screen, palette[v])]) for v in set(pixels)}
        # What the screen shows of them: a dark blue-grey, a light grey and a red.
        field, frame, band = (screen[nearest(screen, palette[v])] for v in (pixels[w * 10 + 10], pixels[0],
                                                                              pixels[w * (h // 3 + 2) + w // 2]))
        self.assertTrue(max(field) < 80 and field[2] >= field[0], field)
        self.assertTrue(min(frame) > 180 and max(frame) - min(frame) < 40, frame)
        self.assertTrue(band[0] > 150 and band[1] < 90 and band[2] < 90, band)
        wait_until("the split logo in its colours",
                   lambda: (f := read_fb(self.root)) and not logo_misses(f, (684, 514), w, h, pixels, want))

        # Camera 4 lost (the nine-window grid's first column, second row):
        # the no-signal logo centred in its cell, in the screen's colours
        # its pixel values name, which are its palette's.
        w, h, palette, pixels = flash_logo(self.root, "logo_no_signal")
        for v in set(pixels):
            self.assertEqual(screen[v], palette[v], "entry %d" % v)
        want = {v: rgb565(screen[v]) for v in set(pixels)}
        self.fake.push(0x20012, channel=3)
        cell = (0, 256, 341, 512)

        def placed():
            """Where the whole logo stands in the cell: found by its frame's
            four corners, then every pixel compared."""
            f = read_fb(self.root)
            if f is None:
                return None
            corner = want[pixels[0]]
            for y in range(cell[1], cell[3] - h):
                row = struct.unpack("<%dH" % (cell[2] - cell[0]), f.row(y, cell[0], cell[2]))
                for x in range(cell[2] - cell[0] - w):
                    if row[x] == corner and row[x + w - 1] == corner and f.px(cell[0] + x, y + h - 1) == corner and \
                            f.px(cell[0] + x + w - 1, y + h - 1) == corner and \
                            not logo_misses(f, (cell[0] + x, y), w, h, pixels, want):
                        return cell[0] + x, y
            return None
        x, y = wait_until("the no-signal logo in its colours", placed)
        self.assertLessEqual(abs(x + w // 2 - 341 // 2), 2, "centred across the cell")
        self.assertLessEqual(abs(y + h // 2 - (256 + 256 // 2)), 2, "centred down the cell")

    def test_pieces_and_long_bodies_keep_the_step(self):
        menu, ui = self.up()
        link = ui.tree()["link"]
        names = names_body(["piece %d" % i for i in range(8)])
        msg = cmd(0x1001C, body=names)
        # A header in three pieces, each read before the next is written.
        for a, b in ((0, 7), (7, 19), (19, 27), (27, len(msg))):
            self.fake.link.send(msg[a:b])
            ui.wait_tree("%d bytes read" % b, lambda t, b=b: t["link"]["bytes"] == link["bytes"] + b)
        long_ok, too_long = bytes(range(256)) * 11 + bytes(184), b"\x5a" * 5000
        self.assertEqual(len(long_ok), 3000)
        self.fake.link.send(cmd(0x77001, body=long_ok) + cmd(0x77002, body=too_long) +
                            cmd(0x10019, channel=3, body=bytes(range(8))))
        t = ui.wait_tree("three more", lambda t: t["link"]["messages"] == link["messages"] + 3)
        got = [(m["tag"], m["channel"], m["size"], m["crc"]) for m in t["link"]["recent"][-3:]]
        self.assertEqual(got, [(0x1001C, 0, 128, zlib.crc32(names)), (0x77001, 0, 3000, zlib.crc32(long_ok)),
                               (0x10019, 3, 8, zlib.crc32(bytes(range(8))))])
        self.assertEqual(t["link"]["dropped"], 1)
        menu.wait_for("link: cmdTag 77002 with a body of 5000 bytes, more than 3072: read away and dropped")

    def test_requests_arrive_as_header_and_body(self):
        menu, ui = self.up()
        body = b"admin\0\0\0" + bytes(8) + bytes([1, 3, 1, 0, 0, 0]) + struct.pack("<H", 4)
        ui.send(0x10034, op=2, channel=0x0102, body=body, param=5)
        m = self.fake.take(tag=0x10034, op=2)  # the ready report asked with op 1 first
        self.assertEqual((m["op"], m["channel"], m["param"], m["ret"], m["cbsize"], m["body"]),
                         (2, 0x0102, 5, 0, 24, body))
        ui.send(0x20021)
        m = self.fake.take(tag=0x20021)
        self.assertEqual((m["op"], m["cbsize"]), (4, 0))
        with self.assertRaises(AssertionError):
            ui.cmd("send 0x10034 0x8002 0")  # an operation is one byte
        with self.assertRaises(AssertionError):
            ui.cmd("send 0x10034 2 0 abc")

    def test_how_the_program_ends(self):
        # The recorder's link ends: status 2.
        menu, ui = self.up()
        # What the menu asked on the ready report is read first: a link
        # closed with unread bytes is reset rather than ended.
        self.fake.take(tag=0x10034, op=1)
        self.fake.close_link()
        self.assertEqual(menu.p.wait(30), 2)
        menu.wait_for("link: the recorder closed the link")
        # The recorder's REINITIALIZE_OSD (an output switch): status 0.
        self.fake.close()
        self.fake = FakeRecorder(self.root)
        menu, ui = self.up()
        self.fake.push(0x20021, op=0x8000)
        self.assertEqual(menu.p.wait(30), 0)
        # SIGTERM from outside: status 0.
        self.fake.close()
        self.fake = FakeRecorder(self.root)
        menu, ui = self.up()
        self.assertEqual(menu.stop(), 0)


    def test_faults_reach_the_screen_models(self):
        menu, ui = self.up()
        self.fake.mksvr.wait_clients()
        self.fake.mksvr.mouse(3, 0)
        ui.wait_tree("the pointer at 515", lambda t: t["pointer"] == [515, 384])
        wait_until("the cursor at 515", lambda: "x=515 y=384" in board(self.root, "cursor")[1], timeout=10)
        # The next cursor request of the framebuffer fails: the pointer moves,
        # the cursor stays; the one after goes through.
        self.assertEqual(ui.cmd("fault /dev/fb1 ioctl EIO 1"), "ok fault")
        self.fake.mksvr.mouse(2, 1)
        ui.wait_tree("the pointer at 517", lambda t: t["pointer"] == [517, 385])
        self.assertIn("x=515 y=384", board(self.root, "cursor")[1])
        self.fake.mksvr.mouse(1, 0)
        ui.wait_tree("the pointer at 518", lambda t: t["pointer"] == [518, 385])
        wait_until("the cursor at 518", lambda: "x=518 y=385" in board(self.root, "cursor")[1], timeout=10)
        with self.assertRaises(AssertionError):
            ui.cmd("fault /dev/fb1 jump EIO")
        self.assertEqual(ui.cmd("fault-clear"), "ok fault-clear")


class RomExtraTest(FakeLinkCase):
    """A patched flash block, as a table; the fake's screen is PAL (720 x
    576: the split logo "logo_split_P", 200 x 150 on the factory flash)."""

    BLOCK = 0xFFB80

    def entry(self, part, i):
        at = self.BLOCK + 112 + 52 * i
        name = bytes(part[at:at + 40]).split(b"\0")[0].decode()
        unpacked, packed, offset = struct.unpack_from("<III", part, at + 40)
        return at, name, packed, offset

    def test_patched_blocks(self):
        with open(self.root.path("/dev/mtd2"), "rb") as f:
            factory = f.read()
        names = [self.entry(factory, i)[1] for i in range(5)]
        self.assertEqual(names[:2], ["logo_split_P", "logo_split_N"])

        def wrong_magic(p):
            p[self.BLOCK + 3] ^= 0xFF

        def longer_names_first_wins(p):
            # Both names hold "logo_split_P": the first entry (200 x 150)
            # wins over the second (200 x 125).
            for i, name in ((0, b"my_logo_split_PAL"), (1, b"logo_split_P2")):
                at = self.entry(p, i)[0]
                p[at:at + 40] = name.ljust(40, b"\0")

        def second_only(p):
            at = self.entry(p, 0)[0]
            p[at:at + 40] = b"logo_other".ljust(40, b"\0")
            at = self.entry(p, 1)[0]
            p[at:at + 40] = b"a logo_split_P here".ljust(40, b"\0")

        def corrupt(p):
            _, _, packed, offset = self.entry(p, 0)
            p[offset + 2:offset + packed] = b"\xa5" * (packed - 2)

        def language(code):
            def patch(p):
                struct.pack_into("<I", p, self.BLOCK + 36, code)
            return patch

        rows = [
            ("factory", lambda p: None, 1, [200, 150], None),
            ("wrong magic", wrong_magic, 1, None, "error magic"),
            ("longer names, the first wins", longer_names_first_wins, 1, [200, 150], None),
            ("a longer name found", second_only, 1, [200, 125], None),
            ("corrupt logo", corrupt, 1, None, "uncompress fail: -3"),
            ("language 5", language(5), 5, [200, 150], None),
            ("language 21", language(21), 1, [200, 150], None),
        ]
        for what, patch, lang, split, line in rows:
            with self.subTest(what):
                part = bytearray(factory)
                patch(part)
                with open(self.root.path("/dev/mtd2"), "wb") as f:
                    f.write(part)
                self.fake.close()
                self.fake = FakeRecorder(self.root)
                menu, ui = self.up(KIV_BOARD_FB_SIZE="720x576")
                t = ui.tree()
                self.assertEqual(t["screen_kind"]["kind"], "PAL")
                self.assertEqual(t["lang"], lang)
                self.assertEqual(t["rom_extra"]["logos"]["split"], split)
                self.assertEqual(t["rom_extra"]["valid"], 0 if what == "wrong magic" else 1)
                if line:
                    menu.wait_for(line)
                if split:
                    menu.wait_for("logo w = %d, h = %d" % tuple(split))
                ui.close()
                self.assertEqual(menu.stop(), 0)


class LauncherMenuTest(FakeLinkCase):
    """The launcher starts the build's menu program by default and starts it
    again when it ends, but not one it replaced or stopped."""

    def ask(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        path = self.root.path("/tmp/cli_osdm%05d" % os.getpid())
        if os.path.exists(path):
            os.unlink(path)
        s.bind(path)
        os.chmod(path, 0o700)
        s.connect(self.root.path("/tmp/osd_daemon"))
        s.sendall(b"/bin/kivosd_8181")
        s.close()

    def test_an_ended_menu_program_starts_again(self):
        osd = Process(self.root, [prog("kiv_osd_daemon")], KIV_MENU_PROGRAM="", KIV_MENU_TEST=1,
                      KIV_BOARD_FB_SIZE="1024x768")
        self.procs.append(osd)
        osd.wait_for("kiv-pid : osd_daemon=")
        self.ask()
        osd.wait_for("kivosd_8181 (pid")
        self.fake.listen()
        first = self.fake.accept()
        self.fake.push_start()
        # The link ends: the program ends with 2 and is started again; the
        # new one waits for the next recorder and links.
        self.fake.close_link()
        osd.wait_for("kivosd_8181 (pid %d) ended, status 2" % int(self.fake.peer[-5:]))
        osd.wait_for("osd daemon: starting %s again" % os.path.realpath(prog("menu")))
        second = self.fake.accept()
        self.assertIsNot(first, second)
        ended_before = osd.text().count("ended")
        # A new request replaces it; the replaced one is not started again.
        self.ask()
        self.fake.accept()
        self.fake.listener.settimeout(1)
        with self.assertRaises(socket.timeout):
            self.fake.listener.accept()
        self.assertEqual(osd.text().count("again"), 1)
        self.assertEqual(osd.text().count("ended"), ended_before)

    def test_the_builds_fonts_go_under_the_root(self):
        osd = Process(self.root, [prog("kiv_osd_daemon")], KIV_MENU_PROGRAM="", KIV_MENU_TEST=1,
                      KIV_BOARD_FB_SIZE="1024x768")
        self.procs.append(osd)
        osd.wait_for("kiv-pid : osd_daemon=")
        built = os.path.join(BUILD, "fonts", "asc16")
        mine = self.root.path("/fonts/asc16")
        with open(built, "rb") as f:
            font = f.read()
        self.ask()
        osd.wait_for("font files from")
        with open(mine, "rb") as f:
            self.assertEqual(f.read(), font)
        # A root's own change stays (a test's broken font); a root copy older
        # than the build's is taken again.
        with open(mine, "wb") as f:
            f.write(b"broken")
        self.ask()
        osd.wait_for("kivosd_8181 (pid", count=2)
        with open(mine, "rb") as f:
            self.assertEqual(f.read(), b"broken")
        os.utime(mine, (0, 0))
        self.ask()
        osd.wait_for("font files from", count=2)
        with open(mine, "rb") as f:
            self.assertEqual(f.read(), font)


class RecorderMenuTest(RecorderCase):
    """The real recorder with the build's menu program, started by the
    launcher: the menu's console is the launcher's."""

    def up(self, *args, **env):
        rec = self.start(*args, KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, **env)
        launcher = self.procs[1]
        rec.wait_for("osd run...", timeout=120)
        launcher.wait_for("started %s" % os.path.realpath(prog("menu")))
        ui = Menu(self.root)
        self.addCleanup(ui.close)
        return rec, launcher, ui

    def test_start_link_time_and_the_recorders_end(self):
        rec, launcher, ui = self.up()
        t = ui.wait_tree("the first push", lambda t: t["link"]["tags"].get("0x3000b") == 8)
        main = ui.window(t, "KIVWIN")
        self.assertEqual((main["id"], main["visible"]), (3, True))  # shown on the ready report
        self.assertEqual(t["link"]["recent"][0]["tag"], 0x10010)
        launcher.wait_for("logo w = 338, h = 252")
        # Board control's mouse reaches it through the recorder.
        ui.move_to(100, 700)
        self.assertIn("x=100 y=700", ui.board("cursor"))
        # The recorder sets the time (the menu's user logged in asks): the
        # menu program's clock follows the root's.
        ui.send(0x20003, body=login_body("admin", "480721"))
        ui.wait_tree("the login", lambda t: any(m["tag"] == 0x20003 and m["ret"] == 0 for m in t["link"]["recent"]))
        when = 1262349045  # 2010-01-01 12:30:45 UTC
        ui.send(0x10011, op=2, body=struct.pack("<I", when))
        reply = ui.wait_tree("the reply", lambda t: [(m["op"], m["ret"]) for m in t["link"]["recent"]
                                                     if m["tag"] == 0x10011])
        self.assertEqual(reply, [(0x8000, 0)])
        t = ui.wait_tree("the recorder's time", lambda t: abs(t["time"]["s"] - when) < 30)
        self.assertTrue(t["time"]["local"].startswith("2010-01-01 12:3"), t["time"])
        # The recorder ends: the menu program ends with 2 and the launcher's
        # next one waits for the next recorder.
        pid = int(launcher.text().split("kivosd_8181 (pid ")[1].split(")")[0])
        rec.stop()
        launcher.wait_for("kivosd_8181 (pid %d) ended, status 2" % pid)
        started = "started %s (pid " % os.path.realpath(prog("menu"))
        launcher.wait_for(started, count=2)
        again = int(launcher.text().split(started)[-1].split(")")[0])
        wait_until("the next one tries its link",
                   lambda: os.path.exists(self.root.path("/tmp/osd_client%05d" % again)), timeout=30)


    def test_a_crashed_menu_program_starts_again_but_none_once_the_power_is_off(self):
        port = free_port()
        store_ports(self, port)
        rec, launcher, ui = self.up()
        menu = os.path.realpath(prog("menu"))
        started = "started %s (pid " % menu
        ui.wait_tree("the first push", lambda t: t["link"]["tags"].get("0x3000b") == 8)
        # An ordinary crash: the program is started again and links.
        pid = int(launcher.text().split(started)[1].split(")")[0])
        os.kill(pid, signal.SIGKILL)
        launcher.wait_for("kivosd_8181 (pid %d) ended, status %d" % (pid, 128 + signal.SIGKILL))
        launcher.wait_for("starting %s again" % menu)
        launcher.wait_for(started, count=2)
        again = int(launcher.text().split(started)[2].split(")")[0])
        ui.connect()
        ui.wait_tree("the next link's push", lambda t: t["link"]["tags"].get("0x3000b") == 8)
        # A network client's power-off: the orderly shut-down ends in the
        # panel cutting the power, which closes the menu program's link.
        pc, _ = pc_login(port)
        self.addCleanup(pc.close)
        self.assertEqual(pc.ask(0x1000B, START)["ret"], 0)
        self.assertEqual(rec.p.wait(120), 91, rec.text()[-3000:])
        launcher.wait_for("kivosd_8181 (pid %d) ended, status 2" % again, timeout=60)
        # The board is down: nothing is started again.
        launcher.wait_for("osd daemon: the board is down, %s not started again" % menu)
        self.assertEqual(launcher.text().count("starting %s again" % menu), 1)
        self.assertEqual(launcher.text().count(started), 2)

    def test_an_output_switch_ends_the_menu_and_the_next_one_completes_it(self):
        rec, launcher, ui = self.up(KIV_BOARD_OUTPUT="vga")
        wait_until("the output detection's server", lambda: listening(self.root.path("/tmp/output_detect")),
                   timeout=60)
        ui.wait_tree("the first push", lambda t: t["link"]["tags"].get("0x3000b") == 8)
        pid = int(launcher.text().split("kivosd_8181 (pid ")[1].split(")")[0])
        # The menu asks for the switch; the playback engine's answer ends it,
        # the launcher starts the next one, whose link completes the switch.
        ui.send(0x20021)
        launcher.wait_for("kivosd_8181 (pid %d) ended, status 0" % pid, timeout=60)
        launcher.wait_for("starting %s again" % os.path.realpath(prog("menu")))
        ui.connect()
        t = ui.wait_tree("the next link's push", lambda t: t["link"]["tags"].get("0x3000b") == 8)
        self.assertEqual(ui.window(t, "KIVWIN")["rect"], [0, 0, 720, 576])
        self.assertEqual((t["screen_kind"]["kind"], t["screen_kind"]["scr_off"]), ("PAL", [0, 0]))
        wait_until("the composite output", lambda: "output=cvbs-pal 720x576" in board(self.root, "display")[1],
                   timeout=60)


class RunMenuTest(RecorderCase):
    """scripts/run on a fresh root (the test build, KIV_BUILD_DIR) with the
    menu program and its test socket: the screen it finds by the board's
    output, the stored VGA resolution and the video system."""

    def run_script(self, *args, **env):
        p = Process(self.root, [os.path.join(SOURCE, "scripts", "run")] + list(args),
                    KIV_BUILD_DIR=os.path.abspath(BUILD), KIV_ENC_LIVE=0, KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, **env)
        self.procs.append(p)
        p.wait_for("osd run...", timeout=120)
        ui = Menu(self.root)
        self.addCleanup(ui.close)
        t = ui.wait_tree("the first push", lambda t: t["link"]["tags"].get("0x3000b") == 8)
        return p, ui, t

    def check(self, p, t, size, kind, offsets, logo):
        main = [w for w in t["windows"] if w["class"] == "KIVWIN"][0]
        self.assertEqual(t["screen"], list(size))
        self.assertEqual((main["id"], main["visible"], main["rect"]), (3, True, [0, 0] + list(size)))
        self.assertEqual((t["screen_kind"]["kind"], t["screen_kind"]["scr_off"]), (kind, list(offsets)))
        p.wait_for("logo w = %d, h = %d" % logo)

    def test_vga_then_800_at_the_next_start(self):
        pc_port = free_port()
        store_ports(self, pc_port, timeout=60, text=False)
        p, ui, t = self.run_script()
        self.check(p, t, (1024, 768), "VGA 1024", (160, 96), (338, 252))
        store_800_and_stop(self, pc_port, p, ui)
        p, ui, t = self.run_script()
        self.check(p, t, (800, 600), "VGA 800", (40, 12), (264, 196))

    def test_composite_pal_and_ntsc(self):
        # A composite monitor, and the recorder started for composite output
        # (chip type, hardware batch, "cv").
        p, ui, t = self.run_script("2864", "2", "cv", KIV_BOARD_OUTPUT="cvbs")
        self.check(p, t, (720, 576), "PAL", (0, 0), (200, 150))
        ui.close()
        # scripts/run stopped by a SIGTERM to it alone (its supervisor, the
        # board's power): the recorder's links close before the menu
        # launcher is stopped, and in between it starts nothing again. The
        # menu program has run long enough that the launcher would start it
        # again at once (one that ends within a second waits a second).
        menu = os.path.realpath(prog("menu"))
        pid = int(p.text().split("started %s (pid " % menu)[1].split(")")[0])
        wait_until("the menu program up for two seconds", lambda: seconds_up(pid) > 2, timeout=60)
        os.kill(p.p.pid, signal.SIGTERM)
        p.wait_for("supervisor: stopped, as if the power were cut", timeout=60)
        self.assertEqual(p.p.wait(60), 0)
        daemon = [l for l in p.text().splitlines() if l.startswith("osd daemon:")]
        self.assertNotIn("osd daemon: starting %s again" % menu, daemon)
        p.stop()
        r = subprocess.run([prog("kiv_cfg"), "video-system", "NTSC"], env=self.root.env(), capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        p, ui, t = self.run_script("2864", "2", "cv", KIV_BOARD_OUTPUT="cvbs")
        self.check(p, t, (720, 480), "NTSC", (0, 0), (200, 125))


def seconds_up(pid):
    """How long process `pid` has run."""
    with open("/proc/%d/stat" % pid) as f:
        start = int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
    with open("/proc/uptime") as f:
        return float(f.read().split()[0]) - start


def listening(path):
    """A Unix socket at `path` listens (the kernel's socket table)."""
    with open("/proc/net/unix") as f:
        return any(l.split()[-1] == path and int(l.split()[3], 16) & 0x10000 for l in f.readlines()[1:]
                   if len(l.split()) >= 8)


if __name__ == "__main__":
    unittest.main()
