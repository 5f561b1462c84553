/*
 * Keeps the core's digital and analog point tables: declares points, reads and writes them, and
 * drives them for the tick through TablePoints. A declaration finds the image of the board, claims
 * or reuses a module for it and binds the point to that module by number. Reads and writes then go
 * from point to module to image, with the board kind choosing how the cells are reached. Digital
 * points keep the level of the image in their state, and inversion is applied between that level
 * and the caller's value. The tables lie in the core's own memory, so each access starts from the
 * current core.
 */
#include "driver/core/points/rt_points.h"

#include <cstring>

#include "driver/core/points/rt_analog_encodings.h"
#include "driver/core/points/rt_point_images.h"
#include "driver/core/points/rt_point_services.h"
#include "platform/wdm/io_memory.h"

namespace {

// ---- tables -------------------------------------------------------------------------------

RtDigitalPoint* DigitalPointOf(RtDigitalTable& t, bool output, uint32_t n) {
  // Inputs come first and outputs follow in the same array: with 100 inputs, output 5 is element
  // 104. The caller must have checked n with InPoints, since 0 would wrap.
  return &t.points[output ? t.inputs + n - 1 : n - 1];
}
RtAnalogPoint* AnalogPointOf(RtAnalogTable& t, bool output, uint32_t n) {
  return &t.points[output ? t.inputs + n - 1 : n - 1];
}
bool InPoints(uint32_t n, uint32_t count) { return n >= 1 && n <= count; }

// ---- digital rules by board kind ----------------------------------------------------------

enum class Access { kBytes, kBigEndianWords, kKind1, kKind2, kKind4, kKind12, kKind24 };

// What a board kind allows. The defaults describe an unknown kind, which the declaration refuses
// by known alone.
struct DigitalRule {
  bool known = false;
  bool inputs = true;
  bool outputs = true;
  int inputBits = 0;
  int outputBits = 0;
  Access access = Access::kBytes;
};

constexpr DigitalRule Both(int bits, Access access = Access::kBytes) {
  return DigitalRule{true, true, true, bits, bits, access};
}
constexpr DigitalRule Split(int in, int out, Access access = Access::kBytes) {
  return DigitalRule{true, true, true, in, out, access};
}
constexpr DigitalRule InputsOnly(int bits, Access access = Access::kBytes) {
  return DigitalRule{true, true, false, bits, 0, access};
}

// Where the size depends on the address, the bits are those left from that word to the end: kind 0
// at address 60 has (64 - 60) * 16 = 64. The bit of a declaration is counted from its address, not
// from the start of the image.
constexpr DigitalRule DigitalRuleOf(int kind, int32_t a) {
  switch (kind) {
    case 0:
      return Both((64 - a) * 16);
    case 100:
      return Both((128 - a) * 16);
    case 1:
      return Both(kRtReverseMapBits, Access::kKind1);
    case 2:
      return Split(16, 4, Access::kKind2);
    case 3:
      return Both(64);
    case 4:
      return InputsOnly(6, Access::kKind4);
    case 5:
      return Both((768 - a) * 16);
    case 6:
    case 11:
      return Both((256 - a) * 16, Access::kBigEndianWords);
    case 7:
    case 28:
      return Both(32);
    case 8:
    case 9:
    case 17:
    case 25:
      return Both(48);
    case 14:
      return Both(8);
    case 12:
      return Split(8, 1, Access::kKind12);
    case 13:
    case 23:
    case 27:
      return Both(32);
    case 15:
      return InputsOnly(8);
    case 18:
    case 26:
      return Split(3, 1);
    case 20:
    case 22:
    case 29:
    case 30:
      return Both(16);
    case 21:
      return Both(40);
    case 24:
      return Split(16, 1, Access::kKind24);
    default:
      return {};
  }
}

// Bytes from the module's image that the kind may touch for bits 1..bits.
uint64_t DigitalExtent(const DigitalRule& rule, bool output) {
  // The extent covers all bits the kind offers, not just the declared one, because a later
  // declaration can bind another bit to the same module.
  const uint64_t bits = static_cast<uint64_t>(output ? rule.outputBits : rule.inputBits);
  switch (rule.access) {
    case Access::kBytes:
      return (bits + 7) / 8;
    case Access::kBigEndianWords:
      return (bits + 15) / 16 * 2;
    case Access::kKind1:
      return 71;  // groups at 0-2 and 64-66, read back 4 further
    case Access::kKind2:
      // Outputs use bytes 2 and 34, inputs bytes 0 and 32, so the size is the higher offset plus
      // one.
      return output ? 35 : 33;
    case Access::kKind4:
      return 16;
    case Access::kKind12:
      return 20;
    case Access::kKind24:
      // Input bits 9 to 16 reach byte 35; the single output stays in byte 0.
      return output ? 1 : 36;
  }
  return 0;
}

// The access of each board kind a module can hold, worked out once: a point's read or write
// looks its module's access up instead of going through the rules.
struct AccessTable {
  Access of[256];
};
constexpr AccessTable MakeAccessTable() {
  AccessTable table{};
  // Address 0 will do, because the address changes only the bit counts of a rule, never its
  // access.
  for (int kind = 0; kind < 256; ++kind) table.of[kind] = DigitalRuleOf(kind, 0).access;
  return table;
}
constexpr AccessTable kAccessOfKind = MakeAccessTable();

constexpr Access AccessOf(uint8_t kind) { return kAccessOfKind.of[kind]; }

// The kinds the inline read serves itself (rt_points.h), from the same rules.
constexpr rt_points_internal::PlainBitKinds MakePlainBitKinds() {
  rt_points_internal::PlainBitKinds kinds{};
  for (int kind = 0; kind < 256; ++kind) kinds.of[kind] = AccessOf(uint8_t(kind)) == Access::kBytes;
  return kinds;
}

// ---- digital image access -----------------------------------------------------------------

uint8_t* Bytes(const RtDigitalModule& m) { return reinterpret_cast<uint8_t*>(m.image); }

struct BitCell {
  uint8_t* byte;
  uint8_t mask;
  bool board;  // a board window: reached through the register accessors
};

// access: AccessOf(m.boardKind), which the caller has looked up already.
BitCell CellOf(const RtDigitalModule& m, Access access, bool output, int bit) {
  const int b = bit - 1;
  uint8_t* image = Bytes(m);
  switch (access) {
    case Access::kBigEndianWords: {
      // The low byte of a big-endian word comes second. Bit 20 has b = 19, so word 1 and bit 3 in
      // it: byte 3, mask 0x08. Bit 9 goes to byte 0, mask 0x01.
      const int word = b / 16, inWord = b % 16;
      return {image + 2 * word + (inWord < 8 ? 1 : 0), uint8_t(1u << (inWord % 8)), false};
    }
    case Access::kKind2:
      // Two outputs per byte: bits 1 and 2 are masks 1 and 2 at +2, bits 3 and 4 the same masks at
      // +34.
      if (output) return {image + (b < 2 ? 2 : 34), uint8_t(1u << (b < 2 ? b : b - 2)), true};
      return {image + (b < 8 ? 0 : 32), uint8_t(1u << (b % 8)), true};
    case Access::kKind4:  // bit b of the big-endian 32-bit word at +12
      // The kind has six inputs, so b / 8 is 0 and they all lie in the byte at +15.
      return {image + 12 + (3 - b / 8), uint8_t(1u << (b % 8)), true};
    case Access::kKind24:
      // Bit 1 is in byte 0, while bits 2 to 8 are in byte 34 and 9 to 16 in byte 35. They keep
      // their place within the byte, so bit 2 has mask 0x02.
      if (!output && b > 0) return {image + 34 + b / 8, uint8_t(1u << (b % 8)), false};
      return {image + b / 8, uint8_t(1u << (b % 8)), false};
    default:
      return {image + b / 8, uint8_t(1u << (b % 8)), false};
  }
}

uint8_t ReadByte(const BitCell& c) { return c.board ? wdm::READ_REGISTER_UCHAR(c.byte) : *c.byte; }
void WriteByte(const BitCell& c, uint8_t value) {
  if (c.board) {
    wdm::WRITE_REGISTER_UCHAR(c.byte, value);
  } else {
    *c.byte = value;
  }
}

float LoadFloat(const uint8_t* cell) {
  float f;
  // Copied byte by byte, since the image gives no promise of alignment for a float and is not a
  // float object to the compiler.
  std::memcpy(&f, cell, sizeof f);
  return f;
}
void StoreFloat(uint8_t* cell, float f) { std::memcpy(cell, &f, sizeof f); }

// Board kind 1: six groups of eight bits, written at these offsets and read 4 further.
constexpr int kKind1Groups = 6;
constexpr uint32_t kKind1GroupOffset[kKind1Groups] = {0, 1, 2, 64, 65, 66};
constexpr uint32_t kKind1ReadBack = 4;

// 0xFF with a 0 for each output of the group whose logical state is 0.
void WriteKind1Group(RtDigitalTable& t, const RtDigitalModule& m, int group) {
  // The group is rebuilt from the states of its points, not from the register, because the
  // read-back lies at another offset. With an output in state 0 on the first bit and one in state
  // 1 on the third, the byte is 0xFE.
  uint8_t value = 0xFF;
  for (int i = 0; i < 8; ++i) {
    // The map holds the point's place in the table plus one; 0 means that no point was declared on
    // this bit.
    const uint16_t index = m.reverseMap[group * 8 + i];
    if (index == 0 || index > t.inputs + t.outputs) continue;
    const RtDigitalPoint& p = t.points[index - 1];
    // Inputs and undeclared bits stay 1.
    if ((p.flags & kRtDirectionOutput) != 0 && p.state == 0) value &= uint8_t(~(1u << i));
  }
  wdm::WRITE_REGISTER_UCHAR(Bytes(m) + kKind1GroupOffset[group], value);
}

void WriteKind1GroupsOnce(RtDigitalTable& t, RtDigitalModule& m) {
  // The first read of a module writes all six groups, even if single groups were written before;
  // WriteKind1Group alone does not set the flag.
  if ((m.state & kRtGroupsWritten) != 0) return;
  for (int g = 0; g < kKind1Groups; ++g) WriteKind1Group(t, m, g);
  m.state = static_cast<uint16_t>(m.state | kRtGroupsWritten);
}

// Puts the point's logical state into the image.
void WriteImageBit(RtDigitalTable& t, RtDigitalModule& m, const RtDigitalPoint& p, bool output) {
  const int b = p.bit - 1;
  const Access access = AccessOf(m.boardKind);
  switch (access) {
    case Access::kKind1:
      // The caller must have stored the new state in the point already, since the group is
      // composed from the table.
      WriteKind1Group(t, m, b / 8);
      return;
    case Access::kKind12:
      StoreFloat(Bytes(m) + 12, p.state != 0 ? 1.0f : 0.0f);
      // Written for state 0 as well as for state 1, after the float is in place.
      Bytes(m)[1] = 8;
      return;
    default: {
      const BitCell c = CellOf(m, access, output, p.bit);
      const uint8_t old = ReadByte(c);
      // Reads the byte, changes one bit and writes it back, so the other points in the byte keep
      // their level. The two steps are not atomic: nothing else may write the byte in between.
      WriteByte(c, p.state != 0 ? uint8_t(old | c.mask) : uint8_t(old & ~c.mask));
    }
  }
}

// The image's state of an input point.
uint8_t ReadImageBit(RtDigitalTable& t, RtDigitalModule& m, const RtDigitalPoint& p) {
  const int b = p.bit - 1;
  const Access access = AccessOf(m.boardKind);
  switch (access) {
    case Access::kKind1: {
      // Must come before the read, so that the outputs of the board have been driven from the
      // table at least once.
      WriteKind1GroupsOnce(t, m);
      m.lastReadGroup = static_cast<uint8_t>(b / 8);
      const uint8_t value =
          wdm::READ_REGISTER_UCHAR(Bytes(m) + kKind1GroupOffset[b / 8] + kKind1ReadBack);
      return (value >> (b % 8)) & 1;
    }
    case Access::kKind12: {
      // Bit 1 is the float at +12, the same cell an output writes; bits 2 to 8 come from the float
      // at +16.
      if (p.bit == 1) return LoadFloat(Bytes(m) + 12) != 0.0f ? 1 : 0;
      const float f = LoadFloat(Bytes(m) + 16);
      // Converting a float outside the integer's range is undefined in C++. The range test also
      // fails for a NaN, which then reads as 0.
      const int64_t value = f >= -2.0e9f && f <= 2.0e9f ? static_cast<int64_t>(f) : 0;
      // Bit 2 is bit 9 of the number and bit 8 is bit 15: a float of 512.0 reads as 1 on bit 2 and
      // 0 on the others.
      return static_cast<uint8_t>((value >> (p.bit + 7)) & 1);
    }
    case Access::kBytes:  // the common case, CellOf's plain byte, without its dispatch
      return (Bytes(m)[b / 8] >> (b % 8)) & 1;
    default: {
      const BitCell c = CellOf(m, access, false, p.bit);
      return (ReadByte(c) & c.mask) != 0 ? 1 : 0;
    }
  }
}

RtDigitalModule* ModuleOf(RtDigitalTable& t, const RtDigitalPoint& p) {
  // Module numbers in a point start at 1, so 0 means not declared. The upper bound keeps a wrong
  // number from leading outside the table.
  return p.module >= 1 && p.module <= t.moduleCount ? &t.modules[p.module - 1] : nullptr;
}
RtAnalogModule* ModuleOf(RtAnalogTable& t, const RtAnalogPoint& p) {
  return p.module >= 1 && p.module <= t.moduleCount ? &t.modules[p.module - 1] : nullptr;
}

// ---- module scans -------------------------------------------------------------------------

enum class Scan { kFound, kFull, kConflict };

// Returns the module already bound to this image and kind, or the first empty one. Modules are
// taken from the front, so an empty one ends the search: no used module follows it. The index is
// set only for kFound.
template <typename Module>
Scan FindModule(Module* modules, uint32_t count, uintptr_t image, uint8_t boardKind,
                bool conflictRefuses, uint32_t* index) {
  for (uint32_t i = 0; i < count; ++i) {
    const Module& m = modules[i];
    if (m.image == 0 || (m.image == image && m.boardKind == boardKind)) {
      *index = i;
      return Scan::kFound;
    }
    // Kind 1 alone asks for this. For other kinds the same image under two board kinds simply gets
    // two modules.
    if (m.image == image && conflictRefuses) return Scan::kConflict;
  }
  return Scan::kFull;
}

// The declared direction: exactly one of input and output.
bool DirectionOf(uint16_t direction, bool* output) {
  // The inverted bit and other bits of the direction don't matter here; input and output together,
  // or neither, are refused.
  const uint16_t d = direction & (kRtDirectionInput | kRtDirectionOutput);
  if (d != kRtDirectionInput && d != kRtDirectionOutput) return false;
  *output = d == kRtDirectionOutput;
  return true;
}

// ---- analog rules -------------------------------------------------------------------------

struct AnalogRule {
  bool known = false;
  bool inputs = true;
  bool outputs = true;
};

// Most kinds drive outputs only, while 19 and 27 are read only. An unknown kind keeps known =
// false and is refused.
AnalogRule AnalogRuleOf(int kind) {
  switch (kind) {
    case 2:
    case 3:
    case 5:
    case 12:
    case 16:
    case 20:
    case 25:
    case 26:
    case 29:
      return {true, true, true};
    case 4:
    case 6:
    case 7:
    case 11:
    case 13:
    case 15:
    case 17:
    case 28:
    case 30:
      return {true, false, true};
    case 19:
    case 27:
      return {true, true, false};
    default:
      return {};
  }
}

bool AnalogChannelFits(const RtPointDeclaration& d) {
  const int ch = d.bitOrChannel;
  const int64_t a = d.address;
  switch (d.boardKind) {
    case 3:
      return ch >= 1 && ch <= 8;
    case 4:
      return ch >= 1 && ch <= 6;
    case 5:
    case 25:
    case 26:
      return ch >= 1 && a + ch - 1 <= 768;
    case 11:
    case 16:
      return ch >= 1 && ch <= 4;
    case 6:
      return ch >= 1 && a + ch - 1 <= 255;
    case 12:
    case 13:
      // The address is tested here because UnitAddress has already turned one such as 20 into unit
      // 1; without this the point would drive the wrong unit.
      return a >= 1 && a <= 12;
    case 7:
    case 15:
    case 17:
    case 19:
    case 20:
    case 27:
    case 28:
    case 29:
    case 30:
      // No channel limit of its own; the image lookup has already been given the channel or
      // refused the point.
      return true;
    default:
      return ch >= 1 && ch <= 2;
  }
}

uint64_t AnalogExtent(const RtPointDeclaration& d) {
  // A channel below 1 counts as 1, so that the multiplications below can't wrap.
  const uint64_t ch = d.bitOrChannel > 0 ? static_cast<uint64_t>(d.bitOrChannel) : 1;
  switch (d.boardKind) {
    case 2:
      // Ends with the sample word, which is at +44 for channel 2 and at +12 for channel 1.
      return ch == 2 ? 46 : 14;
    case 3:
      return 36;
    case 4:
      // The 32-bit value of channel 6 starts at 40 + 4 * 5 = 60 and ends at 64.
      return 40 + 4 * ch;
    case 5:
    case 6:
    case 25:
    case 26:
      return 2 * ch;
    case 7:
    case 15:
    case 17:
    case 28:
    case 30:
      return 20;
    case 11:
    case 20:
      return 2;
    case 12:
    case 13:
      return 24;
    default:
      return 4;
  }
}

// ---- the default point services -----------------------------------------------------------

class TablePoints final : public RtPointServices {
 public:
  RtPointCheck CheckDigitalPoint(uint16_t direction, uint16_t point) override;
  void SetBit(uint8_t polarity, uint8_t mask, uint32_t target) override;
  void ClearBit(uint8_t polarity, uint8_t mask, uint32_t target) override;
  void ResetOutputs() override;
  int TestBit(uint8_t polarity, uint8_t mask, uint32_t target) override;
};

// Sets the target to a level the caller has already worked out from the polarity. A point goes
// through RtWriteOutputBit and so respects its inversion; a byte is changed as it stands.
void DriveBit(uint8_t level, uint8_t mask, uint32_t target) {
  if (mask == 0) {
    // The output marker in bit 15 is dropped, since output numbers are plain here. A refused point
    // is passed over without a report.
    RtWriteOutputBit(static_cast<uint16_t>(target & 0x7FFF), level);
    return;
  }
  uint8_t* byte = RtByteOfBitTarget(target);
  if (byte == nullptr) return;
  *byte = level != 0 ? uint8_t(*byte | mask) : uint8_t(*byte & ~mask);
}

RtPointCheck TablePoints::CheckDigitalPoint(uint16_t direction, uint16_t point) {
  // Either the direction or the marker makes it an output: direction input with point 0x8005
  // checks output 5.
  const bool output = (direction & kRtPointOutput) != 0 || (point & kRtPointOutputMarker) != 0;
  const uint16_t n = point & 0x7FFF;
  // Accepted before the core is looked up, so an unused point passes even without a core.
  if (n == 0) return RtPointCheck{RtPointStatus::kOk, 0};
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return RtPointCheck{RtPointStatus::kPointOutOfRange, point};
  RtDigitalTable t = RtDigitalTableOf(*core);
  if (!InPoints(n, output ? t.outputs : t.inputs)) {
    return RtPointCheck{RtPointStatus::kPointOutOfRange, point};
  }
  const RtDigitalPoint& p = *DigitalPointOf(t, output, n);
  const uint8_t flag = output ? kRtDirectionOutput : kRtDirectionInput;
  if ((p.flags & flag) == 0 || p.module == 0) {
    return RtPointCheck{RtPointStatus::kPointNotDeclared, point};
  }
  // The marker is put back, so the result can be stored and later read by RtReadInputBit as the
  // output it is.
  return RtPointCheck{RtPointStatus::kOk,
                      static_cast<uint16_t>(output ? n | kRtPointOutputMarker : n)};
}

void TablePoints::SetBit(uint8_t polarity, uint8_t mask, uint32_t target) {
  if (polarity > 1 || target == 0) return;
  DriveBit(polarity, mask, target);
}

void TablePoints::ClearBit(uint8_t polarity, uint8_t mask, uint32_t target) {
  if (polarity > 1 || target == 0) return;
  // Polarity 0 clears to level 1 and polarity 1 to level 0, the opposite of SetBit.
  DriveBit(polarity ^ 1, mask, target);
}

int TablePoints::TestBit(uint8_t polarity, uint8_t mask, uint32_t target) {
  if (polarity > 1 || target == 0) return -1;
  uint8_t state = 0;
  if (mask == 0) {
    int16_t value = 0;
    // The target keeps its bit 15, so a point marked as an output is tested by its stored state.
    if (RtReadInputBit(static_cast<uint16_t>(target), &value) != RtPlcStatus::kOk) return -1;
    state = value != 0 ? 1 : 0;
  } else {
    const uint8_t* byte = RtByteOfBitTarget(target);
    if (byte == nullptr) return -1;
    state = (*byte & mask) != 0 ? 1 : 0;
  }
  return state == polarity ? 1 : 0;
}

void TablePoints::ResetOutputs() {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return;
  // With no alive point this is 0, which no n below equals, so every output is reset.
  const uint16_t alive = core->config->alivePoint & 0x7FFF;
  const uint32_t outputs = RtDigitalTableOf(*core).outputs;
  // Point numbers have 15 bits, and the limit also keeps n from wrapping in the cast. Undeclared
  // outputs are refused by the write and skipped. An inverted output gets the level 1, as 0 is the
  // value seen by the caller.
  for (uint32_t n = 1; n <= outputs && n <= 0x7FFF; ++n) {
    if (n != alive) RtWriteOutputBit(static_cast<uint16_t>(n), 0);
  }
  const uint32_t analogOutputs = RtAnalogTableOf(*core).outputs;
  for (uint32_t n = 1; n <= analogOutputs && n <= 0x7FFF; ++n) {
    RtWriteAnalogOutput(static_cast<uint16_t>(n), 0);
  }
}

}  // namespace

