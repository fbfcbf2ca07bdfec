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
#include "base/words.h"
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

// The first of the words, in their order, that the text holds as a whole
// word; -1 for none.
template <size_t N>
int first_word(const std::string& text, const char* const (&words)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (has_word(text, words[i])) return int(i);
  return -1;
}

// The script's TV word: 0 PAL, 1 NTSC, -1 none (or no script).
int script_tv() {
  std::string s;
  if (!script_head(s)) return -1;
  return first_word(s, kTvWords);
}

// Replaces the setting word `from` with `to` where it stands as a whole
// word, as the tools server's sed understands it ("\<" and "\>").
void sed_replace(const char* from, const char* to, bool tv_word, const char* fail) {
  char cmd[128];
  std::snprintf(cmd, sizeof cmd, "sed -i 's/\\<%s\\>/%s/g' %s", from, to, kScript);
  con_printf(tv_word ? "#123---#%s\n" : "%s\n", cmd);
  if (core::tools_exec(cmd, kSedTimeoutMs, nullptr, 0, nullptr) != 0) con_printf("%s\n", fail);
}

}  // namespace

int bchip_get_script_output_format() {
  std::string s;
  if (!script_head(s)) return SCRIPT_OUT_VGA;
  const int w = first_word(s, kOutputWords);
  if (w >= 0) return w;
  con_printf("error read script output config\n");
  return SCRIPT_OUT_CV;
}

// The script counts as changed only when it reads back with the new word:
// a sed that fails, or finds no whole word to replace, asks for no reboot.
int bchip_set_script_display_config(int output, int video_system) {
  int changed = 0;
  if (output > SCRIPT_OUT_AUTO) {
    con_printf("error of input display config type = %d \n", output);
  } else if (output >= 0) {
    const int cur = bchip_get_script_output_format();
    if (cur != output) {
      sed_replace(kOutputWords[cur], kOutputWords[output], false,
                  "error exec_simple_cmd 0 bchip_set_script_display_config");
      if (bchip_get_script_output_format() == output) changed = 1;
    }
  }
  if (video_system < 0 || video_system > 1) {
    con_printf("error of input display config sys_pal = %d \n", video_system);
    return changed;
  }
  const int tv = script_tv();
  if (tv < 0) {
    con_printf("error of bchip_get_script_output_format \n");
    return changed;
  }
  if (tv != video_system) {
    sed_replace(kTvWords[tv], kTvWords[video_system], true,
                "error exec_simple_cmd 1 bchip_set_script_display_config");
    if (script_tv() == video_system) changed = 1;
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
