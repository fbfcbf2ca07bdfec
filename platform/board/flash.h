// The board's flash as the recorder finds it on first start. The flash
// partitions are files below the root: "/dev/mtd2" holds the packed files
// (boot logos) and, at 0xFFB80, the data block `rom_extra`;
// "/dev/mtdblock2" is the same partition through the block driver (a link
// to "mtd2"). The board also carries the boot script "/mnt/mtd/boot.sh"
// (output "auto", TV system "PAL") and the table of files to unpack at start
// "/bin/config/file_table". What is missing is created; nothing that exists
// is touched, so a recorder's changes survive its restarts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv::board {

// Length of the simulated "/dev/mtd2": its first megabyte, which ends in the block.
constexpr size_t kMtd2Size = 0x100000;
// Where the packed files begin in "/dev/mtd2".
constexpr uint32_t kFlashFilesAt = 0x10000;

struct FlashFile {
  std::string name;            // entry name in the block
  std::vector<uint8_t> data;   // unpacked contents
};

// The files the board's flash carries: the menu program's logos, each an
// 8-bit palette image with the window system's 44-byte image header.
std::vector<FlashFile> flash_factory_files();

// Creates whatever of the flash content is missing. 0 / -1.
int flash_first_start();

// The flash partitions that firmware updates write, through the block
// driver: "/dev/mtdblock0" (kernel and root file system) and
// "/dev/mtdblock2" (the partition of "/dev/mtd2"). Writes stop at the end
// of the partition (a short write, then ENOSPC), as on the board.
constexpr size_t kMtdBlock0Size = 0x1C00000;
constexpr size_t kMtdBlock2Size = kMtd2Size;
// Adds the partitions' models to the device seam (board start).
void flash_add_devices();

}  // namespace kiv::board
