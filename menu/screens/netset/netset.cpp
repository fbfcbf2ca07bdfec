// NETSET: the network section and the maker's DDNS account got when the
// window opens, the DHCP box flipped by the window, the DDNS fields by the
// chosen service, SAVE's checks and sets, the DDNS registration and the
// PPPoE dial box; MACWND: the MAC bytes; SMTPWND: the mail section, its
// checks, CONFIRM and the test mail.
#include "menu/screens/netset/netset.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/screens/common_screen.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/screen.h"
#include "menu/screens/netset/netset_internal.h"
#include "protocol/alarm_cmd.h"
#include "protocol/bytes.h"
#include "protocol/ddns_names.h"
#include "protocol/main_cmd.h"
#include "protocol/return_codes.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

// The network, MAC and mail windows edit local copies of records kept by the recorder. Opening
// NETSET requests the network section and the DDNS account; their replies fill static state and
// then the controls, and until a record has loaded, the actions that would send it do nothing.
// Replies come to NETSET's on_reply, which uses the command tag and the request's `param` to tell
// a load from a save, and forwards mail answers to SMTPWND. SAVE collects into a separate buffer
// that replaces the window's copy once the recorder reports it stored. MACWND shows bytes of that
// copy, and both child windows are destroyed with NETSET.
constexpr int kNetsetId = 30, kMacId = 31, kSmtpId = 32;
constexpr uint32_t kNetParam = proto::MAIN_CMD_NET_PARAM, kDdns2 = proto::MAIN_CMD_MOSK_DDNS2_REG;
constexpr uint32_t kPppoe = proto::MAIN_CMD_PPPOE, kMail = proto::MAIN_CMD_MAIL;
constexpr uint32_t kSmtpTest = proto::ALARM_CMD_SMTP_TEST;

// NETSET's controls.
constexpr int kIp = 306, kMask = 308, kMac = 309, kGateway = 311, kEmail = 312, kDns = 314;
constexpr int kServerPort = 316, kHttpPort = 318, kDdnsList = 320, kMobilePort = 322;
constexpr int kDomain = 324, kAccount = 326, kPassword = 328, kPppoeAuto = 329, kPppoeIp = 331, kDial = 332;
constexpr int kPppoeUser = 334, kPppoePassword = 336, kSave = 337, kExit = 338, kDhcp = 339, kSubmit = 340,
              kUpnp = 341;
// The table's controls sit this much lower, under the new top row; the
// window grows by one more pixel.
constexpr int kShift = 26, kGrow = 27;

// Offsets of the network section.
constexpr size_t oIp = 0, oMask = 4, oGateway = 8, oDns = 16, oServerPort = 20, oHttpPort = 22, oDdnsType = 27;
constexpr size_t oPppoeAuto = 28, oDhcp = 29, oUpnp = 30, oMobilePort = 36, oMacBytes = 38, oPppoeIp = 44;
constexpr size_t oPppoeUser = 48, oPppoePassword = 80, oDomain = 112, oDdnsUser = 176, oDdnsPassword = 208;
// Runs parallel to kAddrOffsets: entry i of one belongs to entry i of the other. make_net_controls
// also relies on each address's label having the id just below it.
constexpr int kAddrIds[4] = {kIp, kMask, kGateway, kDns};
constexpr size_t kAddrOffsets[4] = {oIp, oMask, oGateway, oDns};

// Messages.
constexpr int kMsgEmpty = 92, kMsgBreak = 94, kMsgDialing = 95, kMsgDialFailed = 96, kMsgDialDone = 97;
constexpr int kMsgNotUsed = 129, kMsgPasswordsDiffer = 224, kMsgTestStart = 297, kMsgTestDone = 298,
              kMsgTestFailed = 299;
constexpr int kMsgIllegal = 93, kMsgNetworkError = 171, kMsgPasswordError = 196;
// Identifies the dial box in WM_MSGBOX_RESULT, so that results of other boxes are not taken for a
// cancelled dial.
constexpr int32_t kDialBoxTag = 95;

// Fourteen rows, each closed by kGridEnd, matching the 14 that netset_create passes to
// screen_set_grid. kPppoeIp is left out because that control is created disabled.
constexpr uint16_t kNetGrid[] = {kDhcp, kUpnp, kGridEnd, kIp, kGridEnd, kMask, kMac, kGridEnd, kGateway, kEmail,
                                 kGridEnd, kDns, kGridEnd, kServerPort, kHttpPort, kGridEnd, kDdnsList,
                                 kMobilePort, kGridEnd, kDomain, kGridEnd, kAccount, kPassword, kGridEnd,
                                 kPppoeAuto, kGridEnd, kDial, kGridEnd, kPppoeUser, kGridEnd, kPppoePassword,
                                 kGridEnd, kSubmit, kSave, kExit, kGridEnd};

// SMTPWND's controls and the offsets of the mail section.
constexpr int kMailEnable = 351, kMailTest = 352, kServer = 354, kSender = 356, kSenderUser = 358;
constexpr int kSenderPassword = 360, kConfirmPassword = 362, kReceiver = 364, kConfirm = 365, kCancel = 366;
constexpr int kSsl = 2748;
constexpr size_t kMailText = 64;
// Five texts of kMailText bytes follow each other from byte 4: 4 + 64 = 68, and so on up to 260.
// Byte 0 is the enable box and byte 1 the SSL box.
constexpr size_t oServer = 4, oSender = 68, oSenderUser = 132, oSenderPassword = 196, oReceiver = 260;
constexpr uint16_t kSmtpGrid[] = {kMailEnable, kSsl, kMailTest, kGridEnd, kServer, kGridEnd, kSender, kGridEnd,
                                  kSenderUser, kGridEnd, kSenderPassword, kGridEnd, kConfirmPassword, kGridEnd,
                                  kReceiver, kGridEnd, kConfirm, kCancel, kGridEnd};

constexpr int kMacConfirm = 350;
constexpr uint16_t kMacGrid[] = {kMacConfirm, kGridEnd};

// State of the one NETSET window. netset_create resets it at each opening, so the counters
// describe the current or latest opening. It outlives the window, which lets netset_json read it
// after closing.
struct NetSet {
  HWND wnd = nullptr, hub = nullptr;
  focus_grid_t grid;
  uint8_t net[kNetParamSize] = {};  // the section as the recorder keeps it
  bool net_loaded = false;
  // The section SAVE sent, taken as the window's copy once the recorder
  // stored it: a refused SAVE leaves the copy as it was.
  uint8_t saving[kNetParamSize] = {};
  // The account is the user name in bytes 0 to 31 and the password from byte 32. It is separate
  // from the DDNS fields in `net`, which serve the other services.
  uint8_t account[kDdnsAccountSize] = {};
  bool account_loaded = false;
  // Null unless a dial box is open; on_reply counts a dialling notice only while this is set.
  HWND dial_box = nullptr;
  int dial_count = 0;
  // For the dump: requests sent, the last box shown by this window.
  int gets = 0, sets = 0, registers = 0, dials = 0, hangups = 0, last_msg = -1;
  int ddns_result = -1;  // the last registration: 1 done, 0 failed
  int refused_field = -1;  // the label of the last field the recorder could not store
};
NetSet& N() {
  static NetSet n;
  return n;
}

