// Drawing through device contexts: stock objects and system colours,
// objects, clipping to what of a window is visible, rectangles, pixels,
// text, images, painting, and the caret.
#include "winsys/gdi.h"

#include <cstring>

#include "winsys/internal.h"
#include "winsys/window.h"

namespace kiv::winsys {

using namespace detail;

namespace {

// The size of g_stock and of kTable in init_stock_objects, and the bound that GetStockObject
// checks.
constexpr int kStockCount = 20;
constexpr uint8_t kCaretXor = 0xFF;  // every bit of the index flips under the caret

// Stock objects live in static storage, so their addresses stay the same when init_stock_objects
// fills them again. valid_object recognises them by address alone.
GdiObject g_stock[kStockCount];

// GetSysColor 0-28 -> palette index.
constexpr uint8_t kSysColours[29] = {192, 4,   0, 1, 192, 253, 0, 252, 4, 5,   192, 192, 128, 2,  255,
                                     213, 162, 6, 0, 192, 234, 0, 213, 0, 225, 184, 3,   16,  184};

// Looks a pointer up by its address before reading through it, so one that is neither stock nor in
// the map is refused without being touched. Deleted fonts are still in the map and are refused by
// their flag.
bool valid_object(const GdiObject* o) {
  if (!o) return false;
  if (o >= g_stock && o < g_stock + kStockCount) return true;
  return E().objects.count(o) && !o->deleted;
}

// Contexts are kept until MwClose, so a released one is still readable and
// known by its flag.
DeviceContext* D(HDC hdc) { return hdc && hdc->live ? hdc : nullptr; }

// The context's window, when it still exists (the screen context has none).
bool dc_live(const DeviceContext* dc, Window** w) {
  *w = nullptr;
  // The screen context counts as live, with a null window.
  if (!dc->handle) return true;
  Window* win = by_handle(dc->handle);
  // The handle has to lead back to the very same window; when it finds none or another one, the
  // context has outlived its window and must not draw.
  if (win != dc->wnd) return false;
  *w = win;
  return true;
}

// The screen position of the context's point 0, 0: the corner of the whole window or of its client
// area, or the corner of the screen for the screen context. Drawing calls add it to their
// coordinates.
RECT origin_rect(const DeviceContext* dc) {
  if (!dc->wnd) return RECT{};
  return dc->whole_window ? dc->wnd->rect : dc->wnd->client;
}

// Returns what the context may draw on, in screen coordinates. The reference points into the
// context or into the window's cache, so it holds only until that region is computed again.
const Region& clip_of(DeviceContext* dc) {
  Engine& e = E();
  if (!dc->wnd) {
    if (dc->epoch != e.epoch) {
      dc->clip = Region{RECT{0, 0, e.psd->xres, e.psd->yres}};
      dc->epoch = e.epoch;
    }
    return dc->clip;
  }
  // Contexts that are not for painting share the region cached in the window and keep none of
  // their own.
  const Region& shown = visible_region_cached(dc->wnd, dc->whole_window);
  if (!dc->paint) return shown;
  // The painting clip is built once per epoch: a change of the engine's epoch tells that the
  // visible region it came from may be out of date.
  if (dc->epoch != e.epoch) {
    dc->clip.clear();
    // Only what is both visible and due for painting remains: visible columns 0 to 100 with a
    // paint rectangle from 20 to 50 leave 20 to 50.
    for (const RECT& r : shown)
      if (const RECT i = intersect(r, dc->paint_rect); !empty(i)) dc->clip.push_back(i);
    dc->epoch = e.epoch;
  }
  return dc->clip;
}

// Falls back to the system font when the selected one has been deleted, so a context or window
// that still holds it goes on drawing text.
GdFont* font_of(HFONT f) {
  if (valid_object(f) && f->kind == ObjKind::Font && f->font) return f->font;
  return g_stock[SYSTEM_FONT].font;
}

// Takes a released context when there is one and otherwise allocates. Both ways end in the same
// defaults, so nothing that the last user selected carries over.
HDC make_dc(Window* w, bool whole) {
  Engine& e = E();
  DeviceContext* dc;
  if (!e.spare_dcs.empty()) {
    dc = e.spare_dcs.back();
    e.spare_dcs.pop_back();
    // The region is swapped out before the reset and back in afterwards, emptied, so its allocated
    // memory survives the assignment.
    Region keep;
    keep.swap(dc->clip);  // its storage is reused
    *dc = DeviceContext{};
    keep.clear();
    dc->clip.swap(keep);
  } else {
    // Each context is allocated by itself, so an HDC stays valid when the vector grows.
    e.dcs.push_back(std::make_unique<DeviceContext>());
    dc = e.dcs.back().get();
  }
  dc->live = true;
  dc->wnd = w;
  dc->handle = w ? w->handle : 0;
  dc->whole_window = whole;
  dc->font = w ? w->font : &g_stock[SYSTEM_FONT];
  dc->brush = &g_stock[WHITE_BRUSH];
  dc->pen = &g_stock[BLACK_PEN];
  // clip_of compares this with the engine's epoch and builds the clip when they differ.
  dc->epoch = 0;
  return dc;
}

HGDIOBJ new_object(ObjKind kind) {
  auto o = std::make_unique<GdiObject>();
  o->kind = kind;
  // The map owns the object under its own address as the key, so the address has to be taken
  // before the pointer is moved.
  GdiObject* p = o.get();
  E().objects[p] = std::move(o);
  return p;
}

bool regions_meet(const Region& a, const RECT& b) {
  for (const RECT& r : a)
    if (!empty(intersect(r, b))) return true;
  return false;
}

// XOR undoes itself when repeated on the same pixels: index 0x12 turns into 0xED and back into
// 0x12. Drawing and removing the caret are therefore the same call, and the pixels must not change
// in between.
void xor_caret(const Region& rg) {
  PSD psd = E().psd;
  if (!psd || !psd->FillRect) return;
  set_draw_mode(GD_MODE_XOR);
  // Goes to the device directly, without for_clip, because the region has already been cut to the
  // visible part. The device takes inclusive right and bottom edges.
  for (const RECT& r : rg) psd->FillRect(psd, r.left, r.top, r.right - 1, r.bottom - 1, kCaretXor);
  set_draw_mode(GD_MODE_COPY);
}

void caret_draw() {
  Engine& e = E();
  Caret& c = e.caret;
  Window* w = by_handle(c.handle);
  // A caret that is already on the screen must not be drawn again, since the second XOR would
  // remove it.
  if (!w || !c.shown || !c.on_screen.empty() || !visible(w)) return;
  const RECT r = RECT{w->client.left + c.x, w->client.top + c.y, w->client.left + c.x + c.w, w->client.top + c.y + c.h};
  Region rg = visible_region(w, false, w->style & WS_CLIPCHILDREN);
  region_intersect(rg, r);
  if (rg.empty()) return;
  xor_caret(rg);
  // Keeps the exact pieces that were flipped, so caret_off can restore them even after the window
  // has moved or been covered. `bounds` is the uncut rectangle, for the quick test in CaretGuard.
  c.on_screen = std::move(rg);
  c.bounds = r;
}

// Takes the caret off around a drawing that meets it.
class CaretGuard {
 public:
  // Has to be constructed after the clip is known and before the first pixel is drawn: drawing
  // over a flipped caret would make the later XOR leave wrong pixels.
  explicit CaretGuard(const Region& clip) {
    Caret& c = E().caret;
    if (!c.on_screen.empty() && regions_meet(clip, c.bounds)) {
      caret_off();
      restore_ = true;
    }
  }
  ~CaretGuard() {
    // caret_draw works out the visible part afresh, so a caret that was hidden or covered
    // meanwhile does not come back.
    if (restore_) caret_draw();
  }
  CaretGuard(const CaretGuard&) = delete;
  CaretGuard& operator=(const CaretGuard&) = delete;

