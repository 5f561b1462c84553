/*
 * Keeps the PLC's memory image and carries values between it, the configured I/O points and the
 * operands of instructions. ReadPlcInputs fills the image in batches and WritePlcOutputs sends the
 * outputs whose changed flag was raised; between the two, ReadPlcOperand and WritePlcOperand work
 * on the image. ReadPlcOperandBits and WritePlcOperandBits go to the points instead and leave the
 * image as it is. An operand is first turned into an Access, whose range is checked before a cell
 * is touched. Instructions load and store cells one by one with relaxed atomics, so a value spread
 * over several cells is not atomic as a whole.
 */
#include "server/language/plc_memory.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "platform/win32/lock.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/system_elements.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/devicelink/io_points.h"
#include "server/executive/real_time_items.h"
#include "server/language/plc_compiler.h"

namespace {

PlcMemoryImage g_memory{};
// Read and written under RealTimeDisplayLock, unlike the image, whose cells go through Get and Put
// without a lock of this file.
char g_textSlots[kPlcTextSlotCount][kPlcTextLength] = {};

// A relaxed load: the cell itself is never seen half written, but nothing is promised about the
// order in which changes to different cells appear.
template <class T>
T Get(const T& cell) {
  // The const_cast is needed because atomic_ref wants a non-const object; the load does not modify
  // the cell.
  return std::atomic_ref<T>(const_cast<T&>(cell)).load(std::memory_order_relaxed);
}
template <class T>
void Put(T& cell, T value) {
  std::atomic_ref<T>(cell).store(value, std::memory_order_relaxed);
}

// The four point tables in the image's order.
enum Table { kDigitalIn = 0, kDigitalOut = 1, kAnalogIn = 2, kAnalogOut = 3 };
// Indexed by Table, so the order has to follow its enumerators, as does the order of
// PlcImage().tables.
constexpr ElementKind kTableKinds[] = {ElementKind::DigitalInput, ElementKind::DigitalOutput,
                                       ElementKind::AnalogInput, ElementKind::AnalogOutput};

// The point of entry n of a table when the configuration declares it.
IoPointDefinition* PointOf(Table table, int n) {
  // n counts from 0. It is checked against both the compiled table and the configured slots, since
  // the two may differ in length. The slot itself can still be null, so callers test the result.
  const PlcImageTable& image = PlcImage().tables[table];
  if (n < 0 || static_cast<size_t>(n) >= image.defined.size() || image.defined[n] == 0) {
    return nullptr;
  }
  const IoPointTable points = IoPointTableOf(kTableKinds[table]);
  if (n >= points.slotCount) return nullptr;
  return points.slots[n];
}

// Does nothing for an entry without a declared point, so callers can pass entries they have not
// looked up.
void SetCurrentValue(Table table, int n, int16_t value) {
  if (IoPointDefinition* point = PointOf(table, n)) Put(point->lastValue, value);
}

// A batch of at most 16 points for one I/O call; Flush sends it and hands every entry back.
class Batch {
 public:
  using Call = int16_t (*)(VosDrvPlcRecord*, const int*);
  explicit Batch(Call call) : call_(call) {}
  // false when the entry has no declared point.
  bool Add(Table table, int n, int16_t value) { return Add(PointOf(table, n), n, value); }
  // Has no room check of its own: the caller must flush as soon as Full() is true, or the next
  // entry would land past the end of the arrays.
  bool Add(const IoPointDefinition* point, int n, int16_t value) {
    if (point == nullptr) return false;
    record_.entries[record_.count] = {point->number, value};
    // The record carries only the point's number, so the table index is kept beside it for answer
    // to find the image cell again.
    slots_[record_.count] = n;
    ++record_.count;
    return true;
  }
  bool Full() const { return record_.count == kPlcBatchMaxEntries; }
  template <class Answer>
  void Flush(Answer&& answer) {
    // An empty batch makes no call, so a loop can end with Flush whether or not something is left
    // over.
    if (record_.count == 0) return;
    (void)call_(&record_, slots_);
    // The call's result is dropped, so answer runs after a failed call too. An entry the call left
    // alone hands back the value given to Add.
    for (int16_t i = 0; i < record_.count; ++i) answer(slots_[i], record_.entries[i].value);
    // Sets count back to 0, so the batch can be filled again from its first entry.
    record_ = VosDrvPlcRecord{};
  }

