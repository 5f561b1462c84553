/*
 * Runs a task's variable, event-signal, client-event and array-request instructions.
 * ExecVariableInstruction picks a handler by packed code; the handler reads the command's
 * arguments, checks them, and then stores into a global or local, changes the shared signal words,
 * or parks the command on a wait list. A kDone result therefore means either finished or parked,
 * and the wait list then decides when the task goes on. Signals, globals and wait lists are shared
 * by the tasks, so the whole path relies on the caller's ExecutiveLock.
 */
#include "server/language/variable_instructions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/win32/clock.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/instruction_table.h"
#include "server/executive/event_signals.h"
#include "server/executive/io_wait_threads.h"
#include "server/executive/language_runtime.h"
#include "server/executive/service_requests.h"
#include "server/executive/worker_threads.h"
#include "server/language/instruction_arguments.h"
#include "server/language/labels.h"
#include "server/language/motion_request.h"
#include "server/language/program_store.h"
#include "server/language/task_group_instructions.h"
#include "server/language/timer_instructions.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_message.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"
#include "server/records/number_format.h"
#include "server/records/record_pools.h"
#include "server/records/variant.h"

namespace {

constexpr int16_t kNamedEventKind = 1;
constexpr int16_t kCameraEventKind = 3;

const uint32_t kLet = PackInstructionCode("LET");
const uint32_t kSet = PackInstructionCode("SET");
const uint32_t kAdd = PackInstructionCode("ADD");
const uint32_t kSub = PackInstructionCode("SUB");
const uint32_t kMul = PackInstructionCode("MUL");
const uint32_t kDiv = PackInstructionCode("DIV");
const uint32_t kNeg = PackInstructionCode("NEG");
const uint32_t kFill = PackInstructionCode("LBF");
const uint32_t kDim = PackInstructionCode("DIM");
const uint32_t kEventSet = PackInstructionCode("EVS");
const uint32_t kEventClear = PackInstructionCode("EVC");
const uint32_t kEventGet = PackInstructionCode("EVG");
const uint32_t kEventWait = PackInstructionCode("EVW");
const uint32_t kSendEvent = PackInstructionCode("SEC");
const uint32_t kAskArray = PackInstructionCode("ARI");

// The family results as the motion family names them.
using motion_family::kBadArgument;
using motion_family::kDone;
using motion_family::kExpressionError;
using motion_family::kNoContext;
using motion_family::kNotAVariable;
using motion_family::kUnknownCode;
using motion_family::ParkWithRecord;

// Accepts a local even when the command has no context, so that this case passes the target check
// and is reported later as kNoContext instead of kNotAVariable.
bool IsTarget(const InstructionArgument& a, const CommandRecord& command) {
  return IsVariable(a) || IsLocalWithoutContext(a, command);
}

// Gives a pointer into the live storage, or null when there is no such variable. Locals count from
// 1 but are stored from 0, so L1 is locals[0], and L5 with a localCount of 4 gives null. Globals
// are indexed by their own number, so G7 is GlobalVariables[7] and element 0 cannot be reached
// here. Look the pointer up for each store: DIM may replace the locals' array.
double* VariableOf(const InstructionArgument& a, CommandRecord& command) {
  if (!IsVariable(a)) return nullptr;
  if (a.variableLetter == 'L') {
    ExecutionContext* context = command.programContext;
    if (context == nullptr || context->locals == nullptr || a.index < 1 ||
        a.index > context->localCount) {
      return nullptr;
    }
    return &context->locals[a.index - 1];
  }
  return a.index >= 1 && a.index <= kHighestGlobalVariable ? &GlobalVariables[a.index] : nullptr;
}

// Reads the command's arguments one at a time, anew, so that each sees the stores before it.
class ArgumentWalk {
 public:
  // The walk keeps a reference to the command and a pointer into its instruction's text, so it
  // must not outlive either.
  explicit ArgumentWalk(const CommandRecord& command)
      : command_(command),
        text_(command.instruction != nullptr ? command.instruction->argumentText : "") {}
  // The next non-empty argument; false when the text is used up.
  bool Next(InstructionArgument& a) {
    while (more_) {
      int16_t stop = 0;
      // stop tells how far this argument reached. When it is 0 the walk could not advance, so
      // more_ falls and the loop cannot spin on one spot; the argument just read is still looked
      // at below, which is how the last one gets delivered.
      more_ = GetNextArgument(text_, &stop, &a, &command_) > 0 && stop > 0;
      text_ += stop;
      if (a.compactText[0] != '\0') return true;
    }
    return false;
  }

