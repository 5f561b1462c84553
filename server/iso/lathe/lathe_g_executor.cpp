/*
 * Runs the G code of a lathe channel's current block. ExecuteGCodesTornio gathers the channel's
 * records in a GPass and switches on the code: motion, thread, dwell and G6 have handlers here,
 * path mode and the tangential axis use shared helpers, and a code without a case goes to a macro.
 * Moves are built into one element per head before the motion executor gets them.
 */
#include "server/iso/lathe/lathe_g_executor.h"

#include <array>
#include <cstddef>

#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/cnc/cnc_g_executor.h"
#include "server/iso/cnc/cnc_macros.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/heads/cnc_head_error_report.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/lathe/lathe_m_executor.h"
#include "server/iso/lathe/lathe_motion_executor.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"

namespace {

// The element of the block in execution, per head (a parked element runs again from it).
std::array<MotionElement, kHeadAreaCount> g_elements{};

constexpr int16_t kThreadCode = 32;

// Lives for one call. ExecuteGCodesTornio checks area and words before any handler runs, so the
// handlers use them without tests.
struct GPass {
  CommandRecord* channel;
  IsoChannelRecord* record;
  HeadArea* area;
  CncMotionWords* words;
  IsoBlockTornio* block;
  int16_t head;
};

void RefuseLathe(CommandRecord* channel, int16_t status) {
  ReportHeadErrorTornio(channel, MessageId::MotionRequestError, status);
}

// What the shared step helpers need to act for a lathe: its wait list, motion end, refusal report,
// motion kind and cycle start.
const GStepKind kLatheSteps{&LatheChildWaitList, SendLatheBlockMotion, RefuseLathe, LatheMotionKind,
                            StartLatheCannedCycle};

int16_t Motion(GPass& g) {
  MotionElement& element = g_elements[static_cast<size_t>(g.head)];
  if (BuildMotionElementTornio(g.block, &element, g.record) == 0) return kElementNotBuilt;
  return ExecuteMotionBlockTornio(&element, g.channel);
}

int16_t Thread(GPass& g) {
  MotionElement& element = g_elements[static_cast<size_t>(g.head)];
  if (BuildMotionElementTornio(g.block, &element, g.record) == 0) return kElementNotBuilt;
  // Written before the motion runs; a block that cannot be built leaves the earlier lead in place.
  if (g.block->words.kFlag != 0) g.area->threadLead = g.block->words.kValue;
  return ExecuteMotionBlockTornio(&element, g.channel);
}

// The motion end comes first, and a wait or an error from it leaves at once, so the block is
// queued and the dwell requested only on a run that gets past it.
int16_t Dwell(GPass& g) {
  const int16_t sent = SendLatheBlockMotion(g.channel);
  if (sent == kStepWait || sent == kStepError) return sent;
  (void)QueueMotionBlockTornio(g.channel, nullptr, g.block, nullptr, kQueueImmediate);
  if (g.record->directEvent9 != 0) return sent;
  const double seconds = DwellSecondsTornio(*g.block, LatheChannelSettings().MoltiplicatoreG4);
  if (SendHeadDwells(kLatheSteps, g.channel, *g.record, seconds) == kStepError) return kStepError;
  return sent;
}

// With a lathe factor other than exactly 1.0 the motion end is skipped. afterG6Word is set either
// way, but not on a run that waits or fails.
int16_t AfterG6(GPass& g) {
  if (g.area->latheFactor == 1.0) {
    const int16_t sent = SendLatheBlockMotion(g.channel);
    if (sent == kStepWait || sent == kStepError) return sent;
  }
  (void)QueueMotionBlockTornio(g.channel, nullptr, g.block, nullptr, kQueueImmediate);
  g.area->afterG6Word = 1;
  return kStepDone;
}

}  // namespace

double DwellSecondsTornio(const IsoBlockTornio& block, int32_t multiplier) {
  const IsoAddressWords& w = block.words;
  const bool timed = block.freeValueFlag != 0 || w.kFlag != 0 || w.iFlag != 0;
  if (!timed) return 1.0;
  // K 500 with a multiplier of 1 gives 500 * 1 * 0.001 = 0.5 seconds. The default of 1.0 above is
  // not scaled by the multiplier.
  const double t = block.freeValueFlag != 0 ? block.freeValue : w.kFlag != 0 ? w.kValue : w.iValue;
  return t * static_cast<double>(multiplier) * 0.001;
}

int16_t ExecuteGCodesTornio(CommandRecord* channel) {
  IsoChannelRecord* record = channel != nullptr ? channel->latheChannel : nullptr;
  if (record == nullptr || record->currentBlock == nullptr) return kStepError;
  GPass g{channel,
          record,
          GetHeadArea(record->headNumber),
          GetCncMotionWords(record->headNumber),
          &record->currentBlock->lathe,
          record->headNumber};
  if (g.area == nullptr || g.words == nullptr) return kStepError;
  IsoAddressWords& b = g.block->words;
  // Without a motion code of its own the block goes straight to the motion path, and lastGCode
  // keeps the code of an earlier block.
  if (b.motionFlag == 0) return Motion(g);
  const int16_t code = b.motionCode;
  g.area->lastGCode = code;
  switch (code) {
    case 0:
    case 1:
    case 2:
    case 3:
      return Motion(g);
    case kThreadCode:
      return Thread(g);
    case 4:
      return Dwell(g);
    case 6:
      return AfterG6(g);
    case 8:
      return EndHeadPathModeFor(kLatheSteps, channel, *g.words, 1);
    case 30:
      return EndHeadPathModeFor(kLatheSteps, channel, *g.words, 0);
    case 9:
      SetPathModeParameters(*g.words, b);
      return kStepDone;
    case 33:
    case 34:
      return kStepDone;
    case 52:
    case 70:
    case 71:
    case 92:
      ResendAxisOffsetsTornio(channel, false);
      return kStepDone;
    case 78:
      return SwitchTangentialAxisOnFor(*g.area, *g.words, b, g.block->axisFlag, g.block->axisValue);
    case 79:
      SwitchTangentialAxisOff(*g.area, *g.words, b);
      // Cleared after the helper has read the block. b is a reference into the record's current
      // block, so the change outlasts this call.
      b.motionCode = 0;
      return kStepDone;
    case kCycleResetCode: {
      const HeadCycleWords* cycle = GetHeadCycleWords(g.head);
      // Without an active cycle nothing is reset, and lastGCode stays at the reset code stored
      // above.
      if (cycle != nullptr && cycle->cycleActive != 0) {
        g.area->lastGCode = 0;
        ResetLatheCycleBuffers(channel);
      }
      return kStepDone;
    }
    default:
      break;
  }
  if (code >= 81 && code <= 89) {
    const int16_t sent = StartHeadCycle(kLatheSteps, channel, *g.area, b);
    // The refusal is looked up only after a start that is done; a wait or an error is handed up as
    // it came.
    if (sent == kStepDone && RefuseCycle(channel, LatheCycleRefusal(channel),
                                         ReportHeadMessageTornio, ResetLatheCycleBuffers)) {
      return kStepError;
    }
    return sent;
  }
  if (RunGmMacroTornio(channel, kMacroG, code) >= 0) g.area->lastGCode = code;
  return kStepDone;
}
