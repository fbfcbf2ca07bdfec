"""The menu's text tables: reading the per-language files (UTF-8), the
checks that need no font, and their encoding into each language's code
page. The generator (make_descs.py), the checker (check_texts.py) and the
review sheets' tests all read the tables through load().

A text file holds, one a line ('#' starts a comment line):
    language N                       the language code (0-20), first
    name "TEXT"                      the language's own name, in its script
    fallback english                 ids this file leaves out are English's
    caption ID "TEXT"                window caption (ID 0-52)
    label ID "TEXT"                  control label (ID 0-725)
    message ID "TEXT"                message (ID 0-328)
    extra KEY "TEXT"                 a text a screen keeps beside the tables
    window ID X Y W H  X Y W H       window rectangle: PAL/VGA, then NTSC
    control ID X Y W H               control rectangle
TEXT is a JSON string (blanks count). English gives every id; a language
without "fallback english" must give every id too (the check names the
first missing ones). A text keeps English's printf placeholders, in number,
order and type.
"""

import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "core", "lang", "gen"))
import languages  # noqa: E402
import schema  # noqa: E402

CAPTIONS, LABELS, MESSAGES = schema.CAPTIONS, schema.LABELS, schema.MESSAGES
KINDS = {"caption": CAPTIONS, "label": LABELS, "message": MESSAGES}
PLACEHOLDER = re.compile(r"%[-+ #0]*[0-9]*(?:\.[0-9]+)?(?:hh|h|ll|l|z)?[a-zA-Z%]")


class TextError(Exception):
    pass


def placeholders(text):
    """The conversions of a printf format, in order ("%02d" gives "d")."""
    return [p[-1] for p in PLACEHOLDER.findall(text)]


class Texts:
    """One language's file as written (nothing filled in)."""

    def __init__(self, code, path):
        self.code = code
        self.path = path
        self.name = None
        self.fallback = False
        self.tables = {kind: {} for kind in KINDS}
        self.extras = {}
        self.windows = {}
        self.controls = {}

    # What the language shows, English's where it falls back.
    def text(self, english, kind, ident):
        t = self.tables[kind].get(ident)
        return english.tables[kind][ident] if t is None else t

    def extra(self, english, key):
        t = self.extras.get(key)
        return english.extras[key] if t is None else t

    def window(self, english, ident):
        return self.windows.get(ident, english.windows[ident])

    def control(self, english, ident):
        return self.controls.get(ident, english.controls[ident])


def string(written):
    value = json.loads(written.strip())
    if not isinstance(value, str):
        raise TextError("the text must be a JSON string")
    return value


def parse_file(path):
    texts = None
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            where = f"{os.path.basename(path)}:{n}"
            word, _, rest = line.partition(" ")
            rest = rest.strip()
            try:
                if word == "language":
                    if texts is not None:
                        raise TextError("a second language line")
                    code = int(rest)
                    if not 0 <= code < len(languages.LANGUAGES):
                        raise TextError(f"language {code} out of 0-20")
                    texts = Texts(code, path)
                    continue
                if texts is None:
                    raise TextError("the language line must come first")
                if word == "name":
                    if texts.name is not None:
                        raise TextError("name given twice")
                    texts.name = string(rest)
                elif word == "fallback":
                    if rest != "english":
                        raise TextError("only 'fallback english' is known")
                    texts.fallback = True
                elif word in KINDS:
                    ident, _, value = rest.partition(" ")
                    ident = int(ident)
                    if not 0 <= ident < KINDS[word]:
                        raise TextError(f"{word} {ident} out of 0-{KINDS[word] - 1}")
                    if ident in texts.tables[word]:
                        raise TextError(f"{word} {ident} given twice")
                    texts.tables[word][ident] = string(value)
                elif word == "extra":
                    key, _, value = rest.partition(" ")
                    if key not in schema.EXTRAS:
                        raise TextError(f"unknown extra {key!r}")
                    if key in texts.extras:
                        raise TextError(f"extra {key} given twice")
                    texts.extras[key] = string(value)
                elif word in ("window", "control"):
                    nums = [int(x) for x in rest.split()]
                    limit, size = (CAPTIONS, 9) if word == "window" else (LABELS, 5)
                    if len(nums) != size or not 0 <= nums[0] < limit:
                        raise TextError(f"{word} needs an id 0-{limit - 1} and {size - 1} numbers")
                    if any(v < 0 for v in nums[1:]) or any(v > 2048 for v in nums[1:]):
                        raise TextError(f"{word} {nums[0]}: numbers out of 0-2048")
                    table = texts.windows if word == "window" else texts.controls
                    if nums[0] in table:
                        raise TextError(f"{word} {nums[0]} given twice")
                    table[nums[0]] = tuple(nums[1:])
                else:
                    raise TextError(f"unknown word {word!r}")
            except (ValueError, json.JSONDecodeError) as e:
                raise TextError(f"{where}: {e}") from None
            except TextError as e:
                raise TextError(f"{where}: {e}") from None
    if texts is None:
        raise TextError(f"{path}: no language line")
    return texts


def missing_ids(t):
    """What a language that does not fall back lacks, as 'kind id' words."""
    out = []
    if t.name is None:
        out.append("name")
    for kind, size in KINDS.items():
        out += [f"{kind} {i}" for i in range(size) if i not in t.tables[kind]]
    out += [f"extra {k}" for k in schema.EXTRAS if k not in t.extras]
    out += [f"window {i}" for i in range(CAPTIONS) if i not in t.windows]
    out += [f"control {i}" for i in range(LABELS) if i not in t.controls]
    return out


