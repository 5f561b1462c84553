#pragma once
// The word readers of the CNC line parsers, shared by both dialects. Each takes the
// position behind its letter (or at its first character where said), fills the block and
// returns 0 or the error code, with next behind what it read.
#include <cstdint>

#include "server/iso/iso_value_readers.h"

// ---- address words (iso_cnc_address_words.cpp) ----
// axis 0..8: X Y Z A B C U V W.
int16_t ReadCncAxisWord(const IsoLineScan& scan, IsoBlock& block, int axis, int pos, int& next);
// DX, DY, D as value word (MachineType set) or D as corrector.
int16_t ReadCncDWord(const IsoLineScan& scan, IsoBlock& block, int pos, int& next);
// F S H N $ I J K Q O T (letter in upper case).
int16_t ReadCncAddressWord(const IsoLineScan& scan, IsoBlock& block, char letter, int pos,
                           int& next);
// The arc radius R.
int16_t ReadCncRadius(const IsoLineScan& scan, IsoBlock& block, int pos, int& next);
// The full dialect's separate r word.
int16_t ReadCncSmallR(const IsoLineScan& scan, IsoBlock& block, int pos, int& next);
// The full dialect's marks # and & (letter: the mark).
int16_t ReadCncMark(IsoBlock& block, char mark);

// ---- G and M (iso_cnc_g_m_words.cpp) ----
int16_t ReadCncGWord(const IsoLineScan& scan, IsoBlock& block, int pos, int& next);
int16_t ReadCncMWord(const IsoLineScan& scan, IsoBlock& block, int pos, int& next);

// ---- parameters, globals, values without letter (iso_cnc_variable_words.cpp) ----
// The dialect's parameter letter at pos: an assignment, else a value without letter.
int16_t ReadCncParameterWord(const IsoLineScan& scan, IsoBlock& block, int pos, int& next);
// Global n = right side (pos behind '='); unreadable gives -4.
int16_t AssignCncGlobal(const IsoLineScan& scan, IsoBlock& block, int64_t n, int pos, int& next);
// A value without letter starting at pos itself.
int16_t ReadCncFreeValue(const IsoLineScan& scan, IsoBlock& block, int pos, int& next);

// ---- labels, calls, conditions (iso_cnc_jump_words.cpp); pos at the quote, L or { ----
int16_t ReadCncQuotedLabel(const IsoLineScan& scan, IsoBlock& block, int pos, int& next);
int16_t ReadCncLabelOrCall(const IsoLineScan& scan, IsoBlock& block, int pos, int& next);
int16_t ReadCncCondition(const IsoLineScan& scan, IsoBlock& block, int pos, int& next);
