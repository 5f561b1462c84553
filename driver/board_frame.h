#pragma once
// The frame of the interrupt-driven board classes: what every one of them does the same way
// around its board's own steps.
//
// - Open (Create) empties the service queue, ends on-request cycles, resets the signal flags,
//   the PLC counter and the user events, takes the field-bus card's byte counts and clears
//   the stop flag; from then on the board's interrupt ticks the core. Close releases the
//   events and the caller's mapping of the exchange area (its active word goes to 0) but
//   leaves the stop flag: the board keeps ticking until it is stopped or removed.
// - The tick path: the interrupt ticks the core unless the device is stopped or the cycle
//   runs on request, and queues at most one deferred routine; that routine serves the core's
//   memory and service requests, signals the user events (the PLC signal every PlcDivider
//   ticks) and exchanges the core's field-bus images with the card or the exchange area.
// - The exchange area is driver-wide: the first start that finds none allocates it, any
//   stop or remove frees it; 0x224C64 maps it into the caller. The driver's shared area
//   (0x224C9C, on the classes that serve it) goes with any close, stop or remove.
// - Busy-waits go through WaitMicroseconds: on the manual clock the wait moves the clock on.
#include <atomic>
#include <cstdint>

#include "driver/board_devices.h"
#include "platform/wdm/dpc.h"
#include "platform/wdm/interrupt.h"
#include "platform/wdm/resources.h"

struct DriverState;
struct EcatCoreHooks;

inline constexpr uint32_t kMapExchangeAreaCode = 0x224C64;
inline constexpr uint32_t kMapSharedAreaCode = 0x224C9C;
// No resource of the asked kind at the asked ordinal.
inline constexpr NTSTATUS kStatusNoSuchResource = static_cast<NTSTATUS>(0xC000008A);

// The Plug and Play minor function's name; "<unknown minor function>" above 0x17.
const char* PnpMinorFunctionName(uint32_t minor);

// The busy-waits' clocks: milliseconds and microseconds of the performance counter.
uint64_t GetPerformanceTimeMs();
uint64_t ReadMicroseconds();
// Waits that long on the performance counter: on a manual clock it moves the clock on, on
// the real one it spins (bounded by the count itself).
void WaitMicroseconds(uint32_t microseconds);
// The boards' busy-waits: until the clock has moved on by more than that.
void WaitMoreThanMs(uint32_t milliseconds);
void WaitMoreThanUs(uint32_t microseconds);

// A base-address range of the start's resources, mapped (memory) or taken as it is (ports).
struct MappedRange {
  bool present = false;
  wdm::ResourceType type = wdm::ResourceType::Memory;
  uint64_t start = 0;  // port base or physical address
  uint32_t length = 0;
  uint8_t* memory = nullptr;  // memory ranges: the mapping
};
// The range of one kind for a base-address register, counted as the platform counts them:
// the register's ordinal among the list's registers of that kind below it picks the
// ordinal-th range of the kind (so on a board whose first port range is register 1, both
// register 0 and register 1 give that range). kStatusNoSuchResource when there is none; the
// range then stays not present.
NTSTATUS MapResourceRange(const wdm::ResourceList* resources, wdm::ResourceType type, int bar,
                          MappedRange* range);
void UnmapResourceRange(MappedRange& range);
// Whether [offset, offset + width) lies inside a present range.
bool RangeHolds(const MappedRange& range, uint32_t offset, uint32_t width);

// The driver-wide slave and drive records (the resolvers' kinds 13 and 30) of a carrier of
// the kernel EtherCAT master: made both (false, and neither kept, when the pool has none);
// freed both, with the drive table's in-use word.
bool MakeEcatRecords(DriverState& state);
void FreeEcatRecords(DriverState& state);
// A master's hooks on the driver's core: the core mutex, the core's field-bus images, those
// records and the drive table's in-use word (the carrier adds its cycle and its modules).
EcatCoreHooks EcatCarrierHooks(DriverState& state);

// The driver-wide exchange area's life and the frame's direct field-bus exchange. The cycle
// steps run inside the core mutex.
void AllocateExchangeArea(DriverState& state);
void UnmapExchangeArea(DriverState& state);  // active word 0, the caller's mapping ends
void FreeExchangeArea(DriverState& state);
uint32_t MapExchangeAreaToCaller(DriverState& state);  // the user address, 0 when none
void ExchangeAreaInputs(DriverState& state, uint16_t readBytes);
void ExchangeAreaOutputs(DriverState& state, uint16_t writeBytes);
// The card's handshake exchange; false when no card is published.
bool ExchangeWithCard(DriverState& state, uint16_t readBytes, uint16_t writeBytes);
// The same between the card and other buffers of kFieldBusImageBytes (the staged form); every
// copy is capped by the card's I/O area.
bool ExchangeCardImages(DriverState& state, const uint8_t* outputs, uint8_t* inputs,
                        uint16_t readBytes, uint16_t writeBytes);
// Card, else both halves of the area.
void ExchangeFieldBusImages(DriverState& state, uint16_t readBytes, uint16_t writeBytes);

