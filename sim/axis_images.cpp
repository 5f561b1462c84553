/*
 * Simulates the axis interfaces a motion driver sees: counters, latches, and status and control
 * words in device memory or ports. A caller moves an image or fires its mark or probe; the image
 * checks the arming bits the driver wrote, captures or reloads its count and raises a flag.
 * Exchange plays the device's cycle: it takes in pending requests and publishes the counter.
 * Window boards also pass register accesses to their images, while the port board answers reads
 * from live image state. AxisChannelBoard has no images until Bind has found their cells.
 */
#include "sim/axis_images.h"

#include <algorithm>
#include <cmath>

#include "sim/mlink_board.h"
#include "sim/rtl8139_chip.h"
#include "sim/teb_board.h"

namespace sim {

namespace {

uint32_t Field(const uint8_t* p, unsigned bytes) { return bytes == 2 ? Le16(p) : Le32(p); }
void SetField(uint8_t* p, unsigned bytes, uint32_t value) {
  if (bytes == 2) {
    SetLe16(p, static_cast<uint16_t>(value));
  } else {
    SetLe32(p, value);
  }
}
uint32_t WithBits(uint32_t word, uint32_t mask, bool on) { return on ? word | mask : word & ~mask; }

// Flipping the sign bit and subtracting it again extends the sign: for 24 bits, 0xFFFFFF becomes
// 0x7FFFFF, less 0x800000 is -1. The bits must lie in 1 to 64.
int64_t SignExtend(uint32_t value, int bits) {
  const uint64_t sign = uint64_t{1} << (bits - 1);
  // A shift by 64 would be undefined, so the full width has its own mask.
  const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  const uint64_t v = value & mask;
  return static_cast<int64_t>((v ^ sign) - sign);
}

// Integer view of a device float (NaN, infinities and values past 32 bits as 0).
uint32_t FloatBits(float value) {
  if (!std::isfinite(value) || std::fabs(value) >= 4.0e9f) return 0;
  // Going through int64_t keeps negative values defined: -1.0 becomes 0xFFFFFFFF.
  return static_cast<uint32_t>(static_cast<int64_t>(value));
}

}  // namespace

// ---- latch channels ----

LatchChannelImage::LatchChannelImage(uint16_t type, uint8_t* cell, int counterBits,
                                     const LatchLayout& layout)
    : AxisImage(type, cell, counterBits), layout_(layout) {}

uint32_t LatchChannelImage::Status() const {
  return Field(cell_ + layout_.status, layout_.statusBytes);
}
uint32_t LatchChannelImage::Control() const {
  return Field(cell_ + layout_.control, layout_.controlBytes);
}
// Reads, changes and rewrites the whole field in the layout's width, so the other bits keep what
// they held.
void LatchChannelImage::SetStatusBits(uint32_t mask, bool on) {
  SetField(cell_ + layout_.status, layout_.statusBytes, WithBits(Status(), mask, on));
}
void LatchChannelImage::SetControlBits(uint32_t mask, bool on) {
  SetField(cell_ + layout_.control, layout_.controlBytes, WithBits(Control(), mask, on));
}
uint32_t LatchChannelImage::Latch(int input) const {
  return Le32(cell_ + (input == 2 ? layout_.latch2 : layout_.latch1));
}

// A latch takes the counter only while its input is armed and not yet latched.
bool LatchChannelImage::TakeLatch(uint32_t arm, uint32_t latched, uint32_t field) {
  if ((Control() & arm) == 0 || (Status() & latched) != 0) return false;
  // The value is stored before the flag goes up, so a set flag stands for a filled latch. The flag
  // then blocks further latches until it is cleared.
  SetLe32(cell_ + field, Counter());
  SetStatusBits(latched, true);
  return true;
}

bool LatchChannelImage::FireMark() {
  return TakeLatch(layout_.armInput1, layout_.latched1, layout_.latch1);
}

bool LatchChannelImage::FireProbe(int input) {
  if (input == 2) return TakeLatch(layout_.armInput2, layout_.latched2, layout_.latch2);
  // Input 1 and the mark are the same input here. The call is virtual, so a derived FireMark, such
  // as the preset load of CounterChannel32Image, also runs for a probe on input 1.
  return FireMark();
}

void LatchChannelImage::Exchange() {
  // An increment offset of 0 means the layout has no such field. Otherwise the field gets the
  // movement since the last exchange: from 100 to 90 it holds 0xFFFFFFF6, which is -10.
  if (layout_.increment != 0) {
    SetLe32(cell_ + layout_.increment, static_cast<uint32_t>(position_ - lastExchanged_));
  }
  lastExchanged_ = position_;
  WriteCounter();
}

void LatchChannelImage::WriteCounter() { SetLe32(cell_ + layout_.counter, Counter()); }

namespace {

// Shared by the 32-bit and 16-bit counter channels. The counter field is 4 bytes for both; a
// 16-bit channel leaves its upper half 0, because Counter has already cut the value to 16 bits.
LatchLayout CounterChannelLayout() {
  return {.control = 12,
          .controlBytes = 4,
          .counter = 20,
          .latch1 = 24,
          .latch2 = 28,
          .status = 32,
          .statusBytes = 4,
          .armInput1 = 1,
          .armInput2 = 2,
          .latched1 = 1,
          .latched2 = 2,
          .increment = 0,
          .bytes = 40};
}

}  // namespace

CounterChannel32Image::CounterChannel32Image(uint8_t* cell)
    : LatchChannelImage(11, cell, 32, CounterChannelLayout()) {}

// The latch receives the count from before the mark, and only then does the preset replace the
// position. Without an armed, empty latch the preset is not loaded either.
bool CounterChannel32Image::FireMark() {
  const bool load = (Control() & kLoadAtMark) != 0;
  if (!LatchChannelImage::FireMark()) return false;
  if (load) SetPosition(static_cast<int32_t>(Le32(cell_ + kPresetValue)));
  return true;
}

void CounterChannel32Image::Exchange() {
  if (Le32(cell_ + kPresetStrobe) != 0) {
    // Set quietly, because the base Exchange below writes the counter once with the new position.
    SetPositionQuietly(static_cast<int32_t>(Le32(cell_ + kPresetValue)));
    // Clearing the strobe makes the preset a single event; left set, it would pull the position
    // back at each exchange.
    SetLe32(cell_ + kPresetStrobe, 0);
  }
  LatchChannelImage::Exchange();
}

// The channel flags a pass through 0 in either direction (top byte 0xFF <-> 0x00).
void CounterChannel32Image::WriteCounter() {
  // Comparing top bytes catches steps near zero: from 0 to -1 the counter goes from 0x00000000 to
  // 0xFFFFFFFF and the flag goes up. Presets pass through here too, so a loaded value can raise
  // it. Nothing here lowers the flag.
  const uint32_t next = Counter();
  const uint32_t oldTop = lastCounter_ >> 24, newTop = next >> 24;
  if ((oldTop == 0xFF && newTop == 0x00) || (oldTop == 0x00 && newTop == 0xFF)) {
    SetStatusBits(kWrapped, true);
  }
  lastCounter_ = next;
  LatchChannelImage::WriteCounter();
}

CounterChannel16Image::CounterChannel16Image(uint16_t type, uint8_t* cell)
    : LatchChannelImage(type, cell, 16, CounterChannelLayout()) {}

// Type 201 counts in 16 bits and the other type in 32; the field offsets are the same for both.
SercosDriveImage::SercosDriveImage(uint16_t type, uint8_t* cell)
    : LatchChannelImage(type, cell, type == 201 ? 16 : 32,
                        {.control = kControl,
                         .controlBytes = 4,
                         .counter = kPosition,
                         .latch1 = kLatch1,
                         .latch2 = kLatch2,
                         .status = kStatus,
                         .statusBytes = 4,
                         .armInput1 = 1,
                         .armInput2 = 2,
                         .latched1 = 1,
                         .latched2 = 2,
                         .increment = 0,
                         .bytes = kBytes}) {}

Mechatrolink2DriveImage::Mechatrolink2DriveImage(uint8_t* cell)
    : LatchChannelImage(210, cell, 32,
                        {.control = kControl,
                         .controlBytes = 4,
                         .counter = kPosition,
                         .latch1 = kLatch1,
                         .latch2 = kLatch2,
                         .status = kStatus,
                         .statusBytes = 4,
                         .armInput1 = 1,
                         .armInput2 = 2,
                         .latched1 = 1,
                         .latched2 = 2,
                         .increment = kIncrement,
                         .bytes = kBytes}) {}

TebDriveImage::TebDriveImage(uint8_t* cell)
    : LatchChannelImage(220, cell, 32,
                        {.control = kControl,
                         .controlBytes = 4,
                         .counter = kPosition,
                         .latch1 = kLatch1,
                         .latch2 = kLatch2,
                         .status = kStatus,
                         .statusBytes = 4,
                         .armInput1 = 1,
                         .armInput2 = 2,
                         .latched1 = 1,
                         .latched2 = 2,
                         .increment = kIncrement,
                         .bytes = kBytes}) {}

// Control and status are 2-byte words, and both inputs share one latch field, so a later latch
// overwrites an earlier one. The arm bits sit one place above their flags: input 1 is armed by bit
// 1 and reported in bit 0.
EtherCatDriveImage::EtherCatDriveImage(uint8_t* cell)
    : LatchChannelImage(300, cell, 32,
                        {.control = kControl,
                         .controlBytes = 2,
                         .counter = kPosition,
                         .latch1 = kLatch,
                         .latch2 = kLatch,
                         .status = kStatus,
                         .statusBytes = 2,
                         .armInput1 = 1u << 1,
                         .armInput2 = 1u << 2,
                         .latched1 = 1,
                         .latched2 = 2,
                         .increment = 0,
                         .bytes = kBytes}) {}

BigEndianWordImage::BigEndianWordImage(uint8_t* cell) : AxisImage(1100, cell, 16) {}

// The cell itself is the counter, with no status or control around it.
void BigEndianWordImage::WriteCounter() { SetBe16(cell_, static_cast<uint16_t>(Counter())); }

// ---- Cavrel unit images ----

CavrelUnitImage::CavrelUnitImage(uint16_t type, uint8_t* statusImage, uint8_t* requestImage)
    : AxisImage(type, statusImage, 32), request_(requestImage) {}

// Puts the exact float into the device, even NaN or infinity, while the integer position keeps a
// usable value: 12.6 stays 12.6 in the cell and becomes position 13.
void CavrelUnitImage::SetFloatPosition(float value) {
  SetLeFloat(cell_ + kPosition, value);
  // llround is only defined for results that fit its integer type, so the value is clamped inside
  // the 64-bit range and non-finite input becomes 0.
  const float kept = std::isfinite(value) ? std::clamp(value, -4.0e18f, 4.0e18f) : 0.0f;
  SetPositionQuietly(std::llround(kept));
  // Stops Exchange from replacing the raw float with the rounded position.
  rawFloat_ = true;
}

void CavrelUnitImage::WriteCounter() {
  // An integer position takes over from a raw float. Past 2^24 the float in the cell is rounded,
  // while position_ stays exact.
  rawFloat_ = false;
  SetLeFloat(cell_ + kPosition, static_cast<float>(position_));
}

void CavrelUnitImage::SetSecondStatusBits(uint32_t mask, bool on) {
  SetLe32(cell_ + kSecondStatus, WithBits(SecondStatus(), mask, on));
}
void CavrelUnitImage::SetStatusBits(uint32_t mask, bool on) {
  SetLe32(cell_ + kStatusWord, WithBits(Status(), mask, on));
}
void CavrelUnitImage::SetControlBits(uint32_t mask, bool on) {
  SetLe32(request_ + kControlWord, WithBits(Control(), mask, on));
}

// The unit's homing in two steps: the switch while the request stands, the mark after the
// driver took the request back; the mark is the unit's new zero.
bool CavrelUnitImage::FireMark() {
  const uint32_t control = Control();
  const uint32_t second = SecondStatus();
  if ((control & kHomingRequest) != 0 && (second & kHomingSwitch) == 0) {
    SetSecondStatusBits(kHomingSwitch, true);
    return true;
  }
  if ((second & kHomingSwitch) != 0 && (control & kHomingRequest) == 0 &&
      (second & kHomingMark) == 0) {
    SetSecondStatusBits(kHomingMark, true);
    SetPosition(0);
    return true;
  }
  return false;
}

// The input number is ignored, as one probe word arms the unit. Disarm wins over arm, and a
// standing latched flag blocks a new capture until Exchange sees the disarm bit.
bool CavrelUnitImage::FireProbe(int) {
  const uint32_t probe = ProbeWord();
  if ((probe & kProbeArm) == 0 || (probe & kProbeDisarm) != 0 || (Status() & kProbeLatched) != 0) {
    return false;
  }
  SetLeFloat(cell_ + kLatchedPosition, FloatPosition());
  SetStatusBits(kProbeLatched, true);
  return true;
}

void CavrelUnitImage::Exchange() {
  if ((ProbeWord() & kProbeDisarm) != 0) SetStatusBits(kProbeLatched, false);
  constexpr uint32_t kHomingControl = (1u << 2) | (1u << 13) | (1u << 15);
  // Both homing flags drop together, and only once the mark was reported and bits 2, 13 and 15 of
  // the control word are all clear. FireMark then starts again with the switch step.
  if ((SecondStatus() & kHomingMark) != 0 && (Control() & kHomingControl) == 0) {
    SetSecondStatusBits(kHomingSwitch | kHomingMark, false);
  }
  if (!rawFloat_) WriteCounter();
}

Cavrel24Image::Cavrel24Image(uint8_t* statusImage, uint8_t* requestImage)
    : AxisImage(101, statusImage, 24), request_(requestImage) {}

// This unit carries its status and command words as floats holding whole numbers, so bit tests
// need the integer view.
uint32_t Cavrel24Image::Status() const { return FloatBits(LeFloat(cell_ + kDeviceStatus)); }
uint32_t Cavrel24Image::Control() const { return FloatBits(LeFloat(request_ + kCommand)); }

void Cavrel24Image::SetStatusBits(uint32_t mask, bool on) {
  // The bits go back as a number: status 1.0 with mask 2 set becomes 3.0.
  SetLeFloat(cell_ + kDeviceStatus, static_cast<float>(WithBits(Status(), mask, on)));
}

bool Cavrel24Image::FireProbe(int input) {
  const float command = LeFloat(request_ + kCommand);
  // The command is compared as a whole value, not by bits, so at most one input is armed at a
  // time.
  const int armed = command == kArmInput1 ? 1 : command == kArmInput2 ? 2 : 0;
  const uint32_t bit = input == 2 ? kInput2Latched : kInput1Latched;
  if (armed == 0 || armed != (input == 2 ? 2 : 1) || (Status() & bit) != 0) return false;
  SetLe32(cell_ + kLatch, Counter());
  SetStatusBits(bit, true);
  return true;
}

void Cavrel24Image::Exchange() {
  // A zero command acknowledges the latch: the whole status returns to 0, and the next arming
  // command can capture again.
  if (LeFloat(request_ + kCommand) == 0.0f) SetLeFloat(cell_ + kDeviceStatus, 0.0f);
  WriteCounter();
}

void Cavrel24Image::WriteCounter() { SetLe32(cell_ + kPosition, Counter()); }

// ---- type 103 ----

namespace {

void SetBigEndianBit(uint8_t* word, int n, bool on) {
  // Bits 0 to 7 lie in the second byte of a big-endian word: bit 10 is bit 2 of word[0]. The
  // caller keeps n within 0 to 15.
  uint8_t& byte = n < 8 ? word[1] : word[0];
  const uint8_t bit = static_cast<uint8_t>(1u << (n & 7));
  byte = on ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
}

void SetBigEndianBits(uint8_t* word, uint32_t mask, bool on) {
  SetBe16(word, static_cast<uint16_t>(WithBits(Be16(word), mask, on)));
}

}  // namespace

// The address counts 16-bit words. With address 10, feedback channel 1 and command channel 1, the
// status word is at byte 20, the counter at byte 24 and the mark shows in bit 3. Feedback channel
// 0 with command channel 1 gives -1, masked to 255, which FireMark refuses.
PlcDriveWordImage::PlcDriveWordImage(uint8_t* inputImage, uint8_t* outputImage, int address,
                                     int feedbackChannel, int commandChannel)
    : AxisImage(103, inputImage + 2 * address + 4 * feedbackChannel, 16),
      status_(inputImage + 2 * address),
      control_(outputImage + 2 * address),
      bit_((4 * feedbackChannel + commandChannel - 2) & 0xFF) {}

// The mark is a pulse: the bit stays up until the next Exchange, so a reader has to look before
// then. It needs no arming.
bool PlcDriveWordImage::FireMark() {
  if (bit_ > 15) return false;  // a bit outside the word never shows
  SetBigEndianBit(status_, bit_, true);
  pulse_ = true;
  return true;
}

void PlcDriveWordImage::SetStatusBits(uint32_t mask, bool on) {
  SetBigEndianBits(status_, mask, on);
}
void PlcDriveWordImage::SetControlBits(uint32_t mask, bool on) {
  SetBigEndianBits(control_, mask, on);
}

void PlcDriveWordImage::Exchange() {
  // Only a bit raised by FireMark is taken down; bits set through SetStatusBits stay.
  if (pulse_) SetBigEndianBit(status_, bit_, false);
  pulse_ = false;
  WriteCounter();
}

void PlcDriveWordImage::WriteCounter() { SetBe16(cell_, static_cast<uint16_t>(Counter())); }

// ---- type 1: counter chip ----

CounterChipImage::CounterChipImage(uint8_t* chip) : AxisImage(1, chip, 24) {}

void CounterChipImage::SetStatusBits(uint32_t mask, bool on) {
  cell_[kFlags] = static_cast<uint8_t>(WithBits(cell_[kFlags], mask, on));
}

// Serves the output latch one byte per read, low byte first: 0x123456 comes out as 0x56, 0x34,
// 0x12. Reads and writes share the byte pointer, so a sequence cut short shifts the next one
// unless command 0x01 resets it.
void CounterChipImage::OnRead(int64_t offset, unsigned width) {
  if (offset != kData || width != 1) return;
  cell_[kData] = static_cast<uint8_t>(outputLatch_ >> (8 * pointer_));
  pointer_ = (pointer_ + 1) % 3;
}

void CounterChipImage::OnWrite(int64_t offset, unsigned width, uint32_t value) {
  if (width != 1) return;
  if (offset == kCommand) {
    Command(static_cast<uint8_t>(value));
  } else if (offset == kData) {
    const int shift = 8 * pointer_;
    // Replaces just the byte under the pointer, so a full preset takes three writes.
    preset_ = (preset_ & ~(0xFFu << shift)) | (value & 0xFFu) << shift;
    pointer_ = (pointer_ + 1) % 3;
  }
}

// Each command is recorded, including those the switch ignores.
void CounterChipImage::Command(uint8_t command) {
  commands_.push_back(command);
  switch (command) {
    case 0x01:
      pointer_ = 0;
      break;
    case 0x02:
      // Copies the count once, so the three byte reads belong to one value even if the axis moves
      // between them.
      outputLatch_ = Counter();
      break;
    case 0x08:
      // The preset is a signed 24-bit number: 0xFFFFFF loads -1.
      SetPosition(SignExtend(preset_, 24));
      break;
    case 0x20:
      SetPosition(0);
      preset_ = outputLatch_ = 0;
      pointer_ = 0;
      indexMode_ = 0;
      cell_[kFlags] = 0;
      break;
    case 0x48:
    case 0x68:
      // Choosing an index action also rearms it, since FireIndex refuses while the fired flag is
      // up.
      indexMode_ = command;
      SetStatusBits(kFired, false);
      break;
    default:
      break;
  }
}

// The index (input 1, the mark) or latch input 2, when index control selects it: load the
// counter from the preset (0x48) or copy it to the output latch (0x68).
bool CounterChipImage::FireIndex(uint8_t input) {
  // The index control byte must equal the firing input. After one success the fired flag blocks
  // repeats until an index command or the reset command 0x20 clears it; the reset also drops the
  // chosen action.
  if (indexMode_ == 0 || cell_[kIndexControl] != input || (cell_[kFlags] & kFired) != 0) {
    return false;
  }
  if (indexMode_ == 0x48) {
    SetPosition(SignExtend(preset_, 24));
  } else {
    outputLatch_ = Counter();
  }
  SetStatusBits(kFired, true);
  return true;
}

// ---- type 2: 32-bit register board ----

Register32Image::Register32Image(uint8_t* board, int channel)
    : AxisImage(2, board, 32), channel_(channel) {}

// Two bits per channel from bit 18 up: channel 1 uses bits 18 and 19, channel 7 bits 30 and 31.
// The channel must be 1 to 7 to stay inside the word.
uint32_t Register32Image::MarkBits() const { return 3u << (18 + 2 * (channel_ - 1)); }

void Register32Image::SetControlBits(uint32_t mask, bool on) {
  SetBe32(cell_ + kControl, WithBits(Control(), mask, on));
}

// Loads the value register on the rising edge of the channel's enable bit. Because enabled_
// remembers the last state, calling this from both OnWrite and Exchange loads once per edge.
void Register32Image::TakeEnable() {
  const bool enabled = (Be32(cell_ + kEnable) & (1u << (channel_ - 1))) != 0;
  if (enabled && !enabled_) SetPosition(static_cast<int32_t>(Be32(cell_ + kValue)));
  enabled_ = enabled;
}

void Register32Image::OnWrite(int64_t offset, unsigned, uint32_t) {
  // A write that starts at another offset inside the register is noticed at the next Exchange.
  if (offset == kEnable) TakeEnable();
}

bool Register32Image::FireMark() {
  if ((Control() & MarkBits()) != MarkBits()) return false;
  SetPosition(static_cast<int32_t>(Be32(cell_ + kValue)));
  // Taking both bits back makes the mark a single event and tells the driver it happened. The
  // control word is shared by the channels, so just this channel's pair is touched.
  SetControlBits(MarkBits(), false);
  return true;
}

void Register32Image::Exchange() {
  TakeEnable();
  WriteCounter();
}

void Register32Image::WriteCounter() {
  SetBe32(cell_ + kCounters + 4 * (channel_ - 1), static_cast<uint32_t>(position_));
}

// ---- type 10: byte registers ----

ByteRegisterImage::ByteRegisterImage(uint8_t* inputBlock) : AxisImage(10, inputBlock, 16) {}

void ByteRegisterImage::SetStatusBits(uint32_t mask, bool on) {
  cell_[kStatus] = static_cast<uint8_t>(WithBits(cell_[kStatus], mask, on));
}

// Applies the control byte. Bits 0x0C both set load the preset at once, but only on the change to
// that state; 0x08 alone leaves the load to FireMark. Dropping 0x08 clears the mark flag.
void ByteRegisterImage::TakeControl(bool rearm) {
  const uint8_t control = Output()[kControl];
  if ((control & 0x0C) == 0x0C && (lastControl_ & 0x0C) != 0x0C) {
    // The cast to int16_t gives the preset its sign: bytes 0xFF 0xFF load -1.
    SetPosition(static_cast<int16_t>(Output()[kPreset] | Output()[kPreset + 1] << 8));
  }
  if ((control & 0x08) == 0) SetStatusBits(kMark, false);
  // Rearming needs an actual write. Exchange passes false, because a control byte that merely
  // still stands at armed would wipe a probe flag before the driver could read it.
  if (rearm && (control & 0x30) == 0x10) SetStatusBits(kProbe, false);
  lastControl_ = control;
}

void ByteRegisterImage::OnWrite(int64_t offset, unsigned, uint32_t) {
  if (offset == kOutputBlock + kControl) TakeControl(true);
}

bool ByteRegisterImage::FireMark() {
  // Armed means 0x08 without 0x04, and the flag must be down; the driver lowers it by taking 0x08
  // away.
  if ((Output()[kControl] & 0x0C) != 0x08 || (cell_[kStatus] & kMark) != 0) return false;
  SetPosition(static_cast<int16_t>(Output()[kPreset] | Output()[kPreset + 1] << 8));
  SetStatusBits(kMark, true);
  return true;
}

bool ByteRegisterImage::FireProbe(int) {
  // The probe is armed by 0x10 without 0x20. The flag holds the latch until the control byte is
  // written again with that arming.
  if ((Output()[kControl] & 0x30) != 0x10 || (cell_[kStatus] & kProbe) != 0) return false;
  SetLe16(cell_ + kLatch, static_cast<uint16_t>(Counter()));
  SetStatusBits(kProbe, true);
  return true;
}

void ByteRegisterImage::Exchange() {
  TakeControl(false);
  WriteCounter();
}

void ByteRegisterImage::WriteCounter() {
  SetLe16(cell_ + kCounter, static_cast<uint16_t>(Counter()));
}

// ---- window boards ----

AxisCounterBoard::AxisCounterBoard(uint16_t boardNumber, uint16_t type, std::vector<int> addresses)
    : WindowBoard(boardNumber), type_(type) {
  uint8_t* base = window_.Bytes();
  const uint32_t length = window_.Length();
  if (type == 1) {
    for (int address : addresses) {
      // The sign is tested first, since the length comparison is unsigned. An address whose pair
      // of chips would not fit in the window is skipped, leaving fewer images.
      if (address < 0 ||
          address + CounterChipImage::kSecondChip + CounterChipImage::kBytes > length)
        continue;
      AddImage(std::make_unique<CounterChipImage>(base + address));
      AddImage(std::make_unique<CounterChipImage>(base + address + CounterChipImage::kSecondChip));
    }
  } else if (type == 2) {
    for (int channel = 1; channel <= 7; ++channel) {
      // The seven channels share one register block, so they get the same base and tell themselves
      // apart by channel number.
      AddImage(std::make_unique<Register32Image>(base, channel));
    }
  } else if (type == 10) {
    for (int unit = 0; unit < 16; ++unit) {
      AddImage(std::make_unique<ByteRegisterImage>(base + 8 * unit));
    }
  }
  window_.OnRead([this](uint32_t offset, unsigned width) {
    // Each image sees each access, with the offset counted from its own cell: window offset 0x12
    // is 2 for a chip at 0x10 and negative for one higher up. The images pick out their own
    // registers.
    for (auto& image : images_) image->OnRead(offset - (image->Cell() - window_.Bytes()), width);
  });
  window_.OnWrite([this](uint32_t offset, unsigned width, uint32_t value) {
    for (auto& image : images_) {
      image->OnWrite(offset - (image->Cell() - window_.Bytes()), width, value);
    }
  });
}

void AxisCounterBoard::AddImage(std::unique_ptr<AxisImage> image) {
  images_.push_back(std::move(image));
}

void AxisCounterBoard::Exchange() {
  for (auto& image : images_) image->Exchange();
}

// ---- port board ----

PortCounterImage::PortCounterImage(AxisPortBoard& board, int channel)
    : AxisImage(40, nullptr, 16), board_(board), channel_(channel) {}

uint32_t PortCounterImage::Latch() const { return board_.latches_[channel_ - 1]; }
uint32_t PortCounterImage::Status() const { return board_.latched_; }
uint32_t PortCounterImage::Control() const { return board_.LatchControl(); }

bool PortCounterImage::FireProbe(int input) {
  // The low control byte arms a channel and the high byte selects input 2 for it: channel 3 is
  // armed by 0x0004, and 0x0400 moves it from input 1 to input 2.
  const uint32_t bit = 1u << (channel_ - 1);
  const uint16_t control = board_.LatchControl();
  const bool secondInput = (control & (bit << 8)) != 0;
  if ((control & bit) == 0 || secondInput != (input == 2) || (board_.latched_ & bit) != 0) {
    return false;
  }
  // The latch keeps 32 bits of the position, although the counter port shows 16.
  board_.latches_[channel_ - 1] = static_cast<uint32_t>(position_);
  board_.latched_ = static_cast<uint8_t>(board_.latched_ | bit);
  return true;
}

AxisPortBoard::AxisPortBoard() {
  for (int channel = 1; channel <= static_cast<int>(kChannels); ++channel) {
    images_.push_back(std::make_unique<PortCounterImage>(*this, channel));
  }
}

std::vector<uint8_t> AxisPortBoard::ConfigSpace() const { return PciConfigSpace(0x10B5, 0x9950); }

uint16_t AxisPortBoard::LatchControl() const {
  return static_cast<uint16_t>(ports_[kLatchPort] | ports_[kLatchPort + 1] << 8);
}

// Returns the stored port bytes, not the live counters and latch flags that ReadPort8 puts in
// their place.
uint16_t AxisPortBoard::Port16(uint32_t offset) const {
  if (offset + 1 >= kPortCount) return 0;
  return static_cast<uint16_t>(ports_[offset] | ports_[offset + 1] << 8);
}

std::vector<PortAccess> AxisPortBoard::Writes() const { return writes_; }

uint8_t AxisPortBoard::ReadPort8(uint32_t offset) {
  if (offset >= kPortCount) return 0xFF;
  if (offset < kChannels * kChannelStride) {
    const uint32_t channel = offset / kChannelStride, field = offset % kChannelStride;
    // The counter is computed at each byte read, low byte first, and is not held between the two.
    if (field < 2) return static_cast<uint8_t>(images_[channel]->Counter() >> (8 * field));
    if (field >= 4) return static_cast<uint8_t>(latches_[channel] >> (8 * (field - 4)));
  }
  // Reading the latch port gives the latched flags, not the arm bits last written there.
  if (offset == kLatchPort) return latched_;
  if (offset == kLatchPort + 1) return 0;
  return ports_[offset];
}

void AxisPortBoard::WritePort8(uint32_t offset, uint8_t value) {
  if (offset >= kPortCount) return;
  // Past the limit writes still take effect but are no longer recorded.
  if (writes_.size() < RegisterWriteLog::kMostEntries) {
    writes_.push_back({true, static_cast<uint16_t>(offset), value});
  }
  ports_[offset] = value;
  // With flags 0x05, writing 0x04 leaves 0x04. A channel is therefore rearmed by writing its bit
  // as 0 and then as 1.
  if (offset == kLatchPort) latched_ = static_cast<uint8_t>(latched_ & value);  // unarmed forget
}

// ---- record-based channels ----

uint8_t AxisPointKind(uint16_t type) {
  switch (type) {
    case 11:
      return 0x0B;
    case 20:
      return 0x0D;
    case 30:
      return 0x0C;
    case 40:
      return 0x10;
    case 50:
      return 0x19;
    case 60:
      return 0x23;
    case 61:
      return 0x24;
    case 200:
    case 201:
      return 0x11;
    case 210:
      return 0x13;
    case 220:
      return 0x12;
    case 300:
      return 0x1E;
    default:
      return 0;
  }
}

// Returns null for a missing cell or a type without an image here, which includes 40 although it
// has a point kind. The image keeps the cell pointer without owning it, so the memory must outlive
// the image.
std::unique_ptr<AxisImage> MakeAxisImage(uint16_t type, uint8_t* cell) {
  if (cell == nullptr) return nullptr;
  switch (type) {
    case 11:
      return std::make_unique<CounterChannel32Image>(cell);
    case 20:
    case 30:
    case 50:
    case 60:
    case 61:
      return std::make_unique<CounterChannel16Image>(type, cell);
    case 200:
    case 201:
      return std::make_unique<SercosDriveImage>(type, cell);
    case 210:
      return std::make_unique<Mechatrolink2DriveImage>(cell);
    case 220:
      return std::make_unique<TebDriveImage>(cell);
    case 300:
      return std::make_unique<EtherCatDriveImage>(cell);
    case 1100:
      return std::make_unique<BigEndianWordImage>(cell);
    default:
      return nullptr;
  }
}

AxisChannelBoard::AxisChannelBoard(uint16_t type, int unit, int first, int channels)
    : type_(type), unit_(unit), first_(first), channels_(channels) {
  // The carrier supplies the bus side of the board. Types without one fall back to the SimBoard
  // defaults in the forwarding methods below.
  if (type == 220) carrier_ = std::make_unique<TebBoard>(0);
  if (type == 20) carrier_ = std::make_unique<Rtl8139Chip>();
  if (type == 11 || type == 210) carrier_ = MakeMechatrolinkCarrier(type);
}

AxisChannelBoard::~AxisChannelBoard() = default;

std::vector<uint8_t> AxisChannelBoard::ConfigSpace() const {
  return carrier_ != nullptr ? carrier_->ConfigSpace() : SimBoard::ConfigSpace();
}
std::vector<wdm::SimBoard::MemoryWindow> AxisChannelBoard::MemoryWindows() {
  return carrier_ != nullptr ? carrier_->MemoryWindows() : SimBoard::MemoryWindows();
}
uint32_t AxisChannelBoard::PortCount() const {
  return carrier_ != nullptr ? carrier_->PortCount() : SimBoard::PortCount();
}
int AxisChannelBoard::PortBar() const {
  return carrier_ != nullptr ? carrier_->PortBar() : SimBoard::PortBar();
}
uint8_t AxisChannelBoard::ReadPort8(uint32_t offset) {
  return carrier_ != nullptr ? carrier_->ReadPort8(offset) : SimBoard::ReadPort8(offset);
}
void AxisChannelBoard::WritePort8(uint32_t offset, uint8_t value) {
  // Without a carrier the write is dropped.
  if (carrier_ != nullptr) carrier_->WritePort8(offset, value);
}
bool AxisChannelBoard::HasInterrupt() const {
  return carrier_ != nullptr ? carrier_->HasInterrupt() : SimBoard::HasInterrupt();
}
void AxisChannelBoard::Attach(const wdm::InterruptLine* line) {
  if (carrier_ != nullptr) carrier_->Attach(line);
}
void AxisChannelBoard::Detach() {
  if (carrier_ != nullptr) carrier_->Detach();
}

// Packs kind, unit and channel, with bits 8 to 15 left 0: type 11, unit 2, channel 1 gives
// 0x0B020001.
uint32_t AxisChannelBoard::Point(int n) const {
  return static_cast<uint32_t>(AxisPointKind(type_)) << 24 |
         static_cast<uint32_t>(unit_ & 0xFF) << 16 | static_cast<uint32_t>((first_ + n) & 0xFF);
}

// Creates the images from the cells the finder returns, and may be called again when cells move. A
// missing cell leaves its channel null and makes the result false, but the other channels are
// still bound.
bool AxisChannelBoard::Bind(const AxisCellFinder& find) {
  if (AxisPointKind(type_) == 0 || !find) return false;
  bool all = true;
  images_.resize(static_cast<size_t>(channels_));
  for (int n = 0; n < channels_; ++n) {
    const int64_t kept = images_[n] != nullptr ? images_[n]->Position() : 0;
    // Replaces the old image, so pointers obtained from Image before this call are no longer
    // valid. Of the old state only the position is carried over.
    images_[n] = MakeAxisImage(type_, find(Point(n)));
    if (images_[n] == nullptr) {
      all = false;
      continue;
    }
    images_[n]->SetPosition(kept);
  }
  return all;
}

AxisImage* AxisChannelBoard::Image(int channel) {
  // Channels are numbered from first_, not from 0. An unknown or unbound channel gives null.
  const int n = channel - first_;
  if (n < 0 || n >= static_cast<int>(images_.size())) return nullptr;
  return images_[n].get();
}

void AxisChannelBoard::Exchange() {
  for (auto& image : images_) {
    if (image != nullptr) image->Exchange();
  }
}

void RegisterAxisImageModels(wdm::BoardModels& models) {
  models.Register("AxisChannels", [](const wdm::BoardSettings& s) {
    // Limits are applied in 64 bits before the cast, so a huge setting cannot turn negative. First
    // 250 allows at most 6 channels, 250 to 255, which keeps the channel within the one byte Point
    // gives it.
    const int first = static_cast<int>(std::min<uint64_t>(s.Get("first", 1), 255));
    const int channels = static_cast<int>(std::min<uint64_t>(s.Get("channels", 1), 256 - first));
    return std::make_unique<AxisChannelBoard>(static_cast<uint16_t>(s.Get("type", 0)),
                                              static_cast<int>(s.Get("unit", 0) & 0xFF), first,
                                              channels);
  });
  models.Register("AxisCounterBoard", [](const wdm::BoardSettings& s) {
    std::vector<int> addresses{static_cast<int>(s.Get("address", 0) & 0xFF)};
    // The second address is optional; for type 1 it adds another pair of chips.
    if (const auto second = s.Find("address2"))
      addresses.push_back(static_cast<int>(*second & 0xFF));
    return std::make_unique<AxisCounterBoard>(static_cast<uint16_t>(s.Get("board", 0x42)),
                                              static_cast<uint16_t>(s.Get("type", 1)), addresses);
  });
  models.Register("AxisPortBoard",
                  [](const wdm::BoardSettings&) { return std::make_unique<AxisPortBoard>(); });
}

}  // namespace sim
