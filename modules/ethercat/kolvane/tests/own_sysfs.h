#pragma once
// sysfs shows the interfaces of the namespace that mounted it: once the process has entered
// its private segment, it mounts its own (in a mount namespace of its own), so the devices'
// /sys/class/net reads see ecm0. Before any thread, after the segment is entered.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sim/ethercat/testing/private_segment.h"

namespace kolvane_testing {

class OwnSysfs : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!sim::ethercat::testing::PrivateSegment::Error().empty() || done_) return;
    done_ = true;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
      error_ = std::string("sysfs of the segment: ") + std::strerror(errno);
    }
  }
  static const std::string& Error() { return error_; }

 private:
  static inline bool done_ = false;
  static inline std::string error_;
};

}  // namespace kolvane_testing
