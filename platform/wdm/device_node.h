#pragma once
// The host's record of a physical device (DeviceObject::node): what the bus driver answers
// for it.
#include <memory>
#include <string>
#include <vector>

#include "platform/wdm/resources.h"
#include "platform/wdm/sim_board.h"

namespace wdm {

struct DeviceObject;

struct DeviceNode {
  std::vector<std::string> hardwareIds;
  std::shared_ptr<SimBoard> board;  // null when no hardware is behind the device
  ResourceList resources;           // what START carries
  DeviceObject* physicalDevice = nullptr;
  bool started = false;
  int line = 0;  // the device list line, 0 when not from a list
};

}  // namespace wdm
