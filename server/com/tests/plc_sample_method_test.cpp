// GetSubSystemProcessParameters for the PLC: the handshake with the PLC signal thread's scan
// sampler, and the answers when there is nothing to sample.
#include "server/com/plc_sample_method.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/plc_threads.h"
#include "server/executive/worker_threads.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/executive_pools_environment.h"

namespace {

class PlcSampleMethodTest : public ::testing::Test {
 protected:
  PlcSampleMethodTest() {
    PlcScanSampler& s = PlcSampler();
    s.request = 0;
    s.sourceLine = 3;
    std::strcpy(s.sourceText, "LD I1");
  }
  ~PlcSampleMethodTest() override {
    Worker(WorkerId::PlcSignal).runFlag = 0;
    PlcSampler().request = 0;
    win32::Guard guard(ExecutiveLock());
    // Each recycle takes the first command off the list, so position 1 gives the next one until
    // the list is empty.
    while (CommandRecord* c = CommandPool.ListGetAt(PlcSignalList, 1))
      RecycleCommand(CommandPool, PlcSignalList, c);
  }
  // Sets up both conditions for a sample: a running signal thread and a command on its list.
  void RunPlcProgram() {
    Worker(WorkerId::PlcSignal).runFlag = 1;
    win32::Guard guard(ExecutiveLock());
    ASSERT_NE(CommandPool.NewCommand(PlcSignalList), nullptr);
  }
  // Plays the PLC signal thread: waits (bounded) for the request, stores the sample, clears it.
  std::thread SignalThreadTakingSample(int32_t line, const char* text) {
    // The thread keeps only the text pointer, so callers pass literals, which outlive it.
    return std::thread([line, text] {
      PlcScanSampler& s = PlcSampler();
      // Uses real time, so a method that never asks leads to a failed check and not to a hanging
      // test.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (s.request.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      s.sourceLine = line;
      std::strcpy(s.sourceText, text);
      // Cleared last: this store releases the waiting method, which may read line and text at
      // once.
      s.request.store(0);
    });
  }

