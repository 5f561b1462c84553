#pragma once
// The two port-board classes: Timer8255Device (root device "VEMOTIME8255", the first I/O
// port resource) and TimerPCIDevice (PCI vendor 0x6666, the port resource of base address
// register 3). Each board is two 8255s and an 8254 in port space; they run no cycle of
// their own: the device that drives the cycle scans them through PortBoardSlots. Start
// programs the 8254's three counters (mode 3) and counter 0's load, sets both 8255s to
// mode 0 with port A output and B, C input (0x8B), and takes the first images. The server
// may read the B and C ports and write the A ports directly (0x224400, 0x22440C).
#include <cstdint>

#include "driver/protocol_device.h"

class PortBoardDevice : public ProtocolDevice {
 public:
  ~PortBoardDevice() override;

  // The board's base port; false while no port range is mapped.
  bool PortBase(uint32_t* base) const;
  uint8_t BoardImage(int offset) const { return boardImage_[offset & 7]; }

 protected:
  struct Kind {
    const char* className;
    uint16_t counterLoad;  // 8254 counter 0
    int portBar;           // the resource's base address register, -1 the first port resource
    bool pci;              // slots A, C (else B, D)
    Variations variations;
  };

  PortBoardDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state,
                  const Kind& kind);

  NTSTATUS DeviceControl(wdm::Irp* irp) override;
  NTSTATUS Create(wdm::Irp* irp) override;
  NTSTATUS Close(wdm::Irp* irp) override;
  NTSTATUS OnStartDevice(wdm::Irp* irp) override;
  NTSTATUS OnStopDevice(wdm::Irp* irp) override;
  NTSTATUS OnRemoveDevice(wdm::Irp* irp) override;

 private:
  NTSTATUS PortRead(wdm::Irp* irp);
  NTSTATUS PortWrite(wdm::Irp* irp);
  PortBoardDevice** OwnSlots();
  void ProgramBoard();
  void Release();

  Kind kind_;
  bool mapped_ = false;
  uint32_t base_ = 0;           // base port
  uint8_t boardImage_[8] = {};  // last value per port register offset (0-2, 4-6)
};

class Timer8255Device final : public PortBoardDevice {
 public:
  Timer8255Device(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
};

class TimerPCIDevice final : public PortBoardDevice {
 public:
  TimerPCIDevice(wdm::DeviceObject* physicalDevice, uint32_t unit, DriverState* state);
};