 private:
  bool restore_ = false;
};

}  // namespace

namespace detail {

void init_stock_objects(PSD psd) {
  // For a brush or pen, `colour` is the palette index; for a font, it is the position in the table
  // of built-in fonts.
  struct Entry {
    ObjKind kind;
    int colour;  // -1: a null object
  };
  // The position in this table is the index that GetStockObject takes, so entries cannot be
  // reordered.
  static constexpr Entry kTable[kStockCount] = {
      {ObjKind::Brush, 5}, {ObjKind::Brush, 6}, {ObjKind::Brush, 0},   {ObjKind::Brush, 1},   {ObjKind::Brush, 4},
      {ObjKind::Brush, 2}, {ObjKind::Brush, 3}, {ObjKind::Brush, 225}, {ObjKind::Brush, 9},   {ObjKind::Brush, -1},
      {ObjKind::Pen, 5},   {ObjKind::Pen, 4},   {ObjKind::Brush, 8},   {ObjKind::Brush, 7},   {ObjKind::Brush, 4},
      {ObjKind::Pen, -1},  {ObjKind::Font, 0},  {ObjKind::Font, 1},    {ObjKind::Brush, 224}, {ObjKind::Brush, 226},
  };
  GdFont* builtin = psd && psd->builtin_fonts ? psd->builtin_fonts : gd_builtin_system_fonts;
  const int nbuiltin = psd && psd->builtin_fonts ? std::max(E().info.fonts, 1) : 4;
  for (int i = 0; i < kStockCount; ++i) {
    GdiObject& o = g_stock[i];
    o = GdiObject{};
    o.kind = kTable[i].kind;
    o.stock = true;
    if (o.kind == ObjKind::Font) {
      // The position is limited to the fonts that exist: with a single built-in font, the entry
      // for font 1 uses font 0.
      o.font = &builtin[std::min(kTable[i].colour, nbuiltin - 1)];
    } else if (kTable[i].colour < 0) {
      o.null_object = true;
    } else {
      o.colour = uint32_t(kTable[i].colour);
    }
  }
}

// Starts with the window's own area on the screen, then climbs to the root. At each level it cuts
// the region to the parent's client area and takes away the siblings that lie above. The result is
// in screen coordinates and empty when nothing shows.
Region visible_region(const Window* w, bool whole_window, bool clip_children) {
  Engine& e = E();
  Region rg;
  if (!e.psd || !visible(w)) return rg;
  const RECT area = intersect(whole_window ? w->rect : w->client, RECT{0, 0, e.psd->xres, e.psd->yres});
  if (empty(area)) return rg;
  rg.push_back(area);
  for (const Window* a = w; a->parent; a = a->parent) {
    const Window* p = a->parent;
    // The root is passed over because the area has already been cut to the screen.
    if (p->parent) region_intersect(rg, p->client);
    const auto& sib = p->children;
    // Siblings are stored from bottom to top, so only those that come after `a` in the list can
    // cover it. A sibling with WS_EX_TRANSPARENT hides nothing.
    bool above = false;
    for (const Window* s : sib) {
      if (s == a) {
        above = true;
        continue;
      }
      if (above && (s->style & WS_VISIBLE) && !(s->exstyle & WS_EX_TRANSPARENT)) region_subtract(rg, s->rect);
    }
    if (rg.empty()) return rg;
  }
  if (clip_children)
    for (const Window* c : w->children)
      if ((c->style & WS_VISIBLE) && !(c->exstyle & WS_EX_TRANSPARENT)) region_subtract(rg, c->rect);
  return rg;
}

void region_intersect(Region& rg, const RECT& r) {
  // Compacts in place: `k` does not run ahead of the rectangle being read, so no unread piece is
  // overwritten, and the resize at the end only shrinks.
  size_t k = 0;
  for (const RECT& a : rg) {
    const RECT i = intersect(a, r);
    if (!empty(i)) rg[k++] = i;
  }
  rg.resize(k);
}

// Replaces each rectangle that meets `r` by up to four around the hole, which do not overlap.
// Taking (20, 30, 60, 50) out of (0, 0, 100, 100) leaves (0, 0, 100, 30) above, (0, 50, 100, 100)
// below, (0, 30, 20, 50) to the left and (60, 30, 100, 50) to the right.
void region_subtract(Region& rg, const RECT& r) {
  if (empty(r)) return;
  // When nothing meets, the region stays as it is and no new one is allocated.
  bool meets = false;
  for (const RECT& a : rg)
    if (a.left < r.right && r.left < a.right && a.top < r.bottom && r.top < a.bottom) {
      meets = true;
      break;
    }
  if (!meets) return;
  Region out;
  out.reserve(rg.size() + 4);
  for (const RECT& a : rg) {
    const RECT i = intersect(a, r);
    if (empty(i)) {
      out.push_back(a);
      continue;
    }
    if (a.top < i.top) out.push_back(RECT{a.left, a.top, a.right, i.top});
    if (i.bottom < a.bottom) out.push_back(RECT{a.left, i.bottom, a.right, a.bottom});
    // The side pieces span only the height of the hole, since the pieces above and below already
    // take the full width.
    if (a.left < i.left) out.push_back(RECT{a.left, i.top, i.left, i.bottom});
    if (i.right < a.right) out.push_back(RECT{i.right, i.top, a.right, i.bottom});
  }
  rg.swap(out);
}

// Slot 0 holds the client region and slot 1 that of the whole window. The epoch is stored with it,
// so that a later reader can tell whether the region is still current.
const Region& visible_region_refresh(Window* w, bool whole_window) {
  const int k = whole_window ? 1 : 0;
  w->vis[k] = visible_region(w, whole_window, w->style & WS_CLIPCHILDREN);
  w->vis_epoch[k] = E().epoch;
  return w->vis[k];
}

// Leaves `shown` alone: the caret is only off for the moment, and the next tick or guard may draw
// it again.
void caret_off() {
  Caret& c = E().caret;
  if (c.on_screen.empty()) return;
  xor_caret(c.on_screen);
  c.on_screen.clear();
}

void caret_tick(int64_t now) {
  Caret& c = E().caret;
  if (!c.handle || !c.shown || now < c.next_us) return;
  if (c.on_screen.empty())
    caret_draw();
  else
    caret_off();
  // The next change counts from now and not from the time it was due, so a late tick is not
  // followed by a burst of catching up. Milliseconds become microseconds here.
  c.next_us = now + int64_t(MW_CARET_BLINK_MS) * 1000;
}

// Gives -1 when there is no caret to blink, so there is nothing to wake up for.
int64_t caret_next_us() {
  const Caret& c = E().caret;
  return c.handle && c.shown ? c.next_us : -1;
}

void caret_forget(const Window* subtree) {
  Engine& e = E();
  Window* w = by_handle(e.caret.handle);
  // Also clears a caret whose window can no longer be found.
  if (e.caret.handle && (!w || in_subtree(w, subtree))) {
    // The pixels have to be restored first, because the reset below forgets which ones were
    // flipped.
    caret_off();
    e.caret = Caret{};
  }
}

// Ends every context and every created object, so no HDC or object handle from before may be used
// afterwards. Fonts that are still alive are destroyed before the map that leads to them is
// emptied.
void delete_objects() {
  Engine& e = E();
  for (auto& [key, o] : e.objects)
    if (o->kind == ObjKind::Font && !o->deleted && o->font) GdDestroyFont(o->font);
  e.objects.clear();
  // These are plain pointers to contexts owned by `dcs`, so both lists have to be emptied
  // together.
  e.spare_dcs.clear();
  e.dcs.clear();
}

}  // namespace detail

// ---- Contexts ------------------------------------------------------------------------------

HDC GetDC(HWND hwnd) {
  if (!E().open) return nullptr;
  // A null window asks for the whole screen, here and in GetWindowDC.
  if (!hwnd) return make_dc(nullptr, false);
  Window* w = W(hwnd);
  return w ? make_dc(w, false) : nullptr;
}

HDC GetWindowDC(HWND hwnd) {
  if (!E().open) return nullptr;
  if (!hwnd) return make_dc(nullptr, true);
  Window* w = W(hwnd);
  return w ? make_dc(w, true) : nullptr;
}

// The window argument plays no part. The cleared flag makes a second release return 0, which keeps
// a context from entering the spare list twice. An HDC must not be used after its release, since
// make_dc hands out the same address again.
int ReleaseDC(HWND, HDC hdc) {
  DeviceContext* dc = D(hdc);
  if (!dc) return 0;
  dc->live = false;
  E().spare_dcs.push_back(dc);
  return 1;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  Window* w = W(hwnd);
  if (!w || !ps) return nullptr;
  // The handle is saved now because the window procedure called below may destroy the window,
  // after which `w` cannot be read.
  const uintptr_t h = w->handle;
  RECT upd = w->update;
  // Called with nothing to update, it paints the whole client area.
  if (empty(upd)) upd = w->client;
  // The pending state is cleared before the window procedure runs, so that what it invalidates
  // while erasing is kept for the next painting.
  w->update = RECT{};
  w->paint_pending = false;
  const bool erase = w->erase;
  w->erase = false;
  HDC dc = make_dc(w, false);
  dc->paint = true;
  // In screen coordinates, like the visible region that clip_of cuts with it.
  dc->paint_rect = upd;
  ps->hdc = dc;
  // The procedure gets client coordinates: an update from column 110 to 150 in a client area
  // starting at 100 becomes 10 to 50.
  ps->rcPaint = offset(intersect(upd, w->client), -w->client.left, -w->client.top);
  ps->fErase = FALSE;
  if (erase) {
    // A result of 0 means the procedure did not erase, and fErase then tells the painter to do so.
    const LRESULT r = call_proc(w, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    ps->fErase = r == 0 ? TRUE : FALSE;
    // A top-level window always shows its own background: what its
    // procedure left unerased gets the class brush, so nothing of what lay
    // under the window shows through. A child's background stays its own
    // procedure's (fErase tells it), so that a transparent control still
    // shows its parent.
    if (r == 0 && by_handle(h) == w && !(w->style & WS_CHILD) && w->cls->background) {
      RECT all = ps->rcPaint;
      if (FillRect(dc, &all, w->cls->background)) ps->fErase = FALSE;
    }
  }
  // The window went away during the erase: the context is given back and the caller gets null, so
  // it must not call EndPaint for it.
  if (by_handle(h) != w) {
    ReleaseDC(hwnd, dc);
    ps->hdc = nullptr;
    return nullptr;
  }
  return dc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
  if (!ps) return FALSE;
  // The context is all that is left to give back, since BeginPaint has already cleared the update
  // state.
  return ReleaseDC(hwnd, ps->hdc) ? TRUE : FALSE;
}

PSD MwGetDCDevice(HDC hdc) { return D(hdc) ? E().psd : nullptr; }

HWND WindowFromDC(HDC hdc) {
  DeviceContext* dc = D(hdc);
  return dc ? H(by_handle(dc->handle)) : nullptr;
}

// ---- Objects ------------------------------------------------------------------------------

HGDIOBJ GetStockObject(int index) {
  if (index < 0 || index >= kStockCount) return nullptr;
  return &g_stock[index];
}

COLORREF GetSysColor(int index) {
  // Comparing with sizeof works because the entries are single bytes. Index 5 gives 253; an index
  // out of range gives 0, which is a valid palette index too.
  if (index < 0 || index >= int(sizeof kSysColours)) return 0;
  return kSysColours[index];
}

HBRUSH CreateSolidBrush(COLORREF colour) {
  if (!E().open) return nullptr;
  HBRUSH b = new_object(ObjKind::Brush);
  // Colours are palette indices and not RGB, so only the low byte counts: 0x1C0 becomes 0xC0.
  b->colour = colour & 0xFF;
  return b;
}

HFONT CreateFontIndirect(const LOGFONT* lf) {
  if (!E().open || !lf) return nullptr;
  // The font is made before the object, so a failure leaves nothing to take back.
  GdFont* f = GdCreateFont(E().psd, nullptr, 0, lf);
  if (!f) return nullptr;
  HFONT o = new_object(ObjKind::Font);
  o->font = f;
  return o;
}

HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                 DWORD strikeout, DWORD charset, DWORD outprecision, DWORD clipprecision, DWORD quality, DWORD pitch,
                 const char* face) {
  LOGFONT lf;
  lf.lfHeight = height;
  lf.lfWidth = width;
  lf.lfEscapement = escapement;
  lf.lfOrientation = orientation;
  lf.lfWeight = weight;
  lf.lfItalic = BYTE(italic);
  lf.lfUnderline = BYTE(underline);
  lf.lfStrikeOut = BYTE(strikeout);
  lf.lfCharSet = BYTE(charset);
  lf.lfOutPrecision = BYTE(outprecision);
  lf.lfClipPrecision = BYTE(clipprecision);
  lf.lfQuality = BYTE(quality);
  lf.lfPitchAndFamily = BYTE(pitch);
  if (face) {
    // A longer name is cut to the field, with room kept for the terminator.
    const size_t n = strnlen(face, sizeof lf.lfFaceName - 1);
    std::memcpy(lf.lfFaceName, face, n);
    lf.lfFaceName[n] = '\0';
  }
  return CreateFontIndirect(&lf);
}

// The object's kind picks the slot. The context only refers to the object and does not own it; the
// one before is returned so that the caller can select it again.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ obj) {
  DeviceContext* dc = D(hdc);
  if (!dc || !valid_object(obj)) return nullptr;
  HGDIOBJ* slot = obj->kind == ObjKind::Font ? &dc->font : obj->kind == ObjKind::Pen ? &dc->pen : &dc->brush;
  HGDIOBJ old = *slot;
  *slot = obj;
  return old;
}

