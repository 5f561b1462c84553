// The probing and measuring moves on the recording driver and the module fakes: requests,
// bindings, the reads and jumps of a probe done at once, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "server/config/global_variables.h"
#include "server/language/tests/motion_fixture.h"

namespace {

using namespace motion_testing;
using server_testing::FieldAt;
using server_testing::NameAt;

// Input 3 "PROBE", analog input 2 "GAUGE", a program with the label HERE and one with the
// label TWICE twice.
class MotionProbesTest : public MotionTest {
 protected:
  // Both tables are indexed by point number minus one: point 3 sits at index 2 and point 2 at
  // index 1, while each Top holds the highest number in use. The names are copied without a
  // terminator, so the bytes after them keep the zeros from the members' initializers.
  MotionProbesTest() {
    probe_.number = 3;
    std::memcpy(probe_.name, "PROBE", 5);
    probe_.pointKind = 1;
    DigitalInputTable[2] = &probe_;
    DigitalInputTop = 3;
    gauge_.number = 2;
    std::memcpy(gauge_.name, "GAUGE", 5);
    gauge_.pointKind = 3;
    AnalogInputTable[1] = &gauge_;
    AnalogInputTop = 2;
    // HERE stands on the second line, which is why the jumps below expect program counter 2.
    // TWICE.PP repeats its label on lines two and three so that a jump to it is ambiguous.
    Write("PROBE.PP", "-NEX\r\nHERE -NEX\r\n");
    Write("TWICE.PP", "-NEX\r\nTWICE -NEX\r\nTWICE -NEX\r\n");
  }
  // The tables are globals that point into this fixture's own members, so they must be emptied
  // before those members go away; otherwise the next test would look up dangling points.
  ~MotionProbesTest() override {
    DigitalInputTable[2] = nullptr;
    DigitalInputTop = 0;
    AnalogInputTable[1] = nullptr;
    AnalogInputTop = 0;
  }
  // The handle 200 is a marker: the first case below finds it at offset 2 of the request, while
  // the read-back of positions carries -1 there.
  CommandRecord* Probe(const char* line, const char* program = "PROBE.PP") {
    CommandRecord* task = NewTask(line, program);
    task->handle = 200;
    return task;
  }
  // The captured positions the driver answers to the read-back (code 13).
  void Positions(double x, double y) {
    // Each answered entry takes 16 bytes, an 8-byte name and then its double, so the values lie at
    // 23 and 39 with the second name at 31. Those offsets are unaligned, hence memcpy. The values
    // are captured by copy because the answer is given after this function has returned.
    driver.AnswerBytes(13, [x, y](VosDrvCommandRecord* record) {
      auto* bytes = reinterpret_cast<uint8_t*>(record);
      std::memcpy(bytes + 23, &x, sizeof x);
      std::memcpy(bytes + 39, &y, sizeof y);
    });
  }

