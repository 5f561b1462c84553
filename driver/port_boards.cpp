#include "driver/port_boards.h"

#include "driver/driver_state.h"
#include "driver/port_board_devices.h"
#include "platform/wdm/port_space.h"

PortBoardSlot PortBoardSlots[4];

namespace {

// Mode bits of an input port: A 0x90, B 0x82, C 0x89; any output 0x80.
constexpr uint8_t kInputModeBits[3] = {0x90, 0x82, 0x89};
constexpr uint8_t kOutputModeBits = 0x80;

PortBoardDevice* BoardOf(const DriverState& state, PortSlot slot) {
  switch (slot) {
    case PortSlot::A:
      return state.PortBoardPci[0];
    case PortSlot::B:
      return state.PortBoard8255[0];
    case PortSlot::C:
      return state.PortBoardPci[1];
    case PortSlot::D:
      return state.PortBoard8255[1];
  }
  return nullptr;
}

}  // namespace

void ClearPortBoardSlots() {
  for (PortBoardSlot& slot : PortBoardSlots) slot = PortBoardSlot{};
}

PortSlot PortSlotOf(int kind, int unit) {
  if (kind == kPciPortKind) return unit == 0 ? PortSlot::A : PortSlot::C;
  return unit == 0 ? PortSlot::B : PortSlot::D;
}

bool PortSlotBoardBase(const DriverState& state, PortSlot slot, uint32_t* base) {
  const PortBoardDevice* board = BoardOf(state, slot);
  return board != nullptr && board->PortBase(base);
}

uint8_t* DeclarePortPoint(PortSlot slot, int port, bool output) {
  if (port < 0 || port > 5) return nullptr;
  PortBoardSlot& s = PortBoardSlots[static_cast<int>(slot)];
  const int chip = port / 3;
  if (output) {
    s.outputEnable[port] = 1;
    s.control[chip] |= kOutputModeBits;
  } else {
    s.inputEnable[port] = 1;
    s.control[chip] |= kInputModeBits[port % 3];
  }
  s.configured = 0;
  return output ? &s.outputImage[port] : &s.inputImage[port];
}

void ScanPortBoardsBeforeTick(const DriverState& state) {
  for (int i = 0; i < 4; ++i) {
    uint32_t base = 0;
    if (!PortSlotBoardBase(state, static_cast<PortSlot>(i), &base)) continue;
    PortBoardSlot& s = PortBoardSlots[i];
    if (s.configured == 0) {
      s.configured = 1;
      wdm::WRITE_PORT_UCHAR(base + kControlOffsets[0], s.control[0]);
      wdm::WRITE_PORT_UCHAR(base + kControlOffsets[1], s.control[1]);
    }
    for (int port = 0; port < 6; ++port) {
      if (s.inputEnable[port] != 0)
        s.inputImage[port] = wdm::READ_PORT_UCHAR(base + kPortOffsets[port]);
    }
  }
}

void ScanPortBoardsAfterTick(const DriverState& state) {
  for (int i = 0; i < 4; ++i) {
    uint32_t base = 0;
    if (!PortSlotBoardBase(state, static_cast<PortSlot>(i), &base)) continue;
    const PortBoardSlot& s = PortBoardSlots[i];
    for (int port = 0; port < 6; ++port) {
      if (s.outputEnable[port] != 0)
        wdm::WRITE_PORT_UCHAR(base + kPortOffsets[port], s.outputImage[port]);
    }
  }
}
