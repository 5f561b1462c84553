#pragma once
// The ETEL TEB interface board (PLX PCI 9030 bridge, PCI 10B5:9030) with up to eight ETEL
// drives on axis models. What the driver finds: the bridge's local registers at memory
// register 0 (INTCSR at 0x4C: bit 2 local interrupt 1 active, bits 0 and 6 its enables),
// a port range at register 1, TebWindow1 at register 2 and the 16-KB mailbox and status
// memory TebWindow2 at register 3 (layout: driver/boards/teb_channel.h), one interrupt line.
//
// Each Cycle() is one board period: each drive is a position drive (from its servo on it stands
// at its count then plus the command value of its axis slot; off, it rests), the board serves the
// command channel (a doorbell bit is cleared answerDelay cycles after it was rung; a class-32 or
// class-24 command keeps its axes in the busy mask busyCycles cycles more; a class-18 answer
// carries the command's parameters back), refreshes every axis's status and feedback words and,
// with the interrupt enabled, raises the line. The doorbells are write-one-to-set. Drives
// understand command 116 (parameter 1: servo on, 0: off) and 124 (1: power on, the ready bit 16
// rising readyDelay cycles later; 0: power off). Status of a present drive: bit 19 active, bit 16
// ready, bit 30 a capture waiting, bit 26 a drive fault (only as a test sets it: the driver
// reports the drive ready to the core while it is clear); feedback word 1 is the drive's
// position in counts, word 0 an offset the test sets.
//
// The FPGA's bitstream comes in through the bridge's general-purpose I/O register (0x54):
// bit 17 low then high starts a load, after which the ready bit 20 reads 1; each rise of the
// clock bit 26 takes the data bit 23 (bits of a byte from bit 0 up); once doneBytes whole
// bytes are in, the done bit 14 reads 1. Bits 20 and 14 are the board's: a write does not
// set them. A test can keep the board from ever reporting ready or done.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/axis_model.h"
#include "sim/board_base.h"
#include "sim/periodic_timer.h"
#include "sim/watched_window.h"

namespace sim {

class TebBoard final : public InterruptingBoard {
 public:
  static constexpr uint32_t kBridgeBytes = 0x80;
  static constexpr uint32_t kPorts = 0x80;
  static constexpr uint32_t kWindow1Bytes = 0x1000;
  static constexpr uint32_t kWindow2Bytes = 0x4000;
  static constexpr int kAxes = 8;
  static constexpr uint32_t kIntCsr = 0x4C;
  static constexpr uint32_t kLocalActive = 1u << 2;
  static constexpr uint32_t kGpio = 0x54;
  static constexpr uint32_t kGpioProgram = 1u << 17;
  static constexpr uint32_t kGpioReady = 1u << 20;
  static constexpr uint32_t kGpioData = 1u << 23;
  static constexpr uint32_t kGpioClock = 1u << 26;
  static constexpr uint32_t kGpioDone = 1u << 14;

  // Drives on axes 0 to drives - 1. periodUs > 0: once the driver enables the interrupt,
  // one Cycle() per period on the kernel clock; 0: only the test cycles the board.
  explicit TebBoard(int drives = 1, uint32_t periodUs = 0);
  ~TebBoard() override;

  std::vector<uint8_t> ConfigSpace() const override { return PciConfigSpace(0x10B5, 0x9030); }
  std::vector<MemoryWindow> MemoryWindows() override;
  uint32_t PortCount() const override { return kPorts; }
  int PortBar() const override { return 1; }
  void Detach() override;

  // One board period; true when an interrupt routine claimed the interrupt.
  bool Cycle();
  // The line with INTCSR bit 2 clear (another board's interrupt on a shared line).
  bool RaiseUnasserted() { return RaiseLine(); }

  void SetAnswerDelay(int cycles) { answerDelay_ = cycles; }
  void SetBusyCycles(int cycles) { busyCycles_ = cycles; }
  void SetReadyDelay(int cycles) { readyDelay_ = cycles; }
  void SetBoardFault(uint16_t fault);
  void SetPresent(int axis, bool present);
  void SetActive(int axis, bool active);
  void SetFeedbackOffset(int axis, uint32_t word0);
  void SetCapture(int axis, bool waiting);
  void SetStatusBits(int axis, uint32_t mask, bool on);  // further status bits

  // The bitstream: bytes for done (1), a board that never reports ready or done.
  void SetDoneBytes(size_t bytes);
  void SetNeverReady(bool never);
  void SetNeverDone(bool never);
  std::vector<uint8_t> Bitstream() const;  // the whole bytes of the last load
  size_t ClockEdges() const;               // clock rises of the last load
  int Loads() const;                       // loads started (bit 17 raised)

  AxisModel& Model(int axis) { return drives_.at(axis).model; }
  bool ServoOn(int axis) const;
  bool PowerOn(int axis) const;
  int32_t Command(int axis) const;  // the axis command slot's word 1 as last taken
  uint32_t IntCsr() const;
  // The commands taken from the slots, in order: class (32, 18, 24), channel, tag, words.
  struct TakenCommand {
    uint32_t cls, channel, tag, words[3];
    bool operator==(const TakenCommand&) const = default;
  };
  std::vector<TakenCommand> Taken() const;
  void ClearTaken();

  WatchedWindow& Bridge() { return bridge_; }
  WatchedWindow& Window2() { return window2_; }

 private:
  struct Drive {
    AxisModel model;
    bool present = false;
    bool active = true;
    bool powered = false;
    bool servo = false;
    bool capture = false;
    int readyIn = -1;  // cycles until ready, -1: not counting
    bool ready = false;
    uint32_t offset = 0;
    uint32_t extraBits = 0;
    int32_t command = 0;
    int64_t base = 0;  // the count at the servo on
  };
  struct Doorbell {
    uint32_t rung = 0;                  // bits set by the host, not yet cleared
    int clearIn[4] = {-1, -1, -1, -1};  // per channel: cycles until the board clears it
  };

  void OnBridgeWrite(uint32_t offset, unsigned width, uint32_t value);
  void OnWindowWrite(uint32_t offset, unsigned width, uint32_t value);
  void OnGpioWrite(uint32_t value);  // caller holds mutex_
  void Serve();                      // caller holds mutex_
  void Execute(int cls, uint32_t channel);
  void RefreshAxes();
  uint32_t BusyMask(int cls) const;

  mutable std::mutex mutex_;
  RegisterWriteLog log_;
  WatchedWindow bridge_;
  WatchedWindow window1_;
  WatchedWindow window2_;
  std::array<Drive, kAxes> drives_;
  Doorbell doorbells_[3];                // 32, 18, 24
  std::array<int, kAxes> busy_[2] = {};  // classes 32 and 24: cycles left per axis
  int answerDelay_ = 1;
  int busyCycles_ = 0;
  int readyDelay_ = 2;
  uint16_t fault_ = 0;
  uint32_t intCsr_ = 0;
  bool pending_ = false;
  std::vector<TakenCommand> taken_;
  uint32_t gpio_ = 0;  // the host's bits as last written
  bool loading_ = false;
  bool neverReady_ = false;
  bool neverDone_ = false;
  size_t doneBytes_ = 1;
  size_t edges_ = 0;
  int loads_ = 0;
  std::vector<uint8_t> bitstream_;
  uint32_t periodUs_;
  PeriodicTimer timer_;  // last: it stops before the rest goes
};

}  // namespace sim
