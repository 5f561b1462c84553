/*
 * Checks how DeviceRegistry opens devices by name, carries requests to them through handles and
 * keeps a caller's input apart from its output. The fixture registers a FakeDriver under kDevice0
 * before each test, and the tests read back the closes and requests it recorded; an empty request
 * list proves that the registry refused a call by itself. The tests without the fixture use
 * OverclaimingEndpoint, which writes its output before it reads its input again.
 */
#include "platform/win32/device.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/win32/tests/fakes/fake_driver.h"

namespace win32 {
namespace {

using testing::FakeDriver;
using testing::Word;

constexpr char kDevice0[] = "\\\\.\\VelomarchDevice0";

// Claims more bytes than it was given and reports what it saw of its buffers.
class OverclaimingEndpoint final : public DeviceEndpoint {
 public:
  bool IoControl(uint32_t, const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t outLength,
                 uint32_t& returned) override {
    sawInput.assign(in, in + inLength);
    // With no output the pointer may be null, which memset does not accept even for zero bytes.
    if (outLength > 0) std::memset(out, 0xEE, outLength);
    // Reading the input after writing the output: must still be the caller's bytes.
    inputAfterWrite.assign(in, in + inLength);
    // More than the buffer holds, so that the registry's bound shows: for 6 bytes this claims 106
    // and the caller must see 6.
    returned = outLength + 100;
    return true;
  }
  std::vector<uint8_t> sawInput, inputAfterWrite;
};

class DeviceRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { registry.Register(kDevice0, driver); }