 private:
  const CommandRecord& command_;
  const char* text_;
  bool more_ = true;
};

// LET/SET, ADD, SUB, MUL, DIV: pairs of target and value.
int16_t ApplyPairs(CommandRecord& command, uint32_t code) {
  const bool assign = code == kLet || code == kSet;
  InstructionArgument arguments[kMostArguments];
  const int count = ReadArguments(command, arguments, kMostArguments);
  // An odd argument at the end has no partner and is ignored: five arguments make two pairs.
  const int pairs = count / 2;
  // All targets are checked before the first store, so a bad target in the third pair leaves the
  // first two variables untouched.
  for (int p = 0; p < pairs; ++p) {
    if (!IsTarget(arguments[2 * p], command)) return kNotAVariable;
  }
  // A trial evaluation whose values are thrown away: an expression that already fails here ends
  // the instruction before any variable changes. LET and SET go without it because a later value
  // may depend on an earlier store.
  if (!assign) {
    for (int p = 0; p < pairs; ++p) {
      double value = 0.0;
      if (!ArgumentValue(arguments[2 * p + 1], &command, value)) return kExpressionError;
    }
  }
  ArgumentWalk walk(command);
  int16_t result = kDone;
  InstructionArgument target;
  InstructionArgument source;
  // Target and source are read again for each pair. With the LET pairs (G1, 5) and (G2, G1), the
  // second source is evaluated after G1 was stored, so G2 becomes 5.
  for (int p = 0; p < pairs && walk.Next(target) && walk.Next(source); ++p) {
    double value = 0.0;
    if (!ArgumentValue(source, &command, value)) {
      // LET stops here and keeps the pairs already stored; arithmetic notes the error and goes on
      // with the next pair. When several pairs fail, the result is that of the last failure.
      if (assign) return kExpressionError;
      result = kExpressionError;
      continue;
    }
    double* variable = VariableOf(target, command);
    if (variable == nullptr) {
      result = kNoContext;
      continue;
    }
    if (assign) {
      *variable = value;
    } else if (code == kAdd) {
      *variable += value;
    } else if (code == kSub) {
      *variable -= value;
    } else if (code == kMul) {
      *variable *= value;
    } else if (value == 0.0) {
      // The target keeps its old value and the remaining pairs are still worked through.
      result = kDivisionByZero;
    } else {
      *variable /= value;
    }
  }
  return result;
}

// Flips the sign of each named variable, after checking that all of them are targets. A variable
// named twice is flipped twice and so ends as it began.
int16_t Negate(CommandRecord& command) {
  InstructionArgument arguments[kMostArguments];
  const int count = ReadArguments(command, arguments, kMostArguments);
  for (int i = 0; i < count; ++i) {
    if (!IsTarget(arguments[i], command)) return kNotAVariable;
  }
  int16_t result = kDone;
  for (int i = 0; i < count; ++i) {
    double* variable = VariableOf(arguments[i], command);
    if (variable == nullptr) {
      result = kNoContext;
    } else {
      *variable = -*variable;
    }
  }
  return result;
}

// LBF first, last, value: a range of one letter takes the value; anything else does nothing.
int16_t FillRange(CommandRecord& command) {
  InstructionArgument arguments[4];
  // Room for four although three are needed, so that a surplus argument shows in the count and the
  // instruction does nothing.
  if (ReadArguments(command, arguments, 4) != 3) return kDone;
  const InstructionArgument& first = arguments[0];
  const InstructionArgument& last = arguments[1];
  if (!IsTarget(first, command) || !IsTarget(last, command)) return kNotAVariable;
  double value = 0.0;
  // Evaluated once, before the fill, so a value that itself reads a variable of the range is the
  // same for every element.
  if (!ArgumentValue(arguments[2], &command, value)) return kExpressionError;
  // What passed IsTarget without being a variable is a local of a command that has no context.
  if (!IsVariable(first) || !IsVariable(last)) return kNoContext;
  if (first.variableLetter != last.variableLetter || first.index > last.index) return kDone;
  double* from = VariableOf(first, command);
  double* to = VariableOf(last, command);
  // With both ends valid, the same letter and first not above last, everything between them lies
  // in one array. The end of std::fill is exclusive, hence to + 1: G3 to G6 writes four variables.
  if (from == nullptr || to == nullptr) return kNoContext;
  std::fill(from, to + 1, value);
  return kDone;
}

// DIM n: the locals become n, the first ones kept, the new ones zero.
int16_t Dimension(CommandRecord& command) {
  InstructionArgument arguments[2];
  double n = 0.0;
  // The range test is written as a negated "inside", so NaN fails it too; 2.5 fails the trunc
  // test. Only a whole number from 1 to 32767 gets through, which is what makes the cast to
  // int16_t below exact.
  if (ReadArguments(command, arguments, 2) != 1 || !ArgumentValue(arguments[0], &command, n) ||
      !(n >= 1.0 && n <= kMostLocals) || n != std::trunc(n)) {
    return kBadArgument;
  }
  ExecutionContext* context = command.programContext;
  if (context == nullptr) return kNoContext;
  const auto count = static_cast<int16_t>(n);
  if (count > context->localCount) {
    GrowLocals(context, count);
  } else if (count < context->localCount) {
    // The arrays keep their size; what lies past the new count is never read again, and a
    // later growth copies only the count.
    context->localCount = count;
  }
  return kDone;
}

// An event number 1-128 as its bit in *word, *bit; false out of range.
bool EventBit(double n, int& word, uint32_t& bit) {
  if (!(n > 0.0 && n <= kEventSignalCount)) return false;
  // Fractions are cut off after subtracting 1: 2.7 gives index 1, which is event 2, and 0.5 gives
  // index 0, which is event 1. Event 33 has index 32, so it is bit 0 of word 1; event 128 is bit
  // 31 of word 3.
  const int index = std::clamp(DoubleToInt32(std::trunc(n - 1.0)), 0, kEventSignalCount - 1);
  word = index / 32;
  bit = 1u << (index % 32);
  return true;
}

// Events named by arguments[0..count) into words; 0 or its error.
int16_t ReadEvents(InstructionArgument* arguments, int count, const CommandRecord& command,
                   EventSignalWords& words) {
  // The words start empty and collect bits by OR, so naming an event twice is harmless. After an
  // error they may hold part of the list, and the callers return without using them.
  words = {};
  for (int i = 0; i < count; ++i) {
    double n = 0.0;
    if (!ArgumentValue(arguments[i], &command, n)) return kExpressionError;
    int word = 0;
    uint32_t bit = 0;
    if (!EventBit(n, word, bit)) return kBadArgument;
    words[static_cast<size_t>(word)] |= bit;
  }
  return kDone;
}

int16_t SetOrClearEvents(CommandRecord& command, bool set) {
  InstructionArgument arguments[kMostArguments];
  const int count = ReadArguments(command, arguments, kMostArguments);
  // EVC without arguments is a case of its own, handled by SetEventSignalsForStop. EVS without
  // arguments goes on below with an empty mask, which changes no signal.
  if (!set && count == 0) {
    SetEventSignalsForStop();
    return kDone;
  }
  EventSignalWords named{};
  if (const int16_t error = ReadEvents(arguments, count, command, named)) return error;
  EventSignalWords& signals = EventSignals();
  for (size_t w = 0; w < kEventSignalWords; ++w) {
    // Events 1 and 3 make the mask 5: setting them on 2 gives 7, clearing them from 7 leaves 2.
    signals[w] = set ? signals[w] | named[w] : signals[w] & ~named[w];
  }
  // Waiters are woken after all the words are updated, so they find the complete set. Clearing can
  // satisfy no wait and wakes nobody.
  if (set) WakeEventWaiters();
  return kDone;
}

// EVG target, n, ...: each target 1 while its event is set, else 0; nothing consumed.
int16_t GetEvents(CommandRecord& command) {
  InstructionArgument arguments[kMostArguments];
  const int count = ReadArguments(command, arguments, kMostArguments);
  const int pairs = count / 2;
  // States are collected first and stored in a second pass. A wrong event number in a later pair
  // therefore leaves every target unchanged, and an event number that reads an earlier target sees
  // its old value.
  double states[kMostArguments / 2];
  for (int p = 0; p < pairs; ++p) {
    if (!IsTarget(arguments[2 * p], command)) return kNotAVariable;
    double n = 0.0;
    if (!ArgumentValue(arguments[2 * p + 1], &command, n)) return kExpressionError;
    int word = 0;
    uint32_t bit = 0;
    if (!EventBit(n, word, bit)) return kBadArgument;
    states[p] = (EventSignals()[static_cast<size_t>(word)] & bit) != 0 ? 1.0 : 0.0;
  }
  int16_t result = kDone;
  for (int p = 0; p < pairs; ++p) {
    double* variable = VariableOf(arguments[2 * p], command);
    if (variable == nullptr) {
      result = kNoContext;
    } else {
      *variable = states[p];
    }
  }
  return result;
}

// EVW n, ... [: time-out, label].
int16_t WaitForEvents(CommandRecord& command) {
  InstructionArgument arguments[kMostArguments];
  const int count = ReadArguments(command, arguments, kMostArguments);
  // Finds where the event list ends. For "3, 7: 500, END" the loop stops at index 1, the argument
  // that ends at ':', and the step below makes events 2; arguments[2] is then the time-out and
  // arguments[3] the label.
  int events = 0;
  while (events < count && arguments[events].separator != ':') ++events;
  const bool timed = events < count;
  if (timed) ++events;  // the argument that ends at ':' is the last event
  EventSignalWords wanted{};
  if (const int16_t error = ReadEvents(arguments, events, command, wanted)) return error;
  double timeout = 0.0;
  if (timed && events < count && !ArgumentValue(arguments[events], &command, timeout)) {
    return kExpressionError;
  }
  EventSignalWords& signals = EventSignals();
  bool waiting = false;
  for (size_t w = 0; w < kEventSignalWords; ++w) {
    // Signals already set are consumed at once, and wanted keeps only the outstanding ones.
    // Waiting for 1 and 2 while only 2 is set clears 2 and leaves 1 wanted. What was taken stays
    // taken, even when the wait then ends in a jump to the label.
    const uint32_t taken = wanted[w] & signals[w];
    signals[w] &= ~taken;
    wanted[w] &= ~taken;
    waiting = waiting || wanted[w] != 0;
  }
  if (!waiting) return kDone;
  const char* label = events + 1 < count ? arguments[events + 1].compactText : "";
  const int32_t ms = DoubleToInt32(timeout);
  // Also catches a negative time-out and one left out after the ':', which counts as 0.
  if (timed && ms < kShortestEventTimeoutMs) {
    return JumpTaskToLabel(command, label);
  }
  // The outstanding events travel with the command, so they must be in place before it is parked.
  std::copy(wanted.begin(), wanted.end(), command.eventWaitWords);
  if (!timed) {
    ParkWithRecord(command, nullptr, EventWaitList, kEventWaitCode);
    return kDone;
  }
  ArgumentRecord* record = ArgumentPool.NewArgument(ArgumentList);
  if (record == nullptr) return kBadArgument;
  // The pool record's data area is used as an IoWaitRecord; it carries the deadline and the label
  // while the command is parked.
  auto& wait = *reinterpret_cast<IoWaitRecord*>(record->data);
  record->length = sizeof wait;
  wait.code = WaitCode("EVW ");
  wait.startTick = std::max(win32::CurrentClock().TickCount(), 1u);  // 0: no time-out
  // Unsigned arithmetic, so the sum may wrap: a start of 4294967290 plus 10 gives 4, and the end
  // can be numerically below the start.
  wait.endTick = wait.startTick + static_cast<uint32_t>(ms);
  wait.timeoutMs = ms;
  std::memcpy(wait.label, label, std::min(std::strlen(label), sizeof wait.label - 1));
  // A timed wait goes on the I/O-wait list, not the event-wait list, though with the same wait
  // code. The worker is signalled only after the parking, so that it finds the record when it
  // looks.
  ParkWithRecord(command, record, IoWaitList, kEventWaitCode);
  WorkerEvent(WorkerId::IoWait).Set();
  return kDone;
}

// SEC [client:] name, value [, value2]: an event to the clients, then the WaitSEC pause.
int16_t SendClientEvent(CommandRecord& command) {
  InstructionArgument arguments[kMostArguments];
  const int count = ReadArguments(command, arguments, kMostArguments);
  int first = 0;
  double slot = kAllSinks;
  if (count > 0 && arguments[0].separator == ':') {
    if (!ArgumentValue(arguments[0], &command, slot)) return kExpressionError;
    first = 1;
  }
  const int32_t target = DoubleToInt32(slot);
  // kAllSinks is the lowest target accepted and the default when no client is named; the other
  // targets are slots below kSinkSlots.
  if (target < kAllSinks || target >= kSinkSlots) return kBadArgument;
  // For "2: NAME, 5, 6" count is 4 and first is 1, which leaves two values. Without any argument
  // the result is -1: the loop below does not run and the event goes out with an empty name and
  // zero values.
  const int values = count - first - 1;
  if (values > 2) return kExpressionError;
  double value[2] = {};
  for (int v = 0; v < values; ++v) {
    if (!ArgumentValue(arguments[first + 1 + v], &command, value[v])) return kExpressionError;
  }
  std::string name;
  if (first < count) {
    InstructionArgument& a = arguments[first];
    if (IsNumberOrVariable(a)) {
      name = FormatNumberField(Settings().NumeriCifre, Settings().NumeriDecimali, a.value);
    } else {
      name = a.rawText;
    }
  }
  EventMessage* message = AllocEventMessage();
  // The name CAMERA, compared exactly, is sent under its own kind with a fixed text; any other
  // name is passed on as it was built.
  const bool camera = name == "CAMERA";
  message->kind = camera ? kCameraEventKind : kNamedEventKind;
  SetEventText(*message, camera ? std::string_view("CNC_POS") : std::string_view(name));
  message->value = value[0];
  message->secondValue = value[1];
  message->targetSlot = target;
  // The double event is used only when both values were given; with one or none, the missing ones
  // go out as 0. The message is not touched after posting.
  PostEventMessage(values == 2 ? EventMessageNumber::EventoDoppio : EventMessageNumber::Evento,
                   message);
  // WaitSEC is in seconds and the ticks are in milliseconds: 0.25 becomes 250. Zero or less means
  // no pause.
  const int32_t pause = DoubleToInt32(Settings().WaitSEC * 1000.0);
  if (pause <= 0) return kDone;
  ArgumentRecord* window = ArgumentPool.NewArgument(ArgumentList);
  // The event has already been posted, so without a record the task simply goes on without the
  // pause.
  if (window == nullptr) return kDone;
  window->startTick = win32::CurrentClock().TickCount();
  window->endTick = window->startTick + static_cast<uint32_t>(pause);
  command.stepCounter = 0;
  ParkWithRecord(command, window, TimedWaitList, kTimedWaitCode);
  return kDone;
}

// ARI kind, id, text A, text B, A first, A last, B first, B last [, time-out, label]: sends
// A to the clients and waits for their answer into B.
constexpr int kAriArguments = 10;
// A longer range A is cut to its first 32 values when it is copied.
constexpr int kMostArrayValues = 32;

// Both ends must be real variables of one letter in rising order; equal ends make a range of one.
// A local without a context fails here, so ARI reports it as kBadArgument.
bool IsRange(const InstructionArgument& first, const InstructionArgument& last) {
  return IsVariable(first) && IsVariable(last) && first.variableLetter == last.variableLetter &&
         first.index <= last.index;
}

int16_t AskArray(CommandRecord& command) {
  // One slot more than allowed, so that an eleventh argument is noticed.
  InstructionArgument arguments[kAriArguments + 1];
  const int count = ReadArguments(command, arguments, kAriArguments + 1);
  if (count > kAriArguments) return kNotAVariable;
  if (count < 8) return kBadArgument;
  double kind = 0.0;
  double id = 0.0;
  double timeout = 0.0;
  if (!ArgumentValue(arguments[0], &command, kind) || !ArgumentValue(arguments[1], &command, id) ||
      (count > 8 && !ArgumentValue(arguments[8], &command, timeout))) {
    return kBadArgument;
  }
  const int32_t requestKind = DoubleToInt32(kind);
  if (requestKind < 1 || requestKind > 5) return kBadArgument;
  const InstructionArgument& aFirst = arguments[4];
  const InstructionArgument& aLast = arguments[5];
  const InstructionArgument& bFirst = arguments[6];
  const InstructionArgument& bLast = arguments[7];
  if (!IsRange(aFirst, aLast) || !IsRange(bFirst, bLast)) return kBadArgument;
  const int32_t key = DoubleToInt32(id);
  const int32_t ms = DoubleToInt32(timeout);
  const char* label = count > 9 ? arguments[9].compactText : "";
  ArgumentRecord* record = ArgumentPool.NewArgument(ArgumentList);
  if (record == nullptr) return kBadArgument;
  // Zeroed first, so the label copied below, at most one byte short of its field, always ends in a
  // zero byte.
  std::memset(record->data, 0, sizeof(ServiceArgumentRecord));
  record->length = sizeof(ServiceArgumentRecord);
  auto& request = *reinterpret_cast<ServiceArgumentRecord*>(record->data);
  // The destination is kept as letter kind, first number and count instead of a pointer. The count
  // includes both ends: G10 to G14 expects 5 values.
  request.destinationKind = bFirst.variableLetter == 'L' ? kDestinationLocals : kDestinationGlobals;
  request.firstNumber = bFirst.index;
  request.expectedCount = bLast.index - bFirst.index + 1;
  // Only a positive time-out sets the deadline; a label given with a time-out of 0 is not stored.
  if (ms > 0) {
    record->startTick = std::max(win32::CurrentClock().TickCount(), 1u);  // 0: no time-out
    record->endTick = record->startTick + static_cast<uint32_t>(ms);
    std::memcpy(request.timeoutLabel, label,
                std::min(std::strlen(label), sizeof request.timeoutLabel - 1));
  }
  tagELEMENTS elements;
  const int values = std::min(aLast.index - aFirst.index + 1, kMostArrayValues);
  // The values are copied now, so later stores into A do not change the request. A number outside
  // the storage is sent as 0.
  for (int i = 0; i < values; ++i) {
    InstructionArgument element = aFirst;
    element.index = static_cast<int16_t>(aFirst.index + i);
    const double* variable = VariableOf(element, command);
    elements.value[i] = variable != nullptr ? *variable : 0.0;
  }
  {
    // Parked before the request is posted, so that even an immediate answer finds the command
    // waiting under its key. The inner block releases the service lock before the post.
    win32::Guard guard(ServiceRequestLock());
    ParkWithRecord(command, record, ServiceRequestWaitList, key);
  }
  PostOnRequestServiceEventElement(arguments[2].rawText, arguments[3].rawText, requestKind, key,
                                   aLast.index - aFirst.index + 1, elements);
  return kDone;
}

}  // namespace

// command.instruction must not be null, since its code is read at once. The task-group family is
// asked only after the codes handled here, and what neither knows ends as kUnknownCode.
int16_t ExecVariableInstruction(CommandRecord& command) {
  const uint32_t code = command.instruction->code;
  if (code == kLet || code == kSet || code == kAdd || code == kSub || code == kMul ||
      code == kDiv) {
    return ApplyPairs(command, code);
  }
  if (code == kNeg) return Negate(command);
  if (code == kFill) return FillRange(command);
  if (code == kDim) return Dimension(command);
  if (code == kEventSet) return SetOrClearEvents(command, true);
  if (code == kEventClear) return SetOrClearEvents(command, false);
  if (code == kEventGet) return GetEvents(command);
  if (code == kEventWait) return WaitForEvents(command);
  if (code == kSendEvent) return SendClientEvent(command);
  if (code == kAskArray) return AskArray(command);
  if (IsTaskGroupInstruction(code)) return ExecTaskGroupInstruction(command);
  return kUnknownCode;
}
