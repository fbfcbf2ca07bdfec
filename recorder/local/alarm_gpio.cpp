/*
 * Drives the pins behind the buzzer, the two alarm outputs and the RS-485 direction line. A pin is
 * first made an output and then given its level, both with the request that gpio_request builds.
 * The buzzer keeps one descriptor, so buzzer_open has to run before buzzer_output; the other pins
 * go through gpio_output_set, which opens and closes the device on each call.
 */
#include "local/alarm_gpio.h"

#include <fcntl.h>

#include "base/console.h"
#include "board/devices.h"
#include "protocol/bytes.h"

namespace kiv::local {

namespace {

constexpr unsigned long GPIO_SET_DATA_OUTPUT = 0xc0286708;
constexpr unsigned long GPIO_SET_DATA_DIRECT = 0xc028670a;
constexpr uint32_t kBuzzerPin = 0x200000;
constexpr uint32_t kAlarmOut0Pin = 0x2000;
constexpr uint32_t kAlarmOut1Pin = 0x4000;
constexpr uint32_t kAlarmOut1MirrorPin = 0x1;
constexpr uint32_t kRs485DirPin = 0x400000;

// The driver's 40-byte request.
int gpio_request(int fd, unsigned long req, uint32_t mask, uint32_t output, uint32_t direction) {
  uint8_t r[40] = {};
  proto::put_le32(r + 0, 0);
  proto::put_le32(r + 4, mask);
  proto::put_le32(r + 8, output);
  proto::put_le32(r + 20, direction);
  return board::dev_ioctl(fd, req, r, sizeof r);
}

}  // namespace

int buzzer_open() {
  int fd = board::dev_open("/dev/gpio", O_RDWR);
  if (fd < 0) {
    con_perror("gpio_int open fail");
    return -1;
  }
  if (gpio_request(fd, GPIO_SET_DATA_DIRECT, kBuzzerPin, 0, kBuzzerPin) < 0) {
    con_perror("GPIO_SET_DATA_DIRECT");
    board::dev_close(fd);
    return -1;
  }
  return fd;
}

int buzzer_output(int fd, int on) {
  con_printf("buzzer out %x\n", kBuzzerPin);
  // A negative descriptor fails before the driver is asked, so the -1 of a failed buzzer_open may
  // be passed in.
  if (fd < 0 || gpio_request(fd, GPIO_SET_DATA_OUTPUT, kBuzzerPin, on ? kBuzzerPin : 0, 0) < 0) {
    con_perror("GPIO_SET_DATA_OUTPUT");
    return -1;
  }
  return 0;
}

int gpio_output_set(uint32_t mask, int level) {
  int fd = board::dev_open("/dev/gpio", O_RDWR);
  if (fd < 0) {
    con_perror("gpio_int open fail");
    return -1;
  }
  int result = 0;
  // The level is sent only once the direction request has succeeded, and both failures still reach
  // dev_close.
  if (gpio_request(fd, GPIO_SET_DATA_DIRECT, mask, 0, mask) < 0) {
    con_perror("GPIO_SET_DATA_DIRECT");
    result = 0xFE;
  } else if (gpio_request(fd, GPIO_SET_DATA_OUTPUT, mask, level ? mask : 0, 0) < 0) {
    con_perror("GPIO_SET_DATA_OUTPUT");
    result = 0xFD;
  }
  board::dev_close(fd);
  return result;
}

int alarm_out_set(int o, int state) {
  // State 0 gives level 1 and state 1 gives 0; state 5 gives 0 and not -4, which gpio_output_set
  // would drive high.
  const int level = state > 1 ? 0 : 1 - state;
  con_printf("alarm_out[%d/%d], mode[%d], level[%d]\n", o, 2, 1, level);
  uint32_t pin;
  if (o == 0) {
    pin = kAlarmOut0Pin;
  } else if (o == 1) {
    pin = kAlarmOut1Pin;
    // The mirror pin's result is dropped; the caller gets that of the main pin.
    gpio_output_set(kAlarmOut1MirrorPin, level);
    con_printf("alarm_workaround\n");
  } else {
    return 0;
  }
  con_printf("alarm pin_value = %x\n", pin);
  return gpio_output_set(pin, level);
}

int ptz_rs485_enable() { return gpio_output_set(kRs485DirPin, 1); }

int fault_indicator_on(int) { return 0; }
int fault_indicator_off(int) { return 0; }

}  // namespace kiv::local
