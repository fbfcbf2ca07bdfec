"""The layouts of the menu's sixteen font files, shared by the generator and
the checker, and the walk of each face over a text (which glyph of which
file every byte draws), as the menu program's font classes walk it.

- "asc16": codes 0-127, 16 bytes a glyph (one byte a row, top first, the
  most significant bit leftmost). The Latin faces join it with their page
  file (codes 128-255, same cells).
- 16 x 16 files: 32 bytes a glyph, two bytes a row (left 8 pixels first).
- FT files: a 16-byte header (u16 0x5446 "FT", u16 set id at 4; we keep the
  entry count at 6, which nobody reads), then 8-byte entries {u8 width,
  u8 height, u16 bitmap bytes, u32 bitmap offset from the file start}, then
  the bitmaps (height rows of ceil(width / 8) bytes). An entry of width 0
  stands for no glyph.
"""

import struct

ASC16 = "asc16"
CELL_FILES = {  # 8 x 16 files: glyph count
    ASC16: 128,
    "latin/lt16": 128,
    "turkish/tr16": 128,
    "polish/pl16": 128,
    "latvian/lv16": 128,
}
GRID_FILES = {  # 16 x 16 files: glyph count
    "chinese/hzk16": 94 * 94,
    "korean/kr16": 94 * 94,
    "chinese/big5": (0xF9 - 0xA1 + 1) * 157,
    "japanese/jp16": 47 * 189,
}
FT_MAGIC = 0x5446
FT_FILES = {  # FT files: (set id, entry count)
    "russian/rus16": (866, 0xFF - 0xA1 + 1),
    "thai/thai16": (874, 179),
    "hebrew/hebr16": (28598, 0xFF - 0xE0 + 1),
    "persian/psi16": (9363, 0xFF - 0x81 + 1),
    "persian/psm16": (9363, 0xFF - 0x81 + 1),
    "persian/pse16": (9363, 0xFF - 0x81 + 1),
    "persian/psb16": (9363, 0xFF - 0x81 + 1),
}
ALL_FILES = list(CELL_FILES) + list(GRID_FILES) + list(FT_FILES)
assert len(ALL_FILES) == 16
LATIN_PAGE = {"LATINFONT": "latin/lt16", "TRFONT": "turkish/tr16", "PLFONT": "polish/pl16",
              "LVFONT": "latvian/lv16"}
PERSIAN_FORMS = {"isolated": "persian/psi16", "medial": "persian/psm16", "final": "persian/pse16",
                 "initial": "persian/psb16"}

# ---- Thai ---------------------------------------------------------------------------------

THAI_TALL = (0xBB, 0xBD, 0xBF)
THAI_UPPER_VOWELS = (0xD1, 0xD4, 0xD5, 0xD6, 0xD7)
THAI_TONES = range(0xE8, 0xEE)
THAI_MARKS = [0xD1] + list(range(0xD4, 0xDB)) + list(range(0xE7, 0xEF))


def thai_std(c):
    return c - 0xA1


def thai_pair(v, t):
    """The entry of a vowel v with a tone t above it, P(v, t)."""
    return 6 * v + t - 1395


def thai_alt(c):
    """The entry of the alternate consonant A(c)."""
    return c - 28


def thai_can_combine(prev, cur):
    if cur is None:
        return False
    if 0xA1 <= prev <= 0xCE:
        return cur == 0xD1 or 0xD4 <= cur <= 0xDA or 0xE7 <= cur <= 0xEE
    if prev in (0xD4, 0xD8):
        return 0xE8 <= cur <= 0xED
    if prev in (0xD1, 0xD6, 0xD9):
        return 0xE8 <= cur <= 0xEB
    if prev in (0xD5, 0xD7):
        return 0xE7 <= cur <= 0xEB
    return False


# ---- FT files -----------------------------------------------------------------------------


class FontError(Exception):
    pass


