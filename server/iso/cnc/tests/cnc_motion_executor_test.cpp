// The CNC motion executor on a recording driver: the requests of lines, rapids and arcs for
// two process nodes, the register and path-mode records, parking on pending answers, the
// run-ahead against the core's queue, refusals, path lengths, the virtual pair's registers
// and the toolpath observer.
#include "server/iso/cnc/cnc_motion_executor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/devicelink/module_callbacks.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/module_callback_hooks.h"
#include "server/executive/motion_signal_rows.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/cnc/iso_stream_channel.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/restart_replay.h"
#include "server/iso/testing/cnc_executor_fixture.h"
#include "server/records/command_lists.h"
#include "server/records/execution_context.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/fake_executive_services.h"
#include "server/testing/manual_axis_rig.h"
#include "server/testing/recording_driver_link.h"

namespace server_testing {
namespace {

// Records every request; answers each code with its scripted status and pending words (in
// turn, the last repeating) and the motion-queue query with the queued count set.
class ScriptedLink final : public DriverLink {
 public:
  // Installs itself as the current driver link, so whatever the executor sends while this object
  // lives ends up in SendDriverCommand below. The destructor sets the link back to null.
  ScriptedLink() { SetCurrentDriverLink(this); }
  ~ScriptedLink() override { SetCurrentDriverLink(nullptr); }
  void SendDriverCommand(VosDrvCommandRecord* record) override {
    const auto* bytes = reinterpret_cast<const uint8_t*>(record);
    // The copy is taken before the answer is written into the record, so `sent` holds each request
    // as the executor built it, cut at the length it declares itself.
    sent.emplace_back(bytes, bytes + record->length);
    auto it = answers.find(record->code);
    if (it != answers.end() && !it->second.empty()) {
      record->status = it->second.front().status;
      record->pending = it->second.front().pending;
      // An answer is dropped after use as long as another follows it. A script {{0, 1}, {0, 0}}
      // therefore gives pending once and done from then on, and a script of one answer repeats it
      // for each request of that code. A code with no script is answered done at once.
      if (it->second.size() > 1) it->second.erase(it->second.begin());
    } else {
      record->status = 0;
      record->pending = 0;
    }
    // The queue depth is the distance between the two counters, so `queued` = 19 answers 119
    // against 100. This comes on top of the status and pending words set above, which a script can
    // still change for this code.
    if (record->code == kQueueStatusCode) {
      auto* query = reinterpret_cast<QueueStatusRecord*>(record);
      query->writeCount = 100 + queued;
      query->readCount = 100;
      query->flags = 4;
    }
  }
  void SendServiceCommand(VosDrvServiceRecord*) override {}
  std::vector<std::vector<uint8_t>> WithCode(int16_t code) const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : sent) {
      // Each request begins with its 16-bit code at offset 0. The other offsets the tests use are
      // 2 for the process number and 10 for the length.
      if (FieldAt<int16_t>(r, 0) == code) out.push_back(r);
    }
    return out;
  }
  std::vector<int16_t> Codes() const {
    std::vector<int16_t> out;
    for (const auto& r : sent) out.push_back(FieldAt<int16_t>(r, 0));
    return out;
  }

  // Kept in sending order across calls of Execute. A test that wants to look at one step alone
  // clears it first.
  std::vector<std::vector<uint8_t>> sent;
  std::map<int16_t, std::vector<DriverAnswer>> answers;
  int32_t queued = 0;
};

constexpr double kPi = std::numbers::pi;

class CncMotionExecutorTest : public ::testing::Test, protected MotionRequestHelpers {
 protected:
  static constexpr int16_t kHead = 3;

  // Puts the head's shared areas into a known state before the channel is built on them. The three
  // feed words are set so that a Line element goes out as a feed move at 500; tests of rapids turn
  // them off again. STC belongs to settings shared beyond this fixture, which is why its old value
  // is kept for the destructor.
  CncMotionExecutorTest() {
    PrepareHeadAreas();
    ClearCncMotionWords(kHead);
    HeadArea& a = Area();
    DeclareSixAxes(axes_, a);
    a.feed = 500.0;
    a.rapidFeed = 8000.0;
    a.feedCommand = 1;
    a.modalFeedMotion = 1;
    a.interpolatedMotion = 1;
    savedStc_ = CncChannelSettings().STC;
    CncChannelSettings().STC = 0.05;
    env_.Locked([&] { BuildTwoNodeChannel(kHead, context_, channel_, record_, nodes_); });
  }
  ~CncMotionExecutorTest() override {
    // The recorder test registers an object local to its body, which is gone by the time this
    // runs. The pointer is cleared before anything else so that the teardown cannot call into it.
    SetToolpathRecorder(nullptr);
    env_.Locked([&] {
      // EndIsoProcessCnc has already released the record and the nodes in the test that sets this
      // flag. Releasing them again would work on recycled commands.
      if (ended_) return;
      ReleaseTwoNodeChannel(channel_, record_, nodes_);
    });
    // Both tables hold plain pointers to definitions owned by the fixture or by a test body.
    // Clearing all slots here also covers a test that stopped at a failed ASSERT before its own
    // cleanup.
    for (auto& slot : AxisTable) slot = nullptr;
    for (auto& slot : VirtualAxesTable) slot = nullptr;
    ClearCncMotionWords(kHead);
    CncChannelSettings().STC = savedStc_;
    PrepareHeadAreas();
  }

  static HeadArea& Area() { return *GetHeadArea(kHead); }
  static CncMotionWords& Words() { return *GetCncMotionWords(kHead); }
  IsoBlock& Block() { return record_->currentBlock->cnc; }

  // The element is taken by value and the executor gets a pointer to the copy. A test can pass the
  // same element again for the next call of a step that answered kStepWait, without seeing what
  // the previous call changed in it.
  int16_t Execute(MotionElement e) {
    int16_t result = 0;
    env_.Locked([&] { result = ExecuteMotionBlockCnc(&e, channel_); });
    return result;
  }
  // Registers, path mode and queries already sent are of no interest to the move tests.
  void SkipSetUp() {
    // With registers and offsets marked as sent and the path mode inhibited, a feed move leaves
    // just move requests and queue queries in `sent`. Tests about the path mode call this too and
    // then set pathModeInhibit back to 0.
    Words().registersSent = 1;
    Area().offsetsSent = 1;
    Words().pathModeInhibit = 1;
  }
  std::vector<std::vector<uint8_t>> Moves() const { return MovesIn(link_.sent); }

  // These three are constructed before the constructor body builds the channel and destroyed after
  // the destructor body has released it, so the environment's lock and the link are there for
  // both.
  AutomationTaskEnvironment env_;
  FakeExecutiveServices executive_;
  ScriptedLink link_;
  ExecutionContext context_{};
  AxisDefinition axes_[6];
  CommandRecord* channel_ = nullptr;
  CommandRecord* nodes_[2] = {};
  IsoChannelRecord* record_ = nullptr;
  double savedStc_ = 1.0;
  bool ended_ = false;  // the channel's end released the record and the nodes
};

