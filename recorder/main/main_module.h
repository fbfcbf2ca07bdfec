// MAIN_MANAGE_MODULE (module 1): the recorder-wide settings that belong to no
// other module (system information and parameters, network parameters,
// time, local display and output, channel names, e-mail, the maker's DDNS
// accounts, factory defaults, the menu program's switch information), and
// reboot, power-off and firmware update with their orderly shutdown
// (docs/main_module.md).
//
// Its handlers run one at a time on its receive thread, main_msg_recv.
// Messages of the main program's own code with srcModule 1 go out through
// main_send_msg on its router link.
#pragma once

#include <cstdint>

#include "core/module.h"
#include "protocol/config_records.h"

namespace kiv::core {

// Clears the switch information, connects and registers, starts
// main_msg_recv. 0 / -1.
int main_module_create();
Module* main_module();
// Ends the receive thread and forgets the module's state (tests).
void main_module_destroy();

// Fills the header in front of a body and writes both in one write on the
// main module's router socket. 0 / -1.
int main_send_msg(uint16_t srcModule, uint16_t tagModule, uint32_t seq, uint32_t cmdTag, uint32_t param,
                  uint16_t operateType, uint16_t channel, uint32_t cmdReturnCode, const void* body = nullptr,
                  uint32_t cbSize = 0);

// Restores the groups of settings named by the mask (bit 0 system, 1
// encoding, 2 recording, 3 PTZ, 4 network, 5 alarm, 6 video detection, 7
// local display; 0xFF all) and tells their modules. 0, or
// MAIN_RET_NEED_REBOOT when the network group was restored.
uint32_t restore_defaults(uint32_t mask);
// Puts the stored picture settings of the VGA output on the converter.
void vga_output_apply(const proto::cfg_output_t& o);

// DEC_PLAYBACK_OUTPUT_RESET to the playback module: the output to use (1
// VGA, 0 composite) and the VGA resolution flag, in the record of
// protocol/playback_cmd.h. 0x20022 to the communication manager (the menu
// program rebuilds its display).
void send_reinit_osd_dec(uint32_t output, uint32_t resolution);
void send_reinit_osd_menu();

// Reboots through the watchdog: 2 s, buzzer off, keep-alive with 0 (the
// board resets at once). 0.
int wdt_reboot();
// Frees flash space before an update: removes /usr, /bin/fonts and /bin/web
// through the tools server, then waits 2 s.
void sys_update_free_rootfs();

// How long the shutdown waits for the record manager's and the logger's
// acknowledgements before it goes on (system time, ms).
constexpr int kAckGuardMs = 100000;

}  // namespace kiv::core
