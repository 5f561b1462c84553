/*
 * Answers a host's writes to the board memory and plays the drive ring behind it. A write reaches
 * OnWrite, which sorts it by offset into a phase request, an error reset or a service request;
 * Answer serves the last before the write handler returns. Cycle carries data the other way:
 * command values move the axis models, the results go out as telegrams, and then the line is
 * raised. Phase requests start and stop a one-shot timer that TimerEntry re-arms after its Cycle.
 * mutex_ guards the parameters, logs and test settings, while the atomic timerArmed_ tells the
 * timer's side whether to go on.
 */
#include "sim/sercos3_board.h"

#include <algorithm>

#include "platform/wdm/kernel.h"

namespace sim {

namespace {

constexpr uint32_t kCommandBlock = 0x80;
constexpr uint32_t kTelegramBlock = 0x1082;
constexpr uint32_t kStride = 128;
constexpr uint32_t kInterruptStatus = 0x20038;
constexpr uint32_t kCommandTable = 0x20500;
constexpr uint32_t kRequests = 0x40000;
constexpr uint32_t kAnswers = 0x44000;
constexpr uint32_t kContainer = 32;
constexpr uint32_t kControlAt = 16;
constexpr uint32_t kStatusAt = 18;
constexpr uint32_t kPhaseRequest = 0x20004;
constexpr uint32_t kErrorReset = 0x2000C;
constexpr uint32_t kRingPhase = 0x20024;
constexpr uint32_t kBuffers = 0x200000;
constexpr uint32_t kBufferStride = 0x10000;
// Writes beyond this many are still stored and answered, just not logged.
constexpr size_t kMostWrites = 4096;
constexpr uint32_t kCommandConnection = 0x01867C;
constexpr int kPositionCommandIdn = 47;

}  // namespace

SercosIIIBoard::SercosIIIBoard(uint32_t periodUs)
    : memory_(0, kMemoryBytes, nullptr), periodUs_(periodUs) {
  wdm::KeInitializeTimer(&timer_);
  wdm::KeInitializeDpc(&dpc_, &TimerEntry, this);
  memory_.OnWrite([this](uint32_t offset, unsigned width, uint32_t) { OnWrite(offset, width); });
}

SercosIIIBoard::~SercosIIIBoard() { Detach(); }

void SercosIIIBoard::Detach() {
  // With the flag cleared, a TimerEntry that begins later returns at once, and a second Detach,
  // from the destructor, skips the timer calls.
  if (timerArmed_.exchange(false) && wdm::CurrentKernelOrNull() != nullptr) {
    wdm::KeCancelTimer(&timer_);
    wdm::KeRemoveQueueDpc(&dpc_);
  }
  InterruptingBoard::Detach();
}

void SercosIIIBoard::ArmTimer() {
  timerArmed_.store(true);
  // A negative due time is relative, in units of 100 ns: a period of 1000 us becomes -10000.
  wdm::KeSetTimer(&timer_, -static_cast<int64_t>(periodUs_) * 10, &dpc_);
}

void SercosIIIBoard::TimerEntry(wdm::KDpc*, void* context, void*, void*) {
  auto* board = static_cast<SercosIIIBoard*>(context);
  // An expiry already queued when the timer was stopped ends here. The flag is read again after
  // Cycle because the phase can be lowered meanwhile.
  if (!board->timerArmed_.load()) return;
  board->Cycle();
  if (board->timerArmed_.load()) board->ArmTimer();
}

void SercosIIIBoard::OnWrite(uint32_t offset, unsigned width) {
  // Four bytes written at 0x20004 or two at 0x20006 both end at 0x20008 and count as a request;
  // the low half alone does not.
  if (offset + width == kPhaseRequest + 4) {  // the request's last byte
    bool operating = false;
    {
      std::lock_guard<std::mutex> lk(mutex_);
      const uint32_t phase = memory_.Word32(kPhaseRequest);
      // Logged even when held or above the limit; the ring phase then keeps its old value.
      phases_.push_back(phase);
      if (!phasesHeld_ && phase <= phaseLimit_) memory_.SetWord32(kRingPhase, phase);
      // Both must be 4: a request for 2 while phases are held stops the cycling although the ring
      // phase still reads 4.
      operating = memory_.Word32(kRingPhase) == 4 && phase == 4;
    }
    if (periodUs_ == 0) return;
    if (operating && !timerArmed_.load()) {
      ArmTimer();
    } else if (!operating && timerArmed_.exchange(false)) {
      wdm::KeCancelTimer(&timer_);  // a lower phase: the cyclic telegrams stop
    }
    return;
  }
  if (offset + width == kErrorReset + 4) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (memory_.Word32(kErrorReset) == 3) ++errorResets_;
    return;
  }
  if (offset < kRequests || offset >= kRequests + kContainer * kNodes) return;
  const uint32_t at = (offset - kRequests) % kContainer;
  // The write must cover byte 16 of the container: four bytes at 14 do, two bytes at 14 do not.
  // Answer reads the whole request at that moment, so the host has to fill in the other fields
  // first.
  if (at + width <= kControlAt || at > kControlAt) return;
  std::lock_guard<std::mutex> lk(mutex_);
  Answer(static_cast<int>((offset - kRequests) / kContainer));
}

