#pragma once
// ISO channel control: the kill, hold and cycle start of a CNC, lathe or drilling channel by
// driver commands to the motion handles of its nodes, the step modes of tasks and channels,
// and GetSubSystemStatus.
//
//   channel command ── channel record ── node chain (headList): node ── node command
//
// A node command's handle is its motion handle (0: none).
//
// Each channel motion command (code 29, 56 bytes) travels with a pseudo-command of its own
// (ProcessStepList, a handle of pool 4). A pending answer parks the pseudo-command on the
// motion-wait list with step code 17 and its argument record; an immediate one recycles it.
// With the Caldor module loaded every record goes to its HandlerDriveEtel instead of the
// driver (29, 12 or -21 as the type), hold and cycle start with its own sub-codes 1 and 2.
//
// A request the driver (or the module) refuses at once is logged as a refusal at the end of
// its wait is: "Errore in attesa TKM:" and the status, with the request's sub-code (16 kill,
// 145 or 1 hold, 18 or 2 cycle start, 2 or 66 step resume) as the message's number.
//
// Kill and step modes expect the caller to hold ExecutiveLock; hold and cycle start take it.
#include <cstdint>

#include "server/devicelink/driver_protocol.h"
#include "server/executive/channel_records.h"

struct CommandRecord;
struct IsoChannelRecord;

// The channel record's mode word that keeps a hold off the CNC channel's nodes.
constexpr int16_t kModeWordNoNodeHold = 345;

// ---- records ----

#pragma pack(push, 1)
struct ChannelMotionRecord {
  VosDrvCommandRecord header;  // code 29, id the pseudo-command's handle, length 56
  int16_t subCode = 0;
  int16_t targetHandle = 0;
  double value = 0.0;
  uint8_t reserved24[24] = {};
  char spindleName[8] = {};  // a node bound to a spindle
};
struct PlainStopRecord {
  VosDrvCommandRecord header;  // code 12, id the target handle, length 20
  double value = 10.0;
};
// The motion-queue query: the answer counts the handle's motion commands received (write
// count) and executed (read count); the flags are the handle's state (bit value 4: the queue
// runs), the float its path speed.
struct QueueStatusRecord {
  VosDrvCommandRecord header;  // code -21, id the node command's handle, length 30
  int16_t reserved12 = 0;
  int32_t writeCount = 0;  // answer
  int32_t readCount = 0;   // answer
  int32_t flags = 0;       // answer
  float speed = 0.0f;      // answer
};
#pragma pack(pop)
static_assert(sizeof(ChannelMotionRecord) == 56);
static_assert(offsetof(ChannelMotionRecord, subCode) == 12);
static_assert(offsetof(ChannelMotionRecord, targetHandle) == 14);
static_assert(offsetof(ChannelMotionRecord, value) == 16);
static_assert(offsetof(ChannelMotionRecord, spindleName) == 48);
static_assert(sizeof(PlainStopRecord) == 20);
static_assert(offsetof(PlainStopRecord, value) == 12);
static_assert(sizeof(QueueStatusRecord) == 30);
static_assert(offsetof(QueueStatusRecord, writeCount) == 14);
static_assert(offsetof(QueueStatusRecord, readCount) == 18);
static_assert(offsetof(QueueStatusRecord, flags) == 22);
static_assert(offsetof(QueueStatusRecord, speed) == 26);

constexpr int16_t kChannelMotionCode = 29;
constexpr int16_t kPlainStopCode = 12;
constexpr int16_t kQueueStatusCode = -21;

// ---- operations ----

// Stop a channel and end its ISO process (caller holds ExecutiveLock). The executive's
// KillIso*Program forward here.
void StopIsoCncChannel(CommandRecord* channel);
void StopIsoLatheChannel(CommandRecord* channel);
void StopIsoDrillChannel(CommandRecord* channel);
void HoldCncChannel(CommandRecord* channel);
void HoldLatheChannel(CommandRecord* channel);
void HoldDrillChannel(CommandRecord* channel);
void CycleStartCncChannel(CommandRecord* channel);
void CycleStartLatheChannel(CommandRecord* channel);
void CycleStartDrillChannel(CommandRecord* channel);

// A request while one of the channel's holds or resumes is still pending at the driver is
// not dropped: the channel keeps it (awaitedRequest) until its last pending request has
// ended, when the motion-signal thread hands the channel here (through the executive's
// services). A kill always goes then (the driver refuses it while a hold or resume is
// attached). Otherwise the later word wins: a Start during a pending hold resumes, a Hold
// during a pending resume holds, and the other word in between drops it. Caller holds
// ExecutiveLock.
inline constexpr int16_t kAwaitedNone = 0;
inline constexpr int16_t kAwaitedStart = 1;
inline constexpr int16_t kAwaitedHold = 2;
inline constexpr int16_t kAwaitedKill = 3;
void TakeAwaitedRequest(CommandRecord* channel);

// A step grant's resume: each head of the channel whose driver queue still holds motion it has
// not run gets code 29 with flagWord (2 leave step mode, 66 one block). Answers the requests
// the driver keeps pending (each waits on the motion-wait list). Caller holds ExecutiveLock.
inline constexpr int16_t kResumeLeaveStep = 2;
inline constexpr int16_t kResumeOneBlock = 66;
int ResumeChannelHeads(CommandRecord* channel, IsoChannelRecord* record, int16_t flagWord);

// Step mode types: 1 step by step, 99 next step, 0 remove, 2 change time.
int SetTaskStepMode(CommandRecord* command, int type, double value);
// Step-mode selectors of SetSubSystemStepMode.
enum class StepSelector : int { GpTasks = 0, CncChannels = 1, LatheChannels = 4 };
void SetSubSystemStepMode(int type, double value, StepSelector selector);

// The path speed (units a minute) the queue query (code -21) answers for a node command's
// handle, asked of the Caldor module when it is loaded, else of the driver (caller holds
// ExecutiveLock): the float at byte 26 of the answer. The word at 22 is the state bits; a
// 32-bit read at 24 would straddle the two.
double QueryHandleSpeed(CommandRecord* node);

// GetSubSystemStatus: 0 with *piStatus, or 1 with *piError 1 (a sub-system other than 1-4).
int GetSubSystemStatusMethod(int iNumberSubSystem, int* piStatus, int* piError);
