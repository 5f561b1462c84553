#pragma once
// The end of a PLC task: what the record holds is released and the record recycled on the
// list that holds it. Callers hold the PLC thread locks they need; the release takes
// ExecutiveLock after them (the command lists, the handles and the contexts are the
// executive's).
#include "server/records/command_record.h"

// Null is ignored.
void DestroyPlcCommand(CommandRecord* command);
