/*
 * Frames from the hub are handled in Receive under lock_: it changes the NMT state, serves SDO
 * requests, or unpacks an RPDO into the object dictionary and steps the device model. The
 * dictionary is what these parts share: a model reads its commands from it and writes its results
 * back, and the TPDOs are packed from it after the step. Replies are queued in outbox_ and sent by
 * Flush once the lock is let go, since the hub delivers in the sender's thread and an answer may
 * re-enter Receive before Send returns.
 */
#include "sim/canopen/can_nodes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim::canopen {
namespace {

// Bit 31 of a PDO's COB-ID object (subindex 1 of 0x1400 + k or 0x1800 + k): while it is set, the
// PDO is neither taken nor sent.
constexpr uint32_t kPdoInvalid = 0x80000000u;
constexpr uint32_t kNoObject = 0x06020000u;
constexpr uint32_t kReadOnly = 0x06010002u;
constexpr uint32_t kBadCommand = 0x05040001u;
constexpr uint32_t kRefused = 0x08000020u;
// The model's time per step: at 10000 counts per second a drive moves 10 counts a step.
constexpr double kStepSeconds = 0.001;

CanFrame Frame(uint32_t id, uint8_t length) {
  CanFrame f;
  f.id = id;
  f.length = length;
  return f;
}

// Lowest byte first, whatever the host's byte order: 0x2310 in two bytes becomes 10 23.
void PutLe(uint8_t* at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
// The result is not sign-extended: two bytes FF FF give 0xFFFF, so a caller that wants a signed
// value casts it.
uint32_t GetLe(const uint8_t* at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(at[i]) << (8 * i);
  return v;
}

}  // namespace

CanNode::CanNode(std::shared_ptr<CanHub> hub, uint8_t node, uint32_t deviceType)
    : hub_(std::move(hub)), node_(node) {
  deviceName_ = "Velomarch sim node " + std::to_string(node);
  Define(0x1000, 0, 4, deviceType, false);
  Define(0x1001, 0, 1, 0, false);
  Define(0x1002, 0, 4, 0, false);
  Define(0x1008, 0, 4, 0, false);  // the device name, uploaded in segments
  for (uint16_t k = 0; k < 4; ++k) {
    Define(0x1400 + k, 0, 1, 2, false);
    // Node 5 gets RPDOs on 0x205, 0x305, 0x405 and 0x505 and TPDOs on 0x185, 0x285, 0x385 and
    // 0x485. Bit 31 is clear, so they start switched on, but with an empty mapping an RPDO stores
    // nothing and a TPDO is not sent.
    Define(0x1400 + k, 1, 4, 0x200u + 0x100u * k + node);
    Define(0x1400 + k, 2, 1, 255);
    Define(0x1600 + k, 0, 1, 0);
    Define(0x1800 + k, 0, 1, 5, false);
    Define(0x1800 + k, 1, 4, 0x180u + 0x100u * k + node);
    Define(0x1800 + k, 2, 1, 255);
    Define(0x1800 + k, 3, 2, 0);
    Define(0x1800 + k, 5, 2, 0);
    Define(0x1A00 + k, 0, 1, 0);
    for (uint8_t sub = 1; sub <= 8; ++sub) {
      Define(0x1600 + k, sub, 4, 0);
      Define(0x1A00 + k, sub, 4, 0);
    }
  }
  // Attached last: frames may arrive from here on, and Receive reads the objects defined above.
  if (hub_ != nullptr) {
    station_ = hub_->Attach([this](const CanFrame& frame) { Receive(frame); });
  }
}

// The hub's receiver holds a bare pointer to this node, so it has to be detached before the node
// goes.
CanNode::~CanNode() {
  if (hub_ != nullptr) hub_->Detach(station_);
}

// Replaces an existing entry whole, its size and writability included.
void CanNode::Define(uint16_t index, uint8_t subindex, uint8_t size, uint32_t value,
                     bool writable) {
  objects_[{index, subindex}] = Entry{size, value, writable};
}

uint32_t CanNode::Get(uint16_t index, uint8_t subindex) const {
  const auto it = objects_.find({index, subindex});
  return it != objects_.end() ? it->second.value : 0;
}

// Ignores an object that was never defined, and does not look at writable, so a model can update
// what an SDO client may only read. The value is cut to the object's size: 0x12345 put into two
// bytes is stored as 0x2345. Four bytes are kept apart because a shift by 32 is undefined.
void CanNode::Put(uint16_t index, uint8_t subindex, uint32_t value) {
  const auto it = objects_.find({index, subindex});
  if (it == objects_.end()) return;
  const uint8_t size = it->second.size;
  it->second.value = size >= 4 ? value : value & ((1u << (8 * size)) - 1);
}

NmtState CanNode::State() const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_;
}

