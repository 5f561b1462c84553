#pragma once
// The processor's I/O port space. Simulated boards claim ranges [base, base + count) with a
// byte read and a byte write callback (offsets from the base); a driver reads and writes
// ports by number. An access outside every claimed range reads 0xFF (an empty bus), writes
// nothing, and is counted. Word accesses are two or four byte accesses, lowest port first.
#include <cstdint>
#include <functional>

namespace wdm {

struct PortRange {
  uint32_t base = 0;
  uint32_t count = 0;
  std::function<uint8_t(uint32_t offset)> read8;               // null reads 0xFF
  std::function<void(uint32_t offset, uint8_t value)> write8;  // null ignores writes
};

// false (nothing claimed) for a count of 0, a range past port 0xFFFF or one that overlaps a
// claimed range. Callbacks run on the accessing thread, without a kernel lock of their own.
bool ClaimPortRange(PortRange range);
bool ReleasePortRange(uint32_t base);  // false when no range starts there
uint64_t UnclaimedPortAccesses();
size_t ClaimedPortRangeCount();

uint8_t READ_PORT_UCHAR(uint32_t port);
uint16_t READ_PORT_USHORT(uint32_t port);
uint32_t READ_PORT_ULONG(uint32_t port);
void WRITE_PORT_UCHAR(uint32_t port, uint8_t value);
void WRITE_PORT_USHORT(uint32_t port, uint16_t value);
void WRITE_PORT_ULONG(uint32_t port, uint32_t value);

}  // namespace wdm
