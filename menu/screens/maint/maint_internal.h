// What the maintenance windows share: a child at its control place, the
// common message handling, and the dump parts.
#pragma once

#include <string>

#include "winsys/types.h"

namespace kiv::menu {

// A child at control place `id` (WS_CHILD | WS_VISIBLE | style); text
// null takes the label of the tables.
winsys::HWND maint_child(winsys::HWND w, const char* cls, int id, winsys::DWORD style, const char* text = nullptr,
                         void* param = nullptr);
// A BUTTON with message `msg` as its text, framed and centred.
winsys::HWND maint_button(winsys::HWND w, int id, int msg);
// Messages every maintenance window takes without action.
bool maint_ignored(winsys::UINT msg);
// The window's class registered with the dialog background.
void maint_register_class(const char* name, winsys::WNDPROC proc);
// `fmt` with its one "%d" or "%u" replaced by `value` and "%%" as one '%';
// the text as it stands when it holds any other conversion. Never read as
// a format: for texts beside the tables, whose conversions the build does
// not check (the output device question).
std::string maint_fill_number(const char* fmt, int value);

// Appends `value` to a comma-separated list kept for the dump (up to
// `limit` characters).
void maint_note_number(std::string& list, int value, size_t limit);

void diskwnd_register_class();
void sysconfig_register_class();
void outputwnd_register_class();
void restorewnd_register_class();

std::string diskwnd_json();
std::string sysconfig_json();
std::string outputwnd_json();
std::string restorewnd_json();

}  // namespace kiv::menu
