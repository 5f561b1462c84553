// What CNC lines do outside their block: point writes (kept with the block, written when it
// runs) and reads on the FakeDriver and on a field-bus module, the tasks the writes start on the
// language fake, the look-ahead's early effects, and a label scan that changes nothing.
#include <cstring>

#include "server/devicelink/drive_buses.h"
#include "server/iso/block/iso_io_words.h"
#include "server/iso/testing/iso_parser_fixture.h"

namespace server_testing {
namespace {

using win32::testing::Word;

// The class adds nothing to its fixture. Each test reads a line with Parse, which fills block_ and
// error_, and then checks what left the block. An input read or an assignment shows right after
// Parse. A point write and the task it starts show only once the test passes the block's output
// words to WriteIsoOutputWords.
class IsoLineParserIoTest : public IsoParserFixture {};

TEST_F(IsoLineParserIoTest, AnOutputWordIsKeptWithItsBlockAndWritesThePointWhenItRuns) {
  EXPECT_EQ(Parse("OUTPUT(OUT1)=1"), 1);
  EXPECT_TRUE(DriverWrites().empty()) << "nothing is written when the line is read";
  EXPECT_EQ(Tasks(), 0);
  EXPECT_EQ(block_.hasWords, 0) << "the output word sets no other word of the block";
  EXPECT_EQ(WriteIsoOutputWords(block_.words.outputs), 0);
  // Each tuple holds a leading code, the point number and the value. The code is 5 for a point
  // found among the outputs and 7, further down, for one found among the inputs.
  EXPECT_EQ(DriverWrites(), (std::vector<std::tuple<int, int, int>>{{5, 1, 1}}));
  ASSERT_EQ(Tasks(), 1);
  EXPECT_EQ(LastTaskLocals(), std::make_pair(1.0, 1.0));
  // Clearing the recorded requests lets the next check see only what the second call sends. The
  // words are spent after the first call, so handing over the same block again still returns 0 and
  // writes nothing.
  device_->ClearRequests();
  EXPECT_EQ(WriteIsoOutputWords(block_.words.outputs), 0);
  EXPECT_TRUE(DriverWrites().empty()) << "written once";

  EXPECT_EQ(Parse("OUTPUT( 3 ) = 0"), 1) << "a number names the input when no output has it";
  EXPECT_EQ(WriteIsoOutputWords(block_.words.outputs), 0);
  EXPECT_EQ(DriverWrites(), (std::vector<std::tuple<int, int, int>>{{7, 3, 0}}));
  // The task count runs on through the test: one from OUT1 and one from this line. The task's
  // locals carry the point number and the value as doubles, here 3.0 and 0.0.
  ASSERT_EQ(Tasks(), 2);
  EXPECT_EQ(LastTaskLocals(), std::make_pair(3.0, 0.0));

  device_->ClearRequests();
  EXPECT_EQ(Parse("OUTPUT(1+1)=E1+3"), 1) << "an expression numbers it; a value not 0 is 1";
  EXPECT_EQ(WriteIsoOutputWords(block_.words.outputs), 0);
  EXPECT_EQ(DriverWrites(), (std::vector<std::tuple<int, int, int>>{{5, 2, 1}}));
}

TEST_F(IsoLineParserIoTest, OutputWordsThatCannotBeReadFailWithoutWriting) {
  // Each line breaks the word in another place: unknown name, no value, open or empty bracket, a
  // prompt, a division by zero, and 10^400, which is past the largest double (about 1.8e308). All
  // share the output word's code.
  for (const char* line :
       {"OUTPUT(NOPE)=1", "OUTPUT(OUT1)", "OUTPUT(OUT1)=", "OUTPUT(OUT1=1", "OUTPUT()=1",
        "OUTPUT(OUT1)=?", "OUTPUT(OUT1)=(1/0)", "OUTPUT(OUT1)=E1*(10^400)"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Parse(line), 0);
    EXPECT_EQ(error_, -13);
  }
  EXPECT_TRUE(DriverWrites().empty());
  EXPECT_EQ(Tasks(), 0);
}

TEST_F(IsoLineParserIoTest, InputReferencesReadThePointState) {
  // The reply must be scripted before Parse, because an input reference asks the driver while the
  // line is being read. The same reply still answers the OUT2 read further down.
  device_->Script(kPlcControl, {Word(12, 1)});
  EXPECT_EQ(Parse("L5=INPUT(IN1)"), 1);
  EXPECT_EQ(GlobalVariables[5], 1.0);
  const auto reads = device_->RequestsWithCode(kPlcControl);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].input[0], 4) << "a digital input read";
  EXPECT_EQ(reads[0].input[10], 1);

  EXPECT_EQ(Parse("E1=INPUT(OUT2)"), 1) << "outputs are searched after inputs";
  EXPECT_EQ(Area().Parameters[0], 1.0);
  EXPECT_EQ(device_->RequestsWithCode(kPlcControl).back().input[0], 6);

  // The code belongs to the word being assigned, not to the reference: the same unknown name gives
  // -4 behind L and -16 behind E.
  EXPECT_EQ(Parse("L5=INPUT(NOPE)"), 0);
  EXPECT_EQ(error_, -4);
  EXPECT_EQ(Parse("E1=INPUT(NOPE)"), 0);
  EXPECT_EQ(error_, -16);
  EXPECT_EQ(Parse("E1=INPUT(IN1)+1"), 0) << "nothing may follow the reference";
  EXPECT_EQ(error_, -16);
}

