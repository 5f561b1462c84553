/*
 * Checks the records sent to the driver when axes, axis pairs and spindles are declared, and the
 * wait for the kernel system. The declaration tests load an element table from a fixture file or
 * from built text, run the declaring calls and read the captured commands by byte offset; the
 * refusal tests script the link's answers first and then read the notices. Longer kernel waits run
 * on a second thread against a manual clock, so ten seconds of waiting cost no real time.
 */
#include "server/devicelink/axis_declarations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/tests/eventually.h"
#include "server/config/system_elements.h"
#include "server/devicelink/drive_buses.h"
#include "server/testing/element_tables_environment.h"
#include "server/testing/recording_driver_link.h"

namespace {

using server_testing::Crlf;
using server_testing::FieldAt;
using server_testing::NameAt;
using server_testing::RecordedCommand;

constexpr int16_t kKernelCode = -1;
constexpr int16_t kAxisCode = -12;
constexpr int16_t kVirtualCode = -13;
constexpr int16_t kSpindleCode = -17;

// The drive-bus counts outlive a test, so they are cleared on both sides: a test starts from zero
// and leaves nothing behind.
class AxisDeclarationsTest : public server_testing::ElementTablesTest {
 protected:
  AxisDeclarationsTest() { ResetDriveBuses(); }
  ~AxisDeclarationsTest() override { ResetDriveBuses(); }
  std::vector<win32::Notice> Notices() { return notifier_->Notices(); }
  server_testing::RecordingDriverLink link_;
};

// Offsets and values typed from the record tables; the fixture sets each double to its
// offset + 0.5.
void ExpectDoublesAtTheirOffsets(const RecordedCommand& record, const std::vector<int>& offsets) {
  // The double at offset 54 must read 54.5, so a swapped or shifted field shows up by its own
  // number.
  for (int offset : offsets) {
    EXPECT_DOUBLE_EQ(FieldAt<double>(record.bytes, offset), offset + 0.5) << "double at " << offset;
  }
}

// Many fixture values repeat their offset (the word at 34 holds 34), so a field packed in the
// wrong place shows a number that names where it belongs.
TEST_F(AxisDeclarationsTest, TheFixtureAxisHasEveryFieldAtItsOffset) {
  LoadFixture("declarations_sample.txt");
  ASSERT_EQ(AxisCount, 1);
  DeclarePhysicalAxes();
  const std::vector<RecordedCommand> axes = link_.WithCode(kAxisCode);
  ASSERT_EQ(axes.size(), 1u);
  const RecordedCommand& axis = axes[0];
  ASSERT_EQ(axis.bytes.size(), 543u);
  EXPECT_EQ(FieldAt<int16_t>(axis.bytes, 2), -1);
  EXPECT_EQ(FieldAt<int16_t>(axis.bytes, 4), 0);
  EXPECT_EQ(FieldAt<uint16_t>(axis.bytes, 10), 543);
  EXPECT_EQ(FieldAt<int32_t>(axis.bytes, 12), 11);
  EXPECT_EQ(FieldAt<int32_t>(axis.bytes, 16), -12);
  EXPECT_FLOAT_EQ(FieldAt<float>(axis.bytes, 20), 0.75f);
  EXPECT_EQ(NameAt(axis.bytes, 24), "AX1");
  // What arrives of 70005 in 16 bits is 70005 - 65536 = 4469.
  EXPECT_EQ(FieldAt<int16_t>(axis.bytes, 32), 70005 - 65536);  // low bits
  EXPECT_EQ(FieldAt<int16_t>(axis.bytes, 34), 34);
  EXPECT_EQ(FieldAt<int16_t>(axis.bytes, 36), 36);
  EXPECT_EQ(FieldAt<int32_t>(axis.bytes, 38), 305419896);
  EXPECT_EQ(FieldAt<int16_t>(axis.bytes, 42), 42);
  EXPECT_EQ(FieldAt<int16_t>(axis.bytes, 44), 44);
  EXPECT_EQ(FieldAt<int16_t>(axis.bytes, 46), -46);
  EXPECT_EQ(FieldAt<int32_t>(axis.bytes, 48), 48000000);
  EXPECT_EQ(FieldAt<int16_t>(axis.bytes, 52), 52);
  // The record is packed without padding, so the doubles are not evenly spaced. The one at 270
  // ends at 278; three pairs of a word and a byte (278 to 286) follow, and the next double starts
  // at the odd offset 287.
  ExpectDoublesAtTheirOffsets(
      axis, {54,  62,  70,  78,  86,  94,  102, 110, 118, 126, 134, 142, 150, 158, 166, 174, 182,
             190, 198, 206, 214, 222, 230, 238, 246, 254, 262, 270, 287, 295, 303, 311, 322, 339,
             347, 363, 371, 379, 387, 395, 411, 428, 437, 445, 453, 467, 475, 483, 515, 523, 531});
  struct Word {
    int offset;
    int16_t value;
  };
  const Word words[] = {{278, 70278 - 65536}, {281, 281}, {284, 284}, {319, 319}, {330, 330},
                        {333, 333},           {336, 336}, {461, 461}, {464, 464}, {491, 491},
                        {494, 494},           {497, 497}, {500, 500}, {503, 503}, {513, 513},
                        {539, 539},           {541, 541}};
  for (const Word& w : words)
    EXPECT_EQ(FieldAt<int16_t>(axis.bytes, w.offset), w.value) << "word at " << w.offset;
  struct Byte {
    int offset;
    uint8_t value;
  };
  // A byte cannot hold its offset, so it holds the last two digits: 83 at 283, 2 at 502. The one
  // at 280 shows the cut of a larger value, 300 - 256 = 44.
  const Byte bytes[] = {{280, 300 - 256}, {283, 83}, {286, 86}, {321, 21}, {332, 32},
                        {335, 35},        {338, 38}, {419, 19}, {436, 36}, {463, 63},
                        {466, 66},        {493, 93}, {496, 96}, {499, 99}, {502, 2}};
  for (const Byte& b : bytes) EXPECT_EQ(axis.bytes[b.offset], b.value) << "byte at " << b.offset;
  EXPECT_EQ(NameAt(axis.bytes, 355), "SLAVE1");
  EXPECT_EQ(NameAt(axis.bytes, 403), "ANTI1");
  EXPECT_EQ(NameAt(axis.bytes, 420), "ANTI2");
  EXPECT_EQ(FieldAt<int32_t>(axis.bytes, 505), 505000);
  EXPECT_EQ(FieldAt<int32_t>(axis.bytes, 509), -509);
}

// Pairs and spindles are declared here without DeclarePhysicalAxes before them, so their records
// do not depend on that walk.
TEST_F(AxisDeclarationsTest, TheFixturePairAndSpindleHaveEveryFieldAtItsOffset) {
  LoadFixture("declarations_sample.txt");
  DeclareVirtualAxes();
  DeclareSpindles();
  const std::vector<RecordedCommand> pairs = link_.WithCode(kVirtualCode);
  ASSERT_EQ(pairs.size(), 1u);
  const RecordedCommand& pair = pairs[0];
  ASSERT_EQ(pair.bytes.size(), 228u);
  EXPECT_EQ(FieldAt<int16_t>(pair.bytes, 2), -1);
  EXPECT_EQ(FieldAt<int32_t>(pair.bytes, 12), -120);
  EXPECT_EQ(FieldAt<int32_t>(pair.bytes, 16), 160);
  EXPECT_EQ(NameAt(pair.bytes, 20), "ABSC");
  EXPECT_EQ(NameAt(pair.bytes, 28), "ORDI");
  EXPECT_EQ(NameAt(pair.bytes, 36), "N1");
  EXPECT_EQ(NameAt(pair.bytes, 44), "N2");
  EXPECT_EQ(NameAt(pair.bytes, 52), "N3");
  EXPECT_EQ(NameAt(pair.bytes, 60), "N4");
  EXPECT_EQ(NameAt(pair.bytes, 148), "ROT");
  ExpectDoublesAtTheirOffsets(pair, {68, 76, 84, 92, 100, 108, 116, 124, 132, 140, 156, 164, 172,
                                     180, 188, 196, 204, 212, 220});

  const std::vector<RecordedCommand> spindles = link_.WithCode(kSpindleCode);
  ASSERT_EQ(spindles.size(), 1u);
  const RecordedCommand& spindle = spindles[0];
  ASSERT_EQ(spindle.bytes.size(), 129u);
  EXPECT_EQ(FieldAt<int16_t>(spindle.bytes, 2), -1);
  EXPECT_FLOAT_EQ(FieldAt<float>(spindle.bytes, 12), 1.25f);
  EXPECT_EQ(NameAt(spindle.bytes, 16), "SP1");
  EXPECT_EQ(FieldAt<int16_t>(spindle.bytes, 24), 24);
  EXPECT_EQ(FieldAt<int16_t>(spindle.bytes, 26), 26);
  EXPECT_EQ(NameAt(spindle.bytes, 28), "AX1");
  ExpectDoublesAtTheirOffsets(spindle, {36, 44, 52, 60, 68, 76, 84, 92, 119});
  // 65636 - 65536 = 100, so even the cut value equals its offset.
  EXPECT_EQ(FieldAt<int16_t>(spindle.bytes, 100), 65636 - 65536);
  EXPECT_EQ(spindle.bytes[102], 2);
  EXPECT_EQ(FieldAt<int16_t>(spindle.bytes, 103), 103);
  EXPECT_EQ(spindle.bytes[105], 5);
  EXPECT_EQ(FieldAt<int16_t>(spindle.bytes, 106), 106);
  EXPECT_EQ(spindle.bytes[108], 8);
  EXPECT_EQ(FieldAt<int16_t>(spindle.bytes, 109), 109);
  EXPECT_EQ(spindle.bytes[111], 11);
  EXPECT_EQ(FieldAt<int16_t>(spindle.bytes, 112), 112);
  EXPECT_EQ(spindle.bytes[114], 14);
  EXPECT_EQ(FieldAt<int32_t>(spindle.bytes, 115), 115115);
  EXPECT_EQ(FieldAt<int16_t>(spindle.bytes, 127), 12);
}

// A name field has eight bytes, the last kept for the ending zero: the axis name fills 24 to 30,
// and byte 31 must be 0 although the given name is longer.
TEST_F(AxisDeclarationsTest, NamesLongerThanSevenCharactersAreCutToTheirField) {
  LoadText(Crlf(
      {"i=PHYSICAL_AXIS_NAME(\"LONGAXISNAME\")", "b={", "AXIS_NAME_SLAVE=\"SLAVEAXIS2\"", "e=}"}));
  DeclarePhysicalAxes();
  const std::vector<RecordedCommand> axes = link_.WithCode(kAxisCode);
  ASSERT_EQ(axes.size(), 1u);
  EXPECT_EQ(NameAt(axes[0].bytes, 24), "LONGAXI");
  EXPECT_EQ(axes[0].bytes[31], 0);
  EXPECT_EQ(NameAt(axes[0].bytes, 355), "SLAVEAX");
  EXPECT_EQ(axes[0].bytes[362], 0);
}

// Builds one axis whose transducer side varies. The DAC side stays at 77, 4 and 9, values unlike
// the transducer's, so a mix-up of the two sides shows in the record.
std::string AxisBlock(const std::string& name, int kindBoard, int kindType = 0) {
  return Crlf({"i=PHYSICAL_AXIS_NAME(\"" + name + "\")", "b={",
               "KIND_BOARD_TRANSDUCERPOSITION=" + std::to_string(kindBoard), "KIND_BOARD_DAC=77",
               "BOARD_NUMBER_TRANSDUCERPOSITION=3", "BOARD_NUMBER_DAC=4",
               "KIND_TYPE_TRANSDUCERPOSITION=" + std::to_string(kindType), "KIND_TYPE_DAC=9",
               // a scale and limits that can move it, so that only the declaration speaks
               "STEP=0.001", "VEL_MAX=20000", "ACC_MAX=2000", "DEC_MAX=2000", "e=}"});
}

// Seven axes go in and two records come out. Kind 129 is declared with transducer type 1 but not
// with type 0, yet both count on the CANopen bus, which therefore ends at 2.
TEST_F(AxisDeclarationsTest, ModuleAxesAreCountedAndOnlyDriverAxesDeclared) {
  LoadText(AxisBlock("E", 262) + AxisBlock("T", 23) + AxisBlock("P", 2928) + AxisBlock("C", 528) +
           AxisBlock("CO", 129, 0) + AxisBlock("CD", 129, 1) + AxisBlock("D", 2));
  DeclarePhysicalAxes();
  const std::vector<RecordedCommand> axes = link_.WithCode(kAxisCode);
  ASSERT_EQ(axes.size(), 2u);
  EXPECT_EQ(NameAt(axes[0].bytes, 24), "CD");
  // The record does not repeat the text here: both board kinds become 300 instead of 129 and 77,
  // and the board numbers and types become 0 instead of 3, 4, 1 and 9.
  EXPECT_EQ(FieldAt<int16_t>(axes[0].bytes, 32), 300);
  EXPECT_EQ(FieldAt<int16_t>(axes[0].bytes, 34), 0);
  EXPECT_EQ(FieldAt<int16_t>(axes[0].bytes, 42), 300);
  EXPECT_EQ(FieldAt<int16_t>(axes[0].bytes, 44), 0);
  EXPECT_EQ(FieldAt<int16_t>(axes[0].bytes, 539), 0);
  EXPECT_EQ(FieldAt<int16_t>(axes[0].bytes, 541), 0);
  EXPECT_EQ(NameAt(axes[1].bytes, 24), "D");
  // The plain axis keeps what its text gave: 2 and 3 for the transducer, 77 and 4 for the DAC.
  EXPECT_EQ(FieldAt<int16_t>(axes[1].bytes, 32), 2);
  EXPECT_EQ(FieldAt<int16_t>(axes[1].bytes, 34), 3);
  EXPECT_EQ(FieldAt<int16_t>(axes[1].bytes, 42), 77);
  EXPECT_EQ(FieldAt<int16_t>(axes[1].bytes, 44), 4);
  EXPECT_EQ(FieldAt<int16_t>(axes[1].bytes, 541), 9);
  EXPECT_EQ(EtelAxisCount, 1);
  EXPECT_EQ(DriveBusOf(DriveBus::TwinCat).axisCount, 1);
  EXPECT_EQ(DriveBusOf(DriveBus::Pellor).axisCount, 1);
  EXPECT_EQ(DriveBusOf(DriveBus::Controller).axisCount, 1);
  EXPECT_EQ(DriveBusOf(DriveBus::CanOpenDS).axisCount, 2);
  for (DriveBus bus :
       {DriveBus::TwinCat, DriveBus::CanOpenDS, DriveBus::Pellor, DriveBus::Controller}) {
    EXPECT_TRUE(DriveBusOf(bus).inUse) << static_cast<int>(bus);
  }

  DeclarePhysicalAxes();  // a second walk counts afresh
  EXPECT_EQ(DriveBusOf(DriveBus::CanOpenDS).axisCount, 2);
  EXPECT_EQ(EtelAxisCount, 1);
}

// The order of the three axes matters. X is refused before the axis of kind 262 is counted and
// gives a message; Y is sent and refused after it and gives none. Two records but one notice prove
// both halves.
TEST_F(AxisDeclarationsTest, ARefusedAxisIsReportedUntilAnEtelAxisIsCounted) {
  link_.Answer(kAxisCode, {{1001, 0}});
  LoadText(AxisBlock("X", 2) + AxisBlock("E", 262) + AxisBlock("Y", 2));
  DeclarePhysicalAxes();
  EXPECT_EQ(link_.WithCode(kAxisCode).size(), 2u);
  const std::vector<win32::Notice> notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].caption, "Periferiche Velomarch\x99");
  EXPECT_EQ(notices[0].text, "Dichiarazione errata asse fisico :X\rCodice errore:1001");

  // This table has no axis of kind 262, so only the setting can keep the refusal silent. The count
  // stays at the 1 of the first part.
  Settings().NoMessageBox = 1;
  ResetTables();
  LoadText(AxisBlock("X", 2));
  DeclarePhysicalAxes();
  EXPECT_EQ(Notices().size(), 1u);
}

