/*
 * Connects the executive, the PLC and the language instructions to the services they call but do
 * not link to directly. InstallServerLanguages hands out pointers to objects of static lifetime
 * and fills shared tables of callbacks; UninstallServerLanguages puts nulls or defaults back. The
 * adapters in between mostly translate arguments, take the executive lock where programs are
 * opened, and pick the board that answers for drive nodes.
 */
#include "server/process/server_languages.h"

#include <string>

#include "platform/com/logind_shutdown.h"
#include "platform/win32/lock.h"
#include "platform/win32/shutdown_service.h"
#include "server/com/drill_list_methods.h"
#include "server/com/process_methods.h"
#include "server/com/system_status_methods.h"
#include "server/config/server_paths.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/etel_board.h"
#include "server/executive/board_mailbox.h"
#include "server/executive/comm_services.h"
#include "server/executive/task_registry.h"
#include "server/iso/cnc/cnc_program_load.h"
#include "server/language/automation_runtime.h"
#include "server/language/data_files.h"
#include "server/language/etel_instructions.h"
#include "server/language/machine_neighbours.h"
#include "server/language/plc_executor.h"
#include "server/language/plc_memory.h"
#include "server/language/plc_program.h"
#include "server/language/program_store.h"
#include "server/language/task_management.h"
#include "server/process/server_teardown.h"
#include "server/records/server_globals.h"

namespace {

// The boot programs: the automation program and the PLC program.
class ServerStartupLanguages final : public StartupLanguages {
 public:
  // The function behind it takes a writable character buffer, so it gets a copy and the caller's
  // const name stays out of its reach.
  bool IsProgramRunning(const std::string& name) override {
    std::string copy = name;
    return ::IsProgramRunning(copy.data()) != 0;
  }
  // The program's name is what follows the last backslash, so C:\gp\start.gp opens as start.gp; a
  // path without one serves as its own name. A forward slash does not split it. On failure the
  // context, if asked for, is set to null and the result is false.
  bool OpenGpProgram(const std::string& path, ExecutionContext** context) override {
    const size_t slash = path.rfind('\\');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Taken after the name is cut out, so the lock covers only the opening itself.
    win32::Guard guard(ExecutiveLock());
    ExecutionContext* opened = ::OpenGpProgram(path.c_str(), name.c_str());
    if (context != nullptr) *context = opened;
    return opened != nullptr;
  }
  // Same contract as OpenGpProgram, but the name goes through as given, without splitting off a
  // folder.
  bool LoadPlcProgram(const std::string& name, ExecutionContext** context) override {
    win32::Guard guard(ExecutiveLock());
    ExecutionContext* loaded = ::LoadPlcProgram(name.c_str());
    if (context != nullptr) *context = loaded;
    return loaded != nullptr;
  }
  // As a PLC start by ExecSubSystemProcess: the first scan to come, the counters cleared.
  void ResetPlcScanState() override {
    PlcRunState().runFlag = 1;
    PlcRunState().scanCounters[0] = 0;
    PlcRunState().scanCounters[1] = 0;
  }
  void ReadPlcInputs() override { ::ReadPlcInputs(); }
  bool Available() const override { return true; }
};

// Static because SetStartupLanguages receives its address, which must stay valid until the
// uninstall.
ServerStartupLanguages g_startup;

// The PLC's TCNC: the ISO program start of a CNC head, as ExecSubSystemProcess gives it.
int16_t StartCncProgram(const char* path, const char* name, const double (&parameters)[3]) {
  // Sets only path, name and the three start values; the remaining fields keep the defaults of
  // IsoStartRequest, unlike the machine instruction's start below, which also gives head, mode and
  // parent. The loader's result is returned unchanged.
  IsoStartRequest request;
  request.fullName = path;
  request.name = name;
  for (int k = 0; k < 3; ++k) request.startDoubles[k] = parameters[k];
  return IsoLoaders().LoadIsoProgramCnc(request);
}

// What the machine-management instructions reach above the language.
void InstallMachineNeighbours() {
  MachineNeighbours& n = MachineInstructionNeighbours();
  // SubSystemOps() here and IsoLoaders() below are looked up when an instruction runs, not now, so
  // what they return may still be replaced after this installation.
  n.resetSercosErrors = [] { SubSystemOps().ResetSercosErrors(); };
  n.pollDriveNodes = [] { SubSystemOps().PollDriveNodes(); };
  n.bindDrillLibrary = [] { return BindDrillLibrary(); };
  n.stopFieldbusAndTasks = [](CommandRecord* keep) { StopFieldbusAndTasks(keep); };
  // Copies the language's start record field by field into the loader's request. A field added to
  // IsoProgramStart does not reach the loader until it is copied here too.
  n.loadIsoProgramCnc = [](const IsoProgramStart& start) -> int {
    IsoStartRequest request;
    request.fullName = start.path;
    request.name = start.name;
    request.startDoubles[0] = start.d1;
    request.startDoubles[1] = start.d2;
    request.startDoubles[2] = start.d3;
    request.mode = static_cast<int>(start.startFlags);
    request.startInteger = start.restartBlock;
    request.head = start.head;
    request.inputs = start.inputs;
    request.inputCount = start.inputCount;
    request.parent = start.parent;
    request.callerCode = static_cast<int32_t>(start.completionCode);
    request.startDepth = 1;
    return IsoLoaders().LoadIsoProgramCnc(request);
  };
  // The head narrows to 16 bits and the completion code turns signed, as ReloadIsoProgramCnc takes
  // them.
  n.reloadIsoProgramCnc = [](const std::string& block, int32_t head, CommandRecord* parent,
                             uint32_t code) -> int {
    return ReloadIsoProgramCnc(block, static_cast<int16_t>(head), parent,
                               static_cast<int32_t>(code));
  };
  // SDW switches the PC off only where the registry allows it.
  static com::bus::LogindShutdownService logind;
  // The permission is read once, here, so the server paths must be loaded before the installation,
  // and a later change has no effect until the next one. The service is a static object because
  // only its address is handed over; null leaves no service installed.
  win32::SetShutdownService(Paths().AllowPowerOff ? &logind : nullptr);
}

// The ETEL node road of the machine instructions without the ETEL module: the Brodda board's
// mailbox when that board is the machine's, else the DSTEB3 board's request channels.
class BoardNodeRoad final : public DriveNodeOperations {
 public:
  void SetNodeValue(int node, int sequence, int a, int b) override {
    // The flag is tested on each call rather than at installation, so the road follows whichever
    // board the flags name at that moment. The other methods do the same.
    if (DeviceFlags().brodda) {
      mailbox::SetDriveNodeValue(node, sequence, a, b);
    } else {
      etel::SetEtelNodeValue(node, sequence, a, b);
    }
  }
  uint32_t GetNodeStatus(int node) override {
    // Starts at 0, so a board call that writes no status yields 0 rather than an undefined value.
    uint32_t status = 0;
    if (DeviceFlags().brodda) {
      mailbox::GetNodeStatus(node, &status);
    } else {
      etel::GetEtelNodeStatus(node, &status);
    }
    return status;
  }
  void WriteNodeRegister(int node, int kind, int index, int subindex, int value) override {
    if (DeviceFlags().brodda) {
      mailbox::WriteNodeRegister(node, kind, index, subindex, value);
    } else {
      etel::WriteEtelNodeRegister(node, kind, index, subindex, value);
    }
  }
  // The two boards deliver the value through different types, hence two variables. The mailbox's
  // unsigned word keeps its bits in the cast: 0xFFFFFFFF is returned as -1.
  int32_t ReadNodeRegister(int node, int kind, int index, int subindex) override {
    uint32_t value = 0;
    if (DeviceFlags().brodda) {
      mailbox::ReadNodeRegister(node, kind, index, subindex, &value);
      return static_cast<int32_t>(value);
    }
    int32_t read = 0;
    etel::ReadEtelNodeRegister(node, kind, index, subindex, &read);
    return read;
  }
};
// Static for the same reason as g_startup: its address stays registered until
// SetDriveNodeOperations(nullptr).
BoardNodeRoad g_boardNodes;

}  // namespace

