/*
 * Tests the path of an event: a poster fills a pooled record, posts it to the main loop, and the
 * loop's dispatch fires the event and frees the record. Most tests open a ScopedServerMainLoop in
 * an inner block, post, call RunPending, and compare what the recording firing received. The live
 * record count, taken against a baseline, shows that records and their variants are released on
 * success, failed post, quit or a throwing sink. Later tests call the allocator directly to check
 * what a reused record still holds and how records are counted across threads.
 */
#include "server/records/event_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/records/event_dispatch.h"
#include "server/records/server_globals.h"
#include "server/testing/event_test_support.h"
#include "server/testing/recording_event_firing.h"

using server_testing::FiredEvent;
using server_testing::RecordingEventFiring;
using server_testing::ScopedServerMainLoop;

namespace {

// The live count belongs to the whole process, so each test measures against the count at its
// start. The handlers are process-wide too, and those the tests install capture locals by
// reference; TearDown removes them before another test can call into a dead frame.
class EventMessageTest : public ::testing::Test {
 protected:
  void SetUp() override { liveBefore_ = LiveEventRecordCount(); }
  void TearDown() override { SetExecutiveMessageHandlers({}); }
  int64_t Leaked() const { return LiveEventRecordCount() - liveBefore_; }

  int64_t liveBefore_ = 0;
};

// Gives each of the 32 elements its own value, from 0 to 15.5, so a shifted, swapped or missing
// element breaks the comparison. Halves are exact in binary, so equality is reliable.
tagELEMENTS ElementsCounting() {
  tagELEMENTS e;
  for (int i = 0; i < 32; ++i) e.value[i] = i * 0.5;
  return e;
}

// Posts five kinds of message with a different value in nearly each field, so a mix-up between two
// parameters shows. The posts and RunPending stay within the loop's block; the results are read
// after the loop is gone, from the copies the firing kept.
TEST_F(EventMessageTest, EachMessageFiresItsEventWithItsFieldsThenIsFreed) {
  RecordingEventFiring firing;
  {
    ScopedServerMainLoop main;
    const double locals[3] = {1.5, -2.0, 7.25};
    ASSERT_TRUE(PostEvento(6, "Quota?", 12.5));
    ASSERT_TRUE(PostEventoDoppio(10, "Ripartenza", 3.0, 44.0));
    // The count of 3 goes with the three doubles in the variant. Posting hands the variant over:
    // the test never frees it, and the final count proves that the dispatch did.
    ASSERT_TRUE(PostOnCompleteCommand("ExecSubSystemProcess", 151, 9, 3,
                                      AllocVariantDoubles(locals), kAllSinks));
    ASSERT_TRUE(PostOnCompleteElement("ElementISOCompleted", 3500, 2, 1, ElementsCounting(), 7));
    ASSERT_TRUE(PostOnRequestServiceEventElement("GETVAR", "LEGGI", 4, 5, 6, ElementsCounting()));
    main.RunPending();
  }
  const std::vector<FiredEvent> events = firing.Events();
  ASSERT_EQ(events.size(), 5u);

  EXPECT_EQ(events[0].name, "Evento");
  EXPECT_EQ(events[0].kind, 6);
  EXPECT_EQ(events[0].text, "Quota?");
  EXPECT_EQ(events[0].value, 12.5);

  EXPECT_EQ(events[1].name, "EventoDoppio");
  EXPECT_EQ(events[1].kind, 10);
  EXPECT_EQ(events[1].text, "Ripartenza");
  EXPECT_EQ(events[1].value, 3.0);
  EXPECT_EQ(events[1].secondValue, 44.0);

  EXPECT_EQ(events[2].name, "OnCompleteCommand");
  EXPECT_EQ(events[2].messageText, "ExecSubSystemProcess");
  EXPECT_EQ(events[2].firstParameter, 151);
  EXPECT_EQ(events[2].secondParameter, 9);
  EXPECT_EQ(events[2].count, 3);
  ASSERT_TRUE(events[2].variant.has_value());
  EXPECT_EQ(events[2].variant->Type(), VariantType::DoubleArray);
  EXPECT_EQ(events[2].variant->AsDoubles(), (std::vector<double>{1.5, -2.0, 7.25}));
  EXPECT_EQ(events[2].target, kAllSinks);

  EXPECT_EQ(events[3].name, "OnCompleteElement");
  EXPECT_EQ(events[3].messageText, "ElementISOCompleted");
  EXPECT_EQ(events[3].elements, ElementsCounting());
  EXPECT_EQ(events[3].target, 7);

  EXPECT_EQ(events[4].name, "OnRequestServiceEventElement");
  EXPECT_EQ(events[4].messageText, "GETVAR");
  EXPECT_EQ(events[4].text, "LEGGI");
  EXPECT_EQ(events[4].count, 6);
  EXPECT_EQ(events[4].elements, ElementsCounting());

  EXPECT_EQ(Leaked(), 0) << "every record and its Variant is freed after firing";
}

TEST_F(EventMessageTest, CompletionForSlotThreeReachesOnlyThatSinkAndMinusOneReachesEvery) {
  RecordingEventFiring firing;
  {
    ScopedServerMainLoop main;
    // A completion for one slot: slot 3 gets it, and the neighbour 4 and the first slot 0 do not.
    ASSERT_TRUE(PostOnCompleteCommand("CommandMotionAxes", 200, 1, 1, AllocVariantInt16(0), 3));
    main.RunPending();
    ASSERT_EQ(firing.ReceivedBySlot(3).size(), 1u);
    EXPECT_EQ(firing.ReceivedBySlot(3)[0].target, 3);
    EXPECT_TRUE(firing.ReceivedBySlot(0).empty());
    EXPECT_TRUE(firing.ReceivedBySlot(4).empty());

    // Without the clear, slot 3 would still hold the first completion and the count of one per
    // slot below would fail.
    firing.Clear();
    ASSERT_TRUE(
        PostOnCompleteCommand("CommandMotionAxes", 200, 1, 1, AllocVariantInt16(0), kAllSinks));
    main.RunPending();
    // Samples the first slot, the one used before and 255, the last one in the table.
    for (int slot : {0, 3, 255}) EXPECT_EQ(firing.ReceivedBySlot(slot).size(), 1u) << slot;
    ASSERT_TRUE(firing.Events()[0].variant.has_value());
    EXPECT_EQ(firing.Events()[0].variant->Type(), VariantType::Int16);
  }
  EXPECT_EQ(Leaked(), 0);
}

TEST_F(EventMessageTest, TargetOutsideTheSinkTableReachesNoSinkAndIsFreed) {
  RecordingEventFiring firing;
  {
    ScopedServerMainLoop main;
    // 256 is the first slot past the table and -2 lies just below the value that means all sinks.
    // The posts still succeed: the target is judged at dispatch, where the event is dropped and
    // the record freed like any other.
    for (int32_t slot : {256, -2, 100000}) {
      ASSERT_TRUE(PostOnCompleteCommand("X", 1, 2, 1, AllocVariantInt16(0), slot));
      ASSERT_TRUE(PostOnCompleteElement("X", 1, 2, 1, tagELEMENTS{}, slot));
    }
    main.RunPending();
  }
  EXPECT_TRUE(firing.Events().empty());
  EXPECT_EQ(Leaked(), 0);
}

// The two limits differ by one character, so each is tested with its own field. The text of
// exactly 254 characters must arrive uncut, which fixes the boundary.
TEST_F(EventMessageTest, TextsOfClientsAreCutTo254CharactersAndMessageTextsTo255) {
  RecordingEventFiring firing;
  {
    ScopedServerMainLoop main;
    const std::string longText(300, 'x');
    const std::string exact(254, 'y');
    ASSERT_TRUE(PostEvento(5, longText, 0));
    ASSERT_TRUE(PostEvento(5, exact, 0));
    ASSERT_TRUE(PostOnCompleteElement(std::string(400, 'm'), 0, 0, 0, tagELEMENTS{}, kAllSinks));
    main.RunPending();
  }
  const auto events = firing.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].text, std::string(254, 'x'));
  EXPECT_EQ(events[1].text, std::string(254, 'y'));
  EXPECT_EQ(events[2].messageText, std::string(255, 'm'));
}

