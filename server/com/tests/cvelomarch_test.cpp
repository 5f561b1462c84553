// CVelomarch in process: identity and connection point, the refusals, Test, and the firing
// of the main loop's messages to the sinks of their slots.
#include "server/com/cvelomarch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/com/tests/fakes/recording_sink.h"
#include "server/com/drill_list_methods.h"
#include "server/config/element_definitions.h"
#include "server/config/system_elements.h"
#include "server/executive/channel_records.h"
#include "server/executive/com_object_state.h"
#include "server/iso/channel/iso_event_wait.h"
#include "server/records/command_lists.h"
#include "server/records/event_message.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/event_test_support.h"
#include "server/testing/executive_pools_environment.h"

namespace {

using com::testing::RecordingSink;

class CVelomarchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    object_ = CVelomarch::Create();
    ServerSinkTable().Clear();
    baselineRecords_ = LiveEventRecordCount();
  }
  void TearDown() override {
    ServerSinkTable().Clear();
    EXPECT_EQ(LiveEventRecordCount(), baselineRecords_);
  }

  // Advises n recording sinks; sink i gets cookie i.
  std::vector<std::shared_ptr<RecordingSink>> AdviseSinks(int n) {
    std::vector<std::shared_ptr<RecordingSink>> sinks;
    for (int i = 0; i < n; ++i) {
      auto sink = std::make_shared<RecordingSink>();
      uint32_t cookie = 999;
      EXPECT_EQ(object_->Advise(sink, &cookie), com::S_OK);
      EXPECT_EQ(cookie, static_cast<uint32_t>(i));
      sinks.push_back(sink);
    }
    return sinks;
  }

  std::shared_ptr<CVelomarch> object_;
  int64_t baselineRecords_ = 0;
};

