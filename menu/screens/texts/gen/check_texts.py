"""The build's check of the menu's text tables against the generated fonts;
the build fails when a check fails, naming language and id.

Usage: check_texts.py [--stamp FILE] [--lang N] FONTS_DIR TEXT_FILE...

With --lang N only language N's listed misfits are printed, and how many of
its ids still come from English (a translator's progress).

Checked (beyond what tables.load checks: every id present, placeholders as
English's, every text in its code page, box messages within 63 bytes):
- every code of every text a language shows, walked as its face walks it,
  lands on a glyph with pixels (a blank one only for a space);
- every text a screen gives a control at run time (buttons' words, list
  and combo items, hub tips, popup menu rows: schema.RUNTIME) fits the
  control in every language: a misfit fails for every language;
- the disk notices (a disk's name, ": " and schema.BOX_NAMED_EXTRAS' words)
  fit a box's line and its bytes in every language;
- every label fits its control rectangle, measured as its font class
  measures it (Thai cells, Persian forms), and every control rectangle
  lies within its window's client area: a misfit fails for English and is
  listed for the other languages, whose translators lay their rectangles
  out themselves;
- every label's text ends at least LABEL_GAP pixels before the control
  right of it on its row: a label touching its field fails in every
  language.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "core", "lang", "gen"))
import check_fonts  # noqa: E402
import fontfiles as ff  # noqa: E402
import languages  # noqa: E402
import schema  # noqa: E402
import tables  # noqa: E402

# Pixels a control's frame and decoration take from its rectangle's width,
# by kind; kinds not here show no label of their own.
ROOM = {
    "label": 0,     # STATIC: the text from the left edge
    "centred": 0,   # STATIC under a picture, centred
    "button": 4,    # the 2-pixel frame on both sides
    "toggle": 4,
    "check": 17,    # the 15-pixel box and 2 pixels
    "list": 4,      # the header line within the list's frame
    "combo": 23,    # the field beside the 16-pixel drop button: its 2-pixel frame, 1-pixel margin
                    # and 2 pixels clear of the frame (an item up against it reads as touching)
    "popup": 4,     # a popup menu's row within its 2-pixel border
}
TEXT_HEIGHT = 16
# Pixels between a label's text and the control right of it on its row (a
# field, a button, a list): closer, the label reads as touching it.
LABEL_GAP = 6
# The controls a label stands before.
FIELDS = ("edit", "combo", "date", "time", "ip", "plan", "button", "toggle", "check", "list", "slider")


def measure(fonts, code, data):
    face = languages.face(code)
    return ff.text_width(face, data, lambda name: fonts[name][1])


def label_fit(fonts, code, ident, data, rect):
    """None, or why label `ident` (encoded) does not fit `rect`."""
    kind = schema.KIND[ident]
    if kind not in ROOM or not data:
        return None
    x, y, w, h = rect
    width = measure(fonts, code, data)
    if width > w - ROOM[kind]:
        return f"{width} pixels wide in a {kind} of {w} (room {w - ROOM[kind]})"
    if h < TEXT_HEIGHT and kind in ("label", "centred"):
        return f"{h} high, text needs {TEXT_HEIGHT}"
    return None


def label_gap(fonts, t, english, ident, data):
    """None, or why label `ident` of language t comes closer than LABEL_GAP
    to the control right of it on its row (the nearest one that starts
    right of the label's left edge and shares some of its rows)."""
    if schema.KIND[ident] != "label" or not data:
        return None
    x, y, _, h = t.control(english, ident)
    first, last = schema.WINDOWS[schema.window_of(ident)][3]
    right = None
    for other in range(first, last + 1):
        if other == ident or schema.KIND[other] not in FIELDS:
            continue
        ox, oy, _, oh = t.control(english, other)
        if schema.KIND[other] == "combo":
            oh = 22
        if ox > x and oy < y + h and oy + oh > y and (right is None or ox < right[1]):
            right = (other, ox)
    if right is None:
        return None
    gap = right[1] - (x + measure(fonts, t.code, data))
    if gap < LABEL_GAP:
        return f"its text ends {gap} pixels before control {right[0]} (at least {LABEL_GAP})"
    return None


def runtime_text(t, english, entry):
    """(what, text) of a run-time text of schema.RUNTIME in language t."""
    if isinstance(entry, int):
        return f"message {entry}", t.text(english, "message", entry)
    if entry.startswith("extra:"):
        return entry, t.extra(english, entry[len("extra:"):])
    return repr(entry), entry


def runtime_fits(fonts, t, english):
    """Why each run-time text of language t does not fit where it shows."""
    out = []
    for place, texts in schema.RUNTIME:
        where, ident, kind = place[:3]
        if where == "control":
            w = t.control(english, ident)[2]
        elif where == "left_of":
            w = t.control(english, ident)[0] - place[3]
        elif where == "width":
            w = place[3]
        else:
            w = t.window(english, ident)[2]
        for entry in texts:
            what, text = runtime_text(t, english, entry)
            width = measure(fonts, t.code, languages.encode(t.code, text))
            if width > w - ROOM[kind]:
                out.append(f"language {t.code} {where} {ident}: {what} is {width} pixels wide in a {kind} "
                           f"of {w} (room {w - ROOM[kind]})")
    # The disk notices: a disk's name, ": " and the words, on one line of
    # a box, within its bytes.
    for key in schema.BOX_NAMED_EXTRAS:
        words = t.extra(english, key).replace("%d", "4")
        for m in range(180, 188):
            text = t.text(english, "message", m) + ": " + words
            data = languages.encode(t.code, text)
            width = measure(fonts, t.code, data)
            if width > schema.BOX_TEXT_WIDTH or len(data) > schema.BOX_BYTES:
                out.append(f"language {t.code} extra:{key} after message {m}: {width} pixels wide, {len(data)} "
                           f"bytes in a box line of {schema.BOX_TEXT_WIDTH} pixels, {schema.BOX_BYTES} bytes")
    return out


def check(fonts_dir, text_files):
    """(faults, notes): faults stop the build, notes are listed."""
    try:
        fonts = check_fonts.load_fonts(fonts_dir)
    except ff.FontError as e:
        return [str(e)], []
    try:
        by_code = tables.load(text_files)
    except tables.TextError as e:
        return str(e).splitlines(), []
    english = by_code[languages.ENGLISH]
    faults, notes = [], []
    for code, t in sorted(by_code.items()):
        for what, data in tables.encoded(t, english):
            faults += check_fonts.check_text(fonts, code, what, data)
        for ident in range(tables.LABELS):
            if code != languages.ENGLISH and ident not in t.tables["label"] and ident not in t.controls and \
                    schema.window_of(ident) not in t.windows:
                continue  # English's label at English's place in English's window: checked there
            data = languages.encode(code, t.text(english, "label", ident))
            why = label_fit(fonts, code, ident, data, t.control(english, ident)) or \
                tables.outside_client(t, english, ident)
            if why:
                line = f"language {code} label {ident}: {why}"
                (faults if code == languages.ENGLISH else notes).append(line)
            # A label touching its field is a fault in every language.
            if why := label_gap(fonts, t, english, ident, data):
                faults.append(f"language {code} label {ident}: {why}")
        faults += runtime_fits(fonts, t, english)
    return faults, notes


def main(argv):
    args = argv[1:]
    stamp = only = None
    while len(args) >= 2 and args[0] in ("--stamp", "--lang"):
        if args[0] == "--stamp":
            stamp = args[1]
        else:
            only = int(args[1])
        args = args[2:]
    if len(args) < 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    faults, notes = check(args[0], args[1:])
    for n in notes:
        if only is None or n.startswith(f"language {only} "):
            print(f"check_texts: misfit (listed): {n}", file=sys.stderr)
    if only is not None and not faults:
        t = tables.load(args[1:])[only]
        left = tables.missing_ids(t)
        state = "falls back to English for" if t.fallback else "lacks"
        print(f"check_texts: language {only} {state} {len(left)} entries"
              + (f" (first: {', '.join(left[:8])})" if left else ""), file=sys.stderr)
    for f in faults:
        print(f"check_texts: {f}", file=sys.stderr)
    if faults:
        return 1
    if stamp:
        with open(stamp, "w") as f:
            f.write("texts checked\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
