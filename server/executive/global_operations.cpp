/*
 * Sends whole-machine requests to the driver and empties the executive's lists for a reset or a
 * shutdown. A request travels inside a pseudo-command on the motion-wait list, and the driver's
 * answer, written back into that same record, decides whether the command completes now or stays
 * queued. The emptying runs in a fixed order: wait and task lists, signals, held tasks, channel
 * lists, axis and head state, I/O points. HoldActive, StopInProgress and ServoOnPending carry
 * state from one operation to the next. Several operations take ExecutiveLock while their caller
 * already holds it, so the lock must allow nested entry by one thread.
 */
#include "server/executive/global_operations.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/win32/clock.h"
#include "platform/win32/event.h"
#include "server/config/head_areas.h"
#include "server/config/system_elements.h"
#include "server/devicelink/io_points.h"
#include "server/executive/com_object_state.h"
#include "server/executive/comm_services.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/event_signals.h"
#include "server/executive/executive_services.h"
#include "server/executive/restart_block_store.h"
#include "server/executive/task_groups.h"
#include "server/executive/transmit_threads.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/records/handle_pools.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/remote/remote_channels.h"

std::atomic<CommandRecord*> ActiveIsoCommand{nullptr};

MachineStateWords& MachineState() {
  static MachineStateWords words;
  return words;
}

void ResetMachineStateWords() {
  MachineStateWords& w = MachineState();
  w.cycleActive = 0;
  w.servoOnRequested = 0;
  w.servoOffRequested = 0;
  w.sampleOverrun = 0;
  w.stateWordChanged1 = 0;
  w.stateWordChanged2 = 0;
  w.ioWaitBusy = 0;
  w.bit3StateWord = 0;
  for (auto& words : w.headWords) words[0] = words[1] = -1;
  SystemRunStateWords.Reset();
  HoldActive = 0;
  StopInProgress = 0;
  AlarmLatched = 0;
}

int16_t SubSystemStateWord(int subSystem, int word) {
  const MachineStateWords& w = MachineState();
  switch (subSystem) {
    case 1:
      // First the hold state, then the bit-3 word: the order the clients read them in
      // (GetInformations bit 1 held, bit 2 its run).
      return word == 0 ? SystemRunStateWords.holdState.load() : w.bit3StateWord.load();
    // The mask folds word into the two slots: word 2 reads slot 0, word 3 reads slot 1.
    case 2:
      return w.headWords[0][word & 1].load();
    case 4:
      return w.headWords[1][word & 1].load();
    default:
      return -1;
  }
}

