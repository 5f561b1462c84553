#pragma once
// A client's element becomes ISO blocks of its stream channel, one block per call. An
// element that needs several blocks (a hole, a card, the engage before a profile, its end)
// or whose block must wait (a move while the compensation is not yet on, a pending G40)
// stays pending in the channel's stream (iso_stream_channel.h) and is handed back by
// NextIsoElement until its last step.
//
//   continuation 0 normal, 1 a move is held, 2 a G40 block is held, 3 release the held
//                block, 4-7 the move after an end or event block while a G40 is held
//   pending      0 none, 99 hand the element back as new, 1-14 its next step
//
// Caller holds ExecutiveLock (the CNC block reader).
#include <cstdint>

#include "server/iso/channel/iso_element_ring.h"

struct CommandRecord;
struct IsoBlock;
struct IsoStreamChannel;

// 1 a block was made (perhaps with only its N word and name); 0 an error, with
// IsoParseErrorWord -4 (a second G41/G42 or G40 in one block, a value that is not finite).
int16_t ConvertIsoElement(const IsoElement& element, IsoBlock& block, int16_t head,
                          CommandRecord* channel);
// A routing element that waits for the routing list: state 1 becomes 2, 2 becomes 0; the
// element stays pending (phase 99).
void HoldRoutingElement(const IsoElement& element, IsoStreamChannel& stream);
