#include "protocol/rights.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::proto {
namespace {

TEST(Rights, TheBuiltInAccountsPassWhatTheyShould) {
  const uint32_t admin[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  const uint32_t user[3] = {0xFFFFFFFF, 0x1FFF, 0xFFF};
  const uint32_t def[3] = {0xFFFFFFFF, 0, 0};
  const struct {
    uint32_t tag;
    bool user_ok;
    bool default_ok;
  } cases[] = {
      {0x10001, true, true},    // always allowed
      {0x90016, true, true},
      {0x20021, true, true},
      {0x10007, true, false},   // word 1 bit 1
      {0x10003, true, false},   // word 1 bit 5
      {0x10035, true, false},   // the maker's DDNS registration, as the network settings
      {0x4000a, true, false},   // word 1 bit 7
      {0x90002, true, false},   // word 2 bit 0
      {0x30010, true, false},   // network playback, as playback
      {0x10004, true, false},   // reboot
      {0x4001a, true, false},   // exception settings: word 2 bit 11
      {0x40018, true, false},   // an output switched by hand: word 2 bit 2, as the output control
      {0x10014, false, false},  // restore defaults: word 2 bit 12
      {0x10005, false, false},  // update: bit 13
      {0x30015, false, false},
      {0x2001d, false, false},  // admin reset: bit 14
      {0x2000a, false, false},
      {0x10024, true, true},    // not listed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tag));
    EXPECT_EQ(communi_check_right(c.tag, 1, admin), 1);
    EXPECT_EQ(communi_check_right(c.tag, 1, user), c.user_ok ? 1 : 0);
    EXPECT_EQ(communi_check_right(c.tag, 1, def), c.default_ok ? 1 : 0);
  }
}

}  // namespace
}  // namespace kiv::proto
