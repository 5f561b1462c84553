#pragma once
// The lathe channel's program files and block reading: the lathe program-file list (state
// 7), the parser selection, the lathe prepared-block ring, the label searches and the reader
// that delivers the next block and reads ahead while the compensation asks.
//
// What the lathe parsers give the reader: a label (mode 1 L=NAME in text2, mode 2 every N
// number in labelText) is cached at its own line, which still runs; a jump (67: mode 1 {..}
// and mode 2 G79) goes to a label up to M30; a call (1) with K and no block range is a
// counted jump to a label up to M30 (K0 skips it, K3 jumps three times, then the counter is
// 0 again), otherwise, as without K, a call of a label anywhere in the file, else of a
// program file "FILE,LABEL" (the head's folder when none is named, the program extension
// tried second); a G77/G48 range call ends at the block numbered as the range's end; G32
// (2) ends a body. Callers hold ExecutiveLock.
#include <cstddef>
#include <cstdint>

#include "server/iso/block/iso_block.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/cnc/cnc_block_reader.h"
#include "server/iso/lathe/lathe_reader_state.h"

struct CommandRecord;
struct ExecutionContext;
struct IsoLabelNode;

// A copy of block runs next, before the next line of the file (the lathe preparation's
// generated blocks): into the first free of the channel record's two slots; the reader, or
// its look-ahead, takes the second before the first. false when both are taken.
bool InjectBlockTornio(CommandRecord* command, const IsoBlockTornio& block);

// The lathe block preparation and the compensation's ring operations, as the reader calls
// them. The default prepares each block (lathe_block_preparation.h) and runs the lathe
// compensation's loop check and close (lathe_compensation.h).
class LatheBlockPreparation {
 public:
  virtual ~LatheBlockPreparation() = default;
  virtual int16_t PrepareBlockTornio(IsoBlockTornio& block, int16_t head,
                                     LathePreparedBlockRing* ring, CommandRecord* command);
  virtual int16_t CheckCompensationLoopTornio(LathePreparedBlockRing* ring, int32_t from,
                                              int16_t head, int32_t* first, int32_t* last);
  virtual void CloseCompensationTornio(IsoBlockTornio& block, int16_t type, int16_t head);
};
LatheBlockPreparation& BlockPreparationTornio();
// Tests install a fake; null restores the default.
void SetBlockPreparationTornio(LatheBlockPreparation* preparation);

// handle -1 opens the path (at most 127 characters, the name at most 129), else shares the
// handle; the file is read from startOffset. The new context, or null with nothing kept.
ExecutionContext* OpenIsoProgramTornio(int32_t handle, const char* path, const char* name,
                                       int32_t startOffset);

// The head's interpreter mode 1 or 2 parses the line; another mode parses nothing (0).
int16_t SelectIsoParserTornio(char* line, IsoBlockTornio& block, int16_t parseMode, int16_t head);

// The label searches: the cached label, else a scan on from the reading position, which
// caches every label it passes in both caches; the first stops at M30, the second reads the
// whole file. A label's node holds its own line.
IsoLabelNode* FindIsoLabelTornio(ExecutionContext* context, const char* label, int16_t head);
IsoLabelNode* FindIsoSubprogramTornio(ExecutionContext* context, const char* label, int16_t head);
// The block delivered (read ahead) last ends the reading (look-ahead) level's block range
// when it carries the range's end number: the range again while runs are left, else back
// to the caller. True when the reading position moved.
bool CheckRepeatEndTornio(IsoBlockTornio& last, CommandRecord* command);
bool CheckLookAheadRepeatEndTornio(IsoBlockTornio& last, CommandRecord* command);
// Leaves the nested context of the reading (look-ahead) slot for its caller.
void ReturnFromIsoSubprogramTornio(CommandRecord* command);
void ReturnLookAheadFromIsoSubprogramTornio(CommandRecord* command);

// The next executable block of the lathe channel into block, the ring filled ahead while
// the compensation asks (two places stay free): 1 a block; 0 the program ended or an error
// was reported (180 a line that does not parse, 184 a read error, 183 a full ring);
// kIsoReaderLeftList after kIsoIdleLineBound lines without a block (a pass wait).
int16_t ReadNextBlockTornio(CommandRecord* command, IsoBlockTornio& block,
                            LathePreparedBlockRing* ring);

// A roughing profile's line as the reader follows it (its label cached, a jump, counted jump,
// call or body end taken on the reading slot): true when the line is done and reading goes
// on where it leads, false when it is an ordinary block (a missing call target reported).
bool FollowProfileFlowTornio(CommandRecord* command, IsoBlockTornio& block, const char* lineText);
// The end of a file the reading slot called: back to the caller. false at any other end.
bool EndCalledFileTornio(CommandRecord* command);

// The plane words taken off the block; 1 when it still moves another axis.
int16_t StripPlaneAxesTornio(IsoBlockTornio& block, int16_t head);
