#pragma once
// Simulated axis interface images: the registers and image fields an axis's feedback
// interface reads, one model per hardware family, on the memory the driver binds the axis
// to (a channel block of a board record, a unit image, a PLC image, a board window, ports).
//
// Making one:
//   - directly on memory: MakeAxisImage(type, cell) for the one-block families, or the
//     family's class for the others (Cavrel units, the type-103 drive word, window boards);
//   - from a device list: the models "AxisChannels" (record-based channels, bound after the
//     driver started with AxisChannelBoard::Bind), "AxisCounterBoard" (a board window with
//     counter chips, the 32-bit register board or byte registers) and "AxisPortBoard" (the
//     port board in I/O space); RegisterAxisImageModels adds them to a host's models.
//
// Using one (every family):
//   SetPosition(counts), Move(delta)  the device's position; the counter holds it truncated
//                                     to its width (16, 24 or 32 bits), so a move past the
//                                     end wraps as the counter does
//   Position()                        the device's position, unwrapped; Counter(): the
//                                     position truncated to the counter's width
//   FireMark()                        the index mark passes: latched (true) only when the
//                                     driver armed the device for it
//   FireProbe(input)                  probe input 1 (the input the mark shares) or 2
//   Status(), Control()               the status and control words as the device holds them
//   SetStatusBits(mask, on)           device-owned status bits (warnings, readiness)
//   SetControlBits(mask, on)          device-owned control bits (TEB ready bit 16,
//                                     extrapolation requests)
//   Exchange()                        the device's side between two ticks, as a bus or
//                                     board does it before the next tick: it takes what
//                                     the driver wrote (preset strobes, disarms, load
//                                     commands) and refreshes the fields it owns (counter,
//                                     increment); call it between ticks
//
// Window boards (types 1, 2, 10) also react at once to register accesses made through
// READ_REGISTER_* / WRITE_REGISTER_* (the counter chips' byte pointer needs them; plain
// pointer accesses reach the bytes unseen). Every multi-byte field is little endian unless
// the family says big endian. Models are not locked: drive them from the thread that ticks.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/wdm/sim_board.h"
#include "sim/axis_image_base.h"
#include "sim/board_windows.h"
#include "sim/port_board.h"

namespace sim {

// ---- record-based channels and drive images (one block each) ----

// Shared by the latch-channel families: a control word that arms latch inputs, a status word
// whose bits report them, a latch field per input. Widths of control and status: 32 bits
// unless narrower (type 300's 16-bit words).
struct LatchLayout {
  uint32_t control;
  unsigned controlBytes;
  uint32_t counter;
  uint32_t latch1;  // the mark and input 1
  uint32_t latch2;  // input 2 (the same field as latch1 on type 300)
  uint32_t status;
  unsigned statusBytes;
  uint32_t armInput1;  // control bit arming the mark and input 1
  uint32_t armInput2;
  uint32_t latched1;  // status bit of input 1 (and the mark)
  uint32_t latched2;
  uint32_t increment;  // 0: none; else the field the device fills with the last move
  uint32_t bytes;      // the block's size
};

class LatchChannelImage : public AxisImage {
 public:
  LatchChannelImage(uint16_t type, uint8_t* cell, int counterBits, const LatchLayout& layout);
  const LatchLayout& Layout() const { return layout_; }

  bool FireMark() override;
  bool FireProbe(int input) override;
  uint32_t Status() const override;
  uint32_t Control() const override;
  void SetStatusBits(uint32_t mask, bool on) override;
  void SetControlBits(uint32_t mask, bool on) override;
  void Exchange() override;
  uint32_t Latch(int input) const;

 protected:
  void WriteCounter() override;
  bool TakeLatch(uint32_t arm, uint32_t latched, uint32_t field);

  LatchLayout layout_;
  int64_t lastExchanged_ = 0;  // the position at the last exchange (the increment)
};

// Type 11: 32-bit counter channel. 0 preset value, 4 preset strobe (the device loads the
// counter from 0 when it finds it non-zero, then clears it), 12 control (bit 0 input 1 and
// mark, bit 1 input 2, bit 4 load the preset value at the mark), 20 counter, 24 latch 1,
// 28 latch 2, 32 status (bit 0, bit 1 latched; bit 2 the counter wrapped through 0).
class CounterChannel32Image final : public LatchChannelImage {
 public:
  static constexpr uint32_t kPresetValue = 0, kPresetStrobe = 4, kControl = 12, kCounter = 20,
                            kLatch1 = 24, kLatch2 = 28, kStatus = 32, kBytes = 40;
  static constexpr uint32_t kLoadAtMark = 1u << 4;
  static constexpr uint32_t kWrapped = 1u << 2;
  explicit CounterChannel32Image(uint8_t* cell);
  bool FireMark() override;
  void Exchange() override;

