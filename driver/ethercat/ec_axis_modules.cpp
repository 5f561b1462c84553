/*
 * Packs the outputs of each family's channel records into one raw Ethernet frame and unpacks the
 * answer, which has the same layout, into positions, latches and status words. ReceiveFrameA and
 * ReceiveFrameB fill tableA and tableB, BeforeTick carries the tables into the records, AfterTick
 * carries the outputs back, and BuildFrameA and BuildFrameB pack them. A frame holds the modules
 * in use in index order without gaps, so the set in use must not change between building a frame
 * and parsing its answer. Each family keeps the frame sent and its answer in one buffer. The
 * service block has its own lock; tables and records take none here.
 */
#include "driver/ethercat/ec_axis_modules.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kDestinationA[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
constexpr uint8_t kSourceA[6] = {0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
constexpr uint8_t kDestinationB[6] = {0x0A, 0x0B, 0x0E, 0x0B, 0x0A, 0x01};
constexpr uint8_t kSourceB[6] = {0x02, 0x0A, 0x0B, 0x0E, 0x0B, 0x0A};
// Two 6-byte addresses and a 2-byte length make 14; family B adds a 2-byte frame counter, which
// makes 16.
constexpr uint32_t kHeaderA = 14;
constexpr uint32_t kHeaderB = 16;
constexpr uint32_t kIdlePeriod = 25000000;
constexpr uint32_t kHeldPeriod = 12500000;

// Family A's fields are big-endian and family B's little-endian. Both are moved byte by byte
// because some fields sit at odd offsets, such as A's output words at 11.
uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void StoreLe32(uint8_t* p, uint32_t v) {
  StoreLe16(p, static_cast<uint16_t>(v));
  StoreLe16(p + 2, static_cast<uint16_t>(v >> 16));
}

// Picks the total nearest to last whose low 16 bits equal count, so a module may move less than
// 32768 counts between calls. From 0x1FFF0 with count 0x0010 the low parts differ by -65504, bit
// 15 of last is set, and the result is 0x20010, 32 further on. From 0x20005 with count 0xFFFE it
// steps back to 0x1FFFE.
uint64_t ExtendModuleCount64(uint64_t last, uint16_t count) {
  uint64_t next = (last & ~uint64_t{0xFFFF}) | count;
  const int64_t diff = static_cast<int64_t>(count) - static_cast<int64_t>(last & 0xFFFF);
  if (diff >= 32768 || diff <= -32768) {
    if (last & 0x8000) {
      next += 0x10000;
    } else {
      next -= 0x10000;
    }
  }
  return next;
}

}  // namespace

// Wraps modulo 2^32 in both directions: from 5 with count 0xFFFE it gives 0xFFFFFFFE. Callers
// subtract two totals and read the difference as signed, so the wrap does no harm.
uint32_t ExtendModuleCount(uint32_t last, uint16_t count) {
  return static_cast<uint32_t>(ExtendModuleCount64(last, count));
}

// Divides 25000000 by twice the magnitude: f = 1000 gives 12500, and f = 1 gives 12500000, which
// is also the cap and the answer for 0. Above 12500000 the quotient is 0. The value is widened to
// 64 bits before it is negated, so the lowest int32_t does not overflow.
uint32_t ModulePeriod(int32_t f) {
  const uint64_t magnitude = f < 0 ? uint64_t{0} - static_cast<int64_t>(f) : uint64_t(f);
  if (magnitude == 0) return kHeldPeriod;
  return static_cast<uint32_t>(std::min<uint64_t>(kIdlePeriod / (2 * magnitude), kHeldPeriod));
}

// The index is the module's place in the array and is set just once, in the constructor of
// AxisModuleFamilies, so it has to survive the wipe.
void AxisModuleA::Reset() {
  const uint32_t keep = index;
  *this = AxisModuleA{};
  index = keep;
}

void AxisModuleB::Reset() {
  const uint32_t keep = index;
  *this = AxisModuleB{};
  index = keep;
}

AxisModuleFamilies::AxisModuleFamilies() {
  for (int i = 0; i < kModulesA; ++i) a[i].index = static_cast<uint32_t>(i);
  for (int i = 0; i < kModulesB; ++i) b[i].index = static_cast<uint32_t>(i);
  std::memset(service.readBlock, kModuleAnswered, sizeof service.readBlock);
}

// Modules count from 0 but channels from 1. The pointer leads into the fixed module array, so it
// stays valid as long as this object lives. Declaring a channel again wipes its record and its
// accumulated position. The module count is a high-water mark: declaring module 3 alone makes it
// 4, and the loops pass over modules 0 to 2 because they are not in use.
AxisChannelRecord* AxisModuleFamilies::DeclareA(int module, int channel, uint8_t flagByte) {
  if (module < 0 || module >= kModulesA || channel < 1 || channel > 4) return nullptr;
  AxisModuleA& m = a[module];
  const int c = channel - 1;
  moduleCountA = std::max(moduleCountA, module + 1);
  m.highestChannel = std::max<uint32_t>(m.highestChannel, static_cast<uint32_t>(channel));
  m.inUse = 1;
  m.channelInUse[c] = 1;
  m.records[c] = AxisChannelRecord{};
  m.channels[c] = AxisModuleA::Channel{};
  m.mode[c] = flagByte == 1 ? 1 : 0;
  if (flagByte == 1) {
    m.latchAState[c] = m.latchBState[c] = 0;
    tableA[module].outputs[c] = 0;
    tableA[module].outputFlags[c] = 0;
  }
  return &m.records[c];
}