// Each thread marks its posts with its own kind and counts up in the value, so the received values
// must run 0 to 499 for each kind. How the two threads interleave is left open, since the queue
// promises nothing about that.
TEST_F(EventMessageTest, TwoPostingThreadsArriveInOrderPerThreadAndEachFiresOnce) {
  RecordingEventFiring firing;
  constexpr int kPerThread = 500;
  {
    ScopedServerMainLoop main;
    auto poster = [](int16_t kind) {
      for (int i = 0; i < kPerThread; ++i) PostEvento(kind, "", i);
    };
    std::thread a(poster, 1), b(poster, 2);
    a.join();
    b.join();
    main.RunPending();
  }
  // Indexed by kind, so entry 0 stays unused.
  std::vector<double> seen[3];
  for (const FiredEvent& e : firing.Events()) seen[e.kind].push_back(e.value);
  for (int kind : {1, 2}) {
    ASSERT_EQ(seen[kind].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[kind][i], i) << "kind " << kind;
  }
  EXPECT_EQ(Leaked(), 0);
}

// A failed post has already consumed the record and its variant, so a caller must not free them
// afterwards. The cases are no loop, a loop that has quit, a full queue and a message number that
// is refused.
TEST_F(EventMessageTest, FailedPostsFreeTheRecordAndItsVariant) {
  // No main loop at all.
  EXPECT_FALSE(PostOnCompleteCommand("X", 0, 0, 1, AllocVariantInt16(0), kAllSinks));
  EXPECT_FALSE(PostOnCompleteElement("X", 0, 0, 1, ElementsCounting(), kAllSinks));
  EXPECT_EQ(Leaked(), 0);

  RecordingEventFiring firing;
  {
    // A loop that has quit.
    ScopedServerMainLoop main;
    main.Loop().PostQuit(0);
    EXPECT_FALSE(PostEvento(5, "lost", 1));
    EXPECT_FALSE(PostOnCompleteCommand("X", 0, 0, 1, AllocVariantInt16(0), kAllSinks));
    EXPECT_FALSE(PostCompleteElementMessage(AllocEventMessageForAllElements(1)));
    EXPECT_EQ(Leaked(), 0);
  }
  {
    // A full queue, as on Windows.
    ScopedServerMainLoop main;
    // Fills the queue to its limit; the next post fails. The live count then equals the queued
    // records alone, which shows that the refused record and its variant are gone before the queue
    // is drained.
    for (size_t i = 0; i < win32::kMaxPostedMessages; ++i) ASSERT_TRUE(PostEvento(1, "", 0));
    EXPECT_FALSE(PostOnCompleteCommand("X", 0, 0, 1, AllocVariantInt16(0), kAllSinks));
    EXPECT_EQ(Leaked(), static_cast<int64_t>(win32::kMaxPostedMessages));
    main.RunPending();
    EXPECT_EQ(firing.Events().size(), win32::kMaxPostedMessages);
  }
  EXPECT_EQ(Leaked(), 0);

  // A number that carries no EventMessage is refused and freed too.
  ScopedServerMainLoop main;
  EXPECT_FALSE(PostEventMessage(EventMessageNumber::CompleteCommand, AllocEventMessage()));
  EXPECT_EQ(Leaked(), 0);
}

