#pragma once
// The two classes named ORV2000Device, sharing one unit counter: QuenbyDevice, the system's
// motion board (PCI 10B5:9950), and DigitalIODevice, the digital I/O board with the same
// interface (PCI 10B5:9850). Whichever gets unit 0 connects its interrupt and paces the core.
//
// Windows (by base-address register, counted within their kind, board_frame.h):
//   memory 0  bridge registers, INTCSR at 0x4C (16-bit); mandatory
//   memory 2  the memory window           (register requests 0x224830-0x224848)
//   ports  0  port window A               (register requests 0x224800-0x224814)
//   ports  3  port window B: 0x68 period, 0x6A interrupt register, 0x6C run line
//             (register requests 0x224818-0x22482C); mandatory for DigitalIODevice
//
// Register requests take an offset and, for writes, a value (two 32-bit words); a read
// answers 8 bytes, the input's first word and the value. An access whose offset and width
// do not lie inside its window's resource is refused (STATUS_INVALID_PARAMETER, 0 bytes,
// nothing touched); a request for an absent window changes nothing and returns its count.
//
// 0x224850 sets the cycle period (us): the PLC signal then comes every 10000 / period
// ticks (at least every tick); a period of 0 or less is refused and the old one stays.
// QuenbyDevice also serves 0x224CDC (one cycle on request: interrupts stop ticking the core
// until the next Create or Close), 0x224C98 (a TimerPCI card's counter total by selector 1-6
// in the second word), 0x224C9C (the driver's shared area, shared_area.h), the board line
// request 0x224458 (no effect) and the
// kernel EtherCAT master's requests 0x224CC0-0x224CD8, which answer as the timer devices do
// while there is no master (result byte 0).
#include <cstdint>

#include "driver/board_frame.h"
#include "platform/wdm/interrupt.h"

enum class Orv2000Code : uint32_t {
  BoardLine = 0x224458,
  RegisterFirst = 0x224800,
  RegisterLast = 0x224848,
  ReadCounterWord = 0x22484C,
  SetCyclePeriod = 0x224850,
  ReadCyclePeriod = 0x224854,
  ReadResources = 0x224858,
  EcatBusInit = 0x224CC0,
  EcatProbe = 0x224CC4,
  EcatRemap = 0x224CCC,
  EcatConfiguration = 0x224CD0,
  EcatAdapterNames = 0x224CD4,
  EcatClose = 0x224CD8,
  ReadDriverValue = 0x224C98,
  MapSharedArea = 0x224C9C,
  RunCycleNow = 0x224CDC,
};

// 0x224858's reply.
struct Orv2000Resources {
  uint32_t windowA;    // base of port window A, 0 when absent
  uint32_t windowB;    // base of port window B, 0 when absent
  uint32_t memory;     // 1 when the memory window is mapped, else 0
  uint32_t interrupt;  // Quenby: 1 when connected; digital I/O: the line's level; else 0
};
static_assert(sizeof(Orv2000Resources) == 16);

inline constexpr uint16_t kInterruptAlive = 0x6123;
inline constexpr int32_t kStartCyclePeriodUs = 500;
inline constexpr uint16_t kStartPlcDivider = 20;

class Orv2000Device : public BoardFrameDevice {
 public:
  ~Orv2000Device() override;

  uint16_t AliveMarker() const { return alive_.load(); }
  bool InterruptConnected() const { return BoardInterruptConnected(); }

 protected:
  Orv2000Device(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state,
                const char* className, TableSlot slot, bool digitalIO);

  NTSTATUS OnStartDevice(wdm::Irp* irp) override;
  NTSTATUS OnStopDevice(wdm::Irp* irp) override;
  NTSTATUS OnRemoveDevice(wdm::Irp* irp) override;
  NTSTATUS DeviceControl(wdm::Irp* irp) override;
  void OnOpen() override;

  // The cycle period the board runs at; where it is kept differs.
  virtual int32_t CyclePeriod() const = 0;
  virtual void StoreCyclePeriod(int32_t microseconds) = 0;
  // The board's part of the start, once the interrupt is connected (unit 0).
  virtual void StartBoardTimer() = 0;
  // Whether the class serves a code of the family (else STATUS_INVALID_PARAMETER).
  virtual bool ServesCode(uint32_t code) const;
  virtual NTSTATUS HandleClassCode(wdm::Irp* irp, uint32_t code, const Buffers& b);

  void WritePeriod(uint16_t value);  // the period register, once
  void WriteInterruptRegister(uint16_t value);
  uint16_t ReadInterruptRegister();  // acknowledges the board
  void WriteRunLine(uint16_t value);
  void WriteIntCsr(uint16_t value);
  void ArmBoardInterrupt();  // the interrupt register's writes, reads and the bridge enable
  bool HasWindowB() const { return windowB_.present; }

 private:
  static bool InterruptEntry(wdm::KInterrupt* interrupt, void* context);
  bool OnInterrupt();
  void ReleaseBoardResources();
  NTSTATUS HandleRegister(wdm::Irp* irp, uint32_t code, const Buffers& b);
  NTSTATUS HandleSetPeriod(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleWordReply(wdm::Irp* irp, const Buffers& b, uint32_t value);
  NTSTATUS HandleResources(wdm::Irp* irp, const Buffers& b);

  bool digitalIO_;
  MappedRange bridge_;
  MappedRange memory_;
  MappedRange windowA_;
  MappedRange windowB_;
  std::atomic<uint16_t> alive_{0};
};

class QuenbyDevice final : public Orv2000Device {
 public:
  QuenbyDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);

 protected:
  int32_t CyclePeriod() const override;
  void StoreCyclePeriod(int32_t microseconds) override;
  void StartBoardTimer() override;
  bool ServesCode(uint32_t code) const override;
  NTSTATUS HandleClassCode(wdm::Irp* irp, uint32_t code, const Buffers& b) override;
  void OnOpen() override;
  void DeferredBoardWork() override;

 private:
  NTSTATUS RunCycleOnRequest(wdm::Irp* irp);
};

class DigitalIODevice final : public Orv2000Device {
 public:
  DigitalIODevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);

 protected:
  int32_t CyclePeriod() const override { return samplePeriod_; }
  void StoreCyclePeriod(int32_t microseconds) override {
    samplePeriod_ = static_cast<uint16_t>(microseconds);
  }
  void StartBoardTimer() override;
  void DeferredBoardWork() override;
  void FieldBusStep() override;

 private:
  uint16_t samplePeriod_ = 0;
};
