#include "server/devicelink/ethercat_line.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modules/ethercat/records/ec_records.h"
#include "platform/win32/clock.h"
#include "platform/win32/device.h"
#include "platform/win32/hpet_device.h"
#include "platform/win32/module_loader.h"
#include "platform/win32/notifier.h"
#include "platform/win32/periodic_timer.h"
#include "platform/win32/service_manager.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/devicelink/device_discovery.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/driver_protocol.h"
#include "server/devicelink/ethercat_remap.h"
#include "server/devicelink/fieldbus_exchange.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/devicelink/mac_addresses.h"
#include "server/records/general_parameters.h"

namespace {

constexpr const char* kDriverCaption = "EtherCAT_Driver";
constexpr const char* kMacCaption = "DAVRO_Driver";
constexpr const char* kDeviceCaption = "EtherCAT";
constexpr uint32_t kNameBytes = 512;
constexpr int kNameSlots = 10;
constexpr uint32_t kFileBuffer = 256;

// The modules' entries, of their exact types (the execution device is the same record).
using ethercat::EcDeviceConf;
using Void = void (*)();
using Carica = int (*)(const char*);
using CreaConf = int (*)(EcDeviceConf**);
using DeleteConf = int (*)(EcDeviceConf*);
using Dammi = int (*)(EcDeviceConf*, uint8_t**, int*);
using Cancella = int (*)();
using IntVoid = int (*)();
using Copia = int (*)(EcDeviceConf*, EcDeviceConf*);
using Nomi = int (*)(char*, int*);
using SetMac = int (*)(EcDeviceConf*, const uint8_t*);
using DeviceCall = int (*)(EcDeviceConf*);
using MasterOf = ethercat::EcMasterConf* (*)(EcDeviceConf*);
using RequestState = int (*)(ethercat::EcMasterConf*, unsigned);
using DataSize = int (*)(EcDeviceConf*, int);
using DataPtr = uint8_t* (*)(EcDeviceConf*, int, int);

// The user-mode master's start-up: PREOP asked for on the first tick, OP 10 ticks later, the
// cyclic exchange 10 ticks after that.
constexpr int32_t kStartupTicks = 10;
struct UserMaster {
  int32_t state = 0;  // 1, 2, 3, then 0 for the cycle
  int32_t ticks = 0;
  std::unique_ptr<win32::PeriodicTimer> timer;
  bool hooked = false;  // the field-bus tick's EtherCAT hooks are ours
};
UserMaster& User() {
  static UserMaster user;
  return user;
}

struct Modules {
  std::unique_ptr<win32::LoadedModule> config, execute;
  EcDeviceConf* configuration = nullptr;  // the configuration object
  EcDeviceConf* device = nullptr;         // the execution device object
};

Modules& Line() {
  static Modules modules;
  return modules;
}

EtherCatLineState& State() {
  static EtherCatLineState state;
  return state;
}

void Warn(const char* caption, const char* text) {
  win32::CurrentNotifier().MessageBox(caption, text);
}

template <class F>
F Entry(const std::unique_ptr<win32::LoadedModule>& module, const char* name) {
  return module != nullptr ? module->Bind<F>(name) : nullptr;
}

// A request whose answer byte must be 1; warns with text when the request itself fails.
bool Send(DriverIoControl code, const void* in, uint32_t inLength, const char* caption,
          const char* text) {
  uint8_t answer = 0;
  if (!SetupRequest(DriverDevice().main, code, in, inLength, &answer, 1)) {
    Warn(caption, text);
    return false;
  }
  return answer == 1;
}

void DeleteObjects() {
  Modules& m = Line();
  if (m.configuration != nullptr) {
    if (auto del = Entry<DeleteConf>(m.config, "DeleteEcDeviceConf")) del(m.configuration);
    m.configuration = nullptr;
  }
  if (m.device != nullptr) {
    if (auto del = Entry<DeleteConf>(m.execute, "DeleteEcDeviceExecute")) del(m.device);
    m.device = nullptr;
  }
}

bool LoadModules() {
  Modules& m = Line();
  win32::ModuleLoader loader(ModuleFolder());  // PathModuli, as the field-bus modules
  m.config = loader.Load("VelomarchEtherCATConfig");
  if (m.config == nullptr) return false;
  auto openConfig = Entry<Void>(m.config, "ApriConfDLL");
  if (openConfig == nullptr) {
    m.config.reset();
    return false;
  }
  openConfig();
  m.execute = loader.Load("VelomarchEtherCATExecute");
  auto openExecute = Entry<IntVoid>(m.execute, "ApriExecuteDLL");
  if (openExecute == nullptr) {
    m.execute.reset();
    if (auto close = Entry<Void>(m.config, "ChiudiConfDLL")) close();
    m.config.reset();
    return false;
  }
  openExecute();
  State().moduleLoaded = true;
  return true;
}

// The configuration of EtherCAT_File; false when it failed to load ("0" or empty: none, true).
bool LoadConfiguration(const std::string& file) {
  Modules& m = Line();
  if (file.empty() || file == "0") return true;
  auto load = Entry<Carica>(m.config, "CaricaEcDeviceConf");
  if (load == nullptr || load(file.c_str()) != 1) return false;
  if (auto crea = Entry<CreaConf>(m.config, "CreaEcDeviceConf")) crea(&m.configuration);
  if (auto crea = Entry<CreaConf>(m.execute, "CreaEcDeviceExecute")) crea(&m.device);
  if (auto copia = Entry<Copia>(m.execute, "CopiaEcDeviceConfEcDeviceExecute")) {
    copia(m.configuration, m.device);
  }
  LoadEtherCatRemap();
  State().configurationLoaded = true;
  return true;
}

bool MacConfigured(const MacAddress& mac) {
  for (uint8_t b : mac) {
    if (b != 0) return true;
  }
  return false;
}

// The high-precision timer's device, open from the set-up of mode 10 until the close.
win32::DeviceHandle& Hpet() {
  static win32::DeviceHandle handle = 0;
  return handle;
}

win32::ServiceManager& Services() {
  static win32::ServiceManager services;
  return services;
}

// Installed when missing (tried twice), then started; 1 when it runs.
int StartHpetService() {
  win32::ServiceControl& services = Services();
  if (!services.OpenManager()) return 0;
  const auto create = [&] {
    return services.Create(win32::kHpetServiceName, win32::kHpetDisplayName,
                           win32::kHpetDriverFile);
  };
  if (!services.IsRegistered(win32::kHpetServiceName) && !create() && !create()) {
    services.CloseManager();
    return 0;
  }
  if (!services.OpenService(win32::kHpetServiceName)) {
    services.CloseManager();
    return 0;
  }
  bool running = false;
  int result = 1;
  if (!services.QueryRunning(running) || !running) {
    const uint32_t error = services.Start();
    if (error != 0 && error != win32::kErrorServiceAlreadyRunning &&
        error != win32::kErrorAlreadyExists) {
      result = 0;
    }
  }
  services.CloseService();
  services.CloseManager();
  return result;
}

// Mode 10: the kernel master paced by the high-precision timer (selector 2) once its service
// runs and its device took the cycle; else a warning and mode 1's own pacing (selector 0).
// A device that refuses the set-up would never pace the line: it counts as not made.
void StartHpetLine() {
  win32::RegisterHpetService();  // this system's timer driver
  State().busInitSelector = 2;
  if (StartHpetService() != 1) {
    State().busInitSelector = 0;
    Warn(kDriverCaption, "HPET NOT INSTALLED");
    return;
  }
  Hpet() = win32::Devices().Open(win32::kHpetDeviceName);
  const int32_t setup[2] = {Settings().EtherCAT_Interrupt_20_21_22_23, Settings().Campionatura};
  if (Hpet() == 0 || !win32::Devices().IoControl(Hpet(), win32::kHpetSetupRequest, setup,
                                                 sizeof setup, nullptr, 0, nullptr)) {
    if (Hpet() != 0) win32::Devices().Close(Hpet());
    Hpet() = 0;
    State().busInitSelector = 0;
    Warn(kDriverCaption, "HPET NOT CREATED");
  }
}

// The module's adapter names as the driver takes them (count, then 512-byte entries); empty
// after the warning when the module cannot list them.
std::vector<uint8_t> AdapterNameList(Modules& m) {
  std::vector<uint8_t> list;
  std::vector<char> names(kNameSlots * kNameBytes, 0);
  int count = 0;
  auto nomi = Entry<Nomi>(m.execute, "CaricaNomiAdapter");
  if (nomi != nullptr && nomi(names.data(), &count) != 0 && count >= 0 && count <= kNameSlots) {
    list.resize(4 + static_cast<size_t>(count) * kNameBytes);
    std::memcpy(list.data(), &count, 4);
    std::memcpy(list.data() + 4, names.data(), static_cast<size_t>(count) * kNameBytes);
  } else {
    Warn(kDriverCaption, "KO_ADAPTER_LOAD");
  }
  return list;
}

// The kernel master's set-up: mode 1's line on the first port, or mode 2's second line on the
// second port (the address alone; macWarning names the port when its request fails).
void KernelLineSetUp(const MacAddress& mac, const char* macWarning) {
  Modules& m = Line();
  // The RTL8139 card carries the line itself: no packet driver to install, no adapter to name.
  const bool card = DeviceFlags().rtl8139;
  if (auto install = Entry<IntVoid>(m.execute, "InstallEtherCATDriver"); !card && install) {
    install();
  }
  if (State().configurationLoaded) {
    if (!Send(DriverIoControl::EcatRemapTables, EtherCatRemapTables(), kEtherCatRemapBytes,
              kDriverCaption, "KO_CARICA_LE_MAPPE")) {
      return;
    }
    uint8_t* area = nullptr;
    int size = 0;
    auto dammi = Entry<Dammi>(m.config, "DammiEcDeviceConf");
    if (dammi != nullptr) dammi(m.configuration, &area, &size);
    std::vector<uint8_t> copy;
    if (area != nullptr && size > 0) copy.assign(area, area + size);
    if (auto cancella = Entry<Cancella>(m.config, "CancellaAreaEcDeviceConf"); area != nullptr) {
      if (cancella != nullptr) cancella();
    }
    if (copy.size() >= mac.size() && MacConfigured(mac)) {
      std::memcpy(copy.data(), mac.data(), mac.size());
    }
    if (!Send(DriverIoControl::EcatConfiguration, copy.data(), static_cast<uint32_t>(copy.size()),
              kDriverCaption, "KO_TRASFERISCI_CONFIGURAZIONE")) {
      return;
    }
  } else if (!Send(DriverIoControl::EcatConfiguration, mac.data(), mac.size(), kMacCaption,
                   macWarning)) {
    return;
  }
  // The adapter names: the module's list (at most ten), or none when it cannot list them;
  // the card's request goes without a list.
  std::vector<uint8_t> list;
  if (!card) list = AdapterNameList(m);
  if (!Send(DriverIoControl::EcatAdapterNames, list.empty() ? nullptr : list.data(),
            static_cast<uint32_t>(list.size()), kDriverCaption, "KO_CARICA_GLI_ADAPTER")) {
    return;
  }
  uint8_t answer = 0;
  if (!SetupRequest(DriverDevice().main, DriverIoControl::EcatBusInit, &State().busInitSelector, 1,
                    &answer, 1)) {
    Warn(kDriverCaption, "KO_BUS_INIZIALIZE");
  }
  State().lineStarted = true;
}

// Modes other than 1 and 2: the execution module's master, driven from the server's tick.
void StartUserModeMaster() {
  Modules& m = Line();
  const MacAddress& mac = MacAddresses().FirstPort;
  if (MacConfigured(mac)) {
    if (auto set = Entry<SetMac>(m.execute, "SetMacAddressEcDeviceExecute"))
      set(m.device, mac.data());
  }
  auto open = Entry<DeviceCall>(m.execute, "OpenEcDeviceExecute");
  if (open == nullptr || open(m.device) == -1) {
    Warn(kDeviceCaption, "Failed to open EtherCAT device");
    CloseEtherCat();
    return;
  }
  User().state = 1;
  User().ticks = 0;
  // The line's points stand in the field-bus exchange area, mapped here when no field-bus
  // module did: without it the remaps copy nothing and every output goes out as zero.
  MapExchangeAreaIfNone();
  FieldBusExchangeNeighbours().EtherCatExecuteLoaded = [] { return Line().execute != nullptr; };
  FieldBusExchangeNeighbours().ExchangeEtherCatOnce = [] { ExchangeEtherCatOnce(); };
  User().hooked = true;
  // The field-bus tick exchanges when it runs on the multimedia timer; else a timer of ours.
  if (ExchangeTimer().kind != ExchangeTimerKind::Multimedia) {
    User().timer = std::make_unique<win32::PeriodicTimer>(win32::CurrentClock());
    if (!User().timer->Start(1, [] { ExchangeEtherCatOnce(); })) User().timer.reset();
  }
  State().lineStarted = true;
}

// Mode 2: the external module (Kolvane) and its images, 8192 bytes each.
constexpr uint32_t kExternalImageBytes = 8192;
using OpenExternal = int (*)(const char*, const uint8_t*, int32_t*, int32_t*);
using ExchangeIn = int (*)(uint8_t*, uint32_t*);
using ExchangeOut = int (*)(const uint8_t*, uint32_t*);
struct ExternalModule {
  bool active = false;  // mode 2 was started: the exchange and the close take its branch
  std::unique_ptr<win32::LoadedModule> module;
  OpenExternal open = nullptr;
  IntVoid close = nullptr;
  ExchangeIn input = nullptr;
  ExchangeOut output = nullptr;
  int32_t inputSize = 0, outputSize = 0;
  uint8_t inputs[kExternalImageBytes]{};
  uint8_t outputs[kExternalImageBytes]{};
  std::unique_ptr<win32::PeriodicTimer> timer;
};
ExternalModule& External() {
  static ExternalModule external;
  return external;
}

void ExchangeExternalOnce() {
  ExternalModule& e = External();
  if (e.module == nullptr) return;
  // The module is told the room of the server's images on every call, whatever size it
  // reported before: an image larger than 8192 bytes is cut, never written past.
  if (e.input != nullptr) {
    uint32_t room = kExternalImageBytes;
    e.input(e.inputs, &room);
    e.inputSize = static_cast<int32_t>(room);
    RemapEtherCatInputs(e.inputs, static_cast<int32_t>(std::min(room, kExternalImageBytes)));
  }
  if (e.output != nullptr) {
    const uint32_t size =
        std::min(static_cast<uint32_t>(std::max(e.outputSize, 0)), kExternalImageBytes);
    RemapEtherCatOutputs(e.outputs, static_cast<int32_t>(size));
    uint32_t room = kExternalImageBytes;
    e.output(e.outputs, &room);
    e.outputSize = static_cast<int32_t>(room);
  }
}

void StartExternalModule() {
  ExternalModule& e = External();
  e.active = true;
  win32::ModuleLoader loader(ModuleFolder());
  e.module = loader.Load("Kolvane");
  if (e.module == nullptr) return;
  e.open = Entry<OpenExternal>(e.module, "OpenKolvane");
  e.close = Entry<IntVoid>(e.module, "CloseKolvane");
  e.input = Entry<ExchangeIn>(e.module, "ExchangeInputEtherCATArea");
  e.output = Entry<ExchangeOut>(e.module, "ExchangeOutputEtherCATArea");
  const std::string file =
      ReadSetting(Paths().FileSistemaTxt, "ParametriGenerali", "EtherCAT_File", "0", kFileBuffer);
  if (!file.empty() && file != "0") {
    if (e.open != nullptr &&
        e.open(file.c_str(), MacAddresses().FirstPort.data(), &e.inputSize, &e.outputSize) == 0) {
      Warn(kDeviceCaption, "Failed to open EtherCAT device");
      return;
    }
    // As on the user-mode line: the remaps copy from and into the exchange area.
    MapExchangeAreaIfNone();
    LoadEtherCatRemap();
    FieldBusExchangeNeighbours().EtherCatExecuteLoaded = [] {
      return External().module != nullptr;
    };
    FieldBusExchangeNeighbours().ExchangeEtherCatOnce = [] { ExchangeEtherCatOnce(); };
    User().hooked = true;
    if (ExchangeTimer().kind != ExchangeTimerKind::Multimedia) {
      e.timer = std::make_unique<win32::PeriodicTimer>(win32::CurrentClock());
      if (!e.timer->Start(1, [] { ExchangeEtherCatOnce(); })) e.timer.reset();
    }
    State().lineStarted = true;
  }
  // The second line: the kernel master on the second port, set up when that port has an
  // address or the RTL8139 card carries it; no description is read for it.
  if (!MacConfigured(MacAddresses().SecondPort) && !DeviceFlags().rtl8139) return;
  if (!LoadModules()) return;
  DeleteObjects();
  KernelLineSetUp(MacAddresses().SecondPort, "KO_TRASFERISCI_MAC_ADDRESS_2");
}

void CloseExternalModule() {
  ExternalModule& e = External();
  if (e.timer != nullptr) {
    e.timer->Kill();
    e.timer.reset();
    win32::SleepOnClock(20);
  }
  if (e.module != nullptr) {
    if (e.close != nullptr) e.close();
    e.module.reset();
    FreeEtherCatRemap();
  }
  e = ExternalModule{};
}

}  // namespace

