/*
 * Carries out the date, sorting, local-count and timer-reading instructions on G and L variables.
 * Each handler reads its arguments into a local array, checks them, and only then writes. GDT and
 * SOR work directly on a run of consecutive variables found by VariableSlot, while the others
 * store single values through WriteVariable. RTC also draws on the task's relay-logic state and on
 * the driver.
 */
#include "server/language/machine_variable_instructions.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>

#include "platform/win32/clock.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/driver_protocol.h"
#include "server/executive/language_runtime.h"
#include "server/language/instruction_arguments.h"
#include "server/language/logic_instructions.h"
#include "server/language/machine_instructions.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"

namespace {

constexpr int16_t kDone = ResultCode(InstructionResult::Done);
constexpr int16_t kNotAVariable = ResultCode(InstructionResult::NotAVariable);
constexpr int16_t kExpressionError = ResultCode(InstructionResult::ExpressionError);
constexpr int16_t kBadArgument = ResultCode(InstructionResult::BadArgument);
constexpr int16_t kNoContext = ResultCode(InstructionResult::NoContext);

// The first of a range of variables (a and last checked by the caller); null for an L
// without locals.
double* VariableSlot(const InstructionArgument& a, CommandRecord& command) {
  // G numbers index the global table as they stand, while L numbers start at 1, so L1 is
  // locals[0].
  if (a.variableLetter == 'G') return &GlobalVariables[a.index];
  ExecutionContext* context = command.programContext;
  if (context == nullptr || context->locals == nullptr) return nullptr;
  return &context->locals[a.index - 1];
}

// first..last of one letter with first <= last.
bool IsRange(const InstructionArgument& first, const InstructionArgument& last) {
  // Both ends must share a letter because globals and locals lie in separate arrays. G10 to G12
  // passes; G12 to G10 or G10 to L12 does not.
  return first.variableLetter == last.variableLetter && first.index <= last.index;
}

}  // namespace

// GDT first, last: year, month, day, hour, minute, second, milliseconds, seconds since 1970.
int16_t ExecGetDate(CommandRecord& command) {
  // One place more than the two used, so that a surplus argument shows in the count.
  InstructionArgument a[3];
  const int count = ReadArguments(command, a, 3);
  if (count == 0) return kNotAVariable;
  for (int i = 0; i < count; ++i) {
    // Tested before IsVariable so that an L in a task without context answers NoContext and not
    // NotAVariable.
    if (IsLocalWithoutContext(a[i], command)) return kNoContext;
    if (!IsVariable(a[i])) return kNotAVariable;
  }
  // A wrong count or a reversed range still answers done, with nothing written.
  if (count != 2 || !IsRange(a[0], a[1])) return kDone;
  double* slot = VariableSlot(a[0], command);
  if (slot == nullptr) return kNoContext;
  // The clock is read once, so all eight values describe the same instant.
  const win32::LocalTime now = win32::ServerLocalTime().local;
  std::tm calendar = win32::CalendarOf(now);
  const double values[] = {
      static_cast<double>(now.year),        static_cast<double>(now.month),
      static_cast<double>(now.day),         static_cast<double>(now.hour),
      static_cast<double>(now.minute),      static_cast<double>(now.second),
      static_cast<double>(now.millisecond), static_cast<double>(std::mktime(&calendar)),
  };
  // A shorter range takes the leading values and a longer one keeps its tail: G10 to G12 gets
  // year, month and day, while G10 to G30 is written only up to G17.
  const int written = std::min<int>(a[1].index - a[0].index + 1, 8);
  std::copy(values, values + written, slot);
  return kDone;
}

