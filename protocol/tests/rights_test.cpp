#include "protocol/rights.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/wm_cmd.h"

namespace kiv::proto {
namespace {

const uint32_t kAdmin[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
const uint32_t kUser[3] = {0xFFFFFFFF, 0x1FFF, 0xFFF};
const uint32_t kDefault[3] = {0xFFFFFFFF, 0, 0};
const uint32_t kNone[3] = {0, 0, 0};

TEST(Rights, TheBuiltInAccountsPassWhatTheyShould) {
  const struct {
    uint32_t tag;
    bool user_ok;
    bool default_ok;
  } cases[] = {
      {0x10001, true, true},    // always allowed
      {0x90016, true, true},
      {0x30006, true, true},
      {0x10007, true, false},   // word 1 bit 1
      {0x10003, true, false},   // word 1 bit 5
      {0x10035, true, false},   // the maker's DDNS registration, as the network settings
      {0x4000a, true, false},   // word 1 bit 7
      {0x90002, true, false},   // word 2 bit 0
      {0x10004, true, false},   // reboot
      {0x4001a, true, false},   // exception settings: word 2 bit 11
      {0x40018, true, false},   // an output switched by hand: word 2 bit 2, as the output control
      {0x1001b, true, false},   // channel names: the local display's right
      {0x10025, true, false},
      {0x3000c, true, false},   // record overlay: the encoding right
      {0x3001c, true, false},
      {0x30024, true, false},
      {0x10024, true, false},   // PPPoE: the network right
      {0x4001d, true, false},   // test mail: the network right
      {0x10014, false, false},  // restore defaults: word 2 bit 12
      {0x10005, false, false},  // update: bit 13
      {0x2001d, false, false},  // admin reset: bit 14
      {0x2000a, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tag));
    EXPECT_EQ(communi_check_right(c.tag, 1, kAdmin), 1);
    EXPECT_EQ(communi_check_right(c.tag, 1, kUser), c.user_ok ? 1 : 0);
    EXPECT_EQ(communi_check_right(c.tag, 1, kDefault), c.default_ok ? 1 : 0);
  }
}

TEST(Rights, WhatAUdpSenderMustProveItReceivesItsAnswersFor) {
  // Accounts, passwords and rights; network and mail settings; firmware;
  // recording and disks; power.
  for (uint32_t tag : {0x20001u, 0x20008u, 0x20009u, 0x2000au, 0x2001du, 0x10003u, 0x10024u, 0x10031u, 0x10035u,
                       0x10036u, 0x10037u, 0x10038u, 0x4001du, 0x10005u, 0x10016u, 0x80006u, 0x9000bu, 0x9000cu,
                       0x9000du, 0x9001au, 0x9001cu, 0x9001du, 0x9002cu, 0x10004u, 0x1000bu, 0x10014u, 0x80010u}) {
    SCOPED_TRACE(std::to_string(tag));
    EXPECT_TRUE(cmd_guarded_on_udp(tag));
  }
  // Logins, live viewing, queries and the rest.
  for (uint32_t tag : {0x20003u, 0x20004u, 0x20006u, 0x20017u, 0x20018u, 0x2001cu, 0x2001eu, 0x2001fu, 0x10001u,
                       0x30006u, 0x3001du, 0x30018u, 0x90016u, 0x90002u, 0xd0001u, 0xd0012u, 0x50003u, 0x40016u,
                       0xe0001u, 0x10011u, 0x30002u, 0x10008u, 0x70002u}) {
    SCOPED_TRACE(std::to_string(tag));
    EXPECT_FALSE(cmd_guarded_on_udp(tag));
  }
}

TEST(Rights, WhatNoClientSendsIsRefusedOnEveryLink) {
  // Module steps and events, the panel's power cut, a channel's recording
  // stopped for good, a data connection handed over, playback timers, the
  // upload's internal steps.
  for (uint32_t tag : {0xf0006u, 0xf0001u, 0x90020u, 0x90012u, 0x30005u, 0x30019u, 0x30025u, 0x30026u, 0x10006u,
                       0x10021u, 0x10023u, 0x10032u, 0x40017u, 0x70007u, 0xd0011u, 0xd0021u, 0xd0023u, 0x90030u,
                       0x2001eu, 0x2001fu, 0x12345u, 0xffffffffu}) {
    SCOPED_TRACE(std::to_string(tag));
    for (CmdLink link : {CmdLink::Menu, CmdLink::Network, CmdLink::Data}) {
      EXPECT_FALSE(cmd_client_listed(tag, link));
      EXPECT_EQ(communi_cmd_allowed(tag, link, kAdmin), 0);
    }
  }
}

TEST(Rights, EachLinkTakesItsOwnCommands) {
  const struct {
    uint32_t tag;
    bool menu, network, data;
  } cases[] = {
      {0x2001b, true, false, false},  // the network switch
      {0x20021, true, false, false},  // the output switch
      {0x10034, true, false, false},  // the menu's saved view
      {0x3000e, false, false, true},  // download
      {0x30010, false, false, true},  // playback
      {0x30016, false, false, true},  // upload steps
      {0x10005, true, true, true},    // update: the menu's USB image, the upload's last step
      {0x2001c, true, true, true},    // heartbeat
      {0x90002, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tag));
    EXPECT_EQ(communi_cmd_allowed(c.tag, CmdLink::Menu, kAdmin), c.menu ? 1 : 0);
    EXPECT_EQ(communi_cmd_allowed(c.tag, CmdLink::Network, kAdmin), c.network ? 1 : 0);
    EXPECT_EQ(communi_cmd_allowed(c.tag, CmdLink::Data, kAdmin), c.data ? 1 : 0);
  }
}

TEST(Rights, TheMenuLinkIsCheckedOnlyForTheRightsItAlwaysHad) {
  // Settings whose right is the one of their kind: a network client without
  // it is refused, the menu link (its screens gate themselves) is not.
  for (uint32_t tag : {0x1001bu, 0x3000cu, 0x3001cu, 0x30024u, 0xd0009u}) {
    SCOPED_TRACE(std::to_string(tag));
    EXPECT_EQ(communi_cmd_allowed(tag, CmdLink::Network, kNone), 0);
    EXPECT_EQ(communi_cmd_allowed(tag, CmdLink::Menu, kNone), 1);
  }
  // The administrator reset: a network client needs word 2 bit 14, the
  // menu link (the held keys of the local user "default") does not.
  EXPECT_EQ(communi_cmd_allowed(0x2001d, CmdLink::Network, kNone), 0);
  EXPECT_EQ(communi_cmd_allowed(0x2001d, CmdLink::Menu, kNone), 1);
  // The rights the menu link has always been checked for.
  for (uint32_t tag : {0x10005u, 0x90002u, 0x10014u}) {
    SCOPED_TRACE(std::to_string(tag));
    EXPECT_EQ(communi_cmd_allowed(tag, CmdLink::Menu, kNone), 0);
    EXPECT_EQ(communi_cmd_allowed(tag, CmdLink::Menu, kAdmin), 1);
  }
}

TEST(Rights, AMultiWindowCommandIsCheckedForWhatItAsks) {
  const uint32_t kDisplay[3] = {0, 1u << 8, 0};               // the local display setup
  const uint32_t kDisplayPlayback[3] = {0, 1u << 8, 1u << 0};  // ... and playback
  const struct {
    uint32_t command;
    bool none, display, display_playback;
  } cases[] = {
      {WM_SWITCH_WIN, false, true, true},  // layout and page
      {WM_SWAP, false, true, true},
      {WM_SET_SCREEN, false, true, true},
      {WM_MODE_SWITCH, false, false, true},
      // The menu program's window map around its editors, the playback
      // engine's own, and numbers nobody uses.
      {WM_LIVE_MAP, false, false, false},
      {WM_PLAYBACK, false, false, false},
      {WM_BLANK, false, false, false},
      {WM_ATTRIBUTE, false, false, false},
      {WM_DEC_SETUP, false, false, false},
      {WM_DEC_STOP, false, false, false},
      {WM_APPLY, false, false, false},
      {WM_OUTPUT_AUTO_DETECT, false, false, false},
      {5, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.command));
    wm_cmd_t w;
    w.command = c.command;
    uint8_t body[wm_cmd_t::kSize];
    wm_cmd_encode(w, body);
    EXPECT_EQ(communi_body_allowed(MULTIWIN_CMD, CmdLink::Network, body, sizeof body, kNone), c.none ? 1 : 0);
    EXPECT_EQ(communi_body_allowed(MULTIWIN_CMD, CmdLink::Network, body, sizeof body, kDisplay), c.display ? 1 : 0);
    EXPECT_EQ(communi_body_allowed(MULTIWIN_CMD, CmdLink::Network, body, sizeof body, kDisplayPlayback),
              c.display_playback ? 1 : 0);
    // The menu link is not checked; other commands' bodies are nobody's
    // business here.
    EXPECT_EQ(communi_body_allowed(MULTIWIN_CMD, CmdLink::Menu, body, sizeof body, kNone), 1);
    EXPECT_EQ(communi_body_allowed(0x10008, CmdLink::Network, body, sizeof body, kNone), 1);
    // A body of another size is malformed, whoever sends it over the
    // network; the menu link is not checked.
    for (size_t size : {size_t(0), sizeof body - 1, sizeof body + 1}) {
      EXPECT_EQ(communi_body_allowed(MULTIWIN_CMD, CmdLink::Network, body, size, kDisplayPlayback), 0);
      EXPECT_EQ(communi_body_allowed(MULTIWIN_CMD, CmdLink::Menu, body, size, kNone), 1);
    }
  }
}

}  // namespace
}  // namespace kiv::proto
