/*
 * Measures the propagation delays between EtherCAT slaves and sets up their distributed clocks, as
 * a state machine driven by ticks. Run and RunPeriodic queue datagrams at the engine, and
 * OnResponse later files the answers in slaves_, using the step and slave index packed into each
 * context. A pending flag per slave holds Run back until the answers are in, while RunPeriodic
 * does not wait. Sample sums the receive times, ComputeDelays averages them and splits them into
 * cable delays, Walk adds these up from the reference clock, and the results are written back to
 * the slaves.
 */
#include "driver/ethercat/ec_clock.h"

#include <cstring>

namespace {

constexpr uint8_t kAprd = 0x01, kApwr = 0x02, kBwr = 0x08, kArmw = 0x0D;
constexpr uint16_t kRegFeatures = 0x0008;
constexpr uint16_t kRegDlStatus = 0x0110;
constexpr uint16_t kRegReceiveTimes = 0x0900;
constexpr uint16_t kRegSystemTime = 0x0910;
constexpr uint16_t kRegSystemOffset = 0x0920;
constexpr uint16_t kRegSystemDelay = 0x0928;
constexpr uint16_t kRegSpeedCounter = 0x0930;
constexpr uint32_t kReceiveTimesBytes = 32;
constexpr uint32_t kProcessingUnitAt = 24;  // 0x0918, the 64-bit receive time
// Read through PortCommunicates, this fallback has ports 0 and 1 communicating and ports 2 and 3
// not, so a slave with an unreadable status counts as one in the middle of a line.
constexpr uint16_t kDlStatusOnError = 0x1A01;
// Marks a context as the clock's own. The step starts at bit 16 and the slave index fills the low
// 16 bits: step 4 for slave 2 is 0x40040002.
constexpr uint32_t kClockContext = 0x40000000;
// With fewer slaves than this, the index lies outside slaves_, so OnResponse drops the answer and
// nothing becomes pending.
constexpr uint32_t kNoSlave = 0xFFFF;
// The periodic re-measurement's own steps.
constexpr uint32_t kStepWait = 12, kStepPeriodicSamples = 14;
// The order the children's ports are visited in.
constexpr int kPortOrder[3] = {3, 1, 2};

// Takes the bytes in host order, which fits the little-endian registers on a little-endian host;
// the memcpy calls below rely on the same.
uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Communication established on port p (DL status bit pairs 8-15).
bool PortCommunicates(uint16_t dlStatus, int p) {
  // For port 1 the mask is 0x0C00 and the expected value 0x0800: the upper bit of the pair set,
  // the lower one clear.
  const auto mask = static_cast<uint16_t>(0x300u << (2 * p));
  const auto value = static_cast<uint16_t>(0x200u << (2 * p));
  return (dlStatus & mask) == value;
}

}  // namespace

EcatClock::EcatClock(const EcatConfiguration& config, EcatDatagramEngine& engine)
    : config_(config), engine_(engine), slaves_(config.slaves.size()) {
  // The topology: a slave hangs on the port of an earlier slave only, so it has no cycle.
  for (size_t s = 0; s < slaves_.size(); ++s) {
    const EcatSlaveConfig& c = config.slaves[s];
    if (c.previousStation == 0 || c.previousPort < 1 || c.previousPort > 3) continue;
    // Searching earlier slaves only gives a child a higher index than its parent, so the recursion
    // in Walk ends. The first slave to claim a port keeps it; a later claimant stays without a
    // parent.
    for (size_t p = 0; p < s; ++p) {
      if (config.slaves[p].station != c.previousStation) continue;
      if (slaves_[p].child[c.previousPort] < 0) {
        slaves_[p].child[c.previousPort] = static_cast<int>(s);
        slaves_[s].parent = static_cast<int>(p);
      }
      break;
    }
  }
}

void EcatClock::Send(uint32_t step, size_t slave, uint8_t command, uint16_t adp, uint16_t ado,
                     uint32_t length, const uint8_t* data) {
  const uint32_t context = kClockContext | step << 16 | static_cast<uint32_t>(slave & 0xFFFF);
  // Without a queued datagram no answer would clear the flag, and Run would wait forever.
  if (engine_.AddDatagram(this, context, command, adp, ado, length, data) != 0) return;
  if (slave < slaves_.size()) slaves_[slave].pending = true;
}

