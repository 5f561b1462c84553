/*
 * Answers status queries and carries out commands for the whole machine, one sub-system or one
 * head. A sub-system command turns its number into an address and its text into a word, then goes
 * either to the sub-system as a whole or to the queued commands of the addressed head. Head
 * commands search the executive's command lists under ExecutiveLock and stop after the first list
 * that holds a match. Step, hold and cycle-start work on channels goes through a replaceable
 * operations object, whose default forwards to the channel functions. Status answers pack state
 * words into bits.
 */
#include "server/com/system_status_methods.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/driver_link.h"
#include "server/executive/acknowledge_waits.h"
#include "server/executive/board_mailbox.h"
#include "server/executive/channel_records.h"
#include "server/executive/com_object_state.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/global_operations.h"
#include "server/executive/io_wait_threads.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/event_message.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

SubSystemOperations g_defaultOperations;
// Holds a valid pointer at all times: it starts at the default object, and SetSubSystemOperations
// turns null back into that default.
std::atomic<SubSystemOperations*> g_operations{&g_defaultOperations};

constexpr size_t kCommandWordBuffer = 64;

// A state word's bit: negative words (-1: not read yet) contribute nothing.
// A word's bit: set by a positive word; 0 and negative words (-1: not read yet) leave it
// clear (shifted, -1 would set every bit above).
int StateBit(int16_t word, int bit) { return word > 0 ? (1 << bit) : 0; }

// ---- machine hold and cycle start (sub-system 1) ----

// A hold the core refused leaves the machine's hold words as they were.
void MachineHold() {
  if (SendHoldCommand(kGlobalCommandValue) == GlobalOutcome::Refused) return;
  MarkMachineHeld();
}

// A stream channel parked after its element request goes back to its list; a head's node held
// in a cycle (resume mode 2 as well, kResumeLeaveStep) waits for its own cycle start.
void ReturnParkedStreamChannels() {
  // Held over the whole walk, because records change lists and their resume fields change with
  // them.
  win32::Guard guard(ExecutiveLock());
  if (HeldCommandList == nullptr) return;
  // The callback moves the visited record to another list, so this relies on ForEachRecord coping
  // with the removal of the record it is visiting.
  ForEachRecord(CommandPool, HeldCommandList, [](CommandRecord* c) {
    // A record without a saved list has nowhere to go back to, and one without a CNC stream
    // channel is parked for another reason; both stay held.
    if (c->resumeMode != kResumeElementRequest || c->savedList == nullptr ||
        c->cncChannel == nullptr || c->cncChannel->streamFlag == 0) {
      return;
    }
    // Copied first, since the field is cleared before the move that needs it.
    CommandList* saved = c->savedList;
    c->resumeMode = kResumeNormal;
    c->savedList = nullptr;
    CommandPool.MoveCommand(HeldCommandList, saved, c);
  });
}

// The order matters: parked channels are back in their lists and the hold and cycle words are set
// before the two worker events fire, so the woken threads find the new state and not the held one.
void MachineCycleStart() {
  AlarmLatched = 0;
  SendCycleStartCommand();
  ReturnParkedStreamChannels();
  HoldActive = 0;
  SystemRunStateWords.holdCommand = 0;
  MarkSubSystemOneUnread();
  MachineState().cycleActive = 1;
  WorkerEvent(WorkerId::ProcessStep).Set();
  WorkerEvent(WorkerId::CncMachine).Set();
}

// ---- head-addressed walks ----

int16_t OwnerKindOf(int kind) {
  // Kinds are the sub-system numbers from DecodeSubSystem; drilling (5) takes the default branch.
  switch (kind) {
    case 2:
      return kOwnerCncHead;
    case 4:
      return kOwnerLatheHead;
    default:
      return kOwnerDrillHead;
  }
}

struct HeadList {
  CommandList* list;
  bool ownerKindOnly;  // shared lists: only commands of the head kind's owner kind
};

// The order decides the result, because WalkHead stops after the first list with a match: held
// commands come first, then the kind's own lists, then the lists shared by all kinds. The list
// pointers are read at each call and may be null.
std::vector<HeadList> HeadLists(int kind) {
  std::vector<HeadList> lists{{HeldCommandList, false}};
  switch (kind) {
    case 2:
      lists.insert(lists.end(), {{CncChannelList, false},
                                 {CncChildWaitList, false},
                                 {LookAheadList, false},
                                 {ElementWaitList, false}});
      break;
    case 4:
      lists.insert(lists.end(), {{LatheChannelList, false}, {LatheChildWaitList, false}});
      break;
    default:
      lists.insert(lists.end(), {{DrillChannelList, false}, {DrillChildWaitList, false}});
      break;
  }
  lists.insert(
      lists.end(),
      {{TimedWaitList, true}, {WinWaitList, true}, {ServiceWaitList, true}, {EventWaitList, true}});
  return lists;
}

