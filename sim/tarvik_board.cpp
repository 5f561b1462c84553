/*
 * Simulates an axis board behind byte-wide ports: two register banks collect the bytes and call
 * back here with register offsets. Command words written by the host drive the axis models, which
 * move only when a cycle asserts the timer interrupt; the host then latches a counter with a write
 * and reads it back. One mutex guards registers, models and logs. The port callbacks run with it
 * already held, while the interrupt line is raised with it released. In periodic mode the host's
 * enabling write starts the timer; otherwise cycles come from calls to Cycle.
 */
#include "sim/tarvik_board.h"

#include "platform/wdm/kernel.h"

namespace sim {

namespace {

constexpr uint32_t kIntCsr = 0x38;
constexpr uint32_t kPassThru = 0x60;
constexpr uint32_t kEnabled = 1u << 13;
constexpr uint32_t kChannelStride = 16;
constexpr uint32_t kCapture = 0x04;
constexpr uint32_t kCommand = 0x40;
constexpr uint32_t kInputWords = 0x50;
constexpr uint32_t kIoWords = 0x60;
constexpr uint32_t kErrorAcknowledge = 0x6C;
constexpr uint32_t kEnableMask = 0x70;
constexpr uint32_t kTimer = 0x7C;
constexpr uint32_t kStatusBitsMask = 0x7u << 20;
constexpr uint16_t kDefaultCounts = 333;
constexpr size_t kMostLoggedWrites = 4096;  // a long run does not grow the log

// The timer counts at 33/32 MHz.
double PeriodSeconds(uint16_t counts) {
  // Zero selects the default count: 333 * 32 / 33 gives about 322.9 us.
  return (counts != 0 ? counts : kDefaultCounts) * 32.0 / 33.0 * 1e-6;
}

}  // namespace

TarvikBoard::TarvikBoard(bool periodic, double countsPerMs)
    : periodic_(periodic),
      countsPerMs_(countsPerMs),
      memory_(2, kMemoryBytes, nullptr),
      operationPorts_(
          kOperationPorts, [this](uint32_t offset) { return ReadOperation(offset); },
          [this](uint32_t offset, uint32_t value) { WriteOperation(offset, value); }),
      boardPorts_(
          kBoardPorts, [this](uint32_t offset) { return ReadBoard(offset); },
          [this](uint32_t offset, uint32_t value) { WriteBoard(offset, value); },
          [](uint32_t offset) { return offset == kTimer ? 2u : 4u; }),
      timer_([this] { Cycle(); },
             [this] {
               // The timer asks for its period in 100 ns units, rounded to the nearest: 333 counts
               // give 3229. The count can be rewritten through the ports at the same time, hence
               // the lock.
               std::lock_guard<std::mutex> lk(mutex_);
               return static_cast<int64_t>(PeriodSeconds(timerCounts_) * 1e7 + 0.5);
             }) {
  AxisModelParameters parameters;
  parameters.counterBits = 16;
  for (AxisModel& model : models_) model.SetParameters(parameters);
  SetModelPeriod(PeriodSeconds(0));
}

TarvikBoard::~TarvikBoard() { Detach(); }

// Both banks share one offset range, the operation registers first and the board registers
// directly after them. The lock taken here covers the read callbacks, which must not take it
// again.
uint8_t TarvikBoard::ReadPort8(uint32_t offset) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (offset < kOperationPorts) return operationPorts_.Read8(offset);
  return boardPorts_.Read8(offset - kOperationPorts);
}

void TarvikBoard::WritePort8(uint32_t offset, uint8_t value) {
  bool arm = false;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (offset < kOperationPorts) {
      operationPorts_.Write8(offset, value);
      // Offset 0x3B is the register's top byte, so a host writing the four bytes in ascending
      // order arms the timer once, with the enable bit already stored.
      arm = periodic_ && offset == kIntCsr + 3 && (intCsr_ & kEnabled) != 0;
    } else {
      boardPorts_.Write8(offset - kOperationPorts, value);
    }
  }
  // Started after the lock is released, because the timer's cycle and period callbacks both take
  // mutex_.
  if (arm) timer_.Start();
}

