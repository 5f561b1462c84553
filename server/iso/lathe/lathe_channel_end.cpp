/*
 * Ends a lathe channel in two stages: the state that is kept per head for the lathe is reset
 * first, then EndIsoChannel takes the command through the shared end, steered by a table of the
 * lathe's record members and callbacks.
 */
#include "server/iso/lathe/lathe_channel_end.h"

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/event_signals.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/heads/head_control_word.h"
#include "server/iso/heads/tool_life.h"
#include "server/iso/lathe/lathe_profile_run.h"
#include "server/iso/lathe/lathe_reader_state.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"

void EndIsoProcessTornio(CommandRecord* command, int16_t keepOutputs) {
  if (command == nullptr || command->latheChannel == nullptr) return;
  // Taken once up front, because the resets below are keyed by head and not by command.
  const int16_t head = command->latheChannel->headNumber;
  EndProfileCycleTornio(head);
  // A head without such words or reader state yields null and is simply passed over.
  if (LatheLookAheadWords* words = LatheLookAhead(head)) *words = {};
  if (LatheReaderState* reader = LatheReader(head)) *reader = {};
  ResetLatheBlockPoints(command);  // each head's status output off, while the nodes exist
  static const IsoChannelEndKind kLathe{&CommandRecord::latheChannel, &CommandRecord::latheHeadLink,
                                        FreeIsoContextTornio,         ToolLifeKind::Time,
                                        WriteToolLifeTornio,          false};
  (void)EndIsoChannel(kLathe, command, keepOutputs);
}
