// The head block thread's pass on fakes of the reader, the block step and the program end:
// step modes, holds, the consecutive-block yield, the results of a block step; the control
// word on recorded points.
#include "server/iso/dispatch/head_block_threads.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <thread>

#include "server/config/element_definitions.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/executive/com_object_state.h"
#include "server/executive/worker_threads.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/cnc/cnc_look_ahead.h"
#include "server/iso/cnc/iso_stream_channel.h"
#include "server/iso/dispatch/head_block_step.h"
#include "server/iso/testing/cnc_executor_fixture.h"

namespace server_testing {
namespace {

// Script and counters shared by the fakes below. blocksLeft starts so high that a test meets the
// end of the program only after lowering it. endFlag starts at -1, so a test can tell an end
// called with flag 0 from no end at all. The fixture resets the struct before each test, and tests
// that loop over cases reset it again.
struct FakeKindState {
  int reads = 0;
  int blocksLeft = 1000000;
  int executes = 0;
  std::deque<int16_t> results;  // block-step results in turn; then 0
  int programEnds = 0;
  int ends = 0;
  int16_t endFlag = -1;
  int reports = 0;
} g_fake;

int16_t FakeRead(CommandRecord*, IsoChannelRecord* record) {
  ++g_fake.reads;
  if (g_fake.blocksLeft <= 0) return 0;
  --g_fake.blocksLeft;
  IsoBlock& b = record->currentBlock->cnc;
  ClearIsoBlock(b);
  b.hasWords = 1;
  b.lineNumber = g_fake.reads;
  return 1;
}

// Takes the scripted results from the front, one per call, and answers 0 once they are used up. A
// test that fills results with {0, -5} therefore gets an ordinary first block and a failing second
// one.
int16_t FakeExecute(CommandRecord*) {
  ++g_fake.executes;
  if (g_fake.results.empty()) return 0;
  const int16_t r = g_fake.results.front();
  g_fake.results.pop_front();
  return r;
}

// Answers 1 at once, so a program end never keeps the channel waiting in these tests.
int16_t FakeProgramEnd(CommandRecord*) {
  ++g_fake.programEnds;
  return 1;
}

// The fixture owns the record and the context: the end only lets go of them.
bool FakeEnd(CommandRecord* g, int16_t flag, int16_t) {
  ++g_fake.ends;
  g_fake.endFlag = flag;
  g->cncChannel = nullptr;
  g->programContext = nullptr;
  return true;
}

// The stubs from here to NoLife do nothing and give neutral answers, so a pass can go through its
// steps without a companion, a motion, a macro or a tool life write changing the counts under
// test.
bool NoCompanion(CommandRecord*) { return false; }
void NoReturn(CommandRecord*) {}
void NoSend(CommandRecord*) {}
int16_t NoBlockMotion(CommandRecord*) { return 0; }
int16_t NoMacro(CommandRecord*, int16_t, int32_t) { return 0; }
void NoLife(CommandRecord*, int16_t) {}
void CountReport(CommandRecord*) { ++g_fake.reports; }

// Starts from the real CNC kind and replaces the calls that would leave the pass. Fields not named
// here, such as freeStepWithoutFile, keep the CNC values unless a test sets them in its own kind_.
HeadThreadKind FakeKind() {
  HeadThreadKind k = CncThreadKind();
  k.readNextBlock = FakeRead;
  k.executeBlock = FakeExecute;
  k.waitProgramEnd = FakeProgramEnd;
  k.endProcess = FakeEnd;
  k.endCompanion = NoCompanion;
  k.returnFromSubprogram = NoReturn;
  k.sendMotionBlocks = NoSend;
  k.sendBlockMotion = NoBlockMotion;
  k.runGmMacro = NoMacro;
  k.writeToolLife = NoLife;
  k.reportError = CountReport;
  return k;
}

// Runs passes directly on the test's thread over the channel that the base fixture builds. The
// instruction limit and the run state words are global, so the constructor saves or resets them
// and the destructor puts them back; otherwise a hold or a small limit would leak into the next
// test.
class HeadBlockThreadTest : public CncExecutorTest {
 protected:
  HeadBlockThreadTest() {
    g_fake = FakeKindState{};
    savedMax_ = Settings().NumeroIstruzioniMax;
    SystemRunStateWords.Reset();
  }
  ~HeadBlockThreadTest() override {
    Settings().NumeroIstruzioniMax = savedMax_;
    SystemRunStateWords.Reset();
    // A channel that ended must not be touched here. One that is still alive may be parked on
    // another list, so it is moved back to CncChannelList before the base class destructor, which
    // runs after this one, gets it.
    if (!Ended()) {
      env_.Locked([&] {
        if (channel_->owner != nullptr && channel_->owner != CncChannelList) {
          CommandPool.MoveCommand(channel_->owner, CncChannelList, channel_);
        }
      });
    }
  }