// The physical axes are declared first because their walk makes the counts that decide whether a
// refused pair is reported.
TEST_F(AxisDeclarationsTest, ARefusedPairIsReportedOnlyWithoutModuleAxes) {
  link_.Answer(kVirtualCode, {{1003, 0}});
  const std::string pair = Crlf({"i=VIRTUAL_AXES_NAME(\"A\",\"O\")", "b={", "e=}"});
  LoadText(AxisBlock("P", 2928) + pair);  // fifth-bus axes do not silence it
  DeclarePhysicalAxes();
  DeclareVirtualAxes();
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].text, "Dichiarazione errata asse virtuale :\rA\rO\rCodice errore:1003");

  // Notices pile up over the loop, so a count still at 1 means that none of these kinds added a
  // message to the first one.
  for (int kind : {262, 129, 528, 23}) {
    ResetTables();
    LoadText(AxisBlock("M", kind) + pair);
    DeclarePhysicalAxes();
    DeclareVirtualAxes();
    EXPECT_EQ(Notices().size(), 1u) << kind;
  }
}

TEST_F(AxisDeclarationsTest, ARefusedSpindleIsReported) {
  // Answers are handed out in order: S1 is accepted and S2 refused with 43, so the message must
  // name the second spindle.
  link_.Answer(kSpindleCode, {{0, 0}, {43, 0}});
  LoadText(Crlf({"i=SPINDLE_NAME(\"S1\")", "b={", "e=}", "i=SPINDLE_NAME(\"S2\")", "b={", "e=}"}));
  DeclareSpindles();
  EXPECT_EQ(link_.WithCode(kSpindleCode).size(), 2u);
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].text, "Dichiarazione errata mandrino:S2\rCodice errore:43");
}

