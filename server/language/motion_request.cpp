#include "server/language/motion_request.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "server/config/expression_evaluator.h"
#include "server/config/system_elements.h"
#include "server/devicelink/drive_buses.h"

namespace motion_family {

// ---- arguments ----

void ReadAll(const CommandRecord& command, Arguments& arguments) {
  arguments.count = ReadArguments(command, arguments.list, kMostArguments);
}

ValueRead ReadValue(InstructionArgument& argument, const CommandRecord& command, double& value) {
  if (!ArgumentValue(argument, &command, value)) return ValueRead::Failed;
  return std::isfinite(value) ? ValueRead::Ok : ValueRead::NotFinite;
}

// A value where the handler's rule for a failed evaluation is failCode.
bool Value(InstructionArgument& argument, const CommandRecord& command, double& value,
           int16_t failCode, int16_t& result) {
  switch (ReadValue(argument, command, value)) {
    case ValueRead::Ok:
      return true;
    case ValueRead::Failed:
      result = failCode;
      return false;
    case ValueRead::NotFinite:
      result = kBadArgument;
      return false;
  }
  return false;
}

int ReadModifier(Arguments& arguments, const CommandRecord& command, int16_t failCode,
                 double& modifier, int16_t& result) {
  if (arguments.count == 0 || !EndsWith(arguments.list[0], ':')) return 0;
  return Value(arguments.list[0], command, modifier, failCode, result) ? 1 : -1;
}

int16_t ReadPairs(Arguments& arguments, const CommandRecord& command, bool colonEndsList,
                  int16_t failCode, double& modifier, std::array<Pair, kMostArguments>& pairs,
                  int& pairCount, int& next) {
  int16_t result = kDone;
  modifier = 0.0;
  pairCount = 0;
  next = 0;
  int i = ReadModifier(arguments, command, failCode, modifier, result);
  if (i < 0) return result;
  while (i < arguments.count) {
    const InstructionArgument& name = arguments.list[i];
    if (name.kind == static_cast<int16_t>(ArgumentKind::Parameter)) return kExpressionError;
    if (i + 1 >= arguments.count) return kExpressionError;  // a name without its value
    double value = 0.0;
    if (!Value(arguments.list[i + 1], command, value, failCode, result)) return result;
    pairs[pairCount++] = {&name, value};
    i += 2;
    if (colonEndsList && EndsWith(arguments.list[i - 1], ':')) break;
  }
  next = i;
  return kDone;
}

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

std::string_view FieldView(const char* field, size_t size) {
  return std::string_view(field, strnlen(field, size));
}

// False when the name is empty or does not fit whole (a cut name could address another).
bool Fits(std::string_view name, ElementName& out) {
  if (name.empty() || name.size() > kNameChars) return false;
  std::memcpy(out.text, name.data(), name.size());
  out.text[name.size()] = '\0';
  return true;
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

bool AxisNameOf(const InstructionArgument& argument, const CommandRecord& command,
                ElementName& out) {
  return Fits(ConfiguredAxisName(argument, command), out);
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

}  // namespace motion_family
