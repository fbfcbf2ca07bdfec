"""The Cyrillic and complex-script translations in the running menu program
beside the real recorder, on an NTSC output: each language's descriptor and
NTSC rectangles in the dump, its own captions and rectangles, messages
formatted with a number, a Hebrew and a Persian caption drawn right to left
and a Thai label whose marks compose into their consonants' cells; and
Hebrew from the first start, its titles in their written order, then
English chosen in SYSTEM SETUP by the panel's keys, every title in
English."""

import unittest

from kivtest import find_control, focused, menu_languages, read_png_rgb
from menucase import store_ports, start_live_menu, type_login
from netclient import SET, free_port, pc_login
from screencheck import KEY, read_fb
from test_menu_config import enable_languages
from test_menu_lang import Fonts, MenuLangCase

L = menu_languages()
YEH = "\u064a"  # cp1256 has the Arabic yeh only: Persian is stored with it

# code, face, caption 11 (MAIN MENU), NTSC rectangle of window 12 (the live
# popup menu), a control the language lays out itself with its rectangle,
# message 95 formatted with 7, label 94 (under the system setup picture).
ROWS = [
    (4, "THAIFONT", "เมนูหลัก", [0, 0, 150, 240], (53, [164, 13, 56, 16]),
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
    def language(self, ui, code):
        """`lang N`, and the repaint of the live view that the change makes
        done (the tree is answered once no painting waits)."""
        answer = ui.cmd("lang %d" % code)
        return answer, ui.tree()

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
                answer, t = self.language(ui, code)
                self.assertEqual(answer, "ok lang %d %s" % (code, face))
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
                x, y = self.COLUMN[720], 40 + 24 * i
                width = int(ui.cmd("text %d %d %s" % (x, y, data.hex())).split()[2])
                self.assertEqual(width, sum(w for w, _ in self.fonts.cells(face, data)))
                self.clear_of_windows(t, x, y, width)
                drawn.append((code, face, x, y, width, data, self.snap(ui, "scripts%d.png" % i)))
        # The Thai label with its marks: consonant, SARA AM and stacked tone
        # marks take no cell of their own.
        thai = L.encode(4, "ตั้งค่าระบบ")
        _, t = self.language(ui, 4)
        tx, ty = self.COLUMN[720], 200
        width = int(ui.cmd("text %d %d %s" % (tx, ty, thai.hex())).split()[2])
        cells = self.fonts.cells("THAIFONT", thai)
        self.assertEqual((len(thai), len(cells), width), (11, 8, sum(w for w, _ in cells)))
        self.clear_of_windows(t, tx, ty, width)

        shot = self.screenshot(ui, "scripts.png")
        drawn = [(code, face, x, y, width, data, read_png_rgb(path)) for code, face, x, y, width, data, path in drawn]
        for code, face, x, y, width, data, at in drawn:
            self.shows(at, x, y, face, data)
        self.shows(shot, tx, ty, "THAIFONT", thai)
        # The first cell, TO TAO with MAI HAN-AKAT and MAI THO: the alternate
        # consonant under the composed pair of marks.
        w, base = self.glyph_bits("thai/thai16", 0xB5 - 28)
        _, marks = self.glyph_bits("thai/thai16", 6 * 0xD1 + 0xE9 - 1395)
        marks = [m.rjust(w, ".") for m in marks]
        self.assertEqual(self.cell(shot, tx, ty, w),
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


# Board control's panel keys (code, value).
LEFT, RIGHT, UP, DOWN = (0xF8, 0x27), (0xF8, 0x01), (0xF8, 0x02), (0xF8, 0x03)
ENTER, EXIT, MENU, MINUS = (0xF8, 0x19), (0xF8, 0x16), (0xF8, 0x3A), (0xF8, 0x17)
CHN_NAME_ALL = 0x1001B
TITLE_ID = 256  # + channel: the live view's title labels
# Channel 3's name with three Hebrew letters (SHIN, AYIN, RESH: "gate"):
# Hebrew draws the letters right to left on the left of "CH 03", English
# draws the bytes as Latin letters after it.
GATE = b"CH 03 \xF9\xF2\xF8"


class RtlTitlesTest(MenuLangCase):
    """Hebrew, the configured and the flash block's language before the
    first start: every channel's title in its overlay device and in its
    label on the live view reads as written (a Latin title is not turned
    into "01 CH"; the Hebrew letters of a mixed one stand on its left, right
    to left). Then English, chosen in SYSTEM SETUP by the panel's keys and
    saved: back on the live view, every label and overlay title reads the
    channel's name in English's glyphs, none kept from Hebrew."""

    def visual_bits(self, face, visual):
        """A text already in its visual order as 16 rows of '#' and '.',
        its bytes laid left to right."""
        out = [""] * 16
        for b in visual:
            for w, rows in self.fonts.cells(face, bytes([b])):
                for r in range(16):
                    out[r] += format(rows[r], "0%db" % w).replace("0", ".").replace("1", "#") if w else ""
        return out

    def overlay_title(self, ui, ch):
        """The title glyphs of channel ch's overlay device (cells whose
        pixels lie beyond the text are blank)."""
        dev = ui.tree()["dispatch"]["osd_win_dev"][ch]
        out = ui.board("osd", str(dev))
        if "window0 on" not in out:
            return None
        return [line.strip() for line in out.splitlines()[-16:]]

    def label_title(self, frame, t, ch, width):
        """Channel ch's title label in "/dev/fb1": '#' for the menu's pixels,
        '.' where the video shows through, `width` columns from its corner."""
        x0, y0 = find_control(t, TITLE_ID + ch)["rect"][:2]
        return ["".join("." if frame.px(x, y0 + r) == KEY else "#" for x in range(x0, x0 + width))
                for r in range(16)]

    def expect_titles(self, ui, face, want):
        """Every channel's overlay title and title label as `want[ch]` (rows)
        gives it."""
        for ch in range(8):
            rows = want[ch]
            cells = (len(rows[0]) + 7) // 8
            with self.subTest(face=face, channel=ch + 1, where="overlay"):
                got = ui.wait_tree("channel %d's overlay title" % (ch + 1),
                                   lambda t: (o := self.overlay_title(ui, ch)) and len(o[0]) == cells * 8 and o)
                self.assertEqual(got, [r.ljust(cells * 8, ".") for r in rows])
        t = ui.tree()
        frame = read_fb(self.root)
        for ch in range(8):
            with self.subTest(face=face, channel=ch + 1, where="label"):
                self.assertEqual(self.label_title(frame, t, ch, len(want[ch][0])), want[ch])

    def test_titles_in_hebrew_then_english(self):
        port = free_port()
        self.prepare(10)
        store_ports(self, port)
        enable_languages(self, (1, 10))
        rec, ui = start_live_menu(self)
        self.fonts = Fonts(self.root.path("/fonts"))
        t = ui.tree()
        self.assertEqual((t["lang"], t["menu_font"]), (10, "HEBRFONT"))
        # Channel 3 renamed by a PC client, as an installer names a camera.
        pc, _ = pc_login(port, "admin", "480721")
        self.addCleanup(pc.close)
        names = b"".join(("CH %02d" % (c + 1)).encode().ljust(16, b"\0") for c in range(8))
        names = names[:32] + GATE.ljust(16, b"\0") + names[48:]
        self.assertEqual(pc.ask(CHN_NAME_ALL, SET, names)["ret"], 0)
        pc.close()
        ui.wait_tree("the new name", lambda t: ui.text_bytes(find_control(t, TITLE_ID + 2)) == GATE)

        latin = ["CH %02d" % (c + 1) for c in range(8)]
        hebrew = [self.visual_bits("HEBRFONT", name.encode()) for name in latin]
        hebrew[2] = self.visual_bits("HEBRFONT", b"\xF8\xF2\xF9 CH 03")
        self.expect_titles(ui, "HEBRFONT", hebrew)

        # English in SYSTEM SETUP: MENU, the login, SYSTEM SETUP, SYSTEM,
        # the language list one up, SAVE; EXIT back to the live view.
        ui.key(*MENU)
        type_login(ui, "480721")
        ui.wait_tree("the main menu", lambda t: (w := ui.window(t, "MAINMENU")) and w["visible"])
        for _ in range(8):
            focus = focused(ui.tree())
            if focus == [85]:
                break
            ui.key(*(RIGHT if not focus or focus[0] < 85 else LEFT))
            ui.wait_tree("the focus moved", lambda t: focused(t) != focus)
        ui.key(*ENTER)
        ui.wait_tree("the hub", lambda t: (w := ui.window(t, "SYSSET")) and w["visible"] and find_control(t, 162)["focus"])
        ui.key(*ENTER)
        grid = lambda t: [d for d in t["kit"]["dialogs"] if d["id"] == 26][0]["grid"]["id"]
        ui.wait_tree("the system setup", lambda t: (w := ui.window(t, "NORMALSET")) and w["visible"] and
                     grid(t) == 198)
        for _ in range(3):
            ui.key(*UP)
        ui.wait_tree("the language list focused", lambda t: grid(t) == 193)
        ui.key(*MINUS)
        ui.wait_tree("English previewed", lambda t: t["config"]["normalset"]["chosen"] == 1)
        for _ in range(3):
            ui.key(*DOWN)
        ui.wait_tree("SAVE focused", lambda t: grid(t) == 198)
        ui.key(*ENTER)
        ui.wait_tree("the result box", lambda t: t["kit"]["boxes"])
        self.assertEqual(ui.tree()["config"]["normalset"]["last_result"], 90)
        for what in ("the box", "the system setup", "the hub", "the main menu"):
            before = len([w for w in ui.tree()["windows"] if w["visible"]])
            ui.key(*EXIT)
            ui.wait_tree(what + " closed", lambda t: len([w for w in t["windows"] if w["visible"]]) < before)
        t = ui.wait_tree("the live view alone", lambda t: [w["class"] for w in t["windows"] if w["visible"]] ==
                         ["KIVWIN"] and t)
        self.assertEqual((t["lang"], t["menu_font"]), (1, "LATINFONT"))
        english = [self.fonts.bits("LATINFONT", name.encode()) for name in latin]
        english[2] = self.fonts.bits("LATINFONT", GATE)
        self.expect_titles(ui, "LATINFONT", english)


if __name__ == "__main__":
    unittest.main()
