// Reading the descriptors: places on a moved screen, texts beside the
// tables, messages formatted with a number, and cuts that keep double-byte
// characters whole.
#include "menu/core/lang/texts.h"

#include <gtest/gtest.h>

#include <string>

#include "menu/core/lang/lang.h"

namespace kiv::menu::test {
namespace {

// `head` followed by `s` n times. (Built by appending: GCC 12 at -O3 warns
// falsely (-Wrestrict) about a literal + std::string.)
std::string rep(const std::string& s, int n, const char* head = "") {
  std::string out = head;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LangCut, FixedFieldsEndOnACharacterBoundary) {
  struct Case {
    const char* what;
    int code;
    std::string text;
    int limit, kept;
  } cases[] = {
      // A 16-byte cut whose last byte would be the lead of a character.
      {"GB2312 split", 0, rep("\xD6\xD0", 5, "ABCDEFG"), 16, 15},
      {"GB2312 whole", 0, rep("\xD6\xD0", 4, "ABCDEFGH"), 16, 16},
      {"GB2312 lead before ASCII draws alone", 0, "ABCDEFGHIJKLMNO\xD6" "A", 16, 16},
      {"EUC-KR split", 13, rep("\xC7\xD1", 5, "ABCDEFG"), 16, 15},
      {"Big5 split, second byte in ASCII's range", 11, rep("\xA5\x5C", 5, "ABCDEFG"), 16, 15},
      {"Big5 whole", 11, rep("\xA5\x5C", 4, "ABCDEFGH"), 16, 16},
      {"Shift-JIS split", 6, rep("\x83\x5C", 5, "ABCDEFG"), 16, 15},
      {"Shift-JIS whole", 6, rep("\x93\xFA", 8) + "X", 16, 16},
      // Single-byte pages cut at the limit, whatever the bytes.
      {"ASCII", 1, rep("A", 20), 16, 16},
      {"Latin page", 15, rep("\xC4", 20), 16, 16},
      {"ISO 8859-5", 5, rep("\xC0", 20), 16, 16},
      {"TIS-620", 4, rep("\xA1", 20), 16, 16},
      {"shorter than the limit", 0, "AB\xD6\xD0", 16, 4},
      {"a 63-byte box", 0, rep("\xD6\xD0", 40, "A"), 63, 63},
      {"a 63-byte box, split", 0, rep("\xD6\xD0", 40), 63, 62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lang_cut(c.text.c_str(), c.limit, c.code), c.kept);
  }
  char field[17];
  const std::string name = rep("\xD6\xD0", 5, "ABCDEFG");
  EXPECT_EQ(lang_cut_copy(name.c_str(), 0, field, sizeof field), 15);
  EXPECT_EQ(std::string(field), name.substr(0, 15));
  EXPECT_EQ(lang_cut(nullptr, 16, 0), 0);
}

TEST(LangFormat, OnlyAMessageThatTakesOneNumberIsFormatted) {
  const lang_desc_t* en = lang_descriptor(LANG_ENGLISH, 1);
  char out[128];
  EXPECT_EQ(lang_message_number(en, 95, 7, out, sizeof out), 22);
  EXPECT_STREQ(out, "PPPoE DIALING, TIMES 7");
  ASSERT_GT(lang_message_number(en, 300, 7, out, sizeof out), 0);
  EXPECT_STREQ(out, "ARE YOU SURE TO ADJUST VGA RESOLUTION? 7");
  // A percent sign beside the number takes no argument.
  ASSERT_GT(lang_message_number(en, 192, 7, out, sizeof out), 0);
  EXPECT_STREQ(out, "FORMATTING HARD DISK DRIVE,COMPLETED 7%.");
  ASSERT_GT(lang_message_number(en, 234, 100, out, sizeof out), 0);
  EXPECT_STREQ(out, "UPGRADING SYSTEM,COMPLETED 100%");
  // "%s", four numbers and no placeholder at all are refused.
  for (int index : {227, 233, 0, -1, LANG_MESSAGES})
    EXPECT_EQ(lang_message_number(en, index, 7, out, sizeof out), -1) << index;
  for (const char* args : {"s", "uu", "u%d", "%", ""})
    EXPECT_EQ(lang_format_number("%u", args, 7, out, sizeof out), -1) << args;
  // A short buffer keeps what fits.
  char small[6];
  EXPECT_EQ(lang_message_number(en, 95, 7, small, sizeof small), 5);
  EXPECT_STREQ(small, "PPPoE");
}

TEST(LangPlace, WindowsAreMovedByTheScreensOffsets) {
  const int ox = scr_off_x, oy = scr_off_y;
  scr_off_x = 160, scr_off_y = 96;  // a VGA 1024 screen
  win_rect_t r{};
  ASSERT_TRUE(lang_window_place(lang_descriptor(LANG_ENGLISH, 1), 11, &r));
  EXPECT_EQ(r.x, 280);
  EXPECT_EQ(r.y, 216);
  EXPECT_EQ(r.width, 480);
  EXPECT_EQ(r.height, 340);
  EXPECT_FALSE(lang_window_place(lang_descriptor(LANG_ENGLISH, 1), 53, &r));
  EXPECT_FALSE(lang_window_place(nullptr, 1, &r));
  scr_off_x = ox, scr_off_y = oy;
}

TEST(LangExtra, TheCurrentLanguagesTextsBesideTheTables) {
  const lang_desc_t* keep = cur_lang_desc;
  cur_lang_desc = nullptr;
  EXPECT_STREQ(lang_extra(LANG_EXTRA_NETSET_DHCP), "AUTO ASSIGN IP(DHCP)");
  cur_lang_desc = lang_descriptor(13, 0);
  EXPECT_EQ(lang_code_of(cur_lang_desc), 13);
  EXPECT_STREQ(lang_extra(LANG_EXTRA_NETSET_DHCP), "DHCP IP");
  EXPECT_STREQ(lang_extra(LANG_EXTRA_BACKUP_ALL), " ALL");
  EXPECT_STREQ(lang_extra(LANG_EXTRA_COUNT), "");
  cur_lang_desc = keep;
}

}  // namespace
}  // namespace kiv::menu::test