 private:
  Call call_;
  VosDrvPlcRecord record_{};
  int slots_[kPlcBatchMaxEntries] = {};
};

// Every used entry below the table's count through call, with the value request(n) gives;
// answer(n, value) for each entry after its batch went.
template <class Request, class Answer>
void ServeTable(Table table, Batch::Call call, Request&& request, Answer&& answer) {
  const PlcImageTable& image = PlcImage().tables[table];
  const IoPointTable points = IoPointTableOf(kTableKinds[table]);
  // The smallest of the three lengths, so that n is a valid index into both defined and slots.
  const int count = std::min(
      {static_cast<int>(image.count), static_cast<int>(image.defined.size()), points.slotCount});
  Batch batch(call);
  for (int n = 0; n < count; ++n) {
    if (image.defined[n] == 0) continue;
    if (!batch.Add(points.slots[n], n, request(n))) continue;
    if (batch.Full()) batch.Flush(answer);
  }
  // Sends the remainder: 40 used entries go out as 16, 16 and 8.
  batch.Flush(answer);
}

int16_t Bit(uint8_t value) { return value != 0 ? 1 : 0; }

// ---- the operand's address ----

struct Access {
  PlcOperandArea area;
  int16_t prefix;
  int16_t width;  // the operand's width (byte areas)
  // 64 bits wide, so adding an offset or multiplying by 8 or 32 to get a bit index cannot overflow
  // before the range check.
  int64_t address;
  int16_t bit;
};

// The entries an I or Q access of width reaches from 8 × address: first and how many.
bool DigitalSpan(const Access& a, int64_t& first, int& entries) {
  // The image holds one byte per digital point, eight points to an address. Bit 2.3 gives first 19
  // and one entry; the byte at address 2 gives first 16 and eight entries. Only the lower end is
  // checked here, so callers still test the upper end with Inside.
  first = a.address * 8;
  entries = 1;
  if (a.width == kPlcWidthBit || a.width == kPlcWidthNone) {
    first += a.bit;
  } else {
    entries = a.width == kPlcWidthByte ? 8 : a.width == kPlcWidthWord ? 16 : 32;
  }
  return first >= 0;
}

// last is inclusive, so callers pass first + count - 1. An empty run has last below first and is
// refused.
bool Inside(int64_t first, int64_t last, int64_t size) {
  return first >= 0 && last >= first && last < size;
}

// Null for an area that is not byte addressed; ReadPlcOperand and PlcDirectBitCell use that as the
// test for V, M and SM.
uint8_t* ByteArea(PlcOperandArea area, int& size) {
  switch (area) {
    case PlcOperandArea::Variable:
      size = kPlcVariableBytes;
      return g_memory.variable;
    case PlcOperandArea::Marker:
      size = kPlcMarkerBytes;
      return g_memory.marker;
    case PlcOperandArea::Special:
      size = kPlcSpecialBytes;
      return g_memory.special;
    default:
      size = 0;
      return nullptr;
  }
}

// Any width other than word and double word counts as one byte.
int BytesOfWidth(int16_t width) {
  return width == kPlcWidthWord ? 2 : width == kPlcWidthDouble ? 4 : 1;
}

// A byte, word or double word of a byte area (little-endian).
bool ReadBytes(const uint8_t* bytes, int size, const Access& a, uint32_t* value, int16_t* bits) {
  // The bytes 0x34, 0x12 read as a word give 0x1234. The result is zero-extended, and value and
  // bits are left alone when the access does not fit.
  const int n = BytesOfWidth(a.width);
  if (!Inside(a.address, a.address + n - 1, size)) return false;
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(Get(bytes[a.address + i])) << (8 * i);
  *value = v;
  *bits = static_cast<int16_t>(8 * n);
  return true;
}

// The low bits a value type keeps, and the width in bits it reports.
uint32_t Narrow(uint32_t value, int16_t type) {
  // Other types pass unchanged, the bit type included, so bit accesses are dealt with before this
  // is called.
  if (type == kPlcTypeByte) return value & 0xFFu;
  if (type == kPlcTypeWord) return value & 0xFFFFu;
  return value;
}
int16_t TypeBits(int16_t type) {
  if (type == kPlcTypeBit) return 1;
  if (type == kPlcTypeByte) return 8;
  if (type == kPlcTypeWord) return 16;
  return 32;
}
bool KnownType(int16_t type) {
  return type == kPlcTypeBit || type == kPlcTypeByte || type == kPlcTypeWord ||
         type == kPlcTypeDouble || type == kPlcTypeReal || type == kPlcTypeNatural;
}

uint32_t FloatBits(float value) { return std::bit_cast<uint32_t>(value); }
// Takes the bit pattern of a float, not a number: the pattern is turned back into a float and then
// converted to an integer.
int32_t FloatToInteger(uint32_t bits) {
  return DoubleToInt32(static_cast<double>(std::bit_cast<float>(bits)));
}

// An integer slot (T, C, AC) read by value type; bit reads take statusBit.
bool ReadSlot(int32_t slotValue, int16_t type, int16_t bit, bool statusBit, uint32_t* value) {
  // Byte and word reads are zero-extended, so a slot of -1 read as a word gives 65535. An unknown
  // type returns false and leaves value as it was.
  switch (type) {
    case kPlcTypeBit:
      *value = statusBit ? 1u : 0u;
      (void)bit;
      return true;
    case kPlcTypeByte:
    case kPlcTypeWord:
      *value = Narrow(static_cast<uint32_t>(slotValue), type);
      return true;
    case kPlcTypeDouble:
    case kPlcTypeNatural:
      *value = static_cast<uint32_t>(slotValue);
      return true;
    // The number is converted, not its bits reinterpreted: a slot of 5 gives 0x40A00000, the
    // pattern of 5.0f.
    case kPlcTypeReal:
      *value = FloatBits(static_cast<float>(slotValue));
      return true;
    default:
      return false;
  }
}

// The counterpart of ReadSlot for writes. A word of 0xFFFF is stored as 65535, without sign
// extension, and a real is converted to an integer first.
int32_t SlotValueOf(uint32_t value, int16_t type) {
  if (type == kPlcTypeReal) return FloatToInteger(value);
  return static_cast<int32_t>(Narrow(value, type));
}

// The general read behind ReadPlcOperand and ReadPlcMemory. For I, Q, V, M and SM the width
// decides how much is read and type is ignored; for T, C, AC and globals the type decides. value
// is 0 whenever false is returned.
bool ReadAt(const Access& a, int16_t type, uint32_t* value, int16_t* bits) {
  *value = 0;
  *bits = 32;
  switch (a.area) {
    case PlcOperandArea::Input:
    case PlcOperandArea::Output: {
      int64_t first = 0;
      int entries = 0;
      if (!DigitalSpan(a, first, entries) ||
          !Inside(first, first + entries - 1, kPlcDigitalEntries)) {
        return false;
      }
      const uint8_t* image = a.area == PlcOperandArea::Input ? g_memory.input : g_memory.output;
      uint32_t v = 0;
      // Entry first + i becomes bit i, so with entries 16 and 18 set, the byte at address 2 reads
      // as 5.
      for (int i = 0; i < entries; ++i) v |= static_cast<uint32_t>(Get(image[first + i]) & 1u) << i;
      *value = v;
      *bits = static_cast<int16_t>(entries);
      return true;
    }
    case PlcOperandArea::Variable:
    case PlcOperandArea::Marker:
    case PlcOperandArea::Special: {
      int size = 0;
      const uint8_t* bytes = ByteArea(a.area, size);
      if (a.width == kPlcWidthBit) {
        if (!Inside(a.address, a.address, size) || a.bit < 0 || a.bit > 7) return false;
        *value = (Get(bytes[a.address]) >> a.bit) & 1u;
        *bits = 1;
        return true;
      }
      return ReadBytes(bytes, size, a, value, bits);
    }
    case PlcOperandArea::Timer:
    case PlcOperandArea::Counter: {
      if (!Inside(a.address, a.address, kPlcTimers) || a.bit < 0 || a.bit > 7) return false;
      const bool timer = a.area == PlcOperandArea::Timer;
      // A timer or counter has two cells: a status byte, from which a bit read takes the addressed
      // bit, and an integer value, which the other types read.
      const uint8_t status =
          Get(timer ? g_memory.timerStatus[a.address] : g_memory.counterStatus[a.address]);
      const int32_t slot =
          Get(timer ? g_memory.timerValue[a.address] : g_memory.counterValue[a.address]);
      *bits = TypeBits(type);
      return ReadSlot(slot, type, a.bit, ((status >> a.bit) & 1u) != 0, value);
    }
    case PlcOperandArea::AnalogInput:
    case PlcOperandArea::AnalogOutput: {
      // An analog entry has no bits to address, so a bit access fails.
      if (a.width == kPlcWidthBit || !Inside(a.address, a.address, kPlcAnalogWords)) return false;
      const uint16_t* words =
          a.area == PlcOperandArea::AnalogInput ? g_memory.analogInput : g_memory.analogOutput;
      *value = Get(words[a.address]);
      *bits = a.width == kPlcWidthByte ? 8 : a.width == kPlcWidthDouble ? 32 : 16;
      return true;
    }
    case PlcOperandArea::Accumulator: {
      // Unlike a timer, an accumulator has no status byte: a bit read takes one of the 32 bits of
      // the value itself.
      if (!Inside(a.address, a.address, kPlcAccumulators) || a.bit < 0 || a.bit > 31) return false;
      const int32_t v = Get(g_memory.accumulator[a.address]);
      *bits = TypeBits(type);
      return ReadSlot(v, type, a.bit, ((static_cast<uint32_t>(v) >> a.bit) & 1u) != 0, value);
    }
    case PlcOperandArea::Global: {
      // Globals are numbered from 1, so address 0 is refused here and in WriteAt.
      if (a.address < 1 || a.address > kHighestGlobalVariable || a.bit < 0 || a.bit > 31)
        return false;
      const double g = Get(GlobalVariables[a.address]);
      *bits = TypeBits(type);
      // Natural is treated as a float here, while ReadSlot gives it the plain integer. A global of
      // 2.5 yields 0x40200000, the pattern of 2.5f; the other types see the global converted to an
      // integer.
      if (type == kPlcTypeReal || type == kPlcTypeNatural) {
        *value = FloatBits(static_cast<float>(g));
        return true;
      }
      const auto integer = static_cast<uint32_t>(DoubleToInt32(g));
      if (type == kPlcTypeBit) {
        *value = (integer >> a.bit) & 1u;
        return true;
      }
      if (!KnownType(type)) return false;
      *value = Narrow(integer, type);
      return true;
    }
    // S has no cell in the image: the read succeeds with value 0.
    case PlcOperandArea::S:
      return true;
    default:
      return false;
  }
}

// count digital entries from first (each item entries wide) take value's bits.
bool WriteDigital(const Access& a, uint32_t value, int32_t count) {
  int64_t first = 0;
  int entries = 0;
  if (!DigitalSpan(a, first, entries)) return false;
  // The whole run is checked before the first store, so a write that does not fit changes nothing.
  const int64_t total = static_cast<int64_t>(entries) * count;
  if (!Inside(first, first + total - 1, kPlcDigitalEntries)) return false;
  const bool input = a.area == PlcOperandArea::Input;
  uint8_t* image = input ? g_memory.input : g_memory.output;
  for (int64_t i = 0; i < total; ++i) {
    const int n = static_cast<int>(first + i);
    // Each item repeats the same pattern. Value 5 as a byte with count 2 sets entries 0, 2, 8 and
    // 10 of the 16; for a single bit entries is 1, so the whole run takes bit 0.
    const uint8_t bit = static_cast<uint8_t>((value >> (i % entries)) & 1u);
    Put(image[n], bit);
    // An input's point takes the value at once. An output only raises its flag, and
    // WritePlcOutputs passes the value to the point later.
    if (input) {
      SetCurrentValue(kDigitalIn, n, bit);
    } else {
      Put(g_memory.outputChanged[n], uint8_t{1});
    }
  }
  return true;
}

// count bits of a bit field of size bits from bit index first, set or cleared by value bit 0.
template <class Cell, class Store>
bool WriteBits(Cell* cells, int64_t cellBits, int64_t size, int64_t first, int32_t count,
               uint32_t value, Store&& store) {
  // size counts cells, while first and count are in bits, so a run may cross cells: four bits from
  // M0.6 touch bits 6 and 7 of byte 0 and bits 0 and 1 of byte 1.
  if (!Inside(first, first + count - 1, size * cellBits)) return false;
  for (int64_t k = first; k < first + count; ++k)
    store(cells, k / cellBits, static_cast<int>(k % cellBits), (value & 1u) != 0);
  return true;
}

// The load and the store are two separate steps, so writers of different bits in one byte must be
// kept apart by a lock further up; otherwise one could undo the other's bit.
void StoreByteBit(uint8_t* cells, int64_t n, int bit, bool on) {
  const auto mask = static_cast<uint8_t>(1u << bit);
  const uint8_t old = Get(cells[n]);
  Put(cells[n], static_cast<uint8_t>(on ? (old | mask) : (old & ~mask)));
}

// The mask work is done unsigned so that bit 31 can be handled like the others; the same two-step
// rule as in StoreByteBit applies.
void StoreIntBit(int32_t* cells, int64_t n, int bit, bool on) {
  const uint32_t mask = 1u << bit;
  const auto old = static_cast<uint32_t>(Get(cells[n]));
  Put(cells[n], static_cast<int32_t>(on ? (old | mask) : (old & ~mask)));
}

// Stores the same value into count consecutive items. Each area checks the full run first, so a
// false result means that nothing was written.
bool WriteAt(const Access& a, int16_t type, uint32_t value, int32_t count) {
  if (count < 1) return false;
  switch (a.area) {
    case PlcOperandArea::Input:
    case PlcOperandArea::Output:
      return WriteDigital(a, value, count);
    case PlcOperandArea::Variable:
    case PlcOperandArea::Marker:
    case PlcOperandArea::Special: {
      int size = 0;
      uint8_t* bytes = ByteArea(a.area, size);
      if (a.width == kPlcWidthBit) {
        if (a.bit < 0 || a.bit > 7) return false;
        return WriteBits(bytes, 8, size, a.address * 8 + a.bit, count, value, StoreByteBit);
      }
      const int n = BytesOfWidth(a.width);
      // Three words from address 10 need bytes 10 to 15.
      if (!Inside(a.address, a.address + static_cast<int64_t>(n) * count - 1, size)) return false;
      for (int64_t item = 0; item < count; ++item) {
        for (int i = 0; i < n; ++i) {
          // Low byte first, matching ReadBytes.
          Put(bytes[a.address + item * n + i], static_cast<uint8_t>(value >> (8 * i)));
        }
      }
      return true;
    }
    case PlcOperandArea::Timer:
    case PlcOperandArea::Counter: {
      const bool timer = a.area == PlcOperandArea::Timer;
      if (!KnownType(type)) return false;
      // A bit write goes to the status bytes and the other types to the values. A run of bits
      // passes through the rest of one slot's status byte before it reaches the next slot.
      if (type == kPlcTypeBit) {
        if (a.bit < 0 || a.bit > 7) return false;
        return WriteBits(timer ? g_memory.timerStatus : g_memory.counterStatus, 8, kPlcTimers,
                         a.address * 8 + a.bit, count, value, StoreByteBit);
      }
      if (!Inside(a.address, a.address + count - 1, kPlcTimers)) return false;
      int32_t* slots = timer ? g_memory.timerValue : g_memory.counterValue;
      for (int64_t i = 0; i < count; ++i) Put(slots[a.address + i], SlotValueOf(value, type));
      return true;
    }
    case PlcOperandArea::AnalogInput:
    case PlcOperandArea::AnalogOutput: {
      if (a.width == kPlcWidthBit) return false;
      const bool input = a.area == PlcOperandArea::AnalogInput;
      // A double word fills two analog entries, low half first: 0x00020001 at address 4 puts 1
      // into entry 4 and 2 into entry 5.
      const int words = a.width == kPlcWidthDouble ? 2 : 1;
      if (!Inside(a.address, a.address + static_cast<int64_t>(words) * count - 1,
                  kPlcAnalogWords)) {
        return false;
      }
      uint16_t* image = input ? g_memory.analogInput : g_memory.analogOutput;
      uint8_t* changed = input ? g_memory.analogInputChanged : g_memory.analogOutputChanged;
      for (int64_t item = 0; item < count; ++item) {
        for (int w = 0; w < words; ++w) {
          const int n = static_cast<int>(a.address + item * words + w);
          uint16_t word = static_cast<uint16_t>(value >> (16 * w));
          // A byte write replaces the whole entry, with the upper eight bits 0.
          if (a.width == kPlcWidthByte) word = static_cast<uint16_t>(value & 0xFFu);
          Put(image[n], word);
          Put(changed[n], uint8_t{1});
          if (input) SetCurrentValue(kAnalogIn, n, static_cast<int16_t>(word));
        }
      }
      return true;
    }
    case PlcOperandArea::Accumulator: {
      if (!KnownType(type)) return false;
      if (type == kPlcTypeBit) {
        if (a.bit < 0 || a.bit > 31) return false;
        return WriteBits(g_memory.accumulator, 32, kPlcAccumulators, a.address * 32 + a.bit, count,
                         value, StoreIntBit);
      }
      if (!Inside(a.address, a.address + count - 1, kPlcAccumulators)) return false;
      // Every accumulator of the run gets the same converted value.
      for (int64_t i = 0; i < count; ++i)
        Put(g_memory.accumulator[a.address + i], SlotValueOf(value, type));
      return true;
    }
    case PlcOperandArea::Global: {
      if (!KnownType(type)) return false;
      if (type == kPlcTypeBit) {
        if (a.bit < 0 || a.bit > 31) return false;
        const int64_t first = a.address * 32 + a.bit;
        const int64_t last = first + count - 1;
        // Working in bit indexes lets one test cover both ends of a run over several globals; a
        // first below 32 would belong to global 0, which is refused.
        if (first / 32 < 1 || last / 32 > kHighestGlobalVariable) return false;
        for (int64_t k = first; k <= last; ++k) {
          double& g = GlobalVariables[k / 32];
          const uint32_t mask = 1u << (k % 32);
          // A global is a double, so setting a bit takes it through an integer: its fraction is
          // lost, and the result goes back as an unsigned number.
          const auto integer = static_cast<uint32_t>(DoubleToInt32(Get(g)));
          Put(g, static_cast<double>((value & 1u) != 0 ? (integer | mask) : (integer & ~mask)));
        }
        return true;
      }
      if (a.address < 1 || a.address + count - 1 > kHighestGlobalVariable) return false;
      for (int64_t i = 0; i < count; ++i) {
        double stored = 0.0;
        if (type == kPlcTypeReal || type == kPlcTypeNatural) {
          // For these types value carries a float's bit pattern, the same form in which ReadAt
          // returns it.
          stored = static_cast<double>(std::bit_cast<float>(value));
        } else {
          const uint32_t mask = type == kPlcTypeByte   ? 0xFFu
                                : type == kPlcTypeWord ? 0xFFFFu
                                                       : 0xFFFFFFFFu;
          // Stored unsigned: a word of 0xFFFF becomes 65535.0.
          stored = static_cast<double>(value & mask);
        }
        Put(GlobalVariables[a.address + i], stored);
      }
      return true;
    }
    case PlcOperandArea::S:
      return true;
    default:
      return false;
  }
}

// The pointer an '&' operand reads.
int32_t AreaCode(PlcOperandArea area) {
  // This number forms the low half of a pointer, so whatever resolves pointers has to agree with
  // it. 0 means that the area has no code.
  switch (area) {
    case PlcOperandArea::Accumulator:
      return 1;
    case PlcOperandArea::Variable:
      return 2;
    case PlcOperandArea::Marker:
      return 3;
    case PlcOperandArea::Special:
      return 4;
    case PlcOperandArea::Input:
      return 5;
    case PlcOperandArea::Output:
      return 6;
    case PlcOperandArea::AnalogInput:
      return 7;
    case PlcOperandArea::AnalogOutput:
      return 8;
    case PlcOperandArea::Timer:
      return 9;
    case PlcOperandArea::Counter:
      return 10;
    case PlcOperandArea::Global:
      return 11;
    default:
      return 0;
  }
}

// Turns operand index into an Access. False means a missing instruction, an index past its
// operands, or an indirect operand other than S. No range is checked here; that is left to the
// reader or writer.
bool OperandAccess(const PlcInstruction* instruction, int index, int32_t offset, Access& a) {
  if (instruction == nullptr || index < 0 || index >= instruction->operandCount ||
      index >= kPlcOperands) {
    return false;
  }
  a.area = static_cast<PlcOperandArea>(instruction->area[index]);
  a.prefix = instruction->prefix[index];
  a.width = instruction->width[index];
  // The offset moves the address, never the bit number. Widening before the addition keeps the sum
  // from overflowing.
  a.address = static_cast<int64_t>(instruction->value[index]) + offset;
  a.bit = instruction->bit[index];
  // An indirect operand is for the executor to resolve; only S takes one as it stands.
  return a.prefix != kPlcPrefixIndirect || a.area == PlcOperandArea::S;
}

}  // namespace

