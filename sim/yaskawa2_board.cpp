/*
 * Simulates a motion master board whose host exchanges frames with eight stations through
 * word-addressed memory behind an address and a data register. Window hooks turn the host's
 * register accesses into changes of memory and event bits, and each cycle reads the stations'
 * command frames, moves their models, writes answers and raises the interrupt. The mutex guards
 * memory, events, errors and stations; events_ and errors_ hold the true values and are copied
 * into the window after each change.
 */
#include "sim/yaskawa2_board.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kBridgeInterrupt = 0x4C;
constexpr uint16_t kBoardInterrupt = 0x04;
constexpr int kWords = 17;
constexpr int kReceiveArea = 153;
constexpr uint16_t kFaultWord = 100;

int32_t Le32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

YaskawaIIBoard::YaskawaIIBoard(uint32_t periodUs)
    : bridge_(0, 0x80, nullptr),
      asic_(2, 0x20, nullptr),
      control_(3, 0x10, nullptr),
      cycle_([this] { Cycle(); }, [periodUs] { return PeriodOfMicroseconds(periodUs); }) {
  asic_.OnWrite([this](uint32_t offset, unsigned, uint32_t value) { OnAsicWrite(offset, value); });
  asic_.OnRead([this](uint32_t offset, unsigned) { OnAsicRead(offset); });
  control_.OnWrite([this](uint32_t offset, unsigned, uint32_t value) {
    // Bit 0 of control word 1 has two uses: writing 0 withdraws the bridge's pending bit, writing
    // 1 starts the timer. Cycle tests the same bit before doing anything.
    if (offset == 2 && (value & 1) == 0) {
      bridge_.SetWord32(kBridgeInterrupt, bridge_.Word32(kBridgeInterrupt) & ~kBoardInterrupt);
    }
    if (offset == 2 && (value & 1) != 0) cycle_.Start();
  });
}

// Called here because a base class destructor would no longer reach this override.
YaskawaIIBoard::~YaskawaIIBoard() { Detach(); }

void YaskawaIIBoard::Detach() {
  // The timer stops first, so that it starts no new cycle on a board that is being detached.
  cycle_.Stop();
  InterruptingBoard::Detach();
}

void YaskawaIIBoard::OnAsicWrite(uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> lk(mutex_);
  const auto word = static_cast<uint16_t>(value);
  switch (offset) {
    case 0:  // command
      if (word == 0x8000) asic_.SetWord16(2, static_cast<uint16_t>(asic_.Word16(2) | 0x2000));
      if (word == 0x400 || word == 4) events_ = static_cast<uint16_t>(events_ | word);
      asic_.SetWord16(0, static_cast<uint16_t>(word & ~1u));
      asic_.SetWord16(4, events_);
      return;
    case 4:  // events: written ones clear
      events_ = static_cast<uint16_t>(events_ & ~word);
      // The host's write has already replaced the register's bytes, so the remaining events must
      // be put back. With events 0x1040, writing 0x1000 leaves 0x0040.
      asic_.SetWord16(4, events_);
      return;
    case 8:  // errors, the same
      errors_ = static_cast<uint16_t>(errors_ & ~word);
      asic_.SetWord16(8, errors_);
      return;
    case 18:
      address_ = static_cast<uint16_t>(word % kMemoryWords);
      return;
    case 20:
      // Under a fault, word 100 always gets bit 0: 0x1234 is stored as 0x1235, which a write and
      // read-back test can notice.
      memory_[address_] = fault_ && address_ == kFaultWord ? static_cast<uint16_t>(word | 1) : word;
      address_ = static_cast<uint16_t>((address_ + 1) % kMemoryWords);
      return;
    default:
      return;
  }
}

void YaskawaIIBoard::OnAsicRead(uint32_t offset) {
  if (offset != 20) return;
  std::lock_guard<std::mutex> lk(mutex_);
  // Runs before the fetch, so the host receives the word placed here; the address then moves on
  // and wraps from 2047 to 0.
  asic_.SetWord16(20, memory_[address_]);
  address_ = static_cast<uint16_t>((address_ + 1) % kMemoryWords);
}

uint16_t YaskawaIIBoard::Memory(int address) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return memory_.at(static_cast<size_t>(address));
}

void YaskawaIIBoard::SetMemoryFault(bool fault) {
  std::lock_guard<std::mutex> lk(mutex_);
  fault_ = fault;
}

void YaskawaIIBoard::SetErrorBits(uint16_t bits) {
  std::lock_guard<std::mutex> lk(mutex_);
  errors_ = bits;
  asic_.SetWord16(8, errors_);
}

void YaskawaIIBoard::SetSilent(int station, bool silent) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Station numbers index the array directly: entry 0 exists but takes no part in cycles, and
  // numbers outside the array throw std::out_of_range.
  stations_.at(station).silent = silent;
}

void YaskawaIIBoard::InjectAlarm(int station, uint8_t alarm) {
  std::lock_guard<std::mutex> lk(mutex_);
  stations_.at(station).alarm = alarm;
}

