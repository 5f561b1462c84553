#pragma once
// YaskawaIIDevice: the MECHATROLINK-II master board (PCI 10B5:9050 without the field-bus
// card's subsystem): a PCI 9050 bridge (memory range 0; 0x4C interrupt control and status),
// the MECHATROLINK-II ASIC (range 2) and the board's control block (range 3); all three are
// required. The start tests the ASIC's memory (0x5AA5, 0xA55A, 0x0000; a failure ends the
// start with 0xC000009A) and runs the link's start-up sequence (mlink2_link.h), whose failure
// is only traced: the link then stays stopped and the board claims no interrupt.
//
// Boards enter DriverState's MECHATROLINK-II lists in arrival order (four slots); each
// board's interrupt runs its own cycle: the stations' answers, the feedback to the core, the
// core's tick, the requests taken and the next commands sent. Open sets up the stations and
// lets every listed board's cycle run; close sends DISCONNECT to the stations that answered
// and leaves the cycle running. The deferred routine hands the staged field-bus images over
// and exchanges them with the card or the exchange area.
//
// The boards also carry the kernel EtherCAT master (driver/ethercat/ec_master_core.h): the
// first board's construction makes the slave and drive records, the 16 family-A raw-Ethernet
// modules and the master on them (when no other carrier holds those records); later boards
// reuse that set and the last one frees it. Every board sets the driver-wide BoardCycleFlag,
// so the master's workers walk the bus but leave the cycle to the boards: each interrupt runs
// the link, family A, the slave and drive tables and the core's tick. While the master's
// readiness is not 0 the deferred routine wakes its worker instead of exchanging the
// field-bus images. Start, open, close and stop stop the master (readiness 0, the tables
// reset); the start of the first listed board renews an exchange area another device made.
//
// Requests beyond the frame (HEC is served as MOV):
//   0x224810, 0x224C80  answer 0 at +4      0x224814, 0x224848, 0x224C84  nothing
//   0x224844  family A's events (81 bytes: interrupt bytes at 8 + k, then cleared, valid-word
//             counts at 24 + k, error counts at 40 + 2k)
//   0x224C88  the configuration word of every family-A module
//   0x224CC0, 0x224CC4, 0x224CCC, 0x224CD0, 0x224CD4, 0x224CD8  the master's bus start, probe,
//             remap tables, configuration (then family A's frames reset), adapter names and
//             stop; without the master (another carrier holds its records) 0xC000000D
//   0x22484C  answers 0    0x224850 / 0x224854  store / answer the cycle-setting word
//   0x224C70  every board's axis commands cleared
//   0x224C78  the user address of the ASIC's 32 register bytes mapped at open
//   0x224C7C  the 1840-byte board buffer mapped into the caller (an earlier mapping ends)
// A buffer shorter than its request's record: 0xC000000D, nothing read or written.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "driver/board_frame.h"
#include "driver/board_records.h"
#include "driver/boards/mlink2_link.h"
#include "driver/boards/user_view.h"

enum class YaskawaCode : uint32_t {
  ReadZeroA = 0x224810,
  Nothing = 0x224814,
  ReadModuleEvents = 0x224844,
  NothingB = 0x224848,
  ReadValue = 0x22484C,
  SetCycleSetting = 0x224850,
  GetCycleSetting = 0x224854,
  ClearAxisCommands = 0x224C70,
  RegisterMapping = 0x224C78,
  MapBoardBuffer = 0x224C7C,
  ReadZeroB = 0x224C80,
  ModuleRequest = 0x224C84,
  ModuleWord = 0x224C88,
};

struct YaskawaBus;
class EcatMasterCore;
enum class EcatRequestCode : uint32_t;

inline constexpr uint16_t kYaskawaPlcDivider = 20;
inline constexpr uint32_t kYaskawaBridgeInterrupt = 0x4C;
inline constexpr uint32_t kYaskawaClaimMask = 0x45;
inline constexpr uint32_t kYaskawaBoardBufferBytes = 1840;
inline constexpr uint32_t kYaskawaRegisterMapBytes = 32;
inline constexpr uint32_t kYaskawaModuleEventBytes = 81;
inline constexpr NTSTATUS kYaskawaAsicFault = static_cast<NTSTATUS>(0xC000009A);

class YaskawaIIDevice final : public BoardFrameDevice {
 public:
  YaskawaIIDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
  ~YaskawaIIDevice() override;

  Mlink2BoardCells& Cells() { return cells_; }
  const Mlink2Link& Link() const { return link_; }
  int StartResult() const { return startResult_; }
  // The master the boards carry, or null when another carrier holds its records.
  EcatMasterCore* Master();

 protected:
  NTSTATUS OnStartDevice(wdm::Irp* irp) override;
  NTSTATUS Create(wdm::Irp* irp) override;
  void OnClose() override;
  NTSTATUS DeviceControl(wdm::Irp* irp) override;
  void DeferredBoardWork() override;
  void SignalBoardEvents() override;
  void FieldBusStep() override;
  void ReleaseBoard() override;

 private:
  static bool InterruptEntry(wdm::KInterrupt* interrupt, void* context);
  bool OnInterrupt();
  void RunCycle();
  uint16_t ControlWord(int word) const;
  void SetControlWord(int word, uint16_t value) const;
  void ClearCells();
  void StopBoard();
  void ReleaseBoardResources();
  void JoinBus();
  void LeaveBus();
  void StopMaster();
  NTSTATUS HandleModuleEvents(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleModuleWord(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleMasterRequest(EcatRequestCode code, wdm::Irp* irp, const Buffers& b);

  MappedRange bridge_;
  MappedRange asic_;
  MappedRange control_;
  Mlink2BoardCells cells_;
  Mlink2Link link_{cells_};
  uint8_t* boardBuffer_ = nullptr;
  UserView bufferView_;
  UserView registerView_;
  uint16_t cycleSetting_ = 0;
  int startResult_ = 0;
  size_t listIndex_ = 0;  // the slot in the board list
  YaskawaBus* bus_ = nullptr;
  std::atomic<uint32_t> moduleInterrupts_{0};
};
