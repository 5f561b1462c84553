/*
 * Starts, kills and lists the programs of the sub-systems: automation tasks (1), the ISO kinds (2,
 * 4 and 5) and the PLC (3). Both start methods meet in StartProcess, which decodes the address and
 * hands over to StartAutomation, StartIso or StartPlc. An automation or PLC start appends a
 * command record to a list itself, while an ISO start passes a request to replaceable loaders. The
 * listing walks the command lists under ExecutiveLock; where the PLC's thread locks are needed
 * too, they are taken before it. Results are 0 for done and 1 for refused, mostly with a code in
 * *piError.
 */
#include "server/com/process_methods.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/com/safearray.h"
#include "platform/win32/event.h"
#include "platform/win32/lock.h"
#include "platform/win32/text.h"
#include "server/com/system_status_methods.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/executive/global_operations.h"
#include "server/executive/language_runtime.h"
#include "server/executive/plc_thread_locks.h"
#include "server/executive/process_step_thread.h"
#include "server/executive/task_registry.h"
#include "server/executive/worker_threads.h"
#include "server/iso/cnc/cnc_program_load.h"
#include "server/iso/drill/drill_program_load.h"
#include "server/iso/lathe/lathe_program_load.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"
#include "server/records/handle_pools.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int kRangeError = 1;
// Also the answer for a name that is too long, for an automation kill that finds no task and for a
// listing that finds nothing.
constexpr int kNotOpened = 3;
constexpr int kNotEnabled = 4;
constexpr int kLoaderFailed = 5;
constexpr int kAlreadyRunning = 11;
constexpr int kIsoRefusedOrPlcRunning = 12;
// A PLC start, kill or listing whose PLC locks stayed taken past their bound (a scan that
// runs long): the same code as a PLC program that already runs.
constexpr int kPlcBusy = 12;
constexpr size_t kFullNameChars = 255;
constexpr size_t kNameChars = 127;
constexpr size_t kListingTextChars = 127;
// Stands in for a key of 0 when the caller is synchronous; a key other than 0 is kept.
constexpr int32_t kNotifyForSynchronous = 2;
constexpr int kStepByStepBelow = -999;

IsoProgramLoaders g_defaultLoaders;
// Never null: SetIsoProgramLoaders turns nullptr into the default, so IsoLoaders can dereference
// it without a test.
std::atomic<IsoProgramLoaders*> g_loaders{&g_defaultLoaders};
PlcRunStateWords g_plcRunState;
// The running test and the append of a PLC start are one step: two clients never both
// find the PLC idle and both append.
std::mutex g_plcStart;

int Refuse(int* piError, int error) {
  if (piError != nullptr) *piError = error;
  return 1;
}

struct ProcessName {
  std::string full;  // path + name, upper-cased
  std::string name;  // the name alone, upper-cased
  bool fits = true;  // false: too long for the buffers, names nothing
};

// Path and name are joined without a separator, so the path must bring its own. Both limits count:
// a path of 200 characters with a name of 56 makes 256, over the 255 allowed, and fits becomes
// false. The strings are built all the same, so callers must look at fits before using them.
ProcessName MakeName(std::string_view path, std::string_view name) {
  ProcessName out;
  out.fits = name.size() <= kNameChars && path.size() + name.size() <= kFullNameChars;
  out.full = win32::ToUpperAscii(std::string(path) + std::string(name));
  out.name = win32::ToUpperAscii(name);
  return out;
}

// A text the settings file could not give back as written.
bool HasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Machine state after a start or a cycle start.
void MarkCycleStarted() {
  HoldActive = 0;
  MachineStateWords& words = MachineState();
  words.stateWordChanged1 = 1;
  words.cycleActive = 1;
  words.stateWordChanged2 = 1;
}

// Copies no more values than the context has locals: 5 values into 3 locals store the first 3, and
// 2 values leave the third local as it was. A negative localCount counts as 0.
void CopyLocals(ExecutionContext& context, std::span<const double> values) {
  if (context.locals == nullptr) return;
  const size_t count =
      std::min(values.size(), static_cast<size_t>(std::max<int16_t>(context.localCount, 0)));
  std::copy_n(values.begin(), count, context.locals);
}

