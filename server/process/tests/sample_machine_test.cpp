// The sample machine of machine/, loaded from a copy as the server's start-up loads it: the
// global set-up, then the elements and heads of its sistema.txt.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/win32/lock.h"
#include "platform/win32/registry_store.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "platform/win32/tests/fakes/test_environment.h"
#include "platform/win32/text.h"
#include "server/config/configuration_tables.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/instruction_table.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/config/system_elements.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/restart_block_store.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/cnc/cnc_block_reader.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/cnc/cnc_program_load.h"
#include "server/iso/heads/cnc_restart_block.h"
#include "server/iso/heads/head_tables.h"
#include "server/iso/heads/tool_life.h"
#include "server/iso/lathe/lathe_block_reader.h"
#include "server/iso/lathe/lathe_channel_end.h"
#include "server/iso/lathe/lathe_program_load.h"
#include "server/process/global_settings.h"
#include "server/process/server_process.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/records/handle_pools.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/event_test_support.h"

namespace {

namespace fs = std::filesystem;
using server_testing::ReadWholeFile;

std::string Name(const char* field, size_t size) {
  return std::string(win32::FieldText(field, size));
}

class SampleMachineTest : public ::testing::Test {
 protected:
  SampleMachineTest()
      : savedPaths_(Paths()),
        savedSettings_(Settings()),
        savedSystemFolder_(SystemFolder()),
        blocksAtStart_(LiveBlockCount()) {
    copy_ = folder_.File("machine");
    fs::copy(fs::path(SERVER_TEST_DATA) / ".." / ".." / ".." / "machine", copy_,
             fs::copy_options::recursive);
    registry_ =
        std::make_unique<win32::RegistryStore>(copy_ + "/registry.reg", [](const std::string&) {});
    win32::SetCurrentRegistry(registry_.get());
  }

  ~SampleMachineTest() override {
    win32::SetCurrentRegistry(nullptr);
    std::fill(std::begin(GlobalVariables), std::end(GlobalVariables), 0.0);
    Paths() = savedPaths_;
    Settings() = savedSettings_;
    SetSystemFolder(savedSystemFolder_);
    EXPECT_EQ(LiveBlockCount(), blocksAtStart_) << "the teardown left blocks behind";
  }

  // The start-up's load and the shutdown's release; the tables are checked in between.
  void Load() {
    ASSERT_TRUE(LoadGlobalSettings());
    LoadConfigurationTables();
  }
  void Release() {
    FreeConfigurationTables();
    TeardownGlobalSettings();
  }

  std::string Sistema() const { return ReadWholeFile(copy_ + "/sistema.txt"); }