// Ends the loop's block without RunPending, so the queued messages meet the teardown instead of
// the dispatch. Event records are freed there, a service request goes to its drop handler, and a
// command completion is left alone.
TEST_F(EventMessageTest, RecordsLeftInTheQueueAtQuitAreFreedWithoutFiring) {
  RecordingEventFiring firing;
  int dropped1029 = 0, completed1030 = 0;
  ExecutiveMessageHandlers handlers;
  handlers.dropServiceRequest = [&](void*) { ++dropped1029; };
  handlers.completeCommand = [&](CommandRecord*) { ++completed1030; };
  SetExecutiveMessageHandlers(handlers);
  // Only its address travels, as a stand-alone token for the messages. It is declared outside the
  // block because the drop handler runs when the loop is torn down.
  int serviceRecord = 0;
  {
    ScopedServerMainLoop main;
    ASSERT_TRUE(PostEvento(5, "a", 1));
    ASSERT_TRUE(PostOnCompleteCommand("X", 0, 0, 1, AllocVariantInt16(0), 3));
    EventErrorRecord* error = AllocEventErrorRecord();
    error->textCount = 1;
    error->texts[0] = "owned text";
    ASSERT_TRUE(PostEventError(error));
    ASSERT_TRUE(main.Loop().Post(1029, 0, reinterpret_cast<intptr_t>(&serviceRecord)));
    ASSERT_TRUE(main.Loop().Post(1030, 0, reinterpret_cast<intptr_t>(&serviceRecord)));
    // Four are alive: the two event records, the completion's variant, which counts on its own,
    // and the error record.
    EXPECT_EQ(Leaked(), 4);
  }
  EXPECT_TRUE(firing.Events().empty());
  EXPECT_EQ(Leaked(), 0);
  EXPECT_EQ(dropped1029, 1);
  EXPECT_EQ(completed1030, 0) << "a command left in the queue stays with the executive";
}

