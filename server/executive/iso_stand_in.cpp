/*
 * Holds the pointer to the active CNC head and maps a channel command to its record by owner kind;
 * a null command or another kind yields null.
 */
#include "server/executive/iso_stand_in.h"

#include "server/executive/channel_records.h"
#include "server/records/command_record.h"

std::atomic<CommandRecord*> ActiveCncHead{nullptr};

IsoChannelRecord* ChannelRecordOf(CommandRecord* command) {
  if (command == nullptr) return nullptr;
  switch (command->ownerKind) {
    case kOwnerCncHead:
      return command->cncChannel;
    case kOwnerLatheHead:
      return command->latheChannel;
    case kOwnerDrillHead:
      return command->drillChannel;
    default:
      return nullptr;
  }
}
