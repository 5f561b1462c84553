/*
 * Keeps an image of the ports of up to four boards and exchanges it with the hardware when the
 * service functions are called. Declaring a point enables its port, adds to the chip's control
 * byte and marks the card unprogrammed; the next input service writes the control bytes. The
 * output service programs nothing, so a card's input service has to come before it. A slot without
 * a mapped board is skipped and keeps its pending set-up until one appears.
 */
#include "driver/port_boards.h"

#include "driver/driver_state.h"
#include "driver/port_board_devices.h"
#include "platform/wdm/port_space.h"

AuxiliaryCardData AuxiliaryCards;

namespace {

// Mode bits of an input port: A 0x90, B 0x82, C 0x89; any output 0x80.
constexpr uint8_t kInputModeBits[3] = {0x90, 0x82, 0x89};
constexpr uint8_t kOutputModeBits = 0x80;
// The 8254's counters: mode 4, low then high byte, binary.
constexpr uint32_t kCounterControl = 0x0B;
constexpr uint32_t kFirstCounter = 8;
constexpr uint8_t kCounterModes[3] = {0x38, 0x78, 0xB8};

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

bool IsPciSlot(PortSlot slot) { return slot == PortSlot::A || slot == PortSlot::C; }

AuxiliaryCard& CardOf(PortSlot slot) { return AuxiliaryCards.cards[static_cast<int>(slot)]; }

void ClearCard(AuxiliaryCard& card) {
  card.programmed = 0;
  // Declarations only add bits to these bytes, so this is where old directions are forgotten.
  for (uint8_t& b : card.control) b = 0;
  for (int port = 0; port < 6; ++port) {
    card.inputEnable[port] = card.inputImage[port] = 0;
    card.outputEnable[port] = card.outputImage[port] = 0;
  }
  for (int n = 0; n < 3; ++n) {
    card.previousRaw[n] = card.currentRaw[n] = 0;
    card.totals[n].store(0);
  }
}

constexpr PortSlot kInterleavedOrder[3] = {PortSlot::A, PortSlot::C, PortSlot::B};
constexpr PortSlot kCounterInputOrder[4] = {PortSlot::A, PortSlot::C, PortSlot::B, PortSlot::D};
constexpr PortSlot kSlotOrder[4] = {PortSlot::A, PortSlot::B, PortSlot::C, PortSlot::D};

}  // namespace

void ClearAuxiliaryCards() {
  for (AuxiliaryCard& card : AuxiliaryCards.cards) ClearCard(card);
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
  AuxiliaryCard& card = CardOf(slot);
  // Ports 0-2 belong to chip 0 and 3-5 to chip 1: port 4 as input gives chip 1, 4 % 3 = 1 and so
  // the bits 0x82. Bits are only added, so an input direction holds until the card is cleared.
  const int chip = port / 3;
  if (output) {
    card.outputEnable[port] = 1;
    card.control[chip] |= kOutputModeBits;
  } else {
    card.inputEnable[port] = 1;
    card.control[chip] |= kInputModeBits[port % 3];
  }
  card.programmed = 0;
  // The pointer leads into the global card table and stays valid after a clear, but the port is
  // then no longer enabled.
  return output ? &card.outputImage[port] : &card.inputImage[port];
}

