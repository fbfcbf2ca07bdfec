// The network, e-mail, MAC, local display and channel-name screens on the
// window system's test devices with a socket pair as the link: the gets on
// opening, the layout, the DHCP box, SAVE's checks and records, the replies
// and their boxes, the DDNS fields, the PPPoE dial box, the mail checks and
// the test mail, the local display record and the channel names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "base/unique_fd.h"
#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/core/link/screen_kind.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/core/live/tests/link_requests.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/kit_internal.h"
#include "menu/screens/kit/tests/screen_fixture.h"
#include "menu/screens/netset/localdisp.h"
#include "menu/screens/netset/netset.h"
#include "protocol/bytes.h"
#include "winsys/tests/test_devices.h"

using namespace kiv;
using namespace kiv::menu;
using namespace kiv::winsys;

namespace {

// Every request is matched by tag, op and param together. As the tests read them, op 1 gets, op 2
// sets, op 4 starts something (a registration, a dial, a test mail) and op 8 hangs up. The param
// separates requests sharing a tag: for the network section 0 is the get, 1 the set a dial sends
// first and 2 the set of SAVE. A reply has to carry the param of the request it answers.
constexpr uint32_t kNet = 0x10003, kDdns2 = 0x10036, kPppoe = 0x10024, kMail = 0x10031, kSmtpTest = 0x4001D;
constexpr uint32_t kLocal = 0x10008, kNames = 0x1001B;

// A saved static section with no DDNS service and no PPPoE. Bytes left at zero matter too: 27 is
// the DDNS type, 28 automatic PPPoE and 29 DHCP. The texts fill the rest from byte 48: PPPoE
// account and password (32 each), then the DDNS domain (64), account (32) and password (32),
// ending exactly at 240.
std::vector<uint8_t> net_record() {
  std::vector<uint8_t> b(240, 0);
  // Addresses are stored as little-endian numbers, so the bytes here are 0A 01 A8 C0, while the
  // address control reports 0xC0A8010A.
  proto::put_le32(&b[0], 0xC0A8010A);   // 192.168.1.10
  proto::put_le32(&b[4], 0xFFFFFF00);
  proto::put_le32(&b[8], 0xC0A80101);
  proto::put_le32(&b[16], 0x08080808);
  proto::put_le16(&b[20], 8000);
  proto::put_le16(&b[22], 80);
  proto::put_le16(&b[36], 9000);
  // Bytes with letters and with a leading zero, so the MAC window's two-digit upper-case form is
  // really tested: 0x0d has to show as "0D".
  const uint8_t mac[6] = {0x00, 0x1a, 0xbc, 0x0d, 0xef, 0x9f};
  std::memcpy(&b[38], mac, 6);
  b[24] = 0x5A;  // a byte no control shows
  return b;
}

// A zero-padded field: "abc" with 32 gives three letters and 29 zeros. A text of n bytes or more
// fills the field and leaves no closing zero.
std::vector<uint8_t> text_field(const std::string& t, size_t n) {
  std::vector<uint8_t> b(n, 0);
  std::memcpy(b.data(), t.data(), std::min(n, t.size()));
  return b;
}

// The fixture drives the real windows by clicks and messages and plays the recorder on the other
// end of the link. sent() hands over the requests since its previous call, so a bare sent() in a
// test discards what came before, and a request can be checked only once.
class NetsetTest : public ScreenTest {
 protected:
  void SetUp() override {
    start();
    // The screens build their controls by class name, so the control, message box and screen
    // classes are all registered before a test opens a window.
    MwRegisterButtonControl();
    MwRegisterStaticControl();
    MwRegisterComboboxControl();
    MwRegisterListboxControl();
    MwRegisterEditControl();
    MwRegisterIpaddressControl();
    msgbox_register();
    make_menu_font();
    netset_register();
    localdisp_register();
    // A fatal failure inside a helper leaves only that helper; the macro makes SetUp stop as well
    // instead of going on without a link.
    ASSERT_NO_FATAL_FAILURE(open_link());
    pump();
  }
  void TearDown() override {
    // The list is read in full before the first window is destroyed. Windows lying over another
    // come before their owner, so no handle further on has gone stale through its owner's end.
    for (HWND w : {chnamewnd_window(), localdisp_window(), smtpwnd_window(), macwnd_window(), netset_window()})
      if (w) DestroyWindow(w);
    finish();
  }
  // Takes the requests out of the queue and drops their bodies; a test that also needs a body
  // calls sent() instead.
  std::vector<std::tuple<uint32_t, uint16_t, uint32_t>> heads() {
    std::vector<std::tuple<uint32_t, uint16_t, uint32_t>> out;
    for (const LinkRequest& r : sent()) out.emplace_back(r.tag, r.op, r.param);
    return out;
  }
  // Plays the recorder's answer, with the body's size written into the head. The result is the
  // window's own: 0 when it consumed the reply, -1 when the dispatch is to see it too. Mail
  // replies also go to NETSET, never straight to SMTPWND.
  LRESULT reply(HWND to, uint32_t tag, uint32_t param, uint32_t code, const std::vector<uint8_t>& body) {
    return hand_reply(to, reply_head(tag, param, 0, 0x8001, code, uint32_t(body.size())), body);
  }
  // Qualified because this two-argument version hides the base class's text().
  std::string text(HWND w, int id) { return ScreenTest::text(GetDlgItem(w, id)); }
  void set(HWND w, int id, const char* t) { SetWindowText(GetDlgItem(w, id), t); }
  uint32_t addr(HWND w, int id) { return uint32_t(SendMessage(GetDlgItem(w, id), VCM_GETVALUE, 0, 0)); }
  bool checked(HWND w, int id) { return SendMessage(GetDlgItem(w, id), BM_GETCHECK, 0, 0) == 1; }
  // Picks a DDNS service by the type kept as item data, not by its place in the list, so the order
  // of the entries does not matter. A type the list lacks leaves the selection as it was, though
  // the notification still goes out.
  void choose(HWND w, int type) {
    HWND list = GetDlgItem(w, 320);
    const int n = int(SendMessage(list, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i)
      if (SendMessage(list, CB_GETITEMDATA, WPARAM(i), 0) == type) SendMessage(list, CB_SETCURSEL, WPARAM(i), 0);
    // CB_SETCURSEL raises no notification by itself, so the one a user's choice would cause is
    // sent by hand; without it the DDNS fields would not follow.
    SendMessage(w, WM_COMMAND, MAKEWPARAM(320, CBN_SELCHANGE), LPARAM(list));
    pump();
  }
  // The text of the newest open message box ("" when none).
  std::string box_text() {
    // The text is read from the kit's JSON dump of the open boxes, found by the window handle; "?"
    // means the box exists but the dump does not list it.
    HWND b = kit_find_box(1);
    if (!b) return "";
    const std::string boxes = kit_boxes_json();
    const std::string key = "\"hwnd\":" + std::to_string(reinterpret_cast<uintptr_t>(b));
    const size_t at = boxes.find(key);
    if (at == std::string::npos) return "?";
    // The search starts at this box's handle, so the text of a box listed earlier is not taken.
    // The key with its opening quote is 8 characters long, and the text runs to the next quote, so
    // a compared message must hold no quote itself.
    const size_t t = boxes.find("\"text\":\"", at);
    return boxes.substr(t + 8, boxes.find('"', t + 8) - t - 8);
  }
  void close_boxes() {
    // Asks again after each destroy until none is left. The tip box of the mail test is looked up
    // with 2 and is not what this loop asks for.
    for (HWND b = kit_find_box(1); b; b = kit_find_box(1)) DestroyWindow(b);
    pump();
  }
  // Message i as the box dump writes it.
  std::string msg(int i) {
    // MwJsonText adds the surrounding quotes, which are cut off here; escapes stay, so both sides
    // of a comparison are written the same way.
    const std::string j = MwJsonText(message_text(i));
    return j.substr(1, j.size() - 2);
  }
  // Opens NETSET, throws away its two opening gets and answers only the network one. The maker's
  // account record stays unanswered; a test that needs it replies itself. EXPECT is used since
  // ASSERT needs a function returning void.
  HWND open_loaded(std::vector<uint8_t> rec = net_record()) {
    HWND w = netset_create(owner_);
    EXPECT_TRUE(w);
    pump();
    sent();
    reply(w, kNet, 0, 0, rec);
    return w;
  }
};

TEST_F(NetsetTest, OpeningGetsBothRecordsAndLaysOutTheWindow) {
  HWND w = netset_create(owner_);
  ASSERT_TRUE(w);
  pump();
  // The order counts: the network section is asked for first, then the maker's account.
  EXPECT_EQ(heads(), (std::vector<std::tuple<uint32_t, uint16_t, uint32_t>>{{kNet, 1, 0}, {kDdns2, 1, 0}}));
  EXPECT_FALSE(IsWindowEnabled(owner_)) << "the hub waits";
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 337) << "the focus starts on SAVE";
  RECT wr, table = control_place(306), r;
  GetWindowRect(w, &wr);
  win_rect_t place;
  ASSERT_TRUE(lang_window_place(cur_lang_desc, 30, &place));
  // The window is made 27 higher than its language table says to hold the added top row, and the
  // controls below that row sit 26 under their table places.
  EXPECT_EQ(wr.bottom - wr.top, place.height + 27);
  GetWindowRect(GetDlgItem(w, 306), &r);
  POINT p{r.left, r.top};
  ScreenToClient(w, &p);
  EXPECT_EQ((std::pair{p.x, p.y}), (std::pair{table.left, table.top + 26}));
  // The new top row and the evenly spread bottom row.
  const RECT first = control_place(305);
  RECT dhcp, upnp;
  GetWindowRect(GetDlgItem(w, 339), &dhcp);
  GetWindowRect(GetDlgItem(w, 341), &upnp);
  POINT d{dhcp.left, dhcp.top};
  ScreenToClient(w, &d);
  // The DHCP box takes the table place of control 305, with the UPnP box 200 to its right.
  EXPECT_EQ((std::pair{d.x, d.y}), (std::pair{first.left, first.top}));
  EXPECT_EQ(upnp.left - dhcp.left, 200);
  RECT client;
  GetClientRect(w, &client);
  int xs[3];
  for (int i = 0; i < 3; ++i) {
    RECT b;
    GetWindowRect(GetDlgItem(w, (int[]){340, 337, 338}[i]), &b);
    POINT bp{b.left, b.top};
    ScreenToClient(w, &bp);
    xs[i] = bp.x;
    EXPECT_EQ(b.right - b.left, 100);
  }
  // Three buttons of 100 leave four equal gaps. With a client width of 700 the gap would be (700 -
  // 300) / 4 = 100 and the buttons would start at 100, 300 and 500.
  const int gap = (client.right - 300) / 4;
  EXPECT_EQ((std::tuple{xs[0], xs[1], xs[2]}), (std::tuple{gap, 2 * gap + 100, 3 * gap + 200}));
  EXPECT_EQ(text(w, 339), "AUTO ASSIGN IP(DHCP)");
  EXPECT_EQ(text(w, 340), "DDNS SUBMIT");
  EXPECT_EQ(SendMessage(GetDlgItem(w, 320), CB_GETCURSEL, 0, 0), -1) << "nothing chosen before the get";
  // EXIT gives the hub back.
  click(w, 338);
  // Closing does two things that belong together: the remembered window is forgotten, so NETSET
  // can be opened again, and the hub is unblocked.
  EXPECT_FALSE(netset_window());
  EXPECT_TRUE(IsWindowEnabled(owner_));
}

TEST_F(NetsetTest, KeptTextsInThreeVariants) {
  struct Row {
    int code;
    const char* dhcp;
  } rows[] = {{13, "DHCP IP"}, {2, "AUTO ASSIGN IP(DHCP)"}, {0, "\xD7\xD4\xB6\xAF\xBB\xF1\xC8\xA1IP\xB5\xD8\xD6\xB7"}};
  // One language code for each variant; 2 stands for all languages that have no text of their own
  // here. The language is switched before the window is created, because the label is set during
  // creation.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    cur_lang_desc = lang_descriptor(r.code, 1);
    EXPECT_STREQ(netset_variant_text(LANG_EXTRA_NETSET_DHCP), r.dhcp);
    HWND w = netset_create(owner_);
    ASSERT_TRUE(w);
    EXPECT_EQ(text(w, 339), r.dhcp);
    DestroyWindow(w);
    pump();
  }
}