struct MacWnd {
  HWND wnd = nullptr, opener = nullptr;
  focus_grid_t grid;
};
MacWnd& M() {
  static MacWnd m;
  return m;
}

// State of the one SMTPWND. `mail` changes when a load succeeds or when the controls pass
// smtpwnd_exchange's checks, and `loaded` keeps both buttons from sending before the first load.
struct SmtpWnd {
  HWND wnd = nullptr, opener = nullptr, tip = nullptr;
  focus_grid_t grid;
  uint8_t mail[kMailSize] = {};
  bool loaded = false;
  // EMAIL TEST sent the shown settings and waits for the recorder to store
  // them before it asks for the test mail.
  bool test_waits = false;
  int sets = 0, tests = 0, last_msg = -1;
};
SmtpWnd& S() {
  static SmtpWnd s;
  return s;
}

HWND ctl(HWND w, int id) { return GetDlgItem(w, id); }

std::string field(const uint8_t* p, size_t n) { return netset_field(p, n); }

void set_text(HWND w, int id, const std::string& text) { SetWindowText(ctl(w, id), text.c_str()); }
void set_field_text(HWND w, int id, const uint8_t* p, size_t n) { set_text(w, id, field(p, n)); }

std::string get_text(HWND w, int id) {
  // One byte more than the edit's capacity leaves room for the closing zero.
  char b[EDIT_CAPACITY + 1] = {};
  GetWindowText(ctl(w, id), b, sizeof b);
  return b;
}

// An EDIT's text into a zeroed field of n bytes: at most n - 1 bytes, cut
// on a character boundary, so the field always ends in a zero.
void get_field(HWND w, int id, uint8_t* p, size_t n) {
  const std::string t = get_text(w, id);
  std::memset(p, 0, n);
  // For a 32-byte field the limit is 31 bytes, and fewer are kept if the 31st would split a
  // character. A negative result counts as 0 in the copy below, which leaves the field empty.
  const int keep = lang_cut(t.c_str(), int(n - 1), lang_code_of(cur_lang_desc));
  std::memcpy(p, t.data(), size_t(std::max(keep, 0)));
}

bool checked(HWND w, int id) { return SendMessage(ctl(w, id), BM_GETCHECK, 0, 0) == 1; }
void check(HWND w, int id, bool on) { SendMessage(ctl(w, id), BM_SETCHECK, on ? 1 : 0, 0); }

// The first part of the address sits in the top byte: section bytes 0A 01 A8 C0 are read
// little-endian as 0xC0A8010A, which is 192.168.1.10.
void set_addr(HWND w, int id, uint32_t a) { SendMessage(ctl(w, id), VCM_SETVALUE, 0, LPARAM(a)); }
uint32_t get_addr(HWND w, int id) { return uint32_t(SendMessage(ctl(w, id), VCM_GETVALUE, 0, 0)); }

// Notes the message under the window it is shown over, so NETSET and SMTPWND each keep their own
// last_msg for the dump.
HWND box(HWND owner, int index) {
  NetSet& n = N();
  if (owner == n.wnd) n.last_msg = index;
  if (owner == S().wnd) S().last_msg = index;
  return msgbox_message(owner, index);
}

// The registration's result box, with a text NETSET keeps itself.
void ddns_result_box(HWND owner, bool done) {
  N().ddns_result = done ? 1 : 0;
  msgbox_create(owner, 0, netset_variant_text(done ? LANG_EXTRA_NETSET_DDNS_DONE : LANG_EXTRA_NETSET_DDNS_FAILED),
                nullptr, 0);
}

// A text the recorder cannot store (a line break in it) is answered with a
// code that names its field: the box says which ("PPPoE PASSWORD: ...").
// false for any other code.
bool refused_text_box(HWND owner, uint32_t code) {
  static constexpr struct {
    uint32_t code;
    const char* group;
    int label;
  } kFields[] = {
      {proto::MAIN_ERROR_TEXT_DDNS_HOST, "DDNS", 323},      {proto::MAIN_ERROR_TEXT_DDNS_USER, "DDNS", 325},
      {proto::MAIN_ERROR_TEXT_DDNS_PASSWORD, "DDNS", 327},  {proto::MAIN_ERROR_TEXT_PPPOE_USER, "PPPoE", 333},
      {proto::MAIN_ERROR_TEXT_PPPOE_PASSWORD, "PPPoE", 335},
  };
  for (const auto& f : kFields) {
    // The codes in the table differ by field, so the first match settles it. The return value
    // tells on_reply whether a box is already up and its general result box must be left out.
    if (f.code != code) continue;
    const char* label = cur_lang_desc && cur_lang_desc->labels[f.label] ? cur_lang_desc->labels[f.label] : "";
    const std::string field = std::string(f.group) + " " + label;
    // The table's text names the field where it says "%s" (filled here,
    // never used as a format).
    std::string text = lang_extra(LANG_EXTRA_NETSET_TEXT_REFUSED);
    // Without a "%s" in the text the box shows it unchanged.
    if (const size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, field);
    N().refused_field = f.label;
    msgbox_create(owner, 0, text.c_str(), nullptr, 1);
    return true;
  }
  return false;
}

// The DDNS type of the list's selection; -1 when nothing is selected.
int chosen_type(HWND w) {
  // The list position is not the type: the type is stored as item data when the list is built, so
  // callers compare item data with the DDNS_ constants.
  const LRESULT i = SendMessage(ctl(w, kDdnsList), CB_GETCURSEL, 0, 0);
  if (i < 0) return -1;
  return int(SendMessage(ctl(w, kDdnsList), CB_GETITEMDATA, WPARAM(i), 0));
}

std::string mosk_domain(const std::string& user) {
  // An empty user gives an empty domain instead of a bare suffix with a leading dot.
  return user.empty() ? std::string() : user + "." + proto::kMoskDdnsDomain;
}

// Whether the four address controls show a DHCP box ticked over a static
// setting (0.0.0.0) or the values.
void show_addresses(HWND w, bool dhcp_on, bool values_too) {
  const NetSet& n = N();
  for (int i = 0; i < 4; ++i) {
    // Addresses can be edited only with DHCP off. With values_too false just the enabled state
    // changes and the numbers on screen stay.
    EnableWindow(ctl(w, kAddrIds[i]), dhcp_on ? FALSE : TRUE);
    if (values_too) set_addr(w, kAddrIds[i], dhcp_on ? 0 : proto::get_le32(n.net + kAddrOffsets[i]));
  }
}

void show_pppoe_address(HWND w) {
  NetSet& n = N();
  // The PPPoE address doubles as the connection state: nonzero means connected, and the button
  // then offers to break the connection. dial_clicked tests the same four bytes, so changes to
  // them should be followed by this call.
  const uint32_t a = proto::get_le32(n.net + oPppoeIp);
  set_addr(w, kPppoeIp, a);
  SetWindowText(ctl(w, kDial), a ? message_text(kMsgBreak) : label_text(kDial));
}

