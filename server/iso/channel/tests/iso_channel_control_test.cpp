// The kill, hold and cycle start of ISO channels through the records the driver (or the
// Caldor module) receives, the tapping block's stopping phase, the pending marker, the step
// modes, and GetSubSystemStatus.
#include "server/iso/channel/iso_channel_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "server/config/element_definitions.h"
#include "server/config/head_areas.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/drive_buses.h"
#include "server/executive/channel_records.h"
#include "server/executive/com_object_state.h"
#include "server/executive/global_operations.h"
#include "server/executive/motion_signal_rows.h"
#include "server/iso/dispatch/iso_executive_services.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/tool_life.h"
#include "server/records/command_lists.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/fake_executive_services.h"
#include "server/testing/recording_driver_link.h"

namespace server_testing {
namespace {

struct ModuleCall {
  int type;
  std::vector<uint8_t> bytes;
};
std::vector<ModuleCall> g_moduleCalls;

int CaldorHandler(int, VosDrvCommandRecord* request, int type) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(request);
  g_moduleCalls.push_back({type, std::vector<uint8_t>(bytes, bytes + request->length)});
  return 1;
}

// As above, answering a queue status of three blocks with block 1 in progress.
int CaldorWithQueue(int token, VosDrvCommandRecord* request, int type) {
  if (type == kQueueStatusCode) {
    auto* status = reinterpret_cast<QueueStatusRecord*>(request);
    status->writeCount = 3;
    status->readCount = 1;
  }
  return CaldorHandler(token, request, type);
}

class IsoChannelControlTest : public ::testing::Test {
 protected:
  IsoChannelControlTest() {
    g_moduleCalls.clear();
    PrepareHeadAreas();
  }
  ~IsoChannelControlTest() override {
    env_.Locked([&] {
      for (CommandRecord* c : made_) {
        ForgetIsoFields(c);
        if (c->cncChannel != nullptr) {
          ReleaseIsoChannelRecord(c->cncChannel);
          c->cncChannel = nullptr;
        }
        c->latheChannel = nullptr;
      }
    });
    ResetDriveBuses();
  }

  // A CNC channel command on list with nodes whose commands hold the motion handles (0: none).
  CommandRecord* Channel(CommandList* list, std::vector<int16_t> nodeHandles, int16_t head = 2) {
    CommandRecord* channel = nullptr;
    env_.Locked([&] {
      channel = CommandPool.NewCommand(list);
      channel->ownerKind = kOwnerCncHead;
      channel->cncChannel = AllocIsoChannelRecord();
      channel->cncChannel->headNumber = head;
      made_.push_back(channel);
      uint32_t bit = 1;
      for (int16_t handle : nodeHandles) {
        CommandRecord* node = CommandPool.NewCommand(CncChannelList);
        node->ownerKind = kOwnerCncHead;
        node->handle = handle;
        node->cncHeadLink = AddChannelHead(channel->cncChannel, channel, node, bit);
        bit <<= 1;
        made_.push_back(node);
      }
    });
    return channel;
  }
  // A loaded tool in the spindle of a head with the tool-life switch on: 60 minutes of life,
  // 10 left, its clock stamped now.
  ToolRow& ToolInSpindle(HeadArea& area, int16_t number) {
    area.toolLifeSwitch = 1;
    area.toolInSpindle = number;
    area.toolInSpindleRow = static_cast<int16_t>(number - 1);
    ToolRow& tool = area.tools[number - 1];
    tool.number = number;
    tool.MaxLife = 60.0;
    tool.RealLife = 10.0;
    StampToolLife(area, env_.clock.TickCount());
    return tool;
  }
  static ChannelHeadRecord* NodeRecord(CommandRecord* channel, size_t i) {
    ChannelHeadRecord* node = channel->cncChannel->headList;
    for (; node != nullptr && i > 0; --i) node = node->next;
    return node;
  }
  static CommandRecord* Node(CommandRecord* channel, size_t i) {
    return NodeRecord(channel, i)->headCommand;
  }
  static int32_t Count() { return ProcessStepList->list.count; }
  std::vector<RecordedCommand> Motions() const { return driver_.WithCode(kChannelMotionCode); }

