#pragma once
// The start of a drilling program and of one drilling line, the counterparts of the CNC
// loads (cnc_program_load.h) on the drilling rows, with these differences:
//
//   program       no companion; library mode (a start by a client) opens the program's
//                 instruction file from the drilling library instead of its text
//   head choice   whenever drilling rows exist, the row of the process (kept between
//                 programs, refused while another channel holds its area); otherwise the
//                 first free head 1-31, then head 0 after message 176 when nothing holds it
//   restart       [UltimoBloccoFORATRICE] <PROGRAM NAME> of the head's services file
//   event program the first one, when the row enables it, runs before the first block
//
// Takes ExecutiveLock for its work; the drilling thread's event is set after it is released.
#include <cstdint>
#include <string>
#include <string_view>

#include "server/iso/cnc/cnc_program_load.h"
#include "server/iso/drill/drill_library_mode.h"

struct ChannelHeadRecord;
struct CommandRecord;
struct DrillHeadSettings;
struct IsoChannelRecord;

inline constexpr int32_t kDrillStartEventCode = -1000;  // M code of the first event program

struct DrillProgramStart : CncProgramStart {
  int16_t library = 0;  // non-zero: the program is read from the drilling library
};

// 0 started, 1 the process already has a drilling channel, 2 the program is not opened (or
// the path does not fit), 3 no head can be taken.
int16_t LoadIsoProgramForatrice(const DrillProgramStart& start, CommandRecord** started = nullptr);

// One drilling line (parsed as drilling text whatever the head's interpreter): 0 started, 2
// when it does not parse (logged at severity -5; the head it took is free again) or is longer
// than 127 characters, 3 when no head is free.
int16_t ReloadIsoProgramForatrice(std::string_view line, int16_t processNumber,
                                  CommandRecord* parent, int32_t callerCode,
                                  CommandRecord** started = nullptr);

// A zeroed node appended to the record's node list (under AllocatorLock) for the process
// command with its bit; the caller keeps the channel's all-children mask.
ChannelHeadRecord* AddDrillProcessNode(CommandRecord* channel, CommandRecord* process,
                                       IsoChannelRecord& record, uint32_t bit);
// The node's axis slots (process index 0; another index drives none), spindle and process
// number from the row; the process command as the CNC one with owner kind 8. The handle.
int16_t InitDrillHeadProcess(int processIndex, const DrillHeadSettings& row,
                             ChannelHeadRecord* node, CommandRecord* process);

// The services file of a drilling channel: its process's FILE_Servizi, else servizi.txt in
// the system folder.
std::string DrillServicesFile(const IsoChannelRecord& channel);