void send_net(uint32_t param) {
  NetSet& n = N();
  // Sends the window's copy itself, not SAVE's buffer. The PPPoE dial uses it, after putting the
  // new credentials into that copy.
  if (req_send(kNetParam, proto::OP_SET, 0, n.net, sizeof n.net, param) == 0) ++n.sets;
}

void dial_box_text() {
  NetSet& n = N();
  char b[64];
  // A negative result means no text could be formed; the buffer is then made an empty string
  // before it is used.
  if (lang_message_number(cur_lang_desc, kMsgDialing, n.dial_count, b, sizeof b) < 0) b[0] = 0;
  if (n.dial_box) SendMessage(n.dial_box, WM_MSGBOX_SETTEXT, 0, LPARAM(b));
}

void close_dial_box() {
  NetSet& n = N();
  HWND b = n.dial_box;
  // The handle is forgotten before the box is destroyed, so a message handled during DestroyWindow
  // no longer finds a dial box. IsWindow covers a box that has already gone.
  n.dial_box = nullptr;
  if (b && IsWindow(b)) DestroyWindow(b);
}

void open_dial_box(HWND w) {
  NetSet& n = N();
  // Counting starts at 1 for the request just sent; each dialling notice from the recorder adds
  // one and rewrites the text.
  n.dial_count = 1;
  char b[64];
  if (lang_message_number(cur_lang_desc, kMsgDialing, n.dial_count, b, sizeof b) < 0) b[0] = 0;
  // Set by hand because this box is made with msgbox_create and does not pass through box().
  n.last_msg = kMsgDialing;
  n.dial_box = msgbox_create(w, kDialBoxTag, b, nullptr, IDCANCEL);
}

void save(HWND w) {
  NetSet& n = N();
  if (!n.net_loaded) return;
  // Collected apart from the copy: a check that fails leaves the copy as
  // it was saved; the copy takes the record once the recorder stored it.
  uint8_t b[kNetParamSize];
  // netset_collect shows its own box when a check fails, so save only has to stop. The account is
  // checked after it, and nothing is sent unless both pass.
  bool ok = netset_collect(w, b);
  const bool account = ok && b[oDdnsType] == proto::DDNS_MOSK2 && n.account_loaded;
  ok = ok && (!account || netset_ddns_fields(w, false));
  if (ok) std::memcpy(n.saving, b, sizeof b);
  std::memset(b, 0, sizeof b);
  if (!ok) return;
  // The account goes first with param 1, whose reply on_reply drops. The section follows with
  // param 2, and that reply ends the busy state and shows the result, so one SAVE gives one box.
  if (account && req_send(kDdns2, proto::OP_SET, 0, n.account, sizeof n.account, 1) == 0) ++n.sets;
  if (req_send(kNetParam, proto::OP_SET, 0, n.saving, sizeof n.saving, 2) == 0) ++n.sets;
  dlg_set_busy_for(w, kMsgSaveFailure, nullptr);
}

void ddns_register(HWND w) {
  NetSet& n = N();
  if (chosen_type(w) != proto::DDNS_MOSK2 || !n.account_loaded) return;
  // The account as the fields show it now.
  if (!netset_ddns_fields(w, false)) return;
  // Param 2 marks a registration, which on_reply answers with a result box, as opposed to param 1
  // for the account sent along with SAVE.
  if (req_send(kDdns2, proto::OP_START, 0, n.account, sizeof n.account, 2) != 0) return;
  ++n.registers;
  dlg_set_busy_for(w, kMsgSaveFailure, nullptr);
}

void dial_clicked(HWND w) {
  NetSet& n = N();
  if (!n.net_loaded) return;
  // A nonzero address means a connection is up, so the click hangs up. Otherwise it dials, and the
  // dial box opens only if the request was really sent.
  if (proto::get_le32(n.net + oPppoeIp) != 0) {
    netset_pppoe_dial(w, false);
  } else if (netset_pppoe_dial(w, true)) {
    open_dial_box(w);
  }
}

void dhcp_clicked(HWND w) {
  NetSet& n = N();
  // The box is a plain BS_CHECKBOX that does not change by itself, so the new state is the
  // opposite of what it shows now.
  const bool on = !checked(w, kDhcp);
  check(w, kDhcp, on);
  // Over a saved static setting the box shows what DHCP leaves open; over
  // a saved DHCP setting the values shown are the lease's.
  show_addresses(w, on, n.net_loaded && n.net[oDhcp] == 0);
}

// Returns 0 for a reply that is dealt with here and -1 for one left to others. The request's param
// comes back in the header and tells apart requests that share a tag: for the section, 0 is a
// load, 1 the set sent before a dial, and 2 SAVE.
LRESULT on_reply(HWND w, const proto::net_cmd_head_t& h, LinkBody& body) {
  NetSet& n = N();
  if (h.cmdTag == kNetParam) {
    if (h.param == 0) {
      uint8_t b[kNetParamSize];
      const size_t got = h.cmdReturnCode == 0 ? body.read(b, sizeof b) : 0;
      // Both lengths are checked: `got` catches a body that is too short, and since the read stops
      // at the buffer's size, cbSize catches one that is too long. The section is copied only
      // after that, so a bad reply leaves the old one in place.
      if (h.cmdReturnCode != 0 || got != sizeof b || h.cbSize != sizeof b) {
        box(w, kMsgGainFailure);
        return 0;
      }
      std::memcpy(n.net, b, sizeof b);
      n.net_loaded = true;
      netset_fill(w);
      return 0;
    }
    // The set that precedes a dial gets no box; the dial's own replies report the outcome.
    if (h.param == 1) return 0;
    dlg_clear_busy(w);
    // What the recorder stored is the window's copy from now on.
    if (h.cmdReturnCode == 0 || h.cmdReturnCode == kReturnNeedReboot) std::memcpy(n.net, n.saving, sizeof n.net);
    if (h.cmdReturnCode == 0) {
      // The address a DHCP setting got is the recorder's to tell.
      if (n.net[oDhcp] && req_send(kNetParam, proto::OP_GET) == 0) ++n.gets;
      box(w, kMsgSaveSuccess);
    } else if (refused_text_box(w, h.cmdReturnCode)) {
    } else {
      // Reached when refused_text_box knew no field for the code; the empty branch above is the
      // case where it has already shown its box.
      box(w, h.cmdReturnCode == kReturnNeedReboot ? kMsgSaveReboot : kMsgSaveFailure);
    }
    return 0;
  }
  if (h.cmdTag == kDdns2) {
    if (h.param == 0) {
      uint8_t b[kDdnsAccountSize];
      const size_t got = h.cmdReturnCode == 0 ? body.read(b, sizeof b) : 0;
      // A failed load shows no box here. account_loaded then stays false, which keeps
      // ddns_register and SAVE from sending an account.
      if (h.cmdReturnCode == 0 && got == sizeof b && h.cbSize == sizeof b) {
        std::memcpy(n.account, b, sizeof b);
        n.account_loaded = true;
        // Refreshes the DDNS fields in case the selected service uses this account. If the section
        // has not arrived yet this does nothing, and netset_fill makes the same call later, so the
        // two loads may be answered in either order.
        netset_ddns_fields(w, true);
      }
      return 0;
    }
    if (h.param == 1) return 0;
    dlg_clear_busy(w);
    if (!refused_text_box(w, h.cmdReturnCode)) ddns_result_box(w, h.cmdReturnCode == 0);
    return 0;
  }
  if (h.cmdTag == kPppoe) {
    if (h.cmdReturnCode == proto::PPPOE_RET_DIALING) {
      // After a cancel the box is gone, so late dialling notices change nothing.
      if (n.dial_box) {
        ++n.dial_count;
        dial_box_text();
      }
    } else if (h.cmdReturnCode == proto::PPPOE_RET_FAILED) {
      close_dial_box();
      box(w, kMsgDialFailed);
    } else if (h.cmdReturnCode == 0 && h.param == 0) {
      close_dial_box();
      uint8_t a[4];
      // A connection's body is exactly the 4-byte address, in the section's own byte order, so it
      // can be copied straight in.
      if (body.read(a, sizeof a) == sizeof a && h.cbSize == sizeof a) {
        std::memcpy(n.net + oPppoeIp, a, sizeof a);
        show_pppoe_address(w);
      }
      SetWindowText(ctl(w, kDial), message_text(kMsgBreak));
      box(w, kMsgDialDone);
    } else if (h.cmdReturnCode == 0) {
      // A zero code with another param than the dial's 0 means the connection is down, so the
      // stored address is cleared and the button offers dialling again.
      proto::put_le32(n.net + oPppoeIp, 0);
      show_pppoe_address(w);
    }
    return 0;
  }
  if (h.cmdTag == kMail) {
    if (!S().wnd) return -1;
    // SendMessage returns only after SMTPWND has handled the reply, so passing pointers to `body`
    // and `h` is enough. They go in the same places as in WM_CMD_MSG: body in WPARAM, header in
    // LPARAM.
    SendMessage(S().wnd, WM_SMTP_MAIL_REPLY, WPARAM(&body), LPARAM(&h));
    return 0;
  }
  if (h.cmdTag == kSmtpTest) {
    // A failure names the step that failed in its body.
    uint8_t why[4] = {};
    // The step is read only from a failed reply with at least 4 bytes of body; otherwise it is
    // SMTP_FAIL_OTHER. After a success the step is ignored, because SMTPWND looks at the return
    // code first.
    const uint32_t step = h.cmdReturnCode != 0 && body.read(why, sizeof why) == sizeof why ? proto::get_le32(why)
                                                                                           : proto::SMTP_FAIL_OTHER;
    if (S().wnd) SendMessage(S().wnd, WM_SMTP_TEST_RESULT, WPARAM(step), LPARAM(h.cmdReturnCode));
    return 0;
  }
  return -1;
}

