#include "driver/ethercat/ec_master_core.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "driver/kernel_device.h"

namespace {

// 100 ns units, relative.
int64_t Relative(int64_t ms) { return -ms * 10000; }

constexpr int kReceivePollMs = 10;

// Why a wake of the receive thread shows its read event lost (null: it is not).
const char* LostReadEvent(int woken, short events, int fruitless) {
  if (woken < 0) return "waiting on the read event failed";
  if (events & POLLNVAL) return "the adapter's read event is no longer valid";
  if ((events & POLLHUP) && !(events & POLLIN)) return "the adapter's read event hung up";
  if (fruitless >= kEcatFruitlessWakesBeforeLost) return "the capture keeps bringing nothing";
  return nullptr;
}

// What a thread that did not end still reads: kept, reachable, for the rest of the run.
struct KeptLine {
  std::unique_ptr<EcatConfiguration> config;
  std::unique_ptr<EcatPacketDevice> packets;
  std::unique_ptr<EcatDevice> device;
  std::unique_ptr<EcatBusMaster> master;
};
std::vector<std::unique_ptr<KeptLine>>& KeptLines() {
  static std::vector<std::unique_ptr<KeptLine>> kept;
  return kept;
}
constexpr int64_t kWorkerWaitMs = 100;
constexpr int32_t kEcatThreadPriority = 31;

}  // namespace

EcatMasterCore::EcatMasterCore(win32::PacketLibrary& library, EcatCoreHooks hooks)
    : library_(library), hooks_(std::move(hooks)), remap_(std::make_unique<EcatRemapTables>()) {
  // Below the service queue and the event locks, which the core's cycle takes inside it.
  wdm::KeInitializeSpinLock(&cycleLock_, wdm::SpinLockRank::EcatCycle, "EcatCycleLock");
  wdm::KeInitializeEvent(&tickEvent_, wdm::EventType::Synchronization, false);
  wdm::KeInitializeEvent(&stepDownDone_, wdm::EventType::Synchronization, false);
  if (hooks_.slaveRecord != nullptr)
    slaveTable_ = std::make_unique<EcatSlaveTable>(*hooks_.slaveRecord);
  if (hooks_.driveRecord != nullptr && hooks_.driveInUse != nullptr) {
    driveTable_ = std::make_unique<DriveTable>(*hooks_.driveRecord, *hooks_.driveInUse);
    drivePort_ =
        std::make_unique<DriveTablePort>(*driveTable_, sequencer_.dataValid, hooks_.coreInputs);
  }
}

EcatMasterCore::~EcatMasterCore() {
  Stop();
  if (ThreadsRunning()) {
    // A thread that never ended may still read the line: it stays allocated.
    auto kept = std::make_unique<KeptLine>();
    kept->master = std::move(master_);
    kept->device = std::move(device_);
    kept->packets = std::move(packets_);
    kept->config = std::move(config_);
    KeptLines().push_back(std::move(kept));
  }
}

uint16_t EcatMasterCore::StateWord() const { return master_ != nullptr ? master_->StateWord() : 0; }

uint8_t EcatMasterCore::LoadRemapTables(const uint8_t* request) {
  wdm::SpinLockGuard guard(cycleLock_);
  if (!EcatLoadRemapTables(*remap_, request)) {
    readiness_.fetch_and(~kEcatConfigured);
    DriverTrace().Write("EtherCAT remap tables refused: a piece past the images or the tables");
    return 0;
  }
  sequencer_.Restart();
  readiness_.fetch_or(kEcatConfigured);
  return 1;
}

