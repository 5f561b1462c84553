/*
 * Runs ladder-style logic instructions on a bit stack kept per task, in which bit 0 is the top.
 * NET creates the state if needed, selects a network and loads the stack from that network's
 * history, so it has to come before the others. Contacts and comparisons then combine a value into
 * the top, the stack instructions rearrange the bits, and the output instructions write the top to
 * points or variables. Timers and counters step their slots from the same stack, and PEX runs an
 * embedded line when the top is 1.
 */
#include "server/language/logic_instructions.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <string_view>

#include "platform/win32/clock.h"
#include "server/config/element_definitions.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/instruction_table.h"
#include "server/config/system_elements.h"
#include "server/devicelink/io_points.h"
#include "server/executive/com_object_state.h"
#include "server/executive/language_runtime.h"
#include "server/language/gp_compiler.h"
#include "server/language/instruction_arguments.h"
#include "server/language/instruction_dispatch.h"
#include "server/language/motion_request.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/pool_memory.h"

namespace {

using namespace motion_family;  // the family results

constexpr int16_t kBadOperand = kBadArgument;
constexpr int16_t kTooMany = ResultCode(InstructionResult::TooManyArguments);

uint32_t Code(std::string_view letters) { return PackInstructionCode(letters); }

uint32_t Top(const PlTaskState& s) { return s.logic & 1u; }
// Replaces bit 0 and leaves the deeper entries; a push has to be done separately, as LPS does.
void SetTop(PlTaskState& s, uint32_t value) { s.logic = (s.logic & ~1u) | (value & 1u); }
// Keeps the loads of the selected network, newest in bit 0, so bit 1 holds the load before it. The
// edge instructions and the next NET read this word.
void Shift(PlTaskState& s, uint32_t value) {
  uint32_t& history = s.history[s.network];
  history = (history << 1) | (value & 1u);
}

// The text evaluated in the command's context (the evaluator lowers it in place).
bool Evaluate(const CommandRecord* command, std::string_view text, double& value) {
  // A copy, because the evaluator needs a writable, terminated text and the view may be neither;
  // text that leaves no room for the final zero is refused.
  char buffer[kArgumentTextChars + 8] = {};
  if (text.size() >= sizeof buffer) return false;
  std::memcpy(buffer, text.data(), text.size());
  const ExecutionContext* context = command != nullptr ? command->programContext : nullptr;
  return EvaluateExpression(context, buffer, value) == ExpressionResult::Ok;
}

// "T" or "C" with 1-128 or 1-32, the first digit 1-9: the kind and the index n - 1.
int16_t TimerOrCounter(std::string_view text, int32_t* index) {
  if (text.size() < 2 || text.size() > 4) return kPlOperandNone;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (letter != 'T' && letter != 'C') return kPlOperandNone;
  if (text[1] < '1' || text[1] > '9') return kPlOperandNone;
  int32_t n = 0;
  for (const char c : text.substr(1)) {
    if (c < '0' || c > '9') return kPlOperandNone;
    n = n * 10 + (c - '0');
  }
  const int32_t most = letter == 'T' ? kPlTimers : kPlCounters;
  // T128 gives index 127 and C33 gives nothing.
  if (n > most) return kPlOperandNone;
  *index = n - 1;
  return letter == 'T' ? kPlOperandTimer : kPlOperandCounter;
}

// ---- points ----

struct Point {
  const IoPointDefinition* definition = nullptr;
  bool output = false;
};

Point ByName(ElementKind kind, std::string_view name) {
  const int slot = FindIoPointSlot(kind, name);
  const IoPointTable table = IoPointTableOf(kind);
  if (slot < 0 || slot >= table.slotCount || table.slots[slot] == nullptr) return {};
  return {table.slots[slot], kind == ElementKind::DigitalOutput};
}

Point ByNumber(ElementKind kind, int32_t number) {
  const IoPointDefinition* point = FindIoPoint(kind, number);
  const auto wanted =
      kind == ElementKind::DigitalOutput ? IoPointKind::DigitalOutput : IoPointKind::DigitalInput;
  // The number may belong to a point of another kind, which must not pass for the one asked for.
  if (point == nullptr || point->pointKind != static_cast<int16_t>(wanted)) return {};
  return {point, kind == ElementKind::DigitalOutput};
}

// The point a name or number names, in the order given (inputs first for contacts, outputs
// first for targets).
Point FindPoint(std::string_view name, bool numbered, int32_t number, bool outputsFirst) {
  const ElementKind first = outputsFirst ? ElementKind::DigitalOutput : ElementKind::DigitalInput;
  const ElementKind second = outputsFirst ? ElementKind::DigitalInput : ElementKind::DigitalOutput;
  // Both searches are finished for one kind before the other is tried. A contact written 5 looks
  // for an input named 5, input number 5, an output named 5 and then output number 5.
  for (const ElementKind kind : {first, second}) {
    Point p = name.empty() || name.size() > kPlPointNameChars ? Point{} : ByName(kind, name);
    if (p.definition == nullptr && numbered) p = ByNumber(kind, number);
    if (p.definition != nullptr) return p;
  }
  return {};
}

// The view points into the argument and lasts no longer than it. strnlen covers a text that fills
// its array without a terminator; blanks inside the name stay.
std::string_view RawName(const InstructionArgument& a) {
  std::string_view name(a.rawText, strnlen(a.rawText, sizeof a.rawText));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  return name;
}

std::string_view Compact(const InstructionArgument& a) {
  return {a.compactText, strnlen(a.compactText, sizeof a.compactText)};
}

uint32_t ReadPoint(const Point& p) {
  uint8_t value = 0;
  const int slot = p.definition->number - 1;
  if (p.output) {
    ReadOutputBit(p.definition->number, &value, slot);
  } else {
    ReadInputBit(p.definition->number, &value, slot);
  }
  return value != 0 ? 1u : 0u;
}

void WritePoint(const Point& p, uint32_t value) {
  const auto byte = static_cast<uint8_t>(value & 1u);
  const int slot = p.definition->number - 1;
  if (p.output) {
    WriteOutputBit(p.definition->number, byte, slot);
  } else {
    WriteInputBit(p.definition->number, byte, slot);
  }
  // Called after each write, also when the value has not changed; the cast is needed because the
  // lookups hand out const definitions.
  StartIoEdgeTask(const_cast<IoPointDefinition*>(p.definition), byte);
}

// ---- operands ----

// The instruction's operands; -105 past kPlMostOperands.
struct Operands {
  // One slot more than allowed, so that a surplus operand shows in count.
  InstructionArgument list[kPlMostOperands + 1];
  int count = 0;
};

bool ReadOperands(const CommandRecord& command, Operands& out) {
  out.count = ReadArguments(command, out.list, kPlMostOperands + 1);
  return out.count <= kPlMostOperands;
}

bool IsNumber(const InstructionArgument& a) { return a.kind > 0; }

// A contact's value: 0 or 1, or -1 when it names nothing.
int32_t InputValue(CommandRecord& command, const PlTaskState& state, InstructionArgument& a) {
  if (IsNumber(a)) {
    // The fraction is dropped toward zero, 3.9 giving point 3. The text as written is still tried
    // as a name first.
    const auto n = static_cast<int32_t>(std::trunc(a.value));
    const Point p = FindPoint(RawName(a), true, n, false);
    return p.definition != nullptr ? static_cast<int32_t>(ReadPoint(p)) : -1;
  }
  int32_t index = 0;
  // Timers, counters and # expressions come before point names, so a contact written T5 reads
  // timer 5 even if a point has that name.
  switch (ParseLogicInput(&command, Compact(a), &index)) {
    case kPlOperandCounter:
      return state.counters[index].output != 0 ? 1 : 0;
    case kPlOperandTimer:
      return state.timers[index].output != 0 ? 1 : 0;
    case kPlOperandBoolean:
      return index;
    default:
      break;
  }
  double value = 0.0;
  const bool numbered = Evaluate(&command, Compact(a), value);
  const int32_t n = numbered ? DoubleToInt32(std::trunc(value)) : 0;
  const Point p = FindPoint(RawName(a), numbered, n, false);
  return p.definition != nullptr ? static_cast<int32_t>(ReadPoint(p)) : -1;
}

// LD, LDN, AND, NAN, OR, NOR: each input in order; a contact that names nothing ends the
// instruction after the ones before it have acted.
int16_t Contacts(CommandRecord& command, PlTaskState& state, uint32_t code) {
  Operands in;
  if (!ReadOperands(command, in)) return kBadOperand;
  for (int i = 0; i < in.count; ++i) {
    const int32_t read = InputValue(command, state, in.list[i]);
    if (read < 0) return kBadOperand;
    const auto v = static_cast<uint32_t>(read);
    // Each operand of LD is a load of its own: with two operands the history moves twice and the
    // top ends as the second value.
    if (code == Code("LD")) {
      Shift(state, v);
      SetTop(state, v);
    } else if (code == Code("LDN")) {
      Shift(state, v ^ 1u);
      SetTop(state, v ^ 1u);
    } else if (code == Code("AND")) {
      SetTop(state, Top(state) & v);
    } else if (code == Code("NAN")) {
      SetTop(state, Top(state) & (v ^ 1u));
    } else if (code == Code("OR")) {
      SetTop(state, Top(state) | v);
    } else {
      // What is left is NOR, which ORs in the inverted contact: top 0 and contact 0 give 1.
      SetTop(state, Top(state) | (v ^ 1u));
    }
  }
  return kDone;
}

int16_t Compare(CommandRecord& command, PlTaskState& state) {
  Operands in;
  if (!ReadOperands(command, in)) return kTooMany;
  if (in.count > 2) return kTooMany;
  if (in.count < 2) return kDone;
  double a = 0.0;
  double b = 0.0;
  if (!ArgumentValue(in.list[0], &command, a) || !ArgumentValue(in.list[1], &command, b)) {
    return kExpressionError;
  }
  // The first letter tells how the result joins the stack, the second which comparison is made.
  // AGE with 3 and 5 on a top of 1 tests 3 >= 5 and leaves 0.
  const char* m = command.instruction->mnemonic;
  const char op = m[1];  // EQ, NE, GE, LE
  uint32_t r = 0;
  // Values are compared exactly, without tolerance; a NaN makes NE 1 and the others 0.
  if (op == 'E') {
    r = a == b ? 1u : 0u;
  } else if (op == 'N') {
    r = a != b ? 1u : 0u;
  } else if (op == 'G') {
    r = a >= b ? 1u : 0u;
  } else {
    r = a <= b ? 1u : 0u;
  }
  switch (m[0]) {
    case 'L':
      Shift(state, r);
      SetTop(state, r);
      break;
    case 'A':
      SetTop(state, Top(state) & r);
      break;
    default:
      SetTop(state, Top(state) | r);
      break;
  }
  return kDone;
}

struct Target {
  int16_t kind = kPlOperandNone;  // kPlOperand*, or kPlOperandNone for a point
  int32_t index = 0;
  Point point;
};

// The target an operand names; false when it names nothing.
bool ResolveTarget(CommandRecord& command, InstructionArgument& a, Target& t) {
  if (IsNumber(a)) {
    t.point = FindPoint(RawName(a), true, static_cast<int32_t>(std::trunc(a.value)), true);
    return t.point.definition != nullptr;
  }
  t.kind = ParseLogicOperand(&command, Compact(a), &t.index);
  if (t.kind != kPlOperandNone) return true;
  double value = 0.0;
  const bool numbered = Evaluate(&command, Compact(a), value);
  const int32_t n = numbered ? DoubleToInt32(std::trunc(value)) : 0;
  t.point = FindPoint(RawName(a), numbered, n, true);
  return t.point.definition != nullptr;
}

// Lets Targets report a missing context as such; ParseLogicOperand would just answer that the
// operand names nothing.
bool NamesLocal(std::string_view text) {
  return text.size() >= 2 && text[0] == '#' && (text[1] == 'L' || text[1] == 'l');
}

// EQU, SIO, RIO.
int16_t Targets(CommandRecord& command, PlTaskState& state, uint32_t code) {
  Operands in;
  if (!ReadOperands(command, in)) return kBadOperand;
  // Operands are all resolved before the first write, so a bad one leaves the outputs untouched,
  // unlike Contacts, where earlier operands have already acted.
  Target targets[kPlMostOperands];
  for (int i = 0; i < in.count; ++i) {
    if (NamesLocal(Compact(in.list[i])) && command.programContext == nullptr) return kNoContext;
    if (!ResolveTarget(command, in.list[i], targets[i])) return kBadOperand;
    const int16_t kind = targets[i].kind;
    if (code != Code("RIO") && (kind == kPlOperandCounter || kind == kPlOperandTimer)) {
      return kBadOperand;
    }
  }
  uint32_t value = Top(state);
  if (code != Code("EQU")) {
    // SIO and RIO act on a top of 1. The test follows the operand check, so a bad operand is
    // reported even when the top is 0.
    if (Top(state) == 0) return kDone;
    value = code == Code("SIO") ? 1u : 0u;
  }
  for (int i = 0; i < in.count; ++i) {
    const Target& t = targets[i];
    switch (t.kind) {
      case kPlOperandLocal:
        // Locals are numbered from 1 and stored from 0; ParseLogicOperand has checked the range
        // against localCount. Globals use the number itself as index.
        command.programContext->locals[t.index - 1] = value;
        break;
      case kPlOperandGlobal:
        GlobalVariables[t.index] = value;
        break;
      case kPlOperandCounter: {
        PlcCounterSlot& c = state.counters[t.index];
        c.state = 0;
        c.output = 0;
        c.count = 0;
        break;
      }
      case kPlOperandTimer: {
        PlcTimerSlot& timer = state.timers[t.index];
        timer.held = timer.elapsed = timer.lastTick = timer.startTick = 0;
        timer.output = 0;
        break;
      }
      default:
        WritePoint(t.point, value);
        break;
    }
  }
  return kDone;
}

// Numbers of TON, TOR, CLU, CUD; false on an expression error.
bool Numbers(CommandRecord& command, Operands& in, double* values) {
  for (int i = 0; i < in.count; ++i) {
    if (!ArgumentValue(in.list[i], &command, values[i])) return false;
  }
  return true;
}

// A preset as the slots keep it: negative and NaN give 0, large values saturate.
uint32_t Preset(double value) {
  // Written as a negated test so that NaN lands here too. Together with the upper bound it keeps
  // the cast within range, since converting an out-of-range double is undefined. 2.9 becomes 2.
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

int16_t TimerStep(CommandRecord& command, PlTaskState& state, int16_t hold) {
  Operands in;
  double v[kPlMostOperands + 1] = {};
  if (!ReadOperands(command, in) || in.count < 2 || in.count > 3) return kBadOperand;
  if (!Numbers(command, in, v)) return kBadOperand;
  const int32_t n = DoubleToInt32(std::trunc(v[0]));
  if (n < 1 || n > kPlTimers) return kBadOperand;
  const int16_t kind = in.count == 3 ? static_cast<int16_t>(DoubleToInt32(v[2])) : 1;
  PlcTimerSlot& timer = state.timers[n - 1];
  timer.number = static_cast<int16_t>(n);
  StepTimerSlot(timer, state.logic, Preset(v[1]), kind, hold, win32::CurrentClock().TickCount(), 1);
  return kDone;
}

int16_t CounterStep(CommandRecord& command, PlTaskState& state, bool upDown) {
  Operands in;
  double v[kPlMostOperands + 1] = {};
  if (!ReadOperands(command, in) || in.count < 2) return kBadOperand;
  if (in.count > (upDown ? 3 : 2)) return kBadOperand;
  if (!Numbers(command, in, v)) return kBadOperand;
  const int32_t n = DoubleToInt32(std::trunc(v[0]));
  if (n < 1 || n > kPlCounters) return kBadOperand;
  // CLU gives kind 1, CUD kind 2 with two operands and 3 with three; the third operand selects by
  // its presence.
  const int16_t kind = !upDown ? 1 : (in.count == 3 ? 3 : 2);
  PlcCounterSlot& counter = state.counters[n - 1];
  counter.number = static_cast<int16_t>(n);
  StepCounterSlot(counter, state.logic, Preset(v[1]), kind, 1);
  return kDone;
}

int16_t Network(CommandRecord& command) {
  Operands in;
  if (!ReadOperands(command, in) || in.count != 1) return kBadOperand;
  double value = 0.0;
  if (!ArgumentValue(in.list[0], &command, value)) return kBadOperand;
  const int32_t n = DoubleToInt32(std::trunc(value));
  if (n < 0 || n >= kPlNetworks) return kBadOperand;
  // Allocated by the first NET; later ones keep the block, so histories, timers and counters
  // survive from one network to the next.
  if (command.plTaskState == nullptr) {
    // Zeroed, under AllocatorLock.
    command.plTaskState = static_cast<PlTaskState*>(AllocateBlock(sizeof(PlTaskState)));
  }
  PlTaskState& state = *command.plTaskState;
  state.network = static_cast<uint32_t>(n);
  // The stack starts as the network's history, its latest load on top, until the first LD replaces
  // bit 0.
  state.logic = state.history[n];
  return kDone;
}

// PEX: the argument text as a line of its own, run in the instruction's place.
int16_t Embedded(CommandRecord& command, const PlTaskState& state) {
  if (Top(state) == 0) return kDone;
  // Allocated and released under AllocatorLock (the block calls take it).
  GpInstruction* line = CompileGpLine(command.instruction->argumentText);
  if (line == nullptr) return kBadOperand;
  GpInstruction* own = command.instruction;
  // The line is swapped in for the dispatch and the command's own instruction put back before the
  // release, so the command is not left pointing at a freed block.
  command.instruction = line;
  const int16_t result = DispatchEmbeddedInstruction(command);
  command.instruction = own;
  ReleaseBlock(line);
  return result;
}

}  // namespace

// After # the rest is an expression and its truth is the result, passed back in index: #0.5 gives
// 1, with no truncation. Other text can be a timer or counter. A result of none leaves index at 0.
int16_t ParseLogicInput(const CommandRecord* command, std::string_view text, int32_t* index) {
  *index = 0;
  if (text.empty()) return kPlOperandNone;
  if (text[0] == '#') {
    double value = 0.0;
    if (!Evaluate(command, text.substr(1), value)) return kPlOperandNone;
    *index = value != 0.0 ? 1 : 0;
    return kPlOperandBoolean;
  }
  return TimerOrCounter(text, index);
}

// The text after the letter is evaluated, so #L2+1 names local 3. The number is truncated and must
// lie between 1 and localCount, or 1 and the highest global. A null command is accepted and leaves
// locals unresolvable.
int16_t ParseLogicOperand(const CommandRecord* command, std::string_view text, int32_t* index) {
  *index = 0;
  if (text.size() >= 2 && text[0] == '#') {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
    if (letter != 'L' && letter != 'G') return kPlOperandNone;
    double value = 0.0;
    if (!Evaluate(command, text.substr(2), value)) return kPlOperandNone;
    const int32_t v = DoubleToInt32(std::trunc(value));
    if (letter == 'L') {
      const ExecutionContext* context = command != nullptr ? command->programContext : nullptr;
      if (context == nullptr || context->locals == nullptr || v < 1 || v > context->localCount) {
        return kPlOperandNone;
      }
      *index = v;
      return kPlOperandLocal;
    }
    if (v < 1 || v > kHighestGlobalVariable) return kPlOperandNone;
    *index = v;
    return kPlOperandGlobal;
  }
  return TimerOrCounter(text, index);
}

PlTaskState* TaskLogicState(const CommandRecord& command) { return command.plTaskState; }

int16_t ExecLogicInstruction(CommandRecord& command) {
  if (command.instruction == nullptr) return kDone;
  const uint32_t code = command.instruction->code;
  if (code == Code("NET")) return Network(command);
  PlTaskState* s = command.plTaskState;
  // An unknown code is told apart here from a missing state. The last branch below hands whatever
  // is left to Compare, so a code added to this list needs its own branch as well, unless it is a
  // comparison.
  const bool known =
      code == Code("LD") || code == Code("LDN") || code == Code("AND") || code == Code("NAN") ||
      code == Code("OR") || code == Code("NOR") || code == Code("NOT") || code == Code("ALD") ||
      code == Code("OLD") || code == Code("LPS") || code == Code("LPP") || code == Code("LRD") ||
      code == Code("EU") || code == Code("ED") || code == Code("LEQ") || code == Code("LNE") ||
      code == Code("LGE") || code == Code("LLE") || code == Code("AEQ") || code == Code("ANE") ||
      code == Code("AGE") || code == Code("ALE") || code == Code("OEQ") || code == Code("ONE") ||
      code == Code("OGE") || code == Code("OLE") || code == Code("EQU") || code == Code("SIO") ||
      code == Code("RIO") || code == Code("TON") || code == Code("TOR") || code == Code("CLU") ||
      code == Code("CUD") || code == Code("PEX");
  if (!known) return kUnknownCode;
  if (s == nullptr) return kBadOperand;
  PlTaskState& state = *s;
  if (code == Code("LD") || code == Code("LDN") || code == Code("AND") || code == Code("NAN") ||
      code == Code("OR") || code == Code("NOR")) {
    return Contacts(command, state, code);
  }
  // Kept because the stack branches shift the word and then still need the old bits.
  const uint32_t old = state.logic;
  if (code == Code("NOT")) {
    SetTop(state, Top(state) ^ 1u);
  } else if (code == Code("ALD")) {
    // Pops two entries and pushes their AND: binary 110 has 0 on top of 1 and becomes 10. OLD
    // makes 11 of the same stack.
    state.logic = old >> 1;
    SetTop(state, old & (old >> 1) & 1u);
  } else if (code == Code("OLD")) {
    state.logic = old >> 1;
    SetTop(state, (old | (old >> 1)) & 1u);
  } else if (code == Code("LPS")) {
    state.logic = (old << 1) | (old & 1u);
  } else if (code == Code("LPP")) {
    state.logic = old >> 1;
  } else if (code == Code("LRD")) {
    // Copies the second entry over the top without popping: binary 10 becomes 11.
    SetTop(state, (old >> 1) & 1u);
  } else if (code == Code("EU") || code == Code("ED")) {
    uint32_t& history = state.history[state.network];
    // The top as combined by now replaces the raw load in bit 0, so an AND after the LD counts
    // too. With the previous load in bit 1, binary 01 is a rising and 10 a falling edge; the next
    // LD moves this value up for comparison.
    history = (history & ~1u) | Top(state);
    const uint32_t edge = history & 3u;
    SetTop(state, edge == (code == Code("EU") ? 1u : 2u) ? 1u : 0u);
  } else if (code == Code("EQU") || code == Code("SIO") || code == Code("RIO")) {
    return Targets(command, state, code);
  } else if (code == Code("TON") || code == Code("TOR")) {
    return TimerStep(command, state, code == Code("TOR") ? 1 : 0);
  } else if (code == Code("CLU") || code == Code("CUD")) {
    return CounterStep(command, state, code == Code("CUD"));
  } else if (code == Code("PEX")) {
    return Embedded(command, state);
  } else {
    return Compare(command, state);
  }
  return kDone;
}