// The automation start shared by both methods. sequence: no running test, no mode.
int StartAutomation(const ProcessName& process, int iMaskMode, std::span<const double> parameters,
                    bool sequence, int iKeyNotifyEndProcess, int* piError, int iCookie) {
  AlarmLatched = 0;
  if (!process.fits) return Refuse(piError, kNotOpened);
  int mode = sequence ? 0 : iMaskMode;
  // This mode just skips the running test; it becomes 0 so that the mode tests further down do not
  // take it for a step mode or a delay.
  if (mode == kStartEvenIfRunning) {
    mode = 0;
  } else if (!sequence) {
    // IsProgramRunning is given a writable buffer, hence the copy of the const name.
    std::string running = process.full;
    if (IsProgramRunning(running.data()) != 0) return Refuse(piError, kAlreadyRunning);
  }
  win32::Event* done = nullptr;
  {
    // The context is opened and its record filled within one hold of the lock, so no thread that
    // takes ExecutiveLock sees a half-filled record. The scope ends before the wait below; waiting
    // with the lock held would block the others that need it.
    win32::Guard guard(ExecutiveLock());
    ExecutionContext* context =
        Language().OpenGpProgram(process.full.c_str(), process.name.c_str());
    if (context == nullptr) return Refuse(piError, kNotOpened);
    // A sequence brings as many values as it names: the locals grow to hold them all.
    if (sequence &&
        parameters.size() > static_cast<size_t>(std::max<int16_t>(context->localCount, 0))) {
      (void)Language().GrowLocals(context, static_cast<int16_t>(parameters.size()));
    }
    // Must follow GrowLocals, since the copy is limited by the context's localCount at this point.
    CopyLocals(*context, parameters);
    CommandRecord* task =
        ProcessStepList != nullptr ? CommandPool.NewCommand(ProcessStepList) : nullptr;
    if (task == nullptr) {
      // No record refers to the context yet, so it has to be freed here or it would leak.
      Language().FreeExecutionContext(context);
      return Refuse(piError, kNotOpened);
    }
    task->ownerKind = kOwnerGpTask;
    task->completionKind = kCompletionProgramRun;
    task->completionValue = iKeyNotifyEndProcess;
    task->caller = iCookie;
    task->programContext = context;
    // Modes below -999 run step by step, so -1000 does and -999 does not. A positive mode is a
    // timed step with the mode as delay: 250 sets stepDelayMs to 250.0.
    if (mode < kStepByStepBelow) {
      task->stepMode = kStepByStep;
    } else if (mode == kHiddenTaskMode) {
      task->resident = 1;
    } else if (mode > 0) {
      task->stepMode = kStepTimed;
      task->stepDelayMs = static_cast<double>(mode);
    }
    const std::string& boot = BootProgramName();
    // The boot program gets a fixed handle instead of one from the pool, and counts as resident,
    // so the listing of sub-system 1 leaves it out. A sequence of the same name is treated as an
    // ordinary task.
    if (!sequence && !boot.empty() && process.name == boot) {
      task->handle = kBootTaskHandle;
      task->resident = 1;
    } else {
      task->handle = AllocHandle(HandleKind::Task);
    }
    // The event is attached before the lock is released, so the record already carries it when the
    // worker is woken.
    if (iCookie == kCallerSynchronous) {
      done = new win32::Event(false, false);
      task->callerEvent = done;
      if (task->completionValue == 0) task->completionValue = kNotifyForSynchronous;
    }
  }
  // Set once the record is complete and the lock is free, so the woken thread need not wait for
  // this one.
  WorkerEvent(WorkerId::ProcessStep).Set();
  MarkCycleStarted();
  // The event belongs to this call: it is deleted after the wait, and the record's callerEvent
  // must not be used after it has been signalled.
  if (done != nullptr) {
    done->Wait();
    delete done;
  }
  return 0;
}

struct StartValues {
  double doubles[3] = {};
  int integer = 0;
};

// Up to three values become the doubles, and missing ones stay 0. The integer is taken only when
// there are exactly four values; with five it stays 0.
StartValues StartValuesOf(std::span<const double> parameters) {
  StartValues values;
  for (size_t i = 0; i < 3 && i < parameters.size(); ++i) values.doubles[i] = parameters[i];
  if (parameters.size() == 4) {
    const double fourth = parameters[3];
    // Converting a double outside the int range is undefined in C++, so the limits are tested
    // before the cast: 3e9 gives INT32_MAX, NaN gives 0 and 12.9 is cut to 12.
    values.integer = std::isnan(fourth)        ? 0
                     : fourth >= 2147483647.0  ? INT32_MAX
                     : fourth <= -2147483648.0 ? INT32_MIN
                                               : static_cast<int>(fourth);
  }
  return values;
}

