#pragma once
// Digital points in ISO lines: INPUT(name) as a value, and the output word
// OUTPUT(name)=value (the lathe's mode 1 closes the name with ']'), which writes an output (or
// forces an input) and starts the point's task when its block runs. A name is first taken as an
// expression, whose nonzero integer value is a point number; otherwise it is a point's name as
// written. Inputs are searched before outputs for a read, outputs before inputs for a write.
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_value_readers.h"

// The state, 0 or 1, of the point text names (length characters: the name and the bracket
// that closes INPUT(, nothing behind it). Failed when no such point or the read fails.
IsoValueKind ReadIsoInputReference(const IsoLineScan& scan, const char* text, int length,
                                   double& value);

// The output word at pos (its 'O'), when the text there begins with OUTPUT(: returns true
// and sets error (0, or the O word's code) and next. The point and its value go to outputs,
// for the block to write when it runs; a label scan keeps nothing.
bool ParseIsoOutputWord(const IsoLineScan& scan, int pos, IsoOutputWords& outputs, int16_t& error,
                        int& next);

// Writes the points of outputs in their order, each starting its task, and empties it: 0, or
// the O word's code when a point is gone from its table or its write fails (the points after it
// are not written).
int16_t WriteIsoOutputWords(IsoOutputWords& outputs);
