#pragma once
// The gtest environment of the EtherCAT wire tests: the process enters its private segment
// (sim/ethercat/veth_segment.h) when the tests start, before any thread. A wire test calls
// RequirePrivateSegment(): without the segment it is skipped with the reason, or fails where
// VELOMARCH_REQUIRE_NETNS=1 says the segment must be there (CI).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sim/ethercat/veth_segment.h"

namespace sim::ethercat::testing {

class PrivateSegment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!entered_) {
      entered_ = true;
      error_ = EnterPrivateSegment();
    }
  }
  static const std::string& Error() { return error_; }

 private:
  static inline bool entered_ = false;
  static inline std::string error_;
};

inline bool Required() {
  const char* value = std::getenv("VELOMARCH_REQUIRE_NETNS");
  return value && std::string(value) == "1";
}

}  // namespace sim::ethercat::testing

#define REQUIRE_PRIVATE_SEGMENT()                                                        \
  do {                                                                                   \
    const std::string& segmentError = ::sim::ethercat::testing::PrivateSegment::Error(); \
    if (!segmentError.empty()) {                                                         \
      if (::sim::ethercat::testing::Required()) FAIL() << segmentError;                  \
      GTEST_SKIP() << "no private network segment: " << segmentError;                    \
    }                                                                                    \
  } while (0)
