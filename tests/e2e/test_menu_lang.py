"""The menu program's languages with the real recorder: the flash block's
default language chooses the font at start, every face draws on the monitor
and into a channel's overlay as the generated font files say, and an NTSC
output takes the language's NTSC descriptor."""

import os
import struct
import subprocess
import sys
import unittest

from kivtest import SOURCE, Menu, RecorderCase, all_windows, menu_languages, prog, read_png_rgb, wait_menu_layer
from netclient import free_port

sys.path.insert(0, os.path.join(SOURCE, "menu", "core", "lang", "gen"))
import fontfiles  # noqa: E402

L = menu_languages()
FLASH_LANG = 0xFFB80 + 36  # the flash block's default language

# One text per face: (language, text).
FACES = [
    (0, "简体中文 ABC"),
    (19, "ČEŠTINA"),
    (3, "TÜRKÇE İĞŞ"),
    (4, "ภาษาไทย กี่"),
    (5, "РУССКИЙ"),
    (6, "日本語"),
    (10, "עברית"),
    (11, "繁體中文"),
    (12, "POLSKI ŁŻŚ"),
    (13, "한국어"),
    (14, "فارسی"),
    (20, "LATVIEŠU ĀĒ"),
]


class Fonts:
    """The generated font files the root's menu program reads, decoded by the
    test: the pixels a text must show."""

    def __init__(self, folder):
        self.files = {}
        for name in fontfiles.ALL_FILES:
            with open(os.path.join(folder, name), "rb") as f:
                self.files[name] = f.read()
        self.ft = {name: fontfiles.ft_read(self.files[name], name, *fontfiles.FT_FILES[name])
                   for name in fontfiles.FT_FILES}

    def glyph(self, name, n):
        """(width, rows as ints whose bit width - 1 - x is column x)."""
        data = self.files[name]
        if name in fontfiles.CELL_FILES:
            cell = data[n * 16:n * 16 + 16] if (n + 1) * 16 <= len(data) else bytes(16)
            return 8, list(cell)
        if name in fontfiles.GRID_FILES:
            cell = data[n * 32:n * 32 + 32]
            return 16, [cell[2 * r] << 8 | cell[2 * r + 1] for r in range(16)]
        w, h, nbytes, off = self.ft[name][n]
        bpr = (w + 7) // 8
        return w, [int.from_bytes(data[off + r * bpr:off + (r + 1) * bpr], "big") >> (bpr * 8 - w) if w else 0
                   for r in range(16)]

    def cells(self, face, text):
        """The text's cells from left to right on the screen (width, rows)."""
        units = fontfiles.glyphs_of(face, text)
        cells = []
        for span in sorted({(u[2], u[3]) for u in units}):
            parts = [self.glyph(u[0], u[1]) for u in units if (u[2], u[3]) == span and u[0] is not None]
            if not parts:
                continue
            w, rows = parts[0]
            for mw, mrows in parts[1:]:  # marks over the last 8 columns of their base
                shift = w - 8 if w >= 8 else 0
                rows = [r | (m << (w - shift - mw)) for r, m in zip(rows, mrows)]
            cells.append((w, rows))
        if face in ("HEBRFONT", "PSFONT"):
            cells.reverse()  # all letters: drawn from the last
        return cells

    def bits(self, face, text):
        """The text as 16 rows of '#' and '.'."""
        out = [""] * 16
        for w, rows in self.cells(face, text):
            for r in range(16):
                out[r] += format(rows[r], "0%db" % w).replace("0", ".").replace("1", "#") if w else ""
        return out


