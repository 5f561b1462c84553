#pragma once
// The private wire segment of the EtherCAT tests: a network namespace of the process's own
// with one veth pair, ecm0 (the master's side, 02:00:00:00:00:01) and ecs0 (the slaves' side,
// 02:00:00:00:00:02), and the simulated slaves answering on ecs0.
#include <pcap/pcap.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "sim/ethercat/ec_segment.h"

namespace sim::ethercat {

inline constexpr const char* kMasterInterface = "ecm0";
inline constexpr const char* kSlaveInterface = "ecs0";

// Moves the process into a namespace of its own with the pair made and up. Called before
// any thread starts (every thread made later shares the namespace; the pair goes with it
// when the process ends). Empty on success, else why it could not (errno's text).
std::string EnterPrivateSegment();

// Runs `ip` with the arguments inside the process's namespace; true when it exits 0.
bool RunIp(const std::string& arguments);

// The slaves on the wire: frames read on ecs0 (not its own sends) pass through the segment
// and the answers go back out; every frame on ecs0 in both directions is dumped to a pcap
// file when one is named.
class WireSlaves {
 public:
  WireSlaves(Segment& segment, const std::string& dumpPath = "");
  ~WireSlaves();
  WireSlaves(const WireSlaves&) = delete;
  WireSlaves& operator=(const WireSlaves&) = delete;

  // Sends a frame from the slaves' side without passing it through the segment.
  bool Inject(const Frame& frame);
  // Changes the segment (its faults, its slaves) between two frames.
  void Edit(const std::function<void(Segment&)>& change);
  // Stops answering (frames are still counted).
  void SetAnswering(bool answering) { answering_ = answering; }
  std::size_t FramesRead() const { return framesRead_.load(); }
  // Ends the dump and closes its file.
  void StopDump();
  std::string Error() const { return error_; }

 private:
  void Run();
  Segment& segment_;
  int socket_ = -1;
  int interfaceIndex_ = 0;
  int stopEvent_ = -1;
  int dumpStopEvent_ = -1;
  std::mutex segmentMutex_;
  std::atomic<bool> answering_{true};
  std::atomic<std::size_t> framesRead_{0};
  std::thread thread_;
  pcap_t* dumpHandle_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
  std::thread dumpThread_;
  std::atomic<bool> dumping_{false};
  std::mutex sendMutex_;
  std::string error_;
};

}  // namespace sim::ethercat
