#pragma once
// One value of an axis read from the driver (command 13, 143 bytes): the position, the
// status bits, the system error bits of "SYSTEM" and the other parameters the real-time
// tick shows. The request is offered first to the drive modules that drive axes (ETEL,
// TwinCAT, CANopen DS, controller: the first that takes it answers), else it goes to the
// driver. Names are cut to the request's 8-byte field.
//
// The offer itself (OfferToAxisModules) serves every request a drive module may take in
// place of the driver: the manual commands and the register methods use it too.
#include <cstddef>
#include <cstdint>
#include <span>

#include "server/devicelink/device_services.h"
#include "server/devicelink/driver_protocol.h"

// ---- the drive modules' IfDrive entries ----

// The orders requests are offered in: Pellor drives no jog and reads no value.
inline constexpr DriveModule kEveryModule[] = {DriveModule::Etel, DriveModule::TwinCat,
                                               DriveModule::CanOpen, DriveModule::Pellor,
                                               DriveModule::Controller};
inline constexpr DriveModule kModulesWithoutPellor[] = {
    DriveModule::Etel, DriveModule::TwinCat, DriveModule::CanOpen, DriveModule::Controller};

// The module that took a request, and its answer word.
struct ModuleTake {
  bool taken = false;
  DriveModule module = DriveModule::Etel;
  int16_t answer = 0;
  int result = 0;  // IfDrive's own: 1 accepted, completion follows; other non-zero: done
};

// Offers the request to the IfDrive entry of each loaded module in order; the first that
// takes it answers, the rest are not asked. resetCode, when not 0, is written to the
// request's code before each offer (a module that declines may have changed it). command is
// the server command the request completes: the modules are given a new token for it
// (IssueModuleToken), which their done callback names; null for the manual commands and the
// reads, which wait for nobody at the module (token 0).
ModuleTake OfferToAxisModules(std::span<const DriveModule> order, VosDrvCommandRecord* request,
                              int type, int16_t resetCode = 0, CommandRecord* command = nullptr);

// ---- the axis read ----

// Parameter numbers of the axis read.
enum class AxisParameter : uint8_t {
  Status = 0,  // the axis's status bits
  Value1 = 1,  // a watched value (kind 3)
  Position = 2,
  Value14 = 14,        // a watched value (kind 5)
  SystemErrors = 100,  // with "SYSTEM": one bit per machine group in error
  DriveValue = 103,    // the drive value of the axis error text
};

#pragma pack(push, 1)
// The one 143-byte register record of codes 13, 14 and 25: up to eight elements, each a name
// and a value, and the register (parameter) number. The axis read, the register methods of
// the object, the ISO executors' register writes and the channel end all use it.
struct AxisParameterRequest {
  VosDrvCommandRecord header;  // code 13, id kAxisReadId (or the caller's), length 143
  int16_t count = 1;           // entries
  uint8_t parameter = 0;       // AxisParameter, or the register number of a write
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
static_assert(offsetof(AxisParameterRequest, entries) +
                  offsetof(AxisParameterRequest::Entry, value) ==
              23);
// The same record under the names of its two uses by the ISO heads.
using AxisRegisterRead = AxisParameterRequest;
using AxisRegisterWrite = AxisParameterRequest;

constexpr int16_t kAxisParameterCode = 13;
inline constexpr int16_t kAxisRegisterWriteCode = 14;
// The core's spindle speed command (a spindle's name and its speed through an axis handle);
// a spindle's speed percentage is a register write (register 56) instead.
inline constexpr int16_t kSpindleSpeedCode = 24;
constexpr int kAxisParameterType = 13;  // the request type the modules see
constexpr char kSystemAxisName[] = "SYSTEM";

// Who is asked: the modules and then the driver, or the driver alone (an element no module
// drives, such as a virtual axis).
enum class AxisReadRoute { ModulesThenDriver, DriverOnly };

// A read and how it went: read is false when the module that took it answered non-zero or
// the driver refused it; code is that answer, or the driver's status.
struct AxisParameterReading {
  double value = 0.0;
  bool read = false;
  int16_t code = 0;
};

// The request's identifier: -1 for the status reads; the program-start reset of an ISO
// head sends its own (kHeadResetReadId).
inline constexpr int16_t kAxisReadId = -1;
inline constexpr int16_t kHeadResetReadId = 7000;

// Caller holds ExecutiveLock (the modules' IfDrive is called with it held).
AxisParameterReading TryReadAxisParameter(const char* name, AxisParameter parameter,
                                          AxisReadRoute route = AxisReadRoute::ModulesThenDriver,
                                          int16_t id = kAxisReadId);
// The value answered for the named axis, whoever answered (0 when nobody does).
double ReadAxisParameter(const char* name, AxisParameter parameter);
