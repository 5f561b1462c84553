#pragma once
// The acyclic datagram transport: datagrams of many owners packed into the 40 acyclic frames,
// sent once per tick or when a frame is full, resent after 200 ms at most twice, answers
// matched to their frame by index and handed back to each owner with its tag.
#include <cstddef>
#include <cstdint>
#include <span>

#include "modules/ethercat/execute/ec_device.h"

namespace ethercat {

// Results handed to the owners.
inline constexpr int kErrShortAnswer = 1792;
inline constexpr int kErrDatagramTooLong = 1797;
inline constexpr int kErrOvertaken = 1799;
inline constexpr int kErrSendQueueFull = 1800;
inline constexpr int kErrNoFreeFrame = 1814;
inline constexpr int kErrNoAnswer = 1817;

inline constexpr std::uint32_t kTagMailboxWrite = 0x10000;
inline constexpr std::uint32_t kTagMailboxRead = 0x10001;
inline constexpr std::size_t kAcyclicDataBytes = 1484;
inline constexpr std::uint32_t kAcyclicTimeoutMs = 200;

// One returned datagram, inside the answer's buffer.
struct EcDatagramView {
  std::uint8_t command = 0;
  std::uint8_t index = 0;
  std::uint16_t adp = 0;
  std::uint16_t ado = 0;
  std::uint16_t length = 0;
  const std::uint8_t* data = nullptr;
  std::uint16_t workingCounter = 0;
};

// Who the transport reports to: the slaves' init-command and mailbox handlers, the master's
// init-command handler, and the mailbox steps of the tick.
class EcTransportClient {
 public:
  virtual ~EcTransportClient() = default;
  virtual void SlaveInitCmd(EcSlaveExecute& slave, int result, std::uint32_t tag,
                            const EcDatagramView* datagram) = 0;
  virtual void SlaveMailbox(EcSlaveExecute& slave, int result, std::uint32_t tag,
                            const EcDatagramView* datagram) = 0;
  virtual void MasterInitCmd(EcMasterExecute& master, int result, std::uint32_t tag,
                             const EcDatagramView* datagram) = 0;
  virtual void MailboxRead(EcMailboxExecute& /*mailbox*/) {}
  virtual void MailboxStep(EcMailboxExecute& /*mailbox*/, std::uint32_t /*pass*/) {}
};

struct EcTransportCounts {
  std::uint64_t malformed = 0;  // frames dropped for their lengths or type
  std::uint64_t unmatched = 0;  // answers that match no pending frame
};

class EcTransport {
 public:
  EcTransport(EcClock& clock, EcTransportClient& client) : clock_(clock), client_(client) {}

  // Queues one datagram whose data are the parts back to back, then zeros up to length.
  int Queue(EcMasterExecute& master, EcSlaveExecute* owner, std::uint32_t tag, std::uint8_t command,
            std::uint16_t adp, std::uint16_t ado, std::uint16_t length,
            std::span<const std::span<const std::uint8_t>> parts, std::uint16_t workingCounter = 0);
  int Queue(EcMasterExecute& master, EcSlaveExecute* owner, std::uint32_t tag, std::uint8_t command,
            std::uint16_t adp, std::uint16_t ado, std::uint16_t length,
            std::span<const std::uint8_t> data = {}, std::uint16_t workingCounter = 0);
  // Sends the frame being filled, if any.
  int SendFilling(EcMasterExecute& master);
  // Answers, mailbox steps, time-outs, then the frame being filled.
  void TickWork(EcMasterExecute& master, std::uint32_t tick);
  // One received frame (the entry's buffer is freed here).
  void Dispatch(EcMasterExecute& master, EcFrameEntry entry);

  const EcTransportCounts& Counts() const { return counts_; }

 private:
  void Report(EcMasterExecute& master, const EcAcyclicOwner& owner, int result,
              const EcDatagramView* datagram);
  void FailFrame(EcMasterExecute& master, EcAcyclicFrame& frame, int result);
  void Free(EcMasterExecute& master, EcAcyclicFrame& frame);
  int PushCopy(EcMasterExecute& master, EcAcyclicFrame& frame);

  EcClock& clock_;
  EcTransportClient& client_;
  EcTransportCounts counts_;
};

// The datagrams of a frame, each inside the frame's captured bytes; false when any lies
// outside them or the frame is no EtherCAT frame.
bool ParseEtherCatFrame(const std::uint8_t* frame, std::size_t captured, EcDatagramView* datagrams,
                        std::size_t capacity, std::size_t& count);

}  // namespace ethercat
