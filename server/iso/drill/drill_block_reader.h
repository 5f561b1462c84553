#pragma once
// The drilling channel's program files and block reading: the drilling program-file list
// (state 8 text files, 9 library instruction files), the parser selection, the drilling
// prepared-block ring and the test whether a configured process already has a drilling
// channel. Callers hold ExecutiveLock.
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/cnc/cnc_block_reader.h"
#include "server/iso/drill/drill_look_ahead_words.h"

struct CommandRecord;
struct ExecutionContext;
struct IsoLabelNode;
struct ProgramRecord;

// The drilling block preparation and the compensation's ring operations, as the reader calls
// them. The default prepares each block (drill_block_preparation.h) and runs the
// compensation's loop check and close (drill_compensation.h).
class DrillBlockPreparation {
 public:
  virtual ~DrillBlockPreparation() = default;
  // Above 0: keep the block.
  virtual int16_t PrepareBlockForatrice(IsoBlockForatrice& block, int16_t head,
                                        DrillPreparedBlockRing* ring, CommandRecord* command);
  virtual int16_t CheckCompensationLoopForatrice(DrillPreparedBlockRing* ring, int32_t from,
                                                 int16_t head, int32_t* first, int32_t* last);
  virtual void CloseCompensationForatrice(IsoBlockForatrice& block, int16_t type, int16_t head);
};
DrillBlockPreparation& BlockPreparationForatrice();
// Tests install a fake; null restores the default.
void SetBlockPreparationForatrice(DrillBlockPreparation* preparation);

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

int16_t StripPlaneAxesForatrice(IsoBlockForatrice& block, int16_t head);

// The label searches: every numbered line is a label, and its node holds the labelled line
// itself, so that a jump reads that line again. The first search stops at M30.
IsoLabelNode* FindIsoLabelForatrice(ExecutionContext* context, const char* label, int16_t head);
IsoLabelNode* FindIsoSubprogramForatrice(ExecutionContext* context, const char* label,
                                         CommandRecord* command, int16_t head);
// Leaves the nested context of the reading (look-ahead) slot for its caller.
void ReturnFromIsoSubprogramForatrice(CommandRecord* command);
void ReturnFromIsoSubprogramLookAheadForatrice(CommandRecord* command);

// The next executable block of the drilling channel into block, the ring filled ahead while
// the compensation asks: 1 a block; 0 the program ended or an error was reported;
// kIsoReaderLeftList after kIsoIdleLineBound lines without a block (a pass wait).
// Differences from the CNC reader: a numbered line is a label and still runs; a jump (G79)
// is followed at top level only and runs as a block when its target is not found; a G77
// range call ends at the block numbered as the range's end.
int16_t ReadNextBlockForatrice(CommandRecord* command, IsoBlockForatrice& block,
                               DrillPreparedBlockRing* ring);

// 1 when the command is a drilling channel bound to the process.
int16_t ChannelBelongsToProcessForatrice(const CommandRecord* command, int16_t processNumber);
// 1 when a drilling channel of the process runs or waits on any list a drilling channel
// can be on. Takes ExecutiveLock.
int16_t ProcessHasChannelForatrice(int16_t processNumber);
