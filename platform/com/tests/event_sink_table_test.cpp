#include "platform/com/event_sink_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/com/tests/fakes/recording_sink.h"

namespace com {
namespace {

using testing::RecordingSink;

std::shared_ptr<RecordingSink> NewSink(bool answersEventi = true) {
  return std::make_shared<RecordingSink>(answersEventi);
}

TEST(EventSinkTable, CookiesAreLowestFreeSlots) {
  EventSinkTable table;
  uint32_t cookie = 99;
  for (uint32_t expected : {0u, 1u, 2u}) {
    ASSERT_EQ(table.Advise(NewSink(), &cookie), S_OK);
    EXPECT_EQ(cookie, expected);
  }
  EXPECT_EQ(table.Unadvise(1), S_OK);
  ASSERT_EQ(table.Advise(NewSink(), &cookie), S_OK);
  EXPECT_EQ(cookie, 1u);
}

TEST(EventSinkTable, FullTableRefusesWithCookieZeroAndOthersKeepWorking) {
  EventSinkTable table;
  std::vector<std::shared_ptr<RecordingSink>> sinks;
  uint32_t cookie = 0;
  for (int i = 0; i < EventSinkTable::kSlots; ++i) {
    sinks.push_back(NewSink());
    ASSERT_EQ(table.Advise(sinks.back(), &cookie), S_OK);
  }
  cookie = 77;
  EXPECT_EQ(table.Advise(NewSink(), &cookie), CONNECT_E_ADVISELIMIT);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(table.Advise(NewSink(false), &cookie), CONNECT_E_ADVISELIMIT);  // the limit wins
  EXPECT_EQ(table.OccupiedCount(), 256);
  table.ForEachSink([](_IVelomarchEventi& s) { s.Evento(0, Bstr("Prova"), 123.0); });
  for (const auto& s : sinks)
    EXPECT_EQ(s->Events(), std::vector<std::string>{"Evento(0,Prova,123)"});
}

TEST(EventSinkTable, SinkWithoutTheInterfaceGetsNoSlot) {
  EventSinkTable table;
  uint32_t cookie = 99;
  EXPECT_EQ(table.Advise(NewSink(false), &cookie), E_NOINTERFACE);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(table.OccupiedCount(), 0);
  EXPECT_EQ(table.Advise(nullptr, &cookie), E_POINTER);
  EXPECT_EQ(table.OccupiedCount(), 0);
}

TEST(EventSinkTable, UnadviseOfBadOrEmptySlotChangesNothing) {
  EventSinkTable table;
  uint32_t cookie = 0;
  ASSERT_EQ(table.Advise(NewSink(), &cookie), S_OK);
  for (uint32_t bad : {1u, 7u, 255u, 256u, 300u, 0xFFFFFFFFu}) {
    EXPECT_EQ(table.Unadvise(bad), CONNECT_E_NOCONNECTION) << bad;
  }
  EXPECT_EQ(table.OccupiedCount(), 1);
  EXPECT_EQ(table.Unadvise(0), S_OK);
  EXPECT_EQ(table.Unadvise(0), CONNECT_E_NOCONNECTION);
}

TEST(EventSinkTable, TargetsReachOneSlotAllOrNobody) {
  EventSinkTable table;
  std::vector<std::shared_ptr<RecordingSink>> sinks;
  uint32_t cookie = 0;
  for (int i = 0; i < 4; ++i) {
    sinks.push_back(NewSink());
    ASSERT_EQ(table.Advise(sinks.back(), &cookie), S_OK);
  }
  const auto fire = [&](int64_t target) {
    table.ForTarget(
        target, [&](_IVelomarchEventi& s) { s.Evento(static_cast<short>(target), Bstr("t"), 0); });
  };
  fire(3);
  fire(7);
  fire(300);
  fire(-5);
  EXPECT_EQ(sinks[3]->Events().size(), 1u);
  EXPECT_TRUE(sinks[0]->Events().empty());
  fire(-1);
  for (const auto& s : sinks) EXPECT_EQ(s->Events().back(), "Evento(-1,t,0)");
}

TEST(EventSinkTable, SinkMayUnadviseItselfInsideAnEvent) {
  EventSinkTable table;
  auto sink = NewSink();
  uint32_t cookie = 0;
  ASSERT_EQ(table.Advise(sink, &cookie), S_OK);
  sink->onEvent = [&](const std::string&) { EXPECT_EQ(table.Unadvise(cookie), S_OK); };
  table.ForEachSink([](_IVelomarchEventi& s) { s.Evento(0, Bstr("x"), 0); });
  EXPECT_EQ(table.OccupiedCount(), 0);
}

TEST(EventSinkTable, ConcurrentAdvisesNeverShareASlot) {
  EventSinkTable table;
  constexpr int kThreads = 8;
  constexpr int kEach = 32;
  std::vector<std::vector<uint32_t>> cookies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        uint32_t cookie = 0;
        if (table.Advise(NewSink(), &cookie) == S_OK) cookies[t].push_back(cookie);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (const auto& c : cookies) all.insert(c.begin(), c.end());
  EXPECT_EQ(all.size(), 256u);
  EXPECT_EQ(table.OccupiedCount(), 256);
}

}  // namespace
}  // namespace com
