#include "server/iso/channel/prepared_block_ring.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "server/config/head_settings.h"
#include "server/records/event_log.h"
#include "server/records/pool_memory.h"

namespace {

// The header and the boxes start zeroed, the entries not: an entry is read only once it has
// been put (every access stops at the write index, as after a ring's reset at a compensation
// start), and a program uses few of the 2048 slots, which cost a program load more to clear
// than the reading of thousands of blocks. Slot i starts on block i; the last block is the spare.
template <class Ring>
Ring* NewRing(const ChannelSettings& settings) {
  static_assert(offsetof(Ring, slotOf) < offsetof(Ring, storage) &&
                offsetof(Ring, storage) < offsetof(Ring, entryBoxes) &&
                offsetof(Ring, entryBoxes) < offsetof(Ring, runBoxes) &&
                offsetof(Ring, runBoxes) < offsetof(Ring, earlierBoxes));
  auto* ring = static_cast<Ring*>(AllocateUnzeroedBlock(sizeof(Ring)));
  std::memset(static_cast<void*>(ring), 0, offsetof(Ring, storage));
  std::memset(static_cast<void*>(ring->entryBoxes), 0, sizeof(Ring) - offsetof(Ring, entryBoxes));
  for (uint16_t i = 0; i < kPreparedRingStorage; ++i) {
    ring->slots[i] = &ring->storage[i];
    ring->slotOf[i] = i;
  }
  static std::atomic<uint32_t> made{0};
  ring->serial = ++made;
  ring->spare = &ring->storage[kPreparedRingStorage];
  ring->slotOf[kPreparedRingStorage] = kNoSlot;
  const int32_t capacity =
      std::clamp<int32_t>(settings.NumMaxBlocchiG42G41, 1, kPreparedRingStorage);
  ring->capacity = static_cast<int16_t>(capacity);
  ring->threshold = ring->capacity;
  return ring;
}

// At a run's first put (the wrap's and a reset's are at slot 0) the older box is made anew from
// the boxes of every run but the one before, which becomes recent with this run: this run's
// own box (in a ring of one run, the only one) is still the last lap's, whose slots past the
// newest are older ones.
template <class Block>
void KeepOlderBox(PreparedRingOf<Block>* ring, uint32_t run) {
  const auto runs = static_cast<uint32_t>((ring->capacity + kOffsetBoxRun - 1) / kOffsetBoxRun);
  const uint32_t before = (run == 0 ? runs : run) - 1;
  OffsetBox older = ring->runBoxes[run];
  for (uint32_t r = 0; r < runs; ++r) {
    if (r != run && r != before) WidenOffsetBox(older, ring->runBoxes[r]);
  }
  ring->olderBox = older;
  ring->recentFirst = static_cast<int32_t>(before * kOffsetBoxRun);
}

// The boxes of a slot just written. A run's box is widened by each slot written into it; the
// last slot of the run (or of the ring) makes it anew from the boxes of all its slots, which
// then all hold this lap's entries, so that it does not keep the last lap's as well.
// A slot's earlier box holds nothing at a run's first slot, else the slot before, written
// just before it in this lap (the ring's wrap and its reset start at slot 0), with its box as
// it stands now, and that slot's earlier box.
template <class Block>
void KeepPutBox(PreparedRingOf<Block>* ring, uint32_t slot) {
  if (slot % kOffsetBoxRun == 0) KeepOlderBox(ring, slot / kOffsetBoxRun);
  OffsetBox earlier = kEmptyOffsetBox;
  if (slot % kOffsetBoxRun != 0) {
    earlier = ring->earlierBoxes[slot - 1];
    WidenOffsetBox(earlier, ring->entryBoxes[slot - 1]);
  }
  ring->earlierBoxes[slot] = earlier;
  OffsetBox& run = ring->runBoxes[slot / kOffsetBoxRun];
  KeepOffsetBoxWidening(ring->slots[slot]->prepared, ring->entryBoxes[slot], run);
  if (slot % kOffsetBoxRun != kOffsetBoxRun - 1 &&
      slot != static_cast<uint32_t>(ring->capacity - 1)) {
    return;
  }
  // The run made anew (its widening by this slot's box overwritten), in a copy.
  const uint32_t first = slot - slot % kOffsetBoxRun;
  OffsetBox made = ring->entryBoxes[first];
  for (uint32_t i = first + 1; i < first + kOffsetBoxRun; ++i) {
    WidenOffsetBox(made, ring->entryBoxes[i]);
  }
  run = made;
}

template <class Block>
int16_t Put(const Block& block, PreparedRingOf<Block>* ring) {
  if (ring == nullptr || ring->writeIndex - ring->readIndex >= ring->capacity) return 0;
  int32_t slot = ring->writeIndex;
  if (slot >= ring->capacity) slot -= ring->capacity;
  Block* const held = ring->slots[slot];  // outside the entries held: read out, or never put
  if (&block == ring->spare && ring->copyPuts == 0) {
    ring->slots[slot] = ring->spare;
    ring->slotOf[ring->spare - ring->storage] = static_cast<uint16_t>(slot);
    ring->slotOf[held - ring->storage] = kNoSlot;
    ring->spare = held;
  } else {
    CopyIsoRecord(*held, block);
  }
  KeepPutBox(ring, static_cast<uint32_t>(slot));  // a slot is never negative
  ++ring->entryEdits[slot];
  ring->writeIndex = static_cast<int16_t>(ring->writeIndex + 1);
  ring->count = static_cast<int16_t>(ring->count + 1);
  return ring->count >= ring->threshold ? 1 : 0;
}

}  // namespace

