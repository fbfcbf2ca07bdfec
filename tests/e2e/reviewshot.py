"""The pictures of the menu windows' review: a window's rectangle as the
monitor shows it (`kiv_board screenshot`), compared with a reference PNG
kept in the tree (tests/e2e/references/menu/LANGUAGE/NAME.png).

- The picture is the screenshot's pixels of the rectangle, except where
  "/dev/fb1" holds the colour key: there the video shows through the menu,
  and the picture holds magenta (255, 0, 255) in its place, so that what a
  see-through window shows does not depend on the moving video; and except
  in the masked rectangles (controls that show the time, values of the
  machine the test runs on), which hold a grey hatch and are not compared.
- A reference is made once and looked at by eye. KIV_REVIEW_UPDATE=1 makes
  the review write a new reference where it has none or where the picture
  differs, with the difference image beside the run's pictures (under the
  build folder's "review" folder); without it a difference fails the
  window, and the picture and the difference image are kept in the case's
  root.

PNGs are written by kivtest.write_png: with a palette when the picture has
at most 256 colours (the menu's are few), else as RGB; rows are never
filtered, so reading them back needs no outside library."""

import os
import struct
import time
import zlib

from kivtest import BUILD, read_png_rgb, write_png
from screencheck import KEY, masked, read_fb, settled_fb

REFERENCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "references", "menu")
UPDATE = os.environ.get("KIV_REVIEW_UPDATE") == "1"
MAGENTA = b"\xff\x00\xff"
# 51 is a green (and red) no RGB565 pixel widens to: the hatch of a mask is
# never a pixel of the menu.
HATCH = (b"\x33\x33\x33", b"\x77\x33\x77")


def read_png(path):
    """(width, height, RGB rows) of a PNG this module wrote (a palette or RGB,
    unfiltered rows); other PNGs through kivtest.read_png_rgb."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, palette, head = 8, b"", None, None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            head = struct.unpack(">IIBB", body[:10])
        elif kind == b"PLTE":
            palette = [body[i:i + 3] for i in range(0, len(body), 3)]
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    w, h, depth, ctype = head
    if depth != 8 or ctype not in (2, 3):
        return read_png_rgb(path)
    raw = zlib.decompress(idat)
    stride = w * (3 if ctype == 2 else 1)
    rows = []
    for y in range(h):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        if line[0] != 0:
            return read_png_rgb(path)
        rows.append(bytearray(line[1:]) if ctype == 2 else bytearray(b"".join(palette[i] for i in line[1:])))
    return w, h, rows


def capture(ui, rect, masks=(), name="review.png", tries=20):
    """The picture of screen rectangle `rect`: (rows of RGB bytes, the
    number of colour-key pixels outside the masks). The framebuffer is
    read settled before the screenshot and again after it, and must agree
    within the rectangle, so that the screenshot shows that frame."""
    x0, y0, x1, y1 = rect
    path = ui.root.path("/" + name)
    for _ in range(tries):
        before = settled_fb(ui.root, masks)
        ui.board("screenshot", path)
        after = read_fb(ui.root)
        if after is not None and after.diff(before, masks, rect)[0] == 0:
            break
    else:
        raise AssertionError("the menu kept drawing in %r" % (rect,))
    _, _, shot = read_png_rgb(path)
    rows, keyed = [], 0
    for y in range(y0, y1):
        src = shot[y]
        fb = after.row(y, x0, x1)
        row = bytearray(src[3 * x0:3 * x1])
        for i in range(x1 - x0):
            x = x0 + i
            if masked(x, y, masks):
                row[3 * i:3 * i + 3] = HATCH[((x + y) >> 2) & 1]
            elif fb[2 * i] | fb[2 * i + 1] << 8 == KEY:
                row[3 * i:3 * i + 3] = MAGENTA
                keyed += 1
        rows.append(row)
    return rows, keyed


def differences(rows, ref_rows):
    """The pixels that differ (masked hatch compares equal to anything)."""
    if len(rows) != len(ref_rows) or any(len(a) != len(b) for a, b in zip(rows, ref_rows)):
        return -1
    n = 0
    for a, b in zip(rows, ref_rows):
        if a == b:
            continue
        for i in range(0, len(a), 3):
            pa, pb = a[i:i + 3], b[i:i + 3]
            if pa != pb and pa not in HATCH and pb not in HATCH:
                n += 1
    return n


def difference_image(rows, ref_rows):
    """The reference dimmed, with the differing pixels in red (a size that
    differs: the new picture alone)."""
    if differences(rows, ref_rows) < 0:
        return rows
    out = []
    for a, b in zip(rows, ref_rows):
        row = bytearray()
        for i in range(0, len(a), 3):
            pa, pb = a[i:i + 3], b[i:i + 3]
            if pa != pb and pa not in HATCH and pb not in HATCH:
                row += b"\xff\x20\x20"
            else:
                row += bytes(c // 4 for c in pb)
        out.append(row)
    return out


def reference_path(lang, name):
    return os.path.join(REFERENCES, lang, name + ".png")


def compare(case, ui, lang, name, rect, masks=(), settle=5.0):
    """Fails `case` (as a sub-test of the window) unless the picture of
    `rect` equals the reference LANG/NAME, retried for `settle` seconds (a
    reply that fills the window may come late); with KIV_REVIEW_UPDATE=1
    writes a missing or differing reference instead. Returns the number of
    colour-key pixels of the picture."""
    ref = reference_path(lang, name)
    deadline = time.monotonic() + settle
    while True:
        rows, keyed = capture(ui, rect, masks, name="review_%s.png" % name)
        have = read_png(ref) if os.path.exists(ref) else None
        n = differences(rows, have[2]) if have else -1
        if n == 0 or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    if n == 0:
        return keyed
    w, h = rect[2] - rect[0], rect[3] - rect[1]
    if UPDATE:
        # The window may still have been filling: the picture taken again
        # must be the same before it becomes the reference.
        again, keyed = capture(ui, rect, masks, name="review_%s.png" % name)
        if differences(again, rows) != 0:
            case.fail("%s/%s: the window changed while it was taken" % (lang, name))
        write_png(ref, w, h, rows)
        if have:
            write_png(os.path.join(BUILD, "review", lang, name + ".diff.png"), w, h,
                      difference_image(rows, have[2]))
        print("reference written: %s (%s)" % (ref, "new" if not have else "%d pixels differed" % n))
        return keyed
    got = ui.root.path("/%s_%s.png" % (lang, name))
    write_png(got, w, h, rows)
    if have:
        write_png(ui.root.path("/%s_%s.diff.png" % (lang, name)), w, h, difference_image(rows, have[2]))
    case.fail("%s/%s: %s (the picture is %s)" % (
        lang, name, "no reference" if not have else "the size differs" if n < 0 else "%d pixels differ" % n, got))
