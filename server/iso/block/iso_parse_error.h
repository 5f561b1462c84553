#pragma once
// The last-parse-error cells: one code per head family, shared by its heads, 0 at the start
// of each parse, the failing word's code when a parse fails. The element converter of
// streamed blocks writes the CNC cell.
#include <cstdint>

// Codes of the line parsers (the drilling and lathe parsers give some of them causes of
// their own).
enum class IsoParseError : int16_t {
  None = 0,
  BareValue = -1,  // a value without letter where none may stand, or unreadable
  NWord = -2,
  MWord = -3,
  GWord = -4,  // also a global assignment whose value cannot be read
  HWord = -5,
  IWord = -6,
  JWord = -7,
  KWord = -8,
  QWord = -9,
  FWord = -10,
  SWord = -11,
  TWord = -12,  // T, and D as corrector
  OWord = -13,  // O, and OUTPUT( words
  RWord = -14,
  AxisWord = -15,
  Syntax = -16,  // labels, commands, marks, messages, assignments, conditions, numbers
  DollarWord = -17,
  DValueWord = -20,  // DX, DY, D as value word
  EWord = -21,       // drilling: E that is not an assignment, or its right side
  PWord = -22,       // drilling: P of a G64 block
  EaWord = -24,      // lathe: EA without a readable value
  EbWord = -25,      // lathe: EB without a readable value
};

extern int16_t IsoParseErrorWord;           // CNC heads
extern int16_t IsoParseErrorWordForatrice;  // drilling heads
extern int16_t IsoParseErrorWordTornio;     // lathe heads
