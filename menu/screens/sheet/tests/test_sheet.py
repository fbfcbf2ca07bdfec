"""The review sheets: English's PAL and NTSC sheets equal the checked-in
ones (KIV_UPDATE_REFERENCES=1 rewrites them; a mismatch leaves the new
sheet beside the test's output), every other language draws its sheet with its
own name and the pictures of it at the top, and
a wrong call is refused."""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

SHEET = os.environ["KIV_SHEET"]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests", "e2e"))
from kivtest import read_png_rgb  # noqa: E402

REFS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "references")


def pixels(path):
    """(width, height, the unfiltered-stream bytes) of a PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat, size = 8, b"", None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IHDR":
            size = struct.unpack(">II", data[pos + 8:pos + 16])
        elif kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + n]
        pos += 12 + n
    return size[0], size[1], zlib.decompress(idat)


class SheetTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def sheet(self, lang, standard):
        out = os.path.join(self.dir, f"{lang}_{standard}.png")
        r = subprocess.run([SHEET, str(lang), standard, out], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return out, r.stdout

    def test_englishs_sheets_equal_the_references(self):
        for standard, std in (("PAL", 1), ("NTSC", 0)):
            with self.subTest(standard):
                out, said = self.sheet(1, standard)
                self.assertIn(f"sheet lang 1 {standard} descriptor lang_descs[1][{std}]", said)
                ref = os.path.join(REFS, f"english_{standard.lower()}.png")
                if os.environ.get("KIV_UPDATE_REFERENCES") == "1":
                    shutil.copy(out, ref)
                self.assertTrue(os.path.exists(ref), f"no reference {ref}")
                if pixels(out) != pixels(ref):
                    keep = os.path.join(os.getcwd(), os.path.basename(ref))
                    shutil.copy(out, keep)
                    self.fail(f"the sheet differs from {ref}; the new one is {keep}")

    def test_every_language_draws_its_sheet(self):
        for lang in range(21):
            with self.subTest(lang):
                out, said = self.sheet(lang, "PAL" if lang % 2 else "NTSC")
                w, h, _ = pixels(out)
                self.assertEqual(w, 1480)
                self.assertGreater(h, 2000)

    def test_the_top_line_shows_the_own_name_and_its_pictures(self):
        # The pictures of a name are drawn at build time in the same font as
        # the sheet draws the name with: the same glyph pixels, in their own
        # colours. English has no pictures (every menu font draws its name).
        for lang, pictures in ((0, 2), (5, 2), (6, 2), (13, 2), (14, 2), (20, 2), (1, 0)):
            with self.subTest(lang):
                out, said = self.sheet(lang, "PAL")
                places = re.findall(r"^(own name|name picture) at (\d+),(\d+) (\d+)x(\d+)$", said, re.M)
                self.assertEqual([p[0] for p in places], ["own name"] + ["name picture"] * pictures)
                _, _, rows = read_png_rgb(out)

                def ink(x, y, cw, ch):
                    back = rows[y][3 * x:3 * x + 3]
                    return {(i, j) for j in range(ch) for i in range(cw)
                            if rows[y + j][3 * (x + i):3 * (x + i) + 3] != back}

                name = ink(*map(int, places[0][1:]))
                self.assertGreater(len(name), 20)
                for p in places[1:]:
                    self.assertEqual(ink(*map(int, p[1:])), name)

    def test_a_wrong_call_is_refused(self):
        for args in (["21", "PAL", "x.png"], ["1", "SECAM", "x.png"], ["1", "PAL"]):
            r = subprocess.run([SHEET] + args, capture_output=True, text=True, cwd=self.dir)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn("usage", r.stderr)


if __name__ == "__main__":
    unittest.main()
