"""The Chinese, Japanese and Korean menu texts in the running menu program
beside the real recorder. The test socket's `lang` steps through the
languages of the table below, one row a language: each one's descriptor
(PAL/VGA on a VGA screen, NTSC on a composite output) with its own name and
INFORMATION box, texts of the tables and beside them in its code page,
messages 95 and 300 formatted with a number, and a channel name cut for a
16-byte field on a character boundary of its code page."""

import unittest

from kivtest import menu_languages
from test_menu_lang import MenuLangCase

L = menu_languages()

# Extras by their number in the test socket's `desc extra ID`.
DHCP, DDNS_SUBMIT, TV, DEVICE_QUESTION, BACKUP_ALL, DISK_TIP = 0, 2, 5, 7, 8, 9

# One row a language:
#   code, face, own name,
#   INFORMATION box (window 1) on PAL/VGA and on NTSC,
#   (kind, id, text) entries of the descriptor and of the texts beside it,
#   messages 95 and 300 formatted with 7,
#   a channel name and what a 16-byte field keeps of it.
ROWS = [
    (0, "HZKFONT", "简体中文",
     [160, 220, 400, 120], [160, 180, 400, 120],
     [("caption", 11, "主菜单"), ("label", 355, "发件人地址"), ("label", 26, "序号 通道 类型   大小     开始      结束"),
      ("message", 29, "全部"), ("message", 227, "是否删除帐号：%s？"), ("extra", DHCP, "自动获取IP地址"),
      ("extra", DDNS_SUBMIT, "DDNS注册"), ("extra", TV, "电视显示器"), ("extra", DEVICE_QUESTION, "确定更换显示设备吗？%d"),
      ("extra", BACKUP_ALL, "全部"), ("extra", DISK_TIP, "系统正在初始化......")],
     "PPPoE正在拨号，第7次", "确定调整VGA分辨率吗？7",
     "A前门入口摄像机功能", "A前门入口摄像机"),
    # Big5: the seventh character (0xA5 0x5C) straddles the limit with a
    # second byte below 0x80, which the font still takes as its pair.
    (11, "BIG5FONT", "繁體中文",
     [150, 220, 420, 120], [150, 180, 420, 120],
     [("caption", 11, "主選單"), ("label", 355, "寄件者位址"), ("label", 26, "序號 通道 類型   大小     開始      結束"),
      ("message", 29, "全部"), ("message", 227, "是否刪除帳號：%s？"), ("extra", DHCP, "AUTO ASSIGN IP(DHCP)"),
      ("extra", DDNS_SUBMIT, "DDNS SUBMIT"), ("extra", TV, "TV MONITOR"),
      ("extra", DEVICE_QUESTION, "ARE YOU SURE CHANGE DISPLAY DEVICE? %d"), ("extra", BACKUP_ALL, " ALL"),
      ("extra", DISK_TIP, "SYSTEM INITIALIZING......")],
     "PPPoE撥號中，第7次", "確定調整VGA解析度嗎？7",
     "A前門入口攝影機功能", "A前門入口攝影機"),
]


def text(ui, code, kind, ident):
    """An entry of the current descriptor as text (`desc` answers hex)."""
    word = ui.cmd("desc %s %d" % (kind, ident)).split()[4]
    return "" if word == "-" else L.decode(code, bytes.fromhex(word))


def rect(ui, kind, ident):
    return [int(v) for v in ui.cmd("desc %s %d" % (kind, ident)).split()[4:8]]


def message(ui, code, index, number):
    return L.decode(code, bytes.fromhex(ui.cmd("msg %d %d" % (index, number)).split()[3]))


class CjkVgaTest(MenuLangCase):
    def test_each_language_on_a_vga_screen(self):
        self.prepare(1)
        rec, ui, t = self.up()
        for code, face, name, info_pal, _, entries, msg95, msg300, channel, kept in ROWS:
            with self.subTest(code=code):
                self.assertEqual(ui.cmd("lang %d" % code), "ok lang %d %s" % (code, face))
                t = ui.tree()
                d = t["lang_desc"]
                self.assertEqual((t["lang"], t["menu_font"], d["lang"], d["standard"]), (code, face, code, "pal_vga"))
                self.assertEqual(L.decode(code, bytes.fromhex(d["name"])), name)
                self.assertEqual(d["wins"][1], info_pal)
                # Created in the middle of the 1024 x 768 screen.
                self.assertEqual(rect(ui, "window", 1), [info_pal[0] + 160, info_pal[1] + 96] + info_pal[2:])
                for kind, ident, want in entries:
                    self.assertEqual(text(ui, code, kind, ident), want, "%s %d" % (kind, ident))
                self.assertEqual(message(ui, code, 95, 7), msg95)
                self.assertEqual(message(ui, code, 300, 7), msg300)
                self.assertIn("7", msg95)
                self.assertIn("7", msg300)
                with self.assertRaisesRegex(AssertionError, "error msg 227 takes no single number"):
                    ui.cmd("msg 227 7")
                # A channel name in a 16-byte field: whole characters only.
                data = L.encode(code, channel)
                self.assertGreater(len(data), 16)
                want = L.encode(code, kept)
                self.assertEqual(ui.cmd("cut 16 %s" % data.hex()), "ok cut %d %s" % (len(want), want.hex()))
        # The same bytes in a single-byte page are cut at the limit.
        self.assertEqual(ui.cmd("lang 1"), "ok lang 1 LATINFONT")
        data = L.encode(ROWS[0][0], ROWS[0][8])
        self.assertEqual(ui.cmd("cut 16 %s" % data.hex()), "ok cut 16 %s" % data[:16].hex())


class CjkNtscTest(MenuLangCase):
    def test_each_language_on_an_ntsc_output_takes_its_ntsc_descriptor(self):
        self.prepare(1, ("video-system", "NTSC"))
        rec, ui, t = self.up("2864", "2", "cv", KIV_BOARD_OUTPUT="cvbs")
        for code, face, name, _, info_ntsc, entries, msg95, _, _, _ in ROWS:
            with self.subTest(code=code):
                self.assertEqual(ui.cmd("lang %d" % code), "ok lang %d %s" % (code, face))
                d = ui.tree()["lang_desc"]
                self.assertEqual((d["lang"], d["standard"], d["off"]), (code, "ntsc", [0, 0]))
                self.assertEqual(d["wins"][1], info_ntsc)
                self.assertEqual(rect(ui, "window", 1), info_ntsc)
                self.assertEqual(d["wins"][19], [0, 418, 720, 60])  # the playback bar on 480 lines
                kind, ident, want = entries[0]
                self.assertEqual(text(ui, code, kind, ident), want)
                self.assertEqual(message(ui, code, 95, 7), msg95)


if __name__ == "__main__":
    unittest.main()
