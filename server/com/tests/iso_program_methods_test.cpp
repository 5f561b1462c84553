// ExecIsoProgram's parameter block and handle, the element stream of SendIsoInstruction and
// CloseIsoInstruction into a channel's ring, and KillIsoProgram by handle.
#include "server/com/iso_program_methods.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/safearray.h"
#include "server/executive/channel_records.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/records/command_lists.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"
#include "server/testing/automation_task_environment.h"
#include "server/testing/fake_executive_services.h"
#include "server/testing/recording_driver_link.h"

namespace server_testing {
namespace {

// Replaces the channel loader with a recorder, so that an ISO start is checked by the request it
// hands over and no channel has to be built. The fixture installs the recorder in its constructor
// and takes it out in its destructor. The element tests go round the loader: they put channel
// commands with a ring straight onto the lists and address them by handle. List moves and ring
// pops run inside env_.Locked, while the methods under test are called outside it.
class RecordingLoader final : public IsoChannelLoader {
 public:
  int16_t LoadIsoChannelData(uint32_t* handle, const IsoChannelRequest& request) override {
    ++calls;
    last = request;
    // Reads all kIsoParameterSlots values whatever count the client gave, so the caller must hand
    // over a full block; a start with three values still yields 256 entries here.
    block.assign(request.parameters, request.parameters + kIsoParameterSlots);
    *handle = 3601;
    // The handle has been written even when the answer is a refusal, which lets a test see whether
    // the method passes it on to the client.
    return answer;
  }
  int calls = 0;
  int16_t answer = 0;
  IsoChannelRequest last;
  std::vector<double> block;
};

class IsoProgramMethodsTest : public ::testing::Test {
 protected:
  IsoProgramMethodsTest() : savedRunning_(MachineRunning) {
    MachineRunning = 1;
    SetIsoChannelLoader(&loader_);
  }
  // Runs while env_ and the other members are still alive, so the channel records can go back
  // under the environment's lock. ForgetIsoFields comes before the release, while cncChannel still
  // points to a live record.
  ~IsoProgramMethodsTest() override {
    SetIsoChannelLoader(nullptr);
    MachineRunning = savedRunning_;
    env_.Locked([&] {
      for (CommandRecord* c : channels_) {
        ForgetIsoFields(c);
        ReleaseIsoChannelRecord(c->cncChannel);
        c->cncChannel = nullptr;
      }
    });
  }

  // Builds a channel command by hand, with a record and an empty ring. Without a record the
  // command stays out of channels_, because the destructor releases the channel record of each
  // entry there.
  CommandRecord* Channel(CommandList* list, int16_t handle, bool withRecord = true) {
    CommandRecord* channel = nullptr;
    env_.Locked([&] {
      channel = CommandPool.NewCommand(list);
      channel->ownerKind = kOwnerCncHead;
      channel->handle = handle;
      if (withRecord) {
        channel->cncChannel = AllocIsoChannelRecord();
        channel->cncChannel->elementRing = AllocIsoElementRing();
        channels_.push_back(channel);
      }
    });
    return channel;
  }
  // Sends one element that is recognised by its first double; the others are 0. Setting error_ to
  // -1 first keeps a code from an earlier call from passing for this one's.
  int Send(unsigned int handle, double first) {
    double element[kIsoElementDoubles] = {};
    element[0] = first;
    error_ = -1;
    return SendIsoInstructionMethod(handle, element, &error_);
  }

