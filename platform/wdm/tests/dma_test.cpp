// DMA adapters and common buffers: what the driver writes through the virtual address the
// device reads at the logical address, and only while the buffer lives.
#include "platform/wdm/dma.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/wdm/kernel.h"

namespace {

wdm::DeviceDescription Master32() {
  wdm::DeviceDescription d;
  d.maximumLength = 2048;
  return d;
}

TEST(Dma, ACommonBufferIsSharedWithTheDeviceWhileItLives) {
  wdm::Kernel kernel;
  uint32_t mapRegisters = 0;
  wdm::DmaAdapter* adapter = wdm::IoGetDmaAdapter(nullptr, Master32(), &mapRegisters);
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(mapRegisters, 1u);
  const wdm::DmaOperations& ops = wdm::DmaOperationsOf(adapter);
  uint64_t tx = 0, rx = 0;
  auto* txBytes = static_cast<uint8_t*>(ops.allocateCommonBuffer(adapter, 2048, &tx, false));
  auto* rxBytes = static_cast<uint8_t*>(ops.allocateCommonBuffer(adapter, 18384, &rx, false));
  ASSERT_NE(txBytes, nullptr);
  ASSERT_NE(rxBytes, nullptr);
  EXPECT_LT(tx + 2048, 0x100000000u);  // a 32-bit master's addresses
  EXPECT_LT(rx + 18384, 0x100000000u);
  EXPECT_EQ(tx % 4096, 0u);
  EXPECT_EQ(rxBytes[18383], 0);  // zeroed
  std::memcpy(txBytes + 100, "frame", 5);
  const uint8_t* seen = wdm::TranslateDmaAddress(tx + 100, 5);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(std::memcmp(seen, "frame", 5), 0);
  EXPECT_EQ(wdm::TranslateDmaAddress(tx + 2047, 2), nullptr);  // past the buffer's end
  EXPECT_EQ(wdm::TranslateDmaAddress(tx + 2048, 1), nullptr);  // the guard between buffers
  EXPECT_NE(wdm::TranslateDmaAddress(rx + 18000, 384), nullptr);

  ops.freeCommonBuffer(adapter, 2048, tx, txBytes, false);
  EXPECT_EQ(wdm::TranslateDmaAddress(tx + 100, 5), nullptr);  // freed: nothing there
  ops.freeCommonBuffer(adapter, 2048, tx, txBytes, false);    // a second free is ignored
  EXPECT_EQ(wdm::LiveCommonBuffers(), 1u);
  ops.putDmaAdapter(adapter);  // the buffer left behind goes with it
  EXPECT_EQ(wdm::LiveCommonBuffers(), 0u);
  EXPECT_EQ(wdm::LiveDmaAdapters(), 0u);
}

TEST(Dma, AdaptersAndBuffersThatCannotBeHad) {
  wdm::Kernel kernel;
  wdm::DeviceDescription slave = Master32();
  slave.master = false;
  EXPECT_EQ(wdm::IoGetDmaAdapter(nullptr, slave, nullptr), nullptr);
  kernel.FailNext(wdm::KernelCall::GetDmaAdapter);
  EXPECT_EQ(wdm::IoGetDmaAdapter(nullptr, Master32(), nullptr), nullptr);
  wdm::DmaAdapter* adapter = wdm::IoGetDmaAdapter(nullptr, Master32(), nullptr);
  ASSERT_NE(adapter, nullptr);
  const wdm::DmaOperations& ops = wdm::DmaOperationsOf(adapter);
  uint64_t logical = 0;
  kernel.FailNext(wdm::KernelCall::AllocateCommonBuffer);
  EXPECT_EQ(ops.allocateCommonBuffer(adapter, 2048, &logical, false), nullptr);
  EXPECT_EQ(ops.allocateCommonBuffer(adapter, 0, &logical, false), nullptr);
  EXPECT_EQ(wdm::LiveCommonBuffers(), 0u);
  ops.putDmaAdapter(adapter);
}

}  // namespace
