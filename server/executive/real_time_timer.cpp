/*
 * Runs the periodic tick that links the board, the power signal, timed output actions, time-outs
 * and the client displays. RealTimeTimerProc calls the steps in a fixed order and holds
 * ExecutiveLock only around those that work on the active head and the command lists. Power
 * debouncing carries its state from tick to tick in g_state, while output actions keep theirs in
 * the head's channel. Driver and telephony calls go through a replaceable RealTimeNeighbours
 * object, so another implementation can stand in for the default one.
 */
#include "server/executive/real_time_timer.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/win32/clock.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/system_elements.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/devicelink/handle_release.h"
#include "server/devicelink/io_points.h"
#include "server/executive/axis_error_watch.h"
#include "server/executive/channel_records.h"
#include "server/executive/comm_services.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/global_operations.h"
#include "server/executive/iso_stand_in.h"
#include "server/executive/language_runtime.h"
#include "server/executive/real_time_items.h"
#include "server/executive/remaining_distance.h"
#include "server/executive/service_requests.h"
#include "server/executive/transmit_threads.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/handle_pools.h"
#include "server/records/message_ids.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/remote/comm_service_switches.h"
#include "server/remote/remote_channels.h"

namespace {

constexpr double kMachineCommandValue = 10.0;
constexpr uint32_t kServoOffPauseMs = 100;
constexpr int16_t kTimeoutLabelMissingSeverity = -1;
// Global variables a setting may name.
constexpr int32_t kLowestSettingGlobal = 1;
constexpr int32_t kHighestSettingGlobal = 32766;

RealTimeNeighbours g_defaultNeighbours;
std::atomic<RealTimeNeighbours*> g_neighbours{&g_defaultNeighbours};
RealTimeTimerState g_state;

bool SettingGlobal(int32_t number) {
  return number >= kLowestSettingGlobal && number <= kHighestSettingGlobal;
}

// ---- step 1 ----

int32_t WatchdogValue(int32_t global) {
  // Only the low 16 bits go on, read as signed: a global holding 40000 is sent as -25536.
  return static_cast<int16_t>(DoubleToInt32(GlobalVariables[global]));
}

// Copies reply values into the globals first..last (each below 32767), one per module.
template <class ValueAt>
void StoreModuleValues(int32_t first, int32_t last, ValueAt valueAt) {
  if (first == 0) return;
  for (int i = 0; i < kModulesReported; ++i) {
    const int32_t number = first + i;
    // Entries past last or outside the global range are skipped one by one: with first 100 and
    // last 103, no module after index 3 is stored.
    if (number > last || !SettingGlobal(number)) continue;
    GlobalVariables[number] = valueAt(i);
  }
}

// ---- step 2 ----

void EmergencyOnPowerLoss(RealTimeTimerState& s) {
  MachineRunning = 0;
  MachineRunningChanged = 1;
  SendEmergencyCommand(kMachineCommandValue);
  AppendEventLog(MessageText(MessageId::EmergencyOn));
  // -1 matches neither level 0 nor 1 and marks the signal as unconfirmed, so a loss that lasts
  // raises the emergency once and not on every tick.
  s.powerLastLevel = -1;
  s.powerCount = 0;
}

// ---- step 3.1 ----

// The action's duration in whole ms; NaN, negative and huge durations are cut to the range.
uint32_t WholeMilliseconds(double durationMs) {
  if (!(durationMs > 0.0)) return 0;
  if (durationMs >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(durationMs);
}

bool TimedActionEnds(const TimedAction& action, uint32_t now) {
  const uint32_t duration = WholeMilliseconds(action.durationMs);
  // An action without a duration ends at the first check. Otherwise the end tick is exclusive:
  // start 1000 with 250 ms is still running at 1249 and ends at 1250.
  if (duration == 0) return true;
  const uint32_t end = action.startTick + duration;
  return !(action.startTick <= now && now < end);
}

bool DistanceActionEnds(CommandRecord* head, const DistanceAction& action, ActionKind kind) {
  if (action.threshold == 0.0) return true;
  double remaining = 0.0;
  RemainingDistance(head, static_cast<int16_t>(kind), &remaining);
  // The negated comparison also ends the action when the distance is NaN; remaining <= threshold
  // would keep it running.
  return !(remaining > action.threshold);
}

// ---- step 3.3 ----

// The request's label field (zero-terminated, or cut at its size).
std::string TimeoutLabel(const ArgumentRecord& argument) {
  const auto* request = reinterpret_cast<const ServiceArgumentRecord*>(argument.data);
  return std::string(request->timeoutLabel, strnlen(request->timeoutLabel, kTimeoutLabelChars));
}

void EndTaskAtTimeout(CommandRecord* command) {
  // Unlike the jump path, which goes straight to CompleteCommand, a task ended here first loses
  // its return list and its handle.
  command->returnList = nullptr;
  ReleaseCommandHandle(command);
  CompleteCommand(command);
}

void ServeServiceRequestTimeout(CommandRecord* command, uint32_t now) {
  const ArgumentRecord* argument = command->requestArgument;
  // A start tick of 0 means no time-out is running for this request. Without a program context
  // there is no place to search for the label.
  if (argument == nullptr || argument->startTick == 0 || command->programContext == nullptr) return;
  const std::string label = TimeoutLabel(*argument);
  // An empty label switches the time-out off: the request goes on waiting however long it takes.
  if (label.empty() || InsideWindow(*argument, now)) return;
  const int16_t jumped = Language().JumpToLabel(command->programContext, label.c_str());
  if (jumped == kLabelJumped) {
    CompleteCommand(command);
    return;
  }
  // Only a missing label is logged, with its name and the task's location; any other failed jump
  // ends the task without an entry here.
  if (jumped == kLabelNotFound) {
    std::string text = MessageText(MessageId::TimeoutLabelNotFound);
    text += '\r';
    text += label;
    AppendTaskLocation(text, command->programContext);
    LogEvent(text, kTimeoutLabelMissingSeverity);
  }
  EndTaskAtTimeout(command);
}

}  // namespace

void ForceDigitalInput(int16_t slot, uint8_t value) {
  // An unused slot is ignored, so callers may pass an action's point without checking it first.
  if (slot < 0 || slot >= kDigitalPointSlots || DigitalInputTable[slot] == nullptr) return;
  VosDrvPlcRecord batch;
  batch.count = 1;
  batch.entries[0].point = DigitalInputTable[slot]->number;
  batch.entries[0].value = value;
  // slots runs parallel to batch.entries: element 0 is the table slot of entry 0.
  const int slots[1] = {slot};
  (void)WriteInputBits(&batch, slots);
}

// ---- neighbours ----

bool RealTimeNeighbours::HasDriverHandle() { return DriverDevice().main != kNoHandle; }
bool RealTimeNeighbours::DriverHandleInvalid() { return DriverDevice().main == kFreeHandle; }

void RealTimeNeighbours::SendWatchdog(int32_t value) {
  const SetupWords words{0, value};
  (void)SetupRequest(DriverDevice().main, static_cast<DriverIoControl>(kWatchdogIoControl), &words,
                     sizeof words, nullptr, 0);
}

bool RealTimeNeighbours::ReadModuleStatus(uint8_t (&reply)[kModuleStatusBytes]) {
  // The same buffer is sent as input and receives the reply, so it is cleared to send defined
  // bytes.
  std::memset(reply, 0, sizeof reply);
  return SetupRequest(DriverDevice().main, static_cast<DriverIoControl>(kModuleStatusIoControl),
                      reply, sizeof reply, reply, sizeof reply);
}

void RealTimeNeighbours::PauseBeforeServoOffCheck() { win32::SleepOnClock(kServoOffPauseMs); }

int32_t RealTimeNeighbours::ReadDriveRegister64(const AxisDefinition& /*axis*/) { return 0; }

void RealTimeNeighbours::PollTelephonyCommands() { ::PollTelephonyCommands(); }

RealTimeNeighbours& RealTimeNeighbourServices() { return *g_neighbours.load(); }
void SetRealTimeNeighbours(RealTimeNeighbours* neighbours) {
  // Null brings the default object back. Only the pointer is stored, so the caller's object has to
  // outlive its use here.
  g_neighbours.store(neighbours != nullptr ? neighbours : &g_defaultNeighbours);
}

RealTimeTimerState& RealTimeState() { return g_state; }
void ResetRealTimeTimerState() { g_state = RealTimeTimerState{}; }
void ResetPowerSignalCount() { g_state.powerCount = 0; }

// Integer division drops the remainder: a delay of 52 gives 10 ticks. A delay below 5 gives 0, and
// the first active reading then confirms the signal.
int32_t PowerDebounceTicks() { return FieldbusLoaderSettings().powerDelay / 5; }

// ---- the steps ----

void ExchangeBoardData() {
  const FieldbusLoaderSettingsState& s = FieldbusLoaderSettings();
  RealTimeNeighbours& link = RealTimeNeighbourServices();
  // Tarvik_WTDogEnable is both switch and address: 0 turns the whole exchange off, module status
  // included, and another value is the number of the global that holds the watchdog value.
  if (s.Tarvik_WTDogEnable == 0 || !link.HasDriverHandle()) return;
  if (!SettingGlobal(s.Tarvik_WTDogEnable)) return;
  link.SendWatchdog(WatchdogValue(s.Tarvik_WTDogEnable));
  // HasDriverHandle rules out only kNoHandle, so with kFreeHandle the watchdog call is still made
  // but no status is read.
  if (link.DriverHandleInvalid()) return;
  uint8_t reply[kModuleStatusBytes];
  if (!link.ReadModuleStatus(reply)) return;
  StoreModuleValues(s.DAVRO_ModulesNumber, s.DAVRO_ModulesNumberEnd,
                    [&](int i) { return static_cast<double>(reply[kModuleStatusFirstByte + i]); });
  StoreModuleValues(
      s.DAVRO_ModuleComunicationError, s.DAVRO_ModuleComunicationErrorEnd, [&](int i) {
        const int at = kModuleWordsFirstByte + 2 * i;
        // The low byte comes first: bytes 0x34 and 0x12 give 0x1234, stored as 4660. The cast to
        // unsigned keeps words from 0x8000 up positive.
        return static_cast<double>(static_cast<uint16_t>(reply[at] | (reply[at + 1] << 8)));
      });
}

void WatchPowerSignal() {
  const FieldbusLoaderSettingsState& settings = FieldbusLoaderSettings();
  const int32_t slot = settings.powerSignalSlot;
  if (slot < 0 || slot >= kDigitalPointSlots || DigitalInputTable[slot] == nullptr) return;
  uint8_t reading = 0;
  // A failed read is no reading: neither a level nor a loss.
  if (ReadInputBit(DigitalInputTable[slot]->number, &reading, slot) != 0) return;
  RealTimeTimerState& s = g_state;
  const int16_t level = reading != 0 ? 1 : 0;
  // A level equal to the confirmed one needs no action, so a steady signal sends the servo-on
  // command only once.
  if (level == s.powerLastLevel) return;
  const int16_t activeLevel = settings.FALSETRUE_LOGIC_SegnalePotenza != 0 ? 1 : 0;
  if (level == activeLevel) {
    // Traced from powerLastLevel -1 with active level 1 and a delay of 15, which is 3 ticks:
    // readings 1, 1, 1 send servo-on at the third and confirm level 1. A following 0 raises the
    // emergency at once, as a loss is not debounced.
    if (++s.powerCount >= PowerDebounceTicks()) {
      (void)SendServoOnCommand(kMachineCommandValue);
      s.powerLastLevel = level;
      s.powerCount = 0;
    }
  } else if (s.powerLastLevel != -1) {
    EmergencyOnPowerLoss(s);
  } else if (activeLevel == 1) {
    // An inactive reading before confirmation restarts the count, so the active readings must come
    // without a 0 between them.
    s.powerCount = 0;
  }
}

void EndActiveHeadActions() {
  CommandRecord* head = ActiveCncHead.load();
  // The actions belong to the active head's channel; without a head or a channel there is nothing
  // to end.
  if (head == nullptr || head->cncChannel == nullptr) return;
  CncOutputActions& a = head->cncChannel->outputActions;
  if (a.timed.active != 0 && TimedActionEnds(a.timed, win32::CurrentClock().TickCount())) {
    a.timed.active = 0;
    ForceDigitalInput(a.firstPoint, 1);
    // The kind 2 action is cancelled with the timed one. Left active, it could reach its threshold
    // in the test just below and set the point back to 0 in the same tick.
    a.kind2.active = 0;
  }
  if (a.kind2.active != 0 && DistanceActionEnds(head, a.kind2, ActionKind::Distance2)) {
    a.kind2.active = 0;
    ForceDigitalInput(a.firstPoint, 0);
  }
  if (a.kind4.active != 0 && DistanceActionEnds(head, a.kind4, ActionKind::Distance4)) {
    a.kind4.active = 0;
    ForceDigitalInput(a.firstPoint, 0);
  }
  if (a.approach.active != 0) {
    double remaining = 0.0;
    RemainingDistance(head, static_cast<int16_t>(ActionKind::Approach), &remaining);
    if (!(remaining > a.approach.threshold)) {
      a.approach.active = 0;
      a.approachDone = 1;
      // The finished approach arms the kind 4 action. Its test stands above this block, so it is
      // first looked at on the next tick.
      a.kind4.active = 1;
      // Factors 3000 and 200 give a threshold of 10. If either factor is 0 the threshold is 0, and
      // DistanceActionEnds then ends the action at its first check.
      a.kind4.threshold = a.approach.factor1 * a.approach.factor2 / 60000.0;
      a.kind4.geometry.angleKnown = 0;  // armed afresh
      ForceDigitalInput(a.secondPoint, 1);
    }
  }
}

void EndServiceRequestTimeouts() {
  // One tick value serves the whole walk, so all requests are judged against the same moment.
  const uint32_t now = win32::CurrentClock().TickCount();
  int32_t position = 1;
  while (CommandRecord* command = CommandPool.ListGetAt(ServiceRequestWaitList, position)) {
    ServeServiceRequestTimeout(command, now);
    // A command that left the list lets the next one move into its position, so the position
    // advances only when the command is still there; otherwise the follower would be skipped.
    if (command->owner == ServiceRequestWaitList) ++position;
  }
}

void RealTimeTimerProc() {
  ExchangeBoardData();
  WatchPowerSignal();
  {
    // The head, its channel and the command lists must not change during these three steps. The
    // display refreshes stay outside the block and take the lock themselves for single reads.
    win32::Guard guard(ExecutiveLock());
    EndActiveHeadActions();
    EndTransmitTimeOuts(win32::CurrentClock().TickCount());
    EndServiceRequestTimeouts();
  }
  WatchAxisAndSystemErrors();
  RefreshWatchedItems();
  RefreshPlcItems();
  if (CommServiceSwitches().TELEFONO != 0) RealTimeNeighbourServices().PollTelephonyCommands();
}
