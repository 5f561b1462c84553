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
#include "server/executive/motion_block.h"

struct CommandRecord;
struct IsoBlockBuffer;
struct MotionRing;
struct PreparedBlockRing;
struct DrillPreparedBlockRing;
struct LathePreparedBlockRing;
struct IsoBlockTornio;
struct DrillChannelPart;
struct IsoElementRing;
struct IsoStreamChannel;

// One named event wait of an ISO channel (iso/iso_event_wait.h).
struct IsoEventWaitEntry {
  IsoEventWaitEntry* next = nullptr;  // next entry of the channel's chain, null at the end
  int16_t eventNumber = 0;            // the number the event's value must truncate to
  char eventName[64] = {};            // exact name; empty: the entry is unused
  int16_t signalled = 0;              // 1 once a matching event arrived
};

inline constexpr int kHeadNodeSlots = 9;  // position slots 1-9 (index 0 = slot 1)

// What a head node's position slot names: a physical axis or one axis of a virtual pair.
struct HeadSlot {
  int16_t present;  // non-zero: the node drives this slot
  int16_t kind;     // HeadAxisKind (head_settings.h): 1 AxisTable, 2/3 VirtualAxesTable
  int16_t index;    // into the table of the kind
};

// What a drilling node's section of the head's settings file gives it.
inline constexpr int kDrillNodeEnableFlags = 32;
struct DrillNodeSettings {
  int16_t enabled[kDrillNodeEnableFlags];  // Abilitato_1 ... of the channel's processes
  double offsetX;
  double offsetY;
  double speed;
  double feed;
  double backFeed;
  // H, Z, K, Q, KI, Fast: the value and whether the section gives it.
  double h, z, k, q, ki, fast;
  int16_t hFlag, zFlag, kFlag, qFlag, kiFlag, fastFlag;
  int32_t typeCode;  // TipoForatura: four letters, the first in the lowest byte
};

// The control points of a head record, taken from its head's settings at the channel's first
// visit: the control input word the machine's logic drives (its bits hold, step and stop the
// program) and the 8-point status output word the server writes. Kinds: 1 digital inputs
// (an output word forces them), 2 digital outputs (an input word reads them back).
struct HeadControlWord {
  int16_t setUp;     // 1 once taken from the settings
  int16_t bitCount;  // 32 or 16 points read
  int16_t outputAssigned, outputKind, outputSlot;
  int16_t inputAssigned, inputKind, inputSlot;
  int16_t active;   // the output's first point is on
  int16_t changed;  // read, status not yet written
  int16_t hold, step, stop;
  int16_t bitFlags[4];    // control bits 4-7
  int16_t statusWritten;  // 1 once status holds what the output word shows
  uint8_t status;
  int16_t bits[32];  // the values read, bit 0 first
};

// A head's process node: the command of some of the head's axes, and which slots they are.
struct ChannelHeadRecord {
  ChannelHeadRecord* next;        // next head of the channel, null at the end
  CommandRecord* channelCommand;  // the parent: the channel command this head works for
  CommandRecord* headCommand;     // the command of the head's axes (the child)
  uint32_t doneBit;               // the child's bit in the channel's child masks
  HeadSlot slots[kHeadNodeSlots];
  // The head's number (NumeroTesta; AbbinamentoNumeroTestaForatrice for drilling), by which
  // instructions and clients name the process; filled by the channel loaders.
  int16_t headNumber;
  // A node bound to a spindle names it in its channel motion commands.
  int16_t spindleBound;
  int16_t spindleIndex;  // in SpindleTable
  // The spindle's servo axis (AXIS_SERVO_WITH_MOVE, AxisTable index): the macros'
  // axis-spindle; on a drilling node its register 100 is checked before the spindle's speed
  // commands, with its drive word.
  int16_t spindleAxisBound;
  int16_t spindleAxisIndex;
  int16_t spindleDriveWord;
  DrillNodeSettings drill;
  HeadControlWord control;
};

struct HeadSettings;

