"""The viewer's phone layer end to end: the phone_demo dialog with every
control kind, driven by script on both front ends (script and SDL with the
dummy video driver), its window-tree dump, a PNG of its screen, GIF pictures
and a missing language module."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from kivtest import find_control as find
from kivtest import read_png_rgb as read_png

BUILD = os.environ.get("KIV_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build", "test"))
SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")
DEMO = os.path.join(BUILD, "platform", "mobile", "phone_demo")

SCRIPT = """wait text 105 worker: ready
press 211
type admin
press 213
type pw
choose 301 2
choose 302 1
press 203
dump {root}/before.json
shot {root}/screen.png
press 204
wait box
answer yes
wait text 105 box: yes
press 205
wait dialog 135
press 2
wait text 105 inner: cancel
dump {root}/after.json
press 1
"""


def pixel(rows, x, y):
    return tuple(rows[y][x * 3:x * 3 + 3])


class PhoneDemoTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kp.", dir="/tmp")
        for name in ("English.dll", "SimpleChinese.dll", "TraditionalChinese.dll"):
            shutil.copy(os.path.join(SOURCE, "viewer", "lang", name), self.root)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_demo(self, script, frontend="script", **env):
        e = dict(os.environ, KIV_ROOT=self.root, KIV_PHONE_FRONTEND=frontend, LANG="en_US.UTF-8",
                 SDL_VIDEODRIVER="dummy", KIV_PHONE_SCRIPT="stdin", ASAN_OPTIONS="detect_leaks=0")
        e.update(env)
        p = subprocess.run([DEMO], input=script.format(root=self.root), capture_output=True, text=True, env=e,
                           timeout=120)
        return p.returncode, p.stdout, p.stderr

    def test_every_control_kind_acts_as_for_a_user(self):
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0x00ff00:s=240x40",
                        "-frames:v", "1", os.path.join(self.root, "top.gif")], check=True)
        code, out, err = self.run_demo(SCRIPT)
        self.assertEqual(code, 0, out + err)
        self.assertNotIn("error", out)
        self.assertIn("dialog open 102 pocketview", out)
        self.assertIn("box Save the settings? 保存设置？", out)
        self.assertIn("dialog end 102 1", out)
        before = json.load(open(os.path.join(self.root, "before.json")))
        self.assertEqual(before["screen"], [240, 320])
        self.assertEqual(find(before, 211)["text"], "admin")
        self.assertEqual(find(before, 213)["text"], "pw")
        self.assertTrue(find(before, 213)["password"])
        channels = find(before, 301)
        self.assertEqual(channels["items"], ["CH1", "CH2", "CH3", "CH4"])
        self.assertEqual(channels["selection"], 2)
        self.assertEqual(channels["text"], "CH3")
        servers = find(before, 302)  # filled when its list first opened
        self.assertEqual(servers["items"], ["192.168.1.20", "dvr.example"])
        self.assertEqual(servers["text"], "dvr.example")
        self.assertTrue(find(before, 203)["checked"])
        self.assertEqual(find(before, 105)["text"], "remember: on")
        self.assertEqual(find(before, 206)["text"], "中文 English")
        self.assertEqual(find(before, 211)["rect"], [80, 112, 240 - 4, 132])
        after = json.load(open(os.path.join(self.root, "after.json")))
        self.assertEqual(find(after, 105)["text"], "inner: cancel")
        w, h, rows = read_png(os.path.join(self.root, "screen.png"))
        self.assertEqual((w, h), (240, 320))
        # The green GIF banner, red status text, dark text of both scripts.
        r, g, b = pixel(rows, 120, 26 + 20)  # the GIF's palette rounds a little
        self.assertTrue(r < 16 and g > 240 and b < 16, (r, g, b))
        status = [pixel(rows, x, y) for y in range(26 + 236, 26 + 254) for x in range(0, 120)]
        self.assertIn((255, 0, 0), status)
        cjk = [pixel(rows, x, y) for y in range(26 + 64, 26 + 82) for x in range(4, 36)]
        latin = [pixel(rows, x, y) for y in range(26 + 64, 26 + 82) for x in range(40, 100)]
        self.assertIn((0, 0, 0), cjk)
        self.assertIn((0, 0, 0), latin)

    def test_sdl_front_end_gives_the_same_tree(self):
        def tree():
            t = json.load(open(os.path.join(self.root, "before.json")))
            del t["paints"], t["video_paints"]  # how the screen came about, not what it shows
            return t

        code, out, err = self.run_demo(SCRIPT)
        self.assertEqual(code, 0, out + err)
        script_tree = tree()
        code, out, err = self.run_demo(SCRIPT, frontend="sdl")
        self.assertEqual(code, 0, out + err)
        self.assertNotIn("error", out)
        self.assertEqual(tree(), script_tree)

    def test_broken_gif_gives_no_picture(self):
        open(os.path.join(self.root, "top.gif"), "wb").write(b"GIF89a\x00\x00\x00\x00broken")
        code, out, err = self.run_demo("shot {root}/screen.png\npress 1\n")
        self.assertEqual(code, 0, out + err)
        _, _, rows = read_png(os.path.join(self.root, "screen.png"))
        self.assertEqual(pixel(rows, 120, 26 + 20), (0xD0, 0xDE, 0xE6))

    def test_language_follows_the_phone_setting(self):
        os.makedirs(os.path.join(self.root, "phone"))
        open(os.path.join(self.root, "phone", "language"), "w").write("zh_CN\n")
        code, out, err = self.run_demo("dump {root}/t.json\npress 1\n")
        self.assertEqual(code, 0, out + err)
        self.assertEqual(find(json.load(open(os.path.join(self.root, "t.json"))), 200)["text"], "手机层测试")

    def test_missing_language_module_ends_with_one_line(self):
        os.remove(os.path.join(self.root, "English.dll"))
        code, out, err = self.run_demo("")
        self.assertNotEqual(code, 0)
        lines = [l for l in (out + err).splitlines() if l.strip()]
        self.assertEqual(lines, ["cannot load the language module \\English.dll: no such file"])


if __name__ == "__main__":
    unittest.main()