uint32_t CanNode::Value(uint16_t index, uint8_t subindex) const {
  std::lock_guard<std::mutex> hold(lock_);
  return Get(index, subindex);
}

// Neither logged as an access nor followed by a step: the model sees the value when the next SYNC
// or RPDO steps it.
void CanNode::SetValue(uint16_t index, uint8_t subindex, uint32_t value) {
  std::lock_guard<std::mutex> hold(lock_);
  Put(index, subindex, value);
}

std::vector<SdoAccess> CanNode::Accesses() const {
  std::lock_guard<std::mutex> hold(lock_);
  return accesses_;
}

void CanNode::ClearAccesses() {
  std::lock_guard<std::mutex> hold(lock_);
  accesses_.clear();
}

int CanNode::Steps() const {
  std::lock_guard<std::mutex> hold(lock_);
  return steps_;
}

void CanNode::SetSilent(bool silent) {
  std::lock_guard<std::mutex> hold(lock_);
  silent_ = silent;
}

// Goes out in any NMT state and from a silent node too, as silent_ is checked on reception. The
// inner block ends before Flush, which takes the same non-recursive lock.
void CanNode::SendEmergency(uint16_t code, uint8_t errorRegister, const uint8_t data[5]) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    CanFrame f = Frame(0x080u + node_, 8);
    PutLe(f.data, code, 2);
    f.data[2] = errorRegister;
    std::memcpy(f.data + 3, data, 5);
    outbox_.push_back(f);
  }
  Flush();
}

// Call without holding lock_. The swap empties the outbox under the lock, so each queued frame is
// sent once even when two threads flush together.
void CanNode::Flush() {
  std::vector<CanFrame> frames;
  {
    std::lock_guard<std::mutex> hold(lock_);
    frames.swap(outbox_);
  }
  for (const CanFrame& f : frames) hub_->Send(station_, f);
}

void CanNode::Receive(const CanFrame& frame) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A frame's data array has 8 bytes, so a greater length would make the reads below run past
    // it.
    if (silent_ || frame.length > 8) return;
    // An NMT command carries the command in byte 0 and the node in byte 1, where 0 addresses all
    // nodes.
    if (frame.id == 0x000 && frame.length >= 2 && (frame.data[1] == 0 || frame.data[1] == node_)) {
      switch (frame.data[0]) {
        case 0x01:
          state_ = NmtState::Operational;
          break;
        case 0x02:
          state_ = NmtState::Stopped;
          break;
        case 0x80:
          state_ = NmtState::PreOperational;
          break;
        case 0x81:
        // Both resets announce themselves with a boot-up frame, one zero byte on 0x700 + node. The
        // object values, the model's state and the step count are kept.
        case 0x82: {
          state_ = NmtState::PreOperational;
          CanFrame boot = Frame(0x700u + node_, 1);
          outbox_.push_back(boot);
          break;
        }
        default:
          break;
      }
    } else if (frame.id == 0x080 && frame.length == 0) {
      if (state_ == NmtState::Operational) {
        // The step comes before the TPDOs, so that they carry its results and not those of the
        // step before.
        ++steps_;
        Step();
        TransmitPdos(true);
      }
    } else if (frame.id == 0x600u + node_) {
      // SDO works before the node is operational, which lets a master configure the PDOs first; a
      // stopped node does not answer.
      if (state_ != NmtState::Stopped) ServeSdo(frame);
    } else if (state_ == NmtState::Operational) {
      for (int k = 0; k < 4; ++k) {
        const uint32_t cob = Get(static_cast<uint16_t>(0x1400 + k), 1);
        // The mask leaves the 11-bit identifier without the flag bits above it. The first RPDO
        // that matches takes the frame and ends the search, so one frame makes one step even if
        // two RPDOs share a COB-ID.
        if ((cob & kPdoInvalid) == 0 && (cob & 0x7FF) == frame.id) {
          ReceivePdo(k, frame);
          // Stepped even when the mapping is empty or the frame was too short for it.
          ++steps_;
          Step();
          TransmitPdos(false);
          break;
        }
      }
    }
  }
  Flush();
}