 protected:
  void WriteCounter() override;

 private:
  uint32_t lastCounter_ = 0;  // the counter as last written (the wrap flag)
};

// Types 20, 30, 50, 60, 61: 16-bit counter channel. 12 control (bit 0 input 1 and mark,
// bit 1 input 2), 20 counter (low 16 bits), 24 mark latch and latch 1, 28 latch 2, 32 status.
class CounterChannel16Image final : public LatchChannelImage {
 public:
  static constexpr uint32_t kControl = 12, kCounter = 20, kLatch1 = 24, kLatch2 = 28, kStatus = 32,
                            kBytes = 40;
  CounterChannel16Image(uint16_t type, uint8_t* cell);
};

// Types 200 (32-bit position) and 201 (16-bit): Sercos drive image. 12 control (bit 0 mark
// and input 1, bit 1 input 2, bit 2 the read clears), 20 position, 28 latch 1, 32 latch 2,
// 36 status; 40 drive inputs, 42 drive outputs.
class SercosDriveImage final : public LatchChannelImage {
 public:
  static constexpr uint32_t kControl = 12, kPosition = 20, kLatch1 = 28, kLatch2 = 32, kStatus = 36,
                            kInputs = 40, kOutputs = 42, kBytes = 44;
  SercosDriveImage(uint16_t type, uint8_t* cell);
};

// Type 210: MECHATROLINK-II drive image. 0 control (bit 0 mark and input 1, bit 1 input 2,
// bit 2 extrapolate), 16 position, 20 increment (the last move, filled at each exchange),
// 24 latch 1, 28 latch 2, 32 status; 36-37 drive inputs.
class Mechatrolink2DriveImage final : public LatchChannelImage {
 public:
  static constexpr uint32_t kControl = 0, kPosition = 16, kIncrement = 20, kLatch1 = 24,
                            kLatch2 = 28, kStatus = 32, kInputs = 36, kBytes = 42;
  static constexpr uint32_t kExtrapolate = 1u << 2;
  explicit Mechatrolink2DriveImage(uint8_t* cell);
};

// Type 220: ETEL TEB drive image. 0 control word (bit 0 mark and input 1, bit 1 input 2,
// bit 3 restart, bit 4 follow, bit 5 extrapolate, bit 6 hand-over done, bit 16 the drive is
// ready for the hand-over), 4 cleared while following, 12 position echo, 16 position,
// 20 increment, 24 latch 1, 28 latch 2, 32 status, 40 hand-over counter (16-bit).
class TebDriveImage final : public LatchChannelImage {
 public:
  static constexpr uint32_t kControl = 0, kFollowWord = 4, kEcho = 12, kPosition = 16,
                            kIncrement = 20, kLatch1 = 24, kLatch2 = 28, kStatus = 32,
                            kHandOverCounter = 40, kBytes = 42;
  static constexpr uint32_t kRestart = 1u << 3, kFollow = 1u << 4, kExtrapolate = 1u << 5,
                            kHandedOver = 1u << 6, kReady = 1u << 16;
  explicit TebDriveImage(uint8_t* cell);
  uint32_t Echo() const { return Le32(cell_ + kEcho); }
  uint16_t HandOverCounter() const { return Le16(cell_ + kHandOverCounter); }
};

// Type 300: EtherCAT drive image of the drive table. 0 position, 14 status (16-bit: bit 0
// mark and input 1, bit 1 input 2), 16 latch (both inputs and the mark), 20 drive inputs,
// 38 control (16-bit: bit 1 mark and input 1, bit 2 input 2, bit 3 the read clears).
class EtherCatDriveImage final : public LatchChannelImage {
 public:
  static constexpr uint32_t kPosition = 0, kStatus = 14, kLatch = 16, kInputs = 20, kControl = 38,
                            kBytes = 48;
  explicit EtherCatDriveImage(uint8_t* cell);
};

// Type 1100: a big-endian 16-bit position word; its mark is a switch input, not the image's.
class BigEndianWordImage final : public AxisImage {
 public:
  explicit BigEndianWordImage(uint8_t* cell);
  bool FireMark() override { return false; }
  bool FireProbe(int) override { return false; }
  uint32_t Status() const override { return 0; }
  uint32_t Control() const override { return 0; }
  void SetStatusBits(uint32_t, bool) override {}
  void SetControlBits(uint32_t, bool) override {}