// What the DHCP box does to the shown addresses depends on byte 29 of the network copy and not on
// the box alone, so the test runs the same clicks over a static and a DHCP record.
TEST_F(NetsetTest, FillShowsTheRecordAndDhcpFlipsByTheSavedByte) {
  HWND w = open_loaded();
  EXPECT_EQ(addr(w, 306), 0xC0A8010Au);
  EXPECT_EQ(addr(w, 314), 0x08080808u);
  EXPECT_EQ(text(w, 316), "8000");
  EXPECT_EQ(text(w, 322), "9000");
  EXPECT_EQ(SendMessage(GetDlgItem(w, 320), CB_GETCURSEL, 0, 0), 0) << "type 0: NOT USED";
  // Saved static: ticking shows 0.0.0.0 (disabled), unticking the values.
  click(w, 339);
  EXPECT_TRUE(checked(w, 339));
  for (int id : {306, 308, 311, 314}) {
    EXPECT_EQ(addr(w, id), 0u) << id;
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(w, id)));
  }
  click(w, 339);
  EXPECT_FALSE(checked(w, 339));
  // The values come back from the network copy; the zeros shown meanwhile never went into it.
  EXPECT_EQ(addr(w, 311), 0xC0A80101u);
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(w, 306)));
  DestroyWindow(w);
  pump();
  // Saved DHCP: the lease's values stay whatever the box shows.
  auto rec = net_record();
  // Byte 29 set means the addresses in the record are already the lease's, so neither state of the
  // box has a reason to blank them.
  rec[29] = 1;
  w = open_loaded(rec);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(w, 306)));
  click(w, 339);
  EXPECT_EQ(addr(w, 306), 0xC0A8010Au);
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(w, 306)));
  click(w, 339);
  EXPECT_EQ(addr(w, 306), 0xC0A8010Au);
}

