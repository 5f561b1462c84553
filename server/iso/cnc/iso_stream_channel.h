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
//               the channel waiting on the CNC wait list until it returns (the record and its
//               events are in iso_stream_events.h, below the executors that start them)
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

#include "server/iso/cnc/iso_stream_events.h"

struct CommandRecord;

inline constexpr int kIsoParameterSlots = 256;
inline constexpr int kStreamHeadSelectorMax = 32;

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

// 0 opened (*out the channel command) or updated; kStreamNoContext; kStreamRefused.
int16_t LoadIsoChannelData(CommandRecord** out, const IsoChannelRequest& request);
