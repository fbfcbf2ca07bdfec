// The value controls: digit entry and its restarts, the steps and their
// limits, field correction (the date's with the leap-year rule), packed
// values both ways with clamping, format changes keeping the value,
// editing with the numeric keyboard's messages, clicks on fields, focus and
// caret; IPADDRESS, DATECTRL, TIMECTRL and PLANCTRL by their own rules.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "controls_fixture.h"

namespace kiv::menu::test {
namespace {

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE | WS_BORDER;

class Values : public ControlsTest {
 protected:
  HWND control(const char* cls, DWORD style = 0, int w = 164, int id = 50) {
    HWND h = make(cls, "", kChild | style, 10, 10 + 40 * (id - 50), w, 24, id);
    pump();
    return h;
  }
  // The field texts joined by '|', the current field marked with '*'.
  static std::string fields(HWND h) {
    int n = 0, cur = -1;
    const valuectl_field_t* f = valuectl_fields(h, &n, &cur);
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += '|';
      if (i == cur) s += '*';
      s += f[i].text;
    }
    return s;
  }
  static uint32_t value(HWND h) { return uint32_t(SendMessage(h, VCM_GETVALUE, 0, 0)); }
  static void set(HWND h, uint32_t v) { SendMessage(h, VCM_SETVALUE, 0, LPARAM(v)); }
  static bool selected(HWND h) { return (MwGetWindowFlags(h) & VCST_FIELDSEL) != 0; }

  // A script of actions: a key (a number), or characters (a text).
  struct Step {
    int key;            // 0: type `chars`
    const char* chars;  // typed when key is 0
    const char* want;   // fields() afterwards
  };
  void run(HWND h, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i);
      if (steps[i].key)
        key(h, steps[i].key);
      else
        chars(h, steps[i].chars);
      EXPECT_EQ(fields(h), steps[i].want);
    }
  }
};

static uint32_t date(int y, int m, int d) { return uint32_t(y) << 16 | uint32_t(m) << 8 | uint32_t(d); }

TEST_F(Values, IpAddressDigitsStepsAndValue) {
  HWND ip = control("IPADDRESS");
  EXPECT_EQ(fields(ip), "*|||") << "empty after creation";
  SetFocus(ip);
  EXPECT_TRUE(selected(ip)) << "the focus selects the first field whole";
  run(ip, {
              {0, "2", "*2|||"},
              {0, "5", "*25|||"},
              {0, "6", "*6|||"},  // 256 passes 255: the entry restarts
              {VK_CLEAR, nullptr, "*|||"},
              {0, "255", "*255|||"},
              {VK_ADD, nullptr, "*255|||"},  // refused above 255
              {VK_SUBTRACT, nullptr, "*254|||"},
              {0, "1", "*1|||"},  // three digits: the entry restarts
              {VK_BACK, nullptr, "*|||"},
              {VK_RETURN, nullptr, "0|*||"},  // an empty field is corrected to 0
              {VK_SUBTRACT, nullptr, "0|*0||"},
              {VK_SUBTRACT, nullptr, "0|*0||"},
              {0, "7", "0|*7||"},  // a leading 0 is replaced
              {VK_RETURN, nullptr, "0|7|*|"},
              {VK_RETURN, nullptr, "0|7|0|*"},
              {VK_RETURN, nullptr, "*0|7|0|0"},  // after the last, the first again
          });
  EXPECT_TRUE(selected(ip));
  set(ip, 0xC0A8010A);
  EXPECT_EQ(fields(ip), "*192|168|1|10");
  EXPECT_EQ(value(ip), 0xC0A8010Au);
  // Disabled, it ignores keys and digits.
  EnableWindow(ip, FALSE);
  key(ip, VK_CLEAR);
  chars(ip, "9");
  key(ip, VK_EDIT);
  EXPECT_EQ(fields(ip), "*192|168|1|10");
  EXPECT_TRUE(notes().empty());
}

