/*
 * Keeps prepared blocks in arrival order in a fixed ring: blocks are copied in at the write index,
 * looked at in place and dropped from the read index. Both indexes start at 0 in the zeroed
 * allocation.
 */
#include "server/iso/prepared_block_ring.h"

#include <algorithm>
#include <new>

#include "server/config/head_settings.h"
#include "server/records/event_log.h"
#include "server/records/pool_memory.h"

PreparedBlockRing* NewPreparedBlockRing() {
  auto* ring = static_cast<PreparedBlockRing*>(AllocateBlock(sizeof(PreparedBlockRing)));
  const int32_t capacity =
      std::clamp<int32_t>(CncChannelSettings().NumMaxBlocchiG42G41, 1, kPreparedRingStorage);
  ring->capacity = static_cast<int16_t>(capacity);
  // With the threshold at the capacity, a put answers 1 only when it fills the ring.
  ring->threshold = ring->capacity;
  return ring;
}

void FreePreparedBlockRing(PreparedBlockRing* ring) { ReleaseBlock(ring); }

int16_t PutPreparedBlockCnc(const IsoBlock& block, PreparedBlockRing* ring) {
  if (ring == nullptr || ring->writeIndex - ring->readIndex >= ring->capacity) return 0;
  int32_t slot = ring->writeIndex;
  // With capacity 4, read 3 and write 5, the block goes into slot 1.
  if (slot >= ring->capacity) slot -= ring->capacity;
  ring->entries[slot] = block;
  ring->writeIndex = static_cast<int16_t>(ring->writeIndex + 1);
  ring->count = static_cast<int16_t>(ring->count + 1);
  return ring->count >= ring->threshold ? 1 : 0;
}

int16_t GetPreparedBlockCnc(int32_t i, IsoBlock** entry, PreparedBlockRing* ring) {
  if (ring == nullptr || entry == nullptr || i < 0) return 0;
  int32_t position = ring->readIndex + i;
  if (position >= ring->writeIndex) return 0;
  if (position >= ring->capacity) position -= ring->capacity;
  *entry = &ring->entries[position];
  return 1;
}

void DropPreparedBlock(PreparedBlockRing* ring) {
  if (ring == nullptr) return;
  if (ring->writeIndex <= ring->readIndex) {
    LogStringResource(MessageId::CncBlocksLoadError);
    return;
  }
  ring->readIndex = static_cast<int16_t>(ring->readIndex + 1);
  // Both indexes step back by one capacity together: with capacity 4, read 4 and write 6 become 0
  // and 2, still two entries.
  if (ring->readIndex >= ring->capacity) {
    ring->readIndex = 0;
    ring->writeIndex = static_cast<int16_t>(ring->writeIndex - ring->capacity);
  }
  ring->count = static_cast<int16_t>(ring->count - 1);
}
