// GPIO drivers of the buzzer and the alarm outputs ("/dev/gpio").
#pragma once

#include <cstdint>

namespace kiv::local {

// Opens "/dev/gpio" and makes the buzzer pin an output. descriptor; 0 when
// the device cannot be opened ("gpio_int open fail"); -1 when the direction
// request fails ("GPIO_SET_DATA_DIRECT").
int buzzer_open();
// Drives the buzzer pin. 0; -1 ("GPIO_SET_DATA_OUTPUT", descriptor closed).
int buzzer_output(int fd, int on);
// Opens the device, makes `mask` outputs, drives them, closes. 0; 0xFE
// direction failed; 0xFD output failed; -1 no device.
int gpio_output_set(uint32_t mask, int level);
// Drives the RS-485 direction pin (0x400000) high, so that the PTZ line
// transmits (gpio_output_set's result).
int ptz_rs485_enable();
// The fault indicator: this board has none.
int fault_indicator_on(int fd);
int fault_indicator_off(int fd);

}  // namespace kiv::local
