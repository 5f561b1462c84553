/*
 * Carries out six drive instructions for an axis, either through the entry points of a loaded
 * module or through node operations on the drive board. ExecEtelInstruction finds the table entry,
 * parses the arguments by position and chooses the road. Accepted work can leave the task waiting
 * while others run. A register read by a task with a context takes two passes: the first stores an
 * executor state and asks for the instruction to run again, the second finds that state and copies
 * the value into the result variable.
 */
#include "server/language/etel_instructions.h"

#include <atomic>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/config/axis_definition.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/instruction_table.h"
#include "server/config/system_elements.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/module_callbacks.h"
#include "server/executive/language_runtime.h"
#include "server/executive/node_requests.h"
#include "server/language/executor_state.h"
#include "server/language/instruction_arguments.h"
#include "server/language/motion_instructions.h"
#include "server/language/motion_request.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/message_ids.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

using motion_family::ParkWithRecord;

constexpr int16_t kDone = ResultCode(InstructionResult::Done);
constexpr int16_t kBadArgument = ResultCode(InstructionResult::BadArgument);
constexpr int16_t kNotOneAxis = ResultCode(InstructionResult::NotOneAxis);
constexpr int16_t kNoContext = ResultCode(InstructionResult::NoContext);
constexpr int kRegisterValues = 5;  // EWR and ERR on the module road
constexpr int kLeastRegisterValues = 3;

// Where Caldor writes an ERR's value when it signals the read done: static places, so that a
// task killed meanwhile leaves the module nothing freed to write into. The task copies the
// value into its variable when it comes back (the instruction runs again).
constexpr int kReadPlaces = 64;
double g_readPlaces[kReadPlaces];
// Both roads file a pending read's executor state under this key, and the second pass looks it up
// by the same one.
const uint32_t kReadCode = PackInstructionCode("ERR");

DriveNodeOperations g_defaultNodes;
// Holds either the default object or a caller's, so DriveNodes can dereference it without a null
// check.
std::atomic<DriveNodeOperations*> g_nodes{&g_defaultNodes};

enum class Op { Sequence, Function, Direct, Wait, Write, Read };

struct OpInfo {
  const char* name;
  Op op;
  MessageId message;
  int numbers;  // integer arguments after the axis
};
// EWR and ERR ask for 0 numbers because Parse reads them by a layout of their own. No entry may
// ask for more than 4, the size of Parsed::numbers.
const OpInfo kOps[] = {
    {"ESE", Op::Sequence, MessageId::EtelSequenceError, 1},
    {"CLM", Op::Function, MessageId::EtelFunctionError, 1},
    {"ECM", Op::Direct, MessageId::EtelCommandError, 4},
    {"EWS", Op::Wait, MessageId::EtelWaitError, 1},
    {"EWR", Op::Write, MessageId::EtelRegisterWriteError, 0},
    {"ERR", Op::Read, MessageId::EtelRegisterReadError, 0},
};

using SequenceEntry = int (*)(int token, const char* axis, int number, int count, double* values,
                              int16_t* status);
using DirectEntry = int (*)(int token, const char* axis, int a, int b, int c, int d, int count,
                            double* values, int16_t* status);
using WriteEntry = int (*)(int token, const char* axis, double r1, double r2, double r3, double r4,
                           double r5, double value, int16_t* status);
using ReadEntry = int (*)(int token, const char* axis, double r1, double r2, double r3, double r4,
                          double r5, double* result, int16_t* status);

template <class Entry>
Entry As(int (*entry)(...)) {
  // The module's entries are held without parameter lists, so the compiler cannot check these
  // calls: each alias above has to match the real signature, order and types included.
  return reinterpret_cast<Entry>(entry);
}

std::string_view Field(const char* field, size_t size) {
  // The field may fill its array without a terminator, so the search for one stops at size.
  return std::string_view(field, strnlen(field, size));
}

// The physical axis of a name, else of the text's value as its number.
AxisDefinition* FindAxis(std::string_view text, const CommandRecord& command, bool byNumber) {
  // Names are tried through the whole table before numbers, so an axis named "3" wins over the
  // axis numbered 3. Empty table places are skipped.
  for (AxisDefinition* axis : AxisTable) {
    if (axis != nullptr && Field(axis->name, sizeof axis->name) == text) return axis;
  }
  if (!byNumber) return nullptr;
  int32_t number = 0;
  if (!motion_family::ElementNumberOf(text, command, number)) return nullptr;
  for (AxisDefinition* axis : AxisTable) {
    if (axis != nullptr && axis->number == number) return axis;
  }
  return nullptr;
}

