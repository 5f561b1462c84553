/*
 * Lets one task kill, hold, resume, stop or restart another task or an ISO process, or send it
 * motion values. ExecTaskManagementInstruction reads the arguments, finds the target and hands it
 * to OperateOnTask or OperateOnIsoProcess, which move records between the executive's lists and
 * send motion requests to the drive modules or the driver. The state between calls lies in the
 * record: resumeMode says how it is held or ending, savedList where it was parked from, returnList
 * where it goes after a wait. A hold must fill savedList before a resume or restart can put the
 * record back.
 */
#include "server/language/task_management.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/win32/clock.h"
#include "server/config/expression_evaluator.h"
#include "server/config/head_areas.h"
#include "server/config/server_paths.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/global_operations.h"
#include "server/executive/io_wait_threads.h"
#include "server/executive/language_runtime.h"
#include "server/executive/manual_axis_commands.h"
#include "server/executive/motion_signal_rows.h"
#include "server/executive/service_signal_thread.h"
#include "server/executive/task_registry.h"
#include "server/executive/worker_threads.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/tool_life.h"
#include "server/language/head_lookup.h"
#include "server/language/instruction_arguments.h"
#include "server/language/program_store.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int16_t kDone = ResultCode(InstructionResult::Done);
constexpr int16_t kBadArgument = ResultCode(InstructionResult::BadArgument);
constexpr int16_t kNoContext = ResultCode(InstructionResult::NoContext);
constexpr int16_t kEndOfTask = ResultCode(InstructionResult::EndOfProcess);
constexpr double kFullRate = 100.0;
// Goes with the holds sent to the driver and with the abort of a head; a hold handed to a drive
// module carries kFullRate.
constexpr double kHoldRate = 10.0;
constexpr int kMostStartedTasks = 256;  // started tasks one kill or hold visits

// Called when a started task ends on a modem or telephony list. TaskServiceNeighbours gives access
// to replace them, and RestoreDefaultTaskServiceResets puts back a default-built set.
TaskServiceResets g_resets;

// ---- requests ----

int16_t OptionBits(int option) {
  // Option 1 or 2 becomes a flag in the request's mode, and other options add nothing. The hold
  // and resume of a task write the same flags as 16 * option: 16 * 1 is 0x10 and 16 * 2 is 0x20.
  if (option == 1) return 0x10;
  if (option == 2) return 0x20;
  return 0;
}

// The request starts zeroed, so its values stay 0 unless the caller fills them. Without an issuer
// the id is 0.
TaskMotionRequest MakeRequest(const CommandRecord* issuer, int16_t mode, int16_t targetHandle,
                              double rate) {
  TaskMotionRequest request{};
  request.header.code = kTaskMotionCode;
  request.header.id = issuer != nullptr ? issuer->handle : 0;
  request.header.length = sizeof request;
  request.mode = mode;
  request.targetHandle = targetHandle;
  request.rate = rate;
  return request;
}

// The request to the driver: when it stays pending the issuer waits for it (code 17), unless
// it waits already.
void SendForIssuer(CommandRecord* issuer, const TaskMotionRequest& request) {
  // The request is copied into a pooled record because it must outlive this call when the issuer
  // waits for it; the caller's own is a local or a temporary.
  ArgumentRecord* record = ArgumentPool.NewArgument(ArgumentList);
  if (record == nullptr) return;
  std::memcpy(record->data, &request, sizeof request);
  record->length = sizeof request;
  auto* header = reinterpret_cast<VosDrvCommandRecord*>(record->data);
  SendDriverCommand(header);
  // An issuer on the motion wait list already waits for a request, and one on the held list must
  // stay there until it is resumed.
  const bool canWait =
      issuer != nullptr && issuer->owner != MotionWaitList && issuer->owner != HeldCommandList;
  if (header->pending == 0 || !canWait) {
    ArgumentPool.RecycleArgument(ArgumentList, record);
    return;
  }
  // The issuer owns one argument record at a time; the old one goes back to the pool before its
  // pointer is overwritten, or it would be lost.
  if (issuer->requestArgument != nullptr) {
    ArgumentPool.RecycleArgument(ArgumentList, issuer->requestArgument);
  }
  issuer->requestArgument = record;
  issuer->commandCode = static_cast<int32_t>(MotionCode::Tkm);
  // The list is noted before the move, while owner still names it; the issuer returns there after
  // its wait.
  issuer->returnList = issuer->owner;
  CommandPool.MoveCommand(issuer->owner, MotionWaitList, issuer);
}

bool Loaded(DriveModule module) { return CurrentDriveModules().HasHandlerDrive(module); }

// The request comes by value because the module gets a writable pointer to its header. A caller
// that sends one request to several modules therefore hands each of them the same contents.
int ToModule(DriveModule module, CommandRecord* target, TaskMotionRequest request) {
  return CurrentDriveModules().HandlerDrive(module, target, &request.header, kTaskMotionType);
}

// The first loaded module, in the modules' order; false when none is.
bool FirstLoaded(DriveModule& module) {
  for (DriveModule m : kEveryModule) {
    if (Loaded(m)) {
      module = m;
      return true;
    }
  }
  return false;
}

// The loaded module whose wait list holds the record.
bool ModuleHolding(const CommandRecord* target, DriveModule& module) {
  for (DriveModule m : kEveryModule) {
    if (Loaded(m) && target->owner == ModuleWaitListOf(m)) {
      module = m;
      return true;
    }
  }
  return false;
}

// The resume mode that marks a record as held by this module. ResumeTaskCommand and ResumeHeldTask
// compare it with the record's own mode to choose between a resume through the module and a plain
// return to the saved list.
int16_t ModuleHoldCode(DriveModule module) {
  switch (module) {
    case DriveModule::Etel:
      return kResumeEtel;
    case DriveModule::TwinCat:
      return kResumeTwinCat;
    case DriveModule::CanOpen:
      return kResumeCanOpen;
    case DriveModule::Pellor:
      return kResumePellor;
    case DriveModule::Controller:
      return kResumeController;
  }
  return 0;
}

