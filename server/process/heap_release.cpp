#include "server/process/heap_release.h"

#include <malloc.h>

#include "platform/win32/main_loop.h"

size_t HeapFreeBytes() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  return info.fordblks;  // the fast bins' chunks counted in
#else
  return 0;
#endif
}

bool ReleaseFreedHeap(size_t keptBytes) {
#if defined(__GLIBC__)
  if (HeapFreeBytes() <= keptBytes) return false;
  (void)malloc_trim(0);
  return true;
#else
  (void)keptBytes;
  return false;
#endif
}

void StartHeapRelease(win32::MainLoop& loop) {
#if defined(__GLIBC__)
  // Fixed thresholds: a large block (a call's argument, its conversions) is mapped on its own
  // and unmapped when freed, and an arena's free top goes back once past the trim threshold.
  // Left dynamic, each large block freed raises both, up to 32 and 64 MB, and an arena then
  // keeps tens of MB that no trim of its free chunks reaches.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMappedBlockBytes));
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimThresholdBytes));
#endif
  loop.SetTimer(kHeapReleaseTimerId, kHeapReleasePeriodMs,
                [](uint32_t) { (void)ReleaseFreedHeap(); });
}
