/*
 * Runs one instruction of the motion family: ExecMotionInstruction finds the handler for the
 * command's packed code, and the handler turns the instruction's arguments into a request record
 * for the drive side. Handlers evaluate and check arguments first and build the request
 * afterwards, so a malformed instruction normally sends nothing. Moves, arcs and homing wait for a
 * running servo-on, while the handle and parameter requests are dropped as done. A request still
 * in progress parks the command with a wait kind, and failures come back as negative results. The
 * table also routes codes to handlers from motion_handlers.h.
 */
#include "server/language/motion_instructions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/win32/text.h"
#include "server/config/expression_evaluator.h"
#include "server/config/instruction_table.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/driver_protocol.h"
#include "server/executive/language_runtime.h"
#include "server/executive/manual_axis_commands.h"
#include "server/executive/motion_signal_rows.h"
#include "server/executive/task_groups.h"
#include "server/language/instruction_arguments.h"
#include "server/language/motion_handlers.h"
#include "server/language/motion_request.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

// With 14 entries the length is 114 + 224 = 338, the whole record. Name arrays and the meet's copy
// are sized by this limit, so raising it alone would overrun the request.
constexpr int kMostMoveEntries = 14;  // what 114 + 16 n leaves of the 338-byte record
constexpr int kMostListEntries = 16;
constexpr int16_t kOvertravelStatus = 19;
// LIN is told apart from MOV only by the type it is offered under; the code inside its record is
// the same 5 or 6.
constexpr int kLinOfferType = 30;
constexpr int16_t kAbcRequestCode = 12;

constexpr uint16_t kListBytes = sizeof(AxisMotionRequest);
// STC, SFP and CFR share this length because they fill separate parts of one layout: SFP writes
// bytes 12 to 35, CFR 36 to 59 and STC 60 to 93. The request code tells which part was filled.
constexpr uint16_t kSettingBytes = 94;
constexpr uint16_t kGlobalRateBytes = 60;
constexpr uint16_t kAbcBytes = 20;
constexpr uint16_t kHlcBytes = 12;
constexpr uint16_t kGrmBytes = 30;

uint16_t MoveBytes(int entries) { return static_cast<uint16_t>(114 + 16 * entries); }

using namespace motion_family;

// ---- MOV, LIN, ANT, TRQ, MOR, the arcs ----

enum class MoveKind { Mov, Lin, Ant, Trq, Mor, Arc };

int16_t OutputNumber(InstructionArgument& option, const CommandRecord& command) {
  return PointNumber(option, command, ElementKind::DigitalOutput, IoPointKind::DigitalOutput);
}

// A member of task groups moving their axes: the entries go through the meet, which drops an
// axis the meet owner already moves to the same target and holds back one with another.
enum class GroupMeet { Goes, Covered, Waits };

// Works on a copy because the list is emptied and then refilled through MeetGroupValue; what
// entryCount holds afterwards is what remains to be moved. An empty list is tested first, so it
// counts as Covered even if some axis asked to wait. One waiting axis holds back the whole
// remaining request, not just its own entry.
GroupMeet MeetGroups(CommandRecord& command, AxisMotionRequest& list) {
  ManualAxisEntry entries[kMostMoveEntries];
  const int count = std::clamp<int>(list.entryCount, 0, kMostMoveEntries);
  std::copy(list.entries, list.entries + count, entries);
  list.entryCount = 0;
  bool waits = false;
  for (int i = 0; i < count; ++i) {
    // The length is bounded by the field size, since a name that fills the field has no
    // terminating zero.
    const std::string_view name(entries[i].name, strnlen(entries[i].name, sizeof entries[i].name));
    if (MeetGroupValue(&command, list, name, entries[i].target) == 1) waits = true;
  }
  if (list.entryCount == 0) return GroupMeet::Covered;
  return waits ? GroupMeet::Waits : GroupMeet::Goes;
}

