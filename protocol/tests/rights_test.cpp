#include "protocol/rights.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/panel_ptz.h"
#include "protocol/return_codes.h"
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
  constexpr uint16_t kGet = 1, kSet = 2, kStart = 4, kStop = 8;
  // PTZ control bodies: kind, action, value, 0.
  using B = std::vector<uint8_t>;
  const B pan{1, 3, 0x20, 0}, lens{2, 5, 0, 0}, go_to{3, 2, 9, 0}, set_preset{3, 0, 9, 0}, clear_preset{3, 1, 9, 0},
      bad_preset{3, 3, 9, 0}, aux{4, 0, 1, 0}, special{5, 0, 0, 0}, special_on{5, 2, 0, 0}, pattern_record{13, 0, 0, 0},
      pattern_run{13, 1, 0, 0}, scan{14, 0, 0, 0}, special2{15, 0, 0, 0}, unknown{6, 0, 0, 0};
  const struct {
    uint32_t tag;
    uint16_t op;
    bool guarded;
    B body = {};
    uint8_t protocol = 1;  // the channel's camera protocol: Pelco-D, the table's first column
  } cases[] = {
      // Logins, heartbeats, queries, live viewing and playback, whatever
      // their operateType.
      {0x20003, kStart, false}, {0x20004, kStart, false}, {0x2001c, kStart, false}, {0x20006, kGet, false},
      {0x20017, kGet, false},   {0x20018, kStart, false}, {0x10001, kGet, false},   {0x90016, kGet, false},
      {0x90002, kStart, false}, {0x90029, kStart, false}, {0x90032, kGet, false},   {0x70002, kStart, false},
      {0x30006, kStart, false}, {0x30006, kStop, false},  {0x3001d, kStart, false}, {0x30018, kStart, false},
      {0x30023, kStart, false}, {0xd0001, kStart, false}, {0xd0012, kSet, false},   {0xd001b, kStart, false},
      // PTZ control that moves the camera now: pan/tilt and lens started
      // and stopped, a preset gone to.
      {0x50003, kStart, false, pan},  {0x50003, kStop, false, pan},  {0x50003, kStart, false, lens},
      {0x50003, kStop, false, lens},  {0x50003, kStart, false, go_to}, {0x50003, kStop, false, go_to},
      // ... but not to a preset whose go-to frame is the very frame of one of
      // the protocol's special functions (the camera's menu, its scans):
      // Pelco-D and Pelco-P with the table's first column 0x40, 0x60, 0x63;
      // the second 0, 0x5E, 0x5F, 0x63; the third 0x82, 0x83, 0x85, 0x88,
      // 0x8A, 0x91, 0x92. Another column's presets and any preset of a
      // channel without a protocol (nothing is sent) go as others do.
      {0x50003, kStart, true, B{3, 2, 0x40, 0}},  {0x50003, kStart, true, B{3, 2, 0x60, 0}},
      {0x50003, kStart, true, B{3, 2, 0x63, 0}},  {0x50003, kStop, true, B{3, 2, 0x63, 0}},
      {0x50003, kStart, false, B{3, 2, 0x5E, 0}}, {0x50003, kStart, false, B{3, 2, 0x82, 0}},
      {0x50003, kStart, false, B{3, 2, 0x00, 0}}, {0x50003, kStart, false, B{3, 2, 0x64, 0}},
      {0x50003, kStart, true, B{3, 2, 0x40, 0}, 16}, {0x50003, kStart, true, B{3, 2, 0x60, 0}, 16},
      {0x50003, kStart, true, B{3, 2, 0x63, 0}, 16}, {0x50003, kStart, false, B{3, 2, 0x5F, 0}, 16},
      {0x50003, kStart, true, B{3, 2, 0x00, 0}, 2},  {0x50003, kStart, true, B{3, 2, 0x5E, 0}, 2},
      {0x50003, kStart, true, B{3, 2, 0x5F, 0}, 2},  {0x50003, kStart, true, B{3, 2, 0x63, 0}, 2},
      {0x50003, kStart, false, B{3, 2, 0x60, 0}, 2}, {0x50003, kStart, false, B{3, 2, 0x40, 0}, 2},
      {0x50003, kStart, true, B{3, 2, 0x00, 0}, 17}, {0x50003, kStart, true, B{3, 2, 0x5F, 0}, 17},
      {0x50003, kStart, true, B{3, 2, 0x82, 0}, 3},  {0x50003, kStart, true, B{3, 2, 0x83, 0}, 3},
      {0x50003, kStart, true, B{3, 2, 0x85, 0}, 3},  {0x50003, kStart, true, B{3, 2, 0x88, 0}, 3},
      {0x50003, kStart, true, B{3, 2, 0x8A, 0}, 3},  {0x50003, kStart, true, B{3, 2, 0x91, 0}, 3},
      {0x50003, kStart, true, B{3, 2, 0x92, 0}, 3},  {0x50003, kStart, false, B{3, 2, 0x63, 0}, 3},
      {0x50003, kStart, false, B{3, 2, 0x40, 0}, 3}, {0x50003, kStart, true, B{3, 2, 0x92, 0}, 18},
      {0x50003, kStart, false, B{3, 2, 0x40, 0}, 0}, {0x50003, kStart, false, B{3, 2, 0x63, 0}, 7},
      // What the camera keeps or does on its own: presets set and cleared,
      // auxiliary outputs, the special functions, patterns recorded and
      // run, scans; kinds and actions nobody knows; bodies of another size.
      {0x50003, kStart, true, set_preset}, {0x50003, kStop, true, set_preset}, {0x50003, kStart, true, clear_preset},
      {0x50003, kStart, true, bad_preset}, {0x50003, kStart, true, aux},       {0x50003, kStop, true, aux},
      {0x50003, kStart, true, special},    {0x50003, kStop, true, special_on}, {0x50003, kStart, true, pattern_record},
      {0x50003, kStop, true, pattern_record}, {0x50003, kStart, true, pattern_run}, {0x50003, kStart, true, scan},
      {0x50003, kStop, true, scan},        {0x50003, kStart, true, special2},  {0x50003, kStart, true, unknown},
      {0x50003, kStart, true, B{}},        {0x50003, kStart, true, B{1, 3, 0x20}}, {0x50003, kStart, true, B{1, 3, 0x20, 0, 0}},
      // A setting's read is free, its set is not: encoding, system
      // settings and time, PTZ settings, alarm, motion and video-loss
      // settings and schedules, local display and channel names, alarm
      // outputs, colour and output, exceptions, network, recording.
      {0x30002, kGet, false},   {0x30002, kSet, true},    {0x3001c, kSet, true},    {0x3000c, kSet, true},
      {0x10007, kGet, false},   {0x10007, kSet, true},    {0x10011, kSet, true},    {0x50002, kGet, false},
      {0x50002, kSet, true},    {0x40006, kSet, true},    {0x40009, kGet, false},   {0x40009, kSet, true},
      {0x4000a, kSet, true},    {0x40008, kSet, true},    {0x80003, kSet, true},    {0x80004, kSet, true},
      {0x10008, kGet, false},   {0x10008, kSet, true},    {0x1001b, kGet, false},   {0x1001b, kSet, true},
      {0x10025, kSet, true},    {0x40016, kGet, false},   {0x40016, kSet, true},    {0x30001, kGet, false},
      {0x30001, kSet, true},    {0x10013, kSet, true},    {0x4001a, kSet, true},    {0x10003, kGet, false},
      {0x10003, kSet, true},    {0x9000c, kSet, true},    {0x80006, kSet, true},    {0x9000b, kSet, true},
      // Actions and commands without a read: whatever their operateType.
      {0x10004, kGet, true},    {0x1000b, kGet, true},    {0x10014, kStart, true},  {0x10015, kStart, true},
      {0x10005, kGet, true},    {0x10016, kStart, true},  {0x10024, kStart, true},  {0x4001d, kStart, true},
      {0x40001, kGet, true},    {0x40018, kStart, true},  {0x30022, kGet, true},    {0x30024, kGet, true},
      {0x3001e, kStart, true},  {0xe0001, kStart, true},  {0xd0020, kStart, true},  {0x9001a, kGet, true},
      {0x9002c, kStart, true},  {0x90022, kStart, true},  {0x20001, kSet, true},    {0x20008, kStart, true},
      {0x20009, kStart, true},  {0x2000a, kStart, true},  {0x2001d, kStart, true},
      // Not a network client's command at all (refused before this).
      {0x2001e, kStart, true},  {0x10034, kGet, true},    {0x12345, kGet, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tag) + " op " + std::to_string(c.op) + " body of " + std::to_string(c.body.size()) +
                 (c.body.size() < 3 ? std::string()
                                    : ", kind " + std::to_string(c.body[0]) + " value " + std::to_string(c.body[2])) +
                 ", protocol " + std::to_string(c.protocol));
    EXPECT_EQ(cmd_guarded_on_udp(c.tag, c.op, c.body.data(), c.body.size(), c.protocol), c.guarded);
  }
}

