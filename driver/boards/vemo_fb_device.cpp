/*
 * Brings up a field-bus card through its dual-port memory and answers the requests of its
 * user-mode library. The start maps the ranges, splits the third into two I/O areas and a control
 * page, probes the card and publishes it last; Withdraw undoes this on stop, remove and
 * destruction. In between, DeviceControl checks the buffer length, calls the method for the
 * request and puts its result in the record's error word. Those methods test controlPage_ first,
 * since a request can arrive while nothing is mapped.
 */
#include "driver/boards/vemo_fb_device.h"

#include <algorithm>
#include <cstring>

#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/driver_utilities.h"
#include "platform/wdm/device_object.h"
#include "platform/wdm/io_memory.h"

namespace {

constexpr uint32_t kPciCommand = 4;
constexpr uint32_t kSignature = 0x3FB;
constexpr uint32_t kWatchdog = 0x3F3;
constexpr uint32_t kWatchdogSecond = 0x3F4;
constexpr uint32_t kWatchdogBlock = 0x120;
constexpr uint32_t kWatchdogBlockBytes = 32;
constexpr uint8_t kResetBits = 0xC0;
constexpr char kSignatures[4][4] = {"CIF", "COM", "COP", "DEV"};
constexpr char kDriverVersion[] = "CIF_TREI V 2.220";
// Indexed by the task parameter number; entry 0 is a filler, as numbers start at 1. The used
// offsets lie at least 64 bytes apart, which matches the size limit in PutTaskParameter.
constexpr uint32_t kTaskParameterOffsets[8] = {0, 0x280, 0x2C0, 0x000, 0x040, 0x080, 0x0C0, 0x100};

enum class CifCode : uint32_t {
  OpenDriver = 0x224000,
  CloseDriver = 0x224004,
  GetBoardInfo = 0x224008,
  InitBoard = 0x22400C,
  ExitBoard = 0x224010,
  PutTaskParameter = 0x224014,
  Reset = 0x224018,
  PutMessage = 0x22401C,
  GetMessage = 0x224020,
  GetTaskState = 0x224024,
  TriggerWatchDog = 0x224028,
  GetInfo = 0x22402C,
  GetTaskParameter = 0x224030,
  ExchangeIO = 0x224034,
  ReadSendData = 0x224038,
  SetHostState = 0x22403C,
  GetMBXState = 0x224040,
  ExtendedData = 0x224044,
  GetMBXData = 0x22404C,
  GetBoardInfoEx = 0x220830,
  ExchangeIOEx = 0x224054,
  ReadWriteDPMRaw = 0x224058,
  ExchangeIOErr = 0x22405C,
  InitBoardEx = 0x224060,
};

struct CifName {
  CifCode code;
  const char* name;
};

// Requests that change nothing visible: traced, 0 bytes.
constexpr CifName kQuietRequests[] = {
    {CifCode::OpenDriver, "DevOpenDriver"},
    {CifCode::CloseDriver, "DevCloseDriver"},
    {CifCode::InitBoard, "DevInitBoard"},
    {CifCode::ExitBoard, "DevExitBoard"},
    {CifCode::PutMessage, "DevPutMessage"},
    {CifCode::GetMessage, "DevGetMessage"},
    {CifCode::GetTaskState, "DevGetTaskState"},
    {CifCode::TriggerWatchDog, "DevTriggerWatchDog"},
    {CifCode::GetInfo, "DevGetInfo"},
    {CifCode::GetTaskParameter, "DevGetTaskParameter"},
    {CifCode::ReadSendData, "DevReadSendData"},
    {CifCode::GetMBXState, "DevGetMBXState"},
    {CifCode::ExtendedData, "DevExtendedData"},
    {CifCode::GetMBXData, "DevGetMBXData"},
    {CifCode::GetBoardInfoEx, "DevGetBoardInfoEx"},
    {CifCode::ReadWriteDPMRaw, "DevReadWriteDPMRaw"},
    {CifCode::ExchangeIOErr, "DevExchangeIOErr"},
    {CifCode::InitBoardEx, "DevInitBoardEx"},
};

}  // namespace

VemoFBDevice::VemoFBDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state)
    : BoardFrameDevice(physicalDevice, unit, state, "VemoFBDevice", "VemoFBDevice", nullptr) {
  wdm::KeInitializeSpinLock(&bufferLock_, wdm::SpinLockRank::Device, "CIF buffer lock");
  SetFieldBusSizes(kCifDefaultBytes, kCifDefaultBytes);
}

VemoFBDevice::~VemoFBDevice() { Withdraw(); }