// Shared by the nine move and arc codes. It reads the pairs, then the trailing items the kind
// allows, resolves the names, and only then takes a request record. arcCode is read for arcs
// alone. The order matters: argument errors are returned before the servo-on wait, so a faulty
// move is refused at once rather than after waiting.
int16_t Move(CommandRecord& command, MoveKind kind, int16_t arcCode) {
  Arguments arguments;
  ReadAll(command, arguments);
  double modifier = 0.0;
  std::array<Pair, kMostArguments> pairs;
  int pairCount = 0;
  int next = 0;
  const bool hasOptions = kind != MoveKind::Arc;
  int16_t result =
      ReadPairs(arguments, command, hasOptions, kExpressionError, modifier, pairs, pairCount, next);
  if (result != kDone) return result;
  if (pairCount == 0) return kExpressionError;

  double extra = 0.0;
  InstructionArgument* output = nullptr;
  double level = 0.0;
  bool levelGiven = false;
  if (kind == MoveKind::Mor) {
    if (next >= arguments.count) return kExpressionError;  // v is required
    if (!Value(arguments.list[next], command, extra, kExpressionError, result)) return result;
    ++next;
  }
  // ANT takes pairs and nothing else, so a leftover argument is an error here; the other straight
  // moves read it as an output.
  if (kind == MoveKind::Ant && next < arguments.count) return kExpressionError;
  if (kind != MoveKind::Ant && kind != MoveKind::Arc && next < arguments.count) {
    output = &arguments.list[next++];
    if (next < arguments.count) {
      // Comparing with exactly 0 and 1 also refuses NaN, which equals neither.
      if (ReadValue(arguments.list[next], command, level) != ValueRead::Ok ||
          (level != 0.0 && level != 1.0)) {
        return kBadArgument;
      }
      levelGiven = true;
      ++next;
    }
    if (next < arguments.count) return kBadArgument;
  }
  if (kind == MoveKind::Arc && pairCount < 2) return kBadArgument;
  // The pairs array has room for as many pairs as there can be arguments, but names and the record
  // hold 14, so this test must come before the name loop.
  if (pairCount > kMostMoveEntries) return kBadArgument;

  // Every name tried before the refusal.
  ElementName names[kMostMoveEntries];
  bool named = true;
  for (int i = 0; i < pairCount; ++i) {
    if (!AxisNameOf(*pairs[i].name, command, names[i])) named = false;
  }
  if (!named) return kBadArgument;
  if (ServoOnRunning()) return WaitForServoOn(command);

  Request request(command);
  if (!request.Ok()) return kBadArgument;
  // A zero modifier selects code 5 and any other value code 6, so writing a modifier of 0 is the
  // same as leaving it out. TRQ, MOR and the arcs replace the code but still carry the modifier in
  // velocity.
  int16_t code = modifier == 0.0 ? 5 : 6;
  if (kind == MoveKind::Trq) code = 40;
  if (kind == MoveKind::Mor) code = 28;
  if (kind == MoveKind::Arc) code = arcCode;
  request.BeginForTask(code, kListBytes);
  AxisMotionRequest& list = request.List();
  list.velocity = modifier;
  list.extraValue = extra;
  for (int i = 0; i < pairCount; ++i) {
    std::memcpy(list.entries[i].name, names[i].text, sizeof names[i].text);
    list.entries[i].target = pairs[i].value;
  }
  // An arc's last two pairs are written to the record but left out of the count, which is why at
  // least two are required. With 5 pairs entryCount is 3, while the length still covers all five:
  // 114 + 80 = 194 bytes.
  list.entryCount = static_cast<int16_t>(kind == MoveKind::Arc ? pairCount - 2 : pairCount);

  // Without CanOpen an output given without a level is left out of the request. With CanOpen the
  // argument is read as a plain number, 0 if it cannot be evaluated, and the level is stored as 1
  // whatever was written.
  if (output != nullptr && (levelGiven || CanOpenLoaded())) {
    if (CanOpenLoaded()) {
      double number = 0.0;
      list.outputNumber = ReadValue(*output, command, number) == ValueRead::Ok
                              ? static_cast<int16_t>(DoubleToInt32(number))
                              : 0;
      list.outputLevel = 1;
    } else {
      const int16_t number = OutputNumber(*output, command);
      if (number == 0) return kBadArgument;
      list.outputNumber = number;
      list.outputLevel = level != 0.0 ? 1 : 0;
    }
  }

  const MotionCode wait = kind == MoveKind::Mor ? MotionCode::Mor : MotionCode::Mov;
  const int type = kind == MoveKind::Lin ? kLinOfferType : code;
  // Starts from pairCount rather than list.entryCount, because an arc's count leaves out two
  // entries that must still be sent.
  int entries = pairCount;
  const bool grouped = kind == MoveKind::Mov || kind == MoveKind::Lin || kind == MoveKind::Mor;
  if (grouped && TaskGroupsInUse()) {
    switch (MeetGroups(command, list)) {
      case GroupMeet::Covered:  // the group's meet owner moves every axis of it
        // Nothing is sent or parked for this command, so its motion is marked closed and the task
        // goes on.
        command.motionOpen = 0;
        return kDone;
      case GroupMeet::Waits:  // sent when the group releases it (StartGroupedMove)
        // The length is set by hand here because this path skips OfferThenSend, and it must match
        // the list as the meet left it.
        request.Header().length = MoveBytes(list.entryCount);
        request.Park(EventWaitList, wait);
        return kDone;
      case GroupMeet::Goes:
        // Dropped axes shorten the request: a move of two axes with one already covered goes out
        // with one entry and 114 + 16 = 130 bytes.
        entries = list.entryCount;
        break;
    }
  }
  return request.OfferThenSend(type, wait, wait, false, MoveBytes(entries));
}