namespace {

// A hold the server made alone (the core had nothing to hold), until the next cycle start.
std::atomic<bool> g_holdWithoutCore{false};

GlobalOperationHooks g_defaultHooks;
std::atomic<GlobalOperationHooks*> g_hooks{&g_defaultHooks};

// The drive modules and their bus codes (KIND_BOARD_TRANSDUCERPOSITION), in the order the
// power loops visit them.
struct ModuleBus {
  DriveModule module;
  int32_t boardKind;
};
constexpr ModuleBus kPowerOrder[] = {
    {DriveModule::Etel, 262},    {DriveModule::TwinCat, 23},     {DriveModule::CanOpen, 129},
    {DriveModule::Pellor, 2928}, {DriveModule::Controller, 528},
};

// Queue and send: the caller holds ExecutiveLock. Null when the pools do not exist.
CommandRecord* QueuePseudoCommand(GlobalRequestCode code, int16_t id, double value,
                                  PseudoCommandCode pseudo) {
  // The argument is taken before the command, so if no command can be had there is just the
  // argument to give back. An argument left behind here would stay on ArgumentList with no command
  // pointing to it.
  if (MotionWaitList == nullptr || ArgumentList == nullptr) return nullptr;
  ArgumentRecord* argument = ArgumentPool.NewArgument(ArgumentList);
  if (argument == nullptr) return nullptr;
  FillGlobalRequest(*argument, code, id, value);
  CommandRecord* command = CommandPool.NewCommand(MotionWaitList);
  if (command == nullptr) {
    ArgumentPool.RecycleArgument(ArgumentList, argument);
    return nullptr;
  }
  command->commandCode = static_cast<int32_t>(pseudo);
  command->requestArgument = argument;
  // The driver gets the record inside the argument, not a copy, so its answer overwrites code,
  // status and pending there. Callers read the answer through GlobalRequestOf after this returns.
  SendDriverCommand(&GlobalRequestOf(command)->header);
  return command;
}

void Complete(CommandRecord* command) { CompleteCommand(command); }

// A request that completes its command at once unless the driver keeps it pending; Refused
// when the driver's answer refuses it.
GlobalOutcome SendSimple(GlobalRequestCode code, int16_t id, double value, PseudoCommandCode pseudo,
                         bool examineStatus) {
  win32::Guard guard(ExecutiveLock());
  CommandRecord* command = QueuePseudoCommand(code, id, value, pseudo);
  // With nothing queued, nothing was sent. That reads as Accepted, because Refused is kept for an
  // answer in which the driver refuses.
  if (command == nullptr) return GlobalOutcome::Accepted;
  const VosDrvCommandRecord answer = GlobalRequestOf(command)->header;
  const bool refused = IsRefused(answer);
  if (refused) LogRefusedGlobalRequest(answer);
  // examineStatus decides what happens to a refused request whose answer still has pending set:
  // true completes the command, false leaves it queued. With pending 0 the command completes
  // either way, and the refusal is logged and returned in both cases.
  if ((examineStatus && refused) || answer.pending == 0) Complete(command);
  return refused ? GlobalOutcome::Refused : GlobalOutcome::Accepted;
}

void PauseForPendingStop() { win32::SleepOnClock(kPendingStopPauseMs); }

// A stop counts as pending for as long as its pseudo-command (code 93) is on the motion-wait list.
// The list is read position by position, so the caller must hold ExecutiveLock or records could
// move during the search.
bool HasPendingStop() {
  if (MotionWaitList == nullptr) return false;
  for (int32_t p = 1;; ++p) {
    CommandRecord* c = CommandPool.ListGetAt(MotionWaitList, p);
    if (c == nullptr) return false;
    if (c->commandCode == static_cast<int32_t>(PseudoCommandCode::Stop)) return true;
  }
}

// ---- the reset's list walks ----

bool IsParented(const CommandRecord& c) {
  return c.cncHeadLink != nullptr || c.latheHeadLink != nullptr || c.drillHeadLink != nullptr;
}

// CompleteCommand has to come last, since it can take the record off its list, while the motion
// cancel and the program release still need the record's fields.
void EndCommand(CommandRecord* c) {
  c->returnList = nullptr;
  CancelCommandMotion(c);
  GlobalHooks().ReleaseTaskPrograms(c);
  CompleteCommand(c);
}

// Whether the walks leave c where it is (a waiting caller gets it back instead).
bool Stays(const CommandRecord& c, const ExecutiveWalkRules& rules) {
  return rules.byCompletionKind ? c.completionKind != kCompletionNone : c.resident != 0;
}

// Walks list from position 1: visit answers true when it took the record off the list
// (the same position is read again), false for a skip. A record that stays where it was
// after a visit that meant to remove it is stepped over, so the walk always ends.
template <class Visit>
void WalkList(CommandList* list, Visit&& visit) {
  if (list == nullptr) return;
  int32_t position = 1;
  // Positions close up when a record leaves. With A, B, C on the list, removing A puts B at
  // position 1, so position stays 1; skipping A moves on to 2. The count bounds the walk at a
  // million visits even if completing commands keeps adding new ones to the same list.
  for (int guard = 0; guard < 1000000; ++guard) {
    CommandRecord* c = CommandPool.ListGetAt(list, position);
    if (c == nullptr) return;
    const bool removed = visit(c);
    if (!removed || CommandPool.ListGetAt(list, position) == c) ++position;
  }
}

// The order of the tests matters. keep is spared before anything else; a command that stays is
// completed even when it has a head link; the link only protects a command that would otherwise be
// ended. WalkTaskList differs: it leaves a staying command untouched and does not look at head
// links.
void WalkWaitList(CommandList* list, const ExecutiveWalkRules& rules) {
  WalkList(list, [&rules](CommandRecord* c) {
    if (c == rules.keep) return false;
    if (Stays(*c, rules)) {
      CompleteCommand(c);
      return true;
    }
    if (IsParented(*c)) return false;
    EndCommand(c);
    return true;
  });
}

// before runs ahead of EndCommand, while the command still holds what it has to give up, such as
// its transmit channel or its parked word. It is not called for a command the rules spare.
void WalkTaskList(CommandList* list, const ExecutiveWalkRules& rules,
                  void (*before)(CommandRecord*) = nullptr) {
  WalkList(list, [&rules, before](CommandRecord* c) {
    if (c == rules.keep || Stays(*c, rules)) return false;
    if (before != nullptr) before(c);
    EndCommand(c);
    return true;
  });
}

// The plain values end the head's process for each record on the list. The IfLinked ones do so
// only for a record that carries that head's link; a record without it is just completed, as it
// has no channel of that kind to end.
enum class HeadEnd { Cnc, CncIfLinked, Lathe, LatheIfLinked, Drill, DrillIfLinked };

void EmptyHeadList(CommandList* list, HeadEnd end) {
  WalkList(list, [end](CommandRecord* c) {
    c->returnList = nullptr;
    switch (end) {
      case HeadEnd::Cnc:
        Executive().EndIsoProcessCnc(c, 0);
        break;
      case HeadEnd::CncIfLinked:
        if (c->cncHeadLink) Executive().EndIsoProcessCnc(c, 0);
        break;
      case HeadEnd::Lathe:
        Executive().EndIsoProcessTornio(c, 0);
        break;
      case HeadEnd::LatheIfLinked:
        if (c->latheHeadLink) Executive().EndIsoProcessTornio(c, 0);
        break;
      // The answer says whether the caller may recycle the channel command. It is dropped because
      // the list is being emptied and the command is completed whatever it says.
      case HeadEnd::Drill:
        (void)Executive().EndIsoProcessForatrice(c, 0, 0);
        break;
      case HeadEnd::DrillIfLinked:
        if (c->drillHeadLink) (void)Executive().EndIsoProcessForatrice(c, 0, 0);
        break;
    }
    CompleteCommand(c);
    return true;
  });
}

void ReleaseChannelFirst(CommandRecord* c) { GlobalHooks().ReleaseTaskChannel(c); }
void ClearParkedWordFirst(CommandRecord* c) { c->parkedHandle = 0; }

void ClearAxesAndSpindles() {
  ClearAxisJogFlags();
  ClearSpindleRunStates();
}

// The I/O-wait thread's busy word, the system's hold word and the eight state words: a hold
// word left set keeps every head's blocks waiting for a cycle start after the reset.
void ClearRunStateWords() {
  MachineState().ioWaitBusy = 0;
  SystemRunStateWords.Reset();
}

// Steps 4-8 and 10-13 of the reset; the shutdown's variant orders the CNC lists as its
// own step says and starts no edge task.
void EmptyExecutive(bool forShutdown, CommandRecord* keep) {
  // With only keep set, the resident flag decides what stays. serviceRequestList remains false, so
  // StopTaskLists passes over ServiceRequestWaitList and EndHeldTasks empties it later, after the
  // signals have been reset.
  ExecutiveWalkRules rules;
  rules.keep = keep;
  StopTaskLists(rules);
  ResetWaitSignals();
  EndHeldTasks(rules);
  EmptyChannelLists(forShutdown);
  ClearAxesAndSpindles();
  // Besides clearing the areas, this call drops the service requests and sends the machine stop to
  // the driver. The shutdown variant therefore does none of the three here.
  if (!forShutdown) ClearHeadAreas(kGlobalCommandValue);
  GlobalHooks().CloseAutomationChannels();
  ClearRunStateWords();
  ResetIoPoints(!forShutdown);
}

}  // namespace