  HeadPassEnd Pass() { return RunHeadBlockPass(kind_); }
  bool Ended() const { return g_fake.ends > 0; }
  // Asks Ended() first, so channel_ is not read after its process end has taken it.
  bool OnList(CommandList* list) const { return !Ended() && channel_->owner == list; }
  // The timed-wait timer's tick brings a passed window back.
  void Tick(uint32_t ms = 0) { env_.Tick(ms); }
  // Length in ticks of the channel's wait window. Without a request argument it gives the largest
  // 32-bit value, so a missing window cannot pass for the zero-length window of a pass wait. The
  // unsigned difference stays right when the tick count wraps between start and end.
  uint32_t WindowLength() const {
    const ArgumentRecord* a = channel_->requestArgument;
    return a == nullptr ? 0xFFFFFFFFu : a->endTick - a->startTick;
  }

  // A copy for each test, so replacing a call or a flag here does not reach other tests.
  HeadThreadKind kind_ = FakeKind();
  int32_t savedMax_ = 64;
};

// The block count shows each grant: the unarmed start runs 1 block, the three rounds add none, the
// next-step command brings it to 2, and after step mode is removed five passes run five more,
// which makes 7.
TEST_F(HeadBlockThreadTest, StepByStepRunsOneBlockPerNextStepAndLeavingRunsOn) {
  channel_->stepMode = 1;  // as a start with flag 0x1 leaves it: not yet armed
  Pass();
  EXPECT_EQ(g_fake.executes, 1) << "the first block is granted";
  for (int round = 0; round < 3; ++round) {
    Pass();
    ASSERT_TRUE(OnList(TimedWaitList)) << "armed: a pass wait, round " << round;
    // A pass wait has a window of zero ticks, so a timer tick that advances no time already brings
    // the channel back. The block count must not move during these rounds.
    EXPECT_EQ(WindowLength(), 0u);
    Tick();
    EXPECT_TRUE(OnList(CncChannelList));
  }
  EXPECT_EQ(g_fake.executes, 1);
  // The command grants a single block and leaves step mode on: the pass after the granted one
  // waits again.
  env_.Locked([&] { EXPECT_EQ(SetTaskStepMode(channel_, 99, 0.0), 1); });  // NEXTSTEP
  Pass();
  EXPECT_EQ(g_fake.executes, 2);
  Pass();
  EXPECT_TRUE(OnList(TimedWaitList));
  Tick();
  env_.Locked([&] { SetTaskStepMode(channel_, 0, 0.0); });  // REMOVESTEPBYSTEP
  for (int i = 0; i < 5; ++i) Pass();
  EXPECT_EQ(g_fake.executes, 7);
  EXPECT_EQ(channel_->stepMode, 0);
}

// A stepped block's line that the look-ahead holds goes out before the step waits: without
// it the queue would keep it and the operator's steps would move nothing.
TEST_F(HeadBlockThreadTest, AStepSendsTheLineTheLookAheadHoldsBeforeItWaits) {
  SkipSetUp();
  Words().pathModeInhibit = 1;
  Area().feedCommand = 1;
  Area().lookAheadEnable = 1;
  GetLookAheadHeadWords(kHead)->wantedChordError = 0.01;
  GetHeadCycleWords(kHead)->motionQueued = 1;
  // With step mode on, the first pass runs a block and arms the step. The line queued afterwards
  // is therefore met by the second pass, the one that has to wait.
  channel_->stepMode = 1;
  Pass();
  ASSERT_EQ(g_fake.executes, 1);
  // What the motion executor did with the block's line.
  MotionElement line{};
  line.kind = static_cast<int16_t>(MotionKind::Line);
  line.axisProgrammed[0] = 1;
  line.end[0] = 10.0;
  // Queued by hand because FakeExecute moves nothing. The empty link right after this shows that
  // the look-ahead kept the line, so the two moves seen later can come only from the second pass.
  env_.Locked([&] { ASSERT_EQ(QueueLookAheadBlock(channel_, line), 1); });
  ASSERT_TRUE(MotionRequestHelpers::MovesIn(link_.sent).empty()) << "held by the look-ahead";
  Pass();
  EXPECT_EQ(MotionRequestHelpers::MovesIn(link_.sent).size(), 2u) << "one line per head";
  EXPECT_EQ(GetLookAheadHeadWords(kHead)->queue->count, 0);
  EXPECT_TRUE(OnList(TimedWaitList)) << "answered at once: the step waits as before";
  // The queue and the node pool belong to the head and not to the fixture. They are emptied under
  // the lock before the head's words are overwritten, since the words hold the pointer to the
  // queue.
  env_.Locked([&] {
    (void)DiscardCncLookAhead(channel_);
    FreeLookAheadNodePool();
  });
  *GetLookAheadHeadWords(kHead) = LookAheadHeadWords{};
}

// Turns the fixture's channel into a stream channel by giving its record a stream part and setting
// the stream flag. The stream tracking is kept per head outside the record, so it is cleared both
// before and after each test.
class StreamBlockThreadTest : public HeadBlockThreadTest {
 protected:
  StreamBlockThreadTest() {
    env_.Locked([&] {
      record_->streamChannel =
          static_cast<IsoStreamChannel*>(AllocateBlock(sizeof(IsoStreamChannel)));
    });
    record_->streamFlag = 1;
    ClearCncStreamTracking(kHead);
  }
  ~StreamBlockThreadTest() override { ClearCncStreamTracking(kHead); }
  // Picks the completion events out of those the environment fired, so other events do not disturb
  // the counts.
  std::vector<FiredEvent> Posted() {
    std::vector<FiredEvent> posted;
    for (FiredEvent& e : env_.Events()) {
      if (e.name == "OnCompleteCommand") posted.push_back(e);
    }
    return posted;
  }
  IsoStreamChannel& Stream() { return *record_->streamChannel; }
  static CncStreamTracking& Tracking() { return *GetCncStreamTracking(kHead); }
};

// The request distance reached while the process is on and value 12 set: "ElementISOGet"
// with the current element and 1, the channel parked until its cycle start.
TEST_F(StreamBlockThreadTest, TheRequestDistanceAsksForElementsAndParksUntilTheCycleStart) {
  record_->currentElementNumber = 41;
  // Sets the four inputs of the request at once: the request distance in value 1, the process
  // switch, value 12, and the distance travelled since the last request.
  const auto arm = [&](double distance, double on, double twelve, double travelled) {
    Stream().values[1] = distance;
    Stream().processOn = on;
    Stream().values[12] = twelve;
    Tracking().distanceSinceRequest = travelled;
  };
  // Each row lacks one condition and must not ask: 9.5 is short of 10, a distance of 0 asks for
  // nothing even after 12, then the process is off, then value 12 is 0.
  for (const auto& [distance, on, twelve, travelled] : std::vector<std::array<double, 4>>{
           {10, 1, 1, 9.5}, {0, 1, 1, 12}, {10, 0, 1, 12}, {10, 1, 0, 12}}) {
    SCOPED_TRACE(::testing::Message()
                 << distance << " " << on << " " << twelve << " " << travelled);
    arm(distance, on, twelve, travelled);
    const int before = g_fake.executes;
    Pass();
    EXPECT_EQ(g_fake.executes, before + 1) << "no request: the block runs";
    EXPECT_TRUE(Posted().empty());
  }
  // Travelled equals the distance here, 10 of 10, so the request is due on reaching the distance
  // and not only past it.
  arm(10, 1, 1, 10);
  Pass();
  ASSERT_TRUE(OnList(HeldCommandList));
  EXPECT_EQ(channel_->resumeMode, 2);
  // The count starts again from zero at the request, so the next request falls due after a full
  // distance.
  EXPECT_EQ(Tracking().distanceSinceRequest, 0.0);
  const auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].messageText, "ElementISOGet");
  EXPECT_EQ(posted[0].firstParameter, 41);
  EXPECT_EQ(posted[0].secondParameter, 1);
  const int executes = g_fake.executes;
  Pass();
  EXPECT_EQ(g_fake.executes, executes) << "parked";
  // A parked channel is off the CNC list, so passes do not see it. The cycle start puts it back,
  // and the next pass runs the block that the request held up.
  CycleStartCncChannel(channel_);
  EXPECT_TRUE(OnList(CncChannelList));
  Pass();
  EXPECT_EQ(g_fake.executes, executes + 1);
}