// Builds one request for the three ISO kinds, lets the matching loader open the program and then
// updates the machine state. A synchronous caller is held until the program's event is signalled.
int StartIso(const SubSystemAddress& address, const ProcessName& process, int iMaskMode,
             std::span<const double> parameters, bool sequence, int key, int iCookie,
             int* piError) {
  AlarmLatched = 0;
  const int kind = address.subSystem;
  const bool enableOverride = !sequence && (iMaskMode & kStartWithoutEnableBit) != 0;
  // A sequence needs the machine enabled whatever its mask says. For a process start, sub-system 5
  // is exempt, and the mask bit lifts the test for 2 and 4.
  const bool enableTested = sequence || kind != 5;
  if (enableTested && !enableOverride && MachineRunning == 0) return Refuse(piError, kNotEnabled);
  IsoStartRequest request;
  request.fullName = process.full;
  request.name = process.name;
  const StartValues values = StartValuesOf(parameters);
  std::copy_n(values.doubles, 3, request.startDoubles);
  request.startInteger = values.integer;
  request.mode = iMaskMode;
  request.head = address.headAddressed ? address.head : 0;
  request.key = key;
  request.cookie = iCookie;
  // A synchronous caller waits, outside ExecutiveLock, for the program's end.
  std::unique_ptr<win32::Event> done;
  if (iCookie == kCallerSynchronous) {
    done = std::make_unique<win32::Event>(false, false);
    request.callerEvent = done.get();
    if (request.key == 0) request.key = kNotifyForSynchronous;
  }
  // Starts as refused, so a name that is too long reaches the error branch without a loader being
  // called.
  int16_t loaded = 1;
  if (process.fits) {
    IsoProgramLoaders& loaders = IsoLoaders();
    loaded = kind == 2   ? loaders.LoadIsoProgramCnc(request)
             : kind == 4 ? loaders.LoadIsoProgramTornio(request)
                         : loaders.LoadIsoProgramForatrice(request);
  }
  if (loaded != 0) {
    // A loader answer of 2 becomes code 5 for a process but 12 for a sequence; an answer of 1
    // gives 12 for both.
    return Refuse(piError, sequence || loaded == 1 ? kIsoRefusedOrPlcRunning : kLoaderFailed);
  }
  // The wait sits in a destructor so that both returns below pass through it after the state words
  // are written. It is declared after done and so destroyed first, which keeps the event alive
  // during the wait. With no synchronous caller the pointer is null and nothing waits.
  struct WaitForEnd {
    win32::Event* event;
    ~WaitForEnd() {
      if (event != nullptr) event->Wait();
    }
  } waitForEnd{done.get()};
  // The program is loaded by now, so this is still a success; the head words, the hold and the
  // cycle flags just stay as they are.
  if (SubSystemStateWord(1, 0) == 1 || (HoldActive == 1 && MachineState().cycleActive == 0)) {
    return 0;
  }
  // Sub-system 2 uses the first row of head words; 4 and 5 share the second.
  if (kind == 2) {
    MachineState().headWords[0][0] = 0;
    MachineState().headWords[0][1] = 0;
  } else {
    MachineState().headWords[1][0] = 0;
    MachineState().headWords[1][1] = 0;
  }
  MarkCycleStarted();
  return 0;
}

bool HoldsCommands(const CommandList* list) { return list != nullptr && list->list.count > 0; }

