/*
 * Runs the G-code step of a CNC block: ExecuteGCodesCnc chooses the action from the block's motion
 * word, or plain motion when there is none, and answers with a step result. Actions that involve
 * the drives walk the channel's head list, build a request per node and park the nodes that must
 * wait; the channel is then parked once, after the loop. kStepWait makes the whole step run again,
 * so actions that end pending motion do that first. G81 to G89 set up a cycle and rewind the
 * block, whose second pass positions the hole. The functions at the end do the same work for other
 * head kinds through a GStepKind.
 */
#include "server/iso/cnc/cnc_g_executor.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/win32/text.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/driver_protocol.h"
#include "server/executive/channel_records.h"
#include "server/executive/manual_axis_commands.h"
#include "server/executive/motion_signal_rows.h"
#include "server/executive/service_signal_thread.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/heads/canned_cycle_steps.h"
#include "server/iso/heads/cnc_head_error_report.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/head_reset.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/general_parameters.h"
#include "server/records/record_pools.h"

namespace {

GmMacroRunner g_macroRunner = nullptr;
// The element of the block in execution, per head.
std::array<MotionElement, kHeadAreaCount> g_elements{};

constexpr uint8_t kCouplingRegister = 98;
constexpr int16_t kTangentialDefaultAxis = 2;  // Y
constexpr int kFirstRotaryWord = 3;            // A, B, C: axis words 3-5

using GPass = IsoStepPass<IsoBlock>;

bool CycleActive(int16_t head) {
  const HeadCycleWords* words = GetHeadCycleWords(head);
  return words != nullptr && words->cycleActive != 0;
}

// The positioning of a hole in a canned cycle is a rapid, whatever the modal motion (a G1, G2
// or G3 before the cycle), and it waits for its end: the cycle runs at that end (a block that
// writes G1, G2 or G3 itself moves as written). A feed move
// would go into path mode or the look-ahead, which answer at once, and no hole would follow.
// The cycle axis's word of such a block is the hole's new bottom (a cycle row), never a
// positioning: a rapid to it would plunge into the part.
void PositionAtRapid(MotionElement& element, HeadArea& area) {
  // Overrides the kind that BuildMotionElementCnc chose, so this must run after the element is
  // built and before it is executed.
  element.kind = static_cast<int16_t>(MotionKind::Rapid);
  area.feedCommand = 0;
  area.interpolatedMotion = 0;
  // axisIndexMap counts axes from 1: an entry of 3 gives slot 2, and an entry of 0 gives -1, which
  // the range check below drops.
  const int cycleSlot = area.axisIndexMap[2] - 1;
  if (cycleSlot < 0 || cycleSlot >= kMotionElementAxes) return;
  if (element.axisProgrammed[cycleSlot] == 0) return;
  element.axisProgrammed[cycleSlot] = 0;
  // With the end put back to the start, the axis has no distance to travel even if its coordinates
  // are read without the programmed flag.
  element.end[cycleSlot] = element.start[cycleSlot];
  // The element took the word as the axis's programmed position (a restart's does not).
  if (!RestartReturning(area) && area.restartState != 3) {
    area.programmedPosition[cycleSlot] = area.previousPosition[cycleSlot];
  }
}

// Whether the block still names a plane axis of the head to position the hole at.
template <class Block>
bool HasPlaneWords(const Block& b, const HeadArea& area) {
  // The first two map entries are the plane axes; the third, the cycle axis, is left out on
  // purpose, because a block with just a new bottom has nowhere to position.
  for (int i = 0; i < 2; ++i) {
    const int slot = area.axisIndexMap[i] - 1;
    if (slot >= 0 && slot < kIsoBlockAxes && b.axisFlag[slot] != 0) return true;
  }
  return false;
}

// holePositioning: a block of an active cycle without a motion word of its own (or G0).
int16_t Motion(GPass& g, bool holePositioning = false) {
  // The element lives in the per-head array, so it outlasts this call. The head number indexes it
  // unchecked and must lie below kHeadAreaCount.
  MotionElement& element = g_elements[static_cast<size_t>(g.head)];
  if (BuildMotionElementCnc(g.block, &element, g.record) == 0) return kStepError;
  if (holePositioning) PositionAtRapid(element, *g.area);
  return ExecuteMotionBlockCnc(&element, g.channel);
}

// The node's command waits on list with its request; the channel counts it.
void ParkNode(GPass& g, const ChannelHeadRecord& node, ArgumentRecord* argument, int32_t waitCode,
              CommandList* list) {
  ParkHeadNode(*g.record, node, argument, waitCode, list);
}

// G8 and G30: a path-mode end on every node; a node still ending it waits (code 3).
int16_t EndPathMode(GPass& g, int16_t inhibit) {
  int pending = 0;
  for (ChannelHeadRecord* node = g.record->headList; node != nullptr; node = node->next) {
    CommandRecord* process = node->headCommand;
    if (process == nullptr) continue;
    VosDrvCommandRecord end{};
    end.code = kPathModeEndCode;
    end.id = process->handle;
    end.length = sizeof end;
    // The request goes into an argument record because a parked node still needs it after this
    // function has returned.
    ArgumentRecord* argument = NewArgumentWith(&end, sizeof end);
    if (argument == nullptr) {
      ReportHeadErrorCnc(g.channel, MessageId::MotionRequestError,
                         static_cast<int16_t>(DriverStatus::CallFailed));
      return kStepError;
    }
    auto* request = reinterpret_cast<VosDrvCommandRecord*>(argument->data);
    // A list means the answer is still to come and names where the node waits; null means the
    // request already holds its answer.
    CommandList* list = OfferHeadRequest(request, kPathModeEndCode, process);
    if (list != nullptr) {
      ParkNode(g, *node, argument, kMotionEndWaitCode, list);
      ++pending;
      continue;
    }
    // Status and refusal are read before the record is recycled, since request points into its
    // data.
    const int16_t status = request->status;
    const bool refused = IsRefused(*request);
    ArgumentPool.RecycleArgument(ArgumentList, argument);
    if (refused) {
      ReportHeadErrorCnc(g.channel, MessageId::MotionRequestError, status);
      return kStepError;
    }
    // Reached just by nodes whose request was answered at once; a parked node has left the loop
    // body through the continue above.
    if (process->queuedMotion != 0) FlushMotionRingCnc(process);
  }
  if (pending != 0) ParkCncChannel(g.channel);
  // The words change as soon as the requests are out, even while parked nodes are still ending
  // their path mode. G8 passes 1 for inhibit and G30 passes 0.
  g.words->pathModeActive = 0;
  g.words->pathModeInhibit = inhibit;
  return kStepDone;
}

int16_t Dwell(GPass& g) {
  // Comes before any request: on kStepWait the step is run again from the top, and a dwell already
  // sent would then be sent twice. Another answer is kept and becomes the result of the step.
  const int16_t sent = SendCncBlockMotion(g.channel);
  if (sent == kStepWait) return kStepWait;
  (void)QueueMotionBlockCnc(g.channel, nullptr, g.block, nullptr, kQueueImmediate);
  if (g.record->directEvent9 != 0) return sent;
  // Cleared before the loop, so that bits left from an earlier wait do not count for the nodes
  // parked below.
  g.record->allChildrenBits = 0;
  g.record->doneChildrenBits = 0;
  const GeneralParameters& settings = Settings();
  const int32_t cycles =
      DwellCycles(*g.block, CncChannelSettings().MoltiplicatoreG4, settings.Campionatura);
  int pending = 0;
  for (ChannelHeadRecord* node = g.record->headList; node != nullptr; node = node->next) {
    CommandRecord* process = node->headCommand;
    if (process == nullptr) continue;
    // The count is the same for all nodes, so either each node with a command dwells or none does.
    // Zero or less sends nothing, and the channel is not parked.
    if (cycles <= 0) {
      process->stepCounter = 0;
      continue;
    }
    VosDrvServiceRecord service{};
    service.operation = static_cast<int16_t>(kDwellServiceCode);
    service.handle = process->handle;
    service.count = 1;
    service.value = cycles;
    SendServiceCommand(&service);
    if (service.result != 0) {
      ReportHeadErrorCnc(g.channel, MessageId::MotionRequestError, service.result);
      return kStepError;
    }
    // The argument is taken after the service was accepted; the filled record then goes with the
    // node to ServiceWaitList.
    ArgumentRecord* argument = ArgumentPool.NewArgument(ArgumentList);
    if (argument == nullptr) {
      ReportHeadErrorCnc(g.channel, MessageId::MotionRequestError,
                         static_cast<int16_t>(DriverStatus::CallFailed));
      return kStepError;
    }
    WriteServiceRecord(*argument, service);
    ParkNode(g, *node, argument, kDwellWaitCode, ServiceWaitList);
    ++pending;
  }
  if (pending != 0) ParkCncChannel(g.channel);
  return sent;
}

}  // namespace

