#pragma once
// TarvikDevice: the counter and I/O board (PCI 10E8:5920, an S5920 target controller) with
// four counter channels, four input words, three I/O words, a cycle timer and an I/O-error
// flag. Every board enters itself in DriverState's Tarvik tables at its unit; unit 0
// connects the interrupt and its cycle works on every board of the table, in order.
//
// Windows (by base-address register, counted within their kind, board_frame.h):
//   ports  0  operation registers: 0x38 INTCSR (bit 23 asserted; bits 22, 13), 0x60 pass-thru
//   ports  1  board registers: channel k at 0x00 + 16k (write 0 latches; bits 0-15 count,
//             20-31 status), capture 0x04 + 16k, set-up 0x08/0x0C + 16k, command 0x40 + 4k,
//             input words 0x50-0x5C, I/O words 0x60-0x68, 0x6C I/O-error acknowledge,
//             0x70 channel enables, 0x7C timer period (16-bit write) / board status (read)
//   memory 2  the memory window (register requests only)
// A board without its operation or board registers starts, connects no interrupt, and every
// cycle routine skips it.
//
// Requests beyond the frame: the register families (operation registers 0x224800-0x224814,
// board registers 0x224818-0x22482C, memory 0x224830-0x224840 and 0x224848), 0x224844 the
// boards' error counts (read and cleared), 0x22484C a word 0, 0x224850 / 0x224854 the sample
// period (x 33 / 32 in the timer's counts), 0x224858 the resources, 0x224C84 the output hold
// and 0x224C88 the error counting, both on every board, 0x224C9C the driver's shared area.
#include <atomic>
#include <cstdint>

#include "driver/board_frame.h"
#include "driver/board_records.h"
#include "platform/wdm/interrupt.h"

enum class TarvikCode : uint32_t {
  ReadErrorCounts = 0x224844,
  ReadCounterWord = 0x22484C,
  SetSamplePeriod = 0x224850,
  ReadSamplePeriod = 0x224854,
  ReadResources = 0x224858,
  SetOutputHold = 0x224C84,
  SetErrorCounting = 0x224C88,
  MapSharedArea = 0x224C9C,
};

// 0x224858's reply.
struct TarvikResources {
  uint32_t operation;  // base of the operation registers, 0 when absent
  uint32_t board;      // base of the board registers, 0 when absent
  uint32_t memory;     // the memory window's address, 0 when absent
  uint32_t interrupt;  // the connected interrupt's level, 0 when none
};
static_assert(sizeof(TarvikResources) == 16);

inline constexpr uint32_t kTarvikStartPeriod = 333;
inline constexpr uint16_t kTarvikPlcDivider = 20;
inline constexpr uint32_t kTarvikErrorCountsBytes = 32;

class TarvikDevice final : public BoardFrameDevice {
 public:
  TarvikDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
  ~TarvikDevice() override;

  TarvikBoardCells& Cells() { return cells_; }
  uint32_t PeriodValue() const { return periodValue_; }
  bool CycleEnabled() const { return cycleEnabled_.load() != 0; }
  uint16_t OutputHold() const { return outputHold_.load(); }
  uint8_t ServerErrorCount() const { return serverErrors_.load(); }
  uint16_t EventErrorCount() const { return eventErrors_.load(); }

 protected:
  NTSTATUS OnStartDevice(wdm::Irp* irp) override;
  NTSTATUS OnStopDevice(wdm::Irp* irp) override;
  NTSTATUS OnRemoveDevice(wdm::Irp* irp) override;
  NTSTATUS DeviceControl(wdm::Irp* irp) override;
  void OnOpen() override;
  void OnClose() override;
  void DeferredBoardWork() override;
  void SignalBoardEvents() override;
  void FieldBusStep() override;

 private:
  struct CaptureState {
    bool initialised = false;
    bool armed = false;
    uint32_t reference = 0;
  };

  static bool InterruptEntry(wdm::KInterrupt* interrupt, void* context);
  bool OnInterrupt();
  template <class Step>
  void ForEachBoard(Step step);

  // The cycle's steps on one board.
  void ServiceChannels();
  void ReadIoWords();
  void ReadInputWords();
  void WriteChannels();
  void WriteIoWords();

  void EnableCycle();
  void DisableCycle();
  void StopDrives();  // command values and enables 0: no drive runs on a last command
  void ClearErrorCounters();
  uint16_t TakeErrorCount() { return eventErrors_.exchange(0); }
  uint8_t TakeServerErrorCount() { return serverErrors_.exchange(0); }
  void WritePeriodRegister();
  void StopBoardSteps();
  void ReleaseBoardResources();

  bool HasRegisters() const { return operation_.present && board_.present; }
  uint32_t ReadBoard(uint32_t offset) const;
  void WriteBoard(uint32_t offset, uint32_t value) const;

  NTSTATUS HandleErrorCounts(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleSamplePeriod(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleResources(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleBoardWord(wdm::Irp* irp, const Buffers& b, bool hold);

  TarvikBoardCells cells_;
  CaptureState capture_[TarvikBoardCells::kChannels];
  MappedRange operation_;
  MappedRange board_;
  MappedRange memory_;
  uint32_t periodValue_ = 0;
  std::atomic<uint32_t> cycleEnabled_{0};
  std::atomic<uint16_t> errorCounting_{0};
  std::atomic<uint16_t> outputHold_{0};
  uint16_t errorsThisCycle_ = 0;
  // Counted by the interrupt, read and cleared by exchange: no increment is lost.
  std::atomic<uint8_t> serverErrors_{0};
  std::atomic<uint16_t> eventErrors_{0};
};