// Opened in step mode: the first visit reports the element completion once and holds.
TEST_F(StreamBlockThreadTest, AStepModeStartReportsOneCompletionAndHolds) {
  channel_->stepMode = 1;
  channel_->stepArmed = kStreamStepArmed;
  record_->currentElementNumber = 0;
  record_->travelledLength = 7.5;
  Pass();
  EXPECT_TRUE(OnList(TimedWaitList)) << "held for the step";
  EXPECT_EQ(g_fake.executes, 0);
  // The visit replaces the stream marker with the plain armed value. That is why the second pass
  // below holds again without posting a second completion.
  EXPECT_EQ(channel_->stepArmed, 1);
  Tick();
  Pass();
  const auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].messageText, "ElementISOCompleted");
  EXPECT_EQ(posted[0].firstParameter, 0);
  ASSERT_TRUE(posted[0].variant.has_value());
  EXPECT_EQ(posted[0].variant->AsDoubles(), std::vector<double>{7.5});
  // The length goes out with the event, 7.5 here, and is then cleared so that the next completion
  // counts from zero.
  EXPECT_EQ(record_->travelledLength, 0.0);
}

// An element restart reached on a stream run without step mode: the client hears the stream
// stand once, and the restart block goes on from its first M group without waiting for a step.
TEST_F(StreamBlockThreadTest, AnElementRestartWithoutStepModeReportsOneCompletionAndRunsOn) {
  channel_->stepMode = 0;
  channel_->stepArmed = kPhaseElementRestart;
  // The marker stands both in the channel and in the block's phase. The channel's makes the pass
  // report the completion; the block's marks a restart block that is ready to run, so the read
  // count must stay the same.
  record_->currentBlock->cnc.execution.phase = kPhaseElementRestart;
  record_->currentElementNumber = 12;
  record_->travelledLength = 3.0;
  const int reads = g_fake.reads;
  Pass();
  EXPECT_EQ(g_fake.executes, 1) << "no step is waited for";
  EXPECT_EQ(g_fake.reads, reads) << "the restart block runs, no block is read";
  // Clearing the marker is what keeps the second pass from reporting the completion again.
  EXPECT_EQ(channel_->stepArmed, 0);
  Pass();
  const auto posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].messageText, "ElementISOCompleted");
  EXPECT_EQ(posted[0].firstParameter, 12);
}

