#pragma once
// Device memory. A simulated board's memory windows sit at physical addresses the host gives
// them (the memory resources of the start request); a driver maps a physical range inside
// one window and gets a pointer into the board's memory. Registers are then plain volatile
// accesses, as on the machine.
#include <cstddef>
#include <cstdint>

namespace wdm {

enum class MemoryCaching { NonCached, Cached, WriteCombined };

// Null when the range does not lie inside one window, or for an injected failure
// (Kernel::FailNext).
void* MmMapIoSpace(uint64_t physicalAddress, size_t bytes, MemoryCaching caching);
// Null does nothing; an unknown pointer is traced and ignored.
void MmUnmapIoSpace(void* base, size_t bytes);
size_t MappedIoSpaceCount();

// The host's side: false for an empty window or one that overlaps another.
bool AddIoMemoryWindow(uint64_t physicalAddress, uint8_t* bytes, uint32_t length);
bool RemoveIoMemoryWindow(uint64_t physicalAddress);

// A board that must see register accesses (to log the writes a start makes, or to answer a
// poll) watches its memory. READ_REGISTER_* and WRITE_REGISTER_* tell the watcher of the
// window they fall in; plain pointer accesses reach the memory unseen. Watchers are
// process-wide (a board's memory outlives the kernel's mappings of it).
class RegisterWatcher {
 public:
  virtual ~RegisterWatcher() = default;
  // Before a read of width bytes (1, 2 or 4) at offset from the watched memory's start; it
  // may change the bytes the read then returns.
  virtual void BeforeRead(uint32_t /*offset*/, unsigned /*width*/) {}
  // After a write of value, width bytes at offset.
  virtual void AfterWrite(uint32_t /*offset*/, unsigned /*width*/, uint32_t /*value*/) {}
};

// false for empty memory, a null watcher or memory that overlaps watched memory. A watcher
// is called on the accessing thread; Unwatch returns once no call to it runs. A watcher
// must not watch or unwatch from inside its calls.
bool WatchRegisters(uint8_t* bytes, uint32_t length, RegisterWatcher* watcher);
bool UnwatchRegisters(uint8_t* bytes);

namespace detail {
bool RegisterWatchActive();  // some memory is watched (one relaxed load)
void NotifyRegisterRead(const volatile void* reg, unsigned width);
void NotifyRegisterWrite(const volatile void* reg, unsigned width, uint32_t value);
}  // namespace detail

inline uint8_t READ_REGISTER_UCHAR(volatile uint8_t* reg) {
  if (detail::RegisterWatchActive()) detail::NotifyRegisterRead(reg, 1);
  return *reg;
}
inline uint16_t READ_REGISTER_USHORT(volatile uint16_t* reg) {
  if (detail::RegisterWatchActive()) detail::NotifyRegisterRead(reg, 2);
  return *reg;
}
inline uint32_t READ_REGISTER_ULONG(volatile uint32_t* reg) {
  if (detail::RegisterWatchActive()) detail::NotifyRegisterRead(reg, 4);
  return *reg;
}
inline void WRITE_REGISTER_UCHAR(volatile uint8_t* reg, uint8_t value) {
  *reg = value;
  if (detail::RegisterWatchActive()) detail::NotifyRegisterWrite(reg, 1, value);
}
inline void WRITE_REGISTER_USHORT(volatile uint16_t* reg, uint16_t value) {
  *reg = value;
  if (detail::RegisterWatchActive()) detail::NotifyRegisterWrite(reg, 2, value);
}
inline void WRITE_REGISTER_ULONG(volatile uint32_t* reg, uint32_t value) {
  *reg = value;
  if (detail::RegisterWatchActive()) detail::NotifyRegisterWrite(reg, 4, value);
}

}  // namespace wdm
