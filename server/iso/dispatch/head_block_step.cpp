#include "server/iso/dispatch/head_block_step.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "platform/win32/clock.h"
#include "platform/win32/path_map.h"
#include "platform/win32/profile_batch.h"
#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/executive/channel_records.h"
#include "server/executive/com_object_state.h"
#include "server/executive/service_requests.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_io_words.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/cnc/cnc_g_executor.h"
#include "server/iso/cnc/cnc_m_executor.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/cnc/cnc_table_executor.h"
#include "server/iso/dispatch/header_directives.h"
#include "server/iso/drill/drill_block_preparation.h"
#include "server/iso/drill/drill_elements.h"
#include "server/iso/drill/drill_g_executor.h"
#include "server/iso/drill/drill_library_mode.h"
#include "server/iso/drill/drill_m_executor.h"
#include "server/iso/drill/drill_table_executor.h"
#include "server/iso/heads/cnc_head_error_report.h"
#include "server/iso/heads/cnc_restart_block.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/restart_replay.h"
#include "server/iso/lathe/lathe_g_executor.h"
#include "server/iso/lathe/lathe_m_executor.h"
#include "server/iso/lathe/lathe_motion_executor.h"
#include "server/iso/lathe/lathe_profile_run.h"
#include "server/iso/lathe/lathe_spindle_command.h"
#include "server/iso/lathe/lathe_table_executor.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_message.h"
#include "server/records/general_parameters.h"
#include "server/records/number_format.h"
#include "server/records/record_pools.h"

