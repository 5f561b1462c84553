#pragma once
// The driver services the real-time core is written against: its serialisation between
// processors, its own pool calls, the deferred service of its pool requests, and the
// accessors through which it finds images, flag cells and board windows. Every accessor
// returns a usable address: an absent image or window gives DummyCell, so the core never
// receives a null pointer at interrupt level.
//
// Serialisation here: every core entry and every tick runs inside the one core mutex
// (request locks, CoreRequestLock, interrupt routines, DisableInterrupts), so the core flag
// is always free when a cycle source or an entry takes it; a busy flag is a fault, checked
// in debug builds. A tick that interrupts the core inside one of its pool calls
// (IsCoreCallingOut) runs without touching the flag, as the interrupted core holds it.
#include <atomic>
#include <cstdint>

#include "driver/driver_cells.h"

void AcquireCoreFlag();
void ReleaseCoreFlag();
bool IsCoreCallingOut();
void EnableInterrupts();
void DisableInterrupts();
// Keeps processor interrupts off for a scope (an interrupt routine's body).
struct InterruptsOff {
  InterruptsOff() { DisableInterrupts(); }
  ~InterruptsOff() { EnableInterrupts(); }
  InterruptsOff(const InterruptsOff&) = delete;
  InterruptsOff& operator=(const InterruptsOff&) = delete;
};

// The core's own pool calls: a block tagged "Wdm " (none for 0 bytes or no memory); both
// leave processor interrupts disabled, as the core expects.
void* AllocateForCore(uint32_t size);
void FreeForCore(void* block);
// Serves CoreMemoryRequest after a tick: a requested allocation, then a requested release.
void ServiceCoreMemoryRequest();

// One tick of the core as the board cycle sources run it (flag taken unless calling out).
void RunCoreTick();

// Accessors.
std::atomic<uint32_t>* GetMotionSignalFlag();
CoreMemoryRequestCells* GetCoreMemoryRequest();
std::atomic<uint16_t>* GetTickSourceFlags();
uint8_t* GetBaseBoardWindow(int n);
uint8_t* GetAuxBoardWindow(int n);
uint8_t* GetFirstCoreImage();
uint8_t* GetSecondCoreImage();
uint8_t* GetFieldBusInputImage();
uint8_t* GetFieldBusOutputImage();
uint8_t* GetFieldUnitWindowA();  // the field unit's window + 0xD840, or the fallback block
uint8_t* GetFieldUnitWindowB();  // + 0xD800
uint8_t* GetCavrelFeedbackImage();
uint8_t* GetCavrelCommandImage();
uint8_t* GetCavrelFeedbackImage(int unit);
uint8_t* GetCavrelCommandImage(int unit);

// The shared area mapped into the server (DriverSharedArea): its address and size in bytes,
// or none (null, 0). Whoever maps or releases the area sets it, inside the core mutex, so
// that no core entry sees an area that is going away; the core asks for it at each use.
struct SharedAreaView {
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
};
void SetDriverSharedArea(uint8_t* bytes, uint32_t size);
SharedAreaView GetDriverSharedArea();

inline constexpr uint32_t kFieldUnitWindowAOffset = 0xD840;
inline constexpr uint32_t kFieldUnitWindowBOffset = 0xD800;
