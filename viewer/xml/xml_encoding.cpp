/*
 * Turns encoding names into code page numbers, finds the encoding a text declares for itself,
 * tests bytes for UTF-8 and converts text between UTF-8, UTF-16, UTF-32 and the phone's code
 * pages. XmlTextConverter::Convert looks up both names, then picks one routine by the pair of code
 * pages; two byte encodings meet in a temporary UTF-16 text. The conversion routines share one
 * convention: without an output buffer they only count the units needed, and -1 reports a full
 * buffer or a failed conversion. The name table is the only shared state, built on first use and
 * only read afterwards.
 */
#include "xml/xml_encoding.h"

#include <array>
#include <cstring>
#include <vector>

#include "util/code_page.h"
#include "xml/xml_scan.h"

namespace kiv::viewer {

// ---------------------------------------------------------------- names

namespace {

struct XmlCodePageNames {
  int code_page;
  const char* names;  // separated by "|"
};

// Names must be written in lower case: the lookup lowers the name it is given but compares with
// these as they stand, so a capital letter here could never match. They must also be ASCII,
// because NameTable widens them char by char.
constexpr XmlCodePageNames kCodePageNames[] = {
    {154, "csptcp154|cyrillic-asian|cp154|pt154|ptcp154"},
    {437, "ibm437|cspc8|codepage437|cp437|cspc8codepage437"},
    {500, "ebcdic-cp-be|ebcdic-cp-ch|cp500|csibm500"},
    {708, "asmo-708"},
    {720, "dos-720"},
    {737, "ibm737|cp737"},
    {775, "ibm775|cp775|cspc775baltic"},
    {850, "ibm850|cspc850multilingual|cp850"},
    {852, "ibm852|cp852|cspcp852"},
    {853, "cp853"},
    {855, "ibm855|cp855|csibm855"},
    {857, "ibm857|cp857|csibm857"},
    {858, "ccsid00858|cp00858|cp858|pc-multilingual-850+euro|ibm00858"},
    {860, "ibm860|cp860|csibm860"},
    {861, "ibm861|cp-is|cp861|csibm861"},
    {862, "ibm862|cspc862latinhebrew|cp862|dos-862"},
    {863, "ibm863|cp863|csibm863"},
    {864, "ibm864|cp864|csibm864"},
    {865, "ibm865|cp865|csibm865"},
    {866, "ibm866|cp866|csibm866"},
    {869, "cp-gr|ibm869|cp869|csibm869"},
    {874, "windows-874|cp874|tis-620|dos-874|iso-8859-11"},
    {932, "x-ms-cp932|shift_jis|sjis-win|windows-932|cp932|ms_kanji|ms932|sjis-ms|"
             "shifft_jis-ms|windows-31j|cswindows31j|sjis|shifft_jis|shift-jis|x-sjis|"
             "sjis-open|csshiftjis"},
    {936, "gb_2312-80|gb231280|windows-936|cp936|csiso58gb231280|ms936|gb2312-80|gb2312|"
             "csgb231280|chinese|iso-ir-58|cn-gb|csgb2312|gbk"},
    {949, "ksc_5601|uhc|korean|iso-ir-149|csksc56011987|ks_c_5601-1987|ks_c_5601-1989|"
             "ksc5601|cp949|ks_c_5601|ks_c_5601_1987|ks-c5601|ks-c-5601"},
    {950, "big5-hkscs|big5|cp950|x-x-big5|csbig5|cn-big5"},
    {1125, "cp1125"},
    {1133, "cp1133|ibm-cp1133"},
    {1200, "ucs-2le|utf-16|utf16le|utf-16le|cp1200|ucs-2|unicode|utf16"},
    {1201, "ucs-2be|utf16be|utf-16be|unicodefffe|cp1201"},
    {1250, "ms-ee|windows-1250|cp1250|x-cp1250"},
    {1251, "ms-cyrl|windows-1251|cp1251|x-cp1251"},
    {1252, "ms-ansi|windows-1252|cp1252|x-ansi"},
    {1253, "ms-greek|windows-1253|cp1253"},
    {1254, "windows-1254|ms-turk|cp1254"},
    {1255, "ms-hebr|windows-1255|cp1255"},
    {1256, "ms-arab|windows-1256|cp1256"},
    {1257, "windows-1257|cp1257|winbaltrim"},
    {1258, "windows-1258|cp1258"},
    {1361, "johab|cp1361"},
    {10000, "macintosh|csmacintosh|mac"},
    {10001, "x-mac-japanese"},
    {10002, "x-mac-chinesetrad"},
    {10003, "x-mac-korean"},
    {10004, "x-mac-arabic"},
    {10005, "x-mac-hebrew"},
    {10006, "x-mac-greek"},
    {10007, "x-mac-cyrillic"},
    {10008, "x-mac-chinesesimp"},
    {10010, "x-mac-romanian"},
    {10017, "x-mac-ukrainian"},
    {10021, "x-mac-thai"},
    {10029, "x-mac-ce"},
    {10079, "x-mac-icelandic"},
    {10081, "x-mac-turkish"},
    {10082, "x-mac-croatian"},
    {12000, "utf-32|utf32le|utf-32le|utf32|cp12000"},
    {12001, "utf32be|utf-32be|cp12001"},
    {20000, "x-chinese-cns|x-chinese_cns"},
    {20001, "x-cp20001"},
    {20002, "x_chinese-eten|x-chinese-eten"},
    {20003, "x-cp20003"},
    {20004, "x-cp20004"},
    {20005, "x-cp20005"},
    {20105, "x-ia5"},
    {20106, "x-ia5-german"},
    {20107, "x-ia5-swedish"},
    {20108, "x-ia5-norwegian"},
    {20127, "ibm367|us-ascii|ascii|cp367|iso-ir-6|us|csascii|ansi_x3.4-1968|ansi_x3.4-1986|"
             "iso646-us|iso-ir-6us|iso_646.irv:1991"},
    {20261, "x-cp20261"},
    {20269, "x-cp20269"},
    {20866, "koi|koi8r|koi8|koi8-r|cskoi8r"},
    {20932, "cseucpkdfmtjapanese|extended_unix_code_packed_format_for_japanese|euc-jp"},
    {20936, "x-cp20936"},
    {20949, "x-cp20949"},
    {21866, "koi8-ru|koi8-u"},
    {28591, "l1|ibm819|iso-ir-100|iso8859-1|csisolatin1|cp819|iso-8859-1|iso_8859-1:1987|"
             "latin1|iso_8859-1"},
    {28592, "l2|iso-ir-101|iso8859-2|csisolatin2|iso-8859-2|iso_8859-2:1987|latin2|iso_8859-2"},
    {28593, "l3|iso-ir-109|iso8859-3|csisolatin3|iso-8859-3|iso_8859-3:1988|latin3|iso_8859-3"},
    {28594, "l4|iso-ir-110|iso8859-4|csisolatin4|iso-8859-4|iso_8859-4:1988|latin4|iso_8859-4"},
    {28595, "iso-ir-144|iso8859-5|csisolatin5|iso-8859-5|csisolatincyrillic|cyrillic|"
             "iso_8859-5:1988|iso_8859-5"},
    {28596, "iso-ir-127|iso8859-6|iso-8859-6|iso_8859-6:1987|iso_8859-6|ecma-114|"
             "csisolatinarabic|arabic"},
    {28597, "iso-ir-126|iso8859-7|csisolatingreek|greek|elot_928|iso-8859-7|iso_8859-7:1987|"
             "greek8|iso_8859-7|ecma-118"},
    {28598, "csisolatinhebrew|hebrew|iso-ir-138|iso8859-8|visual|iso-8859-8|iso_8859-8:1988|"
             "iso_8859-8"},
    {28599, "l5|iso-ir-148|iso8859-9|iso-8859-9|iso_8859-9:1989|latin5|iso_8859-9"},
    {28603, "iso8859-13|iso-8859-13"},
    {28605, "l9|latin-9|iso_8859-15|iso8859-15|iso-8859-15|latin9"},
    {29001, "x-europa"},
    {38598, "iso8859-8-i|iso-8859-8-i|logical"},
    {50220, "iso-2022-jp"},
    {50221, "_iso-2022-jp|ms50221|iso-2022-jp-ms|csiso2022jp|iso2022-jp-ms|windows-50221|cp50221"},
    {50222, "_iso-2022-jp$sio"},
    {50225, "iso2022-kr|csiso2022kr|iso-2022-kr"},
    {50227, "x-cp50227"},
    {51932, "cp51932|x-euc|ms51932|x-euc-jp|windows-51932"},
    {51936, "euc-cn|x-euc-cn"},
    {51949, "euc-kr|cseuckr"},
    {52936, "hz-gb-2312"},
    {54936, "iso-4873:1986|gb18030"},
    {57002, "x-iscii-de"},
    {57003, "x-iscii-be"},
    {57004, "x-iscii-ta"},
    {57005, "x-iscii-te"},
    {57006, "x-iscii-as"},
    {57007, "x-iscii-or"},
    {57008, "x-iscii-ka"},
    {57009, "x-iscii-ma"},
    {57010, "x-iscii-gu"},
    {57011, "x-iscii-pa"},
    {65000, "unicode-1-1-utf-7|x-unicode-2-0-utf-7|csunicode11utf7|utf-7"},
    {65001, "unicode-1-1-utf-8|unicode-2-0-utf-8|x-unicode-2-0-utf-8|utf8|utf-8|cp65001"},
};

// The names kept as 155 hash buckets (bucket = sum of the lowered name's
// units modulo 155). A bucket is one text of records: the name length as 2
// decimal digits, the code page as 5 decimal digits, then the name.
constexpr size_t kNameBuckets = 155;

// Filled once by NameTable. Records lie back to back in a bucket without separators, so a reader
// has to start at offset 0 and step from length to length.
struct XmlNameTable {
  std::array<std::u16string, kNameBuckets> buckets;
  size_t count = 0;
};

// Builder and lookup must both use this function on the same lowered spelling. "l1" sums to 108 +
// 49 = 157 and lands in bucket 2.
size_t NameBucket(std::u16string_view lowered) {
  size_t sum = 0;
  for (char16_t c : lowered) sum += c;
  return sum % kNameBuckets;
}

// Pads with zeros to exactly `digits` places: 437 with 5 digits starts at div = 10000 and gives
// "00437". A value with more digits than that would lose its leading ones, so the fixed field
// width holds either way.
void AppendDigits(std::u16string& out, unsigned value, unsigned digits) {
  unsigned div = 1;
  for (unsigned i = 1; i < digits; ++i) div *= 10;
  for (; div > 0; div /= 10) out += char16_t(u'0' + (value / div) % 10);
}

const XmlNameTable& NameTable() {
  // A function-local static is initialized once, even when several threads arrive together, and
  // the table is const from then on.
  static const XmlNameTable table = [] {
    XmlNameTable t;
    for (const XmlCodePageNames& row : kCodePageNames) {
      std::string_view all = row.names;
      while (!all.empty()) {
        size_t bar = all.find('|');
        std::string_view one = all.substr(0, bar);
        std::u16string name(one.begin(), one.end());
        std::u16string& bucket = t.buckets[NameBucket(name)];
        // The order length, code page, name is what XmlCodePageFromName parses. "l1" of code page
        // 28591 is stored as "0228591l1".
        AppendDigits(bucket, unsigned(name.size()), 2);
        AppendDigits(bucket, unsigned(row.code_page), 5);
        bucket += name;
        ++t.count;
        // Without a further bar the rest becomes empty, which ends the loop; npos + 1 would wrap
        // to 0 and take the same names again.
        all = bar == std::string_view::npos ? std::string_view{} : all.substr(bar + 1);
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

int XmlCodePageFromName(std::u16string_view name) {
  // No name at all means the ANSI code page, while a name that is not in the table gives -1, so a
  // caller can tell the two apart.
  if (name.empty()) return kXmlCodePageAnsi;
  // Tested before the table and only in capitals, on the first six units: whatever follows
  // "UTF-32" is ignored here. Other spellings go through the table.
  if (name.substr(0, 6) == u"UTF-32") return kXmlCodePageUtf32;
  // The length field of a record has two digits, so no stored name can be longer than 99 units.
  if (name.size() > 99) return -1;
  std::u16string lowered(name);
  for (char16_t& c : lowered) {
    // Only ASCII letters are lowered; any other unit stays as it is and simply fails to match.
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  }
  const std::u16string& bucket = NameTable().buckets[NameBucket(lowered)];
  size_t i = 0;
  // Each record is a 7-digit header and a name. For "L1" the bucket is 2, and the record
  // "0228591l1" reads as length 2, code page 28591 and a name equal to the lowered "l1". A record
  // that differs is skipped by 7 + len, which leads exactly to the next header.
  while (i + 7 <= bucket.size()) {
    size_t len = size_t(bucket[i] - u'0') * 10 + size_t(bucket[i + 1] - u'0');
    int code_page = 0;
    for (size_t k = 2; k < 7; ++k) code_page = code_page * 10 + (bucket[i + k] - u'0');
    if (len == lowered.size() && std::u16string_view(bucket).substr(i + 7, len) == lowered) return code_page;
    i += 7 + len;
  }
  return -1;
}

// Counts names, not rows: a row with four names adds four. The first call builds the table.
size_t XmlCodePageNameCount() { return NameTable().count; }

// ---------------------------------------------------------------- UTF-8 test

bool XmlIsValidUtf8(const uint8_t* bytes, size_t length, size_t* multibyte_count, bool* cut_off) {
  // Counts the complete multibyte sequences before the end or the first fault, so pure ASCII is
  // valid with a count of 0 and a caller can tell it from text that really uses UTF-8.
  size_t count = 0;
  bool cut = false;
  bool valid = true;
  size_t i = 0;
  // A zero byte ends the test as the end of the text would; bytes after it are not looked at.
  while (i < length && bytes[i] != 0) {
    uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The sequence length comes from the lead byte's bits below the top two: 0xC3 gives 2, 0xE2
    // gives 3, 0xF0 gives 4. From 0xF8 up there is no length, and the test fails.
    size_t n = !(b & 0x20) ? 2 : !(b & 0x10) ? 3 : !(b & 0x08) ? 4 : 0;
    if (n == 0) {
      valid = false;
      break;
    }
    for (size_t k = 1; k < n && valid; ++k) {
      // A sequence that runs past the end is reported as cut off as well as invalid. This lets a
      // caller that passed only the beginning of a longer text tell a split character from a wrong
      // byte: E2 82 at the end is cut off, E2 41 is merely invalid.
      if (i + k >= length) {
        cut = true;
        valid = false;
      } else if (bytes[i + k] < 0x80) {
        valid = false;
      }
    }
    if (!valid) break;
    ++count;
    i += n;
  }
  // Both results are optional, and both are written on failure too.
  if (multibyte_count) *multibyte_count = count;
  if (cut_off) *cut_off = cut;
  return valid;
}

// ---------------------------------------------------------------- declared encoding

namespace {

// The value of the first attribute with this name, compared without case. The result is a view
// into `t`, so it lives only as long as that text; it is empty when the attribute is missing or
// has no value.
std::u16string_view AttributeValue(std::u16string_view t, const XmlNode& n, std::u16string_view name) {
  XmlAttributeReader reader(t, n.name_offset + n.name_length, n.close);
  XmlAttribute a;
  while (reader.Next(a)) {
    if (a.value_offset >= 0 && XmlEqualsNoCase(t.substr(size_t(a.name_offset), size_t(a.name_length)), name)) {
      return t.substr(size_t(a.value_offset), size_t(a.value_length));
    }
  }
  return {};
}

bool IsContentSeparator(char16_t c) { return XmlIsSpace(c) || c == u';' || c == u','; }

// "text/html; charset=utf-8": the token after the tokens "charset" and "=".
std::u16string CharsetOf(std::u16string_view content) {
  // "=" is a token of its own even without spaces around it, so "charset=utf-8" and "charset =
  // utf-8" split alike. The text "text/html; charset=utf-8" gives "text/html", "charset", "=",
  // "utf-8", and the match at k = 1 returns the last one.
  std::vector<std::u16string_view> tokens;
  size_t i = 0;
  while (i < content.size()) {
    if (IsContentSeparator(content[i])) {
      ++i;
    } else if (content[i] == u'=') {
      tokens.push_back(content.substr(i, 1));
      ++i;
    } else {
      size_t j = i;
      while (j < content.size() && !IsContentSeparator(content[j]) && content[j] != u'=') ++j;
      tokens.push_back(content.substr(i, j - i));
      i = j;
    }
  }
  // Written as k + 2 < size because size - 2 would wrap around for fewer than two tokens. It also
  // leaves "charset=" with nothing behind it without a match.
  for (size_t k = 0; k + 2 < tokens.size(); ++k) {
    if (XmlEqualsNoCase(tokens[k], u"charset") && tokens[k + 1] == u"=") return std::u16string(tokens[k + 2]);
  }
  return {};
}

}  // namespace

std::u16string XmlFindDeclaredEncoding(std::u16string_view t) {
  // The scanner works with signed 32-bit offsets, so a longer text cannot be walked.
  if (int64_t(t.size()) > INT32_MAX) return {};
  bool in_html = false;
  for (int32_t pos = 0;;) {
    XmlNode n = XmlScanNode(t, pos);
    if (n.kind == XmlNodeKind::kEnd || n.kind == XmlNodeKind::kError) return {};
    const std::u16string_view name = t.substr(size_t(n.name_offset), size_t(n.name_length));
    // An XML declaration counts only at the very start of the text, and it settles the answer:
    // without an encoding attribute the result is empty and no meta element is searched for.
    if (pos == 0 && n.kind == XmlNodeKind::kProcessingInstruction && XmlEqualsNoCase(name, u"xml")) {
      return std::u16string(AttributeValue(t, n, u"encoding"));
    }
    pos += n.length;
    // Until the root is found, comments and other nodes that are not start tags are passed over.
    // The first start tag must be "html"; any other root means there is no meta element to look
    // for.
    if (!in_html) {
      if (n.kind != XmlNodeKind::kStartTag) continue;
      if (!XmlEqualsNoCase(name, u"html")) return {};
      in_html = true;
    } else if (n.kind == XmlNodeKind::kStartTag && XmlEqualsNoCase(name, u"meta")) {
      // The first meta element with this http-equiv decides, even when its content names no
      // charset. Other meta elements are skipped.
      if (XmlEqualsNoCase(AttributeValue(t, n, u"http-equiv"), u"Content-Type")) {
        return CharsetOf(AttributeValue(t, n, u"content"));
      }
    } else if (n.kind == XmlNodeKind::kEndTag && XmlEqualsNoCase(name, u"head")) {
      // The search ends with the head, so a long body is not scanned for nothing.
      return {};
    }
  }
}

// ---------------------------------------------------------------- UTF-8 and UTF-16

namespace {

// One unit in UTF-16 but three bytes in UTF-8, so repaired text can be longer than its source.
// Size a buffer with the counting pass, not from the input length.
constexpr char16_t kReplacement = 0xFFFD;

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF);
// every maximal ill-formed subsequence becomes one U+FFFD.
template <bool kWrite>
int64_t DecodeUtf8(const uint8_t* s, size_t n, char16_t* out, size_t room, bool* invalid) {
  // Counting and writing are the same code with kWrite switched, which keeps the counted size
  // equal to what the writing pass needs.
  size_t i = 0;
  size_t o = 0;
  bool bad = false;
  auto put = [&](char16_t u) -> bool {
    if constexpr (kWrite) {
      if (o >= room) return false;
      out[o] = u;
    }
    ++o;
    return true;
  };
  while (i < n) {
    // Runs of ASCII eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      // memcpy reads the eight bytes without needing an aligned address. The mask then tests the
      // top bit of all of them at once, whatever the byte order.
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ULL) break;
      if constexpr (kWrite) {
        // With less than eight units of room the block is left to the single-unit path below,
        // which fills the buffer to its last unit and only then returns -1.
        if (o + 8 > room) break;
        for (size_t k = 0; k < 8; ++k) out[o + k] = char16_t(s[i + k]);
      }
      i += 8;
      o += 8;
    }
    if (i >= n) break;
    const uint8_t b = s[i];
    if (b < 0x80) {
      if (!put(b)) return -1;
      ++i;
      continue;
    }
    size_t need = 0;
    // Range allowed for the second byte, narrowed for four lead bytes. After E0 it starts at A0
    // and after F0 at 90, which shuts out overlong forms; after ED it ends at 9F, which shuts out
    // surrogates; after F4 it ends at 8F, the limit of U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    uint32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    size_t k = 1;
    if (need != 0) {
      // `k` ends as the number of bytes accepted, lead byte included, and is above `need` only for
      // a complete sequence. E2 82 AC builds cp as 0x2, 0x82, 0x20AC and leaves k = 3.
      for (; k <= need && i + k < n; ++k) {
        uint8_t c = s[i + k];
        if (k == 1 ? (c < lo || c > hi) : !IsContinuation(c)) break;
        cp = (cp << 6) | (c & 0x3F);
      }
    }
    // The byte that broke the sequence is not consumed, since it may begin a character itself. E2
    // 82 41 gives one U+FFFD and then "A"; E0 80 80 gives three, because 80 is refused after E0
    // and cannot lead a sequence.
    if (need == 0 || k <= need) {
      bad = true;
      if (!put(kReplacement)) return -1;
      i += k;  // the ill-formed prefix (at least the lead byte)
      continue;
    }
    i += k;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // U+1F600 less 0x10000 is 0xF600, which splits into D83D and DE00. When only the first half
      // fits, it has already been written as -1 is returned, so the buffer must not be used after
      // a failure.
      if (!put(char16_t(0xD800 + (cp >> 10))) || !put(char16_t(0xDC00 + (cp & 0x3FF)))) return -1;
    } else {
      if (!put(char16_t(cp))) return -1;
    }
  }
  // The flag is only ever raised, never cleared; the caller sets it to false beforehand.
  if (invalid && bad) *invalid = true;
  return int64_t(o);
}

// One code point as 1-4 bytes of UTF-8 (0x80, 0x800 and 0x10000 the limits).
size_t EncodeCodePoint(uint32_t cp, uint8_t* buf) {
  if (cp < 0x80) {
    buf[0] = uint8_t(cp);
    return 1;
  }
  if (cp < 0x800) {
    buf[0] = uint8_t(0xC0 | (cp >> 6));
    buf[1] = uint8_t(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    buf[0] = uint8_t(0xE0 | (cp >> 12));
    buf[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = uint8_t(0x80 | (cp & 0x3F));
    return 3;
  }
  // Reached for anything from 0x10000 up without a check of the upper limit. The callers replace
  // surrogates and values past U+10FFFF first, and `buf` must hold four bytes.
  buf[0] = uint8_t(0xF0 | (cp >> 18));
  buf[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
  buf[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
  buf[3] = uint8_t(0x80 | (cp & 0x3F));
  return 4;
}

template <bool kWrite>
int64_t EncodeUtf8(const char16_t* s, size_t n, uint8_t* out, size_t room) {
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = s[i];
    // A high surrogate takes the next unit only when that is a low one. D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = U+1F600, and the additional ++i skips the second half. A lone surrogate
    // becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacement;
    }
    uint8_t buf[4];
    size_t len = EncodeCodePoint(u, buf);
    if constexpr (kWrite) {
      // Room is checked for the whole sequence, so a full buffer never ends in the middle of a
      // character.
      if (o + len > room) return -1;
      std::memcpy(out + o, buf, len);
    }
    o += len;
  }
  return int64_t(o);
}

}  // namespace

// A null `out` selects counting, whatever `room` says.
int64_t XmlUtf8ToUtf16(const uint8_t* in, size_t length, char16_t* out, size_t room, bool* invalid) {
  return out ? DecodeUtf8<true>(in, length, out, room, invalid) : DecodeUtf8<false>(in, length, nullptr, 0, invalid);
}

int64_t XmlUtf16ToUtf8(const char16_t* in, size_t length, uint8_t* out, size_t room) {
  return out ? EncodeUtf8<true>(in, length, out, room) : EncodeUtf8<false>(in, length, nullptr, 0);
}

std::u16string XmlUtf8ToUtf16(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  // Counts first, then fills a string of exactly that size. The counting pass has no room to run
  // out of, so it cannot return -1 and the cast to size_t holds.
  std::u16string out(size_t(XmlUtf8ToUtf16(p, bytes.size(), nullptr, 0)), u'\0');
  XmlUtf8ToUtf16(p, bytes.size(), out.data(), out.size());
  return out;
}

std::string XmlUtf16ToUtf8(std::u16string_view text) {
  std::string out(size_t(XmlUtf16ToUtf8(text.data(), text.size(), nullptr, 0)), '\0');
  XmlUtf16ToUtf8(text.data(), text.size(), reinterpret_cast<uint8_t*>(out.data()), out.size());
  return out;
}

// ---------------------------------------------------------------- the converter

namespace {

// Writes (or counts) one unit of the target; false when it does not fit.
template <typename Unit>
struct Sink {
  // Null means count only. `room` and `count` are in units of the target, not in bytes.
  Unit* out;
  size_t room;
  size_t count = 0;
  bool put(Unit u) {
    if (out) {
      if (count >= room) return false;
      out[count] = u;
    }
    ++count;
    return true;
  }
};

int64_t Utf32ToUtf16(const char32_t* s, size_t n, Sink<char16_t>& sink) {
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = s[i];
    // Replaced before encoding, because a surrogate value would otherwise pass as an ordinary
    // single unit and a value past U+10FFFF would not fit a surrogate pair.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      if (!sink.put(char16_t(0xD800 + (cp >> 10))) || !sink.put(char16_t(0xDC00 + (cp & 0x3FF)))) return -1;
    } else if (!sink.put(char16_t(cp))) {
      return -1;
    }
  }
  return int64_t(sink.count);
}

int64_t Utf32ToUtf8(const char32_t* s, size_t n, Sink<uint8_t>& sink) {
  for (size_t i = 0; i < n; ++i) {
    char32_t cp = s[i];
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    uint8_t buf[4];
    size_t len = EncodeCodePoint(cp, buf);
    for (size_t k = 0; k < len; ++k) {
      if (!sink.put(buf[k])) return -1;
    }
  }
  return int64_t(sink.count);
}

// Surrogate pairs combine; a surrogate without its partner (at the very end,
// before a zero unit, or unpaired) gives "?".
int64_t Utf16ToUtf32(const char16_t* s, size_t n, Sink<char32_t>& sink) {
  for (size_t i = 0; i < n; ++i) {
    char32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (u <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        u = 0x10000 + ((u & 0x3FF) << 10) + (s[i + 1] & 0x3FF);
        ++i;
      } else {
        u = u'?';
      }
    }
    if (!sink.put(u)) return -1;
  }
  return int64_t(sink.count);
}

// UTF-8 to UTF-32 reading each sequence as the UTF-8 test does; an invalid
// one gives "?".
int64_t Utf8ToUtf32(const uint8_t* s, size_t n, Sink<char32_t>& sink) {
  size_t i = 0;
  while (i < n) {
    uint8_t b = s[i];
    char32_t cp;
    size_t len = b < 0x80 ? 1 : !(b & 0x20) ? 2 : !(b & 0x10) ? 3 : !(b & 0x08) ? 4 : 0;
    // The length is checked before the following bytes are read, so a sequence cut off at the end
    // is never read past it.
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = s[i + k] >= 0x80;
    if (!ok) {
      cp = u'?';
      // Only the lead byte is given up, and reading resumes with the next one. E2 82 at the very
      // end therefore gives two "?", one for each byte.
      len = 1;
    } else if (len == 1) {
      cp = b;
    } else {
      // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
      // three, 0x07 for four.
      cp = b & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (!sink.put(cp)) return -1;
    i += len;
  }
  return int64_t(sink.count);
}

// Code pages other than UTF-8, UTF-16 and UTF-32 go through the phone's
// conversion (0 is the phone's system code page). Bytes that are not text
// in the code page become U+FFFD.
int64_t OtherToUtf16(int code_page, const uint8_t* in, size_t n, char16_t* out, size_t room, bool* invalid) {
  // `invalid` must not be null here, unlike in the UTF-8 decoder. Empty input is answered without
  // calling the phone's conversion.
  if (n == 0) return 0;
  CodePageResult r =
      ConvertToUtf16(unsigned(code_page), reinterpret_cast<const char*>(in), n, out, out ? room : 0);
  if (!r.ok) return -1;
  if (r.invalid) *invalid = true;
  return int64_t(r.count);
}

// The code pages that have no loss flag on the phone report no loss.
bool ReportsLoss(int code_page) {
  return !(code_page == 65000 || code_page == 65001 || (code_page >= 50220 && code_page <= 50229) ||
           code_page == 52936 || code_page == 54936 || (code_page >= 57002 && code_page <= 57011));
}

int64_t Utf16ToOther(int code_page, const char16_t* in, size_t n, uint8_t* out, size_t room, bool* lost) {
  if (n == 0) return 0;
  CodePageResult r = ConvertFromUtf16(unsigned(code_page), in, n, reinterpret_cast<char*>(out), out ? room : 0);
  if (!r.ok) return -1;
  // For the code pages ReportsLoss excludes, `lost` keeps its earlier value even when the
  // conversion sets r.lost.
  if (r.lost && ReportsLoss(code_page)) *lost = true;
  return int64_t(r.count);
}

int64_t BytesToUtf16(int code_page, const uint8_t* in, size_t n, char16_t* out, size_t room, bool* invalid) {
  if (code_page == kXmlCodePageUtf8) return XmlUtf8ToUtf16(in, n, out, room, invalid);
  return OtherToUtf16(code_page, in, n, out, room, invalid);
}

int64_t Utf16ToBytes(int code_page, const char16_t* in, size_t n, uint8_t* out, size_t room, bool* lost) {
  if (code_page == kXmlCodePageUtf8) return XmlUtf16ToUtf8(in, n, out, room);
  return Utf16ToOther(code_page, in, n, out, room, lost);
}

}  // namespace

// Lengths and room are counted in units of their own encoding: 4-byte units for UTF-32, 2-byte
// units for UTF-16, bytes otherwise. The result is in units of the target. `invalid` and `lost`
// are only raised here, so they add up over repeated calls on one converter.
int64_t XmlTextConverter::Convert() {
  int to_cp = XmlCodePageFromName(to_encoding);
  int from_cp = XmlCodePageFromName(from_encoding);
  // A name that is not known is treated like no name and falls back to the ANSI code page, so
  // Convert does not fail because of a name.
  if (to_cp < 0) to_cp = kXmlCodePageAnsi;
  if (from_cp < 0) from_cp = kXmlCodePageAnsi;
  const size_t room = to ? to_room : 0;
  // Zero room counts like a missing buffer: the call returns the size needed instead of -1.
  void* out = room ? to : nullptr;

  if (from_cp == kXmlCodePageUtf32) {
    const auto* s = static_cast<const char32_t*>(from);
    if (to_cp == kXmlCodePageUtf16) {
      Sink<char16_t> sink{static_cast<char16_t*>(out), room};
      return Utf32ToUtf16(s, from_length, sink);
    }
    if (to_cp == kXmlCodePageUtf8) {
      Sink<uint8_t> sink{static_cast<uint8_t*>(out), room};
      return Utf32ToUtf8(s, from_length, sink);
    }
    // UTF-32 is converted only to UTF-16 and UTF-8. For any other target the result is 0 and
    // nothing is written, the same answer as for an empty text.
    return 0;
  }
  if (from_cp == kXmlCodePageUtf16) {
    const auto* s = static_cast<const char16_t*>(from);
    if (to_cp == kXmlCodePageUtf32) {
      Sink<char32_t> sink{static_cast<char32_t*>(out), room};
      return Utf16ToUtf32(s, from_length, sink);
    }
    if (to_cp == kXmlCodePageUtf16) {
      if (out) {
        // Copied unit for unit, so unpaired surrogates pass through unchanged. The text fits whole
        // or nothing is written.
        if (room < from_length) return -1;
        std::memcpy(out, s, from_length * sizeof(char16_t));
      }
      return int64_t(from_length);
    }
    return Utf16ToBytes(to_cp, s, from_length, static_cast<uint8_t*>(out), room, &lost);
  }
  const auto* s = static_cast<const uint8_t*>(from);
  if (to_cp == kXmlCodePageUtf16) {
    return BytesToUtf16(from_cp, s, from_length, static_cast<char16_t*>(out), room, &invalid);
  }
  if (to_cp == kXmlCodePageUtf32) {
    // UTF-32 can be reached only from UTF-8 and UTF-16; other sources give 0.
    if (from_cp != kXmlCodePageUtf8) return 0;
    Sink<char32_t> sink{static_cast<char32_t*>(out), room};
    return Utf8ToUtf32(s, from_length, sink);
  }
  // Between two byte code pages through a UTF-16 buffer.
  int64_t units = BytesToUtf16(from_cp, s, from_length, nullptr, 0, &invalid);
  if (units < 0) return -1;
  // The buffer has the size just counted, so the second pass over the same input has enough room.
  // Equal code pages take this way too: UTF-8 to UTF-8 is not a plain copy but replaces ill-formed
  // sequences by U+FFFD.
  std::u16string wide(size_t(units), u'\0');
  if (BytesToUtf16(from_cp, s, from_length, wide.data(), wide.size(), &invalid) < 0) return -1;
  return Utf16ToBytes(to_cp, wide.data(), wide.size(), static_cast<uint8_t*>(out), room, &lost);
}

}  // namespace kiv::viewer
