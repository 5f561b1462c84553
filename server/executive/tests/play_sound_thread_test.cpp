// The sound thread: results of a play, the lock left while a sound plays, and a task ended
// while its sound plays left alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/win32/lock.h"
#include "platform/win32/tests/eventually.h"
#include "platform/win32/tests/fakes/fake_sound_player.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "server/config/global_variables.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/transmit_threads.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/automation_task_environment.h"

namespace {

using server_testing::AutomationTaskEnvironment;

// Differs from both results, 1.0 and 0.0, so a variable that was never written can be told from a
// failed play.
constexpr double kUntouched = 77.0;
// Spelled in capitals while the file on disk is Avviso.wav, so finding it depends on a lookup that
// ignores case.
constexpr const char* kSound = "C:\\SUONI\\AVVISO.WAV";
// Time on the manual clock: one Advance of this length ends one sleeping sound.
constexpr uint32_t kSoundMs = 2000;

class PlaySoundThreadTest : public ::testing::Test {
 protected:
  // The worker event outlives a single test, so a signal left by an earlier one is cleared before
  // a thread can wait on it.
  PlaySoundThreadTest() {
    folder_.Write("c/SUONI/Avviso.wav", "RIFF");
    env_.language.AddProgram(AutomationTaskEnvironment::PathOf("SUONO.PP"), {{"", 1, "SOUND"}},
                             "SUONO.PP");
    WorkerEvent(WorkerId::Sound).Reset();
    win32::ResetSoundFailureLog();
  }
  ~PlaySoundThreadTest() override { win32::ResetSoundFailureLog(); }

  // A task's sound command on the sound list; the result goes to kind/number.
  CommandRecord* Queue(const std::string& path, char kind, int32_t number) {
    win32::Guard guard(ExecutiveLock());
    CommandRecord* c = CommandPool.NewCommand(SoundList);
    c->commandCode = kPlaySoundCode;
    c->returnList = ProcessStepList;
    c->programContext = env_.language.OpenGpProgram(
        AutomationTaskEnvironment::PathOf("SUONO.PP").c_str(), "SUONO.PP");
    // Primes the first local, the one that kind 'L' with number 1 writes: numbers count from 1,
    // locals from 0.
    c->programContext->locals[0] = kUntouched;
    c->requestArgument = ArgumentPool.NewArgument(ArgumentList);
    SoundRequest request{};
    request.resultKind = kind;
    request.resultVariable = number;
    // A path longer than the field is cut to its size and then has no ending zero; a shorter one
    // ends in the zeros of the cleared request.
    std::memcpy(request.path, path.data(), std::min(path.size(), sizeof request.path));
    EXPECT_TRUE(WriteSoundRequest(*c, request));
    return c;
  }

  // The player is inside its play, asleep on the manual clock.
  bool PlayerAsleep() { return player_.Playing() && env_.clock.WaiterCount() >= 1; }
  // A finished command moves to its returnList, which Queue set to ProcessStepList. Hold
  // ExecutiveLock when another thread may be running the pass.
  static bool Completed(const CommandRecord* c) { return c->owner == ProcessStepList; }

  AutomationTaskEnvironment env_;
  // Must stay above registry_, which is built from it.
  win32::testing::TempFolder folder_;
  win32::testing::ScopedRegistry registry_{folder_};
  win32::testing::FakeSoundPlayer player_;
};

TEST_F(PlaySoundThreadTest, TheResultVariableTellsWhetherTheSoundWasPlayed) {
  struct Case {
    const char* what;
    std::string path;
    bool playerPlays;
    double result;
    // Calls that reach the player, not sounds heard: a busy device gives result 0 with one call, a
    // missing file gives 0 with none.
    size_t plays;
  };
  const Case cases[] = {
      {"played", kSound, true, 1.0, 1},
      {"refused by the player (a busy device)", kSound, false, 0.0, 1},
      {"a missing file", "C:\\SUONI\\NESSUNO.WAV", true, 0.0, 0},
      {"a path of more than 128 characters", std::string(200, 'A'), true, 0.0, 0},
  };
  // Each case gets its own variable, 300 to 303, so no case can pass on a value left by the one
  // before.
  int32_t global = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The player's list grows over the whole test, so each case checks only the difference.
    const size_t before = player_.Plays().size();
    player_.played = c.playerPlays;
    GlobalVariables[global] = kUntouched;
    CommandRecord* sound = Queue(c.path, 'G', global);
    RunSoundPass();
    EXPECT_TRUE(Completed(sound));
    EXPECT_EQ(GlobalVariables[global], c.result);
    EXPECT_EQ(player_.Plays().size() - before, c.plays);
    ++global;
  }
  // The first case's play: the player receives the mapped folder and the name as spelled on disk,
  // not the capitals of the request.
  EXPECT_EQ(player_.Plays().front(), registry_.DriveC() + "/SUONI/Avviso.wav");
  EXPECT_TRUE(player_.NoWaits().front()) << "a busy device answers at once";
}