// State 1 only marks the channel. The next ReadModuleAxes resets its table entries and moves it to
// state 2; until then WriteModuleAxes and the pulse counting in ParseB leave it alone.
AxisChannelRecord* AxisModuleFamilies::DeclareB(int module, int channel, int bank) {
  if (module < 0 || module >= kModulesB || channel < 1 || channel > 6 || bank < 1 || bank > 2) {
    return nullptr;
  }
  AxisModuleB::Bank& k = b[module].banks[bank - 1];
  moduleCountB = std::max(moduleCountB, module + 1);
  k.highestChannel = std::max<uint32_t>(k.highestChannel, static_cast<uint32_t>(channel));
  k.inUse = 1;
  k.state[channel - 1] = 1;
  k.records[channel - 1] = AxisChannelRecord{};
  return &k.records[channel - 1];
}

bool AxisModuleFamilies::AnyInUseA() const {
  for (int i = 0; i < moduleCountA; ++i) {
    if (a[i].inUse) return true;
  }
  return false;
}

bool AxisModuleFamilies::AnyInUseB() const {
  for (int i = 0; i < moduleCountB; ++i) {
    if (b[i].InUse()) return true;
  }
  return false;
}

bool AxisModuleFamilies::AnyInUse() const { return AnyInUseA() || AnyInUseB(); }

// Only bytes of modules below the counts are written, so the rest of the buffer keeps what the
// caller put there. The error counts are cut to their low 16 bits and, unlike the event bytes, are
// not cleared by reading.
void AxisModuleFamilies::ReportEvents(uint8_t* out) {
  for (int i = 0; i < moduleCountA && i < kModulesA; ++i) {
    AxisModuleA& m = a[i];
    out[8 + i] = m.interruptBytes;
    StoreLe16(out + 40 + 2 * i, static_cast<uint16_t>(m.errorCount));
    m.interruptBytes = 0;
  }
  for (int i = 0; i < moduleCountB && i < kModulesB; ++i) {
    AxisModuleB& m = b[i];
    out[24 + i] = m.lostAnswerByte;
    StoreLe16(out + 40 + 2 * i, static_cast<uint16_t>(m.lostAnswers));
    m.lostAnswerByte = 0;
  }
}

void AxisModuleFamilies::ReportEventsA(uint8_t* out) {
  for (int i = 0; i < moduleCountA && i < kModulesA; ++i) {
    AxisModuleA& m = a[i];
    out[8 + i] = m.interruptBytes;
    out[24 + i] = m.validWords;
    StoreLe16(out + 40 + 2 * i, static_cast<uint16_t>(m.errorCount));
    m.interruptBytes = 0;
  }
}

// Reaches modules below the current counts; one declared later keeps the word it already had.
void AxisModuleFamilies::SetConfigWords(uint16_t word) {
  for (int i = 0; i < moduleCountA && i < kModulesA; ++i) a[i].configWord = word;
  for (int i = 0; i < moduleCountB && i < kModulesB; ++i) b[i].configWord = word;
}

// ---- family A: the frame ----

uint32_t AxisModuleFamilies::BuildFrameA() {
  // The buffer still holds the last answer. Without this clearing, a module that stays silent
  // would send back the old kModuleAnswered in its last byte and pass for one that answered.
  std::memset(frameA_, 0, sizeof frameA_);
  std::memcpy(frameA_, kDestinationA, 6);
  std::memcpy(frameA_ + 6, kSourceA, 6);
  uint32_t records = 0;
  for (int i = 0; i < moduleCountA; ++i) {
    if (!a[i].inUse) continue;
    uint8_t* r = frameA_ + kHeaderA + kRecordABytes * records++;
    const AxisModuleATable& t = tableA[i];
    r[0] = 0x32;
    r[1] = static_cast<uint8_t>(i);
    uint8_t flags = 0, latches = 0;
    for (int c = 0; c < 4; ++c) {
      // In each 52-byte record, bytes 0 to 17 go out and the fields from 18 on are read back by
      // ParseA.
      StoreBe16(r + 2 + 2 * c, t.outputs[c]);
      if (t.outputFlags[c] & 1) flags |= static_cast<uint8_t>(1 << c);
      if (t.latchSelect[c]) latches |= static_cast<uint8_t>(1 << c);
      if (t.latchIdle[c]) latches |= static_cast<uint8_t>(0x10 << c);
    }
    r[10] = flags;
    for (int w = 0; w < 3; ++w) StoreBe16(r + 11 + 2 * w, t.outputWords[w]);
    r[17] = latches;
  }
  // A stored length of 0 also makes ReceiveFrameA refuse every answer.
  if (records == 0) return frameALength_ = 0;
  bool on = false;
  {
    // The switch and the bytes to send are read under one hold of the lock, so the frame cannot
    // carry a block that belongs to another switch setting.
    wdm::SpinLockGuard guard(service.lock);
    on = service.switchWord != 0;
    if (on) {
      uint8_t* r = frameA_ + kHeaderA + kRecordABytes * records;
      r[0] = r[1] = 0x31;
      std::memcpy(r + 2, service.writeBlock, sizeof service.writeBlock);
    }
  }
  // The length field leaves out the 14-byte header. One module without the service record gives 52
  // + 100 = 152 and a frame of 166 bytes; 16 modules with it give 832 + 49 + 100 = 981 and 995
  // bytes. The last bytes of the service record, up to offset 51, lie in the extra 100.
  const uint32_t length = kRecordABytes * records + (on ? 49 : 0) + 100;
  StoreBe16(frameA_ + 12, static_cast<uint16_t>(length));
  return frameALength_ = length + kHeaderA;
}

