/*
 * Brings a driver and its simulated hardware up and takes them down again. Load runs the driver's
 * entry routine, then AddOne for each entry: find or make the board, Wire its memory, ports and
 * interrupt into the node's resources, call AddDevice, and send the start request to the top of
 * the stack. A started device is kept as a pair, nodes[i] with wirings[i]; one that fails is
 * undone on the spot. Unload ends user access, sends the removes in reverse order, runs the
 * driver's unload routine, sweeps up leftovers, and only then deletes the physical devices and
 * unwires the boards.
 */
#include "platform/wdm/driver_host.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>

#include "platform/wdm/dpc.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/kernel_state.h"
#include "platform/wdm/locks.h"
#include "platform/wdm/mdl.h"
#include "platform/wdm/pool.h"
#include "platform/wdm/port_space.h"
#include "platform/wdm/system_thread.h"
#include "platform/wdm/trace.h"
#include "platform/win32/mapped_registers.h"

namespace wdm {

namespace {

// The server's accesses to board registers it mapped reach the boards' watchers as the
// driver's do; installed while some host lives.
const win32::MappedRegisterObserver kMappedRegisterObserver{&detail::NotifyRegisterRead,
                                                            &detail::NotifyRegisterWrite};
// Counts live hosts: the first one installs the observer and the last one takes it away, so hosts
// may overlap.
std::atomic<int> gHostsObserving{0};

constexpr uint64_t kFirstPhysicalAddress = 0xE0000000;
constexpr uint64_t kWindowAlignment = 0x10000;
constexpr uint32_t kFirstAutoVector = 32;
constexpr uint32_t kDefaultBoardlessPorts = 16;
constexpr uint32_t kThreadWaitMs = 10000;  // real time: system threads are real threads

// What the host did to wire a board, to undo it.
struct Wiring {
  std::shared_ptr<SimBoard> board;
  std::vector<uint64_t> windows;  // physical addresses added
  bool portsClaimed = false;
  uint32_t portBase = 0;
  std::unique_ptr<InterruptLine> line;
};

// The bus driver of the physical devices: Plug and Play and power requests succeed.
NTSTATUS BusCompleteSuccess(DeviceObject*, Irp* irp) {
  irp->ioStatus.status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// A physical device with nothing attached is its own top, so a request then goes straight to the
// bus driver's routines.
DeviceObject* TopOf(DeviceObject* device) {
  while (device->attachedDevice != nullptr) device = device->attachedDevice;
  return device;
}

std::string Describe(const DeviceEntry& item) {
  std::string id = item.equipmentOnly         ? std::string("-")
                   : item.hardwareIds.empty() ? std::string("(no ID)")
                                              : item.hardwareIds.front();
  if (item.line > 0) return "device list line " + std::to_string(item.line) + " (" + id + ")";
  return "device " + id;
}

// Puts interrupts and level back to normal after each driver routine, so that what one leaves
// behind is traced under its own name and does not carry over into the next call.
void CheckLevelAfter(const char* what) {
  if (ProcessorInterruptsDisabled()) {
    HostTrace().Printf("%s returned with processor interrupts disabled", what);
    EnableProcessorInterrupts();
  }
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    HostTrace().Printf("%s returned at interrupt level %u", what, KeGetCurrentIrql());
    KeLowerIrql(PASSIVE_LEVEL);
  }
}

// Sends a Plug and Play request to the top of a physical device's stack and waits for it.
NTSTATUS SendPnp(DeviceNode& node, PnpMinor minor, const char* what) {
  // The request lives on this stack frame, so the function must not return while the driver still
  // holds it; hence the wait below without a timeout when the driver answers STATUS_PENDING.
  Irp irp;
  irp.stack.majorFunction = IrpMajor::Pnp;
  irp.stack.minorFunction = static_cast<uint8_t>(minor);
  irp.stack.startDevice.allocatedResources = &node.resources;
  irp.stack.startDevice.allocatedResourcesTranslated = &node.resources;
  KeInitializeEvent(&irp.completion, EventType::Notification, false);
  NTSTATUS status = IoCallDriver(TopOf(node.physicalDevice), &irp);
  // Must come before the wait, which may block and so needs PASSIVE_LEVEL.
  CheckLevelAfter(what);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&irp.completion, KProcessorMode::KernelMode, false, nullptr);
    // STATUS_PENDING says nothing of the outcome; the final status is in the request once the
    // event is set.
    status = irp.ioStatus.status;
  }
  return status;
}

}  // namespace

