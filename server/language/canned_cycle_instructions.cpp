/*
 * Builds the canned cycle that hangs on a task's command. ParseCannedCycle collects the arguments
 * in local arrays, resolves axis, spindle and I/O point, and allocates the record only when
 * nothing has been refused. ExecCycleDefine then holds the number of parameters against kCounts.
 * By that time the earlier cycle has been replaced, so a wrong count leaves the command with no
 * cycle at all. The record is allocated, filled and released under AllocatorLock.
 */
#include "server/language/canned_cycle_instructions.h"

#include <cstring>
#include <string_view>

#include "platform/win32/lock.h"
#include "server/config/element_definitions.h"
#include "server/config/expression_evaluator.h"
#include "server/config/instruction_table.h"
#include "server/config/system_elements.h"
#include "server/executive/language_runtime.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/language/instruction_arguments.h"
#include "server/language/motion_request.h"
#include "server/records/command_record.h"
#include "server/records/pool_memory.h"
#include "server/records/server_globals.h"

namespace {

constexpr int16_t kDone = ResultCode(InstructionResult::Done);
constexpr int16_t kBadArgument = ResultCode(InstructionResult::BadArgument);

struct CycleCount {
  const char* word;  // as the cycle record spells it
  int least;
  int most;
};
// The trailing blank makes each word four characters long, the size copied into cycleWord without
// a terminating zero.
constexpr CycleCount kCounts[] = {
    {"G81 ", 4, 4}, {"G82 ", 5, 5}, {"G83 ", 8, 8}, {"G84 ", 6, 6}, {"G89 ", 0, 8},
};

const CycleCount* CountOf(uint32_t code) {
  for (const CycleCount& c : kCounts) {
    // Drops the blank before packing: "G81 " is compared as "G81".
    const char name[4] = {c.word[0], c.word[1], c.word[2], '\0'};
    if (PackInstructionCode(name) == code) return &c;
  }
  return nullptr;
}

// The pointer is cleared under the same lock as the release, so whoever takes the lock next does
// not find a freed block.
void FreeCycle(CommandRecord& command) {
  win32::Guard guard(AllocatorLock());
  ReleaseBlock(command.cannedCycle);
  command.cannedCycle = nullptr;
}

// The axis an argument names (motion's axis rule), as a cycle axis: a physical axis (1), the
// first (2) or second (3) name of a virtual pair; kind 0 when none.
CycleAxis ResolveAxis(const InstructionArgument& argument, const CommandRecord& command) {
  CycleAxis out{};
  const std::string_view name = motion_family::ConfiguredAxisName(argument, command);
  if (name.empty()) return out;
  for (const AxisDefinition* axis : AxisTable) {
    // Compares addresses, not text. This relies on ConfiguredAxisName returning a view into the
    // configuration entry itself; a view of a copied name would match nothing. For a virtual pair
    // the address also tells which of its two names was meant.
    if (axis != nullptr && name.data() == axis->name) return {1, axis, nullptr};
  }
  for (const VirtualAxisDefinition* pair : VirtualAxesTable) {
    if (pair == nullptr) continue;
    if (name.data() == pair->abscissaName) return {2, nullptr, pair};
    if (name.data() == pair->ordinateName) return {3, nullptr, pair};
  }
  return out;
}

// A name that fills its whole array has no terminating zero, so the search for the end stops at
// the array's size.
std::string_view Field(const char* field, size_t size) {
  return std::string_view(field, strnlen(field, size));
}

// The spindle of the text: by name, else by the text's value as its number. false when the
// text neither names one nor evaluates.
bool ResolveSpindle(const char* text, CommandRecord& command, const SpindleDefinition*& out) {
  out = nullptr;
  for (const SpindleDefinition* spindle : SpindleTable) {
    // Names go first: a spindle named "2" wins over the spindle whose number is 2.
    if (spindle != nullptr && Field(spindle->name, sizeof spindle->name) == text) {
      out = spindle;
      return true;
    }
  }
  char expression[kArgumentTextChars + 1];
  std::strncpy(expression, text, sizeof expression - 1);
  // strncpy writes no terminator when the text fills the space it is given.
  expression[sizeof expression - 1] = '\0';
  double value = 0.0;
  const ExecutionContext* context = command.programContext;
  if (EvaluateExpression(context, expression, value) != ExpressionResult::Ok) return false;
  const int32_t number = DoubleToInt32(value);
  for (const SpindleDefinition* spindle : SpindleTable) {
    if (spindle != nullptr && spindle->number == number) {
      out = spindle;
      break;
    }
  }
  // Also true when the text evaluates but no spindle has that number. out is then null, and the
  // cycle is made without a spindle.
  return true;
}

const AxisDefinition* PhysicalAxisNamed(std::string_view name) {
  for (const AxisDefinition* axis : AxisTable) {
    if (axis != nullptr && Field(axis->name, sizeof axis->name) == name) return axis;
  }
  return nullptr;
}

// Inputs first, then outputs; by number or by name.
int16_t ResolvePoint(bool byNumber, int32_t number, std::string_view name,
                     const IoPointDefinition*& out) {
  out = nullptr;
  // The kind follows the table being searched: 1 for an input, 2 for an output. When neither table
  // has the point, the function gives 0.
  int16_t kind = 1;
  for (ElementKind table : {ElementKind::DigitalInput, ElementKind::DigitalOutput}) {
    if (byNumber) {
      out = FindIoPoint(table, number);
    } else {
      const int slot = FindIoPointSlot(table, name);
      const IoPointTable points = IoPointTableOf(table);
      if (slot >= 0 && slot < points.slotCount) out = points.slots[slot];
    }
    if (out != nullptr) return kind;
    ++kind;
  }
  return 0;
}

// The text of an axis or spindle argument: a variable gives its integer value as text.
void ArgumentText(const InstructionArgument& a, char (&out)[kArgumentTextChars + 1]) {
  if (IsVariable(a)) {
    // A variable holding 2.0 becomes "2", which ResolveSpindle then tries as a name and as a
    // number.
    std::snprintf(out, sizeof out, "%d", DoubleToInt32(a.value));
  } else {
    std::snprintf(out, sizeof out, "%s", a.rawText);
  }
}

}  // namespace