def all_texts(t, english):
    """(what, text) of every text language t shows, English's where it
    falls back."""
    yield "name", t.name
    for kind, size in KINDS.items():
        for i in range(size):
            yield f"{kind} {i}", t.text(english, kind, i)
    for key in schema.EXTRAS:
        yield f"extra {key}", t.extra(english, key)


def own_texts(t):
    """(what, text) of the texts file t itself gives."""
    yield "name", t.name
    for kind, table in t.tables.items():
        for i, text in sorted(table.items()):
            yield f"{kind} {i}", text
    for key, text in t.extras.items():
        yield f"extra {key}", text


def lone_lead_bytes(code, text):
    """Letters the code page stores as one byte that the language's face
    takes as the first byte of a pair: Shift-JIS's half-width katakana
    (0xA1-0xDF), which JPSFONT pairs with the byte after it, so that the
    letter and the next one draw as some other glyph."""
    if languages.face(code) != "JPSFONT":
        return []
    out = []
    for ch in text:
        data = languages.encode(code, ch)
        if len(data) == 1 and data[0] > 0x80:
            out.append((ch, data[0]))
    return out


def box_bytes(data, conversions):
    """The bytes a box shows of an encoded message once formatted with the
    widest argument of each placeholder."""
    n = len(data)
    text = data.decode("latin-1")
    for p in PLACEHOLDER.findall(text):
        n -= len(p)
        n += 1 if p == "%%" else schema.ARG_WIDTH.get(p[-1], 11)
    return n


def load(paths):
    """{code: Texts} of every language, with every check that needs no
    font: each language once; English and every language without fallback
    complete; placeholders as English's; every text in its code page;
    boxes' messages within their bytes. TextError names language and id."""
    by_code = {}
    for path in paths:
        t = parse_file(path)
        if t.code in by_code:
            raise TextError(f"{os.path.basename(path)}: language {t.code} has another file too")
        by_code[t.code] = t
    absent = [c for c in range(len(languages.LANGUAGES)) if c not in by_code]
    if absent:
        raise TextError(f"languages without a file: {absent}")
    english = by_code[languages.ENGLISH]
    if english.fallback:
        raise TextError("language 1: English cannot fall back")
    faults = []
    for code, t in sorted(by_code.items()):
        if t.name is None:
            faults.append(f"language {code}: no own name")
        if not t.fallback:
            missing = missing_ids(t)
            if missing:
                more = f" and {len(missing) - 5} more" if len(missing) > 5 else ""
                faults.append(f"language {code}: missing {', '.join(missing[:5])}{more}")
    if faults:
        raise TextError("\n".join(faults))
    for code, t in sorted(by_code.items()):
        for what, text in own_texts(t):
            kind, _, ident = what.partition(" ")
            if kind in KINDS:
                ref = english.tables[kind][int(ident)]
            elif kind == "extra":
                ref = english.extras[ident]
            else:
                ref = ""
            if placeholders(text) != placeholders(ref):
                faults.append(f"language {code} {what}: placeholders {PLACEHOLDER.findall(text)} "
                              f"differ from English's {PLACEHOLDER.findall(ref)}")
            try:
                data = languages.encode(code, text)
            except UnicodeEncodeError as e:
                faults.append(f"language {code} {what}: {text[e.start]!r} has no code in "
                              f"{languages.codepage(code)}")
                continue
            if 0 in data:
                faults.append(f"language {code} {what}: a NUL byte")
            for ch, byte in lone_lead_bytes(code, text):
                faults.append(f"language {code} {what}: half-width katakana {ch!r} (0x{byte:02X}) is a lead "
                              f"byte in {languages.face(code)}; write it full-width")
            if kind == "message" and int(ident) in schema.BOX_MESSAGES or \
                    kind == "extra" and ident in schema.BOX_EXTRAS:
                n = box_bytes(data, placeholders(text))
                if n > schema.BOX_BYTES:
                    faults.append(f"language {code} {what}: {n} bytes in a box of {schema.BOX_BYTES}")
        for wid in range(CAPTIONS):
            for std, (w, h) in (("PAL/VGA", (720, 576)), ("NTSC", (720, 480))):
                x, y, rw, rh = t.window(english, wid)[:4] if std == "PAL/VGA" else t.window(english, wid)[4:]
                if x + rw > w or y + rh > h:
                    faults.append(f"language {code} window {wid}: the {std} rectangle ({x}, {y}, {rw}, {rh}) "
                                  f"leaves the {w} x {h} screen")
    if faults:
        raise TextError("\n".join(faults))
    return by_code


# Pixels a window's frame takes from its width and height (the window
# system's 2-pixel border and 20-pixel caption bar).
FRAME_SIZE = {"dialog": (4, 24), "border": (4, 4), "plain": (0, 0)}


def outside_client(t, english, ident):
    """None, or why control `ident` of language t leaves its window's client
    area (a drop list may reach below it)."""
    wid = schema.window_of(ident)
    _, _, frame, _ = schema.WINDOWS[wid]
    fw, fh = FRAME_SIZE[frame]
    _, _, ww, wh = t.window(english, wid)[:4]
    x, y, w, h = t.control(english, ident)
    if schema.KIND[ident] == "combo":
        h = min(h, 22)
    if x + w > ww - fw or y + h > wh - fh:
        return f"({x}, {y}, {w}, {h}) leaves the {ww - fw} x {wh - fh} client area of window {wid}"
    return None


def encoded(t, english):
    """(what, bytes) of every text language t shows."""
    for what, text in all_texts(t, english):
        yield what, languages.encode(t.code, text)


def c_string(data):
    out = ['"']
    for b in data:
        if b in (0x22, 0x5C):
            out.append("\\" + chr(b))
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("\\%03o" % b)
    out.append('"')
    return "".join(out)


def text_files(folder):
    return sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".txt"))
