// The motion family's value reads and writes on the recording driver and the module fakes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "server/config/global_variables.h"
#include "server/devicelink/sercos_parameters.h"
#include "server/language/tests/motion_fixture.h"

namespace {

using namespace motion_testing;
using server_testing::FieldAt;
using server_testing::NameAt;

// Writes the answered values of a value list (entry i at 23 + 16 i).
std::function<void(VosDrvCommandRecord*)> Values(std::vector<double> values) {
  // The list is captured by copy, because the driver calls the lambda long after the argument is
  // gone.
  return [values](VosDrvCommandRecord* record) {
    auto* bytes = reinterpret_cast<uint8_t*>(record);
    for (size_t i = 0; i < values.size(); ++i) {
      // An entry is 16 bytes, an 8-byte name followed by its value. The names start at 15, so
      // entry 1 has its name at 31 and its value at 39.
      std::memcpy(bytes + 23 + 16 * i, &values[i], sizeof(double));
    }
  };
}

// The Sercos reader must be taken out again: the test installs a lambda that refers to its own
// local variables, which no longer exist once the test body has returned.
class MotionValuesTest : public MotionTest {
 protected:
  ~MotionValuesTest() override {
    SetSercosParameterReader(nullptr);
    SpindleSpeedOverride = 0.0;
    LastSpindleSpeed = 0.0;
  }
};

TEST_F(MotionValuesTest, ReadsWriteTheAnsweredValuesOrRefuseWithNothingSent) {
  driver.AnswerBytes(13, Values({12.5, -3.0}));
  EXPECT_EQ(Run(Task("-RAV/G10,X,G11,Y")), 0);
  ASSERT_EQ(driver.Commands().size(), 1u);
  const auto sent = driver.Commands()[0].bytes;
  EXPECT_EQ(FieldAt<int16_t>(sent, 0), 13);
  EXPECT_EQ(FieldAt<int16_t>(sent, 2), 200);
  // The record has a fixed size whatever the count: 15 bytes of head and 8 entries of 16 make 143.
  // That is also why nine pairs are refused below.
  EXPECT_EQ(sent.size(), 143u);
  EXPECT_EQ(FieldAt<int16_t>(sent, 12), 2);
  // Without a number before the colon the kind is 0.
  EXPECT_EQ(FieldAt<uint8_t>(sent, 14), 0);
  EXPECT_EQ(NameAt(sent, 15), "X");
  EXPECT_EQ(NameAt(sent, 31), "Y");
  EXPECT_EQ(GlobalVariables[10], 12.5);
  EXPECT_EQ(GlobalVariables[11], -3.0);

  driver.AnswerBytes(13, Values({7.0}));
  // The kind may be an expression: (1+1) arrives as the byte 2 at offset 14.
  EXPECT_EQ(Run(Task("-PRD/(1+1): L2,SYSTEM")), 0);
  EXPECT_EQ(FieldAt<uint8_t>(driver.Commands().back().bytes, 14), 2);
  EXPECT_EQ(NameAt(driver.Commands().back().bytes, 15), "SYSTEM");
  CommandRecord* tle = Task("-TLE/L1,Z");
  EXPECT_EQ(Run(tle), 0);
  EXPECT_EQ(Local(tle, 1), 7.0);

  struct Refusal {
    const char* line;
    int16_t result;
  };
  // P1 and X cannot be written to and give -102; a broken kind expression gives -103. The others
  // give -105: an unknown or missing axis, a kind of 300 that does not fit its byte, a ninth pair,
  // a spindle given to TLE and an axis given to RSV.
  const Refusal refusals[] = {
      {"-RAV/P1,X", -102},      {"-RAV/G1,Q", -105},
      {"-RAV/G1", -105},        {"-RAV/(1/: G1,X", -103},
      {"-RAV/300: G1,X", -105}, {"-RAV/G1,X,G2,X,G3,X,G4,X,G5,X,G6,X,G7,X,G8,X,G9,X", -105},
      {"-TLE/G1,S", -105},      {"-RSV/G1,X", -105},
      {"-RSV/X,S", -102},
  };
  const size_t before = driver.Commands().size();
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.line);
    // Counted around each refusal, so a record taken before the fault was noticed must have been
    // given back.
    const int inUse = InUse();
    EXPECT_EQ(Run(Task(r.line)), r.result);
    EXPECT_EQ(InUse(), inUse);
  }
  EXPECT_EQ(driver.Commands().size(), before);
  // A read with no pairs is no error.
  EXPECT_EQ(Run(Task("-RAV/")), 0);
}

