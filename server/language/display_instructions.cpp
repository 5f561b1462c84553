/*
 * Runs a task's display, real-time watch and key-in instructions and hands the two panel
 * instructions on to their own functions. ExecDisplayInstruction picks the handler by the packed
 * instruction code, and the handlers here read their arguments afresh and return a result code. A
 * display text goes either to a shared display line or out as an event, and the event path can
 * then park the task for a configured pause. The key-in moves the command itself onto the
 * service-wait list. The last row -1 text is kept outside the command, so a repeat from another
 * command is recognised too.
 */
#include "server/language/display_instructions.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/instruction_table.h"
#include "server/config/system_elements.h"
#include "server/executive/com_object_state.h"
#include "server/executive/language_runtime.h"
#include "server/executive/real_time_items.h"
#include "server/executive/service_requests.h"
#include "server/executive/worker_threads.h"
#include "server/language/display_lines.h"
#include "server/language/instruction_arguments.h"
#include "server/language/panel_instructions.h"
#include "server/language/timer_instructions.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_message.h"
#include "server/records/general_parameters.h"
#include "server/records/record_pools.h"

namespace {

constexpr int16_t kDone = ResultCode(InstructionResult::Done);
constexpr int16_t kBadArgument = ResultCode(InstructionResult::BadArgument);
constexpr int16_t kExpressionError = ResultCode(InstructionResult::ExpressionError);

// Packed once, so that dispatch compares one integer instead of text.
const uint32_t kDisplay = PackInstructionCode("DIS");
const uint32_t kWatch = PackInstructionCode("DRT");
const uint32_t kKeyboard = PackInstructionCode("KYB");
const uint32_t kPanelOut = PackInstructionCode("OHI");
const uint32_t kPanelIn = PackInstructionCode("IHI");

constexpr int kMessageRow = -1;
constexpr int kNoticeRow = -2;
constexpr int kCodedRow = -3;
constexpr int16_t kMessageKind = 7;
constexpr int16_t kNoticeKind = 8;
constexpr int16_t kCodedKind = 15;
constexpr int16_t kKeyboardKind = 6;

// The range of the configured number is checked before it indexes GlobalVariables; a number of 0
// or one past the highest global turns suppression off.
bool AlarmsSuppressMessages() {
  const GeneralParameters& s = Settings();
  const int n = s.GlobaleNumeroAllarmi;
  return s.SeGlobaleErroreNoDISM1 != 0 && n >= 1 && n <= kHighestGlobalVariable &&
         GlobalVariables[n] != 0.0;
}

// DIS row [: column], text [, value [, width [, decimals]]]; row -3 takes six numbers before
// the text.
int16_t Display(CommandRecord& command) {
  InstructionArgument a[kMostArguments];
  const int count = ReadArguments(command, a, kMostArguments);
  // State 1 expects the row, 2 a column or the text, 3 to 5 the value, width and decimals, 11 to
  // 16 the numbers of row -3; at 6 the loop ends and further arguments are ignored. A first
  // argument that is no row is taken as the text, leaving row at 0.
  int state = 1;
  int row = 0;
  int column = -1;
  std::string text;
  bool hasValue = false;
  double value = 0.0;
  int width = kDefaultValueFormat;
  int decimals = kDefaultValueFormat;
  double numbers[6] = {};
  for (int i = 0; i < count && state != 6; ++i) {
    InstructionArgument& arg = a[i];
    double v = 0.0;
    switch (state) {
      case 1:
        // With a colon the row may be anything ArgumentValue can evaluate; with a comma it must be
        // a plain number or variable, else the argument is the text.
        if ((arg.separator == ':' && ArgumentValue(arg, &command, v)) ||
            (IsNumberOrVariable(arg) && arg.separator == ',')) {
          if (arg.separator != ':') v = arg.value;
          row = DoubleToInt32(v);
          state = row == kCodedRow ? 11 : 2;
        } else {
          text = arg.rawText;
          state = 3;
        }
        break;
      case 2:
        if (arg.separator == ':') {
          // A second column, or one below zero, is refused; -1 stays free to mean that none was
          // given.
          if (!IsNumberOrVariable(arg) || column >= 0) return kBadArgument;
          column = DoubleToInt32(arg.value);
          if (column < 0) return kBadArgument;
        } else {
          text = arg.rawText;
          state = 3;
        }
        break;
      case 3:
      case 4:
      case 5:
        if (!ArgumentValue(arg, &command, v)) return kBadArgument;
        if (state == 3) {
          value = v;
          hasValue = true;
        } else {
          (state == 4 ? width : decimals) = DoubleToInt32(v);
        }
        ++state;
        break;
      default:  // 11-16: the six numbers of row -3
        // A colon ends the list early, and the numbers not given stay 0 from the initialiser.
        if (!ArgumentValue(arg, &command, numbers[state - 11])) return kBadArgument;
        state = arg.separator == ':' || state == 16 ? 2 : state + 1;
        break;
    }
  }
  if (hasValue) text += DisplayValueText(value, width, decimals);
  if (text.size() > static_cast<size_t>(kDisplayLineChars)) text.resize(kDisplayLineChars);
  // A column forces this path whatever the row: row -1 with a column writes no line, posts no
  // event and does not pause.
  if (column >= 0 || (row >= 0 && row < kDisplayLineCount)) {
    WriteDisplayLine(row, column, text);  // rows outside 0-16 write nothing
    return kDone;
  }
  bool posted = false;
  if (row == kMessageRow) {
    // Both cases return before the pause, so a suppressed message does not hold the task up.
    if (AlarmsSuppressMessages() || text == LastOperatorMessage()) return kDone;
    LastOperatorMessage() = text;
    posted = PostEvento(kMessageKind, text, 0.0);
  } else if (row == kNoticeRow) {
    posted = PostEvento(kNoticeKind, text, 0.0);
  } else if (row == kCodedRow) {
    double code = 0.0;
    double scale = 1.0;
    // Packs the numbers in base 100, the first one lowest: 5, 12, 3 gives 5 + 1200 + 30000 =
    // 31205.
    for (const double n : numbers) {
      code += n * scale;
      scale *= 100.0;
    }
    posted = PostEvento(kCodedKind, text, code);
  } else {
    return kDone;
  }
  (void)posted;  // the pause follows the message whether or not a client was there
  const double seconds = Settings().WaitSEC;
  // The upper limit keeps the milliseconds within a signed 32-bit count: 2147483 s is 2147483000
  // ms. A setting of 2.5 parks for 2500 ms; zero, negative or larger settings give no pause.
  if (seconds > 0.0 && seconds <= 2147483.0) {
    return ParkOnTimedWait(command, static_cast<uint32_t>(std::trunc(seconds * 1000.0)));
  }
  return kDone;
}

// A global number 1-32767 written in decimal digits, else 0.
int GlobalNumberOf(const char* text) {
  // At most five digits keep atoi clear of overflow: "00012" gives 12, while "99999" passes the
  // digit test and fails the range.
  if (*text == '\0' || std::strlen(text) > 5) return 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
  }
  const int n = std::atoi(text);
  return n >= 1 && n <= kHighestGlobalVariable ? n : 0;
}