PlcMemoryImage& PlcMemory() { return g_memory; }

// The changed flags are cleared with the image, so nothing is waiting for WritePlcOutputs
// afterwards. The memset is not an atomic store, so no other thread may use the image meanwhile.
void ClearPlcMemory() {
  std::memset(&g_memory, 0, sizeof g_memory);
  // Needed for the text slots only; the image above is cleared before the lock is taken.
  win32::Guard guard(RealTimeDisplayLock());
  std::memset(g_textSlots, 0, sizeof g_textSlots);
}

// Refreshes the image and the points' last values for the used entries. The outputs are read back
// as well, which replaces their image value but leaves their changed flag, so pending writes have
// to go out through WritePlcOutputs before the next read.
void ReadPlcInputs() {
  ServeTable(
      kDigitalIn, ReadInputBits, [](int n) { return Bit(Get(g_memory.input[n])); },
      [](int n, int16_t value) {
        // Only the low byte counts, and any nonzero low byte becomes 1, so a cell filled from a
        // point holds 0 or 1.
        const uint8_t bit = (value & 0xFF) != 0 ? 1 : 0;
        Put(g_memory.input[n], bit);
        SetCurrentValue(kDigitalIn, n, bit);
      });
  ServeTable(
      kAnalogIn, ReadAnalogInputs,
      [](int n) { return static_cast<int16_t>(Get(g_memory.analogInput[n])); },
      [](int n, int16_t value) {
        // An entry beyond the image's analog words still updates its point.
        if (n < kPlcAnalogWords) Put(g_memory.analogInput[n], static_cast<uint16_t>(value));
        SetCurrentValue(kAnalogIn, n, value);
      });
  ServeTable(
      kDigitalOut, ReadOutputBits, [](int n) { return Bit(Get(g_memory.output[n])); },
      [](int n, int16_t value) {
        const uint8_t bit = (value & 0xFF) != 0 ? 1 : 0;
        Put(g_memory.output[n], bit);
        SetCurrentValue(kDigitalOut, n, bit);
      });
}