TEST_F(CncMotionExecutorTest, FirstLineWritesRegistersPathModeAndOneMovePerNode) {
  Area().inchMode = 0;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 5})), kStepDone);

  // Per node: 99, 9 (slots 1-8; slot 9 is not held), two path-mode records; then the moves:
  // the first queues the block (whose progress asks the queue), each asks for the run-ahead.
  EXPECT_EQ(link_.Codes(), (std::vector<int16_t>{14, 14, 14, 14, 1, 1, 1, 1, 6, -21, -21, 6, -21}));
  const auto registers = link_.WithCode(kAxisRegisterWriteCode);
  ASSERT_EQ(registers.size(), 4u);
  for (int n = 0; n < 2; ++n) {
    const auto& present = registers[static_cast<size_t>(n)];
    // The two nodes of the channel are the processes 40 and 41. The same number tells in other
    // tests which node a request was meant for.
    EXPECT_EQ(FieldAt<int16_t>(present, 2), 40 + n);
    // A register write has the same size however many entries it uses: 15 bytes up to the entries,
    // then eight entries of 16 bytes (an 8-byte name and a double), 15 + 8 * 16 = 143. That is
    // also why one record ends at slot 8.
    EXPECT_EQ(FieldAt<int16_t>(present, 10), 143);
    EXPECT_EQ(FieldAt<uint8_t>(present, 14), kAxisPresentRegister);
    ASSERT_EQ(FieldAt<int16_t>(present, 12), 3);
    EXPECT_EQ(NameAt(present, 15), n == 0 ? "X" : "X2");
    EXPECT_EQ(FieldAt<double>(present, 23), 1.0);
    // The present register goes to both nodes before the offset register goes to either, so
    // records 0 and 1 are the present ones and 2 and 3 the offsets.
    EXPECT_EQ(FieldAt<uint8_t>(registers[static_cast<size_t>(2 + n)], 14), kAxisOffsetRegister);
  }
  const auto paths = link_.WithCode(kPathModeCode);
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(FieldAt<int16_t>(paths[0], 10), 94);
  EXPECT_EQ(FieldAt<int16_t>(paths[0], 60), 5);
  EXPECT_EQ(FieldAt<double>(paths[0], 62), -1.0);
  EXPECT_EQ(FieldAt<double>(paths[0], 70), -1.0);
  EXPECT_EQ(FieldAt<double>(paths[0], 78), 64.0);
  // The second record of the pair takes its first double from the STC setting. The fixture's 0.05
  // shows that the value is read at the time of the call.
  EXPECT_EQ(FieldAt<int16_t>(paths[1], 60), 0);
  EXPECT_EQ(FieldAt<double>(paths[1], 62), 0.05) << "the STC setting";
  EXPECT_EQ(FieldAt<double>(paths[1], 70), 1.0);
  EXPECT_EQ(FieldAt<double>(paths[1], 78), 1.0);
  EXPECT_EQ(Area().gGroups[kGGroupMotionState], kMotionStatePath);

  const auto moves = Moves();
  ASSERT_EQ(moves.size(), 2u);
  for (int n = 0; n < 2; ++n) {
    const auto& m = moves[static_cast<size_t>(n)];
    EXPECT_EQ(FieldAt<int16_t>(m, 2), 40 + n);
    // A move request grows with its entries: 114 bytes plus 16 for each one. Two entries give 146,
    // the four of a plane arc 178, and the five of a helix 194.
    EXPECT_EQ(FieldAt<int16_t>(m, 10), 146);
    EXPECT_EQ(FieldAt<int16_t>(m, 14), 2);
    EXPECT_EQ(FieldAt<double>(m, 16), 500.0);
    EXPECT_EQ(EntryName(m, 0), n == 0 ? "X" : "X2");
    EXPECT_EQ(EntryValue(m, 0), 10.0);
    EXPECT_EQ(EntryName(m, 1), n == 0 ? "Y" : "Y2");
    EXPECT_EQ(EntryValue(m, 1), 5.0);
  }
  // One block went to two nodes but counts as one queued element, since the queueing follows the
  // block and not the requests.
  EXPECT_EQ(record_->queuedElementCount, 1);
  EXPECT_DOUBLE_EQ(record_->lastElementLength, std::hypot(10.0, 5.0));
  EXPECT_EQ(channel_->owner, CncChannelList);

  // Registers and path mode go out once.
  link_.sent.clear();
  // X alone is programmed here, with Y standing at 5. The first call had one more queue query, the
  // one that came with queueing the block; this call runs on the same block, so that query is
  // missing.
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {20, 5}, {10, 5})), kStepDone);
  EXPECT_EQ(link_.Codes(), (std::vector<int16_t>{6, -21, 6, -21}))
      << "registers and path mode once; the block was queued once";
}

TEST_F(CncMotionExecutorTest, PendingAnswerParksTheChannelUntilTheNodeCompletes) {
  SkipSetUp();
  link_.answers[kFeedMoveCode] = {{0, 1}, {0, 0}};  // node 1 runs on, node 2 is done at once
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 5})), kStepDone);
  EXPECT_EQ(nodes_[0]->owner, MotionWaitList);
  // While a node waits, commandCode tells what it waits for: 1 after a feed move or at the
  // run-ahead limit, 3 after a path-mode end.
  EXPECT_EQ(nodes_[0]->commandCode, 1);
  ASSERT_NE(nodes_[0]->requestArgument, nullptr);
  // The parked node carries its complete 146-byte request. The block stays with the node until the
  // completion below gives it back.
  EXPECT_EQ(FieldAt<int16_t>(std::vector<uint8_t>(nodes_[0]->requestArgument->data,
                                                  nodes_[0]->requestArgument->data + 146),
                             0),
            kFeedMoveCode);
  EXPECT_EQ(nodes_[1]->owner, ProcessStepList);
  EXPECT_EQ(channel_->owner, CncChildWaitList);
  // One bit per node still running: bit 0 stands for the first node. The second node answered
  // done, so it adds no bit and the channel waits for one completion.
  EXPECT_EQ(record_->allChildrenBits, 1u);

  env_.Locked([&] { CompleteCommand(nodes_[0]); });
  EXPECT_EQ(nodes_[0]->owner, ProcessStepList);
  EXPECT_EQ(nodes_[0]->requestArgument, nullptr) << "the request went back to the pool";
  EXPECT_EQ(channel_->owner, CncChannelList);
}

// A node parked again while it already waits (a second move of the same block) keeps the
// list it came from: its completion brings it back there, not onto the wait list again.
TEST_F(CncMotionExecutorTest, ANodeParkedTwiceReturnsToItsListWhenItCompletes) {
  SkipSetUp();
  // Each Execute asks both nodes, so the script covers two calls: the first node is pending both
  // times and the second is done both times.
  link_.answers[kFeedMoveCode] = {{0, 1}, {0, 0}, {0, 1}, {0, 0}};
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 5})), kStepDone);
  ASSERT_EQ(nodes_[0]->owner, MotionWaitList);
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {20, 5})), kStepDone);
  EXPECT_EQ(nodes_[0]->owner, MotionWaitList);
  // On the second parking the node's current list is already MotionWaitList. Taking that as the
  // list to return to would leave the node waiting after its completion.
  EXPECT_EQ(nodes_[0]->returnList, ProcessStepList);
  env_.Locked([&] { CompleteCommand(nodes_[0]); });
  EXPECT_EQ(nodes_[0]->owner, ProcessStepList);
}

// One row of the request table: the element's kind and programmed slots, then the code, axis
// count, length and entries expected in the request for the first node.
struct ArcCase {
  const char* name;
  MotionKind kind;
  std::vector<int> programmed;
  int16_t inch;
  int16_t code;
  int16_t count;
  int16_t length;
  // In request order. A plane axis of an arc appears twice, first with its end and then with its
  // centre, so X 10, X 5 means an end at 10 around a centre at 5. An axis outside the plane, like
  // Z in the helix, has its end alone. The axis count in the request counts such a pair once.
  std::vector<std::pair<const char*, double>> entries;
};

