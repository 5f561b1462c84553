#pragma once
// What the motion family's handlers share: the argument reading, the naming of axes, the
// request record's life (offer to the modules, send, park, report) and the result codes.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

#include "server/config/element_definitions.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/driver_protocol.h"
#include "server/executive/language_runtime.h"
#include "server/executive/manual_axis_commands.h"
#include "server/executive/motion_signal_rows.h"
#include "server/language/instruction_arguments.h"
#include "server/language/motion_instructions.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace motion_family {

constexpr int16_t kDone = ResultCode(InstructionResult::Done);
constexpr int16_t kLabelNotFound = ResultCode(InstructionResult::LabelNotFound);
constexpr int16_t kNotAVariable = ResultCode(InstructionResult::NotAVariable);
constexpr int16_t kExpressionError = ResultCode(InstructionResult::ExpressionError);
constexpr int16_t kBadArgument = ResultCode(InstructionResult::BadArgument);
constexpr int16_t kCannotOpen = ResultCode(InstructionResult::CannotOpen);
constexpr int16_t kNotOneAxis = ResultCode(InstructionResult::NotOneAxis);
constexpr int16_t kReported = ResultCode(InstructionResult::Silent);
constexpr int16_t kDuplicateLabel = ResultCode(InstructionResult::NotLogged);
constexpr int16_t kNoContext = ResultCode(InstructionResult::NoContext);
constexpr int16_t kUnknownCode = ResultCode(InstructionResult::UnknownCode);

constexpr int kNameChars = 7;  // the 8-byte name fields keep their NUL

// The modules the settings' HandlerDrive reaches (Pellor drives no setting).
constexpr std::initializer_list<DriveModule> kSettingModules = {
    DriveModule::Etel, DriveModule::TwinCat, DriveModule::CanOpen, DriveModule::Controller};

// ---- arguments ----

struct Arguments {
  InstructionArgument list[kMostArguments];
  int count = 0;
};

// The helpers every instruction of the family runs are inline: the motion instructions are
// timed against the bare send of their request.
inline void ReadAll(const CommandRecord& command, Arguments& arguments) {
  arguments.count = ReadArguments(command, arguments.list, kMostArguments);
}

enum class ValueRead { Ok, Failed, NotFinite };

inline ValueRead ReadValue(InstructionArgument& argument, const CommandRecord& command,
                           double& value) {
  if (!ArgumentValue(argument, &command, value)) return ValueRead::Failed;
  return std::isfinite(value) ? ValueRead::Ok : ValueRead::NotFinite;
}

// A value where the handler's rule for a failed evaluation is failCode (NaN and infinities
// give -105).
inline bool Value(InstructionArgument& argument, const CommandRecord& command, double& value,
                  int16_t failCode, int16_t& result) {
  switch (ReadValue(argument, command, value)) {
    case ValueRead::Ok:
      return true;
    case ValueRead::Failed:
      result = failCode;
      return false;
    case ValueRead::NotFinite:
      result = kBadArgument;
      return false;
  }
  return false;
}

inline bool EndsWith(const InstructionArgument& argument, char separator) {
  return argument.separator == separator;
}

// The optional "m:" before the first argument: its value into modifier (left as it is without
// one). The index of the first argument after it, or -1 with result set when the value fails
// (failCode, or -105 for NaN and infinities).
inline int ReadModifier(Arguments& arguments, const CommandRecord& command, int16_t failCode,
                        double& modifier, int16_t& result) {
  if (arguments.count == 0 || !EndsWith(arguments.list[0], ':')) return 0;
  return Value(arguments.list[0], command, modifier, failCode, result) ? 1 : -1;
}

struct Pair {
  const InstructionArgument* name;
  double value;
};

