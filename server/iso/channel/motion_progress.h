#pragma once
// Queueing, progress and flush of a channel's motion blocks, one implementation for the
// three head kinds (Cnc, Foratrice drilling, Tornio lathe) with a policy per kind.
//
//   executor ── QueueMotionBlock* ──► ring (a block per element sent to the driver)
//   driver's read count ── SendMotionBlocks* ──► blocks passed: current block, announced
//
// Queueing builds the block's notification data from the head and the element. Its tag
// picks the form: 0 queue; 1 immediate (no ring yet: the block becomes current at once and
// is announced; with a ring: queued); 78 marker; 79 immediate marker; 178 and 179 the same
// with motion code 0 (taken unannounced). Other tags above 1 are immediate; 100 or more
// first lose 100. A ring is made by the first queued block and numbers its blocks 1, 2, ...
// A full ring retires its oldest block as passed (announced, and its element-done notice
// for a stream block), logged once per ring, so that no block and no notice is lost.
//
// Progress asks the driver (or the Caldor module) for the waiting command's write and read
// counts (code -21). A non-zero status flushes the ring unannounced, except status 9 to a
// node waiting on its path-mode end (the path ran out): its blocks are announced first. A CNC file
// program takes every queued block at once; a stream program (and every drilling and lathe channel)
// takes the blocks the read count has passed, each announced once, and announces the next as the
// block in execution, leaving it in the ring.
//
// Flush empties and frees the ring and clears the command's motion-progress flag.
//
// Callers hold ExecutiveLock; the ring is allocated and freed under AllocatorLock. A
// missing channel command, channel record, process node or head changes nothing.
#include <cstdint>

struct CommandRecord;
struct IsoBlock;
struct IsoBlockForatrice;
struct IsoBlockTornio;
struct MotionElement;

// Tags of the queueing operations.
inline constexpr int16_t kQueueTag = 0;
inline constexpr int16_t kQueueImmediate = 1;
inline constexpr int16_t kQueueMarker = 78;
inline constexpr int16_t kQueueMarkerImmediate = 79;
inline constexpr int16_t kQueueTagZeroCode = 100;  // added to a tag: motion code 0

// The motion code of the block when it became current at once; otherwise the queued one.
int16_t QueueMotionBlockCnc(CommandRecord* channel, CommandRecord* waiting, IsoBlock* block,
                            const MotionElement* element, int16_t tag);
int16_t QueueMotionBlockForatrice(CommandRecord* channel, CommandRecord* waiting,
                                  IsoBlockForatrice* block, const MotionElement* element,
                                  int16_t tag);
int16_t QueueMotionBlockTornio(CommandRecord* channel, CommandRecord* waiting,
                               IsoBlockTornio* block, const MotionElement* element, int16_t tag);

void SendMotionBlocksCnc(CommandRecord* waiting);
void SendMotionBlocksForatrice(CommandRecord* waiting);
void SendMotionBlocksTornio(CommandRecord* waiting);

void FlushMotionRingCnc(CommandRecord* command);
void FlushMotionRingForatrice(CommandRecord* command);
void FlushMotionRingTornio(CommandRecord* command);
// After a path-mode end the core took at once, or one whose handle the core has let go: the
// blocks still queued run (or ran) to the path's end, so each not yet announced is
// announced, in order, before the flush (a path's last blocks would otherwise never be
// heard).
void EndMotionRingCnc(CommandRecord* command);
void EndMotionRingForatrice(CommandRecord* command);
void EndMotionRingTornio(CommandRecord* command);
// The lathe channel's ring the same way, whatever process queued into it: every node's
// progress flag is cleared (a profile cycle's elements post their own records).
void DropMotionRingTornio(CommandRecord* channel);