// The TwinCAT module's point functions, recorded.
std::vector<std::pair<int16_t, int>> g_moduleWrites;
void ModuleWrite(int16_t point, uint8_t value, int) { g_moduleWrites.emplace_back(point, value); }
void ModuleRead(int16_t, uint8_t* value, int) { *value = 1; }

TEST_F(IsoLineParserIoTest, PointsOfAFieldBusGoThroughItsModule) {
  g_moduleWrites.clear();
  AddPoint(DigitalOutputTable, DigitalOutputTop, 9, "BUSOUT", "", "", 23);
  AddPoint(DigitalInputTable, DigitalInputTop, 9, "BUSIN", "", "", 23);
  // The hooks have to be in place before the line is read: LeggiInputBit is called during Parse,
  // ScriviOutputBit only from WriteIsoOutputWords.
  DriveBusState& bus = DriveBusOf(DriveBus::TwinCat);
  bus.ioPointCount = 2;
  bus.inUse = true;
  bus.io.ScriviOutputBit = &ModuleWrite;
  bus.io.LeggiInputBit = &ModuleRead;

  EXPECT_EQ(Parse("OUTPUT(BUSOUT)=1L7=INPUT(BUSIN)"), 1);
  EXPECT_EQ(WriteIsoOutputWords(block_.words.outputs), 0);
  EXPECT_EQ(g_moduleWrites, (std::vector<std::pair<int16_t, int>>{{9, 1}}));
  EXPECT_EQ(GlobalVariables[7], 1.0);
  EXPECT_TRUE(device_->RequestsWithCode(kPlcControl).empty()) << "nothing went to the driver";
}

TEST_F(IsoLineParserIoTest, ALabelScanChangesNothingOutsideItsBlock) {
  // The values seeded here differ from a cleared area, so a scan that resets a field shows up as
  // well as one that assigns it.
  Area().Parameters[0] = 2.5;
  GlobalVariables[5] = 1.5;
  Area().PendingMessageFlag = 1;
  std::strcpy(Area().PendingMessage, "WAIT");
  Area().LastArcCode = 3;
  Area().LastArcRadius = 4.0;
  // The whole area is copied and compared byte by byte, so a field added to HeadArea later is
  // covered without a change here.
  const HeadArea before = Area();
  const struct {
    const char* line;
    int mode;
  } lines[] = {
      {"L5=7", 1},  {"E1=3", 1},           {"OUTPUT(OUT1)=1", 1}, {"?=5", 1},
      {"E1=?", 1},  {"L5=?", 1},           {"\"TEXT:\"", 0},      {"\"TEXT\"", 0},
      {"G1 X1", 1}, {"G2 R7", 1},          {"/* open", 1},        {"G5=2", 0},
      {"P1=?", 0},  {"OUTPUT(OUT1)=1", 0},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.line);
    // The third argument, -1, makes this a label scan. The result is left unchecked, since only
    // the effects outside the block matter here.
    Parse(line.line, line.mode, -1);
    EXPECT_EQ(std::memcmp(&Area(), &before, sizeof before), 0) << "the head area changed";
    EXPECT_EQ(GlobalVariables[5], 1.5);
    EXPECT_EQ(block_.prompt.flag, 0);
    EXPECT_EQ(block_.messageFlag, 0);
    EXPECT_STREQ(block_.text2, "");
    EXPECT_EQ(block_.words.outputs.count, 0);
  }
  EXPECT_TRUE(DriverWrites().empty());
  EXPECT_EQ(Tasks(), 0);
  // This guards against a scan that passes the loop by reading nothing: the label still reaches
  // text2, even without its closing quote.
  EXPECT_EQ(Parse("\"LOOP", 1, -1), 1) << "labels are still found";
  EXPECT_STREQ(block_.text2, "LOOP");
}

TEST_F(IsoLineParserIoTest, ALineReadAheadAssignsWhenItIsReadAndKeepsItsOutputsForItsBlock) {
  // The block reader reads ahead of the motion: the assignment acts when the line is read,
  // before the lines in front of it have moved; the output waits for its block.
  EXPECT_EQ(Parse("OUTPUT(OUT1)=1L5=7", 1, 1), 1);
  EXPECT_EQ(GlobalVariables[5], 7.0);
  EXPECT_TRUE(DriverWrites().empty());
  EXPECT_EQ(Tasks(), 0);
  EXPECT_EQ(block_.words.outputs.count, 1);
  EXPECT_EQ(Parse("E1=?", 1, 1), 1);
  EXPECT_EQ(block_.prompt.kind, 3) << "a parameter prompt read ahead";
  // The right side of L6 runs on into the OUTPUT behind it and cannot be read, so the line fails
  // with the code of L. The first line of this test has the words the other way round and passes.
  EXPECT_EQ(Parse("L6=7 OUTPUT(OUT1)=0", 1, 1), 0) << "an assignment stands last in its line";
  EXPECT_EQ(error_, -4);
}

}  // namespace
}  // namespace server_testing
