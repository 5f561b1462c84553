#pragma once
// The MECHATROLINK-II master board (PCI 10B5:9050): the bridge at base address register 0
// (0x4C: bit 2 is the board's interrupt, cleared when the host writes 0 to control word 1),
// the ASIC's registers 0-15 at register 2 and the control block's words 0-3 at register 3.
//
// ASIC: register 0 takes commands (0x8000 sets register 1 bit 13; 0x400, 4 set register 2
// bits 10 and 2; 0x100 reads back with bit 0 clear); registers 2 and 4 clear the bits written
// as 1; register 9 sets the memory address and every access of register 10 moves through the
// 2048 words of ASIC memory from it. A memory fault makes one word keep a bit set.
//
// Cycle(), once the host enabled the interrupt (control word 1 bit 0): each of the 8 stations
// (addresses 0x41-0x48, on bank 0) takes the frame at 17s + 1 and answers at 153 + 17s: the
// echo, an alarm byte (an injected one for one answer), the status word (bit 2 ready, bit 3
// servo on), monitors by the echoed selection (code 0 target, 2 last step, 3 position, 4
// latched position), the I/O monitor (bit 5 once a latch fired under LATCH). INTERPOLATE and
// LATCH move a station with its servo on toward the target, at most MaxStep a cycle. A silent
// station does not answer (its header stays 0x00FF). Then register 2 bits 12 and 6, the
// bridge's bit 2 and the line. With a period, the board cycles once per period on the kernel
// clock from the host's enabling of the interrupt (control word 1 bit 0).
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/board_base.h"
#include "sim/periodic_timer.h"
#include "sim/watched_window.h"

namespace sim {

class YaskawaIIBoard final : public InterruptingBoard {
 public:
  static constexpr int kStations = 8;
  static constexpr int kMemoryWords = 2048;

  explicit YaskawaIIBoard(uint32_t periodUs = 0);
  ~YaskawaIIBoard() override;
  void Detach() override;

  std::vector<uint8_t> ConfigSpace() const override { return PciConfigSpace(0x10B5, 0x9050); }
  std::vector<MemoryWindow> MemoryWindows() override {
    return {bridge_.Describe(), asic_.Describe(), control_.Describe()};
  }

  bool Cycle();

  uint16_t Register(int n) const { return asic_.Word16(2u * n); }
  uint16_t ControlWord(int n) const { return control_.Word16(2u * n); }
  uint16_t Memory(int address) const;
  void SetMemoryFault(bool fault);
  void SetErrorBits(uint16_t bits);  // register 4, until the host clears them

  // Stations 1-8.
  void SetSilent(int station, bool silent);
  void InjectAlarm(int station, uint8_t alarm);
  void FireLatch(int station);
  void SetMaxStep(int32_t step) { maxStep_ = step; }
  bool ServoOn(int station) const;
  int32_t Position(int station) const;
  // The commands a station took, each when it differed from the one before.
  std::vector<uint8_t> Commands(int station) const;
  void ClearCommands();

 private:
  struct StationModel {
    bool silent = false;
    bool servo = false;
    uint8_t alarm = 0;
    bool latchPending = false;
    bool latched = false;
    int32_t position = 0;
    int32_t target = 0;
    int32_t step = 0;
    int32_t latchPosition = 0;
    std::vector<uint8_t> commands;
  };

  void OnAsicWrite(uint32_t offset, uint32_t value);
  void OnAsicRead(uint32_t offset);
  void Answer(int station);  // mutex_ held
  int32_t MonitorValue(const StationModel& m, int code) const;

  WatchedWindow bridge_;
  WatchedWindow asic_;
  WatchedWindow control_;
  mutable std::mutex mutex_;
  std::array<uint16_t, kMemoryWords> memory_{};
  uint16_t address_ = 0;
  uint16_t events_ = 0;  // register 2
  uint16_t errors_ = 0;  // register 4
  bool fault_ = false;
  int32_t maxStep_ = 1 << 30;
  std::array<StationModel, kStations + 1> stations_;
  PeriodicTimer cycle_;
};

}  // namespace sim
