#pragma once
// The lathe profile cycle as the lathe block preparation meets it: G64 reads the profile
// (lathe_profile_read.cpp), each block up to G80 is a stock point, G80 computes the passes
// (lathe_profile_passes.h). Callers hold ExecutiveLock.
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/lathe/lathe_profile_cycle.h"

struct CommandRecord;

// Reads the profile the G64 block names into a new buffer of the command's head (state 1). A
// fault ends the run with nothing of the cycle left (see lathe_profile_read.cpp). 1 when the
// reading context has no program file, else 0.
int16_t ReadProfileBlocksTornio(IsoBlockTornio& g64Block, CommandRecord* command);

// Steps 3-6 of the reading: a new buffer, its mode, depths, allowances and directions, the
// offset geometry of the tool's orientation, the snapshot of the head.
ProfileCycleBuffer* StartProfileCycleTornio(const IsoBlockTornio& g64Block, int16_t head);

// A prepared profile block as profile element; false (nothing written) when 50 are held.
bool AddProfileElementTornio(const IsoBlockTornio& block, ProfileCycleBuffer& buf);

// A prepared block between G64 and G80 as stock point (state 2). 2: the block goes no
// further (the reader reads on); a 33rd point ends the run with 182.
int16_t AddProfilePointTornio(IsoBlockTornio& block, CommandRecord* command);

void PostProfileElementEventTornio(CommandRecord* command, const IsoBlockTornio& block,
                                   const ProfileCycleBuffer& buf);
void PostProfilePointEventTornio(CommandRecord* command, const IsoBlockTornio& block,
                                 const ProfileCycleBuffer& buf);
