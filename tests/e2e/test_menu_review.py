"""The review of every menu window as a user meets it, beside the real
recorder: each window opened by board control's keys and mouse (the login
through its dialog), its rectangle on the monitor compared with a reference
picture kept in the tree (reviewshot.py; KIV_REVIEW_UPDATE=1 writes new
ones), and "/dev/fb1" outside the clock label the same after the window
closed as before it opened. A window that shows the video under it where it
should not fails twice over: its picture holds the colour key, which the
picture marks, and what it showed depends on what lay under it.

WINDOWS is the table: how each window is reached from the one it is
opened over, how it is closed, what it masks (controls that show the time
or a value of the machine), what the user does in it before it closes (the
keyboards type and close by the mouse), and the windows opened over it.
English reviews every window; one language of each script family reviews
the windows whose rectangles its tables change."""

import os
import socket
import sys
import threading
import unittest

from kivtest import SOURCE, RecorderCase, all_windows, find_control, focused, wait_until
from menucase import MenuScreen, start_live_menu, store_ports, type_login
from netclient import SET, free_port, pc_login
from reviewshot import compare
from screencheck import ScreenRestored, settled_fb, wait_fb_restored

sys.path.insert(0, os.path.join(SOURCE, "menu", "screens", "texts", "gen"))
import tables  # noqa: E402

# Board control's panel keys (code, value).
LEFT, UP, RIGHT, DOWN = (0xF8, 0x27), (0xF8, 0x02), (0xF8, 0x01), (0xF8, 0x03)
ENTER, EXIT, MENU = (0xF8, 0x19), (0xF8, 0x16), (0xF8, 0x3A)
ADMIN_PW = "480721"
PARK = (2, 2)  # the pointer while a window is taken: over no menu window
CELL0 = (170, 128)  # inside channel 1's cell: a right click there keeps it selected
ROW = 18  # a popup menu's row
LIST_ROW = 20  # a list's row


def rectangles_changed():
    """{language code: the window ids whose window or control rectangles its
    tables change from English's}."""
    folder = os.path.join(SOURCE, "menu", "screens", "texts")
    by = tables.load(sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".txt")))
    english = by[1]
    out = {}
    for code, t in by.items():
        ids = {w for w, r in t.windows.items() if r != english.windows.get(w)}
        ids |= {tables.schema.window_of(c) for c, r in t.controls.items() if r != english.controls.get(c)}
        out[code] = ids
    return out


# ---- what a user does (each step takes the case) ----

def key(k):
    def step(c):
        c.ui.key(*k)
    return step


def click(wid, button="left", dx=None, dy=None):
    """A click on control `wid` of the top window that has it (at dx, dy
    from its corner, else in its middle)."""
    def step(c):
        x0, y0, x1, y1 = c.control(wid)["rect"]
        c.ui.click(x0 + dx if dx is not None else (x0 + x1) // 2, y0 + dy if dy is not None else (y0 + y1) // 2,
                   button)
    return step


def click_window(cls, wid=None, dx=4, dy=4, button="right"):
    """A click on a window's own area near its corner."""
    def step(c):
        x0, y0, _, _ = c.ui.window(c.ui.tree(), cls, wid)["rect"]
        c.ui.click(x0 + dx, y0 + dy, button)
    return step


def popup_item(index):
    """Item `index` of the live view's right-click menu (opened in channel
    1's cell, which stays selected)."""
    def step(c):
        c.popup_item(index, CELL0)
    return step


