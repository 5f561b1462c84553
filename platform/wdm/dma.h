#pragma once
// DMA for bus-master devices: an adapter for a device description, and common buffers that
// both the driver (virtual address) and the device (logical address, 64-bit) reach. The
// simulated devices read and write a buffer through the translation table by its logical
// address; a range that is not inside a live common buffer translates to null, so a device
// that still uses a freed buffer finds nothing there (and its test fails).
#include <cstddef>
#include <cstdint>
#include <functional>

namespace wdm {

struct DeviceObject;

struct DeviceDescription {
  uint32_t version = 0;
  bool master = true;
  bool scatterGather = false;
  bool dma32BitAddresses = true;
  bool dma64BitAddresses = false;
  uint32_t maximumLength = 0;
};

class DmaAdapter;

// The adapter's operations, kept beside it by the driver.
struct DmaOperations {
  // Zeroed memory of length bytes, or null (no memory, an injected failure, length 0).
  void* (*allocateCommonBuffer)(DmaAdapter* adapter, uint32_t length, uint64_t* logical,
                                bool cached);
  void (*freeCommonBuffer)(DmaAdapter* adapter, uint32_t length, uint64_t logical,
                           void* virtualAddress, bool cached);
  void (*putDmaAdapter)(DmaAdapter* adapter);
};

// Null for a description that is not a bus master, or an injected failure
// (KernelCall::GetDmaAdapter); mapRegisters (when given) gets the length in pages.
DmaAdapter* IoGetDmaAdapter(DeviceObject* physicalDevice, const DeviceDescription& description,
                            uint32_t* mapRegisters);
const DmaOperations& DmaOperationsOf(DmaAdapter* adapter);

// The devices' side: the bytes at [logical, logical + length) of a live common buffer, or null.
uint8_t* TranslateDmaAddress(uint64_t logical, uint32_t length);
size_t LiveCommonBuffers();
size_t LiveDmaAdapters();

// Told of every common buffer just before it is freed (its logical range), on the freeing
// thread, so that a device model can tell when a buffer it still uses goes. An id to end it.
using CommonBufferFreeWatch = std::function<void(uint64_t logical, uint32_t length)>;
uint64_t WatchCommonBufferFrees(CommonBufferFreeWatch watch);
void UnwatchCommonBufferFrees(uint64_t id);

}  // namespace wdm