const EtherCatLineState& EtherCatLine() { return State(); }

void ExchangeEtherCatOnce() {
  Modules& m = Line();
  UserMaster& user = User();
  if (External().active) {
    ExchangeExternalOnce();
    return;
  }
  if (m.execute == nullptr || m.device == nullptr) return;
  // Asks the master for an AL state and moves on to next; a tick without a master waits.
  auto ask = [&](unsigned state, int32_t next) {
    auto of = Entry<MasterOf>(m.execute, "GetMasterPointerExecute");
    ethercat::EcMasterConf* to = of != nullptr ? of(m.device) : nullptr;
    if (to == nullptr) return;
    if (auto r = Entry<RequestState>(m.execute, "RequestStateMasterExecute")) r(to, state);
    user.state = next;
    user.ticks = 0;
  };
  switch (user.state) {
    case 1:
      ask(2, 2);
      return;
    case 2:
      if (++user.ticks >= kStartupTicks) ask(8, 3);
      return;
    case 3:
      if (++user.ticks >= kStartupTicks) user.state = 0;
      return;
    default:
      break;
  }
  if (auto onTimer = Entry<DeviceCall>(m.execute, "OnTimerEcDeviceExecute")) onTimer(m.device);
  auto size = Entry<DataSize>(m.execute, "ProcessDataSizeEcDeviceExecute");
  auto pointer = Entry<DataPtr>(m.execute, "ProcessDataPtrEcDeviceExecute");
  if (size != nullptr && pointer != nullptr) {
    // Each image with its own size: the module's images are no larger than it says.
    if (uint8_t* inputs = pointer(m.device, 0, 0)) {
      RemapEtherCatInputs(inputs, size(m.device, 0));
      const int outputSize = size(m.device, 1);
      if (uint8_t* outputs = pointer(m.device, 1, 0); outputs != nullptr && outputSize > 0) {
        RemapEtherCatOutputs(outputs, outputSize);
      }
    }
  }
  if (auto get = Entry<DeviceCall>(m.execute, "GetIoStateEcDeviceExecute")) get(m.device);
  if (auto start = Entry<DeviceCall>(m.execute, "StartIoEcDeviceExecute")) start(m.device);
}