uint8_t EcatMasterCore::LoadConfiguration(const uint8_t* area, uint32_t length) {
  StopThreads();  // a new configuration replaces a running line; the remap tables stay
  if (ThreadsRunning()) return 0;  // a thread that did not end still reads the old line
  std::string why;
  std::unique_ptr<EcatConfiguration> config = ReadEcatConfiguration(area, length, &why);
  wdm::SpinLockGuard guard(cycleLock_);
  FreeDevice();
  if (config == nullptr) {
    DriverTrace().Printf("EtherCAT configuration refused: %s", why.c_str());
    return 0;
  }
  if (card_ != nullptr) {  // the card sends under its own address
    std::memcpy(config->mac.data(), card_->mac, 6);
    std::memcpy(config->source.data(), card_->mac, 6);
  }
  config_ = std::move(config);
  packets_ = std::make_unique<EcatPacketDevice>(library_);
  // The status and control words take 2 bytes beyond the process data of each image; a
  // MAC-only line has those alone, so that its device opens and carries the axis modules.
  const uint32_t words = kEcatDeviceWordBytes;
  device_ = std::make_unique<EcatDevice>(config_->mac.data(), config_->outputSize + words,
                                         config_->inputSize + words, packets_.get());
  device_->SetFrameSeen([](void* s) { static_cast<EcatSequencer*>(s)->FrameReceived(); },
                        &sequencer_);
  if (config_->macOnly) {
    readiness_.fetch_or(kEcatConfigured);
    return 1;
  }
  master_ = std::make_unique<EcatBusMaster>(*config_, *device_, time_);
  device_->SetMaster(master_.get());
  sequencer_.Restart();
  return 1;
}

bool EcatMasterCore::LoadAdapterNames(const uint8_t* input, uint32_t length, uint8_t& result) {
  if (input == nullptr || length < 4) return false;
  uint32_t count;
  std::memcpy(&count, input, sizeof count);
  if (count > kEcatAdapterNames) {
    result = 0;  // more than there is room for: nothing stored
    return true;
  }
  if (length < 4 + count * kEcatAdapterNameBytes) return false;
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) {
    const auto* entry = reinterpret_cast<const char*>(input + 4 + i * kEcatAdapterNameBytes);
    std::string name(entry, strnlen(entry, kEcatAdapterNameBytes));
    // The server's entries carry the "\Device\" prefix already.
    if (name.rfind("\\Device\\", 0) != 0) name = "\\Device\\" + name;
    names.push_back(std::move(name));
  }
  wdm::SpinLockGuard guard(cycleLock_);
  adapters_ = std::move(names);
  result = 1;
  return true;
}

uint8_t EcatMasterCore::BusStart(uint8_t pacing) {
  {
    wdm::SpinLockGuard guard(cycleLock_);
    pacing_ = pacing <= 2 ? pacing : 0;
    if (device_ == nullptr || packets_ == nullptr) return 1;
    if (!packets_->OpenAdapter(adapters_, device_->Mac())) {
      DriverTrace().Write("EtherCAT: no adapter with the master's address");
      return 1;
    }
    const uint32_t opened = device_->Open();
    if (opened != 1) {
      DriverTrace().Printf("EtherCAT device did not open: 0x%X", opened);
      return 1;
    }
    readiness_.fetch_or(kEcatCarrierAttached);
    if (AxisModuleFamilies* modules = hooks_.modules) {
      modules->ResetFrames();
      device_->SetRawFrameHandler([modules](const uint8_t* frame, uint32_t length) {
        return modules->ReceiveFrameA(frame, length) || modules->ReceiveFrameB(frame, length);
      });
    }
    if (master_ != nullptr) {
      client_.Clear();
      client_.Link(&master_->Mailboxes());
    }
    if (pacing_ == 1 && readiness_.load() == kEcatReady) {
      // The axis modules' first frames, sent at once: their answers start the exchange.
      awaited_ = 0;
      restartedLast_ = false;
      coreTick_ = ticks_.load();  // the core's first cycle comes with the next tick
      const uint64_t sent = packets_->SentFrames();
      SendModuleFrames();
      device_->StartIo();
      awaited_ += static_cast<int64_t>(packets_->SentFrames() - sent);
    }
  }
  StartThreads();
  return 1;
}

