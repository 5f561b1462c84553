#pragma once
// The restart block of an ISO run: while the channel saves restart blocks, every prepared
// block with geometry stores its number under the head kind's section ([UltimoBloccoCNC]:
// the channel's executed-block counter), key the program's name, in the channel's services
// file, through the restart-block store (written at most every 100 ms; the file may lag the
// run by that much, so a restart after a crash starts a few blocks early, never late). A
// write that fails is logged once per run with the file's name; the run goes on. Callers
// hold ExecutiveLock.
#include <cstdint>
#include <string_view>

struct IsoBlock;
struct IsoChannelRecord;

inline constexpr const char* kRestartSectionCnc = "UltimoBloccoCNC";

void SaveRestartBlockCnc(const IsoChannelRecord& channel, int16_t head);
// The store of any head kind: the value under section, the failed-write log once per run
// (the head's preparation state; its modal defaults start a run).
void SaveRestartBlock(const IsoChannelRecord& channel, std::string_view section, int32_t value,
                      int16_t head);

// The CNC thread's count of an executed block: one more for each block whose line (or file)
// differs from the one counted last (a block step run again counts once), companion blocks
// too.
void CountExecutedBlockCnc(IsoChannelRecord& channel, const IsoBlock& block);
// The same count for a block of any head kind, by its line and file.
void CountExecutedBlock(IsoChannelRecord& channel, int32_t lineNumber, int32_t sourceFile);
