#pragma once
// The device-list model "CanBus": a CAN line with simulated CANopen nodes and no board of the
// driver's. It registers the hub of its board number (where the CANopen module's master
// opens it) and keeps the nodes on it for as long as the driver host keeps the line.
//   - CanBus board=1 ds402=1 ds402_count=2 ds401=0   (a "-" line: no device of the driver's)
// ds402: the first DS402 drive's node (0 none), ds402_count drives on consecutive nodes;
// ds401: the DS401 node (0 none). A test outside the process injects drive faults through the
// panel file named in VELOMARCH_CANBUS_PANEL (lines "<node> <fault>", read every 20 ms), and
// reads the drives back from <panel>.state, written as often: a line a drive, "<node>
// <statusword in hexadecimal> <position> <homing method of the last homing> <homings>".
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/wdm/sim_board.h"
#include "sim/canopen/can_hub.h"
#include "sim/canopen/can_nodes.h"

namespace sim {

class CanBusBoard final : public wdm::SimBoard {
 public:
  explicit CanBusBoard(const wdm::BoardSettings& settings);
  ~CanBusBoard() override;

  std::shared_ptr<canopen::CanHub> Hub() const { return hub_; }

 private:
  int board_;
  std::shared_ptr<canopen::CanHub> hub_;
  std::vector<std::unique_ptr<canopen::Ds402DriveNode>> drives_;
  std::unique_ptr<canopen::Ds401IoNode> io_;
  std::atomic<bool> stop_{false};
  std::thread panel_;
};

void RegisterCanBusModel(wdm::BoardModels& models);

}  // namespace sim
