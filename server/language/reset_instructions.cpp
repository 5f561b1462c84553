#include "server/language/reset_instructions.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "platform/win32/lock.h"
#include "platform/win32/shutdown_service.h"
#include "server/config/element_definitions.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variable_image.h"
#include "server/config/instruction_table.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/driver_protocol.h"
#include "server/executive/com_object_state.h"
#include "server/executive/global_operations.h"
#include "server/executive/language_runtime.h"
#include "server/executive/node_requests.h"
#include "server/executive/real_time_items.h"
#include "server/language/display_lines.h"
#include "server/language/executor_state.h"
#include "server/language/instruction_arguments.h"
#include "server/language/machine_neighbours.h"
#include "server/language/motion_request.h"
#include "server/language/timer_instructions.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

using motion_family::ParkWithRecord;

constexpr int16_t kDone = ResultCode(InstructionResult::Done);
constexpr int16_t kBadArgument = ResultCode(InstructionResult::BadArgument);
const uint32_t kResetCode = PackInstructionCode("RST");
const uint32_t kShutdownCode = PackInstructionCode("SDW");
constexpr int32_t kAfterStop = 1;  // SDW: the field bus and the tasks have been stopped

// Where a parked RST stands when it runs again.
constexpr int32_t kAfterPendingReset = 1;  // the pause for a pending driver reset is over
constexpr int32_t kAfterPulse = 2;         // the board signal's time is over
constexpr int32_t kAfterDriveSteps = 3;    // the SERCOS and NODES steps have had their answers

enum class Step {
  Display,
  WaitReset,
  Stop,
  StopWaits,  // the motion-wait and service-wait lists only
  Waits,
  HeadTasks,
  Channels,
  Jog,
  State,
  Comms,
  Panel,
  Outputs,
  Spindles,
  Heads,
  Service,
  Modules,
  Sercos,
  Nodes,
  Driver,
};

struct ModeSteps {
  int mode;
  std::initializer_list<Step> steps;
};

using S = Step;
const ModeSteps kModes[] = {
    {0,
     {S::Display, S::WaitReset, S::Stop, S::Waits, S::HeadTasks, S::Channels, S::Jog, S::State,
      S::Comms, S::Panel, S::Outputs, S::Spindles, S::Heads, S::Service, S::Modules, S::Sercos,
      S::Nodes, S::Driver}},
    {1,
     {S::State, S::Jog, S::Spindles, S::StopWaits, S::Modules, S::Sercos, S::Nodes, S::Heads,
      S::Service, S::Driver}},
    {2,
     {S::Display, S::State, S::Jog, S::Comms, S::Panel, S::Outputs, S::Spindles, S::StopWaits,
      S::Modules, S::Sercos, S::Nodes, S::Heads, S::Service, S::Driver}},
    {3,
     {S::Display, S::WaitReset, S::Stop, S::Waits, S::HeadTasks, S::Channels, S::Jog, S::State,
      S::Comms, S::Spindles, S::Panel, S::Modules, S::Sercos, S::Nodes}},
    {5,
     {S::Display, S::WaitReset, S::Stop, S::Waits, S::HeadTasks, S::Channels, S::Jog, S::State,
      S::Comms, S::Panel, S::Outputs, S::Spindles, S::Heads, S::Service, S::Modules, S::Sercos,
      S::Nodes, S::Driver}},
    {6, {S::Display}},
    {7,
     {S::Display, S::WaitReset, S::Stop, S::Waits, S::HeadTasks, S::Channels, S::Jog, S::State,
      S::Panel, S::Outputs, S::Spindles, S::Heads, S::Service, S::Modules, S::Sercos, S::Nodes,
      S::Driver}},
};

bool PendingDriverReset() {
  for (int32_t p = 1;; ++p) {
    const CommandRecord* c = CommandPool.ListGetAt(MotionWaitList, p);
    if (c == nullptr) return false;
    if (c->commandCode == static_cast<int32_t>(PseudoCommandCode::Stop)) return true;
  }
}

void ResetDisplay() {
  AlarmLatched = 0;
  win32::Guard guard(RealTimeDisplayLock());
  OperatorDisplayLines& display = DisplayLines();
  for (auto& line : display.lines) std::strcpy(line, ">");
  display.changedMask |= (1u << 18) - 1;
}

void ClearStateWords(int mode) {
  if (mode == 1 || mode == 2) AlarmLatched = 0;
  if (mode == 1) AxisBufferRecording = 0;
  MachineState().ioWaitBusy = 0;
  SystemRunStateWords.stateWords.fill(0);
  SystemRunStateWords.holdState = 0;
}

