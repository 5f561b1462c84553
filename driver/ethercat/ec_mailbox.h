#pragma once
// The slave mailbox of the kernel master: messages written into the slave's receive mailbox
// (FPWR), its send mailbox read (FPRD) when the mailbox-state datagram or the poll period says
// so, the CoE and SoE mailbox init commands of the state transitions, and the requests of the
// driver handed to the CoE, FoE and SoE clients (ec_coe.h, ec_foe.h, ec_soe.h).
//
// Everything read from the wire is bounded: a mailbox length field is taken only when the
// message lies inside the datagram and the read mailbox; a longer one is a protocol error
// (1797) that completes the request it answers, and no copy runs past a buffer.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "driver/ethercat/ec_configuration.h"
#include "driver/ethercat/ec_containers.h"
#include "driver/ethercat/ec_master.h"

// Results of the mailbox and its clients.
inline constexpr uint32_t kEcatSoeUnexpected = 1793;
inline constexpr uint32_t kEcatUnsupportedService = 1794;
inline constexpr uint32_t kEcatNoObject = 1795;
inline constexpr uint32_t kEcatAccessDenied = 1796;
inline constexpr uint32_t kEcatValueError = 1798;
inline constexpr uint32_t kEcatNotOpen = 1800;
inline constexpr uint32_t kEcatToggleError = 1801;
inline constexpr uint32_t kEcatInvalidRequest = 1803;
inline constexpr uint32_t kEcatFoeNotFound = 1804;
inline constexpr uint32_t kEcatOtherAbort = 1805;
inline constexpr uint32_t kEcatDeviceState = 1810;
inline constexpr uint32_t kEcatProtocolQueueFull = 1826;
inline constexpr uint32_t kEcatNoSubindex = 1827;
inline constexpr uint32_t kEcatNoProtocol = 1828;
inline constexpr uint32_t kEcatFoeAccess = 1829;
inline constexpr uint32_t kEcatPacketOrder = 1830;
inline constexpr uint32_t kEcatFoeDiskFull = 1831;
inline constexpr uint32_t kEcatNoSuchSlave = 1832;
inline constexpr uint32_t kEcatProcedureCancelled = 1834;

// Service codes.
inline constexpr uint32_t kEcatSdoAccess = 0xF302;
inline constexpr uint32_t kEcatSdoList = 0xF3FC;
inline constexpr uint32_t kEcatSdoObject = 0xF3FD;
inline constexpr uint32_t kEcatSdoEntry = 0xF3FE;
inline constexpr uint32_t kEcatFoeOpenRead = 0xF401;
inline constexpr uint32_t kEcatFoeOpenWrite = 0xF402;
inline constexpr uint32_t kEcatFoeClose = 0xF403;
inline constexpr uint32_t kEcatFoeRead = 0xF404;
inline constexpr uint32_t kEcatFoeWrite = 0xF405;
inline constexpr uint32_t kEcatFoeProgress = 0xF406;
inline constexpr uint32_t kEcatSoeService = 0xF420;

inline constexpr uint8_t kEcatMailboxCoe = 3;
inline constexpr uint8_t kEcatMailboxFoe = 4;
inline constexpr uint8_t kEcatMailboxSoe = 5;
inline constexpr uint32_t kEcatMailboxWritten = 0x10000;
inline constexpr uint32_t kEcatMailboxRead = 0x10001;
inline constexpr uint32_t kEcatMailboxHeader = 6;

// A mailbox request, and an answer in the same form. For SoE and FoE subindex, flags and index
// form one 32-bit selector, the subindex byte lowest (the record's bytes 22 to 25): for FoE the
// password or file handle, with the data starting with a 32-bit byte count; for SoE the IDN
// word of the user-mode master's requests, see EcatSoeSelector.
struct EcatMailboxRequest {
  uint16_t slave = 0;
  uint32_t invokeId = 0;
  uint32_t result = 0;
  uint32_t length = 0;  // data bytes; of a read, the requester's buffer size
  uint32_t service = 0;
  uint16_t direction = 0;  // 1 read, 2 write
  uint8_t subindex = 0;
  uint8_t flags = 0;
  uint16_t index = 0;
  std::vector<uint8_t> data;
};
using EcatRequestPtr = std::unique_ptr<EcatMailboxRequest>;

