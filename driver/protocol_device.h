#pragma once
// The request protocol's common codes, as every device class serves them with its own
// variations (which lock guards the core entries, whether the service request takes one,
// whether HEC is served, what the device-number request answers, where the user events
// live).
//
// Each handler checks the request's true lengths before it reads or writes the system
// buffer; a request that does not carry its record completes with STATUS_INVALID_PARAMETER
// and 0 bytes, and nothing is stored or entered. A request without any buffer (both lengths
// 0) does nothing and succeeds with 0 bytes. Unknown codes: STATUS_INVALID_PARAMETER.
#include <cstdint>

#include "driver/kernel_device.h"
#include "driver/user_events.h"
#include "platform/wdm/locks.h"

class ProtocolDevice : public KernelDevice {
 public:
  uint16_t FieldBusReadSize() const { return fieldBusReadSize_; }
  uint16_t FieldBusWriteSize() const { return fieldBusWriteSize_; }
  void SetFieldBusSizes(uint16_t readSize, uint16_t writeSize);

  struct Variations {
    bool servesHec = false;                // VOSDRV_HANDLING_HEC treated as MOV
    bool coreEntryUsesGlobalLock = false;  // CoreRequestLock rather than the request lock
    bool serviceTakesRequestLock = true;   // else ServiceQueueLock alone
    uint32_t deviceNumberBytes = 2;        // 0: the number request answers nothing
  };

 protected:
  ProtocolDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state,
                 const char* className, const char* deviceName, uint32_t ioFlag,
                 Variations variations);

  // The common codes; a class serves its own codes first and hands the rest here.
  NTSTATUS DeviceControl(wdm::Irp* irp) override;
  NTSTATUS CommonDeviceControl(wdm::Irp* irp);

  virtual UserEventSlots& EventSlots() { return events_; }
  virtual uint16_t DeviceNumber() const { return 0; }

  // Open and close as the port boards and the default device do it: open empties the
  // service queue and resets the events and signal flags and takes the field-bus card's
  // sizes; close resets the events and flags.
  void ResetEventsForOpen();
  void CopyFieldBusSizesFromCard();

  wdm::KSpinLock& RequestLock() { return requestLock_; }

  struct Buffers {
    uint8_t* data;
    uint32_t inLength;
    uint32_t outLength;
    uint32_t Capacity() const { return inLength > outLength ? inLength : outLength; }
  };
  static Buffers BuffersOf(wdm::Irp* irp);
  static uint32_t CodeOf(wdm::Irp* irp);

 private:
  NTSTATUS HandleCommand(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandlePlc(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleService(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleEventRegistration(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleFieldBusSize(wdm::Irp* irp, const Buffers& b, bool readSize);
  NTSTATUS HandleDeviceNumber(wdm::Irp* irp, const Buffers& b);
  NTSTATUS HandleSignature(wdm::Irp* irp, const Buffers& b);
  wdm::KSpinLock& CoreEntryLock();

  Variations variations_;
  wdm::KSpinLock requestLock_;  // the core mutex's rank: held around core entries
  UserEventSlots events_;
  uint16_t fieldBusReadSize_ = 0;   // bytes of the CIF card's input image per cycle
  uint16_t fieldBusWriteSize_ = 0;  // bytes of its output image per cycle
};