// A resumed record may be back on a list served by either of these two workers, so both are
// signalled.
void WakeTasks() {
  WorkerThreadEvents().processStep.Set();
  WorkerEvent(WorkerId::IoWait).Set();
}

// ---- "WIN " waits ----

uint32_t Now() { return win32::CurrentClock().TickCount(); }

// Gives only a wait that has a time-out: a start tick of 0 means there is none, and then there is
// no deadline to keep or renew.
IoWaitRecord* WinWaitOf(CommandRecord* target) {
  if (target->requestArgument == nullptr) return nullptr;
  auto* wait = reinterpret_cast<IoWaitRecord*>(target->requestArgument->data);
  return wait->code == WaitCode("WIN ") && wait->startTick != 0 ? wait : nullptr;
}

// The time left of a held "WIN " wait is kept in its argument record's own end field (the
// I/O wait reads only the wait record in its data).
void KeepWinTimeLeft(CommandRecord* target) {
  // This has to run before Park, which changes the owner tested here. With an end tick of 5000 and
  // a clock at 3200, the 1800 ms left are kept.
  if (target->owner != IoWaitList) return;
  if (IoWaitRecord* wait = WinWaitOf(target))
    target->requestArgument->endTick = wait->endTick - Now();
}

// The counterpart of KeepWinTimeLeft. The 1800 ms kept there, resumed at tick 9000, give a new end
// tick of 10800, so the time spent held does not use up the wait. The event makes the I/O wait
// thread look at the new deadline.
void RenewWinDeadline(CommandRecord* target, CommandList* returningTo) {
  if (returningTo != IoWaitList) return;
  IoWaitRecord* wait = WinWaitOf(target);
  if (wait == nullptr) return;
  const uint32_t now = Now();
  wait->startTick = now != 0 ? now : 1;  // 0 would read as no time-out
  wait->endTick = now + target->requestArgument->endTick;
  WorkerEvent(WorkerId::IoWait).Set();
}

// The record must not be on the held list already: savedList would then name the held list itself,
// and a resume would put the record back where it was.
void Park(CommandRecord* target) {
  target->savedList = target->owner;
  CommandPool.MoveCommand(target->owner, HeldCommandList, target);
}

// HoldTaskCommand's first step: a module's hold, a mark on a pending driver request, or the
// record parked.
void HoldWhereItWaits(CommandRecord* target) {
  DriveModule module{};
  if (ModuleHolding(target, module)) {
    // A record without a motion handle has nothing the module could hold; it stays on the module's
    // list with the mark its caller set.
    if (target->handle != 0 &&
        ToModule(module, target,
                 MakeRequest(nullptr, static_cast<int16_t>(TaskMotionMode::Hold), target->handle,
                             kFullRate)) != 0) {
      // A non-zero answer is a refusal. With this mode the task can still be killed or resumed,
      // but OperateOnTask accepts no further hold, stop or restart for it.
      target->resumeMode = kResumeModuleRefused;
    }
    return;
  }
  if (target->owner == MotionWaitList) return;  // its completion parks it
  // The time left must be read while the record is still on its wait list.
  KeepWinTimeLeft(target);
  Park(target);
}

// ---- started tasks ----

struct StartedTasks {
  CommandRecord* tasks[kMostStartedTasks];
  int count = 0;
};

// Every task record of the executive's lists whose starter is context.
void CollectStarted(const ExecutionContext* context, StartedTasks& out) {
  out.count = 0;
  // Without this test a null context would match each task that nobody started, since their
  // starter is null too.
  if (context == nullptr) return;
  for (TaskList which : kFindTaskOrder) {
    CommandList* list = CommandListOf(which);
    if (list == nullptr) continue;
    // The count is tested before each record, so the array cannot overflow; the walk ends at 256
    // tasks even if more follow.
    for (int32_t p = 1; out.count < kMostStartedTasks; ++p) {
      CommandRecord* c = CommandPool.ListGetAt(list, p);
      if (c == nullptr) break;
      if (c->programContext != nullptr && c->programContext->starter == context) {
        out.tasks[out.count++] = c;
      }
    }
  }
}

void EndStartedTask(CommandRecord* task, CommandRecord* issuer) {
  if (task->owner == HeldCommandList) {
    StopModuleTaskMotion(task, issuer);
    return;
  }
  if (task->owner == TransmitList) Language().ReleaseTaskChannel(task);
  // The list is read before EndTaskCommand takes the record off it, because it tells which
  // service's state the task leaves behind. The null tests matter: CommandListOf may give null for
  // an absent list, which would equal a null owner.
  const CommandList* owner = task->owner;
  if (owner != nullptr && owner == CommandListOf(TaskList::Gsm)) g_resets.ResetGsmModemState();
  if (owner != nullptr && owner == CommandListOf(TaskList::Telephony)) {
    g_resets.ResetTelephonyState();
  }
  if (owner != nullptr && owner == CommandListOf(TaskList::X10)) g_resets.ResetX10ModemState();
  EndTaskCommand(task, issuer);
}

// ---- the restart ----

// The chain unwound to the top activation, which starts again at its start.
void UnwindToTop(CommandRecord* target) {
  // For a chain C called by B called by top A, C and B are freed in that order and A stays, with
  // its program counter back at its start position.
  ExecutionContext* context = target->programContext;
  if (context == nullptr) return;
  ExecutionContext* top = context;
  while (top->caller != nullptr) top = top->caller;
  target->programContext = top;  // the frees below walk every task's chain
  while (context != top) {
    // The caller is fetched first because the context cannot be read once it is freed.
    ExecutionContext* caller = context->caller;
    context->caller = nullptr;
    context->next = nullptr;
    FreeExecutionContext(context);
    context = caller;
  }
  // The top activation is reset as if newly entered. With its starter cleared, the task no longer
  // counts among the tasks another one started, so CollectStarted does not find it again.
  top->nestingLevel = 0;
  top->caller = nullptr;
  top->next = nullptr;
  top->starter = nullptr;
  top->callerReturnData = nullptr;
  top->programCounter = top->startPosition;
  top->step = 0;
  target->programContext = top;
}

