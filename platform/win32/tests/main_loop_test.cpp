/*
 * Tests a message loop with posted messages, periodic timers and a quit code, mostly on a
 * hand-driven clock so that due times are exact. The fixture's dispatch and timer procs append to
 * one log, and the tests compare that log to fix the order: posted messages first, then due ticks
 * one at a time. Tests that call RunPending stay on one thread. Those that call Run do so on a
 * second thread and read the log only after its future is ready.
 */
#include "platform/win32/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/tests/eventually.h"

namespace win32 {
namespace {

using testing::Eventually;

// The three values must stay consecutive: Recorder turns the distance from kWmA into a letter, so
// kWmC, at distance 2, is logged as "C".
constexpr uint32_t kWmA = kWmUser + 1;
constexpr uint32_t kWmB = kWmUser + 2;
constexpr uint32_t kWmC = kWmUser + 3;

// A record the poster allocates and the receiver frees, as the server's event messages are.
struct Record {
  int value = 0;
};

// Ownership passes only when Post succeeds; on a refusal the unique_ptr frees the record. After a
// success the receiver may already have freed it on another thread, which is harmless because
// release() only forgets the pointer and does not touch the record.
bool PostRecord(MainLoop& loop, int value) {
  auto record = std::make_unique<Record>(Record{value});
  if (!loop.Post(kWmA, 0, reinterpret_cast<intptr_t>(record.get()))) return false;  // still ours
  record.release();
  return true;
}

// Takes the record over and frees it on return, so it may be called only once per message, and
// only for messages sent by PostRecord.
int TakeRecord(const ThreadMessage& m) {
  std::unique_ptr<Record> record(reinterpret_cast<Record*>(m.lParam));
  return record->value;
}

class MainLoopTest : public ::testing::Test {
 public:  // the case tables below reach in
  // What happened, in order: "A", "B", "tick 9" ...
  MainLoop::Dispatch Recorder() {
    return [this](const ThreadMessage& m) {
      if (m.message == kWmTimer)
        log_.push_back("timer msg " + std::to_string(m.wParam));
      else
        log_.push_back(std::string(1, static_cast<char>('A' + (m.message - kWmA))));
      // Runs after the entry is logged, so "A" comes before whatever the handler causes, and
      // inside the dispatch, so the loop counts as busy meanwhile.
      if (m.message == kWmA && onA_) onA_();
    };
  }
  MainLoop::TimerProc Ticker() {
    return [this](uint32_t id) { log_.push_back("tick " + std::to_string(id)); };
  }
  using Log = std::vector<std::string>;

  // Declared before loop_, which is built on it, so it is constructed first and destroyed last.
  // Monotonic time starts at 1000, so a 100 ms timer set at once is first due at 1100.
  ManualClock clock_{0, 1000};
  MainLoop loop_{clock_};
  Log log_;
  std::function<void()> onA_;
};

TEST_F(MainLoopTest, MessagesOfTwoThreadsArriveInEachThreadsOrderOnceEach) {
  constexpr int kPerThread = 3000;
  // One list per poster, chosen by message number and filled only on the thread of Run; it is read
  // after run.get().
  std::vector<std::vector<uintptr_t>> seen(2);
  auto run = std::async(std::launch::async, [&] {
    return loop_.Run([&](const ThreadMessage& m) { seen[m.message - kWmA].push_back(m.wParam); });
  });
  std::vector<std::thread> posters;
  for (uint32_t p = 0; p < 2; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerThread; ++i) {
        // A full queue refuses; the poster tries again once the loop has taken some.
        while (!loop_.Post(kWmA + p, i, 0)) std::this_thread::yield();
      }
    });
  }
  for (auto& t : posters) t.join();
  // Posted after both joins, so all 6000 messages are queued ahead of the quit. Posting it earlier
  // would make later posts fail, and the posters would retry for ever.
  loop_.PostQuit(7);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(run.get(), 7);
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(s[i], static_cast<uintptr_t>(i));
  }
}

