#pragma once
// Memory the allocator keeps after a burst goes back to the system. glibc gives back only the
// top of an arena; the free pages behind a block still in use stay resident, and each thread
// that allocated (every call thread of the bus) has an arena of its own. A burst of large
// calls would so keep its peak for the life of the server.
#include <cstddef>

namespace win32 {
class MainLoop;
}

// Free bytes held in the allocator's arenas above which they are handed back.
inline constexpr size_t kHeapKeptFreeBytes = size_t{16} << 20;
// Blocks from this size up are mapped on their own; an arena's free top past the trim
// threshold goes back when a block is freed.
inline constexpr size_t kHeapMappedBlockBytes = size_t{64} << 10;
inline constexpr size_t kHeapTrimThresholdBytes = size_t{1} << 20;
inline constexpr unsigned kHeapReleasePeriodMs = 1000;
inline constexpr unsigned kHeapReleaseTimerId = 12;

// Free bytes the allocator's arenas hold (0 where the allocator does not tell).
size_t HeapFreeBytes();
// Hands the arenas' free pages back when they hold more than keptBytes; true when it did.
bool ReleaseFreedHeap(size_t keptBytes = kHeapKeptFreeBytes);
// The allocator's fixed thresholds, and a timer on the main loop that looks once a period (the
// loop's thread does the release).
void StartHeapRelease(win32::MainLoop& loop);
