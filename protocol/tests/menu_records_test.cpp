// Records the menu program reads and writes: each at its bytes, and the
// flash block's entry checks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/backup.h"
#include "protocol/communi_cmd.h"
#include "protocol/main_cmd.h"
#include "protocol/panel_ptz.h"
#include "protocol/rec_cmd.h"
#include "protocol/rom_extra.h"

using namespace kiv::proto;
using Bytes = std::vector<uint8_t>;

TEST(MenuRecords, EachAtItsBytes) {
  switch_info_t s;
  std::memcpy(s.user.data(), "admin\0\0\0", 8);
  // Eight characters fill the field, so the password carries no terminator; the fixed copy length
  // leaves out the literal's own NUL.
  std::memcpy(s.password.data(), "pw345678", 8);
  s.kind = 2;
  s.split = 1;
  s.page = 1;
  s.pending = 2;
  s.new_resolution = 0;
  s.old_device = 1;
  // The two bytes differ, so a swapped byte order would show in the last two bytes expected below.
  s.audio_mask = 0x0108;
  Bytes b(switch_info_t::kSize);
  switch_info_encode(s, b.data());
  const Bytes want_s = {'a', 'd', 'm', 'i', 'n', 0, 0, 0, 'p', 'w', '3',  '4',
                        '5', '6', '7', '8', 2,   1, 1, 2, 0,   1,   0x08, 0x01};
  EXPECT_EQ(b, want_s);
  const switch_info_t s2 = switch_info_decode(b.data());
  EXPECT_EQ(s2.audio_mask, 0x0108);
  EXPECT_EQ(s2.pending, 2);
  EXPECT_EQ(s2.user, s.user);

  online_user_t u;
  std::memcpy(u.name.data(), "operator", 8);  // eight letters: no terminator
  u.addr = 0xC0A80105;                        // 192.168.1.5
  b.assign(online_user_t::kSize, 0);
  online_user_encode(u, b.data());
  // The address follows the eighth letter directly, low byte first, making 12 bytes in all.
  EXPECT_EQ(b, (Bytes{'o', 'p', 'e', 'r', 'a', 't', 'o', 'r', 0x05, 0x01, 0xA8, 0xC0}));
  EXPECT_EQ(online_user_decode(b.data()).addr, u.addr);

  // The numbers are chosen to expose the byte order: 5000000 is 0x004C4B40 and goes out as 40 4B
  // 4C 00. The end lies 3600 after the start, so mixing up those two columns would fail.
  rec_search_row_t r{0x01020304, 5000000, 1262304000, 1262307600, 7, 2, 0x19, 0x13, 1262304000};
  b.assign(kRecSearchRecordSize, 0);
  rec_search_row_encode(r, b.data());
  EXPECT_EQ(b, (Bytes{0x04, 0x03, 0x02, 0x01, 0x40, 0x4B, 0x4C, 0x00, 0x00, 0x3B, 0x3D, 0x4B,
                      0x10, 0x49, 0x3D, 0x4B, 7,    2,    0x19, 0x13, 0x00, 0x3B, 0x3D, 0x4B}));
  const rec_search_row_t r2 = rec_search_row_decode(b.data());
  EXPECT_EQ(r2.end, r.end);
  EXPECT_EQ(r2.location, 0x13);

  b.assign(kBackupStartHeadSize, 0);
  backup_start_head_encode({3, 0x0102}, b.data());
  EXPECT_EQ(b, (Bytes{3, 0, 2, 1}));
  EXPECT_EQ(backup_start_head_decode(b.data()).count, 0x0102);
  // The buffer is filled with 0xEE instead of zeros, so each zero expected below must have been
  // written by the encoder.
  b.assign(kBackupRangeInfoSize, 0xEE);
  backup_range_info_encode({1, 2, 3, 255}, b.data());
  EXPECT_EQ(b, (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 255, 0, 0, 0}));
  EXPECT_EQ(backup_range_info_decode(b.data()).type, 255);
  // The size sits in bytes 4 to 7, low byte first: 00 10 00 00 is 0x1000.
  const uint8_t answer[8] = {4, 0, 0, 0, 0, 0x10, 0, 0};
  EXPECT_EQ(backup_range_answer_decode(answer).kb, 0x1000u);

  // Three values make a four-byte body; the last byte is zero.
  EXPECT_EQ(ptz_ctrl_encode({1, 7, 31}), (std::array<uint8_t, 4>{1, 7, 31, 0}));
}

TEST(RomExtraBlock, EntriesAreTakenOnlyWhole) {
  rom_extra_t b;
  // strncpy fills the rest of the name field with zeros, which gives these shorter names their
  // terminator.
  auto set = [&](size_t i, const char* name, uint32_t unpacked, uint32_t packed, uint32_t offset) {
    std::strncpy(b.entries[i].name.data(), name, kRomExtraNameLen);
    b.entries[i].unpackedSize = unpacked;
    b.entries[i].packedSize = packed;
    b.entries[i].offset = offset;
  };
  // The sizes are set to 10 so that a refusal of this entry can't be put down to empty data.
  std::memset(b.entries[0].name.data(), 'x', kRomExtraNameLen);  // no terminator
  b.entries[0].unpackedSize = b.entries[0].packedSize = 10;
  set(1, "logo_empty", 0, 10, 0x1000);
  set(2, "logo_huge", kRomEntryMaxBytes + 1, 10, 0x1000);
  set(3, "logo_far", 100, 50, 0xFFFE0);  // past the end of a 1 MB device
  set(4, "a_logo_split_P_b", 100, 50, 0x1000);
  set(5, "logo_split_P", 100, 50, 0x2000);
  set(19, "logo_last", 100, 50, 0x3000);
  // Indexes 0 to 18 are in use, which leaves entry 19 just outside until the count is raised
  // below.
  b.entryCount = 19;
  EXPECT_EQ(rom_extra_find(b, "xxx"), -1);
  EXPECT_EQ(rom_extra_find(b, "logo_empty"), -1);
  // One byte above the limit on the unpacked size is enough for a refusal.
  EXPECT_EQ(rom_extra_find(b, "logo_huge"), -1);
  EXPECT_EQ(rom_extra_find(b, "logo_far"), 3);  // no device size: no bound
  // 0xFFFE0 + 50 is 0x100012, so even the packed data ends 18 bytes past the device.
  EXPECT_EQ(rom_extra_find(b, "logo_far", 0x100000), -1);
  // Entry 5 has exactly this name, yet entry 4 wins: the search matches part of a name and goes by
  // table order.
  EXPECT_EQ(rom_extra_find(b, "logo_split_P", 0x100000), 4);  // the first whose name holds it
  EXPECT_EQ(rom_extra_find(b, "logo_last"), -1);              // beyond the count
  b.entryCount = 0xFFFFFFFFu;                                 // a count beyond the 20 that fit
  // The count is capped at the table size, so the last entry is found and nothing after it is
  // read.
  EXPECT_EQ(rom_extra_find(b, "logo_last"), 19);
}