TEST_F(Values, DateEntryAndCorrection) {
  HWND dc = control("DATECTRL", 0x01 | 0x10, 164);
  set(dc, date(2011, 2, 1));
  EXPECT_EQ(fields(dc), "*2011|02|01");
  SetFocus(dc);
  key(dc, VK_RETURN);
  key(dc, VK_RETURN);
  run(dc, {
              {0, "3", "2011|02|*3"},
              {0, "0", "2011|02|*0"},  // 30 passes February 2011's 28 days
              {VK_RETURN, nullptr, "*2011|02|1"},  // day 0 becomes 1
              {0, "1999", "*1999|02|1"},
              {VK_RETURN, nullptr, "2000|*02|1"},  // below 2000
              {VK_RETURN, nullptr, "2000|02|*1"},
              {VK_RETURN, nullptr, "*2000|02|1"},
              {VK_SUBTRACT, nullptr, "*2000|02|1"},  // 109 stops at 2000
              {VK_ADD, nullptr, "*2001|02|1"},
              {0, "9999", "*9999|02|1"},
              {VK_ADD, nullptr, "*9999|02|1"},  // the year keeps its four digits
              {0, "12345", "*5|02|1"},          // the fifth digit restarts it
              {VK_CLEAR, nullptr, "*|02|1"},
              {VK_ADD, nullptr, "*2000|02|1"},  // an empty year steps to 2000
              {VK_RETURN, nullptr, "2000|*02|1"},
              {VK_CLEAR, nullptr, "2000|*|1"},
              {VK_SUBTRACT, nullptr, "2000|*1|1"},  // an empty month or day steps to 1
              {VK_SUBTRACT, nullptr, "2000|*1|1"},
              {0, "13", "2000|*3|1"},  // 13 passes 12
          });
  // Leaving a day of 31 in February of a leap year gives 29; 2100 is no leap year.
  set(dc, date(2012, 1, 31));
  SetFocus(parent_);
  SetFocus(dc);
  key(dc, VK_RETURN);
  run(dc, {{0, "02", "2012|*2|31"}, {VK_RETURN, nullptr, "2012|2|*29"}});  // a leading 0 is replaced
  set(dc, date(2100, 1, 31));
  key(dc, VK_RETURN);
  key(dc, VK_RETURN);
  run(dc, {{0, "2", "2100|*2|31"}, {VK_RETURN, nullptr, "2100|2|*28"}});
  // The focus leaving corrects the field too.
  set(dc, date(2000, 2, 1));
  run(dc, {{VK_CLEAR, nullptr, "2000|02|*"}});
  SetFocus(parent_);
  EXPECT_EQ(fields(dc), "2000|02|*1");
  EXPECT_EQ(value(dc), date(2000, 2, 1));
}

TEST_F(Values, DateValuesAreClampedAndFormatsKeepThem) {
  HWND dc = control("DATECTRL", 0x01 | 0x10, 164);
  struct Case {
    uint32_t in;
    const char* shown;
    uint32_t out;
  };
  const Case cases[] = {
      {date(2024, 2, 29), "*2024|02|29", date(2024, 2, 29)},
      {date(2023, 2, 29), "*2023|02|28", date(2023, 2, 28)},
      {date(2000, 4, 31), "*2000|04|30", date(2000, 4, 30)},
      {date(65535, 13, 0), "*9999|12|01", date(9999, 12, 1)},  // five digits would overrun the field
      {date(1999, 0, 40), "*2000|01|31", date(2000, 1, 31)},
  };
  for (const Case& c : cases) {
    set(dc, c.in);
    EXPECT_EQ(fields(dc), c.shown);
    EXPECT_EQ(value(dc), c.out);
  }
  // From year-first to day-first: the date stays, the year moves last.
  set(dc, date(2013, 7, 5));
  SendMessage(dc, VCM_SETFORMAT, 0, 0x04 | 0x40);
  EXPECT_EQ(fields(dc), "*05|07|2013");
  EXPECT_EQ(value(dc), date(2013, 7, 5));
  EXPECT_EQ(GetWindowLong(dc, GWL_STYLE) & 0x77, 0x44);
  SendMessage(dc, VCM_SETFORMAT, 0, 0x02 | 0x20);
  EXPECT_EQ(fields(dc), "*07|05|2013");
  // A format change corrects first: an emptied day comes back as 1.
  SetFocus(dc);
  key(dc, VK_RETURN);
  key(dc, VK_CLEAR);
  SendMessage(dc, VCM_SETFORMAT, 0, 0x01 | 0x10);
  EXPECT_EQ(value(dc), date(2013, 7, 1));
  // The orders by style.
  for (auto [style, want] : {std::pair{0x01, "2013|07|01"}, std::pair{0x02, "07|01|2013"}, std::pair{0x04, "01|07|2013"}}) {
    SendMessage(dc, VCM_SETFORMAT, 0, style);
    std::string f = fields(dc);
    f.erase(std::remove(f.begin(), f.end(), '*'), f.end());
    EXPECT_EQ(f, want);
  }
}