// Takes back the publication before the memory behind it is unmapped, and only if it is this
// card's own. It also runs before the first mapping and after a stop, so UnmapResourceRange has to
// accept a range that holds nothing. The cleared pointers make later requests answer NoMemory.
void VemoFBDevice::Withdraw() {
  if (State().FieldBusCard == static_cast<PublishedCard*>(this)) State().FieldBusCard = nullptr;
  for (MappedRange& range : ranges_) UnmapResourceRange(range);
  dualPort_ = nullptr;
  controlPage_ = nullptr;
  ioAreaBytes_ = 0;
}

NTSTATUS VemoFBDevice::OnStartDevice(wdm::Irp* irp) {
  BoardDevice::OnStartDevice(irp);
  // Byte counts set through SetCardByteCounts do not outlive a restart.
  SetFieldBusSizes(kCifDefaultBytes, kCifDefaultBytes);
  ZelmirInterruptCounter.store(0);
  // Drops what an earlier start left mapped before ranges_ is filled again.
  Withdraw();
  const wdm::ResourceList* resources = StartResources(irp);
  for (int bar = 0; bar < 3; ++bar) {
    const NTSTATUS status =
        MapResourceRange(resources, wdm::ResourceType::Memory, bar, &ranges_[bar]);
    if (!wdm::NT_SUCCESS(status)) {
      Withdraw();
      return status;
    }
  }
  {
    wdm::SpinLockGuard lock(bufferLock_);
    std::memset(sendBuffer_, 0, sizeof sendBuffer_);
    std::memset(receiveBuffer_, 0x55, sizeof receiveBuffer_);
  }
  uint16_t command = 0;
  uint32_t read = 0;
  wdm::IoReadDeviceConfig(LowerDevice(), kPciCommand, &command, sizeof command, &read);
  // Both variables begin at zero, so a read that delivers nothing is refused here as well.
  if (read != sizeof command || command == 0) return wdm::STATUS_INVALID_PARAMETER;

  const MappedRange& memory = ranges_[2];
  // Rounds down to whole kilobytes: 8,200 bytes count as 8,192, which gives two areas of 3,584
  // bytes and a control page at 7,168.
  const uint32_t length = memory.length / 1024 * 1024;
  // The smallest length accepted, 2 KB, leaves 512 bytes for each area; the test also keeps the
  // subtraction below from wrapping.
  if (length < 2 * PublishedCard::kControlPageBytes) return wdm::STATUS_INVALID_PARAMETER;
  dualPort_ = memory.memory;
  ioAreaBytes_ = (length - kControlPageBytes) / 2;
  controlPage_ = dualPort_ + length - kControlPageBytes;
  // CheckBoard reads these flags next, so it finds kReady only if the card has set it again after
  // this write.
  SetFlag(kCardFlags, 0);
  SetFlag(kHostFlags, 0x80);
  CheckBoard();
  // Comes last because users of the published card take the area pointers and sizes set above.
  State().FieldBusCard = this;
  return wdm::STATUS_SUCCESS;
}