  server_testing::ExecutivePoolsEnvironment pools_;
  int count_ = -1;
  int error_ = -1;
  // 42 is a marker that tells a variant left alone from one set to 0.
  com::VARIANT var_ = com::VARIANT::Int16(42);
};

TEST_F(PlcSampleMethodTest, ProgramCounterAndInstructionComeFromTheNextSample) {
  RunPlcProgram();
  std::thread plc = SignalThreadTakingSample(12, "ST O4");
  // The lower-case name is deliberate: the value's name is matched without regard to case.
  ASSERT_EQ(GetSubSystemProcessParametersMethod(3, "", "", "programcounter", 1, 1, &count_, &var_,
                                                &error_),
            ProcessParametersOutcome::Done);
  plc.join();
  EXPECT_EQ(error_, 0);
  EXPECT_EQ(count_, 1);
  ASSERT_NE(var_.ArrayValue(), nullptr);
  EXPECT_EQ(*var_.ArrayValue()->Doubles(), std::vector<double>{12.0});

  // The thread object can be reused only because it was joined; assigning to a joinable one would
  // end the process.
  plc = SignalThreadTakingSample(13, "AN M2.1");
  ASSERT_EQ(GetSubSystemProcessParametersMethod(3, "", "", "INSTRUCTIONINPROGRESS", 1, 1, &count_,
                                                &var_, &error_),
            ProcessParametersOutcome::Done);
  plc.join();
  ASSERT_NE(var_.ArrayValue(), nullptr);
  ASSERT_NE(var_.ArrayValue()->Texts(), nullptr);
  EXPECT_EQ(var_.ArrayValue()->Texts()->at(0).ToCp1252(), "AN M2.1");
}

TEST_F(PlcSampleMethodTest, WithoutAProgramOrWithoutTheThreadItAnswersTheLastSampleAtOnce) {
  // No program on the PLC signal list.
  Worker(WorkerId::PlcSignal).runFlag = 1;
  EXPECT_EQ(GetSubSystemProcessParametersMethod(3, "", "", "PROGRAMCOUNTER", 1, 1, &count_, &var_,
                                                &error_),
            ProcessParametersOutcome::Done);
  // 3.0 is the line stored by the constructor: no sampler runs here, so waiting for a new sample
  // could not succeed.
  EXPECT_EQ(*var_.ArrayValue()->Doubles(), std::vector<double>{3.0});
  // A program, but the signal thread has ended: nobody would ever clear the request.
  RunPlcProgram();
  Worker(WorkerId::PlcSignal).runFlag = 0;
  EXPECT_FALSE(WaitForPlcSample());
}

TEST_F(PlcSampleMethodTest, AStoppedPlcSignalGivesErrorFiveAfterTwoSecondsOfTheClock) {
  // The method's wait follows this clock, so two seconds pass in one step and the test does not
  // have to sit through them.
  win32::ManualClock clock;
  win32::SetCurrentClock(&clock);
  RunPlcProgram();
  // Advances the clock only once the method waits; it never ends the wait before 2 s.
  std::thread time([&clock] {
    PlcScanSampler& s = PlcSampler();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Advancing before the request is raised would let the method start its wait at 2000, and the
    // time would then never run out.
    while (s.request.load() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    clock.Advance(2000);
  });
  EXPECT_EQ(GetSubSystemProcessParametersMethod(3, "", "", "PROGRAMCOUNTER", 1, 1, &count_, &var_,
                                                &error_),
            ProcessParametersOutcome::Refused);
  // The thread uses the local clock, so it is joined before the clock is taken out and goes out of
  // scope.
  time.join();
  win32::SetCurrentClock(nullptr);
  EXPECT_EQ(error_, 5);
  EXPECT_EQ(var_.AsInt16(), 0);
}

TEST_F(PlcSampleMethodTest, RefusalsAndNamesTheSubSystemLacks) {
  struct Case {
    int sub;
    const char* name;
    int first, last;
    ProcessParametersOutcome outcome;
    int error;
    bool shortZero;  // pdVar VT_I2 0
  };
  // Errors 4 and 1 leave the variant at 42, while error 5 turns it into a short 0. A reversed
  // range, 2 to 1, gives 4; 1 to 2 and 0 to 1 are in order but are not the single value 1 to 1,
  // and give 5. PARAMETERS is accepted for the PLC with a count of 0.
  const Case cases[] = {
      {3, "PROGRAMCOUNTER", 2, 1, ProcessParametersOutcome::Refused, 4, false},
      {6, "PROGRAMCOUNTER", 1, 1, ProcessParametersOutcome::Refused, 1, false},
      {3, "PROGRAMCOUNTER", 1, 2, ProcessParametersOutcome::Refused, 5, true},
      {3, "INSTRUCTIONINPROGRESS", 0, 1, ProcessParametersOutcome::Refused, 5, true},
      {3, "PARAMETERS", 1, 1, ProcessParametersOutcome::Done, 0, false},
      {1, "PROGRAMCOUNTER", 1, 1, ProcessParametersOutcome::Refused, 5, true},  // no task
      {-3, "PROGRAMCOUNTER", 1, 1, ProcessParametersOutcome::Refused, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sub) + " " + c.name);
    // Back to -1 for each case, since all of them must set the count to 0, the refused ones
    // included.
    count_ = -1;
    var_ = com::VARIANT::Int16(42);
    EXPECT_EQ(GetSubSystemProcessParametersMethod(c.sub, "", "", c.name, c.first, c.last, &count_,
                                                  &var_, &error_),
              c.outcome);
    EXPECT_EQ(error_, c.error);
    EXPECT_EQ(count_, 0);
    EXPECT_EQ(var_.AsInt16(), c.shortZero ? 0 : 42);
    EXPECT_EQ(PlcSampler().request.load(), 0) << "no sample asked for";
  }
}

}  // namespace
