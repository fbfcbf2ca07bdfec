// LISTBOX and COMBOBOX: the focus row and its wrap-around, browse mode,
// selection messages, searches, the view and its scroll bar, items and
// their texts, check marks; the COMBOBOX's parts, stepping, dropping and
// choosing by mouse and keys.
#include <cstring>
#include <functional>
#include <string>

#include "controls_fixture.h"

namespace kiv::menu::test {
namespace {

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
constexpr int kRow = 20;  // the box font's 16 with 2 pixels above and below

class Lists : public ControlsTest {
 protected:
  // A list showing `rows` rows (client height rows * kRow) with `count` items "item 0" ...
  HWND list(DWORD style, int count, int rows = 4, int id = 60) {
    const int frame = (style & WS_BORDER) ? 4 : 0;
    const int bar = (style & WS_VSCROLL) ? 16 : 0;
    HWND l = make("LISTBOX", "", kChild | style, 10, 10, 200 + frame + bar, rows * kRow + frame, id);
    for (int i = 0; i < count; ++i) add(l, ("item " + std::to_string(i)).c_str());
    pump();
    clear_notes();
    return l;
  }
  static LRESULT add(HWND l, const char* s) { return SendMessage(l, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s)); }
  static int cur(HWND l) { return int(SendMessage(l, LB_GETCARETINDEX, 0, 0)); }
  static int top(HWND l) { return int(SendMessage(l, LB_GETTOPINDEX, 0, 0)); }
  static int sel(HWND l) { return int(SendMessage(l, LB_GETCURSEL, 0, 0)); }
  static std::string item(HWND l, int i) {
    char buf[LB_TEXT_BYTES];
    if (SendMessage(l, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(buf)) != 0) return "<none>";
    return buf;
  }
};

TEST_F(Lists, FocusRowWrapsAroundAndLeavesTheSelection) {
  struct Step {
    int key;
    int cur, top;
  };
  // Ten items, four rows shown.
  const Step steps[] = {
      {VK_DOWN, 0, 0}, {VK_UP, 9, 6},   {VK_DOWN, 0, 0}, {VK_DOWN, 1, 0}, {VK_DOWN, 2, 0},
      {VK_DOWN, 3, 0}, {VK_DOWN, 4, 1}, {VK_UP, 3, 1},   {VK_UP, 2, 1},   {VK_UP, 1, 1},
      {VK_UP, 0, 0},   {VK_UP, 9, 6},   {VK_UP, 8, 6},   {VK_DOWN, 9, 6}, {VK_DOWN, 0, 0},
  };
  HWND l = list(WS_BORDER | WS_VSCROLL, 10);
  SendMessage(l, LB_SETCURSEL, 5, 0);
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    key(l, steps[i].key);
    EXPECT_EQ(cur(l), steps[i].cur);
    EXPECT_EQ(top(l), steps[i].top);
    SCROLLINFO si;
    si.fMask = SIF_POS;
    GetScrollInfo(l, SB_VERT, &si);
    EXPECT_EQ(si.nPos, steps[i].top);
  }
  EXPECT_EQ(sel(l), 5) << "the arrows move the focus row only";
  // A list shorter than its view keeps its top.
  HWND s = list(0, 3, 4, 61);
  key(s, VK_UP);
  EXPECT_EQ(cur(s), 0);
  key(s, VK_UP);
  EXPECT_EQ(cur(s), 2);
  EXPECT_EQ(top(s), 0);
  // Key 3 clears the focus row; a focus row past the end counts as none.
  key(s, VK_CANCEL);
  EXPECT_EQ(cur(s), -1);
  SendMessage(s, LB_DELETESTRING, 2, 0);
  SendMessage(s, LB_SETCARETINDEX, 1, 0);  // selects; the focus row stays
  EXPECT_EQ(cur(s), -1);
  key(s, VK_DOWN);
  key(s, VK_DOWN);
  ASSERT_EQ(cur(s), 1);
  SendMessage(s, LB_DELETESTRING, 1, 0);
  key(s, VK_UP);  // cur 1 is beyond the one item left: the top row
  EXPECT_EQ(cur(s), 0);
}

TEST_F(Lists, ARowChangeRedrawsOnlyItsRows) {
  // Each row's text is one block of pixels: the blocks drawn tell the rows
  // painted again.
  HWND l = list(WS_BORDER | WS_VSCROLL, 10);
  key(l, VK_DOWN);
  key(l, VK_DOWN);
  rec().clear_log();
  key(l, VK_DOWN);  // the focus row from 1 to 2
  RECT r;
  GetWindowRect(l, &r);
  std::vector<int> rows;
  for (const auto& a : rec().areas) rows.push_back((a.area.dsty - (r.top + 2)) / kRow);
  EXPECT_EQ(rows, (std::vector<int>{1, 2}));
  rec().clear_log();
  SendMessage(l, LB_SETCURSEL, 3, 0);  // one row selected
  pump();
  rows.clear();
  for (const auto& a : rec().areas) rows.push_back((a.area.dsty - (r.top + 2)) / kRow);
  EXPECT_EQ(rows, (std::vector<int>{3}));
  // A scroll paints every row shown.
  rec().clear_log();
  key(l, VK_DOWN);  // 3: rows 2 and 3
  key(l, VK_DOWN);  // 4: the view moves, the four rows shown are painted
  EXPECT_EQ(rec().areas.size(), 2u + 4u);
  EXPECT_EQ(SendMessage(l, LB_GETTOPINDEX, 0, 0), 1);
}

