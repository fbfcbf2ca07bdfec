// The console's lines about outsiders' connections: a burst, then so many a
// second; the others' lines counted and told once a second.
#include <gtest/gtest.h>

#include <string>

#include "base/console.h"
#include "net/outsider_lines.h"

using namespace kiv;
using namespace kiv::net;

namespace {

// Connections shown of `n` that come at `now`.
int shown_of(OutsiderLines& o, int n, int64_t now) {
  int shown = 0;
  for (int i = 0; i < n; ++i) shown += o.shown(now) ? 1 : 0;
  return shown;
}

}  // namespace

TEST(OutsiderLines, ABurstThenSoManyASecond) {
  OutsiderLines o("test connections");
  const struct {
    int64_t at_ms;  // when the connections come
    int come;
    int shown;
  } steps[] = {
      {1000, 150, 100},  // the burst, then none
      {1000, 5, 0},
      {1050, 5, 1},      // 20 a second: one per 50 ms
      {2050, 40, 20},    // a second later: 20 more
      {2050, 1, 0},
      {60000, 300, 100},  // after a quiet minute the burst again, no more
      {59000, 5, 0},      // a clock that seems to go back gives nothing
  };
  for (const auto& s : steps) EXPECT_EQ(shown_of(o, s.come, s.at_ms), s.shown) << "at " << s.at_ms;
}

TEST(OutsiderLines, LinesLeftOutAreCountedAndToldOnceASecond) {
  ConsoleCapture cap;
  OutsiderLines o("test connections");
  EXPECT_EQ(o.tell_due_ms(), -1);
  EXPECT_FALSE(o.tell(0));  // nothing left out: nothing to say
  EXPECT_EQ(shown_of(o, 100, 0), 100);
  o.printf(true, "shown %d\n", 1);
  EXPECT_TRUE(cap.contains("shown 1\n"));
  // Three connections not shown, two lines each, and one more line.
  EXPECT_EQ(shown_of(o, 3, 0), 0);
  for (int i = 0; i < 3; ++i) {
    o.printf(false, "left out %d\n", i);
    o.printf(false, "left out too\n");
  }
  o.left_out(1);
  EXPECT_FALSE(cap.contains("left out 0"));
  EXPECT_EQ(o.tell_due_ms(), 0);
  EXPECT_TRUE(o.tell(10));
  EXPECT_TRUE(cap.contains("console: 7 lines about test connections left out (3 connections)\n"));
  cap.clear();
  // More left out: told a second after the last count, not before.
  o.printf(false, "left out again\n");
  EXPECT_EQ(o.tell_due_ms(), 1010);
  EXPECT_FALSE(o.tell(1009));
  EXPECT_EQ(cap.text(), "");
  EXPECT_TRUE(o.tell(1010));
  EXPECT_EQ(cap.text(), "console: 1 lines about test connections left out (0 connections)\n");
  EXPECT_EQ(o.tell_due_ms(), -1);
}
