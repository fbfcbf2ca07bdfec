// The network setup NETSET (the recorder's network section: addresses or
// DHCP, UPnP, the service ports, the DDNS service and account, PPPoE with
// its dial), the MAC window MACWND and the e-mail setup SMTPWND (the alarm
// mail section and its test mail). NETSET stays the current dialog while
// SMTPWND is open and hands it the mail replies. See docs/menu_netset.md.
#pragma once

#include <cstdint>
#include <string>

#include "menu/core/link/link_reader.h"
#include "protocol/module_msg.h"
#include "winsys/types.h"

namespace kiv::menu {

// Private messages from NETSET to the open SMTPWND: the reply to a mail
// get or set (wParam the LinkBody, lParam the header) and the test mail's
// return code (lParam) with the step that failed (wParam, a
// proto::SmtpFailure).
constexpr winsys::UINT WM_SMTP_MAIL_REPLY = 0x446;
constexpr winsys::UINT WM_SMTP_TEST_RESULT = 0x44B;

constexpr int kNetParamSize = 240, kDdnsAccountSize = 64, kMailSize = 580;

// Registers NETSET, MACWND and SMTPWND.
void netset_register();
// NETSET over the hub (blocked while it is open): gets the network section
// and the maker's DDNS account. The window or null.
winsys::HWND netset_create(winsys::HWND hub);
winsys::HWND netset_window();
// The controls from the network copy.
void netset_fill(winsys::HWND netset);
// SAVE's collection into `out` (the network copy with the controls' values
// over it); false when a check stopped it (its box shown).
bool netset_collect(winsys::HWND netset, uint8_t out[kNetParamSize]);
// The DDNS domain, account and password of the chosen service: the
// network copy's, or for the maker's service the account record's.
bool netset_ddns_fields(winsys::HWND netset, bool fill);
// Dials (start) or hangs up PPPoE; false when nothing was sent.
bool netset_pppoe_dial(winsys::HWND netset, bool start);

winsys::HWND macwnd_create(winsys::HWND netset);
winsys::HWND macwnd_window();
winsys::HWND smtpwnd_create(winsys::HWND netset);
winsys::HWND smtpwnd_window();
// The mail controls from `record` (fill) or a record built from zero from
// them (collect); false when a check stopped it (its box shown).
bool smtpwnd_exchange(winsys::HWND smtp, uint8_t record[kMailSize], bool fill);

// The text NETSET keeps itself (lang_extra_t ids LANG_EXTRA_NETSET_*) in
// the current language's variant: Chinese, Korean, or the one of every
// other language.
const char* netset_variant_text(int extra_id);

// The dump's "netset" (no password in it).
std::string netset_json();

}  // namespace kiv::menu
