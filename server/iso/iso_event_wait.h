#pragma once
// The named event waits of the ISO channels. A CNC, lathe or drilling channel keeps a chain
// of wait entries (number, name, signalled flag); an Evento of kind 1 is first offered to
// every channel command waiting on the executive's lists, and a channel that takes it keeps
// it from the clients.
//
// The channel records do not carry their chain yet: until the ISO channels own it, a chain
// is attached to a channel record here (one chain per record, whatever its head kind).
#include <cstdint>
#include <string_view>

struct CommandRecord;
struct IsoChannelRecord;

struct IsoEventWaitEntry {
  IsoEventWaitEntry* next = nullptr;  // next entry of the channel's chain, null at the end
  int16_t eventNumber = 0;            // the number the event's value must truncate to
  char eventName[64] = {};            // exact name; empty: the entry is unused
  int16_t signalled = 0;              // 1 once a matching event arrived
};

void AttachIsoEventWaitChain(const IsoChannelRecord* channel, IsoEventWaitEntry* first);
void DetachIsoEventWaitChain(const IsoChannelRecord* channel);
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
