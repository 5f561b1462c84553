// A drilling program in library mode on an in-process reader of the library: the opening
// block, the measurement blocks from the settings file and from the library, tool change,
// preselection and positioning instructions, the end and its marker, the pending queue, a
// record that cannot be drilled, and the tool-life blocks by holes.
#include "server/iso/drill/drill_library_mode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "server/config/head_areas.h"
#include "server/iso/drill/drill_hole_measurement.h"
#include "server/iso/drill/drill_instruction.h"
#include "server/iso/testing/drill_executor_fixture.h"
#include "server/testing/machine_folder.h"

namespace server_testing {
namespace {

// Stands in for the library: two record lists, each with its own read position, plus a log of the
// file numbers asked for. Tests fill the lists, and the synthesis then pulls records through Read
// while Next hands out one block per call. The state is global because the reader is installed as
// a plain function, which cannot carry a fixture pointer.
struct FakeLibrary {
  std::vector<DrillInstruction> drilling;
  std::vector<DrillInstruction> measurement;
  bool measurementBound = true;
  size_t nextDrilling = 0;
  size_t nextMeasurement = 0;
  std::vector<int> files;
} g_library;

// The reader has three answers: false when the list cannot be read at all, true with kDrillListEnd
// when it is used up, and true with 0 when out holds a record. The position moves only with a
// record, so asking again past the end gives the end again.
bool Read(DrillInstructionList list, int file, DrillInstruction* out, int* result) {
  // Logged before the refusal below, so that refused requests are checked for their file number
  // too.
  g_library.files.push_back(file);
  const bool drilling = list == DrillInstructionList::Drilling;
  if (!drilling && !g_library.measurementBound) return false;
  auto& records = drilling ? g_library.drilling : g_library.measurement;
  size_t& next = drilling ? g_library.nextDrilling : g_library.nextMeasurement;
  if (next >= records.size()) {
    *result = kDrillListEnd;
    return true;
  }
  *out = records[next++];
  *result = 0;
  return true;
}

// The identifier is 1000 above the instruction number, so a test can tell which of the two was
// stored: number 1 has identifier 1001.
DrillInstruction Instruction(int32_t code, int32_t number, double x = 0.0, double y = 0.0) {
  DrillInstruction r{};
  r.code = code;
  r.instructionNumber = number;
  r.identifier = 1000 + number;
  r.x = x;
  r.y = y;
  return r;
}

// The library state is reset for each test because it outlives the fixture, and the reader is
// installed before a block is asked for. By default no settings file exists, so holes come from
// the library unless a test writes the file.
class DrillLibraryModeTest : public DrillExecutorTest {
 protected:
  DrillLibraryModeTest() {
    g_library = FakeLibrary{};
    SetDrillInstructionReader(Read);
    env_.Locked([&] { part_ = DrillPartOf(channel_); });
    std::strcpy(part_->settingsFile, "C:\\SISTEMA\\fori.ini");
    Area().drillInstructionFile = 7;
    Area().toolCount = 10;
  }
  // Takes the reader out again so that it does not stay installed for tests outside this fixture.
  ~DrillLibraryModeTest() override { SetDrillInstructionReader(nullptr); }
  // Each call starts with a zeroed block, so whatever is set in it comes from this one synthesis.
  // The line holds text on purpose: in library mode the block must come from the records, not from
  // it. The return value is 1 even for the end marker, so callers have to look at the block
  // itself.
  IsoBlockForatrice Next() {
    IsoBlockForatrice block{};
    char line[] = "left over";
    env_.Locked([&] { EXPECT_EQ(SynthesizeDrillBlock(line, block, 0, kHead, channel_), 1); });
    return block;
  }
  // The opening block and the measurement skipped (no holes listed, none from the library).
  void SkipToInstructions() {
    // Only the O1 block is taken here. The measurement is passed over inside the following Next,
    // when the reader refuses that list.
    g_library.measurementBound = false;
    EXPECT_EQ(Next().words.oNumber, 1);
  }