// The delay is cut to whole ticks, 2.9 to 2, and not rounded to 3. The first block runs at once
// and the wait comes before the second: after one tick the channel is still parked, after two it
// is back on the list.
TEST_F(HeadBlockThreadTest, TimedSteppingWaitsTheTruncatedDelayBetweenBlocks) {
  env_.Locked([&] { SetTaskStepMode(channel_, 2, 2.9); });  // CHANGETIME 2.9 ms
  Pass();
  EXPECT_EQ(g_fake.executes, 1);
  Pass();
  ASSERT_TRUE(OnList(TimedWaitList));
  EXPECT_EQ(WindowLength(), 2u);
  Tick(1);
  EXPECT_TRUE(OnList(TimedWaitList)) << "1 ms of 2";
  Tick(1);
  ASSERT_TRUE(OnList(CncChannelList));
  Pass();
  EXPECT_EQ(g_fake.executes, 2);
}

// Counts visits until the channel is made to wait. A setting of 64 allows 64 x 20 = 1280 blocks,
// and visit 1281 is the wait. 1638 gives 32760 and 32761 in the same way. 5000 would give 100000,
// which is capped at 32766, so the wait comes at visit 32767.
TEST_F(HeadBlockThreadTest, TheConsecutiveBlockLimitMakesOnePassWait) {
  struct Case {
    int32_t setting;
    int visits;
  };
  for (const Case c : {Case{64, 1281}, Case{5000, 32767}, Case{1638, 32761}}) {
    Settings().NumeroIstruzioniMax = c.setting;
    channel_->stepCounter = 0;
    int visits = 0;
    // The bound of 40000 lies above the highest expected count, so a channel that never yields
    // fails the test instead of looping forever.
    while (OnList(CncChannelList) && visits < 40000) {
      Pass();
      ++visits;
    }
    EXPECT_EQ(visits, c.visits) << c.setting;
    EXPECT_TRUE(OnList(TimedWaitList));
    // The wait clears the counter, so the channel gets a full run of blocks after it.
    EXPECT_EQ(channel_->stepCounter, 0);
    Tick();
  }
}

// 1639 x 20 = 32780 is the first product past the cap and gives 32766, which leaves the visit
// after the limit within a signed 16-bit counter. Two thousand million times 20 does not fit 32
// bits and must still end at the cap. Zero and negative settings count as 1, which gives 20.
TEST(ConsecutiveBlockLimit, TwentyTimesTheSettingWithinTheCounter) {
  EXPECT_EQ(ConsecutiveBlockLimit(64), 1280);
  EXPECT_EQ(ConsecutiveBlockLimit(1638), 32760);
  EXPECT_EQ(ConsecutiveBlockLimit(1639), 32766);
  EXPECT_EQ(ConsecutiveBlockLimit(2000000000), 32766);
  EXPECT_EQ(ConsecutiveBlockLimit(0), 20);
  EXPECT_EQ(ConsecutiveBlockLimit(-5), 20);
}

// The two hold words stop the channel alike but differ in how the thread goes on. holdState asks
// for another pass after 100 ms, so its release is found by polling. holdCommand asks for none, so
// the thread needs a signal to look again. With both at zero the pass re-arms without a pause.
TEST_F(HeadBlockThreadTest, HoldWordsStopProgramChannelsAndDecideTheReArm) {
  SystemRunStateWords.holdState = 1;
  HeadPassEnd end = Pass();
  EXPECT_EQ(g_fake.executes, 0);
  EXPECT_TRUE(end.rearm);
  EXPECT_EQ(end.pauseMs, 100u);
  SystemRunStateWords.holdState = 0;
  SystemRunStateWords.holdCommand = 1;
  end = Pass();
  EXPECT_EQ(g_fake.executes, 0);
  EXPECT_FALSE(end.rearm) << "held by HOLD: asleep until something sets the event";
  // A channel without a program context still executes its current block.
  channel_->programContext = nullptr;
  Pass();
  EXPECT_EQ(g_fake.executes, 1);
  // The context goes back before the next pass, which must see a program channel again, and before
  // the fixture releases it.
  channel_->programContext = &context_;
  SystemRunStateWords.holdCommand = 0;
  end = Pass();
  EXPECT_TRUE(end.rearm);
  EXPECT_EQ(end.pauseMs, 0u);
}

