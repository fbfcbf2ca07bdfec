"""The menu's text tables: reads the per-language text files (UTF-8) and
writes them, in each language's code page, as the C++ tables of the text
descriptors.

Usage: make_texts.py OUT_CPP TEXT_FILE...

A text file holds, one a line ('#' starts a comment):
    language N                       the language code (0-20)
    name "TEXT"                      the language's own name
    caption ID "TEXT"                window caption (ID 0-52)
    label ID "TEXT"                  control label (ID 0-725)
    message ID "TEXT"                message (ID 0-328)
    window ID X Y W H  X Y W H       window rectangle: 576 lines, 480 lines
    control ID X Y W H               control rectangle
TEXT is a JSON string. An entry a language leaves out is English's; one
English leaves out is the empty string (rectangles: all 0). A text keeps
English's printf placeholders.
"""

import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import languages  # noqa: E402

CAPTIONS, LABELS, MESSAGES = 53, 726, 329
KINDS = {"caption": CAPTIONS, "label": LABELS, "message": MESSAGES}
PLACEHOLDER = re.compile(r"%[-+ #0]*[0-9]*(?:\.[0-9]+)?[a-zA-Z%]")


class TextError(Exception):
    pass


class Texts:
    def __init__(self, code):
        self.code = code
        self.name = None
        self.tables = {kind: {} for kind in KINDS}
        self.windows = {}
        self.controls = {}


def parse_file(path):
    texts = None
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            where = f"{path}:{n}"
            word, _, rest = line.partition(" ")
            rest = rest.strip()
            try:
                if word == "language":
                    if texts is not None:
                        raise TextError("a second language line")
                    code = int(rest)
                    if not 0 <= code < len(languages.LANGUAGES):
                        raise TextError(f"language {code} out of 0-20")
                    texts = Texts(code)
                    continue
                if texts is None:
                    raise TextError("the language line must come first")
                if word == "name":
                    texts.name = json.loads(rest)
                elif word in KINDS:
                    ident, _, value = rest.partition(" ")
                    ident = int(ident)
                    if not 0 <= ident < KINDS[word]:
                        raise TextError(f"{word} {ident} out of 0-{KINDS[word] - 1}")
                    if ident in texts.tables[word]:
                        raise TextError(f"{word} {ident} given twice")
                    texts.tables[word][ident] = json.loads(value.strip())
                elif word in ("window", "control"):
                    nums = [int(x) for x in rest.split()]
                    limit, size = (CAPTIONS, 9) if word == "window" else (LABELS, 5)
                    if len(nums) != size or not 0 <= nums[0] < limit:
                        raise TextError(f"{word} needs an id below {limit} and {size - 1} numbers")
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


def load(paths):
    """{code: Texts} of every language, checked: each language once, each
    with its own name, placeholders as English's, every text in its code
    page."""
    by_code = {}
    for path in paths:
        t = parse_file(path)
        if t.code in by_code:
            raise TextError(f"{path}: language {t.code} has another file too")
        by_code[t.code] = t
    missing = [c for c in range(len(languages.LANGUAGES)) if c not in by_code or by_code[c].name is None]
    if missing:
        raise TextError(f"languages without a file or own name: {missing}")
    english = by_code[languages.ENGLISH]
    for t in by_code.values():
        for kind, table in t.tables.items():
            for ident, text in table.items():
                ref = english.tables[kind].get(ident)
                if ref is not None and PLACEHOLDER.findall(ref) != PLACEHOLDER.findall(text):
                    raise TextError(f"language {t.code} {kind} {ident}: placeholders "
                                    f"{PLACEHOLDER.findall(text)} differ from English's {PLACEHOLDER.findall(ref)}")
        for text in [t.name] + [s for table in t.tables.values() for s in table.values()]:
            try:
                languages.encode(t.code, text)
            except UnicodeEncodeError as e:
                raise TextError(f"language {t.code}: {text!r} has no code for {text[e.start]!r} in "
                                f"{languages.codepage(t.code)}") from None
    return by_code


def encoded_texts(by_code):
    """(code, what, bytes) of every text the tables hold."""
    for code, t in sorted(by_code.items()):
        yield code, "name", languages.encode(code, t.name)
        for kind, table in t.tables.items():
            for ident, text in sorted(table.items()):
                yield code, f"{kind} {ident}", languages.encode(code, text)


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


def cpp(by_code):
    english = by_code[languages.ENGLISH]
    lines = [
        "// Generated by menu/core/lang/gen/make_texts.py from menu/core/lang/texts/: do not edit.",
        '#include "menu/core/lang/lang_desc.h"',
        "",
        "namespace kiv::menu {",
        "",
        "namespace {",
        "",
    ]
    names = {}
    order = [languages.ENGLISH] + [c for c in sorted(by_code) if c != languages.ENGLISH]
    for code in order:
        t = by_code[code]
        for kind, size in KINDS.items():
            if code != languages.ENGLISH and not t.tables[kind]:
                names[(code, kind)] = names[(languages.ENGLISH, kind)]
                continue
            name = f"{kind}s_{code}"
            names[(code, kind)] = name
            lines.append(f"const char* const {name}[{size}] = {{")
            for i in range(size):
                text = t.tables[kind].get(i, english.tables[kind].get(i, ""))
                lines.append(f"    {c_string(languages.encode(code, text))},")
            lines.append("};")
        for what, table, size, pick in (("wins_pal", t.windows, CAPTIONS, lambda r: r[:4]),
                                        ("wins_ntsc", t.windows, CAPTIONS, lambda r: r[4:]),
                                        ("controls", t.controls, LABELS, lambda r: r)):
            if code != languages.ENGLISH and not table:
                names[(code, what)] = names[(languages.ENGLISH, what)]
                continue
            name = f"{what}_{code}"
            names[(code, what)] = name
            ref = english.windows if what != "controls" else english.controls
            lines.append(f"const win_rect_t {name}[{size}] = {{")
            for i in range(size):
                r = table.get(i, ref.get(i))
                r = pick(r) if r else (0, 0, 0, 0)
                lines.append("    {%d, %d, %d, %d}," % r)
            lines.append("};")
        lines.append("")
    lines += ["}  // namespace", "", "const lang_desc_t lang_descs[LANG_COUNT][2] = {"]
    for code in sorted(by_code):
        parts = []
        for wins in ("wins_ntsc", "wins_pal"):
            parts.append("{%s, %s, %s, %s, %s}" % (names[(code, "caption")], names[(code, "label")],
                                                   names[(code, "message")], names[(code, wins)],
                                                   names[(code, "controls")]))
        lines.append(f"    {{{parts[0]}, {parts[1]}}},")
    lines += ["};", "", "const lang_info_t lang_table[LANG_COUNT] = {"]
    for code, _, face, _ in languages.LANGUAGES:
        lines.append(f'    {{"{face}", {c_string(languages.encode(code, by_code[code].name))}}},')
    lines += ["};", "", "}  // namespace kiv::menu", ""]
    return "\n".join(lines)


def main(argv):
    if len(argv) < 3:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        by_code = load(argv[2:])
    except TextError as e:
        print(f"make_texts: {e}", file=sys.stderr)
        return 1
    text = cpp(by_code)
    tmp = argv[1] + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(text)
    os.replace(tmp, argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
