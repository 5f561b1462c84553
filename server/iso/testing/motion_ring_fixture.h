#pragma once
// One channel of each head kind on head 2, each with one process node, on the FakeDriver,
// whose -21 answers the test scripts (status, write count, read count); the main loop with
// a recording firing captures the posted notifications, FakeExecutiveServices the
// element-done notices. Operations run under ExecutiveLock, as the head threads call them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/lock.h"
#include "platform/win32/main_loop.h"
#include "server/config/head_areas.h"
#include "server/devicelink/driver_protocol.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/motion_element.h"
#include "server/iso/channel/motion_progress.h"
#include "server/iso/channel/motion_ring.h"
#include "server/iso/heads/cnc_tool_radius.h"
#include "server/records/command_record.h"
#include "server/records/event_dispatch.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"
#include "server/records/server_globals.h"
#include "server/testing/device_link_environment.h"
#include "server/testing/fake_executive_services.h"
#include "server/testing/recording_event_firing.h"

namespace server_testing {

class MotionRingFixture : public DeviceLinkTest {
 protected:
  static constexpr int16_t kHead = 2;
  static constexpr int16_t kConfiguredHead = 7;
  static constexpr int16_t kProcessHandle = 41;

  MotionRingFixture() {
    OpenAsMain(device_.Name());
    PrepareHeadAreas();
    Settings().GraficaCNC = 1;
    InstallEventDropHandler(loop_);
    SetServerMainLoop(&loop_);
    HeadArea& a = Area();
    for (int i = 0; i < kHeadAreaAxes; ++i) a.axisIndexMap[i] = static_cast<int16_t>(i + 1);
    a.feed = 1000.0;
    a.rapidFeed = 8000.0;
    a.feedCommand = 1;
    a.preparation.toolRadius = 2.5;
    a.preparation.compensationRadius = 2.5;
    std::strcpy(program_.name, "C:\\PROGRAMMI\\PEZZO.ISO");
    context_.program = &program_;
    win32::Guard guard(AllocatorLock());
    for (Head* h : {&cnc_, &drill_, &lathe_}) {
      h->record = AllocIsoChannelRecord();
      h->record->headNumber = kHead;
      h->record->configuredHead = kConfiguredHead;
      h->record->sourceFlag = 1;
      h->channel.programContext = &context_;
      h->process.handle = kProcessHandle;
      ChannelHeadRecord* node = AddChannelHead(h->record, &h->channel, &h->process, 1);
      h->node = node;
    }
    cnc_.channel.cncChannel = cnc_.record;
    cnc_.process.cncHeadLink = cnc_.node;
    drill_.channel.drillChannel = drill_.record;
    drill_.process.drillHeadLink = drill_.node;
    lathe_.channel.latheChannel = lathe_.record;
    lathe_.process.latheHeadLink = lathe_.node;
  }
  ~MotionRingFixture() override {
    (void)Posted();
    {
      win32::Guard guard(AllocatorLock());
      for (Head* h : {&cnc_, &drill_, &lathe_}) ReleaseIsoChannelRecord(h->record);
    }
    SetServerMainLoop(nullptr);
    PrepareHeadAreas();
  }

  struct Head {
    CommandRecord channel{};
    CommandRecord process{};
    IsoChannelRecord* record = nullptr;
    ChannelHeadRecord* node = nullptr;
  };

  HeadArea& Area() { return *GetHeadArea(kHead); }
  static void Locked(const std::function<void()>& call) {
    win32::Guard guard(ExecutiveLock());
    call();
  }

  // Every -21 query answers these words from now on.
  void Answer(int32_t writeCount, int32_t readCount, int16_t status = 0) {
    device_->Script(static_cast<uint32_t>(DriverIoControl::HandlingMov),
                    {win32::testing::Word(8, status), win32::testing::Dword(14, writeCount),
                     win32::testing::Dword(18, readCount)});
  }
  // The -21 queries the driver received.
  std::vector<win32::testing::FakeRequest> Queries() {
    return device_->RequestsWithCode(static_cast<uint32_t>(DriverIoControl::HandlingMov));
  }

  // A line block: N n on line n (index n - 1), in the CNC or the lathe record.
  template <class Record = IsoBlock>
  static Record Block(int n) {
    Record b;
    ClearIsoBlock(b);
    b.nFlag = 1;
    b.nValue = n;
    b.lineNumber = n;
    b.lineOffset = 10 * n;
    return b;
  }
  static IsoBlock StreamBlock(int n) {
    IsoBlock b = Block(n);
    b.streamFlag = 1;
    b.stream.code = 3;
    b.stream.key = 100 + n;
    std::strcpy(b.stream.name, "STREAM");
    return b;
  }
  // A move of kind from (x0, y0) to (x1, y1), X and Y programmed.
  static MotionElement Move(int16_t kind, double x0, double y0, double x1, double y1) {
    MotionElement e{};
    e.kind = kind;
    e.axisProgrammed[0] = e.axisProgrammed[1] = 1;
    e.start[0] = x0;
    e.start[1] = y0;
    e.end[0] = x1;
    e.end[1] = y1;
    return e;
  }

  // Queues a CNC block n with a line element, the process command waiting.
  void QueueCnc(IsoBlock block, bool waiting = true) {
    const MotionElement e = Move(1, 0, 0, block.nValue, 1);
    Locked([&] {
      (void)QueueMotionBlockCnc(&cnc_.channel, waiting ? &cnc_.process : nullptr, &block, &e,
                                kQueueTag);
    });
  }
  void SendCnc() {
    Locked([&] { SendMotionBlocksCnc(&cnc_.process); });
  }

  // The 1032 notifications posted and fired so far.
  std::vector<FiredEvent> Posted() {
    loop_.RunPending([](const win32::ThreadMessage& m) { DispatchEventMessage(m); });
    std::vector<FiredEvent> out;
    for (const FiredEvent& e : firing_.Events()) {
      if (e.name == "OnCompleteElement") out.push_back(e);
    }
    return out;
  }
  // Element 4 (N) of each notification posted so far.
  std::vector<int> PostedBlocks() {
    std::vector<int> n;
    for (const FiredEvent& e : Posted()) n.push_back(static_cast<int>(e.elements.value[4]));
    return n;
  }
  int ElementDones() { return static_cast<int>(services_.CallsOf("PostElementDone").size()); }

  win32::testing::ScopedFakeDevice device_{"\\\\.\\VelomarchTimerDevice0"};
  win32::MainLoop loop_;
  RecordingEventFiring firing_;
  FakeExecutiveServices services_;
  ProgramRecord program_{};
  ExecutionContext context_{};
  Head cnc_, drill_, lathe_;
};

}  // namespace server_testing
