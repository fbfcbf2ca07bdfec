#include "local/vga_output.h"

#include "base/console.h"
#include "core/sysvars.h"

namespace kiv::local {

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