  win32::testing::TempFolder folder_;
  win32::testing::ScopedRecordingNotifier notifier_;
  std::unique_ptr<win32::RegistryStore> registry_;
  std::string copy_;
  ServerPaths savedPaths_;
  GeneralParameters savedSettings_;
  std::string savedSystemFolder_;
  int64_t blocksAtStart_;
};

int StoredPoints(IoPointDefinition* const* slots, int count) {
  return static_cast<int>(
      std::count_if(slots, slots + count, [](const IoPointDefinition* p) { return p != nullptr; }));
}

// Both instruction tables load whole: every row is found by its own name over the width (so
// the rows are sorted and no two share a name), and nothing is logged.
TEST_F(SampleMachineTest, LoadsEveryRowOfBothInstructionTablesAndLogsNothing) {
  Load();
  for (const CInstructionTable* table : {&GpInstructionTable, &PlcInstructionTable}) {
    ASSERT_GT(table->RowCount(), 100) << table->LoadedPath();
    for (int16_t r = 0; r < table->RowCount(); ++r) {
      const InstructionTableRow& row = table->Rows()[r];
      ASSERT_NE(row.name[0], '\0') << table->LoadedPath() << " row " << r + 1;
      uint32_t family = 0, code = 0;
      ASSERT_EQ(table->Find(row.name, &family, &code), 1) << row.name;
      EXPECT_EQ(code, row.instructionCode) << row.name;
      EXPECT_NE(code & 0xFFu, 0x20u) << row.name;
    }
  }
  EXPECT_EQ(GpInstructionTable.CompareWidth(), 3);
  uint32_t family = 0, code = 0;
  ASSERT_EQ(PlcInstructionTable.Find("LDB=\0\0\0\0", &family, &code), 1);
  EXPECT_EQ(code, PackInstructionCode("LDBU"));
  EXPECT_EQ(family, PackInstructionCode("LM"));
  const std::string log = EventLogPath();
  EXPECT_FALSE(server_testing::FileExists(log) &&
               ReadWholeFile(log).find("Tabella") != std::string::npos)
      << ReadWholeFile(log);
  Release();
}

TEST_F(SampleMachineTest, LoadsEveryElementAndOneHeadOfEachKind) {
  Load();
  // Elements.
  ASSERT_EQ(AxisCount, 8);
  const char* axes[] = {"X", "Y", "Z", "XT", "ZT", "XF", "YF", "ZF1"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Name(AxisTable[i]->name, sizeof AxisTable[i]->name), axes[i]);
    EXPECT_EQ(AxisTable[i]->kindTypeTransducerPosition, 0);
    EXPECT_EQ(AxisTable[i]->kindTypeDac, 0);
    EXPECT_EQ(AxisTable[i]->numberServoSwitchPort, 3);  // OUT_SERVO, named
    EXPECT_GT(AxisTable[i]->velMax, 0.0);
    EXPECT_LT(AxisTable[i]->negativeOverTravel, AxisTable[i]->positiveOverTravel);
  }
  // The lathe's pair AT/OT on XT and ZT.
  ASSERT_EQ(VirtualAxesCount, 1);
  const VirtualAxisDefinition& pair = *VirtualAxesTable[0];
  EXPECT_EQ(Name(pair.abscissaName, sizeof pair.abscissaName), "AT");
  EXPECT_EQ(Name(pair.ordinateName, sizeof pair.ordinateName), "OT");
  EXPECT_EQ(Name(pair.axisName[0], sizeof pair.axisName[0]), "XT");
  EXPECT_EQ(Name(pair.axisName[1], sizeof pair.axisName[1]), "ZT");
  EXPECT_EQ(pair.kindAxis0, 65536);
  ASSERT_EQ(SpindleCount, 3);
  EXPECT_EQ(Name(SpindleTable[0]->name, sizeof SpindleTable[0]->name), "S1");
  EXPECT_EQ(SpindleTable[0]->numberDacSwitchPort, 1);  // AO_S1, named
  EXPECT_EQ(SpindleTable[0]->numberAcdSwitchPort, 1);  // AI_1
  EXPECT_EQ(SpindleTable[0]->numberEnableSwitchPort, 4);
  // Every spindle has its analog output: AO_S2 and AO_SF1.
  EXPECT_EQ(SpindleTable[1]->numberDacSwitchPort, 2);
  EXPECT_EQ(Name(SpindleTable[2]->name, sizeof SpindleTable[2]->name), "SF1");
  EXPECT_EQ(SpindleTable[2]->numberDacSwitchPort, 3);
  // Each output reaches VOLT_MAX at TURN_MAX: without VOLT_TURN the core's output scale is 0
  // and a spindle's output never leaves 0 V.
  for (int i = 0; i < SpindleCount; ++i) {
    EXPECT_EQ(SpindleTable[i]->voltTurn, SpindleTable[i]->voltMax) << i;
    EXPECT_GT(SpindleTable[i]->voltMax, 0.0) << i;
  }
  // Points: one BYTE of inputs (IN.0 .. IN.7), four outputs, the WORD OUT_CMD and the BYTE
  // OUT_STATO of the CNC head's control, one analog input, three analog outputs.
  EXPECT_EQ(StoredPoints(DigitalInputTable, kDigitalPointSlots), 8);
  EXPECT_EQ(DigitalInputTop, 8);
  EXPECT_EQ(Name(DigitalInputTable[0]->name, sizeof DigitalInputTable[0]->name), "IN.0");
  EXPECT_EQ(Name(DigitalInputTable[7]->name, sizeof DigitalInputTable[7]->name), "IN.7");
  EXPECT_EQ(StoredPoints(DigitalOutputTable, kDigitalPointSlots), 4 + 16 + 8);
  EXPECT_EQ(Name(DigitalOutputTable[4]->name, sizeof DigitalOutputTable[4]->name), "OUT_CMD.0");
  EXPECT_EQ(DigitalOutputTable[19]->number, 20);  // OUT_CMD.15
  EXPECT_EQ(Name(DigitalOutputTable[20]->name, sizeof DigitalOutputTable[20]->name), "OUT_STATO.0");
  EXPECT_EQ(StoredPoints(AnalogInputTable, kAnalogPointSlots), 1);
  EXPECT_EQ(StoredPoints(AnalogOutputTable, kAnalogPointSlots), 3);

