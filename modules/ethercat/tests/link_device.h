#pragma once
// The execution module's raw device on the in-process link, for the manual-clock tests.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "modules/ethercat/execute/ec_npf_device.h"
#include "sim/ethercat/ec_segment.h"

namespace ethercat_testing {

// The raw device on the in-process link; what it sends is kept for the test to read.
class LinkDevice : public ethercat::EcRawDevice {
 public:
  explicit LinkDevice(sim::ethercat::FakeLink& link) : link_(link) {}
  int Send(const std::uint8_t* frame, std::uint32_t length) override {
    sent.emplace_back(frame, frame + length);
    link_.Send(frame, length);
    return 0;
  }
  int HandReceived(const ReceiveFilter& filter) override {
    sim::ethercat::Frame f;
    while (link_.Receive(f)) {
      auto* block = static_cast<std::uint8_t*>(std::malloc(f.size() + win32::kCaptureHeaderBytes));
      std::uint8_t* data = block + win32::kCaptureHeaderBytes;
      std::memcpy(data, f.data(), f.size());
      bool keep = false;
      if (!filter(data, static_cast<std::uint32_t>(f.size()), keep) || !keep) std::free(block);
    }
    return 0;
  }
  int LinkState() const override { return 2; }
  std::vector<sim::ethercat::Frame> sent;

 private:
  sim::ethercat::FakeLink& link_;
};

}  // namespace ethercat_testing
