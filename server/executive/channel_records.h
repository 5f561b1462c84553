#pragma once
// The records an ISO channel command carries, as far as the executive reads them: the
// channel record and its list of heads. A channel counts its children (the head commands
// working for it) with two masks; each child's head link points at its entry in the
// channel's head list, which names the parent (channel) command and the child's bit.
//
// Ownership: the channel record, its head list and its current block belong to the channel
// command and are freed with it (ReleaseIsoChannelRecord). A child's head link only points
// into its parent's head list and is never freed through the child.
#include <cstdint>

#include "server/executive/iso_stand_in.h"

struct CommandRecord;

struct ChannelHeadRecord {
  ChannelHeadRecord* next;        // next head of the channel, null at the end
  CommandRecord* channelCommand;  // the parent: the channel command this head works for
  CommandRecord* headCommand;     // the command of the head's axes (the child)
  uint32_t doneBit;               // the child's bit in the channel's child masks
};

struct IsoChannelRecord {
  ChannelHeadRecord* headList;  // first head, owned
  void* currentBlock;           // block buffer in execution, owned (ReleaseBlock)
  int16_t headNumber;           // 0-31, index of the head area
  uint32_t allChildrenBits;     // one bit per child of the channel
  uint32_t doneChildrenBits;    // bits of the children that have completed
  // Element-stream channels:
  int16_t streamFlag;        // non-zero: the channel is fed by an element stream
  int16_t forcedInputIndex;  // forced-input slot the stream holds, reset at the end
  int16_t suppressionFlag;   // non-zero: element completions are not reported
  // Axis errors (real-time tick): the groups the channel works for, and what it starts.
  uint32_t machineGroupMask;  // one bit per machine group, as the axes' masks
  ChannelErrorProgram errorProgram;
  // The active CNC head's pending output actions (iso_stand_in.h).
  CncOutputActions outputActions;
};

// A zeroed channel record (under AllocatorLock).
IsoChannelRecord* AllocIsoChannelRecord();
// Appends a zeroed head record (under AllocatorLock) for headCommand with doneBit to the
// channel's head list; the caller keeps the channel's all-children mask.
ChannelHeadRecord* AddChannelHead(IsoChannelRecord* channel, CommandRecord* channelCommand,
                                  CommandRecord* headCommand, uint32_t doneBit);
// Frees the channel's head list, its current block and the record; null is ignored.
void ReleaseIsoChannelRecord(IsoChannelRecord* channel);

// Marks the child's bit done; true when every child of the channel is then done.
bool MarkChildDone(IsoChannelRecord& channel, uint32_t doneBit);