struct DriverHost::State {
  State(Kernel& k, BoardModels m) : kernel(k), models(std::move(m)) {
    // The physical devices point at this bus object as their driver. It is a member of the state,
    // so it outlives each loaded driver and its devices.
    bus.driverName = "\\Driver\\PnpManager";
    bus.majorFunction[static_cast<size_t>(IrpMajor::Pnp)] = BusCompleteSuccess;
    bus.majorFunction[static_cast<size_t>(IrpMajor::Power)] = BusCompleteSuccess;
  }

  void Fail(LoadReport& report, const std::string& text) {
    HostTrace().Write(text);
    report.failures.push_back(text);
  }

  bool Wire(const DeviceEntry& item, DeviceNode& node, Wiring& wiring, std::string& error);
  void Unwire(Wiring& wiring);
  void AddOne(const DeviceEntry& item, size_t index, LoadReport& report);
  void DeletePhysicalDevice(DeviceNode& node);

  Kernel& kernel;
  BoardModels models;
  DriverObject bus;
  std::unique_ptr<DriverObject> driver;
  std::vector<std::unique_ptr<DeviceNode>> nodes;  // started devices, arrival order
  // Grows and is cleared together with nodes; Unload pairs the two by index.
  std::vector<Wiring> wirings;                     // nodes[i]'s
  std::vector<std::shared_ptr<SimBoard>> specBoards;
  uint64_t nextPhysical = kFirstPhysicalAddress;
  uint32_t nextVector = kFirstAutoVector;
};

// On false nothing stays wired: a failure after the first window or port claim goes through
// Unwire, and earlier ones have placed nothing. Address and vector counters are not wound back,
// and the caller drops the node with its partial resources.
bool DriverHost::State::Wire(const DeviceEntry& item, DeviceNode& node, Wiring& wiring,
                             std::string& error) {
  const BoardSettings& settings = item.settings;
  const auto port = settings.Find("port");
  const auto irq = settings.Find("irq");
  if (irq && *irq > 0xFFFFFFFFu) {
    error = "irq out of range";
    return false;
  }
  wiring.board = node.board;
  SimBoard* board = node.board.get();
  if (board == nullptr) {
    // No hardware behind the device: port= and irq= still become its resources.
    if (port) {
      const uint64_t count = settings.Get("ports", kDefaultBoardlessPorts);
      // The port is checked first so that the subtraction cannot wrap. With the default of 16
      // ports, port=0xFFF0 just fits and 0xFFF1 is refused.
      if (*port >= 0x10000 || count == 0 || count > 0x10000 - *port) {
        error = "ports out of range";
        return false;
      }
      node.resources.push_back(
          Resource{ResourceType::Port, -1, *port, static_cast<uint32_t>(count), 0, 0});
    }
    // Only the resource is reported here; no InterruptLine is made, since no board would raise it.
    if (irq) {
      const auto vector = static_cast<uint32_t>(*irq);
      node.resources.push_back(Resource{ResourceType::Interrupt, -1, 0, 0, vector, vector});
    }
    return true;
  }

  for (const SimBoard::MemoryWindow& window : board->MemoryWindows()) {
    if (window.bytes == nullptr || window.length == 0) continue;
    const uint64_t physical = nextPhysical;
    if (!AddIoMemoryWindow(physical, window.bytes, window.length)) {
      error = "a memory window cannot be placed";
      Unwire(wiring);
      return false;
    }
    // Recorded only once the window is in place, so Unwire removes just what was added.
    wiring.windows.push_back(physical);
    // Rounds the length up to 64 KiB and leaves another 64 KiB free: after a 0x100-byte window at
    // 0xE0000000 the next goes to 0xE0020000.
    nextPhysical += (window.length + kWindowAlignment - 1) / kWindowAlignment * kWindowAlignment +
                    kWindowAlignment;
    node.resources.push_back(
        Resource{ResourceType::Memory, window.bar, physical, window.length, 0, 0});
  }

  if (const uint32_t count = board->PortCount(); count > 0) {
    if (!port) {
      error = "the board has ports and the line gives no port=";
      Unwire(wiring);
      return false;
    }
    PortRange range;
    // Clamped because a plain cast would drop the high bits: 0x100000300 would turn into the
    // plausible port 0x300. The test below refuses anything from 0x10000 up before it tries the
    // claim.
    range.base = static_cast<uint32_t>(std::min<uint64_t>(*port, 0xFFFFFFFFu));
    range.count = count;
    // The handlers hold a plain pointer to the board. The wiring's shared_ptr keeps it alive until
    // Unwire has released the range.
    range.read8 = [board](uint32_t offset) { return board->ReadPort8(offset); };
    range.write8 = [board](uint32_t offset, uint8_t value) { board->WritePort8(offset, value); };
    if (*port >= 0x10000 || !ClaimPortRange(std::move(range))) {
      char text[96];
      std::snprintf(text, sizeof text, "ports 0x%" PRIX64 "+%u are taken or out of range", *port,
                    count);
      error = text;
      Unwire(wiring);
      return false;
    }
    wiring.portsClaimed = true;
    wiring.portBase = static_cast<uint32_t>(*port);
    // The port windows lie one after another from port=: with port 0x300 and 16 ports, two windows
    // of 8 start at 0x300 and 0x308. An empty window, or one that would pass the end, stops the
    // list.
    uint64_t start = *port;
    for (const SimBoard::PortWindow& window : board->PortWindows()) {
      if (window.count == 0 || start + window.count > *port + count) break;
      node.resources.push_back(Resource{ResourceType::Port, window.bar, start, window.count, 0, 0});
      start += window.count;
    }
  }

  if (board->HasInterrupt()) {
    // The counter moves only when the entry gives no irq=, so automatic vectors run 32, 33 and so
    // on, whatever explicit ones lie between.
    const uint32_t vector = irq ? static_cast<uint32_t>(*irq) : nextVector++;
    wiring.line = std::make_unique<InterruptLine>(vector);
    board->Attach(wiring.line.get());
    node.resources.push_back(Resource{ResourceType::Interrupt, -1, 0, 0, vector, vector});
  }
  return true;
}

