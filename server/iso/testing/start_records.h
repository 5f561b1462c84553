#pragma once
// Three axes AX0-AX2 in machine groups 1, 2, 4; a head row whose X and Y are AX0 and AX2.
// The driver records a program start sends each process node, as bytes: register 100 of the
// node's axes (code 14) and the queue query of its command (code -21).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "server/config/axis_definition.h"
#include "server/config/system_elements.h"

namespace server_testing {

inline void InstallStartAxes(AxisDefinition (&axes)[3]) {
  for (int i = 0; i < 3; ++i) {
    axes[i] = AxisDefinition{};
    std::snprintf(axes[i].name, sizeof axes[i].name, "AX%d", i);
    axes[i].machineGroupMask = 1u << i;
    AxisTable[i] = &axes[i];
  }
}

template <typename Row>
void SetStartRowAxes(Row& row) {
  row.headNumber = 0;
  row.axisAssigned[0] = row.axisAssigned[1] = 1;
  row.axisKind[0] = row.axisKind[1] = 1;
  row.axisIndex[0] = 0;
  row.axisIndex[1] = 2;
}

// Register 100 := value on the axes "AX<digit>" named by the digits, in slot order.
inline std::vector<uint8_t> StartRegisterRecord(int16_t handle, const std::vector<char>& digits,
                                                double value) {
  std::vector<uint8_t> golden(143, 0);
  golden[0] = 14;
  std::memcpy(golden.data() + 2, &handle, 2);
  golden[10] = 143;
  golden[12] = static_cast<uint8_t>(digits.size());
  golden[14] = 100;
  for (size_t e = 0; e < digits.size(); ++e) {
    golden[15 + 16 * e] = 'A';
    golden[16 + 16 * e] = 'X';
    golden[17 + 16 * e] = static_cast<uint8_t>(digits[e]);
    std::memcpy(golden.data() + 23 + 16 * e, &value, sizeof value);
  }
  return golden;
}

inline std::vector<uint8_t> QueueQueryRecord(int16_t handle) {
  std::vector<uint8_t> query(30, 0);
  query[0] = 0xEB;
  query[1] = 0xFF;
  std::memcpy(query.data() + 2, &handle, 2);
  query[10] = 30;
  return query;
}

}  // namespace server_testing
