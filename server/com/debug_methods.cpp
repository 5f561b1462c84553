/*
 * Runs single instructions sent by a client, keeps the list of break points, and finds the value a
 * debugger shows for a selected text. An instruction is either handed to a program loader or
 * compiled and queued for the process-step thread, which is woken to take it. Break points live in
 * a pooled list read and changed under the pool's lock, next to a global switch. A debug value is
 * looked for among the digital points first, then in the tasks whose program holds the line, under
 * the executive lock. The methods return 0 or 1 and give the reason through piError.
 */
#include "server/com/debug_methods.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/win32/event.h"
#include "platform/win32/lock.h"
#include "server/com/process_methods.h"
#include "server/com/system_status_methods.h"
#include "server/com/task_register_methods.h"
#include "server/config/element_definitions.h"
#include "server/config/expression_evaluator.h"
#include "server/config/instruction_table.h"
#include "server/config/system_elements.h"
#include "server/devicelink/io_points.h"
#include "server/executive/event_signals.h"
#include "server/executive/language_runtime.h"
#include "server/executive/process_step_thread.h"
#include "server/executive/task_registry.h"
#include "server/executive/worker_threads.h"
#include "server/iso/cnc/cnc_program_load.h"
#include "server/iso/drill/drill_program_load.h"
#include "server/iso/lathe/lathe_program_load.h"
#include "server/language/gp_compiler.h"
#include "server/language/logic_instructions.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/handle_pools.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr size_t kInstructionChars = 255;  // a converted instruction line
constexpr size_t kTextChars = 127;         // a file name, a debugger text
// Put in place of a completion value of 0 when the caller waits, so that a waiting caller's
// command never carries 0.
constexpr int32_t kNotifyForSynchronous = 2;
constexpr int kBreakPointOff = 0;
constexpr int kBreakPointOn = 1;
constexpr int kBreakPointAdd = 2;
constexpr int kBreakPointRemove = 3;
constexpr int kBreakPointClear = 99;

// Lets a method set the reason and leave in one statement. piError may be null; the result is 1
// all the same.
int Refuse(int* piError, int error) {
  if (piError != nullptr) *piError = error;
  return 1;
}

// ---- break points (under the pool's lock) ----

BreakPointRecord* FindBreakPoint(const std::string& full, int32_t line) {
  // List positions count from 1, and the null after the last entry ends the search; an empty list
  // gives null at once. The caller holds the pool's lock and must keep it for as long as it uses
  // the returned record.
  for (int32_t p = 1;; ++p) {
    BreakPointRecord* entry = BreakPointPool.ListGetAt(BreakPointList, p);
    if (entry == nullptr) return nullptr;
    // The line is compared first because it is cheap. The name must match in full and in case, and
    // the bound keeps the comparison within the record's buffer.
    if (entry->line == line &&
        std::strncmp(entry->fileName, full.c_str(), sizeof entry->fileName) == 0) {
      return entry;
    }
  }
}

// Takes the pool's lock itself, so SetBreakPointMethod calls it before taking that lock for its
// own search.
void ClearBreakPoints() {
  win32::Guard guard(BreakPointPool.Lock());
  // Always takes position 1: recycling an entry moves the rest up, so a counting index would skip
  // every second one.
  while (BreakPointRecord* entry = BreakPointPool.ListGetAt(BreakPointList, 1)) {
    BreakPointPool.RecycleBreakPoint(BreakPointList, entry);
  }
}

// ---- debug values ----