// The variables' place: a global, or a local of the task's context; null when none.
double* VariablePlace(char letter, int index, const CommandRecord& command) {
  // Locals count from 1, so L1 is locals[0], and exist only up to the context's localCount. Any
  // other letter is treated as a global, whose index is used directly and may be 0.
  if (letter == 'L') {
    ExecutionContext* context = command.programContext;
    if (context == nullptr || index < 1 || index > context->localCount) return nullptr;
    return &context->locals[index - 1];
  }
  if (index < 0 || index > kHighestGlobalVariable) return nullptr;
  return &GlobalVariables[index];
}

// The pointers refer into the caller's argument array, which must outlive this struct. count stays
// 0 unless both ends of the range were given, so a lone first variable carries no values.
struct Parsed {
  const InstructionArgument* axis = nullptr;
  int numbers[4] = {};
  const InstructionArgument* first = nullptr;
  const InstructionArgument* last = nullptr;
  const InstructionArgument* result = nullptr;  // ERR
  double value = 0.0;                           // EWR
  int count = 0;                                // values of the range
  bool localsWithoutContext = false;            // an L range of a command without context
};

// A range place: a variable, or an L of a command without context (noted, no values).
bool RangePlace(const InstructionArgument& a, const CommandRecord& command, Parsed& p) {
  if (IsVariable(a)) return true;
  if (!IsLocalWithoutContext(a, command)) return false;
  p.localsWithoutContext = true;
  return true;
}

// The arguments by position; 0 or -112.
int16_t Parse(const OpInfo& info, InstructionArgument* a, int n, CommandRecord& command,
              Parsed& p) {
  // A kDone result guarantees that axis is set and, for ERR, result too; the roads and the second
  // pass of a read dereference them unchecked.
  if (n == 0) return kNotOneAxis;
  p.axis = &a[0];
  int i = 1;
  if (info.op == Op::Write || info.op == Op::Read) {
    if (info.op == Op::Read) {
      if (i < n && IsVariable(a[i])) p.result = &a[i];
      // The place is consumed even when it holds no variable, so the range is still looked for in
      // the right position; the missing result is refused further down.
      ++i;
    }
    if (i < n && RangePlace(a[i], command, p)) p.first = &a[i];
    if (i + 1 < n && RangePlace(a[i + 1], command, p)) p.last = &a[i + 1];
    i += 2;
    if (info.op == Op::Write && i < n) {
      InstructionArgument& v = a[i];
      double value = 0.0;
      // A value that cannot be evaluated, or is not given, leaves p.value at 0 and is not an
      // error.
      if (ArgumentValue(v, &command, value)) {
        // An argument that is not of a value kind is narrowed to 16 bits: 40000 becomes 40000 -
        // 65536 = -25536.
        p.value = IsValueKind(v) ? value : static_cast<int16_t>(DoubleToInt32(value));
      }
    }
    if (info.op == Op::Read && p.result == nullptr) return kNotOneAxis;
  } else {
    if (n < 2) return kNotOneAxis;
    for (int k = 0; k < info.numbers; ++k, ++i) {
      double value = 0.0;
      if (i >= n || !ArgumentValue(a[i], &command, value)) return kNotOneAxis;
      // Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2.
      p.numbers[k] = DoubleToInt32(std::trunc(value));
    }
    // The range is optional for these instructions, but whatever stands in its place has to be a
    // variable.
    if (i < n) {
      if (!RangePlace(a[i], command, p)) return kNotOneAxis;
      p.first = &a[i];
    }
    if (i + 1 < n) {
      if (!RangePlace(a[i + 1], command, p)) return kNotOneAxis;
      p.last = &a[i + 1];
    }
  }
  // Skips the range checks below, so count is 0 here even for EWR and ERR.
  if (p.localsWithoutContext) return kDone;  // the roads answer it
  // Both ends need the same letter and ascending order: L3 to L7 gives 7 - 3 + 1 = 5 values, L7 to
  // L3 is refused.
  if (p.first != nullptr && p.last != nullptr) {
    if (p.first->variableLetter != p.last->variableLetter || p.first->index > p.last->index) {
      return kNotOneAxis;
    }
    p.count = p.last->index - p.first->index + 1;
  }
  // Three values are enough for the node road; the module road later insists on exactly five.
  if ((info.op == Op::Write || info.op == Op::Read) &&
      (p.first == nullptr || p.last == nullptr || p.count < kLeastRegisterValues)) {
    return kNotOneAxis;
  }
  return kDone;
}

