"""What a person sees of the menu, checked on the pixels: the menu's own
framebuffer "/dev/fb1" (RGB565, no header; the colour key 0xF81F where the
video shows through) and the monitor's composed picture (`kiv_board
screenshot`).

- `read_fb(root)` reads one frame; `Frame.diff` compares two outside masked
  rectangles, `Frame.keyed` counts the colour-key pixels of a rectangle,
  `Frame.write_png` keeps a frame for whoever looks into a failure.
- `settled_fb(root, masks)` waits for a frame the menu has stopped drawing.
- `ScreenRestored` (a context manager) takes the settled frame before a
  window opens and checks, after the body closed it, that the frame outside
  the clock label (and any other mask) is again what it was.
- `assert_opaque(case, ui, rect)` checks that a window's rectangle shows
  nothing of the video that moves under it: no colour-key pixel in the
  framebuffer, and the same picture on the monitor while the cameras move.
- `assert_own_background(case, ui, window)` checks that a window shows its
  own background between its controls (one colour), not a window under it.

Rectangles are (x0, y0, x1, y1), screen coordinates, right and bottom
outside, as the window tree gives them."""

import struct
import time

from kivtest import read_png_rgb, wait_until, write_png

KEY = 0xF81F  # palette index 8 (248, 0, 248) in RGB565: the video shows there
CLOCK_ID = 1280  # the live view's clock label


def fb_size(root):
    """The screen's width and height, as the display state gives them (the
    framebuffer model takes its size from there)."""
    try:
        with open(root.path("/board/screen/display")) as f:
            for line in f:
                parts = line.split()
                if parts[:1] == ["screen"] and len(parts) >= 3:
                    return int(parts[1]), int(parts[2])
    except OSError:
        pass
    return 1024, 768