  // Declared first, so it is built before the fakes and destroyed after them.
  AutomationTaskEnvironment env_;
  FakeExecutiveServices executive_;
  RecordingDriverLink driver_;
  RecordingLoader loader_;
  std::vector<CommandRecord*> channels_;
  int16_t savedRunning_;
  int error_ = -1;
};

TEST_F(IsoProgramMethodsTest, ExecIsoProgramFillsTheBlockAndGivesTheHandle) {
  unsigned int handle = 77;
  // With the servo off the start answers 4 before the loader is reached.
  MachineRunning = 0;
  EXPECT_EQ(ExecIsoProgramMethod(&handle, 2, 0, 3, nullptr, "", &error_), 1);
  EXPECT_EQ(error_, 4);
  EXPECT_EQ(loader_.calls, 0);
  MachineRunning = 1;

  // Values go into the block by position: 1.5 lands in slot 0, 3.5 in slot 2, and slot 3, past the
  // count, must read 0.
  const com::VARIANT bounded = com::Variant::Array(com::SafeArray::FromDoubles({1.5, 2.5, 3.5}, 1));
  EXPECT_EQ(ExecIsoProgramMethod(&handle, 2, 5, 3, &bounded, "A;B", &error_), 0);
  EXPECT_EQ(handle, 3601u);
  ASSERT_EQ(loader_.block.size(), 256u);
  EXPECT_EQ(loader_.block[0], 1.5);
  EXPECT_EQ(loader_.block[2], 3.5);
  EXPECT_EQ(loader_.block[3], 0.0);
  EXPECT_EQ(loader_.last.head, 2);
  EXPECT_EQ(loader_.last.mode, 5);
  EXPECT_EQ(loader_.last.names, "A;B");

  const com::VARIANT byRef = com::Variant::Array(com::SafeArray::FromDoubles({9.0}), true);
  EXPECT_EQ(ExecIsoProgramMethod(&handle, 2, 0, 1, &byRef, "", &error_), 0);
  EXPECT_EQ(loader_.block[0], 9.0);
  const com::VARIANT scalar = com::Variant::Double(4.0);
  EXPECT_EQ(ExecIsoProgramMethod(&handle, 2, 0, 1, &scalar, "", &error_), 0);
  EXPECT_EQ(loader_.block[0], 0.0) << "another type carries no parameters";

  // More than the block holds, names beyond their buffer, a loader refusal: 12.
  const com::VARIANT tooMany =
      com::Variant::Array(com::SafeArray::FromDoubles(std::vector<double>(257, 1.0)));
  const int callsBefore = loader_.calls;
  EXPECT_EQ(ExecIsoProgramMethod(&handle, 2, 0, 257, &tooMany, "", &error_), 1);
  EXPECT_EQ(error_, 12);
  // The count is held against the block and not cut to the array: 100000 with an array of two
  // values is refused.
  const com::VARIANT few = com::Variant::Array(com::SafeArray::FromDoubles({1.0, 2.0}));
  EXPECT_EQ(ExecIsoProgramMethod(&handle, 2, 0, 100000, &few, "", &error_), 1)
      << "a count past the block";
  EXPECT_EQ(error_, 12);
  EXPECT_EQ(ExecIsoProgramMethod(&handle, 2, 0, 0, nullptr, std::string(1024, 'N'), &error_), 1);
  EXPECT_EQ(error_, 12);
  // The three refusals above were decided before the loader was called.
  EXPECT_EQ(loader_.calls, callsBefore);
  loader_.answer = 3;
  // 77 is a marker. The recorder writes 3601 even when it refuses, so finding 77 afterwards shows
  // that a failed start leaves the client's handle alone.
  handle = 77;
  EXPECT_EQ(ExecIsoProgramMethod(&handle, 2, 0, 0, nullptr, "", &error_), 1);
  EXPECT_EQ(error_, 12);
  EXPECT_EQ(handle, 77u);
  SetIsoChannelLoader(nullptr);
  EXPECT_EQ(ExecIsoProgramMethod(&handle, 2, 0, 0, nullptr, "", &error_), 1) << "no channels yet";
  EXPECT_EQ(error_, 12);
}

TEST_F(IsoProgramMethodsTest, TheStreamLoaderRefusesBadInputWithTwelveAllocatingNothing) {
  StreamChannelLoader stream;
  SetIsoChannelLoader(&stream);
  const int32_t channels = CncChannelList->list.count;
  // Sets handle and error_ anew for each call, so every refusal is checked on its own and not
  // through what the one before left.
  const auto exec = [&](std::vector<double> p, std::string_view names = "") {
    const com::VARIANT values = com::Variant::Array(com::SafeArray::FromDoubles(p));
    unsigned int handle = 77;
    error_ = -1;
    const int result = ExecIsoProgramMethod(&handle, 0, 0, 0, &values, names, &error_);
    EXPECT_EQ(handle, 77u);
    return result;
  };
  // Each call spoils {0, 0, 1000} in one respect: a fourth value of 65, a second value of 33, a
  // name that steps out of its folder, a name of 64 characters.
  EXPECT_EQ(exec({0, 0, 1000, 65}), 1);
  EXPECT_EQ(error_, 12);
  EXPECT_EQ(exec({0, 33, 1000}), 1);
  EXPECT_EQ(error_, 12);
  EXPECT_EQ(exec({0, 0, 1000}, "..\\X"), 1);
  EXPECT_EQ(error_, 12);
  EXPECT_EQ(exec({0, 0, 1000}, std::string(64, 'N')), 1);
  EXPECT_EQ(error_, 12);
  EXPECT_EQ(CncChannelList->list.count, channels);
  // stream is local to the test, so the global pointer is turned back to the fixture's loader
  // before it goes out of scope.
  SetIsoChannelLoader(&loader_);
}

TEST_F(IsoProgramMethodsTest, ElementsGoToTheRingAndAWaitingChannelRuns) {
  // The channel starts on the list of those waiting for elements; the first accepted element moves
  // it to CncChannelList.
  CommandRecord* channel = Channel(ElementWaitList, 3601);
  IsoElementRing* ring = channel->cncChannel->elementRing;
  EXPECT_EQ(Send(3601, 1.0), 0);
  EXPECT_EQ(channel->owner, CncChannelList);
  EXPECT_EQ(Send(3601, 2.0), 0);
  EXPECT_EQ(channel->owner, CncChannelList) << "a running channel stays where it is";
  EXPECT_EQ(ring->count, 2);

  EXPECT_EQ(Send(3999, 1.0), 1);
  EXPECT_EQ(error_, 1);
  Channel(HeldCommandList, 3602, false);
  EXPECT_EQ(Send(3602, 1.0), 1);
  EXPECT_EQ(error_, 1) << "a channel command without its record";

  // Starts at 2 because two elements are already queued; the loop fills the ring exactly.
  for (int i = 2; i < kIsoElementRingSlots; ++i) ASSERT_EQ(Send(3601, 3.0), 0) << i;
  EXPECT_EQ(Send(3601, 5.0), 1);
  EXPECT_EQ(error_, 2);
  EXPECT_EQ(ring->count, kIsoElementRingSlots);
  EXPECT_EQ(ring->writeIndex, kIsoElementRingSlots) << "a refused element changes nothing";

  IsoElement taken{};
  env_.Locked([&] {
    // Peeking leaves the element in the ring and only the pop takes it out. A failed ASSERT in
    // here leaves the lambda, not the test.
    ASSERT_EQ(PeekIsoElement(0, &taken, ring), 1);
    PopMotionBlock(ring);
  });
  EXPECT_EQ(taken[0], 1.0);
  EXPECT_EQ(CloseIsoInstructionMethod(3601, &error_), 0) << "one taken, one more accepted";
  IsoElement last{};
  env_.Locked([&] {
    while (PeekIsoElement(0, &last, ring) == 1) PopMotionBlock(ring);
  });
  // Closing queues an element like any other, with 9999.0 in front and zeros behind it, so it
  // needs a free slot too.
  EXPECT_EQ(last[0], 9999.0);
  for (int i = 1; i < kIsoElementDoubles; ++i) EXPECT_EQ(last[i], 0.0) << i;
  // 129 taken: the read index went back to 0 and the write index came down by 128.
  EXPECT_EQ(ring->readIndex, 1);
  // Worked through: 128 sends put the write index at 128 and the close makes it 129. The 128th pop
  // turns the read index to 0 and the write index to 129 - 128 = 1; the 129th pop moves the read
  // index to 1, level with it.
  EXPECT_EQ(ring->writeIndex, 1);
  EXPECT_EQ(ring->count, 0);
  EXPECT_EQ(Send(3601, 7.0), 0) << "queuing goes on without a gap";
  env_.Locked([&] { ASSERT_EQ(PeekIsoElement(0, &last, ring), 1); });
  EXPECT_EQ(last[0], 7.0);
}

TEST_F(IsoProgramMethodsTest, AHandleNamesOneOpeningOfItsChannelCommand) {
  CommandRecord* channel = Channel(CncChannelList, 3601);
  // The opening count sits in the upper 16 bits of the stream handle: 2 * 65536 + 3601 = 134673.
  // The bare 3601 works in the other tests, where Channel leaves the count as allocated.
  channel->cncChannel->openedCount = 2;
  EXPECT_EQ(Send(3601, 1.0), 1) << "the command handle alone is a stale client's";
  EXPECT_EQ(error_, 1);
  EXPECT_EQ(Send((1u << 16) | 3601u, 1.0), 1) << "an earlier opening under the same handle";
  EXPECT_EQ(Send((2u << 16) | 3601u, 1.0), 0);
  EXPECT_EQ(IsoStreamHandle(channel), (2u << 16) | 3601u);
  // Of the three sends only the one with the current opening reached the ring.
  EXPECT_EQ(channel->cncChannel->elementRing->count, 1);
}

TEST_F(IsoProgramMethodsTest, KillIsoProgramStopsTheChannelOfTheHandleOnly) {
  // A handle that names no channel still answers 0, and no driver command goes out.
  EXPECT_EQ(KillIsoProgramMethod(4444), 0);
  EXPECT_TRUE(driver_.Commands().empty());
  CommandRecord* channel = Channel(CncChannelList, 3603);
  // A recognisable value: the stop sent to the driver must carry this motion handle at byte 14.
  channel->motionHandle = 9;
  EXPECT_EQ(KillIsoProgramMethod(3603), 0);
  ASSERT_EQ(driver_.WithCode(kChannelMotionCode).size(), 1u);
  EXPECT_EQ(FieldAt<int16_t>(driver_.WithCode(kChannelMotionCode)[0].bytes, 14), 9);
  EXPECT_EQ(executive_.CallsOf("EndIsoProcessCnc").size(), 1u);
  // Left in the list, the command would have its channel record released a second time by the
  // destructor.
  channels_.clear();  // recycled with its record
}

}  // namespace
}  // namespace server_testing