TEST_F(Lists, BrowseModeEnterSequence) {
  HWND l = list(LBS_BROWSE | LBS_NOTIFY, 10);
  SetFocus(l);
  SendMessage(l, LB_SETTOPINDEX, 2, 0);
  key(l, VK_DOWN);  // no focus row yet: the top row
  key(l, VK_DOWN);
  ASSERT_EQ(cur(l), 3);
  clear_notes();
  struct Step {
    const char* name;
    int key;
    std::vector<unsigned> codes;
    int cur, sel;
    bool browsing;
  };
  const Step steps[] = {
      {"first Enter selects, browses, focus to the top row", VK_RETURN, {LBN_SELCHANGE, LBN_BROWSEON}, 2, 3, true},
      {"second Enter", VK_RETURN, {LBN_SELCHANGE, LBN_DBLCLK}, 2, 2, true},
      {"left", VK_LEFT, {LBN_LEFT}, 2, 2, true},
      {"key 3 leaves", VK_CANCEL, {LBN_BROWSEOFF, LBN_SELCANCEL}, -1, 2, false},
      {"right without a focus row makes row 0 the focus row", VK_RIGHT, {LBN_RIGHT}, 0, 2, false},
      {"Enter browses again", VK_RETURN, {LBN_SELCHANGE, LBN_BROWSEON}, 2, 0, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clear_notes();
    key(l, s.key);
    std::vector<Note> want;
    for (unsigned c : s.codes) want.push_back(Note{c, 60});
    EXPECT_EQ(notes(), want);
    EXPECT_EQ(cur(l), s.cur);
    EXPECT_EQ(sel(l), s.sel);
    EXPECT_EQ((MwGetWindowFlags(l) & LBST_BROWSE) != 0, s.browsing);
  }
  // Losing the focus ends browse mode and the focus row.
  clear_notes();
  SetFocus(nullptr);
  EXPECT_EQ(notes(), (std::vector<Note>{{LBN_BROWSEOFF, 60}, {LBN_KILLFOCUS, 60}}));
  EXPECT_EQ(cur(l), -1);
  // Enter without the browse style only notifies with LBS_NOTIFY.
  struct Plain {
    DWORD style;
    std::vector<unsigned> codes;
  };
  for (const Plain& p : {Plain{LBS_NOTIFY, {LBN_SELCHANGE}}, Plain{0, {}}}) {
    HWND m = list(p.style, 3, 4, 62);
    key(m, VK_DOWN);
    key(m, VK_RETURN);
    std::vector<Note> want;
    for (unsigned c : p.codes) want.push_back(Note{c, 62});
    EXPECT_EQ(notes(), want);
    EXPECT_EQ(sel(m), 0);
    key(m, VK_LEFT);
    EXPECT_EQ(notes(), want) << "left and right are a browse list's";
    DestroyWindow(m);
  }
  // An empty list answers key 3 only.
  HWND e = list(LBS_BROWSE | LBS_NOTIFY, 0, 4, 63);
  key(e, VK_RETURN);
  key(e, VK_DOWN);
  EXPECT_EQ(notes(), std::vector<Note>{});
  key(e, VK_CANCEL);
  EXPECT_EQ(notes(), (std::vector<Note>{{LBN_BROWSEOFF, 63}, {LBN_SELCANCEL, 63}}));
}

TEST_F(Lists, SelectionMessages) {
  HWND s = list(0, 5);
  SendMessage(s, LB_SETCURSEL, 2, 0);
  SendMessage(s, LB_SETSEL, 0, 1);  // index first, flag second
  EXPECT_EQ(sel(s), 0);
  EXPECT_EQ(SendMessage(s, LB_GETSELCOUNT, 0, 0), 1) << "a single-selection list deselects any other row";
  EXPECT_EQ(SendMessage(s, LB_GETSEL, 2, 0), 0);
  SendMessage(s, LB_SETSEL, 3, 0);  // not selected: nothing
  EXPECT_EQ(sel(s), 0);
  SendMessage(s, LB_SETSEL, 0, 0);
  EXPECT_EQ(sel(s), -1);
  EXPECT_EQ(SendMessage(s, LB_SETSEL, 99, 1), 0) << "a bad index changes nothing but answers 0";
  EXPECT_EQ(SendMessage(s, LB_GETSELCOUNT, 0, 0), 0);
  EXPECT_EQ(cur(s), -1) << "selecting by message leaves the focus row";

  HWND m = list(LBS_MULTISEL, 5, 4, 61);
  SendMessage(m, LB_SETSEL, 1, 1);
  SendMessage(m, LB_SETSEL, 3, 1);
  SendMessage(m, LB_SETSEL, 1, 1);  // already selected
  EXPECT_EQ(SendMessage(m, LB_GETSELCOUNT, 0, 0), 2);
  struct Next {
    LPARAM after;
    LRESULT next;
  };
  for (Next n : {Next{-1, 1}, Next{0, 1}, Next{1, 3}, Next{3, -1}, Next{-7, 1}})
    EXPECT_EQ(SendMessage(m, LB_GETNEXTSEL, 0, n.after), n.next) << "after " << n.after;
  struct Prev {
    LPARAM of;
    LRESULT prev;
  };
  for (Prev p : {Prev{3, 1}, Prev{1, 0}, Prev{2, -1}, Prev{9, -1}})
    EXPECT_EQ(SendMessage(m, LB_GETPREVSEL, 0, p.of), p.prev) << "before " << p.of;
  // Enter and clicks toggle on a multiple-selection list.
  key(m, VK_DOWN);
  key(m, VK_RETURN);
  EXPECT_EQ(SendMessage(m, LB_GETSEL, 0, 0), 1);
  key(m, VK_RETURN);
  EXPECT_EQ(SendMessage(m, LB_GETSEL, 0, 0), 0);
  const POINT p = at(m, 20, 3 * kRow + 5);
  click(p.x, p.y);
  EXPECT_EQ(SendMessage(m, LB_GETSEL, 3, 0), 0);
  click(p.x, p.y + 1);
  EXPECT_EQ(SendMessage(m, LB_GETSEL, 3, 0), 1);
  EXPECT_EQ(SendMessage(m, LB_GETSELCOUNT, 0, 0), 2);
}

TEST_F(Lists, ClicksSelectAndNotify) {
  struct Case {
    DWORD style;
    std::vector<unsigned> codes;
  };
  const Case cases[] = {
      {LBS_NOTIFY, {LBN_SELCHANGE}},
      {LBS_BROWSE, {LBN_SELCHANGE}},
      {0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    HWND l = list(c.style, 3);
    const POINT p = at(l, 20, 2 * kRow + 3);
    click(p.x, p.y);
    EXPECT_EQ(sel(l), 2);
    EXPECT_EQ(cur(l), -1) << "a click leaves the focus row";
    std::vector<Note> want;
    for (unsigned code : c.codes) want.push_back(Note{code, 60});
    EXPECT_EQ(notes(), want);
    clear_notes();
    click(p.x, p.y + 1);  // the selected row again: selected, notified again
    EXPECT_EQ(notes(), want);
    clear_notes();
    const POINT below = at(l, 20, 3 * kRow + 3);  // past the last item
    click(below.x, below.y);
    EXPECT_EQ(notes(), std::vector<Note>{});
    EXPECT_EQ(sel(l), 2);
    DestroyWindow(l);
  }
  // A double click on a browse list.
  HWND b = list(LBS_BROWSE, 3);
  const POINT p = at(b, 20, 5);
  click(p.x, p.y);
  clear_notes();
  press(p.x, p.y, true);
  release(p.x, p.y);
  EXPECT_EQ(notes(), (std::vector<Note>{{LBN_DBLCLK, 60}}));
}

TEST_F(Lists, FindString) {
  HWND l = list(0, 0);
  for (const char* s : {"Alpha", "beta", "Alphabet", "gamma", "ALP"}) add(l, s);
  struct Case {
    WPARAM start;
    const char* text;
    bool exact;
    LRESULT found;
  };
  const Case cases[] = {
      {0, "alp", false, 0},        {1, "alp", false, 2},
      {3, "alp", false, 4},        {4, "alp", false, 0},  // at count - 1: from the first item
      {10, "alp", false, 0},       {WPARAM(-1), "alp", false, -1},
      {3, "beta", false, -1},  // no wrap-around
      {1, "", false, 1},           {4, "", false, 0},
      {0, "alphabets", false, -1}, {0, "alphabet", true, 2},
      {0, "ALPHA", true, 0},       {1, "alpha", true, -1},
      {0, "al", true, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SendMessage(l, c.exact ? LB_FINDSTRINGEXACT : LB_FINDSTRING, c.start, reinterpret_cast<LPARAM>(c.text)),
              c.found)
        << "start " << intptr_t(c.start) << " \"" << c.text << "\"" << (c.exact ? " exact" : "");
}

TEST_F(Lists, TopIndexWheelAndScrollBar) {
  HWND l = list(WS_VSCROLL, 10);
  struct Step {
    const char* name;
    std::function<void()> act;
    int top;
  };
  auto wheel = [&](int d) { SendMessage(l, WM_MOUSEWHEEL, WHEEL_WPARAM(d), 0); };
  auto bar = [&](int code, int pos) { SendMessage(l, WM_VSCROLL, MAKEWPARAM(unsigned(code), unsigned(pos)), 0); };
  const Step steps[] = {
      {"wheel 3", [&] { wheel(3); }, 3},
      {"wheel 5: the last page stays full", [&] { wheel(5); }, 6},
      {"wheel 1 at the end", [&] { wheel(1); }, 6},
      {"wheel -2", [&] { wheel(-2); }, 4},
      {"wheel -10", [&] { wheel(-10); }, 0},
      {"line down", [&] { bar(SB_LINEDOWN, 0); }, 1},
      {"page down", [&] { bar(SB_PAGEDOWN, 0); }, 5},
      {"page down at the end", [&] { bar(SB_PAGEDOWN, 0); }, 6},
      {"page up", [&] { bar(SB_PAGEUP, 0); }, 2},
      {"line up", [&] { bar(SB_LINEUP, 0); }, 1},
      {"thumb to 9", [&] { bar(SB_THUMBTRACK, 9); }, 6},
      {"thumb to 0", [&] { bar(SB_THUMBTRACK, 0); }, 0},
      {"top index 3", [&] { SendMessage(l, LB_SETTOPINDEX, 3, 0); }, 3},
      {"top index 9", [&] { SendMessage(l, LB_SETTOPINDEX, 9, 0); }, 6},
      {"top index -5", [&] { SendMessage(l, LB_SETTOPINDEX, WPARAM(-5), 0); }, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(top(l), s.top);
    SCROLLINFO si;
    si.fMask = SIF_ALL;
    GetScrollInfo(l, SB_VERT, &si);
    EXPECT_EQ(si.nPos, s.top);
    EXPECT_EQ(si.nMax, 9);
    EXPECT_EQ(int(si.nPage), 4);
  }
  // The scroll bar's down arrow, pressed with the mouse.
  RECT wr;
  GetWindowRect(l, &wr);
  const int bx = wr.right - 8, by = wr.bottom - 8;
  move(bx, by);
  press(bx, by);
  release(bx, by);
  EXPECT_EQ(top(l), 1);
  // A list shorter than its view: its top stays 0 (never count - visible).
  HWND s = list(WS_VSCROLL, 2, 4, 61);
  SendMessage(s, LB_SETTOPINDEX, 1, 0);
  EXPECT_EQ(top(s), 0);
  SendMessage(s, WM_MOUSEWHEEL, WHEEL_WPARAM(2), 0);
  EXPECT_EQ(top(s), 0);
  // Without a scroll bar the wheel does nothing.
  HWND n = list(0, 10, 4, 62);
  SendMessage(n, WM_MOUSEWHEEL, WHEEL_WPARAM(3), 0);
  EXPECT_EQ(top(n), 0);
}

TEST_F(Lists, OnlyWholeRowsShow) {
  // Client 3 rows and 12 pixels high: the 12 pixels stay empty, the page is
  // 3 rows, the last page shows the last item whole, and a click in the
  // strip chooses nothing.
  HWND l = make("LISTBOX", "", kChild | WS_VSCROLL | LBS_NOTIFY, 10, 10, 216, 3 * kRow + 12, 60);
  for (int i = 0; i < 10; ++i) add(l, ("item " + std::to_string(i)).c_str());
  pump();
  clear_notes();
  SCROLLINFO si;
  si.fMask = SIF_ALL;
  GetScrollInfo(l, SB_VERT, &si);
  EXPECT_EQ(int(si.nPage), 3);
  auto strip_is_empty = [&] {
    pump();
    for (int y = 3 * kRow; y < 3 * kRow + 12; ++y)
      for (int x = 0; x < 200; ++x) {
        const POINT p = at(l, x, y);
        if (px(p.x, p.y) != 4) return false;
      }
    return true;
  };
  EXPECT_TRUE(strip_is_empty()) << "no part of item 3 under item 2";
  SendMessage(l, LB_SETTOPINDEX, 9, 0);
  EXPECT_EQ(top(l), 7) << "the last page: items 7, 8 and 9, whole";
  EXPECT_TRUE(strip_is_empty());
  const POINT strip = at(l, 20, 3 * kRow + 5);
  click(strip.x, strip.y);
  EXPECT_EQ(sel(l), -1);
  EXPECT_EQ(notes(), std::vector<Note>{});
  const POINT last = at(l, 20, 2 * kRow + 5);
  click(last.x, last.y);
  EXPECT_EQ(sel(l), 9);
  // The keys move the view by whole rows: down past the third row scrolls.
  SendMessage(l, LB_SETTOPINDEX, 0, 0);
  for (int k = 0; k < 4; ++k) key(l, VK_DOWN);
  EXPECT_EQ(cur(l), 3);
  EXPECT_EQ(top(l), 1);
}

TEST_F(Lists, BadIndexesAndRefusedMessages) {
  HWND l = list(LBS_CHECKMARKS, 3);
  char buf[LB_TEXT_BYTES];
  lb_item_add_t rec;
  lb_item_images_t pair;
  struct Case {
    UINT msg;
    WPARAM index;
    LPARAM lp;
  };
  const Case cases[] = {
      {LB_GETTEXT, WPARAM(-1), reinterpret_cast<LPARAM>(buf)},
      {LB_GETTEXT, 3, reinterpret_cast<LPARAM>(buf)},
      {LB_GETTEXTLEN, 3, 0},
      {LB_DELETESTRING, 3, 0},
      {LB_DELETESTRING, WPARAM(-1), 0},
      {LB_SETCURSEL, 3, 0},
      {LB_SETCURSEL, WPARAM(-1), 0},
      {LB_SETCARETINDEX, 5, 0},
      {LB_GETSEL, 3, 0},
      {LB_GETITEMDATA, 3, 0},
      {LB_SETITEMDATA, 3, 5},
      {LB_SETTEXT, 3, reinterpret_cast<LPARAM>("x")},
      {LB_GETCHECKMARK, 3, 0},
      {LB_SETCHECKMARK, 3, 1},
      {LB_GETITEMADDDATA, 3, reinterpret_cast<LPARAM>(&rec)},
      {LB_SETITEMADDDATA, 3, reinterpret_cast<LPARAM>(&rec)},
      {LB_SETITEMIMAGES, 3, reinterpret_cast<LPARAM>(&pair)},
      {LB_INSERTSTRING, 0, reinterpret_cast<LPARAM>("x")},
      {LB_REFUSED, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SendMessage(l, c.msg, c.index, c.lp), LB_ERR)
        << "message 0x" << std::hex << c.msg << " index " << std::dec << intptr_t(c.index);
  EXPECT_EQ(SendMessage(l, LB_GETCOUNT, 0, 0), 3);
  EXPECT_EQ(sel(l), -1);
}

TEST_F(Lists, ItemsTextsAndData) {
  HWND l = list(0, 0);
  // Texts are cut at 255 bytes and LB_GETTEXT writes at most 256.
  const std::string long_text(300, 'w');
  ASSERT_EQ(add(l, long_text.c_str()), 0);
  EXPECT_EQ(SendMessage(l, LB_GETTEXTLEN, 0, 0), 255);
  char buf[300];
  std::memset(buf, '#', sizeof buf);
  SendMessage(l, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(buf));
  EXPECT_EQ(buf[255], '\0');
  EXPECT_EQ(buf[256], '#');
  // LB_SETTEXT shorter and longer.
  SendMessage(l, LB_SETTEXT, 0, reinterpret_cast<LPARAM>("short"));
  EXPECT_EQ(item(l, 0), "short");
  SendMessage(l, LB_SETTEXT, 0, reinterpret_cast<LPARAM>("a longer text than before"));
  EXPECT_EQ(item(l, 0), "a longer text than before");
  SendMessage(l, LB_RESETCONTENT, 0, 0);
  EXPECT_EQ(SendMessage(l, LB_GETCOUNT, 0, 0), 0);
  // More items than the record holds, deleted and added again, keep their order.
  // The texts are appended, not written "n" + std::to_string(i): GCC 12
  // at -O3 warns falsely (-Wrestrict) about a literal + std::string.
  auto numbered = [](const char* prefix, int i) { return std::string(prefix).append(std::to_string(i)); };
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    add(l, numbered("n", i).c_str());
    want.push_back(numbered("n", i));
    SendMessage(l, LB_SETITEMDATA, WPARAM(i), i * 10);
  }
  for (int i = 38; i >= 0; i -= 2) {
    ASSERT_EQ(SendMessage(l, LB_DELETESTRING, WPARAM(i), 0), 0);
    want.erase(want.begin() + i);
  }
  SendMessage(l, LB_DELETESTRING, WPARAM(want.size() - 1), 0);  // the tail
  want.pop_back();
  for (int i = 0; i < 25; ++i) {
    add(l, numbered("m", i).c_str());
    want.push_back(numbered("m", i));
  }
  ASSERT_EQ(SendMessage(l, LB_GETCOUNT, 0, 0), LRESULT(want.size()));
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(item(l, int(i)), want[i]) << i;
  EXPECT_EQ(SendMessage(l, LB_GETITEMDATA, 0, 0), 10) << "item n1 keeps its data";
  // Check marks need their style.
  HWND c = list(LBS_CHECKMARKS, 2, 4, 61);
  HWND p = list(0, 2, 4, 62);
  for (HWND h : {c, p}) {
    const bool works = h == c;
    SendMessage(h, LB_SETCHECKMARK, 1, 2);
    EXPECT_EQ(SendMessage(h, LB_GETCHECKMARK, 1, 0), works ? 2 : 0);
    SendMessage(h, LB_SETCHECKMARK, 1, 1);
    EXPECT_EQ(SendMessage(h, LB_GETCHECKMARK, 1, 0), works ? 1 : 0);
    lb_item_add_t rec;
    rec.check = 7;
    SendMessage(h, LB_GETITEMADDDATA, 1, reinterpret_cast<LPARAM>(&rec));
    EXPECT_EQ(rec.check, works ? 1u : 0u);
    rec.check = 2;
    SendMessage(h, LB_SETITEMADDDATA, 0, reinterpret_cast<LPARAM>(&rec));
    EXPECT_EQ(SendMessage(h, LB_GETCHECKMARK, 0, 0), works ? 2 : 0);
    SendMessage(h, LB_SETCHECKMARK, 0, 0);
    EXPECT_EQ(SendMessage(h, LB_GETCHECKMARK, 0, 0), 0);
  }
  // The item height: 0 is refused, another recomputes the rows shown.
  EXPECT_EQ(SendMessage(c, LB_GETITEMHEIGHT, 0, 0), kRow);
  SendMessage(c, LB_SETITEMHEIGHT, 0, 0);
  EXPECT_EQ(SendMessage(c, LB_GETITEMHEIGHT, 0, 0), kRow);
  SendMessage(c, LB_SETITEMHEIGHT, 0, MAKELPARAM(30, 0));
  EXPECT_EQ(SendMessage(c, LB_GETITEMHEIGHT, 0, 0), 30);
}

// ---- COMBOBOX ---------------------------------------------------------------------------------

class Combos : public Lists {
 protected:
  HWND combo(DWORD style, int x, int y, int h, std::vector<const char*> items, int id = 40) {
    HWND c = make("COMBOBOX", "", kChild | style, x, y, 150, h, id);
    for (const char* s : items) SendMessage(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    pump();
    clear_notes();
    return c;
  }
  static HWND edit_of(HWND c) { return GetDlgItem(c, CB_EDIT_ID); }
  static std::string text(HWND c) {
    char buf[80];
    GetWindowText(c, buf, sizeof buf);
    return buf;
  }
  // The list, found as the focus once dropped with Enter.
  HWND drop(HWND c) {
    SetFocus(c);
    key(GetFocus(), VK_RETURN);
    return GetFocus();
  }
};

TEST_F(Combos, PartsFromTheCreationSize) {
  HWND c = combo(CBS_NOTIFY | WS_VSCROLL, 10, 10, 100, {"A", "B"});
  RECT r;
  GetWindowRect(c, &r);
  EXPECT_EQ(r.bottom - r.top, 22) << "edit height: 16 + 6";
  EXPECT_EQ(r.right - r.left, 150);
  EXPECT_FALSE(GetWindowLong(c, GWL_STYLE) & WS_VSCROLL) << "the scroll bar is the list's";
  GetClientRect(c, &r);
  EXPECT_EQ(r.right, 150) << "the client area has no scroll bar left";
  HWND e = edit_of(c);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(DWORD(GetWindowLong(e, GWL_STYLE)), 0x50800A00u);
  GetWindowRect(e, &r);
  EXPECT_EQ(r.right - r.left, 150 - 16);
  EXPECT_EQ(r.bottom - r.top, 22);
  HWND l = drop(c);
  ASSERT_NE(l, e);
  EXPECT_EQ(GetDlgCtrlID(l), CB_LIST_ID);
  EXPECT_EQ(GetParent(l), c);
  EXPECT_EQ(DWORD(GetWindowLong(l, GWL_STYLE)) & ~WS_VISIBLE, 0x80802000u | WS_VSCROLL);
  GetWindowRect(l, &r);
  EXPECT_EQ(r.bottom - r.top, 84) << "the 4 rows of 17 the 78 pixels were given for, at 20, and the frame";
  EXPECT_EQ(r.right - r.left, 150);
  EXPECT_EQ(MwGetWindowFlags(c) & CBST_DROPPED, CBST_DROPPED);

  // Exactly the edit height: no list, and what is meant for it does nothing.
  HWND n = combo(CBS_NOTIFY, 10, 200, 22, {"A"}, 41);
  EXPECT_EQ(SendMessage(n, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("B")), LB_ERR);
  EXPECT_EQ(SendMessage(n, CB_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(SendMessage(n, CB_SETCURSEL, 0, 0), LB_ERR);
  EXPECT_EQ(SendMessage(n, CB_GETCURSEL, 0, 0), LB_ERR);
  SetFocus(n);
  EXPECT_EQ(GetFocus(), edit_of(n));
  key(edit_of(n), VK_RETURN);
  key(edit_of(n), VK_ADD);
  EXPECT_EQ(GetFocus(), edit_of(n));
  EXPECT_EQ(notes(), std::vector<Note>{});
  EXPECT_EQ(text(n), "");
}

TEST_F(Combos, TheDroppedListShowsWholeRows) {
  // The tables give a list's height as rows of the font's line (16 + 1)
  // and the frame; the list keeps that many rows at its own row height,
  // each whole, the last one inside the frame. Less than a row is left as
  // it was given.
  struct Case {
    int h;      // the COMBOBOX's height at creation
    int list;   // the dropped list's height
    int shown;  // rows in view
  } cases[] = {{22 + 17 + 4, 24, 1}, {60, 44, 2}, {22 + 4 * 17 + 4, 84, 4}, {111, 104, 5}, {22 + 10, 10, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.h);
    HWND c = combo(0, 10, 10, k.h, {"A", "B", "C", "D", "E", "F"});
    HWND l = drop(c);
    RECT r;
    GetWindowRect(l, &r);
    EXPECT_EQ(r.bottom - r.top, k.list);
    GetClientRect(l, &r);
    const int row = int(SendMessage(l, LB_GETITEMHEIGHT, 0, 0));
    EXPECT_EQ(row, kRow);
    EXPECT_EQ((r.bottom + row - 1) / row, k.shown);
    if (k.h != 22 + 10) {
      EXPECT_EQ(r.bottom % row, 0) << "no row cut by the frame";
    }
    SetFocus(nullptr);
    DestroyWindow(c);
  }
}

TEST_F(Combos, TheListDropsAtItsSelection) {
  // Two rows in view of six items: a selection out of view becomes the top
  // row, or the last page shows it; one in view leaves the view alone.
  HWND c = combo(0, 10, 10, 60, {"A", "B", "C", "D", "E", "F"});
  struct Case {
    int sel;
    int top;  // when dropped
  } cases[] = {{3, 3}, {5, 4}, {4, 4}, {0, 0}, {1, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sel);
    SendMessage(c, CB_SETCURSEL, WPARAM(k.sel), 0);
    HWND l = drop(c);
    ASSERT_TRUE(IsWindowVisible(l));
    EXPECT_EQ(top(l), k.top);
    SetFocus(nullptr);
    ASSERT_FALSE(IsWindowVisible(l));
  }
  // Down from the dropped list's top row reaches the selection's row first.
  SendMessage(c, CB_SETCURSEL, 5, 0);
  HWND l = drop(c);
  key(l, VK_DOWN);
  EXPECT_EQ(cur(l), 4);
}

TEST_F(Combos, PlusAndMinusStepWithoutOpening) {
  HWND c = combo(CBS_NOTIFY, 10, 10, 100, {"A", "B", "C"});
  HWND e = edit_of(c);
  SetFocus(c);
  clear_notes();
  struct Step {
    int key;
    int sel;
    const char* text;
  };
  const Step steps[] = {
      {VK_ADD, 0, "A"},      {VK_ADD, 1, "B"},
      {VK_ADD, 2, "C"},      {VK_ADD, 0, "A"},  // plus on the last item: item 0
      {VK_SUBTRACT, 2, "C"}, {VK_SUBTRACT, 1, "B"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "key " << s.key << " to " << s.sel);
    clear_notes();
    key(e, s.key);
    EXPECT_EQ(SendMessage(c, CB_GETCURSEL, 0, 0), s.sel);
    EXPECT_EQ(text(c), s.text);
    EXPECT_EQ(notes(), (std::vector<Note>{{CBN_SELCHANGE, 40}}));
    EXPECT_EQ(MwGetWindowFlags(c) & CBST_DROPPED, 0u);
  }
  // Minus with nothing selected: item 0.
  HWND m = combo(0, 10, 200, 100, {"A", "B", "C"}, 41);
  key(edit_of(m), VK_SUBTRACT);
  EXPECT_EQ(SendMessage(m, CB_GETCURSEL, 0, 0), 0);
  EXPECT_EQ(notes(), std::vector<Note>{}) << "no CBN_SELCHANGE without its style";
  // An empty list: nothing changes, nothing is sent.
  HWND z = combo(CBS_NOTIFY, 10, 300, 100, {}, 42);
  SetWindowText(edit_of(z), "kept");
  for (int k : {VK_ADD, VK_SUBTRACT}) key(edit_of(z), k);
  EXPECT_EQ(notes(), std::vector<Note>{});
  EXPECT_EQ(text(z), "kept");
  EXPECT_EQ(SendMessage(z, CB_GETCURSEL, 0, 0), -1);
}

TEST_F(Combos, DropsBelowOrAboveNearTheScreenBottom) {
  // The parent's client area starts at screen y 30; the list is 84 high
  // (4 rows of 20 and its frame) under a COMBOBOX 22 high, on a screen 576
  // high.
  struct Case {
    int y;       // in the parent's client area
    bool below;  // else above, its bottom on the COMBOBOX's top
  };
  const Case cases[] = {{100, true}, {440, true}, {441, false}, {470, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    HWND cb = combo(0, 10, c.y, 100, {"A"});
    HWND l = drop(cb);
    RECT r;
    GetWindowRect(l, &r);
    EXPECT_EQ(r.top, c.below ? 30 + c.y + 22 : 30 + c.y - 84);
    EXPECT_EQ(r.left, kParentX + 10);
    SetFocus(nullptr);
    DestroyWindow(cb);
  }
}

TEST_F(Combos, ChooseWithTheMouse) {
  HWND c = combo(CBS_NOTIFY, 10, 10, 100, {"one", "two", "three"});
  HWND e = edit_of(c);
  // A click on the EDIT drops the list and gives it the focus.
  const POINT pe = at(e, 10, 5);
  click(pe.x, pe.y);
  HWND l = GetFocus();
  ASSERT_NE(l, e);
  ASSERT_TRUE(IsWindowVisible(l));
  EXPECT_EQ(MwGetWindowFlags(c) & CBST_DROPPED, CBST_DROPPED);
  clear_notes();
  // A click on the second row chooses it, closes the list, focuses the EDIT.
  const POINT pr = at(l, 30, kRow + 5);
  click(pr.x, pr.y);
  EXPECT_EQ(text(c), "two");
  EXPECT_EQ(SendMessage(c, CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(notes(), (std::vector<Note>{{CBN_SELCHANGE, 40}}));
  EXPECT_FALSE(IsWindowVisible(l));
  EXPECT_EQ(GetFocus(), e);
  EXPECT_EQ(MwGetWindowFlags(c) & (CBST_DROPPED | CBST_EDITFOCUS), CBST_EDITFOCUS);
  // The drop button toggles the list.
  const POINT pb = at(c, 150 - 8, 11);
  click(pb.x, pb.y);
  EXPECT_TRUE(IsWindowVisible(l));
  EXPECT_EQ(GetFocus(), l);
  click(pb.x, pb.y + 1);
  EXPECT_FALSE(IsWindowVisible(l));
  EXPECT_EQ(GetFocus(), e);
  // A second click on the EDIT closes the list again.
  click(pe.x, pe.y);
  EXPECT_TRUE(IsWindowVisible(l));
  click(pe.x + 1, pe.y);
  EXPECT_FALSE(IsWindowVisible(l));
  EXPECT_EQ(GetFocus(), e);
}

TEST_F(Combos, ChooseWithKeys) {
  HWND c = combo(CBS_NOTIFY, 10, 10, 100, {"one", "two", "three"});
  HWND l = drop(c);
  ASSERT_TRUE(IsWindowVisible(l));
  key(l, VK_DOWN);
  key(l, VK_DOWN);
  clear_notes();
  key(l, VK_RETURN);
  EXPECT_EQ(text(c), "two");
  EXPECT_EQ(notes(), (std::vector<Note>{{CBN_SELCHANGE, 40}}));
  EXPECT_FALSE(IsWindowVisible(l));
  EXPECT_EQ(GetFocus(), edit_of(c));
  // Key 3 on the open list closes it and keeps the choice.
  drop(c);
  key(l, VK_DOWN);
  key(l, VK_CANCEL);
  EXPECT_FALSE(IsWindowVisible(l));
  EXPECT_EQ(GetFocus(), edit_of(c));
  EXPECT_EQ(text(c), "two");
  // Losing the focus elsewhere closes it too.
  drop(c);
  SetFocus(parent_);
  EXPECT_FALSE(IsWindowVisible(l));
  EXPECT_EQ(MwGetWindowFlags(c) & CBST_DROPPED, 0u);
}

TEST_F(Combos, MessagesAndDisabling) {
  HWND c = combo(CBS_NOTIFY | WS_DISABLED, 10, 10, 100, {"one", "two"});
  HWND e = edit_of(c);
  EXPECT_EQ(MwGetWindowFlags(c), CBST_DISABLED);
  EXPECT_FALSE(IsWindowEnabled(e));
  EnableWindow(c, TRUE);
  EXPECT_EQ(MwGetWindowFlags(c), 0u);
  EXPECT_TRUE(IsWindowEnabled(e));
  HWND l = drop(c);
  EXPECT_TRUE(IsWindowEnabled(l));
  SetFocus(nullptr);
  EnableWindow(c, FALSE);
  EXPECT_FALSE(IsWindowEnabled(l));
  EXPECT_FALSE(IsWindowEnabled(e));
  EnableWindow(c, TRUE);
  clear_notes();
  EXPECT_EQ(SendMessage(c, CB_SETCURSEL, 1, 0), 0);
  EXPECT_EQ(text(c), "two");
  EXPECT_EQ(notes(), std::vector<Note>{}) << "CB_SETCURSEL does not notify";
  EXPECT_EQ(SendMessage(c, CB_SETCURSEL, 2, 0), LB_ERR);
  EXPECT_EQ(text(c), "two");
  SendMessage(c, CB_SETITEMDATA, 1, 77);
  EXPECT_EQ(SendMessage(c, CB_GETITEMDATA, 1, 0), 77);
  EXPECT_EQ(SendMessage(c, CB_GETCOUNT, 0, 0), 2);
  EXPECT_EQ(SendMessage(c, CB_REFUSED, 0, 0), LB_ERR);
  SendMessage(c, CB_RESETCONTENT, 0, 0);
  EXPECT_EQ(SendMessage(c, CB_GETCOUNT, 0, 0), 0);
  EXPECT_EQ(text(c), "");
  // The COMBOBOX hidden with its list open closes the list.
  drop(c);
  ShowWindow(c, SW_HIDE);
  EXPECT_FALSE(IsWindowVisible(l));
  EXPECT_EQ(MwGetWindowFlags(c) & CBST_DROPPED, 0u);
  // Destroyed: the list goes with it.
  DestroyWindow(c);
  EXPECT_FALSE(IsWindow(l));
  EXPECT_FALSE(IsWindow(e));
}

}  // namespace
}  // namespace kiv::menu::test
