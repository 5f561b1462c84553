/*
 * Checks what happens to a command record when its work ends: CompleteCommand passes on its done
 * bits, clears its request and moves it by return list and resume mode, PostCommandCompletion
 * reports to the caller, and FinishCommand or RecycleCommand gives back what it holds. A test
 * builds commands on the global lists, makes such a call, then compares list ownership, the calls
 * noted by the fake services, the worker events set and the messages fired by Drain. Lists, pools,
 * worker events and PendingDoneBits are global state shared between tests, so the base fixture
 * prepares them and holds the executive lock while a test runs. Derived fixtures add a table of
 * plain deliveries, channels with child commands, and tables of stream and report cases.
 */
#include "server/executive/command_lifecycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/win32/lock.h"
#include "platform/win32/main_loop.h"
#include "server/executive/channel_records.h"
#include "server/executive/executive_services.h"
#include "server/records/command_lists.h"
#include "server/records/event_dispatch.h"
#include "server/records/event_message.h"
#include "server/records/execution_context.h"
#include "server/records/handle_pools.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/executive_pools_environment.h"
#include "server/testing/fake_executive_services.h"
#include "server/testing/recording_event_firing.h"

namespace {

using server_testing::FiredEvent;

// Base of the other fixtures here. gtest builds a fresh fixture for each test, but the globals it
// works on outlive the fixture, so SetUp has to put them into a known state.
class CommandLifecycleTest : public ::testing::Test {
 protected:
  // The loop must be registered before a test reports a completion: with a null main loop
  // PostCommandCompletion answers false and no message is queued.
  void SetUp() override {
    InstallEventDropHandler(loop_);
    SetServerMainLoop(&loop_);
    WorkerThreadEvents().ResetAll();
    // A test may end with bits still pending; KindsAreServedInOrderAndUnawaitedBitsStayPending
    // leaves 0x10 here. Without this reset the leftover could serve a waiter of a later test.
    PendingDoneBits = 0;
  }
  // Messages still queued are dispatched first, while loop_ is registered and firing_ can still
  // receive them; the loop is unregistered before the fixture that owns it is destroyed.
  void TearDown() override {
    Drain();
    SetServerMainLoop(nullptr);
  }

  // Fires every posted message (the main loop's part) and answers what reached the sinks.
  std::vector<FiredEvent> Drain() {
    // Runs loop_ itself and not the registered main loop, so it also works after a test has passed
    // null to SetServerMainLoop. The events are read after the pending messages have been
    // dispatched.
    loop_.RunPending([](const win32::ThreadMessage& m) { DispatchEventMessage(m); });
    return firing_.Events();
  }

  // The default kind is a plain task, which done bits do not release from EventWaitList and whose
  // delivery wakes processStep alone. Tests about CNC, lathe or drill heads therefore have to pass
  // the kind.
  CommandRecord* NewOn(CommandList* list, int16_t ownerKind = kOwnerGpTask) {
    CommandRecord* c = CommandPool.NewCommand(list);
    c->ownerKind = ownerKind;
    return c;
  }

  // Reads the record after it was given up, which works because a recycled command stays in the
  // pool's memory and is owned by the free list. Don't call it after the pools have been torn
  // down.
  static bool Recycled(const CommandRecord* c) { return c->owner == CommandPool.FreeList(); }

