/*
 * Connects the real-time core with the driver around it: pool calls, interrupt control, the tick
 * entry and the addresses the core works on. A pool call raises a depth counter that the tick
 * entry reads to tell whether it has interrupted the core. Pool requests the core posts in shared
 * cells are served later by a separate call, which answers through the same cells. The accessors
 * hand out driver cells and put a substitute address where an optional window or image is null.
 */
#include "driver/core_services.h"

#include <cassert>

#include "driver/driver_utilities.h"
#include "driver/real_time_core.h"
#include "platform/wdm/locks.h"

namespace {

// States of a request cell: the service acts on 1 and answers with 2, and leaves a cell with
// another value alone.
constexpr uint32_t kRequested = 1;
constexpr uint32_t kServed = 2;

SharedAreaView sharedArea;  // set by the area's mapping, read by the core

uint8_t* OrDummy(uint8_t* address) { return address != nullptr ? address : DummyCell; }

// The parameter type accepts only tables of exactly 8 entries, so the range check 0 to 7 always
// matches the table.
uint8_t* WindowEntry(uint8_t* const (&table)[8], int n) {
  if (n < 0 || n > 7) return DummyCell;
  return OrDummy(table[n]);
}

}  // namespace

void AcquireCoreFlag() {
  const int32_t before = CoreBusyCounter.fetch_add(1);
  // Inside the core mutex nobody else can hold the flag.
  assert(before == 0 && "core flag busy inside the core mutex");
  (void)before;
}

void ReleaseCoreFlag() { CoreBusyCounter.fetch_sub(1); }

bool IsCoreCallingOut() { return CoreCallOutDepth.load() != 0; }

void EnableInterrupts() { wdm::EnableProcessorInterrupts(); }

void DisableInterrupts() { wdm::DisableProcessorInterrupts(); }

void* AllocateForCore(uint32_t size) {
  // Raised before the pool is entered, so that a tick arriving during the call sees a non-zero
  // depth and leaves the core flag alone.
  CoreCallOutDepth.fetch_add(1);
  void* block = AllocPool(size);
  CoreCallOutDepth.fetch_sub(1);
  DisableInterrupts();
  return block;
}

void FreeForCore(void* block) {
  CoreCallOutDepth.fetch_add(1);
  FreePool(block);
  CoreCallOutDepth.fetch_sub(1);
  DisableInterrupts();
}

void ServiceCoreMemoryRequest() {
  CoreMemoryRequestCells& request = CoreMemoryRequest;
  if (request.allocationState.load() == kRequested) {
    const uintptr_t size = request.allocation.load();
    // The cell carries the size in and the address out. A size above 32 bits is refused because
    // the cast would shorten it: 0x100000001 would become a 1-byte block. Refusal and lack of
    // memory both answer 0.
    void* block = size <= UINT32_MAX ? AllocPool(static_cast<uint32_t>(size)) : nullptr;
    request.allocation.store(reinterpret_cast<uintptr_t>(block));
    // Stored after the address, so whoever sees the served state also finds the result in place.
    request.allocationState.store(kServed);
  }
  if (request.releaseState.load() == kRequested) {
    // Taking the pointer and clearing the cell in one step keeps the same block from being freed
    // twice; a zero pointer is still answered as served.
    const uintptr_t pointer = request.releasePointer.exchange(0);
    if (pointer != 0) FreePool(reinterpret_cast<void*>(pointer));
    request.releaseState.store(kServed);
  }
}

void RunCoreTick() {
  // The interrupted core has already counted the flag to 1, so acquiring it again would trip the
  // assertion in AcquireCoreFlag.
  if (IsCoreCallingOut()) {
    CallCoreTick();
    return;
  }
  AcquireCoreFlag();
  CallCoreTick();
  ReleaseCoreFlag();
}

void SetDriverSharedArea(uint8_t* bytes, uint32_t size) {
  // A null address or a zero size gives the empty view, so a reader never gets one without the
  // other.
  sharedArea = bytes != nullptr && size != 0 ? SharedAreaView{bytes, size} : SharedAreaView{};
}

SharedAreaView GetDriverSharedArea() { return sharedArea; }

std::atomic<uint32_t>* GetMotionSignalFlag() { return &MotionSignalFlag; }
CoreMemoryRequestCells* GetCoreMemoryRequest() { return &CoreMemoryRequest; }
std::atomic<uint16_t>* GetTickSourceFlags() { return TickSourceFlags; }
uint8_t* GetBaseBoardWindow(int n) { return WindowEntry(BaseBoardWindows, n); }
uint8_t* GetAuxBoardWindow(int n) { return WindowEntry(AuxBoardWindows, n); }
uint8_t* GetFirstCoreImage() { return FirstCoreImage; }
uint8_t* GetSecondCoreImage() { return SecondCoreImage; }
uint8_t* GetFieldBusInputImage() { return FieldBusInputImage; }
uint8_t* GetFieldBusOutputImage() { return FieldBusOutputImage; }

uint8_t* GetFieldUnitWindowA() {
  return VisaCavrelWindow != nullptr ? VisaCavrelWindow + kFieldUnitWindowAOffset
                                     : FieldUnitFallback;
}

uint8_t* GetFieldUnitWindowB() {
  return VisaCavrelWindow != nullptr ? VisaCavrelWindow + kFieldUnitWindowBOffset
                                     : FieldUnitFallback;
}

uint8_t* GetCavrelFeedbackImage() { return OrDummy(LastCavrelFeedbackImage); }
uint8_t* GetCavrelCommandImage() { return OrDummy(LastCavrelCommandImage); }
uint8_t* GetCavrelFeedbackImage(int unit) { return WindowEntry(CavrelFeedbackImages, unit); }
uint8_t* GetCavrelCommandImage(int unit) { return WindowEntry(CavrelCommandImages, unit); }
