// AxisDefinition and ReadAxisBlock.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>

#include "platform/win32/text.h"
#include "server/config/axis_definition.h"
#include "server/config/system_elements.h"
#include "server/testing/element_tables_environment.h"

using namespace server_testing;

namespace {

// Runs short sistema.txt texts through the real loader and checks the axis records it leaves: byte
// layout, numbering, value conversion, port names and text lengths. A test loads a text or a
// fixture, then reads AxisTable and AxisCount, which are global like the number counter, so a
// second load in one test needs ResetTables first. AxisOf does both steps for a single axis. Its
// pointer leads into AxisTable, and the next AxisOf call empties that table, so the pointer must
// be fetched again after each call.
class AxisDefinitionsTest : public ElementTablesTest {
 protected:
  // The axis of a block of these key lines after a header with name A and number 0.
  const AxisDefinition* AxisOf(const std::vector<std::string>& keys) {
    std::vector<std::string> lines = {"PHYSICAL_AXIS_NAME(\"A\")", "{"};
    lines.insert(lines.end(), keys.begin(), keys.end());
    lines.push_back("}");
    ResetTables();
    LoadText(Crlf(lines));
    // Null unless exactly one axis was stored, so a dropped block shows up as null and not as a
    // stale record.
    return AxisCount == 1 ? AxisTable[0] : nullptr;
  }
};

TEST_F(AxisDefinitionsTest, EveryKeyLandsAtItsOffset) {
  LoadFixture("axis_golden.txt");
  ASSERT_EQ(AxisCount, 1);
  const std::vector<uint8_t> golden = ReadHexImage(TestDataPath("axis_golden.hex"));
  // The sizes must agree first: only then does a first difference of -1 speak for the whole
  // record, padding included.
  ASSERT_EQ(golden.size(), sizeof(AxisDefinition));
  const auto* bytes = reinterpret_cast<const uint8_t*>(AxisTable[0]);
  EXPECT_EQ(FirstDifference(bytes, golden), -1);
  EXPECT_EQ(Log(), "");
}

TEST_F(AxisDefinitionsTest, EmptyBlockGivesZeroFieldsAndHeaderIdentity) {
  LoadText(Crlf({"PHYSICAL_AXIS_NAME(4,\"W\")", "{", "}"}));
  ASSERT_EQ(AxisCount, 1);
  AxisDefinition expected;
  // The comparison below is bytewise, so padding has to be zero as well; zeroing the whole record
  // before the fields are set ensures that.
  std::memset(&expected, 0, sizeof expected);
  expected.number = 4;
  std::strcpy(expected.name, "W");
  // The one field that an empty block leaves at something other than zero.
  expected.kindHomM19 = -1;
  EXPECT_EQ(std::memcmp(AxisTable[0], &expected, sizeof expected), 0);
}

TEST_F(AxisDefinitionsTest, AxesAndPairsShareTheAxisNumbers) {
  LoadText(
      Crlf({"PHYSICAL_AXIS_NAME(\"A1\")", "{", "}", "PHYSICAL_AXIS_NAME(\"A2\")", "{", "}",
            "VIRTUAL_AXES_NAME(\"P\",\"Q\")", "{", "}", "PHYSICAL_AXIS_NAME(\"A5\")", "{", "}"}));
  ASSERT_EQ(AxisCount, 3);
  EXPECT_EQ(AxisTable[0]->number, 1);
  EXPECT_EQ(AxisTable[1]->number, 2);
  // The pair takes 3 and 4, which brings the counter to 4, so the axis after it gets 5.
  EXPECT_EQ(VirtualAxesTable[0]->number, 3);  // its ordinate is 4
  EXPECT_EQ(AxisTable[2]->number, 5);

  ResetTables();
  // An explicit number still counts as one number handed out: after T the counter is 1, and N gets
  // 1 + 1 = 2, not 11.
  LoadText(Crlf({"PHYSICAL_AXIS_NAME(10,\"T\")", "{", "}", "PHYSICAL_AXIS_NAME(\"N\")", "{", "}"}));
  ASSERT_EQ(AxisCount, 2);
  EXPECT_EQ(AxisTable[0]->number, 10);
  EXPECT_EQ(AxisTable[1]->number, 2);  // numbers handed out so far + 1, whatever the first's
}

TEST_F(AxisDefinitionsTest, KeyRules) {
  const AxisDefinition* axis = AxisOf({"MACHINEGROUP=3"});
  ASSERT_NE(axis, nullptr);
  EXPECT_EQ(axis->machineGroup, 3);
  // Group n sets bit n - 1: group 3 gives 1 << 2 = 4.
  EXPECT_EQ(axis->machineGroupMask, 4u);

  axis = AxisOf({"MACHINEGROUP=0"});
  EXPECT_EQ(axis->machineGroupMask, 0u);
  axis = AxisOf({"MACHINEGROUP=3", "MACHINEGROUP=0"});  // group 0 leaves the mask
  EXPECT_EQ(axis->machineGroup, 0);
  EXPECT_EQ(axis->machineGroupMask, 4u);
  // 33 - 1 = 32, which is 0 modulo 32, so bit 0 is set; for -1 below, -2 modulo 32 gives bit 30.
  axis = AxisOf({"MACHINEGROUP=33"});  // the shift is taken modulo 32
  EXPECT_EQ(axis->machineGroupMask, 1u);
  axis = AxisOf({"MACHINEGROUP=-1"});
  EXPECT_EQ(axis->machineGroupMask, 1u << 30);

  axis = AxisOf({"VEL_MAX=0x10", "STEPSENCODER=0x10", "VEL_MAX=7", "vel_max=8"});
  EXPECT_DOUBLE_EQ(axis->velMax, 8);  // the later value wins, keys in any case
  EXPECT_EQ(axis->stepsEncoder, 16);
  axis = AxisOf({"VEL_MAX=0x10"});
  EXPECT_DOUBLE_EQ(axis->velMax, 0);  // hexadecimal reaches only integer fields

  axis = AxisOf({"TASKERRORPP=\"c:\\gp\\err.gp\"", "TASKERRORNAME=\"Lbl\""});
  // The program path is stored in upper case, while the label keeps the case of the file.
  EXPECT_STREQ(axis->taskErrorPp, "C:\\GP\\ERR.GP");
  EXPECT_STREQ(axis->taskErrorName, "Lbl");
  EXPECT_EQ(axis->errorTaskSet, 1);
  // The name alone is enough to set errorTaskSet; no program path is needed.
  axis = AxisOf({"TASKERRORNAME=\"Lbl\""});
  EXPECT_EQ(axis->errorTaskSet, 1);

  // 10^300 is a valid double but too large for a float, and 65537 is 65536 + 1, of which the field
  // ends up with 1.
  axis = AxisOf({"KC_PARAMETER=10^300", "FALSETRUE_LOGIC_SERVO_SWITCH=65537", "NOT_A_KEY=5"});
  EXPECT_EQ(axis->kcParameter, FLT_MAX);  // a real beyond float saturates
  EXPECT_EQ(axis->falseTrueLogicServoSwitch, 1);
  axis = AxisOf({"KC_PARAMETER=-10^300"});
  EXPECT_EQ(axis->kcParameter, -FLT_MAX);
  // Nothing but that these axes, without a scale, cannot move.
  EXPECT_EQ(LogCount("/*"), LogCount("STEP is 0: its motion is refused")) << Log();
}

TEST_F(AxisDefinitionsTest, HomeSwitchMayNameAnOutput) {
  // The point has to stand before the axis, because names are looked up among the points stored so
  // far.
  LoadText(Crlf({"IO_NAME(12,\"HOME\")", "{", "KIND_SENSOR=\"DIGITAL_OUTPUT\"", "}",
                 "PHYSICAL_AXIS_NAME(\"A\")", "{", "NUMBER_OMO_SWITCH_PORT=\"HOME\"",
                 "NUMBER_SERVO_SWITCH_PORT=\"HOME\"", "NUMBER_BRAKE_SWITCH_PORT=\"NONE\"", "}"}));
  ASSERT_EQ(AxisCount, 1);
  // No digital input is called HOME, so the look-up goes on to the outputs and finds 12. The servo
  // key searches outputs directly, and NONE names no point, which gives 0.
  EXPECT_EQ(AxisTable[0]->numberOmoSwitchPort, 12);
  EXPECT_EQ(AxisTable[0]->numberServoSwitchPort, 12);
  EXPECT_EQ(AxisTable[0]->numberBrakeSwitchPort, 0);
}

TEST_F(AxisDefinitionsTest, TextsThatDoNotFitAreCutOrRefused) {
  const std::string longText(70, 'd');
  const AxisDefinition* axis =
      AxisOf({"DESCRIPTION=\"" + longText + "\"", "KIND_AXIS=" + std::string(40, 'k'),
              "AXIS_NAME_SLAVE=\"SLAVE\"", "AXIS_NAME_SLAVE=" + std::string(32, 's'),
              "AXIS_1_NAME_ANTICOLLISION=\"ABCDEFG\"", "AXIS_2_NAME_ANTICOLLISION=\"ABCDEFGH\"",
              "TASKERRORPP=\"" + std::string(110, 'p') + "\""});
  ASSERT_NE(axis, nullptr);
  EXPECT_EQ(std::string(axis->description), longText.substr(0, 63));  // descriptions are cut
  EXPECT_EQ(std::string(axis->kindAxis), std::string(31, 'k'));
  // The 32-character second value is refused as a whole, so the earlier SLAVE stays; 7 characters
  // fit the anticollision names and 8 do not.
  EXPECT_STREQ(axis->axisNameSlave, "SLAVE");  // a name that does not fit is refused
  EXPECT_STREQ(axis->axis1NameAnticollision, "ABCDEFG");
  EXPECT_STREQ(axis->axis2NameAnticollision, "");
  EXPECT_EQ(std::string(axis->taskErrorPp), std::string(110, 'P'));  // 127 fit
  // A refused name is logged once, whereas a cut description passes silently.
  EXPECT_EQ(LogCount("AXIS_NAME_SLAVE"), 1);
  EXPECT_EQ(LogCount("AXIS_2_NAME_ANTICOLLISION"), 1);
  EXPECT_EQ(LogCount("DESCRIPTION"), 0);

  ResetTables();
  const std::string longName(32, 'N');
  LoadText(Crlf({"PHYSICAL_AXIS_NAME(\"" + longName + "\")", "{", "}", "PHYSICAL_AXIS_NAME(\"B\")",
                 "{", "}"}));
  ASSERT_EQ(AxisCount, 1);  // the axis whose name does not fit is dropped
  EXPECT_STREQ(AxisTable[0]->name, "B");
  // The dropped axis uses up no number, so B is still the first.
  EXPECT_EQ(AxisTable[0]->number, 1);
  EXPECT_EQ(LogCount(longName), 1);
}

}  // namespace