void StartEtherCat() {
  GeneralParameters& settings = Settings();
  if (settings.EtherCAT == 0) return;
  State() = EtherCatLineState{};
  if (settings.EtherCAT == 2) {
    StartExternalModule();
    return;
  }
  if (!LoadModules()) return;
  DeleteObjects();
  const std::string file =
      ReadSetting(Paths().FileSistemaTxt, "ParametriGenerali", "EtherCAT_File", "0", kFileBuffer);
  if (!LoadConfiguration(file)) {
    Warn(kDeviceCaption, "Failed to open EtherCAT device");
    CloseEtherCat();
    return;
  }
  State().busInitSelector = 0;
  if (settings.EtherCAT == 5) {
    settings.EtherCAT = 1;
    State().busInitSelector = 1;
  } else if (settings.EtherCAT == 10) {
    settings.EtherCAT = 1;
    StartHpetLine();
  }
  if (settings.EtherCAT != 1) {
    StartUserModeMaster();
    return;
  }
  if (DriverDevice().main == kNoHandle) return;
  KernelLineSetUp(MacAddresses().FirstPort, "KO_TRASFERISCI_MAC_ADDRESS");
}

void CloseEtherCat() {
  Modules& m = Line();
  if (Hpet() != 0) {
    win32::Devices().Close(Hpet());
    Hpet() = 0;
  }
  if (User().timer != nullptr) {
    User().timer->Kill();
    User().timer.reset();
    win32::SleepOnClock(20);
  }
  if (User().hooked) FieldBusExchangeNeighbours().EtherCatExecuteLoaded = [] { return false; };
  User() = UserMaster{};
  CloseExternalModule();
  if (DriverDevice().main != kNoHandle && State().lineStarted) {
    SetupRequest(DriverDevice().main, DriverIoControl::EcatClose, nullptr, 0, nullptr, 0);
  }
  DeleteObjects();
  FreeEtherCatRemap();
  if (m.config != nullptr) {
    if (auto close = Entry<Void>(m.config, "ChiudiConfDLL")) close();
    m.config.reset();
  }
  if (m.execute != nullptr) {
    if (auto close = Entry<IntVoid>(m.execute, "ChiudiExecuteDLL")) close();
    m.execute.reset();
  }
  State() = EtherCatLineState{};
}

int StopHpetService() {
  win32::ServiceManager& services = Services();
  if (!services.OpenManager()) return 0;
  if (!services.OpenService(win32::kHpetServiceName)) {
    services.CloseManager();
    return 0;
  }
  services.Stop();  // a service that does not run is no failure
  services.CloseService();
  services.CloseManager();
  return 1;
}
