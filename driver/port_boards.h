#pragma once
// Port boards in the machine cycle. Each board has two 8255 chips (ports A, B, C and a
// control word each) and an 8254; the core numbers its ports 0-5 (first A, B, C, second
// A, B, C) at port offsets 0, 1, 2, 4, 5, 6; the control words sit at offsets 3 and 7.
//
// PortBoardSlots, four driver-wide slots in the cycle's order:
//   A first TimerPCIDevice, B first Timer8255Device, C second TimerPCIDevice, D second 8255.
// The core declares a port as input or output when it binds a PLC point; that ORs the
// port's mode bits into its chip's control byte and clears the slot's configured flag. Once
// per tick the cycle source scans each slot whose board exists:
//   before the tick: an unconfigured slot writes both control bytes (offsets 3, 7) and is
//                    configured; then every input port is read into its input image;
//   after the tick:  every output port is written from its output image.
#include <cstdint>

struct DriverState;

enum class PortSlot : int { A = 0, B = 1, C = 2, D = 3 };

struct PortBoardSlot {
  uint8_t configured = 0;       // 0: the control words must be written again
  uint8_t control[2] = {};      // 8255 mode bytes, one per chip
  uint8_t inputEnable[6] = {};  // by port number
  uint8_t inputImage[6] = {};
  uint8_t outputEnable[6] = {};
  uint8_t outputImage[6] = {};
};

extern PortBoardSlot PortBoardSlots[4];

inline constexpr uint8_t kPortOffsets[6] = {0, 1, 2, 4, 5, 6};
inline constexpr uint8_t kControlOffsets[2] = {3, 7};

// The PLC-point kinds of the port boards.
inline constexpr int kPciPortKind = 8;
inline constexpr int kPort8255Kind = 9;

void ClearPortBoardSlots();
// The slot of a point kind (8 PCI, 9 8255) and unit (0 the first board, else the second).
PortSlot PortSlotOf(int kind, int unit);
// The base port of the slot's board; false when the slot has no board.
bool PortSlotBoardBase(const DriverState& state, PortSlot slot, uint32_t* base);
// Declares a port of a slot as input or output and returns its image byte; none for a
// port above 5 (the caller then hands out DummyCell).
uint8_t* DeclarePortPoint(PortSlot slot, int port, bool output);

// The per-tick scan of every present slot, in the order A, B, C, D.
void ScanPortBoardsBeforeTick(const DriverState& state);
void ScanPortBoardsAfterTick(const DriverState& state);