def hover_item(index, menu=12):
    def step(c):
        pop = c.ui.window(c.ui.tree(), "POPMENU", menu)
        c.ui.move_to(pop["client"][0] + 40, pop["client"][1] + 1 + ROW * index + ROW // 2)
    return step


def popup_rows(menu, rows):
    """Rows 0 .. rows - 1 of POPMENU `menu` (the item whose submenu was open
    stays marked once it closed)."""
    def rects(t):
        x0, y0, x1, _ = next(w for w in all_windows(t) if w["class"] == "POPMENU" and w["id"] == menu)["client"]
        return [(x0, y0 + 1, x1, y0 + 1 + ROW * rows)]
    return rects


def logged_in(cls):
    """The login dialog, when the gate asks for it, answered by the panel:
    the administrator's password, CONFIRM."""
    def step(c):
        t = c.ui.wait_tree("the login dialog or " + cls, lambda t: any(
            (w := c.ui.window(t, k)) and w["visible"] for k in ("USERLOGIN", cls)) and t)
        if (w := c.ui.window(t, "USERLOGIN")) and w["visible"]:
            type_login(c.ui, ADMIN_PW)
    return step


def focus_button(wid):
    """The arrows of the panel until button `wid` of a hub or the main menu
    has the focus (left and right step one button)."""
    def step(c):
        for _ in range(12):
            t = c.ui.tree()
            now = focused(t)
            if now == [wid]:
                return
            c.ui.key(*(RIGHT if not now or now[0] < wid else LEFT))
            c.ui.wait_tree("the focus moved", lambda t, was=now: focused(t) != was)
        raise AssertionError("button %d never took the focus" % wid)
    return step


def kbd_closed(cls, field):
    """Until keyboard `cls` is hidden and its field `field` has the focus
    back. The mouse and the panel's keys reach the menu by ways of their
    own: a key meant for what a click leaves waits for the click to be
    taken, or it can come first."""
    def step(c):
        c.ui.wait_tree(cls + " closed", lambda t: not c.visible(t, cls) and focused(t) == [field])
    return step


def dropped(combo):
    """The list of COMBOBOX `combo` dropped by a click on its field."""
    def step(c):
        click(combo, dx=20)(c)
        c.ui.wait_tree("the list dropped", lambda t: c.visible(t, "LISTBOX", 101))
    return step


def keys_to(wid, k, times):
    """Key `k` pressed `times` times, each waiting for the focus to move; then
    control `wid` has the focus (as the keys counted from where it was)."""
    def step(c):
        for _ in range(times):
            was = focused(c.ui.tree())
            c.ui.key(*k)
            c.ui.wait_tree("the focus moved", lambda t: focused(t) != was)
        c.assertEqual(focused(c.ui.tree()), [wid])
    return step


def region_cursor(t):
    return t["recset"]["motiondct"]["region"]["cursor"]


def region_keys(*keys):
    """The region editor's cursor moved by the keys, each move waited for."""
    def step(c):
        for k in keys:
            was = region_cursor(c.ui.tree())
            c.ui.key(*k)
            c.ui.wait_tree("the region cursor moved", lambda t: region_cursor(t) != was)
    return step


def region_round(*keys):
    """The region editor's cursor moved by the keys and back where it was:
    "/dev/fb1" is again what it was, nothing left where its frame went."""
    def step(c):
        before = settled_fb(c.ui.root)
        start = region_cursor(c.ui.tree())
        region_keys(*keys)(c)
        c.assertEqual(region_cursor(c.ui.tree()), start)
        wait_fb_restored(c, c.ui.root, before, what="the region cursor's round")
    return step


def hover(wid):
    """The pointer over control `wid` (a button's tip follows it)."""
    def step(c):
        x0, y0, x1, y1 = c.control(wid)["rect"]
        c.ui.move_to((x0 + x1) // 2, (y0 + y1) // 2)
    return step


def picture(cls, name):
    """The window of class `cls` (the pointer resting) against reference
    `name`."""
    def step(c):
        c.ui.move_to(*PARK)
        t = c.ui.tree()
        window = c.ui.window(t, cls)
        with c.subTest(window=name):
            compare(c, c.ui, c.LANG, name, tuple(window["rect"]))
    return step


def select_row(list_id, row):
    """A click on row `row` of a list."""
    def step(c):
        x0, y0, _, _ = c.control(list_id)["client"]
        c.ui.click(x0 + 40, y0 + LIST_ROW * row + LIST_ROW // 2)
    return step


def typed_by_mouse(edit, one, backspace):
    """On the keyboard of EDIT `edit`: a click on key "1" types it (a
    number field's first key replaces its value), a click on the backspace
    key takes a character away again."""
    def step(c):
        before = c.control(edit)["text"]
        click(one)(c)
        typed = c.ui.wait_tree("the keyboard's 1 typed", lambda t: (s := c.text_of(t, edit)) != before and
                               s[-1:] in ("1", "*") and s)
        click(backspace)(c)
        c.ui.wait_tree("the backspace typed", lambda t: len(c.text_of(t, edit)) == len(typed) - 1)
    return step


def wait_box(c):
    """A message box (not a tip box) open."""
    return c.ui.wait_tree("a message box", lambda t: any(b["id"] == 1 for b in t["kit"]["boxes"]) and t)


def smtp_peer_hangs_up(c):
    c.smtp.hang_up()


# ---- the windows ----

class W:
    """A window of the review: `name` (its reference), `cls` and `wid` (how
    the window tree names it), `pre` (what brings its opener into the
    state it is opened from, before the screen is kept), `opens` and
    `closes` (the user's steps), `gone` (its class is hidden rather than
    destroyed), `masks` (control ids, or functions of the tree giving
    screen rectangles), `restore_masks` (controls of its opener that the
    user changed meanwhile), `acts` (what the user does in it once it is
    taken), `rect` (the rectangle taken, when not the window's), `kids`
    (windows opened over it), `after` (what is looked at once it closed),
    `langs` (the other languages that review it although their tables lay
    it out as English's: what it shows is drawn in their fonts)."""

    def __init__(self, name, cls, opens, closes, wid=None, pre=(), gone=False, masks=(), restore_masks=(), acts=(),
                 after=(), rect=None, table_id=None, kids=(), langs=()):
        self.name, self.cls, self.wid = name, cls, wid
        self.opens, self.closes, self.pre, self.acts, self.after = opens, closes, pre, acts, after
        self.hidden_when_closed = gone
        self.masks, self.restore_masks = masks, restore_masks
        self.rect, self.kids = rect, kids
        self.table_id = table_id
        self.langs = langs


def keyboard(name, cls, field, one, backspace, closes, restore_masks=()):
    """An on-screen keyboard opened by a click in its field, typing by the
    mouse and closed by the mouse."""
    return W(name, cls, [click(field)], closes, gone=True, acts=[typed_by_mouse(field, one, backspace)],
             restore_masks=restore_masks, table_id=-1)


def screen(name, cls, button, kids=(), masks=(), closes=(key(EXIT),), langs=()):
    """A screen of a hub or the main menu: its button focused by the arrows,
    Enter; EXIT closes it."""
    return W(name, cls, [key(ENTER)], list(closes), pre=[focus_button(button)], masks=masks, kids=kids, langs=langs)


def to_edge(wid):
    """A value label (it sizes itself to its text, which a reply fills in
    after the window shows) masked from its corner to its window's right
    edge."""
    def rects(t):
        x0, y0, _, y1 = find_control(t, wid)["rect"]
        right = next(w for w in t["windows"] if w["visible"] and find_control({"windows": [w]}, wid))["client"][2]
        return [(x0, y0, right, y1)]
    return rects


def c_free_column(t):
    """The free-space column of the disk list (it shrinks while recording)."""
    x0, y0, x1, y1 = find_control(t, 129)["client"]
    return (x0 + 248, y0, x1, y1)


def overlay_time(t):
    """The overlay editor's time text: where it draws it."""
    x, y = t["config"]["pictureset"]["shown"]
    return [(x, y, x + 24 * 8, y + 18)]


NORMALSET = W("normalset", "NORMALSET", [key(ENTER)], [key(EXIT)], pre=[focus_button(162)], masks=[183, 184], kids=[
    keyboard("numkbd", "NUMKBD", 195, 1025, 1035,
             [click_window("NUMKBD", dx=25, dy=3), kbd_closed("NUMKBD", 195), key(ENTER)], restore_masks=[195]),
    # SAVE by the mouse, the result box's CONFIRM by the mouse: SAVE
    # shows no hover once the pointer has left it.
    W("msgbox", "MSGBOX", [click(198)], [click(1)], table_id=1),
])

SYSSET = W("sysset", "SYSSET", [key(ENTER)], [key(EXIT)], pre=[focus_button(85)], kids=[
    NORMALSET,
    screen("pictureset", "PICTURESET", 163, kids=[
        W("osd_time", "OSDOVERLAY", [click(219)], [key(EXIT)], masks=[overlay_time]),
        W("osd_title", "OSDOVERLAY", [click(221)], [key(EXIT)]),
    ]),
    screen("recordset", "RECORDSET", 164),
    screen("uartset", "UARTSET", 165),
    screen("netset", "NETSET", 166, masks=[316, 322], langs=("hebrew",), kids=[
        W("macwnd", "MACWND", [click(309)], [key(EXIT)], masks=[339, 341, 343, 345, 347, 349]),
        W("smtpwnd", "SMTPWND", [click(312)], [key(EXIT)], kids=[
            W("tipbox", "MSGBOX", [click(352)], [smtp_peer_hangs_up, wait_box, key(EXIT)], wid=2, table_id=2),
        ]),
    ]),
    screen("alarmset", "ALARMSET", 167),
    screen("motiondct", "MOTIONDCT", 168, kids=[
        # The cursor round cell (0, 0) (along the top of row 0 and down
        # column 0, whose cells reach the screen's edge), then one cell right.
        W("regionset", "REGIONSET", [click(415)], [click(456)],
          acts=[region_round(RIGHT, DOWN, LEFT, UP), region_keys(RIGHT), picture("REGIONSET", "regionset_cursor")]),
    ]),
    screen("localdisp", "LOCALDISP", 169, kids=[
        W("chnamewnd", "CHNAMEWND", [click(458)], [key(EXIT)]),
    ]),
])

AVCSET = W("avcset", "AVCSET", [key(ENTER)], [key(EXIT)], pre=[focus_button(89)], kids=[
    # Chinese too: its glyphs fill their cells, the rows must hold them.
    screen("usermanage", "USERMANAGE", 580, langs=("chinese",), kids=[
        W("useraccount", "USERACCOUNT", [click(595)], [key(EXIT)]),
        W("changepsd", "CHANGEPSD", [click(598)], [key(EXIT)], pre=[select_row(594, 0)]),
        W("modaccount", "MODACCOUNT", [click(597)], [key(EXIT)], pre=[select_row(594, 2), key(RIGHT), key(LEFT)]),
    ]),
    screen("expctrl", "EXPCTRL", 581),
    screen("sysconfig", "SYSCONFIG", 582),
    screen("outputwnd", "OUTPUTWND", 583),
    screen("restorewnd", "RESTOREWND", 584),
])

def tip_line(t):
    """The main menu's tip line, to the menu's right edge (the label sizes
    itself to the tip it shows)."""
    x0, y0, _, y1 = find_control(t, 102)["rect"]
    return [(x0, y0, next(w for w in all_windows(t) if w["class"] == "MAINMENU")["client"][2], y1)]


# Opened by the keys after the pointer passed over EXIT: back in the main
# menu the tip line is SYSTEM INFO's again, the button that has the focus.
SYSINFO = W("sysinfownd", "SYSINFOWND", [key(ENTER)], [key(EXIT)], pre=[focus_button(84), hover(91)],
            restore_masks=[tip_line], after=[picture("MAINMENU", "mainmenu_back")], kids=[
    screen("diskinfo", "DISKINFO", 117, masks=[to_edge(133), lambda t: [c_free_column(t)]]),
    screen("loginfo", "LOGINFO", 118, masks=[138, 141]),
    screen("versionwnd", "VERSIONWND", 119),
    screen("connectwnd", "CONNECTWND", 120),
])


MAINMENU = W("mainmenu", "MAINMENU", [key(MENU), logged_in("MAINMENU")], [key(EXIT)], kids=[
    SYSINFO,
    SYSSET,
    screen("recordctrl", "RECORDCTRL", 86),
    screen("diskwnd", "DISKWND", 87, masks=[to_edge(643)]),
    screen("alarmctrl", "ALARMCTRL", 88),
    AVCSET,
    screen("bakupwnd", "BAKUPWND", 90, kids=[
        # The search closed, the focus is back on DETECT, drawn as it was:
        # right six times to BACKUP, as the README's backup recipe goes.
        W("baksearch", "BAKSEARCH", [click(717)], [key(EXIT)], gone=True, masks=[682],
          after=[keys_to(720, RIGHT, 6), picture("BAKUPWND", "bakupwnd_backup")], kids=[
            # SEARCH TYPE dropped, its focus row moved down twice; closed by
            # EXIT, the field keeps the focus that SEARCH had.
            W("baksearch_type", "LISTBOX", [dropped(690), key(DOWN), key(DOWN)], [key(EXIT)], wid=101, gone=True,
              restore_masks=[690, 700], table_id=-1, langs=("chinese",)),
        ]),
    ]),
    screen("exitsys", "EXITSYS", 91),
])

LIVE = [
    W("userlogin", "USERLOGIN", [key(MENU)], [key(EXIT)], kids=[
        keyboard("charkbd", "CHARKBD", 79, 1025, 1063,
                 [click(1027, button="right"), kbd_closed("CHARKBD", 79), key(ENTER)]),
    ]),
    W("alarminfo", "ALARMINFO", [popup_item(7)], [key(EXIT)], gone=True),
    W("popmenu", "POPMENU", [lambda c: c.ui.click(*CELL0, button="right")], [key(EXIT)], wid=12, gone=True, kids=[
        W("popmenu_full", "POPMENU", [hover_item(0)], [key(LEFT)], wid=13, gone=True,
          restore_masks=[popup_rows(12, 2)]),
        W("popmenu_quad", "POPMENU", [hover_item(1)], [key(LEFT)], wid=14, gone=True,
          restore_masks=[popup_rows(12, 2)]),
    ]),
    W("ptzctrl", "PTZCTRL", [popup_item(6), logged_in("PTZCTRL")], [click(43)], gone=True, kids=[
        keyboard("ptz_numkbd", "NUMKBD", 65, 1025, 1035, [click_window("NUMKBD", dx=25, dy=3)],
                 restore_masks=[65]),
    ]),
    W("adjustbar", "ADJUSTBAR", [popup_item(9), logged_in("ADJUSTBAR")], [click_window("ADJUSTBAR")]),
    W("avcplay", "AVCPLAY", [popup_item(5), logged_in("PLAYSEARCH"), lambda c: c.shown("PLAYSEARCH"), key(EXIT),
                             lambda c: c.ui.wait_tree("the search hidden", lambda t: not c.visible(t, "PLAYSEARCH"))],
      [key(EXIT)], kids=[
          W("playsearch", "PLAYSEARCH", [click(111)], [key(EXIT)], gone=True, masks=[7]),
          W("avcplay_popmenu", "POPMENU", [lambda c: c.ui.click(*CELL0, button="right")], [key(EXIT)], wid=18,
            gone=True),
      ]),
]


class ReviewCase(RecorderCase, MenuScreen):
    """A recorder with the menu program in LANG; review(nodes) walks the
    table, and ONLY (names) limits an English review to part of it."""

    LANG = "english"
    CODE = 1
    ONLY = None
    ENV = {}

    def setUp(self):
        super().setUp()
        self.pc_port = free_port()
        store_ports(self, self.pc_port)
        if self.CODE != 1:
            from test_menu_lang import MenuLangCase
            MenuLangCase.prepare(self, self.CODE)
        self.before_start()
        self.rec, self.ui = start_live_menu(self, **self.ENV)
        self.changed = rectangles_changed()[self.CODE] if self.CODE != 1 else None

    def before_start(self):
        pass

    # ---- the tree ----

    def visible(self, t, cls, wid=None):
        return any(w["class"] == cls and (wid is None or w["id"] == wid) and w["visible"] for w in all_windows(t))

    def window_of(self, t, node):
        found = [w for w in all_windows(t) if w["class"] == node.cls and (node.wid is None or w["id"] == node.wid)
                 and w["visible"]]
        return found[-1] if found else None

    def control(self, wid, t=None):
        """Control `wid` of the topmost visible window that has it."""
        t = t or self.ui.tree()
        for top in reversed(t["windows"]):
            if not top["visible"]:
                continue
            for w in all_windows({"windows": [top]}):
                if w["id"] == wid and w is not top and w["visible"]:
                    return w
        raise AssertionError("no visible control %d" % wid)

    def text_of(self, t, wid):
        return self.control(wid, t)["text"]

    def masks_of(self, t, window, masks):
        """The screen rectangles of `masks`: control ids of `window` (of any
        visible window when None), or functions of the tree."""
        out = []
        for m in masks:
            if callable(m):
                out.extend(tuple(r) for r in m(t))
            elif window is not None:
                out.extend(tuple(w["rect"]) for w in all_windows({"windows": [window]})
                           if w["id"] == m and w is not window)
            else:
                out.append(tuple(self.control(m, t)["rect"]))
        return out

    # ---- the walk ----

    def wanted(self, node):
        """Whether this review takes the window's picture."""
        if self.changed is None:
            return self.ONLY is None or node.name in self.ONLY
        if self.LANG in node.langs:
            return True
        return node.table_id is not None and node.table_id in self.changed or node.table_id is None and \
            self.table_id(node) in self.changed

    def table_id(self, node):
        return node.wid if node.wid is not None else TABLE_IDS.get(node.cls, -1)

    def walks(self, node):
        """Whether the review opens the window: for its picture, or on the
        way to one over it."""
        return self.wanted(node) or any(self.walks(k) for k in node.kids)

    def review(self, nodes, masks=()):
        for node in nodes:
            if self.walks(node):
                self.walk(node, tuple(masks))

    def walk(self, node, above):
        for step in node.pre:
            step(self)
        # The pointer where it rests while the screen is kept and compared:
        # what it hovers (a button, the live view's PTZ arrows) stays alike.
        self.ui.move_to(*PARK)
        restore = above + tuple(self.masks_of(self.ui.tree(), None, node.restore_masks))
        with ScreenRestored(self, self.ui, node.name, masks=restore):
            for step in node.opens:
                step(self)
            t = self.ui.wait_tree(node.name, lambda t: self.window_of(t, node) and t, timeout=60)
            window = self.window_of(t, node)
            own = tuple(self.masks_of(t, window, node.masks))
            if self.wanted(node):
                self.ui.move_to(*PARK)
                t = self.ui.tree()
                window = self.window_of(t, node)
                rect = tuple(node.rect(t) if node.rect else window["rect"])
                with self.subTest(window=node.name):
                    # What the windows under it mask lies under an opaque
                    # window: its picture masks only its own.
                    keyed = compare(self, self.ui, self.LANG, node.name, rect,
                                    own + (above if node.cls in SEE_THROUGH else ()))
                    if node.cls not in SEE_THROUGH:
                        self.assertEqual(keyed, 0, "%s shows the video under it" % node.name)
            for step in node.acts:
                step(self)
            self.review(node.kids, above + own)
            for step in node.closes:
                step(self)
            if node.hidden_when_closed:
                self.ui.wait_tree(node.name + " hidden", lambda t: not self.window_of(t, node))
            else:
                self.ui.wait_tree(node.name + " closed", lambda t: not any(
                    w["class"] == node.cls and (node.wid is None or w["id"] == node.wid) for w in all_windows(t)))
            self.ui.move_to(*PARK)
        if self.changed is None:
            for step in node.after:
                step(self)


# The windows whose video is theirs to show: the overlay editor over one
# channel, the playback window's cells, the region editor's grid.
SEE_THROUGH = {"OSDOVERLAY", "AVCPLAY", "REGIONSET"}
# The tables' window id of each class (popups and boxes give theirs).
TABLE_IDS = {w[1]: w[0] for w in tables.schema.WINDOWS if w[1] not in ("POPMENU", "MSGBOX")}
TABLE_IDS["OSDOVERLAY"] = 35


class SilentSmtp:
    """A mail server that takes the connection and never answers: the
    e-mail test waits, its tip showing, until the server hangs up."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.peers = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                s, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.peers.append(s)

    def hang_up(self):
        wait_until("the e-mail test's connection", lambda: self.peers, timeout=30)
        self.hang_up_all()

    def close(self):
        self.sock.close()
        self.hang_up_all()

    def hang_up_all(self):
        with self.lock:
            for s in self.peers:
                s.close()
            self.peers = []


class LiveReviewTest(ReviewCase):
    """The windows of the live view: the login and its keyboard, the alarm
    window, the popup menus, the PTZ strip and its keypad, the colour
    sliders, the playback window with its search and popup."""

    def test_review(self):
        self.review(LIVE)


class MenuReviewTest(ReviewCase):
    """The main menu and every window it opens but the configuration hub's."""

    ONLY = {"mainmenu", "exitsys", "sysinfownd", "diskinfo", "loginfo", "versionwnd", "connectwnd", "recordctrl",
            "diskwnd", "alarmctrl", "avcset", "usermanage", "useraccount", "changepsd", "modaccount", "expctrl",
            "sysconfig", "outputwnd", "restorewnd", "bakupwnd", "baksearch", "baksearch_type"}

    def test_review(self):
        self.review([MAINMENU])


class SetupReviewTest(ReviewCase):
    """The configuration hub and its screens, with the keypad, the result
    box and the e-mail test's tip box."""

    ONLY = {"sysset", "normalset", "numkbd", "msgbox", "pictureset", "osd_time", "osd_title", "recordset", "uartset",
            "netset", "macwnd", "smtpwnd", "tipbox", "alarmset", "motiondct", "regionset", "localdisp", "chnamewnd"}

    def before_start(self):
        self.smtp = SilentSmtp()
        self.addCleanup(self.smtp.close)
        self.ENV = dict(KIV_SMTP_PORT=self.smtp.port, KIV_SMTP_TIMEOUT_MS=120000)

    def test_review(self):
        # The e-mail setup as an installer left it (the test mail needs a
        # server and a receiver), stored by a PC client.
        pc, _ = pc_login(self.pc_port)
        self.addCleanup(pc.close)

        def text(s):
            return s.encode().ljust(64, b"\0")
        body = bytes([0, 0, 0, 0]) + text("127.0.0.1") + text("dvr@example.org") + text("alarm") + text("s3cret") + \
            text("guard@example.org")
        self.assertEqual(pc.ask(0x10031, SET, body.ljust(580, b"\0"))["ret"], 0)
        pc.close()
        self.review([MAINMENU])


class LangReviewCase(ReviewCase):
    def test_review(self):
        self.review(LIVE + [MAINMENU])


# One language of each script, as CTest names their classes
# (ChineseReviewTest, ...): its windows are those its tables lay out apart
# from English's.
for _code, _lang in ((0, "chinese"), (5, "russian"), (4, "thai"), (14, "persian"), (7, "french"), (6, "japanese"),
                     (13, "korean"), (10, "hebrew")):
    _name = _lang.capitalize() + "ReviewTest"
    globals()[_name] = type(_name, (LangReviewCase,), {"LANG": _lang, "CODE": _code})


if __name__ == "__main__":
    unittest.main()
