"""The text tables as the build takes them: the tables in the tree generate
and pass the checker; each seeded fault in a copy stops the generator or
the checker (either stops the build), naming language and id."""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TEXTS = os.path.dirname(HERE)
GEN = os.path.join(TEXTS, "gen")
sys.path.insert(0, GEN)
import tables  # noqa: E402
import fontfiles  # noqa: E402  (tables puts its folder on the path)

FONTS = os.environ["KIV_FONTS_DIR"]


def run(script, *args):
    return subprocess.run([sys.executable, "-B", os.path.join(GEN, script), *args], capture_output=True, text=True)


class Tables(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.texts = os.path.join(self.dir, "texts")
        self.fonts = FONTS
        os.mkdir(self.texts)
        for f in tables.text_files(TEXTS):
            shutil.copy(f, self.texts)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def build(self):
        """What the build runs: the generator, then the checker. The
        generator's or else the checker's failed run, or None."""
        out = os.path.join(self.dir, "lang_texts.cpp")
        files = tables.text_files(self.texts)
        r = run("make_descs.py", out, *files)
        if r.returncode:
            return r
        r = run("check_texts.py", self.fonts, *files)
        return r if r.returncode else None

    def edit(self, name, pattern, replacement):
        path = os.path.join(self.texts, name)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        new, n = re.subn(pattern, replacement, text, count=1, flags=re.M)
        self.assertEqual(n, 1, pattern)
        with open(path, "w", encoding="utf-8") as f:
            f.write(new)

    def test_the_trees_tables_build(self):
        self.assertIsNone(self.build())
        with open(os.path.join(self.dir, "lang_texts.cpp")) as f:
            cpp = f.read()
        # Every language has its two descriptors; English's texts are there
        # with their blanks.
        self.assertEqual(len(re.findall(r"^    \{\{captions_", cpp, re.M)), 21)
        self.assertIn('"SENDER ADDRESS"', cpp)
        self.assertIn('" NO.  CH  TYPE   SIZE     START     END"', cpp)

    def test_seeded_faults_stop_the_build_naming_language_and_id(self):
        long_box = "X" * 64
        cases = [
            ("a missing English label", "01_english.txt", r'^label 457 .*\n', "", "language 1: missing label 457"),
            ("a language without fallback missing a label", "02_italian.txt", r"^label 457 .*\n", "",
             "language 2: missing label 457"),
            ("%d and %s swapped", "15_german.txt", r'^message 227 .*', 'message 227 "KONTO %d L\u00d6SCHEN?"',
             "language 15 message 227: placeholders"),
            ("a number read as a text", "05_russian.txt", r'^message 95 ".*"', 'message 95 "PPPoE %s"',
             "language 5 message 95: placeholders"),
            ("a character outside the code page", "05_russian.txt", r'^message 27 ".*"', 'message 27 "\u0e01"',
             "language 5 message 27"),
            # GBK, the disk tip's stored page, holds it; GB2312, which HZKFONT draws, does not.
            ("a GBK-only character in the Chinese disk tip", "00_chinese.txt", r'^extra disk\.tip ".*"',
             'extra disk.tip "\u7cfb\u7d71\u6b63\u5728\u521d\u59cb\u5316......"', "language 0 extra disk.tip"),
            ("an English label wider than its rectangle", "01_english.txt", r'^label 457 "CHANNEL NAME"',
             'label 457 "CHANNEL NAME LABEL"', "language 1 label 457"),
            # A label's text up against its field: a fault in every language.
            ("ALARM RESET AFTER touching its field", "01_english.txt", r"^control 371 .*",
             "control 371  40 59 136 16", "language 1 label 371: its text ends 4 pixels before control 372"),
            ("a Hebrew channel name touching its field", "10_hebrew.txt", r"^control 484 .*",
             "control 484  24 19 56 16", "language 10 label 484: its text ends 4 pixels before control 485"),
            ("a 64-byte box message", "01_english.txt", r'^message 37 ".*"', f'message 37 "{long_box}"',
             "language 1 message 37: 64 bytes"),
            ("a 63-byte box message with a number's room", "01_english.txt", r'^message 95 ".*"',
             'message 95 "' + "X" * 60 + ' %d"', "language 1 message 95: 64 bytes"),
            ("a window leaving the NTSC screen", "01_english.txt", r"^window 19 .*",
             "window 19  0 510 720 64  0 420 720 64",
             "language 1 window 19: the NTSC rectangle"),
            ("an English control leaving its window", "01_english.txt", r"^control 4 .*", "control 4  420 280 64 22",
             "language 1 label 4: (420, 280, 64, 22) leaves the 476 x 316 client area of window 5"),
            ("a half-width katakana before an ASCII letter (a glyph with pixels in JPSFONT)", "06_japanese.txt",
             r'^message 27 ".*"', 'message 27 "\uff71A"', "language 6 message 27: half-width katakana"),
            # Texts the screens give their controls at run time, in any language.
            ("a Russian SAVE wider than ENCODING SETUP's button", "05_russian.txt", r'^message 6 ".*"',
             'message 6 "\u0421\u041e\u0425\u0420\u0410\u041d\u0418\u0422\u042c \u0412\u0421\u0401"',
             "language 5 control 231: message 6 is"),
            ("a German DDNS list item wider than the list's field", "15_german.txt", r'^message 129 ".*"',
             'message 129 "NICHT VERWENDET"', "language 15 control 320: message 129 is"),
            ("an English hub tip wider than its line", "01_english.txt", r'^message 316 ".*"',
             'message 316 "CONFIG SYSTEM TIME,VIDEO SIGNAL TYPE,DATE FORMAT,LANGUAGE,DVR ID AND MORE"', "language 1 control 181: message 316"),
            ("a French popup row wider than its menu", "07_french.txt", r'^message 26 ".*"',
             'message 26 " MENU PRINCIPAL DU SYSTEME"', "language 7 window 12: message 26 is"),
            ("an id given twice", "13_korean.txt", r"\Z", 'extra netset.upnp "UPNP"\n',
             "extra netset.upnp given twice"),
        ]
        for what, name, pattern, repl, said in cases:
            with self.subTest(what):
                self.tearDown()
                self.setUp()
                self.edit(name, pattern, repl)
                r = self.build()
                self.assertIsNotNone(r, what)
                self.assertIn(said, r.stderr)

    def test_a_missing_glyph_stops_the_build(self):
        # German's U with diaeresis (0xDC on the Latin page) blanked.
        fonts = os.path.join(self.dir, "fonts")
        shutil.copytree(FONTS, fonts)
        with open(os.path.join(fonts, "latin/lt16"), "r+b") as f:
            f.seek((0xDC - 0x80) * 16)
            f.write(bytes(16))
        self.fonts = fonts
        r = self.build()
        self.assertIsNotNone(r)
        self.assertIn("language 15 message 26", r.stderr)
        self.assertIn("blank", r.stderr)

    def test_a_translations_misfit_is_listed_and_the_build_goes_on(self):
        # Its label's own rectangle too narrow for it (yet clear of its field).
        self.edit("15_german.txt", r'^control 457 .*', 'control 457  40 11 60 16')
        self.edit("15_german.txt", r'^window 1 .*', 'window 1  150 220 300 120  150 180 300 120')
        self.assertIsNone(self.build())
        r = run("check_texts.py", "--lang", "15", self.fonts, *tables.text_files(self.texts))
        self.assertEqual(r.returncode, 0)
        self.assertIn("misfit (listed): language 15 label 457", r.stderr)
        # German's own narrower message box: its third button no longer fits.
        self.assertIn("misfit (listed): language 15 label 2: (250, 60, 80, 22) leaves the 296 x 96", r.stderr)
        self.assertIn("language 15 lacks 0 entries", r.stderr)


if __name__ == "__main__":
    unittest.main()
