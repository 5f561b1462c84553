/*
 * Tests how the server loads the fieldbus modules, hands them their I/O points, axes and
 * correction tables, and takes their callbacks. Most tests script a FakeModule, write sistema.txt
 * and load its elements with Boot, then call a loader function and compare the module's call trace
 * line by line, order included; DeclarationLink shows which points went to the driver instead. The
 * later fixtures add the command pools and fire reports from the module's side, which must
 * complete a waiting command by its token. Switches, buses, tables and hooks are global, so the
 * destructors clean up after each test.
 */
#include "server/devicelink/fieldbus_modules.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/module_loader.h"
#include "platform/win32/tests/fakes/fake_module_probe.h"
#include "platform/win32/tests/fakes/temp_folder.h"
#include "platform/win32/tests/fakes/test_environment.h"
#include "server/config/global_variables.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_declarations.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/fieldbus_cpus.h"
#include "server/devicelink/io_points.h"
#include "server/devicelink/module_callbacks.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/global_operations.h"
#include "server/executive/module_callback_hooks.h"
#include "server/executive/motion_signal_rows.h"
#include "server/process/global_settings.h"
#include "server/records/command_lists.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/records/handle_pools.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/element_tables_environment.h"
#include "server/testing/event_test_support.h"
#include "server/testing/executive_pools_environment.h"
#include "server/testing/fake_device_services.h"
#include "server/testing/fake_language.h"
#include "server/testing/machine_folder.h"

