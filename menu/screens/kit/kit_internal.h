// What the kit's files share and the dump reads.
#pragma once

#include <string>

#include "winsys/types.h"

namespace kiv::menu {

std::string kit_dialogs_json();
std::string kit_boxes_json();
// The newest open box of a control id (1 message box, 2 tip box), or null.
winsys::HWND kit_find_box(int id);
std::string kit_screens_json();
void kit_dialog_reset();
void kit_forget_blocks();
void kit_screens_reset();

}  // namespace kiv::menu
