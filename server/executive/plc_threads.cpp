// The PLC threads.
//
// A scan (PlcSignalThread): fetch and execute the first task's instructions one after the
// other, in runs under one hold of the executor's state lock, until the program runs past its
// last line or the executor clears the current instruction (MEND or RETI at the top level). An
// error aborts the whole PLC program and the next task of the list starts at once. At the end of a
// scan: the machine enable asked by SMERKER byte 1, the outputs, the context reset; then the lock
// is let go until the next signal, and the next scan starts with the clock bits of SMERKER byte 0,
// the inputs, the recorders and the evaluation of the armed interrupts.
#include "server/executive/plc_threads.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>

#include "platform/win32/clock.h"
#include "platform/win32/win32_api.h"
#include "server/config/global_variables.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/driver_protocol.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/executive/global_operations.h"
#include "server/executive/language_runtime.h"
#include "server/executive/plc_command_destroy.h"
#include "server/executive/program_limits.h"
#include "server/executive/task_registry.h"
#include "server/executive/variable_recorder.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/records/message_ids.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int16_t kStopState = -1;
constexpr int16_t kPlcErrorSeverity = -1;
constexpr int kRecorderCount = 3;

// SMERKER byte 0 as this thread writes it; byte 1 as it reads it.
constexpr uint8_t kRunBit = 0x01;
constexpr uint8_t kFirstScanBit = 0x02;
constexpr uint8_t kMinuteClockBit = 0x10;
constexpr uint8_t kSecondClockBit = 0x20;
constexpr uint8_t kScanToggleBit = 0x40;
constexpr uint8_t kMachineRunningBit = 0x80;
constexpr uint8_t kEnableControlBit = 0x01;
constexpr uint8_t kServoOnBit = 0x02;
constexpr uint32_t kMinuteClockHalfMs = 30000;
constexpr uint32_t kSecondClockHalfMs = 500;
constexpr const char* kScanOverrunText = "Scansione oltre il tempo massimo: ";

PlcScanSampler g_sampler;
std::atomic<win32::HANDLE> g_signalEvent{0};
std::atomic<win32::HANDLE> g_interruptEvent{0};

// A PLC lock that may not exist (it lives while the workers run).
void EnterIfAny(win32::CriticalSection* lock) {
  if (lock != nullptr) lock->Enter();
}
void LeaveIfAny(win32::CriticalSection* lock) {
  if (lock != nullptr) lock->Leave();
}

class OptionalGuard {
 public:
  explicit OptionalGuard(win32::CriticalSection* lock) : lock_(lock) { EnterIfAny(lock_); }
  ~OptionalGuard() { LeaveIfAny(lock_); }
  OptionalGuard(const OptionalGuard&) = delete;
  OptionalGuard& operator=(const OptionalGuard&) = delete;

 private:
  win32::CriticalSection* lock_;
};

bool StopAsked(const WorkerControl& control) {
  return control.runFlag.load() == 0 || control.state.load() == kStopState;
}

void EnterStoppedState(WorkerControl& control) {
  control.state = kStopState;
  control.runFlag = 0;
}

// The driver's event of that kind: made and registered with the main handle, else opened.
win32::HANDLE AttachPlcEvent(EventKind kind, const char* name) {
  if (!CurrentDriverLink().HasMainDevice()) {
    // Modify access too, so that a stop can wake the thread through the same handle.
    return win32::OpenEvent(win32::SYNCHRONIZE | win32::EVENT_MODIFY_STATE, name);
  }
  const win32::HANDLE event = win32::CreateEvent(false, false, name);
  if (event == 0) return 0;
  VosDrvEventRegistration registration{};
  registration.kind = static_cast<int16_t>(kind);
  registration.event = event;
  (void)CurrentDriverLink().SendEventRegistration(&registration);
  return event;
}

bool WaitForSignal(win32::HANDLE event) {
  return win32::WaitForSingleObject(event, win32::kInfinite) == win32::WaitResult::Object0;
}

int16_t MachineRunningNow() { return std::atomic_ref<int16_t>(MachineRunning).load(); }

std::string ProgramPath(const CompiledProgram& program) {
  return std::string(program.name, strnlen(program.name, sizeof program.name));
}

