#pragma once
// The lathe heads' own words. Mode 1 is the older CNC dialect with square brackets and these
// words of its own: its G table, R, quoted messages and '(' comments. Mode 2 is the drilling
// dialect with its G table (ReadDrillGWord on the lathe record, in iso_lathe_words.cpp) and
// the words below: D with its tenths suffix, the geometric aids EA EB ET ES E+ E-, NC, the
// dwell's F, and X and I doubled while global 1105 is 0. Each takes the position behind its
// letter (or at it where said), fills the block and returns 0 or the error code, with next
// behind what it read.
#include <cstdint>

#include "server/iso/block/iso_value_readers.h"

struct IsoBlockTornio;

// Global variable the lathe load sets to 1.0 with the lathe factor.
inline constexpr int kLatheFactorGlobal = 1105;

// ---- mode 1 ----
// G: the assignment form G n = value (an unreadable right side is passed over), else a code.
int16_t ReadLatheGWordMode1(const IsoLineScan& scan, IsoBlockTornio& block, int pos, int& next);
// R: a radius in a G2/G3 block; elsewhere, or without a value, the letter alone.
int16_t ReadLatheRadiusMode1(const IsoLineScan& scan, IsoBlockTornio& block, int pos, int& next);
// The quoted text at pos (the quote) up to the next quote or ']': the block's message.
int16_t ReadLatheQuotedMessage(const IsoLineScan& scan, IsoBlockTornio& block, int pos, int& next);
// The '(' at pos opens a comment up to the next quote or ']' (or the line's end) of 1 to 65
// characters; the position behind it, or behind the '(' when there is none.
int SkipLatheComment(const IsoLineScan& scan, int pos);

// ---- mode 2 ----
// D other than DX and DY.
int16_t ReadLatheDWord(const IsoLineScan& scan, IsoBlockTornio& block, int pos, int& next);
// Whether the E at pos begins a geometric aid (ET ES E+ E- EA EB, letters of either case).
bool IsLatheAidWord(const IsoLineScan& scan, int pos);
// The geometric aid at pos (its E).
int16_t ReadLatheAidWord(const IsoLineScan& scan, IsoBlockTornio& block, int pos, int& next);
// NC n at pos (its N).
int16_t ReadLatheNcWord(const IsoLineScan& scan, IsoBlockTornio& block, int pos, int& next);
// F in a G4 block: a dwell of 0 to 100 becomes the free value in thousandths; anything else
// is passed over.
int16_t ReadLatheDwellFeed(const IsoLineScan& scan, IsoBlockTornio& block, int pos, int& next);
// The value of an X or I word just read, doubled while global 1105 is exactly 0 (code: the
// word's code for a doubled value that is not finite).
int16_t ScaleLatheDiameter(int16_t flag, double& value, int16_t code);