// Each G9 replaces the whole set: a word missing from the block resets its value to 0 instead of
// keeping that of an earlier G9. Speed and factor carry a flag that tells a given 0 from a missing
// word; the K parameter has none, so both cases look alike.
void SetPathModeParameters(CncMotionWords& w, const IsoAddressWords& b) {
  w.pathModeActive = 0;
  w.rapidPending = 0;
  w.pathModeInhibit = 0;
  w.pathSpeedSet = b.iFlag == 1 ? int16_t{1} : int16_t{0};
  w.pathSpeed = b.iFlag == 1 ? b.iValue : 0.0;
  w.pathParameter = b.kFlag == 1 ? b.kValue : 0.0;
  w.pathFactorSet = b.qFlag == 1 ? int16_t{1} : int16_t{0};
  w.pathFactor = b.qFlag == 1 ? b.qValue : 0.0;
}

void SwitchTangentialAxisOn(HeadArea& area, CncMotionWords& w, IsoAddressWords& words,
                            int16_t* axisFlag, const double* axisValue) {
  area.tangentialAxisEnabled = 1;
  w.tangentialArmed = 1;
  w.tangentialAxis = kTangentialDefaultAxis;
  w.previousAngleValid = 0;
  w.tangentialOffset = 0.0;
  words.motionFlag = 0;
  // Goes by slot, not by the order in the program text: with A10 and C30, slot 3 sets axis 4 and
  // offset 10, then slot 5 overwrites them with axis 6 and offset 30. Both flags are cleared, so
  // neither word is left to move an axis.
  for (int k = kFirstRotaryWord; k < kFirstRotaryWord + 3; ++k) {
    if (axisFlag[k] == 0) continue;
    w.tangentialAxis = static_cast<int16_t>(k + 1);
    w.tangentialOffset = axisValue[k];
    axisFlag[k] = 0;
  }
}