void WritePlcOutputs() {
  // The tables are walked by hand: only changed entries go, each flag cleared as it is sent.
  auto serve = [](Table table, Batch::Call call, auto changed, auto value) {
    const PlcImageTable& image = PlcImage().tables[table];
    const IoPointTable points = IoPointTableOf(kTableKinds[table]);
    const int count = std::min(
        {static_cast<int>(image.count), static_cast<int>(image.defined.size()), points.slotCount});
    Batch batch(call);
    auto done = [](int, int16_t) {};
    for (int n = 0; n < count; ++n) {
      // An unused entry is skipped before changed(n) runs, and as changed(n) is what clears the
      // flag, that flag stays up.
      if (image.defined[n] == 0 || !changed(n)) continue;
      // Read after changed(n) has cleared the flag. A write that comes later raises the flag again
      // and goes out in the next run; clearing after the read could lose it.
      const int16_t v = value(n);
      IoPointDefinition* point = points.slots[n];
      // Add refuses a null point, so the line below only runs with a real one.
      if (!batch.Add(point, n, v)) continue;
      // The last value is set when the entry is queued, whatever the call returns later, which is
      // why done has nothing left to do.
      Put(point->lastValue, v);
      if (batch.Full()) batch.Flush(done);
    }
    batch.Flush(done);
  };
  serve(
      kDigitalOut, WriteOutputBits,
      [](int n) {
        if (n >= kPlcDigitalEntries || Get(g_memory.outputChanged[n]) == 0) return false;
        Put(g_memory.outputChanged[n], uint8_t{0});
        return true;
      },
      [](int n) { return Bit(Get(g_memory.output[n])); });
  serve(
      kAnalogOut, WriteAnalogOutputs,
      [](int n) {
        if (n >= kPlcAnalogWords || Get(g_memory.analogOutputChanged[n]) == 0) return false;
        Put(g_memory.analogOutputChanged[n], uint8_t{0});
        return true;
      },
      [](int n) { return static_cast<int16_t>(Get(g_memory.analogOutput[n])); });
}