void YaskawaIIBoard::FireLatch(int station) {
  std::lock_guard<std::mutex> lk(mutex_);
  stations_.at(station).latchPending = true;
}

bool YaskawaIIBoard::ServoOn(int station) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return stations_.at(station).servo;
}

int32_t YaskawaIIBoard::Position(int station) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return stations_.at(station).position;
}

std::vector<uint8_t> YaskawaIIBoard::Commands(int station) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return stations_.at(station).commands;
}

void YaskawaIIBoard::ClearCommands() {
  std::lock_guard<std::mutex> lk(mutex_);
  for (StationModel& m : stations_) m.commands.clear();
}

int32_t YaskawaIIBoard::MonitorValue(const StationModel& m, int code) const {
  switch (code) {
    case 0:
      return m.target;
    case 2:
      return m.step;
    case 3:
      return m.position;
    case 4:
      return m.latchPosition;
    default:
      return 0;
  }
}

// Carries out one station's command frame and writes its answer. Station 1 reads words 18-33 and
// answers at 170-186, header first; station 8's command ends at word 152, below all the answers.
void YaskawaIIBoard::Answer(int s) {
  StationModel& m = stations_[s];
  uint8_t command[32];
  for (int n = 0; n < 16; ++n) {
    const uint16_t w = memory_[kWords * s + 1 + n];
    command[2 * n] = static_cast<uint8_t>(w);
    command[2 * n + 1] = static_cast<uint8_t>(w >> 8);
  }
  const uint8_t code = command[0];
  // A command repeated every cycle is recorded once, and recording ends at 4096 entries.
  if ((m.commands.empty() || m.commands.back() != code) && m.commands.size() < 4096) {
    m.commands.push_back(code);
  }
  // Reset so that monitor code 2 reports 0 for a cycle without movement.
  m.step = 0;
  switch (code) {
    case 0x31:
      m.servo = true;
      break;
    case 0x32:
    case 0x0F:
      m.servo = false;
      break;
    case 0x34:
    case 0x38: {
      // Taken even with the servo off, so monitor code 0 shows the new target while the position
      // stays.
      m.target = Le32(command + 4);
      if (!m.servo) break;
      // The difference of two 32-bit positions can overflow 32 bits, hence the wider type. With a
      // limit of 100, going from 0 to 250 takes steps of 100, 100 and 50.
      const int64_t gap = int64_t{m.target} - m.position;
      m.step = static_cast<int32_t>(std::clamp<int64_t>(gap, -maxStep_, maxStep_));
      m.position += m.step;
      // A fired latch waits until a 0x38 command arrives with the servo on, and records the
      // position after this cycle's step.
      if (code == 0x38 && m.latchPending) {
        m.latchPending = false;
        m.latched = true;
        m.latchPosition = m.position;
      }
      break;
    }
    default:
      break;
  }
  // The latched flag lasts through consecutive 0x38 commands and ends with any other one.
  if (code != 0x38) m.latched = false;
  // A silent station has still obeyed the command. Its receive words keep their old contents, and
  // an injected alarm waits for the next real answer.
  if (m.silent) return;
  uint8_t answer[32] = {};
  answer[0] = code;
  answer[1] = m.alarm;
  m.alarm = 0;
  const uint16_t status = static_cast<uint16_t>(0x04 | (m.servo ? 0x08 : 0));
  answer[2] = static_cast<uint8_t>(status);
  answer[3] = static_cast<uint8_t>(status >> 8);
  // Each half of the byte picks one monitor: 0x43 puts the position first and the latched position
  // second.
  const uint8_t selection = command[12];
  const int32_t first = MonitorValue(m, selection & 0x0F);
  const int32_t second = MonitorValue(m, selection >> 4);
  std::memcpy(answer + 4, &first, 4);
  std::memcpy(answer + 8, &second, 4);
  answer[12] = selection;
  answer[13] = m.latched ? 0x20 : 0;
  answer[15] = static_cast<uint8_t>(command[15] << 4);
  const int base = kReceiveArea + kWords * s;
  memory_[base] = static_cast<uint16_t>(0x0300 | (0x40 + s));
  for (int n = 0; n < 16; ++n) {
    memory_[base + 1 + n] = static_cast<uint16_t>(answer[2 * n] | (answer[2 * n + 1] << 8));
  }
}

bool YaskawaIIBoard::Cycle() {
  if ((control_.Word16(2) & 1) == 0) return false;  // the link never enabled its interrupt
  {
    std::lock_guard<std::mutex> lk(mutex_);
    for (int s = 1; s <= kStations; ++s) Answer(s);
    events_ = static_cast<uint16_t>(events_ | 0x1000 | 0x40);
    asic_.SetWord16(4, events_);
  }
  // Event and bridge bits are set before the line is raised, so an interrupt routine finds its
  // cause. The mutex is released by then, because the routine's ASIC accesses lock it again in the
  // hooks.
  bridge_.SetWord32(kBridgeInterrupt, bridge_.Word32(kBridgeInterrupt) | kBoardInterrupt);
  return RaiseLine();
}

}  // namespace sim