class Frame:
    """One read of "/dev/fb1": width, height and the RGB565 bytes."""

    def __init__(self, w, h, data):
        self.w, self.h, self.data = w, h, data

    def px(self, x, y):
        return struct.unpack_from("<H", self.data, 2 * (self.w * y + x))[0]

    def row(self, y, x0=0, x1=None):
        x1 = self.w if x1 is None else x1
        return self.data[2 * (self.w * y + x0):2 * (self.w * y + x1)]

    def keyed(self, rect, masks=()):
        """The colour-key pixels of rect (x0, y0, x1, y1) outside the masks."""
        x0, y0, x1, y1 = clip(rect, self.w, self.h)
        n = 0
        for y in range(y0, y1):
            row = self.row(y, x0, x1)
            for i in range(0, len(row), 2):
                if row[i] == 0x1F and row[i + 1] == 0xF8 and not masked(x0 + i // 2, y, masks):
                    n += 1
        return n

    def diff(self, other, masks=(), rect=None):
        """The pixels that differ from frame `other` (within rect when given)
        outside the masks: (count, bounding rectangle or None)."""
        if (self.w, self.h) != (other.w, other.h):
            return self.w * self.h, (0, 0, self.w, self.h)
        x0, y0, x1, y1 = clip(rect or (0, 0, self.w, self.h), self.w, self.h)
        n, box = 0, None
        for y in range(y0, y1):
            a, b = self.row(y, x0, x1), other.row(y, x0, x1)
            if a == b:
                continue
            for i in range(0, len(a), 2):
                if a[i:i + 2] != b[i:i + 2] and not masked(x0 + i // 2, y, masks):
                    x = x0 + i // 2
                    n += 1
                    box = (x, y, x + 1, y + 1) if box is None else (
                        min(box[0], x), min(box[1], y), max(box[2], x + 1), max(box[3], y + 1))
        return n, box

    def write_png(self, path):
        """The frame as a PNG (the colour key as it is, magenta)."""
        rows = []
        for y in range(self.h):
            row, rgb = self.row(y), bytearray()
            for i in range(0, len(row), 2):
                v = row[i] | row[i + 1] << 8
                rgb += bytes((((v >> 11) & 31) * 255 // 31, ((v >> 5) & 63) * 255 // 63, (v & 31) * 255 // 31))
            rows.append(rgb)
        write_png(path, self.w, self.h, rows)


def clip(rect, w, h):
    x0, y0, x1, y1 = rect
    return max(0, x0), max(0, y0), min(w, x1), min(h, y1)


def masked(x, y, masks):
    return any(m[0] <= x < m[2] and m[1] <= y < m[3] for m in masks)


def read_fb(root):
    """One frame of "/dev/fb1" (None while it is not the screen's size)."""
    w, h = fb_size(root)
    with open(root.path("/dev/fb1"), "rb") as f:
        data = f.read()
    return Frame(w, h, data) if len(data) == w * h * 2 else None


def settled_fb(root, masks=(), timeout=60, quiet=0.3):
    """A frame the menu has stopped drawing: two reads `quiet` seconds apart
    that agree outside the masks."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        f = read_fb(root)
        if f is not None and last is not None and f.diff(last, masks)[0] == 0:
            return f
        if time.monotonic() > deadline:
            raise AssertionError("the menu's framebuffer never settled")
        last = f
        time.sleep(quiet)


def clock_rect(ui, tree=None):
    """The clock label's rectangle, taken wide enough for any text the
    clock shows (its label sizes itself to the text)."""
    t = tree or ui.tree()
    c = ui.find(t, CLOCK_ID)
    if c is None:
        return None
    x0, y0, x1, y1 = c["rect"]
    return (x0, y0, max(x1, x0 + 240), y1)


def image_panels(window):
    """The rectangles of a window's picture panels (STATIC of the image
    kind): a picture may hold the colour key on purpose, so an opacity
    check leaves them out."""
    out, stack = [], list(window["children"])
    while stack:
        w = stack.pop()
        stack.extend(w["children"])
        if w["class"] == "STATIC" and int(w["style"], 16) & 0xF000 == 0x4000:
            out.append(tuple(w["rect"]))
    return out


def assert_own_background(case, ui, window, what=None, masks=()):
    """The window (a node of the window tree) shows its own background:
    in "/dev/fb1", its client area outside its visible children (and the
    masks) is one colour, not the colour key; what lay under it (another
    window's icons, the video) would break that."""
    what = what or window["class"]
    fb = settled_fb(ui.root, masks)
    kids = tuple(tuple(c["rect"]) for c in window["children"] if c["visible"])
    skip = tuple(masks) + kids
    x0, y0, x1, y1 = clip(window["client"], fb.w, fb.h)
    counts = {}
    for y in range(y0, y1):
        row = fb.row(y, x0, x1)
        for i in range(0, len(row), 2):
            if not masked(x0 + i // 2, y, skip):
                v = row[i] | row[i + 1] << 8
                counts[v] = counts.get(v, 0) + 1
    if not counts:
        return
    bg = max(counts, key=counts.get)
    others = sum(n for v, n in counts.items() if v != bg)
    if bg == KEY or others:
        fb.write_png(ui.root.path("/fb_background.png"))
        case.fail("%s %r: its background is 0x%04X with %d pixels of other colours outside its controls" %
                  (what, window["client"], bg, others))


def wait_fb_restored(case, root, before, masks=(), what="the window", timeout=30):
    """Until "/dev/fb1" equals frame `before` outside the masks; on failure
    both frames are written into the root and the difference is named."""
    got = [None]

    def same():
        f = read_fb(root)
        got[0] = f
        return f is not None and f.diff(before, masks)[0] == 0

    try:
        wait_until("the screen as it was before %s" % what, same, timeout=timeout, step=0.3)
    except AssertionError:
        after = got[0] or read_fb(root)
        n, box = after.diff(before, masks) if after else (-1, None)
        tag = "".join(c if c.isalnum() else "_" for c in what)[:40]
        before.write_png(root.path("/fb_before_%s.png" % tag))
        if after:
            after.write_png(root.path("/fb_after_%s.png" % tag))
        case.fail("after %s, %d pixels of /dev/fb1 differ from before it opened, within %r (frames kept in %s)" %
                  (what, n, box, root.dir))


class ScreenRestored:
    """with ScreenRestored(case, ui, "ADVANCE"): ... -- the framebuffer is
    settled and kept on entering (outside the clock label and `masks`);
    on leaving without an error it must come back to exactly that."""

    def __init__(self, case, ui, what, masks=(), timeout=30):
        self.case, self.ui, self.what, self.timeout = case, ui, what, timeout
        clock = clock_rect(ui)
        self.masks = tuple(masks) + ((clock,) if clock else ())
        self.before = None

    def __enter__(self):
        self.before = settled_fb(self.ui.root, self.masks)
        return self

    def __exit__(self, kind, value, tb):
        if kind is None:
            wait_fb_restored(self.case, self.ui.root, self.before, self.masks, self.what, self.timeout)
        return False


def screenshot_rows(ui, name="screencheck.png"):
    """The monitor's composed picture: (width, height, RGB rows)."""
    path = ui.root.path("/" + name)
    ui.board("screenshot", path)
    return read_png_rgb(path)


def _rect_rows(rows, rect, masks):
    x0, y0, x1, y1 = rect
    out = []
    for y in range(y0, y1):
        row = rows[y]
        out.append(bytes(b for x in range(x0, x1) if not masked(x, y, masks) for b in row[3 * x:3 * x + 3]))
    return out


def assert_opaque(case, ui, rect, what="the window", masks=(), moves=2, timeout=60):
    """The window's rectangle shows nothing of what lies under it while the
    cameras move: no colour-key pixel of "/dev/fb1" in it, and on the
    monitor the same pixels in it across `moves` changes of the video
    outside it (each waited for, so that the check means something)."""
    fb = settled_fb(ui.root, masks)
    n = fb.keyed(rect, masks)
    if n:
        fb.write_png(ui.root.path("/fb_seethrough.png"))
        case.fail("%s %r: %d pixels of /dev/fb1 are the colour key, the video shows through" % (what, rect, n))
    _, _, first = screenshot_rows(ui)
    inside = _rect_rows(first, rect, masks)
    x0, y0, x1, y1 = rect
    for k in range(moves):
        deadline = time.monotonic() + timeout
        while True:
            _, _, rows = screenshot_rows(ui)
            outside_moved = any(rows[y] != first[y] for y in range(len(rows)) if not y0 <= y < y1) or any(
                rows[y][:3 * x0] != first[y][:3 * x0] or rows[y][3 * x1:] != first[y][3 * x1:] for y in range(y0, y1))
            if outside_moved:
                break
            if time.monotonic() > deadline:
                raise AssertionError("the video never moved around %s" % what)
            time.sleep(0.3)
        now = _rect_rows(rows, rect, masks)
        if now != inside:
            bad = [y0 + i for i in range(len(now)) if now[i] != inside[i]]
            case.fail("%s %r changes with the video under it (rows %d-%d)" % (what, rect, bad[0], bad[-1]))
        first = rows