// Runs the kernel wait on its own thread and moves the manual clock each time it sleeps:
// after each request the waiter sleeps once, and the test moves the clock only then.
class KernelWaitTest : public AxisDeclarationsTest {
 protected:
  size_t Requests() const { return link_.WithCode(kKernelCode).size(); }

  // false when the wait did not end within maxSleeps sleeps.
  bool RunKernelWait(int maxSleeps) {
    // Set by the waiting thread and read by the test's thread, hence atomic.
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      WaitForKernelSystem();
      done = true;
    });
    for (int sleeps = 0; sleeps <= maxSleeps; ++sleeps) {
      // Before step n the waiter must have sent n + 1 requests and be asleep. Were the clock moved
      // earlier, the sleep would start from the later time and the requests would lose their exact
      // 100 ms spacing.
      const bool asleep = win32::testing::Eventually([&] {
        return done || (Requests() == static_cast<size_t>(sleeps) + 1 && clock_->WaiterCount() > 0);
      });
      if (done || !asleep) break;
      clock_->Advance(kKernelWaitPeriodMs);
      // The move must lead to another request or to the end of the wait; if neither comes, the
      // loop gives up.
      if (!win32::testing::Eventually(
              [&] { return done || Requests() > static_cast<size_t>(sleeps) + 1; }))
        break;
    }
    if (!done) clock_->Advance(kKernelWaitBoundMs);  // let a runaway wait end before the join
    waiter.join();
    return done;
  }
};