// The range's values; false for an L range without a context.
bool RangeValues(const Parsed& p, const CommandRecord& command, std::vector<double>& out) {
  out.clear();
  // Tested before count, which is 0 in this case too and would otherwise pass for an empty range.
  if (p.localsWithoutContext) return false;
  if (p.count == 0) return true;
  if (p.first->variableLetter == 'L' && command.programContext == nullptr) return false;
  for (int k = 0; k < p.count; ++k) {
    const double* place = VariablePlace(p.first->variableLetter, p.first->index + k, command);
    // A variable without a place, such as a local past localCount, counts as 0, so out has exactly
    // count entries.
    out.push_back(place != nullptr ? *place : 0.0);
  }
  return true;
}

void Report(CommandRecord& command, const OpInfo& info, int code) {
  ReportInstructionError(command, command.instruction, info.message, code);
}

int16_t ModuleRoad(CommandRecord& command, const OpInfo& info, Parsed& p) {
  const EtelModuleState& etel = EtelModule();
  std::string text = p.axis->rawText;
  const bool starred = !text.empty() && text[0] == '-';
  // The leading minus is taken off for the lookup and returns as a star before the axis name: "-X"
  // is passed on as "*X".
  if (starred) text.erase(0, 1);
  char buffer[16];
  // The view may point into buffer or text, so both have to stay unchanged until the axis is
  // found.
  const std::string_view named =
      IsVariable(*p.axis) ? motion_family::NameText(*p.axis, buffer) : std::string_view(text);
  AxisDefinition* axis = FindAxis(named, command, true);
  if (axis == nullptr) return kBadArgument;
  std::string name =
      std::string(starred ? "*" : "") + std::string(Field(axis->name, sizeof axis->name));
  std::vector<double> values;
  // Without the module the refusal is silent and CLM has its own code; with it loaded, the error
  // is reported as well.
  if (!RangeValues(p, command, values)) {
    if (!etel.loaded) return info.op == Op::Function ? kNoContext : kNotOneAxis;
    Report(command, info, 0);
    return kNotOneAxis;
  }
  // Only CLM and ECM can arrive here without the module, as the caller sends the others down the
  // node road; CLM then counts as done.
  if (!etel.loaded) {
    if (info.op == Op::Function) return kDone;
    Report(command, info, 0);  // ECM: nothing carries the command
    return kNotOneAxis;
  }
  // The register entries take values[0] to values[4] one by one, so any other count would index
  // wrongly.
  if ((info.op == Op::Write || info.op == Op::Read) && p.count != kRegisterValues) {
    return kNotOneAxis;
  }
  const int token = IssueModuleToken(&command);
  double* array = values.empty() ? nullptr : values.data();
  const int count = static_cast<int>(values.size());
  int16_t status = 0;
  // Stays -1 when the module lacks the entry, which then ends like a failed call.
  int call = -1;
  int readPlace = -1;
  const EtelModuleApi& api = etel.api;
  switch (info.op) {
    case Op::Sequence:
      if (api.SendSequenceEtel) {
        call = As<SequenceEntry>(api.SendSequenceEtel)(token, name.c_str(), p.numbers[0], count,
                                                       array, &status);
      }
      break;
    case Op::Function:
      if (api.ComandoPerEtel) {
        call = As<SequenceEntry>(api.ComandoPerEtel)(token, name.c_str(), p.numbers[0], count,
                                                     array, &status);
      }
      break;
    case Op::Wait:
      if (api.WaitCommandEtel) {
        call = As<SequenceEntry>(api.WaitCommandEtel)(token, name.c_str(), p.numbers[0], count,
                                                      array, &status);
      }
      break;
    case Op::Direct:
      if (api.SendDirectCommandEtel) {
        call = As<DirectEntry>(api.SendDirectCommandEtel)(token, name.c_str(), p.numbers[0],
                                                          p.numbers[1], p.numbers[2], p.numbers[3],
                                                          count, array, &status);
      }
      break;
    case Op::Write:
      if (api.SetValueRegisterEtel) {
        call = As<WriteEntry>(api.SetValueRegisterEtel)(token, name.c_str(), values[0], values[1],
                                                        values[2], values[3], values[4], p.value,
                                                        &status);
      }
      break;
    case Op::Read: {
      // The module writes the value when it signals the read done: into a place of ours when
      // the task comes back to copy it, else (no context: a global) into the variable.
      double* result = VariablePlace(p.result->variableLetter, p.result->index, command);
      // Only the variable is checked here; for a task with a context the module is given one of
      // the static places instead.
      if (result == nullptr) return kNotOneAxis;
      if (command.programContext != nullptr) {
        // The token picks the place, so token 130 uses place 130 % 64 = 2. It is set to 0 first so
        // that no earlier read's value remains.
        readPlace = token % kReadPlaces;
        result = &g_readPlaces[readPlace];
        *result = 0.0;
      }
      if (api.GetValueRegisterEtel) {
        call = As<ReadEntry>(api.GetValueRegisterEtel)(token, name.c_str(), values[0], values[1],
                                                       values[2], values[3], values[4], result,
                                                       &status);
      }
      break;
    }
  }
  // Done whatever the call returned, as long as the range held at least one value.
  if (info.op == Op::Function && !values.empty() && p.numbers[0] == 8) {
    EtelSpecialValue = values[0];
  }
  // Two results count: call says whether the entry took the command, status what it found. Only 0
  // in both parks the task; 0 with another status is reported with that status.
  if (call == 0 && status == 0) {
    if (readPlace >= 0) {
      // The state records which place to read and has to exist before the task is parked, since
      // the second pass knows the read by it.
      if (ExecutorState* state = BeginExecutorState(command, kReadCode, 1)) {
        state->value = readPlace;
        (void)RunAgainOnReturn(command);
      }
    }
    ParkWithRecord(command, nullptr, EtelWaitList, kEtelWaitCommandCode);
    return kDone;
  }
  if (call == 0) {
    Report(command, info, status);
    return kBadArgument;
  }
  // For CLM these outcomes hand the status back unreported, so a missing entry gives 0; every
  // other failure is reported with code 0.
  if (info.op == Op::Function && (call == 1 || call < 0)) return status;
  Report(command, info, 0);
  return kNotOneAxis;
}

