#include "server/language/plc_executor.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/clock.h"
#include "server/config/server_paths.h"
#include "server/executive/event_signals.h"
#include "server/executive/executive_services.h"
#include "server/executive/plc_command_destroy.h"
#include "server/executive/program_limits.h"
#include "server/executive/real_time_items.h"
#include "server/executive/task_registry.h"
#include "server/executive/worker_threads.h"
#include "server/language/plc_compiler.h"
#include "server/language/plc_memory.h"
#include "server/language/plc_slots.h"
#include "server/language/program_store.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/handle_pools.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

PlcLogicState g_state{};
PlcExecutor g_executor;

// The state lock. The two PLC threads take it around every instruction and rarely meet, so
// the free path is one compare-exchange in and one exchange out; a waiter sleeps on the word
// (0 free, 1 held, 2 held with a sleeper). Debug builds also enter a section of the lock's
// rank once the word is theirs, so the rank checker sees every hold.
class StateLock {
 public:
  void Enter() {
#ifndef NDEBUG
    if (ranked_.HeldByCurrentThread()) {
      std::fprintf(stderr, "PlcStateLock entered again by its holder\n");
      std::abort();
    }
#endif
    int expected = 0;
    if (!word_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      Contended();
    }
#ifndef NDEBUG
    ranked_.Enter();
#endif
  }
  // The other thread sleeps on the lock: its holder lets go at the next instruction.
  bool Awaited() const { return word_.load(std::memory_order_relaxed) == 2; }
  void Leave() {
#ifndef NDEBUG
    ranked_.Leave();
#endif
    if (word_.exchange(0, std::memory_order_release) == 2) word_.notify_one();
  }

 private:
  void Contended() {
    while (word_.exchange(2, std::memory_order_acquire) != 0) {
      word_.wait(2, std::memory_order_relaxed);
    }
  }

  std::atomic<int> word_{0};
#ifndef NDEBUG
  win32::CriticalSection ranked_{"PlcStateLock", win32::LockRank::PlcState};
#endif
};

StateLock g_stateLock;

class StateGuard {
 public:
  StateGuard() { g_stateLock.Enter(); }
  ~StateGuard() { g_stateLock.Leave(); }
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;
};

int16_t NoCncStart(const char*, const char*, const double (&)[3]) { return 1; }
std::atomic<PlcCncProgramStart> g_cncStart{NoCncStart};
// A load asks for the reset under ExecutiveLock, below which the state lock may not be taken:
// the next instruction does it.
std::atomic<bool> g_resetPending{false};

constexpr int16_t kDone = 0;
constexpr int16_t kLabelNotFound = -101;
constexpr int16_t kBadOperand = -105;
constexpr int16_t kProgramNotFound = -106;
constexpr int16_t kRoutineNotFound = -107;
constexpr int16_t kCallTooDeep = ResultCode(InstructionResult::TooDeep);
constexpr int16_t kUnknownCode = -9999;
constexpr int16_t kPlcLogSeverity = -1;

// ---- the logic word ----

uint32_t Top() { return g_state.logic & 1u; }
void SetTop(uint32_t bit) { g_state.logic = (g_state.logic & ~1u) | (bit & 1u); }
uint32_t& History() { return g_state.history[g_state.network % kPlcNetworks]; }
void Record(uint32_t bit) { History() = (History() << 1) | (bit & 1u); }
void LoadBit(uint32_t bit) {
  SetTop(bit);
  Record(bit);
}

// ---- operands ----

// The image's byte areas (V, M, SM) and their sizes, by PlcOperandArea.
PlcMemoryImage& g_image = PlcMemory();

uint8_t CellByte(const uint8_t* cell) {
  return std::atomic_ref<const uint8_t>(*cell).load(std::memory_order_relaxed);
}
void PutCellByte(uint8_t* cell, uint8_t value) {
  std::atomic_ref<uint8_t>(*cell).store(value, std::memory_order_relaxed);
}

// n bytes from cell, little-endian.
[[gnu::always_inline]] inline uint32_t CellValue(const uint8_t* cell, int32_t n) {
  uint32_t v = CellByte(cell);
  if (n >= 2) v |= static_cast<uint32_t>(CellByte(cell + 1)) << 8;
  if (n == 4) {
    v |= static_cast<uint32_t>(CellByte(cell + 2)) << 16 | static_cast<uint32_t>(CellByte(cell + 3))
                                                               << 24;
  }
  return v;
}

// Operand k when it is a byte, word or double word of V, M or SM without prefix inside its
// area: its first byte and width in bytes.
bool PlainCell(const PlcInstruction& in, int k, uint8_t*& cell, int32_t& n) {
  if (k >= in.operandCount || in.prefix[k] != kPlcPrefixNone) return false;
  uint8_t* bytes = nullptr;
  int32_t size = 0;
  switch (static_cast<PlcOperandArea>(in.area[k])) {
    case PlcOperandArea::Variable:
      bytes = g_image.variable;
      size = kPlcVariableBytes;
      break;
    case PlcOperandArea::Marker:
      bytes = g_image.marker;
      size = kPlcMarkerBytes;
      break;
    case PlcOperandArea::Special:
      bytes = g_image.special;
      size = kPlcSpecialBytes;
      break;
    default:
      return false;
  }
  const int16_t width = in.width[k];
  n = width == kPlcWidthByte ? 1 : width == kPlcWidthWord ? 2 : width == kPlcWidthDouble ? 4 : 0;
  const int32_t at = in.value[k];
  if (n == 0 || at < 0 || at > size - n) return false;
  cell = bytes + at;
  return true;
}

class Operands {
 public:
  explicit Operands(const PlcInstruction& instruction) : in_(instruction) {}
  int Count() const { return in_.operandCount; }
  bool Read(int k, int16_t type, uint32_t& value, int32_t offset = 0) const {
    if (offset == 0 && ReadPlain(k, type, value)) return true;
    int32_t v = 0;
    int16_t bits = 0;
    const bool ok = ReadPlcOperand(k, type, &v, &in_, &bits, offset) != 0;
    value = static_cast<uint32_t>(v);
    return ok;
  }
  bool ReadBits(int k, uint32_t& value, int16_t& bits) const {
    int32_t v = 0;
    const bool ok = ReadPlcOperand(k, kPlcTypeBit, &v, &in_, &bits, 0) != 0;
    value = static_cast<uint32_t>(v);
    return ok;
  }
  bool Write(int k, int16_t type, uint32_t value, int32_t count = 1, int32_t offset = 0) const {
    return WritePlcOperand(k, type, static_cast<int32_t>(value), count, &in_, offset) != 0;
  }
  // A count operand read as a double word, usable as a write count.
  bool ReadCount(int k, int32_t& count) const {
    uint32_t n = 0;
    if (!Read(k, kPlcTypeDouble, n) || n > 0x7FFFFFFFu) return false;
    count = static_cast<int32_t>(n);
    return true;
  }
  const PlcInstruction& Instruction() const { return in_; }

 private:
  // A constant, or a byte, word or double word of V, M or SM inside its area, as
  // ReadPlcOperand reads them; false hands any other operand (and every failure) to it.
  bool ReadPlain(int k, int16_t type, uint32_t& value) const {
    if (k >= in_.operandCount || in_.prefix[k] != kPlcPrefixNone) return false;
    if (static_cast<PlcOperandArea>(in_.area[k]) == PlcOperandArea::Constant) {
      value = type == kPlcTypeReal ? std::bit_cast<uint32_t>(in_.real[k])
                                   : static_cast<uint32_t>(in_.value[k]);
      return true;
    }
    uint8_t* cell = nullptr;
    int32_t n = 0;
    if (!PlainCell(in_, k, cell, n)) return false;
    value = CellValue(cell, n);
    return true;
  }

  const PlcInstruction& in_;
};

