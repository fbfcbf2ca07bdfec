"""What the menu screens' end-to-end cases share: the recorder's ports set
before it starts, the menu's test socket once the main window shows, the
administrator logged in, a stored VGA resolution taken at the next start,
and the ways a case waits for windows and clicks controls on the menu."""

import os
import subprocess

from kivtest import Menu, board, prog, wait_menu_layer, wait_until
from netclient import GET, SET, free_port, pc_login


def store_ports(case, pc_port, timeout=30, text=True):
    """The recorder's PC port `pc_port` (and a free one beside it) stored in
    the case's root before the recorder starts."""
    r = subprocess.run([prog("kiv_cfg"), "ports", str(pc_port), str(free_port())], env=case.root.env(),
                       capture_output=True, text=text, timeout=timeout)
    case.assertEqual(r.returncode, 0, r.stderr)


def cfg_section(root, section):
    """Section `section` of the settings stored in `root`, as kiv_cfg
    shows it: {field: value text}."""
    r = subprocess.run([prog("kiv_cfg"), "get", section], env=root.env(), capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return dict(line.split(" ", 1) for line in r.stdout.splitlines() if " " in line)


def open_menu(case, rec, count=1):
    """The menu's test socket (closed when the case ends) once the recorder
    `rec` has started its menu program `count` times, the monitor shows
    the menu's layer and the main window shows."""
    wait_menu_layer(rec, case.root, count)
    ui = Menu(case.root)
    case.addCleanup(ui.close)
    ui.wait_tree("the main window shown", lambda t: ui.window(t, "KIVWIN")["visible"] and t["live"]["osd_dc"])
    return ui


# Board control's panel keys (code, value) the login uses.
MENU_KEY, EXIT_KEY = (0xF8, 0x3A), (0xF8, 0x16)
UP_KEY, DOWN_KEY, ENTER_KEY, PLUS_KEY = (0xF8, 0x02), (0xF8, 0x03), (0xF8, 0x19), (0xF8, 0x18)


def focus_on(ui, wid):
    """Until control `wid` (or a child of it, a list's text) has the focus."""
    ui.wait_tree("focus on %d" % wid, lambda t: (c := ui.find(t, wid)) and
                 (c["focus"] or any(k["focus"] for k in c["children"])))


def _password_and_confirm(ui, password):
    """With the login dialog's password field focused: the password typed
    by the panel, Enter to CONFIRM and Enter on it."""
    for c in password:
        ui.key(0x00, ord(c))
    ui.wait_tree("the password typed", lambda t: len(ui.find(t, 79)["text"]) == len(password))
    ui.key(*ENTER_KEY)
    focus_on(ui, 81)
    ui.key(*ENTER_KEY)


def type_login(ui, password):
    """In the open login dialog, as a user does: the password typed by the
    panel into its field (up from CONFIRM), Enter home and Enter on CONFIRM."""
    ui.wait_tree("the login dialog", lambda t: (w := ui.window(t, "USERLOGIN")) and w["visible"] and
                 ui.find(t, 81)["focus"])
    ui.key(*UP_KEY)
    focus_on(ui, 79)
    _password_and_confirm(ui, password)


def key_login(ui, password="480721"):
    """The first user of the login dialog's list (the administrator) logged
    in through the dialog the panel's MENU key opens on the live view; the
    main menu it then opens is closed again by the exit key."""
    ui.key(*MENU_KEY)
    type_login(ui, password)
    ui.wait_tree("the main menu", lambda t: (w := ui.window(t, "MAINMENU")) and w["visible"])
    ui.key(*EXIT_KEY)
    ui.wait_tree("the main menu closed", lambda t: ui.window(t, "MAINMENU") is None)


def dialog_login(ui, password="480721"):
    """The user's way in from the live view: MENU on the panel, then the
    password typed into the login dialog as type_login does."""
    ui.key(*MENU_KEY)
    type_login(ui, password)


def wait_ready_led(root, timeout=120):
    """Until the front panel's READY LED is lit: the recorder lights it once
    every module runs, and its scheduler, alarm and PTZ modules take
    requests only from then on (a screen opened before it waits for its
    loads in vain)."""
    wait_until("the READY LED", lambda: "ready=1" in board(root, "leds")[1].split(), timeout)


def start_live_menu(case, **env):
    """The recorder with the build's menu program (its test socket on)
    started in the case's root; (the recorder, the menu's socket) once the
    main window shows with the recorder's pushes and the rights taken."""
    rec = case.start(KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, **env)
    launcher = case.procs[1]
    wait_menu_layer(rec, case.root)
    launcher.wait_for("started %s" % os.path.realpath(prog("menu")))
    ui = Menu(case.root)
    case.addCleanup(ui.close)
    ui.wait_tree("the main window shown and the pushes",
                 lambda t: ui.window(t, "KIVWIN")["visible"] and t["link"]["tags"].get("0x3000b") == 8 and
                 t["live"]["osd_dc"] and t["link"]["tags"].get("0x10018"))
    wait_ready_led(case.root)
    return rec, ui


def login_by_keys(ui, password, user=0, expect=None):
    """The open login dialog answered with the panel's keys, as a user does
    it: the `user`-th name of its list chosen (the plus key steps down the
    list), the password typed, Enter to CONFIRM and Enter. Returns the tree
    once `expect(tree)` holds (default: the dialog closed)."""
    t = ui.wait_tree("the login dialog and its users", lambda t: t["entry"]["login"]["hwnd"] and
                     t["entry"]["login"]["users"] and t)
    name = t["entry"]["login"]["names"][user]
    answers = t["link"]["tags"].get("0x20003", 0)
    focus_on(ui, 81)
    ui.key(*UP_KEY)
    focus_on(ui, 79)
    ui.key(*UP_KEY)
    focus_on(ui, 77)
    for _ in range(user):
        ui.key(*PLUS_KEY)
    ui.wait_tree("%s chosen" % name, lambda t: ui.find({"windows": [ui.find(t, 77)]}, 100)["text"] == name)
    ui.key(*DOWN_KEY)
    focus_on(ui, 79)
    _password_and_confirm(ui, password)
    if expect is None:
        def expect(t):
            return not t["entry"]["login"]["hwnd"] and t
    return ui.wait_tree("the login of %s answered" % name,
                        lambda t: t["link"]["tags"].get("0x20003", 0) > answers and expect(t))


def wait_rights(ui, word, bits):
    """Until the logged-in user holds `bits` of rights word `word`."""
    ui.wait_tree("the administrator's rights", lambda t: t["live"]["cur_rights"][word] & bits == bits)


def admin_menu(case, rec, word, bits, count=1):
    """open_menu, then the administrator logged in on the menu's link with
    `bits` of rights word `word`."""
    ui = open_menu(case, rec, count)
    ui.login()
    wait_rights(ui, word, bits)
    return ui


def store_800_and_stop(case, pc_port, proc, ui):
    """A PC client on `pc_port` stores VGA resolution 0 (800 x 600), taken at
    the next start; then the menu's socket closed and the recorder `proc`
    stopped, until its root is free to start again."""
    pc, _ = pc_login(pc_port)
    case.addCleanup(pc.close)
    out = bytearray(pc.ask(0x10013, GET)["body"])
    out[12] = 0
    case.assertEqual(pc.ask(0x10013, SET, bytes(out))["ret"], 0)
    pc.close()
    ui.close()
    proc.stop()
    wait_until("the root is free", lambda: subprocess.run(
        [prog("kiv_cfg"), "show"], env=case.root.env(), capture_output=True).returncode == 0)


class MenuScreen:
    """Waits and clicks on the menu's screen, for a case with `self.ui`."""

    def shown(self, cls, what=None):
        return self.ui.wait_tree(what or cls, lambda t: (w := self.ui.window(t, cls)) and w["visible"] and t)

    def gone(self, cls):
        return self.ui.wait_tree(cls + " gone", lambda t: self.ui.window(t, cls) is None and t)

    def click_control(self, t, wid):
        """A click in the middle of control `wid` as tree `t` places it."""
        x0, y0, x1, y1 = self.ui.find(t, wid)["rect"]
        self.ui.click((x0 + x1) // 2, (y0 + y1) // 2)

    def focused(self, wid):
        return self.ui.wait_tree("focus on %d" % wid, lambda t: (c := self.ui.find(t, wid)) and c["focus"] and t)

    def popup_item(self, index, at=(500, 100)):
        """Item `index` of the live view's right-click popup (opened at
        `at`), chosen by the mouse; its rows are the font's 16 + 2 high, the
        first at client y 1."""
        self.ui.click(*at, button="right")
        pop = self.ui.wait_tree("the live view's popup", lambda t: (w := self.ui.window(t, "POPMENU", 12)) and
                                w["visible"] and w)
        self.ui.click(pop["client"][0] + 40, pop["client"][1] + 1 + 18 * index + 9)

    def box_text(self, t):
        """The newest message box's text, None when no box is open."""
        boxes = t["kit"]["boxes"]
        return boxes[-1]["text"] if boxes else None
