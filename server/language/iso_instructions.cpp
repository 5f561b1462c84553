/*
 * Starts ISO programs and single ISO blocks on a CNC head, and tells whether a task or a head's
 * command is running. The instructions read their arguments into a local array first, then resolve
 * heads, paths and variables from it. A start goes through a function held by the machine
 * neighbours; when the task has to wait, it is parked with a ProgramWaitRequest after the start
 * has succeeded. The state query searches the executive's lists and writes its answers into the
 * caller's variables, ending at the first write that fails.
 */
#include "server/language/iso_instructions.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include "platform/win32/clock.h"
#include "platform/win32/profile_file.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/executive/channel_records.h"
#include "server/executive/language_runtime.h"
#include "server/executive/task_registry.h"
#include "server/language/head_lookup.h"
#include "server/language/instruction_arguments.h"
#include "server/language/machine_neighbours.h"
#include "server/language/motion_request.h"
#include "server/language/table_record_instructions.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/program_wait_request.h"
#include "server/records/record_pools.h"

namespace {

using motion_family::ParkWithRecord;

constexpr int16_t kDone = ResultCode(InstructionResult::Done);
constexpr int16_t kNotAVariable = ResultCode(InstructionResult::NotAVariable);
constexpr int16_t kBadArgument = ResultCode(InstructionResult::BadArgument);
// An argument still left after this position makes the whole instruction fail.
constexpr int kIsoPositions = 13;

// What ReadIso gathered. The pointers refer into the caller's argument array, so this must not
// outlive it. A null pointer, or headNamed false, means the argument was not given, which for the
// head differs from naming head 0.
struct IsoArguments {
  std::string program;
  bool headNamed = false;
  HeadLink head;
  double wait = 0.0;
  double d[3] = {};
  const InstructionArgument* inFirst = nullptr;
  const InstructionArgument* inLast = nullptr;
  const InstructionArgument* outFirst = nullptr;
  const InstructionArgument* outLast = nullptr;
  std::string textA, textB;
  double number = 0.0;
};

std::string Upper(std::string text) {
  // The cast to unsigned char matters: toupper is undefined for the negative values a plain char
  // can hold above 127.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A name as written, without the blanks around it.
std::string Trimmed(const char* raw) {
  std::string text = raw;
  const size_t first = text.find_first_not_of(" \t");
  // Text of blanks only becomes an empty name, which the ISO start takes as nothing to do.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The positions 1-13 and their shortcuts; 0 or the instruction's error.
int16_t ReadIso(CommandRecord& command, InstructionArgument* a, int count, IsoArguments& out) {
  // The position says what the next argument means and runs apart from i, because a ':' or a text
  // can skip places. In the switch, continue keeps the position a shortcut has set, while break
  // moves on by one.
  int position = 1;
  for (int i = 0; i < count; ++i) {
    InstructionArgument& arg = a[i];
    const char sep = arg.separator;
    if (position > kIsoPositions) return kBadArgument;
    switch (position) {
      case 1:
        out.program = Upper(Trimmed(arg.rawText));
        // A ':' after the program skips the head: in "P:500" the 500 is read at position 3, as the
        // wait.
        position = sep == ':' ? 3 : 2;
        continue;
      case 2: {
        const auto head = FindHeadLink(arg, command);
        if (!head) return kBadArgument;
        out.head = *head;
        out.headNamed = true;
        break;
      }
      case 3:
        if (!ArgumentValue(arg, &command, out.wait)) return kBadArgument;
        break;
      case 4:
      case 5:
      case 6:
        // Positions 4-6 fill d[0] to d[2]. A ':' after one of them goes on to the input range and
        // leaves the rest at 0.
        if (!ArgumentValue(arg, &command, out.d[position - 4])) return kBadArgument;
        if (sep == ':') {
          position = 7;
          continue;
        }
        break;
      case 7:
        // A non-variable here means that no ranges are given: it is text A itself. A comma after
        // it leads to text B, another separator straight to the number.
        if (!IsVariable(arg)) {
          out.textA = arg.rawText;
          position = sep == ',' ? 12 : 13;
          continue;
        }
        out.inFirst = &arg;
        // One variable closed by ':' is both ends of the input range, and the output range
        // follows.
        if (sep == ':') {
          out.inLast = &arg;
          position = 9;
          continue;
        }
        break;
      case 8:
        // A non-variable is accepted only when ':' follows, and is then just a placeholder. inLast
        // stays null, so the range is the first variable alone. The ':' passes over the output
        // range to text A.
        if (!IsVariable(arg) && sep != ':') return kBadArgument;
        if (IsVariable(arg)) out.inLast = &arg;
        if (sep == ':') {
          position = 11;
          continue;
        }
        break;
      case 9:
        if (!IsVariable(arg) && sep != ':') return kBadArgument;
        // As with the inputs, one variable closed by ':' is both ends of the output range; a
        // placeholder leaves the range out.
        if (IsVariable(arg)) {
          out.outFirst = &arg;
          if (sep == ':') out.outLast = &arg;
        }
        if (sep == ':') {
          position = 11;
          continue;
        }
        break;
      case 10:
        if (!IsVariable(arg)) return kBadArgument;
        out.outLast = &arg;
        break;
      case 11:
        out.textA = arg.rawText;
        break;
      case 12:
        out.textB = arg.rawText;
        break;
      case 13:
        if (!ArgumentValue(arg, &command, out.number)) return kBadArgument;
        break;
    }
    ++position;
  }
  return kDone;
}

std::string ProfileText(const char* section, const char* key, const char* fallback,
                        const std::string& file) {
  // Room for 255 characters and the terminator; a longer value is cut to that.
  char buffer[256];
  win32::GetPrivateProfileString(section, key, fallback, buffer, sizeof buffer, file.c_str());
  return buffer;
}

// ISOCNC: the head's last chosen program and its restart block; false when a key is missing.
bool LastChosenProgram(const HeadLink& head, std::string& path, std::string& name, uint32_t& flags,
                       int32_t& block) {
  const std::string& sistema = Paths().FileSistemaTxt;
  const std::string process = ProfileText(
      "AbbinamentoNomeProcesso", (head.prefix + "_NOME_PROCESSO").c_str(), "-999", sistema);
  // "-999" is the fallback given to the read, so getting it back means the key does not exist.
  if (process == "-999") return false;
  std::string services =
      ProfileText("AbbinamentoFileServizi", (head.prefix + "_FILE_Servizi").c_str(), "", sistema);
  // Drops leading blanks so that the '%' test sees the first real character; a value of blanks
  // only is erased whole.
  services.erase(0, services.find_first_not_of(' ') == std::string::npos
                        ? services.size()
                        : services.find_first_not_of(' '));
  // A leading '%' stands for the default folder: "%\a.ini" becomes PathDefault followed by
  // "\a.ini".
  if (!services.empty() && services[0] == '%') services = Paths().PathDefault + services.substr(1);
  const std::string restart = ProfileText(process.c_str(), "NumeroBlocco", "", services);
  // A missing number reads as empty text, which strtol turns into 0, so no restart is asked for. A
  // block of -5 sets the restart flag and is passed on with its sign.
  block = static_cast<int32_t>(std::strtol(restart.c_str(), nullptr, 10));
  flags = block < 0 ? kIsoRestartFlag : 0;
  const std::string last = ProfileText(process.c_str(), "UltimoProgrammaScelto", "-999",
                                       Paths().PathSistema + "calvorin.ini");
  if (last.empty() || last == "-999") return false;
  std::string folder, file;
  SplitFolderAndFileName(last, folder, file);
  path = folder + file;
  name = file;
  return true;
}

// Locals count from 1, so L3 is locals[2]; another letter reads the global variables, which count
// from 0. An index out of range, or a local without a program context, gives 0 instead of an
// error.
double InputValue(const CommandRecord& command, char letter, int index) {
  if (letter == 'L') {
    const ExecutionContext* context = command.programContext;
    if (context == nullptr || index < 1 || index > context->localCount) return 0.0;
    return context->locals[index - 1];
  }
  if (index < 0 || index > kHighestGlobalVariable) return 0.0;
  return GlobalVariables[index];
}

// Starts the program, and once more with the CNC program extension; true when started.
bool Start(IsoProgramStart& start) {
  const auto& load = MachineInstructionNeighbours().loadIsoProgramCnc;
  if (!load) return false;
  if (load(start) == 0) return true;
  const std::string extension = CncChannelSettings().EstensioneNomeFileProgrammi;
  // The second try changes the request in place, so path and name keep the extension afterwards.
  // Both need it, since the start function receives both.
  start.path += extension;
  start.name += extension;
  return load(start) == 0;
}

// The task waits for the CNC command it started, with its output range.
int16_t ParkForProgram(CommandRecord& command, double wait, const IsoArguments* arguments) {
  ArgumentRecord* record = ArgumentPool.NewArgument(ArgumentList);
  if (record == nullptr) return kBadArgument;
  ProgramWaitRequest request{};
  request.completionCode = kProgramWaitCode;
  if (arguments != nullptr && arguments->outFirst != nullptr) {
    const InstructionArgument& first = *arguments->outFirst;
    const InstructionArgument& last =
        arguments->outLast != nullptr ? *arguments->outLast : *arguments->outFirst;
    request.outputFirst = first.index;
    request.outputCursor = first.index;
    // Both ends count: indexes 10 to 14 give 5. A range written backwards gives 0, not a negative
    // count.
    request.outputCount = static_cast<int16_t>(std::max(0, last.index - first.index + 1));
    request.outputLetters[0] = first.variableLetter;
    request.outputLetters[1] = last.variableLetter;
  }
  // Only a wait above 0 sets the ticks; otherwise both stay 0, as with MDI, which passes 0.
  if (wait > 0.0) {
    request.startTick = win32::CurrentClock().TickCount();
    // The cap keeps the conversion to 32 bits in range and the end less than half a tick cycle
    // ahead. The unsigned sum may wrap past zero, so the two ticks should be compared by
    // difference.
    request.endTick = request.startTick + static_cast<uint32_t>(std::min(wait, 2147483647.0));
  }
  // The request is copied into the pool record because the local one is gone once this function
  // returns, while the task is still parked.
  std::memcpy(record->data, &request, sizeof request);
  record->length = sizeof request;
  ParkWithRecord(command, record, ServiceRequestWaitList, static_cast<int32_t>(kProgramWaitCode));
  return kDone;
}

}  // namespace

int16_t ExecIsoProgram(CommandRecord& command) {
  InstructionArgument a[kMostArguments];
  const int count = ReadArguments(command, a, kMostArguments);
  IsoArguments args;
  const int16_t read = ReadIso(command, a, count, args);
  if (read != kDone) return read;
  // An empty program name counts as done: nothing is started and the task does not wait.
  if (args.program.empty()) return kDone;

  IsoProgramStart start;
  start.head = args.headNamed ? static_cast<int32_t>(args.head.number) : 0;
  if (args.program == "ISOCNC") {
    // ISOCNC builds its profile keys from the head's prefix, so without a named head the link of
    // head 0 is needed.
    if (!args.headNamed) {
      const auto base = FindHeadLinkByNumber(0);
      if (!base) return kBadArgument;
      args.head = *base;
    }
    if (!LastChosenProgram(args.head, start.path, start.name, start.startFlags,
                           start.restartBlock)) {
      return kBadArgument;
    }
  } else {
    // The common folder applies unless the named head has its own. Folder and program are joined
    // as they stand, with no separator put between them.
    std::string folder = Paths().PathPartProgramCNC;
    if (args.headNamed) {
      if (const HeadSettings* head = FindCncHead(static_cast<int16_t>(args.head.number))) {
        if (head->programFolder[0] != '\0') folder = head->programFolder;
      }
    }
    start.path = Upper(folder + args.program);
    start.name = args.program;
  }
  double inputs[kMostIsoInputs] = {};
  if (args.inFirst != nullptr) {
    const InstructionArgument& first = *args.inFirst;
    const InstructionArgument& last = args.inLast != nullptr ? *args.inLast : first;
    // Indexes 5 to 9 give 5 inputs, a backwards range gives 0, and more than kMostIsoInputs are
    // cut to fit the array. The first variable's letter holds for the whole range.
    const int n = std::clamp(last.index - first.index + 1, 0, kMostIsoInputs);
    for (int i = 0; i < n; ++i)
      inputs[i] = InputValue(command, first.variableLetter, first.index + i);
    start.inputCount = n;
  } else {
    // Without an input range one input is still passed; it is 0.0 because the array starts zeroed.
    start.inputCount = 1;  // index 0 of no letter
  }
  // The request refers to the array on this stack frame, so it is valid only until this function
  // returns.
  start.inputs = inputs;
  start.d1 = args.d[0];
  start.d2 = args.d[1];
  start.d3 = args.d[2];
  start.textA = args.textA;
  start.textB = args.textB;
  start.number = args.number;
  // With a wait of exactly 0 the start has no parent or completion code, and the task goes on at
  // once.
  if (args.wait == 0.0) return Start(start) ? kDone : kBadArgument;
  // Parent and code must be in the request before the start, since the CNC command uses them to
  // complete this task. Parking comes last, so a refused start leaves the task where it was.
  start.parent = &command;
  start.completionCode = kProgramWaitCode;
  if (!Start(start)) return kNotAVariable;
  return ParkForProgram(command, args.wait, &args);
}

int16_t ExecMdiBlock(CommandRecord& command) {
  // The third place lets a surplus argument show up in the count and be refused.
  InstructionArgument a[3];
  const int count = ReadArguments(command, a, 3);
  if (count != 2) return kBadArgument;
  const auto head = FindHeadLink(a[0], command);
  if (!head) return kBadArgument;
  const auto& reload = MachineInstructionNeighbours().reloadIsoProgramCnc;
  if (!reload ||
      reload(a[1].rawText, static_cast<int32_t>(head->number), &command, kProgramWaitCode) != 0) {
    return kNotAVariable;
  }
  // MDI has no output range and no time, so the request carries little more than the completion
  // code.
  return ParkForProgram(command, 0.0, nullptr);
}

namespace {

constexpr int kMostHeadData = 30;

// The head command of key (owner kind 4) on the lists in search order; held tells whether it
// was found on the held list.
CommandRecord* FindHeadCommand(int32_t key, bool& held) {
  CommandList* const lists[] = {CncChannelList,         CncChildWaitList, LookAheadList,
                                ElementWaitList,        EventWaitList,    WinWaitList,
                                ServiceRequestWaitList, TimedWaitList,    HeldCommandList};
  for (CommandList* list : lists) {
    if (list == nullptr) continue;
    // List positions count from 1 and a null record marks the end. held is written only on a find,
    // so the caller has to set it beforehand.
    for (int32_t p = 1;; ++p) {
      CommandRecord* c = CommandPool.ListGetAt(list, p);
      if (c == nullptr) break;
      if (c->ownerKind != kOwnerCncHead || FindProcessNodeByKey(c, key) == 0) continue;
      held = list == HeldCommandList;
      return c;
    }
  }
  return nullptr;
}

// Places 0-30 of a head command: the current block's number (-1 without one), then the head.
void HeadData(const CommandRecord* command, double (&data)[kHeadValueCount]) {
  std::fill(std::begin(data), std::end(data), 0.0);
  const IsoChannelRecord* channel = command->cncChannel;
  const int32_t block = channel != nullptr ? channel->currentMotionBlock.blockNumber : 0;
  data[0] = block > 0 ? block : -1.0;
  const HeadArea* area = channel != nullptr ? GetHeadArea(channel->headNumber) : nullptr;
  // Without a channel or a head area the values stay 0, apart from the block number in place 0.
  if (area == nullptr) return;
  ReadHeadValues(*area, data);
  // These three are set after ReadHeadValues so that they stand over whatever it put in the same
  // places.
  data[3] = area->lastMCode;
  data[4] = area->lastGCode;
  data[5] = area->speed;  // GTK reads the first speed field, the record the second
}

// The range's variables get values[1..n], n at most the range's size and limit.
int16_t StoreRange(CommandRecord& command, const InstructionArgument* first,
                   const InstructionArgument* last, const double* values, int limit) {
  // An incomplete or backwards range, or one with two different letters, is no error: nothing is
  // written and the result is done.
  if (first == nullptr || last == nullptr || first->variableLetter != last->variableLetter ||
      first->index > last->index) {
    return kDone;
  }
  // With indexes 10 to 14 and a limit of 3, only 10, 11 and 12 are written and the others keep
  // their values. A write that fails ends the loop, but the earlier ones stay.
  const int n = std::min(last->index - first->index + 1, limit);
  InstructionArgument target = *first;
  for (int i = 0; i < n; ++i) {
    target.index = static_cast<int16_t>(first->index + i);
    const int16_t written = WriteVariable(target, command, values[i]);
    if (written != kDone) return written;
  }
  return kDone;
}

}  // namespace

int16_t ExecTaskState(CommandRecord& command) {
  InstructionArgument a[kMostArguments];
  const int count = ReadArguments(command, a, kMostArguments, true);  // an empty task name counts
  if (count == 0) return kBadArgument;
  const bool keyMode = IsValueKind(a[0]);
  const int places = a[0].separator == ':' ? 2 : 1;  // ':' skips the folder
  // In "T:R1" the state is a[1]; in "T,P,R1" a[1] is the program and the state a[2].
  const int first = places == 2 ? 1 : 2;
  InstructionArgument* slots[4] = {};
  // The slots are state, count, range first and range last. They are checked before the search, so
  // a wrong argument leaves the variables untouched.
  for (int k = 0; k < 4 && first + k < count; ++k) {
    if (!IsVariable(a[first + k])) return kBadArgument;
    slots[k] = &a[first + k];
  }
  if (slots[0] == nullptr) return kBadArgument;
  InstructionArgument* state = slots[0];
  InstructionArgument* counter = slots[1];

  if (keyMode) {
    bool held = false;
    double key = 0.0;
    if (!ArgumentValue(a[0], &command, key)) return kBadArgument;
    CommandRecord* head = FindHeadCommand(DoubleToInt32(key), held);
    // The state is written even when no command is found; the count and range then keep their old
    // values.
    const int16_t stored = WriteVariable(*state, command, head == nullptr ? 0.0 : held ? 2.0 : 1.0);
    if (stored != kDone || head == nullptr) return stored;
    double data[kHeadValueCount];
    HeadData(head, data);
    if (counter != nullptr) {
      const int16_t c = WriteVariable(*counter, command, data[0]);
      if (c != kDone) return c;
    }
    // Place 0 went to the count, so the range starts with place 1.
    return StoreRange(command, slots[2], slots[3], data + 1, kMostHeadData);
  }

  std::string path;
  const std::string section = Trimmed(a[0].rawText);
  CommandRecord* found = nullptr;
  if (places == 1 && count > 1) {
    path = Upper(Paths().PathPartProgramGP + Trimmed(a[1].rawText));
    std::string copy = path;
    found = FindTaskByProgram(copy.data(), section.c_str());
    // The program is tried as written, then with ".PP"; the copy leaves path unchanged for the
    // second try.
    if (found == nullptr) {
      copy = path + ".PP";
      found = FindTaskByProgram(copy.data(), section.c_str());
    }
  } else if (command.programContext != nullptr && command.programContext->program != nullptr) {
    std::string copy = command.programContext->program->name;
    found = FindTaskByProgram(copy.data(), section.c_str());
  }
  const double value = found == nullptr ? 0.0 : found->owner == HeldCommandList ? 2.0 : 1.0;
  const int16_t stored = WriteVariable(*state, command, value);
  if (stored != kDone || found == nullptr || command.programContext == nullptr) return stored;
  const ExecutionContext* context = found->programContext;
  const int16_t locals = context != nullptr ? context->localCount : 0;
  if (counter != nullptr) {
    const int16_t c = WriteVariable(*counter, command, locals);
    if (c != kDone) return c;
  }
  if (context == nullptr) return kDone;
  // The local count is the limit, so a longer range cannot read past the task's locals.
  return StoreRange(command, slots[2], slots[3], context->locals, locals);
}
