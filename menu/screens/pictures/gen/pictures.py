"""The menu's pictures that the screens name but the board does not
supply, drawn in menu palette indices. Each entry is name -> a function
that returns a Canvas; a button set is four entries NAME.normal, .hover,
.pressed and .focused. A screen adds its own pictures here."""

from canvas import (BLACK, DARK_BLUE, DARK_GREY, DISK_BLACK, DISK_GREEN, DISK_RED, DISK_WHITE, DISK_YELLOW,
                    GREY, LIGHT_BLUE, LIGHT_GREY, MENU_BLUE, WHITE, YELLOW, Canvas)

PICTURES = {}


def picture(name):
    def add(fn):
        assert name not in PICTURES, name
        PICTURES[name] = fn
        return fn
    return add


STATES = ("normal", "hover", "pressed", "focused")
# Face, light edge, dark edge and frame of a button by state.
LOOKS = {
    "normal": (MENU_BLUE, LIGHT_BLUE, DARK_BLUE, None),
    "hover": (LIGHT_BLUE, WHITE, DARK_BLUE, None),
    "pressed": (DARK_BLUE, DARK_BLUE, LIGHT_BLUE, None),
    "focused": (MENU_BLUE, LIGHT_BLUE, DARK_BLUE, YELLOW),
}


# The screen driver's fixed system colours (0-11), for pictures that show
# before any menu palette is loaded (the main menu's); 11 is CLEAR.
SYS_BLUE, SYS_BLACK, SYS_WHITE, SYS_GREY, SYS_GREEN, SYS_RED = 0, 4, 5, 6, 7, 10
# The menu windows' background (stock brush 4). The pictures of image
# panels are drawn on it, not left undrawn: a panel paints nothing but its
# picture, so an undrawn pixel would show the video or an old window.
BACKGROUND = SYS_BLACK
SYS_LOOKS = {
    "normal": (SYS_BLUE, SYS_WHITE, SYS_BLACK, None),
    "hover": (SYS_GREY, SYS_WHITE, SYS_BLACK, None),
    "pressed": (SYS_BLACK, SYS_BLACK, SYS_WHITE, None),
    "focused": (SYS_BLUE, SYS_WHITE, SYS_BLACK, SYS_GREEN),
}


def button_set(name, w, h, mark=None, looks=LOOKS):
    """Four states of a button w x h; `mark(canvas, state)` draws its sign."""
    for state in STATES:
        def draw(state=state):
            face, light, dark, frame = looks[state]
            c = Canvas(w, h, face)
            c.bevel(0, 0, w, h, light, dark)
            if frame is not None:
                c.frame(1, 1, w - 2, h - 2, frame)
            if mark:
                mark(c, state)
            return c
        picture(f"{name}.{state}")(draw)


