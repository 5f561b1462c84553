#pragma once
// The word readers of the drilling dialect that the CNC dialects do not share: G, N, E and L
// (assignments and G79 conditions), '$' messages and the words that depend on the block's
// G64 or G77 mode (H, S, R, P) and the T word. Each takes the position behind its letter
// (or at it where said), fills the block and returns 0 or the error code, with next behind
// what it read.
//
// They serve the drilling record and the lathe's (its mode 2 is this dialect): on the lathe
// record a G48 block is a G77 block, a profile cycle reads P and R as a G64 block does, calls
// take the lathe's extension, and a '$' text is no prompt prefix mark but is appended to a
// pending message, with a second message no error.
#include <cstdint>

#include "server/iso/block/iso_value_readers.h"

struct IsoBlockForatrice;
struct IsoBlockTornio;

// One drilling line being read: the scan, its block and what the line's G79 condition gave.
template <class Block>
struct DrillLine {
  const IsoLineScan& scan;
  Block& block;
  bool conditionRead = false;
  bool conditionHolds = false;
};

// The word at pos (any character of a word position): the scan's word reader of the dialect.
template <class Block>
int16_t ReadDrillWord(DrillLine<Block>& line, int pos, int& next, bool& end);

// G behind its letter: the record's own G table (the lathe's is in iso_lathe_words.cpp).
int16_t ReadDrillGWord(DrillLine<IsoBlockForatrice>& line, int pos, int& next);
int16_t ReadDrillGWord(DrillLine<IsoBlockTornio>& line, int pos, int& next);
template <class Block>
int16_t ReadDrillNWord(DrillLine<Block>& line, int pos, int& next);
// E or L at pos: a condition in a G79 block, else an assignment.
template <class Block>
int16_t ReadDrillVariableWord(DrillLine<Block>& line, int pos, int& next);
// '$' at pos.
template <class Block>
int16_t ReadDrillMessageWord(DrillLine<Block>& line, int pos, int& next);
// H S R P T (upper case).
template <class Block>
int16_t ReadDrillModeWord(DrillLine<Block>& line, char letter, int pos, int& next);

// T n[.m] without '=' forms, the corrector m into dFlag/dNumber (drilling, lathe).
template <class Block>
int16_t ReadIsoPlainToolWord(const IsoLineScan& scan, Block& block, int pos, int& next);

// At each G90 or G91: the axes written so far take the mark of the mode that held them,
// unless the other mark came first.
template <class Block>
void MarkIsoAxesUnderMode(Block& block);