// The driver's reset (-7) with the task as its pseudo-command: it waits on the motion-wait
// list (code 93) while the request is pending, or while the second request the core asks for
// (its answer reads -4, as for the system's stop) waits. Only one at a time: while one is in
// progress nothing is sent.
void SendDriverReset(CommandRecord& command) {
  if (StopInProgress.load() != 0) return;
  ArgumentRecord* argument = ArgumentPool.NewArgument(ArgumentList);
  if (argument == nullptr) return;
  StopInProgress = 1;
  FillGlobalRequest(*argument, GlobalRequestCode::Stop, command.handle, kGlobalCommandValue);
  auto& request = *reinterpret_cast<GlobalRequestRecord*>(argument->data);
  SendDriverCommand(&request.header);
  bool waits = false;
  if (IsRefused(request.header)) {
    LogRefusedGlobalRequest(request.header);
  } else if (request.header.pending != 0) {
    waits = true;
  } else if (request.header.code == static_cast<int16_t>(GlobalRequestCode::Hold)) {
    waits = SendSecondGlobalRequest(request, GlobalRequestCode::Stop, kGlobalHandleId);
  }
  if (!waits) {
    StopInProgress = 0;
    ArgumentPool.RecycleArgument(ArgumentList, argument);
    return;
  }
  ParkWithRecord(command, argument, MotionWaitList, static_cast<int32_t>(PseudoCommandCode::Stop));
}

void RunStep(Step step, int mode, CommandRecord& command) {
  ExecutiveWalkRules rules;
  rules.byCompletionKind = true;
  rules.canOpenList = mode == 3 || mode == 5 || mode == 7;
  rules.serviceRequestList = mode == 5;
  rules.clearParkedWord = true;
  rules.keep = &command;
  switch (step) {
    case Step::Display:
      ResetDisplay();
      break;
    case Step::WaitReset:
      StopInProgress = 0;
      SystemRunStateWords.holdState = 0;
      break;
    case Step::Stop:
      StopTaskLists(rules);
      break;
    case Step::StopWaits:
      StopWaitLists(rules);
      break;
    case Step::Waits:
      ResetWaitSignals();
      break;
    case Step::HeadTasks:
      EndHeldTasks(rules);
      break;
    case Step::Channels:
      EmptyChannelLists(false);
      break;
    case Step::Jog:
      ClearAxisJogFlags();
      break;
    case Step::State:
      ClearStateWords(mode);
      break;
    case Step::Comms:
      GlobalHooks().CloseAutomationChannels();
      break;
    case Step::Panel:
      break;  // the panel module keeps no pending request here
    case Step::Outputs:
      ResetIoPoints(true);
      break;
    case Step::Spindles:
      ClearSpindleRunStates();
      break;
    case Step::Heads:
      ReinitialiseHeadAreas();
      break;
    case Step::Service:
      SendStopServiceDrop();
      break;
    case Step::Modules:
      SendToModuleAxes("RST", 0, 0.0);
      break;
    case Step::Sercos:
    case Step::Nodes:
      break;  // PostDriveSteps
    case Step::Driver:
      SendDriverReset(command);
      break;
  }
}

// The I/O edge reset: points that keep no third state forget their last value.
void ForgetEdgeStates() {
  for (IoPointDefinition* point : DigitalOutputTable) {
    if (point != nullptr && point->noThreeState == 0) point->lastValue = -1;
  }
  for (IoPointDefinition* point : DigitalInputTable) {
    if (point != nullptr && point->noThreeState == 0) point->lastValue = -1;
  }
}

bool BoardSignal(uint32_t on) {
  const win32::HANDLE device = DriverDevice().main;
  if (device == 0 || NoDriverDevice()) return false;
  const uint32_t words[2] = {0, on};
  return SetupRequest(device, static_cast<DriverIoControl>(kBoardSignalIoControl), words,
                      sizeof words, nullptr, 0);
}

uint32_t PulseMs(double time) {
  if (std::isnan(time)) return kDefaultBoardPulseMs;
  if (time <= 0.0) return 0;
  if (time >= kLongestBoardPulseMs) return kLongestBoardPulseMs;
  return static_cast<uint32_t>(time);
}

// Parks the task for ms and lets RST run again in phase (with value) when it comes back;
// false when it cannot come back (no context) or nothing could be parked.
bool ParkAndComeBack(CommandRecord& command, uint32_t ms, int32_t phase, int64_t value) {
  if (command.programContext == nullptr) return false;
  ExecutorState* state = BeginExecutorState(command, kResetCode, phase);
  if (state == nullptr) return false;
  state->value = value;
  command.stepCounter = 0;
  if (ParkOnTimedWait(command, ms) != kDone) {
    EndExecutorState(command);
    return false;
  }
  (void)RunAgainOnReturn(command);
  return true;
}

// SERCOS and NODES (always one after the other) wait for the drives' answers: both run on the
// node-request thread while the task waits on the ETEL wait list, and RST goes on after NODES
// when it comes back. True when the task waits; a command without a context cannot come
// back, so its requests run without it waiting for them.
bool PostDriveSteps(CommandRecord& command) {
  const MachineNeighbours& neighbours = MachineInstructionNeighbours();
  std::function<void()> sercos = neighbours.resetSercosErrors;
  std::function<void()> nodes = neighbours.pollDriveNodes;
  if (!sercos && !nodes) return false;
  NodeRequest request = [sercos, nodes] {
    if (sercos) sercos();
    if (nodes) nodes();
    return int64_t{0};
  };
  if (command.programContext == nullptr ||
      BeginExecutorState(command, kResetCode, kAfterDriveSteps) == nullptr) {
    (void)PostNodeRequest(nullptr, std::move(request));
    return false;
  }
  if (!PostNodeRequest(&command, std::move(request))) {
    EndExecutorState(command);
    return false;
  }
  (void)RunAgainOnReturn(command);
  return true;
}

