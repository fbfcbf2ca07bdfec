#pragma once

namespace kiv::menu {

// The maintenance windows in the start: the main menu's HARD DISK button
// (87) opens DISKWND and registers the four classes at step 9; the live
// view's output-window hooks (the restart with a pending output change);
// with KIV_MENU_TEST the test socket's word "maint" and the dump's "maint".
void maint_install();

}  // namespace kiv::menu