// Message 174 with the program, its current line and the instruction; a scan the watchdog
// stopped says so first (overrunMs: its bound).
void LogPlcError(const CommandRecord& task, const PlcInstruction* instruction,
                 uint32_t overrunMs = 0) {
  std::string text = MessageText(MessageId::PlcParameterError);
  if (overrunMs != 0) {
    text += "\r" + std::string(kScanOverrunText) + std::to_string(overrunMs) + " ms";
  }
  const ExecutionContext* context = task.programContext;
  if (context != nullptr && context->program != nullptr) {
    text += "\r" + MessageText(MessageId::PartProgramLabel) + ProgramPath(*context->program);
    text += "\r" + MessageText(MessageId::LineLabel) +
            std::to_string(context->program->currentSourceLine);
  }
  text += "\r" + MessageText(MessageId::CodeLabel) + Language().PlcInstructionText(instruction);
  LogEvent(text, kPlcErrorSeverity);
}

// SMERKER byte 1: the PLC program switches the machine on or off, each once per change.
void ApplyMachineEnable() {
  const uint8_t control = Language().SpecialMerkerByte(1);
  if ((control & kEnableControlBit) == 0) return;
  const int16_t running = MachineRunningNow();
  if ((control & kServoOnBit) != 0 && running == 0) {
    SwitchMachineOn();
  } else if ((control & kServoOnBit) == 0 && running != 0) {
    SwitchMachineOff();
  }
}

void SampleRecorders() {
  for (int recorder = 1; recorder <= kRecorderCount; ++recorder)
    (void)SampleBufferedEvent(recorder);
}

// A subroutine return that does not change the task's context would loop: false then.
bool ReturnFromSubroutine(CommandRecord* task) {
  ExecutionContext* before = task->programContext;
  if (before == nullptr || before->nestingLevel == 0 || before->caller == nullptr) return false;
  Language().ReturnFromPlcSubroutine(task);
  return task->programContext != before;
}

CommandRecord* FirstScanTask() { return CommandPool.ListGetAt(PlcSignalList, 1); }

// ---- the scan's watchdog ----

// Processor time of the calling thread, ms.
uint64_t ThreadCpuMs() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// How long the current scan has run. The bound is on the scan thread's processor time, so a
// scan the host merely kept waiting (a loaded machine) is not stopped; the server's tick,
// which cannot lag the processor time, is read after every run and the processor time only
// once the tick has passed the bound.
class ScanWatch {
 public:
  void Start() {
    boundMs_ = static_cast<uint32_t>(std::max(1, Limits().plcScanBoundMs.load()));
    startTick_ = win32::CurrentTickCount();
    startCpuMs_ = ThreadCpuMs();
  }
  bool Overrun() const {
    if (win32::CurrentTickCount() - startTick_ <= boundMs_) return false;
    return ThreadCpuMs() - startCpuMs_ > boundMs_;
  }
  uint32_t BoundMs() const { return boundMs_; }

 private:
  uint32_t boundMs_ = kDefaultPlcScanBoundMs;
  uint32_t startTick_ = 0;   // server tick at the scan's start
  uint64_t startCpuMs_ = 0;  // the thread's processor time then
};

// The path of the program stopped for a scan without end, until the thread has let go of its lock.
std::string g_stoppedProgram;

