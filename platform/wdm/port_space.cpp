/*
 * Routes port accesses to the callbacks of the range that claimed the port. Claimed ranges sit in
 * a map keyed by base and never overlap, so a lookup or an overlap check needs to look only at
 * neighbouring entries. Wider accesses are built from the byte functions, so each byte is looked
 * up separately and may land in a different range.
 */
#include "platform/wdm/port_space.h"

#include <iterator>

#include "platform/wdm/kernel_state.h"

namespace wdm {

namespace {

constexpr uint32_t kPortLimit = 0x10000;

// The range that holds port, or null (counted as an unclaimed access). The callbacks then run
// outside the lock: a board may take its own locks or raise an interrupt.
std::shared_ptr<PortRange> RangeOf(Kernel::State& k, uint32_t port) {
  std::lock_guard<std::mutex> lk(k.portMutex);
  // upper_bound finds the first range starting above port, so the one before it is the only
  // candidate. For base 0x300 and count 0x10, port 0x30F gives 15 < 16 and matches; 0x310 gives 16
  // and does not.
  auto it = k.ports.upper_bound(port);
  if (it != k.ports.begin()) {
    --it;
    if (port - it->first < it->second->count) return it->second;
  }
  ++k.unclaimedPortAccesses;
  return nullptr;
}

}  // namespace

bool ClaimPortRange(PortRange range) {
  // Subtracting from the limit avoids overflow in base + count. At base 0xFFF8 a count of 8 fits
  // and 9 is refused.
  if (range.count == 0 || range.base >= kPortLimit || range.count > kPortLimit - range.base) {
    return false;
  }
  Kernel::State& k = detail::K();
  std::lock_guard<std::mutex> lk(k.portMutex);
  auto after = k.ports.lower_bound(range.base);
  if (after != k.ports.end() && after->first < range.base + range.count) return false;
  if (after != k.ports.begin()) {
    const auto before = std::prev(after);
    if (before->first + before->second->count > range.base) return false;
  }
  const uint32_t base = range.base;
  // Shared ownership keeps a range and its callbacks alive for an access that already fetched it,
  // even when ReleasePortRange removes the entry meanwhile; a callback may thus still run after
  // the release returns.
  k.ports[base] = std::make_shared<PortRange>(std::move(range));
  return true;
}

bool ReleasePortRange(uint32_t base) {
  Kernel::State& k = detail::K();
  std::lock_guard<std::mutex> lk(k.portMutex);
  return k.ports.erase(base) != 0;
}

uint64_t UnclaimedPortAccesses() {
  Kernel::State& k = detail::K();
  std::lock_guard<std::mutex> lk(k.portMutex);
  return k.unclaimedPortAccesses;
}

size_t ClaimedPortRangeCount() {
  Kernel::State& k = detail::K();
  std::lock_guard<std::mutex> lk(k.portMutex);
  return k.ports.size();
}

uint8_t READ_PORT_UCHAR(uint32_t port) {
  auto range = RangeOf(detail::K(), port);
  // A claimed range without a read callback also gives 0xFF, but is not counted as an unclaimed
  // access.
  if (!range || !range->read8) return 0xFF;
  return range->read8(port - range->base);
}

void WRITE_PORT_UCHAR(uint32_t port, uint8_t value) {
  auto range = RangeOf(detail::K(), port);
  if (range && range->write8) range->write8(port - range->base, value);
}

uint16_t READ_PORT_USHORT(uint32_t port) {
  const uint16_t low = READ_PORT_UCHAR(port);
  const uint16_t high = READ_PORT_UCHAR(port + 1);
  return static_cast<uint16_t>(low | high << 8);
}

uint32_t READ_PORT_ULONG(uint32_t port) {
  return static_cast<uint32_t>(READ_PORT_USHORT(port)) |
         static_cast<uint32_t>(READ_PORT_USHORT(port + 2)) << 16;
}

void WRITE_PORT_USHORT(uint32_t port, uint16_t value) {
  // Low byte first: 0x1234 written to port 0x300 puts 0x34 at 0x300 and 0x12 at 0x301.
  WRITE_PORT_UCHAR(port, static_cast<uint8_t>(value));
  WRITE_PORT_UCHAR(port + 1, static_cast<uint8_t>(value >> 8));
}

void WRITE_PORT_ULONG(uint32_t port, uint32_t value) {
  WRITE_PORT_USHORT(port, static_cast<uint16_t>(value));
  WRITE_PORT_USHORT(port + 2, static_cast<uint16_t>(value >> 16));
}

}  // namespace wdm
