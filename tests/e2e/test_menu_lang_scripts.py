"""The Cyrillic and complex-script translations in the running menu program
beside the real recorder, on an NTSC output: each language's descriptor and
NTSC rectangles in the dump, its own captions and rectangles, messages
formatted with a number, a Hebrew and a Persian caption drawn right to left
and a Thai label whose marks compose into their consonants' cells."""

import unittest

from kivtest import menu_languages, read_png_rgb
from test_menu_lang import MenuLangCase

L = menu_languages()
YEH = "\u064a"  # cp1256 has the Arabic yeh only: Persian is stored with it

# code, face, caption 11 (MAIN MENU), NTSC rectangle of window 12 (the live
# popup menu), a control the language lays out itself with its rectangle,
# message 95 formatted with 7, label 94 (under the system setup picture).
ROWS = [
    (4, "THAIFONT", "เมนูหลัก", [0, 0, 150, 240], (53, [168, 13, 56, 16]),
     "กำลังหมุน PPPoE ครั้งที่ 7", "ตั้งค่าระบบ"),
    (5, "RUSFONT", "ГЛАВНОЕ МЕНЮ", [0, 0, 180, 240], (351, [40, 8, 196, 20]),  # left of the SSL box at x 240
     "PPPoE: НАБОР НОМЕРА, ПОПЫТКА 7", "НАСТРОЙКИ"),
    (10, "HEBRFONT", "תפריט ראשי", [0, 0, 150, 240], (235, [280, 9, 80, 16]),
     "חיוג PPPoE, ניסיון 7", "הגדרות"),
    (14, "PSFONT", "منوی اصلی".replace("ی", YEH), [0, 0, 150, 240], (467, [280, 69, 40, 16]),
     "شماره گیری PPPoE, تلاش 7".replace("ی", YEH), "تنظیمات".replace("ی", YEH)),
    (18, "RUSFONT", "ГЛАВНО МЕНИ", [0, 0, 180, 240], (538, [40, 90, 176, 20]),
     "PPPoE ПОВРЗУВАЊЕ, ОБИД 7", "ПОСТАВКИ"),
]


def entry(ui, kind, ident):
    """An entry of the current descriptor: a text's bytes or a rectangle."""
    words = ui.cmd("desc %s %d" % (kind, ident)).split()[4:]
    if kind in ("window", "control"):
        return [int(v) for v in words]
    return b"" if words[0] == "-" else bytes.fromhex(words[0])


class LangScriptsTest(MenuLangCase):
    def cell(self, shot, x, y, width):
        """16 rows of '#' (dark) and '.' (light) of the screenshot."""
        _, _, rows = shot
        return ["".join("#" if sum(rows[y + r][3 * i:3 * i + 3]) < 300 else "." for i in range(x, x + width))
                for r in range(16)]

    def glyph_bits(self, name, index):
        w, rows = self.fonts.glyph(name, index)
        return w, [format(r, "0%db" % w).replace("0", ".").replace("1", "#") for r in rows]

    def test_each_language_on_an_ntsc_output(self):
        self.prepare(1, ("video-system", "NTSC"))
        rec, ui, t = self.up("2864", "2", "cv", KIV_BOARD_OUTPUT="cvbs")
        self.assertEqual((t["lang_desc"]["lang"], t["lang_desc"]["standard"]), (1, "ntsc"))
        drawn = []
        for i, (code, face, caption, popup, (ctl, rect), pppoe, label) in enumerate(ROWS):
            with self.subTest(lang=code):
                self.assertEqual(ui.cmd("lang %d" % code), "ok lang %d %s" % (code, face))
                t = ui.tree()
                d = t["lang_desc"]
                self.assertEqual((t["lang"], t["menu_font"], d["lang"], d["standard"], d["off"]),
                                 (code, face, code, "ntsc", [0, 0]))
                self.assertEqual(d["wins"][1], [150, 180, 420, 120])  # INFORMATION on 480 lines
                self.assertEqual(d["wins"][19], [0, 418, 720, 60])  # the playback bar
                self.assertEqual(d["wins"][12], popup)
                self.assertEqual(entry(ui, "window", 11), [120, 70, 480, 340])
                self.assertEqual(entry(ui, "control", ctl), rect)
                data = entry(ui, "caption", 11)
                self.assertEqual(L.decode(code, data), caption)
                self.assertEqual(L.decode(code, entry(ui, "label", 94)), label)
                # The number is formatted in before drawing: one run of digits.
                for index in (95, 300):
                    out = L.decode(code, bytes.fromhex(ui.cmd("msg %d 7" % index).split()[3]))
                    self.assertIn("7", out)
                    self.assertNotIn("%", out)
                self.assertEqual(L.decode(code, bytes.fromhex(ui.cmd("msg 95 7").split()[3])), pppoe)
                # A message whose placeholder is a text is never handed a number.
                with self.assertRaisesRegex(AssertionError, "error msg 227 takes no single number"):
                    ui.cmd("msg 227 7")
                x, y = 40, 40 + 24 * i
                width = int(ui.cmd("text %d %d %s" % (x, y, data.hex())).split()[2])
                self.assertEqual(width, sum(w for w, _ in self.fonts.cells(face, data)))
                # Taken at once: the next language repaints the windows in
                # it, their backgrounds over the text drawn here.
                drawn.append((code, face, x, y, width, data, self.snap(ui, "scripts%d.png" % i)))
        # The Thai label with its marks: consonant, SARA AM and stacked tone
        # marks take no cell of their own.
        thai = L.encode(4, "ตั้งค่าระบบ")
        ui.cmd("lang 4")
        width = int(ui.cmd("text 40 200 %s" % thai.hex()).split()[2])
        cells = self.fonts.cells("THAIFONT", thai)
        self.assertEqual((len(thai), len(cells), width), (11, 8, sum(w for w, _ in cells)))

        shot = self.screenshot(ui, "scripts.png")
        drawn = [(code, face, x, y, width, data, read_png_rgb(path)) for code, face, x, y, width, data, path in drawn]
        for code, face, x, y, width, data, at in drawn:
            self.shows(at, x, y, face, data)
        self.shows(shot, 40, 200, "THAIFONT", thai)
        # The first cell, TO TAO with MAI HAN-AKAT and MAI THO: the alternate
        # consonant under the composed pair of marks.
        w, base = self.glyph_bits("thai/thai16", 0xB5 - 28)
        _, marks = self.glyph_bits("thai/thai16", 6 * 0xD1 + 0xE9 - 1395)
        marks = [m.rjust(w, ".") for m in marks]
        self.assertEqual(self.cell(shot, 40, 200, w),
                         ["".join("#" if "#" in (a, b) else "." for a, b in zip(r, m)) for r, m in zip(base, marks)])
        # Right to left: the caption's first letter is its right-most glyph
        # (Persian: in its initial form, a letter follows it).
        for code, face, x, y, width, data, at in drawn:
            if code == 10:
                w, bits = self.glyph_bits("hebrew/hebr16", data[0] - 0xE0)
            elif code == 14:
                w, bits = self.glyph_bits("persian/psb16", data[0] - 0x81)
            else:
                continue
            self.assertEqual(self.cell(at, x + width - w, y, w), bits, "lang %d" % code)
            self.assertNotEqual(self.cell(shot, x, y, w), bits, "lang %d" % code)


if __name__ == "__main__":
    unittest.main()