// The finish of a pass sleeps on the simulated clock before it sets the worker's event, so it runs
// on its own thread. The loop waits until that sleep has begun; advancing the clock earlier would
// not count towards the 100 ms. At 99 ms the event is still unset, at 100 ms it is set.
TEST_F(HeadBlockThreadTest, AHeldMachineCostsOnePassEvery100Ms) {
  WorkerEvent(WorkerId::CncMachine).Reset();
  HeadPassEnd end;
  end.rearm = true;
  end.pauseMs = 100;
  std::thread thread([&] { FinishHeadBlockPass(end, WorkerId::CncMachine); });
  while (env_.clock.WaiterCount() == 0) std::this_thread::yield();
  env_.clock.Advance(99);
  EXPECT_FALSE(WorkerEvent(WorkerId::CncMachine).Wait(0));
  env_.clock.Advance(1);
  thread.join();
  EXPECT_TRUE(WorkerEvent(WorkerId::CncMachine).Wait(0));
}

// With its one channel moved to the held list, the CNC list is empty and the pass must not ask to
// be run again. The move back at the end gives the fixture its channel on the usual list.
TEST_F(HeadBlockThreadTest, AnEmptyListLeavesTheThreadAsleep) {
  env_.Locked([&] { CommandPool.MoveCommand(CncChannelList, HeldCommandList, channel_); });
  EXPECT_FALSE(Pass().rearm);
  env_.Locked([&] { CommandPool.MoveCommand(HeldCommandList, CncChannelList, channel_); });
}

// 9999 runs the program end, -112 ends the channel quietly, and -5 reports an error first. In each
// case the current block is released, and the absence of a block is what makes the pass end the
// process when it visits the channel again. The leading 0 gives each case one ordinary block
// before its result.
TEST_F(HeadBlockThreadTest, BlockStepResultsEndTheProgramOrTheChannel) {
  struct Case {
    int16_t result;
    int programEnds;
    int reports;
  };
  for (const Case c : {Case{9999, 1, 0}, Case{-112, 0, 0}, Case{-5, 0, 1}}) {
    g_fake = FakeKindState{};
    g_fake.results = {0, c.result};
    Pass();
    Pass();
    EXPECT_EQ(g_fake.executes, 2);
    EXPECT_EQ(g_fake.programEnds, c.programEnds) << c.result;
    EXPECT_EQ(g_fake.reports, c.reports) << c.result;
    EXPECT_EQ(record_->currentBlock, nullptr) << "released: the next visit ends the process";
    EXPECT_EQ(g_fake.ends, 1) << "the same pass visits it again and ends it";
    EXPECT_EQ(g_fake.endFlag, 0);
    // A fresh channel for the next case.
    env_.Locked([&] {
      ReleaseTwoNodeChannel(channel_, record_, nodes_);
      BuildTwoNodeChannel(kHead, context_, channel_, record_, nodes_);
    });
  }
}

// Two blocks are read and run by the first two passes. The third read answers 0, and that same
// pass runs the program end and then the process end.
TEST_F(HeadBlockThreadTest, TheProgramsEndWhenTheReaderHasNoFurtherBlock) {
  g_fake.blocksLeft = 2;
  Pass();
  Pass();
  Pass();
  EXPECT_EQ(g_fake.executes, 2);
  EXPECT_EQ(g_fake.programEnds, 1);
  EXPECT_EQ(g_fake.ends, 1);
}

// Walks over two members of the command through a pointer to member: the end request set to 1 and
// the channel state set to killed. Either must end the channel before a block runs, so the execute
// count stays 0. The end lets go of the channel, so each case builds a new one.
TEST_F(HeadBlockThreadTest, AnEndRequestOrAKillEndsTheChannelAtTheNextVisit) {
  for (int16_t CommandRecord::*word : {&CommandRecord::endRequest, &CommandRecord::channelState}) {
    g_fake = FakeKindState{};
    channel_->*word = word == &CommandRecord::endRequest ? int16_t{1} : kChannelKilled;
    Pass();
    EXPECT_EQ(g_fake.executes, 0);
    EXPECT_EQ(g_fake.ends, 1);
    EXPECT_EQ(record_->currentBlock, nullptr);
    env_.Locked([&] {
      ReleaseTwoNodeChannel(channel_, record_, nodes_);
      BuildTwoNodeChannel(kHead, context_, channel_, record_, nodes_);
    });
  }
}