TEST(Rights, NoPtzCommandWithoutTheTokenSendsAFrameThatTheCameraKeepsOrActsOn) {
  // Whatever the owner of the camera left in the channel's frame (a special
  // function, a scan, a go-to of a reserved preset, a preset set), every
  // PTZ command a UDP sender may send without the token puts on the line a
  // frame that is not one by which the camera keeps or does something on
  // its own; a start's frame is the same whatever was left.
  for (uint8_t protocol : {1, 2, 3, 16, 17, 18}) {
    std::vector<ptz_cmd_bytes_t> left = {{0, 0, 0, 0}, {0, 0x03, 0, 9}};
    for (int row = 0; row < PTZ_SPECIAL_ROWS; ++row) left.push_back(ptz_special_cmd(PtzSpecialRow(row), protocol));
    for (int preset = 0; preset < 256; ++preset)
      if (ptz_preset_reserved(protocol, uint8_t(preset))) left.push_back(ptz_go_to_cmd(uint8_t(preset)));
    // Every preset; of the other values, speeds and numbers of each size.
    std::vector<int> values = {0, 1, 0x1E, 0x20, 0x3F, 0x40, 0x63, 0x82, 0x92, 0xFF}, presets;
    for (int v = 0; v < 256; ++v) presets.push_back(v);
    int free_commands = 0;
    for (uint8_t kind = 0; kind <= 16; ++kind)
      for (uint8_t action = 0; action < 9; ++action)
        for (int value : kind == PTZ_KIND_PRESET ? presets : values)
          for (uint16_t op : {uint16_t(1), uint16_t(2), uint16_t(4), uint16_t(8)}) {
            const uint8_t body[4] = {kind, action, uint8_t(value), 0};
            if (cmd_guarded_on_udp(0x50003, op, body, sizeof body, protocol)) continue;
            ++free_commands;
            const ptz_ctrl_t c{kind, action, uint8_t(value)};
            ptz_cmd_bytes_t plain = {0, 0, 0, 0};
            bool moving = false;
            const bool sent = ptz_cmd_apply(protocol, c, op, plain, moving) == RET_OK;
            for (const ptz_cmd_bytes_t& before : left) {
              ptz_cmd_bytes_t cmd = before;
              ASSERT_EQ(ptz_cmd_apply(protocol, c, op, cmd, moving) == RET_OK, sent);
              if (!sent) continue;
              SCOPED_TRACE("protocol " + std::to_string(protocol) + " kind " + std::to_string(kind) + " action " +
                           std::to_string(action) + " value " + std::to_string(value) + " op " + std::to_string(op) +
                           " after " + std::to_string(before[0]) + "," + std::to_string(before[1]) + "," +
                           std::to_string(before[2]) + "," + std::to_string(before[3]));
              ASSERT_FALSE(ptz_cmd_lasting(protocol, cmd));
              if (op == 4) {
                ASSERT_EQ(cmd, plain);
              }
            }
          }
    // Exactly pan/tilt and lens by any action and op (those that are
    // refused send nothing) and the go-tos by any op but those of the
    // reserved presets, by the protocol's column (3, 4 or 7 of them).
    const int reserved = protocol == 1 || protocol == 16 ? 3 : protocol == 2 || protocol == 17 ? 4 : 7;
    EXPECT_EQ(free_commands, 2 * 9 * int(values.size()) * 4 + 4 * (256 - reserved)) << int(protocol);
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