// The staged exchange: the core's images go to and from FieldBusInputStaging and
// FieldBusOutputStaging around the tick, and the staging buffers to and from the card or the
// area in the deferred routine. StagedInputFresh: 0 after start and open, 1 while the input
// staging holds inputs the core has not had, 0xFFFF once handed over.
void HandOverStagedInputs(uint16_t readBytes);   // staging -> core, when fresh
void StageFieldBusOutputs(uint16_t writeBytes);  // core -> staging
// Card (fresh after every service of a card, due or not), else the area's halves (fresh
// when the input half was taken); nothing without either.
void ExchangeStagedImages(DriverState& state, uint16_t readBytes, uint16_t writeBytes);
// The same with a published card only (the classes without an exchange-area path).
// false when no card is published.
bool ExchangeStagedWithCardOnly(DriverState& state, uint16_t readBytes, uint16_t writeBytes);

class BoardFrameDevice : public BoardDevice {
 public:
  ~BoardFrameDevice() override;
  bool Stopped() const { return stopDeviceFlag_.load() != 0; }
  uint16_t PlcDivider() const { return plcDivider_.load(); }

 protected:
  BoardFrameDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state,
                   const char* className, const char* deviceName, TableSlot slot);

  NTSTATUS OnStartDevice(wdm::Irp* irp) override;
  NTSTATUS OnStopDevice(wdm::Irp* irp) override;
  NTSTATUS OnRemoveDevice(wdm::Irp* irp) override;
  NTSTATUS Create(wdm::Irp* irp) override;
  NTSTATUS Close(wdm::Irp* irp) override;
  NTSTATUS CleanUp(wdm::Irp* irp) override;
  NTSTATUS DeviceControl(wdm::Irp* irp) override;
  NTSTATUS DefaultPnp(wdm::Irp* irp) override;

  // A board's own open steps, after the frame's.
  virtual void OnOpen() {}
  // A board's own close steps, after the frame's.
  virtual void OnClose() {}
  // A board's work in the deferred routine, before the frame's.
  virtual void DeferredBoardWork() {}
  // A board's events, after the frame's user events (under the core mutex).
  virtual void SignalBoardEvents() {}
  // The deferred routine's field-bus step: the direct exchange unless a class stages.
  virtual void FieldBusStep();
  // A board's own release at stop and remove, after the frame's steps (interrupt, ranges).
  virtual void ReleaseBoard() {}

  // 0x224C9C on the classes that serve it: the driver's shared area (shared_area.h); two
  // 32-bit words in and out, shorter buffers refused.
  NTSTATUS ServeMapSharedArea(wdm::Irp* irp);

  // The PLC signal every divider ticks; at least 1.
  void SetPlcDivider(uint16_t divider) { plcDivider_.store(divider == 0 ? 1 : divider); }
  void SetStopped(bool stopped) { stopDeviceFlag_.store(stopped ? 1 : 0); }
  // Whether open and close end on-request cycles and the interrupt skips its tick while
  // the cycle runs on request (the classes that serve 0x224CDC).
  void SetOwnsRequestCycle(bool owns) { ownsRequestCycle_ = owns; }
  // Whether close, stop and remove release the driver's shared area (the classes that have
  // no shared-area request leave it to those that have).
  void SetReleasesSharedArea(bool releases) { releasesSharedArea_ = releases; }
  // Whether the interrupt counts the ticks towards the PLC signal (else the deferred routine).
  void SetPlcCountedByInterrupt(bool byInterrupt) { plcCountedByInterrupt_ = byInterrupt; }

  // The interrupt's tick (the caller holds the core mutex): true when the core ticked; the
  // deferred routine is then queued unless it is pending already. before and after, when
  // given, run around the core's tick in the same hold of the core mutex.
  using TickHook = void (*)(DriverState& state);
  bool TickFromInterrupt(TickHook before = nullptr, TickHook after = nullptr);
  // Its two steps for the classes whose interrupt orders its own work around the tick: the
  // core's tick in the core mutex, and the deferred routine queued unless it is pending.
  void TickCoreInMutex();
  // Unit 0's interrupt: the service queue set up when none exists, the routine connected to
  // the start's line (context: this device). STATUS_INSUFFICIENT_RESOURCES without a line.
  NTSTATUS ConnectBoardInterrupt(const wdm::ResourceList* resources,
                                 wdm::PKSERVICE_ROUTINE routine);
  // Disconnects it and gives back the service queue this device set up.
  void DisconnectBoardInterrupt();
  bool BoardInterruptConnected() const { return interrupt_ != nullptr; }
  uint32_t BoardInterruptLevel() const { return interruptLevel_; }
  bool DeferredPending() const { return deferredQueued_.load() != 0; }
  void QueueDeferredOnce();
  // The deferred routine after a tick.
  void RunDeferredSteps();
  void SignalUserEvents();

 private:
  void StopSteps();
  static void DeferredEntry(wdm::KDpc* dpc, void* context, void*, void*);

  wdm::KDpc dpc_;
  wdm::KInterrupt* interrupt_ = nullptr;
  uint32_t interruptLevel_ = 0;
  bool ownsServiceQueue_ = false;

  std::atomic<uint8_t> stopDeviceFlag_{1};
  std::atomic<uint8_t> deferredQueued_{0};
  std::atomic<uint16_t> plcDivider_{kPlcSignalTicks};
  bool ownsRequestCycle_ = true;
  bool plcCountedByInterrupt_ = false;
  bool releasesSharedArea_ = true;
};