bool EcatMasterCore::StartThreads() {
  if (ThreadsRunning()) return false;  // one that never ended: no second set beside it
  stop_.store(false);
  wdm::KeClearEvent(&tickEvent_);  // a stop's wake-up left set would run a first step at once
  if (receiveThread_ == nullptr && wdm::NT_SUCCESS(wdm::PsCreateSystemThread(
                                       &receiveThread_, &ReceiveThread, this, "ecat rx"))) {
    wdm::KeSetPriorityThread(receiveThread_, kEcatThreadPriority);
  }
  if (tickThread_ == nullptr &&
      wdm::NT_SUCCESS(wdm::PsCreateSystemThread(&tickThread_, &TickWorker, this, "ecat tick"))) {
    wdm::KeSetPriorityThread(tickThread_, kEcatThreadPriority);
  }
  // The timer's event: made here (the timer's device only sets an event that exists), clear.
  if (!hpetEvent_.IsValid() &&
      wdm::NT_SUCCESS(wdm::IoCreateNotificationEvent(kEcatHpetEventName, &hpetEvent_))) {
    wdm::KeClearEvent(&hpetEvent_);
  }
  if (hpetThread_ == nullptr && hpetEvent_.IsValid() &&
      wdm::NT_SUCCESS(wdm::PsCreateSystemThread(&hpetThread_, &HpetWorker, this, "ecat hpet"))) {
    wdm::KeSetPriorityThread(hpetThread_, kEcatThreadPriority);
  }
  return receiveThread_ != nullptr && tickThread_ != nullptr;
}

void EcatMasterCore::HpetWorker(void* context) {
  static_cast<EcatMasterCore*>(context)->HpetLoop();
}

void EcatMasterCore::HpetLoop() {
  const int64_t wait = Relative(kWorkerWaitMs);
  while (!stop_.load()) {
    if (wdm::KeWaitForSingleObject(&hpetEvent_, wdm::KProcessorMode::KernelMode, false, &wait) !=
        wdm::STATUS_SUCCESS) {
      continue;
    }
    wdm::KeClearEvent(&hpetEvent_);
    if (stop_.load()) break;
    if (readiness_.load() == kEcatReady && pacing_ == 2) Step();
  }
}

void EcatMasterCore::ReceiveThread(void* context) {
  static_cast<EcatMasterCore*>(context)->ReceiveLoop();
}

void EcatMasterCore::TickWorker(void* context) {
  static_cast<EcatMasterCore*>(context)->WorkerLoop();
}

void EcatMasterCore::ReceiveLoop() {
  int fruitless = 0;  // wakes in a row whose capture brought no frame
  while (!stop_.load()) {
    const int fd = packets_ != nullptr ? packets_->ReadEvent() : -1;
    if (fd < 0) {
      pollfd none{};
      ::poll(&none, 0, kReceivePollMs);
      continue;
    }
    pollfd readable{fd, POLLIN, 0};
    const int woken = ::poll(&readable, 1, kReceivePollMs);
    if (woken == 0 || (woken < 0 && errno == EINTR)) continue;
    // A thread at priority 31 must not spin on a read event that is dead or wakes for
    // nothing, taking the spin locks each time: it ends and says why once. The line then
    // counts its lost frames; the stop joins the ended thread.
    if (const char* lost = LostReadEvent(woken, readable.revents, fruitless)) {
      std::fprintf(stderr, "EtherCAT receive thread ended: %s\n", lost);
      break;
    }
    // Receive-clocked, the step runs here: the core's lock first, as every step takes it.
    std::optional<wdm::SpinLockGuard> core;
    if (ReceiveClocked() && hooks_.coreLock != nullptr) core.emplace(*hooks_.coreLock);
    wdm::SpinLockGuard guard(cycleLock_);
    if (stop_.load() || device_ == nullptr || device_->stop) break;
    const uint64_t read = packets_->ReadFrames();
    packets_->ReceiveCapture();
    fruitless = packets_->ReadFrames() == read ? fruitless + 1 : 0;
    awaited_ -= static_cast<int64_t>(packets_->ReadFrames() - read);
    if (packets_->ReadFrames() != read && awaited_ <= 0 && ReceiveClocked()) {
      awaited_ = 0;
      restartedLast_ = false;
      StepLocked();
    }
  }
}

void EcatMasterCore::WorkerLoop() {
  const int64_t wait = Relative(kWorkerWaitMs);
  while (!stop_.load()) {
    if (wdm::KeWaitForSingleObject(&tickEvent_, wdm::KProcessorMode::KernelMode, false, &wait) !=
        wdm::STATUS_SUCCESS) {
      continue;
    }
    if (stop_.load()) break;
    if (readiness_.load() != kEcatReady) continue;
    // Receive-clocked, the received frames step; a chain that ended is started again here.
    if (pacing_ == 0) Step();
    if (pacing_ == 1 && steps_.load() == stepsAtTick_) RestartChain();
    stepsAtTick_ = steps_.load();
  }
}

