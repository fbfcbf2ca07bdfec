"""The Chinese, Japanese and Korean menus in the running menu program beside
the real recorder: the test socket's `lang` switches to each language, the
dump shows its descriptor with its own rectangles (the NTSC ones on an NTSC
output), its texts come back in its code page, its own name draws in its
font, and the messages that take a number are formatted with it."""

import unittest

from kivtest import menu_languages
from test_menu_lang import MenuLangCase

L = menu_languages()

# (code, expectations): the face; the own name; window rectangles as
# (PAL/VGA, NTSC); control rectangles; texts of the descriptor by (kind, id)
# (extras by their index in lang_extra_t); messages formatted with 7.
ROWS = [
    (6, {
        "face": "JPSFONT",
        "name": "日本語",
        "windows": {1: ([150, 220, 420, 120], [150, 180, 420, 120]), 13: ([0, 0, 112, 168], [0, 0, 112, 168])},
        "controls": {212: [300, 177, 104, 16]},
        "texts": {("caption", 11): "メインメニュー", ("label", 355): "送信元アドレス",
                  ("label", 26): " 番号 CH  種別   サイズ   開始      終了",
                  ("message", 26): " メインメニュー", ("extra", 0): "AUTO ASSIGN IP(DHCP)"},
        "formatted": {95: "PPPoE接続中 試行7回", 300: "VGA解像度を変更しますか? 7"},
    }),
    (13, {
        "face": "KRFONT",
        "name": "한국어",
        "windows": {1: ([150, 220, 420, 120], [150, 180, 420, 120])},
        "controls": {0: [90, 60, 80, 22]},
        "texts": {("caption", 11): "메인 메뉴", ("label", 355): "보내는 주소",
                  ("label", 26): " 번호 CH  유형   크기     시작      종료",
                  ("message", 26): " 메인 메뉴", ("extra", 0): "DHCP IP", ("extra", 2): "DDNS 전송",
                  ("extra", 3): "DDNS REGISTER FAILURE!"},
        "formatted": {95: "PPPoE 연결 중, 시도 7회", 300: "VGA 해상도를 변경하시겠습니까? 7"},
    }),
]


def hex_text(code, word):
    return "" if word == "-" else L.decode(code, bytes.fromhex(word))


class CjkCase(MenuLangCase):
    def each_language(self, ui, standard):
        """Steps through ROWS on the running menu; `standard` is the
        descriptor the screen takes ("pal_vga" or "ntsc")."""
        column = 0 if standard == "pal_vga" else 1
        drawn = []
        for i, (code, want) in enumerate(ROWS):
            with self.subTest(language=code):
                self.assertEqual(ui.cmd("lang %d" % code), "ok lang %d %s" % (code, want["face"]))
                t = ui.tree()
                d = t["lang_desc"]
                self.assertEqual((t["lang"], t["menu_font"], d["lang"], d["standard"]),
                                 (code, want["face"], code, standard))
                for w, rects in want["windows"].items():
                    self.assertEqual(d["wins"][w], rects[column], "window %d" % w)
                for c, r in want["controls"].items():
                    self.assertEqual([int(v) for v in ui.cmd("desc control %d" % c).split()[4:8]], r)
                for (kind, ident), text in want["texts"].items():
                    word = ui.cmd("desc %s %d" % (kind, ident)).split()[4]
                    self.assertEqual(hex_text(code, word), text, "%s %d" % (kind, ident))
                for index, text in want["formatted"].items():
                    got = hex_text(code, ui.cmd("msg %d 7" % index).split()[3])
                    self.assertEqual(got, text)
                    self.assertIn("7", got)
                data = L.encode(code, want["name"])
                x, y = 40, 60 + 24 * i
                width = int(ui.cmd("text %d %d %s" % (x, y, data.hex())).split()[2])
                self.assertEqual(width, 16 * len(want["name"]))  # one pair a character
                drawn.append((x, y, want["face"], data))
        shot = self.screenshot(ui, "names.png")
        for x, y, face, data in drawn:
            self.shows(shot, x, y, face, data)


class CjkVgaTest(CjkCase):
    def test_each_language_on_a_vga_screen(self):
        self.prepare(1)
        rec, ui, t = self.up()
        self.each_language(ui, "pal_vga")


class CjkNtscTest(CjkCase):
    def test_each_language_on_an_ntsc_output(self):
        self.prepare(1, ("video-system", "NTSC"))
        rec, ui, t = self.up("2864", "2", "cv", KIV_BOARD_OUTPUT="cvbs")
        self.each_language(ui, "ntsc")


if __name__ == "__main__":
    unittest.main()
