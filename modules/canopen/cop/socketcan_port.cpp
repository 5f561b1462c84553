// The COP board on a SocketCAN link (can0 for board 1): a raw CAN socket and a reader thread.
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "modules/canopen/cop/can_port.h"

namespace cop {
namespace {

// Sends and receives classic CAN frames through a raw socket that the port owns. OpenSocketCanPort
// binds the socket to one interface and hands it over; from SetReceiver on, a thread polls it and
// calls the receiver there, while Send writes from its caller's thread. The destructor stops and
// joins that thread before it closes the descriptor the thread reads.
class SocketCanPort final : public CanPort {
 public:
  explicit SocketCanPort(int fd) : fd_(fd) {}
  ~SocketCanPort() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  bool Send(const CanFrame& frame) override {
    if (frame.length > 8) return false;
    can_frame out{};
    out.can_id = frame.id & CAN_SFF_MASK;
    out.can_dlc = frame.length;
    std::memcpy(out.data, frame.data, 8);
    return ::write(fd_, &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  }
  void SetReceiver(Receiver receiver) override {
    // Set before the thread starts, since the thread calls it without a lock.
    receiver_ = std::move(receiver);
    reader_ = std::thread([this] { Read(); });
  }

 private:
  void Read() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stop_ on a quiet bus, so the destructor's join does
      // not wait for a frame.
      if (::poll(&p, 1, 50) <= 0) continue;
      can_frame in{};
      if (::read(fd_, &in, sizeof in) != static_cast<ssize_t>(sizeof in)) continue;
      // Extended, remote and error frames are passed over; 11-bit data frames go on.
      if ((in.can_id & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG)) != 0) continue;
      CanFrame frame;
      frame.id = in.can_id & CAN_SFF_MASK;
      frame.length = in.can_dlc;
      std::memcpy(frame.data, in.data, 8);
      receiver_(frame);
    }
  }

  int fd_;
  Receiver receiver_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
};

}  // namespace

std::unique_ptr<CanPort> OpenSocketCanPort(int board) {
  const int fd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
  if (fd < 0) return nullptr;
  ifreq request{};
  const std::string name = "can" + std::to_string(board - 1);
  // Leaves room for the terminating zero copied below.
  if (name.size() >= IFNAMSIZ) {
    ::close(fd);
    return nullptr;
  }
  std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
  sockaddr_can address{};
  if (::ioctl(fd, SIOCGIFINDEX, &request) != 0) {
    ::close(fd);
    return nullptr;
  }
  address.can_family = AF_CAN;
  address.can_ifindex = request.ifr_ifindex;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<SocketCanPort>(fd);
}

}  // namespace cop
