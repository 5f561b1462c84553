// Register access through a mapping token: bounds, alignment, and the host's observer.
#include "platform/win32/mapped_registers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/win32/user_mappings.h"

namespace {

// Filled by the observer below, whose functions capture nothing and so need a global to write to.
// The last address is only compared, never read through.
struct MappedAccessesSeen {
  int reads = 0;
  std::vector<uint32_t> writes;
  const volatile void* last = nullptr;
};
MappedAccessesSeen gMappedAccesses;

const win32::MappedRegisterObserver kMappedAccessObserver{
    [](const volatile void* reg, unsigned) {
      ++gMappedAccesses.reads;
      gMappedAccesses.last = reg;
    },
    [](const volatile void* reg, unsigned, uint32_t value) {
      gMappedAccesses.writes.push_back(value);
      gMappedAccesses.last = reg;
    }};

TEST(MappedRegisters, ReachOnlyWholeAlignedRegistersOfAMappedArea) {
  // Sixteen aligned bytes hold four registers. The token from MapIntoProcess is a 32-bit number
  // that stands for the array's address, so offsets are added to the token.
  alignas(8) std::array<uint8_t, 16> bytes{};
  const uint32_t base = win32::MapIntoProcess(bytes.data(), bytes.size());
  ASSERT_NE(base, 0u);
  gMappedAccesses = {};
  win32::SetMappedRegisterObserver(&kMappedAccessObserver);

  // Offset 12 is the last whole register, bytes 12 to 15. The low byte 0x44 lands first and the
  // high byte 0x11 last, as on any little-endian machine.
  EXPECT_TRUE(win32::WriteMappedRegister(base + 12, 0x11223344));
  EXPECT_EQ(bytes[12], 0x44);
  EXPECT_EQ(bytes[15], 0x11);
  uint32_t value = 0;
  EXPECT_TRUE(win32::ReadMappedRegister(base + 12, &value));
  EXPECT_EQ(value, 0x11223344u);
  EXPECT_EQ(gMappedAccesses.reads, 1);
  EXPECT_EQ(gMappedAccesses.writes, std::vector<uint32_t>{0x11223344});
  EXPECT_EQ(gMappedAccesses.last, bytes.data() + 12);

  // Past the end, unaligned, or in no area: nothing reached, nothing observed.
  for (uint32_t address : {base + 14, base + 16, base + 2, 0u, base + 0x100000}) {
    SCOPED_TRACE(address);
    // A marker value: a refused read must leave the caller's variable untouched.
    value = 7;
    EXPECT_FALSE(win32::ReadMappedRegister(address, &value));
    EXPECT_EQ(value, 7u);
    EXPECT_FALSE(win32::WriteMappedRegister(address, 1));
  }
  // Still the counts from the one write and one read above, so refused accesses never reach the
  // observer.
  EXPECT_EQ(gMappedAccesses.reads, 1);
  EXPECT_EQ(gMappedAccesses.writes.size(), 1u);

  win32::SetMappedRegisterObserver(nullptr);
  EXPECT_TRUE(win32::WriteMappedRegister(base, 5));  // no observer: the plain access
  EXPECT_EQ(bytes[0], 5);
  EXPECT_EQ(gMappedAccesses.writes.size(), 1u);

  // The array still exists, but its token is dead: the write is refused and byte 0 keeps the 5.
  ASSERT_TRUE(win32::UnmapFromProcess(base));
  EXPECT_FALSE(win32::WriteMappedRegister(base, 6));
  EXPECT_EQ(bytes[0], 5);
}

}  // namespace
