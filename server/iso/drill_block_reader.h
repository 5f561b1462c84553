#pragma once
// The drilling channel's program files and block reading: the drilling program-file list
// (state 8 text files, 9 library instruction files), the parser selection, the drilling
// prepared-block ring and the test whether a configured process already has a drilling
// channel. Callers hold ExecutiveLock.
#include <cstdint>

#include "server/iso/iso_block.h"
#include "server/iso/prepared_block_ring.h"

struct CommandRecord;
struct ExecutionContext;
struct ProgramRecord;

// handle -1 opens the path (at most 127 characters, the name at most 129) first; offset -1
// or less takes a library instruction file (state 9, the handle is its identifier), else
// the text file is read from offset. The new main context, or null with nothing kept.
ExecutionContext* OpenIsoProgramForatrice(int32_t handle, const char* path, const char* name,
                                          int32_t offset);
// Closes the entry's file (state 8) or hands a library file back (state 9).
void CloseIsoProgramFileForatrice(ProgramRecord* file);

// InterpreterMode 1 parses a drilling line, 9 builds the block from the library
// (SynthesizeDrillBlock); another mode parses nothing (0).
int16_t SelectIsoParserForatrice(char* line, IsoBlockForatrice& block, int16_t parseMode,
                                 int16_t head, CommandRecord* command);
// The drilling parser whatever the head's mode (a single instruction).
int16_t ParseIsoInstructionForatrice(char* line, IsoBlockForatrice& block, int16_t parseMode,
                                     int16_t head);
// Stand-in for the library mode's block maker: builds nothing (0).
int16_t SynthesizeDrillBlock(char* line, IsoBlockForatrice& block, int16_t parseMode, int16_t head,
                             CommandRecord* command);

int16_t StripPlaneAxesForatrice(IsoBlockForatrice& block, int16_t head);

// 1 when the command is a drilling channel bound to the process.
int16_t ChannelBelongsToProcessForatrice(const CommandRecord* command, int16_t processNumber);
// 1 when a drilling channel of the process runs or waits on any list a drilling channel
// can be on. Takes ExecutiveLock.
int16_t ProcessHasChannelForatrice(int16_t processNumber);
