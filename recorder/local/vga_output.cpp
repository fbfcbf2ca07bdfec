/*
 * Keeps the picture adjustments in one mutex-guarded record and turns them into echo commands that
 * the tools server runs against /proc/flcd200. vga_init decides whether vga_adj may store and
 * apply values, and cvbs_set_default later replays what vga_adj stored. The lock covers the record
 * alone and is released before a setter runs, so a command that takes up to its timeout does not
 * block other callers.
 */
#include "local/vga_output.h"

#include <cstdio>
#include <mutex>

#include "base/console.h"
#include "core/sysvars.h"
#include "core/tools_client.h"

namespace kiv::local {

namespace {

constexpr int kLcdTimeoutMs = 1000;

struct AdjState {
  std::mutex lock;
  bool disabled = true;
  bool initialised = false;
  int contrast = 0, brightness = 0, saturation = 0, adj6 = 0, adj8 = 0;
};

AdjState& A() {
  static AdjState a;
  return a;
}

// The format must hold exactly one %d, since v is the single argument passed.
int lcd_write(const char* fmt, int v) {
  char cmd[96];
  std::snprintf(cmd, sizeof cmd, fmt, v);
  return core::tools_exec(cmd, kLcdTimeoutMs, nullptr, 0, nullptr);
}

}  // namespace

int lcd_contrast_set(int v) {
  // Integer division turns the default 42 into 5, while 7 gives 0 and is written as 1. Just a zero
  // quotient is replaced.
  const int c = v / 8;
  return lcd_write("echo %d > /proc/flcd200/contrast", c == 0 ? 1 : c);
}

int lcd_brightness_set(int v) { return lcd_write("echo %d > /proc/flcd200/brightness ", v == -128 ? -127 : v); }

// Shifts the signed value to start at zero: -128 writes 0, 0 writes 32 and 127 writes 63.
int lcd_saturation_set(int v) { return lcd_write("echo %d > /proc/flcd200/saturation ", (v + 128) / 4); }

void vga_init(int type) {
  AdjState& a = A();
  std::lock_guard<std::mutex> lk(a.lock);
  if (a.initialised) {
    con_printf("vga is already inited \n");
    return;
  }
  if (type == 0) {
    // The initialised flag stays false here, so a later call with type 1 can still enable the
    // adjustments.
    a.disabled = true;
    return;
  }
  if (type == 1) {
    a.disabled = false;
    a.initialised = true;
  }
}

void vga_adj(int type, int value) {
  AdjState& a = A();
  {
    std::lock_guard<std::mutex> lk(a.lock);
    if (a.disabled) return;
    switch (type) {
      case VGA_ADJ_CONTRAST: a.contrast = value; break;
      case VGA_ADJ_BRIGHTNESS: a.brightness = value; break;
      case VGA_ADJ_SATURATION: a.saturation = value; break;
      case VGA_ADJ_6: a.adj6 = value; return;
      case VGA_ADJ_8: a.adj8 = value; return;
      default:
        con_printf("error of vga adj type = %x\n", unsigned(type));
        return;
    }
  }
  // Types 6, 8 and unknown ones have already returned inside the locked block, so the last branch
  // can only be saturation.
  if (type == VGA_ADJ_CONTRAST) lcd_contrast_set(value);
  else if (type == VGA_ADJ_BRIGHTNESS) lcd_brightness_set(value);
  else lcd_saturation_set(value);
}

// Does not look at the disabled flag. A value that vga_adj has not stored since the last reset is
// 0, which for contrast is written as 1.
void cvbs_set_default(int type) {
  AdjState& a = A();
  int v;
  {
    std::lock_guard<std::mutex> lk(a.lock);
    if (type == VGA_ADJ_6) return;
    if (type == VGA_ADJ_CONTRAST) v = a.contrast;
    else if (type == VGA_ADJ_BRIGHTNESS) v = a.brightness;
    else if (type == VGA_ADJ_SATURATION) v = a.saturation;
    else {
      con_printf("error of cvbs_set_default adj type = %x\n", unsigned(type));
      return;
    }
  }
  if (type == VGA_ADJ_CONTRAST) lcd_contrast_set(v);
  else if (type == VGA_ADJ_BRIGHTNESS) lcd_brightness_set(v);
  else lcd_saturation_set(v);
}

void vga_reset() {
  AdjState& a = A();
  std::lock_guard<std::mutex> lk(a.lock);
  a.disabled = true;
  a.initialised = false;
  a.contrast = a.brightness = a.saturation = a.adj6 = a.adj8 = 0;
}

// Fills the caller's section from the built-in defaults without touching the kept adjustments or
// the controller. On failure cfg is left as it was.
bool vga_get_default_para(proto::cfg_output_t& cfg) {
  if (core::sys_out_vga != 1) {
    con_printf("error of get default vga para !\n");
    return false;
  }
  con_printf("set default vga para!\n");
  const VgaDefaultPara d;
  cfg.contrast = uint8_t(d.contrast);
  cfg.brightness = int16_t(d.brightness);
  cfg.saturation = int16_t(d.saturation);
  cfg.adj6 = uint8_t(d.adj6);
  cfg.adj8 = uint8_t(d.adj8);
  return true;
}

}  // namespace kiv::local