RtPointServices& RtTablePointServices() {
  // Built on first use, so it is ready no matter which translation unit calls first.
  static TablePoints points;
  return points;
}

// ---- tables -------------------------------------------------------------------------------

RtDigitalTable RtDigitalTableOf(RtCoreDescriptor& core) {
  // The block holds the header, then all modules, then the points. The table is only a set of
  // pointers and counts into the core, so it must not be kept once that core is replaced.
  RtDigitalTable t;
  uint8_t* data = core.digitalIo.data;
  t.header = reinterpret_cast<RtDigitalHeader*>(data);
  t.moduleCount = core.digitalIo.count;
  t.modules = reinterpret_cast<RtDigitalModule*>(data + kRtDigitalHeaderBytes);
  // The points start after room for all modules, used or not, so declaring a module never moves
  // them.
  t.points = reinterpret_cast<RtDigitalPoint*>(data + kRtDigitalHeaderBytes +
                                               t.moduleCount * kRtDigitalModuleBytes);
  t.inputs = core.counts.digitalInputs;
  t.outputs = core.counts.digitalOutputs;
  return t;
}

RtAnalogTable RtAnalogTableOf(RtCoreDescriptor& core) {
  RtAnalogTable t;
  uint8_t* data = core.analogIo.data;
  t.moduleCount = core.analogIo.count;
  t.modules = reinterpret_cast<RtAnalogModule*>(data + kRtAnalogHeaderBytes);
  t.points = reinterpret_cast<RtAnalogPoint*>(data + kRtAnalogHeaderBytes +
                                              t.moduleCount * kRtAnalogModuleBytes);
  t.inputs = core.counts.analogInputs;
  t.outputs = core.counts.analogOutputs;
  return t;
}

