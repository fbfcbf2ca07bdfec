// The shape of the text tables, generated from menu/screens/texts/gen/
// schema.py: each window's class, frame and control range, and what kind
// of control each control id is. The review sheets draw by it.
#pragma once

#include "menu/core/lang/lang_desc.h"

namespace kiv::menu {

struct sheet_window_t {
  const char* cls;    // the window's class or role
  const char* frame;  // "dialog" (caption and border), "border" or "plain"
  int first, last;    // its control ids (first > last: none)
};

extern const sheet_window_t sheet_windows[LANG_CAPTIONS];
// "label", "centred", "button", "toggle", "check", "list", "edit", "combo",
// "ip", "date", "time", "plan", "slider", "image", "tip" or "none".
extern const char* const sheet_kinds[LANG_LABELS];

}  // namespace kiv::menu