LRESULT netset_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  NetSet& n = N();
  switch (msg) {
    case WM_CREATE:
      set_cur_dialog(hwnd);
      return 0;
    case WM_DESTROY:
      // The box and both child windows close before NETSET's own cleanup, because the children
      // still hand their opener to netset_screen_gone. Closing the dial box this way sends no
      // hang-up.
      close_dial_box();
      if (S().wnd) DestroyWindow(S().wnd);
      if (M().wnd) DestroyWindow(M().wnd);
      netset_screen_gone(hwnd, true, &n.wnd, &n.hub);
      return 0;
    case WM_CMD_MSG:
      return on_reply(hwnd, *reinterpret_cast<const proto::net_cmd_head_t*>(lp), *reinterpret_cast<LinkBody*>(wp));
    case WM_MSGBOX_RESULT:
      if (lp == kDialBoxTag && wp == IDCANCEL) {
        // The box has reported its own end, so its handle is dropped first; otherwise
        // close_dial_box, called by the hang-up, would still see it.
        n.dial_box = nullptr;
        netset_pppoe_dial(hwnd, false);
      }
      return 0;
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (id == kDdnsList && code == CBN_SELCHANGE) {
        netset_ddns_fields(hwnd, true);
      } else if (id == kAccount && code == EN_CHANGE) {
        // For this service the domain is not typed but follows the account: each change of the
        // name rewrites the disabled domain field.
        if (chosen_type(hwnd) == proto::DDNS_MOSK2) set_text(hwnd, kDomain, mosk_domain(get_text(hwnd, kAccount)));
      } else if (code == BN_CLICKED && id == kDhcp) {
        dhcp_clicked(hwnd);
      } else if (code == BN_CLICKED && id == kSave) {
        save(hwnd);
      } else if (code == BN_CLICKED && id == kSubmit) {
        ddns_register(hwnd);
      } else if (code == BN_CLICKED && id == kDial) {
        dial_clicked(hwnd);
      } else if (code == BN_CLICKED && id == kMac) {
        macwnd_create(hwnd);
      } else if (code == BN_CLICKED && id == kEmail) {
        smtpwnd_create(hwnd);
      } else if (code == BN_CLICKED && id == kExit) {
        DestroyWindow(hwnd);
      } else {
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      }
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &n.grid, nullptr);
  }
}

// ---- MACWND ----

LRESULT macwnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  MacWnd& m = M();
  switch (msg) {
    case WM_DESTROY: netset_screen_gone(hwnd, false, &m.wnd, &m.opener); return 0;
    case WM_COMMAND:
      // MACWND has a single button and its fields are disabled, so any click closes it.
      if (HIWORD(wp) == BN_CLICKED) DestroyWindow(hwnd);
      return 0;
    default: return dlg_default_proc(hwnd, msg, wp, lp, &m.grid, nullptr);
  }
}

// ---- SMTPWND ----

// The message of a failed test: the reason where a message says it.
int smtp_failure_message(uint32_t step) {
  // Steps without a message of their own get the general test failure; a forbidden character and a
  // bad address share one text.
  switch (step) {
    case proto::SMTP_FAIL_EMPTY: return kMsgEmpty;
    case proto::SMTP_FAIL_ILLEGAL:
    case proto::SMTP_FAIL_ADDRESS: return kMsgIllegal;
    case proto::SMTP_FAIL_CONNECT: return kMsgNetworkError;
    case proto::SMTP_FAIL_LOGIN: return kMsgPasswordError;
    default: return kMsgTestFailed;
  }
}

void close_tip() {
  SmtpWnd& s = S();
  // The tip may have closed without telling this window, so the handle is checked before it is
  // destroyed. Calling this with no tip open does nothing.
  if (s.tip && IsWindow(s.tip)) DestroyWindow(s.tip);
  s.tip = nullptr;
}

// EMAIL TEST: the test uses the settings shown. The recorder's mail thread
// reads the stored settings, and the main module that stores them and the
// alarm module that tests are apart: the test is asked for only once the
// main module answered the settings (smtp_mail_reply), never beside them.
void smtp_test(HWND w) {
  SmtpWnd& s = S();
  // The checks come first: a failed one has shown its box and left s.mail alone, and no test is
  // started.
  if (!s.loaded || !smtpwnd_exchange(w, s.mail, false)) return;
  if (req_send(kMail, proto::OP_SET, 0, s.mail, sizeof s.mail, 1) != 0) return;
  ++s.sets;
  // Set only after the settings were sent; smtp_test_settings_reply acts on the answer only while
  // this is true.
  s.test_waits = true;
  // A second click on EMAIL TEST replaces the tip, so no earlier one is left behind without a
  // handle.
  close_tip();
  s.last_msg = kMsgTestStart;
  s.tip = msgbox_tip_create(w, message_text(kMsgTestStart));
}

