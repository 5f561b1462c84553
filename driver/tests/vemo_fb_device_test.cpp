// The CIF field-bus card on its simulated card: the start, the published areas and the CIF
// requests with their error words.
#include "driver/boards/vemo_fb_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "driver/tests/fakes/driver_fixture.h"
#include "platform/wdm/trace.h"
#include "platform/win32/win32_api.h"
#include "sim/cif_card.h"

namespace {

using driver_testing::Answer;
using driver_testing::Bytes;
using driver_testing::DriverMachine;
using driver_testing::Ioctl;
using driver_testing::ListedDevice;

constexpr const char* kCifId = "PCI\\VEN_10B5&DEV_9050&SUBSYS_108010B5";
constexpr uint32_t kGetBoardInfo = 0x224008;
constexpr uint32_t kPutTaskParameter = 0x224014;
constexpr uint32_t kReset = 0x224018;
constexpr uint32_t kExchangeIO = 0x224034;
constexpr uint32_t kSetHostState = 0x22403C;
constexpr uint32_t kExchangeIOEx = 0x224054;

template <class Record>
Record RecordOf(const Answer& answer) {
  // Starting from a zeroed record keeps a short answer from being read past its end. Such an
  // answer also gives an error word of 0, so Mode checks the returned count as well.
  Record record{};
  if (answer.out.size() >= sizeof record) std::memcpy(&record, answer.out.data(), sizeof record);
  return record;
}

// Starts the driver on one simulated card and opens its device. Requests carry their result in two
// places: the device call succeeds or fails as a whole, and a successful one brings the card's
// error word back inside the record. Exchange and Mode check the first and return the second.
class CifCardDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(machine.Load({ListedDevice(kCifId, card)}).devicesStarted, 1u);
    handle = win32::CreateFile("\\\\.\\VemoFBDevice0");
    ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE);
  }
  void TearDown() override { win32::CloseHandle(handle); }

  int16_t Exchange(uint16_t sendSize, uint16_t receiveSize, uint32_t code = kExchangeIO,
                   std::vector<uint8_t>* received = nullptr) {
    // The record holds both data areas and is larger than 8 KB, so it is kept on the heap.
    auto record = std::make_unique<CifExchangeRecord>();
    std::memset(record.get(), 0, sizeof *record);
    record->sendSize = sendSize;
    record->receiveSize = receiveSize;
    std::memset(record->sendData, 0x77, sizeof record->sendData);
    const Answer answer = Ioctl(handle, code, Bytes(*record), sizeof *record);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.returned, sizeof *record);
    std::memcpy(record.get(), answer.out.data(), sizeof *record);
    if (received != nullptr) {
      // The length is taken from the returned record, so the vector holds what the answer
      // announces.
      received->assign(record->receiveData, record->receiveData + record->receiveSize);
    }
    return record->error;
  }
  int16_t Mode(uint32_t code, uint16_t mode, uint32_t timeoutMs) {
    // The error word goes in as 99, a value no test expects, so a 0 coming back proves that the
    // driver wrote it.
    const Answer answer = Ioctl(handle, code, Bytes(CifModeRecord{mode, timeoutMs, 99}), 8);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.returned, 8u);
    return RecordOf<CifModeRecord>(answer).error;
  }

  std::shared_ptr<sim::CifCard> card = std::make_shared<sim::CifCard>();
  DriverMachine machine;
  win32::HANDLE handle = win32::INVALID_HANDLE_VALUE;
};

TEST_F(CifCardDevice, StartLaysOutTheDualPortMemoryAndPublishesTheCard) {
  PublishedCard* published = machine.State().FieldBusCard;
  ASSERT_NE(published, nullptr);
  // The published areas must be addresses inside the card's own memory and not copies, so they are
  // compared as pointers from this base.
  uint8_t* base = card->Memory().Bytes();
  EXPECT_EQ(published->IoAreaBytes(), sim::CifCard::kAreaBytes);
  EXPECT_EQ(published->OutputArea(), base + sim::CifCard::kOutputArea);
  EXPECT_EQ(published->InputArea(), base + sim::CifCard::kInputArea);
  EXPECT_EQ(published->ControlPage(), base + sim::CifCard::kHandshakeArea);
  EXPECT_EQ(published->CardInputBytes(), kCifDefaultBytes);
  EXPECT_EQ(published->CardOutputBytes(), kCifDefaultBytes);
  // The host's 0x80 was a reset the card took; the signature came back; the watchdog answered.
  EXPECT_EQ(card->ResetsTaken(), 1u);
  EXPECT_EQ(card->HostFlags(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(base + sim::CifCard::kSignature), 3), "CIF");
  EXPECT_EQ(card->Memory().Byte(sim::CifCard::kWatchdog), 1);
}