bool AxisModuleFamilies::ReceiveFrameA(const uint8_t* frame, uint32_t length) {
  // The length is checked first, since a built frame is always longer than its header and the
  // address comparison below then stays inside the data. Just two of the six source bytes are
  // compared.
  if (frameALength_ == 0 || length != frameALength_ || length > kFrameABytes) return false;
  if (std::memcmp(frame, kDestinationA, 6) != 0 || std::memcmp(frame + 6, kSourceA, 2) != 0) {
    return false;
  }
  std::memcpy(frameA_, frame, length);
  ParseA();
  return true;
}

void AxisModuleFamilies::ParseA() {
  uint32_t records = 0;
  for (int i = 0; i < moduleCountA; ++i) {
    if (!a[i].inUse) continue;
    const uint8_t* r = frameA_ + kHeaderA + kRecordABytes * records++;
    AxisModuleATable& t = tableA[i];
    for (int c = 0; c < 4; ++c) {
      // The shift is cut to 16 bits, so the top three bits of the answered word are lost: 0x2001
      // becomes 0x0008.
      t.scaled[c] = static_cast<uint16_t>(LoadBe16(r + 18 + 2 * c) << 3);
      // Bit 2 comes from one bit per channel in byte 26, bits 0 and 1 from a pair per channel in
      // byte 27. For c = 1, 0x02 and 0x0C give 4 | 3 = 7.
      t.status[c] = static_cast<uint16_t>(((r[26] >> c) & 1) << 2 | ((r[27] >> (2 * c)) & 3));
      const uint16_t count = LoadBe16(r + 34 + 2 * c);
      if (c < 2) {
        // The 16-bit cast takes the count over its wrap: from 65530 to 4 is 10 pulses. They are
        // booked under answeredSigns, which at this point still holds the signs of the answer
        // before.
        const auto moved = static_cast<int16_t>(count - t.counts[c]);
        (t.answeredSigns & (1 << c) ? t.reversePulses : t.forwardPulses)[c] += moved;
      }
      t.counts[c] = count;
      t.latched[c] = LoadBe16(r + 42 + 2 * c);
      t.probe[c] = (r[50] >> c) & 1;
      t.inputs[c] = (r[50] >> (4 + c)) & 1;
    }
    t.interrupt = (r[26] & 0x80) != 0;
    t.error = (r[26] & 0x10) != 0;
    t.validWords = (r[26] >> 5) & 3;
    for (int w = 0; w < 3; ++w) t.samples[t.slot][w] = LoadBe16(r + 28 + 2 * w);
    // A word is accepted when three answers in a row agree, tested once per full round of three.
    // Samples 7, 7, 9 leave the accepted word as it was.
    if (t.slot == 2) {
      for (int w = 0; w < 3; ++w) {
        if (t.samples[0][w] == t.samples[1][w] && t.samples[1][w] == t.samples[2][w]) {
          t.accepted[w] = t.samples[0][w];
        }
      }
    }
    t.slot = static_cast<uint8_t>((t.slot + 1) % 3);
    // Shifted only after the channel loop has booked its pulses by the older signs. Bits 2 and 3
    // of the output flags are where CopyAxisFeedback puts the signs of channels 1 and 2.
    t.pulseSigns = t.answeredSigns;
    t.answeredSigns = static_cast<uint8_t>((r[10] >> 2) & 3);
    t.overdue = r[51] == kModuleAnswered ? 0 : 1;
    t.missed = 0;
  }
  wdm::SpinLockGuard guard(service.lock);
  if (service.switchWord != 0) {
    const uint8_t* r = frameA_ + kHeaderA + kRecordABytes * records;
    std::memcpy(service.readBlock, r + 18, sizeof service.readBlock);
    serviceLast = r[51];
  }
}

