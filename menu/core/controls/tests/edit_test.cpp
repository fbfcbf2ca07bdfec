// EDIT: numeric typing and correction, ranges and values, limits, the
// all-selected state, keys, scrolling, editing with the keyboard requests,
// read-only clicks, texts, and a glyphless font.
#include <cstring>

#include "controls_fixture.h"

namespace kiv::menu::test {
namespace {

constexpr DWORD kField = WS_CHILD | WS_VISIBLE | WS_BORDER;

class Edits : public ControlsTest {
 protected:
  // A field of `chars` visible cells: client width = 8 * chars + 3 margins.
  HWND field(const char* text, DWORD style, int chars = 10, int id = 30) {
    return make("EDIT", text, kField | style, 10, 10, 8 * chars + 3 + 4, 22, id);
  }
  std::string text(HWND e) {
    char buf[80];
    GetWindowText(e, buf, sizeof buf);
    return buf;
  }
  int caret_x() {
    POINT p;
    return GetCaretPos(&p) ? p.x : -1;
  }
  // Focused, and the selection cleared with the right key (the caret is at
  // the end already).
  void focus_unselected(HWND e) {
    SetFocus(e);
    key(e, VK_RIGHT);
  }
};

TEST_F(Edits, NumericTyping) {
  struct Case {
    const char* name;
    const char* initial;
    int maximum;
    bool selected;  // focused with the text all selected; else the caret at the end, nothing selected
    const char* typed;
    const char* result;
  };
  const Case cases[] = {
      {"a digit replaces a selected 120", "120", 65535, true, "5", "5"},
      {"7 after 0", "0", 65535, false, "7", "7"},
      {"129 passes 100: the digit alone", "12", 100, false, "9", "9"},
      {"digits append", "12", 65535, false, "34", "1234"},
      {"into an empty field", "", 65535, false, "4", "4"},
      {"letters and signs are dropped", "12", 65535, false, "a-+ ", "12"},
      {"a selected text and then more digits", "999", 65535, true, "42", "42"},
      {"every digit past the maximum restarts", "", 255, false, "2567", "67"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HWND e = field(c.initial, ES_NUMBER | ES_CHANGENOTIFY);
    SendMessage(e, EM_SETRANGE, 0, c.maximum);
    if (c.selected)
      SetFocus(e);
    else
      focus_unselected(e);
    clear_notes();
    chars(e, c.typed);
    EXPECT_EQ(text(e), c.result);
    EXPECT_EQ(notes(), std::vector<Note>{}) << "numeric typing sends no EN_CHANGE";
    EXPECT_EQ(MwGetWindowFlags(e) & EST_ALLSEL, std::strcmp(c.typed, "") == 0 && c.selected ? EST_ALLSEL : 0u);
    SetFocus(nullptr);
    DestroyWindow(e);
  }
}

TEST_F(Edits, RangeValueAndCorrection) {
  HWND e = field("", ES_NUMBER);
  SendMessage(e, EM_SETRANGE, 255, 0);
  struct Case {
    const char* text;
    LRESULT value;       // EM_GETVALUE
    const char* leaves;  // the text after the focus leaves
  };
  const Case cases[] = {
      {"300", 255, "255"},
      {"-5", -5, "0"},  // only the maximum bounds the value read
      {"", 0, "0"},
      {"17", 17, "17"},
      {"99999999999999999999", 255, "255"},  // saturated, not wrapped
      {"-99999999999999999999", INT32_MIN, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SetWindowText(e, c.text);
    EXPECT_EQ(SendMessage(e, EM_GETVALUE, 0, 0), c.value);
    SetFocus(e);
    SetFocus(nullptr);
    EXPECT_EQ(text(e), c.leaves);
  }
  // An empty field with minimum 1 becomes 1 when the focus leaves it, and
  // when the editing ends.
  SendMessage(e, EM_SETRANGE, 1, 9);
  SetWindowText(e, "");
  EXPECT_EQ(SendMessage(e, EM_GETVALUE, 0, 0), 1);
  SetFocus(e);
  SetFocus(nullptr);
  EXPECT_EQ(text(e), "1");
  SetWindowText(e, "");
  SendMessage(e, EM_ENDEDIT, 0, 0);
  EXPECT_EQ(text(e), "1");
  // EM_SETVALUE keeps the range.
  SendMessage(e, EM_SETVALUE, 0, 50);
  EXPECT_EQ(text(e), "9");
  SendMessage(e, EM_SETVALUE, 0, -3);
  EXPECT_EQ(text(e), "1");
  // A text field has no value and keeps its text.
  HWND t = field("300", 0, 10, 31);
  SendMessage(t, EM_SETRANGE, 0, 5);
  EXPECT_EQ(SendMessage(t, EM_GETVALUE, 0, 0), 0);
  SendMessage(t, EM_SETVALUE, 0, 4);
  SetFocus(t);
  SetFocus(nullptr);
  EXPECT_EQ(text(t), "300");
}

TEST_F(Edits, PlusAndMinusStepWithinTheRange) {
  struct Case {
    const char* initial;
    int key;
    const char* result;
  };
  const Case cases[] = {
      {"9", VK_ADD, "10"},     {"10", VK_ADD, "10"}, {"0", VK_SUBTRACT, "0"},
      {"5", VK_SUBTRACT, "4"}, {"", VK_ADD, "0"},    {"", VK_SUBTRACT, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.initial << "\" key " << c.key);
    HWND e = field(c.initial, ES_NUMBER);
    SendMessage(e, EM_SETRANGE, 0, 10);
    SetFocus(e);
    key(e, c.key);
    EXPECT_EQ(text(e), c.result);
    SetFocus(nullptr);
    DestroyWindow(e);
  }
  // With ES_NOTIFY the keys go to the parent and the value stays.
  HWND n = field("5", ES_NUMBER | ES_NOTIFY, 10, 33);
  clear_notes();
  key(n, VK_ADD);
  key(n, VK_SUBTRACT);
  EXPECT_EQ(text(n), "5");
  EXPECT_EQ(notes(), (std::vector<Note>{{EN_STEPUP, 33}, {EN_STEPDOWN, 33}}));
}

TEST_F(Edits, TextFieldLimitSelectionAndBackspace) {
  HWND e = field("", ES_CHANGENOTIFY, 20);
  focus_unselected(e);
  clear_notes();
  chars(e, "abcdefghij");
  EXPECT_EQ(text(e), "abcdefgh") << "the limit is 8 at first";
  EXPECT_EQ(notes().size(), 8u);
  // Focus again: the text is all selected and the first character replaces it.
  SetFocus(nullptr);
  SetFocus(e);
  EXPECT_EQ(MwGetWindowFlags(e) & EST_ALLSEL, EST_ALLSEL);
  chars(e, "Z");
  EXPECT_EQ(text(e), "Z");
  // Backspace right after focusing empties the field.
  SetFocus(nullptr);
  SetFocus(e);
  clear_notes();
  key(e, VK_BACK);
  EXPECT_EQ(text(e), "");
  EXPECT_EQ(notes(), (std::vector<Note>{{EN_CHANGE, 30}}));
  // Backspace and the clear key without a selection.
  chars(e, "xyz");
  key(e, VK_LEFT);
  key(e, VK_BACK);
  EXPECT_EQ(text(e), "xz");
  key(e, VK_CLEAR);
  EXPECT_EQ(text(e), "");
  // EM_LIMITTEXT: at least the capacity gives capacity - 1; negative changes nothing.
  struct Limit {
    intptr_t n;
    size_t typed;  // characters that end up in a field given 70
  };
  for (Limit l : {Limit{16, 16}, Limit{64, 63}, Limit{1000, 63}, Limit{-1, 63}, Limit{0, 0}}) {
    SCOPED_TRACE(l.n);
    SendMessage(e, EM_LIMITTEXT, WPARAM(l.n), 0);
    key(e, VK_CLEAR);
    chars(e, std::string(70, 'q'));
    EXPECT_EQ(text(e).size(), l.typed);
  }
  // With limit 0 a selected text is not replaced either.
  SetFocus(nullptr);
  SetFocus(e);
  chars(e, "w");
  EXPECT_EQ(text(e), "");
}

TEST_F(Edits, LowerCaseAndPassword) {
  HWND e = field("", ES_LOWERCASE);
  focus_unselected(e);
  chars(e, "AbZ9");
  EXPECT_EQ(text(e), "abz9");
  HWND p = field("secret", ES_PASSWORD, 10, 31);
  int32_t pc = 0;
  SendMessage(p, EM_GETPASSWORDCHAR, 0, reinterpret_cast<LPARAM>(&pc));
  EXPECT_EQ(pc, '*');
  SendMessage(p, EM_SETPASSWORDCHAR, '#', 0);
  SendMessage(p, EM_GETPASSWORDCHAR, 0, reinterpret_cast<LPARAM>(&pc));
  EXPECT_EQ(pc, '#');
  SendMessage(e, EM_SETPASSWORDCHAR, '#', 0);  // not a password field: not stored
  SendMessage(e, EM_GETPASSWORDCHAR, 0, reinterpret_cast<LPARAM>(&pc));
  EXPECT_EQ(pc, '*');
  EXPECT_EQ(text(p), "secret");
}

TEST_F(Edits, TypingAtTheRightEdgeScrolls) {
  // Five cells: the caret stands at 1 + 8 * (caret - first).
  HWND e = field("", 0, 5);
  SendMessage(e, EM_LIMITTEXT, 20, 0);
  focus_unselected(e);
  chars(e, "abcde");
  EXPECT_EQ(caret_x(), 1 + 8 * 5);
  chars(e, "f");  // the caret stood at first + visible
  EXPECT_EQ(caret_x(), 1 + 8 * 5) << "the text moved one character left";
  EXPECT_EQ(text(e), "abcdef");
  // Left to the first shown character and past it scrolls back.
  for (int i = 0; i < 5; ++i) key(e, VK_LEFT);
  EXPECT_EQ(caret_x(), 1);
  key(e, VK_LEFT);
  EXPECT_EQ(caret_x(), 1);
  // Right to the end again.
  for (int i = 0; i < 6; ++i) key(e, VK_RIGHT);
  EXPECT_EQ(caret_x(), 1 + 8 * 5);
  key(e, VK_RIGHT);  // at the end: nothing
  EXPECT_EQ(caret_x(), 1 + 8 * 5);
}

TEST_F(Edits, EditingAsksForAKeyboardAndEnds) {
  struct Case {
    DWORD style;
    unsigned request;
  };
  for (Case c : {Case{ES_NUMBER, EN_WANTNUMKBD}, Case{0, EN_WANTCHARKBD}}) {
    SCOPED_TRACE(c.request);
    HWND e = field("1234", c.style);
    pump();
    clear_notes();
    const POINT p = at(e, 20, 5);
    click(p.x, p.y);
    EXPECT_EQ(notes(), (std::vector<Note>{{c.request, 30}}));
    EXPECT_EQ(MwGetWindowFlags(e) & (EST_EDITING | EST_ALLSEL | EST_CARET), EST_EDITING | EST_ALLSEL | EST_CARET);
    EXPECT_EQ(MwGetCaretWindow(), e);
    // A click while editing moves the caret to the cell clicked and clears the selection.
    const POINT q = at(e, 1 + 8 * 2 + 3, 5);
    clear_notes();
    click(q.x, q.y);
    EXPECT_EQ(notes(), std::vector<Note>{});
    EXPECT_EQ(MwGetWindowFlags(e) & EST_ALLSEL, 0u);
    EXPECT_EQ(caret_x(), 1 + 8 * 2);
    // The edit key does not ask again while editing.
    key(e, VK_EDIT);
    EXPECT_EQ(notes(), std::vector<Note>{});
    SendMessage(e, EM_ENDEDIT, 0, 0);
    EXPECT_EQ(MwGetWindowFlags(e) & (EST_EDITING | EST_CARET), 0u);
    EXPECT_EQ(MwGetCaretWindow(), nullptr);
    key(e, VK_EDIT);
    EXPECT_EQ(notes(), (std::vector<Note>{{c.request, 30}}));
    SendMessage(e, EM_ENDEDIT, 0, 0);
    DestroyWindow(e);
  }
}

TEST_F(Edits, ReadOnlyClickAsksTheParent) {
  struct Case {
    DWORD style;
    LRESULT answer;
    std::vector<unsigned> codes;
    bool focused;
  };
  const Case cases[] = {
      {ES_READONLY | ES_NOTIFY, 0, {EN_ENTER, EN_SETFOCUS}, true},
      {ES_READONLY | ES_NOTIFY, 1, {EN_ENTER}, false},
      {ES_READONLY, 0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "style 0x" << std::hex << c.style << " answer " << c.answer);
    SetFocus(nullptr);
    HWND e = field("RO", c.style);
    pump();
    command_answer = c.answer;
    const POINT p = at(e, 5, 5);
    move(p.x, p.y);
    clear_notes();
    press(p.x, p.y);
    release(p.x, p.y);
    std::vector<Note> want;
    for (unsigned code : c.codes) want.push_back(Note{code, 30});
    EXPECT_EQ(notes(), want);
    EXPECT_EQ(GetFocus() == e, c.focused);
    EXPECT_EQ(MwGetWindowFlags(e) & (EST_ALLSEL | EST_EDITING | EST_CARET), 0u) << "a read-only field never edits";
    // Typing and editing keys do nothing; the clear key still works.
    chars(e, "x");
    key(e, VK_BACK);
    key(e, VK_EDIT);
    EXPECT_EQ(text(e), "RO");
    key(e, VK_CLEAR);
    EXPECT_EQ(text(e), "");
    command_answer = 0;
    DestroyWindow(e);
  }
}

TEST_F(Edits, HoverFrameAndNotifications) {
  HWND e = field("", ES_NOTIFY);
  pump();
  clear_notes();
  const POINT p = at(e, 5, 5);
  move(p.x, p.y);
  EXPECT_EQ(MwGetWindowFlags(e), EST_HOVER);
  move(600, 560);
  EXPECT_EQ(MwGetWindowFlags(e), 0u);
  SetFocus(e);
  key(e, VK_RETURN);
  SetFocus(nullptr);
  EXPECT_EQ(notes(),
            (std::vector<Note>{{EN_HOVER, 30}, {EN_LEAVE, 30}, {EN_SETFOCUS, 30}, {EN_ENTER, 30}, {EN_KILLFOCUS, 30}}));
  // Without ES_NOTIFY none of them.
  HWND q = field("", 0, 10, 31);
  pump();
  clear_notes();
  move(at(q, 5, 5).x, at(q, 5, 5).y);
  move(600, 560);
  SetFocus(q);
  key(q, VK_RETURN);
  SetFocus(nullptr);
  EXPECT_EQ(notes(), std::vector<Note>{});
  // Disabled: the hover ends and the capture goes.
  move(at(q, 5, 5).x, at(q, 5, 5).y);
  EXPECT_EQ(GetCapture(), q);
  EnableWindow(q, FALSE);
  EXPECT_EQ(MwGetWindowFlags(q), EST_DISABLED);
  EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(Edits, TextMessages) {
  HWND e = field("hello", 0);
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(SendMessage(e, WM_GETTEXT, 0, reinterpret_cast<LPARAM>(buf)), 0);
  EXPECT_EQ(buf[0], '#') << "a buffer of size 0 gets nothing";
  EXPECT_EQ(SendMessage(e, WM_GETTEXT, 3, reinterpret_cast<LPARAM>(buf)), 2);
  EXPECT_STREQ(buf, "he");
  EXPECT_EQ(buf[3], '#');
  EXPECT_EQ(SendMessage(e, WM_GETTEXTLENGTH, 0, 0), 5);
  // WM_SETTEXT keeps at most the capacity.
  const std::string long_text(100, 'k');
  SetWindowText(e, long_text.c_str());
  EXPECT_EQ(SendMessage(e, WM_GETTEXTLENGTH, 0, 0), EDIT_CAPACITY);
  // So does creation.
  HWND c = field(long_text.c_str(), 0, 10, 31);
  EXPECT_EQ(SendMessage(c, WM_GETTEXTLENGTH, 0, 0), EDIT_CAPACITY);
  // Read-only by message.
  SendMessage(c, EM_SETREADONLY, 1, 0);
  EXPECT_TRUE(GetWindowLong(c, GWL_STYLE) & ES_READONLY);
  SendMessage(c, EM_SETREADONLY, 0, 0);
  EXPECT_FALSE(GetWindowLong(c, GWL_STYLE) & ES_READONLY);
}

TEST_F(Edits, GlyphlessFontStillGivesACell) {
  // The System font measures 0: the cell is 1 pixel wide, nothing divides by 0.
  SetWindowFont(parent_, GetStockObject(SYSTEM_FONT), FALSE);
  HWND e = field("12", ES_NUMBER, 10);
  SetFocus(e);
  chars(e, "345");
  EXPECT_EQ(text(e), "345");
  const POINT p = at(e, 30, 5);
  click(p.x, p.y);  // starts editing
  click(p.x, p.y);  // moves the caret: (x - margin) / cell
  EXPECT_EQ(caret_x(), 1 + 3);
  SetFocus(nullptr);
}

}  // namespace
}  // namespace kiv::menu::test
