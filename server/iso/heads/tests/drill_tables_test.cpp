// The drilling and lathe heads' table readers on files written by the test: counts beyond
// the rows and below zero, a fresh origin file, parameter slots by expression (the lathe's
// from index 0), macro sections that lack keys, kinds out of range and a threshold without a
// value.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "platform/win32/lock.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/iso/heads/head_tables.h"
#include "server/records/command_record.h"
#include "server/records/server_globals.h"
#include "server/testing/device_link_environment.h"
#include "server/testing/event_test_support.h"
#include "server/testing/machine_folder.h"

namespace server_testing {
namespace {

constexpr int16_t kHead = 6;

// Runs the readers against real files in a machine folder. Each test writes a table file, calls a
// reader through Read and checks the HeadArea of kHead, or the file when defaults are written
// back.
class DrillTablesTest : public DeviceLinkTest {
 protected:
  DrillTablesTest() {
    OpenAsMain(device_.Name());
    PrepareHeadAreas();
    // Slot entries are expressions, so variables left over from another test could change their
    // results.
    std::fill(std::begin(GlobalVariables), std::end(GlobalVariables), 0.0);
    SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
    // Taking a channel record from the pool needs the allocator lock. The destructor releases the
    // record in an inner scope, so the lock is free again before the areas are prepared anew.
    win32::Guard guard(AllocatorLock());
    command_.drillChannel = AllocIsoChannelRecord();
    command_.drillChannel->headNumber = kHead;
  }
  ~DrillTablesTest() override {
    {
      win32::Guard guard(AllocatorLock());
      ReleaseIsoChannelRecord(command_.drillChannel);
    }
    PrepareHeadAreas();
  }

  HeadArea& Area() { return *GetHeadArea(kHead); }
  static std::string Path(const std::string& name) { return "C:\\SISTEMA\\" + name; }
  void Write(const std::string& name, const std::string& text) {
    machine_.WriteSystemFile(name, text);
  }
  std::string OnDisk(const std::string& name) const {
    return ReadWholeFile(machine_.SystemFile(name));
  }
  template <typename Reader>
  int16_t Read(Reader reader, const std::string& name) {
    // The readers expect the caller to hold this lock; they do not take it themselves.
    win32::Guard guard(ExecutiveLock());
    return reader(&command_, Path(name));
  }

