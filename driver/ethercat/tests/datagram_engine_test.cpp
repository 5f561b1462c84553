// The datagram engine on an in-process link whose answers the test writes: frames filled and
// split, answers matched by index (strays fail nothing), resends and time-outs for every
// owner, the master's own datagrams included, and the cyclic frames by state.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/ethercat/ec_master.h"
#include "driver/ethercat/tests/link_library.h"

namespace {

using ecat_testing::LinkLibrary;

const uint8_t kEngineMac[6] = {2, 0, 0, 0, 0, 1};

struct Call {
  uint32_t status, context;
  uint16_t workingCounter;
  bool operator==(const Call&) const = default;
};

class RecordingOwner : public EcatDatagramOwner {
 public:
  void OnResponse(uint32_t status, uint32_t context, const EcatAnswer* answer) override {
    calls.push_back({status, context, answer != nullptr ? answer->WorkingCounter() : uint16_t{0}});
  }
  std::vector<Call> calls;
};

// One cyclic LRW of 4 bytes in PREOP, SAFEOP and OP (inputs and outputs at image offset 0),
// and one command only in OP.
EcatConfiguration CyclicConfiguration() {
  EcatConfiguration config;
  config.destination = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  config.inputSize = 16;
  config.outputSize = 16;
  EcatCyclicFrameConfig frame;
  frame.destination = config.destination;
  frame.stateMask = 2 | 4 | 8;
  EcatCyclicCommandConfig lrw;
  lrw.header = {0x0C, 0x01, 0, 0, 0, 0, 4, 0, 0, 0};
  lrw.inputSize = 2;  // only 2 of the 4 bytes are inputs
  lrw.outputSize = 4;
  lrw.copyInputs = 1;
  lrw.copyOutputs = 1;
  lrw.active = 1;
  lrw.stateMask = 2 | 4 | 8;
  frame.commands.push_back(lrw);
  EcatCyclicCommandConfig opOnly = lrw;
  opOnly.header[1] = 0x02;
  opOnly.stateMask = 8;
  opOnly.inputSize = 0;
  frame.commands.push_back(opOnly);
  config.frames.push_back(frame);
  return config;
}

struct EngineRig {
  EngineRig()
      : config(CyclicConfiguration()),
        packets(library),
        device(kEngineMac, config.outputSize, config.inputSize, &packets),
        engine(config, device, time) {
    library.AddAdapter("\\Device\\ecm0", kEngineMac);
    packets.OpenAdapter({"\\Device\\ecm0"}, kEngineMac);
    engine.SetMasterOwner(&master);
    EXPECT_EQ(engine.Bind(), 0u);
  }
  // The answer of a sent frame: its bytes with every working counter set to wkc.
  void Answer(const std::vector<uint8_t>& sent, uint16_t wkc = 1, size_t cut = 0) {
    std::vector<uint8_t> a = sent;
    size_t at = 16;
    while (at + 12 <= a.size()) {
      const uint16_t word = EcatLoad16(&a[at + 6]);
      const size_t n = word & 0x7FF;
      EcatStore16(&a[at + 10 + n], wkc);
      at += 12 + n;
      if ((word & 0x8000) == 0) break;
    }
    if (cut != 0) a.resize(cut);
    EcatRxFrame* frame = EcatRxFrame::Create(a.data(), static_cast<uint32_t>(a.size()),
                                             static_cast<uint32_t>(a.size()));
    bool kept = false;
    device.DispatchFrame(frame, kept);
    if (!kept) EcatRxFrame::Free(frame);
  }

  EcatConfiguration config;
  LinkLibrary library;
  EcatPacketDevice packets;
  EcatDevice device;
  EcatTimeBase time;
  EcatDatagramEngine engine;
  RecordingOwner master, slave;
};

// The device hands EtherCAT frames to the engine through a master that is only the engine.
class EngineMaster : public EcatDeviceMaster {
 public:
  explicit EngineMaster(EcatDatagramEngine& engine) : engine_(engine) {}
  uint32_t Bind(EcatDevice&) override { return engine_.Bind(); }
  void StateMachineStep() override {}
  void Timer(uint32_t) override { engine_.Timer(); }
  void QueueCyclicFrames(EcatDevice&) override { engine_.SendCyclic(stateBit); }
  bool ReceiveFrame(EcatRxFrame* frame, bool& kept) override {
    return engine_.Receive(frame, kept);
  }
  uint16_t stateBit = 2;