int16_t PowerOffThePc() {
  win32::ShutdownService& service = win32::CurrentShutdownService();
  std::string error;
  if (!service.Enabled() || !service.PowerOff(&error)) {
    LogEvent("Spegnimento del PC non eseguito: " + (service.Enabled() ? error : "non abilitato"),
             0);
    return kBadArgument;
  }
  return kDone;
}

const ModeSteps* StepsOf(int mode) {
  for (const ModeSteps& m : kModes) {
    if (m.mode == mode) return &m;
  }
  return nullptr;
}

}  // namespace

int16_t ExecReset(CommandRecord& command) {
  int32_t phase = 0;
  bool signalled = false;
  if (const ExecutorState* state = ExecutorStateOf(command, kResetCode)) {
    phase = state->phase;
    signalled = state->value != 0;
    EndExecutorState(command);
  }
  InstructionArgument a[kMostArguments];
  const int count = ReadArguments(command, a, kMostArguments);
  double mode = 0.0;
  double time = static_cast<double>(kDefaultBoardPulseMs);
  if (count > 0 && ArgumentValue(a[0], &command, mode) && count > 1) {
    if (!ArgumentValue(a[1], &command, time)) time = kDefaultBoardPulseMs;
  }
  const int m = DoubleToInt32(mode);

  if (phase == kAfterPulse) {
    if (signalled) (void)BoardSignal(0);
    return kDone;
  }
  if (phase == 0) {
    HoldActive = 0;
    ActiveIsoCommand = nullptr;
  }
  if (m == 4) {
    ForgetEdgeStates();
    return kDone;
  }
  if (m == 2000) {
    // The pulse's time passes with or without a driver device.
    const bool on = BoardSignal(1);
    if (ParkAndComeBack(command, PulseMs(time), kAfterPulse, on ? 1 : 0)) return kDone;
    if (on) (void)BoardSignal(0);
    return kDone;
  }
  if (m == 3000) {
    const MachineNeighbours& neighbours = MachineInstructionNeighbours();
    if (neighbours.bindDrillLibrary) (void)neighbours.bindDrillLibrary();
    return kDone;
  }
  const ModeSteps* steps = StepsOf(m);
  if (steps == nullptr) return kDone;
  bool skipping = phase == kAfterDriveSteps;  // up to NODES, done before the task waited
  for (Step step : steps->steps) {
    if (skipping) {
      skipping = step != Step::Nodes;
      continue;
    }
    if (step == Step::WaitReset && phase == 0 && PendingDriverReset() &&
        ParkAndComeBack(command, kPendingResetPauseMs, kAfterPendingReset, 0)) {
      return kDone;  // the rest when the pause is over
    }
    if (step == Step::Sercos && PostDriveSteps(command)) return kDone;  // the rest on return
    RunStep(step, m, command);
  }
  return kDone;
}

int16_t ExecSaveGlobals(CommandRecord& /*command*/) {
  if (!WriteGlobalVariableImage(HostPathOf(Paths().FileGlobaliZet))) return kBadArgument;
  return kDone;
}

int16_t ExecShutdown(CommandRecord& command) {
  if (ExecutorStateOf(command, kShutdownCode) != nullptr) {  // back from the stop
    EndExecutorState(command);
    return PowerOffThePc();
  }
  SwitchMachineOff();  // servo-on state cleared, changed, the emergency command sent
  (void)WriteGlobalVariableImage(HostPathOf(Paths().FileGlobaliZet));
  std::function<void(CommandRecord*)> stop = MachineInstructionNeighbours().stopFieldbusAndTasks;
  if (!stop) return PowerOffThePc();
  // The stop joins the exchange timer, whose tick waits for ExecutiveLock: it runs on the
  // node-request thread while the task waits parked, and the PC goes off when it is back. A
  // command that cannot come back has the PC switched off after the stop, under the lock.
  CommandRecord* waiter = command.programContext != nullptr &&
                                  BeginExecutorState(command, kShutdownCode, kAfterStop) != nullptr
                              ? &command
                              : nullptr;
  NodeRequest request = [stop, waiter] {
    stop(waiter);
    return int64_t{0};
  };
  NodeAnswer answer;
  if (waiter == nullptr) answer = [](CommandRecord*, int64_t) { (void)PowerOffThePc(); };
  if (!PostNodeRequest(waiter, std::move(request), std::move(answer))) {
    if (waiter != nullptr) EndExecutorState(command);
    LogEvent("Spegnimento del PC non eseguito: arresto del field bus non avviato", 0);
    return kBadArgument;
  }
  if (waiter != nullptr) (void)RunAgainOnReturn(command);
  return kDone;
}