// Each row fills the form and presses SAVE; `sent` tells whether the checks let it through. A
// named service needs domain and account, and automatic PPPoE needs an account. The first row
// shows that empty texts are fine while nothing uses them.
TEST_F(NetsetTest, SaveChecksAndRecords) {
  struct Row {
    const char* what;
    int type;
    const char *domain, *account;
    bool pppoe_auto;
    const char* pppoe_user;
    bool sent;
  } rows[] = {
      {"not used, empty", 0, "", "", false, "", true},
      {"DynDNS without a domain", 2, "", "me", false, "", false},
      {"DynDNS without an account", 2, "me.dyndns.org", "", false, "", false},
      {"DynDNS given", 2, "me.dyndns.org", "me", false, "", true},
      {"automatic PPPoE without an account", 0, "", "", true, "", false},
      {"automatic PPPoE", 0, "", "", true, "dsl", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    HWND w = open_loaded();
    // The service goes first: choosing one refills domain, account and password from the copy and
    // would wipe texts set before it.
    choose(w, r.type);
    set(w, 324, r.domain);
    set(w, 326, r.account);
    set(w, 328, "pw");
    SendMessage(GetDlgItem(w, 329), BM_SETCHECK, r.pppoe_auto, 0);
    set(w, 334, r.pppoe_user);
    SendMessage(GetDlgItem(w, 306), VCM_SETVALUE, 0, LPARAM(0x0A000005));
    click(w, 337);
    // Read once, ahead of the branch, because reading empties the queue.
    const auto s = sent();
    if (!r.sent) {
      EXPECT_TRUE(s.empty());
      EXPECT_EQ(box_text(), msg(92));
    } else {
      ASSERT_EQ(s.size(), 1u);
      // SAVE sends the whole section in one set with param 2, not only the changed fields.
      EXPECT_EQ((std::tuple{s[0].tag, s[0].op, s[0].param, s[0].body.size()}),
                (std::tuple{kNet, uint16_t(2), 2u, size_t(240)}));
      EXPECT_EQ(s[0].word(0), 0x0A000005u);
      EXPECT_EQ(s[0].body[27], r.type);
      EXPECT_EQ(s[0].body[28], r.pppoe_auto ? 1 : 0);
      EXPECT_EQ(s[0].body[24], 0x5A) << "bytes without a control go back as received";
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[0].body[112])), r.domain);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[0].body[48])), r.pppoe_user);
      // The port went from the record into an edit as text and back into a number, and has to
      // survive both steps unchanged.
      EXPECT_EQ(proto::get_le16(&s[0].body[36]), 9000);
    }
    close_boxes();
    DestroyWindow(w);
    pump();
  }
}

