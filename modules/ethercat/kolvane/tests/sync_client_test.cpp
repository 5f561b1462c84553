// The synchronous mailbox client on the recording library with a manual clock: which answers
// end a request, what they copy, the time-out, and the argument checks.
#include "modules/ethercat/kolvane/sync_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <future>
#include <thread>

#include "modules/ethercat/kolvane/ecat_master/recording_core.h"
#include "modules/ethercat/kolvane/tests/quiet_device.h"
#include "platform/win32/clock.h"
#include "platform/win32/main_loop.h"

namespace {

using namespace ecatmaster;
using kolvane::CEcSyncClient;
using kolvane_testing::QuietDevice;

// Copies four bytes in the host's byte order, and memcpy allows any offset without an aligned
// read. Only the first byte's offset is range checked by at(), so the record must hold at least at
// + 4 bytes.
std::uint32_t At32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, &b.at(at), 4);
  return v;
}

// The manual clock is the current one before the master is created, and it is taken out again
// before the member itself is destroyed. Time therefore moves only where a test calls Advance.
class SyncClient : public ::testing::Test {
 protected:
  SyncClient() {
    win32::SetCurrentClock(&clock_);
    TEcMasterDesc desc{};
    master_ = device_.CreateMaster(&desc, sizeof desc, nullptr, false);
  }
  ~SyncClient() override { win32::SetCurrentClock(nullptr); }

  // Runs the call on its own thread and returns once it waits on the clock.
  std::future<int> Start(std::function<int()> call) {
    // Counted before the thread starts: a count taken later could already include the new waiter,
    // and the loop would miss the rise. A call that returns at once never waits, so a ready future
    // ends the loop too.
    const std::size_t before = clock_.WaiterCount();
    auto result = std::async(std::launch::async, std::move(call));
    while (clock_.WaiterCount() <= before &&
           result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    // A future from std::async blocks in its destructor until the call has returned, so each
    // started call needs an answer or a clock advance before its future goes out of scope.
    return result;
  }

  win32::ManualClock clock_;
  RecordingLibrary lib_;
  QuietDevice device_;
  IEcMaster* master_ = nullptr;
};

TEST_F(SyncClient, RegistersWithTheMailboxAndTheDevice) {
  CEcSyncClient client(master_->Mailbox(), &device_, false);
  EXPECT_EQ(lib_.client, &client);
  EXPECT_EQ(lib_.callback, static_cast<IEcDeviceCallback*>(&client));
  EXPECT_EQ(client.GetTimeout(), 5000u);
}

TEST_F(SyncClient, OnlyTheMatchingAnswerEndsAnUploadAndItsDataFit) {
  CEcSyncClient client(master_->Mailbox(), &device_, false);
  std::uint8_t buffer[4] = {9, 9, 9, 9};
  std::uint32_t received = 0;
  auto call =
      Start([&] { return client.CoeUpload(5, 2, 0xF302, 0x6060, 1, 4, buffer, &received); });
  // The request is submitted before the wait begins, so the record can be read as soon as Start
  // returns.
  ASSERT_EQ(lib_.Count("Submit"), 1u);
  const std::vector<std::uint8_t> record = lib_.Calls("Submit")[0].bytes;
  // An upload carries no data, so these 28 bytes are the fixed part. The word at 20 tells the
  // kinds apart: 1 here, 2 for a download, 3 for a write and read.
  ASSERT_EQ(record.size(), 28u);
  EXPECT_EQ(record[2], 2);
  EXPECT_EQ(At32(record, 4), 5u);
  EXPECT_EQ(At32(record, 12), 4u);
  EXPECT_EQ(At32(record, 16), 0xF302u);
  EXPECT_EQ(At32(record, 20), 1u);
  EXPECT_EQ(record[24], 1);
  EXPECT_EQ(record[26] | record[27] << 8, 0x6060);

  lib_.Answer(6, 0, {1, 2, 3});  // another identifier: nothing changes
  // These 20 ms are real time; the manual clock stands still, so the request cannot time out
  // meanwhile.
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(buffer[0], 9);
  lib_.Answer(5, 0, {1, 2, 3});
  EXPECT_EQ(call.get(), 0);
  EXPECT_EQ(received, 3u);
  // Three bytes came for a room of four: the fourth keeps its 9.
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 4), (std::vector<std::uint8_t>{1, 2, 3, 9}));

  // Longer than the room: 2048, nothing copied.
  std::uint8_t small[2] = {7, 7};
  auto longer = Start([&] { return client.SoeUpload(8, 0, 0xF420, 0x40001, 2, small, &received); });
  // The SoE offset fills the whole word at 24, where the CoE request puts the subindex in byte 24
  // and the index in bytes 26 and 27.
  EXPECT_EQ(At32(lib_.Calls("Submit")[1].bytes, 24), 0x40001u);
  lib_.Answer(8, 0, {1, 2, 3});
  EXPECT_EQ(longer.get(), kolvane::kSyncNoInterface);
  EXPECT_EQ(small[0], 7);

  // The answer's own result comes back.
  auto refused = Start([&] { return client.CoeUpload(9, 0, 0xF302, 1, 0, 2, small, &received); });
  lib_.Answer(9, 1795, {});
  EXPECT_EQ(refused.get(), 1795);
}

