#include "server/language/launch_instructions.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/lock.h"
#include "platform/win32/path_map.h"
#include "platform/win32/process.h"
#include "server/config/instruction_table.h"
#include "server/config/server_paths.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/language_runtime.h"
#include "server/language/executor_state.h"
#include "server/language/instruction_arguments.h"
#include "server/language/motion_request.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

using motion_family::ParkWithRecord;

constexpr int16_t kDone = ResultCode(InstructionResult::Done);
constexpr int16_t kBadArgument = ResultCode(InstructionResult::BadArgument);
constexpr int16_t kExpressionError = ResultCode(InstructionResult::ExpressionError);
const uint32_t kShellCode = PackInstructionCode("SHL");
constexpr int32_t kWaitingForProgram = 1;

std::atomic<uint32_t> g_nextToken{1};

// The token a waiting task carries in its argument record (the record's window stays 0).
uint32_t TokenOf(const CommandRecord& c) {
  if (c.commandCode != kShellWaitCode || c.requestArgument == nullptr) return 0;
  uint32_t token = 0;
  std::memcpy(&token, c.requestArgument->data, sizeof token);
  return token;
}

// The program's end: the task that waits for it, if it still does, goes on.
void CompleteShellWait(uint32_t token) {
  win32::Guard guard(ExecutiveLock());
  if (ServiceRequestWaitList == nullptr) return;
  for (int32_t p = 1;; ++p) {
    CommandRecord* c = CommandPool.ListGetAt(ServiceRequestWaitList, p);
    if (c == nullptr) return;  // killed or reset meanwhile: nobody waits any more
    if (TokenOf(*c) == token) {
      ArgumentPool.RecycleArgument(ArgumentList, c->requestArgument);
      c->requestArgument = nullptr;
      CompleteCommand(c);
      return;
    }
  }
}

struct ShellLine {
  std::string text;
  double wait = 1.0;
  int next = 0;  // the first argument after the command line
};

ShellLine JoinCommandLine(InstructionArgument* a, int count, CommandRecord& command) {
  ShellLine line;
  int i = 0;
  for (; i < count; ++i) {
    if (a[i].separator == ':') {
      if (IsValueKind(a[i])) {
        (void)ArgumentValue(a[i], &command, line.wait);
      } else {
        line.text += a[i].compactText;
        line.text += ':';
      }
      continue;
    }
    line.text += a[i].rawText;
    ++i;
    break;
  }
  line.next = i;
  return line;
}

// The host path of an allowed program, or empty: argv[0] and the list compare as host paths,
// so case and drive spelling do not matter.
std::string AllowedProgram(const std::string& program) {
  const win32::MappedPath wanted = win32::MapWindowsPath(program);
  if (!wanted.ok) return {};
  for (const std::string& allowed : Paths().ShellAllow) {
    const win32::MappedPath entry = win32::MapWindowsPath(allowed);
    if (entry.ok && entry.hostPath == wanted.hostPath) return wanted.hostPath;
  }
  return {};
}

int16_t Refuse(const std::string& why, const std::string& line) {
  LogEvent("SHL: " + why + ": " + line, 0);
  return kBadArgument;
}

}  // namespace

int16_t ExecShell(CommandRecord& command) {
  if (ExecutorStateOf(command, kShellCode) != nullptr) {
    EndExecutorState(command);  // back from the wait: the program has ended
    return kDone;
  }
  InstructionArgument a[kMostArguments];
  const int count = ReadArguments(command, a, kMostArguments);
  if (count == 0) return kDone;
  const ShellLine line = JoinCommandLine(a, count, command);
  if (line.next < count) {
    double show = 0.0;
    if (!ArgumentValue(a[line.next], &command, show)) return kExpressionError;
  }
  auto argv = win32::SplitCommandLine(line.text);
  if (!argv) return Refuse("riga di comando non valida", line.text);
  const std::string program = AllowedProgram((*argv)[0]);
  if (program.empty()) return Refuse("programma non ammesso (ShellAllow)", line.text);
  (*argv)[0] = program;
  const win32::SpawnOutcome spawned = win32::SpawnProgram(*argv);
  if (!spawned.ok) return Refuse("avvio non riuscito (" + spawned.error + ")", line.text);

  if (line.wait == 0.0) {
    win32::ProgramWaiter().Watch(spawned.pid, {});  // reaped, nobody waits
    return kDone;
  }
  ArgumentRecord* record = ArgumentPool.NewArgument(ArgumentList);
  if (record == nullptr) {
    win32::ProgramWaiter().Watch(spawned.pid, {});
    return kDone;
  }
  uint32_t token = g_nextToken.fetch_add(1);
  if (token == 0) token = g_nextToken.fetch_add(1);
  std::memcpy(record->data, &token, sizeof token);
  record->length = sizeof token;
  // With a context SHL runs again on the return and ends there; without one the task ends.
  if (command.programContext != nullptr &&
      BeginExecutorState(command, kShellCode, kWaitingForProgram) != nullptr) {
    (void)RunAgainOnReturn(command);
  }
  ParkWithRecord(command, record, ServiceRequestWaitList, kShellWaitCode);
  win32::ProgramWaiter().Watch(spawned.pid, [token](int) { CompleteShellWait(token); });
  return kDone;
}
