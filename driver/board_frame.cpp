/*
 * Runs the frame of an interrupt-driven board: the core tick, the work deferred after it, and the
 * field-bus images carried between the core, a card and an exchange area mapped to user mode. An
 * interrupt ticks the core under CoreRequestLock and queues one deferred pass, which takes the
 * same lock to pump requests, signal events and move the images. Start leaves the device stopped,
 * an open lets ticks through, and stop or remove drains the deferred routine before the exchange
 * area is freed.
 */
#include "driver/board_frame.h"

#include <algorithm>
#include <cstring>

#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/driver_state.h"
#include "driver/ethercat/ec_master_core.h"
#include "driver/field_bus_card.h"
#include "driver/service_queue.h"
#include "driver/shared_area.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/kernel.h"
#include "platform/wdm/timer.h"

namespace {

// Indexed by the minor function code, so the order is fixed and the unused code needs its
// placeholder: without it IRP_MN_READ_CONFIG, 0x0F, would sit at 0x0E.
constexpr const char* kMinorNames[] = {
    "IRP_MN_START_DEVICE",
    "IRP_MN_QUERY_REMOVE_DEVICE",
    "IRP_MN_REMOVE_DEVICE",
    "IRP_MN_CANCEL_REMOVE_DEVICE",
    "IRP_MN_STOP_DEVICE",
    "IRP_MN_QUERY_STOP_DEVICE",
    "IRP_MN_CANCEL_STOP_DEVICE",
    "IRP_MN_QUERY_DEVICE_RELATIONS",
    "IRP_MN_QUERY_INTERFACE",
    "IRP_MN_QUERY_CAPABILITIES",
    "IRP_MN_QUERY_RESOURCES",
    "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
    "IRP_MN_QUERY_DEVICE_TEXT",
    "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
    "<unknown minor function>",  // 0x0E is not used
    "IRP_MN_READ_CONFIG",
    "IRP_MN_WRITE_CONFIG",
    "IRP_MN_EJECT",
    "IRP_MN_SET_LOCK",
    "IRP_MN_QUERY_ID",
    "IRP_MN_QUERY_PNP_DEVICE_STATE",
    "IRP_MN_QUERY_BUS_INFORMATION",
    "IRP_MN_DEVICE_USAGE_NOTIFICATION",
    "IRP_MN_SURPRISE_REMOVAL",
};
static_assert(std::size(kMinorNames) == 0x18);

constexpr uint64_t kUnitsPerSecond = 10000000;

struct PerformanceReading {
  uint64_t count;
  uint64_t frequency;
};

PerformanceReading ReadPerformanceCounter() {
  int64_t frequency = 0;
  const int64_t count = wdm::KeQueryPerformanceCounter(&frequency);
  return {static_cast<uint64_t>(count), static_cast<uint64_t>(frequency > 0 ? frequency : 1)};
}

// Whole 32-bit words first, then the remaining bytes.
void BlockMove(uint8_t* to, const uint8_t* from, size_t bytes) {
  // Clearing the low two bits rounds down to a multiple of four: 10 bytes go as 8, then 2.
  const size_t words = bytes & ~size_t{3};
  std::memcpy(to, from, words);
  std::memcpy(to + words, from + words, bytes - words);
}

}  // namespace

const char* PnpMinorFunctionName(uint32_t minor) {
  return minor < std::size(kMinorNames) ? kMinorNames[minor] : "<unknown minor function>";
}

uint64_t GetPerformanceTimeMs() {
  const PerformanceReading r = ReadPerformanceCounter();
  const uint64_t high = r.count >> 32 << 32;
  const uint64_t low = r.count & 0xFFFFFFFFu;
  return ((high / r.frequency) * kUnitsPerSecond + (low * kUnitsPerSecond) / r.frequency) / 10000;
}

uint64_t ReadMicroseconds() {
  const PerformanceReading r = ReadPerformanceCounter();
  // 128-bit product: the counter times 10^7 does not fit 64 bits after a few hours.
  const auto units = static_cast<uint64_t>(static_cast<unsigned __int128>(r.count) *
                                           kUnitsPerSecond / r.frequency);
  return units / 10;
}

