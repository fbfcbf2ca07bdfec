// The VGA output's default picture parameters (LCD controller), which the
// configuration's output default takes.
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

}  // namespace kiv::local
