#pragma once
// The line parsers of the lathe heads, one per dialect, chosen by the head's InterpreterMode:
//
//   mode 1   the older CNC dialect (P parameters, G globals, L labels and calls, E ends the
//            line) with expressions and I/O names in square brackets: X[2*3], OUTPUT(OUT1]=1,
//            P5=INPUT(IN1]; quotes hold a message, '(' opens a comment up to a quote or ']'
//   mode 2   the drilling dialect (N labels, G79 conditions, G77/G64 ranges, E globals, L
//            parameters, '$' messages) with the lathe's G table, G48 as a block-range call,
//            NC, D with a tenths suffix, EA EB ET ES E+ E-, $> and $<, the dwell's F, P and R
//            of a profile cycle, and X and I doubled while global 1105 is 0
//
// (line, block, parse mode, head) as the CNC parsers: the line (at most 127 characters and its
// NUL; never written), the block cleared to zero, the parse mode (0 the block
// about to run, 1 a block read ahead, -1 a label scan, which acts on nothing outside the
// block) and the head (0-31). Result 1 when the line was read, also without words; 0 on error,
// with the code in IsoParseErrorWordTornio. Callers hold ExecutiveLock.
#include <cstdint>

struct IsoBlockTornio;

int16_t ParseIsoLineTornioMode1(const char* line, IsoBlockTornio& block, int16_t parseMode,
                                int16_t head);
int16_t ParseIsoLineTornioMode2(const char* line, IsoBlockTornio& block, int16_t parseMode,
                                int16_t head);

// The parser of interpreterMode (1 or 2), or none: any other mode parses nothing.
using IsoLineParserTornio = int16_t (*)(const char* line, IsoBlockTornio& block, int16_t parseMode,
                                        int16_t head);
IsoLineParserTornio SelectIsoParserTornio(int16_t interpreterMode);
// Parses with the parser of interpreterMode; 0 for any other mode, nothing read.
int16_t ParseIsoLineTornio(int16_t interpreterMode, const char* line, IsoBlockTornio& block,
                           int16_t parseMode, int16_t head);