// Works in stages: the running test, the test for an idle PLC, the load, then the append. The PLC
// thread locks are not held during the load; g_plcStart spans all the stages and keeps a second
// start out between them.
int StartPlc(const ProcessName& process, int* piError) {
  // An empty path and name start no program; they switch the PLC management setting on, and the
  // kill method switches it off in the same way.
  if (process.full.empty()) {
    Settings().IO_PLC_management = 1;
    return 0;
  }
  // The full name is written to the settings file at the end, so a line break or NUL in it is
  // refused before anything is loaded.
  if (!process.fits || HasLineBreakOrNul(process.full)) return Refuse(piError, kNotOpened);
  std::lock_guard<std::mutex> start(g_plcStart);
  std::string running = process.full;
  const int16_t runs = IsProgramRunningAllLocks(running.data());
  // Busy locks leave the question open, so this answer is told apart from "already running" before
  // the test against 0.
  if (runs == kPlcLocksBusy) return Refuse(piError, kPlcBusy);
  if (runs != 0) return Refuse(piError, kAlreadyRunning);
  {
    const PlcThreadLocks plc;
    if (!plc.Held()) return Refuse(piError, kPlcBusy);
    win32::Guard executive(ExecutiveLock());
    // Not just the same program: a command on one of these three lists is enough to refuse the
    // start.
    if (HoldsCommands(PlcSignalList) || HoldsCommands(PlcCycleList) ||
        HoldsCommands(PlcInterruptTaskList)) {
      return Refuse(piError, kIsoRefusedOrPlcRunning);
    }
  }
  ExecutionContext* context = nullptr;
  {
    win32::Guard executive(ExecutiveLock());
    context = Language().LoadPlcProgram(process.full.c_str());
    if (context == nullptr) return Refuse(piError, kNotOpened);
    g_plcRunState.runFlag = 1;
    g_plcRunState.scanCounters[0] = 0;
    g_plcRunState.scanCounters[1] = 0;
    Language().ReadPlcInputs();
  }
  {
    // Just the signal lock is needed for the append. It stays held until the setting is written,
    // while ExecutiveLock is released before the file access.
    const PlcThreadLocks signalLock(PlcLockSet::SignalOnly);
    {
      win32::Guard executive(ExecutiveLock());
      // Tested inside ExecutiveLock because the refusal frees the context, which is done under
      // that lock here.
      if (!signalLock.Held()) {
        Language().FreeExecutionContext(context);
        return Refuse(piError, kPlcBusy);
      }
      CommandRecord* command =
          PlcSignalList != nullptr ? CommandPool.NewCommand(PlcSignalList) : nullptr;
      if (command == nullptr) {
        Language().FreeExecutionContext(context);
        // The null context carries the failure out of both lock scopes: it skips the settings
        // write and leads to the refusal at the end.
        context = nullptr;
      } else {
        command->handle = AllocHandle(HandleKind::PlcProgram);
        command->caller = kCallerAllClients;
        command->completionValue = 0;
        command->programContext = context;
      }
    }
    // Before the first scan: a program the scan thread stops for a scan without end drops its
    // name again after this.
    if (context != nullptr) {
      (void)WriteSetting(Paths().FileSistemaTxt, "ParametriPLC", "StringaLancio", process.full);
    }
  }
  if (context == nullptr) return Refuse(piError, kNotOpened);
  return 0;
}

// The common path of both start methods; sequence tells them apart further down. *piError is
// cleared first, so a successful start leaves 0 there.
int StartProcess(int iNumberSubSystem, std::string_view path, std::string_view name, int iMaskMode,
                 std::span<const double> parameters, bool sequence, int key, int* piError,
                 int iCookie) {
  if (piError != nullptr) *piError = 0;
  const SubSystemAddress address = DecodeSubSystem(iNumberSubSystem, false);
  if (address.subSystem < 1 || address.subSystem > 5) return Refuse(piError, kRangeError);
  const ProcessName process = MakeName(path, name);
  // A machine stop still running (another client's reset) frees the motion handles a start
  // opens meanwhile when it ends: the start waits for that end first, bounded as the reset.
  if (address.subSystem != 3 && StopInProgress.load() != 0) (void)WaitForMachineStop();
  switch (address.subSystem) {
    case 1:
      return StartAutomation(process, iMaskMode, parameters, sequence, key, piError, iCookie);
    case 3:
      return StartPlc(process, piError);
    default:
      return StartIso(address, process, iMaskMode, parameters, sequence, key, iCookie, piError);
  }
}

// ---- listing ----

constexpr TaskList kListingOrder[] = {
    TaskList::MotionWait,     TaskList::ServiceWait,
    TaskList::EventWait,      TaskList::ProgramControlB,
    TaskList::ProcessStep,    TaskList::Transmit,
    TaskList::Sound,          TaskList::Gsm,
    TaskList::Telephony,      TaskList::X10,
    TaskList::TimedWait,      TaskList::ServiceRequestWait,
    TaskList::EtelWait,       TaskList::TwinCatWait,
    TaskList::CanOpenWait,    TaskList::PellorWait,
    TaskList::ControllerWait, TaskList::IoWait,
    TaskList::IoWait2,        TaskList::WinWait,
    TaskList::HeldCommand,
};

