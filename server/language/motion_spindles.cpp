// The spindle speed request SPD, the timed wait TMM and the small output request SBO.
//
// SPD keeps a spindle's request state in the fields the I/O-wait thread reads: turning (0
// idle, 1 a request runs at the driver, 2 a change waits for it), commandedSpeed (the speed
// asked) and commandValues (the change's speed, acceleration and deceleration).
//
// Readings where the literal forms would mislead (each tested):
// - TMM with a value that fails gives -103 and with a second argument -105 (literally 0 and
//   no wait); t is bounded to 2^31 - 1 ms; a Campionatura of 0 or less counts as 10000 us;
// - a NaN or infinite value gives -105 before any request.
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/win32/clock.h"
#include "server/config/element_definitions.h"
#include "server/config/expression_evaluator.h"
#include "server/config/system_elements.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/executive/io_wait_threads.h"
#include "server/executive/service_signal_thread.h"
#include "server/executive/worker_threads.h"
#include "server/language/motion_handlers.h"
#include "server/language/motion_request.h"
#include "server/records/general_parameters.h"

namespace motion_family {
namespace {

constexpr int16_t kSpindleCode = 24;
constexpr uint16_t kSpindleBytes = 44;
constexpr int16_t kSpindleStateCode = 25;
constexpr uint32_t kSupervisionMs = 10000;
constexpr int32_t kIoWaitKind = 5;
constexpr int16_t kOutputCode = 18;
constexpr uint16_t kOutputBytes = 15;
constexpr int16_t kTimedServiceOperation = 3;
constexpr int32_t kDefaultCampionaturaUs = 10000;

// The state word of a spindle (code 25, kind 0, the task's handle); false when refused, the
// refusal reported.
bool ReadSpindleState(CommandRecord& command, const ElementName& name, uint32_t& bits,
                      int16_t& result) {
  Request request(command);
  if (!request.Ok()) {
    result = kBadArgument;
    return false;
  }
  request.BeginForTask(kSpindleStateCode, sizeof(AxisParameterRequest));
  auto& list = *reinterpret_cast<AxisParameterRequest*>(request.Bytes());
  list.count = 1;
  list.parameter = 0;
  std::memcpy(list.entries[0].name, name.text, sizeof list.entries[0].name);
  (void)request.Send();
  if (request.Header().status != 0) {
    result = request.Failed(request.Header().status);
    return false;
  }
  const double state = list.entries[0].value;
  bits = std::isfinite(state) ? static_cast<uint32_t>(DoubleToInt32(state)) : 0;
  return true;
}

// The I/O-wait entry of a spindle's supervision; the command waits for it on IoWaitList.
int16_t SuperviseSpindle(CommandRecord& command, uint32_t code, int index,
                         const SpindleDefinition& spindle) {
  ArgumentRecord* record = ArgumentPool.NewArgument(ArgumentList);
  if (record == nullptr) return kBadArgument;
  auto& wait = *reinterpret_cast<IoWaitRecord*>(record->data);
  record->length = sizeof wait;
  wait.code = code;
  wait.count = 1;
  wait.points[0] = static_cast<int16_t>(index);
  wait.startTick = win32::CurrentClock().TickCount();
  wait.endTick = wait.startTick + kSupervisionMs;
  wait.timeoutMs = static_cast<int32_t>(kSupervisionMs);
  std::memcpy(wait.label, spindle.name, std::min(sizeof wait.label - 1, sizeof spindle.name));
  ParkWithRecord(command, record, IoWaitList, kIoWaitKind);
  WorkerEvent(WorkerId::IoWait).Set();
  return kDone;
}

}  // namespace

int16_t RunSpindle(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  if (arguments.count == 0) return kDone;
  if (arguments.count > 4) return kExpressionError;
  ElementName name;
  char buffer[16];
  const std::string_view text = NameText(arguments.list[0], buffer);
  int index = FindSpindleIndex(text);
  if (index < 0) {
    int32_t number = 0;
    if (ElementNumberOf(text, command, number)) {
      for (int i = 0; i < SpindleCount && i < kSpindleTableSlots; ++i) {
        if (SpindleTable[i] != nullptr && SpindleTable[i]->number == number) index = i;
        if (index >= 0) break;
      }
    }
  }
  if (index < 0 || index >= kSpindleTableSlots || SpindleTable[index] == nullptr) {
    return kBadArgument;
  }
  SpindleDefinition& spindle = *SpindleTable[index];
  if (!Fits(FieldView(spindle.name, sizeof spindle.name), name)) return kBadArgument;
  if (arguments.count < 2) return kDone;  // no speed: nothing to do
  double values[3] = {};
  int16_t result = kDone;
  for (int i = 1; i < arguments.count; ++i) {
    if (!Value(arguments.list[i], command, values[i - 1], kExpressionError, result)) return result;
  }
  const double speed = values[0];
  const double override = SpindleSpeedOverride.load();
  const double adjusted = speed * (1.0 + override * 0.01);
  if (override != 0.0) LastSpindleSpeed = speed;

  if (Settings().SPDLockCommandRunning != 0) {
    bool change = speed != 0.0;
    if (!change) {
      uint32_t bits = 0;
      if (!ReadSpindleState(command, name, bits, result)) return result;
      if ((bits & 2) != 0) {
        change = true;
      } else if ((bits & 1) != 0) {
        return SuperviseSpindle(command, WaitCode("SPD "), index, spindle);
      } else {
        spindle.turning = 0;
        spindle.commandedSpeed = 0.0;
        return kDone;
      }
    }
    if (change && spindle.turning != 0) {
      spindle.commandValues[0] = adjusted;
      spindle.commandValues[1] = values[1];
      spindle.commandValues[2] = values[2];
      if (spindle.turning != 1) return kDone;  // the pending change takes the new values
      spindle.turning = 2;
      return SuperviseSpindle(command, kSpindleRestartWaitCode, index, spindle);
    }
  }

  if (ServoOnRunning()) return kDone;
  Request request(command);
  if (!request.Ok()) return kBadArgument;
  request.BeginForTask(kSpindleCode, kSpindleBytes);
  std::memcpy(request.Bytes() + 12, name.text, sizeof name.text);
  StoreField<double>(request.Bytes(), 20, adjusted);
  StoreField<double>(request.Bytes(), 28, values[1]);
  StoreField<double>(request.Bytes(), 36, values[2]);
  if (request.Send()) {
    spindle.turning = 1;
    spindle.commandedSpeed = adjusted;
    request.Park(MotionWaitList, MotionCode::Spd);
    return kDone;
  }
  spindle.turning = 0;
  spindle.commandedSpeed = 0.0;
  // A stop the driver refuses stays unreported: the spindle stands then.
  if (speed == 0.0) return kDone;
  return request.Failed(request.Header().status);
}

int16_t WaitTimed(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  if (arguments.count != 1) return kBadArgument;
  double t = 0.0;
  int16_t result = kDone;
  if (!Value(arguments.list[0], command, t, kExpressionError, result)) return result;
  constexpr double kLongest = std::numeric_limits<int32_t>::max();
  if (t > kLongest) t = kLongest;

  if (t > FieldbusLoaderSettings().TempoPrecisoTMM) {
    ArgumentRecord* window = ArgumentPool.NewArgument(ArgumentList);
    if (window == nullptr) return kBadArgument;
    const uint32_t now = win32::CurrentClock().TickCount();
    window->startTick = now;
    window->endTick = now + static_cast<uint32_t>(std::trunc(t));
    ParkWithRecord(command, window, TimedWaitList, kIoWaitKind);
    return kDone;
  }
  int32_t sampling = Settings().Campionatura;
  if (sampling <= 0) sampling = kDefaultCampionaturaUs;
  const double cycles = std::trunc(t * 1000.0 / sampling);
  if (!(cycles > 0.0)) {
    command.stepCounter = 0;
    return kDone;
  }
  VosDrvServiceRecord service{};
  service.operation = kTimedServiceOperation;
  service.handle = command.handle;
  service.count = 1;
  service.value = static_cast<int32_t>(cycles);
  command.motionOpen = command.handle;
  SendServiceCommand(&service);
  if (service.result != 0) {
    ReportInstructionError(command, command.instruction, MessageId::MotionRequestError,
                           service.result);
    return kReported;
  }
  ArgumentRecord* record = ArgumentPool.NewArgument(ArgumentList);
  if (record == nullptr) return kBadArgument;
  WriteServiceRecord(*record, service);
  ParkWithRecord(command, record, ServiceWaitList, kServiceWaitCode);
  return kDone;
}

int16_t SetDriverOutput(CommandRecord& command) {
  Arguments arguments;
  ReadAll(command, arguments);
  if (arguments.count != 3) return kBadArgument;
  double values[3] = {};
  int16_t result = kDone;
  for (int i = 0; i < 3; ++i) {
    if (!Value(arguments.list[i], command, values[i], kBadArgument, result)) return result;
  }
  if (ServoOnRunning()) return kDone;
  Request request(command);
  if (!request.Ok()) return kBadArgument;
  request.BeginForTask(kOutputCode, kOutputBytes);
  StoreField<int16_t>(request.Bytes(), 12, static_cast<int16_t>(DoubleToInt32(values[1])));
  StoreField<uint8_t>(request.Bytes(), 14, static_cast<uint8_t>(DoubleToInt32(values[2])));
  return request.SendToDriver(MotionCode::Sbo);
}

}  // namespace motion_family
