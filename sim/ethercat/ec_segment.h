#pragma once
// A simulated EtherCAT segment: slaves in line order, each an ESC register space, answering
// the position, fixed-address and broadcast register commands by the EtherCAT rules, with
// faults a test arms on the answers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "sim/ethercat/axis_module_sims.h"
#include "sim/ethercat/ec_mailbox.h"

namespace sim::ethercat {

using Frame = std::vector<std::uint8_t>;

// The addresses of the two ends: the master's adapter and the slaves' side.
inline constexpr std::uint8_t kMasterMac[6] = {0x02, 0, 0, 0, 0, 0x01};
inline constexpr std::uint8_t kSlaveMac[6] = {0x02, 0, 0, 0, 0, 0x02};

// Register offsets the simulated slaves answer.
inline constexpr std::uint16_t kRegType = 0x0000;
inline constexpr std::uint16_t kRegStationAddress = 0x0010;
inline constexpr std::uint16_t kRegDlStatus = 0x0110;
inline constexpr std::uint16_t kRegAlControl = 0x0120;
inline constexpr std::uint16_t kRegAlStatus = 0x0130;
inline constexpr std::uint16_t kRegAlStatusCode = 0x0134;

inline constexpr std::uint16_t kRegSm1Status = 0x080D;  // bit 3: the mailbox is full
inline constexpr std::uint16_t kRegFmmu = 0x0600;       // 16 bytes each, 8 of them

struct EscSlave {
  std::array<std::uint8_t, 0x2000> registers{};  // plain memory below 0x2000
  // A digital-I/O slave: what its outputs receive appears at its inputs.
  struct Loopback {
    std::uint16_t outputs = 0, inputs = 0, length = 0;
  } loopback;
  // The AL state machine: AL control drives AL status by the EtherCAT transition rules (up one
  // state at a time, down to any lower one, INIT to and from BOOT); a refused request sets the
  // error bit 0x10 and the code at 0x0134 until an acknowledge (bit 0x10 of AL control).
  struct Al {
    std::uint16_t refuse = 0;     // a state this slave refuses to enter (0: none)
    std::uint16_t code = 0x0011;  // AL status code of a refusal
    int delay = 0;                // frames before AL status follows a request
    int pendingFrames = 0;
    std::uint16_t pending = 0;
  } al;
  // A drive: its status word's ready bit (0x0001) follows the controlword's enable bit (0x0001)
  // one frame later, in OP; a dropped ready stays down. With a position profile (target and
  // actual offsets set) it is a position-mode drive on an axis model: while ready, the actual
  // position (32-bit counts) follows the last target by at most maxStep counts a frame; not
  // ready, the axis stands where it is and the target is not taken.
  struct Drive {
    bool present = false;
    std::uint16_t controlword = 0x1000;  // in the outputs' memory
    std::uint16_t statusword = 0x1100;   // in the inputs' memory
    std::uint16_t target = 0;            // 32-bit target in the outputs' memory (0: none)
    std::uint16_t actual = 0;            // 32-bit actual position in the inputs' memory
    std::int32_t maxStep = 1000;         // counts a frame
    std::int64_t position = 0;           // the axis model's position, counts
    bool enabled = false;                // what the last frame's controlword asked
    bool dropReady = false;
  } drive;

  // A mailbox slave: fixed-address writes to its SM0 area and reads of its SM1 area go to it.
  std::shared_ptr<MailboxSlave> mailbox;
  // As a real ESC: the mailbox answers only from PREOP on (its sync managers set up); below,
  // its area is plain memory.
  bool mailboxFromPreop = false;

  EscSlave();
  std::uint16_t Word(std::uint16_t offset) const;
  void SetWord(std::uint16_t offset, std::uint16_t value);
};

// Faults on the next answers, each used up as it acts.
struct SegmentFaults {
  int drop = 0;                // answers not returned
  int delay = 0;               // answers held until ReleaseDelayed
  bool swapNextTwo = false;    // the next answer goes out after the one that follows it
  int truncateTo = -1;         // the next answer cut to this many bytes
  bool corruptLength = false;  // the next answer's EtherCAT length set to 0x7FF
  bool answerTwice = false;    // the next answer returned twice
};

// Register offsets of the distributed clocks.
inline constexpr std::uint16_t kRegFeatures = 0x0008;
inline constexpr std::uint16_t kRegReceiveTimes = 0x0900;     // ports 0-3, 32-bit each
inline constexpr std::uint16_t kRegReceiveTimeUnit = 0x0918;  // 64-bit, port 0's
inline constexpr std::uint16_t kRegSystemOffset = 0x0920;
inline constexpr std::uint16_t kRegSystemDelay = 0x0928;
inline constexpr std::uint16_t kRegSpeedCounter = 0x0930;

class Segment {
 public:
  explicit Segment(std::size_t slaves);

  // Distributed clocks on a cable model: every slave has a 64-bit clock (features 0x0008 bits
  // 2 and 3), each slave but the last talks on port 1 (DL status 0x0800), and the cable in
  // front of slave i delays a frame by cables[i] ns each way (the slaves' own forwarding takes
  // no time). A write reaching 0x0900 latches each slave's receive times in its own clock
  // (the segment's time plus offsets[i]): port 0 as the frame passes down, port 1 as it comes
  // back from the slaves behind. The segment's time moves 1 ms a frame.
  void SetCableDelays(std::vector<std::uint32_t> cables, std::vector<std::int64_t> offsets = {});

  EscSlave& Slave(std::size_t i) { return slaves_.at(i); }
  std::size_t SlaveCount() const { return slaves_.size(); }
  SegmentFaults& Faults() { return faults_; }
  // The raw-Ethernet axis modules on the same wire (null: none): their frames are answered
  // by them, or not returned while the line is silent.
  AxisModuleLine* modules = nullptr;

  // The frame passed through every slave; the answers to return now (none, one or more as
  // the faults say). A frame that is no EtherCAT frame comes back as it went.
  std::vector<Frame> Process(const std::uint8_t* frame, std::size_t length);
  // The answers the delay fault held.
  std::vector<Frame> ReleaseDelayed();
  std::size_t FramesSeen() const { return framesSeen_; }

 private:
  void Pass(Frame& frame);
  void LatchReceiveTimes(std::size_t slave);
  std::vector<EscSlave> slaves_;
  std::vector<std::uint32_t> cables_;
  std::vector<std::int64_t> offsets_;
  std::uint64_t timeNs_ = 0;
  SegmentFaults faults_;
  std::deque<Frame> delayed_;
  std::vector<Frame> swapped_;
  std::size_t framesSeen_ = 0;
};

// The answer frames of the segment in process, for the manual clock: what is sent is
// answered at once into a receive queue.
class FakeLink {
 public:
  explicit FakeLink(Segment& segment) : segment_(segment) {}
  void Send(const std::uint8_t* frame, std::size_t length);
  bool Receive(Frame& frame);
  std::size_t Waiting() const { return received_.size(); }
  void Inject(Frame frame) { received_.push_back(std::move(frame)); }

 private:
  Segment& segment_;
  std::deque<Frame> received_;
};

}  // namespace sim::ethercat
