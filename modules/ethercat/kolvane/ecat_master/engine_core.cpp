/*
 * Runs the master library on the execution engine. Descriptors are checked and turned into an
 * engine configuration, first the master, then slaves, cyclic frames and the image, and Open makes
 * the running state from it. Received frames travel from the device through CheckFrame to the
 * engine's filter, which is present only while HandReceived runs. Mailbox records are allocated
 * and submitted through the master object, copied into engine requests, and answered through the
 * registered client. Configuration outlives Close, so a closed core can be opened again.
 */
#include "modules/ethercat/kolvane/ecat_master/engine_core.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "modules/ethercat/execute/ec_exchange.h"
#include "platform/win32/clock.h"

namespace ecatmaster {
namespace {

namespace ec = ethercat;

// One count for the whole process, shared by every core; it rises during the walk, even if the
// slave is refused afterwards.
std::atomic<std::uint64_t> skippedMailbox{0};

// Serves of the tick a raw frame request waits for its answer.
constexpr std::uint16_t kRawFrameWait = 200;

std::uint32_t U32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The walk of a block of n records by a size rule: false when any record leaves the block
// or the count does not match.
template <class SizeRule>
bool WalkBlock(const std::uint8_t* block, std::size_t bytes, std::size_t count, SizeRule size,
               const std::function<void(const std::uint8_t*, std::size_t)>& each = {}) {
  // The size rule returns 0 for a record that does not fit, which also keeps the loop from
  // standing still. Two records of 25 bytes pass in a block of 50 but fail in one of 51. The
  // callback runs during the walk, so on false it may already have seen the leading records, and
  // the caller must discard what it gathered.
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = size(block + at, bytes - at);
    if (n == 0) return false;
    if (each) each(block + at, n);
    at += n;
  }
  return at == bytes;
}

// A mailbox command in the engine's form: its IP bit is the register commands' one, and the
// SoE data length is the protocol part less its 8 bytes.
bool ToEngineMailboxCmd(const std::uint8_t* record, std::vector<std::uint8_t>& out) {
  // The record must already have passed MailboxCmdDescSize; the copies below rely on that for
  // their bounds. False means that nothing was appended, and AddSlave then leaves the command out
  // of its count without refusing the slave.
  const auto h = ReadRecord<TEcMailboxCmdDesc>(record);
  if (h.protocol != kProtocolCoE && h.protocol != kProtocolSoE) {
    ++skippedMailbox;
    return false;
  }
  if (h.length < 8) return false;
  ec::EcMailboxInitCmdHeader e{};
  // The mailbox bit moves and the other bits stay: 0x4002 becomes 0x0002, then 0x0003.
  e.transitions = static_cast<std::uint16_t>(h.transitions & ~kMailboxTransitionIP);
  if (h.transitions & kMailboxTransitionIP) e.transitions |= kTransitionIP;
  e.mailboxType = h.protocol;
  e.lengthPlus8 = h.length;
  e.timeout = h.timeout;
  // Only the first 4 bytes of the protocol part are copied: specifier, index and subindex for CoE,
  // or opcode, elements and IDN for SoE. The length comes from the record header instead.
  std::memcpy(reinterpret_cast<std::uint8_t*>(&e) + 32, record + 32, 4);
  e.dataLength = h.length - 8;
  const std::size_t at = out.size();
  // A part of 12 bytes carries 4 data bytes, read from offset 40 (the 32-byte header and 8
  // protocol bytes). The extra byte is the closing zero, supplied by the resize.
  out.resize(at + sizeof e + e.dataLength + 1, 0);
  std::memcpy(out.data() + at, &e, sizeof e);
  std::memcpy(out.data() + at + sizeof e, record + 40, e.dataLength);
  return true;
}

class EngineCore;

// Master and mailbox are one object held inside the core, so the pointers handed out live as long
// as the core and are not deleted by the caller.
class EngineMaster final : public IEcMaster, public IEcMailbox {
 public:
  explicit EngineMaster(EngineCore& core) : core_(core) {}
  IEcMailbox* Mailbox() override { return this; }
  int RequestState(std::uint16_t state) override;
  std::uint16_t GetState() override;
  int AddSlave(const std::uint8_t* d, std::size_t size) override;
  int AddCyclicFrame(const std::uint8_t* d, std::size_t size) override;
  std::uint32_t MailboxStateStart() const override { return start_; }
  std::uint16_t MailboxStateBits() const override { return bits_; }
  std::uint8_t* AllocCommand(std::uint32_t size) override;
  int RegisterClient(IEcMailboxClient* client) override;
  int Submit(std::uint8_t* record) override;

