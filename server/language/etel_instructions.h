#pragma once
// The MM family's ETEL drive instructions:
//
//   ESE axis, sequence [, first, last]        a stored sequence on the drive
//   CLM axis, function [, first, last]        a special function (8 sets the special value)
//   ECM axis, i1, i2, i3, i4 [, first, last]  a direct command
//   EWS axis, number [, first, last]          a wait for the drive, or its node's status
//   EWR axis, first, last, value              a register written
//   ERR axis, result, first, last             a register read
//
// With the ETEL module (Caldor) loaded each calls the module's entry for the axis and the task
// waits on the ETEL wait list until the module's done callback; without it ESE, EWS, EWR and
// ERR talk to the drive node of an ETEL-board axis (KIND_BOARD_DAC 220, node
// PHYSICAL_NUMBER_DAC - 1) through DriveNodes(). ESE, EWR and ERR wait for the node's answer,
// never under the lock: the request runs on the node-request thread (node_requests.h) while
// the task waits on the ETEL wait list, and ERR's value reaches its variable when the task
// comes back; EWS reads the status word at once. Caller holds ExecutiveLock.
#include <cstdint>

struct CommandRecord;

constexpr int32_t kEtelBoardKind = 220;
constexpr int32_t kEtelWaitCommandCode = 1;

// The drive-node operations of the node road (the board mailbox's or the DSTEB3 board's,
// installed by the server's start-up): the default does nothing and reads 0. All but
// GetNodeStatus run on the node-request thread, without ExecutiveLock.
class DriveNodeOperations {
 public:
  virtual ~DriveNodeOperations() = default;
  virtual void SetNodeValue(int /*node*/, int /*sequence*/, int /*a*/, int /*b*/) {}
  virtual uint32_t GetNodeStatus(int /*node*/) { return 0; }
  virtual void WriteNodeRegister(int /*node*/, int /*a*/, int /*b*/, int /*c*/, int /*value*/) {}
  virtual int32_t ReadNodeRegister(int /*node*/, int /*a*/, int /*b*/, int /*c*/) { return 0; }
};
void SetDriveNodeOperations(DriveNodeOperations* operations);  // nullptr restores the default
DriveNodeOperations& DriveNodes();

int16_t ExecEtelInstruction(CommandRecord& command);  // ESE, CLM, ECM, EWS, EWR, ERR