void ServiceCardInputs(const DriverState& state, PortSlot slot, bool withCounters) {
  uint32_t base = 0;
  if (!PortSlotBoardBase(state, slot, &base)) return;
  AuxiliaryCard& card = CardOf(slot);
  const bool counters = withCounters && IsPciSlot(slot);
  // Taken before programmed is set, as the counter loop below still needs to know.
  const bool first = card.programmed == 0;
  if (first) {
    card.programmed = 1;
    if (counters) {
      for (uint8_t mode : kCounterModes) wdm::WRITE_PORT_UCHAR(base + kCounterControl, mode);
      for (int n = 0; n < 3; ++n) {
        card.previousRaw[n] = card.currentRaw[n] = 0;
        card.totals[n].store(0);
      }
    }
    wdm::WRITE_PORT_UCHAR(base + kControlOffsets[0], card.control[0]);
    wdm::WRITE_PORT_UCHAR(base + kControlOffsets[1], card.control[1]);
  }
  if (counters) {
    for (int n = 0; n < 3; ++n) {
      const uint8_t low = wdm::READ_PORT_UCHAR(base + kFirstCounter + n);
      const uint8_t high = wdm::READ_PORT_UCHAR(base + kFirstCounter + n);
      // The 8254 counts down, so the inverted value rises with each pulse. The 16-bit difference
      // survives a wrap: from 0xFFFE to 0x0003 it is 5, as long as fewer than 65536 pulses pass
      // between two services.
      const auto raw = static_cast<uint16_t>(~((high << 8) | low));
      // The first reading after the set-up is the base the counts are taken from.
      if (!first) card.totals[n].fetch_add(static_cast<uint16_t>(raw - card.previousRaw[n]));
      card.previousRaw[n] = raw;
      card.currentRaw[n] = raw;
    }
  }
  for (int port = 0; port < 6; ++port) {
    if (card.inputEnable[port] != 0) {
      card.inputImage[port] = wdm::READ_PORT_UCHAR(base + kPortOffsets[port]);
    }
  }
}

void ServiceCardOutputs(const DriverState& state, PortSlot slot) {
  uint32_t base = 0;
  if (!PortSlotBoardBase(state, slot, &base)) return;
  const AuxiliaryCard& card = CardOf(slot);
  for (int port = 0; port < 6; ++port) {
    if (card.outputEnable[port] != 0) {
      wdm::WRITE_PORT_UCHAR(base + kPortOffsets[port], card.outputImage[port]);
    }
  }
}

void ServiceAuxiliaryCards(const DriverState& state, AuxiliaryForm form) {
  if (form != AuxiliaryForm::InterleavedWithCounters) {
    ServiceAuxiliaryCards(state, form, AuxiliaryHalf::Inputs);
    ServiceAuxiliaryCards(state, form, AuxiliaryHalf::Outputs);
    return;
  }
  // One card's inputs and outputs are finished before the next card is touched; slot D is not in
  // this order.
  for (PortSlot slot : kInterleavedOrder) {
    ServiceCardInputs(state, slot, true);
    ServiceCardOutputs(state, slot);
  }
}

void ServiceAuxiliaryCards(const DriverState& state, AuxiliaryForm form, AuxiliaryHalf half) {
  const bool inputs = half == AuxiliaryHalf::Inputs;
  if (form == AuxiliaryForm::InterleavedWithCounters) {
    // The other overload handles this form in its own loop and does not call back, so the two do
    // not recurse without end.
    if (inputs) ServiceAuxiliaryCards(state, form);  // it has no halves: served whole once
    return;
  }
  const bool withCounters = form == AuxiliaryForm::SplitWithCounters;
  // SplitWithCounters reads inputs in the order A, C, B, D but writes outputs as A, B, C, D; the
  // three-card form serves A, B and C.
  const PortSlot* order = withCounters && inputs ? kCounterInputOrder : kSlotOrder;
  const int cards = form == AuxiliaryForm::SplitThreeCards ? 3 : 4;
  for (int i = 0, served = 0; i < 4 && served < cards; ++i) {
    if (form == AuxiliaryForm::SplitThreeCards && order[i] == PortSlot::D) continue;
    ++served;
    if (inputs) {
      ServiceCardInputs(state, order[i], withCounters);
    } else {
      ServiceCardOutputs(state, order[i]);
    }
  }
}

// Selectors 1-3 are slot A's counters and 4-6 slot C's: selector 5 gives n = 4, so slot C and
// totals[1]. The caller gets the live atomic that the input service adds to, or null outside 1-6.
std::atomic<uint32_t>* TimerPciTotal(uint32_t selector) {
  if (selector < 1 || selector > 6) return nullptr;
  const uint32_t n = selector - 1;
  return &CardOf(n < 3 ? PortSlot::A : PortSlot::C).totals[n % 3];
}