TEST_F(NetsetTest, OnlyWhatTheRecorderStoredBecomesTheCopy) {
  // Static 192.168.1.10; DHCP ticked (0.0.0.0 shown); DynDNS without a
  // domain: SAVE stops at 92 and the copy stays static, so unticking DHCP
  // shows the saved values again and the next SAVE sends them.
  HWND w = open_loaded();
  click(w, 339);
  EXPECT_EQ(addr(w, 306), 0u);
  choose(w, 2);
  // The collection already holds the ticked DHCP box when the missing domain stops it. If it were
  // written straight into the copy, the untick further down would show zeros.
  click(w, 337);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(box_text(), msg(92));
  close_boxes();
  click(w, 339);
  EXPECT_EQ(addr(w, 306), 0xC0A8010Au);
  EXPECT_EQ(addr(w, 311), 0xC0A80101u);
  // DIAL UP after it sends the saved section with the new account.
  set(w, 334, "dsl");
  click(w, 332);
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  // Param 1 marks the section sent ahead of a dial. It is the stored copy with the PPPoE texts
  // laid over it, so the DHCP box and service left unsaved on screen stay out.
  EXPECT_EQ((std::tuple{s[0].tag, s[0].param, s[1].tag}), (std::tuple{kNet, 1u, kPppoe}));
  EXPECT_EQ(s[0].word(0), 0xC0A8010Au);
  EXPECT_EQ(s[0].body[29], 0) << "the DHCP byte as saved";
  EXPECT_EQ(s[0].body[27], 0) << "the DDNS type as saved";
  close_boxes();
  // A SAVE the recorder refuses (port conflict) leaves the copy too.
  choose(w, 0);
  // The box was unticked above, so this click ticks it again and the refused SAVE really carries
  // DHCP.
  click(w, 339);
  click(w, 337);
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].body[29], 1);
  reply(w, kNet, 2, 0x10005, {});
  EXPECT_EQ(box_text(), msg(91));
  close_boxes();
  click(w, 339);
  EXPECT_EQ(addr(w, 306), 0xC0A8010Au) << "the saved static values back";
  // One it stores is the copy from then on: DHCP saved, the box keeps the values.
  click(w, 339);
  click(w, 337);
  sent();
  // The empty success reply turns the record sent by SAVE into the copy. As DHCP was saved, a new
  // get follows to fetch the lease's addresses.
  reply(w, kNet, 2, 0, {});
  close_boxes();
  EXPECT_EQ(heads(), (std::vector<std::tuple<uint32_t, uint16_t, uint32_t>>{{kNet, uint16_t(1), 0u}}));
  // The get is still unanswered here, so the 1 can come only from the record that was sent.
  EXPECT_NE(netset_json().find("\"dhcp\":1"), std::string::npos);
}

// Code 0 gives the success box 90, 0x1000A its own box 99, and the other refusals 91. The section
// is fetched again only when the set succeeded and DHCP was on; the last row has DHCP but a
// refusal, so nothing is asked.
TEST_F(NetsetTest, SaveRepliesAndTheRegetAfterDhcp) {
  struct Row {
    uint32_t code;
    int dhcp, box;
    bool reget;
  } rows[] = {{0, 0, 90, false}, {0, 1, 90, true}, {0x1000A, 0, 99, false}, {0x10005, 0, 91, false},
              {0x10002, 1, 91, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    HWND w = open_loaded();
    if (r.dhcp) click(w, 339);
    click(w, 337);
    sent();
    // The busy time left is 0 or more while the answer is awaited and negative once it came,
    // whether it was a success or a refusal.
    EXPECT_GE(dlg_busy_left(w), 0);
    reply(w, kNet, 2, r.code, {});
    EXPECT_LT(dlg_busy_left(w), 0);
    EXPECT_EQ(box_text(), msg(r.box));
    const auto h = heads();
    EXPECT_EQ(h.size(), r.reget ? 1u : 0u);
    if (r.reget) {
      EXPECT_EQ(h[0], (std::tuple{kNet, uint16_t(1), 0u}));
    }
    close_boxes();
    DestroyWindow(w);
    pump();
  }
  // A get refused or short.
  HWND w = netset_create(owner_);
  pump();
  // The code says success, but 100 bytes are not the 240 of a section. It counts as a failed get
  // and the record stays unloaded.
  reply(w, kNet, 0, 0, std::vector<uint8_t>(100, 0));
  EXPECT_EQ(box_text(), msg(89));
  EXPECT_NE(netset_json().find("\"net_loaded\":0"), std::string::npos);
  close_boxes();
  sent();
  click(w, 337);
  EXPECT_TRUE(sent().empty()) << "nothing is saved before the record came whole";
}

// A text the recorder cannot store comes back with its field's code; the
// box names that field (the save and the maker's registration alike).
TEST_F(NetsetTest, ARefusedTextNamesItsField) {
  struct Row {
    uint32_t tag, param, code;
    const char* text;
  } rows[] = {{kNet, 2, 0x10040, "DDNS DOMAIN NAME: NO LINE BREAK ALLOWED!"},
              {kNet, 2, 0x10041, "DDNS ACCOUNT: NO LINE BREAK ALLOWED!"},
              {kNet, 2, 0x10042, "DDNS PASSWORD: NO LINE BREAK ALLOWED!"},
              {kNet, 2, 0x10043, "PPPoE ACCOUNT: NO LINE BREAK ALLOWED!"},
              {kNet, 2, 0x10044, "PPPoE PASSWORD: NO LINE BREAK ALLOWED!"},
              {kDdns2, 2, 0x10042, "DDNS PASSWORD: NO LINE BREAK ALLOWED!"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    HWND w = open_loaded();
    // No request goes before this: the window recognises a reply by tag and param alone. Code
    // 0x10042 names the same field under both tags.
    reply(w, r.tag, r.param, r.code, {});
    EXPECT_EQ(box_text(), r.text);
    close_boxes();
    DestroyWindow(w);
    pump();
  }
}

TEST_F(NetsetTest, MakersServiceFollowsTheAccountAndRegisters) {
  HWND w = open_loaded();
  // An empty account record of 64 bytes: account and password, 32 each.
  reply(w, kDdns2, 0, 0, std::vector<uint8_t>(64, 0));
  choose(w, 4);
  // With the maker's service the domain follows from the account, so its edit is locked. The two
  // style bits checked next are on only while this service is chosen, as the end of the test
  // shows.
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(w, 324)));
  EXPECT_EQ(GetWindowLong(GetDlgItem(w, 326), GWL_STYLE) & 0x8010, 0x8010);
  EXPECT_EQ(text(w, 324), "");
  set(w, 326, "abc");
  // The domain is worked out anew on each EN_CHANGE, which the test sends as typing would: "abc"
  // is put in front of the fixed ending, and an empty account yields no domain at all instead of
  // the bare ending.
  SendMessage(w, WM_COMMAND, MAKEWPARAM(326, EN_CHANGE), LPARAM(GetDlgItem(w, 326)));
  EXPECT_EQ(text(w, 324), "abc.ddns.kivdvr.net");
  set(w, 326, "");
  SendMessage(w, WM_COMMAND, MAKEWPARAM(326, EN_CHANGE), LPARAM(GetDlgItem(w, 326)));
  EXPECT_EQ(text(w, 324), "") << "an empty account gives an empty domain";
  // SUBMIT and SAVE without the account: 92, nothing sent.
  click(w, 340);
  EXPECT_EQ(box_text(), msg(92));
  close_boxes();
  click(w, 337);
  EXPECT_EQ(box_text(), msg(92));
  close_boxes();
  EXPECT_TRUE(sent().empty());
  set(w, 326, "abc");
  set(w, 328, "pw4");
  click(w, 340);
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ((std::tuple{s[0].tag, s[0].op, s[0].param}), (std::tuple{kDdns2, uint16_t(4), 2u}));
  // The expected body is the account record's layout, both texts zero-padded to 32. SUBMIT and
  // SAVE send the same 64 bytes.
  auto want = text_field("abc", 32);
  const auto pw = text_field("pw4", 32);
  want.insert(want.end(), pw.begin(), pw.end());
  EXPECT_EQ(s[0].body, want);
  reply(w, kDdns2, 2, 0x1001B, {});
  EXPECT_EQ(box_text(), "DDNS REGISTER FAILURE!");
  close_boxes();
  // A failed registration leaves the typed account in place, so SUBMIT can be pressed again at
  // once.
  click(w, 340);
  sent();
  reply(w, kDdns2, 2, 0, {});
  EXPECT_EQ(box_text(), "DDNS REGISTER SUCCESS!");
  close_boxes();
  // SAVE sends the account first, then the section with type 4.
  click(w, 337);
  s = sent();
  ASSERT_EQ(s.size(), 2u);
  // SAVE stores the account with op 2 and param 1, where SUBMIT registers it with op 4 and param
  // 2. Its place before the section is part of what is checked.
  EXPECT_EQ((std::tuple{s[0].tag, s[0].op, s[0].param}), (std::tuple{kDdns2, uint16_t(2), 1u}));
  EXPECT_EQ(s[0].body, want);
  EXPECT_EQ((std::tuple{s[1].tag, s[1].param, s[1].body[27]}), (std::tuple{kNet, 2u, uint8_t(4)}));
  // Another service shows the section's own texts again.
  choose(w, 2);
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(w, 324)));
  EXPECT_EQ(GetWindowLong(GetDlgItem(w, 326), GWL_STYLE) & 0x8010, 0);
  // The section's own account is empty, so "abc" must be gone: the maker's account and the
  // section's account share one edit but are kept apart.
  EXPECT_EQ(text(w, 326), "");
  click(w, 340);
  EXPECT_TRUE(sent().empty()) << "SUBMIT does nothing for other services";
}

