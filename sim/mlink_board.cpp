/*
 * Simulates a motion board that the host drives through register windows. Hooks on the host port
 * turn address-then-data accesses into reads and writes of a sparse word memory; Cycle turns the
 * output words found there into model steps and feedback words, then raises the interrupt. Cycles
 * come from direct calls or from cycle_, which the host's interrupt start arms. mutex_ guards the
 * memory, the log and the run state these paths share. The last functions make this board and a
 * second one by name or by type number.
 */
#include "sim/mlink_board.h"

#include <memory>
#include <string>

#include "sim/yaskawa2_board.h"

namespace sim {

namespace {

constexpr uint32_t kInterruptRegister = 0x4C;
constexpr uint16_t kCycleBit = 0x20;
constexpr uint32_t kRun = 0x30003;
constexpr uint32_t kStartedInterrupt = 0x258;
constexpr uint32_t kAfterReset = 0x100;
constexpr uint32_t kControl = 0x50;
constexpr uint32_t kReset = 0x40000000;
constexpr uint32_t kStride = 0x100;
constexpr uint32_t kHandshake = 0xA0000018;
constexpr uint32_t kOutput = 0x2000;
constexpr uint32_t kFeedback1 = 0xA0000000;
constexpr uint32_t kCommand = 0xA0000004;
constexpr uint32_t kBoardIo = 0xA0000400;
constexpr int32_t kNoMotion = 32767;  // the output word's zero
constexpr uint32_t kOneShot = 0xA0000008;

}  // namespace

MLinkBoard::MLinkBoard(uint32_t periodUs, double gain)
    : bridge_(0, 0x100, nullptr),
      spare_(1, 0x100, nullptr),
      port_(2, 0x10, nullptr),
      cycle_([this] { Cycle(); }, [periodUs] { return PeriodOfMicroseconds(periodUs); }) {
  AxisModelParameters parameters;
  parameters.gain = gain;
  // The model takes seconds and cycle_ takes 100-ns units: 250 us is 0.00025 here and 2500 there.
  // At 0 the model keeps its default period and cycle_ is not armed.
  if (periodUs > 0) parameters.cyclePeriod = periodUs * 1e-6;
  for (AxisModel& model : models_) model.SetParameters(parameters);
  bridge_.OnWrite([this](uint32_t offset, unsigned, uint32_t value) {
    if (offset == kInterruptRegister && value == kStartedInterrupt) cycle_.Start();
    if (offset == kControl && (value & kReset) != 0) {
      std::lock_guard<std::mutex> lk(mutex_);
      running_ = false;
    }
    if (offset != kInterruptRegister) return;
    // The value goes back without the cycle bit, so a host write acknowledges the interrupt
    // whatever it holds: 0x278 is kept as 0x258.
    bridge_.SetWord16(kInterruptRegister, static_cast<uint16_t>(value & ~kCycleBit));
  });
  port_.OnWrite([this](uint32_t offset, unsigned, uint32_t value) { OnPortWrite(offset, value); });
  port_.OnRead([this](uint32_t offset, unsigned) { OnPortRead(offset); });
}

void MLinkBoard::OnPortWrite(uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (offset == 0 && value == kRun) running_ = true;
  if (offset == 0 && value == kAfterReset) running_ = false;
  // The address stays latched until the next write here; data accesses do not advance it.
  if (offset == 4) address_ = value;
  if (offset != 8 && offset != 12) return;
  // Once the log is full, writes still take effect but are not logged.
  if (writes_.size() < kMostLogged) writes_.emplace_back(address_, value);
  if (address_ == kBoardIo) {
    // Outputs are kept apart from memory_, because a host read of the same address must give the
    // inputs.
    outputs_ = static_cast<uint16_t>(value);
    return;
  }
  memory_[address_] = value;
  // A one-shot word presets the axis's counter to its command word (the preset value).
  if (value != 0 && address_ >= kOneShot && (address_ - kOneShot) % kStride == 0 &&
      (address_ - kOneShot) / kStride < kAxes) {
    // Address 0xA0000208 gives axis 0x200 / 0x100 = 2, whose command word is at 0xA0000204. The
    // host must write that word first: the preset takes it as it stands, 0 if absent. Feedback is
    // refreshed at once, without waiting for a cycle.
    const auto axis = (address_ - kOneShot) / kStride;
    const auto preset = static_cast<int32_t>(memory_[kCommand + kStride * axis]);
    models_[axis].SetTravel(preset);
    memory_[kFeedback1 + kStride * axis] = models_[axis].Counter();
  }
}

void MLinkBoard::OnPortRead(uint32_t offset) {
  if (offset != 8) return;
  std::lock_guard<std::mutex> lk(mutex_);
  const auto found = memory_.find(address_);
  uint32_t value = found != memory_.end() ? found->second : 0;
  if (address_ == kBoardIo) value = inputs_;
  if (address_ >= kHandshake && (address_ - kHandshake) % kStride == 0 &&
      (address_ - kHandshake) / kStride < kAxes) {
    const auto axis = (address_ - kHandshake) / kStride;
    ++handshakeReads_[axis];
    if (flicker_[axis] > 0) {
      --flicker_[axis];
      // Flips bits 0 and 1 in the value handed out, not in memory_. A count of 4 drops to 3, 2, 1,
      // 0, so the first and third reads are flipped and the second and fourth are plain.
      value ^= (flicker_[axis] & 1) != 0 ? 3u : 0u;
    }
  }
  port_.SetWord32(8, value);
}

MLinkBoard::~MLinkBoard() { Detach(); }

void MLinkBoard::Detach() {
  // The timer stops before the line is detached, so that no later period raises it.
  cycle_.Stop();
  InterruptingBoard::Detach();
}

bool MLinkBoard::Running() const {
  std::lock_guard<std::mutex> lk(mutex_);
  const auto start = memory_.find(0xA0000404);
  // The run control alone is not enough: the word at 0xA0000404 must also hold 25000. Until then
  // Cycle steps no model but still interrupts.
  return running_ && start != memory_.end() && start->second == 25000;
}

bool MLinkBoard::Cycle() {
  // Running locks mutex_ itself, so it is called before the lock below. That lock ends before
  // Interrupt, because an interrupt routine may use the port, whose hooks take the same mutex.
  if (Running()) {
    std::lock_guard<std::mutex> lk(mutex_);
    for (int i = 0; i < kAxes; ++i) {
      const auto found = memory_.find(kOutput + kStride * i);
      // An axis whose output word was never written keeps its model and feedback as they are.
      if (found == memory_.end()) continue;
      // Only the low 16 bits count: 32768 gives +1, 32766 gives -1 and 0 gives -32767.
      const int32_t command = static_cast<int32_t>(found->second & 0xFFFF) - kNoMotion;
      models_[i].StepWith(command);
      memory_[kFeedback1 + kStride * i] = models_[i].Counter();
    }
  }
  return Interrupt();
}

bool MLinkBoard::ForeignInterrupt() { return RaiseLine(); }

bool MLinkBoard::Interrupt() {
  // The bit is set before the line is raised, so that the routine finds it when it reads the
  // register.
  bridge_.SetWord16(kInterruptRegister,
                    static_cast<uint16_t>(bridge_.Word16(kInterruptRegister) | kCycleBit));
  return RaiseLine();
}

void MLinkBoard::SetBoardInputs(uint16_t inputs) {
  std::lock_guard<std::mutex> lk(mutex_);
  inputs_ = inputs;
}

uint16_t MLinkBoard::BoardOutputs() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return outputs_;
}

