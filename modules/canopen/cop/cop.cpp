/*
 * Drives CAN boards for a CANopen master: a board handle picks a shared state in one table, and
 * that state owns the port, the queues and the worker threads. Frames from the port are sorted by
 * their identifier into the SDO answer or the PDO, emergency and event queues. A callback thread
 * then signals the user, who empties the queues through the read calls. SDO transfers block the
 * calling thread until the answer or a time-out. COP_InitBoard comes first, PDOs are created
 * before they are written, the SYNC period is set before SYNC is enabled, and COP_ReleaseBoard
 * ends the threads.
 */
#include "modules/canopen/cop/cop.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "modules/canopen/cop/can_port.h"

namespace cop {
namespace {

constexpr int kBoards = 16;
constexpr size_t kQueueLimit = 1024;  // frames waiting for the callbacks; older ones go

// Direction 0 is matched against arriving frames, direction 1 is looked up for sending.
struct PdoDefinition {
  uint8_t node, pdo, direction, bytes;
  uint32_t cobId;
};
// The length is that of the frame that arrived, not the size given when the PDO was created.
struct ReceivedPdo {
  uint8_t node, pdo, length;
  uint8_t data[8];
};
// The eight bytes stay raw here and are split into code, register and rest when read.
struct Emergency {
  uint8_t node;
  uint8_t data[8];
};

// The worker threads and the port's receiver hold plain references to this state, so the threads
// must be stopped and the port destroyed before it goes.
struct BoardState {
  std::unique_ptr<CanPort> port;
  Callback onPdo = nullptr, onEmergency = nullptr, onEvent = nullptr;
  std::vector<PdoDefinition> pdos;
  std::vector<uint8_t> nodes;

  // Must not be held while sending: the port may deliver a frame inside Send, and Receive takes
  // this same lock.
  std::mutex lock;  // the queues, the SDO answer, the flags below
  std::condition_variable wake;
  std::deque<ReceivedPdo> received;
  std::deque<Emergency> emergencies;
  std::deque<std::array<uint8_t, 4>> events;
  bool stopping = false;
  // Set by an arrival, cleared when its callback runs: a queue nobody reads does not spin the
  // callback thread, and stays for polling.
  bool pdoSignal = false, emergencySignal = false, eventSignal = false;
  // Counts frames with a length above 8; entries pushed out of a full queue are not added.
  int dropped = 0;

  std::mutex sdoLock;  // one transfer at a time
  // The node whose answer is awaited; 0 means no transfer is waiting.
  uint8_t sdoNode = 0;
  bool sdoAnswered = false;
  CanFrame sdoAnswer;