// "c" or "t" and digits, the first not 0: the kind and n; kPlOperandNone otherwise.
int16_t SelectedOperand(std::string_view text, int32_t* n) {
  // The length limit keeps n between 1 and 999, so the sum below can't overflow. "c12" gives
  // counter 12, while "t0", "c" and "t1234" give no operand.
  if (text.size() < 2 || text.size() > 4 || text[1] < '1' || text[1] > '9') {
    return kPlOperandNone;
  }
  // Through unsigned char, because tolower is undefined for the negative values that accented
  // letters have where char is signed.
  const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  if (letter != 'c' && letter != 't') return kPlOperandNone;
  int32_t value = 0;
  for (const char c : text.substr(1)) {
    if (c < '0' || c > '9') return kPlOperandNone;
    value = value * 10 + (c - '0');
  }
  *n = value;
  return letter == 'c' ? kPlOperandCounter : kPlOperandTimer;
}

// n counts from 1 and must already be within the timers, as LineValue checks; only a missing state
// is handled here, as 0.
double TimerValue(const PlTaskState* state, int32_t n) {
  return state != nullptr ? static_cast<double>(state->timers[n - 1].elapsed) : 0.0;
}
double CounterValue(const PlTaskState* state, int32_t n) {
  // Read as unsigned, so a stored count of -1 shows as 4294967295 and not as a negative number.
  return state != nullptr ? static_cast<double>(static_cast<uint32_t>(state->counters[n - 1].count))
                          : 0.0;
}

// False means the name is not a point of this kind, which lets the caller try the next kind; a
// point that reads 0 is still found.
bool PointValue(ElementKind kind, std::string_view name, double* value) {
  const int slot = FindIoPointSlot(kind, name);
  const IoPointTable table = IoPointTableOf(kind);
  if (slot < 0 || slot >= table.slotCount || table.slots[slot] == nullptr) return false;
  const IoPointDefinition& point = *table.slots[slot];
  uint8_t bit = 0;
  if (kind == ElementKind::DigitalInput) {
    ReadInputBit(point.number, &bit, slot);
  } else {
    ReadOutputBit(point.number, &bit, slot);
  }
  *value = bit != 0 ? 1.0 : 0.0;
  return true;
}

// The group of kind named name (the name of a multi-bit point before its bits were suffixed):
// its points, numbered on from the group's own point, read in one batch and packed, the first
// in bit 0. False when no group has the name.
bool GroupValue(ElementKind kind, std::string_view name, double* value) {
  // An empty name would otherwise match the first multi-bit point whose stored name is empty.
  if (name.empty()) return false;
  const IoPointTable table = IoPointTableOf(kind);
  const IoPointDefinition* group = nullptr;
  for (int slot = 0; slot < table.slotCount && group == nullptr; ++slot) {
    const IoPointDefinition* point = table.slots[slot];
    // Skips empty slots, single bits, and points that themselves came out of a group, so that only
    // the group's own point can match.
    if (point == nullptr || point->expandedFrom != 0 ||
        point->dataType == static_cast<int16_t>(IoDataType::Bit)) {
      continue;
    }
    if (std::string_view(point->multiBitName,
                         strnlen(point->multiBitName, sizeof point->multiBitName)) == name) {
      group = point;
    }
  }
  if (group == nullptr) return false;
  // 16 bits stand for every data type other than byte and nibble.
  int width = 16;
  if (group->dataType == static_cast<int16_t>(IoDataType::Byte)) width = 8;
  if (group->dataType == static_cast<int16_t>(IoDataType::Nibble)) width = 4;
  VosDrvPlcRecord batch;
  int slots[kPlcBatchMaxEntries] = {};
  int count = 0;
  // Numbers count from 1 and slots from 0. Reading stops at the table's end or at the first gap: a
  // byte group starting at 30 in a table of 32 reads 30, 31 and 32, and its other five bits stay
  // 0.
  for (; count < width; ++count) {
    const int number = group->number + count;
    if (number > table.slotCount || table.slots[number - 1] == nullptr) break;
    batch.entries[count].point = static_cast<int16_t>(number);
    batch.entries[count].value = 0;
    slots[count] = number - 1;
  }
  batch.count = static_cast<int16_t>(count);
  if (kind == ElementKind::DigitalInput) {
    ReadInputBits(&batch, slots);
  } else {
    ReadOutputBits(&batch, slots);
  }
  uint32_t packed = 0;
  // Entry k becomes bit k: the readings 1, 0, 1 give 5.
  for (int k = 0; k < count; ++k) {
    if ((batch.entries[k].value & 1) != 0) packed |= 1u << k;
  }
  *value = static_cast<double>(packed);
  return true;
}