struct IsoChannelRecord {
  ChannelHeadRecord* headList;   // first head, owned
  IsoBlockBuffer* currentBlock;  // block buffer in execution, owned (ReleaseBlock)
  int16_t headNumber;            // 0-31, index of the head area
  int16_t configuredHead;        // the head number the program was started under
  int16_t sourceFlag;            // 1 file program, 0 streamed
  // Switches of the start mode (bits 8, 9 and 16): notifications fired directly.
  int16_t directEvent8;
  int16_t directEvent9;
  int16_t restartSwitch;           // 0 off, 1 restart mode, other values a restart with paths
  int32_t postedBlockCount;        // block notifications posted since the head reset
  MotionBlock currentMotionBlock;  // the motion block in execution
  // The motion ring (iso/motion_ring.h): owned, null while no block is queued.
  MotionRing* motionRing;
  int32_t reportedSequence;    // sequence of the last block announced or passed
  int32_t queuedElementCount;  // blocks queued with an element since the ring was made
  int32_t progressMark;        // the driver's read count seen last
  int32_t queueCallCount;      // calls of the queueing operation
  double lastElementLength;    // program units, of the last element sent
  // Lathe switches: start bits 18 (no block notifications) and 19 (paths only while the
  // block-controlled path switch, set from a block word, is on).
  int16_t blockEventsOff;
  int16_t pathSwitch;
  int16_t blockControlledPath;
  uint32_t allChildrenBits;   // one bit per child of the channel
  uint32_t doneChildrenBits;  // bits of the children that have completed
  // Element-stream channels:
  int16_t streamFlag;        // non-zero: the channel is fed by an element stream
  int16_t forcedInputIndex;  // forced-input slot the stream holds, reset at the end
  int16_t suppressionFlag;   // non-zero: element completions are not reported
  // The client's elements (iso/iso_element_ring.h) and the stream channel's opening data and
  // conversion state (iso/iso_stream_channel.h): owned, AllocateBlock; null on a file channel.
  IsoElementRing* elementRing;
  IsoStreamChannel* streamChannel;
  // The stream's end element, taken: its number and completion count until the end posts.
  int16_t streamEndFlag;
  double endElementNumber;
  int32_t endCompletionCount;
  // The element whose motion was queued last, reported when its motion completes.
  int16_t elementCompletionPending;
  int32_t currentElementNumber;
  int32_t completionSecondParameter;
  int32_t completionCount;
  int16_t completionSuppressed;
  double travelledLength;  // path since the last completion
  double notificationNumber;
  int32_t lastRequestedNumber;
  int32_t streamBlockNumber;  // block number of the motion queued last
  // The channel's opening count, the high half of the client's handle.
  uint32_t openedCount;
  // Axis errors (real-time tick): the groups the channel works for, and what it starts.
  uint32_t machineGroupMask;  // one bit per machine group, as the axes' masks
  ChannelErrorProgram errorProgram;
  // The active CNC head's pending output actions (iso_stand_in.h).
  CncOutputActions outputActions;
  // The CNC channel's prepared blocks (iso/prepared_block_ring.h): owned, AllocateBlock.
  PreparedBlockRing* preparedRing;
  // kModeWordNoNodeHold (iso_channel_control.h): a hold parks no node of the CNC channel.
  int16_t modeWord;
  // The channel's named event waits (iso/iso_event_wait.h): AllocateBlock entries, owned.
  IsoEventWaitEntry* eventWaits;
  // 1 when the channel serves a configured process, and that process's NumeroTesta.
  int16_t processBound;
  int16_t processNumber;
  // CNC program load and restart blocks: the restart block (-1 none), whether prepared blocks
  // store it, the blocks executed (the companion's, then the main program's), the line counted
  // last, the name the restart block is stored under (upper case) and the services file it
  // goes to (a Windows path).
  int32_t restartBlock;
  int16_t storeRestartBlock;
  int32_t executedBlocks;
  int32_t lastCountedLine;
  int32_t lastCountedSource;  // the file handle of that line (companion and program differ)
  char programName[130];
  char servicesFile[260];
  // Compensation starts without a loop check and its blocks keep their compensation kind.
  int16_t directJoin;
  // The drilling channel's prepared blocks (iso/prepared_block_ring.h): owned, AllocateBlock.
  DrillPreparedBlockRing* drillPreparedRing;
  // A header configuration block (iso/header_directives.h): open while its lines are read,
  // the row being read and the rows built so far (owned, AllocateBlock).
  int16_t configurationOpen;
  int16_t configurationRow;
  HeadSettings* configurationRows[32];
  // The motion program that moves the channel's elements: mode 0 none, 1 or 2, and its name.
  int16_t motionProgramMode;
  char motionProgramName[128];
  // What a drilling channel keeps besides (iso/drill_hole_measurement.h): owned, AllocateBlock.
  DrillChannelPart* drillPart;
  // A restart at the stored block ends its search by the count of executed blocks (the
  // restart block is then the count); 0: by the N number the client gave.
  int16_t restartByCount;
  // A drilling channel whose end armed an end-event program: it ends once the program ran.
  int16_t finishing;
  // The lathe channel's prepared blocks (iso/prepared_block_ring.h): owned, AllocateBlock.
  LathePreparedBlockRing* lathePreparedRing;
  // Blocks the lathe preparation put aside to run next (iso/lathe_block_reader.h): owned
  // copies, AllocateBlock; the second is taken first.
  IsoBlockTornio* injectedBlocks[2];
  // Block notices the replay of a replay run or restart search filled (iso/restart_replay.h).
  int32_t replayNoticeCount;
};

// A zeroed channel record (under AllocatorLock).
IsoChannelRecord* AllocIsoChannelRecord();
// Appends a zeroed head record (under AllocatorLock) for headCommand with doneBit to the
// channel's head list; the caller keeps the channel's all-children mask.
ChannelHeadRecord* AddChannelHead(IsoChannelRecord* channel, CommandRecord* channelCommand,
                                  CommandRecord* headCommand, uint32_t doneBit);
// Frees the channel's head list, its current block, its motion, prepared-block and element
// rings, its stream data, its event waits, its configuration rows, its drilling part and the
// record; null is ignored.
void ReleaseIsoChannelRecord(IsoChannelRecord* channel);

// Marks the child's bit done; true when every child of the channel is then done.
bool MarkChildDone(IsoChannelRecord& channel, uint32_t doneBit);

// ---- stand-ins: what the ISO channels will carry, kept beside their records ----

// What the canned cycles and the drilling channel will carry: kept beside the command
// until they are built. (State, motion handle, pending marker, hold inhibit and request and
// ends-with are CommandRecord fields.)
struct IsoCommandFields {
  // A task that waits (code 0x71A0AB0F, on ParkedHandleList) for the channel to stop; the
  // channel engine releases it.
  CommandRecord* stopWaiter = nullptr;
};
// CommandRecord::channelState and pendingMarker.
constexpr int16_t kChannelRunning = 0;
constexpr int16_t kChannelHeld = 2;
constexpr int16_t kChannelKilled = -99;
constexpr int16_t kPendingMarker = 17;

IsoCommandFields& IsoFields(const CommandRecord* command);
// The command's fields when it has any; never adds an entry.
IsoCommandFields* FindIsoFields(const CommandRecord* command);
void ForgetIsoFields(const CommandRecord* command);