TEST_F(KernelWaitTest, PendingAnswersRepeatTheRequestEvery100Ms) {
  // Each answer is a status and a pending flag. Three pending answers and a final one make four
  // requests, sent at 0, 100, 200 and 300 ms.
  link_.Answer(kKernelCode, {{0, 1}, {0, 1}, {0, 1}, {0, 0}});
  const uint64_t start = clock_->MonotonicMs();
  ASSERT_TRUE(RunKernelWait(10));
  const std::vector<RecordedCommand> requests = link_.WithCode(kKernelCode);
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].atMs - start, 100 * i);
    EXPECT_EQ(requests[i].Id(), -33);
    ASSERT_EQ(requests[i].bytes.size(), 20u);
    EXPECT_DOUBLE_EQ(FieldAt<double>(requests[i].bytes, 12), 5.0);
  }
  EXPECT_TRUE(Notices().empty());
}

TEST_F(KernelWaitTest, AWaitThatNeverEndsStopsAtTenSecondsWithOneMessage190) {
  // The link repeats its last answer, so this single one stays pending for good. Requests at 0,
  // 100 and so on up to 10000 ms make 101, and the status 43 ends up in the message.
  link_.Answer(kKernelCode, {{43, 1}});
  const uint64_t start = clock_->MonotonicMs();
  ASSERT_TRUE(RunKernelWait(200));
  const std::vector<RecordedCommand> requests = link_.WithCode(kKernelCode);
  ASSERT_EQ(requests.size(), 101u);
  EXPECT_EQ(requests.back().atMs - start, 10000u);
  const std::vector<win32::Notice> notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text,
            "Inizializzazione con sistema \"Kernel\" non avvenuta\rCodice errore:43");
}