// ---- HOM, OMO ----

int16_t Home(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  double mode = 0.0;
  int16_t result = kDone;
  // A negative index means the modifier failed and result holds the reason. Otherwise it is the
  // position of the first axis name; when no names follow, the instruction is done without homing
  // anything.
  const int i = ReadModifier(arguments, command, kExpressionError, mode, result);
  if (i < 0) return result;
  const int count = arguments.count - i;
  if (count <= 0) return kDone;
  if (count > kMostListEntries) return kBadArgument;
  ElementName names[kMostListEntries];
  bool named = true;
  for (int n = 0; n < count; ++n) {
    if (!AxisNameOf(arguments.list[i + n], command, names[n])) named = false;
  }
  if (!named) return kBadArgument;
  if (ServoOnRunning()) return WaitForServoOn(command);

  Request request(command);
  if (!request.Ok()) return kBadArgument;
  // HOM and OMO both arrive here and build the same request; the modifier travels as modeWord. The
  // full list length is sent however few axes are named, unlike the trimmed length of a move.
  request.BeginForTask(static_cast<int16_t>(ManualRequestCode::Homing), kListBytes);
  AxisMotionRequest& list = request.List();
  list.modeWord = static_cast<int16_t>(DoubleToInt32(mode));
  list.entryCount = static_cast<int16_t>(count);
  for (int n = 0; n < count; ++n) {
    std::memcpy(list.entries[n].name, names[n].text, sizeof names[n].text);
  }
  return request.OfferThenSend(static_cast<int>(ManualRequestType::Homing), MotionCode::Mov,
                               MotionCode::Mov, true, kListBytes);
}

// ---- HLC, ABC ----

int16_t EndHandleMotion(CommandRecord& command) {
  // During servo-on the request is dropped and reported as done, not deferred as a move is.
  if (ServoOnRunning()) return kDone;
  Request request(command);
  if (!request.Ok()) return kBadArgument;
  request.BeginForTask(4, kHlcBytes);
  return request.OfferThenSend(4, MotionCode::Mov, MotionCode::Hlc, true, kHlcBytes);
}

// Carries a single double, kStopValue, at byte 12, which ends the record at byte 20. Like HLC it
// is skipped while servo-on runs.
int16_t AbortHandleMotion(CommandRecord& command) {
  if (ServoOnRunning()) return kDone;
  Request request(command);
  if (!request.Ok()) return kBadArgument;
  request.BeginForTask(kAbcRequestCode, kAbcBytes);
  StoreField<double>(request.Bytes(), 12, kStopValue);
  return request.HandThenSend(kAbcRequestCode, MotionCode::AbcOrTmm);
}

// ---- STC, SFP, CFR ----

// Up to most values, after an optional "s:" selector when selector is given.
int16_t ReadSettingValues(CommandRecord& command, Arguments& arguments, double* selector,
                          double* values, int most, int& count) {
  // Values not written keep what the caller put in the array, so defaults must be set before the
  // call. For STC with "2:" and then 5 and 3, the selector is 2 and the values become 5, 3, 1, 1.
  // Too many values give kExpressionError; none at all, even after a selector, gives kBadArgument.
  int16_t result = kDone;
  int i = 0;
  if (selector != nullptr && arguments.count > 0 && EndsWith(arguments.list[0], ':')) {
    if (!Value(arguments.list[0], command, *selector, kExpressionError, result)) return result;
    i = 1;
  }
  count = arguments.count - i;
  if (count > most) return kExpressionError;
  for (int n = 0; n < count; ++n) {
    if (!Value(arguments.list[i + n], command, values[n], kExpressionError, result)) return result;
  }
  return count == 0 ? kBadArgument : kDone;
}