// ---- declarations -------------------------------------------------------------------------

RtPlcStatus RtDeclareDigitalPoint(const RtPointDeclaration& d) {
  // All tests run before the first write, so a refused declaration leaves modules, points and port
  // records as they were. Their order decides which status is returned when several things are
  // wrong.
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return RtPlcStatus::kNoCore;
  RtDigitalTable t = RtDigitalTableOf(*core);
  bool output = false;
  const DigitalRule rule = DigitalRuleOf(d.boardKind, d.address);
  if (!DirectionOf(d.direction, &output) || !rule.known ||
      (output ? !rule.outputs : !rule.inputs)) {
    return RtPlcStatus::kDigitalNotUsable;
  }
  const RtPointImage image = RtDigitalPointImage(*core, d, output);
  // Ensures that every bit the rule allows lies inside the image: 64 bits need 8 bytes from the
  // image's address on.
  if (!image.Usable() || DigitalExtent(rule, output) > image.bytes) {
    return RtPlcStatus::kDigitalNotUsable;
  }
  const uint8_t boardKind = static_cast<uint8_t>(d.boardKind);
  uint32_t index = 0;
  switch (
      FindModule(t.modules, t.moduleCount, image.address, boardKind, d.boardKind == 1, &index)) {
    case Scan::kConflict:
      return RtPlcStatus::kDigitalNotUsable;
    case Scan::kFull:
      return RtPlcStatus::kDigitalModulesFull;
    case Scan::kFound:
      break;
  }
  // The limit follows the direction: on kind 2 bit 5 is fine as an input but refused as an output.
  if (d.bitOrChannel < 1 || d.bitOrChannel > (output ? rule.outputBits : rule.inputBits)) {
    return RtPlcStatus::kBitOutOfRange;
  }
  if (!InPoints(d.point, output ? t.outputs : t.inputs)) return RtPlcStatus::kPointOutOfRange;

  RtDigitalModule& m = t.modules[index];
  // An empty module is claimed only now, when nothing can refuse the point any more. Otherwise a
  // failed declaration would use up a module.
  if (m.image == 0) {
    m.kind = kRtDigitalModuleKind;
    m.boardKind = boardKind;
    m.image = image.address;
    RtRegisterPortRecord(*core, image);
  }
  RtDigitalPoint& p = *DigitalPointOf(t, output, d.point);
  if (d.boardKind == 1) {
    // With 100 inputs, output 5 on bit 9 has index 104, and reverseMap[8] becomes 105.
    // WriteKind1Group takes the one off again.
    const uint32_t pointIndex = output ? t.inputs + d.point - 1 : d.point - 1u;
    m.reverseMap[d.bitOrChannel - 1] = static_cast<uint16_t>(pointIndex + 1);
  }
  p.flags = static_cast<uint8_t>(d.direction &
                                 (kRtDirectionInput | kRtDirectionOutput | kRtDirectionInverted));
  p.module = static_cast<uint16_t>(index + 1);
  p.bit = static_cast<uint16_t>(d.bitOrChannel);
  // Only the table is reset; the image keeps its level until the first write.
  p.state = 0;
  return RtPlcStatus::kOk;
}

