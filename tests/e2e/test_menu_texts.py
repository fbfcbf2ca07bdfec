"""The menu's text tables in the running menu program beside the real
recorder: the English descriptor's rectangles, a window's place on a VGA
1024 screen, the NTSC rectangles on a composite output, mended English
texts, texts beside the tables, and messages formatted with a number (only
those that take one)."""

import unittest

from kivtest import menu_languages
from test_menu_lang import MenuLangCase

L = menu_languages()


def text(ui, kind, ident):
    """An entry of the current descriptor as text (`desc` answers hex)."""
    word = ui.cmd("desc %s %d" % (kind, ident)).split()[4]
    code = ui.tree()["lang_desc"]["lang"]
    return "" if word == "-" else L.decode(code, bytes.fromhex(word))


def rect(ui, kind, ident):
    return [int(v) for v in ui.cmd("desc %s %d" % (kind, ident)).split()[4:8]]


def message(ui, index, number):
    return L.decode(1, bytes.fromhex(ui.cmd("msg %d %d" % (index, number)).split()[3]))


class TextsVgaTest(MenuLangCase):
    def test_english_on_a_vga_1024_screen(self):
        self.prepare(1)
        rec, ui, t = self.up()
        d = t["lang_desc"]
        self.assertEqual((t["lang"], d["lang"], d["standard"]), (1, 1, "pal_vga"))
        self.assertEqual(d["wins"][1], [150, 220, 420, 120])  # INFORMATION
        self.assertEqual(d["off"], [160, 96])  # the 720 x 576 menu in the middle of 1024 x 768
        self.assertEqual(d["placed"][11], [280, 216, 480, 340])  # MAIN MENU where it is created
        self.assertEqual(rect(ui, "window", 11), [280, 216, 480, 340])
        self.assertEqual(rect(ui, "window", 1), [310, 316, 420, 120])
        self.assertEqual(rect(ui, "control", 457), [40, 11, 100, 16])
        self.assertEqual(rect(ui, "control", 0), [90, 60, 80, 22])
        self.assertEqual(text(ui, "caption", 11), "MAIN MENU")
        self.assertEqual(text(ui, "label", 355), "SENDER ADDRESS")
        self.assertEqual(text(ui, "label", 26), " NO.  CH  TYPE   SIZE     START     END")
        self.assertEqual(text(ui, "label", 7), "")
        self.assertEqual(text(ui, "message", 318), "RECORD PARAMETER,RECORD SCHEDULE")
        self.assertEqual(text(ui, "extra", 8), " ALL")
        self.assertEqual(message(ui, 95, 7), "PPPoE DIALING, TIMES 7")
        self.assertEqual(message(ui, 300, 7), "ARE YOU SURE TO ADJUST VGA RESOLUTION? 7")
        # A message whose placeholder is a text, and one without any, are
        # never handed a number.
        for index in (227, 0):
            with self.assertRaisesRegex(AssertionError, "error msg %d takes no single number" % index):
                ui.cmd("msg %d 7" % index)
        # The mended label and a formatted message as the menu's font draws
        # them, read back from the monitor through board control.
        for y, word in ((40, ui.cmd("desc label 355").split()[4]), (64, ui.cmd("msg 95 7").split()[3])):
            ui.cmd("text 40 %d %s" % (y, word))
        shot = self.screenshot(ui, "texts.png")
        self.shows(shot, 40, 40, "LATINFONT", b"SENDER ADDRESS")
        self.shows(shot, 40, 64, "LATINFONT", b"PPPoE DIALING, TIMES 7")
        # Korean: its own network texts beside its own tables.
        self.assertEqual(ui.cmd("lang 13"), "ok lang 13 KRFONT")
        self.assertEqual(text(ui, "extra", 2), "DDNS 전송")
        self.assertEqual(text(ui, "label", 355), "보내는 주소")


class TextsNtscTest(MenuLangCase):
    def test_english_on_an_ntsc_output_takes_the_ntsc_rectangles(self):
        self.prepare(1, ("video-system", "NTSC"))
        rec, ui, t = self.up("2864", "2", "cv", KIV_BOARD_OUTPUT="cvbs")
        d = t["lang_desc"]
        self.assertEqual((d["lang"], d["standard"], d["off"]), (1, "ntsc", [0, 0]))
        self.assertEqual(d["wins"][1], [150, 180, 420, 120])
        self.assertEqual(d["wins"][19], [0, 418, 720, 60])
        self.assertEqual(rect(ui, "window", 11), [120, 70, 480, 340])
        self.assertEqual(d["placed"][11], [120, 70, 480, 340])
        self.assertEqual(text(ui, "caption", 1), "INFORMATION")
        self.assertEqual(message(ui, 95, 7), "PPPoE DIALING, TIMES 7")


if __name__ == "__main__":
    unittest.main()