// Runs the operation on each command of the head in the first list that has one. The lock is held
// while the operation runs, so the operation may move records but should not wait for a thread
// that needs ExecutiveLock.
template <class Operation>
void WalkHead(int kind, int32_t head, Operation&& operation) {
  win32::Guard guard(ExecutiveLock());
  SubSystemOperations& ops = SubSystemOps();
  const int16_t owner = OwnerKindOf(kind);
  for (const HeadList& entry : HeadLists(kind)) {
    if (entry.list == nullptr) continue;
    bool matched = false;
    // Positions count from 1, and a null record marks the end of the list. With A, B, C in the
    // list and B moved away at position 2, C is now at 2 and is looked at next; stepping on would
    // skip it.
    for (int32_t position = 1;;) {
      CommandRecord* command = CommandPool.ListGetAt(entry.list, position);
      if (command == nullptr) break;
      if ((entry.ownerKindOnly && command->ownerKind != owner) ||
          !ops.MatchesHead(command, kind, head)) {
        ++position;
        continue;
      }
      matched = true;
      operation(command);
      // An operation that took the record off this list (a hold parks it, a cycle start
      // brings it back) leaves the next record at this position.
      if (CommandPool.ListGetAt(entry.list, position) == command) ++position;
    }
    // Without this, a command that a cycle start moves from the held list to a channel list would
    // be met again there. It also means that a head with a held command has just its held commands
    // acted on.
    if (matched) return;  // later lists are not looked at
  }
}

struct StepWord {
  int mode;
  double time;
};

// Returns false and leaves out untouched for words that are not step words, which callers use to
// go on to hold and cycle start. The parameter counts for ChangeTime alone: 250 gives mode 2 with
// time 250.0.
bool StepModeOf(SubSystemWord word, int parameter, StepWord& out) {
  switch (word) {
    case SubSystemWord::SetStepByStep:
      out = {1, 0.0};
      return true;
    case SubSystemWord::NextStep:
      out = {99, 0.0};
      return true;
    case SubSystemWord::RemoveStepByStep:
      out = {0, 0.0};
      return true;
    case SubSystemWord::ChangeTime:
      out = {2, static_cast<double>(parameter)};
      return true;
    default:
      return false;
  }
}

// Hold and cycle start act here on sub-system 1 alone; 2, 4 and 5 take step words, and other
// combinations do nothing without an error.
void RunOnSubSystem(int subSystem, SubSystemWord word, int parameter) {
  SubSystemOperations& ops = SubSystemOps();
  StepWord step{};
  const bool isStep = StepModeOf(word, parameter, step);
  switch (subSystem) {
    case 1:
      if (isStep)
        ops.SetSubSystemStepMode(step.mode, step.time, StepSelector::GpTasks);
      else if (word == SubSystemWord::Hold)
        MachineHold();
      else if (word == SubSystemWord::CycleStart)
        MachineCycleStart();
      break;
    case 2:
      if (isStep) ops.SetSubSystemStepMode(step.mode, step.time, StepSelector::CncChannels);
      break;
    case 4:
    case 5:  // the drilling number acts on the lathe channels too
      if (isStep) ops.SetSubSystemStepMode(step.mode, step.time, StepSelector::LatheChannels);
      break;
    default:
      break;
  }
}

// Unlike the whole sub-systems 2, 4 and 5, a single head of these kinds accepts hold and cycle
// start as well as the step words.
void RunOnHead(int kind, int32_t head, SubSystemWord word, int parameter) {
  SubSystemOperations& ops = SubSystemOps();
  StepWord step{};
  if (StepModeOf(word, parameter, step)) {
    WalkHead(kind, head, [&](CommandRecord* c) { ops.SetTaskStepMode(c, step.mode, step.time); });
  } else if (word == SubSystemWord::Hold) {
    WalkHead(kind, head, [&](CommandRecord* c) { ops.HoldChannel(kind, c); });
  } else if (word == SubSystemWord::CycleStart) {
    WalkHead(kind, head, [&](CommandRecord* c) { ops.CycleStartChannel(kind, c); });
  }
}