// In step mode with file descriptor -1, freeStepWithoutFile decides. When it is set both passes
// run a block and no step is spent; when it is clear the second pass waits, so one block runs.
TEST_F(HeadBlockThreadTest, OnTheCncHeadABlockWithoutAnOpenFileTakesNoStep) {
  ProgramRecord program{};
  program.fileDescriptor = -1;  // a context that reads no file
  context_.program = &program;
  for (const bool cnc : {true, false}) {  // false: as the drilling and lathe threads do
    g_fake = FakeKindState{};
    kind_.freeStepWithoutFile = cnc;
    channel_->stepMode = 1;
    channel_->stepArmed = 0;
    Pass();
    Pass();
    EXPECT_EQ(g_fake.executes, cnc ? 2 : 1) << cnc;
    if (OnList(TimedWaitList)) Tick();
  }
  // program is a local variable, so the context must drop the pointer before the test returns.
  context_.program = nullptr;
}

TEST_F(HeadBlockThreadTest, AProcessEndThatKeepsTheCommandLeavesItOnTheList) {
  // The drilling end may keep its command (its units still finish): the walk goes on past it.
  kind_.endProcess = [](CommandRecord* g, int16_t, int16_t) {
    ++g_fake.ends;
    // Clearing the request keeps a later visit from ending the process again. Returning false
    // tells the walk that the command still exists and stays on its list.
    g->endRequest = 0;
    return false;
  };
  channel_->endRequest = 1;
  const HeadPassEnd end = Pass();
  EXPECT_EQ(g_fake.ends, 1) << "visited once in the pass";
  EXPECT_EQ(channel_->owner, CncChannelList);
  EXPECT_TRUE(end.rearm);
  g_fake.ends = 0;  // still ours: the fixture releases it
}

TEST_F(HeadBlockThreadTest, AHoleCountToolIsChangedWhenItsHolesReachItsLife) {
  // Static because the lambdas below capture nothing. Statics outlive the test body, so they are
  // set again on each run.
  static int macros = 0;
  static int preselections = 0;
  static int16_t motion = 0;
  macros = preselections = 0;
  motion = 0;
  kind_.holeTool = HoleToolInSpindle;
  kind_.runGmMacro = [](CommandRecord*, int16_t kind, int32_t) {
    macros += kind == kMacroWornOutTool ? 1 : 0;
    return int16_t{0};
  };
  kind_.queueToolLifeBlock = [](CommandRecord*, int16_t) {
    ++preselections;
    return int16_t{0};
  };
  // -999: the head's motion has not ended, the channel waits for it elsewhere.
  kind_.sendBlockMotion = [](CommandRecord* g) {
    if (motion == -999) CommandPool.MoveCommand(g->owner, TimedWaitList, g);
    return motion;
  };
  HeadArea& a = *GetHeadArea(kHead);
  a.toolInSpindle = 3;
  a.toolInSpindleRow = 2;
  a.tools[2].number = 3;
  a.tools[2].MaxLife = 5.0;
  a.tools[2].RealLife = 5.0;
  a.tools[2].Spec = 0.0;
  a.drillHolesSinceChange = 4;
  Pass();
  EXPECT_EQ(macros, 0) << "four holes of five";
  a.drillHolesSinceChange = 5;
  motion = -999;
  Pass();
  EXPECT_EQ(macros, 0);
  // The change could not go ahead while the motion was unfinished, so the area remembers it. The
  // retry happens on the visit after the channel is back on the CNC list.
  EXPECT_EQ(a.toolChangeRetry, 1);
  ASSERT_TRUE(OnList(TimedWaitList));
  env_.Locked([&] { CommandPool.MoveCommand(TimedWaitList, CncChannelList, channel_); });
  motion = 0;
  Pass();
  EXPECT_EQ(macros, 1) << "the retry changes it";
  EXPECT_EQ(preselections, 1);
  // Both the hole count and the tool's life are cleared with the change. Left at 5, the count
  // would call for another change on the next pass.
  EXPECT_EQ(a.drillHolesSinceChange, 0);
  EXPECT_EQ(a.tools[2].RealLife, 0.0);
  a.drillHolesSinceChange = 5;
  Pass();
  EXPECT_EQ(macros, 2) << "at once when the motion has ended";
  EXPECT_EQ(preselections, 2);
  EXPECT_EQ(a.drillHolesSinceChange, 0);
  a.tools[2].Spec = 1.0;  // a time tool: the holes do not count
  a.drillHolesSinceChange = 50;
  Pass();
  EXPECT_EQ(macros, 2);
}

// ---- the control word ----