// Returns 1 when the operand was read, and 0 with value 0 when not. value and bits may be null if
// the caller does not need them. The common cases are tried in turn, and ReadAt takes what is
// left.
int ReadPlcOperand(int index, int16_t type, int32_t* value, const PlcInstruction* instruction,
                   int16_t* bits, int32_t offset) {
  int32_t ignored = 0;
  int16_t ignoredBits = 0;
  if (value == nullptr) value = &ignored;
  if (bits == nullptr) bits = &ignoredBits;
  *value = 0;
  Access a{};
  if (!OperandAccess(instruction, index, offset, a)) return 0;
  // The bit rows' common case first: one entry of I or Q.
  if (a.prefix == kPlcPrefixNone && (a.width == kPlcWidthBit || a.width == kPlcWidthNone) &&
      (a.area == PlcOperandArea::Input || a.area == PlcOperandArea::Output)) {
    const int64_t n = a.address * 8 + a.bit;
    if (n < 0 || n >= kPlcDigitalEntries) return 0;
    const uint8_t* image = a.area == PlcOperandArea::Input ? g_memory.input : g_memory.output;
    *value = Get(image[n]) & 1;
    *bits = 1;
    return 1;
  }
  if (a.prefix == kPlcPrefixNone) {
    int size = 0;
    // V, M and SM give their raw bytes whatever the type is, so a real kept in a double word
    // arrives as its bit pattern. A null here means another area, and control falls through.
    if (const uint8_t* bytes = ByteArea(a.area, size)) {
      if (a.width != kPlcWidthBit) {
        uint32_t raw = 0;
        if (!ReadBytes(bytes, size, a, &raw, bits)) return 0;
        *value = static_cast<int32_t>(raw);
        return 1;
      }
      if (a.address < 0 || a.address >= size || a.bit < 0 || a.bit > 7) return 0;
      *value = (Get(bytes[a.address]) >> a.bit) & 1;
      *bits = 1;
      return 1;
    }
  }
  if (a.area == PlcOperandArea::Constant) {
    // For a real the constant's float pattern is returned, otherwise its integer. The offset plays
    // no part.
    if (a.prefix != kPlcPrefixNone) return 0;
    *value = type == kPlcTypeReal ? static_cast<int32_t>(FloatBits(instruction->real[index]))
                                  : instruction->value[index];
    *bits = 32;
    return 1;
  }
  if (a.prefix == kPlcPrefixAddress) {
    // The address goes into the upper 16 bits and the area code into the lower, so the limit keeps
    // the pointer positive in 32 bits. V at address 100 gives 100 × 65536 + 2 = 6553602.
    if (a.address < 0 || a.address > 0x7FFF) return 0;
    *value = static_cast<int32_t>(a.address * 65536 + AreaCode(a.area));
    *bits = 32;
    return 1;
  }
  if (a.area == PlcOperandArea::S) return 1;
  uint32_t raw = 0;
  if (!ReadAt(a, type, &raw, bits)) return 0;
  *value = static_cast<int32_t>(raw);
  return 1;
}

