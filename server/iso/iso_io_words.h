#pragma once
// Digital points in ISO lines: INPUT(name) as a value, and the output word
// OUTPUT(name)=value (the lathe's mode 1 closes the name with ']'), which writes an output (or
// forces an input) and starts the point's task. A name is first taken as an expression, whose
// nonzero integer value is a point number; otherwise it is a point's name as written. Inputs are
// searched before outputs for a read, outputs before inputs for a write.
#include "server/iso/iso_value_readers.h"

// The state, 0 or 1, of the point text names (length characters: the name and the bracket
// that closes INPUT(, nothing behind it). Failed when no such point or the read fails.
IsoValueKind ReadIsoInputReference(const IsoLineScan& scan, const char* text, int length,
                                   double& value);

// The output word at pos (its 'O'), when the text there begins with OUTPUT(: returns true
// and sets error (0, or the O word's code) and next. In a label scan nothing is written.
bool ParseIsoOutputWord(const IsoLineScan& scan, int pos, int16_t& error, int& next);
