// The kit's test dialog (the test socket's word "kit"), beside the real
// recorder: every kit feature in one window. See docs/menu_kit.md.
//   kit open | close                 the dialog (over the main window)
//   kit box FLAGS TAG TEXT...        a message box owned by the dialog
//   kit tip TEXT...                  a tip box over the dialog
//   kit settext ID null|TEXT...      WM_MSGBOX_SETTEXT to the newest box of
//                                    control id ID (1 box, 2 tip box)
//   kit destroy ID                   destroys the newest box of that id
//   kit channel ENTRY                the channel list's entry chosen (0 ALL,
//                                    1-8 channels 0-7), as a user's choice
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "winsys/types.h"

namespace kiv::menu {

enum KitTestId {
  KT_NUMBER = 1001,  // EDIT, numeric 0-255: the record's hold time
  KT_TEXT = 1002,    // EDIT, text
  KT_TEXT2 = 1003,   // EDIT, text
  KT_CHANNEL = 1004, // COMBOBOX: ALL, CHANNEL 01-08
  KT_LIST = 1005,    // LISTBOX, browse
  KT_COPY = 1010,    // 1010-1017 copy check boxes
  KT_SAVE = 1020,
  KT_BOX = 1021,     // a YES/NO box, tag 7
  KT_POPUP = 1022,   // the movable popup
  KT_EXIT = 1023,
  KT_POPUP_WND = 1030,
};

void kit_test_register();
winsys::HWND kit_test_open(winsys::HWND parent);
winsys::HWND kit_test_window();
std::string kit_test_json();
std::string kit_test_word(const std::vector<std::string>& args, std::string_view line);

}  // namespace kiv::menu