float AsReal(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t RealBits(float value) { return std::bit_cast<uint32_t>(value); }

int16_t Result(bool ok) { return ok ? kDone : kBadOperand; }

// ---- bit rows ----

int16_t LoadImmediate(const Operands& op, bool invert) {
  uint32_t bits = 0;
  int16_t count = 0;
  if (ReadPlcOperandBits(0, &bits, &op.Instruction(), &count) == 0) return kBadOperand;
  if (invert) {
    LoadBit(~bits);
  } else if (count == 1) {
    LoadBit(bits);
  } else {
    Record(bits);
    g_state.logic = History();
  }
  return kDone;
}

int16_t Combine(const Operands& op, bool immediate, bool isAnd, bool invert) {
  uint32_t value = 0;
  if (immediate) {
    int16_t count = 0;
    if (ReadPlcOperandBits(0, &value, &op.Instruction(), &count) == 0) return kBadOperand;
  } else if (!op.Read(0, kPlcTypeBit, value)) {
    return kBadOperand;
  }
  uint32_t bit = value & 1u;
  if (invert) bit ^= 1u;
  SetTop(isAnd ? (Top() & bit) : (Top() | bit));
  return kDone;
}

int16_t SetOrReset(const Operands& op, uint32_t value, bool immediate) {
  int32_t count = 0;
  if (!op.ReadCount(1, count)) return kBadOperand;
  if (count == 0) return kDone;
  if (immediate) return Result(WritePlcOperandBits(0, value, count, &op.Instruction()) != 0);
  // The whole run is checked against the area first: a count past it writes nothing.
  return Result(op.Write(0, kPlcTypeBit, value, count));
}

// ---- compares ----

enum class Join { Load, And, Or };
enum class Relation { Equal, AtLeast, AtMost };
struct CompareCode {
  uint32_t code;
  Join join;
  int16_t type;
  Relation relation;
};

constexpr CompareCode kCompares[] = {
    {PlcCode("LDBU"), Join::Load, kPlcTypeByte, Relation::Equal},
    {PlcCode("LDBP"), Join::Load, kPlcTypeByte, Relation::AtLeast},
    {PlcCode("LDBM"), Join::Load, kPlcTypeByte, Relation::AtMost},
    {PlcCode("LDWU"), Join::Load, kPlcTypeWord, Relation::Equal},
    {PlcCode("LDWN"), Join::Load, kPlcTypeWord, Relation::AtLeast},
    {PlcCode("LDWM"), Join::Load, kPlcTypeWord, Relation::AtMost},
    {PlcCode("LDDU"), Join::Load, kPlcTypeDouble, Relation::Equal},
    {PlcCode("LDDP"), Join::Load, kPlcTypeDouble, Relation::AtLeast},
    {PlcCode("LDDM"), Join::Load, kPlcTypeDouble, Relation::AtMost},
    {PlcCode("LDRU"), Join::Load, kPlcTypeReal, Relation::Equal},
    {PlcCode("LDRP"), Join::Load, kPlcTypeReal, Relation::AtLeast},
    {PlcCode("LDRM"), Join::Load, kPlcTypeReal, Relation::AtMost},
    {PlcCode("ABUN"), Join::And, kPlcTypeByte, Relation::Equal},
    {PlcCode("ABPU"), Join::And, kPlcTypeByte, Relation::AtLeast},
    {PlcCode("ABMU"), Join::And, kPlcTypeByte, Relation::AtMost},
    {PlcCode("AWUN"), Join::And, kPlcTypeWord, Relation::Equal},
    {PlcCode("AWPU"), Join::And, kPlcTypeWord, Relation::AtLeast},
    {PlcCode("AWMU"), Join::And, kPlcTypeWord, Relation::AtMost},
    {PlcCode("ADUN"), Join::And, kPlcTypeDouble, Relation::Equal},
    {PlcCode("ADPU"), Join::And, kPlcTypeDouble, Relation::AtLeast},
    {PlcCode("ADMU"), Join::And, kPlcTypeDouble, Relation::AtMost},
    {PlcCode("ARUN"), Join::And, kPlcTypeReal, Relation::Equal},
    {PlcCode("ARPU"), Join::And, kPlcTypeReal, Relation::AtLeast},
    {PlcCode("ARMU"), Join::And, kPlcTypeReal, Relation::AtMost},
    {PlcCode("OBUN"), Join::Or, kPlcTypeByte, Relation::Equal},
    {PlcCode("OBPU"), Join::Or, kPlcTypeByte, Relation::AtLeast},
    {PlcCode("OBMU"), Join::Or, kPlcTypeByte, Relation::AtMost},
    {PlcCode("OWUN"), Join::Or, kPlcTypeWord, Relation::Equal},
    {PlcCode("OWPU"), Join::Or, kPlcTypeWord, Relation::AtLeast},
    {PlcCode("OWMU"), Join::Or, kPlcTypeWord, Relation::AtMost},
    {PlcCode("ODUN"), Join::Or, kPlcTypeDouble, Relation::Equal},
    {PlcCode("ODPU"), Join::Or, kPlcTypeDouble, Relation::AtLeast},
    {PlcCode("ODMU"), Join::Or, kPlcTypeDouble, Relation::AtMost},
    {PlcCode("ORUN"), Join::Or, kPlcTypeReal, Relation::Equal},
    {PlcCode("ORPU"), Join::Or, kPlcTypeReal, Relation::AtLeast},
    {PlcCode("ORMU"), Join::Or, kPlcTypeReal, Relation::AtMost},
};

template <class T>
bool Holds(Relation relation, T x, T y) {
  return relation == Relation::Equal ? x == y : relation == Relation::AtLeast ? x >= y : x <= y;
}

// Signed integers of the type's width, or reals.
[[gnu::always_inline]] inline bool CompareHolds(const CompareCode& c, uint32_t a, uint32_t b) {
  switch (c.type) {
    case kPlcTypeByte:
      return Holds(c.relation, static_cast<int8_t>(a & 0xFFu), static_cast<int8_t>(b & 0xFFu));
    case kPlcTypeWord:
      return Holds(c.relation, static_cast<int16_t>(a & 0xFFFFu),
                   static_cast<int16_t>(b & 0xFFFFu));
    case kPlcTypeReal:
      return Holds(c.relation, AsReal(a), AsReal(b));
    default:
      return Holds(c.relation, static_cast<int32_t>(a), static_cast<int32_t>(b));
  }
}

int16_t Compare(const Operands& op, const CompareCode& c) {
  uint32_t a = 0;
  uint32_t b = 0;
  if (!op.Read(0, c.type, a) || !op.Read(1, c.type, b)) return kBadOperand;
  const uint32_t bit = CompareHolds(c, a, b) ? 1u : 0u;
  if (c.join == Join::Load) {
    LoadBit(bit);
  } else if (c.join == Join::And) {
    SetTop(Top() & bit);
  } else {
    SetTop(Top() | bit);
  }
  return kDone;
}

constexpr auto kSortedCompares = [] {
  std::array<CompareCode, std::size(kCompares)> sorted{};
  std::copy(std::begin(kCompares), std::end(kCompares), sorted.begin());
  std::sort(sorted.begin(), sorted.end(),
            [](const CompareCode& a, const CompareCode& b) { return a.code < b.code; });
  return sorted;
}();

const CompareCode* FindCompare(uint32_t code) {
  const auto* found =
      std::lower_bound(kSortedCompares.begin(), kSortedCompares.end(), code,
                       [](const CompareCode& c, uint32_t wanted) { return c.code < wanted; });
  return found != kSortedCompares.end() && found->code == code ? found : nullptr;
}

// ---- moves and arithmetic ----

int16_t Move(const Operands& op, int16_t type) {
  uint32_t value = 0;
  if (!op.Read(0, type, value)) return kBadOperand;
  return Result(op.Write(1, type, value));
}

// Element by element; the first element outside its area ends the move (all later ones are
// outside too).
int16_t BlockMove(const Operands& op, int16_t type) {
  uint32_t count = 0;
  if (!op.Read(2, kPlcTypeDouble, count)) return kBadOperand;
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0x7FFFFFFFu) return kBadOperand;
    const auto offset = static_cast<int32_t>(i);
    uint32_t value = 0;
    if (!op.Read(0, type, value, offset) || !op.Write(1, type, value, 1, offset)) {
      return kBadOperand;
    }
  }
  return kDone;
}

int16_t Fill(const Operands& op) {
  uint32_t value = 0;
  int32_t count = 0;
  if (!op.Read(0, kPlcTypeWord, value) || !op.ReadCount(2, count)) return kBadOperand;
  if (count == 0) return kDone;
  return Result(op.Write(1, kPlcTypeWord, value, count));
}

template <class F>
int16_t Unary(const Operands& op, int16_t type, F f) {
  uint32_t value = 0;
  if (!op.Read(0, type, value)) return kBadOperand;
  return Result(op.Write(0, type, f(value)));
}

// IN1, IN2 [, OUT]: the result into IN2 (two operands) or OUT; any other count does nothing.
// f(first, second) gets IN1 and IN2.
template <class F>
int16_t Binary(const Operands& op, int16_t type, F f) {
  const int count = op.Count();
  if (count != 2 && count != 3) return kDone;
  uint32_t a = 0;
  uint32_t b = 0;
  if (!op.Read(0, type, a) || !op.Read(1, type, b)) return kBadOperand;
  return Result(op.Write(count == 3 ? 2 : 1, type, f(a, b)));
}