  std::uint32_t start_ = 0;
  std::uint16_t bits_ = 0;

 private:
  EngineCore& core_;
  std::mutex recordsMutex_;
  // Size asked for by record address, from AllocCommand until Submit; guarded by recordsMutex_.
  std::unordered_map<std::uint8_t*, std::uint32_t> sizes_;
};

class EngineCore final : public EcCore, public ec::EcRawDevice {
 public:
  explicit EngineCore(IEthernetProtDevice& device)
      : device_(device),
        clock_(win32::CurrentClock()),
        conf_(ec::NewDeviceConf()),
        master_(*this) {}
  ~EngineCore() override {
    // The running state goes before the configuration it was made from.
    Close();
    if (conf_) ec::FreeDeviceConf(conf_);
  }

  // The engine's raw device: the Kolvane device's own operations.
  int Send(const std::uint8_t* frame, std::uint32_t length) override {
    return device_.SendFrame(frame, length);
  }
  int HandReceived(const ReceiveFilter& filter) override {
    // The device calls back into CheckFrame from ProcessRecvFrames, and the filter is borrowed for
    // just that time. Outside this window CheckFrame takes no frame. The device's own result is
    // not passed on.
    filter_ = &filter;
    device_.ProcessRecvFrames();
    filter_ = nullptr;
    return 0;
  }
  int LinkState() const override { return device_.LinkStatus(); }

  int CreateSwitch(const TEthernetCreateSwitch& /*sw*/) override { return 0; }  // no EoE here

  IEcMaster* CreateMaster(const std::uint8_t* d, std::size_t size,
                          IEcMailboxClient* client) override {
    // One master per configuration: a second call gets null and leaves the first in place.
    if (!conf_ || conf_->master) return nullptr;
    const auto desc = ReadRecord<TEcMasterDesc>(d);
    const std::uint8_t* block = d + sizeof desc;
    // CEcDevice::CreateMaster has made sure that size covers the header, so the subtraction cannot
    // wrap.
    if (size - sizeof desc < desc.initCmdSize ||
        !WalkBlock(block, desc.initCmdSize, desc.initCmdCount, InitCmdDescSize)) {
      return nullptr;
    }
    ec::EcMasterValues values;
    std::memcpy(values.destinationMac, desc.destination, 6);
    // A descriptor with no slaves still asks for room for one.
    values.slaveCapacity = std::max<std::uint32_t>(desc.slaveCount, 1);
    values.initCmdBlock = block;
    values.initCmdCount = desc.initCmdCount;
    values.initCmdBlockSize = desc.initCmdSize;
    values.mailboxStateAddress = desc.mailboxStateStart;
    values.mailboxStateSize = desc.mailboxStateCount;
    if (!ec::CreateMasterConf(conf_, values)) return nullptr;
    master_.start_ = desc.mailboxStateStart;
    master_.bits_ = desc.mailboxStateCount;
    // A null client keeps any client that was registered earlier.
    if (client) client_ = client;
    return &master_;
  }

