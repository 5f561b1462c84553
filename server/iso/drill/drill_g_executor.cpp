/*
 * Runs the G word of one drilling block. ExecuteGCodesForatrice builds a step pass for the head
 * and dispatches on the motion code to motion, dwell, path mode, tangential axis, canned cycle or
 * macro. The helpers share that pass and may rewrite the block's own words, which decides what a
 * further pass over the same block does. A step that returns kStepWait is run again from its
 * start, so helpers return it before they change anything themselves.
 */
#include "server/iso/drill/drill_g_executor.h"

#include <array>
#include <cstddef>

#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/driver_protocol.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/cnc/cnc_g_executor.h"
#include "server/iso/cnc/cnc_macros.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/drill/drill_macros.h"
#include "server/iso/drill/drill_motion_executor.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"

namespace {

// The element of the block in execution, per head.
std::array<MotionElement, kHeadAreaCount> g_elements{};

constexpr int32_t kDwellWait = 5;

#pragma pack(push, 1)
// Packed so that the seconds follow the 12-byte header directly: 12 + 8 = 20 bytes. Default
// alignment would move the double to offset 16 and break the layout the driver request uses.
struct DwellRequest {
  VosDrvCommandRecord header;  // code 11, id the node's handle, length 20
  double seconds;
};
#pragma pack(pop)
static_assert(sizeof(DwellRequest) == 20);
static_assert(offsetof(DwellRequest, seconds) == 12);

using GPass = IsoStepPass<IsoBlockForatrice>;

int16_t Motion(GPass& g) {
  MotionElement& element = g_elements[static_cast<size_t>(g.head)];
  if (BuildMotionElementForatrice(g.block, &element, g.record) == 0) return kStepError;
  return ExecuteMotionBlockForatrice(&element, g.channel);
}

// Sends the block's motion first, then queues the block and asks the driver for one dwell per head
// node. The channel waits only if at least one request stays pending.
int16_t Dwell(GPass& g) {
  const int16_t sent = SendDrillBlockMotion(g.channel);
  // Nothing has been queued yet, so the repeated step does not queue the block twice.
  if (sent == kStepWait) return kStepWait;
  (void)QueueMotionBlockForatrice(g.channel, nullptr, g.block, nullptr, kQueueImmediate);
  // A restart scan or replay only rebuilds the head's state: no time passes.
  const IsoChannelRecord& r = *g.record;
  if (r.restartSwitch != 0 || r.directEvent8 != 0 || r.directEvent9 != 0) return sent;
  // The bits of an earlier wait must be gone before nodes are parked for this one.
  g.record->allChildrenBits = 0;
  g.record->doneChildrenBits = 0;
  const double seconds = DwellSeconds(*g.block, DrillChannelSettings().MoltiplicatoreG4);
  int pending = 0;
  for (ChannelHeadRecord* node = g.record->headList; node != nullptr; node = node->next) {
    CommandRecord* process = node->headCommand;
    if (process == nullptr) continue;
    DwellRequest dwell{};
    dwell.header.code = kDwellRequestCode;
    dwell.header.id = process->handle;
    dwell.header.length = sizeof dwell;
    dwell.seconds = seconds;
    // The request is sent from a pooled argument, not from the stack, because a pending one must
    // outlive this call.
    ArgumentRecord* argument = NewArgumentWith(&dwell, sizeof dwell);
    if (argument == nullptr) {
      ReportHeadErrorForatrice(g.channel, MessageId::MotionRequestError,
                               static_cast<int16_t>(DriverStatus::CallFailed));
      return kStepError;
    }
    auto* request = reinterpret_cast<VosDrvCommandRecord*>(argument->data);
    SendDriverCommand(request);
    if (request->pending != 0) {
      // The argument now stays with the parked node, so this path must not recycle it.
      ParkHeadNode(*g.record, *node, argument, kDwellWait, MotionWaitList);
      ++pending;
      continue;
    }
    // Status and refusal are read before the recycle, since request points into the argument's
    // data.
    const int16_t status = request->status;
    const bool refused = IsRefused(*request);
    ArgumentPool.RecycleArgument(ArgumentList, argument);
    if (refused) {
      ReportHeadErrorForatrice(g.channel, MessageId::MotionRequestError, status);
      return kStepError;
    }
  }
  // If the driver answered every request at once, the channel is not parked and the step is simply
  // done.
  if (pending != 0) ParkChannelOn(g.channel, DrillChildWaitList);
  return sent;
}

// Inhibit is 1 for G8 and 0 for G30. Both flags change only after the nodes' path mode has ended
// without error.
int16_t EndPathMode(GPass& g, int16_t inhibit) {
  if (EndHeadPathMode(DrillMotionKind(), g.channel) != kStepDone) return kStepError;
  g.words->pathModeActive = 0;
  g.words->pathModeInhibit = inhibit;
  return kStepDone;
}

// G78 A10 C20: the tangential axis on C at 20; the result says whether an axis word is left.
int16_t TangentialOn(GPass& g) {
  SwitchTangentialAxisOn(*g.area, *g.words, g.block->words, g.block->axisFlag, g.block->axisValue);
  // The code becomes 0, so another pass over this block takes the motion case with the axis words
  // left, instead of switching the axis on again.
  g.block->words.motionCode = 0;
  for (int16_t flag : g.block->axisFlag) {
    if (flag != 0) return 1;
  }
  return kStepDone;
}

// The cycle starts only once the block's motion has been sent; a wait returns earlier, so a repeat
// cannot start it twice.
int16_t StartCycle(GPass& g) {
  const int16_t sent = SendDrillBlockMotion(g.channel);
  if (sent == kStepWait) return kStepWait;
  StartDrillCannedCycle(g.channel);
  g.area->interpolatedMotion = 0;
  g.block->execution.phase = kPhaseGCodesForatrice;
  // With the flag cleared, the next pass of this block goes straight to Motion and does not
  // restart the cycle.
  g.block->words.motionFlag = 0;
  return sent;
}

}  // namespace