RtPlcStatus RtDeclareAnalogPoint(const RtPointDeclaration& d) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return RtPlcStatus::kNoCore;
  RtAnalogTable t = RtAnalogTableOf(*core);
  bool output = false;
  const AnalogRule rule = AnalogRuleOf(d.boardKind);
  if (!DirectionOf(d.direction, &output) || !rule.known ||
      (output ? !rule.outputs : !rule.inputs)) {
    return RtPlcStatus::kAnalogNotUsable;
  }
  const RtPointImage image = RtAnalogPointImage(*core, d, output);
  if (!image.Usable()) return RtPlcStatus::kAnalogNotUsable;
  const uint8_t boardKind = static_cast<uint8_t>(d.boardKind);
  uint32_t index = 0;
  if (FindModule(t.modules, t.moduleCount, image.address, boardKind, false, &index) !=
      Scan::kFound) {
    return RtPlcStatus::kAnalogModulesFull;
  }
  // Comes before the extent, so a wrong channel gets its own status instead of kAnalogNotUsable.
  if (!AnalogChannelFits(d)) return RtPlcStatus::kChannelOutOfRange;
  if (AnalogExtent(d) > image.bytes) return RtPlcStatus::kAnalogNotUsable;
  if (!InPoints(d.point, output ? t.outputs : t.inputs)) return RtPlcStatus::kAnalogPointOutOfRange;

  RtAnalogModule& m = t.modules[index];
  if (m.image == 0) {
    m.kind = kRtAnalogModuleKind;
    m.index = static_cast<uint16_t>(index + 1);
    m.boardKind = boardKind;
    m.image = image.address;
  }
  RtAnalogPoint& p = *AnalogPointOf(t, output, d.point);
  uint8_t flags = static_cast<uint8_t>(
      d.direction & (kRtDirectionInput | kRtDirectionOutput | kRtDirectionInverted));
  // Kind 13 uses the channel as a switch: 0 or more forces the inverted flag, a negative channel
  // leaves what was declared.
  if (d.boardKind == 13 && d.bitOrChannel >= 0) flags |= kRtDirectionInverted;
  p.flags = flags;
  p.module = static_cast<uint16_t>(index + 1);
  p.channel = d.bitOrChannel;
  p.lastValue = 0;
  // An I/O port is a port number and not memory, so there are no cells to prepare.
  if (!image.port) RtInitAnalogImage(d.boardKind, image.address, output);
  return RtPlcStatus::kOk;
}

