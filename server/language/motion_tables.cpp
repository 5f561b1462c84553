// The set-point table (SZP, LZP), the task and channel query GMI and the inert GPT.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>

#include "server/config/expression_evaluator.h"
#include "server/config/server_paths.h"
#include "server/executive/channel_records.h"
#include "server/executive/task_registry.h"
#include "server/language/head_lookup.h"
#include "server/language/motion_handlers.h"
#include "server/language/motion_request.h"
#include "server/records/execution_context.h"
#include "server/records/setpoint_array.h"

namespace motion_family {
namespace {

// Handlers here read a command's arguments, check them, then either store set-point pairs or look
// up a running task and report on it. The query first finds a command through the pool's task
// lists, by head number or by program and section, and writes 1 or 0 into the last argument. When
// the servo is not running, it then sends the found handle in a small request record and unpacks
// the four answers from that same buffer. Set-points are gathered locally and reach the shared
// SetpointArray only once the whole instruction has passed its checks.
constexpr int16_t kTaskStateCode = -21;
constexpr uint16_t kTaskStateBytes = 30;
constexpr size_t kPathChars = sizeof ProgramRecord::name;

// A text argument: its compacted text, or a variable's value as decimal text.
std::string TextOf(const InstructionArgument& argument) {
  // NameText may return a view into this local buffer, so the text is copied into a string before
  // the buffer goes out of scope.
  char buffer[16];
  return std::string(NameText(argument, buffer));
}

// The four answers of request -21 for a handle into the first four variables.
int16_t AskTaskState(CommandRecord& command, int16_t handle, Arguments& arguments) {
  std::array<uint8_t, kTaskStateBytes> bytes{};
  auto& header = *reinterpret_cast<VosDrvCommandRecord*>(bytes.data());
  header.code = kTaskStateCode;
  header.id = handle;
  header.length = kTaskStateBytes;
  if (CurrentDriveModules().HasHandlerDrive(DriveModule::Etel)) {
    (void)CurrentDriveModules().HandlerDrive(DriveModule::Etel, &command, &header, kTaskStateCode);
  } else {
    SendDriverCommand(&header);
  }
  // The answers lie unaligned behind the header: three integers at 14, 18 and 22, then a float at
  // 26 that ends at byte 30, the record length.
  const double values[4] = {static_cast<double>(LoadField<int32_t>(bytes.data(), 14)),
                            static_cast<double>(LoadField<int32_t>(bytes.data(), 18)),
                            static_cast<double>(LoadField<int32_t>(bytes.data(), 22)),
                            static_cast<double>(LoadField<float>(bytes.data(), 26))};
  int16_t result = kDone;
  for (int i = 0; i < 4; ++i) {
    // The four variables sit just before the final argument: indexes 1 to 4 with six arguments, 2
    // to 5 with seven. The caller must have checked the count.
    const int16_t written =
        WriteVariable(arguments.list[arguments.count - 5 + i], command, values[i]);
    // A failed write does not stop the others; the last failure is what the caller gets.
    if (written != kDone) result = written;
  }
  return result;
}

// The channel command that drives the CNC head of that number: the CNC channel list first,
// then the task lists.
CommandRecord* FindCncChannelOfHead(int32_t head) {
  CommandList* lists[1 + std::size(kFindTaskOrder)] = {CommandListOf(TaskList::CncChannel)};
  for (size_t i = 0; i < std::size(kFindTaskOrder); ++i)
    lists[i + 1] = CommandListOf(kFindTaskOrder[i]);
  for (CommandList* list : lists) {
    if (list == nullptr) continue;
    // List positions start at 1, and a null command marks the end of the list.
    for (int32_t at = 1;; ++at) {
      CommandRecord* command = CommandPool.ListGetAt(list, at);
      if (command == nullptr) break;
      if (command->ownerKind == kOwnerCncHead && FindProcessNodeByKey(command, head) == 1) {
        return command;
      }
    }
  }
  return nullptr;
}

// A task running the program at path (any list of the find order).
CommandRecord* FindTaskRunning(const char* path) {
  for (TaskList which : kFindTaskOrder) {
    CommandList* list = CommandListOf(which);
    if (list == nullptr) continue;
    for (int32_t at = 1;; ++at) {
      CommandRecord* command = CommandPool.ListGetAt(list, at);
      if (command == nullptr) break;
      char name[kPathChars] = {};
      // A longer path is cut so that the zero-filled buffer keeps its terminator.
      std::memcpy(name, path, std::min(std::strlen(path), sizeof name - 1));
      if (TaskRunsProgram(command, name) == 1) return command;
    }
  }
  return nullptr;
}

// The task running section under path; without a second text it is the task's own program.
CommandRecord* FindTaskOfSection(const CommandRecord& command, const std::string& section,
                                 const std::string* program) {
  std::string path;
  if (program != nullptr) {
    path = Paths().PathPartProgramGP;
    // Only the program text is upper-cased, not the configured directory. The cast is needed
    // because toupper is undefined for negative char values.
    for (char c : *program) path += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  } else if (command.programContext != nullptr && command.programContext->program != nullptr) {
    const ProgramRecord& own = *command.programContext->program;
    // The length is bounded because the name field need not hold a terminator.
    path.assign(own.name, strnlen(own.name, sizeof own.name));
  }
  // Room is kept for ".PP" and its terminator, so the longest accepted path is kPathChars - 4
  // characters.
  if (path.empty() || path.size() + 3 >= kPathChars) return nullptr;
  char name[kPathChars] = {};
  std::memcpy(name, path.data(), path.size());
  // Lookups run from strict to loose: path with section, path.PP with section, then path.PP and
  // finally the plain path by program alone.
  if (CommandRecord* found = FindTaskByProgram(name, section.c_str())) return found;
  if (program != nullptr) {
    std::memcpy(name, path.data(), path.size());
    // Four bytes are copied so that the suffix brings its own terminator.
    std::memcpy(name + path.size(), ".PP", 4);
    if (CommandRecord* found = FindTaskByProgram(name, section.c_str())) return found;
    path += ".PP";
    if (CommandRecord* found = FindTaskRunning(path.c_str())) return found;
    path.resize(path.size() - 3);
  }
  return FindTaskRunning(path.c_str());
}

}  // namespace

int16_t SetSetpoints(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  double slot = 0.0;
  int16_t result = kDone;
  int i = ReadModifier(arguments, command, kBadArgument, slot, result);
  // A negative index means the modifier failed, and result already holds the code to return.
  if (i < 0) return result;
  const int left = arguments.count - i;
  if (left == 0) return kDone;
  // Names and values must pair up: six remaining arguments make three pairs, five are refused.
  if (left % 2 != 0 || left / 2 > kSetpointPairs) return kBadArgument;
  SetpointPair pairs[kMostArguments / 2] = {};
  int count = 0;
  for (; i + 1 < arguments.count; i += 2) {
    const std::string_view name = ConfiguredAxisName(arguments.list[i], command);
    if (name.empty() || name.size() > kSetpointNameChars) return kBadArgument;
    SetpointPair& pair = pairs[count++];
    // No terminator is copied; the bytes after a short name are zero from the initialiser of
    // pairs.
    std::memcpy(pair.axisName, name.data(), name.size());
    if (!Value(arguments.list[i + 1], command, pair.value, kBadArgument, result)) return result;
  }
  // The slot is checked after the pairs, and an instruction without pairs has already returned
  // kDone, whatever its slot.
  if (slot < 0.0 || slot >= kSetpointSlots) return kBadArgument;
  SetpointSlot& target = SetpointArray[DoubleToInt32(slot)];
  target.count = static_cast<int16_t>(count);
  std::copy(pairs, pairs + count, target.pairs);  // pairs beyond the count keep their contents
  return kDone;
}

int16_t RefuseSetpointLoad(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  for (int i = 0; i < arguments.count; ++i) {
    double value = 0.0;
    // The value is discarded; whatever the evaluation gives, the instruction ends in kBadArgument.
    if (EndsWith(arguments.list[i], ':')) (void)ArgumentValue(arguments.list[i], &command, value);
  }
  return kBadArgument;
}

int16_t IgnorePoint(CommandRecord&) { return kDone; }

int16_t QueryTask(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  if (arguments.count < 6) return kBadArgument;
  const InstructionArgument& first = arguments.list[0];
  int next = 1;
  std::string program;
  // Seven arguments count as section, program, four answers and the found flag only if the first
  // ends in a comma; otherwise the count check below refuses them.
  const bool withProgram = EndsWith(first, ',') && arguments.count == 7;
  if (withProgram) program = TextOf(arguments.list[next++]);
  if (arguments.count - next != 5) return kBadArgument;
  // All five targets are checked before any search, so a bad one leaves every variable unwritten.
  for (int v = next; v < arguments.count; ++v) {
    if (!IsVariable(arguments.list[v])) return kBadArgument;
  }
  const InstructionArgument& found = arguments.list[arguments.count - 1];
  const bool byHead = EndsWith(first, ':') && IsNumberOrVariable(first);

  if (byHead) {
    CommandRecord* channel = FindCncChannelOfHead(DoubleToInt32(first.value));
    // When nothing is found only the flag is written, and the four answer variables keep their old
    // values.
    if (channel == nullptr) return WriteVariable(found, command, 0.0);
    int16_t result = WriteVariable(found, command, 1.0);
    // The flag stays 1 here although no request is sent.
    if (ServoOnRunning() || channel->cncChannel == nullptr) return result;
    for (const ChannelHeadRecord* node = channel->cncChannel->headList; node != nullptr;
         node = node->next) {
      if (node->headCommand == nullptr || node->headCommand->handle == 0) continue;
      // Every head writes to the same four variables, so they end up with the answers for the last
      // head that has a handle.
      const int16_t asked = AskTaskState(command, node->headCommand->handle, arguments);
      if (asked != kDone) result = asked;
    }
    return result;
  }
  CommandRecord* task = FindTaskOfSection(command, TextOf(first), withProgram ? &program : nullptr);
  if (task == nullptr) return WriteVariable(found, command, 0.0);
  int16_t result = WriteVariable(found, command, 1.0);
  if (ServoOnRunning() || task->handle == 0) return result;
  const int16_t asked = AskTaskState(command, task->handle, arguments);
  // A failure in the answers takes precedence over one from writing the flag.
  return asked != kDone ? asked : result;
}

}  // namespace motion_family
