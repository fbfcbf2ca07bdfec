// The menu's generated pictures, in the engine's stored image form (a
// 44-byte header, then 8-bit rows of menu palette indices): button sets,
// icons, arrows, page, bar and disk pictures (gen/pictures.py), and the
// languages' own names drawn in their own fonts (`lang_name_pictures`,
// made at build time by kiv_menu_names).
#pragma once

#include <cstddef>
#include <cstdint>

#include "menu/core/controls/controls.h"

namespace kiv::menu {

struct stored_picture_t {
  const char* name;
  const uint8_t* data;
  size_t size;
};
extern const stored_picture_t stored_pictures[];
extern const int stored_picture_count;
// [code][0] normal, [code][1] highlighted; data null where a language has none.
extern const stored_picture_t lang_name_stored[LANG_COUNT][2];

// A picture by name, read from its stored form on first use; null for an
// unknown name or a stored form the engine refuses.
const winsys::GdImage* menu_picture(const char* name);
// The button set NAME (NAME.normal, .hover, .pressed, .focused); null when
// NAME.normal is missing.
const button_images_t* menu_button_set(const char* name);
// The pair {normal, highlighted} of language `code`'s own name, 16 high, for
// the languages whose name the menu font of another language cannot draw
// (0, 3-11, 13, 14, 18, 20); null for the others and for codes outside 0-20.
const lb_item_images_t* lang_name_pictures(int code);

}  // namespace kiv::menu
