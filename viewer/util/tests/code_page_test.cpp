#include <gtest/gtest.h>

#include <string>

#include "base/temp_root.h"
#include "mobile/phone.h"
#include "util/code_page.h"

using namespace kiv;
using namespace kiv::viewer;

TEST(CodePageConverter, ConvertsFromTheSystemCodePageWithinTheCapacity) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(mobile::SetPhoneSetting("language", "zh_CN"), 0);
  CodePageConverter& cv = CodePageConverter::Instance();
  EXPECT_EQ(&cv, &CodePageConverter::Instance());
  const char* gbk_title = "\xd6\xd0\xce\xc4 DVR";  // "中文 DVR"
  WCHAR out[16];
  EXPECT_TRUE(cv.Convert(gbk_title, out, 16, 936));
  EXPECT_EQ(std::u16string(out), u"中文 DVR");
  // A destination too small: cut, terminated, nothing written past it.
  WCHAR small[4] = {1, 1, 1, 0x7777};
  EXPECT_FALSE(cv.Convert(gbk_title, small, 3, 936));
  EXPECT_EQ(small[2], 0);
  EXPECT_EQ(small[3], 0x7777);
  // The code-page argument does not change the conversion.
  ASSERT_EQ(mobile::SetPhoneSetting("language", "zh_TW"), 0);
  EXPECT_EQ(cv.Convert(std::string_view("\xa4\xa4\xa4\xe5"), 936), u"中文");
}
