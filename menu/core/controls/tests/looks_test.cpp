// How each class looks in each state: probe pixels of frames, faces, boxes,
// rows and the drop button, and the colours a text is drawn in, looked for
// within where the text stands (so the tables hold for any font's glyphs).
#include "looks.h"

#include <algorithm>

namespace kiv::menu::test {

using namespace winsys;

// Turns window coordinates into screen coordinates. The right and bottom of a window rectangle are
// exclusive, so -1 is the last column or row: in a window 60 wide, x -1 reads column 59. There is
// no range check here, so a probe has to lie on the screen.
int Looks::pixel(HWND h, int x, int y) {
  RECT r;
  GetWindowRect(h, &r);
  const int sx = x < 0 ? r.right + x : r.left + x;
  const int sy = y < 0 ? r.bottom + y : r.top + y;
  return px(sx, sy);
}

// One pixel of the index anywhere in the rectangle is enough, which keeps the tables free of glyph
// shapes. The right and bottom edges are exclusive, and an empty rectangle yields false.
bool Looks::has_colour(HWND h, RECT in, int index) {
  RECT r;
  GetWindowRect(h, &r);
  // The search is clipped to the screen but not to the window, so a rectangle reaching past the
  // window also finds the colours of its neighbours.
  for (int y = r.top + in.top; y < r.top + in.bottom; ++y)
    for (int x = r.left + in.left; x < r.left + in.right; ++x)
      if (x >= 0 && y >= 0 && x < kScreenW && y < kScreenH && px(x, y) == index) return true;
  return false;
}

// The point is passed through to the result and takes no part in the measuring. Callers that
// centre a text pass (0, 0) and read right and bottom as its width and height.
RECT Looks::text_rect(HWND h, const char* text, int x, int y) {
  HDC dc = GetDC(h);
  // The parent's font has to be selected before measuring; otherwise the extent would be that of
  // whatever font the DC came with.
  SelectObject(dc, GetWindowFont(GetParent(h)));
  SIZE sz;
  GetTextExtentPoint(dc, text, -1, &sz);
  ReleaseDC(h, dc);
  return RECT{x, y, x + sz.cx, y + sz.cy};
}

// Runs the looks in table order on one window: reset, setup, probes, texts, undo. What a setup
// changes beyond pointer, focus and mouse button lasts into the next look unless its undo reverts
// it. The expectations don't abort, so a failed probe still lets the undo run.
void Looks::check(HWND h, const std::vector<Look>& looks) {
  for (const Look& l : looks) {
    SCOPED_TRACE(l.state);
    move(kScreenW - 5, kScreenH - 5);
    SetFocus(nullptr);
    // The effects of the reset are processed before the setup starts; the second pump does the
    // same for the setup before pixels are read.
    pump();
    if (l.setup) l.setup(h);
    pump();
    for (const Probe& p : l.probes) EXPECT_EQ(pixel(h, p.x, p.y), p.index) << p.what;
    for (const TextColour& t : l.texts)
      EXPECT_TRUE(has_colour(h, t.in, t.index)) << t.what << ": no pixel of index " << t.index << " in (" << t.in.left
                                                << ", " << t.in.top << ", " << t.in.right << ", " << t.in.bottom << ")";
    if (l.undo) l.undo(h);
    // After a hold the button is still down. It is let go in the far corner, away from the
    // control, so that the next look starts with no button pressed.
    if (buttons_) release(kScreenW - 5, kScreenH - 5);
  }
}

void Looks::button_looks() {
  // A bordered push button, 60 x 24, text centred in its 56 x 20 client area.
  HWND b = make("BUTTON", "OK", WS_CHILD | WS_VISIBLE | WS_BORDER | BS_TEXTCENTER, 10, 10, 60, 24, 1);
  const RECT t = text_rect(b, "OK", 0, 0);
  // The 2 is the border on each side. With a text of 16 x 16 this gives tx = 2 + 40 / 2 = 22 and
  // ty = 2 + 4 / 2 = 4.
  const int tx = 2 + (56 - t.right) / 2, ty = 2 + (20 - t.bottom) / 2;
  const RECT text = RECT{tx, ty, tx + t.right + 1, ty + t.bottom + 1};  // a pressed text moves by 1
  // What differs between the states is the index of the four edges; the corner pixels stay 4 and
  // the face 5. Top and bottom are probed one pixel inside the window, at y 1 and -2.
  auto frame = [](int index) {
    return std::vector<Probe>{{"frame left", 0, 12, index},
                              {"frame top", 30, 1, index},
                              {"frame right", -1, 12, index},
                              {"frame bottom", 30, -2, index},
                              {"corner", 0, 0, 4},
                              {"corner", -1, -1, 4},
                              {"face", 3, 3, 5}};
  };
  check(b, {
               {"normal", nullptr, nullptr, frame(1), {{"text", text, 1}, {"text background", text, 5}}},
               {"hover", hover, nullptr, frame(2), {{"text", text, 2}}},
               {"focus", focus, nullptr, frame(3), {{"text", text, 3}}},
               {"pressed", hold, nullptr, frame(3), {{"text", text, 3}}},
               {"disabled", disable, enable, frame(6), {{"text", text, 6}}},
           });
  // Without a border the hovered text is white.
  HWND plain = make("BUTTON", "OK", WS_CHILD | WS_VISIBLE | BS_TEXTCENTER, 100, 10, 60, 24, 2);
  // No border here, so the client area is the whole 60 x 24 and the offset of 2 falls away. A 16 x
  // 16 text gives 22, 4, 39, 21, including the extra pixel at the right and bottom.
  const RECT pt{(60 - t.right) / 2, (24 - t.bottom) / 2, (60 + t.right) / 2 + 1, (24 + t.bottom) / 2 + 1};
  check(plain, {{"hover", hover, nullptr, {{"face", 1, 1, 5}}, {{"text", pt, 5}}}});
}

void Looks::toggle_and_check_looks() {
  HWND t = make("BUTTON", "1", WS_CHILD | WS_VISIBLE | BS_AUTOTOGGLE, 10, 50, 40, 24, 3);
  // A setup and undo pair used by both controls below. The state is set by message, so neither
  // pointer nor focus is involved and the hover and focus colours stay out of the checked looks.
  auto checked = [](HWND h) { SendMessage(h, BM_SETCHECK, 1, 0); };
  auto unchecked = [](HWND h) { SendMessage(h, BM_SETCHECK, 0, 0); };
  // The text keeps index 1 while the face goes from 4 to 5. The whole window is searched for it,
  // so its position does not matter.
  check(t, {
               {"unchecked", nullptr, nullptr, {{"face", 1, 1, 4}, {"face", -2, -2, 4}}, {{"text", {0, 0, 40, 24}, 1}}},
               {"checked", checked, unchecked, {{"face", 1, 1, 5}, {"face", -2, -2, 5}}, {{"text", {0, 0, 40, 24}, 1}}},
           });
  // A check box: the 15 x 15 box at the left, centred vertically in 24.
  HWND c = make("BUTTON", "YES", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 100, 50, 60, 24, 4);
  // Integer division: 9 / 2 = 4, so the box covers rows 4 to 18 and its middle row, top + 7, is
  // 11.
  const int top = (24 - 15) / 2;
  // The frame index and the inside index are separate, because the state colours the frame while
  // the check mark decides the filling. The face probe at x 15 is the first column right of the
  // box.
  auto box = [top](int index, int inside) {
    return std::vector<Probe>{{"box left", 0, top + 7, index},    {"box top", 7, top + 1, index},
                              {"box right", 14, top + 7, index},  {"box corner", 0, top, 4},
                              {"box inside", 7, top + 7, inside}, {"face", 15, 1, 4}};
  };
  // Checked: the white box carries a black tick (down to column 6, up to 11).
  auto ticked = [top](std::vector<Probe> p) {
    // Rows count from the top of the box: with top at 4 the foot is read at (6, 14). The vector is
    // a copy, so the probes of the box come first and these are added to them.
    p.push_back({"tick's foot", 6, top + 10, 4});
    p.push_back({"tick's left end", 3, top + 6, 4});
    p.push_back({"tick's right end", 11, top + 5, 4});
    p.push_back({"white below the tick", 10, top + 11, 5});
    p.push_back({"white above the tick", 4, top + 4, 5});
    return p;
  };
  // The text starts at 17, two pixels after the 15 pixel box.
  const RECT text = text_rect(c, "YES", 17, 0);
  // As the measured rectangle already starts at 17, its right edge less 17 is the text width. The
  // area takes the full height of 24, so the vertical placement of the text is left open.
  const RECT text_area{17, 0, 17 + text.right - 17, 24};
  // Hover is the state where frame and text part: 2 for the box, 5 for the text. In the other
  // unchecked states both share one index.
  check(c, {
               {"normal", nullptr, nullptr, box(1, 4), {{"text", text_area, 1}}},
               {"hover", hover, nullptr, box(2, 4), {{"text", text_area, 5}}},
               {"focus", focus, nullptr, box(3, 4), {{"text", text_area, 3}}},
               {"pressed", hold, nullptr, box(3, 4), {{"text", text_area, 3}}},
               {"disabled", disable, enable, box(6, 4), {{"text", text_area, 6}}},
               {"checked", checked, unchecked, ticked(box(1, 5)), {}},
           });
}

void Looks::edit_looks() {
  HWND e = make("EDIT", "12345", WS_CHILD | WS_VISIBLE | WS_BORDER, 10, 100, 100, 22, 5);
  // The text is not centred here; it starts 3 pixels in from the top left corner.
  const RECT text = text_rect(e, "12345", 3, 3);
  // Unlike on a button, the corner takes the frame's index. The field is probed near the bottom
  // right, at (96, 18), clear of the text that starts at the left.
  auto frame = [](int index) {
    return std::vector<Probe>{{"frame left", 0, 10, index},   {"frame top", 50, 1, index},
                              {"frame right", -1, 10, index}, {"frame bottom", 50, -2, index},
                              {"corner", 0, 0, index},        {"field", -4, -4, 4}};
  };
  // With the focus, index 0 must appear behind the text while the glyphs keep 5; without it the
  // background there is 4.
  check(e, {
               {"normal", nullptr, nullptr, frame(1), {{"text", text, 5}, {"text background", text, 4}}},
               {"hover", hover, nullptr, frame(2), {{"text", text, 5}}},
               {"focus: all selected", focus, nullptr, frame(3), {{"text", text, 5}, {"selection", text, 0}}},
               {"disabled", disable, enable, frame(6), {{"text", text, 6}}},
           });
}

void Looks::list_looks() {
  // Rows of the item height in a bordered list; row 1 selected, row 2 the focus row.
  HWND l = make("LISTBOX", "", WS_CHILD | WS_VISIBLE | WS_BORDER, 10, 150, 120, 80, 6);
  for (const char* s : {"one", "two", "three"}) SendMessage(l, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  // The row height is asked of the control, so the probes below follow the font in use.
  const int ih = int(SendMessage(l, LB_GETITEMHEIGHT, 0, 0));
  SendMessage(l, LB_SETCURSEL, 1, 0);
  auto frame = [](int index) {
    return std::vector<Probe>{
        {"frame left", 0, 30, index}, {"frame top", 50, 1, index}, {"frame bottom", 50, -1, index}};
  };
  // Rows start under the 2 pixel border: a height of 20 puts them at 2, 22 and 42. The probe below
  // the items is then at 65; it stays inside the 80 pixel window and its border for row heights up
  // to 24.
  const int y0 = 2, y1 = 2 + ih, y2 = 2 + 2 * ih;
  // Rows are probed at x 114, near the right end of the client area and away from the short texts,
  // so the fill of the row is read and not a glyph.
  auto rows = [&](std::vector<Probe> p) {
    p.push_back({"row 0", 118 - 4, y0 + ih / 2, 4});
    p.push_back({"row 1 selected", 118 - 4, y1 + ih / 2, 0});
    p.push_back({"below the items", 60, y2 + ih + 3, 4});
    return p;
  };
  const RECT t0 = text_rect(l, "one", 4, y0), t1 = text_rect(l, "two", 4, y1);
  // The first key puts the focus row on row 0 and the next two take it to row 2, while the
  // selection stays on row 1. Nothing here moves it back, which is why this look stands last in
  // its table.
  auto focus_row = [](HWND h) {
    SetFocus(h);
    SendMessage(h, WM_KEYDOWN, VK_DOWN, 0);
    SendMessage(h, WM_KEYDOWN, VK_DOWN, 0);
    SendMessage(h, WM_KEYDOWN, VK_DOWN, 0);
  };
  std::vector<Probe> focused = rows(frame(3));
  focused.push_back({"focus row frame", 3, y2 + 1, 2});
  focused.push_back({"focus row frame", 114, y2 + ih - 1, 2});
  check(l, {
               {"normal", nullptr, nullptr, rows(frame(1)), {{"text", t0, 5}, {"selected text", t1, 5}}},
               {"hover", hover, nullptr, rows(frame(2)), {}},
               {"focus", focus_row, nullptr, focused, {}},
           });
  // Check-box rows: a box at x 2, filled when the row is selected.
  HWND c = make("LISTBOX", "", WS_CHILD | WS_VISIBLE | LBS_CHECKBOXES, 150, 150, 120, 80, 7);
  for (const char* s : {"one", "two"}) SendMessage(c, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  SendMessage(c, LB_SETCURSEL, 1, 0);
  // This list has no border, so row 0 starts at 0. With rows of 20 the boxes start at 2 and 22,
  // and adding 7 gives their middle row.
  const int b0 = (ih - 15) / 2, b1 = ih + (ih - 15) / 2;
  // Selection shows in the box here and not in the row: the row itself stays 4 at x 110. The text
  // is searched from x 20, past the box that ends at 16, so the filled box cannot pass for the
  // text.
  check(c, {{"check boxes",
             nullptr,
             nullptr,
             {{"box 0 frame", 2, b0 + 7, 1},
              {"box 0 empty", 9, b0 + 7, 4},
              {"box 1 frame", 2, b1 + 7, 1},
              {"box 1 filled", 9, b1 + 7, 5},
              {"row 1 not filled", 110, ih + ih / 2, 4}},
             {{"text at 20", text_rect(c, "two", 20, ih), 5}}}});
  // A caption strip above the rows.
  HWND k = make("LISTBOX", "TITLE", WS_CHILD | WS_VISIBLE | WS_CAPTION, 300, 150, 120, 80, 8);
  check(k, {{"caption",
             nullptr,
             nullptr,
             {{"strip", 110, 4, 4}, {"line under the strip", 60, 20, 1}, {"line under the strip", 60, 21, 1}},
             {{"caption text", text_rect(k, "TITLE", 3, 3), 1}}}});
  RECT cr;
  GetClientRect(k, &cr);
  // The caption takes 22 rows, its line at rows 20 and 21 included, and 2 more go at the bottom,
  // which leaves 56.
  EXPECT_EQ(cr.bottom, 80 - 22 - 2);
}

void Looks::combo_looks() {
  HWND c = make("COMBOBOX", "", WS_CHILD | WS_VISIBLE, 10, 300, 150, 100, 9);
  RECT cr;
  GetWindowRect(c, &cr);
  // The height on the screen is read back, since the 100 given at creation is not what the closed
  // control is measured by.
  const int e = cr.bottom - cr.top;
  const int bl = 150 - 16;
  // The arrow points down and narrows by rows: column bl + 1 is lit in row 0 and no longer in row
  // 2, and by row 6 the middle, bl + 6, is lit while bl + 5 is not.
  auto button = [&](int index) {
    return std::vector<Probe>{{"strip top", bl + 5, 1, index},
                              {"strip bottom", bl + 5, e - 1, index},
                              {"strip right", 149, 10, index},
                              {"no strip at the left", bl, 4, 4},
                              {"arrow row 0", bl + 1, 7, 5},
                              {"arrow row 2 edge", bl + 1, 9, 4},
                              {"arrow row 6 middle", bl + 6, 13, 5},
                              {"arrow row 6 edge", bl + 5, 13, 4},
                              {"EDIT frame", 0, 10, index == 2 ? 2 : index}};
  };
  // The pointer goes over the EDIT child, not the button, and still both the strip and the EDIT's
  // frame have to turn to 2.
  auto edit_hover = [this](HWND h) { hover(GetDlgItem(h, CB_EDIT_ID)); };
  check(c, {
               {"normal", nullptr, nullptr, button(1), {}},
               {"hover over the EDIT", edit_hover, nullptr, button(2), {}},
               {"focus", focus, nullptr, button(3), {}},
               {"disabled", disable, enable, button(6), {}},
           });
}

void Looks::static_looks() {
  // A plain label, a centred one, a transparent one on a window of index 10,
  // and a linked label in each state.
  HWND plain = make("STATIC", "TEXT", WS_CHILD | WS_VISIBLE | SS_TEXT, 10, 420, 100, 16, 10);
  HWND centred = make("STATIC", "TEXT", WS_CHILD | WS_VISIBLE | SS_TEXT | SS_CENTER, 120, 420, 100, 16, 11);
  HWND under = winsys::test::make_window("TESTWIN", WS_CHILD | WS_VISIBLE, {240, 410, 400, 440}, parent_, 10, 12);
  // Created directly because its parent is the window of index 10 and not the fixture's. Its
  // position is relative to that window.
  HWND clear = CreateWindowEx(0, "STATIC", "T T", WS_CHILD | WS_VISIBLE | SS_TRANSPARENT, 10, 5, 100, 16, under, 13,
                              nullptr, nullptr);
  const RECT t = text_rect(plain, "TEXT", 0, 0);
  // For a text 32 wide this is 34 to 67, one pixel more than the text at the right.
  const RECT c{(100 - t.right) / 2, 0, (100 + t.right) / 2 + 1, t.bottom};
  check(plain, {{"plain", nullptr, nullptr, {}, {{"text", t, 1}, {"background", t, 4}}}});
  // Columns 1 and 98 lie outside the centred text, so they show that the label fills its full
  // width and not just the text's cells.
  check(centred, {{"centred", nullptr, nullptr, {{"filled", 1, 8, 4}, {"filled", 98, 8, 4}}, {{"text", c, 1}}}});
  // Both indices must occur in the same rectangle: 5 from the glyphs and 10 from the parent
  // showing between them.
  check(clear,
        {{"transparent",
          nullptr,
          nullptr,
          {},
          {{"text", text_rect(clear, "T T", 0, 0), 5}, {"what lies under", text_rect(clear, "T T", 0, 0), 10}}}});
  HWND label = make("STATIC", "LABEL", WS_CHILD | WS_VISIBLE | SS_LINKED, 400, 420, 100, 16, 14);
  HWND b = make("BUTTON", "OK", WS_CHILD | WS_VISIBLE | BS_TEXTCENTER, 400, 440, 60, 24, 15);
  // The link has to be set before the looks run, as the label takes its colours from the state of
  // this button.
  SendMessage(b, BM_SETLINK, 0, reinterpret_cast<LPARAM>(label));
  const RECT lt = text_rect(label, "LABEL", 0, 0);
  // The pixels are read from the label, but the setups ignore the window they are given and act on
  // the button. The undo therefore has to enable the button again, not the label.
  check(label, {
                   {"normal", nullptr, nullptr, {}, {{"text", lt, 5}}},
                   {"button hovered", [this, b](HWND) { hover(b); }, nullptr, {}, {{"text", lt, 2}}},
                   {"button focused", [b](HWND) { SetFocus(b); }, nullptr, {}, {{"text", lt, 3}}},
                   {"button disabled",
                    [b](HWND) { EnableWindow(b, FALSE); },
                    [b](HWND) { EnableWindow(b, TRUE); },
                    {},
                    {{"text", lt, 6}}},
               });
}

void Looks::slider_looks() {
  // 220 x 12, range 0 ... 100: a thumb of 16 x 12 at 2 + 2 * position; the
  // groove is rows 3 ... 8.
  HWND s = make("SLIDER", "", WS_CHILD | WS_VISIBLE, 10, 150, 220, 12, 11);
  SendMessage(s, SLM_SETRANGE, 0, 100);
  // These probes hold for position 0, where the thumb covers columns 2 to 17. The groove is read
  // at x 100, well to the right of it.
  auto thumb = [](int index) {
    return std::vector<Probe>{{"thumb left", 2, 6, index},   {"thumb top", 10, 1, index},
                              {"thumb right", 17, 6, index}, {"thumb corner", 2, 0, 4},
                              {"thumb inside", 10, 6, 5},    {"groove top", 100, 3, 1},
                              {"groove bottom", 100, 8, 1},  {"groove inside", 100, 6, 4},
                              {"groove corner", 0, 3, 4},    {"above the groove", 100, 1, 4}};
  };
  // A hold presses at (4, 4), which is inside the thumb at position 0, so it starts a drag.
  check(s, {
               {"normal", nullptr, nullptr, thumb(1), {}},
               {"hover", hover, nullptr, thumb(2), {}},
               {"focus", focus, nullptr, thumb(3), {}},
               {"dragging", hold, nullptr, thumb(3), {}},
           });
  // At 50 the groove left of the thumb is filled.
  HWND half = make("SLIDER", "", WS_CHILD | WS_VISIBLE, 10, 170, 220, 12, 12);
  SendMessage(half, SLM_SETRANGE, 0, 100);
  SendMessage(half, SLM_SETPOS, 0, 50);
  // Position 50 puts the thumb at 2 + 2 * 50 = 102. Column 50 is left of it and filled with 2,
  // column 150 is right of it and still 4; the groove's outline keeps index 1.
  check(half, {{"half",
                nullptr,
                nullptr,
                {{"filled", 50, 6, 2}, {"groove top", 50, 3, 1}, {"thumb left", 102, 6, 1}, {"right of it", 150, 6, 4}},
                {}}});
  // Disabled from its creation; a tall thumb of 12 x 16 centres the groove on rows 5 ... 10.
  HWND off = make("SLIDER", "", WS_CHILD | WS_VISIBLE | WS_DISABLED, 10, 190, 220, 12, 13);
  check(off, {{"disabled", nullptr, nullptr, {{"thumb left", 2, 6, 6}}, {}}});
  // The groove is 6 rows high and centred: (16 - 6) / 2 = 5 here, against (12 - 6) / 2 = 3 for the
  // normal thumb.
  HWND tall = make("SLIDER", "", WS_CHILD | WS_VISIBLE | SLS_TALLTHUMB, 10, 210, 220, 16, 14);
  check(tall, {{"tall thumb",
                nullptr,
                nullptr,
                {{"thumb bottom", 6, 15, 1}, {"thumb inside", 6, 8, 5}, {"groove", 100, 5, 1}, {"groove", 100, 10, 1}},
                {}}});
}

void Looks::presskey_looks() {
  HWND k = make("PRESSKEY", "Q", WS_CHILD | WS_VISIBLE | WS_BORDER, 300, 150, 40, 28, 15);
  const RECT t = text_rect(k, "Q", 0, 0);
  // The client area is 36 x 24 inside the 2 pixel border. A text of 8 x 16 lands at tx = 2 + 14 =
  // 16 and ty = 2 + 4 = 6.
  const int tx = 2 + (36 - t.right) / 2, ty = 2 + (24 - t.bottom) / 2;
  const RECT text{tx, ty, tx + t.right + 1, ty + t.bottom + 1};
  auto frame = [](int index) {
    return std::vector<Probe>{{"frame left", 0, 14, index},   {"frame top", 20, 1, index}, {"frame right", -1, 14, index},
                              {"frame bottom", 20, -2, index}, {"corner", 0, 0, 4},         {"face", 3, 3, 4}};
  };
  // Within this method these two names hide the fixture's pointer functions. They send messages to
  // the control; the hold used below still presses with the pointer.
  auto press = [](HWND h) { SendMessage(h, PKM_PRESS, 1, 0); };
  auto release = [](HWND h) { SendMessage(h, PKM_RELEASE, 1, 0); };
  // The highlight follows the messages and not the mouse: a held button leaves frame and text as
  // in the normal look.
  check(k, {
               {"normal", nullptr, nullptr, frame(1), {{"text", text, 5}, {"text background", text, 4}}},
               {"highlighted", press, release, frame(3), {{"text", text, 3}}},
               {"held", hold, nullptr, frame(1), {{"text", text, 5}}},
           });
}

void Looks::value_looks() {
  // An IPADDRESS of 164 x 24 (client 160 x 20): fields in quarters of 40,
  // each text centred for three digits of the cell width of "X".
  HWND ip = make("IPADDRESS", "", WS_CHILD | WS_VISIBLE | WS_BORDER, 10, 250, 164, 24, 16);
  // The highest byte is the first field: 0xC0 is 192 and 0xA8 is 168, the two texts looked for
  // below.
  SendMessage(ip, VCM_SETVALUE, 0, LPARAM(0xC0A8010A));
  const RECT x = text_rect(ip, "X", 0, 0);
  const int cw = std::max(1, int(x.right)), ty = 2 + (20 - x.bottom) / 2;
  // With a cell width of 8, three digits take 24 of the 40, so the first text starts at 2 + 8 = 10
  // and the second, one quarter on, at 50.
  const int tx0 = 2 + (40 - 3 * cw) / 2;
  const RECT first = text_rect(ip, "192", tx0, ty);
  const RECT second = text_rect(ip, "168", 2 + 40 + (40 - 3 * cw) / 2, ty);
  auto frame = [](int index) {
    return std::vector<Probe>{{"frame left", 0, 10, index},   {"frame top", 50, 1, index},  {"frame right", -1, 10, index},
                              {"frame bottom", 50, -2, index}, {"frame corner", 0, 0, index}, {"face", 3, 3, 4}};
  };
  // With the focus, index 0 must appear in the first field while the second still shows the plain
  // background 4. Disabling turns the text of both fields to 6.
  check(ip, {
                {"normal", nullptr, nullptr, frame(1), {{"text", first, 5}, {"text background", first, 4}}},
                {"hover", hover, nullptr, frame(2), {{"text", first, 5}}},
                {"focus: first field selected", focus, nullptr, frame(3),
                 {{"text", first, 5}, {"selection", first, 0}, {"other field", second, 4}}},
                {"disabled", disable, enable, frame(6), {{"text", first, 6}, {"other field", second, 6}}},
            });
  // A PLANCTRL: the colon in the middle of the client width.
  HWND plan = make("PLANCTRL", "", WS_CHILD | WS_VISIBLE | WS_BORDER, 200, 250, 100, 24, 17);
  // The hours sit above the low 16 bits: 0x18 is 24, and the zeros below give the minutes 00.
  SendMessage(plan, VCM_SETVALUE, 0, LPARAM(0x00180000));
  // The client area is 96 wide, so its middle is at 2 + 48 = 50. With cells of 8 the colon starts
  // half a cell before it, at 46, and the minutes one cell after it, at 58.
  const RECT colon = text_rect(plan, ":", 2 + 48 - cw / 2, ty);
  const RECT minutes = text_rect(plan, "00", 2 + 48 + cw, ty);
  check(plan, {{"24:00", nullptr, nullptr, frame(1), {{"colon", colon, 5}, {"minutes", minutes, 5}}}});
}

namespace {

// Each test gets a fresh fixture, so ids and positions used again in another method, such as 11 to
// 14 for labels and sliders, do not meet. The bodies are methods of the fixture class so that a
// derived fixture can run the same tables in another font.
TEST_F(Looks, Buttons) { button_looks(); }
TEST_F(Looks, TogglesAndCheckBoxes) { toggle_and_check_looks(); }
TEST_F(Looks, Edits) { edit_looks(); }
TEST_F(Looks, Lists) { list_looks(); }
TEST_F(Looks, Combos) { combo_looks(); }
TEST_F(Looks, Statics) { static_looks(); }
TEST_F(Looks, Sliders) { slider_looks(); }
TEST_F(Looks, Presskeys) { presskey_looks(); }
TEST_F(Looks, ValueControls) { value_looks(); }

}  // namespace
}  // namespace kiv::menu::test
