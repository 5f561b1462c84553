// The axis offsets of a channel's heads: register 9 byte for byte per node, the tool length on
// the tool axis, inches, the order the modules are asked in, the refusal's one report, and
// the lathe and drilling senders on their own offset words.
#include "server/iso/heads/head_axis_offsets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/config/axis_definition.h"
#include "server/config/head_areas.h"
#include "server/config/system_elements.h"
#include "server/devicelink/drive_buses.h"
#include "server/executive/channel_records.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/fake_executive_services.h"
#include "server/testing/recording_driver_link.h"

namespace server_testing {
namespace {

// Selects the channel list and record link in Make, the sender in Send and the offset words in
// SourceOf. A further kind needs a branch in all three.
enum class Kind { Cnc, Lathe, Drill };

std::vector<std::string> g_asked;
int16_t g_moduleStatus = 0;
// Each N yields a function of its own, which lets the log tell which module was asked although the
// signature carries no name. Returning 0 declines the request and passes it on; N must stay within
// the five names.
template <int N>
int Decline(int, VosDrvCommandRecord*, int type, int16_t*) {
  static const char* const names[] = {"etel", "twincat", "canopen", "pellor", "controller"};
  g_asked.push_back(std::string(names[N]) + ":" + std::to_string(type));
  return 0;
}
// Takes the request by returning 1 and answers at once, leaving the outcome in the request's
// status. g_moduleStatus chooses whether that outcome is an acceptance or a refusal.
int TakeDone(int, VosDrvCommandRecord* request, int, int16_t* answer) {
  g_asked.push_back("controller took");
  request->status = g_moduleStatus;
  *answer = 1;
  return 1;
}

// Keeps a copy of every offset report so that a test can compare it with the bytes sent to the
// driver.
class Recorder final : public ToolpathRecorder {
 public:
  void OnElement(const ToolpathElement&) override {}
  void OnOffsets(const ToolpathOffsets& o) override { offsets.push_back(o); }
  std::vector<ToolpathOffsets> offsets;
};

class HeadAxisOffsetsTest : public ::testing::Test {
 protected:
  static constexpr int16_t kHead = 6;

  HeadAxisOffsetsTest() {
    PrepareHeadAreas();
    // Offset words live outside the head area, in one set for the CNC and drilling kinds and
    // another for the lathe, so each set is cleared separately.
    ClearCncMotionWords(kHead);
    ClearHeadOffsetWords(kHead);
    g_asked.clear();
    g_moduleStatus = 0;
    const char* names[9] = {"X", "Y", "Z", "A", "B", "C", "U", "V", "W"};
    for (int i = 0; i < 9; ++i) {
      axes_[i] = AxisDefinition{};
      std::strcpy(axes_[i].name, names[i]);
      AxisTable[i] = &axes_[i];
    }
    // With logical axis i mapped to slot i + 1, the third logical axis is slot 3, Z, until a test
    // moves it.
    for (int i = 0; i < kHeadAreaAxes; ++i) Area().axisIndexMap[i] = static_cast<int16_t>(i + 1);
    SetToolpathRecorder(&recorder_);
  }
  ~HeadAxisOffsetsTest() override {
    SetToolpathRecorder(nullptr);
    // The links between commands, nodes and the channel record are cut before the record is
    // released, all under one lock, so that no command is left pointing at a released record.
    // record_ is null here after the test that walks through all kinds.
    env_.Locked([&] {
      for (CommandRecord* node : nodes_) {
        node->cncHeadLink = node->drillHeadLink = node->latheHeadLink = nullptr;
      }
      if (channel_ != nullptr) {
        channel_->cncChannel = channel_->latheChannel = channel_->drillChannel = nullptr;
      }
      ReleaseIsoChannelRecord(record_);
    });
    ResetDriveBuses();
    EtelModule() = EtelModuleState{};
    // The entries point into axes_, which is destroyed with the fixture.
    for (auto& slot : AxisTable) slot = nullptr;
    ClearCncMotionWords(kHead);
    ClearHeadOffsetWords(kHead);
    PrepareHeadAreas();
  }

  static HeadArea& Area() { return *GetHeadArea(kHead); }

