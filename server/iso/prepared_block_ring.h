#pragma once
// The prepared-block ring of a CNC, drilling or lathe channel: blocks read ahead while the
// tool-radius compensation needs the path ahead, prepared once and later copied out in
// order. Storage for 2048 blocks is allocated once per program; the capacity in use is the
// channel setting NumMaxBlocchiG42G41 (normalised when it is read).
//
// The write index runs in 0 .. 2 x capacity - 1 and the read index in 0 .. capacity - 1,
// so write - read is the number of entries held even across the wrap.
#include <cstdint>

#include "server/iso/iso_block.h"

inline constexpr int kPreparedRingStorage = 2048;

template <class Block>
struct PreparedRingOf {
  using BlockType = Block;
  int16_t capacity;
  int16_t threshold;
  int16_t count;
  int16_t writeIndex;
  int16_t readIndex;
  int16_t programEnd;    // the look-ahead met M30: no further look-ahead
  int16_t loopCheckOff;  // the compensation does not look for loops of the offset path
  Block entries[kPreparedRingStorage];
};
struct PreparedBlockRing : PreparedRingOf<IsoBlock> {};
struct DrillPreparedBlockRing : PreparedRingOf<IsoBlockForatrice> {};
struct LathePreparedBlockRing : PreparedRingOf<IsoBlockTornio> {};

// A ring with capacity and threshold from CncChannelSettings() (AllocateBlock, zeroed).
PreparedBlockRing* NewPreparedBlockRing();
void FreePreparedBlockRing(PreparedBlockRing* ring);

// Copies the block in: 1 when the count has then reached the threshold, else 0. A full
// ring takes nothing (0).
int16_t PutPreparedBlockCnc(const IsoBlock& block, PreparedBlockRing* ring);
// The entry i places after the oldest: 1 with *entry, else 0.
int16_t GetPreparedBlockCnc(int32_t i, IsoBlock** entry, PreparedBlockRing* ring);
// Drops the oldest entry; an empty ring logs message 183 and changes nothing.
void DropPreparedBlock(PreparedBlockRing* ring);

// The drilling ring: capacity and threshold from DrillChannelSettings(). Unlike the CNC
// ring, a put into a full ring logs message 183.
DrillPreparedBlockRing* NewDrillPreparedBlockRing();
void FreePreparedBlockRing(DrillPreparedBlockRing* ring);
int16_t PutPreparedBlockForatrice(const IsoBlockForatrice& block, DrillPreparedBlockRing* ring);
int16_t GetPreparedBlockForatrice(int32_t i, IsoBlockForatrice** entry,
                                  DrillPreparedBlockRing* ring);
void DropPreparedBlock(DrillPreparedBlockRing* ring);

// The lathe ring: capacity and threshold from LatheChannelSettings(). A put into a full ring
// logs message 183 and takes nothing: its answer is then false, else whether the count has
// reached the threshold.
LathePreparedBlockRing* NewLathePreparedBlockRing();
void FreePreparedBlockRing(LathePreparedBlockRing* ring);
bool PutPreparedBlockTornio(const IsoBlockTornio& block, LathePreparedBlockRing* ring,
                            bool* full = nullptr);
// The entry i places after the oldest, else null (and false).
bool GetPreparedBlockTornio(int32_t i, IsoBlockTornio** entry, LathePreparedBlockRing* ring);
void DropPreparedBlock(LathePreparedBlockRing* ring);