TEST_F(MotionValuesTest, APendingReadParksWithItsBindingAndTheCompletionWritesTheValues) {
  // The first answer leaves the read pending and the second completes it, so the values can be
  // stored only at the motion event.
  driver.Answer(13, {{0, 1}, {0, 0}});
  driver.AnswerBytes(13, Values({4.25, 8.5}));
  CommandRecord* task = Task("-RAV/L3,X,G20,Y");
  const int inUse = InUse();
  ASSERT_EQ(Run(task), 0);
  EXPECT_EQ(task->owner, MotionWaitList);
  EXPECT_EQ(task->commandCode, static_cast<int32_t>(MotionCode::Rav));
  // The binding remembers which variables wait for the values, L3 of this task and G20, since the
  // instruction itself has ended by the time they arrive.
  EXPECT_EQ(InUse(), inUse + 2) << "the request and the binding";
  // The completion handler runs under the lock. It stores the values, hands both records back and
  // returns the task to the process-step list.
  env.Locked([] { HandleMotionEvent(); });
  EXPECT_EQ(task->owner, ProcessStepList);
  EXPECT_EQ(Local(task, 3), 4.25);
  EXPECT_EQ(GlobalVariables[20], 8.5);
  EXPECT_EQ(InUse(), inUse);
}

TEST_F(MotionValuesTest, AModuleThatTakesTheReadAnswersItAndAFailedStatusIsReportedOnce) {
  modules.Load(DriveModule::TwinCat);
  // The module takes requests of code 13 with status 0 and answers 42, and the driver sees
  // nothing.
  modules.Take(DriveModule::TwinCat, 13, 0, 42.0);
  EXPECT_EQ(Run(Task("-RAV/G5,X")), 0);
  EXPECT_EQ(GlobalVariables[5], 42.0);
  EXPECT_TRUE(driver.Commands().empty());
  // Status 9 comes with a value of 43. G5 must stay at 42: the status is looked at before the
  // value is stored, and the 9 goes to the log.
  modules.Take(DriveModule::TwinCat, 13, 9, 43.0);
  EXPECT_EQ(Run(Task("-RAV/G5,X")), -113);
  EXPECT_EQ(GlobalVariables[5], 42.0);
  EXPECT_NE(env.Log().find("9"), std::string::npos);
}

TEST_F(MotionValuesTest, SercosKindsReadTheDriveParameterWithoutADriverRequest) {
  // This kind makes the first axis, X, a Sercos drive; Y keeps the fixture's kind and is refused
  // below.
  axes_[0].kindBoardDac = 201;
  std::vector<std::pair<int, int>> asked;
  bool refuse = false;
  // The reader fills in the value even when it refuses. So the untouched G1 at the end shows that
  // its result is checked before the value is used.
  SetSercosParameterReader([&](int axis, int parameter, double* value) {
    asked.push_back({axis, parameter});
    *value = 77.5;
    return !refuse;
  });
  EXPECT_EQ(Run(Task("-RAV/92: G1,X")), 0);
  EXPECT_EQ(GlobalVariables[1], 77.5);
  ASSERT_EQ(asked.size(), 1u);
  // Axes are counted from 1 for the reader, so X, at index 0 in axes_, is asked as 1. Kind 92
  // reads parameter 2.
  EXPECT_EQ(asked[0], std::make_pair(1, 2));
  GlobalVariables[1] = 0.0;
  EXPECT_EQ(Run(Task("-RAV/92: G1,Y")), -105) << "Y is no Sercos drive";
  refuse = true;
  EXPECT_EQ(Run(Task("-RAV/95: G1,X")), -105) << "a failed read writes nothing";
  EXPECT_EQ(GlobalVariables[1], 0.0);
  EXPECT_TRUE(driver.Commands().empty());
}

TEST_F(MotionValuesTest, SpindleReadsShowTheRequestedSpeedUnderAnOverride) {
  driver.AnswerBytes(25, Values({1100.0}));
  SpindleSpeedOverride = 10.0;
  LastSpindleSpeed = 1000.0;
  // The driver reports the raised speed of 1100, but under an override the program gets the 1000
  // it had asked for. With the override back at 0 the driver's value is passed on unchanged.
  EXPECT_EQ(Run(Task("-RSV/G11,S")), 0);
  EXPECT_EQ(GlobalVariables[11], 1000.0);
  const auto sent = driver.Commands().back().bytes;
  EXPECT_EQ(FieldAt<int16_t>(sent, 0), 25);
  // Without a kind RSV sends 2, where RAV sends 0; the explicit 0 in the second read is kept as 0.
  EXPECT_EQ(FieldAt<uint8_t>(sent, 14), 2);
  EXPECT_EQ(NameAt(sent, 15), "S");
  SpindleSpeedOverride = 0.0;
  EXPECT_EQ(Run(Task("-RSV/0: G11,1")), 0) << "spindle 1 by number";
  EXPECT_EQ(GlobalVariables[11], 1100.0);
  EXPECT_EQ(FieldAt<uint8_t>(driver.Commands().back().bytes, 14), 0);
}