// ---- family A: around the tick ----

void AxisModuleFamilies::UpdateDriveState(int i) {
  AxisModuleA& m = a[i];
  AxisModuleATable& t = tableA[i];
  if (!m.inUse) return;
  // An overdue module costs one error per tick, and its records keep their last values until an
  // answer ends with kModuleAnswered again.
  if (t.overdue) {
    ++m.errorCount;
    return;
  }
  if (t.error) ++m.errorCount;
  // ParseA sets missed to 0 with each answer. The first tick after it makes 1, a second tick
  // without a new answer makes 2 and marks the table overdue, so from the third tick on the branch
  // above returns early.
  if (++t.missed == 2) ++t.overdue;
  m.validWords = t.validWords;
  m.overdue = t.missed >= 2 ? 1 : 0;
  // Raising overdue here also makes BeforeTickA hold the control words for this tick.
  if (t.interrupt) {
    ++m.overdue;
    ++m.interruptBytes;
    ++m.interruptCount;
  }
  for (int c = 0; c < 4; ++c) {
    if (!m.channelInUse[c]) continue;
    AxisChannelRecord& r = m.records[c];
    AxisModuleA::Channel& ch = m.channels[c];
    if (m.mode[c] == 0) {
      r.input = t.counts[c];
    } else {
      // The count grew by pulses of the frame before the answer: they are signed as that
      // frame signed them, not by the output of this cycle (at a reversal the two differ,
      // and the position would drift from where the axis stands). Channels 1 and 2 carry
      // their sign on the wire while channels 3 and 4 do not use its flags.
      const bool signedOnWire = c < 2 && !m.channelInUse[c + 2];
      const bool forward = signedOnWire ? (t.pulseSigns & (1 << c)) == 0 : ch.direction == 1;
      const uint32_t next = ExtendModuleCount(ch.lastExtended, t.counts[c]);
      const auto moved = static_cast<int32_t>(next - ch.lastExtended);
      // The answers' own split, where it accounts for all the pulses (it does not for the
      // first answer after the frames were reset).
      const bool split = signedOnWire && t.forwardPulses[c] + t.reversePulses[c] == moved;
      // With 5 forward and 3 reverse pulses since the last tick, moved is 8 and the split gives
      // +2, where a single direction could only give +8 or -8.
      const int32_t signedMoved = split     ? t.forwardPulses[c] - t.reversePulses[c]
                                  : forward ? moved
                                            : -moved;
      ch.position += signedMoved;
      ch.lastExtended = next;
      ch.previous = next;
      const uint64_t second = ExtendModuleCount64(ch.second, t.counts[c]);
      const auto secondMoved = static_cast<int32_t>(second - ch.second);
      // Both totals are extended from the same 16-bit count, so their moves normally agree and the
      // second position takes the same signed figure.
      ch.secondPosition += secondMoved == moved ? signedMoved
                           : forward            ? secondMoved
                                                : -secondMoved;
      ch.second = second;
      ch.secondPrevious = second;
      r.input = ch.position;
    }
    r.status = static_cast<uint16_t>(t.status[c] & 0x0FFF);
    if ((r.command & 3) == 0) {  // no latch armed: the common case
      m.latchAState[c] = m.latchBState[c] = 0;
      t.latchIdle[c] = 1;
      continue;
    }
    struct Latch {
      uint32_t bit;
      uint32_t& state;
      uint8_t select;
      uint32_t event;
      int32_t& value;
    } latches[2] = {{1, m.latchAState[c], 0, 1, r.latchA}, {2, m.latchBState[c], 1, 2, r.latchB}};
    for (Latch& l : latches) {
      if ((r.command & l.bit) == 0) {
        l.state = 0;
      } else if (l.state == 0) {  // armed this cycle: the probe counts from the next one
        // The answer in the table belongs to a frame sent before the arming, so its probe bit must
        // not complete this latch.
        l.state = 1;
        t.latchSelect[c] = l.select;
        t.latchIdle[c] = 0;
      } else if (t.probe[c]) {
        // A latch works once: its command bit is cleared on delivery and has to be set again for
        // another.
        r.latchEvent = l.event;
        r.command &= ~l.bit;
        l.value = t.latched[c];
        l.state = 0;
      }
    }
    if ((r.command & 3) == 0) t.latchIdle[c] = 1;
  }
  // Consumed by this tick; left standing, they would be counted twice and the split would no
  // longer match the count.
  for (int c = 0; c < 2; ++c) t.forwardPulses[c] = t.reversePulses[c] = 0;
}