void EcatMasterCore::Tick(int32_t periodUs) {
  if (stop_.load()) return;
  const uint64_t ticks = ticks_.fetch_add(1) + 1;
  const uint64_t ms = periodUs > 0 ? ticks * static_cast<uint64_t>(periodUs) / 1000 : ticks;
  wdm::SpinLockGuard guard(cycleLock_);
  time_.nowMs = ms;
  wdm::KeSetEvent(&tickEvent_, 0, false);
}

uint64_t EcatMasterCore::TimeMs() {
  wdm::SpinLockGuard guard(cycleLock_);
  return time_.nowMs;
}

void EcatMasterCore::Step() {
  std::optional<wdm::SpinLockGuard> core;
  if (hooks_.coreLock != nullptr) core.emplace(*hooks_.coreLock);
  wdm::SpinLockGuard guard(cycleLock_);
  StepLocked();
}

void EcatMasterCore::RestartChain() {
  std::optional<wdm::SpinLockGuard> core;
  if (hooks_.coreLock != nullptr) core.emplace(*hooks_.coreLock);
  wdm::SpinLockGuard guard(cycleLock_);
  // What the chain still awaits may yet come (a late answer would step a second chain beside
  // this one): it stays awaited once, and counts as lost at a second restart in a row.
  if (restartedLast_) awaited_ = 0;
  restartedLast_ = true;
  StepLocked();
}

void EcatMasterCore::StepLocked() {
  if (readiness_.load() != kEcatReady || device_ == nullptr) return;
  steps_.fetch_add(1);
  if (master_ != nullptr) sequencer_.Advance(*master_);
  if (stop_.load()) return;
  device_->OnTimer();
  if (master_ != nullptr && sequencer_.state == kSequencerRunning) sequencer_.CheckBus(*master_);
  if (hooks_.coreInputs != nullptr) {
    EcatRemapInputs(*remap_, device_->InputImage(), device_->InputSize(), hooks_.coreInputs);
  }
  if (!BoardRunsCycle() && (pacing_ != 1 || ticks_.load() != coreTick_)) {
    coreTick_ = ticks_.load();
    Dispatch();
  }
  if (hooks_.onExchange) hooks_.onExchange();
  if (hooks_.coreOutputs != nullptr) {
    EcatRemapOutputs(*remap_, hooks_.coreOutputs, device_->OutputImage(), device_->OutputSize());
  }
  const uint64_t sent = packets_ != nullptr ? packets_->SentFrames() : 0;
  device_->GetIoState();
  device_->StartIo();
  SendModuleFrames();
  if (packets_ != nullptr) awaited_ += static_cast<int64_t>(packets_->SentFrames() - sent);
}

void EcatMasterCore::ResetForCard() {
  wdm::SpinLockGuard guard(cycleLock_);
  sequencer_.Restart();
  sequencer_.lostFrames = 0;
  stop_.store(false);
  stepDownRequested_ = false;
  stepDownPath_ = false;
  wdm::KeClearEvent(&stepDownDone_);
}

uint8_t EcatMasterCore::AttachCard(uint8_t pacing) {
  wdm::SpinLockGuard guard(cycleLock_);
  pacing_ = pacing <= 2 ? pacing : 0;
  if (card_ == nullptr || device_ == nullptr) return 1;
  stop_.store(false);
  device_->SetCardTransmit(card_->transmit, card_->context);
  const uint32_t opened = device_->Open();
  if (opened != 1) {
    DriverTrace().Printf("EtherCAT device did not open on the card: 0x%X", opened);
    return 1;
  }
  if (master_ != nullptr) {
    client_.Clear();
    client_.Link(&master_->Mailboxes());
  }
  readiness_.fetch_or(kEcatCarrierAttached);
  return 1;
}

void EcatMasterCore::CardCycle(bool modulesInUse, uint64_t cycleMs) {
  wdm::SpinLockGuard guard(cycleLock_);
  const bool master = !modulesInUse && readiness_.load() == kEcatReady && device_ != nullptr;
  if (!modulesInUse) time_.nowMs = cycleMs;
  if (master) StepInputsLocked();
  Dispatch();
  if (master && device_ != nullptr) StepOutputsLocked();
}