// The ERR of the node road comes back with the register's value in its state's value.
constexpr int32_t kNodeReadPhase = 2;

// A variable that a value can be stored into for this command: 0, or the store's refusal.
int16_t StorableVariable(const InstructionArgument& a, const CommandRecord& command) {
  // Asked before the read is posted, so that a variable that cannot take the value is refused at
  // once and not after the board has answered.
  if (a.variableLetter == 'L' && command.programContext == nullptr) return kNoContext;
  if (VariablePlace(a.variableLetter, a.index, command) == nullptr) {
    return ResultCode(InstructionResult::NotAVariable);
  }
  return kDone;
}

// The node operations wait for the board's answer, so they run off ExecutiveLock: the task
// waits on the ETEL wait list until its answer, the other tasks running on meanwhile. A
// command without a context cannot come back: it does not wait.
int16_t PostToNode(CommandRecord& command, const OpInfo& info, NodeRequest request,
                   NodeAnswer answer = {}) {
  CommandRecord* waiter = command.programContext != nullptr ? &command : nullptr;
  // kDone means that the request was accepted, not that the board has carried it out.
  if (PostNodeRequest(waiter, std::move(request), std::move(answer))) return kDone;
  Report(command, info, 0);
  return kNotOneAxis;
}

int16_t NodeRoad(CommandRecord& command, const OpInfo& info, Parsed& p) {
  // Only the name is tried here, not a number. An axis that is unknown or on another kind of board
  // is passed over as done.
  const AxisDefinition* axis = FindAxis(p.axis->rawText, command, false);
  if (axis == nullptr || axis->kindBoardDac != kEtelBoardKind) return kDone;
  // Physical numbers count from 1 and nodes from 0: number 4 is node 3.
  const int node = axis->physicalNumberDac - 1;
  std::vector<double> values;
  // EWS is left out because its range variable receives the status and is not an input.
  if (info.op != Op::Wait && !RangeValues(p, command, values)) return kNoContext;
  values.resize(std::max<size_t>(values.size(), 3), 0.0);  // missing values are 0
  const auto whole = [](double v) { return DoubleToInt32(std::trunc(v)); };
  const int a = whole(values[0]);
  const int b = whole(values[1]);
  const int c = whole(values[2]);
  switch (info.op) {
    case Op::Sequence: {
      const int sequence = p.numbers[0];
      // Everything is captured by value: the request may run after this function has returned and
      // p and values are gone.
      return PostToNode(command, info, [node, sequence, a, b] {
        DriveNodes().SetNodeValue(node, sequence, a, b);
        return int64_t{0};
      });
    }
    case Op::Wait: {
      // The status is the node's status word as the board last wrote it: nothing to wait for.
      const uint32_t state = DriveNodes().GetNodeStatus(node);
      if (p.first == nullptr) return kDone;
      return WriteVariable(*p.first, command, static_cast<double>(state));
    }
    case Op::Write: {
      const int value = whole(p.value);
      return PostToNode(command, info, [node, a, b, c, value] {
        DriveNodes().WriteNodeRegister(node, a, b, c, value);
        return int64_t{0};
      });
    }
    case Op::Read: {
      if (const int16_t storable = StorableVariable(*p.result, command); storable != kDone) {
        return storable;
      }
      // The operations are fetched through DriveNodes when the request runs, so a replacement set
      // in the meantime is the one used.
      NodeRequest read = [node, a, b, c] {
        return int64_t{DriveNodes().ReadNodeRegister(node, a, b, c)};
      };
      if (command.programContext == nullptr) {
        // Nobody comes back for it: the value goes into the global when it arrives.
        const int index = p.result->index;
        // Only the index is captured, since the command may not be there when the answer comes;
        // StorableVariable has already checked its range.
        return PostToNode(command, info, std::move(read), [index](CommandRecord*, int64_t value) {
          GlobalVariables[index] = static_cast<double>(static_cast<int32_t>(value));
        });
      }
      // Set up before posting, because the answer delivers its value into this state.
      ExecutorState* state = BeginExecutorState(command, kReadCode, kNodeReadPhase);
      if (state == nullptr) return kNotOneAxis;
      (void)RunAgainOnReturn(command);
      const int16_t posted =
          PostToNode(command, info, std::move(read), [](CommandRecord* waiter, int64_t value) {
            // If the state has ended meanwhile, the value is dropped.
            if (ExecutorState* s = ExecutorStateOf(*waiter, kReadCode)) s->value = value;
          });
      // A state left behind by a failed post would make the next run take itself for the return of
      // a read.
      if (posted != kDone) EndExecutorState(command);
      return posted;
    }
    default:
      return kDone;
  }
}

}  // namespace

