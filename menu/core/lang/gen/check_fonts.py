"""Checks the menu's generated font files; the build fails when a check
fails. The text tables' checker (menu/screens/texts/gen/check_texts.py)
walks every text through check_text here.

Usage: check_fonts.py [--stamp FILE] FONTS_DIR

Checked: every file is there with its size (8 x 16 and 16 x 16 files) or
its FT header (magic 0x5446, the set id of its face) and entry table (every
entry and bitmap within the file, no glyph wider than 16 or other than 16
rows high, Thai bitmaps within the 64-byte work area and marks at most 8
wide).
"""

import os
import sys
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fontfiles as ff  # noqa: E402
import languages  # noqa: E402


def load_fonts(folder):
    """{file: (bytes, entries or None)}; FontError on the first fault."""
    fonts = {}
    for name in ff.ALL_FILES:
        path = os.path.join(folder, name)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            raise ff.FontError(f"{name}: {e.strerror}") from None
        if name in ff.CELL_FILES or name in ff.GRID_FILES:
            size = ff.CELL_FILES[name] * 16 if name in ff.CELL_FILES else ff.GRID_FILES[name] * 32
            if len(data) != size:
                raise ff.FontError(f"{name}: {len(data)} bytes, {size} expected")
            fonts[name] = (data, None)
            continue
        set_id, count = ff.FT_FILES[name]
        entries = ff.ft_read(data, name, set_id, count)
        if name == "thai/thai16":
            for n, (w, h, nbytes, _) in enumerate(entries):
                if nbytes > 64:
                    raise ff.FontError(f"{name}: entry {n} has {nbytes} bitmap bytes, over the 64 of a cell")
            marks = [ff.thai_std(c) for c in ff.THAI_MARKS]
            marks += [ff.thai_pair(v, t) for v in ff.THAI_UPPER_VOWELS for t in ff.THAI_TONES]
            for n in marks:
                if entries[n][0] > 8:
                    raise ff.FontError(f"{name}: mark entry {n} is {entries[n][0]} pixels wide (at most 8)")
        fonts[name] = (data, entries)
    return fonts


def glyph_blank(fonts, name, index):
    """None when the glyph lies outside its file, else whether it has no pixels."""
    data, entries = fonts[name]
    if entries is None:
        size = 16 if name in ff.CELL_FILES else 32
        if index < 0 or (index + 1) * size > len(data):
            return None
        return not any(data[index * size:(index + 1) * size])
    if index < 0 or index >= len(entries) or entries[index][0] == 0:
        return None
    w, h, nbytes, off = entries[index]
    return not any(data[off:off + nbytes])


def check_text(fonts, code, what, data):
    """Faults of one encoded text of language `code`."""
    face = languages.face(code)
    faults = []
    for name, index, start, end in ff.glyphs_of(face, data):
        if name is None:
            faults.append(f"language {code} {what}: byte 0x{index:02X} draws nothing in {face}")
            continue
        blank = glyph_blank(fonts, name, index)
        if blank is None:
            faults.append(f"language {code} {what}: {name} has no glyph {index}")
        elif blank and not all(ch.isspace() or unicodedata.category(ch) == "Zs"
                               for ch in languages.decode(code, data[start:end])):
            faults.append(f"language {code} {what}: glyph {index} of {name} is blank")
    return faults


def check(fonts_dir):
    try:
        load_fonts(fonts_dir)
    except ff.FontError as e:
        return [str(e)]
    return []


def main(argv):
    args = argv[1:]
    stamp = None
    if len(args) >= 2 and args[0] == "--stamp":
        stamp, args = args[1], args[2:]
    if len(args) != 1:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    faults = check(args[0])
    for f in faults:
        print(f"check_fonts: {f}", file=sys.stderr)
    if faults:
        return 1
    if stamp:
        with open(stamp, "w") as f:
            f.write("fonts checked\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