TEST_F(NetsetTest, StoredAccountShowsWithItsDomain) {
  HWND w = open_loaded();
  auto rec = text_field("carol", 32);
  const auto pw = text_field("pw4", 32);
  rec.insert(rec.end(), pw.begin(), pw.end());
  // Chosen before the record arrives, the opposite of the previous test: the late reply itself has
  // to refill the fields on show, the derived domain included.
  choose(w, 4);
  reply(w, kDdns2, 0, 0, rec);
  EXPECT_EQ(text(w, 324), "carol.ddns.kivdvr.net");
  EXPECT_EQ(text(w, 326), "carol");
  EXPECT_EQ(text(w, 328), "pw4");
}

TEST_F(NetsetTest, UnterminatedFieldsAreBoundedAndPasswordsMasked) {
  auto rec = net_record();
  // A type other than the maker's, so the edits show the section's own DDNS texts.
  rec[27] = 2;
  std::memset(&rec[112], 'd', 64);   // domain without a zero, then the account
  std::memset(&rec[176], 'u', 32);
  std::memset(&rec[208], 'p', 32);
  // The five text fields touch each other with no zero between them. Read without a bound, the
  // PPPoE account at 48 would run on through the password, the domain and everything after it.
  std::memset(&rec[48], 'a', 32);
  std::memset(&rec[80], 'q', 32);
  HWND w = open_loaded(rec);
  // Each text ends with its field, not with the next one's bytes.
  EXPECT_EQ(text(w, 324), std::string(64, 'd'));
  EXPECT_EQ(text(w, 326), std::string(32, 'u'));
  EXPECT_EQ(text(w, 334), std::string(32, 'a'));
  // On screen, in the dump and in the screen's own dump the passwords never show.
  const std::string tree = MwDumpWindowTree();
  EXPECT_EQ(tree.find("ppppp"), std::string::npos);
  EXPECT_EQ(tree.find("qqqqq"), std::string::npos);
  // The counterpart of the two checks above: account texts do appear in the dump, so the missing
  // passwords are masked and not merely left out with all edit texts.
  EXPECT_NE(tree.find("uuuuu"), std::string::npos);
  EXPECT_EQ(netset_json().find("qqq"), std::string::npos);
  EXPECT_TRUE(GetWindowLong(GetDlgItem(w, 328), GWL_STYLE) & ES_PASSWORD);
  EXPECT_TRUE(GetWindowLong(GetDlgItem(w, 336), GWL_STYLE) & ES_PASSWORD);
  // Collected back, each text is cut to its field with a zero.
  click(w, 337);
  const auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  // A field shown with 64 letters goes back with 63 and a zero in its last byte, so a collected
  // text always ends inside its field.
  EXPECT_EQ(s[0].body[112 + 63], 0);
  EXPECT_EQ(s[0].body[176 + 31], 0);
  EXPECT_EQ(s[0].body[80 + 31], 0);
}