bool OneOf(int16_t state, std::initializer_list<int16_t> states) {
  for (int16_t s : states) {
    if (s == state) return true;
  }
  return false;
}

// ---- the GP task operations ----

void OperateOnTask(CommandRecord* target, CommandRecord& issuer, int op, int option,
                   const double (&values)[3]) {
  // The mode is read once, before an operation changes it. Each case first checks that the task is
  // in a state it accepts and otherwise returns without a sign; the instruction's result does not
  // tell.
  const int16_t hold = target->resumeMode;
  // Started tasks follow their starter only while the Etel module is loaded; otherwise the count
  // stays 0 and the loops below do nothing.
  const bool etel = Loaded(DriveModule::Etel);
  ExecutionContext* context = target->programContext;
  StartedTasks started;
  switch (op) {
    case 0:
      if (!OneOf(hold, {kResumeNormal, kResumeHeld, kResumeEtel, kResumeModuleRefused})) return;
      if (etel) CollectStarted(context, started);  // before the kill frees the context
      KillTaskCommand(target, &issuer, option);
      for (int i = 0; i < started.count; ++i) EndStartedTask(started.tasks[i], &issuer);
      return;
    case 1:
      if (!OneOf(hold, {kResumeNormal, kResumeHeld})) return;
      HoldTaskCommand(target, &issuer, option);
      // Unlike the kill, a hold leaves the context in place, so the tasks can be collected after
      // it.
      if (etel) CollectStarted(context, started);
      for (int i = 0; i < started.count; ++i) HoldStartedTask(started.tasks[i], &issuer);
      return;
    case 2:
      if (!OneOf(hold, {kResumeNormal, kResumeHeld, kResumeEtel, kResumeModuleRefused})) return;
      ResumeTaskCommand(target, &issuer, option);
      if (etel) CollectStarted(context, started);
      for (int i = 0; i < started.count; ++i) {
        CommandRecord* task = started.tasks[i];
        // A started task that was parked has to be moved back. One that still waits on a motion,
        // service or module list was only marked, so clearing the mark is enough.
        if (task->owner == HeldCommandList) {
          ResumeHeldTask(task, &issuer);
        } else if (task->owner == MotionWaitList || task->owner == ServiceWaitList ||
                   IsModuleWaitList(task->owner)) {
          ClearTaskHold(task);
        }
      }
      return;
    case 3:
      if (!OneOf(hold, {kResumeNormal, kResumeHeld})) return;
      target->resumeMode = kResumeHeld;
      // A task that is already held may be stopped too; it is not parked again, which keeps the
      // list it came from.
      if (target->owner != HeldCommandList) Park(target);
      if (target->handle != 0) {
        SendForIssuer(
            &issuer,
            MakeRequest(&issuer,
                        static_cast<int16_t>(static_cast<int16_t>(TaskMotionMode::StopAndHold) |
                                             OptionBits(option)),
                        target->handle, kFullRate));
      }
      return;
    case 4: {
      // Only a parked task can restart: its contexts are about to be freed, and no worker may be
      // in the middle of them.
      if (!OneOf(hold, {kResumeNormal, kResumeHeld}) || target->owner != HeldCommandList) return;
      UnwindToTop(target);
      target->resumeMode = kResumeNormal;
      // The unwinding is done before the record goes back, so the list's worker finds it at its
      // start. A task without a saved list goes to the process step list.
      CommandList* back = target->savedList != nullptr ? target->savedList : ProcessStepList;
      target->savedList = nullptr;
      CommandPool.MoveCommand(HeldCommandList, back, target);
      if (target->handle != 0) {
        SendForIssuer(
            &issuer,
            MakeRequest(&issuer,
                        static_cast<int16_t>(static_cast<int16_t>(TaskMotionMode::Restart) |
                                             OptionBits(option)),
                        target->handle, kFullRate));
      }
      WorkerThreadEvents().processStep.Set();
      return;
    }
    default: {  // 5, 6, 7
      if (!OneOf(hold, {kResumeNormal, kResumeHeld}) || ServoOnPending.load() != 0 ||
          target->handle == 0) {
        return;
      }
      // Operation 5 passes three values; 6 and 7 pass one and fill the other two. A value of 80 is
      // sent as 80, 100, 100 by operation 6 and as 80, 0, 0 by operation 7.
      TaskMotionRequest request =
          MakeRequest(&issuer, static_cast<int16_t>(op), target->handle, kFullRate);
      request.values[0] = values[0];
      request.values[1] = op == 5 ? values[1] : (op == 6 ? 100.0 : 0.0);
      request.values[2] = op == 5 ? values[2] : (op == 6 ? 100.0 : 0.0);
      // The same request goes to each loaded module and then to the driver as well.
      for (DriveModule m : kEveryModule) {
        if (Loaded(m)) (void)ToModule(m, target, request);
      }
      SendDriverCommand(&request.header);  // nobody waits for it
      return;
    }
  }
}

// ---- the target ----

enum class TargetKind { None, Task, IsoProcess };
// The result of the search: the record is null exactly when the kind is None, and the kind decides
// which set of operations applies.
struct Target {
  TargetKind kind = TargetKind::None;
  CommandRecord* record = nullptr;
};

