/*
 * Checks a recorder that samples one chosen variable together with the tick of each sample. Select
 * picks the variable by name and index, Sample appends its present value to a ring, and Read hands
 * out the unread samples oldest first and uses them up. The tests set the source before they
 * sample: GlobalVariables for globals, the fake language's image for the PLC kinds, the manual
 * clock for ticks. Most use a recorder of their own; the last two go through the three shared
 * ones, reached by number.
 */
#include "server/executive/variable_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/win32/tests/fakes/test_environment.h"
#include "server/config/global_variables.h"
#include "server/devicelink/twincat_io.h"
#include "server/process/global_settings.h"
#include "server/records/handle_pools.h"
#include "server/records/pool_memory.h"
#include "server/testing/fake_language.h"
#include "server/testing/machine_folder.h"

using namespace server_testing;

namespace {

class VariableRecorderTest : public ::testing::Test {
 protected:
  // GlobalVariables outlives the fixture, so values left here would reach the next test.
  ~VariableRecorderTest() override {
    std::fill(std::begin(GlobalVariables), std::end(GlobalVariables), 0.0);
  }

  // Both buffers hold a full ring, so a Read into them is limited by the samples and not by the
  // room.
  std::vector<double> values_ = std::vector<double>(kBufferedEventSamples);
  std::vector<uint32_t> ticks_ = std::vector<uint32_t>(kBufferedEventSamples);
  win32::testing::ScopedManualClock clock_{100};
  FakeLanguage language_;
};

TEST_F(VariableRecorderTest, SelectionChecksTheKindAndItsIndexRange) {
  struct Case {
    const char* name;
    int32_t index;
    int result;
  };
  // The cases sit on the edges of the ranges: digital inputs run from 1 to 1024, merkers from 0 to
  // 4095, globals from 1 to 32767. Upper and lower case are equal, but a trailing space makes the
  // name unknown.
  const Case cases[] = {
      {"digital_input", 1024, 1},
      {"DIGITAL_INPUT", 0, 0},
      {"Digital_Input", 1025, 0},
      {"MERKER", 0, 1},
      {"merker", 4096, 0},
      {"GLOBAL", 0, 0},
      {"GLOBAL", 32767, 1},
      {"global", 32768, 0},
      {"ANALOG_OUTPUT", 64, 1},
      {"ANALOG_INPUT", 65, 0},
      {"VARIABLE", 2047, 1},
      {"ACCUMULATOR", 16, 0},
      {"SMERKER", 1023, 1},
      {"TIMER", -1, 0},
      {"COUNTER", 63, 1},
      {"NESSUNO", 1, 0},
      {"", 1, 0},
      {"GLOBAL ", 1, 0},
  };
  for (const Case& c : cases) {
    // A new recorder for each case: a refused selection keeps the earlier one, which would let
    // Sample succeed.
    BufferedEvent recorder;
    EXPECT_EQ(recorder.Select(c.name, c.index), c.result) << c.name << " " << c.index;
    EXPECT_EQ(recorder.Kind() != PlcVariableKind::None, c.result == 1) << c.name;
    EXPECT_EQ(recorder.Sample(), c.result) << "sampled without a selection: " << c.name;
  }
}

TEST_F(VariableRecorderTest, AFailedSelectionKeepsTheSelectionAndItsSamples) {
  BufferedEvent recorder;
  ASSERT_EQ(recorder.Select("analog_input", 7), 1);
  language_.SetPlcImage(PlcImageArea::AnalogInput, 7, 2.5);
  ASSERT_EQ(recorder.Sample(), 1);
  ASSERT_EQ(recorder.Sample(), 1);

  // One refusal for an unknown name and one for a known name with a bad index; neither may touch
  // the selection.
  EXPECT_EQ(recorder.Select("NESSUNO", 1), 0);
  EXPECT_EQ(recorder.Select("GLOBAL", 0), 0);
  EXPECT_EQ(recorder.Kind(), PlcVariableKind::AnalogInput);
  EXPECT_EQ(recorder.Index(), 7);
  EXPECT_EQ(recorder.Name(), "analog_input");  // as written
  ASSERT_EQ(recorder.Read(values_, ticks_), 2);
  EXPECT_EQ(values_[0], 2.5);

  // A good selection empties the ring.
  ASSERT_EQ(recorder.Sample(), 1);
  // One sample is still unread at this point. It belongs to the old variable and must not be read
  // as a value of the new one.
  ASSERT_EQ(recorder.Select("GLOBAL", 3), 1);
  EXPECT_EQ(recorder.UnreadCount(), 0);
  EXPECT_EQ(recorder.Read(values_, ticks_), 0);
}

TEST_F(VariableRecorderTest, KeepsTheLast1024SamplesOldestFirst) {
  BufferedEvent recorder;
  ASSERT_EQ(recorder.Select("GLOBAL", 5), 1);
  for (int i = 0; i < 1500; ++i) {
    GlobalVariables[5] = i;
    // The clock moves before each sample, so sample i carries tick 100 + 2 * (i + 1).
    clock_->Advance(2);
    ASSERT_EQ(recorder.Sample(), 1);
  }
  EXPECT_EQ(recorder.UnreadCount(), 1024);
  ASSERT_EQ(recorder.Read(values_, ticks_), 1024);
  for (int i = 0; i < 1024; ++i) {
    // Of 1500 samples the first 1500 - 1024 = 476 are dropped. The oldest left has value 476 and
    // tick 100 + 2 * 477 = 1054.
    ASSERT_EQ(values_[static_cast<size_t>(i)], 476 + i) << i;
    ASSERT_EQ(ticks_[static_cast<size_t>(i)], 100u + 2u * static_cast<uint32_t>(477 + i)) << i;
  }
  EXPECT_EQ(recorder.Read(values_, ticks_), 0);

  // Goes on across the wrap of the counters, also while dropping.
  for (int i = 0; i < 3; ++i) {
    GlobalVariables[5] = 2000 + i;
    ASSERT_EQ(recorder.Sample(), 1);
  }
  ASSERT_EQ(recorder.Read(values_, ticks_), 3);
  EXPECT_EQ(values_[0], 2000);
  EXPECT_EQ(values_[2], 2002);
  for (int i = 0; i < 3000; ++i) {
    GlobalVariables[5] = 10000 + i;
    ASSERT_EQ(recorder.Sample(), 1);
  }
  ASSERT_EQ(recorder.Read(values_, ticks_), 1024);
  // 3000 - 1024 = 1976 samples are dropped, so the oldest left is 11976.
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(values_[static_cast<size_t>(i)], 10000 + 1976 + i) << i;
}

TEST_F(VariableRecorderTest, ASmallBatchLeavesTheRestUnread) {
  BufferedEvent recorder;
  ASSERT_EQ(recorder.Select("GLOBAL", 1), 1);
  for (int i = 0; i < 5; ++i) {
    GlobalVariables[1] = i;
    recorder.Sample();
  }
  std::array<double, 3> few{};
  std::array<uint32_t, 8> ticks{};
  // The smaller of the two buffers sets the batch: room for 3 values and 8 ticks gives 3 samples.
  // The other 2 stay for the next Read.
  ASSERT_EQ(recorder.Read(few, ticks), 3);
  EXPECT_EQ(few[2], 2);
  ASSERT_EQ(recorder.Read(values_, ticks_), 2);
  EXPECT_EQ(values_[0], 3);
  EXPECT_EQ(values_[1], 4);
}

TEST_F(VariableRecorderTest, SamplesEachKindFromItsImage) {
  struct Case {
    const char* name;
    int32_t index;
    PlcImageArea area;
    double image;
    double sampled;
  };
  // Kinds that hold a bit are recorded as 0 or 5, so an image of 1 gives 5.0; timers and counters
  // are among them. Analog values, variables and accumulators are recorded as they are.
  const Case cases[] = {
      {"DIGITAL_INPUT", 1024, PlcImageArea::DigitalInput, 1.0, 5.0},
      {"DIGITAL_OUTPUT", 3, PlcImageArea::DigitalOutput, 0.0, 0.0},
      {"DIGITAL_OUTPUT", 4, PlcImageArea::DigitalOutput, 1.0, 5.0},
      {"ANALOG_INPUT", 64, PlcImageArea::AnalogInput, -3.25, -3.25},
      {"ANALOG_OUTPUT", 1, PlcImageArea::AnalogOutput, 7.5, 7.5},
      {"MERKER", 4095, PlcImageArea::Merker, 1.0, 5.0},
      {"VARIABLE", 2047, PlcImageArea::Variable, 200.0, 200.0},
      {"TIMER", 63, PlcImageArea::Timer, 1.0, 5.0},
      {"COUNTER", 0, PlcImageArea::Counter, 1.0, 5.0},
      {"ACCUMULATOR", 15, PlcImageArea::Accumulator, 123456.0, 123456.0},
      {"SMERKER", 9, PlcImageArea::SpecialMerker, 1.0, 5.0},
  };
  for (const Case& c : cases) {
    language_.SetPlcImage(c.area, c.index, c.image);
    language_.SetPlcImage(c.area, c.index + 1, 99.0);  // a neighbour that must not be read
    BufferedEvent recorder;
    ASSERT_EQ(recorder.Select(c.name, c.index), 1) << c.name;
    ASSERT_EQ(recorder.Sample(), 1);
    ASSERT_EQ(recorder.Read(values_, ticks_), 1);
    EXPECT_EQ(values_[0], c.sampled) << c.name << " " << c.index;
  }
}

TEST_F(VariableRecorderTest, RecordersAreNumberedOneToThree) {
  GlobalVariables[9] = 1.5;
  // Numbers outside 1 to 3 give 0 from all three functions, negative ones included.
  for (int recorder : {0, 4, -1}) {
    EXPECT_EQ(SelectBufferedEvent(recorder, "GLOBAL", 9), 0) << recorder;
    EXPECT_EQ(SampleBufferedEvent(recorder), 0) << recorder;
    EXPECT_EQ(ReadBufferedEvent(recorder, values_, ticks_), 0) << recorder;
  }
  ASSERT_EQ(SelectBufferedEvent(3, "GLOBAL", 9), 1);
  ASSERT_EQ(SelectBufferedEvent(1, "MERKER", 0), 1);
  // Recorder 3 is element 2 of the array, as the numbers start at 1.
  EXPECT_EQ(BufferedEvents[2].Index(), 9);
  ASSERT_EQ(SampleBufferedEvent(3), 1);
  ASSERT_EQ(ReadBufferedEvent(3, values_, ticks_), 1);
  EXPECT_EQ(values_[0], 1.5);
  EXPECT_EQ(ReadBufferedEvent(1, values_, ticks_), 0);  // recorder 1 sampled nothing
}

// The global set-up puts the three recorders on globals 1, 2 and 3.
TEST_F(VariableRecorderTest, AtStartTheRecordersSampleGlobalsOneToThree) {
  win32::testing::ScopedRecordingNotifier notifier;
  ScopedMachineFolder machine;
  machine.WriteSystemFile("sistema.txt", "[ParametriGenerali]\r\n");
  // Puts the shared recorders on something else first, so the values below can come from globals
  // only if loading the settings selected them anew.
  for (int r = 1; r <= 3; ++r) ASSERT_EQ(SelectBufferedEvent(r, "MERKER", 5), 1);
  const int64_t blocksAtStart = LiveBlockCount();
  ASSERT_TRUE(LoadGlobalSettings());
  GlobalVariables[1] = 11.0;
  GlobalVariables[2] = 22.0;
  GlobalVariables[3] = 33.0;
  // No recorder may show 44; it would appear if the numbering were off by one.
  GlobalVariables[4] = 44.0;
  for (int r = 1; r <= 3; ++r) {
    ASSERT_EQ(SampleBufferedEvent(r), 1) << r;
    ASSERT_EQ(ReadBufferedEvent(r, values_, ticks_), 1) << r;
    EXPECT_EQ(values_[0], 11.0 * r) << r;
  }
  // All that the load allocated has to be given back before the block count is compared with the
  // one taken ahead of it.
  TeardownGlobalSettings();
  FreeHandlePools();
  SetServerModuleFolder({});
  EXPECT_EQ(LiveBlockCount(), blocksAtStart);
}

}  // namespace