// The answer to EMAIL TEST's settings: stored, the test goes; refused, no
// test of the settings from before: the tip closes with the box a refused
// CONFIRM shows.
void smtp_test_settings_reply(HWND w, uint32_t code) {
  SmtpWnd& s = S();
  if (!s.test_waits) return;
  s.test_waits = false;
  // The tip stays open when the test request goes out, and WM_SMTP_TEST_RESULT closes it later. If
  // the settings were stored but this request fails to go, the box below reports a failed test,
  // not a failed save.
  if (code == 0 && req_send(kSmtpTest, proto::OP_START, 0) == 0) {
    ++s.tests;
    return;
  }
  close_tip();
  box(w, code == 0 ? kMsgTestFailed : kMsgSaveFailure);
}

void smtp_confirm(HWND w) {
  SmtpWnd& s = S();
  if (!s.loaded || !smtpwnd_exchange(w, s.mail, false)) return;
  // Param 2 sends the answer to the end of smtp_mail_reply, which clears the busy state and shows
  // the save result; EMAIL TEST uses param 1 and does not make the window busy.
  if (req_send(kMail, proto::OP_SET, 0, s.mail, sizeof s.mail, 2) != 0) return;
  ++s.sets;
  dlg_set_busy_for(w, kMsgSaveFailure, nullptr);
}

void smtp_mail_reply(HWND w, const proto::net_cmd_head_t& h, LinkBody& body) {
  SmtpWnd& s = S();
  if (h.param == 0) {
    uint8_t b[kMailSize];
    const size_t got = h.cmdReturnCode == 0 ? body.read(b, sizeof b) : 0;
    // The same double length check as for the network section: a body that is too short or too
    // long is reported and `loaded` stays as it was.
    if (h.cmdReturnCode != 0 || got != sizeof b || h.cbSize != sizeof b) {
      box(w, kMsgGainFailure);
      return;
    }
    std::memcpy(s.mail, b, sizeof b);
    s.loaded = true;
    smtpwnd_exchange(w, s.mail, true);
    return;
  }
  if (h.param == 1) {
    smtp_test_settings_reply(w, h.cmdReturnCode);
    return;
  }
  dlg_clear_busy(w);
  box(w, h.cmdReturnCode == 0 ? kMsgSaveSuccess : kMsgSaveFailure);
}

LRESULT smtpwnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  SmtpWnd& s = S();
  switch (msg) {
    case WM_DESTROY:
      close_tip();
      // Drops a pending test, so closing the window between the settings and their answer means no
      // test mail is requested.
      s.test_waits = false;
      netset_screen_gone(hwnd, false, &s.wnd, &s.opener);
      return 0;
    case WM_SMTP_MAIL_REPLY:
      smtp_mail_reply(hwnd, *reinterpret_cast<const proto::net_cmd_head_t*>(lp), *reinterpret_cast<LinkBody*>(wp));
      return 0;
    case WM_SMTP_TEST_RESULT:
      close_tip();
      // LPARAM carries the return code and decides between success and failure; WPARAM, the failed
      // step, only picks the failure text.
      box(hwnd, lp == 0 ? kMsgTestDone : smtp_failure_message(uint32_t(wp)));
      return 0;
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (code == BN_CLICKED && id == kMailTest) {
        smtp_test(hwnd);
      } else if (code == BN_CLICKED && id == kConfirm) {
        smtp_confirm(hwnd);
      } else if (code == BN_CLICKED && id == kCancel) {
        DestroyWindow(hwnd);
      } else {
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      }
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &s.grid, nullptr);
  }
}

// A child at a place of its own, in the menu font.
HWND child_at(HWND parent, const char* cls, int id, DWORD style, const char* text, const RECT& r) {
  HWND c = CreateWindowEx(0, cls, text ? text : "", WS_CHILD | WS_VISIBLE | style, r.left, r.top,
                          r.right - r.left, r.bottom - r.top, parent, id, nullptr, nullptr);
  if (c && menu_font) SetWindowFont(c, menu_font, FALSE);
  return c;
}

// A child of NETSET at its table place moved under the new top row.
HWND net_child(HWND w, const char* cls, int id, DWORD style, const char* text = nullptr) {
  // With no text given, the label for the same id is used; edits pass "" so that they start empty
  // instead.
  RECT r = control_place(id);
  OffsetRect(&r, 0, kShift);
  return child_at(w, cls, id, style, text ? text : label_text(id), r);
}

HWND add(HWND w, const char* cls, int id, DWORD style, const char* text = nullptr) {
  return netset_add(w, cls, id, style, text);
}

HWND text_edit(HWND w, int id, int limit, DWORD style, bool shifted) {
  // NETSET's edits need the shift under its extra top row, while SMTPWND's stay at their table
  // places.
  if (!shifted) return netset_text_edit(w, id, limit, style);
  HWND e = net_child(w, "EDIT", id, WS_BORDER | style, "");
  SendMessage(e, EM_LIMITTEXT, WPARAM(limit), 0);
  return e;
}

HWND port_edit(HWND w, int id) {
  HWND e = net_child(w, "EDIT", id, WS_BORDER | ES_NUMBER, "");
  // A range of 1 to 65535 lets the value fit the section's 16-bit port fields.
  SendMessage(e, EM_SETRANGE, 1, 65535);
  return e;
}

