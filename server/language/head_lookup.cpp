/*
 * Answers whether a command's channel of one kind lists a given head number: the three entry
 * points differ only in the channel pointer they hand to one shared walk of the head list, and a
 * null command or channel gives 0.
 */
#include "server/language/head_lookup.h"

#include "server/executive/channel_records.h"
#include "server/records/command_record.h"

namespace {

int16_t FindInChannel(const IsoChannelRecord* channel, int32_t headNumber) {
  if (channel == nullptr) return 0;
  // Only the low 16 bits take part, so 65538 finds head 2.
  const auto wanted = static_cast<int16_t>(static_cast<uint16_t>(headNumber & 0xFFFF));
  for (const ChannelHeadRecord* node = channel->headList; node != nullptr; node = node->next) {
    if (node->headNumber == wanted) return 1;
  }
  return 0;
}

}  // namespace

int16_t FindProcessNodeByKey(const CommandRecord* command, int32_t headNumber) {
  return command != nullptr ? FindInChannel(command->cncChannel, headNumber) : 0;
}

int16_t FindProcessNodeByKey2(const CommandRecord* command, int32_t headNumber) {
  return command != nullptr ? FindInChannel(command->latheChannel, headNumber) : 0;
}

int16_t FindProcessNodeByKey3(const CommandRecord* command, int32_t headNumber) {
  return command != nullptr ? FindInChannel(command->drillChannel, headNumber) : 0;
}
