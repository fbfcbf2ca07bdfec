// The boot script "/mnt/mtd/boot.sh" kept in step with the output and
// TV-system settings: its output word ("cv", "vga" or "auto") and its TV
// word ("PAL" or "NTSC") are found by substring search in its first 1024
// bytes and replaced with sed through the tools server.
#pragma once

namespace kiv::local {

enum ScriptOutput : int { SCRIPT_OUT_CV = 0, SCRIPT_OUT_VGA = 1, SCRIPT_OUT_AUTO = 2 };

// The script's output setting 0, 1 or 2; 1 without the file; 0 (printed
// "error read script output config") when none of the words is there.
int bchip_get_script_output_format();
// Sets the script's output word (an output outside 0-2 changes none; above
// 2 prints "error of input display config type = %d") and its TV word
// (video system 0 PAL, 1 NTSC). 1 when it changed the script, else 0.
int bchip_set_script_display_config(int output, int video_system);
// Start-up: the script's TV word follows the configured video system and
// its output becomes "auto"; the flash data block's video-system word
// becomes 5. 1 when anything changed (the recorder then reboots), else 0.
int bchip_boot_config_sync();

}  // namespace kiv::local
