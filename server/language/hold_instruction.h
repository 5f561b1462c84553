#pragma once
// HLD: the operator hold with a message.
//
//   HLD [slot,] [column:] message [, value [, width [, decimals]]]
//
// The message (with the value formatted behind it) goes to display line slot (0-16), from
// the column on when one is given, or with slot -1 to every client's message line (Evento
// 7). Then the hold request goes to the driver (the task waits on the motion-wait list with
// code 92 while it is pending) and the machine is held until a cycle start. While it is
// held a further HLD does nothing. Caller holds ExecutiveLock.
#include <cstdint>
#include <string>

#include "server/executive/global_operations.h"
#include "server/language/display_lines.h"

struct CommandRecord;

// The message line's event kind, and the hold request's value.
constexpr int16_t kMessageLineEventKind = 7;
constexpr double kHoldRequestValue = 120.0;

int16_t ExecHoldInstruction(CommandRecord& command);

// The operator message arguments HLD, CYC, PWO and EMC share:
//   [slot,] [column:] message [, value [, width [, decimals]]]
struct OperatorMessage {
  int slot = 0;     // display line 0-16, or -1: the clients' message lines
  int column = -1;  // none
  std::string message;
  bool hasValue = false;
  double value = 0.0;
  int width = 0;
  int decimals = kHexValueDecimals;
};
// The arguments by position; false for a bad one or a slot outside -1..16 (then *slotOutside,
// when given, is set: every argument read, only the line does not exist).
bool ReadOperatorMessage(CommandRecord& command, OperatorMessage& message,
                         bool* slotOutside = nullptr);
// The message, with its value formatted behind it, into its display line (cut at the line's
// end) or onto the message lines.
void ShowOperatorMessage(const OperatorMessage& message);

// A driver request (code, id, value) of the task: while the driver keeps it pending the task
// waits on the motion-wait list with waitCode, whose completion moves it back. false when the
// core refused it (logged, unless its status is quietStatus: a refusal the caller expects).
constexpr int16_t kNoQuietStatus = 0;
bool SendTaskGlobalRequest(CommandRecord& command, GlobalRequestCode code, int16_t id, double value,
                           PseudoCommandCode waitCode, int16_t quietStatus = kNoQuietStatus);