TEST_F(NetsetTest, PppoeDialCountsFailsConnectsAndHangsUp) {
  HWND w = open_loaded();
  click(w, 332);
  EXPECT_EQ(box_text(), msg(92)) << "no account, nothing dialled";
  close_boxes();
  EXPECT_TRUE(sent().empty());
  set(w, 334, "dsl");
  set(w, 336, "secret");
  click(w, 332);
  // The changed account goes first, then the dial.
  auto s = sent();
  // The recorder dials with the account it has stored, so a changed one has to reach it before the
  // dial does.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ((std::tuple{s[0].tag, s[0].op, s[0].param}), (std::tuple{kNet, uint16_t(2), 1u}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[0].body[48])), "dsl");
  EXPECT_EQ((std::tuple{s[1].tag, s[1].op, s[1].param, s[1].body.size()}),
            (std::tuple{kPppoe, uint16_t(4), 0u, size_t(0)}));
  EXPECT_EQ(box_text(), "PPPoE DIALING, TIMES 1");
  // Once this section is accepted the account counts as stored; the second dial below therefore
  // sends no section.
  reply(w, kNet, 1, 0, {});
  // Code 0x2001A reports a try that failed while dialling goes on: the box stays and its count
  // rises by one, from 1 to 2 and then 3. Code 0x2001B ends the dialling and replaces the box.
  reply(w, kPppoe, 0, 0x2001A, {});
  EXPECT_EQ(box_text(), "PPPoE DIALING, TIMES 2");
  reply(w, kPppoe, 0, 0x2001A, {});
  EXPECT_EQ(box_text(), "PPPoE DIALING, TIMES 3");
  reply(w, kPppoe, 0, 0x2001B, {});
  EXPECT_EQ(box_text(), msg(96));
  EXPECT_NE(netset_json().find("\"dial_box\":0"), std::string::npos);
  close_boxes();
  // The same account again: only the dial; then connected.
  click(w, 332);
  EXPECT_EQ(heads(), (std::vector<std::tuple<uint32_t, uint16_t, uint32_t>>{{kPppoe, 4, 0}}));
  std::vector<uint8_t> a(4);
  proto::put_le32(a.data(), 0x0A400001);
  reply(w, kPppoe, 0, 0, a);
  EXPECT_EQ(box_text(), msg(97));
  EXPECT_EQ(addr(w, 331), 0x0A400001u);
  EXPECT_EQ(text(w, 332), msg(94));
  close_boxes();
  // BREAK: the hang-up, and the window shows it at once (no reply comes).
  click(w, 332);
  EXPECT_EQ(heads(), (std::vector<std::tuple<uint32_t, uint16_t, uint32_t>>{{kPppoe, 8, 1}}));
  EXPECT_EQ(addr(w, 331), 0u);
  EXPECT_EQ(text(w, 332), "DIAL UP");
  // CANCEL in the dial box hangs up too.
  click(w, 332);
  sent();
  HWND b = kit_find_box(1);
  ASSERT_TRUE(b);
  // The result is handed to NETSET directly instead of through a click in the box, so the test
  // destroys the box itself.
  SendMessage(w, WM_MSGBOX_RESULT, IDCANCEL, 95);
  DestroyWindow(b);
  pump();
  EXPECT_EQ(heads(), (std::vector<std::tuple<uint32_t, uint16_t, uint32_t>>{{kPppoe, 8, 1}}));
  EXPECT_EQ(text(w, 332), "DIAL UP");
}

TEST_F(NetsetTest, MacWindowShowsUpperCaseBytes) {
  HWND w = open_loaded();
  click(w, 309);
  HWND m = macwnd_window();
  ASSERT_TRUE(m);
  EXPECT_FALSE(IsWindowEnabled(w));
  std::vector<std::string> bytes;
  // The six byte edits have the odd ids 339 to 349 and the dashes the even ones between. Id 339 is
  // also NETSET's DHCP box; ids need to be unique only within one window.
  for (int id = 339; id <= 349; id += 2) {
    bytes.push_back(text(m, id));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(m, id)));
  }
  EXPECT_EQ(bytes, (std::vector<std::string>{"00", "1A", "BC", "0D", "EF", "9F"}));
  EXPECT_EQ(text(m, 340), "-");
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 350);
  click(m, 350);
  EXPECT_FALSE(macwnd_window());
  EXPECT_TRUE(IsWindowEnabled(w));
}

// Byte 0 is the box 351 that enables the mail and byte 1 the SSL box. From byte 4 on come five
// texts of 64 bytes each: server, sender, account, password and receiver, the last at 260.
std::vector<uint8_t> mail_record() {
  std::vector<uint8_t> b(580, 0);
  b[0] = 1, b[1] = 1, b[2] = 7, b[400] = 9;  // bytes 2 and 400 are not the window's
  const auto put = [&](size_t at, const std::string& t) { std::memcpy(&b[at], t.data(), t.size()); };
  put(4, "127.0.0.1"), put(68, "dvr@example.com"), put(132, "dvr"), put(196, "mailpw"), put(260, "ops@example.com");
  return b;
}