void GlobalOperationHooks::CloseAutomationChannels() { DeleteAllChannels(); }

void StopWaitLists(const ExecutiveWalkRules& rules) {
  WalkWaitList(MotionWaitList, rules);
  ServoOnPending = 0;  // a servo on emptied with the list no longer holds the moves back
  WalkWaitList(ServiceWaitList, rules);
}

void StopTaskLists(const ExecutiveWalkRules& rules) {
  StopWaitLists(rules);
  WalkTaskList(ProgramControlListA, rules);
  if (rules.serviceRequestList) WalkTaskList(ServiceRequestWaitList, rules);
  for (CommandList* list : {EtelWaitList, TwinCatWaitList, CanOpenWaitList, PellorWaitList,
                            ControllerWaitList, IoWaitList, IoWaitList2}) {
    if (list == CanOpenWaitList && !rules.canOpenList) continue;
    WalkTaskList(list, rules);
  }
  WalkTaskList(TransmitList, rules, ReleaseChannelFirst);
  // A request queued at a communication service leaves its device's dialogue reset.
  WalkTaskList(CommServiceList(CommService::Gsm), rules,
               [](CommandRecord*) { ResetGsmModemState(); });
  WalkTaskList(CommServiceList(CommService::Telephony), rules,
               [](CommandRecord*) { ResetTelephonyState(); });
  WalkTaskList(CommServiceList(CommService::X10), rules,
               [](CommandRecord*) { ResetX10ModemState(); });
  WalkTaskList(SoundList, rules);
  WalkTaskList(ProcessStepList, rules);
  WalkTaskList(ParkedHandleList, rules, rules.clearParkedWord ? ClearParkedWordFirst : nullptr);
  WalkTaskList(ProgramControlListB, rules);
}

