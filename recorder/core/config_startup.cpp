/*
 * Brings the stored configuration to the current layout at start and applies the settings that
 * start-up forces on it. Conversion works on the file itself and so precedes config_init, which
 * loads it; later corrections go through the setters and need the loaded store. The other two
 * functions therefore run after startup_load_config.
 */
#include "core/config_startup.h"

#include <unistd.h>

#include "base/console.h"
#include "base/root.h"
#include "core/config_migrate.h"
#include "core/config_sections.h"
#include "core/config_store.h"
#include "core/sysvars.h"
#include "protocol/bytes.h"

namespace kiv::core {

using namespace kiv::proto;

void startup_load_config() {
  uint8_t old[56];
  int ret = config_read_old_header(old);
  const bool have_old = ret == 0;
  const uint16_t v = have_old ? get_le16(old + 8) : 0;
  if (have_old) {
    // The event log changed with the oldest layout.
    if (v < kLayoutOldest) ::unlink(root_path("/mnt/mtd/log.txt").c_str());
    con_printf("old kivVersion=%x\n", v);
    // kLayoutVersion is 0x0641, or 1601, so files of that layout or above skip conversion.
    if (v <= 1600) {
      ret = config_migrate(v, kLayoutVersion);
      // A file that cannot be converted is made afresh with defaults.
      if (ret == -1) ::unlink(root_path("/mnt/mtd/config8.txt").c_str());
    }
  }
  con_printf("xxxx ret = %d, old version = %x\n", ret, v);
  config_init("config8.txt");
  // v still holds the version from before conversion. Once the new header is stored, the next
  // start reads 1601 and skips this block.
  if (have_old && v != kLayoutVersion) {
    cfg_sys_header_default();
    for (int c = 0; c < int(kChannels); ++c) {
      cfg_ptz_t p;
      if (cfg_get_ptz(c, &p) == 0 && p.protocol == 0) {
        p.protocol = 1;
        cfg_set_ptz(c, p);
      }
    }
  }
  if (have_old && v <= 346) cfg_output_default();
  cfg_sys_header_t h;
  cfg_get_sys_header(&h);
  con_printf("new kivVersion=%x\n", h.layoutVersion);
}

void startup_test_mode_settings() {
  con_printf("zzzzzzzzzz run_mode == MODE_TEST\n");
  const int slot = cfg_user_find("default");
  cfg_user_t u;
  if (slot >= 0 && cfg_get_user(slot, &u) == 0) {
    u.rights = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    cfg_set_user(slot, u);
  }
  for (int c = 0; c < int(kChannels); ++c) {
    cfg_ptz_t p;
    p.baudIndex = 1;
    p.protocol = 1;
    p.address = 1;
    cfg_set_ptz(c, p);
  }
  cfg_alarm_ctrl_t a;
  a.outputEnable = 0xFFFF;
  a.armMode.fill(2);
  cfg_set_alarm_ctrl(a);
  cfg_rec_mode_t m;
  m.mode.fill(2);
  cfg_set_rec_mode(m);
}

void startup_encoder_fixups() {
  // The defaults go first; stored after the clamp, they would undo it for the sub streams.
  cfg_sub_enc_param_default();
  cfg_frame_rates_clamp(sysVideoFormat, sysEncodeFormat);
}

}  // namespace kiv::core