  AutomationTaskEnvironment env_;
  FakeExecutiveServices executive_;
  RecordingDriverLink driver_;
  std::vector<CommandRecord*> made_;
};

TEST_F(IsoChannelControlTest, HoldParksTheChannelAndItsNodesOnce) {
  CommandRecord* channel = Channel(CncChannelList, {11, 0});
  GetHeadArea(2)->runState[0] = 3;
  HoldCncChannel(channel);
  EXPECT_EQ(channel->owner, HeldCommandList);
  EXPECT_EQ(channel->savedList, CncChannelList);
  EXPECT_EQ(channel->channelState, kChannelHeld);
  EXPECT_EQ(Node(channel, 0)->owner, HeldCommandList);
  EXPECT_EQ(Node(channel, 1)->owner, HeldCommandList) << "parked even without a handle";
  EXPECT_EQ(GetHeadArea(2)->runState[0], 5);
  EXPECT_EQ(GetHeadArea(2)->runState[1], 3);
  const auto motions = Motions();
  ASSERT_EQ(motions.size(), 1u);
  EXPECT_EQ(FieldAt<int16_t>(motions[0].bytes, 10), 56);
  EXPECT_EQ(FieldAt<int16_t>(motions[0].bytes, 12), 145);
  EXPECT_EQ(FieldAt<int16_t>(motions[0].bytes, 14), 11);
  EXPECT_EQ(FieldAt<double>(motions[0].bytes, 16), 10.0);
  EXPECT_EQ(Count(), 0) << "an immediate answer recycles the pseudo-command";

  // Held, or being killed: a hold does nothing.
  HoldCncChannel(channel);
  CommandRecord* killed = Channel(CncChannelList, {12});
  killed->channelState = kChannelKilled;
  HoldCncChannel(killed);
  EXPECT_EQ(Motions().size(), 1u);
  EXPECT_EQ(killed->owner, CncChannelList);

  // The cycle start brings both back and resumes the node that owns a handle.
  CycleStartCncChannel(channel);
  EXPECT_EQ(channel->owner, CncChannelList);
  EXPECT_EQ(channel->channelState, kChannelRunning);
  EXPECT_EQ(Node(channel, 0)->owner, CncChannelList);
  EXPECT_EQ(GetHeadArea(2)->runState[0], 3);
  ASSERT_EQ(Motions().size(), 2u);
  EXPECT_EQ(FieldAt<int16_t>(Motions()[1].bytes, 12), 18);
  EXPECT_EQ(FieldAt<double>(Motions()[1].bytes, 16), 100.0);
}

// A node between the phases of a canned cycle that holds only at its end is asked to hold
// there (the cycle's end performs it); the channel and the other nodes are parked at once.
TEST_F(IsoChannelControlTest, ANodeInACycleIsAskedToHoldAtItsEnd) {
  CommandRecord* channel = Channel(CncChannelList, {11, 12});
  Node(channel, 1)->inCycle = 1;
  HoldCncChannel(channel);
  EXPECT_EQ(channel->owner, HeldCommandList);
  EXPECT_EQ(Node(channel, 0)->owner, HeldCommandList);
  EXPECT_EQ(Node(channel, 1)->owner, CncChannelList) << "the cycle goes on to its end";
  EXPECT_EQ(Node(channel, 1)->holdRequest, 2);
  ASSERT_EQ(Motions().size(), 1u) << "a hold request for the parked node only";
  EXPECT_EQ(FieldAt<int16_t>(Motions()[0].bytes, 14), 11);

  // The cycle's end holds the node as the cycle steps do; the cycle start runs it again, so
  // that its next step completes it to its return list.
  CommandRecord* cycling = Node(channel, 1);
  env_.Locked([&] {
    cycling->resumeMode = cycling->holdRequest;
    cycling->savedList = cycling->owner;
    CommandPool.MoveCommand(cycling->owner, HeldCommandList, cycling);
  });
  CycleStartCncChannel(channel);
  EXPECT_EQ(cycling->owner, CncChannelList);
  EXPECT_EQ(cycling->resumeMode, kResumeNormal) << "still held, its completion would park it";
}

// The hold charges the life of the tool in the spindle on the head's tool rows; the cycle
// start takes a new stamp, so the time held is not charged.
TEST_F(IsoChannelControlTest, HoldChargesTheToolLifeAndCycleStartRestartsItsClock) {
  CommandRecord* channel = Channel(CncChannelList, {11});
  HeadArea& area = *GetHeadArea(2);
  ToolRow& tool = ToolInSpindle(area, 5);
  env_.clock.Advance(2 * 60000);
  HoldCncChannel(channel);
  EXPECT_EQ(tool.RealLife, 8.0);
  EXPECT_EQ(area.toolLifeStamp, env_.clock.TickCount());
  env_.clock.Advance(10 * 60000);  // held
  CycleStartCncChannel(channel);
  EXPECT_EQ(area.toolLifeStamp, env_.clock.TickCount());
  EXPECT_EQ(tool.RealLife, 8.0);
  env_.clock.Advance(60000);
  HoldCncChannel(channel);
  EXPECT_EQ(tool.RealLife, 7.0);

  // With the switch off neither charges nor stamps.
  CycleStartCncChannel(channel);
  area.toolLifeSwitch = 0;
  const uint32_t stamp = area.toolLifeStamp;
  env_.clock.Advance(60000);
  HoldCncChannel(channel);
  CycleStartCncChannel(channel);
  EXPECT_EQ(tool.RealLife, 7.0);
  EXPECT_EQ(area.toolLifeStamp, stamp);
}

// On a drilling head only a time tool (Spec not 0) is charged; a hole-count tool is not.
TEST_F(IsoChannelControlTest, ADrillingHoldChargesOnlyATimeTool) {
  CommandRecord* drill = nullptr;
  IsoChannelRecord* record = nullptr;
  env_.Locked([&] {
    drill = CommandPool.NewCommand(DrillChildWaitList);
    drill->ownerKind = kOwnerDrillHead;
    record = AllocIsoChannelRecord();
    record->headNumber = 3;
    drill->drillChannel = record;
  });
  HeadArea& area = *GetHeadArea(3);
  ToolRow& tool = ToolInSpindle(area, 2);
  env_.clock.Advance(60000);
  HoldDrillChannel(drill);
  EXPECT_EQ(tool.RealLife, 10.0) << "Spec 0: a hole-count tool";
  CycleStartDrillChannel(drill);
  tool.Spec = 1.0;
  env_.clock.Advance(60000);
  HoldDrillChannel(drill);
  EXPECT_EQ(tool.RealLife, 9.0);
  env_.Locked([&] {
    ForgetIsoFields(drill);
    drill->drillChannel = nullptr;
    ReleaseIsoChannelRecord(record);
  });
}

TEST_F(IsoChannelControlTest, APendingAnswerWaitsAndBlocksTheChannel) {
  driver_.Answer(kChannelMotionCode, {{0, 1}, {0, 1}, {0, 0}});
  CommandRecord* channel = Channel(CncChannelList, {11});
  HoldCncChannel(channel);
  EXPECT_EQ(channel->pendingMarker, kPendingMarker);
  ASSERT_EQ(MotionWaitList->list.count, 1);
  const CommandRecord* pseudo = CommandPool.ListGetAt(MotionWaitList, 1);
  EXPECT_EQ(pseudo->commandCode, 17);
  EXPECT_NE(pseudo->requestArgument, nullptr);
  EXPECT_EQ(pseudo->servedCommand, channel);
  CycleStartCncChannel(channel);
  env_.Locked([&] { StopIsoCncChannel(channel); });
  EXPECT_EQ(Motions().size(), 1u) << "nothing while the marker is set";
  EXPECT_EQ(channel->owner, HeldCommandList);

  // The motion signal's polls: still pending, then done; the channel takes requests again.
  HandleMotionEvent();
  EXPECT_EQ(channel->pendingMarker, kPendingMarker);
  HandleMotionEvent();
  EXPECT_EQ(MotionWaitList->list.count, 0);
  EXPECT_EQ(channel->pendingMarker, 0);
  const size_t sent = Motions().size();
  CycleStartCncChannel(channel);
  EXPECT_GT(Motions().size(), sent) << "the cycle start goes out once the hold has ended";
}

// The channel motion commands sent with one sub-code (polls of a waiting one included).
size_t SentWithSubCode(const std::vector<RecordedCommand>& motions, int16_t subCode) {
  return static_cast<size_t>(std::count_if(motions.begin(), motions.end(), [&](const auto& m) {
    return FieldAt<int16_t>(m.bytes, 12) == subCode;
  }));
}

// A Start while the holds of a channel's two heads are still pending at the driver (which
// refuses a resume then) is kept: it goes out when the last of them has ended, not at the
// first.
TEST_F(IsoChannelControlTest, AStartWhileTheHoldIsPendingGoesWhenTheLastHoldHasEnded) {
  executive_.onChannelRequestsEnded = TakeAwaitedRequest;
  // Hold 11 and hold 12 wait; the first signal ends 11's, the second 12's.
  driver_.Answer(kChannelMotionCode, {{0, 1}, {0, 1}, {0, 0}, {0, 1}, {0, 0}});
  CommandRecord* channel = Channel(CncChannelList, {11, 12});
  GetHeadArea(2)->runState[0] = 3;
  HoldCncChannel(channel);
  ASSERT_EQ(channel->pendingMarker, kPendingMarker);
  CycleStartCncChannel(channel);
  EXPECT_EQ(SentWithSubCode(Motions(), 18), 0u) << "the driver would refuse it";
  EXPECT_EQ(channel->owner, HeldCommandList);

  env_.Locked([] { HandleMotionEvent(); });
  EXPECT_EQ(channel->pendingMarker, kPendingMarker) << "head 12's hold still runs";
  EXPECT_EQ(SentWithSubCode(Motions(), 18), 0u);
  EXPECT_EQ(channel->owner, HeldCommandList);

  env_.Locked([] { HandleMotionEvent(); });
  const auto motions = Motions();
  ASSERT_EQ(SentWithSubCode(motions, 18), 2u) << "the Start is taken once both holds ended";
  EXPECT_EQ(FieldAt<int16_t>(motions[motions.size() - 2].bytes, 14), 11);
  EXPECT_EQ(FieldAt<int16_t>(motions.back().bytes, 14), 12);
  EXPECT_EQ(channel->owner, CncChannelList);
  EXPECT_EQ(channel->channelState, kChannelRunning);
  EXPECT_EQ(Node(channel, 1)->owner, CncChannelList);
  EXPECT_EQ(GetHeadArea(2)->runState[0], 3);
  EXPECT_EQ(channel->awaitedRequest, kAwaitedNone);
}

// What the operator presses while a hold or a resume of the channel is still pending at the
// driver, which refuses a stop or a resume meanwhile: nothing is sent until the request has
// ended, then the kill always goes (over a Start on either side of it), and otherwise the
// later of Hold and Start wins.
TEST_F(IsoChannelControlTest, WhatIsPressedDuringAPendingHoldOrResumeIsTakenWhenItEnds) {
  executive_.onChannelRequestsEnded = TakeAwaitedRequest;
  struct Case {
    const char* name;
    bool resumePending;           // else the hold is pending
    const char* presses;          // K kill, H hold, S start, in turn
    size_t kills, holds, starts;  // sent once the request has ended
    int16_t state;
  };
  const Case cases[] = {
      {"kill during the hold", false, "K", 1, 0, 0, kChannelKilled},
      {"kill during the resume", true, "K", 1, 0, 0, kChannelKilled},
      {"start then kill during the hold", false, "SK", 1, 0, 0, kChannelKilled},
      {"kill then start during the hold", false, "KS", 1, 0, 0, kChannelKilled},
      {"kill then hold during the resume", true, "KH", 1, 0, 0, kChannelKilled},
      {"start then hold during the hold", false, "SH", 0, 0, 0, kChannelHeld},
      {"hold during the resume", true, "H", 0, 1, 0, kChannelHeld},
      {"hold then start during the resume", true, "HS", 0, 0, 0, kChannelRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hold waits, or goes at once and the resume waits; the signal's poll ends it.
    driver_.Answer(kChannelMotionCode, c.resumePending
                                           ? std::vector<DriverAnswer>{{0, 0}, {0, 1}, {0, 0}}
                                           : std::vector<DriverAnswer>{{0, 1}, {0, 0}});
    CommandRecord* channel = Channel(CncChildWaitList, {11});
    HoldCncChannel(channel);
    if (c.resumePending) CycleStartCncChannel(channel);
    ASSERT_EQ(channel->pendingMarker, kPendingMarker);
    const auto before = Motions();
    env_.Locked([&] {
      for (const char* p = c.presses; *p != '\0'; ++p) {
        if (*p == 'K') StopIsoCncChannel(channel);
        if (*p == 'H') HoldCncChannel(channel);
        if (*p == 'S') CycleStartCncChannel(channel);
      }
    });
    EXPECT_EQ(Motions().size(), before.size()) << "nothing goes while the request is pending";
    env_.Locked([] { HandleMotionEvent(); });
    // What went out since, but the signal's one poll of the pending request (sent last).
    const auto motions = Motions();
    std::vector<RecordedCommand> after(motions.begin() + static_cast<long>(before.size()),
                                       motions.end());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().Id(), before.back().Id()) << "the poll";
    EXPECT_EQ(FieldAt<int16_t>(after.front().bytes, 12), FieldAt<int16_t>(before.back().bytes, 12));
    after.erase(after.begin());
    EXPECT_EQ(SentWithSubCode(after, 16), c.kills);
    EXPECT_EQ(SentWithSubCode(after, 145), c.holds);
    EXPECT_EQ(SentWithSubCode(after, 18), c.starts);
    for (const auto& m : after) EXPECT_EQ(FieldAt<int16_t>(m.bytes, 14), 11);
    EXPECT_EQ(channel->channelState, c.state);
    if (c.state == kChannelHeld) EXPECT_EQ(channel->owner, HeldCommandList);
    if (c.state == kChannelRunning) EXPECT_EQ(channel->owner, CncChildWaitList);
    EXPECT_EQ(channel->awaitedRequest, kAwaitedNone);
  }
}

// The kill of a held channel takes it and its nodes back to their lists, still killed:
// held, the node's stop end would never be seen nor the channel walked to its end. A kill
// the driver refuses at once leaves nothing pending there, and the next kill goes out again.
TEST_F(IsoChannelControlTest, AKilledHeldChannelGoesBackToItsListsAndAKillRefusedGoesAgain) {
  driver_.Answer(kChannelMotionCode, {{0, 0}, {60, 0}, {0, 1}});
  CommandRecord* channel = Channel(CncChildWaitList, {11});
  HoldCncChannel(channel);
  ASSERT_EQ(channel->owner, HeldCommandList);
  env_.Locked([&] { StopIsoCncChannel(channel); });
  EXPECT_EQ(channel->owner, CncChildWaitList);
  EXPECT_EQ(channel->savedList, nullptr);
  EXPECT_EQ(Node(channel, 0)->owner, CncChannelList);
  EXPECT_EQ(channel->channelState, kChannelKilled);
  EXPECT_EQ(Node(channel, 0)->channelState, kChannelKilled);
  EXPECT_EQ(channel->pendingMarker, 0);
  EXPECT_EQ(MotionWaitList->list.count, 0) << "refused: nothing waits";
  env_.Locked([&] { StopIsoCncChannel(channel); });
  EXPECT_EQ(SentWithSubCode(Motions(), 16), 2u);
  EXPECT_EQ(MotionWaitList->list.count, 1) << "the second kill waits for its end";
}

// A stop, hold or resume the driver refuses, at once or at the end of its wait, reaches the
// operator with "Errore in attesa TKM:" and the status; the step's sub-code is the message's
// number, so a hold and a resume read apart. Status 1002 is the driver's yes.
TEST_F(IsoChannelControlTest, ARefusedStopHoldOrResumeIsReportedWithItsStepsCode) {
  Settings().TimeBeforeSendErrorToGUI = 0;  // reports reach the clients as Evento 5
  env_.clock.Advance(1);
  struct Case {
    const char* name;
    std::vector<DriverAnswer> answers;  // the request, then its polls
    int16_t subCode;
    int16_t status;  // 0: nothing reported
  };
  const Case cases[] = {
      {"hold refused at once", {{64, 0}}, 145, 64},
      {"resume refused at once", {{0, 0}, {64, 0}}, 18, 64},
      {"kill refused at once", {{1001, 0}}, 16, 1001},
      {"hold refused at the end of its wait", {{0, 1}, {60, 0}}, 145, 60},
      {"resume refused at the end of its wait", {{0, 0}, {0, 1}, {43, 0}}, 18, 43},
      {"hold accepted with 1002", {{1002, 0}}, 145, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver_.Answer(kChannelMotionCode, c.answers);
    const size_t seen = env_.Events().size();
    CommandRecord* channel = Channel(CncChannelList, {11});
    if (c.subCode == 16) {
      env_.Locked([&] { CommandPool.MoveCommand(channel->owner, CncChildWaitList, channel); });
      env_.Locked([&] { StopIsoCncChannel(channel); });
    } else {
      HoldCncChannel(channel);
      env_.Locked([] { HandleMotionEvent(); });
      if (c.subCode == 18) CycleStartCncChannel(channel);
      env_.Locked([] { HandleMotionEvent(); });
    }
    std::vector<std::pair<std::string, double>> reports;
    const auto events = env_.Events();
    for (size_t i = seen; i < events.size(); ++i) {
      if (events[i].name == "Evento" && events[i].kind == 5)
        reports.emplace_back(events[i].text, events[i].value);
    }
    if (c.status == 0) {
      EXPECT_TRUE(reports.empty());
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, "Errore in attesa TKM:" + std::to_string(c.status));
    EXPECT_EQ(reports[0].second, c.subCode);
  }
}

TEST_F(IsoChannelControlTest, KillOfAHeldChannelSendsOneKillPerNodeWithItsOwnPseudoHandle) {
  driver_.Answer(kChannelMotionCode, {{0, 1}});  // both wait: their handles are both in use
  CommandRecord* channel = Channel(HeldCommandList, {21, 22});
  env_.Locked([&] { StopIsoCncChannel(channel); });
  const auto motions = Motions();
  ASSERT_EQ(motions.size(), 2u);
  EXPECT_EQ(FieldAt<int16_t>(motions[0].bytes, 14), 21);
  EXPECT_EQ(FieldAt<int16_t>(motions[1].bytes, 14), 22);
  for (const auto& m : motions) {
    EXPECT_EQ(FieldAt<int16_t>(m.bytes, 12), 16);
    EXPECT_EQ(FieldAt<double>(m.bytes, 16), 100.0);
    EXPECT_GE(m.Id(), 5000);
    EXPECT_LE(m.Id(), 5999);
  }
  EXPECT_NE(motions[0].Id(), motions[1].Id());
  EXPECT_EQ(MotionWaitList->list.count, 2);
  EXPECT_EQ(channel->channelState, kChannelKilled);
  EXPECT_EQ(Node(channel, 1)->channelState, kChannelKilled);
  EXPECT_TRUE(executive_.CallsOf("EndIsoProcessCnc").empty()) << "it ends when the stops complete";
}

TEST_F(IsoChannelControlTest, HoldAndCycleStartReachBothNodeHandlesOfTheChain) {
  CommandRecord* channel = Channel(CncChannelList, {11, 12});
  HoldCncChannel(channel);
  CycleStartCncChannel(channel);
  const auto motions = Motions();
  ASSERT_EQ(motions.size(), 4u);
  const int16_t subCodes[4] = {145, 145, 18, 18};
  const int16_t targets[4] = {11, 12, 11, 12};
  for (size_t i = 0; i < motions.size(); ++i) {
    EXPECT_EQ(FieldAt<int16_t>(motions[i].bytes, 12), subCodes[i]) << i;
    EXPECT_EQ(FieldAt<int16_t>(motions[i].bytes, 14), targets[i]) << i;
  }
}

// With the server's own end: the kill reaches both node handles through the node chain and
// the channel ends once, its nodes and record gone.
TEST_F(IsoChannelControlTest, AKilledChannelOnTheRealChainEndsOnce) {
  IsoExecutiveServices services;
  SetExecutiveServices(&services);
  CommandRecord* channel = Channel(CncChildWaitList, {21, 22});
  Node(channel, 1)->endsWith = channel;
  const int32_t stepping = ProcessStepList->list.count;
  env_.Locked([&] { StopIsoCncChannel(channel); });
  const auto motions = Motions();
  ASSERT_EQ(motions.size(), 2u);
  EXPECT_EQ(FieldAt<int16_t>(motions[0].bytes, 14), 21);
  EXPECT_EQ(FieldAt<int16_t>(motions[1].bytes, 14), 22);
  EXPECT_EQ(CncChildWaitList->list.count, 0) << "the channel ended and was recycled";
  EXPECT_EQ(CncChannelList->list.count, 0) << "its node commands with it";
  EXPECT_EQ(ProcessStepList->list.count, stepping);
  SetExecutiveServices(&executive_);
  made_.clear();
}

// The node's tapping cycle record, as the cycle set-up hangs it on the node (freed with it).
CannedCycleRecord& TapOn(CommandRecord* node, int16_t phase, int16_t synchronous) {
  auto* cycle = static_cast<CannedCycleRecord*>(AllocateBlock(sizeof(CannedCycleRecord)));
  std::memcpy(cycle->cycleWord, "G84 ", 5);
  cycle->phase = phase;
  cycle->synchronous = synchronous;
  node->cannedCycle = cycle;
  return *cycle;
}

TEST_F(IsoChannelControlTest, ATappingCycleStopsOnlyInItsStoppingPhase) {
  CommandRecord* channel = Channel(CncChildWaitList, {31, 32});
  CannedCycleRecord& tap = TapOn(Node(channel, 0), 3, 0);
  env_.Locked([&] { StopIsoCncChannel(channel); });
  EXPECT_EQ(Node(channel, 0)->channelState, kChannelKilled);
  EXPECT_EQ(tap.phase, 3);
  ASSERT_EQ(Motions().size(), 1u) << "the tapping node is passed over, the next one killed";
  EXPECT_EQ(FieldAt<int16_t>(Motions()[0].bytes, 14), 32);
  EXPECT_TRUE(driver_.WithCode(kPlainStopCode).empty());

  env_.Locked([&] { StopIsoCncChannel(channel); });
  EXPECT_EQ(tap.phase, 4) << "the second kill moves the cycle record's phase on";
  const auto stops = driver_.WithCode(kPlainStopCode);
  ASSERT_EQ(stops.size(), 2u) << "that node and every later one";
  EXPECT_EQ(stops[0].Id(), 31);
  EXPECT_EQ(stops[1].Id(), 32);
  EXPECT_EQ(FieldAt<int16_t>(stops[0].bytes, 10), 20);
  EXPECT_EQ(FieldAt<double>(stops[0].bytes, 12), 10.0);
  EXPECT_EQ(Motions().size(), 1u);

  // Synchronous tapping stops in phase 5 only; another cycle is no tapping block.
  CommandRecord* rigid = Channel(CncChildWaitList, {33});
  CannedCycleRecord& rigidTap = TapOn(Node(rigid, 0), 4, 1);
  env_.Locked([&] { StopIsoCncChannel(rigid); });
  env_.Locked([&] { StopIsoCncChannel(rigid); });
  EXPECT_EQ(driver_.WithCode(kPlainStopCode).size(), 2u);
  rigidTap.phase = 5;
  env_.Locked([&] { StopIsoCncChannel(rigid); });
  EXPECT_EQ(driver_.WithCode(kPlainStopCode).size(), 3u);
  std::memcpy(rigidTap.cycleWord, "G81 ", 5);
  rigidTap.phase = 3;
  const size_t kills = Motions().size();
  env_.Locked([&] { StopIsoCncChannel(rigid); });
  EXPECT_EQ(Motions().size(), kills + 1) << "a drilling cycle is killed at once";
}

TEST_F(IsoChannelControlTest, AChannelOffTheWalkListsIsKilledAndEnded) {
  CommandRecord* channel = Channel(CncChannelList, {});
  channel->motionHandle = 41;
  env_.Locked([&] { StopIsoCncChannel(channel); });
  ASSERT_EQ(Motions().size(), 1u);
  EXPECT_EQ(FieldAt<int16_t>(Motions()[0].bytes, 14), 41);
  const auto ends = executive_.CallsOf("EndIsoProcessCnc");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].command, channel);
  EXPECT_EQ(CncChannelList->list.count, 0) << "recycled";
  made_.clear();  // the record went back to its pool with the channel
}

