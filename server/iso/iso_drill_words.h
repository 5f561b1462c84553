#pragma once
// The word readers of the drilling dialect that the CNC dialects do not share: G, N, E and L
// (assignments and G79 conditions), '$' messages and the words that depend on the block's
// G64 or G77 mode (H, S, R, P) and the T word. Each takes the position behind its letter
// (or at it where said), fills the block and returns 0 or the error code, with next behind
// what it read.
#include <cstdint>

#include "server/iso/iso_value_readers.h"

struct IsoBlockForatrice;

// One drilling line being read: the scan, its block and what the line's G79 condition gave.
struct DrillLine {
  const IsoLineScan& scan;
  IsoBlockForatrice& block;
  bool conditionRead = false;
  bool conditionHolds = false;
};

int16_t ReadDrillGWord(DrillLine& line, int pos, int& next);
int16_t ReadDrillNWord(DrillLine& line, int pos, int& next);
// E or L at pos: a condition in a G79 block, else an assignment.
int16_t ReadDrillVariableWord(DrillLine& line, int pos, int& next);
// '$' at pos.
int16_t ReadDrillMessageWord(DrillLine& line, int pos, int& next);
// H S R P T (upper case).
int16_t ReadDrillModeWord(DrillLine& line, char letter, int pos, int& next);