std::string Cut(std::string text) {
  if (text.size() > kListingTextChars) text.resize(kListingTextChars);
  return text;
}

// An empty string stands for a missing context or program. The name field is a fixed array, so its
// size bounds the search for the terminating zero.
std::string ProgramNameOf(const ExecutionContext* context) {
  if (context == nullptr || context->program == nullptr) return std::string();
  const char* name = context->program->name;
  return std::string(name, strnlen(name, sizeof context->program->name));
}

// A program MAIN with the task name AXIS gives "MAIN - [AXIS]". The cut comes last, so a long
// program name can cost the closing bracket. A record without a context gives an empty text, not a
// missing entry.
std::string TaskText(const CommandRecord* command) {
  const ExecutionContext* context = command->programContext;
  std::string text = ProgramNameOf(context);
  if (context != nullptr && context->taskName[0] != '\0') {
    text += " - [";
    text += std::string(context->taskName, strnlen(context->taskName, sizeof context->taskName));
    text += "]";
  }
  return Cut(std::move(text));
}

// Positions run from 1 to count. The count is read once, so the caller must hold the lists' lock
// and the visitor must not add or remove commands. A null list is treated as empty.
template <typename Visit>
void ForEachCommand(CommandList* list, Visit&& visit) {
  if (list == nullptr) return;
  const int32_t count = list->list.count;
  for (int32_t i = 1; i <= count; ++i) {
    CommandRecord* command = CommandPool.ListGetAt(list, i);
    if (command == nullptr) break;
    visit(command);
  }
}

// Filters by owner kind, since the lists walked can hold commands of other owners. Resident tasks
// appear only when hiddenToo is set. The order of the texts is that of kListingOrder, then the
// position in each list.
void ListTasks(bool hiddenToo, std::vector<std::string>* texts) {
  for (TaskList which : kListingOrder) {
    ForEachCommand(CommandListOf(which), [&](CommandRecord* command) {
      if (command->ownerKind != kOwnerGpTask) return;
      if (!hiddenToo && command->resident != 0) return;
      texts->push_back(TaskText(command));
    });
  }
}

// A channel's command can sit on the lists of its own kind or on a wait list shared with others,
// so both groups are walked with the same filter.
void ListChannels(const SubSystemAddress& address, std::vector<std::string>* texts) {
  const int kind = address.subSystem;
  const int16_t owner = kind == 2 ? kOwnerCncHead : kind == 4 ? kOwnerLatheHead : kOwnerDrillHead;
  std::vector<CommandList*> ownLists;
  if (kind == 2) {
    ownLists = {CncChannelList, HeldCommandList, CncChildWaitList, LookAheadList, ElementWaitList};
  } else if (kind == 4) {
    ownLists = {LatheChannelList, HeldCommandList, LatheChildWaitList, LatheMacroWaitList};
  } else {
    ownLists = {DrillChannelList, HeldCommandList, DrillChildWaitList, DrillMacroWaitList};
  }
  const auto take = [&](CommandRecord* command) {
    if (command->ownerKind != owner || command->programContext == nullptr) return;
    // Without a head in the address, the channels of all heads of this kind are listed.
    if (address.headAddressed && !SubSystemOps().MatchesHead(command, kind, address.head)) return;
    texts->push_back(Cut(ProgramNameOf(command->programContext)));
  };
  for (CommandList* list : ownLists) ForEachCommand(list, take);
  for (CommandList* list : {TimedWaitList, EventWaitList, WinWaitList, ServiceRequestWaitList}) {
    ForEachCommand(list, take);
  }
}

// The caller must hold the PLC thread locks and ExecutiveLock. Owner kinds are not tested here.
void ListPlc(std::vector<std::string>* texts) {
  for (CommandList* list : {PlcInterruptTaskList, PlcCycleList, PlcSignalList}) {
    ForEachCommand(list, [&](CommandRecord* command) { texts->push_back(TaskText(command)); });
  }
}

}  // namespace

// Gives the same upper-cased form that the starts and kills use, or an empty string when the name
// is too long.
std::string ProcessFullName(std::string_view path, std::string_view name) {
  ProcessName process = MakeName(path, name);
  return process.fits ? process.full : std::string();
}

