#pragma once
// The CNC block reader: the next executable block of a channel's program, through its
// contexts (labels, jumps, counted jumps, calls in the same or another file, returns), or
// from the prepared-block ring when the block was read ahead.
//
// Results: 1 the buffer holds the next block; 0 the program ended or an error was reported;
// kIsoReaderLeftList (-999) the command left its list (a pass wait after kIsoIdleLineBound
// lines without a block: a label polled in a loop costs one burst per timer tick).
// Callers hold ExecutiveLock.
#include <array>
#include <cstdint>

#include "server/config/head_settings.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/prepared_block_ring.h"

struct CommandRecord;

inline constexpr int16_t kIsoReaderLeftList = -999;
inline constexpr int32_t kIsoIdleLineBound = 10000;
// The pass wait's command code on the timed-wait list.
inline constexpr int32_t kIsoPassWaitCode = 5;

// The look-ahead words of a head, which the reader and the block preparation share.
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

// The block preparation and the compensation's ring operations, as the reader calls them.
// The default prepares each block (cnc_block_preparation.h) and runs the compensation's
// loop check and close (cnc_compensation.h).
class CncBlockPreparation {
 public:
  virtual ~CncBlockPreparation() = default;
  // Above 0: keep the block.
  virtual int16_t PrepareBlockCnc(IsoBlock& block, int16_t head, PreparedBlockRing* ring,
                                  CommandRecord* command);
  // From ring entry `from` (-1: the head's delivered block): 1 with the two positions of a
  // loop of the offset path, else 0.
  virtual int16_t CheckCompensationLoopCnc(PreparedBlockRing* ring, int32_t from, int16_t head,
                                           int32_t* first, int32_t* last);
  virtual void CloseCompensationCnc(IsoBlock& block, int16_t type, int16_t head);
};
namespace cnc_preparation_detail {
extern CncBlockPreparation* g_preparation;  // never null: the default unless a test's fake
}  // namespace cnc_preparation_detail
// Inline: the reader asks for it for each block it prepares.
inline CncBlockPreparation& BlockPreparationCnc() { return *cnc_preparation_detail::g_preparation; }
// Tests install a fake; null restores the default.
void SetBlockPreparationCnc(CncBlockPreparation* preparation);

// Clears the working plane's axis flags (the first two places of the head's axis map); 1
// when another of the nine axis flags is still set.
int16_t StripPlaneAxesCnc(IsoBlock& block, int16_t head);
int16_t StripPlaneAxisFlags(int16_t (&axisFlag)[kIsoBlockAxes], int16_t head);

int16_t ReadNextBlockCnc(CommandRecord* command, IsoBlock& block, PreparedBlockRing* ring);
