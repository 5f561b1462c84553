/*
 * Carries each frame a station sends to the receivers of the other stations, on the sender's
 * thread, and can log frames or drop chosen identifiers. Attach and Detach change the station list
 * under the lock and publish a fresh copy, which Send walks after releasing the lock. A
 * process-wide registry lets separate modules share one hub by board number.
 */
#include "sim/canopen/can_hub.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

namespace sim::canopen {
namespace {

struct Registry {
  std::mutex lock;
  std::map<int, std::shared_ptr<CanHub>> hubs;
};
Registry& Hubs() {
  static Registry registry;
  return registry;
}

uint64_t NowMicros() {
  // Wall-clock time, since WritePcap stores it as seconds since the epoch; it can step when the
  // system clock is set.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

void PutLe32(std::FILE* f, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  std::fwrite(b, 1, 4, f);
}

}  // namespace

int CanHub::Attach(Receiver receiver) {
  std::lock_guard<std::mutex> hold(lock_);
  const int id = nextStation_++;
  // The receiver is held by shared_ptr, so a Send still walking an older list keeps it alive after
  // Detach.
  stations_.push_back(Station{id, std::make_shared<Receiver>(std::move(receiver))});
  Republish();
  return id;
}

void CanHub::Detach(int station) {
  std::lock_guard<std::mutex> hold(lock_);
  std::erase_if(stations_, [&](const Station& s) { return s.id == station; });
  Republish();
}

// Lists already published are never changed, only replaced, so Send needs the lock just to copy
// the pointer.
void CanHub::Republish() { published_ = std::make_shared<const std::vector<Station>>(stations_); }

void CanHub::Send(int station, const CanFrame& frame) {
  std::shared_ptr<const std::vector<Station>> targets;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Logged before the drop check, so the log also shows frames that reached no station.
    if (logging_) log_.push_back(LoggedFrame{station, NowMicros(), frame});
    if (std::find(drops_.begin(), drops_.end(), frame.id) != drops_.end()) {
      ++dropped_;
      return;
    }
    targets = published_;
  }
  // Outside the lock: a receiver may answer at once, on this thread. A station detached
  // meanwhile may still hear this one frame, as on a line.
  for (const Station& s : *targets) {
    if (s.id != station) (*s.receiver)(frame);
  }
}

void CanHub::DropId(uint32_t id, bool drop) {
  std::lock_guard<std::mutex> hold(lock_);
  // Erasing first keeps one entry per identifier, so a single DropId(id, false) undoes repeated
  // drops.
  std::erase(drops_, id);
  if (drop) drops_.push_back(id);
}

void CanHub::ClearDrops() {
  std::lock_guard<std::mutex> hold(lock_);
  drops_.clear();
}

int CanHub::Dropped() const {
  std::lock_guard<std::mutex> hold(lock_);
  return dropped_;
}

std::vector<LoggedFrame> CanHub::Log() const {
  std::lock_guard<std::mutex> hold(lock_);
  return log_;
}

void CanHub::ClearLog() {
  std::lock_guard<std::mutex> hold(lock_);
  log_.clear();
}

void CanHub::SetLogging(bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  logging_ = on;
}

bool CanHub::WritePcap(const std::string& path) const {
  // Works on a copy, so traffic does not wait for the file.
  const std::vector<LoggedFrame> frames = Log();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  PutLe32(f, 0xA1B2C3D4);  // microsecond timestamps, little-endian
  PutLe32(f, 0x00040002);  // version 2.4
  PutLe32(f, 0);
  PutLe32(f, 0);
  PutLe32(f, 65535);
  PutLe32(f, 227);  // LINKTYPE_CAN_SOCKETCAN
  for (const LoggedFrame& each : frames) {
    PutLe32(f, static_cast<uint32_t>(each.micros / 1000000));
    PutLe32(f, static_cast<uint32_t>(each.micros % 1000000));
    // Captured and original length: 8 header bytes plus all 8 data bytes, even when the frame's
    // own length is shorter.
    PutLe32(f, 16);
    PutLe32(f, 16);
    // The SocketCAN header: the identifier in network order, the length, three pad bytes.
    const uint32_t id = each.frame.id & 0x7FF;
    // Identifier 0x181 is written as 00 00 01 81.
    const uint8_t head[8] = {static_cast<uint8_t>(id >> 24),
                             static_cast<uint8_t>(id >> 16),
                             static_cast<uint8_t>(id >> 8),
                             static_cast<uint8_t>(id),
                             std::min<uint8_t>(each.frame.length, 8),
                             0,
                             0,
                             0};
    std::fwrite(head, 1, sizeof head, f);
    std::fwrite(each.frame.data, 1, 8, f);
  }
  // Closing flushes the buffered data, so a write that fails there returns false.
  return std::fclose(f) == 0;
}

std::shared_ptr<CanHub> CanHub::Register(int board) {
  Registry& r = Hubs();
  std::lock_guard<std::mutex> hold(r.lock);
  auto& hub = r.hubs[board];
  // A board that is already registered gets its existing hub back.
  if (hub == nullptr) hub = std::make_shared<CanHub>();
  return hub;
}

std::shared_ptr<CanHub> CanHub::Find(int board) {
  Registry& r = Hubs();
  std::lock_guard<std::mutex> hold(r.lock);
  const auto it = r.hubs.find(board);
  return it != r.hubs.end() ? it->second : nullptr;
}

void CanHub::Unregister(int board) {
  Registry& r = Hubs();
  std::lock_guard<std::mutex> hold(r.lock);
  // Holders of the shared_ptr keep using the old hub, while a later Register for this board makes
  // a new one they are not connected to.
  r.hubs.erase(board);
}

}  // namespace sim::canopen