// The SoE IDN word: IDN in bits 0-15, element flags in 16-23, drive number in 24-26 and the
// procedure-command bit in 27, so a request record reads alike in both masters.
inline uint32_t EcatSoeSelector(const EcatMailboxRequest& r) {
  return r.subindex | uint32_t{r.flags} << 8 | uint32_t{r.index} << 16;
}

// A bounded queue of owned requests; spin-locked (requests arrive from the request path).
template <uint32_t N>
class EcatRequestQueue {
 public:
  EcatRequestQueue() = default;
  EcatRequestQueue(const EcatRequestQueue&) = delete;
  EcatRequestQueue& operator=(const EcatRequestQueue&) = delete;
  ~EcatRequestQueue() {
    EcatMailboxRequest* r = nullptr;
    while (queue_.Pop(r)) delete r;
  }
  // False (and the request still the caller's) when full.
  bool Push(EcatRequestPtr& request) {
    if (!queue_.Push(request.get())) return false;
    request.release();
    return true;
  }
  EcatRequestPtr Pop() {
    EcatMailboxRequest* r = nullptr;
    return queue_.Pop(r) ? EcatRequestPtr(r) : nullptr;
  }
  bool Empty() { return queue_.Count() == 0; }

 private:
  PointerQueue<EcatMailboxRequest, N> queue_;
};

struct EcatSlave;
class EcatStateMachine;
class EcatMailboxHub;
struct EcatCoeClient;
struct EcatFoeClient;
struct EcatSoeClient;

// A mailbox init command as the configuration carries it: a 40-byte head (transitions 0,
// type 2, data length + 8 at 4, extra length 8, time-out 10, retries 12, then at 32 the SDO
// command byte, index and subindex of CoE or the 4-byte SoE header, at 36 the data length),
// then the data.
struct EcatMailboxInitCommand {
  uint16_t transitions = 0;
  uint16_t type = 0;
  uint16_t timeoutMs = 0;
  uint16_t retries = 0;
  uint8_t head[4] = {};  // SDO command, index, subindex / SoE header
  std::vector<uint8_t> data;
};
std::vector<EcatMailboxInitCommand> ReadMailboxInitCommands(
    const std::vector<std::vector<uint8_t>>& entries);

// One message read from the slave: its mailbox type, and the bytes after the mailbox header.
struct EcatMailboxMessage {
  uint8_t type = 0;
  const uint8_t* bytes = nullptr;
  uint16_t length = 0;  // the mailbox length field, inside the datagram and the mailbox
};

class EcatMailbox {
 public:
  EcatMailbox(EcatMailboxHub& hub, EcatSlave& slave, const EcatMailboxConfig& config);
  EcatMailbox(const EcatMailbox&) = delete;
  EcatMailbox& operator=(const EcatMailbox&) = delete;
  ~EcatMailbox();

  // 0 queued; 1792 no write mailbox; 1828 no client; 1826 the client's queue is full (the
  // request stays the caller's unless 0).
  uint32_t Post(EcatRequestPtr& request);
  void Tick(uint32_t tick);
  void Read();
  // One message: the protocol bytes (headers included) after the mailbox header.
  uint32_t Write(uint8_t type, const uint8_t* bytes, uint32_t length, uint32_t context);
  // Every answer of a slave-owned datagram of a mailbox slave: true when the mailbox took it.
  bool OnAnswer(uint32_t status, uint32_t context, const EcatAnswer* answer);
  // The next mailbox init command of a transition; false when none is left.
  bool NextInitCommand(uint16_t code);
  bool MayPoll() const;
  bool InitRunning() const { return initIndex_ != kEcatIdleInitIndex; }
  // Builds the answer and delivers it: 0, 1802 or 1803.
  uint32_t Complete(const EcatMailboxRequest& request, uint32_t result, uint32_t length,
                    const uint8_t* data);

  uint16_t WriteSize() const;
  uint16_t ReadSize() const;
  uint64_t Now() const;
  EcatSlave& Slave() { return slave_; }
  EcatMailboxHub& Hub() { return hub_; }
  EcatCoeClient* Coe() { return coe_.get(); }
  EcatFoeClient* Foe() { return foe_.get(); }
  EcatSoeClient* Soe() { return soe_.get(); }
  const EcatMailboxConfig& Config() const { return config_; }
  uint16_t StateBit() const { return config_.stateBit; }

