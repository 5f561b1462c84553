// Benchmark raw_modules: one cycle of the raw-Ethernet axis modules for 16 family-A modules
// (4 counting channels each, the service record on) and 10 family-B modules (both banks, 6
// channels each): frames A and B built from the tables, their answers parsed into the tables,
// and the copies around the tick between tables, module records and channel records.
//
// Against the floor the two families set, in the same run: a flat loop on plain arrays of the
// same layouts making the same passes (each frame built with its byte swaps, parsed into the
// tables, the copies with the same 16-bit count extensions and the same period division),
// without the module objects. The answers are the simulated line's, made once before the
// rounds (both loops parse the same bytes).
//
// Rounds of both loops run in turn; each figure is the best round's us per cycle. Printed: the
// allocations per measured cycle (target 0); the last line
// raw_modules: <us> vs <floor us> = ratio <r> (target: at most 1.5).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/ethercat/ec_axis_modules.h"
#include "platform/bench/allocation_counter.h"
#include "sim/ethercat/axis_module_sims.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCycles = 20000;
constexpr int kRounds = 15;

// ---- the floor: plain arrays ----

struct FlatA {
  uint16_t out[16][4], words[16][3], counts[16][4], latched[16][4], scaled[16][4], status[16][4];
  uint8_t flags[16], latch[16], probe[16], marker[16], info[16], answeredSigns[16], pulseSigns[16];
  uint32_t last[16][4];
  int32_t position[16][4], output[16][4], input[16][4], direction[16][4];
  uint8_t service[16], answer[32];
};
struct FlatB {
  uint16_t out1[10][6], counts1[10][6], latched1[10][6], counts2[10][6], latched2[10][6];
  uint32_t periods[10][6], last[10][6];
  int32_t position[10][6], output1[10][6], output2[10][6], input1[10][6];
  uint8_t running[10], direction[10], idle[10], enable1[10], enable2[10], mode[10], done1[10],
      done2[10], status[10][3];
  uint16_t words[10][3];
};

