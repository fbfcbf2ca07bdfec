/*
 * Checks conversion between code pages and UTF-16 at two levels: the helpers that return strings
 * or a CodePageResult, and the Windows-style calls that return a count and set the last error.
 * Bytes are written as hex so that expected encodings can be read in the source. The cases cover
 * exact round trips, counting, lost and invalid characters, full buffers and the code page that
 * follows from the phone's language setting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/temp_root.h"
#include "mobile/codepage.h"
#include "mobile/locale.h"
#include "mobile/phone.h"

using namespace kiv;
using namespace kiv::mobile;

namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Taken as unsigned char, a byte such as 0xD6 gives the indexes 13 and 6. As a signed char it
  // could index before the table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Unhex(std::string_view h) {
  std::string out;
  // Two digits make one byte, and an odd digit at the end is ignored. std::stoi throws if a pair
  // does not start with a hex digit.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

}  // namespace

struct RoundTrip {
  UINT cp;
  std::u16string text;
  const char* hex;
};

TEST(CodePage, RoundTripsEachCodePage) {
  // Code page 1200 is UTF-16 with the low byte first, so U+4E2D becomes 2d 4e. The last case is a
  // surrogate pair, two units of text that must become one UTF-8 sequence of four bytes.
  const RoundTrip cases[] = {
      {936, u"中文测试", "d6d0cec4b2e2cad4"},
      {936, u"确定退出？", "c8b7b6a8cdcbb3f6a3bf"},
      {950, u"中文測試", "a4a4a4e5b4fab8d5"},
      {950, u"確定退出？", "bd54a977b068a558a148"},
      {1252, u"café €", "636166e92080"},
      {65001, u"中€x", "e4b8ade282ac78"},
      {1200, u"A中", "41002d4e"},
      {65001, u"\U0001F600", "f09f9880"},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.cp);
    CodePageResult r;
    std::string bytes = FromUtf16(c.cp, c.text, &r);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.lost);
    EXPECT_EQ(Hex(bytes), c.hex);
    std::u16string back = ToUtf16(c.cp, Unhex(c.hex), &r);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.invalid);
    EXPECT_EQ(back, c.text);
  }
}

TEST(CodePage, CountsWithoutWriting) {
  std::string gbk = Unhex("d6d0cec4b2e2cad4");
  // A null buffer with capacity 0 asks only for the size: eight GBK bytes make four UTF-16 units,
  // and below two characters make four Big5 bytes.
  CodePageResult r = ConvertToUtf16(936, gbk.data(), gbk.size(), nullptr, 0);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.count, 4u);
  std::u16string t = u"中文";
  r = ConvertFromUtf16(950, t.data(), t.size(), nullptr, 0);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.count, 4u);
}

TEST(CodePage, UnrepresentableCharacterSetsTheLossFlag) {
  CodePageResult r;
  EXPECT_EQ(FromUtf16(1252, u"a中b", &r), "a?b");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.lost);
  // Lost and invalid are separate: the input was correct UTF-16, but code page 1252 has no place
  // for the character.
  EXPECT_FALSE(r.invalid);
  // A character outside the basic plane is one character: one default char.
  EXPECT_EQ(FromUtf16(936, u"x\U0001F600y", &r), "x?y");
  EXPECT_TRUE(r.lost);
  BOOL used = FALSE;
  std::u16string t = u"é中";
  char out[8] = {};
  int n = WideCharToMultiByte(1252, 0, t.data(), int(t.size()), out, sizeof out, "#", &used);
  EXPECT_EQ(n, 2);
  // The first character exists in 1252 as 0xE9. Only the second is replaced, by the caller's "#"
  // instead of "?".
  EXPECT_EQ(std::string(out, 2), "\xe9#");
  EXPECT_TRUE(used);
}

// The literal "a\xff" "b" is in two pieces because b is a hex digit and would otherwise become
// part of the escape.
TEST(CodePage, InvalidInputIsReported) {
  CodePageResult r;
  // 0xFF is no UTF-8; a cut GBK pair at the end is invalid as well.
  std::u16string t = ToUtf16(65001, "a\xff" "b", &r);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.invalid);
  EXPECT_EQ(r.invalid_at, 1u);
  EXPECT_EQ(t, u"a\uFFFDb");
  t = ToUtf16(936, "ab\xd6", &r);
  EXPECT_TRUE(r.invalid);
  // 0xD6 begins a two-byte character, so the position reported is that of the lead byte.
  EXPECT_EQ(r.invalid_at, 2u);
  std::string s = "a\xff";
  WCHAR w[4];
  EXPECT_EQ(MultiByteToWideChar(65001, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), w, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  // A lone surrogate is invalid UTF-16 and cannot be written.
  std::u16string lone = u"a";
  lone += char16_t(0xD800);
  lone += u"b";
  std::string out = FromUtf16(1252, lone, &r);
  EXPECT_TRUE(r.invalid);
  EXPECT_TRUE(r.lost);
  EXPECT_EQ(out, "a?b");
}

TEST(CodePage, NeverWritesPastTheCapacity) {
  std::string gbk = Unhex("d6d0cec4b2e2cad4");
  std::vector<WCHAR> w(6, 0x7777);
  CodePageResult r = ConvertToUtf16(936, gbk.data(), gbk.size(), w.data(), 3);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ERROR_INSUFFICIENT_BUFFER);
  // The text needs four units and three are allowed, so w[3] is the first unit that must keep its
  // filling.
  EXPECT_EQ(w[3], 0x7777);
  std::u16string t = u"中文测试";
  std::vector<char> b(10, 'Z');
  // Five bytes end in the middle of the third two-byte character, and b[5] must still be
  // untouched.
  r = ConvertFromUtf16(936, t.data(), t.size(), b.data(), 5);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(b[5], 'Z');
  EXPECT_EQ(MultiByteToWideChar(936, 0, gbk.data(), int(gbk.size()), w.data(), 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(CodePage, CoreLibraryCallConventions) {
  // Length -1: up to and with the NUL.
  EXPECT_EQ(MultiByteToWideChar(1252, MB_PRECOMPOSED, "abc", -1, nullptr, 0), 4);
  WCHAR w[4];
  EXPECT_EQ(MultiByteToWideChar(1252, MB_PRECOMPOSED, "abc", -1, w, 4), 4);
  EXPECT_EQ(std::u16string(w), u"abc");
  // UTF-8 knows no default character.
  BOOL used = FALSE;
  // The call fails merely because the used flag is asked for, although the text itself would
  // convert. The same call without it returns 1.
  EXPECT_EQ(WideCharToMultiByte(65001, 0, u"a", 1, nullptr, 0, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WideCharToMultiByte(65001, 0, u"a", 1, nullptr, 0, nullptr, nullptr), 1);
  // An unknown code page.
  EXPECT_EQ(MultiByteToWideChar(4242, 0, "a", 1, w, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(IsValidCodePage(4242));
  EXPECT_TRUE(IsValidCodePage(437));
  EXPECT_TRUE(IsValidCodePage(28591));
}

TEST(CodePage, SystemCodePageFollowsTheLanguage) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  struct {
    const char* setting;
    LANGID id;
    UINT cp;
  } cases[] = {
      {"zh_CN.UTF-8", 0x0804, 936}, {"zh_TW", 0x0404, 950}, {"0x0C04", 0x0C04, 950},
      {"en_US", 0x0409, 1252},      {"ru_RU", 0x0419, 1251}, {"ja", 0x0411, 932},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    ASSERT_EQ(SetPhoneSetting("language", c.setting), 0);
    EXPECT_EQ(GetUserDefaultLangID(), c.id);
    EXPECT_EQ(GetACP(), c.cp);
  }
  ASSERT_EQ(SetPhoneSetting("language", "zh_CN"), 0);
  // CP_ACP is looked up through the current setting, so these bytes are read as code page 936.
  EXPECT_EQ(ToUtf16(CP_ACP, Unhex("d6d0cec4")), u"中文");
}
