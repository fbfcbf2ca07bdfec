"""The font generator and the build's checker: a fresh generation from the
installed unifont package gives the build's files and passes the checker;
damaged files and texts without glyphs fail it (the texts' own faults:
menu/screens/texts/tests/test_tables.py)."""

import filecmp
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "..", "gen")
TEXTS = os.path.join(HERE, "..", "..", "..", "screens", "texts")
CHECK_TEXTS = os.path.join(TEXTS, "gen", "check_texts.py")
sys.path.insert(0, GEN)
import fontfiles  # noqa: E402

FONTS = os.environ["KIV_FONTS_DIR"]
UNIFONT = os.environ.get("KIV_UNIFONT_DIR", "/usr/share/unifont")


def run(script, *args):
    return subprocess.run([sys.executable, "-B", os.path.join(GEN, script), *args], capture_output=True, text=True)


def text_files(folder=TEXTS):
    return sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".txt"))


class GeneratorTest(unittest.TestCase):
    def test_a_fresh_generation_gives_the_builds_files(self):
        with tempfile.TemporaryDirectory() as out:
            r = run("make_fonts.py", UNIFONT, out)
            self.assertEqual(r.returncode, 0, r.stderr)
            for name in fontfiles.ALL_FILES:
                self.assertTrue(filecmp.cmp(os.path.join(out, name), os.path.join(FONTS, name), shallow=False), name)
            r = run("check_fonts.py", out)
            self.assertEqual(r.returncode, 0, r.stderr)
            r = subprocess.run([sys.executable, "-B", CHECK_TEXTS, out, *text_files()], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)

    def test_without_the_package_nothing_is_made(self):
        with tempfile.TemporaryDirectory() as empty, tempfile.TemporaryDirectory() as out:
            r = run("make_fonts.py", empty, out)
            self.assertEqual(r.returncode, 1)
            self.assertIn("unifont", r.stderr)
            self.assertEqual(os.listdir(out), [])

    def test_the_thai_compositions_keep_the_widths_of_their_glyphs(self):
        with open(os.path.join(FONTS, "thai/thai16"), "rb") as f:
            data = f.read()
        e = fontfiles.ft_read(data, "thai", 874, 179)
        for v in fontfiles.THAI_UPPER_VOWELS:
            for t in fontfiles.THAI_TONES:
                self.assertEqual(e[fontfiles.thai_pair(v, t)][0], e[fontfiles.thai_std(v)][0])
        for c in range(0xA1, 0xCF):
            self.assertEqual(e[fontfiles.thai_alt(c)][0], e[fontfiles.thai_std(c)][0])


class CheckerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.fonts = os.path.join(self.dir, "fonts")
        shutil.copytree(FONTS, self.fonts)
        self.texts = os.path.join(self.dir, "texts")
        shutil.copytree(TEXTS, self.texts)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def patch(self, name, offset, data):
        with open(os.path.join(self.fonts, name), "r+b") as f:
            f.seek(offset)
            f.write(data)

    def entry(self, name, n):
        return 16 + 8 * n

    def check(self):
        """The fonts' checker, then the texts' checker on these fonts."""
        r = run("check_fonts.py", self.fonts)
        if r.returncode:
            return r
        return subprocess.run([sys.executable, "-B", CHECK_TEXTS, self.fonts, *text_files(self.texts)],
                              capture_output=True, text=True)

    def test_damaged_files_fail(self):
        cases = [
            ("a wrong set id", lambda: self.patch("russian/rus16", 4, struct.pack("<H", 865)), "set id 865"),
            ("a wrong magic", lambda: self.patch("persian/psb16", 0, b"TF"), "magic"),
            ("an entry outside its file",
             lambda: self.patch("hebrew/hebr16", self.entry("hebr16", 3) + 4, struct.pack("<I", 1 << 20)),
             "outside the file"),
            ("a glyph wider than 16", lambda: self.patch("thai/thai16", self.entry("thai16", 0), bytes([17])),
             "17 pixels wide"),
            ("a glyph not 16 high", lambda: self.patch("persian/psi16", self.entry("psi16", 70) + 1, bytes([15])),
             "15 rows high"),
            ("a Thai mark wider than 8",
             lambda: self.patch("thai/thai16", self.entry("thai16", 0xD4 - 0xA1), bytes([9, 16, 32, 0])),
             "mark entry"),
            ("a cut 16 x 16 file", lambda: os.truncate(os.path.join(self.fonts, "korean/kr16"), 1000), "1000 bytes"),
            ("a missing file", lambda: os.remove(os.path.join(self.fonts, "latvian/lv16")), "latvian/lv16"),
        ]
        for what, damage, said in cases:
            with self.subTest(what):
                shutil.rmtree(self.fonts)
                shutil.copytree(FONTS, self.fonts)
                damage()
                r = self.check()
                self.assertEqual(r.returncode, 1, what)
                self.assertIn(said, r.stderr)

    def test_a_text_code_without_a_glyph_fails(self):
        # The Cyrillic letter R (0xC0) blanked: the Russian texts use it.
        with open(os.path.join(self.fonts, "russian/rus16"), "rb") as f:
            data = f.read()
        _, _, nbytes, off = fontfiles.ft_read(data, "rus16", 866, 95)[0xC0 - 0xA1]
        self.patch("russian/rus16", off, bytes(nbytes))
        r = self.check()
        self.assertEqual(r.returncode, 1)
        self.assertIn("language 5", r.stderr)
        self.assertIn("blank", r.stderr)


if __name__ == "__main__":
    unittest.main()
