/*
 * Builds and frees the ISO channel record with the blocks it owns, records which child commands
 * have finished, and keeps a side table of extra fields per command. A channel starts zeroed,
 * gains heads one by one, and is released in one call that frees its members before the record.
 */
#include "server/executive/channel_records.h"

#include <unordered_map>

#include "server/records/record_pools.h"

IsoChannelRecord* AllocIsoChannelRecord() {
  return static_cast<IsoChannelRecord*>(AllocateBlock(sizeof(IsoChannelRecord)));
}

ChannelHeadRecord* AddChannelHead(IsoChannelRecord* channel, CommandRecord* channelCommand,
                                  CommandRecord* headCommand, uint32_t doneBit) {
  if (channel == nullptr) return nullptr;
  auto* head = static_cast<ChannelHeadRecord*>(AllocateBlock(sizeof(ChannelHeadRecord)));
  head->channelCommand = channelCommand;
  head->headCommand = headCommand;
  head->doneBit = doneBit;
  // Walking by link address makes an empty list no special case; heads keep the order of their
  // adding.
  ChannelHeadRecord** tail = &channel->headList;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = head;
  return head;
}

// A child's link into the head list is invalid after this; the commands themselves are not
// released.
void ReleaseIsoChannelRecord(IsoChannelRecord* channel) {
  if (channel == nullptr) return;
  ChannelHeadRecord* head = channel->headList;
  while (head != nullptr) {
    ChannelHeadRecord* next = head->next;
    ReleaseBlock(head);
    head = next;
  }
  ReleaseBlock(channel->currentBlock);
  ReleaseBlock(channel->motionRing);
  ReleaseBlock(channel->preparedRing);
  ReleaseBlock(channel->drillPreparedRing);
  ReleaseBlock(channel->lathePreparedRing);
  for (IsoBlockTornio* block : channel->injectedBlocks) ReleaseBlock(block);
  ReleaseBlock(channel->drillPart);
  ReleaseBlock(channel->elementRing);
  ReleaseBlock(channel->streamChannel);
  for (IsoEventWaitEntry* wait = channel->eventWaits; wait != nullptr;) {
    IsoEventWaitEntry* next = wait->next;
    ReleaseBlock(wait);
    wait = next;
  }
  for (HeadSettings*& row : channel->configurationRows) {
    ReleaseBlock(row);
    row = nullptr;
  }
  ReleaseBlock(channel);
}

bool MarkChildDone(IsoChannelRecord& channel, uint32_t doneBit) {
  channel.doneChildrenBits |= doneBit;
  // With children 0b011 and 0b001 done, marking 0b010 gives true; marking a bit twice changes
  // nothing.
  return (channel.doneChildrenBits & channel.allChildrenBits) == channel.allChildrenBits;
}

namespace {
std::unordered_map<const CommandRecord*, IsoCommandFields> g_fields;
}  // namespace

// Adds an entry on first use. The key is the address, so a forgotten entry would pass to a later
// command there.
IsoCommandFields& IsoFields(const CommandRecord* command) { return g_fields[command]; }
IsoCommandFields* FindIsoFields(const CommandRecord* command) {
  const auto it = g_fields.find(command);
  return it != g_fields.end() ? &it->second : nullptr;
}
void ForgetIsoFields(const CommandRecord* command) { g_fields.erase(command); }