// ---- reset ----

void ResetMachine() {
  AlarmLatched = 0;
  SubSystemOps().ResetAutomationDisplay();
  StopAllTasks();
  // The answer waits for the core's stop: a start in between would lose its motion to it.
  (void)WaitForMachineStop();
  GlobalOperationHooks& hooks = GlobalHooks();
  // Each module is paired with the board kind of the axes it resets, and the array order is the
  // order of the resets. An axis gets RST when its module is loaded and its board kind matches.
  constexpr std::pair<DriveModule, int32_t> kResetOrder[] = {{DriveModule::Etel, 262},
                                                             {DriveModule::TwinCat, 23},
                                                             {DriveModule::CanOpen, 129},
                                                             {DriveModule::Pellor, 2928},
                                                             {DriveModule::Controller, 528}};
  for (const auto& [module, boardKind] : kResetOrder) {
    if (!hooks.ModuleLoaded(module)) continue;
    for (AxisDefinition* axis : AxisTable) {
      // The axis table can have empty slots.
      if (axis == nullptr || axis->kindBoardTransducerPosition != boardKind) continue;
      hooks.ModuleAxisCommand(module, axis->name, "RST", 0, nullptr);
    }
  }
  SubSystemOps().ResetSercosErrors();
  SubSystemOps().PollDriveNodes();
}

}  // namespace

// Positive numbers name a whole sub-system, the others a head: -3 is CNC head 3, -10003 lathe head
// 3, -20003 drilling head 3. The limits belong to the lower range, so -10000 is CNC head 10000 and
// -20000 lathe head 10000; 0 gives CNC head 0.
SubSystemAddress DecodeSubSystem(int number, bool allowUnnumberedCnc) {
  if (number > 0) return {number, false, 0};
  // Tested before the ranges, so that this special value is not split into a kind and a head
  // number by them.
  if (allowUnnumberedCnc && number == -kUnnumberedCncHeads) return {2, true, kUnnumberedCncHeads};
  if (number < -20000) return {5, true, -number - 20000};
  if (number <= -10001) return {4, true, -number - 10000};
  return {2, true, -number};
}

SubSystemWord ParseSubSystemWord(const std::string& narrow) {
  // At most 63 characters are compared; a longer text is no word at all, not a shortened one.
  if (narrow.size() >= kCommandWordBuffer) return SubSystemWord::None;
  std::string word = narrow;
  // toupper is undefined for negative values, which a plain char above 127 can be, hence the cast.
  // Blanks are not trimmed, so " HOLD" gives None.
  for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (word == "SETSTEPBYSTEP") return SubSystemWord::SetStepByStep;
  if (word == "NEXTSTEP") return SubSystemWord::NextStep;
  if (word == "REMOVESTEPBYSTEP") return SubSystemWord::RemoveStepByStep;
  if (word == "CHANGETIME") return SubSystemWord::ChangeTime;
  if (word == "HOLD") return SubSystemWord::Hold;
  if (word == "CYCLESTART") return SubSystemWord::CycleStart;
  return SubSystemWord::None;
}

// The object is not owned. Calls in progress may still hold a reference to the previous one, so it
// must outlive them.
void SetSubSystemOperations(SubSystemOperations* operations) {
  g_operations.store(operations != nullptr ? operations : &g_defaultOperations);
}
SubSystemOperations& SubSystemOps() { return *g_operations.load(); }

bool DriverDeviceOpen() {
  // A link other than the device's own counts as open even when there is no driver device.
  return !NoDriverDevice() || &CurrentDriverLink() != static_cast<DriverLink*>(&DeviceLink());
}

// Without a driver device the answer is 1 and the outputs stay untouched; null outputs are
// skipped.
int GetInformationsMethod(int* piStatus, int* piNumberSampleError, double* pdTimeSample,
                          double* pdTimeUsed) {
  if (!DriverDeviceOpen()) return 1;
  DriverInformationRecord info;
  info.header.code = kDriverInformationCode;
  info.header.id = -1;
  info.header.length = sizeof info;
  SendDriverCommand(&info.header);
  // Seconds, which the station shows; the core counts in microseconds.
  if (pdTimeSample != nullptr) *pdTimeSample = info.cycleTimeUs * 1e-6;
  if (pdTimeUsed != nullptr) *pdTimeUsed = info.busyTimeUs * 1e-6;
  if (piNumberSampleError != nullptr) *piNumberSampleError = info.overrunCount;
  const MachineStateWords& w = MachineState();
  // Bit 0 is running, bits 1 and 2 are the two state words of sub-system 1, bit 3 is the overrun.
  // Running with an overrun and nothing else gives 1 + 8 = 9.
  if (piStatus != nullptr) {
    *piStatus = StateBit(MachineRunning, 0) | StateBit(SubSystemStateWord(1, 0), 1) |
                StateBit(SubSystemStateWord(1, 1), 2) | StateBit(w.sampleOverrun, 3);
  }
  return 0;
}

