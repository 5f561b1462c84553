/*
 * Stores a channel's executed-block count in its services file under the program's name, and turns
 * a failed write into a log entry.
 */
#include "server/iso/cnc_restart_block.h"

#include <string>

#include "platform/win32/profile_file.h"
#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/records/event_log.h"

void SaveRestartBlockCnc(const IsoChannelRecord& channel, int16_t head) {
  if (channel.storeRestartBlock != 1 || channel.programName[0] == '\0') return;
  const std::string value = std::to_string(channel.executedBlocks);
  if (win32::WritePrivateProfileString(kRestartSectionCnc, channel.programName, value.c_str(),
                                       channel.servicesFile)) {
    return;
  }
  HeadArea* a = GetHeadArea(head);
  // The flag set below keeps later failures silent, and without a head area nothing is logged.
  if (a == nullptr || a->preparation.restartWriteFailed != 0) return;
  a->preparation.restartWriteFailed = 1;
  LogEvent(std::string("Restart block not saved\rFile: ") + channel.servicesFile, -3);
}