TEST_F(NetsetTest, MailChecksConfirmAndTest) {
  HWND w = open_loaded();
  click(w, 312);
  HWND m = smtpwnd_window();
  ASSERT_TRUE(m);
  EXPECT_EQ(heads(), (std::vector<std::tuple<uint32_t, uint16_t, uint32_t>>{{kMail, 1, 0}}));
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 365);
  RECT ssl, row = control_place(351);
  GetWindowRect(GetDlgItem(m, 2748), &ssl);
  POINT p{ssl.left, ssl.top};
  ScreenToClient(m, &p);
  EXPECT_EQ((std::tuple{p.x, p.y}), (std::tuple{200, row.top}));
  // CONFIRM before the get's answer sends nothing; the answer comes through NETSET.
  click(m, 365);
  // Until the record is there the controls hold nothing worth saving, and a CONFIRM would
  // overwrite the stored settings with blanks.
  EXPECT_TRUE(sent().empty());
  // The reply goes to NETSET, which stays the current dialog; 0 shows that it passed the reply to
  // SMTPWND and used it up.
  EXPECT_EQ(reply(w, kMail, 0, 0, mail_record()), 0);
  EXPECT_EQ(text(m, 354), "127.0.0.1");
  EXPECT_EQ(text(m, 362), "mailpw");
  EXPECT_TRUE(checked(m, 2748));
  // Differing passwords, then a missing receiver.
  set(m, 362, "other");
  click(m, 365);
  EXPECT_EQ(box_text(), msg(224));
  close_boxes();
  set(m, 362, "mailpw");
  set(m, 364, "");
  click(m, 352);
  // EMAIL TEST runs through the same checks as CONFIRM before it sends anything.
  EXPECT_EQ(box_text(), msg(92));
  close_boxes();
  EXPECT_TRUE(sent().empty());
  // Not enabled: a missing receiver passes.
  SendMessage(GetDlgItem(m, 351), BM_SETCHECK, 0, 0);
  click(m, 365);
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  // Param 2 marks CONFIRM's set and param 1 the one of EMAIL TEST; the success reply to the latter
  // starts the test and shows no box of its own.
  EXPECT_EQ((std::tuple{s[0].tag, s[0].op, s[0].param}), (std::tuple{kMail, uint16_t(2), 2u}));
  auto want = mail_record();
  // Unlike NETSET, which sends unknown bytes back as received, this window drops them: 2 and 400
  // become zero, as does the cleared receiver.
  want[0] = 0, want[2] = 0, want[400] = 0;
  std::memset(&want[260], 0, 64);
  EXPECT_EQ(s[0].body, want) << "the record is built from zero";
  reply(w, kMail, 2, 0, {});
  EXPECT_EQ(box_text(), msg(90));
  close_boxes();
  // EMAIL TEST: the shown settings, the tip, and the test only once the
  // recorder stored them (its mail thread reads the stored ones).
  set(m, 364, "ops@example.com");
  SendMessage(GetDlgItem(m, 351), BM_SETCHECK, 1, 0);
  click(m, 352);
  s = sent();
  // Only the settings are sent so far; a test request at this point would run with the old ones.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ((std::tuple{s[0].tag, s[0].op, s[0].param}), (std::tuple{kMail, uint16_t(2), 1u}));
  EXPECT_EQ(s[0].body[260], 'o') << "the receiver shown";
  EXPECT_TRUE(kit_find_box(2)) << "the tip box";
  reply(w, kMail, 1, 0, {});
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ((std::tuple{s[0].tag, s[0].op, s[0].param, s[0].channel}), (std::tuple{kSmtpTest, uint16_t(4), 0u, uint16_t(0)}));
  EXPECT_TRUE(kit_find_box(2)) << "the tip stays until the test's answer";
  reply(w, kSmtpTest, 0, 0, {});
  EXPECT_FALSE(kit_find_box(2));
  EXPECT_EQ(box_text(), msg(298));
  close_boxes();
  // A second answer to the same settings asks for no second test.
  reply(w, kMail, 1, 0, {});
  EXPECT_TRUE(sent().empty());
  // Settings refused (a setting the recorder cannot store, or any other
  // refusal): no test of the settings stored before; the tip closes with
  // the box a refused CONFIRM shows.
  for (const uint32_t code : {0x10045u, 0x10002u}) {
    click(m, 352);
    // Takes the set out of the queue, so the check after the refusal sees only what the reply
    // itself caused.
    EXPECT_EQ(sent().size(), 1u);
    reply(w, kMail, 1, code, {});
    EXPECT_TRUE(sent().empty()) << std::hex << code;
    EXPECT_FALSE(kit_find_box(2));
    EXPECT_EQ(box_text(), msg(91));
    close_boxes();
  }
  // Brings the window to the point where the test is running and leaves its answer to the caller.
  // The heads also prove that one press asks for exactly one set and one test.
  const auto test = [&] {
    click(m, 352);
    reply(w, kMail, 1, 0, {});
    EXPECT_EQ(heads(), (std::vector<std::tuple<uint32_t, uint16_t, uint32_t>>{{kMail, 2, 1}, {kSmtpTest, 4, 0}}));
  };
  test();
  // This refusal has no body and so no step to name; the general failure box 299 is shown.
  reply(w, kSmtpTest, 0, 0x40001, {});
  EXPECT_EQ(box_text(), msg(299));
  close_boxes();
  // A failure's body names the step that failed: its reason where a message says it.
  const std::pair<uint32_t, int> reasons[] = {{0, 299}, {1, 92}, {2, 93}, {3, 171}, {4, 299},
                                              {5, 196}, {6, 93},  {7, 299}, {99, 299}};
  // Steps without a message of their own, such as 4, 7 and the unknown 99, fall back to the
  // general 299.
  for (const auto& [step, message] : reasons) {
    test();
    reply(w, kSmtpTest, 0, 0x1001A, {uint8_t(step), 0, 0, 0});
    EXPECT_EQ(box_text(), msg(message)) << "step " << step;
    close_boxes();
  }
  // Closed: NETSET passes a mail reply on to the dispatch, drops a test's.
  click(m, 366);
  EXPECT_FALSE(smtpwnd_window());
  EXPECT_TRUE(IsWindowEnabled(w));
  // With SMTPWND closed a mail reply returns -1 and is left to the dispatch, a late test answer is
  // swallowed with 0, and a tag that is none of NETSET's also returns -1.
  EXPECT_EQ(reply(w, kMail, 0, 0, mail_record()), -1);
  EXPECT_EQ(reply(w, kSmtpTest, 0, 0, {}), 0);
  EXPECT_EQ(reply(w, 0x10004, 0, 0, {}), -1);
}