void EcatMasterCore::StepInputsLocked() {
  stepDownPath_ = true;
  if (stepDownRequested_) {
    StepDownLocked();
  } else if (master_ != nullptr) {
    sequencer_.Advance(*master_);
  }
  device_->OnTimer();
  if (!stepDownRequested_ && master_ != nullptr && sequencer_.state == kSequencerRunning) {
    sequencer_.CheckBus(*master_);
  }
  if (hooks_.coreInputs != nullptr) {
    EcatRemapInputs(*remap_, device_->InputImage(), device_->InputSize(), hooks_.coreInputs);
  }
}

void EcatMasterCore::StepOutputsLocked() {
  if (hooks_.coreOutputs != nullptr) {
    EcatRemapOutputs(*remap_, hooks_.coreOutputs, device_->OutputImage(), device_->OutputSize());
  }
  device_->GetIoState();
  device_->StartIo();
}

// The walk down: SAFEOP once frames come, then PREOP and INIT 100 cycles apart, and 100 more
// before the closing side is told.
void EcatMasterCore::StepDownLocked() {
  EcatSequencer& s = sequencer_;
  const auto request = [this](uint16_t state) {
    if (master_ != nullptr) master_->RequestState(state);
  };
  switch (s.state) {
    case kSequencerRunning:
      s.dataValid = 0;
      s.state = 1;
      s.phase = 0;
      return;
    case 1:
      if (s.lostFrames != 0 || ++s.phase < 0) return;
      request(4);
      s.state = 2;
      s.phase = 0;
      return;
    case 2:
    case 3:
      if (++s.phase < kStepDownCycles) return;
      request(s.state == 2 ? 2 : 1);
      ++s.state;
      s.phase = 0;
      return;
    case 4:
      if (++s.phase < kStepDownCycles) return;
      s.state = 5;
      wdm::KeSetEvent(&stepDownDone_, 0, false);
      return;
    default:
      return;
  }
}

bool EcatMasterCore::QueueReceived(EcatRxFrame* frame) {
  wdm::SpinLockGuard guard(cycleLock_);
  if (readiness_.load() != kEcatReady || packets_ == nullptr) return false;
  return packets_->Queue(frame);
}

void EcatMasterCore::CloseOnCard() {
  bool wait = false;
  {
    wdm::SpinLockGuard guard(cycleLock_);
    // A line without a master has no bus to step down.
    wait = !stepDownRequested_ && stepDownPath_ && master_ != nullptr &&
           readiness_.load() == kEcatReady;
    stepDownRequested_ = true;
  }
  if (wait) {
    const int64_t timeout = Relative(kStepDownWaitMs);
    if (wdm::KeWaitForSingleObject(&stepDownDone_, wdm::KProcessorMode::KernelMode, false,
                                   &timeout) != wdm::STATUS_SUCCESS) {
      DriverTrace().Write("EtherCAT: the bus did not step down within 60 s");
    }
  }
  Stop();
}

void EcatMasterCore::SendModuleFrames() {
  AxisModuleFamilies* modules = hooks_.modules;
  if (modules == nullptr) return;
  const auto send = [&](uint32_t length, const uint8_t* frame) {
    if (length == 0) return;
    uint8_t* buffer = EcatDevice::AllocFrame(length);
    if (buffer == nullptr) return;
    std::memcpy(buffer, frame, length);
    device_->SendFrame(buffer, length);
  };
  send(modules->BuildFrameA(), modules->FrameA());
  send(modules->BuildFrameB(), modules->FrameB());
}

void EcatMasterCore::Dispatch() {
  const bool valid = sequencer_.dataValid != 0;
  if (valid && hooks_.coreInputs != nullptr) {
    if (driveTable_ != nullptr) driveTable_->CopyStatus(hooks_.coreInputs);
    if (slaveTable_ != nullptr) slaveTable_->PublishStates(hooks_.coreInputs, hooks_.coreOutputs);
  }
  if (hooks_.modules != nullptr) hooks_.modules->BeforeTick();
  if (hooks_.runCoreCycle) hooks_.runCoreCycle();
  if (hooks_.modules != nullptr) hooks_.modules->AfterTick();
  if (valid && hooks_.coreOutputs != nullptr) {
    if (driveTable_ != nullptr) driveTable_->CopyCommands(hooks_.coreOutputs);
    if (slaveTable_ != nullptr) slaveTable_->PublishWords(hooks_.coreOutputs);
  }
}