// The ascending order matters: channel 1 writes its sign into the flag of channel 3, and channel
// 3, if declared, then overwrites it with its own enable. UpdateDriveState therefore trusts the
// wire signs only while the partner channel is unused.
void AxisModuleFamilies::CopyAxisFeedback(int i) {
  AxisModuleA& m = a[i];
  AxisModuleATable& t = tableA[i];
  for (int c = 0; c < 4; ++c) {
    if (!m.channelInUse[c]) continue;
    const AxisChannelRecord& r = m.records[c];
    if (m.mode[c] == 0) {
      t.outputs[c] = static_cast<uint16_t>(r.output);
      t.outputFlags[c] = r.outputFlags & 1;
      continue;
    }
    // The output is read as a signed 16-bit number, so 0x8000 and above goes out as reverse.
    // Forward values are sent as they are, reverse ones as the magnitude less one: 100 sends 100
    // with sign 0, -100 sends 99 with sign 1.
    auto v = static_cast<uint32_t>(r.output);
    uint8_t sign = 0;
    if (v >= 0x8000) {
      m.channels[c].direction = 0xFFFF;
      sign = 1;
      v = ((0u - v) & 0xFFFF) - 1;
    } else {
      m.channels[c].direction = 1;
    }
    t.outputs[c] = static_cast<uint16_t>(v);
    t.outputFlags[c] = r.outputFlags & 1;
    // The signs of channels 1 and 2 go out as the output flags of channels 3 and 4.
    if (c < 2) t.outputFlags[c + 2] = sign;
  }
}

// ---- family B: the frame ----

uint32_t AxisModuleFamilies::BuildFrameB() {
  std::memset(frameB_, 0, sizeof frameB_);
  std::memcpy(frameB_, kDestinationB, 6);
  std::memcpy(frameB_ + 6, kSourceB, 6);
  uint32_t records = 0;
  for (int i = 0; i < moduleCountB; ++i) {
    if (!b[i].InUse()) continue;
    // In each 130-byte record, bytes 0 to 59 go out and ParseB reads the answers from byte 60 on,
    // together with the direction mask at 48 as it was sent.
    uint8_t* r = frameB_ + kHeaderB + kRecordBBytes * records++;
    const AxisModuleBTable& t = tableB[i];
    r[0] = 130;
    r[1] = static_cast<uint8_t>(i);
    r[2] = t.b1Armed;
    r[3] = t.b1Select;
    r[5] = 7;
    r[7] = t.b2Running;
    uint8_t b1Enable = 0, b2Enable = 0, direction = 0, idle = 0;
    for (int c = 0; c < 6; ++c) {
      StoreLe16(r + 8 + 2 * c, t.b1Outputs[c]);
      StoreLe32(r + 20 + 4 * c, t.periods[c]);
      if (t.b1Enable[c]) b1Enable |= static_cast<uint8_t>(1 << c);
      if (t.b2Enable[c]) b2Enable |= static_cast<uint8_t>(1 << c);
      if (t.direction[c]) direction |= static_cast<uint8_t>(1 << c);
      if (t.idle[c]) idle |= static_cast<uint8_t>(1 << c);
    }
    r[44] = t.b2Armed;
    r[46] = b1Enable;
    r[47] = b2Enable;
    r[48] = direction;
    r[49] = idle;
    for (int w = 0; w < 3; ++w) StoreLe16(r + 50 + 2 * w, t.outputWords[w]);
    StoreLe16(r + 56, t.pairOutputs[0]);
    StoreLe16(r + 58, t.pairOutputs[1]);
  }
  if (records == 0) return frameBLength_ = 0;
  const uint32_t payload = kRecordBBytes * records;
  StoreLe16(frameB_ + 12, static_cast<uint16_t>(payload));
  // Counts only frames that are really built and wraps from 65535 to 0. Ten modules fill the
  // buffer exactly: 10 * 130 + 16 = 1316.
  StoreLe16(frameB_ + 14, ++frameCounter_);
  return frameBLength_ = payload + kHeaderB;
}

bool AxisModuleFamilies::ReceiveFrameB(const uint8_t* frame, uint32_t length) {
  if (frameBLength_ == 0 || length != frameBLength_ || length > kFrameBBytes) return false;
  if (std::memcmp(frame, kDestinationB, 6) != 0 || std::memcmp(frame + 6, kSourceB, 2) != 0) {
    return false;
  }
  std::memcpy(frameB_, frame, length);
  ParseB();
  return true;
}