void ResetWaitSignals() {
  SetEventSignalsForStop();  // 65-128 set, 1-64 clear
  GlobalHooks().ResetTaskGroupsAndSignals();
}

void EndHeldTasks(const ExecutiveWalkRules& rules) {
  for (CommandList* list :
       {HeldCommandList, TimedWaitList, EventWaitList, WinWaitList, ServiceRequestWaitList}) {
    WalkList(list, [&rules](CommandRecord* c) {
      if (c == rules.keep || Stays(*c, rules)) return false;
      c->returnList = nullptr;
      c->resumeMode = 0;
      // The first link found decides which process is ended: CNC, then lathe, then drilling. A
      // linked command goes on to CompleteCommand below without EndCommand's motion cancel and
      // program release. The unlinked branch returns early because EndCommand has already
      // completed the command, and falling through would complete it twice.
      if (c->cncHeadLink != nullptr) {
        Executive().EndIsoProcessCnc(c, 0);
      } else if (c->latheHeadLink != nullptr) {
        Executive().EndIsoProcessTornio(c, 0);
      } else if (c->drillHeadLink != nullptr) {
        (void)Executive().EndIsoProcessForatrice(c, 0, 0);
      } else {
        EndCommand(c);
        return true;
      }
      CompleteCommand(c);
      return true;
    });
  }
}

// These walks take no rules, so neither the resident flag nor keep spares a record on the channel
// lists. The two variants visit the look-ahead and child-wait lists in opposite order, and the
// element-wait list comes right after them for a shutdown but last for a reset.
void EmptyChannelLists(bool forShutdown) {
  EmptyHeadList(CncChannelList, HeadEnd::Cnc);
  if (forShutdown) {
    EmptyHeadList(LookAheadList, HeadEnd::CncIfLinked);
    EmptyHeadList(CncChildWaitList, HeadEnd::CncIfLinked);
  } else {
    EmptyHeadList(CncChildWaitList, HeadEnd::CncIfLinked);
    EmptyHeadList(LookAheadList, HeadEnd::CncIfLinked);
  }
  if (forShutdown) EmptyHeadList(ElementWaitList, HeadEnd::CncIfLinked);
  EmptyHeadList(LatheChannelList, HeadEnd::Lathe);
  EmptyHeadList(LatheChildWaitList, HeadEnd::LatheIfLinked);
  EmptyHeadList(LatheMacroWaitList, HeadEnd::Lathe);
  EmptyHeadList(DrillChannelList, HeadEnd::Drill);
  EmptyHeadList(DrillChildWaitList, HeadEnd::DrillIfLinked);
  EmptyHeadList(DrillMacroWaitList, HeadEnd::Drill);
  if (!forShutdown) EmptyHeadList(ElementWaitList, HeadEnd::CncIfLinked);
}

void ClearAxisJogFlags() {
  for (AxisDefinition* axis : AxisTable) {
    if (axis != nullptr) axis->busyFlag = 0;
  }
}

