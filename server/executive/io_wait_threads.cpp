// The I/O-wait threads and the input, output and batch waits.
//
// A pass walks its list from position 1 under ExecutiveLock and polls each command once;
// the position advances only past a command that is still on the list. A read that fails
// (the I/O layer's status is not 0) decides nothing: the command only has its time-out
// looked at, so a failed read never completes a wait as if its condition held.
#include "server/executive/io_wait_threads.h"

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/config/global_variables.h"
#include "server/devicelink/handle_release.h"
#include "server/devicelink/io_points.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/io_wait_support.h"
#include "server/executive/language_runtime.h"
#include "server/executive/spindle_following.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/event_message.h"
#include "server/records/general_parameters.h"
#include "server/records/handle_pools.h"
#include "server/records/message_ids.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/records/variant.h"

int16_t IoWaitPassCounter = 0;

namespace io_wait {

IoWaitRecord* WaitOf(CommandRecord* command) {
  if (command->requestArgument == nullptr) return nullptr;
  static_assert(sizeof(IoWaitRecord) <= sizeof(ArgumentRecord{}.data));
  return reinterpret_cast<IoWaitRecord*>(command->requestArgument->data);
}

int PointCount(const IoWaitRecord& wait) {
  if (wait.count < 0) return 0;
  return wait.count > kWaitPoints ? kWaitPoints : wait.count;
}

std::string LabelOf(const IoWaitRecord& wait) {
  return std::string(wait.label, strnlen(wait.label, sizeof wait.label));
}

bool HasTimeout(const IoWaitRecord& wait) { return wait.startTick != 0 && wait.label[0] != '\0'; }

// Measured from the start, so that a window whose end lies past the tick counter's wrap
// still lasts its length (start <= now < end alone would end it at once); for every other
// window this is the same as start <= now < end.
bool WindowPassed(const IoWaitRecord& wait, uint32_t now) {
  return now - wait.startTick >= wait.endTick - wait.startTick;
}

bool TimedOut(const IoWaitRecord& wait, uint32_t now) {
  return HasTimeout(wait) && WindowPassed(wait, now);
}

void EndTask(CommandRecord* command) {
  command->returnList = nullptr;
  ReleaseCommandHandle(command);
  CompleteCommand(command);
}

void FailTask(CommandRecord* command, const std::string& text) {
  LogEvent(text, kWaitErrorSeverity);
  EndTask(command);
}

bool JumpToWaitLabel(CommandRecord* command, const IoWaitRecord& wait, MessageId message,
                     LogWhen logWhen) {
  const std::string label = LabelOf(wait);
  if (command->programContext == nullptr) {
    if (command->completionKind != kCompletionInstruction) return false;
    // A client's single instruction has no program to jump into: it ends as a program whose
    // label is missing does, so that its caller hears of it.
    LogEvent(MessageText(message) + "\r" + label, kWaitErrorSeverity);
    EndTask(command);
    return true;
  }
  const int16_t jump = Language().JumpToLabel(command->programContext, label.c_str());
  if (jump == kLabelJumped) {
    CompleteCommand(command);
    return true;
  }
  if (jump == kLabelNotFound || logWhen == LogWhen::NotJumped) {
    std::string text = MessageText(message) + "\r" + label;
    (void)AppendTaskLocation(text, command->programContext);
    LogEvent(text, kWaitErrorSeverity);
  }
  EndTask(command);
  return true;
}

bool ApplyTimeout(CommandRecord* command, const IoWaitRecord& wait, uint32_t now, MessageId message,
                  LogWhen logWhen) {
  if (!TimedOut(wait, now)) return false;
  return JumpToWaitLabel(command, wait, message, logWhen);
}

namespace {

bool ResultExists(CommandRecord* command, char kind, int32_t number) {
  if (kind == 'L') {
    const ExecutionContext* context = command->programContext;
    return context != nullptr && context->locals != nullptr && number >= 1 &&
           number <= context->localCount;
  }
  return number >= 1 && number <= kHighestGlobalVariable;
}

double& ResultSlot(CommandRecord* command, char kind, int32_t number) {
  if (kind == 'L') return command->programContext->locals[number - 1];
  return GlobalVariables[number];
}

}  // namespace

void StoreResult(CommandRecord* command, const IoWaitRecord& wait, int i, double value) {
  if (i < 0 || i >= kWaitPoints) return;
  const char kind = wait.resultKinds[i];
  if (kind != 'L' && kind != 'G') return;
  const int32_t number = wait.resultVariables[i];
  if (kind == 'L' && command->programContext == nullptr) return;
  if (!ResultExists(command, kind, number)) {
    std::string text = "Variabile fuori campo: ";
    text += kind;
    text += std::to_string(number);
    (void)AppendCommandLocation(text, command);
    LogEvent(text, 0);
    return;
  }
  ResultSlot(command, kind, number) = value;
}

bool ReadResultVariable(CommandRecord* command, const IoWaitRecord& wait, int i, double* value) {
  if (i < 0 || i >= kWaitPoints) return false;
  const char kind = wait.resultKinds[i];
  if (kind != 'L' && kind != 'G') return false;
  if (!ResultExists(command, kind, wait.resultVariables[i])) return false;
  *value = ResultSlot(command, kind, wait.resultVariables[i]);
  return true;
}

namespace {

// ---- reading the points ----

enum class PointKind { Input, Output, Analog };

using PointValues = std::array<int16_t, kWaitPoints>;

// The first n points of the wait, in batches of 16; false when a batch failed.
bool ReadPoints(PointKind kind, const IoWaitRecord& wait, int n, PointValues& values) {
  values.fill(0);
  for (int first = 0; first < n; first += kPlcBatchMaxEntries) {
    VosDrvPlcRecord batch{};
    int slots[kPlcBatchMaxEntries] = {};
    const int inBatch = n - first < kPlcBatchMaxEntries ? n - first : kPlcBatchMaxEntries;
    batch.count = static_cast<int16_t>(inBatch);
    for (int i = 0; i < inBatch; ++i) {
      batch.entries[i].point = wait.points[first + i];
      slots[i] = wait.points[first + i] - 1;
    }
    int16_t status = 0;
    switch (kind) {
      case PointKind::Input:
        status = ReadInputBits(&batch, slots);
        break;
      case PointKind::Output:
        status = ReadOutputBits(&batch, slots);
        break;
      case PointKind::Analog:
        status = ReadAnalogInputs(&batch, slots);
        break;
    }
    if (status != 0) return false;
    for (int i = 0; i < inBatch; ++i) {
      const int16_t value = batch.entries[i].value;
      values[first + i] = kind == PointKind::Analog ? value : static_cast<int16_t>(value & 0xFF);
    }
  }
  return true;
}

bool SameState(int16_t bit, int16_t expected) { return (bit != 0) == (expected != 0); }

double PackedBits(const PointValues& values, int n) {
  uint32_t packed = 0;
  for (int i = 0; i < n; ++i) {
    if (values[i] != 0) packed |= 1u << i;
  }
  return static_cast<double>(packed);
}

// ---- the waits on points ----

// Which list a command is polled from: its messages and event posts differ.
enum class WaitList { First, Second };

// WAI: every analog value at least its threshold.
void RunAnalogThresholdWait(CommandRecord* command, const IoWaitRecord& wait, uint32_t now) {
  const int n = PointCount(wait);
  PointValues values;
  if (ReadPoints(PointKind::Analog, wait, n, values)) {
    bool reached = true;
    for (int i = 0; i < n; ++i) reached = reached && values[i] >= wait.expected[i];
    if (reached) {
      CompleteCommand(command);
      return;
    }
  }
  (void)ApplyTimeout(command, wait, now, MessageId::WaiLabelNotFound);
}

// WIN, WOU with the event option at the time-out: the event posted to every client, the
// command parked on the WIN-wait list.
void PostTimeoutEvent(CommandRecord* command, const IoWaitRecord& wait, WaitList list) {
  const std::string name = LabelOf(wait);
  if (list == WaitList::First && wait.twoValueFlag != 0) {
    (void)PostEventoDoppio(1, name, wait.eventValue, wait.secondEventValue);
  } else {
    (void)PostEvento(1, name, wait.eventValue);
  }
  (void)CommandPool.MoveCommand(command->owner, WinWaitList, command);
}

// WIN (inputs) and WOU (outputs): every point at its expected state.
void RunStateWait(CommandRecord* command, const IoWaitRecord& wait, uint32_t now, PointKind kind,
                  WaitList list) {
  const int n = PointCount(wait);
  PointValues values;
  if (ReadPoints(kind, wait, n, values)) {
    bool matched = true;
    for (int i = 0; i < n; ++i) matched = matched && SameState(values[i], wait.expected[i]);
    if (matched) {
      CompleteCommand(command);
      return;
    }
  }
  if (!TimedOut(wait, now)) return;
  if (wait.eventOption != 0) {
    PostTimeoutEvent(command, wait, list);
    return;
  }
  const bool inputs = kind == PointKind::Input;
  const MessageId message = inputs ? MessageId::WinLabelNotFound
                                   : (list == WaitList::First ? MessageId::WdoLabelNotFound
                                                              : MessageId::WouLabelNotFound);
  const LogWhen logWhen =
      inputs && list == WaitList::First ? LogWhen::NotJumped : LogWhen::NotFound;
  (void)JumpToWaitLabel(command, wait, message, logWhen);
}

// CPI: some input differs from its expected state; the inputs packed into result 1.
void RunChangeWait(CommandRecord* command, const IoWaitRecord& wait, uint32_t now) {
  const int n = PointCount(wait);
  PointValues values;
  if (ReadPoints(PointKind::Input, wait, n, values)) {
    for (int i = 0; i < n; ++i) {
      if (SameState(values[i], wait.expected[i])) continue;
      StoreResult(command, wait, 0, PackedBits(values, n));
      CompleteCommand(command);
      return;
    }
  }
  (void)ApplyTimeout(command, wait, now, MessageId::CpiLabelNotFound);
}

// AIN: some input equals the first expected value; its 1-based position into result 1.
void RunAnyInputWait(CommandRecord* command, const IoWaitRecord& wait, uint32_t now) {
  const int n = PointCount(wait);
  PointValues values;
  if (ReadPoints(PointKind::Input, wait, n, values)) {
    for (int i = 0; i < n; ++i) {
      if (!SameState(values[i], wait.expected[0])) continue;
      StoreResult(command, wait, 0, i + 1);
      CompleteCommand(command);
      return;
    }
  }
  if (!TimedOut(wait, now)) return;
  StoreResult(command, wait, 0, 0.0);
  (void)JumpToWaitLabel(command, wait, MessageId::AinLabelNotFound);
}

// IDI, IDO: the first point differs from its expected state, or there is no time-out.
void RunDifferWait(CommandRecord* command, const IoWaitRecord& wait, uint32_t now, PointKind kind) {
  if (!HasTimeout(wait)) {
    CompleteCommand(command);
    return;
  }
  PointValues values;
  if (ReadPoints(kind, wait, 1, values) && !SameState(values[0], wait.expected[0])) {
    CompleteCommand(command);
    return;
  }
  (void)ApplyTimeout(
      command, wait, now,
      kind == PointKind::Input ? MessageId::IdiLabelNotFound : MessageId::IdoLabelNotFound);
}

// TDI, TDO: the first point keeps its expected state for the whole window; a change jumps.
void RunHoldWait(CommandRecord* command, const IoWaitRecord& wait, uint32_t now, PointKind kind) {
  if (wait.startTick == 0) {
    CompleteCommand(command);
    return;
  }
  if (wait.label[0] == '\0') return;
  PointValues values;
  if (!ReadPoints(kind, wait, 1, values)) return;
  if (!SameState(values[0], wait.expected[0])) {
    (void)JumpToWaitLabel(
        command, wait,
        kind == PointKind::Input ? MessageId::TdiLabelNotFound : MessageId::TdoLabelNotFound);
    return;
  }
  if (WindowPassed(wait, now)) CompleteCommand(command);
}

// ---- the batch waits of WaitIO ----

bool ReadBatchValue(uint32_t code, const IoWaitRecord& wait, double* value) {
  PointValues values;
  if (code == WaitCode("IAWB")) {
    if (!ReadPoints(PointKind::Analog, wait, 1, values)) return false;
    *value = wait.count == 1 ? static_cast<double>(values[0] & 0xFF) : values[0];
    return true;
  }
  const int n = PointCount(wait);
  const PointKind kind = code == WaitCode("IDWB") ? PointKind::Input : PointKind::Output;
  if (!ReadPoints(kind, wait, n, values)) return false;
  *value = PackedBits(values, n);
  return true;
}

void ReportWaitIo(CommandRecord* command, const IoWaitRecord& wait, bool timedOut, double value) {
  Variant* variant = AllocVariantDoubles({&value, 1});
  if (variant == nullptr) variant = AllocVariantInt16(0);
  (void)PostOnCompleteCommand("WaitIO", timedOut ? 1 : 0, wait.notifyValue, 1, variant, kAllSinks);
  CompleteCommand(command);
}

void RunBatchWait(CommandRecord* command, const IoWaitRecord& wait, uint32_t now, WaitList list) {
  double value = 0.0;
  const bool read = ReadBatchValue(wait.code, wait, &value);
  if (read && wait.lowLimit <= value && value <= wait.highLimit) {
    ReportWaitIo(command, wait, false, value);
    return;
  }
  if (wait.startTick != 0 && WindowPassed(wait, now)) {
    ReportWaitIo(command, wait, true, value);
    return;
  }
  if (list == WaitList::First && wait.code == WaitCode("IDWB") && wait.startTick != 0 &&
      wait.endTick - now <= 1000) {
    IoWaitPassCounter = 0;
  }
}

// ---- commands without a wait record ----

constexpr int32_t kSpindleFollowingCode = 123;

void RunLinkedCommand(CommandRecord* command) {
  CommandRecord* linked = command->linkedSubCommand;
  if (linked == nullptr) return;
  if (linked->requestArgument != nullptr &&
      linked->requestArgument->code == kSpindleFollowingCode) {
    return;  // spindle speed following: waits for the machining channels
  }
  if (linked->linkedSubCommand == command) linked->linkedSubCommand = nullptr;
  if (linked->spindleOwner == command) linked->spindleOwner = nullptr;
  ArgumentPool.RecycleArgument(ArgumentList, linked->requestArgument);
  linked->requestArgument = nullptr;
  command->linkedSubCommand = nullptr;
  EndTask(command);
}

void RunWait(CommandRecord* command, WaitList list) {
  IoWaitRecord* wait = WaitOf(command);
  if (wait == nullptr) {
    if (list != WaitList::First) return;
    if (command->surfaceSpeed != nullptr) {
      RunSpindleFollowing(command);
    } else {
      RunLinkedCommand(command);
    }
    return;
  }
  const uint32_t now = win32::CurrentClock().TickCount();
  const uint32_t code = wait->code;
  if (code == WaitCode("WAI ")) return RunAnalogThresholdWait(command, *wait, now);
  if (code == WaitCode("WIN ")) return RunStateWait(command, *wait, now, PointKind::Input, list);
  if (code == WaitCode("WOU ")) return RunStateWait(command, *wait, now, PointKind::Output, list);
  if (code == WaitCode("CPI ")) return RunChangeWait(command, *wait, now);
  if (code == WaitCode("AIN ")) return RunAnyInputWait(command, *wait, now);
  if (code == WaitCode("IDI ")) return RunDifferWait(command, *wait, now, PointKind::Input);
  if (code == WaitCode("IAWB") || code == WaitCode("IDWB") || code == WaitCode("ODWB")) {
    return RunBatchWait(command, *wait, now, list);
  }
  if (list == WaitList::First) {
    if (code == WaitCode("IDO ")) return RunDifferWait(command, *wait, now, PointKind::Output);
    if (code == WaitCode("TDI ")) return RunHoldWait(command, *wait, now, PointKind::Input);
    if (code == WaitCode("TDO ")) return RunHoldWait(command, *wait, now, PointKind::Output);
    if (code == WaitCode("EVW "))
      return (void)ApplyTimeout(command, *wait, now, MessageId::EvwLabelNotFound);
    if (code == WaitCode("WND ")) return RunAxisErrorWait(command, *wait, now);
    if (code == WaitCode("SPD ") || code == kSpindleRestartWaitCode) {
      return RunSpindleWait(command, *wait);
    }
    if (code == WaitCode("RFB ") || code == WaitCode("WFB ")) {
      return RunFieldBusTransfer(command, *wait);
    }
  }
  CompleteCommand(command);
}

}  // namespace
}  // namespace io_wait