TEST_F(SyncClient, NoAnswerTimesOutAndALateAnswerIsIgnored) {
  CEcSyncClient client(master_->Mailbox(), &device_, false);
  std::uint8_t buffer[4] = {};
  std::uint32_t received = 0;
  auto call = Start([&] { return client.CoeUpload(1, 0, 0xF302, 1, 0, 4, buffer, &received); });
  // One short of the default 5000, so the request must still be pending; the next advance of 1
  // reaches the limit.
  clock_.Advance(4999);
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock_.Advance(1);
  EXPECT_EQ(call.get(), kolvane::kSyncTimeout);
  // The request has already returned, so its identifier matches nothing pending and the buffer
  // keeps its 0.
  lib_.Answer(1, 0, {5});
  EXPECT_EQ(buffer[0], 0);

  client.SetTimeout(10);
  EXPECT_EQ(client.GetTimeout(), 10u);
  const std::uint8_t data[3] = {1, 2, 3};
  auto download = Start([&] { return client.CoeDownload(2, 1, 0xF302, 0x2000, 3, 3, data); });
  const std::vector<std::uint8_t> record = lib_.Calls("Submit")[1].bytes;
  // 28 fixed bytes and the 3 of data, which start at offset 28.
  ASSERT_EQ(record.size(), 31u);
  EXPECT_EQ(At32(record, 12), 3u);
  EXPECT_EQ(At32(record, 20), 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 28, record.end()),
            (std::vector<std::uint8_t>{1, 2, 3}));
  clock_.Advance(10);
  EXPECT_EQ(download.get(), kolvane::kSyncTimeout);
}

TEST_F(SyncClient, WriteAndReadPlacesItsLengthsAndData) {
  CEcSyncClient client(master_->Mailbox(), &device_, false);
  std::uint8_t buffer[8] = {};
  std::uint32_t received = 0;
  const std::uint8_t data[2] = {0xAA, 0xBB};
  auto call = Start(
      [&] { return client.WriteAndRead(3, 4, 0xF3FC, 0x12345678, 8, buffer, 2, data, &received); });
  const std::vector<std::uint8_t> record = lib_.Calls("Submit")[0].bytes;
  // 28 fixed bytes, 4 for the write length and 2 of data make 34. The read length 8 stands at 12,
  // the write length 2 at 28, and the data follow from 32.
  ASSERT_EQ(record.size(), 34u);
  EXPECT_EQ(At32(record, 12), 8u);
  EXPECT_EQ(At32(record, 20), 3u);
  EXPECT_EQ(At32(record, 24), 0x12345678u);
  EXPECT_EQ(At32(record, 28), 2u);
  EXPECT_EQ(record[32], 0xAA);
  EXPECT_EQ(record[33], 0xBB);
  lib_.Answer(3, 0, {4, 5, 6, 7, 8});
  EXPECT_EQ(call.get(), 0);
  EXPECT_EQ(received, 5u);
}

TEST_F(SyncClient, ArgumentChecksAndRefusalsComeBackAtOnce) {
  // The calls run on the test's own thread and nobody advances the clock, so one that waited would
  // hang the test.
  CEcSyncClient client(master_->Mailbox(), &device_, false);
  std::uint8_t buffer[4];
  std::uint32_t received = 0;
  TETYPE_EC_HEADER header{};
  EXPECT_EQ(client.CoeUpload(1, 0, 0, 0, 0, 4, nullptr, &received), kolvane::kSyncBadArgument);
  EXPECT_EQ(client.SoeUpload(1, 0, 0, 0, 4, nullptr, &received), kolvane::kSyncBadArgument);
  EXPECT_EQ(client.CoeDownload(1, 0, 0, 0, 0, 4, nullptr), kolvane::kSyncBadArgument);
  EXPECT_EQ(client.SoeDownload(1, 0, 0, 0, 4, nullptr), kolvane::kSyncBadArgument);
  // The read length is 0, so it is the missing write data, with a length of 4, that is refused.
  EXPECT_EQ(client.WriteAndRead(1, 0, 0, 0, 0, nullptr, 4, nullptr, &received),
            kolvane::kSyncBadArgument);
  EXPECT_EQ(client.FrameRequest(1, 10, nullptr, buffer), kolvane::kSyncBadArgument);
  EXPECT_EQ(client.FrameRequest(1, 10, &header, nullptr), kolvane::kSyncBadArgument);
  EXPECT_EQ(lib_.Count("Submit"), 0u);

  // The arguments are valid here; what is missing is the mailbox and the device, which gives a
  // different result.
  CEcSyncClient detached(nullptr, nullptr, false);
  EXPECT_EQ(detached.CoeUpload(1, 0, 0, 0, 0, 4, buffer, &received), kolvane::kSyncNoInterface);
  EXPECT_EQ(detached.FrameRequest(1, 10, &header, buffer), kolvane::kSyncNoInterface);

  // The library's own refusal codes come back unchanged.
  lib_.submitResult = 1826;
  EXPECT_EQ(client.CoeUpload(1, 0, 0, 0, 0, 4, buffer, &received), 1826);
  lib_.sendEcFrameResult = 1810;
  EXPECT_EQ(client.FrameRequest(1, 10, &header, buffer), 1810);
}