// The subtractions: two operands IN2 := IN2 - IN1, three OUT := IN1 - IN2.
template <class F>
int16_t Subtract(const Operands& op, int16_t type, F minus) {
  const bool three = op.Count() == 3;
  return Binary(op, type,
                [&](uint32_t a, uint32_t b) { return three ? minus(a, b) : minus(b, a); });
}

uint32_t Word(uint32_t v) { return v & 0xFFFFu; }

int16_t Multiply(const Operands& op) {
  return Binary(op, kPlcTypeDouble, [](uint32_t a, uint32_t b) {
    const uint32_t left = a & 0xFFFFu;
    const auto right = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(Word(b))));
    return left * right;
  });
}

int16_t Divide(const Operands& op) {
  const int count = op.Count();
  if (count != 2 && count != 3) return kDone;
  uint32_t a = 0;
  uint32_t b = 0;
  if (!op.Read(0, kPlcTypeDouble, a) || !op.Read(1, kPlcTypeDouble, b)) return kBadOperand;
  const auto dividend = static_cast<int32_t>(a & 0xFFFFu);
  const int32_t divisor = static_cast<int16_t>(Word(b));
  if (divisor == 0) return kBadOperand;
  const int32_t quotient = dividend / divisor;
  const int32_t remainder = dividend % divisor;
  const uint32_t result = (static_cast<uint32_t>(remainder) & 0xFFFFu) << 16 |
                          (static_cast<uint32_t>(quotient) & 0xFFFFu);
  return Result(op.Write(count == 3 ? 2 : 1, kPlcTypeDouble, result));
}

int16_t DivideReal(const Operands& op) {
  const int count = op.Count();
  if (count != 2 && count != 3) return kDone;
  uint32_t a = 0;
  uint32_t b = 0;
  if (!op.Read(0, kPlcTypeReal, a) || !op.Read(1, kPlcTypeReal, b)) return kBadOperand;
  const float in1 = AsReal(a);
  const float in2 = AsReal(b);
  const float divisor = count == 2 ? in1 : in2;
  if (divisor == 0.0f) return kBadOperand;
  const float result = count == 2 ? in2 / in1 : in1 / in2;
  return Result(op.Write(count == 3 ? 2 : 1, kPlcTypeReal, RealBits(result)));
}

int16_t SquareRoot(const Operands& op) {
  if (op.Count() != 2) return kDone;
  uint32_t a = 0;
  if (!op.Read(0, kPlcTypeReal, a)) return kBadOperand;
  const float in = AsReal(a);
  if (in < 0.0f) return kBadOperand;
  return Result(op.Write(1, kPlcTypeReal, RealBits(std::sqrt(in))));
}

template <class F>
int16_t RealBinary(const Operands& op, F f) {
  return Binary(op, kPlcTypeReal,
                [&](uint32_t a, uint32_t b) { return RealBits(f(AsReal(a), AsReal(b))); });
}

// ---- the clock ----

int16_t ReadClock(const Operands& op) {
  const win32::ServerTime now = win32::ServerLocalTime();
  const win32::LocalTime& t = now.local;
  int year = t.year;
  if (year >= 2000) {
    year -= 2000;
  } else if (year >= 1901) {
    year -= 1900;
  }
  const int bytes[8] = {year,       t.month, t.day, t.hour, t.minute, t.second, t.millisecond / 10,
                        now.weekday};
  for (int i = 0; i < 8; ++i) {
    if (!op.Write(0, kPlcTypeByte, static_cast<uint32_t>(bytes[i]) & 0xFFu, 1, i)) {
      return kBadOperand;
    }
  }
  return kDone;
}

bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }
int DaysIn(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

// Sets the server's local time from checked bytes; the host's clock stays as it is.
int16_t WriteClock(const Operands& op) {
  uint32_t bytes[6] = {};
  for (int i = 0; i < 6; ++i) {
    if (!op.Read(0, kPlcTypeByte, bytes[i], i)) return kBadOperand;
  }
  win32::LocalTime t;
  t.year = static_cast<int>(bytes[0]) + (bytes[0] < 61 ? 2000 : 1900);
  t.month = static_cast<int>(bytes[1]);
  t.day = static_cast<int>(bytes[2]);
  t.hour = static_cast<int>(bytes[3]);
  t.minute = static_cast<int>(bytes[4]);
  t.second = static_cast<int>(bytes[5]);
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > DaysIn(t.year, t.month) || t.hour > 23 ||
      t.minute > 59 || t.second > 59) {
    return kBadOperand;
  }
  win32::SetServerLocalTime(t);
  return kDone;
}

// ---- timers and counters ----

int16_t Timer(const Operands& op, int16_t hold) {
  const PlcInstruction& in = op.Instruction();
  if (op.Count() < 2 || in.area[0] != static_cast<int16_t>(PlcOperandArea::Timer)) {
    return kBadOperand;
  }
  const int32_t n = in.value[0];
  if (n < 0 || n >= kPlcSlotCount) return kBadOperand;
  uint32_t preset = 0;
  if (!op.Read(1, kPlcTypeDouble, preset)) return kBadOperand;
  const auto kind = static_cast<int16_t>(op.Count() >= 3 ? in.value[2] : 1);
  (void)StepPlcTimer(n, g_state.logic, preset, kind, hold);
  return kDone;
}

int16_t Counter(const Operands& op, bool upDown) {
  const PlcInstruction& in = op.Instruction();
  if (op.Count() < 2 || in.area[0] != static_cast<int16_t>(PlcOperandArea::Counter)) {
    return kBadOperand;
  }
  const int32_t n = in.value[0];
  if (n < 0 || n >= kPlcSlotCount) return kBadOperand;
  uint32_t preset = 0;
  if (!op.Read(1, kPlcTypeDouble, preset)) return kBadOperand;
  const int16_t kind = !upDown ? 1 : op.Count() >= 3 ? 3 : 2;
  (void)StepPlcCounter(n, g_state.logic, preset, kind);
  return kDone;
}

// ---- program control ----

void CacheName(char (&out)[sizeof(LabelCacheNode::name)], const char* prefix,
               const PlcInstruction& in) {
  std::memset(out, 0, sizeof out);
  std::memcpy(out, prefix, 4);
  std::memcpy(out + 4, in.operandText[0], strnlen(in.operandText[0], sizeof out - 5));
}

// The routine prefix + operand 0 names; the lookup only extends the context's caches.
const LabelCacheNode* FindRoutine(ExecutionContext& context, const char* prefix,
                                  const PlcInstruction& in) {
  char name[sizeof(LabelCacheNode::name)];
  CacheName(name, prefix, in);
  const int32_t pc = context.programCounter;
  const int32_t step = context.step;
  const LabelCacheNode* routine = FindPlcSubroutine(&context, name);
  context.programCounter = pc;
  context.step = step;
  return routine;
}

int16_t Return(CommandRecord* command) {
  ExecutionContext* context = command->programContext;
  if (context == nullptr || context->nestingLevel == 0 || context->caller == nullptr) {
    command->plcInstruction = nullptr;
    return kDone;
  }
  ReturnFromPlcSubroutine(command);
  return kDone;
}

// A CALL below the deepest level allowed (a call without end, each level a context) is the
// program's error: -117, and the scan thread stops the program.
int16_t Call(CommandRecord* command, const PlcInstruction& in) {
  ExecutionContext* caller = command->programContext;
  if (caller == nullptr || caller->program == nullptr) return kRoutineNotFound;
  const LabelCacheNode* routine = FindRoutine(*caller, "SBR_", in);
  if (routine == nullptr) return kRoutineNotFound;
  if (caller->nestingLevel >= Limits().plcCallDepth.load(std::memory_order_relaxed)) {
    return kCallTooDeep;
  }
  ExecutionContext* callee = NewProgramContext(caller->program);
  callee->step = 1;
  callee->nestingLevel = static_cast<int16_t>(caller->nestingLevel + 1);
  callee->caller = caller;
  callee->programCounter = routine->index;
  SharePlcCaches(*caller, *callee);
  command->programContext = callee;
  return kDone;
}

// The 128 event flags: n 1-128 set or cleared, any other n none.
void ChangeEventFlag(uint32_t n, bool set) {
  if (n < 1 || n > static_cast<uint32_t>(kEventSignalCount)) return;
  uint32_t& word = EventSignals()[(n - 1) / 32];
  const uint32_t mask = 1u << ((n - 1) % 32);
  word = set ? (word | mask) : (word & ~mask);
}

int16_t EventSet(const Operands& op, bool set) {
  uint32_t n = 0;
  if (!op.Read(0, kPlcTypeWord, n)) return kBadOperand;
  win32::Guard executive(ExecutiveLock());
  ChangeEventFlag(n, set);
  // Waiters whose events are all set go on, even when n set nothing.
  if (set) WakeEventWaiters();
  return kDone;
}

