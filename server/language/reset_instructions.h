#pragma once
// The MM family's instructions on the server as a whole:
//
//   RST [mode [, time]]   the machine reset by mode (0-7), a board signal pulse (2000), the
//                         drilling library bound again (3000)
//   SGL                   the global variables saved to globali.zet
//   SDW                   machine stopped, globals saved, field buses and tasks stopped, PC off
//
// No wait is taken under ExecutiveLock: where the reset pauses (a driver reset still pending,
// the pulse's time) the task parks on the timed-wait list and RST runs on when it returns;
// the SERCOS and NODES steps run on the node-request thread while the task waits on the ETEL
// wait list (node_requests.h).
// Caller holds ExecutiveLock.
#include <cstdint>

struct CommandRecord;

// The board signal of RST 2000: {0, 1} on, {0, 0} off, 8 bytes in, nothing out.
constexpr uint32_t kBoardSignalIoControl = 0x224458u;
constexpr uint32_t kLongestBoardPulseMs = 1000;
constexpr uint32_t kDefaultBoardPulseMs = 20;
constexpr uint32_t kPendingResetPauseMs = 100;

int16_t ExecReset(CommandRecord& command);
int16_t ExecSaveGlobals(CommandRecord& command);
int16_t ExecShutdown(CommandRecord& command);