// Resolves a plain bit operand to a cell once, with the range checks done here, so the holder of
// the cell can use it without repeating them. The pointers lead into the static image and stay
// valid while the program runs. On false, cell is untouched.
bool PlcDirectBitCell(const PlcInstruction& instruction, int index, PlcBitCell& cell) {
  Access a{};
  if (!OperandAccess(&instruction, index, 0, a) || a.prefix != kPlcPrefixNone) return false;
  if (a.area == PlcOperandArea::Input || a.area == PlcOperandArea::Output) {
    if (a.width != kPlcWidthBit && a.width != kPlcWidthNone) return false;
    const int64_t n = a.address * 8 + a.bit;
    if (n < 0 || n >= kPlcDigitalEntries) return false;
    cell.input = a.area == PlcOperandArea::Input;
    cell.byte = (cell.input ? g_memory.input : g_memory.output) + n;
    // Whoever writes an output through the cell must also raise this flag, or WritePlcOutputs
    // passes the entry over.
    cell.changed = cell.input ? nullptr : g_memory.outputChanged + n;
    cell.shift = 0;
    return true;
  }
  int size = 0;
  uint8_t* bytes = ByteArea(a.area, size);
  if (bytes == nullptr || a.width != kPlcWidthBit || a.address < 0 || a.address >= size ||
      a.bit < 0 || a.bit > 7) {
    return false;
  }
  cell.byte = bytes + a.address;
  cell.changed = nullptr;
  cell.shift = static_cast<uint8_t>(a.bit);
  cell.input = false;
  return true;
}