// Queues the abort reply: 0x80, the index, the subindex and the code, all lowest byte first.
void CanNode::Abort(uint16_t index, uint8_t subindex, uint32_t code) {
  CanFrame f = Frame(0x580u + node_, 8);
  f.data[0] = 0x80;
  PutLe(f.data + 1, index, 2);
  f.data[3] = subindex;
  PutLe(f.data + 4, code, 4);
  outbox_.push_back(f);
}

// The top three bits of the command byte choose the service: 1 starts a download, 2 starts an
// upload, 3 asks for the next upload segment, 4 is an abort. A request that is not 8 bytes long
// gets no reply.
void CanNode::ServeSdo(const CanFrame& request) {
  if (request.length != 8) return;
  const uint8_t command = request.data[0];
  const auto index = static_cast<uint16_t>(GetLe(request.data + 1, 2));
  const uint8_t subindex = request.data[3];
  const int ccs = command >> 5;
  if (ccs == 4) return;  // the client's abort
  if (ccs == 3) {        // upload segment of the device name
    const bool toggle = (command & 0x10) != 0;
    // The client flips the toggle bit with each segment, starting from 0. A mismatch means a lost
    // or repeated request; the abort leaves the position and the expected toggle as they were.
    if (toggle != uploadToggle_) return Abort(0x1008, 0, 0x05030000u);
    CanFrame f = Frame(0x580u + node_, 8);
    const size_t n = std::min<size_t>(7, deviceName_.size() - uploadAt_);
    std::memcpy(f.data + 1, deviceName_.data() + uploadAt_, n);
    uploadAt_ += n;
    const bool last = uploadAt_ >= deviceName_.size();
    // Bits 1 to 3 count the unused bytes and bit 0 marks the last segment. A name of 20 characters
    // goes out as 7, 7 and 6 bytes with the command bytes 0x00, 0x10 and 0x03.
    f.data[0] = static_cast<uint8_t>((toggle ? 0x10 : 0) | ((7 - n) << 1) | (last ? 1 : 0));
    uploadToggle_ = !uploadToggle_;
    outbox_.push_back(f);
    return;
  }
  if (ccs != 1 && ccs != 2) return Abort(index, subindex, kBadCommand);
  const auto it = objects_.find({index, subindex});
  if (it == objects_.end()) return Abort(index, subindex, kNoObject);
  Entry& entry = it->second;
  CanFrame f = Frame(0x580u + node_, 8);
  PutLe(f.data + 1, index, 2);
  f.data[3] = subindex;
  if (ccs == 1) {
    if (!entry.writable) return Abort(index, subindex, kReadOnly);
    // With bit 0 set, bits 2 and 3 count the unused data bytes: 0x2B has 2 there, so the size is
    // 2. Without bit 0 all four bytes are taken.
    const int size = (command & 0x01) != 0 ? 4 - ((command >> 2) & 3) : 4;
    const uint32_t value = GetLe(request.data + 4, size);
    // Logged before AcceptDownload, so a refused download shows up in accesses_ as well; one to a
    // missing or read-only object does not.
    accesses_.push_back(SdoAccess{index, subindex, static_cast<uint8_t>(size), value, true});
    if (!AcceptDownload(index, subindex, value)) return Abort(index, subindex, kRefused);
    // Storing does not step the model: a controlword written by SDO takes effect at the next step.
    Put(index, subindex, value);
    f.data[0] = 0x60;
    outbox_.push_back(f);
    return;
  }
  // The name does not fit in an entry's value, so the reply announces a segmented upload with the
  // total length, and the segments follow on request. Starting over resets the position and the
  // toggle.
  if (index == 0x1008 && subindex == 0) {
    uploadAt_ = 0;
    uploadToggle_ = false;
    f.data[0] = 0x41;
    PutLe(f.data + 4, static_cast<uint32_t>(deviceName_.size()), 4);
    accesses_.push_back(SdoAccess{index, subindex, 0, 0, false});
    outbox_.push_back(f);
    return;
  }
  accesses_.push_back(SdoAccess{index, subindex, entry.size, entry.value, false});
  // The unused bytes are counted in bits 2 and 3: a size of 4 gives 0x43, 2 gives 0x4B and 1 gives
  // 0x4F.
  f.data[0] = static_cast<uint8_t>(0x43 | ((4 - entry.size) << 2));
  PutLe(f.data + 4, entry.value, entry.size);
  outbox_.push_back(f);
}

