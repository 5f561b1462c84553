#pragma once
// The end of a CNC channel (EndIsoProcessCnc): its sub-command, look-ahead and profile
// buffers, the head's run state and done bit (which releases a WAIT on it), its contexts
// and files, the tool life, the register-100 records of start bit 9, the head's release,
// its process commands and the channel record. Afterwards the command holds no channel
// record, no contexts and no process nodes; its caller recycles it.
//
// keep (the CNC thread's end of a finished program) keeps the tool rows' run-time
// corrector tables. Caller holds ExecutiveLock.
#include <cstdint>

#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/driver_protocol.h"

struct CommandRecord;
struct IsoChannelRecord;

// Driver command 14: up to 8 axes of a process node, each a name and a value.
using AxisRegisterWriteRecord = AxisRegisterWrite;

// What a parent that waits for a channel's E parameters passes in its request argument's
// data: count variables from firstIndex, its locals when kind is 'L', else globals.
struct IsoParameterArguments {
  int32_t count;
  int32_t firstIndex;
  char kind;
};

inline constexpr uint8_t kDirectEventRegister = 100;
inline constexpr double kDirectEventRegisterValue = -65536.0;
// GeneralStatus bit value that keeps heads marked in use after their channel ends.
inline constexpr int32_t kKeepHeadsInUse = 16;

// The channel's process commands cancelled and recycled (their nodes stay, without them).
void ReleaseProcessCommandsCnc(IsoChannelRecord& channel);
CommandRecord* EndIsoProcessCnc(CommandRecord* command, int16_t keep);

// The same end for another head kind: its channel record and node link, how its contexts are
// freed and its tool life counted; cncSteps adds what only a CNC channel holds (the active
// head, the profile and corrector buffers, the look-ahead, the element stream).
struct ChannelHeadRecord;
struct ExecutionContext;
enum class ToolLifeKind;
struct IsoChannelEndKind {
  IsoChannelRecord* CommandRecord::*channel;
  ChannelHeadRecord* CommandRecord::*headLink;
  void (*freeContext)(ExecutionContext* context);
  ToolLifeKind toolLife;
  void (*writeToolLife)(CommandRecord* command, int16_t toolNumber);
  bool cncSteps;
};
CommandRecord* EndIsoChannel(const IsoChannelEndKind& kind, CommandRecord* command, int16_t keep);

struct ChannelHeadRecord;
// Register subCode := value on the node's axes: slots 1-8 in one code-14 record, slot 9 in a
// second, each to the first loaded drive module or the driver (the answer is not read).
void SendProcessAxisRegister(ChannelHeadRecord& node, uint8_t subCode, double value);

// The head of a CNC channel started for the process (bound to it or not); -1 when none runs.
// Takes ExecutiveLock.
int16_t ProcessChannelHeadCnc(int16_t processNumber);

// 1 when the command's CNC channel serves the configured process n, else 0.
int16_t ChannelBelongsToProcess(const CommandRecord* command, int16_t processNumber);
// 1 when some CNC channel on the executive's lists serves process n (takes ExecutiveLock).
int16_t ProcessHasChannel(int16_t processNumber);
// True when some CNC channel on the executive's lists runs on the head (takes ExecutiveLock).
bool HeadHasChannel(int16_t head);
