/*
 * Splits the argument text of an instruction and resolves each piece to a number, a variable, a
 * parameter or plain text. Scan finds where a piece ends and copies it, with and without blanks;
 * Resolve then looks at the first characters of the compact copy and picks the number, plain
 * reference or indexed reference path. Variable values are read at that moment from the globals or
 * from the locals of the command's context. ReadArguments repeats this along the whole text, while
 * ArgumentValue evaluates what did not resolve and WriteVariable stores through a resolved
 * variable.
 */
#include "server/language/instruction_arguments.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/instruction_table.h"
#include "server/executive/language_runtime.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"

namespace {

constexpr int64_t kHighestGlobal = 32767;
constexpr int64_t kHighestParameter = 32000;
constexpr int kNumericTokenChars = 130;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const ExecutionContext* ContextOf(const CommandRecord* command) {
  return command != nullptr ? command->programContext : nullptr;
}

// A missing context counts as no locals. Indices start at 1, so an index that passes this limit
// also proves that context and locals are there, and callers use them without a further null test.
int64_t LocalCount(const ExecutionContext* context) {
  return context != nullptr && context->locals != nullptr ? context->localCount : 0;
}

// A double as a 1-based index up to highest, or 0: NaN, out of range and fractions below 1
// never wrap into a valid index.
int64_t IndexOf(double value, int64_t highest) {
  // The upper bound is exclusive at highest + 1 because the cast drops the fraction: with 32767 as
  // highest, 32767.9 gives 32767 and 32768.0 gives 0. NaN is tested by itself since it compares
  // false with both bounds.
  if (std::isnan(value) || value < 1.0 || value >= static_cast<double>(highest) + 1.0) return 0;
  return static_cast<int64_t>(value);
}

constexpr int kDriveCommandIndexAt = 3;  // "PXA[3]": the '[' is the fourth character

// Where one argument (or numeric token) ends. Fills raw and compact text and the separator.
// driveIndex keeps the '[' of a drive command's index (KeepsDriveCommandIndex).
int Scan(const char* text, bool numericToken, bool driveIndex, InstructionArgument& a) {
  const int length = static_cast<int>(std::strlen(text));
  const int compactLimit = numericToken ? kNumericTokenChars : kArgumentTextChars;
  int depth = 0;
  int raw = 0;
  int compact = 0;
  for (int i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '(') ++depth;
    // A stray ')' is not counted: a negative depth would keep the next ',' from splitting.
    if (c == ')' && depth > 0) --depth;
    if (!numericToken && ((c == ',' && depth == 0) || c == ':')) {
      a.separator = c;
      return i + 1;
    }
    if (numericToken && c == '.' && depth == 0) return i;
    // Answering the full length leaves nothing behind the stop, which is how the callers learn
    // that the text is used up. The look at text[i + 1] reads at most the terminating NUL.
    if (c == ';' || (c == '/' && text[i + 1] == '/')) return length;
    if (c == '[' && !(driveIndex && OpensDriveCommandIndex(text + i, compact))) return length;
    if (!numericToken) a.rawText[raw++] = c;
    if (c != ' ') a.compactText[compact++] = c;
    // The raw text stops with the compact one: both hold at most 131 characters.
    if (compact == compactLimit || raw == kArgumentTextChars) return i + 1;
  }
  return length;
}

// A decimal number of digits and at most one point, with an optional sign, read as strtod
// reads it (a bare sign or point is 0, too many digits are infinite) without its locale
// look-ups: this runs for every numeric argument of every instruction.
double DecimalValue(const char* t, size_t n) {
  // The sign is taken off first because from_chars accepts no leading '+': "-2.5" is converted as
  // 2.5 and negated at the end.
  const bool negative = t[0] == '-';
  const size_t skip = t[0] == '+' || t[0] == '-' ? 1 : 0;
  double value = 0.0;
  const std::errc error = std::from_chars(t + skip, t + n, value).ec;
  if (error == std::errc::result_out_of_range) {
    value = HUGE_VAL;
  } else if (error != std::errc()) {
    return 0.0;  // nothing to convert
  }
  return negative ? -value : value;
}