  uint32_t syncPeriodMs = 0;
  std::thread callbacks;
  std::thread sync;
  std::condition_variable syncWake;
};

// The call log and the dropped count are kept by handle outside the board state, so they can still
// be read after the release.
struct Table {
  std::mutex lock;
  std::array<std::shared_ptr<BoardState>, kBoards> boards;
  std::map<Board, std::vector<std::string>> calls;
  std::map<Board, int> dropped;
};
Table& Boards() {
  static Table table;
  return table;
}

// The shared pointer keeps the state alive for the caller even if another thread releases the
// board meanwhile. A handle out of range or not open gives null.
std::shared_ptr<BoardState> Find(Board board) {
  Table& t = Boards();
  std::lock_guard<std::mutex> hold(t.lock);
  if (board < 1 || board > kBoards) return nullptr;
  return t.boards[board - 1];
}

void Record(Board board, std::string call) {
  Table& t = Boards();
  std::lock_guard<std::mutex> hold(t.lock);
  t.calls[board].push_back(std::move(call));
}

// Puts a space before every value, so a call name can be joined directly: "AddNode" with 5, 0, 0,
// 0 becomes "AddNode 5 0 0 0".
std::string Numbers(std::initializer_list<long long> values) {
  std::string s;
  for (long long v : values) s += " " + std::to_string(v);
  return s;
}

// The length must be at most 8, the size of the frame's data; with length 0 the data pointer may
// be null.
bool Send(BoardState& b, uint32_t id, uint8_t length, const uint8_t* data) {
  CanFrame f;
  f.id = id;
  f.length = length;
  if (length > 0) std::memcpy(f.data, data, length);
  return b.port->Send(f);
}

// Runs on the port's thread, possibly inside our own Send. The length check comes first because
// the copies further down rely on at most 8 bytes.
void Receive(BoardState& b, const CanFrame& f) {
  std::lock_guard<std::mutex> hold(b.lock);
  if (f.length > 8) {
    ++b.dropped;
    const auto n = static_cast<uint16_t>(b.dropped);
    // A full event queue keeps what it has and takes no new entry, unlike the PDO and emergency
    // queues, which give up their oldest. The event carries the low 16 bits of the count, low byte
    // first: 300 becomes 44, 1.
    if (b.events.size() < kQueueLimit) {
      b.events.push_back({2, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0});
    }
    b.eventSignal = true;
    b.wake.notify_all();
    return;
  }
  if (f.id >= 0x581 && f.id <= 0x5FF) {
    // The first answer from the awaited node counts; others are discarded. With sdoNode 0 the sum
    // is 0x580, which lies outside this range, so nothing matches.
    if (f.id == 0x580u + b.sdoNode && !b.sdoAnswered) {
      b.sdoAnswer = f;
      b.sdoAnswered = true;
      b.wake.notify_all();
    }
    return;
  }
  // A node's boot-up message is a single zero on 0x700 plus its number: 0x705 gives the event 1,
  // 5, 0, 0. Heartbeats with another state go on to the PDO comparison.
  if (f.id >= 0x701 && f.id <= 0x77F && f.length >= 1 && f.data[0] == 0) {
    if (b.events.size() < kQueueLimit) {
      b.events.push_back({1, static_cast<uint8_t>(f.id - 0x700), 0, 0});
    }
    b.eventSignal = true;
    b.wake.notify_all();
    return;
  }
  // The range starts above 0x080, which is the SYNC identifier itself.
  if (f.id >= 0x081 && f.id <= 0x0FF) {
    if (f.length == 8) {
      if (b.emergencies.size() >= kQueueLimit) b.emergencies.pop_front();
      Emergency e{static_cast<uint8_t>(f.id - 0x080), {}};
      std::memcpy(e.data, f.data, 8);
      b.emergencies.push_back(e);
      b.emergencySignal = true;
      b.wake.notify_all();
    }
    return;
  }
  // The first matching definition wins; a frame that matches none is ignored.
  for (const PdoDefinition& p : b.pdos) {
    if (p.direction != 0 || p.cobId != f.id) continue;
    if (b.received.size() >= kQueueLimit) b.received.pop_front();
    ReceivedPdo r{p.node, p.pdo, f.length, {}};
    std::memcpy(r.data, f.data, f.length);
    b.received.push_back(r);
    b.pdoSignal = true;
    b.wake.notify_all();
    return;
  }
}

// The vendor calls back from its own thread: one per board, each callback reading its queue
// to the end.
void RunCallbacks(BoardState& b) {
  std::unique_lock<std::mutex> hold(b.lock);
  while (!b.stopping) {
    b.wake.wait(hold,
                [&] { return b.stopping || b.pdoSignal || b.emergencySignal || b.eventSignal; });
    if (b.stopping) break;
    const bool pdo = b.pdoSignal, emergency = b.emergencySignal, event = b.eventSignal;
    // Cleared before the callbacks run, so a frame arriving during one sets its flag again and
    // brings another round.
    b.pdoSignal = b.emergencySignal = b.eventSignal = false;
    const Callback onPdo = b.onPdo, onEmergency = b.onEmergency, onEvent = b.onEvent;
    // The callbacks run unlocked because the read calls they make take this lock.
    hold.unlock();
    if (pdo && onPdo != nullptr) onPdo();
    if (emergency && onEmergency != nullptr) onEmergency();
    if (event && onEvent != nullptr) onEvent();
    hold.lock();
  }
}

void RunSync(BoardState& b) {
  std::unique_lock<std::mutex> hold(b.lock);
  auto next = std::chrono::steady_clock::now();
  while (!b.stopping) {
    // The deadline advances from the previous deadline, not from the end of the send, so sending
    // time does not add up as drift. The period is read anew each round.
    next += std::chrono::milliseconds(b.syncPeriodMs);
    if (b.syncWake.wait_until(hold, next, [&] { return b.stopping; })) break;
    // Unlocked for the send, since an answer delivered inside it would need the lock.
    hold.unlock();
    Send(b, 0x080, 0, nullptr);
    hold.lock();
    // A late producer does not send a burst to catch up.
    const auto now = std::chrono::steady_clock::now();
    // With a period of 10, a SYNC due at 110 that finishes at 125 moves the base to 125, and the
    // next goes out at 135 instead of at 120 and 130 at once.
    if (next < now) next = now;
  }
}

// One SDO request and its answer; false after the time-out.
bool Exchange(BoardState& b, uint8_t node, const uint8_t request[8], CanFrame& answer) {
  {
    // The caller holds sdoLock, as there is room for one awaited node and one answer. Both are set
    // before the send because the answer may arrive inside it.
    std::lock_guard<std::mutex> hold(b.lock);
    b.sdoNode = node;
    b.sdoAnswered = false;
  }
  if (!Send(b, 0x600u + node, 8, request)) return false;
  std::unique_lock<std::mutex> hold(b.lock);
  // The wait also ends when the board stops, so a release does not have to sit out the time-out.
  const bool answered = b.wake.wait_for(hold, std::chrono::milliseconds(kSdoTimeoutMs),
                                        [&] { return b.sdoAnswered || b.stopping; });
  // Ends the waiting, so an answer that comes after the time-out is discarded.
  b.sdoNode = 0;
  if (!answered || !b.sdoAnswered) return false;
  answer = b.sdoAnswer;
  return true;
}

// The index goes low byte first: 0x6040 is sent as 0x40, 0x60. Bytes 4 to 7 are left zero for the
// caller to fill.
void SdoHeader(uint8_t* r, uint8_t command, uint16_t index, uint8_t subindex) {
  std::memset(r, 0, 8);
  r[0] = command;
  r[1] = static_cast<uint8_t>(index);
  r[2] = static_cast<uint8_t>(index >> 8);
  r[3] = subindex;
}

// Low byte first: 0x00, 0x00, 0x02, 0x06 in bytes 4 to 7 is 0x06020000.
uint32_t AbortCodeOf(const CanFrame& f) {
  return static_cast<uint32_t>(f.data[4]) | static_cast<uint32_t>(f.data[5]) << 8 |
         static_cast<uint32_t>(f.data[6]) << 16 | static_cast<uint32_t>(f.data[7]) << 24;
}

// An answer repeats the index and subindex of its request, which exposes a late answer to an
// earlier request for another object.
bool SameObject(const CanFrame& f, uint16_t index, uint8_t subindex) {
  return f.data[1] == static_cast<uint8_t>(index) &&
         f.data[2] == static_cast<uint8_t>(index >> 8) && f.data[3] == subindex;
}

// Tells the node to give up the transfer; no answer is awaited.
void SendAbort(BoardState& b, uint8_t node, uint16_t index, uint8_t subindex, uint32_t code) {
  uint8_t r[8];
  SdoHeader(r, 0x80, index, subindex);
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(code >> (8 * i));
  Send(b, 0x600u + node, 8, r);
}

// On entry length holds the room in data, on return the bytes stored; it is zeroed first, so a
// failed read leaves 0. A longer value is cut to the room and still returns kDone.
uint16_t Upload(BoardState& b, uint8_t node, uint16_t index, uint8_t subindex, uint16_t* length,
                uint8_t* data, uint32_t* abortCode) {
  const uint16_t room = length != nullptr ? *length : 0;
  if (length != nullptr) *length = 0;
  uint8_t r[8];
  SdoHeader(r, 0x40, index, subindex);
  CanFrame a;
  if (!Exchange(b, node, r, a)) return kTimeout;
  if (a.data[0] == 0x80) {
    if (abortCode != nullptr) *abortCode = AbortCodeOf(a);
    return kSdoAborted;
  }
  if ((a.data[0] >> 5) != 2 || !SameObject(a, index, subindex)) {
    SendAbort(b, node, index, subindex, 0x05040001);
    return kSdoAborted;
  }
  if ((a.data[0] & 0x02) != 0) {  // expedited
    // Bit 0 says that the size is given, bits 2 and 3 then count the unused bytes: 0x4B has 2
    // unused, so 2 bytes are valid. Without bit 0 all four are taken.
    const int size = (a.data[0] & 0x01) != 0 ? 4 - ((a.data[0] >> 2) & 3) : 4;
    const int n = std::min<int>(size, room);
    if (n > 0 && data != nullptr) std::memcpy(data, a.data + 4, static_cast<size_t>(n));
    if (length != nullptr) *length = static_cast<uint16_t>(n);
    return kDone;
  }
  // Segmented: seven bytes a segment, the toggle bit alternating, until the last.
  uint16_t got = 0;
  bool toggle = false;
  // The bound ends a transfer whose node never marks a last segment; it allows 4096 times 7, or
  // 28672 bytes.
  for (int segment = 0; segment < 4096; ++segment) {
    SdoHeader(r, static_cast<uint8_t>(0x60 | (toggle ? 0x10 : 0)), 0, 0);
    if (!Exchange(b, node, r, a)) return kTimeout;
    if (a.data[0] == 0x80) {
      if (abortCode != nullptr) *abortCode = AbortCodeOf(a);
      return kSdoAborted;
    }
    // Segment answers carry no index, so the toggle bit is what reveals a repeated or lost
    // segment.
    if ((a.data[0] >> 5) != 0 || ((a.data[0] & 0x10) != 0) != toggle) {
      SendAbort(b, node, index, subindex, 0x05030000);  // toggle bit not alternated
      return kSdoAborted;
    }
    // Bits 1 to 3 count the unused bytes: 0x09 is a last segment with 4 unused, so 3 bytes count.
    // Bytes beyond the room are skipped, but the transfer runs on to its end.
    const int n = 7 - ((a.data[0] >> 1) & 7);
    for (int i = 0; i < n; ++i) {
      if (got < room && data != nullptr) data[got] = a.data[1 + i];
      if (got < room) ++got;
    }
    if ((a.data[0] & 0x01) != 0) {
      if (length != nullptr) *length = got;
      return kDone;
    }
    toggle = !toggle;
  }
  return kTimeout;
}

// Expedited transfers alone, so 1 to 4 bytes; other sizes are refused before anything is sent. The
// command byte carries the unused count: 2 bytes give 0x2B, 4 bytes give 0x23.
uint16_t Download(BoardState& b, uint8_t node, uint16_t index, uint8_t subindex, uint16_t size,
                  const uint8_t* data, uint32_t* abortCode) {
  if (size < 1 || size > 4 || data == nullptr) return kBadBoard;
  uint8_t r[8];
  SdoHeader(r, static_cast<uint8_t>(0x23 | ((4 - size) << 2)), index, subindex);
  std::memcpy(r + 4, data, size);
  CanFrame a;
  if (!Exchange(b, node, r, a)) return kTimeout;
  if (a.data[0] == 0x80) {
    if (abortCode != nullptr) *abortCode = AbortCodeOf(a);
    return kSdoAborted;
  }
  if (a.data[0] != 0x60 || !SameObject(a, index, subindex)) return kSdoAborted;
  return kDone;
}

void Stop(BoardState& b) {
  {
    // Set under the lock so that a thread between its check and its wait cannot miss the wake-up.
    std::lock_guard<std::mutex> hold(b.lock);
    b.stopping = true;
    b.wake.notify_all();
    b.syncWake.notify_all();
  }
  if (b.sync.joinable()) b.sync.join();
  if (b.callbacks.joinable() && b.callbacks.get_id() != std::this_thread::get_id()) {
    b.callbacks.join();
  } else if (b.callbacks.joinable()) {
    b.callbacks.detach();
  }
}

}  // namespace

uint16_t COP_InitBoard(Board* board, const uint32_t type[4], const int32_t index[4],
                       int32_t flags) {
  if (board == nullptr || type == nullptr || index == nullptr) return kBadBoard;
  *board = 0;
  bool known = false;
  for (const auto& each : kBoardTypes) known = known || std::memcmp(each, type, 16) == 0;
  if (!known || index[0] < 0) return kNoPort;
  // The index counts from 0 and the port number from 1, so index 0 opens hub 1 or, without such a
  // hub, can0.
  const int number = index[0] + 1;
  std::unique_ptr<CanPort> port = OpenHubPort(number);
  if (port == nullptr) port = OpenSocketCanPort(number);
  if (port == nullptr) return kNoPort;
  auto state = std::make_shared<BoardState>();
  state->port = std::move(port);
  Board handle = 0;
  {
    Table& t = Boards();
    std::lock_guard<std::mutex> hold(t.lock);
    // The handle is the lowest free slot, not the port number: index 3 on an empty table gives
    // handle 1 with port number 4.
    for (int i = 0; i < kBoards && handle == 0; ++i) {
      if (t.boards[i] == nullptr) {
        t.boards[i] = state;
        handle = static_cast<Board>(i + 1);
      }
    }
    if (handle == 0) return kBadBoard;
    // Replaces the log left by an earlier board on this handle.
    t.calls[handle] = {"InitBoard" + Numbers({number, flags})};
    t.dropped[handle] = 0;
  }
  BoardState* b = state.get();
  // Captures a plain pointer: the state owns the port, which holds this receiver, so a shared
  // pointer here would keep the state alive through itself.
  b->port->SetReceiver([b](const CanFrame& f) { Receive(*b, f); });
  b->callbacks = std::thread([b] { RunCallbacks(*b); });
  *board = handle;
  return kDone;
}

uint16_t COP_DefineCallbacks(Board board, Callback pdo, Callback emergency, Callback event,
                             int32_t flags) {
  auto b = Find(board);
  if (b == nullptr) return kBadBoard;
  {
    std::lock_guard<std::mutex> hold(b->lock);
    b->onPdo = pdo;
    b->onEmergency = emergency;
    b->onEvent = event;
  }
  Record(board, "DefineCallbacks" + Numbers({flags}));
  return kDone;
}

// Checks the bit timing's range of 0 to 8 and logs the call; nothing goes to the port.
uint16_t COP_InitInterface(Board board, int32_t a, int32_t bitTiming, int32_t b2, int32_t c,
                           int32_t d) {
  auto b = Find(board);
  if (b == nullptr) return kBadBoard;
  if (bitTiming < 0 || bitTiming > 8) return kBadBoard;
  Record(board, "InitInterface" + Numbers({a, bitTiming, b2, c, d}));
  return kDone;
}

uint16_t COP_AddNode(Board board, uint8_t node, int32_t a, int32_t b2, int32_t c) {
  auto b = Find(board);
  if (b == nullptr || node < 1 || node > 127) return kBadBoard;
  b->nodes.push_back(node);
  Record(board, "AddNode" + Numbers({node, a, b2, c}));
  return kDone;
}

// Reads object 0x1000, the device type every CANopen node must have. kDone means the node
// answered, kTimeout that it stayed silent.
uint16_t COP_SearchNode(Board board, uint8_t node) {
  auto b = Find(board);
  if (b == nullptr) return kBadBoard;
  Record(board, "SearchNode" + Numbers({node}));
  std::lock_guard<std::mutex> one(b->sdoLock);
  uint8_t type[4];
  uint16_t length = sizeof type;
  uint32_t abortCode = 0;
  return Upload(*b, node, 0x1000, 0, &length, type, &abortCode);
}

// The identifier must fit in 11 bits. The mode is logged and has no other effect here.
uint16_t COP_CreatePDO(Board board, uint8_t node, uint8_t pdo, uint8_t direction, int32_t mode,
                       uint8_t bytes, uint32_t cobId) {
  auto b = Find(board);
  if (b == nullptr || direction > 1 || bytes > 8 || cobId > 0x7FF) return kBadBoard;
  {
    std::lock_guard<std::mutex> hold(b->lock);
    b->pdos.push_back(PdoDefinition{node, pdo, direction, bytes, cobId});
  }
  Record(board, "CreatePDO" + Numbers({node, pdo, direction, mode, bytes, cobId}));
  return kDone;
}

uint16_t COP_DefSyncObj(Board board, uint32_t periodMs, int32_t flags) {
  auto b = Find(board);
  // A period of zero is refused because the SYNC thread would then run without pausing.
  if (b == nullptr || periodMs == 0) return kBadBoard;
  {
    std::lock_guard<std::mutex> hold(b->lock);
    b->syncPeriodMs = periodMs;
  }
  Record(board, "DefSyncObj" + Numbers({periodMs, flags}));
  return kDone;
}

uint16_t COP_EnableSync(Board board, int32_t a, int32_t b2) {
  auto b = Find(board);
  // Needs a period set beforehand; a second call is refused while the thread exists.
  if (b == nullptr || b->syncPeriodMs == 0 || b->sync.joinable()) return kBadBoard;
  Record(board, "EnableSync" + Numbers({a, b2}));
  BoardState* s = b.get();
  b->sync = std::thread([s] { RunSync(*s); });
  return kDone;
}

namespace {
// Node 0 addresses all nodes. These commands are not acknowledged, so kDone says that the port
// took the frame, not that the node obeyed.
uint16_t Nmt(Board board, uint8_t command, uint8_t node, const char* name) {
  auto b = Find(board);
  if (b == nullptr) return kBadBoard;
  Record(board, std::string(name) + Numbers({node}));
  const uint8_t data[2] = {command, node};
  return Send(*b, 0x000, 2, data) ? kDone : kSendFailed;
}
}  // namespace

uint16_t COP_StartNode(Board board, uint8_t node) { return Nmt(board, 0x01, node, "StartNode"); }
uint16_t COP_EnterPreOperational(Board board, uint8_t node) {
  return Nmt(board, 0x80, node, "EnterPreOperational");
}
uint16_t COP_ResetNode(Board board, uint8_t node) { return Nmt(board, 0x81, node, "ResetNode"); }

uint16_t COP_ReleaseBoard(Board board) {
  std::shared_ptr<BoardState> b;
  {
    Table& t = Boards();
    std::lock_guard<std::mutex> hold(t.lock);
    if (board < 1 || board > kBoards || t.boards[board - 1] == nullptr) return kBadBoard;
    // Taken out of the table first, so new calls no longer find the board.
    b = std::move(t.boards[board - 1]);
    t.calls[board].push_back("ReleaseBoard");
    t.dropped[board] = b->dropped;
  }
  // Outside the table lock: a callback still running may look up its board, and joining its thread
  // with that lock held would deadlock.
  Stop(*b);
  // Frames arrive until the port is destroyed, so it goes before the state its receiver points to.
  b->port.reset();
  return kDone;
}

uint16_t COP_ReadSDO(Board board, uint8_t node, int32_t, int32_t, uint16_t index, uint8_t subindex,
                     uint16_t* length, uint8_t* data, uint32_t* abortCode) {
  // sdoLock is held for the whole transfer, so calls from several threads queue up, each for as
  // long as the one ahead needs.
  auto b = Find(board);
  if (b == nullptr || node < 1 || node > 127) return kBadBoard;
  std::lock_guard<std::mutex> one(b->sdoLock);
  return Upload(*b, node, index, subindex, length, data, abortCode);
}

uint16_t COP_WriteSDO(Board board, uint8_t node, int32_t, int32_t, uint16_t index, uint8_t subindex,
                      uint16_t size, const uint8_t* data, uint32_t* abortCode) {
  auto b = Find(board);
  if (b == nullptr || node < 1 || node > 127) return kBadBoard;
  std::lock_guard<std::mutex> one(b->sdoLock);
  return Download(*b, node, index, subindex, size, data, abortCode);
}

// Hands out the oldest PDO and removes it; call until kNothingLeft. The data buffer needs room for
// 8 bytes, and null outputs are skipped.
uint16_t COP_ReadPDO(Board board, uint8_t* node, uint8_t* pdo, uint16_t* length, uint8_t* data) {
  auto b = Find(board);
  if (b == nullptr) return kBadBoard;
  std::lock_guard<std::mutex> hold(b->lock);
  if (b->received.empty()) return kNothingLeft;
  const ReceivedPdo& r = b->received.front();
  if (node != nullptr) *node = r.node;
  if (pdo != nullptr) *pdo = r.pdo;
  if (length != nullptr) *length = r.length;
  if (data != nullptr) std::memcpy(data, r.data, r.length);
  b->received.pop_front();
  return kDone;
}

uint16_t COP_WritePDO(Board board, uint8_t node, uint8_t pdo, uint16_t length,
                      const uint8_t* data) {
  auto b = Find(board);
  if (b == nullptr || length > 8 || (length > 0 && data == nullptr)) return kBadBoard;
  // Zero stands for not found. The identifier is copied out so that the frame is sent after the
  // lock is released.
  uint32_t cobId = 0;
  {
    std::lock_guard<std::mutex> hold(b->lock);
    for (const PdoDefinition& p : b->pdos) {
      if (p.direction == 1 && p.node == node && p.pdo == pdo) {
        cobId = p.cobId;
        break;
      }
    }
  }
  if (cobId == 0) return kNoPdo;
  return Send(*b, cobId, static_cast<uint8_t>(length), data) ? kDone : kSendFailed;
}

uint16_t COP_GetEmergencyObj(Board board, uint8_t* node, uint16_t* errorCode,
                             uint8_t* errorRegister, uint8_t* data) {
  auto b = Find(board);
  if (b == nullptr) return kBadBoard;
  std::lock_guard<std::mutex> hold(b->lock);
  if (b->emergencies.empty()) return kNothingLeft;
  const Emergency& e = b->emergencies.front();
  if (node != nullptr) *node = e.node;
  // The code is low byte first: 0x10, 0x23 reads as 0x2310. The register follows, then five bytes
  // for which data must have room.
  if (errorCode != nullptr) *errorCode = static_cast<uint16_t>(e.data[0] | e.data[1] << 8);
  if (errorRegister != nullptr) *errorRegister = e.data[2];
  if (data != nullptr) std::memcpy(data, e.data + 3, 5);
  b->emergencies.pop_front();
  return kDone;
}

uint16_t COP_GetEvent(Board board, uint8_t* event) {
  auto b = Find(board);
  if (b == nullptr) return kBadBoard;
  std::lock_guard<std::mutex> hold(b->lock);
  if (b->events.empty()) return kNothingLeft;
  // Copies four bytes: the kind, then its values, such as the node number after kind 1.
  if (event != nullptr) std::memcpy(event, b->events.front().data(), 4);
  b->events.pop_front();
  return kDone;
}

std::vector<std::string> CallsOf(Board board) {
  Table& t = Boards();
  std::lock_guard<std::mutex> hold(t.lock);
  const auto it = t.calls.find(board);
  return it != t.calls.end() ? it->second : std::vector<std::string>{};
}

int DroppedFrames(Board board) {
  // An open board gives its live count, a released one the count saved at its release, and a
  // handle never used gives 0.
  if (auto b = Find(board)) {
    std::lock_guard<std::mutex> hold(b->lock);
    return b->dropped;
  }
  Table& t = Boards();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.dropped[board];
}

}  // namespace cop
