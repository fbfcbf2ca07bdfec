#include "winsys/dump.h"

#include <cstdio>
#include <cstring>

#include "winsys/gdi.h"
#include "winsys/internal.h"
#include "winsys/window.h"

namespace kiv::winsys {

using namespace detail;

namespace {

// Byte n of the text as the character U+00nn.
std::string json_bytes(const char* s) {
  std::string out = "\"";
  for (; *s; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", unsigned(c));
      out += b;
    } else if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out + "\"";
}

std::string hex_bytes(const char* s) {
  std::string out = "\"";
  char b[4];
  for (; *s; ++s) {
    std::snprintf(b, sizeof b, "%02x", unsigned(static_cast<unsigned char>(*s)));
    out += b;
  }
  return out + "\"";
}

std::string rect_json(const RECT& r) {
  return "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + "]";
}

std::string handle_json(uintptr_t h) { return h ? std::to_string(h) : "null"; }

void dump_window(const Window* w, std::string& out) {
  const Engine& e = E();
  char style[16];
  std::snprintf(style, sizeof style, "0x%08X", unsigned(w->style));
  const GdFont* font = MwGetFont(w->font);
  out += "{\"hwnd\":" + std::to_string(w->handle) + ",\"class\":" + json_bytes(w->cls->name.c_str()) +
         ",\"id\":" + std::to_string(w->id) + ",\"text\":" + json_bytes(w->text.data()) +
         ",\"rect\":" + rect_json(w->rect) + ",\"style\":\"" + style + "\"" +
         ",\"visible\":" + (visible(w) ? "true" : "false") + ",\"enabled\":" + (enabled_chain(w) ? "true" : "false") +
         ",\"focus\":" + (e.focus == w->handle ? "true" : "false") + ",\"client\":" + rect_json(w->client) +
         ",\"owner\":" + handle_json(w->owner ? w->owner->handle : 0) + ",\"flags\":" + std::to_string(w->flags) +
         ",\"font\":" + (font && font->fontprocs ? "\"class\"" : font ? json_bytes(font->name ? font->name : "") : "null") +
         ",\"text_hex\":" + hex_bytes(w->text.data()) + ",\"children\":[";
  for (size_t i = 0; i < w->children.size(); ++i) {
    if (i) out += ",";
    dump_window(w->children[i], out);
  }
  out += "]}";
}

}  // namespace

std::string MwDumpWindowTree() {
  const Engine& e = E();
  if (!e.open || !e.root) return "{\"windows\":[]}";
  RECT x;
  MwGetExposedRect(&x);
  std::string out = "{\"screen\":[" + std::to_string(e.psd->xres) + "," + std::to_string(e.psd->yres) +
                    "],\"desktop\":" + std::to_string(e.root->handle) + ",\"focus\":" + handle_json(e.focus) +
                    ",\"capture\":" + handle_json(by_handle(e.capture) ? e.capture : 0) + ",\"pointer\":[" +
                    std::to_string(e.mouse_x) + "," + std::to_string(e.mouse_y) + "],\"exposed\":" + rect_json(x) +
                    ",\"timer\":";
  if (e.timer.active)
    out += "{\"hwnd\":" + std::to_string(e.timer.handle) + ",\"id\":" + std::to_string(e.timer.id) +
           ",\"period_ms\":" + std::to_string(e.timer.period_us / 1000) + "}";
  else
    out += "null";
  out += ",\"windows\":[";
  for (size_t i = 0; i < e.root->children.size(); ++i) {
    if (i) out += ",";
    dump_window(e.root->children[i], out);
  }
  return out + "]}";
}

}  // namespace kiv::winsys
