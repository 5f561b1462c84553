/*
 * Answers the request codes shared by the device classes: CommonDeviceControl screens the code and
 * the buffer, then hands over to one handler per request. A handler checks the caller's lengths,
 * works on the system buffer in place and completes the request with the byte count to copy back.
 * Command and PLC records go to the real-time core under the lock CoreEntryLock picks, service
 * records to the driver-wide service queue. Lengths the core leaves in a record are cut to the
 * caller's output before completion.
 */
#include "driver/protocol_device.h"

#include <cstring>

#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/field_bus_card.h"
#include "driver/real_time_core.h"
#include "driver/request_protocol.h"
#include "driver/service_queue.h"

namespace {

// HandleSignature copies this array whole, so its size has to stay equal to kSignatureBytes: 6
// values of 4 bytes are 24.
constexpr uint32_t kSignature[6] = {1, 2, 3, 4, 5, 6};

// A PLC record: code at 0, point count (or a declaration's sub-code) at 8, then n pairs of
// {16-bit point, 16-bit value} or the 14-byte declaration.
constexpr uint32_t kPlcCodeOffset = 0;
// This word lies inside the 10-byte header, as its last two bytes; the pairs or the declaration
// start right after it, at offset 10.
constexpr uint32_t kPlcCountOffset = 8;
constexpr uint32_t kPlcPairBytes = 4;
// Header included: 10 + 14 = 24.
constexpr uint32_t kPlcDeclarationBytes = 24;
constexpr int16_t kPlcDeclare = 1;
constexpr int16_t kPlcMaxPoints = 16;

}  // namespace

ProtocolDevice::ProtocolDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state,
                               const char* className, const char* deviceName, uint32_t ioFlag,
                               Variations variations)
    : KernelDevice(physicalDevice, unit, state, className, deviceName, ioFlag),
      variations_(variations) {
  // A kernel spin lock must be initialized before its first acquisition, so this happens before
  // any request can reach the device.
  wdm::KeInitializeSpinLock(&requestLock_, wdm::SpinLockRank::Core, "request lock");
}

void ProtocolDevice::SetFieldBusSizes(uint16_t readSize, uint16_t writeSize) {
  fieldBusReadSize_ = readSize;
  fieldBusWriteSize_ = writeSize;
}

ProtocolDevice::Buffers ProtocolDevice::BuffersOf(wdm::Irp* irp) {
  const wdm::IoStackLocation* stack = wdm::IoGetCurrentIrpStackLocation(irp);
  return {static_cast<uint8_t*>(irp->systemBuffer), stack->deviceIoControl.inputBufferLength,
          stack->deviceIoControl.outputBufferLength};
}

uint32_t ProtocolDevice::CodeOf(wdm::Irp* irp) {
  return wdm::IoGetCurrentIrpStackLocation(irp)->deviceIoControl.ioControlCode;
}

// requestLock_ belongs to this object and keeps out only requests of the same device;
// CoreRequestLock is shared, so devices choosing it also exclude one another. Returning a
// reference lets the guard lock the chosen object itself.
wdm::KSpinLock& ProtocolDevice::CoreEntryLock() {
  return variations_.coreEntryUsesGlobalLock ? CoreRequestLock : requestLock_;
}

NTSTATUS ProtocolDevice::DeviceControl(wdm::Irp* irp) { return CommonDeviceControl(irp); }