  static constexpr uint16_t kEcatIdleInitIndex = 0xFFFF;

 private:
  void InitCommandAnswer(const EcatMailboxMessage& m);
  void FailTransition();
  void SendCoeSegment(const EcatMailboxInitCommand& c);
  void Dispatch(const EcatMailboxMessage& m);

  EcatMailboxHub& hub_;
  EcatSlave& slave_;
  const EcatMailboxConfig& config_;
  std::unique_ptr<EcatCoeClient> coe_;
  std::unique_ptr<EcatFoeClient> foe_;
  std::unique_ptr<EcatSoeClient> soe_;
  std::vector<EcatMailboxInitCommand> initCommands_;
  uint16_t code_ = 0;
  uint16_t initIndex_ = kEcatIdleInitIndex;
  uint32_t initSent_ = 0;
  uint8_t initToggle_ = 0;
  uint64_t initDeadline_ = 0;
  uint16_t initRetries_ = 0;
  uint8_t counter_ = 0;
  uint8_t lastWritten_ = 0;  // mailbox type of the last message written
};

// The master's side of the mailboxes: the poll and read queues, the mailbox-state bits, the
// routing of requests by slave number and the delivery of answers.
class EcatMailboxHub final : public EcatMailboxStateSink {
 public:
  EcatMailboxHub(EcatDatagramEngine& engine, EcatTimeBase& time) : engine_(engine), time_(time) {
    engine_.SetMailboxStateSink(this);
  }
  EcatMailboxHub(const EcatMailboxHub&) = delete;
  EcatMailboxHub& operator=(const EcatMailboxHub&) = delete;
  ~EcatMailboxHub() override;

  // Builds the mailboxes of the machine's mailbox slaves, with the mailbox-state area of the
  // configuration: its logical address and its length in bits (a bit at or past it names no
  // mailbox).
  void Attach(EcatStateMachine& machine, uint32_t stateAddress, uint32_t stateBits);
  // 0, or the slave's mailbox refusal, or 1832 for no such slave (the request stays the
  // caller's unless 0).
  uint32_t PostToSlaveQueue(EcatRequestPtr& request);
  // Before each engine timer: the early polls, then every fifth mailbox by position.
  void Timer(uint32_t tick);
  void QueueMailboxPoll(EcatMailbox* mailbox) { poll_.Push(mailbox); }
  void QueueMailboxRead(EcatMailbox* mailbox) { read_.Push(mailbox); }
  // Where answers go (the driver's mailbox client).
  void SetAnswerSink(std::function<void(const EcatMailboxRequest&)> sink) {
    sink_ = std::move(sink);
  }
  void DeliverAnswer(const EcatMailboxRequest& answer) {
    if (sink_) sink_(answer);
  }
  // 1 done, 0 refused.
  int RegisterStateBit(EcatMailbox* mailbox, uint16_t bit, bool remove);
  void OnMailboxState(const uint8_t* header, uint16_t length) override;

  EcatDatagramEngine& Engine() { return engine_; }
  EcatTimeBase& Time() { return time_; }
  EcatStateMachine* Machine() { return machine_; }
  EcatMailbox* MailboxOf(size_t slave);

 private:
  EcatDatagramEngine& engine_;
  EcatTimeBase& time_;
  EcatStateMachine* machine_ = nullptr;
  std::vector<std::unique_ptr<EcatMailbox>> mailboxes_;  // by slave position, null without
  uint32_t stateAddress_ = 0;
  std::vector<EcatMailbox*> stateBits_;  // by bit number, as many as the area's bits
  PointerQueue<EcatMailbox, 10> poll_;
  PointerQueue<EcatMailbox, 100> read_;
  std::function<void(const EcatMailboxRequest&)> sink_;
};

uint16_t EcatMailboxLoad16(const uint8_t* p);
uint32_t EcatMailboxLoad32(const uint8_t* p);
void EcatMailboxStore32(uint8_t* p, uint32_t value);