  // CNC head 0: X, Y, Z, S1 with no servo axis, coolant and control points.
  ASSERT_EQ(CncHeadCount, 1);
  const HeadSettings& cnc = *CncHeadTable[0];
  EXPECT_EQ(cnc.axisCount, 3);
  for (int letter = 0; letter < 3; ++letter) {
    EXPECT_EQ(cnc.axisKind[letter], 1);
    EXPECT_EQ(cnc.axisIndex[letter], letter);
  }
  EXPECT_EQ(cnc.spindle.assigned, 1);
  EXPECT_EQ(cnc.spindle.slot, 0);
  EXPECT_EQ(cnc.spindleServoAxis.assigned, 0);
  EXPECT_EQ(cnc.primaryCoolant.kind, 2);
  EXPECT_EQ(cnc.primaryCoolant.slot, 0);  // OUT_COOL
  EXPECT_EQ(cnc.controlInput.kind, 2);    // an output word read back
  EXPECT_EQ(cnc.controlInput.slot, 4);    // OUT_CMD.0
  EXPECT_EQ(cnc.controlOutput.kind, 2);
  EXPECT_EQ(cnc.controlOutput.slot, 20);  // OUT_STATO.0
  EXPECT_EQ(cnc.controlBitCount, 16);
  EXPECT_EQ(Name(cnc.processName, sizeof cnc.processName), "FRESA");
  EXPECT_EQ(FindCncHead(0), &cnc);

  // Lathe head 0: XT as X, ZT as Z, S2; row 1 the second lathe process TORNIOB, without axes.
  ASSERT_EQ(LatheHeadCount, 2);
  const HeadSettings& lathe = *LatheHeadTable[0];
  EXPECT_EQ(lathe.axisCount, 2);
  EXPECT_EQ(lathe.axisIndex[0], 3);
  EXPECT_EQ(lathe.axisIndex[2], 4);
  EXPECT_EQ(lathe.spindle.slot, 1);
  const HeadSettings& latheB = *LatheHeadTable[1];
  EXPECT_EQ(Name(latheB.processName, sizeof latheB.processName), "TORNIOB");
  EXPECT_EQ(latheB.headNumber, 3);
  EXPECT_EQ(Name(latheB.programFolder, sizeof latheB.programFolder), "C:\\TORNIO\\");
  EXPECT_EQ(latheB.interpreter, 2);
  EXPECT_EQ(latheB.axisCount, 0);
  EXPECT_EQ(latheB.spindle.assigned, 0);

