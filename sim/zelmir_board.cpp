/*
 * Simulates a six-channel axis board that the host reaches through byte-wide ports. WordPorts
 * assembles the bytes into register accesses, which fill and drain two FIFOs, mailboxes and the
 * interrupt register; each cycle steps the axis models, exchanges at most one command frame for a
 * reply and may raise the interrupt. Port accesses, cycles and most of the setters and getters for
 * tests share one mutex. The register, frame and reply helpers expect it to be held and must not
 * lock it themselves.
 */
#include "sim/zelmir_board.h"

#include "platform/wdm/kernel.h"

namespace sim {

namespace {

constexpr uint32_t kOutgoing1 = 0x00;
constexpr uint32_t kOutgoing2 = 0x04;
constexpr uint32_t kIncoming1 = 0x10;
constexpr uint32_t kIncoming4 = 0x1C;
constexpr uint32_t kFifo = 0x20;
constexpr uint32_t kMailboxStatus = 0x34;
constexpr uint32_t kIntCsr = 0x38;
constexpr uint32_t kMcsr = 0x3C;
constexpr uint32_t kMailbox1Full = 0x000F0000;
constexpr uint32_t kMailboxInterrupt = 1u << 17;
constexpr uint32_t kInterruptEnable = 1u << 12;
constexpr uint32_t kHostFifoEmpty = 1u << 2;
constexpr uint32_t kBoardFifoEmpty = 1u << 5;
constexpr size_t kFifoWords = 8;
constexpr uint32_t kStopFrame = 0x00000090;
constexpr size_t kMostKinds = 4096;  // a long run does not grow the log

}  // namespace

ZelmirBoard::ZelmirBoard(bool periodic, uint32_t periodUs)
    : periodic_(periodic),
      periodUs_(periodUs == 0 ? kDefaultPeriodUs : periodUs),
      ports_(
          kPorts, [this](uint32_t offset) { return ReadRegister(offset); },
          [this](uint32_t offset, uint32_t value) { WriteRegister(offset, value); }),
      timer_([this] { Cycle(); }, [this] { return PeriodOfMicroseconds(periodUs_); }) {
  AxisModelParameters parameters;
  // The period is in microseconds and the model gets seconds: 1000 becomes 0.001.
  parameters.cyclePeriod = periodUs_ * 1e-6;
  for (AxisModel& model : models_) model.SetParameters(parameters);
}

ZelmirBoard::~ZelmirBoard() { Detach(); }

uint8_t ZelmirBoard::ReadPort8(uint32_t offset) {
  std::lock_guard<std::mutex> lk(mutex_);
  return ports_.Read8(offset);
}

void ZelmirBoard::WritePort8(uint32_t offset, uint8_t value) {
  bool arm = false;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    ports_.Write8(offset, value);
    // The last byte of the interrupt register, at 0x3B, completes the word, so only then does
    // intCsr_ hold the new enable bit.
    arm = periodic_ && offset == kIntCsr + 3 && (intCsr_ & kInterruptEnable) != 0;
  }
  // Started outside the lock, since the timer's Cycle takes mutex_ itself.
  if (arm) timer_.Start();
}

uint32_t ZelmirBoard::ReadRegister(uint32_t offset) {
  switch (offset) {
    case kIncoming1:
      // Reading takes the message: the full bits drop, though the value itself stays readable.
      mailboxStatus_ &= ~kMailbox1Full;
      return incoming1_;
    case kIncoming4:
      return cycles_;
    case kFifo: {
      // An empty FIFO reads as 0, the same as a genuine zero word; only the status register at
      // 0x3C tells them apart.
      if (boardFifo_.empty()) return 0;
      const uint32_t word = boardFifo_.front();
      boardFifo_.pop_front();
      return word;
    }
    case kMailboxStatus:
      return mailboxStatus_;
    case kIntCsr:
      return intCsr_;
    case kMcsr:
      return (hostFifo_.empty() ? kHostFifoEmpty : 0) | (boardFifo_.empty() ? kBoardFifoEmpty : 0);
    default:
      return 0;
  }
}