uint32_t EcatMasterCore::BoardCycle() {
  wdm::SpinLockGuard guard(cycleLock_);  // the receive thread answers into family A's tables
  AxisModuleFamilies* modules = hooks_.modules;
  // The slots hold the bus's data only while they are valid: a line that went silent would
  // otherwise hand the axes a position of 0 and a drive that is not ready.
  const bool valid = sequencer_.dataValid != 0;
  uint8_t* in = valid ? hooks_.coreInputs : nullptr;
  uint8_t* out = valid ? hooks_.coreOutputs : nullptr;
  if (slaveTable_ != nullptr && in != nullptr) slaveTable_->PublishStates(in, out);
  if (modules != nullptr) modules->BeforeTickA();
  if (driveTable_ != nullptr && in != nullptr) driveTable_->CopyStatus(in);
  if (hooks_.runCoreCycle) hooks_.runCoreCycle();
  if (slaveTable_ != nullptr && out != nullptr) slaveTable_->PublishWords(out);
  uint32_t interrupts = 0;
  if (modules != nullptr) {
    modules->AfterTickA();
    for (int i = 0; i < modules->moduleCountA && i < kModulesA; ++i) {
      interrupts += modules->a[i].TakeInterruptCount();
    }
  }
  if (driveTable_ != nullptr && out != nullptr) driveTable_->CopyCommands(out);
  return interrupts;
}

void EcatMasterCore::EndThread(wdm::KThread*& thread, const char* name) {
  if (thread == nullptr) return;
  const int64_t timeout = Relative(kEcatThreadWaitMs);
  if (wdm::KeWaitForThread(thread, &timeout) != wdm::STATUS_SUCCESS) {
    // Still running: the reference stays, and with it everything the thread may read.
    DriverTrace().Printf("EtherCAT %s thread did not end within 10 s; its line is kept", name);
    return;
  }
  wdm::ObDereferenceThread(thread);
  thread = nullptr;
}

bool EcatMasterCore::ThreadsRunning() const {
  return receiveThread_ != nullptr || tickThread_ != nullptr || hpetThread_ != nullptr;
}

void EcatMasterCore::StopThreads() {
  // No lock here: a thread that hangs may hold the cycle lock.
  stop_.store(true);
  wdm::KeSetEvent(&tickEvent_, 0, false);
  EndThread(receiveThread_, "receive");
  EndThread(tickThread_, "tick");
  if (hpetEvent_.IsValid()) {
    wdm::KeSetEvent(&hpetEvent_, 0, false);  // wakes the worker to see the stop
    EndThread(hpetThread_, "HPET");
    if (hpetThread_ == nullptr) hpetEvent_.Release();
  }
}

void EcatMasterCore::Stop() {
  if (stopping_.exchange(true)) return;  // a stop in progress
  StopThreads();
  if (ThreadsRunning()) {
    readiness_.store(0);  // no step runs; nothing a running thread reads is freed
    stopping_.store(false);
    return;
  }
  {
    wdm::SpinLockGuard guard(cycleLock_);
    readiness_.store(0);
    pacing_ = 0;
    sequencer_ = EcatSequencer{};
    if (driveTable_ != nullptr) driveTable_->Reset();
    if (slaveTable_ != nullptr) slaveTable_->Reset();
    if (device_ != nullptr) device_->SetRawFrameHandler(nullptr);
    if (hooks_.modules != nullptr) {  // the server declares its module points again
      hooks_.modules->ClearModuleListA();
      hooks_.modules->ResetModulesB();
    }
    EcatFreeRemapPieces(*remap_);
    FreeDevice();
  }
  stopping_.store(false);
}

void EcatMasterCore::FreeDevice() {
  readiness_.fetch_and(~kEcatCarrierAttached);
  if (device_ != nullptr) device_->SetMaster(nullptr);
  client_.Link(nullptr);
  client_.Clear();
  master_.reset();
  device_.reset();
  packets_.reset();
  config_.reset();
}