BOOL DeleteObject(HGDIOBJ obj) {
  // Stock objects are refused, as they are shared by every context.
  if (!valid_object(obj) || obj->stock) return FALSE;
  if (obj->kind != ObjKind::Font) {
    E().objects.erase(obj);
    return TRUE;
  }
  // A font's object stays in the map with its flag set, so its address cannot go to a new object
  // while windows and contexts still refer to it. font_of then gives them the system font.
  if (obj->font) GdDestroyFont(obj->font);
  // With the pointer cleared, the font cannot be destroyed a second time by delete_objects.
  obj->font = nullptr;
  obj->deleted = true;
  return TRUE;
}

GdFont* MwGetFont(HFONT font) { return valid_object(font) && font->kind == ObjKind::Font ? font->font : nullptr; }

COLORREF SetTextColor(HDC hdc, COLORREF colour) {
  DeviceContext* dc = D(hdc);
  if (!dc) return 0;
  const COLORREF old = dc->text;
  // Kept as given; set_draw_colours cuts it to a palette index when text is drawn.
  dc->text = colour;
  return old;
}

COLORREF SetBkColor(HDC hdc, COLORREF colour) {
  DeviceContext* dc = D(hdc);
  if (!dc) return 0;
  const COLORREF old = dc->bk;
  dc->bk = colour;
  return old;
}

