"""The Latin-script translations in the running menu program beside the real
recorder: a language switch over the test socket gives each language's own
descriptor (its texts, its window rectangles, the NTSC ones on a composite
output), messages 95 and 300 take the number in every language, and the
accented letters of each draw from the Latin font on the monitor."""

import unittest

from kivtest import menu_languages, read_png_rgb
from test_menu_lang import MenuLangCase
from test_menu_texts import text

L = menu_languages()

# One row a language: code, MAIN MENU's caption, the live popup's main menu
# item (message 26), an entry with letters from the page's upper half
# (kind, id, text), messages 95 and 300 formatted with 7, and the file backup window's
# own PAL/VGA and NTSC rectangles.
ROWS = [
    (2, "MENU PRINCIPALE", " MENU PRINCIPALE", ("label", 208, "QUALITÀ"),
     "CONNESSIONE PPPoE, TENTATIVO 7", "CONFERMARE LA NUOVA RISOLUZIONE VGA? 7",
     [60, 120, 600, 340], [60, 70, 600, 340]),
    (7, "MENU PRINCIPAL", " MENU PRINCIPAL", ("label", 36, "RALENTI/PAS À PAS"),
     "CONNEXION PPPoE, ESSAI 7", "CONSERVER LA NOUVELLE RÉSOLUTION VGA? 7",
     [60, 120, 600, 340], [60, 70, 600, 340]),
    (9, "MENÚ PRINCIPAL", " MENÚ PRINCIPAL", ("label", 78, "CONTRASEÑA"),
     "MARCANDO PPPoE, INTENTO 7", "¿MANTENER LA NUEVA RESOLUCIÓN VGA? 7",
     [60, 120, 600, 340], [60, 70, 600, 340]),
    (8, "MENU PRINCIPAL", " MENU PRINCIPAL", ("label", 204, "RESOLUÇÃO"),
     "DISCANDO PPPoE, TENTATIVA 7", "MANTER A NOVA RESOLUÇÃO VGA? 7",
     [60, 120, 600, 340], [60, 70, 600, 340]),
    (15, "HAUPTMENÜ", " HAUPTMENÜ", ("label", 663, "VGA-AUFLÖSUNG"),
     "PPPoE WÄHLT, VERSUCH 7", "NEUE VGA-AUFLÖSUNG BEHALTEN? 7",
     [60, 120, 600, 340], [60, 70, 600, 340]),
    (17, "HOOFDMENU", " HOOFDMENU", ("message", 100, "INSTELLING KOPIËREN NAAR DE KANALEN"),
     "PPPoE INBELLEN, POGING 7", "NIEUWE VGA-RESOLUTIE BEHOUDEN? 7",
     [60, 120, 600, 340], [60, 70, 600, 340]),
]


def message(ui, code, index, number):
    return L.decode(code, bytes.fromhex(ui.cmd("msg %d %d" % (index, number)).split()[3]))


class LatinLangVgaTest(MenuLangCase):
    def test_each_language_switch_gives_its_own_descriptor_and_draws_its_letters(self):
        self.prepare(1)
        rec, ui, t = self.up()
        self.assertEqual(t["lang_desc"]["off"], [160, 96])  # VGA 1024: the menu in the middle
        drawn = []
        for i, (code, caption, popup, (kind, ident, shown), m95, m300, pal, ntsc) in enumerate(ROWS):
            with self.subTest(lang=code):
                self.assertEqual(ui.cmd("lang %d" % code), "ok lang %d LATINFONT" % code)
                d = ui.tree()["lang_desc"]
                self.assertEqual((d["lang"], d["standard"]), (code, "pal_vga"))
                self.assertEqual(d["wins"][51], pal)
                self.assertEqual(L.decode(code, bytes.fromhex(d["popup"][12])), popup)
                self.assertEqual(text(ui, "caption", 11), caption)
                self.assertEqual(text(ui, kind, ident), shown)
                # The window is created at its own rectangle moved by the
                # screen's offsets.
                place = [int(v) for v in ui.cmd("desc window 51").split()[4:8]]
                self.assertEqual(place, [pal[0] + 160, pal[1] + 96, pal[2], pal[3]])
                self.assertEqual(message(ui, code, 95, 7), m95)
                self.assertEqual(message(ui, code, 300, 7), m300)
                # A text without a single number is never handed one.
                with self.assertRaisesRegex(AssertionError, "error msg 227 takes no single number"):
                    ui.cmd("msg 227 7")
                data = L.encode(code, shown)
                x, y = 40, 40 + 24 * i
                ui.cmd("text %d %d %s" % (x, y, data.hex()))
                # Taken at once: the next language draws the live view anew.
                drawn.append((x, y, data, self.snap(ui, "latin%d.png" % i)))
        for x, y, data, path in drawn:
            self.shows(read_png_rgb(path), x, y, "LATINFONT", data)


class LatinLangNtscTest(MenuLangCase):
    def test_each_language_on_an_ntsc_output_takes_its_ntsc_rectangles(self):
        self.prepare(1, ("video-system", "NTSC"))
        rec, ui, t = self.up("2864", "2", "cv", KIV_BOARD_OUTPUT="cvbs")
        for code, caption, popup, entry, m95, m300, pal, ntsc in ROWS:
            with self.subTest(lang=code):
                self.assertEqual(ui.cmd("lang %d" % code), "ok lang %d LATINFONT" % code)
                d = ui.tree()["lang_desc"]
                self.assertEqual((d["lang"], d["standard"], d["off"]), (code, "ntsc", [0, 0]))
                self.assertEqual(d["wins"][51], ntsc)
                self.assertEqual([int(v) for v in ui.cmd("desc window 51").split()[4:8]], ntsc)
                self.assertEqual(text(ui, "caption", 11), caption)
                self.assertEqual(message(ui, code, 95, 7), m95)


if __name__ == "__main__":
    unittest.main()
