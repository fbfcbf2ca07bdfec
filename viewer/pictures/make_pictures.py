#!/usr/bin/env python3
"""Draws the viewer's pictures and writes them as GIF files beside this
script: the banner "top.gif" (240 x 54, with the exit mark in its upper
right corner), the tool strips "ptz.gif" (220 x 20) and "ptz_big.gif"
(440 x 40): ten PTZ symbols and a camera, one square cell each, in the
order of the strip's buttons. Run it again after changing a drawing; the
GIF files are kept in the repository."""

import math
import os
import struct

# Palette (index: RGB).
PALETTE = [
    (0xD0, 0xDE, 0xE6),  # 0 strip face (the dialog's bottom colour)
    (0x20, 0x30, 0x50),  # 1 dark ink
    (0xFF, 0xFF, 0xFF),  # 2 white
    (0xC8, 0x20, 0x20),  # 3 red
    (0x10, 0x3C, 0x78),  # 4 banner blue
    (0x28, 0x64, 0xB4),  # 5 lighter blue
    (0x90, 0xA4, 0xB8),  # 6 cell border grey
    (0xF0, 0xC0, 0x30),  # 7 amber
]


class Canvas:
    def __init__(self, w, h, fill=0):
        self.w, self.h = w, h
        self.px = [[fill] * w for _ in range(h)]

    def put(self, x, y, c):
        x, y = int(round(x)), int(round(y))
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y][x] = c

    def rect(self, x0, y0, x1, y1, c):
        for y in range(int(y0), int(y1)):
            for x in range(int(x0), int(x1)):
                self.put(x, y, c)

    def frame(self, x0, y0, x1, y1, c):
        for x in range(int(x0), int(x1)):
            self.put(x, y0, c)
            self.put(x, y1 - 1, c)
        for y in range(int(y0), int(y1)):
            self.put(x0, y, c)
            self.put(x1 - 1, y, c)

    def polygon(self, pts, c):
        """Fills a convex or simple polygon (even-odd rule on pixel centres)."""
        ys = [p[1] for p in pts]
        for y in range(int(min(ys)), int(math.ceil(max(ys))) + 1):
            yc = y + 0.5
            xs = []
            for i in range(len(pts)):
                (x0, y0), (x1, y1) = pts[i], pts[(i + 1) % len(pts)]
                if (y0 <= yc < y1) or (y1 <= yc < y0):
                    xs.append(x0 + (yc - y0) * (x1 - x0) / (y1 - y0))
            xs.sort()
            for a, b in zip(xs[::2], xs[1::2]):
                for x in range(int(math.ceil(a - 0.5)), int(math.floor(b - 0.5)) + 1):
                    self.put(x, y, c)

    def disc(self, cx, cy, r, c, inner=None):
        for y in range(int(cy - r - 1), int(cy + r + 2)):
            for x in range(int(cx - r - 1), int(cx + r + 2)):
                d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
                if d <= r and (inner is None or d >= inner):
                    self.put(x, y, c)

    def line(self, x0, y0, x1, y1, c, width=1.0):
        n = int(max(abs(x1 - x0), abs(y1 - y0)) * 2) + 1
        for i in range(n + 1):
            t = i / n
            self.disc(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, width / 2, c)

    def blit(self, other, ox, oy):
        for y in range(other.h):
            for x in range(other.w):
                self.put(ox + x, oy + y, other.px[y][x])


FONT = {  # 5 x 7
    "p": ["     ", "     ", "#### ", "#   #", "#### ", "#    ", "#    "],
    "o": ["     ", "     ", " ### ", "#   #", "#   #", "#   #", " ### "],
    "c": ["     ", "     ", " ####", "#    ", "#    ", "#    ", " ####"],
    "k": ["#    ", "#    ", "#  # ", "# #  ", "##   ", "# #  ", "#  # "],
    "e": ["     ", "     ", " ### ", "#   #", "#####", "#    ", " ### "],
    "t": [" #   ", " #   ", "#### ", " #   ", " #   ", " #   ", "  ## "],
    "v": ["     ", "     ", "#   #", "#   #", "#   #", " # # ", "  #  "],
    "i": ["  #  ", "     ", " ##  ", "  #  ", "  #  ", "  #  ", " ### "],
    "w": ["     ", "     ", "#   #", "#   #", "# # #", "# # #", " # # "],
    "N": ["#   #", "##  #", "# # #", "#  ##", "#   #", "#   #", "#   #"],
    "F": ["#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "],
}


def text(cv, x, y, s, c, scale=1):
    for ch in s:
        if ch == " ":
            x += 4 * scale
            continue
        for row, bits in enumerate(FONT[ch]):
            for col, b in enumerate(bits):
                if b == "#":
                    cv.rect(x + col * scale, y + row * scale, x + (col + 1) * scale, y + (row + 1) * scale, c)
        x += 6 * scale
    return x


# ---- tool strip cells, drawn on a unit cell of size s ----