// Accepts just an array of R8; a null pointer, a scalar or an array of another type gives an empty
// vector. The values are copied, so the result does not depend on the variant's lifetime.
std::vector<double> VariantDoubles(const com::VARIANT* variant) {
  if (variant == nullptr || !variant->IsArray() || variant->BaseType() != com::VarType::R8)
    return {};
  const com::SafeArray* array = variant->ArrayValue();
  if (array == nullptr) return {};
  const std::vector<double>* values = array->Doubles();
  return values != nullptr ? *values : std::vector<double>{};
}

namespace {

// What every kind's start takes of the request.
void FillStart(const IsoStartRequest& request, CncProgramStart& start) {
  start.path = request.fullName;
  start.name = request.name;
  start.startFlags = static_cast<uint32_t>(request.mode);
  // This is the fourth start parameter as converted by StartValuesOf, so it is 0 unless exactly
  // four were given.
  start.restartBlock = request.startInteger;
  start.processNumber = static_cast<int16_t>(request.head);
  start.key = request.key;
  start.cookie = request.cookie;
  start.callerEvent = request.callerEvent;
  start.initialParameters = request.inputs;
  start.parameterCount = request.inputCount;
  start.parent = request.parent;
  start.callerCode = request.callerCode;
  start.startDepth = request.startDepth;
}

}  // namespace

int16_t ServerIsoProgramLoaders::LoadIsoProgramCnc(const IsoStartRequest& request) {
  CncProgramStart start;
  FillStart(request, start);
  std::copy_n(request.startDoubles, 3, start.offsets);
  // The leading :: picks the free function; without it the name would find this member, which
  // takes another type.
  return ::LoadIsoProgramCnc(start);
}

int16_t ServerIsoProgramLoaders::LoadIsoProgramTornio(const IsoStartRequest& request) {
  CncProgramStart start;
  FillStart(request, start);
  std::copy_n(request.startDoubles, 3, start.offsets);
  return ::LoadIsoProgramTornio(start);
}

// Library mode, no offsets and no parameters.
int16_t ServerIsoProgramLoaders::LoadIsoProgramForatrice(const IsoStartRequest& request) {
  DrillProgramStart start;
  FillStart(request, start);
  start.library = 1;
  return ::LoadIsoProgramForatrice(start);
}

// Only the pointer is kept: the caller still owns the loaders and must keep them alive while
// starts can use them.
void SetIsoProgramLoaders(IsoProgramLoaders* loaders) {
  g_loaders.store(loaders != nullptr ? loaders : &g_defaultLoaders);
}
IsoProgramLoaders& IsoLoaders() { return *g_loaders.load(); }

PlcRunStateWords& PlcRunState() { return g_plcRunState; }

// Hands out the string itself, so callers can set it. StartAutomation compares it with an
// upper-cased name without its path, so a value in lower case never matches; an empty one means
// there is no boot program.
std::string& BootProgramName() {
  static std::string name;
  return name;
}

int ExecSubSystemProcessMethod(int iNumberSubSystem, std::string_view sPathProcess,
                               std::string_view sNameProcess, int iMaskMode,
                               std::span<const double> parameters, int iKeyNotifyEndProcess,
                               int* piError, int iCookie) {
  return StartProcess(iNumberSubSystem, sPathProcess, sNameProcess, iMaskMode, parameters, false,
                      iKeyNotifyEndProcess, piError, iCookie);
}

int ExecSubSystemSequenceMethod(int iNumberSubSystem, std::string_view sPathProcess,
                                std::string_view sNameProcess, int iMaskMode, int iNumberParameter,
                                const double* pParameter, int iKeyNotifyEndProcess, int* piError,
                                int iCookie) {
  // The count is clamped before the span is built: -3 gives 0, and more than
  // kSequenceParameterSlots is cut to that number. A null pointer gives an empty span whatever
  // count came with it.
  const int count =
      pParameter == nullptr ? 0 : std::clamp(iNumberParameter, 0, kSequenceParameterSlots);
  const std::span<const double> parameters(pParameter, static_cast<size_t>(count));
  return StartProcess(iNumberSubSystem, sPathProcess, sNameProcess, iMaskMode, parameters, true,
                      iKeyNotifyEndProcess, piError, iCookie);
}