NTSTATUS VemoFBDevice::OnStopDevice(wdm::Irp*) {
  Withdraw();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS VemoFBDevice::OnRemoveDevice(wdm::Irp*) {
  Withdraw();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS VemoFBDevice::Create(wdm::Irp* irp) {
  return CompleteWithStatusTrace(irp, "Create", wdm::STATUS_SUCCESS);
}
NTSTATUS VemoFBDevice::Close(wdm::Irp* irp) {
  return CompleteWithStatusTrace(irp, "Close", wdm::STATUS_SUCCESS);
}

// Needs controlPage_ to be set, as does SetFlag. The register access reads the card afresh on each
// call, which the polling loops depend on.
uint8_t VemoFBDevice::Flag(uint32_t offset) const {
  return wdm::READ_REGISTER_UCHAR(controlPage_ + offset);
}

void VemoFBDevice::SetFlag(uint32_t offset, uint8_t value) {
  wdm::WRITE_REGISTER_UCHAR(controlPage_ + offset, value);
}

// The signature is written over and restored, the watchdog cell cleared for the card to
// answer; neither outcome stops the start.
void VemoFBDevice::CheckBoard() {
  uint8_t signature[3];
  for (int n = 0; n < 3; ++n) signature[n] = Flag(kSignature + n);
  bool known = false;
  // Only the three letters are compared, not the terminator.
  for (const char* text : kSignatures) known = known || std::memcmp(signature, text, 3) == 0;
  if (known) {
    constexpr uint8_t kPattern[3] = {0x55, 0xAA, 0x00};
    for (int n = 0; n < 3; ++n) SetFlag(kSignature + n, kPattern[n]);
    // The values are dropped. On PCI a read pushes earlier posted writes through to the device, so
    // the pattern reaches the card before the signature is put back.
    for (int n = 0; n < 3; ++n) Flag(kSignature + n);
    for (int n = 0; n < 3; ++n) SetFlag(kSignature + n, signature[n]);
  }
  // A card that is not ready keeps its watchdog cells and costs the start no wait.
  if ((Flag(kCardFlags) & kReady) == 0) return;
  for (uint32_t n = 0; n < kWatchdogBlockBytes; ++n) SetFlag(kWatchdogBlock + n, 0);
  SetFlag(kWatchdogSecond, 0);
  SetFlag(kWatchdog, 0);
  WaitMoreThanMs(100);
}

// The condition is tested before the clock, so it is tried at least once, even with a timeout of
// 0. The caller passes the start time, so successive waits share one budget: with 5,000 ms allowed
// and 1,200 used by the first, the second has 3,800 left.
template <class Done>
bool VemoFBDevice::WaitFor(uint64_t start, uint32_t timeoutMs, Done done) {
  for (;;) {
    if (done()) return true;
    if (GetPerformanceTimeMs() - start >= timeoutMs) return false;
    WaitMicroseconds(100);
  }
}

CifResult VemoFBDevice::PutTaskParameter(CifTaskParameterRecord& record) {
  if (controlPage_ == nullptr) return CifResult::NoMemory;
  if (record.size == 0) return CifResult::SizeZero;
  if (record.size > 64) return CifResult::SizeAbove64;
  if (record.number < 1 || record.number > 7) return CifResult::BadNumber;
  // Number 4 with size 10 fills 0x040 to 0x049 of the control page; the bytes after that keep
  // their values.
  std::memcpy(controlPage_ + kTaskParameterOffsets[record.number], record.data, record.size);
  return CifResult::Done;
}

CifResult VemoFBDevice::Reset(const CifModeRecord& record) {
  if (controlPage_ == nullptr) return CifResult::NoMemory;
  uint8_t toggle = 0;
  if (record.mode == 2) toggle = 0x80;
  if (record.mode == 3) toggle = 0x40;
  if (record.mode == 4) toggle = kResetBits;
  if (toggle == 0) return CifResult::BadMode;
  const uint64_t start = GetPerformanceTimeMs();
  // The bits are flipped, not set, so the outcome depends on the current host flags: from the 0x80
  // written at start, mode 3 gives 0xC0 and mode 4 gives 0x40.
  SetFlag(kHostFlags, static_cast<uint8_t>(Flag(kHostFlags) ^ toggle));
  // Without a timeout, Done means only that the request was written, not that the card came back.
  if (record.timeoutMs == 0) return CifResult::Done;
  if (!WaitFor(start, record.timeoutMs, [&] { return Flag(kHostFlags) == 0; })) {
    return CifResult::NotReady;
  }
  if (!WaitFor(start, record.timeoutMs, [&] { return (Flag(kCardFlags) & kReady) != 0; })) {
    return CifResult::ResetTimeout;
  }
  // The flags are read again after the wait, and the card may have dropped kReady since; that case
  // ends as NotReadyAndNotRunning.
  const uint8_t bits = Flag(kCardFlags) & kResetBits;
  if (bits == kResetBits) return CifResult::Done;
  return bits == kReady ? CifResult::ReadyNotRunning : CifResult::NotReadyAndNotRunning;
}

CifResult VemoFBDevice::ExchangeIO(CifExchangeRecord& record) {
  if (controlPage_ == nullptr) return CifResult::NoMemory;
  // The buffers hold 4096 bytes: the area alone does not bound them on a large card.
  const uint32_t limit = std::min(ioAreaBytes_, kCifBufferBytes);
  // A size of 0 passes with any offset. With a limit of 4,096, offset 4,000 takes 96 bytes but not
  // 97. The sum also holds the size itself to the buffer length, which the copies below rely on.
  if (record.sendSize != 0 && uint32_t{record.sendOffset} + record.sendSize > limit) {
    return CifResult::SendBeyondArea;
  }
  if (record.receiveSize != 0 && uint32_t{record.receiveOffset} + record.receiveSize > limit) {
    return CifResult::ReceiveBeyondArea;
  }
  if ((Flag(kCardFlags) & kReady) == 0) return CifResult::NotReady;
  // Both copies run under one hold of the lock, so concurrent requests cannot mix their bytes in
  // the shared buffers. A request refused above leaves receiveData as the caller sent it.
  wdm::SpinLockGuard lock(bufferLock_);
  std::memcpy(sendBuffer_, record.sendData, record.sendSize);
  std::memcpy(record.receiveData, receiveBuffer_, record.receiveSize);
  return CifResult::Done;
}

CifResult VemoFBDevice::SetHostState(const CifModeRecord& record) {
  if (controlPage_ == nullptr) return CifResult::NoMemory;
  if (record.mode > 1) return CifResult::BadMode;
  if ((Flag(kCardFlags) & kReady) == 0) return CifResult::NotReady;
  // Mode 0 sets the host bit and returns at once, ignoring timeoutMs; mode 1 clears it and may
  // wait for the card.
  if (record.mode == 0) {
    SetFlag(kHostFlags, static_cast<uint8_t>(Flag(kHostFlags) | kHostState));
    return CifResult::Done;
  }
  const uint64_t start = GetPerformanceTimeMs();
  SetFlag(kHostFlags, static_cast<uint8_t>(Flag(kHostFlags) & ~kHostState));
  if ((Flag(kCardFlags) & kHostState) != 0 || record.timeoutMs == 0) return CifResult::Done;
  const bool answered = WaitFor(start, record.timeoutMs, [&] {
    // The host bit was cleared above, so the two bits differ once the card sets its own.
    return ((Flag(kCardFlags) ^ Flag(kHostFlags)) & kHostState) != 0;
  });
  return answered ? CifResult::Done : CifResult::HostStateTimeout;
}

NTSTATUS VemoFBDevice::DeviceControl(wdm::Irp* irp) {
  const auto code = static_cast<CifCode>(CodeOf(irp));
  const Buffers b = BuffersOf(irp);
  // These are completed before any buffer check, so they succeed with whatever lengths the caller
  // passed.
  for (const CifName& quiet : kQuietRequests) {
    if (quiet.code != code) continue;
    if (wdm::TraceEnabled())
      DriverTrace().Printf("Entering VemoFBDevice::%s_Handler, ", quiet.name);
    return Complete(irp, wdm::STATUS_SUCCESS, 0);
  }
  // A fixed record needs the whole record both ways: the reply is written over it.
  auto fits = [&](uint32_t bytes) {
    return b.data != nullptr && b.inLength >= bytes && b.outLength >= bytes;
  };
  switch (code) {
    case CifCode::GetBoardInfo: {
      TraceEntry("DevGetBoardInfo_Handler");
      // Unlike the fixed records, this reply may be cut short: a 20-byte buffer still receives the
      // version, the board number and the available word.
      if (b.data == nullptr || b.outLength == 0) return Complete(irp, wdm::STATUS_SUCCESS, 0);
      uint8_t info[kBoardInfoBytes] = {};
      // The 16 characters fill bytes 0 to 15 without their terminator; the zero board number that
      // follows ends the string.
      std::memcpy(info, kDriverVersion, 16);
      const uint16_t available = dualPort_ != nullptr ? 1 : 0;
      std::memcpy(info + 18, &available, 2);  // board 0 at 16; its address (at 20) stays 0
      const uint32_t bytes = std::min(b.outLength, kBoardInfoBytes);
      std::memcpy(b.data, info, bytes);
      return Complete(irp, wdm::STATUS_SUCCESS, bytes);
    }
    case CifCode::PutTaskParameter: {
      TraceEntry("DevPutTaskParameter_Handler");
      if (!fits(sizeof(CifTaskParameterRecord))) {
        return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      }
      // The method works on a copy, and the whole record goes back, so the caller gets its own
      // parameters returned with the error word filled in.
      auto record = LoadRecord<CifTaskParameterRecord>(b.data);
      record.error = static_cast<int16_t>(PutTaskParameter(record));
      StoreRecord(b.data, record);
      return Complete(irp, wdm::STATUS_SUCCESS, sizeof record);
    }
    case CifCode::Reset:
    case CifCode::SetHostState: {
      TraceEntry(code == CifCode::Reset ? "DevReset_Handler" : "DevSetHostState_Handler");
      if (!fits(sizeof(CifModeRecord))) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      auto record = LoadRecord<CifModeRecord>(b.data);
      record.error =
          static_cast<int16_t>(code == CifCode::Reset ? Reset(record) : SetHostState(record));
      StoreRecord(b.data, record);
      return Complete(irp, wdm::STATUS_SUCCESS, sizeof record);
    }
    case CifCode::ExchangeIO:
    case CifCode::ExchangeIOEx: {
      TraceEntry(code == CifCode::ExchangeIO ? "DevExchangeIO_Handler" : "DevExchangeIOEx_Handler");
      if (!fits(sizeof(CifExchangeRecord))) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
      // The record is larger than a stack frame should carry: worked on in place.
      auto* record = reinterpret_cast<CifExchangeRecord*>(b.data);
      const auto result = static_cast<int16_t>(ExchangeIO(*record));
      // The error word sits at byte 8,206, behind the data ExchangeIO fills in, so storing it last
      // overwrites none of the reply.
      std::memcpy(&record->error, &result, sizeof result);
      return Complete(irp, wdm::STATUS_SUCCESS, sizeof(CifExchangeRecord));
    }
    default:
      return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
}