 protected:
  void WriteCounter() override;
};

// ---- Cavrel unit images and the PLC image's drive word ----

// Types 100 and 102: a unit's status image P and request image Q (48 bytes each). P: 20
// status word (bit 11 probe latched), 24 float position, 36 float latched position, 44
// second status word (bit 1 warning, bit 5 homing switch found, bit 10 homing mark; drive
// inputs in its bytes 44-45). Q: 1 state request, 20 control word (bit 2 homing request,
// bits 13 and 15), 44 probe word (bit 1 arm, bit 2 disarm).
// Homing: FireMark with control bit 2 set reports bit 5; once the driver cleared bit 2,
// FireMark reports bit 10 and the unit's position becomes 0; an exchange after the driver
// cleared bits 2, 13 and 15 ends the homing (bits 5 and 10 clear).
class CavrelUnitImage final : public AxisImage {
 public:
  static constexpr uint32_t kBytes = 48;
  static constexpr uint32_t kStatusWord = 20, kPosition = 24, kLatchedPosition = 36,
                            kSecondStatus = 44;
  static constexpr uint32_t kStateRequest = 1, kControlWord = 20, kProbeWord = 44;
  static constexpr uint32_t kProbeLatched = 1u << 11;
  static constexpr uint32_t kWarning = 1u << 1, kHomingSwitch = 1u << 5, kHomingMark = 1u << 10;
  static constexpr uint32_t kHomingRequest = 1u << 2, kProbeArm = 1u << 1, kProbeDisarm = 1u << 2;

  CavrelUnitImage(uint16_t type, uint8_t* statusImage, uint8_t* requestImage);
  uint8_t* Request() const { return request_; }

  void SetFloatPosition(float value);  // any float, NaN included; kept until SetPosition
  void SetLatchedPosition(float value) { SetLeFloat(cell_ + kLatchedPosition, value); }
  float FloatPosition() const { return LeFloat(cell_ + kPosition); }
  void SetWarning(bool on) { SetSecondStatusBits(kWarning, on); }
  void SetSecondStatusBits(uint32_t mask, bool on);
  uint32_t SecondStatus() const { return Le32(cell_ + kSecondStatus); }
  uint32_t ProbeWord() const { return Le32(request_ + kProbeWord); }
  uint8_t StateRequest() const { return request_[kStateRequest]; }

  bool FireMark() override;
  bool FireProbe(int input) override;
  uint32_t Status() const override { return Le32(cell_ + kStatusWord); }
  uint32_t Control() const override { return Le32(request_ + kControlWord); }
  void SetStatusBits(uint32_t mask, bool on) override;
  void SetControlBits(uint32_t mask, bool on) override;
  void Exchange() override;

 protected:
  void WriteCounter() override;

 private:
  uint8_t* request_;
  bool rawFloat_ = false;  // SetFloatPosition's value stands until SetPosition
};

// Type 101: a unit's 24-bit image. P: 16 float device status (bit 5 mark and input 1
// latched, bit 0 input 2 latched), 20 position (24-bit, bit 23 the sign), 44 latch (24-bit).
// Q: 1 state request, 16 float command (40960.0 arms the mark and input 1, 49408.0 input 2,
// 0.0 disarms; the device takes it at an exchange or a fire).
class Cavrel24Image final : public AxisImage {
 public:
  static constexpr uint32_t kBytes = 48;
  static constexpr uint32_t kDeviceStatus = 16, kPosition = 20, kLatch = 44;
  static constexpr uint32_t kStateRequest = 1, kCommand = 16;
  static constexpr uint32_t kInput1Latched = 1u << 5, kInput2Latched = 1u << 0;
  static constexpr float kArmInput1 = 40960.0f, kArmInput2 = 49408.0f;

  Cavrel24Image(uint8_t* statusImage, uint8_t* requestImage);
  uint8_t* Request() const { return request_; }
  uint32_t Latch() const { return Le32(cell_ + kLatch); }

