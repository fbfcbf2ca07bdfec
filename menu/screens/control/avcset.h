// The advanced setup hub AVCSET: six icon buttons (user accounts,
// exception beeps, software upgrade, output adjustment, restore, return)
// in a 3 x 2 grid with a tip line, each screen behind one right of rights
// word 2 (the user list behind none). The screens plug in through the entry
// table: a button whose screen has no create function yet notes its call in
// the dump's "screen_calls" ("avcset_open", button, right bit). See
// docs/menu_control.md.
#pragma once

#include <cstdint>
#include <string>

#include "menu/screens/config/hub.h"
#include "winsys/types.h"

namespace kiv::menu {

// One button of the hub: buttons 580-584, the labels linked to them
// 586-590, bits of rights word 2 (0: none asked); the screens'
// registrations run by avcset_register.
using avcset_entry_t = hub_entry_t;

constexpr int kAvcsetFirst = 580, kAvcsetReturn = 585, kAvcsetIcon = 592, kAvcsetTip = 593;
constexpr int kAvcsetEntries = 5;

// The five entries (580 USERMANAGE, 581 EXPCTRL, 582 SYSCONFIG, 583
// OUTPUTWND, 584 RESTOREWND), in button order.
avcset_entry_t* avcset_entries();
// A screen puts its create and register functions into its entry by class
// name ("USERMANAGE", "EXPCTRL", "SYSCONFIG", "OUTPUTWND", "RESTOREWND").
// false for an unknown class.
bool avcset_set_entry(const char* cls, winsys::HWND (*create)(winsys::HWND hub), void (*reg)());

// Registers AVCSET and, through the entries' register functions (in button
// order), the screens it opens. Called once at start-up (the main menu's
// registration, WinMain step 9).
void avcset_register();
// The hub over `opener` (disabled while the hub is open), the first button
// focused; the hub or null.
winsys::HWND avcset_create(winsys::HWND opener);
winsys::HWND avcset_window();

std::string avcset_json();

}  // namespace kiv::menu
