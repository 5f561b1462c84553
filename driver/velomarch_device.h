#pragma once
// VelomarchDevice, the default device: every physical device whose hardware ID matches no
// board prefix. It tells boards apart by their PCI device ID (its board number): board 0x41
// is the base board whose interrupt drives the machine cycle, boards 0x42-0x48 and 0x76
// only publish their register window to the core.
//
// The cycle on board 0x41, once the server has opened the device:
//   interrupt: acknowledge, field-bus inputs to the core, port-board inputs, RtTick, one
//              PLC-signal tick, port-board outputs, queue the deferred routine (once)
//   deferred:  the core's memory requests, the service queue, the user events, the
//              field-bus card handshake
// The interrupt runs in the core mutex and takes CoreRequestLock, the lock request handlers
// hold around every core entry, so a tick never interleaves with an entry.
#include <cstdint>

#include "driver/protocol_device.h"
#include "platform/wdm/dpc.h"
#include "platform/wdm/interrupt.h"

class VelomarchDevice final : public ProtocolDevice {
 public:
  static constexpr uint16_t kBaseBoard = 0x41;
  static constexpr uint16_t kAuxBoard = 0x76;

  VelomarchDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
  ~VelomarchDevice() override;

  uint16_t BoardNumber() const { return boardNumber_; }
  bool Stopped() const { return stopped_ != 0; }

 protected:
  NTSTATUS Create(wdm::Irp* irp) override;
  NTSTATUS Close(wdm::Irp* irp) override;
  NTSTATUS OnStartDevice(wdm::Irp* irp) override;
  NTSTATUS OnStopDevice(wdm::Irp* irp) override;
  NTSTATUS OnRemoveDevice(wdm::Irp* irp) override;
  uint16_t DeviceNumber() const override { return boardNumber_; }

 private:
  static bool InterruptEntry(wdm::KInterrupt* interrupt, void* context);
  static void DeferredEntry(wdm::KDpc* dpc, void* context, void*, void*);
  bool OnInterrupt();
  void OnDeferred();
  void ExchangeWithFieldBusCard();
  void ProgramBaseBoard();
  void ReleaseResources();

  uint16_t boardNumber_ = 0;  // PCI device ID read at start
  uint16_t stopped_ = 1;      // 1 until the server opens the device, and after stop
  uint8_t dpcPending_ = 0;    // deferred routine queued and not yet ended
  bool ownsServiceQueue_ = false;
  uint8_t* bridgeWindow_ = nullptr;  // base address register 0 (board 0x41)
  uint32_t bridgeBytes_ = 0;
  uint8_t* boardWindow_ = nullptr;  // base address register 2
  uint32_t boardBytes_ = 0;
  wdm::KInterrupt* interrupt_ = nullptr;
  wdm::KDpc dpc_;
};
