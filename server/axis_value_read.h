#pragma once
// One value of an axis read from the driver (command 13, 143 bytes): the position, the
// status bits, the system error bits of "SYSTEM" and the other parameters the real-time
// tick shows. The request is offered first to the drive modules that drive axes (ETEL,
// TwinCAT, CANopen DS, controller: the first that takes it answers), else it goes to the
// driver. Names are cut to the request's 8-byte field.
#include <cstddef>
#include <cstdint>

#include "server/driver_protocol.h"

// Parameter numbers of the axis read.
enum class AxisParameter : uint8_t {
  Status = 0,        // the axis's status bits
  Value1 = 1,        // a watched value (kind 3)
  Position = 2,
  Value14 = 14,      // a watched value (kind 5)
  SystemErrors = 100,  // with "SYSTEM": one bit per machine group in error
  DriveValue = 103,  // the drive value of the axis error text
};

#pragma pack(push, 1)
struct AxisParameterRequest {
  VosDrvCommandRecord header;  // code 13, id -1, length 143
  int16_t count = 1;           // entries
  uint8_t parameter = 0;       // AxisParameter
  struct Entry {
    char name[8];
    double value;
  } entries[8] = {};
};
#pragma pack(pop)
static_assert(sizeof(AxisParameterRequest) == 143);
static_assert(offsetof(AxisParameterRequest, count) == 12);
static_assert(offsetof(AxisParameterRequest, parameter) == 14);
static_assert(offsetof(AxisParameterRequest, entries) == 15);
static_assert(offsetof(AxisParameterRequest, entries) + offsetof(AxisParameterRequest::Entry, value) == 23);

constexpr int16_t kAxisParameterCode = 13;
constexpr char kSystemAxisName[] = "SYSTEM";

// The value answered for the named axis (0 when nobody answers). Caller holds ExecutiveLock
// (the modules' IfDrive is called with it held).
double ReadAxisParameter(const char* name, AxisParameter parameter);