// GAT result [, seconds [, minutes [, hours [, day [, month [, year]]]]]].
int16_t ExecDateToSeconds(CommandRecord& command) {
  InstructionArgument a[8];
  const int count = ReadArguments(command, a, 8);
  if (count == 0) return kNotAVariable;
  if (IsLocalWithoutContext(a[0], command)) return kNoContext;
  if (!IsVariable(a[0])) return kNotAVariable;
  if (count > 7) return kExpressionError;
  // Starts from the present local time, so each field not given keeps its current value. With the
  // result alone, GAT yields the seconds of now.
  std::tm calendar = win32::CalendarOf(win32::ServerLocalTime().local);
  // In argument order: a[1] goes to the seconds and a[6] to the year, hence the i - 1 below.
  int* fields[] = {&calendar.tm_sec,  &calendar.tm_min, &calendar.tm_hour,
                   &calendar.tm_mday, &calendar.tm_mon, &calendar.tm_year};
  for (int i = 1; i < count; ++i) {
    double value = 0.0;
    // A field that fails ends the instruction before the result variable is touched.
    if (!ArgumentValue(a[i], &command, value)) return kExpressionError;
    int field = DoubleToInt32(value);
    // The C calendar counts months from 0 and years from 1900: month 3 is stored as 2, and year
    // 2024 as 124.
    if (i == 5) field -= 1;     // months from 1
    if (i == 6) field -= 1900;  // four-digit years
    *fields[i - 1] = field;
  }
  // mktime reads the fields as local time and carries those out of range over: 90 seconds count as
  // one minute and 30 seconds.
  const std::time_t seconds = std::mktime(&calendar);
  return WriteVariable(a[0], command, static_cast<double>(seconds));
}

// SOR direction, first, last: ascending for a direction above 0, else descending. The order
// is a bubble sort's (equal values keep their order); NaN goes after every number.
int16_t ExecSortVariables(CommandRecord& command) {
  InstructionArgument a[4];
  const int count = ReadArguments(command, a, 4);
  if (count == 0) return kNotAVariable;
  double direction = 0.0;
  if (!ArgumentValue(a[0], &command, direction)) return kNotAVariable;
  if (count != 3) return kNotAVariable;
  for (int i = 1; i < 3; ++i) {
    if (IsLocalWithoutContext(a[i], command)) return kNoContext;
    if (!IsVariable(a[i])) return kNotAVariable;
  }
  if (!IsRange(a[1], a[2])) return kNotAVariable;
  const int n = a[2].index - a[1].index + 1;
  // A single variable is already in order.
  if (n < 2) return kDone;
  double* first = VariableSlot(a[1], command);
  if (first == nullptr) return kNoContext;
  const bool ascending = direction > 0.0;
  std::stable_sort(first, first + n, [ascending](double x, double y) {
    // Comparisons with NaN are all false, which would make it equal to every number and break the
    // consistent order stable_sort requires. Ranking it last in both directions avoids that: 3,
    // NaN, 5 descending becomes 5, 3, NaN.
    if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
    return ascending ? x < y : x > y;
  });
  return kDone;
}

// GLN variable [, variable ...]: the task's number of locals into the last one.
int16_t ExecLocalCount(CommandRecord& command) {
  InstructionArgument a[kMostArguments];
  const int count = ReadArguments(command, a, kMostArguments);
  if (count == 0) return kNotAVariable;
  for (int i = 0; i < count; ++i) {
    // Each argument is checked, though only the last is written. An L without context passes here
    // and is dealt with below.
    if (!IsVariable(a[i]) && !IsLocalWithoutContext(a[i], command)) return kNotAVariable;
  }
  const InstructionArgument& target = a[count - 1];
  if (!IsVariable(target)) return kDone;  // a local of a task without context
  const ExecutionContext* context = command.programContext;
  // A task without context has no locals, so a global target receives 0.
  const double locals = context != nullptr ? context->localCount : 0;
  (void)WriteVariable(target, command, locals);
  return kDone;
}

namespace {

// A T or C with a number outside its table: the kind it names, for the range's -105.
int OutOfRangeTimerCounter(std::string_view text, int32_t* n) {
  // At most nine digits follow the letter, so the value fits an int32_t.
  if (text.size() < 2 || text.size() > 10) return 0;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  if (letter != 'T' && letter != 'C') return 0;
  int64_t value = 0;
  for (const char c : text.substr(1)) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  *n = static_cast<int32_t>(value);
  // These are RTC's own kind numbers. T200 gives 1 with n at 200, which RTC's range check then
  // refuses.
  return letter == 'T' ? 1 : 2;
}

// One buffer serves as request and answer: the number goes out in the first word and the value
// comes back in the second. A failed call gives 0, which the caller cannot tell from a value of 0.
uint32_t ReadDriverValue(int32_t number) {
  uint32_t words[2] = {static_cast<uint32_t>(number), 0};
  const win32::HANDLE device = DriverDevice().main;
  if (!SetupRequest(device, static_cast<DriverIoControl>(kReadDriverValueIoControl), words,
                    sizeof words, words, sizeof words)) {
    return 0;  // no driver, or a failed call: nothing read
  }
  return words[1];
}

}  // namespace

