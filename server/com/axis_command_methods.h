#pragma once
// The object's axis command methods: manual commands on a named or numbered element, the
// motion handles that run one automation instruction at a time, and the system's dynamics.
// Each answers the method's result (0 done or accepted, 1 refused with *piError set).
//
//   SendCommandAxis                   1 no driver device · 2 no such element (or a name
//                                     that does not fit the request, or an iKindName
//                                     other than 1 and 2) · 3 unknown partner or kind ·
//                                     4 refused (busy, blocked, refused by the driver or
//                                     a module, a configuration that cannot move the axis,
//                                     a target beyond a referenced axis's travel limit) or
//                                     not for that element, or a velocity, acceleration,
//                                     deceleration or (a move's) position that is NaN or
//                                     infinite (never for a stop) · 6 a global stop is pending
//   ChangeOnFlyDinamicParameterAxis   1 · 2 (as above) · 3 a value NaN or infinite; nothing
//                                     is sent
//   OpenHandleAxes                    1; *piHandle a handle of pool 4 (0 when none is left)
//   CommandMotionAxes                 1 · 5 does not compile · 6 · (through an object) 2 a
//                                     handle the object did not open, or closed
//   CloseHandleAxes                   2 neither open nor holding a command; the driver
//                                     device is not checked
//   ChangeDinamicParameterSystem      1 · 2 the driver refused, or a value it would ignore
//                                     or that would stop all motion (nothing is sent)
//   ChangeDinamicParameterSpeedSystem 1 · 2 the driver refused a spindle, or its name does not
//                                     fit the record (the rest unsent)
//   GetVirtualAxesPositions           1 · 2 a name that does not fit; else result 0 with
//                                     *piError the driver's status
//
// CommandMotionAxes parks its command on the parked-handle list between calls (the
// executive does, once the instruction has run); the next call with that handle requeues it,
// so the handle's state in the driver carries over. Command "ABC" always makes a new one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/executive/manual_axis_commands.h"

struct CommandRecord;
struct GpInstruction;
namespace win32 {
class CriticalSection;
}

// owner: the client object that calls (a jog records it; see StopJogsOwnedBy).
int SendCommandAxisMethod(const void* owner, int iKindName, std::string_view sAxisName,
                          int iNumberAxis, int iKindCommand, double dPosition, int iMode,
                          double dVelocity, double dAcceleration, double dDecelleration,
                          int* piError);
int ChangeOnFlyDinamicParameterAxisMethod(int iKindName, std::string_view sAxisName,
                                          int iNumberAxis, int iMode, double dVelocity,
                                          double dAcceleration, double dDecelleration,
                                          int* piError);
// The error of a motion handle that is not open (never opened, closed, or, through an object,
// another object's).
constexpr int kNotAnOpenAxisHandle = 2;
int OpenHandleAxesMethod(int* piHandle, int* piError);
int CommandMotionAxesMethod(int iHandle, std::string_view sCommand, std::string_view sParameters,
                            int iNotifyRequest, int* piError, int iCookie);
int CloseHandleAxesMethod(int iHandle, int* piError);
int ChangeDinamicParameterSystemMethod(double dVelocity, double dAcceleration,
                                       double dDecelleration, double dVelocityPerc,
                                       double dAccelerationPerc, double dDecellerationPerc,
                                       int* piError);
// What is wrong with the six values of ChangeDinamicParameterSystem ("dVelocityPerc = 0"),
// empty when the driver takes them all: each limit 0 (the machine's own) or at least 1,
// the speed override above 0 and at most 100, the other two 0 (100 %) or 1 to 100.
std::string SystemDynamicsProblem(const std::array<double, 6>& values);
int ChangeDinamicParameterSpeedSystemMethod(double dVelocityPerc, int* piError);
// dElements: the client's 32 doubles; the first ten receive the answer, the rest stay.
int GetVirtualAxesPositionsMethod(std::string_view sAxisX, std::string_view sAxisY,
                                  double dToolDimension, int iAbsolute, int iKindRead,
                                  double* dElements, int* piError);

// Guards every search and change of the parked-handle list made by these methods; taken
// after ExecutiveLock.
win32::CriticalSection& AxisHandleLock();

#pragma pack(push, 1)
// System dynamics (code -20, 60 bytes).
struct SystemDynamicsRecord {
  VosDrvCommandRecord header;
  double velocity;
  double acceleration;
  double deceleration;
  double velocityPerc;
  double accelerationPerc;
  double decelerationPerc;
};
// Virtual-pair positions (code -23, 118 bytes).
struct VirtualPositionsRecord {
  VosDrvCommandRecord header;
  char axisX[8];  // the first 8 bytes of each name, as they are
  char axisY[8];
  int16_t kindRead;  // bit 1: absolute
  double toolDimension;
  double results[10];  // the answer
};
// Handle release (code 0, 12 bytes): the header alone, the handle as its id.
#pragma pack(pop)
static_assert(offsetof(VirtualPositionsRecord, axisX) == 12);
static_assert(offsetof(VirtualPositionsRecord, axisY) == 20);
static_assert(offsetof(VirtualPositionsRecord, kindRead) == 28);
static_assert(offsetof(VirtualPositionsRecord, toolDimension) == 30);
static_assert(offsetof(VirtualPositionsRecord, results) == 38);
static_assert(sizeof(VirtualPositionsRecord) == 118);
static_assert(sizeof(SystemDynamicsRecord) == 60);
static_assert(offsetof(SystemDynamicsRecord, velocity) == 12);
static_assert(offsetof(SystemDynamicsRecord, decelerationPerc) == 52);

constexpr int16_t kSystemDynamicsCode = -20;
constexpr int kSystemDynamicsType = -20;
constexpr int16_t kVirtualPositionsCode = -23;
constexpr int16_t kAbsoluteReadBit = 0x0002;
constexpr uint8_t kSpindleSpeedRegister = 56;  // a spindle's speed percentage
constexpr int16_t kHandleReleaseCode = 0;
constexpr int16_t kServiceReleaseOperation = 5;