// Resolve has already checked the first character, so the loop starts at the second. "12.5" and
// "0x1F" (31) become numbers; "1.2.3", "2+3" and "-0x10" become Malformed, which ArgumentValue
// still tries as an expression.
void ResolveNumber(const char* t, size_t n, InstructionArgument& a) {
  bool dot = t[0] == '.';
  bool hex = false;
  for (size_t i = 1; i < n; ++i) {
    const char c = t[i];
    if (IsDigit(c)) continue;
    if (c == '.' && !dot && !hex) {
      dot = true;
    } else if ((c == 'x' || c == 'X') && i == 1 && t[0] == '0') {
      hex = true;
    } else if (hex && std::isxdigit(static_cast<unsigned char>(c))) {
      continue;
    } else {
      a.kind = static_cast<int16_t>(ArgumentKind::Malformed);
      return;
    }
  }
  if (hex) {
    const unsigned long long v = std::strtoull(t + 2, nullptr, 16);
    // Hexadecimal values stop at 32 bits: 0x1FFFFFFFF gives 4294967295. A bare "0x" has no digits
    // and gives 0.
    a.value = static_cast<double>(v > 0xFFFFFFFFull ? 0xFFFFFFFFull : v);
  } else {
    a.value = DecimalValue(t, n);
  }
  a.kind = static_cast<int16_t>(ArgumentKind::Number);
}

// The index must already be checked as 1 to 32767, so that it fits the 16-bit field. Globals are
// stored at their own number, G5 in element 5, unlike locals.
void SetGlobal(InstructionArgument& a, int64_t index) {
  a.kind = static_cast<int16_t>(ArgumentKind::Variable);
  a.variableLetter = 'G';
  a.letter = 'G';
  a.index = static_cast<int16_t>(index);
  a.value = GlobalVariables[index];
}

// Locals are numbered from 1 but stored from 0: L1 is locals[0]. The caller has checked the index
// against LocalCount.
void SetLocal(InstructionArgument& a, const ExecutionContext& context, int64_t index) {
  a.kind = static_cast<int16_t>(ArgumentKind::Variable);
  a.variableLetter = 'L';
  a.letter = 'L';
  a.index = static_cast<int16_t>(index);
  a.value = context.locals[index - 1];
}

void SetParameter(InstructionArgument& a, int64_t index) {
  a.kind = static_cast<int16_t>(ArgumentKind::Parameter);
  a.variableLetter = 'P';
  a.letter = 'P';
  a.index = static_cast<int16_t>(index);
}

// Gn, Ln, Pn, In: t[1] is 1-9, the rest digits.
void ResolveVariable(const char* t, size_t n, const ExecutionContext* context,
                     InstructionArgument& a) {
  int64_t number = 0;
  for (size_t i = 1; i < n; ++i) {
    number = number * 10 + (t[i] - '0');
    if (number > kHighestGlobal) {  // larger than any index; stop before it can overflow
      number = kHighestGlobal + 1;
      break;
    }
  }
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  // The argument starts out as out of range and a case overwrites this only for a valid number, so
  // G40000 ends as Other with letter 0.
  a.kind = static_cast<int16_t>(ArgumentKind::Other);
  a.letter = 0;
  switch (letter) {
    case 'G':
      if (number <= kHighestGlobal) SetGlobal(a, number);
      return;
    case 'L':
      if (number <= LocalCount(context)) SetLocal(a, *context, number);
      return;
    case 'P':
      if (number <= kHighestParameter) SetParameter(a, number);
      return;
    case 'I': {
      // With L5 holding 12, I5 becomes G12 and indirectIndex is 5. The 5 is noted before the local
      // is looked up, so it remains even when no global results.
      if (number <= kHighestGlobal) a.indirectIndex = static_cast<int16_t>(number);
      if (number > LocalCount(context)) return;
      const int64_t global = IndexOf(context->locals[number - 1], kHighestGlobal);
      if (global != 0) SetGlobal(a, global);
      return;
    }
    default:
      return;
  }
}

