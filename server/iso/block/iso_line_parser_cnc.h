#pragma once
// The line parsers of the CNC (milling) heads, one per dialect: the full dialect
// (InterpreterMode 1) and the older one (InterpreterMode 0, where P names parameters, G
// globals in values, L labels and calls, quotes messages and parentheses comments).
//
// (line, block, parse mode, head, length): the line (at most 127 characters and its NUL; never
// written: the block's text takes it without its comments), the block cleared to zero by the
// caller, the parse mode (0 the block about to run, 1 a block read ahead, -1 a label scan), the
// head (0-31), the line's length (its strlen) when the caller knows it, else -1, and the bytes of
// the line's buffer that may be read (more than length; what stands past the NUL never counts),
// else 0. A line whose comments leave it whole is then read where it stands, so that its values
// are not loaded over the copy's stores still on their way to the cache. Result 1
// when the line was read, also without words; 0 on error, with the code in IsoParseErrorWord
// and the block holding what was filled before the failing word.
//
// A line acts as it is read in parse modes 0 and 1: parameter and global assignments,
// OUTPUT(...)= writes and task starts, the pending message and the remembered arc. A label
// scan changes nothing outside its block (the head's comment flag included: it is read,
// not written). A line longer than 127 characters fails with -16 before anything acts.
// Callers hold ExecutiveLock.
#include <cstdint>

struct IsoBlock;

int16_t ParseIsoLineCncMode1(const char* line, IsoBlock& block, int16_t parseMode, int16_t head,
                             int length = -1, int capacity = 0);
int16_t ParseIsoLineCncMode0(const char* line, IsoBlock& block, int16_t parseMode, int16_t head,
                             int length = -1, int capacity = 0);
