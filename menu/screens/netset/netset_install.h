// The network, e-mail, local display and channel-name screens in the
// start: the hub's NETWORK (166) and DISPLAY (169) entries, the test
// socket's word `netset` and the dump's "netset".
#pragma once

namespace kiv::menu {

void netset_install();

}  // namespace kiv::menu