uint32_t MLinkBoard::Word(uint32_t address) const {
  std::lock_guard<std::mutex> lk(mutex_);
  const auto found = memory_.find(address);
  return found != memory_.end() ? found->second : 0;
}

void MLinkBoard::SetWord(uint32_t address, uint32_t value) {
  std::lock_guard<std::mutex> lk(mutex_);
  memory_[address] = value;
}

std::vector<std::pair<uint32_t, uint32_t>> MLinkBoard::Writes() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return writes_;
}

void MLinkBoard::ClearWrites() {
  std::lock_guard<std::mutex> lk(mutex_);
  writes_.clear();
}

void MLinkBoard::FlickerHandshake(int axis, int reads) {
  std::lock_guard<std::mutex> lk(mutex_);
  // An axis outside 0 to 31 throws std::out_of_range.
  flicker_.at(axis) = reads;
}

uint32_t MLinkBoard::HandshakeReads(int axis) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return handshakeReads_.at(axis);
}

void RegisterMechatrolinkModels(wdm::BoardModels& models) {
  // period_us=<n>: the board cycles once per n us of the kernel clock once started (0: only
  // the test cycles it); gain_permille=<g>: the drives' counts per cycle per command unit, in
  // thousandths.
  auto period = [](const wdm::BoardSettings& settings) {
    const uint64_t us = settings.Get("period_us", 0);
    // Compared while still 64 bits wide, so a huge setting cannot wrap into range: 1000000 passes,
    // 1000001 is reported and becomes 1000.
    if (us <= 1'000'000) return static_cast<uint32_t>(us);
    settings.Problem("period_us=" + std::to_string(us) + ": 1000 taken");
    return 1000u;
  };
  models.Register("MLinkBoard", [period](const wdm::BoardSettings& settings) {
    const uint64_t permille = settings.Get("gain_permille", 1000);
    if (permille == 0) settings.Problem("gain_permille=0 gives the drives no speed: 1000 taken");
    return std::make_unique<MLinkBoard>(period(settings),
                                        (permille != 0 ? permille : 1000) / 1000.0);
  });
  models.Register("YaskawaIIBoard", [period](const wdm::BoardSettings& settings) {
    return std::make_unique<YaskawaIIBoard>(period(settings));
  });
}

std::unique_ptr<wdm::SimBoard> MakeMechatrolinkCarrier(uint16_t type) {
  // Made with the defaults, this board has no period and cycles only when Cycle is called.
  if (type == 11) return std::make_unique<MLinkBoard>();
  if (type == 210) return std::make_unique<YaskawaIIBoard>();
  return nullptr;
}

}  // namespace sim