TEST_F(CifCardDevice, ExchangeIOChecksItsSizesAgainstTheArea) {
  std::vector<uint8_t> received;
  EXPECT_EQ(Exchange(0, 8, kExchangeIO, &received), 0);
  EXPECT_EQ(received, std::vector<uint8_t>(8, 0x55));
  const auto area = static_cast<uint16_t>(sim::CifCard::kAreaBytes);
  // The area size itself is accepted and one byte more is refused, with -46 for the send side and
  // -47 for the receive side. The send size is checked first: when both are 0xFFFF the answer is
  // -46.
  struct Case {
    uint16_t send, receive;
    int16_t error;
  } cases[] = {
      {area, 0, 0}, {static_cast<uint16_t>(area + 1), 0, -46}, {4097, 0, -46},
      {0, area, 0}, {0, static_cast<uint16_t>(area + 1), -47}, {0xFFFF, 0xFFFF, -46},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Exchange(c.send, c.receive), c.error) << c.send << " " << c.receive;
    EXPECT_EQ(Exchange(c.send, c.receive, kExchangeIOEx), c.error) << c.send << " " << c.receive;
  }
  // The sizes are valid, so -11 comes from the card's state alone.
  card->SetRunning(false);  // not ready
  EXPECT_EQ(Exchange(0, 8), -11);
}

TEST_F(CifCardDevice, ResetAndHostStateFollowTheCardsFlags) {
  // The start has already made the card take a reset, so only the increase is compared.
  const uint32_t before = card->ResetsTaken();
  EXPECT_EQ(Mode(kReset, 2, 0), 0);  // toggled, not waited for
  EXPECT_EQ(card->ResetsTaken(), before + 1);
  EXPECT_EQ(Mode(kReset, 4, 1000), 0);
  EXPECT_EQ(Mode(kReset, 5, 1000), -37);
  card->SetRunning(false);
  EXPECT_EQ(Mode(kSetHostState, 1, 100), -11);
  // The card takes the reset and reports ready again, but it has been told not to run, so this
  // ends in -12 and not in the -11 given above.
  EXPECT_EQ(Mode(kReset, 3, 50), -12);  // back ready, not running
  card->SetRunning(true);
  // Mode 0 sets the host state bit and mode 1 clears it; any result other than 0 would mean that
  // the card had not followed.
  EXPECT_EQ(Mode(kSetHostState, 0, 0), 0);
  EXPECT_NE(card->HostFlags() & sim::CifCard::kHostState, 0);
  EXPECT_EQ(Mode(kSetHostState, 1, 100), 0);
  EXPECT_EQ(card->HostFlags() & sim::CifCard::kHostState, 0);
  EXPECT_EQ(Mode(kSetHostState, 2, 100), -37);
}

TEST_F(CifCardDevice, TaskParametersGoToTheirPlaceInTheControlPage) {
  CifTaskParameterRecord record{};
  record.number = 1;
  record.size = 4;
  std::memcpy(record.data, "abcd", 4);
  const Answer put = Ioctl(handle, kPutTaskParameter, Bytes(record), sizeof record);
  ASSERT_TRUE(put.ok);
  EXPECT_EQ(put.returned, 262u);
  EXPECT_EQ(RecordOf<CifTaskParameterRecord>(put).error, 0);
  // The block for number 1 begins 0x280 bytes into the control page.
  EXPECT_EQ(card->Memory().Byte(sim::CifCard::kHandshakeArea + 0x280), 'a');
  struct Case {
    uint16_t number, size;
    int16_t error;
  } cases[] = {{8, 4, -36}, {0, 4, -36}, {1, 0, -42}, {1, 65, -43}};
  for (const Case& c : cases) {
    // A fresh copy of everything from the control page to the end of the memory, taken for each
    // row, so a write to any place in it is noticed.
    std::vector<uint8_t> before(card->Memory().Bytes() + sim::CifCard::kHandshakeArea,
                                card->Memory().Bytes() + sim::CifCard::kMemoryBytes);
    record.number = c.number;
    record.size = c.size;
    // The control page still holds "abcd" from the accepted request. A different fill makes even a
    // partial copy visible.
    std::memset(record.data, 0xEE, sizeof record.data);
    const Answer answer = Ioctl(handle, kPutTaskParameter, Bytes(record), sizeof record);
    EXPECT_EQ(RecordOf<CifTaskParameterRecord>(answer).error, c.error) << c.number;
    EXPECT_TRUE(std::equal(before.begin(), before.end(),
                           card->Memory().Bytes() + sim::CifCard::kHandshakeArea))
        << c.number;  // nothing copied
  }
}