TEST_F(MainLoopTest, ATimerDueFiveTimesWhileTheLoopIsBusyTicksOnce) {
  loop_.SetTimer(9, 100, Ticker());
  // The clock goes from 1000 to 1550, past the due times 1100, 1200, 1300, 1400 and 1500. The
  // missed ticks merge into one, and the second RunPending finds nothing left.
  onA_ = [this] { clock_.Advance(550); };  // the handler keeps the loop busy past five ticks
  ASSERT_TRUE(loop_.Post(kWmA, 0, 0));
  EXPECT_TRUE(loop_.RunPending(Recorder()));
  EXPECT_EQ(log_, (Log{"A", "tick 9"}));
  EXPECT_TRUE(loop_.RunPending(Recorder()));
  EXPECT_EQ(log_.size(), 2u);
  clock_.Advance(49);  // 1599: the next tick keeps to the grid of the set, at 1600
  loop_.RunPending(Recorder());
  EXPECT_EQ(log_.size(), 2u);
  clock_.Advance(1);
  loop_.RunPending(Recorder());
  EXPECT_EQ(log_, (Log{"A", "tick 9", "tick 9"}));
}

// A's handler posts B, and B goes before both due timers. Timer 9 then posts C, which goes before
// timer 10 although 10 was already due: the queue is looked at again after every tick.
TEST_F(MainLoopTest, TicksComeOnlyWhenNoPostedMessageWaits) {
  loop_.SetTimer(9, 100, [this](uint32_t) {
    log_.push_back("tick 9");
    loop_.Post(kWmC, 0, 0);  // posted from a timer proc: before the next timer's tick
  });
  loop_.SetTimer(10, 100, Ticker());
  clock_.Advance(100);
  onA_ = [this] { loop_.Post(kWmB, 0, 0); };
  ASSERT_TRUE(loop_.Post(kWmA, 0, 0));
  loop_.RunPending(Recorder());
  EXPECT_EQ(log_, (Log{"A", "B", "tick 9", "C", "tick 10"}));
}

