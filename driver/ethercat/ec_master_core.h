#pragma once
// The kernel EtherCAT master as the device classes carry it: the server's control requests
// (remap tables, configuration, adapter names, bus start, stop), the receive thread that
// reads the adapter, the tick worker that the cycle source wakes, and the cycle step that
// walks the bus, exchanges its frames and runs the real-time cycle between the two remaps.
//
//   readiness  bit 0 configured (the remap tables, or a MAC-only configuration), bit 1 the
//              adapter open and the device opened; the step runs only at 3.
//   pacing     0 tick-paced (the worker, woken by Tick), 1 receive-clocked (one step per
//              received capture, in the receive thread), 2 paced by the high-precision
//              timer (the HPET worker, woken by the named event EventoHPET, which the
//              threads' start makes and the timer's device sets every cycle).
//
// The cycle source's tick counts the master's time base in every pacing. Receive-clocked, the
// next step runs once every frame the steps sent has its answer (a step that sends two frames
// whose answers come in two captures runs one step, not two chains of them). A step that
// sends nothing, or whose frame is lost, gets no answer and so no next step: a tick that finds
// no step run since the tick before restarts the chain with one step of the worker (what was
// still awaited stays awaited through one restart, for a late answer, and counts as lost at
// the next), so that time-outs expire, the bus check counts the silent cycles and the core
// still runs while the wire is quiet. The frames follow the wire, the core's cycle does not:
// it runs at most once per tick, in the first step after it, so that no axis moves faster
// than its programmed feed when the answers come faster than the configured period.
//
// Every step runs under the master's cycle lock, the mailbox's parameter requests too. Stop
// ends both threads (each waited for, up to 10 s) and frees the device, the master and the
// tables; a thread that does not end keeps all it may read allocated (the stop says so in the
// trace), and no new line is built beside it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/board_records.h"
#include "driver/ethercat/ec_axis_modules.h"
#include "driver/ethercat/ec_configuration.h"
#include "driver/ethercat/ec_device.h"
#include "driver/ethercat/ec_mailbox_client.h"
#include "driver/ethercat/ec_module_tables.h"
#include "driver/ethercat/ec_remap.h"
#include "driver/ethercat/ec_sequencer.h"
#include "driver/ethercat/ec_state_machine.h"
#include "platform/wdm/event.h"
#include "platform/wdm/locks.h"
#include "platform/wdm/system_thread.h"

// The requests of the master that its carriers route to it.
enum class EcatRequestCode : uint32_t {
  BusStart = 0x224CC0,
  Probe = 0x224CC4,
  LoadRemapTables = 0x224CCC,
  LoadConfiguration = 0x224CD0,
  LoadAdapterNames = 0x224CD4,
  BusStop = 0x224CD8,
};
inline bool IsEcatRequestCode(uint32_t code) {
  switch (static_cast<EcatRequestCode>(code)) {
    case EcatRequestCode::BusStart:
    case EcatRequestCode::Probe:
    case EcatRequestCode::LoadRemapTables:
    case EcatRequestCode::LoadConfiguration:
    case EcatRequestCode::LoadAdapterNames:
    case EcatRequestCode::BusStop:
      return true;
  }
  return false;
}

inline constexpr uint32_t kEcatAdapterNameBytes = 512;
inline constexpr uint32_t kEcatAdapterNames = 7;
inline constexpr uint32_t kEcatConfigured = 0x1;
inline constexpr uint32_t kEcatCarrierAttached = 0x2;
inline constexpr uint32_t kEcatReady = kEcatConfigured | kEcatCarrierAttached;
inline constexpr uint32_t kEcatThreadWaitMs = 10000;
// The receive thread ends on a read event that hangs up or is no longer valid, on a failed
// wait, and after this many wakes in a row whose capture brings no frame.
inline constexpr int kEcatFruitlessWakesBeforeLost = 64;
inline constexpr const char* kEcatHpetEventName = "\\BaseNamedObjects\\EventoHPET";

