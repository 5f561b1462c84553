#include "server/com/wait_io_method.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/com/system_status_methods.h"
#include "server/config/element_definitions.h"
#include "server/config/system_elements.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int kNoError = 0;
constexpr int kNothingQueued = -1;
constexpr int kNoDevice = 1;
constexpr int kNoSuchPoint = 2;
constexpr size_t kNameBufferChars = 64;  // the name as the method converts it, terminator included

// A double truncated toward zero into 32 bits; NaN reads 0 and values beyond the range
// stop at its ends (a plain conversion would be undefined there).
int32_t TruncatedToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT32_MAX;
  if (value <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The window's length in ms, truncated; a negative or NaN time reads 0 ms (over at once),
// a huge one stops short of a full turn of the tick counter.
uint32_t WindowMs(double seconds) {
  const double ms = seconds * 1000.0;
  if (std::isnan(ms) || ms <= 0.0) return 0;
  if (ms >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(ms);
}

ElementKind PointKindOf(int iKindIO) {
  switch (iKindIO) {
    case 1:
      return ElementKind::DigitalInput;
    case 2:
      return ElementKind::DigitalOutput;
    case 3:
      return ElementKind::AnalogInput;
    default:
      return ElementKind::None;
  }
}

uint32_t CodeOf(ElementKind kind) {
  switch (kind) {
    case ElementKind::DigitalInput:
      return WaitCode("IDWB");
    case ElementKind::DigitalOutput:
      return WaitCode("ODWB");
    default:
      return WaitCode("IAWB");
  }
}

// The point's number, or 0 when there is none.
int FindPointNumber(ElementKind kind, int iKindName, std::string_view name, int number) {
  if (iKindName == 1) {
    const std::string_view cut = name.substr(0, std::min(name.size(), kNameBufferChars - 1));
    const int slot = FindIoPointSlot(kind, cut);
    return slot < 0 ? 0 : slot + 1;
  }
  if (iKindName == 2) return FindIoPoint(kind, number) != nullptr ? number : 0;
  return 0;
}

// How many points (digital) the width reads, 0 for none; for analog the count of the record.
int DigitalWidthPoints(int iKindValue) {
  switch (iKindValue) {
    case 1:
      return 1;
    case 2:
      return 8;
    case 3:
      return 16;
    default:
      return 0;
  }
}

}  // namespace

int BuildWaitIoRecord(int iKindName, std::string_view sIOName, int iNumberIO, int iKindIO,
                      int iKindValue, double dValueLow, double dValueHigth, double dTimeSec,
                      int iNotifyRequest, uint32_t now, IoWaitRecord* record) {
  const ElementKind kind = PointKindOf(iKindIO);
  if (kind == ElementKind::None) return kNoSuchPoint;
  const int n = FindPointNumber(kind, iKindName, sIOName, iNumberIO);
  if (n == 0) return kNoSuchPoint;
  if (iKindValue == 4) return kind == ElementKind::DigitalOutput ? kNothingQueued : kNoSuchPoint;
  const int points = DigitalWidthPoints(iKindValue);
  if (points == 0) return kNothingQueued;

  IoWaitRecord wait{};
  wait.code = CodeOf(kind);
  if (kind == ElementKind::AnalogInput) {
    if (iKindValue == 1) return kNoSuchPoint;
    // The thread reads the low byte for a count of 1, the signed word for any other count.
    wait.count = static_cast<int16_t>(iKindValue == 2 ? 1 : 16);
    wait.points[0] = static_cast<int16_t>(n);
  } else {
    for (int k = 0; k < points; ++k) {
      if (FindIoPoint(kind, n + k) == nullptr) return kNoSuchPoint;
      wait.points[k] = static_cast<int16_t>(n + k);
    }
    wait.count = static_cast<int16_t>(points);
  }
  wait.lowLimit = TruncatedToInt32(dValueLow);
  wait.highLimit = TruncatedToInt32(dValueHigth);
  if (dTimeSec != 0.0) {
    wait.startTick = now;
    wait.endTick = now + WindowMs(dTimeSec);
  }
  wait.notifyValue = iNotifyRequest;
  *record = wait;
  return kNoError;
}

int WaitIoMethod(int iKindName, std::string_view sIOName, int iNumberIO, int iKindIO,
                 int iKindValue, double dValueLow, double dValueHigth, double dTimeSec,
                 int iNotifyRequest, int* piError) {
  auto refuse = [piError](int error) {
    if (piError != nullptr) *piError = error;
    return 1;
  };
  if (piError != nullptr) *piError = 0;
  if (!DriverDeviceOpen()) return refuse(kNoDevice);
  IoWaitRecord wait{};
  const uint32_t now = win32::CurrentClock().TickCount();
  const int built = BuildWaitIoRecord(iKindName, sIOName, iNumberIO, iKindIO, iKindValue, dValueLow,
                                      dValueHigth, dTimeSec, iNotifyRequest, now, &wait);
  if (built == kNothingQueued) return 0;
  if (built != kNoError) return refuse(built);
  {
    win32::Guard guard(ExecutiveLock());
    ArgumentRecord* argument = ArgumentPool.NewArgument(ArgumentList);
    CommandRecord* command = argument != nullptr ? CommandPool.NewCommand(IoWaitList) : nullptr;
    if (command == nullptr) {
      if (argument != nullptr) ArgumentPool.RecycleArgument(ArgumentList, argument);
      return refuse(kNoSuchPoint);  // no record to carry the wait: nothing queued
    }
    std::memcpy(argument->data, &wait, sizeof wait);
    argument->code = static_cast<int32_t>(wait.code);
    argument->length = static_cast<int32_t>(sizeof wait);
    argument->startTick = wait.startTick;
    argument->endTick = wait.endTick;
    command->requestArgument = argument;
  }
  WorkerEvent(WorkerId::IoWait).Set();
  return 0;
}
