// The burner's progress as the DVD output thread reads it from growisofs;
// the names of copies being made on a USB stick.
#include <gtest/gtest.h>

#include <cstring>

#include "media/backup.h"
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

// Only a copy's own names are taken for partial copies (the next job
// removes them): never a recording, nor another file of the stick's owner.
TEST(BackupNames, PartialCopiesAreKnownByTheirNames) {
  struct Case {
    const char* name;
    bool partial;
  } cases[] = {
      {"0120231114221320.kif.part", true},
      {"07_0820231114221320.kif.part", true},
      {"0120231114221320.kif", false},
      {"0120231114221320.part", false},
      {"holiday2023111422.kif.part", false},
      {"7_0120231114221320.kif.part", false},
      {"0120231114221320.kif.part.old", false},
      {".kif.part", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(backup_partial_name(c.name), c.partial) << c.name;
}

}  // namespace
}  // namespace kiv::media
