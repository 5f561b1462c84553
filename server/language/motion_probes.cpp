// The probing and measuring moves TCH, DCS, DCT, TMS, TMT and the requests HMS and CPL.
// Results that come only when a wait ends are bound to the parked command (variables,
// TCH's result axes, the label); the completion stores them and jumps.
//
// Readings where the literal forms would mislead (each tested):
// - entry limits are checked before writing: 16 move entries for TCH, TMS and TMT, 13 for
//   DCS and DCT (their DEEP, FIELD and FEED entries fill the 16), 8 result pairs for TCH;
//   a label of more than 32 characters gives -105 (a cut one could jump elsewhere);
// - DCS: a level other than 0 or 1, or one that fails, gives -105 (literally the request
//   went without its signal);
// - DCS and DCT done at once with status 0 write 0 into their variable; TCH, DCS and DCT
//   parked on a module keep their binding, and the module's done report ends them as the
//   driver's completion does;
// - TMT's item after the analog input is always the second value (at 48); the direction
//   comes only from its own item;
// - CPL's selector is a value (a failed evaluation gives -103), and CPL with other than
//   exactly one axis gives -112 (literally 0 and nothing sent).
#include <algorithm>
#include <cstring>
#include <span>

#include "server/config/expression_evaluator.h"
#include "server/executive/language_runtime.h"
#include "server/language/motion_handlers.h"
#include "server/language/motion_request.h"

