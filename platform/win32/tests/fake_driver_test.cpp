/*
 * Checks the scripted fake device along two paths. Some tests open it by name, so the open, the
 * control call and the close go through Devices(); the others call a bare FakeDriver directly to
 * pin down exact bytes. In both, a test scripts answers for a control code, sends a record, then
 * compares the output buffer, the returned length or the request log with what it expects. A
 * script must be in place before the request it answers, and the log is read after the calls it
 * should hold.
 */
#include "platform/win32/tests/fakes/fake_driver.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <thread>

namespace win32::testing {
namespace {

constexpr char kDevice0[] = "\\\\.\\VelomarchDevice0";
constexpr uint32_t kHandlingMov = 0x222000;
constexpr uint32_t kDeviceNumber = 0x22200C;

// Reads a little-endian word as unsigned, so a stored -4 comes back as 0xFFFC. The caller keeps
// offset + 1 inside the buffer; nothing here checks it.
uint16_t WordAt(const uint8_t* bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// A 20-byte global request: code, id, flags, pending, status, length, then a double.
std::array<uint8_t, 20> GlobalRequest(int16_t code) {
  // Starting from zeros matters: the device echoes the record, so the pending and status words
  // read 0 unless a patch sets them.
  std::array<uint8_t, 20> record{};
  // Low byte first: code -5 is 0xFFFB, stored as FB and then FF.
  record[0] = static_cast<uint8_t>(code);
  record[1] = static_cast<uint8_t>(static_cast<uint16_t>(code) >> 8);
  record[2] = 0xFF;  // id -1
  record[3] = 0xFF;
  record[10] = 20;  // length
  return record;
}

TEST(FakeDriver, AnswersAMotionRequestThroughTheDeviceCalls) {
  ScopedFakeDevice device(kDevice0);
  device->Script(kHandlingMov, {Word(6, 1), Word(8, 1002)}, 20);

  // The name differs in case from the registered one, so this open succeeds only if the lookup
  // ignores case.
  DeviceHandle handle = Devices().Open("\\\\.\\VELOMARCHDEVICE0");
  ASSERT_NE(handle, 0u);
  auto record = GlobalRequest(-5);
  // The call overwrites record with the answer, so a copy is kept to compare with the logged
  // input.
  const auto sent = record;
  uint32_t returned = 0;
  ASSERT_TRUE(
      Devices().IoControl(handle, kHandlingMov, record.data(), 20, record.data(), 20, &returned));
  EXPECT_EQ(returned, 20u);
  EXPECT_EQ(WordAt(record.data(), 6), 1);       // pending
  EXPECT_EQ(WordAt(record.data(), 8), 1002);    // status
  EXPECT_EQ(WordAt(record.data(), 0), 0xFFFB);  // the rest of the record comes back as sent
  EXPECT_EQ(WordAt(record.data(), 10), 20);

  const auto requests = device->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, kHandlingMov);
  EXPECT_EQ(requests[0].input, std::vector<uint8_t>(sent.begin(), sent.end()));
  EXPECT_EQ(requests[0].outLength, 20u);
  EXPECT_TRUE(Devices().Close(handle));
  EXPECT_EQ(device->Closes(), 1);
}

TEST(FakeDriver, UnscriptedCodesAnswerZeros) {
  FakeDriver driver;
  // A script for one code must not change the answer to another, here kDeviceNumber.
  driver.Script(kHandlingMov, {Word(8, 1002)});
  std::array<uint8_t, 6> buffer{1, 2, 3, 4, 5, 6};
  uint32_t returned = 0;
  // Only 2 of the 6 bytes are input, yet all 6 are output. The log must still show 1 and 2
  // although the call clears the shared buffer.
  EXPECT_TRUE(driver.IoControl(kDeviceNumber, buffer.data(), 2, buffer.data(), 6, returned));
  EXPECT_EQ(returned, 6u);
  EXPECT_EQ(buffer, (std::array<uint8_t, 6>{}));
  EXPECT_EQ(driver.RequestsWithCode(kDeviceNumber)[0].input, (std::vector<uint8_t>{1, 2}));

  driver.Unscript(kHandlingMov);
  // Refilled because the last call left zeros; a script still in force would echo these bytes
  // instead of clearing them.
  buffer = {1, 2, 3, 4, 5, 6};
  EXPECT_TRUE(driver.IoControl(kHandlingMov, buffer.data(), 6, buffer.data(), 6, returned));
  EXPECT_EQ(buffer, (std::array<uint8_t, 6>{}));
}

TEST(FakeDriver, ASequenceAnswersInTurnAndItsLastAnswerRepeats) {
  FakeDriver driver;
  // The answers differ in their words, length or result, so a skipped step shows. The first has no
  // status patch, so its status is the 0 echoed from the request.
  driver.ScriptSequence(kHandlingMov, {{{Word(6, 1)}, 20, true},
                                       {{Word(6, 0), Word(8, -4)}, 20, true},
                                       {{Word(6, 0), Word(8, 1001)}, 12, false}});
  const std::vector<std::array<int, 4>> expected = {// pending, status, returned, result
                                                    {1, 0, 20, 1},
                                                    {0, 0xFFFC, 20, 1},
                                                    {0, 1001, 12, 0},
                                                    {0, 1001, 12, 0}};
  // Four requests meet three answers: the fourth must get the third answer again.
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    auto record = GlobalRequest(-16);
    uint32_t returned = 0;
    const bool ok = driver.IoControl(kHandlingMov, record.data(), 20, record.data(), 20, returned);
    EXPECT_EQ(WordAt(record.data(), 6), expected[i][0]);
    EXPECT_EQ(WordAt(record.data(), 8), expected[i][1]);
    EXPECT_EQ(static_cast<int>(returned), expected[i][2]);
    EXPECT_EQ(ok, expected[i][3] == 1);
  }
  EXPECT_EQ(driver.RequestsWithCode(kHandlingMov).size(), 4u);

