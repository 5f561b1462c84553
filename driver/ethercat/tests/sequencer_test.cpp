// The start-up walk and the bus check, on a master that records what it is asked.
#include <gtest/gtest.h>

#include <vector>

#include "driver/ethercat/ec_sequencer.h"

namespace {

class RecordingMaster : public EcatSequencedMaster {
 public:
  uint16_t StateWord() const override { return word; }
  void RequestState(uint16_t state) override { requests.push_back({cycle, state}); }

  struct Request {
    int cycle;
    uint16_t state;
    bool operator==(const Request&) const = default;
  };
  uint16_t word = 0x400;
  int cycle = 0;
  std::vector<Request> requests;
};

// One cycle step as the master core runs it: the walk, then the bus check while running.
void Step(EcatSequencer& s, RecordingMaster& m, bool frame = true) {
  ++m.cycle;
  s.Advance(m);
  if (s.state == kSequencerRunning) s.CheckBus(m);
  if (frame) s.FrameReceived();
}

TEST(EcatSequencer, WalksToOp300CyclesApartThenRuns) {
  EcatSequencer s;
  RecordingMaster m;
  s.Restart();
  while (s.state != kSequencerRunning && m.cycle < 5000) Step(s, m);
  // Each state's first count falls in the pass that enters it.
  const std::vector<RecordingMaster::Request> expected = {{1, 1}, {300, 2}, {599, 4}, {898, 8}};
  EXPECT_EQ(m.requests, expected);
  EXPECT_EQ(m.cycle, 1197);
  EXPECT_EQ(s.dataValid, 1u);  // the check ran in the same pass, on state word 0x400
}

TEST(EcatSequencer, StateWordsOutsideTheAcceptedOnesRestartTheWalk) {
  for (uint16_t word : {0x203, 0x101, 0x000, 0x404}) {
    EcatSequencer s;
    RecordingMaster m;
    s.state = kSequencerRunning;
    Step(s, m);
    ASSERT_EQ(s.dataValid, 1u);
    m.word = word;
    Step(s, m);
    EXPECT_EQ(s.dataValid, 0u) << word;
    EXPECT_EQ(s.state, 1) << word;
    EXPECT_EQ(s.phase, 0) << word;
  }
}

// 501 running cycles without a frame restart the walk, and the process data stop counting as
// valid at once; INIT is asked for in the first pass after a frame came back.
TEST(EcatSequencer, ASilentBusRestartsAndItsDataStopBeingValid) {
  EcatSequencer s;
  RecordingMaster m;
  s.state = kSequencerRunning;
  Step(s, m);
  for (int i = 0; i < 500; ++i) Step(s, m, false);
  EXPECT_EQ(s.state, kSequencerRunning);
  EXPECT_EQ(s.dataValid, 1u);
  Step(s, m, false);  // the 501st
  EXPECT_EQ(s.state, 1);
  EXPECT_EQ(s.dataValid, 0u);
  for (int i = 0; i < 20; ++i) Step(s, m, false);
  EXPECT_TRUE(m.requests.empty());
  s.FrameReceived();
  Step(s, m);
  ASSERT_EQ(m.requests.size(), 1u);
  EXPECT_EQ(m.requests[0].state, 1);
}

TEST(EcatSequencer, IdleDoesNothing) {
  EcatSequencer s;
  RecordingMaster m;
  for (int i = 0; i < 1000; ++i) Step(s, m);
  EXPECT_TRUE(m.requests.empty());
  EXPECT_EQ(s.state, kSequencerIdle);
}

}  // namespace