void AxisModuleFamilies::ParseB() {
  uint32_t records = 0;
  for (int i = 0; i < moduleCountB; ++i) {
    if (!b[i].InUse()) continue;
    const uint8_t* r = frameB_ + kHeaderB + kRecordBBytes * records++;
    AxisModuleBTable& t = tableB[i];
    t.b1Done = r[60];
    for (int c = 0; c < 6; ++c) {
      t.b1Counts[c] = LoadLe16(r + 66 + 2 * c);
      t.b1Latched[c] = LoadLe16(r + 78 + 2 * c);
      const uint16_t count = LoadLe16(r + 90 + 2 * c);
      const auto bit = static_cast<uint8_t>(1 << c);
      // Signed 16-bit difference, so the count may wrap, but one answer must not bring 32768
      // pulses or more.
      const auto moved = static_cast<int16_t>(count - t.b2Counts[c]);
      if (b[i].banks[1].state[c] == 2) {  // the channels each tick reads back
        ((t.answeredDirection & bit) ? t.forwardPulses : t.reversePulses)[c] += moved;
      }
      t.b2Counts[c] = count;
      t.b2Latched[c] = LoadLe16(r + 102 + 2 * c);
      // One bit per channel from each of three bytes: for c = 2, bit 2 set in bytes 116 and 118
      // but not in 117 gives 1 + 4 = 5.
      t.status[c] = static_cast<uint16_t>(((r[116] >> c) & 1) | ((r[117] >> c) & 1) << 1 |
                                          ((r[118] >> c) & 1) << 2);
    }
    t.b2Done = r[114];
    // Must stay below the channel loop, which signs its pulses by the mask of the previous answer.
    t.answeredDirection = r[48];
    t.positionMode = r[119];
    for (int w = 0; w < 3; ++w) t.inputWords[w] = LoadLe16(r + 120 + 2 * w);
    t.pairInputs[0] = LoadLe16(r + 126);
    t.pairInputs[1] = LoadLe16(r + 128);
  }
}

// ---- family B: around the tick ----

void AxisModuleFamilies::DeclareChannelB(int i, int bank, int c) {
  AxisModuleB& m = b[i];
  AxisModuleBTable& t = tableB[i];
  m.banks[bank].state[c] = 2;
  const auto bit = static_cast<uint8_t>(1 << c);
  if (bank == 0) {
    t.b1Counts[c] = t.b1Latched[c] = t.b1Outputs[c] = 0;
    t.b1Enable[c] = 0;
  } else {
    t.b2Counts[c] = t.b2Latched[c] = 0;
    t.periods[c] = kIdlePeriod;
    t.direction[c] = 1;
    t.idle[c] = 1;
    t.b2Enable[c] = 0;
    m.pulses[c] = AxisModuleB::Pulse{};
    // Counted from 0 again, as forward as the direction just set.
    t.answeredDirection |= bit;
    t.forwardPulses[c] = t.reversePulses[c] = 0;
  }
  t.b1Armed = t.b1Select = t.b2Armed = 0;
  t.b2Done = 0;
}

void AxisModuleFamilies::ReadModuleAxes(int i) {
  AxisModuleB& m = b[i];
  AxisModuleBTable& t = tableB[i];
  // New channels are set up before anything is read, so they start this same tick from cleared
  // counts and not from what the table held before.
  for (int bank = 0; bank < 2; ++bank) {
    for (int c = 0; c < 6; ++c) {
      if (m.banks[bank].state[c] == 1) DeclareChannelB(i, bank, c);
    }
  }
  if (m.banks[0].inUse) {
    for (int c = 0; c < 6; ++c) {
      if (m.banks[0].state[c] != 2) continue;
      AxisChannelRecord& r = m.banks[0].records[c];
      const auto bit = static_cast<uint8_t>(1 << c);
      r.input = t.b1Counts[c];
      r.status = t.status[c];
      if ((r.command & 3) == 0) {  // no latch armed: the common case
        m.latchACounter[c] = m.latchBCounter[c] = 0;
        t.b1Armed &= ~bit;
        t.b1Select &= ~bit;
        continue;
      }
      struct Latch {
        uint32_t command;
        uint32_t& counter;
        bool select;
        uint32_t event;
        int32_t& value;
      } latches[2] = {{1, m.latchACounter[c], false, 1, r.latchA},
                      {2, m.latchBCounter[c], true, 2, r.latchB}};
      for (Latch& l : latches) {
        if ((r.command & l.command) == 0) {
          l.counter = 0;
          continue;
        }
        // The counter is 1 while the module has not reported the latch done, and the arm bit is
        // set again on each such tick.
        if (l.counter == 0 || (t.b1Done & bit) == 0) {
          // (Again) asked for: armed, with its select.
          if (l.counter == 0) l.counter = 1;
          t.b1Armed |= bit;
          t.b1Select = l.select ? (t.b1Select | bit) : (t.b1Select & ~bit);
          continue;
        }
        // Each tick with the done bit set adds one, from 1 to 2, 3 and 4, so the value is taken on
        // the third such tick.
        if (++l.counter >= 4) {
          r.latchEvent = l.event;
          r.command &= ~l.command;
          l.value = t.b1Latched[c];
          l.counter = 0;
          t.b1Armed &= ~bit;
        }
      }
      if (m.latchACounter[c] == 0 && m.latchBCounter[c] == 0) {
        t.b1Armed &= ~bit;
        t.b1Select &= ~bit;
      }
    }
  }
  if (!m.banks[1].inUse) return;
  for (int c = 0; c < 6; ++c) {
    if (m.banks[1].state[c] != 2) continue;
    AxisChannelRecord& r = m.banks[1].records[c];
    AxisModuleB::Pulse& p = m.pulses[c];
    const auto bit = static_cast<uint8_t>(1 << c);
    const bool raw = t.positionMode == kRawPositionMode;
    const int32_t sign = t.direction[c] ? 1 : -1;
    r.status = t.status[c];
    // Bank 2 has one latch, on command bit 1, with the same count to 4 as bank 1.
    if ((r.command & 2) == 0) {
      m.b2LatchCounter[c] = 0;
      t.b2Armed &= ~bit;
    } else if (m.b2LatchCounter[c] == 0) {
      m.b2LatchCounter[c] = 1;
      t.b2Armed |= bit;
    } else if ((t.b2Done & bit) != 0 && ++m.b2LatchCounter[c] >= 4) {
      r.latchEvent = 2;
      r.command &= ~2u;
      if (raw) {
        r.latchB = t.b2Latched[c];
      } else {
        // Position and previous belong to the same tick, so the latched place is measured from
        // that pair. With previous 1000, position 500 and latched count 1010 it is 510 forward and
        // 490 in reverse.
        const uint32_t latched = ExtendModuleCount(p.previous, t.b2Latched[c]);
        r.latchB = p.position + sign * static_cast<int32_t>(latched - p.previous);
      }
      m.b2LatchCounter[c] = 0;
      t.b2Armed &= ~bit;
    }
    if (raw) {
      p.position = t.b2Counts[c];
    } else {
      // The pulses signed as the module made them (the direction of the frame before each
      // answer), not by the direction held now: an answer late by more than the hold would
      // otherwise count the last pulses before a reversal the new way. Where the answers'
      // split does not account for them all, the direction held now.
      const uint32_t next = ExtendModuleCount(p.last, t.b2Counts[c]);
      const auto moved = static_cast<int32_t>(next - p.previous);
      const bool split = t.forwardPulses[c] + t.reversePulses[c] == moved;
      p.position += split ? t.forwardPulses[c] - t.reversePulses[c] : sign * moved;
      p.last = next;
      p.previous = next;
    }
    // Cleared in raw mode too, because ParseB goes on adding pulses there.
    t.forwardPulses[c] = t.reversePulses[c] = 0;
    r.input = p.position;
  }
}