// A kill stops every spindle of the channel's nodes that no kill motion reaches, on a request
// of its own (speed 0): a channel off its walk lists (between two blocks) sends its nodes no
// kill motion, and on them a node without a command or a motion handle gets none either. A
// node whose kill motion names its spindle, and one bound to none, get no speed request.
TEST_F(IsoChannelControlTest, AKillStopsTheSpindlesNoKillMotionReaches) {
  SpindleDefinition spindles[2]{};
  std::strcpy(spindles[0].name, "S1");
  std::strcpy(spindles[1].name, "S2");
  SpindleTable[3] = &spindles[0];
  SpindleTable[4] = &spindles[1];
  const struct {
    const char* what;
    CommandList* list;
    std::vector<int16_t> handles;
    std::vector<int> spindleOfNode;  // index in SpindleTable, -1 unbound
    std::vector<std::string> stopped;
    size_t kills;
  } rows[] = {
      {"between blocks", CncChannelList, {11, 12, 13}, {3, 4, -1}, {"S1", "S2"}, 0},
      {"on its walk list", CncChildWaitList, {11, 0}, {3, 4}, {"S2"}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t speedsBefore = driver_.WithCode(kSpindleSpeedCode).size();
    const size_t killsBefore = Motions().size();
    spindles[0].turning = spindles[1].turning = 1;
    CommandRecord* channel = Channel(row.list, row.handles);
    for (size_t i = 0; i < row.spindleOfNode.size(); ++i) {
      NodeRecord(channel, i)->spindleBound = row.spindleOfNode[i] >= 0 ? 1 : 0;
      NodeRecord(channel, i)->spindleIndex = static_cast<int16_t>(row.spindleOfNode[i]);
    }
    env_.Locked([&] { StopIsoCncChannel(channel); });
    std::vector<std::string> stopped;
    const std::vector<RecordedCommand> speeds = driver_.WithCode(kSpindleSpeedCode);
    for (size_t i = speedsBefore; i < speeds.size(); ++i) {
      const RecordedCommand& r = speeds[i];
      EXPECT_EQ(FieldAt<double>(r.bytes, 20), 0.0);
      EXPECT_GE(FieldAt<int16_t>(r.bytes, 2), 5000) << "on a pseudo-command's handle";
      stopped.emplace_back(reinterpret_cast<const char*>(r.bytes.data()) + 12,
                           strnlen(reinterpret_cast<const char*>(r.bytes.data()) + 12, 8));
    }
    EXPECT_EQ(stopped, row.stopped);
    EXPECT_EQ(Motions().size() - killsBefore, row.kills);
    for (const std::string& name : row.stopped) {
      EXPECT_EQ(spindles[name == "S1" ? 0 : 1].turning, 0) << name;
    }
    if (row.list == CncChannelList) made_.erase(made_.begin());  // recycled with its record
  }
  SpindleTable[3] = nullptr;
  SpindleTable[4] = nullptr;
}

// A node bound to a spindle names it in its record's 8 bytes: a longer name is cut there,
// unterminated, and a shorter one leaves the rest zero.
TEST_F(IsoChannelControlTest, ASpindleBoundNodeNamesItsSpindleInEightBytes) {
  SpindleDefinition spindles[2]{};
  std::strcpy(spindles[0].name, "MANDRINO12");
  std::strcpy(spindles[1].name, "S1");
  SpindleTable[3] = &spindles[0];
  SpindleTable[4] = &spindles[1];
  CommandRecord* channel = Channel(CncChannelList, {11, 12});
  NodeRecord(channel, 0)->spindleBound = 1;
  NodeRecord(channel, 0)->spindleIndex = 3;
  NodeRecord(channel, 1)->spindleBound = 1;
  NodeRecord(channel, 1)->spindleIndex = 4;
  HoldCncChannel(channel);
  SpindleTable[3] = nullptr;
  SpindleTable[4] = nullptr;
  const auto motions = Motions();
  ASSERT_EQ(motions.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(motions[0].bytes.data()) + 48, 8),
            "MANDRINO");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(motions[1].bytes.data()) + 48, 8),
            std::string("S1\0\0\0\0\0\0", 8));
}