// Returns 1 when the write was accepted, 0 for a bad operand or range. Storing an output here does
// not reach the point; it only prepares the entry for WritePlcOutputs.
int WritePlcOperand(int index, int16_t type, int32_t value, int32_t count,
                    const PlcInstruction* instruction, int32_t offset) {
  Access a{};
  if (!OperandAccess(instruction, index, offset, a)) return 0;
  // The coil's common case first: one output entry.
  if (a.area == PlcOperandArea::Output && a.prefix == kPlcPrefixNone && count == 1 &&
      (a.width == kPlcWidthBit || a.width == kPlcWidthNone)) {
    const int64_t n = a.address * 8 + a.bit;
    if (n < 0 || n >= kPlcDigitalEntries) return 0;
    // Only bit 0 of value counts. The flag is raised even if the entry already had this value, so
    // the output is sent again.
    Put(g_memory.output[n], static_cast<uint8_t>(value & 1));
    Put(g_memory.outputChanged[n], uint8_t{1});
    return 1;
  }
  if (a.area == PlcOperandArea::Constant) return 0;
  if (a.prefix == kPlcPrefixAddress) {
    return a.area == PlcOperandArea::Input || a.area == PlcOperandArea::Global ? 1 : 0;
  }
  return WriteAt(a, type, static_cast<uint32_t>(value), count) ? 1 : 0;
}

// Reads the points now instead of the image: inputs through an I/O call, outputs from their last
// known value. The image is not updated, so ordinary reads keep seeing the scan's value.
int ReadPlcOperandBits(int index, uint32_t* bits, const PlcInstruction* instruction,
                       int16_t* bitCount) {
  uint32_t ignored = 0;
  int16_t ignoredCount = 0;
  if (bits == nullptr) bits = &ignored;
  if (bitCount == nullptr) bitCount = &ignoredCount;
  *bits = 0;
  *bitCount = 0;
  Access a{};
  if (!OperandAccess(instruction, index, 0, a) || a.prefix != kPlcPrefixNone) return 0;
  // A constant is accepted but has no points: the result is 1 with bits and bitCount both 0.
  if (a.area == PlcOperandArea::Constant) return 1;
  if (a.area != PlcOperandArea::Input && a.area != PlcOperandArea::Output) return 0;
  int64_t first = 0;
  int entries = 0;
  if (!DigitalSpan(a, first, entries) || !Inside(first, first + entries - 1, kPlcDigitalEntries)) {
    return 0;
  }
  uint32_t v = 0;
  if (a.area == PlcOperandArea::Input) {
    Batch batch(ReadInputBits);
    auto answer = [&](int n, int16_t value) {
      const uint8_t bit = (value & 0xFF) != 0 ? 1 : 0;
      SetCurrentValue(kDigitalIn, n, bit);
      // n is the table index, so subtracting first gives the bit's place in the result.
      v |= static_cast<uint32_t>(bit) << (n - first);
    };
    for (int i = 0; i < entries; ++i) {
      // An entry without a declared point stays 0 in the result but is still counted in bitCount.
      if (!batch.Add(kDigitalIn, static_cast<int>(first + i), 0)) continue;
      // A double word covers 32 points and so goes out in two requests.
      if (batch.Full()) batch.Flush(answer);
    }
    batch.Flush(answer);
  } else {
    for (int i = 0; i < entries; ++i) {
      const IoPointDefinition* point = PointOf(kDigitalOut, static_cast<int>(first + i));
      if (point != nullptr && Get(point->lastValue) != 0) v |= 1u << i;
    }
  }
  *bits = v;
  *bitCount = static_cast<int16_t>(entries);
  return 1;
}

// Sends outputs to their points at once and records them as last values, without touching the
// image or its changed flags. An input only has its point's last value set; no I/O call is made.
int WritePlcOperandBits(int index, uint32_t value, int32_t count,
                        const PlcInstruction* instruction) {
  Access a{};
  if (!OperandAccess(instruction, index, 0, a) || a.prefix != kPlcPrefixNone || count < 1) return 0;
  if (a.area != PlcOperandArea::Input && a.area != PlcOperandArea::Output) return 0;
  int64_t first = 0;
  int entries = 0;
  if (!DigitalSpan(a, first, entries)) return 0;
  // A single-bit operand gives bit 0 of value to the whole run, while a wider one repeats its
  // pattern for each item: a byte with count 2 covers 16 points, with value bit 0 going to the
  // first and the ninth.
  const bool single = a.width == kPlcWidthBit || a.width == kPlcWidthNone;
  const int64_t total = single ? count : static_cast<int64_t>(entries) * count;
  if (!Inside(first, first + total - 1, kPlcDigitalEntries)) return 0;
  auto bitOf = [&](int64_t i) -> int16_t {
    return single ? static_cast<int16_t>(value & 1u)
                  : static_cast<int16_t>((value >> (i % entries)) & 1u);
  };
  if (a.area == PlcOperandArea::Input) {
    for (int64_t i = 0; i < total; ++i)
      SetCurrentValue(kDigitalIn, static_cast<int>(first + i), bitOf(i));
    return 1;
  }
  auto done = [](int, int16_t) {};
  Batch batch(WriteOutputBits);
  for (int64_t i = 0; i < total; ++i) {
    const int n = static_cast<int>(first + i);
    if (!batch.Add(kDigitalOut, n, bitOf(i))) continue;
    SetCurrentValue(kDigitalOut, n, bitOf(i));
    // A single point goes at once; groups in requests of 16.
    if (single || batch.Full()) batch.Flush(done);
  }
  batch.Flush(done);
  return 1;
}

