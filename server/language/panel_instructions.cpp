/*
 * Turns a text instruction into one call of the panel module and, for input, turns the module's
 * answer back into program variables. Both entry points first test that the panel is open, then
 * split the command into arguments and choose the action by the upper-cased first one. Arguments
 * are checked before the module is called, so a refused instruction neither changes the display
 * nor polls it. Values travel as doubles and are narrowed to integers or bytes just before the
 * call. Nothing is kept here between instructions.
 */
#include "server/language/panel_instructions.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/devicelink/drive_buses.h"
#include "server/executive/language_runtime.h"
#include "server/language/display_lines.h"
#include "server/language/instruction_arguments.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"

namespace {

constexpr int16_t kDone = ResultCode(InstructionResult::Done);
constexpr int16_t kBadArgument = ResultCode(InstructionResult::BadArgument);
constexpr int16_t kNoContext = ResultCode(InstructionResult::NoContext);
constexpr int kLcdColumns = 20;
// Size of each receive buffer and also the most bytes one poll can copy into variables.
constexpr int kNotifyBytes = 16;
constexpr int kFontRows = 8;

// The module's entries are bound untyped; each is called with its own prototype.
using SetTextEntry = int (*)(int line, int column, const char* text, int length);
using ValueEntry = int (*)(int value);
using SetFontEntry = int (*)(int code, const unsigned char* rows);
using ClearEntry = int (*)();
using KeyEntry = int (*)(unsigned char* a, unsigned char* b);
using InfraredEntry = int (*)(int* count, unsigned char* bytes);

// Entry must be the exact prototype the module uses: the cast checks nothing, and a call through a
// different function type is undefined.
template <typename Entry>
Entry Typed(int (*entry)(...)) {
  return reinterpret_cast<Entry>(entry);
}

bool PanelOpen() { return Settings().ModuloHID == kModuleOpen; }

std::string Keyword(const InstructionArgument& a) {
  std::string word = a.rawText;
  // The detour through unsigned char is needed because toupper is undefined for negative char
  // values.
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

// first..last of one letter, first not above last.
bool IsRange(const InstructionArgument& first, const InstructionArgument& last) {
  return first.variableLetter == last.variableLetter && first.index <= last.index;
}

// Works through the arguments with one moving index: optional row and column, then the text, an
// optional value, its width and its decimals. Whatever is absent keeps its default, so a bare text
// lands at row 1, first column. The value is formatted and appended to the text before the whole
// is cut to the display line.
int16_t PanelText(CommandRecord& command, InstructionArgument* a, int count) {
  int row = 1;
  int column = 0;
  std::string text;
  bool hasValue = false;
  double value = 0.0;
  int width = kDefaultValueFormat;
  int decimals = kDefaultValueFormat;
  int i = 1;
  if (i < count && (a[i].separator == ':' || (IsNumberOrVariable(a[i]) && a[i].separator == ','))) {
    double v = 0.0;
    if (!ArgumentValue(a[i], &command, v)) return kBadArgument;
    row = DoubleToInt32(v);
    ++i;
    if (i < count && a[i].separator == ':') {
      if (!IsNumberOrVariable(a[i])) return kBadArgument;
      column = DoubleToInt32(a[i++].value);
    }
  }
  if (i < count) text = a[i++].rawText;
  if (i < count) {
    if (!ArgumentValue(a[i++], &command, value)) return kBadArgument;
    hasValue = true;
  }
  if (i < count) {
    if (!IsNumberOrVariable(a[i])) return kBadArgument;
    width = DoubleToInt32(a[i++].value);
  }
  for (; i < count; ++i) {  // the last decimals count
    if (!IsNumberOrVariable(a[i])) return kBadArgument;
    decimals = DoubleToInt32(a[i].value);
  }
  if (hasValue) text += DisplayValueText(value, width, decimals);
  if (text.size() > static_cast<size_t>(kDisplayLineChars)) text.resize(kDisplayLineChars);
  const OtherModulesApi& api = OtherModules();
  // A position off the display is no error: the instruction does nothing and the program goes on.
  // Rows and columns count from 1 in the program and from 0 in the module, so row 2, column 5
  // becomes 1, 4; column 0 also means the first.
  if ((row != 1 && row != 2) || column > kLcdColumns || api.SetText == nullptr) return kDone;
  const int at = column >= 1 ? column - 1 : 0;
  (void)Typed<SetTextEntry>(api.SetText)(row - 1, at, text.c_str(), static_cast<int>(text.size()));
  return kDone;
}

// Defines one character from a range of variables, one variable for each pixel row.
int16_t PanelFont(CommandRecord& command, InstructionArgument* a, int count) {
  if (count < 4 || !IsVariable(a[2]) || !IsVariable(a[3]) || !IsRange(a[2], a[3]))
    return kBadArgument;
  double code = 0.0;
  if (!ArgumentValue(a[1], &command, code)) return kBadArgument;
  unsigned char rows[kFontRows] = {};
  // A range of 4 variables fills rows 0 to 3 and leaves the others zero; variables beyond the
  // eighth are ignored.
  const int n = std::min(a[3].index - a[2].index + 1, kFontRows);
  int16_t result = kDone;
  for (int k = 0; k < n; ++k) {
    double v = 0.0;
    if (a[2].variableLetter == 'L') {
      const ExecutionContext* context = command.programContext;
      if (context == nullptr || context->locals == nullptr) {
        // Without local variables the rows stay zero and the character is still sent, but the
        // caller gets the error.
        result = kNoContext;
        continue;
      }
      // Locals count from 1 in the program and from 0 in the array, so L1 is locals[0]; globals
      // are indexed by their own number.
      v = context->locals[a[2].index - 1 + k];
    } else {
      v = GlobalVariables[a[2].index + k];
    }
    rows[k] = static_cast<unsigned char>(DoubleToInt32(v) & 0xFF);
  }
  const OtherModulesApi& api = OtherModules();
  if (api.SetFont != nullptr) (void)Typed<SetFontEntry>(api.SetFont)(DoubleToInt32(code), rows);
  return result;
}

}  // namespace

int16_t ExecPanelOutput(CommandRecord& command) {
  // Tested before the arguments are read, so even a malformed instruction gives 0 while the panel
  // is closed.
  if (!PanelOpen()) return kDone;
  InstructionArgument a[kMostArguments];
  const int count = ReadArguments(command, a, kMostArguments);
  if (count == 0 || a[0].kind > 0) return kBadArgument;
  const std::string word = Keyword(a[0]);
  if (word == "TEXT") return PanelText(command, a, count);
  if (word == "SETFONT") return PanelFont(command, a, count);
  const OtherModulesApi& api = OtherModules();
  if (word == "CLEARLCD") {
    if (api.ClearLCD != nullptr) (void)Typed<ClearEntry>(api.ClearLCD)();
    return kDone;
  }
  int (*entry)(...) = nullptr;
  if (word == "SETLED" || word == "SETLCD")
    entry = api.SetLed;
  else if (word == "SETBACKLIGHT")
    entry = api.SetBacklight;
  else if (word == "SETCONTRAST")
    entry = api.SetContrast;
  else if (word == "SETRELAY")
    entry = api.SetRelay;
  else
    return kBadArgument;
  double value = 0.0;
  // Earlier values are still evaluated, so a bad one refuses the instruction; with no value at
  // all, 0 is sent.
  for (int i = 1; i < count; ++i) {  // the last value counts
    if (!ArgumentValue(a[i], &command, value)) return kBadArgument;
  }
  if (entry != nullptr) (void)Typed<ValueEntry>(entry)(DoubleToInt32(value));
  return kDone;
}

// The arguments are the keyword, the variable for the event or byte count, then a first and last
// variable for each byte range: two ranges for keys, one for infrared.
int16_t ExecPanelInput(CommandRecord& command) {
  if (!PanelOpen()) return kDone;
  InstructionArgument a[6];
  const int count = ReadArguments(command, a, 6);
  if (count == 0 || a[0].kind > 0) return kBadArgument;
  const std::string word = Keyword(a[0]);
  const bool keys = word == "ISKEYNOTIFY";
  if (!keys && word != "ISINFRAREDNOTIFY") return kBadArgument;
  const int most = std::min(count, keys ? 6 : 4);
  for (int i = 1; i < most; ++i) {
    if (!IsVariable(a[i])) return kBadArgument;
  }
  if (most < 2) return kBadArgument;
  // A range counts only when both its ends are given; a lone first variable is checked and then
  // ignored.
  const bool hasA = most >= 4;
  const bool hasB = keys && most >= 6;
  if ((hasA && !IsRange(a[2], a[3])) || (hasB && !IsRange(a[4], a[5]))) return kBadArgument;
  const OtherModulesApi& api = OtherModules();
  unsigned char bufferA[kNotifyBytes] = {};
  unsigned char bufferB[kNotifyBytes] = {};
  int16_t result = kDone;
  // Writes the variable k places after first. A missing context is remembered in result, and the
  // remaining writes are still tried.
  const auto store = [&](const InstructionArgument& first, int k, double v) {
    InstructionArgument target = first;
    target.index = static_cast<int16_t>(first.index + k);
    if (WriteVariable(target, command, v) == kNoContext) result = kNoContext;
  };
  const auto fill = [&](const InstructionArgument& first, const InstructionArgument& last,
                        const unsigned char* bytes, int n) {
    // The shortest limit wins: 5 bytes into a range of 3 variables store 3, and variables past the
    // data keep their values.
    n = std::min({n, last.index - first.index + 1, kNotifyBytes});
    for (int k = 0; k < n; ++k) store(first, k, bytes[k]);
  };
  if (keys) {
    if (api.isLedNotify == nullptr) return kDone;
    const int event = Typed<KeyEntry>(api.isLedNotify)(bufferA, bufferB);
    store(a[1], 0, event);
    // With no event the first range keeps its old contents, while the event variable has already
    // become 0.
    if (event != 0 && hasA) fill(a[2], a[3], bufferA, kNotifyBytes);
    if (hasB) fill(a[4], a[5], bufferB, kNotifyBytes);  // zeros when nothing is pending
    return result;
  }
  if (api.isInfraredNotify == nullptr) return kDone;
  int received = 0;
  const int got = Typed<InfraredEntry>(api.isInfraredNotify)(&received, bufferA);
  if (got == 0) {
    store(a[1], 0, 0.0);
    return result;
  }
  // The count comes from the module, so it is bounded before it is stored or used to index the
  // buffer: 20 becomes 16.
  received = std::clamp(received, 0, kNotifyBytes);
  store(a[1], 0, received);
  if (hasA) fill(a[2], a[3], bufferA, received);
  return result;
}
