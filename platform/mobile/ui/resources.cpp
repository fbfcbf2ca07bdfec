/*
 * Loads a language module from a text table and answers lookups in it by id. LoadLibrary resolves
 * the path, reads the file under a size cap, checks the encoding and has Parse fill three maps;
 * one bad record discards the whole module. The caller owns the module until FreeLibrary, and the
 * pointers from FindDialogTemplate and LoadIcon point into its maps, so they end with it. The
 * module registered as the program's current one is only borrowed through an atomic pointer.
 */
#include "mobile/ui/resources.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "mobile/codepage.h"
#include "mobile/file.h"
#include "mobile/phone.h"

namespace kiv::mobile {

namespace {

std::atomic<HINSTANCE> g_module{nullptr};

// Characters not listed, '.' among them, give white, so an unknown one in an icon row does not
// fail the load.
uint32_t PaletteColor(char c) {
  switch (c) {
    case 'k': return 0x000000;
    case 'b': return 0x0030A0;
    case 'r': return 0xE00000;
    case 'g': return 0x808080;
    case 'y': return 0xF0D000;
    default: return 0xFFFFFF;
  }
}

// Only backslash plus n is an escape; any other backslash, even the last character, stays as it
// is. Scanning bytes before the conversion works because no multi-byte UTF-8 sequence contains a
// backslash byte.
std::u16string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return ToUtf16(CP_UTF8, out);
}

bool Parse(std::istream& in, LanguageModule* m) {
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string kind;
    ls >> kind;
    if (kind == "string") {
      long id;
      if (!(ls >> id) || id < 0) return false;
      std::string rest;
      std::getline(ls, rest);
      // Only the one separating space goes; further leading spaces belong to the text.
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      // A repeated id replaces the earlier entry, as it does for dialogs and icons below.
      m->strings[UINT(id)] = Unescape(rest);
    } else if (kind == "dialog") {
      DialogTemplate d;
      std::string style;
      if (!(ls >> d.id >> d.rect.left >> d.rect.top >> d.rect.right >> d.rect.bottom >> style)) return false;
      // A frame of no size opens a dialog nobody can see or close.
      if (d.rect.right <= 0 || d.rect.bottom <= 0) return false;
      // The record gives a width and a height but RECT holds edges: 10 20 100 50 becomes right 110
      // and bottom 70.
      d.rect.right += d.rect.left;
      d.rect.bottom += d.rect.top;
      // Base 0 takes the style in decimal, in hex with 0x or in octal with a leading 0.
      d.style = DWORD(std::strtoul(style.c_str(), nullptr, 0));
      std::string rest;
      std::getline(ls, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      d.caption = Unescape(rest);
      m->dialogs[d.id] = d;
    } else if (kind == "icon") {
      int id, w, h;
      if (!(ls >> id >> w >> h) || w <= 0 || h <= 0 || w > 256 || h > 256) return false;
      Picture p;
      p.width = w;
      p.height = h;
      for (int y = 0; y < h; ++y) {
        std::string row;
        // Rows come from the outer stream and so bypass the skipping of blank and '#' lines.
        // Characters past the width are ignored, a trailing CR included.
        if (!std::getline(in, row) || int(row.size()) < w) return false;
        for (int x = 0; x < w; ++x) p.px.push_back(PaletteColor(row[size_t(x)]));
      }
      m->icons[id] = std::move(p);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

HINSTANCE LoadLibrary(std::u16string_view phone_path) {
  std::string host = HostPath(phone_path);
  std::string text;
  if (host.empty() || ReadWholeRegularFile(host, kLanguageModuleMaxBytes, &text) != 0) {
    SetLastError(host.empty() || errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND
                 : errno == EFBIG                                    ? ERROR_FILE_TOO_LARGE
                                                                     : ERROR_READ_FAULT);
    return nullptr;
  }
  // The table is UTF-8 text: a NUL or a byte sequence that is not UTF-8
  // would reach the screen as something else than the module says.
  if (text.find('\0') != std::string::npos ||
      !ConvertToUtf16(CP_UTF8, text.data(), text.size(), nullptr, 0, true).ok) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  std::istringstream in(text);
  auto* m = new LanguageModule;
  // A table without a single string is malformed too, even if it has dialogs or icons.
  if (!Parse(in, m) || m->strings.empty()) {
    delete m;
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  return m;
}

std::string MissingResource(HINSTANCE module, const LanguageNeeds& needs) {
  if (module == nullptr) return "everything";
  for (int id : needs.dialogs)
    if (!module->dialogs.count(id)) return "dialog " + std::to_string(id);
  for (UINT id : needs.strings)
    if (!module->strings.count(id)) return "string " + std::to_string(id);
  for (int id : needs.icons)
    if (!module->icons.count(id)) return "icon " + std::to_string(id);
  return {};
}

BOOL FreeLibrary(HINSTANCE module) {
  if (module == nullptr) return FALSE;
  // The registration is cleared only when it names this module, so freeing an old one leaves a
  // newer one in place.
  HINSTANCE expected = module;
  g_module.compare_exchange_strong(expected, nullptr);
  delete module;
  return TRUE;
}

int LoadString(HINSTANCE module, UINT id, WCHAR* out, int capacity) {
  if (out == nullptr || capacity <= 0) return 0;
  out[0] = 0;
  if (module == nullptr) return 0;
  auto it = module->strings.find(id);
  if (it == module->strings.end()) return 0;
  // One unit is kept for the terminator: "Hello" with capacity 4 gives "Hel" and returns 3.
  size_t n = std::min(it->second.size(), size_t(capacity - 1));
  it->second.copy(out, n);
  out[n] = 0;
  return int(n);
}

std::u16string LoadStringText(HINSTANCE module, UINT id) {
  if (module == nullptr) return {};
  auto it = module->strings.find(id);
  return it == module->strings.end() ? std::u16string() : it->second;
}

const DialogTemplate* FindDialogTemplate(HINSTANCE module, int id) {
  if (module == nullptr) return nullptr;
  auto it = module->dialogs.find(id);
  return it == module->dialogs.end() ? nullptr : &it->second;
}

const Picture* LoadIcon(HINSTANCE module, int id) {
  if (module == nullptr) return nullptr;
  auto it = module->icons.find(id);
  return it == module->icons.end() ? nullptr : &it->second;
}

void SetResourceModule(HINSTANCE module) { g_module.store(module); }
HINSTANCE GetResourceModule() { return g_module.load(); }

}  // namespace kiv::mobile