// The source lines (from 0) of the context's program.
bool ProgramHoldsLine(const ExecutionContext& context, int32_t line) {
  const CompiledProgram* program = context.program;
  if (program == nullptr || program->lineIndex == nullptr) return false;
  const auto* first = static_cast<const GpLineRecord*>(program->lineIndex->list.first);
  const auto* last = static_cast<const GpLineRecord*>(program->lineIndex->list.last);
  if (first == nullptr || last == nullptr) return false;
  return line >= first->sourceLine - 1 && line <= last->sourceLine - 1;
}

// The value the line's instruction shows for the selection; false when none.
bool LineValue(const GpInstruction* line, const PlTaskState* state, bool evaluated, double value,
               std::string_view selection, double* out) {
  // A line that did not compile gives 0 for both codes, so it is treated as no known instruction
  // and an evaluated selection is shown as it is.
  const uint32_t family = line != nullptr ? line->familyCode : 0;
  const uint32_t code = line != nullptr ? line->code : 0;
  const auto is = [code](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (code == PackInstructionCode(name)) return true;
    }
    return false;
  };
  const bool logic = family == PackInstructionCode("PL");
  // The selection is no valid expression. It can still name a counter or timer, as "c5" does, but
  // only on these logic instructions. SelectedOperand has made sure n is at least 1, so just the
  // upper bound is checked.
  if (!evaluated) {
    int32_t n = 0;
    if (!logic || !is({"LD", "LDN", "OR", "NOR", "AND", "NAN"})) return false;
    const int16_t kind = SelectedOperand(selection, &n);
    if (kind == kPlOperandCounter && n <= kPlCounters) {
      *out = CounterValue(state, n);
      return true;
    }
    if (kind == kPlOperandTimer && n <= kPlTimers) {
      *out = TimerValue(state, n);
      return true;
    }
    return false;
  }
  *out = value;
  // From here the evaluated number is taken as an operand's number: on a TON line a selection
  // worth 3 shows the elapsed time of timer 3. When k is out of range, the evaluated value set
  // above stands.
  const int32_t k = DoubleToInt32(std::trunc(value));
  if (logic && is({"TON", "TOR"}) && k >= 1 && k <= kPlTimers) {
    *out = TimerValue(state, k);
  } else if (logic && is({"CUD", "CLU"}) && k >= 1 && k <= kPlCounters) {
    *out = CounterValue(state, k);
  } else if (logic && is({"NET"}) && k >= 0 && k < kPlNetworks) {
    *out = state != nullptr ? static_cast<double>(state->history[k] & 1u) : 0.0;
  } else if (family == PackInstructionCode("LM") && is({"EVC", "EVG", "EVS", "EVW"})) {
    // Signals count from 1 and are packed 32 to a word: signal 33 is bit 0 of word 1.
    const int32_t n = k;
    const EventSignalWords& words = EventSignals();
    const bool set =
        n >= 1 && n <= kEventSignalCount && ((words[(n - 1) / 32] >> ((n - 1) % 32)) & 1u) != 0;
    *out = set ? 1.0 : 0.0;
  }
  return true;
}

}  // namespace

