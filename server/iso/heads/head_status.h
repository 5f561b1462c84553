#pragma once
// The status sources of the COM queries: the line in execution and its counters
// (PROGRAMCOUNTER, INSTRUCTIONINPROGRESS) and the POSITIONS block of a CNC or lathe
// channel. PARAMETERS is head_state.h's.
//
// Callers hold ExecutiveLock. A missing channel command, channel record, context or file
// answers empty text, 0.0 or result 0 as each operation says.
#include <cstdint>

#include "server/iso/heads/head_state.h"

struct CommandRecord;

// Text of the line in execution (kIsoLineChars bytes) and the current motion block's
// block number, last M and last G code. 1, or 0 when the line cannot be read.
int16_t GetBlockTextCnc(const CommandRecord* channel, char* text, int* blockNumber, int* lastM,
                        int* lastG);
int16_t GetBlockTextTornio(const CommandRecord* channel, char* text, int* blockNumber, int* lastM,
                           int* lastG);

// The current motion block's line index; 0.0 without a channel record. Always 1.
int16_t GetBlockNumberCnc(const CommandRecord* channel, double* lineIndex);
int16_t GetBlockNumberTornio(const CommandRecord* channel, double* lineIndex);

// The current motion block's 32 elements, with elements 2, 3 := 2.0, 3.0 and 11-13 the
// current positions of the first three mapped axes (inches on an inch head; a refused read
// answers 0). 0 without a channel, for a channel started with direct events of bit 8 or
// the restart switch, and for a block of motion code 999 or 78 (its elements copied).
int16_t GetHeadPositionsCnc(CommandRecord* channel, double (&out)[kHeadStatusElements]);
int16_t GetHeadPositionsTornio(CommandRecord* channel, double (&out)[kHeadStatusElements]);
