#pragma once
// A drilling channel of two process nodes (X Y Z and X2 Y2 Z2) on head 5 over the CNC
// executors' recording link: what the drilling executors' tests share.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/config/head_settings.h"
#include "server/iso/testing/cnc_executor_fixture.h"

namespace server_testing {

class DrillExecutorTest : public ::testing::Test,
                          protected TwoNodeChannelRig,
                          protected MotionRequestHelpers {
 protected:
  static constexpr int16_t kHead = 5;

  DrillExecutorTest() {
    PrepareHeadAreas();
    ClearCncMotionWords(kHead);
    HeadArea& a = Area();
    DeclareSixAxes(axes_, a);
    a.feed = 500.0;
    a.rapidFeed = 8000.0;
    a.feedCommand = 1;
    a.modalFeedMotion = 1;
    a.interpolatedMotion = 1;
    ClearHeadCycleWords(kHead);
    saved_ = DrillChannelSettings();
    DrillChannelSettings().STC = 0.05;
    DrillChannelSettings().MoltiplicatoreG4 = 1;
    env_.Locked([&] { BuildTwoNodeChannel(kHead, context_, channel_, record_, nodes_, true); });
  }
  ~DrillExecutorTest() override {
    env_.Locked([&] {
      if (ended_) return;
      for (CommandRecord* node : nodes_) {
        if (node->owner != ProcessStepList && node->owner != nullptr) {
          CommandPool.MoveCommand(node->owner, ProcessStepList, node);
        }
      }
      ReleaseTwoNodeChannel(channel_, record_, nodes_);
    });
    for (auto& slot : AxisTable) slot = nullptr;
    ClearCncMotionWords(kHead);
    ClearHeadCycleWords(kHead);
    DrillChannelSettings() = saved_;
    PrepareHeadAreas();
  }

  static HeadArea& Area() { return *GetHeadArea(kHead); }
  static CncMotionWords& Words() { return *GetCncMotionWords(kHead); }
  IsoBlockForatrice& Block() { return record_->currentBlock->drill; }

  void SkipSetUp() {
    Words().registersSent = 1;
    Area().offsetsSent = 1;
    Words().pathModeInhibit = 1;
  }
  std::vector<std::vector<uint8_t>> Moves() const { return MovesIn(link_.sent); }
  std::vector<int16_t> Codes() const {
    std::vector<int16_t> out;
    for (const auto& r : link_.sent) out.push_back(FieldAt<int16_t>(r, 0));
    return out;
  }

  ChannelSettings saved_{};
  bool ended_ = false;  // the channel's end released the record and the nodes
};

}  // namespace server_testing
