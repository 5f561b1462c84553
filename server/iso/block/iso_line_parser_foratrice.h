#pragma once
// The line parser of the drilling heads (InterpreterMode 1). Its dialect shares the CNC
// full dialect's frame and readers; it differs in these:
//
//   ( ;          end of line (a comment runs to the line's end)
//   [ ]          an expression's brackets; E n is global (n mod 1000) + 100 (n div 1000),
//                L n is program parameter n + 1 (L0 the first)
//   N            every numbered line is a label (labelText); in a G77 or G64 block the
//                block range (and for G77 the call's target), in a G79 block the jump target
//   G79 E/L ...  a condition: E n or L n, = > < >= <= <>, an expression up to the N that
//                follows; jumpKind 67 when it holds, else none
//   G77 H n      calls the program file n with the head kind's extension; S is the count
//   $text        a message (text ending in ':' a prompt prefix), $=value a shown value,
//                E n=$ and L n=$ prompts
//   R P          R is a radius in G2/G3 blocks and with P a value of G64 blocks; elsewhere
//                R only marks the block and P is passed over
//
// (line, block, parse mode, head) as the CNC parsers: the line (at most 127 characters and
// its NUL; never written), the block cleared to zero, the parse mode (0 the
// block about to run, 1 a block read ahead, -1 a label scan, which acts on nothing outside
// the block) and the head (0-31). Result 1 when the line was read, also without words; 0 on
// error, with the code in IsoParseErrorWordForatrice. Callers hold ExecutiveLock.
#include <cstdint>

struct IsoBlockForatrice;

int16_t ParseIsoLineForatrice(const char* line, IsoBlockForatrice& block, int16_t parseMode,
                              int16_t head);