int SetBkMode(HDC hdc, int mode) {
  DeviceContext* dc = D(hdc);
  // An unknown mode is refused with 0 and leaves the current one in place.
  if (!dc || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  const int old = dc->bk_mode;
  dc->bk_mode = mode;
  return old;
}

UINT SetTextAlign(HDC hdc, UINT align) {
  DeviceContext* dc = D(hdc);
  if (!dc) return 0;
  const UINT old = dc->align;
  dc->align = align;
  return old;
}

UINT GetTextAlign(HDC hdc) {
  DeviceContext* dc = D(hdc);
  return dc ? dc->align : 0;
}

// ---- Drawing -----------------------------------------------------------------------------

namespace detail {

// Fills with a palette index directly, without the need for a brush object. `rc` is relative to
// the context's origin.
void dc_fill(HDC hdc, const RECT& rc, int index) {
  DeviceContext* dc = D(hdc);
  Window* w;
  if (!dc || !dc_live(dc, &w)) return;
  const RECT o = origin_rect(dc);
  const Region& clip = clip_of(dc);
  CaretGuard guard(clip);
  screen_fill(offset(rc, o.left, o.top), GdPixel(index), &clip);
}

// The rectangles are relative to the whole window and not its client area. One guard spans the
// batch, so the caret goes off and on at most once.
void window_fill(Window* w, const RECT* rects, size_t n, int index) {
  const Region& clip = visible_region_cached(w, true);
  CaretGuard guard(clip);
  for (size_t i = 0; i < n; ++i) screen_fill(offset(rects[i], w->rect.left, w->rect.top), GdPixel(index), &clip);
}

}  // namespace detail

int FillRect(HDC hdc, const RECT* rc, HBRUSH brush) {
  DeviceContext* dc = D(hdc);
  Window* w;
  if (!dc || !rc || !valid_object(brush) || brush->kind != ObjKind::Brush || !dc_live(dc, &w)) return 0;
  // Filling with a null brush succeeds without drawing.
  if (brush->null_object) return 1;
  const RECT o = origin_rect(dc);
  const Region& clip = clip_of(dc);
  CaretGuard guard(clip);
  screen_fill(offset(*rc, o.left, o.top), brush->colour, &clip);
  return 1;
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF colour) {
  DeviceContext* dc = D(hdc);
  Window* w;
  if (!dc || !dc_live(dc, &w)) return 0;
  PSD psd = E().psd;
  const RECT o = origin_rect(dc);
  const int sx = o.left + x, sy = o.top + y;
  const Region& clip = clip_of(dc);
  bool inside = false;
  for (const RECT& r : clip)
    if (contains(r, sx, sy)) inside = true;
  // A pixel outside the clip still returns its colour, as if it had been set.
  if (!inside || !psd->DrawPixel) return colour & 0xFF;
  // Guards this one pixel and not the whole clip, so the caret is taken off only when its
  // rectangle contains the pixel.
  CaretGuard guard(Region{RECT{sx, sy, sx + 1, sy + 1}});
  psd->DrawPixel(psd, sx, sy, colour & 0xFF);
  return colour & 0xFF;
}

COLORREF GetPixel(HDC hdc, int x, int y) {
  DeviceContext* dc = D(hdc);
  Window* w;
  if (!dc || !dc_live(dc, &w)) return 0;
  PSD psd = E().psd;
  const RECT o = origin_rect(dc);
  const int sx = o.left + x, sy = o.top + y;
  // Only the screen's edges are checked, not the window's clip: the result is what the screen
  // shows there, whichever window it belongs to.
  if (!psd->ReadPixel || sx < 0 || sy < 0 || sx >= psd->xres || sy >= psd->yres) return 0;
  return psd->ReadPixel(psd, sx, sy) & 0xFF;
}

BOOL TextOut(HDC hdc, int x, int y, const char* text, int count) {
  DeviceContext* dc = D(hdc);
  Window* w;
  if (!dc || !text || !dc_live(dc, &w)) return FALSE;
  // A negative count means text that ends with a zero byte.
  if (count < 0) count = int(std::strlen(text));
  GdFont* f = font_of(dc->font);
  // Having nothing to draw, or a font that cannot draw, still counts as success.
  if (count == 0 || !f || !f->fontprocs || !f->fontprocs->DrawText) return TRUE;
  PSD psd = E().psd;
  // Set before the overlay branch because GdOsdDrawText reads the background from this state as
  // well.
  set_draw_colours(dc->text, dc->bk, dc->bk_mode == OPAQUE);
  // Overlay text goes out with x and y as given: no origin is added, and neither the clip nor the
  // caret is involved.
  if (dc->align & TA_OVERLAY) {
    f->fontprocs->DrawText(f, psd, x, y, text, count, GD_TF_OVERLAY);
    return TRUE;
  }
  const RECT o = origin_rect(dc);
  const Region& clip = clip_of(dc);
  CaretGuard guard(clip);
  set_draw_clip(&clip);
  f->fontprocs->DrawText(f, psd, o.left + x, o.top + y, text, count, 0);
  // The clip points at a region owned by the context or window; left in place, it would cut later
  // drawing that has nothing to do with this text.
  set_draw_clip(nullptr);
  return TRUE;
}

BOOL GetTextExtentPoint(HDC hdc, const char* text, int count, SIZE* size) {
  DeviceContext* dc = D(hdc);
  if (!dc || !text || !size) return FALSE;
  if (count < 0) count = int(std::strlen(text));
  int w = 0, h = 0;
  // Measures with the same font choice as TextOut, so the size matches what is drawn even after
  // the selected font was deleted.
  GdGetTextSize(font_of(dc->font), text, count, 0, &w, &h, nullptr);
  size->cx = w;
  size->cy = h;
  return TRUE;
}

// Draws an 8-bit image either straight from its rows or through a converted copy in screen
// indices. Returns 0, or -1 for a context or image it cannot use. Being clipped away entirely is
// not an error.
int DrawDIB(HDC hdc, int x, int y, const GdImage* img) {
  DeviceContext* dc = D(hdc);
  Window* w;
  if (!dc || !img || !dc_live(dc, &w)) return -1;
  if (img->bpp != 8 || !img->imagebits || img->width == 0 || img->height == 0 || img->pitch < img->width) return -1;
  const bool has_palette = img->palette && img->palsize > 0;
  const int tc = img->transcolor;
  // A transcolor outside 0 to 255 means that no value is transparent.
  const bool transparent = tc >= 0 && tc < 256;
  if (!has_palette && !transparent && !(img->compression & GD_IMAGE_UPSIDEDOWN) && img->width <= 0x7FFFFFFF &&
      img->height <= 0x7FFFFFFF && img->pitch <= 0x7FFFFFFF) {
    // Palette indices drawn as they are, every one of them: straight from
    // the image's rows, with no copy.
    const RECT o = origin_rect(dc);
    const Region& clip = clip_of(dc);
    CaretGuard guard(clip);
    draw_area(o.left + x, o.top + y, int(img->width), int(img->height), img->imagebits, int(img->pitch), -1, &clip);
    return 0;
  }
  // Image values -> screen indices.
  uint8_t map[256];
  if (has_palette) {
    // An image's palette is in RGB, the screen's as it was given (YCbCr):
    // each image colour becomes the screen entry whose colour on the screen
    // is nearest, never the see-through one.
    const GdPalEntry* given = GdGetPalette();
    uint8_t screen[256][3];
    for (int s = 0; s < 256; ++s) gd_ycbcr_to_rgb(given[s].r, given[s].g, given[s].b, screen[s]);
    for (uint32_t v = 0; v < 256; ++v) {
      if (v >= img->palsize) {
        // Pixel values beyond the image's palette have no colour and are drawn as index 0.
        map[v] = 0;
        continue;
      }
      const GdPalEntry& p = img->palette[v];
      int best = 0;
      long best_d = -1;
      for (int s = 0; s < 256; ++s) {
        if (s == GD_SEE_THROUGH) continue;
        const long dr = long(p.r) - screen[s][0], dg = long(p.g) - screen[s][1], db = long(p.b) - screen[s][2];
        // The squared distance is enough for comparing: (10, 20, 30) against (13, 20, 26) gives 9
        // + 0 + 16 = 25. On a tie the lower index stays, and an exact match ends the search.
        const long d = dr * dr + dg * dg + db * db;
        if (best_d < 0 || d < best_d) {
          best = s;
          best_d = d;
          if (d == 0) break;
        }
      }
      map[v] = uint8_t(best);
    }
  } else {
    // Without a palette the values are already screen indices.
    for (int v = 0; v < 256; ++v) map[v] = uint8_t(v);
  }
  // The transparent value must stay apart from every drawn one after mapping.
  int sentinel = -1;
  if (transparent) {
    // Marks every screen index that a drawn value maps to. If transparent value 7 and drawn value
    // 9 both map to 40, 40 cannot stand for transparent, and the lowest unmarked index takes its
    // place.
    bool used[256] = {};
    for (int v = 0; v < 256; ++v)
      if (v != tc) used[map[v]] = true;
    if (!used[map[tc]]) {
      sentinel = map[tc];
    } else {
      for (int s = 0; s < 256 && sentinel < 0; ++s)
        if (!used[s]) sentinel = s;
    }
  }
  const int iw = int(img->width), ih = int(img->height);
  std::vector<uint8_t> buf(size_t(iw) * size_t(ih));
  std::vector<uint8_t> mask;
  if (transparent && sentinel < 0) mask.assign(buf.size(), 0);
  for (int r = 0; r < ih; ++r) {
    // Turns the image over: with ten rows, row 0 of the copy comes from row 9.
    const int src_row = (img->compression & GD_IMAGE_UPSIDEDOWN) ? ih - 1 - r : r;
    // Source rows are `pitch` bytes apart, while the rows of the copy follow each other at the
    // image's width.
    const uint8_t* src = img->imagebits + size_t(src_row) * img->pitch;
    uint8_t* dst = &buf[size_t(r) * size_t(iw)];
    for (int i = 0; i < iw; ++i) {
      const uint8_t v = src[i];
      if (transparent && v == tc) {
        if (sentinel >= 0)
          dst[i] = uint8_t(sentinel);
        else
          mask[size_t(r) * size_t(iw) + size_t(i)] = 1;
      } else {
        dst[i] = map[v];
      }
    }
  }
  // The conversion is finished by now, so the caret is off the screen only while the pixels are
  // drawn.
  const RECT o = origin_rect(dc);
  const Region& clip = clip_of(dc);
  CaretGuard guard(clip);
  if (mask.empty()) {
    draw_area(o.left + x, o.top + y, iw, ih, buf.data(), iw, sentinel, &clip);
  } else {
    // Every screen index is taken: draw the runs between transparent pixels.
    for (int r = 0; r < ih; ++r)
      for (int i = 0; i < iw;) {
        if (mask[size_t(r) * size_t(iw) + size_t(i)]) {
          ++i;
          continue;
        }
        int j = i;
        while (j < iw && !mask[size_t(r) * size_t(iw) + size_t(j)]) ++j;
        draw_area(o.left + x + i, o.top + y + r, j - i, 1, &buf[size_t(r) * size_t(iw) + size_t(i)], iw, -1, &clip);
        i = j;
      }
  }
  return 0;
}

// ---- The caret ---------------------------------------------------------------------------

BOOL CreateCaret(HWND hwnd, void*, int width, int height) {
  Window* w = W(hwnd);
  if (!w) return FALSE;
  // There is one caret for all windows, so the old one is taken off the screen before its place is
  // reused.
  DestroyCaret();
  Caret& c = E().caret;
  c.handle = w->handle;
  // A width or height that is not positive gets a default, 4 and 16.
  c.w = width > 0 ? width : 4;
  c.h = height > 0 ? height : 16;
  c.x = c.y = 0;
  // A new caret stays hidden until ShowCaret.
  c.shown = false;
  return TRUE;
}

BOOL DestroyCaret() {
  Engine& e = E();
  if (!e.caret.handle) return FALSE;
  caret_off();
  e.caret = Caret{};
  return TRUE;
}

BOOL SetCaretPos(int x, int y) {
  Caret& c = E().caret;
  if (!c.handle) return FALSE;
  // A caret in the off phase of its blinking moves without being drawn; the next tick shows it at
  // the new place.
  const bool was_drawn = !c.on_screen.empty();
  caret_off();
  c.x = x;
  c.y = y;
  if (was_drawn) caret_draw();
  return TRUE;
}

BOOL GetCaretPos(POINT* pt) {
  const Caret& c = E().caret;
  if (!c.handle || !pt) return FALSE;
  *pt = POINT{c.x, c.y};
  return TRUE;
}

HWND MwGetCaretWindow() { return H(by_handle(E().caret.handle)); }

BOOL ShowCaret(HWND hwnd) {
  Caret& c = E().caret;
  // A null window stands for whichever one owns the caret; any other has to be the owner.
  if (!c.handle || (hwnd && W(hwnd) != by_handle(c.handle))) return FALSE;
  c.shown = true;
  caret_draw();
  // The caret appears at once and then stays for a full blink period before its first change.
  c.next_us = now_us() + int64_t(MW_CARET_BLINK_MS) * 1000;
  return TRUE;
}

BOOL HideCaret(HWND hwnd) {
  Caret& c = E().caret;
  if (!c.handle || (hwnd && W(hwnd) != by_handle(c.handle))) return FALSE;
  // Hiding is not counted: a single ShowCaret brings the caret back after any number of HideCaret
  // calls.
  c.shown = false;
  caret_off();
  return TRUE;
}

}  // namespace kiv::winsys
