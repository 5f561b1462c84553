/*
 * Takes a board from start to removal and serves sized reads and writes inside its memory window.
 * A start maps the ports, tests the control byte, maps the window, publishes its address in
 * VisaCavrelWindow and then writes the control byte once more. Release undoes the mappings after a
 * failed mapping and at stop, removal and destruction. For a request, IsWindowCode and AccessOf
 * turn the code into a width, a direction and an offset limit, and DeviceControl makes one
 * register access from them under CoreRequestLock.
 */
#include "driver/boards/visa_cavrel_device.h"

#include <cstring>

#include "driver/boards/board_registers.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "platform/wdm/io_memory.h"

namespace {

struct Access {
  const char* name;
  unsigned width;
  bool write;
  // Compared with the caller's offset before that is cut to 16 bits; the window's end is a
  // separate check.
  uint32_t highestOffset;
};

Access AccessOf(VisaCavrelCode code) {
  switch (code) {
    case VisaCavrelCode::ReadUchar:
      return {"VISACAVREL_IOCTL_READ_UCHAR", 1, false, 0x10000};
    case VisaCavrelCode::ReadUshort:
      return {"VISACAVREL_IOCTL_READ_MEM_USHORT", 2, false, 0xFFFE};
    case VisaCavrelCode::ReadUlong:
      return {"VISACAVREL_IOCTL_READ_MEM_ULONG", 4, false, 0xFFFC};
    case VisaCavrelCode::WriteUchar:
      return {"VISACAVREL_IOCTL_WRITE_MEM_UCHAR", 1, true, 0x10000};
    case VisaCavrelCode::WriteUshort:
      return {"VISACAVREL_IOCTL_WRITE_MEM_USHORT", 2, true, 0xFFFE};
    // Only WriteUlong arrives here, since DeviceControl lets no code past IsWindowCode that is not
    // one of the six.
    default:
      return {"VISACAVREL_IOCTL_WRITE_MEM_ULONG", 4, true, 0xFFFC};
  }
}

// The codes lie 4 apart, so the range test and two clear low bits pick out exactly the six:
// 0x224404 passes, 0x224405 does not.
bool IsWindowCode(uint32_t code) {
  return code >= static_cast<uint32_t>(VisaCavrelCode::ReadUchar) &&
         code <= static_cast<uint32_t>(VisaCavrelCode::WriteUlong) && (code & 3) == 0;
}

}  // namespace

VISACavrelDevice::VISACavrelDevice(wdm::DeviceObject* physicalDevice, uint32_t unit,
                                   DriverState* state)
    : BoardDevice(physicalDevice, unit, state, "VISACavrelDevice", "VISACavrelDevice", nullptr) {}

VISACavrelDevice::~VISACavrelDevice() { Release(); }

NTSTATUS VISACavrelDevice::MapWindow(const wdm::ResourceList* resources) {
  // A board that reports its window in the start's resources gives it there; else the
  // window sits at its fixed physical address.
  if (wdm::NT_SUCCESS(
          MapResourceRange(resources, wdm::ResourceType::Memory, 0, &resourceWindow_))) {
    // A reported range that is too short fails the start; the fixed address is tried only when no
    // memory range could be mapped.
    if (resourceWindow_.length < kVisaCavrelWindowBytes) {
      UnmapResourceRange(resourceWindow_);
      return wdm::STATUS_INSUFFICIENT_RESOURCES;
    }
    // Tells Release which of the two unmapping calls belongs to window_.
    windowFromResource_ = true;
    window_ = resourceWindow_.memory;
    return wdm::STATUS_SUCCESS;
  }
  window_ = static_cast<uint8_t*>(wdm::MmMapIoSpace(
      kVisaCavrelWindowAddress, kVisaCavrelWindowBytes, wdm::MemoryCaching::NonCached));
  return window_ != nullptr ? wdm::STATUS_SUCCESS : wdm::STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS VISACavrelDevice::OnStartDevice(wdm::Irp* irp) {
  TraceEntry("OnStartDevice");
  const wdm::ResourceList* resources = StartResources(irp);
  NTSTATUS status = MapResourceRange(resources, wdm::ResourceType::Port, 0, &ports_);
  // A range that maps but does not reach the control byte has a success status, so the return
  // below replaces it with an error.
  if (!wdm::NT_SUCCESS(status) || !RangeHolds(ports_, kVisaCavrelControlPort, 1)) {
    Release();
    return wdm::NT_SUCCESS(status) ? wdm::STATUS_INSUFFICIENT_RESOURCES : status;
  }
  WriteRange(ports_, kVisaCavrelControlPort, 1, 0);
  if ((ReadRange(ports_, kVisaCavrelControlPort, 1) & 1u) != 0) {
    return kStatusAdapterHardwareError;  // the port range goes at stop or remove
  }
  status = MapWindow(resources);
  if (!wdm::NT_SUCCESS(status)) {
    Release();
    return status;
  }
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    VisaCavrelWindow = window_;
  }
  // Written last, once the window is mapped and published.
  WriteRange(ports_, kVisaCavrelControlPort, 1, 0xFF);
  return wdm::STATUS_SUCCESS;
}

