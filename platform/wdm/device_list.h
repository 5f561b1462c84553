#pragma once
// The machine's device list: one device per line, in arrival order.
//
//   <hardware IDs> [<model> [key=value ...]]
//   - <model> [key=value ...]
//
// - hardware IDs: one or more IDs separated by ';' (no spaces), the first the most specific,
//   e.g. PCI\VEN_5045&DEV_0041;PCI\VEN_5045. They are the device's hardware-ID property.
// - '-' in their place: simulated equipment that no driver device serves (a CAN line and its
//   nodes, reached by a module in the server): the host makes the model's board and keeps it
//   while the driver is loaded, but presents no device. Such a line needs a model.
// - model: the name of a simulated board (BoardModels); without one the device has no
//   hardware behind it (a root device such as TIME_MS10000).
// - settings: port=<base> (I/O port base), irq=<vector>, and any key the board reads;
//   numbers decimal or 0x-hex.
// Fields are separated by spaces or tabs; '#' starts a comment; empty lines are skipped; CR,
// LF and CRLF line ends are read alike. A malformed line is reported with its number and
// skipped; the others still load.
#include <string>
#include <string_view>
#include <vector>

#include "platform/wdm/sim_board.h"

namespace wdm {

struct DeviceEntry {
  std::vector<std::string> hardwareIds;
  BoardSettings settings;           // model empty: no board
  std::shared_ptr<SimBoard> board;  // ready-made (tests); else made from the model
  bool equipmentOnly = false;       // the '-' form: a board and no device
  int line = 0;                     // its line in the list, 0 when not from a list
};

struct DeviceList {
  std::vector<DeviceEntry> devices;
  std::vector<std::string> errors;  // "device list line N: ..."
};

DeviceList ParseDeviceList(std::string_view text);
// A file that cannot be read gives one error and no devices.
DeviceList ReadDeviceListFile(const std::string& path);

}  // namespace wdm