// The CNC channel lists, the channel thread's first and the held list last.
constexpr TaskList kCncSearchOrder[] = {
    TaskList::CncChannel,  TaskList::CncChildWait, TaskList::LookAhead,
    TaskList::ElementWait, TaskList::ServiceWait,  TaskList::TimedWait,
    TaskList::EventWait,   TaskList::WinWait,      TaskList::ServiceRequestWait,
    TaskList::HeldCommand,
};

bool HasHeads(const CommandRecord* c) {
  return c->cncChannel != nullptr && c->cncChannel->headList != nullptr;
}

// Returns the first match in the order of kCncSearchOrder, or null. The match is called only for a
// CNC record that has a channel and a head list, so it may use both without testing them.
template <class Match>
CommandRecord* FindChannel(Match match) {
  for (TaskList which : kCncSearchOrder) {
    CommandList* list = CommandListOf(which);
    if (list == nullptr) continue;
    for (int32_t p = 1;; ++p) {
      CommandRecord* c = CommandPool.ListGetAt(list, p);
      if (c == nullptr) break;
      if (c->ownerKind == kOwnerCncHead && HasHeads(c) && match(c)) return c;
    }
  }
  return nullptr;
}

// The cast to unsigned char is needed because toupper is undefined for a negative char, such as an
// accented letter.
std::string Upper(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

CommandRecord* FindTask(const std::string& path, const std::string& taskName) {
  // A path of at most 259 characters goes into 261 zeroed bytes, so the terminator is in place. A
  // longer path finds no task.
  if (path.size() >= 260) return nullptr;
  char name[261] = {};
  std::memcpy(name, path.data(), path.size());
  return FindTaskByProgram(name, taskName.c_str());
}

Target FindTarget(CommandRecord& issuer, const InstructionArgument& nameArgument, bool headGiven,
                  const InstructionArgument* programArgument) {
  // A head number looks only for the channel that has this head. A name looks first for a GP task,
  // in the program given or else in the issuer's own, and then for a channel that runs the CNC
  // program of that name.
  if (headGiven) {
    const int32_t head = DoubleToInt32(nameArgument.value);
    CommandRecord* channel =
        FindChannel([head](const CommandRecord* c) { return FindProcessNodeByKey(c, head) != 0; });
    return channel != nullptr ? Target{TargetKind::IsoProcess, channel} : Target{};
  }
  // A variable's value becomes the task name: 12 gives the name "12".
  const std::string taskName = IsVariable(nameArgument)
                                   ? std::to_string(DoubleToInt32(nameArgument.value))
                                   : std::string(nameArgument.compactText);
  CommandRecord* task = nullptr;
  if (programArgument != nullptr) {
    const std::string path = Paths().PathPartProgramGP + programArgument->compactText;
    task = FindTask(path, taskName);
    // The name is tried as written first, then with the extension, so LOAD finds a program LOAD
    // before LOAD.PP.
    if (task == nullptr) task = FindTask(path + ".PP", taskName);
  } else if (issuer.programContext != nullptr && issuer.programContext->program != nullptr) {
    task = FindTask(issuer.programContext->program->name, taskName);
  }
  if (task != nullptr) return {TargetKind::Task, task};
  const std::string cnc = Upper(Paths().PathPartProgramCNC + taskName);
  // An empty name would leave the bare folder as the path to search for.
  if (taskName.empty() || cnc.size() >= 260) return {};
  CommandRecord* channel = FindChannel([&cnc](const CommandRecord* c) {
    char name[261] = {};
    std::memcpy(name, cnc.data(), cnc.size());
    return TaskRunsProgram(c, name) != 0;
  });
  return channel != nullptr ? Target{TargetKind::IsoProcess, channel} : Target{};
}

// Joins the two ways a value can fail, an argument that does not evaluate and a result that is not
// finite; the instruction answers both with kBadArgument.
bool ValueOf(InstructionArgument& a, const CommandRecord& command, double& value) {
  return ArgumentValue(a, &command, value) && std::isfinite(value);
}

void OperateOnIsoProcess(CommandRecord* channel, CommandRecord& issuer, int op, int option,
                         const double (&values)[3]);

}  // namespace

TaskServiceResets& TaskServiceNeighbours() { return g_resets; }
void RestoreDefaultTaskServiceResets() { g_resets = TaskServiceResets{}; }

// ---- the record operations ----

void KillTaskCommand(CommandRecord* target, CommandRecord* issuer, int option) {
  // Ends the task at once, or marks it when a module or the driver still works for it. The mark
  // kResumeEndsChannel leaves the ending to the completion of that work, because a record ended
  // earlier would be gone when the completion arrives.
  if (target == nullptr) return;
  DriveModule module{};
  const TaskMotionRequest stop =
      MakeRequest(issuer, static_cast<int16_t>(TaskMotionMode::Stop), target->handle, kFullRate);
  // With a module loaded, only the first one's wait list is tested and the option plays no part.
  // The driver's stop request, which carries the option's flag, is used when no module is loaded.
  if (FirstLoaded(module)) {
    if (target->owner == ModuleWaitListOf(module)) {
      target->resumeMode = kResumeEndsChannel;  // the module's done callback ends it
      if (target->handle != 0) (void)ToModule(module, target, stop);
      return;
    }
  } else {
    TaskMotionRequest driverStop = stop;
    driverStop.mode = static_cast<int16_t>(driverStop.mode | OptionBits(option));
    if (target->owner == MotionWaitList) {
      target->resumeMode = kResumeEndsChannel;  // its completion ends it
      if (target->handle != 0) SendForIssuer(issuer, driverStop);
      return;
    }
    if (target->handle != 0) SendForIssuer(issuer, driverStop);
  }
  // The hold state and both list links are cleared first, so nothing leads the record back to a
  // list. CompleteCommand comes last, and the record is not used after it.
  target->resumeMode = kResumeNormal;
  target->savedList = nullptr;
  target->returnList = nullptr;
  CancelCommandMotion(target);
  CompleteCommand(target);
}

