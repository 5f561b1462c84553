/*
 * Exercises the ways a driver and the server reach memory and ports: claimed port ranges with
 * callbacks, physical windows backed by a plain vector, descriptors mapped to 32-bit user
 * addresses, and watchers on register calls. The pattern is to set up a mapping, check that both
 * sides see the same bytes, then undo it and check that the old address or a second undo finds
 * nothing. Zero-length and overlapping requests must be refused. The live counts at the end of
 * several tests show that nothing was left behind.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "platform/wdm/io_memory.h"
#include "platform/wdm/mdl.h"
#include "platform/wdm/port_space.h"
#include "platform/wdm/tests/fakes/manual_kernel.h"
#include "platform/win32/user_mappings.h"
#include "platform/win32/win32_api.h"

namespace wdm {
namespace {

using testing::ManualKernel;

TEST(PortSpace, ClaimedRangesServeTheirPortsAndTheRestReadsFF) {
  ManualKernel k;
  std::array<uint8_t, 12> registers{};
  std::vector<std::pair<uint32_t, uint8_t>> writes;
  PortRange board;
  board.base = 0x300;
  board.count = 12;
  // The callbacks get the offset from the base, not the port number: port 0x301 arrives as 1.
  board.read8 = [&](uint32_t offset) { return registers[offset]; };
  board.write8 = [&](uint32_t offset, uint8_t value) { writes.emplace_back(offset, value); };
  ASSERT_TRUE(ClaimPortRange(board));

  registers[1] = 0x42;
  registers[2] = 0x17;
  EXPECT_EQ(READ_PORT_UCHAR(0x301), 0x42);
  EXPECT_EQ(READ_PORT_USHORT(0x301), 0x1742);  // low port first
  WRITE_PORT_UCHAR(0x303, 0x8B);
  // 0x30A is offset 10, so the low byte 0x34 goes to 10 and the high byte 0x12 to 11, the last
  // port of the range.
  WRITE_PORT_USHORT(0x30A, 0x1234);
  EXPECT_EQ(writes, (std::vector<std::pair<uint32_t, uint8_t>>{{3, 0x8B}, {10, 0x34}, {11, 0x12}}));
  EXPECT_EQ(UnclaimedPortAccesses(), 0u);

  // Outside every range: 0xFF, nothing written, each access counted.
  EXPECT_EQ(READ_PORT_UCHAR(0x30C), 0xFF);
  EXPECT_EQ(READ_PORT_UCHAR(0x2FF), 0xFF);
  WRITE_PORT_UCHAR(0x400, 1);
  // Each port of a wide access is looked up by itself: 0x30B gives the low byte, and 0x30C to
  // 0x30E give 0xFF each.
  EXPECT_EQ(READ_PORT_ULONG(0x30B), 0xFFFFFF00u | registers[11]);  // one port inside, three out
  // Counted per port, not per call: two byte reads, one byte write and three ports of the long
  // read make 6.
  EXPECT_EQ(UnclaimedPortAccesses(), 6u);
  EXPECT_EQ(writes.size(), 3u);
}

TEST(PortSpace, OverlappingEmptyAndOutOfRangeClaimsFail) {
  ManualKernel k;
  ASSERT_TRUE(ClaimPortRange(PortRange{0x300, 8, nullptr, nullptr}));
  // The claimed range is 0x300 to 0x307. This claim shares its last port, the next one (0x2F8 to
  // 0x300) its first; the third is empty, and the fourth would end at 0x10000, past the 16-bit
  // port space.
  EXPECT_FALSE(ClaimPortRange(PortRange{0x307, 2, nullptr, nullptr}));
  EXPECT_FALSE(ClaimPortRange(PortRange{0x2F8, 9, nullptr, nullptr}));
  EXPECT_FALSE(ClaimPortRange(PortRange{0x500, 0, nullptr, nullptr}));
  EXPECT_FALSE(ClaimPortRange(PortRange{0xFFFF, 2, nullptr, nullptr}));
  EXPECT_TRUE(ClaimPortRange(PortRange{0x308, 8, nullptr, nullptr}));  // adjacent
  EXPECT_EQ(READ_PORT_UCHAR(0x300), 0xFF);                             // no read callback
  EXPECT_TRUE(ReleasePortRange(0x300));
  EXPECT_FALSE(ReleasePortRange(0x300));
  // The adjacent range at 0x308 is still claimed; releasing its neighbour left it alone.
  EXPECT_EQ(ClaimedPortRangeCount(), 1u);
}

TEST(IoMemory, MapsInsideAWindowOnly) {
  ManualKernel k;
  std::vector<uint8_t> window(0x2000);
  ASSERT_TRUE(AddIoMemoryWindow(0xE0000000, window.data(), 0x2000));
  EXPECT_FALSE(AddIoMemoryWindow(0xE0001000, window.data(), 0x100));  // overlaps
  auto* registers =
      static_cast<uint8_t*>(MmMapIoSpace(0xE0001000, 0x1000, MemoryCaching::NonCached));
  // The mapping is a pointer into the window's own memory, not a copy. It starts at 0x1000 and
  // ends exactly at the window's end, and one byte more is refused below.
  ASSERT_EQ(registers, window.data() + 0x1000);
  WRITE_REGISTER_UCHAR(registers + 0x3A, 0x5A);
  // 0x1000 for the mapping plus 0x3A for the register gives 0x103A in the window.
  EXPECT_EQ(window[0x103A], 0x5A);
  EXPECT_EQ(MmMapIoSpace(0xE0001000, 0x1001, MemoryCaching::NonCached), nullptr);  // past the end
  EXPECT_EQ(MmMapIoSpace(0xD0000000, 4, MemoryCaching::NonCached), nullptr);
  k.TheKernel().FailNext(KernelCall::MapIoSpace);
  EXPECT_EQ(MmMapIoSpace(0xE0000000, 4, MemoryCaching::NonCached), nullptr);
  // Only the first mapping counts; the three refused ones left nothing behind.
  EXPECT_EQ(MappedIoSpaceCount(), 1u);
  MmUnmapIoSpace(registers, 0x1000);
  EXPECT_EQ(MappedIoSpaceCount(), 0u);
  // A second unmap changes nothing but leaves a message in the trace.
  MmUnmapIoSpace(registers, 0x1000);
  EXPECT_TRUE(k.Trace().Contains("which is not mapped"));
}

TEST(UserMappings, ATokenResolvesToTheSameBytesAndToNothingAfterUnmap) {
  ManualKernel k;
  std::vector<uint8_t> area(2068, 0);
  Mdl* mdl = IoAllocateMdl(area.data(), static_cast<uint32_t>(area.size()));
  ASSERT_NE(mdl, nullptr);
  // 0 is the answer for no mapping. A descriptor has to be built before it can be mapped, and can
  // be mapped only once at a time.
  EXPECT_EQ(MmMapLockedPagesUser(mdl, KProcessorMode::UserMode), 0u);  // not built yet
  MmBuildMdlForNonPagedPool(mdl);
  const uint32_t token = MmMapLockedPagesUser(mdl, KProcessorMode::UserMode);
  ASSERT_NE(token, 0u);
  EXPECT_EQ(MmMapLockedPagesUser(mdl, KProcessorMode::UserMode), 0u);  // mapped already

  // The server's side: the same bytes, both ways; an address inside resolves to the rest.
  std::span<uint8_t> bytes = win32::ResolveUserAddress(token);
  ASSERT_EQ(bytes.size(), area.size());
  EXPECT_EQ(bytes.data(), area.data());
  area[4] = 0x99;
  EXPECT_EQ(bytes[4], 0x99);
  bytes[2067] = 0x11;
  EXPECT_EQ(area[2067], 0x11);
  // 2068 - 2000 = 68 bytes are left from there to the end of the area.
  EXPECT_EQ(win32::ResolveUserAddress(token + 2000).size(), 68u);
  EXPECT_TRUE(win32::ResolveUserAddress(token + 2068).empty());  // one past the end

  // Made-up addresses resolve to nothing.
  for (uint32_t madeUp : {0u, 1u, token - 1, 0xDEADBEEFu, 0xFFFFFFFFu}) {
    EXPECT_TRUE(win32::ResolveUserAddress(madeUp).empty()) << madeUp;
  }

  MmUnmapLockedPages(token, mdl);
  EXPECT_TRUE(win32::ResolveUserAddress(token).empty());
  EXPECT_EQ(mdl->userAddress, 0u);

  // Mapped again, it gets another address; the old one still resolves to nothing.
  const uint32_t again = MmMapLockedPagesUser(mdl, KProcessorMode::UserMode);
  EXPECT_NE(again, 0u);
  // A new address keeps a stale one held by the server from reaching the new mapping.
  EXPECT_NE(again, token);
  EXPECT_TRUE(win32::ResolveUserAddress(token).empty());
  // Freed while mapped: unmapped, and the fault traced.
  IoFreeMdl(mdl);
  EXPECT_TRUE(win32::ResolveUserAddress(again).empty());
  EXPECT_TRUE(k.Trace().Contains("still mapped"));
  EXPECT_EQ(LiveMdlCount(), 0u);
}

TEST(UserMappings, ManyAreasGetDisjointAddresses) {
  // 70000 is more than 64 KiB (65536), so handing out addresses in fixed 64 KiB steps would make
  // neighbours overlap.
  std::vector<std::vector<uint8_t>> areas(50, std::vector<uint8_t>(70000));
  std::vector<uint32_t> tokens;
  for (auto& area : areas) tokens.push_back(win32::MapIntoProcess(area.data(), 70000));
  for (size_t i = 0; i < areas.size(); ++i) {
    ASSERT_NE(tokens[i], 0u);
    // Checked once all areas are mapped: the last byte of each must still resolve to its own area
    // and not to the following one.
    EXPECT_EQ(win32::ResolveMappedBytes(tokens[i] + 69999).data(), areas[i].data() + 69999);
  }
  for (uint32_t token : tokens) EXPECT_TRUE(win32::UnmapFromProcess(token));
  EXPECT_FALSE(win32::UnmapFromProcess(tokens[0]));
  EXPECT_EQ(win32::MapIntoProcess(nullptr, 4), 0u);
  EXPECT_EQ(win32::MapIntoProcess(areas[0].data(), 0), 0u);
  EXPECT_EQ(win32::MappedAreaCount(), 0u);
}

TEST(MdlHolders, AnEmptyHolderFreesNothingAndAnOwnedOneIsFreedOnce) {
  ManualKernel k;
  uint8_t buffer[16] = {};
  MdlHolder empty;
  empty.FreeOwnedMdl();
  EXPECT_EQ(LiveMdlCount(), 0u);

  MdlHolder borrowed{IoAllocateMdl(buffer, 16), false};
  // Kept apart because FreeOwnedMdl clears the holder's pointer even when it frees nothing;
  // without this copy the descriptor could not be freed below.
  Mdl* const borrowedMdl = borrowed.mdl;
  borrowed.FreeOwnedMdl();
  EXPECT_EQ(borrowed.mdl, nullptr);
  EXPECT_EQ(LiveMdlCount(), 1u);  // not the holder's to free
  IoFreeMdl(borrowedMdl);

  MdlHolder owned{IoAllocateMdl(buffer, 16), true};
  EXPECT_EQ(LiveMdlCount(), 1u);
  owned.FreeOwnedMdl();
  // The first call cleared both the pointer and the flag, so this one finds nothing to free, and
  // the trace must show no complaint about it.
  owned.FreeOwnedMdl();
  EXPECT_EQ(owned.mdl, nullptr);
  EXPECT_FALSE(owned.owned);
  EXPECT_EQ(LiveMdlCount(), 0u);
  EXPECT_FALSE(k.Trace().Contains("no live descriptor"));

  k.TheKernel().FailNext(KernelCall::AllocateMdl);
  EXPECT_EQ(IoAllocateMdl(buffer, 16), nullptr);
  // A zero length gives no descriptor even without an injected failure.
  EXPECT_EQ(IoAllocateMdl(buffer, 0), nullptr);
}

}  // namespace
}  // namespace wdm

namespace wdm {
namespace {

// Records what the register calls tell it; a read of offset 6 answers 0x5A.
struct RecordingWatcher : RegisterWatcher {
  // One entry per call in call order: r or w, the offset, a slash and the width in bytes; for
  // writes also the value in decimal.
  std::vector<std::string> seen;
  // Must point at the watched memory before offset 6 is read, since BeforeRead writes through it.
  uint8_t* bytes = nullptr;
  void BeforeRead(uint32_t offset, unsigned width) override {
    seen.push_back("r" + std::to_string(offset) + "/" + std::to_string(width));
    // Runs before the register is loaded, so the value stored here is the one that the read
    // returns.
    if (offset == 6) bytes[6] = 0x5A;
  }
  void AfterWrite(uint32_t offset, unsigned width, uint32_t value) override {
    seen.push_back("w" + std::to_string(offset) + "/" + std::to_string(width) + "=" +
                   std::to_string(value));
  }
};

TEST(RegisterWatch, TheWatcherSeesRegisterCallsInItsMemoryOnly) {
  // Twice the watched size, so the write at offset 16 misses the watcher but still lands inside
  // the vector.
  std::vector<uint8_t> memory(32, 0);  // the first 16 bytes watched
  std::vector<uint8_t> other(16, 0);
  RecordingWatcher watcher;
  watcher.bytes = memory.data();
  ASSERT_TRUE(WatchRegisters(memory.data(), 16, &watcher));
  EXPECT_FALSE(WatchRegisters(memory.data() + 8, 16, &watcher));  // overlaps
  EXPECT_FALSE(WatchRegisters(other.data(), 0, &watcher));
  EXPECT_FALSE(WatchRegisters(other.data(), 16, nullptr));

  WRITE_REGISTER_UCHAR(memory.data() + 1, 7);
  WRITE_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(memory.data() + 2), 0x1234);
  // Offset 12 with width 4 ends at byte 15, the last one watched.
  WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(memory.data() + 12), 99);
  EXPECT_EQ(READ_REGISTER_UCHAR(memory.data() + 6), 0x5A);  // answered before the read
  EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(memory.data() + 2)), 0x1234);
  // Past the end and other memory: not this watcher's.
  WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(memory.data() + 16), 1);
  WRITE_REGISTER_UCHAR(other.data(), 1);
  // 4660 is 0x1234 in decimal. The writes at offset 16 and to the other vector are absent.
  EXPECT_EQ(watcher.seen,
            (std::vector<std::string>{"w1/1=7", "w2/2=4660", "w12/4=99", "r6/1", "r2/2"}));
  EXPECT_TRUE(UnwatchRegisters(memory.data()));
  EXPECT_FALSE(UnwatchRegisters(memory.data()));
  // Without a watcher the write still reaches memory, and the log stays at its five entries.
  WRITE_REGISTER_UCHAR(memory.data(), 3);
  EXPECT_EQ(memory[0], 3);
  EXPECT_EQ(watcher.seen.size(), 5u);
}

}  // namespace
}  // namespace wdm