// The slot counts from 1 and must already be checked by the caller. Item and change mark are set
// under one lock, so a reader holding it cannot see half an item; names and labels too long for
// their fields are cut.
void SetWatchedItem(int slot, RealTimeItemKind kind, int16_t index, const char* name,
                    const char* label) {
  win32::Guard guard(RealTimeDisplayLock());
  RealTimeItem& item = RealTimeItems[slot - 1];
  item.kind = static_cast<int16_t>(kind);
  item.index = index;
  item.lastValue = 0.0;
  std::snprintf(item.name, sizeof item.name, "%s", name);
  std::snprintf(item.label, sizeof item.label, "%s", label);
  RealTimeDisplays[slot - 1].changed = 1;
}

// DRT slot, selector, name, ...: every slot read first (-103), then applied in order up to
// the first bad triple (-105).
int16_t WatchItems(CommandRecord& command) {
  InstructionArgument a[kMostArguments];
  // Rounded down to whole triples: of 8 arguments 6 are used and the last two ignored.
  const int count = ReadArguments(command, a, kMostArguments) / 3 * 3;
  int slots[kMostArguments / 3];
  for (int t = 0; t < count; t += 3) {
    double v = 0.0;
    if (!ArgumentValue(a[t], &command, v)) return kExpressionError;
    slots[t / 3] = DoubleToInt32(v);
  }
  for (int t = 0; t < count; t += 3) {
    const int slot = slots[t / 3];
    if (slot < 1 || slot > kRealTimeItemCount) return kBadArgument;
    const char* selector = a[t + 1].compactText;
    const char* name = a[t + 2].compactText;
    const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(selector[0])));
    if (first == 'G') {
      const int n = GlobalNumberOf(name);
      if (n == 0) return kBadArgument;
      char label[32];
      std::snprintf(label, sizeof label, "G%d:", n);
      SetWatchedItem(slot, RealTimeItemKind::GlobalVariable, static_cast<int16_t>(n),
                     std::to_string(n).c_str(), label);
      continue;
    }
    // These selectors are accepted but leave the slot as it was.
    if (first == 'S' || first == 'T') continue;
    const char second = static_cast<char>(std::toupper(static_cast<unsigned char>(selector[1])));
    // NotShown doubles as the mark that no selector matched.
    RealTimeItemKind kind = RealTimeItemKind::NotShown;
    if (first == 'P' && second == 'R') kind = RealTimeItemKind::AxisValue1;
    if (first == 'P' && second == 'T') kind = RealTimeItemKind::AxisPosition;
    if (first == 'P' && second == 'E') kind = RealTimeItemKind::AxisValue14;
    if (kind == RealTimeItemKind::NotShown) return kBadArgument;
    if (std::strlen(name) > 31 || FindAxisName(name).kind == AxisNameKind::None) {
      return kBadArgument;
    }
    const std::string label = std::string(name) + ":";
    SetWatchedItem(slot, kind, 0, name, label.c_str());
  }
  return kDone;
}

