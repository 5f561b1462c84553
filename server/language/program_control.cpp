/*
 * Executes the instructions that steer a program: jumps, section and program calls, task starts,
 * and the ends of programs and processes. ExecProgramControlInstruction picks a handler by the
 * packed code; the handler reads its operands with ReadArguments and reports through a result
 * code. Jumps move the position within the command's current context. Cal puts a new context on
 * top of the caller's, while Tsk goes through StartAutomationTask, which prepares a context with
 * no caller and queues it as a task of its own. Both share the parsing of the call head, the
 * opening of programs, the entry lookup and the storing of parameters.
 */
#include "server/language/program_control.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32/lock.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/instruction_table.h"
#include "server/config/server_paths.h"
#include "server/executive/language_runtime.h"
#include "server/executive/process_step_thread.h"
#include "server/executive/program_limits.h"
#include "server/executive/task_registry.h"
#include "server/language/hold_instruction.h"
#include "server/language/instruction_arguments.h"
#include "server/language/instruction_dispatch.h"
#include "server/language/labels.h"
#include "server/language/program_store.h"
#include "server/language/task_management.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"

namespace {

using Result = InstructionResult;

constexpr int16_t Code(Result r) { return ResultCode(r); }

// The mnemonics are packed once at start-up, so that dispatch compares integers instead of text.
const uint32_t kJmp = PackInstructionCode("JMP");
const uint32_t kJeq = PackInstructionCode("JEQ");
const uint32_t kJne = PackInstructionCode("JNE");
const uint32_t kJgt = PackInstructionCode("JGT");
const uint32_t kJge = PackInstructionCode("JGE");
const uint32_t kJlt = PackInstructionCode("JLT");
const uint32_t kJle = PackInstructionCode("JLE");
const uint32_t kJrn = PackInstructionCode("JRN");
const uint32_t kJnr = PackInstructionCode("JNR");
const uint32_t kJas = PackInstructionCode("JAS");
const uint32_t kJac = PackInstructionCode("JAC");
const uint32_t kJos = PackInstructionCode("JOS");
const uint32_t kJoc = PackInstructionCode("JOC");
const uint32_t kCal = PackInstructionCode("CAL");
const uint32_t kRet = PackInstructionCode("RET");
const uint32_t kTsk = PackInstructionCode("TSK");
const uint32_t kTkm = PackInstructionCode("TKM");
const uint32_t kHld = PackInstructionCode("HLD");
const uint32_t kEnd = PackInstructionCode("END");
const uint32_t kFor = PackInstructionCode("FOR");
const uint32_t kNex = PackInstructionCode("NEX");

constexpr size_t kPathChars = sizeof(ProgramRecord{}.name);  // with the terminator
// Compared with end - start, so a range may hold up to 10001 values, a count that still fits in
// int16_t.
constexpr int kLongestRange = 10000;

// The decimal text of a value truncated to 16 bits, as labels made from values are named.
std::string DecimalLabel(double value) {
  // The cast keeps the low 16 bits: 12 gives "12", while 70000 gives "4464".
  return std::to_string(static_cast<int16_t>(DoubleToInt32(value)));
}

// A label or name operand: its compact text, or the decimal value of a variable.
std::string NameOf(const InstructionArgument& a) {
  return IsVariable(a) ? DecimalLabel(a.value) : std::string(a.compactText);
}

// ---- jumps ----

int16_t MapJump(int16_t jumped) {
  if (jumped == kLabelJumped) return Code(Result::Done);
  if (jumped == kLabelDuplicated) return Code(Result::NotLogged);
  // Any jump result other than the two above is reported as a missing label.
  return Code(Result::LabelNotFound);
}

int16_t JumpTo(CommandRecord& command, const std::string& label) {
  if (command.programContext == nullptr) return Code(Result::NoContext);
  return MapJump(JumpToLabel(command.programContext, label.c_str()));
}

int16_t Jmp(CommandRecord& command) {
  // JMP takes one operand; the second place exists only so that a surplus operand can be noticed.
  InstructionArgument a[2];
  const int count = ReadArguments(command, a, 2);
  if (count == 0) return Code(Result::LabelNotFound);
  if (count > 1) return Code(Result::TooManyArguments);
  if (command.programContext == nullptr) return Code(Result::NoContext);
  const int16_t jumped = JumpToLabel(command.programContext, NameOf(a[0]).c_str());
  // A jump made and a duplicated label both end here; only a label that was not found goes on to
  // the cases below.
  if (jumped != kLabelNotFound) return MapJump(jumped);
  // A computed jump to a label that does not exist goes on with the next instruction.
  if (IsVariable(a[0])) return Code(Result::Done);
  // A plain number has already been looked up by its text, so it gets no second try.
  if (a[0].kind == static_cast<int16_t>(ArgumentKind::Number)) return Code(Result::LabelNotFound);
  double value = 0.0;
  if (!ArgumentValue(a[0], &command, value)) return Code(Result::LabelNotFound);
  // An expression is sought first by its text and then by its value: "5+5" is tried as the label
  // "5+5" and after that as "10".
  return JumpTo(command, DecimalLabel(value));
}

// v holds A and B, or for JRN and JNR the tested value and its lower and upper limits. Callers
// pass only the codes named here, since any other would be treated as JOC.
bool Holds(uint32_t code, const double* v) {
  const double x = v[0];
  const double y = v[1];
  const int32_t a = DoubleToInt32(x);
  const int32_t b = DoubleToInt32(y);
  if (code == kJgt) return x > y;
  if (code == kJge) return x >= y;
  if (code == kJlt) return !(x >= y);  // an unordered operand jumps
  if (code == kJle) return !(x > y);
  // Both limits belong to the range: with limits 2 and 5, the value 5 jumps on JRN and not on JNR.
  // If the lower limit exceeds the upper, no value is in range.
  if (code == kJrn) return v[1] <= x && x <= v[2];
  if (code == kJnr) return x < v[1] || x > v[2];
  // Every bit set in A must be set in B: A 5 and B 7 jump, A 5 and B 4 do not.
  if (code == kJas) return (a & b) == a;
  if (code == kJac) return (a & b) == 0;
  // Jumps when either value has a bit set, so it fails only when both are 0.
  if (code == kJos) return (a | b) != 0;
  // Jumps when B has a bit that A lacks: A 5 and B 2 give 7 and jump, A 5 and B 4 give 5 and do
  // not.
  return (a | b) != a;  // JOC
}

// Two- and three-operand jumps: the operands, then the label, nothing after it.
int16_t CompareJump(CommandRecord& command, uint32_t code) {
  const int operands = code == kJrn || code == kJnr ? 3 : 2;
  InstructionArgument a[5];
  // One argument more than the operands and the label is asked for, so that a surplus shows in
  // count. The array's five places cover the three-operand case.
  const int count = ReadArguments(command, a, operands + 2);
  double values[3] = {};
  for (int i = 0; i < operands && i < count; ++i) {
    // Operands are evaluated before the count is checked, so a bad expression is reported ahead of
    // a wrong number of arguments.
    if (!ArgumentValue(a[i], &command, values[i])) return Code(Result::ExpressionError);
  }
  if (count > operands + 1) return Code(Result::TooManyArguments);
  if (count < operands + 1) return Code(Result::ExpressionError);
  // The label is looked up only when the condition holds; a missing label goes unreported while
  // the jump is not taken.
  if (!Holds(code, values)) return Code(Result::Done);
  return JumpTo(command, NameOf(a[operands]));
}

// JEQ and JNE: A, one or more values, the label.
int16_t ValueJump(CommandRecord& command, bool equal) {
  InstructionArgument a[kMostArguments];
  double values[kMostArguments];
  const int count = ReadArguments(command, a, kMostArguments);
  if (count < 3) return Code(Result::ExpressionError);
  std::string label;
  for (int i = 0; i < count; ++i) {
    const bool evaluated = ArgumentValue(a[i], &command, values[i]);
    // With at least three arguments, indexes 0 and 1 are A and the first compared value, never the
    // label, so both must evaluate.
    if (!evaluated && i < 2) return Code(Result::ExpressionError);
    if (!evaluated) values[i] = 0.0;  // so that a label can stand in the last place
    if (i == count - 1) {
      // A variable, or an evaluated operand of a kind up to Other, names the label by its value;
      // otherwise the text is the label.
      const bool valued =
          IsVariable(a[i]) || (evaluated && a[i].kind <= static_cast<int16_t>(ArgumentKind::Other));
      label = valued ? DecimalLabel(values[i]) : std::string(a[i].compactText);
    }
  }
  bool any = false;
  bool all = true;
  // The label in the last place is left out. With A 3 and the values 1 and 3, JEQ jumps because
  // one matches and JNE does not; with 1 and 2 it is the other way round. Values must match
  // exactly, without a tolerance.
  for (int i = 1; i < count - 1; ++i) {
    const bool same = values[0] == values[i];
    any = any || same;
    all = all && !same;
  }
  if (!(equal ? any : all)) return Code(Result::Done);
  return JumpTo(command, label);
}

// ---- FOR ----

int16_t For(CommandRecord& command) {
  InstructionArgument a[4];
  const int count = ReadArguments(command, a, 4);
  // The first operand must be a variable. The others are evaluated only to find errors, and their
  // values are dropped.
  if (count == 0 || !IsVariable(a[0])) return Code(Result::NotAVariable);
  for (int i = 1; i < count; ++i) {
    double value = 0.0;
    if (!ArgumentValue(a[i], &command, value)) return Code(Result::ExpressionError);
  }
  return Code(Result::Done);
}

// ---- CAL and TSK ----

void Upper(std::string& text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// What CAL and TSK read before their parameters.
struct CallHead {
  std::string entry;    // section (CAL) or task label (TSK); empty: the program's start
  std::string program;  // upper case; empty: none named
  int parameters = 1;   // index of the first parameter
};

// Splits the operands into entry, program and the place where the parameters begin. A ':' after
// the first operand means that no program is named and the parameters follow at once.
int16_t ReadCallHead(const InstructionArgument* a, int count, CallHead& head) {
  head.entry = count > 0 ? NameOf(a[0]) : std::string();
  head.parameters = 1;
  if (count <= 1 || a[0].separator == ':') return Code(Result::Done);
  const InstructionArgument& name = a[1];
  // A variable can give the program's name, through its decimal value, only when a ':' follows it.
  if (IsVariable(name) && name.separator != ':') return Code(Result::NoContext);
  head.program = NameOf(name);
  head.parameters = 2;
  // A path with a drive letter arrives split at its ':'.
  if (head.program.size() <= 1 && count > 2 && a[2].compactText[0] == '\\') {
    head.program += ':';
    head.program += a[2].compactText;
    head.parameters = 3;
  }
  Upper(head.program);
  return Code(Result::Done);
}

// A list parameter: a number or variable keeps its index and letter, an expression is its
// value. False when it cannot be evaluated.
bool ReadParameter(InstructionArgument& a, const CommandRecord& command, TaskParameter& out) {
  out = TaskParameter{};
  if (a.kind >= static_cast<int16_t>(ArgumentKind::Number)) {
    out.value = a.value;
    // A plain number keeps the default index and letter; only a variable records where its value
    // came from.
    if (a.kind != static_cast<int16_t>(ArgumentKind::Number)) {
      out.index = a.index;
      out.letter = a.variableLetter;
    }
    return true;
  }
  return ArgumentValue(a, &command, out.value);
}

// Parameters into locals 1..count with their caller indexes and kinds; false when they are
// more than the context's locals.
bool StoreParameters(ExecutionContext& context, const TaskParameter* parameters, int count) {
  // Checked before the first write, so a refusal leaves the locals untouched. Local 1 is stored at
  // index 0.
  if (count > context.localCount) return false;
  for (int i = 0; i < count; ++i) {
    context.locals[i] = parameters[i].value;
    context.callerLocalIndex[i] = parameters[i].index;
    context.localKind[i] = parameters[i].letter;
  }
  return true;
}

// The context of the named program: the four paths tried in order, opened (or compiled
// afresh). Null when none opens.
ExecutionContext* OpenNamed(const std::string& firstPath, const std::string& name, bool fresh) {
  // For the name A, the first path and its ".PP" form are tried before plain A and A.PP. The first
  // one that opens wins, so a file without the extension is preferred in each place.
  const std::string tries[4][2] = {{firstPath, name},
                                   {firstPath + ".PP", name + ".PP"},
                                   {name, name},
                                   {name + ".PP", name + ".PP"}};
  for (const auto& [path, display] : tries) {
    // A length equal to kPathChars is refused too, because the stored name needs room for its
    // terminator.
    if (path.empty() || path.size() >= kPathChars) continue;  // not opened: it cannot be stored
    ExecutionContext* context = fresh ? CompileGpProgram(path.c_str(), display.c_str())
                                      : OpenGpProgram(path.c_str(), display.c_str());
    if (context != nullptr) return context;
  }
  return nullptr;
}

// The entry of section in callee (0 for none); the shared program's lookup goes through the
// caller, whose sections the callee then knows too. False when it is missing (logged).
bool FindEntry(ExecutionContext& callee, ExecutionContext* caller, bool shared,
               const std::string& section, int32_t& entry) {
  entry = 0;
  if (section.empty()) return true;
  const LabelCacheNode* node = nullptr;
  if (shared) {
    // The lookup comes before the copy, so that sections it adds to the caller's cache reach the
    // callee as well. A shared lookup needs a caller that is not null.
    node = FindSubprogramAfterLabels(caller, section.c_str());
    CopySectionCache(*caller, callee);
  } else {
    // Without a caller, the callee stands in as the first context of the lookup.
    node = FindSubprogram(caller != nullptr ? caller : &callee, &callee, section.c_str());
  }
  if (node == nullptr) return false;
  entry = node->index;
  return true;
}

// Cuts text that is too long and still terminates it. size must be at least 1, since size - 1
// would otherwise wrap around.
void CopyText(char* out, size_t size, const char* text) {
  const size_t n = std::min(std::strlen(text), size - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

// CAL's range form: the callee's locals 1..n are the caller's L or the globals start..end.
int16_t StoreRange(CommandRecord& command, const InstructionArgument& first,
                   const InstructionArgument& last, ExecutionContext& callee) {
  if (first.variableLetter != last.variableLetter) return Code(Result::ExpressionError);
  // A plain number gives its value as the index, while a variable gives its own number.
  const auto indexOf = [](const InstructionArgument& a) {
    return a.kind == static_cast<int16_t>(ArgumentKind::Number) ? DoubleToInt32(a.value)
                                                                : int32_t{a.index};
  };
  const int32_t start = indexOf(first);
  const int32_t end = indexOf(last);
  if (end < start || end - start > kLongestRange) return Code(Result::ExpressionError);
  // L3 to L5 gives n = 3, and the callee's locals 1 to 3 receive the caller's L3, L4 and L5.
  const auto n = static_cast<int16_t>(end - start + 1);
  if (n > callee.localCount) (void)GrowLocals(&callee, n);
  const char letter = first.variableLetter;
  const ExecutionContext* caller = command.programContext;
  int16_t result = Code(Result::Done);
  for (int16_t k = 0; k < n; ++k) {
    const int32_t index = start + k;
    double value = 0.0;
    if (letter == 'L') {
      if (caller != nullptr && index >= 1 && index <= caller->localCount) {
        value = caller->locals[index - 1];
      } else {
        // A missing caller local does not stop the loop: its place gets 0 and the rest are still
        // filled. Cal lets this result through and makes the call anyway.
        result = Code(Result::NoContext);
      }
    } else if (letter == 'G' && index >= 1 && index <= kHighestGlobalVariable) {
      value = GlobalVariables[index];
    }
    callee.locals[k] = value;
    // Each local remembers its caller index and letter, as StoreParameters does for single
    // parameters.
    callee.callerLocalIndex[k] = static_cast<int16_t>(index);
    callee.localKind[k] = letter;
  }
  return result;
}

// The block is freed under the allocator's lock and the pointer cleared. The reference that
// ExecProgramControlInstruction holds to the instruction is dead after this, so nothing may read
// it once Cal returns.
void ReleaseSingleInstruction(CommandRecord& command) {
  win32::Guard guard(AllocatorLock());
  ReleaseBlock(command.instruction);
  command.instruction = nullptr;
}

int16_t Cal(CommandRecord& command) {
  InstructionArgument a[kMostArguments];
  const int count = ReadArguments(command, a, kMostArguments, true);
  CallHead head;
  if (const int16_t r = ReadCallHead(a, count, head); r != 0) return r;
  const int p = head.parameters;
  // A ':' after the first parameter marks the range form, provided that parameter is a variable or
  // a plain number.
  const bool range = p < count && a[p].separator == ':' &&
                     (IsVariable(a[p]) || a[p].kind == static_cast<int16_t>(ArgumentKind::Number));
  // The range form takes exactly its two ends and nothing more.
  if (range && count != p + 2) return Code(Result::ExpressionError);
  TaskParameter parameters[kMostArguments];
  int parameterCount = 0;
  if (!range) {
    for (int i = p; i < count; ++i) {
      if (!ReadParameter(a[i], command, parameters[parameterCount++])) {
        return Code(Result::ExpressionError);
      }
    }
  }
  ExecutionContext* caller = command.programContext;
  // A call below the deepest level allowed (a call without end) ends the task, nothing opened.
  if (caller != nullptr &&
      caller->nestingLevel >= Limits().gpCallNesting.load(std::memory_order_relaxed)) {
    return Code(Result::TooDeep);
  }
  ExecutionContext* callee = nullptr;
  // With no program named, the callee runs the caller's own program, which therefore requires a
  // caller.
  const bool shared = head.program.empty();
  if (!shared) {
    callee = OpenNamed(Paths().PathPartProgramGP + head.program, head.program, false);
    if (callee == nullptr) return Code(Result::CannotOpen);
  } else {
    if (caller == nullptr) return Code(Result::NoProgramNamed);
    callee = ShareGpProgram(caller);
    if (callee == nullptr) return Code(Result::NoProgramNamed);
  }
  int32_t entry = 0;
  int16_t result = Code(Result::Done);
  // A section can be named only from within a program. The check follows the opening, so the
  // refusal goes through the common release below.
  if (!head.entry.empty() && caller == nullptr) {
    result = Code(Result::NoCallerContext);
  } else if (!FindEntry(*callee, caller, shared, head.entry, entry)) {
    result = Code(Result::NotLogged);
  } else if (range) {
    result = StoreRange(command, a[p], a[p + 1], *callee);
  } else if (!StoreParameters(*callee, parameters, parameterCount)) {
    result = Code(Result::BadArgument);
  }
  // NoContext can come only from StoreRange here and does not prevent the call; other failures
  // free the callee and leave the command on its caller.
  if (result != Code(Result::Done) && result != Code(Result::NoContext)) {
    FreeExecutionContext(callee);
    return result;
  }
  callee->caller = caller;
  callee->next = caller;
  if (caller != nullptr) {
    callee->nestingLevel = static_cast<int16_t>(caller->nestingLevel + 1);
    CopyText(callee->taskName, sizeof callee->taskName, caller->taskName);
  } else {
    // Without a caller context, the command's own single instruction is released, since the
    // command runs from the callee from now on.
    ReleaseSingleInstruction(command);
    callee->nestingLevel = 1;
    callee->taskName[0] = '\0';
  }
  callee->programCounter = entry;
  callee->startPosition = entry;
  // Installed last, once the callee is complete, so the failures above never expose a
  // half-prepared context to the command.
  command.programContext = callee;
  return result;
}

// TSK's parameters, up to the ':' that closes them, then the mode (the last one read).
int16_t ReadTaskParameters(CommandRecord& command, InstructionArgument* a, int count, int from,
                           TaskParameter* parameters, int& parameterCount, int32_t& mode) {
  parameterCount = 0;
  mode = 0;
  int i = from;
  for (; i < count; ++i) {
    const bool closes = a[i].separator == ':';
    // The argument that carries the closing ':' may fail to evaluate and is then left out; an
    // earlier one that fails is an error. With operands 1, 2 and a ':' followed by 3, the
    // parameters are 1 and 2 and the mode is 3.
    if (ReadParameter(a[i], command, parameters[parameterCount])) {
      ++parameterCount;
    } else if (!closes) {
      return Code(Result::ExpressionError);
    }
    if (closes) break;
  }
  // Steps past the closing argument. If no ':' was found, i is already at count, the loop does not
  // run and the mode stays 0.
  for (++i; i < count; ++i) {
    double value = 0.0;
    if (!ArgumentValue(a[i], &command, value)) return Code(Result::ExpressionError);
    mode = DoubleToInt32(value);
  }
  return Code(Result::Done);
}

// A task that runs the program of path (and path + ".PP") at label, or null.
CommandRecord* RunningTask(const std::string& path, const std::string& label) {
  for (const std::string& name : {path, path + ".PP"}) {
    if (name.size() >= kPathChars) continue;
    // FindTaskByProgram is given a copy, so each name is searched in a buffer of its own,
    // terminator included.
    char copy[kPathChars];
    std::memcpy(copy, name.c_str(), name.size() + 1);
    if (CommandRecord* task = FindTaskByProgram(copy, label.c_str())) return task;
  }
  return nullptr;
}

int16_t Tsk(CommandRecord& command) {
  InstructionArgument a[kMostArguments];
  const int count = ReadArguments(command, a, kMostArguments, true);
  CallHead head;
  if (const int16_t r = ReadCallHead(a, count, head); r != 0) return r;
  TaskParameter parameters[kMostArguments];
  int parameterCount = 0;
  int32_t mode = 0;
  // Operand errors return before any program is opened or any task looked up.
  if (const int16_t r =
          ReadTaskParameters(command, a, count, head.parameters, parameters, parameterCount, mode);
      r != 0) {
    return r;
  }
  return StartAutomationTask(command, head.program, head.entry, parameters, parameterCount, mode);
}

}  // namespace

// Mode 0 starts a task without looking for a running one. A nonzero mode starts none if the same
// program already runs at that entry: mode 2 reports AlreadyRunning, the others Done. Modes 3 and
// 4 compile the program afresh, and mode 4 also makes the new task run step by step.
int16_t StartAutomationTask(CommandRecord& command, const std::string& program,
                            const std::string& entry, const TaskParameter* parameters,
                            int parameterCount, int32_t mode) {
  ExecutionContext* starter = command.programContext;
  const CompiledProgram* own = starter != nullptr ? starter->program : nullptr;
  if (program.empty() && own == nullptr) return Code(Result::NoProgramNamed);
  // An empty program name means the starter's own program, found again by its stored path.
  const std::string firstPath =
      program.empty() ? std::string(own->name) : Paths().PathPartProgramGP + program;
  if (mode != 0 && RunningTask(firstPath, entry) != nullptr) {
    return mode == 2 ? Code(Result::AlreadyRunning) : Code(Result::Done);
  }
  const bool fresh = mode == 3 || mode == 4;
  // A program without a stored name has no path to open, so its context is shared from the
  // starter's.
  const bool shared = program.empty() && own->name[0] == '\0';
  ExecutionContext* context = nullptr;
  if (shared) {
    context = ShareGpProgram(starter);
  } else {
    const std::string name = program.empty() ? std::string(own->displayName) : program;
    context = OpenNamed(firstPath, name, fresh);
  }
  if (context == nullptr) return Code(Result::CannotOpen);
  int32_t at = 0;
  if (!FindEntry(*context, starter, shared, entry, at)) {
    FreeExecutionContext(context);
    return Code(Result::NotLogged);
  }
  if (!StoreParameters(*context, parameters, parameterCount)) {
    FreeExecutionContext(context);
    return Code(Result::BadArgument);
  }
  // A task is named after its entry, whereas a callee of CAL takes over its caller's task name.
  CopyText(context->taskName, sizeof context->taskName, entry.c_str());
  context->programCounter = at;
  context->startPosition = at;
  // A task begins its own count of levels, so its depth does not depend on how deep its starter
  // was; its first CAL is at level 1.
  context->nestingLevel = 0;
  // No caller is set, so the task has no context to return to; the starter is only recorded.
  context->caller = nullptr;
  context->starter = starter;
  context->lineAtCreation = GetCurrentLineNumber(context);
  CommandRecord* task = QueueGpTask(context);
  if (task == nullptr) return Code(Result::CannotOpen);
  // A task that a resident task starts also runs while the machine is held.
  task->resident = command.resident;
  if (mode == 4) {
    task->stepMode = kStepByStep;
  } else if (mode == 3 || (own != nullptr && context->program == own)) {
    task->stepMode = command.stepMode;
  }
  return Code(Result::Done);
}

// command.instruction must not be null. Each handler's result is returned unchanged, because a
// handler may have replaced the context or released the instruction.
int16_t ExecProgramControlInstruction(CommandRecord& command) {
  const GpInstruction& instruction = *command.instruction;
  const uint32_t code = instruction.code;
  // Section lines are settled by their family code before the mnemonics are compared.
  if (instruction.familyCode == kSectionFamilyCode) {
    // Running into the next section ends the activation; an empty line does nothing.
    return code == kSectionHeaderCode ? Code(Result::EndOfProgram) : Code(Result::Done);
  }
  if (code == kJmp) return Jmp(command);
  if (code == kJeq || code == kJne) return ValueJump(command, code == kJeq);
  if (code == kJgt || code == kJge || code == kJlt || code == kJle || code == kJrn ||
      code == kJnr || code == kJas || code == kJac || code == kJos || code == kJoc) {
    return CompareJump(command, code);
  }
  if (code == kCal) return Cal(command);
  if (code == kTsk) return Tsk(command);
  if (code == kHld) return ExecHoldInstruction(command);
  if (code == kRet) return Code(Result::EndOfProgram);
  if (code == kEnd) return Code(Result::EndOfProcess);
  if (code == kNex) return Code(Result::Done);
  if (code == kFor) return For(command);
  if (code == kTkm) return ExecTaskManagementInstruction(command);
  return Code(Result::UnknownCode);
}