inline void Be(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint16_t Be(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void Le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint16_t Le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void FloorCycle(FlatA& a, FlatB& b, uint8_t* frameA, const uint8_t* answerA, uint32_t lengthA,
                uint8_t* frameB, const uint8_t* answerB, uint32_t lengthB) {
  // Before the tick: the counts extended into positions, the inputs into the records.
  for (int m = 0; m < 16; ++m) {
    for (int c = 0; c < 4; ++c) {
      const uint32_t next = ExtendModuleCount(a.last[m][c], a.counts[m][c]);
      const int32_t sign = c < 2 ? ((a.pulseSigns[m] >> c) & 1 ? -1 : 1) : a.direction[m][c];
      a.position[m][c] += sign * static_cast<int32_t>(next - a.last[m][c]);
      a.last[m][c] = next;
      a.input[m][c] = a.position[m][c];
    }
  }
  for (int m = 0; m < 10; ++m) {
    for (int c = 0; c < 6; ++c) {
      b.input1[m][c] = b.counts1[m][c];
      const uint32_t next = ExtendModuleCount(b.last[m][c], b.counts2[m][c]);
      b.position[m][c] += static_cast<int32_t>(next - b.last[m][c]);
      b.last[m][c] = next;
    }
  }
  // After the tick: the outputs into the tables.
  for (int m = 0; m < 16; ++m) {
    for (int c = 0; c < 4; ++c) {
      auto v = static_cast<uint32_t>(a.output[m][c]);
      a.direction[m][c] = 1;
      if (v >= 0x8000) {
        v = ((0u - v) & 0xFFFF) - 1;
        a.direction[m][c] = -1;
      }
      a.out[m][c] = static_cast<uint16_t>(v);
    }
  }
  for (int m = 0; m < 10; ++m) {
    for (int c = 0; c < 6; ++c) {
      b.out1[m][c] = static_cast<uint16_t>(b.output1[m][c]);
      b.periods[m][c] = ModulePeriod(b.output2[m][c]);
    }
  }
  // Frame A built, its answer parsed.
  std::memset(frameA, 0, kFrameABytes);
  for (int m = 0; m < 16; ++m) {
    uint8_t* r = frameA + 14 + 52 * m;
    r[0] = 0x32;
    r[1] = static_cast<uint8_t>(m);
    for (int c = 0; c < 4; ++c) Be(r + 2 + 2 * c, a.out[m][c]);
    r[10] = a.flags[m];
    for (int w = 0; w < 3; ++w) Be(r + 11 + 2 * w, a.words[m][w]);
    r[17] = a.latch[m];
  }
  std::memcpy(frameA + 14 + 52 * 16 + 2, a.service, 16);
  std::memcpy(frameA, answerA, lengthA);
  for (int m = 0; m < 16; ++m) {
    const uint8_t* r = frameA + 14 + 52 * m;
    for (int c = 0; c < 4; ++c) {
      a.scaled[m][c] = static_cast<uint16_t>(Be(r + 18 + 2 * c) << 3);
      a.status[m][c] = static_cast<uint16_t>(((r[26] >> c) & 1) << 2 | ((r[27] >> (2 * c)) & 3));
      a.counts[m][c] = Be(r + 34 + 2 * c);
      a.latched[m][c] = Be(r + 42 + 2 * c);
    }
    a.info[m] = r[26];
    a.pulseSigns[m] = a.answeredSigns[m];
    a.answeredSigns[m] = (r[10] >> 2) & 3;
    a.probe[m] = r[50];
    a.marker[m] = r[51];
  }
  std::memcpy(a.answer, frameA + 14 + 52 * 16 + 18, 32);
  // Frame B built, its answer parsed.
  std::memset(frameB, 0, kFrameBBytes);
  for (int m = 0; m < 10; ++m) {
    uint8_t* r = frameB + 16 + 130 * m;
    r[0] = 130;
    r[1] = static_cast<uint8_t>(m);
    r[5] = 7;
    r[7] = b.running[m];
    for (int c = 0; c < 6; ++c) {
      Le(r + 8 + 2 * c, b.out1[m][c]);
      std::memcpy(r + 20 + 4 * c, &b.periods[m][c], 4);
    }
    r[46] = b.enable1[m];
    r[47] = b.enable2[m];
    r[48] = b.direction[m];
    r[49] = b.idle[m];
  }
  std::memcpy(frameB, answerB, lengthB);
  for (int m = 0; m < 10; ++m) {
    const uint8_t* r = frameB + 16 + 130 * m;
    b.done1[m] = r[60];
    for (int c = 0; c < 6; ++c) {
      b.counts1[m][c] = Le(r + 66 + 2 * c);
      b.latched1[m][c] = Le(r + 78 + 2 * c);
      b.counts2[m][c] = Le(r + 90 + 2 * c);
      b.latched2[m][c] = Le(r + 102 + 2 * c);
    }
    b.done2[m] = r[114];
    std::memcpy(b.status[m], r + 116, 3);
    b.mode[m] = r[119];
    for (int w = 0; w < 3; ++w) b.words[m][w] = Le(r + 120 + 2 * w);
  }
}

// ---- the modules ----

struct Modules {
  AxisModuleFamilies families;
  AxisChannelRecord* a[16][4];
  AxisChannelRecord* b1[10][6];
  AxisChannelRecord* b2[10][6];
};

void ModuleCycle(Modules& m, const uint8_t* answerA, uint32_t lengthA, const uint8_t* answerB,
                 uint32_t lengthB) {
  m.families.BeforeTick();
  m.families.AfterTick();
  m.families.BuildFrameA();
  m.families.ReceiveFrameA(answerA, lengthA);
  m.families.BuildFrameB();
  m.families.ReceiveFrameB(answerB, lengthB);
}

template <class Step>
double RoundUs(Step step) {
  const auto start = Clock::now();
  for (int n = 0; n < kCycles; ++n) step();
  const std::chrono::duration<double, std::micro> took = Clock::now() - start;
  return took.count() / kCycles;
}

}  // namespace

int main() {
  static Modules m;
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 4; ++c) {
      m.a[i][c] = m.families.DeclareA(i, c + 1, 1);
      m.a[i][c]->output = (c % 2 ? -1 : 1) * (1000 + 10 * i);
      m.a[i][c]->outputFlags = 1;
    }
  }
  for (int i = 0; i < 10; ++i) {
    for (int c = 0; c < 6; ++c) {
      m.b1[i][c] = m.families.DeclareB(i, c + 1, 1);
      m.b2[i][c] = m.families.DeclareB(i, c + 1, 2);
      m.b2[i][c]->output = 2000 + i;
      m.b2[i][c]->outputFlags = 1;
    }
  }
  m.families.service.switchWord = 1;

  // The line's answers, once; both loops parse these bytes.
  sim::ethercat::AxisModuleLine line;
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 4; ++c) line.a[i].channels[c].count = 1000.0 * i + c;
  }
  for (int i = 0; i < 10; ++i) line.b[i].bank1[0].count = 7.0 * i;
  m.families.AfterTick();  // the outputs (and their directions) into the tables
  const uint32_t lengthA = m.families.BuildFrameA();
  std::vector<uint8_t> answerA(m.families.FrameA(), m.families.FrameA() + lengthA);
  const uint32_t lengthB = m.families.BuildFrameB();
  std::vector<uint8_t> answerB(m.families.FrameB(), m.families.FrameB() + lengthB);
  if (lengthA != 995 || lengthB != 1316 || !line.Answer(answerA.data(), answerA.size()) ||
      !line.Answer(answerB.data(), answerB.size()) ||
      !m.families.ReceiveFrameA(answerA.data(), lengthA) ||
      !m.families.ReceiveFrameB(answerB.data(), lengthB)) {
    std::fprintf(stderr, "raw_modules: the frames are not %u and %u bytes, or not answered\n",
                 lengthA, lengthB);
    return 1;
  }
  static FlatA flatA;
  static FlatB flatB;
  static uint8_t frameA[kFrameABytes], frameB[kFrameBBytes];
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 4; ++c) {
      flatA.output[i][c] = m.a[i][c]->output;
      flatA.direction[i][c] = 1;
    }
  }
  for (int i = 0; i < 10; ++i) {
    for (int c = 0; c < 6; ++c) flatB.output2[i][c] = m.b2[i][c]->output;
  }

  // The floor's first pass sets its directions and parses the answers, as above.
  FloorCycle(flatA, flatB, frameA, answerA.data(), lengthA, frameB, answerB.data(), lengthB);

  double modules = 1e9, floor = 1e9;
  uint64_t allocations = 0;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t before = bench_support::AllocationCount();
    modules = std::min(modules, RoundUs([&] {
                         ModuleCycle(m, answerA.data(), lengthA, answerB.data(), lengthB);
                       }));
    allocations += bench_support::AllocationCount() - before;
    floor = std::min(floor, RoundUs([&] {
                       FloorCycle(flatA, flatB, frameA, answerA.data(), lengthA, frameB,
                                  answerB.data(), lengthB);
                     }));
  }
  if (m.a[15][3]->input != static_cast<int32_t>(flatA.input[15][3])) {
    std::fprintf(stderr, "raw_modules: the module and the floor disagree on a position\n");
    return 1;
  }
  std::printf("cycles: %d per round, %d rounds; frames of %u and %u bytes\n", kCycles, kRounds,
              lengthA, lengthB);
  std::printf("modules: %.3f us per cycle; floor (plain arrays, the same passes) %.3f us\n",
              modules, floor);
  std::printf("allocations per measured cycle: %.4f (target 0)\n",
              static_cast<double>(allocations) / (static_cast<double>(kRounds) * kCycles));
  std::printf("raw_modules: %.3f us vs %.3f us = ratio %.2f\n", modules, floor, modules / floor);
  return 0;
}