void DriverHost::State::Unwire(Wiring& wiring) {
  // The board lets go of the line before the line is destroyed, as Attach gave it a plain pointer.
  // The flags and lists are cleared on the way, so a second call does nothing.
  if (wiring.line && wiring.board) wiring.board->Detach();
  wiring.line.reset();
  if (wiring.portsClaimed) ReleasePortRange(wiring.portBase);
  wiring.portsClaimed = false;
  for (uint64_t physical : wiring.windows) RemoveIoMemoryWindow(physical);
  wiring.windows.clear();
}

void DriverHost::State::DeletePhysicalDevice(DeviceNode& node) {
  DeviceObject* pdo = node.physicalDevice;
  if (pdo == nullptr) return;
  // A driver device may still sit on top, for instance after a failed AddDevice; clearing its link
  // keeps it from pointing at freed memory.
  if (pdo->attachedDevice != nullptr) pdo->attachedDevice->lowerDevice = nullptr;
  delete pdo;
  node.physicalDevice = nullptr;
}

void DriverHost::State::AddOne(const DeviceEntry& item, size_t index, LoadReport& report) {
  const std::string who = Describe(item);
  std::shared_ptr<SimBoard> board = item.board;
  // A board supplied in the entry wins: the model's factory is then not asked.
  if (!board && !item.settings.model.empty()) {
    const BoardFactory* factory = models.Find(item.settings.model);
    if (factory == nullptr) {
      Fail(report, who + ": unknown board model " + item.settings.model + "; device skipped");
      return;
    }
    board = (*factory)(item.settings);
    for (const std::string& problem : item.settings.Problems()) Fail(report, who + ": " + problem);
    if (!board) {
      Fail(report, who + ": board model " + item.settings.model + " made no board; device skipped");
      return;
    }
  }
  // The host's own keys (none on a '-' line: nothing is wired there), then whatever neither
  // it nor the model reads: a misspelt key. (A board a test made itself reads its settings as
  // it likes.)
  if (!item.equipmentOnly) {
    // The results are dropped on purpose: looking a key up counts it as read. This has to come
    // after the factory has read its own keys and before UnreadKeys is asked.
    for (const char* own : {"port", "irq", "ports"}) (void)item.settings.Find(own);
  }
  for (const std::string& key :
       item.board ? std::vector<std::string>{} : item.settings.UnreadKeys()) {
    Fail(report,
         who + ": setting '" + key + "' is read by " +
             (item.settings.model.empty() ? std::string("no device without a board model")
                                          : "no part of board model " + item.settings.model) +
             "; ignored");
  }

  if (item.equipmentOnly) {
    // Equipment without a device: kept until the unload, with nothing a driver could reach.
    if (board &&
        (board->PortCount() > 0 || board->HasInterrupt() || !board->MemoryWindows().empty())) {
      Fail(report, who + ": board model " + item.settings.model +
                       " has ports, memory or an interrupt, which a '-' line gives no device "
                       "to; skipped");
      return;
    }
    specBoards[index] = board;
    ++report.equipmentKept;
    return;
  }
  // Stored before wiring, so BoardOfEntry finds the board even when its device fails later on.
  specBoards[index] = board;

  auto node = std::make_unique<DeviceNode>();
  node->hardwareIds = item.hardwareIds;
  node->board = board;
  node->line = item.line;
  Wiring wiring;
  std::string error;
  if (!Wire(item, *node, wiring, error)) {
    Fail(report, who + ": " + error + "; device skipped");
    return;
  }
  node->physicalDevice = new DeviceObject;
  node->physicalDevice->driverObject = &bus;
  node->physicalDevice->node = node.get();

  // Undoes the steps above in reverse: first the physical device, then the wiring. The node itself
  // goes when the function returns.
  auto giveUp = [&](const std::string& text) {
    Fail(report, who + ": " + text);
    DeletePhysicalDevice(*node);
    Unwire(wiring);
  };
  if (driver->addDevice == nullptr) {
    giveUp("the driver has no AddDevice");
    return;
  }
  const NTSTATUS added = driver->addDevice(driver.get(), node->physicalDevice);
  CheckLevelAfter("AddDevice");
  if (!NT_SUCCESS(added)) {
    char text[64];
    std::snprintf(text, sizeof text, "AddDevice failed with 0x%08X", static_cast<unsigned>(added));
    giveUp(text);
    return;
  }
  ++report.devicesAdded;
  // Covers the driver's whole device list, not just what this AddDevice made; devices cleared
  // earlier are unaffected.
  for (DeviceObject* d = driver->deviceObject; d != nullptr; d = d->nextDevice) {
    d->flags &= ~DO_DEVICE_INITIALIZING;
  }
  const NTSTATUS started = SendPnp(*node, PnpMinor::StartDevice, "IRP_MN_START_DEVICE");
  if (!NT_SUCCESS(started)) {
    char text[64];
    std::snprintf(text, sizeof text, "start failed with 0x%08X; removed",
                  static_cast<unsigned>(started));
    // User access ends while the stack is still whole, before the remove request lets the driver
    // take its device down. The device stays counted in devicesAdded, which can thus exceed
    // devicesStarted.
    detail::RetireUserAccess(TopOf(node->physicalDevice));
    SendPnp(*node, PnpMinor::RemoveDevice, "IRP_MN_REMOVE_DEVICE");
    giveUp(text);
    return;
  }
  node->started = true;
  ++report.devicesStarted;
  // Moving the unique_ptr leaves the node at its address, so the physical device's pointer to it
  // stays good.
  nodes.push_back(std::move(node));
  wirings.push_back(std::move(wiring));
}

