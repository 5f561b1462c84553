// The module's five entries on the recording library (with a scripted packet library under
// its raw-Ethernet device): the open and its failures, the exchange divider, the staged
// bring-up with its re-requests, the copies' sizes, and what is left after a close.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/ethercat/kolvane/ecat_master/recording_core.h"
#include "modules/ethercat/kolvane/kolvane_messages.h"
#include "modules/ethercat/kolvane/kolvane_module.h"
#include "modules/ethercat/kolvane/tests/scripted_packets.h"

namespace {

using ecatmaster::RecordingLibrary;

const std::uint8_t kMac[6] = {0x02, 0, 0, 0, 0, 0x01};
const std::string kTwoSlaves = std::string(ETHERCAT_TEST_DATA) + "/two_slaves.xml";

class Module : public ::testing::Test {
 protected:
  void SetUp() override {
    kolvane::SetModulePacketLibrary(&packets_);
    kolvane::SetMessageHook(
        [this](const std::string&, const std::string& text) { messages_.push_back(text); });
  }
  void TearDown() override {
    CloseKolvane();
    EXPECT_EQ(lib_.cores, 0) << "the close destroyed the device";
    kolvane::SetModulePacketLibrary(nullptr);
    kolvane::SetMessageHook({});
  }
  void Open(const std::string& eni = kTwoSlaves) {
    int in = -1, out = -1;
    ASSERT_EQ(OpenKolvane(eni.c_str(), kMac, &in, &out), 1);
    inputSize_ = in;
    outputSize_ = out;
  }
  // One tick of the server's split pair: the inputs, then the outputs. Each result.
  std::pair<int, int> Tick() {
    unsigned in = sizeof inputs_, out = sizeof outputs_;
    const int a = ExchangeInputEtherCATArea(inputs_, &in);
    const int b = ExchangeOutputEtherCATArea(outputs_, &out);
    return {a, b};
  }
  // Ticks until the next output exchange ran; its index among them.
  int NextExchange() {
    while (Tick().second == 0) {
    }
    return ++exchanges_;
  }