// ---- digital reads and writes -------------------------------------------------------------

namespace {

// The declared point of a write, or the refusal.
RtPlcStatus WriteBit(RtDigitalTable& t, uint16_t point, int16_t value, bool output) {
  // Point numbers are taken as they are: one with bit 15 set is not stripped here, unlike in
  // RtReadOutputBit.
  if (!InPoints(point, output ? t.outputs : t.inputs)) return RtPlcStatus::kPointOutOfRange;
  RtDigitalPoint& p = *DigitalPointOf(t, output, point);
  RtDigitalModule* m = ModuleOf(t, p);
  const uint8_t flag = output ? kRtDirectionOutput : kRtDirectionInput;
  if (m == nullptr || (p.flags & flag) == 0) return RtPlcStatus::kPointNotDeclared;
  // Only the software images accept a written input; on other kinds the input belongs to the
  // board.
  if (!output && m->boardKind != 0 && m->boardKind != 100) return RtPlcStatus::kPointNotDeclared;
  uint8_t state = value != 0 ? 1 : 0;
  // Value 1 on an inverted point stores and drives 0; reading applies the same flip and gives 1
  // back.
  if ((p.flags & kRtDirectionInverted) != 0) state ^= 1;
  // Stored before the image is written, because WriteImageBit takes the level from the point.
  p.state = state;
  WriteImageBit(t, *m, p, output);
  return RtPlcStatus::kOk;
}

}  // namespace

