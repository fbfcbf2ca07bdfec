// The system information hub SYSINFOWND and its read-only windows: the
// disks (DISKINFO), the event log (LOGINFO), the versions (VERSIONWND)
// and the online network users (CONNECTWND). See docs/menu_config.md.
#pragma once

#include <string>

#include "winsys/types.h"

namespace kiv::menu {

// Registers SYSINFOWND, DISKINFO, LOGINFO, VERSIONWND and CONNECTWND; 1.
int sysinfownd_register();
winsys::HWND sysinfownd_create(winsys::HWND opener);
winsys::HWND diskinfo_create(winsys::HWND opener);
winsys::HWND loginfo_create(winsys::HWND opener);
winsys::HWND versionwnd_create(winsys::HWND opener);
winsys::HWND connectwnd_create(winsys::HWND opener);

// The disk window keeps the recorder's sixteen disks at most.
constexpr int kDiskRows = 16;

// Row texts (64 columns, spaces to the last field) and totals.
std::string diskinfo_row(const uint8_t rec[12]);
std::string diskinfo_size(uint32_t mb);  // "%dMB" up to 1024 MB, else "%.2fGB"
std::string connect_row(const uint8_t rec[12]);
// A log entry's row (52-byte record): its local time and event text; empty
// when the time does not convert.
std::string loginfo_row(const uint8_t rec[52]);

std::string sysinfo_json();

}  // namespace kiv::menu
