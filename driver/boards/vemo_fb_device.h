#pragma once
// VemoFBDevice: the Hilscher CIF field-bus card (PCI 10B5:9050, subsystem 108010B5), always
// unit 0. Its start maps the card's three memory ranges (base-address registers 0, 1 and 2,
// all needed; the dual-port memory is register 2's), checks the card's PCI command register
// (0: the start fails, STATUS_INVALID_PARAMETER), lays out the dual-port memory:
//
//   output area  at 0, IoAreaBytes = (length in whole KB - 1 KB) / 2
//   input area   at IoAreaBytes
//   control page the last 1 KB: signature at 0x3FB, card flags 0x3FE, host flags 0x3FF
//
// and publishes the card, so the cycle sources exchange the core's images with it. Stop and
// remove withdraw it. It also answers the CIF device-driver requests 0x224000-0x224060 (and
// 0x220830): every one succeeds, the CIF result travels in the reply's error word. A buffer
// shorter than its request's record is refused (STATUS_INVALID_PARAMETER, nothing read or
// written). DevGetBoardInfo reports the memory's address as 0: a kernel address is nothing
// user mode may hold.
#include <cstdint>

#include "driver/board_frame.h"
#include "driver/field_bus_card.h"
#include "platform/wdm/locks.h"

enum class CifResult : int16_t {
  Done = 0,
  NotReadyAndNotRunning = -2,
  NotReady = -11,
  ReadyNotRunning = -12,
  ResetTimeout = -20,
  HostStateTimeout = -21,
  NoMemory = -32,
  BadNumber = -36,
  BadMode = -37,
  SizeZero = -42,
  SizeAbove64 = -43,
  SendBeyondArea = -46,
  ReceiveBeyondArea = -47,
};

inline constexpr uint32_t kCifBufferBytes = 4096;
inline constexpr uint16_t kCifDefaultBytes = 256;

// DevExchangeIO's buffer (8208 bytes, packed as the library lays it out).
#pragma pack(push, 1)
struct CifExchangeRecord {
  uint16_t reserved;
  uint16_t sendOffset;
  uint16_t sendSize;
  uint8_t sendData[kCifBufferBytes];
  uint16_t receiveOffset;
  uint16_t receiveSize;
  uint8_t receiveData[kCifBufferBytes];
  uint32_t timeout;
  int16_t error;
};
struct CifTaskParameterRecord {
  uint16_t number;
  uint16_t size;
  uint8_t data[256];
  int16_t error;
};
struct CifModeRecord {  // DevReset, DevSetHostState
  uint16_t mode;
  uint32_t timeoutMs;
  int16_t error;
};
#pragma pack(pop)
static_assert(sizeof(CifExchangeRecord) == 8208);
static_assert(sizeof(CifTaskParameterRecord) == 262);
static_assert(sizeof(CifModeRecord) == 8);

class VemoFBDevice final : public BoardFrameDevice, public PublishedCard {
 public:
  static constexpr uint32_t kBoardInfoBytes = 60;

  VemoFBDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
  ~VemoFBDevice() override;

  // PublishedCard
  uint8_t* OutputArea() override { return dualPort_; }
  uint8_t* InputArea() override { return dualPort_ + ioAreaBytes_; }
  uint8_t* ControlPage() override { return controlPage_; }
  uint32_t IoAreaBytes() const override { return ioAreaBytes_; }
  uint16_t CardInputBytes() const override { return FieldBusReadSize(); }
  uint16_t CardOutputBytes() const override { return FieldBusWriteSize(); }
  void SetCardByteCounts(uint16_t inputBytes, uint16_t outputBytes) override {
    SetFieldBusSizes(inputBytes, outputBytes);
  }

 protected:
  NTSTATUS OnStartDevice(wdm::Irp* irp) override;
  NTSTATUS OnStopDevice(wdm::Irp* irp) override;
  NTSTATUS OnRemoveDevice(wdm::Irp* irp) override;
  NTSTATUS Create(wdm::Irp* irp) override;
  NTSTATUS Close(wdm::Irp* irp) override;
  NTSTATUS DeviceControl(wdm::Irp* irp) override;

 private:
  void Withdraw();
  void CheckBoard();
  uint8_t Flag(uint32_t offset) const;
  void SetFlag(uint32_t offset, uint8_t value);
  CifResult PutTaskParameter(CifTaskParameterRecord& record);
  CifResult Reset(const CifModeRecord& record);
  CifResult ExchangeIO(CifExchangeRecord& record);
  CifResult SetHostState(const CifModeRecord& record);
  // Waits up to timeoutMs from start for done(); false when the time ran out.
  template <class Done>
  bool WaitFor(uint64_t start, uint32_t timeoutMs, Done done);

  MappedRange ranges_[3];
  uint8_t* dualPort_ = nullptr;
  uint8_t* controlPage_ = nullptr;
  uint32_t ioAreaBytes_ = 0;
  wdm::KSpinLock bufferLock_;
  uint8_t sendBuffer_[kCifBufferBytes] = {};
  uint8_t receiveBuffer_[kCifBufferBytes] = {};
};
