#pragma once
// The restart block of a CNC run: while the channel saves restart blocks, the block counter
// of the latest block with geometry goes under [UltimoBloccoCNC], key the program's name,
// in the channel's services file. A write that fails is logged once per run with the
// file's name; the run goes on. Callers hold ExecutiveLock.
#include <cstdint>

struct IsoChannelRecord;

inline constexpr const char* kRestartSectionCnc = "UltimoBloccoCNC";

void SaveRestartBlockCnc(const IsoChannelRecord& channel, int16_t head);