// Kills by full program name. A miss is reported differently: an automation task sets code 3,
// while an ISO or PLC program answers 1 with *piError left at 0.
int KillSubSystemProcessMethod(int iNumberSubSystem, std::string_view sPathProcess,
                               std::string_view sNameProcess, int* piError) {
  if (piError != nullptr) *piError = 0;
  const SubSystemAddress address = DecodeSubSystem(iNumberSubSystem, false);
  if (address.subSystem < 1 || address.subSystem > 5) return Refuse(piError, kRangeError);
  const ProcessName process = MakeName(sPathProcess, sNameProcess);
  if (address.subSystem == 3 && process.full.empty()) {
    Settings().IO_PLC_management = 0;
    return 0;
  }
  // A name that is too long is passed on as an empty string, not in a shortened form that could
  // match another program.
  std::string name = process.fits ? process.full : std::string();
  switch (address.subSystem) {
    case 1:
      return KillTaskByProgram(name.data()) != 0 ? 0 : Refuse(piError, kNotOpened);
    case 2:
      return KillCncChannelByProgram(name.data()) != 0 ? 0 : 1;
    case 4:
      return KillLatheChannelByProgram(name.data()) != 0 ? 0 : 1;
    case 5:
      return KillDrillChannelByProgram(name.data()) != 0 ? 0 : 1;
    default: {
      const int16_t killed = KillQueuedTaskByProgram(name.data());
      // Both failures return before the launch setting is cleared, so the setting loses its
      // program name only after a kill that worked.
      if (killed == kPlcLocksBusy) return Refuse(piError, kPlcBusy);
      if (killed == 0) return 1;
      (void)WriteSetting(Paths().FileSistemaTxt, "ParametriPLC", "StringaLancio", "");
      return 0;
    }
  }
}

// Sub-system 11 is the task listing with the resident tasks included. Numbers up to 15 that have
// no case answer 0 with a count of 0 and the listing Untouched, whereas an empty result of a
// served one is refused with code 3.
int GetSubSystemRunningProcessesMethod(int iNumberSubSystem, int* piNumberProcess,
                                       std::vector<std::string>* texts, ProcessListing* listing,
                                       int* piError) {
  if (piError != nullptr) *piError = 0;
  if (piNumberProcess != nullptr) *piNumberProcess = 0;
  if (listing != nullptr) *listing = ProcessListing::Untouched;
  const SubSystemAddress address = DecodeSubSystem(iNumberSubSystem, false);
  if (address.subSystem < 1 || address.subSystem > 15) return Refuse(piError, kRangeError);
  std::vector<std::string> found;
  switch (address.subSystem) {
    case 1:
    case 11: {
      win32::Guard guard(ExecutiveLock());
      ListTasks(address.subSystem == 11, &found);
      break;
    }
    case 2:
    case 4:
    case 5: {
      win32::Guard guard(ExecutiveLock());
      ListChannels(address, &found);
      break;
    }
    case 3: {
      const PlcThreadLocks plc;
      // Returns with the listing still Untouched, so a busy PLC is not reported as one without
      // programs.
      if (!plc.Held()) return Refuse(piError, kPlcBusy);
      win32::Guard guard(ExecutiveLock());
      ListPlc(&found);
      break;
    }
    default:
      return 0;
  }
  if (found.empty()) {
    if (listing != nullptr) *listing = ProcessListing::NoneFound;
    return Refuse(piError, kNotOpened);
  }
  if (piNumberProcess != nullptr) *piNumberProcess = static_cast<int>(found.size());
  if (listing != nullptr) *listing = ProcessListing::Texts;
  if (texts != nullptr) *texts = std::move(found);
  return 0;
}

// Wraps the listing for a variant caller. The listing state decides what is written: an Int16 0
// when nothing was found, an array of texts when there are some, and nothing when the call was
// refused earlier or the sub-system is not listed.
int GetSubSystemRunningProcessesVariant(int iNumberSubSystem, int* piNumberProcess,
                                        com::VARIANT* pVarPathAndNameProcess, int* piError) {
  std::vector<std::string> texts;
  ProcessListing listing = ProcessListing::Untouched;
  const int result = GetSubSystemRunningProcessesMethod(iNumberSubSystem, piNumberProcess, &texts,
                                                        &listing, piError);
  if (pVarPathAndNameProcess == nullptr) return result;
  if (listing == ProcessListing::NoneFound) {
    *pVarPathAndNameProcess = com::Variant::Int16(0);
  } else if (listing == ProcessListing::Texts) {
    std::vector<com::Bstr> values;
    values.reserve(texts.size());
    for (const std::string& text : texts) values.push_back(com::Bstr::FromCp1252(text));
    *pVarPathAndNameProcess = com::Variant::Array(com::SafeArray::FromTexts(std::move(values)));
  }
  return result;
}