// Only subsystem 1 gets as far as the compiler and the queue; 2, 4 and 5 pass the text to their
// own loader. Without kCallerSynchronous, a return of 0 for subsystem 1 means queued, not yet run.
int ExecSubSystemInstructionMethod(int iNumberSubSystem, std::string_view sNameInstruction,
                                   int iKeyInstructionIdentify, int iKeyNotifyEndInstruction,
                                   int* piError, int iCookie) {
  if (piError != nullptr) *piError = 0;
  const SubSystemAddress address = DecodeSubSystem(iNumberSubSystem, false);
  if (address.subSystem < 1 || address.subSystem > 5) return Refuse(piError, 1);
  // A cut line could run another instruction than the one sent (a number cut short).
  if (sNameInstruction.size() > kInstructionChars) return Refuse(piError, 2);
  const std::string line(sNameInstruction);
  const auto head = static_cast<int16_t>(address.headAddressed ? address.head : 0);
  switch (address.subSystem) {
    case 2:
      return ReloadIsoProgramCnc(line, head, nullptr, 0) != 0 ? Refuse(piError, 2) : 0;
    case 4:
      return ReloadIsoProgramTornio(line, head, nullptr, 0) != 0 ? Refuse(piError, 2) : 0;
    case 5:
      return ReloadIsoProgramForatrice(line, head, nullptr, 0) != 0 ? Refuse(piError, 2) : 0;
    case 3:
      return 0;
    default:
      break;
  }
  // The block belongs to this method until it is stored in a command, so each refusal before that
  // has to release it.
  GpInstruction* instruction = Language().CompileGpLine(line.c_str());
  // A mnemonic the table does not know compiles to family 0, which would only fail once it
  // runs: the client hears it now.
  if (instruction != nullptr && instruction->familyCode == 0 && instruction->code == 0) {
    ReleaseBlock(instruction);
    instruction = nullptr;
  }
  if (instruction == nullptr) return Refuse(piError, 2);
  win32::Event* done = nullptr;
  {
    // The command is filled in under the lock from creation to last field, so a thread that takes
    // the same lock never sees it half made.
    win32::Guard guard(ExecutiveLock());
    CommandRecord* command =
        ProcessStepList != nullptr ? CommandPool.NewCommand(ProcessStepList) : nullptr;
    if (command == nullptr) {
      ReleaseBlock(instruction);
      return Refuse(piError, 2);
    }
    command->handle = AllocHandle(HandleKind::Task);
    command->completionKind = kCompletionInstruction;
    command->completionValue = iKeyNotifyEndInstruction;
    command->completionParameter = iKeyInstructionIdentify;
    command->caller = iCookie;
    command->instruction = instruction;
    if (iCookie == kCallerSynchronous) {
      // Created before the lock is left: a command taken up at once must already carry the event,
      // or its caller would wait for nothing.
      done = new win32::Event(false, false);
      command->callerEvent = done;
      if (command->completionValue == 0) command->completionValue = kNotifyForSynchronous;
    }
  }
  // Set after the lock is released, so the woken thread need not block on it. The wait below has
  // to be outside the lock too, as the instruction could otherwise not proceed.
  WorkerEvent(WorkerId::ProcessStep).Set();
  if (done != nullptr) {
    done->Wait();
    // This side owns the event and frees it right after the wait, so whoever signals it must not
    // touch it afterwards.
    delete done;
  }
  return 0;
}

int KillSubSystemInstructionMethod(int iNumberSubSystem, int* piError) {
  if (piError != nullptr) *piError = 0;
  const SubSystemAddress address = DecodeSubSystem(iNumberSubSystem, false);
  if (address.subSystem < 1 || address.subSystem > 5) return Refuse(piError, 1);
  return 0;
}

