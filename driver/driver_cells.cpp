/*
 * Holds the storage for the driver-wide cells and images and returns all of it to the load-time
 * state in one pass. DriverEntry calls ClearDriverCells before it sets up the state object, the
 * locks and the core. The pass takes no lock, and the plain arrays are cleared without
 * synchronisation, so nothing may be using them meanwhile.
 */
#include "driver/driver_cells.h"

#include <cstring>

#include "driver/core_services.h"

std::atomic<int32_t> CoreBusyCounter{0};
std::atomic<int16_t> CoreCallOutDepth{0};
std::atomic<uint32_t> MotionSignalFlag{0};
std::atomic<uint32_t> ServiceSignalFlag{0};
std::atomic<uint16_t> TickSourceFlags[2] = {};
std::atomic<uint16_t> RequestCycleMode{0};
CoreMemoryRequestCells CoreMemoryRequest;

alignas(16) uint8_t DummyCell[kDummyCellBytes];

alignas(8) uint8_t FirstCoreImage[kCoreImageBytes];
alignas(8) uint8_t SecondCoreImage[kCoreImageBytes];
alignas(8) uint8_t FieldBusInputImage[kFieldBusImageBytes];
alignas(8) uint8_t FieldBusOutputImage[kFieldBusImageBytes];
alignas(8) uint8_t FieldBusInputStaging[kFieldBusImageBytes];
alignas(8) uint8_t FieldBusOutputStaging[kFieldBusImageBytes];
std::atomic<uint16_t> StagedInputFresh{0};
std::atomic<uint32_t> ZelmirInterruptCounter{0};
alignas(8) uint8_t FieldUnitFallback[kFieldUnitFallbackBytes];
CavrelPlcImage CavrelPlcImages[4];

uint8_t* BaseBoardWindows[8];
uint8_t* AuxBoardWindows[8];
uint8_t* VisaCavrelWindow;
uint8_t* CavrelFeedbackImages[8];
uint8_t* CavrelCommandImages[8];
uint8_t* LastCavrelFeedbackImage;
uint8_t* LastCavrelCommandImage;
CavrelIoLinkCells CavrelIoLinkPoints;

uint32_t CoreDeviceTable8[8];
uint32_t CoreDeviceTable32[32];
uint32_t CoreChannelRecords[32][10];
uint32_t CoreSlotRecords[8][3];
uint8_t CoreStatusBytes[16];
uint16_t CoreStatusWords[16];
uint8_t WdmVersionFlag;

namespace {
// Taking the array by reference keeps its full size in the type: CoreChannelRecords clears 32 * 10
// * 4 = 1280 bytes, and a bare pointer does not compile.
template <typename T, size_t N>
void Zero(T (&array)[N]) {
  std::memset(array, 0, sizeof array);
}
}  // namespace

void ClearDriverCells() {
  SetDriverSharedArea(nullptr, 0);
  CoreBusyCounter.store(0);
  CoreCallOutDepth.store(0);
  MotionSignalFlag.store(0);
  ServiceSignalFlag.store(0);
  for (auto& word : TickSourceFlags) word.store(0);
  RequestCycleMode.store(0);
  // Atomics cannot be assigned as a struct, hence the single stores. A state left at 1 would look
  // like a pending request with a stale size.
  CoreMemoryRequest.allocationState.store(0);
  CoreMemoryRequest.allocation.store(0);
  CoreMemoryRequest.releaseState.store(0);
  CoreMemoryRequest.releasePointer.store(0);

  Zero(DummyCell);
  Zero(FirstCoreImage);
  Zero(SecondCoreImage);
  Zero(FieldBusInputImage);
  Zero(FieldBusOutputImage);
  Zero(FieldBusInputStaging);
  Zero(FieldBusOutputStaging);
  StagedInputFresh.store(0);
  ZelmirInterruptCounter.store(0);
  Zero(FieldUnitFallback);
  for (CavrelPlcImage& image : CavrelPlcImages) image = CavrelPlcImage{};

  // Only the pointers are dropped; the windows behind them are neither unmapped nor freed here.
  Zero(BaseBoardWindows);
  Zero(AuxBoardWindows);
  VisaCavrelWindow = nullptr;
  Zero(CavrelFeedbackImages);
  Zero(CavrelCommandImages);
  LastCavrelFeedbackImage = nullptr;
  LastCavrelCommandImage = nullptr;
  CavrelIoLinkPoints = CavrelIoLinkCells{};

  Zero(CoreDeviceTable8);
  Zero(CoreDeviceTable32);
  Zero(CoreChannelRecords);
  Zero(CoreSlotRecords);
  Zero(CoreStatusBytes);
  Zero(CoreStatusWords);
  // DriverEntry sets this from the kernel's version query afterwards, so the clear has to come
  // first.
  WdmVersionFlag = 0;
}
