/*
 * Checks the arguments of the messaging, telephone, X10 and sound instructions and hands the
 * command to the service that carries it out. ExecServiceInstruction reads the arguments once and
 * picks a handler by code; the handler puts them in fixed places, evaluates them and fills a
 * request record. Queue copies that record into the command's request argument and moves the
 * command from its owner list to the service's list, after which the service is signalled. Invalid
 * arguments are refused before anything is queued. When a communication service has no list, the
 * handler returns 0 and the command stays where it was.
 */
#include "server/language/service_instructions.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "platform/win32/clock.h"
#include "platform/win32/path_map.h"
#include "server/config/expression_evaluator.h"
#include "server/config/instruction_table.h"
#include "server/config/server_paths.h"
#include "server/executive/comm_services.h"
#include "server/executive/language_runtime.h"
#include "server/executive/transmit_threads.h"
#include "server/executive/worker_threads.h"
#include "server/language/communication_arguments.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/general_parameters.h"
#include "server/records/number_format.h"
#include "server/records/record_pools.h"

using communication::IsEmpty;
using communication::ReadRef;
using communication::VariableRef;

namespace {

constexpr int16_t kBad = ResultCode(InstructionResult::BadArgument);
// Must stay above 8, the highest place a handler asks for (the last variable of WEM).
constexpr int kPlaces = 10;
constexpr double kSettingsDefault = -2.0;  // width or decimals from the system settings
// Given as the decimals, it makes FormatValue write the value in hexadecimal.
constexpr double kHexDecimals = -1.0;
// 2^31 - 1, so a window's end lies less than half a turn of the 32-bit tick counter from its
// start.
constexpr double kLongestTimeOutMs = 2147483647.0;

// Placed keeps pointers into this array, so it must outlive any Placed made from it.
struct Arguments {
  InstructionArgument at[kMostArguments];
  int count = 0;
};

// The arguments in their places; a ':' ending the argument in place `from` sends the next
// one to `to` (the argument itself dropped unless keep).
struct Skip {
  int from;
  int to;
  bool keep;
};
// A null place stands for an argument left out, empty, jumped over or dropped; the handler decides
// whether that means a default or a refusal.
struct Placed {
  InstructionArgument* at[kPlaces] = {};
  int count = 0;  // every argument read
};

// With the skips of SMS, "7:3.5" puts 7 in place 0 and 3.5 in place 2: place 1, the result, stays
// null and count is 2. Arguments beyond the last place are not stored but still show in count,
// which the handlers check against their limits.
Placed Place(Arguments& args, std::initializer_list<Skip> skips) {
  Placed p;
  p.count = args.count;
  int place = 0;
  for (int i = 0; i < args.count && place < kPlaces; ++i) {
    InstructionArgument& a = args.at[i];
    const Skip* skip = nullptr;
    for (const Skip& s : skips) {
      if (s.from == place && a.separator == ':') skip = &s;
    }
    // An empty argument still uses up its place, so the ones after it do not shift.
    if ((skip == nullptr || skip->keep) && !IsEmpty(&a)) p.at[place] = &a;
    place = skip != nullptr ? skip->to : place + 1;
  }
  return p;
}

// A number: fallback when not given; false when it does not evaluate.
bool Number(InstructionArgument* a, const CommandRecord& command, double fallback, double* out) {
  if (a == nullptr) {
    *out = fallback;
    return true;
  }
  // Infinity and NaN are refused here, so callers can range-check and cast the result.
  return ArgumentValue(*a, &command, *out) && std::isfinite(*out);
}

// The handlers call this before casting to an integer: the bounds keep the cast defined, and a NaN
// fails the comparisons.
bool WholeIn(double v, double low, double high) {
  return v >= low && v <= high && std::trunc(v) == v;
}

bool Ref(InstructionArgument* a, const CommandRecord& command, VariableRef* ref) {
  return ReadRef(a, command, ref);
}

ServiceVariable16 Narrow(const VariableRef& ref) {
  return {ref.letter, static_cast<int16_t>(ref.index)};
}
ServiceVariable32 Wide(const VariableRef& ref) { return {ref.letter, ref.index}; }

// Copies exactly four characters and no terminator, so text needs at least four; three-letter
// codes are passed with a trailing space.
void SetCode(char (&code)[4], const char* text) { std::memcpy(code, text, 4); }

// Text into a fixed field with its end: false when it does not fit.
template <size_t N>
bool CopyText(char (&field)[N], const std::string& text) {
  // The terminator needs a byte too: a field of N bytes takes at most N - 1 characters, and a
  // longer text leaves it untouched.
  if (text.size() >= N) return false;
  std::memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

// The width is settled first because the hexadecimal form needs it as well; there the value is
// converted to a 32-bit integer.
std::string FormatValue(double value, double width, double decimals) {
  const int w = width == kSettingsDefault ? Settings().NumeriCifre : static_cast<int>(width);
  if (decimals == kHexDecimals) return FormatHexPadded(w, DoubleToInt32(value));
  const int d =
      decimals == kSettingsDefault ? Settings().NumeriDecimali : static_cast<int>(decimals);
  return FormatNumberField(w, d, value);
}

// Width and decimals of a formatted value: whole numbers within the formatter's reach.
bool FormatArgumentsValid(double width, double decimals) {
  // The lower bound is -2 so that the two special values, settings default and hexadecimal, pass
  // the check.
  return WholeIn(width, kSettingsDefault, kMaxNumberFieldWidth) &&
         WholeIn(decimals, kSettingsDefault, kMaxNumberFieldWidth);
}

// A time-out window in ms: start now, or both 0 without one. Request is one of the records
// with startTick and endTick (packed: written by value).
template <class Request>
bool Window(InstructionArgument* a, const CommandRecord& command, Request* request) {
  // Zero is the fallback, so a time-out left out and one given as 0 both mean no window.
  double ms = 0.0;
  if (!Number(a, command, 0.0, &ms) || std::fabs(ms) > kLongestTimeOutMs) return false;
  request->startTick = 0;
  request->endTick = 0;
  if (ms != 0.0) {
    const uint32_t now = win32::CurrentClock().TickCount();
    request->startTick = now;
    // The cast goes through int64_t because converting a negative double straight to unsigned is
    // undefined. The sum wraps with the tick counter: from tick 4294967000, 500 ms ends at tick
    // 204. A negative time gives an end before the start.
    request->endTick = now + static_cast<uint32_t>(static_cast<int64_t>(ms));
  }
  return true;
}

// Hands the command to the service with its request record.
int16_t Queue(CommandRecord& command, CommandList* list, int32_t serviceCode, const void* record,
              size_t size) {
  // A request argument the command already holds is reused; a new one comes from the pool, and an
  // empty pool refuses the instruction with the command still in its list.
  if (command.requestArgument == nullptr) {
    command.requestArgument = ArgumentPool.NewArgument(ArgumentList);
    if (command.requestArgument == nullptr) return kBad;
  }
  ArgumentRecord& request = *command.requestArgument;
  request.startTick = request.endTick = 0;
  // Clearing the whole buffer keeps bytes of an earlier, longer request from staying behind the
  // new record. The record's size must fit data.
  std::memset(request.data, 0, sizeof request.data);
  std::memcpy(request.data, record, size);
  request.length = static_cast<int32_t>(size);
  command.commandCode = serviceCode;
  // Recorded before the move, while owner is still the list the command is leaving, so that it can
  // be returned there.
  command.returnList = command.owner;
  (void)CommandPool.MoveCommand(command.owner, list, &command);
  return 0;
}

int16_t QueueTo(CommandRecord& command, CommService service, int32_t serviceCode,
                const void* record, size_t size) {
  const int16_t queued = Queue(command, CommServiceList(service), serviceCode, record, size);
  // Signalled after the move, so the service is not woken before the command is in its list.
  if (queued == 0) SignalCommService(service);
  return queued;
}

// Two variables of one range: both given with one letter and the first not past the last,
// or neither given.
bool Range(InstructionArgument* first, InstructionArgument* last, const CommandRecord& command,
           VariableRef* a, VariableRef* b) {
  // Both ends are read before they are compared; one end without the other is refused.
  if (!Ref(first, command, a) || !Ref(last, command, b) || a->given != b->given) return false;
  return !a->given || (a->letter == b->letter && a->index <= b->index);
}

// A number that, given as a variable, also names R1.
void NumberVariable(InstructionArgument* a, const CommandRecord& command, VariableRef* r1) {
  if (a != nullptr && IsVariable(*a)) {
    (void)Ref(a, command, r1);
  }
}

// ---- GSM and e-mail ----

int16_t Sms(CommandRecord& command, Arguments& args) {
  // A ':' after the number skips the result, and one after the value skips width and decimals, so
  // "7:3.5:12" is number 7, value 3.5 and phone 12.
  Placed p = Place(args, {{0, 2, true}, {2, 5, true}});
  double number = 0.0;
  double value = 0.0;
  double width = 0.0;
  double decimals = 0.0;
  double phone = 0.0;
  VariableRef result;
  if (p.count < 1 || p.count > 6 || p.at[0] == nullptr || !Number(p.at[0], command, 0, &number) ||
      !WholeIn(number, 1, 999) || !Ref(p.at[1], command, &result) ||
      !Number(p.at[2], command, 0.0, &value) ||
      !Number(p.at[3], command, kSettingsDefault, &width) ||
      !Number(p.at[4], command, kSettingsDefault, &decimals) ||
      !FormatArgumentsValid(width, decimals) || !Number(p.at[5], command, 0.0, &phone)) {
    return kBad;
  }
  GsmRequest r{};
  SetCode(r.code, "SMS ");
  r.number = static_cast<int32_t>(number);
  r.r2 = Wide(result);
  r.value = phone;
  // Without a value the text stays empty from the zeroed record; a formatted value too long for
  // the field refuses the instruction.
  if (p.at[2] != nullptr && !CopyText(r.text, FormatValue(value, width, decimals))) return kBad;
  // Tested after the arguments, so a wrong instruction is refused even where the service has no
  // list.
  if (CommServiceList(CommService::Gsm) == nullptr) return 0;
  return QueueTo(command, CommService::Gsm, kGsmServiceCode, &r, sizeof r);
}

// WMS (first 0) and WEM (first 1: a first number before the rest).
int16_t ReadMessages(CommandRecord& command, Arguments& args, bool mail) {
  // WEM has one number ahead of the WMS arguments, so o moves the later places up by one: the skip
  // from 3 to 5 becomes 4 to 6.
  const int o = mail ? 1 : 0;
  // The argument ended by ':' is dropped, which leaves the r3 to r4 range empty and takes the next
  // argument as r5. The dropped one still counts towards the limit.
  Placed p = Place(args, {{3 + o, 5 + o, false}});
  double first = 0.0;
  double number = 0.0;
  VariableRef r1;
  VariableRef result;
  VariableRef variable;
  VariableRef r3, r4, r5, r6, r7;
  if (p.count < 1 || p.count > 8 + o || (mail && !Number(p.at[0], command, 0.0, &first)) ||
      (mail && !WholeIn(first, INT16_MIN, INT16_MAX)) || p.at[o] == nullptr ||
      !Number(p.at[o], command, 0.0, &number) || !WholeIn(number, -999, 99) ||
      !Ref(p.at[1 + o], command, &result) || !Ref(p.at[2 + o], command, &variable) ||
      !Range(p.at[3 + o], p.at[4 + o], command, &r3, &r4) || !Ref(p.at[5 + o], command, &r5) ||
      !Range(p.at[6 + o], p.at[7 + o], command, &r6, &r7)) {
    return kBad;
  }
  NumberVariable(p.at[o], command, &r1);
  // A variable given in its own place wins over the one that supplied the number.
  if (variable.given) r1 = variable;
  if (CommServiceList(CommService::Gsm) == nullptr) return 0;
  GsmRequest r{};
  SetCode(r.code, mail ? "WEM " : "WMS ");
  r.second = static_cast<int16_t>(first);
  r.number = static_cast<int32_t>(number);
  r.r1 = Narrow(r1);
  r.r2 = Wide(result);
  r.r3 = Wide(r3);
  r.r4 = Wide(r4);
  r.r5 = Wide(r5);
  r.r6 = Wide(r6);
  r.r7 = Wide(r7);
  // Mail goes to the same list as the GSM requests and is told apart by its service code.
  return QueueTo(command, CommService::Gsm, mail ? kMailOrTelephoneServiceCode : kGsmServiceCode,
                 &r, sizeof r);
}

// CGS number, result / WRG number, result, variable / RWS.
int16_t GsmSimple(CommandRecord& command, Arguments& args, const char* code) {
  GsmRequest r{};
  SetCode(r.code, code);
  const bool registers = std::strcmp(code, "WRG ") == 0;
  // RWS takes no arguments: any that are given are ignored and the rest of the record stays zero.
  if (std::strcmp(code, "RWS ") != 0) {
    Placed p = Place(args, {});
    double number = 0.0;
    VariableRef result;
    VariableRef r1;
    // WRG accepts -1 as its number and a third argument; CGS starts at 1 and takes two.
    if (p.count < 1 || p.count > (registers ? 3 : 2) || p.at[0] == nullptr ||
        !Number(p.at[0], command, 0.0, &number) || !WholeIn(number, registers ? -1 : 1, 999) ||
        !Ref(p.at[1], command, &result) || (registers && !Ref(p.at[2], command, &r1))) {
      return kBad;
    }
    // The number's own variable is used when no separate one was given, the same precedence as in
    // ReadMessages.
    if (registers && !r1.given) NumberVariable(p.at[0], command, &r1);
    r.number = static_cast<int32_t>(number);
    r.r1 = Narrow(r1);
    r.r2 = Wide(result);
  }
  if (CommServiceList(CommService::Gsm) == nullptr) return 0;
  return QueueTo(command, CommService::Gsm, kGsmServiceCode, &r, sizeof r);
}

// Strips spaces at both ends but no other white space; a text of nothing but spaces becomes empty.
std::string Trimmed(const char* raw) {
  std::string text(raw);
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// EML entry (':' skips to the text), result, text, value, width, decimals.
int16_t Mail(CommandRecord& command, Arguments& args) {
  // Place cannot be used here because the text may be left out without a separator, so the kind of
  // the argument decides. In "3:7.5" the ':' leads to place 2, but 7.5 is no text and moves on to
  // place 3, the value.
  InstructionArgument* at[6] = {};
  int place = 0;
  int counted = args.count;  // the message text does not count
  for (int i = 0; i < args.count && place < 6; ++i) {
    InstructionArgument& a = args.at[i];
    const bool isText = a.kind == static_cast<int16_t>(ArgumentKind::Other);
    if (place == 2 && !isText) place = 3;  // a number in the text's place is the value
    if (place == 2) --counted;
    if (!IsEmpty(&a)) at[place] = &a;
    place = place == 0 && a.separator == ':' ? 2 : place + 1;
  }
  double entry = 0.0;
  double value = 0.0;
  double width = 0.0;
  double decimals = 0.0;
  VariableRef result;
  // The limit of 5 covers entry, result, value, width and decimals; with a text, six arguments are
  // accepted.
  if (args.count < 1 || counted > 5 || at[0] == nullptr || !Number(at[0], command, 0.0, &entry) ||
      !WholeIn(entry, 1, INT32_MAX) || !Ref(at[1], command, &result) ||
      !Number(at[3], command, 0.0, &value) || !Number(at[4], command, kSettingsDefault, &width) ||
      !Number(at[5], command, kSettingsDefault, &decimals) ||
      !FormatArgumentsValid(width, decimals)) {
    return kBad;
  }
  GsmRequest r{};
  SetCode(r.code, "EML ");
  r.number = static_cast<int32_t>(entry);
  r.r2 = Wide(result);
  // The text loses its outer spaces, so nothing but the number's own padding separates it from the
  // value.
  const std::string text = (at[2] != nullptr ? Trimmed(at[2]->rawText) : std::string()) +
                           FormatValue(value, width, decimals);
  if (!CopyText(r.text, text)) return kBad;
  if (CommServiceList(CommService::Gsm) == nullptr) return 0;
  return QueueTo(command, CommService::Gsm, kMailOrTelephoneServiceCode, &r, sizeof r);
}

// ---- telephone ----

// A file name that opens: as given, else in the system folder; a name before ':' joins the
// text after it. *next is the first argument after the name. false when it is no text, does
// not open, or its path does not fit.
bool FileName(Arguments& args, int* next, char (&path)[kServicePathBytes]) {
  // A drive letter reaches this loop as an argument of its own, because ':' is a separator: "C"
  // and "\a.wav" are joined again as "C:\a.wav". A name that ends in ':' with nothing after it is
  // refused.
  std::string name;
  int i = 0;
  for (; i < args.count; ++i) {
    const InstructionArgument& a = args.at[i];
    if (a.kind != static_cast<int16_t>(ArgumentKind::Other) || IsEmpty(&a)) return false;
    name += Trimmed(a.rawText);
    if (a.separator != ':') break;
    name += ':';
  }
  if (i >= args.count) return false;
  *next = i + 1;
  // The open is a test for reading. The first candidate that opens decides, and it is the Windows
  // path, not the mapped host path, that goes into the request.
  for (const std::string& candidate : {name, Paths().PathSistema + name}) {
    const win32::MappedPath mapped = win32::MapWindowsPath(candidate);
    if (!mapped.ok) continue;
    if (FILE* f = std::fopen(mapped.hostPath.c_str(), "rb")) {
      std::fclose(f);
      return CopyText(path, candidate);
    }
  }
  return false;
}

int16_t Telephone(CommandRecord& command, Arguments& args, uint32_t code) {
  TelephoneRequest r{};
  char text[5] = {};
  // Relies on the packed code holding its three letters in its first three bytes in memory; the
  // space makes up the fourth character.
  std::memcpy(text, &code, 3);
  text[3] = ' ';
  SetCode(r.code, text);
  VariableRef result;
  VariableRef r1;
  double number = 0.0;
  double mode = 0.0;
  bool ok = true;
  if (code == PackInstructionCode("CTL")) {
    Placed p = Place(args, {});
    ok = p.count >= 1 && p.count <= 3 && p.at[0] != nullptr &&
         Number(p.at[0], command, 0.0, &number) && number >= 1.0 &&
         Ref(p.at[1], command, &result) && Window(p.at[2], command, &r);
    // Kept as a double, since a telephone number can be larger than a 32-bit integer.
    r.phoneNumber = number;
  } else if (code == PackInstructionCode("GTL")) {
    Placed p = Place(args, {});
    ok = p.count >= 1 && p.count <= 4 && Ref(p.at[0], command, &result) &&
         Number(p.at[1], command, 0.0, &mode) && WholeIn(mode, 0, 3) &&
         Ref(p.at[2], command, &r1) && Window(p.at[3], command, &r);
    r.mode = static_cast<int32_t>(mode);
  } else if (code == PackInstructionCode("PTL")) {
    int next = 0;
    ok = FileName(args, &next, r.path) &&
         Ref(next < args.count ? &args.at[next] : nullptr, command, &result);
  } else if (code == PackInstructionCode("STL")) {
    // The result variable is required here, while the other telephone instructions may leave it
    // out.
    ok = args.count >= 1 && !IsEmpty(&args.at[0]) && Ref(&args.at[0], command, &result);
  } else {  // WTL
    // Any code without a branch above lands here. All three arguments are optional, and a ':'
    // after the result makes the next one the time-out.
    Placed p = Place(args, {{0, 2, true}});
    ok = p.count <= 3 && Ref(p.at[0], command, &result) && Ref(p.at[1], command, &r1) &&
         Window(p.at[2], command, &r);
  }
  if (!ok) return kBad;
  r.r1 = Narrow(r1);
  r.r2 = Wide(result);
  if (CommServiceList(CommService::Telephony) == nullptr) return 0;
  return QueueTo(command, CommService::Telephony, kMailOrTelephoneServiceCode, &r, sizeof r);
}

// ---- X10 ----

bool Device(InstructionArgument* a, const CommandRecord& command, double fallback, double* out) {
  // A fallback of 0 lies outside 1 to 16, so passing it makes the argument compulsory.
  return Number(a, command, fallback, out) && WholeIn(*out, 1, 16);
}

// TX1 first, second, value, [result]
int16_t SwitchX10(CommandRecord& command, Arguments& args) {
  Placed p = Place(args, {});
  double first = 0.0;
  double second = 0.0;
  double value = 0.0;
  VariableRef result;
  // With both devices left out, 1 and 1 are used. With just the second given, the first falls back
  // to 0 and is refused; with just the first given, the second is 1.
  const bool neither = p.at[0] == nullptr && p.at[1] == nullptr;
  if (p.count < 1 || p.count > 4 || !Device(p.at[0], command, neither ? 1.0 : 0.0, &first) ||
      !Device(p.at[1], command, 1.0, &second) || !Number(p.at[2], command, 0.0, &value) ||
      !Ref(p.at[3], command, &result)) {
    return kBad;
  }
  if (CommServiceList(CommService::X10) == nullptr) return 0;
  X10Request r{};
  SetCode(r.code, "TX1 ");
  r.firstDevice = static_cast<int32_t>(first);
  r.secondDevice = static_cast<int32_t>(second);
  r.value = value;
  r.result = Wide(result);
  return QueueTo(command, CommService::X10, kX10ServiceCode, &r, sizeof r);
}

// RX1 first (':' skips the second), second, v1, v2, v3, result, time-out
int16_t ReadX10(CommandRecord& command, Arguments& args) {
  Placed p = Place(args, {{0, 2, true}});
  double first = 0.0;
  double second = 0.0;
  VariableRef v1, v2, v3, result;
  // Declared ahead of the checks because Window writes the ticks into it while the arguments are
  // read.
  X10Request r{};
  if (p.count < 1 || p.count > 6 || !Device(p.at[0], command, 0.0, &first) ||
      !Device(p.at[1], command, 1.0, &second) || !Ref(p.at[2], command, &v1) ||
      !Ref(p.at[3], command, &v2) || !Ref(p.at[4], command, &v3) ||
      !Ref(p.at[5], command, &result) || !Window(p.at[6], command, &r)) {
    return kBad;
  }
  if (CommServiceList(CommService::X10) == nullptr) return 0;
  SetCode(r.code, "RX1 ");
  r.firstDevice = static_cast<int32_t>(first);
  r.secondDevice = static_cast<int32_t>(second);
  r.v1 = Narrow(v1);
  r.v2 = Narrow(v2);
  r.v3 = Narrow(v3);
  r.result = Wide(result);
  return QueueTo(command, CommService::X10, kX10ServiceCode, &r, sizeof r);
}

// ---- sound ----

int16_t Sound(CommandRecord& command, Arguments& args) {
  char path[kServicePathBytes] = {};
  int next = 0;
  VariableRef result;
  if (!FileName(args, &next, path) ||
      !Ref(next < args.count ? &args.at[next] : nullptr, command, &result)) {
    return kBad;
  }
  SoundRequest r{};
  r.resultKind = result.letter;
  r.resultVariable = result.index;
  // Copies sizeof r.path bytes, so the local buffer must be no shorter than that field.
  std::memcpy(r.path, path, sizeof r.path);
  // Sounds have a list and a worker of their own, so this calls Queue directly and sets the
  // worker's event itself, again after the move.
  const int16_t queued = Queue(command, SoundList, kPlaySoundCode, &r, sizeof r);
  if (queued == 0) WorkerEvent(WorkerId::Sound).Set();
  return queued;
}

// Must match the branches of ExecServiceInstruction: a code added here without its own branch
// would be run by Telephone as WTL.
const char* const kCodes[] = {"SMS", "WMS", "CGS", "RWS", "WRG", "EML", "WEM", "CTL",
                              "GTL", "PTL", "STL", "WTL", "TX1", "RX1", "SND"};

}  // namespace

bool IsServiceInstruction(uint32_t code) {
  for (const char* c : kCodes) {
    if (PackInstructionCode(c) == code) return true;
  }
  return false;
}

int16_t ExecServiceInstruction(CommandRecord& command) {
  const uint32_t code = command.instruction->code;
  Arguments args;
  args.count = ReadArguments(command, args.at, kMostArguments, true);
  // One empty argument without a separator means that none was written; setting the count to 0
  // lets the handlers' minimum checks work.
  if (args.count == 1 && IsEmpty(&args.at[0]) && args.at[0].separator == 0) args.count = 0;
  if (code == PackInstructionCode("SMS")) return Sms(command, args);
  if (code == PackInstructionCode("WMS")) return ReadMessages(command, args, false);
  if (code == PackInstructionCode("WEM")) return ReadMessages(command, args, true);
  if (code == PackInstructionCode("CGS")) return GsmSimple(command, args, "CGS ");
  if (code == PackInstructionCode("RWS")) return GsmSimple(command, args, "RWS ");
  if (code == PackInstructionCode("WRG")) return GsmSimple(command, args, "WRG ");
  if (code == PackInstructionCode("EML")) return Mail(command, args);
  if (code == PackInstructionCode("TX1")) return SwitchX10(command, args);
  if (code == PackInstructionCode("RX1")) return ReadX10(command, args);
  if (code == PackInstructionCode("SND")) return Sound(command, args);
  // Comes after the other branches, so what is left of the known codes is the telephone group.
  if (IsServiceInstruction(code)) return Telephone(command, args, code);
  return ResultCode(InstructionResult::UnknownCode);
}
