#include "winsys/dump.h"

#include <cstdio>
#include <cstring>

#include "winsys/gdi.h"
#include "winsys/internal.h"
#include "winsys/window.h"

namespace kiv::winsys {

using namespace detail;

namespace {

std::string json_bytes(const char* s) { return MwJsonText(s); }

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
  char b[64];
  std::snprintf(b, sizeof b, "[%d,%d,%d,%d]", r.left, r.top, r.right, r.bottom);
  return b;
}

std::string handle_json(uintptr_t h) { return h ? std::to_string(h) : "null"; }

void dump_window(const Window* w, std::string& out) {
  const Engine& e = E();
  char style[16];
  std::snprintf(style, sizeof style, "0x%08X", unsigned(w->style));
  const GdFont* font = MwGetFont(w->font);
  std::string font_json = "null";
  // A font's face name; "class" for a class's font without one.
  if (font) font_json = font->name ? json_bytes(font->name) : font->fontprocs ? std::string("\"class\"") : "\"\"";
  out += "{\"hwnd\":";
  out += std::to_string(w->handle);
  out += ",\"class\":";
  out += json_bytes(w->cls->name.c_str());
  out += ",\"id\":";
  out += std::to_string(w->id);
  // A password EDIT's text (style 0x20 of that class) is dumped as the
  // stars it shows on screen.
  const bool secret = w->cls->name == "EDIT" && (w->style & 0x0020);
  const std::string shown = secret ? std::string(std::strlen(w->text.data()), '*') : std::string();
  const char* text = secret ? shown.c_str() : w->text.data();
  out += ",\"text\":";
  out += json_bytes(text);
  out += ",\"rect\":";
  out += rect_json(w->rect);
  out += ",\"style\":\"";
  out += style;
  out += "\",\"visible\":";
  out += visible(w) ? "true" : "false";
  out += ",\"enabled\":";
  out += enabled_chain(w) ? "true" : "false";
  out += ",\"focus\":";
  out += e.focus == w->handle ? "true" : "false";
  out += ",\"client\":";
  out += rect_json(w->client);
  out += ",\"owner\":";
  out += handle_json(w->owner ? w->owner->handle : 0);
  out += ",\"flags\":";
  out += std::to_string(w->flags);
  out += ",\"font\":";
  out += font_json;
  out += ",\"text_hex\":";
  out += hex_bytes(text);
  out += ",\"children\":[";
  for (size_t i = 0; i < w->children.size(); ++i) {
    if (i) out += ",";
    dump_window(w->children[i], out);
  }
  out += "]}";
}

}  // namespace

std::string MwJsonText(std::string_view bytes) {
  std::string out = "\"";
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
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

std::string MwDumpWindowTree() {
  const Engine& e = E();
  if (!e.open || !e.root) return "{\"windows\":[]}";
  RECT x;
  MwGetExposedRect(&x);
  char head[256];
  std::snprintf(head, sizeof head, "{\"screen\":[%d,%d],\"desktop\":%lu,\"pointer\":[%d,%d],\"exposed\":", e.psd->xres,
                e.psd->yres, static_cast<unsigned long>(e.root->handle), e.mouse_x, e.mouse_y);
  std::string out = head;
  out += rect_json(x);
  out += ",\"focus\":";
  out += handle_json(e.focus);
  out += ",\"capture\":";
  out += handle_json(by_handle(e.capture) ? e.capture : 0);
  out += ",\"timer\":";
  if (e.timer.active) {
    char t[128];
    std::snprintf(t, sizeof t, "{\"hwnd\":%lu,\"id\":%lu,\"period_ms\":%lld}",
                  static_cast<unsigned long>(e.timer.handle), static_cast<unsigned long>(e.timer.id),
                  static_cast<long long>(e.timer.period_us / 1000));
    out += t;
  } else {
    out += "null";
  }
  out += ",\"windows\":[";
  for (size_t i = 0; i < e.root->children.size(); ++i) {
    if (i) out += ",";
    dump_window(e.root->children[i], out);
  }
  out += "]}";
  return out;
}

}  // namespace kiv::winsys