// Running is bit 3 here, not bit 0 as in GetInformationsMethod. Sub-systems 1, 2 and 4 follow with
// two bits each from bit 4: running plus the first word of sub-system 2 gives 8 + 64 = 72.
int GetSystemStatusMethod(int* piStatus) {
  if (!DriverDeviceOpen()) return 1;
  int status = StateBit(MachineRunning, 3);
  constexpr int kSubSystems[] = {1, 2, 4};
  for (int i = 0; i < 3; ++i) {
    status |= StateBit(SubSystemStateWord(kSubSystems[i], 0), 4 + 2 * i) |
              StateBit(SubSystemStateWord(kSubSystems[i], 1), 5 + 2 * i);
  }
  if (piStatus != nullptr) *piStatus = status;
  return 0;
}

// Answers 0 for done and 1 for an unknown code or a refused servo on. Reset returns after its wait
// for the machine stop has ended.
int SystemCommandMethod(int iCommand) {
  switch (iCommand) {
    case 1:
      SwitchMachineOff();
      return 0;
    case 2:
      // Servo on that no driver device can carry out, or that the driver refused, is not done.
      if (!DriverDeviceOpen()) return 1;
      return SwitchMachineOn() ? 0 : 1;
    case 3:
      ResetMachine();
      return 0;
    case 4:
      ReleaseParkedCommands();
      return 0;
    default:
      return 1;
  }
}

// A number above 5 is refused with error 1 before the word is looked at; an unknown word is
// ignored and answers 0. For example, -10003 with "hold" becomes kind 4, head 3, and holds the
// lathe commands that WalkHead finds for it.
int SubSystemCommandMethod(int iNumberSubSystem, const std::string& command,
                           int iNumberParameterDouble, int* piError) {
  if (piError != nullptr) *piError = 0;
  const SubSystemAddress address = DecodeSubSystem(iNumberSubSystem, true);
  if (address.subSystem > 5) {
    if (piError != nullptr) *piError = 1;
    return 1;
  }
  const SubSystemWord word = ParseSubSystemWord(command);
  if (word == SubSystemWord::None) return 0;
  if (address.headAddressed) {
    RunOnHead(address.subSystem, address.head, word, iNumberParameterDouble);
  } else {
    RunOnSubSystem(address.subSystem, word, iNumberParameterDouble);
  }
  return 0;
}

// The leading :: picks the free function of the same name; without it the method would call
// itself.
void IsoChannelOperations::SetSubSystemStepMode(int mode, double time, StepSelector selector) {
  ::SetSubSystemStepMode(mode, time, selector);
}
void IsoChannelOperations::SetTaskStepMode(CommandRecord* command, int mode, double time) {
  (void)::SetTaskStepMode(command, mode, time);
}
void IsoChannelOperations::HoldChannel(int kind, CommandRecord* command) {
  if (kind == 2)
    HoldCncChannel(command);
  else if (kind == 4)
    HoldLatheChannel(command);
  else
    HoldDrillChannel(command);
}
// A channel can list several heads, and the operations act on the whole command, so naming any one
// of its heads reaches them all. A command without a channel of this kind does not match.
bool IsoChannelOperations::MatchesHead(const CommandRecord* command, int kind, int32_t head) {
  if (command == nullptr) return false;
  const IsoChannelRecord* record = kind == 2   ? command->cncChannel
                                   : kind == 4 ? command->latheChannel
                                               : command->drillChannel;
  if (record == nullptr) return false;
  for (const ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    if (node->headNumber == head) return true;
  }
  return false;
}
void IsoChannelOperations::CycleStartChannel(int kind, CommandRecord* command) {
  if (kind == 2)
    CycleStartCncChannel(command);
  else if (kind == 4)
    CycleStartLatheChannel(command);
  else
    CycleStartDrillChannel(command);
}

void IsoChannelOperations::PollDriveNodes() {
  // The flag is tested here, so ResetMachine can call this on any configuration.
  if (DeviceFlags().brodda) mailbox::PollDriveNodes();
}