void StopModuleTaskMotion(CommandRecord* target, CommandRecord* issuer) {
  // Acts on a record that waits on the list of a loaded module and changes no other. The record is
  // marked even without a handle; the stop is sent only with one.
  if (target == nullptr) return;
  for (DriveModule m : kEveryModule) {
    if (!Loaded(m) || target->owner != ModuleWaitListOf(m)) continue;
    target->resumeMode = kResumeEndsChannel;
    if (target->handle != 0) {
      (void)ToModule(m, target,
                     MakeRequest(issuer, static_cast<int16_t>(TaskMotionMode::Stop), target->handle,
                                 kFullRate));
    }
  }
}

void EndTaskCommand(CommandRecord* target, CommandRecord* /*issuer*/) {
  // Ends the record where it stands, without a stop request and without waiting for a module. The
  // caller must not use the record afterwards.
  if (target == nullptr) return;
  target->resumeMode = kResumeNormal;
  target->savedList = nullptr;
  target->returnList = nullptr;  // ended, not handed back to its list
  CancelCommandMotion(target);
  CompleteCommand(target);
}

void HoldTaskCommand(CommandRecord* target, CommandRecord* issuer, int option) {
  // Only a task in the normal state is held. A second hold would otherwise overwrite what the
  // first one stored.
  if (target == nullptr || target->resumeMode != kResumeNormal) return;
  if (HoldDeferred(*target)) {
    // While the hold is deferred only the wish is noted; the mode stays normal and the record
    // stays on its list.
    target->holdRequest = 1;
    return;
  }
  // The mode is set before HoldWhereItWaits, which may replace it when the module refuses.
  target->resumeMode = kResumeHeld;
  if (Loaded(DriveModule::Etel)) {
    HoldWhereItWaits(target);
    return;
  }
  if (target->owner != HeldCommandList) {
    KeepWinTimeLeft(target);
    Park(target);
  }
  if (target->handle != 0) {
    // The option is added as a flag: option 2 adds 32, the same bit that OptionBits(2) gives. The
    // request may put the issuer on the motion wait list until the driver has finished.
    SendForIssuer(
        issuer,
        MakeRequest(issuer,
                    static_cast<int16_t>(static_cast<int16_t>(TaskMotionMode::Hold) + 16 * option),
                    target->handle, kHoldRate));
  }
}

void HoldStartedTask(CommandRecord* target, CommandRecord* /*issuer*/) {
  // The hold for a task reached through its starter. It takes the same steps as the Etel branch of
  // HoldTaskCommand but has no option to pass on.
  if (target == nullptr || target->resumeMode != kResumeNormal) return;
  target->resumeMode = kResumeHeld;
  HoldWhereItWaits(target);
}

void ResumeTaskCommand(CommandRecord* target, CommandRecord* issuer, int option) {
  if (target == nullptr) return;
  // Option 4 sends the request alone: the record keeps its list and its hold state, and no worker
  // is woken.
  if (option == 4) {
    if (target->handle != 0) {
      SendForIssuer(issuer, MakeRequest(issuer, kResumeWithoutMove, target->handle, kFullRate));
    }
    return;
  }
  if (target->owner == HeldCommandList) {
    // The mode and the saved list are copied before they are cleared, because the choice below
    // still needs them. They are cleared before the move, so the record arrives on its list
    // without the hold mark.
    const int16_t code = target->resumeMode;
    CommandList* saved = target->savedList;
    target->resumeMode = kResumeNormal;
    target->savedList = nullptr;
    if (saved != nullptr) {
      DriveModule module{};
      if (FirstLoaded(module)) {
        if (code == ModuleHoldCode(module)) {
          // The module resumes the motion first, so the record waits on the module's list, and the
          // list it was parked from becomes the one it returns to afterwards.
          target->returnList = saved;
          CommandPool.MoveCommand(HeldCommandList, ModuleWaitListOf(module), target);
          (void)ToModule(module, target,
                         MakeRequest(issuer, static_cast<int16_t>(TaskMotionMode::Resume),
                                     target->handle, kFullRate));
        } else {
          RenewWinDeadline(target, saved);
          CommandPool.MoveCommand(HeldCommandList, saved, target);
        }
      } else {
        // Without a module the record goes straight back and the driver gets the resume, with the
        // option as a flag in the mode.
        RenewWinDeadline(target, saved);
        CommandPool.MoveCommand(HeldCommandList, saved, target);
        if (saved == MotionWaitList) WalkMotionWaitList(MotionWalk::WithoutSends);
        if (target->handle != 0) {
          SendForIssuer(issuer,
                        MakeRequest(issuer,
                                    static_cast<int16_t>(
                                        static_cast<int16_t>(TaskMotionMode::Resume) + 16 * option),
                                    target->handle, kFullRate));
        }
      }
    }
  }
  // The service waits are gone through after a resume even when the target was not on the held
  // list.
  for (int32_t p = 1;; ++p) {
    CommandRecord* c = CommandPool.ListGetAt(ServiceWaitList, p);
    if (c == nullptr) break;
    HandleServiceSignal(c);
    // When a record leaves the list, the next one moves into its position, so the position is
    // visited again. If the second of three leaves, the old third is now second, and --p with the
    // loop's ++p stays at 2.
    if (CommandPool.ListGetAt(ServiceWaitList, p) != c) --p;  // it left the list
  }
  WakeTasks();
}

