// The picture of the LCD controller that drives the output: its default
// parameters (which the configuration's output default takes) and the
// adjustments of contrast, brightness and saturation, written to
// "/proc/flcd200" through the tools server.
#pragma once

#include "protocol/config_records.h"

namespace kiv::local {

// Default VGA parameters: contrast, brightness, saturation and the values of
// the output adjustments 6 and 8.
struct VgaDefaultPara {
  int contrast = 42;
  int brightness = 15;
  int saturation = 0;
  int adj6 = 1;
  int adj8 = 3;
};

// Writes the default VGA parameters into an output section (contrast byte 1,
// brightness bytes 2-3, saturation bytes 4-5, bytes 13 and 14). The output
// has them only when it is VGA; otherwise prints "error of get default vga
// para !" and returns false.
bool vga_get_default_para(proto::cfg_output_t& cfg);

// Output adjustment types.
enum VgaAdj : int { VGA_ADJ_CONTRAST = 0, VGA_ADJ_BRIGHTNESS = 1, VGA_ADJ_SATURATION = 2, VGA_ADJ_6 = 6, VGA_ADJ_8 = 8 };

// Selects the adjustments once: type 0 (composite) disables them, type 1
// (VGA) enables them. A second call prints "vga is already inited ".
void vga_init(int type);
// Keeps the value of type 0, 1, 2, 6 or 8 and applies it (6 and 8 only
// keep it); other types print "error of vga adj type = %x". Nothing while
// the adjustments are disabled.
void vga_adj(int type, int value);
// Composite output: applies the kept value of type 0, 1 or 2 (6 does
// nothing; others print "error of cvbs_set_default adj type = %x").
void cvbs_set_default(int type);

// The LCD controller's setters (tools server, 1 s): contrast v / 8 (at
// least 1), brightness v (-128 written as -127), saturation (v + 128) / 4.
int lcd_contrast_set(int v);
int lcd_brightness_set(int v);
int lcd_saturation_set(int v);

// Back to the state before vga_init (tests).
void vga_reset();

}  // namespace kiv::local
