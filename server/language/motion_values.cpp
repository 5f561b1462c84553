// The value reads and writes of the motion family: RAV, PRD, TLE, RSV, GAV, GEI, CAP and
// the sampling marks PIN, INQ, PAB, ABQ.
//
// Readings where the literal forms would mislead (each tested):
// - more than 8 pairs give -105 (the value list holds 8); a kind outside 0-255 gives -105
//   (the byte would address another value);
// - a Sercos read that fails gives -105 and writes nothing;
// - GAV wants exactly four variables, the last two of one letter in rising order (-105
//   otherwise), and writes at most the asked range, the answer's channels x samples and the
//   2000 floats its record holds;
// - GEI with an item that fails to evaluate gives -103 and sends nothing;
// - CAP's kind is a value like RAV's: a failed evaluation gives -103.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "server/config/element_definitions.h"
#include "server/config/expression_evaluator.h"
#include "server/config/system_elements.h"
#include "server/devicelink/sercos_parameters.h"
#include "server/executive/task_groups.h"
#include "server/language/motion_handlers.h"
#include "server/language/motion_request.h"

namespace motion_family {
namespace {

constexpr int kMostValueEntries = 8;
constexpr uint16_t kValueListBytes = sizeof(AxisParameterRequest);
constexpr int16_t kReadCode = 13;
constexpr int16_t kWriteCode = 14;
constexpr int16_t kSpindleReadCode = 25;
constexpr int16_t kSamplesCode = -19;
constexpr uint16_t kSamplesBytes = 8032;
constexpr int kMostSamples = 2000;
constexpr int16_t kItemCode = 32;
constexpr uint16_t kItemBytes = 32;
constexpr double kSamplingMark = 128.0;

bool IsSpindleKind(int kind) { return kind == 56 || kind == 57 || kind == 58; }
bool IsSercosKind(int kind) { return kind > 90 && kind <= 95; }

// ---- elements ----

// The spindle an argument names: its name, then its value as a spindle number.
bool SpindleNameOf(const InstructionArgument& argument, const CommandRecord& command,
                   ElementName& out) {
  char buffer[16];
  const std::string_view text = NameText(argument, buffer);
  if (text.empty()) return false;
  if (FindSpindleIndex(text) >= 0) return Fits(text, out);
  int32_t number = 0;
  if (!ElementNumberOf(text, command, number)) return false;
  for (int i = 0; i < SpindleCount && i < kSpindleTableSlots; ++i) {
    const SpindleDefinition* spindle = SpindleTable[i];
    if (spindle != nullptr && spindle->number == number) {
      return Fits(FieldView(spindle->name, sizeof spindle->name), out);
    }
  }
  return false;
}

enum class Elements { Axes, AxesOrSystem, Spindles };

bool ElementNameOf(const InstructionArgument& argument, const CommandRecord& command,
                   Elements elements, ElementName& out) {
  if (elements == Elements::Spindles) return SpindleNameOf(argument, command, out);
  if (elements == Elements::AxesOrSystem) {
    char buffer[16];
    if (NameText(argument, buffer) == kSystemAxisName) return Fits(kSystemAxisName, out);
  }
  return AxisNameOf(argument, command, out);
}

// ---- [k:] var, element {, var, element} ----

struct VariablePair {
  InstructionArgument* variable = nullptr;
  ElementName name;
};

struct VariablePairs {
  double kind = 0.0;
  std::array<VariablePair, kMostValueEntries> pairs;
  int count = 0;
};

// Reads the kind (when withKind) and the pairs; the elements are named by elementsOf(kind).
int16_t ReadVariablePairs(Arguments& arguments, const CommandRecord& command, bool withKind,
                          Elements (*elementsOf)(int), VariablePairs& out) {
  int16_t result = kDone;
  int i = 0;
  if (withKind && arguments.count > 0 && EndsWith(arguments.list[0], ':')) {
    if (!Value(arguments.list[0], command, out.kind, kExpressionError, result)) return result;
    i = 1;
  }
  const int kind = DoubleToInt32(out.kind);
  if (out.kind < 0.0 || out.kind > 255.0) return kBadArgument;
  if ((arguments.count - i + 1) / 2 > kMostValueEntries) return kBadArgument;
  bool named = true;
  for (; i < arguments.count; i += 2) {
    if (!IsVariable(arguments.list[i])) return kNotAVariable;
    if (i + 1 >= arguments.count) return kBadArgument;  // a variable without its element
    VariablePair& pair = out.pairs[out.count++];
    pair.variable = &arguments.list[i];
    if (!ElementNameOf(arguments.list[i + 1], command, elementsOf(kind), pair.name)) named = false;
  }
  return named ? kDone : kBadArgument;
}

// The values into the pairs' variables: -8888 when a local has no context (the rest still
// written).
int16_t WriteValues(const VariablePairs& pairs, const double* values, CommandRecord& command) {
  int16_t result = kDone;
  for (int i = 0; i < pairs.count; ++i) {
    const int16_t written = WriteVariable(*pairs.pairs[i].variable, command, values[i]);
    if (written != kDone) result = written;
  }
  return result;
}

void BindVariables(MotionResultArgument& binding, const VariablePairs& pairs) {
  binding.count = static_cast<int16_t>(pairs.count);
  for (int i = 0; i < pairs.count; ++i) {
    const InstructionArgument& variable = *pairs.pairs[i].variable;
    binding.variables[i].kind = variable.variableLetter == 'L' ? 'L' : 'G';
    binding.variables[i].number = variable.index;
  }
}

AxisParameterRequest& ValueList(Request& request) {
  return *reinterpret_cast<AxisParameterRequest*>(request.Bytes());
}

void FillValueList(Request& request, int16_t code, const VariablePairs& pairs) {
  request.BeginForTask(code, kValueListBytes);
  AxisParameterRequest& list = ValueList(request);
  list.count = static_cast<int16_t>(pairs.count);
  list.parameter = static_cast<uint8_t>(DoubleToInt32(pairs.kind));
  for (int i = 0; i < pairs.count; ++i) {
    std::memcpy(list.entries[i].name, pairs.pairs[i].name.text, sizeof list.entries[i].name);
  }
}

// With shared, a value of kind 9 read for a task-group member becomes the value its group's
// first reader got (RAV, PRD).
int16_t WriteAnswered(Request& request, const VariablePairs& pairs, CommandRecord& command,
                      bool shared) {
  const bool grouped = shared && TaskGroupsInUse();
  const auto kind = static_cast<int16_t>(DoubleToInt32(pairs.kind));
  double values[kMostValueEntries] = {};
  for (int i = 0; i < pairs.count; ++i) {
    values[i] = ValueList(request).entries[i].value;
    if (grouped) {
      values[i] = ShareCommandGroupValue(&command, kind, pairs.pairs[i].name.View(), values[i]);
    }
  }
  return WriteValues(pairs, values, command);
}

// Sent to the driver: written at once, or parked with the binding (wait kind 9).
int16_t SendAndWrite(Request& request, const VariablePairs& pairs, CommandRecord& command,
                     bool shared) {
  if (request.Send()) {
    MotionResultArgument* binding = request.Binding();
    if (binding == nullptr) return kBadArgument;
    BindVariables(*binding, pairs);
    request.Park(MotionWaitList, MotionCode::Rav);
    return kDone;
  }
  if (request.Header().status != 0) return request.Failed(request.Header().status);
  return WriteAnswered(request, pairs, command, shared);
}

// Parameter kind - 90 of each pair's Sercos drive, read before anything is written.
int16_t ReadSercosValues(VariablePairs& pairs, CommandRecord& command) {
  double values[kMostValueEntries] = {};
  const int parameter = DoubleToInt32(pairs.kind) - 90;
  for (int i = 0; i < pairs.count; ++i) {
    const int index = FindAxisIndex(pairs.pairs[i].name.View());
    const AxisDefinition* axis = index >= 0 && index < kAxisTableSlots ? AxisTable[index] : nullptr;
    if (axis == nullptr || axis->kindBoardDac < 200 || axis->kindBoardDac > 202) {
      return kBadArgument;
    }
    if (!ReadSercosDriveParameter(axis->number, parameter, &values[i])) return kBadArgument;
  }
  return WriteValues(pairs, values, command);
}

Elements ElementsOfKind(int kind) {
  return IsSpindleKind(kind) ? Elements::Spindles : Elements::AxesOrSystem;
}
Elements AxesOnly(int) { return Elements::Axes; }
Elements SpindlesOnly(int) { return Elements::Spindles; }

// [k:] name, value {, name, value}
struct NameValues {
  double kind = 0.0;
  std::array<ElementName, kMostValueEntries> names;
  double values[kMostValueEntries] = {};
  int count = 0;
};

// The value list of code 14 to the modules (done at once when one takes it), else the
// driver (wait kind 8).
int16_t SendWrite(CommandRecord& command, const NameValues& list) {
  if (ServoOnRunning()) return kDone;
  Request request(command);
  if (!request.Ok()) return kBadArgument;
  request.BeginForTask(kWriteCode, kValueListBytes);
  AxisParameterRequest& body = ValueList(request);
  body.count = static_cast<int16_t>(list.count);
  body.parameter = static_cast<uint8_t>(DoubleToInt32(list.kind));
  for (int i = 0; i < list.count; ++i) {
    std::memcpy(body.entries[i].name, list.names[i].text, sizeof body.entries[i].name);
    body.entries[i].value = list.values[i];
  }
  const ModuleTake take = request.Offer(kModulesWithoutPellor, kWriteCode);
  if (take.taken) {
    return request.Failed(take.answer != 0 ? take.answer : request.Header().status);
  }
  return request.SendToDriver(MotionCode::Cap);
}

int16_t WriteMark(CommandRecord& command, double mark) {
  Arguments arguments;
  ReadAll(command, arguments);
  if (arguments.count != 1) return kNotOneAxis;
  NameValues list;
  if (!AxisNameOf(arguments.list[0], command, list.names[0])) return kBadArgument;
  list.values[0] = mark;
  list.count = 1;
  return SendWrite(command, list);
}

}  // namespace

int16_t ReadElementValues(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  VariablePairs pairs;
  const int16_t result = ReadVariablePairs(arguments, command, true, ElementsOfKind, pairs);
  if (result != kDone || pairs.count == 0) return result;
  if (IsSercosKind(DoubleToInt32(pairs.kind))) return ReadSercosValues(pairs, command);

  Request request(command);
  if (!request.Ok()) return kBadArgument;
  FillValueList(request, kReadCode, pairs);
  const ModuleTake take = request.Offer(kModulesWithoutPellor, kAxisParameterType);
  if (take.taken) {
    const int16_t status = take.answer != 0 ? take.answer : request.Header().status;
    if (status != 0) return request.Failed(status);
    return WriteAnswered(request, pairs, command, true);
  }
  return SendAndWrite(request, pairs, command, true);
}

int16_t ReadAxisValues(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  VariablePairs pairs;
  const int16_t result = ReadVariablePairs(arguments, command, false, AxesOnly, pairs);
  if (result != kDone || pairs.count == 0) return result;
  if (ServoOnRunning()) return kDone;
  Request request(command);
  if (!request.Ok()) return kBadArgument;
  FillValueList(request, kReadCode, pairs);
  return SendAndWrite(request, pairs, command, false);
}

int16_t ReadSpindleValues(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  VariablePairs pairs;
  pairs.kind = 2.0;
  const int16_t result = ReadVariablePairs(arguments, command, true, SpindlesOnly, pairs);
  if (result != kDone || pairs.count == 0) return result;
  if (ServoOnRunning()) return kDone;
  Request request(command);
  if (!request.Ok()) return kBadArgument;
  FillValueList(request, kSpindleReadCode, pairs);
  (void)request.Send();  // no wait: the answer is read as it stands
  if (request.Header().status != 0) return request.Failed(request.Header().status);
  // Above the override a reading over the last requested speed shows the requested one.
  const double last = LastSpindleSpeed.load();
  const bool clamp = SpindleSpeedOverride.load() != 0.0;
  double values[kMostValueEntries] = {};
  for (int i = 0; i < pairs.count; ++i) {
    double value = ValueList(request).entries[i].value;
    if (clamp && value != 0.0 && value > last) value = last;
    values[i] = value;
  }
  return WriteValues(pairs, values, command);
}

int16_t ReadSamples(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  if (arguments.count != 4) return kBadArgument;
  for (int i = 0; i < 4; ++i) {
    if (!IsVariable(arguments.list[i])) return kBadArgument;
  }
  const InstructionArgument& first = arguments.list[2];
  const InstructionArgument& last = arguments.list[3];
  if (first.variableLetter != last.variableLetter || first.index > last.index) {
    return kBadArgument;
  }
  const int asked = last.index - first.index + 1;

  // 8032 bytes: larger than a pool record, and the answer is read here at once.
  auto record = std::make_unique<std::array<uint8_t, kSamplesBytes>>();
  uint8_t* bytes = record->data();
  auto& header = *reinterpret_cast<VosDrvCommandRecord*>(bytes);
  header.code = kSamplesCode;
  header.id = -1;
  header.length = kSamplesBytes;
  StoreField<int32_t>(bytes, 12, asked);
  SendDriverCommand(&header);

  // Samples per channel in the low word at 12: the channel count shares its high word.
  const int32_t samples = LoadField<int16_t>(bytes, 12);
  const int32_t channels = LoadField<uint16_t>(bytes, 14);
  int16_t result = WriteVariable(arguments.list[0], command, samples);
  const int16_t second = WriteVariable(arguments.list[1], command, LoadField<int32_t>(bytes, 20));
  if (second != kDone) result = second;
  int64_t count = samples > 0 ? int64_t{samples} * channels : 0;
  count = std::min<int64_t>({count, asked, kMostSamples});
  InstructionArgument target = first;
  for (int64_t i = 0; i < count; ++i) {
    target.index = static_cast<int16_t>(first.index + i);
    const float sample = LoadField<float>(bytes, 32 + 4 * static_cast<size_t>(i));
    const int16_t written = WriteVariable(target, command, sample);
    if (written != kDone) result = written;
  }
  return result;
}

int16_t ReadDriveItem(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  if (arguments.count != 5) return kBadArgument;
  double item = 0.0;
  int16_t result = kDone;
  if (!Value(arguments.list[0], command, item, kExpressionError, result)) return result;
  for (int i = 1; i < 5; ++i) {
    if (!IsVariable(arguments.list[i])) return kBadArgument;
  }
  std::array<uint8_t, kItemBytes> bytes{};
  auto& header = *reinterpret_cast<VosDrvCommandRecord*>(bytes.data());
  header.code = kItemCode;
  header.id = command.handle;
  header.length = kItemBytes;
  command.motionOpen = command.handle;
  StoreField<int32_t>(bytes.data(), 12, DoubleToInt32(item));
  if (CurrentDriveModules().HasHandlerDrive(DriveModule::Etel)) {
    (void)CurrentDriveModules().HandlerDrive(DriveModule::Etel, &command, &header, kItemCode);
  } else {
    SendDriverCommand(&header);
  }
  for (int i = 0; i < 4; ++i) {
    const int32_t value = LoadField<int32_t>(bytes.data(), 16 + 4 * static_cast<size_t>(i));
    const int16_t written = WriteVariable(arguments.list[1 + i], command, value);
    if (written != kDone) result = written;
  }
  return result;
}

int16_t WriteElementValues(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  NameValues list;
  int16_t result = kDone;
  int i = ReadModifier(arguments, command, kExpressionError, list.kind, result);
  if (i < 0) return result;
  if (list.kind < 0.0 || list.kind > 255.0) return kBadArgument;
  const int left = arguments.count - i;
  if (left == 0) return kDone;
  if (left % 2 != 0) return kExpressionError;  // a name without its value
  if (left / 2 > kMostValueEntries) return kBadArgument;
  const Elements elements = ElementsOfKind(DoubleToInt32(list.kind));
  bool named = true;
  for (; i + 1 < arguments.count; i += 2) {
    const int n = list.count++;
    if (!Value(arguments.list[i + 1], command, list.values[n], kExpressionError, result)) {
      return result;
    }
    if (!ElementNameOf(arguments.list[i], command, elements, list.names[n])) named = false;
  }
  if (!named) return kBadArgument;
  // A value of kind 9 written for a task-group member is the one its group's first writer gave.
  if (TaskGroupsInUse()) {
    const auto kind = static_cast<int16_t>(DoubleToInt32(list.kind));
    for (int n = 0; n < list.count; ++n) {
      list.values[n] = ShareGroupValue(&command, kind, list.names[n].View(), list.values[n]);
    }
  }
  return SendWrite(command, list);
}

int16_t StartAxisSampling(CommandRecord& command) { return WriteMark(command, kSamplingMark); }
int16_t StopAxisSampling(CommandRecord& command) { return WriteMark(command, -kSamplingMark); }

}  // namespace motion_family