  bool FireMark() override { return FireProbe(1); }
  bool FireProbe(int input) override;
  uint32_t Status() const override;
  uint32_t Control() const override;  // the command float, as an integer
  void SetStatusBits(uint32_t mask, bool on) override;
  void SetControlBits(uint32_t, bool) override {}
  void Exchange() override;

 protected:
  void WriteCounter() override;

 private:
  uint8_t* request_;
};

// Type 103: a drive's big-endian 16-bit position word in the PLC input image, at
// 2 x address + 4 x feedback channel; its status word at 2 x address; its control word at
// 2 x address of the PLC output image. Bit n = (4 x feedback channel + command channel - 2)
// mod 256 of a big-endian word (low byte for n < 8). FireMark raises status bit n until the
// next exchange (the drive's mark pulse).
class PlcDriveWordImage final : public AxisImage {
 public:
  PlcDriveWordImage(uint8_t* inputImage, uint8_t* outputImage, int address, int feedbackChannel,
                    int commandChannel);
  int Bit() const { return bit_; }
  uint8_t* ControlWord() const { return control_; }

  bool FireMark() override;
  bool FireProbe(int) override { return false; }
  uint32_t Status() const override { return Be16(status_); }
  uint32_t Control() const override { return Be16(control_); }
  void SetStatusBits(uint32_t mask, bool on) override;
  void SetControlBits(uint32_t mask, bool on) override;
  void Exchange() override;

 protected:
  void WriteCounter() override;

 private:
  uint8_t* status_;
  uint8_t* control_;
  int bit_;
  bool pulse_ = false;
};

// ---- window boards: counter chips (1), 32-bit registers (2), byte registers (10) ----

// Type 1: one counter chip (the second of an address is 32 bytes after the first). Byte
// registers: 0 flags (bit 6 the index or a latch input fired), 2, 4 data, 6 command, 8
// (16-bit), 14 index control (1 input 1 and mark, 0x13 input 2, 0 off). Commands: 0x01
// resets the byte pointer, 0x02 copies the counter to the output latch, 0x08 loads the
// counter from the preset register, 0x20 resets the chip, 0x48 arms the index to load the
// counter from the preset register, 0x68 arms the index or the latch input to copy the
// counter to the output latch (and clears the fired flag); 0xB0 and 0xC3 set the chip up.
// Data writes fill the preset register low byte first, data reads give the output latch low
// byte first: both need register accesses the chip sees. 24-bit counter.
class CounterChipImage final : public AxisImage {
 public:
  static constexpr uint32_t kFlags = 0, kData = 4, kCommand = 6, kIndexControl = 14, kBytes = 16,
                            kSecondChip = 32;
  static constexpr uint8_t kFired = 1u << 6;
  explicit CounterChipImage(uint8_t* chip);

  std::vector<uint8_t> Commands() const { return commands_; }  // every command, in order
  uint32_t OutputLatch() const { return outputLatch_; }
  uint32_t PresetRegister() const { return preset_; }

  bool FireMark() override { return FireIndex(1); }
  bool FireProbe(int input) override { return FireIndex(input == 2 ? 0x13 : 1); }
  uint32_t Status() const override { return cell_[kFlags]; }
  uint32_t Control() const override { return cell_[kIndexControl]; }
  void SetStatusBits(uint32_t mask, bool on) override;
  void SetControlBits(uint32_t, bool) override {}
  void Exchange() override {}
  void OnRead(int64_t offset, unsigned width) override;
  void OnWrite(int64_t offset, unsigned width, uint32_t value) override;

 protected:
  void WriteCounter() override {}  // the counter is seen only through the output latch

 private:
  bool FireIndex(uint8_t input);
  void Command(uint8_t command);

  uint32_t preset_ = 0;
  uint32_t outputLatch_ = 0;
  int pointer_ = 0;
  uint8_t indexMode_ = 0;  // 0x48 or 0x68 once armed
  std::vector<uint8_t> commands_;
};

// Type 2: one channel c (1-7) of the 32-bit register board; big-endian registers: 0 enable
// (bit c - 1), 4 control (bits 18 + 2(c - 1) and 19 + 2(c - 1) arm the mark), 8 value,
// 16 + 4(c - 1) counter. Enabling the channel loads its counter from the value register; the
// mark, when armed, loads it too and clears both arm bits. No probe.
class Register32Image final : public AxisImage {
 public:
  static constexpr uint32_t kEnable = 0, kControl = 4, kValue = 8, kCounters = 16, kBytes = 64;
  Register32Image(uint8_t* board, int channel);
  int Channel() const { return channel_; }
  uint32_t MarkBits() const;