void make_net_controls(HWND w) {
  const auto m = [](int i) { return message_text(i); };
  const DWORD label = SS_TEXT;
  // The new top row: DHCP at the first label's place, UPnP right of it,
  // both the size of the table's check box.
  const RECT first = control_place(305), box_place = control_place(kPppoeAuto);
  const int bw = box_place.right - box_place.left, bh = box_place.bottom - box_place.top;
  // BS_CHECKBOX leaves the ticking to dhcp_clicked, which also has to switch the address controls;
  // UPnP has no such side effect and ticks itself.
  child_at(w, "BUTTON", kDhcp, BS_CHECKBOX | BS_TEXTLEFT, netset_variant_text(LANG_EXTRA_NETSET_DHCP),
           RECT{first.left, first.top, first.left + bw, first.top + bh});
  child_at(w, "BUTTON", kUpnp, BS_AUTOCHECKBOX | BS_TEXTLEFT, netset_variant_text(LANG_EXTRA_NETSET_UPNP),
           RECT{first.left + 200, first.top, first.left + 200 + bw, first.top + bh});
  for (int i = 0; i < 4; ++i) {
    net_child(w, "STATIC", kAddrIds[i] - 1, label);
    net_child(w, "IPADDRESS", kAddrIds[i], WS_BORDER, "");
  }
  net_child(w, "BUTTON", kMac, WS_BORDER | BS_TEXTCENTER);
  net_child(w, "BUTTON", kEmail, WS_BORDER | BS_TEXTCENTER);
  net_child(w, "STATIC", 315, label);
  port_edit(w, kServerPort);
  net_child(w, "STATIC", 317, label);
  port_edit(w, kHttpPort);
  net_child(w, "STATIC", 319, label);
  HWND list = net_child(w, "COMBOBOX", kDdnsList, CBS_NOTIFY | WS_VSCROLL, "");
  const auto item = [&](const char* t, int type) {
    // The returned position is used to attach the type to the new entry, which chosen_type and
    // netset_fill read back.
    const LRESULT i = SendMessage(list, CB_ADDSTRING, 0, LPARAM(t));
    SendMessage(list, CB_SETITEMDATA, WPARAM(i), LPARAM(type));
  };
  item(m(kMsgNotUsed), proto::DDNS_NONE);
  for (const proto::DdnsService& s : proto::kDdnsMenuServices) item(s.name, s.type);
  // Nothing is selected until the section arrives. chosen_type returns -1 in that state, which the
  // DDNS functions treat as nothing to do.
  SendMessage(list, CB_SETCURSEL, WPARAM(-1), 0);
  net_child(w, "STATIC", 321, label);
  port_edit(w, kMobilePort);
  net_child(w, "STATIC", 323, label);
  // The limits of 63 and 31 are one below the field sizes of 64 and 32, leaving room for the zero
  // that get_field keeps.
  text_edit(w, kDomain, 63, 0, true);
  net_child(w, "STATIC", 325, label);
  text_edit(w, kAccount, 31, 0, true);
  net_child(w, "STATIC", 327, label);
  text_edit(w, kPassword, 31, ES_PASSWORD, true);
  net_child(w, "BUTTON", kPppoeAuto, BS_AUTOCHECKBOX | BS_TEXTLEFT);
  net_child(w, "STATIC", 330, label);
  net_child(w, "IPADDRESS", kPppoeIp, WS_BORDER | WS_DISABLED, "");
  net_child(w, "BUTTON", kDial, WS_BORDER | BS_TEXTCENTER);
  net_child(w, "STATIC", 333, label);
  text_edit(w, kPppoeUser, 31, 0, true);
  net_child(w, "STATIC", 335, label);
  text_edit(w, kPppoePassword, 31, ES_PASSWORD, true);
  // The bottom row spread evenly over the window.
  RECT save_place = control_place(kSave), client;
  GetClientRect(w, &client);
  const int width = std::max<int>(100, save_place.right - save_place.left);
  // Three buttons leave four equal gaps. In a window 640 wide with buttons of 100, the gap is (640
  // - 300) / 4 = 85 and the buttons start at 85, 270 and 455, which leaves 85 on the right.
  const int gap = (int(client.right - client.left) - 3 * width) / 4;
  const int top = save_place.top + kShift, height = save_place.bottom - save_place.top;
  const int ids[3] = {kSubmit, kSave, kExit};
  const char* texts[3] = {netset_variant_text(LANG_EXTRA_NETSET_DDNS_SUBMIT), m(6), m(7)};
  for (int i = 0; i < 3; ++i) {
    const int x = gap + i * (width + gap);
    child_at(w, "BUTTON", ids[i], WS_BORDER | BS_TEXTCENTER, texts[i], RECT{x, top, x + width, top + height});
  }
}

uint32_t get_port(HWND w, int id) { return uint32_t(SendMessage(ctl(w, id), EM_GETVALUE, 0, 0)); }

}  // namespace

// Adds the child and visible flags for every caller, so a style passed in names only what is
// special to the control.
HWND netset_add(HWND parent, const char* cls, int id, DWORD style, const char* text) {
  return hub_child(parent, cls, id, WS_CHILD | WS_VISIBLE | style, text);
}

HWND netset_text_edit(HWND parent, int id, int limit, DWORD style) {
  HWND e = netset_add(parent, "EDIT", id, WS_BORDER | style, "");
  SendMessage(e, EM_LIMITTEXT, WPARAM(limit), 0);
  return e;
}

void netset_screen_gone(HWND hwnd, bool current_dialog, HWND* wnd, HWND* opener) {
  // Only LOCALDISP and NETSET pass true, the two that call set_cur_dialog in WM_CREATE; the
  // windows opened over them must not clear it.
  if (current_dialog) clear_cur_dialog(0);
  dlg_close_popups(hwnd, 0);
  dlg_clear_busy(hwnd);
  kit_untrack_dialog(hwnd);
  common_screen_forget(hwnd, wnd, opener);
}

std::string netset_field(const uint8_t* p, size_t n) {
  // Reading stops at the first zero or after n bytes, whichever comes first, so a field filled to
  // its last byte is read correctly.
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
}

const char* netset_variant_text(int extra_id) {
  if (extra_id < LANG_EXTRA_NETSET_DHCP || extra_id > LANG_EXTRA_NETSET_DDNS_DONE) return "";
  const int code = lang_code_of(cur_lang_desc);
  // Codes 0 and 13 use their own row of lang_extras and every other language falls back to the
  // English one. An id outside the NETSET range has already returned an empty string.
  const int variant = code == 0 || code == 13 ? code : LANG_ENGLISH;
  return lang_extras[variant][extra_id];
}

void netset_fill(HWND w) {
  const uint8_t* b = N().net;
  check(w, kDhcp, b[oDhcp] != 0);
  check(w, kUpnp, b[oUpnp] != 0);
  check(w, kPppoeAuto, b[oPppoeAuto] != 0);
  for (int i = 0; i < 4; ++i) set_addr(w, kAddrIds[i], proto::get_le32(b + kAddrOffsets[i]));
  SendMessage(ctl(w, kServerPort), EM_SETVALUE, 0, LPARAM(proto::get_le16(b + oServerPort)));
  SendMessage(ctl(w, kHttpPort), EM_SETVALUE, 0, LPARAM(proto::get_le16(b + oHttpPort)));
  SendMessage(ctl(w, kMobilePort), EM_SETVALUE, 0, LPARAM(proto::get_le16(b + oMobilePort)));
  HWND list = ctl(w, kDdnsList);
  const int count = int(SendMessage(list, CB_GETCOUNT, 0, 0));
  int found = -1;
  for (int i = 0; i < count && found < 0; ++i)
    if (SendMessage(list, CB_GETITEMDATA, WPARAM(i), 0) == LRESULT(b[oDdnsType])) found = i;
  SendMessage(list, CB_SETCURSEL, WPARAM(found), 0);
  show_pppoe_address(w);
  set_field_text(w, kPppoeUser, b + oPppoeUser, 32);
  set_field_text(w, kPppoePassword, b + oPppoePassword, 32);
  // Passing false keeps the addresses set above, so with DHCP on the greyed controls show the
  // section's values and not 0.0.0.0.
  show_addresses(w, b[oDhcp] != 0, false);
  // Has to come after the selection is set, because it reads the chosen service from the list.
  netset_ddns_fields(w, true);
}