  RecordingLibrary lib_;
  kolvane_testing::ScriptedPackets packets_;
  std::vector<std::string> messages_;
  int inputSize_ = 0, outputSize_ = 0;
  int exchanges_ = 0;
  std::uint8_t inputs_[2048] = {};
  std::uint8_t outputs_[1024] = {};
};

TEST_F(Module, OpensTheRawDeviceByAddressAndAsksForInit) {
  Open();
  EXPECT_EQ(inputSize_, 1024);
  EXPECT_EQ(outputSize_, 512);
  EXPECT_EQ(lib_.Count("Open"), 1u);
  EXPECT_EQ(lib_.Requests(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(lib_.Count("RegisterClient"), 1u);     // the mailbox client on the master
  EXPECT_EQ(lib_.Calls("CreateMaster")[0].a, 0u);  // the master itself gets none
  EXPECT_EQ(packets_.opened, 1);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(Module, FailedOpensReportZeroSizesAndTheirText) {
  int in = 5, out = 5;
  EXPECT_EQ(OpenKolvane("/nonexistent/eni.xml", kMac, &in, &out), 0);
  EXPECT_EQ(in, 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(messages_,
            std::vector<std::string>{"Failed to create ethercat device (error = 0x80004005)."});
  EXPECT_EQ(lib_.cores, 0);

  const std::uint8_t stranger[6] = {0x02, 0, 0, 0, 0, 0x77};
  in = out = 5;
  messages_.clear();
  EXPECT_EQ(OpenKolvane(kTwoSlaves.c_str(), stranger, &in, &out), 0);
  EXPECT_EQ(in, 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(messages_,
            std::vector<std::string>{"Failed to open EtherCAT device (error = 0x98110700)."});
  EXPECT_EQ(lib_.cores, 0) << "the device is released";
  unsigned size = 9;
  EXPECT_EQ(ExchangeInputEtherCATArea(inputs_, &size), 0);
  EXPECT_EQ(size, 0u);
}

TEST_F(Module, TheFifthInputExchangeCopiesAndTheOutputExchangeFollows) {
  Open();
  lib_.inputs[0] = 0xA5;
  for (int i = 0; i < 4; ++i) {
    unsigned size = 77;
    EXPECT_EQ(ExchangeInputEtherCATArea(inputs_, &size), 0) << i;
    EXPECT_EQ(size, 77u) << "size untouched";
    unsigned out = 77;
    EXPECT_EQ(ExchangeOutputEtherCATArea(outputs_, &out), 0) << "skipped too";
  }
  EXPECT_EQ(lib_.Count("OnTimer"), 0u);
  unsigned size = 3;
  EXPECT_EQ(ExchangeInputEtherCATArea(inputs_, &size), 1);
  EXPECT_EQ(size, 1024u) << "the image's size, not the bytes moved";
  EXPECT_EQ(inputs_[0], 0xA5);
  EXPECT_EQ(lib_.Count("OnTimer"), 1u);
  outputs_[0] = 0x5A;
  outputs_[2] = 0x77;
  unsigned out = 2;
  EXPECT_EQ(ExchangeOutputEtherCATArea(outputs_, &out), 1);
  EXPECT_EQ(out, 512u);
  EXPECT_EQ(lib_.outputs[0], 0x5A);
  EXPECT_EQ(lib_.outputs[2], 0) << "no more than the caller's size";
  EXPECT_EQ(lib_.Count("GetIoState"), 1u);
  EXPECT_EQ(lib_.Count("StartIo"), 1u);
  EXPECT_EQ(lib_.Requests(), (std::vector<std::uint32_t>{1, 1})) << "bring-up step 0: INIT";
}

TEST_F(Module, TheBringUpStepsComeAtTheirCountsAndOpExchangesEveryThirdCall) {
  lib_.followRequests = true;
  Open();
  std::vector<std::pair<int, std::uint32_t>> asked;  // (output exchange, state asked)
  std::size_t seen = lib_.Requests().size();
  for (int k = 0; k < 1907; ++k) {
    const int n = NextExchange();
    const auto requests = lib_.Requests();
    for (; seen < requests.size(); ++seen) asked.emplace_back(n, requests[seen]);
  }
  // INIT at the first exchange, PREOP when the count reaches 10, SAFEOP and OP after 200
  // more each; the last step waits for 1500.
  const std::vector<std::pair<int, std::uint32_t>> expected = {{1, 1}, {10, 2}, {209, 4}, {408, 8}};
  EXPECT_EQ(asked, expected);
  // Operational from exchange 1907 on: after the next one, every third input exchange.
  NextExchange();
  for (int cycle = 0; cycle < 3; ++cycle) {
    unsigned size = sizeof inputs_;
    EXPECT_EQ(ExchangeInputEtherCATArea(inputs_, &size), 0);
    EXPECT_EQ(ExchangeInputEtherCATArea(inputs_, &size), 0);
    EXPECT_EQ(ExchangeInputEtherCATArea(inputs_, &size), 1) << cycle;
    unsigned out = sizeof outputs_;
    EXPECT_EQ(ExchangeOutputEtherCATArea(outputs_, &out), 1);
  }
  EXPECT_EQ(lib_.Requests().size(), seen) << "in OP the exchange only watches";
}

TEST_F(Module, AMasterThatDoesNotFollowIsAskedAgainAndOpLostStartsOver) {
  Open();
  lib_.state = 1;  // stays in INIT whatever is asked
  for (int k = 1; k <= 409; ++k) NextExchange();
  const auto requests = lib_.Requests();
  // open INIT, step 0 INIT, PREOP at 10, then PREOP again at 209 and 409.
  EXPECT_EQ(requests, (std::vector<std::uint32_t>{1, 1, 2, 2, 2}));

  // A master not in INIT at step 2 gets no new request: the count only restarts.
  CloseKolvane();
  exchanges_ = 0;
  Open();
  lib_.state = 0;
  for (int k = 1; k <= 40; ++k) NextExchange();
  EXPECT_EQ(lib_.Requests().size(), requests.size() + 2) << "the open's INIT and step 0's only";

  // Operational, then a state other than OP: the next exchange starts again at step 0.
  CloseKolvane();
  lib_.calls.clear();
  lib_.followRequests = true;
  exchanges_ = 0;
  Open();
  for (int k = 1; k <= 1907; ++k) NextExchange();
  ASSERT_EQ(lib_.state, 8);
  lib_.state = 4;
  lib_.followRequests = false;
  const std::size_t before = lib_.Requests().size();
  NextExchange();  // operational: sees SAFEOP, drops back
  EXPECT_EQ(lib_.Requests().size(), before);
  NextExchange();
  ASSERT_EQ(lib_.Requests().size(), before + 1);
  EXPECT_EQ(lib_.Requests().back(), 1u) << "step 0: INIT";
}

TEST_F(Module, CombinedExchangeAsksForOpOnceAndCopiesBothWays) {
  Open();
  lib_.inputs[1] = 0x42;
  unsigned in = 2, out = 1;
  outputs_[0] = 0x24;
  EXPECT_EQ(ExchangeEtherCATArea(outputs_, &out, inputs_, &in), 1);
  EXPECT_EQ(in, 1024u);
  EXPECT_EQ(out, 512u);
  EXPECT_EQ(inputs_[1], 0x42);
  EXPECT_EQ(lib_.outputs[0], 0x24);
  EXPECT_EQ(ExchangeEtherCATArea(outputs_, &out, inputs_, &in), 1);
  EXPECT_EQ(lib_.Requests(), (std::vector<std::uint32_t>{1, 8}));
  EXPECT_EQ(lib_.Count("OnTimer"), 2u);
  EXPECT_EQ(lib_.Count("StartIo"), 2u);
}

// The close of an open device says so once on stderr (the host's log); a close with nothing
// open says nothing.
TEST_F(Module, AfterTheCloseEveryExchangeGivesZeroAndZeroSizes) {
  Open();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CloseKolvane(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Kolvane: EtherCAT device closed\n");
  EXPECT_EQ(lib_.cores, 0);
  unsigned in = 9, out = 9;
  EXPECT_EQ(ExchangeInputEtherCATArea(inputs_, &in), 0);
  EXPECT_EQ(in, 0u);
  EXPECT_EQ(ExchangeOutputEtherCATArea(outputs_, &out), 0);
  EXPECT_EQ(out, 0u);
  in = out = 9;
  EXPECT_EQ(ExchangeEtherCATArea(outputs_, &out, inputs_, &in), 0);
  EXPECT_EQ(in, 0u);
  EXPECT_EQ(out, 0u);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CloseKolvane(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Module, ADescriptionWithoutProcessImagesReportsTwoBytesEach) {
  const std::string eni = ::testing::TempDir() + "/kolvane_no_image.xml";
  std::FILE* f = std::fopen(eni.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(
      "<EtherCATConfig><Config><Master><Info><Source>00A0C9112233</Source></Info>"
      "</Master></Config></EtherCATConfig>",
      f);
  std::fclose(f);
  Open(eni);
  EXPECT_EQ(inputSize_, 2);
  EXPECT_EQ(outputSize_, 2);
  std::remove(eni.c_str());
}

}  // namespace