TEST_F(KernelWaitTest, AnUnansweredPendingWaitReports190AtTheBound) {
  // Status 0 with the pending flag set is no error in itself; reaching the bound is enough for the
  // message, which then shows code 0.
  link_.Answer(kKernelCode, {{0, 1}});
  ASSERT_TRUE(RunKernelWait(200));
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].text,
            "Inizializzazione con sistema \"Kernel\" non avvenuta\rCodice errore:0");
  EXPECT_NE(Log().find("after 10 s"), std::string::npos);
}

// The pending flag, not the status, decides on another request: 43 without it is reported after
// the first. The call runs on the test's own thread, where a sleep would never end because nobody
// moves the clock.
TEST_F(KernelWaitTest, ARefusalThatIsNotPendingMakesOnePass) {
  link_.Answer(kKernelCode, {{43, 0}});
  WaitForKernelSystem();  // no sleep: the manual clock need not move
  EXPECT_EQ(link_.WithCode(kKernelCode).size(), 1u);
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_EQ(Notices()[0].text,
            "Inizializzazione con sistema \"Kernel\" non avvenuta\rCodice errore:43");
}

// Stands outside the fixture because the recording link would answer in place of the default one;
// it therefore brings its own clock and notifier.
TEST(KernelWaitWithoutDevice, OnePassAndNothingReported) {
  win32::testing::ScopedManualClock clock;
  win32::testing::ScopedRecordingNotifier notifier;
  WaitForKernelSystem();  // the default link skips the request: status 0, pending 0
  EXPECT_TRUE(notifier->Notices().empty());
}

// The fixture's one axis and one pair give one command each, followed by a single kernel request,
// in that order. The fixture also holds a spindle, but this call does not declare it.
TEST_F(AxisDeclarationsTest, LoadAxisCorrectionsDeclaresAxesAndPairsWithoutACorrectionFile) {
  LoadFixture("declarations_sample.txt");
  Settings().FileCorrezionePath = "C:\\NO_SUCH_FOLDER\\Correz.txt";
  LoadAxisCorrections();
  std::vector<int16_t> codes;
  for (const RecordedCommand& command : link_.Commands()) codes.push_back(command.Code());
  EXPECT_EQ(codes, (std::vector<int16_t>{kAxisCode, kVirtualCode, kKernelCode}));
}

}  // namespace
