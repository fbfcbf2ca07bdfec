"""The Chinese, Japanese and Korean menus in the running menu program beside
the real recorder: the test socket's `lang` switches to each language, the
dump shows its descriptor with its own name and rectangles (the NTSC ones
on an NTSC output), its texts and the texts beside the tables come back in
its code page, its own name draws in its font, the messages that take a
number are formatted with it, and a channel name is cut for a fixed field
on a character boundary of its code page."""

import unittest

from kivtest import menu_languages, read_png_rgb
from test_menu_lang import MenuLangCase

L = menu_languages()

# Extras by their index in lang_extra_t.
DHCP, DDNS_SUBMIT, TV, DEVICE_QUESTION, BACKUP_ALL, DISK_TIP = 0, 2, 5, 7, 8, 9

# (code, expectations): the face; the own name; window rectangles as
# (PAL/VGA, NTSC); control rectangles; texts of the descriptor by (kind, id)
# (extras by their index in lang_extra_t); messages formatted with 7; and,
# where given, a channel name with what a 16-byte field keeps of it.
ROWS = [
    (0, {
        "face": "HZKFONT",
        "name": "简体中文",
        "windows": {1: ([160, 220, 400, 120], [160, 180, 400, 120])},
        "controls": {0: [90, 60, 80, 22]},
        "texts": {("caption", 11): "主菜单", ("label", 355): "发件人地址",
                  ("label", 26): " 序号 通道 类型  大小     开始      结束",
                  ("message", 26): " 主菜单", ("message", 29): "全部", ("message", 227): "是否删除帐号：%s？",
                  ("extra", DHCP): "自动获取IP地址", ("extra", DDNS_SUBMIT): "DDNS注册", ("extra", TV): "电视显示器",
                  ("extra", DEVICE_QUESTION): "确定更换显示设备吗？%d", ("extra", BACKUP_ALL): "全部",
                  ("extra", DISK_TIP): "系统正在初始化......"},
        "formatted": {95: "PPPoE正在拨号，第7次", 300: "确定调整VGA分辨率吗？7"},
        "cut": ("A前门入口摄像机功能", "A前门入口摄像机"),
    }),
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
    # Big5: the character across the limit (0xA5 0x5C) has a second byte
    # below 0x80, which the font still takes as its pair.
    (11, {
        "face": "BIG5FONT",
        "name": "繁體中文",
        "windows": {1: ([150, 220, 420, 120], [150, 180, 420, 120])},
        "controls": {0: [90, 60, 80, 22]},
        "texts": {("caption", 11): "主選單", ("label", 355): "寄件者位址",
                  ("label", 26): " 序號 通道 類型  大小     開始      結束",
                  ("message", 26): " 主選單", ("message", 29): "全部", ("message", 227): "是否刪除帳號：%s？",
                  ("extra", DHCP): "AUTO ASSIGN IP(DHCP)", ("extra", DDNS_SUBMIT): "DDNS SUBMIT",
                  ("extra", TV): "TV MONITOR", ("extra", DEVICE_QUESTION): "ARE YOU SURE CHANGE DISPLAY DEVICE? %d",
                  ("extra", BACKUP_ALL): " ALL", ("extra", DISK_TIP): "SYSTEM INITIALIZING......"},
        "formatted": {95: "PPPoE撥號中，第7次", 300: "確定調整VGA解析度嗎？7"},
        "cut": ("A前門入口攝影機功能", "A前門入口攝影機"),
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
                self.assertEqual(hex_text(code, d["name"]), want["name"])
                for w, rects in want["windows"].items():
                    r = rects[column]
                    self.assertEqual(d["wins"][w], r, "window %d" % w)
                    # Created where the screen's offsets move it.
                    placed = [r[0] + d["off"][0], r[1] + d["off"][1]] + r[2:]
                    self.assertEqual([int(v) for v in ui.cmd("desc window %d" % w).split()[4:8]], placed)
                for c, r in want["controls"].items():
                    self.assertEqual([int(v) for v in ui.cmd("desc control %d" % c).split()[4:8]], r)
                for (kind, ident), text in want["texts"].items():
                    word = ui.cmd("desc %s %d" % (kind, ident)).split()[4]
                    self.assertEqual(hex_text(code, word), text, "%s %d" % (kind, ident))
                for index, text in want["formatted"].items():
                    got = hex_text(code, ui.cmd("msg %d 7" % index).split()[3])
                    self.assertEqual(got, text)
                    self.assertIn("7", got)
                # A message whose placeholder is a text is never handed a number.
                with self.assertRaisesRegex(AssertionError, "error msg 227 takes no single number"):
                    ui.cmd("msg 227 7")
                if "cut" in want:
                    name, kept = (L.encode(code, s) for s in want["cut"])
                    self.assertGreater(len(name), 16)
                    self.assertEqual(ui.cmd("cut 16 %s" % name.hex()), "ok cut %d %s" % (len(kept), kept.hex()))
                data = L.encode(code, want["name"])
                x, y = self.COLUMN[t["screen"][0]], 60 + 24 * i
                width = int(ui.cmd("text %d %d %s" % (x, y, data.hex())).split()[2])
                self.assertEqual(width, 16 * len(want["name"]))  # one pair a character
                self.clear_of_windows(t, x, y, width)
                drawn.append((x, y, want["face"], data, self.snap(ui, "names%d.png" % i)))
        for x, y, face, data, path in drawn:
            self.shows(read_png_rgb(path), x, y, face, data)
        # The bytes of a double-byte name in a single-byte page are cut at
        # the limit.
        self.assertEqual(ui.cmd("lang 1"), "ok lang 1 LATINFONT")
        code, want = next(row for row in ROWS if "cut" in row[1])
        data = L.encode(code, want["cut"][0])
        self.assertEqual(ui.cmd("cut 16 %s" % data.hex()), "ok cut 16 %s" % data[:16].hex())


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