int16_t SetMotionParameters(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  double selector = 0.0;
  double values[4] = {0.0, 1.0, 1.0, 1.0};
  int count = 0;
  const int16_t result = ReadSettingValues(command, arguments, &selector, values, 4, count);
  if (result != kDone) return result;
  if (ServoOnRunning()) return kDone;
  Request request(command);
  if (!request.Ok()) return kBadArgument;
  request.BeginForTask(1, kSettingBytes);
  StoreField<int16_t>(request.Bytes(), 60, static_cast<int16_t>(DoubleToInt32(selector)));
  // All four values are stored, given or not, so the defaults of 1 reach the receiver too. The
  // last one ends at 62 + 32 = 94, the record's length.
  for (int n = 0; n < 4; ++n) StoreField<double>(request.Bytes(), 62 + 8 * n, values[n]);
  return request.HandThenSend(1, MotionCode::Stc);
}

int16_t SetFeedProfile(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  double values[3] = {};
  int count = 0;
  const int16_t result = ReadSettingValues(command, arguments, nullptr, values, 3, count);
  if (result != kDone) return result;
  if (ServoOnRunning()) return kDone;
  Request request(command);
  if (!request.Ok()) return kBadArgument;
  request.BeginForTask(3, kSettingBytes);
  for (int n = 0; n < 3; ++n) StoreField<double>(request.Bytes(), 12 + 8 * n, values[n]);
  return request.HandThenSend(3, MotionCode::Sfp);
}

// Has two forms. A non-zero selector without Etel loaded sends a machine-wide request at once;
// otherwise the percentages go out as a task setting, where the selector has no further effect.
int16_t SetFeedPercentages(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  double selector = 0.0;
  double percent[3] = {};
  int count = 0;
  const int16_t result = ReadSettingValues(command, arguments, &selector, percent, 3, count);
  if (result != kDone) return result;
  for (double p : percent) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(p >= 0.0 && p <= 100.0)) return kBadArgument;
  }
  Request request(command);
  if (!request.Ok()) return kBadArgument;
  if (!EtelLoaded() && DoubleToInt32(selector) != 0) {
    // The machine-wide form; the servo-on state does not matter to it.
    request.Begin(-20, -1, kGlobalRateBytes);
    for (int n = 0; n < 3; ++n) {
      // Here 0 or an omitted percentage means 100, and the cut-off comes after that: 0 becomes
      // 100, 0.05 becomes 0 and 50 stays 50. The task form below sends a 0 unchanged.
      double p = percent[n] == 0.0 ? 100.0 : percent[n];
      if (!(p > 0.1)) p = 0.0;
      StoreField<double>(request.Bytes(), 36 + 8 * n, p);
    }
    SendDriverCommand(&request.Header());
    // The task is not parked for this form, so a pending answer is passed on as 0 and its status
    // is not read.
    return request.Failed(request.Header().pending != 0 ? 0 : request.Header().status);
  }
  if (ServoOnRunning()) return kDone;
  request.BeginForTask(2, kSettingBytes);
  for (int n = 0; n < 3; ++n) StoreField<double>(request.Bytes(), 36 + 8 * n, percent[n]);
  return request.HandThenSend(2, MotionCode::Sfp);
}

// ---- GRM ----