// The executive's kills (by program name, by a service answer) are the channel stops.
TEST_F(IsoChannelControlTest, TheExecutiveKillOfAChannelIsItsStop) {
  CommandRecord* channel = Channel(CncChannelList, {});
  channel->motionHandle = 41;
  env_.Locked([&] { KillIsoCncProgram(channel); });
  ASSERT_EQ(Motions().size(), 1u);
  EXPECT_EQ(FieldAt<int16_t>(Motions()[0].bytes, 14), 41);
  EXPECT_EQ(executive_.CallsOf("EndIsoProcessCnc").size(), 1u);
  made_.clear();
  env_.Locked([] {
    KillIsoLatheProgram(nullptr);
    KillIsoDrillProgram(nullptr);
  });  // no channel: nothing
  EXPECT_EQ(Motions().size(), 1u);
}

TEST_F(IsoChannelControlTest, LatheAndDrillingTwinsEndTheirOwnWay) {
  // A lathe channel on its exec list with a linked command: the kill goes to the linked
  // command's handle and the channel ends at once.
  CommandRecord* lathe = nullptr;
  CommandRecord* linked = nullptr;
  env_.Locked([&] {
    lathe = CommandPool.NewCommand(LatheChildWaitList);
    lathe->ownerKind = kOwnerLatheHead;
    lathe->latheChannel = AllocIsoChannelRecord();
    linked = CommandPool.NewCommand(ProcessStepList);
    linked->motionHandle = 71;
    lathe->linkedSubCommand = linked;
    StopIsoLatheChannel(lathe);
  });
  ASSERT_EQ(Motions().size(), 1u);
  EXPECT_EQ(FieldAt<int16_t>(Motions()[0].bytes, 14), 71);
  ASSERT_EQ(executive_.CallsOf("EndIsoProcessTornio").size(), 1u);
  EXPECT_EQ(LatheChildWaitList->list.count, 0);

  // A drilling channel whose end is not done yet finishes on the drilling list.
  executive_.foratriceResult = 0;
  CommandRecord* drill = nullptr;
  CommandRecord* node = nullptr;
  IsoChannelRecord* record = nullptr;
  env_.Locked([&] {
    drill = CommandPool.NewCommand(LookAheadList);
    drill->ownerKind = kOwnerDrillHead;
    record = AllocIsoChannelRecord();
    drill->drillChannel = record;
    node = CommandPool.NewCommand(ProcessStepList);
    node->channelState = kChannelKilled;
    AddChannelHead(record, drill, node, 1);
    StopIsoDrillChannel(drill);
  });
  const auto ends = executive_.CallsOf("EndIsoProcessForatrice");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].b, 3);
  EXPECT_EQ(drill->owner, DrillChannelList);
  EXPECT_EQ(record->finishing, 1);
  EXPECT_EQ(node->channelState, kChannelRunning) << "the last node's command";
  env_.Locked([&] {
    ForgetIsoFields(drill);
    ForgetIsoFields(node);
    ForgetIsoFields(linked);
    drill->drillChannel = nullptr;  // not the command's to free
    ReleaseIsoChannelRecord(record);
  });
}

