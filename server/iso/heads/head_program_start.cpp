/*
 * Brings a head area into its starting state for a program, a single line or an element stream.
 * The public functions pick a head kind and hand it to StartProgram or StartLine, whose helpers
 * route it to that kind's modal defaults and reset. Defaults come before the reset, and the run
 * state is written after it, because the reset leaves the head idle. An element stream calls the
 * CNC routines directly and keeps that idle state.
 */
#include "server/iso/heads/head_program_start.h"

#include <algorithm>

#include "platform/win32/clock.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/heads/head_reset.h"
#include "server/iso/heads/head_state.h"

namespace {

enum class Kind { Cnc, Drill, Lathe };

void Defaults(Kind kind, int16_t head) {
  switch (kind) {
    case Kind::Cnc:
      SetModalDefaultsCnc(head);
      break;
    case Kind::Drill:
      SetModalDefaultsForatrice(head);
      break;
    case Kind::Lathe:
      SetModalDefaultsTornio(head);
      break;
  }
}

void Reset(Kind kind, int16_t head, IsoChannelRecord* channel) {
  switch (kind) {
    case Kind::Cnc:
      ResetHeadAreaCnc(head, channel);
      break;
    case Kind::Drill:
      ResetHeadAreaForatrice(head, channel);
      break;
    case Kind::Lathe:
      ResetHeadAreaTornio(head, channel);
      break;
  }
}

// Runs after the reset and puts the lathe factor back to 1.0 in both places that hold it, the head
// area and the global variable, so that they agree at the start. With a null channel only the
// stream flag is left out.
void LatheLoad(HeadArea& a, IsoChannelRecord* channel) {
  a.latheFactor = 1.0;
  GlobalVariables[kLatheFactorGlobal] = 1.0;
  for (auto& shift : a.manualShift) std::fill(std::begin(shift), std::end(shift), 0.0);
  a.afterG6Word = 0;
  if (channel != nullptr) channel->streamFlag = 0;
}

void StartProgram(Kind kind, int16_t head, IsoChannelRecord* channel, uint32_t startFlags,
                  bool withDefaults) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  if (withDefaults) Defaults(kind, head);
  Reset(kind, head, channel);
  if (kind == Kind::Lathe) LatheLoad(*a, channel);
  a->initialised = 1;
  a->runState[0] = kRunStateRunning;
  a->programStartTick = win32::CurrentClock().TickCount();
  a->programEndTick = 0;
  // A startFlags value of 0x20000 has bit 17 set and gives 1, while 0x1FFFF gives 0; a start
  // without the bit therefore also clears what an earlier start left on.
  a->OptionalBlocksOn = (startFlags & kStartOptionalBlocksBit) != 0 ? 1 : 0;
}

void StartLine(Kind kind, int16_t head, IsoChannelRecord* channel, bool withReset) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  a->initialised = 1;
  a->runState[0] = kRunStateOneLine;
  // On an area that was not cleared the work ends here, so modal codes and positions carry over
  // into the new line.
  if (!withReset) return;
  Defaults(kind, head);
  Reset(kind, head, channel);
  if (kind == Kind::Lathe) LatheLoad(*a, channel);
  a->runState[0] = kRunStateOneLine;
}

}  // namespace

void StartHeadProgramCnc(int16_t head, IsoChannelRecord* channel, uint32_t startFlags,
                         bool areaCleared) {
  StartProgram(Kind::Cnc, head, channel, startFlags, areaCleared);
}
void StartHeadProgramForatrice(int16_t head, IsoChannelRecord* channel, uint32_t startFlags,
                               bool areaCleared) {
  StartProgram(Kind::Drill, head, channel, startFlags, areaCleared);
}
void StartHeadProgramTornio(int16_t head, IsoChannelRecord* channel, uint32_t startFlags) {
  StartProgram(Kind::Lathe, head, channel, startFlags, true);
}

void StartHeadLineCnc(int16_t head, IsoChannelRecord* channel, bool areaCleared) {
  StartLine(Kind::Cnc, head, channel, areaCleared);
}
void StartHeadLineForatrice(int16_t head, IsoChannelRecord* channel, bool areaCleared) {
  StartLine(Kind::Drill, head, channel, areaCleared);
}
void StartHeadLineTornio(int16_t head, IsoChannelRecord* channel) {
  StartLine(Kind::Lathe, head, channel, true);
}

void StartHeadElementStream(int16_t head, IsoChannelRecord* channel) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr) return;
  SetModalDefaultsCnc(head);
  ResetHeadAreaCnc(head, channel);
  a->offsetsSent = 1;
}