// A mapping entry holds the index in its upper 16 bits, then the subindex, then the length in
// bits: 0x60400010 is 0x6040, subindex 0, 16 bits. Values are stored through Put, so neither
// writable nor AcceptDownload is consulted.
void CanNode::ReceivePdo(int pdo, const CanFrame& frame) {
  const auto map = static_cast<uint16_t>(0x1600 + pdo);
  const uint32_t count = std::min<uint32_t>(Get(map, 0), 8);
  int at = 0;
  for (uint32_t i = 1; i <= count; ++i) {
    const uint32_t e = Get(map, static_cast<uint8_t>(i));
    const int bytes = static_cast<int>((e & 0xFF) / 8);
    // Stops at the first entry the frame is too short for; the entries before it stay stored.
    if (bytes == 0 || at + bytes > frame.length) return;
    Put(static_cast<uint16_t>(e >> 16), static_cast<uint8_t>(e >> 8),
        GetLe(frame.data + at, bytes));
    at += bytes;
  }
}

// Called after a step, with sync telling whether a SYNC caused it. Event-driven PDOs go out either
// way.
void CanNode::TransmitPdos(bool sync) {
  for (int k = 0; k < 4; ++k) {
    const auto comm = static_cast<uint16_t>(0x1800 + k);
    const uint32_t cob = Get(comm, 1);
    const uint32_t type = Get(comm, 2);
    if ((cob & kPdoInvalid) != 0) continue;
    // Types 1 to 240 are sent on each SYNC; the number is not used as a divider. Types 0 and 241
    // to 253 are not sent at all.
    const bool synchronous = type >= 1 && type <= 240;
    if (synchronous && !sync) continue;
    if (!synchronous && type < 254) continue;
    const auto map = static_cast<uint16_t>(0x1A00 + k);
    const uint32_t count = Get(map, 0);
    if (count == 0 || count > 8) continue;
    CanFrame f = Frame(cob & 0x7FF, 0);
    bool fits = true;
    for (uint32_t i = 1; i <= count && fits; ++i) {
      const uint32_t e = Get(map, static_cast<uint8_t>(i));
      const int bytes = static_cast<int>((e & 0xFF) / 8);
      // A mapping of more than 8 bytes drops the whole PDO, not just the entry that is too much.
      // The drive's TPDO1 takes 2 + 4 = 6 bytes.
      if (bytes == 0 || f.length + bytes > 8) {
        fits = false;
        break;
      }
      PutLe(f.data + f.length, Get(static_cast<uint16_t>(e >> 16), static_cast<uint8_t>(e >> 8)),
            bytes);
      f.length = static_cast<uint8_t>(f.length + bytes);
    }
    if (fits) outbox_.push_back(f);
  }
}