void RunIoWaitCommand(CommandRecord* command) {
  if (command != nullptr) io_wait::RunWait(command, io_wait::WaitList::First);
}

void RunIoWaitCommand2(CommandRecord* command) {
  if (command != nullptr) io_wait::RunWait(command, io_wait::WaitList::Second);
}

// ---- the threads ----

namespace {

constexpr uint32_t kIoWaitSleepMs = 10;
constexpr uint32_t kIoWait2RearmMs = 1;

// The walk; true when commands remain on the list.
bool WalkList(WorkerControl& control, CommandList* const& list, void (*run)(CommandRecord*)) {
  win32::Guard guard(ExecutiveLock());
  if (control.state.load() != -1) {
    int32_t position = 1;
    while (CommandRecord* command = CommandPool.ListGetAt(list, position)) {
      run(command);
      if (command->owner == list) ++position;
    }
  }
  return list != nullptr && list->list.count != 0;
}

}  // namespace

void RunIoWaitPass(WorkerControl& control, win32::Event& own) {
  if (!WalkList(control, IoWaitList, RunIoWaitCommand)) return;
  if (Settings().FlagFastWaitIO != 0) {
    if (++IoWaitPassCounter > Settings().NumeroIstruzioniMaxWait) {
      win32::SleepOnClock(kIoWaitSleepMs);
      IoWaitPassCounter = 0;
    } else {
      std::this_thread::yield();
    }
  } else {
    win32::SleepOnClock(kIoWaitSleepMs);
  }
  own.Set();
}

void RunIoWaitPass2(WorkerControl& control, win32::Event& own) {
  if (!WalkList(control, IoWaitList2, RunIoWaitCommand2)) return;
  // A bounded wait, not a spin: a command queued meanwhile sets the event and ends it early.
  (void)own.Wait(kIoWait2RearmMs);
  own.Set();
}

namespace {

int RunThread(WorkerControl& control, void (*pass)(WorkerControl&, win32::Event&)) {
  if (control.event == nullptr) return 1;
  while (control.runFlag.load() != 0) {
    (void)control.event->Wait(win32::kInfinite);
    if (control.runFlag.load() == 0 || control.state.load() == -1) break;
    pass(control, *control.event);
  }
  return 1;
}

}  // namespace

int IoWaitThread(WorkerControl& control) {
  IoWaitPassCounter = 0;
  return RunThread(control, RunIoWaitPass);
}

int IoWaitThread2(WorkerControl& control) { return RunThread(control, RunIoWaitPass2); }