// Message 1029 reaches the service handler together with the firing, so the handler can raise its
// own event, and 1030 reaches the completion handler.
TEST_F(EventMessageTest, ExecutiveMessagesGoToTheExecutiveHandlers) {
  RecordingEventFiring firing;
  std::vector<void*> services;
  std::vector<CommandRecord*> completed;
  bool heldExecutiveLock = false;
  ExecutiveMessageHandlers handlers;
  handlers.serviceRequest = [&](void* record, EventFiring& f) {
    services.push_back(record);
    f.FireOnRequestServiceEvent("SRV", "FUNZ", 1, 2, 3, nullptr);
  };
  handlers.completeCommand = [&](CommandRecord* c) {
    completed.push_back(c);
    // Records whether the dispatch holds the executive lock around the completion handler, since
    // handlers change executive state on that assumption.
    heldExecutiveLock = ExecutiveLock().HeldByCurrentThread();
  };
  SetExecutiveMessageHandlers(handlers);

  int serviceRecord = 0, commandRecord = 0;
  // The cast pointer serves only as an identity to compare; reading a command through it would
  // read past a single int.
  auto* command = reinterpret_cast<CommandRecord*>(&commandRecord);
  {
    ScopedServerMainLoop main;
    ASSERT_TRUE(main.Loop().Post(1029, 0, reinterpret_cast<intptr_t>(&serviceRecord)));
    ASSERT_TRUE(main.Loop().Post(1030, 0, reinterpret_cast<intptr_t>(command)));
    ASSERT_TRUE(main.Loop().Post(1030, 0, 0));  // null: only passes through
    main.RunPending();
  }
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0], &serviceRecord);
  ASSERT_EQ(firing.Events().size(), 1u);
  EXPECT_EQ(firing.Events()[0].name, "OnRequestServiceEvent");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0], command);
  EXPECT_TRUE(heldExecutiveLock);
}

TEST_F(EventMessageTest, ArrayAndErrorRecordsAreReadWithinWhatTheyCarry) {
  RecordingEventFiring firing;
  // The array message stores only a pointer to these bytes, so they must outlive the loop's block.
  const uint8_t block[4] = {9, 8, 7, 6};
  {
    ScopedServerMainLoop main;
    EventMessage* array = AllocEventMessage();
    array->kind = 3;
    array->byteBlock = block;
    // With byteCount 2 the event carries the three bytes 9, 8 and 7; the fourth must stay out.
    array->byteCount = 2;  // the event carries byteCount + 1 bytes
    ASSERT_TRUE(PostEventMessage(EventMessageNumber::EventoArray, array));
    EventMessage* noBlock = AllocEventMessage();
    // A count without a block must give an empty event, not a read through a null pointer.
    noBlock->byteCount = 100;
    ASSERT_TRUE(PostEventMessage(EventMessageNumber::EventoArray, noBlock));

    EventErrorRecord* tooMany = AllocEventErrorRecord();
    tooMany->code = 42;
    // Both counts are out of range: 9 is cut to the five values the record holds, and -3 is taken
    // as no texts.
    tooMany->valueCount = 9;
    tooMany->textCount = -3;
    for (int i = 0; i < 5; ++i) tooMany->values[i] = i;
    ASSERT_TRUE(PostEventError(tooMany));
    main.RunPending();
  }
  const auto events = firing.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].bytes, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_TRUE(events[1].bytes.empty());
  EXPECT_EQ(events[2].errorCode, 42);
  EXPECT_EQ(events[2].errorValues, (std::vector<double>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(events[2].errorTexts.empty());
  EXPECT_EQ(Leaked(), 0);
}

// A false result tells the caller to handle the message itself, which holds for a timer and for
// the numbers 1024 and 1035. A known number with a null record gives true, because no one else
// should process it.
TEST_F(EventMessageTest, OtherMessagesAreLeftToTheCaller) {
  RecordingEventFiring firing;
  EXPECT_FALSE(DispatchEventMessage({win32::kWmTimer, 1, 0}));
  EXPECT_FALSE(DispatchEventMessage({1024, 0, 0}));
  EXPECT_FALSE(DispatchEventMessage({1035, 0, 0}));
  EXPECT_TRUE(DispatchEventMessage({1025, 0, 0})) << "a null record is handled, nothing fired";
  EXPECT_TRUE(firing.Events().empty());
}

}  // namespace