void ClearSpindleRunStates() {
  for (SpindleDefinition* spindle : SpindleTable) {
    if (spindle == nullptr) continue;
    spindle->turning = 0;
    spindle->commandedSpeed = 0.0;
  }
}

void ResetIoPoints(bool startEdgeTasks) {
  for (int slot = 0; slot < kDigitalPointSlots; ++slot) {
    IoPointDefinition* point = DigitalOutputTable[slot];
    if (point == nullptr) continue;
    // The unknown mark is set for each defined output, also for one that is not written here. It
    // goes in before the write so that it cannot overwrite a value the write itself may record.
    point->lastValue = -1;
    if (point->zeroOnReset != 0) {
      (void)WriteOutputBit(point->number, 0, slot);
      if (startEdgeTasks) (void)StartIoEdgeTask(slot, 0);
    }
  }
  for (IoPointDefinition* point : DigitalInputTable) {
    if (point != nullptr) point->lastValue = -1;
  }
}

void SendStopServiceDrop() {
  VosDrvServiceRecord service;
  service.operation = 6;  // drop every service request
  SendServiceCommand(&service);
}

// The event signals are not touched here in spite of the name: ResetWaitSignals sets them before
// it calls this hook. An override replaces both lines, so it must clear the ISO wait words itself
// or old head-done bits survive the reset.
void GlobalOperationHooks::ResetTaskGroupsAndSignals() {
  ResetTaskGroups();
  IsoWaitWords().fill(0);
}

void GlobalOperationHooks::ReleaseTaskChannel(CommandRecord* command) {
  ReleaseTransmitChannel(command);
}

// The pointer can be dereferenced without a test because it starts at the default hooks and the
// setter turns null into them. Installed hooks are not owned here and must outlive their use.
GlobalOperationHooks& GlobalHooks() { return *g_hooks.load(); }
void SetGlobalOperationHooks(GlobalOperationHooks* hooks) {
  g_hooks.store(hooks != nullptr ? hooks : &g_defaultHooks);
}

void FillGlobalRequest(ArgumentRecord& argument, GlobalRequestCode code, int16_t id, double value) {
  GlobalRequestRecord request;
  request.header.code = static_cast<int16_t>(code);
  request.header.id = id;
  // The length covers the whole packed record, 12 bytes of header plus the 8-byte value, not the
  // header alone. argument.data needs room for these 20 bytes.
  request.header.length = sizeof(GlobalRequestRecord);
  request.value = value;
  std::memset(argument.data, 0, sizeof request);
  std::memcpy(argument.data, &request, sizeof request);
  argument.length = sizeof request;
}

void MarkSubSystemOneUnread() {
  MachineStateWords& w = MachineState();
  // The words become -1 before the change marks are raised. A reader that reacts to a mark
  // therefore does not find the old value still in place.
  w.bit3StateWord = -1;
  SystemRunStateWords.holdState = -1;
  w.stateWordChanged1 = 1;
  w.stateWordChanged2 = 1;
}

void NoteHoldWithoutCore() { g_holdWithoutCore.store(true); }

void MarkMachineHeld() {
  MachineState().cycleActive = 0;
  MarkSubSystemOneUnread();
  HoldActive = 1;
  SystemRunStateWords.holdCommand = 1;
}

// The result points into the command's argument, so it must not be used once the command has been
// completed. The cast is not checked against the content: use it only on pseudo-commands whose
// argument FillGlobalRequest wrote.
GlobalRequestRecord* GlobalRequestOf(CommandRecord* command) {
  if (command == nullptr || command->requestArgument == nullptr) return nullptr;
  return reinterpret_cast<GlobalRequestRecord*>(command->requestArgument->data);
}

namespace {
std::atomic<bool> g_shuttingDown{false};
}  // namespace

void SetServerShuttingDown(bool shuttingDown) { g_shuttingDown.store(shuttingDown); }

void LogRefusedGlobalRequest(const VosDrvCommandRecord& answer) {
  // Only the missing core is kept quiet, and only during shutdown. Other refusals are logged then
  // as well.
  if (g_shuttingDown.load() &&
      answer.status == static_cast<int16_t>(DriverStatus::CoreNotCreated)) {
    return;
  }
  char text[96];
  std::snprintf(text, sizeof text, "Comando globale rifiutato dal driver: codice %d, stato %d",
                answer.code, answer.status);
  LogEvent(text, answer.status);
}

