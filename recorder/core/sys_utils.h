// System utilities: the hardware clock, text parsing of tool output,
// block-device facts from sysfs, mounts through the tools server, and
// register access to the chips on the I2C bus. Serial-port set-up is in
// core/serial.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace kiv::core {

// ---- real-time clock --------------------------------------------------------

// The real-time-clock lock: held by every reader and writer of the clock.
std::mutex& rtc_lock();

// The driver's record. Years count from 2000; the month is written 0-11
// and read back 1-12 (callers convert).
struct rtc_time_t {
  int tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year, tm_wday, tm_yday, tm_isdst;
};

// 0; -1 "/dev/rtc" cannot be opened; -2 the request failed.
int rtc_get_time(rtc_time_t* t);
int rtc_set_time(const rtc_time_t* t);

// Probes the ds1307 clock (I2C 0xD0) and loads its driver with the board's
// insmod whatever the probe gave. 0, or -1 when the chip did not answer.
int rtc_driver_load();

// Reads the clock under the real-time-clock lock and turns it into calendar
// time (UTC): the clock's years count from 2000 and its months from 1.
// 0, or the clock's failure (the time is then not set).
int rtc_read_calendar(time_t* out);

// ---- parsing of tool output ---------------------------------------------------

constexpr size_t kWordMax = 51;

// Skips up to 60 blanks, copies the word up to the next blank into `out`
// (kWordMax + 1 bytes), returns the position after that blank. Null when
// more blanks lead, when no blank follows, or when the word is longer than
// kWordMax.
const char* text_next_word(const char* text, char* out);
// The first '-' or digit within the first 61 characters starts a run of
// '-' and digits, converted with atoi (parse_float: atof, so a decimal point
// ends the number). The position after the run, or null.
const char* parse_int(const char* text, int* out);
const char* parse_float(const char* text, double* out);
// The decimal number between the first ':' (within 60 characters) and the
// next one; 0 without a ':'.
int field_after_colon(const char* text);

// ---- block devices ------------------------------------------------------------

// SCSI host of a block device ("sda") from its sysfs folder; -1 when the
// folder cannot be read or has no "scsi_device:" entry, -2 when closing fails.
int blk_get_scsi_host(const char* dev);
// Vendor and model texts (50-byte buffers). 1 both read, 0 not, -1 when
// closing the folder fails.
int blk_get_model(const char* dev, char* vendor, char* model);

// ---- mounts through the tools server --------------------------------------------
// Each returns the tools server's result; -1 when an argument holds a
// character a command word may not carry (blanks, quotes, ...).

int sh_mkdir(const char* path);
int sh_mount(const char* fstype, const char* dev, const char* dir, int read_only);
int sh_umount(const char* dir);
// The mount point of a device as "/proc/mounts" lists it (the line whose
// device field is `dev`); "" when it is not mounted or the file cannot be
// read (`readable` tells which, may be null).
std::string sh_mount_point(const char* dev, bool* readable = nullptr);
// Unmounts the mount point of the device. 0 when it is not mounted, -1 when
// "/proc/mounts" cannot be read.
int sh_umount_dev(const char* dev);
int sh_mdev();

// ---- I2C ----------------------------------------------------------------------------

struct i2c_item_t {
  uint8_t reg;
  uint8_t value;
};

// One message record of the bus driver's request 0x707.
struct i2c_req_t {
  uint8_t bytes[24];
};

// 0, or 1 when the request fails ("I2C_RDWR write").
int i2c_msg_write(int fd, i2c_req_t* req, uint8_t addr, uint8_t* data, uint16_t len);
int i2c_msg_read(int fd, i2c_req_t* req, uint8_t addr, uint8_t* data, uint16_t len);
// 1, or -1 at the first failure.
int i2c_write_reg_list(uint8_t addr, const i2c_item_t* items, int count);
int i2c_read_reg_list(uint8_t addr, i2c_item_t* items, int count);
// consecutive != 0: `length` values for registers start, start + 1, ...;
// else length / 2 pairs {register, value}. 1 (also after a write failure,
// which is printed), -1 when no memory.
int I2C_write_default(uint8_t addr, const uint8_t* table, int length, int consecutive, uint8_t start);
// Reads item->reg, changes it and writes it back; the write's result (1 or
// -1), -1 without a write when the read fails. Mode 0: the low n bits
// become those of item->value; 1: the high n bits become the low n bits of
// item->value; 2: bit n set when item->value is non-zero, else cleared;
// other modes write 0.
int i2c_modify_reg(uint8_t addr, i2c_item_t* item, int n, int mode);
// 0 when a chip acknowledges a one-byte write of 0, else 1.
int i2c_probe(uint8_t addr);

}  // namespace kiv::core
