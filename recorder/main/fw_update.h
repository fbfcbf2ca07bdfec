// Firmware update images (protocol/fw_image.h): the update record, the
// three checks, the search on USB disks and the write into the flash
// partitions.
//
// The update record holds one image: its path (a target path), a copy of
// its trailer, and once the full check passed, the image mapped read-only
// with its sub-images and the prepared flash data block. Every count,
// offset and length of a trailer is checked against the file before it is
// used; nothing is written to flash before the full check passed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/fw_image.h"

namespace kiv::core {

// Results of the checks and of the flash write.
enum ImgResult : int {
  IMGUP_OK = 0,
  IMGUP_ERR_QUICK_CHECK = 3,
  IMGUP_ERR_FULL_CHECK = 4,
  IMGUP_ERR_OPEN_FLASH_DEV = 7,
  IMGUP_ERR_WRITE_FLASH_DEV = 8,
  IMGUP_ERR_TRAILER = 9,
};

// Results of img_find_on_usb.
enum ImgFind : int { IMG_FOUND = 0, IMG_NO_USB_DISK = 1, IMG_NOT_ON_USB = 2 };

// With a trailer (124 bytes) checks that copy; with null reads the trailer
// of the image at the recorded path (shorter than 0x1E00000 bytes, at least
// a trailer long, every sub-image inside the file). The magic must be the
// one of the trailer's version, the count at most 5, every type must have
// one of the bits 0x107. 0 accepted (the trailer is kept), 9 refused.
int img_check_trailer(const uint8_t* trailer);
// Records `path` (a target path) as the image path and compares the sampled
// XOR of the file with the trailer's quick sum. 0, or 3.
int img_quick_check(const char* path);
// Maps the recorded image, checks its trailer against the file, its full
// sum when the selector asks for it, and prepares the flash data block of
// its type-2 sub-image (romextra_merge). 0, or 4.
int img_full_check();
// Wait 0: clears the update record, 0. Otherwise looks `seconds` times, a
// second apart, for a USB disk, then for "mbootpImage" in the mounted
// partitions in order; the first found becomes the image path.
int img_find_on_usb(int wait, int seconds);

// The progress callback of the flash write: percent, and the request's seq
// and param.
using ImgProgress = std::function<void(int percent, uint32_t seq, uint32_t param)>;
// Writes the checked image's sub-images of type 1 to "/dev/mtdblock0" and
// of type 2 to "/dev/mtdblock2" in trailer order, 1 MB at a time, each
// piece synced; the prepared flash data block replaces the type-2
// sub-image's own at 0xFFB80. Progress 10, then for sub-image 0 from 50 in
// steps of 30 / its pieces, 80 after it, 90 before sub-image 1. 0; 7 a
// partition cannot be opened; 8 a short write.
int img_write_flash(const ImgProgress& progress, uint32_t seq, uint32_t param);

// The recorded image: path ("" when none), and the trailer as last read.
std::string img_path();
proto::img_trailer_t img_trailer();
// 1 when the recorded image passed the trailer and quick checks and is of
// this recorder's model, so that an update may start.
int img_ready();
// Forgets the record and releases the mapping.
void img_update_clear();

}  // namespace kiv::core
