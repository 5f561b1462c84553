/*
 * Serves a client that watches a running automation task: reads its registers, writes its locals,
 * tells where it stands, and ends or restarts it by program name. Arguments are checked first;
 * then the task is searched and its record used under one hold of ExecutiveLock, so the record
 * found is still the one used. A PROGRAMCOUNTER query stores the line it answers as the focus, and
 * a register read accepts only a task standing on that line, so the query has to come first and
 * again once the task has moved. A restart queues a new command on ProcessStepList and then wakes
 * the worker.
 */
#include "server/com/task_register_methods.h"

#include <cstring>
#include <memory>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/win32/lock.h"
#include "server/com/process_methods.h"
#include "server/devicelink/io_points.h"
#include "server/executive/language_runtime.h"
#include "server/executive/task_registry.h"
#include "server/executive/worker_threads.h"
#include "server/language/logic_instructions.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/handle_pools.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

// One focus for the whole process, not one per client: a PROGRAMCOUNTER query by any caller moves
// it for all later register reads. The starting value -9 matches no task whose lastFetchedLine is
// 0 or more.
std::atomic<int32_t> g_focus{kNoDebugFocus};

// Returns the 1 of a refusal, so a caller can set the error and leave in one statement; a null
// piError loses only the detail.
int Refuse(int* piError, int error) {
  if (piError != nullptr) *piError = error;
  return 1;
}

// The client finds a number 0 in pVar instead of what it held before the call. The value count is
// not touched here, so it keeps what the caller set.
int RefuseRead(com::VARIANT* pVar, int* piError) {
  if (pVar != nullptr) *pVar = com::VARIANT::Int16(0);
  return Refuse(piError, 5);
}

// The first command of the order for which match holds; caller holds ExecutiveLock.
template <size_t N, typename Match>
CommandRecord* FirstTask(const TaskList (&order)[N], Match&& match) {
  // The order of the lists decides which of several matching tasks wins. A null record ends the
  // search of that list only; the next list is still tried.
  for (const TaskList which : order) {
    CommandList* list = CommandListOf(which);
    if (list == nullptr) continue;
    const int32_t count = list->list.count;
    for (int32_t i = 1; i <= count; ++i) {
      CommandRecord* command = CommandPool.ListGetAt(list, i);
      if (command == nullptr) break;
      if (match(command)) return command;
    }
  }
  return nullptr;
}

// The context of the task that runs the program, null when none does.
ExecutionContext* ProgramContext(const CommandRecord* task, const std::string& full) {
  // The pointer counts only when FindHeadProgram answers non-zero; otherwise null is returned,
  // whatever was stored in it.
  ExecutionContext* found = nullptr;
  return FindHeadProgram(task, full.c_str(), &found) != 0 ? found : nullptr;
}

// TaskRunsProgram gets its own copy of the name, so the caller's string is unchanged for the next
// task tested. An empty name matches no task.
bool Runs(const CommandRecord* task, const std::string& full) {
  std::string name = full;
  return !name.empty() && TaskRunsProgram(task, name.data()) != 0;
}

// Takes over the array. It moves into pVar, or is freed here when pVar is null, which is why the
// count comes as a separate argument. A null array is refused like a missing task.
int Answer(std::unique_ptr<com::SafeArray> array, size_t count, int* pNumberValue,
           com::VARIANT* pVar, int* piError) {
  if (array == nullptr) return RefuseRead(pVar, piError);
  if (pVar != nullptr) *pVar = com::VARIANT::Array(std::move(array));
  if (pNumberValue != nullptr) *pNumberValue = static_cast<int>(count);
  return 0;
}

// The register's values first..last of the task, or false outside its bounds.
bool ReadRegister(const std::string& registry, const CommandRecord& task,
                  const ExecutionContext& context, int first, int last,
                  std::vector<double>& values) {
  // Locals count from 1 while the array counts from 0, and the end of the copy is exclusive: first
  // 2 and last 4 copy locals[1] to locals[3]. The caller has already made sure that last is not
  // below first.
  if (registry == "LOCAL") {
    if (first < 1 || last > context.localCount || context.locals == nullptr) return false;
    values.assign(context.locals + first - 1, context.locals + last);
    return true;
  }
  // A task without logic state is no error: its registers read as 0, but the range is still
  // checked.
  const PlTaskState* state = TaskLogicState(task);
  if (registry == "AWL_STACK") {
    if (first < 0 || last > kPlNetworks) return false;
    // Element 0 is the current network, not a history entry. A range starting there gives this one
    // value whatever its end: 0 to 5 answers a count of 1.
    if (first == 0) {
      values.assign(1, state != nullptr ? static_cast<double>(state->network & 0xFFu) : 0.0);
      return true;
    }
    for (int n = first; n <= last; ++n) {
      values.push_back(state != nullptr ? static_cast<double>(state->history[n - 1] & 0xFFu) : 0.0);
    }
    return true;
  }
  // Any name that is not LOCAL, AWL_STACK or TIMER is read as COUNTER here, so IsRegister must
  // have accepted the name before.
  const bool timers = registry == "TIMER";
  if (first < 1 || last > (timers ? kPlTimers : kPlCounters)) return false;
  for (int n = first; n <= last; ++n) {
    double value = 0.0;
    if (state != nullptr) {
      // Counters are passed on as unsigned: a stored -1 reaches the client as 4294967295.
      value = timers ? static_cast<double>(state->timers[n - 1].elapsed)
                     : static_cast<double>(static_cast<uint32_t>(state->counters[n - 1].count));
    }
    values.push_back(value);
  }
  return true;
}