  int AddSlave(const std::uint8_t* d, std::size_t size) {
    if (!conf_ || !conf_->master || size < sizeof(TEcSlaveDesc)) return 0;
    const auto desc = ReadRecord<TEcSlaveDesc>(d);
    const std::size_t room = size - sizeof desc;
    // Both blocks must fit behind the 96-byte header, register commands first: blocks of 50 and 45
    // bytes need a size of at least 191. Extra bytes at the end are accepted.
    if (room < std::size_t{desc.initCmdSize} + desc.mailboxCmdSize) return 0;
    const std::uint8_t* commands = d + sizeof desc;
    const std::uint8_t* mailboxCommands = commands + desc.initCmdSize;
    if (!WalkBlock(commands, desc.initCmdSize, desc.initCmdCount, InitCmdDescSize)) return 0;
    std::vector<std::uint8_t> engineMailbox;
    std::uint16_t engineCount = 0;
    // Only converted commands are counted, so engineCount can be lower than the descriptor's
    // count. It has to match the records in engineMailbox, which is why both change together.
    if (!WalkBlock(mailboxCommands, desc.mailboxCmdSize, desc.mailboxCmdCount, MailboxCmdDescSize,
                   [&](const std::uint8_t* record, std::size_t) {
                     if (ToEngineMailboxCmd(record, engineMailbox)) ++engineCount;
                   })) {
      return 0;
    }
    char name[32] = {};
    // At most 31 bytes are copied, so the last byte stays zero and a name that fills its field is
    // still terminated.
    std::memcpy(name, desc.name, sizeof name - 1);
    ec::EcSlaveValues values;
    // Any type other than 2 is treated as a slave without a mailbox.
    values.kind = desc.type == 2 ? ec::kSlaveMailbox : ec::kSlavePlain;
    values.autoIncAddress = desc.autoIncAddr;
    values.stationAddress = desc.physAddr;
    values.name = name;
    values.initCmdBlock = commands;
    values.initCmdCount = desc.initCmdCount;
    values.initCmdBlockSize = desc.initCmdSize;
    // Bit 0 alone decides CoE, because kProtocolBitsCoE also contains the 0x04 of SoE; a byte of
    // 0x04 thus gives SoE without CoE.
    values.coe = (desc.protocols & 0x01) != 0;
    values.foe = (desc.protocols & kProtocolBitFoE) != 0;
    values.soe = (desc.protocols & kProtocolBitSoE) != 0;
    values.writeStart = desc.sendStart;
    values.writeLength = desc.sendLength;
    values.readStart = desc.recvStart;
    values.readLength = desc.recvLength;
    values.polled = (desc.flags & kSlavePollTime) != 0;
    values.pollTime = desc.pollTime;
    values.hasStateBit = (desc.flags & kSlaveStatusBit) != 0;
    values.stateBit = desc.statusBitAddr;
    // The name and this block are locals of the call, so the pointers in values are good only
    // until it returns.
    values.mailboxInitCmdBlock = engineMailbox.data();
    values.mailboxInitCmdCount = engineCount;
    values.mailboxInitCmdBlockSize = static_cast<std::uint32_t>(engineMailbox.size());
    return ec::CreateSlaveConf(conf_->master, values) ? 1 : 0;
  }

  int AddCyclicFrame(const std::uint8_t* d, std::size_t size) {
    if (!conf_ || !conf_->master || size < sizeof(TEcCyclicFrameHeader)) return 0;
    const auto header = ReadRecord<TEcCyclicFrameHeader>(d);
    // Header and commands are 30 bytes each, so the header counts as one more record. Three
    // commands need 120 bytes; with 119 the division gives 3, less than 4, and the frame is
    // refused.
    if ((size / sizeof(TEcCyclicCmdDesc)) < std::size_t{header.count} + 1) return 0;
    std::vector<ec::EcCyclicCmdValues> commands;
    for (std::uint16_t i = 0; i < header.count; ++i) {
      const auto c = ReadRecord<TEcCyclicCmdDesc>(d + sizeof(TEcCyclicCmdDesc) * (i + 1u));
      ec::EcCyclicCmdValues v;
      v.header.command = c.cmd;
      v.header.index = 1;
      v.header.address = c.addr;
      // The whole word goes to the engine, including the bit that says more commands follow, while
      // n below keeps the low 11 bits: 0x8010 means 16 bytes.
      v.header.lengthWord = c.length;
      v.workingCounter = c.cnt;
      const auto n = static_cast<std::uint16_t>(c.length & kInitCmdLengthMask);
      // Input and output are tested separately, since one command may do both; each then covers
      // the full data length n, not the descriptor's own byte counts.
      if (c.flags & kCyclicInputs) {
        v.hasInput = 1;
        v.inputOffset = c.inputOffs;
        v.inputLength = n;
      }
      if (c.flags & kCyclicOutputs) {
        v.hasOutput = 1;
        v.outputOffset = c.outputOffs;
        v.outputLength = n;
      }
      v.mailboxState = (c.flags & kCyclicMailboxState) ? 1 : 0;
      v.stateMask = c.states;
      commands.push_back(v);
    }
    if (commands.empty()) return 0;
    ec::EcCyclicFrameValues frame;
    std::memcpy(frame.destinationMac, header.destination, 6);
    frame.commands = commands.data();
    frame.commandCount = static_cast<std::uint16_t>(commands.size());
    // The engine reports success as 0, whereas AddCyclicFrame answers non-zero for accepted.
    return ec::AddCyclicFrameConf(conf_->master, frame) == 0 ? 1 : 0;
  }