// [m:] a, p {, a, p}; with colonEndsList the ':' after a value ends the list at next. A
// value that fails gives failCode, a P parameter as a name or a name without its value
// -103; no pair is no failure (pairCount 0).
inline int16_t ReadPairs(Arguments& arguments, const CommandRecord& command, bool colonEndsList,
                         int16_t failCode, double& modifier,
                         std::array<Pair, kMostArguments>& pairs, int& pairCount, int& next) {
  int16_t result = kDone;
  modifier = 0.0;
  pairCount = 0;
  next = 0;
  int i = ReadModifier(arguments, command, failCode, modifier, result);
  if (i < 0) return result;
  while (i < arguments.count) {
    const InstructionArgument& name = arguments.list[i];
    if (name.kind == static_cast<int16_t>(ArgumentKind::Parameter)) return kExpressionError;
    if (i + 1 >= arguments.count) return kExpressionError;  // a name without its value
    double value = 0.0;
    if (!Value(arguments.list[i + 1], command, value, failCode, result)) return result;
    pairs[pairCount++] = {&name, value};
    i += 2;
    if (colonEndsList && EndsWith(arguments.list[i - 1], ':')) break;
  }
  next = i;
  return kDone;
}

// ---- names ----

// A name as the requests carry it: at most 7 characters and the terminator.
struct ElementName {
  char text[8] = {};
  std::string_view View() const { return std::string_view(text, strnlen(text, sizeof text)); }
};

// The text that names an element: a G or L variable names the element of its value.
std::string_view NameText(const InstructionArgument& argument, char (&buffer)[16]);

inline std::string_view FieldView(const char* field, size_t size) {
  return std::string_view(field, strnlen(field, size));
}

// False when the name is empty or does not fit whole (a cut name could address another).
inline bool Fits(std::string_view name, ElementName& out) {
  if (name.empty() || name.size() > kNameChars) return false;
  std::memcpy(out.text, name.data(), name.size());
  out.text[name.size()] = '\0';
  return true;
}

// A name that matches no element, evaluated as an element number; false when it fails.
bool ElementNumberOf(std::string_view text, const CommandRecord& command, int32_t& number);

// The configured name an axis argument addresses (physical names, then either name of a
// pair; then its value as a physical axis number, then as a pair number); false when none,
// or when the name does not fit the request's field.
// The same name as the axis tables hold it (up to 31 characters); empty when none.
std::string_view ConfiguredAxisName(const InstructionArgument& argument,
                                    const CommandRecord& command);
inline bool AxisNameOf(const InstructionArgument& argument, const CommandRecord& command,
                       ElementName& out) {
  return Fits(ConfiguredAxisName(argument, command), out);
}

// The number of the point of the table of kind, of type pointKind, that an argument names
// (a number or expression, else the text as written); 0 when none.
int16_t PointNumber(InstructionArgument& argument, const CommandRecord& command, ElementKind kind,
                    IoPointKind pointKind);

// ---- modules ----

bool EtelLoaded();
bool CanOpenLoaded();

inline bool ServoOnRunning() { return ServoOnPending.load() != 0; }
// A move asked while the servo-on request runs at the driver would reach axes that are not on
// yet: the task waits kServoOnPollMs on the timed-wait list and the instruction runs again
// when it comes back, until the servo on has ended (the driver ends it within its own
// bound); a servo on that failed then fails the move as the driver refuses it. A command
// without a context cannot come back: -105, nothing sent.
constexpr uint32_t kServoOnPollMs = 10;
int16_t WaitForServoOn(CommandRecord& command);

// The command waits on list with its wait record (in place of any earlier one) and code.
inline void ParkWithRecord(CommandRecord& command, ArgumentRecord* record, CommandList* list,
                           int32_t code) {
  if (command.requestArgument != nullptr) {
    ArgumentPool.RecycleArgument(ArgumentList, command.requestArgument);
  }
  command.requestArgument = record;
  command.commandCode = code;
  command.returnList = command.owner;
  CommandPool.MoveCommand(command.owner, list, &command);
}

// ---- the request's life ----

