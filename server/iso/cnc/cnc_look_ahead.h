#pragma once
// The look-ahead of a CNC head: with the channel's FlagFreccia on, the motion executor hands
// its lines and arcs to a per-head queue instead of sending each one. A line whose corner
// with the oldest queued move stays within ValoreFreccia of their chord is merged (the corner
// is dropped); a line beyond it sends the oldest move; an arc, a rapid and a block's motion
// end send everything queued.
//
//   executor ──QueueLookAheadBlock──► queue (normally at most three moves)
//                                      │ oldest move: SendLookAheadNode (cnc_motion_executor)
//                                      ▼
//   head commands wait ──► channel command parked on LookAheadList (look-ahead-wait flag 0)
//   completions set the flag and the look-ahead event ──► RunLookAheadPass: pops the move,
//   sends on while draining, hands the channel back to the CNC block thread.
//
// States of a head: 0 new queue, 1 accumulating, 2 a send asked while the channel waits,
// 99 draining. A refused request (-112, reported by the sender) ends the run: the channel's
// end request becomes -112, the rest of the queue is dropped and the channel goes back to its
// thread. The restart scan uses the same queue with the ...Actions operations, which build
// restart moves instead of requests.
//
// Everything runs under ExecutiveLock; the queues and the node pool have no lock of their own.
#include <cstdint>

#include "server/executive/worker_threads.h"
#include "server/iso/channel/look_ahead_node_pool.h"

struct CommandRecord;
struct IsoBlock;
struct MotionElement;

inline constexpr int16_t kLookAheadNew = 0;
inline constexpr int16_t kLookAheadAccumulating = 1;
inline constexpr int16_t kLookAheadSendAsked = 2;
inline constexpr int16_t kLookAheadDraining = 99;
inline constexpr int16_t kLookAheadRefused = -112;  // a request was refused: the run ends
// The rotary check: an angle off the chord's interpolation by more than this many chord
// tolerances sends the oldest move.
inline constexpr double kRotaryToleranceFactor = 100.0;
// The chord trace: a line per sent move, only into a file that already exists.
inline constexpr const char* kChordTraceFile = "C:\\VelomarchStation\\Freccia.TXT";

// What the look-ahead keeps of a head beside the head area (which holds its enable and its
// wait flag). Index = head number 0-31.
struct LookAheadHeadWords {
  LookAheadQueue* queue;    // none until the first queued move; owned (AllocateBlock)
  int16_t state;            // kLookAhead*
  double wantedChordError;  // ValoreFreccia of the loaded channel
};
LookAheadHeadWords* GetLookAheadHeadWords(int16_t head);  // null outside 0-31

// A CNC channel was loaded on head: its queue goes, FlagFreccia and ValoreFreccia are taken.
void LoadLookAheadSettingsCnc(int16_t head);

// 1 taken (queued, merged or sent), 0 the caller sends the move itself, kLookAheadRefused.
int16_t QueueLookAheadBlock(CommandRecord* channel, const MotionElement& element);
// 0 the queue is empty (or there is none), 1 moves remain (the caller hands the channel to
// the look-ahead thread), kLookAheadRefused.
int16_t FlushLookAheadBlocks(CommandRecord* channel);
int16_t DrainLookAheadBlocks(CommandRecord* channel);  // without the look-ahead-list test
// The restart scan's counterparts: restart moves instead of requests.
int16_t QueueLookAheadActions(CommandRecord* channel, const MotionElement& element);
int16_t FlushLookAheadActions(CommandRecord* channel);
int16_t DrainLookAheadActions(CommandRecord* channel);
// Every node of the head's queue back to the pool, the queue freed; always 0.
int16_t DiscardCncLookAhead(CommandRecord* channel);
// Teardown: every head's queue back to the pool (before FreeLookAheadNodePool).
void DiscardAllLookAheadQueues();

// Unless the channel is on LookAheadList already: its wait flag set, its current list as its
// return list, moved there; then the look-ahead event.
void HandToLookAheadThread(CommandRecord* channel);

// The chord error of the head's first n queued moves (the wanted error when node 0 is no
// line or moves no plane axis).
double ComputeLookAheadChordError(int n, CommandRecord* channel);

// A point of a queued move on the head's first three and rotary axes (x y z a b c).
struct LookAheadPoint {
  double value[6];
  bool present[6];
};
// Turns x y z by the point's rotary angles (a about the first axis, then c, else b, about
// the third); unchanged without a rotary axis; only present x y z are replaced.
void RotateLookAheadPoint(LookAheadPoint& point);

// One record of the look-ahead list, and one pass of the thread over the whole list.
void RunLookAheadCommand(CommandRecord* channel);
void RunLookAheadPass();