bool SendSecondGlobalRequest(GlobalRequestRecord& request, GlobalRequestCode code, int16_t id) {
  request.header.code = static_cast<int16_t>(code);
  request.header.id = id;
  // flags, pending and status still hold the first answer. They are cleared so that what is read
  // after the send belongs to the second request.
  request.header.flags = 0;
  request.header.pending = 0;
  request.header.status = 0;
  SendDriverCommand(&request.header);
  // Status 0 alone means the command waits; pending is not looked at. Status 1002 gives false
  // without a log entry, while a refusal such as 1000 gives false and is logged. In both of these
  // cases the caller has to complete the command.
  if (request.header.status == 0) return true;
  if (IsRefused(request.header)) LogRefusedGlobalRequest(request.header);
  return false;
}

void SendCycleStartCommand() {
  HoldActive = 0;
  // Reading and clearing in one step makes a hold without the core excuse a single cycle start. If
  // the next one is refused too, that refusal is logged.
  const bool heldWithoutCore = g_holdWithoutCore.exchange(false);
  win32::Guard guard(ExecutiveLock());
  CommandRecord* command = QueuePseudoCommand(GlobalRequestCode::CycleStart, kCycleStartHandleId,
                                              kCycleStartValue, PseudoCommandCode::CycleStart);
  if (command == nullptr) return;
  GlobalRequestRecord& request = *GlobalRequestOf(command);
  if (IsRefused(request.header)) {
    if (!heldWithoutCore) LogRefusedGlobalRequest(request.header);
    Complete(command);
    return;
  }
  if (request.header.pending != 0) return;
  // The answer shares the record with the request, so the code may no longer be the -5 that was
  // sent. The second request, -6, goes out only while it still reads -5; with another code the
  // cycle start is finished.
  if (request.header.code != static_cast<int16_t>(GlobalRequestCode::CycleStart)) {
    Complete(command);
    return;
  }
  if (SendSecondGlobalRequest(request, GlobalRequestCode::CycleStartSecond,
                              kCycleStartSecondHandleId)) {
    return;  // waits for the motion signal
  }
  Complete(command);
}

GlobalOutcome SendHoldCommand(double value) {
  // The flag goes up before the request, so a thread that reads it during the send already sees
  // the hold. If the machine was held before, a refusal puts back 1, not 0.
  const int16_t before = HoldActive.load();
  HoldActive = 1;
  const GlobalOutcome outcome =
      SendSimple(GlobalRequestCode::Hold, kHoldHandleId, value, PseudoCommandCode::Hold, true);
  // A hold the core refused holds nothing: the flag reads as it did.
  if (outcome == GlobalOutcome::Refused) HoldActive = before;
  return outcome;
}

void ReinitialiseHeadAreas() {
  if ((Settings().GeneralStatus & 0x10) != 0) return;
  for (int head = 0; head < kHeadAreaCount; ++head) {
    HeadArea* area = GetHeadArea(head);
    if (area == nullptr) continue;
    area->isoChannelInUse = 0;
    ClearHeadArea(*area, head, true);
  }
}

void ClearHeadAreas(double value) {
  HoldActive = 0;
  ReinitialiseHeadAreas();
  SendStopServiceDrop();
  // While an earlier stop is still open no second one is sent. The head areas have been cleared
  // and the service requests dropped by then, so a repeated call still does that part.
  if (StopInProgress != 0) return;

  win32::Guard guard(ExecutiveLock());
  ++StopInProgress;
  CommandRecord* command =
      QueuePseudoCommand(GlobalRequestCode::Stop, kGlobalHandleId, value, PseudoCommandCode::Stop);
  if (command == nullptr) {
    StopInProgress = 0;
    return;
  }
  GlobalRequestRecord& request = *GlobalRequestOf(command);
  // An immediate end must clear StopInProgress as well as complete the command. Left set with no
  // stop queued, it would make later calls return at the test above. The returns that skip this
  // leave the flag set on purpose, as the stop is still running.
  const auto finish = [command] {
    StopInProgress = 0;
    Complete(command);
  };
  if (IsRefused(request.header)) {
    LogRefusedGlobalRequest(request.header);
    finish();
    return;
  }
  if (request.header.pending != 0) return;
  // The record went out as -7. If it comes back as -4, the stop is sent once more, and the command
  // stays queued when that answer has status 0. With another code the stop is done.
  if (request.header.code != static_cast<int16_t>(GlobalRequestCode::Hold)) {
    finish();
    return;
  }
  if (SendSecondGlobalRequest(request, GlobalRequestCode::Stop, kGlobalHandleId)) return;
  finish();
}