// Digital points on a driver link: the values written, what reads answer, the requests.
class PointLink final : public DriverLink {
 public:
  // Installs itself as the current driver link for its lifetime, so point reads and writes from
  // the control word code end in the map below.
  PointLink() { SetCurrentDriverLink(this); }
  ~PointLink() override { SetCurrentDriverLink(nullptr); }
  // Completes the command at once by clearing status and pending, so no caller is left with an
  // open command.
  void SendDriverCommand(VosDrvCommandRecord* record) override {
    record->status = 0;
    record->pending = 0;
  }
  void SendServiceCommand(VosDrvServiceRecord* record) override { record->result = 0; }
  // Reads and writes share one map, so a bit the code clears is seen by the next read and by the
  // test. A point that was never written reads 0, because the map creates it with that value. The
  // request is stored before the values are filled in, so recorded reads are good for their code,
  // count and points, not for answers.
  int16_t SendPlcRequest(VosDrvPlcRecord* r) override {
    const auto code = static_cast<PlcCode>(r->code);
    requests.push_back(*r);
    for (int i = 0; i < r->count; ++i) {
      VosDrvPlcEntry& e = r->entries[i];
      if (code == PlcCode::ReadDigitalOutputs) e.value = outputs[e.point];
      if (code == PlcCode::WriteDigitalOutputs) outputs[e.point] = e.value;
    }
    return 0;
  }
  int Requests(PlcCode code) const {
    int n = 0;
    for (const auto& r : requests) n += r.code == static_cast<int16_t>(code) ? 1 : 0;
    return n;
  }
  std::map<int16_t, int16_t> outputs;
  std::vector<VosDrvPlcRecord> requests;
};

// Gives the head a control word and a status word made of declared output points. A point's number
// is 101 plus its slot: bit 8 of the word is slot 18, number 119. Tests drive the word through
// Bit() and read the answer through StatusBit().
class HeadControlWordTest : public HeadBlockThreadTest {
 protected:
  static constexpr int16_t kWordSlot = 10;    // OUT_CMD.0 .. .31
  static constexpr int16_t kStatusSlot = 60;  // OUT_STATO.0 .. .7
  static constexpr int16_t kNumberBase = 101;

  HeadControlWordTest() {
    for (int i = 0; i < 32; ++i) Declare(kWordSlot + i, word_[i]);
    for (int i = 0; i < 8; ++i) Declare(kStatusSlot + i, status_[i]);
    head_.headNumber = 0;
    head_.controlBitCount = 16;
    head_.controlInput = {1, 2, kWordSlot};
    head_.controlOutput = {1, 2, kStatusSlot};
    CncHeadTable[0] = &head_;
    CncHeadCount = 1;
    nodes_[1]->cncHeadLink->headNumber = 9;  // one control word: the second node has none
    // Bit 0 is the run permission and holds the channel while it reads 0, so it is set here for
    // the tests that are about other bits.
    Bit(0, 1);
  }
  // The global tables point at members of this fixture, so the entries are cleared before those
  // members are destroyed. Slots 0 to 99 cover the declared ones, the highest of which is 67.
  ~HeadControlWordTest() override {
    CncHeadTable[0] = nullptr;
    CncHeadCount = 0;
    for (int s = 0; s < 100; ++s) DigitalOutputTable[s] = nullptr;
  }
  void Declare(int slot, IoPointDefinition& point) {
    point = IoPointDefinition{};
    point.number = static_cast<int16_t>(kNumberBase + slot);
    DigitalOutputTable[slot] = &point;
  }
  void Bit(int bit, int16_t value) {
    points_.outputs[static_cast<int16_t>(kNumberBase + kWordSlot + bit)] = value;
  }
  int16_t WordBit(int bit) {
    return points_.outputs[static_cast<int16_t>(kNumberBase + kWordSlot + bit)];
  }
  int16_t StatusBit(int bit) {
    return points_.outputs[static_cast<int16_t>(kNumberBase + kStatusSlot + bit)];
  }
  // One pass, and back from a pass wait.
  void PassAndReturn() {
    Pass();
    if (OnList(TimedWaitList)) Tick();
  }

  PointLink points_;
  HeadSettings head_{};
  IoPointDefinition word_[32];
  IoPointDefinition status_[8];
};

// The hold is taken before the block step, so no block runs while bit 0 is 0, and the status shows
// active and hold together. Bit 9 holds in the same way in the middle of the program, and clearing
// it lets the next pass run block 2.
TEST_F(HeadControlWordTest, RunPermissionAtZeroHoldsUntilTheWordReadsOne) {
  Bit(0, 0);
  for (int i = 0; i < 3; ++i) {
    Pass();
    ASSERT_TRUE(OnList(TimedWaitList)) << i;
    Tick();
  }
  EXPECT_EQ(g_fake.executes, 0);
  EXPECT_EQ(StatusBit(0), 1) << "active";
  EXPECT_EQ(StatusBit(1), 1) << "hold";
  Bit(0, 1);
  Pass();
  EXPECT_EQ(g_fake.executes, 1);
  EXPECT_EQ(StatusBit(1), 0);
  Bit(9, 1);  // another hold bit, given while the program runs
  PassAndReturn();
  EXPECT_EQ(g_fake.executes, 1);
  Bit(9, 0);
  Pass();
  EXPECT_EQ(g_fake.executes, 2);
}