// What the master core needs of the device that carries it.
struct EcatCoreHooks {
  // One real-time cycle of the core (tick, services, events).
  std::function<void()> runCoreCycle;
  // Every step's exchange, between the inputs remapped and the outputs (null: none); runs
  // also where the core's cycle waits for the next tick.
  std::function<void()> onExchange;
  // The core's lock, taken before the master's cycle lock by every step (the core's lock
  // is always the outermost); null: none.
  wdm::KSpinLock* coreLock = nullptr;
  uint8_t* coreInputs = nullptr;  // the core's 2048-byte field-bus images
  uint8_t* coreOutputs = nullptr;
  BoardRecord* slaveRecord = nullptr;  // the resolvers' kind-13 and kind-30 records
  BoardRecord* driveRecord = nullptr;
  uint32_t* driveInUse = nullptr;
  // The raw-Ethernet axis modules on the master's wire (null: none): their frames go out
  // with the cyclic frames, their answers come through the frame dispatch.
  AxisModuleFamilies* modules = nullptr;
  // The driver-wide flag of a board whose own interrupt runs the real-time cycle (null:
  // none): while it is set the steps leave the cycle, and the tables around it, to that
  // interrupt (BoardCycle).
  const uint32_t* boardCycleFlag = nullptr;
};

// The network card that carries the master in its own interrupt (the direct network-card
// mode): its address replaces the configuration's, its padded transmit sends every frame,
// its interrupt runs the steps (no thread is started).
struct EcatCardCarrier {
  uint8_t mac[6] = {};
  EcatDevice::CardTransmit transmit = nullptr;
  void* context = nullptr;
};

inline constexpr int32_t kStepDownCycles = 100;
inline constexpr int64_t kStepDownWaitMs = 60000;

class EcatMasterCore {
 public:
  EcatMasterCore(win32::PacketLibrary& library, EcatCoreHooks hooks);
  ~EcatMasterCore();
  EcatMasterCore(const EcatMasterCore&) = delete;
  EcatMasterCore& operator=(const EcatMasterCore&) = delete;

  // The requests; each answers its result byte.
  uint8_t LoadRemapTables(const uint8_t* request);                  // 0x224CCC
  uint8_t LoadConfiguration(const uint8_t* area, uint32_t length);  // 0x224CD0
  // 0x224CD4: false when the input is shorter than its count says (nothing stored).
  bool LoadAdapterNames(const uint8_t* input, uint32_t length, uint8_t& result);
  uint8_t BusStart(uint8_t pacing);  // 0x224CC0
  void Stop();                       // 0x224CD8, and the device stops

  // From the cycle source's tick: counts the time base, wakes the worker (a step in tick
  // pacing; receive-clocked, a step only when none ran since the tick before).
  void Tick(int32_t periodUs);
  // True while the master paces the cycle (the device then runs no cycle of its own).
  bool PacesTheCycle() const { return readiness_.load() != 0; }
  bool ReceiveClocked() const { return readiness_.load() == kEcatReady && pacing_ == 1; }

  // One cycle step (the workers' and the tests'); takes the cycle lock.
  void Step();

  // ---- the network-card carrier ----
  // Card mode from now on (null: the packet library); set before the first configuration.
  void SetCardCarrier(const EcatCardCarrier* card) { card_ = card; }
  bool OnCard() const { return card_ != nullptr; }
  // The card's open: the walk from its start, the stop and step-down flags cleared.
  void ResetForCard();
  // 0x224CC0 on the card: the device opened on the card's transmit; result 1.
  uint8_t AttachCard(uint8_t pacing);
  // One cycle of the card's interrupt (inside the core mutex): the input half, the core's
  // cycle with the tables around it, the output half; with raw-Ethernet modules in use only
  // the core's cycle with the tables (no master half runs). cycleMs: the time base's value.
  void CardCycle(bool modulesInUse, uint64_t cycleMs);
  // A received frame for the master into the device's ring; false when it is not taken
  // (no ready line, or the ring is full).
  bool QueueReceived(EcatRxFrame* frame);
  // Close, stop and 0x224CD8 on the card: a bus that ran is stepped down (SAFEOP, PREOP,
  // INIT 100 cycles apart) and waited for up to 60 s, then everything is torn down.
  void CloseOnCard();
  // ---- a board that runs the cycle in its own interrupt ----
  // One cycle of that interrupt (inside the core mutex): the slave states, family A's
  // inputs, the drives' status, the core's cycle, the slave words, family A's outputs, the
  // drives' commands; the slave and drive tables only while the bus's data are valid (as in
  // the steps); family B is not served.
  // Returns the family-A interrupts counted since the last cycle.
  uint32_t BoardCycle();
  bool BoardRunsCycle() const {
    return hooks_.boardCycleFlag != nullptr && *hooks_.boardCycleFlag != 0;
  }