// The core's answer to a servo on with every axis on already.
constexpr int16_t kNothingToSwitchOn = 1;

GlobalOutcome SendServoOnCommand(double value) {
  AlarmLatched = 0;
  GlobalOutcome outcome = GlobalOutcome::Accepted;
  {
    win32::Guard guard(ExecutiveLock());
    // A machine on whose servo on has ended, asked again: the core has nothing to switch on
    // and answers so (status 1). The machine is on as asked: no refusal, nothing recorded.
    const bool alreadyOn = MachineRunning != 0 && ServoOnPending.load() == 0;
    CommandRecord* command = QueuePseudoCommand(GlobalRequestCode::ServoOn, kGlobalHandleId, value,
                                                PseudoCommandCode::ServoOn);
    if (command != nullptr) {
      const VosDrvCommandRecord answer = GlobalRequestOf(command)->header;
      // This test must come before IsRefused, for which status 1 is a refusal. alreadyOn was read
      // before the send, so it describes the machine as it was when the request was made.
      if (alreadyOn && answer.status == kNothingToSwitchOn) {
        Complete(command);
      } else if (IsRefused(answer)) {
        LogRefusedGlobalRequest(answer);
        outcome = GlobalOutcome::Refused;
        Complete(command);
      } else if (answer.pending == 0) {
        Complete(command);
      } else {
        ServoOnPending = 1;  // the motion instructions wait for the servo on to end
      }
    }
    // The module axes get their power-on whatever the core answered, also when it refused or no
    // command could be queued.
    SendToModuleAxes("PWR", 1, 1.0);
  }
  return outcome;
}

void SendEmergencyCommandToDriver(double value) {
  // Holding the lock across both sends keeps other lock holders from queuing anything between the
  // core's emergency stop and the power-off of the module axes. The outcome of the first does not
  // hold back the second.
  win32::Guard guard(ExecutiveLock());
  SendSimple(GlobalRequestCode::Emergency, kGlobalHandleId, value,
             PseudoCommandCode::EmergencyOrShutdown, false);
  SendToModuleAxes("PWR", 1, 0.0);
}

void SwitchMachineOff() {
  // The mark is set before the command goes out, so a status read during the send that still
  // reports servo on is already known to be out of date.
  MachineState().servoOffRequested = 1;
  MachineRunning = 0;
  MachineRunningChanged = 1;
  SendEmergencyCommandToDriver(kGlobalCommandValue);
}

bool SwitchMachineOn() {
  // MachineRunning may be set only after this call. SendServoOnCommand takes a running machine
  // with no servo on pending as already on, so setting it earlier would make a first servo on
  // answered with status 1 look like a harmless repeat.
  if (SendServoOnCommand(kGlobalCommandValue) == GlobalOutcome::Refused) return false;
  MachineState().servoOffRequested = 0;
  MachineState().servoOnRequested = 1;
  MachineRunning = 1;
  MachineRunningChanged = 1;
  return true;
}

void SendShutdownMotionCommand(double value) {
  SendSimple(GlobalRequestCode::ShutdownMotion, kGlobalHandleId, value,
             PseudoCommandCode::EmergencyOrShutdown, false);
}

bool WaitDriverReady(double value) {
  GlobalRequestRecord request;
  request.header.code = static_cast<int16_t>(GlobalRequestCode::DriverReady);
  request.header.id = kGlobalHandleId;
  request.header.length = sizeof request;
  request.value = value;
  win32::Clock& clock = win32::CurrentClock();
  const uint64_t start = clock.MonotonicMs();
  for (;;) {
    // The request goes straight to the driver, with no pseudo-command and no ExecutiveLock. Only
    // CallFailed ends the wait as an error; other answers are judged by pending alone. The time is
    // checked after the send, so at least one request goes out, and with a pause of 10 ms the 10 s
    // limit allows about 1000.
    SendDriverCommand(&request.header);
    if (request.header.status == static_cast<int16_t>(DriverStatus::CallFailed)) {
      LogRefusedGlobalRequest(request.header);
      return false;
    }
    if (request.header.pending == 0) return true;
    if (clock.MonotonicMs() - start >= kDriverReadyLimitMs) {
      LogEvent("Il driver non risponde pronto entro 10 s: avvio proseguito", 0);
      return false;
    }
    win32::SleepOnClock(kDriverReadyPollMs);
  }
}

