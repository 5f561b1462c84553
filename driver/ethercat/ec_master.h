#pragma once
// The kernel master's datagram engine: acyclic datagrams of many owners in a pool of 40
// frames (indexes 128-167), matched with their answers by frame index, resent twice after
// 200 ms, then failed; and the configuration's cyclic frames, built every exchange from the
// commands of the current state, their answers copied into the input image by datagram key.
//
// Answers are taken with care: an answer whose first index matches no pending frame (a late
// duplicate, a stray) is dropped and counted and fails nothing; only a match fails the
// frames sent before it (1799). Datagrams are walked only while header + length + counter
// lie inside the captured frame, and a cyclic answer never copies more than its command's
// input size. Master-owned datagrams get 1792, 1799 and 1817 through the master's handler
// like any owner, so a lost master init command is retried or failed, never waited for.
#include <array>
#include <cstdint>
#include <vector>

#include "driver/ethercat/ec_configuration.h"
#include "driver/ethercat/ec_containers.h"
#include "driver/ethercat/ec_device.h"

// Results of the engine.
inline constexpr uint32_t kEcatNoAnswer = 1792;
inline constexpr uint32_t kEcatInvalidLength = 1797;
inline constexpr uint32_t kEcatFrameLost = 1799;
inline constexpr uint32_t kEcatQueueFull = 1800;
inline constexpr uint32_t kEcatNoMemory = 1802;
inline constexpr uint32_t kEcatNoFreeFrame = 1814;
inline constexpr uint32_t kEcatTimedOut = 1817;
inline constexpr uint32_t kEcatImageMismatch = 0x98110706;

inline constexpr uint32_t kEcatAcyclicFrames = 40;
inline constexpr uint8_t kEcatFirstAcyclicIndex = 128;
inline constexpr uint32_t kEcatDatagramsPerFrame = 50;
inline constexpr uint32_t kEcatMaxDatagramData = 1484;
inline constexpr uint32_t kEcatFrameRoom = kEcatMaxFrameBytes - kEcatFrameHeaderBytes;  // 1498
inline constexpr uint32_t kEcatResendMs = 200;
inline constexpr uint16_t kEcatResends = 2;
inline constexpr uint16_t kEcatMoreFollows = 0x8000;

// One answer datagram as its owner sees it: the header (10 bytes), the data and the
// working counter, all inside the received frame.
struct EcatAnswer {
  const uint8_t* header = nullptr;
  uint16_t length = 0;
  const uint8_t* Data() const { return header + 10; }
  uint16_t WorkingCounter() const {
    return static_cast<uint16_t>(header[10 + length] | header[11 + length] << 8);
  }
};

// Who sent an acyclic datagram: status 0 with its answer, or 1792 / 1799 / 1817 without.
class EcatDatagramOwner {
 public:
  virtual ~EcatDatagramOwner() = default;
  virtual void OnResponse(uint32_t status, uint32_t context, const EcatAnswer* answer) = 0;
};

// Told of every active mailbox-state datagram among the cyclic answers: its header and data.
class EcatMailboxStateSink {
 public:
  virtual ~EcatMailboxStateSink() = default;
  virtual void OnMailboxState(const uint8_t* header, uint16_t length) = 0;
};

// The master's millisecond time base (the cycle value of the master core).
struct EcatTimeBase {
  uint64_t nowMs = 0;
};

struct EcatCyclicCommand {
  EcatCyclicCommandConfig config;
  uint8_t* input = nullptr;   // bound at open
  uint8_t* output = nullptr;  // bound at open
};

struct EcatCyclicFrame {
  EcatCyclicFrameConfig config;
  std::vector<EcatCyclicCommand> commands;
};

class EcatDatagramEngine {
 public:
  EcatDatagramEngine(const EcatConfiguration& config, EcatDevice& device, EcatTimeBase& time);
  EcatDatagramEngine(const EcatDatagramEngine&) = delete;
  EcatDatagramEngine& operator=(const EcatDatagramEngine&) = delete;
  ~EcatDatagramEngine();

  // The master's own datagrams go to this owner (the state machine).
  void SetMasterOwner(EcatDatagramOwner* owner) { masterOwner_ = owner; }
  void SetMailboxStateSink(EcatMailboxStateSink* sink) { mailboxState_ = sink; }
  // No cyclic send for 200 ms.
  bool CyclicStalled() const { return time_.nowMs >= cyclicDeadline_; }

  // Appends one datagram (owner null: the master's); 0, 1797, 1814, or a flush's error.
  uint32_t AddDatagram(EcatDatagramOwner* owner, uint32_t context, uint8_t command, uint16_t adp,
                       uint16_t ado, uint32_t length, const uint8_t* data,
                       uint16_t workingCounter = 0);
  uint32_t Flush();
  // Once a tick: answers, the oldest pending frame's deadline, the flush.
  void Timer();
  // Once per exchange: the cyclic frames of the state bit (1 INIT, 2 PREOP, 4 SAFEOP, 8 OP);
  // the wire time, microseconds.
  uint32_t SendCyclic(uint16_t stateBit);
  // A received EtherCAT frame; an acyclic answer is kept for the next tick.
  bool Receive(EcatRxFrame* frame, bool& kept);
  // At open: the source address, the cyclic commands' image pointers (0 or 0x98110706).
  uint32_t Bind();

  uint32_t PendingFrames() const { return pendingCount_; }
  uint32_t DroppedAnswers() const { return droppedAnswers_; }
  // The frame being filled: its datagram count (0 when none).
  uint32_t FillingDatagrams() const;

 private:
  struct Frame {
    uint8_t bytes[kEcatMaxFrameBytes];
    uint32_t last = 0;  // offset of the last datagram, 0 when empty
    struct Owner {
      EcatDatagramOwner* owner;
      uint32_t context;
    } owners[kEcatDatagramsPerFrame];
    uint32_t count = 0;
    uint32_t room = kEcatFrameRoom;
    uint64_t deadline = 0;
    uint16_t retries = 0;
    uint8_t index = 0;
  };

  Frame* TakeFree();
  void Release(Frame* frame);
  uint32_t QueueCopy(Frame& frame);
  void Report(Frame& frame, uint32_t status);
  void Answer(Frame& frame, const uint8_t* bytes, uint32_t length, uint32_t header);
  void ProcessAnswers();
  void Unlink(uint32_t position);
  EcatDatagramOwner* OwnerOf(const Frame::Owner& o) const;

  EcatDevice& device_;
  EcatTimeBase& time_;
  std::array<uint8_t, 6> destination_{};
  std::array<uint8_t, 6> source_{};
  std::vector<Frame> pool_;
  std::vector<Frame*> free_;
  Frame* pending_[kEcatAcyclicFrames] = {};  // oldest first
  uint32_t pendingCount_ = 0;
  Frame* filling_ = nullptr;
  PointerQueue<EcatRxFrame, 100> answers_;
  std::vector<EcatCyclicFrame> cyclic_;
  CommandLookup lookup_;
  EcatDatagramOwner* masterOwner_ = nullptr;
  EcatMailboxStateSink* mailboxState_ = nullptr;
  uint64_t cyclicDeadline_ = 0;
  uint32_t droppedAnswers_ = 0;
};

uint16_t EcatLoad16(const uint8_t* p);
void EcatStore16(uint8_t* p, uint16_t value);
