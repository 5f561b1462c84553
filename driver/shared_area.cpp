/*
 * Keeps one zero-filled pool block that the server and the core share. A create request allocates
 * the block, describes it with an MDL, maps it for user mode and publishes it to the core last. A
 * release runs the other way, taking the block from the core before it is unmapped and freed. The
 * four SharedArea fields of DriverState change together, and a null SharedArea means there is
 * none.
 */
#include "driver/shared_area.h"

#include <cstring>

#include "driver/core_services.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/driver_utilities.h"
#include "platform/wdm/mdl.h"

namespace {

bool CreateSharedArea(DriverState& s, uint32_t size) {
  auto* bytes = static_cast<uint8_t*>(AllocPool(size));
  if (bytes == nullptr) return false;
  wdm::Mdl* mdl = wdm::IoAllocateMdl(bytes, size);
  uint32_t user = 0;
  if (mdl != nullptr) {
    if (!mdl->builtForNonPaged) wdm::MmBuildMdlForNonPagedPool(mdl);
    user = wdm::MmMapLockedPagesUser(mdl, wdm::KProcessorMode::UserMode);
  }
  if (user == 0) {
    if (mdl != nullptr) wdm::IoFreeMdl(mdl);
    FreePool(bytes);
    return false;
  }
  // Cleared before either side learns the address, so no old pool contents show through.
  std::memset(bytes, 0, size);
  s.SharedArea = bytes;
  s.SharedAreaMdl = mdl;
  s.SharedAreaUser = user;
  s.SharedAreaSize = size;
  wdm::SpinLockGuard core(CoreRequestLock);
  SetDriverSharedArea(bytes, size);
  return true;
}

}  // namespace

void ServeSharedAreaRequest(DriverState& state, uint32_t operation, uint32_t* word1) {
  if (operation == kSharedAreaCreate) {
    // The upper bound is inclusive: 16777216 bytes fit, 16777217 answer 0.
    const bool fits = *word1 != 0 && *word1 <= kSharedAreaMaxBytes;
    *word1 = fits && state.SharedArea == nullptr && CreateSharedArea(state, *word1)
                 ? state.SharedAreaUser
                 : 0;
  } else if (operation == kSharedAreaRelease) {
    ReleaseSharedArea(state);
    *word1 = 0;
  }
}

void ReleaseSharedArea(DriverState& s) {
  if (s.SharedArea == nullptr) return;
  {
    wdm::SpinLockGuard core(CoreRequestLock);  // no core entry sees it go
    SetDriverSharedArea(nullptr, 0);
  }
  // The mapping needs its MDL, so it ends before the MDL is freed.
  if (s.SharedAreaUser != 0) wdm::MmUnmapLockedPages(s.SharedAreaUser, s.SharedAreaMdl);
  wdm::IoFreeMdl(s.SharedAreaMdl);
  FreePool(s.SharedArea);
  s.SharedArea = nullptr;
  s.SharedAreaMdl = nullptr;
  s.SharedAreaUser = 0;
  s.SharedAreaSize = 0;
}
