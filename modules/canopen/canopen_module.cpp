/*
 * Runs DS402 drives on a CANopen bus through the COP board library. Open reads the configuration
 * and starts the board, AddDrive gives each axis its byte areas, and StopAddDrive sets the drives
 * up by SDO and starts the nodes, so the calls must come in that order. COP callbacks put received
 * bytes into receive_ under cycleLock_. An exchange cycle, one at a time under exchangeLock_,
 * copies them to the input image, steps the jobs, and sends the resulting controlwords, positions
 * and parameters. Refresh runs that cycle, or, with SYNC and driver axes, the PDO callback does.
 */
#include "modules/canopen/canopen_module.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "modules/support/module_records.h"
#include "platform/win32/clock.h"
#include "platform/win32/win32_api.h"

namespace quarnel {
namespace {

using modules::Ds402Axis;
using modules::ModuleAxisRecord;

constexpr int32_t kDriverInterpolated = 1;  // KIND_TYPE_TRANSDUCERPOSITION
constexpr auto kStepPause = std::chrono::milliseconds(10);

// The COP callbacks and the register reader carry no context, so they find the module here. The
// module opened last holds the place.
std::atomic<CanOpenModule*> g_open{nullptr};

bool Set(int32_t offset) { return offset != kUnset; }

// The board type identifier of BoardType_1 (1 to 3), null for another.
const uint32_t* BoardTypeOf(int32_t type) {
  return type >= 1 && type <= 3 ? cop::kBoardTypes[type - 1] : nullptr;
}

// The bytes an axis's areas take in each image, from OffsetByteOutputCntrl.
constexpr int kOutputBytesDriver = 6, kOutputBytesOther = 2;
// Driver axis: statusword at +0, position at +2, second status at +6, so 8. Other axes: their last
// field is two bytes at +20, so 22.
constexpr int kInputBytesDriver = 8, kInputBytesOther = 22;
constexpr int kParameterWordsEnd = 16;  // the two words at +8 and +12 of 0x2012 and 0x2013

}  // namespace

// Needs no module instance, since the constructor calls it before the members are ready. The
// register reader therefore looks the module up when it is called.
modules::BusPolicy CanOpenModule::RequestPolicy() {
  modules::BusPolicy policy;
  policy.torqueMoves = true;
  policy.driverAxes = true;
  policy.readBusRegister = [](const ModuleAxisRecord& axis, int code, double& value) {
    const CanOpenModule* module = g_open.load();
    return module != nullptr && module->BusRegister(axis, code, value);
  };
  return policy;
}

// Takes its switches from config_.flags, so it has to be built after StartCanOpenBus has read the
// configuration.
modules::Ds402Policy CanOpenModule::JobPolicy() {
  modules::Ds402Policy policy;
  policy.context = this;
  policy.driverInterpolated = [](void* context, const ModuleAxisRecord& axis) {
    return static_cast<CanOpenModule*>(context)->axes_[axis.slot].driverAxis;
  };
  policy.hasDrive = [](void* context, const ModuleAxisRecord& axis) {
    return !static_cast<CanOpenModule*>(context)->axes_[axis.slot].noDrive;
  };
  const CanOpenFlags& f = config_.flags;
  policy.standstillTests = true;
  policy.followingErrorStop = f.followingError != 0;
  policy.checkStopPosition = f.checkStopPosition != 0;
  policy.checkStopTorque = f.checkStopTorque != 0;
  policy.reportFaults = f.signalFault != 0;
  policy.reportHomingFaults = f.signalFaultHome != 0;
  // DS402 operation modes: 1 is profile position, 6 is homing.
  policy.positioningMode = 1;
  policy.homingMode = 6;
  return policy;
}

CanOpenModule::CanOpenModule() : requests_(frame_, RequestPolicy()), jobs_(frame_, requests_) {}

CanOpenModule::~CanOpenModule() { Close(); }

// Returns 0 even when the bus does not start; startResult_ then tells which step failed, and the
// module goes on without a bus.
int CanOpenModule::Open(modules::DriveDoneCallback done, modules::DriveErrorCallback error,
                        int inputBytes, int outputBytes, const char* configurationPath,
                        uint32_t driverHandle, uint8_t* exchangeInput, uint8_t* exchangeOutput) {
  // Releases the board of an earlier Open before its state is cleared below.
  Close();
  (void)inputBytes;  // the bus's own sizes hold
  (void)outputBytes;
  driverHandle_ = driverHandle;
  exchangeInput_ = exchangeInput;
  exchangeOutput_ = exchangeOutput;
  axes_ = {};
  receive_ = {};
  send_ = {};
  gated_ = {};
  pending_ = {};
  driverAxes_ = 0;
  nextExchangeOffset_ = kDriverAreaStart;
  const std::string path = configurationPath != nullptr ? configurationPath : "";
  busRunning_ = true;
  // Set before the bus starts, since callbacks are registered during the start. They return at
  // once until callbacksEnabled_ is set.
  g_open = this;
  // The frame's images hold every area the configuration accepts; the start-up's sizes are
  // the bus's.
  frame_.Open(done, error, path.c_str(), kImageBytes, kImageBytes);
  // Needs the frame open, because it takes the configuration path from there.
  startResult_ = StartCanOpenBus();
  if (startResult_ != kStarted) {
    busRunning_ = false;
    ShutDownCanOpenBus();
  }
  jobs_.SetPolicy(JobPolicy());
  jobs_.Clear();
  requests_.Open();
  return 0;
}

int CanOpenModule::Close() {
  // The bus goes first, so that the nodes are reset while the configuration and frame are still
  // there.
  ShutDownCanOpenBus();
  busRunning_ = false;
  requests_.Close();
  frame_.Close();
  CanOpenModule* self = this;
  // Clears the place only if this module holds it; closing an older module leaves a newer one
  // registered. The exchange overwrites its first argument on failure, hence the local copy of the
  // pointer.
  g_open.compare_exchange_strong(self, nullptr);
  return 0;
}

int CanOpenModule::AddIO(int kind, const char* name, const void* point, int32_t* status,
                         int index) {
  return frame_.AddIO(kind, name, point, status, index);
}

// Opens the first configured board, adds and searches its nodes, and creates the PDOs. The nodes
// are not started here: that waits for ConfigureCanOpenDrives, when the axes are known.
int CanOpenModule::StartCanOpenBus() {
  driverMask_ = 0;
  deliveredMask_ = 0;
  callbacksEnabled_ = false;
  config_ = ReadCanOpenConfig(frame_.ConfigurationPath());
  const BoardEntry first = config_.boards.empty() ? BoardEntry{} : config_.boards[0];
  const int timing = BitTimingIndex(config_.boards.empty() ? 0 : first.baud);
  // A missing board entry counts as rate 0, which has no index. This is a normal start, not a
  // failure.
  if (timing < 0) {
    // No board to open: the module runs without a bus, both images empty.
    config_.inputBytes = config_.outputBytes = 0;
    board_ = 0;
    return kStarted;
  }
  // An unknown type passes an identifier no board has.
  static constexpr uint32_t kNoType[4] = {};
  const uint32_t* type = BoardTypeOf(first.type);
  // Board number 1 selects index 0, and any other number selects index 1.
  const int32_t index[4] = {first.number == 1 ? 0 : 1, -1, -1, -1};
  if (cop::COP_InitBoard(&board_, type != nullptr ? type : kNoType, index, 0) != cop::kDone) {
    board_ = 0;
    return kNoBoard;
  }
  cop::COP_DefineCallbacks(board_, &PdoCallback, &EmergencyCallback, &EventCallback, 0);
  // A failed step drops the board; it is released, so that its line and threads go too.
  const auto fail = [&](int result) {
    cop::COP_ReleaseBoard(board_);
    board_ = 0;
    return result;
  };
  if (cop::COP_InitInterface(board_, 0, timing, 0, 0, 0) != cop::kDone) return fail(kNoInterface);
  // A node has one entry for each PDO pair, but must be added and searched once. With entries for
  // nodes 1, 1, 2, the first and third pass.
  const auto firstOfNode = [&](size_t i) {
    for (size_t k = 0; k < i; ++k) {
      if (config_.nodes[k].node == config_.nodes[i].node) return false;
    }
    return true;
  };
  for (size_t i = 0; i < config_.nodes.size(); ++i) {
    if (!firstOfNode(i)) continue;
    const auto node = static_cast<uint8_t>(config_.nodes[i].node);
    if (cop::COP_AddNode(board_, node, 0, 500, 3) != cop::kDone) return fail(kNodeNotAdded);
  }
  for (NodeEntry& e : config_.nodes) {
    e.missing = false;
    e.driverBit = 0;
  }
  for (size_t i = 0; i < config_.nodes.size(); ++i) {
    if (!firstOfNode(i)) continue;
    // A silent node does not stop the start. Marking its entries keeps it out of driverMask_
    // later, so that the synced exchange does not wait for it.
    if (cop::COP_SearchNode(board_, static_cast<uint8_t>(config_.nodes[i].node)) != cop::kDone) {
      for (NodeEntry& e : config_.nodes) {
        if (e.node == config_.nodes[i].node) e.missing = true;
      }
    }
  }
  // Identifiers follow CANopen's predefined connection set, which covers PDOs 1 to 4. For node 5,
  // receive PDO 2 gets 0x180 + 0x100 + 5 = 0x285 and transmit PDO 2 gets 0x305. Other numbers
  // create nothing here.
  for (const NodeEntry& e : config_.nodes) {
    const auto node = static_cast<uint8_t>(e.node);
    if (e.rxPdo >= 1 && e.rxPdo <= 4 &&
        cop::COP_CreatePDO(
            board_, node, static_cast<uint8_t>(e.rxPdo), 0, 1, static_cast<uint8_t>(e.rxBytes),
            0x180u + 0x100u * static_cast<uint32_t>(e.rxPdo - 1) + node) != cop::kDone) {
      return fail(kReceivePdoNotCreated);
    }
    if (e.txPdo >= 1 && e.txPdo <= 4 &&
        cop::COP_CreatePDO(
            board_, node, static_cast<uint8_t>(e.txPdo), 1, 1, static_cast<uint8_t>(e.txBytes),
            0x200u + 0x100u * static_cast<uint32_t>(e.txPdo - 1) + node) != cop::kDone) {
      return fail(kTransmitPdoNotCreated);
    }
  }
  return kStarted;
}

void CanOpenModule::ShutDownCanOpenBus() {
  // Cleared even without a board, which stops the copying and sending of PDOs as well as the
  // callbacks.
  callbacksEnabled_ = false;
  if (board_ == 0) return;
  // Node 0 addresses all nodes in CANopen's network management.
  cop::COP_EnterPreOperational(board_, 0);
  for (size_t i = 0; i < config_.nodes.size(); ++i) {
    bool first = true;
    for (size_t k = 0; k < i; ++k) first = first && config_.nodes[k].node != config_.nodes[i].node;
    if (first) cop::COP_ResetNode(board_, static_cast<uint8_t>(config_.nodes[i].node));
  }
  cop::COP_ReleaseBoard(board_);
  board_ = 0;
}

// Checks the axis's byte areas, registers it with the frame, then ties it to its node entry. A
// refusal leaves the exchange offset and driver count as they were, so the next axis takes the
// same place.
int CanOpenModule::AddDrive(const char* name, const void* record, int32_t* status) {
  int32_t ignored = 0;
  int32_t& answer = status != nullptr ? *status : ignored;
  if (record == nullptr) {
    answer = modules::kAxisValuesUnusable;
    return modules::kAddDriveRefused;
  }
  const modules::AxisKeys keys = modules::ReadAxisKeys(record);
  // The physical number names the section: 3 reads [AxisDrive_3].
  const std::string section = "AxisDrive_" + std::to_string(keys.physicalNumber);
  CanAxis bus;
  bus.node = frame_.ReadKey(section, "NumberNodeCANopen", "127");
  bus.kindDrive = frame_.ReadKey(section, "KindDrive", "0");
  bus.homeMethod = frame_.ReadKey(section, "Home_Method", "33");
  bus.offset = frame_.ReadKey(section, "OffsetByteOutputCntrl", "0");
  bus.driverAxis = keys.kindType == kDriverInterpolated;
  // Areas that pass the images, or a driver word that passes its exchange half, would be
  // read and written outside them.
  const int32_t inBytes = bus.driverAxis ? kInputBytesDriver : kInputBytesOther;
  const int32_t outBytes = bus.driverAxis ? kOutputBytesDriver : kOutputBytesOther;
  // The parameter words end at +16, so even a driver axis with 8 input bytes needs 16. Its last
  // valid offset is 1008; another axis, needing 22 input bytes, may start at 1002 at the latest.
  const bool areasFit = bus.offset >= 0 &&
                        bus.offset + std::max(inBytes, kParameterWordsEnd) <= kImageBytes &&
                        bus.offset + std::max(outBytes, kParameterWordsEnd) <= kImageBytes;
  const int32_t exchangeAt = nextExchangeOffset_;
  // The driver's word is four bytes and must end inside its half of the exchange area.
  if (!areasFit || (bus.driverAxis && exchangeAt + 4 > kExchangeHalfBytes)) {
    frame_.FlushDefaults();
    answer = modules::kAxisValuesUnusable;
    return modules::kAddDriveRefused;
  }
  ModuleAxisRecord* axis = frame_.AddDrive(name, record, status);
  if (axis == nullptr) return modules::kAddDriveRefused;
  // Entry 0 stands in when no entry names the node, so the node number is compared again below
  // before the entry is changed.
  bus.entry = 0;
  for (size_t i = 0; i < config_.nodes.size(); ++i) {
    if (config_.nodes[i].node == bus.node) {
      bus.entry = static_cast<int32_t>(i);
      break;
    }
  }
  if (bus.driverAxis) {
    bus.exchangeOffset = exchangeAt;
    ++driverAxes_;
    if (!config_.nodes.empty() && config_.nodes[bus.entry].node == bus.node) {
      NodeEntry& e = config_.nodes[bus.entry];
      // One bit for each driver node, compared as a set by RunSyncedExchange: node 5 gives 32. The
      // mask keeps the shift within the word.
      e.driverBit = 1u << (static_cast<uint32_t>(bus.node) & 31);
      // A node that did not answer the search would never complete the set.
      if (!e.missing) driverMask_ |= e.driverBit;
    }
    // Mode 7 is DS402's interpolated position mode, the one SetInterpolatedMode writes to the
    // drive.
    bus.positioningMode = bus.enableMode = 7;
    bus.noDrive = bus.kindDrive == 0;
  }
  // Places follow from the order of the AddDrive calls, with a stride that depends on the kind of
  // axis. The driver side must count the same way.
  nextExchangeOffset_ += bus.driverAxis ? kDriverAreaStride : kOtherAreaStride;
  axes_[axis->slot] = bus;
  return 0;
}

// The set of axes is closed first, since the drives are configured in one pass over the slots.
void CanOpenModule::StopAddDrive() {
  frame_.StopAddDrive();
  ConfigureCanOpenDrives();
}

// Sends the low size bytes of value, in the machine's byte order. The abort code is dropped;
// callers learn only whether the transfer succeeded.
bool CanOpenModule::WriteSdoValue(int node, uint16_t index, uint8_t subindex, uint16_t size,
                                  uint32_t value) {
  uint8_t data[4];
  std::memcpy(data, &value, sizeof data);
  uint32_t abortCode = 0;
  return cop::COP_WriteSDO(board_, static_cast<uint8_t>(node), 1, 0, index, subindex, size, data,
                           &abortCode) == cop::kDone;
}

// Reads at most four bytes. A shorter answer leaves the upper bytes zero, without sign extension,
// and a failed transfer leaves value unchanged.
bool CanOpenModule::ReadSdoValue(int node, uint16_t index, uint8_t subindex, uint16_t size,
                                 uint32_t& value) {
  uint8_t data[8] = {};
  uint16_t length = std::min<uint16_t>(size, 4);
  uint32_t abortCode = 0;
  if (cop::COP_ReadSDO(board_, static_cast<uint8_t>(node), 1, 0, index, subindex, &length, data,
                       &abortCode) != cop::kDone) {
    return false;
  }
  value = 0;
  std::memcpy(&value, data, std::min<uint16_t>(length, 4));
  return true;
}

namespace {
struct SdoStep {
  uint16_t index;
  uint8_t subindex;
  uint16_t size;
  uint32_t value;
};
}  // namespace

// Each sequence ends at its first failed write.
#define QUARNEL_SEQUENCE(...)                                                       \
  do {                                                                              \
    const SdoStep steps[] = {__VA_ARGS__};                                          \
    for (const SdoStep& s : steps) {                                                \
      if (!WriteSdoValue(node, s.index, s.subindex, s.size, s.value)) return false; \
    }                                                                               \
    return true;                                                                    \
  } while (false)

// Mode 7 goes to 0x6060 first, then the options that go with it. As the sequence stops at the
// first failure, later objects may keep their old values.
bool CanOpenModule::SetInterpolatedMode(int node) {
  QUARNEL_SEQUENCE({0x6060, 0, 1, 7}, {0x6007, 0, 2, 3}, {0x605A, 0, 2, 2}, {0x60C0, 0, 2, 0},
                   {0x2003, 19, 2, 514});
}

// The PDO is switched off (bit 31 of its identifier), its map emptied, filled and counted, and the
// PDO switched on again; drives refuse a change of map while it is active. Node 5 gets 0xC0000505,
// then 0x40000505. A map entry holds index, subindex and bits: 0x60400010 is the 16-bit
// controlword, followed by the 32-bit position. CopyAxisOutputs must store them in this order, at
// +0 and +2.
bool CanOpenModule::MapInterpolationCommandPdo(int node) {
  const auto n = static_cast<uint32_t>(node);
  QUARNEL_SEQUENCE({0x1403, 1, 4, 0xC0000500u + n}, {0x1603, 0, 1, 0}, {0x1603, 1, 4, 0x60400010},
                   {0x1603, 2, 4, 0x60C10120}, {0x1603, 0, 1, 2}, {0x1403, 1, 4, 0x40000500u + n});
}

// Same order of steps as the command PDO. The map is 16 bits of statusword, 32 of position and 16
// of 0x2060, eight bytes in all. RunDriveJobs reads them at +0, +2 and +6, so the map and those
// offsets must change together.
bool CanOpenModule::MapInterpolationStatusPdo(int node) {
  const auto n = static_cast<uint32_t>(node);
  QUARNEL_SEQUENCE({0x1803, 1, 4, 0xC0000480u + n}, {0x1A03, 0, 1, 0}, {0x1A03, 1, 4, 0x60410010},
                   {0x1A03, 2, 4, 0x60630020}, {0x1A03, 3, 4, 0x20600010}, {0x1A03, 0, 1, 3},
                   {0x1803, 1, 4, 0x40000480u + n});
}

// Maps the 32-bit position and 16-bit torque into the node's second transmit PDO. RunDriveJobs
// expects these six bytes at +16 and +20 of the axis, so the node entry for PDO 2 needs an offset
// 16 above the axis's. Transmission type 255 makes the PDO event-driven, and subindex 5 is its
// event timer in milliseconds.
bool CanOpenModule::MapPositionTorquePdo(int node) {
  QUARNEL_SEQUENCE({0x1A01, 0, 2, 0}, {0x1A01, 1, 4, 0x60640020}, {0x1A01, 2, 4, 0x60770010},
                   {0x1A01, 0, 4, 2}, {0x1801, 2, 4, 255}, {0x1801, 5, 4, 50});
}

#undef QUARNEL_SEQUENCE

// The values themselves are not kept: two answered reads show that the drive is there.
bool CanOpenModule::ReadDriveProfileValues(int node) {
  uint32_t velocity = 0, acceleration = 0;
  return ReadSdoValue(node, 0x6081, 0, 4, velocity) &&
         ReadSdoValue(node, 0x6083, 0, 4, acceleration);
}

// Sets up each axis's drive, then SYNC, then starts all nodes. No PDO data moves in either
// direction until the last line enables it.
void CanOpenModule::ConfigureCanOpenDrives() {
  if (!busRunning_ || board_ == 0) return;
  for (int slot = 0; slot < frame_.AxisCount(); ++slot) {
    if (frame_.AxisAt(slot) == nullptr) continue;
    CanAxis& bus = axes_[slot];
    // A driver axis stays active whatever its sequences return. Another axis loses this below if
    // its drive does not answer, and the cycle then passes it over.
    bus.active = true;
    if (bus.driverAxis) {
      std::this_thread::sleep_for(kStepPause);
      SetInterpolatedMode(bus.node);
      std::this_thread::sleep_for(kStepPause);
      MapInterpolationCommandPdo(bus.node);
      std::this_thread::sleep_for(kStepPause);
      MapInterpolationStatusPdo(bus.node);
      std::this_thread::sleep_for(kStepPause);
    } else if (ReadDriveProfileValues(bus.node)) {
      MapPositionTorquePdo(bus.node);
    } else {
      bus.active = false;
    }
    // The parameter words' PDO is sent from its first change on.
    gated_[bus.offset + 8] = 1;
    // Gated but not pending, so SendOutputPdos holds it back until WriteSdo stores the words of
    // 0x2013.
    pending_[bus.offset + 8] = 0;
  }
  const int32_t sync = config_.boards.empty() ? 0 : config_.boards[0].sync;
  if (sync != 0) {
    // Any nonzero setting below 2, a negative one too, gives the shortest period of 2.
    const auto period = static_cast<uint32_t>(std::max(sync, 2));
    if (cop::COP_DefSyncObj(board_, period, 1) != cop::kDone ||
        cop::COP_EnableSync(board_, 0, 3) != cop::kDone) {
      cop::COP_ReleaseBoard(board_);
      board_ = 0;
      return;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> hold(cycleLock_);
    // Silence is counted from here. Without it, ticks from before the start could make
    // EndJobOfLostNode take a node for lost before its first PDO.
    lastPdoTick_.fill(win32::CurrentTickCount());
    nodeLost_ = {};
    cyclesSincePdo_ = {};
  }
  if (cop::COP_StartNode(board_, 0) != cop::kDone) {
    cop::COP_ReleaseBoard(board_);
    board_ = 0;
    busRunning_ = false;
    return;
  }
  callbacksEnabled_ = true;
}

// ---- callbacks ----

void CanOpenModule::PdoCallback() {
  // The pointer is loaded once, so the null test and the call see the same module.
  if (CanOpenModule* m = g_open.load()) m->OnPdoReceived();
}
void CanOpenModule::EmergencyCallback() {
  if (CanOpenModule* m = g_open.load()) m->OnEmergency();
}
void CanOpenModule::EventCallback() {
  if (CanOpenModule* m = g_open.load()) m->OnBoardEvent();
}

// Empties the board's PDO queue into receive_, taking the lock for one PDO at a time, and then
// tries the synced exchange with the lock free.
void CanOpenModule::OnPdoReceived() {
  if (!callbacksEnabled_) return;
  for (;;) {
    uint8_t node = 0, pdo = 0;
    uint16_t length = 0;
    uint8_t data[8] = {};
    if (cop::COP_ReadPDO(board_, &node, &pdo, &length, data) != cop::kDone) break;
    std::lock_guard<std::recursive_mutex> hold(cycleLock_);
    // The entry of this node that names the PDO: a node's second PDO has an entry of its own.
    if (node < 128) {
      // Any PDO of the node is a sign of life, also one that no entry names.
      lastPdoTick_[node] = win32::CurrentTickCount();
      cyclesSincePdo_[node] = 0;
      nodeLost_[node] = false;
    }
    for (const NodeEntry& e : config_.nodes) {
      if (e.node != node || e.rxPdo != pdo) continue;
      if (Set(e.rxOffset)) {
        // AddDrive gives the bit to the first entry of a driver axis's node. Other entries carry 0
        // and leave the set unchanged.
        deliveredMask_ |= e.driverBit;
        // Takes the smallest of the received length, the entry's size and the eight bytes of a
        // frame: an entry of 16 bytes receiving 6 copies 6.
        const int n = std::min<int>(length & 0xFF, e.rxBytes);
        std::memcpy(receive_.data() + e.rxOffset, data, static_cast<size_t>(std::min(n, 8)));
      }
      break;
    }
  }
  RunSyncedExchange();
}

// Runs one cycle when each answering driver node has delivered its PDO. With nodes 1 and 2 the
// mask is 6: node 1 alone gives 2 and nothing runs, node 2 completes it.
void CanOpenModule::RunSyncedExchange() {
  if (config_.boards.empty() || config_.boards[0].sync == 0 || driverMask_ == 0) return;
  {
    std::lock_guard<std::recursive_mutex> hold(cycleLock_);
    if (deliveredMask_ != driverMask_) return;
    // Cleared before the cycle runs, so PDOs arriving meanwhile count towards the next one. The
    // lock is let go first too, because the cycle takes exchangeLock_ before cycleLock_, and the
    // opposite order could deadlock.
    deliveredMask_ = 0;
  }
  if (exchangeInput_ != nullptr && exchangeOutput_ != nullptr) {
    RunExchangeCycle(exchangeInput_, exchangeOutput_);
  }
}

void CanOpenModule::OnEmergency() {
  if (!callbacksEnabled_) return;
  for (;;) {
    uint8_t node = 0, errorRegister = 0, data[5] = {};
    uint16_t code = 0;
    if (cop::COP_GetEmergencyObj(board_, &node, &code, &errorRegister, data) != cop::kDone) break;
    // Without a status area on the first board the message is dropped, but the loop still empties
    // the queue.
    if (config_.boards.empty() || !Set(config_.boards[0].statusOffset)) continue;
    std::lock_guard<std::recursive_mutex> hold(cycleLock_);
    for (const NodeEntry& e : config_.nodes) {
      if (e.node != node || !Set(e.emergencyOffset)) continue;
      // The eight bytes are the code at 0, the error register at 2 and the data from 3 to 7. Each
      // entry of the node with an emergency area gets a copy.
      uint8_t* at = receive_.data() + e.emergencyOffset;
      modules::StoreFieldAt(at, 0, code);
      at[2] = errorRegister;
      std::memcpy(at + 3, data, sizeof data);
    }
  }
}

void CanOpenModule::OnBoardEvent() {
  if (!callbacksEnabled_) return;
  for (;;) {
    uint8_t event[4] = {};
    if (cop::COP_GetEvent(board_, event) != cop::kDone) break;
    if (config_.boards.empty() || !Set(config_.boards[0].statusOffset)) continue;
    std::lock_guard<std::recursive_mutex> hold(cycleLock_);
    // Each event overwrites the one before, so the area holds the latest.
    std::memcpy(receive_.data() + config_.boards[0].statusOffset, event, sizeof event);
  }
}

// ---- the cycle ----

int CanOpenModule::Refresh(uint8_t* exchangeInput, uint8_t* exchangeOutput) {
  const int32_t sync = config_.boards.empty() ? 0 : config_.boards[0].sync;
  // The PDO callback drives the cycle in this case. The nonzero return value is the mask of the
  // nodes it waits for.
  if (sync != 0 && driverMask_ != 0) return static_cast<int>(driverMask_);
  RunExchangeCycle(exchangeInput, exchangeOutput);
  return 0;
}

// Inputs come before the jobs, so these act on fresh statuswords. The driver's exchange comes
// before the outputs, so its new positions leave in the same cycle. The SDO writes wait for
// answers and come last, where they do not hold back this cycle's PDOs.
void CanOpenModule::RunExchangeCycle(uint8_t* exchangeInput, uint8_t* exchangeOutput) {
  std::lock_guard<std::mutex> one(exchangeLock_);
  if (busRunning_) CopyReceivedInputs();
  RunDriveJobs();
  if (driverAxes_ > 0) ExchangeDriverPositions(exchangeInput, exchangeOutput);
  if (busRunning_) CopyAxisOutputs();
  SendOutputPdos();
  if (busRunning_) WriteDriveParameters();
}

void CanOpenModule::CopyReceivedInputs() {
  if (!callbacksEnabled_) return;
  uint8_t* input = frame_.InputImage();
  // Keeps a PDO that arrives now from being copied half old and half new.
  std::lock_guard<std::recursive_mutex> hold(cycleLock_);
  for (const NodeEntry& e : config_.nodes) {
    if (!Set(e.rxOffset)) continue;
    std::memcpy(input + e.rxOffset, receive_.data() + e.rxOffset, static_cast<size_t>(e.rxBytes));
  }
}

void CanOpenModule::RunDriveJobs() {
  std::lock_guard<std::recursive_mutex> hold(cycleLock_);
  const uint8_t* in = frame_.InputImage();
  for (int slot = 0; slot < frame_.AxisCount(); ++slot) {
    ModuleAxisRecord* axis = frame_.AxisAt(slot);
    const CanAxis& bus = axes_[slot];
    if (axis == nullptr || !bus.active) continue;
    modules::Ds402Inputs inputs;
    // The statusword is first in both layouts; the fields after it differ with the PDOs mapped for
    // the kind of axis.
    inputs.statusword = modules::FieldAt<uint16_t>(in, bus.offset);
    if (bus.driverAxis) {
      inputs.position = modules::FieldAt<int32_t>(in, bus.offset + 2);
      inputs.secondStatus = modules::FieldAt<uint16_t>(in, bus.offset + 6);
      inputs.secondActual = 0;
    } else {
      inputs.secondStatus = modules::FieldAt<uint32_t>(in, bus.offset + 2);
      inputs.position = modules::FieldAt<int32_t>(in, bus.offset + 16);
      inputs.secondActual = modules::FieldAt<int16_t>(in, bus.offset + 20);
    }
    // Tested before the step, so a job that has just been ended is not stepped again on stale
    // inputs.
    if (EndJobOfLostNode(*axis, bus)) continue;
    jobs_.Step(*axis, inputs);
  }
}

// A working axis whose node has sent nothing for kNodeSilenceMs over kNodeSilenceCycles of
// our cycles: its job ends with its command, reported with the job's fault code, and a quick
// stop goes out should the node hear again. Caller holds the cycle lock.
bool CanOpenModule::EndJobOfLostNode(ModuleAxisRecord& axis, const CanAxis& bus) {
  // Only running positioning, torque and homing jobs are watched. Any other job leaves the code at
  // 0, and the node's silence is ignored.
  const int32_t job = axis.job.load();
  int code = 0;
  if (job == modules::kJobPositioningRunning) code = modules::kPositioningFaultCode;
  if (job == modules::kJobTorqueMoveRunning) code = modules::kTorqueFaultCode;
  if (job == modules::kJobHomingRunning) code = modules::kHomingFaultCode;
  if (code == 0 || !callbacksEnabled_ || bus.node < 1 || bus.node > 127) return false;
  int& cycles = cyclesSincePdo_[bus.node];
  // Counting stops at the limit, so a long silence cannot overflow it. Time and cycles must both
  // run out: a pause between calls or a burst of quick cycles alone ends no job.
  if (cycles < kNodeSilenceCycles) ++cycles;
  if (cycles < kNodeSilenceCycles ||
      win32::CurrentTickCount() - lastPdoTick_[bus.node] <= kNodeSilenceMs) {
    return false;
  }
  nodeLost_[bus.node] = true;
  modules::Ds402Axis& drive = jobs_.Bus(axis.slot);
  // CopyAxisOutputs finds the changed controlword later in this cycle and passes it on to the
  // output PDO.
  drive.controlword = modules::ds402::kQuickStop;
  axis.motion = 0;
  axis.homingInProgress = 0;
  frame_.ReportDriveError(&axis, code);
  requests_.EndAxisJob(axis);
  return true;
}

// Hands the actual positions to the driver, lets it run its cycle, then collects the new commands.
// Without a driver handle the request is left out and the commands are still read from the output
// part.
void CanOpenModule::ExchangeDriverPositions(uint8_t* exchangeInput, uint8_t* exchangeOutput) {
  if (exchangeInput == nullptr || exchangeOutput == nullptr) return;
  const uint8_t* in = frame_.InputImage();
  for (int slot = 0; slot < frame_.AxisCount(); ++slot) {
    const CanAxis& bus = axes_[slot];
    if (frame_.AxisAt(slot) == nullptr || !bus.driverAxis) continue;
    modules::StoreFieldAt(exchangeInput, bus.exchangeOffset,
                          modules::FieldAt<int32_t>(in, bus.offset + 2));
  }
  if (driverHandle_ != 0) {
    uint32_t returned = 0;
    // A failed cycle leaves the commands as the output part holds them.
    win32::DeviceIoControl(driverHandle_, kRunCycleRequest, nullptr, 0, nullptr, 0, &returned);
  }
  for (int slot = 0; slot < frame_.AxisCount(); ++slot) {
    CanAxis& bus = axes_[slot];
    if (frame_.AxisAt(slot) == nullptr || !bus.driverAxis) continue;
    bus.positionCommand = modules::FieldAt<int32_t>(exchangeOutput, bus.exchangeOffset);
  }
}

// Lets the PDO at this offset be sent. Neither mark is cleared by sending, so it goes out in each
// cycle from then on.
void CanOpenModule::Mark(int32_t offset) {
  gated_[offset] = 1;
  pending_[offset] = 1;
}

void CanOpenModule::CopyAxisOutputs() {
  uint8_t* out = frame_.OutputImage();
  for (int slot = 0; slot < frame_.AxisCount(); ++slot) {
    CanAxis& bus = axes_[slot];
    if (frame_.AxisAt(slot) == nullptr || !bus.active) continue;
    Ds402Axis& drive = jobs_.Bus(slot);
    // The image is written on a change only; otherwise it keeps the last value, which the PDO
    // repeats.
    if (drive.controlword != drive.lastControlwordSent) {
      drive.lastControlwordSent = drive.controlword;
      Mark(bus.offset);
      modules::StoreFieldAt(out, bus.offset, drive.controlword);
    }
    if (bus.driverAxis && bus.positionCommand != bus.positionSent) {
      bus.positionSent = bus.positionCommand;
      Mark(bus.offset);
      // Follows the controlword, as MapInterpolationCommandPdo lays the PDO out.
      modules::StoreFieldAt(out, bus.offset + 2, bus.positionCommand);
    }
  }
}

void CanOpenModule::SendOutputPdos() {
  if (!callbacksEnabled_) return;
  const uint8_t* out = frame_.OutputImage();
  for (const NodeEntry& e : config_.nodes) {
    if (e.txPdo < 1 || !Set(e.txOffset)) continue;
    // An area never marked has no gate and is sent in each cycle. The parameter words at +8 are
    // gated from the start and wait here.
    if (gated_[e.txOffset] != 0 && pending_[e.txOffset] == 0) continue;
    // An entry may name up to 16 bytes, but a CAN frame carries 8.
    const auto bytes = static_cast<size_t>(std::min(e.txBytes, 8));
    std::memcpy(send_.data() + e.txOffset, out + e.txOffset, bytes);
    // A failed send is not reported: the next cycle sends again.
    cop::COP_WritePDO(board_, static_cast<uint8_t>(e.node), static_cast<uint8_t>(e.txPdo),
                      static_cast<uint16_t>(bytes), send_.data() + e.txOffset);
  }
}

// Stopping at the first failed transfer limits a cycle to one wait for a silent node. The axes
// after it get their turn in a later cycle.
void CanOpenModule::WriteDriveParameters() {
  for (int slot = 0; slot < frame_.AxisCount(); ++slot) {
    ModuleAxisRecord* axis = frame_.AxisAt(slot);
    CanAxis& bus = axes_[slot];
    if (axis == nullptr || !bus.active) continue;
    if (!WriteAxisParameters(*axis, bus, jobs_.Bus(slot))) return;  // the pass ends here
  }
}

// Sends what has changed since the last pass. Values and triggers are marked as done before their
// write, so a failed write is not repeated until the job sets them anew.
bool CanOpenModule::WriteAxisParameters(ModuleAxisRecord& axis, CanAxis& bus, Ds402Axis& drive) {
  const int node = bus.node;
  if (++bus.speedCalls >= kSpeedReadCycles) {
    bus.speedCalls = 0;
    uint32_t velocity = 0;
    if (!ReadSdoValue(node, 0x6069, 0, 4, velocity)) return false;
    // From drive units a second to axis units a minute: 2000 with a step of 0.001 gives 120. The
    // absolute step keeps the sign the drive reports.
    bus.measuredSpeed = static_cast<int32_t>(velocity) * std::fabs(axis.keys.step) * 60;
  }
  if (drive.modeToSend != bus.modeSent) {
    bus.modeSent = drive.modeToSend;
    // Starts the count again, so no speed reading falls in the cycles right after a mode change.
    bus.speedCalls = 0;
    if (!WriteSdoValue(node, 0x6060, 0, 1, static_cast<uint8_t>(drive.modeToSend))) return false;
  }
  if (drive.homingParametersTrigger) {
    drive.homingParametersTrigger = false;
    // Offset, the two speeds and the acceleration go out before the homing method.
    const SdoStep steps[] = {{0x607C, 0, 4, static_cast<uint32_t>(drive.homeOffset)},
                             {0x6099, 1, 4, static_cast<uint32_t>(drive.homingSpeedSwitch)},
                             {0x6099, 2, 4, static_cast<uint32_t>(drive.homingSpeedZero)},
                             {0x609A, 0, 4, static_cast<uint32_t>(drive.homingAcceleration)},
                             {0x6098, 0, 1, static_cast<uint32_t>(bus.homeMethod)}};
    for (const SdoStep& s : steps) {
      if (!WriteSdoValue(node, s.index, s.subindex, s.size, s.value)) return false;
    }
  }
  // A driver axis gets its positions through the command PDO, so no target is written by SDO.
  if (!bus.driverAxis && drive.targetPositionTrigger) {
    drive.targetPositionTrigger = false;
    if (!WriteSdoValue(node, 0x607A, 0, 4, static_cast<uint32_t>(drive.targetPosition))) {
      return false;
    }
  }
  if (drive.profileVelocity != bus.velocitySent) {
    bus.velocitySent = drive.profileVelocity;
    if (!WriteSdoValue(node, 0x6081, 0, 4, static_cast<uint32_t>(drive.profileVelocity))) {
      return false;
    }
  }
  if (drive.targetTorqueTrigger) {
    drive.targetTorqueTrigger = false;
    if (!WriteSdoValue(node, 0x6071, 0, 2, static_cast<uint32_t>(drive.targetTorque))) {
      return false;
    }
  }
  return true;
}

// ---- SDO access and registers ----

int CanOpenModule::ReadSdo(int node, int index, int subindex, int size, int32_t* value) {
  // Returns -1 for a node that no entry names, -2 for a missing board, a size outside 1 to 4 or a
  // failed transfer, and 0 otherwise.
  bool known = false;
  for (const NodeEntry& e : config_.nodes) known = known || e.node == node;
  if (!known) return -1;
  // Answered from the input image without a transfer. Two words are stored, so value must have
  // room for both.
  if (index == 0x2012) {
    const uint8_t* in = frame_.InputImage();
    for (int slot = 0; slot < frame_.AxisCount(); ++slot) {
      if (frame_.AxisAt(slot) == nullptr || axes_[slot].node != node || value == nullptr) continue;
      value[0] = modules::FieldAt<int32_t>(in, axes_[slot].offset + 8);
      value[1] = modules::FieldAt<int32_t>(in, axes_[slot].offset + 12);
    }
    return 0;
  }
  if (board_ == 0 || size < 1 || size > 4) return -2;
  uint32_t read = 0;
  if (!ReadSdoValue(node, static_cast<uint16_t>(index), static_cast<uint8_t>(subindex),
                    static_cast<uint16_t>(size), read)) {
    return -2;
  }
  // Drops the bytes beyond the size: 2 keeps 0xFFFF, so a 16-bit -1 reads as 65535. Size 4 is left
  // out because a shift by 32 is undefined.
  if (size < 4) read &= (1u << (8 * size)) - 1;
  if (value != nullptr) *value = static_cast<int32_t>(read);
  return 0;
}

int CanOpenModule::WriteSdo(int node, int index, int subindex, int size, int32_t value) {
  bool known = false;
  for (const NodeEntry& e : config_.nodes) known = known || e.node == node;
  if (!known) return -1;
  // Goes out by PDO, not SDO. Here size is not a length but the first data word, at +8, with value
  // at +12.
  if (index == 0x2013) {
    uint8_t* out = frame_.OutputImage();
    // Keeps a running cycle from sending one new word with one old one.
    std::lock_guard<std::mutex> one(exchangeLock_);
    for (int slot = 0; slot < frame_.AxisCount(); ++slot) {
      if (frame_.AxisAt(slot) == nullptr || axes_[slot].node != node) continue;
      modules::StoreFieldAt<int32_t>(out, axes_[slot].offset + 8, size);
      modules::StoreFieldAt<int32_t>(out, axes_[slot].offset + 12, value);
      // Opens the gate that ConfigureCanOpenDrives set on these words.
      pending_[axes_[slot].offset + 8] = 1;
    }
    return 0;
  }
  if (board_ == 0 || size < 1 || size > 4) return -2;
  return WriteSdoValue(node, static_cast<uint16_t>(index), static_cast<uint8_t>(subindex),
                       static_cast<uint16_t>(size), static_cast<uint32_t>(value))
             ? 0
             : -2;
}

// Gives the bus values by register code. An unknown code or slot returns false and leaves value as
// it was.
bool CanOpenModule::BusRegister(const ModuleAxisRecord& axis, int code, double& value) const {
  if (axis.slot < 0 || axis.slot >= modules::kModuleAxisSlots) return false;
  const modules::Ds402Axis& drive = jobs_.Bus(axis.slot);
  switch (code) {
    case 4:
      // As old as the last speed reading, up to kSpeedReadCycles cycles or more after a mode
      // change.
      value = axes_[axis.slot].measuredSpeed;
      return true;
    case 59:
      value = drive.secondActual;
      return true;
    case 60:
      value = drive.statusword;
      return true;
    case 61:
      value = drive.secondStatus;
      return true;
    case 62:
      value = drive.controlword;
      return true;
    case 63:
      value = drive.modeRequest;
      return true;
    default:
      return false;
  }
}

}  // namespace quarnel
