"""XML files made by Python (no project code) in many encodings: the viewer's
library loads them to the right text with the right result entries, and
what it saves decodes in Python to the same text in the same encoding and
parses in Python's XML parser.

Run by CTest with the path of the xml_probe helper as argument.
"""
import html.entities
import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

PROBE = None

TEXT = "Quenda \u00e9t\u00e9 caf\u00e9"
RECORD = ("<Quenda>\r\n<Record>\r\n<Name>{name}</Name>\r\n<Server>10.0.0.1</Server>\r\n"
          "<Port>8888</Port>\r\n</Record>\r\n</Quenda>\r\n")


def units(text):
    """UTF-16 units of a text."""
    return len(text.encode("utf-16-le")) // 2


class XmlFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="kvxml.")
        self.addCleanup(self.dir.cleanup)

    def probe(self, data, save=True):
        src = os.path.join(self.dir.name, "in.xml")
        dst = os.path.join(self.dir.name, "out.xml")
        with open(src, "wb") as f:
            f.write(data)
        args = [PROBE, src] + ([dst] if save else [])
        out = subprocess.run(args, check=True, capture_output=True, timeout=60).stdout
        got = json.loads(out)
        saved = None
        if save and got.get("saved"):
            with open(dst, "rb") as f:
                saved = f.read()
        return got, saved

    def check_round_trip(self, text, data, encoding, mark, flags, result, save_result):
        got, saved = self.probe(data)
        self.assertTrue(got["well_formed"], got)
        self.assertEqual(got["text"], text)
        self.assertEqual(got["flags"], flags)
        self.assertEqual(got["result"], result)
        self.assertTrue(got["saved"], got)
        self.assertEqual(got["save_result"], save_result)
        self.assertTrue(saved.startswith(mark), saved[:4])
        again = saved[len(mark):].decode(encoding)
        self.assertEqual(again, text)
        ET.fromstring(again)

    def test_utf8_without_mark_or_declaration(self):
        text = RECORD.format(name="\u4e2d\u6587 \U0001F600 " + TEXT)
        data = text.encode("utf-8")
        self.check_round_trip(
            text, data, "utf-8", b"", 0,
            f'<read encoding="UTF-8" length="{len(data)}"/>'
            f'<converted_to encoding="UTF-16" length="{units(text)}"/>',
            f'<converted_from encoding="UTF-16" length="{units(text)}"/>'
            f'<write encoding="UTF-8" length="{len(data)}"/>')

    def test_utf8_with_mark(self):
        text = RECORD.format(name=TEXT)
        data = text.encode("utf-8")
        self.check_round_trip(
            text, b"\xef\xbb\xbf" + data, "utf-8", b"\xef\xbb\xbf", 4,
            f'<bom/><read encoding="UTF-8" length="{len(data)}"/>'
            f'<converted_to encoding="UTF-16" length="{units(text)}"/>',
            f'<bom/><converted_from encoding="UTF-16" length="{units(text)}"/>'
            f'<write encoding="UTF-8" length="{len(data)}"/>')

    def test_utf16_little_endian(self):
        text = RECORD.format(name="\u4e2d\U0001F600 " + TEXT)
        self.check_round_trip(
            text, b"\xff\xfe" + text.encode("utf-16-le"), "utf-16-le", b"\xff\xfe", 1,
            f'<bom/><read encoding="UTF-16LE" length="{units(text)}"/>',
            f'<bom/><write encoding="UTF-16LE" length="{units(text)}"/>')

    def test_utf16_big_endian(self):
        text = RECORD.format(name="\u4e2d\U0001F600 " + TEXT)
        data = b"\xfe\xff" + text.encode("utf-16-be")
        self.check_round_trip(
            text, data, "utf-16-be", b"\xfe\xff", 0x80,
            f'<bom/><read encoding="UTF-16BE" length="{units(text)}"/><endian_swap/>',
            f'<bom/><endian_swap/><write encoding="UTF-16BE" length="{units(text)}"/>')
        _, saved = self.probe(data)
        self.assertEqual(saved, data)

    def check_declared(self, declared, codec, name):
        text = f'<?xml version="1.0" encoding="{declared}"?>\r\n' + RECORD.format(name=name)
        data = text.encode(codec)
        self.assertNotEqual(data, text.encode("utf-8"))
        self.check_round_trip(
            text, data, codec, b"", 0,
            f'<read encoding="{declared}" length="{len(data)}"/>'
            f'<converted_to encoding="UTF-16" length="{units(text)}"/>',
            f'<converted_from encoding="UTF-16" length="{units(text)}"/>'
            f'<write encoding="{declared}" length="{len(data)}"/>')

    def test_declared_iso_8859_1(self):
        self.check_declared("iso-8859-1", "latin-1", TEXT + " \u00ff\u00c0")

    def test_declared_iso_8859_1_in_capitals(self):
        self.check_declared("ISO-8859-1", "latin-1", TEXT)

    def test_declared_shift_jis(self):
        self.check_declared("Shift_JIS", "shift_jis", "\u65e5\u672c\u8a9e\u306e\u30c6\u30b9\u30c8 \uff71\uff72")

    def test_declared_gbk(self):
        self.check_declared("GBK", "gbk", "\u4e2d\u6587\u5f55\u50cf\u673a \u7b2c\u4e00\u53f0")

    def test_html_meta_charset(self):
        text = ('<html><head><meta http-equiv="Content-Type" content="text/html; charset=gb2312"/>'
                '</head><body>\u5f55\u50cf\u673a</body></html>')
        got, saved = self.probe(text.encode("gb2312"))
        self.assertEqual(got["text"], text)
        self.assertTrue(got["result"].startswith('<read encoding="gb2312"'), got["result"])
        self.assertEqual(saved.decode("gb2312"), text)

    def test_every_html_entity(self):
        names = sorted(html.entities.name2codepoint)
        self.assertEqual(len(names), 252)
        body = "".join(f"&{n};" for n in names) + "&apos;&#x1F600;&#65;"
        got, _ = self.probe(f"<a>{body}</a>".encode("utf-8"), save=False)
        want = "".join(chr(html.entities.name2codepoint[n]) for n in names) + "'\U0001F600A"
        self.assertEqual(got["root_data"], want)
        # Python's own parser agrees on the five XML ones.
        self.assertEqual(ET.fromstring("<a>&amp;&lt;&gt;&quot;&apos;</a>").text, "&<>\"'")

    def test_saved_text_parses_after_edits_with_escapes(self):
        # A name with markup characters goes through the library's escaping
        # and comes back out of Python's parser unchanged.
        text = RECORD.format(name="a &amp; b &lt;c&gt; &quot;d&quot;")
        got, saved = self.probe(text.encode("utf-8"))
        self.assertTrue(got["well_formed"])
        root = ET.fromstring(saved.decode("utf-8"))
        self.assertEqual(root.find("Record/Name").text, 'a & b <c> "d"')

    def test_what_is_no_file_is_not_read_and_never_waited_on(self):
        # A FIFO that nobody writes, a folder and a FIFO behind a link: each
        # fails the load at once as a file error, the document empty.
        fifo = os.path.join(self.dir.name, "record.xml")
        os.mkfifo(fifo)
        link = os.path.join(self.dir.name, "link.xml")
        os.symlink(fifo, link)
        for path, error in ((fifo, 22), (self.dir.name, 21), (link, 22)):
            with self.subTest(path=os.path.basename(path)):
                out = subprocess.run([PROBE, path], check=True, capture_output=True, timeout=10).stdout
                got = json.loads(out)
                self.assertFalse(got["well_formed"])
                self.assertEqual(got["text"], "")
                self.assertIn('<file_error msg="%s" n="%d"/>' % (os.strerror(error), error), got["result"])


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