  // Scripting again starts the new sequence from its first answer.
  driver.Script(kHandlingMov, {Word(6, 7)});
  auto record = GlobalRequest(-16);
  uint32_t returned = 0;
  driver.IoControl(kHandlingMov, record.data(), 20, record.data(), 20, returned);
  EXPECT_EQ(WordAt(record.data(), 6), 7);
}

TEST(FakeDriver, NeverWritesPastTheOutputLength) {
  FakeDriver driver;
  // Patches are written in the order given, which matters where they overlap: the words at 3 and 4
  // share byte 4. The 1000 bytes returned exceed each output length used below.
  driver.Script(1, {Word(0, 0x1111), Word(3, 0x2222), Word(4, 0x3333), Dword(100, 1)}, 1000);
  std::array<uint8_t, 8> buffer{};
  buffer.fill(0xAA);
  const std::array<uint8_t, 4> input{9, 9, 9, 9};
  uint32_t returned = 0;
  // The device is told of 4 bytes in an 8-byte buffer, so the 0xAA bytes behind them reveal an
  // overrun.
  ASSERT_TRUE(driver.IoControl(1, input.data(), 4, buffer.data(), 4, returned));
  EXPECT_EQ(returned, 4u);  // clamped
  // Word at 3 straddles the end and word at 4 lies beyond it: neither is written.
  EXPECT_EQ(buffer, (std::array<uint8_t, 8>{0x11, 0x11, 9, 9, 0xAA, 0xAA, 0xAA, 0xAA}));

  // A longer output than input: the part past the input starts cleared.
  buffer.fill(0xAA);
  // Three bytes are echoed and the rest start at zero. The word at 3 puts 0x22 in bytes 3 and 4,
  // then the word at 4 overwrites byte 4 and fills byte 5 with 0x33. The Dword at 100 is still
  // outside.
  ASSERT_TRUE(driver.IoControl(1, input.data(), 3, buffer.data(), 8, returned));
  EXPECT_EQ(buffer, (std::array<uint8_t, 8>{0x11, 0x11, 9, 0x22, 0x33, 0x33, 0, 0}));

  // No output buffer at all.
  ASSERT_TRUE(driver.IoControl(1, input.data(), 4, nullptr, 0, returned));
  EXPECT_EQ(returned, 0u);
}

// A cleared log reuses its entries: what comes after shows only the new requests, each with
// its own bytes, however long the entry it took over was, and the answer echoes those bytes.
TEST(FakeDriver, AClearedLogRecordsOnlyWhatFollowsInItsReusedEntries) {
  ScopedFakeDevice device(kDevice0);
  device->Script(kHandlingMov, {Word(6, 1)});
  DeviceHandle handle = Devices().Open(kDevice0);
  ASSERT_NE(handle, 0u);
  // Three 20-byte requests grow the log, so the shorter ones sent after the clear take over longer
  // entries.
  for (int16_t code = -1; code >= -3; --code) {
    auto record = GlobalRequest(code);
    ASSERT_TRUE(
        Devices().IoControl(handle, kHandlingMov, record.data(), 20, record.data(), 20, nullptr));
  }
  device->ClearRequests();
  EXPECT_TRUE(device->Requests().empty());

  std::array<uint8_t, 8> shorter{9, 8, 7, 6, 5, 4, 3, 2};
  std::array<uint8_t, 8> answer{};
  ASSERT_TRUE(
      Devices().IoControl(handle, kHandlingMov, shorter.data(), 8, answer.data(), 8, nullptr));
  EXPECT_EQ(answer, (std::array<uint8_t, 8>{9, 8, 7, 6, 5, 4, 1, 0}));  // pending patched
  // Two input bytes, no output and another code: the log must show this request's own values, not
  // those of the old second entry.
  ASSERT_TRUE(Devices().IoControl(handle, kDeviceNumber, shorter.data(), 2, nullptr, 0, nullptr));

  const auto requests = device->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].input, std::vector<uint8_t>(shorter.begin(), shorter.end()));
  EXPECT_EQ(requests[0].outLength, 8u);
  EXPECT_EQ(requests[1].code, kDeviceNumber);
  EXPECT_EQ(requests[1].input, std::vector<uint8_t>({9, 8}));
  EXPECT_EQ(requests[1].outLength, 0u);
  EXPECT_EQ(device->RequestsWithCode(kHandlingMov).size(), 1u);
  EXPECT_TRUE(Devices().Close(handle));
}

