/*
 * Keeps one profile cycle record per head behind the head area's untyped profileBuffer pointer,
 * and changes profileCycleState along with it on both allocation and release.
 */
#include "server/iso/lathe/lathe_profile_cycle.h"

#include "platform/win32/lock.h"
#include "server/config/head_areas.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"

ProfileCycleBuffer* ProfileBufferOf(int16_t head) {
  HeadArea* a = GetHeadArea(head);
  return a != nullptr ? static_cast<ProfileCycleBuffer*>(a->profileBuffer) : nullptr;
}

void FreeProfileCycleTornio(int16_t head) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  auto* buffer = static_cast<ProfileCycleBuffer*>(a->profileBuffer);
  {
    win32::Guard guard(AllocatorLock());
    // The ring's pointer is read from the buffer, so the ring has to go before the buffer is
    // released.
    if (buffer != nullptr) FreePreparedBlockRing(buffer->ring);
    ReleaseBlock(buffer);
  }
  a->profileBuffer = nullptr;
  a->profileCycleState = static_cast<int16_t>(ProfileCycleState::None);
}

ProfileCycleBuffer* NewProfileCycleBuffer(int16_t head) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return nullptr;
  // Runs before the new pointer is stored, which would otherwise overwrite the old record's and
  // leak it; it also zeroes the state, so ProfileRead is set afterwards.
  FreeProfileCycleTornio(head);
  void* block = nullptr;
  {
    win32::Guard guard(AllocatorLock());
    block = AllocateBlock(sizeof(ProfileCycleBuffer));
  }
  a->profileBuffer = block;
  a->profileCycleState = static_cast<int16_t>(ProfileCycleState::ProfileRead);
  return static_cast<ProfileCycleBuffer*>(block);
}