bool IsRegister(const std::string& name) {
  return name == "LOCAL" || name == "TIMER" || name == "COUNTER" || name == "AWL_STACK";
}

}  // namespace

std::atomic<int32_t>& DebugFocusLine() { return g_focus; }

int GetSubSystemProcessRegistryMethod(int iNumberSubSystem, std::string_view sPathProcess,
                                      std::string_view sNameProcess, std::string_view sNameRegistry,
                                      int iFirstElementRegistry, int iLastElementRegistry,
                                      int* pNumberValue, com::VARIANT* pVar, int* piError) {
  // Both outputs are cleared before the checks, so a refusal reports 0 values. The two range
  // refusals below leave pVar as it was.
  if (piError != nullptr) *piError = 0;
  if (pNumberValue != nullptr) *pNumberValue = 0;
  if (iLastElementRegistry < iFirstElementRegistry) return Refuse(piError, 4);
  if (iNumberSubSystem < 1 || iNumberSubSystem > 4) return Refuse(piError, 1);
  const std::string registry = UpperParameterName(sNameRegistry);
  // Sub-systems 2 to 4 and unknown register names answer done with a count of 0 and pVar
  // untouched.
  if (iNumberSubSystem != 1 || !IsRegister(registry)) return 0;
  const std::string full = ProcessFullName(sPathProcess, sNameProcess);
  std::vector<double> values;
  {
    win32::Guard guard(ExecutiveLock());
    const int32_t focus = DebugFocusLine().load();
    ExecutionContext* context = nullptr;
    // The search stops at the first match, so context then belongs to the task returned. After a
    // failed search it may be left over from another task; task is therefore tested first.
    CommandRecord* task = FirstTask(kRegistryReadOrder, [&](CommandRecord* command) {
      context = ProgramContext(command, full);
      return context != nullptr && context->lastFetchedLine - 1 == focus;
    });
    if (task == nullptr || full.empty()) return RefuseRead(pVar, piError);
    if (!ReadRegister(registry, *task, *context, iFirstElementRegistry, iLastElementRegistry,
                      values)) {
      return RefuseRead(pVar, piError);
    }
  }
  // The count is taken before the move empties the vector. The array is built after the lock is
  // released, from values copied under it.
  const size_t count = values.size();
  return Answer(com::SafeArray::FromDoubles(std::move(values)), count, pNumberValue, pVar, piError);
}

int SetSubSystemProcessRegistryMethod(int iNumberSubSystem, std::string_view sPathProcess,
                                      std::string_view sNameProcess, std::string_view sNameRegistry,
                                      int iFirstElementRegistry, int iLastElementRegistry,
                                      const com::VARIANT* pVar, int* piError) {
  if (piError != nullptr) *piError = 0;
  if (pVar == nullptr) return Refuse(piError, 1);
  if (iLastElementRegistry < iFirstElementRegistry) return Refuse(piError, 4);
  if (iNumberSubSystem < 1 || iNumberSubSystem > 4) return Refuse(piError, 1);
  if (iNumberSubSystem != 1 || UpperParameterName(sNameRegistry) != "LOCAL") return 0;
  const std::string full = ProcessFullName(sPathProcess, sNameProcess);
  // The client's array is converted before the lock is taken, so the executive does not wait for
  // it.
  const std::vector<double> values = VariantDoubles(pVar);
  win32::Guard guard(ExecutiveLock());
  // The focus line plays no part in a write: the first task running the program gets the values.
  CommandRecord* task =
      FirstTask(kRegistryWriteOrder, [&](CommandRecord* command) { return Runs(command, full); });
  if (task == nullptr) return 0;
  ExecutionContext* context = ProgramContext(task, full);
  if (context == nullptr || context->locals == nullptr || iFirstElementRegistry < 1 ||
      iLastElementRegistry > context->localCount) {
    return Refuse(piError, 5);
  }
  // Surplus values are left out: a client may send a whole array for part of the locals.
  const size_t room = static_cast<size_t>(iLastElementRegistry - iFirstElementRegistry + 1);
  // With first 3 and last 5 there is room for three values, stored in locals[2] to locals[4]. If
  // only two are sent, L5 keeps its value.
  for (size_t i = 0; i < values.size() && i < room; ++i) {
    context->locals[iFirstElementRegistry - 1 + static_cast<int>(i)] = values[i];
  }
  return 0;
}