bool netset_collect(HWND w, uint8_t out[kNetParamSize]) {
  // SAVE's collection into `out`, starting from the window's copy (bytes
  // without a control go back as received), stopping at the first check
  // that fails.
  uint8_t* b = out;
  std::memcpy(b, N().net, kNetParamSize);
  b[oDhcp] = checked(w, kDhcp) ? 1 : 0;
  b[oUpnp] = checked(w, kUpnp) ? 1 : 0;
  const int type = chosen_type(w);
  if (type >= 0) b[oDdnsType] = uint8_t(type);
  // For this service the three controls show the separate account, so the section's own domain,
  // user and password are kept as received.
  if (b[oDdnsType] != proto::DDNS_MOSK2) {
    get_field(w, kDomain, b + oDomain, 64);
    get_field(w, kAccount, b + oDdnsUser, 32);
    // get_field zeroes the field first, so a first byte of 0 means the edit was empty. Domain and
    // user are required for a service, while an empty password passes.
    if (b[oDdnsType] != proto::DDNS_NONE && (b[oDomain] == 0 || b[oDdnsUser] == 0)) {
      box(w, kMsgEmpty);
      return false;
    }
    get_field(w, kPassword, b + oDdnsPassword, 32);
  }
  b[oPppoeAuto] = checked(w, kPppoeAuto) ? 1 : 0;
  get_field(w, kPppoeUser, b + oPppoeUser, 32);
  // A PPPoE user is required only when automatic dialling is ticked.
  if (b[oPppoeAuto] && b[oPppoeUser] == 0) {
    box(w, kMsgEmpty);
    return false;
  }
  get_field(w, kPppoePassword, b + oPppoePassword, 32);
  for (int i = 0; i < 4; ++i) proto::put_le32(b + kAddrOffsets[i], get_addr(w, kAddrIds[i]));
  proto::put_le16(b + oServerPort, uint16_t(get_port(w, kServerPort)));
  proto::put_le16(b + oHttpPort, uint16_t(get_port(w, kHttpPort)));
  proto::put_le16(b + oMobilePort, uint16_t(get_port(w, kMobilePort)));
  return true;
}

// Filling shows the fields of the selected service; collecting checks the shown account and stores
// it in n.account. The result is false only when collecting finds no user name. A service that
// uses the section's fields, or an account not yet loaded, gives true with nothing changed.
bool netset_ddns_fields(HWND w, bool fill) {
  NetSet& n = N();
  const int type = chosen_type(w);
  if (!n.net_loaded || type < 0) return true;
  HWND account = ctl(w, kAccount);
  const LONG style = GetWindowLong(account, GWL_STYLE);
  if (fill) {
    if (type == proto::DDNS_MOSK2) {
      EnableWindow(ctl(w, kDomain), FALSE);
      // The change notice drives the domain update in netset_proc. Both added styles are taken off
      // again when another service is chosen, so its user name may contain capitals.
      SetWindowLong(account, GWL_STYLE, LONG(style | ES_CHANGENOTIFY | ES_LOWERCASE));
      const std::string user = n.account_loaded ? field(n.account, 32) : std::string();
      set_text(w, kAccount, user);
      set_text(w, kDomain, mosk_domain(user));
      // Without a user name the password field is emptied too, even if the account record holds
      // bytes there.
      set_text(w, kPassword, user.empty() ? std::string() : field(n.account + 32, 32));
    } else {
      EnableWindow(ctl(w, kDomain), TRUE);
      SetWindowLong(account, GWL_STYLE, LONG(style & ~LONG(ES_CHANGENOTIFY | ES_LOWERCASE)));
      set_field_text(w, kDomain, n.net + oDomain, 64);
      set_field_text(w, kAccount, n.net + oDdnsUser, 32);
      set_field_text(w, kPassword, n.net + oDdnsPassword, 32);
    }
    return true;
  }
  if (type != proto::DDNS_MOSK2 || !n.account_loaded) return true;
  // Gathered in a record of its own, so an empty user name leaves n.account as it was.
  uint8_t rec[kDdnsAccountSize] = {};
  get_field(w, kAccount, rec, 32);
  if (rec[0] == 0) {
    box(w, kMsgEmpty);
    return false;
  }
  get_field(w, kPassword, rec + 32, 32);
  std::memcpy(n.account, rec, sizeof rec);
  return true;
}

// Returns true when the request was sent. Starting leaves the dial box to the caller; stopping
// closes it here and marks the connection as down at once.
bool netset_pppoe_dial(HWND w, bool start) {
  NetSet& n = N();
  if (!start) {
    if (req_send(kPppoe, proto::OP_STOP, 0, nullptr, 0, 1) != 0) return false;
    ++n.hangups;
    // The recorder does not answer a hang-up: the window shows it done.
    close_dial_box();
    proto::put_le32(n.net + oPppoeIp, 0);
    show_pppoe_address(w);
    return true;
  }
  uint8_t user[32], password[32];
  get_field(w, kPppoeUser, user, sizeof user);
  if (user[0] == 0) {
    box(w, kMsgEmpty);
    return false;
  }
  get_field(w, kPppoePassword, password, sizeof password);
  // The START request has no body, so changed credentials must reach the recorder before it, as
  // part of the section. Only these two fields are taken from the controls; other edits on screen
  // stay unsent until SAVE. Comparing all 32 bytes works because get_field pads with zeros.
  if (std::memcmp(user, n.net + oPppoeUser, 32) != 0 || std::memcmp(password, n.net + oPppoePassword, 32) != 0) {
    std::memcpy(n.net + oPppoeUser, user, 32);
    std::memcpy(n.net + oPppoePassword, password, 32);
    send_net(1);
  }
  if (req_send(kPppoe, proto::OP_START, 0, nullptr, 0, 0) != 0) return false;
  ++n.dials;
  return true;
}

void netset_register() {
  screen_register_class("NETSET", netset_proc);
  screen_register_class("MACWND", macwnd_proc);
  screen_register_class("SMTPWND", smtpwnd_proc);
}

HWND netset_create(HWND hub) {
  NetSet& n = N();
  if (n.wnd) return n.wnd;
  // Forgets the last opening's records, so old values cannot be saved before the new ones arrive.
  // It must come before common_screen_open, which is given the addresses of n.wnd and n.hub.
  n = NetSet{};
  HWND w = common_screen_open(hub, "NETSET", kNetsetId, &n.wnd, &n.hub);
  if (!w) return nullptr;
  RECT r;
  GetWindowRect(w, &r);
  MoveWindow(w, r.left, r.top, r.right - r.left, r.bottom - r.top + kGrow, TRUE);
  make_net_controls(w);
  screen_set_grid(w, &n.grid, ctl(w, kSave), 14, kNetGrid);
  // The window opens at once with empty controls, and on_reply fills them when the answers come.
  // Until then SAVE and the dial button return without doing anything.
  if (req_send(kNetParam, proto::OP_GET) == 0) ++n.gets;
  if (req_send(kDdns2, proto::OP_GET) == 0) ++n.gets;
  return w;
}

HWND netset_window() { return N().wnd; }