def ft_bytes(set_id, glyphs):
    """An FT file: `glyphs` a list of (width, rows) or None, rows 16 ints
    whose bit (width - 1 - x) is column x."""
    head = struct.pack("<HHHH8x", FT_MAGIC, 1, set_id, len(glyphs))
    table = bytearray()
    bitmaps = bytearray()
    base = 16 + 8 * len(glyphs)
    for g in glyphs:
        if g is None:
            table += struct.pack("<BBHI", 0, 16, 0, base + len(bitmaps))
            continue
        width, rows = g
        bpr = (width + 7) // 8
        bits = bytearray()
        for r in rows:
            bits += (r << (bpr * 8 - width)).to_bytes(bpr, "big")
        table += struct.pack("<BBHI", width, len(rows), len(bits), base + len(bitmaps))
        bitmaps += bits
    return head + bytes(table) + bytes(bitmaps)


def ft_read(data, name, want_set, count):
    """The entries of an FT file as (width, height, nbytes, offset), checked:
    magic, set id, the entry table and every bitmap within the file, glyphs
    at most 16 wide and 16 high. FontError otherwise."""
    if len(data) < 16:
        raise FontError(f"{name}: {len(data)} bytes, shorter than the FT header")
    magic, _, set_id = struct.unpack_from("<HHH", data, 0)
    if magic != FT_MAGIC:
        raise FontError(f"{name}: magic 0x{magic:04X}, not 0x{FT_MAGIC:04X}")
    if set_id != want_set:
        raise FontError(f"{name}: set id {set_id}, not {want_set}")
    if 16 + 8 * count > len(data):
        raise FontError(f"{name}: {count} entries do not fit in {len(data)} bytes")
    entries = []
    for n in range(count):
        w, h, nbytes, off = struct.unpack_from("<BBHI", data, 16 + 8 * n)
        if w == 0:
            entries.append((0, h, 0, off))
            continue
        if w > 16:
            raise FontError(f"{name}: entry {n} is {w} pixels wide (at most 16)")
        if h != 16:
            raise FontError(f"{name}: entry {n} is {h} rows high (16 expected)")
        size = h * ((w + 7) // 8)
        if nbytes != size:
            raise FontError(f"{name}: entry {n} gives {nbytes} bitmap bytes for {w} x {h} ({size})")
        if off < 16 + 8 * count or off + size > len(data):
            raise FontError(f"{name}: entry {n}'s bitmap at {off} (+{size}) lies outside the file")
        entries.append((w, h, nbytes, off))
    return entries


# ---- What a face draws ----------------------------------------------------------------------


def _cjk_index(face, hi, lo):
    """The 16 x 16 glyph of a pair, or None when the pair's second byte does
    not make a pair (the first byte then draws alone)."""
    if face in ("HZKFONT", "KRFONT"):
        if lo is None or lo < 0xA1:
            return None
        return (hi - 0xA1) * 94 + (lo - 0xA1)
    if face == "BIG5FONT":
        if lo is None:
            return None
        if 0x41 <= lo <= 0x7E:
            k = lo - 0x40
        elif lo >= 0xA1:
            k = lo - 0x62
        else:
            k = 0
        return (hi - 0xA1) * 157 + k
    if face == "JPSFONT":
        if lo is None:
            return None
        if hi <= 0x9F:
            row = hi - 0x81
        elif hi <= 0xDF:
            row = 0
        else:
            row = hi - 0xE0 + 31
        return row * 189 + (lo - 0x40)
    raise ValueError(face)


CJK_FILE = {"HZKFONT": "chinese/hzk16", "KRFONT": "korean/kr16", "BIG5FONT": "chinese/big5",
            "JPSFONT": "japanese/jp16"}


def _cjk_lead(face, b):
    if face == "JPSFONT":
        return b > 0x80
    return b >= 0xA1


def glyphs_of(face, text):
    """(file, entry, start, end) for every glyph that drawing `text` (bytes)
    in `face` takes, in the stored order, with the bytes it stands for
    (text[start:end]); a byte that draws nothing gives (None, byte, i, i + 1)."""
    out = []
    n = len(text)
    i = 0
    if face in CJK_FILE:
        while i < n:
            b = text[i]
            lo = text[i + 1] if i + 1 < n else None
            idx = _cjk_index(face, b, lo) if _cjk_lead(face, b) else None
            if idx is not None:
                out.append((CJK_FILE[face], idx, i, i + 2))
                i += 2
            else:
                out.append((ASC16 if b < 0x80 else None, b, i, i + 1))
                i += 1
        return out
    if face in LATIN_PAGE:
        return [(ASC16, b, i, i + 1) if b < 0x80 else (LATIN_PAGE[face], b - 0x80, i, i + 1)
                for i, b in enumerate(text)]
    if face in ("RUSFONT", "HEBRFONT"):
        name, first = ("russian/rus16", 0xA1) if face == "RUSFONT" else ("hebrew/hebr16", 0xE0)
        return [(ASC16, b, i, i + 1) if b < 0x80 else (None, b, i, i + 1) if b < first
                else (name, b - first, i, i + 1) for i, b in enumerate(text)]
    if face == "THAIFONT":
        f = "thai/thai16"
        while i < n:
            h = text[i]
            if h <= 0xA0:
                out.append((ASC16 if h < 0x80 else None, h, i, i + 1))
                i += 1
                continue
            nx = text[i + 1] if i + 1 < n else None
            fb = text[i + 2] if i + 2 < n else None
            if not thai_can_combine(h, nx):
                cell, used = [thai_std(h)], 1
            elif h in THAI_UPPER_VOWELS and nx in THAI_TONES:
                cell, used = [thai_pair(h, nx)], 2
            elif thai_can_combine(nx, fb) and nx in THAI_UPPER_VOWELS and fb in THAI_TONES:
                cell, used = [thai_alt(h), thai_pair(nx, fb)], 3
            elif thai_can_combine(nx, fb):
                cell, used = [thai_std(h), thai_std(nx), thai_std(fb)], 3
            else:
                cell, used = [thai_std(h), thai_std(nx)], 2
            out += [(f, e, i, i + used) for e in cell]
            i += used
        return out
    if face == "PSFONT":
        for i, c in enumerate(text):
            if c <= 0x80:
                out.append((ASC16 if c < 0x80 else None, c, i, i + 1))
                continue
            form = persian_form(text[i - 1] if i > 0 else None, text[i + 1] if i + 1 < n else None)
            out.append((PERSIAN_FORMS[form], c - 0x81, i, i + 1) if form else (None, c, i, i + 1))
        return out
    raise ValueError(face)


def persian_form(p, q):
    """The form of a letter between p (before it) and q (after it) in the
    stored text; None when it is not drawn."""
    if p is not None and q is not None and (p == 0x80 or q == 0x80):
        return None
    p_letter = p is not None and p > 0x80
    q_letter = q is not None and q > 0x80
    if p is None:
        return "initial" if q_letter else "isolated"
    if q is None:
        return "final" if p_letter else "isolated"
    if p_letter and q_letter:
        return "medial"
    if p_letter:
        return "final"
    if q_letter:
        return "initial"
    return "isolated"


def text_width(face, text, ft_entries):
    """The width in pixels that `face` measures `text` (bytes) at, as the
    menu's font classes measure it; `ft_entries(name)` gives the entry table
    (width, height, bytes, offset) of an FT file."""
    n = len(text)
    if face in CJK_FILE or face in LATIN_PAGE:
        return 8 * n  # the fixed-width classes: 8 a byte, 16 a pair

    def ft_width(name, entry):
        entries = ft_entries(name)
        return entries[entry][0] if 0 <= entry < len(entries) else 0

    w = 0
    if face in ("RUSFONT", "HEBRFONT"):
        name, first = ("russian/rus16", 0xA1) if face == "RUSFONT" else ("hebrew/hebr16", 0xE0)
        for b in text:
            w += 8 if b < 0x80 else 0 if b < first else ft_width(name, b - first)
        return w
    if face == "THAIFONT":
        i = 0
        while i < n:
            c = text[i]
            if c < 0x80:
                w += 8
            elif c >= 0xA1:
                w += ft_width("thai/thai16", thai_std(c))
                while i + 1 < n and thai_can_combine(text[i], text[i + 1]):
                    i += 1
            i += 1
        return w
    if face == "PSFONT":
        for i, c in enumerate(text):
            if c < 0x80:
                w += 8
            elif c > 0x80:
                form = persian_form(text[i - 1] if i > 0 else None, text[i + 1] if i + 1 < n else None)
                w += ft_width(PERSIAN_FORMS[form], c - 0x81) if form else 0
        return w
    raise ValueError(face)
