// The menu's text descriptors: for every language and video standard the
// captions, labels and messages in the language's code page and the window
// and control rectangles. The tables are generated at build time from
// menu/screens/texts/ (gen/make_descs.py, checked by gen/check_texts.py);
// English gives every entry, a language whose table has not landed yet
// falls back to English's.
#pragma once

#include <cstdint>

namespace kiv::menu {

constexpr int LANG_COUNT = 21;
constexpr int LANG_ENGLISH = 1;
constexpr int LANG_CAPTIONS = 53;  // by window id
constexpr int LANG_LABELS = 726;   // by control id
constexpr int LANG_MESSAGES = 329;

// Window rectangles are screen coordinates of a 720 x 576 (PAL/VGA) or
// 720 x 480 (NTSC) screen; control rectangles are relative to the client
// area of the control's window.
struct win_rect_t {
  int32_t x, y, width, height;
};

// One language on one video standard. The two descriptors of a language
// share everything but the window rectangles.
struct lang_desc_t {
  const char* const* captions;   // [LANG_CAPTIONS]
  const char* const* labels;     // [LANG_LABELS]
  const char* const* messages;   // [LANG_MESSAGES]
  const win_rect_t* win_rects;   // [LANG_CAPTIONS]
  const win_rect_t* ctrl_rects;  // [LANG_LABELS]
};

struct lang_info_t {
  const char* face;      // the font face of the language
  const char* own_name;  // the language's name in its own script and code page
};

// [code][0]: the NTSC descriptor, [code][1]: the PAL/VGA one.
extern const lang_desc_t lang_descs[LANG_COUNT][2];
extern const lang_info_t lang_table[LANG_COUNT];

// Texts screens keep beside the descriptors, in the same tables and with
// the same checks (the generator asserts this order).
enum lang_extra_t {
  LANG_EXTRA_NETSET_DHCP,              // NETSET's DHCP check box 339
  LANG_EXTRA_NETSET_UPNP,              // NETSET's UPnP check box 341
  LANG_EXTRA_NETSET_DDNS_SUBMIT,       // NETSET's DDNS register button 340
  LANG_EXTRA_NETSET_DDNS_FAILED,       // the registration's failure box
  LANG_EXTRA_NETSET_DDNS_DONE,         // the registration's success box
  LANG_EXTRA_OUTPUT_TV,                // OUTPUTWND's device list: TV
  LANG_EXTRA_OUTPUT_VGA,               // OUTPUTWND's device list: VGA
  LANG_EXTRA_OUTPUT_DEVICE_QUESTION,   // OUTPUTWND's device countdown ("%d")
  LANG_EXTRA_BACKUP_ALL,               // BAKUPWND's type of a range of every type
  LANG_EXTRA_DISK_TIP,                 // the tip of an unformatted disk
  LANG_EXTRA_BACKUP_STOPPED,           // BAKUPWND's result of a stopped job
  LANG_EXTRA_BACKUP_EMPTY,             // BAKUPWND's refusal of a job without files
  LANG_EXTRA_NETSET_TEXT_REFUSED,      // NETSET's box for a text that cannot be stored ("%s": the field)
  LANG_EXTRA_DISK_DAMAGED,             // a disk's damaged partition ("%d": 1-4)
  LANG_EXTRA_DISK_NO_ANSWER,           // a disk that does not answer while another records (after its name)
  LANG_EXTRA_DISK_INDEX_QUESTION,      // the question to initialise a disk whose index partition is damaged (titled with its name)
  LANG_EXTRA_DISK_NOT_RESPONDING,      // a disk that does not answer (DISKWND's type; after its name in a notice)
  LANG_EXTRA_COUNT
};
extern const char* const lang_extras[LANG_COUNT][LANG_EXTRA_COUNT];

// English's printf conversions of every message, in order ("d" for
// "%d", "u%" for "%u%%", "" for none). Every language's message has the
// same ones: the build refuses a table where they differ.
extern const char* const lang_msg_args[LANG_MESSAGES];

// The descriptor of a language (0-20) for `pal_vga_flag` (1: PAL or VGA, 0:
// NTSC); null for any other code.
inline const lang_desc_t* lang_descriptor(int code, int pal_vga_flag) {
  if (code < 0 || code >= LANG_COUNT) return nullptr;
  return &lang_descs[code][pal_vga_flag ? 1 : 0];
}

}  // namespace kiv::menu