  // Drilling head 0: XF, YF and one Z axis ZF1 with SF1.
  ASSERT_EQ(DrillHeadCount, 1);
  const DrillHeadSettings& drill = *DrillHeadTable[0];
  EXPECT_EQ(drill.axisIndex[0], 5);
  EXPECT_EQ(drill.axisIndex[1], 6);
  EXPECT_EQ(drill.zAxisCount, 1);
  EXPECT_EQ(drill.zIndex[0], 7);
  EXPECT_EQ(drill.zSpindleAssigned[0], 1);
  EXPECT_EQ(drill.zSpindleIndex[0], 2);

  // A clean machine: nothing logged, nothing shown.
  EXPECT_EQ(ReadWholeFile(copy_ + "/VosError.txt"), "");
  EXPECT_TRUE(notifier_->Notices().empty());
  Release();
}

TEST_F(SampleMachineTest, ASecondLoadLeavesSistemaTxtByteIdentical) {
  Load();
  Release();
  const std::string afterFirst = Sistema();
  EXPECT_NE(afterFirst.find("[ParametriCNC]\r\n"),
            std::string::npos);  // completed by the first load
  Load();
  Release();
  EXPECT_EQ(Sistema(), afterFirst);
  EXPECT_TRUE(notifier_->Notices().empty());
}

// CNC head 0's tables: the machine ships the four it names (under the header the count readers
// would create) and the readers create the two it leaves at -999 under their own names in the
// system folder; a second run leaves them as they are, and a station edit made between two
// tool-life writes survives them.
TEST_F(SampleMachineTest, CncHeadZeroCreatesItsTablesInTheSystemFolderAndKeepsStationEdits) {
  Load();
  ASSERT_GE(CncHeadCount, 1);
  const HeadSettings* head = CncHeadTable[0];
  EXPECT_STREQ(head->toolFile, "C:\\tool.dat");
  PrepareHeadAreas();
  CommandRecord channel{};
  {
    win32::Guard guard(AllocatorLock());
    channel.cncChannel = AllocIsoChannelRecord();
  }
  channel.cncChannel->headNumber = head->headNumber;
  const auto readCounts = [&] {
    win32::Guard guard(ExecutiveLock());
    ReadToolCountCnc(&channel, CncHeadTablePath(head, HeadTable::Tools));
    ReadDataToolCountCnc(&channel, CncHeadTablePath(head, HeadTable::DataTools));
    ReadOriginCountCnc(&channel, CncHeadTablePath(head, HeadTable::Origins));
    ReadSlotGmCnc(&channel, CncHeadTablePath(head, HeadTable::SlotGm));
    ReadSlotParamsCnc(&channel, CncHeadTablePath(head, HeadTable::SlotParams));
    ReadCorrectorCountCnc(&channel, CncHeadTablePath(head, HeadTable::Correctors));
  };
  readCounts();
  const fs::path fresh = fs::path(SERVER_TEST_DATA) / ".." / ".." / "iso" / "testing" / "data";
  const char* files[] = {"tool.dat",   "datatool.dat",  "origin.dat",
                         "slotGM.dat", "slotparam.dat", "correz.dat"};
  const fs::path shippedFolder = fs::path(SERVER_TEST_DATA) / ".." / ".." / ".." / "machine";
  std::string first[std::size(files)];
  for (size_t i = 0; i < std::size(files); ++i) {
    first[i] = ReadWholeFile(copy_ + "/" + files[i]);
    const std::string created =
        ReadWholeFile((fresh / (std::string("fresh_") + files[i])).string());
    // A shipped table (tool.dat has tool 2's row) stays as shipped, under the readers' header.
    const std::string shipped = ReadWholeFile((shippedFolder / files[i]).string());
    EXPECT_EQ(first[i].substr(0, created.size()), created) << files[i];
    EXPECT_EQ(first[i], shipped.empty() ? created : shipped) << files[i];
  }
  readCounts();
  for (size_t i = 0; i < std::size(files); ++i)
    EXPECT_EQ(ReadWholeFile(copy_ + "/" + files[i]), first[i]) << "second run: " << files[i];

  HeadArea& area = *GetHeadArea(head->headNumber);
  const std::string path = area.toolFile;
  EXPECT_EQ(path, "C:\\tool.dat");
  {
    win32::Guard guard(ExecutiveLock());
    ReadToolRow(0, head->headNumber, path);
    area.tools[0].RealLife = 4.5;
    WriteToolLifeCnc(&channel, 1);
    ASSERT_TRUE(WriteSetting(path, "T1", "MaxLife", "30"));  // the station
    area.tools[0].RealLife = 3.25;
    WriteToolLifeCnc(&channel, 1);
  }
  EXPECT_EQ(ReadSettingRaw(path, "T1", "MaxLife", "-999"), "30");
  EXPECT_EQ(ReadSettingRaw(path, "T1", "RealLife", "-999"), "3.25");
  {
    win32::Guard guard(AllocatorLock());
    ReleaseIsoChannelRecord(channel.cncChannel);
  }
  PrepareHeadAreas();
  Release();
}