double DwellSeconds(const IsoBlockForatrice& block, int32_t multiplier) {
  const IsoAddressWords& w = block.words;
  const bool timed = block.freeValueFlag != 0 || w.kFlag != 0 || w.iFlag != 0;
  if (!timed) return 1.0;
  // The first word present wins, even when its value is 0. K500 with multiplier 1 gives 500 * 1 *
  // 0.001 = 0.5 seconds; with multiplier 1000 it gives 500.
  const double t = block.freeValueFlag != 0 ? block.freeValue : w.kFlag != 0 ? w.kValue : w.iValue;
  return t * static_cast<double>(multiplier) * 0.001;
}

int16_t ExecuteGCodesForatrice(CommandRecord* channel) {
  if (channel == nullptr || channel->drillChannel == nullptr) return kStepError;
  IsoChannelRecord* record = channel->drillChannel;
  GPass g = DrillStepPass(channel, record);
  if (g.area == nullptr || g.words == nullptr || g.block == nullptr) return kStepError;
  IsoAddressWords& b = g.block->words;
  // A block without a G word is plain motion and leaves the head's lastGCode as it was.
  if (b.motionFlag == 0) return Motion(g);
  const int16_t code = b.motionCode;
  g.area->lastGCode = code;
  switch (code) {
    case 0:
    case 1:
    case 2:
    case 3:
      return Motion(g);
    case 4:
      return Dwell(g);
    case 8:
      return EndPathMode(g, 1);
    case 30:
      return EndPathMode(g, 0);
    case 9:
      SetPathModeParameters(*g.words, b);
      return kStepDone;
    // Accepted with no action here, which also keeps them from reaching the macro call below.
    case 33:
    case 34:
      return kStepDone;
    case 52:
    case 70:
    case 71:
    case 92:
      ResendHeadAxisOffsets(DrillMotionKind(), channel, false);
      return kStepDone;
    case 78:
      return TangentialOn(g);
    case 79:
      SwitchTangentialAxisOff(*g.area, *g.words, b);
      b.motionCode = 0;
      return kStepDone;
    case kCycleResetCode: {
      const HeadCycleWords* cycle = GetHeadCycleWords(g.head);
      // Without an active cycle the reset does nothing, and lastGCode keeps the reset code instead
      // of 0.
      if (cycle != nullptr && cycle->cycleActive != 0) {
        g.area->lastGCode = 0;
        ResetDrillCycleBuffers(channel);
      }
      return kStepDone;
    }
    default:
      break;
  }
  if (code >= 81 && code <= 89) return StartCycle(g);
  if (RunGmMacroForatrice(channel, kMacroG, code) >= 0) g.area->lastGCode = code;
  return kStepDone;
}