// A body on its own thread. On the way out (a failed check included) stop() is called and
// the clock advanced, a sound at a time, until the body has returned; then it is joined.
class ThreadOnManualClock {
 public:
  ThreadOnManualClock(
      win32::ManualClock& clock, std::function<void()> body, std::function<void()> stop = [] {})
      : clock_(clock), stop_(std::move(stop)) {
    thread_ = std::thread([this, body = std::move(body)] {
      body();
      ended_ = true;
    });
  }
  ~ThreadOnManualClock() {
    stop_();
    // One step may come before the player has gone to sleep on the clock and so wake nothing,
    // hence the repeats: at most 100 steps of 2000 ms, each with up to 100 ms of real time for the
    // body to return.
    for (int i = 0; i < 100 && !ended_.load(); ++i) {
      clock_.Advance(kSoundMs);
      (void)win32::testing::Eventually([this] { return ended_.load(); },
                                       std::chrono::milliseconds(100));
    }
    thread_.join();
  }
  bool Ended() const { return ended_.load(); }

 private:
  win32::ManualClock& clock_;
  std::function<void()> stop_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

TEST_F(PlaySoundThreadTest, OtherThreadsTakeTheExecutiveLockWhileASoundPlays) {
  player_.durationMs = kSoundMs;
  WorkerControl control;
  control.event = &WorkerEvent(WorkerId::Sound);
  control.runFlag = 1;
  // Declared after control, which its lambdas hold by reference, so it is destroyed first and the
  // thread is joined while control still exists.
  ThreadOnManualClock thread(
      env_.clock, [&] { (void)PlaySoundThread(control); },
      [&] {
        // The flag is cleared before the event is set; the other way round, the thread could wake,
        // still see 1 and wait again.
        control.runFlag = 0;
        control.event->Set();
      });
  CommandRecord* first = Queue(kSound, 'L', 1);
  control.event->Set();
  ASSERT_TRUE(win32::testing::Eventually([&] { return PlayerAsleep(); }));

  // Holding the lock also keeps the first command from being completed while the second is queued
  // and the check below is made.
  ASSERT_TRUE(ExecutiveLock().TryEnter()) << "the sound plays off the lock";
  CommandRecord* second = Queue(kSound, 'L', 1);
  control.event->Set();
  EXPECT_FALSE(Completed(first));
  ExecutiveLock().Leave();

  env_.clock.Advance(kSoundMs);
  // Two plays alone are not enough: the second must already sleep on the clock, or the next
  // Advance could pass before it starts waiting and never end it.
  ASSERT_TRUE(win32::testing::Eventually([&] {
    return player_.Plays().size() == 2 && PlayerAsleep();
  })) << "the second sound starts once the first has ended";
  {
    win32::Guard guard(ExecutiveLock());
    EXPECT_TRUE(Completed(first));
    EXPECT_EQ(first->programContext->locals[0], 1.0);
  }
  env_.clock.Advance(kSoundMs);
  ASSERT_TRUE(win32::testing::Eventually([&] {
    win32::Guard guard(ExecutiveLock());
    return Completed(second);
  }));
  EXPECT_EQ(second->programContext->locals[0], 1.0);
}

TEST_F(PlaySoundThreadTest, ATaskEndedWhileItsSoundPlaysIsLeftAlone) {
  player_.durationMs = kSoundMs;
  // The two kinds fail differently: 'L' would write into locals that are already freed, 'G' into a
  // global that still exists and can be checked.
  for (char kind : {'L', 'G'}) {
    SCOPED_TRACE(kind);
    GlobalVariables[1] = kUntouched;
    CommandRecord* sound = Queue(kSound, kind, 1);
    ExecutionContext* context = sound->programContext;
    // Held in an optional so that reset() can join the pass at a chosen point, before the final
    // checks.
    std::optional<ThreadOnManualClock> thread(std::in_place, env_.clock, [] { RunSoundPass(); });
    ASSERT_TRUE(win32::testing::Eventually([&] { return PlayerAsleep(); }));
    {
      // A kill ends the task: its record recycled, its context and locals freed.
      win32::Guard guard(ExecutiveLock());
      (void)FinishCommand(sound);
    }
    // The context is gone, so from here on it may only be compared as a pointer, never read.
    EXPECT_FALSE(env_.language.IsLive(context));
    env_.clock.Advance(kSoundMs);
    thread.reset();
    // The record may already be recycled; what matters is that the late pass did not leave it on
    // the sound list.
    EXPECT_NE(sound->owner, SoundList);
    EXPECT_EQ(GlobalVariables[1], kUntouched);
  }
}

}  // namespace