// A run on the sample machine's CNC head 0 leaves its restart block in C:\servizi.txt (the
// head's FILE_Servizi), and a restart start of the same program takes it.
TEST_F(SampleMachineTest, ARunLeavesItsRestartBlockAndARestartStartTakesIt) {
  Load();
  InstallServerServices();
  FlushRestartBlocks();
  ASSERT_GE(CncHeadCount, 1);
  fs::create_directories(copy_ + "/CNC");
  {
    std::ofstream program(copy_ + "/CNC/E2E.PRG", std::ios::binary);
    program << "N10 G90 G1 X10 F1000\r\nN20 Y5\r\nN30 M8\r\nN40 X0\r\nN50 M9\r\nM30\r\n";
  }
  CncProgramStart start;
  start.path = "C:\\CNC\\E2E.PRG";
  start.name = "E2E.PRG";
  start.processNumber = CncHeadTable[0]->headNumber;
  // The blocks as the CNC thread takes them: each counted once it runs; then the channel's end.
  struct Run {
    int32_t restartBlock = -1;
    int16_t store = -1;
    std::string resumesAt;  // the first block whose count passes the restart block
  };
  const auto run = [&](uint32_t flags) {
    start.startFlags = flags;
    CommandRecord* command = nullptr;
    EXPECT_EQ(LoadIsoProgramCnc(start, &command), kLoadStarted);
    Run result;
    if (command == nullptr) return result;
    IsoChannelRecord& channel = *command->cncChannel;
    result.restartBlock = channel.restartBlock;
    result.store = channel.storeRestartBlock;
    win32::Guard executive(ExecutiveLock());
    IsoBlock block{};
    for (int i = 0; i < 20 && ReadNextBlockCnc(command, block, channel.preparedRing) == 1; ++i) {
      CountExecutedBlockCnc(channel, block);
      if (result.resumesAt.empty() && channel.executedBlocks > result.restartBlock) {
        result.resumesAt = block.text;
      }
      if (block.words.mB1Flag != 0 && block.words.mB1 == 30) break;
    }
    EXPECT_EQ(channel.executedBlocks, 6);
    EndIsoProcessCnc(command, 0);
    RecycleCommand(CommandPool, command->owner, command);
    return result;
  };
  ASSERT_EQ(ReadSettingRaw("C:\\servizi.txt", kRestartSectionCnc, "E2E.PRG", "-999"), "-999");
  EXPECT_EQ(run(0).store, 1) << "a plain start stores restart blocks";
  // N40 X0 was the last block with geometry: three blocks had run before it.
  EXPECT_EQ(ReadSettingRaw("C:\\servizi.txt", kRestartSectionCnc, "E2E.PRG", "-999"), "3");
  EXPECT_NE(Sistema().find("Base_FILE_Servizi=C:\\servizi.txt"), std::string::npos);
  const Run restart = run(kStartRestart);
  EXPECT_EQ(restart.restartBlock, 3) << "the stored counter is the restart block";
  EXPECT_EQ(restart.resumesAt, "N40 X0") << "the search ends at the last block with geometry";
  EXPECT_EQ(restart.store, 0) << "a restart stores none";
  EXPECT_EQ(ReadSettingRaw("C:\\servizi.txt", kRestartSectionCnc, "E2E.PRG", "-999"), "3");
  UninstallServerServices();
  PrepareHeadAreas();
  Release();
}

