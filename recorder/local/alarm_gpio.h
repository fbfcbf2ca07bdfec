// GPIO drivers of the buzzer and the alarm outputs ("/dev/gpio").
#pragma once

#include <cstdint>

namespace kiv::local {

// Opens "/dev/gpio" and makes the buzzer pin an output. The descriptor
// (kept for the whole program); -1 when the device cannot be opened ("gpio_int
// open fail") or the direction request fails ("GPIO_SET_DATA_DIRECT").
int buzzer_open();
// Drives the buzzer pin. 0; -1 ("GPIO_SET_DATA_OUTPUT"). The descriptor is
// shared by every caller and stays open whatever happens.
int buzzer_output(int fd, int on);
// Opens the device, makes `mask` outputs, drives them, closes. 0; 0xFE
// direction failed; 0xFD output failed; -1 no device.
int gpio_output_set(uint32_t mask, int level);
// Alarm output o (0 or 1): state 0 on, 1 off (level = 1 - state; above 1
// off). Output 1 also drives pin 0, which mirrors it. Other outputs: 0,
// nothing done. The result of gpio_output_set.
int alarm_out_set(int o, int state);
// Drives the RS-485 direction pin (0x400000) high, so that the PTZ line
// transmits (gpio_output_set's result).
int ptz_rs485_enable();
// The fault indicator: this board has none.
int fault_indicator_on(int fd);
int fault_indicator_off(int fd);

}  // namespace kiv::local