void SendToModuleAxes(const char* command, int count, double value) {
  GlobalOperationHooks& hooks = GlobalHooks();
  for (const ModuleBus& bus : kPowerOrder) {
    if (!hooks.ModuleLoaded(bus.module)) continue;
    for (int i = 0; i < kAxisTableSlots; ++i) {
      AxisDefinition* axis = AxisTable[i];
      if (axis == nullptr || axis->kindBoardTransducerPosition != bus.boardKind) continue;
      // The hook takes a pointer it may write through, so each axis gets a fresh copy and a change
      // cannot reach the next one. With count 0 the hook gets null instead.
      double v = value;
      hooks.ModuleAxisCommand(bus.module, axis->name, command, count, count > 0 ? &v : nullptr);
    }
  }
}

void CancelCommandMotion(CommandRecord* command) {
  if (command == nullptr) return;
  if (command->handleBorrowed != 0) {  // its owner frees the handle and ends its motion
    command->handle = 0;
    return;
  }
  FreeHandle(command->handle);
  // The handle is given back before this test, so that happens for low handles too. Handle 150
  // ends here; 151 goes on to the abort only if motionOpen is set. The handle field is zeroed last
  // on both paths because the test, the abort and the service request read it.
  if (command->handle <= 150 || command->motionOpen == 0) {
    command->handle = 0;
    return;
  }
  VosDrvCommandRecord abort;
  abort.id = command->handle;
  abort.length = sizeof abort;
  OfferToDriveModules(
      {DriveModule::Etel, DriveModule::TwinCat, DriveModule::CanOpen, DriveModule::Controller},
      command, &abort, 0);
  SendDriverCommand(&abort);
  VosDrvServiceRecord service;
  service.operation = 5;  // drop the service requests of one handle
  service.handle = command->handle;
  SendServiceCommand(&service);
  command->motionOpen = 0;
  command->handle = 0;
}

void StopAllTasks() {
  FlushRestartBlocks();
  AxisBufferRecording = 0;
  AlarmLatched = 0;
  bool stopPending = false;
  {
    win32::Guard guard(ExecutiveLock());
    ActiveIsoCommand = nullptr;
    // The lock is given up for the pause because finishing the stop takes other threads that need
    // it. There is one pause, not a loop: after it the reset goes ahead even if the stop is still
    // queued.
    stopPending = HasPendingStop();
  }
  if (stopPending) PauseForPendingStop();  // ExecutiveLock left: others go on meanwhile

  win32::Guard guard(ExecutiveLock());
  HoldActive = 0;
  // This has to precede EmptyExecutive: ClearHeadAreas sends no stop while StopInProgress is
  // non-zero, so a value left from an earlier stop would let the reset run without stopping the
  // machine.
  StopInProgress = 0;
  SystemRunStateWords.holdState = 0;
  EmptyExecutive(false, nullptr);
}

bool WaitForMachineStop() {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kMachineStopLimitMs);
  for (;;) {
    {
      // The lock is held for the look alone. Held through the sleep, or by the caller around this
      // call, it would shut out the thread that takes the stop off the list, and the wait would
      // run to its limit.
      win32::Guard guard(ExecutiveLock());
      if (!HasPendingStop()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  LogEvent("Arresto macchina del reset non terminato entro 10 s", 0);
  return false;
}

// Unlike StopAllTasks this neither pauses for a pending stop nor sends one. keep is spared by the
// walks that follow the rules, but not by EmptyChannelLists, so it must not be a command on a
// channel list.
void EmptyExecutiveForShutdown(CommandRecord* keep) {
  win32::Guard guard(ExecutiveLock());
  EmptyExecutive(true, keep);
}
