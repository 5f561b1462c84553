#pragma once
// The register window of one Cavrel motion unit, as mapped memory. The driver reads and
// writes it directly; the board side of the simulation raises the interrupt by setting bit 0
// of the 32-bit interrupt register at offset 8, which the driver acknowledges by writing 0.
//
// The board's cycle (Cycle): the board takes what the host wrote at 0x3010 when its phase
// byte (578) is set, logs it and clears that byte; keeps its busy byte (578 of the input
// image at 0x2010) set for a number of cycles after each packet when asked to; then moves its
// phase counter at 0x2008 on (0, 1, 2, 3, 0, ...). The drive units of the board's images
// work on InputImage() and OutputImage() (twelve 48-byte blocks). The packet log keeps the
// first kMostLogged packets: a running board takes one every cycle.
//
// With FollowDrives, each running image taken (command byte 250) drives the twelve units:
// unit k's request is block k of the packet, its status block k of the input image. A unit
// whose enable (bit 0 of the request's word at 20) is set reports itself ready (bit 0 of the
// status word at 44) and takes the request's position (float at 8, in counts) as its own
// (float at 24); without the enable it is not ready and stands where it is.
//
// The I/O link (0x4000-0x7FFF, watched): the output slots the host writes at 0x7000 go to the
// bank its control register's bit 1 selects; while the run bit is set each Cycle finishes an
// exchange (bit 16 of 0x4004) unless held, the modules taking their words from the bank
// written last and giving their inputs at 0x6000 + 16k + 12.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/wdm/io_memory.h"

namespace sim {

class CavrelUnitWindow final : private wdm::RegisterWatcher {
 public:
  static constexpr size_t kSize = 0x10000;         // bytes mapped by the driver
  static constexpr size_t kInterruptRegister = 8;  // 32-bit, bit 0 = interrupt pending
  static constexpr size_t kStatus = 0x2000;
  static constexpr size_t kPhase = 0x2008;
  static constexpr size_t kInputImage = 0x2010;
  static constexpr size_t kMarker = 0x3000;
  static constexpr size_t kStatusEcho = 0x3004;
  static constexpr size_t kPhaseEcho = 0x3008;
  static constexpr size_t kHeartbeat = 0x300C;
  static constexpr size_t kOutputImage = 0x3010;
  static constexpr size_t kImageBytes = 624;
  static constexpr size_t kPhaseByte = 578;
  static constexpr size_t kIoControl = 0x4000;
  static constexpr size_t kIoStatus = 0x4004;
  static constexpr size_t kIoInputs = 0x6000;
  static constexpr size_t kIoOutputs = 0x7000;
  static constexpr size_t kIoSlotBytes = 16;
  static constexpr int kIoModules = 31;
  static constexpr size_t kMostLogged = 4096;
  static constexpr size_t kDriveUnits = 12;
  static constexpr size_t kDriveUnitBytes = 48;

  struct IoBank {
    std::array<uint8_t, 32 * kIoSlotBytes> slots{};
    int outputWrites = 0;  // output words written (bit 16 set) into this bank
  };

  struct Packet {
    uint64_t cycle;  // the board cycle (four phases) it was taken in
    std::array<uint8_t, kImageBytes> bytes;
  };

  CavrelUnitWindow();
  ~CavrelUnitWindow() override;
  CavrelUnitWindow(const CavrelUnitWindow&) = delete;
  CavrelUnitWindow& operator=(const CavrelUnitWindow&) = delete;

  uint8_t* Base() { return memory_.get(); }
  size_t Size() const { return kSize; }
  uint8_t* InputImage() { return memory_.get() + kInputImage; }
  uint8_t* OutputImage() { return memory_.get() + kOutputImage; }

  void RaiseInterrupt();
  bool InterruptPending() const;
  uint32_t InterruptRegister() const;

  uint32_t ReadWord(size_t offset) const;  // 32-bit, little endian; 0 past the window
  void WriteWord(size_t offset, uint32_t value);

  // One phase of the board: takes a packet, then moves the phase counter on.
  void Cycle();
  void SetPhase(uint32_t phase);  // the phase the next Cycle gives
  uint32_t Phase() const { return ReadWord(kPhase); }
  // The busy byte stays set for that many phases after each packet taken (0: never busy).
  void SetBusyPhases(uint32_t phases) { busyPhases_ = phases; }
  // Whether the host's marker is there (the shared constant), as the firmware checks it.
  bool HostPresent() const;
  const std::vector<Packet>& Packets() const { return packets_; }
  void ClearPackets() { packets_.clear(); }

  const IoBank& Bank(int bank) const { return banks_[bank & 1]; }
  void ClearBankWrites() { banks_[0].outputWrites = banks_[1].outputWrites = 0; }
  uint8_t OutputSlotByte(int bank, int module, int byte) const {
    return banks_[bank & 1].slots[kIoSlotBytes * module + byte];
  }
  uint16_t ModuleOutput(int module) const;  // from the bank written last
  void SetModuleInput(int module, uint16_t word);
  void HoldIoExchange(bool hold) { holdExchange_ = hold; }
  void FollowDrives(bool follow) { followDrives_ = follow; }

 private:
  std::unique_ptr<uint8_t[]> memory_;  // zero-filled
  std::vector<Packet> packets_;
  uint64_t phases_ = 0;  // phases run
  uint32_t busyPhases_ = 0;
  uint32_t busyLeft_ = 0;
  IoBank banks_[2];
  int lastBank_ = 0;
  bool holdExchange_ = false;
  bool followDrives_ = false;

  void StepDriveUnits(const uint8_t* packet);

  void AfterWrite(uint32_t offset, unsigned width, uint32_t value) override;
};

}  // namespace sim