void EcatClock::SendToEach(uint32_t step, uint8_t command, uint16_t ado, uint32_t length,
                           const uint8_t* data, bool clockSlavesOnly, size_t end) {
  for (size_t s = 0; s < end && s < slaves_.size(); ++s) {
    if (clockSlavesOnly && !slaves_[s].supported) continue;
    Send(step, s, command, config_.slaves[s].autoIncrement, ado, length, data);
  }
}

// Leaves portOpen alone: a port closed by ComputeDelays stays closed until step 3 reads the DL
// status again.
void EcatClock::ClearAccumulators() {
  for (EcatSlaveClock& c : slaves_) {
    c.samples = 0;
    c.difference.fill(0);
    c.lastReceive.fill(0);
  }
}

void EcatClock::ReadFeatures() {
  SendToEach(1, kAprd, kRegFeatures, 2, nullptr, false, slaves_.size());
}

void EcatClock::Latch() {
  const uint8_t zero[8] = {};
  engine_.AddDatagram(this, kClockContext | kNoSlave, kBwr, 0, kRegReceiveTimes, sizeof zero, zero);
}

void EcatClock::ReadReceiveTimes() {
  for (size_t s = 0; s < slaves_.size(); ++s) {
    // RunPeriodic does not wait for answers, so this check keeps a slave from having two reads
    // under way.
    if (!slaves_[s].supported || slaves_[s].pending) continue;
    Send(4, s, kAprd, config_.slaves[s].autoIncrement, kRegReceiveTimes, kReceiveTimesBytes,
         nullptr);
  }
}

bool EcatClock::Run() {
  for (const EcatSlaveClock& c : slaves_) {
    if (c.pending) return false;  // every step sees the answers of the one before
  }
  switch (step_) {
    case 1:
      ReadFeatures();
      step_ = 3;
      return false;
    case 3:
      SendToEach(3, kAprd, kRegDlStatus, 2, nullptr, true, slaves_.size());
      ticks_ = 0;
      step_ = 4;
      return false;
    case 4:
      // The latch marks no slave pending, so the read follows on the next tick. Ticks 0 to 39
      // yield at most 20 samples a slave.
      if (ticks_ % 2 == 0) {
        Latch();
      } else {
        ReadReceiveTimes();
      }
      if (++ticks_ >= 2 * kEcatClockSamples) step_ = 5;
      return false;
    case 5:
      ComputeDelays();
      step_ = 7;
      return false;
    case 7:
      WriteOffsets();
      step_ = 6;
      return false;
    case 6:
      WriteDelays();
      step_ = 8;
      return false;
    case 8:
      WriteSpeedCounters();
      step_ = 9;
      return false;
    case 9:
      if (config_.referenceClock < 0) {
        step_ = 11;
        return false;
      }
      // The answers are not evaluated; they only clear the pending flags, which holds step 10 back
      // until they are in.
      SendToEach(9, kAprd, 0x0000, 4, nullptr, false, static_cast<size_t>(config_.referenceClock));
      ticks_ = 0;
      rounds_ = 0;
      step_ = 10;
      return false;
    case 10: {
      // One round goes out per tick, so 4 configured rounds mean 60 frames over 4 ticks.
      if (rounds_ >= config_.clockRounds) {
        step_ = 11;
        return false;
      }
      const uint8_t zero[4] = {};
      const bool compensate = config_.clockMode == 3;
      const uint16_t adp =
          compensate ? config_.slaves[static_cast<size_t>(config_.referenceClock)].autoIncrement
                     : 0;
      for (uint32_t i = 0; i < kEcatClockRoundFrames; ++i) {
        engine_.AddDatagram(this, kClockContext | kNoSlave, compensate ? kArmw : kBwr, adp,
                            kRegSystemTime, sizeof zero, zero);
        engine_.Flush();  // one datagram a frame
      }
      ++rounds_;
      return false;
    }
    default:  // 11
      // RunPeriodic starts from step 1 with periodic_ set. Another call of Run from here would
      // begin the whole measurement again.
      step_ = 1;
      periodic_ = config_.clockMode == 3;
      return true;
  }
}

