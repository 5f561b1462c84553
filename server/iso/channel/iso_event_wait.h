#pragma once
// The named event waits of the ISO channels. A CNC, lathe or drilling channel keeps a chain
// of wait entries (number, name, signalled flag); an Evento of kind 1 is first offered to
// every channel command waiting on the executive's lists, and a channel that takes it keeps
// it from the clients.
//
// The chain (IsoEventWaitEntry, channel_records.h) is the channel record's eventWaits,
// freed with the record; attached entries come from AllocateBlock unless they are detached
// before the record goes. Under ExecutiveLock.
#include <cstdint>
#include <string_view>

#include "server/executive/channel_records.h"

struct CommandRecord;

void AttachIsoEventWaitChain(IsoChannelRecord* channel, IsoEventWaitEntry* first);
void DetachIsoEventWaitChain(IsoChannelRecord* channel);
IsoEventWaitEntry* IsoEventWaitChain(const IsoChannelRecord* channel);  // null: none

// Marks every entry of the command's channel chain (CNC, lathe, drilling record) whose
// number equals value truncated toward zero (as 16 bits) and whose non-empty name equals
// text; true when at least one was marked. A value that is not a finite number within
// 32 bits marks nothing.
bool MatchIsoEventWait(CommandRecord& command, std::string_view text, double value);
bool MatchIsoEventWaitLathe(CommandRecord& command, std::string_view text, double value);
bool MatchIsoEventWaitDrill(CommandRecord& command, std::string_view text, double value);

// Offers an Evento of kind 1 to the head commands of every channel list, under
// ExecutiveLock; true when some channel took it.
bool OfferEventToIsoChannels(std::string_view text, double value);