  // A channel of the kind whose nodes (handles 50, 51 ...) drive the slots given per node.
  void Make(Kind kind, const std::vector<std::vector<int>>& slotsPerNode) {
    env_.Locked([&] {
      channel_ = CommandPool.NewCommand(kind == Kind::Cnc     ? CncChannelList
                                        : kind == Kind::Lathe ? LatheChannelList
                                                              : DrillChannelList);
      record_ = AllocIsoChannelRecord();
      record_->headNumber = kHead;
      if (kind == Kind::Cnc) channel_->cncChannel = record_;
      if (kind == Kind::Lathe) channel_->latheChannel = record_;
      if (kind == Kind::Drill) channel_->drillChannel = record_;
      int16_t handle = 50;
      for (const auto& slots : slotsPerNode) {
        CommandRecord* h = CommandPool.NewCommand(ProcessStepList);
        h->handle = handle++;
        // The mask gives each node its own bit, 1 for the first and 2 for the second. It is
        // derived from nodes_, so that list must be emptied before a second channel is built, or
        // the bits would not start at 1 again.
        ChannelHeadRecord* node = AddChannelHead(record_, channel_, h, 1u << nodes_.size());
        // Slots are given counting from 1 and stored from 0, and a slot names the axis with the
        // same index. Slot 9 thus fills slots[8] and drives W.
        for (int s : slots) node->slots[s - 1] = {1, 1, static_cast<int16_t>(s - 1)};
        nodes_.push_back(h);
      }
    });
  }
  void Send(Kind kind) {
    // The senders run under the environment's lock, like the building and release of the channel.
    env_.Locked([&] {
      if (kind == Kind::Cnc) SendAxisOffsetsCnc(kHead, channel_);
      if (kind == Kind::Lathe) SendAxisOffsetsTornio(kHead, channel_);
      if (kind == Kind::Drill) SendAxisOffsetsForatrice(kHead, channel_);
    });
  }
  // The offset words of the kind, as the tool change and the origin leave them.
  struct Source {
    double* origin;
    double* shift;
    double* correction;
    int16_t* compensation;
    double* toolLength;
  };
  // Returns pointers into the live words of the head, so a test that writes through them changes
  // what the next send reads. Clearing the words resets the values behind the same pointers.
  static Source SourceOf(Kind kind) {
    if (kind != Kind::Lathe) {  // a drilling head keeps them in its executor words too
      CncMotionWords& w = *GetCncMotionWords(kHead);
      return {w.originOffset, w.originShift, w.axisOffset, &w.lengthCompensation, &w.toolLength};
    }
    HeadOffsetWords& w = *GetLatheOffsetWords(kHead);
    return {w.originOffset, w.originShift, w.axisOffset, &w.lengthCompensation, &w.toolLength};
  }

