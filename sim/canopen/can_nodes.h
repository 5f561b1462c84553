#pragma once
// Simulated CANopen nodes on a CanHub: the CiA 301 objects the master reaches (an object
// dictionary with an SDO server, NMT states, four receive and four transmit PDOs with their
// mappings, SYNC, EMCY, boot-up), a DS402 drive with the CiA 402 state machine in profile
// position (1), profile torque (4), homing (6) and interpolated position (7) modes, and a
// DS401 digital I/O node.
//
// A node steps its model once per received RPDO and once per SYNC (1 ms of its time each),
// so what it does follows the master's cycles, not the machine's speed. After a step its
// event-driven TPDOs (transmission type 254/255) go out; its synchronous ones go out on SYNC.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/canopen/can_hub.h"

namespace sim::canopen {

enum class NmtState : uint8_t { PreOperational = 0x7F, Operational = 0x05, Stopped = 0x04 };

struct SdoAccess {
  uint16_t index;
  uint8_t subindex;
  uint8_t size;  // bytes
  uint32_t value;
  bool write;
};

class CanNode {
 public:
  CanNode(std::shared_ptr<CanHub> hub, uint8_t node, uint32_t deviceType);
  virtual ~CanNode();
  CanNode(const CanNode&) = delete;
  CanNode& operator=(const CanNode&) = delete;

  uint8_t Node() const { return node_; }
  NmtState State() const;
  // The object's value (0 when it does not exist), and the local write of a test.
  uint32_t Value(uint16_t index, uint8_t subindex) const;
  void SetValue(uint16_t index, uint8_t subindex, uint32_t value);
  // Every SDO transfer served, in order.
  std::vector<SdoAccess> Accesses() const;
  void ClearAccesses();
  int Steps() const;
  // A silent node answers nothing (not even SDO or NMT).
  void SetSilent(bool silent);
  // Sends an emergency object on 0x080 + node.
  void SendEmergency(uint16_t code, uint8_t errorRegister, const uint8_t data[5]);

 protected:
  struct Entry {
    uint8_t size = 4;
    uint32_t value = 0;
    bool writable = true;
  };
  void Define(uint16_t index, uint8_t subindex, uint8_t size, uint32_t value, bool writable = true);
  uint32_t Get(uint16_t index, uint8_t subindex) const;  // under the lock
  void Put(uint16_t index, uint8_t subindex, uint32_t value);
  // One step of the model, under the lock.
  virtual void Step() {}
  // Under the lock, before an SDO download is stored; false refuses it (abort 0x08000020).
  virtual bool AcceptDownload(uint16_t, uint8_t, uint32_t) { return true; }

  mutable std::mutex lock_;
  std::vector<CanFrame> outbox_;  // sent after the lock is let go

 private:
  void Receive(const CanFrame& frame);
  void ServeSdo(const CanFrame& request);
  void Abort(uint16_t index, uint8_t subindex, uint32_t code);
  void ReceivePdo(int pdo, const CanFrame& frame);
  void TransmitPdos(bool sync);
  void Flush();

  std::shared_ptr<CanHub> hub_;
  int station_ = 0;
  uint8_t node_;
  NmtState state_ = NmtState::PreOperational;
  bool silent_ = false;
  int steps_ = 0;
  std::map<std::pair<uint16_t, uint8_t>, Entry> objects_;
  std::vector<SdoAccess> accesses_;
  std::string deviceName_;
  size_t uploadAt_ = 0;  // segmented upload of the device name
  bool uploadToggle_ = false;
};

// A DS402 servo drive. Positions in counts, speeds in counts per second.
class Ds402DriveNode : public CanNode {
 public:
  Ds402DriveNode(std::shared_ptr<CanHub> hub, uint8_t node);

  uint16_t Statusword() const;
  int32_t Position() const;
  int8_t Mode() const;
  uint32_t HomingMethodUsed() const;  // 0x6098 at the last homing start; 0 before
  int Homings() const;
  // Faults, warnings and following errors injected; a fault also sends an emergency.
  void InjectFault(bool on);
  void InjectWarning(bool on);
  void InjectFollowingError(bool on);
  // A stalled drive takes its set-points but does not move, nor reach a torque.
  void Stall(bool on);

 protected:
  void Step() override;

 private:
  enum class Power { SwitchOnDisabled, Ready, SwitchedOn, Enabled, QuickStop, Fault };
  void Controlword(uint16_t cw);
  void Move();
  void Publish();

  Power power_ = Power::SwitchOnDisabled;
  uint16_t lastControlword_ = 0;
  bool fault_ = false, warning_ = false, followingError_ = false, stall_ = false;
  bool ack_ = false, reached_ = false, moving_ = false, homing_ = false;
  double position_ = 0, target_ = 0, speed_ = 0;
  uint32_t homingMethod_ = 0;
  int homings_ = 0;
};

// A DS401 node: eight digital inputs (0x6000.1, TPDO1) and eight outputs (0x6200.1, RPDO1).
class Ds401IoNode : public CanNode {
 public:
  Ds401IoNode(std::shared_ptr<CanHub> hub, uint8_t node);
  void SetInputs(uint8_t inputs);
  uint8_t Outputs() const;
};

}  // namespace sim::canopen
