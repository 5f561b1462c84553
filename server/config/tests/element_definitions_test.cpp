// Virtual axes, spindles and I/O points, and the expansion of multi-bit points.
#include "server/config/element_definitions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/text.h"
#include "server/config/system_elements.h"
#include "server/testing/element_tables_environment.h"

using namespace server_testing;

namespace {

// Checks how text blocks for I/O points, virtual axis pairs and spindles become entries in the
// shared element tables, and which blocks are refused. Most tests load a configuration text and
// then inspect the tables, their top or count values and the log; a few open a file and hand a
// single block to ReadIoPointBlock, so that its return value can be checked too. I/O tables are
// indexed by number, with point n in slot n - 1, while axis and spindle tables are packed in load
// order. Block order inside a text matters, because a number already taken stays with its first
// owner.
class ElementDefinitionsTest : public ElementTablesTest {
 protected:
  // The lines of one I/O block after its header.
  static std::string PointBlock(const std::vector<std::string>& keys) {
    // The text begins at the brace, with no IO_NAME line, because ReadIoPointBlock gets the number
    // and name as arguments and expects the file to stand just after the header.
    std::vector<std::string> lines = {"{"};
    lines.insert(lines.end(), keys.begin(), keys.end());
    lines.push_back("}");
    return Crlf(lines);
  }
};

// Builds a std::string so that EXPECT_EQ compares characters instead of pointers. The point is
// dereferenced unchecked, so the slot must be filled.
std::string Name(const IoPointDefinition* point) {
  return std::string(win32::FieldText(point->name, 64));
}

// Compares the whole structure byte for byte, so a moved, resized or differently filled field
// shows up even if no other test reads it.
TEST_F(ElementDefinitionsTest, PointMatchesItsGoldenImage) {
  LoadFixture("io_point_golden.txt");
  ASSERT_EQ(DigitalOutputTop, 4);
  ASSERT_NE(DigitalOutputTable[3], nullptr);
  const std::vector<uint8_t> golden = ReadHexImage(TestDataPath("io_point_golden.hex"));
  // The sizes must agree before the bytes are compared; a change to the structure's size stops the
  // test here. In the next check -1 means that no byte differs.
  ASSERT_EQ(golden.size(), sizeof(IoPointDefinition));
  EXPECT_EQ(FirstDifference(reinterpret_cast<const uint8_t*>(DigitalOutputTable[3]), golden), -1);
  EXPECT_EQ(Log(), "");
}

// The data type is given in lower case and still expands, unlike the kind, which must be in upper
// case to be recognised.
TEST_F(ElementDefinitionsTest, ByteInputExpandsIntoEightNamedBits) {
  ConfigFile& file =
      OpenText(PointBlock({"KIND_SENSOR=\"DIGITAL_INPUT\"", "DATA_TYPE=\"byte\"", "EXTENSION=0",
                           "PHYSICAL_NUMBER=100", "DISABLED=3", "TASKONEPP=\"on.gp\""}));
  // The result is 1 when the whole run of eight is stored; a run cut short gives 0, even though
  // some of its points remain.
  EXPECT_EQ(ReadIoPointBlock(file, 10, "IN"), 1);
  // The top is the highest number in use, not a count: 10 + 8 - 1 = 17, although slots 0 to 8 are
  // empty.
  EXPECT_EQ(DigitalInputTop, 17);
  for (int number = 10; number <= 17; ++number) {
    const IoPointDefinition* point = DigitalInputTable[number - 1];
    ASSERT_NE(point, nullptr) << number;
    EXPECT_EQ(point->number, number);
    EXPECT_EQ(Name(point), "IN." + std::to_string(number - 10));
    EXPECT_EQ(point->physicalNumber, 100 + number - 10);
    // The first point carries 0 and the other seven carry its number. Point 13, for example, is
    // IN.3 with physical number 103, extension "3" and expandedFrom 10.
    EXPECT_EQ(point->expandedFrom, number == 10 ? 0 : 10);
    EXPECT_STREQ(point->extension, std::to_string(number - 10).c_str());
    EXPECT_STREQ(point->multiBitName, "IN");
    EXPECT_EQ(point->disabled, 3);  // every bit keeps the block's value
    EXPECT_EQ(point->dataType, static_cast<int16_t>(IoDataType::Byte));
    // The task name was written as "on.gp": it is stored in upper case.
    EXPECT_STREQ(point->taskOnePp, "ON.GP");
    EXPECT_EQ(point->resetWord, -1);
  }
  // Slot 17 would be number 18, the first one past the byte.
  EXPECT_EQ(DigitalInputTable[17], nullptr);
}

// A byte at 1020 would need numbers up to 1027, but the table ends at 1024. The five points that
// fit are stored and the other three are lost.
TEST_F(ElementDefinitionsTest, ExpansionStopsAtTheEndOfTheTable) {
  ConfigFile& file =
      OpenText(PointBlock({"KIND_SENSOR=\"DIGITAL_INPUT\"", "DATA_TYPE=\"BYTE\"", "EXTENSION=0"}));
  EXPECT_EQ(ReadIoPointBlock(file, 1020, "IN"), 0);
  EXPECT_EQ(DigitalInputTop, 1024);
  EXPECT_EQ(Name(DigitalInputTable[1019]), "IN");  // the first keeps its name
  for (int number = 1021; number <= 1024; ++number) {
    EXPECT_EQ(Name(DigitalInputTable[number - 1]), "IN." + std::to_string(number - 1020));
  }
  // One message covers the whole block, not one for each lost bit.
  EXPECT_EQ(LogCount("\"IN\""), 1);
}

TEST_F(ElementDefinitionsTest, ExpansionSizesAndCollisions) {
  // STOP has to come before HIT so that number 30 is already taken when HIT expands from 28. CLASH
  // has to come after N, whose nibble already covers numbers 1 to 4.
  LoadText(Crlf({"IO_NAME(1,\"N\")",
                 "{",
                 "KIND_SENSOR=\"DIGITAL_OUTPUT\"",
                 "DATA_TYPE=\"NIBBLE\"",
                 "EXTENSION=4",
                 "}",
                 "IO_NAME(10,\"W\")",
                 "{",
                 "KIND_SENSOR=\"DIGITAL_OUTPUT\"",
                 "DATA_TYPE=\"WORD\"",
                 "}",
                 "IO_NAME(40,\"D\")",
                 "{",
                 "KIND_SENSOR=\"DIGITAL_INPUT\"",
                 "DATA_TYPE=\"DWORD\"",
                 "}",
                 "IO_NAME(3,\"CLASH\")",
                 "{",
                 "KIND_SENSOR=\"DIGITAL_OUTPUT\"",
                 "}",
                 "IO_NAME(30,\"STOP\")",
                 "{",
                 "KIND_SENSOR=\"DIGITAL_OUTPUT\"",
                 "}",
                 "IO_NAME(28,\"HIT\")",
                 "{",
                 "KIND_SENSOR=\"DIGITAL_OUTPUT\"",
                 "DATA_TYPE=\"NIBBLE\"",
                 "}"}));
  // Suffixes count from the block's EXTENSION, here 4, so numbers 1 to 4 become N.4 to N.7. W and
  // D give no EXTENSION and count from 0.
  EXPECT_EQ(Name(DigitalOutputTable[0]), "N.4");
  EXPECT_EQ(Name(DigitalOutputTable[3]), "N.7");  // nibble: 4 points
  EXPECT_EQ(Name(DigitalOutputTable[2]), "N.6");  // CLASH came later and was dropped
  EXPECT_EQ(Name(DigitalOutputTable[9]), "W.0");
  EXPECT_EQ(Name(DigitalOutputTable[24]), "W.15");  // word: 16 points
  EXPECT_EQ(Name(DigitalInputTable[70]), "D.31");   // dword: 32 points
  // D starts at 40 and takes 32 numbers: 40 + 32 - 1 = 71.
  EXPECT_EQ(DigitalInputTop, 71);
  // HIT: 28 and 29 are free but 30 is STOP; 28 keeps its name without a suffix.
  EXPECT_EQ(Name(DigitalOutputTable[27]), "HIT");
  // Number 29 was stored before the run met STOP at 30, and it is not taken back.
  EXPECT_EQ(Name(DigitalOutputTable[28]), "HIT.1");
  EXPECT_EQ(Name(DigitalOutputTable[29]), "STOP");
  EXPECT_EQ(LogCount("\"CLASH\""), 1);
  EXPECT_EQ(LogCount("\"HIT\""), 1);
}

// Each refused block has its own reason: a taken number, an unrecognised kind, a number past the
// table's end (1024 digital, 64 analog) or a header whose number is not plain digits.
TEST_F(ElementDefinitionsTest, PointsThatAreNotStored) {
  LoadText(Crlf({"IO_NAME(5,\"FIRST\")",
                 "{",
                 "KIND_SENSOR=\"DIGITAL_INPUT\"",
                 "}",
                 "IO_NAME(5,\"SECOND\")",
                 "{",
                 "KIND_SENSOR=\"DIGITAL_INPUT\"",
                 "}",
                 "IO_NAME(6,\"LOWER\")",
                 "{",
                 "KIND_SENSOR=\"digital_input\"",
                 "}",
                 "IO_NAME(1025,\"HIGH\")",
                 "{",
                 "KIND_SENSOR=\"DIGITAL_OUTPUT\"",
                 "}",
                 "IO_NAME(65,\"AHIGH\")",
                 "{",
                 "KIND_SENSOR=\"ANALOG_INPUT\"",
                 "}",
                 "IO_NAME(3-3,\"ZERO\")",
                 "{",
                 "KIND_SENSOR=\"DIGITAL_INPUT\"",
                 "}",
                 "IO_NAME(64,\"AN\")",
                 "{",
                 "KIND_SENSOR=\"ANALOG_INPUT\"",
                 "DATA_TYPE=\"BYTE\"",
                 "}"}));
  EXPECT_EQ(Name(DigitalInputTable[4]), "FIRST");
  EXPECT_EQ(DigitalInputTable[5], nullptr);  // lower-case kind: no kind, not stored
  // The top stays at 5, so neither the duplicate nor the refused blocks moved it.
  EXPECT_EQ(DigitalInputTop, 5);
  EXPECT_EQ(DigitalOutputTop, 0);
  // 64 is the last analog number, so AN fits where AHIGH at 65 did not.
  EXPECT_EQ(AnalogInputTop, 64);
  EXPECT_EQ(Name(AnalogInputTable[63]), "AN");  // an analog point is never expanded
  // The quotes belong to the search text: without them HIGH would also match the message about
  // AHIGH.
  for (const char* dropped : {"\"SECOND\"", "\"LOWER\"", "\"HIGH\"", "\"AHIGH\""}) {
    EXPECT_EQ(LogCount(dropped), 1) << dropped;
  }
  EXPECT_EQ(LogCount("\"ZERO\""), 0);  // a malformed header is silent

  ConfigFile& file = OpenText(PointBlock({"KIND_SENSOR=\"DIGITAL_INPUT\""}));
  // Number 0 is refused before any line is consumed. The opening brace must therefore still be the
  // next line read, which the checks below confirm.
  EXPECT_EQ(ReadIoPointBlock(file, 0, "NONE"), 0);  // reads nothing
  char line[kConfigLineBytes];
  ASSERT_EQ(ReadConfigLine(line, file), 1);
  EXPECT_STREQ(line, "{");
}

// A name field holds 63 characters and a terminator. A name that will be expanded is limited to 31
// characters, which leaves room for the dot and the suffix.
TEST_F(ElementDefinitionsTest, PointNamesMustFitWithTheirSuffix) {
  const std::string name31(31, 'B');
  const std::string name32(32, 'B');
  const std::string name63(63, 'P');
  const std::string name64(64, 'P');
  LoadText(Crlf({"IO_NAME(1,\"" + name63 + "\")",
                 "{",
                 "KIND_SENSOR=\"DIGITAL_INPUT\"",
                 "}",
                 "IO_NAME(2,\"" + name64 + "\")",
                 "{",
                 "KIND_SENSOR=\"DIGITAL_INPUT\"",
                 "}",
                 "IO_NAME(10,\"" + name31 + "\")",
                 "{",
                 "KIND_SENSOR=\"DIGITAL_INPUT\"",
                 "DATA_TYPE=\"BYTE\"",
                 "}",
                 "IO_NAME(20,\"" + name32 + "\")",
                 "{",
                 "KIND_SENSOR=\"DIGITAL_INPUT\"",
                 "DATA_TYPE=\"BYTE\"",
                 "}",
                 "IO_NAME(30,\"E\")",
                 "{",
                 "KIND_SENSOR=\"DIGITAL_INPUT\"",
                 "DATA_TYPE=\"BYTE\"",
                 "EXTENSION=1234567890123456",
                 "EXTENSION=99999999999",
                 "}"}));
  EXPECT_EQ(Name(DigitalInputTable[0]), name63);
  EXPECT_EQ(DigitalInputTable[1], nullptr);
  // Slot 10 is number 11, the second bit, so a 31-character name does expand.
  EXPECT_EQ(Name(DigitalInputTable[10]), name31 + ".1");
  EXPECT_EQ(DigitalInputTable[19], nullptr);  // the name before suffixing must fit 31
  EXPECT_STREQ(DigitalInputTable[29]->extension, "99999999999");  // 16 digits were refused
  EXPECT_EQ(Name(DigitalInputTable[29]), "E.2147483647");         // saturated, never wraps
  EXPECT_EQ(LogCount(name64), 1);
  // The closing quote makes the search match the name as written in the header, with no bit suffix
  // after it.
  EXPECT_EQ(LogCount(name32 + "\""), 1);
  // Only the 16-digit value is reported; the 11-digit one is accepted as text although it exceeds
  // a 32-bit integer.
  EXPECT_EQ(LogCount("EXTENSION ignored"), 1);
}

// Axes and spindles are numbered separately. X and Y take 1 and 2, the virtual pair takes 3 and 4,
// and Z gets 5, while the spindles between them count 1 and 2 on their own. S7 states its number
// and keeps it.
TEST_F(ElementDefinitionsTest, VirtualPairsAndSpindlesTakeTheirNumbers) {
  LoadText(Crlf({"PHYSICAL_AXIS_NAME(\"X\")",
                 "{",
                 "}",
                 "SPINDLE_NAME(\"S1\")",
                 "{",
                 "}",
                 "PHYSICAL_AXIS_NAME(\"Y\")",
                 "{",
                 "}",
                 "VIRTUAL_AXES_NAME(\"A\",\"B\")",
                 "{",
                 "DESCRIPTION_A=\"abs\"",
                 "AXIS_NAME_ABSCISSA=\"X\"",
                 "AXIS_NAME_ASCISSE=\"Y\"",
                 "AXIS_NAME_3=\"Z\"",
                 "SHIFT_AXIS_4=2.5",
                 "LENGHT_ARM_3=0.25",
                 "}",
                 "SPINDLE_NAME(\"S2\")",
                 "{",
                 "}",
                 "PHYSICAL_AXIS_NAME(\"Z\")",
                 "{",
                 "}",
                 "SPINDLE_NAME(7,\"S7\")",
                 "{",
                 "}"}));
  ASSERT_EQ(VirtualAxesCount, 1);
  const VirtualAxisDefinition& pair = *VirtualAxesTable[0];
  EXPECT_EQ(pair.number, 3);
  EXPECT_STREQ(pair.abscissaName, "A");
  EXPECT_STREQ(pair.ordinateName, "B");
  EXPECT_STREQ(pair.descriptionA, "abs");
  EXPECT_STREQ(pair.axisNameAbscissa, "Y");  // both keys set the same field
  // The number in a key counts from 1 and the array from 0, so AXIS_NAME_3 lands in element 2 and
  // SHIFT_AXIS_4 in element 3.
  EXPECT_STREQ(pair.axisName[2], "Z");
  EXPECT_DOUBLE_EQ(pair.shiftAxis[3], 2.5);
  EXPECT_DOUBLE_EQ(pair.lengthArm3, 0.25);
  // The pair is kept in its own table, so Z is the third axis entry, yet its number skips both of
  // the pair's.
  EXPECT_EQ(AxisTable[2]->number, 5);
  ASSERT_EQ(SpindleCount, 3);
  EXPECT_EQ(SpindleTable[0]->number, 1);
  EXPECT_EQ(SpindleTable[1]->number, 2);
  // S7 sits in slot 2 despite its number: a spindle's slot must not be derived from its number.
  EXPECT_EQ(SpindleTable[2]->number, 7);
}

TEST_F(ElementDefinitionsTest, SpindleKeys) {
  // The four points have different numbers, so each port field of the spindle shows which point
  // its name resolved to.
  LoadText(Crlf({"IO_NAME(2,\"DAC\")",
                 "{",
                 "KIND_SENSOR=\"ANALOG_OUTPUT\"",
                 "}",
                 "IO_NAME(4,\"ADC\")",
                 "{",
                 "KIND_SENSOR=\"ANALOG_INPUT\"",
                 "}",
                 "IO_NAME(9,\"EN\")",
                 "{",
                 "KIND_SENSOR=\"DIGITAL_OUTPUT\"",
                 "}",
                 "IO_NAME(8,\"RUN\")",
                 "{",
                 "KIND_SENSOR=\"DIGITAL_INPUT\"",
                 "}",
                 "SPINDLE_NAME(\"S1\")",
                 "{",
                 "NUMBER_DAC_SWITCH_PORT=\"DAC\"",
                 "NUMBER_ACD_SWITCH_PORT=\"ADC\"",
                 "NUMBER_ENABLE_SWITCH_PORT=\"EN\"",
                 "NUMBER_RUN_SWITCH_PORT=\"RUN\"",
                 "NUMBER_STOP_SWITCH_PORT=\"EN\"",
                 "NUMBER_LOCK_SWITCH_PORT=\"RUN\"",
                 "MACHINEGROUP=2",
                 "TASKERRORPP=\"spin.gp\"",
                 "TURN_MAX=24000",
                 "KC_PARAMETER=0.5",
                 "AXIS_SERVO_WITH_MOVE=\"C\"",
                 "}"}));
  ASSERT_EQ(SpindleCount, 1);
  const SpindleDefinition& spindle = *SpindleTable[0];
  EXPECT_EQ(spindle.numberDacSwitchPort, 2);
  EXPECT_EQ(spindle.numberAcdSwitchPort, 4);
  EXPECT_EQ(spindle.numberEnableSwitchPort, 9);
  EXPECT_EQ(spindle.numberRunSwitchPort, 8);
  EXPECT_EQ(spindle.numberStopSwitchPort, 9);  // an input resolver falls back to outputs
  // RUN exists only as an input, so the lookup finds nothing and the port reads 0, which is no
  // valid point number.
  EXPECT_EQ(spindle.numberLockSwitchPort, 0);  // an output resolver never takes an input
  EXPECT_EQ(spindle.machineGroupMask, 2u);
  EXPECT_STREQ(spindle.taskErrorPp, "SPIN.GP");
  EXPECT_EQ(spindle.errorTaskSet, 1);
  EXPECT_DOUBLE_EQ(spindle.turnMax, 24000);
  EXPECT_FLOAT_EQ(spindle.kcParameter, 0.5f);
  EXPECT_STREQ(spindle.axisServoWithMove, "C");
}

}  // namespace