void AxisModuleFamilies::WriteModuleAxes(int i) {
  AxisModuleB& m = b[i];
  AxisModuleBTable& t = tableB[i];
  if (m.banks[0].inUse) {
    for (int c = 0; c < 6; ++c) {
      if (m.banks[0].state[c] != 2) continue;
      const AxisChannelRecord& r = m.banks[0].records[c];
      t.b1Outputs[c] = static_cast<uint16_t>(r.output);
      t.b1Enable[c] = r.outputFlags & 1;
    }
  }
  if (!m.banks[1].inUse) return;
  const bool raw = t.positionMode == kRawPositionMode;
  // Both limits count calls of this method, one per tick for a module in use.
  const int32_t hold = raw ? 3 : 6;
  const uint32_t stop = raw ? 2 : 8;
  for (int c = 0; c < 6; ++c) {
    if (m.banks[1].state[c] != 2) continue;
    const AxisChannelRecord& r = m.banks[1].records[c];
    const auto bit = static_cast<uint8_t>(1 << c);
    t.b2Enable[c] = r.outputFlags & 1;
    const int32_t f = r.output;
    if (f == 0) {
      t.b2Running &= ~bit;
      t.periods[c] = kHeldPeriod;
      t.idle[c] = 1;
      m.holdCycles[c] = 0;
      m.runningDirection[c] = 0;
      // The direction stays as the last pulses had it for 8 ticks of zero output, or 2 in raw
      // mode, since ReadModuleAxes may still need it to sign late pulses. From the next tick on,
      // the record's flags choose direction and idle.
      if (m.zeroCycles[c] < stop) {
        ++m.zeroCycles[c];
      } else {
        const bool keepDirection = (r.outputFlags & 2) != 0;
        m.directionState[c] = keepDirection ? 0 : -1;
        t.direction[c] = keepDirection ? 1 : 0;
        t.idle[c] = (r.outputFlags & 4) ? 0 : 1;
      }
      continue;
    }
    const int32_t d = f < 0 ? -1 : 1;
    const uint32_t period = ModulePeriod(f);
    if (m.runningDirection[c] == 0) m.runningDirection[c] = d;
    m.zeroCycles[c] = 0;
    // Every start from standstill passes through this hold. In the normal mode it lasts 6 ticks
    // and pulses begin on the 7th. A change of sign during the hold is simply adopted and does not
    // restart it.
    if (m.holdCycles[c] < hold) {
      ++m.holdCycles[c];
      m.runningDirection[c] = d;
      t.b2Running &= ~bit;
      t.idle[c] = 1;
      t.periods[c] = kHeldPeriod;
      // The new direction goes out for the last ticks of the hold, before the first pulse: at
      // counts 4, 5 and 6 of 6, or at 1, 2 and 3 of 3 in raw mode.
      if (m.holdCycles[c] >= hold - 2) t.direction[c] = d > 0 ? 1 : 0;
    } else if (d == m.runningDirection[c]) {
      t.b2Running |= bit;
      t.idle[c] = 1;
      t.periods[c] = period;
      t.direction[c] = d > 0 ? 1 : 0;
    } else {  // a reversal: the hold again before pulses the other way
      t.b2Running &= ~bit;
      t.idle[c] = 1;
      t.periods[c] = kHeldPeriod;
      // Starting from -1 makes the hold one tick longer than from standstill: in the normal mode
      // this tick and 7 more pass without pulses. The direction is left alone here and turns when
      // the count reaches 4.
      m.holdCycles[c] = -1;
    }
  }
}