def arrow(cv, s, direction):
    m = s / 2
    a, b = s * 0.22, s * 0.78
    pts = {"left": [(a, m), (b, a), (b, b)], "right": [(b, m), (a, a), (a, b)],
           "up": [(m, a), (a, b), (b, b)], "down": [(m, b), (a, a), (b, a)]}[direction]
    cv.polygon(pts, 1)


def magnifier(cv, s, plus):
    cx, cy, r = s * 0.42, s * 0.42, s * 0.27
    w = max(1.0, s / 14)
    cv.disc(cx, cy, r, 1, r - w)
    cv.line(cx + r * 0.7, cy + r * 0.7, s * 0.85, s * 0.85, 1, w * 1.6)
    cv.line(cx - r * 0.55, cy, cx + r * 0.55, cy, 1, w)
    if plus:
        cv.line(cx, cy - r * 0.55, cx, cy + r * 0.55, 1, w)


def iris(cv, s, open_):
    cx, cy, r = s / 2, s / 2, s * 0.36
    cv.disc(cx, cy, r, 1)
    cv.disc(cx, cy, r * (0.62 if open_ else 0.2), 2)


def focus(cv, s, near):
    w = max(1.0, s / 14)
    # Corner brackets of a viewfinder, and N or F in the middle.
    a, b, k = s * 0.15, s * 0.85, s * 0.2
    for (x, y, dx, dy) in ((a, a, 1, 1), (b, a, -1, 1), (a, b, 1, -1), (b, b, -1, -1)):
        cv.line(x, y, x + dx * k, y, 1, w)
        cv.line(x, y, x, y + dy * k, 1, w)
    sc = max(1, int(s // 20))
    text(cv, s / 2 - 2.5 * sc, s / 2 - 3.5 * sc, "N" if near else "F", 1, sc)


def camera(cv, s):
    cv.rect(s * 0.12, s * 0.32, s * 0.88, s * 0.78, 1)
    cv.rect(s * 0.32, s * 0.22, s * 0.55, s * 0.33, 1)
    cv.disc(s * 0.5, s * 0.55, s * 0.17, 2)
    cv.disc(s * 0.5, s * 0.55, s * 0.1, 5)
    cv.rect(s * 0.72, s * 0.38, s * 0.8, s * 0.44, 7)


CELLS = [lambda c, s: arrow(c, s, "left"), lambda c, s: arrow(c, s, "right"),
         lambda c, s: arrow(c, s, "up"), lambda c, s: arrow(c, s, "down"),
         lambda c, s: magnifier(c, s, True), lambda c, s: magnifier(c, s, False),
         lambda c, s: iris(c, s, True), lambda c, s: iris(c, s, False),
         lambda c, s: focus(c, s, True), lambda c, s: focus(c, s, False),
         camera]


def strip(size):
    cv = Canvas(size * 11, size, 0)
    for i, draw in enumerate(CELLS):
        cell = Canvas(size, size, 0)
        draw(cell, size)
        cell.frame(0, 0, size, size, 6)
        cv.blit(cell, i * size, 0)
    return cv


def banner():
    w, h = 240, 54
    cv = Canvas(w, h, 4)
    for y in range(h):  # a lighter band at the bottom
        if y >= h - 6:
            cv.rect(0, y, w, y + 1, 5)
    # A small camera and the program's name.
    cv.rect(8, 6, 30, 22, 2)
    cv.polygon([(30, 10), (38, 6), (38, 22), (30, 18)], 2)
    cv.disc(15, 14, 4, 4)
    text(cv, 46, 5, "kiv pocketview", 2, 2)
    # The exit mark inside the exit corner (x 210-238, y 2-27).
    cv.disc(224, 14, 11, 3)
    cv.line(219, 9, 229, 19, 2, 2.2)
    cv.line(229, 9, 219, 19, 2, 2.2)
    return cv


def lzw_gif(cv):
    """GIF89a, one image, 8-bit codes; a clear code every 250 pixels keeps
    every code 9 bits wide."""
    pal = PALETTE + [(0, 0, 0)] * (256 - len(PALETTE))
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", cv.w, cv.h, 0xF7, 0, 0)
    for r, g, b in pal:
        out += bytes((r, g, b))
    out += b"\x2C" + struct.pack("<HHHHB", 0, 0, cv.w, cv.h, 0)
    out += b"\x08"
    codes = []
    pixels = [p for row in cv.px for p in row]
    for i, p in enumerate(pixels):
        if i % 250 == 0:
            codes.append(256)
        codes.append(p)
    codes.append(257)
    bits, nbits, data = 0, 0, bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += 9
        while nbits >= 8:
            data.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        data.append(bits & 0xFF)
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out += bytes((len(chunk),)) + chunk
    out += b"\x00\x3B"
    return bytes(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, cv in (("top.gif", banner()), ("ptz.gif", strip(20)), ("ptz_big.gif", strip(40))):
        with open(os.path.join(here, name), "wb") as f:
            f.write(lzw_gif(cv))


if __name__ == "__main__":
    main()