void EcatClock::RunPeriodic() {
  if (config_.clockMode != 3) return;
  switch (step_) {
    case 1:
      if (periodic_) {
        step_ = kStepWait;
        ticks_ = 0;
      }
      break;
    case kStepWait:
      if (++ticks_ < kEcatClockPeriodTicks) break;
      ClearAccumulators();  // step 13
      ticks_ = 0;
      step_ = kStepPeriodicSamples;
      break;
    case kStepPeriodicSamples:
      // The last latch falls on tick 990 and its read on 992, which leaves the answers until tick
      // 999 to arrive before the delays are computed.
      if (ticks_ % 10 == 0) Latch();
      if (ticks_ % 10 == 2) ReadReceiveTimes();
      if (++ticks_ >= kEcatClockPeriodicTicks) {
        ComputeDelays();  // step 5
        WriteDelays();    // step 6, 0x0928 only
        step_ = 1;        // through 11
      }
      break;
    default:
      break;
  }
}

void EcatClock::OnResponse(uint32_t status, uint32_t context, const EcatAnswer* answer) {
  if ((context & kClockContext) == 0) return;
  const size_t slave = context & 0xFFFF;
  if (slave >= slaves_.size()) return;
  EcatSlaveClock& c = slaves_[slave];
  // Cleared for failed answers too, so a silent slave cannot stall Run.
  c.pending = false;
  const uint32_t step = (context >> 16) & 0xFF;
  const bool answered = status == 0 && answer != nullptr;
  switch (step) {
    case 1:
      c.supported = answered && answer->length == 2 && (answer->Data()[0] & 0x04) != 0;
      c.wide = answered && answer->length == 2 && (answer->Data()[0] & 0x08) != 0;
      c.samples = 0;
      c.difference.fill(0);
      c.openPorts = 2;
      break;
    case 3: {
      c.dlStatus = answered && answer->length == 2 ? EcatLoad16(answer->Data()) : kDlStatusOnError;
      c.openPorts = 0;
      for (int p = 0; p < 4; ++p) {
        c.portOpen[p] = PortCommunicates(c.dlStatus, p);
        if (c.portOpen[p]) ++c.openPorts;
      }
      break;
    }
    case 4:
      if (answered && answer->length == kReceiveTimesBytes) Sample(c, *answer);
      break;
    default:
      break;
  }
}

void EcatClock::Sample(EcatSlaveClock& c, const EcatAnswer& answer) {
  const uint8_t* d = answer.Data();
  std::array<uint32_t, 4> t{};
  for (int p = 0; p < 4; ++p) t[p] = Load32(d + 4 * p);
  int64_t unit;
  std::memcpy(&unit, d + kProcessingUnitAt, 8);
  // The negated local time at the latch: added to the local clock, it gives zero for that moment.
  // The latest answer wins, even one rejected just below.
  c.systemOffset = c.wide ? -unit : -static_cast<int64_t>(t[0]);
  // One unchanged open port discards the whole sample, which keeps the sums and the sample count
  // in step.
  for (int p = 0; p < 4; ++p) {
    if (c.portOpen[p] && t[p] == c.lastReceive[p]) return;  // no new latch
  }
  // Differences wrap with the 32-bit receive times.
  auto since = [](uint32_t later, uint32_t earlier) {
    // A time of 0x10 after 0xFFFFFFF0 gives 32, because the subtraction is modulo 2^32 and the
    // result is then read as signed.
    return static_cast<int64_t>(static_cast<int32_t>(later - earlier));
  };
  if (c.portOpen[3]) c.difference[3] += since(t[3], t[0]);
  // Each port is measured from the open port before it in the order 0, 3, 1, 2. With port 3 closed
  // and times of 100, 700 and 900 on ports 0, 1 and 2, the differences are 600 and 200.
  if (c.portOpen[1]) c.difference[1] += since(t[1], c.portOpen[3] ? t[3] : t[0]);
  if (c.portOpen[2]) {
    c.difference[2] += since(t[2], c.portOpen[1] ? t[1] : c.portOpen[3] ? t[3] : t[0]);
  }
  c.lastReceive = t;
  ++c.samples;
}

// The differences chain together, so their sum is the time from port 0 to the last open port: 800
// in the example in Sample. It must be called after averaging.
int64_t EcatClock::LoopDelay(const EcatSlaveClock& c) const {
  int64_t loop = 0;
  for (int p : kPortOrder) {
    if (c.portOpen[p]) loop += c.difference[p];
  }
  return loop;
}

