#pragma once
// The CNC block reader: the next executable block of a channel's program, through its
// contexts (labels, jumps, counted jumps, calls in the same or another file, returns), or
// from the prepared-block ring when the block was read ahead.
//
// Results: 1 the buffer holds the next block; 0 the program ended or an error was reported;
// kIsoReaderLeftList (-999) the command left its list (a pass wait after kIsoIdleLineBound
// lines without a block: a label polled in a loop costs one burst per timer tick).
// Callers hold ExecutiveLock.
#include <cstdint>

#include "server/config/head_settings.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/cnc/cnc_look_ahead_words.h"

struct CommandRecord;

inline constexpr int16_t kIsoReaderLeftList = -999;
inline constexpr int32_t kIsoIdleLineBound = 10000;
// The pass wait's command code on the timed-wait list.
inline constexpr int32_t kIsoPassWaitCode = 5;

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