TEST_F(NetsetTest, RussianPlacesSslFurtherRight) {
  cur_lang_desc = lang_descriptor(5, 1);
  HWND w = open_loaded();
  click(w, 312);
  HWND m = smtpwnd_window();
  ASSERT_TRUE(m);
  RECT ssl;
  GetWindowRect(GetDlgItem(m, 2748), &ssl);
  POINT p{ssl.left, ssl.top};
  ScreenToClient(m, &p);
  // The SSL box starts at 240 here against 200 in the other mail test; the language has to be set
  // before the window is built.
  EXPECT_EQ(p.x, 240);
}

TEST_F(NetsetTest, LocalDisplayRecordIsBuiltFromZero) {
  const uint8_t kept[20] = {7, 7, 1, 2, 0x05, 0, 0, 0, 0x03, 0, 0, 0, 0x01, 0, 0, 0, 7, 1, 7, 7};
  // LOCALDISP fills itself from this global and asks the recorder nothing, so it is set before the
  // window opens. The sevens mark bytes that no control shows.
  std::memcpy(local_display, kept, sizeof kept);
  HWND w = localdisp_create(owner_);
  ASSERT_TRUE(w);
  pump();
  EXPECT_TRUE(sent().empty()) << "the window asks nothing";
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 482);
  EXPECT_TRUE(checked(w, 464));
  EXPECT_TRUE(checked(w, 459));
  EXPECT_EQ(text(w, 466), "2");
  std::vector<bool> full;
  for (int id = 469; id <= 476; ++id) full.push_back(checked(w, id));
  // Boxes 469 to 476 are bits 0 to 7 of the mask at byte 4: 0x05 has bits 0 and 2 set, which ticks
  // 469 and 471.
  EXPECT_EQ(full, (std::vector<bool>{true, false, true, false, false, false, false, false}));
  click(w, 482);
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ((std::tuple{s[0].tag, s[0].op, s[0].param, s[0].channel}), (std::tuple{kLocal, uint16_t(2), 1u, uint16_t(0)}));
  // Each seven has become zero, while the bytes with a control and the masks come back unchanged.
  const std::vector<uint8_t> want = {0, 0, 1, 2, 0x05, 0, 0, 0, 0x03, 0, 0, 0, 0x01, 0, 0, 0, 0, 1, 0, 0};
  EXPECT_EQ(s[0].body, want);
  // A refusal leaves the window open and usable; the test confirms a second time from it.
  reply(w, kLocal, 1, 0x10002, {});
  EXPECT_EQ(box_text(), msg(91));
  close_boxes();
  // Every full page off: a zero mask.
  for (int id = 469; id <= 476; ++id) SendMessage(GetDlgItem(w, id), BM_SETCHECK, 0, 0);
  click(w, 482);
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].word(1), 0u);
  reply(w, kLocal, 1, 0, {});
  EXPECT_EQ(box_text(), msg(90));
}

TEST_F(NetsetTest, ChannelNamesCutOnCharactersAndTheResultOverTheNameWindow) {
  // A full name has no closing zero, so reading it without the 16-byte bound would run into the
  // next channel's "GATE".
  std::memcpy(chn_names[0], "0123456789ABCDEF", 16);  // 16 bytes, no zero
  std::memcpy(chn_names[1], "GATE\0", 5);
  HWND w = localdisp_create(owner_);
  pump();
  click(w, 458);
  HWND c = chnamewnd_window();
  ASSERT_TRUE(c);
  EXPECT_FALSE(IsWindowEnabled(w));
  EXPECT_EQ(text(c, 485), "0123456789ABCDEF");
  EXPECT_EQ(text(c, 487), "GATE");
  EXPECT_EQ(text(c, 484), "CH 01");
  // A double-byte character that would straddle byte 16 is left out whole.
  cur_lang_desc = lang_descriptor(0, 1);
  set(c, 489, "ABCDEFGHIJKLMNO\xB1\xB1");
  // 15 letters and a two-byte character make 17 bytes. Its first half would be the 16th byte and
  // its second half falls outside, so the name is cut to 15 letters and a zero. The language set
  // above decides what counts as one character.
  click(c, 500);
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  // All eight names of 16 bytes go out together, the unchanged ones too.
  EXPECT_EQ((std::tuple{s[0].tag, s[0].op, s[0].param, s[0].body.size()}), (std::tuple{kNames, uint16_t(2), 0u, size_t(128)}));
  // The length is given because this name fills its field without a zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[0].body[0]), 16), "0123456789ABCDEF");
  EXPECT_EQ(s[0].body[16], 'G');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s[0].body[32]), 16), std::string("ABCDEFGHIJKLMNO") + '\0');
  // The result shows over the name window; the dispatch takes the reply too.
  EXPECT_EQ(reply(w, kNames, 0, 0, {}), -1);
  HWND b = kit_find_box(1);
  ASSERT_TRUE(b);
  EXPECT_EQ(box_text(), msg(90));
  // The owner must be the name window: it is the one in front, with LOCALDISP disabled beneath it.
  EXPECT_NE(kit_boxes_json().find("\"owner\":" + std::to_string(reinterpret_cast<uintptr_t>(c))), std::string::npos);
  close_boxes();
  // Key releases are swallowed; EXIT gives LOCALDISP back.
  click(c, 501);
  EXPECT_FALSE(chnamewnd_window());
  EXPECT_TRUE(IsWindowEnabled(w));
  // The same reply is still passed to the dispatch after the window has closed.
  EXPECT_EQ(reply(w, kNames, 0, 0, {}), -1);
  EXPECT_FALSE(kit_find_box(1)) << "no box without the name window";
}

}  // namespace