namespace {

// A firing whose every sink call fails.
class ThrowingFiring final : public EventFiring {
 public:
  [[noreturn]] static void Fail() { throw std::runtime_error("sink failed"); }
  void FireEvento(int16_t, std::string_view, double, int32_t) override { Fail(); }
  void FireEventoDoppio(int16_t, std::string_view, double, double, int32_t) override { Fail(); }
  void FireEventoArray(int16_t, std::span<const uint8_t>) override { Fail(); }
  void FireOnSystemEvent(std::string_view, int32_t, int32_t, int32_t, const Variant*) override {
    Fail();
  }
  void FireOnCompleteCommand(std::string_view, int32_t, int32_t, int32_t, const Variant*,
                             int32_t) override {
    Fail();
  }
  void FireOnCompleteElement(std::string_view, int32_t, int32_t, int32_t, const tagELEMENTS&,
                             int32_t) override {
    Fail();
  }
  void FireOnRequestServiceEvent(std::string_view, std::string_view, int32_t, int32_t, int32_t,
                                 const Variant*) override {
    Fail();
  }
  void FireOnRequestServiceEventElement(std::string_view, std::string_view, int32_t, int32_t,
                                        int32_t, const tagELEMENTS&) override {
    Fail();
  }
  void FireEventError(int16_t, std::span<const double>, std::span<const std::string>) override {
    Fail();
  }
};

// Dispatches by hand with this firing, so no loop is needed and the exception can be observed. It
// leaves the dispatch unchanged, and the count of zero shows that the record and its variant were
// freed on the way out. Both record types are covered, as they are freed by different code for
// 1028 and 1031.
TEST_F(EventMessageTest, ASinkThatFailsLosesItsEventButTheRecordIsFreed) {
  ThrowingFiring firing;
  EventMessage* m = AllocEventMessage();
  m->variant = AllocVariantInt16(0);
  const win32::ThreadMessage completion{1028, 0, reinterpret_cast<intptr_t>(m)};
  EXPECT_THROW(DispatchEventMessage(completion, firing), std::runtime_error);
  const win32::ThreadMessage error{1031, 0, reinterpret_cast<intptr_t>(AllocEventErrorRecord())};
  EXPECT_THROW(DispatchEventMessage(error, firing), std::runtime_error);
  EXPECT_EQ(Leaked(), 0);
}

}  // namespace

// A freed record is kept for the next post: what the last poster wrote must not reach it.
TEST_F(EventMessageTest, AFreedRecordComesBackZeroedToTheNextPoster) {
  std::vector<EventMessage*> records;
  for (int i = 0; i < 3; ++i) {
    EventMessage* m = AllocEventMessage();
    m->kind = 7;
    SetEventText(*m, "vecchio");
    SetEventMessageText(*m, "ElementISOCompleted");
    m->firstParameter = 3500;
    m->elements = ElementsCounting();
    m->targetSlot = 4;
    m->secondValue = 9.0;
    const double locals[1] = {1.0};
    m->variant = AllocVariantDoubles(locals);
    records.push_back(m);
  }
  // Freeing the record frees the variant it owns as well, which is why the count reaches zero and
  // the pointer must come back null.
  for (EventMessage* m : records) FreeEventMessage(m);
  EXPECT_EQ(Leaked(), 0);

  for (int i = 0; i < 3; ++i) {
    EventMessage* m = AllocEventMessage();
    EXPECT_EQ(m->kind, 0);
    EXPECT_STREQ(m->text, "");
    EXPECT_STREQ(m->messageText, "");
    EXPECT_EQ(m->firstParameter, 0);
    EXPECT_EQ(m->elements, tagELEMENTS{});
    EXPECT_EQ(m->variant, nullptr);
    EXPECT_EQ(m->targetSlot, kAllSinks);
    EXPECT_EQ(m->secondValue, 0.0);
    records[i] = m;
  }
  for (EventMessage* m : records) FreeEventMessage(m);
  EXPECT_EQ(Leaked(), 0);
}