// OnLog takes a va_list, which only a variadic function can build.
void Log(IEcDeviceCallback& callback, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  callback.OnLog(1, format, args);
  va_end(args);
}

TEST_F(SyncClient, ALogLongerThanItsBufferIsCutNotOverrun) {
  CEcSyncClient client(master_->Mailbox(), &device_, false);
  const std::string longText(5000, 'x');
  Log(client, "%s %d", longText.c_str(), 7);  // AddressSanitizer holds the 1000 bytes
  Log(client, "plain");
  SUCCEED();
}

TEST_F(SyncClient, FrameAnswersOfTheExpectedLengthAreCopied) {
  CEcSyncClient client(master_->Mailbox(), &device_, false);
  TETYPE_EC_HEADER header{};
  // The length is in the low bits and type 1 in the top four: 0x100C.
  header.lengthType = 0x1000 | 12;
  std::uint8_t destination[12] = {};
  const std::uint8_t answer[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto call = Start([&] { return client.FrameRequest(4, 12, &header, destination); });
  ASSERT_EQ(lib_.Count("SendEcFrame"), 1u);
  EXPECT_EQ(lib_.Calls("SendEcFrame")[0].a, 4u);
  lib_.callback->OnFrameAnswer(0, 3, 12, answer);  // not ours
  lib_.callback->OnFrameAnswer(0, 4, 12, answer);
  EXPECT_EQ(call.get(), 0);
  EXPECT_EQ(destination[11], 12);

  std::uint8_t other[12] = {};
  auto shorter = Start([&] { return client.FrameRequest(5, 12, &header, other); });
  // The identifier matches but 11 bytes are not the expected 12: the request ends with an error,
  // where a foreign identifier would leave it waiting.
  lib_.callback->OnFrameAnswer(0, 5, 11, answer);
  EXPECT_EQ(shorter.get(), kolvane::kSyncNoInterface);
  EXPECT_EQ(other[0], 0);

  auto silent = Start([&] { return client.FrameRequest(6, 12, &header, other); });
  clock_.Advance(5000);
  EXPECT_EQ(silent.get(), kolvane::kSyncTimeout);
}

// Pump mode: while it waits, the calling thread's own due timer ticks run, so an answer that
// such a tick delivers ends the wait; without one the time-out still holds.
TEST_F(SyncClient, PumpModeRunsTheCallersTimerTicksWhileItWaits) {
  CEcSyncClient client(master_->Mailbox(), &device_, true);
  std::atomic<int> result{-1};
  std::uint8_t buffer[4] = {};
  std::uint32_t received = 0;
  std::thread caller([&] {
    win32::MainLoop loop(clock_);
    // The tick belongs to the caller's loop, which is held up inside the upload below; only the
    // pumping wait can run it and so deliver the answer.
    loop.SetTimer(2, 10, [&](std::uint32_t) { lib_.Answer(11, 0, {0x42}); });
    // Posted before Run, so the handler starts the upload without any clock advance.
    loop.Post(win32::kWmUser, 0, 0);
    loop.Run([&](const win32::ThreadMessage&) {
      result = client.CoeUpload(11, 0, 0xF302, 1, 0, 4, buffer, &received);
      loop.PostQuit(0);
    });
  });
  while (clock_.WaiterCount() == 0) std::this_thread::yield();
  clock_.Advance(10);
  caller.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(buffer[0], 0x42);

  // This thread has no loop and no timer, so nothing can answer and the full 5000 must pass.
  std::thread silent([&] { result = client.CoeUpload(12, 0, 0xF302, 1, 0, 4, buffer, &received); });
  while (clock_.WaiterCount() == 0) std::this_thread::yield();
  clock_.Advance(5000);
  silent.join();
  EXPECT_EQ(result.load(), kolvane::kSyncTimeout);
}

}  // namespace