RtPlcStatus RtWriteOutputBit(RtDigitalTable& t, uint16_t point, int16_t value) {
  return WriteBit(t, point, value, true);
}

RtPlcStatus RtWriteInputBit(RtDigitalTable& t, uint16_t point, int16_t value) {
  return WriteBit(t, point, value, false);
}

RtPlcStatus RtReadOutputBit(RtDigitalTable& t, uint16_t point, int16_t* value) {
  // Both 5 and 0x8005 name output 5. The answer comes from the stored state, not from the board.
  const uint16_t n = point & 0x7FFF;
  if (!InPoints(n, t.outputs)) return RtPlcStatus::kPointOutOfRange;
  const RtDigitalPoint& p = *DigitalPointOf(t, true, n);
  if (ModuleOf(t, p) == nullptr || (p.flags & kRtDirectionOutput) == 0) {
    return RtPlcStatus::kPointNotDeclared;
  }
  *value = static_cast<int16_t>(p.state ^ ((p.flags & kRtDirectionInverted) != 0 ? 1 : 0));
  return RtPlcStatus::kOk;
}

// Kinds without a rule count as plain too; no module is ever bound to one.
constinit const rt_points_internal::PlainBitKinds rt_points_internal::kPlainBitKinds =
    MakePlainBitKinds();