// Reads by plain numbers instead of an instruction. The width code picks both the type and the
// width, because ReadAt goes by one or the other depending on the area. Any failure returns 0 with
// value 0.
int ReadPlcMemory(int16_t area, int16_t width, int32_t number, int16_t bit, uint32_t* value) {
  uint32_t ignored = 0;
  if (value == nullptr) value = &ignored;
  *value = 0;
  Access a{};
  a.area = static_cast<PlcOperandArea>(area);
  a.prefix = kPlcPrefixNone;
  a.address = number;
  a.bit = bit;
  int16_t type = kPlcTypeNatural;
  switch (width) {
    case 0:
      type = kPlcTypeBit;
      a.width = kPlcWidthBit;
      break;
    case 1:
      type = kPlcTypeByte;
      a.width = kPlcWidthByte;
      break;
    case 2:
      type = kPlcTypeWord;
      a.width = kPlcWidthWord;
      break;
    case 3:
    case 153:
      type = kPlcTypeDouble;
      a.width = kPlcWidthDouble;
      break;
    case 55:
      // Only a global can be read this way; value then holds a float's bit pattern, where code 3
      // would give the global as an integer.
      if (a.area != PlcOperandArea::Global) return 0;
      type = kPlcTypeReal;
      a.width = kPlcWidthDouble;
      break;
    default:
      return 0;
  }
  // Neither has a cell to read. S needs the test because ReadAt would report success for it.
  if (a.area == PlcOperandArea::Constant || a.area == PlcOperandArea::S) return 0;
  int16_t bits = 0;
  uint32_t raw = 0;
  if (!ReadAt(a, type, &raw, &bits)) return 0;
  *value = raw;
  return 1;
}

// Gives one element as a number, and 0.0 for an index out of range. I/O indexes count from 1, the
// other areas from 0. Timers and counters give bit 0 of their status, not their value.
double ReadPlcImage(PlcImageArea area, int32_t index) {
  auto bitOf = [](const uint8_t* bytes, int size, int32_t n) -> double {
    // The index counts bits here: 13 is bit 5 of byte 1.
    if (n < 0 || n / 8 >= size) return 0.0;
    return (Get(bytes[n / 8]) >> (n % 8)) & 1u;
  };
  switch (area) {
    case PlcImageArea::DigitalInput:
      return index >= 1 && index <= kPlcDigitalEntries ? Get(g_memory.input[index - 1]) & 1u : 0.0;
    case PlcImageArea::DigitalOutput:
      return index >= 1 && index <= kPlcDigitalEntries ? Get(g_memory.output[index - 1]) & 1u : 0.0;
    case PlcImageArea::AnalogInput:
      return index >= 1 && index <= kPlcAnalogWords ? Get(g_memory.analogInput[index - 1]) : 0.0;
    case PlcImageArea::AnalogOutput:
      return index >= 1 && index <= kPlcAnalogWords ? Get(g_memory.analogOutput[index - 1]) : 0.0;
    case PlcImageArea::Merker:
      return bitOf(g_memory.marker, kPlcMarkerBytes, index);
    case PlcImageArea::Variable:
      return index >= 0 && index < kPlcVariableBytes ? Get(g_memory.variable[index]) : 0.0;
    case PlcImageArea::Timer:
      return index >= 0 && index < kPlcTimers ? Get(g_memory.timerStatus[index]) & 1u : 0.0;
    case PlcImageArea::Counter:
      return index >= 0 && index < kPlcCounters ? Get(g_memory.counterStatus[index]) & 1u : 0.0;
    case PlcImageArea::Accumulator:
      return index >= 0 && index < kPlcAccumulators ? Get(g_memory.accumulator[index]) : 0.0;
    case PlcImageArea::SpecialMerker:
      return bitOf(g_memory.special, kPlcSpecialBytes, index);
  }
  return 0.0;
}

// The slot is zeroed first and at most kPlcTextLength - 1 characters are copied, so the text stays
// terminated even when it is cut. A null text empties the slot; a slot out of range is ignored.
void SetPlcTextSlot(int slot, const char* text) {
  if (slot < 0 || slot >= kPlcTextSlotCount) return;
  win32::Guard guard(RealTimeDisplayLock());
  char* out = g_textSlots[slot];
  std::memset(out, 0, kPlcTextLength);
  if (text != nullptr) std::memcpy(out, text, strnlen(text, kPlcTextLength - 1));
}

// out must have room for kPlcTextLength bytes, as that many are written whatever the text's
// length. A slot out of range yields an empty string.
void CopyPlcTextSlot(int slot, char* out) {
  if (out == nullptr) return;
  std::memset(out, 0, kPlcTextLength);
  if (slot < 0 || slot >= kPlcTextSlotCount) return;
  win32::Guard guard(RealTimeDisplayLock());
  std::memcpy(out, g_textSlots[slot], kPlcTextLength);
}

// A byte outside the area reads as 0, and SetSpecialMerkerByte ignores a write to one, so callers
// need no range check.
uint8_t SpecialMerkerByte(int byte) {
  return byte >= 0 && byte < kPlcSpecialBytes ? Get(g_memory.special[byte]) : 0;
}

void SetSpecialMerkerByte(int byte, uint8_t value) {
  if (byte >= 0 && byte < kPlcSpecialBytes) Put(g_memory.special[byte], value);
}