uint32_t TarvikBoard::ReadOperation(uint32_t offset) {
  if (offset == kIntCsr) return intCsr_;
  if (offset == kPassThru) return passThru_;
  return 0;
}

void TarvikBoard::WriteOperation(uint32_t offset, uint32_t value) {
  if (offset == kIntCsr) {
    // Both interrupt bits are dropped whatever the host writes in them; the other bits are stored
    // as given.
    intCsr_ = value & ~(kAsserted | kTimerSource);  // the write ends the interrupt
  } else if (offset == kPassThru) {
    passThru_ = value;
  }
}

uint32_t TarvikBoard::ReadBoard(uint32_t offset) {
  if (offset < kCommand) {
    // Each channel has a 16-byte block below 0x40: offset 0x24 is channel 2, register 4, its
    // capture value.
    const Channel& c = channels_[offset / kChannelStride];
    switch (offset % kChannelStride) {
      case 0:
        return c.latched;
      case kCapture:
        return c.capture;
      default:
        return 0;
    }
  }
  if (offset < kInputWords) return channels_[(offset - kCommand) / 4].command;
  if (offset < kIoWords) return inputWords_[(offset - kInputWords) / 4];
  if (offset < kErrorAcknowledge) return ioInputs_[(offset - kIoWords) / 4];
  if (offset == kEnableMask) return enableMask_;
  if (offset == kTimer) {
    intCsr_ &= ~(kAsserted | kTimerSource);  // the status read takes the cycle
    return (ioError_ ? 1u : 0u) | statusBits_;
  }
  return 0;
}

void TarvikBoard::WriteBoard(uint32_t offset, uint32_t value) {
  // Once the log is full, later writes still take effect but are no longer recorded.
  if (boardWrites_.size() < kMostLoggedWrites) boardWrites_.emplace_back(offset, value);
  if (offset < kCommand) {
    const int k = static_cast<int>(offset / kChannelStride);
    Channel& c = channels_[k];
    if (offset % kChannelStride == 0 && value == 0) {
      // A zero write freezes the counter together with the status, so later reads agree with each
      // other while the model moves on. The status sits in bits 20 to 31: counter 0x1234 with
      // status 0xABC reads as 0xABC01234.
      c.latched = (models_[k].Counter() & 0xFFFF) | (uint32_t{c.status12} << 20);
    } else if (offset % kChannelStride == kCapture && value == 0) {
      c.capture = 0;
    }
    return;
  }
  if (offset < kInputWords) {
    channels_[(offset - kCommand) / 4].command = value;
  } else if (offset >= kIoWords && offset < kErrorAcknowledge) {
    ioOutputs_[(offset - kIoWords) / 4] = static_cast<uint16_t>(value);
    ++ioOutputWrites_;
  } else if (offset == kErrorAcknowledge) {
    ioError_ = false;
    ++errorAcknowledges_;
  } else if (offset == kEnableMask) {
    enableMask_ = value;
  } else if (offset == kTimer) {
    timerCounts_ = static_cast<uint16_t>(value);
    ++timerWrites_;
    SetModelPeriod(PeriodSeconds(timerCounts_));
  }
}

// The models step once a timer period; a drive's speed per unit stays whatever the period.
void TarvikBoard::SetModelPeriod(double seconds) {
  // The gain is counts per step for one command unit, so it must change with the period: at 10
  // counts per ms, a 322.9 us step gives about 3.23. Once the board is in use the caller holds
  // mutex_.
  for (AxisModel& model : models_) {
    AxisModelParameters parameters = model.Parameters();
    parameters.cyclePeriod = seconds;
    parameters.gain = countsPerMs_ * seconds * 1000.0;
    model.SetParameters(parameters);
  }
}

void TarvikBoard::StepModels() {
  for (int k = 0; k < kChannels; ++k) {
    Channel& c = channels_[k];
    const int64_t before = models_[k].EncoderCount();
    // Only the low 16 bits count, taken as signed: 0xFFFF steps the drive with -1.
    models_[k].StepWith(static_cast<int16_t>(c.command & 0xFFFF));
    const int64_t after = models_[k].EncoderCount();
    if (c.capturePosition) {
      const int64_t at = *c.capturePosition;
      // A step captures when it reaches or passes the position from either side: from 90 to 105
      // captures 100. Starting exactly on it does not count, so a drive resting there does not
      // capture again at every step.
      if ((before < at && after >= at) || (before > at && after <= at)) {
        c.capture = static_cast<uint16_t>(at);
      }
    }
  }
}