  AutomationTaskEnvironment env_;
  FakeExecutiveServices executive_;
  RecordingDriverLink driver_;
  Recorder recorder_;
  AxisDefinition axes_[9];
  CommandRecord* channel_ = nullptr;
  IsoChannelRecord* record_ = nullptr;
  std::vector<CommandRecord*> nodes_;
};

// An offset is the sum of origin, shift and correction, plus the tool length on the tool axis: X
// is 10 + 0.5 + 0.25 = 10.75 and Z is 100 + 1 + 50 = 151. Axes of one node share a request, and W
// needs its own because it belongs to the second node.
TEST_F(HeadAxisOffsetsTest, EveryKindSendsItsSlotsAsRegisterNineByteForByte) {
  for (Kind kind : {Kind::Cnc, Kind::Lathe, Kind::Drill}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Source s = SourceOf(kind);
    s.origin[0] = 10.0;
    s.shift[0] = 0.5;
    s.correction[0] = 0.25;
    s.origin[1] = -4.0;
    s.origin[2] = 100.0;
    s.correction[2] = 1.0;
    *s.toolLength = 50.0;
    *s.compensation = 1;
    s.origin[8] = 7.0;
    Area().offsetsSent = 0;
    Area().toolChangePending = 0;
    // Node 1 drives X Y Z, node 2 W alone.
    Make(kind, {{1, 2, 3}, {9}});
    // The driver keeps its recorded commands from one kind to the next, so the count is taken
    // first and the new requests are found behind it.
    const size_t before = driver_.Commands().size();
    Send(kind);
    const auto all = driver_.Commands();
    ASSERT_EQ(all.size() - before, 2u) << "one request of three, slot 9 alone, nothing else";
    const RecordedCommand& first = all[before];
    EXPECT_EQ(first.Code(), 14);
    EXPECT_EQ(first.Id(), 50);
    // The size is fixed whatever the number of axes: 15 bytes up to the first entry, then eight
    // entries of 16 bytes, 15 + 8 * 16 = 143. An entry is an 8-byte name followed by a double,
    // which puts the names at 15, 31 and 47 and the values at 23, 39 and 55.
    ASSERT_EQ(first.bytes.size(), 143u);
    EXPECT_EQ(FieldAt<uint16_t>(first.bytes, 10), 143);
    EXPECT_EQ(FieldAt<int16_t>(first.bytes, 12), 3);
    EXPECT_EQ(FieldAt<uint8_t>(first.bytes, 14), 9);
    EXPECT_EQ(NameAt(first.bytes, 15), "X");
    EXPECT_DOUBLE_EQ(FieldAt<double>(first.bytes, 23), 10.75);
    EXPECT_EQ(NameAt(first.bytes, 31), "Y");
    EXPECT_DOUBLE_EQ(FieldAt<double>(first.bytes, 39), -4.0);
    EXPECT_EQ(NameAt(first.bytes, 47), "Z");
    EXPECT_DOUBLE_EQ(FieldAt<double>(first.bytes, 55), 151.0) << "origin, correction, tool";
    // Byte 71 is the value of the fourth entry, 15 + 3 * 16 + 8, and must be zero when the count
    // is 3.
    EXPECT_EQ(FieldAt<double>(first.bytes, 71), 0.0) << "no fourth entry";
    const RecordedCommand& ninth = all[before + 1];
    EXPECT_EQ(ninth.Id(), 51);
    EXPECT_EQ(FieldAt<int16_t>(ninth.bytes, 12), 1);
    EXPECT_EQ(NameAt(ninth.bytes, 15), "W");
    EXPECT_DOUBLE_EQ(FieldAt<double>(ninth.bytes, 23), 7.0);
    EXPECT_EQ(Area().offsetsSent, 1);
    EXPECT_EQ(Area().toolChangePending, kind == Kind::Cnc ? 0 : 1)
        << "a CNC head's T word clears the mark before it sends";
    ASSERT_FALSE(recorder_.offsets.empty());
    EXPECT_EQ(recorder_.offsets.back().head, kHead);
    // The recorder is given the same finished sum as the driver, tool length included.
    EXPECT_DOUBLE_EQ(recorder_.offsets.back().value[2], 151.0);
    EXPECT_EQ(env_.Log(), "");
    // The next kind on a fresh channel.
    env_.Locked([&] {
      // The old links go before the record is released, and record_ is nulled so that the
      // destructor does not release it a second time.
      for (CommandRecord* node : nodes_) node->cncHeadLink = nullptr;
      channel_->cncChannel = channel_->latheChannel = channel_->drillChannel = nullptr;
      ReleaseIsoChannelRecord(record_);
      record_ = nullptr;
    });
    nodes_.clear();
    // CNC and drilling use the same words, so values left from the first kind would otherwise be
    // added into the third.
    ClearCncMotionWords(kHead);
    ClearHeadOffsetWords(kHead);
  }
}

// Origins are 1 on X and 2 on Z with a tool length of 50. The length is added to whichever slot
// the third logical axis maps to, and just while compensation is on: Z becomes 52, or X becomes 51
// when the map names slot 1. In inch mode the complete sum is converted, so the tool length is
// scaled too and Z becomes 52 * 25.4.
TEST_F(HeadAxisOffsetsTest, ToolLengthOnlyOnTheToolAxisWhileCompensating) {
  struct Case {
    const char* name;
    int16_t toolAxis;  // the head's third logical axis
    int16_t compensation;
    int16_t inch;
    double x, z;
  };
  const Case cases[] = {
      {"compensating on Z", 3, 1, 0, 1.0, 52.0},
      {"compensation off", 3, 0, 0, 1.0, 2.0},
      {"tool axis X", 1, 1, 0, 51.0, 2.0},
      {"inches", 3, 1, 1, 25.4, 52.0 * 25.4},
  };
  Make(Kind::Cnc, {{1, 2, 3}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All words and settings that the cases vary are written in each round, so no case depends on
    // the one before it. The channel is built once and reused.
    Source s = SourceOf(Kind::Cnc);
    s.origin[0] = 1.0;
    s.origin[2] = 2.0;
    *s.toolLength = 50.0;
    *s.compensation = c.compensation;
    Area().axisIndexMap[2] = c.toolAxis;
    Area().inchMode = c.inch;
    Send(Kind::Cnc);
    const auto sent = driver_.WithCode(14);
    // The driver holds the requests of earlier cases as well, so the last one is the one to check.
    ASSERT_FALSE(sent.empty());
    EXPECT_DOUBLE_EQ(FieldAt<double>(sent.back().bytes, 23), c.x);
    EXPECT_DOUBLE_EQ(FieldAt<double>(sent.back().bytes, 55), c.z);
  }
}

// Every module declines at first, so the log shows the full order and the request ends up at the
// driver. Pellor is open and has an entry point, yet it is not asked for this request type.
TEST_F(HeadAxisOffsetsTest, ModulesAreAskedInOrderAndTheDriverGetsWhatNoneTakes) {
  EtelModule().loaded = true;
  EtelModule().api.IfDriveEtel = &Decline<0>;
  DriveBusOf(DriveBus::TwinCat).opened = true;
  DriveBusOf(DriveBus::TwinCat).api.IfDrive = &Decline<1>;
  DriveBusOf(DriveBus::CanOpenDS).opened = true;
  DriveBusOf(DriveBus::CanOpenDS).api.IfDrive = &Decline<2>;
  DriveBusOf(DriveBus::Pellor).opened = true;
  DriveBusOf(DriveBus::Pellor).api.IfDrive = &Decline<3>;
  DriveBusOf(DriveBus::Controller).opened = true;
  DriveBusOf(DriveBus::Controller).api.IfDrive = &Decline<4>;
  Make(Kind::Lathe, {{1}});
  Send(Kind::Lathe);
  EXPECT_EQ(g_asked,
            (std::vector<std::string>{"etel:14", "twincat:14", "canopen:14", "controller:14"}));
  EXPECT_EQ(driver_.WithCode(14).size(), 1u) << "none took it";

  g_asked.clear();
  // Once the last module takes the request, the driver's count stays at 1, the request from the
  // first send.
  DriveBusOf(DriveBus::Controller).api.IfDrive = &TakeDone;
  Send(Kind::Lathe);
  EXPECT_EQ(g_asked.back(), "controller took");
  EXPECT_EQ(driver_.WithCode(14).size(), 1u) << "the module took it";
}

TEST_F(HeadAxisOffsetsTest, ARefusalIsLoggedOncePerSendAndTheSendGoesOn) {
  // Two nodes, both refused: one 162 line, both requests out, the channel not failed.
  driver_.Answer(14, {{43, 0}});
  Make(Kind::Cnc, {{1, 2}, {3}});
  channel_->errorWord = 0;
  Send(Kind::Cnc);
  // The refusal of the first node does not stop the second, so both requests are out.
  EXPECT_EQ(driver_.WithCode(14).size(), 2u);
  const std::string log = env_.Log();
  const std::string line = "Anomalia movimentazione assi:43";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // Searching again from one character past the first hit finds nothing, which proves a single
  // report for two refusals.
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "once";
  // errorWord was zeroed before the send, so a refusal treated as a failed step would show. The
  // offsets also count as sent despite the refusal.
  EXPECT_EQ(channel_->errorWord, 0) << "an offset send is no failed block step";
  EXPECT_EQ(Area().offsetsSent, 1);

  // A module that answers at once with a refusal counts as one too; 1002 does not.
  driver_.Answer(14, {{1002, 0}});
  const size_t lines = env_.Log().size();
  Send(Kind::Cnc);
  EXPECT_EQ(env_.Log().size(), lines) << "1002 is accepted";
  DriveBusOf(DriveBus::Controller).opened = true;
  DriveBusOf(DriveBus::Controller).api.IfDrive = &TakeDone;
  // The driver would still answer 1002, which is accepted, so a line with 1001 can come just from
  // the status the module left in the request.
  g_moduleStatus = 1001;
  Send(Kind::Cnc);
  EXPECT_NE(env_.Log().find("Anomalia movimentazione assi:1001"), std::string::npos);
}

// The channel holds a lathe record alone. The CNC and drilling senders each look for the record of
// their own kind and stop without it; the lathe sender stops on head -1 and on a null channel.
// Nothing reaches the driver or the recorder in these cases.
TEST_F(HeadAxisOffsetsTest, AChannelWithoutItsKindsRecordSendsNothing) {
  Make(Kind::Lathe, {{1}});
  env_.Locked([&] {
    SendAxisOffsetsCnc(kHead, channel_);
    SendAxisOffsetsForatrice(kHead, channel_);
    SendAxisOffsetsTornio(-1, channel_);
    SendAxisOffsetsTornio(kHead, nullptr);
  });
  EXPECT_TRUE(driver_.WithCode(14).empty());
  EXPECT_TRUE(recorder_.offsets.empty());
}

}  // namespace
}  // namespace server_testing