  bool FireMark() override;
  bool FireProbe(int) override { return false; }
  uint32_t Status() const override { return Be32(cell_ + kEnable); }
  uint32_t Control() const override { return Be32(cell_ + kControl); }
  void SetStatusBits(uint32_t, bool) override {}
  void SetControlBits(uint32_t mask, bool on) override;
  void Exchange() override;
  void OnWrite(int64_t offset, unsigned width, uint32_t value) override;

 protected:
  void WriteCounter() override;

 private:
  void TakeEnable();
  int channel_;
  bool enabled_ = false;
};

// Type 10: one channel of the byte-register board: input block P (0-1 counter, 2-3 latch,
// 4 status: bit 7 mark, bit 6 probe; 7 drive inputs) and output block W = P + 1024 (2
// outputs, 3-4 preset, 5 control: bits 2-3 both set load the counter from the preset, bit 3
// alone loads it at the mark, bits 4-5 = 1 arm the probe). 16-bit counter.
class ByteRegisterImage final : public AxisImage {
 public:
  static constexpr uint32_t kCounter = 0, kLatch = 2, kStatus = 4, kInputs = 7;
  static constexpr uint32_t kOutputBlock = 1024, kOutputs = 2, kPreset = 3, kControl = 5;
  static constexpr uint8_t kMark = 0x80, kProbe = 0x40;
  explicit ByteRegisterImage(uint8_t* inputBlock);
  uint8_t* Output() const { return cell_ + kOutputBlock; }

  bool FireMark() override;
  bool FireProbe(int input) override;
  uint32_t Status() const override { return cell_[kStatus]; }
  uint32_t Control() const override { return Output()[kControl]; }
  void SetStatusBits(uint32_t mask, bool on) override;
  void SetControlBits(uint32_t, bool) override {}
  void Exchange() override;
  void OnWrite(int64_t offset, unsigned width, uint32_t value) override;

 protected:
  void WriteCounter() override;

 private:
  void TakeControl(bool rearm);
  uint8_t lastControl_ = 0;
};

// A board window (base board windows 0x42-0x48, the auxiliary board 0x76) holding the
// counter images of one type: type 1 two chips at each listed address byte (channels 1, 2
// of the first address, 3, 4 of the next ...), type 2 its seven channels, type 10 sixteen
// channels at 8 bytes each. Device list: AxisCounterBoard board=<n> type=<1|2|10>
// [address=<byte>] [address2=<byte>].
class AxisCounterBoard final : public WindowBoard {
 public:
  AxisCounterBoard(uint16_t boardNumber, uint16_t type, std::vector<int> addresses = {0});
  uint16_t InterfaceType() const { return type_; }
  size_t ImageCount() const { return images_.size(); }
  AxisImage& Image(size_t n) { return *images_.at(n); }
  void Exchange();

 private:
  void AddImage(std::unique_ptr<AxisImage> image);
  uint16_t type_;
  std::vector<std::unique_ptr<AxisImage>> images_;
};

// ---- the port board of type 40 ----

// Ports from the board's base (16-bit ports are two byte accesses, low first): channel n
// (1-6) at 8(n - 1): +0 counter, +4 and +6 low and high half of its 32-bit latch; 0x30 the
// latch port: writes arm channel n with low-byte bit n - 1 and select its input 2 with
// high-byte bit n - 1 (a channel written unarmed forgets its latch), reads give the
// latched channels in the low byte; 0x32, 0x40-0x50 and 0x60-0x66 hold what the driver
// writes. Hardware ID of the kind-1 board (PCI\VEN_10B5&DEV_9950), ports at port=.
class AxisPortBoard;

class PortCounterImage final : public AxisImage {
 public:
  PortCounterImage(AxisPortBoard& board, int channel);
  int Channel() const { return channel_; }
  uint32_t Latch() const;

  bool FireMark() override { return FireProbe(1); }
  bool FireProbe(int input) override;
  uint32_t Status() const override;
  uint32_t Control() const override;
  void SetStatusBits(uint32_t, bool) override {}
  void SetControlBits(uint32_t, bool) override {}
  void Exchange() override {}

 protected:
  void WriteCounter() override {}