// The bits are set before the line is raised, so that a service routine finds them in the
// register. The lock ends first because the routine's port accesses take it too. Only a timer
// interrupt moves the models.
bool TarvikBoard::Assert(uint32_t bits) {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if (bits & kTimerSource) StepModels();
    intCsr_ |= bits;
  }
  return RaiseLine();
}

bool TarvikBoard::Cycle() { return Assert(kAsserted | kTimerSource); }
bool TarvikBoard::InterruptNotTimer() { return Assert(kAsserted); }
bool TarvikBoard::RaiseUnasserted() { return RaiseLine(); }

void TarvikBoard::Detach() {
  // The timer stops before the base detaches, so that no periodic cycle raises the line
  // afterwards.
  timer_.Stop();
  InterruptingBoard::Detach();
}

// An empty position turns capturing off; the value already captured stays until a zero write
// clears it or another replaces it.
void TarvikBoard::SetCapturePosition(int channel, std::optional<int32_t> position) {
  std::lock_guard<std::mutex> lk(mutex_);
  channels_.at(channel).capturePosition = position;
}

void TarvikBoard::SetCaptureRegister(int channel, uint16_t value) {
  std::lock_guard<std::mutex> lk(mutex_);
  channels_.at(channel).capture = value;
}

void TarvikBoard::SetChannelStatus(int channel, uint16_t status12) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Twelve bits are all that fit above bit 20 of the latched word.
  channels_.at(channel).status12 = static_cast<uint16_t>(status12 & 0xFFF);
}

void TarvikBoard::SetInputWord(int n, uint16_t value) {
  std::lock_guard<std::mutex> lk(mutex_);
  inputWords_[n] = value;
}

void TarvikBoard::SetIoInput(int n, uint16_t value) {
  std::lock_guard<std::mutex> lk(mutex_);
  ioInputs_[n] = value;
}

void TarvikBoard::SetIoError(bool error) {
  std::lock_guard<std::mutex> lk(mutex_);
  ioError_ = error;
}

void TarvikBoard::SetStatusBits(uint32_t bits) {
  std::lock_guard<std::mutex> lk(mutex_);
  // The mask keeps bits 20 to 22, leaving bit 0 of the status read to the I/O error alone.
  statusBits_ = bits & kStatusBitsMask;
}

uint16_t TarvikBoard::Counter(int channel) const {
  std::lock_guard<std::mutex> lk(mutex_);
  // This is the model's present count, not the latched one the host reads.
  return static_cast<uint16_t>(models_.at(channel).Counter());
}

uint32_t TarvikBoard::Command(int channel) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return channels_.at(channel).command;
}

uint32_t TarvikBoard::EnableMask() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return enableMask_;
}

uint16_t TarvikBoard::IoOutput(int n) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return ioOutputs_[n];
}

uint32_t TarvikBoard::IoOutputWrites() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return ioOutputWrites_;
}

uint32_t TarvikBoard::ErrorAcknowledges() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return errorAcknowledges_;
}

uint32_t TarvikBoard::IntCsr() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return intCsr_;
}

uint32_t TarvikBoard::PassThru() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return passThru_;
}

uint16_t TarvikBoard::TimerCounts() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return timerCounts_;
}

uint32_t TarvikBoard::TimerWrites() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return timerWrites_;
}

std::vector<std::pair<uint32_t, uint32_t>> TarvikBoard::BoardWrites() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return boardWrites_;
}

void TarvikBoard::ClearLogs() {
  std::lock_guard<std::mutex> lk(mutex_);
  // Only the log and the counts are reset; register contents, the timer count and the models keep
  // their state.
  boardWrites_.clear();
  timerWrites_ = 0;
  ioOutputWrites_ = 0;
  errorAcknowledges_ = 0;
}

}  // namespace sim