int16_t SetGroupMask(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  if (arguments.count < 2) return kBadArgument;  // the mode wants its numbers
  double mode = 0.0;
  int16_t result = kDone;
  if (!Value(arguments.list[0], command, mode, kBadArgument, result)) return result;
  int numbers[kMostArguments] = {};
  int count = 0;
  int i = 1;
  // A trailing comma continues the list and anything else ends it. Arguments "2:", "1,", "33" give
  // mode 2 and the numbers 1 and 33.
  while (i < arguments.count) {
    double number = 0.0;
    if (!Value(arguments.list[i], command, number, kExpressionError, result)) return result;
    numbers[count++] = DoubleToInt32(number);
    if (!EndsWith(arguments.list[i++], ',')) break;
  }
  if (i < arguments.count && EndsWith(arguments.list[i - 1], ':')) ++i;  // read, not used
  if (i < arguments.count) return kBadArgument;
  uint32_t setA = 0;
  uint32_t setB = 0;
  // A lone number of 0 or less skips the range check and sends both sets empty. In a longer list a
  // 0 is refused like other numbers outside 1 to 64.
  if (count > 1 || numbers[0] > 0) {
    if (count > 64) return kBadArgument;
    for (int n = 0; n < count; ++n) {
      if (numbers[n] < 1 || numbers[n] > 64) return kBadArgument;
      if (numbers[n] <= 32) {
        // Numbers 1 to 32 become bits 0 to 31 of setA and 33 to 64 the same bits of setB, so 1 and
        // 33 give 1 in each. Repeated numbers merge into one bit.
        setA |= 1u << (numbers[n] - 1);
      } else {
        setB |= 1u << (numbers[n] - 33);
      }
    }
  }
  const int32_t modeNumber = DoubleToInt32(mode);
  if (modeNumber < 0 || modeNumber > 4) return kBadArgument;
  Request request(command);
  if (!request.Ok()) return kBadArgument;
  // The fields are packed without gaps: the mode at 12, a fixed 100.0 at 14 and the two sets at 22
  // and 26, ending at 30. This request goes to the driver without a servo-on check.
  request.BeginForTask(30, kGrmBytes);
  StoreField<int16_t>(request.Bytes(), 12, static_cast<int16_t>(modeNumber));
  StoreField<double>(request.Bytes(), 14, 100.0);
  StoreField<uint32_t>(request.Bytes(), 22, setA);
  StoreField<uint32_t>(request.Bytes(), 26, setB);
  return request.SendToDriver(MotionCode::Grm);
}

// ---- MMA ----

// The element a jog names: axis, pair and spindle names, then axis and pair numbers.
bool JogElementOf(const InstructionArgument& argument, const CommandRecord& command,
                  ElementName& out) {
  // The buffer must live as long as text, which may point into it. A name known both as a spindle
  // and as an axis is resolved as an axis.
  char buffer[16];
  const std::string_view text = NameText(argument, buffer);
  if (FindSpindleIndex(text) >= 0 && FindAxisName(text).kind == AxisNameKind::None) {
    return Fits(text, out);
  }
  return AxisNameOf(argument, command, out);
}

// Without a "m:" prefix the mode stays 0, so naming just an element stops it. Mode 1 starts a jog,
// and other modes do nothing, though the name must still resolve. A mode that cannot be evaluated,
// or a missing element, ends as done with no action.
int16_t Jog(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  double mode = 0.0;
  int i = 0;
  if (arguments.count > 0 && EndsWith(arguments.list[0], ':')) {
    if (ReadValue(arguments.list[0], command, mode) != ValueRead::Ok) return kDone;
    i = 1;
  }
  if (i >= arguments.count) return kDone;
  ElementName element;
  if (!JogElementOf(arguments.list[i], command, element)) return kBadArgument;
  if (mode == 1.0) {
    double velocity = 0.0;
    if (i + 1 >= arguments.count ||
        ReadValue(arguments.list[i + 1], command, velocity) != ValueRead::Ok) {
      return kBadArgument;
    }
    (void)JogAxis(element.View(), velocity);
    return kDone;
  }
  if (mode == 0.0) return StopAxisCommandMo(element.View(), &command);
  return kDone;
}

// ---- the table ----

using Handler = int16_t (*)(CommandRecord&);

struct Row {
  const char* letters;
  Handler handler;
};

// These wrappers give each code the plain signature the table needs. The 0 passed by the first
// five is never read, because only arcs use arcCode.
int16_t Mov(CommandRecord& c) { return Move(c, MoveKind::Mov, 0); }
int16_t Lin(CommandRecord& c) { return Move(c, MoveKind::Lin, 0); }
int16_t Ant(CommandRecord& c) { return Move(c, MoveKind::Ant, 0); }
int16_t Trq(CommandRecord& c) { return Move(c, MoveKind::Trq, 0); }
int16_t Mor(CommandRecord& c) { return Move(c, MoveKind::Mor, 0); }
int16_t Cir(CommandRecord& c) { return Move(c, MoveKind::Arc, 7); }
int16_t Cil(CommandRecord& c) { return Move(c, MoveKind::Arc, 8); }
int16_t Crr(CommandRecord& c) { return Move(c, MoveKind::Arc, 9); }
int16_t Crl(CommandRecord& c) { return Move(c, MoveKind::Arc, 10); }

