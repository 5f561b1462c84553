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
// PHYSICAL_NUMBER_DAC - 1) through DriveNodes(). Caller holds ExecutiveLock.
#include <cstdint>

struct CommandRecord;

constexpr int32_t kEtelBoardKind = 220;
constexpr int32_t kEtelWaitCommandCode = 1;

// The drive-node operations of the node road (the board mailbox's or the driver's ETEL node
// interface, which are not there yet): the default does nothing and reads 0.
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