// A record handed out with empty texts keeps what lies past their ends from its last poster:
// nothing of it may show, neither in the record's fields nor in a shorter text fired later.
TEST_F(EventMessageTest, ARecordWithEmptyTextsShowsNothingOfItsLastPoster) {
  // Sets each field checked below to something other than its cleared value, with long texts that
  // leave many characters beyond the end of a later short one. The byte array is static because
  // the record keeps its address after the lambda returns.
  auto fillLong = [] {
    EventMessage* m = AllocEventMessage();
    m->kind = 7;
    SetEventText(*m, std::string(200, 'x'));
    SetEventMessageText(*m, std::string(200, 'y'));
    m->value = 1.0;
    static const uint8_t bytes[2] = {1, 2};
    m->byteBlock = bytes;
    m->byteCount = 1;
    m->firstParameter = 3500;
    m->secondParameter = 2;
    m->count = 1;
    m->variant = AllocVariantInt16(4);
    m->elements = ElementsCounting();
    m->targetSlot = 4;
    m->secondValue = 9.0;
    return m;
  };
  // The record is freed just before the next is taken on the same thread, which makes it the one
  // to be handed out again.
  FreeEventMessage(fillLong());
  EventMessage* m = AllocEventMessageWithEmptyTexts();
  EXPECT_EQ(m->kind, 0);
  EXPECT_STREQ(m->text, "");
  EXPECT_EQ(m->value, 0.0);
  EXPECT_EQ(m->byteBlock, nullptr);
  EXPECT_EQ(m->byteCount, 0);
  EXPECT_STREQ(m->messageText, "");
  EXPECT_EQ(m->firstParameter, 0);
  EXPECT_EQ(m->secondParameter, 0);
  EXPECT_EQ(m->count, 0);
  EXPECT_EQ(m->variant, nullptr);
  EXPECT_EQ(m->elements, tagELEMENTS{});
  EXPECT_EQ(m->targetSlot, kAllSinks);
  EXPECT_EQ(m->secondValue, 0.0);
  FreeEventMessage(m);

  RecordingEventFiring firing;
  {
    ScopedServerMainLoop main;
    // Frees a freshly filled record before each short text. Setting "ab" overwrites two characters
    // and ends the string there; if the end mark were missing, the event would read "ab" followed
    // by leftover letters.
    FreeEventMessage(fillLong());
    ASSERT_TRUE(PostOnCompleteElement("ab", 2, 195122, 0, tagELEMENTS{}, kAllSinks));
    FreeEventMessage(fillLong());
    m = AllocEventMessageWithEmptyTexts();
    SetEventMessageText(*m, "cd");
    // The second event never sets its other text, so it must arrive empty even though 200
    // characters of an old one may still lie in the buffer.
    ASSERT_TRUE(PostEventMessage(EventMessageNumber::OnRequestServiceEventElement, m));
    main.RunPending();
  }
  const auto events = firing.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].messageText, "ab");
  EXPECT_EQ(events[0].elements, tagELEMENTS{});
  EXPECT_EQ(events[1].messageText, "cd");
  EXPECT_EQ(events[1].text, "");
  EXPECT_EQ(Leaked(), 0);
}