void SwitchTangentialAxisOff(HeadArea& area, CncMotionWords& w, IsoAddressWords& words) {
  area.tangentialAxisEnabled = 0;
  w.tangentialArmed = 0;
  // Axis numbers count from 1 here, so 0 names no axis.
  w.tangentialAxis = 0;
  w.previousAngleValid = 0;
  w.tangentialOffset = 0.0;
  words.motionFlag = 0;
}

namespace {

// Sets the cycle up on the first pass over its block. The pending motion is ended first, because a
// kStepWait repeats the step and the cycle must not have been started by then.
int16_t StartCycle(GPass& g) {
  if (SendCncBlockMotion(g.channel) == kStepWait) return kStepWait;
  StartCncCannedCycle(g.channel);
  g.area->interpolatedMotion = 0;
  // Rewinding the phase and dropping the motion word sends the block through ExecuteGCodesCnc once
  // more. That pass finds no motion word and an active cycle, and so moves to the hole at rapid.
  g.block->execution.phase = kPhaseGCodesCnc;
  g.block->words.motionFlag = 0;
  // Asked after StartCncCannedCycle, since the refusal concerns the cycle as set up; a refused one
  // is reset again before anything is positioned.
  if (RefuseCycle(g.channel, CncCycleRefusal(g.channel), ReportHeadMessageCnc,
                  ResetCncCycleBuffers)) {
    return kStepError;
  }
  // Without a plane word there is no positioning move whose end could start the drilling, so the
  // heads are stepped right here.
  if (!HasPlaneWords(*g.block, *g.area)) return StartCycleInPlace(CncChildWaitList, *g.record);
  return kStepDone;
}

std::array<CncCouplingWords, kHeadAreaCount> g_coupling{};

const char* NodeSlotName(const ChannelHeadRecord& node, int slot) {
  if (slot < 0 || slot >= kHeadNodeSlots || node.slots[slot].present == 0) return nullptr;
  return SlotAxisName(node.slots[slot]);
}

// Register 98 of one node (the ETEL, TwinCAT, CANopen and controller modules, else the
// driver), only with an entry; the answer is not examined.
void SendCouplingRegister(const ChannelHeadRecord& node, const int (&slots)[2],
                          const double (&values)[2]) {
  // Entries are packed from the front: if this node lacks the first axis, the second one lands in
  // entry 0 and count is 1. With neither axis on the node nothing is sent.
  AxisRegisterWrite request{};
  request.header.code = kAxisRegisterWriteCode;
  request.header.id = node.headCommand->handle;
  request.header.length = sizeof request;
  request.parameter = kCouplingRegister;
  request.count = 0;
  for (int i = 0; i < 2; ++i) {
    const char* name = NodeSlotName(node, slots[i]);
    if (name == nullptr) continue;
    AxisRegisterWrite::Entry& entry = request.entries[request.count++];
    win32::CopyText(entry.name, sizeof entry.name, name);
    entry.value = values[i];
  }
  if (request.count == 0) return;
  // The axis modules are offered the write first; the driver gets it when none of them took it.
  const ModuleTake take = OfferToAxisModules(kModulesWithoutPellor, &request.header,
                                             kRegisterRequestType, 0, node.headCommand);
  if (!take.taken) SendDriverCommand(&request.header);
}

// The register-9 value of a slot: origin and shift, axis offset, the length on the tool axis.
double OffsetOf(const GPass& g, int slot) {
  // The slot counts from 0, but InchToMm wants the axis from 1. For values already in mm, an
  // origin of 100, a shift of 5 and an axis offset of -2 give 103; on the tool axis with length
  // compensation on, a tool length of 50 makes it 153.
  const CncMotionWords& w = *g.words;
  const auto axis = static_cast<int16_t>(slot + 1);
  double value = InchToMm(w.originOffset[slot] + w.originShift[slot], g.head, axis) +
                 InchToMm(w.axisOffset[slot], g.head, axis);
  const int toolSlot = g.area->axisIndexMap[2] - 1;
  if (slot == toolSlot && w.lengthCompensation != 0) value += InchToMm(w.toolLength, g.head, axis);
  return value;
}

int16_t Coupling(GPass& g, bool on) {
  const int16_t sent = SendCncBlockMotion(g.channel);
  if (sent == kStepWait) return kStepWait;
  (void)QueueMotionBlockCnc(g.channel, nullptr, g.block, nullptr, kQueueImmediate);
  CncCouplingWords& c = g_coupling[static_cast<size_t>(g.head)];
  const IsoBlock& b = *g.block;
  // A G201 whose block carries no mark leaves the present coupling as it is, though the pending
  // motion has been ended by now.
  if (on && b.g201Mark == 0) return kStepDone;
  for (ChannelHeadRecord* node = g.record->headList; node != nullptr; node = node->next) {
    if (node->headCommand == nullptr) continue;
    if (!on) {
      // The first node found while the coupling is on clears it.
      if (c.active == 0) continue;
      c.active = 0;
      // The axes come from the stored words, because a G200 block need not name them; zero values
      // take the coupling away.
      SendCouplingRegister(*node, {c.firstAxis, c.secondAxis}, {0.0, 0.0});
      continue;
    }
    c = CncCouplingWords{b.g201Mark, b.prepAxis1, b.prepAxis2, b.prepValue, b.prepCount};
    // The first axis gets the value from the block, the second its own total from OffsetOf. A
    // second slot out of range counts as 0.0, and SendCouplingRegister then leaves it out because
    // it has no name.
    const double second =
        c.secondAxis >= 0 && c.secondAxis < kHeadNodeSlots ? OffsetOf(g, c.secondAxis) : 0.0;
    SendCouplingRegister(*node, {c.firstAxis, c.secondAxis}, {c.value, second});
  }
  return kStepDone;
}

}  // namespace