HWND macwnd_create(HWND netset) {
  MacWnd& m = M();
  if (m.wnd) return m.wnd;
  HWND w = common_screen_open(netset, "MACWND", kMacId, &m.wnd, &m.opener);
  if (!w) return nullptr;
  const uint8_t* mac = N().net + oMacBytes;
  // Byte i goes to edit 339 + 2i, with a separator label after each of the first five, up to id
  // 348. "%02X" keeps a leading zero, so 0x0A shows as "0A". These ids also occur in NETSET, which
  // does no harm because controls are looked up by parent window.
  for (int i = 0; i < 6; ++i) {
    char t[4];
    std::snprintf(t, sizeof t, "%02X", mac[i]);
    add(w, "EDIT", 339 + 2 * i, WS_BORDER | WS_DISABLED, t);
    if (i < 5) add(w, "STATIC", 340 + 2 * i, SS_TEXT);
  }
  add(w, "BUTTON", kMacConfirm, WS_BORDER | BS_TEXTCENTER, message_text(0));
  screen_set_grid(w, &m.grid, ctl(w, kMacConfirm), 1, kMacGrid);
  return w;
}

HWND macwnd_window() { return M().wnd; }

HWND smtpwnd_create(HWND netset) {
  SmtpWnd& s = S();
  if (s.wnd) return s.wnd;
  s = SmtpWnd{};
  HWND w = common_screen_open(netset, "SMTPWND", kSmtpId, &s.wnd, &s.opener);
  if (!w) return nullptr;
  add(w, "BUTTON", kMailEnable, BS_AUTOCHECKBOX | BS_TEXTLEFT);
  const RECT row = control_place(kMailEnable);
  // Language code 5 places the SSL box 40 pixels further right than the others do.
  const int ssl_x = lang_code_of(cur_lang_desc) == 5 ? 240 : 200;
  child_at(w, "BUTTON", kSsl, BS_AUTOCHECKBOX | BS_TEXTLEFT, "SSL",
           RECT{ssl_x, row.top, ssl_x + 48, row.bottom});
  RECT test = control_place(kMailTest);
  OffsetRect(&test, 100, 0);
  child_at(w, "BUTTON", kMailTest, WS_BORDER | BS_TEXTCENTER, label_text(kMailTest), test);
  // The ids run in steps of two from 354 to 364: six edits, each with its label one id below.
  for (int id = kServer; id <= kReceiver; id += 2) {
    add(w, "STATIC", id - 1, SS_TEXT);
    const bool secret = id == kSenderPassword || id == kConfirmPassword;
    text_edit(w, id, 63, secret ? ES_PASSWORD : 0, false);
  }
  add(w, "BUTTON", kConfirm, WS_BORDER | BS_TEXTCENTER, message_text(0));
  add(w, "BUTTON", kCancel, WS_BORDER | BS_TEXTCENTER, message_text(1));
  screen_set_grid(w, &s.grid, ctl(w, kConfirm), 8, kSmtpGrid);
  // The answer arrives at NETSET first, whose on_reply passes it on as WM_SMTP_MAIL_REPLY.
  req_send(kMail, proto::OP_GET);
  return w;
}

HWND smtpwnd_window() { return S().wnd; }

bool smtpwnd_exchange(HWND w, uint8_t rec[kMailSize], bool fill) {
  if (fill) {
    check(w, kMailEnable, rec[0] != 0);
    check(w, kSsl, rec[1] != 0);
    set_field_text(w, kServer, rec + oServer, kMailText);
    set_field_text(w, kSender, rec + oSender, kMailText);
    set_field_text(w, kSenderUser, rec + oSenderUser, kMailText);
    set_field_text(w, kSenderPassword, rec + oSenderPassword, kMailText);
    // The confirmation gets the stored password as well, so saving without touching either field
    // passes the comparison below.
    set_field_text(w, kConfirmPassword, rec + oSenderPassword, kMailText);
    set_field_text(w, kReceiver, rec + oReceiver, kMailText);
    return true;
  }
  if (get_text(w, kSenderPassword) != get_text(w, kConfirmPassword)) {
    box(w, kMsgPasswordsDiffer);
    return false;
  }
  // `rec` is usually s.mail itself, so the controls are gathered here and copied only when every
  // check has passed. Bytes without a control go out as 0, unlike in the network section.
  uint8_t b[kMailSize] = {};
  b[0] = checked(w, kMailEnable) ? 1 : 0;
  b[1] = checked(w, kSsl) ? 1 : 0;
  get_field(w, kServer, b + oServer, kMailText);
  get_field(w, kSender, b + oSender, kMailText);
  get_field(w, kSenderUser, b + oSenderUser, kMailText);
  get_field(w, kSenderPassword, b + oSenderPassword, kMailText);
  get_field(w, kReceiver, b + oReceiver, kMailText);
  // The four texts are required only while mail is enabled, and an empty password is accepted. A
  // disabled setup can thus be stored half filled.
  if (b[0] && (b[oServer] == 0 || b[oSender] == 0 || b[oSenderUser] == 0 || b[oReceiver] == 0)) {
    box(w, kMsgEmpty);
    return false;
  }
  std::memcpy(rec, b, sizeof b);
  return true;
}

std::string netset_json() {
  const NetSet& n = N();
  const SmtpWnd& s = S();
  const auto h = [](HWND w) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w)); };
  char b[768];
  std::snprintf(b, sizeof b,
                "{\"hwnd\":%lu,\"net_loaded\":%d,\"account_loaded\":%d,\"dial_box\":%lu,\"dial_count\":%d,"
                "\"gets\":%d,\"sets\":%d,\"registers\":%d,\"dials\":%d,\"hangups\":%d,\"last_msg\":%d,\"ddns_result\":%d,"
                "\"refused_field\":%d,\"ddns_type\":%d,\"dhcp\":%d,\"pppoe_ip\":%u,\"macwnd\":%lu,"
                "\"smtp\":{\"hwnd\":%lu,\"loaded\":%d,\"sets\":%d,\"tests\":%d,\"test_waits\":%d,\"tip\":%lu,"
                "\"last_msg\":%d}}",
                h(n.wnd), n.net_loaded ? 1 : 0, n.account_loaded ? 1 : 0, h(n.dial_box), n.dial_count, n.gets,
                n.sets, n.registers, n.dials, n.hangups, n.last_msg, n.ddns_result, n.refused_field, n.net[oDdnsType], n.net[oDhcp],
                unsigned(proto::get_le32(n.net + oPppoeIp)), h(M().wnd), h(s.wnd), s.loaded ? 1 : 0, s.sets,
                s.tests, s.test_waits ? 1 : 0, h(s.tip), s.last_msg);
  // The four addresses as the controls show them.
  std::string out = b;
  // Takes off the outermost closing brace so the "shown" array can be added to the same object;
  // the return line puts it back.
  out.pop_back();
  out += ",\"shown\":[";
  for (int i = 0; i < 4; ++i) {
    // The values come from the controls and so include unsaved edits; with the window closed each
    // address is written as 0.0.0.0.
    const uint32_t a = n.wnd ? get_addr(n.wnd, kAddrIds[i]) : 0;
    char t[24];
    std::snprintf(t, sizeof t, "%s\"%u.%u.%u.%u\"", i ? "," : "", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    out += t;
  }
  return out + "]}";
}

}  // namespace kiv::menu