  int CreateImage(std::uint32_t outputs, std::uint32_t inputs) override {
    if (!conf_ || conf_->image) return -1;
    // The engine takes inputs before outputs, the reverse of this method's parameters. A second
    // image is refused.
    return ec::CreateProcessImage(conf_, inputs, outputs) ? 0 : -1;
  }
  void SetMacAddress(const TETHERNET_ADDRESS& mac) override {
    // Kept here as well because Open writes mac_ over the address in the execution state.
    std::memcpy(mac_, mac.b, 6);
    if (conf_) std::memcpy(conf_->mac, mac.b, 6);
  }

  int Open() override {
    // Opening twice is harmless: the running exchange stays. Otherwise the master and the image
    // must both have been created first.
    if (exchange_) return 0;
    if (!conf_ || !conf_->master || !conf_->image) return static_cast<int>(ec::kErrNoImage);
    exec_ = ec::CreateDeviceExecute();
    if (!exec_) return static_cast<int>(ec::kErrNoImage);
    ec::CopyDeviceConfToExecute(*conf_, exec_, clock_);
    std::memcpy(exec_->mac, mac_, 6);
    exchange_ = std::make_unique<ec::EcExchange>(*exec_, *this, clock_);
    // Both answer routes are set before the master side opens, so an answer that arrives during
    // opening has somewhere to go. The callback is looked up when an answer comes, so it may be
    // set or replaced after Open.
    exchange_->Machine().Mailboxes().SetDeliver(
        [this](const ec::EcMailboxRequest& answer) { Deliver(answer); });
    exchange_->SetRawNotify(
        [this](int result, std::uint32_t tag, const std::uint8_t* data, std::uint16_t length) {
          if (callback_) callback_->OnFrameAnswer(result, tag, length, data);
        });
    const std::uint32_t result = exchange_->OpenMasterSide();
    // The engine's success value is 1, this method's is 0. On failure the half-built state is
    // removed, so that the next Open starts from the configuration again.
    if (result != 1) {
      Close();
      return static_cast<int>(result);
    }
    return 0;
  }
  int Close() override {
    // The exchange refers to *exec_, so it must be destroyed first. Calling this again, or without
    // an Open, does nothing.
    exchange_.reset();
    if (exec_) ec::DeleteDeviceExecute(exec_);
    exec_ = nullptr;
    return 0;
  }

  int OnTimer() override {
    return exchange_ ? static_cast<int>(exchange_->OnTimer()) : static_cast<int>(ec::kErrNotOpened);
  }
  int GetIoState() override { return exchange_ ? exchange_->GetIoState() : 0; }
  int StartIo() override { return exchange_ ? exchange_->StartIo() : 0; }
  // Null until CreateMaster has succeeded; the master_ object itself exists from the start.
  IEcMaster* Master() override { return conf_ && conf_->master ? &master_ : nullptr; }

  // Inputs (0) are the received image less its status word; outputs (1) the transmitted one.
  std::uint8_t* ProcessDataPtr(int direction, std::uint32_t size) override {
    std::uint8_t* image = nullptr;
    // The two images name their halves in opposite ways: in the running one, first is outputs and
    // second is inputs, while in the configured one first is inputs. A pointer fetched before Open
    // belongs to the configured image, so fetch it again once the device is open.
    if (exec_ && exec_->image) {
      image = direction == 0 ? exec_->image->second : exec_->image->first;
    } else if (conf_ && conf_->image) {
      image = direction == 0 ? conf_->image->first : conf_->image->second;
    }
    // A request for more than the direction holds gets null, not a shorter area.
    if (!image || size > static_cast<std::uint32_t>(ProcessDataSize(direction))) return nullptr;
    return image;
  }
  int ProcessDataSize(int direction) override {
    if (exec_ && exec_->image) {
      // The status word is taken off the input size so that callers see the same number of data
      // bytes as they configured.
      return static_cast<int>(direction == 0 ? exec_->image->secondSize - ec::kStatusWordBytes
                                             : exec_->image->firstSize);
    }
    if (conf_ && conf_->image) {
      return static_cast<int>(direction == 0 ? conf_->image->firstSize : conf_->image->secondSize);
    }
    return 0;
  }