// RTC [kind:] variable1, element [, variable2 [, variable3]]: kind 1 timer, 2 counter, 3
// driver value. Timers read elapsed ms, preset and output, counters count, preset and output
// (unsigned), all zeros in a task without relay logic.
int16_t ExecReadTimerCounter(CommandRecord& command) {
  InstructionArgument a[kMostArguments];
  const int count = ReadArguments(command, a, kMostArguments);
  if (count == 0) return kNotAVariable;
  int i = 0;
  int32_t kind = 0;
  bool kindRead = false;
  // Leading arguments that end in ':' are kinds. The loop leaves i at the first one that does not,
  // which must be the first target.
  for (; i < count && a[i].separator == ':'; ++i) {
    if (kindRead) continue;  // only the first kind counts
    double value = 0.0;
    if (!ArgumentValue(a[i], &command, value)) return kExpressionError;
    kind = DoubleToInt32(value);
    kindRead = true;
  }
  const InstructionArgument* targets[3] = {};
  if (i >= count) return kNotAVariable;
  if (!IsVariable(a[i]) && !IsLocalWithoutContext(a[i], command)) return kNotAVariable;
  targets[0] = &a[i++];
  // Stays 0 when no element is given, which the range check refuses for timers and counters.
  int32_t index = 0;
  if (i < count) {
    InstructionArgument& element = a[i++];
    const auto elementKind = static_cast<ArgumentKind>(element.kind);
    // These kinds already carry their value; other forms are worked out from the text.
    if (elementKind == ArgumentKind::Number || elementKind == ArgumentKind::Variable ||
        elementKind == ArgumentKind::Parameter) {
      index = DoubleToInt32(element.value);
    } else {
      int32_t operand = 0;
      const int form = ParseLogicInput(&command, element.compactText, &operand);
      int32_t outside = 0;
      const int named = OutOfRangeTimerCounter(element.compactText, &outside);
      if (form == kPlOperandTimer || form == kPlOperandCounter) {
        // A named element overrides a kind given before it: with kind 2 and T5, timer 5 is read.
        // ParseLogicInput answers index 4 for T5, so 1 is added to return to numbers from 1.
        kind = form == kPlOperandTimer ? 1 : 2;
        index = operand + 1;
      } else if (named != 0) {
        kind = named;
        index = outside;
      } else {
        double value = 0.0;
        // An expression that fails counts as 0 here and does not end the instruction.
        index = ArgumentValue(element, &command, value) ? DoubleToInt32(value) : 0;
      }
    }
  }
  // The second and third targets are optional, and arguments after them are not looked at.
  for (int t = 1; t < 3 && i < count; ++t, ++i) {
    if (!IsVariable(a[i]) && !IsLocalWithoutContext(a[i], command)) return kNotAVariable;
    targets[t] = &a[i];
  }
  double values[3] = {};
  int16_t result = kDone;
  if (kind == 1 || kind == 2) {
    const int most = kind == 1 ? kPlTimers : kPlCounters;
    const PlTaskState* state = TaskLogicState(command);
    if (index < 1 || index > most) {
      // Only the result is set, so the targets are still written, with zeros.
      result = kBadArgument;
    } else if (state != nullptr && kind == 1) {
      const PlcTimerSlot& timer = state->timers[index - 1];
      values[0] = timer.elapsed;
      values[1] = timer.preset;
      values[2] = timer.output;
    } else if (state != nullptr) {
      const PlcCounterSlot& counter = state->counters[index - 1];
      // The cast makes a negative count read as a large positive number: -1 becomes 4294967295.
      values[0] = static_cast<uint32_t>(counter.count);
      values[1] = counter.preset;
      values[2] = counter.output;
    }
  } else if (kind == 3) {
    values[0] = static_cast<double>(ReadDriverValue(index));
    // The driver gives a single value, so the other targets are dropped and keep their contents.
    targets[1] = targets[2] = nullptr;
  } else {
    // Without a valid kind, as with a plain number and no prefix, nothing is written.
    return kBadArgument;
  }
  for (int t = 0; t < 3; ++t) {
    // Skips targets not given and locals of a task without context, which have no place to be
    // stored.
    if (targets[t] == nullptr || !IsVariable(*targets[t])) continue;
    (void)WriteVariable(*targets[t], command, values[t]);
  }
  return result;
}
