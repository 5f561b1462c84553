// The COP board on the in-process hub of sim/canopen.
#include <cstring>
#include <memory>

#include "modules/canopen/cop/can_port.h"
#include "sim/canopen/can_hub.h"

namespace cop {
namespace {

// Carries a COP board's frames over the in-process hub, copying between the two CanFrame types in
// both directions. The hub hands out a station number when the receiver is attached, and sending
// needs that number, so SetReceiver has to come before the first Send; the destructor gives the
// station back.
class HubPort final : public CanPort {
 public:
  explicit HubPort(std::shared_ptr<sim::canopen::CanHub> hub) : hub_(std::move(hub)) {}
  ~HubPort() override {
    if (station_ != 0) hub_->Detach(station_);
  }
  bool Send(const CanFrame& frame) override {
    if (station_ == 0) return false;
    sim::canopen::CanFrame out;
    out.id = frame.id;
    out.length = frame.length;
    std::memcpy(out.data, frame.data, sizeof out.data);
    hub_->Send(station_, out);
    return true;
  }
  void SetReceiver(Receiver receiver) override {
    // A second receiver replaces the first, so the port holds one station at a time.
    if (station_ != 0) hub_->Detach(station_);
    station_ = hub_->Attach([receiver = std::move(receiver)](const sim::canopen::CanFrame& in) {
      CanFrame frame;
      frame.id = in.id;
      frame.length = in.length;
      std::memcpy(frame.data, in.data, sizeof frame.data);
      receiver(frame);
    });
  }

 private:
  std::shared_ptr<sim::canopen::CanHub> hub_;
  int station_ = 0;
};

}  // namespace

std::unique_ptr<CanPort> OpenHubPort(int board) {
  auto hub = sim::canopen::CanHub::Find(board);
  if (hub == nullptr) return nullptr;
  return std::make_unique<HubPort>(std::move(hub));
}

}  // namespace cop