TEST_F(Values, DateFieldsAreSpacedEvenlyInEveryOrder) {
  // The date as one run "YYYY - MM - DD": the same gap on both sides of
  // each separator (one cell of the box font, 8 wide) and the same margin
  // at both ends, whichever field holds the year.
  struct Case {
    DWORD style;
    int digits[3];
  } cases[] = {{0, {4, 2, 2}}, {DCS_MDY, {2, 2, 4}}, {DCS_DMY | DCS_DOT, {2, 2, 4}}};
  int id = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    HWND h = control("DATECTRL", c.style, 164, id++);
    set(h, date(2026, 12, 16));
    int n = 0;
    const valuectl_field_t* f = valuectl_fields(h, &n);
    ASSERT_EQ(n, 3);
    constexpr int cw = 8, width = 160;  // the client of a 164-wide control
    std::vector<int> gaps;
    gaps.push_back(f[0].text_x);  // the left margin
    for (int i = 1; i < 3; ++i) {
      const int sep_left = f[i].sep_x - cw / 2, text_end = f[i - 1].text_x + c.digits[i - 1] * cw;
      gaps.push_back(sep_left - text_end);
      gaps.push_back(f[i].text_x - (sep_left + cw));
    }
    gaps.push_back(width - (f[2].text_x + c.digits[2] * cw));  // the right margin
    for (size_t g = 1; g + 1 < gaps.size(); ++g) EXPECT_EQ(gaps[g], gaps[1]) << "gap " << g;
    EXPECT_GT(gaps[1], 0);
    EXPECT_LE(std::abs(gaps.front() - gaps.back()), 1) << "centred";
  }
}

TEST_F(Values, TwelveHourTime) {
  HWND tc = control("TIMECTRL", TCS_12HOUR, 164);
  struct Case {
    int hour;
    const char* shown;
  };
  const Case cases[] = {{0, "12|30|15|AM"}, {1, "01|30|15|AM"}, {11, "11|30|15|AM"},
                        {12, "12|30|15|PM"}, {13, "01|30|15|PM"}, {23, "11|30|15|PM"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hour);
    set(tc, uint32_t(c.hour) << 16 | 30 << 8 | 15);
    std::string f = fields(tc);
    f.erase(std::remove(f.begin(), f.end(), '*'), f.end());
    EXPECT_EQ(f, c.shown);
    EXPECT_EQ(value(tc), uint32_t(c.hour) << 16 | 30 << 8 | 15) << "read back";
  }
  set(tc, 0);
  SetFocus(tc);
  run(tc, {
              {0, "0", "*0|00|00|AM"},
              {VK_RETURN, nullptr, "12|*00|00|AM"},  // hour 0 of a 12-hour clock is 12
              {VK_RETURN, nullptr, "12|00|*00|AM"},
              {VK_RETURN, nullptr, "12|00|00|*AM"},
              {0, "5", "12|00|00|*PM"},  // any digit toggles
              {VK_ADD, nullptr, "12|00|00|*PM"},
              {VK_CLEAR, nullptr, "12|00|00|*PM"},
              {VK_BACK, nullptr, "12|00|00|*PM"},
              {VK_RETURN, nullptr, "*12|00|00|PM"},
              {VK_ADD, nullptr, "*12|00|00|PM"},  // 13 is refused
              {0, "13", "*3|00|00|PM"},
              {VK_CLEAR, nullptr, "*|00|00|PM"},
              {VK_SUBTRACT, nullptr, "*12|00|00|PM"},  // an empty 12-hour hour steps to 12
          });
  EXPECT_EQ(value(tc), 12u << 16) << "12 PM is noon";
  // 24-hour style: the value stays, the AM/PM field goes.
  SendMessage(tc, VCM_SETFORMAT, 0, 0x02);
  EXPECT_EQ(fields(tc), "*12|00|00");
  set(tc, 23u << 16 | 59 << 8 | 59);
  run(tc, {{VK_ADD, nullptr, "*23|59|59"}, {VK_RETURN, nullptr, "23|*59|59"}, {VK_ADD, nullptr, "23|*59|59"},
           {0, "6", "23|*6|59"}, {0, "0", "23|*0|59"}});  // 60 passes 59
}

TEST_F(Values, PlanHoursRunToTwentyFour) {
  HWND pc = control("PLANCTRL", 0, 100);
  EXPECT_EQ(fields(pc), "*|");
  set(pc, 0x00180000);
  EXPECT_EQ(fields(pc), "*24|00");
  SetFocus(pc);
  key(pc, VK_RETURN);
  run(pc, {
              {0, "5", "24|*00"},  // the minutes are locked at 24:00
              {VK_ADD, nullptr, "24|*00"},
              {VK_SUBTRACT, nullptr, "24|*00"},
          });
  set(pc, 23u << 16 | 30 << 8);
  key(pc, VK_RETURN);
  EXPECT_EQ(fields(pc), "*23|30");
  run(pc, {
              {0, "2", "*2|30"},
              {0, "4", "*24|00"},
              {VK_ADD, nullptr, "*24|00"},  // refused above 24
              {VK_SUBTRACT, nullptr, "*23|00"},
              {VK_ADD, nullptr, "*24|00"},
              {VK_CLEAR, nullptr, "*|00"},
              {0, "25", "*5|00"},
              {VK_RETURN, nullptr, "5|*00"},
              {VK_SUBTRACT, nullptr, "5|*00"},  // refused below 0
              {VK_CLEAR, nullptr, "5|*"},
              {VK_SUBTRACT, nullptr, "5|*0"},
          });
  EXPECT_EQ(value(pc), 5u << 16);
  run(pc, {{VK_CLEAR, nullptr, "5|*"}, {VK_RETURN, nullptr, "*5|00"}, {VK_BACK, nullptr, "*|00"}});
  SetFocus(parent_);
  EXPECT_EQ(fields(pc), "*00|00") << "an emptied field left becomes 00";
  // Values are clamped: 24 takes the minutes to 00, 25 becomes 24, 70 minutes 59.
  set(pc, 24u << 16 | 48 << 8);
  EXPECT_EQ(value(pc), 24u << 16);
  set(pc, 25u << 16 | 10 << 8);
  EXPECT_EQ(value(pc), 24u << 16);
  set(pc, 7u << 16 | 70 << 8 | 0xFF);
  EXPECT_EQ(value(pc), 7u << 16 | 59 << 8) << "the low byte is 0";
}