 private:
  AxisPortBoard& board_;
  int channel_;
};

class AxisPortBoard final : public wdm::SimBoard {
 public:
  static constexpr uint32_t kChannels = 6, kChannelStride = 8, kLatchPort = 0x30,
                            kOutputWord = 0x32, kPortCount = 0x68;
  AxisPortBoard();
  PortCounterImage& Image(int channel) { return *images_.at(channel - 1); }
  uint16_t Port16(uint32_t offset) const;  // what the driver wrote last (or the board holds)
  std::vector<PortAccess> Writes() const;  // the driver's byte writes, in order

  std::vector<uint8_t> ConfigSpace() const override;
  uint32_t PortCount() const override { return kPortCount; }
  int PortBar() const override { return 2; }
  // As the motion board it stands for: the bridge's registers and an interrupt line, which
  // never fires (the test's cycle source ticks).
  std::vector<MemoryWindow> MemoryWindows() override {
    return {{0, bridge_.data(), static_cast<uint32_t>(bridge_.size())}};
  }
  bool HasInterrupt() const override { return true; }
  uint8_t ReadPort8(uint32_t offset) override;
  void WritePort8(uint32_t offset, uint8_t value) override;

 private:
  friend class PortCounterImage;
  uint16_t LatchControl() const;
  uint8_t latched_ = 0;  // bit n - 1: channel n latched
  std::vector<uint32_t> latches_ = std::vector<uint32_t>(kChannels, 0);
  std::vector<uint8_t> ports_ = std::vector<uint8_t>(kPortCount, 0);
  std::vector<uint8_t> bridge_ = std::vector<uint8_t>(0x80, 0);
  std::vector<PortAccess> writes_;
  std::vector<std::unique_ptr<PortCounterImage>> images_;
};

// ---- record-based channels from a device list ----

// The point kind a type's board lookup resolves (0x0B, 0x0D, 0x0C, 0x19, 0x23, 0x24, 0x11,
// 0x13, 0x12, 0x1E), 0 for a type that is not looked up by kind.
uint8_t AxisPointKind(uint16_t type);

// The one-block families: 11, 20, 30, 50, 60, 61, 200, 201, 210, 220, 300, 1100; null for
// any other type or a null cell.
std::unique_ptr<AxisImage> MakeAxisImage(uint16_t type, uint8_t* cell);

// Given a packed point (kind << 24 | unit << 16 | sub << 8 | index), the cell the driver
// hands out, or null when it has none (the caller maps the driver's dummy block to null).
using AxisCellFinder = std::function<uint8_t*(uint32_t point)>;

// Device list: AxisChannels type=<n> [unit=<board unit, 0>] [first=<channel, 1>]
// [channels=<count, 1>], on the hardware ID of the board class that owns the table. The
// cells are the driver's; Bind makes the images once the driver started.
// Types 220, 20, 11 and 210 sit on a board whose resources their class needs to start (a TEB
// board without drives, an RTL8139 chip, a MECHATROLINK board, a MECHATROLINK-II board); the
// other types' boards carry no resources.
class AxisChannelBoard final : public wdm::SimBoard {
 public:
  AxisChannelBoard(uint16_t type, int unit, int first, int channels);
  ~AxisChannelBoard() override;

  std::vector<uint8_t> ConfigSpace() const override;
  std::vector<MemoryWindow> MemoryWindows() override;
  uint32_t PortCount() const override;
  int PortBar() const override;
  uint8_t ReadPort8(uint32_t offset) override;
  void WritePort8(uint32_t offset, uint8_t value) override;
  bool HasInterrupt() const override;
  void Attach(const wdm::InterruptLine* line) override;
  void Detach() override;

  uint16_t InterfaceType() const { return type_; }
  int Unit() const { return unit_; }
  // The packed point of channel first + n.
  uint32_t Point(int n) const;
  // Images on the cells the finder gives; false when one is missing (it stays unbound).
  bool Bind(const AxisCellFinder& find);
  size_t ImageCount() const { return images_.size(); }
  AxisImage* Image(int channel);  // by channel number, null when unbound
  void Exchange();

 private:
  uint16_t type_;
  int unit_;
  int first_;
  int channels_;
  std::vector<std::unique_ptr<AxisImage>> images_;  // by channel - first
  std::unique_ptr<wdm::SimBoard> carrier_;          // type 220: the TEB board
};

// Adds "AxisChannels", "AxisCounterBoard" and "AxisPortBoard".
void RegisterAxisImageModels(wdm::BoardModels& models);

}  // namespace sim
