#pragma once
// The record of a CNC channel fed by a client's element stream (iso_stream_channel.h opens
// it) and what runs on it while it runs: its head event programs, the M codes of the blocks
// made from its elements, the stamp of a block the compensation inserts. The motion and M
// executors, the element conversion and the compensation reach the stream through here,
// without its opening. Callers hold ExecutiveLock.
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_element_ring.h"

struct CommandRecord;

inline constexpr int kStreamNames = 16;
inline constexpr int kStreamNameChars = 64;  // 63 and the terminator
inline constexpr int kStreamListValues = 64;
inline constexpr int kStreamValues = 15;
inline constexpr int kStreamEventLocals = 64;
// The positions (1-based) of the names: the programs of events -1 and -2, the digital inputs
// forced at the opening (three from kStreamNameInputOn), the programs of events -3 and -5
// and of event -4.
inline constexpr int kStreamNameEventA = 1;
inline constexpr int kStreamNameEventB = 2;
inline constexpr int kStreamNameInputOn = 3;
inline constexpr int kStreamNameEventC = 6;
inline constexpr int kStreamNameEventD = 7;

// Engage values: second-list values 4 and 23 (index 3 and 22); G83 values 10 and 30.
inline constexpr int kEngageValueE = 3;
inline constexpr int kEngageValueDollar = 22;
inline constexpr int kG83ValueA = 9;
inline constexpr int kG83ValueB = 29;

// The stream channel's own data, hung on its record (IsoChannelRecord::streamChannel).
struct IsoStreamChannel {
  int16_t clientHead;  // iNumTesta
  int16_t firstProfile;
  int32_t lastBlockRecord;  // -69 at the opening
  int32_t blockRecordCounter;
  char names[kStreamNames][kStreamNameChars];
  int16_t firstCount;
  double firstList[kStreamListValues];
  int16_t secondCount;
  double secondList[kStreamListValues];
  double savedEngage[2];
  int16_t forcedInputs[3];  // digital input slots of names 3-5, -1 unnamed
  int16_t restartRequest;
  int32_t restartBlock;
  double values[kStreamValues + 1];  // stream values 1-15 as stored (index 0 unused)
  double processOn;
  // The element conversion (iso_element_conversion.h).
  int16_t pendingPhase;
  int16_t pendingCode;
  IsoElement pendingElement;
  int16_t continuation;
  IsoBlock heldBlock;
  int16_t engaged;
  int16_t routingState;
  int32_t g83Mode;
  int32_t g83Alternation;
  double g11Values[2];  // the head's two G11 values
};

// The stream of a channel command, null when it has none.
IsoStreamChannel* StreamOf(const CommandRecord* channel);

// The client's handle of a channel command: its command handle in the low 16 bits, the
// channel's opening count above.
uint32_t IsoStreamHandle(const CommandRecord* channel);

// Head event e (-1 to -5) of the channel: its program with the channel's list as locals.
// Caller holds ExecutiveLock.
void RunCncHeadEventProgram(CommandRecord* channel, int16_t event);

// A block the radius compensation inserts on a stream channel: M group B slot 1 -2 with the
// channel's engage values as E and $.
void InitBlockPrepRecord(IsoBlock& block, CommandRecord* channel);

// The M codes of the blocks made from elements: -1 to -5 start head events -1 to -5; -2 and
// -7 first store the block's E and $ as the engage values, -3 and -4 its E as a G83 value;
// -7 also starts the block tracking. Other codes, or a channel without a stream: nothing.
void ExecuteStreamMCode(CommandRecord* channel, const IsoBlock& block, int32_t code);
// The values those codes store (-2 and -7 the engage values, -3 and -4 the G83 value), without
// starting anything: a restart's replay, which leaves the event to the re-executed element.
void StoreStreamMCodeValues(CommandRecord* channel, const IsoBlock& block, int32_t code);
