/*
 * Implements a small driver for the host's tests, whose control codes each exercise one path and
 * whose calls are noted in the shared probe. SampleDriverEntry allocates the globals and fills in
 * the dispatch table; AddDevice stacks a device on the physical one, StartDevice connects the
 * board's resources and DispatchDeviceControl serves requests in one system buffer. RemoveDevice
 * stops everything that can still run before it frees what that code uses, and Unload frees the
 * globals unless told to leak them. The probe's lists are changed under its mutex. ID prefixes and
 * probe flags steer the driver into failures.
 */
#include "platform/wdm/tests/fakes/sample_driver.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace wdm::testing {

namespace {

TraceChannel g_trace("Velomarch");

// Lives from the driver entry to the unload, so unitCounter starts at 0 with each load.
struct DriverGlobals {
  KSpinLock coreRequestLock;
  KSpinLock eventLock;
  uint32_t unitCounter = 0;
};
// AddDevice and the control handler use this without a check; they run only after a driver entry
// that succeeded.
DriverGlobals* g_globals = nullptr;

// Built by AddDevice in the raw memory of the device extension, so no one else runs its
// constructor or destructor. RemoveDevice must destroy it by hand before IoDeleteDevice.
struct SampleDevice {
  DeviceObject* self = nullptr;
  DeviceObject* lower = nullptr;
  DeviceObject* physical = nullptr;
  uint32_t unit = 0;
  char linkName[64] = {};     // fixed: a device the host deletes unasked frees nothing of ours
  uint8_t* window = nullptr;  // the board's first memory window, mapped
  uint32_t windowLength = 0;
  KInterrupt* interrupt = nullptr;
  KDpc dpc;
  // The event the server registered last. Registering and signaling touch it under eventLock, so
  // one cannot swap it while the other sets it.
  KEvent userEvent;
  // Shared area mapped into the server.
  uint8_t* area = nullptr;
  Mdl* areaMdl = nullptr;
  // 0 means that the area is not mapped; ReleaseArea then skips the unmapping.
  uint32_t areaAddress = 0;
  // The timer chain.
  KTimer timer;
  KDpc timerDpc;
  // Atomic because the timer's DPC reads it while a request or the removal may be clearing it.
  std::atomic<bool> timerRunning{false};
  // A system thread that waits for the device to go.
  KThread* thread = nullptr;
  KEvent stopThread;
};

SampleDevice* DeviceOf(DeviceObject* device) {
  return static_cast<SampleDevice*>(device->deviceExtension);
}

// Fills in the result before completing, since the request may be gone once IoCompleteRequest
// returns. For the same reason the status returned is the argument and is not read back from the
// request.
NTSTATUS Complete(Irp* irp, NTSTATUS status, uint64_t information = 0) {
  irp->ioStatus.status = status;
  irp->ioStatus.information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

bool Isr(KInterrupt*, void* context) {
  auto* device = static_cast<SampleDevice*>(context);
  // A clear status bit means the interrupt came from elsewhere. Returning false leaves it
  // unclaimed, with nothing counted or queued.
  if (device->window == nullptr || (READ_REGISTER_UCHAR(device->window) & 1) == 0) return false;
  WRITE_REGISTER_UCHAR(device->window, 0);  // acknowledge
  ++Probe().interrupts;
  // A DPC that is already queued is not queued a second time, so two interrupts close together may
  // be followed by one Dpc run.
  KeInsertQueueDpc(&device->dpc, nullptr, nullptr);
  return true;
}

void Dpc(KDpc*, void*, void*, void*) { ++Probe().dpcs; }

void TimerDpc(KDpc*, void* context, void*, void*) {
  auto* device = static_cast<SampleDevice*>(context);
  ++Probe().timerTicks;
  // A negative time is relative, in units of 100 ns, so -10000 is 1 ms. The timer fires once for
  // each setting; the chain goes on only because this DPC sets it again.
  if (device->timerRunning) KeSetTimer(&device->timer, -10000, &device->timerDpc);
}

void WaitForRemoval(void* context) {
  auto* device = static_cast<SampleDevice*>(context);
  // A null timeout waits without limit, so the thread ends only after RemoveDevice sets
  // stopThread.
  KeWaitForSingleObject(&device->stopThread, KProcessorMode::KernelMode, false, nullptr);
}

// Undoes MapArea backwards: the mapping rests on the MDL and the MDL on the pool block. It also
// serves areas that are half built, and devices that never had one.
void ReleaseArea(SampleDevice* device) {
  if (device->areaMdl != nullptr) {
    if (device->areaAddress != 0) MmUnmapLockedPages(device->areaAddress, device->areaMdl);
    IoFreeMdl(device->areaMdl);
  }
  ExFreePoolWithTag(device->area, kSampleTag);
  // Cleared so that a second release, such as the one at removal, does not free the same area
  // again.
  device->area = nullptr;
  device->areaMdl = nullptr;
  device->areaAddress = 0;
}

NTSTATUS StartDevice(SampleDevice* device, Irp* irp) {
  // The devices below must start first. The synchronous forward hands the request back, so it is
  // still this driver's to complete on each path below.
  NTSTATUS status = IoForwardIrpSynchronously(device->lower, irp);
  if (!NT_SUCCESS(status)) return Complete(irp, status);
  const ResourceList& resources = *irp->stack.startDevice.allocatedResourcesTranslated;
  {
    std::lock_guard<std::mutex> lk(Probe().mutex);
    Probe().startResources.push_back(resources);
  }
  uint8_t config[4] = {};
  uint32_t read = 0;
  // A device without a PCI board yields no four bytes here, so it adds no ID to the probe.
  if (NT_SUCCESS(IoReadDeviceConfig(device->physical, 0, config, 4, &read)) && read == 4) {
    std::lock_guard<std::mutex> lk(Probe().mutex);
    // Low byte first: the bytes 41 00 give 0x41.
    Probe().pciDeviceIds.push_back(static_cast<uint32_t>(config[2] | config[3] << 8));
  }
  if (const Resource* memory = FindResource(resources, ResourceType::Memory)) {
    device->window = static_cast<uint8_t*>(
        MmMapIoSpace(memory->start, memory->length, MemoryCaching::NonCached));
    if (device->window == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    device->windowLength = memory->length;
  }
  if (const Resource* line = FindResource(resources, ResourceType::Interrupt)) {
    // Connected after the window is mapped, because Isr may run as soon as the connection exists
    // and reads the window.
    status = IoConnectInterrupt(&device->interrupt, Isr, device, line->vector);
    if (!NT_SUCCESS(status)) {
      // A failed start must not keep the mapping; the pointer is nulled so that the removal does
      // not treat it as mapped.
      MmUnmapIoSpace(device->window, device->windowLength);
      device->window = nullptr;
      return Complete(irp, status);
    }
  }
  if (const Resource* ports = FindResource(resources, ResourceType::Port)) {
    WRITE_PORT_UCHAR(static_cast<uint32_t>(ports->start) + 3, 0x8B);  // program the board
  }
  return Complete(irp, STATUS_SUCCESS);
}

// The order matters: timer, interrupt and thread are stopped before the memory they use goes, and
// the request is passed down while the lower device is still attached.
NTSTATUS RemoveDevice(SampleDevice* device, Irp* irp) {
  Probe().Record("Remove " + std::to_string(device->unit));
  // Cleared before the timer is cancelled, so that a timer DPC starting after this does not set it
  // again.
  device->timerRunning = false;
  KeCancelTimer(&device->timer);
  // Cancelling does not take back a DPC that an expired timer has already queued, so that one is
  // removed separately.
  KeRemoveQueueDpc(&device->timerDpc);
  IoDisconnectInterrupt(device->interrupt);
  // Comes after the disconnect, when Isr can queue no more, and waits for DPCs still pending or
  // running, since they use the device.
  KeFlushQueuedDpcs();
  MmUnmapIoSpace(device->window, device->windowLength);
  ReleaseArea(device);
  ObDereferenceObject(&device->userEvent);
  if (device->thread != nullptr) {
    // Set before the wait, as the thread sleeps on this event and would never end otherwise. The
    // wait must finish before the device is destroyed, because the thread holds a pointer into it.
    KeSetEvent(&device->stopThread, 0, false);
    KeWaitForThread(device->thread, nullptr);
    ObDereferenceThread(device->thread);
  }
  device->stopThread.Release();
  IoSkipCurrentIrpStackLocation(irp);
  const NTSTATUS status = IoCallDriver(device->lower, irp);
  // For the leak test: link, attachment and device object all stay for the host to find.
  if (Probe().leakADevice) return status;
  IoDeleteSymbolicLink(device->linkName);
  IoDetachDevice(device->lower);
  // Copied out first, because the destructor on the next line ends the object that holds the
  // pointer.
  DeviceObject* self = device->self;
  device->~SampleDevice();
  IoDeleteDevice(self);
  return status;
}

NTSTATUS DispatchPnp(DeviceObject* object, Irp* irp) {
  SampleDevice* device = DeviceOf(object);
  switch (static_cast<PnpMinor>(irp->stack.minorFunction)) {
    case PnpMinor::StartDevice:
      return StartDevice(device, irp);
    case PnpMinor::RemoveDevice:
      return RemoveDevice(device, irp);
    default:
      // The driver needs nothing back from these requests, so the lower device gets the same stack
      // location and completes them.
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(device->lower, irp);
  }
}

NTSTATUS DispatchFile(DeviceObject* object, Irp* irp) {
  static const char* const names[] = {"Create", "Cleanup", "Close"};
  const IrpMajor major = irp->stack.majorFunction;
  // Registered for just these three requests, so whatever is neither Create nor Cleanup is Close.
  const char* name = major == IrpMajor::Create    ? names[0]
                     : major == IrpMajor::Cleanup ? names[1]
                                                  : names[2];
  g_trace.Printf("Entering SampleDevice::On%s", name);
  Probe().Record(std::string(name) + " " + std::to_string(DeviceOf(object)->unit));
  return Complete(irp, STATUS_SUCCESS);
}

// Op 1 replaces the area and 0xFFFFFFFF releases it; another op changes nothing and answers with
// address 0. Failing to make an area still returns success, also with address 0.
NTSTATUS MapArea(SampleDevice* device, uint8_t* buffer, uint32_t inLength, uint32_t outLength) {
  if (inLength < 8 || outLength < 8) return STATUS_INVALID_PARAMETER;
  uint32_t op = 0, size = 0;
  std::memcpy(&op, buffer, 4);
  std::memcpy(&size, buffer + 4, 4);
  uint32_t address = 0;
  if (op == 1) {
    // The old area goes before the new one is tried, so its address is dead even if the new
    // allocation fails.
    ReleaseArea(device);
    device->area =
        static_cast<uint8_t*>(ExAllocatePoolWithTag(PoolType::NonPaged, size, kSampleTag));
    if (device->area != nullptr) {
      device->areaMdl = IoAllocateMdl(device->area, size);
      if (device->areaMdl != nullptr) {
        MmBuildMdlForNonPagedPool(device->areaMdl);
        device->areaAddress = MmMapLockedPagesUser(device->areaMdl, KProcessorMode::UserMode);
        // Zeroed before the address is handed back, so the server never sees what the pool block
        // held before.
        if (device->areaAddress != 0) std::memset(device->area, 0, size);
      }
      // Reached with a block but no mapping: the block, and the MDL if there is one, are given
      // back.
      if (device->areaAddress == 0) ReleaseArea(device);
    }
    address = device->areaAddress;
  } else if (op == 0xFFFFFFFFu) {
    ReleaseArea(device);
  }
  // The address overwrites the size word, which was copied out of the buffer above.
  std::memcpy(buffer + 4, &address, 4);
  return STATUS_SUCCESS;
}

NTSTATUS DispatchDeviceControl(DeviceObject* object, Irp* irp) {
  SampleDevice* device = DeviceOf(object);
  const auto& parameters = irp->stack.deviceIoControl;
  // Input and output share this buffer, so each case must read its input before it writes its
  // answer.
  auto* buffer = static_cast<uint8_t*>(irp->systemBuffer);
  const uint32_t in = parameters.inputBufferLength;
  const uint32_t out = parameters.outputBufferLength;
  switch (parameters.ioControlCode) {
    case kEcho:
      return Complete(irp, STATUS_SUCCESS, std::min(in, out));
    case kLengths: {
      if (out < 8) return Complete(irp, STATUS_INVALID_PARAMETER);
      std::memcpy(buffer, &in, 4);
      std::memcpy(buffer + 4, &out, 4);
      return Complete(irp, STATUS_SUCCESS, 8);
    }
    case kRegister: {
      if (in < 6) return Complete(irp, STATUS_INVALID_PARAMETER);
      uint32_t handle = 0;
      std::memcpy(&handle, buffer + 2, 4);
      KIRQL old;
      KeAcquireSpinLock(&g_globals->eventLock, &old);
      // The old event is dropped under the lock, but the lookup below runs outside it, since
      // looking up a handle is not allowed at the raised level of a spin lock. A failed lookup
      // therefore leaves no event registered.
      device->userEvent.Release();
      KeReleaseSpinLock(&g_globals->eventLock, old);
      KEvent event;
      // Passing the requestor's mode makes a user's handle subject to the access check, so one
      // opened only for waiting is refused.
      const NTSTATUS status = ObReferenceObjectByHandle(
          handle, EVENT_MODIFY_STATE, ObjectType::Event, irp->requestorMode, &event);
      if (NT_SUCCESS(status)) {
        SpinLockGuard guard(g_globals->eventLock);
        device->userEvent = event;
      }
      return Complete(irp, status);
    }
    case kSignal: {
      SpinLockGuard guard(g_globals->eventLock);
      KeSetEvent(&device->userEvent, 0, false);
      return Complete(irp, STATUS_SUCCESS);
    }
    case kMapArea: {
      const NTSTATUS status = MapArea(device, buffer, in, out);
      return Complete(irp, status, NT_SUCCESS(status) ? 8 : 0);
    }
    case kOverclaim:
      // Widened to 64 bits first, so that a large output length plus 100 cannot wrap around to a
      // small number.
      return Complete(irp, STATUS_SUCCESS, uint64_t{out} + 100);
    case kReadPastInput: {
      // The index is the larger length, one past the last valid byte. Volatile keeps the compiler
      // from dropping the read.
      volatile uint8_t past = buffer[std::max(in, out)];
      return Complete(irp, past == 0x77 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
    }
    case kStartTimer: {
      // Set before the timer, or the first DPC could find it false and end the chain after one
      // tick.
      device->timerRunning = true;
      KeSetTimer(&device->timer, -10000, &device->timerDpc);
      return Complete(irp, STATUS_SUCCESS);
    }
    case kStopTimer:
      // Only the flag is cleared: a timer already set still fires once and counts a tick, but is
      // not set again.
      device->timerRunning = false;
      return Complete(irp, STATUS_SUCCESS);
    case kThread: {
      if (device->thread != nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);
      // Made ready before the thread exists, as the thread waits on it at once. A notification
      // event stays set, so a thread that gets to its wait late still passes.
      KeInitializeEvent(&device->stopThread, EventType::Notification, false);
      return Complete(irp, PsCreateSystemThread(&device->thread, WaitForRemoval, device, "sample"));
    }
    case kPeekArea: {
      uint32_t offset = 0;
      if (in < 4 || out < 1) return Complete(irp, STATUS_INVALID_PARAMETER);
      std::memcpy(&offset, buffer, 4);
      // The null check comes first because areaMdl is null too when there is no area. Offsets run
      // from 0 to byteCount - 1.
      if (device->area == nullptr || offset >= device->areaMdl->byteCount) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
      }
      buffer[0] = device->area[offset];
      return Complete(irp, STATUS_SUCCESS, 1);
    }
    default:
      return Complete(irp, STATUS_INVALID_PARAMETER);
  }
}

NTSTATUS AddDevice(DriverObject* driver, DeviceObject* physical) {
  uint32_t size = 0;
  // Asks with no buffer to learn the size; "too small" is the expected answer here, and any other
  // status means there is no ID to read.
  if (IoGetDeviceProperty(physical, DeviceProperty::HardwareId, 0, nullptr, &size) !=
      STATUS_BUFFER_TOO_SMALL) {
    return STATUS_UNSUCCESSFUL;
  }
  auto* ids = static_cast<char*>(ExAllocatePoolWithTag(PoolType::NonPaged, size, kSampleTag));
  if (ids == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = IoGetDeviceProperty(physical, DeviceProperty::HardwareId, size, ids, &size);
  // The property is a list of strings, each with its terminator. Building from the pointer stops
  // at the first one, so only the first ID is kept.
  const std::string first = NT_SUCCESS(status) ? std::string(ids) : std::string();
  ExFreePoolWithTag(ids, kSampleTag);
  {
    std::lock_guard<std::mutex> lk(Probe().mutex);
    Probe().hardwareIdSizes.push_back(size);
  }
  Probe().Record("AddDevice " + first);
  if (first.rfind("FAIL", 0) == 0) return STATUS_NO_SUCH_DEVICE;

  // "UNIT0..." devices always take unit 0, so a second one collides.
  const uint32_t unit = first.rfind("UNIT0", 0) == 0 ? 0 : g_globals->unitCounter;
  const std::string name = "\\Device\\SampleDevice" + std::to_string(unit);
  DeviceObject* object = nullptr;
  status =
      IoCreateDevice(driver, sizeof(SampleDevice), &name, FILE_DEVICE_UNKNOWN, 0, false, &object);
  if (!NT_SUCCESS(status)) return status;
  auto* device = new (object->deviceExtension) SampleDevice;
  device->self = object;
  device->physical = physical;
  device->unit = unit;
  std::snprintf(device->linkName, sizeof device->linkName, "\\DosDevices\\SampleDevice%u", unit);
  KeInitializeDpc(&device->dpc, Dpc, device);
  KeInitializeTimer(&device->timer);
  KeInitializeDpc(&device->timerDpc, TimerDpc, device);
  status = IoCreateSymbolicLink(device->linkName, name);
  if (!NT_SUCCESS(status)) {
    // Nothing is attached yet, so undoing means destroying the extension object and deleting the
    // device.
    device->~SampleDevice();
    IoDeleteDevice(object);
    return status;
  }
  object->flags |= DO_BUFFERED_IO;
  device->lower = IoAttachDeviceToDeviceStack(object, physical);
  // Advanced only once the device is complete, and only if it took the counter's number. UNIT0_A
  // takes 0 and moves the counter to 1; UNIT0_B fails on the name and leaves it there.
  if (unit == g_globals->unitCounter) ++g_globals->unitCounter;
  return STATUS_SUCCESS;
}

void Unload(DriverObject*) {
  Probe().Record("Unload");
  // The pointer is kept so that FreeSampleLeftovers can still free the block.
  if (Probe().leakPool) return;
  PoolDelete(g_globals, kGlobalsTag);
  g_globals = nullptr;
}

}  // namespace

void SampleProbe::Record(std::string call) {
  std::lock_guard<std::mutex> lk(mutex);
  calls.push_back(std::move(call));
}

// Returns a copy made under the lock, so the caller can walk it while the driver goes on
// recording.
std::vector<std::string> SampleProbe::Calls() {
  std::lock_guard<std::mutex> lk(mutex);
  return calls;
}

void SampleProbe::Reset() {
  std::lock_guard<std::mutex> lk(mutex);
  calls.clear();
  hardwareIdSizes.clear();
  startResources.clear();
  pciDeviceIds.clear();
  interrupts = 0;
  dpcs = 0;
  timerTicks = 0;
  leakADevice = leakPool = failDriverEntry = false;
}

SampleProbe& Probe() {
  static SampleProbe probe;
  return probe;
}

// Needed after an unload with leakPool and before the next load, whose driver entry overwrites the
// pointer.
void FreeSampleLeftovers() {
  PoolDelete(g_globals, kGlobalsTag);
  g_globals = nullptr;
}

NTSTATUS SampleDriverEntry(DriverObject* driver, const std::string& registryPath) {
  Probe().Record("DriverEntry " + registryPath);
  if (Probe().failDriverEntry) return STATUS_INSUFFICIENT_RESOURCES;
  // The driver's first allocation, so a failure here has nothing to undo.
  g_globals = PoolNew<DriverGlobals>(kGlobalsTag);
  if (g_globals == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  KeInitializeSpinLock(&g_globals->coreRequestLock, SpinLockRank::Core, "CoreRequestLock");
  KeInitializeSpinLock(&g_globals->eventLock, SpinLockRank::Event, "event lock");
  driver->addDevice = AddDevice;
  driver->driverUnload = Unload;
  driver->majorFunction[static_cast<size_t>(IrpMajor::Create)] = DispatchFile;
  driver->majorFunction[static_cast<size_t>(IrpMajor::Cleanup)] = DispatchFile;
  driver->majorFunction[static_cast<size_t>(IrpMajor::Close)] = DispatchFile;
  driver->majorFunction[static_cast<size_t>(IrpMajor::DeviceControl)] = DispatchDeviceControl;
  driver->majorFunction[static_cast<size_t>(IrpMajor::Pnp)] = DispatchPnp;
  return STATUS_SUCCESS;
}

}  // namespace wdm::testing