const Row kRows[] = {
    {"MOV", Mov},
    {"LIN", Lin},
    {"ANT", Ant},
    {"TRQ", Trq},
    {"MOR", Mor},
    {"CIR", Cir},
    {"CIL", Cil},
    {"CRR", Crr},
    {"CRL", Crl},
    {"HOM", Home},
    {"OMO", Home},
    {"HLC", EndHandleMotion},
    {"ABC", AbortHandleMotion},
    {"STC", SetMotionParameters},
    {"SFP", SetFeedProfile},
    {"CFR", SetFeedPercentages},
    {"GRM", SetGroupMask},
    {"MMA", Jog},
    {"TCH", Touch},
    {"DCS", SearchWithSignal},
    {"DCT", SearchMove},
    {"TMS", MeasureOnSignal},
    {"TMT", MeasureOnAnalog},
    {"HMS", HomeSearch},
    {"CPL", Couple},
    {"RAV", ReadElementValues},
    {"PRD", ReadElementValues},
    {"TLE", ReadAxisValues},
    {"RSV", ReadSpindleValues},
    {"GAV", ReadSamples},
    {"GEI", ReadDriveItem},
    {"CAP", WriteElementValues},
    {"PIN", StartAxisSampling},
    {"INQ", StartAxisSampling},
    {"PAB", StopAxisSampling},
    {"ABQ", StopAxisSampling},
    {"SPD", RunSpindle},
    {"TMM", WaitTimed},
    {"SBO", SetDriverOutput},
    {"HEC", LoadTable},
    {"SZP", SetSetpoints},
    {"LZP", RefuseSetpointLoad},
    {"GMI", QueryTask},
    {"GPT", IgnorePoint},
};
// Stops the build when a row is added or lost without adjusting the count.
static_assert(std::size(kRows) == 44, "the family's 44 codes");

struct PackedRow {
  uint32_t code;
  Handler handler;
};

// Packs the letters once, on the first call, so that each dispatch compares integers instead of
// strings. Initialisation of a function-local static is thread-safe in C++.
const std::array<PackedRow, std::size(kRows)>& PackedRows() {
  static const std::array<PackedRow, std::size(kRows)> rows = [] {
    std::array<PackedRow, std::size(kRows)> out{};
    for (size_t i = 0; i < std::size(kRows); ++i) {
      out[i] = {PackInstructionCode(kRows[i].letters), kRows[i].handler};
    }
    return out;
  }();
  return rows;
}

}  // namespace

// A command without an instruction gets the same answer as a code outside the table. The scan
// takes the first match, so a second row with the same letters would never run.
int16_t ExecMotionInstruction(CommandRecord& command) {
  if (command.instruction == nullptr) return kUnknownCode;
  const uint32_t code = command.instruction->code;
  for (const PackedRow& row : PackedRows()) {
    if (row.code == code) return row.handler(command);
  }
  return kUnknownCode;
}

void ReportInstructionError(const CommandRecord& command, const GpInstruction* instruction,
                            MessageId message, int code) {
  if (AlarmLatched.load() != 0) return;  // the anomaly was reported where it arose
  std::string text = code == kOvertravelStatus ? MessageText(MessageId::AxisOvertravel)
                                               : MessageText(message) + std::to_string(code);
  // The passed instruction is only a fallback: the line at the task's program counter replaces it
  // when that line exists and has an instruction. With neither, the code label is logged with no
  // text after it.
  const GpInstruction* source = instruction;
  const ExecutionContext* context = command.programContext;
  if (context != nullptr && context->program != nullptr) {
    const CompiledProgram& program = *context->program;
    text += '\r';
    text += MessageText(MessageId::PartProgramLabel);
    text += win32::FieldText(program.displayName, sizeof program.displayName);
    const GpLineRecord* line = GpLinePool.GetLineAt(program.lineIndex, context->programCounter);
    if (line != nullptr) {
      text += '\r';
      text += MessageText(MessageId::LineLabel);
      text += std::to_string(line->sourceLine);
      if (line->instruction != nullptr) source = line->instruction;
    }
  }
  text += '\r';
  text += MessageText(MessageId::CodeLabel);
  if (source != nullptr) text += win32::FieldText(source->sourceText, sizeof source->sourceText);
  LogEvent(text, -2);
}