// Needs the server paths in place, since InstallMachineNeighbours consults them. Call it before a
// boot program is opened or an instruction can run, as both go through what is set here.
void InstallServerLanguages() {
  SetLanguageRuntime(&TheAutomationRuntime());
  SetStartupLanguages(&g_startup);
  SetPlcCncProgramStart(StartCncProgram);
  InstallMachineNeighbours();
  SetDriveNodeOperations(&g_boardNodes);
  SetCommServiceNumberParser(&ParseNumberList);
  // A task stopped by the language resets the device its queued request was talking to.
  TaskServiceResets& resets = TaskServiceNeighbours();
  resets.ResetGsmModemState = [] { ResetGsmModemState(); };
  resets.ResetTelephonyState = [] { ResetTelephonyState(); };
  resets.ResetX10ModemState = [] { ResetX10ModemState(); };
}

// Undoes the installation roughly backwards, with the language runtime, which was set first, going
// last. Nothing is locked or waited for here, so tasks that could still call through these hooks
// must have ended before.
void UninstallServerLanguages() {
  // Cleared on its own because the shutdown service is held outside the neighbours table, and
  // resetting that table would leave it registered.
  win32::SetShutdownService(nullptr);
  RestoreDefaultTaskServiceResets();
  SetCommServiceNumberParser(nullptr);
  // A default-constructed table replaces all the callbacks at once, so an entry added to the
  // installation needs no line of its own here.
  MachineInstructionNeighbours() = MachineNeighbours();
  SetDriveNodeOperations(nullptr);
  SetPlcCncProgramStart(nullptr);
  SetStartupLanguages(nullptr);
  SetLanguageRuntime(nullptr);
}