void SetGmMacroRunner(GmMacroRunner runner) { g_macroRunner = runner; }

CncCouplingWords* GetCncCouplingWords(int16_t head) {
  return head >= 0 && head < kHeadAreaCount ? &g_coupling[static_cast<size_t>(head)] : nullptr;
}

void ClearCncCouplingWords(int16_t head) {
  if (CncCouplingWords* c = GetCncCouplingWords(head)) *c = CncCouplingWords{};
}

int16_t RunBlockMacroCnc(CommandRecord* channel, int16_t kind, int32_t code) {
  return g_macroRunner != nullptr ? g_macroRunner(channel, kind, code)
                                  : RunGmMacroCnc(channel, kind, code);
}

// With a multiplier of 1 and a period of 10000 us, K500 gives 1 * 500 * 1000 / 10000 = 50 cycles,
// and a block without a time gives 1000000 / 10000 = 100, one second. A time given as 0 yields 0
// cycles, not the default second.
int32_t DwellCycles(const IsoBlock& block, int32_t multiplier, int32_t samplingPeriodUs) {
  const double period =
      samplingPeriodUs > 0 ? samplingPeriodUs : static_cast<double>(kDefaultSamplingPeriod);
  double cycles = 1000000.0 / period;
  const IsoAddressWords& w = block.words;
  const bool timed = block.freeValueFlag != 0 || w.kFlag != 0 || w.iFlag != 0;
  if (timed) {
    const double t = block.freeValueFlag != 0 ? block.freeValue
                     : w.kFlag != 0           ? w.kValue
                                              : w.iValue;
    cycles = static_cast<double>(multiplier) * t * 1000.0 / period;
  }
  // NaN must go first: it fails both limit comparisons below and would reach the integer cast,
  // which is undefined for it.
  if (std::isnan(cycles)) return 0;
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  if (cycles >= kMax) return std::numeric_limits<int32_t>::max();
  if (cycles <= kMin) return std::numeric_limits<int32_t>::min();
  // The cast cuts towards zero, so 12.9 cycles become 12.
  return static_cast<int32_t>(static_cast<int64_t>(cycles));
}

