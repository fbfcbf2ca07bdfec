#include "local/bchip_script.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "base/unique_fd.h"
#include "core/config_store.h"
#include "core/romextra.h"
#include "core/tools_client.h"

namespace kiv::local {

namespace {

constexpr const char* kScript = "/mnt/mtd/boot.sh";
constexpr size_t kScriptHead = 1024;
constexpr int kSedTimeoutMs = 5000;
constexpr uint32_t kRomTvWord = 5;
constexpr const char* kOutputWords[] = {"cv", "vga", "auto"};
constexpr const char* kTvWords[] = {"PAL", "NTSC"};

// The first 1024 bytes of the script; false when it cannot be read.
bool script_head(std::string& out) {
  UniqueFd fd(::open(root_path(kScript).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[kScriptHead];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  out.assign(buf, n > 0 ? size_t(n) : 0);
  return true;
}

int sed_replace(const char* from, const char* to) {
  char cmd[128];
  std::snprintf(cmd, sizeof cmd, "sed -i 's/%s/%s/g' %s", from, to, kScript);
  con_printf("%s\n", cmd);
  return core::tools_exec(cmd, kSedTimeoutMs, nullptr, 0, nullptr);
}

}  // namespace

int bchip_get_script_output_format() {
  std::string s;
  if (!script_head(s)) return SCRIPT_OUT_VGA;
  for (int i = 0; i < 3; ++i)
    if (s.find(kOutputWords[i]) != std::string::npos) return i;
  con_printf("error read script output config\n");
  return SCRIPT_OUT_CV;
}

int bchip_set_script_display_config(int output, int video_system) {
  int changed = 0;
  if (output > SCRIPT_OUT_AUTO) {
    con_printf("error of input display config type = %d \n", output);
  } else if (output >= 0) {
    const int cur = bchip_get_script_output_format();
    if (cur != output) {
      if (sed_replace(kOutputWords[cur], kOutputWords[output]) != 0)
        con_printf("error exec_simple_cmd 0 bchip_set_script_display_config\n");
      changed = 1;
    }
  }
  if (video_system < 0 || video_system > 1) {
    con_printf("error of input display config sys_pal = %d \n", video_system);
    return changed;
  }
  std::string s;
  script_head(s);
  int tv;
  if (s.find(kTvWords[0]) != std::string::npos) tv = 0;
  else if (s.find(kTvWords[1]) != std::string::npos) tv = 1;
  else {
    con_printf("error of bchip_get_script_output_format \n");
    return changed;
  }
  if (tv != video_system) {
    char cmd[128];
    std::snprintf(cmd, sizeof cmd, "sed -i 's/%s/%s/g' %s", kTvWords[tv], kTvWords[video_system], kScript);
    con_printf("#123---#%s\n", cmd);
    if (core::tools_exec(cmd, kSedTimeoutMs, nullptr, 0, nullptr) != 0)
      con_printf("error exec_simple_cmd 1 bchip_set_script_display_config\n");
    return 1;
  }
  return changed;
}

int bchip_boot_config_sync() {
  proto::cfg_sys_param_t sp;
  core::cfg_get_sys_param(&sp);
  int changed = 0;
  if (bchip_set_script_display_config(SCRIPT_OUT_AUTO, sp.videoSystem) != 0) {
    con_printf("boot script updated\n");
    changed = 1;
  }
  if (core::romextra_valid() && core::romextra_get_tv() != kRomTvWord) {
    core::romextra_set_tv(kRomTvWord);
    con_printf("rom info updated\n");
    clk::sleep_ms(3000);
    changed = 1;
  }
  con_printf("Not necessary to detect module again !!\n");
  return changed;
}

}  // namespace kiv::local