// A record of a poster's own shape comes back to that shape as the poster left it, and to any
// other taker cleared: after one, the shape's next record is cleared again.
TEST_F(EventMessageTest, ARecordComesBackAsItsPosterLeftItOnlyToTheSameShape) {
  const auto fill = [](EventMessage* m) {
    m->kind = 7;
    SetEventText(*m, "vecchio");
    SetEventMessageText(*m, "ElementISOCompleted");
    m->firstParameter = 3500;
    m->secondParameter = 2;
    m->count = 1;
    m->elements = ElementsCounting();
    m->targetSlot = 4;
    m->secondValue = 9.0;
  };
  // The elements are left out of this check, so a taker for all elements has to write them itself
  // and cannot count on zeros.
  const auto expectCleared = [](const EventMessage* m) {
    EXPECT_EQ(m->kind, 0);
    EXPECT_STREQ(m->text, "");
    EXPECT_STREQ(m->messageText, "");
    EXPECT_EQ(m->firstParameter, 0);
    EXPECT_EQ(m->secondParameter, 0);
    EXPECT_EQ(m->count, 0);
    EXPECT_EQ(m->targetSlot, kAllSinks);
    EXPECT_EQ(m->secondValue, 0.0);
  };
  // As a poster of shape 5 takes its record.
  const auto take = [] {
    EventMessage* m = AllocEventMessageForAllElements(5);
    const bool same = m->shape == 5;
    m->shape = 5;
    return std::pair(m, same);
  };
  // Puts a record without a shape on top of this thread's spares, so that the first take is sure
  // to find one not left by shape 5.
  FreeEventMessage(AllocEventMessage());
  auto [m, same] = take();
  EXPECT_FALSE(same);
  expectCleared(m);
  fill(m);
  FreeEventMessage(m);
  const auto [again, sameAgain] = take();
  ASSERT_EQ(again, m);  // the thread's last freed record
  EXPECT_TRUE(sameAgain);
  EXPECT_EQ(again->firstParameter, 3500);
  EXPECT_STREQ(again->messageText, "ElementISOCompleted");
  EXPECT_EQ(again->elements, ElementsCounting());
  FreeEventMessage(again);

  // Each of these takers differs from shape 5, so each must get the same record cleared, with its
  // shape reset to 0.
  const std::function<EventMessage*()> others[] = {
      [] { return AllocEventMessage(); },
      [] { return AllocEventMessageWithEmptyTexts(); },
      [] { return AllocEventMessageForAllElements(6); },
      // No shape (0) is nobody's, a record left with 0 included.
      [] { return AllocEventMessageForAllElements(0); },
  };
  // Each round starts with the record lying free as shape 5. Another taker gets it cleared, fills
  // it and frees it with shape 0; shape 5 must then find it cleared, not the other taker's fields.
  // Filling it again as shape 5 sets up the next round.
  for (size_t i = 0; i < std::size(others); ++i) {
    SCOPED_TRACE(i);
    EventMessage* taken = others[i]();
    ASSERT_EQ(taken, m);
    expectCleared(taken);
    EXPECT_EQ(taken->shape, 0u);
    fill(taken);
    FreeEventMessage(taken);
    const auto [next, sameNext] = take();
    ASSERT_EQ(next, m);
    EXPECT_FALSE(sameNext);
    expectCleared(next);
    fill(next);
    FreeEventMessage(next);
  }
  EXPECT_EQ(Leaked(), 0);
}