TEST_F(CifCardDevice, BoardInfoNamesTheDriverAndHandsOutNoKernelAddress) {
  const Answer info = Ioctl(handle, kGetBoardInfo, {}, 100);
  ASSERT_TRUE(info.ok);
  ASSERT_EQ(info.returned, 60u);
  // The name is compared by its 16 characters, since other fields follow it in the record.
  EXPECT_EQ(std::string(info.out.begin(), info.out.begin() + 16), "CIF_TREI V 2.220");
  EXPECT_EQ(info.out[18], 1);  // available
  // The rest of the record stays zero, so an address placed in any of these bytes would fail the
  // test.
  for (int n = 20; n < 60; ++n) EXPECT_EQ(info.out[n], 0) << n;
}

TEST_F(CifCardDevice, ShortBuffersAndOtherCodesAreRefused) {
  // Each size is one byte less than its record. Here the request itself fails and returns nothing,
  // unlike a full record with bad values, which succeeds and carries an error word.
  struct Case {
    uint32_t code;
    uint32_t bytes;
  } cases[] = {{kPutTaskParameter, 261}, {kReset, 7}, {kSetHostState, 7}, {kExchangeIO, 8207}};
  for (const Case& c : cases) {
    const Answer answer = Ioctl(handle, c.code, std::vector<uint8_t>(c.bytes, 0), c.bytes);
    EXPECT_FALSE(answer.ok) << std::hex << c.code;
    EXPECT_EQ(answer.error, win32::Win32Error::InvalidParameter) << std::hex << c.code;
    EXPECT_EQ(answer.returned, 0u) << std::hex << c.code;
  }
  for (uint32_t code : {0x224048u, 0x224050u, 0x222000u}) {
    const Answer answer = Ioctl(handle, code, std::vector<uint8_t>(8, 0), 8);
    EXPECT_FALSE(answer.ok) << std::hex << code;
    EXPECT_EQ(answer.error, win32::Win32Error::InvalidParameter) << std::hex << code;
  }
  EXPECT_TRUE(Ioctl(handle, 0x224000, {}, 0).ok);  // DevOpenDriver: nothing to do
}

TEST_F(CifCardDevice, OpenAndCloseTraceTheirStatus) {
  // Created after SetUp opened its handle, so the traced statuses belong to the second open and
  // close.
  wdm::ScopedTraceCapture capture;
  const win32::HANDLE second = win32::CreateFile("\\\\.\\VemoFBDevice0");
  ASSERT_NE(second, win32::INVALID_HANDLE_VALUE);
  win32::CloseHandle(second);
  EXPECT_TRUE(capture->Contains("VemoFBDevice::Create Status 0"));
  EXPECT_TRUE(capture->Contains("VemoFBDevice::Close Status 0"));
}

TEST(CifCardStart, ACommandRegisterOfZeroFailsTheStart) {
  DriverMachine machine;
  auto card = std::make_shared<sim::CifCard>();
  // Must be set before the load, because the driver reads the register while it starts.
  card->SetCommandRegister(0);
  const auto report = machine.Load({ListedDevice(kCifId, card)});
  EXPECT_EQ(report.devicesStarted, 0u);
  ASSERT_EQ(report.failures.size(), 1u);
  // 0xC000000D is the NT status for an invalid parameter; the report carries it as text, hence the
  // search.
  EXPECT_NE(report.failures[0].find("0xC000000D"), std::string::npos) << report.failures[0];
  // A start that fails must leave no card published, or the rest of the driver would use a device
  // that never started.
  EXPECT_EQ(machine.State().FieldBusCard, nullptr);
}

}  // namespace