namespace motion_family {
namespace {

constexpr int kMostProbeEntries = 16;
constexpr int kMostSearchEntries = 13;
constexpr int kMostResultPairs = kMaxResultEntries;
constexpr uint16_t kProbeBytes = 338;
constexpr size_t kModifierAt = 16;
constexpr size_t kFirstValueAt = 40;
constexpr size_t kSecondValueAt = 48;
constexpr size_t kSignalAt = 56;
constexpr size_t kLevelAt = 58;
constexpr uint16_t kOutputSignalBit = 0x8000;
constexpr int16_t kTouchCode = 20;
constexpr int16_t kSearchSignalCode = 27;
constexpr int16_t kSearchCode = 26;
constexpr int16_t kMeasureSignalCode = 21;
constexpr int16_t kMeasureAnalogCode = 22;
constexpr int16_t kHomeSearchCode = 16;
constexpr uint16_t kHomeSearchBytes = 56;
constexpr int16_t kCouplingCode = 15;
constexpr uint16_t kCouplingBytes = 30;

// [m:] a, p {, a, p} up to the ':' that ends the list.
struct Moves {
  double modifier = 0.0;
  std::array<Pair, kMostArguments> pairs;
  int count = 0;
  int next = 0;  // the first argument after the list
};

int16_t ReadMoves(const CommandRecord& command, int16_t failCode, Arguments& arguments,
                  Moves& moves) {
  ReadAll(command, arguments);
  return ReadPairs(arguments, command, true, failCode, moves.modifier, moves.pairs, moves.count,
                   moves.next);
}

// Offered to the modules of order (a take of 1 waits at the module), else to the driver
// (pending waits there). True when the driver ended it at once: its status is the caller's.
bool OfferOrSend(Request& request, std::span<const DriveModule> order, int type, MotionCode kind,
                 int16_t& result) {
  const ModuleTake take = request.Offer(order, type);
  if (take.taken) {
    const int16_t status = take.answer != 0 ? take.answer : request.Header().status;
    result = request.Failed(status);
    if (status == 0 && take.result == 1) request.Park(ModuleWaitListOf(take.module), kind);
    return false;
  }
  result = kDone;
  if (!request.Send()) return true;
  request.Park(MotionWaitList, kind);
  return false;
}

// A label as the binding keeps it: the text, or a variable's value as decimal text.
struct Label {
  char text[sizeof MotionResultArgument::label] = {};
  bool given = false;
};

bool ReadLabel(const InstructionArgument& argument, Label& label) {
  char buffer[16];
  const std::string_view text = NameText(argument, buffer);
  if (text.size() >= sizeof label.text) return false;
  std::memcpy(label.text, text.data(), text.size());
  label.given = !text.empty();
  return true;
}

// The move pairs named into the request's axis list (count at 14, entries from 82).
bool NameMovePairs(const std::array<Pair, kMostArguments>& pairs, int count,
                   const CommandRecord& command, ElementName* names) {
  bool named = true;
  for (int i = 0; i < count; ++i) {
    if (!AxisNameOf(*pairs[i].name, command, names[i])) named = false;
  }
  return named;
}

void FillAxisList(Request& request, const std::array<Pair, kMostArguments>& pairs, int count,
                  const ElementName* names) {
  AxisMotionRequest& list = request.List();
  list.entryCount = static_cast<int16_t>(count);
  for (int i = 0; i < count; ++i) {
    std::memcpy(list.entries[i].name, names[i].text, sizeof names[i].text);
    list.entries[i].target = pairs[i].value;
  }
}

void BindLabel(MotionResultArgument& binding, const Label& label) {
  std::memcpy(binding.label, label.text, sizeof binding.label);
}

// A signal point: a digital input (its number), else a digital output (its number with bit
// 15 set); 0 when neither.
uint16_t SignalNumber(InstructionArgument& argument, const CommandRecord& command) {
  const int16_t input =
      PointNumber(argument, command, ElementKind::DigitalInput, IoPointKind::DigitalInput);
  if (input != 0) return static_cast<uint16_t>(input);
  const int16_t output =
      PointNumber(argument, command, ElementKind::DigitalOutput, IoPointKind::DigitalOutput);
  return output != 0 ? static_cast<uint16_t>(output) | kOutputSignalBit : 0;
}

// A level of 0 or 1; false for anything else.
bool ReadLevel(InstructionArgument& argument, const CommandRecord& command, double& level) {
  return ReadValue(argument, command, level) == ValueRead::Ok && (level == 0.0 || level == 1.0);
}

// The answer to the label jump of an instruction done at once.
int16_t JumpNow(CommandRecord& command, const Label& label) {
  if (!label.given) return kDone;
  switch (Language().JumpToLabel(command.programContext, label.text)) {
    case kLabelJumped:
      return kDone;
    case kLabelDuplicated:
      return kDuplicateLabel;
    default:
      return kLabelNotFound;
  }
}

// ---- DCS, DCT ----

int16_t Search(CommandRecord& command, bool withSignal) {
  Arguments arguments;
  Moves moves;
  int16_t result = ReadMoves(command, kExpressionError, arguments, moves);
  if (result != kDone) return result;
  int i = moves.next;
  const int count = moves.count;
  if (count == 0) return kDone;
  double search[3] = {};  // deep, field, feed
  for (double& value : search) {
    if (i >= arguments.count) return kBadArgument;
    if (!Value(arguments.list[i++], command, value, kExpressionError, result)) return result;
  }
  InstructionArgument* signal = nullptr;
  double level = 0.0;
  if (withSignal) {
    if (i + 1 >= arguments.count) return kBadArgument;
    signal = &arguments.list[i++];
    if (!ReadLevel(arguments.list[i++], command, level)) return kBadArgument;
  }
  if (i >= arguments.count) return kBadArgument;  // the result variable is wanted
  const InstructionArgument& variable = arguments.list[i++];
  if (!IsVariable(variable)) return kNotAVariable;
  Label label;
  if (i < arguments.count && !ReadLabel(arguments.list[i++], label)) return kBadArgument;
  if (i < arguments.count) return kExpressionError;
  if (count > kMostSearchEntries) return kBadArgument;

  ElementName names[kMostSearchEntries];
  if (!NameMovePairs(moves.pairs, count, command, names)) return kBadArgument;
  if (ServoOnRunning()) return kDone;
  Request request(command);
  if (!request.Ok()) return kBadArgument;
  request.BeginForTask(withSignal ? kSearchSignalCode : kSearchCode, kProbeBytes);
  StoreField<double>(request.Bytes(), kModifierAt, moves.modifier);
  FillAxisList(request, moves.pairs, count, names);
  static constexpr const char* kSearchNames[3] = {"DEEP", "FIELD", "FEED"};
  AxisMotionRequest& list = request.List();
  for (int n = 0; n < 3; ++n) {
    std::memcpy(list.entries[count + n].name, kSearchNames[n], std::strlen(kSearchNames[n]));
    list.entries[count + n].target = search[n];
  }
  if (signal != nullptr) {
    const uint16_t number = SignalNumber(*signal, command);
    if (number == 0) return kBadArgument;
    StoreField<uint16_t>(request.Bytes(), kSignalAt, number);
    StoreField<uint8_t>(request.Bytes(), kLevelAt, level != 0.0 ? 1 : 0);
  }
  const uint16_t length = static_cast<uint16_t>(162 + 16 * count);
  request.Header().length = length;

  MotionResultArgument* binding = request.Binding();
  if (binding == nullptr) return kBadArgument;
  binding->count = 1;
  binding->variables[0].kind = variable.variableLetter == 'L' ? 'L' : 'G';
  binding->variables[0].number = variable.index;
  BindLabel(*binding, label);
  const MotionCode kind = withSignal ? MotionCode::Dcs : MotionCode::Dct;

  if (!OfferOrSend(request, kEveryModule, request.Header().code, kind, result)) return result;
  if (request.Header().status != 0) return request.Failed(request.Header().status);
  return WriteVariable(variable, command, 0.0);
}

// ---- TMS, TMT ----

// The moves, the items of the kind, the label; the request goes to the driver alone.
int16_t Measure(CommandRecord& command, bool analog) {
  Arguments arguments;
  Moves moves;
  int16_t result = ReadMoves(command, kBadArgument, arguments, moves);
  if (result != kDone) return result;
  int i = moves.next;
  const int count = moves.count;
  if (count == 0) return kBadArgument;
  auto value = [&](double& out) {
    return i < arguments.count && Value(arguments.list[i++], command, out, kBadArgument, result);
  };
  double first = 0.0;
  if (!value(first)) return kBadArgument;
  if (analog && first == 0.0) return kBadArgument;
  if (i >= arguments.count || EndsWith(arguments.list[i], ':')) return kBadArgument;
  InstructionArgument& point = arguments.list[i++];
  uint16_t number = 0;
  double second = 0.0;
  double last = 0.0;  // TMS: the level; TMT: the direction
  if (analog) {
    number = static_cast<uint16_t>(
        PointNumber(point, command, ElementKind::AnalogInput, IoPointKind::AnalogInput));
    if (!value(second) || !value(last) || (last != -1.0 && last != 1.0)) return kBadArgument;
  } else {
    number = SignalNumber(point, command);
    if (i >= arguments.count || !ReadLevel(arguments.list[i++], command, last)) {
      return kBadArgument;
    }
  }
  Label label;
  if (i < arguments.count && !ReadLabel(arguments.list[i++], label)) return kBadArgument;
  if (i < arguments.count) return kBadArgument;
  if (number == 0 || count > kMostProbeEntries) return kBadArgument;

  ElementName names[kMostProbeEntries];
  if (!NameMovePairs(moves.pairs, count, command, names)) return kBadArgument;
  if (ServoOnRunning()) return kDone;
  Request request(command);
  if (!request.Ok()) return kBadArgument;
  request.BeginForTask(analog ? kMeasureAnalogCode : kMeasureSignalCode, kProbeBytes);
  FillAxisList(request, moves.pairs, count, names);
  StoreField<double>(request.Bytes(), kModifierAt, moves.modifier);
  StoreField<double>(request.Bytes(), kFirstValueAt, first);
  StoreField<uint16_t>(request.Bytes(), kSignalAt, number);
  if (analog) {
    StoreField<int16_t>(request.Bytes(), 12, 16);
    StoreField<double>(request.Bytes(), kSecondValueAt, second);
    StoreField<int8_t>(request.Bytes(), kLevelAt, static_cast<int8_t>(last));
  } else {
    StoreField<uint8_t>(request.Bytes(), kLevelAt, last != 0.0 ? 1 : 0);
  }
  MotionResultArgument* binding = request.Binding();
  if (binding == nullptr) return kBadArgument;
  BindLabel(*binding, label);
  if (request.Send()) {
    request.Park(MotionWaitList, analog ? MotionCode::Tmt : MotionCode::Tms);
    return kDone;
  }
  const int16_t status = request.Header().status;
  return status == kStatusNoTouch ? kDone : request.Failed(status);
}

}  // namespace

int16_t Touch(CommandRecord& command) {
  Arguments arguments;
  Moves moves;
  int16_t result = ReadMoves(command, kExpressionError, arguments, moves);
  if (result != kDone) return result;
  int i = moves.next;
  const int count = moves.count;
  if (count == 0) return kDone;
  double probe = 0.0;
  if (i >= arguments.count) return kBadArgument;
  if (!Value(arguments.list[i], command, probe, kExpressionError, result)) return result;
  if (probe == 0.0) return kBadArgument;
  const InstructionArgument* variables[kMostArguments] = {};
  const InstructionArgument* axes[kMostArguments] = {};
  int results = 0;
  bool toLabel = EndsWith(arguments.list[i++], ':');
  while (!toLabel && i < arguments.count) {
    const InstructionArgument& variable = arguments.list[i++];
    if (!IsVariable(variable)) return kNotAVariable;
    if (EndsWith(variable, ':') || i >= arguments.count) return kBadArgument;  // no axis
    variables[results] = &variable;
    axes[results++] = &arguments.list[i];
    toLabel = EndsWith(arguments.list[i++], ':');
  }
  Label label;
  if (i < arguments.count && !ReadLabel(arguments.list[i++], label)) return kBadArgument;
  if (i < arguments.count) return kNotAVariable;
  if (count > kMostProbeEntries || results > kMostResultPairs) return kBadArgument;

  ElementName names[kMostProbeEntries];
  ElementName resultNames[kMostResultPairs];
  bool named = NameMovePairs(moves.pairs, count, command, names);
  for (int n = 0; n < results; ++n) {
    if (!AxisNameOf(*axes[n], command, resultNames[n])) named = false;
  }
  if (!named) return kBadArgument;
  if (ServoOnRunning()) return kDone;

  Request request(command);
  if (!request.Ok()) return kBadArgument;
  request.BeginForTask(kTouchCode, kProbeBytes);
  FillAxisList(request, moves.pairs, count, names);
  StoreField<double>(request.Bytes(), kModifierAt, moves.modifier);
  StoreField<double>(request.Bytes(), kFirstValueAt, probe);
  MotionResultArgument* binding = request.Binding();
  if (binding == nullptr) return kBadArgument;
  binding->count = static_cast<int16_t>(results);
  for (int n = 0; n < results; ++n) {
    binding->variables[n].kind = variables[n]->variableLetter == 'L' ? 'L' : 'G';
    binding->variables[n].number = variables[n]->index;
    std::memcpy(binding->axisNames[n], resultNames[n].text, sizeof binding->axisNames[n]);
  }
  BindLabel(*binding, label);

  static constexpr DriveModule kControllerOnly[] = {DriveModule::Controller};
  if (!OfferOrSend(request, kControllerOnly, kTouchCode, MotionCode::Touch, result)) {
    return result;
  }
  const int16_t status = request.Header().status;
  if (status == kStatusNoTouch) return kDone;
  if (status != 0) return request.Failed(status);
  if (results > 0) {
    ReadBackTouchPositions(&command, *binding);
    for (int n = 0; n < results; ++n) {
      if (variables[n]->variableLetter == 'L' && command.programContext == nullptr) {
        return kNoContext;
      }
    }
  }
  return JumpNow(command, label);
}

int16_t SearchWithSignal(CommandRecord& command) { return Search(command, true); }
int16_t SearchMove(CommandRecord& command) { return Search(command, false); }
int16_t MeasureOnSignal(CommandRecord& command) { return Measure(command, false); }
int16_t MeasureOnAnalog(CommandRecord& command) { return Measure(command, true); }

int16_t HomeSearch(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  double selector = 0.0;
  int16_t result = kDone;
  const int i = ReadModifier(arguments, command, kExpressionError, selector, result);
  if (i < 0) return result;
  const int count = arguments.count - i;
  if (count < 1 || count > 4) return kBadArgument;
  ElementName axis;
  if (!AxisNameOf(arguments.list[i], command, axis)) return kBadArgument;
  ElementName second;
  if (count > 1) {
    char buffer[16];
    const std::string_view text = NameText(arguments.list[i + 1], buffer);
    if (!text.empty() && !Fits(text, second)) return kBadArgument;
  }
  double values[2] = {100.0, 0.0};
  for (int n = 2; n < count; ++n) {
    if (!Value(arguments.list[i + n], command, values[n - 2], kExpressionError, result)) {
      return result;
    }
  }
  if (ServoOnRunning()) return kDone;
  Request request(command);
  if (!request.Ok()) return kBadArgument;
  request.BeginForTask(kHomeSearchCode, kHomeSearchBytes);
  const int32_t mode = second.text[0] == '\0' ? 16 : DoubleToInt32(selector);
  StoreField<int32_t>(request.Bytes(), 12, mode);
  std::memcpy(request.Bytes() + 16, axis.text, sizeof axis.text);
  std::memcpy(request.Bytes() + 24, second.text, sizeof second.text);
  StoreField<double>(request.Bytes(), 32, values[0]);
  StoreField<double>(request.Bytes(), 40, values[1]);
  StoreField<double>(request.Bytes(), 48, 10.0);
  return request.SendToDriver(MotionCode::Hms);
}

int16_t Couple(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  double selector = 0.0;
  int16_t result = kDone;
  const int i = ReadModifier(arguments, command, kExpressionError, selector, result);
  if (i < 0) return result;
  if (arguments.count - i != 1) return kNotOneAxis;
  ElementName axis;
  if (!AxisNameOf(arguments.list[i], command, axis)) return kBadArgument;
  if (ServoOnRunning()) return kDone;
  Request request(command);
  if (!request.Ok()) return kBadArgument;
  request.BeginForTask(kCouplingCode, kCouplingBytes);
  StoreField<int16_t>(request.Bytes(), 12, static_cast<int16_t>(DoubleToInt32(selector)));
  std::memcpy(request.Bytes() + 14, axis.text, sizeof axis.text);
  StoreField<double>(request.Bytes(), 22, 20.0);
  const ModuleTake take = request.Offer(kModulesWithoutPellor, kCouplingCode);
  if (take.taken) return request.Failed(take.answer != 0 ? take.answer : request.Header().status);
  return request.SendToDriver(MotionCode::Cpl2);
}

}  // namespace motion_family