// P(..), L(..), G(..): t[1] is '(' and its partner is the last character.
void ResolveIndexed(char* t, size_t n, const ExecutionContext* context, InstructionArgument& a) {
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  a.kind = static_cast<int16_t>(ArgumentKind::Other);
  if (letter != 'P' && letter != 'L' && letter != 'G') return;
  a.letter = letter;
  double value = 0.0;
  // The closing parenthesis is replaced by a terminator so that the evaluator sees just the
  // inside, then put back because the compact text is still used later: L(2+1) evaluates "2+1" and
  // becomes L3.
  t[n - 1] = '\0';
  const ExpressionResult result = EvaluateExpression(context, t + 2, value);
  t[n - 1] = ')';
  if (result != ExpressionResult::Ok) return;  // the letter stays
  // From here on a letter of 0 means the index was computed but is out of range; the return above
  // keeps the letter for an index that could not be evaluated.
  a.letter = 0;
  const int64_t highest = letter == 'P'   ? kHighestParameter
                          : letter == 'G' ? kHighestGlobal
                                          : LocalCount(context);
  const int64_t index = IndexOf(value, highest);
  if (index == 0) return;
  a.letter = letter;
  if (letter == 'P') {
    SetParameter(a, index);
  } else if (letter == 'G') {
    SetGlobal(a, index);
  } else {
    SetLocal(a, *context, index);
  }
}

// Tells a single indexed reference from an expression that merely begins with one: in "G(1)+G(2)"
// the first parenthesis closes at the fourth character, not the last, so the text stays an
// expression. t[1] must be '('.
bool ClosesAtEnd(const char* t, size_t n) {
  int depth = 0;
  for (size_t i = 1; i < n; ++i) {
    if (t[i] == '(') ++depth;
    if (t[i] == ')' && --depth == 0) return i == n - 1;
  }
  return false;
}

void Resolve(const ExecutionContext* context, InstructionArgument& a) {
  char* t = a.compactText;
  const size_t n = std::strlen(t);
  if (n == 0) return;
  if (IsDigit(t[0]) || t[0] == '+' || t[0] == '-' || t[0] == '.') {
    ResolveNumber(t, n, a);
    return;
  }
  // The digit after the letter must be 1-9, so G0 and G01 are not references and stay texts.
  if (n >= 2 && t[1] >= '1' && t[1] <= '9') {
    bool digits = true;
    for (size_t i = 2; i < n && digits; ++i) digits = IsDigit(t[i]);
    if (digits) {
      ResolveVariable(t, n, context, a);
      return;
    }
  }
  if (n >= 3 && t[1] == '(' && ClosesAtEnd(t, n)) ResolveIndexed(t, n, context, a);
}

}  // namespace

bool KeepsDriveCommandIndex(uint32_t instructionCode) {
  static const uint32_t kWrite = PackInstructionCode("WFB");
  static const uint32_t kRead = PackInstructionCode("RFB");
  return instructionCode == kWrite || instructionCode == kRead;
}

bool OpensDriveCommandIndex(const char* at, int argumentChars) {
  if (argumentChars != kDriveCommandIndexAt || at[0] != '[' || !IsDigit(at[1])) return false;
  // Each step stops at the terminating NUL, so an unfinished "[3" is refused without reading past
  // the text.
  const char* p = at + 1;
  while (IsDigit(*p)) ++p;
  if (*p++ != ']') return false;
  while (*p == ' ') ++p;
  return *p == ':';
}

int GetNextArgument(const char* text, int16_t* stop, InstructionArgument* argument,
                    const CommandRecord* command) {
  InstructionArgument local;  // cleared below, once, as the caller's would be
  InstructionArgument& a = argument != nullptr ? *argument : local;
  a = InstructionArgument{};
  if (text == nullptr) {
    if (stop != nullptr) *stop = 0;
    return 0;
  }
  const bool driveIndex = command != nullptr && command->instruction != nullptr &&
                          KeepsDriveCommandIndex(command->instruction->code);
  // For "G1,G2" the stop is 3 and the answer 2. For "G1," nothing follows the comma, so the answer
  // is 0 and a trailing empty argument is not seen.
  const int at = Scan(text, false, driveIndex, a);
  Resolve(ContextOf(command), a);
  if (stop != nullptr) *stop = static_cast<int16_t>(at);
  return static_cast<int>(std::strlen(text + at));
}

