#pragma once
// What every simulated PCI board shares: its configuration space and, for boards with an
// interrupt, the line the driver host wires.
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/wdm/sim_board.h"

namespace sim {

// A 64-byte type-0 configuration space with vendor and device IDs.
std::vector<uint8_t> PciConfigSpace(uint16_t vendor, uint16_t device);

class InterruptingBoard : public wdm::SimBoard {
 public:
  bool HasInterrupt() const override { return true; }
  void Attach(const wdm::InterruptLine* line) override { line_.store(line); }
  void Detach() override { line_.store(nullptr); }

 protected:
  // From any thread (a sim thread too); false while the board is not wired.
  bool RaiseLine() const {
    const wdm::InterruptLine* line = line_.load();
    return line != nullptr && line->Raise();
  }

 private:
  std::atomic<const wdm::InterruptLine*> line_{nullptr};
};

// A model's period_us= setting (fallback when not given); above 1000000 us it is reported and
// 1000 taken.
uint32_t CyclePeriodSetting(const wdm::BoardSettings& settings, uint32_t fallback);

// The models whose boards register themselves (RegisterBoardModels calls them): "BroddaBoard",
// the SERCOS board's (sercos_board.h) and the MECHATROLINK boards' (mlink_board.h).
void RegisterBroddaBoardModel(wdm::BoardModels& models);
void RegisterSercosBoardModel(wdm::BoardModels& models);
void RegisterMechatrolinkModels(wdm::BoardModels& models);

}  // namespace sim