void SercosIIIBoard::Answer(int slave) {
  if (slave < 0 || slave >= kNodes) return;
  const uint32_t request = kRequests + kContainer * slave;
  const uint32_t answer = kAnswers + kContainer * slave;
  const uint16_t control = memory_.Word16(request + kControlAt);
  const uint32_t idn = memory_.Word32(request);
  // Counted before the control word is looked at, so an unknown one counts too, though it leaves
  // the previous answer standing.
  ++requests_[slave];
  uint16_t status = 0;
  uint32_t value = 0;
  switch (control) {
    case 0x0701: {
      const auto found = parameters_[slave].find(idn);
      value = found != parameters_[slave].end() ? found->second : 0;
      status = 0x81;
      break;
    }
    case 0x0702:
    case 0x070A: {
      // Short form: the data in the request; buffer form: in the buffer it names.
      const bool buffered = control == 0x070A;
      // Buffer 2, for example, has its length at 0x220000 and its data from 0x220004.
      const uint32_t from =
          buffered ? kBuffers + kBufferStride * memory_.Word16(request + 8) + 4 : request + 8;
      // The cap of 8 keeps the short form within bytes 8 to 15, clear of the control word at 16.
      const uint16_t length = std::min<uint16_t>(
          buffered ? memory_.Word16(from - 4) : memory_.Word16(request + 4), buffered ? 508 : 8);
      std::vector<uint8_t> data(length);
      for (uint16_t b = 0; b < length; ++b) data[b] = memory_.Byte(from + b);
      uint32_t written = 0;
      // The stored parameter is the first four bytes, low byte first, with missing ones 0: the
      // bytes 10 27 (hex) give 0x2710. Longer data survives only in the log.
      for (uint16_t b = 0; b < length && b < 4; ++b) written |= uint32_t{data[b]} << (8 * b);
      parameters_[slave][idn] = written;
      // The command connection names the drive's command value: 47 a position, which the
      // drive then follows itself; anything else a velocity.
      if ((idn & 0xFFFFFF) == kCommandConnection && slave >= 1 && slave <= kDrives && length >= 6) {
        // The IDN sits in bytes 4 and 5, hence the length check; drive address 1 is record 0.
        positionMode_[slave - 1] = (data[4] | (data[5] << 8)) == kPositionCommandIdn;
      }
      if (writes_.size() < kMostWrites) writes_.push_back({slave, idn, control, std::move(data)});
      status = 0x82;
      break;
    }
    case 0x2712:
      memory_.SetWord16(kCommandTable + 16u * slave, 7);
      memory_.SetWord16(kCommandTable + 16u * slave + 2, static_cast<uint16_t>(idn));
      status = 0x80;
      break;
    default:
      return;
  }
  // A substituted IDN changes just the answer's name; the value still belongs to the IDN
  // requested.
  memory_.SetWord32(answer, answerIdn_[slave].value_or(idn));
  memory_.SetWord32(answer + 8, value);
  memory_.SetWord16(answer + kStatusAt, static_cast<uint16_t>(status | (busy_[slave] ? 0x40 : 0)));
}