TEST_F(CncMotionExecutorTest, MoveRequestsAsTable) {
  const ArcCase cases[] = {
      {"plane arc",
       MotionKind::Clockwise,
       {0, 1},
       0,
       7,
       2,
       178,
       {{"X", 10}, {"X", 5}, {"Y", 0}, {"Y", 0}}},
      {"helix",
       MotionKind::CounterClockwise,
       {0, 1, 2},
       0,
       8,
       3,
       194,
       {{"X", 10}, {"X", 5}, {"Y", 0}, {"Y", 0}, {"Z", -2}}},
      {"bare R", MotionKind::Line, {0, 1}, 0, 5, 2, 146, {{"X", 10}, {"Y", 0}}},
      {"inch line", MotionKind::Line, {0, 2}, 1, 6, 2, 146, {{"X", 254}, {"Z", -50.8}}},
  };
  SkipSetUp();
  for (const ArcCase& c : cases) {
    SCOPED_TRACE(c.name);
    link_.sent.clear();
    Area().inchMode = c.inch;
    // With feedCommand 0 a Line goes out as a rapid, code 5 at the rapid feed, even though
    // modalFeedMotion is still 1.
    Area().feedCommand = std::string(c.name) == "bare R" ? 0 : 1;
    // All rows share the end (10, 0, -2). The Z value goes out just in the rows that program slot
    // 2, which shows that the programmed slots decide the entries and not the values.
    MotionElement e = Element(c.kind, c.programmed, {10, 0, -2});
    e.centre[0] = 5.0;
    EXPECT_EQ(Execute(e), kStepDone);
    const auto moves = Moves();
    ASSERT_EQ(moves.size(), 2u);
    const auto& m = moves[0];
    EXPECT_EQ(FieldAt<int16_t>(m, 0), c.code);
    EXPECT_EQ(FieldAt<int16_t>(m, 14), c.count);
    EXPECT_EQ(FieldAt<int16_t>(m, 10), c.length);
    // In inch mode both positions and feed are converted: 10 becomes 254, -2 becomes -50.8 and the
    // feed 500 becomes 12700. The rapid row runs in millimetres, so its 8000 stands as configured.
    const double speed = c.code == 5 ? 8000.0 : 500.0 * (c.inch ? 25.4 : 1.0);
    EXPECT_DOUBLE_EQ(FieldAt<double>(m, 16), speed);
    for (size_t n = 0; n < c.entries.size(); ++n) {
      EXPECT_EQ(EntryName(m, static_cast<int>(n)), c.entries[n].first) << n;
      EXPECT_DOUBLE_EQ(EntryValue(m, static_cast<int>(n)), c.entries[n].second) << n;
    }
  }
}

TEST_F(CncMotionExecutorTest, RefusedMoveIsReportedOnceAndEndsTheStep) {
  SkipSetUp();
  // A nonzero status word is a refusal. It comes from the first node asked, so the loop over the
  // nodes stops there and the step ends with an error.
  link_.answers[kFeedMoveCode] = {{1001, 0}};
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 5})), kStepError);
  EXPECT_EQ(Moves().size(), 1u) << "the second node is not asked";
  const std::string log = env_.Log();
  EXPECT_NE(log.find("Anomalia movimentazione assi:1001"), std::string::npos) << log;
  // The search starts one character into the number just found, so a match here could come only
  // from a second report.
  EXPECT_EQ(log.find("Anomalia movimentazione assi:", log.find("assi:1001") + 1),
            std::string::npos);
  EXPECT_EQ(channel_->owner, CncChannelList);
  // The refused request is not left on the node: it never parked, so no completion would come to
  // give the block back.
  EXPECT_EQ(nodes_[0]->requestArgument, nullptr);
}

TEST_F(CncMotionExecutorTest, AnOvertravelRefusalIsReportedAsSuch) {
  SkipSetUp();
  // Status 19 gets a message of its own in place of the general one with the number, so the log
  // must not contain the number form.
  link_.answers[kFeedMoveCode] = {{19, 0}};
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 5})), kStepError);
  const std::string log = env_.Log();
  EXPECT_NE(log.find("Asse in oltre corsa"), std::string::npos) << log;
  EXPECT_EQ(log.find("assi:19"), std::string::npos) << log;
}

TEST_F(CncMotionExecutorTest, ChannelEndAfterARefusalTakesTheParkedNodeOffItsList) {
  SkipSetUp();
  // The first node accepts and runs on, the second refuses. The error wins: the channel stays on
  // its own list and does not wait for the first node, which is still parked when the channel
  // ends.
  link_.answers[kFeedMoveCode] = {{0, 1}, {1001, 0}};
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 5})), kStepError);
  EXPECT_EQ(nodes_[0]->owner, MotionWaitList) << "node 1 stays parked";
  EXPECT_EQ(channel_->owner, CncChannelList);
  env_.Locked([&] {
    channel_->programContext = nullptr;
    EndIsoProcessCnc(channel_, 0);
  });
  // From here on the fixture's destructor must not touch the channel's record or nodes.
  ended_ = true;
  EXPECT_EQ(MotionWaitList->list.count, 0);
  const auto ends = link_.WithCode(kAxisRegisterWriteCode);
  // The present register is the same one the first move writes with 1.0; the end writes 0.0 to the
  // same three axes of each node.
  ASSERT_EQ(ends.size(), 2u) << "register 99 = 0 for each node's axes";
  EXPECT_EQ(FieldAt<uint8_t>(ends[1], 14), kAxisPresentRegister);
  EXPECT_EQ(FieldAt<int16_t>(ends[1], 12), 3);
  EXPECT_EQ(FieldAt<double>(ends[1], 23), 0.0);
  // With the flag back at 0 the next program's first move writes the registers again.
  EXPECT_EQ(Words().registersSent, 0);
  const size_t sent = link_.sent.size();
  HandleMotionEvent();  // the late completion finds nothing
  EXPECT_EQ(link_.sent.size(), sent);
  EXPECT_EQ(channel_->cncChannel, nullptr);
}

// The tangential axis A is turned to the direction of the path. A line whose direction differs
// from the last one is preceded by a move that stands still in X and Y and turns A; an arc carries
// A along to its end tangent.
TEST_F(CncMotionExecutorTest, TangentialAxisTurnsBeforeALineThatChangesDirection) {
  SkipSetUp();
  AxisDefinition a{};
  std::strcpy(a.name, "A");
  // The table holds the address of a local, so the slot is cleared at the end of the test.
  AxisTable[6] = &a;
  // headList is the first node's record, so A belongs to that node alone. The last field, 6, is
  // the index in AxisTable.
  record_->headList->slots[3] = {1, 1, 6};
  Area().tangentialAxisEnabled = 1;
  // Axis numbers in these words count from 1, so 4 names slot 3, the one just filled. The offset
  // of 0.5 degrees below is added to each angle sent.
  Words().tangentialAxis = 4;
  Words().tangentialOffset = 0.5;

  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 0})), kStepDone);
  EXPECT_EQ(Moves().size(), 2u) << "the first line only arms it";
  link_.sent.clear();
  // From (10, 0) to (10, 10) the direction is 90 degrees, where the line before had 0. The extra
  // move holds X 10 and Y 0, the start of this line, and turns A to 90 + 0.5 = 90.5.
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 10}, {10, 0})), kStepDone);
  auto moves = Moves();
  ASSERT_EQ(moves.size(), 3u) << "one rotation: the second node finds the angle taken";
  EXPECT_EQ(FieldAt<int16_t>(moves[0], 2), 40);
  EXPECT_EQ(FieldAt<int16_t>(moves[0], 14), 3);
  EXPECT_EQ(EntryName(moves[0], 0), "X");
  EXPECT_EQ(EntryValue(moves[0], 0), 10.0);
  EXPECT_EQ(EntryValue(moves[0], 1), 0.0);
  EXPECT_EQ(EntryName(moves[0], 2), "A");
  EXPECT_DOUBLE_EQ(EntryValue(moves[0], 2), 90.5);
  EXPECT_EQ(EntryValue(moves[1], 1), 10.0) << "then the line";

  link_.sent.clear();
  EXPECT_EQ(Execute(Element(MotionKind::Line, {1}, {10, 20}, {10, 10})), kStepDone);
  EXPECT_EQ(Moves().size(), 2u) << "same direction: no rotation";

  link_.sent.clear();
  // A quarter turn of radius 10 around (0, 20). At its start (10, 20) the tangent is 90 degrees,
  // the direction of the line before, so no separate rotation is needed. At its end it is 180,
  // which with the offset gives 180.5.
  MotionElement arc = Element(MotionKind::CounterClockwise, {0, 1}, {0, 30}, {10, 20});
  arc.centre[0] = 0.0;
  arc.centre[1] = 20.0;
  EXPECT_EQ(Execute(arc), kStepDone);
  moves = Moves();
  ASSERT_EQ(moves.size(), 2u);
  // Entry 4 comes after the end and centre pairs of X and Y, as a helix axis would.
  EXPECT_EQ(EntryName(moves[0], 4), "A");
  EXPECT_NEAR(EntryValue(moves[0], 4), 180.5, 1e-9);  // tangent at (0, 30) around (0, 20)
  EXPECT_EQ(FieldAt<int16_t>(moves[1], 10), 178) << "the second node holds no tangential axis";

  link_.sent.clear();
  // The line back along X has direction 0, so a rotation goes first, and this time it stays
  // pending. The step answers kStepWait with the rotation alone sent, and restart state 2 makes
  // the next call execute the element again.
  link_.answers[kFeedMoveCode] = {{0, 1}};
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {20, 30}, {0, 30})), kStepWait);
  EXPECT_EQ(Moves().size(), 1u);
  EXPECT_EQ(Area().restartState, 2);
  EXPECT_EQ(Words().tangentialArmed, 0) << "the next call sends the move";
  EXPECT_EQ(channel_->owner, CncChildWaitList);
  AxisTable[6] = nullptr;
}

