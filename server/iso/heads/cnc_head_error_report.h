#pragma once
// A CNC head's failures as one event-log text: a request an axis receiver refused
// (ReportHeadErrorCnc), a program line a header directive does not accept
// (ReportBadInstructionCnc). Each reads, line by line:
//
//   message and code        "Anomalia movimentazione assi:1001" (code 19: "Asse in oltre corsa")
//   "Part Pogram:" name     the program being read: a called subprogram, the companion, the main
//   "Codice: " block text   the channel's current block
//
// Severity -3; at most 319 characters. Caller holds ExecutiveLock.
#include <cstdint>

#include "server/records/message_ids.h"

struct CommandRecord;

// The step result and the command's error word once a head error has been reported: it stops
// the block's step machine.
inline constexpr int16_t kHeadErrorReported = -112;
// The driver status of a move into an axis's limit.
inline constexpr int32_t kStatusOvertravel = 19;

// Logs the report; for a channel command also sets its error word to kHeadErrorReported.
void ReportHeadErrorCnc(CommandRecord* command, MessageId id, int32_t code);
// The message alone (no code), with the program and the block; sets the error word as above.
void ReportHeadMessageCnc(CommandRecord* command, MessageId id);
// A lathe head's refused request, composed the same way on its channel's block, at severity
// -4; sets the error word as above.
void ReportHeadErrorTornio(CommandRecord* command, MessageId id, int32_t code);
// The message alone (no code) on a lathe channel's block, at severity -4; error word as above.
void ReportHeadMessageTornio(CommandRecord* command, MessageId id);
// Logs the bad-instruction report (message 172, no code); the error word stays.
void ReportBadInstructionCnc(CommandRecord* command);
// A block step that failed (message 160), with the program and the block; a header
// directive that failed is reported so too. Sets a channel command's error word as above, so
// that its completion tells the program failed.
void ReportBlockStepErrorCnc(CommandRecord* command);
// The same for a drilling channel and a lathe channel (message 160 is every head kind's).
void ReportBlockStepErrorForatrice(CommandRecord* command);
void ReportBlockStepErrorTornio(CommandRecord* command);