// The trace answer: samples per channel in the low word at 12, channels at 14, s32 at 20,
// floats from 32.
std::function<void(VosDrvCommandRecord*)> Samples(int16_t samples, uint16_t channels) {
  // Captured by copy, as the driver calls it after the arguments are gone.
  return [=](VosDrvCommandRecord* record) {
    auto* bytes = reinterpret_cast<uint8_t*>(record);
    std::memcpy(bytes + 12, &samples, 2);
    std::memcpy(bytes + 14, &channels, 2);
    const int32_t left = 9;
    std::memcpy(bytes + 20, &left, 4);
    // All 2000 places are filled, whatever count is announced: 32 + 4 * 2000 is the full 8032
    // bytes. A reader that ignored the count would thus store visible values and not zeros. Sample
    // i is i + 0.5.
    for (int i = 0; i < 2000; ++i) {
      const float value = static_cast<float>(i) + 0.5f;
      std::memcpy(bytes + 32 + 4 * i, &value, 4);
    }
  };
}

TEST_F(MotionValuesTest, SamplesFillTheAskedRangeAndNeverMore) {
  // A marker just behind the range G100 to G199, to catch a write one place too far.
  GlobalVariables[200] = -1.0;
  driver.AnswerBytes(-19, Samples(50, 2));
  EXPECT_EQ(Run(Task("-GAV/G1,G2,G100,G199")), 0);
  ASSERT_EQ(driver.Commands().size(), 1u);
  const auto sent = driver.Commands()[0].bytes;
  EXPECT_EQ(sent.size(), 8032u);
  EXPECT_EQ(FieldAt<int16_t>(sent, 2), -1);
  // The size of the range is sent along: 199 - 100 + 1 = 100 values.
  EXPECT_EQ(FieldAt<int32_t>(sent, 12), 100);
  EXPECT_EQ(GlobalVariables[1], 50.0);
  EXPECT_EQ(GlobalVariables[2], 9.0);
  EXPECT_EQ(GlobalVariables[100], 0.5);
  // 50 samples on 2 channels make 100 values, just enough to fill the range; the last has index 99
  // and reads 99.5.
  EXPECT_EQ(GlobalVariables[199], 99.5);
  EXPECT_EQ(GlobalVariables[200], -1.0);

  // Now 1500 * 2 = 3000 values are announced, more than the range and more than the answer itself
  // can hold. The copy has to stop at the 100 asked for.
  driver.AnswerBytes(-19, Samples(1500, 2));
  GlobalVariables[199] = 0.0;
  EXPECT_EQ(Run(Task("-GAV/G1,G2,G100,G199")), 0);
  EXPECT_EQ(GlobalVariables[199], 99.5);
  EXPECT_EQ(GlobalVariables[200], -1.0) << "never past the asked range";

  // The opposite case: 3 samples on 1 channel for 101 variables. G300 to G302 are written and G303
  // keeps its zero.
  driver.AnswerBytes(-19, Samples(3, 1));
  EXPECT_EQ(Run(Task("-GAV/G1,G2,G300,G400")), 0);
  EXPECT_EQ(GlobalVariables[302], 2.5);
  EXPECT_EQ(GlobalVariables[303], 0.0) << "only what the answer holds";

  const size_t before = driver.Commands().size();
  // The range must start and end in the same kind of variable, have both ends and run upwards. A
  // constant cannot take the second result.
  for (const char* line :
       {"-GAV/G1,G2,G100,L110", "-GAV/G1,G2,G100", "-GAV/G1,G2,G199,G100", "-GAV/G1,5,G100,G110"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Run(Task(line)), -105);
  }
  EXPECT_EQ(driver.Commands().size(), before);
}