int16_t ExecuteGCodesCnc(CommandRecord* channel) {
  if (channel == nullptr || channel->cncChannel == nullptr) return kStepError;
  IsoChannelRecord* record = channel->cncChannel;
  GPass g = CncStepPass(channel, record);
  if (g.area == nullptr || g.words == nullptr || g.block == nullptr) return kStepError;
  IsoAddressWords& b = g.block->words;
  // Also the second pass of a cycle block and the later holes of an active cycle, where the flag
  // makes the move a rapid to the hole.
  if (b.motionFlag == 0) return Motion(g, CycleActive(g.head));
  const int16_t code = b.motionCode;
  g.area->lastGCode = code;
  switch (code) {
    case 0:
      // A rapid ends the pending motion first; G1 to G3 go straight to Motion, which leaves
      // blending with the previous move to the executor.
      if (SendCncBlockMotion(channel) == kStepWait) return kStepWait;
      return Motion(g, CycleActive(g.head));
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
      SetPathModeParameters(*g.words, g.block->words);
      return kStepDone;
    case 33:
    case 34:
      return kStepDone;
    case 52:
    case 70:
    case 71:
    case 92:
      // The preset shift of a G52/G92 block joins register 9's chain as the origin's shift.
      if (g.block->prepared.presetShiftFlag != 0) {
        for (int axis = 0; axis < 3; ++axis)
          g.words->originShift[axis] = g.block->prepared.presetShift[axis];
      }
      // Runs with or without a preset shift; when there is one it is stored first, so that the
      // offsets are sent after the change.
      SendAxisOffsetsCnc(channel->cncChannel->headNumber, channel);
      return kStepDone;
    case 78:
      SwitchTangentialAxisOn(*g.area, *g.words, g.block->words, g.block->axisFlag,
                             g.block->axisValue);
      return kStepDone;
    case 79:
      SwitchTangentialAxisOff(*g.area, *g.words, g.block->words);
      return kStepDone;
    case 200:
      return Coupling(g, false);
    case 201:
      return Coupling(g, true);
    case kCycleResetCode: {
      const HeadCycleWords* cycle = GetHeadCycleWords(g.head);
      // With no active cycle nothing is reset, and lastGCode keeps the reset code stored above.
      if (cycle != nullptr && cycle->cycleActive != 0) {
        g.area->lastGCode = 0;
        ResetCncCycleBuffers(channel);
      }
      return kStepDone;
    }
    default:
      break;
  }
  if (code >= 81 && code <= 89) return StartCycle(g);
  // A negative answer from the macro leaves lastGCode at the code stored before the switch.
  // Otherwise it is written again from b, which refers to the block itself, so a motionCode
  // changed during the macro is the one recorded. The step counts as done in both cases.
  if (RunBlockMacroCnc(channel, kMacroG, code) >= 0) g.area->lastGCode = b.motionCode;
  return kStepDone;
}