namespace {

constexpr int16_t kPhaseTableRetry = 17;
constexpr int16_t kPhaseGroupARetry = 16;
// Any phase above 0 brings the block back to its step; a directive block has no phases.
constexpr int16_t kPhaseDirectiveRetry = 1;
constexpr int32_t kTimedWaitCode = 5;

// What a phase of the block step runs; a head kind lists its phases in order, the phase word
// being the index of the next one.
enum class PhaseOp : int8_t {
  Table,          // T D O and tool-data words
  Origin,         // G53/G54 (drilling)
  FeedSpeed,      // F and S, or the cycle's parameters
  GroupA1,        // M group A, slot 1
  GroupA2,        // slot 2
  GCodes,         // the cycle's axis parameters, then G codes and motion
  MotionGroupB1,  // the block into the motion ring, then M group B, slot 1
  GroupB2,        // slot 2
  Macro,          // H
};

constexpr PhaseOp kCncPhases[] = {PhaseOp::Table,   PhaseOp::FeedSpeed, PhaseOp::GroupA1,
                                  PhaseOp::GroupA2, PhaseOp::GCodes,    PhaseOp::MotionGroupB1,
                                  PhaseOp::GroupB2, PhaseOp::Macro};
constexpr PhaseOp kDrillPhases[] = {PhaseOp::Table,         PhaseOp::Origin,  PhaseOp::FeedSpeed,
                                    PhaseOp::GroupA1,       PhaseOp::GroupA2, PhaseOp::GCodes,
                                    PhaseOp::MotionGroupB1, PhaseOp::GroupB2, PhaseOp::Macro};

constexpr int16_t PhaseOf(std::span<const PhaseOp> phases, PhaseOp op) {
  for (size_t i = 0; i < phases.size(); ++i) {
    if (phases[i] == op) return static_cast<int16_t>(i);
  }
  return -1;
}
static_assert(PhaseOf(kCncPhases, PhaseOp::GCodes) == kPhaseGCodesCnc);
static_assert(PhaseOf(kDrillPhases, PhaseOp::GCodes) == kPhaseGCodesForatrice);
static_assert(PhaseOf(kCncPhases, PhaseOp::GroupA1) == kPhaseFirstMGroup);

// What a head kind brings to the block step: its list, record and block, its executors and
// the texts of its restart wait.
template <class Block>
struct StepKind {
  CommandList** channelList;
  IsoChannelRecord* CommandRecord::*record;
  Block IsoBlockBuffer::*block;
  std::span<const PhaseOp> phases;
  int16_t (*queue)(CommandRecord*, CommandRecord*, Block*, const MotionElement*, int16_t);
  void (*flushRing)(CommandRecord*);
  int16_t (*buildElement)(const Block*, MotionElement*, const IsoChannelRecord*);
  void (*axisParameter)(CommandRecord*, int16_t, double);
  int16_t (*table)(CommandRecord*);
  int16_t (*origin)(CommandRecord*);  // null: the kind has no origin phase
  int16_t (*feedSpeed)(CommandRecord*);
  int16_t (*groupA)(CommandRecord*, int16_t);
  int16_t (*gCodes)(CommandRecord*);
  int16_t (*groupB)(CommandRecord*, int16_t);
  int16_t (*macro)(CommandRecord*);            // null: H runs nothing
  int16_t (*headerDirective)(CommandRecord*);  // null: a '>' line is queued as any other
  ChannelSettings& (*settings)();
  const char* restartPointSection;
  const char* restartWaitText;
  int16_t restartEventKind;
  int32_t restartWaitBehind;
  // After the restart wait is set up (drilling: the tool-life blocks); null none.
  int16_t (*afterRestartWait)(CommandRecord*, int16_t head);
  // A motion block the restart search passes (drilling: its element counts as done); null none.
  void (*replayedElement)(CommandRecord*);
  // The replay of a replay run, a motion-only run or a restart search (restart_replay.h).
  int16_t (*replayTable)(CommandRecord*);
  int16_t (*replayOrigin)(CommandRecord*);
  int16_t (*replayFeedSpeed)(CommandRecord*);
  int16_t (*replayGroupA)(CommandRecord*, int16_t);
  int16_t (*replayGCodes)(CommandRecord*);
  int16_t (*replayGroupB)(CommandRecord*, int16_t);
  int16_t (*replayNotice)(CommandRecord*, CommandRecord*, Block*, const MotionElement*);
  int16_t (*replayDirective)(CommandRecord*);
  // CNC: the search counts its blocks; drilling and lathe: the table words are spent after
  // their replay and a replay run skips the motion of a profile cycle being collected.
  bool replayCountsBlocks;
  bool replaySpendsTableWords;
  // The end of the motion sent so far (head_block_motion.h): output words wait for it.
  int16_t (*motionEnd)(CommandRecord*);
};

template <class Block>
struct Step {
  const StepKind<Block>& k;
  CommandRecord* g;
  IsoChannelRecord* ch;
  Block* b;
  HeadArea* h;
};

template <class Block>
bool OnChannelList(const Step<Block>& s) {
  return s.g->owner == *s.k.channelList;
}

template <class Block>
void Queue(Step<Block>& s) {
  (void)s.k.queue(s.g, nullptr, s.b, nullptr, kQueueImmediate);
}

bool AnyScanFlag(const IsoChannelRecord& ch) {
  return ch.directEvent8 != 0 || ch.directEvent9 != 0 || ch.restartSwitch != 0;
}

template <class Block>
bool HasTableWords(const Block& b) {
  const IsoAddressWords& w = b.words;
  bool toolData = false;
  if constexpr (requires { b.toolDataFlag; }) toolData = b.toolDataFlag != 0;
  return w.tFlag != 0 || w.dFlag != 0 || w.oFlag != 0 || w.dValueFlag != 0 || toolData;
}

template <class Block>
void ClearTableWords(Block& b) {
  IsoAddressWords& w = b.words;
  w.tFlag = w.dFlag = w.oFlag = w.dValueFlag = 0;
  if constexpr (requires { b.toolDataFlag; }) b.toolDataFlag = 0;
}

template <class Block>
bool HasOutputWords(const Block& b) {
  return b.words.outputs.count != 0;
}

// A block's output words act in the motion's order, as its group A M codes do: once the motion
// before them has ended, not when the line was read (a line may be read long before the tool
// reaches it). 0 when written; else the motion end's wait or error, or the write's code.
template <class Block>
int16_t WriteOutputWords(Step<Block>& s) {
  const int16_t sent = s.k.motionEnd(s.g);
  if (sent == kStepWait || sent == kStepError) return sent;
  return WriteIsoOutputWords(s.b->words.outputs);
}

template <class Block>
bool HasOriginWords(const Block& b) {
  if constexpr (requires { b.g53; }) return b.g53 != 0;
  return false;
}

// A lathe block's origin code (53-59) runs its own phase.
bool HasOriginWords(const IsoBlockTornio& b) {
  if (b.g53Mode2 != 0) return true;
  for (int16_t code : b.g53to59) {
    if (code != 0) return true;
  }
  return false;
}

template <class Block>
bool HasFeedSpeedWords(const Block& b) {
  return b.words.fFlag != 0 || b.words.sFlag != 0;
}
bool HasFeedSpeedWords(const IsoBlockTornio& b) {
  return b.words.fFlag != 0 || b.words.sFlag != 0 || b.rWithoutValue != 0;
}

template <class Block>
bool HasMotionWords(const Block& b) {
  if (b.words.motionFlag != 0) return true;
  for (int16_t flag : b.axisFlag) {
    if (flag != 0) return true;
  }
  return false;
}

bool AxisParameterMode(const IsoChannelRecord& ch) {
  const HeadCycleWords* words = GetHeadCycleWords(ch.headNumber);
  return words != nullptr && words->cycleActive != 0;
}

template <class Block>
void PassAxisParameters(Step<Block>& s) {
  const IsoAddressWords& w = s.b->words;
  const auto set = s.k.axisParameter;
  const int cycleSlot = s.h->axisIndexMap[2] - 1;
  if (w.jFlag != 0) set(s.g, 0, w.jValue);
  if (cycleSlot >= 0 && cycleSlot < kIsoBlockAxes && s.b->axisFlag[cycleSlot] != 0) {
    set(s.g, 1, s.b->axisValue[cycleSlot]);
  }
  if (w.qFlag != 0) set(s.g, 2, w.qValue);
  if (w.kFlag != 0) set(s.g, 4, w.kValue);
  if (w.iFlag != 0) set(s.g, 5, w.iValue);
  if (w.hFlag != 0) set(s.g, 7, w.hValue);
  if (w.dxFlag != 0) set(s.g, 8, w.dxValue);
  if (w.dyFlag != 0) set(s.g, 9, w.dyValue);
}

template <class Block>
void CountBlock(Step<Block>& s) {
  if (s.b->execution.phase == 0) CountExecutedBlock(*s.ch, s.b->lineNumber, s.b->sourceFile);
}

// The index of the phase a phase word names; the retries name the table and group A.
int16_t PhaseIndex(int16_t phase, int16_t groupAIndex) {
  switch (phase) {
    case kPhaseTableRetry:
      return 0;
    case kPhaseGroupARetry:
      return groupAIndex;
    default:
      return phase;
  }
}

// The outcome of one executor: whether the phase loop goes on.
enum class After { GoOn, Return };

template <class Block>
After Check(Step<Block>& s, int16_t result, int16_t retryPhase, int16_t* out) {
  if (!OnChannelList(s)) {
    s.g->blockStep = 0;
    if (result == -999) s.b->execution.phase = retryPhase;
    *out = kBlockStepDone;
    return After::Return;
  }
  if (result == -999) {
    s.b->execution.phase = retryPhase;
    *out = kBlockStepDone;
    return After::Return;
  }
  if (result != 0) {
    *out = result;
    return After::Return;
  }
  return After::GoOn;
}

// Group B: 9999 ends the program when the command stays; otherwise the block goes on at
// `movedPhase` when the command comes back.
template <class Block>
After GroupB(Step<Block>& s, int16_t slot, int16_t samePhase, int16_t movedPhase, int16_t* out) {
  const int16_t r = s.k.groupB(s.g, slot);
  if (r == kProgramEnd) {
    if (OnChannelList(s)) {
      *out = kBlockStepEnd;
    } else {
      s.g->blockStep = 0;
      s.b->execution.phase = movedPhase;
      *out = kBlockStepDone;
    }
    return After::Return;
  }
  return Check(s, r, samePhase, out);
}

// What a lathe block adds to its phases: the tool-nose request of G41/G42 (an orientation
// 1-8) or G40 before its G codes, the G96 spindle command after its last phase, and a stop of
// the phases once the channel has an end request.
template <class Block>
void BeforeGCodes(Step<Block>&) {}
void BeforeGCodes(Step<IsoBlockTornio>& s) {
  if (s.b->g40 != 0 || s.b->g40Present != 0) {
    s.h->toolNoseRequest = 0;
  } else if ((s.b->gCompSide == 41 || s.b->gCompSide == 42) && s.h->toolOrientation >= 1 &&
             s.h->toolOrientation <= 8) {
    s.h->toolNoseRequest = 1;
  }
}

template <class Block>
void AfterLastPhase(Step<Block>&) {}
void AfterLastPhase(Step<IsoBlockTornio>& s) {
  if (s.b->g96 != 96) return;
  s.h->g96Word = 96;
  s.b->g96 = 0;
  const CncSpindleWords* spindle = GetCncSpindleWords(s.ch->headNumber);
  if (spindle != nullptr && spindle->spindleStarted != 0) StartSpindleCommandTornio(s.g);
}

template <class Block>
bool StopsAtEndRequest(const Step<Block>&) {
  return false;
}
bool StopsAtEndRequest(const Step<IsoBlockTornio>& s) { return s.g->endRequest != 0; }

// A lathe G80 block stays at its G codes while its roughing passes are open: each visit runs
// the next pass element (or ends the cycle), and the block waits on that element's motion as
// any motion block does. Other kinds have no profile cycle.
template <class Block>
bool ProfilePassesOpen(const Step<Block>&) {
  return false;
}
bool ProfilePassesOpen(const Step<IsoBlockTornio>& s) {
  return ProfileCycleRunsTornio(*s.b, s.ch->headNumber);
}
template <class Block>
int16_t RunProfilePass(Step<Block>&) {
  return kBlockStepDone;
}
int16_t RunProfilePass(Step<IsoBlockTornio>& s) { return RunProfileElementTornio(*s.b, s.g); }

template <class Block>
int16_t RunPhases(Step<Block>& s) {
  Block& b = *s.b;
  int16_t& phase = b.execution.phase;
  if (phase == 0) CountBlock(s);
  if (phase == kPhaseProgramEnd) return kBlockStepEnd;
  IsoAddressWords& w = b.words;
  const std::span<const PhaseOp> phases = s.k.phases;
  const auto last = static_cast<int16_t>(phases.size() - 1);
  const int16_t groupA = PhaseOf(phases, PhaseOp::GroupA1);
  int16_t out = kBlockStepDone;
  for (int counter = PhaseIndex(phase, groupA); counter <= last; ++counter) {
    const int16_t index = PhaseIndex(phase, groupA);
    if (index == kPhaseProgramEnd) return kBlockStepEnd;
    if (index < 0 || index > last) {
      phase = 0;
      return kBlockStepDone;
    }
    phase = index == last ? int16_t{0} : static_cast<int16_t>(index + 1);
    switch (phases[static_cast<size_t>(index)]) {
      case PhaseOp::Table:
        if (HasTableWords(b)) {
          const int16_t r = s.k.table(s.g);
          if (OnChannelList(s)) ClearTableWords(b);
          if (Check(s, r, kPhaseTableRetry, &out) == After::Return) return out;
        }
        break;
      case PhaseOp::Origin:
        if (s.k.origin != nullptr && HasOriginWords(b) &&
            Check(s, s.k.origin(s.g), index, &out) == After::Return) {
          return out;
        }
        break;
      case PhaseOp::FeedSpeed:
        if (AxisParameterMode(*s.ch)) {
          if (w.fFlag != 0) s.k.axisParameter(s.g, 3, w.fValue);
          if (w.sFlag != 0) s.k.axisParameter(s.g, 5, static_cast<double>(w.sValue));
        } else if (HasFeedSpeedWords(b)) {
          (void)s.k.feedSpeed(s.g);
        }
        break;
      case PhaseOp::GroupA1:
        if (HasOutputWords(b) &&
            Check(s, WriteOutputWords(s), kPhaseGroupARetry, &out) == After::Return) {
          return out;
        }
        if (w.mA1Flag != 0 &&
            Check(s, s.k.groupA(s.g, 1), kPhaseGroupARetry, &out) == After::Return) {
          return out;
        }
        break;
      case PhaseOp::GroupA2:
        if (w.mA2Flag != 0 && Check(s, s.k.groupA(s.g, 2), index, &out) == After::Return) {
          return out;
        }
        break;
      case PhaseOp::GCodes:
        if (ProfilePassesOpen(s)) {
          // -999 on every visit (the block comes back here), -112 after an axis fault.
          if (Check(s, RunProfilePass(s), index, &out) == After::Return) return out;
          break;
        }
        BeforeGCodes(s);
        if (AxisParameterMode(*s.ch)) PassAxisParameters(s);
        if (HasMotionWords(b)) {
          if (Check(s, s.k.gCodes(s.g), index, &out) == After::Return) return out;
        }
        break;
      case PhaseOp::MotionGroupB1:
        Queue(s);
        if (w.mB1Flag != 0 && GroupB(s, 1, index, kPhaseProgramEnd, &out) == After::Return) {
          return out;
        }
        break;
      case PhaseOp::GroupB2:
        if (w.mB2Flag != 0 && GroupB(s, 2, index, index, &out) == After::Return) return out;
        break;
      case PhaseOp::Macro:
        if (s.k.macro != nullptr && w.hFlag != 0 &&
            Check(s, s.k.macro(s.g), index, &out) == After::Return) {
          return out;
        }
        break;
    }
    if (phase == 0) {
      AfterLastPhase(s);
      return kBlockStepDone;
    }
    if (StopsAtEndRequest(s)) return kBlockStepDone;
  }
  return kBlockStepDone;
}

// ---- blocks without words ----

void TimedWait(CommandRecord* g, uint32_t ms) {
  if (g->requestArgument == nullptr) g->requestArgument = ArgumentPool.NewArgument(ArgumentList);
  const uint32_t now = win32::CurrentClock().TickCount();
  if (g->requestArgument != nullptr) {
    g->requestArgument->startTick = now;
    g->requestArgument->endTick = now + ms;
  }
  g->stepCounter = 0;
  g->commandCode = kTimedWaitCode;
  g->returnList = g->owner;
  CommandPool.MoveCommand(g->owner, TimedWaitList, g);
}

// A request for the client on the service-request wait list: shown (-9696) when none is,
// else behind it with `behindCode` and nothing posted. True when it is the one shown.
bool WaitForClient(CommandRecord* g, const ServiceArgumentRecord& request, int32_t behindCode) {
  const bool first = FindServiceRequest(kDisplayRequestShown) == nullptr;
  ArgumentRecord* argument = g->requestArgument;
  if (argument == nullptr) argument = ArgumentPool.NewArgument(ArgumentList);
  if (argument != nullptr) {
    std::memset(argument->data, 0, sizeof argument->data);
    new (argument->data) ServiceArgumentRecord(request);
    argument->length = sizeof(ServiceArgumentRecord);
  }
  g->requestArgument = argument;
  g->commandCode = first ? kDisplayRequestShown : behindCode;
  g->returnList = g->owner;
  if (ServiceRequestWaitList != nullptr) {
    CommandPool.MoveCommand(g->owner, ServiceRequestWaitList, g);
  }
  return first;
}

// The six numbers of a CNC message (OUT) as one: the sixth x 10^10 + ... + the second x 100 +
// the first.
double MessageNumber(const int32_t (&numbers)[6]) {
  double value = 0.0;
  for (int i = 5; i >= 0; --i) value = value * 100.0 + static_cast<double>(numbers[i]);
  return value;
}

template <class Block>
int16_t MessageBlock(Step<Block>& s) {
  Queue(s);
  const std::string text(s.b->text2, strnlen(s.b->text2, sizeof s.b->text2));
  bool numbered = false;
  double number = 0.0;
  if constexpr (requires { s.b->outArgs; }) {
    numbered = s.b->outFlag != 0;
    number = MessageNumber(s.b->outArgs);
  }
  if (numbered) {
    // A numbered message is told every time, its number beside it.
    (void)PostEvento(kNumberedMessageKind, text, number);
  } else {
    std::string& last = LastOperatorMessage();
    if (text == last) return kBlockStepDone;
    last = text;
    (void)PostEvento(kOperatorMessageKind, text, 0.0);
  }
  const double seconds = Settings().WaitSEC;
  if (std::isfinite(seconds) && seconds > 0.0 && seconds < 86400.0) {
    const auto ms = static_cast<uint32_t>(seconds * 1000.0);
    if (ms > 0) TimedWait(s.g, ms);
  }
  return kBlockStepDone;
}

template <class Block>
int16_t InputRequest(Step<Block>& s) {
  Queue(s);
  ServiceArgumentRecord request{};
  request.destinationKind = s.b->prompt.kind;
  request.headIndex = s.ch->headNumber;
  request.firstNumber = s.b->prompt.index;
  request.expectedCount = 1;
  win32::CopyText(request.message, sizeof request.message,
                  std::string_view(s.b->text2, strnlen(s.b->text2, sizeof s.b->text2)));
  request.values[0] = s.b->prompt.defaultValue;
  if (WaitForClient(s.g, request, kDisplayRequestWaiting)) {
    (void)PostEvento(kInputRequestKind, request.message, request.values[0]);
  }
  return kBlockStepDone;
}

// The head's motion goes out before the directive; one that has to wait for it (its wait
// word set) runs again, without a second queueing, once the channel is back.
template <class Block>
int16_t HeaderDirective(Step<Block>& s) {
  if (s.b->rWithoutValue == 0) {
    Queue(s);
    s.k.flushRing(s.g);
  }
  const int16_t r = s.k.headerDirective(s.g);
  if (OnChannelList(s)) return r;
  s.g->blockStep = 0;
  if (r == kDirectiveRetry) s.b->execution.phase = kPhaseDirectiveRetry;
  return kBlockStepDone;
}

template <class Block>
int16_t BlockWithoutWords(Step<Block>& s) {
  s.b->execution.phase = 0;
  int16_t out = kBlockStepDone;
  if (HasOutputWords(*s.b) &&
      Check(s, WriteOutputWords(s), kPhaseDirectiveRetry, &out) == After::Return) {
    return out;
  }
  if (s.k.headerDirective != nullptr && s.b->text[0] == '>') return HeaderDirective(s);
  if (s.b->text[0] == ';') {
    Queue(s);
    return kBlockStepDone;
  }
  if (s.b->messageFlag != 0) return MessageBlock(s);
  if (s.b->prompt.flag != 0) return InputRequest(s);
  Queue(s);
  return kBlockStepDone;
}

// ---- the restart point ----

struct AxisNaming {
  bool named = false;
  std::string name;
};

AxisNaming NameOfSlot(const ChannelHeadRecord& node, int slot) {
  AxisNaming n;
  if (slot < 0 || slot >= kHeadNodeSlots || node.slots[slot].present == 0) return n;
  const HeadSlot& s = node.slots[slot];
  const char* name = nullptr;
  if (s.kind == 1 && s.index >= 0 && s.index < kAxisTableSlots && AxisTable[s.index] != nullptr) {
    name = AxisTable[s.index]->name;
  } else if ((s.kind == 2 || s.kind == 3) && s.index >= 0 && s.index < kVirtualAxesTableSlots &&
             VirtualAxesTable[s.index] != nullptr) {
    name = s.kind == 2 ? VirtualAxesTable[s.index]->abscissaName
                       : VirtualAxesTable[s.index]->ordinateName;
  }
  if (name == nullptr) return n;
  n.named = true;
  n.name = std::string(name, strnlen(name, 32));
  return n;
}

template <class Block>
void WriteRestartPoint(Step<Block>& s) {
  win32::ProfileSectionBatch batch;
  batch.section = s.k.restartPointSection;
  batch.emptyFirst = true;
  auto write = [&](std::string key, std::string value) {
    batch.steps.push_back(
        {win32::ProfileBatchStep::Action::Write, std::move(key), std::move(value)});
  };
  write("NumeroRecord", std::to_string(s.b->lineNumber));
  write("NumeroTesta", std::to_string(s.ch->configuredHead));

  // The element is built for its start and the approach reference only: the head's
  // positions stay where the block before left them, so the block starts from there.
  double savedProgrammed[kHeadAreaAxes];
  double savedPrevious[kHeadAreaAxes];
  double savedLongMove[kHeadAreaAxes];
  std::memcpy(savedProgrammed, s.h->programmedPosition, sizeof savedProgrammed);
  std::memcpy(savedPrevious, s.h->previousPosition, sizeof savedPrevious);
  MotionElement element{};
  const int16_t built = s.k.buildElement(s.b, &element, s.ch);
  std::memcpy(savedLongMove, s.h->lastLongMoveStart, sizeof savedLongMove);
  std::memcpy(s.h->programmedPosition, savedProgrammed, sizeof savedProgrammed);
  std::memcpy(s.h->previousPosition, savedPrevious, sizeof savedPrevious);
  bool moves = false;
  for (int16_t flag : s.b->axisFlag) moves = moves || flag != 0;
  if (moves && built != 0 && element.kind >= 0 && element.kind <= 3) {
    static const char* const kLetters[3] = {"X", "Y", "Z"};
    for (const ChannelHeadRecord* node = s.ch->headList; node != nullptr; node = node->next) {
      for (int i = 0; i < 3; ++i) {
        const int slot = s.h->axisIndexMap[i] - 1;
        const AxisNaming naming = NameOfSlot(*node, slot);
        const std::string letter = kLetters[i];
        if (!naming.named) {
          write("NomeAsse" + letter, "-999");
          write("PosizioneAsse" + letter, RestartPointNumber(0.0));
          continue;
        }
        const int16_t axisNumber = static_cast<int16_t>(slot + 1);
        write("NomeAsse" + letter, naming.name);
        write("PosizioneAsse" + letter,
              RestartPointNumber(InchToMm(element.start[slot], s.ch->headNumber, axisNumber)));
        write("DirezioneAsse" + letter,
              RestartPointNumber(
                  InchToMm(savedLongMove[slot] - element.end[slot], s.ch->headNumber, axisNumber)));
      }
    }
  }
  // A file that cannot be written keeps what it held; the operator's start is still awaited.
  const win32::MappedPath mapped = win32::MapWindowsPath(Paths().FilePuntoInizio);
  if (mapped.ok && win32::IsValidSectionBatch(batch)) {
    (void)win32::UpdateProfileSection(mapped.hostPath, batch);
  }
}

// The restart block is reached: its point goes to the file and the channel waits for the
// operator's start; the block itself then runs from its first M group.
template <class Block>
int16_t WaitAtRestartBlock(Step<Block>& s) {
  s.ch->restartSwitch = 0;
  s.h->restartState = 1;
  s.g->blockStep = 0;
  s.b->execution.phase = PhaseOf(s.k.phases, PhaseOp::GroupA1);
  WriteRestartPoint(s);
  s.ch->storeRestartBlock = s.k.settings().MemorizzaBloccoInEsecuzione != 0 ? 1 : 0;
  const double target = static_cast<double>(s.ch->restartBlock);
  ServiceArgumentRecord request{};
  request.channelCommand = s.g;
  win32::CopyText(request.message, sizeof request.message, s.k.restartWaitText);
  request.values[0] = target;
  request.values[1] = target;
  if (WaitForClient(s.g, request, s.k.restartWaitBehind)) {
    (void)PostEventoDoppio(s.k.restartEventKind, s.k.restartWaitText, target, target);
  }
  if (s.k.afterRestartWait != nullptr) (void)s.k.afterRestartWait(s.g, s.ch->headNumber);
  return kBlockStepDone;
}

int32_t Truncated(double value) {
  if (!std::isfinite(value)) return 0;
  if (value > 2e9) return 2000000000;
  if (value < -2e9) return -2000000000;
  return static_cast<int32_t>(std::trunc(value));
}

// ---- the replay of a replay run, a motion-only run and a restart search ----

template <class Block>
void ClearOriginWords(Block& b) {
  if constexpr (requires { b.g53; }) b.g53 = 0;
}
void ClearOriginWords(IsoBlockTornio& b) {
  b.g53Mode2 = 0;
  for (int16_t& code : b.g53to59) code = 0;
}

// A lathe G80 block whose profile cycle is open replays the cycle's next element; other kinds
// have none.
template <class Block>
bool ProfileCycleOpen(const Step<Block>&) {
  return false;
}
bool ProfileCycleOpen(const Step<IsoBlockTornio>& s) {
  return ProfileCycleRunsTornio(*s.b, s.ch->headNumber);
}
template <class Block>
int16_t SkipProfileElement(Step<Block>&) {
  return kBlockStepDone;
}
int16_t SkipProfileElement(Step<IsoBlockTornio>& s) { return SkipProfileElementTornio(*s.b, s.g); }

// After a replay routine: true when the block's replay ends here with *out. A command that
// left its list resumes at `reentry` when it waited (and, for group B, when it ended).
template <class Block>
bool Left(Step<Block>& s, int16_t result, int16_t reentry, bool endToo, int16_t* out) {
  const bool waited = result == kStepWait || (endToo && result == kBlockStepEnd);
  if (OnChannelList(s)) {
    if (result != kStepWait) return false;
    s.b->execution.phase = reentry;
    *out = kBlockStepDone;
    return true;
  }
  s.g->blockStep = 0;
  if (waited) s.b->execution.phase = reentry;
  *out = kBlockStepDone;
  return true;
}

template <class Block>
bool ReplayGroupB(Step<Block>& s, int16_t slot, int16_t index, int16_t* out) {
  const int16_t r = s.k.replayGroupB(s.g, slot);
  if (Left(s, r, index, true, out)) return true;
  if (r != kBlockStepEnd) return false;
  *out = kBlockStepEnd;
  return true;
}

// A block without words: its notice (a motion-only run queues it), then a '>' line's directive.
template <class Block>
int16_t ReplayWithoutWords(Step<Block>& s, bool moves) {
  Block& b = *s.b;
  b.execution.phase = 0;
  if (moves) {
    Queue(s);
  } else {
    (void)s.k.replayNotice(s.g, nullptr, s.b, nullptr);
  }
  if (b.text[0] != '>') return kBlockStepDone;
  const int16_t r = s.k.replayDirective(s.g);
  if (OnChannelList(s)) return r;
  s.g->blockStep = 0;
  if (r == kDirectiveRetry) b.execution.phase = kPhaseDirectiveRetry;
  return kBlockStepDone;
}

// Enough for every step of a block and every element of a profile cycle.
constexpr int kReplayVisitBound = 1 << 14;

// What a lathe G96 block leaves once its phases have run, without the spindle command a run
// sends: the replay switches nothing.
template <class Block>
void ReplayAfterLastPhase(Step<Block>&) {}
void ReplayAfterLastPhase(Step<IsoBlockTornio>& s) {
  if (s.b->g96 != 96) return;
  s.h->g96Word = 96;
  s.b->g96 = 0;
}

template <class Block>
int16_t ReplayBlock(Step<Block>& s) {
  const StepKind<Block>& k = s.k;
  IsoChannelRecord& ch = *s.ch;
  Block& b = *s.b;
  const bool replayRun = ch.directEvent8 != 0;
  const bool motionOnly = !replayRun && ch.directEvent9 != 0;
  const bool search = ch.restartSwitch != 0;
  // A motion-only run moves, except while it searches its restart block.
  const bool moves = motionOnly && !search;
  if (k.replayCountsBlocks && !replayRun && !motionOnly && search && b.hasWords != 0) {
    CountBlock(s);
  }
  // Nothing moves while the blocks are replayed: their output words act at once.
  if (HasOutputWords(b)) (void)WriteIsoOutputWords(b.words.outputs);
  if (b.hasWords == 0) return ReplayWithoutWords(s, moves);
  const std::span<const PhaseOp> phases = k.phases;
  const auto last = static_cast<int16_t>(phases.size() - 1);
  const int16_t groupA = PhaseOf(phases, PhaseOp::GroupA1);
  int16_t& phase = b.execution.phase;
  if (phase == kPhaseProgramEnd) return kBlockStepEnd;
  int16_t out = kBlockStepDone;
  for (int visit = 0; visit < kReplayVisitBound; ++visit) {
    const int16_t index = PhaseIndex(phase, groupA);
    if (index < 0 || index > last) break;
    phase = index == last ? int16_t{0} : static_cast<int16_t>(index + 1);
    switch (phases[static_cast<size_t>(index)]) {
      case PhaseOp::Table:
        if (HasTableWords(b)) {
          const int16_t r = k.replayTable(s.g);
          if (k.replaySpendsTableWords && OnChannelList(s)) ClearTableWords(b);
          // Set back too: a T that waited for the motion to go out would otherwise never be
          // replayed.
          if (Left(s, r, kPhaseTableRetry, false, &out)) return out;
        }
        break;
      case PhaseOp::Origin:
        if (k.replayOrigin != nullptr && HasOriginWords(b)) {
          (void)k.replayOrigin(s.g);
          ClearOriginWords(b);
        }
        break;
      case PhaseOp::FeedSpeed:
        if (HasFeedSpeedWords(b) && !AxisParameterMode(ch)) (void)k.replayFeedSpeed(s.g);
        break;
      case PhaseOp::GroupA1:
        if (b.words.mA1Flag != 0 &&
            Left(s, k.replayGroupA(s.g, 1), kPhaseGroupARetry, false, &out)) {
          return out;
        }
        break;
      case PhaseOp::GroupA2:
        if (b.words.mA2Flag != 0 && Left(s, k.replayGroupA(s.g, 2), index, false, &out)) {
          return out;
        }
        break;
      case PhaseOp::GCodes: {
        if (!HasMotionWords(b)) break;
        if (moves) {
          BeforeGCodes(s);
          if (AxisParameterMode(ch)) PassAxisParameters(s);
          const int16_t r = k.gCodes(s.g);
          if (Left(s, r, index, false, &out)) return out;
          if (r < 0 && r != kReplayElementFailed) return r;
          break;
        }
        const int16_t cycle = s.h->profileCycleState;
        if (k.replaySpendsTableWords && replayRun && (cycle == 1 || cycle == 2)) break;
        if (replayRun && ProfileCycleOpen(s)) {
          // The cycle's elements one by one, within this call, until it frees itself.
          (void)SkipProfileElement(s);
          if (!OnChannelList(s)) {
            s.g->blockStep = 0;
            phase = index;
            return kBlockStepDone;
          }
          phase = index;
          continue;
        }
        if (k.replayedElement != nullptr && search) {
          k.replayedElement(s.g);
          ++s.h->drillReplayCount;
        }
        if (Left(s, k.replayGCodes(s.g), index, false, &out)) return out;
        break;
      }
      case PhaseOp::MotionGroupB1:
        if (moves) {
          Queue(s);
        } else {
          (void)k.replayNotice(s.g, nullptr, s.b, nullptr);
        }
        if (b.words.mB1Flag != 0 && ReplayGroupB(s, 1, index, &out)) return out;
        break;
      case PhaseOp::GroupB2:
        if (b.words.mB2Flag != 0 && ReplayGroupB(s, 2, index, &out)) return out;
        break;
      case PhaseOp::Macro:
        (void)DoNothing();
        break;
    }
    if (phase == 0) {
      ReplayAfterLastPhase(s);
      return kBlockStepDone;
    }
  }
  phase = 0;
  return kBlockStepDone;
}

template <class Block>
int16_t ScanRestartState(const StepKind<Block>& k, CommandRecord* channel) {
  IsoChannelRecord* ch = channel != nullptr ? channel->*k.record : nullptr;
  if (ch == nullptr || ch->currentBlock == nullptr) return kBlockStepEnd;
  if (!AnyScanFlag(*ch)) return kBlockStepDone;
  Step<Block> s{k, channel, ch, &(ch->currentBlock->*k.block), GetHeadArea(ch->headNumber)};
  if (s.h == nullptr) return kBlockStepEnd;
  return ReplayBlock(s);
}

// The end of a restart search, before the block runs: a result when the block step ends
// here.
std::optional<int16_t> EndRestartSearch(Step<IsoBlock>& s) {
  IsoChannelRecord* ch = s.ch;
  if (ch->streamFlag != 0) return std::nullopt;
  if (ch->restartByCount != 0) {
    if (ch->executedBlocks > ch->restartBlock) return WaitAtRestartBlock(s);
    return std::nullopt;
  }
  // A block given by its number is a restart point as a stored one is: the operator starts
  // it, and the return brings the axes to where the blocks before it had them.
  if (s.b->nFlag != 0 && Truncated(s.b->nValue) >= ch->restartBlock) return WaitAtRestartBlock(s);
  return std::nullopt;
}

// A drilling restart ends at the first block whose record number reaches the target, given
// or stored.
std::optional<int16_t> EndRestartSearch(Step<IsoBlockForatrice>& s) {
  if (s.b->lineNumber >= s.ch->restartBlock) return WaitAtRestartBlock(s);
  return std::nullopt;
}

// A lathe restart ends by N number as a CNC one, or, at a stored block, at the first block whose
// line reaches it (the block the stored line names runs again): either way its point is written
// and the channel waits for the operator's start.
std::optional<int16_t> EndRestartSearch(Step<IsoBlockTornio>& s) {
  IsoChannelRecord* ch = s.ch;
  if (ch->restartByCount != 0) {
    if (s.b->lineNumber >= ch->restartBlock) return WaitAtRestartBlock(s);
    return std::nullopt;
  }
  if (s.b->nFlag != 0 && Truncated(s.b->nValue) >= ch->restartBlock) return WaitAtRestartBlock(s);
  return std::nullopt;
}

template <class Block>
int16_t ExecuteHeadBlock(const StepKind<Block>& k, CommandRecord* channel) {
  if (channel == nullptr) return kBlockStepEnd;
  if (channel->blockStep != 0) return kBlockStepDone;
  channel->blockStep = 1;
  IsoChannelRecord* ch = channel->*k.record;
  if (ch == nullptr || ch->currentBlock == nullptr) return kBlockStepEnd;
  Step<Block> s{k, channel, ch, &(ch->currentBlock->*k.block), GetHeadArea(ch->headNumber)};
  if (s.h == nullptr) return kBlockStepEnd;
  if (ch->restartSwitch != 0) {
    if (const std::optional<int16_t> ended = EndRestartSearch(s)) return *ended;
  }
  if (AnyScanFlag(*ch)) return ScanRestartState(k, channel);
  if (s.b->hasWords != 0) return RunPhases(s);
  return BlockWithoutWords(s);
}

int16_t QueueCnc(CommandRecord* channel, CommandRecord* waiting, IsoBlock* block,
                 const MotionElement* element, int16_t tag) {
  return QueueMotionBlockCnc(channel, waiting, block, element, tag);
}

const StepKind<IsoBlock>& CncStepKind() {
  static const StepKind<IsoBlock> kind{&CncChannelList,
                                       &CommandRecord::cncChannel,
                                       &IsoBlockBuffer::cnc,
                                       kCncPhases,
                                       QueueCnc,
                                       FlushMotionRingCnc,
                                       BuildMotionElementCnc,
                                       SetCncAxisMoveParam,
                                       ExecuteTableBlockCnc,
                                       nullptr,
                                       CopyFeedSpeedCnc,
                                       ExecuteMCodesACnc,
                                       ExecuteGCodesCnc,
                                       ExecuteMCodesBCnc,
                                       RunBlockMacroCnc,
                                       ExecuteHeaderDirectiveCnc,
                                       CncChannelSettings,
                                       kRestartPointSection,
                                       kRestartWaitText,
                                       kRestartEventKind,
                                       kRestartWaitBehind,
                                       nullptr,
                                       nullptr,
                                       ReplayTableWordsCnc,
                                       nullptr,
                                       CopyFeedSpeedCnc,
                                       ReplayMCodesACnc,
                                       ReplayGCodeCnc,
                                       ReplayMCodesBCnc,
                                       BuildRestartMoveCnc,
                                       ReplayHeaderDirectiveCnc,
                                       true,
                                       false,
                                       SendCncBlockMotion};
  return kind;
}

const StepKind<IsoBlockForatrice>& DrillStepKind() {
  static const StepKind<IsoBlockForatrice> kind{&DrillChannelList,
                                                &CommandRecord::drillChannel,
                                                &IsoBlockBuffer::drill,
                                                kDrillPhases,
                                                QueueMotionBlockForatrice,
                                                FlushMotionRingForatrice,
                                                BuildMotionElementForatrice,
                                                SetDrillAxisMoveParam,
                                                ExecuteTableBlockForatrice,
                                                ExecuteOriginBlockForatrice,
                                                CopyFeedSpeedForatrice,
                                                ExecuteMCodesAForatrice,
                                                ExecuteGCodesForatrice,
                                                ExecuteMCodesBForatrice,
                                                nullptr,
                                                ExecuteHeaderDirectiveForatrice,
                                                DrillChannelSettings,
                                                kRestartPointSectionForatrice,
                                                kRestartWaitTextForatrice,
                                                kRestartEventKindForatrice,
                                                kRestartWaitBehindForatrice,
                                                QueueToolLifeCommandsForatrice,
                                                PostDrillElementCompleted,
                                                ReplayTableWordsForatrice,
                                                ReplayOriginSelectForatrice,
                                                ReplayFeedSpeedForatrice,
                                                ReplayMCodesAForatrice,
                                                ReplayGCodeForatrice,
                                                ReplayMCodesBForatrice,
                                                BuildRestartMoveForatrice,
                                                ReplayHeaderDirectiveForatrice,
                                                false,
                                                true,
                                                SendDrillBlockMotion};
  return kind;
}

// The lathe's phases are the drilling ones: G53/G54 after the table words, no macro (H does
// nothing on a lathe head).
const StepKind<IsoBlockTornio>& LatheStepKind() {
  static const StepKind<IsoBlockTornio> kind{&LatheChannelList,
                                             &CommandRecord::latheChannel,
                                             &IsoBlockBuffer::lathe,
                                             kDrillPhases,
                                             QueueMotionBlockTornio,
                                             FlushMotionRingTornio,
                                             BuildMotionElementTornio,
                                             SetLatheAxisMoveParam,
                                             ExecuteTableBlockTornio,
                                             ExecuteG53BlockTornio,
                                             CopyFeedSpeedTornio,
                                             ExecuteMCodesATornio,
                                             ExecuteGCodesTornio,
                                             ExecuteMCodesBTornio,
                                             nullptr,
                                             ExecuteHeaderDirectiveTornio,
                                             LatheChannelSettings,
                                             kRestartPointSectionTornio,
                                             kRestartWaitTextTornio,
                                             kRestartEventKindTornio,
                                             kRestartWaitBehindTornio,
                                             nullptr,
                                             nullptr,
                                             ReplayTableWordsTornio,
                                             ReplayOriginSelectTornio,
                                             CopyFeedSpeedTornio,
                                             ReplayMCodesATornio,
                                             ReplayGCodeTornio,
                                             ReplayMCodesBTornio,
                                             BuildRestartMoveTornio,
                                             ReplayHeaderDirectiveTornio,
                                             false,
                                             true,
                                             SendLatheBlockMotion};
  return kind;
}

}  // namespace