// The first call sends the line up to a point short of its end at the normal feed and answers
// kStepWait. The second call, with the same element, sends the rest at the approach speed.
// endApproachPhase carries the step from one call to the other.
TEST_F(CncMotionExecutorTest, StreamLineApproachesItsEndInTwoPhases) {
  SkipSetUp();
  record_->streamFlag = 1;
  Words().endApproachRequested = 1;
  Words().endApproachDistance = 2.0;
  Words().endApproachSpeed = 100.0;
  // The percentage applies to both speeds: 500 becomes 250 for the first phase and 100 becomes 50
  // for the approach.
  Words().speedPercentage = 50.0;
  link_.answers[kFeedMoveCode] = {{0, 1}};

  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 0})), kStepWait);
  auto moves = Moves();
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(FieldAt<double>(moves[0], 16), 250.0) << "the client's 50 percent";
  // The line is 10 long and the approach takes the last 2, so the first phase ends at 8.
  EXPECT_DOUBLE_EQ(EntryValue(moves[0], 0), 8.0);
  EXPECT_DOUBLE_EQ(EntryValue(moves[0], 1), 0.0);
  EXPECT_EQ(Words().endApproachPhase, 1);
  EXPECT_EQ(channel_->owner, CncChildWaitList);
  // Both moves are pending, so the channel comes back to its list with the second completion.
  env_.Locked([&] {
    CompleteCommand(nodes_[0]);
    CompleteCommand(nodes_[1]);
  });
  ASSERT_EQ(channel_->owner, CncChannelList);

  link_.sent.clear();
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 0})), kStepDone);
  moves = Moves();
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(FieldAt<double>(moves[0], 16), 50.0) << "the approach speed, adjusted";
  EXPECT_DOUBLE_EQ(EntryValue(moves[0], 0), 10.0);
  EXPECT_EQ(Words().endApproachPhase, 0);
  EXPECT_EQ(channel_->owner, CncChildWaitList);
  env_.Locked([&] {
    CompleteCommand(nodes_[0]);
    CompleteCommand(nodes_[1]);
  });

  // Shorter than the approach: the first phase goes 0.1 along; a cap below the speed holds.
  link_.sent.clear();
  // The percentage still gives 250 for the first phase; the cap of 200 lies below that and takes
  // its place. The line of 1.5 is shorter than the distance of 2, so subtracting would lead behind
  // its start.
  Words().speedCap = 200.0;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {1.5})), kStepWait);
  moves = Moves();
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(FieldAt<double>(moves[0], 16), 200.0);
  EXPECT_NEAR(EntryValue(moves[0], 0), 0.1, 1e-12);
}

// The element programs X and Y only; Z stands where an earlier block put it (-10): the return
// brings X and Y back first, then Z, then the element's own move goes.
TEST_F(CncMotionExecutorTest, RestartReturnsEveryAxisToTheStartPointPlaneFirstThenTheToolAxis) {
  SkipSetUp();
  Area().restartState = 1;
  link_.answers[kFeedMoveCode] = {{0, 1}};
  // The start (2, 3, -10) is the point to return to, the end (10, 5, -10) the element's own
  // target. Three calls with this same element make up the return: plane axes, tool axis, own
  // move.
  const MotionElement element = Element(MotionKind::Line, {0, 1}, {10, 5, -10}, {2, 3, -10});
  auto complete = [&] {
    env_.Locked([&] {
      CompleteCommand(nodes_[0]);
      CompleteCommand(nodes_[1]);
    });
  };
  EXPECT_EQ(Execute(element), kStepWait);
  auto moves = Moves();
  ASSERT_EQ(moves.size(), 2u);
  for (const auto& move : moves) {
    ASSERT_EQ(FieldAt<int16_t>(move, 14), 2) << "the plane axes alone";
    EXPECT_EQ(EntryValue(move, 0), 2.0);
    EXPECT_EQ(EntryValue(move, 1), 3.0);
  }
  EXPECT_EQ(EntryName(moves[0], 0), "X");
  EXPECT_EQ(EntryName(moves[1], 1), "Y2");
  // The return moves are not the block's own motion. With the mark at 0 the block can be queued
  // when its real move goes out.
  EXPECT_EQ(Block().motionRingMark, 0) << "the block's own move is queued again";
  complete();
  link_.sent.clear();
  EXPECT_EQ(Execute(element), kStepWait);
  moves = Moves();
  ASSERT_EQ(moves.size(), 2u);
  for (const auto& move : moves) {
    ASSERT_EQ(FieldAt<int16_t>(move, 14), 1) << "the tool axis alone";
    EXPECT_EQ(EntryValue(move, 0), -10.0);
  }
  EXPECT_EQ(EntryName(moves[0], 0), "Z");
  EXPECT_EQ(EntryName(moves[1], 0), "Z2");
  // State 2 says that the axes are back at the start and the next call has to send the element
  // itself, after which the state goes to 0.
  EXPECT_EQ(Area().restartState, 2);
  complete();
  link_.answers[kFeedMoveCode] = {{0, 0}};
  link_.sent.clear();
  EXPECT_EQ(Execute(element), kStepDone);
  moves = Moves();
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(EntryValue(moves[0], 0), 10.0);
  EXPECT_EQ(Area().restartState, 0);
}

TEST_F(CncMotionExecutorTest, AStreamChannelResumesThroughStateThreeWithItsTracking) {
  // Re-execution (state 2): a file channel goes back to 0; a stream channel to 3, which the
  // next element clears, and a tracking request starts with the resumed element.
  SkipSetUp();
  Area().restartState = 2;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 5}, {2, 3})), kStepDone);
  EXPECT_EQ(Area().restartState, 0);

  record_->streamFlag = 1;
  ClearCncStreamTracking(kHead);
  GetCncStreamTracking(kHead)->requested = 1;
  Area().restartState = 2;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 5}, {2, 3})), kStepDone);
  EXPECT_EQ(Area().restartState, 3);
  EXPECT_EQ(GetCncStreamTracking(kHead)->requested, 0);
  EXPECT_EQ(GetCncStreamTracking(kHead)->armed, 1);
  // Tracking takes over the target of the resumed element, here X 10.
  EXPECT_EQ(GetCncStreamTracking(kHead)->end[0], 10.0);
  // State 3 does not hold back an element: this one moves at once and clears the state on its way.
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {20, 5}, {10, 5})), kStepDone);
  EXPECT_EQ(Area().restartState, 0);
  ClearCncStreamTracking(kHead);
}

// Each move of a stream channel adds its length to the distance the block thread compares
// with the client's request distance; a file channel's moves do not.
TEST_F(CncMotionExecutorTest, AStreamChannelsMovesAddUpTheDistanceSinceTheRequest) {
  SkipSetUp();
  ClearCncStreamTracking(kHead);
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {3, 4}, {0, 0})), kStepDone);
  EXPECT_EQ(GetCncStreamTracking(kHead)->distanceSinceRequest, 0.0);
  record_->streamFlag = 1;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {3, 4}, {0, 0})), kStepDone);
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {5, 4}, {3, 4})), kStepDone);
  // The line from (0, 0) to (3, 4) adds 5 and the one from (3, 4) to (5, 4) adds 2. The first line
  // of the test ran as a file channel and added nothing.
  EXPECT_DOUBLE_EQ(GetCncStreamTracking(kHead)->distanceSinceRequest, 7.0);
  ClearCncStreamTracking(kHead);
}

