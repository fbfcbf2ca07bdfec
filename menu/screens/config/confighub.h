// The configuration hub SYSSET: a 3 x 3 grid of icon buttons with a tip
// line, from which every settings screen opens. Each button checks one bit
// of the logged-in user's rights word 1 before it calls its screen's
// create function (or asks for a login first). The screens plug in through
// the entry table: a button whose screen has no create function yet notes
// its call in the dump's "screen_calls" ("sysset_open", button, right bit).
// See docs/menu_config.md.
#pragma once

#include <cstdint>
#include <string>

#include "menu/screens/config/hub.h"
#include "winsys/types.h"

namespace kiv::menu {

// One button of the hub: buttons 162-169, the labels under them 171-178,
// bits of rights word 1; the screens' registrations run by sysset_register.
using sysset_entry_t = hub_entry_t;

constexpr int kSyssetFirst = 162, kSyssetReturn = 170, kSyssetTip = 181, kSyssetIcon = 180;
constexpr int kSyssetEntries = 8;

// The eight entries (162 NORMALSET ... 169 LOCALDISP), in button order.
sysset_entry_t* sysset_entries();
// A screen puts its create and register functions into its entry (by
// class name: "NORMALSET", "PICTURESET", "RECORDSET", "UARTSET", "NETSET",
// "ALARMSET", "MOTIONDCT", "LOCALDISP"). false for an unknown class.
bool sysset_set_entry(const char* cls, winsys::HWND (*create)(winsys::HWND hub), void (*reg)());

// Registers SYSSET and, through the entries' register functions, the
// screens it opens. Called once at start-up (the main menu's registration).
void sysset_register();
// The hub over `opener` (disabled while the hub is open); the hub or null.
winsys::HWND sysset_create(winsys::HWND opener);
winsys::HWND sysset_window();
// Label 96 of the main menu and label 175 of the hub their texts again
// from the current descriptor (after a language preview or its undo).
void sysset_refresh_labels();

std::string sysset_json();

}  // namespace kiv::menu