// A handler that waits inside the loop runs the due ticks of its thread's loop one at a
// time, the queued messages left for the loop.
TEST_F(MainLoopTest, OneTickAloneRunsFromInsideAHandlerOfTheCallingThreadsLoop) {
  // The calling thread has a loop only while one is dispatching on it, so this is null before and
  // after RunPending, and null on another thread even during the handler.
  EXPECT_EQ(MainLoop::OfCallingThread(), nullptr);
  loop_.SetTimer(9, 100, Ticker());
  loop_.SetTimer(10, 300, Ticker());
  std::vector<bool> ran;
  onA_ = [&] {
    MainLoop* mine = MainLoop::OfCallingThread();
    ASSERT_EQ(mine, &loop_);
    std::thread([&] { EXPECT_EQ(MainLoop::OfCallingThread(), nullptr); }).join();
    ASSERT_TRUE(loop_.Post(kWmB, 0, 0));
    ran.push_back(mine->RunOneTick(Recorder()));  // nothing due yet
    // At 1300 both timers are due, 9 since 1100 and 10 just now. Each of the next two calls runs
    // one of them, and the third finds nothing due. B stays queued until the handler has returned.
    clock_.Advance(300);
    ran.push_back(mine->RunOneTick(Recorder()));
    ran.push_back(mine->RunOneTick(Recorder()));
    ran.push_back(mine->RunOneTick(Recorder()));
  };
  ASSERT_TRUE(loop_.Post(kWmA, 0, 0));
  loop_.RunPending(Recorder());
  EXPECT_EQ(ran, (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(log_, (Log{"A", "tick 9", "tick 10", "B"}));
  EXPECT_EQ(MainLoop::OfCallingThread(), nullptr);
}

// Each case arranges a due timer 10 and a different moment for killing it. All cases share one
// loop and one clock, so their times are relative to wherever the previous case left the clock.
TEST_F(MainLoopTest, AKilledTimersPendingTickNeverComes) {
  struct Case {
    const char* name;
    std::function<void(MainLoopTest&)> arrange;
    Log expected;
  };
  const std::vector<Case> cases = {
      {"killed before the loop looks",
       [](MainLoopTest& t) {
         t.loop_.SetTimer(10, 100, t.Ticker());
         t.clock_.Advance(100);
         EXPECT_TRUE(t.loop_.KillTimer(10));
       },
       {}},
      {"killed by the proc of a timer due before it",
       [](MainLoopTest& t) {
         t.loop_.SetTimer(9, 100, [&t](uint32_t) {
           t.log_.push_back("tick 9");
           t.loop_.KillTimer(10);
         });
         t.loop_.SetTimer(10, 100, t.Ticker());
         t.clock_.Advance(150);
       },
       {"tick 9", "tick 9"}},  // 9 goes on ticking; 10, due with it, never does
      {"killed by a message handled before the tick",
       [](MainLoopTest& t) {
         t.loop_.SetTimer(10, 100, t.Ticker());
         t.clock_.Advance(100);
         t.onA_ = [&t] { t.loop_.KillTimer(10); };
         t.loop_.Post(kWmA, 0, 0);
       },
       {"A"}},
      {"killed by its own proc",
       [](MainLoopTest& t) {
         t.loop_.SetTimer(10, 100, [&t](uint32_t id) {
           t.log_.push_back("tick 10");
           t.loop_.KillTimer(id);
         });
         t.clock_.Advance(100);
       },
       {"tick 10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // The previous case may have left a handler here that kills a timer.
    onA_ = nullptr;
    c.arrange(*this);
    loop_.RunPending(Recorder());
    // Would bring out a tick that was only postponed. In the second case timer 9 passes ten more
    // due times here and still adds just one entry.
    clock_.Advance(1000);
    loop_.RunPending(Recorder());
    EXPECT_EQ(log_, c.expected);
    // Clears whatever the case left running so that it cannot tick in the next one; killing a
    // timer that is already gone does no harm.
    loop_.KillTimer(9);
    loop_.KillTimer(10);
  }
}

// Setting an id again replaces its period and its proc, even while that proc is running. The new
// period counts from the moment of the set: 1100 + 300 = 1400, so nothing comes at 1399 and one
// tick comes at 1400.
TEST_F(MainLoopTest, AProcMayReSetItsOwnTimer) {
  loop_.SetTimer(9, 100, [this](uint32_t id) {
    log_.push_back("tick 9 at " + std::to_string(clock_.MonotonicMs()));
    loop_.SetTimer(id, 300, Ticker());
  });
  clock_.Advance(100);
  loop_.RunPending(Recorder());
  clock_.Advance(299);
  loop_.RunPending(Recorder());
  clock_.Advance(1);
  loop_.RunPending(Recorder());
  EXPECT_EQ(log_, (Log{"tick 9 at 1100", "tick 9"}));
}

// With no proc to call, the tick goes to the dispatch function as kWmTimer with the timer's id in
// wParam.
TEST_F(MainLoopTest, ATimerWithoutProcIsDispatchedAsTimerMessage) {
  loop_.SetTimer(11, 100, nullptr);
  clock_.Advance(100);
  loop_.RunPending(Recorder());
  EXPECT_EQ(log_, (Log{"timer msg 11"}));
}

TEST_F(MainLoopTest, AZeroPeriodIsRaisedToTheMinimumAndDoesNotSpin) {
  loop_.SetTimer(9, 0, Ticker());
  // The clock has not moved, so a period really taken as zero would already be due here.
  loop_.RunPending(Recorder());
  EXPECT_TRUE(log_.empty());
  clock_.Advance(kMinTimerPeriodMs);
  loop_.RunPending(Recorder());
  EXPECT_EQ(log_, (Log{"tick 9"}));
}

TEST_F(MainLoopTest, APostAfterQuitFailsAndTheCallerFreesItsRecord) {
  std::vector<int> received;
  auto dispatch = [&](const ThreadMessage& m) { received.push_back(TakeRecord(m)); };
  loop_.SetTimer(9, 100, Ticker());
  ASSERT_TRUE(PostRecord(loop_, 1));
  loop_.PostQuit(3);
  EXPECT_TRUE(loop_.HasQuit());
  EXPECT_FALSE(PostRecord(loop_, 2));  // freed by PostRecord, as LeakSanitizer checks
  clock_.Advance(100);
  // False reports the quit, yet the message queued before it is still dispatched by this call.
  EXPECT_FALSE(loop_.RunPending(dispatch));
  EXPECT_EQ(received, std::vector<int>{1});  // posted before the quit: still handled
  EXPECT_TRUE(log_.empty());                 // no tick after the quit
  EXPECT_EQ(loop_.Run(dispatch), 3);         // an ended loop returns at once
}

TEST_F(MainLoopTest, MessagesStillQueuedWhenTheLoopGoesAwayReachTheDropHandler) {
  // Outlives the inner block, because the loop's destructor calls the drop handler, which writes
  // here. Without a handler that takes them, the queued records would leak.
  std::vector<int> dropped;
  {
    MainLoop loop(clock_);
    loop.SetDropHandler([&](const ThreadMessage& m) { dropped.push_back(TakeRecord(m)); });
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(PostRecord(loop, i));
  }
  EXPECT_EQ(dropped, (std::vector<int>{1, 2, 3}));
}

TEST_F(MainLoopTest, AFullQueueRefusesUntilTheLoopTakesOne) {
  // wParam numbers the messages, so the dispatch below can check that a full queue is emptied in
  // posting order. The refused message carries 0 and would break that count had it been queued.
  for (size_t i = 0; i < kMaxPostedMessages; ++i) ASSERT_TRUE(loop_.Post(kWmA, i, 0));
  EXPECT_FALSE(loop_.Post(kWmA, 0, 0));
  size_t handled = 0;
  loop_.RunPending([&](const ThreadMessage& m) {
    EXPECT_EQ(m.wParam, handled);
    ++handled;
  });
  EXPECT_EQ(handled, kMaxPostedMessages);
  EXPECT_TRUE(loop_.Post(kWmA, 0, 0));
}

TEST_F(MainLoopTest, RunWaitsOnTheClockAndEndsOnAQuitFromATimerProc) {
  std::atomic<int> ticks{0};
  loop_.SetTimer(9, 100, [&](uint32_t) {
    // The time is logged before ticks is raised. The test advances the clock again only once it
    // sees ticks at 1, so this entry reads 1100 and not 1200.
    log_.push_back("tick 9 at " + std::to_string(clock_.MonotonicMs()));
    if (++ticks == 2) loop_.PostQuit(5);
  });
  auto run = std::async(std::launch::async, [&] { return loop_.Run(Recorder()); });
  // One waiter means that Run has found nothing to do and is blocked on the clock, so the advance
  // has to wake it.
  ASSERT_TRUE(Eventually([&] { return clock_.WaiterCount() == 1; }));
  clock_.Advance(100);
  ASSERT_TRUE(Eventually([&] { return ticks == 1; }));
  clock_.Advance(100);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(run.get(), 5);
  EXPECT_EQ(log_, (Log{"tick 9 at 1100", "tick 9 at 1200"}));
}

TEST_F(MainLoopTest, PostQuitFromAnotherThreadEndsAWaitingRun) {
  loop_.SetTimer(9, 100000, Ticker());  // Run waits on the clock, not for ever
  auto run = std::async(std::launch::async, [&] { return loop_.Run(Recorder()); });
  ASSERT_TRUE(Eventually([&] { return clock_.WaiterCount() == 1; }));
  // Posted before the quit, so it must still be dispatched although the quit may arrive before the
  // loop has woken.
  ASSERT_TRUE(loop_.Post(kWmB, 0, 0));
  std::thread([&] { loop_.PostQuit(2); }).join();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(run.get(), 2);
  EXPECT_EQ(log_, (Log{"B"}));
}

TEST_F(MainLoopTest, ATimerSetFromAnotherThreadWakesAWaitingRun) {
  auto run = std::async(std::launch::async, [&] { return loop_.Run(Recorder()); });
  std::thread([&] { loop_.SetTimer(9, 100, [this](uint32_t) { loop_.PostQuit(4); }); }).join();
  // Run may have been waiting with no timer at all when this one was set. A waiter on the clock
  // shows that it has taken the new timer into account, so advancing 100 ms reaches it.
  ASSERT_TRUE(Eventually([&] { return clock_.WaiterCount() == 1; }));
  clock_.Advance(100);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(run.get(), 4);
}

}  // namespace
}  // namespace win32