// The core stops using the window inside the core mutex before it is unmapped.
void VISACavrelDevice::Release() {
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    if (window_ != nullptr && VisaCavrelWindow == window_) VisaCavrelWindow = nullptr;
  }
  // After a first release window_ is null and the flag false, so a repeated call, such as the
  // destructor's after a stop, leaves the window part alone.
  if (windowFromResource_) {
    UnmapResourceRange(resourceWindow_);
  } else if (window_ != nullptr) {
    wdm::MmUnmapIoSpace(window_, kVisaCavrelWindowBytes);
  }
  window_ = nullptr;
  windowFromResource_ = false;
  UnmapResourceRange(ports_);
}

NTSTATUS VISACavrelDevice::OnStopDevice(wdm::Irp*) {
  TraceEntry("OnStopDevice");
  Release();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS VISACavrelDevice::OnRemoveDevice(wdm::Irp*) {
  TraceEntry("OnRemoveDevice");
  Release();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS VISACavrelDevice::Create(wdm::Irp* irp) {
  return CompleteWithStatusTrace(irp, "Create", wdm::STATUS_SUCCESS);
}

NTSTATUS VISACavrelDevice::Close(wdm::Irp* irp) {
  return CompleteWithStatusTrace(irp, "Close", wdm::STATUS_SUCCESS);
}

NTSTATUS VISACavrelDevice::DeviceControl(wdm::Irp* irp) {
  const uint32_t code = CodeOf(irp);
  if (!IsWindowCode(code)) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  const Access access = AccessOf(static_cast<VisaCavrelCode>(code));
  if (wdm::TraceEnabled()) {
    DriverTrace().Printf("Entering VISACavrelDevice::%s_Handler, ", access.name);
  }
  const Buffers b = BuffersOf(irp);
  // The input is a 4-byte offset, followed for writes by the value: a 16-bit write needs 6 bytes,
  // a 16-bit read 4 in and 2 out.
  const uint32_t needIn = 4 + (access.write ? access.width : 0);
  if (b.data == nullptr || b.inLength < needIn || (!access.write && b.outLength < access.width)) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  const uint32_t requested = RequestWord(b.data, 0);
  const uint32_t block = access.write ? kVisaCavrelWriteBlock : kVisaCavrelReadBlock;
  // A byte read at 0x27FF lands on 0xFFFF, the window's last byte; 0x2800 passes highestOffset but
  // fails the end check below. 0x10000 is cut to 0 and reads the start of the block.
  const uint32_t offset = block + (requested & 0xFFFF);
  wdm::SpinLockGuard core(CoreRequestLock);
  if (window_ == nullptr || requested > access.highestOffset ||
      offset + access.width > kVisaCavrelWindowBytes) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  uint8_t* at = window_ + offset;
  if (access.write) {
    // Starts at 0 because a narrow write copies just its own low bytes: 34 12 becomes 0x1234.
    uint32_t value = 0;
    std::memcpy(&value, b.data + 4, access.width);
    if (access.width == 1) wdm::WRITE_REGISTER_UCHAR(at, static_cast<uint8_t>(value));
    if (access.width == 2) {
      wdm::WRITE_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(at),
                                 static_cast<uint16_t>(value));
    }
    if (access.width == 4)
      wdm::WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(at), value);
    return Complete(irp, wdm::STATUS_SUCCESS, 0);
  }
  uint32_t value = 0;
  if (access.width == 1) value = wdm::READ_REGISTER_UCHAR(at);
  if (access.width == 2)
    value = wdm::READ_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(at));
  if (access.width == 4) value = wdm::READ_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(at));
  // The reply overwrites the request in the same buffer, so the offset had to be taken out first.
  std::memcpy(b.data, &value, access.width);
  return Complete(irp, wdm::STATUS_SUCCESS, access.width);
}