RtPlcStatus rt_points_internal::ReadInputBitThroughAccess(RtDigitalTable& t, uint16_t point,
                                                          int16_t* value) {
  // A marked number asks for an output, so it is turned away before the range test against the
  // inputs.
  if ((point & kRtPointOutputMarker) != 0) return RtReadOutputBit(t, point, value);
  if (!InPoints(point, t.inputs)) return RtPlcStatus::kPointOutOfRange;
  RtDigitalPoint& p = *DigitalPointOf(t, false, point);
  RtDigitalModule* m = ModuleOf(t, p);
  if (m == nullptr || (p.flags & kRtDirectionInput) == 0) return RtPlcStatus::kPointNotDeclared;
  // The level is kept as read, before inversion, to match what writes store.
  p.state = ReadImageBit(t, *m, p);
  *value = static_cast<int16_t>(p.state ^ ((p.flags & kRtDirectionInverted) != 0 ? 1 : 0));
  return RtPlcStatus::kOk;
}

// The point forms: without a core no point is in range.
RtPlcStatus RtWriteOutputBit(uint16_t point, int16_t value) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return RtPlcStatus::kPointOutOfRange;
  RtDigitalTable t = RtDigitalTableOf(*core);
  return RtWriteOutputBit(t, point, value);
}

RtPlcStatus RtWriteInputBit(uint16_t point, int16_t value) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return RtPlcStatus::kPointOutOfRange;
  RtDigitalTable t = RtDigitalTableOf(*core);
  return RtWriteInputBit(t, point, value);
}

