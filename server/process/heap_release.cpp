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
  loop.SetTimer(kHeapReleaseTimerId, kHeapReleasePeriodMs,
                [](uint32_t) { (void)ReleaseFreedHeap(); });
}