def arrow(direction):
    def mark(c, state):
        shift = 1 if state == "pressed" else 0
        c.triangle(c.w // 2 + shift, c.h // 2 + shift, min(c.w, c.h) // 2, direction, WHITE)
    return mark


def cross(c, state):
    shift = 1 if state == "pressed" else 0
    m = 5
    c.line(m + shift, m + shift, c.w - m - 2 + shift, c.h - m - 2 + shift, WHITE, 2)
    c.line(c.w - m - 2 + shift, m + shift, m + shift, c.h - m - 2 + shift, WHITE, 2)


def page(direction):
    def mark(c, state):
        shift = 1 if state == "pressed" else 0
        for k in (-3, 3):
            c.triangle(c.w // 2 + k + shift, c.h // 2 + shift, 8, direction, WHITE)
    return mark


button_set("button", 80, 22)
button_set("close", 21, 21, cross)
for d in ("up", "down", "left", "right"):
    button_set(f"arrow_{d}", 20, 20, arrow(d))
button_set("page_prev", 22, 22, page("left"))
button_set("page_next", 22, 22, page("right"))


# The icon buttons of the two hubs (configuration and system information),
# 72 x 60: a white sign of what each opens on the button face.
def hub_icon(sign):
    def mark(c, state):
        k = 1 if state == "pressed" else 0
        sign(c, 20 + k, 12 + k)
    return mark


def sign_system(c, x, y):  # a clock face
    c.frame(x + 6, y + 4, 20, 20, WHITE, 2)
    c.line(x + 16, y + 14, x + 16, y + 8, WHITE, 2)
    c.line(x + 16, y + 14, x + 21, y + 14, WHITE, 2)


def sign_encoding(c, x, y):  # a film strip
    c.frame(x, y + 6, 32, 18, WHITE, 2)
    for k in range(4):
        c.rect(x + 3 + 8 * k, y + 9, 4, 3, WHITE)
        c.rect(x + 3 + 8 * k, y + 18, 4, 3, WHITE)


def sign_recording(c, x, y):  # a record dot
    c.rect(x + 8, y + 6, 16, 16, WHITE)
    c.rect(x + 12, y + 10, 8, 8, YELLOW)


def sign_ptz(c, x, y):  # four arrows
    for d, (cx, cy) in (("up", (16, 4)), ("down", (16, 24)), ("left", (4, 14)), ("right", (28, 14))):
        c.triangle(x + cx, y + cy, 8, d, WHITE)


def sign_network(c, x, y):  # three linked boxes
    c.frame(x + 10, y, 12, 9, WHITE, 2)
    c.frame(x, y + 20, 12, 9, WHITE, 2)
    c.frame(x + 20, y + 20, 12, 9, WHITE, 2)
    c.line(x + 16, y + 9, x + 6, y + 20, WHITE)
    c.line(x + 16, y + 9, x + 26, y + 20, WHITE)


def sign_alarm(c, x, y):  # a bell
    c.triangle(x + 16, y + 10, 12, "up", WHITE)
    c.rect(x + 6, y + 16, 20, 6, WHITE)
    c.rect(x + 14, y + 23, 4, 4, WHITE)


def sign_detection(c, x, y):  # a moving figure in a frame
    c.frame(x, y + 2, 32, 26, WHITE, 1)
    c.rect(x + 13, y + 6, 6, 6, WHITE)
    c.line(x + 16, y + 12, x + 16, y + 20, WHITE, 2)
    c.line(x + 16, y + 20, x + 10, y + 26, WHITE, 2)
    c.line(x + 16, y + 20, x + 22, y + 26, WHITE, 2)


def sign_display(c, x, y):  # a monitor
    c.frame(x, y + 2, 32, 20, WHITE, 2)
    c.rect(x + 12, y + 23, 8, 3, WHITE)


def sign_return(c, x, y):  # an arrow back
    c.triangle(x + 6, y + 14, 12, "left", WHITE)
    c.rect(x + 10, y + 11, 20, 6, WHITE)


def sign_disk(c, x, y):
    c.frame(x, y + 6, 32, 18, WHITE, 2)
    c.rect(x + 22, y + 17, 5, 4, YELLOW)


def sign_log(c, x, y):  # lines of text
    c.frame(x + 4, y, 24, 28, WHITE, 2)
    for k in range(4):
        c.rect(x + 8, y + 6 + 5 * k, 16, 2, WHITE)


def sign_version(c, x, y):  # an i
    c.rect(x + 14, y + 2, 5, 5, WHITE)
    c.rect(x + 14, y + 10, 5, 17, WHITE)


def sign_users(c, x, y):  # two heads
    for dx in (4, 18):
        c.rect(x + dx + 2, y + 4, 7, 7, WHITE)
        c.rect(x + dx, y + 13, 11, 12, WHITE)


for name, sign in (("system", sign_system), ("encoding", sign_encoding), ("recording", sign_recording),
                   ("ptz", sign_ptz), ("network", sign_network), ("alarm", sign_alarm),
                   ("detection", sign_detection), ("display", sign_display), ("return", sign_return),
                   ("disk", sign_disk), ("log", sign_log), ("version", sign_version), ("users", sign_users)):
    button_set(f"hub_{name}", 72, 60, hub_icon(sign))


@picture("bar")
def bar():
    """The track of a slider or progress bar."""
    c = Canvas(200, 8, DARK_GREY)
    c.bevel(0, 0, 200, 8, BLACK, LIGHT_GREY)
    return c


@picture("bar_fill")
def bar_fill():
    c = Canvas(200, 8, LIGHT_BLUE)
    c.bevel(0, 0, 200, 8, WHITE, DARK_BLUE)
    return c


@picture("tip")
def tip():
    """The tip icon of the hub windows: an i in a circle, as large as its
    panel (24 x 24)."""
    c = Canvas(24, 24, BACKGROUND)
    for y in range(24):
        for x in range(24):
            if (x - 11.5) ** 2 + (y - 11.5) ** 2 <= 56:
                c.dot(x, y, LIGHT_BLUE)
    c.rect(11, 7, 2, 2, WHITE)
    c.rect(11, 10, 2, 7, WHITE)
    return c


def disk(name, light):
    """A disk in menu palette 1: its body and a state lamp."""
    @picture(name)
    def draw():
        c = Canvas(48, 32, BACKGROUND)
        c.rect(2, 6, 44, 22, DISK_WHITE)
        c.frame(2, 6, 44, 22, DISK_BLACK)
        c.rect(6, 20, 24, 3, DISK_BLACK)
        c.rect(36, 19, 6, 5, light)
        c.frame(36, 19, 6, 5, DISK_BLACK)
        return c


disk("disk_none", DISK_BLACK)
disk("disk_ok", DISK_GREEN)
disk("disk_error", DISK_RED)
disk("disk_busy", DISK_YELLOW)


# The main menu's nine buttons, 72 x 60, in the system colours (the main
# menu loads no menu palette): one sign each, in white and red, moved by a
# pixel while pressed.
def menu_sign(kind):
    def mark(c, state):
        s = 1 if state == "pressed" else 0
        x, y = 16 + s, 10 + s
        if kind == "playback":
            c.triangle(36 + s, 30 + s, 18, "right", SYS_WHITE)
        elif kind == "sysinfo":
            c.rect(x + 16, y + 4, 8, 6, SYS_WHITE)
            c.rect(x + 16, y + 14, 8, 24, SYS_WHITE)
        elif kind == "setup":
            for k in range(3):
                c.rect(x, y + 6 + 12 * k, 40, 3, SYS_WHITE)
                c.rect(x + 8 + 12 * k, y + 2 + 12 * k, 6, 11, SYS_RED)
        elif kind == "record":
            for yy in range(40):
                for xx in range(40):
                    if (xx - 19.5) ** 2 + (yy - 19.5) ** 2 <= 240:
                        c.dot(x + xx, y + yy, SYS_WHITE)
        elif kind == "disk":
            c.rect(x, y + 8, 40, 24, SYS_WHITE)
            c.rect(x + 4, y + 24, 20, 3, SYS_BLUE)
            c.rect(x + 30, y + 23, 5, 5, SYS_RED)
        elif kind == "alarm":
            c.triangle(36 + s, 28 + s, 20, "up", SYS_RED)
            c.rect(x + 18, y + 12, 4, 12, SYS_BLACK)
            c.rect(x + 18, y + 28, 4, 4, SYS_BLACK)
        elif kind == "advance":
            c.frame(x + 4, y + 4, 32, 32, SYS_WHITE, 3)
            c.rect(x + 14, y + 14, 12, 12, SYS_WHITE)
        elif kind == "backup":
            c.rect(x + 6, y, 28, 40, SYS_WHITE)
            c.triangle(36 + s, 34 + s, 12, "down", SYS_BLUE)
        elif kind == "exit":
            c.frame(x + 2, y + 2, 24, 36, SYS_WHITE, 3)
            c.triangle(48 + s, 30 + s, 14, "right", SYS_RED)
    return mark


for _kind in ("playback", "sysinfo", "setup", "record", "disk", "alarm", "advance", "backup", "exit"):
    button_set(f"mm_{_kind}", 72, 60, menu_sign(_kind), SYS_LOOKS)


# The PTZ strip's lens pairs: "more" (iris open, focus near, zoom tele) on
# the top row, "less" on the bottom one.
def lens_sign(more):
    def mark(c, state):
        s = 1 if state == "pressed" else 0
        c.rect(6 + s, 11 + s, 12, 2, WHITE)
        if more:
            c.rect(11 + s, 6 + s, 2, 12, WHITE)
    return mark


button_set("lens_more", 24, 24, lens_sign(True))
button_set("lens_less", 24, 24, lens_sign(False))


@picture("mm_image")
def mm_image():
    """The main menu's small picture beside its tip line: a camera, as large
    as its panel (24 x 24)."""
    c = Canvas(24, 24, BACKGROUND)
    c.rect(2, 7, 15, 11, SYS_GREY)
    c.frame(2, 7, 15, 11, SYS_WHITE)
    c.triangle(20, 12, 7, "left", SYS_GREY)
    c.rect(5, 10, 5, 4, SYS_BLUE)
    return c


# The advanced setup hub's own icon sets (users and return are the hubs'
# shared ones): exception, software upgrade, output, restore.
def sign_exception(c, x, y):  # a warning triangle with a mark
    c.triangle(x + 16, y + 4, 24, "up", WHITE)
    c.rect(x + 15, y + 12, 3, 9, DARK_BLUE)
    c.rect(x + 15, y + 23, 3, 3, DARK_BLUE)


def sign_upgrade(c, x, y):  # an arrow up onto a chip
    c.triangle(x + 16, y, 12, "up", WHITE)
    c.rect(x + 13, y + 8, 6, 10, WHITE)
    c.frame(x + 4, y + 20, 24, 8, WHITE, 2)


def sign_output(c, x, y):  # a monitor with a level bar
    c.frame(x, y + 2, 32, 20, WHITE, 2)
    c.rect(x + 5, y + 14, 16, 4, YELLOW)
    c.rect(x + 12, y + 23, 8, 3, WHITE)


def sign_restore(c, x, y):  # a turning arrow
    c.frame(x + 6, y + 6, 20, 20, WHITE, 2)
    c.rect(x + 4, y + 4, 8, 8, MENU_BLUE)
    c.triangle(x + 8, y + 8, 10, "left", WHITE)


for name, sign in (("exception", sign_exception), ("upgrade", sign_upgrade), ("output", sign_output),
                   ("restore", sign_restore)):
    button_set(f"hub_{name}", 72, 60, hub_icon(sign))


@picture("advance")
def advance():
    """The advanced setup hub's picture beside its tip line: a spanner."""
    c = Canvas(24, 24, BACKGROUND)
    c.line(5, 19, 15, 9, LIGHT_BLUE, 3)
    c.frame(13, 3, 9, 9, LIGHT_BLUE, 2)
    c.rect(17, 3, 3, 4, BACKGROUND)
    return c


# The motion region editor's close button: a cross, normal and under the pointer.
for _state in ("normal", "hover"):
    def _region_close(state=_state):
        face, light, dark, _ = LOOKS[state]
        c = Canvas(21, 21, face)
        c.bevel(0, 0, 21, 21, light, dark)
        cross(c, state)
        return c
    picture("region_close." + _state)(_region_close)

assert all(n.count(".") <= 1 for n in PICTURES)
assert GREY  # palette names kept for the screens that add pictures


# The playback window: the search dialog's page buttons (22 x 22) and the
# control bar's thirteen buttons (24 x 24), a white sign on the button face
# each, moved by a pixel while pressed.
button_set("search_prev", 22, 22, page("left"))
button_set("search_next", 22, 22, page("right"))


def speaker(c, x, y):
    c.rect(x + 2, y + 7, 4, 6, WHITE)
    c.triangle(x + 8, y + 10, 5, "left", WHITE)


def bar_sign(kind):
    def mark(c, state):
        s = 1 if state == "pressed" else 0
        x, y = 2 + s, 2 + s  # the sign's 20 x 20 box
        if kind == "play":
            c.triangle(x + 10, y + 10, 8, "right", WHITE)
        elif kind == "pause":
            c.rect(x + 5, y + 4, 4, 13, WHITE)
            c.rect(x + 12, y + 4, 4, 13, WHITE)
        elif kind == "stop":
            c.rect(x + 5, y + 5, 11, 11, WHITE)
        elif kind == "slow":
            c.triangle(x + 6, y + 10, 6, "left", WHITE)
            c.triangle(x + 13, y + 10, 6, "left", WHITE)
        elif kind == "normal":
            c.rect(x + 4, y + 4, 3, 13, WHITE)
            c.triangle(x + 12, y + 10, 7, "right", WHITE)
        elif kind == "fast":
            c.triangle(x + 7, y + 10, 6, "right", WHITE)
            c.triangle(x + 14, y + 10, 6, "right", WHITE)
        elif kind == "voice":
            speaker(c, x, y)
            c.line(x + 12, y + 6, x + 14, y + 8, WHITE)
            c.rect(x + 14, y + 8, 1, 5, WHITE)
            c.line(x + 14, y + 13, x + 12, y + 15, WHITE)
            c.rect(x + 17, y + 5, 1, 11, WHITE)
        elif kind == "mute":
            speaker(c, x, y)
            c.line(x + 12, y + 6, x + 18, y + 14, YELLOW, 2)
            c.line(x + 18, y + 6, x + 12, y + 14, YELLOW, 2)
        elif kind == "search":
            c.frame(x + 3, y + 3, 10, 10, WHITE, 2)
            c.line(x + 12, y + 12, x + 16, y + 16, WHITE, 2)
        elif kind == "full":
            c.frame(x + 3, y + 4, 15, 13, WHITE, 2)
        elif kind == "quad":
            c.frame(x + 3, y + 4, 15, 13, WHITE)
            c.rect(x + 10, y + 4, 1, 13, WHITE)
            c.rect(x + 3, y + 10, 15, 1, WHITE)
        elif kind == "hide":
            c.triangle(x + 10, y + 8, 6, "down", WHITE)
            c.rect(x + 4, y + 14, 13, 2, WHITE)
        elif kind == "exit":
            c.line(x + 4, y + 4, x + 15, y + 15, WHITE, 2)
            c.line(x + 15, y + 4, x + 4, y + 15, WHITE, 2)
    return mark


BAR_SIGNS = ("play", "pause", "stop", "slow", "normal", "fast", "voice", "mute", "search", "full", "quad", "hide",
             "exit")
for _kind in BAR_SIGNS:
    button_set(f"bar_{_kind}", 24, 24, bar_sign(_kind))