DriverHost::DriverHost(Kernel& kernel, BoardModels models)
    : state_(std::make_unique<State>(kernel, std::move(models))) {
  if (gHostsObserving.fetch_add(1) == 0) win32::SetMappedRegisterObserver(&kMappedRegisterObserver);
}

DriverHost::~DriverHost() {
  // Unloading first keeps the observer in place for as long as this host has boards wired.
  if (IsLoaded()) Unload();
  if (gHostsObserving.fetch_sub(1) == 1) win32::SetMappedRegisterObserver(nullptr);
}

LoadReport DriverHost::Load(PDRIVER_INITIALIZE driverEntry, std::vector<DeviceEntry> devices,
                            const std::string& registryPath) {
  State& s = *state_;
  LoadReport report;
  if (s.driver) {
    s.Fail(report, "a driver is loaded already");
    report.driverEntry = STATUS_UNSUCCESSFUL;
    return report;
  }
  s.driver = std::make_unique<DriverObject>();
  s.driver->driverName = "\\Driver\\Velomarch";
  // Each load starts numbering afresh, so the same device list gets the same addresses and
  // automatic vectors again.
  s.nextPhysical = kFirstPhysicalAddress;
  s.nextVector = kFirstAutoVector;
  report.driverEntry =
      driverEntry ? driverEntry(s.driver.get(), registryPath) : STATUS_INVALID_PARAMETER;
  CheckLevelAfter("DriverEntry");
  // A null entry routine lands here too, as STATUS_INVALID_PARAMETER. The driver's unload routine
  // is not called on this path; the host deletes the devices itself, taking the head of the list
  // until it is empty.
  if (!NT_SUCCESS(report.driverEntry)) {
    char text[64];
    std::snprintf(text, sizeof text, "DriverEntry failed with 0x%08X",
                  static_cast<unsigned>(report.driverEntry));
    s.Fail(report, text);
    while (s.driver->deviceObject != nullptr) IoDeleteDevice(s.driver->deviceObject);
    s.driver.reset();
    return report;
  }
  // One slot for each entry, including those that get skipped, so that BoardOfEntry's index
  // matches the caller's list.
  s.specBoards.assign(devices.size(), nullptr);
  for (size_t i = 0; i < devices.size(); ++i) s.AddOne(devices[i], i, report);
  return report;
}

