#pragma once
// The notifications a head sends its clients as OnCompleteElement (message 1032):
//   block   one per motion block the machine reaches: the current motion block's type, event
//           code, count and 32 elements, with the program name as text;
//   path    one per prepared block, ahead of the motion (or, for a call, a jump or an O word,
//           a non-path notice with element 3 = -1.0);
//   marker  one per block with a '$' marker: element 3 = 10 + '$' (11 without a value).
// Elements 0 and 1 are always the configured head and the source flag.
//
// Handing on: normally the record is posted to the main loop, which fires and frees it. A
// CNC channel started with direct events (bits 8, 9; for paths and blocks also a restart
// switch other than 0) delivers its notices itself (direct_event_delivery.h): after the
// worker's hold of ExecutiveLock ends, never under it. A failed post frees the record.
//
// Callers hold ExecutiveLock. A missing channel command, channel record, program context or
// file entry posts nothing. The lathe block is read in the CNC layout until its parser
// gives it its own.
#include <cstdint>

struct CommandRecord;
struct HeadArea;
struct IsoBlock;
struct IsoBlockTornio;
struct MotionElement;

// iParam2 of the head notifications.
inline constexpr int32_t kEventCodeCnc = 195122;
inline constexpr int32_t kEventCodeDrillLathe = 195123;
inline constexpr int32_t kEventCodeLathePathDirect = 195124;

// The drilling heads' graphics switch: the settings never turn it on.
extern int16_t DrillGraphicsSwitch;

// Block notifications. The plain forms post nothing for a block already announced (the
// reported sequence equals its non-zero sequence) and count the posted ones; the Now forms
// post in every case and count nothing. Lathe channels with start bit 18 post none.
void PostBlockEventCnc(CommandRecord* channel);
void PostBlockEventForatrice(CommandRecord* channel);
void PostBlockEventNowForatrice(CommandRecord* channel);
void PostBlockEventTornio(CommandRecord* channel);
void PostBlockEventNowTornio(CommandRecord* channel);

// Path notifications, under the graphics switch of the kind; none in restart mode (switch
// 1) for CNC, none for a lathe channel with start bit 19 unless the block switched it on.
void PostPathEventCnc(CommandRecord* channel, IsoBlock* block);
void PostPathEventTornio(CommandRecord* channel, IsoBlockTornio* block);
// A lathe profile cycle's element (its profile, stock and generated passes) for the graphics,
// with the event subtype (21/22 elements, 31/32 stock points) in element 3; under the lathe
// path's switches, code 195124 while a direct-event or restart flag is set.
void PostProfileEventTornio(CommandRecord* channel, const MotionElement& element, int16_t subtype);
// Marker notification; none with any restart switch. Takes the Q word (clearing its flag).
void PostMarkerEventCnc(CommandRecord* channel, IsoBlock* block);

// The path element of a prepared block: ends from its prepared targets, starts from the
// head's prepared position (the plane's first two from the compensated start), its arc
// centre; then the mirrored slots 1-3 negated, an arc with one mirrored plane axis turning
// its sense. The element's kind is the caller's.
void BuildPathElementCnc(const IsoBlock* block, MotionElement* element, int16_t head);
void BuildPathElementTornio(const IsoBlockTornio* block, MotionElement* element, int16_t head);

// The value of values (slots 1-9) at the head's mapped axis 1-3 (mapped 0-2); 0.0 when the
// map names no slot.
double MappedSlotValue(const HeadArea& head, const double* values, int mapped);
// The slot index 0-8 of mapped axis mapped, or -1.
int MappedSlot(const HeadArea& head, int mapped);