bool SercosIIIBoard::Cycle() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    for (int i = 0; i < kDrives; ++i) {
      const int32_t command = CommandValue(i);
      if (positionMode_[i]) {
        models_[i].SetTravel(command);
      } else {
        // A velocity saturates, so 40000 steps the model with 32767, while a position above is
        // passed on in full.
        models_[i].StepWith(std::clamp<int32_t>(command, -32768, 32767));
      }
      const uint32_t block = kTelegramBlock + kStride * static_cast<uint32_t>(i);
      const auto count = static_cast<uint32_t>(models_[i].EncoderCount());
      memory_.SetWord16(block, notReady_[i] ? 0 : 0xC000);
      memory_.SetWord32(block + 2, count);
      memory_.SetWord32(block + 6, static_cast<uint32_t>(command));
      memory_.SetWord16(block + 10, static_cast<uint16_t>(0x100 + i));
      // The unsigned difference wraps and reads correctly as signed: count 100 less command 150 is
      // 0xFFFFFFCE, or -50.
      memory_.SetWord32(block + 12, count - static_cast<uint32_t>(command));
      const uint32_t table = kCommandTable + 16u * static_cast<uint32_t>(i + 1);
      // Rows go by drive address, so record i uses row i + 1. A command accepted since the last
      // cycle finishes in this one.
      if (commandsRun_ && memory_.Word16(table) == 7) memory_.SetWord16(table, 3);
    }
    memory_.SetWord16(kInterruptStatus, 0x100);
  }
  // Raised after mutex_ is released: an interrupt routine that writes a service request comes back
  // through OnWrite, which locks it.
  return RaiseLine();
}

// Steps no model and writes no telegram, so the drives' last values stay in place.
bool SercosIIIBoard::OtherInterrupt(uint16_t status) {
  memory_.SetWord16(kInterruptStatus, status);
  return RaiseLine();
}

void SercosIIIBoard::SetParameter(int slave, uint32_t idn, uint32_t value) {
  std::lock_guard<std::mutex> lk(mutex_);
  // As in the other calls that use at(), a number out of range throws std::out_of_range.
  parameters_.at(slave)[idn] = value;
}

uint32_t SercosIIIBoard::Parameter(int slave, uint32_t idn) const {
  std::lock_guard<std::mutex> lk(mutex_);
  const auto found = parameters_.at(slave).find(idn);
  return found != parameters_.at(slave).end() ? found->second : 0;
}

// Sets the flag for later answers and also alters the answer already in memory: 0x81 becomes 0xC1
// and, once released, 0x81 again.
void SercosIIIBoard::SetBusy(int slave, bool busy) {
  std::lock_guard<std::mutex> lk(mutex_);
  busy_.at(slave) = busy;
  const uint32_t at = kAnswers + kContainer * static_cast<uint32_t>(slave) + kStatusAt;
  const uint16_t status = memory_.Word16(at);
  memory_.SetWord16(at, static_cast<uint16_t>(busy ? status | 0x40 : status & ~0x40));
}

void SercosIIIBoard::SetAnswerIdn(int slave, std::optional<uint32_t> idn) {
  std::lock_guard<std::mutex> lk(mutex_);
  answerIdn_.at(slave) = idn;
}

void SercosIIIBoard::SetCommandsRun(bool run) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Commands left at 7 finish in the first Cycle after this is set back to true.
  commandsRun_ = run;
}

bool SercosIIIBoard::PositionMode(int record) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return positionMode_.at(record);
}

void SercosIIIBoard::SetReady(int record, bool ready) {
  std::lock_guard<std::mutex> lk(mutex_);
  notReady_.at(record) = !ready;
}

uint32_t SercosIIIBoard::Requests(int slave) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return requests_.at(slave);
}

void SercosIIIBoard::SetPhaseLimit(uint32_t phase) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Applies to later requests; a ring already above the limit is not brought down.
  phaseLimit_ = phase;
}

void SercosIIIBoard::SetPhasesHeld(bool held) {
  std::lock_guard<std::mutex> lk(mutex_);
  phasesHeld_ = held;
}

std::vector<uint32_t> SercosIIIBoard::PhasesRequested() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return phases_;
}

uint32_t SercosIIIBoard::ErrorResets() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return errorResets_;
}

std::vector<SercosIIIBoard::ServiceWrite> SercosIIIBoard::ServiceWrites() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return writes_;
}

// Takes no lock, because Cycle calls it while holding mutex_.
int32_t SercosIIIBoard::CommandValue(int record) const {
  return static_cast<int32_t>(memory_.Word32(kCommandBlock + kStride * record + 4));
}

}  // namespace sim
