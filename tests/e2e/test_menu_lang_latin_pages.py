"""The Latin-script languages' tables in the running menu program beside the
real recorder, on an NTSC output: each language switched to over the test
socket gets its own NTSC descriptor (window rectangles of 480 lines), its
texts in its code page, messages 95 and 300 formatted with a number, and
its own letters drawn from its font on the monitor."""

import unittest

from kivtest import menu_languages, read_png_rgb
from test_menu_lang import MenuLangCase

L = menu_languages()

# One row a language: code, font face, the NTSC rectangle of window 1 (the
# message box), and a text of its tables with the letters that language
# needs (kind, id, text).
LANGS = [
    (19, "LATINFONT", [150, 180, 420, 120], ("caption", 38, "ŘÍZENÍ ZÁZNAMU")),
    (16, "LATINFONT", [150, 180, 420, 120], ("message", 285, "KOPIRANJE POKRENUTO, OBAVEŠTENJE PO ZAVRŠETKU!")),
    (12, "PLFONT", [150, 180, 420, 120], ("message", 22, " WŁĄCZ DŹWIĘK")),
    (20, "LVFONT", [150, 180, 420, 120], ("message", 179, "CIETĀ DISKA PIEKĻUVES KĻŪDA!")),
    (3, "TRFONT", [150, 180, 420, 120], ("caption", 45, "ŞİFRE DEĞİŞTİR")),
]


def raw(ui, kind, ident):
    """An entry of the current descriptor as the bytes of its code page."""
    word = ui.cmd("desc %s %d" % (kind, ident)).split()[4]
    return b"" if word == "-" else bytes.fromhex(word)


class LatinPagesTest(MenuLangCase):
    def test_each_language_on_an_ntsc_output(self):
        self.prepare(1, ("video-system", "NTSC"))
        rec, ui, t = self.up("2864", "2", "cv", KIV_BOARD_OUTPUT="cvbs")
        self.assertEqual(t["lang_desc"]["standard"], "ntsc")
        drawn = []
        for i, (code, face, box, (kind, ident, text)) in enumerate(LANGS):
            with self.subTest(lang=code):
                self.assertEqual(ui.cmd("lang %d" % code), "ok lang %d %s" % (code, face))
                d = ui.tree()["lang_desc"]
                self.assertEqual((d["lang"], d["standard"], d["off"]), (code, "ntsc", [0, 0]))
                self.assertEqual(d["wins"][1], box)
                self.assertEqual([int(v) for v in ui.cmd("desc window 1").split()[4:8]], box)
                data = raw(ui, kind, ident)
                self.assertEqual(data, L.encode(code, text))
                # The number goes where the table's own text has its
                # placeholder, in every language.
                for index in (95, 300):
                    want = L.decode(code, raw(ui, "message", index))
                    self.assertEqual(want.count("%d"), 1, want)
                    got = L.decode(code, bytes.fromhex(ui.cmd("msg %d 7" % index).split()[3]))
                    self.assertEqual(got, want.replace("%d", "7"))
                    self.assertIn("7", got)
                x, y = 20, 20 + 20 * i
                width = int(ui.cmd("text %d %d %s" % (x, y, data.hex())).split()[2])
                self.assertEqual(width, sum(w for w, _ in self.fonts.cells(face, data)))
                # Taken at once: the next language repaints the windows in
                # it, their backgrounds over the text drawn here.
                drawn.append((code, x, y, face, data, self.snap(ui, "latin%d.png" % i)))
        for code, x, y, face, data, path in drawn:
            with self.subTest(lang=code):
                self.shows(read_png_rgb(path), x, y, face, data)


if __name__ == "__main__":
    unittest.main()