int16_t RunBlockMacroCnc(CommandRecord* channel) {
  if (channel == nullptr || channel->cncChannel == nullptr) return kStepDone;
  IsoChannelRecord* record = channel->cncChannel;
  if (record->currentBlock == nullptr) return kStepDone;
  IsoAddressWords& w = record->currentBlock->cnc.words;
  // Cuts towards zero, so 7.9 gives 7 and -7.9 gives -7; NaN and infinities become 0. The clamp
  // that follows keeps the cast to 32 bits defined for huge values.
  const double h = std::isfinite(w.hValue) ? std::trunc(w.hValue) : 0.0;
  const double clamped = std::fmax(-2147483648.0, std::fmin(2147483647.0, h));
  (void)RunBlockMacroCnc(channel, kMacroH, static_cast<int32_t>(clamped));
  // Cleared whatever the macro answered, so the word is spent after one run.
  w.hFlag = 0;
  return kStepDone;
}

namespace {

#pragma pack(push, 1)
// Packing puts the double directly behind the 12-byte header. With natural 8-byte alignment it
// would move to offset 16 and the size would grow to 24, which the assertions below reject.
struct HeadDwellRequest {
  VosDrvCommandRecord header;  // code 11, id the node's handle, length 20
  double seconds;
};
#pragma pack(pop)
static_assert(sizeof(HeadDwellRequest) == 20);
static_assert(offsetof(HeadDwellRequest, seconds) == 12);

constexpr int32_t kHeadDwellWait = 5;
constexpr int16_t kHeadRewindStep = 4;

}  // namespace

// Unlike Dwell, this hands the seconds over unconverted and sends straight to the driver, without
// first ending pending motion; a caller that needs this must have done it before.
int16_t SendHeadDwells(const GStepKind& kind, CommandRecord* channel, IsoChannelRecord& record,
                       double seconds) {
  record.allChildrenBits = 0;
  record.doneChildrenBits = 0;
  int pending = 0;
  for (ChannelHeadRecord* node = record.headList; node != nullptr; node = node->next) {
    CommandRecord* process = node->headCommand;
    if (process == nullptr) continue;
    HeadDwellRequest dwell{};
    dwell.header.code = kHeadDwellCode;
    dwell.header.id = process->handle;
    dwell.header.length = sizeof dwell;
    dwell.seconds = seconds;
    ArgumentRecord* argument = NewArgumentWith(&dwell, sizeof dwell);
    if (argument == nullptr) {
      kind.refuse(channel, static_cast<int16_t>(DriverStatus::CallFailed));
      return kStepError;
    }
    auto* request = reinterpret_cast<VosDrvCommandRecord*>(argument->data);
    SendDriverCommand(request);
    // A pending request keeps its argument record, which goes with the node to the wait list; a
    // request answered at once gives the record back to the pool below.
    if (request->pending != 0) {
      ParkHeadNode(record, *node, argument, kHeadDwellWait, MotionWaitList);
      ++pending;
      continue;
    }
    const int16_t status = request->status;
    const bool refused = IsRefused(*request);
    ArgumentPool.RecycleArgument(ArgumentList, argument);
    if (refused) {
      kind.refuse(channel, status);
      return kStepError;
    }
  }
  // Parked once after the loop, however many nodes wait. The result is still kStepDone: the step
  // itself is not repeated.
  if (pending != 0) ParkChannelOn(channel, *kind.childWaitList);
  return kStepDone;
}

