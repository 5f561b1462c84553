#pragma once
// Taking records from the image's free lists and giving them back. Taking moves the head of
// the free chain; giving back appends to its tail. A list with an active chain keeps the
// taken records there, in the order they were taken. Nothing here allocates.
#include "driver/core/frame/rt_core_image.h"

// Appends a free motion block to the handle's block chain; null when none is free.
RtMotionBlock* RtTakeMotionBlock(RtCoreDescriptor& core, RtMotionHandle& handle);

// Appends a free axis chunk to the block's chunk chain; null when none is free.
RtBlockAxisChunk* RtTakeAxisChunk(RtCoreDescriptor& core, RtMotionBlock& block);
// Gives the block's whole chunk chain back, in chain order.
void RtGiveBackAxisChunks(RtCoreDescriptor& core, RtMotionBlock& block);

// A gear onto the active chain, or null; giving back moves it to the free chain.
RtGearRecord* RtTakeGear(RtCoreDescriptor& core);
void RtGiveBackGear(RtCoreDescriptor& core, RtGearRecord* gear);

RtTimedWait* RtTakeTimedWait(RtCoreDescriptor& core);
void RtGiveBackTimedWait(RtCoreDescriptor& core, RtTimedWait* wait);

// A coordination record taken off the free chain (RtTakeCoordinationRecord) goes back to
// the chain's tail.
void RtGiveBackCoordinationRecord(RtCoreDescriptor& core, RtCoordinationRecord* record);

// The 48-byte contexts: taken from the free chain's head (null when none), given back to
// its tail.
RtHoldRequest* RtTakeHoldRequest(RtCoreDescriptor& core);
void RtGiveBackHoldRequest(RtCoreDescriptor& core, RtHoldRequest* request);