// A new common code needs an entry both in the known list and in the switch; with either one left
// out, a request with data ends in STATUS_INVALID_PARAMETER. HEC counts as unknown on a class that
// does not serve it.
NTSTATUS ProtocolDevice::CommonDeviceControl(wdm::Irp* irp) {
  const auto code = static_cast<DriverRequestCode>(CodeOf(irp));
  const Buffers b = BuffersOf(irp);
  const bool known =
      code == DriverRequestCode::HandlingMov ||
      (code == DriverRequestCode::HandlingHec && variations_.servesHec) ||
      code == DriverRequestCode::HandlingPlc || code == DriverRequestCode::EventClear ||
      code == DriverRequestCode::ReadNumberDevice || code == DriverRequestCode::ComunicaEvento ||
      code == DriverRequestCode::ReadDriverSignature ||
      code == DriverRequestCode::FieldBusReadSize || code == DriverRequestCode::FieldBusWriteSize ||
      code == DriverRequestCode::HandlingService;
  // Tested before the buffer, so an unknown code fails even when it comes without data.
  if (!known) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  if (b.data == nullptr || (b.inLength == 0 && b.outLength == 0)) {
    return Complete(irp, wdm::STATUS_SUCCESS, 0);  // no system buffer: nothing to do
  }
  switch (code) {
    case DriverRequestCode::HandlingMov:
    case DriverRequestCode::HandlingHec:
      return HandleCommand(irp, b);
    case DriverRequestCode::HandlingPlc:
      return HandlePlc(irp, b);
    case DriverRequestCode::EventClear:
      return Complete(irp, wdm::STATUS_SUCCESS, 0);
    case DriverRequestCode::ReadNumberDevice:
      return HandleDeviceNumber(irp, b);
    case DriverRequestCode::ComunicaEvento:
      return HandleEventRegistration(irp, b);
    case DriverRequestCode::ReadDriverSignature:
      return HandleSignature(irp, b);
    case DriverRequestCode::FieldBusReadSize:
      return HandleFieldBusSize(irp, b, true);
    case DriverRequestCode::FieldBusWriteSize:
      return HandleFieldBusSize(irp, b, false);
    case DriverRequestCode::HandlingService:
      return HandleService(irp, b);
    default:
      return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
}

NTSTATUS ProtocolDevice::HandleCommand(wdm::Irp* irp, const Buffers& b) {
  if (b.inLength < kCommandHeaderBytes) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  const uint32_t length = LoadRecord<CommandRecordHeader>(b.data).length;
  // The record must lie within the bytes the caller sent, and since it is answered in place it
  // must also fit the output. A length of 40 with 40 bytes in and 32 out is refused before the
  // core sees it.
  if (length < kCommandHeaderBytes || length > b.inLength || length > b.outLength) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  CoreCommandAnswer answer;
  {
    // The lock covers the core call alone; the request is completed after its release, because
    // completing an IRP can run other drivers' completion routines.
    wdm::SpinLockGuard lock(CoreEntryLock());
    answer = CallCoreCommandEntry(b.data, length);
  }
  // A record too short for its code comes back unchanged and the request fails.
  if (answer == CoreCommandAnswer::Malformed) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  // The answer's length word, never past the caller's output.
  uint32_t answered = LoadRecord<CommandRecordHeader>(b.data).length;
  // The core may have rewritten the length, and the I/O manager copies back as many bytes as the
  // completion reports.
  if (answered > b.outLength) answered = b.outLength;
  return Complete(irp, wdm::STATUS_SUCCESS, answered);
}

// The bytes a PLC record must carry for what its header announces: a declaration its 14
// bytes after the header, a point request n pairs of 4 bytes. A count outside 1..16 reads no
// pair (the core answers 31), and an unknown code none (43).
static uint32_t PlcRecordBytesNeeded(const uint8_t* record) {
  int16_t code = 0;
  int16_t countOrSubCode = 0;
  // Copied with memcpy because the record is a plain byte buffer with no promised alignment.
  std::memcpy(&code, record + kPlcCodeOffset, sizeof code);
  std::memcpy(&countOrSubCode, record + kPlcCountOffset, sizeof countOrSubCode);
  switch (code) {
    case kPlcDeclare:
      return kPlcDeclarationBytes;
    case 4:
    case 5:
    case 6:
    case 7:
    case 10:
    case 11:
    case 12:
      // Three points need 10 + 4 x 3 = 22 bytes, the maximum of sixteen 10 + 64 = 74. The lower
      // bound also keeps a negative count from turning into a huge unsigned size.
      if (countOrSubCode >= 1 && countOrSubCode <= kPlcMaxPoints) {
        return kPlcHeaderBytes + kPlcPairBytes * static_cast<uint32_t>(countOrSubCode);
      }
      return kPlcHeaderBytes;
    default:
      return kPlcHeaderBytes;
  }
}

NTSTATUS ProtocolDevice::HandlePlc(wdm::Irp* irp, const Buffers& b) {
  // The header test has to come first: PlcRecordBytesNeeded reads up to byte 10 of the record.
  if (b.inLength < kPlcHeaderBytes || b.inLength < PlcRecordBytesNeeded(b.data)) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  const int32_t reply = LoadRecord<PlcRecordHeader>(b.data).replyLength;
  if (reply < 0 || static_cast<uint32_t>(reply) > b.outLength) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  {
    wdm::SpinLockGuard lock(CoreEntryLock());
    // Buffered I/O allocates one buffer of the larger length, so a reply may outgrow the input:
    // with 22 bytes in and 90 out the core gets a capacity of 90.
    CallCorePlcEntry(b.data, b.inLength, b.Capacity());
  }
  // Read again because the core may have changed it. With no core installed the record is
  // untouched, and the reply length the caller asked for is what gets reported.
  int32_t answered = LoadRecord<PlcRecordHeader>(b.data).replyLength;
  if (answered < 0) answered = 0;
  if (static_cast<uint32_t>(answered) > b.outLength) answered = static_cast<int32_t>(b.outLength);
  return Complete(irp, wdm::STATUS_SUCCESS, static_cast<uint32_t>(answered));
}

NTSTATUS ProtocolDevice::HandleService(wdm::Irp* irp, const Buffers& b) {
  if (b.inLength < kServiceRecordBytes || b.outLength < kServiceRecordBytes) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  // The work is done on a copy of all 74 bytes, so storing it back returns the server's own bytes
  // as they came.
  ServiceRecordFields record = LoadRecord<ServiceRecordFields>(b.data);
  // HandleServiceRequest takes ServiceQueueLock itself; the order is therefore request lock first,
  // queue lock inside it.
  if (variations_.serviceTakesRequestLock) {
    wdm::SpinLockGuard lock(requestLock_);
    HandleServiceRequest(record);
  } else {
    HandleServiceRequest(record);
  }
  StoreRecord(b.data, record);
  return Complete(irp, wdm::STATUS_SUCCESS, kServiceRecordBytes);
}

NTSTATUS ProtocolDevice::HandleEventRegistration(wdm::Irp* irp, const Buffers& b) {
  if (b.inLength < kEventRegistrationBytes) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  const auto request = LoadRecord<VosDrvEventRegistration>(b.data);
  // The registration's own status becomes the request's status. EventSlots is virtual, so a class
  // may keep its events somewhere other than events_.
  return Complete(irp, RegisterUserEvent(EventSlots(), request), 0);
}

NTSTATUS ProtocolDevice::HandleFieldBusSize(wdm::Irp* irp, const Buffers& b, bool readSize) {
  if (b.inLength < kFieldBusSizeBytes) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  const uint16_t size = LoadRecord<FieldBusSizeRequest>(b.data).size;
  // 2048 itself is accepted, 2049 is not; a refused size changes neither this device nor the card.
  if (size > kMaxFieldBusBytes) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  uint16_t& mine = readSize ? fieldBusReadSize_ : fieldBusWriteSize_;
  mine = size;
  // The device keeps its size even with no card published. SetCardByteCounts takes both directions
  // at once, so the one not being set is read from the card and passed back.
  if (PublishedCard* card = State().FieldBusCard) {
    if (readSize) {
      card->SetCardByteCounts(size, card->CardOutputBytes());
    } else {
      card->SetCardByteCounts(card->CardInputBytes(), size);
    }
  }
  return Complete(irp, wdm::STATUS_SUCCESS, 0);
}

NTSTATUS ProtocolDevice::HandleDeviceNumber(wdm::Irp* irp, const Buffers& b) {
  // Zero turns the answer off, and this is tested before the output length, so even a short output
  // succeeds. Any other value gives the fixed two-byte answer.
  if (variations_.deviceNumberBytes == 0) return Complete(irp, wdm::STATUS_SUCCESS, 0);
  if (b.outLength < kDeviceNumberBytes) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  const uint16_t number = DeviceNumber();
  StoreRecord(b.data, number);
  return Complete(irp, wdm::STATUS_SUCCESS, kDeviceNumberBytes);
}

NTSTATUS ProtocolDevice::HandleSignature(wdm::Irp* irp, const Buffers& b) {
  if (b.outLength < kSignatureBytes) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  std::memcpy(b.data, kSignature, kSignatureBytes);
  return Complete(irp, wdm::STATUS_SUCCESS, kSignatureBytes);
}

// The service queue is shared by the whole driver, so opening one device also drops requests that
// were armed through another.
void ProtocolDevice::ResetEventsForOpen() {
  FlushServiceQueue();
  ResetUserEvents(EventSlots());
}

// Copies from the card to this device, the reverse of HandleFieldBusSize; without a card the sizes
// stay as they were.
void ProtocolDevice::CopyFieldBusSizesFromCard() {
  if (PublishedCard* card = State().FieldBusCard) {
    SetFieldBusSizes(card->CardInputBytes(), card->CardOutputBytes());
  }
}