  win32::testing::ScopedFakeDevice device_{"\\\\.\\VelomarchTimerDevice0"};
  ScopedMachineFolder machine_;  // after the device link's folder: the log goes here
  CommandRecord command_{};
};

TEST_F(DrillTablesTest, CountsAreCutToTheRowsAndANegativeOneIsKeptAndReArmsNothing) {
  struct Case {
    const char* value;
    int16_t count;
  };
  // 250 is cut to the 100 rows, -3 stays as read, 12abc counts its leading digits and x counts as
  // 0.
  for (const Case c : {Case{"250", 100}, Case{"-3", -3}, Case{"12abc", 12}, Case{"x", 0}}) {
    Write("tool.dat", std::string("[ParametriGeneraliTool]\r\nNumeroTool=") + c.value + "\r\n");
    // Number 1 marks a row as loaded, so a 0 after the read shows that the reader re-armed it. A
    // count of 12 clears row 0 but not row 99, 100 clears both, and -3 or 0 clears neither.
    for (ToolRow& row : Area().tools) row.number = 1;
    (void)Read(ReadToolCountForatrice, "tool.dat");
    EXPECT_EQ(Area().toolCount, c.count) << c.value;
    EXPECT_EQ(Area().tools[0].number, c.count > 0 ? 0 : 1) << c.value;
    EXPECT_EQ(Area().tools[99].number, c.count == 100 ? 0 : 1) << c.value;
  }
}

TEST_F(DrillTablesTest, AFreshOriginFileGets33AndATextCountReadsNone) {
  (void)Read(ReadOriginCountForatrice, "origin.dat");
  EXPECT_EQ(Area().originCount, 33);
  EXPECT_NE(OnDisk("origin.dat").find("NumeroOrigini=33"), std::string::npos)
      << OnDisk("origin.dat");
  Write("origin.dat", "[ParametriGeneraliOrigini]\r\nNumeroOrigini=NUM_ORIGINI_MAX\r\n");
  (void)Read(ReadOriginCountForatrice, "origin.dat");
  EXPECT_EQ(Area().originCount, 0);
}

TEST_F(DrillTablesTest, ParameterSlotsSetTheEParametersTheirIndexNames) {
  Area().ParameterCount = 8000;
  Area().Parameters[4] = 3.5;  // E5
  Area().Parameters[6] = -1.0;
  // Slot_1 names index 0, outside the drilling head's range from 1, and the index of Slot_2 does
  // not evaluate; both are skipped. Slot_3 sets E12, stored at place 11, to 3.5 * 2 = 7.
  Write("slotparam.dat",
        "[ParametriGenerali]\r\nNumeroParametri=4\r\nSlot_1=0,7\r\nSlot_2=(,1\r\n"
        "Slot_3=12,P5*2\r\n");
  // The answer is 0 although Slot_2 failed, because the status is that of the last evaluation and
  // Slot_3 succeeded.
  EXPECT_EQ(Read(ReadSlotParamsForatrice, "slotparam.dat"), 0);
  EXPECT_EQ(Area().Parameters[11], 7.0) << "E12 = 2 x E5";
  // No slot names this place, so the -1 set above must survive the read.
  EXPECT_EQ(Area().Parameters[6], -1.0);
  EXPECT_EQ(Area().Parameters[0], 0.0) << "index 0 is ignored";
  Write("slotparam.dat", "[ParametriGenerali]\r\nNumeroParametri=1\r\nSlot_1=3,1/0\r\n");
  EXPECT_NE(Read(ReadSlotParamsForatrice, "slotparam.dat"), 0) << "the last evaluation failed";
}

TEST_F(DrillTablesTest, MacroSectionsFillEntriesInOrderAndThresholdsWithoutValueMatchNothing) {
  // NumeroMoG is 3, so entries 0 to 2 belong to the Fun sections, 3 to the M catch-all and 4 to
  // the G catch-all. Entries 2 and 4 are filled beforehand to show what the read keeps and what it
  // clears.
  MacroSlot& kept = Area().macroSlots[2];
  kept.kind = 2;
  kept.code = 77;
  MacroSlot& gThreshold = Area().macroSlots[4];
  std::strcpy(gThreshold.PartProgramGAL, "OLDNAME");
  Write("slotGM.dat",
        "[ParametriGeneraliMoG]\r\nNumeroMoG=3\r\nEsecuzione_M_maggiore_o_uguale_di=5\r\n"
        "PartProgramGAL_M=THRESH\r\nEsecuzione_G_maggiore_o_uguale_di=0\r\n"
        "[Fun1]\r\niD=8\r\nKind=7\r\nPartProgramGAL=M8\r\nNumeroLocali=1\r\n"
        "SlotInput_1=40,SPEED\r\n"
        "[Fun2]\r\nKind=1\r\n"
        "[Fun3]\r\niD=81\r\nKind=2\r\nPartProgramGAL=G81\r\n");
  EXPECT_EQ(Read(ReadSlotGmForatrice, "slotGM.dat"), 0);
  EXPECT_EQ(Area().macroSlotCount, 3);
  EXPECT_EQ(Area().macroSlots[0].kind, 1) << "Kind 7 reads 1";
  EXPECT_EQ(Area().macroSlots[0].code, 8);
  EXPECT_EQ(Area().macroSlots[0].inputLocal[0], 40);
  // Fun2 has no iD and takes no entry, so Fun3 moves up to entry 1 and entry 2 is never written.
  EXPECT_EQ(Area().macroSlots[1].code, 81) << "the third section takes the second entry";
  EXPECT_EQ(kept.code, 77) << "the third entry keeps what it held";
  EXPECT_EQ(Area().macroSlots[3].kind, 1);
  EXPECT_EQ(Area().macroSlots[3].code, 5);
  EXPECT_STREQ(Area().macroSlots[3].PartProgramGAL, "THRESH");
  // A G threshold of 0 switches the G catch-all off, while the M one stays on at 0, as the test
  // with a negative count shows.
  EXPECT_EQ(gThreshold.kind, 0);
  EXPECT_STREQ(gThreshold.PartProgramGAL, "") << "an old name would serve every code";
}

TEST_F(DrillTablesTest, ANegativeMacroCountReadsAsNone) {
  Write("slotGM.dat", "[ParametriGeneraliMoG]\r\nNumeroMoG=-4\r\n");
  (void)Read(ReadSlotGmForatrice, "slotGM.dat");
  EXPECT_EQ(Area().macroSlotCount, 0);
  // With the count held at 0 the M catch-all moves to entry 0.
  EXPECT_EQ(Area().macroSlots[0].kind, 1) << "the M threshold, fresh: 0";
  EXPECT_EQ(Area().macroSlots[0].code, 0);
}

// The lathe's readers: the same command, found through its lathe link.
class LatheTablesTest : public DrillTablesTest {
 protected:
  // The base constructor has already stored the record under drillChannel; the swap leaves that
  // link null, so a reader that looked there would find no head.
  LatheTablesTest() { std::swap(command_.drillChannel, command_.latheChannel); }
  // This runs before the base destructor, which releases the record through drillChannel, so the
  // link has to be back in place by then.
  ~LatheTablesTest() override { std::swap(command_.drillChannel, command_.latheChannel); }
};

TEST_F(LatheTablesTest, ParameterSlotsNumberTheParametersFromZero) {
  Area().ParameterCount = 8000;
  Area().Parameters[4] = 3.5;
  // Slot indexes count from 0 here, but P5 in an expression is still the fifth parameter: Slot_4
  // sets place 12 to twice place 4, 3.5 * 2 = 7. Indexes 8000 and -1 are skipped and do not count
  // as failures.
  Write("slotparam.dat",
        "[ParametriGenerali]\r\nNumeroParametri=5\r\nSlot_1=0,7\r\nSlot_2=7999,-2\r\n"
        "Slot_3=8000,9\r\nSlot_4=12,P5*2\r\nSlot_5=-1,4\r\n");
  EXPECT_EQ(Read(ReadSlotParamsTornio, "slotparam.dat"), 0);
  EXPECT_EQ(Area().Parameters[0], 7.0) << "index 0 sets the first parameter";
  EXPECT_EQ(Area().Parameters[7999], -2.0) << "7999 the last";
  EXPECT_EQ(Area().Parameters[12], 7.0) << "12 the thirteenth: twice P5 as the head reads it";
  // The whole table is searched, so a 9 stored at a wrong place would show up as well.
  for (const double v : Area().Parameters) EXPECT_NE(v, 9.0) << "8000 lies outside";
  EXPECT_EQ(Area().Parameters[1], 0.0);
  // A count of 9000 reads 7999 slots: Slot_7999 is read, Slot_8000 is not.
  Write("slotparam.dat",
        "[ParametriGenerali]\r\nNumeroParametri=9000\r\nSlot_7999=3,1\r\nSlot_8000=4,1\r\n");
  (void)Read(ReadSlotParamsTornio, "slotparam.dat");
  EXPECT_EQ(Area().Parameters[3], 1.0);
  // Slot_8000 would have set this place to 1; the 3.5 from the start of the test proves it was not
  // read.
  EXPECT_EQ(Area().Parameters[4], 3.5) << "the 8000th slot is past the count";
}

TEST_F(LatheTablesTest, TheOtherReadersAreTheDrillingHeadsTwins) {
  struct Case {
    const char* value;
    int16_t count;
  };
  for (const Case c : {Case{"250", 100}, Case{"-3", -3}, Case{"x", 0}}) {
    Write("tool.dat", std::string("[ParametriGeneraliTool]\r\nNumeroTool=") + c.value + "\r\n");
    (void)Read(ReadToolCountTornio, "tool.dat");
    EXPECT_EQ(Area().toolCount, c.count) << c.value;
  }
  (void)Read(ReadOriginCountTornio, "origin.dat");
  EXPECT_EQ(Area().originCount, 33) << OnDisk("origin.dat");
  (void)Read(ReadCorrectorCountTornio, "correz.dat");
  EXPECT_EQ(Area().correctorCount, 99);
  Write("datatool.dat", "[ParametriGeneraliDataTool]\r\nNumeroDataTool=4\r\nTipoTool=2\r\n");
  (void)Read(ReadDataToolCountTornio, "datatool.dat");
  EXPECT_EQ(Area().dataToolCount, 4);
  EXPECT_EQ(Area().TipoTool, 2);
  // The count of -4 reads as 0, which puts the G catch-all at entry 1, where the old name is
  // planted.
  std::strcpy(Area().macroSlots[1].PartProgramGAL, "OLDNAME");
  Write("slotGM.dat", "[ParametriGeneraliMoG]\r\nNumeroMoG=-4\r\n");
  EXPECT_EQ(Read(ReadSlotGmTornio, "slotGM.dat"), 0);
  EXPECT_EQ(Area().macroSlotCount, 0);
  EXPECT_EQ(Area().macroSlots[1].kind, 0);
  EXPECT_STREQ(Area().macroSlots[1].PartProgramGAL, "") << "a threshold without value";
  // The threshold key was missing, so its default 0 must be written to the file as well as used in
  // memory.
  EXPECT_NE(OnDisk("slotGM.dat").find("Esecuzione_G_maggiore_o_uguale_di=0"), std::string::npos);
}

}  // namespace
}  // namespace server_testing
