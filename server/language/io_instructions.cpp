/*
 * Runs the I/O instructions of a task: reading and writing analog and digital points, waiting on
 * them, branching on them and starting tasks from them. ExecIoInstruction picks a handler by the
 * instruction code; the handler unpacks the arguments, turns point names or numbers into a
 * definition and slot through Resolve, and checks them before it acts. Immediate instructions call
 * the point read and write functions, and results go back to variables through Store. Waits fill a
 * pool record and pass it to Park, which queues it for a wait thread. Apart from the wait queues,
 * state outlives a call in the lastValue of a point, used for change detection.
 */
#include "server/language/io_instructions.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/win32/clock.h"
#include "server/config/element_definitions.h"
#include "server/config/expression_evaluator.h"
#include "server/config/instruction_table.h"
#include "server/config/system_elements.h"
#include "server/devicelink/driver_protocol.h"
#include "server/devicelink/io_points.h"
#include "server/executive/com_object_state.h"
#include "server/executive/io_wait_threads.h"
#include "server/executive/language_runtime.h"
#include "server/executive/worker_threads.h"
#include "server/language/instruction_arguments.h"
#include "server/language/labels.h"
#include "server/language/motion_request.h"
#include "server/language/program_control.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"

namespace {

using namespace motion_family;  // the family results

// ExecIoInstruction compares these packed words with the whole code of the instruction, so a new
// instruction needs both a constant here and a branch there; without the branch it answers
// kUnknownCode.
const uint32_t kSac = PackInstructionCode("SAC");
const uint32_t kSao = PackInstructionCode("SAO");
const uint32_t kGai = PackInstructionCode("GAI");
const uint32_t kRai = PackInstructionCode("RAI");
const uint32_t kTai = PackInstructionCode("TAI");
const uint32_t kRbd = PackInstructionCode("RBD");
const uint32_t kBpi = PackInstructionCode("BPI");
const uint32_t kSdo = PackInstructionCode("SDO");
const uint32_t kSax = PackInstructionCode("SAX");
const uint32_t kSdi = PackInstructionCode("SDI");
const uint32_t kRbi = PackInstructionCode("RBI");
const uint32_t kGdi = PackInstructionCode("GDI");
const uint32_t kGdo = PackInstructionCode("GDO");
const uint32_t kWbd = PackInstructionCode("WBD");
const uint32_t kBpo = PackInstructionCode("BPO");
const uint32_t kEdo = PackInstructionCode("EDO");
const uint32_t kWai = PackInstructionCode("WAI");
const uint32_t kAin = PackInstructionCode("AIN");
const uint32_t kWdi = PackInstructionCode("WDI");
const uint32_t kWin = PackInstructionCode("WIN");
const uint32_t kFwi = PackInstructionCode("FWI");
const uint32_t kCpi = PackInstructionCode("CPI");
const uint32_t kRdi = PackInstructionCode("RDI");
const uint32_t kRdo = PackInstructionCode("RDO");
const uint32_t kCdi = PackInstructionCode("CDI");
const uint32_t kCdo = PackInstructionCode("CDO");
const uint32_t kIdi = PackInstructionCode("IDI");
const uint32_t kIdo = PackInstructionCode("IDO");
const uint32_t kTdi = PackInstructionCode("TDI");
const uint32_t kTes = PackInstructionCode("TES");
const uint32_t kTdo = PackInstructionCode("TDO");

// Capacity of one driver request. Handlers that fill a single batch check their count against it
// first, because the batch entries and the matching slots array have no other bound.
constexpr int kBatch = kPlcBatchMaxEntries;

// A null definition is the one sign of "not found"; callers test it before they use slot, which is
// then -1.
struct Point {
  const IoPointDefinition* definition = nullptr;
  int slot = -1;
};

// Anything that is not one of the three named kinds comes out as an analog output, so pass point
// kinds only.
IoPointKind PointKindOf(ElementKind kind) {
  switch (kind) {
    case ElementKind::DigitalInput:
      return IoPointKind::DigitalInput;
    case ElementKind::DigitalOutput:
      return IoPointKind::DigitalOutput;
    case ElementKind::AnalogInput:
      return IoPointKind::AnalogInput;
    default:
      return IoPointKind::AnalogOutput;
  }
}

// Turns a looked-up definition into a Point and refuses one whose stored kind differs from the
// kind asked for. Slots count from 0 and point numbers from 1, so point 5 is slot 4.
Point Found(const IoPointDefinition* definition, ElementKind kind) {
  if (definition == nullptr || definition->pointKind != static_cast<int16_t>(PointKindOf(kind))) {
    return {};
  }
  return {definition, definition->number - 1};
}

// Used to walk consecutive numbers from a first point, where no name is involved.
Point PointByNumber(ElementKind kind, int32_t number) {
  return Found(FindIoPoint(kind, number), kind);
}

// The point an argument names: by name first, then by its value.
Point Resolve(InstructionArgument& a, const CommandRecord& command, ElementKind kind) {
  // The length is bounded by the array, so a text that fills rawText without a terminator is not
  // read past its end. Blanks at both ends are then cut off, since they would take part in the
  // name lookup.
  std::string_view name(a.rawText, strnlen(a.rawText, sizeof a.rawText));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  const int slot = FindIoPointSlot(kind, name);
  const IoPointTable table = IoPointTableOf(kind);
  // A name with no slot, or with an empty one, is not an error yet: the argument is then evaluated
  // as a number.
  if (slot >= 0 && slot < table.slotCount && table.slots[slot] != nullptr) {
    return Found(table.slots[slot], kind);
  }
  double number = 0.0;
  if (!ArgumentValue(a, &command, number)) return {};
  // The fraction is dropped toward zero before the lookup, so 7.9 names point 7.
  return PointByNumber(kind, DoubleToInt32(std::trunc(number)));
}

// A local without context passes here on purpose: the handler goes on and the local is reported as
// kNoContext rather than as something that is not a variable.
bool IsTarget(const InstructionArgument& a, const CommandRecord& command) {
  return IsVariable(a) || IsLocalWithoutContext(a, command);
}

// Writes the value to its target: -8888 for a local without context.
int16_t Store(const InstructionArgument& target, CommandRecord& command, double value) {
  // Callers have already checked IsTarget, so an argument that is not a variable at this point can
  // only be a local without context.
  if (!IsVariable(target)) return kNoContext;
  return WriteVariable(target, command, value);
}

// SAC, SAO: pairs (analog output, value).
int16_t WriteAnalog(CommandRecord& command) {
  InstructionArgument arguments[kMostArguments];
  // The division drops an unpaired last argument: five arguments give two pairs.
  const int pairs = ReadArguments(command, arguments, kMostArguments) / 2;
  if (pairs == 0) return kDone;
  if (pairs > kBatch) return kBadArgument;
  VosDrvPlcRecord batch;
  int slots[kBatch];
  // The whole list is resolved and evaluated before anything is written, so an error in the third
  // pair leaves the outputs of the first two untouched.
  for (int p = 0; p < pairs; ++p) {
    const Point point = Resolve(arguments[2 * p], command, ElementKind::AnalogOutput);
    if (point.definition == nullptr) return kBadArgument;
    double value = 0.0;
    if (!ArgumentValue(arguments[2 * p + 1], &command, value)) return kExpressionError;
    // The entry holds 16 bits. A value of 40000 is kept as -25536, and the cast to uint16_t in the
    // single-output call below turns it back into 40000.
    batch.entries[p] = {point.definition->number, static_cast<int16_t>(DoubleToInt32(value))};
    slots[p] = point.slot;
  }
  if (pairs == 1) {
    WriteAnalogOutput(batch.entries[0].point, static_cast<uint16_t>(batch.entries[0].value),
                      slots[0]);
  } else {
    batch.count = static_cast<int16_t>(pairs);
    WriteAnalogOutputs(&batch, slots);
  }
  return kDone;
}

// GAI, RAI: pairs (variable, analog input).
int16_t ReadAnalog(CommandRecord& command, bool unsignedOne) {
  InstructionArgument arguments[kMostArguments];
  const int pairs = ReadArguments(command, arguments, kMostArguments) / 2;
  if (pairs == 0) return kDone;
  if (pairs > kBatch) return kBadArgument;
  VosDrvPlcRecord batch;
  int slots[kBatch];
  for (int p = 0; p < pairs; ++p) {
    // The target is checked before any input is read, so a bad target ends the instruction without
    // a driver request or a partial result.
    if (!IsTarget(arguments[2 * p], command)) return kNotAVariable;
    const Point point = Resolve(arguments[2 * p + 1], command, ElementKind::AnalogInput);
    if (point.definition == nullptr) return kBadArgument;
    batch.entries[p] = {point.definition->number, 0};
    slots[p] = point.slot;
  }
  double values[kBatch];
  if (pairs == 1) {
    // The signedness flag counts for a single pair only. A word of 0xFFFF is stored as 65535 by
    // GAI and as -1 by RAI; with several pairs both codes take the value as the batch entry holds
    // it.
    if (unsignedOne) {
      uint16_t word = 0;
      ReadAnalogInput(batch.entries[0].point, &word, slots[0]);
      values[0] = word;
    } else {
      int16_t word = 0;
      ReadAnalogInputSigned(batch.entries[0].point, &word, slots[0]);
      values[0] = word;
    }
  } else {
    batch.count = static_cast<int16_t>(pairs);
    ReadAnalogInputs(&batch, slots);
    for (int p = 0; p < pairs; ++p) values[p] = batch.entries[p].value;
  }
  // A failed store does not stop the others. The remaining variables still get their values, and
  // the last failure is the one returned.
  int16_t result = kDone;
  for (int p = 0; p < pairs; ++p) {
    const int16_t written = Store(arguments[2 * p], command, values[p]);
    if (written != 0) result = written;
  }
  return result;
}

// TAI input, level, label: jumps when the unsigned word is not below the level.
int16_t TestAnalog(CommandRecord& command) {
  InstructionArgument arguments[4];
  // The array has room for a fourth argument so that a surplus one shows up in the count. Any
  // count other than three ends here without a jump and without an error.
  if (ReadArguments(command, arguments, 4) != 3) return kDone;
  const Point point = Resolve(arguments[0], command, ElementKind::AnalogInput);
  if (point.definition == nullptr) return kBadArgument;
  double level = 0.0;
  if (!ArgumentValue(arguments[1], &command, level)) return kExpressionError;
  uint16_t word = 0;
  ReadAnalogInput(point.definition->number, &word, point.slot);
  // Both sides are unsigned 16-bit words, so a level of -1 compares as 65535. A word equal to the
  // level jumps.
  if (word < static_cast<uint16_t>(DoubleToInt32(level))) return kDone;
  return JumpTaskToLabel(command, arguments[2].compactText);
}

// RBD, BPI n, variable, first input: a 16-bit pattern, the highest bit read filling the rest.
int16_t ReadPattern(CommandRecord& command) {
  InstructionArgument arguments[4];
  if (ReadArguments(command, arguments, 4) != 3) return kBadArgument;
  double n = 0.0;
  if (!ArgumentValue(arguments[0], &command, n)) return kExpressionError;
  const int32_t count = DoubleToInt32(n);
  // A count of zero or less is accepted as nothing to do, and this is decided before the variable
  // and the input are looked at.
  if (count <= 0) return kDone;
  if (count > kBatch) return kBadArgument;
  if (!IsTarget(arguments[1], command)) return kNotAVariable;
  const Point first = Resolve(arguments[2], command, ElementKind::DigitalInput);
  if (first.definition == nullptr) return kBadArgument;
  VosDrvPlcRecord batch;
  int slots[kBatch];
  // The inputs are taken by consecutive number from the first one. A gap in the numbering rejects
  // the whole instruction before anything is read.
  for (int k = 0; k < count; ++k) {
    const Point point = PointByNumber(ElementKind::DigitalInput, first.definition->number + k);
    if (point.definition == nullptr) return kBadArgument;
    batch.entries[k] = {point.definition->number, 0};
    slots[k] = point.slot;
  }
  batch.count = static_cast<int16_t>(count);
  ReadInputBits(&batch, slots);
  uint32_t pattern = 0;
  for (int k = 0; k < count; ++k) {
    if ((batch.entries[k].value & 1) != 0) pattern |= 1u << k;
  }
  // Fills the bits above the highest one read. Four inputs reading 1010 give 0x000A; bit 3 is set,
  // so 0xFFF0 is added and 0xFFFA is stored, as 65530 and not as a negative number. With 16 inputs
  // there is nothing left to fill.
  if (count < 16 && (pattern >> (count - 1) & 1u) != 0) pattern |= 0xFFFFu & ~((1u << count) - 1);
  return Store(arguments[1], command, pattern);
}

// Resolves every point of the list among kind into batch; false when one is not there.
bool ResolveList(InstructionArgument* points, int n, const CommandRecord& command, ElementKind kind,
                 VosDrvPlcRecord& batch, int* slots) {
  // Only point numbers and slots are written here; values already placed in the entries stay.
  // SetDigital depends on this when it calls again with another kind after a failed try, which
  // simply overwrites the numbers.
  for (int i = 0; i < n; ++i) {
    const Point point = Resolve(points[2 * i], command, kind);
    if (point.definition == nullptr) return false;
    batch.entries[i].point = point.definition->number;
    slots[i] = point.slot;
  }
  return true;
}

// Lets ReadDigital share one path for both directions; the states come back in the value field of
// the batch entries.
int16_t ReadBitsOf(bool outputs, VosDrvPlcRecord& batch, const int* slots) {
  return outputs ? ReadOutputBits(&batch, slots) : ReadInputBits(&batch, slots);
}

// RBI, GDI, GDO: pairs (variable, point), or n: variable, first point as a pattern.
int16_t ReadDigital(CommandRecord& command, bool outputs) {
  InstructionArgument arguments[kMostArguments];
  const int count = ReadArguments(command, arguments, kMostArguments);
  if (count == 0) return kDone;
  const ElementKind kind = outputs ? ElementKind::DigitalOutput : ElementKind::DigitalInput;
  VosDrvPlcRecord batch;
  int slots[kBatch];
  // A ':' after the first argument selects the pattern form, where that argument is a bit count
  // rather than a variable. This must be decided before the arguments are paired up.
  if (arguments[0].separator == ':') {
    double bits = 0.0;
    if (!ArgumentValue(arguments[0], &command, bits) || count != 3) return kBadArgument;
    const int32_t width = DoubleToInt32(bits);
    if (width < 1 || width > kBatch) return kBadArgument;
    if (!IsTarget(arguments[1], command)) return kNotAVariable;
    const Point first = Resolve(arguments[2], command, kind);
    if (first.definition == nullptr) return kBadArgument;
    for (int k = 0; k < width; ++k) {
      const Point point = PointByNumber(kind, first.definition->number + k);
      if (point.definition == nullptr) return kBadArgument;
      batch.entries[k] = {point.definition->number, 0};
      slots[k] = point.slot;
    }
    batch.count = static_cast<int16_t>(width);
    ReadBitsOf(outputs, batch, slots);
    // The first point gives bit 0. Unlike ReadPattern, the upper bits stay zero: four inputs
    // reading 1010 store 10.
    uint32_t pattern = 0;
    for (int k = 0; k < width; ++k) {
      if ((batch.entries[k].value & 1) != 0) pattern |= 1u << k;
    }
    return Store(arguments[1], command, pattern);
  }
  const int pairs = count / 2;
  if (pairs == 0) return kDone;
  if (pairs > kBatch) return kBadArgument;
  // Every pair is checked first and all points are then read in one request, so the stored states
  // belong to the same read.
  for (int p = 0; p < pairs; ++p) {
    if (!IsTarget(arguments[2 * p], command)) return kNotAVariable;
    const Point point = Resolve(arguments[2 * p + 1], command, kind);
    if (point.definition == nullptr) return kBadArgument;
    batch.entries[p] = {point.definition->number, 0};
    slots[p] = point.slot;
  }
  batch.count = static_cast<int16_t>(pairs);
  ReadBitsOf(outputs, batch, slots);
  int16_t result = kDone;
  for (int p = 0; p < pairs; ++p) {
    // The state is the lowest bit of the entry; the mask keeps other bits out of the variable.
    const int16_t written = Store(arguments[2 * p], command, batch.entries[p].value & 1);
    if (written != 0) result = written;
  }
  return result;
}

// Starts each point's edge task, then writes the batch in requests of 16.
void WriteDigital(const VosDrvPlcEntry* entries, const int* slots, int n, bool forceInputs) {
  for (int i = 0; i < n; ++i) StartIoEdgeTask(slots[i], entries[i].value);
  // The slots pointer moves along with the entries, so each request sees its own part of both
  // arrays. With 40 points the requests carry 16, 16 and 8 entries.
  for (int from = 0; from < n; from += kBatch) {
    VosDrvPlcRecord batch;
    batch.count = static_cast<int16_t>(std::min(kBatch, n - from));
    std::copy(entries + from, entries + from + batch.count, batch.entries);
    if (forceInputs) {
      WriteInputBits(&batch, slots + from);
    } else {
      WriteOutputBits(&batch, slots + from);
    }
  }
}

// A pattern write may exceed one driver request, because WriteDigital splits it. This bound
// protects the two local arrays of WritePattern instead.
constexpr int kMostPatternOutputs = kDigitalPointSlots;

// WBD, BPO n, pattern, first output: bit k to output first + k, the sign bit past 16.
int16_t WritePattern(CommandRecord& command) {
  InstructionArgument arguments[4];
  if (ReadArguments(command, arguments, 4) != 3) return kBadArgument;
  double n = 0.0;
  double pattern = 0.0;
  if (!ArgumentValue(arguments[0], &command, n) ||
      !ArgumentValue(arguments[1], &command, pattern)) {
    return kBadArgument;
  }
  const int32_t count = DoubleToInt32(n);
  if (count <= 0) return kDone;
  if (count > kMostPatternOutputs) return kBadArgument;
  const Point first = Resolve(arguments[2], command, ElementKind::DigitalOutput);
  if (first.definition == nullptr) return kBadArgument;
  const auto word = static_cast<uint16_t>(DoubleToInt32(pattern));
  VosDrvPlcEntry entries[kMostPatternOutputs];
  int slots[kMostPatternOutputs];
  // Every output number in the range must exist. The loop returns at the first gap, before
  // WriteDigital has started an edge task or written an output.
  for (int k = 0; k < count; ++k) {
    const Point point = PointByNumber(ElementKind::DigitalOutput, first.definition->number + k);
    if (point.definition == nullptr) return kBadArgument;
    // From the sixteenth output on, bit 15 is repeated. With the pattern 0x8001 and a count of 18,
    // the first output and the last three are set, and the fourteen between are cleared.
    entries[k] = {point.definition->number, static_cast<int16_t>(word >> std::min(k, 15) & 1u)};
    slots[k] = point.slot;
  }
  WriteDigital(entries, slots, count, false);
  return kDone;
}

// EDO source, value, output, 0|1, ... [: else flag]: the outputs as listed when the source
// equals the value, inverted when not and the else flag is set.
int16_t SetDigitalIf(CommandRecord& command) {
  InstructionArgument arguments[kMostArguments];
  const int count = ReadArguments(command, arguments, kMostArguments);
  if (count < 2) return kBadArgument;
  // Arguments 0 and 1 are the source and the compared value, so the search for the ':' begins at
  // the first output.
  int end = 2;
  while (end < count && arguments[end].separator != ':') ++end;
  // With no else flag, or a ':' with nothing after it, the flag stays 1 and a failed comparison
  // writes the inverted states.
  double otherwise = 1.0;
  if (end < count) {
    if (end + 1 < count && !ArgumentValue(arguments[end + 1], &command, otherwise)) {
      return kExpressionError;
    }
    ++end;  // the argument that ends at ':' is the last output value
  }
  // For source, 1, O1, 1, O2, 0 : 0 the scan stops at index 5, end becomes 6, and (6 - 2) / 2
  // gives two pairs; index 6 is the else flag.
  const int pairs = (end - 2) / 2;
  if (pairs > kBatch) return kBadArgument;
  double wanted = 0.0;
  if (!ArgumentValue(arguments[1], &command, wanted)) return kExpressionError;
  bool holds = false;
  InstructionArgument& source = arguments[0];
  // A variable is compared as an exact double with any value. Otherwise the source is a point,
  // tried as an input first and as an output second, and the compared value must be 0 or 1.
  if (IsVariable(source)) {
    holds = source.value == wanted;
  } else {
    bool output = false;
    Point point = Resolve(source, command, ElementKind::DigitalInput);
    if (point.definition == nullptr) {
      point = Resolve(source, command, ElementKind::DigitalOutput);
      output = true;
    }
    if (point.definition == nullptr || (wanted != 0.0 && wanted != 1.0)) return kBadArgument;
    uint8_t bit = 0;
    if (output) {
      ReadOutputBit(point.definition->number, &bit, point.slot);
    } else {
      ReadInputBit(point.definition->number, &bit, point.slot);
    }
    holds = (bit & 1u) == static_cast<uint8_t>(wanted);
  }
  VosDrvPlcRecord batch;
  int slots[kBatch];
  // The outputs are resolved and their values checked whether or not the comparison held, so a bad
  // output is reported even in a run that would write nothing.
  for (int p = 0; p < pairs; ++p) {
    const Point point = Resolve(arguments[2 + 2 * p], command, ElementKind::DigitalOutput);
    if (point.definition == nullptr) return kBadArgument;
    double value = 0.0;
    if (!ArgumentValue(arguments[3 + 2 * p], &command, value)) return kExpressionError;
    if (value != 0.0 && value != 1.0) return kBadArgument;
    const int16_t bit = static_cast<int16_t>(value);
    // When the comparison fails each listed state is flipped, 1 to 0 and 0 to 1. Whether the
    // flipped states are written is decided by the else flag below.
    batch.entries[p] = {point.definition->number, holds ? bit : static_cast<int16_t>(1 - bit)};
    slots[p] = point.slot;
  }
  if (pairs == 0 || (!holds && otherwise == 0.0)) return kDone;
  WriteDigital(batch.entries, slots, pairs, false);
  return kDone;
}

// SDO, SAX, SDI: pairs (point, 0 or 1), or n: first point, pattern.
int16_t SetDigital(CommandRecord& command, bool forceInputs) {
  InstructionArgument arguments[kMostArguments];
  const int count = ReadArguments(command, arguments, kMostArguments);
  if (count == 0) return kDone;
  VosDrvPlcRecord batch;
  int slots[kBatch];
  int n = 0;
  // A value that cannot be evaluated is an expression error for SDI, while SDO and SAX end quietly
  // without writing.
  const int16_t unreadable = forceInputs ? kExpressionError : kDone;
  if (arguments[0].separator == ':') {
    double bits = 0.0;
    double pattern = 0.0;
    if (!ArgumentValue(arguments[0], &command, bits)) return kBadArgument;
    if (count != 3) return kBadArgument;
    if (!ArgumentValue(arguments[2], &command, pattern)) return unreadable;
    const int32_t width = DoubleToInt32(bits);
    if (width < 1 || width > kBatch) return kBadArgument;
    const uint32_t word = static_cast<uint32_t>(DoubleToInt32(pattern));
    ElementKind kind = forceInputs ? ElementKind::DigitalInput : ElementKind::DigitalOutput;
    Point first = Resolve(arguments[1], command, kind);
    // SDO and SAX also accept an input as the first point once no output matches. The kind found
    // here then holds for the whole range and decides below which write is used.
    if (first.definition == nullptr && !forceInputs) {
      kind = ElementKind::DigitalInput;
      first = Resolve(arguments[1], command, kind);
    }
    if (first.definition == nullptr) return kBadArgument;
    for (int k = 0; k < width; ++k) {
      // A skipped number still uses up its bit. A width of 4 from point 10 with number 12 missing
      // writes bits 0, 1 and 3 to points 10, 11 and 13, so n ends at 3.
      const Point point = k == 0 ? first : PointByNumber(kind, first.definition->number + k);
      if (point.definition == nullptr) continue;  // missing numbers are skipped
      batch.entries[n] = {point.definition->number, static_cast<int16_t>(word >> k & 1u)};
      slots[n++] = point.slot;
    }
    forceInputs = kind == ElementKind::DigitalInput;
  } else {
    n = count / 2;
    if (n > kBatch) return kBadArgument;
    // Values go into the entries first; ResolveList then adds the point numbers beside them.
    for (int i = 0; i < n; ++i) {
      double value = 0.0;
      if (!ArgumentValue(arguments[2 * i + 1], &command, value)) return unreadable;
      if (value != 0.0 && value != 1.0) return kBadArgument;
      batch.entries[i].value = static_cast<int16_t>(value);
    }
    // The list is taken as outputs only if every point is one; otherwise all of them must be
    // inputs, and a mixed list is rejected. With forceInputs set, the first try is skipped by the
    // short circuit.
    if (forceInputs ||
        !ResolveList(arguments, n, command, ElementKind::DigitalOutput, batch, slots)) {
      if (!ResolveList(arguments, n, command, ElementKind::DigitalInput, batch, slots)) {
        return kBadArgument;
      }
      forceInputs = true;
    }
  }
  // Reached with no entries when a lone argument makes no pair.
  if (n == 0) return kDone;
  WriteDigital(batch.entries, slots, n, forceInputs);
  return kDone;
}

// ---- waits ----

constexpr int32_t kIoWaitKind = 5;

// A zeroed wait record of code on a new argument record; null when the pool is exhausted.
IoWaitRecord* NewWait(ArgumentRecord*& record, const char (&code)[5]) {
  // The caller holds the record until Park queues or recycles it. Handlers therefore finish every
  // check that can return early before they call this; a return in between would lose the record
  // to the pool.
  record = ArgumentPool.NewArgument(ArgumentList);
  if (record == nullptr) return nullptr;
  // Later code relies on the zeros: a start tick of 0 stands for no time-out, and the copied texts
  // get their terminator from the cleared bytes.
  std::memset(record->data, 0, sizeof(IoWaitRecord));
  record->length = sizeof(IoWaitRecord);
  auto* wait = reinterpret_cast<IoWaitRecord*>(record->data);
  wait->code = WaitCode(code);
  return wait;
}

// The window [now, now + ms) and the label; a start at tick 0 moves to 1 (0: no time-out).
void SetWindow(IoWaitRecord& wait, int32_t ms, const char* label) {
  if (ms > 0) {
    wait.startTick = std::max(win32::CurrentClock().TickCount(), 1u);
    // The sum is unsigned and wraps with the tick counter: a start of 0xFFFFFFF0 and 32 ms give an
    // end of 0x00000010, so endTick can be smaller than startTick.
    wait.endTick = wait.startTick + static_cast<uint32_t>(ms);
  }
  wait.timeoutMs = ms;
  // The label is copied because the caller's argument array is gone once the handler returns. It
  // is cut to leave the last byte zero as terminator.
  std::memcpy(wait.label, label, std::min(std::strlen(label), sizeof wait.label - 1));
}

// A wait whose thread was asked to stop (shutdown) is not queued: nothing would end it.
int16_t Park(CommandRecord& command, ArgumentRecord* record, bool fast) {
  const WorkerId thread = fast ? WorkerId::IoWait2 : WorkerId::IoWait;
  // The record has not been queued yet, so it is given back to the pool here. The command is left
  // unparked.
  if (Worker(thread).state.load() == -1) {
    ArgumentPool.RecycleArgument(ArgumentList, record);
    return kDone;
  }
  ParkWithRecord(command, record, fast ? IoWaitList2 : IoWaitList, kIoWaitKind);
  // The event is set after the record is queued, so the woken thread finds the new wait in its
  // list.
  WorkerEvent(thread).Set();
  return kDone;
}

// The comparison is exact, so 0.5 is refused instead of being cut to 0 by a later cast.
bool IsState(double value) { return value == 0.0 || value == 1.0; }

// The record keeps the index and a kind letter, not a pointer to the argument. A variable letter
// other than L is stored as G.
void SetResultVariable(IoWaitRecord& wait, const InstructionArgument& target) {
  wait.resultVariables[0] = target.index;
  wait.resultKinds[0] = target.variableLetter == 'L' ? 'L' : 'G';
}

// Where a list ends: after the first argument that ends at ':', else at count.
int ListEnd(const InstructionArgument* arguments, int count) {
  // The argument carrying the ':' belongs to the list. With the ':' on index 3 the result is 4,
  // which is also the index of the first option after the list.
  int end = 0;
  while (end < count && arguments[end].separator != ':') ++end;
  return end < count ? end + 1 : end;
}

// WAI pairs (analog input, level) [: time-out, label].
int16_t WaitAnalog(CommandRecord& command) {
  InstructionArgument arguments[kMostArguments];
  const int count = ReadArguments(command, arguments, kMostArguments);
  const int end = ListEnd(arguments, count);
  const int pairs = end / 2;
  if (pairs == 0) return kDone;
  if (pairs > kWaitPoints) return kBadArgument;
  double timeout = 0.0;
  // An unreadable time-out ends the instruction as done without waiting; the task simply goes on.
  if (end < count && !ArgumentValue(arguments[end], &command, timeout)) return kDone;
  const char* label = end + 1 < count ? arguments[end + 1].compactText : "";
  int16_t points[kWaitPoints];
  int16_t levels[kWaitPoints];
  for (int p = 0; p < pairs; ++p) {
    const Point point = Resolve(arguments[2 * p], command, ElementKind::AnalogInput);
    if (point.definition == nullptr) return kBadArgument;
    double level = 0.0;
    if (!ArgumentValue(arguments[2 * p + 1], &command, level)) return kDone;
    points[p] = point.definition->number;
    // Levels are cut to 16 bits to fit the record, so 40000 is stored as -25536.
    levels[p] = static_cast<int16_t>(DoubleToInt32(level));
  }
  // The pool record is taken only now, when points and levels are complete in local arrays, so the
  // returns above have nothing to give back.
  ArgumentRecord* record = nullptr;
  IoWaitRecord* wait = NewWait(record, "WAI ");
  if (wait == nullptr) return kBadArgument;
  wait->count = static_cast<int16_t>(pairs);
  std::copy(points, points + pairs, wait->points);
  std::copy(levels, levels + pairs, wait->expected);
  SetWindow(*wait, DoubleToInt32(timeout), label);
  return Park(command, record, false);
}

// AIN [state :] input, ..., input : variable [, time-out, label].
int16_t WaitAnyInput(CommandRecord& command) {
  InstructionArgument arguments[kMostArguments];
  const int count = ReadArguments(command, arguments, kMostArguments);
  // One ':' merely closes the input list; a second one means the first argument is the awaited
  // state. Without that argument the state is 0.
  int colons = 0;
  for (int i = 0; i < count; ++i) colons += arguments[i].separator == ':' ? 1 : 0;
  int first = 0;
  double state = 0.0;
  if (colons >= 2) {
    if (!ArgumentValue(arguments[0], &command, state) || !IsState(state)) return kDone;
    first = 1;
  }
  int end = first;
  while (end < count && arguments[end].separator != ':') ++end;
  if (end >= count) return kDone;
  // For 1 : A, B : V the first input is at index 1 and the ':' on B at index 2, which gives two
  // inputs and the target at index 3.
  const int n = end - first + 1;
  if (n > kWaitPoints) return kBadArgument;
  if (end + 1 >= count) return kDone;
  const InstructionArgument& target = arguments[end + 1];
  if (!IsTarget(target, command)) return kDone;
  // A local without context is the one bad target that is reported; anything else that is no
  // variable ended the instruction as done just above.
  if (!IsVariable(target)) return kNoContext;
  double timeout = 0.0;
  if (end + 2 < count && !ArgumentValue(arguments[end + 2], &command, timeout)) return kDone;
  const char* label = end + 3 < count ? arguments[end + 3].compactText : "";
  int16_t points[kWaitPoints];
  for (int i = 0; i < n; ++i) {
    const Point point = Resolve(arguments[first + i], command, ElementKind::DigitalInput);
    if (point.definition == nullptr) return kBadArgument;
    points[i] = point.definition->number;
  }
  ArgumentRecord* record = nullptr;
  IoWaitRecord* wait = NewWait(record, "AIN ");
  if (wait == nullptr) return kBadArgument;
  wait->count = static_cast<int16_t>(n);
  std::copy(points, points + n, wait->points);
  // One state serves all the inputs, so only the first expected element is filled, unlike the
  // pairwise waits.
  wait->expected[0] = static_cast<int16_t>(state);
  SetResultVariable(*wait, target);
  SetWindow(*wait, DoubleToInt32(timeout), label);
  return Park(command, record, false);
}

// WDI, WIN, FWI pairs (point, state) [: time-out [:], label [, text, value [, value2]]].
int16_t WaitStates(CommandRecord& command, bool fast) {
  InstructionArgument arguments[kMostArguments];
  const int count = ReadArguments(command, arguments, kMostArguments);
  const int end = ListEnd(arguments, count);
  const int pairs = end / 2;
  if (pairs == 0) return kDone;
  if (pairs > kWaitPoints) return kBadArgument;
  double timeout = 0.0;
  bool acknowledge = false;
  int option = end;
  if (option < count) {
    if (!ArgumentValue(arguments[option], &command, timeout)) return kDone;
    // A ':' directly after the time-out selects the longer form with a text and values. Without
    // it, arguments after the label count as surplus and nothing waits.
    acknowledge = arguments[option].separator == ':';
    ++option;
  }
  const char* label = "";
  if (option < count) {
    if (arguments[option].kind == static_cast<int16_t>(ArgumentKind::Malformed)) return kDone;
    label = arguments[option++].compactText;
  }
  double values[2] = {};
  int valueCount = 0;
  const char* text = "";
  if (acknowledge) {
    if (option < count) text = arguments[option++].rawText;
    // The fast form takes one value and the others two. A further value stays unread, so option
    // remains below count and the check after this block ends the instruction.
    for (; option < count && valueCount < (fast ? 1 : 2); ++option, ++valueCount) {
      if (!ArgumentValue(arguments[option], &command, values[valueCount])) return kDone;
    }
  }
  // More options than the form takes: nothing waits.
  if (option < count) return kDone;
  int16_t states[kWaitPoints];
  // States are checked before points, so an unreadable or invalid state ends as done even if a
  // point in the list does not exist.
  for (int p = 0; p < pairs; ++p) {
    double state = 0.0;
    if (!ArgumentValue(arguments[2 * p + 1], &command, state) || !IsState(state)) return kDone;
    states[p] = static_cast<int16_t>(state);
  }
  int16_t points[kWaitPoints];
  bool outputs = false;
  // All points must be of one kind. The first pass tries inputs and overwrites nothing that
  // matters if it fails; the second tries outputs from the beginning. The outputs flag is already
  // set when the second pass fails, which is what turns that failure into kBadArgument.
  for (const ElementKind kind : {ElementKind::DigitalInput, ElementKind::DigitalOutput}) {
    int found = 0;
    for (; found < pairs; ++found) {
      const Point point = Resolve(arguments[2 * found], command, kind);
      if (point.definition == nullptr) break;
      points[found] = point.definition->number;
    }
    if (found == pairs) break;
    if (outputs) return kBadArgument;
    outputs = true;
  }
  ArgumentRecord* record = nullptr;
  // The wait code depends on the kind of point found, not on the instruction code. WDI, WIN and
  // FWI share it, and FWI differs by the list and thread that Park selects.
  IoWaitRecord* wait = NewWait(record, outputs ? "WOU " : "WIN ");
  if (wait == nullptr) return kBadArgument;
  wait->count = static_cast<int16_t>(pairs);
  std::copy(points, points + pairs, wait->points);
  std::copy(states, states + pairs, wait->expected);
  SetWindow(*wait, DoubleToInt32(timeout), label);
  if (acknowledge) {
    wait->eventOption = 1;
    std::memcpy(wait->acknowledgeText, text,
                std::min(std::strlen(text), sizeof wait->acknowledgeText - 1));
    wait->eventValue = DoubleToInt32(values[0]);
    wait->secondEventValue = DoubleToInt32(values[1]);
    // The count is recorded separately because a missing second value and a given 0 look the same
    // in secondEventValue.
    wait->twoValueFlag = valueCount == 2 ? 1 : 0;
  }
  return Park(command, record, fast);
}

// CPI n, variable, first input [: time-out, label]: waits for a change of the n inputs.
int16_t WaitChange(CommandRecord& command) {
  InstructionArgument arguments[6];
  const int count = ReadArguments(command, arguments, 6);
  // A time-out and a label come together or not at all, so four arguments are refused; the spare
  // sixth place exposes a surplus one.
  if (count != 3 && count != 5) return kBadArgument;
  double n = 0.0;
  if (!ArgumentValue(arguments[0], &command, n)) return kBadArgument;
  const int32_t width = DoubleToInt32(n);
  if (width < 1 || width > kWaitPoints) return kBadArgument;
  const InstructionArgument& target = arguments[1];
  if (!IsVariable(target)) {
    return IsTarget(target, command) ? kNoContext : kBadArgument;
  }
  const Point first = Resolve(arguments[2], command, ElementKind::DigitalInput);
  if (first.definition == nullptr) return kBadArgument;
  double timeout = 0.0;
  if (count == 5 &&
      (arguments[2].separator != ':' || !ArgumentValue(arguments[3], &command, timeout))) {
    return kBadArgument;
  }
  // The inputs may need two driver requests, so input k goes to batch k / kBatch, entry k %
  // kBatch: with 16 entries per request, k = 18 lands in the second batch at entry 2. This layout
  // requires kWaitPoints to stay within two batches.
  VosDrvPlcRecord batches[2];
  int slots[2][kBatch];
  for (int k = 0; k < width; ++k) {
    const Point point = PointByNumber(ElementKind::DigitalInput, first.definition->number + k);
    if (point.definition == nullptr) return kBadArgument;
    batches[k / kBatch].entries[k % kBatch] = {point.definition->number, 0};
    slots[k / kBatch][k % kBatch] = point.slot;
  }
  ArgumentRecord* record = nullptr;
  IoWaitRecord* wait = NewWait(record, "CPI ");
  if (wait == nullptr) return kBadArgument;
  // The present states are read here and stored as the expected ones below. They are the baseline
  // from which the wait detects a change.
  for (int b = 0; b * kBatch < width; ++b) {
    batches[b].count = static_cast<int16_t>(std::min(kBatch, width - b * kBatch));
    ReadInputBits(&batches[b], slots[b]);
  }
  // Both batches are flattened into one list again, keeping bit k of the range at index k of the
  // record.
  wait->count = static_cast<int16_t>(width);
  for (int k = 0; k < width; ++k) {
    const VosDrvPlcEntry& entry = batches[k / kBatch].entries[k % kBatch];
    wait->points[k] = entry.point;
    wait->expected[k] = static_cast<int16_t>(entry.value & 1);
  }
  SetResultVariable(*wait, target);
  SetWindow(*wait, DoubleToInt32(timeout), count == 5 ? arguments[4].compactText : "");
  return Park(command, record, false);
}

// ---- task starts ----

// The groups of an argument list between the ':'s: [first, end) of each.
struct Groups {
  // One element more than the arguments, because a ':' after every argument still leaves a last,
  // empty group.
  int first[kMostArguments + 1];
  int end[kMostArguments + 1];
  int count = 0;
};

Groups GroupsOf(const InstructionArgument* arguments, int count) {
  Groups groups;
  int from = 0;
  for (int i = 0; i < count; ++i) {
    if (arguments[i].separator != ':') continue;
    groups.first[groups.count] = from;
    groups.end[groups.count++] = i + 1;
    from = i + 1;
  }
  // The rest after the last ':' always becomes a group. Five arguments with ':' on indexes 1 and 3
  // give [0,2), [2,4) and [4,5); a ':' on the last argument gives an empty group at the end.
  groups.first[groups.count] = from;
  groups.end[groups.count++] = count;
  return groups;
}

// A label or program argument: a variable gives its value as a decimal integer.
std::string NameOf(const InstructionArgument& a) {
  // The value is cut to 16 bits before it is printed: 12 gives "12", and 70000 would give "4464".
  // Any other argument is used by its compact text in upper case.
  if (IsVariable(a)) {
    return std::to_string(static_cast<int16_t>(DoubleToInt32(a.value)));
  }
  std::string name = a.compactText;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Parameters from the arguments of [first, end), up to the first that cannot be evaluated.
int ReadStartParameters(InstructionArgument* arguments, int first, int end,
                        const CommandRecord& command, TaskParameter* parameters) {
  // The return value counts only the parameters before the failure: if the second of three cannot
  // be evaluated, the task gets one.
  int n = 0;
  for (int i = first; i < end; ++i, ++n) {
    InstructionArgument& a = arguments[i];
    parameters[n] = TaskParameter{};
    if (IsNumberOrVariable(a)) {
      parameters[n].value = a.value;
      // A variable hands over its index and letter beside its value; a number or an expression
      // hands over the value alone.
      if (IsVariable(a)) {
        parameters[n].index = a.index;
        parameters[n].letter = a.variableLetter;
      }
    } else if (!ArgumentValue(a, &command, parameters[n].value)) {
      break;
    }
  }
  return n;
}

// An absent group, an empty one and a mode that cannot be evaluated all count as mode 0, so a bad
// mode does not prevent the start.
int32_t ModeOf(InstructionArgument* arguments, const Groups& groups, int group,
               const CommandRecord& command) {
  double mode = 0.0;
  if (group >= groups.count || groups.first[group] >= groups.end[group]) return 0;
  if (!ArgumentValue(arguments[groups.first[group]], &command, mode)) return 0;
  return DoubleToInt32(mode);
}

// RDI, RDO point, state, label [, program] [, parameter, ...] [: mode]; ':' after the label
// skips the program.
int16_t StartOnState(CommandRecord& command, bool output) {
  InstructionArgument arguments[kMostArguments];
  const int count = ReadArguments(command, arguments, kMostArguments, true);
  if (count < 3) return kBadArgument;
  const ElementKind kind = output ? ElementKind::DigitalOutput : ElementKind::DigitalInput;
  const Point point = Resolve(arguments[0], command, kind);
  if (point.definition == nullptr) return kBadArgument;
  double state = 0.0;
  if (!ArgumentValue(arguments[1], &command, state) || !IsState(state)) return kDone;
  uint8_t bit = 0;
  if (output) {
    ReadOutputBit(point.definition->number, &bit, point.slot);
  } else {
    ReadInputBit(point.definition->number, &bit, point.slot);
  }
  // The comparison uses the state at this moment. When it differs, the instruction is done, and
  // the label and program are not looked at.
  if ((bit & 1u) != static_cast<uint8_t>(state)) return kDone;
  const std::string label = NameOf(arguments[2]);
  std::string program;
  int first = 3;
  if (arguments[2].separator != ':' && count > 3) {
    program = NameOf(arguments[3]);
    first = 4;
  }
  const Groups groups = GroupsOf(arguments, count);
  int end = count;
  int modeGroup = groups.count;
  // Finds the group that holds the parameters; the one after it holds the mode. For point, 1,
  // LABEL, PROG, 5, 6 : 2 the groups are [0,6) and [6,7); first is 4, so 5 and 6 are parameters
  // and 2 is the mode. The extra 1 lets the last group match when first is just past its end,
  // meaning no parameters.
  for (int g = 0; g < groups.count; ++g) {
    if (groups.first[g] <= first && first < groups.end[g] + (g + 1 == groups.count ? 1 : 0)) {
      end = groups.end[g];
      modeGroup = g + 1;
      break;
    }
  }
  if (first >= end) end = first;
  TaskParameter parameters[kMostArguments];
  const int n = ReadStartParameters(arguments, first, end, command, parameters);
  return StartAutomationTask(command, program, label, parameters, n,
                             ModeOf(arguments, groups, modeGroup, command));
}

// CDI, CDO value variable, change variable, point, rising label [, program]
// [: falling label [, program]] [: parameter, ...] [: mode].
int16_t StartOnChange(CommandRecord& command, bool output) {
  InstructionArgument arguments[kMostArguments];
  const int count = ReadArguments(command, arguments, kMostArguments, true);
  if (count < 4) return kBadArgument;
  if (!IsTarget(arguments[0], command) || !IsTarget(arguments[1], command)) return kBadArgument;
  const ElementKind kind = output ? ElementKind::DigitalOutput : ElementKind::DigitalInput;
  const Point point = Resolve(arguments[2], command, kind);
  if (point.definition == nullptr) return kBadArgument;
  const Groups groups = GroupsOf(arguments, count);
  uint8_t bit = 0;
  if (output) {
    ReadOutputBit(point.definition->number, &bit, point.slot);
  } else {
    ReadInputBit(point.definition->number, &bit, point.slot);
  }
  const int16_t now = bit & 1u;
  // lastValue lives in the point definition and not in the instruction, so a change noticed by one
  // CDI or CDO is no longer a change for the next one on the same point.
  auto* definition = const_cast<IoPointDefinition*>(point.definition);
  int change = 0;
  if (definition->lastValue != now) {
    definition->lastValue = now;
    // 1 is a change to 1 and 2 a change to 0; 0 means none. A lastValue that is neither 0 nor 1
    // makes the present state count as a change.
    change = now == 1 ? 1 : 2;
  }
  int16_t result = Store(arguments[0], command, now);
  // The change is stored even if the state could not be. Either failure is returned below and no
  // task is started.
  if (const int16_t stored = Store(arguments[1], command, change); stored != 0) result = stored;
  if (result != 0 || change == 0) return result;
  // The rising label and program close group 0 after the point; the falling ones are group 1.
  const int group = change == 1 ? 0 : 1;
  // For V1, V2, X, UP : DOWN, PROG : 7 : 1 a change to 0 finds DOWN at index 4 and PROG at 5,
  // inside group [4,6); 7 is the parameter and 1 the mode. Without a second group labelAt equals
  // count, and nothing is started.
  const int labelAt = change == 1 ? 3 : (groups.count > 1 ? groups.first[1] : count);
  const int groupEnd = group < groups.count ? groups.end[group] : count;
  // A direction without a label is allowed: the two variables have been stored and the instruction
  // is done.
  if (labelAt >= groupEnd || arguments[labelAt].compactText[0] == '\0') return kDone;
  const std::string label = NameOf(arguments[labelAt]);
  const std::string program = labelAt + 1 < groupEnd ? NameOf(arguments[labelAt + 1]) : "";
  TaskParameter parameters[kMostArguments];
  int n = 0;
  if (groups.count > 2) {
    n = ReadStartParameters(arguments, groups.first[2], groups.end[2], command, parameters);
  }
  const int16_t started = StartAutomationTask(command, program, label, parameters, n,
                                              ModeOf(arguments, groups, 3, command));
  // -1 matches neither state, so the next run sees the change again and retries the start.
  // Otherwise the edge would be lost while the earlier task is still running.
  if (started == ResultCode(InstructionResult::AlreadyRunning)) definition->lastValue = -1;
  return started;
}

// IDI, IDO (jump when the point has the state), TDI, TES, TDO (jump when it has not): point,
// state, label [, time-out].
int16_t BranchOnState(CommandRecord& command, bool output, bool jumpWhenEqual) {
  InstructionArgument arguments[5];
  const int count = ReadArguments(command, arguments, 5);
  if (count < 3) return kBadArgument;
  const ElementKind kind = output ? ElementKind::DigitalOutput : ElementKind::DigitalInput;
  const Point point = Resolve(arguments[0], command, kind);
  if (point.definition == nullptr) return kBadArgument;
  double state = 0.0;
  if (!ArgumentValue(arguments[1], &command, state) || (state != 0.0 && state != 1.0)) {
    return kDone;
  }
  // A malformed label ends the instruction before the point is read or a wait is queued.
  if (arguments[2].kind == static_cast<int16_t>(ArgumentKind::Malformed)) return kDone;
  double timeout = 0.0;
  if (count > 3 && !ArgumentValue(arguments[3], &command, timeout)) return kExpressionError;
  const int32_t ms = DoubleToInt32(timeout);
  // With a positive time-out the point is not read here at all; the wait is queued even if the
  // condition already holds, and the label goes along in the record. Without one, the point is
  // tested once and the task goes on or jumps at once.
  if (ms > 0) {
    ArgumentRecord* record = nullptr;
    IoWaitRecord* wait = nullptr;
    if (jumpWhenEqual) {
      wait = NewWait(record, output ? "IDO " : "IDI ");
    } else {
      // TES arrives with output false, so it waits under the same code as TDI.
      wait = NewWait(record, output ? "TDO " : "TDI ");
    }
    if (wait == nullptr) return kBadArgument;
    wait->count = 1;
    wait->points[0] = point.definition->number;
    wait->expected[0] = static_cast<int16_t>(state);
    SetWindow(*wait, ms, arguments[2].compactText);
    return Park(command, record, false);
  }
  uint8_t bit = 0;
  if (output) {
    ReadOutputBit(point.definition->number, &bit, point.slot);
  } else {
    ReadInputBit(point.definition->number, &bit, point.slot);
  }
  const bool equal = (bit & 1u) == static_cast<uint8_t>(state);
  // Covers both senses in one test. With state 0 and the point at 1, equal is false: IDI goes on,
  // while TDI jumps.
  if (equal != jumpWhenEqual) return kDone;
  return JumpTaskToLabel(command, arguments[2].compactText);
}

}  // namespace

// Needs a command with an instruction, since the code is read without a null check. Related codes
// share a handler, and the flags passed along carry the difference between them.
int16_t ExecIoInstruction(CommandRecord& command) {
  const uint32_t code = command.instruction->code;
  if (code == kSac || code == kSao) return WriteAnalog(command);
  if (code == kGai || code == kRai) return ReadAnalog(command, code == kGai);
  if (code == kTai) return TestAnalog(command);
  if (code == kRbd || code == kBpi) return ReadPattern(command);
  if (code == kRbi || code == kGdi || code == kGdo) return ReadDigital(command, code == kGdo);
  if (code == kWbd || code == kBpo) return WritePattern(command);
  if (code == kEdo) return SetDigitalIf(command);
  if (code == kSdo || code == kSax) return SetDigital(command, false);
  if (code == kSdi) return SetDigital(command, true);
  if (code == kWai) return WaitAnalog(command);
  if (code == kAin) return WaitAnyInput(command);
  if (code == kWdi || code == kWin) return WaitStates(command, false);
  if (code == kFwi) return WaitStates(command, true);
  if (code == kCpi) return WaitChange(command);
  if (code == kRdi || code == kRdo) return StartOnState(command, code == kRdo);
  if (code == kCdi || code == kCdo) return StartOnChange(command, code == kCdo);
  if (code == kIdi || code == kIdo) return BranchOnState(command, code == kIdo, true);
  // TES is an input test here: only TDO sets the output flag.
  if (code == kTdi || code == kTes || code == kTdo) {
    return BranchOnState(command, code == kTdo, false);
  }
  return kUnknownCode;
}