// Records taken on one thread and freed on others count while every thread still runs (a new
// thread's first frees and a running thread's takes included), and an ended thread's still
// count after it.
TEST_F(EventMessageTest, LiveRecordsCountOnRunningAndEndedThreads) {
  constexpr int kRecords = 40;  // more than a thread keeps
  constexpr int kFreedOnB = 25;
  constexpr int kTakenOnB = 3;
  std::vector<EventMessage*> records(kRecords);
  std::vector<EventMessage*> takenOnB;
  // The promises fix the order of the steps while both threads stay alive, and they also make the
  // writes to the two vectors visible to the thread that reads them next.
  std::promise<void> aTook, bFreed, bTook, bTake, end;
  std::future<void> aTookDone = aTook.get_future(), bFreedDone = bFreed.get_future(),
                    bTookDone = bTook.get_future(), bMayTake = bTake.get_future();
  // Shared, because both threads wait for the same end signal and a plain future can be waited on
  // through one owner only.
  std::shared_future<void> ended = end.get_future().share();
  std::thread a([&] {
    for (EventMessage*& m : records) m = AllocEventMessage();
    aTook.set_value();
    ended.wait();
  });
  aTookDone.wait();
  EXPECT_EQ(Leaked(), kRecords) << "taken on a running thread";
  std::thread b([&] {
    for (int i = 0; i < kFreedOnB; ++i) FreeEventMessage(records[i]);
    bFreed.set_value();
    bMayTake.wait();
    for (int i = 0; i < kTakenOnB; ++i) takenOnB.push_back(AllocEventMessage());
    bTook.set_value();
    ended.wait();
  });
  bFreedDone.wait();
  EXPECT_EQ(Leaked(), kRecords - kFreedOnB) << "freed on a new thread";
  for (int i = kFreedOnB; i < kRecords; ++i) FreeEventMessage(records[i]);
  EXPECT_EQ(Leaked(), 0);
  // Lets b take only after the count of zero has been checked; otherwise its three records could
  // already be included.
  bTake.set_value();
  bTookDone.wait();
  EXPECT_EQ(Leaked(), kTakenOnB) << "taken from a running thread's spares";
  end.set_value();
  a.join();
  b.join();
  EXPECT_EQ(Leaked(), kTakenOnB) << "an ended thread's records";
  for (EventMessage* m : takenOnB) FreeEventMessage(m);
  EXPECT_EQ(Leaked(), 0);
}

// Kept records move between threads: freed on a thread that then ends, more of them than any
// thread or the shared spares keep, they come back zeroed on another and none is lost.
TEST_F(EventMessageTest, RecordsFreedOnAnEndedThreadComeBackZeroedOnAnother) {
  constexpr int kRecords = 5000;
  std::vector<EventMessage*> records;
  std::thread poster([&records] {
    for (int i = 0; i < kRecords; ++i) {
      EventMessage* m = AllocEventMessage();
      SetEventMessageText(*m, "ElementISOCompleted");
      // Starts at 1, so no record has a zero here by chance and the check for zero below means
      // something for each of them.
      m->firstParameter = i + 1;
      m->elements = ElementsCounting();
      m->targetSlot = 3;
      records.push_back(m);
    }
  });
  poster.join();
  std::thread loop([&records] {
    for (EventMessage* m : records) FreeEventMessage(m);
  });
  loop.join();
  EXPECT_EQ(Leaked(), 0);

  std::thread next([&records] {
    // Overwrites the stale pointers with the new records, so the same vector serves to free them.
    for (EventMessage*& m : records) {
      m = AllocEventMessage();
      EXPECT_STREQ(m->messageText, "");
      EXPECT_EQ(m->firstParameter, 0);
      EXPECT_EQ(m->elements, tagELEMENTS{});
      EXPECT_EQ(m->targetSlot, kAllSinks);
    }
    for (EventMessage* m : records) FreeEventMessage(m);
  });
  next.join();
  EXPECT_EQ(Leaked(), 0);
}

// A poster's burst (a prepared ring filled at once), freed on the main loop's thread, comes back
// to the poster's next burst as pooled records, not new ones: a pooled record keeps its shape.
TEST_F(EventMessageTest, ABurstFreedOnTheLoopsThreadComesBackPooled) {
  constexpr int kBurst = 1024;
  constexpr uint32_t kShape = 9;
  std::vector<EventMessage*> records(kBurst);
  std::thread poster([&records] {
    for (EventMessage*& m : records) {
      m = AllocEventMessageForAllElements(kShape);
      m->shape = kShape;
    }
  });
  poster.join();
  std::thread loop([&records] {
    for (EventMessage* m : records) FreeEventMessage(m);
  });
  loop.join();

  int pooled = 0;
  std::thread next([&] {
    // Frees nothing until the whole burst has been taken, so one record cannot be handed out twice
    // and counted twice.
    for (EventMessage*& m : records) {
      m = AllocEventMessageForAllElements(kShape);
      if (m->shape == kShape) ++pooled;
    }
    for (EventMessage* m : records) FreeEventMessage(m);
  });
  next.join();
  EXPECT_EQ(pooled, kBurst);
  EXPECT_EQ(Leaked(), 0);
}
