// The menu's generated pictures (see pictures.h).
#include "menu/screens/pictures/pictures.h"

#include <cstring>
#include <map>
#include <string>

namespace kiv::menu {

using winsys::GdImage;

namespace {

// A stored picture read once; null when the engine refuses its form.
const GdImage* read(const stored_picture_t& p) {
  // Keyed by the address of the stored bytes, so entries that share data share one image. Map
  // nodes never move, so the pointers handed out stay valid as more pictures are added.
  static std::map<const uint8_t*, GdImage> cache;
  if (!p.data) return nullptr;
  auto it = cache.find(p.data);
  if (it == cache.end()) {
    GdImage img;
    // A refused form is not cached, so the next request tries it again.
    if (winsys::GdImageFromBytes(p.data, p.size, false, &img) != 0) return nullptr;
    it = cache.emplace(p.data, img).first;
  }
  return &it->second;
}

}  // namespace

const GdImage* menu_picture(const char* name) {
  if (!name) return nullptr;
  // The first entry with a matching name wins.
  for (int i = 0; i < stored_picture_count; ++i)
    if (std::strcmp(stored_pictures[i].name, name) == 0) return read(stored_pictures[i]);
  return nullptr;
}

const button_images_t* menu_button_set(const char* name) {
  static std::map<std::string, button_images_t> sets;
  if (!name) return nullptr;
  const std::string n = name;
  auto it = sets.find(n);
  if (it != sets.end()) return &it->second;
  button_images_t s;
  s.normal = menu_picture((n + ".normal").c_str());
  // Only the normal picture is required; the other three states may be null in a returned set.
  if (!s.normal) return nullptr;
  s.hover = menu_picture((n + ".hover").c_str());
  s.pressed = menu_picture((n + ".pressed").c_str());
  s.focused = menu_picture((n + ".focused").c_str());
  return &sets.emplace(n, s).first->second;
}

const lb_item_images_t* lang_name_pictures(int code) {
  static lb_item_images_t pairs[LANG_COUNT];
  static bool read_once[LANG_COUNT];
  if (code < 0 || code >= LANG_COUNT) return nullptr;
  if (!read_once[code]) {
    // Set before reading, so a language without pictures is tried once and its pair stays null.
    read_once[code] = true;
    pairs[code].normal = read(lang_name_stored[code][0]);
    pairs[code].selected = read(lang_name_stored[code][1]);
  }
  // Half a pair counts as none.
  return pairs[code].normal && pairs[code].selected ? &pairs[code] : nullptr;
}

}  // namespace kiv::menu