// KYB prompt [, variable [, value [, width [, decimals]]]]: the task waits on the service-wait
// list for the operator's value; one request is shown at a time, the others wait their turn.
int16_t AskOperator(CommandRecord& command) {
  InstructionArgument a[6];
  const int count = ReadArguments(command, a, 6);
  if (count == 0) return kBadArgument;
  std::string prompt = a[0].rawText;
  const bool hasVariable = count > 1;
  if (hasVariable && !IsVariable(a[1])) return kBadArgument;
  double value = 0.0;
  int width = kDefaultValueFormat;
  int decimals = kDefaultValueFormat;
  if (count > 2 && !ArgumentValue(a[2], &command, value)) return kBadArgument;
  for (int i = 3; i < count && i < 5; ++i) {
    if (!IsNumberOrVariable(a[i])) return kBadArgument;
    (i == 3 ? width : decimals) = DoubleToInt32(a[i].value);
  }
  if (count > 2) prompt += DisplayValueText(value, width, decimals);
  // Taken only after the argument checks, so that none of their refusals has a record to give
  // back.
  ArgumentRecord* record = ArgumentPool.NewArgument(ArgumentList);
  if (record == nullptr) return kBadArgument;
  static_assert(sizeof(ServiceArgumentRecord) <= sizeof(ArgumentRecord::data));
  auto* request = reinterpret_cast<ServiceArgumentRecord*>(record->data);
  *request = {};
  if (hasVariable) {
    request->destinationKind =
        a[1].variableLetter == 'L' ? kDestinationLocals : kDestinationGlobals;
    request->firstNumber = a[1].index;
    request->expectedCount = 1;
    // The variable's present value travels in the request; the optional third argument shows only
    // in the prompt.
    request->values[0] = a[1].value;
  }
  std::snprintf(request->message, sizeof request->message, "%s", prompt.c_str());
  // The old record is recycled once its successor exists, so a failed allocation leaves the
  // command with the argument it had.
  ArgumentPool.RecycleArgument(ArgumentList, command.requestArgument);
  command.requestArgument = record;
  bool shown = false;
  // Positions count from 1 and a null ends the walk. It runs before this command joins the list,
  // so only earlier requests decide whether it is shown.
  for (int position = 1;; ++position) {
    const CommandRecord* waiting = CommandPool.ListGetAt(ServiceRequestWaitList, position);
    if (waiting == nullptr) break;
    if (waiting->commandCode == kDisplayRequestShown) shown = true;
  }
  command.commandCode = shown ? kDisplayRequestWaiting : kDisplayRequestShown;
  command.returnList = command.owner;
  CommandPool.MoveCommand(command.owner, ServiceRequestWaitList, &command);
  // The result is ignored: the task waits for an answer even if the event reached nobody.
  if (!shown) (void)PostEvento(kKeyboardKind, request->message, request->values[0]);
  return kDone;
}

}  // namespace

// The next row -1 text then no longer counts as a repeat, unless it is empty and so equals the
// cleared string.
void ClearLastDisplayMessage() { LastOperatorMessage().clear(); }

int16_t ExecDisplayInstruction(CommandRecord& command) {
  const uint32_t code = command.instruction->code;
  if (code == kDisplay) return Display(command);
  if (code == kWatch) return WatchItems(command);
  if (code == kKeyboard) return AskOperator(command);
  if (code == kPanelOut) return ExecPanelOutput(command);
  if (code == kPanelIn) return ExecPanelInput(command);
  return ResultCode(InstructionResult::UnknownCode);
}
