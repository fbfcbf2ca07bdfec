// BUTTON and STATIC: notifications by style, the linked label's codes, the
// state word through hover, press, focus and disable, creation set-up and
// sizing, image buttons, and STATIC kinds and messages.
#include <functional>

#include "controls_fixture.h"

namespace kiv::menu::test {
namespace {

using Buttons = ControlsTest;

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

struct Action {
  const char* name;
  std::function<void(ControlsTest*, HWND)> run;
};

TEST_F(Buttons, NotificationsByStyleAndAction) {
  // Pointer steps inside and outside a button at (10, 10, 80 x 24; a check box
  // is as wide as its text and box).
  auto inside = [](HWND b) {
    POINT p{5, 12};
    ClientToScreen(b, &p);
    return p;
  };
  auto outside = [](HWND b) {
    POINT p{300, 12};
    ClientToScreen(b, &p);
    return p;
  };
  const Action click{"click", [&](ControlsTest* t, HWND b) {
                       const POINT p = inside(b);
                       t->click(p.x, p.y);
                     }};
  const Action enter{"enter", [](ControlsTest* t, HWND b) { t->key(b, VK_RETURN); }};
  const Action out{"released outside", [&](ControlsTest* t, HWND b) {
                     const POINT p = inside(b), q = outside(b);
                     t->move(p.x, p.y);
                     t->press(p.x, p.y);
                     t->move(q.x, q.y);
                     t->release(q.x, q.y);
                   }};
  const Action hover{"hover and leave", [&](ControlsTest* t, HWND b) {
                       const POINT p = inside(b), q = outside(b);
                       t->move(p.x, p.y);
                       t->move(q.x, q.y);
                     }};
  struct Case {
    DWORD style;
    const Action* action;
    std::vector<unsigned> codes;
    int checked;
  };
  const Case cases[] = {
      {0, &click, {BN_CLICKED}, 0},
      {BS_AUTOTOGGLE, &click, {}, 1},
      {BS_AUTOCHECKBOX, &click, {}, 1},
      {BS_TOGGLE, &click, {BN_CLICKED}, 0},
      {BS_CHECKBOX, &click, {BN_CLICKED}, 0},
      {BS_AUTOTOGGLE, &enter, {BN_CLICKED}, 1},
      {BS_AUTOCHECKBOX, &enter, {BN_CLICKED}, 1},
      {BS_TOGGLE, &enter, {BN_CLICKED}, 0},
      {0, &enter, {BN_CLICKED}, 0},
      {BS_PUSHNOTIFY, &click, {BN_PUSHED, BN_CLICKED}, 0},
      {BS_PUSHNOTIFY, &out, {BN_PUSHED, BN_UNPUSHED}, 0},
      {BS_PUSHNOTIFY | BS_AUTOTOGGLE, &out, {BN_PUSHED, BN_UNPUSHED}, 0},
      {0, &out, {}, 0},
      {BS_HOVERNOTIFY, &hover, {BN_HOVER, BN_LEAVE}, 0},
      {BS_HOVERNOTIFY, &click, {BN_HOVER, BN_LEAVE, BN_CLICKED}, 0},
      {BS_HOVERNOTIFY | BS_PUSHNOTIFY, &out, {BN_HOVER, BN_PUSHED, BN_LEAVE, BN_UNPUSHED}, 0},
      {0, &hover, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "style 0x" << std::hex << c.style << ", " << c.action->name);
    move(600, 560);  // the pointer starts away from the button
    HWND b = make("BUTTON", "OK", kChild | c.style, 10, 10, 80, 24, 9);
    ASSERT_NE(b, nullptr);
    pump();
    clear_notes();
    c.action->run(this, b);
    std::vector<Note> want;
    for (unsigned code : c.codes) want.push_back(Note{code, 9});
    EXPECT_EQ(notes(), want);
    EXPECT_EQ(SendMessage(b, BM_GETCHECK, 0, 0), c.checked);
    EXPECT_EQ(MwGetWindowFlags(b) & BST_PRESSED, 0u);
    DestroyWindow(b);
  }
}

TEST_F(Buttons, PressedButtonKeepsItsStateWhileThePointerIsAway) {
  HWND b = make("BUTTON", "OK", kChild | BS_PUSHNOTIFY, 10, 10, 80, 24, 9);
  pump();
  const POINT p = at(b, 40, 12), q = at(b, 300, 12);
  move(p.x, p.y);
  EXPECT_EQ(MwGetWindowFlags(b), BST_HOVER);
  EXPECT_EQ(GetCapture(), b);
  press(p.x, p.y);
  EXPECT_EQ(MwGetWindowFlags(b), BST_HOVER | BST_PRESSED);
  move(q.x, q.y);  // no hover change while pressed
  EXPECT_EQ(MwGetWindowFlags(b), BST_HOVER | BST_PRESSED);
  EXPECT_EQ(GetCapture(), b);
  move(p.x, p.y);  // back over it: released inside is a click
  clear_notes();
  release(p.x, p.y);
  EXPECT_EQ(notes(), (std::vector<Note>{{BN_CLICKED, 9}}));
  EXPECT_EQ(MwGetWindowFlags(b), BST_HOVER);
  move(q.x, q.y);
  EXPECT_EQ(MwGetWindowFlags(b), 0u);
  EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(Buttons, AButtonDoesNotTakeTheCaptureFromAnother) {
  HWND a = make("BUTTON", "A", kChild, 10, 10, 80, 24, 1);
  HWND b = make("BUTTON", "B", kChild, 100, 10, 80, 24, 2);
  pump();
  const POINT pa = at(a, 40, 12), pb = at(b, 40, 12);
  move(pa.x, pa.y);
  EXPECT_EQ(GetCapture(), a);
  // A move that reaches b while a holds the capture changes nothing.
  SendMessage(b, WM_MOUSEMOVE, 0, MAKELPARAM(40, 12));
  EXPECT_EQ(MwGetWindowFlags(b), 0u);
  EXPECT_EQ(GetCapture(), a);
  move(pb.x, pb.y);  // a learns that the pointer left it and lets go
  EXPECT_EQ(MwGetWindowFlags(a), 0u);
  EXPECT_EQ(GetCapture(), nullptr);
  move(pb.x + 1, pb.y);
  EXPECT_EQ(MwGetWindowFlags(b), BST_HOVER);
  EXPECT_EQ(GetCapture(), b);
}

TEST_F(Buttons, LabelCodesOnlyWhenLinked) {
  // The "label" is a logging window, so every code it gets is seen.
  HWND label = winsys::test::make_window("TESTWIN", kChild, {0, 300, 50, 320}, parent_, 4, 20);
  struct Step {
    const char* name;
    std::function<void(HWND)> act;
    std::vector<unsigned> label_codes;   // with the label linked
    std::vector<unsigned> parent_codes;  // with the label linked
  };
  HWND other = make("BUTTON", "X", kChild, 300, 10, 40, 24, 3);
  const std::vector<Step> steps = {
      {"focus", [](HWND b) { SetFocus(b); }, {BLN_FOCUS}, {BN_SETFOCUS}},
      {"hover while focused",
       [this](HWND b) {
         const POINT p = at(b, 40, 12);
         move(p.x, p.y);
       },
       {BLN_HOVER},
       {}},
      {"focus lost while hovered", [other](HWND) { SetFocus(other); }, {BLN_HOVER}, {BN_KILLFOCUS}},
      {"press", [this](HWND b) { press(at(b, 40, 12).x, at(b, 40, 12).y); }, {BLN_PUSHED}, {}},
      {"release", [this](HWND b) { release(at(b, 40, 12).x, at(b, 40, 12).y); }, {}, {BN_CLICKED}},
      {"leave while not focused", [this](HWND) { move(600, 560); }, {BLN_NORMAL}, {}},
      {"focus again", [](HWND b) { SetFocus(b); }, {BLN_FOCUS}, {BN_SETFOCUS}},
      {"hover and leave while focused",
       [this](HWND b) {
         move(at(b, 40, 12).x, at(b, 40, 12).y);
         move(600, 560);
       },
       {BLN_HOVER, BLN_FOCUS},
       {}},
      {"focus lost while not hovered", [other](HWND) { SetFocus(other); }, {BLN_NORMAL}, {BN_KILLFOCUS}},
      {"disabled", [](HWND b) { EnableWindow(b, FALSE); }, {BLN_DISABLED}, {}},
      {"enabled", [](HWND b) { EnableWindow(b, TRUE); }, {BLN_NORMAL}, {}},
  };
  for (bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked" : "no label");
    move(600, 560);
    SetFocus(nullptr);
    HWND b = make("BUTTON", "OK", kChild, 10, 10, 80, 24, 9);
    if (linked) SendMessage(b, BM_SETLINK, 0, reinterpret_cast<LPARAM>(label));
    pump();
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      clear_notes();
      s.act(b);
      pump();
      std::vector<Note> want_label, want_parent;
      if (linked)
        for (unsigned c : s.label_codes) want_label.push_back(Note{c, 9});
      for (unsigned c : s.parent_codes)
        if (linked || (c != BN_SETFOCUS && c != BN_KILLFOCUS)) want_parent.push_back(Note{c, 9});
      EXPECT_EQ(notes(label), want_label);
      EXPECT_EQ(notes(), want_parent);
    }
    DestroyWindow(b);
  }
}

TEST_F(Buttons, StateWordThroughDisableHideAndCheck) {
  HWND b = make("BUTTON", "OK", kChild | WS_DISABLED, 10, 10, 80, 24, 9);
  pump();
  EXPECT_EQ(MwGetWindowFlags(b), BST_DISABLED);
  EnableWindow(b, TRUE);
  EXPECT_EQ(MwGetWindowFlags(b), 0u);
  const POINT p = at(b, 40, 12);
  move(p.x, p.y);
  EXPECT_EQ(MwGetWindowFlags(b), BST_HOVER);
  EnableWindow(b, FALSE);  // hover ends, the capture goes
  EXPECT_EQ(MwGetWindowFlags(b), BST_DISABLED);
  EXPECT_EQ(GetCapture(), nullptr);
  EnableWindow(b, TRUE);
  move(p.x + 1, p.y);
  EXPECT_EQ(MwGetWindowFlags(b), BST_HOVER);
  ShowWindow(b, SW_HIDE);
  EXPECT_EQ(MwGetWindowFlags(b), 0u);
  EXPECT_EQ(GetCapture(), nullptr);
  ShowWindow(b, SW_SHOW);
  // BM_SETCHECK repaints only on a change.
  pump();
  rec().clear_log();
  SendMessage(b, BM_SETCHECK, 0, 0);
  pump();
  EXPECT_EQ(rec().fills, 0) << "an unchanged check repainted";
  SendMessage(b, BM_SETCHECK, 1, 0);
  pump();
  EXPECT_GT(rec().fills, 0);
  EXPECT_EQ(SendMessage(b, BM_GETCHECK, 0, 0), 1);
  // A toggle without auto-toggle keeps its check on a click.
  HWND t = make("BUTTON", "T", kChild | BS_TOGGLE, 100, 10, 40, 24, 10);
  SendMessage(t, BM_SETCHECK, 1, 0);
  pump();
  click(at(t, 5, 5).x, at(t, 5, 5).y);
  EXPECT_EQ(SendMessage(t, BM_GETCHECK, 0, 0), 1);
}

TEST_F(Buttons, AHoveredButtonWhoseDialogIsDisabledShowsNoHover) {
  // The pointer over a button with a label and BN_HOVER; its dialog then
  // disabled (a window opened over it): the button shows its plain state
  // again, BN_LEAVE is sent and the label follows; the next button under
  // the pointer after the dialog comes back takes the hover as usual.
  HWND b = make("BUTTON", "OK", kChild | BS_TEXTCENTER | BS_HOVERNOTIFY, 10, 10, 60, 24, 9);
  HWND label = make("STATIC", "LABEL", kChild | SS_LINKED, 10, 40, 60, 16, 20);
  SendMessage(b, BM_SETLINK, 0, reinterpret_cast<LPARAM>(label));
  const POINT p = at(b, 30, 12);
  move(p.x, p.y);
  ASSERT_EQ(MwGetWindowFlags(b), BST_HOVER | BST_HOVERSENT);
  EXPECT_EQ(MwGetWindowFlags(label), STS_HOVER);
  clear_notes();
  EnableWindow(parent_, FALSE);
  pump();
  EXPECT_EQ(MwGetWindowFlags(b), 0u);
  EXPECT_EQ(notes(), (std::vector<Note>{{BN_LEAVE, 9}}));
  EXPECT_EQ(MwGetWindowFlags(label), STS_NORMAL);
  EnableWindow(parent_, TRUE);
  move(p.x + 1, p.y);
  EXPECT_EQ(MwGetWindowFlags(b), BST_HOVER | BST_HOVERSENT);
}

TEST_F(Buttons, CreationAlignsTogglesAndSizesCheckBoxes) {
  struct Case {
    DWORD style;
    const char* text;
    DWORD align;
    int width;  // window width after creation
  };
  const Case cases[] = {
      {BS_TOGGLE, "1", BS_TEXTCENTER, 60},
      {BS_AUTOTOGGLE, "", BS_TEXTCENTER, 60},
      {BS_AUTOTOGGLE, "12", BS_TEXTLEFT, 60},
      {BS_TOGGLE | BS_TEXTBOTTOM, "ALL", BS_TEXTLEFT, 60},
      {BS_CHECKBOX | BS_TEXTCENTER, "AB", BS_TEXTLEFT, 2 * 8 + 17},
      {BS_AUTOCHECKBOX, "", BS_TEXTLEFT, 17},
      {BS_TEXTCENTER, "OK", BS_TEXTCENTER, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "style 0x" << std::hex << c.style << " \"" << c.text << "\"");
    HWND b = make("BUTTON", c.text, kChild | c.style, 10, 10, 60, 20, 9);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(DWORD(GetWindowLong(b, GWL_STYLE)) & BS_TEXTALIGN, c.align);
    RECT r;
    GetWindowRect(b, &r);
    EXPECT_EQ(r.right - r.left, c.width);
    EXPECT_EQ(r.bottom - r.top, 20);
    EXPECT_EQ(r.left, kParentX + 10);
    DestroyWindow(b);
  }
  // A check box follows its text.
  HWND cb = make("BUTTON", "AB", kChild | BS_AUTOCHECKBOX, 10, 10, 60, 20, 9);
  SetWindowText(cb, "ABCD");
  RECT r;
  GetWindowRect(cb, &r);
  EXPECT_EQ(r.right - r.left, 4 * 8 + 17);
}

TEST_F(Buttons, OneCharacterToggleIsCentred) {
  // Box glyphs: columns 1-6 and rows 2-13 of each 8 x 16 cell are drawn in
  // the text colour (system colour 3: index 1 on an unchecked toggle).
  HWND one = make("BUTTON", "1", kChild | BS_TOGGLE, 10, 10, 40, 20, 1);
  HWND two = make("BUTTON", "12", kChild | BS_TOGGLE, 10, 40, 40, 20, 2);
  pump();
  auto px_of = [this](HWND h, int x, int y) {
    const POINT p = at(h, x, y);
    return int(px(p.x, p.y));
  };
  // "1": x = (40 - 8) / 2 = 16, y = (20 - 16) / 2 = 2.
  EXPECT_EQ(px_of(one, 16 + 1, 2 + 2), 1);
  EXPECT_EQ(px_of(one, 16 + 6, 2 + 13), 1);
  EXPECT_EQ(px_of(one, 16, 8), 4);  // the cell's empty column, on the text background
  EXPECT_EQ(px_of(one, 1, 8), 4);   // the face
  // "12": left-aligned at x 0.
  EXPECT_EQ(px_of(two, 1, 2 + 2), 1);
  EXPECT_EQ(px_of(two, 8 + 1, 2 + 2), 1);
  EXPECT_EQ(px_of(two, 17, 8), 4);
}

TEST_F(Buttons, ImageButtonDrawsTheImageOfItsState) {
  // Four 2 x 2 images in palette indices 10-13, hover missing.
  uint8_t bits[4][4] = {{10, 10, 10, 10}, {11, 11, 11, 11}, {12, 12, 12, 12}, {13, 13, 13, 13}};
  GdImage img[4];
  for (int i = 0; i < 4; ++i) {
    img[i].width = img[i].height = 2;
    img[i].pitch = 2;
    img[i].imagebits = bits[i];
  }
  button_images_t set;
  set.normal = &img[0];
  set.pressed = &img[2];
  set.focused = &img[3];
  HWND b = make("BUTTON", "", kChild | BS_IMAGES | BS_IMAGEONLY, 10, 10, 20, 20, 9, &set);
  pump();
  const POINT o = at(b, 0, 0);
  EXPECT_EQ(px(o.x, o.y), 10) << "normal";
  EXPECT_EQ(px(o.x + 5, o.y + 5), 4) << "outside the image nothing is drawn (the parent shows)";
  move(o.x + 1, o.y + 1);
  EXPECT_EQ(px(o.x, o.y), 10) << "hover falls back to normal";
  press(o.x + 1, o.y + 1);
  EXPECT_EQ(px(o.x, o.y), 12) << "pressed";
  release(o.x + 1, o.y + 1);
  move(600, 560);
  SetFocus(b);
  pump();
  EXPECT_EQ(px(o.x, o.y), 13) << "focused";
  button_images_t other;
  other.normal = &img[1];
  SendMessage(b, BM_SETIMAGES, reinterpret_cast<WPARAM>(&other), 0);
  pump();
  EXPECT_EQ(px(o.x, o.y), 11) << "a new set, focused falls back to normal";
}

// ---- STATIC ---------------------------------------------------------------------------------

using Statics = ControlsTest;

TEST_F(Statics, LinkedLabelStateFollowsTheButtonCodes) {
  HWND s = make("STATIC", "LABEL", kChild | SS_LINKED, 10, 10, 100, 16, 20);
  EXPECT_EQ(MwGetWindowFlags(s), 0u);
  const std::pair<unsigned, uint32_t> codes[] = {
      {BLN_HOVER, STS_HOVER},  {BLN_FOCUS, STS_FOCUS},       {BLN_NORMAL, STS_NORMAL}, {BLN_PUSHED, STS_FOCUS},
      {BN_CLICKED, STS_FOCUS}, {BLN_DISABLED, STS_DISABLED}, {0x77, STS_DISABLED},     {BLN_NORMAL, STS_NORMAL},
  };
  for (auto [code, want] : codes) {
    SendMessage(s, WM_COMMAND, MAKEWPARAM(9, code), 0);
    EXPECT_EQ(MwGetWindowFlags(s), want) << "code 0x" << std::hex << code;
  }
  // A button linked to it drives it.
  HWND b = make("BUTTON", "OK", kChild, 10, 40, 80, 24, 9);
  SendMessage(b, BM_SETLINK, 0, reinterpret_cast<LPARAM>(s));
  SetFocus(b);
  EXPECT_EQ(MwGetWindowFlags(s), STS_FOCUS);
  EnableWindow(b, FALSE);
  EXPECT_EQ(MwGetWindowFlags(s), STS_DISABLED);
}

TEST_F(Statics, KindsAndImages) {
  // Labels size themselves to their text unless centred.
  HWND plain = make("STATIC", "ABC", kChild | SS_TEXT, 10, 10, 100, 16, 20);
  HWND centred = make("STATIC", "ABC", kChild | SS_TEXT | SS_CENTER, 10, 30, 100, 16, 21);
  RECT r;
  GetWindowRect(plain, &r);
  EXPECT_EQ(r.right - r.left, 24);
  GetWindowRect(centred, &r);
  EXPECT_EQ(r.right - r.left, 100);
  SetWindowText(plain, "ABCDE");
  GetWindowRect(plain, &r);
  EXPECT_EQ(r.right - r.left, 40);
  EXPECT_EQ(r.bottom - r.top, 16);

  // Kind 0 draws nothing; an image STATIC without an image is see-through
  // (index 8); with one it draws it.
  HWND none = make("STATIC", "XYZ", kChild | SS_CENTER, 200, 10, 40, 20, 22);
  HWND hole = make("STATIC", "", kChild | SS_IMAGE, 200, 40, 40, 20, 23);
  uint8_t bits[4] = {12, 12, 12, 12};
  GdImage img;
  img.width = img.height = img.pitch = 2;
  img.imagebits = bits;
  HWND pic = make("STATIC", "", kChild | SS_IMAGE, 200, 70, 40, 20, 24, &img);
  pump();
  EXPECT_EQ(px(at(none, 5, 5).x, at(none, 5, 5).y), 4) << "kind 0 leaves the parent's colour";
  EXPECT_EQ(px(at(hole, 5, 5).x, at(hole, 5, 5).y), 8);
  EXPECT_EQ(px(at(pic, 0, 0).x, at(pic, 0, 0).y), 12);
  EXPECT_EQ(SendMessage(pic, STM_GETIMAGE, 0, 0), reinterpret_cast<LRESULT>(&img));
  EXPECT_EQ(SendMessage(pic, STM_SETIMAGE, 0, 0), reinterpret_cast<LRESULT>(&img));
  pump();
  EXPECT_EQ(px(at(pic, 0, 0).x, at(pic, 0, 0).y), 8);
  // Image messages on a text STATIC do nothing.
  EXPECT_EQ(SendMessage(plain, STM_SETIMAGE, reinterpret_cast<WPARAM>(&img), 0), -1);
  EXPECT_EQ(SendMessage(plain, STM_GETIMAGE, 0, 0), 0);
  EXPECT_EQ(SendMessage(plain, WM_GETDLGCODE, 0, 0), 0x100);
}

TEST_F(Statics, SetTextNowLeavesTheOldTail) {
  HWND s = make("STATIC", "ABCD", kChild | SS_TEXT | SS_CENTER, 10, 10, 32, 16, 20);
  pump();
  auto cell_on = [&](int i) { return px(at(s, i * 8 + 3, 8).x, at(s, i * 8 + 3, 8).y) == 1; };
  EXPECT_TRUE(cell_on(0) && cell_on(3));
  SendMessage(s, STM_SETTEXTNOW, 0, reinterpret_cast<LPARAM>(" "));
  // " " is centred at x 12 and covers cells 1-2 partly; the last cell stays.
  EXPECT_TRUE(cell_on(0));
  EXPECT_TRUE(cell_on(3));
  RECT r;
  GetWindowRect(s, &r);
  EXPECT_EQ(r.right - r.left, 32) << "not resized";
  char buf[8];
  GetWindowText(s, buf, sizeof buf);
  EXPECT_STREQ(buf, " ");
}

TEST_F(Statics, SetTextNowOnATransparentLabelShowsOnlyTheNewText) {
  // A transparent clock-like label over the parent (colour 4): each new text
  // replaces the old one, whatever their lengths; the parent shows between.
  HWND s = make("STATIC", "12:00:00", kChild | SS_TRANSPARENT, 10, 10, 64, 16, 20);
  pump();
  auto cell = [&](int i) { return int(px(at(s, i * 8 + 3, 8).x, at(s, i * 8 + 3, 8).y)); };
  for (int i = 0; i < 8; ++i) EXPECT_EQ(cell(i), 5) << i;
  for (const char* text : {"1 : 0 1 ", "  :   0 ", "12:00:03"}) {
    SendMessage(s, STM_SETTEXTNOW, 0, reinterpret_cast<LPARAM>(text));
    pump();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(cell(i), text[i] == ' ' ? 4 : 5) << '"' << text << "\" cell " << i;
  }
  RECT r;
  GetWindowRect(s, &r);
  EXPECT_EQ(r.right - r.left, 64) << "not resized";
}

}  // namespace
}  // namespace kiv::menu::test