std::string RestartPointNumber(double value) {
  char text[64];
  if (std::isfinite(value)) {
    const int n = std::snprintf(text, sizeof text, "%.3f", value);
    if (n > 9 && n < static_cast<int>(sizeof text)) return text;
  }
  return FormatNumberField(7, 3, value);
}

int16_t CopyFeedSpeedCnc(CommandRecord* channel) {
  IsoChannelRecord* ch = channel != nullptr ? channel->cncChannel : nullptr;
  if (ch == nullptr || ch->currentBlock == nullptr) return 0;
  HeadArea* h = GetHeadArea(ch->headNumber);
  if (h == nullptr) return 0;
  const IsoAddressWords& w = ch->currentBlock->cnc.words;
  if (w.fFlag != 0 && std::isfinite(w.fValue)) {
    h->feed = w.fValue;
    if (HeadCycleWords* cycle = GetHeadCycleWords(ch->headNumber)) cycle->feedProgrammed = 1;
  }
  if (w.sFlag != 0) h->speed = h->speed2 = static_cast<double>(w.sValue);
  return 0;
}

int16_t ScanRestartStateCnc(CommandRecord* channel) {
  return ScanRestartState(CncStepKind(), channel);
}
int16_t ScanRestartStateForatrice(CommandRecord* channel) {
  return ScanRestartState(DrillStepKind(), channel);
}

int16_t ExecuteCncBlock(CommandRecord* channel) { return ExecuteHeadBlock(CncStepKind(), channel); }
int16_t ExecuteDrillBlock(CommandRecord* channel) {
  return ExecuteHeadBlock(DrillStepKind(), channel);
}
int16_t ScanRestartStateTornio(CommandRecord* channel) {
  return ScanRestartState(LatheStepKind(), channel);
}
int16_t ExecuteLatheBlock(CommandRecord* channel) {
  return ExecuteHeadBlock(LatheStepKind(), channel);
}
