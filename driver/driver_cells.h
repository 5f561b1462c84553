#pragma once
// Driver-wide cells and static images: one instance each, zero at load and zeroed again by
// every DriverEntry, so that a driver loaded a second time in the same host starts as a
// fresh image would. The core finds them through the accessors (core_services.h).
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "driver/board_records.h"

// Core serialisation and call-outs.
extern std::atomic<int32_t> CoreBusyCounter;   // 1 while a processor runs the core
extern std::atomic<int16_t> CoreCallOutDepth;  // non-zero while the core is in a pool call

// Raised by the core and the service queue, turned into user events after a tick.
extern std::atomic<uint32_t> MotionSignalFlag;   // kind-1 event pending
extern std::atomic<uint32_t> ServiceSignalFlag;  // kind-4 event: expiries since last signal

// Word 0: set to 1 by the Cavrel interrupt before each tick; word 1: one forgiven overrun.
extern std::atomic<uint16_t> TickSourceFlags[2];

// On-request cycle mode: 1 after a run-one-cycle request; interrupt ticks then stop.
extern std::atomic<uint16_t> RequestCycleMode;

// The core's pool requests, served after a tick. State 1 requested, 2 served. The size and
// pointer cells are pointer-wide here: the size is replaced by the block's address.
struct CoreMemoryRequestCells {
  std::atomic<uint32_t> allocationState{0};
  std::atomic<uintptr_t> allocation{0};  // size in, block address out
  std::atomic<uint32_t> releaseState{0};
  std::atomic<uintptr_t> releasePointer{0};
};
extern CoreMemoryRequestCells CoreMemoryRequest;

// Stands in for any image, table or point that does not exist: as large as any window or
// image it replaces, so the core reads and writes it harmlessly.
inline constexpr size_t kDummyCellBytes = 64 * 1024;
extern uint8_t DummyCell[kDummyCellBytes];

// Static images.
inline constexpr size_t kCoreImageBytes = 1024;
inline constexpr size_t kFieldBusImageBytes = 2048;
inline constexpr size_t kFieldUnitFallbackBytes = 4096;
inline constexpr size_t kCavrelPlcImageBytes = 2048;

extern uint8_t FirstCoreImage[kCoreImageBytes];
extern uint8_t SecondCoreImage[kCoreImageBytes];
extern uint8_t FieldBusInputImage[kFieldBusImageBytes];    // the core's CIF inputs
extern uint8_t FieldBusOutputImage[kFieldBusImageBytes];   // the core's CIF outputs
extern uint8_t FieldBusInputStaging[kFieldBusImageBytes];  // the driver's staging copies
extern uint8_t FieldBusOutputStaging[kFieldBusImageBytes];
extern std::atomic<uint16_t> StagedInputFresh;  // 1 stage filled, 0xFFFF copied
// Counts the Zelmir board's interrupts, 0 to 10000 and round again.
extern std::atomic<uint32_t> ZelmirInterruptCounter;
extern uint8_t FieldUnitFallback[kFieldUnitFallbackBytes];

// PLC images of the first two Cavrel units: input and output of unit 0, then of unit 1.
struct CavrelPlcImage {
  alignas(8) uint8_t bytes[kCavrelPlcImageBytes];
  uint8_t used;        // the core bound a point of this image
  uint16_t wordCount;  // 16-bit words in use
};
extern CavrelPlcImage CavrelPlcImages[4];

// Register windows the boards publish, by board number - 0x41 and by auxiliary number.
extern uint8_t* BaseBoardWindows[8];
extern uint8_t* AuxBoardWindows[8];
extern uint8_t* VisaCavrelWindow;  // the field unit's register window, or none

// The Cavrel units' image tables: input (feedback) and output (command) images of the
// started units by unit, and the two cells of unit 0's images (CavrelUnitImages).
extern uint8_t* CavrelFeedbackImages[8];
extern uint8_t* CavrelCommandImages[8];
extern uint8_t* LastCavrelFeedbackImage;  // unit 0's input image
extern uint8_t* LastCavrelCommandImage;   // unit 0's output image
// The core's cells of the Cavrel I/O link.
extern CavrelIoLinkCells CavrelIoLinkPoints;

// Tables the core and the EtherCAT layer give meaning to; the driver only clears them.
extern uint32_t CoreDeviceTable8[8];
extern uint32_t CoreDeviceTable32[32];
extern uint32_t CoreChannelRecords[32][10];
extern uint32_t CoreSlotRecords[8][3];
extern uint8_t CoreStatusBytes[16];
extern uint16_t CoreStatusWords[16];

// 1 when the kernel offers WDM 1.20 or later.
extern uint8_t WdmVersionFlag;

// Zeroes every cell and image above (DriverEntry).
void ClearDriverCells();