TEST_F(CncMotionExecutorTest, AModuleThatRunsTheMovesCompletesEachNodeByItsToken) {
  // TwinCAT takes the line moves and answers "running": each node waits on its list with a
  // token of its own, which the module's done callback hands back. A report of a token that
  // was spent, or of a node recycled since, finishes nothing.
  SkipSetUp();
  RestoreDefaultModuleCallbackHooks();
  ModuleFakes modules;
  modules.Load(DriveModule::TwinCat);
  modules.Take(DriveModule::TwinCat, kMoveRequestType, 0);
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 1}, {10, 5})), kStepDone);
  EXPECT_TRUE(Moves().empty()) << "nothing reached the driver";
  ASSERT_EQ(nodes_[0]->owner, TwinCatWaitList);
  ASSERT_EQ(nodes_[1]->owner, TwinCatWaitList);
  ASSERT_EQ(channel_->owner, CncChildWaitList);
  const int first = nodes_[0]->moduleToken;
  const int second = nodes_[1]->moduleToken;
  // A token of 0 would not name an offer, and two equal tokens would let one node's report finish
  // the other.
  EXPECT_NE(first, 0);
  EXPECT_NE(first, second);
  std::vector<int> offered;
  for (const ModuleOffer& offer : modules.Offers()) offered.push_back(offer.token);
  EXPECT_EQ(offered, (std::vector<int>{first, second}));

  DriveDoneCallbackTwinCat(first);
  EXPECT_EQ(nodes_[0]->owner, ProcessStepList);
  EXPECT_EQ(channel_->owner, CncChildWaitList) << "the second node still runs";
  // The same token reported twice: the first report used it up, and the second must not be taken
  // for the node that still runs.
  DriveDoneCallbackTwinCat(first);
  EXPECT_EQ(nodes_[1]->owner, TwinCatWaitList);
  DriveDoneCallbackTwinCat(second);
  EXPECT_EQ(channel_->owner, CncChannelList);

  // Node 0 waits at the module again under a new offer: a late report of its old token
  // finishes nothing, the new one does.
  const int again = IssueModuleToken(nodes_[0]);
  env_.Locked([&] { CommandPool.MoveCommand(nodes_[0]->owner, TwinCatWaitList, nodes_[0]); });
  nodes_[0]->returnList = ProcessStepList;
  DriveDoneCallbackTwinCat(first);
  EXPECT_EQ(nodes_[0]->owner, TwinCatWaitList);
  DriveDoneCallbackTwinCat(again);
  EXPECT_NE(nodes_[0]->owner, TwinCatWaitList);
}

TEST_F(CncMotionExecutorTest, NonFiniteValuesNeverReachARequest) {
  SkipSetUp();
  MotionElement e = Element(MotionKind::Clockwise, {0, 1}, {10, 0});
  // An arc sends its centre, so a centre that is not a number has to stop the step just as a bad
  // end would.
  e.centre[1] = std::nan("");
  EXPECT_EQ(Execute(e), kStepError);
  // Here the positions are fine and the feed is infinite. The check comes before the first
  // request, so not even a queue query is sent.
  Area().feed = INFINITY;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {10})), kStepError);
  EXPECT_TRUE(link_.sent.empty());
  EXPECT_NE(env_.Log().find("Anomalia movimentazione assi:"), std::string::npos);
}

TEST_F(CncMotionExecutorTest, RapidEndsThePathModeOnEveryNode) {
  SkipSetUp();
  Words().pathModeInhibit = 0;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {10})), kStepDone);
  EXPECT_EQ(Words().pathModeActive, 1);
  link_.sent.clear();
  // Both nodes answer the path-mode end as pending. The rapid is not sent in this call; it waits
  // until the channel has come back and the step is called again.
  link_.answers[kPathModeEndCode] = {{0, 1}};
  // Both feed words have to be off, since the fixture sets them to make lines run at feed.
  Area().feedCommand = 0;
  Area().modalFeedMotion = 0;
  EXPECT_EQ(Execute(Element(MotionKind::Rapid, {0}, {0}, {10})), kStepWait);
  const auto ends = link_.WithCode(kPathModeEndCode);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(FieldAt<int16_t>(ends[1], 2), 41);
  // This request is nothing but the common header, which ends with the length field at offset 10:
  // 10 + 2 = 12 bytes.
  EXPECT_EQ(FieldAt<int16_t>(ends[1], 10), 12);
  EXPECT_EQ(Area().gGroups[kGGroupMotionState], kMotionStateRapid);
  EXPECT_EQ(nodes_[0]->owner, MotionWaitList);
  EXPECT_EQ(nodes_[0]->commandCode, 3);
  EXPECT_EQ(channel_->owner, CncChildWaitList);
  EXPECT_TRUE(Moves().empty()) << "the rapid goes out when the path has ended";
}

// A rapid's path-mode end that a node finished at once drops the motion that node queued (the
// block's move is queued on the first node), as G8's does; the other node waits for its end.
TEST_F(CncMotionExecutorTest, APathModeEndFinishedAtOnceFlushesTheNodesQueuedMotion) {
  SkipSetUp();
  Words().pathModeInhibit = 0;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0, 3}, {10, 10})), kStepDone);
  ASSERT_NE(record_->motionRing, nullptr);
  ASSERT_EQ(nodes_[0]->queuedMotion, 1);
  // The two nodes answer differently: the first has ended its path mode at once, the second still
  // has to.
  link_.answers[kPathModeEndCode] = {{0, 0}, {0, 1}};
  Area().feedCommand = 0;
  Area().modalFeedMotion = 0;
  EXPECT_EQ(Execute(Element(MotionKind::Rapid, {0}, {0}, {10})), kStepWait);
  EXPECT_EQ(nodes_[0]->queuedMotion, 0);
  // The block was queued on the first node alone, so flushing that node empties the channel's
  // ring.
  EXPECT_EQ(record_->motionRing, nullptr);
  EXPECT_EQ(nodes_[1]->owner, MotionWaitList);
  EXPECT_EQ(channel_->owner, CncChildWaitList);
}