int16_t EndHeadPathModeFor(const GStepKind& kind, CommandRecord* channel, CncMotionWords& words,
                           int16_t inhibit) {
  // The words change after the requests went through; on an error they keep their old state.
  if (EndHeadPathMode(kind.motion(), channel) != kStepDone) return kStepError;
  words.pathModeActive = 0;
  words.pathModeInhibit = inhibit;
  return kStepDone;
}

int16_t SwitchTangentialAxisOnFor(HeadArea& area, CncMotionWords& words, IsoAddressWords& block,
                                  int16_t* axisFlag, const double* axisValue) {
  SwitchTangentialAxisOn(area, words, block, axisFlag, axisValue);
  block.motionCode = 0;
  // Scanned after the rotary words were taken out: A30 alone leaves nothing and gives 0, while X10
  // A30 leaves X and gives 1, which tells the caller that a move remains.
  for (int i = 0; i < kIsoBlockAxes; ++i) {
    if (axisFlag[i] != 0) return 1;
  }
  return kStepDone;
}

int16_t StartHeadCycle(const GStepKind& kind, CommandRecord* channel, HeadArea& area,
                       IsoAddressWords& block) {
  const int16_t sent = kind.sendBlockMotion(channel);
  // An error stops here as well as a wait, so the cycle is not started on a channel whose motion
  // end failed.
  if (sent == kStepWait || sent == kStepError) return sent;
  kind.startCycle(channel);
  area.interpolatedMotion = 0;
  // The rewind makes the block pass its G codes again; with the motion flag cleared below, that
  // pass does not start the cycle a second time.
  channel->stepCounter = kHeadRewindStep;
  block.motionFlag = 0;
  return sent;
}

bool RefuseCycle(CommandRecord* channel, MessageId refusal,
                 void (*report)(CommandRecord*, MessageId), void (*reset)(CommandRecord*)) {
  // The zero message id means that the cycle is accepted; neither callback runs then and the cycle
  // stays set up.
  if (refusal == MessageId{}) return false;
  report(channel, refusal);
  reset(channel);
  return true;
}

// Works in two passes: the first collects the heads and puts them on the motion-wait list, the
// second steps their cycles. Stepping inside the first loop could complete a head before the bits
// of the others are in allChildrenBits.
int16_t StartCycleInPlace(CommandList* childWaitList, IsoChannelRecord& record) {
  CommandRecord* channel = nullptr;
  std::array<CommandRecord*, 32> heads{};
  size_t count = 0;
  record.allChildrenBits = 0;
  record.doneChildrenBits = 0;
  for (ChannelHeadRecord* node = record.headList; node != nullptr; node = node->next) {
    CommandRecord* h = node->headCommand;
    // A head without a cycle or without an owning list is passed over and adds no bit, so the
    // channel does not wait for it. The same holds for heads beyond the 32 that the array can
    // take.
    if (h == nullptr || h->cannedCycle == nullptr || h->owner == nullptr || count == heads.size()) {
      continue;
    }
    channel = node->channelCommand;
    // As if its positioning move had just ended: the command waits for the cycle's moves on
    // the motion-wait list and goes back to its list when the cycle completes it.
    record.allChildrenBits |= node->doneBit;
    h->commandCode = static_cast<int32_t>(MotionCode::Mov);
    // A command already on the motion-wait list keeps its returnList; storing its owner there
    // would make it return to the wait list itself.
    if (h->owner != MotionWaitList) {
      h->returnList = h->owner;
      CommandPool.MoveCommand(h->owner, MotionWaitList, h);
    }
    heads[count++] = h;
  }
  // No bit was set in this case, so parking the channel would leave it waiting with no head to
  // wake it.
  if (count == 0 || channel == nullptr) return kStepDone;
  // The channel waits first: a cycle answered at once completes its heads within the step.
  ParkChannelOn(channel, childWaitList);
  for (size_t i = 0; i < count; ++i) StepCannedCycle(heads[i]);
  return kStepWait;
}
