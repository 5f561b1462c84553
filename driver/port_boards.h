#pragma once
// The auxiliary cards in the machine cycle: the digital ports and pulse counters of up to
// four cards that the port-board classes publish. Each card has two 8255 chips (ports A, B,
// C and a control word each; a TimerPCIDevice card also an 8254); the core numbers its
// ports 0-5 (first A, B, C, second A, B, C) at port offsets 0, 1, 2, 4, 5, 6; the control
// words sit at offsets 3 and 7, the 8254's counters at 8, 9, 10 and its control at 11.
//
// AuxiliaryCards, driver-wide, one card per slot:
//   A first TimerPCIDevice, B first Timer8255Device, C second TimerPCIDevice, D second 8255.
// The core declares a port as input or output when it binds a PLC point; that ORs the
// port's mode bits into its chip's control byte and clears the card's programmed flag.
// ServiceAuxiliaryCards runs inside the cycle routines; per card whose board exists:
//   programming  an unprogrammed card writes both control bytes (offsets 3, 7) before any
//                port access (in the forms with counters a TimerPCI card also sets its
//                counters to mode 4 and clears its totals);
//   counters     a TimerPCI card's three down-counters, complemented, add what they
//                counted since the last reading to their totals (the first reading after
//                programming is the base);
//   inputs       every enabled input port is read into its image;
//   outputs      every enabled output port is written from its image.
// A slot without a card and a port without its enable byte are never touched.
#include <atomic>
#include <cstdint>

struct DriverState;

enum class PortSlot : int { A = 0, B = 1, C = 2, D = 3 };

struct AuxiliaryCard {
  uint8_t programmed = 0;       // 0: the control words must be written again
  uint8_t control[2] = {};      // 8255 mode bytes, one per chip
  uint8_t inputEnable[6] = {};  // by port number
  uint8_t inputImage[6] = {};
  uint8_t outputEnable[6] = {};
  uint8_t outputImage[6] = {};
  // The 8254 of a TimerPCI card: raw readings (complemented) and the pulses counted.
  uint16_t previousRaw[3] = {};
  uint16_t currentRaw[3] = {};
  std::atomic<uint32_t> totals[3] = {};
};

struct AuxiliaryCardData {
  AuxiliaryCard cards[4];  // by PortSlot
};

extern AuxiliaryCardData AuxiliaryCards;

inline constexpr uint8_t kPortOffsets[6] = {0, 1, 2, 4, 5, 6};
inline constexpr uint8_t kControlOffsets[2] = {3, 7};

// The PLC-point kinds of the port boards.
inline constexpr int kPciPortKind = 8;
inline constexpr int kPort8255Kind = 9;

// The forms the cycle routines use (which cards, in which order, with or without the
// counters). Interleaved: each card's inputs and outputs at once (first and second TimerPCI,
// first 8255). Split: inputs of every card, then (after the tick) outputs:
//   with counters  inputs PCI A, PCI C, 8255 B, 8255 D; outputs A, B, C, D
//   four cards     inputs and outputs A, B, C, D, no counters
//   three cards    as four cards without D
enum class AuxiliaryForm {
  InterleavedWithCounters,
  SplitWithCounters,
  SplitFourCards,
  SplitThreeCards
};
enum class AuxiliaryHalf { Inputs, Outputs };

void ClearAuxiliaryCards();
// The slot of a point kind (8 PCI, 9 8255) and unit (0 the first board, else the second).
PortSlot PortSlotOf(int kind, int unit);
// The base port of the slot's board; false when the slot has no board.
bool PortSlotBoardBase(const DriverState& state, PortSlot slot, uint32_t* base);
// Declares a port of a slot as input or output and returns its image byte; none for a
// port above 5 (the caller then hands out DummyCell).
uint8_t* DeclarePortPoint(PortSlot slot, int port, bool output);

void ServiceAuxiliaryCards(const DriverState& state, AuxiliaryForm form);  // interleaved
void ServiceAuxiliaryCards(const DriverState& state, AuxiliaryForm form, AuxiliaryHalf half);
// One card's steps, for the cycle sources with orders of their own.
void ServiceCardInputs(const DriverState& state, PortSlot slot, bool withCounters);
void ServiceCardOutputs(const DriverState& state, PortSlot slot);

// ReadDriverValue's counter totals: selectors 1-3 the first TimerPCI card's counters 0-2,
// 4-6 the second's; null for any other selector.
std::atomic<uint32_t>* TimerPciTotal(uint32_t selector);
