// The process-step thread.
//
// A pass, under ExecutiveLock, walks the process-step list from position 1 and visits each
// record once; a visit either advances the position (the record stays and has had its
// turn) or reads the same position again (the record left the list, or stays and must be
// visited again at once: a subprogram return, a restart).
//
// A visit of a task with a context:
//   break point hit      -> Evento 9 once, step mode 1
//   step mode armed      -> wait on the timed-wait list (code -5) until the window passes
//   NumeroIstruzioniMax  -> yield on the timed-wait list (code 5) until the next tick
//   machine held         -> only resident tasks run
//   fetch                -> end of program: return, restart or end the task
//   register the label   -> a duplicate ends the task (152, 153)
//   dispatch             -> act on the result (0 next, 9999/6666 end, errors logged)
// A record without context runs its one instruction once and then ends.
#include "server/executive/process_step_thread.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "platform/win32/clock.h"
#include "platform/win32/text.h"
#include "server/config/element_definitions.h"
#include "server/config/server_paths.h"
#include "server/devicelink/device_services.h"
#include "server/executive/com_object_state.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/executive_services.h"
#include "server/executive/global_operations.h"
#include "server/executive/language_runtime.h"
#include "server/executive/task_registry.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/event_message.h"
#include "server/records/general_parameters.h"
#include "server/records/handle_pools.h"
#include "server/records/message_ids.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

std::atomic<int16_t> BreakPointSwitch{0};
std::atomic<int32_t> DebuggerLastReportedLine{0};