  // Declared before pools_, so it is destroyed after it: releasing a pooled command that still has
  // a program context calls FreeExecutionContext on these services.
  server_testing::FakeExecutiveServices services_;
  server_testing::ExecutivePoolsEnvironment pools_;
  win32::MainLoop loop_;
  server_testing::RecordingEventFiring firing_;
  // Declared last, so the lock is taken once the other members exist and is released before they
  // are destroyed. SetUp, the test body and TearDown all run with it held.
  win32::Guard executive_{ExecutiveLock()};
};

// ---- done bits ----

TEST_F(CommandLifecycleTest, EachDoneBitReleasesTheFirstHeadCommandAwaitingIt) {
  // Waiters 0 and 1 both await 0x1 and waiter 2 awaits 0x4. The signal 0x5 is 0x1 | 0x4, so 0x1
  // goes to waiter 0, which is listed first, and 0x4 to waiter 2. Waiter 1 stays, because one
  // signal of a bit releases one command.
  CommandRecord* waiters[3];
  const uint32_t awaited[3] = {0x1, 0x1, 0x4};
  for (int i = 0; i < 3; ++i) {
    waiters[i] = NewOn(EventWaitList, kOwnerCncHead);
    waiters[i]->awaitedDoneBits = awaited[i];
    waiters[i]->returnList = CncChannelList;
  }
  CommandRecord* signaller = NewOn(ProcessStepList);
  signaller->doneBits = 0x5;
  // The signaller needs a return list: without one CompleteCommand would finish and recycle it,
  // and the check of its doneBits below would read a record on the free list.
  signaller->returnList = ProcessStepList;
  CompleteCommand(signaller);

  EXPECT_EQ(waiters[0]->owner, CncChannelList);
  EXPECT_EQ(waiters[1]->owner, EventWaitList);
  EXPECT_EQ(waiters[1]->awaitedDoneBits, 0x1u);
  EXPECT_EQ(waiters[2]->owner, CncChannelList);
  EXPECT_EQ(PendingDoneBits, 0u);
  EXPECT_EQ(signaller->doneBits, 0);

  // A second signal of 0x1 now reaches waiter 1, the one command left on the list, which shows
  // that it kept its place and its awaited bits.
  CommandRecord* later = NewOn(ProcessStepList);
  later->doneBits = 0x1;
  later->returnList = ProcessStepList;
  CompleteCommand(later);
  EXPECT_EQ(waiters[1]->owner, CncChannelList);
  EXPECT_EQ(EventWaitList->list.count, 0);
}

TEST_F(CommandLifecycleTest, KindsAreServedInOrderAndUnawaitedBitsStayPending) {
  // The lathe waiter is created before the CNC one on purpose: if list order alone decided, it
  // would take 0x2. The task awaits the same bit but is passed over because of its owner kind.
  CommandRecord* lathe = NewOn(EventWaitList, kOwnerLatheHead);
  lathe->awaitedDoneBits = 0x2;
  lathe->returnList = LatheChannelList;
  CommandRecord* task = NewOn(EventWaitList, kOwnerGpTask);  // not a head command
  task->awaitedDoneBits = 0x2;
  CommandRecord* cnc = NewOn(EventWaitList, kOwnerCncHead);
  cnc->awaitedDoneBits = 0x2;
  cnc->returnList = CncChannelList;

  CommandRecord* signaller = NewOn(ProcessStepList);
  // The signal is 0x12. Bit 0x2 is used up by the CNC head, and 0x10 has no waiter, so
  // PendingDoneBits ends at 0x10 and not at 0x12.
  signaller->doneBits = 0x2 | 0x10;
  signaller->returnList = ProcessStepList;
  CompleteCommand(signaller);

  EXPECT_EQ(cnc->owner, CncChannelList) << "CNC heads are served before lathe heads";
  EXPECT_EQ(lathe->owner, EventWaitList);
  EXPECT_EQ(task->owner, EventWaitList);
  EXPECT_EQ(task->awaitedDoneBits, 0x2u);
  EXPECT_EQ(PendingDoneBits, 0x10u) << "a bit nobody awaits stays for a later waiter";
}

TEST_F(CommandLifecycleTest, AWaiterWithASecondWaitWordTakesItsBitsAndWaitsOn) {
  // Two wait words have to reach zero before this command may leave. Signal 0x1 turns
  // awaitedDoneBits from 0x3 into 0x2, signal 0x2 turns it into 0, and secondWaitWord 0x100 still
  // holds the command on the list.
  CommandRecord* waiter = NewOn(EventWaitList, kOwnerDrillHead);
  waiter->awaitedDoneBits = 0x3;
  waiter->secondWaitWord = 0x100;
  waiter->returnList = DrillChannelList;
  CommandRecord* signaller = NewOn(ProcessStepList);
  signaller->doneBits = 0x1;
  signaller->returnList = ProcessStepList;
  CompleteCommand(signaller);
  EXPECT_EQ(waiter->awaitedDoneBits, 0x2u);
  // The bit was consumed although the waiter was not released; a partly served waiter does not
  // leave its bits pending for others.
  EXPECT_EQ(PendingDoneBits, 0u);

  // The same signaller can be completed again, but its bits and return list must be set anew,
  // since the first completion cleared both.
  signaller->doneBits = 0x2;
  signaller->returnList = ProcessStepList;
  CompleteCommand(signaller);
  EXPECT_EQ(waiter->awaitedDoneBits, 0u);
  EXPECT_EQ(waiter->owner, EventWaitList) << "head-end bits still missing";
}

TEST_F(CommandLifecycleTest, AReleasedWaiterSignalsItsOwnDoneBitsInTurn) {
  // The signal 0x1 releases the command named first, whose own doneBits then add 0x2. The command
  // awaiting 0x2 stands earlier in the list, so one forward pass over the list would miss it; the
  // search has to start again after a release.
  CommandRecord* second = NewOn(EventWaitList, kOwnerCncHead);  // listed first
  second->awaitedDoneBits = 0x2;
  second->returnList = CncChannelList;
  CommandRecord* first = NewOn(EventWaitList, kOwnerCncHead);
  first->awaitedDoneBits = 0x1;
  first->doneBits = 0x2;
  first->returnList = CncChannelList;
  CommandRecord* signaller = NewOn(ProcessStepList);
  signaller->doneBits = 0x1;
  signaller->returnList = ProcessStepList;
  CompleteCommand(signaller);
  EXPECT_EQ(first->owner, CncChannelList);
  EXPECT_EQ(second->owner, CncChannelList);
  EXPECT_EQ(PendingDoneBits, 0u);
}

// ---- clearing the work ----

TEST_F(CommandLifecycleTest, CompletionClearsCodeAndArgumentsAndTheStepCounterOffTheServiceWait) {
  // The step counter survives on ServiceRequestWaitList (9 stays 9) and is zeroed on IoWaitList.
  // The second pass draws the two arguments that the first one freed, so the free list holds 2
  // after both passes and not 4.
  for (CommandList* list : {ServiceRequestWaitList, IoWaitList}) {
    CommandRecord* c = NewOn(list);
    c->stepCounter = 9;
    c->commandCode = 105;
    c->requestArgument = ArgumentPool.NewArgument(ArgumentList);
    c->resultArgument = ArgumentPool.NewArgument(ArgumentList);
    c->returnList = list;
    c->resumeMode = -5;  // "other": the command stays where it is
    CompleteCommand(c);
    EXPECT_EQ(c->stepCounter, list == ServiceRequestWaitList ? 9 : 0);
    EXPECT_EQ(c->commandCode, 0);
    EXPECT_EQ(c->requestArgument, nullptr);
    EXPECT_EQ(c->resultArgument, nullptr);
    EXPECT_EQ(ArgumentList->list.count, 0);
    EXPECT_EQ(ArgumentPool.FreeList()->list.count, 2) << "both arguments back (and reused)";
  }
}

// ---- delivery of a command without head links ----

struct PlainDelivery {
  const char* name;
  // Lists are given as addresses of the global list pointers. The table is built before a fixture
  // exists, so the pointers are read in the test body, when the pools environment is in place.
  CommandList** start;
  CommandList** returnList;  // null: none
  int16_t resume;
  int16_t ownerKind;
  CommandList** expectList;  // null: finished and recycled
  // Null here means that savedList must be null after the delivery, not that the check is skipped.
  // This field and the next two are compared only when expectList is set, since a recycled record
  // has nothing left to compare.
  CommandList** expectSaved;
  int16_t expectResume;
  bool expectReturnKept;
  bool expectCancel;
  std::vector<std::string> expectEvents;  // worker events set
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlainDelivery. Failures then show the case name instead of a dump of the struct's bytes.
void PrintTo(const PlainDelivery& d, std::ostream* os) { *os << d.name; }

// The names come out in a fixed order: cnc, lathe, drill, processStep, lookAhead. Expected vectors
// are compared element by element, so they must follow it, as in {"cnc", "processStep"}.
std::vector<std::string> SetEvents() {
  WorkerEvents& e = WorkerThreadEvents();
  std::vector<std::string> set;
  if (e.cncHead.IsSet()) set.push_back("cnc");
  if (e.latheHead.IsSet()) set.push_back("lathe");
  if (e.drillHead.IsSet()) set.push_back("drill");
  if (e.processStep.IsSet()) set.push_back("processStep");
  if (e.lookAhead.IsSet()) set.push_back("lookAhead");
  return set;
}

class PlainDeliveryTest : public CommandLifecycleTest,
                          public ::testing::WithParamInterface<PlainDelivery> {};

// Takes one table row: puts a command without a head link on the start list, completes it and
// compares where it went. Cancelled motion and worker events are checked for recycled commands
// too.
TEST_P(PlainDeliveryTest, DeliversByReturnListAndResumeMode) {
  const PlainDelivery& d = GetParam();
  CommandRecord* c = NewOn(*d.start, d.ownerKind);
  c->returnList = d.returnList ? *d.returnList : nullptr;
  c->resumeMode = d.resume;
  CompleteCommand(c);

  // A null expectList stands for a finished command. The other branch checks the fields that
  // decide how a held command could go on later: saved list, resume mode and return list.
  if (d.expectList == nullptr) {
    EXPECT_TRUE(Recycled(c));
  } else {
    EXPECT_EQ(c->owner, *d.expectList);
    EXPECT_EQ(c->savedList, d.expectSaved ? *d.expectSaved : nullptr);
    EXPECT_EQ(c->resumeMode, d.expectResume);
    EXPECT_EQ(c->returnList, d.expectReturnKept ? *d.returnList : nullptr);
  }
  EXPECT_EQ(services_.CallsOf("CancelCommandMotion").size(), d.expectCancel ? 1u : 0u);
  EXPECT_EQ(SetEvents(), d.expectEvents);
}

// Resume mode 0 moves the command to its return list and sets processStep, plus the head's own
// event for a head. Mode 1 holds it: from MotionWaitList or a device wait list the return list
// becomes savedList and is cleared, while from TimedWaitList savedList is TimedWaitList and the
// return list is kept. Leaving a device list also changes the mode, for example 1 becomes 69 from
// EtelWaitList, but mode 2 stays 2. A null return list finishes the command whatever the mode, as
// the row with mode 3 shows.
INSTANTIATE_TEST_SUITE_P(Table, PlainDeliveryTest,
                         ::testing::Values(PlainDelivery{"NoReturnList",
                                                         &ProcessStepList,
                                                         nullptr,
                                                         0,
                                                         kOwnerGpTask,
                                                         nullptr,
                                                         nullptr,
                                                         0,
                                                         false,
                                                         true,
                                                         {}},
                                           PlainDelivery{"NoReturnListHeld",
                                                         &ProcessStepList,
                                                         nullptr,
                                                         3,
                                                         kOwnerGpTask,
                                                         nullptr,
                                                         nullptr,
                                                         0,
                                                         false,
                                                         true,
                                                         {}},
                                           PlainDelivery{"ToReturnListTask",
                                                         &TimedWaitList,
                                                         &ProcessStepList,
                                                         0,
                                                         kOwnerGpTask,
                                                         &ProcessStepList,
                                                         nullptr,
                                                         0,
                                                         false,
                                                         false,
                                                         {"processStep"}},
                                           PlainDelivery{"ToReturnListCncHead",
                                                         &MotionWaitList,
                                                         &CncChannelList,
                                                         0,
                                                         kOwnerCncHead,
                                                         &CncChannelList,
                                                         nullptr,
                                                         0,
                                                         false,
                                                         false,
                                                         {"cnc", "processStep"}},
                                           PlainDelivery{"ToReturnListLatheHead",
                                                         &MotionWaitList,
                                                         &LatheChannelList,
                                                         0,
                                                         kOwnerLatheHead,
                                                         &LatheChannelList,
                                                         nullptr,
                                                         0,
                                                         false,
                                                         false,
                                                         {"lathe", "processStep"}},
                                           PlainDelivery{"ToReturnListDrillHead",
                                                         &MotionWaitList,
                                                         &DrillChannelList,
                                                         0,
                                                         kOwnerDrillHead,
                                                         &DrillChannelList,
                                                         nullptr,
                                                         0,
                                                         false,
                                                         false,
                                                         {"drill", "processStep"}},
                                           PlainDelivery{"HeldFromMotionWait",
                                                         &MotionWaitList,
                                                         &ProcessStepList,
                                                         1,
                                                         kOwnerGpTask,
                                                         &HeldCommandList,
                                                         &ProcessStepList,
                                                         1,
                                                         false,
                                                         false,
                                                         {}},
                                           PlainDelivery{"HeldFromEtel",
                                                         &EtelWaitList,
                                                         &ProcessStepList,
                                                         1,
                                                         kOwnerGpTask,
                                                         &HeldCommandList,
                                                         &ProcessStepList,
                                                         69,
                                                         false,
                                                         false,
                                                         {}},
                                           PlainDelivery{"HeldFromTwinCat",
                                                         &TwinCatWaitList,
                                                         &ProcessStepList,
                                                         1,
                                                         kOwnerGpTask,
                                                         &HeldCommandList,
                                                         &ProcessStepList,
                                                         169,
                                                         false,
                                                         false,
                                                         {}},
                                           PlainDelivery{"HeldFromCanOpen",
                                                         &CanOpenWaitList,
                                                         &ProcessStepList,
                                                         1,
                                                         kOwnerGpTask,
                                                         &HeldCommandList,
                                                         &ProcessStepList,
                                                         179,
                                                         false,
                                                         false,
                                                         {}},
                                           PlainDelivery{"HeldFromPellor",
                                                         &PellorWaitList,
                                                         &ProcessStepList,
                                                         1,
                                                         kOwnerGpTask,
                                                         &HeldCommandList,
                                                         &ProcessStepList,
                                                         199,
                                                         false,
                                                         false,
                                                         {}},
                                           PlainDelivery{"HeldFromController",
                                                         &ControllerWaitList,
                                                         &ProcessStepList,
                                                         1,
                                                         kOwnerGpTask,
                                                         &HeldCommandList,
                                                         &ProcessStepList,
                                                         189,
                                                         false,
                                                         false,
                                                         {}},
                                           PlainDelivery{"HeldModeTwoKeepsItsMode",
                                                         &EtelWaitList,
                                                         &ProcessStepList,
                                                         2,
                                                         kOwnerGpTask,
                                                         &HeldCommandList,
                                                         &ProcessStepList,
                                                         2,
                                                         false,
                                                         false,
                                                         {}},
                                           PlainDelivery{"HeldFromOtherList",
                                                         &TimedWaitList,
                                                         &ProcessStepList,
                                                         1,
                                                         kOwnerGpTask,
                                                         &HeldCommandList,
                                                         &TimedWaitList,
                                                         1,
                                                         true,
                                                         false,
                                                         {}},
                                           PlainDelivery{"EndsChannelWithoutLink",
                                                         &ProcessStepList,
                                                         &ProcessStepList,
                                                         -99,
                                                         kOwnerGpTask,
                                                         nullptr,
                                                         nullptr,
                                                         0,
                                                         false,
                                                         true,
                                                         {}},
                                           PlainDelivery{"OtherResumeModeStays",
                                                         &IoWaitList,
                                                         &ProcessStepList,
                                                         -5,
                                                         kOwnerGpTask,
                                                         &IoWaitList,
                                                         nullptr,
                                                         -5,
                                                         true,
                                                         false,
                                                         {}}),
                         [](const ::testing::TestParamInfo<PlainDelivery>& info) {
                           // The name becomes part of the test's name, so row names must be unique
                           // and made of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// ---- delivery of the children of a channel ----

enum class Kind { Cnc, Lathe, Drill };

// What MakeChannel built. The pointers do not own anything: the commands belong to the pool, and
// the record is released with its parent command or, for drilling, by the fixture.
struct Channel {
  CommandRecord* parent = nullptr;
  IsoChannelRecord* record = nullptr;
  std::vector<CommandRecord*> children;
};

// Adds channels: a parent command with a channel record, and children whose head links tie them to
// it. Completing a child marks its bit in the record, and the parent is acted on when the last
// missing bit arrives.
class ChannelDeliveryTest : public CommandLifecycleTest {
 protected:
  // A channel command on parentList with the given return list and n children on
  // childList, bits 1, 2, 4 ...
  Channel MakeChannel(Kind kind, CommandList* parentList, CommandList* parentReturn, int n,
                      CommandList* childList) {
    Channel ch;
    // The parent's owner kind must match the channel pointer set below; the children take the same
    // kind, since the kind decides which worker event and which end call are used.
    ch.parent = NewOn(parentList, kind == Kind::Cnc     ? kOwnerCncHead
                                  : kind == Kind::Lathe ? kOwnerLatheHead
                                                        : kOwnerDrillHead);
    ch.parent->returnList = parentReturn;
    ch.record = AllocIsoChannelRecord();
    // A recognisable value: the look-ahead test expects exactly this 3 as the argument of
    // SetCncLookAheadFlag.
    ch.record->headNumber = 3;
    if (kind == Kind::Cnc) ch.parent->cncChannel = ch.record;
    if (kind == Kind::Lathe) ch.parent->latheChannel = ch.record;
    if (kind == Kind::Drill) {
      ch.parent->drillChannel = ch.record;  // not released with its command
      drillRecords_.push_back(ch.record);
    }
    // With n = 2 the children get bits 0x1 and 0x2 and allChildrenBits becomes 0x3, so the channel
    // counts as done when doneChildrenBits reaches 0x3 too. The bit is a 32-bit shift, so n must
    // not exceed 32.
    for (int i = 0; i < n; ++i) {
      CommandRecord* child = NewOn(childList, ch.parent->ownerKind);
      const uint32_t bit = 1u << i;
      ChannelHeadRecord* head = AddChannelHead(ch.record, ch.parent, child, bit);
      ch.record->allChildrenBits |= bit;
      // A child has a separate link field for each kind, and the matching one is filled. Without
      // it the child would be delivered like a plain command and its channel would not notice.
      if (kind == Kind::Cnc) child->cncHeadLink = head;
      if (kind == Kind::Lathe) child->latheHeadLink = head;
      if (kind == Kind::Drill) child->drillHeadLink = head;
      ch.children.push_back(child);
    }
    return ch;
  }

  // Drilling records are not freed with their parent command, so the fixture gives them back here,
  // also for tests that recycled the parent or cleared its drillChannel.
  void TearDown() override {
    for (IsoChannelRecord* record : drillRecords_) ReleaseIsoChannelRecord(record);
    CommandLifecycleTest::TearDown();
  }

  std::vector<IsoChannelRecord*> drillRecords_;
};

// Child 0 marks 0x1 of 0x3 and nothing else happens. Child 1 completes the set, so
// EndIsoProcessCnc is called for the parent, which is then recycled, while both children stay on
// MotionWaitList. Their links must be cleared, as they would otherwise point into the channel
// record released with the parent.
TEST_F(ChannelDeliveryTest, CncChildrenWithoutReturnListEndTheParentOnTheLastChild) {
  Channel ch = MakeChannel(Kind::Cnc, CncChildWaitList, CncChannelList, 2, MotionWaitList);
  CompleteCommand(ch.children[0]);
  EXPECT_EQ(ch.record->doneChildrenBits, 0x1u);
  EXPECT_EQ(ch.children[0]->owner, MotionWaitList) << "nothing more while children are missing";
  EXPECT_TRUE(services_.Calls().empty());

  CompleteCommand(ch.children[1]);
  ASSERT_EQ(services_.Names(), (std::vector<std::string>{"EndIsoProcessCnc"}));
  EXPECT_EQ(services_.Calls()[0].command, ch.parent);
  EXPECT_EQ(services_.Calls()[0].a, 0);
  EXPECT_TRUE(Recycled(ch.parent));
  EXPECT_EQ(ch.children[1]->owner, MotionWaitList);
  // The head list went with the parent: no child keeps a link into it.
  EXPECT_EQ(ch.children[0]->cncHeadLink, nullptr);
  EXPECT_EQ(ch.children[1]->cncHeadLink, nullptr);
}

// The parent has no list to return to, so it stays alive and the last child is finished instead,
// in the same way for the three kinds. The parent waits on CncChildWaitList even for lathe and
// drill, so the outcome does not hang on the list.
TEST_F(ChannelDeliveryTest, TheLastChildOfAParentWithoutReturnListIsFinished) {
  for (Kind kind : {Kind::Cnc, Kind::Lathe, Kind::Drill}) {
    Channel ch = MakeChannel(kind, CncChildWaitList, nullptr, 1, MotionWaitList);
    ch.children[0]->handle = 0;
    CompleteCommand(ch.children[0]);
    EXPECT_TRUE(Recycled(ch.children[0]));
    EXPECT_FALSE(Recycled(ch.parent));
    EXPECT_TRUE(services_.CallsOf("CancelCommandMotion").empty()) << "finished alone";
    // The surviving parent still holds its record, so the test releases it. A drilling record is
    // left to TearDown, as releasing it here too would free it twice.
    ReleaseIsoChannelRecord(kind == Kind::Drill ? nullptr : ch.record);
    // Clears the pointers to the released record: tearing down the pools releases the channel
    // records of live commands and would otherwise free this one again.
    ch.parent->cncChannel = ch.parent->latheChannel = nullptr;
  }
}

// Same path as for CNC, with one child whose bit completes the channel at once. Only the end call
// differs, and the parent and the child's link are treated alike.
TEST_F(ChannelDeliveryTest, LatheChildrenEndTheirParentWithTheLatheEnd) {
  Channel ch = MakeChannel(Kind::Lathe, LatheChildWaitList, LatheChannelList, 1, MotionWaitList);
  CompleteCommand(ch.children[0]);
  EXPECT_EQ(services_.Names(), (std::vector<std::string>{"EndIsoProcessTornio"}));
  EXPECT_TRUE(Recycled(ch.parent));
  EXPECT_EQ(ch.children[0]->latheHeadLink, nullptr);
}

// Unlike CNC and lathe children, a drilling child without a return list does not stay on its wait
// list. The first one is cancelled and recycled at once although the second is still missing, and
// the parent is left alone until then.
TEST_F(ChannelDeliveryTest, DrillingChildrenWithoutReturnListAreCancelledAndFinished) {
  Channel ch = MakeChannel(Kind::Drill, DrillChildWaitList, DrillChannelList, 2, MotionWaitList);
  CompleteCommand(ch.children[0]);
  EXPECT_EQ(services_.Names(), (std::vector<std::string>{"CancelCommandMotion"}));
  EXPECT_TRUE(Recycled(ch.children[0]));

  // Drops the calls of the first child, so that index 0 below is the end call. The parent is ended
  // before the last child's motion is cancelled.
  services_.Clear();
  CompleteCommand(ch.children[1]);
  EXPECT_EQ(services_.Names(),
            (std::vector<std::string>{"EndIsoProcessForatrice", "CancelCommandMotion"}));
  EXPECT_EQ(services_.Calls()[0].a, 0);
  EXPECT_EQ(services_.Calls()[0].b, 0);
  EXPECT_TRUE(Recycled(ch.parent));
  EXPECT_TRUE(Recycled(ch.children[1]));
}

// The result of the drilling end decides about the parent: with the fake's default it is recycled,
// as in the test above, and with 0 it stays on DrillChildWaitList. The child is finished either
// way.
TEST_F(ChannelDeliveryTest, ADrillingEndThatAnswersZeroKeepsTheParent) {
  services_.foratriceResult = 0;
  Channel ch = MakeChannel(Kind::Drill, DrillChildWaitList, DrillChannelList, 1, MotionWaitList);
  CompleteCommand(ch.children[0]);
  EXPECT_EQ(ch.parent->owner, DrillChildWaitList);
  EXPECT_TRUE(Recycled(ch.children[0]));
}

// A broken CNC link stops the delivery, and the child stays where it was without a service call. A
// drilling child is still cancelled and recycled, but no end call is made for the parent.
TEST_F(ChannelDeliveryTest, ALinkWithoutParentEndsTheDeliveryExceptForDrilling) {
  Channel cnc = MakeChannel(Kind::Cnc, CncChildWaitList, CncChannelList, 1, MotionWaitList);
  cnc.children[0]->cncHeadLink->channelCommand = nullptr;
  CompleteCommand(cnc.children[0]);
  EXPECT_EQ(cnc.children[0]->owner, MotionWaitList);
  EXPECT_TRUE(services_.Calls().empty());

  Channel drill = MakeChannel(Kind::Drill, DrillChildWaitList, DrillChannelList, 1, MotionWaitList);
  // The record itself is not lost by this: drillRecords_ still lists it, and TearDown releases it.
  drill.parent->drillChannel = nullptr;  // channel record missing
  CompleteCommand(drill.children[0]);
  EXPECT_EQ(services_.Names(), (std::vector<std::string>{"CancelCommandMotion"}));
  EXPECT_TRUE(Recycled(drill.children[0]));
}

// Children with a return list go there as they complete. The first sets no event, not even
// processStep, which a plain command would set. The second completes the bits, so the parent moves
// to its own return list, which is then cleared, and the CNC event is set.
TEST_F(ChannelDeliveryTest, TheLastChildWithAReturnListWakesItsWaitingParent) {
  Channel ch = MakeChannel(Kind::Cnc, CncChildWaitList, CncChannelList, 2, MotionWaitList);
  for (CommandRecord* child : ch.children) child->returnList = ProcessStepList;
  CompleteCommand(ch.children[0]);
  EXPECT_EQ(ch.children[0]->owner, ProcessStepList);
  EXPECT_EQ(ch.parent->owner, CncChildWaitList);
  EXPECT_TRUE(SetEvents().empty());

  CompleteCommand(ch.children[1]);
  EXPECT_EQ(ch.children[1]->owner, ProcessStepList);
  EXPECT_EQ(ch.parent->owner, CncChannelList);
  EXPECT_EQ(ch.parent->returnList, nullptr);
  EXPECT_EQ(SetEvents(), (std::vector<std::string>{"cnc"}));
  EXPECT_TRUE(services_.Calls().empty()) << "not a stream channel";
}

// A CNC parent on LookAheadList is not moved. The look-ahead flag is set for its head number and
// the look-ahead event replaces the CNC one, so the return list does not decide here.
TEST_F(ChannelDeliveryTest, AParentOnTheLookAheadListIsWokenThroughTheLookAhead) {
  Channel ch = MakeChannel(Kind::Cnc, LookAheadList, CncChannelList, 1, MotionWaitList);
  ch.children[0]->returnList = ProcessStepList;
  CompleteCommand(ch.children[0]);
  EXPECT_EQ(ch.parent->owner, LookAheadList);
  EXPECT_EQ(SetEvents(), (std::vector<std::string>{"lookAhead"}));
  ASSERT_EQ(services_.CallsOf("SetCncLookAheadFlag").size(), 1u);
  EXPECT_EQ(services_.CallsOf("SetCncLookAheadFlag")[0].a, 3);
}

// The kind of the channel picks the event: drill for the first, lathe for the second. The lathe
// parent starts on LookAheadList to show that it goes to its return list from there, where a CNC
// parent would stay.
TEST_F(ChannelDeliveryTest, DrillingAndLatheParentsAreWokenOnTheirOwnThreads) {
  Channel drill = MakeChannel(Kind::Drill, DrillChildWaitList, DrillChannelList, 1, MotionWaitList);
  drill.children[0]->returnList = ProcessStepList;
  CompleteCommand(drill.children[0]);
  EXPECT_EQ(drill.parent->owner, DrillChannelList);
  EXPECT_EQ(SetEvents(), (std::vector<std::string>{"drill"}));

  // Clears the drill event of the first half; it would otherwise still be set and show up in the
  // list expected for the lathe.
  WorkerThreadEvents().ResetAll();
  Channel lathe = MakeChannel(Kind::Lathe, LookAheadList, LatheChannelList, 1, MotionWaitList);
  lathe.children[0]->returnList = ProcessStepList;
  CompleteCommand(lathe.children[0]);
  EXPECT_EQ(lathe.parent->owner, LatheChannelList) << "no look-ahead case for lathe heads";
  EXPECT_EQ(SetEvents(), (std::vector<std::string>{"lathe"}));
}

// One row for StreamDeliveryTest: the fake's run state, the channel's suppression flag and whether
// the finished element is to be reported.
struct StreamCase {
  int16_t runState;
  int16_t suppression;
  bool expectPost;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << "run state " << c.runState << ", suppression " << c.suppression;
}

class StreamDeliveryTest : public ChannelDeliveryTest,
                           public ::testing::WithParamInterface<StreamCase> {};

// Holding back concerns the element report alone. In each case the forced input is reset once for
// the parent, and the parent still returns to CncChannelList.
TEST_P(StreamDeliveryTest, AStreamChannelReportsItsElementUnlessHeldBack) {
  services_.runState = GetParam().runState;
  Channel ch = MakeChannel(Kind::Cnc, CncChildWaitList, CncChannelList, 1, MotionWaitList);
  ch.record->streamFlag = 1;
  ch.record->suppressionFlag = GetParam().suppression;
  ch.children[0]->returnList = ProcessStepList;
  CompleteCommand(ch.children[0]);
  ASSERT_EQ(services_.CallsOf("ResetStreamForcedInput").size(), 1u);
  EXPECT_EQ(services_.CallsOf("ResetStreamForcedInput")[0].command, ch.parent);
  const auto posts = services_.CallsOf("PostElementDone");
  // An ASSERT, so that posts[0] below is not read when the number of posts is wrong.
  ASSERT_EQ(posts.size(), GetParam().expectPost ? 1u : 0u);
  if (!posts.empty()) {
    EXPECT_EQ(posts[0].command, ch.parent);
  }
  EXPECT_EQ(ch.parent->owner, CncChannelList);
}

// Run state 2 holds the report back with the suppression flag at 0, so the state is enough by
// itself. The last row combines run state 4 with a set flag. No name function is given, so gtest
// numbers the cases 0 to 2.
INSTANTIATE_TEST_SUITE_P(Cases, StreamDeliveryTest,
                         ::testing::Values(StreamCase{0, 0, true}, StreamCase{2, 0, false},
                                           StreamCase{4, 1, false}));

// With this resume mode a child still goes to its return list, and its mode and return list are
// cleared. The difference lies in the last child: the parent is ended and recycled, where mode 0
// would have woken it.
TEST_F(ChannelDeliveryTest, AChildThatEndsItsChannelEndsTheParentOnTheLastChild) {
  Channel ch = MakeChannel(Kind::Cnc, CncChildWaitList, CncChannelList, 2, MotionWaitList);
  for (CommandRecord* child : ch.children) {
    child->returnList = ProcessStepList;
    child->resumeMode = kResumeEndsChannel;
  }
  CompleteCommand(ch.children[0]);
  EXPECT_EQ(ch.children[0]->owner, ProcessStepList);
  EXPECT_EQ(ch.children[0]->resumeMode, 0);
  EXPECT_EQ(ch.children[0]->returnList, nullptr);
  EXPECT_TRUE(services_.Calls().empty());

  CompleteCommand(ch.children[1]);
  EXPECT_EQ(services_.Names(), (std::vector<std::string>{"EndIsoProcessCnc"}));
  EXPECT_TRUE(Recycled(ch.parent));
  EXPECT_EQ(ch.children[1]->owner, ProcessStepList);

  // Without a parent return list the last child is finished instead.
  Channel open = MakeChannel(Kind::Drill, DrillChildWaitList, nullptr, 1, MotionWaitList);
  // The return list of the child does not save it in this case: as the parent has none, the child
  // is recycled and the parent stays.
  open.children[0]->returnList = ProcessStepList;
  open.children[0]->resumeMode = kResumeEndsChannel;
  CompleteCommand(open.children[0]);
  EXPECT_TRUE(Recycled(open.children[0]));
  EXPECT_FALSE(Recycled(open.parent));
}

// ---- completion reports ----

TEST_F(CommandLifecycleTest, ASynchronousCallerGetsItsEventAndNoMessage) {
  win32::Event done(true, false);
  // Comparing this count afterwards shows that no message record was allocated and left behind for
  // the synchronous caller. The call still answers true, because the event counts as delivery.
  const int64_t records = LiveEventRecordCount();
  CommandRecord* c = NewOn(ProcessStepList);
  c->caller = kCallerSynchronous;
  c->callerEvent = &done;
  c->completionKind = kCompletionProgramRun;
  c->completionValue = 1;
  c->completionParameter = 4;
  EXPECT_TRUE(PostCommandCompletion(c));
  EXPECT_TRUE(done.IsSet());
  // The event belongs to the caller, here a local of the test, so the record must not keep a
  // pointer to it. Caller and completion fields return to neutral values, ready for the record's
  // next command.
  EXPECT_EQ(c->caller, kCallerAllClients);
  EXPECT_EQ(c->callerEvent, nullptr);
  EXPECT_EQ(c->completionKind, 0);
  EXPECT_EQ(c->completionValue, 0);
  EXPECT_EQ(c->completionParameter, 0);
  EXPECT_EQ(LiveEventRecordCount(), records);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(CommandLifecycleTest, AProgramRunReportsAtMostSixteenLocals) {
  double locals[20];
  for (int i = 0; i < 20; ++i) locals[i] = i + 0.5;
  ExecutionContext context{};
  context.localCount = 20;
  context.locals = locals;
  CommandRecord* c = NewOn(ProcessStepList);
  c->handle = 321;
  c->caller = 3;
  c->completionKind = kCompletionProgramRun;
  c->completionValue = 7;
  c->programContext = &context;
  EXPECT_TRUE(PostCommandCompletion(c));
  // The context is a local of the test, while the command stays on its list after the test body.
  // Left in place, the pointer would dangle when the pools release the contexts of live commands.
  c->programContext = nullptr;

  const auto events = Drain();
  ASSERT_EQ(events.size(), 1u);
  const FiredEvent& e = events[0];
  EXPECT_EQ(e.name, "OnCompleteCommand");
  // The text names the kind of completion, the first parameter is the handle, the second the
  // completion value, and the target is the caller's number, so one client is addressed.
  EXPECT_EQ(e.messageText, "ExecSubSystemProcess");
  EXPECT_EQ(e.firstParameter, 321);
  EXPECT_EQ(e.secondParameter, 7);
  EXPECT_EQ(e.count, 16);
  EXPECT_EQ(e.target, 3);
  ASSERT_TRUE(e.variant.has_value());
  ASSERT_EQ(e.variant->Type(), VariantType::DoubleArray);
  EXPECT_EQ(e.variant->AsDoubles(), std::vector<double>(locals, locals + 16));
}

// One row for ReportTest. The completion fields are the same in each row, so the expected numbers
// show which field a kind puts where.
struct ReportCase {
  const char* name;
  int32_t kind;
  bool withContext;
  std::string text;
  int32_t first;
  int32_t second;
  int32_t count;
};

void PrintTo(const ReportCase& r, std::ostream* os) { *os << r.name; }

class ReportTest : public CommandLifecycleTest, public ::testing::WithParamInterface<ReportCase> {};

// Handle 12, value 5 and parameter 77 differ from one another, so a swapped field would be
// noticed. The caller kCallerAllClients must come out as the target kAllSinks.
TEST_P(ReportTest, ReportsByCompletionKind) {
  const ReportCase& r = GetParam();
  double locals[3] = {1.0, 2.0, 3.0};
  ExecutionContext context{};
  context.localCount = 3;
  context.locals = locals;
  CommandRecord* c = NewOn(ProcessStepList);
  c->handle = 12;
  c->caller = kCallerAllClients;
  c->completionKind = r.kind;
  c->completionValue = 5;
  c->completionParameter = 77;
  if (r.withContext) c->programContext = &context;
  PostCommandCompletion(c);
  c->programContext = nullptr;

  const auto events = Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].messageText, r.text);
  EXPECT_EQ(events[0].firstParameter, r.first);
  EXPECT_EQ(events[0].secondParameter, r.second);
  EXPECT_EQ(events[0].count, r.count);
  EXPECT_EQ(events[0].target, kAllSinks);
  ASSERT_TRUE(events[0].variant.has_value());
  // An array is sent only for a program run that has a context. The other rows carry an Int16
  // zero, so the variant is present in each report and a receiver need not expect an empty one.
  if (r.kind == kCompletionProgramRun && r.withContext) {
    EXPECT_EQ(events[0].variant->AsDoubles(), (std::vector<double>{1.0, 2.0, 3.0}));
  } else {
    EXPECT_EQ(*events[0].variant, Variant::Int16(0));
  }
}

// Kinds 1 and 2 send the handle 12 first, kind 3 sends the parameter 77 instead. A program run
// counts its locals, 3 with the context and 0 without. The unknown kind 9 is still reported, with
// an empty text and zeros.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ReportTest,
    ::testing::Values(ReportCase{"AxisMotion", 1, false, "CommandMotionAxes", 12, 5, 1},
                      ReportCase{"ProgramRun", 2, true, "ExecSubSystemProcess", 12, 5, 3},
                      ReportCase{"ProgramRunWithoutContext", 2, false, "ExecSubSystemProcess", 12,
                                 5, 0},
                      ReportCase{"Instruction", 3, false, "ExecSubSystemInstruction", 77, 5, 1},
                      ReportCase{"Unknown", 9, false, "", 0, 0, 0}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

// With no main loop the post fails after the record and its array were built, so the poster has to
// free them itself; the record count must be back at its old value. The completion kind is cleared
// as after a successful post.
TEST_F(CommandLifecycleTest, AFailedPostFreesTheMessageAndItsVariant) {
  SetServerMainLoop(nullptr);  // the main loop has ended
  const int64_t records = LiveEventRecordCount();
  double locals[2] = {1.0, 2.0};
  ExecutionContext context{};
  context.localCount = 2;
  context.locals = locals;
  CommandRecord* c = NewOn(ProcessStepList);
  c->completionKind = kCompletionProgramRun;
  c->completionValue = 1;
  c->programContext = &context;
  EXPECT_FALSE(PostCommandCompletion(c));
  c->programContext = nullptr;
  EXPECT_EQ(LiveEventRecordCount(), records);
  EXPECT_EQ(c->completionKind, 0);
}

// ---- finishing and recycling ----

TEST_F(CommandLifecycleTest, FinishResumesReportsAndReleasesEverythingTheCommandHolds) {
  // A real handle is needed, because the test later asks for a new one and expects the same number
  // back. If FinishCommand kept the handle, the allocator would have to answer another.
  const int16_t handle = AllocHandle(HandleKind::Task);
  ASSERT_NE(handle, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ExecutionContext context{};
  CommandRecord* served = NewOn(CncChannelList, kOwnerCncHead);
  CommandRecord* c = NewOn(ProcessStepList);
  // A second command stays on the list, so FinishCommand must answer 1: the list held two commands
  // and one left.
  NewOn(ProcessStepList);
  c->servedCommand = served;
  c->handle = handle;
  c->caller = 2;
  c->completionKind = kCompletionAxisMotion;
  c->completionValue = 1;
  // A pipe gives a real descriptor without a file on disk. The command takes over the read end and
  // must close it; the write end stays with the test, which closes it below.
  c->fileHandle = fds[0];
  c->fileOpen = 1;
  c->groupBits = 0x4;
  c->programContext = &context;
  c->requestArgument = ArgumentPool.NewArgument(ArgumentList);
  // The command owns this list as well as the two records on it. After the finish the pool has one
  // list fewer and both records lie on its free list.
  c->subRecordList = SubRecordPool.CreatePoolList();
  c->subRecordFlag = 1;
  SubRecordPool.NewRecord(c->subRecordList);
  SubRecordPool.NewRecord(c->subRecordList);
  const int32_t subLists = SubRecordPool.ListCount();
  // Taken after the handle, the argument and the sub-records were created and before the blocks
  // and the channel record, so the final comparison covers just what is allocated from here on.
  const int64_t blocksBefore = LiveBlockCount();  // pooled records stay with their pools
  c->ownedBlock1 = AllocateBlock(64);
  c->cannedCycle = AllocateBlock(32);
  ExecutionContext companion{};  // a companion program's look-ahead: a context, not a block
  // Must go through FreeExecutionContext and not be released like an owned block; it is a local
  // variable here, so freeing it as memory would be an error.
  c->companionContexts[1] = &companion;
  c->cncChannel = AllocIsoChannelRecord();
  AddChannelHead(c->cncChannel, c, nullptr, 1);

  // The expected order is part of the check: the served head command is resumed, the command
  // leaves its task groups, and then the contexts are freed, the companion's before the command's
  // own. The resume call gets the finishing command c, not the served one.
  EXPECT_EQ(FinishCommand(c), 1) << "the count of the list it left";
  EXPECT_TRUE(Recycled(c));
  EXPECT_EQ(services_.Names(),
            (std::vector<std::string>{"ResumeServedHeadCommand", "LeaveAllTaskGroups",
                                      "FreeExecutionContext", "FreeExecutionContext"}));
  EXPECT_EQ(services_.Calls()[0].command, c);
  EXPECT_EQ(services_.Calls()[2].context, &companion) << "the companion's, so its file closes";
  EXPECT_EQ(services_.Calls()[3].context, &context);
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "the command's file is closed";
  ::close(fds[1]);
  EXPECT_EQ(AllocHandle(HandleKind::Task), handle) << "the handle is free again";
  // The handle just taken for the check is given back, so that it does not stay in use for later
  // tests.
  FreeHandle(handle);
  EXPECT_EQ(ArgumentList->list.count, 0);
  EXPECT_EQ(SubRecordPool.ListCount(), subLists - 1);
  EXPECT_EQ(SubRecordPool.FreeList()->list.count, 2);
  EXPECT_EQ(LiveBlockCount(), blocksBefore) << "owned blocks and the channel record released";
  // The finish posted a report before the fields were cleared, addressed to caller 2, and it
  // arrives although the command is already on the free list.
  const auto events = Drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].messageText, "CommandMotionAxes");
  EXPECT_EQ(events[0].target, 2);
}

// RecycleCommand is the quieter way out: it releases what the command owns but cancels no motion
// and sends no report. It answers 0 here because c was alone on its list.
TEST_F(CommandLifecycleTest, RecycleReleasesOwnedBlocksButNotBorrowedRecords) {
  CommandRecord* c = NewOn(ProcessStepList);
  const int64_t before = LiveBlockCount();
  c->ownedBlock2 = AllocateBlock(10);
  c->ownedBlock7 = AllocateBlock(10);
  c->latheChannel = AllocIsoChannelRecord();
  // The buffer hangs on the lathe record and not on the command, so it goes back only if the
  // record is released together with its contents.
  c->latheChannel->currentBlock = static_cast<IsoBlockBuffer*>(AllocateBlock(200));
  // Kept in a local, because a drilling record is merely borrowed by the command: it survives the
  // recycling as the one extra block, and the test has to release it itself.
  IsoChannelRecord* drill = AllocIsoChannelRecord();
  c->drillChannel = drill;
  ExecutionContext context{};
  c->programContext = &context;
  c->stepCounter = 4;
  EXPECT_EQ(RecycleCommand(CommandPool, ProcessStepList, c), 0);
  EXPECT_EQ(LiveBlockCount(), before + 1) << "only the drilling record is left";
  EXPECT_EQ(services_.CallsOf("FreeExecutionContext").size(), 1u);
  EXPECT_TRUE(Recycled(c));
  EXPECT_TRUE(services_.CallsOf("CancelCommandMotion").empty());
  EXPECT_TRUE(Drain().empty()) << "recycling reports nothing";
  ReleaseIsoChannelRecord(drill);
}

// A null command yields 0 or false, and in RecycleCommand the command is null-checked before the
// list is used, so the list may be null as well.
TEST_F(CommandLifecycleTest, NullCommandsAreIgnored) {
  CompleteCommand(nullptr);
  EXPECT_EQ(FinishCommand(nullptr), 0);
  EXPECT_FALSE(PostCommandCompletion(nullptr));
  EXPECT_EQ(RecycleCommand(CommandPool, ProcessStepList, nullptr), 0);
  EXPECT_EQ(RecycleCommand(CommandPool, nullptr, nullptr), 0);
}

// Nobody finishes the command here; it is still on EventWaitList when its pool goes. Its context,
// block, argument and channel record must be released by the teardown itself, or they would leak.
TEST_F(CommandLifecycleTest, DeletingAPoolWithLiveCommandsReleasesWhatTheyOwn) {
  ExecutionContext context{};
  CommandRecord* c = NewOn(EventWaitList);
  c->programContext = &context;
  c->ownedBlock4 = AllocateBlock(50);
  c->resultArgument = ArgumentPool.NewArgument(ArgumentList);
  c->cncChannel = AllocIsoChannelRecord();
  // Called in the test body while context still exists. The command's memory is gone afterwards,
  // so c must not be read any more and the checks look at the services.
  pools_.Teardown();  // checks that every block went back
  EXPECT_EQ(services_.CallsOf("FreeExecutionContext").size(), 1u);
}

}  // namespace