void ResumeHeldTask(CommandRecord* target, CommandRecord* issuer) {
  // Unlike ResumeTaskCommand, this compares the mode with the hold code of each module rather than
  // only the first loaded one, and takes no option.
  if (target == nullptr) return;
  const int16_t code = target->resumeMode;
  CommandList* saved = target->savedList;
  target->resumeMode = kResumeNormal;
  target->savedList = nullptr;
  if (saved == nullptr) return;
  DriveModule module{};
  bool byModule = false;
  for (DriveModule m : kEveryModule) {
    if (code != ModuleHoldCode(m)) continue;
    // CANopen and Pellor resume through their module only while it is loaded.
    if ((m == DriveModule::CanOpen || m == DriveModule::Pellor) && !Loaded(m)) break;
    module = m;
    byModule = true;
    break;
  }
  if (byModule) {
    // As in ResumeTaskCommand, the module's list comes first and the saved list is where the
    // record goes when the module has finished.
    target->returnList = saved;
    CommandPool.MoveCommand(target->owner, ModuleWaitListOf(module), target);
    (void)ToModule(module, target,
                   MakeRequest(issuer, static_cast<int16_t>(TaskMotionMode::Resume), target->handle,
                               kFullRate));
  } else {
    RenewWinDeadline(target, saved);
    CommandPool.MoveCommand(target->owner, saved, target);
  }
  WakeTasks();
}

void ClearTaskHold(CommandRecord* target) {
  // For a task that was marked as held but never parked. It is still on its wait list, so no move
  // and no request are needed.
  if (target == nullptr) return;
  target->resumeMode = kResumeNormal;
  target->savedList = nullptr;
}

// ---- the instruction ----

int16_t ExecTaskManagementInstruction(CommandRecord& command) {
  // The arguments are an operation, a name, an optional program, an optional option or values, and
  // an optional result variable. The separator stored with an argument is the one that follows it:
  // 1, 3:2 holds the process with head 3, using option 2. Everything is checked before the target
  // is touched.
  InstructionArgument arguments[kMostArguments];
  const int count = ReadArguments(command, arguments, kMostArguments, true);
  double opValue = 0.0;
  if (count < 2 || !ValueOf(arguments[0], command, opValue)) return kBadArgument;
  const int32_t op = DoubleToInt32(opValue);
  if (op < 0 || op > 7) return kBadArgument;

  InstructionArgument& name = arguments[1];
  const bool numeric = IsNumberOrVariable(name);
  // A number followed by a comma is the name of a task in the program that comes next; otherwise
  // it is a head number.
  const bool headGiven = numeric && name.separator != ',';
  int i = 2;
  const InstructionArgument* program = nullptr;
  if (!headGiven && name.separator == ',' && i < count) program = &arguments[i++];
  // At this point i - 1 is the program if one was given, else the name, so the colon is looked for
  // after whichever came last.
  const bool optionFollows = arguments[i - 1].separator == ':';

  double option = 0.0;
  bool optionGiven = false;
  if (optionFollows && i < count) {
    if (!ValueOf(arguments[i++], command, option)) return kBadArgument;
    optionGiven = true;
  }
  double values[3] = {};
  if (op >= 5) {
    // Operation 5 takes up to three values, 6 and 7 one; those not given stay 0. After the first
    // value, a variable in last place is left over as the result: 10, 20, V gives two values and
    // the result V, while V alone is taken as a value.
    const int wanted = op == 5 ? 3 : 1;
    for (int v = 0;
         v < wanted && i < count && !(v > 0 && IsVariable(arguments[i]) && i + 1 == count); ++v) {
      if (!ValueOf(arguments[i++], command, values[v])) return kBadArgument;
    }
  } else if (!optionGiven && i < count && !IsVariable(arguments[i]) &&
             !IsLocalWithoutContext(arguments[i], command)) {
    // For operations 0 to 4 the option may also come without a colon, but then only as something
    // other than a variable; a variable in this place is the result.
    if (!ValueOf(arguments[i++], command, option)) return kBadArgument;
    optionGiven = true;
  }
  const InstructionArgument* result = nullptr;
  if (i < count) {
    result = &arguments[i++];
    if (!IsVariable(*result) && !IsLocalWithoutContext(*result, command)) return kBadArgument;
  }
  // Arguments left over are refused here, while nothing has been done yet.
  if (i < count) return kBadArgument;

  const int32_t optionNumber = DoubleToInt32(option);
  // The search comes before the option check because the kind of target decides it: option 3 is
  // valid only when resuming an ISO process, option 4 only when resuming anything else, including
  // a target that was not found.
  Target target = FindTarget(command, name, headGiven, program);
  const bool iso = target.kind == TargetKind::IsoProcess;
  const bool allowed = (optionNumber >= 0 && optionNumber <= 2) ||
                       (optionNumber == 3 && op == 2 && iso) ||
                       (optionNumber == 4 && op == 2 && !iso);
  if (!allowed) return kBadArgument;

  int16_t outcome = kDone;
  // The variable gets 1 when a target was found and 0 when not, before the operation runs, so it
  // says nothing about the operation's success. A missing target is no error by itself.
  if (result != nullptr) {
    if (!IsVariable(*result)) {
      outcome = kNoContext;
    } else {
      (void)WriteVariable(*result, command, target.kind != TargetKind::None ? 1.0 : 0.0);
    }
  }
  if (target.kind == TargetKind::Task) {
    // A task cannot be taken off its list in the middle of its own instruction. Killing itself is
    // therefore reported as the end of the task, and the other operations on itself do nothing.
    if (target.record == &command) return op == 0 ? kEndOfTask : outcome;
    OperateOnTask(target.record, command, op, optionNumber, values);
  } else if (iso) {
    OperateOnIsoProcess(target.record, command, op, optionNumber, values);
  }
  return outcome;
}

// ---- ISO processes ----

