/*
 * Starts, halts, continues and reads the shared stopwatches, and parks tasks for a timed wait.
 * ExecTimerInstruction picks the handler by the packed instruction code, and the handlers return a
 * result code. Stopwatch arguments are evaluated in full before the first change, so an expression
 * error leaves everything as it was, while a bad stopwatch number only skips its own entry. TIM
 * ends in ParkOnTimedWait, which other instructions can call for a pause of their own.
 */
#include "server/language/timer_instructions.h"

#include <cmath>
#include <cstring>

#include "platform/win32/clock.h"
#include "server/config/expression_evaluator.h"
#include "server/config/instruction_table.h"
#include "server/executive/language_runtime.h"
#include "server/language/instruction_arguments.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"

Stopwatch Stopwatches[kStopwatchCount] = {};

namespace {

const uint32_t kStart = PackInstructionCode("SWA");
const uint32_t kHalt = PackInstructionCode("HWA");
const uint32_t kContinue = PackInstructionCode("CWA");
const uint32_t kRead = PackInstructionCode("RWA");
const uint32_t kWait = PackInstructionCode("TIM");

constexpr int16_t kRunning = 1;
constexpr int16_t kStopped = 2;

// A stopwatch number as read: 1-16 gives its slot, anything else (NaN included) null.
Stopwatch* StopwatchOf(double number) {
  const int32_t n = DoubleToInt32(number);
  return n >= 1 && n <= kStopwatchCount ? &Stopwatches[n - 1] : nullptr;
}

uint32_t Now() { return win32::CurrentClock().TickCount(); }

// SWA, HWA, CWA: every number read first, then each applied in order.
int16_t ApplyToStopwatches(CommandRecord& command, uint32_t code) {
  InstructionArgument arguments[kMostArguments];
  double numbers[kMostArguments];
  const int count = ReadArguments(command, arguments, kMostArguments);
  for (int i = 0; i < count; ++i) {
    if (!ArgumentValue(arguments[i], &command, numbers[i])) {
      return ResultCode(InstructionResult::ExpressionError);
    }
  }
  // One tick serves the whole instruction, so SWA/1,2 starts both stopwatches at the same moment.
  const uint32_t now = Now();
  int16_t result = ResultCode(InstructionResult::Done);
  for (int i = 0; i < count; ++i) {
    Stopwatch* watch = StopwatchOf(numbers[i]);
    if (watch == nullptr) {
      // The error is remembered and the loop goes on; a later good number does not clear it.
      // SWA/2,17 starts 2 and returns -102.
      result = ResultCode(InstructionResult::NotAVariable);
      continue;
    }
    if (code == kStart) {
      watch->value = now;
      watch->state = kRunning;
    } else if (code == kHalt) {
      watch->value = now - watch->value;  // unsigned: right across the counter's wrap
      watch->state = kStopped;
    } else if (watch->state == kStopped) {
      // With 1500 ms elapsed and now at 10000 the start becomes 8500, so a read at 10200 gives
      // 1700 ms.
      watch->value = now - watch->value;  // the start that gives its elapsed time now
      watch->state = kRunning;
    } else if (watch->state != kRunning) {
      // Reached by CWA on a stopwatch never started, which begins at 0. A running one matches no
      // branch and keeps its start.
      watch->value = now;
      watch->state = kRunning;
    }
  }
  return result;
}

// RWA: pairs of target and stopwatch number; a target without its number is ignored.
int16_t ReadStopwatches(CommandRecord& command) {
  InstructionArgument arguments[kMostArguments];
  double numbers[kMostArguments];
  const int count = ReadArguments(command, arguments, kMostArguments);
  int pairs = 0;
  // This pass only checks and evaluates, so an error in a later pair leaves the targets of earlier
  // ones unwritten. numbers[p] belongs to the target arguments[2 * p].
  for (int i = 0; i < count; i += 2, ++pairs) {
    const InstructionArgument& target = arguments[i];
    if (!IsVariable(target)) {
      // A local reference resolves only in a context: without one it is the missing context.
      if (IsLocalWithoutContext(target, command)) {
        return ResultCode(InstructionResult::NoContext);
      }
      return ResultCode(InstructionResult::NotAVariable);
    }
    // Leaves before pairs is raised, so the lone target is not written: RWA/G6 gives 0 pairs and
    // result 0. The target itself was checked above.
    if (i + 1 == count) break;
    if (!ArgumentValue(arguments[i + 1], &command, numbers[pairs])) {
      return ResultCode(InstructionResult::ExpressionError);
    }
  }
  const uint32_t now = Now();
  int16_t result = ResultCode(InstructionResult::Done);
  for (int p = 0; p < pairs; ++p) {
    const Stopwatch* watch = StopwatchOf(numbers[p]);
    if (watch == nullptr) {
      result = ResultCode(InstructionResult::NotAVariable);
      continue;
    }
    const uint32_t elapsed = watch->state == kStopped ? watch->value : now - watch->value;
    // Milliseconds become seconds: 1234 is stored as 1.234.
    const int16_t written = WriteVariable(arguments[2 * p], command, elapsed * 0.001);
    if (written != 0) result = written;
  }
  return result;
}

// TIM t: t hundredths of a second on the timed-wait list; t <= 0 goes on at once.
int16_t WaitFor(CommandRecord& command) {
  // Room for two, so that a surplus argument shows in the count: TIM/100,2 reads as 2 and is
  // refused.
  InstructionArgument arguments[2];
  double t = 0.0;
  // NaN needs its own test: it compares false with both limits and would otherwise reach the
  // integer conversion below, which is undefined for it.
  if (ReadArguments(command, arguments, 2) != 1 || !ArgumentValue(arguments[0], &command, t) ||
      std::isnan(t) || t > kLongestTimedWait) {
    return ResultCode(InstructionResult::BadArgument);
  }
  if (t <= 0.0) {
    command.stepCounter = 0;
    return ResultCode(InstructionResult::Done);
  }
  // Fractions of a millisecond are cut: t = 0.25 gives 2 ms. A t of 0.05 gives 0 ms but still
  // parks.
  return ParkOnTimedWait(command, static_cast<uint32_t>(std::trunc(10.0 * t)));
}

}  // namespace

int16_t ParkOnTimedWait(CommandRecord& command, uint32_t ms) {
  // A record the command already holds is used again. If the pool has none, the return comes
  // before any change, and the command stays on its list.
  if (command.requestArgument == nullptr) {
    command.requestArgument = ArgumentPool.NewArgument(ArgumentList);
    if (command.requestArgument == nullptr) return ResultCode(InstructionResult::BadArgument);
  }
  const uint32_t now = Now();
  command.requestArgument->startTick = now;
  // The sum may wrap: a start 500 ticks before the wrap plus 8000 ms ends at tick 7500.
  command.requestArgument->endTick = now + ms;
  command.commandCode = kTimedWaitCode;
  // Must be noted before the move, which makes TimedWaitList the owner.
  command.returnList = command.owner;
  CommandPool.MoveCommand(command.owner, TimedWaitList, &command);
  return ResultCode(InstructionResult::Done);
}

void ResetStopwatches() { std::memset(Stopwatches, 0, sizeof Stopwatches); }

int16_t ExecTimerInstruction(CommandRecord& command) {
  const uint32_t code = command.instruction->code;
  if (code == kStart || code == kHalt || code == kContinue) {
    return ApplyToStopwatches(command, code);
  }
  if (code == kRead) return ReadStopwatches(command);
  if (code == kWait) return WaitFor(command);
  return ResultCode(InstructionResult::UnknownCode);
}