TEST_F(Values, EditingFocusCaretAndClicks) {
  HWND ip = control("IPADDRESS");
  set(ip, 0x0A000001);
  // A click starts editing in the field under it: the dialog is asked for the keyboard.
  POINT p = at(ip, 90, 10);  // third quarter: field 2
  click(p.x, p.y);
  EXPECT_EQ(notes(), (std::vector<Note>{{EN_WANTNUMKBD, 50}}));
  EXPECT_EQ(MwGetWindowFlags(ip) & (VCST_EDITING | VCST_FIELDSEL), VCST_EDITING | VCST_FIELDSEL);
  EXPECT_EQ(fields(ip), "10|0|*0|1");
  // Editing: a click in the current field places the caret and ends the
  // selection; one in another field selects it whole, correcting the one left.
  key(ip, VK_CLEAR);
  p = at(ip, 10, 10);
  click(p.x, p.y);
  EXPECT_EQ(fields(ip), "*10|0|0|1");
  EXPECT_TRUE(selected(ip));
  p = at(ip, 8 + 8 + 1, 10);  // between the two digits of "10"
  click(p.x, p.y);
  EXPECT_FALSE(selected(ip));
  int n = 0;
  EXPECT_EQ(valuectl_fields(ip, &n)[0].caret, 1);
  chars(ip, "5");
  EXPECT_EQ(fields(ip), "*150|0|0|1");
  EXPECT_EQ(notes().size(), 1u) << "asked once";
  // The keyboard closes.
  SendMessage(ip, EM_ENDEDIT, 0, 0);
  EXPECT_EQ(MwGetWindowFlags(ip) & (VCST_EDITING | VCST_FIELDSEL | VCST_CARET), 0u);
  // Key 22 starts editing again; focus shows the caret at the end of the field.
  clear_notes();
  SetFocus(ip);
  EXPECT_EQ(MwGetCaretWindow(), ip);
  POINT c;
  GetCaretPos(&c);
  EXPECT_EQ(c.x, 8 + 3 * 8);
  EXPECT_EQ(c.y, 1);
  key(ip, VK_EDIT);
  key(ip, VK_EDIT);
  EXPECT_EQ(notes(), (std::vector<Note>{{EN_WANTNUMKBD, 50}}));
  SendMessage(ip, EM_ENDEDIT, 0, 0);
  EXPECT_EQ(MwGetCaretWindow(), nullptr);
  // Hover by capture.
  p = at(ip, 5, 5);
  move(p.x, p.y);
  EXPECT_EQ(MwGetWindowFlags(ip) & VCST_HOVER, VCST_HOVER);
  move(p.x + 300, p.y);
  EXPECT_EQ(MwGetWindowFlags(ip) & VCST_HOVER, 0u);
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(SendMessage(ip, WM_GETDLGCODE, 0, 0), 0x89);
  // The other members take keys while disabled (only the looks change).
  HWND pc = control("PLANCTRL", WS_DISABLED, 100, 51);
  EXPECT_EQ(MwGetWindowFlags(pc) & VCST_DISABLED, VCST_DISABLED);
  chars(pc, "7");
  EXPECT_EQ(fields(pc), "*7|");
  // A click left of the colon takes the hour, any other the minute.
  HWND plan = control("PLANCTRL", 0, 100, 52);
  set(plan, 0x00080000);
  p = at(plan, 47, 10);
  click(p.x, p.y);
  EXPECT_EQ(fields(plan), "*08|00");
  SendMessage(plan, EM_ENDEDIT, 0, 0);
  p = at(plan, 48, 10);
  click(p.x, p.y);
  EXPECT_EQ(fields(plan), "08|*00");
}

}  // namespace
}  // namespace kiv::menu::test
