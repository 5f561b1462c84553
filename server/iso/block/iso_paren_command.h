#pragma once
// The parenthesised commands of the full CNC dialect: (CLS,name[,name]), (DIS,text...),
// (OUT,n1..n5[,/n6],text...), (RQP,tool,corrector[,L v][,I v][,d v]), (UAO,n) and
// (GTO,label[,a op b]). Any other content, or a key of more than three characters, is a
// comment. The content (1 to 65 characters) runs to the next ')' or the line's end.
#include <cstdint>

#include "server/iso/block/iso_value_readers.h"

// The command at pos (its '('): returns 0 or the error code; next is behind the ')'.
int16_t ReadParenCommand(const IsoLineScan& scan, IsoBlock& block, int pos, int& next);