// The channel's motion program (mode 1 or 2 with a name) moves lines and rapids, and in mode
// 2 arcs too: no request of the head's own, the channel waits for the program's task, and the
// block is queued on the first node by what its queue answers. An element the program
// refuses (it moves no axis of the head) queues nothing.
TEST_F(CncMotionExecutorTest, TheChannelsMotionProgramMovesItsElements) {
  SkipSetUp();
  HeadSettings row{};
  row.headNumber = 7;
  win32::CopyText(row.motionProgram, sizeof row.motionProgram, "MOVE");
  // The row is found by its head number, 7, which the channel's record carries as configuredHead
  // below, and both name the program MOVE. The table points to a local, so entry and count are
  // taken back at the end of the test.
  CncHeadTable[0] = &row;
  CncHeadCount = 1;
  record_->configuredHead = 7;
  std::strcpy(record_->motionProgramName, "MOVE");
  env_.language.AddProgram(AutomationTaskEnvironment::PathOf("MOVE"), {{"", 1, "NOP"}});
  MotionElement arc = Element(MotionKind::Clockwise, {0, 1}, {10, 0});
  arc.centre[0] = 5.0;
  struct Case {
    const char* name;
    int16_t mode;
    MotionElement element;
    bool byProgram;
  };
  const Case cases[] = {
      {"mode 1 line", 1, Element(MotionKind::Line, {0, 1}, {10, 5}), true},
      {"mode 1 rapid", 1, Element(MotionKind::Rapid, {0}, {20}), true},
      {"mode 1 arc: the head's own", 1, arc, false},
      {"mode 2 arc", 2, arc, true},
      {"mode 2 line", 2, Element(MotionKind::Line, {0}, {30}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_->motionProgramMode = c.mode;
    Block().motionRingMark = 0;  // a block of its own
    link_.sent.clear();
    EXPECT_EQ(Execute(c.element), kStepDone);
    CommandRecord* task = channel_->linkedSubCommand;
    if (c.byProgram) {
      EXPECT_TRUE(Moves().empty());
      const auto queries = link_.WithCode(kQueueStatusCode);
      ASSERT_FALSE(queries.empty());
      // The program moves the axes, so the nodes get no move requests, but the head still asks the
      // first node's queue to decide whether the block can be queued.
      for (const auto& q : queries) EXPECT_EQ(FieldAt<int16_t>(q, 2), 40) << "the first node's";
      ASSERT_NE(task, nullptr);
      EXPECT_EQ(task->servedCommand, channel_);
      EXPECT_EQ(channel_->owner, CncChildWaitList);
      EXPECT_NE(record_->motionRing, nullptr) << "a free queue: the block is queued";
    } else {
      EXPECT_EQ(task, nullptr);
      EXPECT_EQ(Moves().size(), 2u);
    }
    // Brings the channel back to its starting state for the next row. The links between task and
    // channel are cut in both directions before the task is recycled, so neither keeps a pointer
    // to the other.
    env_.Locked([&] {
      if (task != nullptr) {
        task->servedCommand = nullptr;
        channel_->linkedSubCommand = nullptr;
        RecycleCommand(CommandPool, task->owner, task);
      }
      if (channel_->owner != CncChannelList) {
        CommandPool.MoveCommand(channel_->owner, CncChannelList, channel_);
      }
      // A row that queued its block leaves it in the ring. Flushing both nodes lets the next row's
      // check of motionRing speak for that row alone.
      FlushMotionRingCnc(nodes_[0]);
      FlushMotionRingCnc(nodes_[1]);
    });
  }
  // W: no axis of the head; the program refuses it and nothing is queued or asked.
  record_->motionProgramMode = 1;
  Block().motionRingMark = 0;
  link_.sent.clear();
  // The ninth value belongs to slot 8. The refusal is no error: the step is done, with no task, no
  // query and no queued block.
  EXPECT_EQ(Execute(Element(MotionKind::Line, {8}, {0, 0, 0, 0, 0, 0, 0, 0, 5})), kStepDone);
  EXPECT_TRUE(link_.sent.empty());
  EXPECT_EQ(channel_->linkedSubCommand, nullptr);
  EXPECT_EQ(record_->motionRing, nullptr);
  CncHeadTable[0] = nullptr;
  CncHeadCount = 0;
}

// A stream channel's head event programs EVA (event -1), EVB (-2) and EVC (-3 and -5).
class CncStreamMotionTest : public CncMotionExecutorTest {
 protected:
  CncStreamMotionTest() {
    SkipSetUp();
    record_->streamFlag = 1;
    env_.Locked([&] {
      record_->streamChannel =
          static_cast<IsoStreamChannel*>(AllocateBlock(sizeof(IsoStreamChannel)));
    });
    IsoStreamChannel& s = *record_->streamChannel;
    std::strcpy(s.names[0], "EVA");
    std::strcpy(s.names[1], "EVB");
    // The program for events -3 and -5 is at index 5, so the index does not follow from the event
    // number the way it does for -1 and -2.
    std::strcpy(s.names[5], "EVC");
    for (const char* name : {"EVA", "EVB", "EVC"}) {
      env_.language.AddProgram(AutomationTaskEnvironment::PathOf(name), {{"", 1, "NOP"}});
    }
    ClearCncStreamTracking(kHead);
  }
  ~CncStreamMotionTest() override { ClearCncStreamTracking(kHead); }
  static CncStreamTracking& Tracking() { return *GetCncStreamTracking(kHead); }
  // The event tasks that serve the channel, ended; the channel back on its list as their
  // end would put it.
  int EndEventTasks() {
    int n = 0;
    env_.Locked([&] {
      // Positions count from 1 and a null ends the loop. Recycling a task takes it out of the list
      // and moves the next one into its place, so the index advances only past commands that are
      // kept.
      for (int32_t i = 1; CommandRecord* c = CommandPool.ListGetAt(ProcessStepList, i);) {
        if (c->servedCommand != channel_) {
          ++i;
          continue;
        }
        ++n;
        c->servedCommand = nullptr;
        RecycleCommand(CommandPool, ProcessStepList, c);
      }
      if (channel_->owner != CncChannelList) {
        CommandPool.MoveCommand(channel_->owner, CncChannelList, channel_);
      }
    });
    return n;
  }
  MotionElement Line() { return Element(MotionKind::Line, {0, 1}, {10, 5}, {2, 3}); }
};

// A restart's replay passes over the stream's head events: it stores their values and leaves
// them pending; the re-executed element (state 2) runs the first, then the second, each as a
// wait, and moves on the call after, in state 3.
TEST_F(CncStreamMotionTest, EventsARestartPassedOverRunBeforeTheReExecutedElementMoves) {
  Block().words.mA1 = -1;
  env_.Locked([&] { (void)ReplayMCodesACnc(channel_, 1); });
  Block().words.mA1 = -3;
  // The E value belongs to the event -3 of this block. The replay stores it in the stream
  // channel's list while the event itself stays pending.
  Block().eFlag = 1;
  Block().eValue = 7.5;
  env_.Locked([&] { (void)ReplayMCodesACnc(channel_, 1); });
  EXPECT_EQ(Area().eventCode[0], -1);
  EXPECT_EQ(Area().eventCode[1], -3);
  EXPECT_EQ(record_->streamChannel->secondList[kG83ValueA], 7.5) << "the value, stored";
  EXPECT_EQ(EndEventTasks(), 0) << "the replay runs no program";
  // The block's own words are cleared so that the events run below come from the pending slots and
  // not from the block.
  Block().words.mA1 = 0;
  Block().eFlag = 0;

  Area().restartState = 2;
  EXPECT_EQ(Execute(Line()), kStepWait);
  // A second event is still pending, so the state stays at 2 and the next call runs that one. With
  // the second event started it goes to 3, and the call after that moves.
  EXPECT_EQ(Area().restartState, 2);
  EXPECT_EQ(Area().eventCode[0], 0);
  EXPECT_EQ(Tracking().clockArmed[0], 1) << "event -1 started the first clock";
  EXPECT_EQ(channel_->owner, CncChildWaitList);
  EXPECT_EQ(EndEventTasks(), 1);
  EXPECT_EQ(Execute(Line()), kStepWait);
  EXPECT_EQ(Area().restartState, 3);
  EXPECT_EQ(Area().eventCode[1], 0);
  EXPECT_EQ(EndEventTasks(), 1);
  EXPECT_TRUE(Moves().empty());
  EXPECT_EQ(Execute(Line()), kStepDone);
  EXPECT_EQ(Area().restartState, 0);
  EXPECT_EQ(Moves().size(), 2u);
  EXPECT_EQ(EndEventTasks(), 0);

  // M group B's -2, as its executor runs it, is the cut's start, first.
  Block().words.mB1 = -2;
  env_.Locked([&] { (void)ReplayMCodesBCnc(channel_, 1); });
  EXPECT_EQ(Area().eventCode[0], -2);
}

// A stream line with the Z mark 1 starts the cut's event (-2), which takes the Z; the line,
// built again from its block as the G step does, then moves its other axes from its own start.
// The mark -2 moves Z with the line at once. A pending second event -2 gives way to the mark.
TEST_F(CncStreamMotionTest, AStreamLineMarkedOnZStartsTheCutFirst) {
  // The block describes a line from X 2 to X 10 and Z -4, with the mark 1 on Z. It is filled by
  // hand, as preparation would leave it.
  IsoBlock& b = Block();
  b.words.motionFlag = 1;
  b.words.motionCode = 1;
  b.axisFlag[0] = 1;
  b.axisFlag[2] = 1;
  b.axisValue[2] = -4.0;
  b.prepared.target[0] = 10.0;
  b.prepared.target[2] = -4.0;
  Area().programmedPosition[0] = 2.0;
  // Builds a new element from the block on each call. A test with a fixed element would not notice
  // a waiting call that left the programmed position at the end of the line.
  const auto executeBlock = [&] {
    int16_t result = 0;
    env_.Locked([&] {
      MotionElement e{};
      (void)BuildMotionElementCnc(&b, &e, record_);
      result = ExecuteMotionBlockCnc(&e, channel_);
    });
    return result;
  };
  EXPECT_EQ(executeBlock(), kStepWait);
  // The event takes the Z over by clearing its flag in the block, so the element built on the next
  // call no longer programs it. The target is kept in savedZ.
  EXPECT_EQ(b.axisFlag[2], 0);
  EXPECT_EQ(Tracking().savedZ[0], -4.0);
  EXPECT_EQ(Tracking().savedZ[1], -4.0);
  EXPECT_EQ(Tracking().clockArmed[1], 1) << "event -2 started the second clock";
  EXPECT_EQ(EndEventTasks(), 1);
  EXPECT_TRUE(Moves().empty());
  EXPECT_EQ(executeBlock(), kStepDone);
  auto moves = Moves();
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(EntryName(moves[0], 0), "X");
  EXPECT_EQ(EntryValue(moves[0], 0), 10.0);
  EXPECT_EQ(FieldAt<int16_t>(moves[0], 14), 1) << "X alone: the event took the Z";
  // From 2 to 10 the line is 8 long. Had the waiting call left the programmed X at 10, the line
  // built again would have length 0.
  EXPECT_DOUBLE_EQ(record_->lastElementLength, 8.0) << "from its start at 2, not from 10";
  EXPECT_EQ(Area().programmedPosition[0], 10.0);
  EXPECT_EQ(Area().programmedPosition[2], -4.0);

  link_.sent.clear();
  b.axisFlag[2] = -2;
  b.prepared.target[2] = -6.0;
  EXPECT_EQ(executeBlock(), kStepDone);
  // The mark is turned into the plain flag 1 and Z stays in the element, so no event runs and X
  // and Z go out in one request.
  EXPECT_EQ(b.axisFlag[2], 1);
  moves = Moves();
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(EntryName(moves[0], 1), "Z");
  EXPECT_EQ(EntryValue(moves[0], 1), -6.0);
  EXPECT_EQ(EndEventTasks(), 0);

  // Re-executed with the cut's event pending from a restart: the mark starts it, once.
  b.axisFlag[2] = 1;
  Area().restartState = 2;
  Area().previousPosition[0] = 7.0;  // the saved start
  // A restart left the cut's event pending while the block carries the mark that starts the same
  // event. Both lead to one start: the pending slot is cleared and a single task is found.
  Area().eventCode[1] = -2;
  EXPECT_EQ(executeBlock(), kStepWait);
  EXPECT_EQ(Area().eventCode[1], 0);
  EXPECT_EQ(EndEventTasks(), 1) << "one cut start, not two";
  EXPECT_EQ(Area().programmedPosition[0], 10.0) << "built from the saved positions: untouched";
  EXPECT_EQ(executeBlock(), kStepDone);

  // A file channel knows no Z mark.
  b.axisFlag[2] = 1;
  link_.sent.clear();
  record_->streamFlag = 0;
  EXPECT_EQ(executeBlock(), kStepDone);
  EXPECT_EQ(b.axisFlag[2], 1);
  EXPECT_EQ(Moves().size(), 2u);
  EXPECT_EQ(EndEventTasks(), 0);
}

// A program ends (or a block ends its motion) with the head's path mode on: the next feed
// move, of this program or of the next one, starts it again.
TEST_F(CncMotionExecutorTest, AMotionEndClosesThePathModeAndTheNextFeedMoveOpensItAgain) {
  SkipSetUp();
  Words().pathModeInhibit = 0;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {10})), kStepDone);
  // Two path-mode records for each of the two nodes, the count the next feed move has to reach
  // again after the end.
  ASSERT_EQ(link_.WithCode(kPathModeCode).size(), 4u);
  int16_t ended = -1;
  env_.Locked([&] { ended = EndCncHeadMotion(channel_); });
  EXPECT_EQ(ended, kStepDone);
  EXPECT_EQ(link_.WithCode(kPathModeEndCode).size(), 2u);
  link_.sent.clear();
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {20}, {10})), kStepDone);
  EXPECT_EQ(link_.WithCode(kPathModeCode).size(), 4u) << "two path-mode records per node";
  EXPECT_EQ(Words().pathModeActive, 1);
}

