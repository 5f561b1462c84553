/*
 * Holds the three head tables with their counts, the settings of the three channels and the shared
 * table offset, and finds a head by its number. A lookup stops at the count, so a zeroed count
 * hides records that still sit in the slots. Freeing ignores the count and goes through the whole
 * table, so such records can still be released.
 */
#include "server/config/head_settings.h"

#include "server/records/pool_memory.h"

HeadSettings* CncHeadTable[kMaxHeads] = {};
int16_t CncHeadCount = 0;
HeadSettings* LatheHeadTable[kMaxHeads] = {};
int16_t LatheHeadCount = 0;
DrillHeadSettings* DrillHeadTable[kMaxHeads] = {};
int16_t DrillHeadCount = 0;

namespace {

template <class Record>
Record* FindHead(Record* const* table, int16_t count, int16_t headNumber) {
  // An unassigned headNumber is 0, so a search for 0 returns the lowest loaded head without a
  // number.
  for (int slot = 0; slot < count && slot < kMaxHeads; ++slot) {
    if (table[slot] != nullptr && table[slot]->headNumber == headNumber) return table[slot];
  }
  return nullptr;
}

template <class Record>
void FreeTable(Record** table, int16_t& count) {
  for (int slot = 0; slot < kMaxHeads; ++slot) {
    ReleaseBlock(table[slot]);  // takes AllocatorLock
    table[slot] = nullptr;
  }
  count = 0;
}

}  // namespace

ChannelSettings& CncChannelSettings() {
  static ChannelSettings settings;
  return settings;
}

ChannelSettings& LatheChannelSettings() {
  // Built once, at the first call; starts with AvviamentoInG1 at 0 where the structure's own
  // default is 1.
  static ChannelSettings settings = [] {
    ChannelSettings s;
    s.AvviamentoInG1 = 0;
    return s;
  }();
  return settings;
}

ChannelSettings& DrillChannelSettings() {
  static ChannelSettings settings = [] {
    ChannelSettings s;
    s.AvviamentoInG1 = 0;
    return s;
  }();
  return settings;
}

TableOffsets& TableOffset() {
  static TableOffsets offsets;
  return offsets;
}

void ZeroHeadCounters() {
  CncHeadCount = 0;
  LatheHeadCount = 0;
  DrillHeadCount = 0;
}

void FreeHeadTables() {
  FreeTable(CncHeadTable, CncHeadCount);
  FreeTable(LatheHeadTable, LatheHeadCount);
  FreeTable(DrillHeadTable, DrillHeadCount);
}

HeadSettings* FindCncHead(int16_t headNumber) {
  return FindHead(CncHeadTable, CncHeadCount, headNumber);
}
HeadSettings* FindLatheHead(int16_t headNumber) {
  return FindHead(LatheHeadTable, LatheHeadCount, headNumber);
}
DrillHeadSettings* FindDrillHead(int16_t headNumber) {
  return FindHead(DrillHeadTable, DrillHeadCount, headNumber);
}
