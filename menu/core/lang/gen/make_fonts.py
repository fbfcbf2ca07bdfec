"""Generates the menu's sixteen font files from Debian's unifont package
(unifont.hex; unifont_jp.hex for Japanese) with Python's code pages.

Usage: make_fonts.py UNIFONT_DIR OUT_DIR

Every glyph is unifont's own 16-row bitmap, placed as each file's layout
wants it (fontfiles.py). Our own additions:
- a narrow glyph in a 16 x 16 cell is centred;
- Thai: the tall consonants (0xBB, 0xBD, 0xBF) are 10 pixels wide, the
  letter on the right 8 columns, so that an upper mark aligned to the left
  clears the ascender; a tone mark alone (std) sits two rows lower, where
  an upper vowel would be, and above an upper vowel (P(v, t), the vowel's
  width) at unifont's height; the alternate consonants A(c) are the
  consonants themselves;
- Persian: the four forms come from the Arabic presentation forms; a
  letter without one of them takes its isolated form (initial) or its
  final form (medial), so that non-joining letters never join forward.
"""

import os
import sys
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fontfiles as ff  # noqa: E402
import languages  # noqa: F401,E402  (registers the Latin page)


def read_hex(path):
    glyphs = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line or ":" not in line:
                continue
            cp, bits = line.split(":", 1)
            cp = int(cp, 16)
            if cp > 0xFFFF or len(bits) not in (32, 64):
                continue
            width = len(bits) // 4
            step = width // 4
            glyphs[cp] = (width, [int(bits[r * step:(r + 1) * step], 16) for r in range(16)])
    return glyphs


def char_of(data, codec):
    try:
        s = bytes(data).decode(codec)
    except UnicodeDecodeError:
        return None
    if len(s) != 1 or unicodedata.category(s) in ("Cc", "Cn"):
        return None
    return s


def cell8(glyph):
    """16 bytes of an 8 x 16 cell; blank without a glyph or for a wide one."""
    if glyph is None or glyph[0] != 8:
        return bytes(16)
    return bytes(glyph[1])


def cell16(glyph):
    """32 bytes of a 16 x 16 cell; a narrow glyph is centred."""
    if glyph is None:
        return bytes(32)
    width, rows = glyph
    out = bytearray()
    for r in rows:
        v = r if width == 16 else r << 4
        out += v.to_bytes(2, "big")
    return bytes(out)


def make_asc16(uni):
    return b"".join(cell8(uni.get(c)) if 0x20 <= c < 0x7F else bytes(16) for c in range(128))


def make_page(uni, codec):
    out = bytearray()
    for code in range(0x80, 0x100):
        ch = char_of([code], codec)
        out += cell8(uni.get(ord(ch))) if ch else bytes(16)
    return bytes(out)


def make_grid(uni, codec, count, pair_of):
    """A 16 x 16 file: glyph n is the character whose bytes pair_of(n) gives."""
    out = bytearray()
    for n in range(count):
        ch = char_of(pair_of(n), codec)
        out += cell16(uni.get(ord(ch))) if ch else bytes(32)
    return bytes(out)


