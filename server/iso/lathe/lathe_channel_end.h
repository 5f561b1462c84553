#pragma once
// The end of a lathe channel (EndIsoProcessTornio), the CNC end's steps on the lathe
// records (cnc_channel_end.h: its sub-command, the head's run state and done bit, the E
// parameters to a waiting parent, its contexts and files, the tool life, the register-100
// records of start bit 9, the head's release, its process commands, the client's completion
// once and the record), with the lathe's own: the profile-cycle buffer (a cycle cut short
// leaves the path flags as its own end would), the reader's
// per-head state and the heads' status outputs go first, and the head-done bit also releases lathe
// channels waiting for it. Nothing happens without a lathe channel record. Caller holds
// ExecutiveLock.
#include <cstdint>

struct CommandRecord;

void EndIsoProcessTornio(CommandRecord* command, int16_t keepOutputs);
