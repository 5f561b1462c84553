#include "server/language/motion_request.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "server/config/expression_evaluator.h"
#include "server/config/system_elements.h"
#include "server/devicelink/drive_buses.h"
#include "server/language/executor_state.h"
#include "server/language/timer_instructions.h"

namespace motion_family {

// ---- names ----

// The text that names an element: a G or L variable names the element of its value.
std::string_view NameText(const InstructionArgument& argument, char (&buffer)[16]) {
  if (IsVariable(argument)) {
    const int written =
        std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(DoubleToInt32(argument.value)));
    return std::string_view(buffer, written > 0 ? static_cast<size_t>(written) : 0);
  }
  return std::string_view(argument.compactText,
                          strnlen(argument.compactText, sizeof argument.compactText));
}

bool ElementNumberOf(std::string_view text, const CommandRecord& command, int32_t& number) {
  char expression[sizeof InstructionArgument::compactText] = {};
  std::memcpy(expression, text.data(), std::min(text.size(), sizeof expression - 1));
  double value = 0.0;
  if (EvaluateExpression(command.programContext, expression, value) != ExpressionResult::Ok ||
      !std::isfinite(value)) {
    return false;
  }
  number = DoubleToInt32(value);
  return true;
}

// The configured name an axis argument addresses (physical names, then either name of a
// pair; then its value as a physical axis number, then as a pair number); false when none,
// or when the name does not fit the request's field.
std::string_view ConfiguredAxisName(const InstructionArgument& argument,
                                    const CommandRecord& command) {
  char buffer[16];
  const std::string_view text = NameText(argument, buffer);
  if (text.empty()) return {};
  for (int i = 0; i < AxisCount && i < kAxisTableSlots; ++i) {
    const AxisDefinition* axis = AxisTable[i];
    if (axis == nullptr) continue;
    const std::string_view name = FieldView(axis->name, sizeof axis->name);
    if (name == text) return name;
  }
  for (int i = 0; i < VirtualAxesCount && i < kVirtualAxesTableSlots; ++i) {
    const VirtualAxisDefinition* pair = VirtualAxesTable[i];
    if (pair == nullptr) continue;
    const std::string_view abscissa = FieldView(pair->abscissaName, sizeof pair->abscissaName);
    const std::string_view ordinate = FieldView(pair->ordinateName, sizeof pair->ordinateName);
    if (abscissa == text) return abscissa;
    if (ordinate == text) return ordinate;
  }
  int32_t number = 0;
  if (!ElementNumberOf(text, command, number)) return {};
  for (int i = 0; i < AxisCount && i < kAxisTableSlots; ++i) {
    const AxisDefinition* axis = AxisTable[i];
    if (axis != nullptr && axis->number == number) return FieldView(axis->name, sizeof axis->name);
  }
  for (int i = 0; i < VirtualAxesCount && i < kVirtualAxesTableSlots; ++i) {
    const VirtualAxisDefinition* pair = VirtualAxesTable[i];
    if (pair == nullptr) continue;
    if (pair->number == number) return FieldView(pair->abscissaName, sizeof pair->abscissaName);
    if (pair->number + 1 == number) {
      return FieldView(pair->ordinateName, sizeof pair->ordinateName);
    }
  }
  return {};
}

// The point of a table an argument names (a number, or an expression that evaluates; else
// the text as written), its number; 0 when the table holds no such point of that type.
int16_t PointNumber(InstructionArgument& argument, const CommandRecord& command, ElementKind kind,
                    IoPointKind pointKind) {
  const IoPointDefinition* point = nullptr;
  double number = 0.0;
  if (ReadValue(argument, command, number) == ValueRead::Ok) {
    point = FindIoPoint(kind, DoubleToInt32(number));
  } else {
    std::string_view name(argument.rawText, strnlen(argument.rawText, sizeof argument.rawText));
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    const int slot = FindIoPointSlot(kind, name);
    const IoPointTable table = IoPointTableOf(kind);
    if (slot >= 0 && slot < table.slotCount) point = table.slots[slot];
  }
  return point != nullptr && point->pointKind == static_cast<int16_t>(pointKind) ? point->number
                                                                                 : 0;
}

// ---- modules ----

bool EtelLoaded() { return EtelModule().loaded && EtelModule().api.IfDriveEtel != nullptr; }
bool CanOpenLoaded() {
  const DriveBusState& bus = DriveBusOf(DriveBus::CanOpenDS);
  return bus.opened && bus.api.IfDrive != nullptr;
}

int16_t WaitForServoOn(CommandRecord& command) {
  if (command.programContext == nullptr) return ResultCode(InstructionResult::BadArgument);
  command.stepCounter = 0;
  const int16_t parked = ParkOnTimedWait(command, kServoOnPollMs);
  if (parked == ResultCode(InstructionResult::Done)) (void)RunAgainOnReturn(command);
  return parked;
}

}  // namespace motion_family
