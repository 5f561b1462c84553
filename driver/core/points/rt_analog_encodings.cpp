/*
 * Turns signed 16-bit analog values into the raw form a board kind keeps in its image, and raw
 * forms back into values. Presetting, writing and reading each switch on the board kind, then go
 * through the encoders and store helpers above them. The image is a memory address except for kind
 * 20, where it is an I/O port number. Nothing is kept between calls, and a kind without a case is
 * left untouched, with only the read reporting it.
 */
#include "driver/core/points/rt_analog_encodings.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/core/frame/rt_wire.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/port_space.h"
#include "platform/wdm/timer.h"

namespace {

uint8_t* At(uintptr_t image, int64_t offset) { return reinterpret_cast<uint8_t*>(image) + offset; }

// Channels count from 1 and take two bytes each: channel 3 lies at offset 4. Channel 0 would land
// in front of the image.
int64_t ChannelOffset(int channel) { return 2 * int64_t{channel - 1}; }

int32_t Clamp(int32_t v, int32_t low, int32_t high) { return std::clamp(v, low, high); }

void StoreBigEndian16(uint8_t* cell, uint16_t value) {
  cell[0] = static_cast<uint8_t>(value >> 8);
  cell[1] = static_cast<uint8_t>(value);
}

void StoreBigEndian32(uint8_t* cell, uint32_t value) {
  for (int i = 0; i < 4; ++i) cell[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Board windows: every access goes through the register accessors.
void Register16(uintptr_t image, int64_t offset, uint16_t value) {
  wdm::WRITE_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(At(image, offset)), value);
}
void Register32(uintptr_t image, int64_t offset, uint32_t value) {
  wdm::WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(At(image, offset)), value);
}
void Register16Twice(uintptr_t image, int64_t offset, uint16_t value) {
  Register16(image, offset, value);
  Register16(image, offset, value);
}

// The value goes in after offset 34 is cleared and before it is set to 15, so keep this order.
// Offsets 32 and 34 are also where channels 17 and 18 would fall, so the channel must stay at 16
// or below.
void WriteKind3(uintptr_t image, int channel, int16_t v) {
  Register16Twice(image, 34, 0);
  Register16Twice(image, 32, 1);
  Register16Twice(image, ChannelOffset(channel), RtEncodeKind3(v));
  Register16Twice(image, 34, 15);
}

// The flag picks the cell and leaves the sign alone: -5 inverted puts -5.0 at 16 and 0.0 at 12.
// Clearing the other cell drops what an earlier write with the opposite flag left there.
void WriteKind13(uintptr_t image, bool inverted, int16_t v) {
  const float value = static_cast<float>(v);
  RtStore<float>(At(image, inverted ? 16 : 12), value);
  RtStore<float>(At(image, inverted ? 12 : 16), 0.0f);
  *At(image, 1) = 8;
  // Only bit 0 is added; the word's other bits survive because it is read back first.
  RtStore<uint32_t>(At(image, 20), RtLoad<uint32_t>(At(image, 20)) | 0x1);
}

// The driver time of the poll, or none without a kernel (the count alone bounds it then).
bool DriverTime(int64_t* now) {
  if (wdm::CurrentKernelOrNull() == nullptr) return false;
  *now = wdm::KeQueryInterruptTime();
  return true;
}

// Clears the control byte, then polls its bit 0 until the sample is ready. The sample is unsigned
// and sits in the upper 12 bits, so 0x8000 gives 2048. On a timeout the caller's value is left as
// it was.
RtPlcStatus ConvertKind2(uintptr_t image, int channel, int16_t* value) {
  const int64_t block = channel == 2 ? 32 : 0;
  auto* control = reinterpret_cast<volatile uint8_t*>(At(image, block + 10));
  auto* sample = reinterpret_cast<volatile uint16_t*>(At(image, block + 12));
  wdm::WRITE_REGISTER_UCHAR(control, 0);
  int64_t start = 0;
  const bool timed = DriverTime(&start);
  for (uint32_t poll = 0; poll < kRtConversionPollLimit; ++poll) {
    if ((wdm::READ_REGISTER_UCHAR(control) & 0x1) != 0) {
      *value = static_cast<int16_t>(wdm::READ_REGISTER_USHORT(sample) >> 4);
      return RtPlcStatus::kOk;
    }
    int64_t now = 0;
    // Checked after the ready bit, so a conversion found finished counts even when the time is
    // already up.
    if (timed && DriverTime(&now) && now - start > kRtConversionWaitUnits) break;
  }
  return RtPlcStatus::kConversionTimeout;
}

}  // namespace

// Zero and above count up from 4096, negatives down from 4095: 0 gives 4096, -1 gives 4094, and
// -5000 is held at 0.
uint16_t RtEncodeKind3(int16_t v) {
  const int32_t value = v;
  return static_cast<uint16_t>(value >= 0 ? 4096 + std::min(value, 4095)
                                          : 4095 - std::min(-value, 4095));
}

uint16_t RtEncodeKind5(int16_t v) { return static_cast<uint16_t>(Clamp(v, -2048, 2047) + 2048); }

// Same codes as kind 5 within -2048 to 2047 (0 gives 0x800), but by masking, not clamping: 2048
// wraps to 0.
uint16_t RtEncodeKind6(int16_t v) { return static_cast<uint16_t>((int32_t{v} - 2048) & 0xFFF); }