  // The engine keeps acyclic answers in blocks it frees itself: those get a copy of their
  // own; the device's buffer always stays the device's.
  int CheckFrame(std::uint8_t* frame, std::uint32_t length, int* keep) override {
    if (keep) *keep = 0;
    if (!filter_ || !*filter_) return 0;
    bool kept = false;
    // On this path kept is ignored and the frame stays in the device's buffer. MayBeKept must
    // therefore be true for every index whose frame the engine may keep, or the engine would hold
    // a buffer that the device reuses.
    if (!MayBeKept(frame, length)) return (*filter_)(frame, length, kept) ? 1 : 0;
    // The copy has a capture header in front and the frame behind it, in one malloc block. If
    // memory runs out, the frame counts as not taken.
    auto* block = static_cast<std::uint8_t*>(std::malloc(win32::kCaptureHeaderBytes + length));
    if (!block) return 0;
    win32::CaptureHeader h{};
    h.capturedLength = h.wireLength = length;
    h.headerLength = win32::kCaptureHeaderBytes;
    std::memcpy(block, &h, sizeof h);
    std::memcpy(block + win32::kCaptureHeaderBytes, frame, length);
    const bool taken = (*filter_)(block + win32::kCaptureHeaderBytes, length, kept);
    // Once kept, the block is the engine's to free; freeing it here as well would be a double
    // free.
    if (!kept) std::free(block);
    return taken ? 1 : 0;
  }

  int SendEcFrame(std::uint32_t id, std::uint32_t /*expected*/,
                  const TETYPE_EC_HEADER* header) override {
    if (!exec_ || !exec_->rawMailboxQueue) return ec::kMbxDeviceState;
    const auto length = static_cast<std::uint16_t>(header->lengthType & ec::kLengthMask);
    // A datagram header alone takes 10 bytes, and the upper limit keeps the copy inside the
    // caller's record.
    if (length < 10 || length > sizeof header->datagrams) return ec::kErrDatagramTooLong;
    ec::EcRawMailboxRequest* request =
        ec::NewRawMailboxRequest(id, kRawFrameWait, header->datagrams, length);
    if (!request) return ec::kMbxNoMemory;
    // The queue owns the request after a successful push; a full queue leaves it here to be freed.
    // A return of 0 means queued, not yet sent: the outcome comes later through OnFrameAnswer.
    if (!exec_->rawMailboxQueue->Push({reinterpret_cast<std::uint8_t*>(request), nullptr, 0})) {
      std::free(request);
      return ec::kErrSendQueueFull;
    }
    return 0;
  }
  void SetDeviceCallback(IEcDeviceCallback* callback) override { callback_ = callback; }

  int RequestState(std::uint16_t state) {
    if (exec_ && exec_->master) return ec::RequestStateMasterExecute(*exec_->master, state);
    return 1;
  }
  std::uint16_t GetState() {
    // 0 is none of the four states, so it tells the caller that nothing is running.
    return exec_ && exec_->master
               ? static_cast<std::uint16_t>(ec::GetStateMachineMasterExecute(*exec_->master))
               : 0;
  }
  int Submit(const std::uint8_t* record, std::uint32_t size) {
    if (!exchange_ || !exec_ || !exec_->master) return ec::kMbxDeviceState;
    // The size is the one given to AllocCommand, not a field of the record, so the lengths inside
    // the record can be checked against it before any copy.
    if (size < kCmdData) return ec::kMbxParameter;
    const std::uint32_t kind = U32(record + kCmdKind);
    std::uint32_t n = 0;
    const std::uint8_t* data = record + kCmdData;
    if (kind == kKindDownload) {
      n = U32(record + kCmdLength);
      // Comparing with the remaining room, rather than adding to the length, keeps a very large
      // length from wrapping. Four data bytes need a record of at least 32.
      if (n > size - kCmdData) return ec::kMbxParameter;
    } else if (kind == kKindWriteRead) {
      if (size < kCmdData + 4 || U32(record + kCmdData) > size - kCmdData - 4) {
        return ec::kMbxParameter;
      }
      // The length word at 28 travels with the data: 6 bytes to write give n = 10 and need a
      // record of at least 38.
      n = 4 + U32(record + kCmdData);
    } else if (kind != kKindUpload) {
      return ec::kMbxParameter;
    }
    ec::EcMailboxRequest* r = ec::NewMailboxRequest(n);
    if (!r) return ec::kMbxNoMemory;
    std::uint16_t slave;
    std::memcpy(&slave, record + kCmdSlave, 2);
    r->slave = slave;
    r->invokeId = U32(record + kCmdIdentifier);
    r->command = U32(record + kCmdCommand);
    r->direction = static_cast<std::uint16_t>(kind);
    // One 4-byte copy takes the selector and, for CoE, the index that follows it at 26.
    std::memcpy(reinterpret_cast<std::uint8_t*>(r) + 22, record + kCmdSelector, 4);
    // An upload carries no data; its length is the room for the answer.
    r->length = kind == kKindUpload ? U32(record + kCmdLength) : n;
    if (n) std::memcpy(ec::RequestData(r), data, n);
    const int refused = exchange_->Machine().Mailboxes().Submit(*exec_->master, r);
    // An accepted request belongs to the mailbox, a refused one is still ours.
    if (refused != 0) std::free(r);
    return refused;
  }
  void SetClient(IEcMailboxClient* client) { client_ = client; }

