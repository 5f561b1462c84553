#pragma once
// A lathe channel of two axis groups (X Y Z and X2 Y2 Z2, Z the first plane axis, X the second)
// on head 6 over the CNC executors' recording link, the first group's spindle run as the axis
// S2: what the lathe executors' tests share. The channel record and its groups stand in for
// the lathe channel's own load.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "server/config/head_settings.h"
#include "server/iso/heads/head_axis_offsets.h"
#include "server/iso/lathe/lathe_motion_executor.h"
#include "server/iso/testing/cnc_executor_fixture.h"

namespace server_testing {

// The lathe's axis slot map: Z, X, Y, then the rest.
inline constexpr int16_t kLatheSlotMap[kHeadAreaAxes] = {3, 1, 2, 4, 5, 6, 7, 8, 9};

class LatheExecutorTest : public ::testing::Test,
                          protected TwoNodeChannelRig,
                          protected MotionRequestHelpers {
 protected:
  static constexpr int16_t kHead = 6;
  static constexpr int kSpindleAxis = 6;  // AxisTable index of S2

  LatheExecutorTest() {
    PrepareHeadAreas();
    ClearCncMotionWords(kHead);
    ClearHeadOffsetWords(kHead);
    ClearHeadCycleWords(kHead);
    HeadArea& a = Area();
    DeclareSixAxes(axes_, a);
    std::memcpy(a.axisIndexMap, kLatheSlotMap, sizeof a.axisIndexMap);
    spindle_ = AxisDefinition{};
    std::strcpy(spindle_.name, "S2");
    AxisTable[kSpindleAxis] = &spindle_;
    a.feed = 500.0;
    a.rapidFeed = 8000.0;
    a.feedCommand = 1;
    a.modalFeedMotion = 1;
    a.interpolatedMotion = 1;
    a.latheFactor = 1.0;
    saved_ = LatheChannelSettings();
    LatheChannelSettings().STC = 0.05;
    LatheChannelSettings().MoltiplicatoreG4 = 1;
    env_.Locked([&] { Build(); });
  }
  ~LatheExecutorTest() override {
    SetToolpathRecorder(nullptr);
    env_.Locked([&] {
      for (CommandRecord* node : nodes_) {
        if (node->owner != ProcessStepList && node->owner != nullptr) {
          CommandPool.MoveCommand(node->owner, ProcessStepList, node);
        }
        node->latheHeadLink = nullptr;
      }
      ReleaseTwoNodes(nodes_);
      channel_->latheChannel = nullptr;
      channel_->programContext = nullptr;
      ReleaseIsoChannelRecord(record_);
    });
    for (auto& slot : AxisTable) slot = nullptr;
    ClearCncMotionWords(kHead);
    ClearHeadOffsetWords(kHead);
    ClearHeadCycleWords(kHead);
    LatheChannelSettings() = saved_;
    PrepareHeadAreas();
  }

  void Build() {
    channel_ = CommandPool.NewCommand(LatheChannelList);
    channel_->ownerKind = kOwnerLatheHead;
    channel_->programContext = &context_;
    record_ = AllocIsoChannelRecord();
    record_->headNumber = kHead;
    channel_->latheChannel = record_;
    record_->currentBlock = static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
    std::memset(record_->currentBlock, 0, sizeof(IsoBlockBuffer));
    Block().lineNumber = 10;
    std::strcpy(Block().text, "G1 Z-20 X20");
    for (int n = 0; n < 2; ++n) {
      nodes_[n] = CommandPool.NewCommand(ProcessStepList);
      nodes_[n]->ownerKind = kOwnerLatheHead;
      nodes_[n]->handle = static_cast<int16_t>(40 + n);
      ChannelHeadRecord* node = AddChannelHead(record_, channel_, nodes_[n], 1u << n);
      for (int s = 0; s < 3; ++s) node->slots[s] = {1, 1, static_cast<int16_t>(3 * n + s)};
      nodes_[n]->latheHeadLink = node;
      groups_[n] = node;
    }
    groups_[0]->spindleAxisBound = 1;
    groups_[0]->spindleAxisIndex = kSpindleAxis;
  }

  static HeadArea& Area() { return *GetHeadArea(kHead); }
  static CncMotionWords& Words() { return *GetCncMotionWords(kHead); }
  IsoBlockTornio& Block() { return record_->currentBlock->lathe; }

  // Registers and path mode already out: only what the element sends is seen.
  void SkipSetUp() {
    Words().registersSent = 1;
    Area().offsetsSent = 1;
    Words().pathModeInhibit = 1;
  }
  int16_t Execute(MotionElement e) {
    int16_t result = 0;
    env_.Locked([&] { result = ExecuteMotionBlockTornio(&e, channel_); });
    return result;
  }
  std::vector<std::vector<uint8_t>> Sent(int16_t code) const { return link_.WithCode(code); }
  // Register writes (code 14) of one register number.
  std::vector<std::vector<uint8_t>> Registers(uint8_t number) const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : link_.WithCode(kAxisRegisterWriteCode)) {
      if (r[14] == number) out.push_back(r);
    }
    return out;
  }
  static std::string RegisterName(const std::vector<uint8_t>& r, int n) {
    return NameAt(r, 15 + 16 * n);
  }
  static double RegisterValue(const std::vector<uint8_t>& r, int n) {
    return FieldAt<double>(r, 23 + 16 * n);
  }

  AxisDefinition spindle_{};
  ChannelHeadRecord* groups_[2] = {};
  ChannelSettings saved_{};
};

}  // namespace server_testing