// When the queue query after a move shows the full window, the nodes wait although the driver
// answered their moves as done. The next motion event asks again and lets them go once there is
// room.
TEST_F(CncMotionExecutorTest, RunAheadWaitsForTheNextMotionEventAtTheCoreWindow) {
  SkipSetUp();
  link_.queued = kRunAheadBlocks - 1;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {10})), kStepDone);
  EXPECT_EQ(channel_->owner, CncChannelList) << "19 queued: on";
  link_.queued = kRunAheadBlocks;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {20}, {10})), kStepDone);
  EXPECT_EQ(nodes_[0]->owner, MotionWaitList);
  EXPECT_EQ(nodes_[1]->owner, MotionWaitList);
  EXPECT_EQ(nodes_[0]->commandCode, 1);
  EXPECT_EQ(channel_->owner, CncChildWaitList);

  // No completion is reported here: the event alone, with a queue now below the window, brings
  // both nodes and then the channel back.
  link_.queued = 3;
  HandleMotionEvent();
  EXPECT_EQ(nodes_[0]->owner, ProcessStepList);
  EXPECT_EQ(nodes_[1]->owner, ProcessStepList);
  EXPECT_EQ(channel_->owner, CncChannelList);
  link_.sent.clear();
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {30}, {20})), kStepDone);
  ASSERT_EQ(Moves().size(), 2u);
  EXPECT_EQ(EntryValue(Moves()[0], 0), 30.0);
}

