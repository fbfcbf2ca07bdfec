// Return codes carried in cmdReturnCode. A module's codes share its command
// tag space, so several values are also command tags of the same module;
// they are kept here, apart from the tags, so the two are never confused.
#pragma once

#include <cstdint>

namespace kiv::proto {

enum ReturnCode : uint32_t {
  RET_OK = 0,
  // Main module (1).
  MAIN_ERROR_NO_MODULE = 0x10001,  // the router found no module with the destination id
  MAIN_ERROR_PARAM = 0x10002,      // a body too short for its record, a value that may not be stored, or one the store could not keep
  MAIN_ERROR_PORT_CONFLICT = 0x10005,
  MAIN_ERROR_RECORDING = 0x10009,
  MAIN_RET_NEED_REBOOT = 0x1000a,
  // The USB update check (MAIN_CMD_USB_UPDATE) answers one code per case,
  // each shown by the menu's upgrade window as its own message.
  MAIN_ERROR_UPDATE_NO_DEVICE = 0x1000b,   // no USB disk
  MAIN_ERROR_UPDATE_NO_FILE = 0x1000c,     // no update image on the USB disks
  MAIN_ERROR_UPDATE_FILE_CHECK = 0x1000d,  // the image's trailer refused, or its check sum wrong
  MAIN_ERROR_UPDATE_MODEL = 0x1000e,       // a sound image for another model
  // An update asked for without an image that passed the check (also the
  // network upload's refusal by the main module).
  MAIN_ERROR_UPDATE_NO_IMAGE = 0x1000b,
  MAIN_ERROR_UPDATE_SLAVE = 0x1000f,
  MAIN_ERROR_UPDATE_CHECK = 0x10010,
  MAIN_ERROR_UPDATE_FLASH_OPEN = 0x10012,
  MAIN_ERROR_UPDATE_FLASH_WRITE = 0x10013,
  MAIN_ERROR_UPDATE_BUSY = 0x10015,
  MAIN_ERROR_DDNS_REG = 0x1001b,
  // A network set (or a maker DDNS account) with a text that cannot be
  // stored: a line break in it. One code per field, so the menu program can
  // say which; network clients get MAIN_ERROR_PARAM (MAIN_ERROR_DDNS_REG for
  // an account) instead.
  MAIN_ERROR_TEXT_DDNS_HOST = 0x10040,
  MAIN_ERROR_TEXT_DDNS_USER = 0x10041,
  MAIN_ERROR_TEXT_DDNS_PASSWORD = 0x10042,
  MAIN_ERROR_TEXT_PPPOE_USER = 0x10043,
  MAIN_ERROR_TEXT_PPPOE_PASSWORD = 0x10044,
  // The same for the e-mail settings (MAIN_CMD_MAIL): their texts go into
  // the mail's command lines.
  MAIN_ERROR_TEXT_MAIL_SERVER = 0x10045,
  MAIN_ERROR_TEXT_MAIL_SENDER = 0x10046,
  MAIN_ERROR_TEXT_MAIL_USER = 0x10047,
  MAIN_ERROR_TEXT_MAIL_PASSWORD = 0x10048,
  MAIN_ERROR_TEXT_MAIL_RECEIVER = 0x10049,
  // Communication manager (2): the PPPoE dial's replies to MAIN_CMD_PPPOE.
  PPPOE_RET_DIALING = 0x2001a,  // an attempt failed, more follow
  PPPOE_RET_FAILED = 0x2001b,   // the dial gave up
};

// PTZ module (5): answers of a control command (and of a bad settings set).
enum PtzReturnCode : uint32_t {
  PTZ_ERROR_NO_PROTOCOL = 0x50001,  // the channel has no camera protocol (or its line cannot be opened)
  PTZ_ERROR_KIND = 0x50002,         // unknown kind
  PTZ_ERROR_OP = 0x50003,           // operation not allowed for the kind; a settings index out of range; settings not stored
  PTZ_ERROR_DIRECTION = 0x50004,    // pan/tilt direction above 7
  PTZ_ERROR_LENS = 0x50005,         // lens action above 5
  PTZ_ERROR_ACTION = 0x50007,       // action out of range
};

}  // namespace kiv::proto