// ---- both ----

void AxisModuleFamilies::BeforeTick() {
  BeforeTickA();
  for (int i = 0; i < moduleCountB; ++i) {
    if (!b[i].InUse()) continue;
    ReadModuleAxes(i);
    AxisModuleB& m = b[i];
    for (int k = 0; k < 3; ++k) {
      // Words that are not enabled keep their old value in the module and do not follow the
      // answer.
      if (m.inputEnable[k]) m.inputWords[k] = tableB[i].inputWords[k];
    }
    if (m.pairInputEnable) {
      m.pairInputs[0] = tableB[i].pairInputs[0];
      m.pairInputs[1] = tableB[i].pairInputs[1];
    }
  }
}

void AxisModuleFamilies::BeforeTickA() {
  for (int i = 0; i < moduleCountA; ++i) {
    AxisModuleA& m = a[i];
    const AxisModuleATable& t = tableA[i];
    UpdateDriveState(i);
    // The overdue mark is read after UpdateDriveState, which may just have set it, so the scaled
    // values already stand still on that tick.
    if (!m.inUse || t.overdue) continue;
    for (int c = 0; c < 4; ++c) m.scaled[c] = t.scaled[c];
    if (t.error || m.overdue != 0) continue;
    for (int k = 0; k < 3; ++k) {
      // The answer says how many leading words are valid: with 2, words 0 and 1 are updated and
      // word 2 keeps its value.
      if (m.validWords > k) m.controlWords[k] = t.accepted[k];
    }
  }
}

void AxisModuleFamilies::AfterTick() {
  AfterTickA();
  for (int i = 0; i < moduleCountB; ++i) {
    if (!b[i].InUse()) continue;
    WriteModuleAxes(i);
    AxisModuleB& m = b[i];
    for (int k = 0; k < 3; ++k) {
      if (m.outputEnable[k]) tableB[i].outputWords[k] = static_cast<uint16_t>(m.outputWords[k]);
    }
    if (m.pairOutputEnable) {
      tableB[i].pairOutputs[0] = m.pairOutputs[0];
      tableB[i].pairOutputs[1] = m.pairOutputs[1];
    }
  }
}

void AxisModuleFamilies::AfterTickA() {
  for (int i = 0; i < moduleCountA; ++i) {
    AxisModuleA& m = a[i];
    if (!m.inUse) continue;
    CopyAxisFeedback(i);
    // While the hold is set, the table keeps the last words and each frame repeats them; they do
    // not drop to 0.
    if (m.outputHold == 0) {
      for (int k = 0; k < 3; ++k) tableA[i].outputWords[k] = m.outputWords[k];
    }
  }
}

// With both lengths at 0, an answer to a frame sent earlier is refused until the next frame is
// built. The modules stay declared and keep their positions.
void AxisModuleFamilies::ResetFrames() {
  std::memset(frameA_, 0, sizeof frameA_);
  std::memset(frameB_, 0, sizeof frameB_);
  frameALength_ = frameBLength_ = 0;
  for (AxisModuleATable& t : tableA) t = AxisModuleATable{};
  for (AxisModuleBTable& t : tableB) t = AxisModuleBTable{};
  frameCounter_ = 0;
}

void AxisModuleFamilies::ClearModuleListA() {
  {
    wdm::SpinLockGuard guard(service.lock);
    std::memset(service.writeBlock, 0, sizeof service.writeBlock);
    std::memset(service.readBlock, kModuleAnswered, sizeof service.readBlock);
    service.switchWord = 0;
  }
  // Modules are only marked unused and their records are not erased; DeclareA wipes a channel when
  // it is declared again. The slot goes back to 0 so that the next comparison starts with a full
  // round of three samples.
  for (int i = 0; i < kModulesA; ++i) {
    AxisModuleA& m = a[i];
    m.outputHold = 0;
    m.interruptBytes = 0;
    m.interruptCount = 0;
    m.errorCount = 0;
    m.inUse = 0;
    tableA[i].slot = 0;
  }
  moduleCountA = 0;
}

void AxisModuleFamilies::ResetModulesB() {
  // Stopping at the count is enough, because DeclareB raises it above each module it touches. The
  // frame counter restarts too, so the next frame carries 1.
  for (int i = 0; i < moduleCountB; ++i) {
    b[i].Reset();
    tableB[i] = AxisModuleBTable{};
  }
  moduleCountB = 0;
  frameCounter_ = 0;
}