TEST_F(CncMotionExecutorTest, PathLengths) {
  struct Case {
    const char* name;
    MotionElement element;
    int16_t plane[2];
    double length;
  };
  // Start and end lie at the angles a0 and a1 on a circle of radius r around (0, 0), the centre
  // that the zeroed element already has.
  auto arc = [](MotionKind kind, double a0, double a1, double r) {
    MotionElement e{};
    e.kind = static_cast<int16_t>(kind);
    e.start[0] = r * std::cos(a0);
    e.start[1] = r * std::sin(a0);
    e.end[0] = r * std::cos(a1);
    e.end[1] = r * std::sin(a1);
    return e;
  };
  // With the plane {3, 1} the first axis is Z and the second X, so the start (Z 4, X 0) is at
  // angle 0 and the end (Z 0, X 4) at 90 degrees. Taken counter-clockwise that is a quarter, pi /
  // 2 * 4.
  MotionElement g18{};
  g18.kind = static_cast<int16_t>(MotionKind::CounterClockwise);
  g18.start[2] = 4.0;  // Z, X from the centre (0, 0): a quarter from Z to X
  g18.end[0] = 4.0;
  MotionElement pureZ{};
  pureZ.kind = static_cast<int16_t>(MotionKind::Line);
  pureZ.end[2] = 50.0;
  // An arc ending where it starts is a whole turn, but one of 0.005 rad must stay short and give
  // 0.01. Clockwise from 0.1 to 0.5 goes the long way round, 2 pi - 0.4. The length is measured in
  // the plane, so a line in Z alone has 0.
  const Case cases[] = {
      {"full circle", arc(MotionKind::Clockwise, 0.3, 0.3, 2.0), {1, 2}, 2 * kPi * 2.0},
      {"0.005 rad ccw", arc(MotionKind::CounterClockwise, 0.1, 0.105, 2.0), {1, 2}, 0.005 * 2.0},
      {"0.005 rad cw", arc(MotionKind::Clockwise, 0.105, 0.1, 2.0), {1, 2}, 0.005 * 2.0},
      {"cw the long way", arc(MotionKind::Clockwise, 0.1, 0.5, 1.0), {1, 2}, 2 * kPi - 0.4},
      {"G18 quarter", g18, {3, 1}, kPi / 2 * 4.0},
      {"pure Z", pureZ, {1, 2}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The map holds axis numbers counted from 1, so {1, 2} is X and Y.
    Area().axisIndexMap[0] = c.plane[0];
    Area().axisIndexMap[1] = c.plane[1];
    EXPECT_NEAR(ElementPathLength(c.element, kHead), c.length, 1e-9);
  }
}

TEST_F(CncMotionExecutorTest, VirtualPairWritesItsRegistersAndArmLengths) {
  VirtualAxisDefinition pair{};
  std::strcpy(pair.abscissaName, "VA");
  std::strcpy(pair.ordinateName, "VO");
  std::strcpy(pair.axisName[0], "P1");
  std::strcpy(pair.axisName[2], "P3");
  pair.shiftAxis[0] = 1.5;
  pair.shiftAxis[2] = -2.0;
  VirtualAxesTable[0] = &pair;
  Words().virtualPair = 1;
  Words().armLength[0] = 100.0;
  Words().armLength[1] = 200.0;
  Words().armLength[2] = 30.0;
  // The tool row in the spindle supplies a further shift per axis. Row 4 adds 0.5 to the third
  // one, so P3 is written as -2.0 + 0.5 = -1.5, while P1 keeps its 1.5.
  Area().toolInSpindleRow = 4;
  Area().dataTools[4].V_shift[2] = 0.5;
  ChannelHeadRecord* node = record_->headList;
  // The 2 in the middle marks a virtual axis here, where the tangential test has 1 for a real one;
  // the last field is then the index in VirtualAxesTable.
  node->slots[3] = {1, 2, 0};

  env_.Locked([&] {
    // One buffer serves all seven writes, so each write has to leave no entries of the one before
    // it.
    AxisRegisterWrite buffer{};
    WriteVirtualAxisRegistersCnc(&buffer, nodes_[0], node, kHead);
    SendVirtualArmLengths(&buffer, nodes_[0], node->slots, kHead);
  });
  const auto sent = link_.WithCode(kAxisRegisterWriteCode);
  ASSERT_EQ(sent.size(), 7u);
  // Builds the complete expected record, unused entries as zeros. Comparing all bytes would show
  // an entry left over in the shared buffer, such as P3 in the one-entry write that follows the
  // two-entry one.
  auto golden = [](uint8_t reg, std::vector<std::pair<const char*, double>> entries) {
    AxisRegisterWrite r{};
    r.header.code = 14;
    r.header.id = 40;
    r.header.length = 143;
    r.count = static_cast<int16_t>(entries.size());
    r.parameter = reg;
    for (size_t i = 0; i < entries.size(); ++i) {
      std::strcpy(r.entries[i].name, entries[i].first);
      r.entries[i].value = entries[i].second;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(&r);
    return std::vector<uint8_t>(b, b + sizeof r);
  };
  EXPECT_EQ(sent[0], golden(111, {{"VA", 100.0}}));
  EXPECT_EQ(sent[1], golden(112, {{"VA", 200.0}}));
  EXPECT_EQ(sent[2], golden(113, {{"VA", 30.0}}));
  EXPECT_EQ(sent[3], golden(110, {{"P1", 1.5}, {"P3", -1.5}}));
  EXPECT_EQ(sent[4], golden(9, {{"VA", 100.0}}));
  EXPECT_EQ(sent[5], golden(9, {{"VA", 200.0}}));
  EXPECT_EQ(sent[6], golden(9, {{"VA", 30.0}}));

  // Through the executor: once, with register 9.
  link_.sent.clear();
  Words().pathModeInhibit = 1;
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {10})), kStepDone);
  EXPECT_EQ(Execute(Element(MotionKind::Line, {0}, {20}, {10})), kStepDone);
  int virtualWrites = 0;
  for (const auto& r : link_.WithCode(kAxisRegisterWriteCode)) {
    // Counts the registers 110 to 113 and leaves out the writes to 9 and 99. Two lines are
    // executed, so four writes mean that they went out with the first and not again with the
    // second.
    if (FieldAt<uint8_t>(r, 14) >= 110) ++virtualWrites;
  }
  EXPECT_EQ(virtualWrites, 4);
}

class Recorder final : public ToolpathRecorder {
 public:
  void OnElement(const ToolpathElement& e) override { elements.push_back(e); }
  void OnOffsets(const ToolpathOffsets& o) override { offsets.push_back(o); }
  std::vector<ToolpathElement> elements;
  std::vector<ToolpathOffsets> offsets;
};

TEST_F(CncMotionExecutorTest, ToolpathRecorderSeesWhatTheDriverReceives) {
  Recorder recorder;
  SetToolpathRecorder(&recorder);
  Words().pathModeInhibit = 1;
  // Offsets are held in the program's unit, inches here: the origin 1.0 is reported as 25.4 and
  // the tool length 7, with its compensation on, as 177.8 on Z.
  Words().originOffset[0] = 1.0;
  Words().toolLength = 7.0;
  Words().lengthCompensation = 1;
  Area().inchMode = 1;
  struct Step {
    MotionKind kind;
    int16_t plane[3];
    std::vector<double> start, end;
    // The two values follow the plane's axis order, not X, Y, Z. In the G18 step {0.5, 2} is Z 0.5
    // and X 2, the middle between the start (X 2, Z 0) and the end (X 2, Z 1).
    double centre[2];
  };
  const Step steps[] = {
      {MotionKind::Line, {1, 2, 3}, {0, 0, 0}, {1, 0.5, 0}, {0, 0}},
      {MotionKind::Clockwise, {1, 2, 3}, {1, 0.5, 0}, {2, 0.5, 0}, {1.5, 0.5}},       // G17
      {MotionKind::CounterClockwise, {3, 1, 2}, {2, 0.5, 0}, {2, 0.5, 1}, {0.5, 2}},  // G18
      {MotionKind::Clockwise, {2, 3, 1}, {2, 0.5, 1}, {2, 1.5, 1}, {1, 1}},           // G19
  };
  for (const Step& s : steps) {
    for (int k = 0; k < 3; ++k) Area().axisIndexMap[k] = s.plane[k];
    MotionElement e = Element(s.kind, {0, 1, 2}, s.end, s.start);
    e.centre[0] = s.centre[0];
    e.centre[1] = s.centre[1];
    EXPECT_EQ(Execute(e), kStepDone);
  }
  ASSERT_EQ(recorder.offsets.size(), 1u);
  EXPECT_DOUBLE_EQ(recorder.offsets[0].value[0], 25.4);
  EXPECT_DOUBLE_EQ(recorder.offsets[0].value[2], 7.0 * 25.4);
  const auto moves = Moves();
  ASSERT_EQ(recorder.elements.size(), 4u);
  // Four elements for two nodes make eight requests, while the recorder hears of each element
  // once. The requests of element i are therefore at 2 * i and 2 * i + 1.
  ASSERT_EQ(moves.size(), 8u);
  for (size_t i = 0; i < recorder.elements.size(); ++i) {
    SCOPED_TRACE(i);
    const ToolpathElement& t = recorder.elements[i];
    const auto& m = moves[2 * i];
    EXPECT_EQ(t.kind, static_cast<int16_t>(steps[i].kind));
    EXPECT_EQ(t.line, 10);
    EXPECT_DOUBLE_EQ(t.speed, FieldAt<double>(m, 16));
    // Taken from the length, since the count field in the request counts axes and an arc has two
    // entries for each plane axis.
    const int entries = (FieldAt<int16_t>(m, 10) - kMoveRequestBaseLength) / 16;
    // Values are collected by axis name in request order, so index 0 is the end and index 1, for a
    // plane axis of an arc, the centre.
    std::map<std::string, std::vector<double>> sent;
    for (int n = 0; n < entries; ++n) sent[EntryName(m, n)].push_back(EntryValue(m, n));
    const char* names[3] = {"X", "Y", "Z"};
    for (int slot = 0; slot < 3; ++slot) EXPECT_DOUBLE_EQ(sent[names[slot]][0], t.end[slot]);
    if (t.kind < 2) continue;
    for (int k = 0; k < 2; ++k) {
      const int slot = t.centreAxis[k] - 1;
      ASSERT_EQ(sent[names[slot]].size(), 2u);
      EXPECT_DOUBLE_EQ(sent[names[slot]][1], t.centre[k]);
    }
    const int P = t.centreAxis[0] - 1;
    const int Q = t.centreAxis[1] - 1;
    // The steps are in inches and the recorder's values in millimetres. Equal distances from the
    // centre to the start and to the end show that end and centre were converted alike and that
    // the centre belongs to the right two axes.
    const double rs =
        std::hypot(steps[i].start[P] * 25.4 - t.centre[0], steps[i].start[Q] * 25.4 - t.centre[1]);
    const double re = std::hypot(t.end[P] - t.centre[0], t.end[Q] - t.centre[1]);
    EXPECT_NEAR(rs, re, 1e-9);
  }
}

}  // namespace
}  // namespace server_testing
