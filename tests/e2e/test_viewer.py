"""The handheld viewer pocketview end to end, driven by script in a root of
its own: its dialogs (settings, records, the exit question, the tool strip,
languages, screen sizes) on their own; against a recorder of this test's
own in Python (the TLV side written from the protocol alone) for the
connection test's failures and every message the viewer sends; and against
the real recorder for the whole way a user goes: set up, test, watch and
switch channels, steer the camera, take snapshots, start again."""

import ctypes
import ctypes.util
import errno
import json
import os
import re
import shlex
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

from kivtest import SOURCE, Viewer, read_png_rgb, wait_until
from mobileclient import (CHANNEL, CHANNEL_ANSWER, CONTROL, DVS_INFO, FORMAT, FRAME_INFO, I_FRAME, LOGIN, LOGIN_ANSWER,
                          VERSION, item, message)
from test_alarm_mail import DirWatch
from test_mobile import MobileCase, PTZ_CONTROL
from test_net_server import ADMIN_PW
from test_viewer_live import BLUE, PlayedRecorder, encode
from netclient import START, STOP

COMPANY = b"KV4e7a19c03d2b8"  # the recorder's peer identity
TASKBAR = 26  # the dialogs sit below the task bar on a 240 x 320 screen
STRIP_LEFT, STRIP_Y = 10, TASKBAR + 281  # QVGA strip: client 10, 271-291
EXIT_X, EXIT_Y = 224, TASKBAR + 14
# Per-channel tint of the recorder's camera pictures (U, V offsets).
TINTS = [(-30, -30), (30, -30), (-30, 30), (30, 30), (0, 36), (0, -36), (-20, 10), (20, -10)]

STR = {  # English texts of the language module
    "pan left": "Pan left", "pan right": "Pan right", "zoom in": "Zoom in", "snapshot": "Snapshot saved",
    "no picture": "No picture to save yet", "not connected": "Not connected: tap Watch",
    "refused": "Login refused: wrong user name or password, or the account is locked for a while.",
    "refused full": "Login refused: the recorder has no free connection.",
    "refused channel": "Login refused: the recorder has no such channel.",
    "no answer": "Test failed: the recorder did not answer.",
    "no connection": "Test failed: no connection to the recorder. Check the server and the port.",
    "not ours": "Test failed: this recorder is not a supported model.",
    "exists": "A record of this name exists. Replace it?", "saved": "Record saved.", "removed": "Record removed.",
    "kept": "The old record.xml could not be read. It is kept as %s.",
    "password": "The stored password cannot be read: enter it again in Setup.",
    "password status": "Stored password unreadable",
    "connecting": "Connecting to the recorder...", "connected": "Connected", "ended": "Connection ended",
}
# The viewer's languages: the phone's language id and its module.
LANGUAGES = {"0x0409": "English.dll", "0x0804": "SimpleChinese.dll", "0x0404": "TraditionalChinese.dll"}


def lang_strings(name):
    """The strings of a language module of the source tree, by id."""
    out = {}
    for line in open(os.path.join(SOURCE, "viewer", "lang", name), encoding="utf-8"):
        if line.startswith("string "):
            _, sid, text = line.rstrip("\n").split(" ", 2)
            out[int(sid)] = text
    return out


def file_size_limit(n):
    """Launcher words that run the viewer with files limited to n bytes
    (a write past it fails with "File too large", also for root)."""
    code = ("import os, resource, signal, sys\n"
            "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[1]), int(sys.argv[1])))\n"
            "os.execv(sys.argv[2], sys.argv[2:])\n")
    return [sys.executable, "-c", code, str(n)]


def record_file(names):
    """A record.xml in the viewer's layout, one record per name."""
    lines = ["<Quenda>"]
    for name in names:
        lines += ["<Record>", "<Name>%s</Name>" % name, "<Ip-Port>10.0.0.1:9000</Ip-Port>", "<UserName>admin</UserName>",
                  "<Password/>", "<Server>10.0.0.1</Server>", "<Port>9000</Port>", "<ChannelCount>4</ChannelCount>",
                  "<DefaultChannel>1</DefaultChannel>", "</Record>"]
    return ("\r\n".join(lines + ["</Quenda>"]) + "\r\n").encode()


def cell(i, vga=False):
    """Screen point in the middle of tool-strip cell i."""
    return STRIP_LEFT + 20 * i + 10, STRIP_Y


def tint_channel(rows, rect):
    """The channel whose tint is nearest to the mean colour of `rect`
    (screen left, top, right, bottom) of a screenshot."""
    l, t, r, b = rect
    n, su, sv = 0, 0.0, 0.0
    for y in range(t, b, 3):
        row = rows[y]
        for x in range(l, r, 3):
            R, G, B = row[3 * x], row[3 * x + 1], row[3 * x + 2]
            su += -0.169 * R - 0.331 * G + 0.5 * B
            sv += 0.5 * R - 0.419 * G - 0.081 * B
            n += 1
    u, v = su / n, sv / n
    if abs(u) < 6 and abs(v) < 6:
        return None  # grey or black: no picture
    return min(range(8), key=lambda c: (TINTS[c][0] - u) ** 2 + (TINTS[c][1] - v) ** 2)


class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


