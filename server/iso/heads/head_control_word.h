#pragma once
// A head's control word and the end of a program, once per head kind (Cnc, Drill, Lathe).
//
//   control input word (16 or 32 points; kind 1 inputs, kind 2 outputs read back)
//     bit 0  run permission: 0 holds          bit 3  stop: ends the program, cleared here
//     bits 1, 4, 9  hold                      bit 8  step pulse: one block, cleared here
//     bit 2  step mode: one block per pulse   bits 5-7  shown in the status
//   status output word (8 points): 0 active, 1 hold, 2 step, 3 stop, 4-7 bits 4-7
//
// The word is read at every visit of the channel, so bits the machine's logic sets while a
// program runs act at once; the status goes out only when one of its bits changed. A point
// that is not assigned is skipped; a point outside its table reads 0 and is not written.
//
// The program end: every head gets its motion end (a head still moving makes the channel
// wait on its kind's child-wait list) and the active tool's life is written back.
// Callers hold ExecutiveLock (the head block threads).
#include <cstdint>

struct CommandRecord;
struct IsoChannelRecord;

// Control input bits.
inline constexpr int kControlRunBit = 0;
inline constexpr int kControlStepBit = 2;
inline constexpr int kControlStopBit = 3;
inline constexpr int kControlStepPulseBit = 8;

enum class IsoHeadKind : int16_t { Cnc, Drill, Lathe };

// Runs the control-word step over the channel's head records: switches the status output
// on, reads and decodes the input word into the command's control hold and armed words,
// writes the status. True when a stop was asked (the caller ends the program).
bool RunControlWordStep(IsoHeadKind kind, CommandRecord* channel, IsoChannelRecord* record);

// At the end of the channel's process: each head's status output's first point off (the
// other status points keep their values).
void ResetCncBlockPoints(CommandRecord* channel);
void ResetDrillBlockPoints(CommandRecord* channel);
void ResetLatheBlockPoints(CommandRecord* channel);

// 1 done (the channel may be waiting on its child-wait list for its heads), 9999 without a
// channel record, -112 after a refused motion end (already reported).
int16_t WaitCncProgramEnd(CommandRecord* channel);
int16_t WaitDrillProgramEnd(CommandRecord* channel);
int16_t WaitLatheProgramEnd(CommandRecord* channel);

// The blocks a head block pass or a header directive's wait runs one after the other before it
// yields: 20 x NumeroIstruzioniMax, within 20 .. 32766 so that the 16-bit step counter passes it.
int16_t ConsecutiveBlockLimit(int32_t maxInstructions);