// ---- DS402 drive ----

Ds402DriveNode::Ds402DriveNode(std::shared_ptr<CanHub> hub, uint8_t node)
    : CanNode(std::move(hub), node, 0x00020192) {
  // The base constructor has already attached the node, so frames may come in on another thread
  // while the objects are defined.
  std::lock_guard<std::mutex> hold(lock_);
  Define(0x2003, 19, 2, 0);
  Define(0x2060, 0, 2, 0);
  Define(0x6007, 0, 2, 1);
  Define(0x6040, 0, 2, 0);
  Define(0x6041, 0, 2, 0x250, false);
  Define(0x605A, 0, 2, 2);
  Define(0x6060, 0, 1, 0);
  Define(0x6061, 0, 1, 0, false);
  Define(0x6063, 0, 4, 0, false);
  Define(0x6064, 0, 4, 0, false);
  Define(0x6069, 0, 4, 0, false);
  Define(0x6071, 0, 2, 0);
  Define(0x6077, 0, 2, 0, false);
  Define(0x607A, 0, 4, 0);
  Define(0x607C, 0, 4, 0);
  Define(0x6081, 0, 4, 10000);
  Define(0x6083, 0, 4, 100000);
  Define(0x6098, 0, 1, 0);
  Define(0x6099, 0, 1, 2, false);
  Define(0x6099, 1, 4, 1000);
  Define(0x6099, 2, 4, 100);
  Define(0x609A, 0, 4, 100000);
  Define(0x60C0, 0, 2, 0);
  Define(0x60C1, 0, 1, 1, false);
  Define(0x60C1, 1, 4, 0);
  // RPDO1 the controlword; TPDO1 the statusword and the manufacturer status.
  Put(0x1600, 0, 1);
  Put(0x1600, 1, 0x60400010);
  Put(0x1A00, 0, 2);
  Put(0x1A00, 1, 0x60410010);
  Put(0x1A00, 2, 0x10020020);
  Put(0x1803, 2, 1);  // the interpolation status goes out on SYNC
  // Builds the statusword from the model's own state, 0x240 at the start, in place of the value
  // defined above.
  Publish();
}

uint16_t Ds402DriveNode::Statusword() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<uint16_t>(Get(0x6041, 0));
}
// The object holds the bits of a signed number: 0xFFFFFFFF reads as -1. It is the position as last
// published.
int32_t Ds402DriveNode::Position() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int32_t>(Get(0x6064, 0));
}
// The mode in force, not the one asked for: 0x6061 takes over 0x6060 in a step that finds or makes
// the drive enabled.
int8_t Ds402DriveNode::Mode() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int8_t>(Get(0x6061, 0));
}
uint32_t Ds402DriveNode::HomingMethodUsed() const {
  std::lock_guard<std::mutex> hold(lock_);
  return homingMethod_;
}
int Ds402DriveNode::Homings() const {
  std::lock_guard<std::mutex> hold(lock_);
  return homings_;
}

// Turning the fault off removes its cause but does not leave the Fault state; that takes a rising
// edge of controlword bit 7. The emergency goes out when the fault first comes on, not when it is
// set again, and after the lock is released because SendEmergency takes it.
void Ds402DriveNode::InjectFault(bool on) {
  bool send = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    send = on && !fault_;
    fault_ = on;
    if (on) {
      power_ = Power::Fault;
      moving_ = homing_ = false;
    }
    Publish();
  }
  const uint8_t data[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
  if (send) SendEmergency(0x2310, 0x03, data);
}
// The statusword object changes at once; the master sees it in a TPDO after the next step.
void Ds402DriveNode::InjectWarning(bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  warning_ = on;
  Publish();
}
void Ds402DriveNode::InjectFollowingError(bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  followingError_ = on;
  Publish();
}
void Ds402DriveNode::Stall(bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  stall_ = on;
}