namespace {

using server_testing::Crlf;
using win32::testing::FakeModuleProbe;
using win32::testing::TestModuleFolder;

// One fake module as the test sees it: its call trace and its scripted results. The test's
// own handle keeps the library loaded, so the counters outlive the loader's unload.
class FakeModule {
 public:
  // Has to exist before the loader runs: the loader's load of the same file then shares this
  // library instance, and its calls land in the counters and trace read here. Both are cleared, so
  // a second FakeModule on the same library starts the record anew.
  explicit FakeModule(const std::string& name,
                      const std::filesystem::path& folder = TestModuleFolder())
      : library_(win32::ModuleLoader(folder).Load(name)) {
    if (!library_) return;
    probe_ = std::make_unique<FakeModuleProbe>(*library_);
    trace_ = library_->Bind<int (*)(char*, int)>("FakeModuleTrace");
    clearTrace_ = library_->Bind<void (*)()>("FakeModuleClearTrace");
    probe_->Reset();
    if (clearTrace_) clearTrace_();
  }
  bool Valid() const { return probe_ && probe_->Valid() && trace_ && clearTrace_; }
  std::vector<std::string> Trace() const {
    std::vector<std::string> lines;
    // The call without a buffer returns the length; the buffer is one longer for the closing zero,
    // which the resize drops again. Text after the last newline is not returned, so a line counts
    // once it is ended. Needs a library that loaded, since trace_ is bound only then.
    std::string text(static_cast<size_t>(trace_(nullptr, 0)) + 1, '\0');
    trace_(text.data(), static_cast<int>(text.size()));
    text.resize(text.size() - 1);
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // Trace lines that begin with prefix.
  std::vector<std::string> Calls(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : Trace()) {
      // A backward search from position 0 can match at the start of the line and nowhere else. The
      // prefix need not be a whole entry name: "AddDrive" also finds AddDriveTwinCat.
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
  int Count(const char* entry) const { return probe_->CallCount(entry); }
  void ClearTrace() const { clearTrace_(); }
  void SetResult(const char* entry, int result) const { probe_->SetResult(entry, result); }
  template <class F>
  F Entry(const char* name) const {
    // The pointer stays good while a handle keeps the library loaded; this object's own handle
    // does so for its lifetime.
    return library_->Bind<F>(name);
  }

 private:
  std::unique_ptr<win32::LoadedModule> library_;
  std::unique_ptr<FakeModuleProbe> probe_;
  int (*trace_)(char*, int) = nullptr;
  void (*clearTrace_)() = nullptr;
};

// Records the point declarations that reach the driver.
class DeclarationLink final : public DriverLink {
 public:
  // Becomes the server's driver link for as long as it lives, so the loader's point declarations
  // arrive here. The destructor clears the link and does not bring back an earlier one, so use one
  // at a time.
  DeclarationLink() { SetCurrentDriverLink(this); }
  ~DeclarationLink() override { SetCurrentDriverLink(nullptr); }
  void SendDriverCommand(VosDrvCommandRecord*) override {}
  void SendServiceCommand(VosDrvServiceRecord*) override {}
  int16_t SendPlcDeclaration(VosDrvPlcDeclaration* record) override {
    points.push_back(record->point);
    return 0;
  }
  std::vector<int16_t> points;  // point numbers declared, in order
};

// kindBoard decides who takes the axis: in these tests 23 is TwinCAT, 129 CanOpenDS, 262 ETEL and
// 528 the controller, while an axis on 2 goes to none of the modules.
std::string AxisBlock(const std::string& name, int kindBoard) {
  return Crlf({"i=PHYSICAL_AXIS_NAME(\"" + name + "\")", "b={",
               "KIND_BOARD_TRANSDUCERPOSITION=" + std::to_string(kindBoard), "e=}"});
}

// number counts from 1, while a module is given the slot, number - 1: point 5 is added as slot 4.
// The board numbers are those of the axes, with 2928 for Pellor; a point on board 2 is declared to
// the driver.
std::string PointBlock(int number, const std::string& name, const std::string& kind,
                       int kindBoard) {
  return Crlf({"IO_NAME(" + std::to_string(number) + ",\"" + name + "\")", "{",
               "KIND_SENSOR=\"" + kind + "\"", "KIND_BOARD=" + std::to_string(kindBoard), "}"});
}

class FieldbusModulesTest : public ::testing::Test {
 protected:
  FieldbusModulesTest() {
    ResetDriveBuses();
    Settings().NoMessageBox = 1;
    // As the two sizes differ, the "16 12" in the Open lines also proves the order in which they
    // are passed.
    Settings().NumeroByteReadFieldBus = 16;
    Settings().NumeroByteWriteFieldBus = 12;
  }
  // Unloads the modules before it frees the element tables whose points and axes were registered
  // with them.
  ~FieldbusModulesTest() override {
    UnloadFieldbusModules();
    FreeSystemElementTables();
    ResetDriveBuses();
    FieldbusCpus() = FieldbusCpuTable{};
  }

  // sistema.txt with the general section (module folder first) and the element blocks.
  void Boot(const std::string& blocks,
            const std::filesystem::path& moduleFolder = TestModuleFolder(),
            const std::string& generalLines = "") {
    // Drops the tables and counters of an earlier Boot first, so a test may boot again. The
    // elements are loaded before the loader settings, which may refer to a point by name, as
    // SegnalePotenza=POWER does, and the points must be loaded before they can be sorted. No
    // module is loaded here: the test calls the loader function it is about.
    machine_.WriteSystemFile(
        "sistema.txt",
        Crlf({"[ParametriGenerali]", std::string(kModuleFolderKey) + "=" + moduleFolder.string()}) +
            generalLines + blocks);
    FreeSystemElementTables();
    ZeroSystemElementCounters();
    ResetDriveBuses();
    LoadSystemElements();
    ReadFieldbusLoaderSettings();
    SortIoPoints();
    DeclarePhysicalAxes();
  }

  std::string Log() const {
    return server_testing::ReadWholeFile(machine_.SystemFile(kEventLogFileName));
  }

  server_testing::ScopedMachineFolder machine_;
  win32::testing::ScopedManualClock clock_;
  win32::testing::ScopedRecordingNotifier notifier_;
  DeclarationLink link_;
};

// ---- the whole start-up step ----

TEST_F(FieldbusModulesTest, LoadFieldbusModulesRunsTheStepsInOrder) {
  FakeModule brissel("Brissel");
  FakeModule caldor("Caldor");
  Settings().ModuloTwinCAT = 1;
  Settings().VolantinoECS = 0;
  std::vector<std::string> steps;
  // Each hook notes what has happened by the time it runs. "points 1" means that the driver's own
  // point was declared before the wait, "modules 0" that the TwinCAT module had not been called
  // when the keyboard hook went in. Both lambdas refer to locals, so the default hooks must be
  // back before the test returns.
  FieldbusLoaderNeighbours().WaitDriverReady = [&](double seconds) {
    steps.push_back("wait " + std::to_string(static_cast<int>(seconds)) + " points " +
                    std::to_string(link_.points.size()));
  };
  FieldbusLoaderNeighbours().InstallKeyboardHook = [&](bool handwheel) {
    steps.push_back(std::string("hook ") + (handwheel ? "handwheel" : "key wait") + " modules " +
                    std::to_string(brissel.Trace().size()));
  };
  // Writes the file without Boot, because here LoadFieldbusModules itself has to read the elements
  // and the settings.
  machine_.WriteSystemFile(
      "sistema.txt", Crlf({"[ParametriGenerali]",
                           std::string(kModuleFolderKey) + "=" + TestModuleFolder().string()}) +
                         PointBlock(1, "T", "DIGITAL_INPUT", 23) +
                         PointBlock(2, "D", "DIGITAL_OUTPUT", 2) + AxisBlock("T1", 23) +
                         AxisBlock("E1", 262));
  LoadFieldbusModules();
  RestoreDefaultFieldbusLoaderHooks();

  EXPECT_EQ(steps, (std::vector<std::string>{"wait 10 points 1", "hook key wait modules 0"}));
  EXPECT_EQ(brissel.Calls("AddIO"), std::vector<std::string>{"AddIOTwinCat 1 T 0"});
  EXPECT_EQ(brissel.Count("StopAddDriveTwinCat"), 1);
  EXPECT_EQ(caldor.Count("StopAddDriveEtel"), 1);
  // The count runs up to the highest point number, so output 2 alone gives 2.
  EXPECT_EQ(PlcImage().tables[1].count, 2);
  EXPECT_TRUE(DriveModuleOpen(DriveModule::TwinCat));
}

// ---- drive modules ----

TEST_F(FieldbusModulesTest, TwinCatGetsItsPointsInTableOrderThenItsAxesAndCorrections) {
  FakeModule brissel("Brissel");
  ASSERT_TRUE(brissel.Valid());
  Settings().ModuloTwinCAT = 1;
  machine_.WriteSystemFile(
      "Correz.txt",
      Crlf({"PHYSICAL_AXIS_NAME(CORRECTED=\"T1\",INPUT=\"T1\")", "{", "1=2", "}",
            "PHYSICAL_AXIS_NAME_MARKER(CORRECTED=\"T1\",INPUT=\"T1\")", "{", "3=4", "}",
            "MATRIX_AXIS_NAME(CORRECTED=\"T1,T2\",INPUT=\"T1,T2\")", "{", "1,2=3,4", "}"}));
  Settings().FileCorrezionePath = SettingsFilePath("Correz.txt");
  Boot(PointBlock(7, "AOUT", "ANALOG_OUTPUT", 23) + PointBlock(5, "DIN5", "DIGITAL_INPUT", 23) +
       PointBlock(2, "DIN2", "DIGITAL_INPUT", 23) + PointBlock(3, "DOUT", "DIGITAL_OUTPUT", 23) +
       PointBlock(4, "AIN", "ANALOG_INPUT", 23) + PointBlock(9, "DRV", "DIGITAL_INPUT", 2) +
       AxisBlock("T1", 23) + AxisBlock("X", 2) + AxisBlock("T2", 23));
  LoadDriveModules();

  // Points come grouped by kind (1 digital input, 2 digital output, 3 analog input, 4 analog
  // output) and by number within a kind, whatever their order in the file: DIN2 precedes DIN5
  // although DIN5 is written first. The last figure is the slot, so AOUT, number 7, is added as "4
  // AOUT 6". Points and axes are each closed by a StopAdd call, and the corrections come after the
  // axes are closed.
  const std::vector<std::string> expected = {
      "OpenBrissel 16 12 offsetTwinCat.txt", "AddIOTwinCat 1 DIN2 1", "AddIOTwinCat 1 DIN5 4",
      "AddIOTwinCat 2 DOUT 2", "AddIOTwinCat 3 AIN 3", "AddIOTwinCat 4 AOUT 6", "StopAddIOTwinCat",
      "AddDriveTwinCat T1", "AddDriveTwinCat T2", "StopAddDriveTwinCat",
      // the marker form is no block for a module
      "CorrectionDriveTwinCat -18", "CorrectionDriveTwinCat -22"};
  EXPECT_EQ(brissel.Trace(), expected);
  EXPECT_EQ(link_.points, std::vector<int16_t>{9});  // only the driver's point is declared
  const DriveBusState& bus = DriveBusOf(DriveBus::TwinCat);
  EXPECT_TRUE(bus.inUse);
  EXPECT_EQ(bus.ioPointCount, 5);
  EXPECT_EQ(bus.axisCount, 2);
  EXPECT_NE(bus.api.Refresh, nullptr);
  EXPECT_TRUE(FieldbusModuleLoaded(FieldbusModule::TwinCat));

  // The points are served by the module; an entry it lacks is never called.
  uint8_t bit = 0;
  ReadInputBit(5, &bit, 4);
  EXPECT_EQ(bit, 1);
  EXPECT_EQ(brissel.Calls("TwinCatLeggiInputBit"),
            std::vector<std::string>{"TwinCatLeggiInputBit 5 4"});
  EXPECT_EQ(bus.io.LeggiOutputBit, nullptr);
  // Nothing is left to compare after this read: a call through the null entry would end the test
  // program.
  ReadOutputBit(3, &bit, 2);
}

// AddDrive refuses with -1, and the error answer decides what follows: 0 ends the registration
// after T1, while 5 drops T1 and goes on to T2. Both cases end without an axis, so neither
// StopAddDrive nor a correction table is sent. The bus stays in use because its digital input was
// accepted.
TEST_F(FieldbusModulesTest, AddDriveRefusalsReduceTheAxesOnly) {
  struct Case {
    const char* name;
    int error;                      // error answer of every refusal
    std::vector<std::string> adds;  // AddDrive calls made
  };
  const Case cases[] = {
      {"error 0 ends the registration at once", 0, {"AddDriveTwinCat T1"}},
      {"other errors drop each axis until none is left",
       5,
       {"AddDriveTwinCat T1", "AddDriveTwinCat T2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModule brissel("Brissel");
    brissel.SetResult("AddDriveTwinCat", -1);
    brissel.SetResult("AddDriveTwinCat.error", c.error);
    Settings().ModuloTwinCAT = 1;
    machine_.WriteSystemFile(
        "Correz.txt", Crlf({"PHYSICAL_AXIS_NAME(CORRECTED=\"T1\",INPUT=\"T1\")", "{", "1=2", "}"}));
    Settings().FileCorrezionePath = SettingsFilePath("Correz.txt");
    Boot(PointBlock(1, "DIN", "DIGITAL_INPUT", 23) + AxisBlock("T1", 23) + AxisBlock("T2", 23));
    LoadDriveModules();

    EXPECT_EQ(brissel.Calls("AddDrive"), c.adds);
    EXPECT_EQ(brissel.Count("StopAddDriveTwinCat"), 0);
    EXPECT_EQ(brissel.Count("CorrectionDriveTwinCat"), 0);
    const DriveBusState& bus = DriveBusOf(DriveBus::TwinCat);
    EXPECT_EQ(bus.axisCount, 0);
    EXPECT_NE(bus.api.Refresh, nullptr);  // still bound
    EXPECT_TRUE(bus.inUse);               // its point is still served
    uint8_t bit = 0;
    ReadInputBit(1, &bit, 0);
    EXPECT_EQ(bit, 1);
    UnloadFieldbusModules();
  }
}

// The fake has no CorrectionDrive entry, so the pointer stays null and the table for S1 is passed
// over; the axis is still registered and its registration closed.
TEST_F(FieldbusModulesTest, AModuleWithoutCorrectionDriveGetsNoTablesButItsAxes) {
  FakeModule dovrin("Dovrin");
  Settings().ModuloController = 1;
  machine_.WriteSystemFile(
      "Correz.txt", Crlf({"PHYSICAL_AXIS_NAME(CORRECTED=\"S1\",INPUT=\"S1\")", "{", "1=2", "}"}));
  Settings().FileCorrezionePath = SettingsFilePath("Correz.txt");
  Boot(AxisBlock("S1", 528));
  LoadDriveModules();
  EXPECT_EQ(dovrin.Trace(),
            (std::vector<std::string>{"OpenController 16 12 ControllerConfig.txt",
                                      "AddDriveController S1", "StopAddDriveController"}));
  EXPECT_EQ(DriveBusOf(DriveBus::Controller).api.CorrectionDrive, nullptr);
}

// The shipped controller module, from the build's module folder: the records reach it in the
// layout it reads, its refusal drops the one axis, its points answer through the I/O layer.
TEST_F(FieldbusModulesTest, TheShippedControllerModuleTakesTheServersRecords) {
  // There is no fake here and so no trace. The test judges by the bus state and by values written
  // to the module and read back.
  Settings().ModuloController = 1;
  const auto point = [](int number, const std::string& name, const std::string& kind) {
    return Crlf({"IO_NAME(" + std::to_string(number) + ",\"" + name + "\")", "{",
                 "KIND_SENSOR=\"" + kind + "\"", "KIND_BOARD=528", "ADDRESS_PORT=99",
                 "PHYSICAL_NUMBER=2", "}"});
  };
  const auto axis = [](const std::string& name, const std::string& step) {
    return Crlf({"i=PHYSICAL_AXIS_NAME(\"" + name + "\")", "b={",
                 "KIND_BOARD_TRANSDUCERPOSITION=528", "ADDRESS_PORT_TRANSDUCERPOSITION=99",
                 "STEP=" + step, "KS=1", "e=}"});
  };
  Boot(point(1, "CI", "DIGITAL_INPUT") + point(2, "CO", "DIGITAL_OUTPUT") + axis("CX", "0.001") +
           axis("CB", "0"),
       win32::DefaultModuleFolder());
  LoadDriveModules();
  const DriveBusState& bus = DriveBusOf(DriveBus::Controller);
  ASSERT_TRUE(bus.opened);
  EXPECT_EQ(bus.axisCount, 1);  // CB, with STEP 0, refused and dropped
  // bit is 0 before each read, so the 1 has to come from the module. The last argument is the
  // slot: 0 for point 1.
  EXPECT_EQ(WriteInputBit(1, 1, 0), 0);
  uint8_t bit = 0;
  EXPECT_EQ(ReadInputBit(1, &bit, 0), 0);
  EXPECT_EQ(bit, 1);
  EXPECT_EQ(WriteOutputBit(2, 1, 1), 0);  // point 2 is slot 1 of its table
  bit = 0;
  EXPECT_EQ(ReadOutputBit(2, &bit, 1), 0);
  EXPECT_EQ(bit, 1);
  const std::string config =
      server_testing::ReadWholeFile(machine_.SystemFile("ControllerConfig.txt"));
  EXPECT_NE(config.find("COM_Number_1=3"), std::string::npos) << config;
}

// The point on board 129 belongs to CanOpenDS even with the switch at 0: it is not handed to the
// driver instead, so point 2 is the sole declaration. The read finds no bus in use and leaves bit
// alone, which shows because bit starts at 7, neither 0 nor 1.
TEST_F(FieldbusModulesTest, CanOpenPointsWithTheModuleSwitchedOffAreNeitherDeclaredNorRouted) {
  FakeModule quarnel("Quarnel");
  Settings().ModuloCanOpenDS = 0;
  Boot(PointBlock(1, "CAN", "DIGITAL_INPUT", 129) + PointBlock(2, "DRV", "DIGITAL_INPUT", 2));
  LoadDriveModules();
  EXPECT_TRUE(quarnel.Trace().empty());
  EXPECT_FALSE(FieldbusModuleLoaded(FieldbusModule::CanOpenDS));
  EXPECT_EQ(link_.points, std::vector<int16_t>{2});
  EXPECT_FALSE(DriveBusOf(DriveBus::CanOpenDS).inUse);
  uint8_t bit = 7;
  ReadInputBit(1, &bit, 0);
  EXPECT_EQ(bit, 7);  // no value
}

// CanOpenDS has an axis but no point, Pellor a point but no axis. StopAddIO goes to the module
// with points and StopAddDrive to the one with axes, so Pellor's full trace ends with
// StopAddIOPellor. The handle and image fields read 0 and none, as the fixture sets up neither.
TEST_F(FieldbusModulesTest, EightArgumentModulesGetTheDriverHandleAndExchangeImages) {
  FakeModule quarnel("Quarnel");
  FakeModule pellor("Pellor");
  Settings().ModuloCanOpenDS = 1;
  Settings().ModuloPellor = 1;
  Boot(AxisBlock("C1", 129) + PointBlock(1, "P", "DIGITAL_OUTPUT", 2928));
  LoadDriveModules();
  EXPECT_EQ(quarnel.Calls("Open"),
            std::vector<std::string>{"OpenCanOpenDS 16 12 CanOpenConfig.txt handle=0 images=none"});
  EXPECT_EQ(pellor.Trace(),
            (std::vector<std::string>{"OpenPellor 16 12 PellorConfig.txt handle=0 images=none",
                                      "AddIOPellor 2 P 0", "StopAddIOPellor"}));
  EXPECT_EQ(quarnel.Count("StopAddIOCanOpenDS"), 0);  // no points: no StopAddIO
  EXPECT_EQ(quarnel.Count("StopAddDriveCanOpenDS"), 1);
  EXPECT_TRUE(DriveModuleOpen(DriveModule::CanOpen));
  EXPECT_TRUE(DriveModuleOpen(DriveModule::Pellor));
}

// However Brissel fails, the outcome must be the same: no axes, no Refresh entry, a bus that is
// not in use, and a point that is not offered to the driver in its place.
TEST_F(FieldbusModulesTest, AModuleThatCannotBeUsedLeavesItsBusUnloadedAndTheOthersGoOn) {
  win32::testing::TempFolder broken;
  std::ofstream(broken.File("Brissel.so")) << "not a library";
  struct Case {
    const char* name;
    std::filesystem::path folder;
    int openResult;
  };
  const Case cases[] = {
      {"file missing", broken.File("empty"), 0},
      {"not a library", broken.Path(), 0},
      {"no Open entry", TestModuleFolder() / "without_open", 0},
      {"Open refuses", TestModuleFolder(), 3},
  };
  // The folder is made after the table of cases but before the loop, so the first case finds a
  // folder without the file.
  std::filesystem::create_directories(broken.File("empty"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModule brissel("Brissel");
    FakeModule withoutOpen("Brissel", TestModuleFolder() / "without_open");
    brissel.SetResult("OpenBrissel", c.openResult);
    Settings().ModuloTwinCAT = 1;
    Settings().ModuloController = 1;
    Boot(PointBlock(1, "T", "DIGITAL_INPUT", 23) + AxisBlock("T1", 23) +
             PointBlock(2, "C", "DIGITAL_INPUT", 528),
         c.folder);
    // The controller's module beside it: start-up goes on with the next bus.
    const bool ownFolder = c.folder != TestModuleFolder();
    // The loader looks in a single folder, so the controller's module is copied beside the
    // unusable one; the last case already uses the folder that holds it. The copy is removed after
    // each case, which matters for without_open, a folder of the test build and not a temporary
    // one.
    if (ownFolder) {
      std::filesystem::copy_file(TestModuleFolder() / "Dovrin.so", c.folder / "Dovrin.so",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    LoadDriveModules();

    EXPECT_FALSE(FieldbusModuleLoaded(FieldbusModule::TwinCat));
    const DriveBusState& bus = DriveBusOf(DriveBus::TwinCat);
    EXPECT_FALSE(bus.inUse);
    EXPECT_EQ(bus.axisCount, 0);
    EXPECT_EQ(bus.api.Refresh, nullptr);
    // Which of the two libraries is used depends on the case, so both counters are added.
    EXPECT_EQ(brissel.Count("AddIOTwinCat") + withoutOpen.Count("AddIOTwinCat"), 0);
    EXPECT_EQ(link_.points, std::vector<int16_t>{});  // nor sent to the driver
    EXPECT_TRUE(FieldbusModuleLoaded(FieldbusModule::Controller));
    UnloadFieldbusModules();
    if (ownFolder) std::filesystem::remove(c.folder / "Dovrin.so");
  }
}

// With an empty module folder the loader must report the module as not loaded, although a library
// of that name is already in the process. With the right folder, Open must arrive in the library
// found there, and the impostor's trace stays empty both times.
TEST_F(FieldbusModulesTest, ASameNamedLibraryOnTheSearchPathIsNeverLoaded) {
  // Loaded by its path, its soname makes it the answer to any bare-name dlopen("Brissel.so").
  FakeModule impostor("Brissel", TestModuleFolder() / "search_path");
  ASSERT_TRUE(impostor.Valid());
  // RTLD_NOLOAD loads nothing; it gives a handle if the library is already in the process. That
  // handle adds a reference, which dlclose gives back.
  void* bare = dlopen("Brissel.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(bare, nullptr) << "the impostor is not reachable by its bare name";
  dlclose(bare);

  win32::testing::TempFolder empty;
  Settings().ModuloTwinCAT = 1;
  Boot(PointBlock(1, "T", "DIGITAL_INPUT", 23), empty.Path());
  LoadDriveModules();
  EXPECT_FALSE(FieldbusModuleLoaded(FieldbusModule::TwinCat));
  EXPECT_TRUE(impostor.Trace().empty());

  FakeModule brissel("Brissel");
  Boot(PointBlock(1, "T", "DIGITAL_INPUT", 23));
  LoadDriveModules();
  EXPECT_EQ(brissel.Count("OpenBrissel"), 1);
  EXPECT_TRUE(impostor.Trace().empty());
}

// TwinCAT is switched on but has no element, so its library is not called. For the other two,
// closing and unloading are separate steps: CloseBusModulesForShutdown calls Close and takes the
// bus out of use but keeps the library loaded; UnloadFieldbusModules frees it without a second
// Close and clears its entries.
TEST_F(FieldbusModulesTest, ABusWithoutPointsOrAxesLoadsNothingAndModulesAreClosedOnceAtShutdown) {
  FakeModule brissel("Brissel");
  FakeModule pellor("Pellor");
  FakeModule quarnel("Quarnel");
  Settings().ModuloTwinCAT = 1;
  Settings().ModuloPellor = 1;
  Settings().ModuloCanOpenDS = 1;
  Boot(PointBlock(1, "P", "DIGITAL_INPUT", 2928) + PointBlock(2, "C", "DIGITAL_INPUT", 129));
  LoadDriveModules();
  EXPECT_TRUE(brissel.Trace().empty());

  CloseBusModulesForShutdown();
  EXPECT_EQ(pellor.Count("ClosePellor"), 1);
  EXPECT_EQ(quarnel.Count("CloseCanOpenDS"), 1);
  EXPECT_FALSE(DriveBusOf(DriveBus::Pellor).inUse);
  EXPECT_TRUE(FieldbusModuleLoaded(FieldbusModule::Pellor));  // freed only after the joins
  UnloadFieldbusModules();
  EXPECT_EQ(pellor.Count("ClosePellor"), 1);
  EXPECT_FALSE(FieldbusModuleLoaded(FieldbusModule::Pellor));
  EXPECT_EQ(DriveBusOf(DriveBus::Pellor).io.LeggiInputBit, nullptr);
}

// ---- the other modules ----

TEST_F(FieldbusModulesTest, OtherModulesStore2211WhenOpenAndLogTheirMessageWhenNot) {
  struct Case {
    const char* name;
    const char* module;
    const char* openEntry;
    int openResult;
    // A pointer to member lets one loop set and read a different switch in each case.
    int16_t GeneralParameters::*moduleSwitch;
    int16_t expectedSwitch;
    const char* message;  // in the log, empty when none
    std::vector<std::string> trace;
  };
  // Success is not the same answer for all: Hilscher opens with nonzero, TCP-IO with 0, and
  // CANopen and HID refuse with nonzero. A refused module is closed if it has a close entry
  // (Farnet has none, so its trace ends at Open), its switch drops to 0 and its message is logged.
  // A module that opens gets 2211 in its switch.
  const Case cases[] = {
      {"Hilscher opens with nonzero",
       "Dunvar",
       "OpenHilscherBoard",
       1,
       &GeneralParameters::ModuloFieldBusHilscher,
       2211,
       "",
       {"OpenHilscherBoard 0"}},
      {"Hilscher 0",
       "Dunvar",
       "OpenHilscherBoard",
       0,
       &GeneralParameters::ModuloFieldBusHilscher,
       0,
       "Errore di comunicazione su IO digitali \"Fieldbus\"\r",
       {"OpenHilscherBoard 0", "CloseHilscherBoard 0"}},
      {"Softing refused, no close entry",
       "Farnet",
       "OpenSoftingBoard",
       1,
       &GeneralParameters::ModuloFieldBusSofting,
       0,
       "Errore di comunicazione su IO digitali \"Fieldbus\"\r",
       {"OpenSoftingBoard 0"}},
      {"TCP-IO: its CPUs after Open",
       "Tollmar",
       "OpenTollmar",
       0,
       &GeneralParameters::ModuloFieldBusTCP_IO,
       2211,
       "",
       {"OpenTollmar", "AddCPU 10.0.0.1 502 1 2 3 4 5 6", "AddCPU 10.0.0.2 503 0 0 8 0 0 8"}},
      {"CANopen master refused",
       "Brevan",
       "OpenBrevan",
       2,
       &GeneralParameters::ModuloFieldBusCanOpen,
       0,
       "Errore di comunicazione su IO digitali di rete\r",
       {"OpenBrevan sistema.txt", "CloseBrevan"}},
      {"HID refused",
       "Elvash",
       "OpenElvash",
       1,
       &GeneralParameters::ModuloHID,
       0,
       "Human Interface Device non avviato\r",
       {"OpenElvash", "CloseElvash"}},
  };
  // Filled once for all cases. The Tollmar trace shows the entries, one AddCPU line per CPU in
  // table order, after Open.
  FieldbusCpuTable& cpus = FieldbusCpus();
  cpus.NumeroCPU = 2;
  cpus.cpus[0] = FieldbusCpu{"10.0.0.1", 502, 1, 2, 3, 4, 5, 6};
  cpus.cpus[1] = FieldbusCpu{"10.0.0.2", 503, 0, 0, 8, 0, 0, 8};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModule module(c.module);
    ASSERT_TRUE(module.Valid());
    module.SetResult(c.openEntry, c.openResult);
    Boot("");
    // Removes whatever was logged so far, so the checks below speak of LoadOtherModules alone.
    std::filesystem::remove(machine_.SystemFile(kEventLogFileName));
    Settings().*c.moduleSwitch = 1;
    LoadOtherModules();
    EXPECT_EQ(Settings().*c.moduleSwitch, c.expectedSwitch);
    EXPECT_EQ(module.Trace(), c.trace);
    if (*c.message != '\0') {
      EXPECT_NE(Log().find(c.message), std::string::npos) << Log();
    } else {
      EXPECT_EQ(Log().find("Errore"), std::string::npos) << Log();
    }
    UnloadFieldbusModules();
    Settings().*c.moduleSwitch = 0;
  }
}

// The load fails before there is an Open to call. The switch must still drop from 1 to 0, as after
// a refusal, or it would go on asking for a module that is not there.
TEST_F(FieldbusModulesTest, AMissingOtherModuleSwitchesItselfOff) {
  win32::testing::TempFolder empty;
  Settings().ModuloHID = 1;
  Boot("", empty.Path());
  LoadOtherModules();
  EXPECT_EQ(Settings().ModuloHID, 0);
  EXPECT_FALSE(FieldbusModuleLoaded(FieldbusModule::Hid));
}

// ---- ETEL ----

TEST_F(FieldbusModulesTest, EtelAxesAreRegisteredAndAllRefusedUnloadTheModule) {
  // ETEL has a loader function of its own and keeps its axis count in the global EtelAxisCount,
  // not in a DriveBusState. The axis X, on board 2, does not appear in the trace.
  FakeModule caldor("Caldor");
  machine_.WriteSystemFile(
      "Correz.txt", Crlf({"PHYSICAL_AXIS_NAME(CORRECTED=\"E1\",INPUT=\"E1\")", "{", "1=2", "}"}));
  Settings().FileCorrezionePath = SettingsFilePath("Correz.txt");
  Boot(AxisBlock("E1", 262) + AxisBlock("X", 2) + AxisBlock("E2", 262));
  LoadEtelModule();
  EXPECT_EQ(caldor.Trace(), (std::vector<std::string>{"OpenCaldor handle=0 lock", "AddDriveEtel E1",
                                                      "AddDriveEtel E2", "StopAddDriveEtel",
                                                      "CorrectionDriveEtel -18"}));
  EXPECT_TRUE(DriveModuleOpen(DriveModule::Etel));
  UnloadFieldbusModules();
  EXPECT_EQ(caldor.Count("CloseCaldor"), 1);

  // A new handle on the same library clears the trace, so the second one begins at OpenCaldor
  // again. Error 9 lets the registration go on to E2, but with no axis left the module is closed
  // and unloaded; the TwinCAT module whose axes were all refused stayed open to serve its point.
  FakeModule again("Caldor");
  again.SetResult("AddDriveEtel", -1);
  again.SetResult("AddDriveEtel.error", 9);
  Boot(AxisBlock("E1", 262) + AxisBlock("E2", 262));
  LoadEtelModule();
  EXPECT_EQ(again.Trace(), (std::vector<std::string>{"OpenCaldor handle=0 lock", "AddDriveEtel E1",
                                                     "AddDriveEtel E2", "CloseCaldor"}));
  EXPECT_EQ(EtelAxisCount, 0);
  EXPECT_FALSE(FieldbusModuleLoaded(FieldbusModule::Etel));
  EXPECT_FALSE(DriveModuleOpen(DriveModule::Etel));
}

// ---- settings ----

TEST_F(FieldbusModulesTest, MissingLoaderKeysAreWrittenBackAndTheSampleSwitchMayNameAnOutput) {
  // SAMPLE is output 12 and is stored by its number, while POWER, input 3, is stored as slot 2.
  // The delay 1.5 becomes 15, so it is kept in tenths. The file is read again at the end because
  // the defaults of absent keys are written into it.
  Boot(PointBlock(12, "SAMPLE", "DIGITAL_OUTPUT", 2) + PointBlock(3, "POWER", "DIGITAL_INPUT", 2),
       TestModuleFolder(),
       Crlf({"NUMBER_SAMPLE_SWITCH_PORT=SAMPLE", "SegnalePotenza=POWER", "RitardoPotenza=1.5",
             "DAVRO_ModulesNumber=4"}));
  const FieldbusLoaderSettingsState& s = FieldbusLoaderSettings();
  EXPECT_EQ(DeviceLinkSettings().SampleSwitchPort, 12);
  EXPECT_EQ(Settings().NUMBER_SAMPLE_SWITCH_PORT, 12);
  EXPECT_EQ(s.powerSignalSlot, 2);
  EXPECT_EQ(s.powerDelay, 15);
  EXPECT_EQ(s.DAVRO_ModulesNumberEnd, 4);  // defaults to DAVRO_ModulesNumber
  EXPECT_EQ(s.TempoPrecisoTMM, 1000);
  EXPECT_EQ(s.moduleFolder, TestModuleFolder());
  const std::string sistema = server_testing::ReadWholeFile(machine_.SystemFile("sistema.txt"));
  for (const char* line :
       {"DAVRO_ModulesNumberEnd=4", "Tarvik_IOErrFineCnt=0", "TempoScansioneFieldBusMS=10",
        "TempoPrecisoTMM=1000", "FALSETRUE_LOGIC_SegnalePotenza=1"}) {
    EXPECT_NE(sistema.find(line), std::string::npos) << line;
  }
}

// count is the highest number defined, not how many points there are: inputs 3 and 10 give 10,
// with slot 2 marked and slot 3 not. Table 0 holds the digital inputs, 1 the digital outputs and 3
// the analog outputs, where point 2 alone gives 2.
TEST_F(FieldbusModulesTest, PlcImageBookkeepingMarksTheDefinedSlots) {
  Boot(PointBlock(3, "A", "DIGITAL_INPUT", 2) + PointBlock(10, "B", "DIGITAL_INPUT", 2) +
       PointBlock(2, "C", "ANALOG_OUTPUT", 2));
  InitPlcImageBookkeeping();
  const PlcImageTable& inputs = PlcImage().tables[0];
  EXPECT_EQ(inputs.count, 10);
  EXPECT_EQ(inputs.defined[2], 1);
  EXPECT_EQ(inputs.defined[3], 0);
  EXPECT_EQ(inputs.slotIndex[9], 9);
  EXPECT_EQ(inputs.state.size(), 2u * kDigitalPointSlots);
  EXPECT_EQ(PlcImage().tables[1].count, 0);
  EXPECT_EQ(PlcImage().tables[3].count, 2);
}

// ---- callbacks ----

class ModuleCallbacksTest : public FieldbusModulesTest {
 protected:
  // A latched alarm would silence the error callbacks, and a stop shows only on a machine that was
  // running.
  ModuleCallbacksTest() {
    AlarmLatched = 0;
    MachineRunning = 1;
    MachineRunningChanged = 0;
  }
  // The base destructor unloads and frees once more after this one, so both calls have to bear
  // being run twice.
  ~ModuleCallbacksTest() override {
    UnloadFieldbusModules();
    FreeSystemElementTables();  // before the pools' check of what is left
    AlarmLatched = 0;
    RestoreDefaultModuleCallbackHooks();
  }
  int Count(const std::string& part) const {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  }
  server_testing::ExecutivePoolsEnvironment pools_;
  server_testing::FakeDeviceServices devices_;
};

// A report moves a command to its returnList if the token belongs to a command on the reporting
// bus's own wait list, and it spends the token. Two commands wait on the TwinCAT list and one on
// the CANopen list, so the test can tell a wrong match from no match. Token 0 is what a read gets
// and completes nothing.
TEST_F(ModuleCallbacksTest, DoneCompletesTheCommandOfItsTokenOnItsBusWaitListOnly) {
  FakeModule brissel("Brissel");
  Settings().ModuloTwinCAT = 1;
  Boot(AxisBlock("T1", 23));
  LoadDriveModules();
  auto fireDone = brissel.Entry<int (*)(int)>("FakeModuleFireDone");
  ASSERT_NE(fireDone, nullptr);

  // Each as offered to a module: a token of its own, never 0.
  CommandRecord* other = CommandPool.NewCommand(TwinCatWaitList);
  CommandRecord* reported = CommandPool.NewCommand(TwinCatWaitList);
  reported->returnList = ProcessStepList;
  CommandRecord* elsewhere = CommandPool.NewCommand(CanOpenWaitList);
  elsewhere->returnList = ProcessStepList;
  const int otherToken = IssueModuleToken(other);
  const int reportedToken = IssueModuleToken(reported);
  const int elsewhereToken = IssueModuleToken(elsewhere);
  EXPECT_NE(otherToken, 0);
  EXPECT_NE(reportedToken, otherToken);
  EXPECT_EQ(IssueModuleToken(nullptr), 0) << "a read";
  EXPECT_EQ(IssueModuleToken(other), otherToken) << "one command's offers share its token";

  ASSERT_EQ(fireDone(reportedToken), 1);
  EXPECT_EQ(reported->owner, ProcessStepList);
  EXPECT_EQ(reported->moduleToken, 0) << "spent by its report";
  EXPECT_EQ(other->owner, TwinCatWaitList);
  ASSERT_EQ(fireDone(elsewhereToken), 1);  // not on the TwinCAT list: ignored
  EXPECT_EQ(elsewhere->owner, CanOpenWaitList);
  ASSERT_EQ(fireDone(0), 1);
  EXPECT_EQ(other->owner, TwinCatWaitList) << "token 0 names nothing";

  // A late report after the record was given back and taken for another wait completes
  // nothing, whichever record the pool hands out.
  ASSERT_EQ(TimedWaitList->list.count, 0);
  CommandPool.MoveCommand(ProcessStepList, TimedWaitList, reported);
  CommandPool.DeleteFirstCommand(TimedWaitList);
  CommandRecord* again = CommandPool.NewCommand(TwinCatWaitList);
  again->returnList = ProcessStepList;
  ASSERT_EQ(fireDone(reportedToken), 1);
  EXPECT_EQ(again->owner, TwinCatWaitList);

  int canned = 0;
  // A command with a canned cycle is stepped and not completed, so it stays on the wait list after
  // its report. The spent token is then what keeps the second report from stepping it again.
  ModuleCallbackNeighbours().StepCannedCycle = [&](CommandRecord*) { ++canned; };
  other->cannedCycle = reinterpret_cast<void*>(1);
  DriveDoneCallbackTwinCat(otherToken);  // stays on the list: its token is spent
  DriveDoneCallbackTwinCat(otherToken);
  EXPECT_EQ(canned, 1);
  // The value 1 is a marker and points at nothing, so it is taken off before the pools are torn
  // down.
  other->cannedCycle = nullptr;
}

// The first report logs its text, starts the axis error task and latches the alarm; the second
// finds the latch set and does neither. The stop does not depend on the latch: TwinCAT and ETEL
// send one for each report, two in all, while the other three callbacks send none and leave the
// machine running.
TEST_F(ModuleCallbacksTest, ErrorsAreLoggedOnceAndTwinCatAndEtelStopTheMachineEveryTime) {
  struct Case {
    const char* name;
    void (*callback)(const char*, int);
    const char* axisText;  // the first report (axis A1, code 7)
    bool stops;
  };
  const Case cases[] = {
      {"TwinCAT", DriveErrorCallbackTwinCat, "Anomalia sistema TwinCAT asse :7\rNome  asse: A1",
       true},
      {"CANopen", DriveErrorCallbackCanOpen, "CanOPEN:7\rNome  asse: A1", false},
      {"Pellor", DriveErrorCallbackPellor, "Pellor:7\rNome  asse: A1", false},
      {"controller", DriveErrorCallbackController, "Stepper Motor:7\rNome  asse: A1", false},
      {"ETEL", DriveErrorCallbackEtel, "Anomalia sistema ETEL asse :7\rNome  asse: A1", true},
  };
  Settings().TimeBeforeSendErrorToGUIMs = 0;
  Boot(Crlf({"i=PHYSICAL_AXIS_NAME(\"A1\")", "b={", "TASKERRORPP=\"ERR\"", "e=}"}));
  std::vector<int> tasks;
  ModuleCallbackNeighbours().StartAxisErrorTask = [&](const AxisDefinition&, int code, int) {
    tasks.push_back(code);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(machine_.SystemFile(kEventLogFileName));
    tasks.clear();
    AlarmLatched = 0;
    MachineRunning = 1;
    // The recorder still holds the calls of the earlier cases, so each case counts from here.
    const size_t emergenciesBefore = devices_.Targets().size();
    c.callback("A1", 7);
    c.callback(nullptr, 8);  // latched: nothing more is logged
    EXPECT_EQ(Count(c.axisText), 1) << Log();
    EXPECT_EQ(Count(":8"), 0);
    EXPECT_EQ(tasks, std::vector<int>{7});
    EXPECT_EQ(AlarmLatched.load(), 1);
    EXPECT_EQ(devices_.Targets().size() - emergenciesBefore, c.stops ? 2u : 0u);
    EXPECT_EQ(MachineRunning, c.stops ? 0 : 1);
  }
}

// None of the three reports names a known axis, so there is no definition to start a task for. For
// TwinCAT the text depends on the name: NOAXIS gets the line with the axis, null gets the shorter
// text. The latch is cleared between reports, as it would silence the next one.
TEST_F(ModuleCallbacksTest, BusErrorsAndUnknownAxesAreLoggedWithoutATask) {
  Boot(AxisBlock("A1", 2));
  int tasks = 0;
  ModuleCallbackNeighbours().StartAxisErrorTask = [&](const AxisDefinition&, int, int) { ++tasks; };
  DriveErrorCallbackController(nullptr, 4);
  EXPECT_EQ(Count("Steppe Motor:4"), 1);
  AlarmLatched = 0;
  DriveErrorCallbackTwinCat("NOAXIS", 5);
  EXPECT_EQ(Count("Anomalia sistema TwinCAT asse :5\rNome  asse: NOAXIS"), 1);
  AlarmLatched = 0;
  DriveErrorCallbackTwinCat(nullptr, 6);
  EXPECT_EQ(Count("Anomalia sistema TwinCAT :6"), 1);
  EXPECT_EQ(tasks, 0);
}

// Within the delay the report is neither logged nor latched, so it cannot silence an error that
// comes after the delay. The stop goes out all the same.
TEST_F(ModuleCallbacksTest, EtelErrorsWithinTheDisplayDelayOnlyStopTheMachine) {
  Settings().TimeBeforeSendErrorToGUIMs = 30000;
  clock_->Advance(static_cast<uint64_t>(StartTickCount()) + 1000);  // within the delay
  Boot("");
  const size_t before = devices_.Targets().size();
  DriveErrorCallbackEtel(nullptr, 3);
  EXPECT_EQ(Count("ETEL"), 0);
  EXPECT_EQ(AlarmLatched.load(), 0);
  EXPECT_EQ(devices_.Targets().size() - before, 1u);
}

// A controller touch probe as the motion instruction leaves it at the controller: two result
// variables (G10, L2) for the axes X and Y, and a label.
class ControllerTouchTest : public ModuleCallbacksTest {
 protected:
  ControllerTouchTest() {
    Settings().TimeBeforeSendErrorToGUIMs = 0;
    Settings().ModuloController = 1;
    Boot(AxisBlock("S1", 528));
    LoadDriveModules();
    dovrin_.SetResult("IfDriveController", 1);
    fireDone_ = dovrin_.Entry<int (*)(int)>("FakeModuleFireDone");
    language_.AddProgram("C:\\PP\\TOUCH.PP", {{"", 1, "TCH"}, {"HERE", 1, "NOP"}}, "TOUCH.PP");
  }
  CommandRecord* Touch(const char* label) {
    // The pools and wait lists are shared with the threads that bring in reports, so the command
    // is built under ExecutiveLock. The lock is released on return, before the report is fired.
    win32::Guard guard(ExecutiveLock());
    CommandRecord* touch = CommandPool.NewCommand(ControllerWaitList);
    touch->commandCode = static_cast<int32_t>(MotionCode::Touch);
    touch->returnList = ProcessStepList;
    touch->instruction = &instruction_;
    touch->handle = AllocHandle(HandleKind::Task);
    touch->programContext = language_.OpenGpProgram("C:\\PP\\TOUCH.PP", "TOUCH.PP");
    EXPECT_TRUE(language_.GrowLocals(touch->programContext, 4));
    touch->programContext->programCounter = 1;  // at the TCH line
    // The result variables travel in an argument record of their own, whose data is read as a
    // MotionResultArgument. Variables and axes pair up by index: G10 takes the position of X, L2
    // that of Y.
    touch->resultArgument = ArgumentPool.NewArgument(ArgumentList);
    auto& result = *reinterpret_cast<MotionResultArgument*>(touch->resultArgument->data);
    result.count = 2;
    result.variables[0] = {'G', {}, 10};
    result.variables[1] = {'L', {}, 2};
    std::memcpy(result.axisNames[0], "X", 1);
    std::memcpy(result.axisNames[1], "Y", 1);
    // Copies at most one byte less than the field holds, which leaves the last byte for the
    // closing zero.
    std::memcpy(result.label, label, strnlen(label, sizeof result.label - 1));
    return touch;
  }
  // Fired from a thread of the module's own, as its callbacks arrive, with the token the
  // command was offered under.
  void FireFromModuleThread(CommandRecord* command) {
    // An issued token is used again and a new one made only if there is none. The join ensures the
    // report is finished before the test checks it. Do not call this with ExecutiveLock held: the
    // command is completed under that lock on the other thread, and the join would not return.
    const int token = command->moduleToken != 0 ? command->moduleToken : IssueModuleToken(command);
    std::thread module([&] { fireDone_(token); });
    module.join();
  }

  FakeModule dovrin_{"Dovrin"};
  server_testing::FakeLanguage language_;
  GpInstruction instruction_{};
  int (*fireDone_)(int) = nullptr;
};

TEST_F(ControllerTouchTest, TheProbeReadsItsPositionsBackThroughTheControllerAndJumps) {
  ASSERT_NE(fireDone_, nullptr);
  // Global variables outlast a test, so G10 is cleared first and the 10.25 must come from this
  // probe.
  GlobalVariables[10] = 0.0;
  CommandRecord* touch = Touch("HERE");
  dovrin_.ClearTrace();
  FireFromModuleThread(touch);
  EXPECT_EQ(dovrin_.Calls("IfDriveController 13"),
            std::vector<std::string>{"IfDriveController 13 n=2 kind=1 X Y"});
  EXPECT_EQ(GlobalVariables[10], 10.25);
  // L variables count from 1, so L2 is locals[1], whereas G10 is GlobalVariables[10].
  EXPECT_EQ(touch->programContext->locals[1], 20.25);
  EXPECT_EQ(touch->programContext->programCounter, 2);
  EXPECT_EQ(touch->owner, ProcessStepList);
  EXPECT_NE(touch->handle, 0);
  EXPECT_EQ(Count("Label di TOUCH"), 0);
}

// NOWHERE is not in the program, so the command does not go back to ProcessStepList although
// returnList names it. It leaves both lists, and the message carries the program's name and the
// label.
TEST_F(ControllerTouchTest, AMissingLabelIsLoggedTheHandleReleasedAndTheTaskEnds) {
  CommandRecord* touch = Touch("NOWHERE");
  FireFromModuleThread(touch);
  EXPECT_EQ(Count("Label di TOUCH non trovata\rNOWHERE\rPart Pogram:"), 1) << Log();
  EXPECT_EQ(ControllerWaitList->list.count, 0);
  EXPECT_EQ(ProcessStepList->list.count, 0) << "nobody waited: the task ended";
}

TEST_F(ControllerTouchTest, ReportsFromTwoModuleThreadsAtOnceEachCompleteTheirOwnCommandOnce) {
  FakeModule brissel("Brissel");
  Settings().ModuloTwinCAT = 1;
  // The constructor has loaded the controller alone. It is unloaded so that the new Boot can
  // register an axis on each of the two buses.
  UnloadFieldbusModules();
  Boot(AxisBlock("S1", 528) + AxisBlock("T1", 23));
  LoadDriveModules();
  auto fireTwinCat = brissel.Entry<int (*)(int)>("FakeModuleFireDone");
  auto fireController = dovrin_.Entry<int (*)(int)>("FakeModuleFireDone");
  std::map<CommandRecord*, int> completions;
  // Counts, then passes on to the real CompleteCommand, so the commands still reach their lists.
  // The map has no lock of its own and relies on ExecutiveLock being held when the hook is called.
  ModuleCallbackNeighbours().CompleteCommand = [&](CommandRecord* c) {
    ++completions[c];  // under ExecutiveLock
    CompleteCommand(c);
  };
  std::vector<CommandRecord*> twinCat;
  std::vector<CommandRecord*> controller;
  for (int i = 0; i < 20; ++i) {
    twinCat.push_back(CommandPool.NewCommand(TwinCatWaitList));
    controller.push_back(CommandPool.NewCommand(ControllerWaitList));
    twinCat.back()->returnList = ProcessStepList;
    controller.back()->returnList = ProcessStepList;
    // Tokens are issued before the threads start, and each thread reads those of its own bus's
    // commands. Twenty commands on each bus make the 40 entries expected in the map, each
    // completed once.
    IssueModuleToken(twinCat.back());
    IssueModuleToken(controller.back());
  }
  std::thread first([&] {
    for (CommandRecord* c : twinCat) fireTwinCat(c->moduleToken);
  });
  std::thread second([&] {
    for (CommandRecord* c : controller) fireController(c->moduleToken);
  });
  first.join();
  second.join();
  EXPECT_EQ(completions.size(), 40u);
  for (const auto& [command, times] : completions) {
    EXPECT_EQ(times, 1);
    EXPECT_EQ(command->owner, ProcessStepList);
  }
}

// The command gets its token after the close, so the token is not yet spent and it is the closed
// module that makes the report count for nothing: the touch stays on its wait list and no position
// is read. The library is still loaded through dovrin_, so its entry can be called.
TEST_F(ControllerTouchTest, AReportAfterTheModulesCloseChangesNothing) {
  CommandRecord* touch = Touch("HERE");
  CloseRemainingFieldbusModules();
  dovrin_.ClearTrace();
  FireFromModuleThread(touch);
  EXPECT_EQ(touch->owner, ControllerWaitList);
  EXPECT_TRUE(dovrin_.Calls("IfDriveController").empty());
}

}  // namespace
