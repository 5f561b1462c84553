#pragma once
// The device link as the executive calls it: driver requests, the drive modules'
// HandlerDrive entries and the emergency stop. Each is a small interface behind a global
// accessor, so the executive runs against the real link on a machine and against
// recording fakes in tests.
//
// Defaults while nothing else is installed: no driver device (every request is skipped,
// the record is left as the caller built it, so the caller sees status 0 and pending 0
// and its command completes at once), no drive module loaded, and an emergency stop that
// has nothing to stop.
#include <initializer_list>

#include "server/driver_protocol.h"

struct CommandRecord;

// Driver requests on the main handle.
class DriverLink {
 public:
  virtual ~DriverLink() = default;
  // The record's length word gives the in and out size; status and pending are read back
  // from the record.
  virtual void SendDriverCommand(VosDrvCommandRecord* record) = 0;
  // 74 bytes in and out.
  virtual void SendServiceCommand(VosDrvServiceRecord* record) = 0;
};

DriverLink& CurrentDriverLink();
void SetCurrentDriverLink(DriverLink* link);  // nullptr restores "no driver device"

void SendDriverCommand(VosDrvCommandRecord* record);
void SendServiceCommand(VosDrvServiceRecord* record);

// The drive modules bound by name, in the server's order.
enum class DriveModule : int {
  Etel = 0,
  TwinCat = 1,
  CanOpen = 2,     // CANopen DS401/DS402
  Pellor = 3,
  Controller = 4,
};

class DriveModules {
 public:
  virtual ~DriveModules() = default;
  // True when the module is loaded and its HandlerDrive entry is bound.
  virtual bool HasHandlerDrive(DriveModule module) const = 0;
  // HandlerDrive+word (command, request record, type); the result is ignored by the server.
  virtual void HandlerDrive(DriveModule module, CommandRecord* command,
                            VosDrvCommandRecord* request, int type) = 0;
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
