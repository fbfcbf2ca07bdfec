// The user windows: the list USERMANAGE and its dialogs USERACCOUNT (add),
// MODACCOUNT (rights of an account) and CHANGEPSD (a new password). The
// recorder keeps the accounts; the windows list them and send add, delete,
// modify and password requests. USERMANAGE is the current dialog for the
// family and shows the results over the dialog they belong to. Passwords
// are only read from their fields to be sent: never kept, dumped or logged.
// See docs/menu_control.md.
#pragma once

#include <cstdint>
#include <string>

#include "winsys/types.h"

namespace kiv::menu {

// One entry of the recorder's user list (12 bytes on the wire): the name
// (not terminated when 8 long), then four bytes of which byte 9 (`system`)
// marks a built-in account.
struct user_entry_t {
  char name[8] = {};
  uint8_t b8 = 0, system = 0, b10 = 0, b11 = 0;
};
constexpr int kUserMax = 12;
constexpr int kPermissionItems = 24;

// USERMANAGE's class and, through it, the three dialogs' (the hub's
// registration).
void usermanage_register();
winsys::HWND usermanage_create(winsys::HWND opener);
winsys::HWND usermanage_window();
// Keeps the entry and adds its row; false when 12 are kept already.
bool usermanage_add_row(const user_entry_t& entry);
// A row's text: the name from column 0, "YES"/"NO" from column 10, " -" at 18.
std::string usermanage_row_text(const user_entry_t& entry);

winsys::HWND useraccount_create(winsys::HWND opener);
winsys::HWND modaccount_create(winsys::HWND opener);
winsys::HWND changepsd_create(winsys::HWND opener);
winsys::HWND useraccount_window();
winsys::HWND modaccount_window();
winsys::HWND changepsd_window();

// The 24 permission texts with their item numbers.
void permission_list_fill(winsys::HWND list);
// Without collect: selects the items whose bit is set in the 12 rights
// bytes (items 0-9: the u32 at 4, items 10-23: the u32 at 8 from bit 0).
// With collect: sets the items' bits in those two words as the list shows
// them; bits without an item keep what the record held.
void permission_list_exchange(winsys::HWND list, uint8_t* rights, bool collect);

std::string users_json();

}  // namespace kiv::menu