class MenuLangCase(RecorderCase):
    # Where the tests draw their texts on the live view, by the screen's
    # width: the column right of every channel's title label and icons,
    # above the logo (VGA 1024 and NTSC, nine windows). A language change
    # repaints its windows' backgrounds across the bounding box of all it
    # redraws, and a state the recorder pushes may repaint icons and titles
    # at any time: none of that reaches this column.
    COLUMN = {1024: 856, 720: 560}

    def clear_of_windows(self, t, x, y, width):
        """No window of the live view but the main one meets the text's cells
        at (x, y) in the tree `t`."""
        for w in all_windows(t):
            if w["visible"] and w["class"] != "KIVWIN":
                left, top, right, bottom = w["rect"]
                self.assertFalse(left < x + width and x < right and top < y + 16 and y < bottom,
                                 "window %s %d at %r meets the text at (%d, %d)" % (w["class"], w["id"], w["rect"], x, y))

    def prepare(self, lang, *cfg):
        """A root whose flash block and configuration say `lang`."""
        def kiv_cfg(*args):
            r = subprocess.run([prog("kiv_cfg")] + list(args), env=self.root.env(), capture_output=True, text=True,
                               timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            return r.stdout
        kiv_cfg("show")
        # Ports of its own: a recorder on the default ports elsewhere on the
        # machine would make this one restart the board.
        kiv_cfg("ports", str(free_port()), str(free_port()))
        with open(self.root.path("/dev/mtd2"), "r+b") as f:
            f.seek(FLASH_LANG)
            f.write(struct.pack("<I", lang))
        self.assertIn("lang %d " % lang, kiv_cfg("lang", str(lang)))
        for args in cfg:
            kiv_cfg(*args)
        if ("video-system", "NTSC") in cfg:
            # The boot script already on NTSC: the recorder's first start
            # does not restart the board to change it, under the test's feet.
            path = self.root.path("/mnt/mtd/boot.sh")
            with open(path) as f:
                script = f.read()
            with open(path, "w") as f:
                f.write(script.replace("STANDARD=PAL", "STANDARD=NTSC"))

    def up(self, *args, **env):
        rec = self.start(*args, KIV_MENU_PROGRAM="", KIV_MENU_TEST=1, **env)
        wait_menu_layer(rec, self.root)
        ui = Menu(self.root)
        self.addCleanup(ui.close)
        t = ui.wait_tree("the first push", lambda t: t["link"]["tags"].get("0x3000b") == 8)
        self.fonts = Fonts(self.root.path("/fonts"))
        return rec, ui, t

    def shows(self, shot, x, y, face, text):
        """The screenshot's pixels from (x, y): dark where the text's glyphs
        are set, light elsewhere, across the text's width."""
        want = self.fonts.bits(face, text)
        _, _, rows = shot
        got = []
        for r in range(16):
            line = rows[y + r]
            got.append("".join("#" if sum(line[3 * i:3 * i + 3]) < 3 * 100 else "." if min(line[3 * i:3 * i + 3]) > 200
                               else "?" for i in range(x, x + len(want[0]))))
        self.assertEqual(got, want, "%s at (%d, %d)" % (face, x, y))

    def screenshot(self, ui, name):
        return read_png_rgb(self.snap(ui, name))

    def snap(self, ui, name):
        """A screenshot's file, taken now, to be read later (quick: a test
        that draws on the screen in each language takes one a language,
        before the next language's repaint covers what it drew)."""
        path = self.root.path("/" + name)
        ui.board("screenshot", path)
        return path


class LangStartTest(MenuLangCase):
    def test_the_flash_blocks_language_then_every_face_on_the_monitor_and_in_an_overlay(self):
        self.prepare(0)
        rec, ui, t = self.up()
        # The start chose language 0 from the flash block: its font and its
        # PAL/VGA descriptor (a VGA 1024 screen).
        self.assertEqual((t["lang"], t["menu_font"]), (0, "HZKFONT"))
        self.assertEqual((t["lang_desc"]["lang"], t["lang_desc"]["standard"]), (0, "pal_vga"))
        self.assertEqual(t["lang_desc"]["wins"][1], [160, 220, 400, 120])  # Chinese's own INFORMATION box
        main = ui.window(t, "KIVWIN")
        self.assertEqual((main["text"], main["font"]), ("Kivosd", "HZKFONT"))
        self.assertIn({"step": 6, "name": "select_language", "ran": True}, t["hooks"])
        self.assertEqual(L.decode(0, bytes.fromhex(t["lang_desc"]["popup"][12])), " 主菜单")

        # Every face, each language applied in turn, a text on the screen,
        # drawn once the live view has been drawn anew in the language (the
        # tree is answered once no painting waits) and taken at once.
        drawn = []
        for i, (code, text) in enumerate(FACES):
            face = L.face(code)
            self.assertEqual(ui.cmd("lang %d" % code), "ok lang %d %s" % (code, face))
            t = ui.tree()
            data = L.encode(code, text)
            x, y = self.COLUMN[1024], 40 + 24 * i
            width = int(ui.cmd("text %d %d %s" % (x, y, data.hex())).split()[2])
            self.assertEqual(width, sum(w for w, _ in self.fonts.cells(face, data)), face)
            self.clear_of_windows(t, x, y, width)
            drawn.append((x, y, face, data, self.snap(ui, "face%d.png" % i)))
        t = ui.tree()
        self.assertEqual((t["lang"], t["menu_font"], ui.window(t, "KIVWIN")["font"]), (20, "LVFONT", "LVFONT"))
        for x, y, face, data, path in drawn:
            self.shows(read_png_rgb(path), x, y, face, data)

        # A title into channel 2's overlay as glyph cells: Chinese, then
        # Russian packed from its proportional glyphs.
        for code, text in ((0, "通道二"), (5, "КАНАЛ 2")):
            ui.cmd("lang %d" % code)
            # A language change has the clock's next second draw every
            # overlay title anew: waited for, so that the text stays.
            second = ui.tree()["dispatch"]["clock"]
            ui.wait_tree("the clock's next second", lambda t: t["dispatch"]["clock"] != second)
            data = L.encode(code, text)
            ui.cmd("text osd 2 %s" % data.hex())
            want = self.fonts.bits(L.face(code), data)
            cells = (len(want[0]) + 7) // 8
            out = ui.board("osd", "2")
            self.assertIn("window0 on", out)
            self.assertIn("cells=%d first=0" % cells, out)
            rows = [line.strip() for line in out.splitlines()[-16:]]
            self.assertEqual(rows, [r.ljust(cells * 8, ".") for r in want], text)


class LangNtscTest(MenuLangCase):
    def test_russian_on_an_ntsc_output_takes_its_ntsc_descriptor(self):
        self.prepare(5, ("video-system", "NTSC"))
        rec, ui, t = self.up("2864", "2", "cv", KIV_BOARD_OUTPUT="cvbs")
        self.assertEqual((t["screen_kind"]["kind"], t["screen"]), ("NTSC", [720, 480]))
        self.assertEqual((t["lang"], t["menu_font"]), (5, "RUSFONT"))
        d = t["lang_desc"]
        self.assertEqual((d["lang"], d["standard"]), (5, "ntsc"))
        self.assertEqual(d["wins"][4], [484, 324, 234, 154])  # the logo's place on 480 lines
        self.assertEqual(d["wins"][12], [0, 0, 180, 240])  # Russian's wider popup
        self.assertEqual([L.decode(5, bytes.fromhex(h)) for h in d["popup"][:3]], [" 1 ЭКРАН", " 4 ЭКРАНА", " 8 ЭКРАНОВ"])
        self.assertEqual(L.decode(5, bytes.fromhex(d["days"][0])), "ВС")
        data = L.encode(5, "ГЛАВНОЕ МЕНЮ")
        ui.cmd("text 100 400 %s" % data.hex())
        self.shows(self.screenshot(ui, "ntsc.png"), 100, 400, "RUSFONT", data)
        # German on the same screen: its NTSC descriptor, English's rectangles.
        self.assertEqual(ui.cmd("lang 15"), "ok lang 15 LATINFONT")
        d = ui.tree()["lang_desc"]
        self.assertEqual((d["lang"], d["standard"], d["wins"][12]), (15, "ntsc", [0, 0, 150, 240]))
        self.assertEqual(L.decode(15, bytes.fromhex(d["popup"][12])), " HAUPTMENÜ")
        # A language whose font file went missing: refused, the menu stays
        # German (the menu's console is the launcher's).
        os.remove(self.root.path("/fonts/korean/kr16"))
        with self.assertRaisesRegex(AssertionError, "error lang no font KRFONT"):
            ui.cmd("lang 13")
        self.procs[1].wait_for("select_language: no font KRFONT for language 13, the language stays 15")
        t = ui.tree()
        self.assertEqual((t["lang"], t["menu_font"], t["lang_desc"]["lang"]), (15, "LATINFONT", 15))


if __name__ == "__main__":
    unittest.main()
