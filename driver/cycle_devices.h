#pragma once
// What the two timer cycle sources share: VelomarchTimerDevice (a periodic kernel timer) and
// TimerHWDevice (a hardware timer's interrupt). Both serve the common request codes with the
// timer devices' variations (HEC as MOV; the core entries under CoreRequestLock; the service
// request under ServiceQueueLock alone; the user events in DriverState; device number 0) and
// these of their own:
//
//   0x224850  cycle value in us (period of the periodic timer), 8 bytes in
//   0x224C64  maps the exchange area (exchange_access.h) into the caller: address at +4
//   0x224C98  ReadDriverValue: a timer-PCI counter total by selector 1-6, at +4
//   0x224C9C  MapSharedArea: creates or releases DriverSharedArea, address at +4
//   0x224CC0-0x224CD8  the kernel EtherCAT master's requests (driver/ethercat/ec_master_core.h):
//             0x224CCC remap tables (24576 bytes), 0x224CD0 configuration area, 0x224CD4
//             adapter names, 0x224CC0 bus start (pacing byte), 0x224CC4 probe, 0x224CD8
//             stop; each answers its result byte. While the master paces the cycle, the
//             timer's tick (the hardware timer's through its DPC) wakes the master's worker
//             instead of running the cycle.
//   0x224CDC  one machine cycle on request
//
// Driver-wide state of the timer devices (TimerCycleShared) lives while any of them does:
// the cycle value and period, the EtherCAT pacing bytes and the mailbox's local blocks (the
// exchange area and the shared area are DriverState's, board_frame.h and shared_area.h). Fixed-size
// requests with a short non-empty buffer answer STATUS_INVALID_PARAMETER and read nothing; requests
// with no buffer at all succeed with 0 bytes.
//
// The cycle steps below run inside the core mutex (CoreRequestLock), so the core's images
// and the port images are never copied while an entry or a tick works on them.
#include <atomic>
#include <cstdint>
#include <memory>

#include "driver/ethercat/ec_axis_modules.h"
#include "driver/ethercat/ec_master_core.h"
#include "driver/mailbox.h"
#include "driver/port_boards.h"
#include "driver/protocol_device.h"
#include "driver/shared_area.h"
#include "platform/wdm/mdl.h"
#include "platform/win32/exchange_access.h"

enum class TimerRequestCode : uint32_t {
  ReadEcatModuleStates = 0x224844,
  SetCyclePeriod = 0x224850,
  MapEcatExchangeArea = 0x224C64,
  EcatModuleRequestA = 0x224C84,
  EcatModuleRequestB = 0x224C88,
  ReadDriverValue = 0x224C98,
  MapSharedArea = 0x224C9C,
  EcatMailboxRequest = 0x224CA4,
  EcatBusInit = 0x224CC0,
  EcatProbe = 0x224CC4,
  EcatReset = 0x224CCC,
  EcatOpen = 0x224CD0,
  EcatAdapterNames = 0x224CD4,
  EcatClose = 0x224CD8,
  RunCycleNow = 0x224CDC,
  ReadCycleStatusWord = 0x224CE0,
};

// Requests 0x224850, 0x224C98 and 0x224C9C: two 32-bit words.
struct TimerSetupWords {
  uint32_t word0;  // 0x224C98 selector, 0x224C9C operation; 0x224850 not read
  uint32_t word1;  // 0x224850 cycle value (us), 0x224C9C size in / address out, value out
};
static_assert(sizeof(TimerSetupWords) == 8);

inline constexpr uint32_t kSetupWordsBytes = sizeof(TimerSetupWords);
inline constexpr uint32_t kModuleStatesBytes = 81;
inline constexpr int32_t kDefaultCycleUs = 1000;

class TimerCycleDevice;

struct TimerCycleShared {
  std::atomic<int32_t> cycleValue{kDefaultCycleUs};     // us, as the server sends it
  std::atomic<int32_t> cyclePeriodUs{kDefaultCycleUs};  // periodic timer's period, us
  bool resolutionRequested = false;                     // a timer resolution is in force

  uint8_t pacing[2] = {};       // EtherCAT pacing bytes (0x224CC0's byte, second byte)
  int16_t driveStatusWord = 0;  // the master's last drive status word; none here
  // The raw-Ethernet axis modules, made with the first timer device; indexes -10 and -11
  // reach family A's service record.
  std::unique_ptr<AxisModuleFamilies> modules;

  // The kernel EtherCAT master, made at the first of its requests; its core cycle runs on
  // the device that made it (ecatOwner).
  std::unique_ptr<EcatMasterCore> ecat;
  TimerCycleDevice* ecatOwner = nullptr;
  bool ownsBusRecords = false;  // the slave and drive records were made with the devices
};

class TimerCycleDevice : public ProtocolDevice {
 public:
  ~TimerCycleDevice() override;

  // The timer devices' shared state while one lives, else null.
  static TimerCycleShared* Shared();

 protected:
  TimerCycleDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state,
                   const char* className);

  UserEventSlots& EventSlots() override;
  NTSTATUS DeviceControl(wdm::Irp* irp) override;

  // A class's own codes; false hands the code to the common ones.
  virtual bool ServesCode(TimerRequestCode code) const = 0;
  virtual NTSTATUS RunCycleOnRequest(wdm::Irp* irp) = 0;
  // The periodic timer also takes the cycle value as its period.
  virtual void StoreCycleValue(int32_t microseconds);

  TimerCycleShared& Cycle() { return *shared_; }
  // The master while one exists and paces the cycle, else null.
  EcatMasterCore* PacingMaster();
  // One core cycle for the master's step (it holds the core lock already).
  virtual void RunCoreCycleForMaster();

  // Cycle steps (the caller holds the core mutex).
  void FieldBusInputExchange();   // card handshake, else the area's input half
  void FieldBusOutputExchange();  // card handshake, else the area's output half
  void FieldBusExchange();        // card handshake, else both halves
  // Motion and service events, and the kind-2 event when plcEveryCycle (under the event lock).
  void SignalCycleEvents(bool plcEveryCycle);

  // Lifecycle steps.
  void AllocateExchangeArea();  // the driver-wide area (board_frame.h), if none yet
  void UnmapExchangeArea();     // clears in-use and ends the caller's mapping
  void ReleaseSharedArea();
  void WithdrawTimerResolution();
  void TakeServiceQueue();  // at start
  void GiveBackServiceQueue();

 private:
  NTSTATUS HandleCyclePeriod(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleMapExchangeArea(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleReadDriverValue(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleMapSharedArea(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleModuleStates(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleMailbox(wdm::Irp* irp, const Buffers& b);
  // What indexes -10 and -11 reach.
  MailboxLocalBlocks& LocalBlocks();
  NTSTATUS HandleBusInit(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleMasterRequest(TimerRequestCode code, wdm::Irp* irp, const Buffers& b);
  EcatMasterCore& Master();
  void EndMaster();
  NTSTATUS HandleCycleStatusWord(wdm::Irp* irp, const Buffers& b);

  TimerCycleShared* shared_ = nullptr;
  bool ownsServiceQueue_ = false;
};

// Maps a non-paged buffer's descriptor into the calling process (building it for non-paged
// pool first); the user address, or 0 when the mapping cannot be made.
uint32_t MapBufferToUser(wdm::Mdl* mdl);

// The two classes, for whoever includes this header to reach them (the device-class table).
#include "driver/timer_hw_device.h"         // IWYU pragma: export
#include "driver/velomarch_timer_device.h"  // IWYU pragma: export