// DISN: a text (and a number) into a text slot.
int16_t Display(const Operands& op) {
  const PlcInstruction& in = op.Instruction();
  char text[kPlcTextLength] = {};
  int slot = 0;
  int numberOperand = -1;
  const char* body = nullptr;
  if (in.isText[0] != 0) {
    body = in.operandText[0];
    if (op.Count() == 2) numberOperand = 1;
  } else {
    uint32_t value = 0;
    if (!op.Read(0, kPlcTypeWord, value)) return kBadOperand;
    slot = static_cast<int16_t>(value);
    body = op.Count() >= 2 ? in.operandText[1] : "";
    if (op.Count() == 3) numberOperand = 2;
  }
  if (numberOperand >= 0) {
    uint32_t value = 0;
    if (!op.Read(numberOperand, kPlcTypeWord, value)) return kBadOperand;
    std::snprintf(text, sizeof text, "%s %u", body, static_cast<unsigned>(value & 0xFFFFu));
  } else {
    std::snprintf(text, sizeof text, "%s", body);
  }
  SetPlcTextSlot(slot, text);
  return kDone;
}

// ATCH routine, slot [, edge kind on a trigger operand]: a command on the PLC interrupt-task
// list, its context at the routine, armed in the slot.
int16_t Attach(CommandRecord* command, const Operands& op) {
  const PlcInstruction& in = op.Instruction();
  ExecutionContext* current = command->programContext;
  if (current == nullptr || current->program == nullptr || op.Count() < 2) return kBadOperand;
  char* end = nullptr;
  const long routineNumber = std::strtol(in.operandText[0], &end, 10);
  if (end == in.operandText[0] || *end != '\0' || routineNumber < 0 || routineNumber > 15) {
    return kRoutineNotFound;
  }
  const LabelCacheNode* routine = FindRoutine(*current, "INT_", in);
  if (routine == nullptr) return kRoutineNotFound;
  int16_t edgeKind = 0;
  if (op.Count() >= 3) {
    uint32_t value = 0;
    if (!op.Read(2, kPlcTypeWord, value)) return kBadOperand;
    edgeKind = static_cast<int16_t>(value);
  }
  win32::CriticalSection* interruptLock = Worker(WorkerId::PlcInterrupt).lock.get();
  if (interruptLock != nullptr) interruptLock->Enter();
  CommandRecord* attached = nullptr;
  {
    win32::Guard executive(ExecutiveLock());
    attached =
        PlcInterruptTaskList != nullptr ? CommandPool.NewCommand(PlcInterruptTaskList) : nullptr;
    if (attached != nullptr) {
      ExecutionContext* context = NewProgramContext(current->program);
      context->step = 1;
      context->programCounter = routine->index;
      attached->handle = AllocHandle(HandleKind::PlcProgram);
      attached->programContext = context;
    }
  }
  int16_t result = kBadOperand;
  if (attached != nullptr) {
    const bool trigger = op.Count() >= 3;
    const int16_t armed = AttachPlcInterrupt(
        in.value[1], edgeKind, trigger ? in.area[2] : int16_t{0},
        trigger ? static_cast<int16_t>(in.value[2]) : int16_t{0},
        trigger ? in.width[2] : int16_t{0}, trigger ? in.bit[2] : int16_t{0}, attached);
    if (armed != 0) {
      result = kDone;
    } else {
      DestroyPlcCommand(attached);
    }
  }
  if (interruptLock != nullptr) interruptLock->Leave();
  return result;
}

// DRTN item, operand: watched PLC item 1-6 takes the operand as its source.
int16_t WatchItem(const Operands& op) {
  const PlcInstruction& in = op.Instruction();
  uint32_t item = 0;
  if (!op.Read(0, kPlcTypeWord, item)) return kDone;
  if (item < 1 || item > kRealTimePlcItemCount || op.Count() < 2) return kDone;
  win32::Guard display(RealTimeDisplayLock());
  RealTimePlcItem& watched = RealTimePlcItems[item - 1];
  watched.kind = in.area[1];
  watched.number = in.value[1];
  watched.width = in.width[1];
  watched.bitNumber = in.bit[1];
  watched.lastValue = 0.0;
  // Display texts: 31 characters.
  std::snprintf(watched.name, sizeof watched.name, "%.31s", in.operandText[1]);
  std::snprintf(watched.label, sizeof watched.label, "%.30s=", in.operandText[1]);
  watched.changed = 1;
  return kDone;
}

// The program name of TSKN and TKMN: the folder + operand k's text, upper-cased.
std::string ProgramPath(const std::string& folder, const char* text) {
  std::string path = folder + text;
  for (char& c : path) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return path;
}

bool Running(std::string path) {
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  return IsProgramRunning(name.data()) != 0;
}

// Operands 1-3 of TSKN and TCNC: a G operand read as a real, any other as a word.
bool ReadParameters(const Operands& op, double (&parameters)[3]) {
  const PlcInstruction& in = op.Instruction();
  for (int k = 1; k <= 3 && k < op.Count(); ++k) {
    uint32_t value = 0;
    const bool global = in.area[k] == static_cast<int16_t>(PlcOperandArea::Global);
    if (!op.Read(k, global ? kPlcTypeReal : kPlcTypeWord, value)) return false;
    parameters[k - 1] = global ? static_cast<double>(AsReal(value))
                               : static_cast<double>(static_cast<int16_t>(value & 0xFFFFu));
  }
  return true;
}

// TCNC name [, p1, p2, p3]: a CNC program started on its head. A refused start is logged
// with its path and the scan goes on (a non-zero result would stop the whole PLC program).
// A program asking on every scan while its head is busy would log each scan: the instruction
// logs once until one of its starts is taken.
int16_t StartCncProgram(const Operands& op, PlcInstruction& in) {
  double parameters[3] = {};
  if (!ReadParameters(op, parameters)) return kBadOperand;
  const char* name = in.isText[0] != 0 ? in.operandText[0] : "";
  const std::string path = ProgramPath(Paths().PathPartProgramCNC, name);
  if (g_cncStart.load()(path.c_str(), name, parameters) == 0) {
    in.refusalLogged = 0;
  } else if (in.refusalLogged == 0) {
    in.refusalLogged = 1;
    LogEvent("TCNC: " + path, kPlcLogSeverity);
  }
  return kDone;
}

// TSKN name [, p1, p2, p3]: a new automation task, unless the program runs.
int16_t StartTask(const Operands& op) {
  const PlcInstruction& in = op.Instruction();
  double parameters[3] = {};
  if (!ReadParameters(op, parameters)) return kBadOperand;
  const std::string name = in.isText[0] != 0 ? in.operandText[0] : "";
  std::string path = ProgramPath(Paths().PathPartProgramGP, name.c_str());
  ExecutionContext* context = nullptr;
  {
    win32::Guard executive(ExecutiveLock());
    for (int attempt = 0; attempt < 2 && context == nullptr; ++attempt) {
      if (attempt == 1) path += ".PP";
      if (Running(path)) return kDone;
      context = OpenGpProgram(path.c_str(), name.c_str());
    }
    if (context == nullptr) return kProgramNotFound;
    context->nestingLevel = 0;
    context->taskName[0] = '\0';
    context->caller = nullptr;
    context->programCounter = 0;
    for (int k = 0; k < 3 && k < context->localCount; ++k) context->locals[k] = parameters[k];
    CommandRecord* task = CommandPool.NewCommand(ProcessStepList);
    if (task == nullptr) {
      FreeExecutionContext(context);
      return kProgramNotFound;
    }
    task->handle = AllocHandle(HandleKind::PlcStatementList);
    task->ownerKind = kOwnerGpTask;
    task->programContext = context;
  }
  WorkerThreadEvents().processStep.Set();
  return kDone;
}

// TKMN name, or TKMN n, name: the task running the program is killed.
int16_t KillTask(const Operands& op) {
  const PlcInstruction& in = op.Instruction();
  const char* name = in.operandText[0];
  if (in.isText[0] == 0) {
    uint32_t ignored = 0;
    if (!op.Read(0, kPlcTypeWord, ignored) || op.Count() < 2) return kBadOperand;
    name = in.operandText[1];
  }
  const std::string path = ProgramPath(Paths().PathPartProgramGP, name);
  win32::Guard executive(ExecutiveLock());
  for (const std::string& candidate : {path, path + ".PP"}) {
    if (!Running(candidate)) continue;
    std::vector<char> buffer(candidate.begin(), candidate.end());
    buffer.push_back('\0');
    (void)KillTaskByProgram(buffer.data());
    break;
  }
  return kDone;
}