void WaitMicroseconds(uint32_t microseconds) {
  wdm::KernelClock& clock = wdm::CurrentKernel().Clock();
  // A manual clock is moved forward by the wait itself; the polling loop below does not advance it
  // and would not end.
  if (clock.IsManual()) {
    static_cast<wdm::ManualKernelClock&>(clock).AdvanceUs(microseconds);
    return;
  }
  const uint64_t until = ReadMicroseconds() + microseconds;
  while (ReadMicroseconds() < until) {
  }
}

// Readings are whole milliseconds, so the loop goes on while the difference equals the request.
// Started at 5.9 ms, read as 5, a wait of 2 ends at reading 8, after 2.1 ms; ending at 7 would
// give only 1.1 ms.
void WaitMoreThanMs(uint32_t milliseconds) {
  const uint64_t start = GetPerformanceTimeMs();
  while (GetPerformanceTimeMs() - start <= milliseconds) WaitMicroseconds(100);
}

void WaitMoreThanUs(uint32_t microseconds) {
  const uint64_t start = ReadMicroseconds();
  while (ReadMicroseconds() - start <= microseconds) WaitMicroseconds(1);
}

// The resource is found by rank: those of the same type with a lower bar are counted, and that
// many are passed over in list order. With memory at bars 0 and 2 and ports at bar 1, a request
// for memory at bar 2 counts one and takes the second memory entry. On failure the range is left
// empty.
NTSTATUS MapResourceRange(const wdm::ResourceList* resources, wdm::ResourceType type, int bar,
                          MappedRange* range) {
  *range = MappedRange{};
  if (resources == nullptr) return kStatusNoSuchResource;
  uint32_t ordinal = 0;
  for (const wdm::Resource& resource : *resources) {
    if (resource.type == type && resource.bar >= 0 && resource.bar < bar) ++ordinal;
  }
  const wdm::Resource* found = nullptr;
  for (const wdm::Resource& resource : *resources) {
    if (resource.type != type) continue;
    if (ordinal-- == 0) {
      found = &resource;
      break;
    }
  }
  if (found == nullptr) return kStatusNoSuchResource;
  range->type = type;
  range->start = found->start;
  range->length = found->length;
  if (type == wdm::ResourceType::Memory) {
    range->memory = static_cast<uint8_t*>(
        wdm::MmMapIoSpace(found->start, found->length, wdm::MemoryCaching::NonCached));
    if (range->memory == nullptr) {
      *range = MappedRange{};
      return wdm::STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  range->present = true;
  return wdm::STATUS_SUCCESS;
}

void UnmapResourceRange(MappedRange& range) {
  if (range.memory != nullptr) wdm::MmUnmapIoSpace(range.memory, range.length);
  range = MappedRange{};
}

bool RangeHolds(const MappedRange& range, uint32_t offset, uint32_t width) {
  // Width is tested first so that the subtraction cannot wrap. In a range of 256 bytes a 4-byte
  // access may start at 252 at most; offset + width is not formed, as it could overflow.
  return range.present && width <= range.length && offset <= range.length - width;
}

// ---- the exchange area ----

bool MakeEcatRecords(DriverState& state) {
  state.EcatProcessImage = wdm::PoolNew<BoardRecord>(kDriverPoolTag);
  state.DriveTable = wdm::PoolNew<BoardRecord>(kDriverPoolTag);
  if (state.EcatProcessImage != nullptr && state.DriveTable != nullptr) return true;
  FreeEcatRecords(state);
  return false;
}

void FreeEcatRecords(DriverState& state) {
  if (state.EcatProcessImage != nullptr) wdm::PoolDelete(state.EcatProcessImage, kDriverPoolTag);
  if (state.DriveTable != nullptr) wdm::PoolDelete(state.DriveTable, kDriverPoolTag);
  state.EcatProcessImage = nullptr;
  state.DriveTable = nullptr;
  state.DriveTableFlag = 0;
}

// The record pointers are copied as they stand now, so MakeEcatRecords has to come first; the flag
// is passed by address, so state must outlive the hooks.
EcatCoreHooks EcatCarrierHooks(DriverState& state) {
  EcatCoreHooks hooks;
  hooks.coreLock = &CoreRequestLock;
  hooks.coreInputs = FieldBusInputImage;
  hooks.coreOutputs = FieldBusOutputImage;
  hooks.slaveRecord = state.EcatProcessImage;
  hooks.driveRecord = state.DriveTable;
  hooks.driveInUse = &state.DriveTableFlag;
  return hooks;
}

void AllocateExchangeArea(DriverState& state) {
  if (state.ExchangeArea != nullptr) return;
  auto* area = static_cast<EcatExchangeArea*>(AllocPool(kExchangeAreaBytes));
  if (area == nullptr) return;  // no area: the cycles skip it and the map answers 0
  std::memset(area, 0, kExchangeAreaBytes);
  wdm::Mdl* mdl = wdm::IoAllocateMdl(area, kExchangeAreaBytes);
  if (mdl == nullptr) {
    FreePool(area);
    return;
  }
  wdm::MmBuildMdlForNonPagedPool(mdl);
  // The MDL is stored before the area, because the other functions take a non-null ExchangeArea to
  // mean that the MDL is there as well.
  state.ExchangeAreaMdl = mdl;
  state.ExchangeArea = area;
}

void UnmapExchangeArea(DriverState& state) {
  if (state.ExchangeArea == nullptr) return;
  SetExchangeWord(state.ExchangeArea->inUse, 0);
  if (state.ExchangeAreaUser != 0) {
    wdm::MmUnmapLockedPages(state.ExchangeAreaUser, state.ExchangeAreaMdl);
    state.ExchangeAreaUser = 0;
  }
}

void FreeExchangeArea(DriverState& state) {
  if (state.ExchangeArea == nullptr) return;
  UnmapExchangeArea(state);
  EcatExchangeArea* area = state.ExchangeArea;
  {
    wdm::SpinLockGuard core(CoreRequestLock);  // no cycle copies a half while it goes
    state.ExchangeArea = nullptr;
  }
  wdm::IoFreeMdl(state.ExchangeAreaMdl);
  state.ExchangeAreaMdl = nullptr;
  FreePool(area);
}

uint32_t MapExchangeAreaToCaller(DriverState& state) {
  if (state.ExchangeArea == nullptr) return 0;
  // One mapping is kept at a time: a new request takes the previous one away.
  UnmapExchangeArea(state);
  wdm::Mdl* mdl = state.ExchangeAreaMdl;
  if (!mdl->builtForNonPaged) wdm::MmBuildMdlForNonPagedPool(mdl);
  state.ExchangeAreaUser = wdm::MmMapLockedPagesUser(mdl, wdm::KProcessorMode::UserMode);
  if (state.ExchangeAreaUser != 0) {
    wdm::SpinLockGuard core(CoreRequestLock);  // no cycle copies a half meanwhile
    EcatExchangeArea& area = *state.ExchangeArea;
    // This zeroes inUse as well, so no image is exchanged with the new mapping until that word is
    // set.
    std::memset(&area, 0, sizeof area);
    area.inputSize = kExchangeHalfBytes;
    area.outputSize = kExchangeHalfBytes;
  }
  return state.ExchangeAreaUser;
}

// The caller has to hold CoreRequestLock, as the deferred pass does; it keeps FreeExchangeArea
// from freeing the area during the copy. When nothing is copied, the core's input image keeps its
// last values.
void ExchangeAreaInputs(DriverState& state, uint16_t readBytes) {
  EcatExchangeArea* area = state.ExchangeArea;
  if (area == nullptr || ExchangeAreaInUse(*area) == 0) return;
  ExchangeHalfAccess access(area->inputAccess);
  if (!access.Granted()) return;  // the module works on the half: next cycle
  BlockMove(FieldBusInputImage, area->inputs, std::min<size_t>(readBytes, kExchangeHalfBytes));
  SetExchangeWord(area->inputsTaken, 1);
}

void ExchangeAreaOutputs(DriverState& state, uint16_t writeBytes) {
  EcatExchangeArea* area = state.ExchangeArea;
  if (area == nullptr || ExchangeAreaInUse(*area) == 0) return;
  ExchangeHalfAccess access(area->outputAccess);
  if (!access.Granted()) return;
  BlockMove(area->outputs, FieldBusOutputImage, std::min<size_t>(writeBytes, kExchangeHalfBytes));
  SetExchangeWord(area->outputsGiven, 1);
}

bool ExchangeWithCard(DriverState& state, uint16_t readBytes, uint16_t writeBytes) {
  return ExchangeCardImages(state, FieldBusOutputImage, FieldBusInputImage, readBytes, writeBytes);
}

// True means that a card is published, not that images moved: a skipped turn also answers true, so
// callers do not fall back to the exchange area.
bool ExchangeCardImages(DriverState& state, const uint8_t* outputs, uint8_t* inputs,
                        uint16_t readBytes, uint16_t writeBytes) {
  PublishedCard* card = state.FieldBusCard;
  if (card == nullptr) return false;
  uint8_t* control = card->ControlPage();
  // It is the host's turn while the handshake bits differ. With the card at 1 and the host at 0
  // the images are copied and the host's bit becomes 1; the bits then agree, and calls skip until
  // the card flips its own.
  const uint8_t cardFlags = wdm::READ_REGISTER_UCHAR(control + PublishedCard::kCardFlags);
  const uint8_t hostFlags = wdm::READ_REGISTER_UCHAR(control + PublishedCard::kHostFlags);
  // Not ready or not answered: skipped, the core keeps the last images.
  if ((cardFlags & PublishedCard::kReady) == 0 ||
      ((cardFlags ^ hostFlags) & PublishedCard::kHandshake) == 0) {
    return true;
  }
  BlockMove(card->OutputArea(), outputs, std::min<size_t>(writeBytes, card->IoAreaBytes()));
  BlockMove(inputs, card->InputArea(), std::min<size_t>(readBytes, card->IoAreaBytes()));
  // Flipped last: it tells the card that the outputs are complete and the inputs have been read.
  wdm::WRITE_REGISTER_UCHAR(control + PublishedCard::kHostFlags,
                            static_cast<uint8_t>(hostFlags ^ PublishedCard::kHandshake));
  return true;
}

void ExchangeFieldBusImages(DriverState& state, uint16_t readBytes, uint16_t writeBytes) {
  if (ExchangeWithCard(state, readBytes, writeBytes)) return;
  ExchangeAreaOutputs(state, writeBytes);
  ExchangeAreaInputs(state, readBytes);
}

// StagedInputFresh is 1 while a staged input image waits; taking it sets 0xFFFF, so the same image
// is not copied twice. The reset value 0 counts as nothing staged too.
void HandOverStagedInputs(uint16_t readBytes) {
  if (StagedInputFresh.load() != 1) return;
  BlockMove(FieldBusInputImage, FieldBusInputStaging,
            std::min<size_t>(readBytes, kFieldBusImageBytes));
  StagedInputFresh.store(0xFFFF);
}

void StageFieldBusOutputs(uint16_t writeBytes) {
  BlockMove(FieldBusOutputStaging, FieldBusOutputImage,
            std::min<size_t>(writeBytes, kFieldBusImageBytes));
}

bool ExchangeStagedWithCardOnly(DriverState& state, uint16_t readBytes, uint16_t writeBytes) {
  if (!ExchangeCardImages(state, FieldBusOutputStaging, FieldBusInputStaging, readBytes,
                          writeBytes)) {
    return false;
  }
  StagedInputFresh.store(1);
  return true;
}

void ExchangeStagedImages(DriverState& state, uint16_t readBytes, uint16_t writeBytes) {
  if (ExchangeStagedWithCardOnly(state, readBytes, writeBytes)) return;
  EcatExchangeArea* area = state.ExchangeArea;
  if (area == nullptr || ExchangeAreaInUse(*area) == 0) return;
  {
    // The inner block ends the access to the output half before the input half is asked for. A
    // refused output half does not stop the inputs.
    ExchangeHalfAccess access(area->outputAccess);
    if (access.Granted()) {
      BlockMove(area->outputs, FieldBusOutputStaging,
                std::min<size_t>(writeBytes, kExchangeHalfBytes));
      SetExchangeWord(area->outputsGiven, 1);
    }
  }
  ExchangeHalfAccess access(area->inputAccess);
  if (!access.Granted()) return;
  BlockMove(FieldBusInputStaging, area->inputs, std::min<size_t>(readBytes, kExchangeHalfBytes));
  SetExchangeWord(area->inputsTaken, 1);
  StagedInputFresh.store(1);
}

// ---- BoardFrameDevice ----

BoardFrameDevice::BoardFrameDevice(wdm::DeviceObject* physicalDevice, uint32_t unit,
                                   DriverState* state, const char* className,
                                   const char* deviceName, TableSlot slot)
    : BoardDevice(physicalDevice, unit, state, className, deviceName, slot) {
  wdm::KeInitializeDpc(&dpc_, &DeferredEntry, this);
}

BoardFrameDevice::~BoardFrameDevice() {
  // The interrupt goes first, as it could queue the routine again; then a waiting routine is taken
  // out and a running one is waited for, since it uses this object.
  DisconnectBoardInterrupt();
  wdm::KeRemoveQueueDpc(&dpc_);
  wdm::KeFlushQueuedDpcs();
}

void BoardFrameDevice::DeferredEntry(wdm::KDpc*, void* context, void*, void*) {
  static_cast<BoardFrameDevice*>(context)->RunDeferredSteps();
}

NTSTATUS BoardFrameDevice::OnStartDevice(wdm::Irp* irp) {
  const NTSTATUS status = BoardDevice::OnStartDevice(irp);
  AllocateExchangeArea(State());
  SetStopped(true);
  deferredQueued_.store(0);
  EventSlots().plcSignalTicks.store(0);
  StagedInputFresh.store(0);
  return status;
}

// Once stopped is set, TickFromInterrupt queues nothing more; the queued routine can then be
// drained, and only after that are the events and areas it uses released. deferredQueued_ is
// cleared by hand because a removed routine does not reach its own reset, and a flag left at 1
// would keep QueueDeferredOnce from queuing again.
void BoardFrameDevice::StopSteps() {
  SetStopped(true);
  wdm::KeRemoveQueueDpc(&dpc_);
  wdm::KeFlushQueuedDpcs();
  deferredQueued_.store(0);
  ResetUserEvents(EventSlots());
  if (releasesSharedArea_) ReleaseSharedArea(State());
  FreeExchangeArea(State());
}

NTSTATUS BoardFrameDevice::OnStopDevice(wdm::Irp*) {
  StopSteps();
  ReleaseBoard();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS BoardFrameDevice::OnRemoveDevice(wdm::Irp*) {
  StopSteps();
  ReleaseBoard();
  return wdm::STATUS_SUCCESS;
}

NTSTATUS BoardFrameDevice::Create(wdm::Irp* irp) {
  FlushServiceQueue();
  if (ownsRequestCycle_) RequestCycleMode.store(0);
  ResetUserEvents(EventSlots());
  CopyFieldBusSizesFromCard();
  StagedInputFresh.store(0);
  // Ticks are let through only once the queue, the events, the sizes and the staging flag have
  // been reset.
  SetStopped(false);
  OnOpen();
  return Complete(irp, wdm::STATUS_SUCCESS);
}

// The user mapping goes with the caller, while the exchange area itself stays for the next open
// and is freed in StopSteps.
NTSTATUS BoardFrameDevice::Close(wdm::Irp* irp) {
  ResetUserEvents(EventSlots());
  if (releasesSharedArea_) ReleaseSharedArea(State());
  UnmapExchangeArea(State());
  if (ownsRequestCycle_) RequestCycleMode.store(0);
  OnClose();
  return CompleteWithStatusTrace(irp, "Close", wdm::STATUS_SUCCESS);
}

NTSTATUS BoardFrameDevice::CleanUp(wdm::Irp* irp) { return Complete(irp, wdm::STATUS_SUCCESS); }

NTSTATUS BoardFrameDevice::ServeMapSharedArea(wdm::Irp* irp) {
  const Buffers b = BuffersOf(irp);
  if (b.data == nullptr || b.inLength < 8 || b.outLength < 8) {
    return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  }
  uint32_t words[2];
  std::memcpy(words, b.data, sizeof words);
  ServeSharedAreaRequest(State(), words[0], &words[1]);
  std::memcpy(b.data, words, sizeof words);
  return Complete(irp, wdm::STATUS_SUCCESS, sizeof words);
}

NTSTATUS BoardFrameDevice::DeviceControl(wdm::Irp* irp) {
  if (CodeOf(irp) != kMapExchangeAreaCode) return BoardDevice::DeviceControl(irp);
  const Buffers b = BuffersOf(irp);
  if (b.data == nullptr || (b.inLength == 0 && b.outLength == 0)) {
    return Complete(irp, wdm::STATUS_SUCCESS, 0);
  }
  if (b.outLength < 8) return Complete(irp, wdm::STATUS_INVALID_PARAMETER);
  const uint32_t address = MapExchangeAreaToCaller(State());
  // The answer goes in bytes 4 to 7; this code leaves bytes 0 to 3 as they came. Address 0 means
  // no mapping, still with a success status.
  std::memcpy(b.data + 4, &address, sizeof address);
  return Complete(irp, wdm::STATUS_SUCCESS, 8);
}

NTSTATUS BoardFrameDevice::DefaultPnp(wdm::Irp* irp) {
  if (wdm::TraceEnabled()) {
    DriverTrace().Printf(
        "Entering %s::DefaultPnp with IRP minor function=%s", ClassName(),
        PnpMinorFunctionName(wdm::IoGetCurrentIrpStackLocation(irp)->minorFunction));
  }
  return PassDown(irp);
}

// Answers false, with no tick and nothing queued, while the device is stopped or while it owns the
// request cycle and RequestCycleMode is set. The hooks run under the same lock as the tick; the
// deferred pass, which takes that lock itself, is queued after the release.
bool BoardFrameDevice::TickFromInterrupt(TickHook before, TickHook after) {
  if (Stopped() || (ownsRequestCycle_ && RequestCycleMode.load() != 0)) return false;
  wdm::KeAcquireSpinLockAtDpcLevel(&CoreRequestLock);
  if (before != nullptr) before(State());
  RunCoreTick();
  if (after != nullptr) after(State());
  wdm::KeReleaseSpinLockFromDpcLevel(&CoreRequestLock);
  QueueDeferredOnce();
  return true;
}

// Only the tick: the stopped test and the queuing of the deferred pass are left to the caller.
void BoardFrameDevice::TickCoreInMutex() {
  // The interrupt runs in the core mutex already (interrupts off); taken again here.
  wdm::KeAcquireSpinLockAtDpcLevel(&CoreRequestLock);
  RunCoreTick();
  wdm::KeReleaseSpinLockFromDpcLevel(&CoreRequestLock);
}

NTSTATUS BoardFrameDevice::ConnectBoardInterrupt(const wdm::ResourceList* resources,
                                                 wdm::PKSERVICE_ROUTINE routine) {
  // The queues come before the interrupt, whose deferred pass pumps them. Only the device that
  // made them frees them; after a failed connect they stay until DisconnectBoardInterrupt.
  if (!ServiceQueueExists()) ownsServiceQueue_ = InitRequestQueues();
  const wdm::Resource* line =
      resources != nullptr ? wdm::FindResource(*resources, wdm::ResourceType::Interrupt) : nullptr;
  if (line == nullptr) return wdm::STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = wdm::IoConnectInterrupt(&interrupt_, routine, this, line->vector);
  if (!wdm::NT_SUCCESS(status)) {
    interrupt_ = nullptr;
    return status;
  }
  interruptLevel_ = line->level;
  return status;
}

// Can be called again, as each part is undone once. The queues are tested apart from the
// interrupt, so they are freed even when connecting failed.
void BoardFrameDevice::DisconnectBoardInterrupt() {
  if (interrupt_ != nullptr) {
    wdm::IoDisconnectInterrupt(interrupt_);
    interrupt_ = nullptr;
    interruptLevel_ = 0;
  }
  if (ownsServiceQueue_) {
    FreeRequestQueues();
    ownsServiceQueue_ = false;
  }
}

void BoardFrameDevice::QueueDeferredOnce() {
  // The exchange lets one caller through: it reads 0 and queues, and later ones read 1 until the
  // pass has ended.
  if (deferredQueued_.exchange(1) == 0) wdm::KeInsertQueueDpc(&dpc_, nullptr, nullptr);
}

// Ticks that come while a pass is waiting add no other: three ticks before it runs give one pass
// and one CountPlcSignalTick. The lock is held across the steps, so no tick taken under it falls
// between two of them.
void BoardFrameDevice::RunDeferredSteps() {
  {
    wdm::SpinLockGuard core(CoreRequestLock);
    DeferredBoardWork();
    // Skipped where the interrupt does the counting, or one tick would count twice.
    if (!plcCountedByInterrupt_) CountPlcSignalTick(EventSlots());
    ServiceCoreMemoryRequest();
    PumpServiceQueue();
    SignalUserEvents();
    SignalBoardEvents();
    FieldBusStep();
  }
  deferredQueued_.store(0);
}

void BoardFrameDevice::FieldBusStep() {
  // Runs under the lock taken in RunDeferredSteps, which the copies from and to the core's images
  // need.
  ExchangeFieldBusImages(State(), FieldBusReadSize(), FieldBusWriteSize());
}

void BoardFrameDevice::SignalUserEvents() {
  SignalUserEventsAfterTick(EventSlots(), true, PlcDivider());
}
