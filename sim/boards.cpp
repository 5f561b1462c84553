#include "sim/boards.h"

namespace sim {

std::vector<uint8_t> PciConfigSpace(uint16_t vendor, uint16_t device) {
  std::vector<uint8_t> space(64, 0);
  space[0] = static_cast<uint8_t>(vendor);
  space[1] = static_cast<uint8_t>(vendor >> 8);
  space[2] = static_cast<uint8_t>(device);
  space[3] = static_cast<uint8_t>(device >> 8);
  return space;
}

std::vector<uint8_t> PortBoardCard::ConfigSpace() const {
  return pci_ ? PciConfigSpace(0x6666, 0x0001) : std::vector<uint8_t>{};
}

uint8_t PortBoardCard::ReadPort8(uint32_t offset) {
  return board_.Read(static_cast<uint16_t>(offset));
}

void PortBoardCard::WritePort8(uint32_t offset, uint8_t value) {
  board_.Write(static_cast<uint16_t>(offset), value);
}

std::vector<wdm::SimBoard::MemoryWindow> CavrelUnitBoard::MemoryWindows() {
  return {{0, window_.Base(), static_cast<uint32_t>(window_.Size())}};
}

bool CavrelUnitBoard::Interrupt() {
  window_.RaiseInterrupt();
  return RaiseLine();
}

BaseBoard::BaseBoard(uint16_t boardNumber)
    : boardNumber_(boardNumber),
      bridge_(new uint8_t[kBridgeBytes]()),
      window_(new uint8_t[kBoardBytes]()) {}

std::vector<wdm::SimBoard::MemoryWindow> BaseBoard::MemoryWindows() {
  return {{0, bridge_.get(), kBridgeBytes}, {2, window_.get(), kBoardBytes}};
}

bool BaseBoard::Tick() {
  window_[0x700] |= 0x80;
  window_[0x600] |= 0x01;
  window_[0x103A] |= 0x01;
  return RaiseLine();
}

bool BaseBoard::ForeignInterrupt() {
  window_[0x700] = 0;
  window_[0x600] = 0;
  return RaiseLine();
}

void RegisterBoardModels(wdm::BoardModels& models) {
  models.Register("PortBoard8255", [](const wdm::BoardSettings&) {
    return std::make_unique<PortBoardCard>(false);
  });
  models.Register("PortBoardPci", [](const wdm::BoardSettings&) {
    return std::make_unique<PortBoardCard>(true);
  });
  models.Register("CavrelUnit", [](const wdm::BoardSettings&) {
    return std::make_unique<CavrelUnitBoard>();
  });
  models.Register("BaseBoard", [](const wdm::BoardSettings& settings) {
    return std::make_unique<BaseBoard>(static_cast<uint16_t>(settings.Get("board", 0x41)));
  });
}

}  // namespace sim