RtPlcStatus RtReadOutputBit(uint16_t point, int16_t* value) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return RtPlcStatus::kPointOutOfRange;
  RtDigitalTable t = RtDigitalTableOf(*core);
  return RtReadOutputBit(t, point, value);
}

RtPlcStatus RtReadInputBit(uint16_t point, int16_t* value) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return RtPlcStatus::kPointOutOfRange;
  RtDigitalTable t = RtDigitalTableOf(*core);
  return RtReadInputBit(t, point, value);
}

// ---- analog reads and writes --------------------------------------------------------------

namespace {

// The pointers are set only when the status is kOk.
struct AnalogTarget {
  RtPlcStatus status;
  RtAnalogPoint* point = nullptr;
  RtAnalogModule* module = nullptr;
};

AnalogTarget FindAnalog(uint16_t point, bool output) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr) return {RtPlcStatus::kAnalogPointOutOfRange};
  RtAnalogTable t = RtAnalogTableOf(*core);
  if (!InPoints(point, output ? t.outputs : t.inputs)) return {RtPlcStatus::kAnalogPointOutOfRange};
  RtAnalogPoint* p = AnalogPointOf(t, output, point);
  RtAnalogModule* m = ModuleOf(t, *p);
  const uint8_t flag = output ? kRtDirectionOutput : kRtDirectionInput;
  if (m == nullptr || (p->flags & flag) == 0) return {RtPlcStatus::kAnalogNotDeclared};
  return {RtPlcStatus::kOk, p, m};
}

}  // namespace

RtPlcStatus RtWriteAnalogOutput(uint16_t point, int16_t value) {
  const AnalogTarget target = FindAnalog(point, true);
  if (target.status != RtPlcStatus::kOk) return target.status;
  // Keeps the value as the caller gave it. RtReadAnalogOutput returns this one, so clamping or
  // rounding in the image's code never shows.
  target.point->lastValue = value;
  RtWriteAnalogImage(target.module->boardKind, target.module->image, target.point->channel,
                     (target.point->flags & kRtDirectionInverted) != 0, value);
  return RtPlcStatus::kOk;
}

RtPlcStatus RtReadAnalogOutput(uint16_t point, int16_t* value) {
  const AnalogTarget target = FindAnalog(point, true);
  if (target.status != RtPlcStatus::kOk) return target.status;
  *value = target.point->lastValue;
  return RtPlcStatus::kOk;
}

RtPlcStatus RtReadAnalogInput(uint16_t point, int16_t* value) {
  const AnalogTarget target = FindAnalog(point, false);
  if (target.status != RtPlcStatus::kOk) return target.status;
  // Read into a local first, so a failed read changes neither the caller's value nor lastValue.
  int16_t read = 0;
  const RtPlcStatus status = RtReadAnalogImage(target.module->boardKind, target.module->image,
                                               target.point->channel, &read);
  if (status != RtPlcStatus::kOk) return status;
  target.point->lastValue = read;
  *value = read;
  return RtPlcStatus::kOk;
}

// ---- byte targets -------------------------------------------------------------------------

rt_points_internal::ByteTargets rt_points_internal::gByteTargets{};

namespace {
uint32_t gLastGeneration = 0;  // the last generation given to a core (24 bits, never 0)
}  // namespace

uint32_t RtBitByteTarget(uint8_t* byte) {
  RtCoreDescriptor* core = RtCoreRoot();
  if (core == nullptr || byte == nullptr) return 0;
  RtDigitalHeader& header = *RtDigitalTableOf(*core).header;
  if (header.generation == 0) {  // a core not seen before: its targets start afresh
    // A target keeps its generation above the low eight bits, which leaves 24 bits for it. On
    // wrapping, 0 is skipped because it marks a core without a generation.
    gLastGeneration = (gLastGeneration + 1) & 0xFFFFFF;
    if (gLastGeneration == 0) gLastGeneration = 1;
    header.generation = gLastGeneration;
  }
  rt_points_internal::ByteTargets& targets = rt_points_internal::gByteTargets;
  // The list belongs to one core. When another core is current it is emptied, and targets given
  // out earlier carry a different generation.
  if (targets.generation != header.generation) {
    targets.generation = header.generation;
    targets.count = 0;
  }
  // A byte asked for again gets its old target, so repeated calls don't fill the list.
  for (uint32_t i = 0; i < targets.count; ++i) {
    if (targets.bytes[i] == byte) return header.generation << 8 | (i + 1);
  }
  // The list is full. 0 is the target that SetBit and ClearBit ignore and TestBit answers with -1.
  if (targets.count == rt_points_internal::kByteTargets) return 0;
  targets.bytes[targets.count++] = byte;
  // The count has just been raised, so it is the new byte's place counted from 1: the second byte
  // of generation 3 gets 0x302.
  return header.generation << 8 | targets.count;
}
