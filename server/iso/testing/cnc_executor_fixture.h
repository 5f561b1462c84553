#pragma once
// A CNC channel of two process nodes (X Y Z and X2 Y2 Z2) on head 4, a driver link that
// records driver and service requests, a macro runner that records its calls, and a
// toolpath recorder of register-9 offsets: what the block executors' tests share.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "server/config/axis_definition.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/devicelink/axis_value_read.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/cnc/cnc_g_executor.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/records/command_lists.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/fake_executive_services.h"
#include "server/testing/recording_driver_link.h"

namespace server_testing {

// Records driver, service and I/O point requests; answers each driver code with its scripted status
// and pending words, every service request with serviceResult.
class GCodeLink final : public DriverLink {
 public:
  GCodeLink() { SetCurrentDriverLink(this); }
  ~GCodeLink() override { SetCurrentDriverLink(nullptr); }
  void SendDriverCommand(VosDrvCommandRecord* record) override {
    const auto* bytes = reinterpret_cast<const uint8_t*>(record);
    sent.emplace_back(bytes, bytes + record->length);
    const auto it = answers.find(record->code);
    record->status = it != answers.end() ? it->second.status : int16_t{0};
    record->pending = it != answers.end() ? it->second.pending : int16_t{0};
    if (record->code == kQueueStatusCode) {
      auto* query = reinterpret_cast<QueueStatusRecord*>(record);
      query->writeCount = 100 + queued;
      query->readCount = 100;
      query->flags = queueFlags;
    }
    if (record->code == kRegisterReadCode) {
      auto* read = reinterpret_cast<AxisRegisterRead*>(record);
      const auto value = registers.find(read->parameter);
      if (value != registers.end()) read->entries[0].value = value->second;
    }
  }
  void SendServiceCommand(VosDrvServiceRecord* record) override {
    services.push_back(*record);
    record->result = serviceResult;
  }
  int16_t SendPlcRequest(VosDrvPlcRecord* record) override {
    plc.push_back({*record, sent.size()});
    return 0;
  }
  std::vector<std::vector<uint8_t>> WithCode(int16_t code) const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : sent) {
      if (FieldAt<int16_t>(r, 0) == code) out.push_back(r);
    }
    return out;
  }

  std::vector<std::vector<uint8_t>> sent;
  std::vector<VosDrvServiceRecord> services;
  struct PlcRequest {
    VosDrvPlcRecord record;
    size_t driverRequestsBefore;  // driver requests sent before it
  };
  std::vector<PlcRequest> plc;
  std::map<int16_t, DriverAnswer> answers;
  std::map<uint8_t, double> registers;  // what a register read (code 13) answers
  int32_t queued = 0;                   // what a queue query (-21) finds queued
  int32_t queueFlags = 4;
  static constexpr int16_t kRegisterReadCode = 13;
  int16_t serviceResult = 0;
};

struct MacroCall {
  int16_t kind;
  int32_t code;
};
inline std::vector<MacroCall> g_macroCalls;
inline int16_t g_macroAnswer = -1;
inline int16_t RecordMacro(CommandRecord*, int16_t kind, int32_t code) {
  g_macroCalls.push_back({kind, code});
  return g_macroAnswer;
}

class OffsetRecorder final : public ToolpathRecorder {
 public:
  void OnElement(const ToolpathElement&) override { ++elements; }
  void OnOffsets(const ToolpathOffsets& o) override { offsets.push_back(o); }
  int elements = 0;
  std::vector<ToolpathOffsets> offsets;
};

// The six axes X Y Z X2 Y2 Z2 in the axis table, each head slot on its axis.
inline void DeclareSixAxes(AxisDefinition (&axes)[6], HeadArea& area) {
  const char* names[6] = {"X", "Y", "Z", "X2", "Y2", "Z2"};
  for (int i = 0; i < 6; ++i) {
    axes[i] = AxisDefinition{};
    std::strcpy(axes[i].name, names[i]);
    AxisTable[i] = &axes[i];
  }
  for (int i = 0; i < kHeadAreaAxes; ++i) area.axisIndexMap[i] = static_cast<int16_t>(i + 1);
}

// Two process nodes of three slots each (X Y Z, X2 Y2 Z2) on handles 40 and 41 for a
// channel command and its record (a drilling one with drill), with a cleared current block.
// Under ExecutiveLock.
inline void AddTwoNodes(CommandRecord* channel, IsoChannelRecord* record,
                        CommandRecord* (&nodes)[2], bool drill = false) {
  if (record->currentBlock == nullptr) {
    record->currentBlock = static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
    std::memset(record->currentBlock, 0, sizeof(IsoBlockBuffer));
  }
  if (!drill) ClearIsoBlock(record->currentBlock->cnc);
  const int16_t owner = drill ? kOwnerDrillHead : kOwnerCncHead;
  for (int n = 0; n < 2; ++n) {
    nodes[n] = CommandPool.NewCommand(ProcessStepList);
    nodes[n]->ownerKind = owner;
    nodes[n]->handle = static_cast<int16_t>(40 + n);
    ChannelHeadRecord* node = AddChannelHead(record, channel, nodes[n], 1u << n);
    for (int s = 0; s < 3; ++s) node->slots[s] = {1, 1, static_cast<int16_t>(3 * n + s)};
    (drill ? nodes[n]->drillHeadLink : nodes[n]->cncHeadLink) = node;
  }
}

