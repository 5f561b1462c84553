#include "server/language/hold_instruction.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "server/config/expression_evaluator.h"
#include "server/devicelink/device_services.h"
#include "server/executive/global_operations.h"
#include "server/executive/language_runtime.h"
#include "server/executive/real_time_items.h"
#include "server/language/display_lines.h"
#include "server/language/instruction_arguments.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_message.h"
#include "server/records/general_parameters.h"
#include "server/records/number_format.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int kMessageLineSlot = -1;
constexpr int kDefaultFormat = -2;  // width or decimals: the settings' default
constexpr int kHexDecimals = -1;

struct HoldText {
  int slot = 0;
  int column = -1;  // none
  std::string message;
  bool hasValue = false;
  double value = 0.0;
  int width = 0;
  int decimals = kHexDecimals;
};

bool IsNumeric(const InstructionArgument& a) {
  return a.kind >= static_cast<int16_t>(ArgumentKind::Number);
}

// The arguments by position; false for a bad one (nothing has changed then).
bool ReadHold(CommandRecord& command, HoldText& hold) {
  InstructionArgument a[kMostArguments];
  const int count = ReadArguments(command, a, kMostArguments, true);
  int i = 0;
  bool messageRead = false;
  if (i < count) {
    if (IsNumeric(a[i])) {
      hold.slot = DoubleToInt32(a[i].value);
    } else {
      hold.message = a[i].rawText;
      messageRead = true;  // the next argument is the value
    }
    ++i;
  }
  if (!messageRead) {
    for (; i < count && a[i].separator == ':'; ++i) {
      if (hold.column >= 0 || a[i].kind != static_cast<int16_t>(ArgumentKind::Number)) return false;
      hold.column = DoubleToInt32(a[i].value);
      if (hold.column < 0) return false;
    }
    if (i < count) hold.message = a[i++].rawText;
  }
  if (i < count) {
    if (!ArgumentValue(a[i++], &command, hold.value)) return false;
    hold.hasValue = true;
  }
  if (i < count) {
    if (!IsNumeric(a[i])) return false;
    hold.width = DoubleToInt32(a[i++].value);
  }
  for (; i < count; ++i) {  // the last decimals count
    if (!IsNumeric(a[i])) return false;
    hold.decimals = DoubleToInt32(a[i].value);
  }
  return hold.slot >= kMessageLineSlot && hold.slot < kDisplayLineCount;
}

std::string ValueText(const HoldText& hold) {
  int width = hold.width == kDefaultFormat ? Settings().NumeriCifre : hold.width;
  const int decimals = hold.decimals == kDefaultFormat ? Settings().NumeriDecimali : hold.decimals;
  width = std::min(width, kDisplayLineChars);  // wider cannot be shown
  if (decimals == kHexDecimals) return FormatHexPadded(width, DoubleToInt32(hold.value));
  return FormatNumberField(width, decimals, hold.value);
}

// The message into its display line (cut at the line's end), or onto the message lines.
void Show(const HoldText& hold, const std::string& text) {
  if (hold.slot == kMessageLineSlot) {
    if (hold.column < 0) PostEvento(kMessageLineEventKind, text, 0.0);
    return;
  }
  win32::Guard guard(RealTimeDisplayLock());
  OperatorDisplayLines& display = DisplayLines();
  char* line = display.lines[hold.slot];
  if (hold.column < 0) {
    const size_t n = std::min(text.size(), static_cast<size_t>(kDisplayLineChars));
    std::memcpy(line, text.data(), n);
    line[n] = '\0';
  } else {
    const size_t end = std::min(static_cast<size_t>(hold.column) + text.size(),
                                static_cast<size_t>(kDisplayLineChars));
    const size_t length = std::strlen(line);
    if (length < end) {
      std::memset(line + length, ' ', end - length);
      line[end] = '\0';
    }
    if (static_cast<size_t>(hold.column) < end) {
      std::memcpy(line + hold.column, text.data(), end - hold.column);
    }
  }
  display.changedMask |= 1u << hold.slot;
}

// The hold request (-4) to the driver; the task waits for it while it is pending.
void RequestHold(CommandRecord& command) {
  ArgumentPool.RecycleArgument(ArgumentList, command.requestArgument);
  command.requestArgument = ArgumentPool.NewArgument(ArgumentList);
  if (command.requestArgument == nullptr) return;
  FillGlobalRequest(*command.requestArgument, GlobalRequestCode::Hold, kHoldHandleId,
                    kHoldRequestValue);
  GlobalRequestRecord& request = *GlobalRequestOf(&command);
  SendDriverCommand(&request.header);
  // A core that refuses the hold says so in the log, as the system hold does.
  if (IsRefused(request.header)) LogRefusedGlobalRequest(request.header);
  if (request.header.pending == 0) {
    ArgumentPool.RecycleArgument(ArgumentList, command.requestArgument);
    command.requestArgument = nullptr;
    return;
  }
  command.commandCode = static_cast<int32_t>(PseudoCommandCode::Hold);
  command.returnList = command.owner;
  CommandPool.MoveCommand(command.owner, MotionWaitList, &command);
}

}  // namespace

int16_t ExecHoldInstruction(CommandRecord& command) {
  HoldText hold;
  if (!ReadHold(command, hold)) return ResultCode(InstructionResult::BadArgument);
  if (HoldActive.load() != 0) return ResultCode(InstructionResult::Done);
  HoldActive = 1;
  std::string text = hold.message;
  if (hold.hasValue) text += ValueText(hold);
  Show(hold, text);
  RequestHold(command);
  MarkMachineHeld();
  return ResultCode(InstructionResult::Done);
}
