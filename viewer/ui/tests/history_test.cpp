// History lists: splitting, joining and building.
#include <gtest/gtest.h>

#include "ui/history.h"

using namespace kiv::viewer;

namespace {
using List = std::vector<std::u16string>;
}

TEST(HistoryTest, Split) {
  struct Case {
    std::u16string text;
    List items;
  } cases[] = {
      {u"", {}},
      {u"a", {u"a"}},
      {u"a;", {u"a"}},
      {u"a;b;", {u"a", u"b"}},
      {u"a;b", {u"a"}},  // after the last ';' is dropped
      {u";", {u""}},
      {u"a;;b;", {u"a", u"", u"b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitHistory(c.text), c.items);
  EXPECT_EQ(JoinHistory({u"a", u"", u"b"}), u"a;;b;");
  EXPECT_EQ(JoinHistory({}), u"");
}

TEST(HistoryTest, BuildAddsOnlyNewValues) {
  EXPECT_EQ(BuildHistory({u"A", u"B"}, u"C"), u"A;B;C;");
  EXPECT_EQ(BuildHistory({u"A", u"B"}, u"B"), u"A;B;");
  EXPECT_EQ(BuildHistory({u"A", u"B"}, u""), u"A;B;");
  // A beginning of an entry is an entry of its own.
  EXPECT_EQ(BuildHistory({u"10.0.0.50"}, u"10.0.0.5"), u"10.0.0.50;10.0.0.5;");
  EXPECT_EQ(BuildHistory({}, u"x"), u"x;");
}

TEST(HistoryTest, TooLongDropsTheOldest) {
  // 33 entries of 5 characters + ';' = 198 characters: one more passes 199.
  List items;
  for (int i = 0; i < 33; ++i) {
    std::u16string entry(5, char16_t(u'A' + i % 26));
    entry[0] = u'e';
    items.push_back(entry);
  }
  const std::u16string full = BuildHistory(items, u"");
  EXPECT_EQ(full.size(), 198u);
  const std::u16string grown = BuildHistory(items, u"new.server");
  EXPECT_LE(grown.size(), kHistoryMaxChars);
  List back = SplitHistory(grown);
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.back(), u"new.server");
  EXPECT_EQ(back.front(), items[2]);  // two oldest dropped: 198 - 12 + 11 = 197
  EXPECT_EQ(back.size(), 32u);
}