// Runs at each step with the stored word, so edges are found against the word of the step before.
// That word is remembered in all states: a set-point bit raised in a step that leaves the drive
// disabled is used up and must fall and rise again.
void Ds402DriveNode::Controlword(uint16_t cw) {
  const bool faultReset = (cw & 0x80) != 0 && (lastControlword_ & 0x80) == 0;
  const bool newSetPoint = (cw & 0x10) != 0 && (lastControlword_ & 0x10) == 0;
  lastControlword_ = cw;
  if (power_ == Power::Fault) {
    if (faultReset && !fault_) power_ = Power::SwitchOnDisabled;
    return;
  }
  if ((cw & 0x82) == 0x00) {  // disable voltage
    power_ = Power::SwitchOnDisabled;
  } else if ((cw & 0x86) == 0x02) {  // quick stop
    power_ = power_ == Power::Enabled ? Power::QuickStop : Power::SwitchOnDisabled;
  } else if ((cw & 0x87) == 0x06) {  // shutdown
    power_ = Power::Ready;
  } else if ((cw & 0x8F) == 0x07) {  // switch on, disable operation
    if (power_ == Power::Ready || power_ == Power::Enabled) power_ = Power::SwitchedOn;
  } else if ((cw & 0x8F) == 0x0F) {  // enable operation
    // One state per step: from Ready, 0x0F needs two steps to reach Enabled, and from
    // SwitchOnDisabled it does nothing until 0x06 has been given.
    if (power_ == Power::Ready) {
      power_ = Power::SwitchedOn;
    } else if (power_ == Power::SwitchedOn) {
      power_ = Power::Enabled;
    }
  }
  if (power_ != Power::Enabled) {
    // A move cut short here does not resume when the drive is enabled again; it needs a new
    // set-point.
    moving_ = homing_ = false;
    return;
  }
  const auto mode = static_cast<int8_t>(Get(0x6060, 0));
  Put(0x6061, 0, static_cast<uint32_t>(static_cast<uint8_t>(mode)));
  if (mode == 1) {
    if (newSetPoint) {
      // Target and speed are read at the edge, so later writes to 0x607A or 0x6081 wait for the
      // next rising bit 4.
      target_ = static_cast<int32_t>(Get(0x607A, 0));
      speed_ = Get(0x6081, 0);
      moving_ = true;
      reached_ = false;
    }
    ack_ = (cw & 0x10) != 0;
  } else if (mode == 6 && newSetPoint) {
    // The method is recorded but does not alter the motion: the drive runs to 0 at the speed in
    // 0x6099.1, and Move ends the homing.
    homingMethod_ = Get(0x6098, 0);
    ++homings_;
    target_ = 0;
    speed_ = Get(0x6099, 1);
    homing_ = moving_ = true;
    ack_ = reached_ = false;
  } else if (mode == 4) {
    // A stalled drive does not reach its torque (the load holds it).
    if (!stall_) Put(0x6077, 0, Get(0x6071, 0));
    // A torque of zero does not count as reached.
    reached_ = !stall_ && Get(0x6071, 0) != 0;
  } else if (mode == 7 && (cw & 0x10) != 0) {
    // Follows the level of bit 4, not its edge: while it is held, each step jumps to the set-point
    // without Move's speed limit.
    position_ = static_cast<int32_t>(Get(0x60C1, 1));
  }
}

