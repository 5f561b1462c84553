#include "sim/ethercat/axis_module_sims.h"

#include <cmath>
#include <cstring>

namespace sim::ethercat {
namespace {

constexpr uint8_t kHeadA[8] = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr uint8_t kHeadB[8] = {0x0A, 0x0B, 0x0E, 0x0B, 0x0A, 0x01, 0x02, 0x0A};

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t Count16(double count) {
  return static_cast<uint16_t>(static_cast<int64_t>(std::floor(count)) & 0xFFFF);
}

}  // namespace

bool AxisModuleLine::Takes(const uint8_t* frame, size_t length) {
  return length >= 16 && (std::memcmp(frame, kHeadA, 8) == 0 || std::memcmp(frame, kHeadB, 8) == 0);
}

bool AxisModuleLine::Answer(uint8_t* frame, size_t length) {
  if (!Takes(frame, length)) return false;
  const bool a = std::memcmp(frame, kHeadA, 8) == 0;
  if (silentFrames > 0) {
    --silentFrames;
    return false;
  }
  return a ? AnswerA(frame, length) : AnswerB(frame, length);
}

bool AxisModuleLine::AnswerA(uint8_t* frame, size_t length) {
  ++framesA;
  for (size_t at = 14; at + 52 <= length; at += 52) {
    uint8_t* r = frame + at;
    if (r[0] == 0x31 && r[1] == 0x31) {  // the service record
      std::memcpy(serviceReceived, r + 2, 16);
      std::memcpy(r + 18, serviceAnswer, 32);
      r[51] = 0x55;
      continue;
    }
    if (r[0] != 0x32 || r[1] >= 16) continue;
    ModuleA& m = a[r[1]];
    if (!m.present) continue;
    for (int w = 0; w < 3; ++w) m.outputWords[w] = Be16(r + 11 + 2 * w);
    uint8_t status2 = 0, status01 = 0, probes = 0;
    for (int c = 0; c < 4; ++c) {
      ModuleAChannel& ch = m.channels[c];
      // Channels 1 and 2 count the pulses of their frequency output (the flags of 3 and 4
      // are their signs, which the master applies): a count that only goes up. The count
      // answered holds the pulses made since the last frame, at what that frame commanded.
      const bool negative = c < 2 && (m.outputFlags & (1 << (c + 2))) != 0;
      const double f = negative ? m.outputs[c] + 1.0 : m.outputs[c];
      if (c < 2 && (m.outputFlags & (1 << c))) {
        // The axis steps on whole pulses, those the counter counts: a pulse begun under one
        // sign and ended under the other moves it once, as the counter counts it.
        const double before = std::floor(ch.count);
        ch.count += f * cycle_;
        const double whole = std::floor(ch.count) - before;
        ch.position += negative ? -whole : whole;
      }
      m.outputs[c] = Be16(r + 2 + 2 * c);
      if (ch.probe) ch.latched = Count16(ch.count);
      PutBe16(r + 18 + 2 * c, m.scaled[c]);
      PutBe16(r + 34 + 2 * c, Count16(ch.count));
      PutBe16(r + 42 + 2 * c, ch.latched);
      if (m.status[c] & 4) status2 |= static_cast<uint8_t>(1 << c);
      status01 |= static_cast<uint8_t>((m.status[c] & 3) << (2 * c));
      if (ch.probe) probes |= static_cast<uint8_t>(1 << c);
    }
    r[26] = static_cast<uint8_t>(status2 | (m.error ? 0x10 : 0) | (m.validWords & 3) << 5 |
                                 (m.interrupt ? 0x80 : 0));
    r[27] = status01;
    for (int w = 0; w < 3; ++w) PutBe16(r + 28 + 2 * w, m.words[w]);
    r[50] = probes;
    r[51] = m.marker ? 0x55 : 0;
    m.outputFlags = r[10];
  }
  return true;
}

bool AxisModuleLine::AnswerB(uint8_t* frame, size_t length) {
  ++framesB;
  for (size_t at = 16; at + 130 <= length; at += 130) {
    uint8_t* r = frame + at;
    if (r[0] != 130 || r[1] >= 10) continue;
    ModuleB& m = b[r[1]];
    if (!m.present) continue;
    uint8_t done1 = 0, done2 = 0;
    for (int c = 0; c < 6; ++c) {
      ModuleBChannel& p = m.bank2[c];
      // The pulses since the last frame, at its period and direction (the count answered
      // holds them; the master signs them by its direction).
      if ((m.running & (1 << c)) && (m.enable2 & (1 << c)) && m.periods[c] > 0) {
        const double before = std::floor(p.count);
        p.count += 25e6 / (2.0 * m.periods[c]) * cycle_;
        const double whole = std::floor(p.count) - before;
        p.position += (m.direction & (1 << c)) ? whole : -whole;
      }
      m.outputs1[c] = Le16(r + 8 + 2 * c);
      m.periods[c] = Le32(r + 20 + 4 * c);
      ModuleBChannel& q = m.bank1[c];
      if (q.probe && (r[2] & (1 << c))) {
        q.latched = Count16(q.count);
        done1 |= static_cast<uint8_t>(1 << c);
      }
      if (p.probe && (r[44] & (1 << c))) {
        p.latched = Count16(p.count);
        done2 |= static_cast<uint8_t>(1 << c);
      }
      PutLe16(r + 66 + 2 * c, Count16(q.count));
      PutLe16(r + 78 + 2 * c, q.latched);
      PutLe16(r + 90 + 2 * c, Count16(p.count));
      PutLe16(r + 102 + 2 * c, p.latched);
    }
    r[60] = done1;
    r[114] = done2;
    m.running = r[7];
    m.enable2 = r[47];
    m.direction = r[48];
    m.idle = r[49];
    r[119] = m.positionMode;
    for (int w = 0; w < 3; ++w) PutLe16(r + 120 + 2 * w, m.inputWords[w]);
  }
  return true;
}

}  // namespace sim::ethercat