LoadReport DriverHost::LoadWithDeviceList(PDRIVER_INITIALIZE driverEntry,
                                          std::string_view deviceList) {
  DeviceList list = ParseDeviceList(deviceList);
  for (const auto& error : list.errors) HostTrace().Write(error);
  // Errors in the list do not stop the load: the entries that were parsed go ahead, and the parse
  // errors are put in front of the load's own failures.
  LoadReport report = Load(driverEntry, std::move(list.devices));
  report.failures.insert(report.failures.begin(), list.errors.begin(), list.errors.end());
  return report;
}

UnloadReport DriverHost::Unload() {
  State& s = *state_;
  UnloadReport report;
  if (!s.driver) return report;
  DriverObject* driver = s.driver.get();

  // User mode lets go first: no new request, those in flight end, open files are closed.
  for (DeviceObject* d = driver->deviceObject; d != nullptr; d = d->nextDevice) {
    detail::RetireUserAccess(d);
  }
  for (auto it = s.nodes.rbegin(); it != s.nodes.rend(); ++it) {
    SendPnp(**it, PnpMinor::RemoveDevice, "IRP_MN_REMOVE_DEVICE");
    (*it)->started = false;
  }
  // DPCs queued during the removes finish here, before the driver's unload routine tears down what
  // they may use.
  KeFlushQueuedDpcs();
  if (driver->driverUnload != nullptr) {
    driver->driverUnload(driver);
    CheckLevelAfter("DriverUnload");
  }

  // What the driver left behind.
  while (DeviceObject* left = driver->deviceObject) {
    HostTrace().Printf("unload: device %s left by the driver; deleted",
                       left->name.empty() ? "(unnamed)" : left->name.c_str());
    IoDeleteDevice(left);
    ++report.devicesLeft;
  }
  // Comes after the unload routine, so only what the driver failed to cancel itself is counted.
  report.timersLeft = s.kernel.DropTimersAndDpcs();
  if (!WaitForSystemThreads(kThreadWaitMs)) {
    HostTrace().Printf("unload: %zu system threads still run", LiveSystemThreadCount());
  }
  // Threads that outlast the 10-second wait are counted and left running; the unload goes on
  // regardless.
  report.threadsLeft = LiveSystemThreadCount();
  // Has to precede the Unwire calls below, which destroy the interrupt lines.
  report.interruptsLeft = detail::DisconnectAllInterrupts();
  report.ioMappingsLeft = detail::ForgetIoMappings();
  report.mdlsLeft = detail::FreeAllMdls();
  if (report.timersLeft)
    HostTrace().Printf("unload: %zu timers or DPCs still queued; dropped", report.timersLeft);
  if (report.interruptsLeft)
    HostTrace().Printf("unload: %zu interrupts still connected; disconnected",
                       report.interruptsLeft);
  if (report.ioMappingsLeft)
    HostTrace().Printf("unload: %zu device memory mappings left", report.ioMappingsLeft);
  if (report.mdlsLeft)
    HostTrace().Printf("unload: %zu memory descriptors left; freed", report.mdlsLeft);
  // Pool blocks are traced only: the report has no field for them, so Clean() does not reflect
  // them.
  for (const auto& [tag, usage] : PoolUsageByTag()) {
    HostTrace().Printf("unload: pool tag '%s' holds %zu blocks (%zu bytes)",
                       PoolTagText(tag).c_str(), usage.blocks, usage.bytes);
  }

  for (size_t i = 0; i < s.nodes.size(); ++i) {
    s.DeletePhysicalDevice(*s.nodes[i]);
    s.Unwire(s.wirings[i]);
  }
  s.nodes.clear();
  s.wirings.clear();
  s.specBoards.clear();
  // Last, because IsLoaded looks at this pointer: until here the host counts as loaded and refuses
  // another Load.
  s.driver.reset();
  return report;
}

bool DriverHost::IsLoaded() const { return state_->driver != nullptr; }
DriverObject* DriverHost::Driver() { return state_->driver.get(); }
const std::vector<std::unique_ptr<DeviceNode>>& DriverHost::Nodes() const { return state_->nodes; }

// Also null for an entry whose board was never made, and for every index after an unload.
SimBoard* DriverHost::BoardOfEntry(size_t index) const {
  return index < state_->specBoards.size() ? state_->specBoards[index].get() : nullptr;
}

}  // namespace wdm