void SetDriveNodeOperations(DriveNodeOperations* operations) {
  // Null brings the default back. The pointer is kept without ownership, so the object must
  // outlive every request that may still use it.
  g_nodes.store(operations != nullptr ? operations : &g_defaultNodes);
}
DriveNodeOperations& DriveNodes() { return *g_nodes.load(); }

int16_t ExecEtelInstruction(CommandRecord& command) {
  const OpInfo* info = nullptr;
  for (const OpInfo& candidate : kOps) {
    if (PackInstructionCode(candidate.name) == command.instruction->code) info = &candidate;
  }
  if (info == nullptr) return ResultCode(InstructionResult::UnknownCode);
  InstructionArgument a[kMostArguments];
  const int n = ReadArguments(command, a, kMostArguments);
  Parsed p;
  // The second pass parses again, since the pointers in p refer to this call's argument array.
  const int16_t parsed = Parse(*info, a, n, command, p);
  // Looked up before the parse result is tested, so that the state is ended even when the
  // arguments no longer parse.
  if (const ExecutorState* state = ExecutorStateOf(command, kReadCode)) {
    // Back from the module's or the node's read: its value into the result variable.
    const double value = state->phase == kNodeReadPhase
                             ? static_cast<double>(static_cast<int32_t>(state->value))
                             : g_readPlaces[state->value % kReadPlaces];
    // The value is taken out above, because the state must not be used after this.
    EndExecutorState(command);
    return parsed == kDone ? WriteVariable(*p.result, command, value) : parsed;
  }
  if (parsed != kDone) return parsed;
  // CLM and ECM have no node operation, so they take the module road even without the module and
  // get its answer for that case.
  const bool moduleRoad = EtelModule().loaded || info->op == Op::Function || info->op == Op::Direct;
  return moduleRoad ? ModuleRoad(command, *info, p) : NodeRoad(command, *info, p);
}