int GetNumericArgument(const char* text, int16_t* stop, double* value,
                       const CommandRecord* command) {
  InstructionArgument a{};
  if (value != nullptr) *value = 0.0;
  if (text == nullptr) {
    if (stop != nullptr) *stop = 0;
    return 0;
  }
  const int at = Scan(text, true, false, a);
  Resolve(ContextOf(command), a);
  // A P parameter is not among the kinds taken here and gives 0. For "12.NC" the value is 12, the
  // stop is 2 at the point, and 3 characters remain.
  const bool valued = a.kind == static_cast<int16_t>(ArgumentKind::Number) ||
                      a.kind == static_cast<int16_t>(ArgumentKind::Variable);
  if (value != nullptr && valued) *value = a.value;
  if (stop != nullptr) *stop = static_cast<int16_t>(at);
  return static_cast<int>(std::strlen(text + at));
}

bool ArgumentValue(InstructionArgument& a, const CommandRecord* command, double& value) {
  switch (static_cast<ArgumentKind>(a.kind)) {
    case ArgumentKind::Number:
    case ArgumentKind::Variable:
    case ArgumentKind::Parameter:
      value = a.value;
      return true;
    case ArgumentKind::Malformed:  // a number that is not one may be an expression: 2+3
    case ArgumentKind::Other:
      break;
  }
  if (a.compactText[0] == '\0') return false;
  // The evaluator lowers its text in place: a copy keeps the argument as read.
  char text[sizeof a.compactText];
  std::memcpy(text, a.compactText, sizeof text);
  return EvaluateExpression(ContextOf(command), text, value) == ExpressionResult::Ok;
}

int16_t WriteVariable(const InstructionArgument& a, CommandRecord& command, double value) {
  if (a.kind != static_cast<int16_t>(ArgumentKind::Variable))
    return ResultCode(InstructionResult::NotAVariable);
  if (a.variableLetter == 'L') {
    ExecutionContext* context = command.programContext;
    if (context == nullptr || context->locals == nullptr)
      return ResultCode(InstructionResult::NoContext);
    // The index is checked again at the time of writing, against the localCount of the context
    // that is written to.
    if (a.index < 1 || a.index > context->localCount)
      return ResultCode(InstructionResult::NotAVariable);
    context->locals[a.index - 1] = value;
    return 0;
  }
  if (a.index < 1 || a.index > kHighestGlobal) return ResultCode(InstructionResult::NotAVariable);
  GlobalVariables[a.index] = value;
  return 0;
}

int ReadArguments(const CommandRecord& command, InstructionArgument* out, int capacity,
                  bool keepEmpty) {
  if (command.instruction == nullptr) return 0;
  const char* text = command.instruction->argumentText;
  int count = 0;
  bool more = true;
  while (more && count < capacity) {
    int16_t stop = 0;
    // Requiring a stop above 0 guarantees that each further round moves on in the text.
    more = GetNextArgument(text, &stop, &out[count], &command) > 0 && stop > 0;
    text += stop;
    // A skipped empty argument leaves its place to the next one, which clears it first: "A,,B"
    // gives 2 arguments, or 3 with keepEmpty.
    if (keepEmpty || out[count].compactText[0] != '\0') ++count;
  }
  return count;
}

// Without a context Resolve leaves an L reference unresolved but its text intact, so the first
// character, in either case, still identifies it.
bool IsLocalWithoutContext(const InstructionArgument& argument, const CommandRecord& command) {
  return !IsVariable(argument) && command.programContext == nullptr &&
         (argument.compactText[0] == 'L' || argument.compactText[0] == 'l');
}