int SetBreakPointMethod(int iNumberSubSystem, int iMode, std::string_view sPathProcess,
                        std::string_view sFileName, int iLineNumber, int* piError) {
  if (piError != nullptr) *piError = 0;
  if (iNumberSubSystem < 1 || iNumberSubSystem > 3) return Refuse(piError, 1);
  if (iNumberSubSystem != 1) return 0;
  switch (iMode) {
    // The list is kept, so switching on again brings back the same break points; only the
    // debugger's focus is dropped.
    case kBreakPointOff:
      BreakPointSwitch.store(0);
      DebugFocusLine().store(kNoDebugFocus);
      return 0;
    case kBreakPointOn:
      BreakPointSwitch.store(1);
      return 0;
    // The order matters: programs are let go last, when neither an entry nor the switch can stop
    // them again.
    case kBreakPointClear:
      ClearBreakPoints();
      BreakPointSwitch.store(0);
      ReleaseBreakPointStops();
      return 0;
    // The switch goes on before the checks below, so it stays on even when the addition is
    // refused.
    case kBreakPointAdd:
      BreakPointSwitch.store(1);
      break;
    case kBreakPointRemove:
      break;
    default:
      return Refuse(piError, 2);
  }
  // Empty for a name longer than its buffer: it names no program.
  const std::string full = ProcessFullName(sPathProcess, sFileName);
  // A name as long as the buffer is refused as well, since its closing zero needs the last byte.
  if (full.empty() || full.size() >= sizeof(BreakPointRecord::fileName) ||
      BreakPointList == nullptr) {
    return Refuse(piError, 3);
  }
  // Search and change share one lock; otherwise two clients could both find nothing and add the
  // same break point twice.
  win32::Guard guard(BreakPointPool.Lock());
  BreakPointRecord* found = FindBreakPoint(full, iLineNumber);
  if (iMode == kBreakPointRemove) {
    if (found == nullptr) return Refuse(piError, 3);
    BreakPointPool.RecycleBreakPoint(BreakPointList, found);
    return 0;
  }
  if (found != nullptr) return Refuse(piError, 4);
  BreakPointRecord* entry = BreakPointPool.NewBreakPoint(BreakPointList);
  if (entry == nullptr) return Refuse(piError, 3);
  std::memcpy(entry->fileName, full.data(), full.size());
  // The terminator ends the name for FindBreakPoint, whatever a reused record held behind it.
  entry->fileName[full.size()] = '\0';
  entry->line = iLineNumber;
  return 0;
}

int GetSubSystemBreakPointsProcessesMethod(int iNumberSubSystem, int* piNumberBreakPoint,
                                           com::VARIANT* pVarPathAndNameProcess,
                                           com::VARIANT* pVarRecordNumber, int* piError) {
  if (piError != nullptr) *piError = 0;
  if (piNumberBreakPoint != nullptr) *piNumberBreakPoint = 0;
  if (iNumberSubSystem < 1 || iNumberSubSystem > 3) return Refuse(piError, 1);
  if (iNumberSubSystem != 1) return 0;
  std::vector<com::Bstr> names;
  std::vector<double> lines;
  if (BreakPointList != nullptr) {
    // The entries are copied out under the lock and the arrays built after it, so names and lines
    // come from one state of the list and stay paired by index.
    win32::Guard guard(BreakPointPool.Lock());
    for (int32_t p = 1;; ++p) {
      const BreakPointRecord* entry = BreakPointPool.ListGetAt(BreakPointList, p);
      if (entry == nullptr) break;
      names.push_back(com::Bstr::FromCp1252(
          std::string_view(entry->fileName, strnlen(entry->fileName, sizeof entry->fileName))));
      lines.push_back(static_cast<double>(entry->line));
    }
  }
  const size_t count = lines.size();
  std::unique_ptr<com::SafeArray> nameArray;
  std::unique_ptr<com::SafeArray> lineArray;
  if (count != 0) {
    nameArray = com::SafeArray::FromTexts(std::move(names));
    lineArray = com::SafeArray::FromDoubles(std::move(lines));
  }
  // Reached with an empty list too: both variants become 0 and the count stays 0, so the client
  // never gets one array without the other.
  if (nameArray == nullptr || lineArray == nullptr) {
    if (pVarPathAndNameProcess != nullptr) *pVarPathAndNameProcess = com::VARIANT::Int16(0);
    if (pVarRecordNumber != nullptr) *pVarRecordNumber = com::VARIANT::Int16(0);
    return Refuse(piError, 3);
  }
  if (pVarPathAndNameProcess != nullptr) {
    *pVarPathAndNameProcess = com::VARIANT::Array(std::move(nameArray));
  }
  if (pVarRecordNumber != nullptr) *pVarRecordNumber = com::VARIANT::Array(std::move(lineArray));
  if (piNumberBreakPoint != nullptr) *piNumberBreakPoint = static_cast<int>(count);
  return 0;
}

