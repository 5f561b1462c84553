// The pool pair of the driver utilities: every block of the driver is non-paged, "Wdm ".
#include "driver/driver_utilities.h"
#include "platform/wdm/pool.h"

static_assert(kDriverPoolTag == wdm::MakePoolTag("Wdm "));

void* AllocPool(uint32_t size) {
  if (size == 0) return nullptr;
  return wdm::ExAllocatePoolWithTag(wdm::PoolType::NonPaged, size, kDriverPoolTag);
}

void FreePool(void* block) {
  if (block != nullptr) wdm::ExFreePoolWithTag(block, kDriverPoolTag);
}