void ZelmirBoard::WriteRegister(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kOutgoing1:
      // The answer is there as soon as the write completes, without waiting for a cycle. With
      // answers_ off the mailbox stays as it was, so a host can be made to wait in vain.
      if (value == 1 && answers_) {
        incoming1_ = 1;
        mailboxStatus_ |= kMailbox1Full;
      }
      break;
    case kOutgoing2:
      outgoing2_ = value;
      break;
    case kFifo:
      // Words written to a full FIFO are dropped.
      if (hostFifo_.size() < kFifoWords) hostFifo_.push_back(value);
      break;
    case kIntCsr:
      // The interrupt bit can be cleared but not set by the host, and the other bits take the
      // written value. From 0x21000, writing 0x21000 leaves 0x1000, while writing 0x1000 keeps
      // 0x21000.
      intCsr_ = (intCsr_ & kMailboxInterrupt & ~value) | (value & ~kMailboxInterrupt);
      break;
    default:
      break;
  }
}

uint32_t ZelmirBoard::ChannelWord(int channel) const {
  // A value set by a test is sent unmasked, while a model's count is cut to 24 bits: -1 becomes
  // 0x00FFFFFF.
  if (values_[channel]) return *values_[channel];
  return static_cast<uint32_t>(models_[channel].EncoderCount()) & 0x00FFFFFF;
}

// Applies the frame's data word and returns word 7 of the reply, so a call can change outputs,
// arming or a waiting capture. The top four bits choose the channel pair, modulo 3.
uint32_t ZelmirBoard::ReplyData(uint32_t kind, uint32_t data) {
  const uint32_t pair = (data >> 28) % 3;
  switch (kind) {
    case 0xE:
      digitalOutputs_ = data;
      return digitalInputs_;
    case 0xF:
      // Bits 12-15 choose the analog pair: 1 means outputs 0 and 1, anything else 2 and 3. Data
      // 0x0ABC1123 sets output 0 to 0xABC and output 1 to 0x123.
      if ((data & 0xF000) == 0x1000) {
        analogOutputs_[0] = static_cast<uint16_t>((data >> 16) & 0xFFF);
        analogOutputs_[1] = static_cast<uint16_t>(data & 0xFFF);
        return (uint32_t{analogInputs_[0]} << 16) | analogInputs_[1];
      }
      analogOutputs_[2] = static_cast<uint16_t>((data >> 16) & 0xFFF);
      analogOutputs_[3] = static_cast<uint16_t>(data & 0xFFF);
      return (uint32_t{analogInputs_[2]} << 16) | analogInputs_[3];
    case 0xC: {
      uint32_t word = 0;
      for (uint32_t j = 0; j < 2; ++j) {
        // For pair 1, j = 1 is channel 3: its status bit 0 lands at bit 17, its status bit 2 at
        // bit 23, and a waiting capture at bit 3.
        const int c = static_cast<int>(2 * pair + j);
        static constexpr uint32_t kBits[] = {16, 20, 22, 24, 26};
        for (int bit = 0; bit < 5; ++bit) {
          if ((status_[c] >> bit) & 1u) word |= 1u << (kBits[bit] + j);
        }
        if (captureWaiting_[c]) word |= 1u << (2 + j);
      }
      return word;
    }
    case 0xD: {
      const int c = static_cast<int>((data >> 28) % kChannels);
      // Here the top four bits name a single channel. Reading ends the waiting state but keeps the
      // captured value.
      captureWaiting_[c] = false;
      return captured_[c];
    }
    case 0x8:
      armed_[2 * pair] = armed_[2 * pair + 1] = (data & 0xF) == 0xF;
      return 0;
    default:
      return 0;
  }
}

void ZelmirBoard::TakeFrame() {
  // The FIFO holds exactly one frame, so a partial frame stays there until its eighth word
  // arrives.
  if (stalled_ || hostFifo_.size() < kFifoWords) return;
  std::vector<uint32_t> frame(hostFifo_.begin(), hostFifo_.begin() + kFifoWords);
  hostFifo_.erase(hostFifo_.begin(), hostFifo_.begin() + kFifoWords);
  lastFrame_ = frame;
  // A stop frame is counted and kept as the last frame, but gets no entry in kinds_ and no reply.
  if (frame[0] == kStopFrame) {
    ++stopFrames_;
    return;
  }
  const uint32_t kind = frame[0] >> 28;
  if (kinds_.size() < kMostKinds) kinds_.push_back(kind);
  for (int i = 1; i <= kChannels; ++i) {
    // The channel comes from the word's top four bits, not its place in the frame: 0x3000FFFE
    // gives channel 3 the command 0xFFFE, which Cycle passes to the model as -2.
    commands_[(frame[i] >> 28) % kChannels] = frame[i] & 0xFFFF;
  }
  // The axis commands are taken by now, but ReplyData does not run, so a waiting capture is not
  // used up by a reply nobody gets.
  if (!boardFifo_.empty()) return;  // the host has not read the last reply
  std::vector<uint32_t> reply(kFifoWords);
  reply[0] = kind << 28;
  for (int i = 0; i < kChannels; ++i) reply[i + 1] = ChannelWord(i);
  reply[7] = ReplyData(kind, frame[7]);
  // A replyWords_ below 8 leaves the host a short frame; larger values still send 8 words.
  for (int n = 0; n < replyWords_ && n < static_cast<int>(kFifoWords); ++n) {
    boardFifo_.push_back(reply[n]);
  }
}