int SetSubSystemProcessParametersMethod(int iNumberSubSystem, std::string_view sPathProcess,
                                        std::string_view sNameProcess,
                                        std::string_view sNameParameter, int iFirstParameter,
                                        int iLastParameter, int* piError) {
  if (piError != nullptr) *piError = 0;
  if (iLastParameter < iFirstParameter) return Refuse(piError, 4);
  // Sub-system 5 is accepted here, while the register methods stop at 4; only sub-system 1 acts.
  if (iNumberSubSystem < 1 || iNumberSubSystem > 5) return Refuse(piError, 1);
  if (iNumberSubSystem != 1) return 0;
  const std::string parameter = UpperParameterName(sNameParameter);
  std::string full = ProcessFullName(sPathProcess, sNameProcess);
  if (full.empty()) return parameter == "CLOSE_START_PROGRAM" ? Refuse(piError, 3) : 0;
  if (parameter == "CLOSEPROGRAM") {
    (void)KillTaskByProgram(full.data());
    return 0;
  }
  if (parameter != "CLOSE_START_PROGRAM") return 0;
  const std::string name = ProcessFullName("", sNameProcess);
  int16_t hidden = 0;
  std::string ending = full;
  (void)GetTaskStateByProgram(ending.data(), &hidden);
  {
    win32::Guard guard(ExecutiveLock());
    // The context is opened before a command is taken, so a program that cannot be opened leaves
    // the list as it was. If no command is to be had, nothing owns the context yet and it must be
    // freed here.
    ExecutionContext* context = Language().OpenGpProgram(full.c_str(), name.c_str());
    if (context == nullptr) return Refuse(piError, 3);
    CommandRecord* task =
        ProcessStepList != nullptr ? CommandPool.NewCommand(ProcessStepList) : nullptr;
    if (task == nullptr) {
      Language().FreeExecutionContext(context);
      return Refuse(piError, 3);
    }
    // The command is already on ProcessStepList; its fields are filled before the lock is released
    // so that no holder of the lock finds it half made.
    task->ownerKind = kOwnerGpTask;
    task->handle = AllocHandle(HandleKind::Task);
    task->resident = hidden;
    task->completionKind = kCompletionProgramRun;
    task->programContext = context;
  }
  // Set after the lock is released, so the woken worker does not run straight into it.
  WorkerEvent(WorkerId::ProcessStep).Set();
  return 0;
}

ProcessParametersOutcome GetTaskProcessParameters(std::string_view sPathProcess,
                                                  std::string_view sNameProcess,
                                                  const std::string& name, int iFirstParameter,
                                                  int iLastParameter, int* piNumberValue,
                                                  com::VARIANT* pdVar, int* piError) {
  const bool line = name == "PROGRAMCOUNTER";
  // A name not handled here answers Done with all outputs untouched.
  if (!line && name != "INSTRUCTIONINPROGRESS") return ProcessParametersOutcome::Done;
  const auto refuse = [&] {
    (void)RefuseRead(pdVar, piError);
    return ProcessParametersOutcome::Refused;
  };
  if (iFirstParameter != 1 || iLastParameter != 1) return refuse();
  const std::string full = ProcessFullName(sPathProcess, sNameProcess);
  std::unique_ptr<com::SafeArray> array;
  {
    win32::Guard guard(ExecutiveLock());
    CommandRecord* task = FirstTask(kProcessParametersOrder,
                                    [&](CommandRecord* command) { return Runs(command, full); });
    const ExecutionContext* context = task != nullptr ? ProgramContext(task, full) : nullptr;
    if (context == nullptr) return refuse();
    if (line) {
      // With lastFetchedLine 12, the client gets 11 and the focus becomes 11, the same subtraction
      // that the register read compares with.
      const int32_t current = context->lastFetchedLine - 1;
      DebugFocusLine().store(current);
      array = com::SafeArray::FromDoubles({static_cast<double>(current)});
    } else {
      // Between instructions the pointer may be null; the answer is then one empty text, not a
      // refusal. The length is bounded by the buffer because a text that fills it has no
      // terminator.
      const GpInstruction* instruction = task->instruction;
      const std::string_view text =
          instruction != nullptr
              ? std::string_view(instruction->sourceText,
                                 strnlen(instruction->sourceText, sizeof instruction->sourceText))
              : std::string_view();
      std::vector<com::Bstr> texts;
      texts.push_back(com::Bstr::FromCp1252(text));
      array = com::SafeArray::FromTexts(std::move(texts));
    }
  }
  if (Answer(std::move(array), 1, piNumberValue, pdVar, piError) != 0) {
    return ProcessParametersOutcome::Refused;
  }
  return ProcessParametersOutcome::Done;
}