def gb_pair(n):  # GB2312 and EUC-KR: 94 x 94 from 0xA1 0xA1
    return [0xA1 + n // 94, 0xA1 + n % 94]


def big5_pair(n):
    hi, k = 0xA1 + n // 157, n % 157
    lo = 0x40 + k if k <= 0x3E else 0x62 + k
    return [hi, lo]


def jp_pair(n):  # rows 0-30: lead bytes 0x81-0x9F, rows 31-46: 0xE0-0xEF
    row, k = divmod(n, 189)
    hi = 0x81 + row if row <= 30 else 0xE0 + row - 31
    return [hi, 0x40 + k]


def glyph_for(uni, code, codec):
    ch = char_of([code], codec)
    return uni.get(ord(ch)) if ch else None


def make_rus(uni):
    return ff.ft_bytes(866, [glyph_for(uni, c, "iso8859_5") for c in range(0xA1, 0x100)])


def make_hebr(uni):
    glyphs = []
    for c in range(0xE0, 0x100):
        ch = char_of([c], "iso8859_8")
        glyphs.append(uni.get(ord(ch)) if ch and unicodedata.category(ch) != "Cf" else None)
    return ff.ft_bytes(28598, glyphs)


def make_thai(uni):
    std = {}
    for c in range(0xA1, 0x100):
        g = glyph_for(uni, c, "tis_620")
        if g is None or g[0] != 8:
            continue
        rows = list(g[1])
        if c in ff.THAI_TALL:
            g = (10, rows)  # the letter in the right 8 of 10 columns
        elif 0xE8 <= c <= 0xED:
            g = (8, [0, 0] + rows[:14])  # alone: where an upper vowel would be
        std[c] = g
    entries = [None] * 179
    for c, g in std.items():
        entries[ff.thai_std(c)] = g
    for v in ff.THAI_UPPER_VOWELS:
        for t in ff.THAI_TONES:
            if v not in std or t not in std:
                continue
            tone = glyph_for(uni, t, "tis_620")[1]  # above the vowel: unifont's height
            entries[ff.thai_pair(v, t)] = (std[v][0], [a | b for a, b in zip(std[v][1], tone)])
    for c in range(0xA1, 0xCF):
        if c in std:
            entries[ff.thai_alt(c)] = std[c]
    return ff.ft_bytes(874, entries)


def presentation_forms():
    """letter -> {form: presentation-form code point} from the Unicode data."""
    forms = {}
    for cp in list(range(0xFB50, 0xFE00)) + list(range(0xFE70, 0xFF00)):
        d = unicodedata.decomposition(chr(cp)).split()
        if len(d) == 2 and d[0] in ("<isolated>", "<final>", "<initial>", "<medial>"):
            forms.setdefault(int(d[1], 16), {})[d[0][1:-1]] = cp
    return forms


def make_persian(uni):
    forms = presentation_forms()
    files = {name: [] for name in ff.PERSIAN_FORMS}
    for c in range(0x81, 0x100):
        ch = char_of([c], "cp1256")
        have = forms.get(ord(ch), {}) if ch else {}
        plain = uni.get(ord(ch)) if ch and unicodedata.category(ch) != "Cf" else None
        iso = uni.get(have["isolated"]) if "isolated" in have else plain
        fin = uni.get(have["final"]) if "final" in have else iso
        ini = uni.get(have["initial"]) if "initial" in have else iso
        med = uni.get(have["medial"]) if "medial" in have else fin
        for name, g in (("isolated", iso), ("final", fin), ("initial", ini), ("medial", med)):
            files[name].append(g)
    return {ff.PERSIAN_FORMS[name]: ff.ft_bytes(9363, glyphs) for name, glyphs in files.items()}


def make_all(unifont_dir):
    uni = read_hex(os.path.join(unifont_dir, "unifont.hex"))
    jp = read_hex(os.path.join(unifont_dir, "unifont_jp.hex"))
    files = {
        ff.ASC16: make_asc16(uni),
        "latin/lt16": make_page(uni, "kiv_latin"),
        "turkish/tr16": make_page(uni, "iso8859_9"),
        "polish/pl16": make_page(uni, "iso8859_2"),
        "latvian/lv16": make_page(uni, "iso8859_13"),
        "chinese/hzk16": make_grid(uni, "gb2312", ff.GRID_FILES["chinese/hzk16"], gb_pair),
        "korean/kr16": make_grid(uni, "euc_kr", ff.GRID_FILES["korean/kr16"], gb_pair),
        "chinese/big5": make_grid(uni, "big5", ff.GRID_FILES["chinese/big5"], big5_pair),
        "japanese/jp16": make_grid(jp, "shift_jis", ff.GRID_FILES["japanese/jp16"], jp_pair),
        "russian/rus16": make_rus(uni),
        "thai/thai16": make_thai(uni),
        "hebrew/hebr16": make_hebr(uni),
    }
    files.update(make_persian(uni))
    assert sorted(files) == sorted(ff.ALL_FILES)
    return files


def main(argv):
    if len(argv) != 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    unifont_dir, out = argv[1], argv[2]
    for name in ("unifont.hex", "unifont_jp.hex"):
        if not os.path.isfile(os.path.join(unifont_dir, name)):
            print(f"make_fonts: {os.path.join(unifont_dir, name)} is missing (Debian package unifont)",
                  file=sys.stderr)
            return 1
    for name, data in make_all(unifont_dir).items():
        path = os.path.join(out, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
