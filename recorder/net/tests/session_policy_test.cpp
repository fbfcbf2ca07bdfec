#include "net/session_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::net {
namespace {

TEST(SessionMakingRoom, AnAccountHoldingTwoMoreOrOutrankedGivesWayTheMostFirst) {
  using C = WayCandidate;
  const struct {
    std::vector<C> candidates;
    int mine;
    int expected;
  } cases[] = {
      {{}, 0, -1},
      // One more than mine is not enough; two more is.
      {{{2, 2, false, 0}, {3, 2, false, 0}}, 1, -1},
      {{{2, 3, false, 0}, {3, 2, false, 0}}, 1, 2},
      {{{2, 2, false, 0}}, 0, 2},
      // The account that holds the most goes first, whatever the order.
      {{{2, 3, false, 0}, {3, 5, false, 9}, {4, 4, false, -9}}, 1, 3},
      // Of those alike, the lowest order (the longest idle, the most data
      // connections).
      {{{2, 4, false, 30}, {3, 4, false, 10}, {4, 4, false, 20}}, 1, 3},
      {{{2, 4, false, 10}, {3, 4, false, 10}}, 1, 2},
      // Outranked: it gives way whatever its account holds ...
      {{{2, 1, true, 0}}, 1, 2},
      {{{2, 1, false, 0}, {3, 1, true, 5}}, 3, 3},
      // ... but not before an account that holds more.
      {{{2, 1, true, 0}, {3, 4, false, 5}}, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mine " + std::to_string(c.mine) + ", " + std::to_string(c.candidates.size()) + " candidates");
    EXPECT_EQ(session_making_room(c.candidates, c.mine), c.expected);
  }
}

}  // namespace
}  // namespace kiv::net
