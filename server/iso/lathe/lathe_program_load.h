#pragma once
// The start of a lathe program and of one lathe line, the counterparts of the CNC loads
// (cnc_program_load.h) on the lathe rows, with these differences:
//
//   head choice   Multiprocesso with lathe rows: the row of the requested head (kept between
//                 programs, refused after 176 while any channel holds its area; busy, 1,
//                 while a lathe channel runs for it); otherwise the first free head 1-31,
//                 then head 0 after message 176 when nothing holds it
//   restart       bit 16 with a negative block: the stored line of [UltimoBloccoTORNIO]
//                 <PROGRAM NAME> plus the block ("0" written when none is stored; a start
//                 below 1 starts at 1; the search ends at that line); a block of 0 or
//                 more is the target itself (an N number)
//   switches      bit 18 no block notifications, bit 19 paths only while a block asks
//   axes          busy (1) while a lathe channel drives the rows the start's nodes would
//                 (the requested head's row, row 0 for head 0, every row without
//                 Multiprocesso): two channels never command the same axes
//
// Takes ExecutiveLock for its work; the lathe thread's event is set after it is released.
#include <cstdint>
#include <string_view>

#include "server/iso/cnc/cnc_program_load.h"

struct ChannelHeadRecord;
struct CommandRecord;
struct HeadSettings;
struct IsoChannelRecord;

inline constexpr int16_t kHeadKindLathe = 7;
inline constexpr uint32_t kStartNoBlockEvents = 1u << 18;
inline constexpr uint32_t kStartBlockControlledPaths = 1u << 19;

// 0 started, 1 the requested head already runs a lathe program, 2 the program is not opened
// (or the path does not fit), 3 no head can be taken.
int16_t LoadIsoProgramTornio(const CncProgramStart& start, CommandRecord** started = nullptr);

// One lathe line in the head's dialect: 0 started, 1 while a lathe channel drives its
// axes, 2 when it does not parse (logged at
// severity -4; the head it took is free again) or is longer than 127 characters, 3 when no
// head is free.
int16_t ReloadIsoProgramTornio(std::string_view line, int16_t headNumber, CommandRecord* parent,
                               int32_t callerCode, CommandRecord** started = nullptr);

// A zeroed node appended to the record's node list (under AllocatorLock) for the process
// command with its bit; the caller keeps the channel's all-children mask.
ChannelHeadRecord* AddHeadProcessNode(CommandRecord* channel, CommandRecord* process,
                                      IsoChannelRecord& record, uint32_t bit);
// The node's axis slots, spindle and head number from the row; the process command with a
// handle of pool 3 (also its motion handle) and owner kind 7. The handle.
int16_t InitIsoHeadProcessTornio(const HeadSettings& row, ChannelHeadRecord* node,
                                 CommandRecord* process);

// At the companion's end its contexts go (files closed once) and the program follows; false
// when no companion runs.
bool EndCompanionProgramTornio(CommandRecord* command);

// The head of a lathe channel started for the process; -1 when none runs. Takes ExecutiveLock.
int16_t ProcessChannelHeadTornio(int16_t processNumber);

// The command is a lathe channel started for the configured head.
bool IsChannelOnHead(const CommandRecord* command, int16_t head);
// Some lathe channel for the configured head runs or waits on a list a lathe channel can be
// on. Takes ExecutiveLock.
bool IsLatheHeadBusy(int16_t head);

// The services file of a lathe channel: its head's FILE_Servizi, else servizi.txt in the
// system folder.
std::string LatheServicesFile(const IsoChannelRecord& channel);