void ReportEmptyRingDrop() { LogStringResource(MessageId::CncBlocksLoadError); }

PreparedBlockRing* NewPreparedBlockRing() {
  return NewRing<PreparedBlockRing>(CncChannelSettings());
}

void FreePreparedBlockRing(PreparedBlockRing* ring) { ReleaseBlock(ring); }

int16_t PutPreparedBlockCnc(const IsoBlock& block, PreparedBlockRing* ring) {
  return Put(block, ring);
}

DrillPreparedBlockRing* NewDrillPreparedBlockRing() {
  return NewRing<DrillPreparedBlockRing>(DrillChannelSettings());
}

void FreePreparedBlockRing(DrillPreparedBlockRing* ring) { ReleaseBlock(ring); }

int16_t PutPreparedBlockForatrice(const IsoBlockForatrice& block, DrillPreparedBlockRing* ring) {
  if (ring != nullptr && ring->writeIndex - ring->readIndex >= ring->capacity) {
    LogStringResource(MessageId::CncBlocksLoadError);
    return 0;
  }
  return Put(block, ring);
}

int16_t GetPreparedBlockForatrice(int32_t i, IsoBlockForatrice** entry,
                                  DrillPreparedBlockRing* ring) {
  return GetPreparedEntry(i, entry, ring);
}

LathePreparedBlockRing* NewLathePreparedBlockRing() {
  return NewRing<LathePreparedBlockRing>(LatheChannelSettings());
}

void FreePreparedBlockRing(LathePreparedBlockRing* ring) { ReleaseBlock(ring); }

bool PutPreparedBlockTornio(const IsoBlockTornio& block, LathePreparedBlockRing* ring, bool* full) {
  if (full != nullptr) *full = false;
  if (ring == nullptr) return false;
  if (ring->writeIndex - ring->readIndex >= ring->capacity) {
    LogStringResource(MessageId::CncBlocksLoadError);
    if (full != nullptr) *full = true;
    return false;
  }
  return Put(block, ring) != 0;
}

bool GetPreparedBlockTornio(int32_t i, IsoBlockTornio** entry, LathePreparedBlockRing* ring) {
  if (entry != nullptr) *entry = nullptr;
  return GetPreparedEntry(i, entry, ring) != 0;
}
