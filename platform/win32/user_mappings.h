#pragma once
// Areas the driver maps into the server's process. A mapping gets a 32-bit user address, a
// token that stands where Windows gave an address: the protocol carries it in 32-bit words.
// Each area owns a range of addresses as long as itself, so an address inside the area
// resolves too; ranges are separated by unmapped guard space and are not handed out again
// until the address space has gone round, so a stale or made-up address resolves to nothing.
#include <cstddef>
#include <cstdint>
#include <span>

namespace win32 {

// Maps length bytes at bytes (the driver keeps them alive until it unmaps). Returns the user
// address of the first byte, or 0 when length is 0, bytes is null or no range is free.
uint32_t MapIntoProcess(uint8_t* bytes, uint32_t length);
// Unmaps the area whose first byte is userAddress; false when no area starts there.
bool UnmapFromProcess(uint32_t userAddress);

// From userAddress to the end of its area; empty when it lies in no area.
std::span<uint8_t> ResolveMappedBytes(uint32_t userAddress);

size_t MappedAreaCount();  // live mappings (for tests)

}  // namespace win32
