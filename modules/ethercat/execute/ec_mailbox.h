#pragma once
// The mailbox of each mailbox slave: requests routed to its CoE and SoE engines, mailbox polling,
// the mailbox writes and reads on the acyclic transport, the CoE and SoE mailbox init commands of
// a slave transition, and the delivery of answers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "modules/ethercat/execute/ec_transport.h"

namespace ethercat {

// A request to a mailbox engine and, in the same form, its answer: the head, then data.
#pragma pack(push, 1)
struct EcMailboxRequest {
  std::uint16_t reserved;
  std::uint16_t slave;  // position in the master's slave array
  std::uint32_t invokeId;
  std::uint32_t result;
  std::uint32_t length;  // data bytes; of an upload request, the requester's buffer size
  std::uint32_t command;
  std::uint16_t direction;  // 1 upload, 2 download, 3 both
  std::uint8_t subIndex;
  std::uint8_t completeAccess;
  std::uint16_t index;
};
#pragma pack(pop)
static_assert(sizeof(EcMailboxRequest) == 26);
inline constexpr std::size_t kMailboxRequestHead = 26;

inline std::uint8_t* RequestData(EcMailboxRequest* r) {
  return reinterpret_cast<std::uint8_t*>(r) + kMailboxRequestHead;
}
// malloc'd and cleared, with room for n data bytes; null when memory runs out.
EcMailboxRequest* NewMailboxRequest(std::size_t n);

inline constexpr std::uint32_t kCmdSdo = 0xF302;
inline constexpr std::uint32_t kCmdSoe = 0xF420;
inline constexpr std::uint32_t kCmdFoeRead = 0xF401;
inline constexpr std::uint32_t kCmdFoeWrite = 0xF402;
inline constexpr std::uint32_t kCmdFoeContinue = 0xF403;
inline constexpr std::uint32_t kCmdFoeContinueLast = 0xF405;
inline constexpr std::uint32_t kCmdFoeStatus = 0xF406;
inline constexpr std::uint32_t kCmdSdoInfoList = 0xF3FC;
inline constexpr std::uint32_t kCmdSdoInfoObject = 0xF3FD;
inline constexpr std::uint32_t kCmdSdoInfoEntry = 0xF3FE;
inline constexpr std::uint16_t kDirectionUpload = 1;
inline constexpr std::uint16_t kDirectionDownload = 2;

// Results of the mailbox engines.
inline constexpr int kMbxNoMailbox = 1792;
inline constexpr int kMbxUnknownCommand = 1794;
inline constexpr int kMbxNoObject = 1795;
inline constexpr int kMbxNotPermitted = 1796;
inline constexpr int kMbxLength = 1797;
inline constexpr int kMbxInvalid = 1798;
inline constexpr int kMbxToggle = 1801;
inline constexpr int kMbxNoMemory = 1802;
inline constexpr int kMbxParameter = 1803;
inline constexpr int kMbxOtherAbort = 1805;
inline constexpr int kMbxDeviceState = 1810;
inline constexpr int kMbxNoAnswer = 1817;
inline constexpr int kMbxQueueFull = 1826;
inline constexpr int kMbxNoSubindex = 1827;
inline constexpr int kMbxNoEngine = 1828;
inline constexpr int kMbxBadSlave = 1832;
inline constexpr int kMbxSoeOpcode = 1793;
inline constexpr int kMbxFoeBusy = 1800;
inline constexpr int kMbxFoeNotFound = 1804;
inline constexpr int kMbxFoeAccess = 1829;
inline constexpr int kMbxFoePacket = 1830;
inline constexpr int kMbxFoeExists = 1831;
inline constexpr int kMbxSoeSuperseded = 1834;
inline constexpr int kMbxSoePending = 1835;

// The data of the mailbox-state datagram: a read queued for each set bit whose table entry
// names a mailbox (a full mailbox-ready queue leaves the read to polling).
void QueueReadyMailboxes(EcMasterExecute& master, const std::uint8_t* data, std::size_t n);

// The result a slave's SDO abort code gives.
int SdoAbortResult(std::uint32_t code);

struct EcMailboxCounts {
  std::uint64_t malformed = 0;  // mailbox frames dropped for their lengths
  std::uint64_t repeats = 0;    // answers dropped as a repeat of the last one accepted
};

class EcMailboxEngines {
 public:
  // Told when a slave's mailbox init commands of a transition have all run.
  using InitEnded = std::function<void(EcSlaveExecute& slave, std::uint16_t code)>;
  // Gets every answer record; the record is freed when it returns.
  using Deliver = std::function<void(const EcMailboxRequest& answer)>;

