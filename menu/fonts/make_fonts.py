"""Makes the menu program's glyph files from GNU Unifont (Debian's unifont
package) at build time.

    make_fonts.py UNIFONT_HEX OUT_DIR

Writes OUT_DIR/asc16: the 8 x 16 character file, codes 0-127, 16 bytes a
glyph (one byte a row from the top, the most significant bit the leftmost
pixel). Control codes (0-31, 127) are blank.

The glyph files of the other scripts are added here as their font classes
come."""

import os
import sys


def read_hex(path):
    """Unifont's glyphs by code point: 32 hex digits for 8 x 16, 64 for 16 x 16."""
    glyphs = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            code, _, bits = line.strip().partition(":")
            if code and len(bits) in (32, 64):
                glyphs[int(code, 16)] = bytes.fromhex(bits)
    return glyphs


def cell8(glyphs, cp):
    """The 16 bytes of an 8 x 16 glyph; blank for a control code or a
    character Unifont draws 16 wide."""
    if cp < 0x20 or cp == 0x7F:
        return bytes(16)
    g = glyphs.get(cp)
    return g if g is not None and len(g) == 16 else bytes(16)


def asc16(glyphs):
    return b"".join(cell8(glyphs, c) for c in range(128))


def write(path, data):
    tmp = path + ".new"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    glyphs = read_hex(sys.argv[1])
    if ord("A") not in glyphs:
        print("make_fonts: %s holds no Latin glyphs" % sys.argv[1], file=sys.stderr)
        return 1
    os.makedirs(sys.argv[2], exist_ok=True)
    write(os.path.join(sys.argv[2], "asc16"), asc16(glyphs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