TEST(FakeDriver, WordsOutside16BitsAreRefused) {
  // These two values lie one past each end of the accepted range.
  EXPECT_THROW(Word(0, 65536), std::invalid_argument);
  EXPECT_THROW(Word(0, -32769), std::invalid_argument);
  EXPECT_EQ(Word(2, -1).bytes, (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(Dword(0, 0x01020304).bytes, (std::vector<uint8_t>{4, 3, 2, 1}));
}

TEST(FakeDriver, LogsEveryRequestFromSeveralThreads) {
  ScopedFakeDevice device(kDevice0);
  device->Script(kHandlingMov, {Word(8, 1002)}, 20);
  constexpr int kThreads = 4;
  constexpr int kRequests = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread opens and closes its own handle, so the device must count one close per thread.
    threads.emplace_back([t] {
      DeviceHandle handle = Devices().Open(kDevice0);
      for (int i = 0; i < kRequests; ++i) {
        // The thread number lands in byte 0 of the record, which later tells the logged requests
        // apart by sender.
        auto record = GlobalRequest(static_cast<int16_t>(t));
        uint32_t returned = 0;
        Devices().IoControl(handle, kHandlingMov, record.data(), 20, record.data(), 20, &returned);
      }
      Devices().Close(handle);
    });
  }
  // Joining first means all 4 * 200 = 800 requests are finished before the log is copied.
  for (auto& thread : threads) thread.join();
  const auto requests = device->Requests();
  ASSERT_EQ(requests.size(), static_cast<size_t>(kThreads * kRequests));
  std::array<int, kThreads> perThread{};
  for (const auto& request : requests) {
    ASSERT_EQ(request.input.size(), 20u);
    // A first byte that is no thread number makes at() throw instead of counting outside the
    // array.
    ++perThread.at(request.input[0]);
  }
  for (int count : perThread) EXPECT_EQ(count, kRequests);
  EXPECT_EQ(device->Closes(), kThreads);

  device->ClearRequests();
  EXPECT_TRUE(device->Requests().empty());
}

}  // namespace
}  // namespace win32::testing