TEST_F(IsoChannelControlTest, CaldorTakesTheRecordsWithItsOwnSubCodes) {
  EtelModule().loaded = true;
  EtelModule().api.HandlerDriveEtel = &CaldorHandler;
  CommandRecord* channel = Channel(CncChannelList, {51});
  HoldCncChannel(channel);
  CycleStartCncChannel(channel);
  ASSERT_EQ(g_moduleCalls.size(), 2u);
  EXPECT_EQ(g_moduleCalls[0].type, 29);
  EXPECT_EQ(FieldAt<int16_t>(g_moduleCalls[0].bytes, 12), 1);
  EXPECT_EQ(FieldAt<int16_t>(g_moduleCalls[1].bytes, 12), 2);
  EXPECT_TRUE(driver_.Commands().empty());
}

TEST_F(IsoChannelControlTest, StepModes) {
  CommandRecord* task = nullptr;
  env_.Locked([&] {
    task = CommandPool.NewCommand(ProcessStepList);
    task->ownerKind = kOwnerGpTask;
  });
  SetSubSystemStepMode(1, 0.0, StepSelector::GpTasks);
  EXPECT_EQ(task->stepMode, 1);
  EXPECT_EQ(task->stepArmed, 1);
  SetSubSystemStepMode(2, 350.0, StepSelector::GpTasks);
  EXPECT_EQ(task->stepMode, 2);
  EXPECT_EQ(task->stepDelayMs, 350.0);
  SetSubSystemStepMode(1, 0.0, StepSelector::CncChannels);
  EXPECT_EQ(task->stepMode, 2) << "another owner kind";
  SetSubSystemStepMode(0, 0.0, StepSelector::GpTasks);
  EXPECT_EQ(task->stepMode, 3);
  EXPECT_EQ(task->stepDelayMs, 0.0);

  // Next step of a channel whose node waits with three blocks queued and block 1 running:
  // the status is asked of the node command's handle (its motion handle), and more than one
  // block is left.
  EtelModule().loaded = true;
  EtelModule().api.HandlerDriveEtel = &CaldorWithQueue;
  CommandRecord* channel = Channel(CncChannelList, {61});
  env_.Locked([&] {
    CommandPool.MoveCommand(CncChannelList, MotionWaitList, Node(channel, 0));
    EXPECT_EQ(SetTaskStepMode(channel, 99, 0.0), 0) << "not armed: nothing";
    channel->stepArmed = 1;
    EXPECT_EQ(SetTaskStepMode(channel, 99, 0.0), 1);
  });
  ASSERT_EQ(g_moduleCalls.size(), 2u);
  EXPECT_EQ(g_moduleCalls[0].type, kQueueStatusCode);
  EXPECT_EQ(FieldAt<int16_t>(g_moduleCalls[0].bytes, 2), 61);
  EXPECT_EQ(g_moduleCalls[1].type, kChannelMotionCode);
  EXPECT_EQ(FieldAt<int16_t>(g_moduleCalls[1].bytes, 12), 66);
  EXPECT_EQ(FieldAt<int16_t>(g_moduleCalls[1].bytes, 14), 61);
  EXPECT_EQ(channel->stepArmed, 1);

  // Removing the step mode resumes with sub-code 2.
  env_.Locked([&] { EXPECT_EQ(SetTaskStepMode(channel, 0, 0.0), 1); });
  ASSERT_EQ(g_moduleCalls.size(), 4u);
  EXPECT_EQ(FieldAt<int16_t>(g_moduleCalls[3].bytes, 12), 2);
  EXPECT_EQ(channel->stepMode, 3);
}

TEST_F(IsoChannelControlTest, SubSystemStatus) {
  const int16_t savedRunning = MachineRunning;
  MachineRunning = 1;
  MachineState().headWords[0][0] = 1;
  MachineState().headWords[0][1] = -1;
  struct Case {
    int subSystem, result, error, status;
  } const cases[] = {{2, 0, 0, 0b011}, {3, 0, 0, 0}, {5, 1, 1, 0}, {0, 1, 1, 0}};
  for (const Case& c : cases) {
    int status = -1;
    int error = -1;
    EXPECT_EQ(GetSubSystemStatusMethod(c.subSystem, &status, &error), c.result) << c.subSystem;
    EXPECT_EQ(error, c.error) << c.subSystem;
    EXPECT_EQ(status, c.status) << c.subSystem;
  }
  MachineRunning = savedRunning;
  ResetMachineStateWords();
}

}  // namespace
}  // namespace server_testing