// The lathe head (number 2) runs SHAFT.PRG of C:\TORNIO\ after its companion, in the
// drilling dialect with X as a diameter, beside a CNC program on area 0; its tables come from
// its own folder, tool 1 among them; the last block with geometry is its restart block.
TEST_F(SampleMachineTest, TheLatheHeadRunsShaftAfterItsCompanionBesideTheCnc) {
  Load();
  InstallServerServices();
  FlushRestartBlocks();
  ASSERT_EQ(LatheHeadCount, 2);
  EXPECT_EQ(LatheHeadTable[0]->headNumber, 2);
  EXPECT_EQ(LatheHeadTable[0]->interpreter, 2);
  CommandRecord* cnc = nullptr;
  CncProgramStart cncStart;
  cncStart.path = "C:\\CNC\\DEMO.PRG";
  cncStart.name = "DEMO.PRG";
  cncStart.processNumber = CncHeadTable[0]->headNumber;
  ASSERT_EQ(LoadIsoProgramCnc(cncStart, &cnc), kLoadStarted);
  CncProgramStart start;
  start.path = "C:\\TORNIO\\SHAFT.PRG";
  start.name = "SHAFT.PRG";
  CommandRecord* command = nullptr;
  ASSERT_EQ(LoadIsoProgramTornio(start, &command), kLoadStarted);
  IsoChannelRecord& channel = *command->latheChannel;
  EXPECT_NE(channel.headNumber, cnc->cncChannel->headNumber);
  EXPECT_EQ(channel.configuredHead, 2);
  const HeadArea& area = *GetHeadArea(channel.headNumber);
  EXPECT_EQ(Name(area.toolFile, sizeof area.toolFile), "C:\\TORNIO\\tool.dat");
  std::vector<std::string> texts;
  std::vector<double> x;
  {
    win32::Guard executive(ExecutiveLock());
    IsoBlockTornio block{};
    for (int i = 0; i < 20; ++i) {
      if (ReadNextBlockTornio(command, block, channel.lathePreparedRing) != 1) {
        if (EndCompanionProgramCnc(command)) continue;
        break;
      }
      texts.emplace_back(block.text);
      x.push_back(block.prepared.target[0]);
      if (block.words.mB1Flag != 0 && block.words.mB1 == 30) break;
    }
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{"G0 X80 Z-2", "G0 X60 Z-5", "G1 X40 Z-20 F500", "M30"}));
  ASSERT_EQ(x.size(), 4u);
  EXPECT_EQ(x[2], 20.0) << "X40 is a diameter";
  ReadToolRow(0, channel.headNumber, area.toolFile);
  EXPECT_EQ(area.tools[0].number, 1) << "tool 1 of the lathe's own table";
  FlushRestartBlocks();
  EXPECT_EQ(ReadSettingRaw("C:\\servizi.txt", "UltimoBloccoTORNIO", "SHAFT.PRG", "-999"), "2");
  {
    win32::Guard executive(ExecutiveLock());
    EndIsoProcessTornio(command, 0);
    RecycleCommand(CommandPool, command->owner, command);
    EndIsoProcessCnc(cnc, 0);
    RecycleCommand(CommandPool, cnc->owner, cnc);
  }
  UninstallServerServices();
  PrepareHeadAreas();
  Release();
}

}  // namespace
