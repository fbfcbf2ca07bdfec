/*
 * Tests two containers: a byte buffer that grows on append and is read from a moving position, and
 * a pointer list that may or may not own its items. The list tests share one counter of freed
 * items, which each sets to zero just before the removals it checks.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "net/byte_buffer.h"
#include "net/ptr_list.h"

using namespace kiv::viewer;

TEST(ByteBuffer, AppendGrowsAndKeepsAZeroBehindTheContent) {
  ByteBuffer b(4);
  EXPECT_EQ(b.Capacity(), 5);
  EXPECT_EQ(b.Append("ab", 2), 0);
  EXPECT_EQ(b.Capacity(), 5);  // fits: 2 < 4 free
  EXPECT_EQ(b.Append("cdefg", 5), 0);
  EXPECT_EQ(b.Length(), 7);
  EXPECT_EQ(b.Capacity(), 2 * (5 + 5 + 1));
  EXPECT_EQ(std::memcmp(b.GetData(), "abcdefg", 8), 0);  // with its NUL
  EXPECT_EQ(b.Append("x", -1), ByteBuffer::kShortRead);
}

TEST(ByteBuffer, ShortReadsSetTheErrorFlagAndMoveNothing) {
  ByteBuffer b;
  ASSERT_EQ(b.FromBytes("\x01\x02\x03\x04\x05", 5), 0);
  uint32_t w = 0;
  EXPECT_EQ(b.ReadU32(&w), 0);
  EXPECT_EQ(w, 0x04030201u);  // as stored, little-endian host
  EXPECT_FALSE(b.HasError());
  uint32_t untouched = 0xAAAAAAAA;
  EXPECT_EQ(b.ReadU32(&untouched), ByteBuffer::kShortRead);
  EXPECT_EQ(untouched, 0xAAAAAAAAu);
  EXPECT_TRUE(b.HasError());
  // The failed four-byte read left the position at 4, so the fifth byte can still be read on its
  // own.
  EXPECT_EQ(b.ReadPosition(), 4);
  uint8_t c = 0;
  EXPECT_EQ(b.ReadU8(&c), 0);  // the flag stays, reads that fit go on
  EXPECT_EQ(c, 5);
  EXPECT_TRUE(b.HasError());
  b.Skip(100);
  EXPECT_EQ(b.ReadPosition(), 5);
  // FromBytes starts afresh; -1 takes a text up to its NUL.
  ASSERT_EQ(b.FromBytes("host", -1), 0);
  EXPECT_EQ(b.Length(), 4);
  EXPECT_FALSE(b.HasError());
  EXPECT_EQ(b.GetData()[4], 0);
}

namespace {
int g_freed = 0;
void FreeInt(int* p) {
  ++g_freed;
  delete p;
}
}  // namespace

TEST(PtrList, OwnedItemsAreFreedOnRemoval) {
  PtrList<int> l;
  l.Init(true, FreeInt);
  for (int i = 0; i < 4; ++i) l.Append(new int(i));
  EXPECT_EQ(l.Count(), 4);
  EXPECT_EQ(*l.GetAt(3), 3);
  EXPECT_EQ(l.GetAt(4), nullptr);
  EXPECT_EQ(l.GetAt(-1), nullptr);
  g_freed = 0;
  EXPECT_EQ(l.RemoveAt(0), nullptr);  // freed: nothing of it is handed out
  // The list now holds 1, 2, 3, so index 2 is the item 3; appending 9 then gives 1, 2, 9.
  EXPECT_EQ(l.RemoveAt(2), nullptr);  // the last: appends go on after it
  EXPECT_EQ(g_freed, 2);
  l.Append(new int(9));
  EXPECT_EQ(*l.GetAt(0), 1);
  EXPECT_EQ(*l.GetAt(1), 2);
  EXPECT_EQ(*l.GetAt(2), 9);
  l.RemoveAll();
  // Two single removals plus the three items still in the list make 5.
  EXPECT_EQ(g_freed, 5);
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.RemoveAt(0), nullptr);
}

TEST(PtrList, ItemsNotOwnedAreHandedBackOnRemoval) {
  PtrList<int> l;
  l.Init(false, FreeInt);
  int items[3] = {0, 1, 2};
  // These items live on the stack: FreeInt would delete memory that new never gave, so its counter
  // must stay 0.
  for (int& i : items) l.Append(&i);
  g_freed = 0;
  EXPECT_EQ(l.RemoveAt(1), &items[1]);
  l.RemoveAll();
  EXPECT_EQ(g_freed, 0);
  EXPECT_EQ(l.Count(), 0);
}