void Ds402DriveNode::Move() {
  // QuickStop lasts within one step: Controlword sets it and Move ends it here without a ramp.
  if (power_ == Power::QuickStop) {
    moving_ = homing_ = false;
    power_ = Power::SwitchOnDisabled;
    return;
  }
  // A stall leaves moving_ set, so the move goes on once the stall is lifted.
  if (!moving_ || stall_) {
    Put(0x6069, 0, 0);
    return;
  }
  // At least one count a step, so slow speeds still arrive: 100 counts per second would give 0.1
  // and is raised to 1.
  const double step = std::max(1.0, std::fabs(speed_) * kStepSeconds);
  const double left = target_ - position_;
  // The clamp takes a remainder shorter than a step as it is: with 4 counts left and a step of 10
  // it moves 4, so the drive does not swing about the target.
  position_ += std::clamp(left, -step, step);
  Put(0x6069, 0, static_cast<uint32_t>(static_cast<int32_t>(left > 0 ? speed_ : -speed_)));
  if (position_ != target_) return;
  moving_ = false;
  reached_ = true;
  if (homing_) {
    homing_ = false;
    ack_ = true;  // homing attained
    // The place reached becomes the home offset: with 500 in 0x607C the drive that ran to 0 now
    // stands at 500.
    position_ = static_cast<int32_t>(Get(0x607C, 0));
  }
}

// Writes the model's state to the objects that the TPDOs and getters read; call it under the lock
// after any change. An enabled drive shows 0x237, and 0x637 once the target is reached.
void Ds402DriveNode::Publish() {
  uint16_t s = 0x200;  // remote
  switch (power_) {
    case Power::SwitchOnDisabled:
      s |= 0x40;
      break;
    case Power::Ready:
      s |= 0x21;
      break;
    case Power::SwitchedOn:
      s |= 0x23;
      break;
    case Power::Enabled:
      s |= 0x37;
      break;
    case Power::QuickStop:
      s |= 0x07;
      break;
    case Power::Fault:
      s |= 0x08;
      break;
  }
  if (fault_) s |= 0x08;
  if (warning_) s |= 0x80;
  if (power_ == Power::Enabled) {
    if (reached_) s |= 0x400;
    if (ack_) s |= 0x1000;
  }
  if (followingError_) s |= 0x2000;
  Put(0x6041, 0, s);
  // The fraction is cut off in the object but kept in position_, so slow moves lose nothing from
  // step to step.
  const auto p = static_cast<uint32_t>(static_cast<int32_t>(position_));
  Put(0x6063, 0, p);
  Put(0x6064, 0, p);
  Put(0x1002, 0, 0x5A000000u | s);
  Put(0x2060, 0, power_ == Power::Enabled ? 1 : 0);
}

// In this order a set-point arriving in an RPDO is accepted, moved towards and reported by the
// TPDOs of the same step.
void Ds402DriveNode::Step() {
  Controlword(static_cast<uint16_t>(Get(0x6040, 0)));
  Move();
  Publish();
}

// ---- DS401 I/O ----

Ds401IoNode::Ds401IoNode(std::shared_ptr<CanHub> hub, uint8_t node)
    : CanNode(std::move(hub), node, 0x000F0191) {
  std::lock_guard<std::mutex> hold(lock_);
  Define(0x6000, 0, 1, 1, false);
  Define(0x6000, 1, 1, 0, false);
  Define(0x6200, 0, 1, 1, false);
  Define(0x6200, 1, 1, 0);
  Put(0x1600, 0, 1);
  // Index 0x6200, subindex 1, 8 bits: the first byte of RPDO1 sets the outputs.
  Put(0x1600, 1, 0x62000108);
  Put(0x1A00, 0, 1);
  Put(0x1A00, 1, 0x60000108);
}

// Sends nothing itself; TPDO1 carries the inputs after the next SYNC or RPDO in the Operational
// state.
void Ds401IoNode::SetInputs(uint8_t inputs) {
  std::lock_guard<std::mutex> hold(lock_);
  Put(0x6000, 1, inputs);
}

uint8_t Ds401IoNode::Outputs() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<uint8_t>(Get(0x6200, 1));
}

}  // namespace sim::canopen