int GetValueDebugMethod(int iNumberSubSystem, std::string_view sPathProcess,
                        std::string_view sNameProcess, std::string_view sLinea,
                        std::string_view sStringaSelezionata, int iNumLinea, double* dRetValue,
                        int* piError) {
  // Stands for "no value" until found() replaces it; the method returns 0 in both cases.
  if (piError != nullptr) *piError = -1;
  if (dRetValue != nullptr) *dRetValue = 0.0;
  if (iNumberSubSystem != 1) return 0;
  // The limit on the selection also protects the copy into the fixed buffer further down.
  if (sPathProcess.size() > kTextChars || sNameProcess.size() > kTextChars ||
      sLinea.size() > kTextChars || sStringaSelezionata.size() > kTextChars) {
    return 0;
  }
  double value = 0.0;
  const auto found = [&](double v) {
    if (dRetValue != nullptr) *dRetValue = v;
    if (piError != nullptr) *piError = 0;
    return 0;
  };
  // Inputs go before outputs and single points before groups, so on equal names the first in that
  // order is shown and no task is searched.
  for (const ElementKind kind : {ElementKind::DigitalInput, ElementKind::DigitalOutput}) {
    if (PointValue(kind, sStringaSelezionata, &value)) return found(value);
  }
  for (const ElementKind kind : {ElementKind::DigitalInput, ElementKind::DigitalOutput}) {
    if (GroupValue(kind, sStringaSelezionata, &value)) return found(value);
  }
  const std::string full = ProcessFullName(sPathProcess, sNameProcess);
  std::string lineText(sLinea);
  for (char& c : lineText) {
    if (c == '\t' || c == '\x1a') c = ' ';
  }
  // Compiled before the lock is taken, to hold up the executive no longer than needed. The result
  // may be null, which LineValue accepts.
  GpInstruction* line = ::CompileGpLine(lineText.c_str());
  double shown = 0.0;
  bool have = false;
  {
    // Held until the value is worked out, because the task, its context and its logic state are
    // used by pointer.
    win32::Guard guard(ExecutiveLock());
    ExecutionContext* context = nullptr;
    CommandRecord* task = nullptr;
    for (const TaskList which : kValueDebugOrder) {
      CommandList* list = CommandListOf(which);
      // Once a task is found the remaining lists are passed over, so the order of kValueDebugOrder
      // decides between tasks running the same program.
      if (list == nullptr || task != nullptr) continue;
      for (int32_t i = 1; i <= list->list.count; ++i) {
        CommandRecord* command = CommandPool.ListGetAt(list, i);
        if (command == nullptr) break;
        // The context is looked at only after FindHeadProgram reports success. The line must be in
        // that program too, so a task that is elsewhere is passed by.
        if (!full.empty() && FindHeadProgram(command, full.c_str(), &context) != 0 &&
            ProgramHoldsLine(*context, iNumLinea)) {
          task = command;
          break;
        }
      }
    }
    if (task != nullptr) {
      // Zeroed and one byte longer than the limit, so the copied text always ends in a zero.
      char expression[kTextChars + 1] = {};
      std::memcpy(expression, sStringaSelezionata.data(), sStringaSelezionata.size());
      const bool evaluated = EvaluateExpression(context, expression, value) == ExpressionResult::Ok;
      have = LineValue(line, TaskLogicState(*task), evaluated, value, sStringaSelezionata, &shown);
    }
  }
  ReleaseBlock(line);
  return have ? found(shown) : 0;
}
