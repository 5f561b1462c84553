#pragma once
// Code 15: switches one axis out of its servo mode into a special phase (modes 0, -1, -2,
// -3), back into servo (mode 1), or sets its phase output (modes 2, 3). Level 9 carries the
// switch out and ends it with end code 8, whose completion writes -1 into the slot's second
// word; the multi-call protocol polls for it.
//
// Record (30 bytes): 12 mode (int16), 14 the axis name (8 bytes), 22 the wait in seconds.
#include <cstdint>

#include "driver/core/frame/rt_command_table.h"

enum class RtAxisModeStatus : int16_t {
  kOk = 0,
  kNotAnAxis = 2,
  kRefused = 5,   // the axis cannot take the mode
  kRestart = 12,  // the brake must engage first: the server's next send starts anew
  kMoving = 24,
  kBrakeBound = 27,  // a special phase needs the brake out of the way
  kAlreadySet = 28,  // answered as done
  kNoOverrun = 32,   // overrun counting is off: the servo level does not run yet
  kBadMode = 43,
  kPeerStopped = 50,  // the axis's error peer is being stopped
};

RtMultiCallStart RtCommandAxisMode(RtCommand& command, RtMultiCallWords words);  // 15