void EcatClock::ComputeDelays() {
  for (EcatSlaveClock& c : slaves_) {
    // Without samples the sums are zero; dividing by 1 keeps them so, and the threshold then
    // closes every open port from 1 to 3.
    const int64_t count = c.samples == 0 ? 1 : c.samples;
    for (int p = 1; p < 4; ++p) {
      c.difference[p] /= count;
      if (c.portOpen[p] && c.difference[p] < kEcatClockClosedBelow) {
        // Loop closed, no communication.
        c.dlStatus = static_cast<uint16_t>((c.dlStatus & ~(0x300u << (2 * p))) | 0x100u << (2 * p));
        c.portOpen[p] = false;
        --c.openPorts;
      }
    }
    // The stored average now counts as a single sample, so averaging again would not change it.
    c.samples = 1;
  }
  for (EcatSlaveClock& c : slaves_) {
    c.cable.fill(0);
    c.systemDelay = 0;
  }
  // Needs the averages of all slaves first, since a cable delay combines the parent's difference
  // with the loop behind the far slave.
  for (EcatSlaveClock& parent : slaves_) {
    if (!parent.supported) continue;
    for (int p : kPortOrder) {
      int reached = parent.child[p];
      if (reached < 0 || !parent.portOpen[p]) continue;
      int64_t x = parent.difference[p];
      // Through the slaves without a clock on port 1 (their own delays are not configured).
      while (reached >= 0 && !slaves_[static_cast<size_t>(reached)].supported) {
        reached = slaves_[static_cast<size_t>(reached)].child[1];
      }
      if (reached < 0) continue;
      EcatSlaveClock& far = slaves_[static_cast<size_t>(reached)];
      // With a parent difference of 1000 and a far loop of 401, x is 599: 299 goes to the outward
      // cable and 300 to the return, so no unit is lost.
      x -= LoopDelay(far);
      if (x <= 0) continue;
      far.cable[0] = static_cast<uint32_t>(x / 2);
      parent.cable[p] = static_cast<uint32_t>(x - x / 2);
    }
  }
  if (config_.referenceClock < 0) return;
  const EcatSlaveClock& reference = slaves_[static_cast<size_t>(config_.referenceClock)];
  uint32_t s = 0;
  // The reference keeps delay 0, as does any slave not below it. The running sum carries the
  // return path of one branch into the next.
  for (int p : kPortOrder) {
    if (reference.child[p] < 0) continue;
    s = Walk(reference.child[p], s) + reference.cable[p];
  }
}

// Returns the time at which the frame has come back through this slave; the caller adds the cable
// home. With a = 0, cable[0] = 300, and 200 each way to a leaf on port 1, this slave gets 300, the
// leaf 500, and 700 is returned.
uint32_t EcatClock::Walk(int slave, uint32_t a) {
  EcatSlaveClock& c = slaves_[static_cast<size_t>(slave)];
  c.systemDelay = a + c.cable[0];
  uint32_t next = c.systemDelay;
  for (int p : kPortOrder) {
    if (c.child[p] < 0) continue;
    next = Walk(c.child[p], next) + c.cable[p];
  }
  return next;
}

void EcatClock::WriteOffsets() {
  for (size_t s = 0; s < slaves_.size(); ++s) {
    uint8_t data[8];
    std::memcpy(data, &slaves_[s].systemOffset, 8);
    Send(7, s, kApwr, config_.slaves[s].autoIncrement, kRegSystemOffset, 8, data);
  }
}

void EcatClock::WriteDelays() {
  for (size_t s = 0; s < slaves_.size(); ++s) {
    uint8_t data[4];
    std::memcpy(data, &slaves_[s].systemDelay, 4);
    Send(6, s, kApwr, config_.slaves[s].autoIncrement, kRegSystemDelay, 4, data);
  }
}

void EcatClock::WriteSpeedCounters() {
  // The little-endian form of 0x1000.
  const uint8_t data[4] = {0x00, 0x10, 0x00, 0x00};
  SendToEach(8, kApwr, kRegSpeedCounter, 4, data, false, slaves_.size());
}
