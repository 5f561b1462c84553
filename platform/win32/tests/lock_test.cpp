/*
 * Exercises a named, ranked, re-entrant lock: counting of nested holds, exclusion between threads,
 * the release hook, and the rule that a thread takes locks in rank order. Most tests drive Enter,
 * TryEnter and Leave directly or through Guard, and start short threads to see the section from
 * outside. The hook test keeps its state in globals shared by its hooks. The order and ownership
 * checks end the process, so they run as death tests and exist only in builds without NDEBUG.
 */
#include "platform/win32/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace win32 {
namespace {

// Two enters need two leaves: after the first leave the thread still holds the section, and only
// the second frees it.
TEST(CriticalSectionTest, ReentryIsAllowedAndCounted) {
  CriticalSection cs("ExecutiveLock", LockRank::Executive);
  cs.Enter();
  cs.Enter();
  EXPECT_TRUE(cs.HeldByCurrentThread());
  cs.Leave();
  EXPECT_TRUE(cs.HeldByCurrentThread());
  cs.Leave();
  EXPECT_FALSE(cs.HeldByCurrentThread());
}

// The sections are taken from the outermost rank to the innermost, one at a time, since a
// declaration constructs its guards left to right and destroys them in reverse. Swapping two of
// them would break the order being tested.
TEST(CriticalSectionTest, WholeLockOrderNestsAndReentryBelowTheTopIsAllowed) {
  CriticalSection signal("PlcSignalLock", LockRank::PlcSignal);
  CriticalSection cycle("PlcCycleLock", LockRank::PlcCycle);
  CriticalSection interrupt("PlcInterruptLock", LockRank::PlcInterrupt);
  CriticalSection executive("ExecutiveLock", LockRank::Executive);
  CriticalSection driver("DriverLock", LockRank::Driver);
  CriticalSection commands("CommandPool", LockRank::CommandPool);
  CriticalSection arguments("ArgumentPool", LockRank::RecordPool);
  CriticalSection headers("ListHeaderPool", LockRank::ListHeaderPool);
  CriticalSection allocator("AllocatorLock", LockRank::Allocator);
  CriticalSection expression("ExpressionLock", LockRank::Expression);
  CriticalSection leaf("SettingsFileLock", LockRank::Leaf);
  {
    Guard g1(signal), g2(cycle), g3(interrupt), g4(executive), g5(driver), g6(commands),
        g7(arguments), g8(headers), g9(allocator), g10(expression), g11(leaf);
    Guard again(executive);  // re-entry is never an order fault
    EXPECT_TRUE(executive.HeldByCurrentThread());
  }
  // The order is per thread and forgets released locks: the low lock may be taken again.
  Guard g(signal);
  EXPECT_TRUE(signal.HeldByCurrentThread());
}

TEST(CriticalSectionTest, ExcludesOtherThreads) {
  CriticalSection cs("CommandPool", LockRank::CommandPool);
  // A plain long, so an update lost through failed exclusion would leave the total below 4 * 20000
  // = 80000.
  long counter = 0;  // guarded by cs
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        Guard g(cs);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(CriticalSectionTest, TryEnterFailsWhileAnotherThreadHoldsIt) {
  CriticalSection cs("DriverLock", LockRank::Driver);
  cs.Enter();
  // Starts true, so the false checked below can only come from TryEnter on the other thread. The
  // join makes reading it here free of a race.
  bool got = true;
  std::thread([&] { got = cs.TryEnter(); }).join();
  EXPECT_FALSE(got);
  // The owner now has two holds, from Enter and from TryEnter, so two leaves follow before another
  // thread can get in.
  EXPECT_TRUE(cs.TryEnter());  // the owner re-enters
  cs.Leave();
  cs.Leave();
  std::thread([&] {
    got = cs.TryEnter();
    // The thread must give up its hold before it ends, because no other thread may leave on its
    // behalf.
    if (got) cs.Leave();
  }).join();
  EXPECT_TRUE(got);
}

// The hook runs once per outermost release, on the releasing thread, with the section free:
// it may take the section again without running itself from inside.
CriticalSection g_hooked("ExecutiveLock", LockRank::Executive);
// Has no lock of its own: the hooks below write to it only on the test's thread.
std::vector<bool> g_heldInHook;  // per call: did the caller still hold the section
// Counts down once per hook call. With 1, the first call takes the section and leaves 0 behind;
// the call caused by that release sees 0 and stops. The count is lowered before the section is
// taken, which is what ends the chain.
int g_reentries = 0;
std::thread::id g_testThread;
void NoteRelease() {
  g_heldInHook.push_back(g_hooked.HeldByCurrentThread());
  // The guard lives only for this if statement, so the section is taken and released again within
  // it.
  if (g_reentries-- > 0) Guard again(g_hooked);
}

TEST(CriticalSectionTest, TheReleaseHookRunsAfterEachOutermostLeaveWithTheSectionFree) {
  g_hooked.SetReleaseHook(&NoteRelease);
  g_hooked.Enter();
  g_hooked.Enter();
  g_hooked.Leave();
  EXPECT_TRUE(g_heldInHook.empty()) << "an inner leave keeps the hold";
  g_hooked.Leave();
  EXPECT_EQ(g_heldInHook, std::vector<bool>{false});

  g_heldInHook.clear();
  g_reentries = 1;  // the hook takes the section once: that release runs the hook again
  // A hold gained through TryEnter counts like one from Enter, so its release runs the hook too.
  ASSERT_TRUE(g_hooked.TryEnter());
  g_hooked.Leave();
  EXPECT_EQ(g_heldInHook, (std::vector<bool>{false, false}));

  // Another thread may take the section while the hook runs.
  g_heldInHook.clear();
  g_testThread = std::this_thread::get_id();
  g_hooked.SetReleaseHook([] {
    // The helper thread's own release runs this hook as well. Without the early return that call
    // would start another thread, whose release would start another, without end.
    if (std::this_thread::get_id() != g_testThread) return;  // the other thread's release
    bool taken = false;
    // The hook waits for the helper inside the release. If the section were still held here, the
    // helper would block in its Guard and the join would never return.
    std::thread([&] {
      Guard g(g_hooked);
      taken = true;
    }).join();
    g_heldInHook.push_back(taken);
  });
  { Guard g(g_hooked); }
  EXPECT_EQ(g_heldInHook, std::vector<bool>{true});
  // Removing the hook leaves the vector at the one entry it had, though the section is taken and
  // released once more.
  g_hooked.SetReleaseHook(nullptr);
  { Guard g(g_hooked); }
  EXPECT_EQ(g_heldInHook.size(), 1u);
}
#ifndef NDEBUG
// One forbidden pair: the lock named by takenName is requested while heldName is already held by
// the same thread.
struct OrderFault {
  const char* heldName;
  LockRank held;
  const char* takenName;
  LockRank taken;
};

// GoogleTest finds this by argument lookup and uses it to show a case as text rather than as raw
// bytes.
void PrintTo(const OrderFault& f, std::ostream* os) {
  *os << f.takenName << " under " << f.heldName;
}

class LockOrderDeathTest : public ::testing::TestWithParam<OrderFault> {};

// The abort message must name the requested lock first and the held one after it. Both sections
// are built inside the death statement, so only the child process takes them; the threadsafe style
// runs that child from a fresh start of the test program.
TEST_P(LockOrderDeathTest, AbortsNamingBothLocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const OrderFault f = GetParam();
  const std::string expected = std::string(f.takenName) + ".*" + f.heldName;
  EXPECT_DEATH(
      {
        CriticalSection held(f.heldName, f.held);
        CriticalSection taken(f.takenName, f.taken);
        Guard g1(held);
        Guard g2(taken);
      },
      expected);
}

// Besides going down in rank, the cases cover equal ranks: LinePool and ProgramPool share
// RecordPool, and two Leaf locks may not nest either. Only re-entering the same section is exempt.
INSTANTIATE_TEST_SUITE_P(
    Faults, LockOrderDeathTest,
    ::testing::Values(
        OrderFault{"DriverLock", LockRank::Driver, "ExecutiveLock", LockRank::Executive},
        OrderFault{"DriverLock", LockRank::Driver, "ServiceRequestLock", LockRank::ServiceRequest},
        OrderFault{"ArgumentPool", LockRank::RecordPool, "CommandPool", LockRank::CommandPool},
        OrderFault{"LinePool", LockRank::RecordPool, "ProgramPool", LockRank::RecordPool},
        OrderFault{"ExpressionLock", LockRank::Expression, "AllocatorLock", LockRank::Allocator},
        OrderFault{"PlcCycleLock", LockRank::PlcCycle, "PlcSignalLock", LockRank::PlcSignal},
        OrderFault{"SettingsFileLock", LockRank::Leaf, "OtherLeafLock", LockRank::Leaf}),
    [](const ::testing::TestParamInfo<OrderFault>& info) {
      // Gives each case a name such as ExecutiveLockUnderDriverLock. GoogleTest requires these to
      // be unique and made of letters, digits and underscores, so lock names in the table must
      // keep to that.
      return std::string(info.param.takenName) + "Under" + info.param.heldName;
    });

// A leave without a hold is fatal even when no thread holds the section, and the message must name
// it.
TEST(LockOwnerDeathTest, LeaveByAThreadThatDoesNotHoldItAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CriticalSection cs("ExecutiveLock", LockRank::Executive);
        cs.Leave();
      },
      "ExecutiveLock");
}
#endif

}  // namespace
}  // namespace win32