// A CNC channel on head (a drilling one with drill): its record with a cleared current block
// at line 10, and the two nodes of AddTwoNodes. Under ExecutiveLock.
inline void BuildTwoNodeChannel(int16_t head, ExecutionContext& context, CommandRecord*& channel,
                                IsoChannelRecord*& record, CommandRecord* (&nodes)[2],
                                bool drill = false) {
  channel = CommandPool.NewCommand(drill ? DrillChannelList : CncChannelList);
  channel->ownerKind = drill ? kOwnerDrillHead : kOwnerCncHead;
  channel->programContext = &context;
  record = AllocIsoChannelRecord();
  record->headNumber = head;
  (drill ? channel->drillChannel : channel->cncChannel) = record;
  AddTwoNodes(channel, record, nodes, drill);
  if (drill) {
    record->currentBlock->drill.lineNumber = 10;
  } else {
    record->currentBlock->cnc.lineNumber = 10;
  }
}

// The nodes' links and arguments given back. Under ExecutiveLock.
inline void ReleaseTwoNodes(CommandRecord* (&nodes)[2]) {
  for (CommandRecord* node : nodes) {
    node->cncHeadLink = nullptr;
    node->drillHeadLink = nullptr;
    ArgumentPool.RecycleArgument(ArgumentList, node->requestArgument);
    node->requestArgument = nullptr;
  }
}

// Gives back what BuildTwoNodeChannel made but the commands: the nodes' links and arguments,
// the record. Under ExecutiveLock.
inline void ReleaseTwoNodeChannel(CommandRecord* channel, IsoChannelRecord* record,
                                  CommandRecord* (&nodes)[2]) {
  ReleaseTwoNodes(nodes);
  channel->cncChannel = nullptr;
  channel->drillChannel = nullptr;
  channel->programContext = nullptr;
  ReleaseIsoChannelRecord(record);
}

// The elements and move requests of the motion executors' tests.
struct MotionRequestHelpers {
  static MotionElement Element(MotionKind kind, std::vector<int> programmed,
                               std::vector<double> end, std::vector<double> start = {}) {
    MotionElement e{};
    e.kind = static_cast<int16_t>(kind);
    for (int slot : programmed) e.axisProgrammed[slot] = 1;
    for (size_t i = 0; i < end.size(); ++i) e.end[i] = end[i];
    for (size_t i = 0; i < start.size(); ++i) e.start[i] = start[i];
    return e;
  }
  // The moves (codes 5-8) among the requests sent.
  static std::vector<std::vector<uint8_t>> MovesIn(const std::vector<std::vector<uint8_t>>& sent) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : sent) {
      const int16_t code = FieldAt<int16_t>(r, 0);
      if (code >= kRapidMoveCode && code <= kCounterClockwiseArcCode) out.push_back(r);
    }
    return out;
  }
  static std::string EntryName(const std::vector<uint8_t>& r, int n) {
    return NameAt(r, 82 + 16 * n);
  }
  static double EntryValue(const std::vector<uint8_t>& r, int n) {
    return FieldAt<double>(r, 90 + 16 * n);
  }
};

// What a test on a two-node channel holds.
struct TwoNodeChannelRig {
  AutomationTaskEnvironment env_;
  FakeExecutiveServices executive_;
  GCodeLink link_;
  ExecutionContext context_{};
  AxisDefinition axes_[6];
  CommandRecord* channel_ = nullptr;
  CommandRecord* nodes_[2] = {};
  IsoChannelRecord* record_ = nullptr;
};

class CncExecutorTest : public ::testing::Test, protected TwoNodeChannelRig {
 protected:
  static constexpr int16_t kHead = 4;

  CncExecutorTest() {
    PrepareHeadAreas();
    ClearCncMotionWords(kHead);
    ClearHeadCycleWords(kHead);
    ClearCncCouplingWords(kHead);
    g_macroCalls.clear();
    g_macroAnswer = -1;
    SetGmMacroRunner(RecordMacro);
    HeadArea& a = Area();
    DeclareSixAxes(axes_, a);
    a.feed = 500.0;
    a.rapidFeed = 8000.0;
    savedStc_ = CncChannelSettings().STC;
    savedMultiplier_ = CncChannelSettings().MoltiplicatoreG4;
    savedPeriod_ = Settings().Campionatura;
    CncChannelSettings().STC = 0.05;
    CncChannelSettings().MoltiplicatoreG4 = 1;
    Settings().Campionatura = 10000;
    env_.Locked([&] { BuildTwoNodeChannel(kHead, context_, channel_, record_, nodes_); });
  }
  ~CncExecutorTest() override {
    SetGmMacroRunner(nullptr);
    SetToolpathRecorder(nullptr);
    env_.Locked([&] { ReleaseTwoNodeChannel(channel_, record_, nodes_); });
    for (auto& slot : AxisTable) slot = nullptr;
    ClearCncMotionWords(kHead);
    ClearHeadCycleWords(kHead);
    CncChannelSettings().STC = savedStc_;
    CncChannelSettings().MoltiplicatoreG4 = savedMultiplier_;
    Settings().Campionatura = savedPeriod_;
    PrepareHeadAreas();
  }

  static HeadArea& Area() { return *GetHeadArea(kHead); }
  static CncMotionWords& Words() { return *GetCncMotionWords(kHead); }
  IsoBlock& Block() { return record_->currentBlock->cnc; }
  void G(int16_t code) {
    Block().words.motionFlag = 1;
    Block().words.motionCode = code;
  }
  int16_t Execute() {
    int16_t result = 0;
    env_.Locked([&] { result = ExecuteGCodesCnc(channel_); });
    return result;
  }
  // Registers and path mode already out: only what the G code sends is seen.
  void SkipSetUp() {
    Words().registersSent = 1;
    Area().offsetsSent = 1;
  }

  double savedStc_ = 1.0;
  int16_t savedMultiplier_ = 1;
  int32_t savedPeriod_ = 10000;
};

}  // namespace server_testing
