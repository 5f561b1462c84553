/*
 * Keeps a single descriptor for the current memory and reuses it for later mappings; Release ends
 * the user mapping before freeing the descriptor that unmapping needs.
 */
#include "driver/boards/user_view.h"

bool UserView::Map(void* memory, uint32_t bytes) {
  // Another address needs a descriptor of its own.
  if (mdl_ != nullptr && memory_ != memory) Release();
  Unmap();
  if (memory == nullptr) return false;
  if (mdl_ == nullptr) {
    mdl_ = wdm::IoAllocateMdl(memory, bytes);
    if (mdl_ == nullptr) return false;
    memory_ = memory;
    wdm::MmBuildMdlForNonPagedPool(mdl_);
  }
  user_ = wdm::MmMapLockedPagesUser(mdl_, wdm::KProcessorMode::UserMode);
  return user_ != 0;
}

void UserView::Unmap() {
  if (user_ != 0 && mdl_ != nullptr) wdm::MmUnmapLockedPages(user_, mdl_);
  user_ = 0;
}

void UserView::Release() {
  Unmap();
  if (mdl_ != nullptr) wdm::IoFreeMdl(mdl_);
  mdl_ = nullptr;
  memory_ = nullptr;
}
