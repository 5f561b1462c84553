#include "server/iso/heads/cnc_restart_block.h"

#include <string>

#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/executive/restart_block_store.h"
#include "server/iso/block/iso_block.h"
#include "server/records/event_log.h"

namespace {

// Apart from the store, which runs every block: its registers and string stay off that path.
[[gnu::noinline]] void ReportUnsavedRestartBlock(const IsoChannelRecord& channel, int16_t head) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr || a->preparation.restartWriteFailed != 0) return;
  a->preparation.restartWriteFailed = 1;
  LogEvent(std::string("Restart block not saved\rFile: ") + channel.servicesFile, -3);
}

// SaveRestartBlock's body, file-local so that the CNC's every-block call takes it inline.
void Save(const IsoChannelRecord& channel, std::string_view section, int32_t value, int16_t head) {
  if (channel.storeRestartBlock == 0 || channel.programName[0] == '\0') return;
  if (!StoreRestartBlockOfChannel(channel, section, value)) {
    ReportUnsavedRestartBlock(channel, head);
  }
}

}  // namespace

void SaveRestartBlock(const IsoChannelRecord& channel, std::string_view section, int32_t value,
                      int16_t head) {
  Save(channel, section, value, head);
}

void SaveRestartBlockCnc(const IsoChannelRecord& channel, int16_t head) {
  if (channel.storeRestartBlock != 1) return;
  Save(channel, kRestartSectionCnc, channel.executedBlocks, head);
}

void CountExecutedBlock(IsoChannelRecord& channel, int32_t lineNumber, int32_t sourceFile) {
  // The file too: the companion's line 1 and the program's line 1 are two blocks.
  if (lineNumber == channel.lastCountedLine && sourceFile == channel.lastCountedSource) return;
  channel.lastCountedLine = lineNumber;
  channel.lastCountedSource = sourceFile;
  ++channel.executedBlocks;
}

void CountExecutedBlockCnc(IsoChannelRecord& channel, const IsoBlock& block) {
  CountExecutedBlock(channel, block.lineNumber, block.sourceFile);
}
