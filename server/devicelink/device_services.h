#pragma once
// The device link as the executive calls it: driver requests, the drive modules'
// HandlerDrive entries and the emergency stop. Each is a small interface behind a global
// accessor, so the executive runs against the real link on a machine and against
// recording fakes in tests.
//
// Defaults while nothing else is installed: the real driver link of driver_link.h, which
// skips every request while no driver device is open (the record is left as the caller
// built it, so the caller sees status 0 and pending 0 and its command completes at once),
// no drive module loaded, and an emergency stop that has nothing to stop.
#include <initializer_list>

#include "server/devicelink/driver_protocol.h"

struct ArgumentRecord;
struct CommandRecord;

// Driver requests on the main handle. The entries beyond the first two have defaults that
// behave as "no driver device": nothing is sent and the record is left as built.
class DriverLink {
 public:
  virtual ~DriverLink() = default;
  // The record's length word gives the in and out size; status and pending are read back
  // from the record.
  virtual void SendDriverCommand(VosDrvCommandRecord* record) = 0;
  // 74 bytes in and out.
  virtual void SendServiceCommand(VosDrvServiceRecord* record) = 0;
  // As SendDriverCommand, through VOSDRV_HANDLING_HEC.
  virtual void SendHecCommand(VosDrvCommandRecord*) {}
  // The driver's one shared area: operation kSharedAreaCreate with a size answers its user
  // address (0: refused, as while another table holds it); kSharedAreaRelease gives it back.
  // Straight to the main handle, outside DriverLock.
  virtual uint32_t RequestSharedArea(uint32_t /*operation*/, uint32_t /*size*/) { return 0; }
  // An I/O point read or write; the record's own length words give the sizes (a write asks
  // for no output). Returns the status word. A failed call leaves the record as it was sent
  // except for status CallFailed.
  virtual int16_t SendPlcRequest(VosDrvPlcRecord*) { return 0; }
  // A point declaration, 24 bytes in and 8 out; returns the status word.
  virtual int16_t SendPlcDeclaration(VosDrvPlcDeclaration*) { return 0; }
  // A user event registration (or the release, kind 0), 6 bytes in and out; false when
  // nothing was registered (no device, or the call failed).
  virtual bool SendEventRegistration(VosDrvEventRegistration*) { return false; }
  // True while a main driver handle is open.
  virtual bool HasMainDevice() const { return false; }
};

DriverLink& CurrentDriverLink();
void SetCurrentDriverLink(DriverLink* link);  // nullptr restores the real driver link

void SendDriverCommand(VosDrvCommandRecord* record);
void SendHecCommand(VosDrvCommandRecord* record);
uint32_t RequestDriverSharedArea(uint32_t operation, uint32_t size);
void SendServiceCommand(VosDrvServiceRecord* record);

// What a caller that completes commands makes of a sent record: status 0 or 1002 is
// accepted and the pending word decides; any other status is a failure.
enum class CommandOutcome {
  Failed,   // the command fails and is recycled
  Done,     // complete at once
  Waiting,  // stays on the motion-wait list until the motion event completes it
};
CommandOutcome DriverCommandOutcome(const VosDrvCommandRecord& record);
bool IsRefused(const VosDrvCommandRecord& answer);  // status neither 0 nor 1002

inline constexpr uint32_t kSharedAreaCreate = 1;
inline constexpr uint32_t kSharedAreaRelease = 0xFFFFFFFF;
inline constexpr uint32_t kSharedAreaMostBytes = 16u * 1024 * 1024;

// A request record that holds the shared area while its command waits (HEC's table): its
// code word is kHoldsSharedArea and its endTick the area's size. Given back, and the mark
// cleared, by GiveBackSharedArea when the command ends, however it ends.
inline constexpr int32_t kHoldsSharedArea = 0x31434548;  // "HEC1"
void GiveBackSharedArea(ArgumentRecord* record);

// The drive modules bound by name, in the server's order.
enum class DriveModule : int {
  Etel = 0,
  TwinCat = 1,
  CanOpen = 2,  // CANopen DS401/DS402
  Pellor = 3,
  Controller = 4,
};

class DriveModules {
 public:
  virtual ~DriveModules() = default;
  // True when the module is loaded and its HandlerDrive entry is bound.
  virtual bool HasHandlerDrive(DriveModule module) const = 0;
  // HandlerDrive+word (command, request record, type): non-zero when the module refuses the
  // request (only a task hold looks at it).
  virtual int HandlerDrive(DriveModule module, CommandRecord* command, VosDrvCommandRecord* request,
                           int type) = 0;
};

DriveModules& CurrentDriveModules();
void SetCurrentDriveModules(DriveModules* modules);  // nullptr restores "none loaded"

// Offers the request to HandlerDrive of every module in the list that is loaded, in order.
void OfferToDriveModules(std::initializer_list<DriveModule> modules, CommandRecord* command,
                         VosDrvCommandRecord* request, int type);

// The global emergency command: emergency stop, then power off every module-driven axis.
class EmergencyStop {
 public:
  virtual ~EmergencyStop() = default;
  virtual void SendEmergencyCommand(double value) = 0;
};

EmergencyStop& CurrentEmergencyStop();
void SetCurrentEmergencyStop(EmergencyStop* stop);  // nullptr restores the default

void SendEmergencyCommand(double value);

// An error stop, with EmergencyOnError set: MachineRunning 0, MachineRunningChanged 1, and
// the emergency command with value 10.
void StopMachineOnError();