  EcMailboxEngines(EcClock& clock, EcTransport& transport);
  ~EcMailboxEngines();
  EcMailboxEngines(const EcMailboxEngines&) = delete;
  EcMailboxEngines& operator=(const EcMailboxEngines&) = delete;

  void SetInitEnded(InitEnded ended) { initEnded_ = std::move(ended); }
  void SetDeliver(Deliver deliver) { deliver_ = std::move(deliver); }

  // Routes the request to its slave's engine: 0 (the engine owns it now), or the refusal
  // (the request stays the caller's).
  int Submit(EcMasterExecute& master, EcMailboxRequest* request);
  void Step(EcMailboxExecute& mailbox, std::uint32_t pass);
  void Done(EcSlaveExecute& slave, int result, std::uint32_t tag, const EcDatagramView* d);
  void Read(EcMailboxExecute& mailbox);

  bool HasInitCmds(const EcMailboxExecute& mailbox, std::uint16_t code) const;
  // Runs the next init command of the transition from the mailbox's cursor on.
  void NextInitCmd(EcMailboxExecute& mailbox, std::uint16_t code);

  const EcMailboxCounts& Counts() const { return counts_; }

 private:
  struct Coe;
  struct Soe;
  struct Foe;
  struct Run;
  Run& RunOf(EcMailboxExecute& mailbox);
  bool PollingAllowed(const EcMailboxExecute& mailbox);
  void Send(EcMailboxExecute& mailbox, std::uint8_t type, const std::uint8_t* payload,
            std::size_t n);
  void SendSdo(EcMailboxExecute& mailbox, std::uint8_t command, std::uint16_t index,
               std::uint8_t sub, const std::uint8_t data4[4], const std::uint8_t* more,
               std::size_t moreBytes);
  void InitiateDownload(EcMailboxExecute& mailbox, std::uint8_t flags, std::uint16_t index,
                        std::uint8_t sub, const std::uint8_t* data, std::uint32_t n,
                        std::uint32_t& sent);
  void DownloadSegment(EcMailboxExecute& mailbox, const std::uint8_t* data, std::uint32_t n,
                       std::uint32_t& sent, std::uint8_t& toggle);
  void GiveUpTransition(EcMailboxExecute& mailbox);
  void InitCmdAnswer(EcMailboxExecute& mailbox, std::uint8_t type, const std::uint8_t* p,
                     std::size_t n);
  void StepCoe(EcMailboxExecute& mailbox, Run& run);
  void CoeAnswer(EcMailboxExecute& mailbox, Run& run, const std::uint8_t* p, std::size_t n);
  void EndCoe(EcMailboxExecute& mailbox, Run& run, int result, std::uint32_t abortCode = 0,
              const std::uint8_t* data = nullptr, std::size_t n = 0);
  void SdoInfoAnswer(EcMailboxExecute& mailbox, Run& run, const std::uint8_t* p, std::size_t n);
  void StepSoe(EcMailboxExecute& mailbox, Run& run);
  void SoeAnswer(Run& run, const std::uint8_t* p, std::size_t n);
  void EndSoe(Run& run, int result, const std::uint8_t* data = nullptr, std::size_t n = 0);
  void StepFoe(EcMailboxExecute& mailbox, Run& run);
  void SendFoeFrame(EcMailboxExecute& mailbox, Foe& e);
  void FoeAnswer(EcMailboxExecute& mailbox, Run& run, const std::uint8_t* p, std::size_t n);
  void EndFoe(Run& run, int result, const std::uint8_t* data = nullptr, std::size_t n = 0,
              bool evenOnError = false);
  // evenOnError: the data go with an error result too (an FoE error's text).
  void DeliverAnswer(EcMailboxRequest* request, int result, const std::uint8_t* data, std::size_t n,
                     bool evenOnError = false);

  EcClock& clock_;
  EcTransport& transport_;
  InitEnded initEnded_;
  Deliver deliver_;
  EcMailboxCounts counts_;
  std::mutex runsMutex_;  // requests are submitted on the callers' threads
  std::unordered_map<const EcMailboxExecute*, std::unique_ptr<Run>> runs_;
};

}  // namespace ethercat