bool NoEffect(uint32_t code) {
  constexpr uint32_t kCodes[] = {
      PlcCode("ATHN"), PlcCode("ATTN"), PlcCode("BCDI"), PlcCode("DECO"), PlcCode("DTRN"),
      PlcCode("ENCO"), PlcCode("FIFO"), PlcCode("FNDD"), PlcCode("FNDM"), PlcCode("FNDS"),
      PlcCode("FNDU"), PlcCode("FORN"), PlcCode("HDEF"), PlcCode("HSCN"), PlcCode("HTAN"),
      PlcCode("IBCD"), PlcCode("LIFO"), PlcCode("LSCR"), PlcCode("NETR"), PlcCode("NEXT"),
      PlcCode("NOPN"), PlcCode("PIDN"), PlcCode("PLSN"), PlcCode("RCVN"), PlcCode("RLBN"),
      PlcCode("RLDN"), PlcCode("RLWN"), PlcCode("RRBN"), PlcCode("RRDN"), PlcCode("RRWN"),
      PlcCode("SCRE"), PlcCode("SCRT"), PlcCode("SEGN"), PlcCode("SHRB"), PlcCode("SLBN"),
      PlcCode("SLDN"), PlcCode("SRBN"), PlcCode("SRDN"), PlcCode("SRWN"), PlcCode("STOP"),
      PlcCode("TRUN"), PlcCode("WDRN"), PlcCode("XMTN")};
  for (uint32_t c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

// The instructions that act only when the top is 1.
bool WhenEnabled(uint32_t code) {
  switch (code) {
    case PlcCode("SNNN"):
    case PlcCode("RNNN"):
    case PlcCode("SINN"):
    case PlcCode("RINN"):
    case PlcCode("JMPN"):
    case PlcCode("CALL"):
    case PlcCode("CRET"):
    case PlcCode("CREX"):
    case PlcCode("ENDN"):
    case PlcCode("ENIN"):
    case PlcCode("DISI"):
    case PlcCode("ATCH"):
    case PlcCode("DTCH"):
    case PlcCode("EVSN"):
    case PlcCode("EVCN"):
    case PlcCode("DISN"):
    case PlcCode("DRTN"):
    case PlcCode("TSKN"):
    case PlcCode("TKMN"):
    case PlcCode("TCNC"):
      return true;
    default:
      return false;
  }
}

bool IsArithmetic(uint32_t code) {
  switch (code) {
    case PlcCode("MOVB"):
    case PlcCode("MOVW"):
    case PlcCode("MOVD"):
    case PlcCode("MOVR"):
    case PlcCode("BMBN"):
    case PlcCode("BMWN"):
    case PlcCode("BMDN"):
    case PlcCode("FILL"):
    case PlcCode("SWAP"):
    case PlcCode("INCB"):
    case PlcCode("INCW"):
    case PlcCode("INCD"):
    case PlcCode("DECB"):
    case PlcCode("DECW"):
    case PlcCode("DECD"):
    case PlcCode("INVB"):
    case PlcCode("INVW"):
    case PlcCode("INVD"):
    case PlcCode("ANDB"):
    case PlcCode("ANDW"):
    case PlcCode("ANDD"):
    case PlcCode("ORBN"):
    case PlcCode("ORWN"):
    case PlcCode("ORDN"):
    case PlcCode("XORB"):
    case PlcCode("XORW"):
    case PlcCode("XORD"):
    case PlcCode("PINN"):
    case PlcCode("MINN"):
    case PlcCode("PDNN"):
    case PlcCode("MDNN"):
    case PlcCode("MULN"):
    case PlcCode("DIVN"):
    case PlcCode("PRNN"):
    case PlcCode("MRNN"):
    case PlcCode("PRPR"):
    case PlcCode("DRNN"):
    case PlcCode("SQRT"):
    case PlcCode("TODR"):
    case PlcCode("TODW"):
      return true;
    default:
      return false;
  }
}

int16_t Arithmetic(const Operands& op, uint32_t code) {
  constexpr int16_t B = kPlcTypeByte;
  constexpr int16_t W = kPlcTypeWord;
  constexpr int16_t D = kPlcTypeDouble;
  auto plus = [](uint32_t a, uint32_t b) { return a + b; };
  auto minus = [](uint32_t a, uint32_t b) { return a - b; };
  auto wordPlus = [](uint32_t a, uint32_t b) { return Word(a + b); };
  auto wordMinus = [](uint32_t a, uint32_t b) { return Word(a - b); };
  auto bitAnd = [](uint32_t a, uint32_t b) { return a & b; };
  auto bitOr = [](uint32_t a, uint32_t b) { return a | b; };
  auto bitXor = [](uint32_t a, uint32_t b) { return a ^ b; };
  auto inc = [](uint32_t v) { return v + 1u; };
  auto dec = [](uint32_t v) { return v - 1u; };
  auto inv = [](uint32_t v) { return ~v; };
  switch (code) {
    case PlcCode("MOVB"):
      return Move(op, B);
    case PlcCode("MOVW"):
      return Move(op, W);
    case PlcCode("MOVD"):
      return Move(op, D);
    case PlcCode("MOVR"):
      return Move(op, kPlcTypeReal);
    case PlcCode("BMBN"):
      return BlockMove(op, B);
    case PlcCode("BMWN"):
      return BlockMove(op, W);
    case PlcCode("BMDN"):
      return BlockMove(op, D);
    case PlcCode("FILL"):
      return Fill(op);
    case PlcCode("SWAP"):
      return Unary(op, W, [](uint32_t v) { return (v & 0xFFu) << 8 | (v >> 8 & 0xFFu); });
    case PlcCode("INCB"):
      return Unary(op, B, inc);
    case PlcCode("INCW"):
      return Unary(op, W, inc);
    case PlcCode("INCD"):
      return Unary(op, D, inc);
    case PlcCode("DECB"):
      return Unary(op, B, dec);
    case PlcCode("DECW"):
      return Unary(op, W, dec);
    case PlcCode("DECD"):
      return Unary(op, D, dec);
    case PlcCode("INVB"):
      return Unary(op, B, inv);
    case PlcCode("INVW"):
      return Unary(op, W, inv);
    case PlcCode("INVD"):
      return Unary(op, D, inv);
    case PlcCode("ANDB"):
      return Binary(op, B, bitAnd);
    case PlcCode("ANDW"):
      return Binary(op, W, bitAnd);
    case PlcCode("ANDD"):
      return Binary(op, D, bitAnd);
    case PlcCode("ORBN"):
      return Binary(op, B, bitOr);
    case PlcCode("ORWN"):
      return Binary(op, W, bitOr);
    case PlcCode("ORDN"):
      return Binary(op, D, bitOr);
    case PlcCode("XORB"):
      return Binary(op, B, bitXor);
    case PlcCode("XORW"):
      return Binary(op, W, bitXor);
    case PlcCode("XORD"):
      return Binary(op, D, bitXor);
    case PlcCode("PINN"):
      return Binary(op, W, wordPlus);
    case PlcCode("MINN"):
      return Subtract(op, W, wordMinus);
    case PlcCode("PDNN"):
      return Binary(op, D, plus);
    case PlcCode("MDNN"):
      return Subtract(op, D, minus);
    case PlcCode("MULN"):
      return Multiply(op);
    case PlcCode("DIVN"):
      return Divide(op);
    case PlcCode("PRNN"):
      return RealBinary(op, [](float a, float b) { return a + b; });
    case PlcCode("MRNN"):
      return Subtract(op, kPlcTypeReal,
                      [](uint32_t a, uint32_t b) { return RealBits(AsReal(a) - AsReal(b)); });
    case PlcCode("PRPR"):
      return RealBinary(op, [](float a, float b) { return a * b; });
    case PlcCode("DRNN"):
      return DivideReal(op);
    case PlcCode("SQRT"):
      return SquareRoot(op);
    case PlcCode("TODR"):
      return ReadClock(op);
    case PlcCode("TODW"):
      return WriteClock(op);
    default:
      return kUnknownCode;
  }
}

// ---- the decoded rows ----

// PlcDecodedLine::kind. A run executes the rows before kCompareOperands from its line table
// alone; kCompareOperands keeps a compare's row, its operands on the general path.
enum DecodedKind : uint8_t {
  kGeneral = 0,
  kLoad,
  kLoadNot,
  kAnd,
  kAndNot,
  kOr,
  kOrNot,
  kCoil,
  kNot,
  kEdgeUp,
  kEdgeDown,
  kAndLoad,
  kOrLoad,
  kPush,
  kPop,
  kReadStack,
  kNetwork,
  kCompare,
  kAdd16,  // +I, -I: the words' sum and difference
  kSub16,
  kAdd32,  // +D, -D
  kSub32,
  kAndBits,
  kOrBits,
  kXorBits,
  kMove,
  kIncrement,  // INC, DEC, INV, SWAP: operand 0 in place
  kDecrement,
  kInvert,
  kSwap,
  kCompareOperands,
};

// The rows decoded from their code alone (a hand-made instruction too).
uint8_t OperandlessKind(uint32_t code) {
  switch (code) {
    case PlcCode("NOTN"):
      return kNot;
    case PlcCode("EUNN"):
      return kEdgeUp;
    case PlcCode("EDNN"):
      return kEdgeDown;
    case PlcCode("ALDN"):
      return kAndLoad;
    case PlcCode("OLDN"):
      return kOrLoad;
    case PlcCode("LPSN"):
      return kPush;
    case PlcCode("LPPN"):
      return kPop;
    case PlcCode("LRDN"):
      return kReadStack;
    default:
      return kGeneral;
  }
}

uint8_t BitRowKind(uint32_t code) {
  switch (code) {
    case PlcCode("LDXN"):
      return kLoad;
    case PlcCode("LDNN"):
      return kLoadNot;
    case PlcCode("ANNN"):
      return kAnd;
    case PlcCode("ANXX"):
      return kAndNot;
    case PlcCode("ONNN"):
      return kOr;
    case PlcCode("ONXX"):
      return kOrNot;
    case PlcCode("UGUA"):
      return kCoil;
    default:
      return kGeneral;
  }
}

// The integer moves and arithmetic on their operands' cells; every code of a kind does what
// its general case does on a constant or a byte, word or double word of V, M or SM (those are
// read and written by the operand's width, whatever the code's type).
uint8_t ArithmeticKind(uint32_t code) {
  switch (code) {
    case PlcCode("PINN"):
      return kAdd16;
    case PlcCode("MINN"):
      return kSub16;
    case PlcCode("PDNN"):
      return kAdd32;
    case PlcCode("MDNN"):
      return kSub32;
    case PlcCode("ANDB"):
    case PlcCode("ANDW"):
    case PlcCode("ANDD"):
      return kAndBits;
    case PlcCode("ORBN"):
    case PlcCode("ORWN"):
    case PlcCode("ORDN"):
      return kOrBits;
    case PlcCode("XORB"):
    case PlcCode("XORW"):
    case PlcCode("XORD"):
      return kXorBits;
    case PlcCode("MOVB"):
    case PlcCode("MOVW"):
    case PlcCode("MOVD"):
      return kMove;
    case PlcCode("INCB"):
    case PlcCode("INCW"):
    case PlcCode("INCD"):
      return kIncrement;
    case PlcCode("DECB"):
    case PlcCode("DECW"):
    case PlcCode("DECD"):
      return kDecrement;
    case PlcCode("INVB"):
    case PlcCode("INVW"):
    case PlcCode("INVD"):
      return kInvert;
    case PlcCode("SWAP"):
      return kSwap;
    default:
      return kGeneral;
  }
}

// Operand k as Operands::ReadPlain reads it, into slot (0 or 1) of the decoded line; false for
// any operand ReadPlain hands on.
bool DecodeRead(const PlcInstruction& in, int k, int16_t type, PlcDecodedLine& d, int slot) {
  if (k >= in.operandCount || in.prefix[k] != kPlcPrefixNone) return false;
  if (static_cast<PlcOperandArea>(in.area[k]) == PlcOperandArea::Constant) {
    d.bytes[slot] = 0;
    d.constant[slot] = type == kPlcTypeReal ? std::bit_cast<uint32_t>(in.real[k])
                                            : static_cast<uint32_t>(in.value[k]);
    return true;
  }
  int32_t n = 0;
  if (!PlainCell(in, k, d.cell[slot], n)) return false;
  d.bytes[slot] = static_cast<uint8_t>(n);
  return true;
}

// Operand k as WritePlcOperand writes one item of it, into slot 2: a byte, word or double word
// of V, M or SM inside its area.
bool DecodeWrite(const PlcInstruction& in, int k, PlcDecodedLine& d) {
  int32_t n = 0;
  if (!PlainCell(in, k, d.cell[2], n)) return false;
  d.bytes[2] = static_cast<uint8_t>(n);
  return true;
}

// The kind of an arithmetic row whose operands all decode, else kGeneral.
uint8_t DecodeArithmetic(const PlcInstruction& in, uint8_t kind, PlcDecodedLine& d) {
  const int count = in.operandCount;
  switch (kind) {
    case kMove:
      if (count >= 2 && DecodeRead(in, 0, kPlcTypeWord, d, 0) && DecodeWrite(in, 1, d)) return kind;
      return kGeneral;
    case kIncrement:
    case kDecrement:
    case kInvert:
    case kSwap:
      if (DecodeWrite(in, 0, d)) return kind;
      return kGeneral;
    default:
      break;
  }
  // IN1, IN2 [, OUT]; two operands of a subtraction give IN2 - IN1: read swapped.
  if (count != 2 && count != 3) return kGeneral;
  const bool swapped = count == 2 && (kind == kSub16 || kind == kSub32);
  if (!DecodeRead(in, 0, kPlcTypeWord, d, swapped ? 1 : 0) ||
      !DecodeRead(in, 1, kPlcTypeWord, d, swapped ? 0 : 1) || !DecodeWrite(in, count - 1, d)) {
    return kGeneral;
  }
  return kind;
}

// The registers of a run of decoded rows: the logic word, the current network and its history,
// in g_state before and after the run.
struct RunRegisters {
  uint32_t logic;
  uint32_t network;
  uint32_t history;
};

RunRegisters LoadRegisters() {
  return {g_state.logic, g_state.network, g_state.history[g_state.network % kPlcNetworks]};
}
void StoreRegisters(const RunRegisters& r) {
  g_state.logic = r.logic;
  g_state.network = r.network;
  g_state.history[r.network % kPlcNetworks] = r.history;
}

// Slot 0 or 1 of the decoded line.
[[gnu::always_inline]] inline uint32_t SlotValue(const PlcDecodedLine& d, int slot) {
  return d.bytes[slot] == 0 ? d.constant[slot] : CellValue(d.cell[slot], d.bytes[slot]);
}
[[gnu::always_inline]] inline uint32_t TargetValue(const PlcDecodedLine& d) {
  return CellValue(d.cell[2], d.bytes[2]);
}
// Slot 2 takes value's low bytes, as WriteAt writes them.
[[gnu::always_inline]] inline void WriteTarget(const PlcDecodedLine& d, uint32_t value) {
  uint8_t* cell = d.cell[2];
  PutCellByte(cell, static_cast<uint8_t>(value));
  if (d.bytes[2] >= 2) PutCellByte(cell + 1, static_cast<uint8_t>(value >> 8));
  if (d.bytes[2] == 4) {
    PutCellByte(cell + 2, static_cast<uint8_t>(value >> 16));
    PutCellByte(cell + 3, static_cast<uint8_t>(value >> 24));
  }
}

// A bit row's operand from its cell.
[[gnu::always_inline]] inline uint32_t CellBit(const PlcDecodedLine& d) {
  return static_cast<uint32_t>(CellByte(d.cell[0]) >> d.shift) & 1u;
}
// As WritePlcOperand writes one bit: a Q entry takes the bit and its changed flag, a bit of V,
// M or SM is set or cleared in its byte.
[[gnu::always_inline]] inline void WriteCellBit(const PlcDecodedLine& d, uint32_t bit) {
  if (d.cell[1] != nullptr) {
    PutCellByte(d.cell[0], static_cast<uint8_t>(bit));
    PutCellByte(d.cell[1], 1);
    return;
  }
  const auto mask = static_cast<uint8_t>(1u << d.shift);
  const uint8_t old = CellByte(d.cell[0]);
  PutCellByte(d.cell[0], static_cast<uint8_t>(bit != 0 ? (old | mask) : (old & ~mask)));
}

// One decoded row (kind below kCompareOperands) on the registers: what the row's general case
// does, without a failure (the load checked every operand).
[[gnu::always_inline]] inline void StepDecoded(uint8_t kind, const PlcDecodedLine& d,
                                               RunRegisters& r) {
  auto top = [&] { return r.logic & 1u; };
  auto setTop = [&](uint32_t bit) { r.logic = (r.logic & ~1u) | (bit & 1u); };
  auto load = [&](uint32_t bit) {
    setTop(bit);
    r.history = (r.history << 1) | (bit & 1u);
  };
  switch (kind) {
    case kLoad:
      load(CellBit(d));
      return;
    case kLoadNot:
      load(~CellBit(d));
      return;
    case kAnd:
      setTop(top() & CellBit(d));
      return;
    case kAndNot:
      setTop(top() & (CellBit(d) ^ 1u));
      return;
    case kOr:
      setTop(top() | CellBit(d));
      return;
    case kOrNot:
      setTop(top() | (CellBit(d) ^ 1u));
      return;
    case kCoil:
      WriteCellBit(d, top());
      return;
    case kNot:
      setTop(top() ^ 1u);
      return;
    case kEdgeUp:
      setTop((r.history & 3u) == 1u ? 1u : 0u);
      return;
    case kEdgeDown:
      setTop((r.history & 3u) == 2u ? 1u : 0u);
      return;
    case kAndLoad: {
      const uint32_t old = r.logic;
      r.logic = old >> 1;
      setTop(old & (old >> 1));
      return;
    }
    case kOrLoad: {
      const uint32_t old = r.logic;
      r.logic = old >> 1;
      setTop(old | (old >> 1));
      return;
    }
    case kPush:
      r.logic = (r.logic << 1) | top();
      return;
    case kPop:
      r.logic >>= 1;
      return;
    case kReadStack:
      setTop(r.logic >> 1);
      return;
    case kNetwork:
      g_state.history[r.network % kPlcNetworks] = r.history;
      r.network = d.constant[0];
      r.history = g_state.history[r.network];
      r.logic = r.history;
      return;
    case kCompare: {
      const CompareCode& c = kSortedCompares[d.row - 1u];
      const uint32_t bit = CompareHolds(c, SlotValue(d, 0), SlotValue(d, 1)) ? 1u : 0u;
      if (c.join == Join::Load) {
        load(bit);
      } else if (c.join == Join::And) {
        setTop(top() & bit);
      } else {
        setTop(top() | bit);
      }
      return;
    }
    default:
      break;
  }
  // The moves and arithmetic act only with the top 1.
  if (top() == 0) return;
  switch (kind) {
    case kAdd16:
      WriteTarget(d, Word(SlotValue(d, 0) + SlotValue(d, 1)));
      return;
    case kSub16:
      WriteTarget(d, Word(SlotValue(d, 0) - SlotValue(d, 1)));
      return;
    case kAdd32:
      WriteTarget(d, SlotValue(d, 0) + SlotValue(d, 1));
      return;
    case kSub32:
      WriteTarget(d, SlotValue(d, 0) - SlotValue(d, 1));
      return;
    case kAndBits:
      WriteTarget(d, SlotValue(d, 0) & SlotValue(d, 1));
      return;
    case kOrBits:
      WriteTarget(d, SlotValue(d, 0) | SlotValue(d, 1));
      return;
    case kXorBits:
      WriteTarget(d, SlotValue(d, 0) ^ SlotValue(d, 1));
      return;
    case kMove:
      WriteTarget(d, SlotValue(d, 0));
      return;
    case kIncrement:
      WriteTarget(d, TargetValue(d) + 1u);
      return;
    case kDecrement:
      WriteTarget(d, TargetValue(d) - 1u);
      return;
    case kInvert:
      WriteTarget(d, ~TargetValue(d));
      return;
    case kSwap: {
      const uint32_t v = TargetValue(d);
      WriteTarget(d, (v & 0xFFu) << 8 | (v >> 8 & 0xFFu));
      return;
    }
    default:
      return;
  }
}

int16_t Network(const Operands& op) {
  uint32_t value = 0;
  if (!op.Read(0, kPlcTypeDouble, value) || value >= kPlcNetworks) return kBadOperand;
  g_state.network = value;
  g_state.logic = g_state.history[value];
  return kDone;
}

// The decoded rows, ahead of the general dispatch and its frame (an interrupt routine's
// instructions, the first of a scan's run); a hand-made instruction's stack and edge rows by
// their code. kUnknownCode hands the instruction on.
int16_t ExecuteCommon(const PlcInstruction& in) {
  uint8_t kind = in.decoded.kind;
  if (kind == kGeneral) kind = OperandlessKind(in.code);
  if (kind == kCompareOperands) {
    return Compare(Operands(in), kSortedCompares[in.decoded.row - 1u]);
  }
  if (kind != kGeneral) {
    RunRegisters r = LoadRegisters();
    StepDecoded(kind, in.decoded, r);
    StoreRegisters(r);
    return kDone;
  }
  if (in.code == PlcCode("NETW")) return Network(Operands(in));
  return kUnknownCode;
}

[[gnu::noinline]] int16_t ExecuteGeneral(CommandRecord* command, PlcInstruction& in) {
  const Operands op(in);
  const uint32_t code = in.code;
  // With the top 1 (the common case for these) neither list is searched.
  if (Top() == 0 && (WhenEnabled(code) || IsArithmetic(code))) return kDone;
  ExecutionContext* context = command->programContext;
  uint32_t value = 0;
  switch (code) {
    case PlcCode("LDXN"): {
      int16_t bits = 0;
      if (!op.ReadBits(0, value, bits)) return kBadOperand;
      if (bits == 1) {
        LoadBit(value);
      } else {
        g_state.logic = value;
      }
      return kDone;
    }
    case PlcCode("LDNN"):
      if (!op.Read(0, kPlcTypeBit, value)) return kBadOperand;
      LoadBit(~value);
      return kDone;
    case PlcCode("LDIN"):
      return LoadImmediate(op, false);
    case PlcCode("LDNI"):
      return LoadImmediate(op, true);
    case PlcCode("ANNN"):
      return Combine(op, false, true, false);
    case PlcCode("ANXX"):
      return Combine(op, false, true, true);
    case PlcCode("ONNN"):
      return Combine(op, false, false, false);
    case PlcCode("ONXX"):
      return Combine(op, false, false, true);
    case PlcCode("AINN"):
      return Combine(op, true, true, false);
    case PlcCode("ANIN"):
      return Combine(op, true, true, true);
    case PlcCode("OINN"):
      return Combine(op, true, false, false);
    case PlcCode("ONIN"):
      return Combine(op, true, false, true);
    case PlcCode("UGUA"):
      return Result(op.Write(0, kPlcTypeBit, g_state.logic));
    case PlcCode("UIUA"):
      return Result(WritePlcOperandBits(0, g_state.logic, 1, &in) != 0);
    case PlcCode("SNNN"):
      return SetOrReset(op, 1, false);
    case PlcCode("RNNN"):
      return SetOrReset(op, 0, false);
    case PlcCode("SINN"):
      return SetOrReset(op, 1, true);
    case PlcCode("RINN"):
      return SetOrReset(op, 0, true);
    case PlcCode("TONN"):
      return Timer(op, 0);
    case PlcCode("TONR"):
      return Timer(op, 1);
    case PlcCode("CTUN"):
      return Counter(op, false);
    case PlcCode("CTUD"):
      return Counter(op, true);
    case PlcCode("LBLN"): {
      char name[sizeof(LabelCacheNode::name)];
      CacheName(name, "LBL_", in);
      if (context != nullptr) AddPlcLabel(context, name, context->programCounter + 1);
      return kDone;
    }
    case PlcCode("SBRN"):
    case PlcCode("INTN"): {
      char name[sizeof(LabelCacheNode::name)];
      CacheName(name, code == PlcCode("SBRN") ? "SBR_" : "INT_", in);
      if (context != nullptr) AddPlcSubroutine(context, name, context->programCounter);
      return kDone;
    }
    case PlcCode("JMPN"): {
      char name[sizeof(LabelCacheNode::name)];
      CacheName(name, "LBL_", in);
      return FindPlcLabel(context, name) != 0 ? kDone : kLabelNotFound;
    }
    case PlcCode("CALL"):
      return Call(command, in);
    case PlcCode("RETN"):
    case PlcCode("RETI"):
    case PlcCode("MEND"):
    case PlcCode("CRET"):
    case PlcCode("CREX"):
    case PlcCode("ENDN"):
      return Return(command);
    case PlcCode("ENIN"):
      SetPlcInterruptsEnabled(1);
      return kDone;
    case PlcCode("DISI"):
      SetPlcInterruptsEnabled(0);
      return kDone;
    case PlcCode("DTCH"):
      if (!op.Read(0, kPlcTypeWord, value)) return kBadOperand;
      (void)DetachPlcInterrupt(static_cast<int16_t>(value));
      return kDone;
    case PlcCode("EVSN"):
      return EventSet(op, true);
    case PlcCode("EVCN"):
      return EventSet(op, false);
    case PlcCode("DISN"):
      return Display(op);
    case PlcCode("ATCH"):
      return Attach(command, op);
    case PlcCode("DRTN"):
      return WatchItem(op);
    case PlcCode("TSKN"):
      return StartTask(op);
    case PlcCode("TKMN"):
      return KillTask(op);
    case PlcCode("TCNC"):
      return StartCncProgram(op, in);
    default:
      break;
  }
  if (const int16_t result = Arithmetic(op, code); result != kUnknownCode) return result;
  if (const CompareCode* compare = FindCompare(code)) return Compare(op, *compare);
  if (NoEffect(code)) return kDone;
  return kUnknownCode;
}

int16_t Execute(CommandRecord* command, PlcInstruction& in) {
  if (const int16_t result = ExecuteCommon(in); result != kUnknownCode) return result;
  return ExecuteGeneral(command, in);
}

// True when it reset the state.
bool TakePendingReset() {
  if (!g_resetPending.load(std::memory_order_relaxed) || !g_resetPending.exchange(false)) {
    return false;
  }
  std::memset(&g_state, 0, sizeof g_state);
  return true;
}

// A run's fetches, as FetchPlcInstruction's, with the program's line table looked up once for
// each context the run enters (CALL and the returns change it). The decoded lines that follow
// an instruction run from the table alone; any other line is fetched, and the line after it
// is on its way into the cache while it runs (a scan's instructions lie far apart).
class RunFetch {
 public:
  PlcInstruction* Next(ExecutionContext* context) {
    Bind(context);
    if (lines_ == nullptr) return FetchPlcInstruction(context, nullptr);
    const int32_t position = context->programCounter + context->step;
    context->programCounter = position;
    context->step = 1;
    if (position < 1 || position > count_) return nullptr;
    const PlcLineEntry& line = lines_[position - 1];
    RecordFetchedLine(*program_, *context, line);
    if (position < count_) {
      const char* next = reinterpret_cast<const char*>(lines_[position].instruction);
      __builtin_prefetch(next);
      __builtin_prefetch(next + 64);
    }
    return line.instruction;
  }

  // The decoded lines after the command's instruction, at most budget of them, each fetched
  // and run as Next and the executor would, until a line that takes the general dispatch, the
  // program's end or a waiting cycle thread. The context, the program's current line and the
  // command's instruction are set once, at the last line run; the number run (each a fetch).
  int32_t RunDecoded(CommandRecord& command, int32_t budget) {
    ExecutionContext* context = command.programContext;
    Bind(context);
    if (lines_ == nullptr || context->step != 1) return 0;
    int32_t position = context->programCounter;
    if (position < 0 || position >= count_) return 0;
    RunRegisters r = LoadRegisters();
    const PlcLineEntry* line = lines_ + position;  // the line after the instruction
    const PlcLineEntry* const end = lines_ + count_;
    const PlcLineEntry* last = nullptr;
    int32_t ran = 0;
    while (ran < budget && line != end) {
      const uint8_t kind = line->decoded.kind;
      if (kind == kGeneral || kind >= kCompareOperands) break;
      if (TakePendingReset()) r = RunRegisters{};
      StepDecoded(kind, line->decoded, r);
      last = line++;
      ++ran;
      if (g_stateLock.Awaited()) break;
    }
    if (last == nullptr) return 0;
    StoreRegisters(r);
    context->programCounter = position + ran;
    RecordFetchedLine(*program_, *context, *last);
    command.plcInstruction = last->instruction;
    return ran;
  }

 private:
  void Bind(ExecutionContext* context) {
    if (context == context_ && (context == nullptr || context->program == program_)) return;
    context_ = context;
    program_ = context != nullptr ? context->program : nullptr;
    const bool lines =
        program_ != nullptr && program_->lineIndex != nullptr && program_->lineTable != nullptr;
    lines_ = lines ? static_cast<const PlcLineEntry*>(program_->lineTable) : nullptr;
    count_ = lines ? program_->lineCount : 0;
  }

  ExecutionContext* context_ = nullptr;
  CompiledProgram* program_ = nullptr;
  const PlcLineEntry* lines_ = nullptr;
  int32_t count_ = 0;
};

bool IsRoutine(const CommandRecord* command) {
  return PlcCycleList != nullptr && command->owner == PlcCycleList;
}

}  // namespace

int16_t PlcExecutor::ExecAwlInstruction(CommandRecord* command) {
  if (command == nullptr || command->plcInstruction == nullptr) return kUnknownCode;
  const StateGuard guard;
  TakePendingReset();
  // An interrupt routine runs one instruction a pass on the cycle thread, between the scan's
  // instructions: it keeps its own logic word and network, and the scan's come back after
  // each of its instructions, as an interrupted program's would.
  if (!IsRoutine(command)) return Execute(command, *command->plcInstruction);
  const uint32_t scanLogic = g_state.logic;
  const uint32_t scanNetwork = g_state.network;
  g_state.logic = command->plcLogic;
  g_state.network = command->plcNetwork;
  const int16_t result = Execute(command, *command->plcInstruction);
  command->plcLogic = g_state.logic;
  command->plcNetwork = g_state.network;
  g_state.logic = scanLogic;
  g_state.network = scanNetwork;
  return result;
}

PlcRunOutcome PlcExecutor::ExecAwlRun(CommandRecord* command, int32_t limit) {
  PlcRunOutcome run;
  if (command == nullptr || command->plcInstruction == nullptr) {
    run.result = kUnknownCode;
    return run;
  }
  if (IsRoutine(command)) {
    if (command->plcInstruction->familyCode == kPlcFamilyLm)
      run.result = ExecAwlInstruction(command);
    return run;
  }
  const StateGuard guard;
  RunFetch fetch;
  for (int32_t executed = 1;; ++executed) {
    (void)TakePendingReset();
    PlcInstruction& in = *command->plcInstruction;
    // A continuation line is no instruction of its own.
    if (in.familyCode == kPlcFamilyLm) {
      run.result = Execute(command, in);
      if (run.result != kDone) return run;
    }
    if (command->plcInstruction == nullptr) return run;
    if (executed < limit && !g_stateLock.Awaited()) {
      const int32_t ran = fetch.RunDecoded(*command, limit - executed);
      executed += ran;
      run.fetched += ran;
    }
    if (executed >= limit || g_stateLock.Awaited()) return run;
    command->plcInstruction = fetch.Next(command->programContext);
    ++run.fetched;
    if (command->plcInstruction == nullptr) {
      run.ranOff = true;
      return run;
    }
  }
}

void PlcExecutor::ResetRunState() { g_resetPending.store(true); }

void PlcExecutor::SetStackDepth(int32_t depth) {
  const StateGuard guard;
  g_state.network = depth >= 0 && depth < kPlcNetworks ? static_cast<uint32_t>(depth) : 0;
}

void PreparePlcInstruction(PlcInstruction& instruction) {
  PlcDecodedLine& d = instruction.decoded;
  d = PlcDecodedLine{};
  if (instruction.familyCode != kPlcFamilyLm) return;
  const uint32_t code = instruction.code;
  if (const CompareCode* compare = FindCompare(code)) {
    d.row = static_cast<uint8_t>(compare - kSortedCompares.data() + 1);
    d.kind = DecodeRead(instruction, 0, compare->type, d, 0) &&
                     DecodeRead(instruction, 1, compare->type, d, 1)
                 ? kCompare
                 : kCompareOperands;
    return;
  }
  if (const uint8_t kind = OperandlessKind(code); kind != kGeneral) {
    d.kind = kind;
    return;
  }
  if (code == PlcCode("NETW")) {
    // Only a constant network in range; any other operand keeps the general read and check.
    PlcDecodedLine network{};
    if (DecodeRead(instruction, 0, kPlcTypeDouble, network, 0) && network.bytes[0] == 0 &&
        network.constant[0] < kPlcNetworks) {
      d.kind = kNetwork;
      d.constant[0] = network.constant[0];
    }
    return;
  }
  if (const uint8_t kind = ArithmeticKind(code); kind != kGeneral) {
    const uint8_t decoded = DecodeArithmetic(instruction, kind, d);
    if (decoded == kGeneral) d = PlcDecodedLine{};
    d.kind = decoded;
    return;
  }
  const uint8_t kind = BitRowKind(code);
  if (kind == kGeneral) return;
  PlcBitCell cell;
  if (!PlcDirectBitCell(instruction, 0, cell)) return;
  // A coil on an input also updates its point: that takes the general write.
  if (kind == kCoil && cell.input) return;
  d.kind = kind;
  d.cell[0] = cell.byte;
  d.cell[1] = cell.changed;
  d.shift = cell.shift;
}

PlcExecutor& ThePlcExecutor() { return g_executor; }

void SetPlcCncProgramStart(PlcCncProgramStart start) {
  g_cncStart.store(start != nullptr ? start : NoCncStart);
}

PlcLogicState& ThePlcLogicState() { return g_state; }