namespace {

constexpr int16_t kTaskErrorSeverity = -2;
constexpr size_t kProgramPathChars = sizeof(ProgramRecord{}.name);  // with the terminator
constexpr const char kProgramExtension[] = ".PP";
// The longest step delay taken (24 days): the window's end must stay after its start.
constexpr int64_t kLongestStepDelayMs = 0x7FFFFFFF;

enum class Visit { Advance, Again };

// The error text of a task: message, then the program, line and source of its location.
std::string TaskErrorText(std::string message, const CommandRecord& task) {
  const ExecutionContext* context = task.programContext;
  const GpInstruction* shown = task.instruction;
  if (context != nullptr && context->program != nullptr) {
    const CompiledProgram& program = *context->program;
    message += '\r';
    message += MessageText(MessageId::PartProgramLabel);
    message += win32::FieldText(program.displayName, sizeof program.displayName);
    if (const GpLineRecord* line =
            GpLinePool.GetLineAt(program.lineIndex, context->programCounter)) {
      message += '\r';
      message += MessageText(MessageId::LineLabel);
      message += std::to_string(line->sourceLine);
      if (line->instruction != nullptr) shown = line->instruction;
    }
  }
  message += '\r';
  message += MessageText(MessageId::CodeLabel);
  if (shown != nullptr) message += win32::FieldText(shown->sourceText, sizeof shown->sourceText);
  return message;
}

void LogTaskError(const std::string& text) {
  LogEvent(text, kTaskErrorSeverity);
  StopMachineOnError();
}

void ReleaseUnderAllocator(void*& block) {
  if (block == nullptr) return;
  win32::Guard guard(AllocatorLock());
  ReleaseBlock(block);
  block = nullptr;
}

void FreeSingleInstruction(CommandRecord& task) {
  void* block = task.instruction;
  ReleaseUnderAllocator(block);
  task.instruction = nullptr;
}

// The releases that EndGpTask and ParkGpTask share, up to the result argument.
void ReleaseTaskHoldings(CommandRecord& task) {
  if (task.starterTask != nullptr) {
    task.starterTask->waitingChildCode = 0;
    task.starterTask = nullptr;
  }
  ReleaseUnderAllocator(task.ownedBlock1);
  if (CommandRecord* sub = task.linkedSubCommand) {
    sub->returnList = nullptr;
    if (sub->linkedSubCommand == &task) sub->linkedSubCommand = nullptr;
    if (sub->spindleOwner == &task) sub->spindleOwner = nullptr;
    ArgumentPool.RecycleArgument(ArgumentList, sub->requestArgument);
    sub->requestArgument = nullptr;
    CancelCommandMotion(sub);
    task.linkedSubCommand = nullptr;
    CompleteCommand(sub);
  }
  task.instruction = nullptr;
  ResumeServedCommand(task);
  if (task.completionValue != 0) PostCommandCompletion(&task);
  if (task.fileOpen != 0) {
    if (task.fileHandle >= 0) ::close(task.fileHandle);
    task.fileHandle = 0;
    task.fileOpen = 0;
  }
  ExecutionContext* context = task.programContext;
  task.programContext = nullptr;
  Language().FreeExecutionContext(context);
  ArgumentPool.RecycleArgument(ArgumentList, task.resultArgument);
  task.resultArgument = nullptr;
}

void ClearTaskFields(CommandRecord& task) {
  task.ownerKind = 0;
  task.resident = 0;
  task.completionKind = kCompletionNone;
  task.completionValue = 0;
  task.completionParameter = 0;
  task.caller = 0;
  task.callerEvent = nullptr;
  task.instructionExecuted = 0;
}

void EndByParkedHandle(CommandRecord& task) {
  if (task.parkedHandle != 0) {
    ParkGpTask(&task);
  } else {
    EndGpTask(&task);
  }
}

// Moves the task to the timed-wait list with a window of [start, end) and a command code.
void WaitOnTimedList(CommandRecord& task, uint32_t start, uint32_t end, int32_t code) {
  if (task.requestArgument == nullptr)
    task.requestArgument = ArgumentPool.NewArgument(ArgumentList);
  if (task.requestArgument != nullptr) {
    task.requestArgument->startTick = start;
    task.requestArgument->endTick = end;
  }
  task.commandCode = code;
  task.returnList = task.owner;
  CommandPool.MoveCommand(task.owner, TimedWaitList, &task);
}

uint32_t StepDelayMs(double delay) {
  int64_t ms = 0;
  if (std::isnan(delay) || delay <= 0.0) {
    ms = 0;
  } else if (delay >= static_cast<double>(kLongestStepDelayMs)) {
    ms = kLongestStepDelayMs;
  } else {
    ms = static_cast<int64_t>(delay);
  }
  return static_cast<uint32_t>(ms);
}

void RestartFromStart(CommandRecord& task) {
  ExecutionContext& context = *task.programContext;
  task.restartAtEnd = 0;
  context.nestingLevel = 0;
  // The callers of a subprogram that restarts as the task's top are owned: freed, not lost.
  ExecutionContext* callers = context.caller;
  context.caller = nullptr;
  context.next = nullptr;
  context.starter = nullptr;
  Language().FreeExecutionContext(callers);
  context.callerReturnData = nullptr;
  context.programCounter = context.startPosition;
}

// Step 1: a break point on the task's line posts Evento 9 and stops the task in step mode 1.
void CheckBreakPoints(CommandRecord& task) {
  if (BreakPointSwitch.load() == 0 || BreakPointList == nullptr) return;
  const ExecutionContext& context = *task.programContext;
  if (context.program == nullptr) return;
  win32::Guard guard(BreakPointPool.Lock());
  for (int32_t p = 1;; ++p) {
    BreakPointRecord* entry = BreakPointPool.ListGetAt(BreakPointList, p);
    if (entry == nullptr) return;
    if (std::strncmp(context.program->name, entry->fileName, sizeof entry->fileName) != 0) continue;
    if (context.lastFetchedLine - 1 != entry->line) continue;
    if (task.stepMode != kStepByStep && task.stepMode != kStepLeave) {
      PostEvento(kBreakPointEventKind, win32::FieldText(entry->fileName, sizeof entry->fileName),
                 static_cast<double>(entry->line));
      task.stepMode = kStepByStep;
      task.stepArmed = 1;
      task.breakPointStop = 1;
    }
    return;
  }
}

}  // namespace

void ReleaseBreakPointStops() {
  {
    win32::Guard guard(ExecutiveLock());
    // A stopped task waits its step on the timed-wait list between its visits.
    for (CommandList* list : {ProcessStepList, TimedWaitList}) {
      if (list == nullptr) continue;
      for (int32_t position = 1;; ++position) {
        CommandRecord* task = CommandPool.ListGetAt(list, position);
        if (task == nullptr) break;
        if (task->breakPointStop == 0 || task->stepMode != kStepByStep) continue;
        task->stepMode = kStepLeave;
        task->stepArmed = 0;
        task->stepDelayMs = 0.0;
      }
    }
  }
  WorkerEvent(WorkerId::ProcessStep).Set();
}

