#pragma once
// Records of the point-table codes as the automation language sends them: code 31 (HEC) with
// the width n at 12, the kind at 14, the options at 16, the table at 20, the points at 22 and
// n entries {name[8], double} from 26 (42 bytes at least); its kind 8 with a block of the
// driver's shared area (offset at 26, bytes at 30); and code 32 (GEI) with the table at 12.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/core/testing/definition_records.h"

namespace core_testing {

struct TableEntry {
  std::string name;
  double value;
};

struct TableRequest {
  int16_t kind = 1;
  uint16_t table = 1;
  int32_t points = 0;
  uint32_t options = 0;
  std::vector<TableEntry> entries;
  int16_t width = -1;  // the count sent; -1: the entries'
};

inline CommandRecord TableRecord(const TableRequest& t, int16_t identifier) {
  const uint32_t n = static_cast<uint32_t>(t.entries.size());
  CommandRecord r(31, identifier, std::max<uint32_t>(42, 26 + 16 * n));
  r.Set<int16_t>(12, t.width >= 0 ? t.width : static_cast<int16_t>(n));
  r.Set<int16_t>(14, t.kind).Set<uint32_t>(16, t.options).Set<uint16_t>(20, t.table);
  r.Set<int32_t>(22, t.points);
  for (uint32_t i = 0; i < n; ++i) {
    r.Name(26 + 16 * i, t.entries[i].name);
    r.Set<double>(34 + 16 * i, t.entries[i].value);
  }
  return r;
}

// Kind 8: width doubles a point, bytes of them at offset in the shared area.
inline CommandRecord TableBlockRecord(uint16_t table, int16_t width, uint32_t offset,
                                      uint32_t bytes, int16_t identifier) {
  CommandRecord r(31, identifier, 42);
  r.Set<int16_t>(12, width).Set<int16_t>(14, 8).Set<uint16_t>(20, table);
  r.Set<uint32_t>(26, offset).Set<uint32_t>(30, bytes);
  return r;
}

struct TableState {
  uint32_t bits = 0, done = 0, stored = 0, token = 0;
};

inline TableState ReadTableState(int32_t table, int16_t identifier) {
  CommandRecord r(32, identifier, 32);
  r.Set<int32_t>(12, table);
  r.Send();
  return TableState{r.Get<uint32_t>(16), r.Get<uint32_t>(20), r.Get<uint32_t>(24),
                    r.Get<uint32_t>(28)};
}

}  // namespace core_testing