int16_t ParseCannedCycle(CommandRecord& command) {
  InstructionArgument a[kMostArguments];
  const int count = ReadArguments(command, a, kMostArguments);
  const InstructionArgument* axisArgument = nullptr;
  char spindleText[kArgumentTextChars + 1] = "";
  bool hasSpindle = false;
  char ioText[kArgumentTextChars + 1] = "";
  bool ioByNumber = false;
  int32_t ioNumber = 0;
  double values[kMostCycleParameters] = {};
  char letters[kMostCycleParameters] = {};
  int32_t indexes[kMostCycleParameters] = {};
  int parameters = 0;
  // The role of the next argument: 0 axis, 1 spindle, 2 I/O point, 3 and above a parameter.
  int position = 0;
  for (int i = 0; i < count; ++i) {
    InstructionArgument& arg = a[i];
    if (position == 0) {
      axisArgument = &arg;
    } else if (position == 1) {
      ArgumentText(arg, spindleText);
      hasSpindle = true;
    } else if (position == 2) {
      std::snprintf(ioText, sizeof ioText, "%s", arg.rawText);
      ioByNumber = IsVariable(arg);
      ioNumber = DoubleToInt32(arg.value);
    } else {
      if (parameters == kMostCycleParameters) return kBadArgument;  // nothing past the arrays
      double value = 0.0;
      if (!ArgumentValue(arg, &command, value)) {
        // One parameter that cannot be read discards those before it. G81 then fails its check for
        // 4, while G89, whose least is 0, keeps a cycle without rows.
        parameters = 0;  // the count check of the instruction decides
        break;
      }
      values[parameters] = value;
      // The variable's letter and index are kept beside its present value; for a constant both
      // stay 0.
      if (IsVariable(arg)) {
        letters[parameters] = arg.variableLetter;
        indexes[parameters] = arg.index;
      }
      ++parameters;
    }
    // The separator belongs to the argument it follows. In "X:10,5" the ':' after X skips spindle
    // and I/O point, so 10 and 5 become the first two parameters.
    position = arg.separator == ':' ? 3 : position + 1;
  }
  if (axisArgument == nullptr) return kBadArgument;
  const CycleAxis axis = ResolveAxis(*axisArgument, command);
  if (axis.kind == 0) return kBadArgument;
  const SpindleDefinition* spindle = nullptr;
  if (hasSpindle && !ResolveSpindle(spindleText, command, spindle)) return kBadArgument;
  const IoPointDefinition* point = nullptr;
  int16_t ioKind = 0;
  // An I/O point that is not found does not refuse the cycle; the record gets kind 0 and a null
  // point.
  if (ioText[0] != '\0') ioKind = ResolvePoint(ioByNumber, ioNumber, ioText, point);

  const CycleCount* counts = CountOf(command.instruction->code);
  win32::Guard guard(AllocatorLock());
  // The new block is obtained before the old one is released, so a failed allocation leaves the
  // earlier cycle in place.
  auto* cycle = static_cast<CannedCycleRecord*>(AllocateBlock(sizeof(CannedCycleRecord)));
  if (cycle == nullptr) return kBadArgument;
  ReleaseBlock(command.cannedCycle);
  command.cannedCycle = cycle;
  std::memcpy(cycle->cycleWord, counts != nullptr ? counts->word : "G8? ", 4);
  cycle->phase = 1;
  cycle->cycleAxis = axis;
  if (spindle != nullptr) {
    cycle->spindleKind = 4;
    cycle->spindle = spindle;
    const std::string_view motor =
        Field(spindle->axisServoWithMove, sizeof spindle->axisServoWithMove);
    if (!motor.empty()) {
      cycle->spindleAxis = PhysicalAxisNamed(motor);
      // Set only when the spindle names a servo axis and the axis table has a physical axis of
      // that name.
      cycle->spindleHasAxis = cycle->spindleAxis != nullptr ? 1 : 0;
    }
  }
  cycle->ioKind = ioKind;
  cycle->ioPoint = point;
  // The record keeps ten rows; no cycle takes more than eight, so the count check below
  // frees a cycle that has more.
  cycle->rowCount = static_cast<int16_t>(parameters);
  for (int p = 0; p < parameters && p < kCycleRows; ++p) {
    cycle->rows[p] = values[p];
    cycle->rowKind[p] = letters[p];
    cycle->rowVariable[p] = indexes[p];
  }
  return kDone;
}

int16_t ExecCycleReset(CommandRecord& command) {
  // With no cycle defined, the reset still ends as done.
  if (command.cannedCycle != nullptr) FreeCycle(command);
  return kDone;
}

int16_t ExecCycleDefine(CommandRecord& command) {
  const int16_t parsed = ParseCannedCycle(command);
  if (parsed != kDone) return parsed;
  const auto* cycle = static_cast<const CannedCycleRecord*>(command.cannedCycle);
  const CycleCount* counts = CountOf(command.instruction->code);
  if (cycle != nullptr &&
      (counts == nullptr || cycle->rowCount < counts->least || cycle->rowCount > counts->most)) {
    FreeCycle(command);
    return kBadArgument;
  }
  return kDone;
}