  DeviceRegistry registry;
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
};

TEST_F(DeviceRegistryTest, OpensByNameWithoutRegardToCase) {
  for (const char* name :
       {"\\\\.\\VelomarchDevice0", "\\\\.\\VELOMARCHDEVICE0", "\\\\.\\velomarchdevice0"}) {
    SCOPED_TRACE(name);
    DeviceHandle handle = registry.Open(name);
    // 0 is the value of a failed open.
    EXPECT_NE(handle, 0u);
    EXPECT_TRUE(registry.Close(handle));
  }
  // One close for each spelling: all three names led to the same driver.
  EXPECT_EQ(driver->Closes(), 3);
}

TEST_F(DeviceRegistryTest, UnknownNamesFailToOpen) {
  // In turn a wrong number, the name without its prefix, an empty name and a device nobody
  // registered here.
  for (const char* name : {"\\\\.\\VelomarchDevice1", "VelomarchDevice0", "", "\\\\.\\Orvdrv"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(registry.Open(name), 0u);
  }
}

TEST_F(DeviceRegistryTest, PassesBytesBothWaysAndReportsReturned) {
  driver->Script(0x222000, {Word(8, 1002)}, 12);
  DeviceHandle handle = registry.Open(kDevice0);
  std::array<uint8_t, 12> record{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Starts at a value the request cannot return, so that the 12 below must have been written.
  uint32_t returned = 99;
  ASSERT_TRUE(
      registry.IoControl(handle, 0x222000, record.data(), 12, record.data(), 12, &returned));
  EXPECT_EQ(returned, 12u);
  // 1002 is 0x03EA, stored low byte first: 0xEA at offset 8 and 0x03 at offset 9. The last two
  // bytes, 11 and 12, are the caller's own, untouched by the reply.
  EXPECT_EQ(record, (std::array<uint8_t, 12>{1, 2, 3, 4, 5, 6, 7, 8, 0xEA, 0x03, 11, 12}));
  ASSERT_EQ(driver->Requests().size(), 1u);
  // Input and output are the same array, yet the driver recorded 9 and 10 at offsets 8 and 9, the
  // bytes from before the reply.
  EXPECT_EQ(driver->Requests()[0].input,
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST_F(DeviceRegistryTest, RequestsOnClosedOrUnknownHandlesFail) {
  DeviceHandle handle = registry.Open(kDevice0);
  ASSERT_TRUE(registry.Close(handle));
  uint8_t word[2] = {7, 7};
  // Not 0 at the start, so the check below shows that a refused request clears the count.
  uint32_t returned = 5;
  EXPECT_FALSE(registry.IoControl(handle, 0x22200C, word, 2, word, 2, &returned));
  EXPECT_EQ(returned, 0u);
  EXPECT_FALSE(registry.Close(handle));
  EXPECT_FALSE(registry.IoControl(0, 0x22200C, word, 2, word, 2, &returned));
  EXPECT_FALSE(registry.IoControl(0xFFFFFFFFu, 0x22200C, word, 2, word, 2, &returned));
  EXPECT_FALSE(registry.Close(0));
  EXPECT_TRUE(driver->Requests().empty());
  // The refused requests left the caller's output buffer alone.
  EXPECT_EQ(word[0], 7);
}

TEST_F(DeviceRegistryTest, AClosedTokenIsNotHandedOutAgain) {
  std::vector<DeviceHandle> seen;
  for (int i = 0; i < 50; ++i) {
    DeviceHandle handle = registry.Open(kDevice0);
    ASSERT_NE(handle, 0u);
    // Each handle is closed before the next open, so a registry that reused freed tokens would
    // repeat one here.
    for (DeviceHandle earlier : seen) ASSERT_NE(handle, earlier);
    seen.push_back(handle);
    registry.Close(handle);
  }
  // A stale handle stays dead even with other handles open on the same device.
  DeviceHandle live = registry.Open(kDevice0);
  // The first handle of the loop, closed long ago; the live one below shows that the device itself
  // still answers.
  EXPECT_FALSE(registry.IoControl(seen.front(), 1, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_TRUE(registry.IoControl(live, 1, nullptr, 0, nullptr, 0, nullptr));
}

TEST_F(DeviceRegistryTest, NullBuffersWithALengthFailWithoutReachingTheDevice) {
  DeviceHandle handle = registry.Open(kDevice0);
  uint8_t buffer[4] = {};
  uint32_t returned = 0;
  EXPECT_FALSE(registry.IoControl(handle, 1, nullptr, 4, buffer, 4, &returned));
  EXPECT_FALSE(registry.IoControl(handle, 1, buffer, 4, nullptr, 4, &returned));
  EXPECT_TRUE(driver->Requests().empty());
  // Zero lengths with null buffers are a valid request; returned may be null.
  EXPECT_TRUE(registry.IoControl(handle, 1, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(driver->Requests().size(), 1u);
}

TEST(DeviceRegistry, EndpointSeesTheInputIntactAndReturnedIsBounded) {
  DeviceRegistry registry;
  auto endpoint = std::make_shared<OverclaimingEndpoint>();
  registry.Register("\\\\.\\Orvdrv", endpoint);
  DeviceHandle handle = registry.Open("\\\\.\\ORVDRV");
  std::array<uint8_t, 8> buffer{1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t returned = 0;
  // The buffer is input for 8 bytes and output for only 6, so its last two must keep 7 and 8.
  ASSERT_TRUE(registry.IoControl(handle, 5, buffer.data(), 8, buffer.data(), 6, &returned));
  EXPECT_EQ(returned, 6u);
  const std::vector<uint8_t> original{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(endpoint->sawInput, original);
  // Holds only if the endpoint worked on memory apart from the caller's buffer: reading that
  // buffer after the memset would give 0xEE in the first six bytes.
  EXPECT_EQ(endpoint->inputAfterWrite, original);
  EXPECT_EQ(buffer, (std::array<uint8_t, 8>{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 7, 8}));
}

// The input stays intact for every way the output can lie over it, records larger than a
// page included.
TEST(DeviceRegistry, EndpointSeesTheInputIntactHoweverTheOutputOverlapsIt) {
  struct Case {
    const char* what;
    uint32_t inAt, inLength, outAt, outLength;
  };
  // With the second case the input covers bytes 0-31 and the output 16-47, so they share 16-31;
  // the third turns this round, with input at 16-47 and output at 0-31. 6000 bytes is more than a
  // 4096-byte page.
  const Case cases[] = {
      {"one large buffer", 0, 6000, 0, 6000},
      {"output starting inside the input", 0, 32, 16, 32},
      {"output ending inside the input", 16, 32, 0, 32},
      {"apart", 0, 32, 64, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceRegistry registry;
    auto endpoint = std::make_shared<OverclaimingEndpoint>();
    registry.Register(kDevice0, endpoint);
    const DeviceHandle handle = registry.Open(kDevice0);
    std::vector<uint8_t> buffer(8192);
    // The pattern 1, 8, 15 and so on, cut to a byte, differs at every position from itself moved
    // by 16, so input taken from the wrong offset would show.
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 7 + 1);
    // Copied before the request, which overwrites part of the input in the overlapping cases.
    const std::vector<uint8_t> original(buffer.begin() + c.inAt,
                                        buffer.begin() + c.inAt + c.inLength);
    uint32_t returned = 0;
    ASSERT_TRUE(registry.IoControl(handle, 5, buffer.data() + c.inAt, c.inLength,
                                   buffer.data() + c.outAt, c.outLength, &returned));
    EXPECT_EQ(returned, c.outLength);
    EXPECT_EQ(endpoint->sawInput, original);
    EXPECT_EQ(endpoint->inputAfterWrite, original);
    EXPECT_EQ(buffer[c.outAt], 0xEE);
    // The first and last output bytes together show that the whole length was copied back, not
    // just its start.
    EXPECT_EQ(buffer[c.outAt + c.outLength - 1], 0xEE);
  }
}

TEST_F(DeviceRegistryTest, HandlesOfAnUnregisteredOrReplacedDeviceFail) {
  DeviceHandle before = registry.Open(kDevice0);
  // Another spelling than the one registered: removal ignores case just as opening does.
  registry.Unregister("\\\\.\\VELOMARCHDEVICE0");
  EXPECT_EQ(registry.Open(kDevice0), 0u);
  EXPECT_FALSE(registry.IoControl(before, 1, nullptr, 0, nullptr, 0, nullptr));
  // Requests on the handle fail once its device is gone, but it still has to be closed, and that
  // close still reaches the old driver.
  EXPECT_TRUE(registry.Close(before));
  EXPECT_EQ(driver->Closes(), 1);

  registry.Register(kDevice0, driver);
  DeviceHandle old = registry.Open(kDevice0);
  auto replacement = std::make_shared<FakeDriver>();
  registry.Register(kDevice0, replacement);
  // A handle belongs to the device it was opened on; registering another under the same name does
  // not redirect it.
  EXPECT_FALSE(registry.IoControl(old, 1, nullptr, 0, nullptr, 0, nullptr));
  DeviceHandle fresh = registry.Open(kDevice0);
  EXPECT_TRUE(registry.IoControl(fresh, 1, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(replacement->Requests().size(), 1u);
  // Neither the request after Unregister nor the one after the replacement got through to the
  // first driver.
  EXPECT_TRUE(driver->Requests().empty());
}

}  // namespace
}  // namespace win32