def close_x_windows(display):
    """Asks each top-level window of the X display that takes
    WM_DELETE_WINDOW to close, as a window manager's close button does
    (through libX11, which SDL brings). Returns how many were asked."""
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    p, ul, ulp = ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)
    x.XOpenDisplay.restype, x.XOpenDisplay.argtypes = p, [ctypes.c_char_p]
    x.XDefaultRootWindow.restype, x.XDefaultRootWindow.argtypes = ul, [p]
    x.XInternAtom.restype, x.XInternAtom.argtypes = ul, [p, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [p, ul, ulp, ulp, ctypes.POINTER(ulp), ctypes.POINTER(ctypes.c_uint)]
    x.XGetWMProtocols.argtypes = [p, ul, ctypes.POINTER(ulp), ctypes.POINTER(ctypes.c_int)]
    x.XSendEvent.argtypes = [p, ul, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
    x.XFree.argtypes = [p]
    x.XSync.argtypes = [p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [p]
    d = x.XOpenDisplay(display.encode())
    if not d:
        raise AssertionError("cannot open the X display " + display)
    try:
        protocols = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
        delete = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
        root, parent, kids, n = ul(), ul(), ulp(), ctypes.c_uint()
        x.XQueryTree(d, x.XDefaultRootWindow(d), ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids),
                     ctypes.byref(n))
        asked = 0
        for w in [kids[i] for i in range(n.value)]:
            got, count = ulp(), ctypes.c_int()
            if not x.XGetWMProtocols(d, w, ctypes.byref(got), ctypes.byref(count)):
                continue
            takes = delete in [got[k] for k in range(count.value)]
            x.XFree(got)
            if takes:
                ev = _XEvent()
                ev.xclient.type = 33  # ClientMessage
                ev.xclient.window, ev.xclient.message_type, ev.xclient.format = w, protocols, 32
                ev.xclient.l[0] = delete
                x.XSendEvent(d, w, 0, 0, ctypes.byref(ev))
                asked += 1
        if kids:
            x.XFree(kids)
        x.XSync(d, 0)
        return asked
    finally:
        x.XCloseDisplay(d)


def start_xvfb(test):
    """An X server of the test's own on a display it picks itself (free
    whatever else runs on the machine); returns the display's name."""
    r, w = os.pipe()
    x = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                         pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(w)
    test.addCleanup(lambda: (x.kill(), x.wait()))
    with os.fdopen(r) as f:
        number = f.readline().strip()  # written once the display answers
    test.assertTrue(number.isdigit(), "Xvfb did not start")
    return ":" + number


class ViewerSteps:
    """What a user does in the viewer (for test cases with or without a
    recorder)."""

    def viewer(self, **kw):
        v = Viewer(**kw)
        self.addCleanup(v.cleanup)
        v.wait_note("dialog open 102")
        return v

    def open_settings(self, v):
        v.cmd("press 108")
        v.cmd("wait dialog 129")
        return v.tree()

    @staticmethod
    def tap_field(v, wid):
        """Taps the text field of control `wid` (a combo box's window also
        holds the room of its list: its middle is another control's)."""
        r = v.control(wid)["rect"]
        v.cmd("pen %d %d" % (r[0] + 8, r[1] + 8))

    def fill(self, v, server, port, user, password, count_index=None, channel_index=None):
        """Types the fields of the open settings dialog (the port field
        holds "0" or a port first: it is emptied)."""
        for wid, text, old in ((1053, server, 32), (1054, str(port), 8), (1051, user, 32), (1052, password, 16)):
            self.tap_field(v, wid)
            v.cmd("type " + "\b" * old + text)
        if count_index is not None:
            v.cmd("choose 1055 %d" % count_index)
        if channel_index is not None:
            v.cmd("choose 1056 %d" % channel_index)

    def wait_test_end(self, v):
        """Waits until the connection test has ended: its button is enabled
        again (its own style; a box may keep the dialog disabled)."""
        wait_until("the test's end", lambda: not int(v.control(1061)["style"], 16) & 0x08000000, timeout=60,
                   step=0.2)

    def ask_exit(self, v):
        if v.tree()["screen"][0] == 480:
            v.cmd("pen 448 %d" % (52 + 27))  # the exit corner on a VGA phone
        else:
            v.cmd("pen %d %d" % (EXIT_X, EXIT_Y))
        v.cmd("wait dialog 135")

    def exit_viewer(self, v):
        self.ask_exit(v)
        v.cmd("press 2001")
        self.assertEqual(v.wait_end(60), 0, v.text())

    @staticmethod
    def quit(v):
        """The script's quit (its answer may not come: the program may end
        first)."""
        v.commands.write(b"quit\n")
        v.commands.flush()

    def assert_ends(self, v, what):
        """The program ends (within a generous bound) with status 0."""
        try:
            code = v.wait_end(60)
        except subprocess.TimeoutExpired:
            self.fail("%s: the viewer did not end; output:\n%s" % (what, v.text()[-3000:]))
        self.assertEqual(code, 0, v.text()[-3000:])


class ViewerCase(ViewerSteps, unittest.TestCase):
    pass


# ---------------------------------------------------------------- dialogs alone


class ViewerDialogTest(ViewerCase):
    def test_fresh_settings_escape_and_the_exit_question(self):
        v = self.viewer()
        main = v.tree()
        self.assertEqual(main["screen"], [240, 320])
        # The top row and the video window, laid out from the screen.
        self.assertEqual(Viewer.find(main, 104)["items"], [])
        self.assertEqual(Viewer.find(main, 107)["rect"], [1, TASKBAR + 54, 239, TASKBAR + 250])
        self.assertEqual(Viewer.find(main, 105)["rect"], [0, TASKBAR + 250, 240, TASKBAR + 266])

        t = self.open_settings(v)
        for wid in (1053, 1051, 1052, 1050, 1057):
            self.assertEqual(Viewer.find(t, wid)["text"], "", wid)
        self.assertEqual(Viewer.find(t, 1054)["text"], "0")
        self.assertEqual(Viewer.find(t, 1055)["items"], ["1", "4", "8", "16"])
        self.assertEqual(Viewer.find(t, 1055)["text"], "1")
        self.assertEqual(Viewer.find(t, 1056)["items"], ["1"])
        self.assertEqual(Viewer.find(t, 1056)["selection"], 0)
        v.cmd("press 1050")  # the record list opens empty
        self.assertEqual(v.control(1050)["items"], [])
        v.cmd("press 1050")
        # The user name takes 31 characters, the password 15.
        self.tap_field(v, 1051)
        v.cmd("type " + "u" * 40)
        self.tap_field(v, 1052)
        v.cmd("type " + "p" * 20)
        t = v.tree()
        self.assertEqual(Viewer.find(t, 1051)["text"], "u" * 31)
        self.assertEqual(Viewer.find(t, 1052)["text"], "p" * 15)
        v.cmd("press 1062")
        v.cmd("wait gone 129")
        self.assertNotIn("server", v.registry())  # cancel saves nothing

        # Escape does nothing to the main dialog.
        v.cmd("type \x1b")
        v.cmd("type \x1b")
        self.assertEqual(v.count("dialog end 102"), 0)
        self.assertIsNotNone(v.control(104))

        # The question: 138 x 120 at 51, 80 (half the screen would cut
        # "Cancel"), every word whole; Cancel keeps everything running.
        self.ask_exit(v)
        t = v.tree()
        q = [w for w in t["windows"] if w["class"] == "#32770" and w["id"] == 135][0]
        self.assertEqual(q["rect"], [51, 80, 189, 200])
        for i in (2000, 2001, 2002):
            self.assertTrue(Viewer.find(t, i)["text_fits"], "control %d of the exit question" % i)
        self.assertEqual(q["text"], "Sure")
        self.assertEqual(Viewer.find(t, 2000)["text"], "Exit or not?")
        self.assertEqual([Viewer.find(t, i)["text"] for i in (2001, 2002)], ["OK", "Cancel"])
        v.cmd("press 2002")
        v.cmd("wait gone 135")
        # Nothing is connected: a PTZ button and the snapshot say so.
        v.cmd("pen %d %d" % cell(0))
        v.cmd("wait text 105 " + STR["not connected"])
        v.cmd("pen %d %d" % cell(10))
        v.cmd("wait text 105 " + STR["no picture"])
        self.assertFalse(os.path.exists(v.path("my documents")))
        self.exit_viewer(v)
        self.assertIn("dialog end 102 1", v.text())

    def test_banner_strip_and_cells_on_both_screens(self):
        r = FakeRecorder()
        self.addCleanup(r.close)
        v = self.viewer(registry=ViewerFakeRecorderTest.settings_for(r))
        v.cmd("press 103")
        v.wait_note("status  fps=5,size=352x288,64kb")  # logged in: PTZ buttons send
        shot = v.path("q.png")
        v.cmd("shot " + shot)
        w, h, rows = read_png_rgb(shot)
        self.assertEqual((w, h), (240, 320))
        banner = rows[TASKBAR + 24][100 * 3:100 * 3 + 3]
        self.assertEqual(tuple(banner), (0x10, 0x3C, 0x78))  # the banner's blue, 54 high
        self.assertEqual(tuple(rows[TASKBAR + 54][120 * 3:120 * 3 + 3]), (0, 0, 0))  # the video area
        self.assertEqual(tuple(rows[TASKBAR + 14][216 * 3:216 * 3 + 3]), (0xC8, 0x20, 0x20))  # the exit mark
        self.assertEqual(tuple(rows[TASKBAR + 269][5 * 3:5 * 3 + 3]), (0xD0, 0xDE, 0xE6))  # the bottom area

        # x = left + 20 is cell 0's (the border belongs to the left cell),
        # left + 21 cell 1's; each press frames its cell in red.
        v.cmd("down %d %d" % (STRIP_LEFT + 20, STRIP_Y))
        v.cmd("wait text 105 Pan left")
        v.cmd("shot " + shot)
        _, _, rows = read_png_rgb(shot)
        self.assertEqual(tuple(rows[STRIP_Y][STRIP_LEFT * 3:STRIP_LEFT * 3 + 3]), (255, 0, 0))
        status = {tuple(rows[y][3 * x:3 * x + 3]) for y in range(TASKBAR + 250, TASKBAR + 266) for x in range(80)}
        self.assertIn((255, 0, 0), status)  # the status line's text is red
        v.cmd("up %d %d" % (STRIP_LEFT + 20, STRIP_Y))
        v.cmd("shot " + shot)
        _, _, rows = read_png_rgb(shot)
        self.assertNotEqual(tuple(rows[STRIP_Y][STRIP_LEFT * 3:STRIP_LEFT * 3 + 3]), (255, 0, 0))
        v.cmd("pen %d %d" % (STRIP_LEFT + 21, STRIP_Y))
        v.cmd("wait text 105 Pan right")
        self.exit_viewer(v)

        big = self.viewer(phone={"screen": "480x640"}, registry=ViewerFakeRecorderTest.settings_for(r))
        big.cmd("press 103")
        big.wait_note("status  fps=5,size=352x288,bitrate=64kb")
        t = big.tree()
        self.assertEqual(t["screen"], [480, 640])
        tb = 52
        self.assertEqual(Viewer.find(t, 107)["rect"], [1, tb + 108, 479, tb + 588 - 82])
        big.cmd("shot " + shot)
        w, h, rows = read_png_rgb(shot)
        self.assertEqual((w, h), (480, 640))
        self.assertEqual(tuple(rows[tb + 48][200 * 3:200 * 3 + 3]), (0x10, 0x3C, 0x78))
        self.assertEqual(tuple(rows[tb + 108][240 * 3:240 * 3 + 3]), (0, 0, 0))
        # VGA cells are 40 wide from x = 20.
        big.cmd("pen %d %d" % (20 + 40, tb + 560))
        big.cmd("wait text 105 Pan left")
        big.cmd("pen %d %d" % (20 + 41, tb + 560))
        big.cmd("wait text 105 Pan right")
        big.cmd("pen %d %d" % (448, tb + 27))
        big.cmd("wait dialog 135")
        q = [w for w in big.tree()["windows"] if w["class"] == "#32770" and w["id"] == 135][0]
        self.assertEqual(q["rect"], [120, 160, 360, 400])
        big.cmd("press 2001")
        self.assertEqual(big.wait_end(60), 0)

    def test_channel_list_title_and_languages(self):
        open_ = {"channel_count": 4, "TEST": 2}
        v = self.viewer(registry=open_)
        lst = v.control(104)
        self.assertEqual(lst["items"], ["CH1", "CH2", "CH3", "CH4"])
        self.assertEqual(lst["selection"], 2)
        self.assertEqual([w for w in v.tree()["windows"] if w["id"] == 102][0]["text"], "Corvane")
        self.exit_viewer(v)

        root = Viewer(registry={"channel_count": 3, "TEST": 7})
        root.stop()
        open(root.path("config.ini"), "wb").write(b"[x]\r\ntitle = \xd6\xd0\xce\xc4 DVR\r\nother=1\r\n")
        for lang, connect, question in [("0x0804", "连接", "确定退出？"), ("0x0404", "連線", "確定退出？"),
                                        ("0x0c04", "Watch", "Exit or not?"), ("0x0409", "Watch", "Exit or not?")]:
            with self.subTest(lang=lang):
                v = self.viewer(root_dir=root.dir, phone={"language": lang})
                t = v.tree()
                self.assertEqual(Viewer.find(t, 103)["text"], connect)
                self.assertEqual(Viewer.find(t, 104)["selection"], -1)  # TEST outside the list
                self.assertEqual(len(Viewer.find(t, 104)["items"]), 3)
                if lang == "0x0804":  # the title in the system code page (936)
                    self.assertEqual([w for w in t["windows"] if w["id"] == 102][0]["text"], "中文 DVR")
                self.ask_exit(v)
                self.assertEqual(v.control(2000)["text"], question)
                v.cmd("press 2001")
                self.assertEqual(v.wait_end(60), 0)
                v.stop()

    def test_records_are_saved_chosen_and_replaced(self):
        v = self.viewer()
        self.open_settings(v)
        self.fill(v, "10.1.2.3", 9000, "admin", "secret", count_index=2, channel_index=4)
        v.cmd("press 1060")  # saved under "server:port"
        v.cmd("wait box")
        v.wait_note("box " + STR["saved"])
        v.cmd("answer ok")
        self.assertFalse(v.control(1060)["checked"])
        self.tap_field(v, 1057)
        v.cmd("type office")
        self.tap_field(v, 1053)
        v.cmd("type " + "\b" * 20 + "dvr.example")
        v.cmd("choose 1055 3")
        v.cmd("press 1060")
        v.cmd("wait box")
        v.cmd("answer ok")
        path = v.path("record.xml")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path, "rb") as f:
            text = f.read()
        self.assertTrue(text.startswith(b"<Quenda>\r\n<Record>\r\n<Name>10.1.2.3:9000</Name>\r\n"), text)
        self.assertNotIn(b"secret", text)
        recs = ET.parse(path).getroot()  # any XML reader reads it
        self.assertEqual(recs.tag, "Quenda")
        self.assertEqual([[c.tag for c in r] for r in recs][0],
                         ["Name", "Ip-Port", "UserName", "Password", "Server", "Port", "ChannelCount",
                          "DefaultChannel"])
        first, second = [{c.tag: c.text for c in r} for r in recs]
        self.assertEqual((first["Ip-Port"], first["ChannelCount"], first["DefaultChannel"]), ("10.1.2.3:9000", "8", "5"))
        self.assertTrue(first["Password"].startswith("PV1:"))
        self.assertEqual((second["Name"], second["Server"], second["ChannelCount"]), ("office", "dvr.example", "16"))

        # The same name again (the name stays in its field): asked; No
        # keeps the file, Yes removes the record.
        self.assertEqual(v.control(1057)["text"], "office")
        v.cmd("press 1060")
        v.cmd("wait box")
        v.wait_note("box " + STR["exists"])
        v.cmd("answer no")
        v.cmd("wait gone 0 within 10000")
        self.assertEqual(open(path, "rb").read(), text)
        self.assertFalse(v.control(1060)["checked"])
        v.cmd("press 1060")
        v.cmd("wait box")
        v.cmd("answer yes")
        v.wait_note("box " + STR["removed"])
        v.cmd("answer ok")
        self.assertEqual([r.find("Name").text for r in ET.parse(path).getroot()], ["10.1.2.3:9000"])

        # Choosing a record fills the fields and clears the name.
        v.cmd("press 1062")
        v.cmd("wait gone 129")
        self.open_settings(v)
        v.cmd("choose 1050 0")
        t = v.tree()
        self.assertEqual(Viewer.find(t, 1050)["items"], ["10.1.2.3:9000"])
        self.assertEqual([Viewer.find(t, i)["text"] for i in (1053, 1054, 1051, 1052, 1055, 1056, 1057)],
                         ["10.1.2.3", "9000", "admin", "secret", "8", "5", ""])
        self.assertEqual(Viewer.find(t, 1056)["items"], [str(i) for i in range(1, 9)])
        v.cmd("press 1062")
        v.cmd("wait gone 129")

        # A record file that is not well-formed is kept aside, and so is the
        # next one (the first file cut short): each under a name of its own,
        # which the screen tells before the record is saved.
        damaged = [b"<Quenda><Record><Name>x</Name>", open(path, "rb").read()[:150]]
        self.open_settings(v)
        for n, (text, kept) in enumerate(zip(damaged, ("record.xml.bad", "record.xml.bad.1"))):
            with open(path, "wb") as f:
                f.write(text)
            v.cmd("press 1050")
            self.assertEqual(v.control(1050)["items"], [])
            v.cmd("press 1050")
            v.cmd("press 1060")
            v.wait_note("box " + STR["kept"] % ("\\" + kept))
            v.cmd("wait box")
            v.cmd("answer ok")
            v.wait_note("box " + STR["saved"], count=3 + n)
            v.cmd("wait box")
            v.cmd("answer ok")
        self.assertEqual(open(path + ".bad", "rb").read(), damaged[0])
        self.assertEqual(open(path + ".bad.1", "rb").read(), damaged[1])
        self.assertEqual(ET.parse(path).getroot().tag, "Quenda")

    def test_a_record_file_in_another_encoding_is_kept_or_read_whole(self):
        v = self.viewer()
        path = v.path("record.xml")
        names = ["caf\u00e9 \u00e0 l'\u00e9t\u00e9", "\u6771\u4eac"]
        # Latin-1 letters without a declaration, so in UTF-8 by the rules of
        # XML: not well-formed in its encoding. Nothing is listed, and a save
        # keeps the file's bytes aside (the box says where) before the
        # record goes into a new file.
        latin1 = record_file(names[:1]).decode("utf-8").encode("latin-1")
        open(path, "wb").write(latin1)
        self.open_settings(v)
        v.cmd("press 1050")
        self.assertEqual(v.control(1050)["items"], [])
        v.cmd("press 1050")
        self.fill(v, "10.1.2.3", 9000, "admin", "pw")
        v.cmd("press 1060")
        v.wait_note("box " + STR["kept"] % "\\record.xml.bad")
        v.cmd("wait box")
        v.cmd("answer ok")
        v.wait_note("box " + STR["saved"])
        v.cmd("wait box")
        v.cmd("answer ok")
        self.assertEqual(open(path + ".bad", "rb").read(), latin1)
        self.assertEqual([r.find("Name").text for r in ET.parse(path).getroot()], ["10.1.2.3:9000"])

        # Files well-formed in their encodings (UTF-16 with its byte-order
        # mark and a declaration, Latin-1 declared): read whole, and a save
        # writes the records back in UTF-8, without a mark, the declaration
        # naming UTF-8.
        utf16 = ("\ufeff<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n" +
                 record_file(names).decode("utf-8")).encode("utf-16-le")
        declared = (b"<?xml version='1.0' encoding='ISO-8859-1'?>\r\n" +
                    record_file(names[:1]).decode("utf-8").encode("latin-1"))
        for n, (what, data, listed) in enumerate((("UTF-16", utf16, names), ("Latin-1", declared, names[:1]))):
            with self.subTest(file=what):
                open(path, "wb").write(data)
                v.cmd("press 1050")
                self.assertEqual(v.control(1050)["items"], listed)
                v.cmd("press 1050")
                self.tap_field(v, 1057)
                v.cmd("type " + "\b" * 10 + "office%d" % n)
                v.cmd("press 1060")
                v.wait_note("box " + STR["saved"], count=2 + n)
                v.cmd("wait box")
                v.cmd("answer ok")
                out = open(path, "rb").read()
                self.assertFalse(out.startswith((b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff")), out[:8])
                text = out.decode("utf-8")
                self.assertRegex(text, r"^<\?xml version=.1\.0. encoding=.UTF-8.\?>\r\n<Quenda>\r\n")
                self.assertEqual([r.find("Name").text for r in ET.fromstring(out)], listed + ["office%d" % n])
        self.assertFalse(os.path.exists(path + ".bad.1"), "nothing more set aside")
        v.cmd("press 1062")
        v.cmd("wait gone 129")
        self.exit_viewer(v)


# ---------------------------------------------------------------- a recorder of our own


class FakeRecorder:
    """The recorder's side of the TLV protocol, as far as a login goes:
    mode "good" answers a login with the device record (company id as
    given), the channel answer and the stream format; "refuse" with a
    refusal (result code as given); "silent" never answers. Every item the viewer sends is kept."""

    def __init__(self, mode="good", company=COMPANY, refusal=2):
        self.mode, self.company, self.refusal = mode, company, refusal
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(8)
        self.port = self.srv.getsockname()[1]
        self.cond = threading.Condition()
        self.items = []  # (connection number, type, value)
        self.conns = []
        self.closed = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.srv.accept()
            except OSError:
                return
            with self.cond:
                self.conns.append(c)
                n = len(self.conns)
            threading.Thread(target=self._serve, args=(c, n), daemon=True).start()

    def _serve(self, c, n):
        buf = b""
        try:
            while True:
                while len(buf) < 8 or len(buf) < 4 + struct.unpack_from(">I", buf)[0]:
                    chunk = c.recv(65536)
                    if not chunk:
                        raise EOFError
                    buf += chunk
                length = struct.unpack_from(">I", buf)[0]
                body, buf = buf[8:4 + length], buf[4 + length:]
                off, got = 0, []
                while off + 4 <= len(body):
                    t, ln = struct.unpack_from("<HH", body, off)
                    got.append((n, t, body[off + 4:off + 4 + ln]))
                    off += 4 + ln
                with self.cond:
                    self.items += got
                    self.cond.notify_all()
                for _, t, value in got:
                    if t == LOGIN:
                        self._login(c, value)
        except (EOFError, OSError):
            pass
        with self.cond:
            self.closed.append(n)
            self.cond.notify_all()

    def _login(self, c, value):
        channel = value[53]
        if self.mode == "refuse":
            c.sendall(message([item(VERSION, struct.pack("<HH", 3, 8)),
                               item(LOGIN_ANSWER, struct.pack("<HH", self.refusal, 0))]))
            c.close()
        elif self.mode == "good":
            dvs = self.company.ljust(16, b"\0") + b"0123456789AB000\0" + b"\0" * 16 + b"V09050600000000\0" + \
                bytes([0xd9, 0x07, 1, 1, 8, 0, 0, 0])
            fmt = bytearray(40)
            fmt[4:8] = b"H264"
            struct.pack_into("<IHHB", fmt, 8, 65536, 352, 288, 5)
            c.sendall(message([item(VERSION, struct.pack("<HH", 3, 8)), item(DVS_INFO, dvs),
                               item(CHANNEL_ANSWER, struct.pack("<HBB", 1, channel, 0)), item(FORMAT, bytes(fmt))]))
            # One "key frame" (not a picture): the viewer shows the stream's
            # format when it takes it, so a test knows the answer was read.
            c.sendall(message([item(FRAME_INFO, struct.pack("<III", 0, 1, 40)), item(I_FRAME, b"\0\0\0\1" + b"\x65" * 60)],
                              seq=2))

    def wait_items(self, check, timeout=60):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                got = check(self.items)
                if got:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("the viewer sent %r" % [(n, t, v.hex()) for n, t, v in self.items])
                self.cond.wait(left)

    def controls(self):
        with self.cond:
            return [(v[4], v[5]) for _, t, v in self.items if t == CONTROL]

    def logins(self):
        with self.cond:
            return [v for _, t, v in self.items if t == LOGIN]

    def end_connections(self):
        """Ends every connection (as a recorder that goes away)."""
        with self.cond:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.srv.close()
        with self.cond:
            for c in self.conns:
                try:
                    c.close()
                except OSError:
                    pass


class ViewerSwitchTest(ViewerCase):
    def test_a_channel_chosen_before_the_first_picture_shows_its_picture(self):
        # A recorder sends the stream format with the login only: a channel
        # chosen before the first picture keeps it for the decoder yet to open.
        streams = tempfile.mkdtemp(prefix="kv.")
        self.addCleanup(shutil.rmtree, streams, True)
        blue = encode(streams, "blue", BLUE, "352x288", 20)

        def script(r):
            head = r.read(r.conn, 8)  # the channel request
            r.read(r.conn, struct.unpack(">I", head[:4])[0] - 4)
            r.send([item(CHANNEL_ANSWER, struct.pack("<HBB", 1, 2, 0))])
            r.stream(blue, forever=True)

        rec = PlayedRecorder(script)
        self.addCleanup(rec.close)
        v = self.viewer(registry={"server": "127.0.0.1", "port": rec.port, "usernames": "admin", "password": "pw",
                                  "channel_count": 8, "TEST": 2})
        v.cmd("press 103")
        v.wait_note("status Waiting for video...")  # logged in, the format read, no picture yet
        self.assertEqual(v.tree()["video_paints"], 0)
        v.cmd("choose 104 2")
        wait_until("a picture of the chosen channel", lambda: v.tree()["video_paints"] > 0, timeout=60)
        self.assertIsNone(rec.error)
        self.exit_viewer(v)


class ViewerFakeRecorderTest(ViewerCase):
    def recorder(self, **kw):
        r = FakeRecorder(**kw)
        self.addCleanup(r.close)
        return r

    @staticmethod
    def settings_for(r, count=8, test=2):
        return {"server": "127.0.0.1", "port": r.port, "usernames": "admin", "password": "pw",
                "channel_count": count, "TEST": test}

    def test_ptz_messages_and_their_stops(self):
        r = self.recorder()
        v = self.viewer(registry=self.settings_for(r))
        v.cmd("press 103")
        v.wait_note("status  fps=5,size=352x288,64kb")  # the login's answer was read
        login = r.logins()[0]
        self.assertEqual(login[:6], b"admin\0")
        self.assertEqual(login[32:35], b"pw\0")
        self.assertEqual(login[53], 2)
        # Cell 4 (zoom in): a stop and the command at the press, a stop at
        # the lift inside the strip: three messages.
        v.cmd("down %d %d" % cell(4))
        v.cmd("wait text 105 Zoom in")
        r.wait_items(lambda items: [v for _, t, v in items if t == CONTROL][1:])
        v.cmd("up %d %d" % cell(4))
        r.wait_items(lambda items: [v for _, t, v in items if t == CONTROL][2:])
        self.assertEqual(r.controls(), [(2, 0), (2, 6), (2, 0)])
        self.assertEqual(v.count("status Zoom in"), 1)
        # A lift far off the strip after a press still stops the camera.
        v.cmd("down %d %d" % cell(0))
        v.cmd("up 120 %d" % (TASKBAR + 150))
        r.wait_items(lambda items: [v for _, t, v in items if t == CONTROL][5:])
        self.assertEqual(r.controls()[3:], [(2, 0), (2, 11), (2, 0)])
        # The snapshot cell sends nothing, neither at the press nor the lift
        # (and with no picture yet it saves nothing).
        v.cmd("pen %d %d" % cell(10))
        v.cmd("wait text 105 " + STR["no picture"])
        v.cmd("pen %d %d" % cell(9))  # focus far: three more
        r.wait_items(lambda items: [v for _, t, v in items if t == CONTROL][8:])
        self.assertEqual(r.controls()[6:], [(2, 0), (2, 8), (2, 0)])
        # Channel switches name the confirmed channel as their source.
        v.cmd("choose 104 5")
        chan = r.wait_items(lambda items: [v for _, t, v in items if t == CHANNEL])
        self.assertEqual(chan[0], struct.pack("<IBBH", 0, 2, 5, 0))
        self.exit_viewer(v)

    def test_connect_twice_starts_one_worker_and_no_channel_logs_in_on_0(self):
        r = self.recorder()
        values = self.settings_for(r, count=0, test=0)
        # The data link comes up only at its 40th status query (4 s of
        # system time): the worker is still in its login when connect is
        # pressed again.
        v = self.viewer(registry=values, phone={"link": "up-after 40"})
        v.cmd("press 103")
        v.cmd("press 103")
        r.wait_items(lambda items: any(t == LOGIN for _, t, _ in items))
        v.wait_note("status Connected")
        self.assertEqual(len(r.logins()), 1)
        self.assertEqual(v.count("status Starting the connection..."), 1)
        self.assertEqual(r.logins()[0][53], 0)  # no channel selected: channel 0, not 255
        v.cmd("press 103")  # the worker has ended: a new login
        r.wait_items(lambda items: [t for _, t, _ in items if t == LOGIN][1:])
        self.exit_viewer(v)

    def test_quit_while_the_worker_waits_for_the_data_link_ends_at_once(self):
        r = self.recorder()
        # The link stays down: the worker's wait for it (200 polls of 100 ms
        # of system time) would last 200 s at this pace.
        v = self.viewer(registry=self.settings_for(r), phone={"link": "down"}, KIV_TIME_SCALE="0.1")
        v.cmd("press 103")
        v.wait_note("status Connecting to the recorder...")
        self.quit(v)
        self.assert_ends(v, "quit")
        self.assertEqual(r.logins(), [])

    def test_an_unreadable_key_is_told_no_login_goes_out_and_setup_stores_it_again(self):
        r = self.recorder()
        v = self.viewer(registry={"channel_count": 4})
        self.open_settings(v)
        self.fill(v, "127.0.0.1", r.port, "admin", "pw", count_index=1)
        v.cmd("press 1061")
        v.cmd("wait gone 129 within 60000")
        self.assertTrue(v.registry()["password"].startswith("PV1:"))
        key = v.path("phone/protect.key")

        def big():
            with open(key, "wb") as f:
                f.truncate(1 << 30)  # sparse: no disk space taken
        for n, (what, make, kind) in enumerate((
                ("a FIFO", lambda: os.mkfifo(key), lambda st: stat.S_ISFIFO(st.st_mode)),
                ("a link to /dev/zero", lambda: os.symlink("/dev/zero", key), lambda st: stat.S_ISLNK(st.st_mode)),
                ("a 1 GiB file", big, lambda st: st.st_size == 1 << 30),
                ("a folder", lambda: os.mkdir(key), lambda st: stat.S_ISDIR(st.st_mode)))):
            with self.subTest(key=what):
                os.unlink(key)
                make()
                # Watch: told, and no login goes out.
                logins = len(r.logins())
                v.cmd("press 103")
                v.wait_note("box " + STR["password"], count=n + 1)
                v.cmd("wait box")
                v.cmd("answer ok")
                self.assertEqual(v.control(105)["text"], STR["password status"])
                self.assertEqual(len(r.logins()), logins, "no login without the password")
                # Entered again in Setup: the thing at the key's name is set
                # aside whole, a new key stores it, and Watch logs in.
                self.open_settings(v)
                self.assertEqual(v.control(1052)["text"], "")
                self.tap_field(v, 1052)
                v.cmd("type pw")
                v.cmd("press 1061")
                v.cmd("wait gone 129 within 60000")
                kept = key + ".bad" + ("" if n == 0 else ".%d" % n)
                self.assertTrue(kind(os.lstat(kept)), kept)
                self.assertEqual(os.stat(key).st_size, 32)
                logins = len(r.logins())
                v.cmd("press 103")
                login = r.wait_items(lambda items: [x for _, t, x in items if t == LOGIN][logins:])[0]
                self.assertEqual(login[32:35], b"pw\0")
        self.assertEqual(v.count("box " + STR["password"]), 4)
        self.exit_viewer(v)

    def test_connected_only_once_the_recorder_has_answered(self):
        # A listener that takes the login and never answers, and a web
        # server: the status line never says "Connected" for them.
        silent = self.recorder(mode="silent")
        web = socket.socket()
        web.bind(("127.0.0.1", 0))
        web.listen(4)
        self.addCleanup(web.close)

        def answer_as_a_web_server():
            while True:
                try:
                    c, _ = web.accept()
                except OSError:
                    return
                with c:
                    c.recv(4096)
                    c.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        threading.Thread(target=answer_as_a_web_server, daemon=True).start()
        good = self.recorder()
        v = self.viewer(registry=self.settings_for(silent))
        v.cmd("press 103")
        silent.wait_items(lambda items: any(t == LOGIN for _, t, _ in items))
        v.wait_note("status " + STR["connecting"])
        silent.end_connections()
        v.wait_note("status " + STR["ended"])
        self.assertEqual(v.count("status " + STR["connected"]), 0)
        self.exit_viewer(v)

        v = self.viewer(registry=self.settings_for(silent) | {"port": web.getsockname()[1]})
        v.cmd("press 103")
        v.wait_note("status " + STR["ended"])
        self.assertEqual(v.count("status " + STR["connected"]), 0)
        self.exit_viewer(v)

        # The recorder's answer: connected, then waiting for the pictures.
        v = self.viewer(registry=self.settings_for(good))
        v.cmd("press 103")
        v.wait_note("status " + STR["connected"])
        v.wait_note("status Waiting for video...")
        self.exit_viewer(v)

    def test_a_foreign_recorder_fails_with_151(self):
        r = self.recorder(company=b"XY0123456789abc")
        v = self.viewer(registry={"channel_count": 4})
        self.open_settings(v)
        self.fill(v, "127.0.0.1", r.port, "admin", "pw", count_index=2, channel_index=1)
        v.cmd("press 1061")
        v.wait_note("box " + STR["not ours"])
        self.assertFalse(v.control(1061)["enabled"])
        v.cmd("answer ok")
        self.assertTrue(v.control(1061)["enabled"])
        self.assertEqual(v.registry()["channel_count"], 0)
        self.assertNotIn("server", v.registry())
        # The test's connection is closed again.
        wait_until("the test's connection closed", lambda: r.closed, timeout=30)
        login = r.logins()[0]
        self.assertEqual(login[53], 1)
        v.cmd("press 1062")
        v.cmd("wait gone 129")
        self.exit_viewer(v)
        # The next start offers no channels until a test succeeds.
        again = self.viewer(root_dir=v.dir)
        self.assertEqual(again.control(104)["items"], [])
        self.exit_viewer(again)

    def test_no_answer_fails_with_171_after_30_seconds_on_the_clock(self):
        r = self.recorder(mode="silent")
        scale = 20
        v = self.viewer(KIV_TIME_SCALE=scale)
        self.open_settings(v)
        self.fill(v, "127.0.0.1", r.port, "admin", "pw")
        t0 = time.monotonic()
        v.cmd("press 1061")
        r.wait_items(lambda items: any(t == LOGIN for _, t, _ in items))
        v.wait_note("box " + STR["no answer"], timeout=120)
        self.assertGreaterEqual(time.monotonic() - t0, 30.0 / scale * 0.9)
        v.cmd("answer ok")
        wait_until("the test's connection closed", lambda: r.closed, timeout=30)
        self.assertEqual(v.registry()["channel_count"], 0)
        v.cmd("press 1062")
        v.cmd("wait gone 129")
        self.exit_viewer(v)

    def test_closing_the_dialog_cuts_a_waiting_test_short(self):
        r = self.recorder(mode="silent")
        v = self.viewer()  # the clock at its own pace: the wait would take 30 s
        for close in ("press 1062", "type \x1b"):  # the cancel button, Escape (the base's cancel)
            with self.subTest(close=close):
                n = len(r.logins())
                self.open_settings(v)
                self.fill(v, "127.0.0.1", r.port, "admin", "pw")
                v.cmd("press 1061")
                r.wait_items(lambda items: [t for _, t, _ in items if t == LOGIN][n:])
                t0 = time.monotonic()
                v.cmd(close)
                v.cmd("wait gone 129 within 20000")
                self.assertLess(time.monotonic() - t0, 20)
                wait_until("the connection closed", lambda: len(r.closed) > n, timeout=30)
        self.assertEqual(v.count("box "), 0)
        self.exit_viewer(v)

    def test_narrowing_and_a_test_without_a_chosen_channel(self):
        r = self.recorder()
        # 3 channels and a first channel outside them: none is chosen.
        v = self.viewer(registry={"channel_count": 3, "TEST": 7})
        t = self.open_settings(v)
        self.assertEqual(Viewer.find(t, 1056)["items"], ["1", "2", "3"])
        self.assertEqual(Viewer.find(t, 1056)["selection"], -1)
        # User and password go out in the system code page (1252 here).
        self.fill(v, "127.0.0.1", r.port, "a\u20acb", "p\u00e9")
        v.cmd("press 1061")
        v.cmd("wait gone 129 within 60000")
        login = r.logins()[0]
        self.assertEqual(login[:4], b"a\x80b\0")
        self.assertEqual(login[32:35], b"p\xe9\0")
        self.assertEqual(login[53], 0)  # channel 0, not 255
        reg = v.registry()
        self.assertEqual((reg["test"], reg["channel_count"], reg["usernames"]), (0, 1, "a\u20acb"))
        self.exit_viewer(v)


class ViewerMessagesTest(ViewerCase):
    """What the viewer says when something did not happen."""

    def recorder(self, **kw):
        r = FakeRecorder(**kw)
        self.addCleanup(r.close)
        return r

    def test_after_the_connection_ended_taps_say_there_is_none_and_send_nothing(self):
        r = self.recorder()
        v = self.viewer(registry=ViewerFakeRecorderTest.settings_for(r))
        v.cmd("press 103")
        v.wait_note("status  fps=5,size=352x288,64kb")
        v.cmd("pen %d %d" % cell(1))
        v.cmd("wait text 105 " + STR["pan right"])
        r.wait_items(lambda items: [x for _, t, x in items if t == CONTROL][2:])
        r.end_connections()
        v.wait_note("status Connection ended")
        sent = len(r.items)
        v.cmd("pen %d %d" % cell(1))
        v.cmd("wait text 105 " + STR["not connected"])
        v.cmd("pen %d %d" % cell(0))
        v.cmd("choose 104 3")
        v.wait_note("status " + STR["not connected"], count=3)
        self.assertEqual(v.count("status " + STR["pan right"]), 1)
        # The chosen channel is the one the next connect opens.
        self.assertEqual(v.control(104)["selection"], 3)
        v.cmd("press 103")
        r.wait_items(lambda items: [x for _, t, x in items[sent:] if t == LOGIN])
        self.assertEqual([t for _, t, _ in r.items[sent:]], [VERSION, LOGIN])
        self.assertEqual(r.logins()[-1][53], 3)
        self.exit_viewer(v)

    def test_a_refused_login_says_why_in_one_box(self):
        for refusal, text in ((2, STR["refused"]), (5, STR["refused full"]), (9, STR["refused channel"])):
            with self.subTest(refusal=refusal):
                r = self.recorder(mode="refuse", refusal=refusal)
                v = self.viewer()
                self.open_settings(v)
                self.fill(v, "127.0.0.1", r.port, "admin", "pw")
                v.cmd("press 1061")
                v.wait_note("box " + text)
                self.wait_test_end(v)
                v.cmd("answer ok")
                v.cmd("wait gone 0 within 10000")
                self.assertEqual(v.count("box "), 1)
                self.assertEqual(v.registry()["channel_count"], 0)
                v.cmd("press 1062")
                v.cmd("wait gone 129")
                self.exit_viewer(v)

    def test_a_refused_connection_ends_the_test_at_once_with_its_reason(self):
        # A port held by a socket that does not listen: connects are refused.
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        self.addCleanup(held.close)
        v = self.viewer()
        self.open_settings(v)
        self.fill(v, "127.0.0.1", held.getsockname()[1], "admin", "pw")
        v.cmd("press 1061")
        v.wait_note("box " + STR["no connection"])
        v.cmd("answer ok")
        self.assertEqual(v.count("box "), 1)
        self.assertTrue(v.control(1061)["enabled"])
        self.assertEqual(v.registry()["channel_count"], 0)
        v.cmd("press 1062")
        v.cmd("wait gone 129")
        self.exit_viewer(v)


class ViewerLookTest(ViewerCase):
    """The dialogs as a user sees them on both screens in every language."""

    @staticmethod
    def overlap(a, b):
        return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]

    def check_dialog(self, t, wid, where):
        """Every control of dialog `wid` lies inside it, overlaps no other,
        and every text it shows fits it."""
        dlg = [w for w in t["windows"] if w["class"] == "#32770" and w["id"] == wid][0]
        inside = dlg["rect"]
        self.assertLessEqual(inside[2], t["screen"][0], where)
        self.assertLessEqual(inside[3], t["screen"][1], where)
        kids = [k for k in dlg["children"] if k["visible"]]
        self.assertTrue(kids, where)
        for k in kids:
            what = "%s: control %d %r %s" % (where, k["id"], k["text"], k["rect"])
            r = k["rect"]
            self.assertTrue(inside[0] <= r[0] < r[2] <= inside[2] and inside[1] <= r[1] < r[3] <= inside[3],
                            what + " lies outside the dialog " + str(inside))
            if k["class"] in ("STATIC", "BUTTON") or (k["class"] == "COMBOBOX" and int(k["style"], 16) & 3 == 3):
                # Labels, buttons and lists show texts of ours: each must fit.
                self.assertTrue(k["text_fits"], what + " does not fit its text (items %r)" % k.get("items"))
            for o in kids:
                if o is not k:
                    self.assertFalse(self.overlap(r, o["rect"]), what + " overlaps control %d" % o["id"])

    def test_every_control_lies_inside_its_dialog_and_every_text_fits(self):
        languages = {"0x0409": "English", "0x0804": "Simplified Chinese", "0x0404": "Traditional Chinese"}
        for screen in ("240x320", "480x640"):
            for lang, name in languages.items():
                where = "%s on %s" % (name, screen)
                with self.subTest(where=where):
                    # 16 channels: every channel text the list can show.
                    v = self.viewer(phone={"screen": screen, "language": lang},
                                    registry={"channel_count": 16, "TEST": 15})
                    self.check_dialog(v.tree(), 102, where + ", dialog 102")
                    self.open_settings(v)
                    v.cmd("choose 1055 3")  # 16: every first channel in its list
                    t = v.tree()
                    self.assertEqual(len(Viewer.find(t, 1056)["items"]), 16)
                    self.check_dialog(t, 129, where + ", dialog 129")
                    settings = [w for w in t["windows"] if w["id"] == 129][0]["rect"]
                    self.assertEqual(settings[2] - settings[0], t["screen"][0], where)  # the screen's width
                    v.cmd("press 1062")
                    v.cmd("wait gone 129")
                    self.exit_viewer(v)

    def test_each_language_module_holds_every_text_in_its_own_characters(self):
        english = lang_strings("English.dll")
        # Traditional characters only (Big5 has no simplified ones such as
        # 错, 视, 测 or 务), simplified ones only (GB 2312 has no traditional
        # ones); the same strings in all three.
        for name, codec in (("TraditionalChinese.dll", "big5"), ("SimpleChinese.dll", "gb2312")):
            texts = lang_strings(name)
            self.assertEqual(sorted(texts), sorted(english), name)
            for sid, text in texts.items():
                try:
                    text.encode(codec)
                except UnicodeEncodeError as e:
                    self.fail("%s string %d %r: %r is not in %s" % (name, sid, text, text[e.start:e.end], codec))

    def test_the_status_line_shows_the_stream_format_as_it_fits(self):
        r = FakeRecorder()
        self.addCleanup(r.close)
        # The whole text where the line holds it; a 240-pixel line cannot
        # hold " fps=5,size=352x288,bitrate=64kb" (256 pixels), so there the
        # text loses its "bitrate=" label.
        for screen, text in ((None, " fps=5,size=352x288,64kb"), ("480x640", " fps=5,size=352x288,bitrate=64kb")):
            with self.subTest(screen=screen or "240x320"):
                v = self.viewer(phone={"screen": screen} if screen else None,
                                registry=ViewerFakeRecorderTest.settings_for(r))
                v.cmd("press 103")
                v.wait_note("status " + text)  # the status line holds it
                self.assertEqual(v.control(105)["text"], text)
                self.assertTrue(v.control(105)["text_fits"], "the text shown fits its line")
                shot = v.path("s.png")
                v.cmd("shot " + shot)
                _, _, rows = read_png_rgb(shot)
                # The red text on the status line's one line, from its start on.
                status = v.control(105)["rect"]
                red = [(x, y) for y in range(status[1], status[3]) for x in range(status[0], status[2])
                       if tuple(rows[y][3 * x:3 * x + 3]) == (255, 0, 0)]
                self.assertTrue(red)
                self.assertLess(min(x for x, _ in red), 16)
                self.assertLess(max(y for _, y in red) - min(y for _, y in red), 16, "one line")
                # Its last letters ("kb", 16 pixels) end inside the line.
                self.assertGreater(max(x for x, _ in red), 8 * len(text) - 16)
                self.assertLess(max(x for x, _ in red), status[2] - 1)
                self.exit_viewer(v)

    def test_lists_of_eight_scroll_by_pen_to_their_last_items(self):
        v = self.viewer(registry={"channel_count": 8, "TEST": 0})
        t = self.open_settings(v)
        self.assertEqual(Viewer.find(t, 1056)["items"], [str(i) for i in range(1, 9)])
        # The first-channel list opens below its field with fewer rows than
        # items and a scroll bar.
        f = v.control(1056)["rect"]
        v.cmd("pen %d %d" % (f[2] - 4, (f[1] + f[3]) // 2))
        lists = [w for w in v.tree()["windows"] if w["class"] == "ComboLBox"]
        self.assertEqual(len(lists), 1)
        box = lists[0]
        self.assertLess(box["rows"], 8)
        self.assertTrue(box["scroll_bar"])
        self.assertEqual(box["top"], 0)
        self.assertLessEqual(box["rect"][3], 320)
        # The down arrow at the bottom of its scroll bar, tapped by pen until
        # the last item shows.
        for step in range(1, 8 - box["rows"] + 1):
            v.cmd("pen %d %d" % (box["rect"][2] - 4, box["rect"][3] - 4))
            self.assertEqual([w for w in v.tree()["windows"] if w["class"] == "ComboLBox"][0]["top"], step)
        v.cmd("pen %d %d" % (box["rect"][2] - 4, box["rect"][3] - 4))  # at the end: stays
        box = [w for w in v.tree()["windows"] if w["class"] == "ComboLBox"][0]
        self.assertEqual(box["top"], 8 - box["rows"])
        # The last row is item 8: a tap on it chooses it.
        v.cmd("pen %d %d" % (box["rect"][0] + 10, box["rect"][3] - 10))
        self.assertEqual(v.control(1056)["text"], "8")
        # Reopened, the list shows the chosen item; 7 is chosen by pen too.
        v.cmd("choose 1056 6")
        self.assertEqual(v.control(1056)["text"], "7")
        v.cmd("press 1062")
        v.cmd("wait gone 129")
        # The main dialog's list of 8 channels: the last one is chosen.
        v.cmd("choose 104 7")
        self.assertEqual(v.control(104)["selection"], 7)
        self.exit_viewer(v)

    def test_nothing_repaints_while_nothing_changes(self):
        for frontend in ("script", "sdl"):
            with self.subTest(frontend=frontend):
                v = self.viewer(frontend=frontend, registry={"channel_count": 4, "TEST": 1})
                first = v.tree()["paints"]
                again = v.tree()["paints"]
                self.assertEqual(again, first)
                # A change paints, once.
                v.cmd("pen %d %d" % cell(0))
                v.cmd("wait text 105 " + STR["not connected"])
                changed = v.tree()["paints"]
                self.assertGreater(changed, again)
                self.assertEqual(v.tree()["paints"], changed)
                self.exit_viewer(v)


class ViewerFilesTest(ViewerCase):
    """Files of the viewer's folder that are not what they should be."""

    def test_no_file_of_the_viewer_can_freeze_it(self):
        # Each file the viewer reads a FIFO that nobody writes (a plain open
        # of one waits for a writer for ever): the viewer starts, and a tap
        # on the Record list (which reads record.xml) leaves it answering.
        for name in ("record.xml", "config.ini", "top.gif", "ptz.gif", "phone/registry", "phone/screen",
                     "phone/language"):
            with self.subTest(name=name):
                root = tempfile.mkdtemp(prefix="kw.", dir="/tmp")
                os.makedirs(os.path.join(root, "phone"))
                os.mkfifo(os.path.join(root, name))
                v = self.viewer(root_dir=root)
                self.assertEqual([w for w in v.tree()["windows"] if w["id"] == 102][0]["text"], "Corvane")
                self.open_settings(v)
                v.cmd("press 1050", timeout=10)
                self.assertEqual(json.loads(v.cmd("dump", timeout=10)[5:])["screen"], [240, 320])
                self.assertEqual(v.control(1050)["items"], [])
                v.cmd("press 1050")
                v.cmd("press 1062")
                v.cmd("wait gone 129")
                self.exit_viewer(v)

    def test_a_broken_language_module_is_refused_with_a_line(self):
        english = open(os.path.join(SOURCE, "viewer", "lang", "English.dll"), "rb").read()
        without_172 = b"".join(l for l in english.splitlines(True) if not l.startswith(b"string 172 "))
        half = len(english) // 2
        refused = "cannot load the language module \\English.dll: "
        # Cut short at a line's end, the module still reads as a table: it
        # lacks its dialogs and later strings.
        settings = b"dialog 129 0 26 240 268 "
        self.assertIn(settings, english)

        def big(path):
            with open(path, "wb") as f:
                f.truncate(1 << 30)  # sparse: no disk space taken
        for what, data, why in (("cut to half", english[:half], "not a language table"),
                                ("cut at a line's end", english[:english.rindex(b"\n", 0, half) + 1],
                                 "not a language table of this program (it lacks dialog "),
                                ("a string missing", without_172,
                                 "not a language table of this program (it lacks string 172)"),
                                ("cut before its icon table", english[:english.index(b"\nicon 102 ") + 1],
                                 "not a language table of this program (it lacks icon 102)"),
                                ("a dialog of no size", english.replace(settings, b"dialog 129 0 26 0 0 "),
                                 "not a language table"),
                                ("a string not in UTF-8", english.replace(b"string 103 Watch", b"string 103 W\xe4tch"),
                                 "not a language table"),
                                ("a NUL in a string", english.replace(b"string 103 Watch", b"string 103 Wa\0tch"),
                                 "not a language table"),
                                ("garbage", bytes(range(256)) * 8, "not a language table"),
                                ("a FIFO", os.mkfifo, "not a file that can be read"),
                                ("1 GiB", big, "larger than a language table can be (at most 1048576 bytes)")):
            with self.subTest(module=what):
                root = tempfile.mkdtemp(prefix="kw.", dir="/tmp")
                self.addCleanup(shutil.rmtree, root, True)
                path = os.path.join(root, "English.dll")
                if callable(data):
                    data(path)
                else:
                    open(path, "wb").write(data)
                reads = DirWatch(root, DirWatch.ACCESS)
                self.addCleanup(reads.close)
                v = Viewer(root_dir=root)
                self.addCleanup(v.cleanup)
                self.assertEqual(v.wait_end(60), 1, v.text())
                lines = [l for l in v.text().splitlines() if l.strip()]
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(refused + why), lines)
                if what == "1 GiB":  # refused by its size: not a byte of it read
                    self.assertNotIn((DirWatch.ACCESS, "English.dll"), reads.events(0))


    def test_a_registry_larger_than_a_store_can_be_is_set_aside_unread(self):
        root = tempfile.mkdtemp(prefix="kw.", dir="/tmp")
        self.addCleanup(shutil.rmtree, root, True)
        os.makedirs(os.path.join(root, "phone"))
        store = os.path.join(root, "phone", "registry")
        with open(store, "wb") as f:
            f.truncate(1 << 30)  # sparse: no disk space taken
        moved = 0x40  # IN_MOVED_FROM
        reads = DirWatch(os.path.dirname(store), DirWatch.ACCESS | moved)
        self.addCleanup(reads.close)
        v = self.viewer(root_dir=root)
        v.wait_note("registry store %s is unreadable; set aside as %s.bad" % (store, store))
        self.assertEqual(os.path.getsize(store + ".bad"), 1 << 30)
        # Refused by its size: not a byte read before it was moved aside (a
        # new store is read afterwards).
        seen = []
        while (more := reads.events(0)):
            seen += more
        self.assertIn((moved, "registry"), seen)
        self.assertNotIn((DirWatch.ACCESS, "registry"), seen[:seen.index((moved, "registry"))])
        # The viewer goes on with an empty registry, and stores in a new one.
        self.open_settings(v)
        self.fill(v, "10.1.2.3", 9000, "admin", "pw")
        v.cmd("press 1062")
        v.cmd("wait gone 129")
        self.assertEqual(v.registry(), {})
        self.exit_viewer(v)


class BoxTexts:
    """Every message box the viewer shows, in each language on one screen
    (SCREEN): brought about as a user meets it, each says what happened in
    words that fit it (no pixel of its text outside its label), and the
    record file's failures lose nothing."""

    SCREEN = None

    def recorder(self, **kw):
        r = FakeRecorder(**kw)
        self.addCleanup(r.close)
        return r

    def boxes(self, v, where, action, *said):
        """Does `action` (a command) and then, for each (text, answer) of
        `said` in turn, waits for the box saying that text, checks it and
        answers it."""
        seen = [v.count("box " + text) for text, _ in said]
        v.cmd(action)
        for (text, answer), n in zip(said, seen):
            self.box(v, where, text, answer, n)

    def box(self, v, where, text, answer, seen):
        v.wait_note("box " + text, count=seen + 1)
        v.cmd("wait box")
        t = v.tree()
        boxes = [w for w in t["windows"] if w["class"] == "#32770" and w["id"] == 0 and w["visible"]]
        self.assertEqual(len(boxes), 1, where)
        (label,) = [k for k in boxes[0]["children"] if k["class"] == "STATIC"]
        what = "%s: the box %r" % (where, text)
        self.assertEqual(label["text"], text, what)
        self.assertTrue(label["text_fits"], what + " cuts its text")
        b, r = boxes[0]["rect"], label["rect"]
        self.assertTrue(0 <= b[0] <= r[0] < r[2] <= b[2] <= t["screen"][0], what + " " + str((b, r)))
        self.assertTrue(0 <= b[1] <= r[1] < r[3] <= b[3] <= t["screen"][1], what + " " + str((b, r)))
        v.cmd("answer " + answer)

    def set_port(self, v, port):
        self.tap_field(v, 1054)
        v.cmd("type " + "\b" * 8 + str(port))

    def test_every_box_says_what_happened_in_words_that_fit(self):
        held = socket.socket()  # bound, not listening: connects are refused
        held.bind(("127.0.0.1", 0))
        self.addCleanup(held.close)
        refusing = {code: self.recorder(mode="refuse", refusal=code) for code in (2, 5, 9, 7)}
        foreign = self.recorder(company=b"XY0123456789abc")
        silent = self.recorder(mode="silent")
        too_large, taken = os.strerror(errno.EFBIG), os.strerror(errno.EEXIST)
        # Thirty records; files are limited below their size, so that a save
        # that adds or removes one fails (a new file of one record fits).
        many = record_file("r%d" % i for i in range(30))
        for lang, module in LANGUAGES.items():
            S = lang_strings(module)
            where = "%s on %s" % (module, self.SCREEN)
            with self.subTest(where=where):
                root = tempfile.mkdtemp(prefix="kw.", dir="/tmp")
                path = os.path.join(root, "record.xml")
                open(path, "wb").write(many)
                v = self.viewer(root_dir=root, phone={"screen": self.SCREEN, "language": lang},
                                launcher=file_size_limit(len(many) - 1000))
                self.open_settings(v)
                # The connection test's failures.
                self.fill(v, "127.0.0.1", held.getsockname()[1], "admin", "pw")
                self.boxes(v, where, "press 1061", (S[172], "ok"))
                self.wait_test_end(v)
                for code, sid in ((2, 102), (5, 120), (9, 121), (7, 124)):
                    self.set_port(v, refusing[code].port)
                    self.boxes(v, where, "press 1061", (S[sid], "ok"))
                    self.wait_test_end(v)
                self.set_port(v, foreign.port)
                self.boxes(v, where, "press 1061", (S[151], "ok"))
                self.wait_test_end(v)

                # Records: a removal and a save that cannot be written say so
                # and leave the file as it was.
                self.tap_field(v, 1057)
                v.cmd("type r1")
                self.boxes(v, where, "press 1060", (S[156], "yes"), (S[176] % too_large, "ok"))
                self.tap_field(v, 1057)
                v.cmd("type \b\bnew")
                self.boxes(v, where, "press 1060", (S[175] % too_large, "ok"))
                self.assertEqual(open(path, "rb").read(), many)
                self.assertFalse(v.control(1060)["checked"])
                # A damaged file is set aside (the screen says where), and the
                # record saved in a new one; replaced, it is removed.
                open(path, "wb").write(many[:150])
                self.boxes(v, where, "press 1060", (S[173] % "\\record.xml.bad", "ok"), (S[157], "ok"))
                self.boxes(v, where, "press 1060", (S[156], "yes"), (S[158], "ok"))
                # A damaged file that cannot be set aside (every name taken)
                # stays where it is.
                open(path, "wb").write(many[:100])
                for n in range(1, 10000):
                    open("%s.bad.%d" % (path, n), "wb").close()
                self.boxes(v, where, "press 1060", (S[174] % taken, "ok"))
                self.assertEqual(open(path, "rb").read(), many[:100])
                self.assertEqual(open(path + ".bad", "rb").read(), many[:150])
                v.cmd("press 1062")
                v.cmd("wait gone 129")
                self.exit_viewer(v)

                # No answer within 30 s (the clock runs a hundred times as fast).
                # A stored password that does not open (not this phone's):
                # Watch says so.
                v = self.viewer(phone={"screen": self.SCREEN, "language": lang}, registry={"password": "PV1:AAAA"},
                                KIV_TIME_SCALE=100)
                self.open_settings(v)
                self.fill(v, "127.0.0.1", silent.port, "admin", "pw")
                self.boxes(v, where, "press 1061", (S[171], "ok"))
                self.wait_test_end(v)
                v.cmd("press 1062")
                v.cmd("wait gone 129")
                self.boxes(v, where, "press 103", (S[177], "ok"))
                self.exit_viewer(v)


class ViewerBoxTextQvgaTest(BoxTexts, ViewerCase):
    SCREEN = "240x320"


class ViewerBoxTextVgaTest(BoxTexts, ViewerCase):
    SCREEN = "480x640"


class ViewerDisplayTest(ViewerCase):
    """The SDL front end on an X display, as scripts/viewer runs it: without
    a terminal, on the README's Xvfb screen, with a display that comes up
    late, and with none."""

    @staticmethod
    def readme_xvfb():
        """The options of the README's xvfb-run line."""
        text = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
        m = re.search(r"^\s*xvfb-run (.*?)scripts/viewer\s*$", text, re.M)
        return shlex.split(m.group(1))

    def test_the_readme_line_starts_it_without_a_terminal(self):
        options = self.readme_xvfb()
        screen = options[options.index("-s") + 1]
        w, h = map(int, re.search(r"-screen 0 (\d+)x(\d+)x\d+", screen).groups())
        self.assertGreaterEqual(min(w, h), 640)  # the 480 x 640 phone, upright and turned
        # Standard input is empty (no terminal): the window stays; commands
        # come through a FIFO as SDL events.
        v = self.viewer(frontend="sdl", launcher=["xvfb-run"] + options, fifo=True, sdl_driver=None)
        t = v.tree()
        self.assertEqual(t["screen"], [240, 320])
        self.exit_viewer(v)
        self.assertIn("dialog end 102 1", v.text())
        self.assertNotIn("sdl cannot start", v.text())

    def test_a_display_that_comes_up_late_is_waited_for(self):
        n = next(i for i in range(90, 200) if not os.path.exists("/tmp/.X11-unix/X%d" % i)
                 and not os.path.exists("/tmp/.X%d-lock" % i))
        # Made by hand: its dialog comes only once the display answers.
        viewer = Viewer(frontend="sdl", fifo=True, sdl_driver=None, DISPLAY=":%d" % n)
        self.addCleanup(viewer.cleanup)
        viewer.wait_note("sdl waiting: the X display \":%d\" does not answer" % n)
        x = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: (x.kill(), x.wait()))
        viewer.wait_note("dialog open 102")
        self.exit_viewer(viewer)

    def test_without_a_display_it_ends_with_status_1_and_the_reason(self):
        v = Viewer(frontend="sdl", fifo=True, sdl_driver=None, DISPLAY="")
        self.addCleanup(v.cleanup)
        self.assertEqual(v.wait_end(60), 1)
        self.assertIn("sdl cannot start: no X display (DISPLAY is not set)", v.text())
        self.assertNotIn("dialog open", v.text())


# ---------------------------------------------------------------- the real recorder


class RecorderViewerCase(ViewerSteps, MobileCase):
    """The viewer against the recorder (its mobile port; module 5 played)."""

    def wait_channel(self, v, channel, timeout=120):
        """Waits until the video window shows `channel`'s test card."""
        shot = v.path("v.png")
        video = None

        def showing():
            nonlocal video
            if video is None:
                r = v.control(107)["rect"]
                video = (r[0] + 4, r[1] + 4, r[2] - 4, r[3] - 30)
            v.cmd("shot " + shot)
            _, _, rows = read_png_rgb(shot)
            return tint_channel(rows, video) == channel

        wait_until("channel %d on the screen" % channel, showing, timeout=timeout, step=0.5)

    def set_up(self, test, **kw):
        """A viewer whose settings name this recorder, default channel `test`."""
        return self.viewer(registry={"server": "127.0.0.1", "port": self.mobile_port, "usernames": "admin",
                                     "password": ADMIN_PW, "channel_count": 8, "TEST": test}, **kw)


class ViewerRecorderTest(RecorderViewerCase):
    def test_set_up_watch_and_start_again(self):
        v = self.viewer()
        v.cmd("press 108")
        v.cmd("wait dialog 129")
        self.fill(v, "127.0.0.1", self.mobile_port, "admin", ADMIN_PW, count_index=2, channel_index=2)
        v.cmd("press 1061")
        v.cmd("wait gone 129 within 60000")
        reg = v.registry()
        self.assertEqual((reg["server"], reg["port"], reg["usernames"]), ("127.0.0.1", self.mobile_port, "admin"))
        self.assertTrue(reg["password"].startswith("PV1:"), reg)
        self.assertEqual((reg["channel_count"], reg["test"]), (8, 2))
        self.assertEqual((reg["server_list"], reg["port_list"], reg["user_list"]),
                         ("127.0.0.1;", "%d;" % self.mobile_port, "admin;"))
        lst = v.control(104)
        self.assertEqual(len(lst["items"]), 8)
        self.assertEqual(lst["selection"], 2)
        self.wait_channel(v, 2)  # the tested connection carries the picture
        self.exit_viewer(v)

        # A new run reads it all back and connects.
        again = self.viewer(root_dir=v.dir)
        lst = again.control(104)
        self.assertEqual((len(lst["items"]), lst["selection"]), (8, 2))
        again.cmd("press 108")
        again.cmd("wait dialog 129")
        t = again.tree()
        self.assertEqual([Viewer.find(t, i)["text"] for i in (1053, 1054, 1051, 1052, 1055, 1056)],
                         ["127.0.0.1", str(self.mobile_port), "admin", ADMIN_PW, "8", "3"])
        self.assertEqual(Viewer.find(t, 1053)["items"], ["127.0.0.1"])
        again.cmd("press 1062")
        again.cmd("wait gone 129")
        again.cmd("press 103")
        self.wait_channel(again, 2)
        self.exit_viewer(again)


class ViewerRecorderMoreTest(RecorderViewerCase):
    """More of the viewer against the recorder (a class of its own, so each
    has its own time limit under load)."""

    def test_switch_steer_and_snapshot(self):
        v = self.set_up(2)
        v.cmd("press 103")
        self.wait_channel(v, 2)
        v.cmd("choose 104 5")
        self.wait_channel(v, 5)
        self.m.take_all(to=5, tag=PTZ_CONTROL)
        v.cmd("down %d %d" % cell(0))
        go = self.m.take(to=5, tag=PTZ_CONTROL, op=START, timeout=15)
        self.assertEqual((go["channel"], go["body"]), (5, bytes([1, 2, 15, 0])))
        self.m.take_all(settle=0.2, to=5, tag=PTZ_CONTROL, op=STOP)
        v.cmd("up %d %d" % cell(0))
        stop = self.m.take(to=5, tag=PTZ_CONTROL, op=STOP, timeout=15)
        self.assertEqual(stop["channel"], 5)

        v.cmd("pen %d %d" % cell(10))
        v.cmd("wait text 105 " + STR["snapshot"])
        bmp = v.path("my documents/image-0.bmp")
        wait_until("the snapshot", lambda: os.path.exists(bmp) and os.path.getsize(bmp) > 0, timeout=30)
        out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                              "csv=p=0", bmp], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(out.stdout.startswith("bmp,"), out.stdout)
        self.exit_viewer(v)

    def test_wrong_password_shows_one_box_with_the_refusal(self):
        v = self.viewer()
        v.cmd("press 108")
        v.cmd("wait dialog 129")
        self.fill(v, "127.0.0.1", self.mobile_port, "admin", "wrong", count_index=1)
        v.cmd("press 1061")
        v.wait_note("box " + STR["refused"], timeout=60)
        # The test has ended (its button is enabled again) with no box of
        # its own over the refusal.
        self.wait_test_end(v)
        self.assertEqual(v.count("box "), 1)
        v.cmd("answer ok")
        v.cmd("wait gone 0 within 10000")
        self.assertEqual(v.count("box "), 1)
        self.assertEqual(v.registry()["channel_count"], 0)
        self.assertNotIn("password", v.registry())
        v.cmd("press 1062")
        v.cmd("wait gone 129")
        self.exit_viewer(v)

    def test_sdl_front_end_shows_video_and_ends_through_the_question(self):
        v = self.viewer(frontend="sdl", registry={"server": "127.0.0.1", "port": self.mobile_port,
                                                   "usernames": "admin", "password": ADMIN_PW,
                                                   "channel_count": 8, "TEST": 6})
        v.cmd("press 103")
        self.wait_channel(v, 6)
        # A tap on the picture turns it to full screen (with the next frame),
        # another tap back.
        r = v.control(107)["rect"]
        v.cmd("pen %d %d" % ((r[0] + r[2]) // 2, (r[1] + r[3]) // 2))
        wait_until("full screen", lambda: v.tree()["orientation"] == 1, timeout=60, step=0.3)
        self.assertEqual(v.control(107)["rect"], [0, 0, 320, 240])
        v.cmd("pen 160 120")
        wait_until("the normal picture", lambda: v.tree()["orientation"] == 0, timeout=60, step=0.3)
        self.assertEqual(v.control(107)["rect"], r)
        self.exit_viewer(v)


class ViewerQuitTest(RecorderViewerCase):
    """However the program is told to end while it shows a recorder's
    channel, it ends promptly with status 0: its connection and decoder
    threads stopped, nothing left allocated."""

    def end_while_watching(self, how, **kw):
        v = self.set_up(3, **kw)
        v.cmd("press 103")
        self.wait_channel(v, 3)
        if how == "quit":
            self.quit(v)
        elif how == "end of commands":
            v.commands.close()
        else:
            self.assertEqual(close_x_windows(kw["DISPLAY"]), 1)
        self.assert_ends(v, how)
        self.assertIn("dialog end 102", v.text())

    def test_quit_end_of_commands_and_window_close_end_it_while_it_watches(self):
        # LeakSanitizer on: its report would end the program with another
        # status. X's own library leaves a few bytes of its own unfreed at
        # the end.
        supp = os.path.join(self.root.dir, "lsan.supp")
        with open(supp, "w") as f:
            f.write("leak:libX11.so\n")
        for how, kw in (("quit", {}), ("end of commands", {}),
                        # The SDL window closed as a window manager closes it.
                        ("window close", dict(frontend="sdl", fifo=True, sdl_driver=None, DISPLAY=start_xvfb(self),
                                              LSAN_OPTIONS="suppressions=" + supp))):
            with self.subTest(how):
                self.end_while_watching(how, ASAN_OPTIONS="detect_leaks=1", **kw)


if __name__ == "__main__":
    unittest.main()