// The channel travels in the top four bits, counted from 0: value 0 on channel 3 gives 0x2800.
uint16_t RtEncodeKind11(int16_t v, int channel) {
  return static_cast<uint16_t>(RtEncodeKind6(v) | ((channel - 1) & 0xF) << 12);
}

uint16_t RtEncodeOffset14(int16_t v) { return static_cast<uint16_t>(Clamp(v, -8192, 8191) + 8192); }

// The range is symmetric, so -2048 is raised to -2047 and the codes run from 0 to 4094 with zero
// at 2047.
uint16_t RtEncodeKind29(int16_t v) { return static_cast<uint16_t>(Clamp(v, -2047, 2047) + 2047); }

// Bit 11 is the sign and the upper four bits are ignored: 0x7FF gives 2047, 0x800 gives -2048.
int16_t RtDecodeSigned12(uint16_t raw) {
  const int32_t bits = raw & 0xFFF;
  return static_cast<int16_t>(bits >= 0x800 ? bits - 0x1000 : bits);
}

void RtInitAnalogImage(int boardKind, uintptr_t image, bool output) {
  switch (boardKind) {
    case 12:
      if (!output) return;
      // 8192 is what RtEncodeOffset14 makes of 0, so the preset equals a written zero.
      RtStore<float>(At(image, 8), 8192.0f);
      *At(image, 1) = 8;
      return;
    case 15:
    case 17:
    case 28:
    case 30:
      RtStore<uint32_t>(At(image, 16), 0);
      return;
    case 7:
      RtStore<uint32_t>(At(image, 16), 0x8000);
      return;
    case 16:
      if (output) RtStore<uint32_t>(At(image, 0), 0);
      return;
    default:
      return;
  }
}

void RtWriteAnalogImage(int boardKind, uintptr_t image, int channel, bool inverted, int16_t v) {
  switch (boardKind) {
    case 2:
      Register16(image, channel == 2 ? 40 : 8, static_cast<uint16_t>(v));
      return;
    case 3:
      WriteKind3(image, channel, v);
      return;
    case 4: {
      // The bytes are laid out top first in a local buffer and reloaded as one word, so the board
      // gets a single 32-bit access.
      uint8_t bytes[4];
      StoreBigEndian32(bytes, static_cast<uint32_t>(int32_t{v}));
      Register32(image, 40 + 4 * int64_t{channel - 1}, RtLoad<uint32_t>(bytes));
      return;
    }
    case 5:
      RtStore<uint16_t>(At(image, ChannelOffset(channel)), RtEncodeKind5(v));
      return;
    case 25:
      RtStore<uint16_t>(At(image, ChannelOffset(channel)), static_cast<uint16_t>(v << 4));
      return;
    case 26:
      RtStore<int16_t>(At(image, ChannelOffset(channel)), v);
      return;
    case 6:
      StoreBigEndian16(At(image, ChannelOffset(channel)), RtEncodeKind6(v));
      return;
    case 11:
      StoreBigEndian16(At(image, 0), RtEncodeKind11(v, channel));
      return;
    case 7:
      // Maps -32767..32767 onto 0..65534; the 16-bit cast keeps the word's upper half zero.
      RtStore<uint32_t>(At(image, 16), static_cast<uint16_t>(int32_t{v} + 32767));
      return;
    case 12:
      RtStore<float>(At(image, 8), static_cast<float>(RtEncodeOffset14(v)));
      *At(image, 1) = 8;
      return;
    case 13:
      WriteKind13(image, inverted, v);
      return;
    case 15:
    case 17:
    case 28:
    case 30:
      RtStore<int32_t>(At(image, 16), v);
      return;
    case 16:
      RtStore<int32_t>(At(image, 0), v);
      return;
    case 20:
      wdm::WRITE_PORT_USHORT(static_cast<uint32_t>(image), RtEncodeOffset14(v));
      return;
    case 29:
      RtStore<uint16_t>(At(image, 0), RtEncodeKind29(v));
      return;
    default:
      return;
  }
}

RtPlcStatus RtReadAnalogImage(int boardKind, uintptr_t image, int channel, int16_t* value) {
  switch (boardKind) {
    case 2:
      return ConvertKind2(image, channel, value);
    case 12: {
      const float f = RtLoad<float>(At(image, 8));
      // Bounded before the cast, since converting a float outside the int16_t range is undefined;
      // NaN and infinities read as 0.
      const float bounded = std::isfinite(f) ? std::clamp(f, -32768.0f, 32767.0f) : 0.0f;
      *value = static_cast<int16_t>(std::nearbyint(bounded));
      return RtPlcStatus::kOk;
    }
    case 16:
    case 19:
    case 27:
      *value = static_cast<int16_t>(RtLoad<uint32_t>(At(image, 0)) & 0xFFFF);
      return RtPlcStatus::kOk;
    case 29:
      *value = static_cast<int16_t>(RtLoad<uint32_t>(At(image, 0)) & 0xFFF);
      return RtPlcStatus::kOk;
    case 20:
      *value = RtDecodeSigned12(wdm::READ_PORT_USHORT(static_cast<uint32_t>(image)));
      return RtPlcStatus::kOk;
    case 5:
    case 26:
      *value = RtLoad<int16_t>(At(image, ChannelOffset(channel)));
      return RtPlcStatus::kOk;
    case 25:
      *value = static_cast<int16_t>(RtLoad<int16_t>(At(image, ChannelOffset(channel))) >> 4);
      return RtPlcStatus::kOk;
    default:
      return RtPlcStatus::kAnalogNotDeclared;
  }
}
