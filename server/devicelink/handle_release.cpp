/*
 * Frees a command's handle and, for handles that can carry motion, tells the drive modules and the
 * driver to abort it before the driver's service requests for it are dropped.
 */
#include "server/devicelink/handle_release.h"

#include "server/devicelink/device_services.h"
#include "server/records/command_record.h"
#include "server/records/handle_pools.h"

void AbortHandleMotion(CommandRecord* command, int16_t id) {
  VosDrvCommandRecord abort{};
  abort.code = kAbortHandleCode;
  abort.id = id;
  abort.length = kCommandHeaderBytes;
  OfferToDriveModules(
      {DriveModule::Etel, DriveModule::TwinCat, DriveModule::CanOpen, DriveModule::Controller},
      command, &abort, 0);
  // Sent whatever became of the offer to the modules, whose result is not looked at.
  SendDriverCommand(&abort);
}

void ReleaseCommandHandle(CommandRecord* command) {
  if (command == nullptr) return;
  const int16_t handle = command->handle;
  if (command->handleBorrowed != 0) {  // its owner releases it
    command->handle = 0;
    return;
  }
  FreeHandle(handle);
  // Handle 150 is only freed and zeroed; 151 is the lowest that is aborted.
  if (handle > 150) {
    // Abort whatever motion is still open under the handle, on every path that may hold it.
    AbortHandleMotion(command, handle);

    VosDrvServiceRecord drop{};
    drop.operation = static_cast<int16_t>(ServiceOperation::DropHandleRequests);
    drop.handle = handle;
    SendServiceCommand(&drop);
    command->motionOpen = 0;
  }
  command->handle = 0;
}