 private:
  EcatDatagramEngine& engine_;
};

TEST(EcatDatagramEngine, DatagramsFillFramesOf50AndLengthsAreChecked) {
  EngineRig rig;
  EXPECT_EQ(rig.engine.AddDatagram(&rig.slave, 1, 0x04, 0, 0x130, 1485, nullptr),
            kEcatInvalidLength);
  for (uint32_t i = 0; i < 50; ++i) {
    ASSERT_EQ(rig.engine.AddDatagram(&rig.slave, i, 0x04, 0, 0x130, 2, nullptr), 0u);
  }
  EXPECT_EQ(rig.engine.FillingDatagrams(), 50u);
  ASSERT_EQ(rig.engine.AddDatagram(&rig.slave, 50, 0x04, 0, 0x130, 2, nullptr), 0u);
  EXPECT_EQ(rig.engine.FillingDatagrams(), 1u);  // the 51st opened a new frame
  EXPECT_EQ(rig.engine.PendingFrames(), 1u);
  // Room: 1498 bytes of datagrams. 1484 + 12 fits one frame alone.
  EngineRig big;
  ASSERT_EQ(big.engine.AddDatagram(&big.slave, 0, 0x04, 0, 0, 1484, nullptr), 0u);
  ASSERT_EQ(big.engine.AddDatagram(&big.slave, 0, 0x04, 0, 0, 1, nullptr), 0u);
  EXPECT_EQ(big.engine.PendingFrames(), 1u);
  big.engine.Flush();
  big.device.FlushQueue();
  ASSERT_EQ(big.library.sent.size(), 2u);
  EXPECT_EQ(big.library.sent[0].size(), 16u + 1484 + 12);
  EXPECT_EQ(big.library.sent[0][17], 128);  // frame index in the first datagram
  EXPECT_EQ(big.library.sent[1][17], 129);
}

TEST(EcatDatagramEngine, AnswersMatchByIndexAndStraysFailNothing) {
  EngineRig rig;
  for (uint32_t f = 0; f < 3; ++f) {  // frames 128, 129, 130: one datagram each
    ASSERT_EQ(rig.engine.AddDatagram(&rig.slave, 10 + f, 0x04, 0, 0x130, 2, nullptr), 0u);
    ASSERT_EQ(rig.engine.AddDatagram(nullptr, 20 + f, 0x04, 0, 0x130, 2, nullptr), 0u);
    ASSERT_EQ(rig.engine.Flush(), 0u);
  }
  rig.device.FlushQueue();
  ASSERT_EQ(rig.library.sent.size(), 3u);
  EngineMaster master(rig.engine);
  rig.device.SetMaster(&master);

  // A stray: an acyclic index nobody waits for.
  std::vector<uint8_t> stray = rig.library.sent[0];
  stray[17] = 140;
  rig.Answer(stray);
  rig.engine.Timer();
  EXPECT_TRUE(rig.slave.calls.empty());
  EXPECT_TRUE(rig.master.calls.empty());
  EXPECT_EQ(rig.engine.DroppedAnswers(), 1u);
  EXPECT_EQ(rig.engine.PendingFrames(), 3u);

  // 130 answered first: 128 and 129 are lost, for the master's datagrams too.
  rig.Answer(rig.library.sent[2], 1);
  rig.engine.Timer();
  EXPECT_EQ(rig.slave.calls,
            (std::vector<Call>{{kEcatFrameLost, 10, 0}, {kEcatFrameLost, 11, 0}, {0, 12, 1}}));
  EXPECT_EQ(rig.master.calls,
            (std::vector<Call>{{kEcatFrameLost, 20, 0}, {kEcatFrameLost, 21, 0}, {0, 22, 1}}));
  // A late duplicate of 130 fails nothing.
  rig.Answer(rig.library.sent[2], 1);
  rig.engine.Timer();
  EXPECT_EQ(rig.slave.calls.size(), 3u);
  EXPECT_EQ(rig.engine.PendingFrames(), 0u);
}

TEST(EcatDatagramEngine, AShortAnswerLeavesTheRestWithoutAnAnswer) {
  EngineRig rig;
  EngineMaster master(rig.engine);
  rig.device.SetMaster(&master);
  ASSERT_EQ(rig.engine.AddDatagram(&rig.slave, 1, 0x04, 0, 0x130, 2, nullptr), 0u);
  ASSERT_EQ(rig.engine.AddDatagram(nullptr, 2, 0x04, 0, 0x130, 2, nullptr), 0u);
  ASSERT_EQ(rig.engine.AddDatagram(&rig.slave, 3, 0x04, 0, 0x130, 2, nullptr), 0u);
  rig.engine.Flush();
  rig.device.FlushQueue();
  // Cut inside the second datagram: the first is answered, the other two get 1792, and
  // nothing is read past the captured bytes (ASan).
  rig.Answer(rig.library.sent[0], 1, 16 + 14 + 8);
  rig.engine.Timer();
  EXPECT_EQ(rig.slave.calls, (std::vector<Call>{{0, 1, 1}, {kEcatNoAnswer, 3, 0}}));
  EXPECT_EQ(rig.master.calls, (std::vector<Call>{{kEcatNoAnswer, 2, 0}}));
}

TEST(EcatDatagramEngine, UnansweredFramesAreResentTwiceThenTimeOut) {
  EngineRig rig;
  ASSERT_EQ(rig.engine.AddDatagram(nullptr, 7, 0x04, 0, 0x130, 2, nullptr), 0u);
  rig.engine.Flush();
  for (int ms = 0; ms <= 3 * 200; ms += 10) {
    rig.time.nowMs = ms;
    rig.engine.Timer();
  }
  rig.device.FlushQueue();
  EXPECT_EQ(rig.library.sent.size(), 3u);  // the first send and two resends
  EXPECT_EQ(rig.master.calls, (std::vector<Call>{{kEcatTimedOut, 7, 0}}));
  EXPECT_EQ(rig.engine.PendingFrames(), 0u);
}

TEST(EcatDatagramEngine, CyclicFramesByStateAndTheirAnswers) {
  EngineRig rig;
  EngineMaster master(rig.engine);
  rig.device.SetMaster(&master);
  uint8_t* outputs = rig.device.OutputImage() + kEcatCommandImageBias;
  outputs[0] = 0xA1;
  outputs[3] = 0xA4;

  // INIT: no command of the frame is active, nothing goes out.
  EXPECT_EQ(rig.engine.SendCyclic(1), 0u);
  EXPECT_TRUE(rig.library.sent.empty());
  // PREOP: the LRW alone, with zeros.
  rig.engine.SendCyclic(2);
  ASSERT_EQ(rig.library.sent.size(), 1u);
  const std::vector<uint8_t> preop = rig.library.sent[0];
  EXPECT_EQ(preop.size(), 16u + 16);
  EXPECT_EQ(EcatLoad16(&preop[14]), 0x1000 | 16);
  EXPECT_EQ(EcatLoad16(&preop[22]), 4);  // the last datagram: no more follows
  EXPECT_EQ(preop[26], 0);
  // OP: both, the outputs copied.
  rig.engine.SendCyclic(8);
  const std::vector<uint8_t> op = rig.library.sent[1];
  EXPECT_EQ(op.size(), 16u + 32);
  EXPECT_EQ(EcatLoad16(&op[22]), 4 | 0x8000);
  EXPECT_EQ(op[26], 0xA1);
  EXPECT_EQ(op[29], 0xA4);

  // The answer's data land in the inputs, at most the command's input size.
  std::vector<uint8_t> answer = op;
  answer[26] = 0x11;
  answer[27] = 0x22;
  answer[28] = 0x33;
  rig.Answer(answer);
  const uint8_t* inputs = rig.device.InputImage() + kEcatCommandImageBias;
  EXPECT_EQ(inputs[0], 0x11);
  EXPECT_EQ(inputs[1], 0x22);
  EXPECT_EQ(inputs[2], 0x00);  // beyond the input size: not copied
}

}  // namespace