// Bit 2 is step mode and bit 8 the step pulse. The pass clears the pulse in the point itself, or
// one pulse would grant a block on each visit. The counts go 1 after the first pulse, still 1
// after three visits, 2 after the second pulse, and 4 after two free passes.
TEST_F(HeadControlWordTest, StepBitRunsOneBlockPerPulseAndThePulseIsClearedAtItsSource) {
  Bit(2, 1);
  Bit(8, 1);
  Pass();
  EXPECT_EQ(g_fake.executes, 1);
  EXPECT_EQ(WordBit(8), 0);
  EXPECT_EQ(StatusBit(2), 1);
  for (int i = 0; i < 3; ++i) PassAndReturn();
  EXPECT_EQ(g_fake.executes, 1) << "held in step mode until the next pulse";
  Bit(8, 1);
  PassAndReturn();
  EXPECT_EQ(g_fake.executes, 2);
  EXPECT_EQ(WordBit(8), 0);
  Bit(2, 0);
  Pass();
  Pass();
  EXPECT_EQ(g_fake.executes, 4) << "out of step mode";
}

// The stop is taken before the block step, so the count stays at 1 while the program end and the
// process end both run in that pass. The stop bit is cleared at its source, like the step pulse.
TEST_F(HeadControlWordTest, StopBitEndsTheProgramAtThatVisitAndTheStatusShowsIt) {
  Pass();
  EXPECT_EQ(g_fake.executes, 1);
  Bit(3, 1);
  Pass();
  EXPECT_EQ(g_fake.executes, 1);
  EXPECT_EQ(g_fake.programEnds, 1);
  EXPECT_EQ(g_fake.ends, 1);
  EXPECT_EQ(WordBit(3), 0);
  EXPECT_EQ(StatusBit(3), 1);
}

TEST_F(HeadControlWordTest, ASixteenBitWordReadsSixteenPointsAndThirtyTwoReadsTwoBatches) {
  Bit(20, 1);  // a hold bit's place in a 32-point word: nothing in a 16-point one
  Bit(17, 1);
  Pass();
  EXPECT_EQ(g_fake.executes, 1);
  for (const auto& r : points_.requests) {
    if (r.code != static_cast<int16_t>(PlcCode::ReadDigitalOutputs)) continue;
    EXPECT_EQ(r.count, 16);
    for (int i = 0; i < r.count; ++i) EXPECT_LT(r.entries[i].point, kNumberBase + kWordSlot + 16);
  }
  head_.controlBitCount = 32;
  // The head keeps what it took from the settings. Without clearing this mark the new bit count of
  // 32 would not be seen.
  record_->headList->control.setUp = 0;  // taken again from the settings
  points_.requests.clear();
  Pass();
  // 32 points are read as two requests. Bits 17 and 20 are still set from above, so the second
  // executed block shows that they hold nothing in a 32-point word either.
  EXPECT_EQ(points_.Requests(PlcCode::ReadDigitalOutputs), 2);
  EXPECT_EQ(g_fake.executes, 2) << "points 16-31 hold nothing";
}

// The first pass writes the status because the channel became active. The two passes after it
// change no bit and send nothing, and setting bit 5 then costs one write.
TEST_F(HeadControlWordTest, TheStatusIsWrittenOnlyWhenABitChanged) {
  Pass();
  const int writes = points_.Requests(PlcCode::WriteDigitalOutputs);
  Pass();
  Pass();
  EXPECT_EQ(points_.Requests(PlcCode::WriteDigitalOutputs), writes);
  Bit(5, 1);
  Pass();
  EXPECT_EQ(points_.Requests(PlcCode::WriteDigitalOutputs), writes + 1);
  EXPECT_EQ(StatusBit(5), 1);
  EXPECT_EQ(status_[5].lastValue, 1);
}

TEST_F(HeadControlWordTest, ThePointsOutsideTheTableReadZeroAndTheResetTurnsTheOutputOff) {
  // The word begins four slots before the end of the table, so its first bits fall on slots
  // without a point and the later ones past the table. The run permission then reads 0, and the
  // channel holds instead of running on a word that is not there.
  head_.controlInput = {1, 2, static_cast<int16_t>(kDigitalPointSlots - 4)};
  points_.outputs.clear();
  Pass();
  EXPECT_EQ(g_fake.executes, 0) << "bit 0 has no point: it reads 0 and holds";
  EXPECT_EQ(StatusBit(0), 1);
  env_.Locked([&] { ResetCncBlockPoints(channel_); });
  EXPECT_EQ(StatusBit(0), 0);
  EXPECT_EQ(StatusBit(1), 1) << "the other status points keep their values";
}

}  // namespace
}  // namespace server_testing
