"""The menu's languages: for each code its font face, the font files the
face reads and the code page its texts are stored in. The font generator,
the text tables, the build's font checker and the test harness (which
decodes the texts of the window dump) all take the code pages from here.
"""

import codecs

# The Latin page of LATINFONT: ISO 8859-1 from 0xA0, and at 0x80-0x9F the
# Czech and Serbian letters that 8859-1 lacks.
LATIN_EXTRA = "ČčĎďĚěŇňŘřŠšŤťŮůŽžĆćĐđ"
assert len(LATIN_EXTRA) <= 32


def _latin_encode(text, errors="strict"):
    out = bytearray()
    for i, ch in enumerate(text):
        o = ord(ch)
        if o < 0x80 or 0xA0 <= o <= 0xFF:
            out.append(o)
        elif ch in LATIN_EXTRA:
            out.append(0x80 + LATIN_EXTRA.index(ch))
        elif errors == "replace":
            out.append(0x3F)
        else:
            raise UnicodeEncodeError("kiv_latin", text, i, i + 1, "not on the Latin page")
    return bytes(out), len(text)


def _latin_decode(data, errors="strict"):
    out = []
    for i, b in enumerate(bytes(data)):
        if b < 0x80 or b >= 0xA0:
            out.append(chr(b))
        elif b - 0x80 < len(LATIN_EXTRA):
            out.append(LATIN_EXTRA[b - 0x80])
        elif errors == "replace":
            out.append("\ufffd")
        else:
            raise UnicodeDecodeError("kiv_latin", bytes(data), i, i + 1, "unused code")
    return "".join(out), len(data)


def _search(name):
    if name == "kiv_latin":
        return codecs.CodecInfo(_latin_encode, _latin_decode, name="kiv_latin")
    return None


codecs.register(_search)

# Letters a code page lacks, written as the letter that stands for them.
# Persian is stored in cp1256, which has the Arabic yeh but not the Farsi one.
SUBSTITUTES = {
    "cp1256": {"\u06cc": "\u064a"},
}

# The font files, below fonts/, of each face.
FACE_FILES = {
    "HZKFONT": ["chinese/hzk16"],
    "LATINFONT": ["latin/lt16"],
    "TRFONT": ["turkish/tr16"],
    "PLFONT": ["polish/pl16"],
    "LVFONT": ["latvian/lv16"],
    "RUSFONT": ["russian/rus16"],
    "BIG5FONT": ["chinese/big5"],
    "JPSFONT": ["japanese/jp16"],
    "KRFONT": ["korean/kr16"],
    "THAIFONT": ["thai/thai16"],
    "HEBRFONT": ["hebrew/hebr16"],
    "PSFONT": ["persian/psi16", "persian/psm16", "persian/pse16", "persian/psb16"],
}

# code, English name, face, code page (a Python codec)
LANGUAGES = [
    (0, "Chinese (simplified)", "HZKFONT", "gb2312"),
    (1, "English", "LATINFONT", "kiv_latin"),
    (2, "Italian", "LATINFONT", "kiv_latin"),
    (3, "Turkish", "TRFONT", "iso8859_9"),
    (4, "Thai", "THAIFONT", "tis_620"),
    (5, "Russian", "RUSFONT", "iso8859_5"),
    (6, "Japanese", "JPSFONT", "shift_jis"),
    (7, "French", "LATINFONT", "kiv_latin"),
    (8, "Portuguese", "LATINFONT", "kiv_latin"),
    (9, "Spanish", "LATINFONT", "kiv_latin"),
    (10, "Hebrew", "HEBRFONT", "iso8859_8"),
    (11, "Chinese (traditional)", "BIG5FONT", "big5"),
    (12, "Polish", "PLFONT", "iso8859_2"),
    (13, "Korean", "KRFONT", "euc_kr"),
    (14, "Persian", "PSFONT", "cp1256"),
    (15, "German", "LATINFONT", "kiv_latin"),
    (16, "Serbian", "LATINFONT", "kiv_latin"),
    (17, "Dutch", "LATINFONT", "kiv_latin"),
    (18, "Macedonian", "RUSFONT", "iso8859_5"),
    (19, "Czech", "LATINFONT", "kiv_latin"),
    (20, "Latvian", "LVFONT", "iso8859_13"),
]
assert [row[0] for row in LANGUAGES] == list(range(21))

ENGLISH = 1


def face(code):
    return LANGUAGES[code][2]


def codepage(code):
    return LANGUAGES[code][3]


def encode(code, text):
    """A text of language `code` in its code page (UnicodeEncodeError when a
    letter has no code there)."""
    cp = codepage(code)
    for letter, stand_in in SUBSTITUTES.get(cp, {}).items():
        text = text.replace(letter, stand_in)
    return text.encode(cp)


def decode(code, data):
    """Bytes of language `code` as text; codes the page lacks become U+FFFD."""
    return bytes(data).decode(codepage(code), errors="replace")