TEST_F(CVelomarchTest, AnswersItsInterfacesAndOneConnectionPoint) {
  const com::IID other = {0x12345678, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  for (const com::IID& iid :
       {com::IID_IUnknown, com::IID_IVelomarch, com::IID_IConnectionPointContainer}) {
    std::shared_ptr<com::IUnknown> answer;
    EXPECT_EQ(object_->QueryInterface(iid, &answer), com::S_OK);
    EXPECT_EQ(answer.get(), static_cast<com::IUnknown*>(object_.get()));
  }
  // The object has no dispatch member to answer IDispatch with.
  for (const com::IID& iid : {com::IID_IDispatch, other}) {
    std::shared_ptr<com::IUnknown> none;
    EXPECT_EQ(object_->QueryInterface(iid, &none), com::E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
  }

  std::shared_ptr<com::IConnectionPoint> point;
  EXPECT_EQ(object_->FindConnectionPoint(com::IID__IVelomarchEventi, &point), com::S_OK);
  ASSERT_NE(point, nullptr);
  com::IID iid;
  EXPECT_EQ(point->GetConnectionInterface(&iid), com::S_OK);
  EXPECT_EQ(iid, com::IID__IVelomarchEventi);

  // Advise keeps sinks in the process's table, not in the point's connection list.
  auto sinks = AdviseSinks(2);
  std::shared_ptr<com::IEnumConnections> connections;
  ASSERT_EQ(point->EnumConnections(&connections), com::S_OK);
  com::CONNECTDATA data;
  EXPECT_EQ(connections->Next(1, &data, nullptr), com::S_FALSE);
  EXPECT_EQ(data.pUnk, nullptr);

  EXPECT_EQ(object_->FindConnectionPoint(other, &point), com::CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point, nullptr);
}

TEST_F(CVelomarchTest, CookiesAreLowestFreeSlotsSharedByEveryObject) {
  auto sinks = AdviseSinks(3);
  EXPECT_EQ(object_->Unadvise(1), com::S_OK);
  // A later object works on the same table and does not empty it.
  auto second = CVelomarch::Create();
  uint32_t cookie = 0;
  EXPECT_EQ(second->Advise(std::make_shared<RecordingSink>(), &cookie), com::S_OK);
  EXPECT_EQ(cookie, 1u);
  EXPECT_EQ(ServerSinkTable().OccupiedCount(), 3);
  EXPECT_EQ(second->Unadvise(300), com::CONNECT_E_NOCONNECTION);
  EXPECT_EQ(object_->Advise(std::make_shared<RecordingSink>(false), &cookie), com::E_NOINTERFACE);
  EXPECT_EQ(ServerSinkTable().OccupiedCount(), 3);
}

TEST_F(CVelomarchTest, TestDeliversProvaToEverySinkBeforeItReturns) {
  auto sinks = AdviseSinks(2);
  EXPECT_EQ(object_->Test(42), com::S_OK);
  for (auto& sink : sinks)
    EXPECT_EQ(sink->Events(), std::vector<std::string>{"Evento(0,Prova,123)"});
}

// Methods refuse a sub-system outside their range: result 1 and, where it has one, piError 1.
TEST_F(CVelomarchTest, MethodsNotOfferedRefuseWithErrorOne) {
  com::BSTR name("X");
  com::VARIANT var;
  const std::vector<std::pair<const char*, std::function<com::HRESULT(int*)>>> calls = {
      {"ExecSubSystemInstruction",
       [&](int* e) {
         return object_->ExecSubSystemInstruction(6, name, name, 0, 0, &var, 1, 0, e, -1);
       }},
      {"SetBreakPoint", [&](int* e) { return object_->SetBreakPoint(4, 0, name, name, 3, e); }},
  };
  for (const auto& [method, call] : calls) {
    int error = 0;
    EXPECT_EQ(call(&error), com::S_FALSE) << method;
    EXPECT_EQ(error, 1) << method;
  }
  int status = 5;
  EXPECT_EQ(object_->GetSystemStatus(&status), com::S_FALSE);
  EXPECT_EQ(object_->SystemCommand(7), com::S_FALSE);  // outside 1-4
  int error = 0;
  EXPECT_EQ(object_->SubSystemCommand(6, name, name, 0, &var, &error), com::S_FALSE);  // above 5
  EXPECT_EQ(error, 1);
}

// A refusing method clears first what its own algorithm clears first; the rest is left.
TEST_F(CVelomarchTest, RefusalsClearTheOutsTheirMethodsClear) {
  com::BSTR name("X");
  com::VARIANT var = com::VARIANT::Int16(3);
  struct Outs {
    int count = 9;
    double value = 9;
    com::BSTR text{"prima"};
    com::tagELEMENTS block;
    Outs() {
      for (double& d : block.dElements) d = 9;
    }
  };
  const auto kept = [](const com::tagELEMENTS& b, size_t from, size_t to) {
    for (size_t i = from; i <= to; ++i)
      if (b.dElements[i] != 9) return false;
    return true;
  };
  struct Case {
    const char* method;
    std::function<com::HRESULT(Outs&, int*)> call;
    std::function<bool(const Outs&)> outsAsExpected;
  };
  const std::vector<Case> cases = {
      {"ReadAxisRegister",
       [&](Outs& o, int* e) { return object_->ReadAxisRegister(1, name, 0, 1, &o.value, e); },
       [](const Outs& o) { return o.value == 0; }},
      {"ReadAxesBuffer without a driver",
       [&](Outs& o, int* e) { return object_->ReadAxesBuffer(&var, &o.count, e); },
       [&](const Outs& o) {
         return o.count == 0 && var.BaseType() == com::VarType::I2 && var.AsInt16() == 3;
       }},
      {"GetSubSystemStatus",
       [&](Outs& o, int* e) { return object_->GetSubSystemStatus(5, &o.count, e); },
       [](const Outs& o) { return o.count == 0; }},
      {"GetSubSystemProcessRecord tasks",
       [&](Outs& o, int* e) {
         return object_->GetSubSystemProcessRecord(1, name, name, name, &o.text, &o.block, e);
       },
       [&](const Outs& o) { return kept(o.block, 0, 31); }},
  };
  for (const Case& c : cases) {
    Outs outs;
    int error = 0;
    EXPECT_EQ(c.call(outs, &error), com::S_FALSE) << c.method;
    EXPECT_EQ(error, 1) << c.method;
    EXPECT_TRUE(c.outsAsExpected(outs)) << c.method;
  }
  int status = 5, count = 6;
  double sample = 7, used = 8;
  EXPECT_EQ(object_->GetInformations(&status, &count, &sample, &used),
            com::S_FALSE);  // every out untouched
  EXPECT_EQ(status + count + sample + used, 26);
}

// The configuration and event-log methods go to their own functions.
TEST_F(CVelomarchTest, EventLogMethodsAreForwarded) {
  int count = -1, lines = -1, error = 0;
  com::VARIANT messages;
  EXPECT_EQ(object_->GetEventsLogFile(77, 0, &count, &messages, &lines, &error), com::S_FALSE);
  EXPECT_EQ(error, 2);  // an unknown kind: the event log's "not found"
}

TEST_F(CVelomarchTest, CompletionReachesOnlyItsSlotAndTheVariantIsFreedEvenForNobody) {
  server_testing::ScopedServerMainLoop loop;
  SetCurrentEventFiring(&CVelomarch::Firing());
  auto sinks = AdviseSinks(4);
  const double values[] = {1.5, 2.5};
  ASSERT_TRUE(PostOnCompleteCommand("Fatto", 3, 7, 2, AllocVariantDoubles(values), 3));
  ASSERT_TRUE(PostOnCompleteCommand("Vuoto", 0, 0, 0, AllocVariantInt16(5), 7));    // empty slot
  ASSERT_TRUE(PostOnCompleteCommand("Fuori", 0, 0, 0, AllocVariantInt16(5), 300));  // no slot
  ASSERT_TRUE(PostOnCompleteCommand("Tutti", 1, 2, 0, AllocVariantInt16(9), kAllSinks));
  loop.RunPending();
  SetCurrentEventFiring(nullptr);

  EXPECT_EQ(sinks[3]->Events(),
            (std::vector<std::string>{"OnCompleteCommand(Fatto,3,7,2,[0]:1.5,2.5)",
                                      "OnCompleteCommand(Tutti,1,2,0,i:9)"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sinks[i]->Events(), std::vector<std::string>{"OnCompleteCommand(Tutti,1,2,0,i:9)"})
        << i;
  }
}

TEST_F(CVelomarchTest, MessagesOfEveryKindReachTheSinksInOrder) {
  server_testing::ScopedServerMainLoop loop;
  SetCurrentEventFiring(&CVelomarch::Firing());
  auto sinks = AdviseSinks(1);
  tagELEMENTS elements;
  elements.value[0] = 4;
  elements.value[31] = 8;
  ASSERT_TRUE(PostEvento(5, "Caff\xE8", 2.0));  // Windows-1252 text reaches the sink as UTF-8
  ASSERT_TRUE(PostEventoDoppio(10, "Due", 1.0, 2.0));
  ASSERT_TRUE(PostOnCompleteElement("Elem", 1, 2, 3, elements, 0));
  ASSERT_TRUE(PostOnRequestServiceEventElement("Serv", "Funz", 4, 5, 6, elements));
  EventErrorRecord* error = AllocEventErrorRecord();
  error->code = 9;
  error->valueCount = 2;
  error->values[0] = 1;
  error->values[1] = 2;
  error->textCount = 1;
  error->texts[0] = "uno";
  ASSERT_TRUE(PostEventError(error));
  loop.RunPending();
  SetCurrentEventFiring(nullptr);
  EXPECT_EQ(sinks[0]->Events(), (std::vector<std::string>{
                                    "Evento(5,Caff\xC3\xA8,2)",
                                    "EventoDoppio(10,Due,1,2)",
                                    "OnCompleteElement(Elem,1,2,3,4..8)",
                                    "OnRequestServiceEventElement(Serv,Funz,4,5,6,4..8)",
                                    "EventError(9,2,1,2,0,0,0,1,uno,,,,)",
                                }));
}

TEST_F(CVelomarchTest, ArrayEventsStaySilentWhileTheSwitchIsOff) {
  auto sinks = AdviseSinks(1);
  const uint8_t bytes[] = {1, 2, 3};
  CVelomarch::FireEventoArray(1, bytes);
  EXPECT_TRUE(sinks[0]->Events().empty());
}

TEST(FreeEventVariant, FreesAndClearsAndIgnoresNull) {
  const int64_t before = LiveEventRecordCount();
  Variant* variant = AllocVariantInt16(3);
  EXPECT_EQ(LiveEventRecordCount(), before + 1);
  FreeEventVariant(variant);
  EXPECT_EQ(variant, nullptr);
  EXPECT_EQ(LiveEventRecordCount(), before);
  FreeEventVariant(variant);
  EXPECT_EQ(LiveEventRecordCount(), before);
}

// ---- kind 1 events offered to the ISO channels ----

class IsoEventWaitTest : public CVelomarchTest {
 protected:
  void SetUp() override {
    CVelomarchTest::SetUp();
    channel_ = AllocIsoChannelRecord();
    command_ = CommandPool.NewCommand(CncChannelList);
    command_->ownerKind = kOwnerCncHead;
    command_->cncChannel = channel_;
    entries_[0].next = &entries_[1];
    entries_[1].next = &entries_[2];
    SetEntry(entries_[0], 3, "ATTESA");
    SetEntry(entries_[1], 3, "ATTESA");
    SetEntry(entries_[2], 3, "");
    AttachIsoEventWaitChain(channel_, &entries_[0]);
  }
  void TearDown() override {
    DetachIsoEventWaitChain(channel_);
    CommandPool.DeleteFirstCommand(CncChannelList);  // frees the channel record it owns
    CVelomarchTest::TearDown();
  }
  static void SetEntry(IsoEventWaitEntry& e, int16_t number, const char* name) {
    e.eventNumber = number;
    std::strncpy(e.eventName, name, sizeof e.eventName - 1);
  }

  server_testing::ExecutivePoolsEnvironment pools_;
  IsoChannelRecord* channel_ = nullptr;
  CommandRecord* command_ = nullptr;
  IsoEventWaitEntry entries_[3];
};

TEST_F(IsoEventWaitTest, AWaitingChannelTakesTheEventAndEveryMatchingEntryIsMarked) {
  auto sinks = AdviseSinks(2);
  CVelomarch::FireEvento(1, "ATTESA", 3.9);
  EXPECT_EQ(entries_[0].signalled, 1);
  EXPECT_EQ(entries_[1].signalled, 1);
  EXPECT_EQ(entries_[2].signalled, 0);  // an unused entry never matches
  for (auto& sink : sinks) EXPECT_TRUE(sink->Events().empty());
}

TEST_F(IsoEventWaitTest, NoMatchGoesToEverySink) {
  auto sinks = AdviseSinks(2);
  struct Case {
    int16_t kind;
    const char* text;
    double value;
  };
  for (const Case& c : {Case{1, "ATTESA", 4.0}, Case{1, "attesa", 3.0}, Case{1, "", 3.0},
                        Case{1, "ATTESA", 1e300}, Case{0, "ATTESA", 3.0}}) {
    CVelomarch::FireEvento(c.kind, c.text, c.value);
  }
  for (const auto& e : entries_) EXPECT_EQ(e.signalled, 0);
  for (auto& sink : sinks) EXPECT_EQ(sink->Events().size(), 5u);
}

TEST_F(IsoEventWaitTest, OnlyTheHeadKindOfTheListIsAsked) {
  // A lathe-kind command on the CNC list is not a CNC channel: nobody takes the event.
  command_->ownerKind = kOwnerLatheHead;
  auto sinks = AdviseSinks(1);
  CVelomarch::FireEvento(1, "ATTESA", 3.0);
  EXPECT_EQ(entries_[0].signalled, 0);
  EXPECT_EQ(sinks[0]->Events().size(), 1u);
}

// The slot form of the edge start reaches the output's own edge task: its last edge value is
// the point's, and a slot without a point (or outside the table) starts nothing.
TEST(ComObjectState, EdgeStartsBySlotReachTheOutputsEdgeTask) {
  IoPointDefinition point{};
  point.taskChangeValue = 5;
  DigitalOutputTable[12] = &point;
  EXPECT_EQ(StartIoEdgeTask(12, 7), 0);
  EXPECT_EQ(point.taskChangeValue, 1) << "any non-zero value is the edge to 1";
  EXPECT_EQ(LastEdgeValue(12), 1);
  EXPECT_EQ(StartIoEdgeTask(12, 0), 0);
  EXPECT_EQ(LastEdgeValue(12), 0);
  DigitalOutputTable[12] = nullptr;
  for (int slot : {12, -1, kDigitalPointSlots}) {
    EXPECT_EQ(StartIoEdgeTask(slot, 1), 0) << slot;
    EXPECT_EQ(LastEdgeValue(slot), -1) << slot;
  }
}

// Methods offered now reach their own functions: each answer below is one only the
// function gives (a refusal of a method not offered would be result 1 with piError 1).
TEST_F(CVelomarchTest, OfferedMethodsReachTheirFunctions) {
  com::BSTR name("X");
  int error = 7;
  int count = 9;
  com::tagELEMENTS block;
  for (double& d : block.dElements) d = 9;

  // Taken and ignored: the ISO register and the reference frames touch nothing. No frame is
  // ever defined, so whatever handle a frame method names, it refuses.
  EXPECT_EQ(object_->GetIsoRegister(3, 1, &count, &block, &error), com::S_OK);
  EXPECT_EQ(count, 9);
  EXPECT_EQ(error, 7);
  EXPECT_EQ(block.dElements[0], 9);
  int frame = 4;
  com::VARIANT axes = com::VARIANT::Int16(2);
  double parameter = 2.5;
  EXPECT_EQ(object_->DefineReferenceFrame(&frame, 1, 2, 1, &axes, &axes), com::S_OK);
  EXPECT_EQ(frame, 4);
  for (const int handle : {frame, -1, 0}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(object_->LoadReferenceFrame(handle, 1, 1, 1, &axes), com::S_FALSE);
    EXPECT_EQ(object_->ActiveReferenceFrame(handle, 1), com::S_FALSE);
    EXPECT_EQ(object_->SetParamReferenceFrame(handle, 1, 3.0), com::S_FALSE);
    EXPECT_EQ(object_->SetParamReferenceFrame(handle, -1, std::nan("")), com::S_FALSE);
    EXPECT_EQ(object_->GetParamReferenceFrame(handle, 1, &parameter), com::S_FALSE);
    EXPECT_EQ(parameter, 2.5);
    EXPECT_EQ(object_->CloseReferenceFrame(handle), com::S_FALSE);
  }

  // An unknown ISO handle: the kill does nothing and writes no error.
  EXPECT_EQ(object_->KillIsoProgram(4444, 0, &error, -1), com::S_OK);
  EXPECT_EQ(error, 7);
  // The ISO start refuses a machine that is not running with its own error.
  const int16_t running = MachineRunning;
  MachineRunning = 0;
  unsigned handle = 0;
  com::VARIANT none;
  EXPECT_EQ(object_->ExecIsoProgram(&handle, 1, 0, 0, &none, name, 0, &error, -1), com::S_FALSE);
  EXPECT_EQ(error, 4);
  MachineRunning = running;

  // The PLC sub-system's status answers without a state word.
  EXPECT_EQ(object_->GetSubSystemStatus(3, &count, &error), com::S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(error, 0);
}

// The drilling-list methods on an in-process library: handle, information and element come
// from its entries, and the information block keeps the caller's elements 7-10.
TEST_F(CVelomarchTest, DrillListMethodsReachTheLibrary) {
  static int closedList = 0;
  DrillLibraryEntries entries;
  entries.CreaFileIstruzioniForatura = [](const char*, const char*) { return 42; };
  entries.CancellaFileIstruzioniForatura = [](int list) {
    closedList = list;
    return 0;
  };
  entries.DammiInfoFile = [](int, int* info) {
    info[0] = 17;
    return 0;
  };
  entries.DammiProssimaIstruzioniForatura = [](int, DrillInstruction* out) {
    out->code = kDrillElementKind;
    return 0;
  };
  UseDrillLibraryEntries(&entries);
  int handle = 0;
  int error = 7;
  EXPECT_EQ(object_->CreateDrillRoutList(&handle, com::BSTR("C:\\Drill\\"), com::BSTR("part.f"),
                                         com::BSTR(""), 0, 0, nullptr, 0, &error, -1),
            com::S_OK);
  EXPECT_EQ(handle, 42);
  com::tagELEMENTS block;
  for (double& d : block.dElements) d = 9;
  EXPECT_EQ(object_->GetInformationsDrillRoutList(handle, 0, 0, &block, &error), com::S_OK);
  EXPECT_EQ(block.dElements[2], 17);
  EXPECT_EQ(block.dElements[0], 0);
  EXPECT_EQ(block.dElements[7], 9);
  EXPECT_EQ(block.dElements[31], 0);
  EXPECT_EQ(object_->GetElementDrillRoutList(handle, 0, &block, &error), com::S_OK);
  EXPECT_EQ(block.dElements[12], kDrillElementKind);
  EXPECT_EQ(object_->CloseDrillRoutList(handle, 0, &error, -1), com::S_OK);
  EXPECT_EQ(closedList, 42);
  UseDrillLibraryEntries(nullptr);
}

// A list is the object's that created it: a handle it did not create (another client's, one it
// closed, -1) is refused with error 2 and reaches nothing of the library; the lists an object
// leaves open are closed with it.
TEST_F(CVelomarchTest, ADrillListServesOnlyTheObjectThatCreatedIt) {
  static std::vector<int> closed;
  static int read = 0;
  static int next = 0;
  closed.clear();
  read = 0;
  next = 42;
  DrillLibraryEntries entries;
  entries.CreaFileIstruzioniForatura = [](const char*, const char*) { return next++; };
  entries.CancellaFileIstruzioniForatura = [](int list) {
    closed.push_back(list);
    return 0;
  };
  entries.DammiInfoFile = [](int, int*) { return ++read; };
  entries.DammiProssimaIstruzioniForatura = [](int, DrillInstruction* out) {
    ++read;
    out->code = kDrillElementKind;
    return 0;
  };
  UseDrillLibraryEntries(&entries);
  const auto create = [](CVelomarch& object) {
    int handle = 0, error = 7;
    EXPECT_EQ(object.CreateDrillRoutList(&handle, com::BSTR("C:\\Drill\\"), com::BSTR("part.f"),
                                         com::BSTR(""), 0, 0, nullptr, 0, &error, -1),
              com::S_OK);
    return handle;
  };
  const int mine = create(*object_);
  std::shared_ptr<CVelomarch> other = CVelomarch::Create();
  const int theirs = create(*other);
  ASSERT_EQ(mine, 42);
  ASSERT_EQ(theirs, 43);

  com::tagELEMENTS block{};
  for (const int handle : {theirs, -1, 0, 44}) {
    SCOPED_TRACE(handle);
    int error = 7;
    EXPECT_EQ(object_->CloseDrillRoutList(handle, 0, &error, -1), com::S_FALSE);
    EXPECT_EQ(error, kNotAnOwnedDrillList);
    error = 7;
    EXPECT_EQ(object_->GetElementDrillRoutList(handle, 0, &block, &error), com::S_FALSE);
    EXPECT_EQ(error, kNotAnOwnedDrillList);
    error = 7;
    EXPECT_EQ(object_->GetInformationsDrillRoutList(handle, 0, 0, &block, &error), com::S_FALSE);
    EXPECT_EQ(error, kNotAnOwnedDrillList);
  }
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(read, 0);

  int error = 7;
  EXPECT_EQ(object_->CloseDrillRoutList(mine, 0, &error, -1), com::S_OK);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(object_->CloseDrillRoutList(mine, 0, &error, -1), com::S_FALSE) << "closed already";
  EXPECT_EQ(error, kNotAnOwnedDrillList);
  other.reset();
  EXPECT_EQ(closed, (std::vector<int>{mine, theirs}));
  UseDrillLibraryEntries(nullptr);
}

}  // namespace