// The request record of one instruction: handed back unless it went with the command.
class Request {
 public:
  explicit Request(CommandRecord& command) : command_(command) {
    record_ = ArgumentPool.NewArgument(ArgumentList);  // handed out zeroed
  }
  ~Request() {
    if (record_ != nullptr) ArgumentPool.RecycleArgument(ArgumentList, record_);
    if (binding_ != nullptr) ArgumentPool.RecycleArgument(ArgumentList, binding_);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  bool Ok() const { return record_ != nullptr; }
  ArgumentRecord& Record() { return *record_; }
  uint8_t* Bytes() { return record_->data; }
  VosDrvCommandRecord& Header() { return *reinterpret_cast<VosDrvCommandRecord*>(record_->data); }
  AxisMotionRequest& List() { return *reinterpret_cast<AxisMotionRequest*>(record_->data); }

  void Begin(int16_t code, int16_t id, uint16_t length) {
    Header().code = code;
    Header().id = id;
    Header().length = length;
    record_->length = length;
  }
  // The task's handle as the request's and the command's open motion.
  void BeginForTask(int16_t code, uint16_t length) {
    Begin(code, command_.handle, length);
    command_.motionOpen = command_.handle;
  }

  // The command waits on list with the wait kind; the record goes with it.
  void Park(CommandList* list, MotionCode kind) {
    if (command_.requestArgument != nullptr) {
      ArgumentPool.RecycleArgument(ArgumentList, command_.requestArgument);
    }
    record_->length = Header().length;
    command_.requestArgument = record_;
    record_ = nullptr;
    if (binding_ != nullptr) {
      if (command_.resultArgument != nullptr) {
        ArgumentPool.RecycleArgument(ArgumentList, command_.resultArgument);
      }
      command_.resultArgument = binding_;
      binding_ = nullptr;
    }
    command_.commandCode = static_cast<int32_t>(kind);
    command_.returnList = command_.owner;
    CommandPool.MoveCommand(command_.owner, list, &command_);
  }

  // The driver's answer: pending parks, a failed status is reported.
  int16_t SendToDriver(MotionCode kind) {
    record_->length = Header().length;
    SendDriverCommand(&Header());
    if (Header().pending != 0) {
      Park(MotionWaitList, kind);
      return kDone;
    }
    return Failed(Header().status);
  }

  // The result binding that parks with the command (the completion stores from it and
  // jumps); null when the pool is empty.
  MotionResultArgument* Binding() {
    if (binding_ == nullptr) binding_ = ArgumentPool.NewArgument(ArgumentList);
    if (binding_ == nullptr) return nullptr;
    binding_->length = sizeof(MotionResultArgument);
    return reinterpret_cast<MotionResultArgument*>(binding_->data);
  }

  // The first module of order that takes the request (the command is named to it).
  ModuleTake Offer(std::span<const DriveModule> order, int type) {
    return OfferToAxisModules(order, &Header(), type, 0, &command_);
  }

  // The request to the driver as it stands; true when it is still pending there.
  bool Send() {
    record_->length = Header().length;
    SendDriverCommand(&Header());
    return Header().pending != 0;
  }

  int16_t Failed(int status) {
    if (status == 0) return kDone;
    ReportInstructionError(command_, command_.instruction, MessageId::MotionRequestError, status);
    return kReported;
  }

  // Offered to the axis modules in their order; the first that takes it decides. parkOnAny:
  // every non-zero take waits for the module (HLC, homing), else only a take of 1 does.
  // Nobody takes it: the driver, with driverLength.
  int16_t OfferThenSend(int type, MotionCode moduleKind, MotionCode driverKind, bool parkOnAny,
                        uint16_t driverLength) {
    const ModuleTake take = OfferToAxisModules(kEveryModule, &Header(), type, 0, &command_);
    if (take.taken) {
      const int16_t status = take.answer != 0 ? take.answer : Header().status;
      if (status != 0) return Failed(status);
      if (parkOnAny || take.result == 1) Park(ModuleWaitListOf(take.module), moduleKind);
      return kDone;
    }
    Header().length = driverLength;
    return SendToDriver(driverKind);
  }

  // HandlerDrive of every loaded setting module, then the driver.
  int16_t HandThenSend(int type, MotionCode kind) {
    OfferToDriveModules(kSettingModules, &command_, &Header(), type);
    return SendToDriver(kind);
  }

 private:
  CommandRecord& command_;
  ArgumentRecord* record_ = nullptr;
  ArgumentRecord* binding_ = nullptr;
};

}  // namespace motion_family