void NoteStoppedProgram(const CommandRecord& task) {
  const ExecutionContext* context = task.programContext;
  if (context != nullptr && context->program != nullptr) {
    g_stoppedProgram = ProgramPath(*context->program);
  }
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The next start of the server does not start the stopped program again (until a client
// starts it, which writes it back). Outside the PLC lock: a settings write waits for the disk.
void DropStoppedBootProgram() {
  if (g_stoppedProgram.empty()) return;
  const std::string stopped = std::move(g_stoppedProgram);
  g_stoppedProgram.clear();
  const std::string& sistema = Paths().FileSistemaTxt;
  const std::string boot = ReadSettingRaw(sistema, "ParametriPLC", "StringaLancio", "");
  if (SameText(boot, stopped)) (void)WriteSetting(sistema, "ParametriPLC", "StringaLancio", "");
}

// ---- the scan ----

class PlcScanner {
 public:
  PlcScanner(WorkerControl& control, win32::HANDLE event)
      : control_(control), event_(event), origin_(win32::CurrentClock().TickCount()) {}

  // Step 4: scans while the list has a first task; false when the event failed.
  bool ServeList() {
    BeginRun();
    while (!StopAsked(control_)) {
      CommandRecord* task = ScanFirstTask();
      if (task == nullptr) return true;
      if (!EndScan(task)) return false;
      if (StopAsked(control_) || FirstScanTask() == nullptr) return true;
      BeginNextScan();
    }
    return true;
  }

 private:
  // The first signal that finds the list non-empty. The inputs are read here too: the first
  // scan would otherwise run on whatever the image held before.
  void BeginRun() {
    LanguageRuntime& language = Language();
    language.SetSpecialMerkerByte(0, kRunBit | kFirstScanBit);
    for (int slot = 0; slot < kPlcTextSlotCount; ++slot) language.SetPlcTextSlot(slot, "#");
    language.ReadPlcInputs();
  }

  // Step 5. The task whose scan ended, or null when the list became empty. A stop asked of
  // the thread ends the scan after the run it is in.
  CommandRecord* ScanFirstTask() {
    watch_.Start();
    for (;;) {
      CommandRecord* task = FirstScanTask();
      if (task == nullptr) return nullptr;
      ++g_sampler.positionCounter;
      int16_t error = 0;
      PlcInstruction* instruction = Language().FetchPlcInstruction(task->programContext, &error);
      task->plcInstruction = instruction;
      if (instruction == nullptr) {
        if (ReturnFromSubroutine(task)) continue;
        return task;
      }
      TakeSample(*task, instruction);
      const PlcRunOutcome run = Language().ExecutePlcRun(task, RunLimit());
      g_sampler.positionCounter += run.fetched;
      if (run.result != 0) {
        LogPlcError(*task, task->plcInstruction);
        AbortScanTask(task, run.result == ResultCode(InstructionResult::TooDeep));
        continue;  // the next task of the list, without waiting
      }
      if (watch_.Overrun()) {
        LogPlcError(*task, task->plcInstruction, watch_.BoundMs());
        AbortScanTask(task, true);
        continue;
      }
      if (StopAsked(control_)) return task;
      if (run.ranOff) {
        if (ReturnFromSubroutine(task)) continue;
        return task;
      }
      if (task->plcInstruction == nullptr) {
        Language().SetPlcStackDepth(0);
        return task;
      }
    }
  }

  // The whole PLC program ends; the next task of the list starts with a scan of its own. A
  // program that could not end its scan (the watchdog, or a CALL without end) is no longer the
  // boot program (dropped after the lock).
  void AbortScanTask(CommandRecord* task, bool endless) {
    if (endless) NoteStoppedProgram(*task);
    AbortPlcProgram(task);
    for (int slot = 0; slot < kPlcInterruptSlots; ++slot) (void)Language().DetachPlcInterrupt(slot);
    g_sampler.positionCounter = 0;
    watch_.Start();
  }

  // A run stops short of the position a client asked to sample, which this loop fetches.
  static int32_t RunLimit() {
    const PlcScanSampler& s = g_sampler;
    if (s.request.load(std::memory_order_acquire) == 0 || s.samplePosition <= s.positionCounter) {
      return kPlcRunLimit;
    }
    return std::min(kPlcRunLimit, s.samplePosition - s.positionCounter);
  }

  void TakeSample(const CommandRecord& task, const PlcInstruction* instruction) {
    PlcScanSampler& s = g_sampler;
    if (s.request.load(std::memory_order_acquire) == 0 || s.positionCounter != s.samplePosition) {
      return;
    }
    const int32_t next = s.samplePosition + 1;
    s.samplePosition = next >= s.lastScanLength ? 1 : next;
    const CompiledProgram* program =
        task.programContext != nullptr ? task.programContext->program : nullptr;
    s.sourceLine = program != nullptr ? program->currentSourceLine : 0;
    s.fileOffset = program != nullptr ? program->currentFileOffset : 0;
    const char* text = Language().PlcInstructionText(instruction);
    const size_t length = strnlen(text, kPlcSourceTextLength);
    std::memcpy(s.sourceText, text, length);
    s.sourceText[length] = '\0';
    // Cleared last: the client reads the sample once it sees the request gone.
    s.request.store(0, std::memory_order_release);
  }

  // Step 6.1-6.5; false when the event failed.
  bool EndScan(CommandRecord* task) {
    g_sampler.lastScanLength = g_sampler.positionCounter - 1;
    g_sampler.positionCounter = 0;
    ApplyMachineEnable();
    Language().WritePlcOutputs();
    // A scan ended inside a subroutine (RETI there): back to the main activation first, so
    // the callers are freed and the next scan runs in the task's own context.
    while (ReturnFromSubroutine(task)) {
    }
    Language().ResetPlcContextForScan(task->programContext);
    win32::CriticalSection* lock = control_.lock.get();
    LeaveIfAny(lock);
    DropStoppedBootProgram();
    const bool signalled = WaitForSignal(event_);
    EnterIfAny(lock);
    return signalled;
  }

  // Step 6.6.
  void BeginNextScan() {
    LanguageRuntime& language = Language();
    uint8_t flags = language.SpecialMerkerByte(0);
    flags = static_cast<uint8_t>(flags & ~kFirstScanBit);
    const uint32_t now = win32::CurrentClock().TickCount();
    if (now < origin_) origin_ = now;  // the tick count wrapped
    const uint32_t elapsed = now - origin_;
    flags = SetBit(flags, kMinuteClockBit, (elapsed / kMinuteClockHalfMs) % 2 == 0);
    flags = SetBit(flags, kSecondClockBit, (elapsed / kSecondClockHalfMs) % 2 == 0);
    flags = static_cast<uint8_t>(flags ^ kScanToggleBit);
    flags = SetBit(flags, kMachineRunningBit, MachineRunningNow() == 1);
    language.SetSpecialMerkerByte(0, flags);
    language.ReadPlcInputs();
    SampleRecorders();
    if (language.PlcInterruptEnable() != 0) EvaluateInterrupts();
  }

  // The chain of armed slots, at most one visit per slot (a chain that loops ends there).
  static void EvaluateInterrupts() {
    LanguageRuntime& language = Language();
    int slot = language.FirstArmedPlcInterrupt();
    for (int visits = 0; slot >= 0 && slot < kPlcInterruptSlots && visits < kPlcInterruptSlots;
         ++visits) {
      slot = language.EvaluatePlcInterrupt(slot);
    }
  }

  static uint8_t SetBit(uint8_t flags, uint8_t bit, bool on) {
    return static_cast<uint8_t>(on ? (flags | bit) : (flags & ~bit));
  }

  WorkerControl& control_;
  win32::HANDLE event_;
  uint32_t origin_;  // tick count the clock bits count from
  ScanWatch watch_;
};

void ClearSampler() {
  g_sampler.request = 0;
  g_sampler.positionCounter = 0;
  g_sampler.samplePosition = 1;
  g_sampler.lastScanLength = 0;
}

// ---- the interrupt routines ----

// The task's routine ended (ran off the program or failed): the task goes.
void DestroyRoutineTask(CommandRecord* task) { DestroyPlcCommand(task); }

// One pass: one instruction of every routine on the list.
void RunCyclePass() {
  for (int32_t position = 1;;) {
    CommandRecord* task = CommandPool.ListGetAt(PlcCycleList, position);
    if (task == nullptr) return;
    int16_t error = 0;
    PlcInstruction* instruction = Language().FetchPlcInstruction(task->programContext, &error);
    task->plcInstruction = instruction;
    bool gone = false;
    if (instruction == nullptr) {
      if (ReturnFromSubroutine(task)) continue;
      DestroyRoutineTask(task);
      gone = true;
    } else if (Language().ExecutePlcInstruction(task) != 0) {
      LogPlcError(*task, instruction);
      DestroyRoutineTask(task);
      gone = true;
    }
    if (gone) {
      // A record the destroy could not take off the list is passed over, not run again.
      if (CommandPool.ListGetAt(PlcCycleList, position) == task) ++position;
      continue;
    }
    if (task->plcInstruction == nullptr && task->returnList != nullptr) {
      CommandPool.MoveCommand(PlcCycleList, task->returnList, task);
      Language().EndPlcInterruptRoutine(task);
      task->returnList = nullptr;
    }
    if (task->owner == PlcCycleList) {
      ++position;
      continue;
    }
    // Outputs changed by the routine reach the I/O at once.
    ApplyMachineEnable();
    Language().WritePlcOutputs();
  }
}

// ---- the interrupt counters ----

bool UsableGlobal(int32_t number) { return number >= 1 && number < kHighestGlobalVariable; }

void CountFieldModuleInterrupt() {
  const int32_t counter = DeviceLinkSettings().Tarvik_IOErrCnt;
  const int32_t highest = FieldbusLoaderSettings().Tarvik_IOErrFineCnt;
  if (UsableGlobal(counter)) GlobalVariables[counter] += 1.0;
  const win32::HANDLE device = DriverDevice().main;
  if (device == win32::INVALID_HANDLE_VALUE) return;
  uint8_t reply[kModuleStatusBytes] = {};
  if (!SetupRequest(device, static_cast<DriverIoControl>(kModuleStatusIoControl), reply,
                    kModuleStatusBytes, reply, kModuleStatusBytes)) {
    std::memset(reply, 0, sizeof reply);  // a failed request flags no channel
  }
  if (!UsableGlobal(counter)) return;
  for (int channel = 0; channel < kInterruptChannels; ++channel) {
    if (reply[kInterruptFlagOffset + channel] == 0) continue;
    const int32_t number = counter + 1 + channel;
    if (number <= highest && UsableGlobal(number)) GlobalVariables[number] += 1.0;
  }
}

}  // namespace

PlcScanSampler& PlcSampler() { return g_sampler; }

int PlcSignalThread(WorkerControl& control) {
  Language().SetPlcInterruptEnable(1);
  const win32::HANDLE event = AttachPlcEvent(EventKind::PlcSignal, kPlcSignalEventName);
  if (event == 0) {
    EnterStoppedState(control);
    return 1;
  }
  g_signalEvent = event;
  ClearSampler();
  PlcScanner scanner(control, event);
  bool eventUsable = true;
  while (eventUsable && control.runFlag.load() != 0) {
    if (!WaitForSignal(event)) break;
    {
      OptionalGuard signalLock(control.lock.get());
      if (control.state.load() == kStopState) continue;
      if (FirstScanTask() != nullptr) eventUsable = scanner.ServeList();
      if ((FirstScanTask() == nullptr || control.state.load() == kStopState) &&
          Settings().IO_PLC_management != 0) {
        Language().ReadPlcInputs();
        SampleRecorders();
      }
    }
    DropStoppedBootProgram();
    ++control.passes;
  }
  g_signalEvent = 0;
  win32::CloseHandle(event);
  return 1;
}

int PlcCycleThread(WorkerControl& control) {
  int passesInRow = 0;
  while (control.runFlag.load() != 0) {
    if (control.event == nullptr) break;
    (void)control.event->Wait(win32::kInfinite);
    if (control.runFlag.load() == 0) break;
    bool routinesLeft = false;
    {
      OptionalGuard cycleLock(control.lock.get());
      if (control.state.load() == kStopState) continue;
      RunCyclePass();
      ++control.passes;
      routinesLeft = CommandPool.ListGetAt(PlcCycleList, 1) != nullptr;
    }
    if (!routinesLeft) {
      passesInRow = 0;
      continue;
    }
    // Yielding alone would starve lower threads in the real-time class.
    if (++passesInRow >= kPlcCyclePassesBeforeSleep) {
      win32::SleepOnClock(1);
      passesInRow = 0;
    } else {
      std::this_thread::yield();
    }
    control.event->Set();
  }
  return 1;
}

int PlcInterruptThread(WorkerControl& control) {
  const win32::HANDLE event = AttachPlcEvent(EventKind::PlcInterrupt, kPlcInterruptEventName);
  if (event == 0) {
    EnterStoppedState(control);
    return 1;
  }
  g_interruptEvent = event;
  while (control.runFlag.load() != 0) {
    if (!WaitForSignal(event)) break;
    OptionalGuard interruptLock(control.lock.get());
    if (control.state.load() == kStopState) continue;
    CountFieldModuleInterrupt();
    ++control.passes;
  }
  g_interruptEvent = 0;
  win32::CloseHandle(event);
  return 1;
}

void RequestPlcThreadStop(WorkerId id, WorkerControl& control) {
  control.runFlag = 0;
  control.state = kStopState;
  win32::HANDLE event = 0;
  if (id == WorkerId::PlcSignal) event = g_signalEvent.load();
  if (id == WorkerId::PlcInterrupt) event = g_interruptEvent.load();
  if (event != 0) (void)win32::SetEvent(event);
  if (id == WorkerId::PlcCycle && control.event != nullptr) control.event->Set();
}

void AbortPlcProgram(CommandRecord* failing) {
  OptionalGuard cycleLock(Worker(WorkerId::PlcCycle).lock.get());
  OptionalGuard interruptLock(Worker(WorkerId::PlcInterrupt).lock.get());
  win32::Guard executive(ExecutiveLock());
  // The interrupt tasks share the program; each drops only its own hold on it.
  for (CommandList* list : {PlcInterruptTaskList, PlcCycleList}) {
    if (list == nullptr) continue;
    for (int32_t position = 1;;) {
      CommandRecord* task = CommandPool.ListGetAt(list, position);
      if (task == nullptr) break;
      task->returnList = nullptr;
      CancelCommandMotion(task);
      DestroyPlcCommand(task);
      if (CommandPool.ListGetAt(list, position) == task) ++position;
    }
  }
  if (failing == nullptr) return;
  char path[sizeof(ProgramRecord::name)] = {};
  const ExecutionContext* context = failing->programContext;
  if (context != nullptr && context->program != nullptr) {
    const std::string text = ProgramPath(*context->program);
    std::memcpy(path, text.data(), std::min(text.size(), sizeof path - 1));
  }
  failing->returnList = nullptr;
  DestroyPlcCommand(failing);
  // After the release: no holder is left, so the unload frees the program now.
  if (path[0] != '\0') (void)Language().UnloadPlcProgram(path);
}
