#pragma once
// The look-ahead words of a head: what the block reader, the block preparation, the
// tool-radius compensation and the program load and channel end share of a head's path
// ahead. The words are a template over the block, so that the drilling and lathe kinds keep
// theirs beside the CNC's. Callers hold ExecutiveLock.
#include <array>
#include <cstddef>
#include <cstdint>

#include "server/config/head_settings.h"
#include "server/iso/block/iso_block.h"

template <class Block>
struct IsoLookAheadWords {
  int16_t request;           // non-zero while the compensation needs the path ahead
  int16_t active;            // the look-ahead is running
  int16_t insertedBlock;     // the compensation inserted a corner block ahead
  int16_t compensationWord;  // cleared when the look-ahead ends
  Block* deliveredBlock;     // the first block waiting for compensation
  const Block* lastPrepared;
  const Block* startBlock;  // the block that started the look-ahead
  // The lines the reader and the look-ahead read (the look-ahead's count starts at the
  // reader's): a ring entry is the reader's next block when its readSerial is one above the
  // reader's count.
  uint32_t readerSerial;
  uint32_t aheadSerial;
  // The element a run's start led into, kept as the reader takes the block after it from the
  // ring, while the start ramped from its programmed start, so that the compensation's end
  // still knows it once it has run. State: 0 no take yet (the start waits), 1 the start ramped
  // (the element delivered or about to be), 2 kept, 3 the start did not ramp.
  int16_t startElementState;
  Block startElement;
};
using CncLookAheadWords = IsoLookAheadWords<IsoBlock>;
namespace cnc_look_ahead_detail {
extern std::array<CncLookAheadWords, kMaxHeads> g_lookAhead;
}  // namespace cnc_look_ahead_detail
// Head 0-31; null outside. Inline: a block's preparation asks for it several times.
inline CncLookAheadWords* CncLookAhead(int16_t head) {
  if (head < 0 || head >= kMaxHeads) return nullptr;
  return &cnc_look_ahead_detail::g_lookAhead[static_cast<size_t>(head)];
}