  // Running cycles since the last EtherCAT frame.
  int32_t LostFrames() const { return sequencer_.lostFrames; }

  uint32_t Readiness() const { return readiness_.load(); }
  const EcatSequencer& Sequencer() const { return sequencer_; }
  uint16_t StateWord() const;
  EcatDevice* Device() { return device_.get(); }
  EcatBusMaster* Master() { return master_.get(); }
  const std::vector<std::string>& AdapterNames() const { return adapters_; }
  // The mailbox request's drive parameters (null without a drive table).
  DriveParameterPort* DriveParameters() { return drivePort_.get(); }
  // The drive table itself (null without one), for a cycle source's on-request cycle.
  DriveTable* Drives() { return driveTable_.get(); }
  // The mailbox request's CoE SDOs (null while no master is built).
  MailboxSdoPort* SdoRequests() { return master_ != nullptr ? &sdo_ : nullptr; }
  EcatMailboxClient& MailboxClient() { return client_; }
  wdm::KSpinLock& CycleLock() { return cycleLock_; }
  uint64_t Ticks() const { return ticks_.load(); }
  // The time base of the master's time-outs, in milliseconds.
  uint64_t TimeMs();

 private:
  static void ReceiveThread(void* context);
  static void TickWorker(void* context);
  static void HpetWorker(void* context);
  void ReceiveLoop();
  void WorkerLoop();
  void HpetLoop();
  void StepLocked();
  void RestartChain();
  void StepInputsLocked();
  void StepOutputsLocked();
  void StepDownLocked();
  void SendModuleFrames();
  void Dispatch();
  void StopThreads();
  bool ThreadsRunning() const;
  void FreeDevice();
  bool StartThreads();
  void EndThread(wdm::KThread*& thread, const char* name);

  win32::PacketLibrary& library_;
  EcatCoreHooks hooks_;
  wdm::KSpinLock cycleLock_;
  std::atomic<uint32_t> readiness_{0};
  uint8_t pacing_ = 0;
  EcatSequencer sequencer_;
  std::unique_ptr<EcatRemapTables> remap_;
  std::unique_ptr<EcatConfiguration> config_;
  std::unique_ptr<EcatPacketDevice> packets_;
  std::unique_ptr<EcatDevice> device_;
  EcatTimeBase time_;
  std::unique_ptr<EcatBusMaster> master_;
  std::unique_ptr<EcatSlaveTable> slaveTable_;
  std::unique_ptr<DriveTable> driveTable_;
  std::unique_ptr<DriveTablePort> drivePort_;
  EcatMailboxClient client_;
  EcatSdoRequests sdo_{client_};
  std::vector<std::string> adapters_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> ticks_{0};
  std::atomic<uint64_t> steps_{0};  // steps that ran (readiness 3)
  uint64_t stepsAtTick_ = 0;        // the worker's: steps_ at the tick before
  int64_t awaited_ = 0;             // receive-clocked: frames sent, not yet answered
  bool restartedLast_ = false;      // the last step was a restart of the chain
  uint64_t coreTick_ = 0;           // receive-clocked: the tick whose core cycle ran
  wdm::KEvent tickEvent_;
  wdm::KThread* receiveThread_ = nullptr;
  wdm::KThread* tickThread_ = nullptr;
  wdm::KEvent hpetEvent_;
  wdm::KThread* hpetThread_ = nullptr;
  const EcatCardCarrier* card_ = nullptr;
  bool stepDownRequested_ = false;
  bool stepDownPath_ = false;
  wdm::KEvent stepDownDone_;
};
