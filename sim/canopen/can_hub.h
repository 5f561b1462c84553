#pragma once
// An in-process CAN line: stations attached to a hub see every frame another station sends,
// delivered in the sender's thread. Hubs are registered by board number in one registry per
// process (this library is shared, so the server program and a module see the same hubs).
// Tests inject loss by COB-ID, read the hub's log of frames, and dump it as a pcap file of
// link type CAN SocketCAN.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim::canopen {

struct CanFrame {
  uint32_t id = 0;     // 11-bit COB-ID
  uint8_t length = 0;  // a station may send a length above 8; a receiver drops such a frame
  uint8_t data[8] = {};
};

struct LoggedFrame {
  int station = 0;      // the sender
  uint64_t micros = 0;  // since the epoch, when sent
  CanFrame frame;
};

class CanHub {
 public:
  using Receiver = std::function<void(const CanFrame&)>;

  // The station's id; its receiver sees the frames of the other stations.
  int Attach(Receiver receiver);
  void Detach(int station);
  // Delivers the frame to every other station (unless a loss rule drops it) and logs it.
  void Send(int station, const CanFrame& frame);

  // Frames of this COB-ID are dropped from now on (each then counted), until cleared.
  void DropId(uint32_t id, bool drop);
  void ClearDrops();
  int Dropped() const;

  std::vector<LoggedFrame> Log() const;
  void ClearLog();
  // Keeps no log from now on (a benchmark's hub); on by default.
  void SetLogging(bool on);
  // The log as a pcap file of link type 227 (LINKTYPE_CAN_SOCKETCAN); false when it cannot
  // be written.
  bool WritePcap(const std::string& path) const;

  // The registry: the hub of a board number, made on first use; Find answers null for a
  // number never registered.
  static std::shared_ptr<CanHub> Register(int board);
  static std::shared_ptr<CanHub> Find(int board);
  static void Unregister(int board);

 private:
  struct Station {
    int id;
    std::shared_ptr<Receiver> receiver;
  };
  void Republish();  // under the lock

  mutable std::mutex lock_;
  std::vector<Station> stations_;
  // What a send delivers to: copied whole at each attach and detach, so that a send takes
  // its share of it under the lock and allocates nothing.
  std::shared_ptr<const std::vector<Station>> published_ =
      std::make_shared<const std::vector<Station>>();
  std::vector<uint32_t> drops_;
  std::vector<LoggedFrame> log_;
  bool logging_ = true;
  int dropped_ = 0;
  int nextStation_ = 1;
};

}  // namespace sim::canopen