namespace {

// The abort's rate is an eight-byte double at offset 12, which ends at byte 20.
constexpr uint16_t kHeadStopBytes = 20;
// The phases in which a kill may break off a tapping cycle; the second one counts only for a
// synchronous cycle.
constexpr int32_t kBreakablePhase = 4;
constexpr int32_t kRigidBreakablePhase = 5;

// A head's motion handle: the one its command owns, else the command's own.
int16_t HeadHandle(const CommandRecord* head) {
  return head->motionHandle != 0 ? head->motionHandle : head->handle;
}

void HoldIso(CommandRecord* record) {
  // A record already held keeps its mode and its saved list.
  if (record->owner == HeldCommandList) return;
  record->resumeMode = kResumeIsoHeld;
  Park(record);
}

void ReturnFromHold(CommandRecord* record) {
  // Undoes HoldIso and leaves a record that is not held alone. Without a saved list the record
  // goes to the channel list.
  if (record->owner != HeldCommandList) return;
  CommandList* back = record->savedList != nullptr ? record->savedList : CncChannelList;
  record->resumeMode = kResumeNormal;
  record->savedList = nullptr;
  CommandPool.MoveCommand(HeldCommandList, back, record);
}

void SendHeadRequest(CommandRecord& issuer, const CommandRecord* head, int16_t mode, double rate) {
  const int16_t handle = HeadHandle(head);
  // If the request stays pending, the issuer waits for it. In a loop over several heads, the
  // requests after that one are sent without a wait of their own, since the issuer already waits.
  if (handle != 0) SendForIssuer(&issuer, MakeRequest(&issuer, mode, handle, rate));
}

// The head is stopped by the code-12 abort of its handle (a tapping cycle broken off).
void AbortHead(const CommandRecord* head) {
  const int16_t handle = HeadHandle(head);
  // The id carries the head's handle here, not the issuer's as in MakeRequest, and nobody waits
  // for the answer.
  if (handle == 0) return;
  uint8_t bytes[kHeadStopBytes] = {};
  auto* header = reinterpret_cast<VosDrvCommandRecord*>(bytes);
  header->code = 12;
  header->id = handle;
  header->length = kHeadStopBytes;
  // Offset 12 is not a multiple of eight, so the double is written through StoreField and not
  // through a double pointer.
  StoreField<double>(bytes, 12, kHoldRate);
  SendDriverCommand(header);
}

void EndChannel(CommandRecord* channel) {
  Executive().EndIsoProcessCnc(channel, 0);
  // The head list goes with the channel: a head left to finish must not reach it through its
  // link when it ends (it then ends on its own).
  if (channel->cncChannel != nullptr) {
    for (ChannelHeadRecord* node = channel->cncChannel->headList; node != nullptr;
         node = node->next) {
      // The link is cleared only if it points to this node; a head linked elsewhere keeps its
      // link.
      if (node->headCommand != nullptr && node->headCommand->cncHeadLink == node) {
        node->headCommand->cncHeadLink = nullptr;
      }
    }
  }
  // The record is given back last. Neither the channel nor its nodes may be used after this call.
  RecycleCommand(CommandPool, channel->owner, channel);
}

void KillIsoProcess(CommandRecord* channel, CommandRecord& issuer, int option) {
  const int16_t stopMode =
      static_cast<int16_t>(static_cast<int16_t>(TaskMotionMode::Stop) | OptionBits(option));
  const CommandList* owner = channel->owner;
  // On any other list the channel is ended at once, after a stop request for its own handle. On
  // these three it is marked, and its heads decide how it ends.
  if (owner != CncChannelList && owner != LookAheadList && owner != HeldCommandList) {
    SendHeadRequest(issuer, channel, stopMode, kFullRate);
    channel->resumeMode = kResumeNormal;
    EndChannel(channel);
    return;
  }
  channel->resumeMode = kResumeEndsChannel;
  bool aborting = false;
  bool waitForChannel = false;
  for (ChannelHeadRecord* node = channel->cncChannel->headList; node != nullptr;
       node = node->next) {
    CommandRecord* head = node->headCommand;
    if (head == nullptr) continue;
    if (CannedCycleRecord* tap = TappingCycleOf(head)) {
      // The head was already marked to end and its cycle is not synchronous: the phase is moved
      // on, so this kill breaks off a cycle that the earlier one let run.
      if (head->resumeMode == kResumeEndsChannel && tap->synchronous == 0) {
        tap->phase = kBreakablePhase;
      }
      // In phase 5 a synchronous cycle can be broken off, while one that is not synchronous is
      // left to finish.
      const bool breakable = tap->phase == kBreakablePhase ||
                             (tap->synchronous != 0 && tap->phase == kRigidBreakablePhase);
      if (!breakable) {
        head->resumeMode = kResumeEndsChannel;  // it ends when its cycle does
        waitForChannel = true;
        continue;
      }
      aborting = true;
    }
    // Once one cycle is broken off, the flag stays set, so the heads after it in the list are
    // aborted as well, with or without a cycle.
    if (aborting) {
      AbortHead(head);
      waitForChannel = true;
      continue;
    }
    SendHeadRequest(issuer, head, stopMode, kFullRate);
    // The channel is gone with its head list: the issuer goes on, the heads left to finish
    // end by themselves (marked above).
    EndChannel(node->channelCommand);
    // The walk cannot go on: the nodes belong to the channel that has just been ended.
    return;
  }
  // Reached when at least one head still has to stop or finish. An issuer that already waits for
  // the driver is not made to wait for the channel too.
  if (!waitForChannel || issuer.owner == MotionWaitList) return;
  // The channel remembers who waits for its end. The issuer's current list is stored before the
  // move so that it can go back there.
  IsoFields(channel).stopWaiter = &issuer;
  if (issuer.requestArgument == nullptr) {
    issuer.requestArgument = ArgumentPool.NewArgument(ArgumentList);
  }
  issuer.commandCode = static_cast<int32_t>(kChannelStopWaitCode);
  issuer.returnList = issuer.owner;
  CommandPool.MoveCommand(issuer.owner, ParkedHandleList, &issuer);
}

// The channel's head area while it counts tool life by time.
HeadArea* ToolLifeArea(const CommandRecord* channel) {
  // Null when the head has no area or its tool-life switch is off; the callers then leave the tool
  // life alone.
  HeadArea* area = GetHeadArea(channel->cncChannel->headNumber);
  return area != nullptr && area->toolLifeSwitch != 0 ? area : nullptr;
}

// The channel reads its program again from the top: the call levels are left (a level of
// the same file hands its caches back; another program's file is closed) and the main context
// goes back to the program's start.
void RewindIsoProcess(CommandRecord* channel) {
  // The reading context is asked for again on each pass, because leaving a level changes it. The
  // loop ends at the context without a caller, which is the main program.
  for (ExecutionContext* context = IsoReadingContext(channel);
       context != nullptr && context->caller != nullptr; context = IsoReadingContext(channel)) {
    ExecutionContext* caller = context->caller;
    if (context->program == caller->program) {
      ReturnFromIsoSubprogramCnc(channel);
      continue;
    }
    // The caller's link to the level is cut before that level is freed, so it does not point to
    // freed memory.
    if (IsoContextState* resumed = IsoState(caller); resumed != nullptr) resumed->callee = nullptr;
    context->caller = nullptr;
    FreeIsoContextCnc(context);  // with the other program's file
    SetIsoReadingContext(channel, caller);
  }
  // With the levels gone, the reading context is the main program's.
  if (ExecutionContext* main = IsoReadingContext(channel)) (void)RewindIsoContext(main);
}

void OperateOnIsoProcess(CommandRecord* channel, CommandRecord& issuer, int op, int option,
                         const double (&values)[3]) {
  // The channel and its motion-program task are dealt with first, then each head in turn. Later
  // code relies on the channel record tested here.
  if (channel->cncChannel == nullptr) return;
  if (op == 0) {
    KillIsoProcess(channel, issuer, option);
    return;
  }
  // A second hold would charge the tool life again for time in which the tool did not work.
  if (op == 1 && channel->resumeMode != kResumeNormal) return;
  // The channel's motion-program task goes with it.
  CommandRecord* motionTask = channel->linkedSubCommand;
  const uint32_t now = Now();
  if (op == 1) {
    // The time the tool worked is charged; the time held does not count.
    if (HeadArea* area = ToolLifeArea(channel)) (void)ChargeToolLife(*area, now);
  }
  // Option 3 leaves the channel parked, so its tool-life clock is not started either.
  if (op == 2 && option != 3) {
    if (HeadArea* area = ToolLifeArea(channel)) RestartToolLifeClock(*area, now);
  }
  // Both operations park the channel, but only the hold parks the motion-program task with it.
  if (op == 1 || op == 3) {
    HoldIso(channel);
    if (op == 1 && motionTask != nullptr) HoldIso(motionTask);
  }
  if ((op == 2 && option != 3) || op == 4) {
    // Only a held channel is rewound: a running one is in the middle of its reading.
    const bool held = channel->owner == HeldCommandList;
    // The held state is read first because this call moves the channel off the held list, after
    // which the test would fail.
    ReturnFromHold(channel);
    if (op == 4 && held) RewindIsoProcess(channel);
    if (op == 2 && motionTask != nullptr && motionTask->owner == HeldCommandList) {
      ReturnFromHold(motionTask);
      WorkerThreadEvents().processStep.Set();
    }
    // The channel thread is woken for the channel that is back on its list.
    WorkerThreadEvents().cncHead.Set();
  }
  for (ChannelHeadRecord* node = channel->cncChannel->headList; node != nullptr;
       node = node->next) {
    CommandRecord* head = node->headCommand;
    if (head == nullptr) continue;
    switch (op) {
      case 1:
        // A head that cannot be held yet is neither parked nor sent a request; only the wish is
        // noted.
        if (HoldDeferred(*head)) {
          head->holdRequest = kResumeIsoHeld;  // the engine holds it once the cycle allows
        } else if (head->owner != HeldCommandList) {
          HoldIso(head);
          SendHeadRequest(issuer, head, static_cast<int16_t>(TaskMotionMode::Hold), kHoldRate);
        }
        break;
      case 2:
        if (option == 3) {  // the resume request alone; the head stays parked
          if (head->owner == HeldCommandList && head->savedList != nullptr) {
            SendHeadRequest(issuer, head, static_cast<int16_t>(TaskMotionMode::Resume), kFullRate);
          }
        } else if (head->owner == HeldCommandList) {
          // Only a parked head gets the resume; the others were not stopped by a hold.
          ReturnFromHold(head);
          SendHeadRequest(issuer, head, static_cast<int16_t>(TaskMotionMode::Resume), kFullRate);
        }
        break;
      case 3:
        // A head already held is not parked again but still gets the request, so a held process
        // can be stopped too.
        HoldIso(head);
        SendHeadRequest(issuer, head, static_cast<int16_t>(TaskMotionMode::StopAndHold), kFullRate);
        break;
      case 4:
        if (head->owner == HeldCommandList) {
          ReturnFromHold(head);
          SendHeadRequest(issuer, head, static_cast<int16_t>(TaskMotionMode::Restart), kFullRate);
        }
        break;
      default: {  // 5, 6, 7: the driver only
        const int16_t handle = HeadHandle(head);
        // This leaves the switch only; the loop goes on with the next head.
        if (handle == 0) break;
        TaskMotionRequest request =
            MakeRequest(&issuer, static_cast<int16_t>(op), handle, kFullRate);
        // The values are filled in as for a task: a value of 50 goes out as 50, 100, 100 for
        // operation 6 and as 50, 0, 0 for operation 7.
        request.values[0] = values[0];
        request.values[1] = op == 5 ? values[1] : (op == 6 ? 100.0 : 0.0);
        request.values[2] = op == 5 ? values[2] : (op == 6 ? 100.0 : 0.0);
        SendDriverCommand(&request.header);
        break;
      }
    }
  }
}

}  // namespace
