/*
 * Delivers a named event to the channel commands that wait for it. The offer takes the executive's
 * lock and walks the command lists once per head kind; each command of that kind has its own
 * channel record's chain searched, and matching entries are flagged. The answers are merged into
 * one result, without ending any walk early. Entries are only marked here, never unlinked or
 * reset.
 */
#include "server/iso/channel/iso_event_wait.h"

#include <cmath>
#include <optional>

#include "platform/win32/text.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

std::optional<int16_t> EventNumberOf(double value) {
  // The range is tested first because converting an out-of-range double to an integer is
  // undefined. The lower bound sits one below the smallest int32, as -2147483648.5 still truncates
  // into range.
  if (!std::isfinite(value) || value <= -2147483649.0 || value >= 2147483648.0) return std::nullopt;
  // For example 65537.9 becomes 65537 and then 1, so it matches entries numbered 1.
  return static_cast<int16_t>(static_cast<int32_t>(value));  // toward zero, then 16 bits
}

bool MarkMatchingEntries(const IsoChannelRecord* channel, std::string_view text, double value) {
  if (channel == nullptr) return false;
  const std::optional<int16_t> number = EventNumberOf(value);
  if (!number) return false;
  bool marked = false;
  for (IsoEventWaitEntry* e = IsoEventWaitChain(channel); e != nullptr; e = e->next) {
    const std::string_view name = win32::FieldText(e->eventName, sizeof e->eventName);
    // An entry with an empty name matches nothing, not even an empty event text. The loop goes on
    // after a hit so that duplicate entries are all signalled, and one already signalled counts as
    // taken again.
    if (e->eventNumber == *number && !name.empty() && name == text) {
      e->signalled = 1;
      marked = true;
    }
  }
  return marked;
}

using Matcher = bool (*)(CommandRecord&, std::string_view, double);

// Offers the event to the commands of one head kind on one list.
bool OfferOnList(CommandList* list, int16_t ownerKind, Matcher match, std::string_view text,
                 double value) {
  if (list == nullptr) return false;
  bool taken = false;
  // List positions start at 1, and the first null ends the walk.
  for (int32_t p = 1;; ++p) {
    CommandRecord* c = CommandPool.ListGetAt(list, p);
    if (c == nullptr) break;
    // Some lists are offered for several head kinds, so the owner kind decides which matcher, and
    // with it which channel record, applies to a command.
    if (c->ownerKind == ownerKind && match(*c, text, value)) taken = true;
  }
  return taken;
}

bool OfferOnLists(std::initializer_list<CommandList*> lists, int16_t ownerKind, Matcher match,
                  std::string_view text, double value) {
  bool taken = false;
  // The call stands left of the || on purpose: the other way round, a first success would skip the
  // remaining lists.
  for (CommandList* list : lists) taken = OfferOnList(list, ownerKind, match, text, value) || taken;
  return taken;
}

}  // namespace

void AttachIsoEventWaitChain(IsoChannelRecord* channel, IsoEventWaitEntry* first) {
  // Only the head pointer is replaced; a chain attached earlier is not freed here.
  if (channel != nullptr) channel->eventWaits = first;
}

void DetachIsoEventWaitChain(IsoChannelRecord* channel) {
  if (channel != nullptr) channel->eventWaits = nullptr;
}

IsoEventWaitEntry* IsoEventWaitChain(const IsoChannelRecord* channel) {
  return channel != nullptr ? channel->eventWaits : nullptr;
}

bool MatchIsoEventWait(CommandRecord& command, std::string_view text, double value) {
  return MarkMatchingEntries(command.cncChannel, text, value);
}

bool MatchIsoEventWaitLathe(CommandRecord& command, std::string_view text, double value) {
  return MarkMatchingEntries(command.latheChannel, text, value);
}

bool MatchIsoEventWaitDrill(CommandRecord& command, std::string_view text, double value) {
  return MarkMatchingEntries(command.drillChannel, text, value);
}

bool OfferEventToIsoChannels(std::string_view text, double value) {
  if (!CommandPool.IsInitialised()) return false;
  // Held across all three passes, so the lists and chains stay stable against other holders of the
  // lock.
  win32::Guard guard(ExecutiveLock());
  // Every list is walked whatever an earlier one answered, so all waiting channels see it.
  bool taken = OfferOnLists(
      {CncChannelList, CncChildWaitList, LookAheadList, EventWaitList, ParkedHandleList,
       ServiceWaitList, TimedWaitList, HeldCommandList, ElementWaitList},
      kOwnerCncHead, &MatchIsoEventWait, text, value);
  taken = OfferOnLists({LatheChannelList, LatheChildWaitList, EventWaitList, ParkedHandleList,
                        ServiceWaitList, TimedWaitList, HeldCommandList},
                       kOwnerLatheHead, &MatchIsoEventWaitLathe, text, value) ||
          taken;
  taken = OfferOnLists({DrillChannelList, DrillChildWaitList, EventWaitList, ParkedHandleList,
                        ServiceWaitList, TimedWaitList, HeldCommandList},
                       kOwnerDrillHead, &MatchIsoEventWaitDrill, text, value) ||
          taken;
  return taken;
}