namespace {

// Step 2: true when the task went to wait.
bool StepModeWaits(CommandRecord& task) {
  if (task.stepMode == kStepRun) return false;
  if (task.stepArmed == 0) {
    task.stepArmed = 1;
    task.stepCounter = 0;
    if (task.stepMode == kStepLeave) {
      task.stepMode = kStepRun;
      task.stepArmed = 0;
      task.breakPointStop = 0;
    }
    return false;
  }
  const uint32_t now = win32::CurrentClock().TickCount();
  switch (task.stepMode) {
    case kStepByStep:
    case kStepLeave:
      task.stepCounter = 0;
      WaitOnTimedList(task, now, now, kStepModeWaitCode);
      return true;
    case kStepTimed:
      task.stepArmed = 0;
      task.stepCounter = 0;
      WaitOnTimedList(task, now, now + StepDelayMs(task.stepDelayMs), kStepModeWaitCode);
      return true;
    default:
      return false;
  }
}

// The end of the task's program or process: a restart or return visits again.
Visit EndOfRun(CommandRecord& task, bool returnFromSubprogram) {
  ExecutionContext* context = task.programContext;
  if (context == nullptr) {
    FreeSingleInstruction(task);
    EndByParkedHandle(task);
    return Visit::Again;
  }
  if (returnFromSubprogram && context->nestingLevel != 0) {
    Language().ReturnFromGpSubprogram(&task);
    if (task.programContext == nullptr) {
      EndByParkedHandle(task);
    }
    return Visit::Again;
  }
  if (task.restartAtEnd != 0) {
    RestartFromStart(task);
    return Visit::Again;
  }
  Language().ReturnParametersToStarter(&task);
  EndByParkedHandle(task);
  return Visit::Again;
}

Visit EndAfterError(CommandRecord& task) {
  if (task.programContext == nullptr) FreeSingleInstruction(task);
  EndGpTask(&task);
  return Visit::Again;
}

// Step 6.
Visit ActOnResult(CommandRecord& task, int16_t result) {
  switch (result) {
    case ResultCode(InstructionResult::Done):
      return task.owner == ProcessStepList ? Visit::Advance : Visit::Again;
    case ResultCode(InstructionResult::EndOfProgram):
      return EndOfRun(task, true);
    case ResultCode(InstructionResult::EndOfProcess):
      return EndOfRun(task, false);
    case ResultCode(InstructionResult::Silent):
      return EndAfterError(task);
    case ResultCode(InstructionResult::NotLogged):  // the language has reported it
      return EndAfterError(task);
    default: {
      const MessageId id = result == ResultCode(InstructionResult::NoExecutor)
                               ? MessageId::InstructionInterpretationError
                               : MessageId::InstructionExecutionError;
      LogTaskError(TaskErrorText(MessageText(id), task));
      return EndAfterError(task);
    }
  }
}

Visit VisitSingleInstruction(CommandRecord& task) {
  if (task.instruction == nullptr) {
    EndByParkedHandle(task);
    return Visit::Again;
  }
  if (task.instructionExecuted != 0) {
    FreeSingleInstruction(task);
    EndByParkedHandle(task);
    return Visit::Again;
  }
  return ActOnResult(task, Language().DispatchGpInstruction(&task));
}

// Step 5, an instruction fetched: its label registered; false when that ended the task.
bool RegisterFetchedLabel(CommandRecord& task, const GpInstruction& instruction) {
  if (instruction.label[0] == '\0') return true;
  ExecutionContext* context = task.programContext;
  const bool section = instruction.code == kSectionHeaderCode;
  const int registered =
      section ? Language().RegisterSubprogram(context, instruction.label, context->programCounter)
              : Language().RegisterLabel(context, instruction.label, context->programCounter);
  if (registered != 0) return true;
  std::string text =
      MessageText(section ? MessageId::DuplicatePartProgram : MessageId::DuplicateLabel);
  text += win32::FieldText(instruction.label, sizeof instruction.label);
  LogTaskError(TaskErrorText(std::move(text), task));
  EndGpTask(&task);
  return false;
}

Visit VisitTask(CommandRecord& task, bool& residentRan) {
  if (task.programContext == nullptr) return VisitSingleInstruction(task);
  CheckBreakPoints(task);
  if (StepModeWaits(task)) return Visit::Again;

  if (++task.stepCounter > Settings().NumeroIstruzioniMax) {
    task.stepCounter = 0;
    const uint32_t now = win32::CurrentClock().TickCount();
    WaitOnTimedList(task, now, now, kInstructionCountYieldCode);
    return Visit::Again;
  }

  if (task.resident != 0) {
    residentRan = true;
  } else if (SystemRunStateWords.holdCommand.load() != 0 ||
             SystemRunStateWords.holdState.load() != 0) {
    return Visit::Advance;
  }

  int16_t error = 0;
  GpInstruction* instruction = Language().FetchGpInstruction(task.programContext, &error);
  if (instruction == nullptr) return EndOfRun(task, true);
  task.instruction = instruction;
  if (!RegisterFetchedLabel(task, *instruction)) return Visit::Again;
  task.instructionExecuted = 0;
  return ActOnResult(task, Language().DispatchGpInstruction(&task));
}

// ---- starts ----

void UpperInPlace(char* text) {
  for (; *text != '\0'; ++text)
    *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

// folder + name (+ extension) into out; false when it does not fit the path buffer.
bool BuildProgramPath(char (&out)[kProgramPathChars], const std::string& folder, const char* name,
                      const char* extension) {
  const size_t nameChars = std::strlen(name);
  const size_t extensionChars = std::strlen(extension);
  if (folder.size() + nameChars + extensionChars >= kProgramPathChars) return false;
  std::memcpy(out, folder.data(), folder.size());
  std::memcpy(out + folder.size(), name, nameChars);
  std::memcpy(out + folder.size() + nameChars, extension, extensionChars);
  out[folder.size() + nameChars + extensionChars] = '\0';
  UpperInPlace(out);
  return true;
}

// The running task of the program (folder + name, then with ".PP"), or null.
CommandRecord* RunningTaskOf(const char* name, const char* section) {
  char path[kProgramPathChars];
  for (const char* extension : {"", kProgramExtension}) {
    if (!BuildProgramPath(path, Paths().PathPartProgramGP, name, extension)) continue;
    if (CommandRecord* task = FindTaskByProgram(path, section)) return task;
  }
  return nullptr;
}

// The program opened as a new context (folder + name, then with ".PP"), or null.
ExecutionContext* OpenProgram(const char* name) {
  char path[kProgramPathChars];
  char shortName[kProgramPathChars];
  for (const char* extension : {"", kProgramExtension}) {
    if (!BuildProgramPath(path, Paths().PathPartProgramGP, name, extension)) continue;
    if (!BuildProgramPath(shortName, std::string(), name, extension)) continue;
    if (ExecutionContext* context = Language().OpenGpProgram(path, shortName)) return context;
  }
  return nullptr;
}

// The start of the section in the context (0 without one); false when it is missing.
bool PlaceAtSection(ExecutionContext& context, const char* section) {
  int32_t start = 0;
  if (section != nullptr && section[0] != '\0') {
    const LabelCacheNode* entry = Language().FindSubprogram(&context, &context, section);
    if (entry == nullptr) return false;
    const size_t n = std::min(std::strlen(section), sizeof context.taskName - 1);
    std::memcpy(context.taskName, section, n);
    context.taskName[n] = '\0';
    start = entry->index;
  }
  context.nestingLevel = 0;
  context.caller = nullptr;
  context.callerReturnData = nullptr;
  context.programCounter = start;
  context.startPosition = start;
  return true;
}

// Locals 1.. of a new task; those beyond the context's count are not stored (logged once).
void SetStartLocals(ExecutionContext& context, std::initializer_list<double> values) {
  int16_t local = 0;
  bool outside = false;
  for (double value : values) {
    ++local;
    if (context.locals != nullptr && local <= context.localCount) {
      context.locals[local - 1] = value;
    } else {
      outside = true;
    }
  }
  if (outside) LogEvent("Variabile locale fuori dai limiti del programma", 0);
}

void QueueTask(ExecutionContext* context) { (void)QueueGpTask(context); }

}  // namespace

CommandRecord* QueueGpTask(ExecutionContext* context, int16_t borrowedHandle) {
  CommandRecord* task = CommandPool.NewCommand(ProcessStepList);
  if (task == nullptr) {
    Language().FreeExecutionContext(context);
    return nullptr;
  }
  task->handle = borrowedHandle != 0 ? borrowedHandle : AllocHandle(HandleKind::Task);
  task->handleBorrowed = borrowedHandle != 0 ? 1 : 0;
  task->ownerKind = kOwnerGpTask;
  task->programContext = context;
  WorkerThreadEvents().processStep.Set();
  return task;
}

// ---- the thread ----

void ProcessStepThreadStarting() {
  BreakPointSwitch.store(0);
  DebuggerLastReportedLine.store(-9);
}

void RunProcessStepPass() {
  bool residentRan = false;
  bool tasksRemain = false;
  {
    win32::Guard guard(ExecutiveLock());
    if (Worker(WorkerId::ProcessStep).state.load() == -1) return;
    int32_t position = 1;
    while (CommandRecord* task = CommandPool.ListGetAt(ProcessStepList, position)) {
      if (VisitTask(*task, residentRan) == Visit::Advance) ++position;
    }
    tasksRemain = ProcessStepList != nullptr && ProcessStepList->list.count != 0;
  }
  win32::Event& own = WorkerThreadEvents().processStep;
  if (SystemRunStateWords.holdCommand.load() != 0) {
    if (tasksRemain && residentRan) {
      std::this_thread::yield();
      own.Set();
    }
    return;
  }
  if (!tasksRemain) return;
  std::this_thread::yield();
  if (SystemRunStateWords.holdState.load() != 0) win32::SleepOnClock(kHeldPollMs);
  own.Set();
}

void EndGpTask(CommandRecord* task) {
  if (task == nullptr) return;
  SignalDoneBits(*task);  // a program a head directive runs beside its channel
  ReleaseTaskHoldings(*task);
  CancelCommandMotion(task);
  task->handle = 0;
  ClearTaskFields(*task);
  // The list that holds it: the process-step list, unless an instruction moved it.
  RecycleCommand(CommandPool, task->owner, task);
}

void ParkGpTask(CommandRecord* task) {
  if (task == nullptr) return;
  ReleaseTaskHoldings(*task);
  ClearTaskFields(*task);
  task->returnList = nullptr;
  CommandPool.MoveCommand(task->owner, ParkedHandleList, task);
}

int16_t StartGpTask(char* program, const char* section, int16_t mode, double value1, double value2,
                    double value3) {
  if (program == nullptr || program[0] == '\0') return ResultCode(InstructionResult::Done);
  UpperInPlace(program);
  if (section == nullptr) section = "";
  if (mode != 0 && RunningTaskOf(program, section) != nullptr) {
    return static_cast<int16_t>(mode == 2 ? GpStartResult::AlreadyRunning : GpStartResult::Started);
  }
  ExecutionContext* context = OpenProgram(program);
  if (context == nullptr) return static_cast<int16_t>(GpStartResult::CannotOpen);
  if (!PlaceAtSection(*context, section)) {
    Language().FreeExecutionContext(context);
    return static_cast<int16_t>(GpStartResult::SectionNotFound);
  }
  SetStartLocals(*context, {value1, value2, value3});
  QueueTask(context);
  return static_cast<int16_t>(GpStartResult::Started);
}

int16_t RunIoPointTask(IoPointDefinition* point, uint8_t value) {
  if (point == nullptr) return static_cast<int16_t>(IoTaskResult::StartedOrNothing);
  const auto finish = [point, value](IoTaskResult result) {
    point->taskChangeValue = value;
    return static_cast<int16_t>(result);
  };
  if (point->taskSet == 0 || (point->taskChangeFront == 1 && point->taskChangeValue == value)) {
    return finish(IoTaskResult::StartedOrNothing);
  }
  // Copies: the point's table is read by other threads.
  char program[sizeof point->taskOnePp + 1] = {};
  char section[sizeof point->taskOneName + 1] = {};
  const char* chosenProgram = value != 0 ? point->taskOnePp : point->taskZeroPp;
  const char* chosenSection = value != 0 ? point->taskOneName : point->taskZeroName;
  std::memcpy(program, chosenProgram, sizeof point->taskOnePp);
  std::memcpy(section, chosenSection, sizeof point->taskOneName);

  if (point->taskModeRun != 0 && program[0] != '\0') {
    if (CommandRecord* running = RunningTaskOf(program, section)) {
      running->restartAtEnd = 1;
      return finish(point->taskModeRun == 2 ? IoTaskResult::RunningOrNoSection
                                            : IoTaskResult::StartedOrNothing);
    }
  }
  if (program[0] == '\0') return finish(IoTaskResult::StartedOrNothing);
  ExecutionContext* context = OpenProgram(program);
  if (context == nullptr) return finish(IoTaskResult::ProgramNotFound);
  if (!PlaceAtSection(*context, section)) {
    Language().FreeExecutionContext(context);
    return finish(IoTaskResult::RunningOrNoSection);
  }
  SetStartLocals(*context, {static_cast<double>(point->number), static_cast<double>(value)});
  QueueTask(context);
  return finish(IoTaskResult::StartedOrNothing);
}
