/*
 * Carries out one CNC block for a channel command, in phases that can be interrupted and resumed.
 * ExecuteCncBlock first settles the restart point, then sends the block to the scan, to the phase
 * machine for blocks with words, or to the handling of directives, comments, messages and prompts.
 * An executor may move the command to another list; the block's phase then records where to
 * resume, and clearing blockStep lets the block be entered again. A phase of 0 means that nothing
 * is left to do. Waiting is done by moving the command to a wait list, so the calling thread is
 * not held up.
 */
#include "server/iso/head_block_step.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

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
#include "server/iso/cnc_g_executor.h"
#include "server/iso/cnc_m_executor.h"
#include "server/iso/cnc_motion_executor.h"
#include "server/iso/cnc_restart_block.h"
#include "server/iso/cnc_table_executor.h"
#include "server/iso/head_block_motion.h"
#include "server/iso/header_directives.h"
#include "server/iso/iso_block.h"
#include "server/iso/motion_element.h"
#include "server/iso/motion_progress.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_message.h"
#include "server/records/general_parameters.h"
#include "server/records/number_format.h"
#include "server/records/record_pools.h"

namespace {

// The two retry phases have numbers of their own but share the code of phases 0 and 2. Coming back
// as 17 instead of 0 also keeps the block from being counted a second time.
constexpr int16_t kPhaseTableRetry = 17;
constexpr int16_t kPhaseGroupARetry = 16;
constexpr int16_t kPhaseMotion = 4;
// Any phase above 0 brings the block back to its step; a directive block has no phases.
constexpr int16_t kPhaseDirectiveRetry = 1;
constexpr int kLastPhase = 7;
constexpr int32_t kTimedWaitCode = 5;

struct Step {
  CommandRecord* g;
  IsoChannelRecord* ch;
  IsoBlock* b;
  HeadArea* h;
};

// An executor that has to wait moves the command off the channel list, so this test after a call
// tells whether the block may go on now.
bool OnChannelList(const CommandRecord* g) { return g->owner == CncChannelList; }

void Queue(Step& s) { (void)QueueMotionBlockCnc(s.g, nullptr, s.b, nullptr, kQueueImmediate); }

bool AnyScanFlag(const IsoChannelRecord& ch) {
  return ch.directEvent8 != 0 || ch.directEvent9 != 0 || ch.restartSwitch != 0;
}

bool HasTableWords(const IsoBlock& b) {
  const IsoAddressWords& w = b.words;
  return w.tFlag != 0 || w.dFlag != 0 || w.oFlag != 0 || w.dValueFlag != 0 || b.toolDataFlag != 0;
}

// Called after the table step while the command is still on the channel list. If the command has
// left, the flags stay set, because a retry at phase 17 tests them again.
void ClearTableWords(IsoBlock& b) {
  IsoAddressWords& w = b.words;
  w.tFlag = w.dFlag = w.oFlag = w.dValueFlag = 0;
  b.toolDataFlag = 0;
}

bool HasMotionWords(const IsoBlock& b) {
  if (b.words.motionFlag != 0) return true;
  for (int16_t flag : b.axisFlag) {
    if (flag != 0) return true;
  }
  return false;
}

// With a cycle active, the address words become numbered parameters of the axis move; without one,
// or without a record for the head, F and S go to the head's feed and speed.
bool AxisParameterMode(const Step& s) {
  const HeadCycleWords* words = GetHeadCycleWords(s.ch->headNumber);
  return words != nullptr && words->cycleActive != 0;
}

void PassAxisParameters(Step& s) {
  const IsoAddressWords& w = s.b->words;
  // The map counts axes from 1, so an entry of 3 means slot 2, and an entry of 0 gives -1 and is
  // skipped by the range test.
  const int cycleSlot = s.h->axisIndexMap[2] - 1;
  if (w.jFlag != 0) SetCncAxisMoveParam(s.g, 0, w.jValue);
  if (cycleSlot >= 0 && cycleSlot < kIsoBlockAxes && s.b->axisFlag[cycleSlot] != 0) {
    SetCncAxisMoveParam(s.g, 1, s.b->axisValue[cycleSlot]);
  }
  if (w.qFlag != 0) SetCncAxisMoveParam(s.g, 2, w.qValue);
  if (w.kFlag != 0) SetCncAxisMoveParam(s.g, 4, w.kValue);
  if (w.iFlag != 0) SetCncAxisMoveParam(s.g, 5, w.iValue);
  if (w.hFlag != 0) SetCncAxisMoveParam(s.g, 7, w.hValue);
  if (w.dxFlag != 0) SetCncAxisMoveParam(s.g, 8, w.dxValue);
  if (w.dyFlag != 0) SetCncAxisMoveParam(s.g, 9, w.dyValue);
}

// The phase test keeps a block that resumes after a wait from being counted again.
void CountBlock(Step& s) {
  if (s.b->execution.phase == 0) CountExecutedBlockCnc(*s.ch, *s.b);
}

// Gives the loop counter that matches a phase, so that the number of rounds fits the work left:
// phase 17 starts at 0 and may run eight rounds, while phase 5 starts at 5 and runs 5, 6 and 7.
int16_t StartIndex(int16_t phase) {
  switch (phase) {
    case kPhaseTableRetry:
      return 0;
    case kPhaseGroupARetry:
      return 2;
    default:
      return phase;
  }
}

// The outcome of one executor: whether the phase loop goes on.
enum class After { GoOn, Return };

// Turns an executor's result into a decision. The caller has already advanced the phase, so a
// plain wait resumes at the following step, while -999 sets the phase back to retryPhase and
// repeats the same one. Other nonzero results go out unchanged if the command is still on the
// channel list.
After Check(Step& s, int16_t result, int16_t retryPhase, int16_t* out) {
  if (!OnChannelList(s.g)) {
    // Without this, ExecuteCncBlock would return at its first test when the command comes back,
    // and the remaining phases would not run.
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
After GroupB(Step& s, int16_t slot, int16_t samePhase, int16_t movedPhase, int16_t* out) {
  // The two slots differ in what follows a program end that had to wait: slot 1 resumes at the
  // program-end phase and ends there, slot 2 resumes at phase 6 and calls its M code again.
  const int16_t r = ExecuteMCodesBCnc(s.g, slot);
  if (r == kProgramEnd) {
    if (OnChannelList(s.g)) {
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

// Runs the block's words in a fixed order: table words, feed and speed, M group A, motion, M group
// B, macro. The switch follows the phase and the counter merely bounds the rounds. Each working
// case stores the next phase before it calls an executor, so a command that leaves the list midway
// already carries its resume point.
int16_t RunPhases(Step& s) {
  if (s.b->execution.phase == 0) CountBlock(s);
  if (s.b->execution.phase == kPhaseProgramEnd) return kBlockStepEnd;
  IsoBlock& b = *s.b;
  IsoAddressWords& w = b.words;
  int16_t out = kBlockStepDone;
  for (int counter = StartIndex(b.execution.phase); counter <= kLastPhase; ++counter) {
    switch (b.execution.phase) {
      case 0:
      case kPhaseTableRetry:
        b.execution.phase = 1;
        if (HasTableWords(b)) {
          const int16_t r = ExecuteTableBlockCnc(s.g);
          // The test must come before Check, which needs the untouched flags for a retry after a
          // wait.
          if (OnChannelList(s.g)) ClearTableWords(b);
          if (Check(s, r, kPhaseTableRetry, &out) == After::Return) return out;
        }
        break;
      case 1:
        b.execution.phase = 2;
        if (AxisParameterMode(s)) {
          if (w.fFlag != 0) SetCncAxisMoveParam(s.g, 3, w.fValue);
          if (w.sFlag != 0) SetCncAxisMoveParam(s.g, 5, static_cast<double>(w.sValue));
        } else if (w.fFlag != 0 || w.sFlag != 0) {
          (void)CopyFeedSpeedCnc(s.g);
        }
        break;
      case 2:
      case kPhaseGroupARetry:
        b.execution.phase = 3;
        // The two codes of group A have separate phases, so a wait in the second does not run the
        // first again.
        if (w.mA1Flag != 0 &&
            Check(s, ExecuteMCodesACnc(s.g, 1), kPhaseGroupARetry, &out) == After::Return) {
          return out;
        }
        break;
      case 3:
        b.execution.phase = 4;
        if (w.mA2Flag != 0 && Check(s, ExecuteMCodesACnc(s.g, 2), 3, &out) == After::Return) {
          return out;
        }
        break;
      case kPhaseMotion:
        b.execution.phase = 5;
        if (AxisParameterMode(s)) PassAxisParameters(s);
        if (HasMotionWords(b)) {
          if (Check(s, ExecuteGCodesCnc(s.g), kPhaseMotion, &out) == After::Return) return out;
        }
        break;
      case 5:
        b.execution.phase = 6;
        // Queueing happens whether or not the block has motion words, and before the M codes of
        // group B are executed.
        Queue(s);
        if (w.mB1Flag != 0 && GroupB(s, 1, 5, kPhaseProgramEnd, &out) == After::Return) return out;
        break;
      case 6:
        b.execution.phase = 7;
        if (w.mB2Flag != 0 && GroupB(s, 2, 6, 6, &out) == After::Return) return out;
        break;
      case 7:
        // Phase 0 is stored ahead of the macro, so a macro that moves the command without asking
        // for a retry leaves the block finished.
        b.execution.phase = 0;
        if (w.hFlag != 0 && Check(s, RunBlockMacroCnc(s.g), 7, &out) == After::Return) return out;
        break;
      case kPhaseProgramEnd:
        return kBlockStepEnd;
      default:
        b.execution.phase = 0;
        return kBlockStepDone;
    }
    if (b.execution.phase == 0) return kBlockStepDone;
  }
  return kBlockStepDone;
}

// ---- blocks without words ----

void TimedWait(CommandRecord* g, uint32_t ms) {
  if (g->requestArgument == nullptr) g->requestArgument = ArgumentPool.NewArgument(ArgumentList);
  const uint32_t now = win32::CurrentClock().TickCount();
  if (g->requestArgument != nullptr) {
    g->requestArgument->startTick = now;
    // The sum is unsigned and wraps with the tick counter: from tick 4294967000 a wait of 1000 ms
    // ends at 704.
    g->requestArgument->endTick = now + ms;
  }
  g->stepCounter = 0;
  g->commandCode = kTimedWaitCode;
  // The present list is noted before the move, while owner still names it.
  g->returnList = g->owner;
  CommandPool.MoveCommand(g->owner, TimedWaitList, g);
}

// A request for the client on the service-request wait list: shown (-9696) when none is,
// else behind it with `behindCode` and nothing posted. True when it is the one shown.
bool WaitForClient(CommandRecord* g, const ServiceArgumentRecord& request, int32_t behindCode) {
  // Searched before this command gets its own code, or it could find itself and conclude that
  // another request is already shown.
  const bool first = FindServiceRequest(kDisplayRequestShown) == nullptr;
  ArgumentRecord* argument = g->requestArgument;
  if (argument == nullptr) argument = ArgumentPool.NewArgument(ArgumentList);
  if (argument != nullptr) {
    // Clearing the whole buffer first leaves no bytes of an earlier argument behind the new
    // record.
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

// Announces an operator message and optionally pauses after it. blockStep stays 1 and the phase 0,
// so the end of the pause does not repeat the block.
int16_t MessageBlock(Step& s) {
  Queue(s);
  const std::string text(s.b->text2, strnlen(s.b->text2, sizeof s.b->text2));
  std::string& last = LastOperatorMessage();
  // A text equal to the last one is neither posted nor waited for, so a message repeated in a loop
  // does not stop the program at each pass.
  if (text == last) return kBlockStepDone;
  last = text;
  (void)PostEvento(kOperatorMessageKind, text, 0.0);
  const double seconds = Settings().WaitSEC;
  // Accepts settings above 0 and below one day, which also keeps the cast to milliseconds in
  // range: 2.5 becomes 2500 ms, while 0.0004 becomes 0 and causes no wait.
  if (std::isfinite(seconds) && seconds > 0.0 && seconds < 86400.0) {
    const auto ms = static_cast<uint32_t>(seconds * 1000.0);
    if (ms > 0) TimedWait(s.g, ms);
  }
  return kBlockStepDone;
}

int16_t InputRequest(Step& s) {
  Queue(s);
  ServiceArgumentRecord request{};
  request.destinationKind = s.b->prompt.kind;
  request.headIndex = s.ch->headNumber;
  request.firstNumber = s.b->prompt.index;
  request.expectedCount = 1;
  win32::CopyText(request.message, sizeof request.message,
                  std::string_view(s.b->text2, strnlen(s.b->text2, sizeof s.b->text2)));
  request.values[0] = s.b->prompt.defaultValue;
  // Just the request that is shown posts its event; one queued behind another keeps its data in
  // the argument record.
  if (WaitForClient(s.g, request, kDisplayRequestWaiting)) {
    (void)PostEvento(kInputRequestKind, request.message, request.values[0]);
  }
  return kBlockStepDone;
}

// The head's motion goes out before the directive; one that has to wait for it (its wait
// word set) runs again, without a second queueing, once the channel is back.
int16_t HeaderDirective(Step& s) {
  if (s.b->rWithoutValue == 0) {
    Queue(s);
    FlushMotionRingCnc(s.g);
  }
  const int16_t r = ExecuteHeaderDirectiveCnc(s.g);
  if (OnChannelList(s.g)) return r;
  s.g->blockStep = 0;
  // Other results leave the phase at 0, so a directive that moved the command without asking for a
  // retry counts as finished.
  if (r == kDirectiveRetry) s.b->execution.phase = kPhaseDirectiveRetry;
  return kBlockStepDone;
}

// The order of the tests decides when several apply: a directive comes before a comment, and a
// message before a prompt. The branches pass through Queue, except for a directive whose wait word
// is set.
int16_t BlockWithoutWords(Step& s) {
  s.b->execution.phase = 0;
  if (IsHeaderDirectiveBlock(*s.b)) return HeaderDirective(s);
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

// Finds the name of the axis behind a zero-based head slot. Kind 1 is a real axis, and kinds 2 and
// 3 are the abscissa and ordinate of one virtual axes entry. An empty slot, a bad index or a
// missing table entry gives an unnamed result.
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
  // The length limit of 32 covers a name that fills its field without a terminator.
  n.name = std::string(name, strnlen(name, 32));
  return n;
}

// Collects the restart data as a batch of keys and writes it in one update. Line and head numbers
// go in for any block; axis keys need at least one axis word and a motion element that could be
// built with a kind from 0 to 3.
void WriteRestartPoint(Step& s) {
  win32::ProfileSectionBatch batch;
  batch.section = kRestartPointSection;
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
  const int16_t built = BuildMotionElementCnc(s.b, &element, s.ch);
  // Taken after the build, unlike the two copies above, so it includes whatever the build did to
  // the long-move start.
  std::memcpy(savedLongMove, s.h->lastLongMoveStart, sizeof savedLongMove);
  std::memcpy(s.h->programmedPosition, savedProgrammed, sizeof savedProgrammed);
  std::memcpy(s.h->previousPosition, savedPrevious, sizeof savedPrevious);
  bool moves = false;
  for (int16_t flag : s.b->axisFlag) moves = moves || flag != 0;
  if (moves && built != 0 && element.kind >= 0 && element.kind <= 3) {
    static const char* const kLetters[3] = {"X", "Y", "Z"};
    for (const ChannelHeadRecord* node = s.ch->headList; node != nullptr; node = node->next) {
      for (int i = 0; i < 3; ++i) {
        // The map is 1-based and the slot 0-based, so entry 1 gives slot 0, and the axis number
        // passed to InchToMm adds the 1 back.
        const int slot = s.h->axisIndexMap[i] - 1;
        const AxisNaming naming = NameOfSlot(*node, slot);
        const std::string letter = kLetters[i];
        // This also keeps a slot of -1 from indexing the element's arrays below. An unnamed axis
        // gets a marker name and position zero, but no direction key.
        if (!naming.named) {
          write("NomeAsse" + letter, "-999");
          write("PosizioneAsse" + letter, RestartPointNumber(0.0));
          continue;
        }
        const int16_t axisNumber = static_cast<int16_t>(slot + 1);
        write("NomeAsse" + letter, naming.name);
        write("PosizioneAsse" + letter,
              RestartPointNumber(InchToMm(element.start[slot], s.ch->headNumber, axisNumber)));
        // The direction is signed: a long move starting at 100 and a block ending at 250 give
        // -150, before any inch conversion.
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

// Turns the counting scan into a wait for the operator's start. The switch is cleared so that the
// block does not come here again on its return, and blockStep is cleared so that it can run then.
int16_t RestartReachedByCount(Step& s) {
  s.ch->restartSwitch = 0;
  s.h->restartState = 1;
  s.g->blockStep = 0;
  // The restart block itself runs after the operator's start, from its first M group.
  s.b->execution.phase = kPhaseFirstMGroup;
  // Written before the command is parked, so the data is on file by the time the client sees the
  // request.
  WriteRestartPoint(s);
  s.ch->storeRestartBlock = CncChannelSettings().MemorizzaBloccoInEsecuzione != 0 ? 1 : 0;
  const double target = static_cast<double>(s.ch->restartBlock);
  ServiceArgumentRecord request{};
  request.channelCommand = s.g;
  win32::CopyText(request.message, sizeof request.message, kRestartWaitText);
  request.values[0] = target;
  request.values[1] = target;
  if (WaitForClient(s.g, request, kRestartWaitBehind)) {
    (void)PostEventoDoppio(kRestartEventKind, kRestartWaitText, target, target);
  }
  return kBlockStepDone;
}

// Drops the fraction toward zero, 120.9 to 120 and -3.7 to -3. The limits come before the cast
// because converting a value outside the integer's range is undefined; a non-finite value gives 0.
int32_t Truncated(double value) {
  if (!std::isfinite(value)) return 0;
  if (value > 2e9) return 2000000000;
  if (value < -2e9) return -2000000000;
  return static_cast<int32_t>(std::trunc(value));
}

}  // namespace

std::string RestartPointNumber(double value) {
  char text[64];
  if (std::isfinite(value)) {
    const int n = std::snprintf(text, sizeof text, "%.3f", value);
    // Text of ten characters or more is used as it is, such as 123456.789; shorter text such as
    // 12.500 goes through the 7.3 field format, as do non-finite values and text too long for the
    // buffer.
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
  // A non-finite F leaves the head's feed as it was; S is copied to both speed fields.
  if (w.fFlag != 0 && std::isfinite(w.fValue)) h->feed = w.fValue;
  if (w.sFlag != 0) h->speed = h->speed2 = static_cast<double>(w.sValue);
  return 0;
}

// Passes over a block without its table words, M codes or macro, keeping the head's feed, speed
// and position up to date. With directEvent9 as the sole scan flag the motion is still carried
// out.
int16_t ScanRestartStateCnc(CommandRecord* channel) {
  IsoChannelRecord* ch = channel != nullptr ? channel->cncChannel : nullptr;
  if (ch == nullptr || ch->currentBlock == nullptr) return kBlockStepEnd;
  Step s{channel, ch, &ch->currentBlock->cnc, GetHeadArea(ch->headNumber)};
  if (s.h == nullptr) return kBlockStepEnd;
  IsoBlock& b = *s.b;
  // Counting belongs to the restart scan alone, because ExecuteCncBlock compares this count with
  // the restart block.
  if (ch->directEvent8 == 0 && ch->directEvent9 == 0 && ch->restartSwitch != 0 && b.hasWords != 0) {
    CountBlock(s);
  }
  const bool motionOnly = ch->directEvent8 == 0 && ch->directEvent9 != 0 && ch->restartSwitch == 0;
  b.execution.phase = 0;
  if (b.hasWords == 0) {
    if (motionOnly) Queue(s);
    return kBlockStepDone;
  }
  if (b.words.fFlag != 0 || b.words.sFlag != 0) (void)CopyFeedSpeedCnc(channel);
  if (HasMotionWords(b)) {
    if (motionOnly) {
      const int16_t r = ExecuteGCodesCnc(channel);
      if (!OnChannelList(channel)) {
        channel->blockStep = 0;
        // A nonzero phase brings the block back; if the scan flag is still set then, the scan
        // resets the phase and executes the motion again.
        if (r == -999) b.execution.phase = kPhaseMotion;
        return kBlockStepDone;
      }
      if (r != 0 && r != -999) return r;
      Queue(s);
    } else {
      // The element is thrown away; the build is wanted for its effect on the head's positions,
      // from which the next block starts.
      MotionElement element{};
      (void)BuildMotionElementCnc(&b, &element, ch);
    }
  }
  for (const auto& [flag, code] :
       {std::pair{b.words.mB1Flag, b.words.mB1}, std::pair{b.words.mB2Flag, b.words.mB2}}) {
    // M30 ends the program even during a scan, so a restart point that is not found stops there.
    if (flag != 0 && code == 30) return kBlockStepEnd;
  }
  return kBlockStepDone;
}

int16_t ExecuteCncBlock(CommandRecord* channel) {
  if (channel == nullptr) return kBlockStepEnd;
  // A block already entered is left alone until blockStep is cleared, which makes repeated calls
  // harmless.
  if (channel->blockStep != 0) return kBlockStepDone;
  channel->blockStep = 1;
  IsoChannelRecord* ch = channel->cncChannel;
  if (ch == nullptr || ch->currentBlock == nullptr) return kBlockStepEnd;
  Step s{channel, ch, &ch->currentBlock->cnc, GetHeadArea(ch->headNumber)};
  if (s.h == nullptr) return kBlockStepEnd;

  if (ch->restartSwitch != 0 && ch->streamFlag == 0) {
    if (ch->restartByCount == 0) {
      // The first block numbered at or above the target is taken: with target 100, N95 is scanned
      // and N110 starts the program, at once and without waiting for the operator. A block with no
      // N word cannot match.
      if (s.b->nFlag != 0 && Truncated(s.b->nValue) >= ch->restartBlock) {
        ch->restartSwitch = 0;
        s.b->execution.phase = kPhaseFirstMGroup;
        s.h->restartState = 1;
        ch->storeRestartBlock = CncChannelSettings().MemorizzaBloccoInEsecuzione != 0 ? 1 : 0;
      }
    } else if (ch->executedBlocks > ch->restartBlock) {
      return RestartReachedByCount(s);
    }
  }
  // Tested after the restart checks, since they may have just cleared restartSwitch and so let
  // this same block run.
  if (AnyScanFlag(*ch)) return ScanRestartStateCnc(channel);
  if (s.b->hasWords != 0) return RunPhases(s);
  return BlockWithoutWords(s);
}
