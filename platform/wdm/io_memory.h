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

inline uint8_t READ_REGISTER_UCHAR(volatile uint8_t* reg) { return *reg; }
inline uint16_t READ_REGISTER_USHORT(volatile uint16_t* reg) { return *reg; }
inline uint32_t READ_REGISTER_ULONG(volatile uint32_t* reg) { return *reg; }
inline void WRITE_REGISTER_UCHAR(volatile uint8_t* reg, uint8_t value) { *reg = value; }
inline void WRITE_REGISTER_USHORT(volatile uint16_t* reg, uint16_t value) { *reg = value; }
inline void WRITE_REGISTER_ULONG(volatile uint32_t* reg, uint32_t value) { *reg = value; }

}  // namespace wdm