 private:
  static bool MayBeKept(const std::uint8_t* frame, std::uint32_t length) {
    std::size_t ethernet = 14;
    // A VLAN tag (81 00) makes the Ethernet header 4 bytes longer. After it come the 2-byte
    // EtherCAT header, the first datagram's command and its index, so the index is byte 17
    // untagged and byte 21 tagged. Shorter frames have no index to test.
    if (length >= 14 && frame[12] == 0x81 && frame[13] == 0x00) ethernet = 18;
    if (length < ethernet + 4) return false;
    const std::uint8_t index = frame[ethernet + 3];
    return index >= 0x80 && index <= 0xA7;
  }
  void Deliver(const ec::EcMailboxRequest& answer) {
    if (!client_) return;
    // Rebuilds the answer in the library's record layout; fields not filled here, such as the
    // slave, stay zero. The buffer is gone after the callback, so a client must copy what it wants
    // to keep.
    std::vector<std::uint8_t> record(kCmdData + answer.length, 0);
    std::memcpy(&record[kCmdIdentifier], &answer.invokeId, 4);
    std::memcpy(&record[kCmdResult], &answer.result, 4);
    std::memcpy(&record[kCmdLength], &answer.length, 4);
    if (answer.length) {
      std::memcpy(&record[kCmdData],
                  reinterpret_cast<const std::uint8_t*>(&answer) + ec::kMailboxRequestHead,
                  answer.length);
    }
    client_->OnMailboxAnswer(record.data());
  }

  IEthernetProtDevice& device_;
  ec::EcClock clock_;
  ec::EcDeviceConf* conf_;
  ec::EcDeviceExecute* exec_ = nullptr;
  std::unique_ptr<ec::EcExchange> exchange_;
  EngineMaster master_;
  std::uint8_t mac_[6]{};
  // Borrowed, like the client and the callback below: the core deletes none of them.
  const ReceiveFilter* filter_ = nullptr;
  IEcMailboxClient* client_ = nullptr;
  IEcDeviceCallback* callback_ = nullptr;
};

int EngineMaster::RequestState(std::uint16_t state) { return core_.RequestState(state); }
std::uint16_t EngineMaster::GetState() { return core_.GetState(); }
int EngineMaster::AddSlave(const std::uint8_t* d, std::size_t size) {
  return core_.AddSlave(d, size);
}
int EngineMaster::AddCyclicFrame(const std::uint8_t* d, std::size_t size) {
  return core_.AddCyclicFrame(d, size);
}

std::uint8_t* EngineMaster::AllocCommand(std::uint32_t size) {
  // Size 0 still allocates one byte, so null can only mean that memory ran out.
  auto* record = static_cast<std::uint8_t*>(std::calloc(size ? size : 1, 1));
  if (record) {
    std::lock_guard lock(recordsMutex_);
    sizes_[record] = size;
  }
  return record;
}

int EngineMaster::RegisterClient(IEcMailboxClient* client) {
  core_.SetClient(client);
  return 0;
}

int EngineMaster::Submit(std::uint8_t* record) {
  std::uint32_t size = 0;
  {
    std::lock_guard lock(recordsMutex_);
    const auto it = sizes_.find(record);
    if (it == sizes_.end()) return ec::kMbxParameter;  // not one of ours: not touched
    size = it->second;
    // Removing the entry before use makes a second Submit of the same pointer fail the lookup
    // instead of freeing it twice. The lock ends here, so the engine's work does not hold up
    // AllocCommand.
    sizes_.erase(it);
  }
  const int result = core_.Submit(record, size);
  // The engine has its own copy by now, so the record is freed whether or not it was accepted.
  std::free(record);
  return result;
}

}  // namespace

std::unique_ptr<EcCore> MakeEngineCore(IEthernetProtDevice& device) {
  return std::make_unique<EngineCore>(device);
}

std::uint64_t SkippedMailboxCommands() { return skippedMailbox.load(); }

}  // namespace ecatmaster
