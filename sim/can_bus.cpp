/*
 * Builds the drive and I/O nodes from the settings and puts them on the hub registered under the
 * board number. If a panel file is named and there are drives, a thread passes faults from the
 * file to the drives and writes their state back until the destructor stops it.
 */
#include "sim/can_bus.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace sim {

CanBusBoard::CanBusBoard(const wdm::BoardSettings& settings)
    : board_(static_cast<int>(settings.Get("board", 1))) {
  hub_ = canopen::CanHub::Register(board_);
  const uint64_t first = settings.Get("ds402", 0);
  const uint64_t count = settings.Get("ds402_count", first != 0 ? 1 : 0);
  const uint64_t io = settings.Get("ds401", 0);
  // ds402=126 with two drives gives 128 and passes, as the last node is 127. On failure the hub
  // stays registered, without nodes.
  if (first + count > 128 || io > 127) {
    settings.Problem("CanBus nodes beyond 127: ds402=" + std::to_string(first) + " ds402_count=" +
                     std::to_string(count) + " ds401=" + std::to_string(io) + "; no nodes");
    return;
  }
  for (uint64_t k = 0; first != 0 && k < count; ++k) {
    drives_.push_back(
        std::make_unique<canopen::Ds402DriveNode>(hub_, static_cast<uint8_t>(first + k)));
  }
  if (io != 0) io_ = std::make_unique<canopen::Ds401IoNode>(hub_, static_cast<uint8_t>(io));
  const char* panel = std::getenv("VELOMARCH_CANBUS_PANEL");
  if (panel == nullptr || drives_.empty()) return;
  panel_ = std::thread([this, file = std::string(panel)] {
    while (!stop_) {
      {
        // Reopened on each pass; a missing or empty file leaves the faults as they are.
        std::ifstream in(file);
        int node = 0, fault = 0;
        while (in >> node >> fault) {
          for (const auto& drive : drives_) {
            if (drive->Node() == node) drive->InjectFault(fault != 0);
          }
        }
      }
      {
        std::ofstream out(file + ".state.part", std::ios::trunc);
        for (const auto& drive : drives_) {
          out << int{drive->Node()} << ' ' << std::hex << drive->Statusword() << std::dec << ' '
              << drive->Position() << ' ' << drive->HomingMethodUsed() << ' ' << drive->Homings()
              << '\n';
        }
      }
      // The stream has closed at the end of its block, so the renamed file holds complete lines.
      std::rename((file + ".state.part").c_str(), (file + ".state").c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

CanBusBoard::~CanBusBoard() {
  // The thread uses drives_, so it must have ended before they are destroyed.
  stop_ = true;
  if (panel_.joinable()) panel_.join();
  drives_.clear();
  io_.reset();
  canopen::CanHub::Unregister(board_);
}

void RegisterCanBusModel(wdm::BoardModels& models) {
  models.Register("CanBus", [](const wdm::BoardSettings& settings) {
    return std::make_unique<CanBusBoard>(settings);
  });
}

}  // namespace sim