TEST_F(MotionValuesTest, DriveItemsAnswerFourIntegersAndAFailedItemSendsNothing) {
  // Four 32-bit integers from offset 16 fill the record up to its 32 bytes; the item number is
  // sent at 12.
  driver.AnswerBytes(32, [](VosDrvCommandRecord* record) {
    const int32_t answers[4] = {1, -2, 3, 400000};
    std::memcpy(reinterpret_cast<uint8_t*>(record) + 16, answers, sizeof answers);
  });
  CommandRecord* task = Task("-GEI/7, G1,G2,G3,L1");
  EXPECT_EQ(Run(task), 0);
  ASSERT_EQ(driver.Commands().size(), 1u);
  EXPECT_EQ(driver.Commands()[0].bytes.size(), 32u);
  EXPECT_EQ(FieldAt<int32_t>(driver.Commands()[0].bytes, 12), 7);
  EXPECT_EQ(GlobalVariables[2], -2.0);
  EXPECT_EQ(Local(task, 1), 400000.0);

  EXPECT_EQ(Run(Task("-GEI/(1/), G1,G2,G3,G4")), -103);
  // A target that cannot be written gives -105 here, while the value reads answer -102 for it.
  EXPECT_EQ(Run(Task("-GEI/1, G1,G2,G3,P4")), -105);
  EXPECT_EQ(driver.Commands().size(), 1u);

  // With this module loaded the request goes to its handler with type 32, so the driver's count
  // stays at 1.
  handlers.Load(DriveModule::Etel);
  EXPECT_EQ(Run(Task("-GEI/3, G1,G2,G3,G4")), 0);
  ASSERT_EQ(handlers.calls.size(), 1u);
  EXPECT_EQ(handlers.calls[0].type, 32);
  EXPECT_EQ(driver.Commands().size(), 1u) << "the module answers in place of the driver";
}

TEST_F(MotionValuesTest, WritesSendTheirValueListAndTheMarksWantOneAxis) {
  // The writes name the axis before its value, the reverse of the reads. The entries have the same
  // layout, with the value at 23 this time filled in by the sender.
  EXPECT_EQ(Run(Task("-CAP/(1+2): X,1.5,Y,2")), 0);
  auto sent = driver.Commands().back().bytes;
  EXPECT_EQ(FieldAt<int16_t>(sent, 0), 14);
  EXPECT_EQ(FieldAt<uint8_t>(sent, 14), 3) << "the kind is a value";
  EXPECT_EQ(FieldAt<int16_t>(sent, 12), 2);
  EXPECT_EQ(FieldAt<double>(sent, 23), 1.5);
  EXPECT_EQ(NameAt(sent, 31), "Y");
  // CAP also accepts a spindle name with this kind.
  EXPECT_EQ(Run(Task("-CAP/57: S,300")), 0);
  EXPECT_EQ(NameAt(driver.Commands().back().bytes, 15), "S");
  // PIN and ABQ take no value from the line. They send a fixed one, 128 or -128, with kind 0.
  EXPECT_EQ(Run(Task("-PIN/X")), 0);
  EXPECT_EQ(FieldAt<double>(driver.Commands().back().bytes, 23), 128.0);
  EXPECT_EQ(Run(Task("-ABQ/Y")), 0);
  EXPECT_EQ(FieldAt<double>(driver.Commands().back().bytes, 23), -128.0);
  EXPECT_EQ(FieldAt<uint8_t>(driver.Commands().back().bytes, 14), 0);

  const size_t before = driver.Commands().size();
  struct Refusal {
    const char* line;
    int16_t result;
  };
  // The marks want exactly one axis, so none and two both give -112, while an unknown axis gives
  // -105. A broken expression in the kind or in the value gives -103, and the NaN in L1 gives
  // -105.
  for (const Refusal& r :
       {Refusal{"-PIN/", -112}, Refusal{"-INQ/X,Y", -112}, Refusal{"-PAB/Q", -105},
        Refusal{"-CAP/(1/: X,1", -103}, Refusal{"-CAP/X,(1/", -103}, Refusal{"-CAP/Q,1", -105},
        Refusal{"-CAP/X,L1", -105}}) {
    SCOPED_TRACE(r.line);
    CommandRecord* task = Task(r.line);
    task->programContext->locals[0] = std::nan("");
    EXPECT_EQ(Run(task), r.result);
  }
  EXPECT_EQ(driver.Commands().size(), before);

  // A pending answer parks the task on MotionWaitList under the code of its instruction.
  driver.Answer(14, {{0, 1}});
  CommandRecord* task = Task("-CAP/X,1");
  EXPECT_EQ(Run(task), 0);
  EXPECT_EQ(task->owner, MotionWaitList);
  EXPECT_EQ(task->commandCode, static_cast<int32_t>(MotionCode::Cap));

  // The module is loaded last, since from then on it takes the writes of code 14 away from the
  // driver and the checks above need the driver.
  modules.Load(DriveModule::Controller);
  modules.Take(DriveModule::Controller, 14, 0);
  const size_t sentBefore = driver.Commands().size();
  CommandRecord* taken = Task("-PAB/X");
  EXPECT_EQ(Run(taken), 0);
  EXPECT_EQ(taken->owner, ProcessStepList) << "done at once by the module";
  EXPECT_EQ(driver.Commands().size(), sentBefore);
}

}  // namespace
