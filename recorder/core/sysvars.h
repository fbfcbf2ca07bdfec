// Process-wide values that start-up sets before the modules start.
#pragma once

#include <atomic>
#include <cstdint>

namespace kiv::core {

constexpr int MODE_TEST = 1;

inline std::atomic<int> run_mode{0};
inline std::atomic<int> sys_out_vga{1};      // 1 VGA, 0 composite
inline std::atomic<int> hw_batch{2};
inline std::atomic<int> alarmin_use_hc165{1};
inline std::atomic<int> sysVideoFormat{0};   // 0 PAL, 1 NTSC
inline std::atomic<int> sysEncodeFormat{0};
inline std::atomic<int> rec_no_valid_disk{0};
inline std::atomic<int> buzzer_fd{-1};
inline std::atomic<uint8_t> sys_ready{0};
inline std::atomic<int> wdt_fd{-1};
// The record manager's current record type of each channel (-1: the channel
// records nothing); the main module refuses a time change while one records.
inline std::atomic<int> rec_cur_type[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

// Board table: serial port of the front panel and of the PTZ line.
inline int hw_panel_uart() { return hw_batch == 1 ? 3 : 1; }
inline int hw_ptz_uart() { return hw_batch == 1 ? 1 : 3; }

}  // namespace kiv::core