  IoPointDefinition probe_{};
  IoPointDefinition gauge_{};
};

TEST_F(MotionProbesTest, EachProbeSendsItsRequestOrRefusesWithNothingSent) {
  struct Case {
    const char* line;
    int16_t result;
    int16_t code;  // 0: nothing sent
    std::function<void(const Bytes&)> check;
  };
  // The refusal code depends on where the fault stands, not only on its kind: the broken
  // expression (1/) gives -103 in a touch entry or a DCS value, but -105 as a DCS point state or
  // in a TMS entry. An empty "-TCH/" succeeds without sending, so result 0 alone doesn't prove a
  // request went out.
  const Case cases[] = {
      {"-TCH/2: X,10,Y,5 : 3", 0, 20,
       [](const Bytes& b) {
         // Entries of 16 bytes start at offset 82, and 82 + 16 * 16 = 338, so this request has
         // room for sixteen whatever the count at offset 14 says. The second name is therefore at
         // 98.
         EXPECT_EQ(b.size(), 338u);
         EXPECT_EQ(FieldAt<int16_t>(b, 2), 200);
         EXPECT_EQ(FieldAt<double>(b, 16), 2.0);
         EXPECT_EQ(FieldAt<double>(b, 40), 3.0);
         EXPECT_EQ(FieldAt<int16_t>(b, 14), 2);
         EXPECT_EQ(NameAt(b, 98), "Y");
       }},
      {"-TCH/X,10 : 0", -105, 0, nullptr},
      {"-TCH/X,10 : 1, P1,X", -102, 0, nullptr},
      {"-TCH/X,10 : 1, G1:X", -105, 0, nullptr},
      {"-TCH/X,10 : 1, G1,Q", -105, 0, nullptr},
      {"-TCH/X,(1/) : 1", -103, 0, nullptr},
      {"-TCH/X,10 : 1, G1,X : HERE, MORE", -102, 0, nullptr},
      {"-TCH/", 0, 0, nullptr},
      {"-TCH/X,10 : 1 : A234567890123456789012345678901234", -105, 0, nullptr},
      {"-DCS/X,10 : 1,2,3, LAMP5,1, G4", 0, 27,
       [](const Bytes& b) {
         EXPECT_EQ(b.size(), 178u);
         // The count covers only the axes written before the colon. The three values follow as
         // further entries: with one axis, DEEP is the second entry at 98 and FEED the fourth at
         // 130.
         EXPECT_EQ(FieldAt<int16_t>(b, 14), 1);
         EXPECT_EQ(NameAt(b, 98), "DEEP");
         EXPECT_EQ(FieldAt<double>(b, 106), 1.0);
         EXPECT_EQ(NameAt(b, 130), "FEED");
         EXPECT_EQ(FieldAt<double>(b, 138), 3.0);
         EXPECT_EQ(FieldAt<uint16_t>(b, 56), 0x8005) << "an output: bit 15 set";
         EXPECT_EQ(FieldAt<uint8_t>(b, 58), 1);
       }},
      {"-DCS/X,10 : 1,2,3, PROBE,0, G4", 0, 27,
       [](const Bytes& b) {
         // An input goes out as its bare number, without the high bit that the output LAMP5
         // carries in the case above.
         EXPECT_EQ(FieldAt<uint16_t>(b, 56), 3);
         EXPECT_EQ(FieldAt<uint8_t>(b, 58), 0);
       }},
      {"-DCS/X,10 : 1,2,3, PROBE,2, G4", -105, 0, nullptr},
      {"-DCS/X,10 : 1,2,3, PROBE,(1/), G4", -105, 0, nullptr},
      {"-DCS/X,10 : 1,2,3, NONE,1, G4", -105, 0, nullptr},
      {"-DCS/X,10 : 1,2,3, PROBE,1, P4", -102, 0, nullptr},
      {"-DCS/X,10 : 1,(1/),3, PROBE,1, G4", -103, 0, nullptr},
      {"-DCS/X,10 : 1,2,3, PROBE,1, G4, HERE, MORE", -103, 0, nullptr},
      {"-DCT/X,10,Y,1 : 1,2,3, G4, HERE", 0, 26,
       [](const Bytes& b) {
         // A second axis pushes the appended entries back by one, so FEED moves from 130 to 146
         // and the request grows from 178 to 194 bytes.
         EXPECT_EQ(b.size(), 194u);
         EXPECT_EQ(NameAt(b, 146), "FEED");
       }},
      {"-TMS/X,10 : 7, PROBE,1, HERE", 0, 21,
       [](const Bytes& b) {
         EXPECT_EQ(b.size(), 338u);
         EXPECT_EQ(FieldAt<double>(b, 40), 7.0);
         EXPECT_EQ(FieldAt<uint16_t>(b, 56), 3);
         EXPECT_EQ(FieldAt<uint8_t>(b, 58), 1);
       }},
      {"-TMS/X,10 : 7, PROBE:1", -105, 0, nullptr},
      {"-TMS/7, PROBE,1", -105, 0, nullptr},
      {"-TMS/X,(1/) : 7, PROBE,1", -105, 0, nullptr},
      {"-TMT/X,10 : 4, GAUGE, 0.25, -1", 0, 22,
       [](const Bytes& b) {
         EXPECT_EQ(FieldAt<int16_t>(b, 12), 16);
         EXPECT_EQ(FieldAt<double>(b, 40), 4.0);
         EXPECT_EQ(FieldAt<double>(b, 48), 0.25) << "always the second value";
         EXPECT_EQ(FieldAt<uint16_t>(b, 56), 2);
         // Read as signed, because the direction-like last argument may be negative; 0 is refused
         // in a case below.
         EXPECT_EQ(FieldAt<int8_t>(b, 58), -1);
       }},
      {"-TMT/X,10 : 0, GAUGE, 1, 1", -105, 0, nullptr},
      {"-TMT/X,10 : 4, GAUGE, 1, 0", -105, 0, nullptr},
      {"-TMT/X,10 : 4, PROBE, 1, 1", -105, 0, nullptr},
      {"-HMS/3: X", 0, 16,
       [](const Bytes& b) {
         EXPECT_EQ(b.size(), 56u);
         // The same line start "3: X" gives 3 here once REF is named, as the next case shows. The
         // 100.0 at offset 32 likewise gives way to a written 50.
         EXPECT_EQ(FieldAt<int32_t>(b, 12), 16) << "no second name";
         EXPECT_EQ(NameAt(b, 16), "X");
         EXPECT_EQ(FieldAt<double>(b, 32), 100.0);
         EXPECT_EQ(FieldAt<double>(b, 48), 10.0);
       }},
      {"-HMS/3: X, REF, 50, 2", 0, 16,
       [](const Bytes& b) {
         EXPECT_EQ(FieldAt<int32_t>(b, 12), 3);
         EXPECT_EQ(NameAt(b, 24), "REF");
         EXPECT_EQ(FieldAt<double>(b, 32), 50.0);
         EXPECT_EQ(FieldAt<double>(b, 40), 2.0);
       }},
      {"-HMS/X,REF,1,2,3", -105, 0, nullptr},
      {"-HMS/", -105, 0, nullptr},
      {"-CPL/(1+1): Y", 0, 15,
       [](const Bytes& b) {
         EXPECT_EQ(b.size(), 30u);
         EXPECT_EQ(FieldAt<int16_t>(b, 12), 2) << "the selector is a value";
         EXPECT_EQ(NameAt(b, 14), "Y");
         EXPECT_EQ(FieldAt<double>(b, 22), 20.0);
       }},
      {"-CPL/X,Y", -112, 0, nullptr},
      {"-CPL/1:", -112, 0, nullptr},
      {"-CPL/(1/): X", -103, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CommandRecord* task = Probe(c.line);
    const size_t before = driver.Commands().size();
    // Counted after the task is built, so its own records are in the baseline and only what Run
    // takes and fails to return shows up. The driver's log also grows from case to case, which is
    // why sends are compared with a count taken before.
    const int inUse = InUse();
    EXPECT_EQ(Run(task), c.result);
    EXPECT_EQ(InUse(), inUse) << "the records are handed back";
    const auto sent = driver.Commands();
    if (c.code == 0) {
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    // Fatal on purpose: the checks below read the last command, which would be a leftover of an
    // earlier case, or no command at all, if nothing was sent.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().Code(), c.code);
    if (c.check) c.check(sent.back().bytes);
  }
}

TEST_F(MotionProbesTest, AnEntryBeyondTheLimitIsRefusedBeforeAnythingIsSent) {
  std::string touch = "-TCH/";
  std::string search = "-DCT/";
  for (int i = 0; i < 17; ++i) touch += std::string(i ? "," : "") + "X,1";
  // Fourteen axes and the three appended values make 17 entries, one more than sixteen. The touch
  // above reaches 17 with axes alone, and the third line fails on nine result bindings instead.
  for (int i = 0; i < 14; ++i) search += std::string(i ? "," : "") + "X,1";
  touch += " : 1";
  search += " : 1,2,3, G1";
  std::string results = "-TCH/X,1 : 1";
  for (int i = 0; i < 9; ++i) results += ", G" + std::to_string(i + 1) + ",X";
  EXPECT_EQ(Run(Probe(touch.c_str())), -105);
  EXPECT_EQ(Run(Probe(search.c_str())), -105);
  EXPECT_EQ(Run(Probe(results.c_str())), -105);
  EXPECT_TRUE(driver.Commands().empty());
}

TEST_F(MotionProbesTest, ATouchDoneAtOnceReadsThePositionsAndJumps) {
  // Must be set before Run, since a touch that is done at once reads the positions within that
  // same call.
  Positions(1.5, -2.5);
  CommandRecord* task = Probe("-TCH/X,10 : 1, G30,X, L2,Y : HERE");
  EXPECT_EQ(Run(task), 0);
  const auto reads = driver.WithCode(13);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(FieldAt<int16_t>(reads[0].bytes, 2), -1);
  EXPECT_EQ(FieldAt<uint8_t>(reads[0].bytes, 14), 5);
  // Two positions are asked for, one per binding, and they are handed out in binding order: the
  // first to G30, the second to the task's local 2.
  EXPECT_EQ(FieldAt<int16_t>(reads[0].bytes, 12), 2);
  EXPECT_EQ(NameAt(reads[0].bytes, 31), "Y");
  EXPECT_EQ(GlobalVariables[30], 1.5);
  EXPECT_EQ(Local(task, 2), -2.5);
  EXPECT_EQ(task->programContext->programCounter, 2) << "at HERE";

  EXPECT_EQ(Run(Probe("-TCH/X,10 : 1 : NOWHERE")), -101);
  EXPECT_EQ(Run(Probe("-TCH/X,10 : 1 : TWICE", "TWICE.PP")), -116);

  // Status -1005 ends a touch successfully but skips both read-back and jump, so the missing label
  // NOWHERE isn't reported as -101 this time. Clearing G30 first makes a stray write of 1.5
  // visible. Another negative status, -7, fails the line with -113.
  driver.Answer(20, {{-1005, 0}});
  GlobalVariables[30] = 0.0;
  EXPECT_EQ(Run(Probe("-TCH/X,10 : 1, G30,X : NOWHERE")), 0) << "nothing touched";
  EXPECT_EQ(driver.WithCode(13).size(), 1u) << "nothing read";
  EXPECT_EQ(GlobalVariables[30], 0.0);
  driver.Answer(20, {{-7, 0}});
  EXPECT_EQ(Run(Probe("-TCH/X,10 : 1")), -113);
}

TEST_F(MotionProbesTest, APendingProbeParksWithItsBindingAndTheCompletionUsesIt) {
  // The second number of a pair tells whether the probe is still pending: the first answer parks
  // the task, and the second, taken when the motion event is handled, completes it.
  driver.Answer(20, {{0, 1}, {0, 0}});
  Positions(4.0, 0.0);
  CommandRecord* touch = Probe("-TCH/X,10 : 1, G31,X : HERE");
  const int inUse = InUse();
  ASSERT_EQ(Run(touch), 0);
  EXPECT_EQ(touch->owner, MotionWaitList);
  EXPECT_EQ(touch->commandCode, static_cast<int32_t>(MotionCode::Touch));
  // Two extra records stay in use while the task is parked, and the completion has to give both
  // back.
  EXPECT_EQ(InUse(), inUse + 2);
  env.Locked([] { HandleMotionEvent(); });
  EXPECT_EQ(GlobalVariables[31], 4.0);
  EXPECT_EQ(touch->programContext->programCounter, 2);
  EXPECT_EQ(InUse(), inUse);

  // For a search, unlike a touch, -1005 is an outcome to record: it writes 1.0 to the bound
  // variable and still jumps.
  driver.Answer(27, {{0, 1}, {-1005, 0}});
  CommandRecord* search = Probe("-DCS/X,10 : 1,2,3, PROBE,1, G32, HERE");
  ASSERT_EQ(Run(search), 0);
  EXPECT_EQ(search->commandCode, static_cast<int32_t>(MotionCode::Dcs));
  env.Locked([] { HandleMotionEvent(); });
  EXPECT_EQ(GlobalVariables[32], 1.0);
  EXPECT_EQ(search->programContext->programCounter, 2);

  driver.Answer(21, {{0, 1}});
  CommandRecord* measure = Probe("-TMS/X,10 : 7, PROBE,1, HERE");
  ASSERT_EQ(Run(measure), 0);
  EXPECT_EQ(measure->commandCode, static_cast<int32_t>(MotionCode::Tms));
  // The label is kept as text in the parked result argument, so it can be looked up when the
  // measurement completes.
  EXPECT_EQ(
      std::string(reinterpret_cast<MotionResultArgument*>(measure->resultArgument->data)->label),
      "HERE");
}

TEST_F(MotionProbesTest, SearchesDoneAtOnceWriteZeroAndAtAModuleKeepTheirBinding) {
  // Seeded with a nonzero value so that the 0.0 written for status 0 can be told from no write at
  // all.
  GlobalVariables[40] = 9.0;
  EXPECT_EQ(Run(Probe("-DCT/X,10 : 1,2,3, G40")), 0);
  EXPECT_EQ(GlobalVariables[40], 0.0);
  driver.Answer(21, {{-1005, 0}});
  EXPECT_EQ(Run(Probe("-TMS/X,10 : 7, PROBE,1")), 0) << "nothing measured";

  modules.Load(DriveModule::Controller);
  modules.Take(DriveModule::Controller, 27, 0);
  CommandRecord* search = Probe("-DCS/X,10 : 1,2,3, PROBE,1, G41, HERE");
  ASSERT_EQ(Run(search), 0);
  ASSERT_EQ(search->owner, ControllerWaitList);
  EXPECT_EQ(search->commandCode, static_cast<int32_t>(MotionCode::Dcs));
  ASSERT_NE(search->resultArgument, nullptr);
  // The test plays the module here: the outcome has to be in the request record before the
  // callback runs, because the callback gets only the token. Status -1007 becomes -1.0, and the
  // jump is still made.
  reinterpret_cast<VosDrvCommandRecord*>(search->requestArgument->data)->status = -1007;
  DriveDoneCallbackController(search->moduleToken);
  EXPECT_EQ(GlobalVariables[41], -1.0) << "the module's outcome in the variable";
  EXPECT_EQ(search->owner, ProcessStepList);
  EXPECT_EQ(search->programContext->programCounter, 2);

  modules.Take(DriveModule::Controller, 20, 0);
  // Both answers are set up before the touch starts, since its completion issues the read-back by
  // itself; the single callback below is enough to fill G42 and jump.
  modules.Take(DriveModule::Controller, kAxisParameterType, 0, 6.5);  // the read-back
  CommandRecord* touch = Probe("-TCH/X,10 : 1, G42,X : HERE");
  ASSERT_EQ(Run(touch), 0);
  ASSERT_EQ(touch->owner, ControllerWaitList);
  DriveDoneCallbackController(touch->moduleToken);
  EXPECT_EQ(GlobalVariables[42], 6.5) << "the captured position read back by the controller";
  EXPECT_EQ(touch->programContext->programCounter, 2);
}

}  // namespace
