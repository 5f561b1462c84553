#pragma once
// The start of a CNC program: LoadIsoProgramCnc opens the program and its companion (the
// file of the same name with ".def", read first), chooses and prepares the head, creates the
// channel command with its channel record, prepared-block ring and process nodes, loads the
// head's six tables, applies the start flags and wakes the CNC thread.
//
//   head choice   Multiprocesso with a row for the process: that row's head (kept between
//                 programs); otherwise the first free head 1-31, then head 0 after message
//                 176 when nothing runs on it or keeps it
//   restart       [UltimoBloccoCNC] <PROGRAM NAME> of the head's services file
//
// Takes ExecutiveLock for its work; the CNC thread's event is set after it is released.
#include <cstdint>
#include <string>
#include <string_view>

#include "server/iso/heads/cnc_restart_block.h"  // kRestartSectionCnc

struct CommandRecord;
struct IsoChannelRecord;
namespace win32 {
class Event;
}

// Start flags.
inline constexpr uint32_t kStartStepMode = 1u << 0;
inline constexpr uint32_t kStartDirectEvents1 = 1u << 8;
inline constexpr uint32_t kStartDirectEvents2 = 1u << 9;
inline constexpr uint32_t kStartRestart = 1u << 16;
// Bit 17 (optional blocks) is head_program_start.h's kStartOptionalBlocksBit.

// Results.
inline constexpr int16_t kLoadStarted = 0;
inline constexpr int16_t kLoadProcessBusy = 1;  // the process already has a channel
inline constexpr int16_t kLoadNotOpened = 2;    // the program (or the line) is not taken
inline constexpr int16_t kLoadNoHead = 3;       // every head, head 0 too, is in use

inline constexpr int kMaxInitialParameters = 8000;
inline constexpr const char* kDefaultServicesFile = "servizi.txt";

struct CncProgramStart {
  std::string_view path;  // Windows path of the program; at most 127 characters
  std::string_view name;
  double offsets[3] = {};  // added to the table offsets X, Y, Z
  const double* initialParameters = nullptr;
  int32_t parameterCount = 0;       // above 8000: 8000; negative: none
  CommandRecord* parent = nullptr;  // waits for the program and receives its E parameters
  int32_t callerCode = 0;
  uint32_t startFlags = 0;
  int32_t restartBlock = -1;  // negative: the stored one
  int16_t startDepth = 0;     // 0 a client, 1 another program
  int16_t processNumber = 0;
  // Completion report: key 0 none; the cookie is the caller (a sink slot, -1, -2).
  int32_t key = 0;
  int32_t cookie = 0;
  win32::Event* callerEvent = nullptr;  // cookie -2: set at the report (not owned)
};

int16_t LoadIsoProgramCnc(const CncProgramStart& start, CommandRecord** started = nullptr);

// One ISO line on a head (an MDI line, a program's single line): 0 started, 2 when the line
// does not parse (logged at severity -1; the head it chose is free again unless a process
// keeps it) or is longer than 127 characters, 3 when no head is free.
int16_t ReloadIsoProgramCnc(std::string_view line, int16_t processNumber, CommandRecord* parent,
                            int32_t callerCode, CommandRecord** started = nullptr);

// The companion of a program path: the path cut at the first '.' of its file name (after
// the last '\') followed by ".def"; a file name without '.' gets ".def" appended.
std::string CompanionProgramPath(std::string_view path);

struct ChannelHeadRecord;
struct HeadSettings;
// A process node of the row for the channel command: a new process command (on the
// process-step list, as the load makes them), appended with its bit and filled by
// InitIsoHeadProcessCnc; null when no record is free. Caller holds ExecutiveLock.
ChannelHeadRecord* AddProcessNodeCnc(CommandRecord* command, IsoChannelRecord& channel,
                                     const HeadSettings& row, uint32_t bit);
// The OR of the machine groups of the nodes' physical axes, spindles and spindle axes (the
// channel's machineGroupMask, which an axis error of those groups ends the channel by).
uint32_t MachineGroupsCnc(const IsoChannelRecord& channel);
// The head's six tables, in the order tool, data-tool, origin, slot-GM, slot-parameter,
// corrector files: the row's files, the system folder's defaults without a row.
void ReadHeadTablesCnc(CommandRecord* command, const HeadSettings* row);
// The node's slots, spindle and process number from the row; the process command's handle
// (pool 3, also its motion handle) and owner kind. Returns the handle.
int16_t InitIsoHeadProcessCnc(const HeadSettings& row, ChannelHeadRecord* node,
                              CommandRecord* process);

// Whether a part program may name this table file (the header directives): it lies in the
// system folder or in a folder one of the row's table fields uses, and holds no "..".
// Otherwise a program could make the table readers create or rewrite any file.
bool CncTablePathPermitted(std::string_view windowsPath, const HeadSettings* row);

// The services file of a channel: its process's FILE_Servizi, else servizi.txt in the
// system folder.
std::string CncServicesFile(const IsoChannelRecord& channel);

// At the end of the companion program: frees its context pair, so that the reader goes on
// with the main program. False when the channel reads no companion.
bool EndCompanionProgramCnc(CommandRecord* command);
