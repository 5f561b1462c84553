/*
 * Keeps motion blocks in order by index arithmetic on the header. Put, or BeginMotionBlock
 * followed by CommitMotionBlock, adds at the write index; Get copies without removing, and
 * PopMotionBlock moves the read index. Fullness is tested before each write, so a queued block is
 * never overwritten.
 */
#include "server/iso/channel/motion_ring.h"

#include "server/records/event_log.h"
#include "server/records/message_ids.h"

namespace {

// One subtraction is enough because an index stays below twice the capacity: with 128, index 130
// is slot 2.
int16_t SlotOf(const MotionRingHeader& ring, int index) {
  return static_cast<int16_t>(index < ring.capacity ? index : index - ring.capacity);
}

bool Full(const MotionRingHeader& ring) {
  return ring.writeIndex - ring.capacity >= ring.readIndex;
}

void Advance(MotionRing* ring) {
  ++ring->writeIndex;
  ++ring->count;
}

int16_t Put(const MotionBlock& block, MotionRing* ring, bool cncForm) {
  if (ring == nullptr || Full(*ring)) return 0;
  MotionBlock& slot = ring->entries[SlotOf(*ring, ring->writeIndex)];
  slot = block;
  if (!cncForm) slot.streamValue = 0;
  Advance(ring);
  return 1;
}

int16_t Get(int16_t i, MotionBlock* out, const MotionRing* ring) {
  if (ring == nullptr || out == nullptr || i < 0) return 0;
  const int index = ring->readIndex + i;
  if (index >= ring->writeIndex) return 0;
  *out = ring->entries[SlotOf(*ring, index)];
  return 1;
}

}  // namespace

void InitMotionRing(MotionRingHeader* ring) {
  if (ring == nullptr) return;
  ring->capacity = kMotionRingCapacity;
  ring->count = 0;
  ring->writeIndex = 0;
  ring->readIndex = 0;
  ring->overflowLogged = 0;
}

int16_t PutMotionBlockCnc(const MotionBlock* block, MotionRing* ring) {
  return block != nullptr ? Put(*block, ring, true) : 0;
}
int16_t PutMotionBlock(const MotionBlock* block, MotionRing* ring) {
  return block != nullptr ? Put(*block, ring, false) : 0;
}
MotionBlock* BeginMotionBlock(MotionRing* ring) {
  if (ring == nullptr || Full(*ring)) return nullptr;
  MotionBlock* slot = &ring->entries[SlotOf(*ring, ring->writeIndex)];
  *slot = MotionBlock{};
  return slot;
}

// Between Begin and Commit no other block may be added, since both would use the same write slot.
void CommitMotionBlock(MotionRing* ring) {
  if (ring != nullptr && !Full(*ring)) Advance(ring);
}

int16_t GetMotionBlockCnc(int16_t i, MotionBlock* out, const MotionRing* ring) {
  return Get(i, out, ring);
}
int16_t PeekMotionBlock(int16_t i, MotionBlock* out, const MotionRing* ring) {
  return Get(i, out, ring);
}

void PopMotionBlock(MotionRingHeader* ring) {
  if (ring == nullptr) return;
  if (ring->readIndex >= ring->writeIndex) {
    LogStringResource(MessageId::ExternalBlocksLoadError);
    return;
  }
  // Both indices drop together, so their distance holds: read 127 and write 130 become 0 and 2,
  // leaving two blocks.
  if (++ring->readIndex >= ring->capacity) {
    ring->readIndex = 0;
    ring->writeIndex = static_cast<int16_t>(ring->writeIndex - ring->capacity);
  }
  --ring->count;
}
