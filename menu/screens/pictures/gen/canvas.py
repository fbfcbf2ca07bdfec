"""An 8-bit canvas of menu palette indices and the engine's stored image
form: a 44-byte header of eleven u32 (little-endian: width, height, planes,
bits per pixel, pitch, bytes per pixel, compression, palette size,
transparent colour, palette, bits offset counted from the header's end),
then the rows top-down."""

import struct

HEADER_BYTES = 44

# Menu palette 0 (menu/core/lang/palettes.cpp).
MENU_BLUE, DARK_BLUE, BLACK, DARK_GREY, GREY, LIGHT_GREY, WHITE = 12, 13, 14, 15, 16, 17, 18
GREEN, RED, YELLOW, CYAN, MAGENTA, ORANGE, LIGHT_BLUE, DARK_GREEN, DARK_RED = range(19, 28)
# Menu palette 1 (the disk pictures).
DISK_BLACK, DISK_RED, DISK_GREEN, DISK_YELLOW, DISK_WHITE = 69, 70, 72, 73, 74
# The value a picture leaves undrawn (a system colour no picture draws with).
CLEAR = 11


def cube(r, g, b):
    """The 6 x 6 x 6 colour cube of menu palette 0 (components 0-5)."""
    return 28 + 36 * r + 6 * g + b


class Canvas:
    def __init__(self, width, height, fill=CLEAR):
        assert 0 < width <= 720 and 0 < height <= 576
        self.w, self.h = width, height
        self.px = bytearray([fill]) * (width * height)

    def dot(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y * self.w + x] = c

    def rect(self, x, y, w, h, c):
        for yy in range(y, y + h):
            for xx in range(x, x + w):
                self.dot(xx, yy, c)

    def frame(self, x, y, w, h, c, thick=1):
        for t in range(thick):
            self.rect(x + t, y + t, w - 2 * t, 1, c)
            self.rect(x + t, y + h - 1 - t, w - 2 * t, 1, c)
            self.rect(x + t, y + t, 1, h - 2 * t, c)
            self.rect(x + w - 1 - t, y + t, 1, h - 2 * t, c)

    def bevel(self, x, y, w, h, light, dark):
        """A raised edge: light above and left, dark below and right."""
        self.rect(x, y, w, 1, light)
        self.rect(x, y, 1, h, light)
        self.rect(x, y + h - 1, w, 1, dark)
        self.rect(x + w - 1, y, 1, h, dark)

    def triangle(self, cx, cy, size, direction, c):
        """A solid arrow head pointing up, down, left or right, centred."""
        for i in range(size):
            half = i
            for j in range(-half, half + 1):
                if direction == "up":
                    self.dot(cx + j, cy - size // 2 + i, c)
                elif direction == "down":
                    self.dot(cx + j, cy + size // 2 - i, c)
                elif direction == "left":
                    self.dot(cx - size // 2 + i, cy + j, c)
                else:
                    self.dot(cx + size // 2 - i, cy + j, c)

    def line(self, x0, y0, x1, y1, c, thick=1):
        n = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(n + 1):
            x = x0 + (x1 - x0) * i // n
            y = y0 + (y1 - y0) * i // n
            self.rect(x, y, thick, thick, c)

    def stored(self, transparent=True):
        """The picture in the engine's stored form."""
        head = struct.pack("<11I", self.w, self.h, 1, 8, self.w, 1, 0, 0,
                           CLEAR if transparent else 0xFFFFFFFF, 0, 0)
        assert len(head) == HEADER_BYTES
        return head + bytes(self.px)
