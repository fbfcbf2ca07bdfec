// The burner's progress as the DVD output thread reads it from growisofs.
#include <gtest/gtest.h>

#include <cstring>

#include "media/dvd.h"

namespace kiv::media {
namespace {

TEST(DvdProgress, ParsesTheLastPercentBeforeAParenthesis) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {"    1081344/11829248 ( 9.1%) @0.0x, remaining 0:10 RBU 100.0% UBU   2.4%\n", 9},
      {"  5/10 (50.0%) @1x\n  9/10 (97.5%) @1x\n", 97},  // the newest line wins
      {" 100/100 (100.0%) @4.0x\n", 100},
      {"(42%)", 42},
      {"(0.5%)", 0},
      {"* formatting 100.0%\n", -1},  // no parenthesis: not a burn line
      {"RBU 100.0% UBU  99.8%\n", -1},
      {"(%)", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(dvd_progress_parse(c.text, std::strlen(c.text)), c.want) << c.text;
  // A chunk cut inside a line: the complete earlier figure is taken.
  const char cut[] = " 10/100 (10.0%) @1x\n 20/100 (20.";
  EXPECT_EQ(dvd_progress_parse(cut, sizeof cut - 1), 10);
}

}  // namespace
}  // namespace kiv::media