  ScopedMachineFolder machine_;
  DrillChannelPart* part_ = nullptr;
};

// The end takes two blocks: M30 first, then one whose hasWords carries kDrillEndMarker in place of
// a word count. Skipping the measurement still marks it finished, but no placement is switched on.
TEST_F(DrillLibraryModeTest, AnEmptyProgramIsO1ThenM30ThenTheEndMarker) {
  SkipToInstructions();
  const IsoBlockForatrice end = Next();
  EXPECT_EQ(end.words.mB1Flag, 1);
  EXPECT_EQ(end.words.mB1, 30);
  EXPECT_EQ(part_->measurementFinished, 1) << "the measurement skipped without its entry";
  EXPECT_EQ(Area().preparation.placementRotation, 0) << "and nothing fitted";
  EXPECT_EQ(Next().hasWords, kDrillEndMarker);
  for (int file : g_library.files) EXPECT_EQ(file, 7) << "the head's instruction file";
}

// MisuraDaPartProgram=1 takes the holes from the file instead of the library. K carries the hole's
// type and Q its diameter. After the second hole a single Next closes the measurement, fits the
// placement and goes on to the empty drilling list, which is why M30 comes straight away.
TEST_F(DrillLibraryModeTest, HolesOfTheSettingsFileAreMeasuredFirst) {
  machine_.WriteSystemFile("fori.ini",
                           "[MisuraFori]\nMisuraDaPartProgram=1\nNumeroMAXMisuraDaFile=2\n"
                           "XTeorico_1=10\nYTeorico_1=20\nDiametro_1=5\nTipo_1=3\n"
                           "XTeorico_2=90\nYTeorico_2=20\n");
  EXPECT_EQ(Next().words.oNumber, 1);
  const IsoBlockForatrice first = Next();
  EXPECT_EQ(first.words.mA1, kHoleMeasurementCode);
  EXPECT_EQ(first.axisValue[0], 10.0);
  EXPECT_EQ(first.axisValue[1], 20.0);
  EXPECT_EQ(first.words.kValue, 3.0);
  EXPECT_EQ(first.words.qValue, 5.0);
  EXPECT_EQ(first.hasGeometry, 1);
  // Plays the part of the measuring cycle. The next block is chosen by the number of holes
  // measured so far, so without this call the second hole would not come up.
  env_.Locked([&] { (void)StoreMeasuredHoleForatrice(channel_, 11.0, 21.0); });
  EXPECT_EQ(Next().axisValue[0], 90.0);
  env_.Locked([&] { (void)StoreMeasuredHoleForatrice(channel_, 91.0, 21.0); });
  EXPECT_EQ(Next().words.mB1, 30) << "no instruction: the end";
  EXPECT_EQ(part_->measurementFinished, 1);
  EXPECT_EQ(Area().preparation.placementRotation, 1) << "two holes: the two-hole fit";
  // Measured 11 against 10 and 91 against 90: both holes lie 1 further in X.
  EXPECT_NEAR(Area().preparation.placementTranslation[0], 1.0, 1e-9);
}

// A library record's value is the hole's diameter here, whereas in a tool change record the same
// field is the tool's value. Each record is copied into the table before its block goes out, so
// that the measured position can later be paired with it.
TEST_F(DrillLibraryModeTest, HolesFromTheLibraryFillTheTable) {
  DrillInstruction hole = Instruction(0, 1, 40.0, 50.0);
  hole.holeType = 2;
  hole.value = 6.5;
  g_library.measurement = {hole, Instruction(0, 2, 60.0, 50.0)};
  EXPECT_EQ(Next().words.oNumber, 1);
  const IsoBlockForatrice first = Next();
  EXPECT_EQ(first.words.mA1, kHoleMeasurementCode);
  EXPECT_EQ(first.words.kValue, 2.0);
  EXPECT_EQ(first.words.qValue, 6.5);
  EXPECT_EQ(part_->holes[0].theoreticalX, 40.0);
  EXPECT_EQ(part_->holes[0].diameter, 6.5);
  EXPECT_EQ(Area().drillLastIdentifier, 1001);
  env_.Locked([&] { (void)StoreMeasuredHoleForatrice(channel_, 40.0, 50.0); });
  EXPECT_EQ(Next().axisValue[0], 60.0);
  EXPECT_EQ(part_->holes[1].theoreticalX, 60.0) << "entry n is the number measured so far";
}

// One record of each kind runs in list order. The preselection stands in the list twice, because
// its answer depends on the wear of the current tool: first it gives the tool asked for, later the
// current one.
TEST_F(DrillLibraryModeTest, InstructionsByCode) {
  DrillInstruction change = Instruction(kDrillToolChange, 10);
  change.toolNumber = 4;
  change.value = 2.5;
  change.allowance = 120;
  DrillInstruction preselect = Instruction(kDrillToolPreselection, 11);
  preselect.toolNumber = 6;
  DrillInstruction move = Instruction(kDrillElementKind, 12, 30.0, 40.0);
  move.element21 = 21.0;
  g_library.drilling = {change, preselect, move, Instruction(5000, 13), preselect};
  SkipToInstructions();
  // Not zero, so that the reset by the tool change can be seen.
  Area().drillHolesSinceChange = 9;

  const IsoBlockForatrice m6 = Next();
  EXPECT_EQ(m6.words.mB1, 6);
  EXPECT_EQ(m6.words.tNumber, 4);
  EXPECT_EQ(m6.lineNumber, 10);
  // Element 0 is the instruction number and element 12 the record's code. They are filled for an
  // unknown code as well, whose block carries nothing else to act on.
  EXPECT_EQ(m6.libraryElements[0], 10.0);
  EXPECT_EQ(m6.libraryElements[12], kDrillToolChange);
  EXPECT_EQ(Area().drillCurrentTool, 4);
  EXPECT_EQ(Area().drillToolValue, 2.5);
  EXPECT_EQ(Area().drillToolAllowance, 120);
  EXPECT_EQ(Area().drillHolesSinceChange, 0);

  EXPECT_EQ(Next().words.tNumber, 6) << "the tool has no MaxLife: the preselected one";
  const IsoBlockForatrice rapid = Next();
  EXPECT_EQ(rapid.rapidFlag, 1);
  EXPECT_EQ(rapid.axisValue[0], 30.0);
  EXPECT_EQ(rapid.axisValue[1], 40.0);
  EXPECT_EQ(rapid.libraryElements[21], 21.0);
  const IsoBlockForatrice data = Next();
  EXPECT_EQ(data.hasWords, 0) << "another code carries no word";
  EXPECT_EQ(data.libraryElements[12], 5000.0);

  // Tools are stored by number minus one. The allowance of 120 less 20 drilled holes leaves 100,
  // exactly MaxLife, so this checks that reaching the limit is enough.
  Area().tools[3].MaxLife = 100.0;  // tool 4
  Area().drillHolesSinceChange = 20;
  EXPECT_EQ(Next().words.tNumber, 4) << "120 - 20 reaches MaxLife: the current tool";
}

// The record is refused before an axis word is set, because a NaN target would spoil each
// calculation made with it. The log names instruction 77 so that the bad record can be found, and
// the program ends in the usual two steps.
TEST_F(DrillLibraryModeTest, ANonFiniteRecordEndsTheProgramWith180) {
  g_library.drilling = {Instruction(kDrillElementKind, 77, std::nan(""), 1.0)};
  SkipToInstructions();
  const IsoBlockForatrice end = Next();
  EXPECT_EQ(end.words.mB1, 30);
  EXPECT_EQ(end.axisFlag[0], 0) << "nothing of it reaches motion";
  EXPECT_NE(env_.Log().find("77"), std::string::npos) << env_.Log();
  EXPECT_EQ(Next().hasWords, kDrillEndMarker);
}

TEST_F(DrillLibraryModeTest, ANonFiniteHoleEndsTheProgramToo) {
  g_library.measurement = {Instruction(0, 5, 1.0, INFINITY)};
  // A valid record after the bad hole: M30 must still come next, which shows that the drilling
  // list is not started once the measurement has failed.
  g_library.drilling = {Instruction(kDrillElementKind, 6, 1.0, 1.0)};
  EXPECT_EQ(Next().words.oNumber, 1);
  const IsoBlockForatrice end = Next();
  EXPECT_EQ(end.words.mB1, 30);
  EXPECT_EQ(end.words.mA1Flag, 0) << "no measurement of it";
  // The infinite Y did not get into the table, where a later fit would have used it.
  EXPECT_EQ(part_->holes[0].theoreticalY, 0.0);
  EXPECT_EQ(Next().hasWords, kDrillEndMarker);
}

// Tool 4 is in row 3. Spec 1 means life counted by time, so nothing is queued; Spec 0 means life
// counted by holes, and an M6 followed by the preselection of tool 6 is queued. Both are taken
// before the filling starts, so all 16 slots are available again.
TEST_F(DrillLibraryModeTest, TheQueueHolds16AndToolLifeBlocksCountHoles) {
  SkipToInstructions();
  Area().drillCurrentTool = 4;
  Area().drillPreselectedTool = 6;
  Area().tools[3].MaxLife = 100.0;
  Area().tools[3].Spec = 1;
  env_.Locked([&] { (void)QueueToolLifeCommandsForatrice(channel_, kHead); });
  EXPECT_EQ(part_->pendingCount, 0) << "a time tool gets no hole blocks";
  Area().tools[3].Spec = 0;
  env_.Locked([&] { (void)QueueToolLifeCommandsForatrice(channel_, kHead); });
  ASSERT_EQ(part_->pendingCount, 2);
  EXPECT_EQ(Next().words.mB1, 6);
  EXPECT_EQ(Next().words.tNumber, 6) << "then the preselection";

  IsoBlockForatrice filler{};
  filler.hasWords = 1;
  for (int i = 0; i < 16; ++i) {
    bool queued = false;
    env_.Locked([&] { queued = QueuePendingDrillBlock(channel_, filler); });
    EXPECT_TRUE(queued);
  }
  bool queued = true;
  env_.Locked([&] { queued = QueuePendingDrillBlock(channel_, filler); });
  EXPECT_FALSE(queued) << "all 16 slots taken";
  // The library has no records, so the count reaching 0 after 16 calls shows that each call took
  // one waiting block from the queue.
  for (int i = 0; i < 16; ++i) (void)Next();
  EXPECT_EQ(part_->pendingCount, 0);
}

}  // namespace
}  // namespace server_testing
