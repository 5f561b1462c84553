#pragma once
// A CNC channel fed by a client's element stream (ExecIsoProgram): its opening data, the
// stream values the client updates while it runs, its head event programs and what the
// element conversion keeps between elements.
//
//   open        LoadIsoChannelData, any mode but -1: contexts without a file, the channel
//               record with its rings and IsoStreamChannel, the head area, the head's tables,
//               the two value lists and the seven names; the channel goes to the CNC thread
//   update      mode -1: stream values 1-15 of the channel opened last (ActiveIsoCommand)
//   event       RunCncHeadEventProgram: one of the channel's GP programs (events -1 to -5),
//               the channel waiting on the CNC wait list until it returns
//
// Names text: ";"-separated, empty pieces skipped, 1 and 2 the programs of events -1 and -2,
// 3-5 digital inputs forced to 1, 0, 0 at the opening, 6 the program of events -3 and -5,
// 7 of event -4.
//
// Client input is refused before anything is allocated (answer kStreamRefused): a head
// selector above 32, list counts outside 0-64 or past the 256 values, more than 16 names or
// one longer than 63 characters, a program name holding "\", "/", ":" or "..", a value the
// opening uses that is not finite; a mode -1 value that is not finite changes nothing.
#include <cstdint>
#include <string_view>

#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_element_ring.h"

struct CommandRecord;
struct IsoChannelRecord;

inline constexpr int kIsoParameterSlots = 256;
inline constexpr int kStreamNames = 16;
inline constexpr int kStreamNameChars = 64;  // 63 and the terminator
inline constexpr int kStreamListValues = 64;
inline constexpr int kStreamValues = 15;
inline constexpr int kStreamHeadSelectorMax = 32;
inline constexpr int kStreamEventLocals = 64;

// What ExecIsoProgram hands to the channel loader.
struct IsoChannelRequest {
  int mode = 0;
  int parameterCount = 0;              // iNumberParameter as given
  int head = 0;                        // iNumTesta
  std::string_view names;              // the sequences' names, ";"-separated
  const double* parameters = nullptr;  // kIsoParameterSlots doubles
};

inline constexpr int kStreamUpdateMode = -1;
inline constexpr uint32_t kStreamStepStart = 0x1;
inline constexpr uint32_t kStreamDirectEvents1 = 0x100;
inline constexpr uint32_t kStreamDirectEvents2 = 0x200;
inline constexpr uint32_t kStreamRestart = 0x10000;
inline constexpr uint32_t kStreamHeadRestart = 0x20000;
inline constexpr int16_t kStreamStepArmed = -89;

// Results of LoadIsoChannelData.
inline constexpr int16_t kStreamOpened = 0;
inline constexpr int16_t kStreamNoContext = 2;
inline constexpr int16_t kStreamRefused = 12;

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

// 0 opened (*out the channel command) or updated; kStreamNoContext; kStreamRefused.
int16_t LoadIsoChannelData(CommandRecord** out, const IsoChannelRequest& request);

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