bool ZelmirBoard::Cycle() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    // The models step before the frame is taken, so a new command acts from the next cycle, while
    // the reply carries the counters after this step.
    for (int i = 0; i < kChannels; ++i) {
      models_[i].StepWith(static_cast<int16_t>(commands_[i] & 0xFFFF));
    }
    TakeFrame();
    ++cycles_;
    // With the interrupt disabled the cycle has still moved the axes and counted; only the pending
    // bit and the line are left out.
    if ((intCsr_ & kInterruptEnable) == 0) return false;
    intCsr_ |= kMailboxInterrupt;
  }
  // Raised without the lock, because an interrupt routine reads and writes ports that take it.
  return RaiseLine();
}

void ZelmirBoard::Detach() {
  // Stopped first, so no further timed cycle begins while the base detaches.
  timer_.Stop();
  InterruptingBoard::Detach();
}

void ZelmirBoard::SetAnswersHandshake(bool answers) {
  std::lock_guard<std::mutex> lk(mutex_);
  answers_ = answers;
}

void ZelmirBoard::SetStalled(bool stalled) {
  std::lock_guard<std::mutex> lk(mutex_);
  stalled_ = stalled;
}

void ZelmirBoard::SetChannelValue(int channel, std::optional<uint32_t> raw) {
  std::lock_guard<std::mutex> lk(mutex_);
  // An empty optional hands the channel back to its model's counter.
  values_.at(channel) = raw;
}

void ZelmirBoard::SetChannelStatus(int channel, uint8_t bits5) {
  std::lock_guard<std::mutex> lk(mutex_);
  status_.at(channel) = static_cast<uint8_t>(bits5 & 0x1F);
}

void ZelmirBoard::SetDigitalInputs(uint32_t word) {
  std::lock_guard<std::mutex> lk(mutex_);
  digitalInputs_ = word;
}

void ZelmirBoard::SetAnalogInputs(const std::array<uint16_t, 4>& values) {
  std::lock_guard<std::mutex> lk(mutex_);
  analogInputs_ = values;
}

void ZelmirBoard::TriggerCapture(int channel, uint32_t value) {
  std::lock_guard<std::mutex> lk(mutex_);
  // A trigger on an unarmed channel is lost. The checked access also covers the plain indexing
  // below, as the arrays have equal size.
  if (!armed_.at(channel)) return;
  captured_[channel] = value;
  captureWaiting_[channel] = true;
}

void ZelmirBoard::SetReplyWords(int words) {
  std::lock_guard<std::mutex> lk(mutex_);
  replyWords_ = words;
}

std::vector<uint32_t> ZelmirBoard::Kinds() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return kinds_;
}

std::vector<uint32_t> ZelmirBoard::LastFrame() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return lastFrame_;
}

uint32_t ZelmirBoard::DigitalOutputsWord() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return digitalOutputs_;
}

std::array<uint16_t, 4> ZelmirBoard::AnalogOutputs() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return analogOutputs_;
}

uint32_t ZelmirBoard::StopFrames() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return stopFrames_;
}

uint32_t ZelmirBoard::OutgoingMailbox2() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return outgoing2_;
}

size_t ZelmirBoard::HostFifoWords() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return hostFifo_.size();
}

size_t ZelmirBoard::BoardFifoWords() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return boardFifo_.size();
}

uint32_t ZelmirBoard::IntCsr() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return intCsr_;
}

bool ZelmirBoard::Armed(int channel) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return armed_.at(channel);
}

void ZelmirBoard::ClearLogs() {
  std::lock_guard<std::mutex> lk(mutex_);
  // The last frame and the output values are kept.
  kinds_.clear();
  stopFrames_ = 0;
}

}  // namespace sim
